// The Savings Plans rules in an organization scan. Cost Explorer in the management account answers
// for every account of the organization, and each member answers for itself: run unfiltered in every
// account, a member's plans and spend would be counted once in the member and again in the management
// account. Each plan's unused commitment and each account's uncovered spend must count once.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "drossmark/providers/aws/fleet_sweeper.hpp"
#include "drossmark/rules/commitment_mismatch/low_savings_plan_coverage.hpp"
#include "drossmark/rules/commitment_mismatch/underused_savings_plan.hpp"
#include "drossmark/util/numbers.hpp"
#include "support/fake_aws.hpp"

namespace drossmark::rules::commitment_mismatch {
namespace {
using drossmark::testing::FakeAws;
namespace fs = providers::aws::fleet_sweeper;

const std::string MGMT = "111111111111";
const std::string DEV = "222222222222";
const std::string PROD = "333333333333";

struct Plan {
  std::string owner;
  std::string arn;
  double commitment;
  double utilization_pct;
};
// Two under-used plans, one bought in the management account and one in a member.
const std::vector<Plan> PLANS = {
    {MGMT, "arn:aws:savingsplans::111111111111:savingsplan/sp-mgmt", 1000, 40},  // 600 unused
    {DEV, "arn:aws:savingsplans::222222222222:savingsplan/sp-dev", 500, 20},     // 400 unused
};
struct Spend {
  double total, covered;
};
const std::map<std::string, Spend> SPEND = {
    {MGMT, {500, 0}},    // 500 uncovered: 150 a month to save
    {DEV, {2000, 500}},  // 1,500 uncovered: 450
    {PROD, {300, 300}},  // fully covered
};

// The accounts Cost Explorer answers for, as AWS scopes it: the LINKED_ACCOUNT filter when given (a
// member sees only itself), else the whole organization in the management account and itself elsewhere.
std::set<std::string> scope(const std::string& me, const Json& params) {
  std::set<std::string> accounts;
  if (params.contains("Filter")) {
    for (const Json& id : params["Filter"]["Dimensions"]["Values"])
      if (me == MGMT || id == me) accounts.insert(id.get<std::string>());
    return accounts;
  }
  if (me != MGMT) return {me};
  for (const auto& [id, spend] : SPEND) accounts.insert(id);
  return accounts;
}

std::shared_ptr<FakeAws> account(const std::string& me) {
  auto aws = std::make_shared<FakeAws>();
  aws->on("sts", "GetCallerIdentity", {{"Account", me}, {"Arn", "arn:aws:iam::" + me + ":role/scan"}});
  aws->handle("ce", "GetSavingsPlansUtilizationDetails", [me](const Json& params, const std::string&) {
    Json details = Json::array();
    for (const Plan& p : PLANS)
      if (scope(me, params).count(p.owner))
        details.push_back(
            {{"SavingsPlanArn", p.arn},
             {"Attributes", {{"SavingsPlansType", "ComputeSavingsPlans"}, {"AccountId", p.owner}}},
             {"Utilization",
              {{"TotalCommitment", float_text(p.commitment)},
               {"UtilizationPercentage", float_text(p.utilization_pct)}}},
             {"AmortizedCommitment", {{"TotalAmortizedCommitment", float_text(p.commitment)}}}});
    return Json{{"SavingsPlansUtilizationDetails", details}};
  });
  aws->handle("ce", "GetSavingsPlansCoverage", [me](const Json& params, const std::string&) {
    double total = 0, covered = 0;
    for (const std::string& id : scope(me, params)) {
      total += SPEND.at(id).total;
      covered += SPEND.at(id).covered;
    }
    return Json{
        {"SavingsPlansCoverages",
         {{{"Coverage",
            {{"TotalCost", float_text(total)}, {"SpendCoveredBySavingsPlans", float_text(covered)}}}}}}};
  });
  return aws;
}

TEST(SavingsPlansInAnOrganizationScan, EachPlanAndEachAccountsSpendCountOnce) {
  ManualClock clock{Timestamp::utc(2025, 1, 31, 12)};
  set_default_clock(&clock);
  std::map<std::string, std::shared_ptr<FakeAws>> accounts;
  for (const auto& id : {MGMT, DEV, PROD}) accounts[id] = account(id);
  accounts[MGMT]->pages("organizations", "ListAccounts",
                        {{{"Accounts",
                           {{{"Id", MGMT}, {"Name", "Management"}, {"Status", "ACTIVE"}},
                            {{"Id", DEV}, {"Name", "Dev"}, {"Status", "ACTIVE"}},
                            {{"Id", PROD}, {"Name", "Prod"}, {"Status", "ACTIVE"}}}}}});

  fs::MultiAccountScannerOptions options;
  options.max_workers = 1;
  options.assume_role = [&](std::shared_ptr<aws::Session>, const std::string& id, const std::string&,
                            const std::optional<std::string>&) { return accounts.at(id)->session(); };
  fs::MultiAccountScanner scanner(accounts[MGMT]->session(), "OrganizationAccountAccessRole",
                                  {std::make_shared<underused_savings_plan::UnderutilizedSavingsPlan>(),
                                   std::make_shared<low_savings_plan_coverage::LowSavingsPlanCoverage>()},
                                  std::move(options));
  term::Console::Capture quiet(fs::console());
  auto result = scanner.scan(std::vector<std::string>{"us-east-1"});
  set_default_clock(nullptr);

  EXPECT_TRUE(result.failed_rules.empty());
  std::map<std::string, std::string> plan_accounts;  // plan ARN -> the account its finding names
  std::map<std::string, double> coverage_savings;    // account -> SP-002 saving
  double total = 0;
  for (const auto& f : result.findings) {
    total += f.estimated_monthly_waste_usd.value_or(0);
    if (f.rule_id == "AWS-SP-001") {
      EXPECT_TRUE(plan_accounts.emplace(f.resource_id, f.account_id).second)
          << f.resource_id << " counted twice";
    } else {
      EXPECT_TRUE(coverage_savings.emplace(f.account_id, *f.estimated_monthly_waste_usd).second);
    }
  }
  EXPECT_EQ(plan_accounts, (std::map<std::string, std::string>{{PLANS[0].arn, MGMT}, {PLANS[1].arn, DEV}}));
  EXPECT_EQ(coverage_savings, (std::map<std::string, double>{{MGMT, 150.0}, {DEV, 450.0}}));
  EXPECT_DOUBLE_EQ(total, 600.0 + 400.0 + 150.0 + 450.0);
}

}  // namespace
}  // namespace drossmark::rules::commitment_mismatch
