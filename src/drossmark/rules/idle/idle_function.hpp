#pragma once
// AWS-LAMBDA-001: Idle Lambda Functions.
//
// Detects Lambda functions that have not been invoked in 30+ days.
#include <string>
#include <vector>

#include "drossmark/core/detector_core.hpp"

namespace drossmark::rules::idle::idle_function {

using core::ScanOptions;
using core::detector_core::BlastRadiusLevel;
using core::detector_core::Finding;
using core::detector_core::Remediation;

inline constexpr int LOOKBACK_DAYS = 30;
inline constexpr double PROVISIONED_CONCURRENCY_COST_PER_GB_SECOND = 4.646e-06;
inline constexpr int SECONDS_PER_MONTH = 2592000;

// Detect Lambda functions with zero invocations over the last 30 days.
//
// Confidence:
//   HIGH:   zero invocations AND untagged owner
//   MEDIUM: zero invocations AND tagged owner
// HIGH is lowered to MEDIUM when the function was modified too recently for the 30-day window.
//
// An idle function costs nothing but its provisioned concurrency, priced per allocated unit; without
// any the finding says 0.0. A function whose invocations cannot be read is skipped with a warning.
class IdleLambdaFunction : public core::detector_core::BaseRule {
 public:
  IdleLambdaFunction();

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            ScanOptions options) const override;
  // Delete the function after a typed confirmation.
  Remediation generate_remediation(const Finding& finding) const override;
  // Always LOW.
  BlastRadiusLevel assess_impact_reach(aws::Session& session, const Json& resource,
                                       const std::string& region) const override;
};

}  // namespace drossmark::rules::idle::idle_function
