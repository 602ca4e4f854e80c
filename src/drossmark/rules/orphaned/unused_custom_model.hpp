#pragma once
// AWS-BEDROCK-003: Unused custom or imported Bedrock models.
//
// Custom (fine-tuned) and imported models accrue storage cost even when nobody invokes them.
#include <string>
#include <vector>

#include "drossmark/core/detector_core.hpp"

namespace drossmark::rules::orphaned::unused_custom_model {

using core::ScanOptions;
using core::detector_core::BlastRadiusLevel;
using core::detector_core::Finding;
using core::detector_core::Remediation;

inline constexpr int LOOKBACK_DAYS = 30;                 // invocation window, ending at the scan time
inline constexpr double MIN_AGE_DAYS = 30;               // younger models are never reported
inline constexpr double HIGH_AGE_DAYS = 60;              // unused and older than this: HIGH
inline constexpr long long LOW_INVOCATION_CEILING = 10;  // most invocations a reported model may have

// The model id of an ARN: the part after the last "/", the whole text without one, "unknown" when empty.
std::string extract_model_id(const std::string& arn);

// Detect Bedrock custom/imported models with zero or minimal invocations.
//
// Confidence (set directly):
//   HIGH:   no invocations, older than 60 days
//   MEDIUM: no invocations, 30 to 60 days old
//   LOW:    1 to 10 invocations
// Invocations are read under the identifiers CloudWatch publishes them with: the model's ARN and the
// ARNs of its on-demand deployments. A custom model with provisioned throughput is in use and never
// reported. A model whose invocations, throughputs, deployments or tags cannot be read is skipped (and
// the failure recorded): deleting a model cannot be undone, and an unread metric is no evidence of
// disuse. Findings carry their stamped remediation.
class UnusedCustomBedrockModel : public core::detector_core::BaseRule {
 public:
  UnusedCustomBedrockModel();

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            ScanOptions options) const override;
  // Delete the model, named by its full ARN, once the script has checked the account, that the model has
  // no provisioned throughput and no more invocations than the scan saw, and the operator typed DELETE.
  // Refuses (std::invalid_argument) a finding whose
  // evidence model_kind is neither "custom" nor "imported", or whose age or invocation count is not a
  // number.
  Remediation generate_remediation(const Finding& finding) const override;
  // Always HIGH: the training that produced the model cannot be replayed from the model.
  BlastRadiusLevel assess_impact_reach(aws::Session& session, const Json& resource,
                                       const std::string& region) const override;
};

}  // namespace drossmark::rules::orphaned::unused_custom_model
