#pragma once
// AWS-ELASTICACHE-001: ElastiCache Clusters Without Reserved Nodes.
//
// Detects long-running ElastiCache clusters that have no matching reserved cache
// nodes, meaning the workload is running entirely at on-demand rates when a
// 1-year or 3-year reservation could reduce costs by ~40%.
#include <map>
#include <string>
#include <vector>

#include "drossmark/core/detector_core.hpp"

namespace drossmark::rules::commitment_mismatch::cache_without_reservations {

using core::ScanOptions;
using core::detector_core::BlastRadiusLevel;
using core::detector_core::Finding;
using core::detector_core::Remediation;

inline constexpr int MIN_AGE_DAYS = 90;
inline constexpr double DEFAULT_HOURLY_PRICE = 0.1;  // USD per node-hour of a type not in HOURLY_PRICES
inline constexpr double RESERVED_SAVINGS_FRACTION = 0.3;
// Built-in on-demand prices, USD per node-hour (every region, every engine).
extern const std::vector<std::pair<std::string, double>> HOURLY_PRICES;

// Detect long-running ElastiCache clusters without reserved node coverage.
//
// Advisory rule — no CLI/Terraform remediation, guidance only.
//
// An "available" or "modifying" cluster at least 90 days old whose node type has no active reserved
// cache node in the region is reported. Exemption and parking tags are not consulted: buying a
// reservation changes no resource.
class ElastiCacheClustersWithoutReservedNodes : public core::detector_core::BaseRule {
 public:
  ElastiCacheClustersWithoutReservedNodes();

  // Scan ElastiCache clusters for missing reserved node coverage.
  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            ScanOptions options) const override;
  // Advisory remediation — no executable artifacts.
  Remediation generate_remediation(const Finding& finding) const override;
  // MEDIUM.
  BlastRadiusLevel assess_impact_reach(aws::Session& session, const Json& resource,
                                       const std::string& region) const override;
};

}  // namespace drossmark::rules::commitment_mismatch::cache_without_reservations
