#pragma once
// The per-account runner: runs every rule in every region of one account.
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

// The region account-wide rules run in when the caller names no region (the planner plans them there too).
inline constexpr const char* GLOBAL_RULE_DEFAULT_REGION = "us-east-1";

// One rule run (one rule in one region) that raised instead of returning findings.
struct RuleFailure {
  std::string rule_id;
  std::string region;
  std::string error;            // the error's text (for an AWS service error, its what())
  std::string account_id = "";  // set by the organization scanner: the account the rule ran in
};

struct ScanResult {
  std::vector<Finding> findings;
  std::vector<RuleFailure> failed_rules;
  std::string account_id;  // from STS, "unknown" when it could not be read
  std::vector<std::string> regions;
};

// Gives every finding of one rule run that came without a remediation the rule's proposal, stamped
// with the proposal banners, so that scoring, the envelope and the store see it. A rule whose
// generate_remediation throws for a finding leaves that finding without one (a warning is logged);
// the finding itself is kept.
void attach_remediations(const core::detector_core::BaseRule& rule, std::vector<Finding>& findings);

// The account's regions could not be listed, so no scan could start.
class RegionDiscoveryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class AWSScanner {
 public:
  AWSScanner(std::shared_ptr<::aws::Session> session, std::vector<RulePtr> rules,
             const pricing::cost_estimator::CostEstimator* cost_estimator,
             const exemptions::label_waiver::ExemptionChecker* exemption_checker, std::string tenant_id);

  // regions none: the account's enabled regions (EC2 DescribeRegions; RegionDiscoveryError when that
  // fails). Account-wide rules run once, in the first requested region (GLOBAL_RULE_DEFAULT_REGION when
  // the caller names none); the others once per region. The account id (STS) is added to the options
  // when they carry none; the runner's estimator and checker go into every rule's copy of the options.
  // A rule that throws becomes one RuleFailure; the scan goes on. No remediation is attached.
  ScanResult scan_with_status(std::optional<std::vector<std::string>> regions, ProgressCallback on_progress,
                              core::ScanOptions options) const;

 private:
  std::vector<std::string> enabled_regions() const;

  std::shared_ptr<::aws::Session> session_;
  std::vector<RulePtr> rules_;
  const pricing::cost_estimator::CostEstimator* cost_estimator_;
  const exemptions::label_waiver::ExemptionChecker* exemption_checker_;
  std::string tenant_id_;
};
}  // namespace drossmark::providers::aws::scanner
