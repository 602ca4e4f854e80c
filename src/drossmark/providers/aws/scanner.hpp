#pragma once
// The per-account rule runner: runs every rule in every region of one account.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aws/api.hpp"
#include "drossmark/core/detector_core.hpp"

namespace drossmark::providers::aws::scanner {
using core::schemas::Finding;
using RulePtr = std::shared_ptr<const core::detector_core::BaseRule>;
// on_progress(rule_id, region) before each rule run.
using ProgressCallback = std::function<void(const std::string& rule_id, const std::string& region)>;

struct RuleFailure {
  std::string rule_id;
  std::string region;
  std::string error;
};

struct ScanResult {
  std::vector<Finding> findings;
  std::vector<RuleFailure> failed_rules;
  std::string account_id;  // from STS, "unknown" when it could not be read
  std::vector<std::string> regions;
};

class AWSScanner {
 public:
  AWSScanner(std::shared_ptr<::aws::Session> session, std::vector<RulePtr> rules,
             const pricing::cost_estimator::CostEstimator* cost_estimator,
             const exemptions::label_waiver::ExemptionChecker* exemption_checker, std::string tenant_id);

  // regions none: the account's enabled regions (EC2 DescribeRegions). Account-wide rules run once,
  // in the first region. The account id (STS) is added to the options when they carry none.
  ScanResult scan_with_status(std::optional<std::vector<std::string>> regions, ProgressCallback on_progress,
                              core::ScanOptions options) const;

 private:
  std::shared_ptr<::aws::Session> session_;
  std::vector<RulePtr> rules_;
  const pricing::cost_estimator::CostEstimator* cost_estimator_;
  const exemptions::label_waiver::ExemptionChecker* exemption_checker_;
  std::string tenant_id_;
};
}  // namespace drossmark::providers::aws::scanner
