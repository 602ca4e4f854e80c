/*
 * Turns one Cost Explorer answer about Savings Plans coverage into at most one advisory finding
 * for the account. scan queries the lookback window, scales the amounts to a month, drops accounts
 * that are covered well enough or spend too little on demand, and packs the rest into evidence
 * with a confidence. generate_remediation works from that evidence alone, so the evidence keys are
 * the contract between the two. Nothing here produces a command to run; the advice is comment
 * text.
 */
#include "drossmark/rules/commitment_mismatch/low_savings_plan_coverage.hpp"

#include <algorithm>
#include <cmath>

#include "drossmark/core/confidence.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/providers/aws/spend_probe.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/kit/cost_scope.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::commitment_mismatch::low_savings_plan_coverage {
namespace {
using core::confidence::ConfidenceEngine;
using core::rehearsal::ApiCallDescriptor;
using providers::aws::spend_probe::CostExplorerClient;
using providers::aws::spend_probe::SavingsPlanCoverage;

const char* LOGGER = "drossmark.rules.commitment_mismatch.low_savings_plan_coverage";
}  // namespace

// Registered as global because coverage is a figure of the account, not of a region. The single
// "fixed" call is described as billable, so a change in the number of queries belongs here too.
LowSavingsPlanCoverage::LowSavingsPlanCoverage()
    : BaseRule({
          .rule_id = "AWS-SP-002",
          .resource_type = "ce:savings-plan-coverage",
          .category = kit::Category::COMMITMENT_MISMATCH,
          .cloud = kit::Cloud::AWS,
          .required_permissions = providers::aws::access_grants::rule_permissions("AWS-SP-002"),
          .api_calls = {ApiCallDescriptor("ce", "get_savings_plans_coverage", "fixed", 1,
                                          "Billable: Savings Plans coverage report (30-day window)")},
          .is_global = true,
      }) {}

// Returns an empty list in three cases: the query gave no answer, coverage reaches the threshold,
// or the uncovered spend is too small.
std::vector<Finding> LowSavingsPlanCoverage::scan(aws::Session& session, const std::string& region,
                                                  const std::string& tenant_id, ScanOptions options) const {
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  // The same window length drives the query, the monthly scaling, the confidence and the evidence,
  // so it is read once.
  const int lookback_days = s.lookback_days(30);

  // A refused query reads as zero spend; the account's coverage is unknown, not clean.
  const auto answer = kit::cost_window_query(
      s, lookback_days, "ce:GetSavingsPlansCoverage", 1,
      [](CostExplorerClient& ce, const std::string& start, const std::string& end,
         const std::optional<std::string>& linked_account) {
        return ce.get_savings_plan_coverage(start, end, linked_account);
      },
      [](const std::exception& e) {
        log::get(LOGGER)->warn(kit::cost_query_warning(
            "AWS-SP-002: Skipping Savings Plans coverage check.", e,
            "Required IAM action: ce:GetSavingsPlansCoverage. "
            "Cost Explorer must be enabled in the AWS Billing console."));
      });
  // Has to come before the two references below, which point into the answer.
  if (!answer) return {};
  const SavingsPlanCoverage& coverage = answer->value;
  const std::optional<std::string>& linked_account = answer->linked_account;

  const double coverage_pct = coverage.coverage_pct;
  const double uncovered = kit::per_month(coverage.uncovered_spend_usd, lookback_days);
  // Both limits leave the boundary in a definite place: exactly 60% coverage is not reported,
  // while exactly 100 USD of uncovered spend is.
  if (coverage_pct >= COVERAGE_THRESHOLD) return {};
  if (uncovered < MIN_UNCOVERED_SPEND) return {};
  // For example, 400 USD of uncovered spend a month gives an estimate of 120 USD.
  const double estimated_savings = round_half_even(uncovered * ESTIMATED_SAVINGS_PCT, 2);

  // Each score lies between 0 and 1 and the weights add up to 1. Coverage of 45% scores 1 - 45/60
  // = 0.25, uncovered spend of 2,500 USD scores 0.5, and a window of 30 days or more scores 1.
  const auto confidence = ConfidenceEngine().evaluate({
      {.name = "coverage_pct",
       .value = coverage_pct,
       .weight = 0.4,
       .score = std::max(0.0, 1.0 - coverage_pct / COVERAGE_THRESHOLD)},
      {.name = "uncovered_spend",
       .value = uncovered,
       .weight = 0.4,
       .score = std::min(1.0, uncovered / 5000.0)},
      {.name = "observation_days",
       .value = lookback_days,
       .weight = 0.2,
       .score = std::min(1.0, lookback_days / 30.0)},
  });
  // generate_remediation reads uncovered_spend_usd and coverage_pct back by name. The savings
  // share is a fraction in code and a whole percentage here: 0.3 becomes 30.
  Json evidence = {
      {"total_spend_usd", kit::per_month(coverage.total_spend_usd, lookback_days)},
      {"covered_spend_usd", kit::per_month(coverage.covered_spend_usd, lookback_days)},
      {"uncovered_spend_usd", uncovered},
      {"coverage_pct", coverage_pct},
      {"estimated_savings_pct", static_cast<int>(std::trunc(ESTIMATED_SAVINGS_PCT * 100))},
      {"estimated_savings_usd", estimated_savings},
      {"lookback_days", lookback_days},
      {"threshold_pct", COVERAGE_THRESHOLD},
      {"impact_reach_reason", "Coverage gap analysis; no infrastructure change required"},
      {"cost_estimate_quality", "exact"},
  };
  // In an organization scan the coverage is this account's usage alone.
  if (linked_account) evidence["cost_explorer_linked_account"] = *linked_account;
  // The resource id varies only with the account, so repeated scans of one account name the same
  // resource.
  return {s.finding_with_remediation({
      .resource_id = "arn:aws:ce:" + s.account_id() + ":savings-plan-coverage",
      .confidence = confidence,
      .evidence = std::move(evidence),
      .impact_reach = BlastRadiusLevel::LOW,
      .ownership_signal = kit::OwnershipSignal::UNKNOWN,
      .estimated_monthly_waste_usd = estimated_savings,
      .scanned_at_from_scan_time = false,
  })};
}

// The saving is recomputed from the uncovered spend in the evidence, and a missing amount counts
// as 0. The "~30%" in the text is a literal, so a change of ESTIMATED_SAVINGS_PCT needs the
// wording changed with it.
Remediation LowSavingsPlanCoverage::generate_remediation(const Finding& finding) const {
  const Json& ev = finding.evidence;
  const double uncovered = json_number(ev, "uncovered_spend_usd").value_or(0.0);
  // A number only: text evidence in a comment line could start a live line with a newline.
  const std::string coverage = kit::evidence_number_text(ev, "coverage_pct", 0);
  return Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::nullopt,
      .terraform = std::nullopt,
      .openops = kit::lines({
          "# Savings Plans Coverage Alert",
          "# Current coverage: " + coverage + "%",
          "# Uncovered spend: $" + money_text(uncovered) + "/mo",
          "# Estimated savings from Compute SP: ~30% = $" + money_text(uncovered * ESTIMATED_SAVINGS_PCT) +
              "/mo",
          "# Action: Evaluate Compute Savings Plans for stable workloads",
      }),
      .preconditions = {"Workload is stable enough for commitment",
                        "Review 3-month spend trend before committing"},
      .estimated_effort_minutes = 45,
      .rollback_steps = {},
      .reversible = true,
      .risk_summary = "No execution risk — advisory only",
  };
}

BlastRadiusLevel LowSavingsPlanCoverage::assess_impact_reach(aws::Session&, const Json& resource,
                                                             const std::string&) const {
  // The level is constant, but a resource that is not a map is refused rather than rated.
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  return BlastRadiusLevel::LOW;
}

}  // namespace drossmark::rules::commitment_mismatch::low_savings_plan_coverage
