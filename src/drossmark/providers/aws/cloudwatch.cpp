/*
 * Reads CloudWatch statistics for the rules and caches each answer, failures included, under a key
 * made from the whole query. Every public read ends in fetch, which fixes the time window, looks
 * in the cache, calls the service if needed, then sorts and checks the datapoints. The checked
 * methods turn a failed read into none, while the plain ones turn it into an empty result that
 * looks like a metric without data. fetch also records the latest failure in last_failure_, and a
 * successful read leaves that value as it was.
 */
#include "drossmark/providers/aws/cloudwatch.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "aws/pagination.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::providers::aws::cloudwatch {
namespace {
// The LL suffixes force 64-bit arithmetic: the product, 86,400,000,000, does not fit in 32 bits.
constexpr std::int64_t MICROS_PER_DAY = 86400LL * 1000000LL;

std::shared_ptr<spdlog::logger> logger() {
  static const auto log = drossmark::log::get("drossmark.providers.aws.cloudwatch");
  return log;
}

// Shared by fetch, for queries that name no statistics, and by get_average_and_max_checked.
// summarise reads exactly these two fields, so dropping one here would silently turn its half of
// the result into none.
const std::vector<std::string>& default_statistics() {
  static const std::vector<std::string> stats = {"Average", "Maximum"};
  return stats;
}

std::string text_of(const Json& v) {
  return v.is_string() ? v.get<std::string>() : value_text(v);
}

const Json& member(const Json& dimension, const char* name) {
  if (!dimension.is_object() || !dimension.contains(name))
    throw std::invalid_argument(std::string("CloudWatch dimension without \"") + name +
                                "\": " + json_text(dimension));
  return dimension.at(name);
}

// The average is the plain mean of the datapoints' averages, not weighted by how many samples each
// one covers, and the maximum is the largest one seen. Points that lack a field are left out of
// that field alone: averages 2, 4 and one missing give 6 / 2 = 3, not 6 / 3.
AverageMax summarise(const Json& datapoints) {
  if (datapoints.empty()) return {std::nullopt, std::nullopt};
  double sum = 0.0;
  std::size_t count = 0;
  std::optional<double> maximum;
  for (const auto& dp : datapoints) {
    if (auto avg = json_number(dp, "Average")) {
      sum += *avg;
      ++count;
    }
    if (auto mx = json_number(dp, "Maximum")) {
      if (!maximum || *mx > *maximum) maximum = *mx;
    }
  }
  std::optional<double> average;
  if (count > 0) average = sum / static_cast<double>(count);
  return {average, maximum};
}

// A type of its own lets fetch tell an answer with unusable numbers from a call that failed, and
// record a different error for it.
class ImpossibleMetricValue : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Every metric the rules read (utilisation, bytes, requests, connections, invocations, capacity units)
// is a count, a size or a share: its statistics are never negative, and never NaN or infinite.
void check_statistic_values(const Json& datapoints, const std::vector<std::string>& statistics) {
  for (const Json& dp : datapoints) {
    for (const std::string& statistic : statistics) {
      // Only the requested statistics are examined. An absent or null one passes as "no value"; a
      // negative number, or a number sent as a string, rejects the whole answer and not just this
      // point.
      auto it = dp.find(statistic);
      if (it == dp.end() || it->is_null()) continue;
      const bool readable = it->is_number() && std::isfinite(it->get<double>()) && it->get<double>() >= 0.0;
      if (!readable)
        throw ImpossibleMetricValue("a datapoint at " + json_string(dp, "Timestamp").value_or("?") + " has " +
                                    statistic + " " + json_text(*it) +
                                    ", which no metric of this kind can take");
    }
  }
}

// Json::array keeps the outer level a list even with a single element, which build_cache_key
// insists on; the inner pairs become one object with Name and Value.
Json ebs_dimensions(const std::string& volume_id) {
  return Json::array({{{"Name", "VolumeId"}, {"Value", volume_id}}});
}
}  // namespace

CloudWatchMetricsCollector::CloudWatchMetricsCollector(::aws::Session& session, const std::string& region)
    : cw_(session.client("cloudwatch", region)) {}

// Dimensions and statistics are sorted so that the same query written in another order gets the
// same key: Maximum,Average and Average,Maximum both end as "Average,Maximum". A key reads like
// "AWS/EBS:VolumeReadOps:VolumeId=vol-1:Average,Maximum:300:<start>:<end>". Whatever changes the
// answer has to be part of it, or one query would be served another's data.
std::string CloudWatchMetricsCollector::build_cache_key(
    const std::string& namespace_, const std::string& metric_name, const Json& dimensions,
    const std::vector<std::string>& statistics, int period, const Timestamp& start, const Timestamp& end) {
  if (!dimensions.is_array()) throw std::invalid_argument("CloudWatch dimensions must be a list");
  std::vector<std::pair<std::string, std::string>> dims;
  for (const auto& d : dimensions) dims.emplace_back(text_of(member(d, "Name")), text_of(member(d, "Value")));
  std::stable_sort(dims.begin(), dims.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string dim_text;
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i) dim_text += "|";
    dim_text += dims[i].first + "=" + dims[i].second;
  }
  std::vector<std::string> stats = statistics;
  std::sort(stats.begin(), stats.end());
  std::string stat_text;
  for (std::size_t i = 0; i < stats.size(); ++i) {
    if (i) stat_text += ",";
    stat_text += stats[i];
  }
  return namespace_ + ":" + metric_name + ":" + dim_text + ":" + stat_text + ":" + std::to_string(period) +
         ":" + start.isoformat() + ":" + end.isoformat();
}

const CloudWatchMetricsCollector::Entry& CloudWatchMetricsCollector::fetch(const std::string& namespace_,
                                                                           const std::string& metric_name,
                                                                           const Json& dimensions,
                                                                           const MetricQuery& query) {
  const std::vector<std::string>& statistics = query.statistics ? *query.statistics : default_statistics();
  // Without a scan_time the window ends at the current instant, which is part of the key, so two
  // such calls normally miss each other's cache entry. Passing one scan_time throughout a scan is
  // what makes the cache effective. The window runs back from there: 14 days is 14 *
  // 86,400,000,000 microseconds.
  Timestamp end = query.scan_time ? *query.scan_time : default_clock().now();
  Timestamp start = end.plus_micros(-static_cast<std::int64_t>(query.lookback_days) * MICROS_PER_DAY);
  // Built outside the try block on purpose of meaning: malformed dimensions are a caller's error,
  // so their std::invalid_argument reaches the caller instead of being cached as a failed read.
  std::string key =
      build_cache_key(namespace_, metric_name, dimensions, statistics, query.period_seconds, start, end);
  if (auto it = cache_.find(key); it != cache_.end()) {
    // Set again on a cache hit because other queries may have changed last_failure_ since; after a
    // failed read it must describe that read.
    if (it->second.failed) last_failure_ = it->second.error;
    return it->second;
  }

  Entry entry;
  try {
    Json request = {
        {"Namespace", namespace_},        {"MetricName", metric_name},  {"Dimensions", dimensions},
        {"StartTime", start.isoformat()}, {"EndTime", end.isoformat()}, {"Period", query.period_seconds},
        {"Statistics", statistics},
    };
    Json response = cw_->call("GetMetricStatistics", request);
    Json datapoints = Json::array();
    if (const Json* dps = json_array(response, "Datapoints")) datapoints = *dps;
    // Sort on the instant each datapoint stands for; equal times keep the service's order.
    std::vector<std::pair<std::int64_t, std::size_t>> order;
    // GetMetricStatistics does not promise datapoints in time order. The indexes are sorted
    // instead of the JSON values, and each index occurs once, so each datapoint is moved out only
    // once below. A missing or unreadable timestamp fails the whole read.
    for (std::size_t i = 0; i < datapoints.size(); ++i) {
      auto ts = json_string(datapoints[i], "Timestamp");
      if (!ts) throw std::runtime_error("datapoint without Timestamp");
      order.emplace_back(Timestamp::parse_iso(*ts).unix_micros(), i);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [when, index] : order) entry.datapoints.push_back(std::move(datapoints[index]));
    check_statistic_values(entry.datapoints, statistics);
  } catch (const ImpossibleMetricValue& e) {
    // A broken or lying answer: summed, a negative count hides a busy resource's traffic, and a NaN
    // dropped as "no value" reads as silence. The read failed; the resource is not judged on it.
    logger()->warn("Failed to fetch {}/{} for {}: {}", namespace_, metric_name, json_text(dimensions), e.what());
    // This handler must stand before the one for std::exception, which would also match the type.
    // Assigning a fresh Entry discards the datapoints already collected before the check threw.
    last_failure_ = IMPOSSIBLE_METRIC_VALUE;
    entry = Entry{.datapoints = Json::array(), .failed = true, .error = IMPOSSIBLE_METRIC_VALUE};
  } catch (const std::exception& e) {
    logger()->warn("Failed to fetch {}/{} for {}\n{}", namespace_, metric_name, json_text(dimensions),
                   e.what());
    // "Error" remains for exceptions from outside the AWS client, such as a datapoint without a
    // timestamp. The general aws::Error test comes last, so it names only what the more specific
    // tests did not claim.
    std::string code = "Error";
    if (auto* se = dynamic_cast<const ::aws::ServiceError*>(&e)) {
      code = se->code();
    } else if (dynamic_cast<const ::aws::TransportError*>(&e) || dynamic_cast<const ::aws::OutOfTime*>(&e)) {
      code = ::aws::error_kind_name(e);  // "TransportError", "AnswerBudgetError", "OutOfTime"
    } else if (dynamic_cast<const ::aws::Error*>(&e)) {
      code = "AwsError";
    }
    // Copied before the next line moves code into the entry.
    last_failure_ = code;
    entry = Entry{.datapoints = Json::array(), .failed = true, .error = std::move(code)};
  }
  // Failures are stored too: repeating the same query in the same window neither calls the service
  // nor logs again. The reference returned points into the cache.
  return cache_.emplace(std::move(key), std::move(entry)).first->second;
}

// An empty array may mean no data or a failed read. Where that difference decides whether a
// resource counts as idle, use the checked form.
const Json& CloudWatchMetricsCollector::get_metric_statistics(const std::string& namespace_,
                                                              const std::string& metric_name,
                                                              const Json& dimensions,
                                                              const MetricQuery& query) {
  return fetch(namespace_, metric_name, dimensions, query).datapoints;
}

std::optional<Json> CloudWatchMetricsCollector::get_metric_statistics_checked(const std::string& namespace_,
                                                                              const std::string& metric_name,
                                                                              const Json& dimensions,
                                                                              const MetricQuery& query) {
  const Entry& entry = fetch(namespace_, metric_name, dimensions, query);
  // None stands for a failed read only; a successful answer without datapoints is returned as an
  // empty list. Unlike the plain form, this one returns a copy.
  if (entry.failed) return std::nullopt;
  return entry.datapoints;
}

std::optional<AverageMax> CloudWatchMetricsCollector::get_average_and_max_checked(
    const std::string& namespace_, const std::string& metric_name, const Json& dimensions,
    const WindowQuery& window) {
  // Same statistics and period as a default request, so both share one cache entry.
  const Entry& entry = fetch(namespace_, metric_name, dimensions,
                             MetricQuery{.statistics = default_statistics(),
                                         .period_seconds = DEFAULT_PERIOD_SECONDS,
                                         .lookback_days = window.lookback_days,
                                         .scan_time = window.scan_time});
  if (entry.failed) return std::nullopt;
  return summarise(entry.datapoints);
}

AverageMax CloudWatchMetricsCollector::get_average_and_max(const std::string& namespace_,
                                                           const std::string& metric_name,
                                                           const Json& dimensions,
                                                           const WindowQuery& window) {
  // A failed read becomes a pair of empty values, the same as a metric with no datapoints.
  return get_average_and_max_checked(namespace_, metric_name, dimensions, window)
      .value_or(AverageMax{std::nullopt, std::nullopt});
}

std::optional<ReadWriteOps> CloudWatchMetricsCollector::get_total_io_ops_checked(const std::string& volume_id,
                                                                                 const WindowQuery& window) {
  Json dims = ebs_dimensions(volume_id);
  auto reads = get_average_and_max_checked("AWS/EBS", "VolumeReadOps", dims, window);
  auto writes = get_average_and_max_checked("AWS/EBS", "VolumeWriteOps", dims, window);
  // Both metrics are requested before this test, so the write result is cached even when the read
  // metric failed. One failure voids the pair, since half of the traffic cannot show that a volume
  // is unused.
  if (!reads || !writes) return std::nullopt;
  return ReadWriteOps{reads->first, writes->first};
}

ReadWriteOps CloudWatchMetricsCollector::get_total_io_ops(const std::string& volume_id,
                                                          const WindowQuery& window) {
  Json dims = ebs_dimensions(volume_id);
  auto reads = get_average_and_max("AWS/EBS", "VolumeReadOps", dims, window);
  auto writes = get_average_and_max("AWS/EBS", "VolumeWriteOps", dims, window);
  // Each half is the mean of the Average statistic over the window, and is empty on its own when
  // its metric had no data or could not be read.
  return {reads.first, writes.first};
}

}  // namespace drossmark::providers::aws::cloudwatch
