#pragma once
// AWS-S3-003: Incomplete Multipart Uploads.
//
// Detects buckets holding incomplete multipart uploads started at least 7 days ago, with no enabled
// lifecycle rule that aborts them: their parts are stored and billed like completed objects.
#include <string>
#include <vector>

#include "drossmark/core/detector_core.hpp"

namespace drossmark::rules::orphaned::stale_multipart_uploads {

using core::ScanOptions;
using core::detector_core::BlastRadiusLevel;
using core::detector_core::Finding;
using core::detector_core::Remediation;

inline constexpr double S3_STANDARD_PRICE_PER_GB = 0.023;  // USD per GiB-month
inline constexpr double MIN_STALE_DAYS = 7;
inline constexpr std::size_t MAX_UPLOADS_TO_INSPECT = 10;  // uploads whose parts are listed per bucket
// The lifecycle rule the remediation installs (and its conflict check leaves out of the count).
inline constexpr const char* ABORT_RULE_ID = "drossmark-abort-incomplete";

// Confidence:
//   HIGH:   many stale uploads (more than 5) older than 30 days
//   MEDIUM: any stale upload older than 7 days
class IncompleteMultipartUploads : public core::detector_core::BaseRule {
 public:
  IncompleteMultipartUploads();

  // One finding per bucket of the region; the size covers the parts of the first 10 stale uploads.
  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            ScanOptions options) const override;
  // Add a lifecycle rule that aborts incomplete uploads after 7 days; the script checks the account and
  // refuses to replace a configuration that holds other rules, or one it could not read. The Terraform
  // resource declares the whole configuration and says that it replaces the bucket's other rules; the
  // risk is "None" and the proposal safe to automate only when the scan saw no other rule.
  Remediation generate_remediation(const Finding& finding) const override;
  // Always LOW: aborting stale uploads leaves completed objects alone.
  BlastRadiusLevel assess_impact_reach(aws::Session& session, const Json& resource,
                                       const std::string& region) const override;
};

}  // namespace drossmark::rules::orphaned::stale_multipart_uploads
