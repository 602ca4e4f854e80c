#pragma once
// AWS-SG-001: Orphaned Security Groups.
//
// Detects security groups not attached to any ENI and not referenced by other SGs, nor named by a launch
// template version or launch configuration (an Auto Scaling group at zero has no ENI yet).
#include <string>
#include <vector>

#include "drossmark/core/detector_core.hpp"

namespace drossmark::rules::orphaned::orphan_firewall_group {

using core::ScanOptions;
using core::detector_core::BlastRadiusLevel;
using core::detector_core::Finding;
using core::detector_core::Remediation;

// Detect security groups that no network interface uses and no rule of a group of the region names.
//
// Confidence: HIGH for every reported group (VPC default groups are never reported). A group costs
// nothing: the waste is 0.0, graded exact.
class OrphanedSecurityGroup : public core::detector_core::BaseRule {
 public:
  OrphanedSecurityGroup();

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            ScanOptions options) const override;
  // Delete after re-checking the account and the network interfaces, and a typed confirmation.
  // safe_to_automate and the risk "None" only for a finding whose every check succeeded (LOW).
  Remediation generate_remediation(const Finding& finding) const override;
  // resource: {"GroupId": ..., "is_referenced": bool}. HIGH when referenced, else LOW; no AWS call.
  BlastRadiusLevel assess_impact_reach(aws::Session& session, const Json& resource,
                                       const std::string& region) const override;
};

}  // namespace drossmark::rules::orphaned::orphan_firewall_group
