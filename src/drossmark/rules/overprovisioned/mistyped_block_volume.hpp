#pragma once
// AWS-EBS-002: Wrong-Type / Oversized EBS Volumes.
//
// Detects attached EBS volumes that could be migrated to a cheaper type
// (gp2 to gp3) or that have provisioned IOPS (io1/io2) but very low actual
// I/O usage.
#include <string>
#include <vector>

#include "drossmark/core/detector_core.hpp"

namespace drossmark::rules::overprovisioned::mistyped_block_volume {

using core::ScanOptions;
using core::detector_core::BlastRadiusLevel;
using core::detector_core::Finding;
using core::detector_core::Remediation;

inline constexpr int DEFAULT_IO_THRESHOLD = 100;  // average read + write operations
inline constexpr int LOOKBACK_DAYS = 14;

// Detect EBS volumes using a suboptimal type.
//
// Checks:
//   1. gp2 volumes that would be cheaper as gp3 (always true)
//   2. io1/io2 volumes with very low actual IOPS (< 100 avg)
//
// Confidence:
//   HIGH:   gp2 volume (gp3 is always cheaper at same size)
//   MEDIUM: io1/io2 with avg IOPS < 100
//
// A money figure is given only when the current type costs more than gp3 at the same size. An io1 or
// io2 volume whose CloudWatch reads fail is not reported: an unreadable metric is no evidence of low use.
class WrongTypeEBSVolume : public core::detector_core::BaseRule {
 public:
  WrongTypeEBSVolume();

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            ScanOptions options) const override;
  // An online type change to gp3 after checking the volume is still attached, and a typed confirmation.
  Remediation generate_remediation(const Finding& finding) const override;
  // LOW: a type change has no downstream dependencies.
  BlastRadiusLevel assess_impact_reach(aws::Session& session, const Json& resource,
                                       const std::string& region) const override;
};

}  // namespace drossmark::rules::overprovisioned::mistyped_block_volume
