#include "drossmark/references/reference_map.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "drossmark/references/matching.hpp"
#include "drossmark/references/source_table.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/screen_text.hpp"

namespace drossmark::references {

namespace {
const char* const TYPE_TEXTS[] = {"instance", "image",    "snapshot", "volume",   "security_group", "function",
                                  "log_group", "bucket",  "table",    "repository", "image_digest",  "secret",
                                  "database", "cluster",  "endpoint", "load_balancer", "nat_gateway"};

// Sources of one type read at once for a region, and a follow's per-item reads at once for a source: a
// region may hold dozens of sources, and a follow one read per listed item.
constexpr std::size_t SOURCE_READS_AT_ONCE = 8;
constexpr std::size_t ITEM_READS_AT_ONCE = 4;
// Names of failed items told in an unread source's detail.
constexpr std::size_t ITEMS_TOLD = 3;
// Parameters GetParameters takes in one call.
constexpr std::size_t SSM_NAMES_PER_CALL = 10;

// A trait of a candidate that rules a source out (Candidate::traits).
struct TraitExclusion {
  const char* trait;
  const char* service;
  const char* operation;
};
constexpr TraitExclusion TRAIT_EXCLUSIONS[] = {
    // Replication needs versioning on the destination: a bucket never versioned is no destination.
    {"unversioned", "s3", "GetBucketReplication"},
};
}  // namespace

std::string to_text(ResourceType type) { return TYPE_TEXTS[static_cast<int>(type)]; }
ResourceType resource_type_from_text(const std::string& text) {
  for (int i = 0; i < static_cast<int>(std::size(TYPE_TEXTS)); ++i)
    if (text == TYPE_TEXTS[i]) return static_cast<ResourceType>(i);
  throw std::invalid_argument("unknown resource type: " + text);
}
std::string to_text(Outcome outcome) {
  switch (outcome) {
    case Outcome::BLOCKS: return "blocks";
    case Outcome::OWNS: return "owns";
    case Outcome::RIDES_ALONG: return "rides_along";
  }
  return "blocks";
}
std::string to_text(Verdict verdict) {
  switch (verdict) {
    case Verdict::USED: return "used";
    case Verdict::NOT_USED: return "not_used";
    case Verdict::UNKNOWN: return "unknown";
  }
  return "unknown";
}

std::string Reference::text() const {
  return screen_line(resource) + " (" + operation + " " + field + ")";
}
std::string UnreadSource::text() const {
  // The reason is an error code from an answer: one line of it, whatever the answer held.
  return operation + " (" + screen_line(reason) + ")" + (detail.empty() ? "" : ": " + detail);
}

Verdict Usage::verdict() const {
  if (blocked() || owned()) return Verdict::USED;
  return unread.empty() ? Verdict::NOT_USED : Verdict::UNKNOWN;
}
bool Usage::blocked() const {
  for (const auto& r : references)
    if (r.outcome == Outcome::BLOCKS) return true;
  return false;
}
bool Usage::owned() const {
  for (const auto& r : references)
    if (r.outcome == Outcome::OWNS) return true;
  return false;
}
namespace {
std::vector<std::string> texts_of(const std::vector<Reference>& refs, Outcome outcome) {
  std::vector<std::string> out;
  for (const auto& r : refs)
    if (r.outcome == outcome) out.push_back(r.text());
  return out;
}
}  // namespace
std::vector<std::string> Usage::blocking_texts() const { return texts_of(references, Outcome::BLOCKS); }
std::vector<std::string> Usage::owner_texts() const { return texts_of(references, Outcome::OWNS); }
std::vector<std::string> Usage::rider_texts() const { return texts_of(references, Outcome::RIDES_ALONG); }
std::vector<std::string> Usage::unread_texts() const {
  std::vector<std::string> out;
  for (const auto& u : unread) out.push_back(u.text());
  return out;
}
void Usage::merge(const Usage& other) {
  references.insert(references.end(), other.references.begin(), other.references.end());
  unread.insert(unread.end(), other.unread.begin(), other.unread.end());
}

// ---------------------------------------------------------------------------------------------------
// Reading a source.

namespace {

auto& logger() {
  static auto log = drossmark::log::get("drossmark.references.reference_map");
  return log;
}

// Runs fn(index, worker) for every index below n on at most `width` threads; the first exception is
// rethrown once every thread has finished. Without threads to spare it runs them here, one by one.
void parallel_for(std::size_t n, std::size_t width, const std::function<void(std::size_t, std::size_t)>& fn) {
  width = std::min(width, n);
  if (width <= 1) {
    for (std::size_t i = 0; i < n; ++i) fn(i, 0);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::vector<std::exception_ptr> errors(width);
  auto work = [&](std::size_t worker) {
    try {
      for (std::size_t i; (i = next.fetch_add(1)) < n;) fn(i, worker);
    } catch (...) {
      errors[worker] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t w = 1; w < width; ++w) {
    try {
      threads.emplace_back(work, w);
    } catch (const std::system_error&) {
      break;  // no thread to spare: the others (and this one) share the work
    }
  }
  work(0);
  for (auto& t : threads) t.join();
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
}

// ---- paths ----

struct Segment {
  std::string name;      // "" for the item itself
  std::string expand;    // "[" and "{" in order: "Name[][]" -> "[["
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
      if ((part[i] == '[' && part[i + 1] == ']') || (part[i] == '{' && part[i + 1] == '}')) seg.expand += part[i];
    out.push_back(std::move(seg));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

// Every value at the path; `items` holds the answer then every element entered on the way (the items
// enclosing the value, nearest last).
using Visit = std::function<void(const Json& value, const std::vector<const Json*>& items)>;

void walk(const Json& node, const std::vector<Segment>& segs, std::size_t i, std::vector<const Json*>& items,
          const Visit& visit);

void expand(const Json& node, const std::vector<Segment>& segs, std::size_t i, std::size_t e,
            std::vector<const Json*>& items, const Visit& visit) {
  const Segment& seg = segs[i];
  if (e == seg.expand.size()) {
    walk(node, segs, i + 1, items, visit);
    return;
  }
  const bool list = seg.expand[e] == '[';
  if (list ? !node.is_array() : !node.is_object()) return;
  for (const auto& element : node) {
    items.push_back(&element);
    expand(element, segs, i, e + 1, items, visit);
    items.pop_back();
  }
}

void walk(const Json& node, const std::vector<Segment>& segs, std::size_t i, std::vector<const Json*>& items,
          const Visit& visit) {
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
  }
  expand(*child, segs, i, 0, items, visit);
}

void walk(const Json& root, const std::vector<Segment>& segs, const Visit& visit) {
  std::vector<const Json*> items = {&root};
  walk(root, segs, 0, items, visit);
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
      if (value.is_string() && !skip.count(key) && ends_with_ci(key, suffix) && !value.get_ref<const std::string&>().empty())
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

struct Hit {
  std::size_t field;
  std::size_t seq;
  std::string referrer;
};

struct Document {
  std::size_t field;
  std::size_t seq;
  std::string referrer;
  DocumentText text;
};

// Part of a source that was not read: an item of a follow, or SSM parameters to resolve.
struct Partial {
  std::string operation;
  std::string reason;
  std::string label;
  std::vector<ResourceType> types;
  std::optional<std::unordered_set<std::string>> names;  // keys of what the item could name, when known
  bool parameters = false;                               // SSM parameters rather than an item
};

struct SourceRead {
  std::optional<UnreadSource> failed;
  std::unordered_map<std::string, std::vector<Hit>> keys;
  std::vector<Document> documents;
  std::vector<Partial> partial;
  std::string listing;  // a follow's listing, "<service>:<Operation>"
  std::size_t items = 0;
};

struct SsmReference {
  std::size_t field;
  std::size_t seq;
  std::string referrer;
  std::string parameter;
};

// Whether the item has each member of `when` with one of its texts.
bool holds_when(const Json& item, const Json& when) {
  if (!item.is_object()) return false;
  for (const auto& [member, texts] : when.items()) {
    auto it = item.find(member);
    if (it == item.end() || !it->is_string()) return false;
    if (std::find(texts.begin(), texts.end(), *it) == texts.end()) return false;
  }
  return true;
}

class Indexer {
 public:
  Indexer(const Source& source, SourceRead& read) : source_(source), read_(read) {
    for (const auto& f : source.fields) {
      paths_.push_back(parse_path(f.path));
      const auto& segs = paths_.back();
      if (!segs.empty()) leaves_.insert(segs.back().name);
    }
    referrer_ = parse_path(source.referrer);
    if (source.follows) items_ = parse_path(source.follows->items);
  }

  void index(const Json& answer, const Json* item) {
    for (std::size_t fi = 0; fi < paths_.size(); ++fi) {
      const Json& when = source_.fields[fi].when;
      walk(answer, paths_[fi], [&](const Json& value, const std::vector<const Json*>& enclosing) {
        if (!when.empty() && !holds_when(*enclosing.back(), when)) return;
        add(fi, value, referrer(answer, enclosing, fi, item));
      });
    }
  }

  std::vector<SsmReference> take_ssm() { return std::move(ssm_); }
  std::size_t next_seq() { return seq_++; }

 private:
  void add(std::size_t fi, const Json& value, const std::string& referrer) {
    const SourceField& field = source_.fields[fi];
    const std::size_t seq = seq_++;
    auto key = [&](const std::vector<std::string>& keys) {
      for (const auto& k : keys) read_.keys[k].push_back({fi, seq, referrer});
    };
    switch (field.kind) {
      case FieldKind::DOCUMENT: {
        std::vector<std::string> strings = document_strings(value);
        for (const auto& s : strings)
          if (s.rfind("arn:", 0) == 0)
            key(value_keys(s));
          else if (s.rfind("s3://", 0) == 0)
            key(s3_uri_keys(s));
        read_.documents.push_back({fi, seq, referrer, DocumentText(std::move(strings))});
        return;
      }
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
        for (const auto& s : strings_in(value)) key(s.rfind("s3://", 0) == 0 ? s3_uri_keys(s) : value_keys(s));
        return;
      default:
        for (const auto& s : strings_in(value)) key(value_keys(s));
        return;
    }
  }

  // What refers: the table's referrer path, else the followed item's own name, else the nearest
  // enclosing item's *Arn, *Name or *Id, else the source itself.
  std::string referrer(const Json& answer, const std::vector<const Json*>& enclosing, std::size_t fi, const Json* item) {
    if (!referrer_.empty()) {
      if (item && items_.size() <= referrer_.size() &&
          std::equal(items_.begin(), items_.end(), referrer_.begin())) {
        const std::vector<Segment> rest(referrer_.begin() + static_cast<long>(items_.size()), referrer_.end());
        if (rest.empty() && item->is_string()) return item->get<std::string>();
        if (auto found = first_text(*item, rest); !found.empty()) return found;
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
      if (auto name = own_name(*item, {}); !name.empty()) return name;
    for (auto it = enclosing.rbegin(); it != enclosing.rend(); ++it)
      if (auto name = own_name(**it, leaves_); !name.empty()) return name;
    (void)answer;
    return source_.name();
  }

  const Source& source_;
  SourceRead& read_;
  std::vector<std::vector<Segment>> paths_;
  std::vector<Segment> referrer_, items_;
  std::set<std::string> leaves_;
  std::vector<SsmReference> ssm_;
  std::size_t seq_ = 0;
};

bool absent_configuration(const std::exception& e, const Source& source) {
  auto* se = dynamic_cast<const ::aws::ServiceError*>(&e);
  if (!se) return false;
  const std::string& code = se->code();
  if (code.rfind("NoSuch", 0) == 0 || code.find("NotFound") != std::string::npos) return true;
  return std::find(source.absent_codes.begin(), source.absent_codes.end(), code) != source.absent_codes.end();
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
  for (const auto& f : source.fields)
    for (auto t : f.types)
      if (std::find(types.begin(), types.end(), t) == types.end()) types.push_back(t);
  return types;
}

// What a listed item says its per-item read can name (follows.names), as keys.
std::optional<std::unordered_set<std::string>> item_names(const Source& source, const Json& item) {
  if (!source.follows || !source.follows->names) return std::nullopt;
  std::unordered_set<std::string> keys;
  for (const auto& n : *source.follows->names) {
    walk(item, parse_path(n.path), [&](const Json& value, const std::vector<const Json*>&) {
      for (const auto& s : strings_in(value)) {
        for (auto& k : value_keys(s)) keys.insert(std::move(k));
        for (auto& k : s3_uri_keys(s)) keys.insert(std::move(k));
      }
    });
  }
  return keys;
}

void read_follow(::aws::Session& session, const Source& source, const std::string& region, SourceRead& read,
                 Indexer& indexer) {
  const SourceFollow& follow = *source.follows;
  read.listing = source.service + ":" + follow.operation;
  std::vector<Json> items;
  const auto items_path = parse_path(follow.items);
  try {
    session.client(source.service, region)->paginate(follow.operation, follow.input, [&](const Json& page) {
      walk(page, items_path, [&](const Json& item, const std::vector<const Json*>&) { items.push_back(item); });
      return true;
    });
  } catch (const std::exception& e) {
    read.failed = UnreadSource{.operation = read.listing, .reason = ::aws::error_kind_name(e)};
    logger()->debug("{} in {}: {}", read.listing, region, screen_line(e.what()));
    return;
  }
  read.items = items.size();

  struct ItemAnswer {
    std::vector<Json> pages;
    std::string error;  // "" when read (or absent)
  };
  std::vector<ItemAnswer> answers(items.size());
  std::vector<std::shared_ptr<::aws::Client>> clients(std::min(ITEM_READS_AT_ONCE, std::max<std::size_t>(items.size(), 1)));
  parallel_for(items.size(), ITEM_READS_AT_ONCE, [&](std::size_t i, std::size_t worker) {
    Json input = source.input;
    for (const auto& [member, path] : follow.bind.items()) {
      const std::string& p = path.get_ref<const std::string&>();
      if (p.empty()) {
        input[member] = items[i];
        continue;
      }
      walk(items[i], parse_path(p), [&](const Json& v, const std::vector<const Json*>&) {
        if (!input.contains(member) && !v.is_null()) input[member] = v;
      });
    }
    try {
      if (!clients[worker]) clients[worker] = session.client(source.service, region);
      clients[worker]->paginate(source.operation, input, [&](const Json& page) {
        answers[i].pages.push_back(page);
        return true;
      });
    } catch (const std::exception& e) {
      answers[i].pages.clear();
      if (!absent_configuration(e, source)) answers[i].error = ::aws::error_kind_name(e);
    }
  });
  const auto types = types_of(source);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!answers[i].error.empty()) {
      read.partial.push_back({.operation = source.name(),
                              .reason = answers[i].error,
                              .label = label_of(items[i]),
                              .types = types,
                              .names = item_names(source, items[i])});
      continue;
    }
    for (const auto& page : answers[i].pages) indexer.index(page, &items[i]);
  }
}

// Resolves the SSM parameter names the source holds (batches of GetParameters in the read's region).
void resolve_parameters(::aws::Session& session, const Source& source, const std::string& region, SourceRead& read,
                        std::vector<SsmReference> refs) {
  if (refs.empty()) return;
  std::vector<std::string> names;
  for (const auto& r : refs)
    if (std::find(names.begin(), names.end(), r.parameter) == names.end()) names.push_back(r.parameter);
  std::map<std::string, std::string> values;  // requested name -> value
  std::shared_ptr<::aws::Client> ssm;
  for (std::size_t start = 0; start < names.size(); start += SSM_NAMES_PER_CALL) {
    const std::vector<std::string> batch(names.begin() + static_cast<long>(start),
                                         names.begin() + static_cast<long>(std::min(names.size(), start + SSM_NAMES_PER_CALL)));
    try {
      if (!ssm) ssm = session.client("ssm", region);
      Json names_json = Json::array();
      for (const auto& n : batch) names_json.push_back(n);
      const Json answer = ssm->call("GetParameters", {{"Names", names_json}});
      if (const Json* params = json_array(answer, "Parameters")) {
        for (const auto& p : *params) {
          const auto value = json_string(p, "Value");
          if (!value) continue;
          const std::string name = json_string(p, "Name").value_or("");
          const std::string selector = json_string(p, "Selector").value_or("");
          const std::string arn = json_string(p, "ARN").value_or("");
          for (const auto& requested : batch)
            if (requested == name || requested == name + selector || (!arn.empty() && requested.rfind(arn, 0) == 0))
              values[requested] = *value;
        }
      }
    } catch (const std::exception& e) {
      std::string label;
      for (const auto& n : batch) label += (label.empty() ? "" : ", ") + screen_line(n);
      std::vector<ResourceType> types;
      for (const auto& r : refs)
        if (std::find(batch.begin(), batch.end(), r.parameter) != batch.end())
          for (auto t : source.fields[r.field].types)
            if (std::find(types.begin(), types.end(), t) == types.end()) types.push_back(t);
      read.partial.push_back({.operation = "ssm:GetParameters",
                              .reason = ::aws::error_kind_name(e),
                              .label = label,
                              .types = types,
                              .parameters = true});
    }
  }
  for (const auto& r : refs) {
    auto it = values.find(r.parameter);
    if (it == values.end()) continue;  // no such parameter (or unread, told above): names nothing
    for (const auto& k : value_keys(it->second)) read.keys[k].push_back({r.field, r.seq, r.referrer});
  }
}

SourceRead read_source(::aws::Session& session, const Source& source, const std::string& region) {
  SourceRead read;
  Indexer indexer(source, read);
  if (source.follows) {
    read_follow(session, source, region, read, indexer);
  } else {
    try {
      session.client(source.service, region)->paginate(source.operation, source.input, [&](const Json& page) {
        indexer.index(page, nullptr);
        return true;
      });
    } catch (const std::exception& e) {
      // What the pages read so far name is still so; the rest is unknown.
      read.failed = UnreadSource{.operation = source.name(), .reason = ::aws::error_kind_name(e)};
      logger()->debug("{} in {}: {}", source.name(), region, screen_line(e.what()));
    }
  }
  resolve_parameters(session, source, region, read, indexer.take_ssm());
  return read;
}

bool excluded_by_traits(const Source& source, const Candidate& candidate) {
  for (const auto& ex : TRAIT_EXCLUSIONS)
    if (source.service == ex.service && source.operation == ex.operation &&
        std::find(candidate.traits.begin(), candidate.traits.end(), ex.trait) != candidate.traits.end())
      return true;
  return false;
}

std::string read_key(const Source& source) { return "references:" + source.name(); }

// The reads of every source that can name a type in a region, in table order.
struct TypeReads {
  std::vector<std::pair<std::size_t, std::shared_ptr<const SourceRead>>> reads;
};

struct Matcher {
  const Candidate& candidate;
  std::vector<std::string> keys;
  std::vector<std::string> needles;
  std::vector<std::vector<std::string>> needle_runs;  // runs_of each needle
};

void match_source(const Source& source, const SourceRead& read, const Matcher& m, Usage& usage) {
  const ResourceType type = m.candidate.type;
  struct Found {
    std::size_t field, seq;
    const std::string* referrer;
  };
  std::vector<Found> found;
  for (const auto& k : m.keys) {
    auto it = read.keys.find(k);
    if (it == read.keys.end()) continue;
    for (const auto& hit : it->second)
      if (source.fields[hit.field].names(type)) found.push_back({hit.field, hit.seq, &hit.referrer});
  }
  for (const auto& doc : read.documents) {
    if (!source.fields[doc.field].names(type)) continue;
    for (std::size_t n = 0; n < m.needles.size(); ++n)
      if (doc.text.holds(m.needles[n], m.needle_runs[n])) {
        found.push_back({doc.field, doc.seq, &doc.referrer});
        break;
      }
  }
  std::sort(found.begin(), found.end(),
            [](const Found& a, const Found& b) { return std::tie(a.field, a.seq) < std::tie(b.field, b.seq); });
  std::set<std::pair<std::size_t, std::string>> told;
  for (const auto& f : found) {
    if (!told.emplace(f.field, *f.referrer).second) continue;
    const SourceField& field = source.fields[f.field];
    usage.references.push_back({.service = source.service,
                                .operation = source.name(),
                                .resource = *f.referrer,
                                .field = field.path,
                                .outcome = field.outcome});
  }
}

bool names_candidate(const std::unordered_set<std::string>& names, const Matcher& m) {
  for (const auto& k : m.keys)
    if (names.count(k)) return true;
  return false;
}

void unread_of_source(const Source& source, const SourceRead& read, const Matcher& m, Usage& usage) {
  if (excluded_by_traits(source, m.candidate)) return;
  auto add = [&](UnreadSource u) {
    for (const auto& have : usage.unread)
      if (have.operation == u.operation && have.reason == u.reason && have.detail == u.detail) return;
    usage.unread.push_back(std::move(u));
  };
  if (read.failed) add(*read.failed);
  // Failed parts, one entry per operation and reason.
  struct Group {
    std::string operation, reason;
    std::vector<std::string> labels;
    bool parameters = false, narrowed = true;
  };
  std::vector<Group> groups;
  for (const auto& p : read.partial) {
    if (std::find(p.types.begin(), p.types.end(), m.candidate.type) == p.types.end()) continue;
    if (p.names && !names_candidate(*p.names, m)) continue;
    auto g = std::find_if(groups.begin(), groups.end(),
                          [&](const Group& x) { return x.operation == p.operation && x.reason == p.reason; });
    if (g == groups.end()) g = groups.insert(groups.end(), Group{.operation = p.operation, .reason = p.reason});
    g->labels.push_back(p.label);
    g->parameters = g->parameters || p.parameters;
    g->narrowed = g->narrowed && p.names.has_value();
  }
  for (const auto& g : groups) {
    std::string told;
    for (std::size_t i = 0; i < g.labels.size() && i < ITEMS_TOLD; ++i) told += (i ? ", " : "") + g.labels[i];
    if (g.labels.size() > ITEMS_TOLD) told += ", ...";
    std::string detail;
    if (g.parameters) {
      detail = "the SSM parameters " + told + " could not be resolved";
    } else if (g.narrowed) {
      detail = "not read for " + std::to_string(g.labels.size()) + " item(s) of " + read.listing +
               " that name the resource (" + told + ")";
    } else {
      detail = "not read for " + std::to_string(g.labels.size()) + " of " + std::to_string(read.items) +
               " items of " + read.listing + " (" + told +
               "), and the listing does not say what they name";
    }
    add({.operation = g.operation, .reason = g.reason, .detail = detail});
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------

ReferenceMap::ReferenceMap(::aws::Session& session, std::string account_id, core::SharedReads& reads)
    : session_(session), account_id_(std::move(account_id)), reads_(reads) {}

ReferenceMap::ReferenceMap(::aws::Session& session, std::string account_id, core::SharedReads& reads,
                           std::shared_ptr<const SourceTable> table)
    : session_(session), account_id_(std::move(account_id)), reads_(reads), table_(std::move(table)) {}

Usage ReferenceMap::usage(const std::string& region, const Candidate& candidate) const {
  return usage(region, std::vector<Candidate>{candidate}).front();
}

std::vector<Usage> ReferenceMap::usage(const std::string& region, const std::vector<Candidate>& candidates) const {
  const std::shared_ptr<const SourceTable> table = table_ ? table_ : source_table();
  const auto& sources = table->sources;

  // The reads of each type asked about: found with one look once made (a rule asks per candidate).
  std::map<ResourceType, std::shared_ptr<const TypeReads>> by_type;
  for (const auto& c : candidates) by_type.emplace(c.type, nullptr);
  for (auto& [type, made] : by_type) {
    const std::string key = "references-of-type:" + to_text(type);
    made = reads_.peek<TypeReads>(region, key);
    if (made) continue;
    // The sources that can name the type and are offered where they would be read (a service not
    // offered in the region names nothing there).
    TypeReads fresh;
    for (auto i : table->sources_naming(type))
      if (sources[i].global || sources[i].offered_in(region)) fresh.reads.emplace_back(i, nullptr);
    parallel_for(fresh.reads.size(), SOURCE_READS_AT_ONCE, [&](std::size_t k, std::size_t) {
      const Source& s = sources[fresh.reads[k].first];
      fresh.reads[k].second =
          s.global ? reads_.get_account_wide<SourceRead>(read_key(s), [&] { return read_source(session_, s, s.home_region); })
                   : reads_.get<SourceRead>(region, read_key(s), [&] { return read_source(session_, s, region); });
    });
    // Whoever keeps it first, the reads are the same ones.
    made = reads_.get<TypeReads>(region, key, [&] { return std::move(fresh); });
  }

  std::vector<Usage> out;
  out.reserve(candidates.size());
  for (const auto& c : candidates) {
    Usage usage;
    Matcher m{.candidate = c,
              .keys = candidate_keys(c, region, account_id_),
              .needles = candidate_needles(c, region, account_id_)};
    for (const auto& needle : m.needles) m.needle_runs.push_back(runs_of(needle));
    for (const auto& [i, read] : by_type.at(c.type)->reads) {
      match_source(sources[i], *read, m, usage);
      unread_of_source(sources[i], *read, m, usage);
    }
    out.push_back(std::move(usage));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------

namespace {
bool names_any(const Source& s, const std::vector<ResourceType>& types) {
  for (auto t : types)
    if (s.can_name(t)) return true;
  return false;
}
}  // namespace

std::vector<core::rehearsal::ApiCallDescriptor> source_calls(const std::vector<ResourceType>& types) {
  using core::rehearsal::ApiCallDescriptor;
  const auto table = source_table();
  std::vector<ApiCallDescriptor> out;
  std::set<std::pair<std::string, std::string>> seen;
  auto add = [&](const std::string& service, const std::string& operation, const std::string& pattern,
                 const std::string& note) {
    if (seen.emplace(service, operation).second)
      out.emplace_back(service, snake_case(operation), pattern, 1, note);
  };
  bool parameters = false;
  for (const auto& s : table->sources) {
    if (!names_any(s, types)) continue;
    const std::string shared = s.global ? core::rehearsal::PER_ACCOUNT_SHARED : core::rehearsal::PER_REGION_SHARED;
    const std::string once = s.global ? "once per account" : "once per region";
    if (s.follows) {
      add(s.service, s.follows->operation, shared,
          "What uses what: listing for " + s.name() + ", read " + once + " and shared by every rule");
      add(s.service, s.operation, "per_resource",
          "What uses what: one read per item of " + s.service + ":" + s.follows->operation + ", " + once);
    } else {
      add(s.service, s.operation, shared, "What uses what: read " + once + " and shared by every rule");
    }
    parameters = parameters || s.has_ssm_images();
  }
  if (parameters)
    add("ssm", "GetParameters", "per_resource",
        "What uses what: resolves the SSM parameters launch settings take images from (10 per call)");
  return out;
}

std::vector<std::string> source_actions(const std::vector<ResourceType>& types) {
  const auto table = source_table();
  std::vector<std::string> out;
  auto add = [&](const std::string& action) {
    if (std::find(out.begin(), out.end(), action) == out.end()) out.push_back(action);
  };
  bool parameters = false;
  for (const auto& s : table->sources) {
    if (!names_any(s, types)) continue;
    if (s.follows) add(s.follows->iam_action);
    add(s.iam_action);
    parameters = parameters || s.has_ssm_images();
  }
  if (parameters) add("ssm:GetParameters");
  return out;
}

}  // namespace drossmark::references
