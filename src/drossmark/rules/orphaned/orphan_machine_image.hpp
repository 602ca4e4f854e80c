#pragma once
// AWS-AMI-001: Orphaned AMIs.
//
// Detects machine images owned by the account, at least 30 days old, from which no instance of the
// region was launched (in any state). The image's backing EBS snapshots keep costing storage. An image
// that launch templates or configurations name, or that other accounts may launch, is still reported
// (nothing runs from it here) but with blast radius HIGH and what uses it in the evidence.
#include <string>
#include <vector>

#include "drossmark/core/detector_core.hpp"

namespace drossmark::pricing::snapshot {
class SnapshotLoader;
}

namespace drossmark::rules::orphaned::orphan_machine_image {

using core::ScanOptions;
using core::detector_core::BlastRadiusLevel;
using core::detector_core::Finding;
using core::detector_core::Remediation;

inline constexpr double MIN_AGE_DAYS = 30;


// Detect own AMIs that no instance uses.
//
// Confidence:
//   HIGH:   no instances, older than 90 days
//   MEDIUM: no instances, older than 30 days
class OrphanedAMI : public core::detector_core::BaseRule {
 public:
  OrphanedAMI();

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            ScanOptions options) const override;
  // Deregister the image and delete its backing snapshots after a typed confirmation.
  Remediation generate_remediation(const Finding& finding) const override;
  // HIGH when a version of a launch template or a launch configuration of the region names the image,
  // or when it is public or shared with other accounts (launch permissions); MEDIUM when one of those
  // checks failed and nothing proves use; else LOW. resource: the image as DescribeImages gives it.
  BlastRadiusLevel assess_impact_reach(aws::Session& session, const Json& resource,
                                       const std::string& region) const override;
};

}  // namespace drossmark::rules::orphaned::orphan_machine_image
