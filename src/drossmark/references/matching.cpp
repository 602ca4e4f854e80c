// Values handed to code (an environment variable, a job's argument, a parameter, a log driver's
// option): each element of a value by what it is and by what its key says (the key vocabulary), and a
// value that is a document (JSON, YAML) by its members.

#include <algorithm>
#include <cctype>

#include "drossmark/references/matching_parts.hpp"
#include "drossmark/util/yaml.hpp"

namespace drossmark::references {

using namespace parts;

namespace {

// A flag that takes the next element as its value ("--table", "-b"): a dash, then a letter.
bool flag_like(const std::string& text) {
  if (text.size() < 2 || text[0] != '-') return false;
  const char next = text[1] == '-' && text.size() > 2 ? text[2] : text[1];
  return std::isalpha(static_cast<unsigned char>(next)) != 0;
}

// "KEY=value", "--table=orders": where the key ends, npos when the element is none.
std::size_t key_assignment(const std::string& element) {
  const auto eq = element.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 >= element.size()) return std::string::npos;
  std::size_t start = 0;
  while (start < eq && element[start] == '-') ++start;
  if (start == eq || !std::isalpha(static_cast<unsigned char>(element[start]))) return std::string::npos;
  for (std::size_t i = start; i < eq; ++i)
    if (!alnum(element[i]) && element[i] != '_' && element[i] != '-' && element[i] != '.')
      return std::string::npos;
  return eq;
}

// An element without the quotes or brackets code writes around it ("\"bucket\"", "'a'", "[a").
std::string unquoted(std::string text) {
  auto wrapper = [](char c) { return c == '"' || c == '\'' || c == '`' || c == '[' || c == ']'; };
  std::size_t b = 0, e = text.size();
  while (b < e && wrapper(text[b])) ++b;
  while (e > b && wrapper(text[e - 1])) --e;
  return text.substr(b, e - b);
}

}  // namespace

// A list of texts handed to code as a command line is one value, its elements in order: a container's
// arguments ["--table", "orders"] pair a flag with what follows it.
std::optional<std::string> parts::joined_arguments(const Json& list) {
  if (!list.is_array() || list.empty()) return std::nullopt;
  std::string joined;
  bool flags = false;
  for (const auto& x : list) {
    if (!x.is_string()) return std::nullopt;
    if (!joined.empty()) joined += ' ';
    joined += x.get_ref<const std::string&>();
    flags = flags || flag_like(x.get_ref<const std::string&>());
  }
  if (!flags) return std::nullopt;
  return joined;
}

std::string parts::without_placeholders(std::string value) {
  for (const auto& [open, close] : {std::pair<std::string, std::string>{"{{", "}}"}, {"${", "}"}}) {
    // Built anew rather than replaced in place (g++ 12 warns falsely about replace with a literal).
    std::string out;
    std::size_t from = 0;
    for (auto at = value.find(open); at != std::string::npos; at = value.find(open, from)) {
      const auto end = value.find(close, at + open.size());
      if (end == std::string::npos) break;
      out.append(value, from, at - from);
      out.push_back('{');
      from = end + close.size();
    }
    out.append(value, from, std::string::npos);
    value = std::move(out);
  }
  return value;
}

std::optional<Json> parts::value_document(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  if ((text[first] == '{' || text[first] == '[') && json_depth_within(text)) {
    Json parsed = Json::parse(text, nullptr, false);
    if (!parsed.is_discarded() && (parsed.is_object() || parsed.is_array())) return parsed;
  }
  // YAML: a mapping ("table: customers") or a sequence ("- orders"); a URL, an ARN or "name:alias" holds
  // no ": " and stays a value.
  if (text.find(": ") == std::string::npos && text.find(":\n") == std::string::npos &&
      text.compare(first, 2, "- ") != 0 && text.find("\n- ") == std::string::npos)
    return config_document(text);
  auto doc = yaml_document(text);
  if (doc && (doc->is_object() || doc->is_array())) return doc;
  return config_document(text);
}

namespace {

bool holds(const std::vector<ResourceType>& types, ResourceType type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

}  // namespace

const std::vector<ResourceType>& parts::every_type() {
  static const std::vector<ResourceType> types = [] {
    std::vector<ResourceType> out;
    for (int t = static_cast<int>(ResourceType::INSTANCE); t <= static_cast<int>(ResourceType::NAT_GATEWAY); ++t)
      out.push_back(static_cast<ResourceType>(t));
    return out;
  }();
  return types;
}

std::optional<std::string> parts::name_pattern(const std::string& element) {
  std::string pattern;
  std::size_t fixed = 0;
  for (char c : element) {
    if (c == '{') {
      if (pattern.empty() || pattern.back() != '*') pattern += '*';
      continue;
    }
    if (!alnum(c) && c != '-' && c != '_' && c != '.' && c != '/') return std::nullopt;
    pattern += c;
    fixed += alnum(c) ? 1 : 0;
  }
  // Fixed parts too short to tell one name from another ("${Prefix}-1") name nothing.
  if (fixed < 3 || pattern.find('*') == std::string::npos) return std::nullopt;
  return pattern;
}

bool parts::pattern_matches(const std::string& pattern, const std::string& name) {
  // '*' stands for one or more characters of a name, never a "/" (a path's segment stays one).
  // at[j]: whether the pattern read so far matches name[0, j).
  std::vector<char> at(name.size() + 1, 0), next(name.size() + 1, 0);
  at[0] = 1;
  for (char c : pattern) {
    std::fill(next.begin(), next.end(), 0);
    for (std::size_t j = 0; j < name.size(); ++j) {
      if (c == '*') {
        if ((at[j] || next[j]) && name[j] != '/') next[j + 1] = 1;
      } else if (at[j] && name[j] == c) {
        next[j + 1] = 1;
      }
    }
    at.swap(next);
  }
  return at[name.size()] != 0;
}

const Json* parts::item_name_member(const Json& object) {
  if (!object.is_object()) return nullptr;
  for (const char* member : {"name", "Name", "id", "Id"})
    if (auto it = object.find(member); it != object.end() && it->is_string()) return &*it;
  return nullptr;
}

namespace {

// The uses of one element of a value under its key: a plain word by what the key says of it (a use of
// the types it names, a possible use of those it places, nothing under a setting); a plain word that
// is the whole value under a key the vocabulary does not class is a possible use of whatever may carry
// that name (what the key says is not understood, so the value may well be a name); a word among
// others there (prose, a list of options) names nothing. Any other name whole and in the forms code
// writes a name in, unless the key is a setting.
void element_uses(std::vector<ValueUse>& uses, const std::string& element, const std::string& key,
                  const std::vector<ResourceType>& types, bool whole = false) {
  if (element.empty()) return;
  const KeyClass said = key_class(key);
  if (said.setting) return;  // only a distinctive identifier names anything there (value_uses)
  const std::string shown = shown_text(key, element);
  // A name completed at deploy or run time ("${Env}-orders", "orders-{{ stage }}"): each name its fixed
  // parts match may be the one it becomes (a possible use).
  if (element.find('{') != std::string::npos) {
    // An ARN completed so ("arn:aws:dynamodb:${AWS::Region}:${AWS::AccountId}:table/${Env}-orders"): the
    // name at its end.
    std::string name = element;
    if (element.rfind("arn:", 0) == 0) name = element.substr(element.find_last_of("/:") + 1);
    if (auto pattern = name_pattern(name)) uses.push_back({"R" + *pattern, shown});
    return;
  }
  std::vector<ResourceType> named = said.names;
  if (auto type = parameter_type(key); type && !holds(named, *type)) named.push_back(*type);
  if (types.size() == 1 && !holds(named, types.front())) named.push_back(types.front());
  if (plain_word(element)) {
    for (auto type : named)
      if (wanted(types, type) && could_be_named(type, element)) uses.push_back({typed_key(type, element), shown});
    const bool unclassed = named.empty() && said.places.empty();
    for (auto type : unclassed && whole ? every_type() : said.places)
      if (!holds(named, type) && wanted(types, type) && could_be_named(type, element))
        uses.push_back({possible_key(type, element), shown});
    return;
  }
  add_uses(uses, value_keys(element), shown);
  // What follows a colon is shown no further: "user:password" reads like "name:alias".
  const auto colon = element.find(':');
  add_uses(uses, name_form_keys(element, types),
           colon == std::string::npos ? shown : shown_text(key, element.substr(0, colon + 1) + "..."));
  // A bucket and a prefix written as a path from the root ("/uploads/in/", as file transfer users and
  // code write them), under a key that names buckets or places them; elsewhere it is a file's path.
  if (element.front() == '/' && wanted(types, ResourceType::BUCKET))
    if (const std::string bucket = path_bucket(element); !bucket.empty()) {
      if (holds(named, ResourceType::BUCKET))
        uses.push_back({typed_key(ResourceType::BUCKET, bucket), shown});
      else if (holds(said.places, ResourceType::BUCKET))
        uses.push_back({possible_key(ResourceType::BUCKET, bucket), shown});
    }
}

void value_uses(std::vector<ValueUse>& uses, const std::string& written, const std::string& key,
                const std::vector<ResourceType>& types, int depth);

// Keys of a JSON value handed to code, each leaf under its member's name.
void collect_json_uses(const Json& value, const std::string& key, const std::vector<ResourceType>& types,
                       std::vector<ValueUse>& uses, int depth) {
  if (depth > 64) return;
  if (value.is_string()) {
    value_uses(uses, value.get_ref<const std::string&>(), key, types, depth + 1);
  } else if (value.is_array()) {
    if (auto joined = joined_arguments(value)) {
      value_uses(uses, *joined, key, types, depth + 1);
      return;
    }
    // A list of objects under a key that names or places a type ({"tables": [{"name": "users"}]}):
    // each object's name or id is a name under the list's key (under another key, an object's own name
    // is its own: a container's).
    const KeyClass said = key_class(key);
    const bool naming_list = !said.names.empty() || !said.places.empty();
    for (const auto& v : value) {
      if (naming_list && v.is_object())
        if (const Json* name = item_name_member(v)) value_uses(uses, name->get_ref<const std::string&>(), key, types, depth + 1);
      collect_json_uses(v, key, types, uses, depth + 1);
    }
  } else if (value.is_object()) {
    for (const auto& [member, v] : value.items()) {
      if (member.size() >= 2 && member.compare(member.size() - 2, 2, ".$") == 0) continue;
      collect_json_uses(v, member, types, uses, depth + 1);
    }
  }
}

void value_uses(std::vector<ValueUse>& uses, const std::string& written, const std::string& key,
                const std::vector<ResourceType>& types, int depth) {
  const bool setting = key_class(key).setting;
  // A document handed as one value (JSON or YAML text): each of its values under its member's name,
  // whatever the key that holds it ("APP_ENV", "/app/prod/env" may hold a whole configuration).
  if (depth < 64)
    if (auto document = value_document(written)) {
      collect_json_uses(*document, key, types, uses, depth + 1);
      return;
    }
  // What a template resolves at deploy time: an SSM parameter's value, read by the map and judged under
  // this key; a secret, named by its id (what it holds is never read).
  if (auto parameter = ssm_dynamic_reference(written)) {
    uses.push_back({resolved_value_use(key, *parameter), shown_text(key, written)});
    return;
  }
  if (wanted(types, ResourceType::SECRET))
    for (const auto& secret : secret_dynamic_references(written))
      add_uses(uses, parse_arn(secret) ? value_keys(secret) : std::vector<std::string>{typed_key(ResourceType::SECRET, secret)},
               shown_text(key, "{{resolve:secretsmanager:" + secret + "}}"));
  // The value whole, as an element is compared with it: the only element a plain word under a key the
  // vocabulary does not class is read in.
  std::string whole = written;
  while (!whole.empty() && std::isspace(static_cast<unsigned char>(whole.back()))) whole.pop_back();
  whole = unquoted(whole.substr(std::min(whole.size(), whole.find_first_not_of(" \t\r\n"))));
  // "a-bkt;b-bkt", "orders,customers", "/ecs/web /ecs/worker", "--table orders --bucket b-1", a ".env"
  // body ("TBL=payments" a line): each element is a value of its own, under the flag before it or the
  // key it carries. A template's ARN of its own region and account is one ARN.
  const std::string value = without_placeholders(arn_placeholders_as_wildcards(written));
  std::string flag;
  std::size_t i = 0;
  while (i < value.size()) {
    const auto j = value.find_first_of(";|, \t\r\n", i);
    const std::string element = unquoted(value.substr(i, j == std::string::npos ? std::string::npos : j - i));
    i = j == std::string::npos ? value.size() : j + 1;
    if (element.empty()) continue;
    const auto eq = key_assignment(element);
    if (setting) {
      // Under a setting only what is distinctive names anything ("MODE=s3://uploads/in/"), and what it
      // holds under keys of its own: a ".env" body ("TBL=payments" a line) line by line, an argument
      // list ("--tbl payments") flag by flag.
      if (eq != std::string::npos) {
        element_uses(uses, unquoted(element.substr(eq + 1)), element.substr(0, eq), types, true);
        flag.clear();
        continue;
      }
      if (flag_like(element)) {
        flag = element;
        continue;
      }
      if (!flag.empty()) {
        element_uses(uses, element, flag, types);
        flag.clear();
        continue;
      }
      for (const auto& u : text_uses(element))
        uses.push_back({u.key, u.shown == element ? shown_text(key, element) : u.shown});
      continue;
    }
    if (eq != std::string::npos) {
      element_uses(uses, element, flag.empty() ? key : flag, types);
      element_uses(uses, unquoted(element.substr(eq + 1)), element.substr(0, eq), types, true);
      flag.clear();
      continue;
    }
    if (flag_like(element)) {
      flag = element;
      continue;
    }
    element_uses(uses, element, flag.empty() ? key : flag, types, flag.empty() && element == whole);
    flag.clear();
  }
  // The distinctive identifiers anywhere in it, after the elements: a use is shown with its key where
  // an element is the identifier whole ("AMI=ami-0abc").
  if (!setting)
    for (auto& u : text_uses(written)) uses.push_back(std::move(u));
}

}  // namespace

std::string resolved_value_use(const std::string& key, const std::string& parameter) {
  return std::string(1, RESOLVE_MARK) + key + '\x1f' + parameter;
}

std::optional<std::pair<std::string, std::string>> resolved_value_of(const std::string& use_key) {
  if (use_key.empty() || use_key[0] != RESOLVE_MARK) return std::nullopt;
  const auto sep = use_key.find('\x1f');
  if (sep == std::string::npos) return std::nullopt;
  return std::make_pair(use_key.substr(1, sep - 1), use_key.substr(sep + 1));
}

namespace {
// The text of a whole "{{resolve:<service>:...}}", trimmed; none when the text is not one.
std::optional<std::string> dynamic_reference_body(const std::string& text, std::string_view service) {
  const auto first = text.find_first_not_of(" \t\r\n");
  const auto last = text.find_last_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  const std::string whole = text.substr(first, last - first + 1);
  const std::string open = "{{resolve:" + std::string(service) + ":";
  if (whole.size() <= open.size() + 2 || whole.compare(0, open.size(), open) != 0 ||
      whole.compare(whole.size() - 2, 2, "}}") != 0)
    return std::nullopt;
  std::string body = whole.substr(open.size(), whole.size() - open.size() - 2);
  if (body.empty() || body.find_first_of("{} \t\r\n") != std::string::npos) return std::nullopt;
  return body;
}
}  // namespace

std::optional<std::string> ssm_dynamic_reference(const std::string& text) {
  auto body = dynamic_reference_body(text, "ssm");
  if (!body) return std::nullopt;
  // "NAME:VERSION": GetParameters takes the same selector ("name:3").
  return body;
}

std::vector<std::string> secret_dynamic_references(const std::string& text) {
  std::vector<std::string> out;
  const std::string open = "{{resolve:secretsmanager:";
  for (auto at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
    const auto end = text.find("}}", at);
    if (end == std::string::npos) break;
    const std::string body = text.substr(at + open.size(), end - at - open.size());
    // An ARN holds six colons of its own ("arn:aws:secretsmanager:REGION:ACCOUNT:secret:NAME"); a name none.
    std::size_t cut = 0;
    int colons = body.rfind("arn:", 0) == 0 ? 7 : 1;
    for (; cut < body.size(); ++cut)
      if (body[cut] == ':' && --colons == 0) break;
    if (const std::string id = body.substr(0, cut); !id.empty()) out.push_back(id);
  }
  return out;
}

std::vector<ValueUse> whole_value_uses(const std::string& written, const std::string& key,
                                       const std::vector<ResourceType>& types) {
  std::vector<ValueUse> uses;
  value_uses(uses, written, key, types, 0);
  return uses;
}

std::vector<std::string> whole_value_keys(const std::string& value, const std::string& key,
                                          const std::vector<ResourceType>& types) {
  return keys_of(whole_value_uses(value, key, types));
}

std::vector<ValueUse> json_value_uses(const Json& value, const std::string& key,
                                      const std::vector<ResourceType>& types) {
  std::vector<ValueUse> uses;
  collect_json_uses(value, key, types, uses, 0);
  return uses;
}

}  // namespace drossmark::references
