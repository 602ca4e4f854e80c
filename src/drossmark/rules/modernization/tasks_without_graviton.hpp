#pragma once
// AWS-ECS-002: ECS Tasks Not Using Graviton.
//
// Task definitions of Fargate services whose CPU architecture is not ARM64. Graviton Fargate tasks
// cost about 20 % less than x86_64 tasks of the same size, but images must be rebuilt for ARM64 first,
// so the finding carries no money amount and marks workload compatibility as unknown.
#include <string>
#include <vector>

#include "drossmark/core/detector_core.hpp"

namespace drossmark::rules::modernization::tasks_without_graviton {

using core::ScanOptions;
using core::detector_core::BlastRadiusLevel;
using core::detector_core::Finding;
using core::detector_core::Remediation;

inline constexpr std::size_t DESCRIBE_BATCH_SIZE = 10;  // most services per DescribeServices call

// launchType "FARGATE", or a capacity provider whose name begins with "FARGATE" in any case.
bool is_fargate_service(const Json& service);

// Each task definition is judged once per scan, for the first non-exempt Fargate service that uses
// it; only Linux task definitions are Graviton candidates. Services on EC2 capacity are not judged
// (the host decides the architecture).
class ECSTasksNotUsingGraviton : public core::detector_core::BaseRule {
 public:
  ECSTasksNotUsingGraviton();

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            ScanOptions options) const override;
  // Advisory: verify ARM64 images, test a revision, rebuild native dependencies.
  Remediation generate_remediation(const Finding& finding) const override;
  BlastRadiusLevel assess_impact_reach(aws::Session& session, const Json& resource,
                                       const std::string& region) const override;
};

}  // namespace drossmark::rules::modernization::tasks_without_graviton
