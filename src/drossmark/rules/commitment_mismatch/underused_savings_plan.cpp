/*
 * Turns a Cost Explorer utilization report into one finding for each Savings Plan used below the
 * threshold, with advice text instead of commands. The scan runs one query over the lookback
 * window, scales the dollar amounts to a month, scores confidence and stores the numbers as
 * evidence. The remediation is built from that evidence alone, so the keys written by the scan and
 * read by the remediation have to stay the same. The impact level is fixed and no method changes
 * the rule object, so no state carries over from one scan to the next.
 */
#include "drossmark/rules/commitment_mismatch/underused_savings_plan.hpp"

#include <algorithm>

#include "drossmark/core/confidence.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/providers/aws/spend_probe.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/kit/cost_scope.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::commitment_mismatch::underused_savings_plan {
namespace {
using core::confidence::ConfidenceEngine;
using core::rehearsal::ApiCallDescriptor;
using providers::aws::spend_probe::CostExplorerClient;
using providers::aws::spend_probe::SavingsPlanUtilization;

const char* LOGGER = "drossmark.rules.commitment_mismatch.underused_savings_plan";
}  // namespace

// The rule id is repeated in the permission lookup here and in the scan's warning text, so a
// changed id has to be changed in all three places.
UnderutilizedSavingsPlan::UnderutilizedSavingsPlan()
    : BaseRule({
          .rule_id = "AWS-SP-001",
          .resource_type = "ce:savings-plan",
          .category = kit::Category::COMMITMENT_MISMATCH,
          .cloud = kit::Cloud::AWS,
          .required_permissions = providers::aws::access_grants::rule_permissions("AWS-SP-001"),
          .api_calls = {ApiCallDescriptor("ce", "get_savings_plans_utilization_details", "fixed", 1,
                                          "Billable: Savings Plans utilization report (30-day window)")},
          .is_global = true,
      }) {}

std::vector<Finding> UnderutilizedSavingsPlan::scan(aws::Session& session, const std::string& region,
                                                    const std::string& tenant_id, ScanOptions options) const {
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  // The same day count drives the query, the monthly scaling, the confidence score and the
  // evidence, which keeps them describing one window.
  const int lookback_days = s.lookback_days(30);

  // An empty answer Cost Explorer refused is not an account without plans.
  const auto answer = kit::cost_window_query(
      s, lookback_days, "ce:GetSavingsPlansUtilizationDetails", std::nullopt,
      [](CostExplorerClient& ce, const std::string& start, const std::string& end,
         const std::optional<std::string>& linked_account) {
        return ce.get_savings_plan_utilization(start, end, linked_account);
      },
      [](const std::exception& e) {
        log::get(LOGGER)->warn(kit::cost_query_warning(
            "AWS-SP-001: Skipping Savings Plans utilization check.", e,
            "Required IAM actions: ce:GetSavingsPlansUtilization, ce:GetSavingsPlansUtilizationDetails. "
            "Cost Explorer must be enabled in the AWS Billing console."));
      });
  // A query without an answer returns an empty list, just as a report without plans does, so the
  // returned findings alone do not tell the two apart.
  if (!answer) return {};
  // Both references point into the answer, which has to stay alive until the loop ends.
  const std::vector<SavingsPlanUtilization>& plans = answer->value;
  const std::optional<std::string>& linked_account = answer->linked_account;

  std::vector<Finding> findings;
  for (const auto& plan : plans) {
    const double utilization = plan.utilization_pct;
    // A plan at exactly 80 % is skipped, while one at 79.9 % is reported.
    if (utilization >= UTILIZATION_THRESHOLD) continue;
    // The amounts cover the whole window: 700 USD over 14 days becomes 700 * 30 / 14 = 1500 USD a
    // month. The percentage is a ratio and needs no scaling.
    const double commitment = kit::per_month(plan.commitment_usd, lookback_days);
    const double used = kit::per_month(plan.used_usd, lookback_days);
    const double unused = kit::per_month(plan.unused_usd, lookback_days);

    // The weights add up to 1. A plan at 60 % with 500 USD a month committed over 15 days scores 1
    // - 60/80 = 0.25 for utilization, 500/1000 = 0.5 for size and 15/30 = 0.5 for observation.
    // Size stops counting for more at 1000 USD a month, and observation at 30 days.
    const auto confidence = ConfidenceEngine().evaluate({
        {.name = "utilization_pct",
         .value = utilization,
         .weight = 0.5,
         .score = std::max(0.0, 1.0 - utilization / UTILIZATION_THRESHOLD)},
        {.name = "commitment_size",
         .value = commitment,
         .weight = 0.3,
         .score = std::min(commitment / 1000.0, 1.0)},
        {.name = "observation_days",
         .value = lookback_days,
         .weight = 0.2,
         .score = std::min(lookback_days / 30.0, 1.0)},
    });
    // The dollar amounts here are monthly and unrounded; only the finding's waste figure is
    // rounded to cents.
    Json evidence = {
        {"plan_arn", plan.plan_arn},
        {"plan_type", plan.plan_type},
        {"commitment_usd", commitment},
        {"used_usd", used},
        {"unused_usd", unused},
        {"utilization_pct", utilization},
        {"lookback_days", lookback_days},
        {"threshold_pct", UTILIZATION_THRESHOLD},
        {"impact_reach_reason", "Savings Plan changes affect account-wide pricing"},
        {"cost_estimate_quality", "exact"},
    };
    // In an organization scan the report covers this account's plans alone.
    if (linked_account) evidence["cost_explorer_linked_account"] = *linked_account;
    // The waste is the unused part of the commitment, not the whole of it.
    findings.push_back(s.finding_with_remediation({
        .resource_id = plan.plan_arn,
        .confidence = confidence,
        .evidence = std::move(evidence),
        .impact_reach = BlastRadiusLevel::MEDIUM,
        .ownership_signal = kit::OwnershipSignal::UNKNOWN,
        .estimated_monthly_waste_usd = round_half_even(unused, 2),
        .scanned_at_from_scan_time = false,
    }));
  }
  return findings;
}

// Reads the plan from the evidence rather than from the finding's resource id, and shows "unknown"
// when no ARN text is found there.
Remediation UnderutilizedSavingsPlan::generate_remediation(const Finding& finding) const {
  const Json& ev = finding.evidence;
  const std::string plan_arn = kit::sanitize_shell_arg(json_string(ev, "plan_arn").value_or("unknown"));
  // A number only: text evidence in a comment line could start a live line with a newline.
  const std::string utilization = kit::evidence_number_text(ev, "utilization_pct", 0);
  // Every line of the advice starts with "#", so pasting it into a shell runs nothing. With no
  // script and no Terraform there is nothing to undo, hence the empty rollback list.
  return Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::nullopt,
      .terraform = std::nullopt,
      .openops = kit::lines({
          "# Savings Plan Utilization Alert",
          "# Plan: " + plan_arn,
          "# Utilization: " + utilization + "% (threshold: " + float_text(UTILIZATION_THRESHOLD) + "%)",
          "# Action: Review SP terms and consider right-sizing on renewal",
      }),
      .preconditions = {"Review SP terms and remaining commitment period",
                        "Evaluate workload changes before SP modification"},
      .estimated_effort_minutes = 60,
      .rollback_steps = {},
      .reversible = true,
      .risk_summary = "No execution risk — advisory only",
  };
}

// Gives the same level that the scan writes into its findings, so the two should change together.
// The resource's fields are not read, but anything other than a map is still rejected with an
// exception.
BlastRadiusLevel UnderutilizedSavingsPlan::assess_impact_reach(aws::Session&, const Json& resource,
                                                               const std::string&) const {
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  return BlastRadiusLevel::MEDIUM;
}

}  // namespace drossmark::rules::commitment_mismatch::underused_savings_plan
