#pragma once
// AWS-RDS-003: RDS Extended Support Fees.
//
// Reports RDS DB instances whose engine version has entered AWS Extended Support; the primary targets
// are MySQL 5.7 and PostgreSQL 11, in their RDS and Aurora flavours.
#include <optional>
#include <string>
#include <vector>

#include "drossmark/core/detector_core.hpp"

namespace drossmark::rules::modernization::extended_support_database {

using core::ScanOptions;
using core::detector_core::BlastRadiusLevel;
using core::detector_core::Finding;
using core::detector_core::Remediation;

// The Extended Support fee per vCPU per month (about 0.10 dollars per vCPU-hour).
inline constexpr double EXTENDED_SUPPORT_PER_VCPU_MONTHLY = 73.0;

// The major version an engine's Extended Support is decided by: "5.7" for MySQL and Aurora MySQL,
// "11" for PostgreSQL and Aurora PostgreSQL; none for any other engine (names compared exactly) or a
// version that does not start with digits.
std::optional<std::string> get_major_version(const std::string& engine, const std::string& version);
// vCPUs of an RDS instance class: the known table, else by size ("<n>xlarge" is 4n, ".large" 2,
// ".xlarge" 4), else 2.
int estimate_vcpus(const std::string& instance_class);
// Whether estimate_vcpus knows the class exactly.
bool is_known_class(const std::string& instance_class);

// Detect RDS instances incurring Extended Support fees.
//
// AWS charges additional per-vCPU fees for engine versions past standard support, about 0.10 dollars
// per vCPU-hour (about 73 dollars per vCPU per month). Each finding carries that monthly fee as its
// waste and proposes a major version upgrade as advisory text.
class RDSExtendedSupport : public core::detector_core::BaseRule {
 public:
  RDSExtendedSupport();

  // Reads the scan options exemption_checker and scan_time only; the account id comes from STS.
  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            ScanOptions options) const override;
  // The upgrade plan: advice only, no script or snippet (a major version upgrade cannot be undone).
  Remediation generate_remediation(const Finding& finding) const override;
  // Always HIGH: a major version upgrade cannot be reversed.
  BlastRadiusLevel assess_impact_reach(aws::Session& session, const Json& resource,
                                       const std::string& region) const override;
};

}  // namespace drossmark::rules::modernization::extended_support_database
