#pragma once
// AWS-S3-005: Idle S3 Buckets.
//
// Detects S3 buckets with request metrics enabled that recorded no request in 60 days.
#include <string>
#include <vector>

#include "drossmark/core/detector_core.hpp"

namespace drossmark::rules::idle::idle_bucket {

using core::ScanOptions;
using core::detector_core::BlastRadiusLevel;
using core::detector_core::Finding;
using core::detector_core::Remediation;

inline constexpr double S3_STANDARD_PRICE_PER_GB = 0.023;  // USD per GiB-month
inline constexpr int LOOKBACK_DAYS = 60;

// Detect S3 buckets that hold objects and received no request in 60 days.
//
// Only a bucket with a request-metrics configuration covering the whole bucket (no filter) can be
// judged: without one its traffic is unknown and it is never reported. A bucket whose request count
// cannot be read is skipped with a warning.
class IdleS3Bucket : public core::detector_core::BaseRule {
 public:
  IdleS3Bucket();

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            ScanOptions options) const override;
  // Advisory only: review the bucket before archiving or deleting it.
  Remediation generate_remediation(const Finding& finding) const override;
  // MEDIUM when the bucket sends event notifications (SNS, SQS, Lambda), or when that cannot be
  // checked; LOW otherwise. resource: {"Name": bucket name}.
  BlastRadiusLevel assess_impact_reach(aws::Session& session, const Json& resource,
                                       const std::string& region) const override;
};

}  // namespace drossmark::rules::idle::idle_bucket
