#pragma once
// AWS-EC2-002: Oversized EC2 Instances.
//
// Detects running EC2 instances whose CloudWatch CPU utilization is consistently low, so that they
// could be downsized to a smaller instance type.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "drossmark/core/detector_core.hpp"
#include "drossmark/pricing/price_source.hpp"
#include "drossmark/pricing/snapshot.hpp"

namespace drossmark::rules::overprovisioned::oversized_instance {

using core::ScanOptions;
using core::detector_core::BlastRadiusLevel;
using core::detector_core::Finding;
using core::detector_core::Remediation;

inline constexpr int HOURS_PER_MONTH = 730;
inline constexpr int LOOKBACK_DAYS = 14;

// The size ladder, smallest first.
extern const std::vector<std::string> INSTANCE_SIZES;
// The sizes each known family really offers, smallest first. A family not listed steps down the
// ladder alone.
extern const std::map<std::string, std::vector<std::string>> FAMILY_SIZES;
// On-demand USD per hour in us-east-1: the fallback when the pricing snapshot has no price.
extern const std::map<std::string, double> HOURLY_PRICES_US_EAST_1;

// "m5.xlarge" -> "m5.large". None for a type that is not "family.size" with a size on the ladder, for
// the smallest size of the ladder or of the family, for bare metal ("m5.metal": the next size down has
// as many vCPUs), and never a size the family does not offer. A family FAMILY_SIZES does not list
// steps down the ladder alone.
std::optional<std::string> get_next_size_down(const std::string& instance_type);
// The same for the families FAMILY_SIZES lists; any other family steps only to a size the snapshot
// prices in the region (the largest one below the current size), and to none when it prices none.
std::optional<std::string> get_next_size_down(const std::string& instance_type, const std::string& region,
                                              const pricing::snapshot::SnapshotLoader& snapshot);

// On-demand USD per hour: the module's pricing snapshot (price key "ec2_instance"), else the built-in
// us-east-1 table (with a warning), else none. Snapshot trouble is logged at debug level, never raised.
// A trail, when given, records a us-east-1 table price as a fallback and no price as unpriced.
std::optional<double> get_hourly_price(const std::string& instance_type,
                                       const std::string& region = "us-east-1",
                                       pricing::price_source::PriceTrail* trail = nullptr);
// The same against a given snapshot.
std::optional<double> get_hourly_price(const std::string& instance_type, const std::string& region,
                                       const pricing::snapshot::SnapshotLoader& snapshot,
                                       pricing::price_source::PriceTrail* trail = nullptr);

// Detect running EC2 instances with consistently low CPU utilization.
//
// Confidence:
//   HIGH:   max CPU < 10% over 14 days
//   MEDIUM: avg CPU < 5% AND max CPU < 30%
//
// The two conditions decide whether an instance is reported; the level itself comes from the
// confidence engine over the CPU signals.
class OversizedEC2Instance : public core::detector_core::BaseRule {
 public:
  OversizedEC2Instance();

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            ScanOptions options) const override;
  // Stop, change the type after checking it is offered, start again (restarting on a failed change).
  Remediation generate_remediation(const Finding& finding) const override;
  // Always MEDIUM: a resize needs a stop/start cycle.
  BlastRadiusLevel assess_impact_reach(aws::Session& session, const Json& resource,
                                       const std::string& region) const override;
};

}  // namespace drossmark::rules::overprovisioned::oversized_instance
