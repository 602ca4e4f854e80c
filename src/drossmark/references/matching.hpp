#pragma once
// How a value a service holds is compared with a candidate: both are turned into keys, and a value
// names the candidate when they share one.
//   "=<text>"                       the text exactly (an id, a name, an alias, an ARN as written);
//   "A<service>|<region>|<account>|<resource>"   an ARN's parts, the resource part in its usual form (a
//                                   function without its version or alias, a log group without ":*", a
//                                   bucket without the key, a table without its stream or index, a secret
//                                   without a JSON key or stage, a listener as its load balancer), under its
//                                   account and under "*" (for a candidate whose account is not known); a
//                                   region or account an ARN writes as "*" is "~", which a candidate
//                                   carries too;
//   "D<host>"                       a DNS name, lower-case (DNS names are read in any case);
//   "B<bucket>"                     a bucket named by an S3 URI, an S3 host name or a location, lower-case;
//   "P<type>|<name>"                a name that can only be of that type (an API parameter of its own
//                                   type, a function with a qualifier, a plain word under a key that
//                                   names the type);
//   "Q<type>|<name>"                a possible use: a plain word under a key that names a place a
//                                   resource of that type could be ("TARGET=data"); a candidate carries
//                                   it apart (possible_keys), and what it matches withholds commands only;
//   "I<address>"                    an IP address (IPv6 in its short lower-case form), wherever it lives;
//   "I<vpc>|<address>"              a private address within that VPC: a source that says which VPC its
//                                   address is in names only an instance of that VPC with it (10.0.0.5 is
//                                   in many VPCs), one that does not say names any.
// An ARN nested in another (an API Gateway integration URI holds the function's ARN) gives its keys too.
// The module reads by form, a file each: ARNs and hosts (arns_hosts.cpp), addresses, paths and name
// forms (paths.cpp), the key vocabulary (key_vocabulary.cpp, data/key_vocabulary.json), values handed
// to code (matching.cpp) and documents inside values (documents.cpp).
// Free text and documents (text_keys) give keys only for distinctive identifiers: ARNs, S3 URIs, DNS
// names, registry image URIs and digests, and AWS ids with their kind in front ("i-", "sg-", "ami-"...):
// never a short name as a word, so a function named "worker" is not what a container named "worker"
// runs, and a Timestream table's ARN is no DynamoDB table's.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "drossmark/references/reference_map.hpp"
#include "drossmark/util/json.hpp"

namespace drossmark::references {

// The keys of one text a service holds (exact, ARN forms, the repository and digest of an image URI).
std::vector<std::string> value_keys(const std::string& value);
// The bucket an "s3://bucket/..." URI names, as keys; none for other text.
std::vector<std::string> s3_uri_keys(const std::string& value);

// The keys of a DNS name or of a URL's host (and of the bucket an S3 host names), or of an IP address
// or a URL to one (an instance carries its addresses); none for other text.
std::vector<std::string> dns_keys(const std::string& value);

// The keys with each private address placed in the VPC (vpc_id) the source says it lives in: "I10.0.0.5"
// becomes "I<vpc_id>|10.0.0.5"; a public address names its holder wherever it is, and stays. Unchanged
// when vpc_id is "".
std::vector<std::string> in_vpc(std::vector<std::string> keys, const std::string& vpc_id);

// Whether an address can be in several networks at once (RFC 1918, shared 100.64.0.0/10, 198.18.0.0/15,
// link-local, IPv6 unique-local fc00::/7): only its VPC tells whose it is.
bool private_address(const std::string& address);

// ---- values handed to code (an environment variable, a job's argument, a parameter, a log driver's
// option) ----
// A value is read as AWS and code write it: the whole value and each element of it (split on ";", "|",
// "," and white space, quotes and brackets around an element stripped); an element "KEY=value", or a
// flag followed by its value ("--table orders"), gives that value its own key. Each element names:
//   - what it equals whole (an id, a name, an ARN, an address) of any type the field holds, when it has
//     a digit or a separator ("orders-2", "/ecs/web", "db.main");
//   - as a plain word (letters only: "orders", "data"), by what its key says (key_class): a use of a
//     resource of a type the key names (TABLE, tbl, TARGET_TABLE, --bucket, awslogs-group) or of the one
//     type the field holds, a possible use of one of a type whose place the key names (TARGET, WORKER,
//     STORE), nothing under a setting (MODE, LOG_LEVEL); under a key the vocabulary does not class, a
//     possible use of any type when the word is the whole value, nothing when it is one among others;
//     only one whose name AWS allows it to be (could_be_named);
//   - a name with placeholders completed at deploy or run time ("${Env}-orders"): "R<pattern>", a
//     possible use of each candidate whose name its fixed parts match (name_pattern, pattern_matches);
//   - the forms code writes a name in: a bucket's "bucket/prefix" and "bucket:prefix", a function's
//     "name:alias", "name:7" and "123456789012:function:name", a secret's
//     "name:json-key[:version-stage[:version-id]]" (name_form_keys);
//   - the distinctive identifiers anywhere in the value (text_keys).
// A value that is a document (JSON, YAML, XML, HCL, TOML, INI or Java properties text: config_document)
// is read member by member whatever its key, a setting's included; a ".env" body and an argument list
// element by element (under a setting too: each element under its own key or flag); a template's ARN of its own region and account ("arn:aws:dynamodb:
// ${AWS::Region}:${AWS::AccountId}:table/widgets") as an ARN of any region and account.
// A word inside prose is never a use ("process data files" names nothing); under a setting
// (awslogs-stream-prefix, mode: key_names_no_resource) only a distinctive identifier names anything.

// One way a value names a resource: the key it is matched by, and the text shown as the use
// ("TABLE_NAME=orders", or the identifier found in a longer value).
struct ValueUse {
  std::string key;
  std::string shown;
};

// A value that is one dynamic reference a template resolves at deploy time to an SSM parameter's value
// ("{{resolve:ssm:/app/table}}", "{{resolve:ssm:/app/table:3}}") is handed on as a use of its own
// (resolved_value_use): the map reads the parameter and judges what it holds under the same key.
// "{{resolve:secretsmanager:ID...}}" names the secret ID (its value is never read); a dynamic reference
// among fixed parts ("{{resolve:ssm:/env}}-orders") is a name completed at deploy time (a pattern).
inline constexpr char RESOLVE_MARK = '\x01';
// "<mark><key>\x1f<parameter>": the key of a value a template takes from an SSM parameter.
std::string resolved_value_use(const std::string& key, const std::string& parameter);
// The key and parameter of such a use; none for any other key.
std::optional<std::pair<std::string, std::string>> resolved_value_of(const std::string& use_key);
// The SSM parameter a dynamic reference names, when the text is one whole ("{{resolve:ssm:NAME}}" or
// "{{resolve:ssm:NAME:VERSION}}"; a label "NAME:LABEL" stays with its name as GetParameters takes it).
std::optional<std::string> ssm_dynamic_reference(const std::string& text);
// The secret each "{{resolve:secretsmanager:ID...}}" in the text names (a name or the secret's ARN).
std::vector<std::string> secret_dynamic_references(const std::string& text);

// key: the environment variable's name, the map key or the parameter's name ("" when none); types: what
// the field may hold (empty: any type).
std::vector<ValueUse> whole_value_uses(const std::string& value, const std::string& key,
                                       const std::vector<ResourceType>& types);
std::vector<std::string> whole_value_keys(const std::string& value, const std::string& key,
                                          const std::vector<ResourceType>& types);
// A JSON value handed to code (a target's input, a state's payload, JSON text): each leaf a value of its
// own under the name of the member holding it (a list's elements under the list's); other text as
// whole_value_uses. Members ending ".$" are paths into a state's input, not values.
std::vector<ValueUse> json_value_uses(const Json& value, const std::string& key,
                                      const std::vector<ResourceType>& types);

// ---- the key vocabulary (data/key_vocabulary.json: its "about" says how a key is read) ----
struct KeyVocabulary {
  struct Entry {
    std::vector<std::string> words;    // one word or two in a row, lower-case; empty for a whole key
    std::string key;                   // a whole key (a log driver's option), lower-case; "" for words
    std::vector<ResourceType> names;   // a plain word under it is a use of a resource of these types
    std::vector<ResourceType> places;  // ... a possible use of one of these
    bool setting = false;              // it sets an option: a plain word or a bare name names nothing
    std::string why;
  };
  std::vector<Entry> entries;
  // "w:<word>", "p:<word> <word>", "k:<key>" -> its entry.
  std::unordered_map<std::string, std::size_t> index;
  const Entry* find(const std::string& index_key) const;
  // std::invalid_argument naming the entry: an unknown member or type, words and a key or neither, more
  // than two words or one not of lower-case letters, a setting with types or types without one, a type
  // both named and placed, no reason, an entry listed twice.
  static KeyVocabulary parse_text(std::string_view text);
};
// The embedded vocabulary, parsed once.
const KeyVocabulary& key_vocabulary();

// What a key says of a plain word under it. Read as words in any case and position; the last classed
// word (or pair) decides: a setting there makes the key a setting; otherwise it names the types of its
// last naming word ("DB_SECRET_ID": a secret) and is a place for that word's places, or, without a
// naming word, for every place its words name ("TARGET_ARN").
struct KeyClass {
  std::vector<ResourceType> names;
  std::vector<ResourceType> places;
  bool setting = false;
};
KeyClass key_class(const std::string& key, const KeyVocabulary& vocabulary = key_vocabulary());

// The types a key names ("TABLE_NAME", "tbl", "--bucket", "awslogs-group", "FunctionName").
std::vector<ResourceType> types_named_by_key(const std::string& key);
// Whether the key is a setting: a plain word or a bare name under it names nothing, only a distinctive
// identifier does (a log driver's "awslogs-stream-prefix", "mode", "LOG_LEVEL").
bool key_names_no_resource(const std::string& key);
// Whether a resource of the type may carry this name or id by AWS's naming rules (a bucket: 3-63
// lower-case letters, digits, dots and hyphens; a function: 1-64 letters, digits, "-" and "_"...).
bool could_be_named(ResourceType type, const std::string& name);
// The keys of the forms a name is written in for the types (empty: any type): a bucket's first path
// segment ("bucket/prefix", "bucket:prefix"), a function's qualified name and partial ARN, a secret's
// name before its JSON key; none for other text, URLs and ARNs.
std::vector<std::string> name_form_keys(const std::string& element, const std::vector<ResourceType>& types);

// The keys of a bucket written as a location in any of S3's forms: a bare name or an access point's
// alias, an ARN (a bucket's, an object's, an access point's), "s3://bucket/prefix", an S3 host or URL
// ("bucket.s3.amazonaws.com", "https://s3.eu-west-1.amazonaws.com/bucket/key"), "bucket/prefix"
// (CodeBuild) and "/bucket/prefix" (Transfer Family home directories).
std::vector<std::string> s3_location_keys(const std::string& value);
// The keys of the bucket a path's first segment names, with or without a leading slash
// ("/uploads/in/", "uploads/in/"), as fields of S3 paths hold them; none for other text.
std::vector<std::string> s3_path_keys(const std::string& value);

// The keys of the partial forms Lambda and Step Functions accept for a function: "name:alias" or
// "name:7", and "123456789012:function:name[:qualifier]"; none for other text (a whole name or ARN is
// read by value_keys).
std::vector<std::string> function_name_keys(const std::string& value);
// The keys of the distinctive identifiers in free text (see above).
std::vector<std::string> text_keys(const std::string& text);

// The keys of a candidate in a region of an account ("" or "unknown" account: any account matches its
// ARN forms).
std::vector<std::string> candidate_keys(const Candidate& candidate, const std::string& region,
                                        const std::string& account_id);
// The keys by which a value names the candidate as a possible use ("Q<type>|<id>").
std::vector<std::string> possible_keys(const Candidate& candidate);

// The keys a bucket carries for one of its access points, by which whatever names the access point names
// the bucket: its ARN ("arn:aws:s3:REGION:ACCOUNT:accesspoint/NAME", and an object through it,
// ".../accesspoint/NAME/object/KEY"), its alias wherever a bucket's name stands (a name, an API's Bucket
// parameter, "s3://ALIAS/prefix", "ALIAS.s3.REGION.amazonaws.com") and its hosts
// ("NAME-ACCOUNT.s3-accesspoint.REGION.amazonaws.com", FIPS and dual-stack alike). A Multi-Region Access
// Point ("arn:aws:s3::ACCOUNT:accesspoint/ALIAS.mrap", no alias given: its alias is no bucket's name)
// gives its ARN and its host ("ALIAS.accesspoint.s3-global.amazonaws.com"). account_id: the scanned
// account ("" or "unknown": any account matches the ARN forms). An ARN that is not an access point's
// gives its ARN keys only.
std::vector<std::string> access_point_keys(const std::string& arn, const std::string& alias,
                                           const std::string& account_id);

// The usual ARN of a resource of this type from its id (none where the type's ARN needs more than the
// id, or the id is an ARN already).
std::string usual_arn(ResourceType type, const std::string& id, const std::string& region,
                      const std::string& account_id);

// A definition, runbook or template held as text: JSON text, or YAML text that is a mapping or a
// sequence (an SSM Automation document, a CloudFormation template); none for other text (free text, a
// script, a lone word).
std::optional<Json> parsed_document(const std::string& text);

// Every string inside a document: JSON text is parsed (within the depth limit), a JSON value walked;
// text that is not JSON is one string.
std::vector<std::string> document_strings(const Json& value);

// The keys of the parameters inside a document (a JSON value, or JSON or YAML text) that name a
// resource by its bare name or id: a member whose name names its type ({"TableName": "orders"} in a
// state machine's task, "SourceImageId" of a runbook's step, "SecurityGroupIds", "ArtifactBucket"; see
// key_vocabulary.cpp's TYPED_NAMES), its value "P<type>|<name>", which only a candidate of that type
// carries; a member the key vocabulary reads ({"table": "customers"}) by what it says, as in a value.
// A declared parameter's default is such a value ({"FunctionName": {"type": "String", "default": "x"}},
// {"Name": "InputBucket", "DefaultValue": "x"}); a reference to a parameter ("{{ FunctionName }}",
// "${Env}") or a path ("$.table") is none. A name an object (a step, a statement, a block) places in
// another region than `region` (the region the document was read in; its "Region", "awslogs-region",
// or the "SourceRegion" of its "Source..." names), or in an account (its "AccountId", the
// "SourceAccount" of its "Source..." names), gives that region's (and account's) keys instead
// (placed_in_region); with `region` "" both.
std::vector<std::string> parameter_keys(const Json& document, const std::string& region = "");
// The same with the text shown as the use ("table=customers"; "" for a parameter of its own type).
std::vector<ValueUse> parameter_uses(const Json& document, const std::string& region = "");

// The keys of the values a document hands to code, each read whole under its member's name
// (json_value_uses): what a state machine's task or a runbook's step passes as a Lambda function's
// "Payload" (also as JSON text), a nested execution's "Input", a script's "InputPayload", a pipeline
// step's "Environment" and "ContainerArguments" ({"Payload": {"table": "orders"}} names the table
// "orders"). Paths ("table.$") and a variable's name ({"name": "TABLE", "value": "orders"}) are no
// values; a variable's value is read under its name.
std::vector<std::string> handed_value_keys(const Json& document);
std::vector<ValueUse> handed_value_uses(const Json& document);

// Whether a text is a region's code ("eu-west-1", "us-gov-west-1").
bool region_code(const std::string& text);

// Keys of a value as the name of a resource in another region than the one its source was read in (a
// log group whose sibling "awslogs-region" names another region): a bare name or id ("=x", "P<type>|x")
// becomes the ARN keys of a resource of each of the types (or of the key's own type) in that region
// ("" any region), of that account when one is given (usual_arn: none for a type whose ARN the id
// alone does not give); what carries its own region or none (an ARN, a host, a bucket's keys, an
// address) stays.
std::vector<std::string> placed_in_region(const std::vector<std::string>& keys,
                                          const std::vector<ResourceType>& types, const std::string& region,
                                          const std::string& account = "");

// What a resource's own policy or sharing lets principals of other accounts do with it, one text per
// principal ("999988887777: s3:GetObject, s3:ListBucket", "*: sqs:SendMessage", "all: launch"): an
// Allow statement's "AWS" principal of another account (an account id, one of its ARNs), "*" (as
// "Principal": "*" or {"AWS": "*"}) unless a condition holds it to this account (aws:SourceAccount,
// aws:PrincipalAccount, aws:SourceOwner, aws:ResourceAccount), an organization or unit
// (aws:PrincipalOrgID, aws:PrincipalOrgPaths), or a sharing entry ({"UserId": ...}, {"Group": "all"},
// {"OrganizationArn": ...}) of another account. A service principal acts for the account: no grant.
// own_account "" or "unknown": every account is another. The policy as JSON text, percent-encoded or
// not, or as an object; a sharing list as a list or a single entry; none for other values.
std::vector<std::string> foreign_grants(const Json& policy, const std::string& own_account);

// "%7B%22a%22%7D" -> "{\"a\"}" ("+" is kept: the encoders of documents write a space as "%20").
std::string percent_decoded(const std::string& text);
// Whether a document reads as IAM writes its policies: percent-encoded JSON ("%7B...").
bool looks_percent_encoded(const std::string& text);

// Whether a text is an AWS id with its kind in front ("i-0abc12345", "sg-0123456789abcdef0"): it names
// one resource of one kind wherever it stands.
bool distinctive_id(const std::string& text);

// The maximal runs of letters, digits, "-" and "_" in a text.
std::vector<std::string> runs_of(const std::string& text);

}  // namespace drossmark::references
