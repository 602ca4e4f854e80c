#include "drossmark/rules/commitment_mismatch/cache_without_reservations.hpp"

#include <gtest/gtest.h>

#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/util/log.hpp"
#include "rules/rule_test_support.hpp"

namespace drossmark::rules::commitment_mismatch::cache_without_reservations {
namespace {
using core::schemas::OwnershipSignal;
using drossmark::testing::FakeAws;
using drossmark::testing::finding_for;
using drossmark::testing::scan_time;

Json cluster(const std::string& id, double age_days, const Json& extra = Json::object()) {
  Json c = {{"CacheClusterId", id},
            {"ARN", "arn:aws:elasticache:us-east-1:111122223333:cluster:" + id},
            {"CacheNodeType", "cache.r5.large"},
            {"Engine", "redis"},
            {"EngineVersion", "7.0"},
            {"NumCacheNodes", 1},
            {"CacheClusterStatus", "available"},
            {"CacheClusterCreateTime", scan_time().plus_days(-age_days).isoformat()}};
  c.update(extra);
  return c;
}

Json reservation(const std::string& type, const std::string& state = "active") {
  return {
      {"ReservedCacheNodeId", "r-" + type}, {"CacheNodeType", type}, {"CacheNodeCount", 1}, {"State", state}};
}

std::shared_ptr<FakeAws> account_with(const std::vector<Json>& clusters,
                                      const std::vector<Json>& reservations = {},
                                      std::map<std::string, Json> tags = {}) {
  auto aws = std::make_shared<FakeAws>();  // the rule makes no STS call
  aws->pages("elasticache", "DescribeReservedCacheNodes",
             {{{"ReservedCacheNodes", reservations}}, Json::object()});
  aws->pages("elasticache", "DescribeCacheClusters", {{{"CacheClusters", clusters}}});
  aws->handle("elasticache", "ListTagsForResource", [tags](const Json& p, const std::string&) {
    const std::string arn = p.at("ResourceName");
    const std::string id = arn.substr(arn.rfind(':') + 1);
    auto it = tags.find(id);
    if (it == tags.end()) return Json{{"TagList", Json::array()}};
    if (it->second.is_null()) throw aws::ServiceError("AccessDenied", "no");
    return Json{{"TagList", it->second}};
  });
  return aws;
}

std::vector<Finding> run(const std::shared_ptr<FakeAws>& aws, ScanOptions options = {}) {
  options.scan_time = scan_time();
  return ElastiCacheClustersWithoutReservedNodes().scan(*aws->session(), "us-east-1", "tenant-1",
                                                        std::move(options));
}

TEST(ElastiCacheWithoutReservations, WhichClustersAreReported) {
  auto aws = account_with(
      {cluster("old", 120), cluster("exactly-90", 90), cluster("a-second-young", 90 - 1.0 / 86400),
       cluster("future", -5), cluster("creating", 200, {{"CacheClusterStatus", "creating"}}),
       cluster("capitalised", 200, {{"CacheClusterStatus", "Available"}}),
       cluster("modifying", 200, {{"CacheClusterStatus", "modifying"}}),
       cluster("no-time", 200, {{"CacheClusterCreateTime", nullptr}}),
       cluster("naive-time", 100, {{"CacheClusterCreateTime", "2024-10-01T00:00:00"}}),
       cluster("covered", 200, {{"CacheNodeType", "cache.m5.large"}, {"NumCacheNodes", 5}}),
       cluster("pending-only", 200, {{"CacheNodeType", "cache.t3.small"}})},
      {reservation("cache.m5.large"), reservation("cache.t3.small", "payment-pending")});
  auto findings = run(aws);
  std::vector<std::string> ids;
  for (const auto& f : findings) ids.push_back(f.resource_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"old", "exactly-90", "modifying", "naive-time", "pending-only"}));
  // Tags only for flagged clusters; the cluster listing hides node details.
  EXPECT_EQ(aws->calls("elasticache", "ListTagsForResource").size(), 5u);
  EXPECT_EQ(aws->calls("elasticache", "DescribeCacheClusters").at(0).params,
            Json::parse(R"({"ShowCacheNodeInfo": false})"));
  // 2024-10-01 read as UTC is 122.5 days before the scan time.
  EXPECT_EQ(finding_for(findings, "naive-time")->evidence["cluster_age_days"], 122.5);
}

TEST(ElastiCacheWithoutReservations, PricesAgeAndEvidence) {
  struct Case {
    std::string name;
    Json cluster;
    double waste;
    double age_days, lookback;
  };
  const Case cases[] = {
      {"one t3.micro", cluster("c", 200.04, {{"CacheNodeType", "cache.t3.micro"}}), 3.72, 200.0, 200.0},
      {"two r5.large", cluster("c", 123.45678, {{"NumCacheNodes", 2}}), 90.23, 123.5, 123.0},
      {"a type missing from the table", cluster("c", 100, {{"CacheNodeType", "cache.x9.huge"}}), 21.9, 100.0,
       100.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto findings = run(account_with({c.cluster}));
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].estimated_monthly_waste_usd, c.waste);
    EXPECT_EQ(findings[0].evidence["cluster_age_days"], c.age_days);
    EXPECT_EQ(findings[0].evidence["lookback_days"], c.lookback);
    EXPECT_TRUE(findings[0].evidence["lookback_days"].is_number_float());
  }
  auto findings = run(account_with({cluster("prod-cache", 200.04)}), {.account_id = "444455556666"});
  const Finding& f = findings.at(0);
  EXPECT_EQ(f.account_id, "444455556666");
  EXPECT_EQ(f.impact_reach, BlastRadiusLevel::MEDIUM);
  EXPECT_FALSE(f.adjusted_monthly_waste_usd);
  EXPECT_NE(f.scanned_at, scan_time().isoformat());  // the record's own time, not the scan time
  EXPECT_EQ(f.evidence, Json::parse(R"({"cluster_id": "prod-cache", "cache_node_type": "cache.r5.large",
      "engine": "redis", "engine_version": "7.0", "num_cache_nodes": 1, "cluster_age_days": 200.0,
      "has_reservation": false, "hourly_price_per_node_usd": 0.206, "lookback_days": 200.0,
      "impact_reach_reason": "Purchasing reserved nodes is a commitment decision. No resource changes needed.",
      "cost_estimate_quality": "approximate"})"));
  EXPECT_EQ(run(account_with({cluster("x", 100)}))[0].account_id, "unknown");
}

TEST(ElastiCacheWithoutReservations, OwnershipFromTags) {
  auto tag = [](const std::string& k, const std::string& v) { return Json{{"Key", k}, {"Value", v}}; };
  auto aws =
      account_with({cluster("team", 100), cluster("capital-team", 100), cluster("denied", 100),
                    cluster("no-arn", 100, {{"ARN", ""}}), cluster("exempt", 100)},
                   {},
                   {{"team", {tag("Owner", ""), tag("team", "payments")}},
                    {"capital-team", {tag("Team", "payments")}},
                    {"denied", nullptr},
                    {"exempt", {tag("drossmark:exempt", "2026-01-01"), tag("do-not-delete", "true")}}});
  const exemptions::label_waiver::ExemptionChecker checker;
  auto findings = run(aws, {.exemption_checker = &checker});
  ASSERT_EQ(findings.size(), 5u);  // exemption and parking tags change nothing here
  EXPECT_EQ(finding_for(findings, "team")->ownership_signal, OwnershipSignal::OWNED);
  EXPECT_EQ(finding_for(findings, "capital-team")->ownership_signal, OwnershipSignal::UNKNOWN);
  EXPECT_EQ(finding_for(findings, "denied")->ownership_signal, OwnershipSignal::UNKNOWN);
  EXPECT_TRUE(finding_for(findings, "denied")->tags.empty());
  EXPECT_EQ(finding_for(findings, "no-arn")->ownership_signal, OwnershipSignal::UNKNOWN);
  EXPECT_EQ(aws->calls("elasticache", "ListTagsForResource").size(), 4u);  // none without an ARN
}

TEST(ElastiCacheWithoutReservations, FailedListingsGiveNothing) {
  {
    log::Capture logs;
    auto aws = account_with({cluster("old", 200)});
    aws->fail("elasticache", "DescribeReservedCacheNodes", "InvalidParameterValue", "no");
    EXPECT_TRUE(run(aws).empty());
    EXPECT_TRUE(aws->calls("elasticache", "DescribeCacheClusters").empty());
    EXPECT_TRUE(logs.contains(
        "AWS-ELASTICACHE-001: Could not describe reserved cache nodes — skipping reservation check"));
  }
  {
    log::Capture logs;
    auto aws = account_with({});
    aws->fail("elasticache", "DescribeCacheClusters", "Throttling", "slow down");
    EXPECT_TRUE(run(aws).empty());
    EXPECT_TRUE(logs.contains("AWS-ELASTICACHE-001: Could not describe cache clusters — skipping"));
  }
}

TEST(ElastiCacheWithoutReservationsRemediation, AdvisoryTextAttachedUnstamped) {
  auto findings = run(account_with({cluster("cache;rm -rf", 123.45678, {{"NumCacheNodes", 2}})}));
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].resource_id, "cache;rm -rf");
  const Remediation& r = *findings[0].remediation;
  EXPECT_FALSE(r.cli_script);
  EXPECT_FALSE(r.terraform);
  EXPECT_EQ(*r.openops, R"(# ElastiCache Reserved Node Opportunity
# Cluster:    cacherm -rf
# Node type:  cache.r5.large  (2 node(s))
# Engine:     redis
# Cluster age: 123.5 days
#
# Actions to evaluate:
#   1. Purchase a 1-year reserved cache node for this node type
#      (approx. 30-40% savings over on-demand)
#   2. Consider a 3-year term for even greater savings if the
#      workload is expected to run long-term
#   3. Right-size the node type before committing
)");
  EXPECT_EQ(r.preconditions.size(), 3u);
  EXPECT_TRUE(r.rollback_steps.empty());
  EXPECT_EQ(r.estimated_effort_minutes, 30);

  Finding bare;
  bare.evidence = Json::object();
  const std::string text = *ElastiCacheClustersWithoutReservedNodes().generate_remediation(bare).openops;
  EXPECT_NE(text.find("# Cluster:    unknown\n# Node type:  unknown  (1 node(s))\n# Engine:     unknown\n"
                      "# Cluster age: ? days\n"),
            std::string::npos);
}

}  // namespace
}  // namespace drossmark::rules::commitment_mismatch::cache_without_reservations
