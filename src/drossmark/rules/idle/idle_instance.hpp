#pragma once
// AWS-EC2-001: Idle EC2 Instances.
//
// Detects EC2 instances that have been stopped for an extended period.
#include <string>
#include <vector>

#include "drossmark/core/detector_core.hpp"

namespace drossmark::rules::idle::idle_instance {

using core::ScanOptions;
using core::detector_core::BlastRadiusLevel;
using core::detector_core::Finding;
using core::detector_core::Remediation;

// Detect EC2 instances in 'stopped' state for an extended period.
//
// Confidence:
//   HIGH:   stopped > 14 days AND untagged Owner
//   MEDIUM: stopped > 7 days
//
// A stopped instance pays no compute, but its EBS volumes keep costing storage: the waste is the
// volumes' monthly price, and (with a cost estimator) what they have cost since the instance stopped.
class IdleEC2Instance : public core::detector_core::BaseRule {
 public:
  IdleEC2Instance();

  // Scan option thresholds["AWS-EC2-001"]["idle_days"] (default 7) sets how long an instance must
  // have been stopped; a value of 0 or less is refused (std::invalid_argument).
  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            ScanOptions options) const override;
  // Terminate after re-checking the state, a typed confirmation and an image to relaunch from.
  Remediation generate_remediation(const Finding& finding) const override;
  // Always LOW: the volumes persist independently of the instance.
  BlastRadiusLevel assess_impact_reach(aws::Session& session, const Json& resource,
                                       const std::string& region) const override;
};

}  // namespace drossmark::rules::idle::idle_instance
