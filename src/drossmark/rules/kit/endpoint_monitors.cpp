/*
 * Indexes a region's monitoring schedules by endpoint, so that a rule can look up what watches an
 * endpoint without listing them again.
 */
#include "drossmark/rules/kit/endpoint_monitors.hpp"

namespace drossmark::rules::kit {

std::shared_ptr<const std::map<std::string, std::vector<std::string>>> endpoint_monitoring_schedules(
    const Scan& s) {
  using Index = std::map<std::string, std::vector<std::string>>;
  return s.shared<Index>("sagemaker:endpoint-monitoring-schedules", [&] {
    Index index;
    for (const Json& page : s.client("sagemaker")->paginate_all("ListMonitoringSchedules"))
      for (const Json& schedule : members(page, "MonitoringScheduleSummaries")) {
        const std::string endpoint = json_string(schedule, "EndpointName").value_or("");
        // A schedule without an endpoint name cannot be tied to one, so it is left out of the
        // index.
        if (endpoint.empty()) continue;
        // Several schedules on one endpoint accumulate in listing order; one without a status
        // reads "unknown".
        index[endpoint].push_back(json_string(schedule, "MonitoringScheduleName").value_or("") + " (" +
                                  json_string(schedule, "MonitoringScheduleStatus").value_or("unknown") + ")");
      }
    return index;
  });
}

}  // namespace drossmark::rules::kit
