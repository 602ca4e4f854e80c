#pragma once
// AWS-RDS-002: Older-generation RDS instances.
//
// RDS DB instances on an older-generation class (db.t2, db.m3, db.m4, db.r3, db.r4), with the
// current-generation class of the same size recommended for better price-performance.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drossmark/core/detector_core.hpp"
#include "drossmark/pricing/snapshot.hpp"
#include "drossmark/rules/kit/snapshot_prices.hpp"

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
//
// The recommended class is compared with the current one at the scanned region's snapshot price (RDS
// for MySQL Single-AZ list prices, the same ratio for every engine): a class that costs more is never
// proposed (no finding). A DB instance whose size the successor family lacks, or whose successor the
// region does not sell, is still reported, as an advisory without a command. A DB instance whose tags
// cannot be read is not reported (its exemption is unknown); the failure is recorded with the scan.
class OlderGenRDSInstance : public core::detector_core::BaseRule, private kit::SnapshotPrices {
 public:
  // prices: the pricing snapshot to compare classes with; none means the process's shared one.
  explicit OlderGenRDSInstance(std::shared_ptr<const pricing::snapshot::SnapshotLoader> prices = nullptr);

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            ScanOptions options) const override;
  // Change the class at the next maintenance window, after the account check and a typed
  // confirmation. Advice without commands when the finding names no recommended class.
  Remediation generate_remediation(const Finding& finding) const override;
  BlastRadiusLevel assess_impact_reach(aws::Session& session, const Json& resource,
                                       const std::string& region) const override;
};

}  // namespace drossmark::rules::modernization::older_generation_database
