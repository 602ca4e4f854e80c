/*
 * Runs the RDSExtendedSupport rule against a scripted AWS account and checks which database
 * instances it reports, the monthly fee it works out and the upgrade advice it gives. Most tests
 * build instance records with db(), script an account, and pass both to scan(), which serves the
 * records as the DescribeDBInstances listing and runs the rule with the fixed rates from rates().
 * The scan time decides whether a version is billed and in which year band, so tests pin it to
 * early 2025 (scan_time()) or to December 2026 (today()). After a scan the same fake account is
 * asked which calls it received, which shows when tags were read.
 */
#include "drossmark/rules/modernization/extended_support_database.hpp"

#include <gtest/gtest.h>

#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/rules/kit.hpp"
#include "rules/rule_test_support.hpp"
#include "rules/dependents_support.hpp"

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

// Builds one instance record as the listing would return it. The ARN is made from the id, and the
// tag look-up is later checked against it. Passing std::nullopt as the class leaves the key out.
Json db(const std::string& id, const std::string& engine, const std::string& version,
        const std::optional<std::string>& instance_class = "db.r5.xlarge") {
  Json d = {{"DBInstanceIdentifier", id},
            {"Engine", engine},
            {"EngineVersion", version},
            {"DBInstanceArn", "arn:aws:rds:us-east-1:111122223333:db:" + id}};
  // The key is omitted, not set to null, so the record stands for an instance listed without a
  // class; the rule then reports the class as "unknown".
  if (instance_class) d["DBInstanceClass"] = *instance_class;
  return d;
}

// The reference's rds_extended_support rates (USD per vCPU-hour) of us-east-1 and sa-east-1.
std::shared_ptr<const pricing::snapshot::SnapshotLoader> rates() {
  // Keys join an engine (or "any"), a major version and a year band. The band suffix must be
  // year1_2 or year3, because support_status gives a price key without it, such as "any_13".
  const Json us = {
      {"mysql_5.7_year1_2", 0.1},   {"mysql_5.7_year3", 0.2},       {"postgresql_11_year1_2", 0.1},
      {"postgresql_11_year3", 0.2}, {"postgresql_12_year1_2", 0.1}, {"postgresql_12_year3", 0.2},
      {"any_8.0_year1_2", 0.085},   {"any_13_year1_2", 0.085},      {"any_13_year3", 0.17}};
  // Fewer versions are priced here than for us-east-1, and at different rates, so a fee computed
  // with the wrong region's rate shows up in the results.
  const Json sa = {{"mysql_5.7_year1_2", 0.21}, {"mysql_5.7_year3", 0.419}, {"any_8.0_year1_2", 0.178}};
  Json table = Json::object();
  // The table is nested as key, then region, then rate. The second loop adds to the entries made
  // by the first: mysql_5.7_year3 ends up as 0.2 for us-east-1 and 0.419 for sa-east-1.
  for (const auto& [key, rate] : us.items()) table[key]["us-east-1"] = rate;
  for (const auto& [key, rate] : sa.items()) table[key]["sa-east-1"] = rate;
  return drossmark::testing::snapshot_of({{"rds_extended_support", table}});
}

// The day the rule was last brought up to date with AWS's calendars.
Timestamp today() {
  // A fixed instant, not the clock, so the expected bands and targets stay the same whenever the
  // tests run. Moving it can change them: MySQL 5.7 is in year 3 here because that band starts on
  // 2026-03-01.
  return Timestamp::utc(2026, 12, 14, 12);
}

// Scripts the listing and runs the rule in one step. The account must already have its identity
// and tag answers scripted. Without options the scan happens at scan_time(), early 2025, when
// MySQL 5.7 costs 0.1 per vCPU-hour.
std::vector<Finding> scan(const std::shared_ptr<FakeAws>& aws, const std::vector<Json>& instances,
                          ScanOptions options = ScanOptions{.scan_time = scan_time()},
                          const std::string& region = "us-east-1") {
  aws->pages("rds", "DescribeDBInstances", {{{"DBInstances", instances}}});
  return RDSExtendedSupport(rates()).scan(*aws->session(), region, "tenant-1", std::move(options));
}

// An account whose instances have an empty tag list: the tag read succeeds, so findings are
// neither exempted nor held back as unknown. It is returned as a shared pointer so a test can
// inspect the recorded calls after the scan.
std::shared_ptr<FakeAws> untagged_account() {
  auto aws = fake_account();
  drossmark::testing::script_no_database_users(*aws);
  aws->on("rds", "ListTagsForResource", {{"TagList", Json::array()}});
  return aws;
}

// One row per engine, version and scan time. A row with a target must give one finding with the
// given figures; a row without one must give no finding.
TEST(RDSExtendedSupport, VersionsBilledAtTheScanTime) {
  const Timestamp early = scan_time();  // 2025-01-31
  struct Case {
    std::string engine, version;
    Timestamp at;
    // Doubles as the flag for whether a finding is expected, so the fields after it keep their
    // defaults in rows that set it to std::nullopt.
    std::optional<std::string> target;  // none: not reported
    std::string major = "";
    std::string band = "";
    double rate = 0;
    // Fee = vCPUs x 730 hours x rate. For 4 vCPUs: 4 x 730 x 0.1 = 292.0, x 0.2 = 584.0 and x
    // 0.085 = 248.2.
    double fee = 0;  // db.r5.xlarge: 4 vCPUs
    // "fallback" is expected on the reported Aurora rows, even for 13.12, where the snapshot has
    // an any_13 rate. Rows for plain RDS leave it empty.
    std::string price_source = "";
  };
  // The target depends on the date and the engine as well as the version: mysql 5.7 goes to 8.0 in
  // early 2025 but to 8.4 today, while aurora-mysql 5.7 still goes to 8.0. Likewise mysql 8.0 is
  // billed today and aurora-mysql 8.0 is not, so the two engines follow separate calendars.
  const Case cases[] = {
      // Early 2025: MySQL 5.7 and PostgreSQL 11 in their first years, RDS and Aurora.
      {"mysql", "5.7.44", early, "8.0", "5.7", "year1_2", 0.1, 292.0},
      {"aurora-mysql", "5.7.mysql_aurora.2.11.2", early, "8.0", "5.7", "year1_2", 0.1, 292.0, "fallback"},
      {"postgres", "11.22", early, "15", "11", "year1_2", 0.1, 292.0},
      {"aurora-postgresql", "11.9", early, "15", "11", "year1_2", 0.1, 292.0, "fallback"},
      {"mysql", "8.0.35", early, std::nullopt},
      {"postgres", "12.19", early, std::nullopt},
      // Today: 5.7 and 11 in year 3 at twice the rate; 12, 13 and MySQL 8.0 billed too. Targets that
      // bill Extended Support now or within a year (MySQL 8.0, PostgreSQL 14) are passed over.
      {"mysql", "5.7.44", today(), "8.4", "5.7", "year3", 0.2, 584.0},
      {"mysql", "8.0.35", today(), "8.4", "8.0", "year1_2", 0.085, 248.2},
      {"postgres", "11.22", today(), "15", "11", "year3", 0.2, 584.0},
      {"postgres", "12.19", today(), "15", "12", "year1_2", 0.1, 292.0},
      {"postgres", "13.16", today(), "15", "13", "year1_2", 0.085, 248.2},
      {"aurora-mysql", "5.7.mysql_aurora.2.12.1", today(), "8.0", "5.7", "year3", 0.2, 584.0, "fallback"},
      {"aurora-postgresql", "13.12", today(), "15", "13", "year1_2", 0.085, 248.2, "fallback"},
      {"postgres", "14.9", today(), std::nullopt},
      {"aurora-mysql", "8.0.mysql_aurora.3.05.2", today(), std::nullopt},
      // Billing starts on the day the table gives, and so does year 3.
      {"postgres", "12.1", Timestamp::utc(2025, 2, 28, 23, 59, 59), std::nullopt},
      {"postgres", "12.1", Timestamp::utc(2025, 3, 1), "15", "12", "year1_2", 0.1, 292.0},
      {"mysql", "5.7.1", Timestamp::utc(2026, 2, 28, 23, 59, 59), "8.4", "5.7", "year1_2", 0.1, 292.0},
      {"mysql", "5.7.1", Timestamp::utc(2026, 3, 1), "8.4", "5.7", "year3", 0.2, 584.0},
      // Versions and engines the table does not bill.
      {"postgres", "110.1", today(), std::nullopt},  // the whole leading number is the major version
      {"MySQL", "5.7.44", today(), std::nullopt},    // engine names compared exactly
      {"mysql", "v5.7.44", today(), std::nullopt},   // must start with digits
      {"mysql", "5", today(), std::nullopt},         // MySQL needs two numbers
      {"mariadb", "10.5.16", today(), std::nullopt},
      {"sqlserver-ex", "11.00", today(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine + " " + c.version + " at " + c.at.isoformat());
    // A new account for each case, so the call counts checked below belong to this case alone.
    auto aws = untagged_account();
    const auto findings = scan(aws, {db("d1", c.engine, c.version)}, ScanOptions{.scan_time = c.at});
    if (!c.target) {
      EXPECT_TRUE(findings.empty());
      EXPECT_TRUE(aws->calls("rds", "ListTagsForResource").empty());  // no tag call for others
      // There is no finding to look into, and findings[0] below would read past the end of an
      // empty vector.
      continue;
    }
    // A failed ASSERT returns from the whole test, so the rows after a failing one are not run. It
    // is used here because the next line indexes the vector.
    ASSERT_EQ(findings.size(), 1u);
    const Json& ev = findings[0].evidence;
    EXPECT_EQ(ev["major_version"], c.major);
    EXPECT_EQ(ev["upgrade_target"], *c.target);
    EXPECT_EQ(ev["extended_support_year_band"], c.band);
    EXPECT_EQ(ev["extended_support_rate_per_vcpu_hour"], c.rate);
    // Compared exactly, without a tolerance, so a result that differs in its last bit fails.
    EXPECT_EQ(findings[0].estimated_monthly_waste_usd, c.fee);
    // A missing price_source reads as the empty string, which is what the rows priced from the
    // snapshot expect.
    EXPECT_EQ(json_string(ev, "price_source").value_or(""), c.price_source);
    EXPECT_EQ(aws->calls("rds", "ListTagsForResource").size(), 1u);
  }
}

// MySQL 5.7 is scanned in year 3 throughout, and what varies is the region or the deployment,
// which change the rate, the number of billed instances, or whether there is a fee at all.
TEST(RDSExtendedSupport, RegionalRatesStandbysAndOptOut) {
  struct Case {
    std::string name;
    std::string region;
    // Merged over the base record, so a row states only what differs from a plain single-instance
    // db.r5.xlarge.
    Json extra;
    bool reported;
    double fee = 0;
    int billed_instances = 1;
    std::string price_note = "";
  };
  // Worked fees: sa-east-1 is 4 x 730 x 0.419 = 1223.48. A Multi-AZ standby doubles 584.0 to
  // 1168.0. A record with both MultiAZ and DBClusterIdentifier stays at 584.0, so the cluster id
  // cancels the doubling. In eu-south-2 the built-in rate of 0.2 gives 584.0 too, and the price
  // note is what tells it apart.
  const Case cases[] = {
      {"sa-east-1 year 3", "sa-east-1", Json::object(), true, 1223.48},
      {"Multi-AZ: the standby pays too", "us-east-1", {{"MultiAZ", true}}, true, 1168.0, 2},
      {"Multi-AZ DB cluster member: billed as one instance",
       "us-east-1",
       {{"MultiAZ", true}, {"DBClusterIdentifier", "orders"}},
       true,
       584.0},
      {"a region the snapshot lacks", "eu-south-2", Json::object(), true, 584.0, 1,
       "No pricing-snapshot price for rds_extended_support mysql_5.7_year3 in eu-south-2: priced at the "
       "built-in $0.20/vCPU-hour (year 3, twice the $0.10 of years 1 and 2)"},
      {"enrolled out of Extended Support",
       "us-east-1",
       {{"EngineLifecycleSupport", "open-source-rds-extended-support-disabled"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json instance = db("d1", "mysql", "5.7.44");
    instance.update(c.extra);
    const auto findings = scan(untagged_account(), {instance}, ScanOptions{.scan_time = today()}, c.region);
    ASSERT_EQ(findings.size(), c.reported ? 1u : 0u);
    if (!c.reported) continue;
    EXPECT_EQ(findings[0].estimated_monthly_waste_usd, c.fee);
    EXPECT_EQ(findings[0].evidence["billed_instances"], c.billed_instances);
    // Rows without a note expect the key to be absent or empty, so a region that the snapshot does
    // price must not carry the built-in rate's note.
    EXPECT_EQ(json_string(findings[0].evidence, "price_note").value_or(""), c.price_note);
  }
  // The table behind the dates is data, dated, and read once.
  const auto status = support_status("postgres", "13", today());
  // Stops the test before status is dereferenced below, since a version the table does not bill
  // has no status.
  ASSERT_TRUE(status);
  EXPECT_EQ(status->charges_start, "2026-03-01");
  // The key has no band suffix; adding _year1_2 or _year3 gives the name used in the rate table.
  EXPECT_EQ(status->price_key.value_or(""), "any_13");
  // Charges began on 2026-03-01 and the scan is in December 2026, still within the first year.
  EXPECT_FALSE(status->year3);
}

// Checks the vCPU count behind the fee, whether looked up or estimated from the class name, and
// how an estimate lowers the stated quality and confidence.
TEST(RDSExtendedSupport, FeeFromKnownOrEstimatedVcpus) {
  struct Case {
    std::optional<std::string> instance_class;
    int vcpus;
    // The scan runs in early 2025 at 0.1, so one vCPU costs 73.0 a month: 64 vCPUs give 4672.0 and
    // 2 give 146.0.
    double waste;
    bool known;
  };
  // Estimated sizes follow the class suffix: large is 2, xlarge is 4, and an Nxlarge is N x 4, so
  // 2xlarge gives 8 and 24xlarge gives 96. A suffix without a recognised size, such as metal,
  // falls back to 2.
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
  // "unknown" is the text that stands in for a missing class, so it must give the same default of
  // 2 as the last row above.
  EXPECT_EQ(estimate_vcpus("unknown"), 2);
}

TEST(RDSExtendedSupport, FindingCarriesTheFeeUpgradePlanAndStsAccount) {
  auto aws = fake_account();
  drossmark::testing::script_no_database_users(*aws);
  aws->on("rds", "ListTagsForResource", {{"TagList", {{{"Key", "team"}, {"Value", "data"}}}}});
  Json instance = db("orders-db", "mysql", "5.7.44");
  instance["MultiAZ"] = true;
  // The account id in the options differs on purpose from the one the fake identity call returns;
  // the finding must carry the latter.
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
  EXPECT_EQ(f.estimated_monthly_waste_usd, 584.0);  // the Multi-AZ standby is billed too
  EXPECT_FALSE(f.adjusted_monthly_waste_usd);
  EXPECT_EQ(f.pricing_basis, "on-demand");
  EXPECT_FALSE(f.remediation);
  EXPECT_EQ(f.scanned_at, scan_time().isoformat());
  // Compares the names in order as well as in number, so adding, removing or moving an evidence
  // field means changing this list. No price_note or price_source appears, because the snapshot
  // priced this instance.
  EXPECT_EQ(
      keys_of(f.evidence),
      (std::vector<std::string>{
          "engine", "engine_version", "major_version", "upgrade_target", "instance_class", "estimated_vcpus",
          "vcpu_estimate_method", "extended_support_cost_per_vcpu_monthly", "multi_az", "impact_reach_reason",
          "cost_estimate_quality", "lookback_days", "extended_support_charges_since",
          "extended_support_year_band", "extended_support_rate_per_vcpu_hour", "billed_instances",
          "depended_on_by", "dependency_checks_unread"}));
  EXPECT_EQ(f.evidence["engine_version"], "5.7.44");
  // The cost of a single vCPU on one instance, 0.1 x 730 = 73.0. The standby doubles the finding's
  // total but not this figure.
  EXPECT_EQ(f.evidence["extended_support_cost_per_vcpu_monthly"], 73.0);
  EXPECT_EQ(f.evidence["multi_az"], true);
  EXPECT_EQ(
      f.evidence["impact_reach_reason"],
      "Major version upgrade (mysql 5.7 -> 8.0) cannot be reversed. Application SQL must be tested first.");
  EXPECT_EQ(f.evidence["lookback_days"], 0);
  ASSERT_EQ(aws->calls("rds", "ListTagsForResource").size(), 1u);
  // Tags are looked up by the ARN from the listing, not by the instance id.
  EXPECT_EQ(aws->calls("rds", "ListTagsForResource")[0].params["ResourceName"],
            "arn:aws:rds:us-east-1:111122223333:db:orders-db");

  // The record has no MultiAZ key, and the evidence must still say false, not leave the field out
  // or null.
  EXPECT_EQ(scan(untagged_account(), {db("d", "postgres", "11.1")})[0].evidence["multi_az"], false);
}

TEST(RDSExtendedSupport, TagsExemptionAndFailedTagLookUp) {
  const ExemptionChecker checker;
  // The options hold a plain pointer to the checker, so the checker has to outlive the scans that
  // use them.
  const ScanOptions with_checker{.scan_time = scan_time(), .exemption_checker = &checker};

  auto exempt = fake_account();

  drossmark::testing::script_no_database_users(*exempt);
  // The tag's value is a date later than the scan time of 2025-01-31, so the exemption still
  // holds.
  exempt->on("rds", "ListTagsForResource",
             {{"TagList", {{{"Key", "drossmark:exempt"}, {"Value", "2025-12-31"}}}}});
  EXPECT_TRUE(scan(exempt, {db("d1", "mysql", "5.7.44")}, with_checker).empty());
  EXPECT_EQ(scan(exempt, {db("d1", "mysql", "5.7.44")}).size(), 1u);  // no checker, no exemption

  // A failed tag read leaves the exemption unknown: not reported, with or without a checker, and the
  // failure is recorded with the scan.
  for (const ExemptionChecker* given : {&checker, static_cast<const ExemptionChecker*>(nullptr)}) {
    auto denied = fake_account();
    drossmark::testing::script_no_database_users(*denied);
    denied->fail("rds", "ListTagsForResource", "AccessDenied", "no");
    // Scripted by hand because this scan goes through scan_recording_lookups and not the scan()
    // helper, which would otherwise set up the listing.
    denied->pages("rds", "DescribeDBInstances",
                  {{{"DBInstances", {db("d1", "postgres", "11.22"), db("d2", "mysql", "5.7.44")}}}});
    const auto run = drossmark::testing::scan_recording_lookups(
        RDSExtendedSupport(rates()), *denied->session(), "us-east-1",
        ScanOptions{.scan_time = scan_time(), .exemption_checker = given});
    EXPECT_TRUE(run.findings.empty());
    // Both instances fail the same tag read, yet one record is kept, with unjudged counting the
    // two instances left undecided.
    ASSERT_EQ(run.lookups.size(), 1u);
    EXPECT_EQ(run.lookups[0].operation, "rds:ListTagsForResource");
    EXPECT_EQ(run.lookups[0].error_code, "AccessDenied");
    EXPECT_EQ(run.lookups[0].unjudged, 2);
  }

  // Owner keys are exact: "OWNER" or "Owner " do not count.
  auto near_miss = fake_account();
  drossmark::testing::script_no_database_users(*near_miss);
  near_miss->on("rds", "ListTagsForResource",
                {{"TagList", {{{"Key", "OWNER"}, {"Value", "a"}}, {{"Key", "Owner "}, {"Value", "b"}}}}});
  EXPECT_EQ(scan(near_miss, {db("d1", "mysql", "5.7.1")})[0].ownership_signal, OwnershipSignal::UNOWNED);
}

TEST(RDSExtendedSupport, ListingPagesAndFailures) {
  auto aws = untagged_account();
  // Instance b is on MySQL 8.0, which is not billed in early 2025, so a and c remain, in listing
  // order. Finding c also shows that the page without a list does not end the paging.
  aws->pages("rds", "DescribeDBInstances",
             {{{"DBInstances", {db("a", "mysql", "5.7.44"), db("b", "mysql", "8.0.35")}}},
              Json::object(),  // a page without the list adds nothing
              {{"DBInstances", {db("c", "postgres", "11.22")}}}});
  const auto findings =
      RDSExtendedSupport().scan(*aws->session(), "us-east-1", "t", {.scan_time = scan_time()});
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].resource_id, "a");
  EXPECT_EQ(findings[1].resource_id, "c");
  // The identity is read once for the scan, not once per page or per finding.
  EXPECT_EQ(aws->calls("sts", "GetCallerIdentity").size(), 1u);

  EXPECT_TRUE(scan(untagged_account(), {}).empty());

  // A failing listing or identity call, or a record without its id, fails the scan.
  auto listing_fails = fake_account();
  drossmark::testing::script_no_database_users(*listing_fails);
  listing_fails->fail("rds", "DescribeDBInstances", "AccessDenied", "no");
  EXPECT_THROW(RDSExtendedSupport().scan(*listing_fails->session(), "us-east-1", "t", {}), aws::ServiceError);
  // Starts from a bare FakeAws, so the identity call has just the failure scripted here.
  auto no_identity = std::make_shared<FakeAws>();
  no_identity->fail("sts", "GetCallerIdentity", "ExpiredToken", "old");
  // The listing is empty, yet the scan still throws: the identity is needed even when there is
  // nothing to report.
  EXPECT_THROW(scan(no_identity, {}), aws::ServiceError);
  Json no_id = db("x", "mysql", "5.7.44");
  // The version is one that would be billed, so the empty result comes from the missing id alone.
  no_id.erase("DBInstanceIdentifier");
  // A malformed item is skipped (a failed look-up names it) while its neighbours are judged.
  EXPECT_TRUE((scan(untagged_account(), {no_id})).empty());
}

TEST(RDSExtendedSupport, UpgradeAdviceWithoutCommands) {
  const RDSExtendedSupport rule;
  Finding f;
  // The advice is built from the evidence alone; no AWS session is passed in. These three fields
  // fill the version texts checked below.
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
  // No rate is in the evidence yet, so the text uses the default $0.10.
  EXPECT_EQ(r.risk_summary,
            "Major version upgrade (postgres 11 -> 15) cannot be reversed. Application SQL must be tested. "
            "AWS charges "
            "Extended Support fees ($0.10/vCPU-hour) until upgrade is completed.");
  // The rate the finding was priced at, when it says.
  f.evidence["extended_support_rate_per_vcpu_hour"] = 0.419;
  // A third decimal is kept when the rate has one, while 0.2 below is padded to $0.20.
  EXPECT_NE(rule.generate_remediation(f).risk_summary.find("($0.419/vCPU-hour)"), std::string::npos);
  f.evidence["extended_support_rate_per_vcpu_hour"] = 0.2;
  EXPECT_NE(rule.generate_remediation(f).risk_summary.find("($0.20/vCPU-hour)"), std::string::npos);

  // A finding without evidence still gets full advice, with "unknown" in place of the engine and
  // both versions.
  const Remediation bare = rule.generate_remediation(Finding{});
  EXPECT_EQ(bare.preconditions[0], "Run RDS upgrade pre-check for unknown unknown -> unknown");
  EXPECT_EQ(bare.preconditions[1], "Test application SQL against unknown unknown in non-production");
  EXPECT_TRUE(bare.risk_summary.starts_with("Major version upgrade (unknown unknown -> unknown)"));

  auto aws = fake_account();

  drossmark::testing::script_no_database_users(*aws);
  // The impact is HIGH whatever the instance: an empty record is enough, and the next line checks
  // that no AWS call was made to decide it.
  EXPECT_EQ(rule.assess_impact_reach(*aws->session(), Json::object(), "us-east-1"), BlastRadiusLevel::HIGH);
  EXPECT_TRUE(aws->calls().empty());
}

}  // namespace
}  // namespace drossmark::rules::modernization::extended_support_database
