/*
 * Checks how the Redshift idle-cluster rule judges, prices and describes clusters, by scanning a
 * scripted fake AWS account and inspecting both the findings and the calls the fake recorded. Most
 * tests build a cluster description, script the account with it and with metric series, then scan
 * at a fixed time, so the 14-day window and the datapoints line up. The account must be scripted
 * before the scan, since the rule reads everything through its session. The tests share one price
 * snapshot and otherwise build their own accounts.
 */
#include "drossmark/rules/idle/idle_warehouse_cluster.hpp"

#include <gtest/gtest.h>

#include "drossmark/references/reference_map.hpp"

#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/util/log.hpp"
#include "rules/rule_test_support.hpp"
#include "rules/dependents_support.hpp"

namespace drossmark::rules::idle::idle_warehouse_cluster {
namespace {
using core::schemas::Confidence;
using core::schemas::OwnershipSignal;
using drossmark::testing::fake_account;
using drossmark::testing::FakeAws;
using drossmark::testing::scan_time;
using exemptions::label_waiver::ExemptionChecker;
using pricing::cost_estimator::CostEstimator;

// The merge replaces or adds top-level keys but cannot remove one. A test that needs a missing
// field has to erase it afterwards or build the object by hand, as the status and pricing tests
// do.
Json cluster(const std::string& id, const Json& extra = Json::object()) {
  Json c = {{"ClusterIdentifier", id},
            {"ClusterStatus", "available"},
            {"NodeType", "dc2.large"},
            {"NumberOfNodes", 2}};
  c.update(extra);
  return c;
}

// Daily datapoints: n of each metric with the given averages (and CPU maxima at twice the average).
struct Metrics {
  // The defaults describe a plainly idle cluster with full coverage: CPU at 1.0, no connections,
  // 14 points of each. A test case therefore names only the value it changes, and everything else
  // keeps pointing to a HIGH confidence finding.
  int cpu_days = 14;
  double cpu = 1.0;
  bool cpu_maximum = true;
  int connection_days = 14;
  double connections = 0.0;
  std::string failing;  // the operation (or metric) that fails
};

std::shared_ptr<FakeAws> fake(const std::vector<Json>& clusters, const Metrics& m) {
  auto aws = fake_account();
  drossmark::testing::script_no_warehouse_users(*aws);
  aws->on("redshift", "DescribeClusters", {{"Clusters", clusters}});
  // The metrics are captured by value because the handler stays inside the returned account and
  // runs during the scan, after a caller's temporary Metrics has gone.
  aws->handle("cloudwatch", "GetMetricStatistics", [m](const Json& p, const std::string&) {
    const std::string metric = p["MetricName"];
    // Only the named metric throws. With DatabaseConnections failing, the CPU read has already
    // succeeded, so both stages of the rule can be broken separately.
    if (m.failing == metric)
      throw aws::ServiceError("Throttling", "Rate exceeded", 400, "GetMetricStatistics");
    Json points = Json::array();
    const bool cpu = metric == "CPUUtilization";
    // Points start 14 days before the scan and move forward, so a shortened series lacks its most
    // recent days: 7 points cover days -14 to -8, while 14 points end at day -1.
    for (int i = 0; i < (cpu ? m.cpu_days : m.connection_days); ++i) {
      Json dp = {{"Timestamp", scan_time().plus_days(-14 + i).isoformat()},
                 {"Average", cpu ? m.cpu : m.connections}};
      // Adding the day index makes the maxima rise through the window. An average of 1.0 gives 2.0
      // on the first day and 15.0 on the last, so a test can tell the highest value of the window
      // from the first one.
      if (cpu && m.cpu_maximum) dp["Maximum"] = m.cpu * 2 + i;
      points.push_back(dp);
    }
    return Json{{"Datapoints", points}};
  });
  return aws;
}

// us-east-1's node prices, and one region more.
std::shared_ptr<const pricing::snapshot::SnapshotLoader> prices() {
  // Built on the first call and then shared by the tests. The levels are section, node type,
  // region and hourly price per node. Node types and regions left out here, such as ds2.xlarge or
  // ap-south-2, are what drive the fallback price cases.
  static auto loader =
      drossmark::testing::snapshot_of({{"redshift_node",
                                        {{"dc2.large", {{"us-east-1", 0.25}, {"sa-east-1", 0.4}}},
                                         {"dc2.8xlarge", {{"us-east-1", 4.8}}},
                                         {"ra3.large", {{"us-east-1", 0.543}, {"sa-east-1", 0.866}}},
                                         {"ra3.xlplus", {{"us-east-1", 1.086}}},
                                         {"ra3.4xlarge", {{"us-east-1", 3.26}}},
                                         {"ra3.16xlarge", {{"us-east-1", 13.04}}}}}});
  return loader;
}

std::vector<Finding> run(const std::shared_ptr<FakeAws>& aws, ScanOptions options = {},
                         const std::string& region = "us-east-1") {
  // Overwrites any scan time the caller set. The fake's datapoints are dated from the same clock,
  // and the expected StartTime and scanned_at values depend on it too.
  options.scan_time = scan_time();
  return IdleRedshiftCluster(prices()).scan(*aws->session(), region, "tenant-1", std::move(options));
}

// Counts the requests made for one metric, which lets a test prove that a read was skipped and not
// merely that its result went unused.
std::size_t reads(const FakeAws& aws, const std::string& metric) {
  std::size_t n = 0;
  for (const auto& c : aws.calls("cloudwatch", "GetMetricStatistics")) n += c.params["MetricName"] == metric;
  return n;
}

// Pins both sides of each limit. A cluster is reported only when CPU is below 5.0 and connections
// are below 1.0; HIGH needs CPU below 2.0 and connections below 0.5. The limits themselves fall on
// the weaker side, so CPU 2.0 with no connections is MEDIUM. An Owner tag leaves the confidence
// unchanged.
TEST(IdleRedshiftCluster, ThresholdsScoresAndConfidenceBands) {
  struct Case {
    std::string name;
    Metrics metrics;
    Json tags;
    bool reported;
    // The default only fills rows that expect no finding, where confidence is not compared.
    Confidence confidence = Confidence::LOW;
  };
  const Json owned = Json::parse(R"([{"Key": "Owner", "Value": "data-team"}])");
  const Case cases[] = {
      {"CPU 5.0 is in use", {.cpu = 5.0}, Json::array(), false},
      {"connections 1.0 are in use", {.connections = 1.0}, Json::array(), false},
      {"CPU 1.99, connections 0.49",
       {.cpu = 1.99, .connections = 0.49},
       Json::array(),
       true,
       Confidence::HIGH},
      {"CPU 1.99, connections 0.49, owned",
       {.cpu = 1.99, .connections = 0.49},
       owned,
       true,
       Confidence::HIGH},
      {"CPU 2.0 is only MEDIUM", {.cpu = 2.0}, Json::array(), true, Confidence::MEDIUM},
      {"connections 0.5 are only MEDIUM", {.connections = 0.5}, Json::array(), true, Confidence::MEDIUM},
      {"CPU 4.99, connections 0.99",
       {.cpu = 4.99, .connections = 0.99},
       Json::array(),
       true,
       Confidence::MEDIUM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = fake({cluster("rs", {{"Tags", c.tags}})}, c.metrics);
    auto findings = run(aws);
    // Has to be an ASSERT: with a wrong count the test ends here instead of indexing an empty
    // vector below.
    ASSERT_EQ(findings.size(), c.reported ? 1u : 0u);
    if (c.reported) {
      EXPECT_EQ(findings[0].confidence, c.confidence);
    }
  }
}

// Coverage follows the thinner of the two series over 14 days. Seven CPU points beside 14
// connection points give 7/14 = 0.5 and keep HIGH; six connection points give 6/14, rounded to
// 0.429, and drop to MEDIUM.
TEST(IdleRedshiftCluster, MetricRequestsAndSampleDensity) {
  struct Case {
    std::string name;
    Metrics metrics;
    bool reported;
    // Zero marks the cases that CPU settles alone: with no CPU points, or CPU over the limit, the
    // rule must stop before asking for connections.
    std::size_t connection_reads = 1;
    Confidence confidence = Confidence::HIGH;
    double ratio = 1.0;
  };
  const Case cases[] = {
      {"no CPU datapoints", {.cpu_days = 0}, false, 0},
      {"CPU above the threshold: connections not read", {.cpu = 7.5}, false, 0},
      {"no connection datapoints: 0 connections, too thin for HIGH",
       {.connection_days = 0},
       true,
       1,
       Confidence::MEDIUM,
       0.0},
      {"7 of 14 days suffice", {.cpu_days = 7}, true, 1, Confidence::HIGH, 0.5},
      {"6 of 14 days do not", {.connection_days = 6}, true, 1, Confidence::MEDIUM, 0.429},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = fake({cluster("rs")}, c.metrics);
    auto findings = run(aws);
    ASSERT_EQ(findings.size(), c.reported ? 1u : 0u);
    // Comes before the skip below so that unreported clusters have their request count checked as
    // well.
    EXPECT_EQ(reads(*aws, "DatabaseConnections"), c.connection_reads);
    if (!c.reported) continue;
    const Json& ev = findings[0].evidence;
    EXPECT_EQ(findings[0].confidence, c.confidence);
    EXPECT_EQ(ev["sample_coverage_ratio"], c.ratio);
    // The limit is inclusive, so exactly half the days is enough. The downgrade reason must be
    // absent, not merely empty, when coverage suffices.
    EXPECT_EQ(ev["sample_density_sufficient"], c.ratio >= 0.5);
    EXPECT_EQ(ev.contains("confidence_downgrade_reason"), c.ratio < 0.5);
    EXPECT_EQ(ev["cpu_datapoints"], c.metrics.cpu_days);
    EXPECT_EQ(ev["connection_datapoints"], c.metrics.connection_days);
  }
  // Checks the shape of the requests on a default idle cluster. The order matters: CPU comes
  // first, and it alone asks for Maximum. A period of 86400 seconds yields one point per day,
  // which is what the 14-point coverage figure counts.
  auto aws = fake({cluster("rs")}, {});
  run(aws);
  const auto calls = aws->calls("cloudwatch", "GetMetricStatistics");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].params["Statistics"], Json({"Average", "Maximum"}));
  EXPECT_EQ(calls[1].params["Statistics"], Json({"Average"}));
  for (const auto& call : calls) {
    EXPECT_EQ(call.params["Namespace"], "AWS/Redshift");
    EXPECT_EQ(call.params["Dimensions"], Json::parse(R"([{"Name": "ClusterIdentifier", "Value": "rs"}])"));
    EXPECT_EQ(call.params["Period"], 86400);
    // Compared as a parsed time, so the text format of the timestamp is not pinned.
    EXPECT_EQ(Timestamp::parse_iso(call.params["StartTime"]), scan_time().plus_days(-14));
  }
}

// A cluster whose metrics cannot be read must not pass for idle. Whichever metric fails, the scan
// continues without a finding, records one failed look-up with one unjudged cluster, and logs one
// warning.
TEST(IdleRedshiftCluster, UnreadableMetricsSkipTheClusterWithOneWarning) {
  for (const std::string metric : {"CPUUtilization", "DatabaseConnections"}) {
    SCOPED_TRACE(metric);
    // Created before the scan so that the rule's log records are captured; a new one per metric
    // keeps the warning count at one for each pass.
    log::Capture logs;
    auto run_ = drossmark::testing::scan_recording_lookups(
        IdleRedshiftCluster(prices()), *fake({cluster("rs")}, {.failing = metric})->session(), "us-east-1");
    EXPECT_TRUE(run_.findings.empty());
    // The cluster was left unjudged: the scan says so.
    ASSERT_EQ(run_.lookups.size(), 1u);
    EXPECT_EQ(run_.lookups[0].operation, "cloudwatch:GetMetricStatistics AWS/Redshift/" + metric);
    EXPECT_EQ(run_.lookups[0].error_code, "Throttling");
    EXPECT_EQ(run_.lookups[0].unjudged, 1);
    std::vector<std::string> warnings;
    for (const auto& r : logs.records())
      if (r.logger == "drossmark.rules.idle.idle_warehouse_cluster" && r.level == spdlog::level::warn)
        warnings.push_back(r.message);
    ASSERT_EQ(warnings.size(), 1u);
    // Searching backwards from position 0 makes this a prefix test. The rest of the message, after
    // "failed", is left free.
    EXPECT_EQ(warnings[0].rfind("AWS-RS-002: skipped Redshift cluster rs: CloudWatch GetMetricStatistics for "
                                "AWS/Redshift/" +
                                    metric + " failed",
                                0),
              0u)
        << warnings[0];
  }
}

// CPU 4.996 appears as 5.0 in the evidence, yet the cluster is still reported because the limit is
// applied to the exact average. Judging the rounded value would lose this finding.
TEST(IdleRedshiftCluster, EvidenceRoundsWhileTestsUseExactAverages) {
  auto findings = run(fake({cluster("rs")}, {.cpu = 4.996, .cpu_maximum = false, .connections = 0.123}));
  ASSERT_EQ(findings.size(), 1u);
  const Json& ev = findings[0].evidence;
  EXPECT_EQ(ev["avg_cpu_pct"], 5.0);
  EXPECT_EQ(ev["max_cpu_pct"], 5.0);  // no maxima: the average
  EXPECT_EQ(ev["avg_connections"], 0.12);

  auto with_max = run(fake({cluster("rs")}, {.cpu = 1.0}));
  ASSERT_EQ(with_max.size(), 1u);
  EXPECT_EQ(with_max[0].evidence["max_cpu_pct"], 15.0);  // 2.0 + 13 on the last day
}

// Waste is hourly price × nodes × 730 hours. Two dc2.large nodes cost 0.25 × 2 × 730 = 365.00 in
// us-east-1, and 0.4 × 2 × 730 = 584.00 in sa-east-1. A node count of zero still gives a finding,
// with no waste.
TEST(IdleRedshiftCluster, WastePerNodeType) {
  // Lacks both node type and node count. The rule then assumes one node of type "unknown" at the
  // fallback price of 1.0 an hour, hence the 730.0 expected below.
  Json bare = {{"ClusterIdentifier", "rs"}, {"ClusterStatus", "available"}};
  struct Case {
    Json cluster;
    double waste;
    bool fallback = false;  // the snapshot has no price: the built-in one, marked
    std::string region = "us-east-1";
  };
  const Case cases[] = {
      {cluster("rs"), 365.0},
      {cluster("rs", {{"NodeType", "ra3.xlplus"}, {"NumberOfNodes", 1}}), 792.78},
      {cluster("rs", {{"NodeType", "ra3.4xlarge"}, {"NumberOfNodes", 3}}), 7139.4},
      {cluster("rs", {{"NodeType", "ra3.16xlarge"}, {"NumberOfNodes", 2}}), 19038.4},
      {cluster("rs", {{"NodeType", "dc2.8xlarge"}, {"NumberOfNodes", 1}}), 3504.0},
      {cluster("rs", {{"NodeType", "ra3.large"}, {"NumberOfNodes", 2}}), 792.78},
      {cluster("rs", {{"NodeType", "ds2.xlarge"}, {"NumberOfNodes", 4}}), 2920.0, true},
      {cluster("rs", {{"NumberOfNodes", 0}}), 0.0},
      {bare, 730.0, true},
      // The scanned region's list price, not us-east-1's.
      {cluster("rs"), 584.0, false, "sa-east-1"},
      {cluster("rs", {{"NodeType", "ra3.large"}, {"NumberOfNodes", 2}}), 1264.36, false, "sa-east-1"},
      // A region the snapshot lacks: the built-in us-east-1 price (ra3.large too), marked.
      {cluster("rs", {{"NodeType", "ra3.large"}, {"NumberOfNodes", 2}}), 792.78, true, "ap-south-2"},
  };
  // Passed to the scan by address, so it has to outlive every run in the loop.
  const CostEstimator estimator(30.0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region + " " + c.cluster.dump());
    auto findings = run(fake({c.cluster}, {}), {.cost_estimator = &estimator}, c.region);
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].estimated_monthly_waste_usd, c.waste);
    // The expected value comes from the estimator itself, so this checks that the discount is
    // applied to the waste, not how it is calculated.
    EXPECT_EQ(findings[0].adjusted_monthly_waste_usd, estimator.apply_discount(c.waste));
    // A snapshot price is expected to leave price_source out, in which case the lookup returns its
    // empty default. Only fallback prices carry the mark and a note naming the snapshot section.
    EXPECT_EQ(findings[0].evidence.value("price_source", ""), c.fallback ? "fallback" : "");
    if (c.fallback) {
      EXPECT_NE(findings[0].evidence["price_note"].get<std::string>().find("redshift_node"),
                std::string::npos);
    }
  }
  // Also runs without a cost estimator, where the adjusted waste must stay unset instead of
  // repeating the full figure.
  auto defaults = run(fake({bare}, {}));
  ASSERT_EQ(defaults.size(), 1u);
  EXPECT_EQ(defaults[0].evidence["node_type"], "unknown");
  EXPECT_EQ(defaults[0].evidence["number_of_nodes"], 1);
  EXPECT_FALSE(defaults[0].adjusted_monthly_waste_usd);
}

TEST(IdleRedshiftCluster, StatusOwnershipExemptionAndParking) {
  // A cluster with no status is treated like a paused one: neither is reported, and neither costs
  // a CloudWatch request.
  Json no_status = cluster("none");
  no_status.erase("ClusterStatus");
  auto paused = fake({cluster("paused", {{"ClusterStatus", "paused"}}), no_status}, {});
  EXPECT_TRUE(run(paused).empty());
  EXPECT_TRUE(paused->calls("cloudwatch", "GetMetricStatistics").empty());

  struct Case {
    std::string tags;
    OwnershipSignal ownership;
  };
  // The tag key is matched with its exact case, so "OWNER" does not count, and a value made only
  // of spaces does not establish an owner.
  const Case cases[] = {
      {R"([{"Key": "Owner", "Value": "a"}])", OwnershipSignal::OWNED},
      {R"([{"Key": "CreatedBy", "Value": "  "}])", OwnershipSignal::UNOWNED},
      {R"([{"Key": "OWNER", "Value": "a"}])", OwnershipSignal::UNOWNED},
      {R"([])", OwnershipSignal::UNOWNED},
  };
  for (const auto& c : cases) {
    auto findings = run(fake({cluster("rs", {{"Tags", Json::parse(c.tags)}})}, {}));
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].ownership_signal, c.ownership) << c.tags;
  }

  const ExemptionChecker checker;
  // The exempt tag carries a date later than the scan day, 2025-01-31. Both tagged clusters would
  // be idle by their metrics, so the empty result comes from the tags, and they must be dropped
  // before any metric is read.
  auto aws = fake({cluster("exempt", {{"Tags", {{{"Key", "drossmark:exempt"}, {"Value", "2025-06-01"}}}}}),
                   cluster("parked", {{"Tags", {{{"Key", "drossmark:parked"}, {"Value", "yes"}}}}})},
                  {});
  EXPECT_TRUE(run(aws, {.exemption_checker = &checker}).empty());
  EXPECT_TRUE(aws->calls("cloudwatch", "GetMetricStatistics").empty());
  // A malformed item is skipped (a failed look-up names it) while its neighbours are judged.
  EXPECT_TRUE((run(fake({cluster("rs", {{"Tags", {{{"Key", "k"}}}}})}, {}))).empty());
}

TEST(IdleRedshiftCluster, FindingCarriesTheAdvisoryRemediation) {
  auto aws = fake_account();
  drossmark::testing::script_no_warehouse_users(*aws);
  // One cluster on each of two pages: finding both, in page order, shows that the rule reads past
  // the first page.
  aws->pages("redshift", "DescribeClusters",
             {{{"Clusters", {cluster("a")}}}, {{"Clusters", {cluster("b")}}}});
  // The same single point answers both metrics for both clusters. That is enough to report them as
  // idle but too thin for HIGH, which brings the downgrade reason into the evidence.
  aws->on("cloudwatch", "GetMetricStatistics",
          {{"Datapoints", {{{"Timestamp", "2025-01-30T00:00:00+00:00"}, {"Average", 0.0}}}}});
  auto findings = run(aws, {.account_id = "999999999999"});
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].resource_id, "a");
  EXPECT_EQ(findings[1].resource_id, "b");
  const Finding& f = findings[0];
  EXPECT_EQ(f.account_id, drossmark::testing::TEST_ACCOUNT);
  EXPECT_EQ(f.resource_type, "redshift:cluster");
  EXPECT_EQ(f.rule_id, "AWS-RS-002");
  EXPECT_EQ(f.impact_reach, BlastRadiusLevel::HIGH);
  EXPECT_EQ(f.scanned_at, "2025-01-31T12:00:00+00:00");
  // Compares the order of the keys as well as their names, so adding, removing or moving an
  // evidence field means updating this list.
  EXPECT_EQ(drossmark::testing::keys_of(f.evidence),
            (std::vector<std::string>{"cluster_identifier", "node_type", "number_of_nodes", "avg_cpu_pct",
                                      "max_cpu_pct", "avg_connections", "cpu_datapoints",
                                      "connection_datapoints", "sample_coverage_ratio",
                                      "sample_density_sufficient", "lookback_days", "impact_reach_reason",
                                      "cost_estimate_quality", "confidence_downgrade_reason",
                                      "depended_on_by", "dependency_checks_unread"}));
  // One point out of 14 is 7.1%, shown as 7%; half of 14 gives the minimum of 7 datapoints.
  EXPECT_EQ(
      f.evidence["confidence_downgrade_reason"],
      "Only 1 CloudWatch datapoint(s) over a 14-day window; expected ~14 (1/day × 14d). Coverage 7% is below "
      "the 50% minimum (7 datapoints) required for HIGH confidence — this likely reflects a "
      "recently-deployed "
      "resource or a metric gap, not genuine under-utilisation.");
  // Stops the test if there is no remediation, because the next line dereferences it.
  ASSERT_TRUE(f.remediation);
  const Remediation& r = *f.remediation;
  // The advice is for a person to act on: it carries no script or template in any form, may not be
  // automated and needs approval.
  EXPECT_FALSE(r.cli_script);
  EXPECT_FALSE(r.terraform);
  EXPECT_FALSE(r.openops);
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_TRUE(r.requires_approval);
  EXPECT_EQ(r.preconditions,
            (std::vector<std::string>{"Review query history for periodic batch workloads",
                                      "Check if cluster is used for DR/testing purposes",
                                      "Consider Redshift Serverless as cost-effective alternative"}));
  EXPECT_EQ(r.estimated_effort_minutes, 60);
  EXPECT_EQ(r.rollback_steps,
            std::vector<std::string>{"Restore cluster from final snapshot if deleted in error"});
  EXPECT_FALSE(r.reversible);
  EXPECT_EQ(r.risk_summary,
            "Cluster contains analytical data. Verify no active workloads before taking action.");
  // Its own four reads, and the reference map's reads of the places that can name a cluster.
  EXPECT_EQ(IdleRedshiftCluster().api_calls().size(),
            4u + references::source_calls({references::ResourceType::CLUSTER}).size());
  // An empty resource object still gives HIGH, so the level does not depend on the cluster's
  // details.
  EXPECT_EQ(IdleRedshiftCluster().assess_impact_reach(*aws->session(), Json::object(), "us-east-1"),
            BlastRadiusLevel::HIGH);
}

}  // namespace
}  // namespace drossmark::rules::idle::idle_warehouse_cluster
