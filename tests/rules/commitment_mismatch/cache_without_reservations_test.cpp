/*
 * Runs the ElastiCache reservation rule against a scripted AWS account and checks which clusters
 * it reports, at what price, with which owner and with what advice. Test data flows one way: the
 * builders make cluster and reservation records, a fake client serves them in AWS's response
 * shapes, and the scan's findings are compared with exact values. Cluster ages are set backwards
 * from the same fixed scan time that the scan helper passes to the rule, so ages and money figures
 * come out the same on each run. The remediation test also calls the text generator directly, with
 * evidence written by hand.
 */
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

// Builds one record of the cluster listing, by default an available single-node Redis cluster that
// the rule reports once it is old enough. A negative age puts the creation time after the scan.
Json cluster(const std::string& id, double age_days, const Json& extra = Json::object()) {
  Json c = {{"CacheClusterId", id},
            {"ARN", "arn:aws:elasticache:us-east-1:111122223333:cluster:" + id},
            {"CacheNodeType", "cache.r5.large"},
            {"Engine", "redis"},
            {"EngineVersion", "7.0"},
            {"NumCacheNodes", 1},
            {"CacheClusterStatus", "available"},
            {"CacheClusterCreateTime", scan_time().plus_days(-age_days).isoformat()}};
  // Keys in extra replace the defaults, so a case can null the creation time or blank the ARN
  // without repeating the rest of the record.
  c.update(extra);
  return c;
}

// The node count stays at 1 whatever the cluster's size, which lets a test show that coverage goes
// by node type and not by number of nodes.
Json reservation(const std::string& type, const std::string& state = "active") {
  return {
      {"ReservedCacheNodeId", "r-" + type}, {"CacheNodeType", type}, {"CacheNodeCount", 1}, {"State", state}};
}

// Scripts the three ElastiCache calls that the rule makes. The tags map is keyed by cluster id: an
// id left out has an empty tag list, and a null value makes the tag read fail with AccessDenied.
std::shared_ptr<FakeAws> account_with(const std::vector<Json>& clusters,
                                      const std::vector<Json>& reservations = {},
                                      std::map<std::string, Json> tags = {}) {
  auto aws = std::make_shared<FakeAws>();  // the rule makes no STS call
  // The second page is an empty object, so the scan must accept a reservation page that has no
  // ReservedCacheNodes key.
  aws->pages("elasticache", "DescribeReservedCacheNodes",
             {{{"ReservedCacheNodes", reservations}}, Json::object()});
  aws->pages("elasticache", "DescribeCacheClusters", {{{"CacheClusters", clusters}}});
  // The map is captured by value because the handler is called after this function has returned.
  aws->handle("elasticache", "ListTagsForResource", [tags](const Json& p, const std::string&) {
    const std::string arn = p.at("ResourceName");
    // The id is what follows the last colon of the ARN, so ids used with this helper must not
    // contain a colon themselves.
    const std::string id = arn.substr(arn.rfind(':') + 1);
    auto it = tags.find(id);
    if (it == tags.end()) return Json{{"TagList", Json::array()}};
    if (it->second.is_null()) throw aws::ServiceError("AccessDenied", "no");
    return Json{{"TagList", it->second}};
  });
  return aws;
}

// AWS's on-demand prices of two Redis node types (the snapshot's elasticache_node family).
std::shared_ptr<const pricing::snapshot::SnapshotLoader> prices() {
  // Built once and shared by the tests. Two regions at different prices for cache.r5.large show
  // that the scanned region's price is used; node types and regions left out here drive the
  // built-in price cases.
  static const auto loader =
      drossmark::testing::snapshot_of({{"elasticache_node",
                                        {{"cache.t3.micro", {{"us-east-1", 0.017}}},
                                         {"cache.r5.large", {{"us-east-1", 0.216}, {"sa-east-1", 0.432}}}}}});
  return loader;
}

std::vector<Finding> run(const std::shared_ptr<FakeAws>& aws, ScanOptions options = {},
                         const std::string& region = "us-east-1") {
  // Set after the caller's options are taken, so it overrides any scan time in them and keeps ages
  // in step with cluster().
  options.scan_time = scan_time();
  return ElastiCacheClustersWithoutReservedNodes(prices()).scan(*aws->session(), region, "tenant-1",
                                                                std::move(options));
}

// Each cluster differs from a reportable one in a single respect, so a wrong entry in the result
// points at one condition.
TEST(ElastiCacheWithoutReservations, WhichClustersAreReported) {
  // The age limit includes its boundary: exactly 90 days is reported and one second less (1/86400
  // of a day) is not. Status is matched with its case, so "Available" is passed over while
  // "modifying" counts as in use. A null creation time or one in the future gives no finding.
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
  // The comparison also fixes the order, which is that of the listing. "covered" is absent
  // although its five nodes have a reservation for only one, and "pending-only" is present because
  // a payment-pending reservation does not count.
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
  // The waste figures fit hourly price x nodes x 730 hours x 30%, rounded to cents: 0.216 x 2 x
  // 219 = 94.608, giving 94.61. The unpriced type's 21.9 corresponds to 0.10 an hour. Age keeps
  // one decimal while lookback is in whole days, so 123.45678 gives 123.5 and 123.0; rounding the
  // already rounded age would have given 124.
  const Case cases[] = {
      {"one t3.micro", cluster("c", 200.04, {{"CacheNodeType", "cache.t3.micro"}}), 3.72, 200.0, 200.0},
      {"two r5.large", cluster("c", 123.45678, {{"NumCacheNodes", 2}}), 94.61, 123.5, 123.0},
      {"a type priced nowhere", cluster("c", 100, {{"CacheNodeType", "cache.x9.huge"}}), 21.9, 100.0, 100.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto findings = run(account_with({c.cluster}));
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].estimated_monthly_waste_usd, c.waste);
    EXPECT_EQ(findings[0].evidence["cluster_age_days"], c.age_days);
    EXPECT_EQ(findings[0].evidence["lookback_days"], c.lookback);
    // The JSON library treats 200 and 200.0 as equal, so the comparison above would pass for an
    // integer; the stored type needs its own check.
    EXPECT_TRUE(findings[0].evidence["lookback_days"].is_number_float());
  }
  auto findings = run(account_with({cluster("prod-cache", 200.04)}), {.account_id = "444455556666"});
  const Finding& f = findings.at(0);
  EXPECT_EQ(f.account_id, "444455556666");
  EXPECT_EQ(f.impact_reach, BlastRadiusLevel::MEDIUM);
  EXPECT_FALSE(f.adjusted_monthly_waste_usd);
  EXPECT_NE(f.scanned_at, scan_time().isoformat());  // the record's own time, not the scan time
  // Comparing the whole object makes an added or dropped evidence key fail too. A price found in
  // the snapshot therefore leaves no price_source or price_note.
  EXPECT_EQ(f.evidence, Json::parse(R"({"cluster_id": "prod-cache", "cache_node_type": "cache.r5.large",
      "engine": "redis", "engine_version": "7.0", "num_cache_nodes": 1, "cluster_age_days": 200.0,
      "has_reservation": false, "hourly_price_per_node_usd": 0.216, "lookback_days": 200.0,
      "impact_reach_reason": "Purchasing reserved nodes is a commitment decision. No resource changes needed.",
      "cost_estimate_quality": "approximate"})"));
  // With no account id in the options the finding says "unknown" instead of failing.
  EXPECT_EQ(run(account_with({cluster("x", 100)}))[0].account_id, "unknown");
}

TEST(ElastiCacheWithoutReservations, OwnershipFromTags) {
  auto tag = [](const std::string& k, const std::string& v) { return Json{{"Key", k}, {"Value", v}}; };
  // An empty Owner value is skipped and the next ownership key, team, decides. The single tag of
  // capital-team is wrapped in Json::array because braces around one JSON object may yield that
  // object itself and not a list holding it.
  auto aws =
      account_with({cluster("team", 100), cluster("capital-team", 100), cluster("denied", 100),
                    cluster("no-arn", 100, {{"ARN", ""}}), cluster("exempt", 100)},
                   {},
                   {{"team", {tag("Owner", ""), tag("team", "payments")}},
                    {"capital-team", Json::array({tag("Team", "payments")})},
                    {"denied", nullptr},
                    {"exempt", {tag("drossmark:exempt", "2026-01-01"), tag("do-not-delete", "true")}}});
  const exemptions::label_waiver::ExemptionChecker checker;
  // This local hides the run() helper for the rest of the test. The recording variant is needed
  // here because the failed tag read shows up in the lookups, not only in the finding.
  auto run = drossmark::testing::scan_recording_lookups(ElastiCacheClustersWithoutReservedNodes(prices()),
                                                        *aws->session(), "us-east-1",
                                                        {.exemption_checker = &checker});
  const auto& findings = run.findings;
  ASSERT_EQ(findings.size(), 5u);  // exemption and parking tags change nothing here
  EXPECT_EQ(finding_for(findings, "team")->ownership_signal, OwnershipSignal::OWNED);
  // Tag keys are matched with their case: "Team" does not name an owner where "team" does.
  EXPECT_EQ(finding_for(findings, "capital-team")->ownership_signal, OwnershipSignal::UNKNOWN);
  // Unread tags: the rule consults no exemption, so the cluster is still judged, its owner unknown
  // (never raised to OWNED), and the failed read is recorded.
  const Finding* denied = finding_for(findings, "denied");
  EXPECT_EQ(denied->ownership_signal, OwnershipSignal::UNKNOWN);
  EXPECT_TRUE(denied->tags.empty());
  EXPECT_EQ(denied->evidence["tags_unreadable_reason"],
            "ListTagsForResource failed: the cluster's tags and owner are unknown");
  // Unreadable tags cost no confidence compared with a cluster whose tags were read but name no
  // owner.
  EXPECT_EQ(denied->confidence, finding_for(findings, "capital-team")->confidence);
  ASSERT_EQ(run.lookups.size(), 1u);
  EXPECT_EQ(run.lookups[0].operation, "elasticache:ListTagsForResource");
  EXPECT_EQ(run.lookups[0].error_code, "AccessDenied");
  // Zero, because the cluster behind the failed read still got its finding.
  EXPECT_EQ(run.lookups[0].unjudged, 0);
  EXPECT_EQ(finding_for(findings, "no-arn")->ownership_signal, OwnershipSignal::UNKNOWN);
  // Five clusters less the one with a blank ARN; the denied call is counted, as it was made.
  EXPECT_EQ(aws->calls("elasticache", "ListTagsForResource").size(), 4u);  // none without an ARN
}

// A failed listing gives no finding, and it is recorded: the region's clusters went unjudged.
TEST(ElastiCacheWithoutReservations, FailedListingsGiveNothingAndAreRecorded) {
  struct Case {
    std::string operation;
    std::string warning;
  };
  const Case cases[] = {
      {"DescribeReservedCacheNodes",
       "AWS-ELASTICACHE-001: Could not describe reserved cache nodes — skipping reservation check"},
      {"DescribeCacheClusters", "AWS-ELASTICACHE-001: Could not describe cache clusters — skipping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    // Declared inside the loop and before the scan, so each case sees just the warnings of its own
    // run.
    log::Capture logs;
    auto aws = account_with({cluster("old", 200)});
    // Comes after account_with so that the failure takes the place of the pages scripted there.
    aws->fail("elasticache", c.operation, "Throttling", "slow down");
    auto run = drossmark::testing::scan_recording_lookups(ElastiCacheClustersWithoutReservedNodes(prices()),
                                                          *aws->session(), "us-east-1");
    EXPECT_TRUE(run.findings.empty());
    EXPECT_TRUE(logs.contains(c.warning));
    ASSERT_EQ(run.lookups.size(), 1u);
    EXPECT_EQ(run.lookups[0].operation, "elasticache:" + c.operation);
    EXPECT_EQ(run.lookups[0].error_code, "Throttling");
    // Reservations are read first and a failure there ends the scan before clusters are listed.
    // Going on without them would report clusters that a reservation already covers.
    if (c.operation == "DescribeReservedCacheNodes") {
      EXPECT_TRUE(aws->calls("elasticache", "DescribeCacheClusters").empty());
    }
  }
}

// The region's on-demand price from the pricing snapshot; Valkey at 0.8 of the Redis price; the
// Part's built-in figure only where the snapshot has none, and then the finding says so.
TEST(ElastiCacheWithoutReservations, PricedFromTheRegionsListPrice) {
  // An empty fallback_note means the snapshot supplied the price, and the finding must then carry
  // no price_source at all.
  struct Case {
    std::string name;
    std::string region;
    Json extra;
    double hourly;
    double waste;
    bool valkey = false;
    std::string fallback_note;
  };
  // The Valkey row traces as 0.432 x 0.8 = 0.3456 an hour, then x 219 = 75.69 a month. In
  // eu-west-3 the built-in 0.206 applies, not the 0.216 known for us-east-1: a price is not
  // borrowed from another region.
  const Case cases[] = {
      {"Redis in us-east-1", "us-east-1", Json::object(), 0.216, 47.3},
      {"Redis in sa-east-1, twice the price", "sa-east-1", Json::object(), 0.432, 94.61},
      {"Memcached lists as Redis", "sa-east-1", {{"Engine", "memcached"}}, 0.432, 94.61},
      {"Valkey at 0.8 of Redis", "sa-east-1", {{"Engine", "valkey"}}, 0.3456, 75.69, true},
      {"a type the snapshot lacks: the built-in figure",
       "us-east-1",
       {{"CacheNodeType", "cache.m5.large"}},
       0.154,
       33.73,
       false,
       "No pricing-snapshot price for elasticache_node cache.m5.large in us-east-1: priced at the rule's "
       "built-in figure of $0.154/node-hour"},
      {"a region the snapshot lacks", "eu-west-3", Json::object(), 0.206, 45.11, false,
       "No pricing-snapshot price for elasticache_node cache.r5.large in eu-west-3: priced at the rule's "
       "built-in figure of $0.206/node-hour"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto findings = run(account_with({cluster("c", 100, c.extra)}), {}, c.region);
    ASSERT_EQ(findings.size(), 1u);
    const Json& ev = findings[0].evidence;
    EXPECT_EQ(ev["hourly_price_per_node_usd"], c.hourly);
    EXPECT_EQ(findings[0].estimated_monthly_waste_usd, c.waste);
    EXPECT_EQ(ev.contains("valkey_price_note"), c.valkey);
    if (c.valkey) {
      EXPECT_EQ(ev["valkey_price_note"],
                "Valkey node priced at 0.8 x the Redis price of cache.r5.large ($0.432/node-hour): AWS lists "
                "Valkey 20% below Redis");
    }
    if (c.fallback_note.empty()) {
      EXPECT_FALSE(ev.contains("price_source"));
    } else {
      EXPECT_EQ(ev["price_source"], "fallback");
      EXPECT_EQ(ev["price_note"], c.fallback_note);
    }
  }
}

// The finding keeps the cluster id exactly as AWS gave it, while the advice text drops the
// semicolon and turns "cache;rm -rf" into "cacherm -rf". No script or Terraform is offered, since
// buying a reservation is left to a person.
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

  // With empty evidence the text falls back to "unknown", one node and an age of "?" instead of
  // throwing. The rule is built without prices here, which the text does not need.
  Finding bare;
  bare.evidence = Json::object();
  const std::string text = *ElastiCacheClustersWithoutReservedNodes().generate_remediation(bare).openops;
  EXPECT_NE(text.find("# Cluster:    unknown\n# Node type:  unknown  (1 node(s))\n# Engine:     unknown\n"
                      "# Cluster age: ? days\n"),
            std::string::npos);

  // Counts and ages go into "#" lines as numbers only: text could start a live line.
  for (const char* key : {"num_cache_nodes", "cluster_age_days"}) {
    SCOPED_TRACE(key);
    Finding hostile;
    hostile.evidence = {{key, "2\nrm -rf ~"}};
    // A name is cleaned and kept, but a count or age that is not a number is refused outright: the
    // newline in this value would end the "#" line and leave the rest as a command.
    EXPECT_THROW(ElastiCacheClustersWithoutReservedNodes().generate_remediation(hostile),
                 std::invalid_argument);
  }
}

}  // namespace
}  // namespace drossmark::rules::commitment_mismatch::cache_without_reservations
