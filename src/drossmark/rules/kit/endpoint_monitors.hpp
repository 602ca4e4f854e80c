#pragma once
// The SageMaker model-monitoring schedules of one region, by the endpoint they watch: a schedule's runs
// read the endpoint's captured traffic, and fail once the endpoint is gone. Read once per account scan
// and region (Scan::shared).
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "drossmark/rules/kit/scan_context.hpp"

namespace drossmark::rules::kit {

// Endpoint name -> "<schedule name> (<status>)" of every monitoring schedule of the region
// (SageMaker ListMonitoringSchedules, every page). Throws the AWS error of a failed read.
std::shared_ptr<const std::map<std::string, std::vector<std::string>>> endpoint_monitoring_schedules(
    const Scan& s);

}  // namespace drossmark::rules::kit
