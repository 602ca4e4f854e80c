/*
 * Reports available Redshift clusters whose average CPU and connection counts both stay below
 * their thresholds over the lookback window, with a monthly cost for each. scan lists the clusters
 * once, then read_ahead fetches their CloudWatch metrics side by side while ClusterScan::evaluate
 * judges them one by one in listing order. evaluate stops at the first sign of use, so connections
 * are read only after the CPU looks idle, and pricing and usage lookups come last. Both passes go
 * through cpu_read and connections_read, which keeps their requests alike. generate_remediation
 * runs later from the finding alone and relies on the usage that evaluate stored in the evidence.
 */
#include "drossmark/rules/idle/idle_warehouse_cluster.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>

#include "drossmark/core/confidence.hpp"
#include "drossmark/core/evidence_grade.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/providers/aws/cloudwatch.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/kit/listed_permissions.hpp"
#include "drossmark/rules/kit/database_usage.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::idle::idle_warehouse_cluster {

// Dollars per node-hour, keyed by the exact NodeType text. These are us-east-1 list prices, so for
// another region they are only a stand-by for the snapshot.
const std::map<std::string, double> HOURLY_PRICES = {
    {"dc2.large", 0.25},   {"dc2.8xlarge", 4.8},  {"ra3.large", 0.543},
    {"ra3.xlplus", 1.086}, {"ra3.4xlarge", 3.26}, {"ra3.16xlarge", 13.04},
};

// The lookup does not fail: a type without an entry, including the "unknown" that evaluate passes
// when NodeType is absent, gets HOURLY_PRICE_DEFAULT.
double get_hourly_price(const std::string& node_type) {
  auto it = HOURLY_PRICES.find(node_type);
  return it == HOURLY_PRICES.end() ? HOURLY_PRICE_DEFAULT : it->second;
}

// Tries the snapshot's price for the region first and uses the built-in one both when the snapshot
// has no entry and when reading it throws a std::exception. The trail is written only on the
// fallback path, so a price from the snapshot leaves it untouched.
double hourly_price(const pricing::snapshot::SnapshotLoader& prices, const std::string& node_type,
                    const std::string& region, pricing::price_source::PriceTrail& trail) {
  bool unreadable = false;
  try {
    if (auto price = prices.get_price("redshift_node", region, node_type)) return *price;
  } catch (const std::exception& e) {
    log::get("drossmark.rules.idle.idle_warehouse_cluster")
        ->debug("Failed to load pricing snapshot for Redshift lookup: {}", e.what());
    // Handed to missing_price so that its text can tell a snapshot that failed to load from one
    // that merely lacks this price.
    unreadable = true;
  }
  const double fallback = get_hourly_price(node_type);
  // get_hourly_price returns a number either way, so the table is asked again to word the note:
  // "ra3.xlplus" gives 1.086 as us-east-1's list price, while an unlisted type is described as
  // priced at the default.
  const bool known = HOURLY_PRICES.count(node_type) > 0;
  trail.fallback(
      pricing::price_source::missing_price("redshift_node", node_type, region, unreadable) +
      ": priced at the built-in $" + float_text(fallback) + "/node-hour" +
      (known ? " (us-east-1's list price)" : " (the default for node types without a built-in price)"));
  return fallback;
}

namespace {
using core::confidence::ConfidenceEngine;
using core::rehearsal::ApiCallDescriptor;
using kit::Confidence;
using kit::OwnershipSignal;
using kit::TagMap;
using providers::aws::cloudwatch::CloudWatchMetricsCollector;

// hourly_price is defined before this constant and spells out the same logger name, so a rename
// has to change both.
const std::string LOGGER = "drossmark.rules.idle.idle_warehouse_cluster";
constexpr const char* NAMESPACE = "AWS/Redshift";
constexpr const char* KIND = "Redshift cluster";
constexpr const char* IMPACT_REACH_REASON =
    "Redshift clusters hold analytical data. Deletion loses cluster configuration and requires data reload.";

// Needs at least one value: an empty vector would divide 0.0 by zero and give NaN, which slips
// past every threshold comparison. The callers check for empty first.
double mean(const std::vector<double>& values) {
  return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

// Naming the cluster alone, with no node dimension, asks CloudWatch for the figures of the cluster
// as a whole.
Json cluster_dimensions(const std::string& id) {
  return Json::array({{{"Name", "ClusterIdentifier"}, {"Value", id}}});
}
// The daily CPU of the cluster over the window; none when it could not be read.
std::optional<Json> cpu_read(const kit::Scan& s, CloudWatchMetricsCollector& cw, const Json& dimensions) {
  // One request brings both statistics, one datapoint per day (86400 seconds): the average decides
  // whether the cluster is idle, the maximum is only reported.
  return cw.get_metric_statistics_checked(NAMESPACE, "CPUUtilization", dimensions,
                                          {.statistics = std::vector<std::string>{"Average", "Maximum"},
                                           .period_seconds = 86400,
                                           .lookback_days = LOOKBACK_DAYS,
                                           .scan_time = s.scan_time()});
}
// The daily connections of the cluster over the window; none when they could not be read.
std::optional<Json> connections_read(const kit::Scan& s, CloudWatchMetricsCollector& cw,
                                     const Json& dimensions) {
  return cw.get_metric_statistics_checked(NAMESPACE, "DatabaseConnections", dimensions,
                                          {.statistics = std::vector<std::string>{"Average"},
                                           .period_seconds = 86400,
                                           .lookback_days = LOOKBACK_DAYS,
                                           .scan_time = s.scan_time()});
}
// Whether the daily CPU averages show a cluster idle enough for its connections to be read.
bool idle_cpu(const std::vector<double>& averages) {
  // No datapoints counts as not idle, which also keeps mean from an empty vector. The strict
  // comparison mirrors the >= in evaluate, so an average exactly at the threshold is in use for
  // both.
  return !averages.empty() && mean(averages) < CPU_IDLE_THRESHOLD;
}

// A cluster's reads ahead on a collector of its own, the walk's own in its order and under its
// conditions: for an available cluster no exemption or parking keeps out its CPU, and for one whose CPU
// stays idle its connections. Nothing recorded.
void read_ahead(const kit::Scan& s, const Json& cluster, kit::MetricsAhead& ahead) {
  // These conditions have to stay in step with those at the start of evaluate. A looser check here
  // would spend CloudWatch requests on clusters that evaluate drops without looking at their
  // metrics.
  const std::string id = kit::required_text(cluster, "ClusterIdentifier", "DescribeClusters");
  if (json_string(cluster, "ClusterStatus").value_or("") != "available") return;
  if (kit::kept_out(s, kit::tags_of(cluster))) return;
  CloudWatchMetricsCollector& cw = kit::metrics_ahead(s, ahead);
  const Json dimensions = cluster_dimensions(id);
  const auto cpu = cpu_read(s, cw, dimensions);
  if (!cpu || !idle_cpu(kit::values_of(*cpu, "Average"))) return;
  // The result is dropped on purpose. The call is made for the collector tied to ahead, which scan
  // passes on to evaluate through item_metrics.
  connections_read(s, cw, dimensions);
}

// Judges one cluster at a time. It holds only references, so it must not outlive the Scan and the
// price loader it was built from.
struct ClusterScan {
  const kit::Scan& s;
  const pricing::snapshot::SnapshotLoader& prices;

  // An empty result means either that the cluster is not reported as idle or that it could not be
  // measured; the second case is also logged and recorded on the scan. Exceptions are left to the
  // caller, which skips just that cluster.
  std::optional<Finding> evaluate(const Json& cluster, CloudWatchMetricsCollector& cw) const {
    const std::string rule = s.rule().rule_id();
    const std::string id = kit::required_text(cluster, "ClusterIdentifier", "DescribeClusters");
    // A missing status reads as "" and is dropped like any other state, such as a paused or
    // resizing cluster.
    if (json_string(cluster, "ClusterStatus").value_or("") != "available") return std::nullopt;
    const TagMap tags = kit::tags_of(cluster);
    // Comes before the metric reads, so a cluster kept out by its tags is not measured at all.
    if (s.skip(id, tags, kit::Parking::Honoured)) return std::nullopt;

    const Json dimensions = cluster_dimensions(id);
    const auto cpu = cpu_read(s, cw, dimensions);
    if (!cpu) {
      // A failed read must not pass for zero CPU, or an unmeasured cluster would be reported as
      // idle. last_failure is taken before the collector makes another request.
      kit::warn_skipped(LOGGER, rule, KIND, id, kit::metric_call(NAMESPACE, "CPUUtilization"),
                        "CPU utilisation");
      s.absorb_failure(kit::metric_operation(NAMESPACE, "CPUUtilization"), cw.last_failure(), 1);
      return std::nullopt;
    }
    const std::vector<double> cpu_averages = kit::values_of(*cpu, "Average");
    // The read succeeded but returned no days, so there is nothing to judge by: no finding, and no
    // failure recorded either.
    if (cpu_averages.empty()) return std::nullopt;
    const std::vector<double> cpu_maxima = kit::values_of(*cpu, "Maximum");
    const double avg_cpu = mean(cpu_averages);
    // Without maxima the average stands in, so the evidence has a number in any case. The maximum
    // plays no part in the decision.
    const double max_cpu =
        cpu_maxima.empty() ? avg_cpu : *std::max_element(cpu_maxima.begin(), cpu_maxima.end());
    if (avg_cpu >= CPU_IDLE_THRESHOLD) return std::nullopt;

    const auto connections = connections_read(s, cw, dimensions);
    if (!connections) {
      kit::warn_skipped(LOGGER, rule, KIND, id, kit::metric_call(NAMESPACE, "DatabaseConnections"),
                        "connection count");
      s.absorb_failure(kit::metric_operation(NAMESPACE, "DatabaseConnections"), cw.last_failure(), 1);
      return std::nullopt;
    }
    const std::vector<double> connection_averages = kit::values_of(*connections, "Average");
    // Unlike CPU, missing connection datapoints count as zero connections and the cluster stays a
    // candidate. The sample count of 0 then reaches the density check below, which can lower the
    // confidence.
    const double avg_connections = connection_averages.empty() ? 0.0 : mean(connection_averages);
    if (avg_connections >= CONNECTIONS_THRESHOLD) return std::nullopt;

    const std::string node_type = json_string(cluster, "NodeType").value_or("unknown");
    // Kept as raw JSON for the evidence. A missing count becomes 1, and a value that is not a
    // number is shown as it is but priced as one node.
    const Json nodes = cluster.contains("NumberOfNodes") ? cluster["NumberOfNodes"] : Json(1);
    kit::PriceTrail price_trail;
    // Node-hours only, with no storage added: two ra3.xlplus nodes at 1.086 come to 2.172 an hour,
    // which is then multiplied by HOURS_PER_MONTH and rounded to cents.
    const double monthly =
        round_half_even((nodes.is_number() ? nodes.get<double>() : 1.0) *
                            hourly_price(prices, node_type, s.region(), price_trail) * HOURS_PER_MONTH,
                        2);

    const OwnershipSignal ownership =
        kit::ownership(tags, kit::OWNER_TAG_KEYS_WITH_CREATOR, kit::OwnerValue::NonBlank);
    // The weights add up to 1.0. An average CPU of 1.5, 0.2 connections and an owned cluster score
    // 1.0, 1.0 and 0.5, a weighted sum of 0.5 + 0.3 + 0.1 = 0.9. An owner tag lowers the score but
    // does not rule the finding out.
    Confidence confidence = ConfidenceEngine().evaluate({
        {.name = "low_cpu", .value = avg_cpu, .weight = 0.5, .score = avg_cpu < 2.0 ? 1.0 : 0.7},
        {.name = "low_connections",
         .value = avg_connections,
         .weight = 0.3,
         .score = avg_connections < 0.5 ? 1.0 : 0.7},
        {.name = "ownership",
         .value = ownership == OwnershipSignal::UNOWNED,
         .weight = 0.2,
         .score = ownership == OwnershipSignal::OWNED ? 0.5 : 1.0},
    });
    // The metric with fewer days sets the sample count: 14 days of CPU and 3 of connections count
    // as 3.
    const auto density = core::evidence_grade::assess_sample_density(
        static_cast<long long>(std::min(cpu_averages.size(), connection_averages.size())), LOOKBACK_DAYS, 1);
    // Thin data only takes HIGH down to MEDIUM; a lower level stays as it is.
    if (confidence == Confidence::HIGH && !density.is_sufficient) confidence = Confidence::MEDIUM;

    Json evidence = {
        {"cluster_identifier", id},
        {"node_type", node_type},
        {"number_of_nodes", nodes},
        {"avg_cpu_pct", round_half_even(avg_cpu, 2)},
        {"max_cpu_pct", round_half_even(max_cpu, 2)},
        {"avg_connections", round_half_even(avg_connections, 2)},
        {"cpu_datapoints", static_cast<long long>(cpu_averages.size())},
        {"connection_datapoints", static_cast<long long>(connection_averages.size())},
        {"sample_coverage_ratio", round_half_even(density.coverage_ratio, 3)},
        {"sample_density_sufficient", density.is_sufficient},
        {"lookback_days", LOOKBACK_DAYS},
        {"impact_reach_reason", IMPACT_REACH_REASON},
        {"cost_estimate_quality", "approximate"},
    };
    // Depends on the density check having given a reason, not on the level having changed, so it
    // can also appear on a finding that was below HIGH already.
    if (!density.reason.empty()) evidence["confidence_downgrade_reason"] = density.reason;
    // What names the cluster (datashare consumers, endpoint grantees, schedules...): what a removal
    // would break.
    const kit::Usage usage = kit::warehouse_usage(s, cluster);
    // usage_preconditions and apply_usage read the evidence when the remediation is built, so the
    // usage has to be written before the evidence is moved into the finding.
    kit::mark_usage(evidence, usage);
    price_trail.mark(evidence);

    return s.finding_with_remediation({
        .resource_id = id,
        .confidence = confidence,
        .evidence = std::move(evidence),
        .tags = tags,
        .impact_reach = kit::reach(usage, BlastRadiusLevel::HIGH),
        .ownership_signal = ownership,
        .estimated_monthly_waste_usd = monthly,
        .adjusted_monthly_waste_usd = s.adjusted_waste(monthly),
    });
  }
};
}  // namespace

// The declared calls describe what scan does and need updating along with it. The two per-cluster
// CloudWatch entries are the CPU and connection reads; a cluster with busy CPU never gets to the
// second.
IdleRedshiftCluster::IdleRedshiftCluster(std::shared_ptr<const pricing::snapshot::SnapshotLoader> prices)
    : BaseRule({
          .rule_id = "AWS-RS-002",
          .resource_type = "redshift:cluster",
          .category = kit::Category::IDLE,
          .cloud = kit::Cloud::AWS,
          .required_permissions = kit::listed_permissions("AWS-RS-002"),
          .api_calls = kit::with_calls(
              {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
               ApiCallDescriptor("redshift", "describe_clusters", "fixed", 1,
                                 "Paginated list of all Redshift clusters"),
               ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                 "CPUUtilization metric per cluster over 14-day lookback"),
               ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                 "DatabaseConnections metric per cluster over 14-day lookback")},
              kit::usage_calls({kit::ResourceType::CLUSTER})),
      }),
      SnapshotPrices(std::move(prices)) {}

// Failures are contained per cluster, but the listing is read outside the try block, so an
// exception from it ends the whole scan.
std::vector<Finding> IdleRedshiftCluster::scan(aws::Session& session, const std::string& region,
                                               const std::string& tenant_id, ScanOptions options) const {
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  auto redshift = s.client("redshift");
  s.account_id_from_sts();
  CloudWatchMetricsCollector rule_cw(session, region);

  const ClusterScan clusters{s, prices()};
  std::vector<Finding> findings;
  // Each item's own reads, announced once the listing is read: a progress display tells their time at
  // AWS's rates.
  const auto listed_pages = redshift->paginate_all("DescribeClusters");
  // The 2 stands for the CPU and the connections read, the most a cluster needs; one that is
  // dropped early uses fewer.
  kit::ItemReads item_reads(s, {{"cloudwatch", "GetMetricStatistics", 2}}, listed_pages, "Clusters");
  // These pointers lead into listed_pages, which therefore has to stay alive and unchanged until
  // the walk is over.
  std::vector<const Json*> listed = kit::items_of(listed_pages, "Clusters");
  // The clusters' CPU and connections are read side by side; the walk judges each in listing order.
  kit::walk_with_reads_ahead<kit::MetricsAhead>(
      listed.size(), kit::metric_reads_at_once(),
      [&](std::size_t i, kit::MetricsAhead& ahead) { read_ahead(s, *listed[i], ahead); },
      [&](std::size_t i, kit::MetricsAhead& ahead) {
        const Json& cluster = *listed[i];
        try {
          // Has to be a named local: it then lives to the end of the try block and spans the whole
          // evaluation.
          const auto turn = item_reads.item();
          if (auto finding = clusters.evaluate(cluster, kit::item_metrics(ahead, rule_cw)))
            findings.push_back(std::move(*finding));
        } catch (...) {
          // Catches whatever was thrown, so one malformed cluster is recorded as skipped and the
          // walk goes on to the next.
          s.skip_item("redshift:DescribeClusters", cluster, "ClusterIdentifier");
        }
      });
  return findings;
}

// Makes no AWS calls. It starts from fixed advice without a script, and the usage found during the
// scan is worked in afterwards.
Remediation IdleRedshiftCluster::generate_remediation(const Finding& finding) const {
  Remediation remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::nullopt,
      .terraform = std::nullopt,
      .openops = std::nullopt,
      .preconditions = {"Review query history for periodic batch workloads",
                        "Check if cluster is used for DR/testing purposes",
                        "Consider Redshift Serverless as cost-effective alternative"},
      .estimated_effort_minutes = 60,
      .rollback_steps = {"Restore cluster from final snapshot if deleted in error"},
      .reversible = false,
      .risk_summary = "Cluster contains analytical data. Verify no active workloads before taking action.",
  };
  // The usage steps are appended after the three general checks above.
  for (auto& step : kit::usage_preconditions(finding.evidence, "pause or delete it", "cluster"))
    remediation.preconditions.push_back(std::move(step));
  // Something names the cluster, or a place that could was not read: the advice says which.
  return kit::apply_usage(std::move(remediation), rule_id(), kit::sanitize_shell_arg(finding.resource_id),
                          finding.evidence);
}

// Needs neither session nor region, and looks only at whether the resource is a JSON object: an
// empty object still gives HIGH, anything else throws. Findings from scan get their level from
// kit::reach instead, which also takes the usage into account.
BlastRadiusLevel IdleRedshiftCluster::assess_impact_reach(aws::Session&, const Json& resource,
                                                          const std::string&) const {
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  return BlastRadiusLevel::HIGH;
}

}  // namespace drossmark::rules::idle::idle_warehouse_cluster
