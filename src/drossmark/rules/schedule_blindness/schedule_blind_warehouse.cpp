/*
 * Lists a region's Redshift clusters and reports the available ones that have no pause or resume
 * action scheduled, with the monthly saving a schedule could bring. scan drives the work:
 * read_ahead fetches scheduled actions for several clusters at once, then the walk judges the
 * clusters in listing order through pause_schedule, active_reserved_nodes and node_price. The pool
 * of reserved nodes is shared by the whole walk and shrinks as clusters draw on it, so the order
 * of judging affects the amounts. generate_remediation later builds its advice from the evidence
 * that scan stored in a finding.
 */
#include "drossmark/rules/schedule_blindness/schedule_blind_warehouse.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "drossmark/core/confidence.hpp"
#include "drossmark/pricing/snapshot.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/kit/database_usage.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::schedule_blindness::schedule_blind_warehouse {
namespace {
using core::confidence::ConfidenceEngine;
using core::rehearsal::ApiCallDescriptor;
using kit::OwnershipSignal;
using kit::TagMap;

const char* LOGGER = "drossmark.rules.schedule_blindness.schedule_blind_warehouse";

// "ClusterCreateTime" as text; null when absent or empty.
Json create_time_text(const Json& cluster) {
  // An absent, null or empty time becomes JSON null, so the evidence key exists for every finding.
  // A value that is not a string is turned into text first.
  if (!cluster.contains("ClusterCreateTime")) return nullptr;
  const Json& t = cluster["ClusterCreateTime"];
  if (t.is_null() || (t.is_string() && t.get<std::string>().empty())) return nullptr;
  return t.is_string() ? t : Json(kit::plain_text(t));
}

// A node count as evidence: whole counts as integers.
Json count_json(double count) {
  // For example 3.0 is written as 3, while 2.5 stays 2.5.
  return count == std::trunc(count) ? Json(static_cast<long long>(count)) : Json(count);
}

// Active reserved nodes of the region, by node type; none when the listing failed.
using ReservedNodes = std::map<std::string, double>;
// Sums NodeCount over the active reservations of each type, so reservations of 2 and 3 nodes of
// one type give 5. A reservation without a count adds 1. An empty map means the listing worked and
// found nothing active, which callers must keep apart from nullopt, where coverage is unknown.
std::optional<ReservedNodes> active_reserved_nodes(aws::Client& redshift, const kit::Scan& s) {
  try {
    ReservedNodes nodes;
    // The map is local to the try block, so a listing that fails on a later page gives nullopt and
    // not a partial count that would understate coverage.
    for (const Json& page : redshift.paginate_all("DescribeReservedNodes", Json::object()))
      for (const Json& node : kit::members(page, "ReservedNodes"))
        if (json_string(node, "State") == "active")
          nodes[json_string(node, "NodeType").value_or("")] += json_number(node, "NodeCount").value_or(1.0);
    return nodes;
  } catch (const std::exception& e) {
    log::get(LOGGER)->warn(
        "AWS-RS-001: Could not describe reserved nodes: whether reservations cover the clusters, and so "
        "what pausing them saves, is unknown");
    s.absorb_failure("redshift:DescribeReservedNodes", e);
    return std::nullopt;
  }
}

// A cluster's scheduled actions read ahead (read_ahead): its PauseCluster and ResumeCluster actions, each
// as answered or as it failed.
struct ScheduleAhead {
  // read_ahead fills these and pause_schedule takes from them. resume stays unmade when the pause
  // answer already names an action, because pause_schedule then returns before asking for it.
  kit::CallAhead pause;
  kit::CallAhead resume;
};

// The reads made ahead and the ones made during the walk both build their request here, so an
// answer fetched early matches the question asked later.
Json scheduled_actions_read(aws::Client& redshift, const char* action, const std::string& cluster_id) {
  const Json request = {{"TargetActionType", action},
                        {"Filters", {{{"Name", "cluster-identifier"}, {"Values", {cluster_id}}}}}};
  return redshift.call("DescribeScheduledActions", request);
}

// has_pause_schedule, its reads taken from those made ahead.
std::optional<bool> pause_schedule(aws::Client& redshift, const std::string& cluster_id,
                                   std::string* failure_code, const ScheduleAhead& ahead) {
  // A failed look-up does not end the loop, because the other action type may still prove that a
  // schedule exists.
  bool failed = false;
  for (const char* action : {"PauseCluster", "ResumeCluster"}) {
    try {
      // Wrapping in string_view compares the characters; == on two const char pointers would
      // compare addresses.
      const kit::CallAhead& made = std::string_view(action) == "PauseCluster" ? ahead.pause : ahead.resume;
      const Json answer = made.take([&] { return scheduled_actions_read(redshift, action, cluster_id); });
      // One action of either type settles the question. If the PauseCluster read failed but
      // ResumeCluster lists an action, the result is true and the earlier failure only remains in
      // failure_code.
      if (!kit::members(answer, "ScheduledActions").empty()) return true;
    } catch (const std::exception& e) {
      log::get(LOGGER)->debug("Failed to check scheduled actions ({}) for {}: {}", action, cluster_id,
                              kit::error_name(e));
      // When both look-ups fail, the second error name replaces the first.
      if (failure_code) *failure_code = kit::error_name(e);
      failed = true;
    }
  }
  // False requires two answered, empty look-ups. One failure and one empty answer give nullopt.
  if (failed) return std::nullopt;
  return false;
}

// A cluster's reads ahead, the walk's own in its order and under its conditions: for an available
// cluster no exemption or parking keeps out its PauseCluster actions, and unless they name one its
// ResumeCluster actions. Nothing recorded.
void read_ahead(const kit::Scan& s, aws::Client& redshift, const Json& cluster, ScheduleAhead& ahead) {
  const std::string cluster_id = kit::required_text(cluster, "ClusterIdentifier", "DescribeClusters");
  // These conditions mirror the early returns of the walk in scan. Change both together, or calls
  // are spent on clusters the walk drops, or reads the walk needs are not made early.
  if (json_string(cluster, "ClusterStatus").value_or("") != "available") return;
  if (kit::kept_out(s, kit::tags_of(cluster))) return;
  const Json* pause =
      ahead.pause.make([&] { return scheduled_actions_read(redshift, "PauseCluster", cluster_id); });
  // Without a pause answer the resume read is still made, as pause_schedule goes on to ask for it
  // after a failure.
  if (pause && !kit::members(*pause, "ScheduledActions").empty()) return;
  ahead.resume.make([&] { return scheduled_actions_read(redshift, "ResumeCluster", cluster_id); });
}

// The on-demand price of a node of the type in the region: the pricing snapshot's redshift_node
// entry, else the built-in figure, marked on the trail as a fallback.
double node_price(const pricing::snapshot::SnapshotLoader& prices, const std::string& node_type,
                  const std::string& region, kit::PriceTrail& trail) {
  // Tells a snapshot that threw from one that merely lacks the entry. Both end at the built-in
  // figure, but the fallback note is built from this flag.
  bool unreadable = false;
  try {
    if (auto price = prices.get_price("redshift_node", region, node_type)) return *price;
  } catch (const std::exception& e) {
    log::get(LOGGER)->debug("Failed to load pricing snapshot for Redshift node lookup: {}", e.what());
    unreadable = true;
  }
  const double price = hourly_price(node_type);
  trail.fallback(pricing::price_source::missing_price("redshift_node", node_type, region, unreadable) +
                 ": priced at the rule's built-in figure of $" + float_text(price) + "/node-hour");
  return price;
}
}  // namespace

// Keys are matched exactly, including case.
const std::map<std::string, double> HOURLY_PRICES = {
    {"dc2.large", 0.25},   {"dc2.8xlarge", 4.8},  {"ra3.large", 0.543},
    {"ra3.xlplus", 1.086}, {"ra3.4xlarge", 3.26}, {"ra3.16xlarge", 13.04},
};

// "ra3.4xlarge" gives 3.26, while an unlisted type, including the "unknown" that scan substitutes
// for a missing one, gives 1.0.
double hourly_price(const std::string& node_type) {
  auto it = HOURLY_PRICES.find(node_type);
  return it == HOURLY_PRICES.end() ? HOURLY_PRICE_DEFAULT : it->second;
}

// The api_calls entries describe the requests of scan as data and are not derived from it, so a
// call added to or dropped from scan needs the same change here.
ScheduleBlindRedshiftCluster::ScheduleBlindRedshiftCluster(
    std::shared_ptr<const pricing::snapshot::SnapshotLoader> prices)
    : BaseRule({
          .rule_id = "AWS-RS-001",
          .resource_type = "redshift:cluster",
          .category = kit::Category::SCHEDULE_BLINDNESS,
          .cloud = kit::Cloud::AWS,
          .required_permissions = providers::aws::access_grants::rule_permissions("AWS-RS-001"),
          .api_calls = kit::with_calls({ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                        ApiCallDescriptor("redshift", "describe_clusters", "fixed", 1,
                                          "Paginated list of Redshift clusters"),
                        ApiCallDescriptor(
                            "redshift", "describe_scheduled_actions", "per_resource", 1,
                            "Two calls per available cluster (PauseCluster + ResumeCluster action types)"),
                        ApiCallDescriptor(
                            "redshift", "describe_reserved_nodes", "fixed", 1,
                            "Paginated list of reserved nodes (once a cluster is unscheduled)")},
                       kit::usage_calls({kit::ResourceType::CLUSTER})),
      }),
      SnapshotPrices(std::move(prices)) {}

std::optional<bool> ScheduleBlindRedshiftCluster::has_pause_schedule(aws::Client& redshift,
                                                                     const std::string& cluster_id,
                                                                     std::string* failure_code) {
  // An empty ScheduleAhead is passed because nothing was read beforehand, which leaves
  // pause_schedule with the lambdas it hands to take.
  return pause_schedule(redshift, cluster_id, failure_code, ScheduleAhead());
}

std::vector<Finding> ScheduleBlindRedshiftCluster::scan(aws::Session& session, const std::string& region,
                                                        const std::string& tenant_id,
                                                        ScanOptions options) const {
  // options is moved into the scan here and must not be read afterwards.
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  auto redshift = s.client("redshift");
  s.account_id_from_sts();

  std::vector<Finding> findings;
  // Listed once, when the first unscheduled cluster needs them; what is left of each type after the
  // clusters before it in listing order took their share.
  std::optional<std::optional<ReservedNodes>> reserved;
  // Each item's own reads, announced once the listing is read: a progress display tells their time at
  // AWS's rates.
  const auto listed_pages = redshift->paginate_all("DescribeClusters", Json::object());
  kit::ItemReads item_reads(s, {{"redshift", "DescribeScheduledActions"}}, listed_pages, "Clusters");
  // The pointers refer into listed_pages, which must stay alive and unchanged until the walk ends.
  std::vector<const Json*> clusters = kit::items_of(listed_pages, "Clusters");
  // The clusters' scheduled actions are read side by side; the walk judges each in listing order (the
  // reserved nodes are shared out in that order).
  kit::walk_with_reads_ahead<ScheduleAhead>(
      clusters.size(), kit::reads_at_once({{"redshift", "DescribeScheduledActions", 2}}),
      [&](std::size_t i, ScheduleAhead& ahead) { read_ahead(s, *redshift, *clusters[i], ahead); },
      [&](std::size_t i, ScheduleAhead& ahead) {
        const Json& cluster = *clusters[i];
        try {
          // Kept in a named variable so that it lives to the end of the try block, through each
          // early return.
          const auto turn = item_reads.item();
          const std::string cluster_id = kit::required_text(cluster, "ClusterIdentifier", "DescribeClusters");
          const std::string status = json_string(cluster, "ClusterStatus").value_or("");
          // A missing status reads as empty and is passed over like any other state that is not
          // available.
          if (status != "available") return;
          const TagMap tags = kit::tags_of(cluster);
          if (s.skip(cluster_id, tags, kit::Parking::Honoured)) return;

          std::string failure_code;
          const auto scheduled = pause_schedule(*redshift, cluster_id, &failure_code, ahead);
          if (!scheduled) {
            log::get(LOGGER)->warn(
                "AWS-RS-001: skipped cluster {}: its scheduled actions could not be read "
                "(DescribeScheduledActions failed), so whether it pauses is unknown",
                cluster_id);
            s.absorb_failure("redshift:DescribeScheduledActions", failure_code, 1);
            return;
          }
          // A resume action alone also counts as a schedule.
          if (*scheduled) return;

          const std::string node_type = json_string(cluster, "NodeType").value_or("unknown");
          const Json node_count_json = cluster.contains("NumberOfNodes") ? cluster["NumberOfNodes"] : Json(1);
          const double node_count = json_number(cluster, "NumberOfNodes").value_or(1.0);

          // Reserved nodes are paid whether the cluster runs or not: pausing saves only on-demand nodes.
          if (!reserved) reserved = active_reserved_nodes(*redshift, s);
          std::optional<double> covered;
          if (*reserved) {
            // With 5 reserved ra3.xlplus nodes and two clusters of 4, the first takes 4 and is not
            // reported; the second takes the last 1 and keeps 3 on demand. A type without
            // reservations is inserted as 0, so nothing is covered. left must stay a reference, or
            // the share would not be deducted for later clusters.
            double& left = (**reserved)[node_type];
            covered = std::min(left, node_count);
            left -= *covered;
            if (*covered >= node_count) {
              log::get(LOGGER)->debug(
                  "AWS-RS-001: cluster {} runs on reserved nodes only: pausing saves nothing", cluster_id);
              return;
            }
          }
          kit::PriceTrail price_trail;
          const double price = node_price(prices(), node_type, region, price_trail);
          // Stays empty when coverage is unknown, which differs from a saving of zero. Three
          // uncovered nodes at 1.086 give 3 * 1.086 * 730 * 0.5 = 1189.17 USD.
          std::optional<double> monthly;
          if (covered)
            monthly =
                round_half_even((node_count - *covered) * price * HOURS_PER_MONTH * PAUSABLE_FRACTION, 2);

          const OwnershipSignal owner =
              kit::ownership(tags, kit::OWNER_TAG_KEYS_WITH_CREATOR, kit::OwnerValue::NonBlank);
          // The weights add up to 1.0. Only the node count and the ownership vary: a cluster of
          // one or two nodes scores 0.6 for its size, and a known owner lowers the ownership score
          // to 0.5.
          const auto confidence = ConfidenceEngine().evaluate({
              {.name = "no_schedule", .value = true, .weight = 0.5, .score = 1.0},
              {.name = "node_count",
               .value = node_count_json,
               .weight = 0.3,
               .score = node_count > 2 ? 1.0 : 0.6},
              {.name = "ownership",
               .value = owner == OwnershipSignal::UNOWNED,
               .weight = 0.2,
               .score = owner == OwnershipSignal::OWNED ? 0.5 : 1.0},
          });
          Json evidence = {
              {"cluster_identifier", cluster_id},
              {"node_type", node_type},
              {"number_of_nodes", node_count_json},
              {"cluster_status", status},
              {"has_scheduled_pause", false},
              {"cluster_create_time", create_time_text(cluster)},
              {"impact_reach_reason",
               "Pausing a Redshift cluster stops all queries. Schedule during known idle windows only."},
              {"cost_estimate_quality", "approximate"},
              {"lookback_days", 0},
          };
          evidence["hourly_price_per_node_usd"] = price;
          if (covered) {
            // The two counts add up to the node count used for pricing, so a reader can retrace
            // the amount.
            evidence["reserved_nodes_covering"] = count_json(*covered);
            evidence["on_demand_nodes"] = count_json(node_count - *covered);
          } else {
            evidence["waste_unknown_reason"] =
                "DescribeReservedNodes failed: reserved nodes, which pausing does not save, may cover this "
                "cluster, so the saving is unknown";
          }
          // What names the cluster (datashare consumers, endpoint grantees...) loses it while it is paused.
          const kit::Usage usage = kit::warehouse_usage(s, cluster);
          kit::mark_usage(evidence, usage);
          // Must follow node_price, which fills the trail, and precede the move of evidence into
          // the finding.
          price_trail.mark(evidence);
          findings.push_back(s.finding_with_remediation({
              .resource_id = cluster_id,
              .confidence = confidence,
              .evidence = std::move(evidence),
              .tags = tags,
              .impact_reach = kit::reach(usage, BlastRadiusLevel::MEDIUM),
              .ownership_signal = owner,
              .estimated_monthly_waste_usd = monthly,
          }));
        } catch (...) {
          // Catching per cluster lets the walk go on to the next one when a single description
          // cannot be processed.
          s.skip_item("redshift:DescribeClusters", cluster, "ClusterIdentifier");
        }
      });
  return findings;
}

Remediation ScheduleBlindRedshiftCluster::generate_remediation(const Finding& finding) const {
  // The script fields stay empty and approval is required, since the idle hours have to be
  // confirmed by someone who knows the workload.
  Remediation remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::nullopt,
      .terraform = std::nullopt,
      .openops = std::nullopt,
      .preconditions = {"Identify idle periods (nights, weekends)",
                        "Verify no scheduled queries run during proposed pause windows",
                        "Check for Redshift Serverless as alternative"},
      .estimated_effort_minutes = 30,
      .rollback_steps = {"Remove the scheduled action to revert to 24/7 availability"},
      .reversible = true,
      .risk_summary = "Pausing Redshift stops all queries. Only pause during confirmed idle windows.",
  };
  // The steps depend on the evidence that mark_usage wrote during scan, and follow the fixed ones.
  for (auto& step : kit::usage_preconditions(finding.evidence, "schedule pauses", "cluster"))
    remediation.preconditions.push_back(std::move(step));
  // Something names the cluster, or a place that could was not read: the advice says which.
  return kit::apply_usage(std::move(remediation), rule_id(), kit::sanitize_shell_arg(finding.resource_id),
                          finding.evidence);
}

BlastRadiusLevel ScheduleBlindRedshiftCluster::assess_impact_reach(aws::Session&, const Json& resource,
                                                                   const std::string&) const {
  // Anything but a JSON object, null included, is rejected. The contents are not read, as the
  // answer is the same MEDIUM that scan passes to kit::reach as its starting level.
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  return BlastRadiusLevel::MEDIUM;
}

}  // namespace drossmark::rules::schedule_blindness::schedule_blind_warehouse
