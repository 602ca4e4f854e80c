#pragma once
// AWS-EBS-002: Wrong-Type / Oversized EBS Volumes.
//
// Detects attached EBS volumes that could be migrated to a cheaper type
// (gp2 to gp3) or that have provisioned IOPS (io1/io2) but very low actual
// I/O usage.
#include <string>
#include <vector>

#include "drossmark/core/detector_core.hpp"
#include "drossmark/rules/kit/volume_pricing.hpp"

namespace drossmark::rules::overprovisioned::mistyped_block_volume {

using core::ScanOptions;
using core::detector_core::BlastRadiusLevel;
using core::detector_core::Finding;
using core::detector_core::Remediation;

inline constexpr int DEFAULT_IO_THRESHOLD = 100;  // average read + write operations per second
inline constexpr int LOOKBACK_DAYS = 14;
// Each hourly datapoint's Sum of operations covers this many seconds; its Maximum is the busiest of its
// one-minute datapoints.
inline constexpr int PERIOD_SECONDS = 3600;

// gp3: what every volume gets without a performance charge, and its limits.
using kit::GP3_BASELINE_IOPS;
using kit::GP3_BASELINE_THROUGHPUT_MIBPS;
inline constexpr long long GP3_MAX_IOPS = 16000;
inline constexpr long long GP3_MAX_THROUGHPUT_MIBPS = 1000;
// gp3 provisions at most 500 IOPS per GiB above its included 3,000, and at most 0.25 MiB/s per IOPS.
inline constexpr long long GP3_MAX_IOPS_PER_GIB = 500;
inline constexpr long long GP3_IOPS_PER_MIBPS = 4;
inline constexpr long long GP3_MAX_SIZE_GIB = 16384;

// The gp3 settings that keep what a gp2 volume of size_gb delivers: gp2's baseline of 3 IOPS per GiB
// (at least 100, at most 16,000) or gp3's own 3,000, whichever is higher; 250 MiB/s for a gp2 volume
// over 170 GiB (gp2's throughput ceiling), else gp3's own 125 MiB/s.
long long gp2_baseline_iops(long long size_gb);
long long gp3_iops_for_gp2(long long size_gb);
long long gp3_throughput_for_gp2(long long size_gb);

// Built-in us-east-1 performance prices: the kit's (volume_pricing.hpp).
using kit::GP3_IOPS_MONTH_FALLBACK;
using kit::GP3_THROUGHPUT_MIBPS_MONTH_FALLBACK;
using kit::IO1_IOPS_MONTH_FALLBACK;
using kit::IO2_IOPS_MONTH_FALLBACK;
using kit::IO2_IOPS_MONTH_TIER2_FALLBACK;
using kit::IO2_IOPS_MONTH_TIER3_FALLBACK;

// Detect EBS volumes using a suboptimal type.
//
// Checks:
//   1. gp2 volumes that would be cheaper as gp3 (always true)
//   2. io1/io2 volumes with very low actual IOPS (< 100 avg)
//
// Confidence:
//   HIGH:   gp2 volume (gp3 is always cheaper at same size)
//   MEDIUM: io1/io2 with avg IOPS < 100
//
// IOPS are operations per second: the hourly Sum of VolumeReadOps and VolumeWriteOps divided by the
// period's 3,600 seconds (the metrics' Average is operations per sample, not per second). That is the
// mean; the peak is the busiest minute, since a ten-minute burst at 10,000 IOPS reads as 1,667 over its
// hour: EBS publishes these metrics once a minute, so each hour's Maximum (asked in the same request as
// the Sum) is its busiest minute's count, and gp3 is sized to carry it or not proposed. The money
// compares the whole monthly bill of the volume (storage, and the provisioned IOPS of io1/io2) with
// the gp3 volume the proposal makes (storage, and the IOPS and throughput it sets above gp3's included
// 3,000 IOPS and 125 MiB/s); a figure is given only when gp3 is cheaper. An io1 or io2 volume whose
// CloudWatch reads fail is not reported: an unreadable metric is no evidence of low use.
class WrongTypeEBSVolume : public core::detector_core::BaseRule {
 public:
  WrongTypeEBSVolume();

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            ScanOptions options) const override;
  // An online type change to gp3 after checking the volume is still attached, and a typed confirmation.
  Remediation generate_remediation(const Finding& finding) const override;
  // LOW: a type change has no downstream dependencies.
  BlastRadiusLevel assess_impact_reach(aws::Session& session, const Json& resource,
                                       const std::string& region) const override;
};

}  // namespace drossmark::rules::overprovisioned::mistyped_block_volume
