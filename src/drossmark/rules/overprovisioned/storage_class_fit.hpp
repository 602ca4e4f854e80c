#pragma once
// AWS-S3-002: S3 Storage Class Optimization.
//
// Detects large S3 buckets (> 100 GB) with no lifecycle policy and no
// Intelligent-Tiering configuration.  Recommends lifecycle rules or
// S3 Intelligent-Tiering for automatic cost optimisation.
#include <string>
#include <vector>

#include "drossmark/core/detector_core.hpp"

namespace drossmark::rules::overprovisioned::storage_class_fit {

using core::ScanOptions;
using core::detector_core::BlastRadiusLevel;
using core::detector_core::Finding;
using core::detector_core::Remediation;

inline constexpr double S3_STANDARD_PRICE_PER_GB = 0.023;  // USD per GB-month of S3 Standard
inline constexpr double ESTIMATED_SAVINGS_RATIO = 0.3;     // share of the Standard cost tiering avoids
inline constexpr long long MIN_BUCKET_SIZE_BYTES = 107374182400LL;  // 100 GiB
inline constexpr int LOOKBACK_DAYS = 3;
inline constexpr const char* LIFECYCLE_RULE_ID = "drossmark-intelligent-tiering";

// Detect large buckets without lifecycle or Intelligent-Tiering.
//
// Confidence:
//   HIGH:   > 500 GB, no lifecycle, no IT
//   MEDIUM: > 100 GB, no lifecycle or no IT
//
// A bucket whose lifecycle or Intelligent-Tiering state cannot be read is not reported: the failed
// look-up is recorded with the rule run.
class S3StorageClassOptimization : public core::detector_core::BaseRule {
 public:
  S3StorageClassOptimization();

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            ScanOptions options) const override;
  // A lifecycle rule moving every object to INTELLIGENT_TIERING after 30 days; the script stops when the
  // bucket holds other lifecycle rules (a put replaces them all) or its configuration cannot be read.
  Remediation generate_remediation(const Finding& finding) const override;
  // LOW: a lifecycle policy does not affect the bucket's consumers.
  BlastRadiusLevel assess_impact_reach(aws::Session& session, const Json& resource,
                                       const std::string& region) const override;
};

}  // namespace drossmark::rules::overprovisioned::storage_class_fit
