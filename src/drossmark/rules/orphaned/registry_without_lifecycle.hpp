#pragma once
// AWS-ECR-001: ECR Repositories Without Lifecycle Policy.
//
// Without a lifecycle policy, old and untagged images accumulate indefinitely and storage cost grows.
// The rule flags repositories missing a policy and prices what the proposed policy would free: the layers
// that only the untagged images pushed more than 14 days before the scan hold (a layer an image kept
// also holds stays stored), read from the images' manifests.
#include <optional>
#include <string>
#include <vector>

#include "drossmark/core/detector_core.hpp"

namespace drossmark::rules::orphaned::registry_without_lifecycle {

using core::ScanOptions;
using core::detector_core::BlastRadiusLevel;
using core::detector_core::Finding;
using core::detector_core::Remediation;

inline constexpr double ECR_COST_PER_GB = 0.1;  // USD per GiB-month of image storage

// Confidence:
//   HIGH:   no lifecycle policy, total size above 1 GB
//   MEDIUM: no lifecycle policy
class ECRNoLifecyclePolicy : public core::detector_core::BaseRule {
 public:
  ECRNoLifecyclePolicy();

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            ScanOptions options) const override;
  // Add a policy that expires untagged images 14 days after they were pushed, once the script has checked
  // the account and that the repository still has no policy. Needs approval: expiry also removes
  // untagged images that running services pull by digest.
  Remediation generate_remediation(const Finding& finding) const override;
  // Always MEDIUM: the policy expires untagged images that something may still pull by digest, for good.
  BlastRadiusLevel assess_impact_reach(aws::Session& session, const Json& resource,
                                       const std::string& region) const override;
};

}  // namespace drossmark::rules::orphaned::registry_without_lifecycle
