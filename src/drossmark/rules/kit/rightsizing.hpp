#pragma once
// What the rules that propose a smaller instance type or class share: the CPU window a resize is judged
// on (with the history it really holds), the step down to a size the pricing snapshot sells when the
// rule lists no sizes for the family, and the monthly saving of the step.
#include <optional>
#include <string>

#include "drossmark/pricing/snapshot.hpp"
#include "drossmark/providers/aws/cloudwatch.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/kit/resize_support.hpp"

namespace drossmark::rules::kit {

// The hourly CPUUtilization of a resource over the lookback window.
struct CpuWindow {
  std::optional<double> average;  // none without datapoints
  std::optional<double> maximum;  // none without datapoints
  ObservedHistory history;        // how much of the window the datapoints cover
};

// Reads CPUUtilization in metric_namespace ("AWS/EC2", "AWS/RDS") for the dimensions over the last
// lookback_days (the raw datapoints and their summary, one request). None after recording the failure
// (one resource unjudged) when CloudWatch cannot be read.
std::optional<CpuWindow> cpu_window(const Scan& s, providers::aws::cloudwatch::CloudWatchMetricsCollector& cw,
                                    const std::string& metric_namespace, const Json& dimensions,
                                    int lookback_days);
// cpu_window's reads made ahead on the item's own collector, nothing recorded: cpu_window then answers
// from the collector's cache.
void read_cpu_window_ahead(const Scan& s, providers::aws::cloudwatch::CloudWatchMetricsCollector& cw,
                           const std::string& metric_namespace, const Json& dimensions, int lookback_days);

// The largest size of the family below `size` that the snapshot prices under price_key in the region
// (family_prefix: "m4." for EC2, "db.m4." for RDS); none when the size has no rank or nothing smaller is
// priced, rather than a guessed size the family may lack.
std::optional<std::string> largest_priced_size_below(const pricing::snapshot::SnapshotLoader& snapshot,
                                                     const std::string& price_key,
                                                     const std::string& family_prefix,
                                                     const std::string& size, const std::string& region);

// Why a Spot instance's move to another type is not priced: the on-demand difference is not what it
// is billed.
inline constexpr const char* SPOT_PRICE_REASON =
    "Spot instance: it is billed at the Spot price, which this scan does not read; the on-demand price "
    "difference would overstate the saving";

// The monthly saving of moving from the current to the recommended hourly price (hours_per_month a month),
// 2 decimals, never negative: none unless both prices are known and non-zero, since the waste is then
// unknown, not the whole price of the resource.
std::optional<double> step_down_saving(const std::optional<double>& current_hourly,
                                       const std::optional<double>& recommended_hourly, int hours_per_month);

}  // namespace drossmark::rules::kit
