/*
 * Reduces CloudWatch datapoints to a sum or a list of values, and builds the texts under which a
 * failed metric read is logged and recorded.
 */
#include "drossmark/rules/kit/metrics.hpp"

#include "drossmark/util/log.hpp"
#include "drossmark/util/screen_text.hpp"

namespace drossmark::rules::kit {

double sum_of(const Json& datapoints, const std::string& statistic) {
  double total = 0.0;
  // Input that is not an array also gives 0, so the total alone cannot tell missing data from real
  // zero activity.
  if (!datapoints.is_array()) return total;
  for (const Json& dp : datapoints)
    if (auto v = json_number(dp, statistic)) total += *v;
  return total;
}

// Unlike with sum_of, the size of the result shows how many datapoints had the statistic: three
// datapoints, one without it, give two values.
std::vector<double> values_of(const Json& datapoints, const std::string& statistic) {
  std::vector<double> out;
  if (!datapoints.is_array()) return out;
  for (const Json& dp : datapoints)
    if (auto v = json_number(dp, statistic)) out.push_back(*v);
  return out;
}

void warn_skipped(const std::string& logger, std::string_view rule_id, std::string_view kind,
                  std::string_view id, std::string_view call, std::string_view unknown) {
  log::get(logger)->warn("{}: skipped {} {}: {} failed, so its {} is unknown", rule_id, kind, screen_line(id), call,
                         unknown);
}

std::string metric_call(std::string_view metric_namespace, std::string_view metric) {
  return "CloudWatch GetMetricStatistics for " + std::string(metric_namespace) + "/" + std::string(metric);
}

std::string metric_operation(std::string_view metric_namespace, std::string_view metric) {
  return "cloudwatch:GetMetricStatistics " + std::string(metric_namespace) + "/" + std::string(metric);
}

}  // namespace drossmark::rules::kit
