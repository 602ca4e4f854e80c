#pragma once
// AWS-RDS-001: Oversized RDS Instances.
//
// Detects RDS instances whose CloudWatch CPU utilization and database connections are consistently
// low, so that they could be downsized to a smaller instance class.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "drossmark/core/detector_core.hpp"
#include "drossmark/pricing/price_source.hpp"
#include "drossmark/pricing/snapshot.hpp"

namespace drossmark::rules::overprovisioned::oversized_database_instance {

using core::ScanOptions;
using core::detector_core::BlastRadiusLevel;
using core::detector_core::Finding;
using core::detector_core::Remediation;

inline constexpr int HOURS_PER_MONTH = 730;
inline constexpr int LOOKBACK_DAYS = 14;

// The class size ladder, smallest first.
extern const std::vector<std::string> RDS_SIZES;
// The sizes each known family ("m5" of "db.m5.large") really offers, smallest first. A family not
// listed steps down the ladder alone.
extern const std::map<std::string, std::vector<std::string>> RDS_FAMILY_SIZES;
// On-demand USD per hour in us-east-1: the fallback when the pricing snapshot has no price.
extern const std::map<std::string, double> RDS_HOURLY_PRICES;

// Highest hourly CPU maximum a reported instance may show: a database that peaks above it needs its
// class at those peaks.
inline constexpr double MAX_CPU_PCT = 30.0;

// "db.m5.xlarge" -> "db.m5.large". None for a class that is not "db.family.size" with a size on the
// ladder, for the smallest size of the ladder or of the family, and never a size the family lacks.
// A family RDS_FAMILY_SIZES does not list steps down the ladder alone.
std::optional<std::string> get_next_rds_size_down(const std::string& instance_class);
// The same for the families RDS_FAMILY_SIZES lists; any other family steps only to a class the
// snapshot prices in the region (the largest one below the current size), and to none otherwise.
std::optional<std::string> get_next_rds_size_down(const std::string& instance_class, const std::string& region,
                                                  const pricing::snapshot::SnapshotLoader& snapshot);

// On-demand USD per hour: the module's pricing snapshot (price key "rds_instance"), else the built-in
// us-east-1 table (with a warning), else none. Snapshot trouble is logged at debug level, never raised.
// A trail, when given, records a us-east-1 table price as a fallback and no price as unpriced.
std::optional<double> get_rds_hourly_price(const std::string& instance_class,
                                           const std::string& region = "us-east-1",
                                           pricing::price_source::PriceTrail* trail = nullptr);
std::optional<double> get_rds_hourly_price(const std::string& instance_class, const std::string& region,
                                           const pricing::snapshot::SnapshotLoader& snapshot,
                                           pricing::price_source::PriceTrail* trail = nullptr);
// Multi-AZ (one standby) USD per hour: the snapshot's "rds_instance_multi_az" price, else twice the
// single-AZ price (marked as a fallback on the trail), else none (unpriced).
std::optional<double> get_rds_multi_az_hourly_price(const std::string& instance_class, const std::string& region,
                                                    const pricing::snapshot::SnapshotLoader& snapshot,
                                                    pricing::price_source::PriceTrail* trail = nullptr);

// Detect RDS instances with consistently low CPU and connections.
//
// Confidence:
//   HIGH:   avg CPU < 5% AND max connections < 5
//   MEDIUM: avg CPU < 10%
//
// An available instance is reported when its average CPU is below 10%; the level comes from the
// confidence engine over the CPU and connection signals.
class OversizedRDSInstance : public core::detector_core::BaseRule {
 public:
  OversizedRDSInstance();

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            ScanOptions options) const override;
  // Modify the class in the next maintenance window, after a status check and a typed confirmation.
  Remediation generate_remediation(const Finding& finding) const override;
  // Always HIGH: every connected application feels a resize.
  BlastRadiusLevel assess_impact_reach(aws::Session& session, const Json& resource,
                                       const std::string& region) const override;
};

}  // namespace drossmark::rules::overprovisioned::oversized_database_instance
