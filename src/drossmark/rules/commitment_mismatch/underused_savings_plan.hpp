#pragma once
// AWS-SP-001: Under-used Savings Plans.
//
// Reports every Savings Plan whose utilization over the lookback window is below 80 %: committed spend
// that usage did not consume is paid for nothing.
#include <string>
#include <vector>

#include "drossmark/core/detector_core.hpp"

namespace drossmark::rules::commitment_mismatch::underused_savings_plan {

using core::ScanOptions;
using core::detector_core::BlastRadiusLevel;
using core::detector_core::Finding;
using core::detector_core::Remediation;

inline constexpr double UTILIZATION_THRESHOLD = 80.0;  // percent; at or above it a plan is well used

// Detect Savings Plans with low utilization.
//
// Account-wide and advisory. Cost Explorer reports the window's amounts; they are scaled to a 30-day
// month, so a finding's money is monthly whatever the "lookback_days" option.
class UnderutilizedSavingsPlan : public core::detector_core::BaseRule {
 public:
  UnderutilizedSavingsPlan();

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            ScanOptions options) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  BlastRadiusLevel assess_impact_reach(aws::Session& session, const Json& resource,
                                       const std::string& region) const override;
};

}  // namespace drossmark::rules::commitment_mismatch::underused_savings_plan
