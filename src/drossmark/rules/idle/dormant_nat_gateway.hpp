#pragma once
// AWS-NGW-001: Idle NAT Gateways.
//
// Detects NAT Gateways with near-zero outbound traffic over the lookback
// period.  NAT Gateways cost ~$32.85/month in base charges alone.
#include <string>
#include <vector>

#include "drossmark/core/detector_core.hpp"

namespace drossmark::rules::idle::dormant_nat_gateway {

using core::ScanOptions;
using core::detector_core::BlastRadiusLevel;
using core::detector_core::Finding;
using core::detector_core::Remediation;

inline constexpr int HOURS_PER_MONTH = 730;
inline constexpr double NGW_HOURLY_PRICE_FALLBACK = 0.045;  // USD per hour when the snapshot has none
inline constexpr int LOOKBACK_DAYS = 14;
inline constexpr long long LOW_BYTES_THRESHOLD = 1048576;  // outbound bytes at or above which a gateway is in use

// Detect NAT Gateways with near-zero outbound traffic.
//
// Confidence:
//   HIGH:   < 1MB outbound AND 0 active connections over 14 days
//   MEDIUM: < 1MB outbound over 14 days
//
// A gateway whose CloudWatch metrics cannot be read is skipped with a warning: an unreadable metric
// is no evidence of idleness.
class IdleNATGateway : public core::detector_core::BaseRule {
 public:
  IdleNATGateway();

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            ScanOptions options) const override;
  // Delete after refusing while route tables still use the gateway, and a typed confirmation.
  Remediation generate_remediation(const Finding& finding) const override;
  // HIGH while route tables route through the gateway (or when that cannot be checked), else MEDIUM.
  // resource: the gateway as DescribeNatGateways gives it.
  BlastRadiusLevel assess_impact_reach(aws::Session& session, const Json& resource,
                                       const std::string& region) const override;
};

}  // namespace drossmark::rules::idle::dormant_nat_gateway
