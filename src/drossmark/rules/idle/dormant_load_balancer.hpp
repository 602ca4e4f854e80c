#pragma once
// AWS-ELB-001: Idle Load Balancers.
//
// Detects application, network and gateway load balancers without a healthy target that received no
// request or flow over the lookback period.
#include <string>
#include <vector>

#include "drossmark/core/detector_core.hpp"

namespace drossmark::rules::idle::dormant_load_balancer {

using core::ScanOptions;
using core::detector_core::BlastRadiusLevel;
using core::detector_core::Finding;
using core::detector_core::Remediation;

inline constexpr int HOURS_PER_MONTH = 730;
inline constexpr int LOOKBACK_DAYS = 14;  // CloudWatch history read, and the age guard's window

// Detect load balancers with no healthy targets and no traffic.
//
// Confidence:
//   HIGH:   no target groups and no requests/flows over 14 days
//   MEDIUM: target groups without a healthy target and no requests/flows over 14 days,
//           or a load balancer younger than half the window
//
// A load balancer is idle only when it has no healthy target AND its traffic metric shows nothing;
// one without target groups that still answers requests (redirects, fixed responses) is in use.
// Failed target-health or metric reads skip the load balancer with a warning.
class IdleLoadBalancer : public core::detector_core::BaseRule {
 public:
  IdleLoadBalancer();

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            ScanOptions options) const override;
  // Delete after re-checking targets and traffic, and a typed confirmation. Not reversible: a new
  // load balancer gets a new DNS name.
  Remediation generate_remediation(const Finding& finding) const override;
  // Always MEDIUM: DNS records or clients may still point at it.
  BlastRadiusLevel assess_impact_reach(aws::Session& session, const Json& resource,
                                       const std::string& region) const override;
};

}  // namespace drossmark::rules::idle::dormant_load_balancer
