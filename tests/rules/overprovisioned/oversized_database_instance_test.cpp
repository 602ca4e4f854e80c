/*
 * Exercises the rule that reports RDS instances larger than their load needs, from choosing the
 * next smaller class and pricing it to the resize proposal built from a finding. Scans run against
 * a scripted fake account: account_with sets up the listing, tag and metric answers, then run or
 * scan_recording_lookups drives the rule, the latter also returning the lookups that failed. The
 * pricing and step-down tests call the free functions directly with small snapshots. The proposal
 * tests pass a finding, hand-built or taken from a scan, to generate_remediation and check the
 * script, the Terraform text and the workflow. Fake answers must be in place before the scan
 * starts, because the rule reads them while it runs.
 */
#include "drossmark/rules/overprovisioned/oversized_database_instance.hpp"

#include <gtest/gtest.h>

#include "drossmark/references/source_table.hpp"

#include <algorithm>

#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/kit/tag_recheck.hpp"
#include "drossmark/util/log.hpp"
#include "rules/rule_test_support.hpp"
#include "rules/dependents_support.hpp"
#include "support/bash_check.hpp"
#include "support/script_runs.hpp"
#include "drossmark/rules/kit/account_guard.hpp"

#include <functional>

namespace drossmark::rules::overprovisioned::oversized_database_instance {
namespace {
using core::schemas::Confidence;
using core::schemas::OwnershipSignal;
using drossmark::testing::fake_account;
using drossmark::testing::FakeAws;
using drossmark::testing::scan_time;
using drossmark::testing::snapshot_of;

// Findings scanned here are priced from the built-in table, because the pricing snapshot holds
// nothing for this region. That keeps the expected dollar amounts below independent of snapshot
// contents.
constexpr const char* UNPRICED_REGION = "xx-nowhere-1";

// Builds one entry of a DescribeDBInstances answer that passes the status check. Keys in extra are
// merged last and win over the defaults, so a test can add MultiAZ, change the status, or set
// DBInstanceArn to null. A null value stays in the object as null and does not remove the key.
Json db(const std::string& id, const std::string& cls, const Json& extra = Json::object()) {
  Json d = {{"DBInstanceIdentifier", id},
            {"DBInstanceClass", cls},
            {"Engine", "postgres"},
            {"DBInstanceStatus", "available"},
            {"DBInstanceArn", "arn:aws:rds:us-east-1:111122223333:db:" + id}};
  d.update(extra);
  return d;
}

// Hourly datapoints per metric, all with the same (average, maximum): 336 (the whole 14-day window)
// unless `points` says fewer. A metric without an entry has no datapoints.
struct Metrics {
  // Tests fill this struct by position, as in {cpu, connections, true}, so the order of the fields
  // matters: moving one changes what those rows mean. Each pair is (average, maximum), and an
  // empty optional makes the fake answer successfully with an empty datapoint list, which is
  // different from a failed call.
  std::optional<std::pair<double, double>> cpu, connections;
  // Makes just the DatabaseConnections read throw AccessDenied while CPU still answers, so a test
  // can tell an unreadable count from a count with no data.
  bool connections_fail = false;
  int points = 336;
  bool tags_fail = false;
};

// Scripts the calls a scan makes about the listed databases. The tags map is keyed by full ARN,
// not by identifier, and an instance without an entry gets an empty tag list, so it reads as
// untagged and not as a failed lookup.
std::shared_ptr<FakeAws> account_with(const std::vector<Json>& dbs, const Metrics& m,
                                      const std::map<std::string, Json>& tags = {}) {
  auto aws = fake_account();
  drossmark::testing::script_no_database_users(*aws);
  aws->pages("rds", "DescribeDBInstances", {{{"DBInstances", dbs}}});
  // The handlers run during the later scan, after this function has returned, so they capture tags
  // and m by value. Capturing by reference would leave them pointing at dead parameters.
  aws->handle("rds", "ListTagsForResource", [tags, m](const Json& params, const std::string&) {
    if (m.tags_fail) throw aws::ServiceError("AccessDenied", "no", 403, "ListTagsForResource");
    auto it = tags.find(params.at("ResourceName").get<std::string>());
    return Json{{"TagList", it == tags.end() ? Json::array() : it->second}};
  });
  aws->handle("cloudwatch", "GetMetricStatistics", [m](const Json& params, const std::string&) {
    const std::string metric = params.at("MetricName");
    if (metric == "DatabaseConnections" && m.connections_fail)
      throw aws::ServiceError("AccessDenied", "no", 403, "GetMetricStatistics");
    // Any metric name other than CPUUtilization gets the connection figures, so a further metric
    // read by the rule would silently receive them too.
    const auto& value = metric == "CPUUtilization" ? m.cpu : m.connections;
    Json points = Json::array();
    // Points run from oldest to newest and end one hour before the scan time. With 336 points the
    // first lies 14 days back, with 168 it lies 7 days back. Dividing by 24.0 keeps the fraction
    // of a day; integer division would collapse the hours onto whole days.
    if (value)
      for (int h = m.points; h >= 1; --h)
        points.push_back({{"Timestamp", scan_time().plus_days(-h / 24.0).isoformat()},
                          {"Average", value->first},
                          {"Maximum", value->second}});
    return Json{{"Label", metric}, {"Datapoints", points}};
  });
  return aws;
}

// Scans with the clock pinned to scan_time(), replacing whatever time the caller put in options.
// The fake datapoints are dated from the same clock, so they would drift out of the lookback
// window if the two differed.
std::vector<Finding> run(const std::shared_ptr<FakeAws>& aws, ScanOptions options = {},
                         const std::string& region = UNPRICED_REGION) {
  options.scan_time = scan_time();
  return OversizedRDSInstance().scan(*aws->session(), region, "tenant-1", std::move(options));
}

// Without a region and snapshot, the step down uses the built-in knowledge of families and the
// size ladder. Sizes a family lacks are passed over or end the search: db.m5.12xlarge goes to
// 8xlarge, while db.r5.large has nothing below it. Names must have exactly the three lower-case
// parts, so a missing db prefix, a fourth part or an upper-case letter gives no answer.
TEST(OversizedRDSInstance, StepsDownOnlyToClassesTheFamilyOffers) {
  const std::pair<std::string, Json> cases[] = {
      {"db.m5.xlarge", "db.m5.large"},
      {"db.t3.small", "db.t3.micro"},
      {"db.m5.12xlarge", "db.m5.8xlarge"},
      {"db.m5.24xlarge", "db.m5.16xlarge"},
      {"db.r5.large", nullptr},
      {"db.m6i.large", nullptr},
      {"db.r6g.large", nullptr},
      {"db.t3.micro", nullptr},
      {"db.m5.metal", nullptr},
      {"db.m6i.32xlarge", nullptr},
      {"m5.large", nullptr},
      {"db.m5.large.x", nullptr},
      {"DB.m5.xlarge", nullptr},
      {"db.m5.XLARGE", nullptr},
      {"db.x9z.large", "db.x9z.medium"},  // an unknown family follows the ladder alone
  };
  for (const auto& [cls, expected] : cases) {
    auto next = get_next_rds_size_down(cls);
    // Both sides are turned into Json so that a null in the table can stand for an empty optional,
    // and a mismatch prints readably.
    EXPECT_EQ(next ? Json(*next) : Json(nullptr), expected) << cls;
  }
}

TEST(OversizedRDSInstance, EveryFamilyStepsOnlyToAClassRdsSells) {
  // z1d is no family of the table: only what the snapshot sells in the region counts.
  const auto snapshot = snapshot_of({{"rds_instance",
                                      {{"db.z1d.large", {{"eu-west-1", 0.3}}},
                                       {"db.z1d.xlarge", {{"eu-west-1", 0.6}}},
                                       {"db.z1d.3xlarge", {{"eu-west-1", 1.8}}}}}});
  const std::pair<std::string, Json> cases[] = {
      {"db.m4.large", nullptr},  // never db.m4.medium
      {"db.m4.xlarge", "db.m4.large"},
      {"db.m4.16xlarge", "db.m4.10xlarge"},
      {"db.r4.large", nullptr},
      {"db.m3.large", "db.m3.medium"},
      {"db.r5.large", nullptr},
      {"db.z1d.xlarge", "db.z1d.large"},
      {"db.z1d.6xlarge", "db.z1d.3xlarge"},
      {"db.z1d.large", nullptr},
      {"db.x9z.large", nullptr},
  };
  for (const auto& [cls, expected] : cases) {
    auto next = get_next_rds_size_down(cls, "eu-west-1", *snapshot);
    EXPECT_EQ(next ? Json(*next) : Json(nullptr), expected) << cls;
  }
}

// The price is looked up in three steps: the snapshot's own multi-AZ entry, then double the
// snapshot's single-AZ price (0.39 becomes 0.78), then double the built-in price (0.017 becomes
// 0.034). If none exists the result is empty and not zero, since zero would read as a free
// database.
TEST(OversizedRDSInstance, MultiAzIsPricedWithItsStandby) {
  const auto snapshot = snapshot_of({{"rds_instance_multi_az", {{"db.m5.large", {{"eu-west-1", 0.4}}}}},
                                     {"rds_instance", {{"db.m5.xlarge", {{"eu-west-1", 0.39}}}}}});
  kit::PriceTrail listed;
  EXPECT_EQ(get_rds_multi_az_hourly_price("db.m5.large", "eu-west-1", *snapshot, &listed), 0.4);
  // A trail stays empty when the price comes straight from the snapshot, so such a finding carries
  // no fallback remark.
  EXPECT_TRUE(listed.empty());
  // Without a multi-AZ price: twice the single-AZ one (snapshot, else table), marked as a fallback.
  kit::PriceTrail doubled;
  EXPECT_EQ(get_rds_multi_az_hourly_price("db.m5.xlarge", "eu-west-1", *snapshot, &doubled), 0.78);
  EXPECT_EQ(get_rds_multi_az_hourly_price("db.t3.micro", "eu-west-1", *snapshot, &doubled), 0.034);
  EXPECT_EQ(get_rds_multi_az_hourly_price("db.x9z.large", "eu-west-1", *snapshot, &doubled), std::nullopt);
  // The one trail has collected two fallbacks and one class without any price. The worst outcome
  // decides price_source, so it becomes unpriced and not fallback, while the notes of all three
  // lookups are joined in the order of the calls.
  Json evidence = Json::object();
  doubled.mark(evidence);
  EXPECT_EQ(evidence["price_source"], "unpriced");
  EXPECT_EQ(evidence["price_note"],
            "No pricing-snapshot price for rds_instance_multi_az db.m5.xlarge in eu-west-1: priced at twice the "
            "snapshot's single-AZ price of $0.39/hr; No pricing-snapshot price for rds_instance_multi_az "
            "db.t3.micro in eu-west-1: priced at twice the built-in single-AZ price of $0.017/hr; No "
            "pricing-snapshot price for rds_instance_multi_az db.x9z.large in eu-west-1, nor a single-AZ price "
            "to double");

  // The finding of a Multi-AZ database saves both copies of the smaller class.
  auto findings = run(account_with({db("orders", "db.m5.xlarge", {{"MultiAZ", true}}), db("single", "db.m5.xlarge")},
                                   {std::pair{2.0, 6.0}, std::pair{1.0, 3.0}}));
  // Findings come back in listing order, so index 0 is the Multi-AZ instance and index 1 the
  // single one.
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].evidence["multi_az"], true);
  // The current price is twice 0.342, and the smaller class costs twice 0.171, so the difference
  // is 0.342 an hour. Over 730 hours that is 249.66 a month, exactly double the 124.83 expected
  // for the single-AZ instance below.
  EXPECT_EQ(findings[0].evidence["current_hourly_price_usd"], 0.684);
  EXPECT_EQ(findings[0].estimated_monthly_waste_usd, 249.66);
  EXPECT_EQ(findings[0].evidence["price_source"], "fallback");
  EXPECT_EQ(findings[1].evidence["multi_az"], false);
  EXPECT_EQ(findings[1].estimated_monthly_waste_usd, 124.83);
}

// The order is the class's own snapshot entry for the region, then the snapshot's _default entry
// for it, then the built-in table. db.m5.large in eu-central-1 gets 0.9 from _default without a
// warning. db.r5.4xlarge in eu-west-1 has neither entry, so it takes the built-in 2.0 and leaves
// two warnings and a note. A snapshot price of 0 is a real price and must not trigger the
// fallback.
TEST(OversizedRDSInstance, PriceFromSnapshotThenDefaultThenTable) {
  const auto snapshot = snapshot_of({{"rds_instance",
                                      {{"db.m5.large", {{"eu-west-1", 0.2}}},
                                       {"db.t3.small", {{"eu-west-1", 0}}},
                                       {"_default", {{"eu-central-1", 0.9}}}}}});
  struct Case {
    std::string cls, region;
    std::optional<double> price;
    std::vector<std::string> warnings;
    std::string price_note = "";  // what the finding's evidence says about a price that fell back
  };
  const Case cases[] = {
      {"db.m5.large", "eu-west-1", 0.2, {}},
      {"db.t3.small", "eu-west-1", 0.0, {}},
      {"db.m5.large", "eu-central-1", 0.9, {}},
      {"db.r5.4xlarge",
       "eu-west-1",
       2.0,
       {"No price found for rds_instance/db.r5.4xlarge in eu-west-1",
        "Using hardcoded us-east-1 price for db.r5.4xlarge (region eu-west-1 not in snapshot)"},
       "No pricing-snapshot price for rds_instance db.r5.4xlarge in eu-west-1: priced at the built-in "
       "us-east-1 price of $2.0/hr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cls + " in " + c.region);
    // A new capture and a new trail for each row keep the warnings and notes of one lookup from
    // leaking into the comparison of the next.
    log::Capture logs;
    kit::PriceTrail trail;
    EXPECT_EQ(get_rds_hourly_price(c.cls, c.region, *snapshot, &trail), c.price);
    EXPECT_EQ(logs.messages(spdlog::level::warn), c.warnings);
    Json evidence = Json::object();
    trail.mark(evidence);
    EXPECT_EQ(evidence.value("price_note", ""), c.price_note);
  }
  // This path does not exist, so each lookup falls through to the built-in table. db.t3.medium is
  // found there and db.r6i.4xlarge is not, which puts a fallback and a missing price into the same
  // trail.
  const pricing::snapshot::SnapshotLoader missing("/nonexistent/drossmark/pricing-snapshot.json");
  log::Capture logs;
  kit::PriceTrail trail;
  EXPECT_EQ(get_rds_hourly_price("db.t3.medium", "eu-west-1", missing, &trail), 0.068);
  EXPECT_EQ(get_rds_hourly_price("db.r6i.4xlarge", "eu-west-1", missing, &trail), std::nullopt);
  // An unreadable snapshot is named as such; a class without any price makes the finding unpriced.
  Json evidence = Json::object();
  trail.mark(evidence);
  EXPECT_EQ(evidence["price_source"], "unpriced");
  EXPECT_EQ(
      evidence["price_note"],
      "The pricing snapshot could not be read for rds_instance db.t3.medium in eu-west-1: priced at the "
      "built-in us-east-1 price of $0.068/hr; The pricing snapshot could not be read for rds_instance "
      "db.r6i.4xlarge in eu-west-1, nor a built-in price");
  EXPECT_TRUE(logs.contains("Failed to load pricing snapshot for RDS lookup"));
  // Two lookups were made against the unreadable snapshot, yet there is one warning in total. A
  // scan over many databases would otherwise repeat the same message.
  EXPECT_EQ(logs.messages(spdlog::level::warn).size(), 1u);
}

// Both CPU limits are strict: an average of 10 or a maximum of 30 already rules the instance out,
// while 9.99 and 29.99 pass. Connections never stop a finding, they only move its confidence. HIGH
// needs a clearly low average together with few connections: 4% with 2 connections is HIGH, 4%
// with 7 is MEDIUM, and 9.99% with 2 is MEDIUM as well.
TEST(OversizedRDSInstance, CpuAndConnectionGatesSignalsAndBands) {
  struct Case {
    std::string name;
    Metrics metrics;
    bool reported;
    Confidence confidence = Confidence::LOW;
    Json max_connections = nullptr;
  };
  // Missing data is treated differently for the two metrics. No CPU datapoints means no finding,
  // since nothing shows the instance is idle. No connection datapoints, or a denied read, still
  // gives a finding but holds it at MEDIUM.
  const Case cases[] = {
      {"average exactly 10", {std::pair{10.0, 12.0}, std::pair{1.0, 2.0}}, false},
      {"average 9.99", {std::pair{9.99, 12.0}, std::pair{1.0, 2.0}}, true, Confidence::MEDIUM, 2.0},
      {"quiet, few connections", {std::pair{2.0, 6.0}, std::pair{1.0, 3.0}}, true, Confidence::HIGH, 3.0},
      {"quiet CPU, 7 connections", {std::pair{4.0, 6.0}, std::pair{5.0, 7.0}}, true, Confidence::MEDIUM, 7.0},
      {"no connection data", {std::pair{4.0, 6.0}, std::nullopt}, true, Confidence::MEDIUM},
      {"connections unreadable", {std::pair{4.0, 6.0}, std::pair{0.0, 0.0}, true}, true, Confidence::MEDIUM},
      {"no CPU data", {std::nullopt, std::pair{0.0, 0.0}}, false},
      // A low average with high peaks: the class is needed at those peaks.
      {"peaks at 95%", {std::pair{4.0, 95.0}, std::pair{150.0, 300.0}}, false},
      {"peaks at exactly 30%", {std::pair{4.0, 30.0}, std::pair{1.0, 2.0}}, false},
      {"peaks just under 30%", {std::pair{4.0, 29.99}, std::pair{1.0, 2.0}}, true, Confidence::HIGH, 2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = account_with({db("orders", "db.m5.xlarge")}, c.metrics);
    // This local variable hides the run helper inside the loop. The recording scan is used because
    // the test needs the failed lookups as well as the findings.
    auto run = drossmark::testing::scan_recording_lookups(OversizedRDSInstance(), *aws->session(), UNPRICED_REGION);
    // Connections are read only for a database whose CPU passed.
    EXPECT_EQ(aws->calls("cloudwatch", "GetMetricStatistics").size(), c.reported ? 2u : 1u);
    ASSERT_EQ(run.findings.size(), c.reported ? 1u : 0u);
    // An unreadable connection count is recorded; the finding stands on its CPU.
    EXPECT_EQ(run.lookups.size(), c.metrics.connections_fail ? 1u : 0u);
    if (!c.reported) continue;
    EXPECT_EQ(run.findings[0].confidence, c.confidence);
    EXPECT_EQ(run.findings[0].evidence["max_connections"], c.max_connections);
    // max_connections is null both when there were no datapoints and when the read was denied. The
    // reason key is what tells the two apart, so it must appear for the denied read and stay
    // absent for an empty answer.
    EXPECT_EQ(run.findings[0].evidence.contains("connections_unknown_reason"), c.metrics.connections_fail);
  }
}

// At least half of the 336 hourly points of the window must be present: 167 gives no finding and
// 168 does. A short quiet spell, such as the first days of a new database, is therefore not taken
// for a lasting pattern.
TEST(OversizedRDSInstance, TooLittleHistoryIsNoEvidence) {
  struct Case {
    int points;
    bool reported;
  };
  for (const auto& c : {Case{1, false}, Case{100, false}, Case{167, false}, Case{168, true}, Case{336, true}}) {
    SCOPED_TRACE(c.points);
    Metrics m{std::pair{2.0, 6.0}, std::pair{1.0, 3.0}};
    m.points = c.points;
    auto findings = run(account_with({db("orders", "db.m5.xlarge")}, m));
    ASSERT_EQ(findings.size(), c.reported ? 1u : 0u);
    if (!c.reported) continue;
    EXPECT_EQ(findings[0].evidence["cpu_datapoints"], c.points);
    // The days are derived from the number of hourly points and not from the window, so 168 points
    // give 7.0 and 336 give 14.0.
    EXPECT_EQ(findings[0].evidence["observed_days"], c.points / 24.0);
  }
}

// An instance whose tags cannot be read might carry an exemption or parking tag, and one whose CPU
// cannot be read has no measured load, so neither may be reported. The gap must still be visible:
// one lookup is recorded with the operation and the error code. An instance without an ARN is
// recorded under the tag operation with MissingField.
TEST(OversizedRDSInstance, UnreadableTagsOrMetricsAreRecordedAndNothingIsReported) {
  struct Case {
    std::string name;
    std::function<void(FakeAws&)> fail;
    Json db;
    std::string operation, code;
  };
  const Case cases[] = {
      {"tags denied", [](FakeAws& a) { a.fail("rds", "ListTagsForResource", "AccessDenied", "no", 403); },
       db("orders", "db.m5.xlarge"), "rds:ListTagsForResource", "AccessDenied"},
      {"no ARN to read tags with", [](FakeAws&) {}, db("orders", "db.m5.xlarge", {{"DBInstanceArn", nullptr}}),
       "rds:ListTagsForResource", "MissingField"},
      {"CPU throttled", [](FakeAws& a) { a.fail("cloudwatch", "GetMetricStatistics", "Throttling", "slow", 400); },
       db("orders", "db.m5.xlarge"), "cloudwatch:GetMetricStatistics AWS/RDS/CPUUtilization", "Throttling"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = fake_account();
    drossmark::testing::script_no_database_users(*aws);
    aws->pages("rds", "DescribeDBInstances", {{{"DBInstances", {c.db}}}});
    aws->on("rds", "ListTagsForResource", {{"TagList", Json::array()}});
    // Applied after the default answers, so the scripted failure takes the place of the empty tag
    // list. In the throttled row both metrics would fail, but a single lookup is recorded because
    // connections are not read once CPU has failed.
    c.fail(*aws);
    auto run = drossmark::testing::scan_recording_lookups(OversizedRDSInstance(), *aws->session(), UNPRICED_REGION);
    EXPECT_TRUE(run.findings.empty());
    ASSERT_EQ(run.lookups.size(), 1u);
    EXPECT_EQ(run.lookups[0].operation, c.operation);
    EXPECT_EQ(run.lookups[0].error_code, c.code);
    // Counts the instances left without a verdict because of this failure, here the one listed
    // database.
    EXPECT_EQ(run.lookups[0].unjudged, 1);
  }
}

// Waste is the hourly price difference between the current and the recommended class over 730
// hours: the db.r5.2xlarge row expects 0.50 an hour, which makes 365.0. A finding is still made
// when there is no smaller class or no current price, but its waste stays empty. For
// db.r6i.4xlarge the recommendation stands even though no saving can be computed.
TEST(OversizedRDSInstance, WasteOfTheSmallerClass) {
  struct Case {
    std::string cls;
    Json recommended;
    std::optional<double> waste;
  };
  const Case cases[] = {
      {"db.m5.xlarge", "db.m5.large", 124.83},
      {"db.r5.2xlarge", "db.r5.xlarge", 365.0},
      {"db.t3.micro", nullptr, std::nullopt},
      {"db.r5.large", nullptr, std::nullopt},              // no db.r5.medium exists
      {"db.r6i.4xlarge", "db.r6i.2xlarge", std::nullopt},  // the current class has no price
  };
  // The scans receive a pointer to this estimator, so it has to outlive each of them and is
  // declared outside the loop.
  const pricing::cost_estimator::CostEstimator estimator(10.0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cls);
    auto findings = run(account_with({db("orders", c.cls)}, {std::pair{2.0, 6.0}, std::pair{1.0, 3.0}}),
                        {.cost_estimator = &estimator});
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].evidence["recommended_instance_class"], c.recommended);
    EXPECT_EQ(findings[0].estimated_monthly_waste_usd, c.waste);
    // The expected value comes from the same estimator, which ties the rule to apply_discount and
    // not to a hand-computed figure. Without a base waste there must be no adjusted waste either.
    EXPECT_EQ(findings[0].adjusted_monthly_waste_usd,
              c.waste ? std::optional<double>(estimator.apply_discount(*c.waste)) : std::nullopt);
    EXPECT_EQ(findings[0].evidence["cost_estimate_quality"], "approximate");
  }
}

// Six instances are listed and three are reported. The stopped one, the one with the exemption tag
// and the one parked by its backup tag drop out. The parking value is written with spaces and a
// capital letter, so the test also shows that it is trimmed and compared without regard to case.
TEST(OversizedRDSInstance, StatusTagsExemptionsAndFields) {
  const exemptions::label_waiver::ExemptionChecker checker;
  const std::string arn = "arn:aws:rds:us-east-1:111122223333:db:";
  auto aws =
      account_with({db("stopped", "db.m5.xlarge", {{"DBInstanceStatus", "stopped"}}),
                    db("exempt", "db.m5.xlarge"), db("parked", "db.m5.xlarge"), db("team", "db.m5.xlarge"),
                    db("TEAM", "db.m5.xlarge"),
                    Json{{"DBInstanceIdentifier", "bare"}, {"DBInstanceStatus", "available"},
                         {"DBInstanceArn", arn + "bare"}}},
                   {std::pair{2.04, 6.0}, std::pair{1.0, 3.0}},
                   {{arn + "exempt", {{{"Key", "drossmark:exempt"}, {"Value", "2026-01-01"}}}},
                    {arn + "parked", {{{"Key", "backup"}, {"Value", " Preserve "}}}},
                    {arn + "team", {{{"Key", "team"}, {"Value", "data"}}}},
                    {arn + "TEAM", {{{"Key", "TEAM"}, {"Value", "data"}}}}});
  auto findings = run(aws, {.exemption_checker = &checker}, "us-east-1");
  ASSERT_EQ(findings.size(), 3u);
  EXPECT_EQ(findings[0].resource_id, "team");
  EXPECT_EQ(findings[0].ownership_signal, OwnershipSignal::OWNED);
  // The second finding is the instance named TEAM, whose tag key is upper case. Ownership keys are
  // matched case-sensitively, so TEAM does not count as an owner although team does.
  EXPECT_EQ(findings[1].ownership_signal, OwnershipSignal::UNOWNED);
  // Tags are read for every listed instance, stopped ones included.
  EXPECT_EQ(aws->calls("rds", "ListTagsForResource").size(), 6u);

  const Finding& bare = findings[2];
  EXPECT_TRUE(bare.tags.empty());
  // The comparison includes the order of the keys, and the list is not alphabetical. Adding,
  // dropping or moving an evidence field in the rule therefore fails here and needs this list
  // changed with it.
  EXPECT_EQ(drossmark::testing::keys_of(bare.evidence),
            (std::vector<std::string>{"db_instance_class", "db_engine", "avg_cpu_pct", "max_cpu_pct",
                                      "avg_connections", "max_connections", "lookback_days",
                                      "recommended_instance_class", "impact_reach_reason",
                                      "cost_estimate_quality", "cpu_datapoints", "observed_days",
                                      "sample_coverage_ratio", "multi_az", "current_hourly_price_usd",
                                      "recommended_hourly_price_usd", "depended_on_by",
                                      "dependency_checks_unread", "price_source", "price_note"}));
  EXPECT_EQ(bare.evidence["db_instance_class"], "unknown");
  EXPECT_EQ(bare.evidence["price_source"], "unpriced");  // no class, no price: not a free database
  EXPECT_EQ(bare.evidence["db_engine"], "unknown");
  // The average is reported as 2.04, so a change that rounds it to one decimal would show up here.
  EXPECT_EQ(bare.evidence["avg_cpu_pct"], 2.04);
  EXPECT_EQ(bare.evidence["avg_connections"], 1.0);
  EXPECT_EQ(bare.evidence["recommended_instance_class"], nullptr);
  // The instance has no class, so there is neither a smaller class nor a price, and the waste has
  // to be absent and not zero.
  EXPECT_FALSE(bare.estimated_monthly_waste_usd);
  EXPECT_EQ(bare.impact_reach, BlastRadiusLevel::HIGH);
  EXPECT_EQ(bare.resource_type, "rds:db-instance");
  EXPECT_EQ(bare.rule_id, "AWS-RDS-001");
  EXPECT_EQ(bare.account_id, drossmark::testing::TEST_ACCOUNT);
  EXPECT_FALSE(bare.remediation);
  // The very first metric call is for team, the fourth instance listed. The stopped, exempt and
  // parked instances before it were dropped without a CloudWatch read.
  auto cpu = aws->calls("cloudwatch", "GetMetricStatistics").at(0).params;
  EXPECT_EQ(cpu["Namespace"], "AWS/RDS");
  EXPECT_EQ(cpu["Dimensions"], Json::parse(R"([{"Name": "DBInstanceIdentifier", "Value": "team"}])"));
}

// Builds the smallest finding that generate_remediation can work from. The account and region are
// filled in because the generated commands carry an account guard and a region flag; the id can be
// replaced to try unusual identifiers.
Finding resize_finding(const Json& evidence, const std::string& id = "orders-db") {
  Finding f;
  f.resource_id = id;
  f.region = "eu-west-1";
  f.account_id = drossmark::testing::TEST_ACCOUNT;
  f.rule_id = "AWS-RDS-001";
  f.evidence = evidence;
  return f;
}

// Compares the generated text in full, since the order of its steps is what protects the database:
// check the account, check that the status is available, reread the tags, ask for confirmation,
// then modify. Later parts take away one input at a time and check which of the outputs are
// withheld.
TEST(OversizedRDSInstance, ResizeProposal) {
  const OversizedRDSInstance rule;
  std::string guard_indented;
  for (const auto& line : kit::split(*kit::account_guard(drossmark::testing::TEST_ACCOUNT, "eu-west-1"), '\n'))
    guard_indented += "        " + line + "\n";
  const Remediation r =
      rule.generate_remediation(resize_finding({{"db_instance_class", "db.m5.xlarge"},
                                                {"db_engine", "postgres"},
                                                {"avg_cpu_pct", 3.25},
                                                {"recommended_instance_class", "db.m5.large"}}));
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(*r.cli_script), "");
  // The instance's own tags read right before the resize: a parking or exemption tag put on since stops it.
  const std::string kept =
      kit::tag_recheck_text(kit::OwnTags::DB_INSTANCE, "orders-db", "eu-west-1", "RDS orders-db",
                            resize_finding(Json::object()), kit::Parking::Honoured);
  // The expected script below is assembled from this same text, so the comparison alone could not
  // notice a recheck that had lost its parking tags. This line makes sure they are in it.
  EXPECT_NE(kept.find("do-not-delete"), std::string::npos);
  EXPECT_EQ(
      *r.cli_script,
      "#!/bin/bash\n"
      "# DrossMark — AWS-RDS-001: Resize orders-db\n"
      "# Current: db.m5.xlarge -> Recommended: db.m5.large\n"
      "set -euo pipefail\n" +
          *kit::account_guard(drossmark::testing::TEST_ACCOUNT, "eu-west-1") +
          "\n"
          "\n"
      "STATUS=$(aws rds describe-db-instances --db-instance-identifier orders-db --region eu-west-1 --query "
      "'DBInstances[0].DBInstanceStatus' --output text)\n"
      "if [ \"$STATUS\" != \"available\" ]; then\n"
      "  echo \"RDS orders-db is $STATUS, not available. Aborting.\"\n"
      "  exit 1\n"
      "fi\n" + kept + "\n"
      "\n"
      "read -p \"Resize orders-db to db.m5.large? This will cause a brief outage. Type YES: \" CONFIRM\n"
      "if [ \"$CONFIRM\" != \"YES\" ]; then echo \"Aborted.\"; exit 0; fi\n"
      "\n"
      "aws rds modify-db-instance --db-instance-identifier orders-db --db-instance-class db.m5.large "
      "--no-apply-immediately --region eu-west-1\n"
      "# WARNING: This applies during the next maintenance window.\n"
      "# Add --apply-immediately instead only if you accept a brief outage NOW.\n"
      "echo \"Resize scheduled for orders-db to db.m5.large (next maintenance window)\"\n");
  EXPECT_EQ(*r.terraform,
            "# DrossMark — AWS-RDS-001: orders-db\n"
            "# Resize from db.m5.xlarge to db.m5.large\n"
            "# Update the instance_class attribute in your Terraform config:\n"
            "# resource \"aws_db_instance\" \"...\" {\n"
            "#   instance_class = \"db.m5.large\"\n"
            "# }\n");
  // The workflow is spelled out literally, unlike the script, so it also pins the wording of the
  // account guard and the tag recheck. It has no YES prompt, because the approve step before the
  // execute step takes that role. The commands must stay indented beneath the action key, or the
  // YAML block would end early.
  EXPECT_EQ(*r.openops, R"EXP(name: resize-rds-orders-db
steps:
  - notify:
      message: "Oversized RDS orders-db (db.m5.xlarge) — recommend db.m5.large, avg CPU 3.25%"
  - approve:
      timeout: 48h
  - execute:
      action: |
        set -euo pipefail
        EXPECTED_ACCOUNT="111122223333"
        CALLER_ACCOUNT=$(aws sts get-caller-identity --region eu-west-1 --query Account --output text) || {
          echo "Cannot read the account of these credentials (aws sts get-caller-identity); nothing was changed." >&2
          exit 1
        }
        if [ "$CALLER_ACCOUNT" != "$EXPECTED_ACCOUNT" ]; then
          echo "These credentials are for account $CALLER_ACCOUNT, but this proposal is for account $EXPECTED_ACCOUNT; nothing was changed." >&2
          exit 1
        fi
        STATUS=$(aws rds describe-db-instances --db-instance-identifier orders-db --region eu-west-1 --query 'DBInstances[0].DBInstanceStatus' --output text)
        if [ "$STATUS" != "available" ]; then
          echo "RDS orders-db is $STATUS, not available. Aborting."
          exit 1
        fi
        # Owners keep a resource by its tags, and a tag may have been put on since the scan: stop while a
        # parking tag, or an exemption tag the scan did not see, is there
        OWN_TAGS=$(aws rds describe-db-instances --db-instance-identifier orders-db --region eu-west-1 --query 'DBInstances[0].TagList[].[Key,Value]' --output text)
        KEEP_TAG=$(printf '%s\n' "$OWN_TAGS" | awk -F'\t' -v exempt='drossmark:exempt' -v seen='' 'function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s } { k = tolower(trim($1)); v = tolower(trim($2)) } k ~ /^(backup|drossmark:parked|do-not-delete)$/ && v ~ /^(true|yes|1|aws|manual|preserve)$/ { print $1 "=" $2; exit } k == exempt && trim($2) != "" && $2 != seen { print $1 "=" $2; exit }')
        if [ -n "$KEEP_TAG" ]; then
          echo "RDS orders-db is kept by its tag $KEEP_TAG; nothing was changed." >&2
          exit 1
        fi
        aws rds modify-db-instance --db-instance-identifier orders-db --db-instance-class db.m5.large --no-apply-immediately --region eu-west-1
)EXP");
  EXPECT_EQ(drossmark::testing::shellcheck_findings(*r.cli_script), "");
  // Run under other credentials, the script changes nothing.
  const auto elsewhere = drossmark::testing::run_with_stub_aws(
      *r.cli_script, {{"sts get-caller-identity", {{"999999999999\n", 0}}},
                      {"rds describe-db-instances", {{"available\n", 0}}}});
  // The stub reports account 999999999999 while the proposal is for 111122223333. The guard exits
  // with 1 before the status check and the prompt, which is why no modify call is seen.
  EXPECT_EQ(elsewhere.status, 1);
  EXPECT_TRUE(elsewhere.calls_starting("rds modify-db-instance").empty());
  const auto here = drossmark::testing::run_with_stub_aws(
      *r.cli_script, {{"sts get-caller-identity", {{"111122223333\n", 0}}},
                      {"rds describe-db-instances", {{"available\n", 0}}}});
  EXPECT_EQ(here.status, 0) << here.output;
  EXPECT_EQ(here.calls_starting("rds modify-db-instance").size(), 1u);
  // Preconditions are read by position here and below, so inserting one ahead of the fourth breaks
  // these checks.
  EXPECT_EQ(r.preconditions.at(3), "Target class db.m5.large supports postgres");
  EXPECT_EQ(r.estimated_effort_minutes, 45);
  EXPECT_EQ(r.rollback_steps,
            std::vector<std::string>{"Modify RDS instance back to original instance class"});
  EXPECT_EQ(r.risk_summary, "Brief failover if Multi-AZ; verify connections before proceeding");

  // Empty evidence must still give a readable proposal: each missing value is replaced by a
  // placeholder, such as unknown for the class and a question mark for the CPU average.
  const Remediation defaults = rule.generate_remediation(resize_finding(Json::object()));
  EXPECT_EQ(defaults.preconditions.at(3), "Target class unknown supports engine");
  EXPECT_NE(defaults.openops->find("(unknown) — recommend unknown, avg CPU ?%"), std::string::npos);

  // With no smaller class there is nothing to resize to, so the script and the Terraform text are
  // absent. The workflow is still produced, without the modify command.
  const Remediation smallest = rule.generate_remediation(
      resize_finding({{"db_instance_class", "db.t3.micro"}, {"recommended_instance_class", nullptr}}));
  EXPECT_FALSE(smallest.cli_script);
  EXPECT_FALSE(smallest.terraform);
  EXPECT_EQ(smallest.openops->find("modify-db-instance"), std::string::npos);

  // This identifier contains shell syntax. No script is produced for it, and the workflow shows
  // the name with the special characters removed, so db$(x) becomes dbx.
  const Remediation altered = rule.generate_remediation(resize_finding(
      {{"db_instance_class", "db.m5.xlarge"}, {"recommended_instance_class", "db.m5.large"}}, "db$(x)"));
  EXPECT_FALSE(altered.cli_script);
  EXPECT_NE(altered.openops->find("dbx"), std::string::npos);

  // Without a known account the guard has nothing to compare the caller against, so no command is
  // offered in any of the three outputs. The four preconditions remain as advice.
  Finding unknown = resize_finding({{"db_instance_class", "db.m5.xlarge"}, {"recommended_instance_class", "db.m5.large"}});
  unknown.account_id = "unknown";
  const Remediation advisory = rule.generate_remediation(unknown);
  EXPECT_FALSE(advisory.cli_script);
  EXPECT_FALSE(advisory.terraform);
  EXPECT_EQ(advisory.openops->find("modify-db-instance"), std::string::npos);
  EXPECT_EQ(advisory.preconditions.size(), 4u);
}

}  // namespace

// Where the account's services name a DB instance, as the reference map reads them: its cluster (which
// manages it), an RDS proxy's targets, a blue/green deployment, a DMS endpoint's server; and one source
// of another type.
const char* const DATABASE_SOURCES = R"({"sources": [
  {"service": "rds", "operation": "DescribeDBClusters", "referrer": "DBClusters[].DBClusterIdentifier",
   "fields": [{"path": "DBClusters[].DBClusterMembers[].DBInstanceIdentifier", "types": ["database"], "kind": "name", "outcome": "owns"}]},
  {"service": "rds", "operation": "DescribeDBProxyTargets",
   "follows": {"operation": "DescribeDBProxies", "items": "DBProxies[]", "bind": {"DBProxyName": "DBProxyName"}},
   "referrer": "DBProxies[].DBProxyName",
   "fields": [{"path": "Targets[].TargetArn", "types": ["database"], "kind": "arn"}]},
  {"service": "rds", "operation": "DescribeBlueGreenDeployments", "referrer": "BlueGreenDeployments[].BlueGreenDeploymentIdentifier",
   "fields": [{"path": "BlueGreenDeployments[].Source", "types": ["database"], "kind": "arn"}]},
  {"service": "dms", "operation": "DescribeEndpoints", "referrer": "Endpoints[].EndpointIdentifier",
   "fields": [{"path": "Endpoints[].ServerName", "types": ["database"], "kind": "document"}]},
  {"service": "autoscaling", "operation": "DescribeAutoScalingGroups", "referrer": "AutoScalingGroups[].AutoScalingGroupName",
   "fields": [{"path": "AutoScalingGroups[].Instances[].InstanceId", "types": ["instance"], "kind": "id", "outcome": "owns"}]}
]})";

// What names an oversized instance, and whether a resize command may stand: only when nothing does and
// every place that could was read. The resize is HIGH whatever the answer.
TEST(OversizedRDSInstance, WhatDependsOnTheInstance) {
  // Holds the small reference table in place for the length of the test, so it has to stay alive
  // until the last case has been scanned. The expected strings below are put together from the
  // operations and paths written in that table.
  references::ScopedSourceTable table(references::SourceTable::parse_text(DATABASE_SOURCES));
  // The load is low enough that each case yields a finding, so the rows differ only in what refers
  // to the instance.
  const Metrics quiet{.cpu = std::make_pair(2.0, 5.0), .connections = std::make_pair(1.0, 2.0)};
  // Makes a handler that gives the same answer to each call. It copies the Json, because the
  // handler is called during the scan, long after the argument has gone.
  auto answer = [](Json out) -> FakeAws::Handler { return [out](const Json&, const std::string&) { return out; }; };
  // The DMS row needs this address: its endpoint names a server by host name, so the match is made
  // against Endpoint.Address and not against the identifier or ARN.
  const Json address = {{"Endpoint", {{"Address", "db1.c9akciq32.us-east-1.rds.amazonaws.com"}, {"Port", 5432}}}};
  struct Case {
    std::string name;
    Json extra;
    std::function<void(FakeAws&)> script;
    std::string used_by;
    // True for replicas, replication sources and cluster members, where the evidence gives an
    // explicit reason for offering advice alone. A proxy, a blue/green deployment or a DMS
    // endpoint also withholds the commands, but through the dependency itself and without that
    // reason.
    bool advice_only;
    // Holds just the beginning of the expected entry, so a row need not spell out the whole
    // message.
    std::string unread = "";
    // Expected when the source marks its field with the outcome owns. The cluster is then listed
    // as an owner and not under depended_on_by, which stays empty in that row.
    std::string owned_by = "";
  };
  const std::vector<Case> cases = {
      {"nothing depends on it", address, [](FakeAws&) {}, "", false},
      {"it has a read replica", {{"ReadReplicaDBInstanceIdentifiers", {"db1-replica"}}}, [](FakeAws&) {},
       "read replica db1-replica (rds:DescribeDBInstances DBInstances[].ReadReplicaDBInstanceIdentifiers[])", true},
      {"it is a read replica", {{"ReadReplicaSourceDBInstanceIdentifier", "primary"}}, [](FakeAws&) {},
       "its replication source primary (rds:DescribeDBInstances DBInstances[].ReadReplicaSourceDBInstanceIdentifier)",
       true},
      {"it is a member of a cluster", {{"DBClusterIdentifier", "aurora-1"}},
       [&](FakeAws& a) {
         a.handle("rds", "DescribeDBClusters",
                  answer({{"DBClusters",
                           {{{"DBClusterIdentifier", "aurora-1"},
                             {"DBClusterMembers", {{{"DBInstanceIdentifier", "db1"}, {"IsClusterWriter", true}},
                                                   {{"DBInstanceIdentifier", "db2"}, {"IsClusterWriter", false}}}}}}}}));
       },
       "", true, "", "aurora-1 (rds:DescribeDBClusters DBClusters[].DBClusterMembers[].DBInstanceIdentifier)"},
      {"a proxy routes to it", Json::object(),
       [&](FakeAws& a) {
         // Two answers are needed because the targets are read per proxy: the name px from the
         // first call is passed as DBProxyName to the second. The proxy is named as the referrer,
         // although the ARN sits in the targets.
         a.handle("rds", "DescribeDBProxies", answer({{"DBProxies", {{{"DBProxyName", "px"}}}}}));
         a.handle("rds", "DescribeDBProxyTargets",
                  answer({{"Targets", {{{"RdsResourceId", "db1"}, {"Type", "RDS_INSTANCE"},
                                        {"TargetArn", "arn:aws:rds:us-east-1:111122223333:db:db1"}}}}}));
       },
       "px (rds:DescribeDBProxyTargets Targets[].TargetArn)", false},
      {"a blue/green deployment holds it", Json::object(),
       [&](FakeAws& a) {
         a.handle("rds", "DescribeBlueGreenDeployments",
                  answer({{"BlueGreenDeployments",
                           {{{"BlueGreenDeploymentIdentifier", "bgd-1"}, {"Status", "AVAILABLE"},
                             {"Source", "arn:aws:rds:us-east-1:111122223333:db:db1"}}}}}));
       },
       "bgd-1 (rds:DescribeBlueGreenDeployments BlueGreenDeployments[].Source)", false},
      {"a DMS endpoint connects to its address", address,
       [&](FakeAws& a) {
         a.handle("dms", "DescribeEndpoints",
                  answer({{"Endpoints", {{{"EndpointIdentifier", "src-orders"},
                                          {"ServerName", "db1.c9akciq32.us-east-1.rds.amazonaws.com"}}}}}));
       },
       "src-orders (dms:DescribeEndpoints Endpoints[].ServerName)", false},
      {"clusters cannot be read", Json::object(),
       [](FakeAws& a) { a.fail("rds", "DescribeDBClusters", "AccessDenied", "no"); }, "", false,
       "rds:DescribeDBClusters (AccessDenied)"},
      {"proxies cannot be read", Json::object(),
       [](FakeAws& a) { a.fail("rds", "DescribeDBProxies", "AccessDenied", "no"); }, "", false, "rds:DescribeDBProx"},
      {"a place that names no database cannot be read", Json::object(),
       [](FakeAws& a) { a.fail("autoscaling", "DescribeAutoScalingGroups", "AccessDenied", "no"); }, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = account_with({db("db1", "db.m5.xlarge", c.extra)}, quiet);
    // The case's answers are added to the prepared account before the scan, which is when the
    // references are read.
    c.script(*aws);
    auto result = drossmark::testing::scan_recording_lookups(OversizedRDSInstance(), *aws->session(), "us-east-1");
    ASSERT_EQ(result.findings.size(), 1u);
    const Finding& f = result.findings[0];
    EXPECT_EQ(f.impact_reach, BlastRadiusLevel::HIGH);
    EXPECT_EQ(f.evidence["depended_on_by"], c.used_by.empty() ? Json::array() : Json::array({c.used_by}));
    EXPECT_EQ(f.evidence.value("owned_by", Json::array()), c.owned_by.empty() ? Json::array() : Json::array({c.owned_by}));
    const Json& unread = f.evidence["dependency_checks_unread"];
    if (c.unread.empty()) {
      EXPECT_TRUE(unread.empty()) << unread.dump();
    } else {
      ASSERT_EQ(unread.size(), 1u) << unread.dump();
      // rfind with position 0 tests for a prefix. The proxies row stops at DescribeDBProx, which
      // fits both DescribeDBProxies and DescribeDBProxyTargets, so it does not depend on which of
      // the linked calls the entry names.
      EXPECT_EQ(unread[0].get<std::string>().rfind(c.unread, 0), 0u) << unread.dump();
    }
    // In the last case the Auto Scaling read fails, yet no lookup is recorded and nothing is
    // listed as unread. That source can only name instances of another type, so its failure says
    // nothing about a database.
    EXPECT_EQ(result.lookups.size(), c.unread.empty() ? 0u : 1u);
    EXPECT_EQ(f.evidence.contains("advice_only_reason"), c.advice_only);
    // A single obstacle is enough to withhold the commands. If the clusters cannot be read, no
    // dependency is known, but the answer is incomplete and the result is false. If only the Auto
    // Scaling groups cannot be read, it stays true.
    const bool commands = c.used_by.empty() && c.owned_by.empty() && c.unread.empty() && !c.advice_only;
    const Remediation r = OversizedRDSInstance().generate_remediation(f);
    // Holds even when the commands are offered, since a resize interrupts the database and needs a
    // person to agree.
    EXPECT_FALSE(r.safe_to_automate);
    EXPECT_EQ(r.cli_script.has_value(), commands);
    EXPECT_EQ(r.terraform.has_value(), commands);
    ASSERT_TRUE(r.openops);
    EXPECT_EQ(r.openops->find("modify-db-instance") != std::string::npos, commands) << *r.openops;
    if (!commands) {
      // Withholding the commands must not lose the recommendation, so the workflow still names the
      // current and the smaller class.
      EXPECT_NE(r.openops->find("db.m5.xlarge -> Recommended: db.m5.large"), std::string::npos) << *r.openops;
    }
  }
}

// The workflow checks the instance is still available before it resizes, as the script does.
TEST(OversizedRDSInstance, WorkflowChecksTheStatusBeforeResizing) {
  Finding f;
  f.account_id = "111122223333";
  f.resource_id = "db1";
  f.region = "us-east-1";
  f.evidence = {{"db_instance_class", "db.m5.xlarge"}, {"recommended_instance_class", "db.m5.large"},
                {"db_engine", "postgres"}, {"avg_cpu_pct", 2.0}};
  const Remediation r = OversizedRDSInstance().generate_remediation(f);
  const std::string& w = *r.openops;
  // find returns the first match. The tag recheck starts with the same command, but it comes after
  // the status query, so this is the position of the status check.
  const auto status = w.find("aws rds describe-db-instances --db-instance-identifier db1");
  const auto modify = w.find("aws rds modify-db-instance --db-instance-identifier db1");
  ASSERT_NE(status, std::string::npos) << w;
  // Both assertions must come before the comparison: npos is the largest possible position, so a
  // workflow without any modify command would otherwise pass the less-than check.
  ASSERT_NE(modify, std::string::npos) << w;
  EXPECT_LT(status, modify);
}

}  // namespace drossmark::rules::overprovisioned::oversized_database_instance
