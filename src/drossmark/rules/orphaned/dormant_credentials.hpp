#pragma once
// AWS-SECRETS-001: Unused Secrets Manager Secrets.
//
// Detects secrets not accessed in 90 or more days and estimates their fixed monthly cost impact.
#include <optional>
#include <string>
#include <vector>

#include "drossmark/core/detector_core.hpp"
#include "drossmark/pricing/price_source.hpp"

namespace drossmark::pricing::snapshot {
class SnapshotLoader;
}

namespace drossmark::rules::orphaned::dormant_credentials {

using core::ScanOptions;
using core::detector_core::BlastRadiusLevel;
using core::detector_core::Finding;
using core::detector_core::Remediation;

// USD per secret and month, used or not: the price when the pricing snapshot has none for the region.
inline constexpr double SECRET_COST_PER_MONTH = 0.40;
inline constexpr int ACCESS_LOOKBACK_DAYS = 90;        // least days since the last read that a finding needs

// The monthly fee of one secret in the region: the pricing snapshot's secretsmanager/secret_month, else
// SECRET_COST_PER_MONTH with the fallback written to the trail.
double secret_price_per_month(const std::string& region, const pricing::snapshot::SnapshotLoader& snapshot,
                              pricing::price_source::PriceTrail* trail = nullptr);

// Detect Secrets Manager secrets nobody has read for 90 days or more. A secret never read is reported
// only once it was created at least 90 days before the scan: a new secret has simply not been read yet.
//
// AWS charges a fixed fee per secret per month regardless of usage ($0.40 in most regions). Secrets never
// accessed, or not accessed for 90+ days, are candidates for deletion after confirming that no application
// still references them.
//
// Confidence signals:
//   no_recent_access   weight 0.5: 1.0 never read or more than 180 days, 0.7 from 90 to 180 days
//   rotation_disabled  weight 0.2: 1.0 rotation off, 0.3 on
//   ownership          weight 0.3: 1.0 without an owner tag, 0.3 with one
class UnusedSecret : public core::detector_core::BaseRule {
 public:
  UnusedSecret();

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            ScanOptions options) const override;
  // Text only: what to check before deleting, and how to restore within the recovery window.
  Remediation generate_remediation(const Finding& finding) const override;
  // Always HIGH: applications that still read the secret fail to authenticate.
  BlastRadiusLevel assess_impact_reach(aws::Session& session, const Json& resource,
                                       const std::string& region) const override;
};

}  // namespace drossmark::rules::orphaned::dormant_credentials
