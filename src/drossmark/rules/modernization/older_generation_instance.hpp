#pragma once
// AWS-EC2-004: Older-Generation EC2 Instance Types.
//
// Detects running EC2 instances using older-generation instance families (for example t2, m3, m4, c4,
// r4, i3) and recommends migration to the current generation for better price-performance.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "drossmark/core/detector_core.hpp"

namespace drossmark::rules::modernization::older_generation_instance {

using core::ScanOptions;
using core::detector_core::BlastRadiusLevel;
using core::detector_core::Finding;
using core::detector_core::Remediation;

// Older family -> current family (exact, case-sensitive).
extern const std::map<std::string, std::string> GENERATION_MAP;

// The family of "m4.large" ("m4"); none unless the type has exactly one ".".
std::optional<std::string> get_family(const std::string& instance_type);
// The type of the same size in the recommended family, or none when that family does not offer the
// size (m3.medium has no m6i counterpart): a type that does not exist is never recommended.
std::optional<std::string> recommended_type(const std::string& recommended_family, const std::string& size);

// Detect EC2 instances running older-generation instance types.
//
// Older families such as t2, m3, m4, c4 and r4 offer worse price-performance than the current
// generations (t3, m6i, c6i, r6i); migration typically saves 20-40% at equivalent or better
// performance. Confidence: HIGH for a generation gap of at least 2 on an instance without an owner tag,
// MEDIUM for a gap of at least 1. The "min_generation_gap" threshold (default 1) drops smaller gaps.
class OlderGenEC2Instance : public core::detector_core::BaseRule {
 public:
  OlderGenEC2Instance();

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            ScanOptions options) const override;
  // Stop (when running), change the type, start again only when it was running; a failed type change
  // starts the instance again with its old type.
  Remediation generate_remediation(const Finding& finding) const override;
  BlastRadiusLevel assess_impact_reach(aws::Session& session, const Json& resource,
                                       const std::string& region) const override;
};

}  // namespace drossmark::rules::modernization::older_generation_instance
