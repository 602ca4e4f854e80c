#include "drossmark/rules/overprovisioned/redundant_audit_trail.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "drossmark/core/confidence.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/pricing/snapshot.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/kit/references.hpp"
#include "drossmark/util/numbers.hpp"
#include "drossmark/util/log.hpp"

namespace drossmark::rules::overprovisioned::redundant_audit_trail {
namespace {
using core::confidence::ConfidenceEngine;
using core::rehearsal::ApiCallDescriptor;

const char* LOGGER = "drossmark.rules.overprovisioned.redundant_audit_trail";
constexpr const char* IMPACT_REACH_REASON =
    "Deleting a trail stops audit logging for its scope. Verify the retained trail provides equivalent "
    "coverage.";

bool is_multi_region(const Json& trail) {
  return json_bool(trail, "IsMultiRegionTrail").value_or(false);
}

// The account of a trail ARN ("arn:aws:cloudtrail:<region>:<account>:trail/<name>"); "" when it has none.
std::string arn_account(const std::string& arn) {
  const auto parts = kit::split(arn, ':');
  return parts.size() >= 6 ? parts[4] : "";
}

// A list of texts in sorted order ("" entries kept); any other value as it is.
Json sorted_texts(const Json& list) {
  if (!list.is_array()) return list;
  std::vector<std::string> texts;
  for (const Json& v : list) texts.push_back(v.is_string() ? v.get<std::string>() : v.dump());
  std::sort(texts.begin(), texts.end());
  return Json(texts);
}

Json sorted_by_text(std::vector<Json> items) {
  std::sort(items.begin(), items.end(), [](const Json& a, const Json& b) { return a.dump() < b.dump(); });
  return Json(items);
}

// Where a trail's events go: two trails feeding different places serve different readers.
std::string destination_of(const Json& trail) {
  return Json({{"s3_bucket", json_string(trail, "S3BucketName").value_or("")},
               {"s3_key_prefix", json_string(trail, "S3KeyPrefix").value_or("")},
               {"cloudwatch_logs", json_string(trail, "CloudWatchLogsLogGroupArn").value_or("")},
               {"sns_topic", json_string(trail, "SnsTopicARN").value_or("")}})
      .dump();
}

// Management read/write flags into the evidence text.
std::string management_text(bool reads, bool writes) {
  if (reads && writes) return "All";
  if (reads) return "ReadOnly";
  if (writes) return "WriteOnly";
  return "None";
}

// One trail of the account, with what its comparison needs.
struct TrailView {
  const Json* record;
  std::string name;
  std::string home_region;
  EventCoverage coverage;
  std::string likeness;  // organization flag, selectors, Insights and destination: equal for alike trails
  Json insight_types = Json::array();
  // What manages the trail (a stack, a Service Catalog product), as AWS's own tags on it record, and the
  // tag reads that failed.
  kit::Usage usage;
};

Json event_selectors_read(aws::Client& cloudtrail, const std::string& trail) {
  return cloudtrail.call("GetEventSelectors", {{"TrailName", trail}});
}
Json insight_selectors_read(aws::Client& cloudtrail, const std::string& trail) {
  return cloudtrail.call("GetInsightSelectors", {{"TrailName", trail}});
}

// A trail's reads made ahead: its event selectors and its Insights selectors.
struct TrailAhead {
  kit::CallAhead selectors;
  kit::CallAhead insights;
};

// How the selector reads name a trail: by its ARN, else by its name.
std::string trail_key(const Json& record, const std::string& arn) {
  return arn.empty() ? json_string(record, "Name").value_or("") : arn;
}

// The Insights types a trail records (sorted); none after recording the failure when they cannot be read.
// A trail without Insights answers InsightNotEnabledException.
std::optional<Json> insight_types(const kit::Scan& s, aws::Client& cloudtrail, const std::string& trail,
                                  const kit::CallAhead& ahead) {
  try {
    const Json out = ahead.take([&] { return insight_selectors_read(cloudtrail, trail); });
    std::vector<std::string> types;
    for (const Json& sel : kit::members(out, "InsightSelectors"))
      if (auto t = json_string(sel, "InsightType")) types.push_back(*t);
    std::sort(types.begin(), types.end());
    return Json(types);
  } catch (const aws::ServiceError& e) {
    if (e.code() == "InsightNotEnabledException") return Json::array();
    s.absorb_failure("cloudtrail:GetInsightSelectors", e, 1);
  } catch (const aws::Error& e) {
    s.absorb_failure("cloudtrail:GetInsightSelectors", e, 1);
  }
  return std::nullopt;
}

// What manages each trail, from the tags AWS sets on what a CloudFormation stack or a Service Catalog
// product creates (a landing zone's baseline trails come from its stack sets): deleting it by hand drifts
// what created it. Asked once per home region for all its trails; a failed read marks every trail of the
// region unread.
void add_managers(const kit::Scan& s, aws::Session& session, std::vector<TrailView>& trails) {
  std::map<std::string, std::vector<TrailView*>> by_region;
  for (auto& t : trails) by_region[t.home_region].push_back(&t);
  auto owner = [](const std::string& service, std::string what, const std::string& key) {
    return references::Reference{.service = service,
                                 .operation = "cloudtrail:ListTags",
                                 .resource = std::move(what),
                                 .field = "ResourceTagList[].TagsList[" + key + "]",
                                 .outcome = references::Outcome::OWNS};
  };
  auto unread = [](const std::exception& e) {
    return references::UnreadSource{.operation = "cloudtrail:ListTags", .reason = kit::error_name(e)};
  };
  for (auto& [home, views] : by_region) {
    std::map<std::string, TrailView*> by_arn;
    for (TrailView* t : views)
      if (auto arn = json_string(*t->record, "TrailARN")) by_arn[*arn] = t;
    std::vector<std::string> arns;
    for (const auto& [arn, _] : by_arn) arns.push_back(arn);
    try {
      auto client = session.client("cloudtrail", home);
      for (std::size_t i = 0; i < arns.size(); i += 20) {
        Json params = {{"ResourceIdList", std::vector<std::string>(arns.begin() + static_cast<long>(i),
                                                                   arns.begin() + static_cast<long>(std::min(i + 20, arns.size())))}};
        while (true) {
          const Json out = client->call("ListTags", params);
          for (const Json& rt : kit::members(out, "ResourceTagList")) {
            TrailView* view = nullptr;
            try {
              auto it = by_arn.find(kit::required_text(rt, "ResourceId", "ListTags"));
              if (it == by_arn.end()) continue;
              view = it->second;
              for (const Json& tag : kit::members(rt, "TagsList")) {
                const std::string key = kit::required_text(tag, "Key", "ListTags");
                const std::string value = json_string(tag, "Value").value_or("");
                if (key == "aws:cloudformation:stack-name")
                  view->usage.references.push_back(owner("cloudformation", "CloudFormation stack '" + value + "'", key));
                else if (key == "aws:servicecatalog:provisionedProductArn")
                  view->usage.references.push_back(owner("servicecatalog", "Service Catalog product " + value, key));
              }
            } catch (const std::exception& e) {
              // Tags that cannot be read may name what manages the trail (any trail of the region
              // when the entry does not say whose): unread, never "unmanaged".
              if (!kit::is_item_data_error(e)) throw;
              s.absorb_failure("cloudtrail:ListTags", e, 0);
              if (view) view->usage.unread.push_back(unread(e));
              else
                for (TrailView* t : views) t->usage.unread.push_back(unread(e));
            }
          }
          const auto next = json_string(out, "NextToken");
          if (!next || next->empty()) break;
          params["NextToken"] = *next;
        }
      }
    } catch (const aws::Error& e) {
      s.absorb_failure("cloudtrail:ListTags", e, static_cast<long long>(views.size()));
      for (TrailView* t : views) t->usage.unread.push_back(unread(e));
    }
  }
}

std::optional<Finding> trail_finding(const kit::Scan& s, const TrailView& trail, std::size_t total_trails,
                                     const std::string& reason, const std::string& retained) {
  // Trails carry no tags here: the exemption test sees an empty map.
  if (s.is_exempt(trail.name, {})) return std::nullopt;
  const Json& record = *trail.record;
  const auto confidence = ConfidenceEngine().evaluate({
      {.name = "trail_count", .value = total_trails, .weight = 0.7, .score = total_trails >= 3 ? 1.0 : 0.6},
      {.name = "redundancy_type", .value = reason, .weight = 0.3, .score = 0.8},
  });

  // The copy of events the trail duplicates, at the region's price for 100,000 of them.
  const bool management = trail.coverage.management_events != "None";
  const std::string variant = management ? "management_events_per_100k" : "data_events_per_100k";
  const double fallback = management ? COST_PER_EXTRA_TRAIL_MONTHLY : DATA_EVENTS_PER_100K_FALLBACK;
  kit::PriceTrail price_trail;
  double per_100k = fallback;
  bool unreadable = false;
  std::optional<double> listed;
  try {
    listed = pricing::snapshot::shared_loader().get_price("cloudtrail", trail.home_region, variant);
  } catch (const std::exception&) {
    unreadable = true;
  }
  if (listed) {
    per_100k = *listed;
  } else {
    price_trail.fallback(pricing::price_source::missing_price("cloudtrail", variant, trail.home_region, unreadable) +
                         ": priced at the built-in price of $" + float_text(fallback) + " per 100,000 events");
  }

  Json evidence = {
      {"trail_name", trail.name},
      {"trail_arn", json_string(record, "TrailARN").value_or("")},
      {"is_multi_region", record.contains("IsMultiRegionTrail") ? record["IsMultiRegionTrail"] : Json(false)},
      {"home_region", trail.home_region},
      {"s3_bucket", json_string(record, "S3BucketName").value_or("unknown")},
      {"total_trails_in_account", total_trails},
      {"redundancy_reason", reason},
      {"lookback_days", 0},
      {"impact_reach_reason", IMPACT_REACH_REASON},
      {"cost_estimate_quality", "approximate"},
      {"retained_trail", retained},
      {"is_organization_trail", json_bool(record, "IsOrganizationTrail").value_or(false)},
      {"management_events", trail.coverage.management_events},
      {"data_events", trail.coverage.data_events},
      {"cost_basis", "An estimate of one 100,000-event copy of " +
                         std::string(management ? "management" : "data") + " events at $" + float_text(per_100k) +
                         " per 100,000 events; the real cost depends on the events the trail delivers"},
      {"insight_types", trail.insight_types},
  };
  kit::mark_usage(evidence, trail.usage);
  price_trail.mark(evidence);
  Finding f = s.finding({
      .resource_id = trail.name,
      .confidence = confidence,
      .evidence = std::move(evidence),
      .impact_reach = BlastRadiusLevel::MEDIUM,
      .ownership_signal = kit::OwnershipSignal::UNKNOWN,
      .estimated_monthly_waste_usd = per_100k,
  });
  // The trail's own region, whichever region the account scan ran in; the identity digest follows it.
  f.region = trail.home_region;
  f.finding_hash = core::schemas::compute_finding_hash(f.tenant_id, f.account_id, f.region, f.resource_id, f.rule_id);
  return f;
}
}  // namespace

EventCoverage event_coverage(const Json& answer) {
  EventCoverage out;
  bool reads = false, writes = false;
  std::vector<Json> basic, advanced;
  for (const Json& selector : kit::members(answer, "EventSelectors")) {
    const std::string rw = json_string(selector, "ReadWriteType").value_or("All");
    const bool management = json_bool(selector, "IncludeManagementEvents").value_or(true);
    if (management) {
      reads = reads || rw == "All" || rw == "ReadOnly";
      writes = writes || rw == "All" || rw == "WriteOnly";
    }
    std::vector<Json> resources;
    for (const Json& resource : kit::members(selector, "DataResources"))
      resources.push_back({{"Type", json_string(resource, "Type").value_or("")},
                           {"Values", sorted_texts(kit::members(resource, "Values"))}});
    if (!resources.empty()) out.data_events = true;
    basic.push_back({{"ReadWriteType", rw},
                     {"IncludeManagementEvents", management},
                     {"DataResources", sorted_by_text(std::move(resources))},
                     {"ExcludeManagementEventSources",
                      sorted_texts(kit::members(selector, "ExcludeManagementEventSources"))}});
  }
  for (const Json& selector : kit::members(answer, "AdvancedEventSelectors")) {
    std::vector<Json> fields;
    std::vector<std::string> categories;
    std::optional<std::string> read_only;
    for (const Json& field : kit::members(selector, "FieldSelectors")) {
      const std::string name = json_string(field, "Field").value_or("");
      Json canonical = {{"Field", name}};
      for (const char* op : {"Equals", "StartsWith", "EndsWith", "NotEquals", "NotStartsWith", "NotEndsWith"})
        if (field.contains(op)) canonical[op] = sorted_texts(field.at(op));
      if (name == "eventCategory")
        for (const Json& v : kit::members(field, "Equals"))
          if (v.is_string()) categories.push_back(v.get<std::string>());
      if (name == "readOnly") {
        const Json& equals = kit::members(field, "Equals");
        if (equals.size() == 1 && equals[0].is_string()) read_only = equals[0].get<std::string>();
      }
      fields.push_back(std::move(canonical));
    }
    for (const auto& category : categories) {
      if (category == "Management") {
        // Without a readOnly field the selector takes both reads and writes.
        reads = reads || !read_only || *read_only == "true";
        writes = writes || !read_only || *read_only == "false";
      } else {
        out.data_events = true;  // data, network activity and the other event categories
      }
    }
    advanced.push_back(sorted_by_text(std::move(fields)));
  }
  out.management_events = management_text(reads, writes);
  out.signature =
      Json({{"basic", sorted_by_text(std::move(basic))}, {"advanced", sorted_by_text(std::move(advanced))}}).dump();
  return out;
}

RedundantCloudTrail::RedundantCloudTrail()
    : BaseRule({
          .rule_id = "AWS-CT-001",
          .resource_type = "cloudtrail:trail",
          .category = kit::Category::OVERPROVISIONED,
          .cloud = kit::Cloud::AWS,
          .required_permissions = providers::aws::access_grants::rule_permissions("AWS-CT-001"),
          .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                        ApiCallDescriptor("cloudtrail", "list_trails", "fixed", 1,
                                          "List the trails of every region"),
                        ApiCallDescriptor("cloudtrail", "describe_trails", "per_resource", 1,
                                          "Trail settings per home region"),
                        ApiCallDescriptor("cloudtrail", "get_event_selectors", "per_resource", 1,
                                          "Event selectors per trail"),
                        ApiCallDescriptor("cloudtrail", "get_insight_selectors", "per_resource", 1,
                                          "Insights types per trail"),
                        ApiCallDescriptor("cloudtrail", "list_tags", "fixed", 1,
                                          "Tags of the trails per home region: what manages them")},
          .is_global = true,
      }) {}

std::vector<Finding> RedundantCloudTrail::scan(aws::Session& session, const std::string& region,
                                               const std::string& tenant_id, ScanOptions options) const {
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  auto cloudtrail = s.client("cloudtrail");
  const std::string account = s.account_id_from_sts();

  // Every trail of the account, whichever region it lives in.
  std::vector<Json> listed;
  try {
    for (const Json& page : cloudtrail->paginate_all("ListTrails"))
      for (const Json& trail : kit::members(page, "Trails")) listed.push_back(trail);
  } catch (const aws::Error& e) {
    log::get(LOGGER)->warn("CloudTrail list_trails failed: {}", e.what());
    s.absorb_failure("cloudtrail:ListTrails", e);
    return {};
  }
  const std::size_t total_trails = listed.size();
  if (total_trails <= 1) return {};

  // The full records, one DescribeTrails per home region (in the order the regions first appear).
  std::vector<std::string> home_regions;
  std::map<std::string, long long> listed_per_region;
  std::set<std::string> wanted_arns;
  for (const Json& trail : listed) try {
    const std::string arn = kit::required_text(trail, "TrailARN", "ListTrails");
    const std::string home =
        trail.contains("HomeRegion") ? kit::required_text(trail, "HomeRegion", "ListTrails") : region;
    if (listed_per_region[home]++ == 0) home_regions.push_back(home);
    wanted_arns.insert(arn);
  } catch (...) {
    s.skip_item("cloudtrail:ListTrails", trail, "TrailARN");
  }
  std::vector<Json> records;
  for (const std::string& home : home_regions) {
    Json answer;
    try {
      answer = session.client("cloudtrail", home)->call("DescribeTrails", {{"includeShadowTrails", false}});
    } catch (const aws::Error& e) {
      log::get(LOGGER)->warn("CloudTrail describe_trails failed: {}", e.what());
      s.absorb_failure("cloudtrail:DescribeTrails", e, listed_per_region[home]);
      continue;
    }
    for (const Json& trail : kit::members(answer, "trailList")) try {
      const std::string arn = kit::required_text(trail, "TrailARN", "DescribeTrails");
      if (!wanted_arns.count(arn)) continue;
      wanted_arns.erase(arn);  // a trail is judged once
      Json record = trail;
      if (!record.contains("HomeRegion")) record["HomeRegion"] = home;
      records.push_back(std::move(record));
    } catch (...) {
      s.skip_item("cloudtrail:DescribeTrails", trail, "TrailARN");
    }
  }

  // What each trail of this account records; a trail whose selectors cannot be read is left out.
  std::vector<TrailView> trails;
  // Each trail's own reads, announced once the trails are described: a progress display tells their time
  // at AWS's rates.
  kit::ItemReads item_reads(s, {{"cloudtrail", "GetEventSelectors"}, {"cloudtrail", "GetInsightSelectors"}},
                            records.size());
  // A trail's reads ahead, the walk's own under its conditions: for a trail of this account its event
  // selectors, and once they are read its Insights selectors. Nothing recorded.
  const auto read_ahead = [&](std::size_t i, TrailAhead& ahead) {
    const Json& record = records[i];
    const std::string arn = json_string(record, "TrailARN").value_or("");
    const std::string owner = arn_account(arn);
    if (!owner.empty() && owner != account) return;
    const auto client = session.client("cloudtrail", json_string(record, "HomeRegion").value_or(region));
    if (!ahead.selectors.make([&] { return event_selectors_read(*client, trail_key(record, arn)); })) return;
    ahead.insights.make([&] { return insight_selectors_read(*client, trail_key(record, arn)); });
  };
  // The trails' selectors are read side by side; the walk judges each in order.
  kit::walk_with_reads_ahead<TrailAhead>(
      records.size(),
      kit::reads_at_once({{"cloudtrail", "GetEventSelectors"}, {"cloudtrail", "GetInsightSelectors"}}),
      read_ahead, [&](std::size_t i, TrailAhead& ahead) {
        const Json& record = records[i];
        try {
          const auto turn = item_reads.item();
          const std::string arn = json_string(record, "TrailARN").value_or("");
          const std::string owner = arn_account(arn);
          // Another account's trail (an organization trail seen from a member) cannot be removed here.
          if (!owner.empty() && owner != account) return;
          const std::string home = json_string(record, "HomeRegion").value_or(region);
          Json selectors;
          try {
            selectors = ahead.selectors.take([&] {
              return event_selectors_read(*session.client("cloudtrail", home), trail_key(record, arn));
            });
          } catch (const aws::Error& e) {
            log::get(LOGGER)->warn("CloudTrail get_event_selectors failed for {}: {}", arn, e.what());
            s.absorb_failure("cloudtrail:GetEventSelectors", e, 1);
            return;
          }
          // A trail with CloudTrail Insights feeds what its duplicate does not; unreadable: left out.
          const auto insights =
              insight_types(s, *session.client("cloudtrail", home), trail_key(record, arn), ahead.insights);
          if (!insights) return;
          TrailView view{.record = &record,
                         .name = json_string(record, "Name").value_or("unknown"),
                         .home_region = home,
                         .coverage = event_coverage(selectors),
                         .insight_types = *insights};
          view.likeness = Json({{"organization", json_bool(record, "IsOrganizationTrail").value_or(false)},
                                {"events", view.coverage.signature},
                                {"insights", view.insight_types},
                                {"destination", destination_of(record)}})
                              .dump();
          trails.push_back(std::move(view));
        } catch (...) {
          s.skip_item("cloudtrail:GetEventSelectors", record, "TrailARN");
        }
      });

  add_managers(s, session, trails);

  // The trail kept of each alike group: its first multi-region trail in name order.
  std::vector<const TrailView*> multi;
  for (const auto& t : trails)
    if (is_multi_region(*t.record)) multi.push_back(&t);
  // Byte order of UTF-8 is code-point order; equal names keep their listing order.
  std::stable_sort(multi.begin(), multi.end(), [](const TrailView* a, const TrailView* b) {
    return json_string(*a->record, "Name").value_or("") < json_string(*b->record, "Name").value_or("");
  });
  std::map<std::string, const TrailView*> kept;
  for (const TrailView* t : multi) kept.emplace(t->likeness, t);

  std::vector<Finding> findings;
  auto add = [&](const TrailView& trail, const char* reason, const TrailView& retained) {
    // A trail without a readable name may still stand for the others, but cannot be named for removal.
    (void)kit::required_text(*trail.record, "Name", "DescribeTrails");
    if (auto f = trail_finding(s, trail, total_trails, reason, retained.name)) findings.push_back(std::move(*f));
  };
  for (const TrailView* t : multi) try {
    if (const TrailView* keeper = kept.at(t->likeness); keeper != t) add(*t, "duplicate_multi_region", *keeper);
  } catch (...) {
    s.skip_item("cloudtrail:DescribeTrails", *t->record, "TrailARN");
  }
  for (const auto& t : trails) try {
    if (is_multi_region(*t.record)) continue;
    if (auto it = kept.find(t.likeness); it != kept.end()) add(t, "covered_by_multi_region", *it->second);
  } catch (...) {
    s.skip_item("cloudtrail:DescribeTrails", *t.record, "TrailARN");
  }
  return findings;
}

Remediation RedundantCloudTrail::generate_remediation(const Finding& finding) const {
  Remediation remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::nullopt,
      .terraform = std::nullopt,
      .preconditions = {"Verify trail is not required by a separate compliance mandate",
                        "Check if trail feeds a distinct SIEM or log analysis pipeline",
                        "Confirm the retained trail covers all required regions and management events"},
      .estimated_effort_minutes = 15,
      .rollback_steps = {"Recreate trail with same configuration (historical events remain in S3)"},
      .reversible = true,
      .risk_summary =
          "Deleting a trail stops audit logging for its scope. Verify the retained trail provides "
          "equivalent coverage before removing duplicates.",
  };
  // A managed trail is removed through what manages it, or that recreates it (or drifts).
  for (const auto& manager : kit::usage_from_evidence(finding.evidence).owners)
    remediation.preconditions.push_back("Remove the trail through what manages it: " + manager);
  return kit::apply_usage(std::move(remediation), rule_id(), kit::sanitize_shell_arg(finding.resource_id),
                          finding.evidence);
}

BlastRadiusLevel RedundantCloudTrail::assess_impact_reach(aws::Session&, const Json& resource,
                                                          const std::string&) const {
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  return BlastRadiusLevel::MEDIUM;
}

}  // namespace drossmark::rules::overprovisioned::redundant_audit_trail
