#pragma once
// Waste accumulated while a resource stood idle.
//
// The curve is linear: a resource that wastes M dollars a month has wasted M x days / 30.4375 since
// it went idle (30.4375 = 365.25 / 12, the mean month of the Gregorian calendar), where days is the
// exact elapsed time (scan_time - since) in days. The result is rounded to cents and never
// negative: a start after the scan time, or a non-positive or non-finite monthly amount, gives 0.0.
// A time without a UTC offset is read as UTC.
#include "drossmark/util/time.hpp"

namespace drossmark::pricing::decay {

inline constexpr double DAYS_PER_MONTH = 30.4375;

class CostDecayCurveCalculator {
 public:
  double calculate_cumulative_waste(double monthly_waste, const Timestamp& since, const Timestamp& scan_time) const;
};

}  // namespace drossmark::pricing::decay
