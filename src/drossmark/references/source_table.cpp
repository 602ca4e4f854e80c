/*
 * Turns the JSON list of AWS read operations that can name a resource into a checked SourceTable,
 * and answers which of them can name a given type, where they are offered and what they need.
 * SourceTable::parse_text bounds the nesting and parses the text, then parse builds the sources
 * one by one, each with its fields and chain of follows, and last an index from type to sources. A
 * malformed entry stops the load with an exception naming the place. source_table() hands out one
 * embedded table per process, unless a ScopedSourceTable has put another in the mutex-guarded
 * override slot.
 */
#include "drossmark/references/source_table.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>
#include <stdexcept>

#include "drossmark/references/iam_actions.hpp"
#include "drossmark/util/embedded.hpp"

namespace drossmark::references {

namespace {

const char* const TABLE_PATH = "data/reference_sources.json";

// Every message carries the place first, such as "reference source table: events:ListTargetsByRule
// Targets[].Arn: no "types" list". It must stay noreturn: outcome_from_text ends on it without a
// return, and callers dereference an iterator right after the check that calls it.
[[noreturn]] void bad(const std::string& where, const std::string& what) {
  throw std::invalid_argument("reference source table: " + where + ": " + what);
}

// Absent and null are treated alike: an error when required, else "". Required asks for presence
// only, so an empty string passes. A member of another type is an error even when it is optional,
// so a mistyped entry is not taken for a missing one.
std::string text_member(const Json& obj, const char* key, const std::string& where, bool required = true) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    if (required) bad(where, std::string("no \"") + key + "\"");
    return "";
  }
  if (!it->is_string()) bad(where, std::string("\"") + key + "\" is not text");
  return it->get<std::string>();
}

// Returns a copy, and an empty object for an absent or null member, so callers can loop over the
// result without testing for it first.
Json object_member(const Json& obj, const char* key, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Json::object();
  if (!it->is_object()) bad(where, std::string("\"") + key + "\" is not an object");
  return *it;
}

Outcome outcome_from_text(const std::string& text, const std::string& where) {
  if (text == "blocks") return Outcome::BLOCKS;
  if (text == "owns") return Outcome::OWNS;
  if (text == "rides_along") return Outcome::RIDES_ALONG;
  bad(where, "unknown outcome \"" + text + "\"");
}

// A path to a policy document ("RolePolicyList[].PolicyDocument", "accountPolicies[].policyDocument"):
// its last member names a policy.
bool policy_path(const std::string& path) {
  // Only the last member decides: "Policies[].RoleArn" gives "rolearn" and is no policy path,
  // though "Policies" comes before it. A path without a dot is judged whole.
  const auto dot = path.rfind('.');
  std::string lower = dot == std::string::npos ? path : path.substr(dot + 1);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("policy") != std::string::npos;
}

// The types a field lists from which on it holds whatever its owner is given (see parse_field).
constexpr std::size_t BROAD_FIELD_TYPES = 5;

// Defaults matter here: no kind means ID and no outcome means BLOCKS, but an unknown kind becomes
// TEXT while an unknown outcome is an error. by_id_only is derived from the count of recognised
// types: a "value" field listing function, table, bucket, secret and log_group reaches 5 and gains
// all six id-named types; without secret it has 4 and gains none. A type the field lists itself is
// not added again.
SourceField parse_field(const Json& f, const std::string& where) {
  if (!f.is_object()) bad(where, "a field is not an object");
  // The path is read before anything else so that the errors below can name the field and not just
  // its source.
  SourceField field{.path = text_member(f, "path", where)};
  const std::string at = where + " " + field.path;
  auto types = f.find("types");
  if (types == f.end() || !types->is_array()) bad(at, "no \"types\" list");
  for (const auto& t : *types) {
    if (!t.is_string()) bad(at, "a type is not text");
    try {
      field.types.push_back(resource_type_from_text(t.get<std::string>()));
    } catch (const std::invalid_argument&) {
      // A type no rule acts on: nothing can ask about it.
    }
  }
  const std::string kind = text_member(f, "kind", at, false);
  field.kind = kind.empty() ? FieldKind::ID : field_kind_from_text(kind);
  const std::string decode = text_member(f, "decode", at, false);
  if (!decode.empty() && decode != "url" && decode != "base64")
    bad(at, "unknown \"decode\" \"" + decode + "\"");
  field.url_encoded = decode == "url";
  field.base64_encoded = decode == "base64";
  const std::string outcome = text_member(f, "outcome", at, false);
  field.outcome = outcome.empty() ? Outcome::BLOCKS : outcome_from_text(outcome, at);
  field.when = object_member(f, "when", at);
  // Only a field that holds whatever its owner is given (the table lists many types for it: an
  // environment, a job's arguments, a runbook) names these by their ids: a field of one purpose (a
  // redirect's host name, a header, a JDBC URL) names what it lists only.
  if ((field.kind == FieldKind::VALUE || searched_kind(field.kind)) && field.types.size() >= BROAD_FIELD_TYPES)
    for (auto type : {ResourceType::INSTANCE, ResourceType::IMAGE, ResourceType::SNAPSHOT,
                      ResourceType::VOLUME, ResourceType::SECURITY_GROUP, ResourceType::NAT_GATEWAY})
      if (!field.types.empty() &&
          std::find(field.types.begin(), field.types.end(), type) == field.types.end())
        field.by_id_only.push_back(type);
  field.subject = text_member(f, "subject", at, false);
  field.vpc_path = text_member(f, "vpc", at, false);
  field.outside_vpc = object_member(f, "outside_vpc", at);
  // Both conditions have the same shape, a member with a list of accepted texts, and share one
  // check; the first letter picks which. The conditional yields a reference to the field's own
  // object, not a copy, so items() stays valid for the whole loop.
  for (const char* condition : {"when", "outside_vpc"})
    for (const auto& [member, texts] : (condition[0] == 'w' ? field.when : field.outside_vpc).items()) {
      if (!texts.is_array()) bad(at, "\"" + std::string(condition) + "\" " + member + " is not a list");
      for (const auto& t : texts)
        if (!t.is_string())
          bad(at, "\"" + std::string(condition) + "\" " + member + " holds something other than text");
    }
  return field;
}

// Levels of follows a source may chain (ECS: clusters, services, task definitions).
constexpr int FOLLOW_DEPTH = 4;

// The IAM action of a read: the table's, in IAM's own names whatever wrote the table (a table written
// while actions were named by the signing name said "monitoring:DescribeAlarms", and API Gateway V2's
// reads by their operations); an action the table renames (s3:ListAllMyBuckets) is kept as written.
std::string iam_name(const std::string& written, const std::string& service, const std::string& operation) {
  // Example: "monitoring:DescribeAlarms" for the operation DescribeAlarms has the operation after
  // its colon, so the action is computed afresh. "s3:ListAllMyBuckets" for ListBuckets differs
  // there and is returned as written. Text without a colon is kept too, as there is nothing to
  // compare.
  const auto colon = written.find(':');
  if (written.empty() || (colon != std::string::npos && written.substr(colon + 1) == operation))
    return iam_action_for(service, operation);
  return written;
}

// Calls itself for a nested follow, with depth starting at 0 for the source's own: depths 0 to 3
// are accepted and a fifth level is an error. source is passed down unchanged because a follow
// without a service, at whatever level, takes the source's service and not that of the follow
// around it.
SourceFollow parse_follow(const Json& f, const Source& source, const std::string& where, int depth) {
  if (!f.is_object()) bad(where, "\"follows\" is not an object");
  if (depth >= FOLLOW_DEPTH) bad(where, "follows nested too deep");
  SourceFollow follow{.service = text_member(f, "service", where + " follows", false),
                      .operation = text_member(f, "operation", where + " follows"),
                      .items = text_member(f, "items", where + " follows"),
                      .bind = object_member(f, "bind", where + " follows"),
                      .input = object_member(f, "input", where + " follows"),
                      .when = object_member(f, "when", where + " follows")};
  follow.iam_action = iam_name(text_member(f, "iam_action", where + " follows", false),
                               follow.service.empty() ? source.service : follow.service, follow.operation);
  follow.pins = text_member(f, "pins", where + " follows", false);
  if (!follow.pins.empty() && follow.pins.find(':') == std::string::npos)
    bad(where, "follows.pins is not \"<service>:<resource prefix>\"");
  // Bound values must be paths in text form; input, by contrast, is taken as it is, since its
  // values may be of any JSON type.
  for (const auto& [member, path] : follow.bind.items())
    if (!path.is_string()) bad(where, "follows.bind \"" + member + "\" is not a path");
  for (const auto& [member, texts] : follow.when.items()) {
    if (!texts.is_array()) bad(where, "follows.when \"" + member + "\" is not a list");
    for (const auto& t : texts)
      if (!t.is_string()) bad(where, "follows.when \"" + member + "\" holds something other than text");
  }
  if (auto b = f.find("batch"); b != f.end() && !b->is_null()) {
    if (!b->is_object()) bad(where, "follows.batch is not an object");
    FollowBatch batch{.member = text_member(*b, "member", where + " follows.batch")};
    // is_number_unsigned refuses negative numbers, fractions and numbers written as text before
    // get converts the size, so none of them can wrap or be cut to a plausible count.
    auto size = b->find("size");
    if (size == b->end() || !size->is_number_unsigned() || size->get<std::size_t>() == 0)
      bad(where, "follows.batch has no size above 0");
    batch.size = size->get<std::size_t>();
    // The batched member must also be in bind, as bind is what says where its values come from.
    if (!follow.bind.contains(batch.member))
      bad(where, "follows.batch member \"" + batch.member + "\" is not bound");
    follow.batch = std::move(batch);
  }
  if (auto n = f.find("names"); n != f.end() && !n->is_null()) {
    if (!n->is_array()) bad(where, "follows.names is not a list");
    std::vector<ItemName> names;
    for (const auto& name : *n) {
      if (!name.is_object()) bad(where, "follows.names holds something other than an object");
      // A name without a kind counts as "id", the same default as a field's; a kind that is not
      // recognised becomes TEXT through field_kind_from_text.
      names.push_back({.path = text_member(name, "path", where + " follows.names"),
                       .kind = field_kind_from_text(text_member(name, "kind", where, false).empty()
                                                        ? std::string("id")
                                                        : text_member(name, "kind", where, false))});
    }
    follow.names = std::move(names);
  }
  // Held through a pointer because a SourceFollow cannot contain another by value. The chain is
  // const once parsed, so copies of a source can share it.
  if (auto nested = f.find("follows"); nested != f.end() && !nested->is_null())
    follow.follows =
        std::make_shared<const SourceFollow>(parse_follow(*nested, source, where + " follows", depth + 1));
  return follow;
}

// index serves only the errors raised before the service and operation are known ("source 3");
// from then on the source's name marks the place.
Source parse_source(const Json& s, std::size_t index) {
  std::string where = "source " + std::to_string(index);
  if (!s.is_object()) bad(where, "not an object");
  Source source;
  source.service = text_member(s, "service", where);
  source.operation = text_member(s, "operation", where);
  where = source.name();
  source.iam_action = iam_name(text_member(s, "iam_action", where, false), source.service, source.operation);
  if (auto g = s.find("global"); g != s.end() && !g->is_null()) {
    if (!g->is_boolean()) bad(where, "\"global\" is not true or false");
    source.global = g->get<bool>();
  }
  source.home_region = text_member(s, "home_region", where, false);
  if (source.home_region.empty()) source.home_region = "us-east-1";
  // Kept in a local because items() refers to the object it is called on: looping straight over
  // the returned temporary could leave the loop with a destroyed object.
  const Json homes = object_member(s, "home_regions", where);
  for (const auto& [partition, region] : homes.items()) {
    if (!region.is_string()) bad(where, "home_regions \"" + partition + "\" is not a region");
    source.home_regions.emplace_back(partition, region.get<std::string>());
  }
  // An absent list and an empty one differ: without "regions" offered_in accepts every region,
  // while with [] it accepts none. That is why the list is assigned only when the member is
  // present.
  if (auto r = s.find("regions"); r != s.end() && !r->is_null()) {
    if (!r->is_array()) bad(where, "\"regions\" is not a list");
    std::vector<std::string> regions;
    for (const auto& region : *r) {
      if (!region.is_string()) bad(where, "a region is not text");
      regions.push_back(region.get<std::string>());
    }
    source.regions = std::move(regions);
  }
  source.input = object_member(s, "input", where);
  if (auto f = s.find("follows"); f != s.end() && !f->is_null())
    source.follows = parse_follow(*f, source, where, 0);
  source.referrer = text_member(s, "referrer", where, false);
  auto fields = s.find("fields");
  if (fields == s.end() || !fields->is_array()) bad(where, "no \"fields\" list");
  for (const auto& f : *fields) {
    // parse_field does not know which source it works for, so the exception for policies is
    // applied here. It has to come before the type index is built, or policy sources would be
    // listed for instances and images they are not meant to name.
    SourceField field = parse_field(f, where);
    // A policy says who may act on what, not what a workload runs on or is handed: an identity or
    // resource policy naming an instance, an image or a group is no use of it.
    if (source.service == "iam" || policy_path(field.path)) field.by_id_only.clear();
    // A field whose types were all unrecognised is dropped, but its source stays in the table even
    // with no field left; the index then lists it under no type.
    if (!field.types.empty()) source.fields.push_back(std::move(field));
  }
  // Accepts true or any non-empty text as yes; other JSON types count as no and raise no error.
  if (auto own = s.find("own_region"); own != s.end() && !own->is_null())
    source.own_region = own->is_boolean() ? own->get<bool>() : own->is_string() && !own->get_ref<const std::string&>().empty();
  // The placeholder may stand in the source's own input or in that of a follow at any depth, so
  // the whole chain is searched; one occurrence is enough.
  source.needs_account_id = asks_account_id(source.input);
  for (const SourceFollow* f = source.follows ? &*source.follows : nullptr; f; f = f->follows.get())
    source.needs_account_id = source.needs_account_id || asks_account_id(f->input);
  // These two lists are read leniently: a member that is not a list, or an entry that is not text,
  // is skipped. gone_errors below is strict and refuses both.
  for (auto [member, into] : {std::pair{"absent_codes", &source.absent_codes},
                              std::pair{"holds_nothing_codes", &source.holds_nothing_codes}})
    if (auto codes = s.find(member); codes != s.end() && codes->is_array())
      for (const auto& c : *codes)
        if (c.is_string()) into->push_back(c.get<std::string>());
  if (auto gone = s.find("gone_errors"); gone != s.end() && !gone->is_null()) {
    if (!gone->is_array()) bad(where, "\"gone_errors\" is not a list");
    for (const auto& g : *gone) {
      if (!g.is_object()) bad(where, "an entry of \"gone_errors\" is not an object");
      GoneError error{.code = text_member(g, "code", where + " gone_errors", true),
                      .message = text_member(g, "message", where + " gone_errors", false)};
      source.gone_errors.push_back(std::move(error));
    }
  }
  return source;
}

// The mutex and the slot are function statics, so they are built on first use and work even when
// called while other globals are being initialised. Whoever touches override_slot() must hold this
// mutex.
std::mutex& table_mu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<const SourceTable>& override_slot() {
  static std::shared_ptr<const SourceTable> slot;
  return slot;
}

}  // namespace

// Matches a value that is the placeholder as a whole, at any depth of objects and lists. Member
// names and text that merely contains it do not count; with_account_id replaces by the same rule,
// so the two must change together.
bool asks_account_id(const Json& input) {
  if (input.is_string()) return input.get_ref<const std::string&>() == ACCOUNT_ID_VALUE;
  if (input.is_object() || input.is_array())
    return std::any_of(input.begin(), input.end(), [](const Json& v) { return asks_account_id(v); });
  return false;
}

Json with_account_id(Json input, const std::string& account_id) {
  if (input.is_string()) {
    if (input.get_ref<const std::string&>() == ACCOUNT_ID_VALUE) input = account_id;
  } else if (input.is_object() || input.is_array()) {
    // Iterating an object visits its values, so the member names stay as they are. Each value is
    // moved through the recursion and back to avoid copying subtrees.
    for (auto& value : input) value = with_account_id(std::move(value), account_id);
  }
  return input;
}

FieldKind field_kind_from_text(const std::string& text) {
  if (text == "id") return FieldKind::ID;
  if (text == "name") return FieldKind::NAME;
  if (text == "arn") return FieldKind::ARN;
  if (text == "image_uri") return FieldKind::IMAGE_URI;
  if (text == "dns_name") return FieldKind::DNS_NAME;
  if (text == "document") return FieldKind::DOCUMENT;
  if (text == "s3_uri") return FieldKind::S3_URI;
  if (text == "ssm_image") return FieldKind::SSM_IMAGE;
  if (text == "value") return FieldKind::VALUE;
  if (text == "s3_location") return FieldKind::S3_LOCATION;
  if (text == "grant") return FieldKind::GRANT;
  // "text", and a kind this build does not know: a bare-name match on a field of unknown meaning would
  // take any resource named like a word in it for used.
  return FieldKind::TEXT;
}

// parse_field uses this, next to VALUE, to decide which broad fields get by_id_only, so adding a
// kind here also widens the types such fields can name.
bool searched_kind(FieldKind kind) {
  return kind == FieldKind::DOCUMENT || kind == FieldKind::TEXT;
}

// Includes the types named by id only, so can_name lists the source for them as well; a caller
// that has to tell a full match from an id-only one asks names_by_id_only.
bool SourceField::names(ResourceType type) const {
  return std::find(types.begin(), types.end(), type) != types.end() || names_by_id_only(type);
}

bool SourceField::names_by_id_only(ResourceType type) const {
  return std::find(by_id_only.begin(), by_id_only.end(), type) != by_id_only.end();
}

// The positions index into sources and ascend, which gives table order; reordering sources after
// parse would make them point at the wrong entries. A table whose index was not built answers with
// the shared empty list.
const std::vector<std::size_t>& SourceTable::sources_naming(ResourceType type) const {
  static const std::vector<std::size_t> none;
  const auto t = static_cast<std::size_t>(type);
  return t < naming.size() ? naming[t] : none;
}

std::string Source::iam_prefix() const {
  const auto colon = iam_action.find(':');
  return colon == std::string::npos ? service : iam_action.substr(0, colon);
}

// A source that merely resolves SSM parameters names nothing by itself, whatever its fields list,
// and so stays out of the type index.
bool Source::can_name(ResourceType type) const {
  if (is_ssm_resolver()) return false;
  for (const auto& f : fields)
    if (f.names(type)) return true;
  return false;
}

// For a global source with home_regions the partition alone decides and "regions" is not looked
// at: with an entry for "aws" only, eu-west-1 is offered and cn-north-1 is not. A global source
// without home_regions falls through to the plain region list.
bool Source::offered_in(const std::string& region) const {
  if (global && !home_regions.empty()) {
    // A global service is offered in the partitions that have its endpoint.
    const std::string partition = partition_of_region(region);
    for (const auto& [p, home] : home_regions)
      if (p == partition) return true;
    return false;
  }
  if (!regions) return true;
  return std::find(regions->begin(), regions->end(), region) != regions->end();
}

// With no home_regions, eu-west-1 maps to home_region (us-east-1 by default) and cn-north-1 to
// itself. Once home_regions has an entry, home_region is no longer consulted, and a partition
// without an entry gets the region passed in.
std::string Source::home_region_for(const std::string& region) const {
  const std::string partition = partition_of_region(region);
  for (const auto& [p, home] : home_regions)
    if (p == partition) return home;
  if (home_regions.empty() && partition == "aws") return home_region;
  return region;  // a partition the table does not know: the scanned region's own endpoint
}

// Each prefix ends in a dash, so "us-iso-" does not match "us-isob-east-1" and the order of the
// tests does not matter. An unrecognised prefix counts as the standard partition.
std::string partition_of_region(const std::string& region) {
  if (region.rfind("cn-", 0) == 0) return "aws-cn";
  if (region.rfind("us-gov-", 0) == 0) return "aws-us-gov";
  if (region.rfind("us-isob-", 0) == 0) return "aws-iso-b";
  if (region.rfind("us-isof-", 0) == 0) return "aws-iso-f";
  if (region.rfind("us-iso-", 0) == 0) return "aws-iso";
  if (region.rfind("eu-isoe-", 0) == 0) return "aws-iso-e";
  if (region.rfind("eusc-", 0) == 0) return "aws-eusc";
  return "aws";
}

bool Source::has_ssm_images() const {
  for (const auto& f : fields)
    if (f.kind == FieldKind::SSM_IMAGE) return true;
  return false;
}

// Wider than has_ssm_images: values and documents count too, besides fields of the image parameter
// kind.
bool Source::resolves_parameters() const {
  for (const auto& f : fields)
    if (f.kind == FieldKind::SSM_IMAGE || f.kind == FieldKind::VALUE || f.kind == FieldKind::DOCUMENT) return true;
  return false;
}

// A source with one of these operations but with follows is an ordinary source, since it lists
// something further.
bool Source::is_ssm_resolver() const {
  return service == "ssm" && !follows && (operation == "GetParameters" || operation == "GetParameter");
}

SourceTable SourceTable::parse(const Json& document) {
  if (!document.is_object()) bad("document", "not an object");
  SourceTable table;
  if (auto m = document.find("models"); m != document.end() && m->is_string())
    table.models = m->get<std::string>();
  auto sources = document.find("sources");
  if (sources == document.end() || !sources->is_array()) bad("document", "no \"sources\" list");
  for (std::size_t i = 0; i < sources->size(); ++i) table.sources.push_back(parse_source((*sources)[i], i));
  // All follows are gathered before any source is marked, because a follow may repeat the
  // operation of a source that stands earlier in the table. The key is built as service:operation,
  // with the source's service as default, and must match the form name() gives.
  std::set<std::string> listings;
  for (const auto& source : table.sources)
    for (const SourceFollow* f = source.follows ? &*source.follows : nullptr; f; f = f->follows.get())
      listings.insert((f->service.empty() ? source.service : f->service) + ":" + f->operation);
  for (auto& source : table.sources) source.also_a_listing = listings.count(source.name()) > 0;
  // Sized by the last enumerator: a ResourceType added after NAT_GATEWAY must replace it here, or
  // its slot is missing and sources_naming answers that no source names it.
  table.naming.resize(static_cast<std::size_t>(ResourceType::NAT_GATEWAY) + 1);
  for (std::size_t t = 0; t < table.naming.size(); ++t)
    for (std::size_t i = 0; i < table.sources.size(); ++i)
      if (table.sources[i].can_name(static_cast<ResourceType>(t))) table.naming[t].push_back(i);
  return table;
}

SourceTable SourceTable::parse_text(const std::string& text) {
  // Checked on the raw text, before parsing, because helpers such as asks_account_id recurse once
  // per level of the document.
  if (!json_depth_within(text)) bad("document", "nested too deep");
  Json document;
  try {
    document = Json::parse(text);
  } catch (const Json::exception& e) {
    bad("document", std::string("not JSON: ") + e.what());
  }
  return parse(document);
}

std::shared_ptr<const SourceTable> source_table() {
  {
    // The lock covers only the look at the slot and is released before the embedded table is
    // parsed. The caller gets shared ownership, so its table outlives the end of an override.
    std::lock_guard lock(table_mu());
    if (override_slot()) return override_slot();
  }
  // Parsed once, on the first call that finds no override; concurrent first callers wait for it.
  // If loading throws, the static stays uninitialised and the next call tries again.
  static const std::shared_ptr<const SourceTable> embedded = [] {
    auto text = embedded::get(TABLE_PATH);
    if (!text)
      throw std::runtime_error(std::string("the reference source table ") + TABLE_PATH + " is not embedded");
    return std::make_shared<const SourceTable>(SourceTable::parse_text(std::string(*text)));
  }();
  return embedded;
}

// The override holds for the whole process, not just this thread. Keeping the previous table lets
// overrides nest, provided they are destroyed in the reverse order of their creation.
ScopedSourceTable::ScopedSourceTable(SourceTable table) {
  std::lock_guard lock(table_mu());
  previous_ = override_slot();
  override_slot() = std::make_shared<const SourceTable>(std::move(table));
}

ScopedSourceTable::~ScopedSourceTable() {
  std::lock_guard lock(table_mu());
  override_slot() = previous_;
}

std::string default_iam_action(const std::string& prefix, const std::string& operation) {
  return iam_action_for(prefix, operation);
}

std::string snake_case(const std::string& operation) {
  // botocore's two passes: "(.)([A-Z][a-z]+)" -> "\1_\2", then "([a-z0-9])([A-Z])" -> "\1_\2".
  auto upper = [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; };
  auto lower = [](char c) { return std::islower(static_cast<unsigned char>(c)) != 0; };
  auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  std::string first;
  // First pass, splitting before a capital followed by a lower-case letter: "DescribeDBInstances"
  // becomes "DescribeDB_Instances". The D and B are left alone, each being followed by another
  // capital.
  for (std::size_t i = 0; i < operation.size(); ++i) {
    if (i > 0 && upper(operation[i]) && i + 1 < operation.size() && lower(operation[i + 1]) &&
        first.back() != '_')
      first += '_';
    first += operation[i];
  }
  std::string out;
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (i > 0 && upper(first[i]) && (lower(first[i - 1]) || digit(first[i - 1]))) out += '_';
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(first[i])));
  }
  return out;
}

}  // namespace drossmark::references
