#pragma once
// AWS-RS-002: Idle Redshift Clusters.
//
// Detects Redshift clusters with consistently low CPU utilization and near-zero
// database connections over a 14-day lookback period. Such clusters typically
// represent abandoned analytics workloads or over-provisioned development
// environments.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "drossmark/core/detector_core.hpp"
#include "drossmark/pricing/price_source.hpp"
#include "drossmark/pricing/snapshot.hpp"
#include "drossmark/rules/kit/snapshot_prices.hpp"

namespace drossmark::rules::idle::idle_warehouse_cluster {

using core::ScanOptions;
using core::detector_core::BlastRadiusLevel;
using core::detector_core::Finding;
using core::detector_core::Remediation;

inline constexpr int LOOKBACK_DAYS = 14;
inline constexpr double CPU_IDLE_THRESHOLD =
    5.0;  // average CPU percent at or above which a cluster is in use
inline constexpr double CONNECTIONS_THRESHOLD = 1.0;  // average connections at or above which it is in use
inline constexpr double HOURS_PER_MONTH = 730.0;
inline constexpr double HOURLY_PRICE_DEFAULT = 1.0;  // per node-hour, for node types not in the table
// On-demand USD per node-hour by node type in us-east-1: what a region without a snapshot price gets.
extern const std::map<std::string, double> HOURLY_PRICES;

// The built-in price per node-hour of a node type.
double get_hourly_price(const std::string& node_type);
// The price per node-hour in the region: the pricing snapshot's "redshift_node" entry, else the
// built-in one (noted on the trail).
double hourly_price(const pricing::snapshot::SnapshotLoader& prices, const std::string& node_type,
                    const std::string& region, pricing::price_source::PriceTrail& trail);

// Detect Redshift clusters with consistently low CPU and near-zero connections.
//
// Confidence:
//   HIGH:   avg CPU < 2% AND avg connections < 0.5 over 14 days
//   MEDIUM: avg CPU < 5% AND avg connections < 1 over 14 days
// HIGH is lowered to MEDIUM when fewer than half the daily datapoints arrived.
//
// A cluster whose CPU or connections cannot be read is skipped with a warning (and the failure
// recorded with the rule run). Findings carry their (advisory) remediation.
class IdleRedshiftCluster : public core::detector_core::BaseRule, private kit::SnapshotPrices {
 public:
  // prices: the pricing snapshot; none means the process's shared loader of the default snapshot.
  explicit IdleRedshiftCluster(std::shared_ptr<const pricing::snapshot::SnapshotLoader> prices = nullptr);

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            ScanOptions options) const override;
  // Advisory only; the same for every cluster.
  Remediation generate_remediation(const Finding& finding) const override;
  // Always HIGH: clusters hold data.
  BlastRadiusLevel assess_impact_reach(aws::Session& session, const Json& resource,
                                       const std::string& region) const override;
};

}  // namespace drossmark::rules::idle::idle_warehouse_cluster
