#pragma once
// CloudWatch activity reads of the idle rules: datapoint sums and values, the names of a metric call,
// and the warning of a resource skipped because a look-up failed (a failed read is no evidence of
// idleness). Not here: recording the failure with the rule run (Scan::absorb_failure in
// scan_context.hpp).
#include <string>
#include <string_view>
#include <vector>

#include "drossmark/util/json.hpp"

namespace drossmark::rules::kit {

// The sum of statistic over CloudWatch datapoints; a datapoint without it adds 0, none gives 0.
double sum_of(const Json& datapoints, const std::string& statistic = "Sum");
// The values of statistic in datapoint order; datapoints without it are left out.
std::vector<double> values_of(const Json& datapoints, const std::string& statistic);

// One warning on the rule's logger: "<rule id>: skipped <kind> <id>: <call> failed, so its <unknown>
// is unknown", e.g. "AWS-DDB-001: skipped DynamoDB table t: CloudWatch GetMetricStatistics for
// AWS/DynamoDB/ConsumedReadCapacityUnits failed, so its activity is unknown".
void warn_skipped(const std::string& logger, std::string_view rule_id, std::string_view kind,
                  std::string_view id, std::string_view call, std::string_view unknown);
// "CloudWatch GetMetricStatistics for <namespace>/<metric>": the call named by warn_skipped.
std::string metric_call(std::string_view metric_namespace, std::string_view metric);
// "cloudwatch:GetMetricStatistics <namespace>/<metric>": the operation a failed metric read records
// with Scan::absorb_failure.
std::string metric_operation(std::string_view metric_namespace, std::string_view metric);

}  // namespace drossmark::rules::kit
