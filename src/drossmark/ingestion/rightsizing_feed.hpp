#pragma once
// Imports AWS Compute Optimizer rightsizing recommendations (EC2 instances, EBS volumes, Lambda
// functions) as findings. Read-only: IAM actions compute-optimizer:GetEC2InstanceRecommendations,
// compute-optimizer:GetEBSVolumeRecommendations, compute-optimizer:GetLambdaFunctionRecommendations.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aws/api.hpp"
#include "drossmark/core/schemas.hpp"

namespace drossmark::ingestion::rightsizing_feed {

using core::schemas::Finding;

// One recommendation record (as the listing returns it) to a finding, or none when the record names
// no resource or is not a waste candidate. Only over-provisioned EC2 instances ("Overprovisioned", as
// the API spells it, or "OVER_PROVISIONED") and "NotOptimized" volumes and functions are kept: an
// under-provisioned instance needs more capacity, which is no waste. A malformed record throws.
std::optional<Finding> map_ec2_recommendation(const Json& rec, const std::string& tenant_id);
std::optional<Finding> map_ebs_recommendation(const Json& rec, const std::string& tenant_id);
// The resource id is the function name, also for a qualified ARN (":version" or ":alias").
std::optional<Finding> map_lambda_recommendation(const Json& rec, const std::string& tenant_id);

// A region or kind of recommendation that could not be read: its findings are missing from the import.
struct ImportFailure {
  std::string region;
  std::string error;  // "EC2 recommendations: <error text>"
};

// Read-only client for AWS Compute Optimizer. It keeps the session.
class ComputeOptimizerClient {
 public:
  explicit ComputeOptimizerClient(std::shared_ptr<aws::Session> session) : session_(std::move(session)) {}

  // Findings of every region (none: us-east-1 only), EC2 then EBS then Lambda per region. Never
  // throws for AWS failures: each failing region or kind is logged as a warning and skipped.
  // Each skipped region or kind is also added to *failures when given, so a caller can tell an
  // import with nothing to report from one that could not be read.
  std::vector<Finding> ingest(const std::string& tenant_id = "default",
                              const std::optional<std::vector<std::string>>& regions = std::nullopt,
                              std::vector<ImportFailure>* failures = nullptr) const;

  std::vector<Finding> ingest_ec2(aws::Client& client, const std::string& tenant_id,
                                  const std::string& region,
                                  std::vector<ImportFailure>* failures = nullptr) const;
  std::vector<Finding> ingest_ebs(aws::Client& client, const std::string& tenant_id,
                                  const std::string& region,
                                  std::vector<ImportFailure>* failures = nullptr) const;
  std::vector<Finding> ingest_lambda(aws::Client& client, const std::string& tenant_id,
                                     const std::string& region,
                                     std::vector<ImportFailure>* failures = nullptr) const;

 private:
  std::shared_ptr<aws::Session> session_;
};

}  // namespace drossmark::ingestion::rightsizing_feed
