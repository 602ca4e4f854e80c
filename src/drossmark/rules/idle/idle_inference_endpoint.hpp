#pragma once
// AWS-SM-002: Idle SageMaker Inference Endpoints.
//
// Detects InService real-time inference endpoints with zero invocations.
#include <map>
#include <string>
#include <vector>

#include "drossmark/core/detector_core.hpp"

namespace drossmark::rules::idle::idle_inference_endpoint {

using core::ScanOptions;
using core::detector_core::BlastRadiusLevel;
using core::detector_core::Finding;
using core::detector_core::Remediation;

inline constexpr int LOOKBACK_DAYS = 7;
inline constexpr int HOURS_PER_MONTH = 730;
inline constexpr double DEFAULT_HOURLY_PRICE = 0.128;  // an instance type missing from the table
// On-demand USD per instance-hour.
extern const std::map<std::string, double> ENDPOINT_HOURLY_PRICE;

// Detect SageMaker inference endpoints that receive zero invocations.
//
// Confidence:
//   HIGH:   InService + 0 invocations over lookback AND untagged owner
//   MEDIUM: InService + 0 invocations over lookback AND tagged owner
//
// CloudWatch publishes Invocations per endpoint and production variant, so every variant is read and
// the counts summed; an endpoint whose variants cannot be read, or whose invocations cannot be, is
// skipped with a warning. Serverless variants cost nothing while idle.
class IdleSageMakerEndpoint : public core::detector_core::BaseRule {
 public:
  IdleSageMakerEndpoint();

  // Scan option thresholds["AWS-SM-002"]["lookback_days"] sets the window (default 7); a value that is
  // not a positive whole number is ignored with one warning.
  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            ScanOptions options) const override;
  // Delete the endpoint (its configuration and model stay, so it can be redeployed).
  Remediation generate_remediation(const Finding& finding) const override;
  // Always MEDIUM: callers still invoking it break.
  BlastRadiusLevel assess_impact_reach(aws::Session& session, const Json& resource,
                                       const std::string& region) const override;
};

}  // namespace drossmark::rules::idle::idle_inference_endpoint
