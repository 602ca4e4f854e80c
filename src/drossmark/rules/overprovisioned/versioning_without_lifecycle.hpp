#pragma once
// AWS-S3-004: Versioning Without Lifecycle.
//
// Detects S3 buckets with versioning enabled but no lifecycle rule to
// expire noncurrent object versions.  Without expiration, old versions
// accumulate indefinitely, silently growing storage costs.
#include <string>
#include <vector>

#include "drossmark/core/detector_core.hpp"

namespace drossmark::rules::overprovisioned::versioning_without_lifecycle {

using core::ScanOptions;
using core::detector_core::BlastRadiusLevel;
using core::detector_core::Finding;
using core::detector_core::Remediation;

inline constexpr double S3_STANDARD_PRICE_PER_GB = 0.023;  // USD per GB-month of S3 Standard
inline constexpr double NONCURRENT_OVERHEAD_RATIO = 0.2;   // share of the Standard cost counted as noncurrent
inline constexpr long long MIN_BUCKET_SIZE_BYTES = 10737418240LL;  // 10 GiB
inline constexpr int LOOKBACK_DAYS = 3;
inline constexpr const char* LIFECYCLE_RULE_ID = "drossmark-noncurrent-expiration";

// Detect versioned buckets without noncurrent version expiration.
//
// Confidence:
//   HIGH:   versioned, no expiration, > 100 GB
//   MEDIUM: versioned, no expiration, > 10 GB
//
// A bucket whose versioning or lifecycle cannot be read is not reported.
class VersioningWithoutLifecycle : public core::detector_core::BaseRule {
 public:
  VersioningWithoutLifecycle();

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            ScanOptions options) const override;
  // A lifecycle rule expiring noncurrent versions 30 days after they become noncurrent; the script stops
  // when the bucket holds other lifecycle rules (a put replaces them all) or its configuration cannot be
  // read.
  Remediation generate_remediation(const Finding& finding) const override;
  // MEDIUM: current objects are untouched, but the expired versions are deleted for good.
  BlastRadiusLevel assess_impact_reach(aws::Session& session, const Json& resource,
                                       const std::string& region) const override;
};

}  // namespace drossmark::rules::overprovisioned::versioning_without_lifecycle
