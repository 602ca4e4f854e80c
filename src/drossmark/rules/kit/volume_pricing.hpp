#pragma once
// What an EBS volume bills a month: its storage, and the performance it provisions beyond what its type
// includes (io1 and io2 IOPS, io2 in its three tiers; gp3 IOPS above 3,000 and throughput above
// 125 MiB/s). Used wherever a proposal changes a volume's type or removes the volume.
#include <optional>
#include <string>

#include "drossmark/pricing/price_source.hpp"
#include "drossmark/rules/kit/scan_context.hpp"

namespace drossmark::rules::kit {

// gp3: what every volume gets without a performance charge.
inline constexpr long long GP3_BASELINE_IOPS = 3000;
inline constexpr long long GP3_BASELINE_THROUGHPUT_MIBPS = 125;

// Built-in us-east-1 performance prices (USD per provisioned IOPS-month or MiB/s-month), used only
// when the pricing snapshot has no "ebs_performance" price for the region (the finding says so).
inline constexpr double IO1_IOPS_MONTH_FALLBACK = 0.065;
inline constexpr double IO2_IOPS_MONTH_FALLBACK = 0.065;           // the first 32,000 IOPS
inline constexpr double IO2_IOPS_MONTH_TIER2_FALLBACK = 0.0455;    // 32,001 to 64,000
inline constexpr double IO2_IOPS_MONTH_TIER3_FALLBACK = 0.03185;   // above 64,000
inline constexpr double GP3_IOPS_MONTH_FALLBACK = 0.005;           // above the included 3,000
inline constexpr double GP3_THROUGHPUT_MIBPS_MONTH_FALLBACK = 0.04;  // above the included 125 MiB/s

// Prices volume layouts through the scan's cost estimator (which must be set) for one finding's trail.
// A storage price the snapshot lacks leaves the amount unknown (unpriced); a performance price it lacks
// is taken from the built-in us-east-1 figure (a fallback).
class VolumePricer {
 public:
  VolumePricer(const Scan& s, pricing::price_source::PriceTrail& trail) : s_(s), trail_(trail) {}

  // Storage of size_gb of the type.
  std::optional<double> storage(const std::string& type, long long size_gb);
  // One performance charge: quantity units of the "ebs_performance" key (0 for none).
  double performance(const std::string& key, long long quantity, double fallback_price, const char* unit);
  // What the type charges for its provisioned performance beyond its storage: io1 and io2 IOPS, gp3
  // IOPS and throughput above what it includes; 0 for the other types.
  double provisioned_performance(const std::string& type, long long iops, long long throughput_mibps);
  // Storage plus the provisioned-IOPS charge of an io1 or io2 volume (io2 in its three tiers).
  std::optional<double> provisioned_iops_volume(const std::string& type, long long size_gb, long long iops);
  // gp3 storage plus what it charges above its included 3,000 IOPS and 125 MiB/s.
  std::optional<double> gp3_volume(long long size_gb, long long iops, long long throughput_mibps);

 private:
  const Scan& s_;
  pricing::price_source::PriceTrail& trail_;
};

}  // namespace drossmark::rules::kit
