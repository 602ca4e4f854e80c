#pragma once
// Read-only CloudWatch statistics (GetMetricStatistics) over a window ending at the scan time,
// sorted oldest first and cached per collector instance.
//
// A rule makes one collector per scan call and drops it when the scan returns. Every answer is
// cached under its key, the empty answer of a failed request included, so asking twice costs one
// request. A failed read is not "no activity": rules that judge idleness use the *_checked
// variants, which return std::nullopt when the request failed (now or earlier for the same key).
//
//   CloudWatchMetricsCollector cw(session, region);
//   Json dims = Json::array({{{"Name", "InstanceId"}, {"Value", id}}});
//   auto stats = cw.get_average_and_max_checked("AWS/EC2", "CPUUtilization", dims,
//                                               {.lookback_days = 14, .scan_time = scan_time});
//   if (!stats) return;               // metrics unreadable: no evidence either way
//   auto [avg, max] = *stats;         // each std::nullopt when no datapoint carried it
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "aws/api.hpp"
#include "drossmark/util/json.hpp"
#include "drossmark/util/time.hpp"

namespace drossmark::providers::aws::cloudwatch {

inline constexpr int DEFAULT_PERIOD_SECONDS = 3600;
inline constexpr int DEFAULT_LOOKBACK_DAYS = 14;

// The optional parameters of a request, in the order the rules name them.
struct MetricQuery {
  std::optional<std::vector<std::string>> statistics;  // none: {"Average", "Maximum"}
  int period_seconds = DEFAULT_PERIOD_SECONDS;
  int lookback_days = DEFAULT_LOOKBACK_DAYS;
  std::optional<Timestamp> scan_time;  // none: now (UTC) from drossmark::default_clock()
};

// The window options of the summary helpers (statistics and period are fixed there).
struct WindowQuery {
  int lookback_days = DEFAULT_LOOKBACK_DAYS;
  std::optional<Timestamp> scan_time;
};

// (mean of "Average", largest "Maximum"); each none when no datapoint carried that statistic.
using AverageMax = std::pair<std::optional<double>, std::optional<double>>;
// (mean read ops, mean write ops) of an EBS volume.
using ReadWriteOps = std::pair<std::optional<double>, std::optional<double>>;

// The failure code of a read whose answer holds a statistic no metric the rules read can take
// (negative, NaN, infinite): a failed read, never activity or its absence.
inline constexpr const char* IMPOSSIBLE_METRIC_VALUE = "ImpossibleMetricValue";

class CloudWatchMetricsCollector {
 public:
  // Makes the "cloudwatch" client for region through the session's client factory; factory errors
  // propagate.
  CloudWatchMetricsCollector(::aws::Session& session, const std::string& region);

  // Datapoints (CloudWatch's maps: "Timestamp" as ISO text, one member per statistic, "Unit"),
  // oldest first, as a JSON array. dimensions: a JSON array of {"Name": ..., "Value": ...}.
  // A failed request logs "Failed to fetch <ns>/<metric> for <dimensions>" and gives [].
  // A dimension without "Name"/"Value", or dimensions that are not an array, throw
  // std::invalid_argument before any request.
  const Json& get_metric_statistics(const std::string& namespace_, const std::string& metric_name,
                                    const Json& dimensions, const MetricQuery& query = {});
  // The same, but std::nullopt when the request failed (this time or an earlier time on this
  // collector for the same key). An empty array means the request succeeded with no datapoints.
  std::optional<Json> get_metric_statistics_checked(const std::string& namespace_,
                                                    const std::string& metric_name, const Json& dimensions,
                                                    const MetricQuery& query = {});

  // Hourly "Average"/"Maximum" over the window, summarised; (none, none) without datapoints or when
  // the request failed.
  AverageMax get_average_and_max(const std::string& namespace_, const std::string& metric_name,
                                 const Json& dimensions, const WindowQuery& window = {});
  // std::nullopt when the request failed; otherwise the summary as above.
  std::optional<AverageMax> get_average_and_max_checked(const std::string& namespace_,
                                                        const std::string& metric_name,
                                                        const Json& dimensions,
                                                        const WindowQuery& window = {});

  // Mean hourly VolumeReadOps and VolumeWriteOps ("Average" statistic, AWS/EBS).
  ReadWriteOps get_total_io_ops(const std::string& volume_id, const WindowQuery& window = {});
  // std::nullopt when either request failed.
  std::optional<ReadWriteOps> get_total_io_ops_checked(const std::string& volume_id,
                                                       const WindowQuery& window = {});

  // The error code of the most recent failed request on this collector ("AccessDenied",
  // "TransportError", "Error" for an unreadable answer, IMPOSSIBLE_METRIC_VALUE); "" when none failed. What a rule records
  // with Scan::absorb_failure after a *_checked read gave std::nullopt.
  const std::string& last_failure() const { return last_failure_; }

  // The cache key of a request (exposed for tests): namespace, metric, dimensions sorted by Name as
  // "Name=Value" joined by "|", statistics sorted and joined by ",", period, start and end in
  // isoformat, all joined by ":".
  static std::string build_cache_key(const std::string& namespace_, const std::string& metric_name,
                                     const Json& dimensions, const std::vector<std::string>& statistics,
                                     int period, const Timestamp& start, const Timestamp& end);

 private:
  struct Entry {
    Json datapoints = Json::array();
    bool failed = false;
    std::string error;  // the failure's code when failed
  };
  const Entry& fetch(const std::string& namespace_, const std::string& metric_name, const Json& dimensions,
                     const MetricQuery& query);

  std::shared_ptr<::aws::Client> cw_;
  std::map<std::string, Entry> cache_;
  std::string last_failure_;
};

}  // namespace drossmark::providers::aws::cloudwatch
