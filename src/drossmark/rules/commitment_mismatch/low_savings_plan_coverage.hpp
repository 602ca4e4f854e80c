#pragma once
// AWS-SP-002: Low Savings Plans coverage.
//
// Reports an account whose Savings Plans cover less than 60 % of its eligible spend while at least
// 100 USD a month still runs at on-demand rates.
#include <string>
#include <vector>

#include "drossmark/core/detector_core.hpp"

namespace drossmark::rules::commitment_mismatch::low_savings_plan_coverage {

using core::ScanOptions;
using core::detector_core::BlastRadiusLevel;
using core::detector_core::Finding;
using core::detector_core::Remediation;

inline constexpr double COVERAGE_THRESHOLD = 60.0;    // percent; at or above it nothing is reported
inline constexpr double MIN_UNCOVERED_SPEND = 100.0;  // USD a month below which nothing is reported
inline constexpr double ESTIMATED_SAVINGS_PCT = 0.3;  // share of uncovered spend a Compute SP saves

// One finding per account: the estimated monthly saving of buying Compute Savings Plans for the
// uncovered spend. Cost Explorer amounts over the lookback window are scaled to a 30-day month.
class LowSavingsPlanCoverage : public core::detector_core::BaseRule {
 public:
  LowSavingsPlanCoverage();

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            ScanOptions options) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  BlastRadiusLevel assess_impact_reach(aws::Session& session, const Json& resource,
                                       const std::string& region) const override;
};

}  // namespace drossmark::rules::commitment_mismatch::low_savings_plan_coverage
