#pragma once
// AWS-RDS-002: Older-generation RDS instances.
//
// RDS DB instances on an older-generation class (db.t2, db.m3, db.m4, db.r3, db.r4), with the
// current-generation class of the same size recommended for better price-performance.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "drossmark/core/detector_core.hpp"

namespace drossmark::rules::modernization::older_generation_database {

using core::ScanOptions;
using core::detector_core::BlastRadiusLevel;
using core::detector_core::Finding;
using core::detector_core::Remediation;

// Older family -> current family.
extern const std::map<std::string, std::string> RDS_GENERATION_MAP;

// "db.m4" of "db.m4.xlarge"; none for a class with fewer than two dots.
std::optional<std::string> get_rds_family(const std::string& instance_class);
// The class of the same size in the recommended family, or none when that family does not offer the
// size (db.m3.medium has no db.m6i counterpart): a class that does not exist is never recommended.
std::optional<std::string> recommended_class(const std::string& recommended_family, const std::string& size);

// Detect RDS instances on older-generation classes. Advisory: no money amount; confidence from the
// generation gap (0.6) and the owner tag (0.4).
class OlderGenRDSInstance : public core::detector_core::BaseRule {
 public:
  OlderGenRDSInstance();

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            ScanOptions options) const override;
  // One DB instance of the listing; none when exempt or not on an older generation. The tag look-up
  // is optional: its failure is logged at debug level and the instance is judged without tags.
  std::optional<Finding> evaluate_instance(
      const Json& db, aws::Client& rds, const std::string& region, const std::string& tenant_id,
      const std::string& account_id, const Timestamp& scan_time,
      const exemptions::label_waiver::ExemptionChecker* exemption_checker) const;
  // Change the class at the next maintenance window, after a typed confirmation.
  Remediation generate_remediation(const Finding& finding) const override;
  BlastRadiusLevel assess_impact_reach(aws::Session& session, const Json& resource,
                                       const std::string& region) const override;
};

}  // namespace drossmark::rules::modernization::older_generation_database
