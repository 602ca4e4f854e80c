#include "drossmark/references/reading.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>

#include "aws/client.hpp"
#include "aws/host_not_found.hpp"
#include "aws/pacing.hpp"
#include "aws/pagination.hpp"
#include "aws/retry_notices.hpp"
#include "drossmark/core/shared_call.hpp"
#include "drossmark/references/iam_actions.hpp"
#include "drossmark/references/matching.hpp"
#include "drossmark/references/matching_parts.hpp"
#include "drossmark/util/hash.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/screen_text.hpp"
#include "drossmark/util/time.hpp"

namespace drossmark::references::reading {

namespace {

// Parameters GetParameters takes in one call.
constexpr std::size_t SSM_NAMES_PER_CALL = 10;

auto& logger() {
  static auto log = drossmark::log::get("drossmark.references.reference_map");
  return log;
}

// ---- paths ----

struct Segment {
  std::string name;    // "" for the item itself
  std::string expand;  // "[" and "{" in order: "Name[][]" -> "[["
  bool operator==(const Segment&) const = default;
};

std::vector<Segment> parse_path(const std::string& path) {
  std::vector<Segment> out;
  if (path.empty()) return out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto dot = path.find('.', start);
    const std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    Segment seg;
    std::size_t i = 0;
    while (i < part.size() && part[i] != '[' && part[i] != '{') ++i;
    seg.name = part.substr(0, i);
    for (; i + 1 < part.size(); i += 2)
      if ((part[i] == '[' && part[i + 1] == ']') || (part[i] == '{' && part[i + 1] == '}'))
        seg.expand += part[i];
    out.push_back(std::move(seg));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

// Every value at the path; `items` holds the answer then every element entered on the way (the items
// enclosing the value, nearest last).
using Visit = std::function<void(const Json& value, const std::vector<const Json*>& items)>;

// The objects on the way to a value, each with the member the way went on through (a map's element:
// its key), outermost first: where the value's siblings are (a log driver's "awslogs-region" beside its
// "awslogs-group", an action's "region" above its configuration).
using Trail = std::vector<std::pair<const Json*, const std::string*>>;

void walk(const Json& node, const std::vector<Segment>& segs, std::size_t i, std::vector<const Json*>& items,
          const Visit& visit, Trail* trail);

void expand(const Json& node, const std::vector<Segment>& segs, std::size_t i, std::size_t e,
            std::vector<const Json*>& items, const Visit& visit, Trail* trail) {
  const Segment& seg = segs[i];
  if (e == seg.expand.size()) {
    walk(node, segs, i + 1, items, visit, trail);
    return;
  }
  const bool list = seg.expand[e] == '[';
  if (list ? !node.is_array() : !node.is_object()) return;
  if (list || !trail) {
    for (const auto& element : node) {
      items.push_back(&element);
      expand(element, segs, i, e + 1, items, visit, trail);
      items.pop_back();
    }
    return;
  }
  for (const auto& [key, element] : node.items()) {
    items.push_back(&element);
    trail->emplace_back(&node, &key);
    expand(element, segs, i, e + 1, items, visit, trail);
    trail->pop_back();
    items.pop_back();
  }
}

void walk(const Json& node, const std::vector<Segment>& segs, std::size_t i, std::vector<const Json*>& items,
          const Visit& visit, Trail* trail) {
  if (i == segs.size()) {
    visit(node, items);
    return;
  }
  const Json* child = &node;
  if (!segs[i].name.empty()) {
    if (!node.is_object()) return;
    auto it = node.find(segs[i].name);
    if (it == node.end()) return;
    child = &*it;
    if (trail) trail->emplace_back(&node, &segs[i].name);
  }
  expand(*child, segs, i, 0, items, visit, trail);
  if (trail && !segs[i].name.empty()) trail->pop_back();
}

void walk(const Json& root, const std::vector<Segment>& segs, const Visit& visit, Trail* trail = nullptr) {
  std::vector<const Json*> items = {&root};
  walk(root, segs, 0, items, visit, trail);
}

// The first text at the path from node.
std::string first_text(const Json& node, const std::vector<Segment>& segs) {
  std::string found;
  walk(node, segs, [&](const Json& v, const std::vector<const Json*>&) {
    if (found.empty() && v.is_string()) found = v.get<std::string>();
  });
  return found;
}

bool ends_with_ci(const std::string& text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[text.size() - suffix.size() + i])) !=
        std::tolower(static_cast<unsigned char>(suffix[i])))
      return false;
  return true;
}

// An item's own name: its *Arn member, else *Name, else *Id (text members, not in `skip`).
std::string own_name(const Json& item, const std::set<std::string>& skip) {
  if (item.is_string()) return item.get<std::string>();
  if (!item.is_object()) return "";
  for (std::string_view suffix : {"arn", "name", "id"})
    for (const auto& [key, value] : item.items())
      if (value.is_string() && !skip.count(key) && ends_with_ci(key, suffix) &&
          !value.get_ref<const std::string&>().empty())
        return value.get<std::string>();
  return "";
}

std::vector<std::string> strings_in(const Json& value) {
  std::vector<std::string> out;
  if (value.is_string()) {
    out.push_back(value.get<std::string>());
  } else if (value.is_array()) {
    for (const auto& v : value)
      for (auto& s : strings_in(v)) out.push_back(std::move(s));
  }
  return out;
}

bool is_public_parameter(const std::string& name) {
  // AWS's own parameters ("/aws/service/ami-amazon-linux-latest/...") name AWS's images, never the
  // account's: they resolve to no candidate, and not reading them leaves nothing unknown.
  return name.rfind("/aws/service/", 0) == 0 || name.rfind("aws/service/", 0) == 0 ||
         name.find(":parameter/aws/service/") != std::string::npos;
}

// ---- the index of one source's answers ----

struct SsmReference {
  std::size_t field;
  std::size_t seq;
  std::string referrer;
  std::string parameter;
  // A value a template takes from the parameter at deploy time ("{{resolve:ssm:...}}"): what it holds is
  // judged as a value under this key (resolved_value_use), not as an image id.
  std::optional<std::string> value_key = std::nullopt;
  bool item_referrer = false;
};

// Whether the item has each member of `when` with one of its texts. A member may be a path into the
// item ("Code.PackageType"); a true or false reads as "true" or "false" (a read that applies only to
// items with a setting on).
bool holds_when(const Json& item, const Json& when) {
  if (!item.is_object()) return false;
  for (const auto& [member, texts] : when.items()) {
    const Json* at = &item;
    std::size_t start = 0;
    while (at && start <= member.size()) {
      const auto dot = member.find('.', start);
      const std::string name =
          member.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      auto it = at->is_object() ? at->find(name) : at->end();
      at = at->is_object() && it != at->end() ? &*it : nullptr;
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    if (!at) return false;
    std::string text;
    if (at->is_string())
      text = at->get<std::string>();
    else if (at->is_boolean())
      text = at->get<bool>() ? "true" : "false";
    else
      return false;
    // A text ending in "*" holds for every text it begins (a DataSync location's kind is its URI's scheme).
    const auto holds = [&](const Json& wanted) {
      if (!wanted.is_string()) return false;
      const std::string& w = wanted.get_ref<const std::string&>();
      if (!w.empty() && w.back() == '*') return text.compare(0, w.size() - 1, w, 0, w.size() - 1) == 0;
      return text == w;
    };
    if (std::none_of(texts.begin(), texts.end(), holds)) return false;
  }
  return true;
}

// What a grant is about: its "subject" path (in the answer, or "^.<path>" in the listed item), else the
// values the follow bound into the read's input. An answer path without the answer (a read that failed)
// gives nothing.
std::vector<std::string> grant_subjects(const Source& source, const SourceField& field, const Json* answer,
                                        const Json* item) {
  std::vector<std::string> out;
  if (!field.subject.empty()) {
    if (field.subject.rfind("^.", 0) == 0) {
      if (item) out.push_back(first_text(*item, parse_path(field.subject.substr(2))));
    } else if (answer) {
      out.push_back(first_text(*answer, parse_path(field.subject)));
    }
  } else if (item && source.follows) {
    if (item->is_string()) out.push_back(item->get<std::string>());
    for (const auto& [member, path] : source.follows->bind.items())
      if (path.is_string() && path.get<std::string>().rfind('^', 0) != 0)
        out.push_back(path.get<std::string>().empty() ? (item->is_string() ? item->get<std::string>() : "")
                                                      : first_text(*item, parse_path(path.get<std::string>())));
  }
  out.erase(std::remove(out.begin(), out.end(), std::string()), out.end());
  return out;
}

// A source whose every field is the read item's own policy or sharing: its read of an item names that
// item alone.
bool grant_only(const Source& source) {
  return !source.fields.empty() && std::all_of(source.fields.begin(), source.fields.end(),
                                               [](const SourceField& f) { return f.kind == FieldKind::GRANT; });
}

// The keys of the items a grant-only read failed for (their subjects, in every form a candidate's keys
// take them): only those items are unknown, not every candidate of the types. None when a subject is
// written only in the answer (the failed read would have said it).
std::optional<std::unordered_set<std::string>> grant_subject_keys(const Source& source, const Json& item) {
  std::unordered_set<std::string> keys;
  for (const auto& field : source.fields) {
    if (!field.subject.empty() && field.subject.rfind("^.", 0) != 0) return std::nullopt;
    const auto subjects = grant_subjects(source, field, nullptr, &item);
    if (subjects.empty()) return std::nullopt;
    for (const auto& subject : subjects) {
      for (auto type : field.types) keys.insert(parts::possible_key(type, subject));
      for (auto& k : value_keys(subject)) keys.insert(std::move(k));
    }
  }
  return keys;
}

class Indexer {
 public:
  Indexer(const Source& source, SourceRead& read, std::string region = "", std::string account = "")
      : source_(source), read_(read), region_(std::move(region)), account_(std::move(account)) {
    for (const auto& f : source.fields) {
      paths_.push_back(parse_path(f.path));
      auto& segs = paths_.back();
      if (!segs.empty()) leaves_.insert(segs.back().name);
      // A list of values handed to code ("Args[]", "command[]") is read as one: a flag names the
      // element after it ("--table", "orders").
      const bool list = f.kind == FieldKind::VALUE && !segs.empty() && !segs.back().expand.empty() &&
                        segs.back().expand.back() == '[';
      if (list) segs.back().expand.pop_back();
    }
    referrer_ = parse_path(source.referrer);
    if (source.follows) items_ = parse_path(source.follows->items);
  }

  void index(const Json& answer, const Json* item) {
    for (std::size_t fi = 0; fi < paths_.size(); ++fi) {
      if (source_.fields[fi].kind == FieldKind::GRANT) {
        grant(fi, answer, item);
        continue;
      }
      const Json& when = source_.fields[fi].when;
      Trail trail;
      walk(
          answer, paths_[fi],
          [&](const Json& value, const std::vector<const Json*>& enclosing) {
            // The condition is the innermost object's: an element of a list of texts ("Targets[].Values[]")
            // is held by the object that has the list ({"Key": "InstanceIds", "Values": [...]}).
            if (!when.empty()) {
              auto holder = std::find_if(enclosing.rbegin(), enclosing.rend(),
                                         [](const Json* j) { return j->is_object(); });
              if (holder == enclosing.rend() || !holds_when(**holder, when)) return;
            }
            std::string by = referrer(answer, enclosing, fi, item);
            add(fi, value, by, from_item_, vpc_of(source_.fields[fi], enclosing, item), placed_region(trail),
                source_.fields[fi].kind == FieldKind::VALUE ? value_key(fi, enclosing, trail) : "");
          },
          &trail);
    }
  }

  // A grant field: the item's own policy or sharing. Where it lets another account act on the item, the
  // item (its subject) is a possible use, shown with who may do what.
  void grant(std::size_t fi, const Json& answer, const Json* item) {
    const SourceField& field = source_.fields[fi];
    std::vector<std::string> grants;
    walk(answer, paths_[fi], [&](const Json& value, const std::vector<const Json*>&) {
      for (auto& g : foreign_grants(value, account_)) grants.push_back(std::move(g));
    });
    // A sharing list is read entry by entry: the path's elements are its entries.
    if (grants.empty()) return;
    std::sort(grants.begin(), grants.end());
    grants.erase(std::unique(grants.begin(), grants.end()), grants.end());
    std::string shown;
    for (const auto& g : grants) shown += (shown.empty() ? "" : "; ") + g;
    for (const auto& subject : subjects(field, answer, item)) {
      const std::size_t seq = seq_++;
      for (auto type : field.types)
        read_.keys[parts::possible_key(type, subject)].push_back(
            {.field = fi, .seq = seq, .referrer = subject, .item_referrer = true, .value = shown, .grant = true});
    }
  }

  std::vector<std::string> subjects(const SourceField& field, const Json& answer, const Json* item) const {
    return grant_subjects(source_, field, &answer, item);
  }

  std::vector<SsmReference> take_ssm() { return std::move(ssm_); }
  std::size_t next_seq() { return seq_++; }

 private:
  // The VPC the source says the field's private addresses are in (SourceField::vpc_path); "" when it
  // does not say, or the holder lies outside it.
  static std::string vpc_of(const SourceField& field, const std::vector<const Json*>& enclosing,
                            const Json* item) {
    if (field.vpc_path.empty()) return "";
    auto holder =
        std::find_if(enclosing.rbegin(), enclosing.rend(), [](const Json* j) { return j->is_object(); });
    if (!field.outside_vpc.empty() && holder != enclosing.rend() && holds_when(**holder, field.outside_vpc))
      return "";
    if (field.vpc_path.rfind("^.", 0) == 0)
      return item ? first_text(*item, parse_path(field.vpc_path.substr(2))) : "";
    const auto path = parse_path(field.vpc_path);
    for (auto it = enclosing.rbegin(); it != enclosing.rend(); ++it)
      if ((*it)->is_object())
        if (auto found = first_text(**it, path); !found.empty()) return found;
    return "";
  }

  // The region a sibling field places the value's names in, when it is not the region the source was
  // read in: the nearest object on the way that says one (an ECS or Batch log driver's
  // "awslogs-region", a pipeline action's "region"; the "SourceRegion" of a "Source..." member). A
  // global source is read once for every region: it places nothing.
  std::string placed_region(const Trail& trail) const {
    if (source_.global || region_.empty() || trail.empty()) return "";
    const std::string& member = *trail.back().second;
    for (auto it = trail.rbegin(); it != trail.rend(); ++it) {
      const Json& object = *it->first;
      std::string found;
      if (member.rfind("Source", 0) == 0) found = region_in(object, {"SourceRegion", "sourceRegion"});
      if (found.empty()) found = region_in(object, {"Region", "region", "awslogs-region"});
      if (!found.empty()) return found == region_ ? "" : found;
    }
    return "";
  }

  static std::string region_in(const Json& object, std::initializer_list<const char*> members) {
    for (const char* m : members)
      if (auto it = object.find(m);
          it != object.end() && it->is_string() && region_code(it->get<std::string>()))
        return it->get<std::string>();
    return "";
  }

  // The name a value is handed to code under: a map's key (an environment variable's name), or the name
  // beside it in its object ({"name": "TABLE", "value": "orders"}, {"ParameterKey": "Bucket",
  // "ParameterValue": "b-1"}, Elastic Beanstalk's {"OptionName": ..., "Value": ...}), or the id of a
  // parameter its value is given to where nothing names it otherwise (a Data Pipeline definition's
  // {"id": "myTableName", "stringValue": "orders"}, which its objects' fields take as #{myTableName});
  // "" when none.
  std::string value_key(std::size_t fi, const std::vector<const Json*>& enclosing,
                        const Trail& trail) const {
    const auto& segs = paths_[fi];
    if (segs.empty()) return "";
    if (!segs.back().expand.empty())
      return segs.back().expand.back() == '{' && !trail.empty() ? *trail.back().second : "";
    if (!ends_with_ci(segs.back().name, "value") && !ends_with_ci(segs.back().name, "values")) return "";
    auto holder =
        std::find_if(enclosing.rbegin(), enclosing.rend(), [](const Json* j) { return j->is_object(); });
    if (holder == enclosing.rend()) return "";
    for (std::string_view name : {"name", "key", "parameterkey", "parametername", "optionname", "id"})
      for (const auto& [member, v] : (*holder)->items())
        if (v.is_string() && member.size() == name.size() && ends_with_ci(member, name))
          return v.get<std::string>();
    // No name beside it: the values of a map's entry are handed over under the entry's key (a Config
    // remediation's {"BucketName": {"StaticValue": {"Values": ["logs"]}}}).
    return innermost_map_key(segs, trail);
  }

  // The key of the last map entry on the way to a value: the trail holds one entry per named segment
  // and one per map expansion, in the path's order.
  static std::string innermost_map_key(const std::vector<Segment>& segs, const Trail& trail) {
    std::size_t t = 0;
    std::string key;
    for (const auto& seg : segs) {
      if (!seg.name.empty()) ++t;
      for (char e : seg.expand)
        if (e == '{') {
          if (t >= trail.size()) return key;
          key = *trail[t++].second;
        }
    }
    return key;
  }

  void add(std::size_t fi, const Json& value, const std::string& referrer, bool item_referrer,
           const std::string& vpc, const std::string& placed, const std::string& value_key) {
    const SourceField& field = source_.fields[fi];
    const std::size_t seq = seq_++;
    // shown: for a value handed to code, what of it was taken as the use.
    auto key = [&](const std::vector<std::string>& keys, const std::string& shown = "") {
      // A name placed in another region names that region's resource, not this region's namesake.
      auto put = [&](const std::string& k) {
        // A value resolved at deploy time from an SSM parameter: read with the source's other parameters.
        if (auto resolved = resolved_value_of(k)) {
          if (!is_public_parameter(resolved->second))
            ssm_.push_back({fi, seq, referrer, resolved->second, resolved->first, item_referrer});
          return;
        }
        auto& hits = read_.keys[k];
        // A name's pattern is compared with each candidate's name, not looked up.
        if (hits.empty() && k[0] == 'R') read_.patterns.push_back(k);
        hits.push_back({fi, seq, referrer, item_referrer, shown});
      };
      if (!placed.empty()) {
        for (const auto& k : placed_in_region(keys, field.types, placed)) put(k);
        return;
      }
      for (const auto& k : in_vpc(keys, vpc)) put(k);
    };
    switch (field.kind) {
      case FieldKind::DOCUMENT:
      case FieldKind::TEXT: {
        // Only what is distinctive in it: a word of a document is no name.
        const bool decode = field.url_encoded || source_.service == "iam";
        const Json* doc = &value;
        Json decoded;
        if (decode && value.is_string() &&
            (field.url_encoded || looks_percent_encoded(value.get_ref<const std::string&>()))) {
          decoded = percent_decoded(value.get<std::string>());
          doc = &decoded;
        } else if (field.base64_encoded && value.is_string()) {
          // User data is a script in base64; text that is not base64 is read as it stands.
          try {
            decoded = base64_decode(value.get_ref<const std::string&>());
            doc = &decoded;
          } catch (const std::invalid_argument&) {
          }
        }
        if (field.kind == FieldKind::DOCUMENT && doc->is_string()) {
          // A definition, runbook or template kept as JSON or YAML text is read as the document it is.
          if (auto parsed = parsed_document(doc->get_ref<const std::string&>())) {
            // YAML may write an identifier across lines or with escapes: the text as it stands is read
            // for distinctive identifiers too.
            const std::string& text = doc->get_ref<const std::string&>();
            if (const auto first = text.find_first_not_of(" \t\r\n");
                text[first] != '{' && text[first] != '[')
              key(text_keys(text));
            decoded = std::move(*parsed);
            doc = &decoded;
          }
        }
        for (const auto& s : document_strings(*doc)) key(text_keys(s));
        if (field.kind == FieldKind::DOCUMENT) {
          for (const auto& u : parameter_uses(*doc, source_.global ? "" : region_)) key({u.key}, u.shown);
          for (const auto& u : handed_value_uses(*doc)) key({u.key}, u.shown);
        }
        return;
      }
      case FieldKind::VALUE: {
        // Each leaf of a JSON value (a target's input) is a value of its own under its member's name; so
        // is an API parameter's. A list of texts (a command's arguments) is one value, its elements in
        // order.
        std::vector<ValueUse> uses;
        if (value.is_array() &&
            std::all_of(value.begin(), value.end(), [](const Json& v) { return v.is_string(); })) {
          std::string joined;
          for (const auto& v : value) joined += v.get_ref<const std::string&>() + "\n";
          uses = whole_value_uses(joined, value_key, field.types);
        } else {
          uses = json_value_uses(value, value_key, field.types);
        }
        for (const auto& u : uses) key({u.key}, u.shown);
        key(parameter_keys(value));
        return;
      }
      case FieldKind::S3_LOCATION:
        for (const auto& s : strings_in(value)) key(s3_location_keys(s));
        return;
      case FieldKind::DNS_NAME:
        for (const auto& s : strings_in(value)) key(dns_keys(s));
        return;
      case FieldKind::SSM_IMAGE:
        for (const auto& s : strings_in(value)) {
          std::string parameter = s;
          if (s.rfind("resolve:ssm:", 0) == 0) {
            parameter = s.substr(12);
          } else if (s.rfind("ami-", 0) == 0) {
            key(value_keys(s));
            continue;
          }
          if (parameter.empty() || is_public_parameter(parameter)) continue;
          ssm_.push_back({fi, seq, referrer, parameter});
        }
        return;
      case FieldKind::S3_URI:
        // "s3://", and the "s3n://" / "s3a://" EMR and Hadoop write for the same location; a path whose
        // first segment is the bucket ("/bucket/prefix", "bucket/prefix") where the field holds S3 paths.
        for (const auto& s : strings_in(value)) {
          auto keys = s3_uri_keys(s);
          if (keys.empty()) keys = s3_path_keys(s);
          key(keys.empty() ? value_keys(s) : keys);
        }
        return;
      default:
        // A name, id or ARN as written, and the forms a name of the field's types is written in (a
        // function's "name:alias", a bucket's "bucket/prefix", a secret's "name:json-key").
        for (const auto& s : strings_in(value)) {
          key(value_keys(s));
          key(name_form_keys(s, field.types));
        }
        return;
    }
  }

  // What refers: the table's referrer path, else the followed item's own name, else the nearest
  // enclosing item's *Arn, *Name or *Id, else the source itself.
  std::string referrer(const Json& answer, const std::vector<const Json*>& enclosing, std::size_t fi,
                       const Json* item) {
    from_item_ = false;
    if (!referrer_.empty()) {
      if (item && items_.size() <= referrer_.size() &&
          std::equal(items_.begin(), items_.end(), referrer_.begin())) {
        const std::vector<Segment> rest(referrer_.begin() + static_cast<long>(items_.size()),
                                        referrer_.end());
        from_item_ = true;
        if (rest.empty() && item->is_string()) return item->get<std::string>();
        if (auto found = first_text(*item, rest); !found.empty()) return found;
        from_item_ = false;
      } else {
        // The items the referrer path shares with the field's path: read it from the deepest of them.
        // The walk below that item starts again after the last shared segment that entered a list or map.
        const auto& path = paths_[fi];
        std::size_t shared = 0, depth = 0, restart = 0;
        while (shared < path.size() && shared < referrer_.size() && path[shared] == referrer_[shared]) {
          depth += path[shared].expand.size();
          ++shared;
          if (!path[shared - 1].expand.empty()) restart = shared;
        }
        if (depth < enclosing.size()) {
          const std::vector<Segment> rest(referrer_.begin() + static_cast<long>(restart), referrer_.end());
          if (auto found = first_text(*enclosing[depth], rest); !found.empty()) return found;
        }
      }
    }
    if (item)
      if (auto name = own_name(*item, {}); !name.empty()) {
        from_item_ = true;
        return name;
      }
    // The enclosing objects only: an element of a list of texts is the value itself.
    for (auto it = enclosing.rbegin(); it != enclosing.rend(); ++it)
      if ((*it)->is_object())
        if (auto name = own_name(**it, leaves_); !name.empty()) return name;
    (void)answer;
    return source_.name();
  }

  const Source& source_;
  SourceRead& read_;
  std::string region_;   // where the source was read
  std::string account_;  // the scanned account ("" not known): a grant to another is a possible use
  std::vector<std::vector<Segment>> paths_;
  std::vector<Segment> referrer_, items_;
  std::set<std::string> leaves_;
  std::vector<SsmReference> ssm_;
  std::size_t seq_ = 0;
  bool from_item_ = false;  // whether the last referrer() came from the per-item read's item
};

// Where a call stands in its source's reads, which decides what an error of it may say instead of failing.
enum class CallPlace {
  // The source's first listing (or its only read): the answers of holds_nothing_codes say the service
  // holds nothing for the account here, and so the source names nothing.
  FIRST_LISTING,
  // A listing called for an item of the listing before it: every error is a failure (the item was just
  // listed, so a not-found of it is no "nothing there").
  LATER_LISTING,
  // The source's own read of a listed item: its absent_codes say the item has no such configuration,
  // its gone_errors that the item another resource names no longer exists.
  ITEM_READ,
  // The source's own read made once, without a listing before it (an account's setting, which AWS may
  // answer "not found" when none is set, or a read other sources also follow as a listing): both.
  OWN_LISTING,
  // A read of another service for what the source's values point to (SSM parameters): every error is a
  // failure, and the source's own codes and regions say nothing of it.
  RESOLVING,
};

// Whether a failed call's error says there is nothing to read: one of the codes the source's table entry
// documents for that place, answered to the call's first page (an error on a later page is a failure; so
// is a code the table does not give the source, such as a bare 404's without an AWS error document).
// Security Hub's InvalidAccessException says so only when it says "not subscribed", Macie's
// AccessDeniedException only when it says Macie is "not enabled", and Audit Manager's only when it asks
// to "complete AWS Audit Manager setup": the same codes otherwise refuse the scanner, which is a failure.
bool nothing_there(const std::exception& e, std::size_t pages_before_error, const Source& source,
                   CallPlace place) {
  auto* se = dynamic_cast<const ::aws::ServiceError*>(&e);
  if (!se || pages_before_error > 0) return false;
  const std::string& code = se->code();
  auto listed = [&](const std::vector<std::string>& codes) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
  };
  if (place != CallPlace::LATER_LISTING && place != CallPlace::ITEM_READ &&
      listed(source.holds_nothing_codes)) {
    const char* says = code == "InvalidAccessException"                                 ? "not subscribed"
                       : code == "AccessDeniedException" && source.service == "auditmanager" ? "audit manager setup"
                       : code == "AccessDeniedException"                                   ? "not enabled"
                                                                                           : nullptr;
    if (!says) return true;
    std::string message = se->message();
    for (auto& c : message) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return message.find(says) != std::string::npos;
  }
  if (place == CallPlace::ITEM_READ)
    for (const auto& gone : source.gone_errors)
      if (code == gone.code && se->message().rfind(gone.message, 0) == 0) return true;
  return (place == CallPlace::ITEM_READ || place == CallPlace::OWN_LISTING) && listed(source.absent_codes);
}

// Whether AWS refused the request itself as malformed: a read made without input never gets such an
// answer for a configuration that is not there, whatever the codes its source gives for a named item
// (CloudFormation's ValidationError for a stack that does not exist).
bool refuses_the_request(const std::exception& e) {
  const auto* se = dynamic_cast<const ::aws::ServiceError*>(&e);
  if (!se) return false;
  static const std::set<std::string, std::less<>> malformed = {
      "ValidationError", "ValidationException", "InvalidParameterValue", "InvalidParameterValueException",
      "InvalidParameterException", "InvalidParameterCombination", "InvalidRequestException", "BadRequestException"};
  return malformed.count(se->code()) != 0;
}

// Whether the source's service is not offered in the region: it has no region list (botocore's
// endpoints do not list the service), and its endpoint's host there does not resolve, which is how AWS
// tells a region without the service. With a region list the table already says where it is offered,
// so any failure there stays a failure.
bool not_offered_here(const std::exception& e, const Source& source) {
  return !source.regions && dynamic_cast<const ::aws::HostNotFound*>(&e) != nullptr;
}

// The keys of one value a field of this kind holds.
std::vector<std::string> keys_of_kind(FieldKind kind, const std::string& value) {
  switch (kind) {
    case FieldKind::DOCUMENT:
    case FieldKind::TEXT:
      return text_keys(value);
    case FieldKind::DNS_NAME:
      return dns_keys(value);
    case FieldKind::VALUE:
      return whole_value_keys(value, "", {});
    case FieldKind::S3_LOCATION:
      return s3_location_keys(value);
    case FieldKind::S3_URI:
      if (auto keys = s3_uri_keys(value); !keys.empty()) return keys;
      if (auto keys = s3_path_keys(value); !keys.empty()) return keys;
      return value_keys(value);
    default:
      return value_keys(value);
  }
}

std::string label_of(const Json& item) {
  std::string name = own_name(item, {});
  if (name.empty()) name = "(an item without a name)";
  name = screen_line(name);
  if (name.size() > 80) name = name.substr(0, 77) + "...";
  return name;
}

std::vector<ResourceType> types_of(const Source& source) {
  std::vector<ResourceType> types;
  for (const auto& f : source.fields) {
    for (auto t : f.types)
      if (std::find(types.begin(), types.end(), t) == types.end()) types.push_back(t);
    for (auto t : f.by_id_only)
      if (std::find(types.begin(), types.end(), t) == types.end()) types.push_back(t);
  }
  return types;
}

// What a listed item says its per-item read can name (follows.names), as keys.
std::optional<std::unordered_set<std::string>> item_names(const Source& source, const Json& item) {
  if (!source.follows || !source.follows->names) return std::nullopt;
  std::unordered_set<std::string> keys;
  for (const auto& n : *source.follows->names) {
    walk(item, parse_path(n.path), [&](const Json& value, const std::vector<const Json*>&) {
      for (const auto& s : strings_in(value))
        for (auto& k : keys_of_kind(n.kind, s)) keys.insert(std::move(k));
    });
  }
  return keys;
}

// The ARNs of a kind ("<service>:<resource prefix>") with a revision a document names anywhere in it
// ("arn:aws:ecs:us-east-1:111122223333:task-definition/web:3" in a state machine's task): what it pins.
std::vector<std::string> pinned_in(const Json& value, const std::string& pins) {
  const auto colon = pins.find(':');
  const std::string service = pins.substr(0, colon), prefix = pins.substr(colon + 1);
  std::optional<Json> parsed;
  if (value.is_string()) parsed = parsed_document(value.get_ref<const std::string&>());
  std::vector<std::string> out;
  for (const auto& text : document_strings(parsed ? *parsed : value)) {
    for (auto at = text.find("arn:"); at != std::string::npos; at = text.find("arn:", at + 1)) {
      // arn:PARTITION:SERVICE:REGION:ACCOUNT:PREFIX NAME:REVISION
      std::size_t pos = at + 4;
      std::string parts[4];
      bool whole = true;
      for (auto& part : parts) {
        const auto end = text.find(':', pos);
        if (end == std::string::npos) {
          whole = false;
          break;
        }
        part = text.substr(pos, end - pos);
        pos = end + 1;
      }
      if (!whole || parts[1] != service || text.compare(pos, prefix.size(), prefix) != 0) continue;
      std::size_t end = pos + prefix.size();
      while (end < text.size() &&
             (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-' || text[end] == '_'))
        ++end;
      if (end == pos + prefix.size() || end >= text.size() || text[end] != ':') continue;
      std::size_t digits = end + 1;
      while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
      if (digits == end + 1) continue;  // no revision: the latest, which the family's own read reads
      out.push_back(text.substr(at, digits - at));
    }
  }
  return out;
}

// Whether a failed item read is that item's own refusal: AWS said its resource-based policy refused it,
// or it refused without saying why where the role read other items of the same read (a service whose
// resources carry policies of their own). What AWS names as another cause (an SCP, the identity's
// policy) is not the item's, however many others were read.
bool refused_by_item(const std::string& reason, bool some_answered, bool resource_policies) {
  const auto [code, refusal] = split_failure_name(reason);
  switch (refusal_kind(code, refusal)) {
    case RefusalKind::BY_RESOURCE:
      return true;
    case RefusalKind::UNEXPLAINED:
      return some_answered && resource_policies;
    default:
      return false;
  }
}

// Services whose resources carry a policy of their own that can refuse a reader the role allows (a
// bucket policy, a function's, a secret's, a queue's, a key's, a repository's).
bool has_resource_policies(const std::string& service) {
  static const char* const SERVICES[] = {"s3",  "lambda", "secretsmanager", "sqs",    "sns",
                                         "kms", "ecr",    "logs",           "glacier"};
  return std::find(std::begin(SERVICES), std::end(SERVICES), service) != std::end(SERVICES);
}

// ---- follows: listings read per item of other listings, per-item and batched reads ----

// An item of a listing, with the item it was listed under (the first item that fed the listing's call).
// The item is the listing's own, in the pages the scan keeps (counted in the answer budget), not a copy:
// a source following a listing of 20,000 items in every region held each of them twice, the copy
// outside any budget.
struct Listed {
  const Json& item;
  std::shared_ptr<const core::CallResult> pages;  // keeps the item's page
  std::shared_ptr<const Listed> parent;
  std::shared_ptr<const Json> owned = nullptr;  // keeps an item found inside a document (follows.pins)
};
using ListedPtr = std::shared_ptr<const Listed>;

// One read of an operation with every page of its answer.
struct CallAnswer {
  std::shared_ptr<const core::CallResult> read;  // none when it failed or what it asks about is absent
  std::string error;  // the error's name; "" when read (or when what it asks about is absent)
  const std::vector<Json>& pages() const {
    static const std::vector<Json> none;
    return read && !read->error ? read->pages : none;
  }
};

// One call to make: its input and the items that made it.
struct Call {
  Json input;
  std::vector<ListedPtr> items;
};

struct ReadContext {
  ::aws::Session& session;
  core::SharedReads& reads;
  const std::string& region;
  const std::string& account_id;
  // A fixed input as it is sent: with the scanned account's id in place of ACCOUNT_ID_VALUE.
  Json input(const Json& fixed) const { return with_account_id(fixed, account_id); }
};

// A text of a follow's "when" that stands for the region being read: a listing that answers the items of
// every region, each of which AWS answers only in its own, reads in each region only the items of that
// region (a Storage Lens configuration in its HomeRegion).
constexpr const char* REGION_VALUE = "${region}";

// The texts with the region read in every place of REGION_VALUE, at any depth.
Json with_region(Json texts, const std::string& region) {
  if (texts.is_string()) {
    if (texts.get_ref<const std::string&>() == REGION_VALUE) texts = region;
  } else if (texts.is_object() || texts.is_array()) {
    for (auto& value : texts) value = with_region(std::move(value), region);
  }
  return texts;
}

// The input a follow's bind makes of one item: a member the item holds no value for is left out (an
// optional one: a rule of the default bus names no bus); none when the item holds a value for no bound
// member at all (it names nothing the read could be asked about: an event target that runs no task).
std::optional<Json> bound_input(const Json& fixed, const Json& bind, const Listed& listed) {
  Json input = fixed;
  std::size_t bound = 0;
  for (const auto& [member, path_json] : bind.items()) {
    std::string path = path_json.get<std::string>();
    const Json* base = &listed.item;
    if (path.rfind('^', 0) == 0) {
      base = listed.parent ? &listed.parent->item : nullptr;
      path = path.substr(path.size() > 1 && path[1] == '.' ? 2 : 1);
    }
    if (!base) continue;
    const Json* found = nullptr;
    if (path.empty()) {
      found = base;
    } else {
      walk(*base, parse_path(path), [&](const Json& v, const std::vector<const Json*>&) {
        if (!found && !v.is_null()) found = &v;
      });
    }
    if (!found || found->is_null() || (found->is_string() && found->get_ref<const std::string&>().empty()))
      continue;
    input[member] = *found;
    ++bound;
  }
  if (bound == 0 && !bind.empty()) return std::nullopt;
  return input;
}

// The calls a follow makes for items: one per distinct input, or per batch of up to `size` values of
// the batch member among items whose other members are alike.
std::vector<Call> plan_calls(const Json& fixed, const SourceFollow& feeding,
                             const std::vector<ListedPtr>& items, const std::string& region) {
  std::vector<Call> calls;
  std::map<std::string, std::size_t> by_input;  // input (without the batch member) -> open call
  const Json when = with_region(feeding.when, region);
  for (const auto& listed : items) {
    if (!when.empty() && !holds_when(listed->item, when)) continue;
    auto input = bound_input(fixed, feeding.bind, *listed);
    if (!input) continue;
    if (feeding.batch && !input->contains(feeding.batch->member)) continue;
    if (!feeding.batch) {
      auto [it, fresh] = by_input.emplace(input->dump(), calls.size());
      if (fresh) calls.push_back({.input = std::move(*input), .items = {}});
      calls[it->second].items.push_back(listed);
      continue;
    }
    const std::string& member = feeding.batch->member;
    Json value = std::move((*input)[member]);
    input->erase(member);
    const std::string key = input->dump();
    auto it = by_input.find(key);
    if (it != by_input.end()) {
      Json& values = calls[it->second].input[member];
      if (std::find(values.begin(), values.end(), value) != values.end()) {
        calls[it->second].items.push_back(listed);
        continue;
      }
      if (values.size() >= feeding.batch->size) it = by_input.end();
    }
    if (it == by_input.end()) {
      (*input)[member] = Json::array();
      it = by_input.insert_or_assign(key, calls.size()).first;
      calls.push_back({.input = std::move(*input), .items = {}});
    }
    calls[it->second].input[member].push_back(std::move(value));
    calls[it->second].items.push_back(listed);
  }
  return calls;
}

// The region listed items share, as their listing writes it (S3's BucketRegion); "" when it does not say.
std::string region_of(const std::vector<ListedPtr>& items) {
  std::string region;
  for (const auto& listed : items) {
    const std::string r = json_string(listed->item, "BucketRegion").value_or("");
    if (r.empty() || (!region.empty() && r != region)) return "";
    region = r;
  }
  return region;
}

std::string labels_of(const std::vector<ListedPtr>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < ITEMS_TOLD; ++i)
    out += (i ? ", " : "") + label_of(items[i]->item);
  if (items.size() > ITEMS_TOLD) out += ", ...";
  return out;
}

// The name of a read not made, or cut short, because its source's reads had used their time.
constexpr const char* OUT_OF_TIME = "OutOfTime";

// At most how many of a source's calls go at once: S3's per-bucket reads (a listed bucket's own read, or
// a listing made per bucket) S3_ITEM_READS_AT_ONCE, every other ITEM_READS_AT_ONCE.
std::size_t most_at_once(const std::string& service, CallPlace place) {
  const bool per_item = place == CallPlace::ITEM_READ || place == CallPlace::LATER_LISTING;
  return per_item && service == "s3" ? S3_ITEM_READS_AT_ONCE : ITEM_READS_AT_ONCE;
}

// Every call of `calls`, at most most_at_once at once (fewer where AWS's rate for the operation keeps
// fewer busy: aws::pacing::useful_width). Each is the account scan's shared read of
// its input (core::shared_call): a listing's calls serve every source that follows it, a per-item read
// (a bucket's policy, a function's policy) every rule that reads the same document. Together they get
// what one slow call may take (aws::PageWalk::MAX_SECONDS) beside their own time at AWS's published rate
// for the operation, with a margin for throttling (aws::pacing::seconds_at_rate: 2,000 reads at 5 a
// second get 300 + 1,200 s), and nothing past the scan's time limit (SharedReads::deadline): each call
// no more than what is left of it, and none once it is gone, so reads paced at AWS's rate are never
// cut, and items whose reads never end cost a source that long, not one call-deadline per item. A call
// not made, or cut short, leaves its items unread ("OutOfTime").
std::vector<std::shared_ptr<const CallAnswer>> make_calls(const ReadContext& ctx, const Source& source,
                                                          const std::string& service,
                                                          const std::string& operation,
                                                          const std::vector<Call>& calls, CallPlace place) {
  std::vector<std::shared_ptr<const CallAnswer>> answers(calls.size());
  const Timestamp started = default_clock().now();
  // What one slow call may take, beside the calls' own time at AWS's rate for them.
  const double budget = ::aws::PageWalk::MAX_SECONDS +
                        ::aws::pacing::seconds_at_rate(service, operation, static_cast<double>(calls.size()));
  const std::optional<Timestamp> deadline = ctx.reads.deadline();
  const auto time_left = [&] {
    const Timestamp now = default_clock().now();
    double left = budget - static_cast<double>(now.micros_since(started)) / 1e6;
    if (deadline) left = std::min(left, static_cast<double>(deadline->micros_since(now)) / 1e6);
    return left;
  };
  std::atomic<std::size_t> out_of_time{0};
  // What is left of them is what a progress display counts the scan's time by.
  ::aws::pacing::ExpectedReads expected(service, operation, ctx.region, calls.size());
  // As wide as AWS's rate for the operation keeps busy at the round trips seen, asked again as they go.
  const std::size_t most = most_at_once(service, place);
  const auto width = [&] { return ::aws::pacing::useful_width(service, operation, most); };
  core::for_each_at_once(calls.size(), width, [&](std::size_t i) {
    const struct Done {
      ::aws::pacing::ExpectedReads& reads;
      ~Done() { reads.done(); }
    } counted{expected};
    CallAnswer answer;
    const double left = time_left();
    if (left <= 0) {
      answer.error = OUT_OF_TIME;
      ++out_of_time;
      answers[i] = std::make_shared<const CallAnswer>(std::move(answer));
      return;
    }
    std::shared_ptr<const core::CallResult> result;
    {
      const ::aws::PageWalk bound(service, operation, ::aws::PageWalk::MAX_PAGES, left, deadline);
      result = core::shared_call(ctx.session, ctx.reads, ctx.region, service, operation, calls[i].input);
    }
    try {
      result->pages_or_throw();
      answer.read = result;
    } catch (const ::aws::PaginationError& e) {
      // Cut by the scan's time limit (aws::OutOfTime), or by what these reads had of their own time.
      const bool late = dynamic_cast<const ::aws::OutOfTime*>(&e) || time_left() <= 0;
      answer.error = late ? OUT_OF_TIME : failure_name(e);
      if (late) ++out_of_time;
      logger()->debug("{}:{} in {}: {}", service, operation, ctx.region, screen_line(e.what()));
    } catch (const std::exception& e) {
      if (place == CallPlace::RESOLVING ||
          (!not_offered_here(e, source) && !nothing_there(e, result->pages_before_error, source, place))) {
        answer.error = failure_name(e);
        logger()->debug("{}:{} in {}: {}", service, operation, ctx.region, screen_line(e.what()));
      }
    }
    answers[i] = std::make_shared<const CallAnswer>(std::move(answer));
  });
  // Told once per region as it first happens (a time limit stops every source of the region alike);
  // the others are counted for the scan's closing summary.
  if (out_of_time > 0)
    logger()->log(
        ::aws::retry_notices::first("out of time", ctx.region) ? spdlog::level::warn : spdlog::level::debug,
        "{}:{} in {}: {} of {} read(s) for {} not made or cut short: together they had {:.0f} s "
        "(their time at AWS's rate for them with a margin, beside what one slow call may take), or "
        "the scan's time limit came first",
        service, operation, ctx.region, out_of_time.load(), calls.size(), source.name(), budget);
  return answers;
}

// The items of a follow's listing (every level of it read), and what of it could not be read.
struct Listing {
  std::vector<ListedPtr> items;
  std::optional<UnreadSource> failed;  // the first listing could not be read: nothing is known
  std::vector<Partial> partial;        // calls of a later level that failed
};

// The list a listing answers whenever it answers at all, empty or not: AWS documents these members in
// every answer of the listing (the services answer an empty list as "[]"). A page without it (a 200
// "{}") is no listing: a failed look-up, never "nothing there".
struct ListInAnswer {
  const char* service;
  const char* operation;
  const char* member;
};
constexpr ListInAnswer LIST_IN_ANSWER[] = {
    {"lambda", "ListFunctions", "Functions"},
    {"ecs", "ListClusters", "clusterArns"},
    {"ecs", "ListServices", "serviceArns"},
    {"ecs", "ListTaskDefinitionFamilies", "families"},
    {"ecs", "ListTaskDefinitions", "taskDefinitionArns"},
    {"dynamodb", "ListTables", "TableNames"},
    {"secretsmanager", "ListSecrets", "SecretList"},
    {"logs", "DescribeLogGroups", "logGroups"},
    {"events", "ListRules", "Rules"},
    {"stepfunctions", "ListStateMachines", "stateMachines"},
    {"ecr", "DescribeRepositories", "repositories"},
    {"ssm", "DescribeParameters", "Parameters"},
};

// Whether a page of the listing lacks the list AWS always answers (LIST_IN_ANSWER).
bool listing_without_list(const std::string& service, const std::string& operation, const Json& page) {
  for (const auto& wanted : LIST_IN_ANSWER)
    if (service == wanted.service && operation == wanted.operation) {
      const auto it = page.is_object() ? page.find(wanted.member) : page.end();
      return !page.is_object() || it == page.end() || !it->is_array();
    }
  return false;
}

Listing list_items(const ReadContext& ctx, const Source& source, const SourceFollow& follow) {
  Listing out;
  const std::string service = follow.service.empty() ? source.service : follow.service;
  const std::string name = service + ":" + follow.operation;
  std::vector<Call> calls;
  std::vector<ListedPtr> parents;
  if (follow.follows) {
    Listing parent = list_items(ctx, source, *follow.follows);
    if (parent.failed) return parent;
    out.partial = std::move(parent.partial);
    calls = plan_calls(ctx.input(follow.input), *follow.follows, parent.items, ctx.region);
  } else {
    calls.push_back({.input = ctx.input(follow.input), .items = {}});
  }
  const auto answers = make_calls(ctx, source, service, follow.operation, calls,
                                  follow.follows ? CallPlace::LATER_LISTING : CallPlace::FIRST_LISTING);
  const auto items_path = parse_path(follow.items);
  std::set<std::string> pinned;  // the revisions found so far (follows.pins): each read once
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (!answers[i]->error.empty()) {
      if (!follow.follows) {
        out.failed = UnreadSource{.operation = name, .reason = answers[i]->error};
        return out;
      }
      const SourceFollow& feeding = *follow.follows;
      out.partial.push_back(
          {.operation = name,
           .reason = answers[i]->error,
           .label = labels_of(calls[i].items),
           .types = types_of(source),
           .under = (feeding.service.empty() ? source.service : feeding.service) + ":" + feeding.operation,
           .count = calls[i].items.size()});
      continue;
    }
    const auto& pages = answers[i]->pages();
    if (std::any_of(pages.begin(), pages.end(),
                    [&](const Json& page) { return listing_without_list(service, follow.operation, page); })) {
      // Answered without its list: what its items name is not known.
      logger()->debug("{} in {}: a listing answered without its list", name, ctx.region);
      if (!follow.follows) {
        out.failed = UnreadSource{.operation = name, .reason = ANSWER_WITHOUT_LIST};
        return out;
      }
      const SourceFollow& feeding = *follow.follows;
      out.partial.push_back(
          {.operation = name,
           .reason = ANSWER_WITHOUT_LIST,
           .label = labels_of(calls[i].items),
           .types = types_of(source),
           .under = (feeding.service.empty() ? source.service : feeding.service) + ":" + feeding.operation,
           .count = calls[i].items.size()});
      continue;
    }
    const ListedPtr under = calls[i].items.empty() ? nullptr : calls[i].items.front();
    for (const auto& page : answers[i]->pages())
      walk(page, items_path, [&](const Json& item, const std::vector<const Json*>&) {
        if (!follow.pins.empty()) {
          for (auto& arn : pinned_in(item, follow.pins)) {
            if (!pinned.insert(arn).second) continue;
            auto owned = std::make_shared<const Json>(std::move(arn));
            out.items.push_back(std::make_shared<const Listed>(
                Listed{.item = *owned, .pages = answers[i]->read, .parent = under, .owned = owned}));
          }
          return;
        }
        out.items.push_back(
            std::make_shared<const Listed>(Listed{.item = item, .pages = answers[i]->read, .parent = under}));
      });
  }
  return out;
}

// What a read of one item answers whenever it answers about the item at all: AWS documents each of
// these in every answer (a task definition has at least one container, a state machine its definition,
// a document its content, a launch template the version listed, a function its configuration). An
// answer without it is no answer about the item (a 200 "{}", a task definition without containers): a
// failed look-up, never "names nothing".
struct ItemInAnswer {
  const char* service;
  const char* operation;
  const char* path;
};
constexpr ItemInAnswer ITEM_IN_ANSWER[] = {
    {"ecs", "DescribeTaskDefinition", "taskDefinition.containerDefinitions[]"},
    {"stepfunctions", "DescribeStateMachine", "definition"},
    {"ssm", "GetDocument", "Content"},
    {"cloudformation", "GetTemplate", "TemplateBody"},
    {"ec2", "DescribeLaunchTemplateVersions", "LaunchTemplateVersions[]"},
    {"lambda", "GetFunction", "Configuration"},
};

// Whether a one-item read's answer lacks what it answers about the item (ITEM_IN_ANSWER).
bool answer_without_item(const Source& source, const std::vector<Json>& pages) {
  for (const auto& wanted : ITEM_IN_ANSWER) {
    if (source.service != wanted.service || source.operation != wanted.operation) continue;
    bool found = false;
    for (const auto& page : pages)
      walk(page, parse_path(wanted.path), [&](const Json& value, const std::vector<const Json*>&) {
        found = found || !value.is_null();
      });
    return !found;
  }
  return false;
}

void read_follow(const ReadContext& ctx, const Source& source, SourceRead& read, Indexer& indexer) {
  const SourceFollow& follow = *source.follows;
  read.listing = (follow.service.empty() ? source.service : follow.service) + ":" + follow.operation;
  Listing listing = list_items(ctx, source, follow);
  if (listing.failed) {
    read.failed = std::move(listing.failed);
    return;
  }
  // What AWS keeps in its item's own region (Source::own_region), read over a listing of every region's
  // items (S3's buckets): only the items of the regions the scan covers can name one of their resources.
  if (source.own_region && source.global)
    if (const auto scanned = scanned_regions(ctx.reads)) {
      std::erase_if(listing.items, [&](const ListedPtr& listed) {
        const std::string r = json_string(listed->item, "BucketRegion").value_or("");
        return !r.empty() && std::find(scanned->begin(), scanned->end(), r) == scanned->end();
      });
    }
  read.items = listing.items.size();
  read.partial = std::move(listing.partial);
  const std::vector<Call> calls = plan_calls(ctx.input(source.input), follow, listing.items, ctx.region);
  const auto answers = make_calls(ctx, source, source.service, source.operation, calls, CallPlace::ITEM_READ);
  const auto types = types_of(source);
  bool some_answered = false;
  for (const auto& answer : answers) some_answered = some_answered || answer->error.empty();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Call& call = calls[i];
    if (!answers[i]->error.empty()) {
      const std::string& reason = answers[i]->error;
      // An item whose read failed (refused, or still throttled once the client's paced retries ran out
      // of time) leaves unknown what its document could name: any candidate of the source's types, or
      // only those the listing says it names. Items that were read are judged on what they hold. A read
      // the role may make (others of it were answered) that this resource refused is told as the
      // resource's refusal.
      const bool refused = refused_by_item(reason, some_answered, has_resource_policies(source.service));
      std::optional<std::unordered_set<std::string>> names;
      if (follow.names) {
        names.emplace();
        for (const auto& listed : call.items)
          if (auto keys = item_names(source, listed->item)) names->insert(keys->begin(), keys->end());
      } else if (!follow.batch && grant_only(source)) {
        // A resource's own policy not read leaves that resource unknown, not every one of its type.
        names = grant_subject_keys(source, call.items.front()->item);
      }
      read.partial.push_back({.operation = source.name(),
                              .reason = reason,
                              .label = labels_of(call.items),
                              .types = types,
                              .names = std::move(names),
                              .count = call.items.size(),
                              .refused = refused,
                              .region = region_of(call.items)});
      continue;
    }
    // (An item AWS said is gone, or has no such configuration, was not answered: it names nothing.)
    if (!follow.batch && answers[i]->read && answer_without_item(source, answers[i]->pages())) {
      // Answered, but not about the item: what it could name is not known.
      logger()->debug("{} in {}: an answer without its item for {}", source.name(), ctx.region, labels_of(call.items));
      read.partial.push_back({.operation = source.name(),
                              .reason = ANSWER_WITHOUT_ITEM,
                              .label = labels_of(call.items),
                              .types = types,
                              .names = grant_only(source) ? grant_subject_keys(source, call.items.front()->item)
                                                          : std::nullopt,
                              .count = call.items.size(),
                              .region = region_of(call.items)});
      continue;
    }
    // A batched read answers for several items: each value's referrer is read from the answer.
    const Json* item = follow.batch ? nullptr : &call.items.front()->item;
    for (const auto& page : answers[i]->pages()) indexer.index(page, item);
  }
}

// Resolves the SSM parameter names the source holds (batches of GetParameters in the read's region),
// as the source's other reads are made: shared, paced, announced, and within their time and the scan's
// time limit (a batch not read in time leaves its parameters unknown: "OutOfTime").
void resolve_parameters(const ReadContext& ctx, const Source& source, SourceRead& read,
                        std::vector<SsmReference> refs) {
  if (refs.empty()) return;
  std::vector<std::string> names;
  for (const auto& r : refs)
    if (std::find(names.begin(), names.end(), r.parameter) == names.end()) names.push_back(r.parameter);
  std::vector<std::vector<std::string>> batches;
  std::vector<Call> calls;
  for (std::size_t start = 0; start < names.size(); start += SSM_NAMES_PER_CALL) {
    batches.emplace_back(
        names.begin() + static_cast<long>(start),
        names.begin() + static_cast<long>(std::min(names.size(), start + SSM_NAMES_PER_CALL)));
    Json names_json = Json::array();
    for (const auto& n : batches.back()) names_json.push_back(n);
    calls.push_back({.input = {{"Names", std::move(names_json)}}, .items = {}});
  }
  const auto answers = make_calls(ctx, source, "ssm", "GetParameters", calls, CallPlace::RESOLVING);
  std::map<std::string, std::string> values;  // requested name -> value
  std::set<std::string> asked;                // names of the batches that were answered
  for (std::size_t b = 0; b < batches.size(); ++b) {
    const auto& batch = batches[b];
    if (!answers[b]->error.empty()) {
      std::string label;
      for (const auto& n : batch) label += (label.empty() ? "" : ", ") + screen_line(n);
      std::vector<ResourceType> types;
      for (const auto& r : refs)
        if (std::find(batch.begin(), batch.end(), r.parameter) != batch.end())
          for (auto t : source.fields[r.field].types)
            if (std::find(types.begin(), types.end(), t) == types.end()) types.push_back(t);
      read.partial.push_back({.operation = "ssm:GetParameters",
                              .reason = answers[b]->error,
                              .label = label,
                              .types = types,
                              .parameters = true});
      continue;
    }
    asked.insert(batch.begin(), batch.end());
    for (const Json& answer : answers[b]->pages()) {
      const Json* params = json_array(answer, "Parameters");
      if (!params) continue;
      for (const auto& p : *params) {
        const auto value = json_string(p, "Value");
        if (!value) continue;
        const std::string name = json_string(p, "Name").value_or("");
        const std::string selector = json_string(p, "Selector").value_or("");
        const std::string arn = json_string(p, "ARN").value_or("");
        for (const auto& requested : batch)
          if (requested == name || requested == name + selector ||
              (!arn.empty() && requested.rfind(arn, 0) == 0))
            values[requested] = *value;
      }
    }
  }
  // A parameter the answer does not resolve (GetParameters lists it under InvalidParameters, or leaves
  // it out) could be one the role may not read, or one made again after the reference was written: what
  // it holds is not known, so neither is whether it names an image.
  std::string unresolved;
  std::vector<ResourceType> unresolved_types;
  std::set<std::string> told;
  for (const auto& r : refs) {
    if (!asked.count(r.parameter) || values.count(r.parameter)) continue;
    if (told.insert(r.parameter).second)
      unresolved += (unresolved.empty() ? "" : ", ") + screen_line(r.parameter);
    for (auto t : source.fields[r.field].types)
      if (std::find(unresolved_types.begin(), unresolved_types.end(), t) == unresolved_types.end())
        unresolved_types.push_back(t);
  }
  if (!unresolved.empty())
    read.partial.push_back({.operation = "ssm:GetParameters",
                            .reason = "InvalidParameters",
                            .label = unresolved,
                            .types = unresolved_types,
                            .parameters = true});
  for (const auto& r : refs) {
    auto it = values.find(r.parameter);
    if (it == values.end()) continue;  // not resolved (told above): names nothing known
    if (!r.value_key) {
      for (const auto& k : value_keys(it->second)) read.keys[k].push_back({r.field, r.seq, r.referrer});
      continue;
    }
    // What the parameter holds, judged as the value the template hands on under its key.
    for (const auto& u : whole_value_uses(it->second, *r.value_key, source.fields[r.field].types)) {
      if (resolved_value_of(u.key)) continue;  // a parameter naming another is read no further
      auto& hits = read.keys[u.key];
      if (hits.empty() && u.key[0] == 'R') read.patterns.push_back(u.key);
      hits.push_back({.field = r.field,
                      .seq = r.seq,
                      .referrer = r.referrer,
                      .item_referrer = r.item_referrer,
                      .value = u.shown + " (from " + screen_line(r.parameter) + ")"});
    }
  }
}

// One S3 Control listing of the account's (access points of either kind), every page; each access point
// of the answer's list is handed to `add`. The account is part of the request (its header and the host
// "ACCOUNT.s3-control.REGION..."): without it nothing can be asked.
AccessPoints read_account_access_points(::aws::Session& session, core::SharedReads& reads,
                                        const std::string& region, const std::string& account_id,
                                        const std::string& operation, const std::string& list_member,
                                        const std::function<void(const Json&, AccessPoints&)>& add) {
  AccessPoints out;
  const std::string name = "s3control:" + operation;
  if (account_id.empty() || account_id == "unknown") {
    out.failed = UnreadSource{.operation = name, .reason = "AccountIdUnknown"};
    return out;
  }
  const std::optional<Timestamp> deadline = reads.deadline();
  std::shared_ptr<const core::CallResult> result;
  {
    // Every page within what one listing may take and the scan's time limit.
    const ::aws::PageWalk bound("s3control", operation, ::aws::PageWalk::MAX_PAGES,
                                ::aws::PageWalk::MAX_SECONDS, deadline);
    result = core::shared_call(session, reads, region, "s3control", operation, {{"AccountId", account_id}});
  }
  try {
    for (const auto& page : result->pages_or_throw())
      if (const Json* list = json_array(page, list_member))
        for (const auto& ap : *list) add(ap, out);
  } catch (const std::exception& e) {
    const bool late =
        dynamic_cast<const ::aws::OutOfTime*>(&e) ||
        (deadline && !(default_clock().now() < *deadline) && dynamic_cast<const ::aws::PaginationError*>(&e));
    out.failed = UnreadSource{.operation = name, .reason = late ? OUT_OF_TIME : failure_name(e)};
    out.keys_by_bucket.clear();
    logger()->debug("{} in {}: {}", name, region, screen_line(e.what()));
  }
  return out;
}

}  // namespace

AccessPoints read_access_points(::aws::Session& session, core::SharedReads& reads, const std::string& region,
                                const std::string& account_id) {
  return read_account_access_points(
      session, reads, region, account_id, "ListAccessPoints", "AccessPointList",
      [&](const Json& ap, AccessPoints& out) {
        const std::string bucket = json_string(ap, "Bucket").value_or("");
        const std::string owner = json_string(ap, "BucketAccountId").value_or(account_id);
        if (bucket.empty() || owner != account_id) return;
        std::string arn = json_string(ap, "AccessPointArn").value_or("");
        if (const std::string name = json_string(ap, "Name").value_or(""); arn.empty() && !name.empty())
          arn = "arn:" + partition_of_region(region) + ":s3:" + region + ":" + account_id + ":accesspoint/" +
                name;
        auto& keys = out.keys_by_bucket[bucket];
        for (auto& k : access_point_keys(arn, json_string(ap, "Alias").value_or(""), account_id))
          keys.push_back(std::move(k));
      });
}

AccessPoints read_multi_region_access_points(::aws::Session& session, core::SharedReads& reads,
                                             const std::string& account_id) {
  const std::string region = MULTI_REGION_ACCESS_POINTS_REGION;
  return read_account_access_points(session, reads, region, account_id, "ListMultiRegionAccessPoints",
                                    "AccessPoints", [&](const Json& ap, AccessPoints& out) {
                                      const std::string alias = json_string(ap, "Alias").value_or("");
                                      if (alias.empty()) return;
                                      const std::string arn = "arn:" + partition_of_region(region) +
                                                              ":s3::" + account_id + ":accesspoint/" + alias;
                                      const Json* regions = json_array(ap, "Regions");
                                      if (!regions) return;
                                      for (const auto& r : *regions) {
                                        const std::string bucket = json_string(r, "Bucket").value_or("");
                                        const std::string owner =
                                            json_string(r, "BucketAccountId").value_or(account_id);
                                        if (bucket.empty() || owner != account_id) continue;
                                        auto& keys = out.keys_by_bucket[bucket];
                                        for (auto& k : access_point_keys(arn, "", account_id))
                                          keys.push_back(std::move(k));
                                      }
                                    });
}

SourceRead read_source(::aws::Session& session, core::SharedReads& reads, const Source& source,
                       const std::string& region, const std::string& account_id) {
  SourceRead read;
  // Asked of the account by its id (in the request's path, a header or the host): without a real one
  // nothing is asked, and what the source could name stays unknown.
  const bool account_known =
      account_id.size() == 12 &&
      std::all_of(account_id.begin(), account_id.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
  if (source.needs_account_id && !account_known) {
    read.failed = UnreadSource{.operation = source.name(), .reason = ACCOUNT_ID_UNKNOWN};
    logger()->debug("{} in {}: not read, the scanned account's id is not known", source.name(), region);
    return read;
  }
  const ReadContext ctx{.session = session, .reads = reads, .region = region, .account_id = account_id};
  Indexer indexer(source, read, region, account_id);
  if (source.follows) {
    read_follow(ctx, source, read, indexer);
  } else if (source.also_a_listing) {
    // Another source lists it: one call for both.
    const auto answer = make_calls(ctx, source, source.service, source.operation,
                                   {{.input = ctx.input(source.input), .items = {}}}, CallPlace::OWN_LISTING);
    const auto& pages = answer[0]->pages();
    if (!answer[0]->error.empty())
      read.failed = UnreadSource{.operation = source.name(), .reason = answer[0]->error};
    else if (std::any_of(pages.begin(), pages.end(), [&](const Json& page) {
               return listing_without_list(source.service, source.operation, page);
             }))
      read.failed = UnreadSource{.operation = source.name(), .reason = ANSWER_WITHOUT_LIST};
    else
      for (const auto& page : pages) indexer.index(page, nullptr);
  } else {
    std::size_t pages = 0;
    const std::optional<Timestamp> deadline = reads.deadline();
    try {
      // Within the scan's time limit.
      std::optional<::aws::PageWalk> bound;
      if (deadline)
        bound.emplace(source.service, source.operation, ::aws::PageWalk::MAX_PAGES,
                      ::aws::PageWalk::MAX_SECONDS, deadline);
      const Json input = ctx.input(source.input);
      bool without_list = false;
      session.client(source.service, region)->paginate(source.operation, input, [&](const Json& page) {
        if (listing_without_list(source.service, source.operation, page)) {
          without_list = true;
          return false;
        }
        indexer.index(page, nullptr);
        ++pages;
        return true;
      });
      if (without_list) {
        // What the pages read so far name is still so; the rest is unknown.
        read.failed = UnreadSource{.operation = source.name(), .reason = ANSWER_WITHOUT_LIST};
        logger()->debug("{} in {}: a listing answered without its list", source.name(), region);
      }
    } catch (const std::exception& e) {
      if (not_offered_here(e, source)) {
        logger()->debug("{} in {}: not offered there ({})", source.name(), region, screen_line(e.what()));
      } else if (!nothing_there(e, pages, source, CallPlace::FIRST_LISTING) &&
                 (refuses_the_request(e) || !nothing_there(e, pages, source, CallPlace::OWN_LISTING))) {
        const bool late =
            dynamic_cast<const ::aws::OutOfTime*>(&e) || (deadline && !(default_clock().now() < *deadline) &&
                                                          dynamic_cast<const ::aws::PaginationError*>(&e));
        // What the pages read so far name is still so; the rest is unknown.
        read.failed =
            UnreadSource{.operation = source.name(), .reason = late ? OUT_OF_TIME : failure_name(e)};
        logger()->debug("{} in {}: {}", source.name(), region, screen_line(e.what()));
      }
    }
  }
  resolve_parameters(ctx, source, read, indexer.take_ssm());
  return read;
}

}  // namespace drossmark::references::reading
