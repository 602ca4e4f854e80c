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
// A trail that logs no management events duplicates data events: one 100,000-event copy of them, at the
// built-in us-east-1 price, when the snapshot has none.
inline constexpr double DATA_EVENTS_PER_100K_FALLBACK = 0.1;

// What a trail records, read from its event selectors (GetEventSelectors): the management events it
// logs ("All", "ReadOnly", "WriteOnly" or "None") and whether it logs data events; `signature` is the
// selectors in a canonical order, equal for two trails exactly when they select the same events.
struct EventCoverage {
  std::string management_events;
  bool data_events = false;
  std::string signature;
};
EventCoverage event_coverage(const Json& get_event_selectors_answer);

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
// Account-wide: run once per account, over the trails of every region (ListTrails, then each home
// region's DescribeTrails and each trail's event selectors). Trails are compared only when they are
// alike: the same organization flag, the same event selectors (management and data events) and the same
// destination (S3 bucket and prefix, CloudWatch Logs group, SNS topic). Of two or more alike
// multi-region trails, all but the first in name order are duplicates; a single-region trail alike to a
// multi-region one is covered by it. Trails another account owns (an organization's trail seen from a
// member) are never reported, and a trail whose details cannot be read is left out (the failure is
// recorded).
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
