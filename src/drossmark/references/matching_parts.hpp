#pragma once
// What the readers of the matching module share among themselves (matching.hpp is what others use):
// an ARN's parts, the keys of a bucket and an address, the shapes of words and elements.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drossmark/references/matching.hpp"

namespace drossmark::references::parts {

struct Arn {
  std::string service, region, account, resource;
};
std::optional<Arn> parse_arn(std::string_view text);

// The keys of a value's ARN: under its account (a literal "*" read as the wildcard) and under "*".
void add_value_arn_keys(std::vector<std::string>& keys, const Arn& arn);
// "As3|||b", "As3||*|b", "Bb": what names a bucket by its name.
void add_bucket_keys(std::vector<std::string>& keys, const std::string& bucket);

// An ARN whose region or account a template leaves to be filled in ("arn:aws:dynamodb:${AWS::Region}:
// ${AWS::AccountId}:table/widgets", "{{ region }}") with those parts written "*" (any region, any
// account), its partition "aws" when that is a placeholder too; other text unchanged. A placeholder in
// the service or the resource leaves the ARN as it is: what it names is not known.
std::string arn_placeholders_as_wildcards(const std::string& text);

// An IPv4 address, or an IPv6 one in its short lower-case form; none for other text.
std::optional<std::string> ip_address(std::string text);
// "10.0.3.7:5432", "[2600:1f18::5]:443".
bool host_and_port(const std::string& value);
std::string address_key(const std::string& address);

std::string lower(std::string text);
// The scheme of a URL in lower case ("S3://b" -> "s3://b").
std::string lower_scheme(const std::string& word);
// Where an ARN starts in a word, npos when none does.
std::size_t find_arn(const std::string& word);
// The host part of a URL or "host:port", as written.
std::string url_host(const std::string& value);
bool id_char(char c);
bool alnum(char c);
// A plain word: letters only, no digit or separator.
bool plain_word(const std::string& text);

// Whether a field holding these types (empty: any) may hold the type.
bool wanted(const std::vector<ResourceType>& types, ResourceType type);
// The bucket a path's first segment names, with or without a leading slash ("/uploads/in/",
// "uploads/in/", "/uploads"), when it could be a bucket's name; "" otherwise (a bare word, a URL).
std::string path_bucket(const std::string& path);

// "P<type>|<name>": a name of the type.
std::string typed_key(ResourceType type, const std::string& name);
// The same as a possible use (a place's word names it): "Q<type>|<name>".
std::string possible_key(ResourceType type, const std::string& name);

// What the shown text of a use keeps of a long value.
std::string shown_text(const std::string& key, const std::string& text);
void add_uses(std::vector<ValueUse>& uses, const std::vector<std::string>& keys, const std::string& shown);
// The distinctive identifiers in free text, each shown as itself.
std::vector<ValueUse> text_uses(const std::string& text);
std::vector<std::string> keys_of(const std::vector<ValueUse>& uses);

// A list of texts handed to code as a command line (["--table", "orders"]) as one value; none when no
// element is a flag.
std::optional<std::string> joined_arguments(const Json& list);

// The JSON value of text that is a document handed to code as one value: JSON text (an object or a
// list), YAML text that is a mapping or a sequence ("table: customers"); none for other text (a
// ".env" body and argument lists are read as elements of the value).
std::optional<Json> value_document(const std::string& text);

// A value with the references a template or runbook writes into it ("{{ TableName }}",
// "${Env}-orders") each made one "{": what they stand for is not known here, and the name of a
// parameter is no value.
std::string without_placeholders(std::string value);

// The pattern of a name a template or runbook completes at deploy or run time, its placeholders each
// made one "{" ("{-orders" of "${Env}-orders"): "*-orders", each "*" one or more characters of a name;
// none when it is no name's (a space, a quote) or its fixed parts are too short to tell names apart.
std::optional<std::string> name_pattern(const std::string& element);
// Whether a name is one the pattern may become.
bool pattern_matches(const std::string& pattern, const std::string& name);

// Every type the rules act on, in the enum's order.
const std::vector<ResourceType>& every_type();

// The member that names an object of a list ("name", "Name", "id", "Id"), as text; none when it has
// none ({"tables": [{"name": "users"}]}: the list's key says what it names).
const Json* item_name_member(const Json& object);

// A configuration file kept whole in a value, as a JSON value: XML, HCL (attributes and blocks), TOML,
// INI or Java properties ("key = value", "key: value", "[section]"); none for other text (a word, a
// URL, an ARN, prose, a ".env" body with "export").
std::optional<Json> config_document(const std::string& text);

// An API parameter that names its type (TYPED_NAMES: "FunctionName", "SourceImageId").
std::optional<ResourceType> parameter_type(const std::string& key);

}  // namespace drossmark::references::parts
