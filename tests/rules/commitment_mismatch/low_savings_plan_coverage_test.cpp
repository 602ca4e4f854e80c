/*
 * Tests the rule that reports spend left uncovered by Savings Plans, against a fake AWS whose Cost
 * Explorer answer holds one total and one covered amount. The tests build such an account, scan it
 * and compare the finding, its evidence and its advice text with worked numbers. Others make the
 * report fail, or scan as part of an organization, and look at what was logged, recorded and sent
 * in the request. The fake account is made anew for each scan, so no test depends on another's
 * order.
 */
#include "drossmark/rules/commitment_mismatch/low_savings_plan_coverage.hpp"

#include <gtest/gtest.h>

#include "drossmark/rules/kit.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"
#include "rules/rule_test_support.hpp"

namespace drossmark::rules::commitment_mismatch::low_savings_plan_coverage {
namespace {
using drossmark::testing::fake_account;
using drossmark::testing::FakeAws;

// Coverage over the report window: total eligible spend and the part Savings Plans covered.
std::shared_ptr<FakeAws> account_with(double total, double covered) {
  auto aws = fake_account();
  aws->on("ce", "GetSavingsPlansCoverage",
          {{"SavingsPlansCoverages",
            {{{"Coverage",
               {{"TotalCost", float_text(total)}, {"SpendCoveredBySavingsPlans", float_text(covered)}}}}}}});
  return aws;
}

// Calls the rule directly, with no runner around it, so an account id left out of the options
// reaches the finding as "unknown".
std::vector<Finding> run(const std::shared_ptr<FakeAws>& aws, ScanOptions options = {}) {
  return LowSavingsPlanCoverage().scan(*aws->session(), "us-east-1", "tenant-1", std::move(options));
}

TEST(LowSavingsPlanCoverage, ThresholdsAndSavings) {
  struct Case {
    std::string name;
    double total, covered;
    int lookback = 30;
    bool reported = false;
    double savings = 0;
  };
  // A finding needs both coverage below 60 % and at least 100 a month uncovered. The saving is 30
  // % of the uncovered spend scaled to 30 days: 623.44 - 373.44 = 250 gives 75, and 111.11 - 11.11
  // = 100, just on the minimum, still gives 30. Cases that leave out the last fields use a 30-day
  // window and expect no finding.
  const Case cases[] = {
      {"exactly 60 % covered", 1000, 600},
      {"59.9 % covered with 250 uncovered", 623.44, 373.44, 30, true, 75.0},
      {"exactly 100 uncovered", 111.11, 11.11, 30, true, 30.0},
      {"99.99 uncovered", 99.99, 0},
      {"no spend at all", 0, 0},
      // 60 uncovered over 15 days is 120 a month.
      {"a short window is scaled up before the minimum", 60, 0, 15, true, 36.0},
      // 150 uncovered over 60 days is 75 a month.
      {"a long window is scaled down before the minimum", 150, 0, 60, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake returns the same totals whatever window is asked for, so a different lookback_days
    // shows the rule's own scaling and nothing else.
    auto findings = run(account_with(c.total, c.covered), ScanOptions{.lookback_days = c.lookback});
    ASSERT_EQ(findings.size(), c.reported ? 1u : 0u);
    if (c.reported) {
      EXPECT_EQ(findings[0].estimated_monthly_waste_usd, c.savings);
    }
  }
}

TEST(LowSavingsPlanCoverage, WorkedCase) {
  // 3669.72 - 1669.72 leaves 2,000 uncovered, 1669.72 / 3669.72 rounds to 45.5 %, and 30 % of
  // 2,000 is 600. The window is the default 30 days, so nothing is scaled.
  auto findings = run(account_with(3669.72, 1669.72), ScanOptions{.account_id = "111122223333"});
  ASSERT_EQ(findings.size(), 1u);
  const Finding& f = findings[0];
  EXPECT_EQ(f.rule_id, "AWS-SP-002");
  EXPECT_EQ(f.resource_type, "ce:savings-plan-coverage");
  EXPECT_EQ(f.resource_id, "arn:aws:ce:111122223333:savings-plan-coverage");
  EXPECT_EQ(f.impact_reach, kit::BlastRadiusLevel::LOW);
  EXPECT_EQ(f.estimated_monthly_waste_usd, 600.0);
  // The whole evidence object is compared, so a key added to or dropped from the rule's evidence
  // must be changed here too.
  EXPECT_EQ(f.evidence,
            Json({{"total_spend_usd", 3669.72},
                  {"covered_spend_usd", 1669.72},
                  {"uncovered_spend_usd", 2000.0},
                  {"coverage_pct", 45.5},
                  {"estimated_savings_pct", 30},
                  {"estimated_savings_usd", 600.0},
                  {"lookback_days", 30},
                  {"threshold_pct", 60.0},
                  {"impact_reach_reason", "Coverage gap analysis; no infrastructure change required"},
                  {"cost_estimate_quality", "exact"}}));
  ASSERT_TRUE(f.remediation);
  EXPECT_EQ(*f.remediation->openops,
            "# Savings Plans Coverage Alert\n"
            "# Current coverage: 45.5%\n"
            "# Uncovered spend: $2,000.00/mo\n"
            "# Estimated savings from Compute SP: ~30% = $600.00/mo\n"
            "# Action: Evaluate Compute Savings Plans for stable workloads\n");
  EXPECT_EQ(f.remediation->preconditions,
            (std::vector<std::string>{"Workload is stable enough for commitment",
                                      "Review 3-month spend trend before committing"}));

  EXPECT_EQ(run(account_with(3669.72, 1669.72))[0].resource_id, "arn:aws:ce:unknown:savings-plan-coverage");
  // A finding without evidence must still give readable advice: each missing number is printed as
  // zero instead of throwing.
  Finding bare{.rule_id = "AWS-SP-002"};
  const std::string alert = *LowSavingsPlanCoverage().generate_remediation(bare).openops;
  EXPECT_NE(alert.find("# Current coverage: 0%\n# Uncovered spend: $0.00/mo\n# Estimated savings from "
                       "Compute SP: ~30% = $0.00/mo\n"),
            std::string::npos);
}

TEST(LowSavingsPlanCoverage, CostExplorerFailures) {
  {
    auto aws = fake_account();
    aws->fail("ce", "GetSavingsPlansCoverage", "AccessDeniedException");
    log::Capture logs;
    EXPECT_TRUE(run(aws).empty());
    // A refusal leaves no message of the rule's own in the log, while other error codes, as in the
    // next block, give exactly one warning.
    EXPECT_FALSE(logs.contains("AWS-SP-002"));
  }
  {
    auto aws = fake_account();
    aws->fail("ce", "GetSavingsPlansCoverage", "DataUnavailableException");
    log::Capture logs;
    EXPECT_TRUE(run(aws).empty());
    EXPECT_EQ(logs.messages(spdlog::level::warn),
              std::vector<std::string>{
                  "AWS-SP-002: Skipping Savings Plans coverage check. Cost Explorer query failed "
                  "(DataUnavailableException). Required IAM action: ce:GetSavingsPlansCoverage. Cost "
                  "Explorer must be "
                  "enabled in the AWS Billing console."});
  }
}

}  // namespace
}  // namespace drossmark::rules::commitment_mismatch::low_savings_plan_coverage

namespace drossmark::rules::commitment_mismatch::low_savings_plan_coverage {
namespace {

// A refused or failed coverage report is recorded: zeros it could not read are not full coverage.
TEST(LowSavingsPlanCoverage, FailedReportsAreRecordedAndOrganizationScansFilter) {
  for (const char* code : {"AccessDeniedException", "DataUnavailableException"}) {
    SCOPED_TRACE(code);
    auto aws = account_with(1000, 0);
    // The account would otherwise be reported, with 1,000 spent and nothing covered, so the empty
    // result below comes from the failure and not from the amounts.
    aws->fail("ce", "GetSavingsPlansCoverage", code);
    auto run =
        drossmark::testing::scan_recording_lookups(LowSavingsPlanCoverage(), *aws->session(), "us-east-1");
    EXPECT_TRUE(run.findings.empty());
    ASSERT_EQ(run.lookups.size(), 1u);
    EXPECT_EQ(run.lookups[0].operation, "ce:GetSavingsPlansCoverage");
    EXPECT_EQ(run.lookups[0].error_code, code);
    // One coverage report stands for the whole account, so one failed call leaves one item
    // unjudged.
    EXPECT_EQ(run.lookups[0].unjudged, 1);
  }
  {
    // What AWS said of the refusal is recorded with it: a service control policy's deny is no grant to add.
    auto aws = account_with(1000, 0);
    aws->fail("ce", "GetSavingsPlansCoverage", "AccessDeniedException",
              "User: arn:aws:sts::111122223333:assumed-role/Scan/s is not authorized to perform: "
              "ce:GetSavingsPlansCoverage with an explicit deny in a service control policy");
    auto run = drossmark::testing::scan_recording_lookups(LowSavingsPlanCoverage(), *aws->session(), "us-east-1");
    ASSERT_EQ(run.lookups.size(), 1u);
    EXPECT_EQ(run.lookups[0].error_code, "AccessDeniedException");
    EXPECT_EQ(run.lookups[0].denied_by, "explicit deny in a service control policy");
  }

  // The management account answers for the organization: an organization scan asks for its own usage.
  auto aws = account_with(1000, 0);
  auto findings = run(aws, ScanOptions{.account_id = "111122223333", .organization_scan = true});
  // The filter must name the scanned account itself; without it, the management account's answer
  // would include the members' spend.
  EXPECT_EQ(aws->calls("ce", "GetSavingsPlansCoverage").at(0).params["Filter"],
            Json::parse(R"({"Dimensions": {"Key": "LINKED_ACCOUNT", "Values": ["111122223333"]}})"));
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].evidence["cost_explorer_linked_account"], "111122223333");
  // The same account id without the organization flag must send no filter: the flag switches it
  // on, not the id.
  auto alone = account_with(1000, 0);
  run(alone, ScanOptions{.account_id = "111122223333"});
  EXPECT_FALSE(alone->calls("ce", "GetSavingsPlansCoverage").at(0).params.contains("Filter"));
}

TEST(LowSavingsPlanCoverage, AlertPlacesNumbersOnly) {
  // Placed as it stands, the line break would end the comment line of the alert and leave the rest
  // as a command, so text where a number belongs is refused with an exception.
  Finding hostile{.rule_id = "AWS-SP-002", .evidence = {{"coverage_pct", "10\nrm -rf ~"}}};
  EXPECT_THROW(LowSavingsPlanCoverage().generate_remediation(hostile), std::invalid_argument);
}

}  // namespace
}  // namespace drossmark::rules::commitment_mismatch::low_savings_plan_coverage
