#pragma once
// AWS-CWL-002: CloudWatch Log Group Without Retention Policy.
//
// Detects active log groups that keep their events for ever (no retention
// policy), distinct from AWS-CWL-001 (idle log groups).
#include <string>
#include <vector>

#include "drossmark/core/detector_core.hpp"

namespace drossmark::rules::overprovisioned::log_group_without_retention {

using core::ScanOptions;
using core::detector_core::BlastRadiusLevel;
using core::detector_core::Finding;
using core::detector_core::Remediation;

inline constexpr double CWL_STORAGE_PRICE_PER_GB = 0.03;  // USD per GiB-month of stored log data
inline constexpr int RETENTION_DAYS = 90;                 // the retention proposed

// Detect log groups with stored data (storedBytes > 0) and no retentionInDays setting.
//
// Confidence:
//   HIGH:   > 1 GB stored
//   MEDIUM: > 0 stored
class NoRetentionLogGroup : public core::detector_core::BaseRule {
 public:
  NoRetentionLogGroup();

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            ScanOptions options) const override;
  // A 90-day retention policy, unless the group already has one. A group name that sanitising changes
  // gets advice only: a command would act on another group.
  Remediation generate_remediation(const Finding& finding) const override;
  // LOW.
  BlastRadiusLevel assess_impact_reach(aws::Session& session, const Json& resource,
                                       const std::string& region) const override;
};

}  // namespace drossmark::rules::overprovisioned::log_group_without_retention
