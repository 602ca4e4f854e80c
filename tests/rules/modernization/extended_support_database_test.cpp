#include "drossmark/rules/modernization/extended_support_database.hpp"

#include <gtest/gtest.h>

#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/rules/kit.hpp"
#include "rules/rule_test_support.hpp"

namespace drossmark::rules::modernization::extended_support_database {
namespace {
using core::schemas::Confidence;
using core::schemas::OwnershipSignal;
using drossmark::testing::fake_account;
using drossmark::testing::FakeAws;
using drossmark::testing::keys_of;
using drossmark::testing::scan_time;
using drossmark::testing::TEST_ACCOUNT;
using exemptions::label_waiver::ExemptionChecker;

Json db(const std::string& id, const std::string& engine, const std::string& version,
        const std::optional<std::string>& instance_class = "db.r5.xlarge") {
  Json d = {{"DBInstanceIdentifier", id},
            {"Engine", engine},
            {"EngineVersion", version},
            {"DBInstanceArn", "arn:aws:rds:us-east-1:111122223333:db:" + id}};
  if (instance_class) d["DBInstanceClass"] = *instance_class;
  return d;
}

std::vector<Finding> scan(const std::shared_ptr<FakeAws>& aws, const std::vector<Json>& instances,
                          ScanOptions options = ScanOptions{.scan_time = scan_time()}) {
  aws->pages("rds", "DescribeDBInstances", {{{"DBInstances", instances}}});
  return RDSExtendedSupport().scan(*aws->session(), "us-east-1", "tenant-1", std::move(options));
}

std::shared_ptr<FakeAws> untagged_account() {
  auto aws = fake_account();
  aws->on("rds", "ListTagsForResource", {{"TagList", Json::array()}});
  return aws;
}

TEST(RDSExtendedSupport, OnlyMySql57AndPostgres11AreInExtendedSupport) {
  struct Case {
    std::string engine, version;
    std::optional<std::string> target;  // none: not reported
    std::string major = "";
  };
  const Case cases[] = {
      {"mysql", "5.7.44", "8.0", "5.7"},    {"aurora-mysql", "5.7.mysql_aurora.2.11.2", "8.0", "5.7"},
      {"postgres", "11.22", "15", "11"},    {"aurora-postgresql", "11.9", "15", "11"},
      {"mysql", "8.0.35", std::nullopt},    {"postgres", "12.19", std::nullopt},
      {"postgres", "110.1", std::nullopt},  // the whole leading number is the major version
      {"MySQL", "5.7.44", std::nullopt},    // engine names compared exactly
      {"mysql", "v5.7.44", std::nullopt},   // must start with digits
      {"mysql", "5", std::nullopt},         // MySQL needs two numbers
      {"mariadb", "10.5.16", std::nullopt}, {"sqlserver-ex", "11.00", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine + " " + c.version);
    auto aws = untagged_account();
    const auto findings = scan(aws, {db("d1", c.engine, c.version)});
    if (!c.target) {
      EXPECT_TRUE(findings.empty());
      EXPECT_TRUE(aws->calls("rds", "ListTagsForResource").empty());  // no tag call for others
      continue;
    }
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].evidence["major_version"], c.major);
    EXPECT_EQ(findings[0].evidence["upgrade_target"], *c.target);
    EXPECT_EQ(aws->calls("rds", "ListTagsForResource").size(), 1u);
  }
}

TEST(RDSExtendedSupport, FeeFromKnownOrEstimatedVcpus) {
  struct Case {
    std::optional<std::string> instance_class;
    int vcpus;
    double waste;
    bool known;
  };
  const Case cases[] = {
      {"db.r5.xlarge", 4, 292.0, true},      {"db.t2.micro", 1, 73.0, true},
      {"db.m4.16xlarge", 64, 4672.0, true},  {"db.r6g.2xlarge", 8, 584.0, false},
      {"db.m5.24xlarge", 96, 7008.0, false}, {"db.r6g.xlarge", 4, 292.0, false},
      {"db.r6g.large", 2, 146.0, false},     {"db.x2g.metal", 2, 146.0, false},
      {"DB.R5.XLARGE", 2, 146.0, false},  // not in the table (case-sensitive), no size recognised
      {std::nullopt, 2, 146.0, false},    // no class: "unknown"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.instance_class.value_or("(none)"));
    const auto findings = scan(untagged_account(), {db("d1", "mysql", "5.7.44", c.instance_class)});
    ASSERT_EQ(findings.size(), 1u);
    const Finding& f = findings[0];
    EXPECT_EQ(f.estimated_monthly_waste_usd, c.waste);
    EXPECT_EQ(f.evidence["estimated_vcpus"], c.vcpus);
    EXPECT_EQ(f.evidence["instance_class"], c.instance_class.value_or("unknown"));
    EXPECT_EQ(f.evidence["vcpu_estimate_method"], c.known ? "known" : "heuristic");
    EXPECT_EQ(f.evidence["cost_estimate_quality"], c.known ? "exact" : "approximate");
    // Both signals in full only when the vCPU count is known; an estimate holds the finding at MEDIUM.
    EXPECT_EQ(f.confidence, c.known ? Confidence::HIGH : Confidence::MEDIUM);
  }
  EXPECT_EQ(estimate_vcpus("unknown"), 2);
}

TEST(RDSExtendedSupport, FindingCarriesTheFeeUpgradePlanAndStsAccount) {
  auto aws = fake_account();
  aws->on("rds", "ListTagsForResource", {{"TagList", {{{"Key", "team"}, {"Value", "data"}}}}});
  Json instance = db("orders-db", "mysql", "5.7.44");
  instance["MultiAZ"] = true;
  const auto findings =
      scan(aws, {instance}, ScanOptions{.scan_time = scan_time(), .account_id = "999999999999"});
  ASSERT_EQ(findings.size(), 1u);
  const Finding& f = findings[0];
  EXPECT_EQ(f.account_id, TEST_ACCOUNT);
  EXPECT_EQ(f.resource_id, "orders-db");
  EXPECT_EQ(f.resource_type, "rds:instance");
  EXPECT_EQ(f.rule_id, "AWS-RDS-003");
  EXPECT_EQ(f.category, core::schemas::Category::MODERNIZATION);
  EXPECT_EQ(f.impact_reach, BlastRadiusLevel::HIGH);
  EXPECT_EQ(f.ownership_signal, OwnershipSignal::OWNED);
  EXPECT_EQ(f.tags, (kit::TagMap{{"team", "data"}}));
  EXPECT_EQ(f.estimated_monthly_waste_usd, 292.0);  // Multi-AZ costs the same here
  EXPECT_FALSE(f.adjusted_monthly_waste_usd);
  EXPECT_EQ(f.pricing_basis, "on-demand");
  EXPECT_FALSE(f.remediation);
  EXPECT_EQ(f.scanned_at, scan_time().isoformat());
  EXPECT_EQ(keys_of(f.evidence),
            (std::vector<std::string>{"engine", "engine_version", "major_version", "upgrade_target",
                                      "instance_class", "estimated_vcpus", "vcpu_estimate_method",
                                      "extended_support_cost_per_vcpu_monthly", "multi_az",
                                      "impact_reach_reason", "cost_estimate_quality", "lookback_days"}));
  EXPECT_EQ(f.evidence["engine_version"], "5.7.44");
  EXPECT_EQ(f.evidence["extended_support_cost_per_vcpu_monthly"], 73.0);
  EXPECT_EQ(f.evidence["multi_az"], true);
  EXPECT_EQ(
      f.evidence["impact_reach_reason"],
      "Major version upgrade (mysql 5.7 -> 8.0) cannot be reversed. Application SQL must be tested first.");
  EXPECT_EQ(f.evidence["lookback_days"], 0);
  ASSERT_EQ(aws->calls("rds", "ListTagsForResource").size(), 1u);
  EXPECT_EQ(aws->calls("rds", "ListTagsForResource")[0].params["ResourceName"],
            "arn:aws:rds:us-east-1:111122223333:db:orders-db");

  EXPECT_EQ(scan(untagged_account(), {db("d", "postgres", "11.1")})[0].evidence["multi_az"], false);
}

TEST(RDSExtendedSupport, TagsExemptionAndFailedTagLookUp) {
  const ExemptionChecker checker;
  const ScanOptions with_checker{.scan_time = scan_time(), .exemption_checker = &checker};

  auto exempt = fake_account();
  exempt->on("rds", "ListTagsForResource",
             {{"TagList", {{{"Key", "drossmark:exempt"}, {"Value", "2025-12-31"}}}}});
  EXPECT_TRUE(scan(exempt, {db("d1", "mysql", "5.7.44")}, with_checker).empty());
  EXPECT_EQ(scan(exempt, {db("d1", "mysql", "5.7.44")}).size(), 1u);  // no checker, no exemption

  // A failed tag read still reports the fee, untagged and unowned.
  auto denied = fake_account();
  denied->fail("rds", "ListTagsForResource", "AccessDenied", "no");
  const auto findings = scan(denied, {db("d1", "postgres", "11.22")}, with_checker);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_TRUE(findings[0].tags.empty());
  EXPECT_EQ(findings[0].ownership_signal, OwnershipSignal::UNOWNED);

  // Owner keys are exact: "OWNER" or "Owner " do not count.
  auto near_miss = fake_account();
  near_miss->on("rds", "ListTagsForResource",
                {{"TagList", {{{"Key", "OWNER"}, {"Value", "a"}}, {{"Key", "Owner "}, {"Value", "b"}}}}});
  EXPECT_EQ(scan(near_miss, {db("d1", "mysql", "5.7.1")})[0].ownership_signal, OwnershipSignal::UNOWNED);
}

TEST(RDSExtendedSupport, ListingPagesAndFailures) {
  auto aws = untagged_account();
  aws->pages("rds", "DescribeDBInstances",
             {{{"DBInstances", {db("a", "mysql", "5.7.44"), db("b", "mysql", "8.0.35")}}},
              Json::object(),  // a page without the list adds nothing
              {{"DBInstances", {db("c", "postgres", "11.22")}}}});
  const auto findings =
      RDSExtendedSupport().scan(*aws->session(), "us-east-1", "t", {.scan_time = scan_time()});
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].resource_id, "a");
  EXPECT_EQ(findings[1].resource_id, "c");
  EXPECT_EQ(aws->calls("sts", "GetCallerIdentity").size(), 1u);

  EXPECT_TRUE(scan(untagged_account(), {}).empty());

  // A failing listing or identity call, or a record without its id, fails the scan.
  auto listing_fails = fake_account();
  listing_fails->fail("rds", "DescribeDBInstances", "AccessDenied", "no");
  EXPECT_THROW(RDSExtendedSupport().scan(*listing_fails->session(), "us-east-1", "t", {}), aws::ServiceError);
  auto no_identity = std::make_shared<FakeAws>();
  no_identity->fail("sts", "GetCallerIdentity", "ExpiredToken", "old");
  EXPECT_THROW(scan(no_identity, {}), aws::ServiceError);
  Json no_id = db("x", "mysql", "5.7.44");
  no_id.erase("DBInstanceIdentifier");
  EXPECT_THROW(scan(untagged_account(), {no_id}), kit::MissingField);
}

TEST(RDSExtendedSupport, UpgradeAdviceWithoutCommands) {
  const RDSExtendedSupport rule;
  Finding f;
  f.evidence = {{"engine", "postgres"}, {"major_version", "11"}, {"upgrade_target", "15"}};
  const Remediation r = rule.generate_remediation(f);
  EXPECT_FALSE(r.cli_script);
  EXPECT_FALSE(r.terraform);
  EXPECT_FALSE(r.openops);
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_TRUE(r.requires_approval);
  EXPECT_FALSE(r.reversible);
  EXPECT_EQ(r.estimated_effort_minutes, 60);
  EXPECT_EQ(r.preconditions,
            (std::vector<std::string>{"Run RDS upgrade pre-check for postgres 11 -> 15",
                                      "Test application SQL against postgres 15 in non-production",
                                      "Review AWS RDS version-specific deprecations and breaking changes",
                                      "Create manual snapshot before upgrade"}));
  EXPECT_EQ(r.rollback_steps,
            (std::vector<std::string>{"RDS does not support major version downgrade",
                                      "Restore from pre-upgrade snapshot if upgrade fails"}));
  EXPECT_EQ(r.risk_summary,
            "Major version upgrade (postgres 11 -> 15) cannot be reversed. Application SQL must be tested. "
            "AWS charges "
            "Extended Support fees ($0.10/vCPU-hour) until upgrade is completed.");

  const Remediation bare = rule.generate_remediation(Finding{});
  EXPECT_EQ(bare.preconditions[0], "Run RDS upgrade pre-check for unknown unknown -> unknown");
  EXPECT_EQ(bare.preconditions[1], "Test application SQL against unknown unknown in non-production");
  EXPECT_TRUE(bare.risk_summary.starts_with("Major version upgrade (unknown unknown -> unknown)"));

  auto aws = fake_account();
  EXPECT_EQ(rule.assess_impact_reach(*aws->session(), Json::object(), "us-east-1"), BlastRadiusLevel::HIGH);
  EXPECT_TRUE(aws->calls().empty());
}

}  // namespace
}  // namespace drossmark::rules::modernization::extended_support_database
