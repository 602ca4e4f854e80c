#pragma once
// AWS-RI-002: Reserved Instance Expiration Lookahead.
//
// Detects active reserved instances that are approaching expiration, giving teams time to renew,
// convert or let them lapse intentionally. Once a reservation ends its instances are billed at
// on-demand rates.
#include <string>
#include <vector>

#include "drossmark/core/detector_core.hpp"

namespace drossmark::rules::commitment_mismatch::reservation_expiry_lookahead {

using core::ScanOptions;
using core::detector_core::BlastRadiusLevel;
using core::detector_core::Finding;
using core::detector_core::Remediation;

inline constexpr double DEFAULT_WARNING_DAYS = 60;
inline constexpr double HOURS_PER_MONTH = 730.0;
inline constexpr double SECONDS_PER_TERM_MONTH = 2592000.0;     // 30 days
inline constexpr double DEFAULT_DURATION_SECONDS = 31536000.0;  // 365 days

// Lists the active reserved instances and flags those expiring within the warning window (60 days
// unless the "warning_days" threshold says otherwise). Advisory: no CLI or Terraform, guidance only.
//
// Reservations are regional, so the rule runs once per scanned region (not once per account in one
// region): every active reservation of the account is reported exactly once, under its own region.
// A region whose listing fails is skipped with a warning.
//
// Confidence: HIGH for an expiry within 30 days, MEDIUM within 60 days (expiry closeness 0.7,
// instance count 0.3).
class RIExpirationLookahead : public core::detector_core::BaseRule {
 public:
  RIExpirationLookahead();

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            ScanOptions options) const override;
  // The renew / convert / let-expire alert; reads only the evidence.
  Remediation generate_remediation(const Finding& finding) const override;
  // MEDIUM: an expiry changes account-wide pricing.
  BlastRadiusLevel assess_impact_reach(aws::Session& session, const Json& resource,
                                       const std::string& region) const override;
};

}  // namespace drossmark::rules::commitment_mismatch::reservation_expiry_lookahead
