// Documents inside values: definitions, runbooks and templates (JSON or YAML text, percent-encoded
// policies), the parameters their steps pass (a member whose name names its type, or that the key
// vocabulary reads), the values they hand to code, and the region or account a sibling member places
// their names in.

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <regex>
#include <stdexcept>

#include "drossmark/references/matching_parts.hpp"
#include "drossmark/references/source_table.hpp"
#include "drossmark/util/yaml.hpp"

namespace drossmark::references {

using namespace parts;

namespace {

void collect_strings(const Json& value, std::vector<std::string>& out) {
  if (value.is_string()) {
    out.push_back(value.get<std::string>());
  } else if (value.is_array() || value.is_object()) {
    for (const auto& v : value) collect_strings(v, out);
  }
}

// A text a document writes where a value goes that is no value itself: a runbook's parameter reference
// ("{{ FunctionName }}", "{{ssm:/app/fn}}"), a template's substitution ("${Env}-orders"), a path into a
// state's input ("$.table"), a parameter an image is resolved from ("resolve:ssm:...").
bool placeholder(const std::string& text) {
  return text.find("{{") != std::string::npos || text.find("${") != std::string::npos ||
         text.rfind("$.", 0) == 0 || text.rfind("$$.", 0) == 0 || text.rfind("resolve:", 0) == 0;
}

// The members of an object that say in which region its names live: a Region of its own ("Region" of a
// pipeline's action, the log driver's "awslogs-region"), or the region a copy reads its source from
// ("SourceRegion" of an image's or a snapshot's copy: its "Source..." names) or writes to.
std::string region_member(const Json& object, std::initializer_list<const char*> names) {
  if (!object.is_object()) return "";
  for (const char* name : names)
    if (auto it = object.find(name);
        it != object.end() && it->is_string() && region_code(it->get<std::string>()))
      return it->get<std::string>();
  return "";
}

// Where an object places the names of one of its members: the region (and account) of its own, or of
// the copy a "Source..." member reads from or a "Destination..." member writes to.
struct Place {
  std::string region, account;
};

// A 12-digit account id.
bool account_id(const std::string& text) {
  return text.size() == 12 &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

std::string account_member(const Json& object, std::initializer_list<const char*> names) {
  if (!object.is_object()) return "";
  for (const char* name : names)
    if (auto it = object.find(name); it != object.end() && it->is_string() && account_id(it->get<std::string>()))
      return it->get<std::string>();
  return "";
}

// The place of the names of an object, for a parameter of that object: a step, statement or block that
// holds a region or an account beside the id ("SourceImageId" beside "SourceRegion" in a runbook's copy
// step names the image of that region); `inherited` where it says none.
Place place_for(const Json& object, const std::string& key, const Place& inherited) {
  Place out;
  if (key.rfind("Source", 0) == 0) {
    out.region = region_member(object, {"SourceRegion", "sourceRegion"});
    out.account = account_member(object, {"SourceAccount", "SourceAccountId", "sourceAccount", "sourceAccountId"});
  } else if (key.rfind("Destination", 0) == 0) {
    out.region = region_member(object, {"DestinationRegion", "destinationRegion"});
    out.account = account_member(
        object, {"DestinationAccount", "DestinationAccountId", "destinationAccount", "destinationAccountId"});
  }
  if (out.region.empty()) out.region = region_member(object, {"Region", "region", "awslogs-region"});
  if (out.account.empty()) out.account = account_member(object, {"AccountId", "Account", "accountId", "account"});
  if (out.region.empty()) out.region = inherited.region;
  if (out.account.empty()) out.account = inherited.account;
  return out;
}

struct ParameterWalk {
  std::vector<ValueUse>& out;
  const std::string& home;  // the region the document was read in ("" not known)
};

// A name of the type where the document places it: a name placed in another region (or account) is
// that region's resource, not the home region's namesake; where the home region is not known, both may
// be meant. `possible`: a member whose name names a place the type could be (a possible use).
void add_named(const ParameterWalk& walk, ResourceType type, const std::string& name, const Place& place,
               const std::string& shown = "", bool possible = false) {
  if (name.empty() || parse_arn(name)) return;  // an ARN is read as one anyway
  // An SSM parameter a template resolves at deploy time: what it holds names the type (read by the map).
  if (auto parameter = ssm_dynamic_reference(name)) {
    walk.out.push_back({resolved_value_use(to_text(type) + "_name", *parameter), shown.empty() ? name : shown});
    return;
  }
  if (placeholder(name)) {
    // A name completed at deploy or run time ("${Env}-orders"): the names its fixed parts match may be
    // the one (a parameter's own reference, "{{ TableName }}", has none and is read by its default).
    if (auto pattern = name_pattern(without_placeholders(name)))
      walk.out.push_back({"R" + *pattern, shown.empty() ? name : shown});
    return;
  }
  if (possible) {
    // A possible use names only the home region's resource of the name.
    if (place.region.empty() || place.region == walk.home) walk.out.push_back({possible_key(type, name), shown});
    return;
  }
  std::vector<std::string> keys = {typed_key(type, name)};
  // The forms a name of the type is written in, as in any other field: a function with its version or
  // alias ("export:prod") or by its partial ARN, a bucket with a prefix, a secret with its JSON key.
  for (auto& k : name_form_keys(name, {type})) keys.push_back(std::move(k));
  if ((!place.region.empty() && place.region != walk.home) || !place.account.empty()) {
    auto placed = placed_in_region(keys, {type}, place.region.empty() ? walk.home : place.region, place.account);
    if (!walk.home.empty() || !place.account.empty()) keys.clear();
    keys.insert(keys.end(), placed.begin(), placed.end());
  }
  for (auto& k : keys) walk.out.push_back({std::move(k), shown});
}

// A typed parameter's value: a name, a list of names, or a declared parameter whose default is one
// (a runbook's or a template's "parameters" section: {"FunctionName": {"type": "String", "default": "x"}}).
void add_typed_value(const ParameterWalk& walk, ResourceType type, const Json& value, const Place& place) {
  if (value.is_string()) {
    add_named(walk, type, value.get<std::string>(), place);
  } else if (value.is_array()) {
    for (const auto& x : value)
      if (x.is_string()) add_named(walk, type, x.get<std::string>(), place);
  } else if (value.is_object()) {
    for (const char* member : {"default", "Default", "DefaultValue"})
      if (auto it = value.find(member); it != value.end()) add_typed_value(walk, type, *it, place);
  }
}

// A member whose name the key vocabulary reads ({"table": "customers"}, {"bucket": "uploads"},
// {"target": "data"}): its text, or each text of its list, as a name of the types it names, or a possible
// use of those it places, when it could be one.
// A member the vocabulary does not class holding a plain word whole ({"store_ref": "orders"}) is a
// possible use of whatever may carry that name: what its key says is not understood. A list of objects
// under a key that names a type ({"tables": [{"name": "users"}]}) names each object's name or id.
void add_vocabulary_value(const ParameterWalk& walk, const std::string& key, const Json& value,
                          const Place& place) {
  if (!value.is_string() && !value.is_array()) return;
  const KeyClass said = key_class(key);
  if (said.setting) return;
  const bool unclassed = said.names.empty() && said.places.empty();
  if (unclassed) {
    if (!value.is_string() || !plain_word(value.get_ref<const std::string&>())) return;
    const std::string& word = value.get_ref<const std::string&>();
    for (auto type : every_type())
      if (could_be_named(type, word)) add_named(walk, type, word, place, shown_text(key, word), true);
    return;
  }
  auto add = [&](const std::string& name) {
    const std::string shown = shown_text(key, name);
    for (auto type : said.names)
      if (could_be_named(type, name)) add_named(walk, type, name, place, shown);
    for (auto type : said.places)
      if (could_be_named(type, name)) add_named(walk, type, name, place, shown, true);
  };
  if (value.is_string()) add(value.get<std::string>());
  if (value.is_array())
    for (const auto& x : value) {
      if (x.is_string()) add(x.get<std::string>());
      if (const Json* name = item_name_member(x)) add(name->get<std::string>());
    }
}

void collect_parameter_keys(const ParameterWalk& walk, const Json& value, const Place& inherited, int depth) {
  if (depth > 64) return;
  if (value.is_array()) {
    for (const auto& v : value) collect_parameter_keys(walk, v, inherited, depth + 1);
    return;
  }
  if (!value.is_object()) return;
  const Place own = place_for(value, "", inherited);
  // A declared parameter written as a list entry: {"Name": "InputBucket", "DefaultValue": "x"} (a
  // SageMaker pipeline), {"ParameterKey": "TableName", "ParameterValue": "orders"} (a stack's).
  struct Declared {
    const char* name;
    const char* values[2];
  };
  static constexpr Declared DECLARED[] = {{"Name", {"DefaultValue", "Default"}},
                                          {"name", {"defaultValue", "default"}},
                                          {"ParameterKey", {"ParameterValue", nullptr}}};
  for (const auto& declared : DECLARED) {
    auto n = value.find(declared.name);
    if (n == value.end() || !n->is_string()) continue;
    if (auto type = parameter_type(n->get<std::string>()))
      for (const char* member : declared.values)
        if (member)
          if (auto v = value.find(member); v != value.end()) add_typed_value(walk, *type, *v, own);
  }
  for (const auto& [key, v] : value.items()) {
    // "TableName.$" is a path into the state's input, not a name.
    if (auto type = parameter_type(key))
      add_typed_value(walk, *type, v, place_for(value, key, inherited));
    else
      add_vocabulary_value(walk, key, v, place_for(value, key, inherited));
    collect_parameter_keys(walk, v, own, depth + 1);
  }
}

// The members through which a document hands values to code: a Lambda invocation's payload and a
// nested execution's input in a state machine's task or a runbook's step, a script step's input, the
// environment a pipeline's processing or training step runs with, the arguments of its container (a
// member ending ".$" is a path, not a value).
bool handing_member(const std::string& key) {
  return key == "Payload" || key == "Input" || key == "InputPayload" || key == "Environment" ||
         key == "ContainerArguments";
}

// The members of a handed value that name a variable rather than hold one ({"name": "TABLE",
// "value": "orders"}).
bool variable_name_member(const std::string& key) {
  return key == "name" || key == "Name" || key == "key" || key == "Key";
}

// The texts a document hands to code, each under the name of what holds it: the member's, or the
// variable's a {"name": "TABLE", "value": "orders"} entry sets.
void collect_handed_values(const Json& value, std::vector<std::pair<std::string, std::string>>& out,
                           const std::string& key, bool handed, int depth) {
  if (depth > 64) return;
  if (value.is_string()) {
    if (!handed) return;
    const std::string& text = value.get_ref<const std::string&>();
    // A payload written as JSON text (an SSM runbook's "Payload": "{\"table\": \"orders\"}"): its values.
    if (auto inner = parsed_document(text); inner && inner->is_object()) {
      collect_handed_values(*inner, out, key, true, depth + 1);
      return;
    }
    out.emplace_back(key, text);
    return;
  }
  if (value.is_array()) {
    if (auto joined = joined_arguments(value); joined && handed) {
      out.emplace_back(key, *joined);
      return;
    }
    for (const auto& v : value) collect_handed_values(v, out, key, handed, depth + 1);
    return;
  }
  if (!value.is_object()) return;
  std::string variable;
  if (handed)
    for (const auto& [member, v] : value.items())
      if (variable_name_member(member) && v.is_string() && variable.empty()) variable = v.get<std::string>();
  for (const auto& [member, v] : value.items()) {
    if (member.size() >= 2 && member.compare(member.size() - 2, 2, ".$") == 0) continue;
    if (handed && variable_name_member(member) && v.is_string()) continue;
    const bool variable_value = handed && !variable.empty() && (member == "value" || member == "Value");
    collect_handed_values(v, out, variable_value ? variable : member, handed || handing_member(member),
                          depth + 1);
  }
}

// The document a value holds: a parsed JSON or YAML text, or the value itself.
const Json* document_of(const Json& value, std::optional<Json>& parsed) {
  if (!value.is_string()) return &value;
  parsed = parsed_document(value.get_ref<const std::string&>());
  return parsed ? &*parsed : nullptr;
}

}  // namespace

std::optional<Json> parsed_document(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  if ((text[first] == '{' || text[first] == '[') && json_depth_within(text)) {
    Json parsed = Json::parse(text, nullptr, false);
    if (!parsed.is_discarded()) return parsed;
  }
  // YAML: only a mapping or a sequence is a document (a lone line of text is a scalar).
  if (text.find(':') == std::string::npos && text.find("- ") == std::string::npos) return std::nullopt;
  return yaml_document(text);
}

bool region_code(const std::string& text) {
  // "<area>-[<kind>-]<direction>-<number>": "eu-west-1", "us-gov-west-1", "ap-southeast-7".
  static const std::regex REGION(R"(^[a-z]{2}(-[a-z]+)+-[0-9]{1,2}$)");
  return text.size() <= 32 && std::regex_match(text, REGION);
}

std::vector<std::string> placed_in_region(const std::vector<std::string>& keys,
                                          const std::vector<ResourceType>& types, const std::string& region,
                                          const std::string& account) {
  std::vector<std::string> out;
  auto place = [&](ResourceType type, const std::string& name) {
    // A partial ARN or a function's qualifier: its name alone ("worker:live" is "worker" there). A
    // region not known is any region.
    std::string bare = name;
    if (type == ResourceType::FUNCTION)
      if (const auto colon = bare.find(':'); colon != std::string::npos) bare.resize(colon);
    if (auto arn = parse_arn(usual_arn(type, bare, region.empty() ? "*" : region, account)))
      add_value_arn_keys(out, *arn);
  };
  for (const auto& k : keys) {
    // A possible use is of a name in the home region only; a bucket's name is one in every region.
    if (k.rfind('Q', 0) == 0 && k.rfind("Qbucket|", 0) != 0) continue;
    if (k.rfind('P', 0) == 0) {
      const auto bar = k.find('|');
      if (bar == std::string::npos) continue;
      try {
        place(resource_type_from_text(k.substr(1, bar - 1)), k.substr(bar + 1));
      } catch (const std::invalid_argument&) {
      }
      continue;
    }
    const bool bare_name = k.rfind('=', 0) == 0 && k.rfind("=arn:", 0) != 0 && k.rfind("=sha256:", 0) != 0 &&
                           k.find(".dkr.ecr.") == std::string::npos && !ip_address(k.substr(1));
    if (!bare_name) {
      out.push_back(k);  // what carries its own region or none (an ARN, a host, a bucket, an address)
      continue;
    }
    for (auto type : types) place(type, k.substr(1));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<ValueUse> handed_value_uses(const Json& document) {
  std::optional<Json> parsed;
  const Json* doc = document_of(document, parsed);
  if (!doc) return {};
  std::vector<std::pair<std::string, std::string>> values;
  collect_handed_values(*doc, values, "", false, 0);
  std::vector<ValueUse> uses;
  for (const auto& [key, v] : values)
    for (auto& u : whole_value_uses(v, key, {})) uses.push_back(std::move(u));
  return uses;
}

std::vector<std::string> handed_value_keys(const Json& document) {
  return keys_of(handed_value_uses(document));
}

std::vector<ValueUse> parameter_uses(const Json& value, const std::string& region) {
  std::vector<ValueUse> out;
  std::optional<Json> parsed;
  const Json* doc = document_of(value, parsed);
  if (!doc) return out;
  collect_parameter_keys(ParameterWalk{.out = out, .home = region}, *doc, Place{}, 0);
  return out;
}

std::vector<std::string> parameter_keys(const Json& value, const std::string& region) {
  std::vector<std::string> keys;
  for (auto& u : parameter_uses(value, region)) keys.push_back(std::move(u.key));
  return keys;
}

std::vector<std::string> document_strings(const Json& value) {
  std::vector<std::string> out;
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && (text[first] == '{' || text[first] == '[') && json_depth_within(text)) {
      Json parsed = Json::parse(text, nullptr, false);
      if (!parsed.is_discarded()) {
        collect_strings(parsed, out);
        return out;
      }
    }
    out.push_back(text);
    return out;
  }
  collect_strings(value, out);
  return out;
}

namespace {

// The texts of a policy member that is one text or a list of them ("Action", "AWS").
std::vector<std::string> texts_of(const Json& value) {
  std::vector<std::string> out;
  if (value.is_string()) out.push_back(value.get<std::string>());
  if (value.is_array())
    for (const auto& v : value)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// The account a principal or sharing entry is of: a 12-digit id, or the account of its ARN; "" for
// "*" and what names no account.
std::string principal_account(const std::string& principal) {
  if (account_id(principal)) return principal;
  if (auto arn = parse_arn(principal); arn && account_id(arn->account)) return arn->account;
  return "";
}

bool another_account(const std::string& account, const std::string& own) {
  return own.empty() || own == "unknown" || account != own;
}

// Whether a statement's condition holds "*" to the one account it names (aws:SourceAccount,
// aws:PrincipalAccount...): its accounts, none when it does not.
std::vector<std::string> condition_accounts(const Json& condition) {
  std::vector<std::string> out;
  if (!condition.is_object()) return out;
  for (const auto& [op, tests] : condition.items()) {
    if (!tests.is_object() || op.find("Equals") == std::string::npos || op.find("Not") != std::string::npos)
      continue;
    for (const auto& [name, values] : tests.items()) {
      const std::string lowered = lower(name);
      if (lowered == "aws:sourceaccount" || lowered == "aws:principalaccount" || lowered == "aws:sourceowner" ||
          lowered == "aws:resourceaccount")
        for (auto& v : texts_of(values)) out.push_back(std::move(v));
    }
  }
  return out;
}

bool condition_names(const Json& condition, const char* wanted) {
  if (!condition.is_object()) return false;
  for (const auto& [op, tests] : condition.items())
    if (tests.is_object())
      for (const auto& [name, values] : tests.items())
        if (lower(name) == wanted) return true;
  return false;
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += (out.empty() ? "" : ", ") + t;
  return out;
}

void statement_grants(const Json& statement, const std::string& own, std::vector<std::string>& out) {
  if (!statement.is_object()) return;
  const auto effect = statement.find("Effect");
  if (effect == statement.end() || !effect->is_string() || effect->get<std::string>() != "Allow") return;
  const auto principal = statement.find("Principal");
  if (principal == statement.end()) return;
  const Json condition = statement.value("Condition", Json::object());
  std::string actions = joined(texts_of(statement.value("Action", Json())));
  if (actions.empty()) actions = "every action but " + joined(texts_of(statement.value("NotAction", Json())));
  std::vector<std::string> principals;
  if (principal->is_string()) principals.push_back(principal->get<std::string>());
  if (principal->is_object())
    if (auto it = principal->find("AWS"); it != principal->end())
      for (auto& p : texts_of(*it)) principals.push_back(std::move(p));
  for (const auto& p : principals) {
    if (p == "*") {
      // Everyone, unless a condition holds the caller to this account; an organization's accounts are
      // other accounts.
      const auto held = condition_accounts(condition);
      const bool own_only = !held.empty() && std::none_of(held.begin(), held.end(), [&](const std::string& a) {
        return another_account(a, own);
      });
      if (own_only) continue;
      std::string who = "*";
      if (condition_names(condition, "aws:principalorgid") || condition_names(condition, "aws:principalorgpaths"))
        who = "* (an organization's accounts)";
      out.push_back(who + ": " + actions);
      continue;
    }
    if (const std::string account = principal_account(p); !account.empty() && another_account(account, own))
      out.push_back(p + ": " + actions);
  }
}

void sharing_grants(const Json& entry, const std::string& own, std::vector<std::string>& out) {
  if (!entry.is_object()) return;
  if (auto user = entry.find("UserId"); user != entry.end() && user->is_string() &&
                                         another_account(user->get<std::string>(), own))
    out.push_back(user->get<std::string>() + ": shared");
  if (auto group = entry.find("Group"); group != entry.end() && group->is_string())
    out.push_back(group->get<std::string>() + ": shared");
  for (const char* member : {"OrganizationArn", "OrganizationalUnitArn"})
    if (auto org = entry.find(member); org != entry.end() && org->is_string())
      out.push_back(org->get<std::string>() + ": shared");
}

}  // namespace

std::vector<std::string> foreign_grants(const Json& policy, const std::string& own_account) {
  std::vector<std::string> out;
  const Json* doc = &policy;
  Json parsed;
  if (policy.is_string()) {
    std::string text = policy.get<std::string>();
    if (looks_percent_encoded(text)) text = percent_decoded(text);
    if (!json_depth_within(text)) return out;
    parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return out;
    doc = &parsed;
  }
  if (doc->is_array()) {
    for (const auto& entry : *doc) sharing_grants(entry, own_account, out);
  } else if (doc->is_object()) {
    if (auto statements = doc->find("Statement"); statements != doc->end()) {
      if (statements->is_array())
        for (const auto& st : *statements) statement_grants(st, own_account, out);
      else
        statement_grants(*statements, own_account, out);
    } else {
      sharing_grants(*doc, own_account, out);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string percent_decoded(const std::string& text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];  // "+" stays: IAM encodes a space as "%20"
  }
  return out;
}

bool looks_percent_encoded(const std::string& text) {
  // An IAM policy document as IAM answers it: "%7B%22Version%22..." (never a raw "{").
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return false;
  return text.compare(first, 3, "%7B") == 0 || text.compare(first, 3, "%7b") == 0;
}

}  // namespace drossmark::references
