/*
 * Compares what was observed with what a full window would give, and explains any shortfall in a
 * sentence. Both guards follow one path: answer at once when there is nothing to measure,
 * otherwise compute a ratio, pass it if it reaches the minimum, and only then build the reason.
 * They keep no state, so calls are independent and can come in any order.
 */
#include "drossmark/core/evidence_grade.hpp"

#include <cmath>

#include "drossmark/util/numbers.hpp"

namespace drossmark::core::evidence_grade {
namespace {
// The ratio as a whole percentage, rounded as printf("%.0f") rounds (ties to even on the exact value).
std::string percent(double ratio) {
  return fixed_text(ratio * 100, 0) + "%";
}
// The minimum as a whole percentage, truncated: 0.29 * 100 is 28.999999999999996, so "28".
std::string minimum_percent(double minimum) {
  return std::to_string(static_cast<long long>(std::trunc(minimum * 100)));
}
}  // namespace

SignalQualityResult assess_sample_density(long long datapoint_count, long long lookback_days,
                                          long long expected_per_day, double min_coverage) {
  const double observed = static_cast<double>(datapoint_count);
  if (lookback_days <= 0 || expected_per_day <= 0)
    return {
        .is_sufficient = true, .observed = observed, .expected = 0.0, .coverage_ratio = 1.0, .reason = ""};

  // 14 days at 24 a day expect 336 datapoints; 100 received give a ratio of about 0.298, which
  // fails a minimum of 0.5. More datapoints than expected give a ratio above 1.
  const long long expected_count = lookback_days * expected_per_day;
  const double expected = static_cast<double>(expected_count);
  const double ratio = observed / expected;
  if (ratio >= min_coverage)
    return {.is_sufficient = true,
            .observed = observed,
            .expected = expected,
            .coverage_ratio = ratio,
            .reason = ""};

  // Rounded up because the count must reach the minimum in whole datapoints: 7 expected at 0.5 is
  // 3.5, so 4 are asked for.
  const auto minimum = static_cast<long long>(std::ceil(expected * min_coverage));
  std::string reason = "Only " + std::to_string(datapoint_count) + " CloudWatch datapoint(s) over a " +
                       std::to_string(lookback_days) + "-day window; expected ~" +
                       std::to_string(expected_count) + " (" + std::to_string(expected_per_day) + "/day × " +
                       std::to_string(lookback_days) + "d). Coverage " + percent(ratio) + " is below the " +
                       minimum_percent(min_coverage) + "% minimum (" + std::to_string(minimum) +
                       " datapoints) required for HIGH confidence — this likely reflects a recently-deployed "
                       "resource or a metric gap, not genuine under-utilisation.";
  return {.is_sufficient = false,
          .observed = observed,
          .expected = expected,
          .coverage_ratio = ratio,
          .reason = std::move(reason)};
}

SignalQualityResult assess_resource_age(const std::optional<Timestamp>& resource_timestamp,
                                        const Timestamp& scan_time, long long lookback_days,
                                        double min_fraction) {
  const double window = static_cast<double>(lookback_days);
  // An unknown age is reported as exactly one full window, so a missing timestamp never lowers
  // confidence.
  if (!resource_timestamp)
    return {
        .is_sufficient = true, .observed = window, .expected = window, .coverage_ratio = 1.0, .reason = ""};

  // unix_micros() reads a naive time's wall clock as UTC and an aware one as its instant, which is
  // exactly "a time without a zone is taken as UTC".
  const std::int64_t micros = scan_time.unix_micros() - resource_timestamp->unix_micros();
  // A resource stamped after the scan would give a negative age; it becomes 0, which still fails
  // any positive minimum when the window is positive.
  const double seconds = micros > 0 ? static_cast<double>(micros) / 1e6 : 0.0;
  const double age_days = seconds / 86400;
  // A window of zero or fewer days cannot be divided by, so it counts as fully covered.
  const double ratio = lookback_days > 0 ? age_days / window : 1.0;
  if (ratio >= min_fraction)
    return {.is_sufficient = true,
            .observed = age_days,
            .expected = window,
            .coverage_ratio = ratio,
            .reason = ""};

  // A resource two hours old against a 14-day window has a ratio of about 0.006: the sentence says
  // 0.1 days old, coverage 1% and a minimum of 7.0 days, while the result keeps the unrounded
  // figures.
  const double minimum_age = window * min_fraction;
  std::string reason = "Resource is only " + fixed_text(age_days, 1) +
                       " day(s) old, but the rule relies on a " + std::to_string(lookback_days) +
                       "-day observation window. Coverage " + percent(ratio) + " is below the " +
                       minimum_percent(min_fraction) + "% minimum (" + fixed_text(minimum_age, 1) +
                       " days) required for HIGH confidence — there is not yet enough history to distinguish "
                       "'genuinely idle' from 'newly deployed'.";
  return {.is_sufficient = false,
          .observed = age_days,
          .expected = window,
          .coverage_ratio = ratio,
          .reason = std::move(reason)};
}

}  // namespace drossmark::core::evidence_grade
