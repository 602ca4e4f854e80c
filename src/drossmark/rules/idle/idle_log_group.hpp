#pragma once
// AWS-CWL-001: Idle CloudWatch Log Groups.
//
// Detects CloudWatch Log Groups with no log streams or no recent events.
#include <string>
#include <vector>

#include "drossmark/core/detector_core.hpp"

namespace drossmark::rules::idle::idle_log_group {

using core::ScanOptions;
using core::detector_core::BlastRadiusLevel;
using core::detector_core::Finding;
using core::detector_core::Remediation;

// Detect CloudWatch Log Groups with no streams or no recent events (more than 30 days).
//
// Confidence:
//   MEDIUM: no log streams OR no events > 30 days
//   HIGH:   no log streams + no retention policy + untagged
//
// A group whose streams cannot be listed is skipped with a warning. Stored data is priced through the
// cost estimator ("cloudwatch_log_group", "storage_per_gb_month").
class IdleCloudWatchLogGroup : public core::detector_core::BaseRule {
 public:
  IdleCloudWatchLogGroup();

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            ScanOptions options) const override;
  // Delete the group after a typed confirmation (a one-day retention is offered as a commented option).
  // A name the sanitiser would change gets advice only.
  Remediation generate_remediation(const Finding& finding) const override;
  // Always LOW.
  BlastRadiusLevel assess_impact_reach(aws::Session& session, const Json& resource,
                                       const std::string& region) const override;
};

}  // namespace drossmark::rules::idle::idle_log_group
