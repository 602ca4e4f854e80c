#pragma once
// AWS-ELASTICACHE-001: ElastiCache Clusters Without Reserved Nodes.
//
// Detects long-running ElastiCache clusters that have no matching reserved cache
// nodes, meaning the workload is running entirely at on-demand rates when a
// 1-year or 3-year reservation could reduce costs by ~40%.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "drossmark/core/detector_core.hpp"
#include "drossmark/rules/kit/snapshot_prices.hpp"

namespace drossmark::pricing::snapshot {
class SnapshotLoader;
}

namespace drossmark::rules::commitment_mismatch::cache_without_reservations {

using core::ScanOptions;
using core::detector_core::BlastRadiusLevel;
using core::detector_core::Finding;
using core::detector_core::Remediation;

inline constexpr int MIN_AGE_DAYS = 90;
inline constexpr double DEFAULT_HOURLY_PRICE = 0.1;  // USD per node-hour of a type not in HOURLY_PRICES
inline constexpr double RESERVED_SAVINGS_FRACTION = 0.3;
// Valkey nodes list at 80% of the Redis price of the same type.
inline constexpr double VALKEY_PRICE_FACTOR = 0.8;
// Built-in on-demand prices, USD per node-hour (every region, every engine), used only when the
// pricing snapshot has no elasticache_node price for the type in the region.
extern const std::vector<std::pair<std::string, double>> HOURLY_PRICES;

// Detect long-running ElastiCache clusters without reserved node coverage.
//
// Advisory rule — no CLI/Terraform remediation, guidance only.
//
// An "available" or "modifying" cluster at least 90 days old whose node type has no active reserved
// cache node in the region is reported. Exemption and parking tags are not consulted: buying a
// reservation changes no resource. Nodes are priced at the region's on-demand price (Redis and
// Memcached as listed, Valkey at 0.8 of it).
class ElastiCacheClustersWithoutReservedNodes : public core::detector_core::BaseRule,
                                                private kit::SnapshotPrices {
 public:
  // prices: the price source; none means the process's loader of the default snapshot.
  explicit ElastiCacheClustersWithoutReservedNodes(
      std::shared_ptr<const pricing::snapshot::SnapshotLoader> prices = nullptr);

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
