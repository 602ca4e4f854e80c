#pragma once
// AWS-ECS-001: ECS Fargate Services Without Autoscaling.
//
// Fixed task counts pay for peak capacity around the clock, even when demand is low. Autoscaling
// lets the task count match actual demand and can reduce compute costs by about 30%.
#include <string>
#include <vector>

#include "drossmark/core/detector_core.hpp"

namespace drossmark::rules::overprovisioned::fargate_without_autoscaling {

using core::ScanOptions;
using core::detector_core::BlastRadiusLevel;
using core::detector_core::Finding;
using core::detector_core::Remediation;

inline constexpr double FARGATE_MONTHLY_COST_PER_TASK = 36.0;  // USD per running task and month, any size
inline constexpr double WASTE_FRACTION = 0.3;  // share of that cost a service that cannot scale wastes
inline constexpr std::size_t DESCRIBE_BATCH_SIZE = 10;  // service ARNs per DescribeServices request

// The task counts the proposal registers for a service running `desired` tasks. The minimum keeps a
// service of one or two tasks at its count (scaling in would remove its redundancy) and never goes
// below two tasks for a larger one; otherwise it is half the desired count (rounded down). The maximum
// is three times the desired count.
long long proposed_min_capacity(long long desired);
long long proposed_max_capacity(long long desired);

// What the proposal can save a month: the Part's estimate (desired x cost per task x waste fraction),
// but never more than the tasks it can scale in (desired - minimum) cost; 0 when it can scale in none.
double proposal_saving(long long desired);

// True when the service runs on Fargate: launch type "FARGATE", or a capacity provider whose name
// begins with FARGATE in any letter case ("FARGATE_SPOT").
bool is_fargate_service(const Json& service);

// Detect ECS Fargate services that run a fixed task count without autoscaling.
//
// Confidence:
//   HIGH:   no autoscaling AND desiredCount > 2
//   MEDIUM: no autoscaling AND desiredCount <= 2
//
// A service whose scalable targets cannot be read is skipped with a warning: an unanswered
// look-up is no evidence that autoscaling is missing.
class ECSFargateServiceWithoutAutoscaling : public core::detector_core::BaseRule {
 public:
  ECSFargateServiceWithoutAutoscaling();

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            ScanOptions options) const override;
  // Register the desired count as a scalable target and hold average CPU at 70%.
  Remediation generate_remediation(const Finding& finding) const override;
  // Always MEDIUM.
  BlastRadiusLevel assess_impact_reach(aws::Session& session, const Json& resource,
                                       const std::string& region) const override;
};

}  // namespace drossmark::rules::overprovisioned::fargate_without_autoscaling
