#include "drossmark/references/reference_map.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "aws/underway.hpp"
#include "drossmark/core/failure_verdict.hpp"
#include "drossmark/core/shared_call.hpp"
#include "drossmark/references/closures.hpp"
#include "drossmark/references/far_calls.hpp"
#include "drossmark/references/iam_actions.hpp"
#include "drossmark/references/matching.hpp"
#include "drossmark/references/matching_parts.hpp"
#include "drossmark/references/reading.hpp"
#include "drossmark/references/source_table.hpp"
#include "drossmark/util/screen_text.hpp"

namespace drossmark::references {

namespace {
const char* const TYPE_TEXTS[] = {"instance",      "image",      "snapshot", "volume",  "security_group",
                                  "function",      "log_group",  "bucket",   "table",   "repository",
                                  "image_digest",  "secret",     "database", "cluster", "endpoint",
                                  "load_balancer", "nat_gateway"};

// What AWS lets an item's documents of these reads name, for a candidate of the type: one with the trait
// (Candidate::traits), or, where AWS keeps them to the item's own region, one of another region than the
// item, cannot be named by it whatever its read would say; its failed read leaves such a candidate's
// verdict to the other sources.
struct NamingCondition {
  const char* service;
  const char* operation;
  ResourceType type;
  const char* trait;
  bool same_region;
};
constexpr NamingCondition NAMING_CONDITIONS[] = {
    // Replication needs versioning on the destination (of any region): a bucket never versioned is none.
    {"s3", "GetBucketReplication", ResourceType::BUCKET, "unversioned", false},
    // Inventory reports, analytics exports and server access logs go to a bucket of the source bucket's
    // region whose policy (for access logs, or ACL) lets the S3 service write to it.
    {"s3", "ListBucketInventoryConfigurations", ResourceType::BUCKET, "s3_cannot_write", true},
    {"s3", "ListBucketAnalyticsConfigurations", ResourceType::BUCKET, "s3_cannot_write", true},
    {"s3", "GetBucketLogging", ResourceType::BUCKET, "s3_cannot_write", true},
    // Event notifications invoke a function of the bucket's region whose policy lets S3 invoke it.
    {"s3", "GetBucketNotificationConfiguration", ResourceType::FUNCTION, "s3_cannot_invoke", true},
    // A website's redirect sends browsers to a host: a bucket answers them only when it hosts a website
    // itself (a distribution in front of one is read apart).
    {"s3", "GetBucketWebsite", ResourceType::BUCKET, "no_website", false},
};
}  // namespace

std::string to_text(ResourceType type) {
  return TYPE_TEXTS[static_cast<int>(type)];
}
ResourceType resource_type_from_text(const std::string& text) {
  for (int i = 0; i < static_cast<int>(std::size(TYPE_TEXTS)); ++i)
    if (text == TYPE_TEXTS[i]) return static_cast<ResourceType>(i);
  throw std::invalid_argument("unknown resource type: " + text);
}
std::string to_text(Outcome outcome) {
  switch (outcome) {
    case Outcome::BLOCKS:
      return "blocks";
    case Outcome::OWNS:
      return "owns";
    case Outcome::RIDES_ALONG:
      return "rides_along";
  }
  return "blocks";
}
std::string to_text(Verdict verdict) {
  switch (verdict) {
    case Verdict::USED:
      return "used";
    case Verdict::POSSIBLY_USED:
      return "possibly_used";
    case Verdict::NOT_USED:
      return "not_used";
    case Verdict::UNKNOWN:
      return "unknown";
  }
  return "unknown";
}

std::string Reference::text() const {
  return screen_line(resource) + " (" + operation + " " + field +
         (value.empty() ? "" : ": " + screen_line(value)) + ")";
}
std::string UnreadSource::text() const {
  // The reason is an error code from an answer: one line of it, whatever the answer held. A read made
  // in another region says where.
  return operation + (region.empty() ? "" : " in " + screen_line(region)) + " (" + screen_line(reason) + ")" +
         (detail.empty() ? "" : ": " + detail);
}

Verdict Usage::verdict() const {
  if (blocked() || owned()) return Verdict::USED;
  if (!unread.empty()) return Verdict::UNKNOWN;
  return possible.empty() ? Verdict::NOT_USED : Verdict::POSSIBLY_USED;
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
std::vector<std::string> Usage::blocking_texts() const {
  return texts_of(references, Outcome::BLOCKS);
}
std::vector<std::string> Usage::owner_texts() const {
  return texts_of(references, Outcome::OWNS);
}
std::vector<std::string> Usage::rider_texts() const {
  return texts_of(references, Outcome::RIDES_ALONG);
}
std::vector<std::string> Usage::possible_texts() const {
  std::vector<std::string> out;
  for (const auto& r : possible) out.push_back(r.text());
  return out;
}
std::vector<std::string> Usage::unread_texts() const {
  std::vector<std::string> out;
  for (const auto& u : unread) out.push_back(u.text());
  return out;
}
std::vector<std::string> Usage::set_aside_texts() const {
  std::vector<std::string> out;
  for (const auto& u : set_aside) out.push_back(u.text());
  return out;
}
namespace {
// One reference once: a source whose field is read both as a name and as an ARN (a replication
// destination), or an item naming the candidate by id and by ARN, still names it once.
bool same_reference(const Reference& a, const Reference& b) {
  return a.service == b.service && a.operation == b.operation && a.resource == b.resource &&
         a.field == b.field && a.outcome == b.outcome;
}
void add_reference(std::vector<Reference>& to, Reference reference) {
  for (const auto& r : to)
    if (same_reference(r, reference)) return;
  to.push_back(std::move(reference));
}
}  // namespace

void Usage::merge(const Usage& other) {
  for (const auto& r : other.references) add_reference(references, r);
  for (const auto& r : other.possible) add_reference(possible, r);
  unread.insert(unread.end(), other.unread.begin(), other.unread.end());
  set_aside.insert(set_aside.end(), other.set_aside.begin(), other.set_aside.end());
  for (const auto& c : other.closed)
    if (std::find(closed.begin(), closed.end(), c) == closed.end()) closed.push_back(c);
  for (const auto& r : other.closed_regions)
    if (std::find(closed_regions.begin(), closed_regions.end(), r) == closed_regions.end())
      closed_regions.push_back(r);
}

std::string Usage::closed_text() const {
  if (closed.empty() && closed_regions.empty()) return "";
  std::vector<std::string> parts;
  for (const auto& r : closed_regions) parts.push_back(screen_line(r) + " (every service)");
  // Each service once with its regions, as IAM names it (the name a service control policy uses).
  std::vector<std::pair<std::string, std::vector<std::string>>> services;
  for (const auto& c : closed) {
    if (std::find(closed_regions.begin(), closed_regions.end(), c.region) != closed_regions.end()) continue;
    const std::string service = iam_prefix(c.operation.substr(0, c.operation.find(':')));
    auto it =
        std::find_if(services.begin(), services.end(), [&](const auto& x) { return x.first == service; });
    if (it == services.end()) it = services.insert(services.end(), {service, {}});
    if (std::find(it->second.begin(), it->second.end(), c.region) == it->second.end())
      it->second.push_back(c.region);
  }
  for (const auto& [service, regions] : services) {
    std::string part = screen_line(service) + " in ";
    for (std::size_t i = 0; i < regions.size(); ++i) part += (i ? ", " : "") + screen_line(regions[i]);
    parts.push_back(std::move(part));
  }
  std::string text = std::string(CLOSED_BY_ORGANIZATION) + ": ";
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? "; " : "") + parts[i];
  return text;
}

// ---------------------------------------------------------------------------------------------------
// The verdict over the sources' reads (reading.hpp).

namespace {

using reading::ITEMS_TOLD;
using reading::read_source;
using reading::SOURCE_READS_AT_ONCE;
using reading::SourceRead;

const NamingCondition* naming_condition(const Source& source, ResourceType type) {
  for (const auto& c : NAMING_CONDITIONS)
    if (source.service == c.service && source.operation == c.operation && type == c.type) return &c;
  return nullptr;
}

bool excluded_by_traits(const Source& source, const Candidate& candidate) {
  const NamingCondition* c = naming_condition(source, candidate.type);
  return c && std::find(candidate.traits.begin(), candidate.traits.end(), c->trait) != candidate.traits.end();
}

// A source's reads are kept under its name and, for a follow, the listings it follows (the same
// operation may be read for the items of several listings).
std::string read_key(const Source& source) {
  std::string key = "references:" + source.name();
  // The same operation asked in another scope (WAF's CloudFront web ACLs) is another read.
  if (!source.input.empty()) key += nlohmann::json(source.input).dump();
  for (const SourceFollow* f = source.follows ? &*source.follows : nullptr; f; f = f->follows.get())
    key += "<" + (f->service.empty() ? source.service : f->service) + ":" + f->operation;
  return key;
}

// The reads of every source that can name a type in a region, in table order.
}  // namespace

struct TypeReads {
  std::vector<std::pair<std::size_t, std::shared_ptr<const SourceRead>>> reads;
};

namespace {

struct Matcher {
  const Candidate& candidate;
  std::vector<std::string> keys;
  std::unordered_set<std::string> key_set;
  std::string region = "";  // the candidate's, where known
};

// Whether a service is where resources of the type live (its reads of a resource name that resource).
bool own_service(ResourceType type, const std::string& service) {
  switch (type) {
    case ResourceType::INSTANCE:
    case ResourceType::IMAGE:
    case ResourceType::SNAPSHOT:
    case ResourceType::VOLUME:
    case ResourceType::SECURITY_GROUP:
    case ResourceType::NAT_GATEWAY:
      return service == "ec2";
    case ResourceType::FUNCTION:
      return service == "lambda";
    case ResourceType::LOG_GROUP:
      return service == "logs";
    case ResourceType::BUCKET:
      return service == "s3";
    case ResourceType::TABLE:
      return service == "dynamodb";
    case ResourceType::REPOSITORY:
    case ResourceType::IMAGE_DIGEST:
      return service == "ecr";
    case ResourceType::SECRET:
      return service == "secretsmanager";
    case ResourceType::DATABASE:
      return service == "rds";
    case ResourceType::ENDPOINT:
      return service == "sagemaker";
    case ResourceType::LOAD_BALANCER:
      return service == "elbv2" || service == "elb";
    case ResourceType::CLUSTER:
      return false;  // several services' clusters: by ARN only
  }
  return false;
}

void match_source(const Source& source, const SourceRead& read, const Matcher& m, Usage& usage) {
  const ResourceType type = m.candidate.type;
  struct Found {
    std::size_t field, seq;
    const std::string* referrer;
    bool item_referrer;
    const std::string* value;
    bool possible;  // found by a possible-use key ("Q<type>|<name>")
    bool grant;     // the candidate's own policy lets another account act on it
  };
  std::vector<Found> found;
  // The names completed at deploy or run time whose fixed parts the candidate's name matches.
  std::vector<std::string> matched;
  for (const auto& p : read.patterns)
    if (parts::pattern_matches(p.substr(1), m.candidate.id)) matched.push_back(p);
  const std::vector<std::string>* lists[] = {&m.keys, &matched};
  for (const auto* list : lists) {
    for (const auto& k : *list) {
      auto it = read.keys.find(k);
      if (it == read.keys.end()) continue;
      // A field that names the type only by a distinctive identifier takes no name or address for it.
      const bool distinctive = k[0] == 'A' || k[0] == 'D' || k.rfind("=arn:", 0) == 0 ||
                               (k[0] == '=' && distinctive_id(k.substr(1)));
      for (const auto& hit : it->second) {
        const SourceField& field = source.fields[hit.field];
        if (field.names(type) && (distinctive || !field.names_by_id_only(type)))
          found.push_back(
              {hit.field, hit.seq, &hit.referrer, hit.item_referrer, &hit.value, k[0] == 'Q' || k[0] == 'R', hit.grant});
      }
    }
  }
  // The uses first: where the same referrer's field also names it for sure, a possible use is not told.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return std::tie(a.possible, a.field, a.seq) < std::tie(b.possible, b.field, b.seq);
  });
  std::set<std::pair<std::size_t, std::string>> told;
  std::map<std::string, bool> itself;  // referrer -> whether it is the candidate
  for (const auto& f : found) {
    if (!told.emplace(f.field, *f.referrer).second) continue;
    // What a resource says of itself (a bucket's policy naming the bucket, a group's rule naming the
    // group, a bucket logging into itself) is no dependent; another resource that shares its name is
    // one (a metric filter named like the log group it reads uses the group).
    // The referrer is the candidate when it is the candidate's ARN (in any usual form), or its id in
    // the candidate's own service where the id says what it is: an AWS id with its kind in front
    // ("sg-..."), or the item a per-item read was made for (a bucket's per-bucket reads name the bucket
    // by its name). A name alone could be another kind's (a launch template named like a group).
    auto [self, fresh] = itself.emplace(*f.referrer, false);
    if (fresh) {
      self->second = *f.referrer == m.candidate.id && own_service(m.candidate.type, source.service) &&
                     (f.item_referrer || distinctive_id(m.candidate.id));
      for (const auto& k : value_keys(*f.referrer))
        if (k.rfind('A', 0) == 0 && m.key_set.count(k)) self->second = true;
    }
    // A grant is told of the candidate itself: another account may use it.
    if (self->second && !f.grant) continue;
    const SourceField& field = source.fields[f.field];
    add_reference(f.possible ? usage.possible : usage.references, {.service = source.service,
                                     .operation = source.name(),
                                     .resource = *f.referrer,
                                     .field = field.path,
                                     .outcome = field.outcome,
                                     .value = *f.value});
  }
}

bool names_candidate(const std::unordered_set<std::string>& names, const Matcher& m) {
  for (const auto& k : m.keys)
    if (names.count(k)) return true;
  return false;
}

// What of a source could not be read: unread for the candidate, or set aside where what AWS lets the
// source name rules the candidate out (its traits, an item of another region): still told and counted,
// never dropped, but leaving the verdict to the other sources.
void unread_of_source(const Source& source, const SourceRead& read, const Matcher& m, Usage& usage) {
  const bool ruled_out = excluded_by_traits(source, m.candidate);
  auto add_to = [](std::vector<UnreadSource>& to, UnreadSource u) {
    if (std::find(to.begin(), to.end(), u) == to.end()) to.push_back(std::move(u));
  };
  auto add = [&](UnreadSource u, bool set_aside) {
    add_to(set_aside ? usage.set_aside : usage.unread, std::move(u));
  };
  if (read.failed) add(*read.failed, ruled_out);
  // Failed parts, one entry per operation and reason.
  struct Group {
    std::string operation, reason, under;
    bool refused = false;
    std::vector<std::string> labels;
    std::size_t count = 0;
    bool parameters = false, narrowed = true;
    bool set_aside = false;
  };
  std::vector<Group> groups;
  for (const auto& p : read.partial) {
    if (std::find(p.types.begin(), p.types.end(), m.candidate.type) == p.types.end()) continue;
    if (p.names && !names_candidate(*p.names, m)) continue;
    // An item of another region, where AWS keeps what its documents name to its own region.
    const NamingCondition* c = naming_condition(source, m.candidate.type);
    const bool set_aside = ruled_out || (c && c->same_region && p.operation == source.name() &&
                                         !p.region.empty() && !m.region.empty() && p.region != m.region);
    auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) {
      return x.operation == p.operation && x.reason == p.reason && x.under == p.under &&
             x.refused == p.refused && x.set_aside == set_aside;
    });
    if (g == groups.end())
      g = groups.insert(groups.end(), Group{.operation = p.operation,
                                            .reason = p.reason,
                                            .under = p.under,
                                            .refused = p.refused,
                                            .set_aside = set_aside});
    g->labels.push_back(p.label);
    g->count += p.count;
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
    } else if (g.refused) {
      // The summary tells the resource as refusing (refused_by, REFUSED_BY_RESOURCE), not the role as lacking
      // the action.
      detail = std::string(REFUSED_DETAIL) + " " + told + " (" + std::to_string(g.count) + " item(s) of " +
               read.listing + "); the role may read the others";
    } else if (!g.under.empty()) {
      detail = "not read for " + std::to_string(g.count) + " item(s) of " + g.under + " (" + told +
               "), and the listing does not say what they name";
    } else if (g.narrowed) {
      detail = "not read for " + std::to_string(g.count) + " item(s) of " + read.listing +
               " that name the resource (" + told + ")";
    } else {
      detail = "not read for " + std::to_string(g.count) + " of " + std::to_string(read.items) +
               " items of " + read.listing + " (" + told + "), and the listing does not say what they name";
    }
    add({.operation = g.operation, .reason = g.reason, .detail = detail, .refused_by = g.refused ? told : ""},
        g.set_aside);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------

std::string ReferenceMap::account_in(const std::string& region) const {
  const auto twelve_digits = [](const std::string& id) {
    return id.size() == 12 &&
           std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
  };
  if (twelve_digits(account_id_)) return account_id_;
  const auto asked = core::shared_call(session_, reads_, region, "sts", "GetCallerIdentity", Json::object());
  if (asked->error || asked->pages.empty()) return account_id_;
  const std::string answered = json_string(asked->pages.front(), "Account").value_or("");
  return twelve_digits(answered) ? answered : account_id_;
}

ReferenceMap::ReferenceMap(::aws::Session& session, std::string account_id, core::SharedReads& reads)
    : session_(session), account_id_(std::move(account_id)), reads_(reads) {}

ReferenceMap::ReferenceMap(::aws::Session& session, std::string account_id, core::SharedReads& reads,
                           std::shared_ptr<const SourceTable> table)
    : session_(session), account_id_(std::move(account_id)), reads_(reads), table_(std::move(table)) {}

namespace {
// Where the account scan keeps the regions enabled for the account among its shared reads, and how to
// read them (set_enabled_regions).
constexpr const char* ENABLED_REGIONS = "references:enabled-regions";
constexpr const char* ENABLED_REGIONS_READER = "references:enabled-regions-reader";
// Where it keeps a region's access points (reading::read_access_points) and the account's Multi-Region
// Access Points.
constexpr const char* ACCESS_POINTS = "references:access-points";
constexpr const char* MULTI_REGION_ACCESS_POINTS = "references:multi-region-access-points";

struct RegionsReader {
  std::function<std::vector<std::string>()> read;
};
constexpr const char* SCANNED_REGIONS = "references:scanned-regions";
struct ScannedRegions {
  std::vector<std::string> regions;
};

}  // namespace

// The enabled regions as the map found them: the list (none when nobody said: a candidate's own region
// alone), or why it could not be read.
struct EnabledRegions {
  std::vector<std::string> regions;
  std::optional<UnreadSource> failed;
};

namespace {

// Whether other regions' services may use a resource of the type (by its ARN, URI, DNS name, or a
// bucket by its name; an instance by its addresses too, which a resolver rule or a target group reaches
// over peering or a transit gateway): every type but those only their own region's resources name.
bool used_across_regions(ResourceType type) {
  switch (type) {
    case ResourceType::VOLUME:
    case ResourceType::SECURITY_GROUP:
    case ResourceType::NAT_GATEWAY:
      return false;
    // Launch settings take images of their own region only, but a runbook's copy step names its source
    // image (or snapshot) in the region beside it (names_from_afar reads only such fields afar).
    default:
      return true;
  }
}

// Whether a source read in another region can name a resource of the type there: a field of the type
// that holds what carries the resource's region (an ARN, a registry URI, a DNS name; documents and
// text are searched for those), or any field of a bucket's (one namespace for every region). A bare
// name or id of another type names its own region's resource only. A global source is read once for
// every region already. A field that names the type only by its id (SourceField::by_id_only) names it
// from its own region only: an id is no key another region's candidate is named by.
bool names_from_afar(const Source& source, ResourceType type) {
  if (source.global || source.own_region) return false;
  for (const auto& f : source.fields) {
    if (!f.names(type) || f.names_by_id_only(type)) continue;
    if (type == ResourceType::BUCKET) return true;
    if (f.kind != FieldKind::ID && f.kind != FieldKind::NAME && f.kind != FieldKind::SSM_IMAGE) return true;
  }
  return false;
}

// The keys by which another region's service names the candidate: what carries the region (an ARN's
// parts, a registry URI, a DNS name), an address; a bucket's name too. A bare name, written as it is or
// as an API parameter, is another region's own resource.
std::vector<std::string> far_keys(const Candidate& candidate, const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) {
    const bool bare = k.rfind('=', 0) == 0 || k.rfind('P', 0) == 0 || k.rfind('Q', 0) == 0;
    if (candidate.type == ResourceType::BUCKET || !bare || k.rfind("=arn:", 0) == 0 ||
        k.find(".dkr.ecr.") != std::string::npos)
      out.push_back(k);
  }
  return out;
}

// An unread source kept as unknown, or as closed when the organization closed its service whole in the
// region it was read in (Closures::service_closed; then told with that region: `where` when it names
// none). Items of a listing that was read, refused one by one, stay unknown whatever refused them: the
// listing shows they exist, and a policy that keeps the scanner from reading them does not stop them
// naming the candidate. One action the organization refuses among answered reads of its service is an
// ordinary refusal: unknown, with what to grant.
void keep_unread(Usage& usage, UnreadSource u, const std::string& where, bool closed) {
  if (closed) {
    if (u.region.empty()) u.region = where;
    if (std::find(usage.closed.begin(), usage.closed.end(), u) == usage.closed.end())
      usage.closed.push_back(std::move(u));
    return;
  }
  if (std::find(usage.unread.begin(), usage.unread.end(), u) == usage.unread.end())
    usage.unread.push_back(std::move(u));
}

static_assert(std::string_view(REFUSED_BY_RESOURCE) == core::failure_verdict::REFUSED_BY_RESOURCE,
              "the map records a resource's refusal under the code the classifier reads");

// The service of an operation as the map names it ("lambda" of "lambda:ListFunctions").
std::string service_of(const std::string& operation) { return operation.substr(0, operation.find(':')); }

// Whether the organization closed the region whole (Closures::region_closed) and a source of the type
// read there was kept from it (the account's global ones aside, read in their home region): told as the
// region. What answered there (an action its guardrail leaves open) is used all the same.
bool closed_region(const TypeReads& reads, const std::vector<Source>& sources, const Closures& closures,
                   const std::string& region) {
  if (!closures.region_closed(region)) return false;
  for (const auto& [i, read] : reads.reads)
    if (!sources[i].global && read->failed && core::failure_verdict::of_name(read->failed->reason).by_organization())
      return true;
  return false;
}
}  // namespace

void set_enabled_regions(core::SharedReads& reads, std::vector<std::string> regions) {
  set_enabled_regions(reads, [regions = std::move(regions)] { return regions; });
}

void set_scanned_regions(core::SharedReads& reads, std::vector<std::string> regions) {
  reads.get_account_wide<ScannedRegions>(SCANNED_REGIONS, [&] { return ScannedRegions{std::move(regions)}; });
}

std::optional<std::vector<std::string>> scanned_regions(core::SharedReads& reads) {
  const auto set = reads.peek<ScannedRegions>(core::SharedReads::ACCOUNT_WIDE, SCANNED_REGIONS);
  if (!set) return std::nullopt;
  return set->regions;
}

void set_enabled_regions(core::SharedReads& reads, std::function<std::vector<std::string>()> read) {
  reads.get_account_wide<RegionsReader>(ENABLED_REGIONS_READER,
                                        [&] { return RegionsReader{std::move(read)}; });
}

// Sources read at once by the reads of other regions made ahead (ReferenceMap::read_far), over every
// region: half the process's helper threads.
constexpr std::size_t FAR_READS_AT_ONCE = core::MAX_HELPER_THREADS / 2;

std::string ReferenceMap::type_reads_key(ResourceType type, bool afar) {
  return std::string(afar ? "references-from-afar:" : "references-of-type:") + to_text(type);
}

// The reads of a type in a region: every source that can name it there, or (afar) those that can name
// it from there for a candidate of another region. Found with one look once made (a rule asks per
// candidate).
std::shared_ptr<const TypeReads> ReferenceMap::type_reads(ResourceType type, const std::string& in, bool afar,
                                                          std::size_t width) const {
  const std::shared_ptr<const SourceTable> table = table_ ? table_ : source_table();
  const auto& sources = table->sources;
  const std::string key = type_reads_key(type, afar);
  if (auto made = reads_.peek<TypeReads>(in, key)) return made;
  // The sources offered where they would be read (a service not offered in the region names nothing
  // there).
  TypeReads fresh;
  for (auto i : table->sources_naming(type))
    if (sources[i].offered_in(in) && (!afar || names_from_afar(sources[i], type))) fresh.reads.emplace_back(i, nullptr);
  // Sources read once for the account or the region (a listing, an account's setting) start before
  // those that follow a listing with a read per item: a follow's per-item stream (a configuration of
  // each of thousands of buckets) holds its worker for minutes, and a type has several times
  // SOURCE_READS_AT_ONCE sources, so a once-read source handed out after the follows would wait for
  // their streams. The reads are still kept in table order.
  std::vector<std::size_t> start_order(fresh.reads.size());
  std::iota(start_order.begin(), start_order.end(), std::size_t{0});
  std::stable_partition(start_order.begin(), start_order.end(),
                        [&](std::size_t k) { return !sources[fresh.reads[k].first].follows; });
  // As wide as threads are free, asked again after each source: a region begun while every helper
  // thread was busy (every region's reads go side by side) widens as they come free, instead of
  // reading its sources one after another.
  core::for_each_at_once(
      start_order.size(), [width] { return width; },
      [&](std::size_t n) {
        const std::size_t k = start_order[n];
        const Source& s = sources[fresh.reads[k].first];
        fresh.reads[k].second =
            s.global ? reads_.get_account_wide<SourceRead>(read_key(s),
                                                           [&] {
                                                             return read_source(session_, reads_, s, s.home_region_for(in),
                                                                                s.needs_account_id ? account_in(in) : account_id_);
                                                           })
                     : reads_.get<SourceRead>(in, read_key(s), [&] {
                         return read_source(session_, reads_, s, in, s.needs_account_id ? account_in(in) : account_id_);
                       });
      });
  // Whoever keeps it first, the reads are the same ones.
  return reads_.get<TypeReads>(in, key, [&] { return std::move(fresh); });
}

std::shared_ptr<const EnabledRegions> ReferenceMap::enabled_regions() const {
  return reads_.get_account_wide<EnabledRegions>(ENABLED_REGIONS, [&] {
    EnabledRegions out;
    const auto reader = reads_.peek<RegionsReader>(core::SharedReads::ACCOUNT_WIDE, ENABLED_REGIONS_READER);
    if (!reader) return out;
    try {
      out.regions = reader->read();
    } catch (const std::exception& e) {
      out.failed = UnreadSource{.operation = "ec2:DescribeRegions",
                                .reason = core::failure_verdict::name_of(e),
                                .detail = std::string(OTHER_REGIONS_NOT_READ) +
                                          "the account's enabled regions could not be listed"};
    }
    return out;
  });
}

void ReferenceMap::read_far(const std::vector<std::string>& scanned, const std::vector<ResourceType>& types) const {
  std::vector<ResourceType> far_types;
  for (auto t : types)
    if (used_across_regions(t) && std::find(far_types.begin(), far_types.end(), t) == far_types.end())
      far_types.push_back(t);
  if (far_types.empty() || scanned.empty()) return;
  const auto enabled = enabled_regions();
  // Every region enabled in the scanned regions' partitions: each is another region to a candidate of
  // some scanned region, but for the one region a scan of one region covers.
  std::set<std::string> partitions;
  for (const auto& r : scanned) partitions.insert(partition_of_region(r));
  std::vector<std::string> places;
  for (const auto& r : enabled->regions)
    if (partitions.count(partition_of_region(r)) && !(scanned.size() == 1 && r == scanned.front()) &&
        std::find(places.begin(), places.end(), r) == places.end())
      places.push_back(r);
  // A share of the helper threads for each region, so that the scanned regions' rules, beside them,
  // still find threads for their own reads.
  const std::size_t width = std::max<std::size_t>(2, FAR_READS_AT_ONCE / std::max<std::size_t>(1, places.size()));
  // Every region side by side, each at its own rates; a region's types one after another (they share
  // most of their sources, each read once), each type's sources as wide as threads are free.
  core::for_each_at_once(
      places.size(), [&] { return places.size(); },
      [&](std::size_t k) {
        const ::aws::pacing::FarReads far(places[k]);
        for (auto t : far_types) type_reads(t, places[k], true, width);
      });
}

Usage ReferenceMap::usage(const std::string& region, const Candidate& candidate) const {
  return usage(region, std::vector<Candidate>{candidate}).front();
}

std::vector<Usage> ReferenceMap::usage(const std::string& region,
                                       const std::vector<Candidate>& candidates) const {
  const std::shared_ptr<const SourceTable> table = table_ ? table_ : source_table();
  const auto& sources = table->sources;

  auto key_of = [](ResourceType type, bool afar) { return type_reads_key(type, afar); };
  auto reads_of = [&](ResourceType type, const std::string& in, bool afar) { return type_reads(type, in, afar, SOURCE_READS_AT_ONCE); };

  std::set<ResourceType> types;
  bool afar = false;
  for (const auto& c : candidates) {
    types.insert(c.type);
    afar = afar || used_across_regions(c.type);
  }
  // The candidate's region first, then every other region enabled for the account in its partition,
  // whatever regions the scan covers, for the types another region can name.
  std::vector<std::string> places = {region};
  std::optional<UnreadSource> regions_unread;
  if (afar) {
    const auto enabled = enabled_regions();
    regions_unread = enabled->failed;
    for (const auto& other : enabled->regions)
      if (other != region && partition_of_region(other) == partition_of_region(region) &&
          std::find(places.begin(), places.end(), other) == places.end())
        places.push_back(other);
  }
  // Every region's reads side by side (each region has rates of its own), under the scan's one time
  // limit (SharedReads::deadline); those made before are found at once.
  std::vector<std::map<ResourceType, std::shared_ptr<const TypeReads>>> got(places.size());
  std::vector<std::pair<std::size_t, ResourceType>> wanted;
  for (std::size_t k = 0; k < places.size(); ++k)
    for (auto type : types) {
      if (k > 0 && !used_across_regions(type)) continue;
      auto& slot = got[k][type];
      slot = reads_.peek<TypeReads>(places[k], key_of(type, k > 0));
      if (!slot) wanted.emplace_back(k, type);
    }
  // A bucket is also named through its access points, which live in its own region, and through the
  // account's Multi-Region Access Points (of the aws partition): their reads go beside the others.
  const bool buckets = types.count(ResourceType::BUCKET) > 0;
  const bool multi_region = buckets && partition_of_region(region) == "aws";
  std::vector<std::shared_ptr<const reading::AccessPoints>> access_points(2);
  const std::size_t access_point_reads = buckets ? (multi_region ? 2 : 1) : 0;
  const std::size_t reads_wanted = wanted.size() + access_point_reads;
  core::for_each_at_once(reads_wanted, [&] { return reads_wanted; }, [&](std::size_t w) {
    if (w == wanted.size()) {
      access_points[0] = reads_.get<reading::AccessPoints>(region, ACCESS_POINTS, [&] {
        return reading::read_access_points(session_, reads_, region, account_in(region));
      });
      return;
    }
    if (w == wanted.size() + 1) {
      access_points[1] = reads_.get_account_wide<reading::AccessPoints>(MULTI_REGION_ACCESS_POINTS, [&] {
        return reading::read_multi_region_access_points(session_, reads_, account_id_);
      });
      return;
    }
    const auto [k, type] = wanted[w];
    // A progress display tells which other regions the scan waits on, and for how long.
    std::optional<::aws::pacing::FarReads> far;
    if (k > 0) far.emplace(places[k]);
    got[k].at(type) = reads_of(type, places[k], k > 0);
  });

  // What the reads told of each service in each region, for the closures (the scan's own client tells
  // them of the rules' reads too). A service whose one read tried there was refused by the organization
  // gets one read of another of its sources: an answer shows one action aimed at, not a closed service.
  const auto closures = closures_of(reads_);
  const auto note = [&](const std::string& place, const SourceRead& read, const Source& s) {
    if (s.global) return;
    if (read.failed)
      closures->failed(place, service_of(read.failed->operation), read.failed->operation.substr(
                                                                   read.failed->operation.find(':') + 1),
                       read.failed->reason);
    else
      closures->answered(place, s.service, s.operation);
  };
  for (std::size_t k = 0; k < places.size(); ++k)
    for (const auto& [type, type_reads] : got[k])
      for (const auto& [i, read] : type_reads->reads) note(places[k], *read, sources[i]);
  // Whether a source that failed there was closed by the organization: a read not sent for a closure, or
  // refused with the organization's words where its service (or region) is judged closed. The judgement
  // is made before the source is told (the scan's client made it when the refusal came; here when the
  // read was made on another session), so it is the same whatever order the rules run in.
  const auto closed_there = [&](const std::string& place, const std::string& operation, const std::string& reason) {
    const auto verdict = core::failure_verdict::of_name(reason);
    if (verdict.closed()) return true;
    if (!verdict.by_organization()) return false;
    return closures->judge(place, service_of(operation));
  };

  std::vector<Usage> out;
  out.reserve(candidates.size());
  for (const auto& c : candidates) {
    Usage usage;
    Matcher m{.candidate = c, .keys = candidate_keys(c, region, account_id_), .region = region};
    for (auto& k : possible_keys(c)) m.keys.push_back(std::move(k));
    for (const auto& points : access_points) {
      if (c.type != ResourceType::BUCKET || !points) continue;
      // What names one of its access points names the bucket; without their read, any of them might.
      if (points->failed) {
        UnreadSource failed = *points->failed;
        if (points == access_points[1] && region != reading::MULTI_REGION_ACCESS_POINTS_REGION)
          failed.region = reading::MULTI_REGION_ACCESS_POINTS_REGION;
        const std::string where = failed.region.empty() ? region : failed.region;
        closures->failed(where, service_of(failed.operation), failed.operation.substr(failed.operation.find(':') + 1),
                         failed.reason);
        const bool closed = closed_there(where, failed.operation, failed.reason);
        keep_unread(usage, std::move(failed), region, closed);
      }
      if (auto it = points->keys_by_bucket.find(c.id); it != points->keys_by_bucket.end())
        m.keys.insert(m.keys.end(), it->second.begin(), it->second.end());
    }
    m.key_set.insert(m.keys.begin(), m.keys.end());
    for (const auto& [i, read] : got[0].at(c.type)->reads) {
      match_source(sources[i], *read, m, usage);
      Usage unread;
      unread_of_source(sources[i], *read, m, unread);
      for (auto& u : unread.unread) {
        const bool closed =
            read->failed && u == *read->failed && !sources[i].global && closed_there(region, u.operation, u.reason);
        keep_unread(usage, std::move(u), region, closed);
      }
      // Set aside for this candidate, yet a read that failed: counted and told all the same.
      for (auto& u : unread.set_aside) usage.set_aside.push_back(std::move(u));
    }
    if (used_across_regions(c.type)) {
      // Regions not known leave unknown only what some source could name from another region.
      if (regions_unread) {
        const auto& naming = table->sources_naming(c.type);
        if (std::any_of(naming.begin(), naming.end(),
                        [&](std::size_t i) { return names_from_afar(sources[i], c.type); }))
          usage.unread.push_back(*regions_unread);
      }
      // Another region's service names this one only by what carries the region.
      Matcher far{.candidate = c, .keys = far_keys(c, m.keys)};
      far.key_set.insert(far.keys.begin(), far.keys.end());
      for (std::size_t k = 1; k < places.size(); ++k)
        for (const auto& [i, read] : got[k].at(c.type)->reads) {
          match_source(sources[i], *read, far, usage);
          // What it could not read leaves unknown only what it could name from there (the far keys),
          // told as that region's.
          Usage unread;
          unread_of_source(sources[i], *read, far, unread);
          for (auto& u : unread.unread) {
            const bool closed =
                read->failed && u == *read->failed && !sources[i].global && closed_there(places[k], u.operation, u.reason);
            u.region = places[k];
            keep_unread(usage, std::move(u), places[k], closed);
          }
          for (auto& u : unread.set_aside) {
            u.region = places[k];
            usage.set_aside.push_back(std::move(u));
          }
        }
    }
    // A region where every service that could name it is closed is told as the region.
    for (std::size_t k = 0; k < places.size(); ++k)
      if ((k == 0 || used_across_regions(c.type)) && closed_region(*got[k].at(c.type), sources, *closures, places[k]))
        usage.closed_regions.push_back(places[k]);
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

// The reads a plan declares, each operation of a service once (the first note given for it stands), in
// the order first added.
class PlannedCalls {
 public:
  void add(const std::string& service, const std::string& operation, const std::string& pattern,
           const std::string& note) {
    if (seen_.emplace(service, operation).second)
      out_.emplace_back(service, snake_case(operation), pattern, 1, note);
  }
  std::vector<core::rehearsal::ApiCallDescriptor> take() { return std::move(out_); }

 private:
  std::vector<core::rehearsal::ApiCallDescriptor> out_;
  std::set<std::pair<std::string, std::string>> seen_;
};

// "whose dataProtectionStatus is ACTIVATED": a follow's "when" as people read it.
std::string when_text(const Json& when) {
  std::string out;
  for (const auto& [member, texts] : when.items()) {
    out += out.empty() ? "whose " : " and whose ";
    out += member + " is ";
    std::size_t n = 0;
    for (const auto& t : texts) out += (n++ ? " or " : "") + (t.is_string() ? t.get<std::string>() : t.dump());
  }
  return out;
}

// A source's reads as the plan declares them: its listing (each of a chain's, the first once, the
// others per item of the one before) and its per-item read.
void add_source_calls(const Source& s, PlannedCalls& calls) {
  const std::string shared = s.global ? core::rehearsal::PER_ACCOUNT_SHARED : core::rehearsal::PER_REGION_SHARED;
  const std::string once = s.global ? "once per account" : "once per region";
  if (!s.follows) {
    calls.add(s.service, s.operation, shared, "What uses what: read " + once + " and shared by every rule");
    return;
  }
  std::vector<const SourceFollow*> chain;
  for (const SourceFollow* f = &*s.follows; f; f = f->follows.get()) chain.insert(chain.begin(), f);
  for (std::size_t level = 0; level < chain.size(); ++level) {
    const SourceFollow& f = *chain[level];
    // A later listing names the one it follows ("per item of ecs:ListClusters"): what one item is.
    const SourceFollow* before = level == 0 ? nullptr : chain[level - 1];
    const std::string before_name =
        before ? (before->service.empty() ? s.service : before->service) + ":" + before->operation : "";
    calls.add(f.service.empty() ? s.service : f.service, f.operation, level == 0 ? shared : "per_resource",
              "What uses what: listing for " + s.name() + ", read " +
                  (level == 0 ? once : "per item of " + before_name + ", " + once) +
                  " and shared by every rule");
  }
  // A read made only for the items its follow's "when" picks (a log group whose data protection is on,
  // a function packaged as an image) is no read of every item.
  const bool some = !s.follows->when.empty();
  // Over a global listing of every region's items (S3's buckets): every item's, or, where AWS keeps what
  // it names in the item's own region, only the scanned regions' items (Source::own_region).
  const std::string items = s.global && s.follows->follows == nullptr
                                ? (s.own_region ? ", for the items of the scanned regions only" : ", for the items of every region")
                                : "";
  calls.add(s.service, s.operation, some ? "per_resource_conditional" : "per_resource",
            "What uses what: one read per item of " +
                (s.follows->service.empty() ? s.service : s.follows->service) + ":" + s.follows->operation +
                ", " + once + items + (some ? ", only for the items " + when_text(s.follows->when) : ""));
}
}  // namespace

std::vector<core::rehearsal::ApiCallDescriptor> far_source_calls(const std::vector<ResourceType>& types,
                                                                 const std::string& region) {
  const auto table = source_table();
  PlannedCalls calls;
  // As usage() reads them: the sources of a type used across regions that can name it from there,
  // where their service is offered.
  for (const auto& s : table->sources) {
    if (!s.offered_in(region)) continue;
    const bool far = std::any_of(types.begin(), types.end(),
                                 [&](ResourceType t) { return used_across_regions(t) && names_from_afar(s, t); });
    if (far) add_source_calls(s, calls);
  }
  return calls.take();
}

std::vector<core::rehearsal::ApiCallDescriptor> source_calls(const std::vector<ResourceType>& types) {
  const auto table = source_table();
  PlannedCalls calls;
  bool parameters = false;
  for (const auto& s : table->sources) {
    if (!names_any(s, types)) continue;
    add_source_calls(s, calls);
    parameters = parameters || s.resolves_parameters();
  }
  if (parameters)
    calls.add("ssm", "GetParameters", "per_resource",
              "What uses what: resolves the SSM parameters launch settings take images from, and those templates "
              "resolve values from at deploy time (10 per call)");
  if (std::find(types.begin(), types.end(), ResourceType::BUCKET) != types.end()) {
    calls.add(
        "s3control", "ListAccessPoints", core::rehearsal::PER_REGION_SHARED,
        "What uses what: the account's access points, read once per region and shared by every rule: what "
        "names an access point (its ARN, alias or host) names its bucket");
    calls.add(
        "s3control", "ListMultiRegionAccessPoints", core::rehearsal::PER_ACCOUNT_SHARED,
        "What uses what: the account's Multi-Region Access Points, read once per account (in us-west-2, "
        "where "
        "AWS answers it) and shared by every rule: what names one names its buckets");
  }
  return calls.take();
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
    for (const SourceFollow* f = s.follows ? &*s.follows : nullptr; f; f = f->follows.get())
      add(f->iam_action);
    add(s.iam_action);
    parameters = parameters || s.resolves_parameters();
  }
  if (parameters) add("ssm:GetParameters");
  if (std::find(types.begin(), types.end(), ResourceType::BUCKET) != types.end()) {
    add(iam_action_for("s3control", "ListAccessPoints"));             // s3:ListAccessPoints
    add(iam_action_for("s3control", "ListMultiRegionAccessPoints"));  // s3:ListMultiRegionAccessPoints
  }
  return out;
}

}  // namespace drossmark::references
