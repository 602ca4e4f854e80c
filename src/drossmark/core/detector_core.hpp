#pragma once
// Abstract base class for all DrossMark detection rules.
#include <string>
#include <vector>

#include "aws/api.hpp"
#include "drossmark/core/rehearsal.hpp"
#include "drossmark/core/scan_options.hpp"
#include "drossmark/core/schemas.hpp"

namespace drossmark::core::detector_core {

using schemas::BlastRadiusLevel;
using schemas::Category;
using schemas::Cloud;
using schemas::Finding;
using schemas::Remediation;

extern const std::string PROPOSAL_HEADER_BASH;
extern const std::string PROPOSAL_HEADER_TF;

// A rule's identity, the same for every instance of one rule class.
struct RuleInfo {
  std::string rule_id;        // "AWS-EC2-001"
  std::string resource_type;  // "ec2:instance"
  Category category = Category::IDLE;
  Cloud cloud = Cloud::AWS;
  std::vector<std::string> required_permissions;
  std::vector<rehearsal::ApiCallDescriptor> api_calls;
  bool is_global = false;  // account-wide: planned (and run) once per account
};

// Rule instances are shared by every worker thread of a scan: they keep no per-scan state, and every
// operation is const.
class BaseRule {
 public:
  // A declared account-id look-up (STS GetCallerIdentity) becomes rehearsal::account_identity_call():
  // the runner reads the identity once per account session and every rule run reuses it.
  explicit BaseRule(RuleInfo info);
  virtual ~BaseRule() = default;

  const RuleInfo& info() const { return info_; }
  const std::string& rule_id() const { return info_.rule_id; }
  const std::string& resource_type() const { return info_.resource_type; }
  Category category() const { return info_.category; }
  Cloud cloud() const { return info_.cloud; }
  const std::vector<std::string>& required_permissions() const { return info_.required_permissions; }
  const std::vector<rehearsal::ApiCallDescriptor>& api_calls() const { return info_.api_calls; }
  bool is_global() const { return info_.is_global; }

  // Detect waste in one region; one finding per wasteful resource.
  virtual std::vector<Finding> scan(aws::Session& session, const std::string& region,
                                    const std::string& tenant_id, ScanOptions options) const = 0;
  // Remediation artefacts for a finding this rule produced (proposals only; nothing is executed).
  virtual Remediation generate_remediation(const Finding& finding) const = 0;
  // Puts the proposal banners at the head of the CLI script and Terraform snippet (idempotent).
  static Remediation stamp_proposal_headers(const Remediation& remediation);
  // How far acting on one resource reaches.
  virtual BlastRadiusLevel assess_impact_reach(aws::Session& session, const Json& resource,
                                               const std::string& region) const = 0;

 private:
  RuleInfo info_;
};

}  // namespace drossmark::core::detector_core
