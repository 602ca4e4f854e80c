/*
 * Turns CloudWatch CPU statistics and snapshot prices into the inputs of a smaller-size proposal.
 * Both window functions go through cpu_reads, so a read made ahead and the later one ask for the
 * same metric, dimensions, window and scan time, which lets the second be answered from the
 * collector's cache. Only cpu_window records a failure; the size and saving helpers answer none
 * when an input is unknown.
 */
#include "drossmark/rules/kit/rightsizing.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::kit {

namespace {
using providers::aws::cloudwatch::AverageMax;
using providers::aws::cloudwatch::CloudWatchMetricsCollector;

// The raw datapoints (the same request the summary is then served from, out of the collector's cache),
// which say how much history the window really holds, and their summary; none when either failed.
std::optional<std::pair<Json, AverageMax>> cpu_reads(const Scan& s, CloudWatchMetricsCollector& cw,
                                                     const std::string& metric_namespace,
                                                     const Json& dimensions, int lookback_days) {
  auto datapoints =
      cw.get_metric_statistics_checked(metric_namespace, "CPUUtilization", dimensions,
                                       {.statistics = std::vector<std::string>{"Average", "Maximum"},
                                        .lookback_days = lookback_days,
                                        .scan_time = s.scan_time()});
  if (!datapoints) return std::nullopt;
  const auto cpu =
      cw.get_average_and_max_checked(metric_namespace, "CPUUtilization", dimensions,
                                     {.lookback_days = lookback_days, .scan_time = s.scan_time()});
  if (!cpu) return std::nullopt;
  return std::make_pair(std::move(*datapoints), *cpu);
}
}  // namespace

void read_cpu_window_ahead(const Scan& s, CloudWatchMetricsCollector& cw, const std::string& metric_namespace,
                           const Json& dimensions, int lookback_days) {
  // The result is dropped on purpose: a failure here surfaces when cpu_window repeats the read,
  // and is recorded there once.
  cpu_reads(s, cw, metric_namespace, dimensions, lookback_days);
}

std::optional<CpuWindow> cpu_window(const Scan& s, CloudWatchMetricsCollector& cw,
                                    const std::string& metric_namespace, const Json& dimensions,
                                    int lookback_days) {
  const auto read = cpu_reads(s, cw, metric_namespace, dimensions, lookback_days);
  if (!read) {
    // last_failure is read straight after the failed read, before another call on the collector
    // can replace it.
    s.absorb_failure(metric_operation(metric_namespace, "CPUUtilization"), cw.last_failure(), 1);
    return std::nullopt;
  }
  const auto& [datapoints, cpu] = *read;
  return CpuWindow{.average = cpu.first,
                   .maximum = cpu.second,
                   .history = observed_history(datapoints, s.scan_time(), lookback_days)};
}

std::optional<std::string> largest_priced_size_below(const pricing::snapshot::SnapshotLoader& snapshot,
                                                     const std::string& price_key,
                                                     const std::string& family_prefix,
                                                     const std::string& size, const std::string& region) {
  const auto rank = size_rank(size);
  if (!rank) return std::nullopt;
  std::optional<std::string> below;
  // The last match wins, so the answer is the largest only while the sizes come in ascending rank,
  // and each listed size must have a rank. With medium, large and xlarge listed and xlarge asked
  // for, below becomes medium, then large, and stays there.
  for (const auto& priced : snapshot_family_sizes(snapshot, price_key, family_prefix, region))
    if (*size_rank(priced) < *rank) below = priced;
  return below;
}

std::optional<double> step_down_saving(const std::optional<double>& current_hourly,
                                       const std::optional<double>& recommended_hourly, int hours_per_month) {
  if (!current_hourly || *current_hourly == 0 || !recommended_hourly || *recommended_hourly == 0)
    return std::nullopt;
  // From 0.192 to 0.096 an hour at 730 hours gives 70.08; a dearer recommendation would give
  // -70.08 and is held at 0.
  return std::max(0.0, round_half_even((*current_hourly - *recommended_hourly) * hours_per_month, 2));
}

}  // namespace drossmark::rules::kit
