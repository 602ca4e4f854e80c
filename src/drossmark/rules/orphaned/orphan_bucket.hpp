#pragma once
// AWS-S3-001: Orphaned S3 Buckets.
//
// Detects empty S3 buckets with no lifecycle policy, no tags, and no recent writes.
#include <string>
#include <vector>

#include "drossmark/core/detector_core.hpp"

namespace drossmark::rules::orphaned::orphan_bucket {

using core::ScanOptions;
using core::detector_core::BlastRadiusLevel;
using core::detector_core::Finding;
using core::detector_core::Remediation;

// Detect empty S3 buckets with no lifecycle, no tags, no recent writes.
//
// Confidence:
//   HIGH:   all signals present and created more than 60 days before the scan
//   MEDIUM: all signals present and created more than 30 days before the scan
//
// A bucket qualifies by being in the scanned region, holding no objects (no object version or delete
// marker either) and having no lifecycle configuration, and by receiving no logs of the account (trail,
// load balancer or server access logs: once deleted, anyone could claim the name and receive them);
// owner tags only weigh on the confidence. It is priced at 0.0: an empty bucket
// costs nothing, it is clutter whose name can be reclaimed.
class OrphanedS3Bucket : public core::detector_core::BaseRule {
 public:
  OrphanedS3Bucket();

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            ScanOptions options) const override;
  // Remove the bucket after re-checking the account and emptiness (object versions and delete markers
  // included), and a typed confirmation.
  Remediation generate_remediation(const Finding& finding) const override;
  // MEDIUM when the bucket has event notifications (SNS/SQS/Lambda) or they cannot be read, else LOW.
  // resource: {"Name": bucket name}.
  BlastRadiusLevel assess_impact_reach(aws::Session& session, const Json& resource,
                                       const std::string& region) const override;
};

}  // namespace drossmark::rules::orphaned::orphan_bucket
