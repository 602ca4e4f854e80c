#pragma once
// Sample-density and resource-age guards for confidence scoring.
//
// A multi-day metric window tested only for "any datapoint at all" calls a resource deployed two
// hours ago idle with HIGH confidence. These guards tell a rule when its signal is too thin for HIGH;
// the rule then lowers HIGH to MEDIUM and records the reason sentence as evidence.
#include <optional>
#include <string>

#include "drossmark/util/time.hpp"

namespace drossmark::core::evidence_grade {

// Default minimum coverage (sample density) and minimum age fraction (resource age): meant to catch
// cold starts, not to demand complete observation windows.
inline constexpr double DEFAULT_MIN_COVERAGE = 0.5;

struct SignalQualityResult {
  bool is_sufficient;     // the signal supports HIGH confidence
  double observed;        // datapoints received, or the resource's age in days
  double expected;        // datapoints expected, or the lookback window in days
  double coverage_ratio;  // observed / expected as computed by the guard; never clamped
  std::string reason;     // why not sufficient; "" when sufficient
  bool operator==(const SignalQualityResult&) const = default;
};

// Datapoints received against lookback_days x expected_per_day. A non-positive window or rate is
// sufficient at once (nothing to measure against).
SignalQualityResult assess_sample_density(long long datapoint_count, long long lookback_days,
                                          long long expected_per_day,
                                          double min_coverage = DEFAULT_MIN_COVERAGE);

// Age of the resource at scan_time against the lookback window. No timestamp: sufficient. A time
// without an offset is read as UTC; a resource stamped after the scan time has age 0.
SignalQualityResult assess_resource_age(const std::optional<Timestamp>& resource_timestamp,
                                        const Timestamp& scan_time, long long lookback_days,
                                        double min_fraction = DEFAULT_MIN_COVERAGE);

}  // namespace drossmark::core::evidence_grade
