#pragma once
// AWS-CT-001: Redundant CloudTrail Trails.
//
// Detects accounts with multiple CloudTrail trails that may be redundant,
// causing unnecessary storage and management event charges. The first
// management trail in each region is free; additional trails incur charges.
#include <string>
#include <vector>

#include "drossmark/core/detector_core.hpp"

namespace drossmark::rules::overprovisioned::redundant_audit_trail {

using core::ScanOptions;
using core::detector_core::BlastRadiusLevel;
using core::detector_core::Finding;
using core::detector_core::Remediation;

inline constexpr double COST_PER_EXTRA_TRAIL_MONTHLY = 2.0;  // USD per month of each reported trail

// Detect redundant CloudTrail trails.
//
//     AWS provides one free management events trail per region.
//     Additional trails incur $2 per 100K events. Multiple multi-region
//     trails or multiple trails in the same region may be duplicative.
//
//     Confidence:
//         HIGH:   3+ trails detected
//         MEDIUM: 2 trails detected
//
// Account-wide: run once per account. Of two or more multi-region trails, all but the first in name
// order are duplicates; with any multi-region trail, every single-region trail is covered by it.
class RedundantCloudTrail : public core::detector_core::BaseRule {
 public:
  RedundantCloudTrail();

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            ScanOptions options) const override;
  // Advice only (no script, no snippet): the same for every trail.
  Remediation generate_remediation(const Finding& finding) const override;
  // MEDIUM: deleting a trail stops audit logging for its scope.
  BlastRadiusLevel assess_impact_reach(aws::Session& session, const Json& resource,
                                       const std::string& region) const override;
};

}  // namespace drossmark::rules::overprovisioned::redundant_audit_trail
