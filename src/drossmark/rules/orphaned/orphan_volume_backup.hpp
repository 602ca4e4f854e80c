#pragma once
// AWS-SNAP-001: Orphaned EBS Snapshots.
//
// Detects EBS snapshots owned by the account whose source volume has been deleted. They keep costing
// storage and have no easy restore target. Snapshots of the account's registered images are left to
// AWS-AMI-001 (the image still needs them, and its finding already counts their storage); copies made
// by CopySnapshot carry no usable source volume id and are judged by age and description alone.
#include <string>
#include <vector>

#include "drossmark/core/detector_core.hpp"

namespace drossmark::pricing::snapshot {
class SnapshotLoader;
}

namespace drossmark::rules::orphaned::orphan_volume_backup {

using core::ScanOptions;
using core::detector_core::BlastRadiusLevel;
using core::detector_core::Finding;
using core::detector_core::Remediation;

inline constexpr double MIN_AGE_DAYS = 14;


// Detect own snapshots whose source volume no longer exists.
//
// Confidence:
//   HIGH:   volume deleted, snapshot older than 30 days
//   MEDIUM: volume deleted, snapshot older than 14 days
class OrphanedEBSSnapshot : public core::detector_core::BaseRule {
 public:
  OrphanedEBSSnapshot();

  // A failed volume listing fails the scan; a failed image listing gives MEDIUM findings.
  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            ScanOptions options) const override;
  // Delete the snapshot after a typed confirmation.
  Remediation generate_remediation(const Finding& finding) const override;
  // HIGH when one of the account's own images maps the snapshot, MEDIUM when that cannot be read, else
  // LOW. resource: the snapshot as DescribeSnapshots gives it.
  BlastRadiusLevel assess_impact_reach(aws::Session& session, const Json& resource,
                                       const std::string& region) const override;
};

}  // namespace drossmark::rules::orphaned::orphan_volume_backup
