#include "drossmark/pricing/decay.hpp"

#include <cmath>

#include "drossmark/util/numbers.hpp"

namespace drossmark::pricing::decay {

double CostDecayCurveCalculator::calculate_cumulative_waste(double monthly_waste, const Timestamp& since,
                                                            const Timestamp& scan_time) const {
  if (!std::isfinite(monthly_waste) || monthly_waste <= 0.0) return 0.0;
  // unix_micros reads a time without offset as UTC, so naive and aware times compare.
  const std::int64_t micros = scan_time.unix_micros() - since.unix_micros();
  if (micros <= 0) return 0.0;
  const double days = static_cast<double>(micros) / 86400e6;
  return round_half_even(monthly_waste * days / DAYS_PER_MONTH, 2);
}

}  // namespace drossmark::pricing::decay
