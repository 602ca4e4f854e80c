#include "drossmark/output/coverage.hpp"

#include <utility>

#include "drossmark/output/exec_folio.hpp"
#include "drossmark/rules/registry.hpp"

namespace drossmark::output::coverage {
namespace {
// One line per rule of the product; a rule registered without one is described from its identity.
const std::vector<std::pair<std::string, std::string>> DESCRIPTIONS = {
    {"AWS-EC2-001", "Long-stopped EC2 instances."},
    {"AWS-LAMBDA-001", "Uninvoked Lambda functions."},
    {"AWS-SM-002", "SageMaker endpoints without invocations."},
    {"AWS-NGW-001", "NAT gateways without traffic."},
    {"AWS-ELB-001", "Load balancers without healthy targets or requests."},
    {"AWS-S3-005", "S3 buckets without requests."},
    {"AWS-DDB-001", "DynamoDB tables without reads or writes."},
    {"AWS-CWL-001", "CloudWatch log groups without streams or recent events."},
    {"AWS-RS-002", "Redshift clusters with low CPU and no connections."},
    {"AWS-AMI-001", "Orphaned AMIs."},
    {"AWS-SNAP-001", "Orphaned EBS snapshots."},
    {"AWS-SG-001", "Orphaned security groups."},
    {"AWS-ECR-001", "ECR repositories without a lifecycle policy."},
    {"AWS-S3-001", "Orphaned S3 buckets."},
    {"AWS-S3-003", "Stale incomplete multipart uploads in S3 buckets."},
    {"AWS-BEDROCK-003", "Unused custom Bedrock models."},
    {"AWS-SECRETS-001", "Unused Secrets Manager secrets."},
    {"AWS-EC2-002", "Oversized EC2 instances, with a smaller size to move to."},
    {"AWS-ECS-001", "Fargate services without autoscaling."},
    {"AWS-RDS-001", "Oversized RDS instances, with a smaller size to move to."},
    {"AWS-BEDROCK-004", "Batch-compatible on-demand Bedrock traffic."},
    {"AWS-EBS-002", "EBS volumes of the wrong volume type."},
    {"AWS-S3-002", "S3 buckets whose data needs a storage-class lifecycle."},
    {"AWS-S3-004", "Versioned S3 buckets without a lifecycle for old versions."},
    {"AWS-CWL-002", "CloudWatch log groups without retention."},
    {"AWS-CT-001", "Redundant CloudTrail trails."},
    {"AWS-BEDROCK-001", "Under-used Bedrock provisioned throughput."},
    {"AWS-ELASTICACHE-001", "ElastiCache clusters without reserved nodes."},
    {"AWS-RI-002", "Expiring Reserved Instances."},
    {"AWS-SP-001", "Under-used Savings Plans."},
    {"AWS-SP-002", "Low Savings Plans coverage."},
    {"AWS-EC2-003", "EC2 instances with a business-hours pattern running around the clock."},
    {"AWS-RS-001", "Redshift clusters without pause and resume schedules."},
    {"AWS-ECS-002", "ECS tasks on x86 that could run on Graviton."},
    {"AWS-EC2-004", "EC2 instances on older-generation instance types."},
    {"AWS-RDS-002", "RDS instances on older-generation instance classes."},
    {"AWS-RDS-003", "RDS engines in paid Extended Support."},
    {"AWS-SM-004", "Completed SageMaker training jobs that ran on demand."},
    {"AWS-LAMBDA-003", "Lambda functions on x86_64 whose runtime could run on Graviton."},
};
}  // namespace

const std::string* rule_description(const std::string& rule_id) {
  for (const auto& [id, text] : DESCRIPTIONS)
    if (id == rule_id) return &text;
  return nullptr;
}

std::vector<Json> get_rule_coverage_data() {
  std::vector<Json> rows;
  for (const auto& rule : rules::registry::all_rules()) {
    const std::string category = core::schemas::to_text(rule->category());
    const std::string* known = rule_description(rule->rule_id());
    const std::string description =
        known ? *known : exec_folio::category_label(category) + ": " + rule->resource_type() + " resources.";
    rows.push_back({{"rule_id", rule->rule_id()},
                    {"category_label", exec_folio::category_label(category)},
                    {"description", description}});
  }
  return rows;
}

}  // namespace drossmark::output::coverage
