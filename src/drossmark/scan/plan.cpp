// The dry run's plan of AWS calls, permissions and costs (plan.hpp).
#include "drossmark/scan/plan.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>

#include "aws/pacing.hpp"
#include "drossmark/core/region_codes.hpp"
#include "drossmark/core/rehearsal.hpp"
#include "drossmark/references/far_calls.hpp"
#include "drossmark/references/reference_map.hpp"
#include "drossmark/references/source_table.hpp"
#include "drossmark/scan/errors.hpp"
#include "drossmark/scan/identity.hpp"
#include "drossmark/scan/policy.hpp"
#include "drossmark/util/numbers.hpp"
#include "drossmark/util/text.hpp"

namespace drossmark::scan::plan {
namespace {
using core::region_codes::default_enabled_regions;
using errors::UsageError;

std::vector<std::string> planned_regions(const ScanRequest& req, const services::Services& services,
                                         const Notes& note) {
  std::vector<std::string> regions = req.regions.regions;
  if (req.regions.all) {
    regions = default_enabled_regions();
    note("Planning the " + std::to_string(regions.size()) +
         " regions AWS enables by default; the account may have enabled others.");
  } else if (regions.empty()) {
    std::optional<std::string> configured;
    try {
      configured = services.configured_region({.profile = req.profile});
    } catch (const std::exception&) {
      // A dry run needs no configuration; an unreadable one only leaves the region unknown.
    }
    identity::check_configured_region(configured);
    if (configured) {
      regions = {*configured};
    } else {
      regions = default_enabled_regions();
      note("No region named or configured: planning the " + std::to_string(regions.size()) +
           " regions AWS enables by default.");
    }
  }
  return regions;
}

// The regions a scan reads beside the planned ones, for what their services can name of the planned
// regions' resources: every region enabled for the account in the planned regions' partitions. The plan
// makes no AWS call, so it counts those AWS enables by default.
std::vector<std::string> other_regions(const std::vector<std::string>& planned) {
  std::set<std::string> partitions;
  for (const auto& r : planned) partitions.insert(references::partition_of_region(r));
  std::vector<std::string> out;
  for (const auto& r : default_enabled_regions())
    if (partitions.count(references::partition_of_region(r)) &&
        std::find(planned.begin(), planned.end(), r) == planned.end())
      out.push_back(r);
  return out;
}

// Without a cost model nothing is priced. The plan keeps its numbers (callers read numbers: a cost of
// 0 and bounds of 0.0, as the planner gives them) and says in a key of its own, and on the error
// stream, that they are not an estimate.
void leave_unpriced(Json& doc, const Notes& note) {
  long long billable = 0;
  for (const auto& entry : doc["api_calls"])
    for (const auto& call : entry["calls"])
      if (call.value("billable", false)) ++billable;
  doc["summary"]["cost_estimate"] = "not estimated";
  note("Cost not estimated: " +
       counted_text(static_cast<std::size_t>(billable), "billable call", "billable calls") +
       " planned; --cost-model FILE prices them.");
}

namespace rehearsal = core::rehearsal;

// What one AWS call takes to come back, typically: tens to hundreds of milliseconds.
constexpr double TYPICAL_ROUND_TRIP_SECONDS = 0.1;

// Per-item reads the dry run's note names.
constexpr std::size_t SLOWEST_TOLD = 3;

constexpr std::string_view FIXED_PART_ONLY =
    "not known before the scan: the fixed part, plus each per-item read's time per listed resource for every "
    "resource the account holds, plus a listing's further pages";

// The reference map's reads as its planning helper declares them (references::source_calls): its
// listings shared per region or account, its per-item reads under its own note.
constexpr std::string_view MAP_NOTE = "What uses what:";
bool is_map_read(const rehearsal::ApiCallDescriptor& d) {
  return d.call_pattern() == rehearsal::PER_REGION_SHARED ||
         d.call_pattern() == rehearsal::PER_ACCOUNT_SHARED || d.note().rfind(MAP_NOTE, 0) == 0;
}
bool is_listing(const rehearsal::ApiCallDescriptor& d) {
  return d.call_pattern() == rehearsal::PER_REGION_SHARED ||
         d.call_pattern() == rehearsal::PER_ACCOUNT_SHARED;
}

// Calls made in one region, by (service, operation): what the published rates are applied to.
using RegionCalls = std::map<std::string, std::map<std::pair<std::string, std::string>, long long>>;

// The calls that share one rate (EC2's read actions share one bucket, as do Lambda's control-plane
// calls), as the AWS client paces them.
std::string rate_group(const std::string& service, const std::string& operation) {
  return ::aws::pacing::published_rate(service, pascal_case(operation)).bucket;
}

double rate_limited_seconds(const RegionCalls& calls) {
  double longest = 0.0;
  for (const auto& [region, ops] : calls) {
    std::map<std::string, double> seconds;
    for (const auto& [op, count] : ops)
      seconds[rate_group(op.first, op.second)] +=
          static_cast<double>(count) / published_rate(op.first, op.second);
    for (const auto& [group, s] : seconds) longest = std::max(longest, s);
  }
  return longest;
}

// The pattern of a per-item read made only for the items a rule goes on to judge (an idle function's
// policies, an empty bucket's lifecycle), not for every item listed.
constexpr std::string_view CONDITIONAL = "per_resource_conditional";

// What a rule's resource type calls one item: "lambda:function" -> "function", "logs:log-group" -> "log
// group"; "" for a type of no such form.
std::string resource_noun(const std::string& resource_type) {
  const auto colon = resource_type.find(':');
  if (colon == std::string::npos || colon + 1 >= resource_type.size()) return "";
  std::string noun = resource_type.substr(colon + 1);
  std::replace(noun.begin(), noun.end(), '-', ' ');
  return noun;
}

// What one item of a per-item read is, as people say it: the listing a map read follows ("per item of
// logs:DescribeLogGroups" -> "log group"), else the note's own "per ..." ("Fetch tags per function" ->
// "function"), else "listed resource".
std::string singular(std::string word) {
  auto ends = [&](std::string_view tail) {
    return word.size() > tail.size() && word.compare(word.size() - tail.size(), tail.size(), tail) == 0;
  };
  if (ends("ies")) return word.substr(0, word.size() - 3) + "y";
  if (ends("sses") || ends("ches") || ends("shes") || ends("xes") || ends("liases"))
    return word.substr(0, word.size() - 2);
  if (ends("s") && !ends("ss")) return word.substr(0, word.size() - 1);
  return word;
}

std::string listed_noun(const std::string& listing_operation) {
  std::string name = listing_operation;
  for (const char* verb : {"Describe", "List", "Get"})
    if (name.rfind(verb, 0) == 0) {
      name = name.substr(std::string_view(verb).size());
      break;
    }
  // "LogGroups" -> "log groups", "DBInstances" -> "db instances".
  std::string words;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool upper = std::isupper(static_cast<unsigned char>(c)) != 0;
    const bool next_lower = i + 1 < name.size() && std::islower(static_cast<unsigned char>(name[i + 1])) != 0;
    const bool prev_lower = i > 0 && std::islower(static_cast<unsigned char>(name[i - 1])) != 0;
    if (upper && i > 0 && (prev_lower || next_lower)) words += ' ';
    words += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const auto last = words.rfind(' ');
  return last == std::string::npos ? singular(words)
                                   : words.substr(0, last + 1) + singular(words.substr(last + 1));
}

std::string item_noun(const std::string& note, const std::string& fallback = "") {
  if (const auto at = note.find("per item of "); at != std::string::npos) {
    std::string listing = note.substr(at + 12);
    listing = listing.substr(0, listing.find_first_of(", "));
    if (const auto colon = listing.find(':'); colon != std::string::npos)
      if (std::string noun = listed_noun(listing.substr(colon + 1)); !noun.empty()) return noun;
  }
  std::string lower = note;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t at = lower.rfind(" per ");
  if (at != std::string::npos)
    at += 5;
  else if (lower.rfind("per ", 0) == 0)
    at = 4;
  if (at == std::string::npos) return fallback.empty() ? "listed resource" : fallback;
  std::string noun = note.substr(at);
  std::size_t end = noun.size();
  for (const char* stop : {" (", " over ", " in ", " with ", " on ", " of ", " for ", ",", ";", ":"})
    end = std::min(end, noun.find(stop));
  noun = noun.substr(0, end);
  while (!noun.empty() && noun.back() == ' ') noun.pop_back();
  if (noun.rfind("each ", 0) == 0) noun = noun.substr(5);
  if (noun.empty()) return fallback.empty() ? "listed resource" : fallback;
  return noun;
}

// The reader the map's reads are told under.
constexpr const char* MAP_READER = "reference map";

// One row per service and operation read once per listed item, and per kind of item it is read for
// ("per": a metric read per function and per bucket is two rows), over the rules' own calls and the
// map's. every_item: some reader makes it for every item listed, not only for the items it judges
// further.
// every_item_without_candidates: a rule makes it for every item listed, so an account with nothing to
// judge further pays it too (the map reads only where a candidate is present).
struct PerItemRow {
  std::string service, operation, note, per;
  std::vector<std::string> read_by;
  bool every_item = false;
  bool every_item_without_candidates = false;
};

// rule_noun: the kind of item a rule reads it for, by the rule's resource type ("function"), where the
// read's note names none.
// where: "" for the scanned regions' items, else what is added to the noun ("in another region"): the
// items of the regions the scan does not cover. at_once: made whatever the account holds (the map's
// reads of other regions, begun with the scan), not only where a candidate is present.
void add_per_item(std::vector<PerItemRow>& rows, const rehearsal::ApiCallDescriptor& d,
                  const std::string& reader, const std::string& rule_noun = "", const std::string& where = "",
                  bool at_once = false) {
  std::string per = item_noun(d.note(), rule_noun);
  if (!where.empty()) per += " " + where;
  auto it = std::find_if(rows.begin(), rows.end(), [&](const PerItemRow& r) {
    return r.service == d.service() && r.operation == d.operation() && r.per == per;
  });
  if (it == rows.end()) {
    rows.push_back({.service = d.service(), .operation = d.operation(), .note = d.note(), .per = per});
    it = rows.end() - 1;
  }
  if (std::find(it->read_by.begin(), it->read_by.end(), reader) == it->read_by.end())
    it->read_by.push_back(reader);
  if (d.call_pattern() != CONDITIONAL) {
    it->every_item = true;
    if (reader != MAP_READER || at_once) it->every_item_without_candidates = true;
  }
}

// The items of another region a read of the account's one listing is made for too (S3's buckets: one
// listing for every region, each item's own read), unless AWS keeps what it names in the item's own
// region (then only the scanned regions' items are read).
constexpr std::string_view ANY_REGION_ITEMS = "of every region";
constexpr const char* OTHER_REGION = "in another region";

// "5", "5,500", "0.5": a rate as people read it.
std::string rate_words(double rate) {
  if (rate != std::floor(rate)) return float_text(round_half_even(rate, 2));
  std::string digits = std::to_string(static_cast<long long>(rate));
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3)
    digits.insert(static_cast<std::size_t>(i), ",");
  return digits;
}

// Seconds one request takes at a rate, in two significant digits: 0.2, 0.067, 0.0025.
std::string seconds_words(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2g", seconds);
  return buf;
}

Json texts(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// An item's reads that share one of AWS's limits go one after another at its rate: a function's aliases,
// URLs, provisioned concurrency and tags take four turns of the control plane's 15 a second. Added up per
// limit and per kind of item (the rows of per_item_reads), they are what a listed resource costs the scan.
Json rate_limit_groups(const Json& rows) {
  struct Shared {
    std::string rate_limit, per;
    double rate = 0, seconds = 0;
    Json reads = Json::array();
  };
  std::vector<Shared> shared;
  for (const auto& row : rows) {
    const std::string limit = row.at("rate_limit").get<std::string>();
    const std::string per = row.at("per").get<std::string>();
    auto it = std::find_if(shared.begin(), shared.end(),
                           [&](const Shared& g) { return g.rate_limit == limit && g.per == per; });
    if (it == shared.end()) {
      shared.push_back({.rate_limit = limit, .per = per, .rate = row.at("requests_per_second").get<double>()});
      it = shared.end() - 1;
    }
    it->seconds += 1.0 / it->rate;
    it->reads.push_back(row.at("service").get<std::string>() + ":" + row.at("operation").get<std::string>());
  }
  Json groups = Json::array();
  for (auto& g : shared) {
    const std::size_t reads = g.reads.size();
    const std::string time = "+" + seconds_words(g.seconds) + " s per " + g.per + " at " + rate_words(g.rate) +
                             " a second (" +
                             (reads == 1 ? g.reads[0].get<std::string>()
                                         : std::to_string(reads) + " reads sharing " + g.rate_limit) +
                             ")";
    groups.push_back(Json{{"rate_limit", g.rate_limit},
                          {"per", g.per},
                          {"reads", std::move(g.reads)},
                          {"requests_per_item", reads},
                          {"requests_per_second", g.rate},
                          {"seconds_per_item", round_half_even(g.seconds, 6)},
                          {"time", time}});
  }
  return groups;
}

// The plan's rule entries without the map's reads (each rule's own calls, in declaration order), the
// summary's totals and bounds recomputed over what is left exactly as the planner sums them, the map's
// reads once in "reference_map", and the counts and time estimate.
void compact(Json& doc, const ScanRequest& req, const rehearsal::DryRunPlanner& planner,
             const std::vector<std::string>& other_regions) {
  std::map<std::string, const core::detector_core::BaseRule*> by_id;
  for (const auto& r : req.rules) by_id[r->rule_id()] = r.get();

  std::vector<PerItemRow> per_item;
  RegionCalls region_calls;
  long long total_fixed = 0;
  double min_cost = 0.0, max_cost = 0.0;
  for (auto& entry : doc["api_calls"]) {
    const auto* rule = by_id.at(entry["rule_id"].get<std::string>());
    const auto& declared = rule->api_calls();
    const std::string region = entry["region"].get<std::string>();
    Json kept = Json::array();
    for (std::size_t i = 0; i < declared.size(); ++i) {
      if (is_map_read(declared[i])) continue;
      Json& call = entry["calls"][i];
      const std::string service = call["service"].get<std::string>();
      const std::string operation = call["operation"].get<std::string>();
      if (call["estimated_count"].is_number()) {
        const long long count = call["estimated_count"].get<long long>();
        total_fixed += count;
        const double cost = planner.call_cost(service, operation, count);
        min_cost += cost;
        max_cost += cost;
        if (count > 0) region_calls[region][{service, operation}] += count;
      } else {
        max_cost += planner.call_cost(service, operation, rehearsal::PER_RESOURCE_UPPER_BOUND);
        add_per_item(per_item, declared[i], rule->rule_id(), resource_noun(rule->resource_type()));
      }
      kept.push_back(std::move(call));
    }
    entry["calls"] = std::move(kept);
  }
  // Taken again after each key added to the document: an ordered object's members move as it grows.
  Json* summary = &doc["summary"];
  (*summary)["total_fixed_calls"] = total_fixed;
  Json notes = Json::array();
  for (auto& n : (*summary)["per_resource_calls"])
    if (n["note"].get<std::string>().rfind(MAP_NOTE, 0) != 0) notes.push_back(std::move(n));
  (*summary)["per_resource_calls"] = std::move(notes);
  (*summary)["estimated_min_cost_usd"] = round_half_even(min_cost, 4);
  (*summary)["estimated_max_cost_usd"] = round_half_even(max_cost, 4);

  // The map: what each type it is asked about makes it read.
  const auto& regions = doc["regions"];
  const std::string first_region =
      regions.empty() ? std::string("us-east-1") : regions.front().get<std::string>();
  std::set<std::pair<std::string, std::string>> regional, global;
  Json types = Json::array();
  for (auto type : policy::reference_map_types(req.rules)) {
    const auto calls = references::source_calls({type});
    Json rules = Json::array();
    for (const auto& r : req.rules) {
      // As the permissions read it: a rule asks about the type when it declares each of its reads.
      const bool asks = std::all_of(calls.begin(), calls.end(), [&](const auto& c) {
        return std::any_of(r->api_calls().begin(), r->api_calls().end(), [&](const auto& d) {
          return d.service() == c.service() && d.operation() == c.operation();
        });
      });
      if (asks) rules.push_back(r->rule_id());
    }
    long long per_region = 0, per_account = 0;
    Json reads = Json::array();
    for (const auto& d : calls) {
      if (is_listing(d)) {
        const bool once = d.call_pattern() == rehearsal::PER_ACCOUNT_SHARED;
        (once ? per_account : per_region) += 1;
        (once ? global : regional).insert({d.service(), d.operation()});
      } else {
        add_per_item(per_item, d, MAP_READER);
        // A read of each item of the account's one listing, whatever its region: the other regions'
        // items are read too.
        if (d.note().find(ANY_REGION_ITEMS) != std::string::npos) add_per_item(per_item, d, MAP_READER, "", OTHER_REGION);
        reads.push_back(d.service() + ":" + d.operation());  // told in full in the summary's per_item_reads
      }
    }
    // What the type alone makes the map list in the regions the scan does not cover.
    long long far = 0;
    for (const auto& region : other_regions)
      for (const auto& d : references::far_source_calls({type}, region))
        if (is_listing(d)) ++far;
    types.push_back(Json{{"type", references::to_text(type)},
                         {"asked_by", std::move(rules)},
                         {"listings_per_region", per_region},
                         {"listings_per_account", per_account},
                         {"other_regions_listings", far},
                         {"per_item_reads", std::move(reads)}});
  }
  const long long map_listings =
      static_cast<long long>(regional.size() * regions.size() + (global.empty() ? 0 : global.size()));
  for (const auto& r : regions)
    for (const auto& op : regional) region_calls[r.get<std::string>()][op] += 1;
  for (const auto& op : global) region_calls[first_region][op] += 1;

  // Other regions: what their services can name of the scanned regions' resources is read there too,
  // once per account, where each service is offered.
  const auto map_types = policy::reference_map_types(req.rules);
  long long far_listings = 0;
  Json far_regions = Json::array();
  std::map<std::string, long long> far_by_service;
  for (const auto& region : other_regions) {
    std::map<std::string, long long> services;
    long long listings = 0;
    Json reads = Json::array();
    for (const auto& d : references::far_source_calls(map_types, region)) {
      if (is_listing(d)) {
        ++listings;
        ++services[d.service()];
        ++far_by_service[d.service()];
        region_calls[region][{d.service(), d.operation()}] += 1;
      } else {
        // Made for the region's own items, at the scan's start (ReferenceMap::read_far).
        add_per_item(per_item, d, MAP_READER, "", OTHER_REGION, true);
        reads.push_back(d.service() + ":" + d.operation());
      }
    }
    if (listings == 0 && reads.empty()) continue;
    far_listings += listings;
    // Each region's listings by service are summary.planned_calls.by_region's, not repeated here.
    far_regions.push_back(Json{{"region", region},
                               {"listings", listings},
                               {"services", static_cast<long long>(services.size())},
                               {"per_item_reads", std::move(reads)}});
  }
  Json far_services = Json::object();
  for (const auto& [service, n] : far_by_service) far_services[service] = n;
  doc["reference_map"] =
      Json{{"read",
            "Only where a candidate of a type the source can name is present: each listing once per region "
            "(a global service's once per account), each per-item read once per listed item; shared by "
            "every rule"},
           {"listings_per_region", static_cast<long long>(regional.size())},
           {"listings_per_account", static_cast<long long>(global.size())},
           {"counted",
            "planned_calls counts the listings of every type below, as if each had a candidate; a type no "
            "rule finds a candidate of (an account without databases, say) makes none of its own"},
           {"types", std::move(types)}};
  Json region_names = Json::array();
  for (const auto& r : far_regions) region_names.push_back(r["region"]);
  doc["other_regions"] = Json{
      {"read",
       "What the services of a region the scan does not cover can name of a scanned region's resources "
       "(a bucket, what is named by its ARN): read in every region enabled for the account from the "
       "scan's start, every region side by side and under the scan's time limit, once per account, for "
       "the types the rules ask about; each listing once per region, each per-item read once per listed "
       "item (the reads whose answers AWS keeps in their item's own region are not made there)"},
      {"regions", std::move(region_names)},
      {"regions_from",
       "the regions AWS enables by default; an account that enabled others is read there too"},
      {"listings", far_listings},
      {"listings_by_service", std::move(far_services)},
      {"per_region", std::move(far_regions)}};

  // The plan knows no count of items: each per-item read is told as its time per listed resource at
  // its rate, never as a total. Reads that share one of AWS's limits ("rate_limit") add up.
  Json rows = Json::array();
  Json per_item_times = Json::array();
  // Per kind of item, its reads made for every item listed and those made only for the items judged
  // further: what an account of known size costs the scan.
  std::vector<std::string> kinds;
  // Per kind: the reads made for every item, those of them a rule makes (with no candidate present too),
  // and those made only for the items judged further.
  struct KindReads {
    std::size_t every = 0, without_candidates = 0, some = 0;
  };
  std::map<std::string, KindReads> reads_by_kind;
  for (const auto& row : per_item) {
    const double rate = published_rate(row.service, row.operation);
    const std::string& noun = row.per;
    if (!reads_by_kind.count(noun)) {
      kinds.push_back(noun);
      reads_by_kind[noun] = {};
    }
    auto& kind = reads_by_kind[noun];
    ++(row.every_item ? kind.every : kind.some);
    if (row.every_item_without_candidates) ++kind.without_candidates;
    const std::string time =
        "+" + seconds_words(1.0 / rate) + " s per " + noun + " at " + rate_words(rate) + " a second";
    rows.push_back(Json{{"service", row.service},
                        {"operation", row.operation},
                        {"read_by", texts(row.read_by)},
                        {"requests_per_second", rate},
                        {"note", row.note},
                        {"per", noun},
                        {"every_item", row.every_item},
                        {"seconds_per_item", round_half_even(1.0 / rate, 6)},
                        {"rate_limit", rate_group(row.service, row.operation)},
                        {"time", time}});
    per_item_times.push_back(time + " (" + row.service + ":" + row.operation + ")");
  }
  // An item's reads that share one of AWS's limits added up: only where an item takes several (one read
  // is told in per_item_reads already).
  Json by_limit = Json::array();
  for (auto& group : rate_limit_groups(rows))
    if (group["requests_per_item"].get<std::size_t>() > 1) by_limit.push_back(std::move(group));
  Json by_region = Json::object();
  for (const auto& [region, ops] : region_calls) {
    std::map<std::string, long long> services;
    for (const auto& [op, count] : ops) services[op.first] += count;
    Json row = Json::object();
    for (const auto& [service, count] : services) row[service] = count;
    by_region[region] = std::move(row);
  }
  Json per_listed_item = Json::array();
  for (const auto& kind : kinds) {
    const KindReads& reads = reads_by_kind[kind];
    // The reads themselves are the rows of per_item_reads with this "per".
    per_listed_item.push_back(Json{{"per", kind},
                                   {"every_item", reads.every},
                                   {"judged_items", reads.some},
                                   {"every_item_without_candidates", reads.without_candidates}});
  }
  summary = &doc["summary"];
  (*summary)["planned_calls"] = Json{
      {"fixed", total_fixed},
      {"reference_map_listings", map_listings},
      {"other_regions_listings", far_listings},
      {"total", total_fixed + map_listings + far_listings},
      // The total split by what makes the calls: an account with nothing to judge further makes the
      // rules' fixed calls (their listings among them); the map's listings, here and in other regions,
      // are made only where a candidate is present.
      {"without_candidates", total_fixed + far_listings},
      {"conditional", map_listings},
      {"per_item",
       "for each kind of item in per_listed_item: every_item reads for each item listed, and judged_items "
       "more for each item a rule judges further (an idle or empty one); a listing's further pages besides"},
      {"per_listed_item", std::move(per_listed_item)},
      {"by_region", std::move(by_region)}};
  (*summary)["per_item_reads"] = std::move(rows);
  (*summary)["per_item_by_rate_limit"] = std::move(by_limit);
  // The part of the time the plan can know: the calls made once per region or account. The rest follows
  // the resources the account holds, which only the scan reads.
  const double rate_seconds = round_half_even(rate_limited_seconds(region_calls), 1);
  // What the round trips cost beside the rates: each call waits for its answer, and only so many are
  // in flight at once (the scan's tasks). A small account's scan is bound by this, not by the rates.
  const long long counted_calls = total_fixed + map_listings + far_listings;
  const double in_flight = std::max(1, req.concurrency);
  const double latency_seconds =
      round_half_even(static_cast<double>(counted_calls) * TYPICAL_ROUND_TRIP_SECONDS / in_flight, 1);
  const double fixed_seconds = round_half_even(rate_seconds + latency_seconds, 1);
  // Kept under its name for readers of earlier plans: the fixed part at the rates alone.
  (*summary)["estimated_seconds_at_aws_rates"] = rate_seconds;
  (*summary)["time_at_aws_rates"] =
      Json{{"fixed_seconds", fixed_seconds},
           {"rate_seconds", rate_seconds},
           {"latency_seconds", latency_seconds},
           {"latency",
            float_text(latency_seconds) + " s of round trips: " + std::to_string(counted_calls) + " calls of about " +
                float_text(TYPICAL_ROUND_TRIP_SECONDS) + " s each, " + std::to_string(static_cast<long long>(in_flight)) +
                " in flight at once (--concurrency); each listed resource's reads add theirs"},
           {"fixed", float_text(fixed_seconds) +
                         " s for the calls made once per region or account (each listing's first "
                         "page), other regions' included: " + float_text(rate_seconds) +
                         " s at AWS's published rates and " + float_text(latency_seconds) + " s of round trips"},
           {"estimated_seconds_at_aws_rates",
            "the fixed part at the rates only (rate_seconds), under the name earlier plans gave it"},
           {"per_item", std::move(per_item_times)},
           {"total", std::string(FIXED_PART_ONLY)}};
}
// The time on the error stream: the fixed part, and the slowest per-item reads by their time per item,
// an item's reads that share one of AWS's limits added up.
std::string time_note(const Json& summary) {
  // A read made only for some items (those judged further, those whose setting is on) is no time of
  // every listed resource.
  Json every = Json::array();
  for (const auto& row : summary["per_item_reads"])
    if (row.value("every_item", true)) every.push_back(row);
  const Json groups = rate_limit_groups(every);
  std::vector<const Json*> rows;
  for (const auto& row : groups) rows.push_back(&row);
  std::stable_sort(rows.begin(), rows.end(), [](const Json* a, const Json* b) {
    return (*a)["seconds_per_item"].get<double>() > (*b)["seconds_per_item"].get<double>();
  });
  std::string line = "Time: " + summary["time_at_aws_rates"]["fixed"].get<std::string>();
  if (rows.empty()) return line + ".";
  line += "; then per listed resource, the slowest reads: ";
  for (std::size_t i = 0; i < rows.size() && i < SLOWEST_TOLD; ++i)
    line += (i ? ", " : "") + (*rows[i])["time"].get<std::string>();
  return line + " (every read in summary.time_at_aws_rates).";
}

// "1.5" of 1.5, "2" of 2.0: a count of reads per item as people read it.
std::string per_item_words(double n) {
  return n == std::floor(n) ? std::to_string(static_cast<long long>(n)) : float_text(round_half_even(n, 1));
}

// The headline: the calls the scan will make, as the plan can count them without listing the account:
// what it makes with nothing idle, what candidates add, and what each listed resource adds.
std::string calls_note(const Json& planned, bool org) {
  std::string line = "Calls" + std::string(org ? " per account" : "") + ": " +
                     std::to_string(planned["without_candidates"].get<long long>()) + " with nothing idle, " +
                     std::to_string(planned["total"].get<long long>()) + " with a candidate of every type";
  std::string items;
  for (const auto& kind : planned["per_listed_item"]) {
    const double every = kind["every_item"].get<double>();
    if (every <= 0) continue;
    items += (items.empty() ? "" : ", ") + per_item_words(every) + " per " + kind["per"].get<std::string>();
  }
  if (!items.empty()) line += "; then for each resource listed: " + items;
  return line + " (summary.planned_calls).";
}
}  // namespace

double published_rate(const std::string& service, const std::string& operation) {
  return ::aws::pacing::published_rate(service, pascal_case(operation)).per_second;
}

Json make_plan(const ScanRequest& req, const services::Services& services, const Notes& note) {
  const std::vector<std::string> regions = planned_regions(req, services, note);
  std::optional<core::rehearsal::CostModel> cost_model;
  if (req.cost_model) cost_model = core::rehearsal::CostModel(req.cost_model->begin(), req.cost_model->end());
  const core::rehearsal::DryRunPlanner planner(req.rules, regions, std::nullopt, SCAN_PROFILE, cost_model);
  core::rehearsal::DryRunPlan plan;
  try {
    plan = planner.plan();
  } catch (const std::invalid_argument& e) {
    if (req.cost_model) throw UsageError(std::string("--cost-model: ") + e.what());
    throw;
  }
  // The planner knows the rules' actions only; the scan also checks its identity, lists regions and,
  // as asked, reads the organization, CUR and recommendations: one list with `drossmark permissions`.
  plan.summary.required_permissions = policy::required_actions({
      .rules = req.rules,
      .org = req.org,
      .role_name = req.role_name,
      .s3_bucket = req.s3_bucket,
      .cur = req.cur_database.has_value(),
      .import_recommendations = req.import_compute_optimizer || req.import_cost_optimization_hub,
  });
  Json doc = plan.to_dict();
  const std::vector<std::string> others = other_regions(regions);
  compact(doc, req, planner, others);
  note(calls_note(doc["summary"]["planned_calls"], req.org));
  // An organization's accounts are listed by the scan only: every count is one account's.
  if (req.org) {
    doc["summary"]["planned_calls"]["per_account"] = true;
    note("Every count and time here is per account of the organization (the dry run makes no call to list "
         "its accounts): multiply by the accounts scanned; up to --max-workers accounts go side by side.");
  }
  if (const long long far = doc["other_regions"]["listings"].get<long long>(); far > 0)
    note("Other regions: " + std::to_string(far) + " listings in " +
         counted_text(doc["other_regions"]["regions"].size(), "region", "regions") +
         " the scan does not cover, for what their services can name of the scanned regions' resources "
         "(other_regions); an account that enabled more regions is read there too.");
  if (!cost_model) leave_unpriced(doc, note);
  note(time_note(doc["summary"]));
  return doc;
}

}  // namespace drossmark::scan::plan
