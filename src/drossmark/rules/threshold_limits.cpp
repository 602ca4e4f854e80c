#include "drossmark/rules/threshold_limits.hpp"

#include <cmath>

namespace drossmark::rules::threshold_limits {

const std::vector<ThresholdLimit>& all() {
  // CloudWatch keeps datapoints for 15 months: a SageMaker window longer than 455 days reads nothing more.
  static const std::vector<ThresholdLimit> table = {
      // The days score divides by twice the threshold.
      {.rule_id = "AWS-EC2-001", .name = "idle_days", .above = 0.0, .accepted = "greater than 0"},
      {.rule_id = "AWS-EBS-002", .name = "io_threshold", .accepted = "any number"},
      {.rule_id = "AWS-EC2-004", .name = "min_generation_gap", .accepted = "any number"},
      // A window of days: a negative one would keep no reservation at all.
      {.rule_id = "AWS-RI-002",
       .name = "warning_days",
       .at_least = 0.0,
       .accepted = "a number of days, 0 or more"},
      {.rule_id = "AWS-SM-002",
       .name = "lookback_days",
       .at_least = 1.0,
       .at_most = 455.0,
       .whole = true,
       .accepted = "a whole number of days from 1 to 455"},
      {.rule_id = "AWS-SM-004", .name = "lookback_days", .accepted = "any number"},
  };
  return table;
}

const ThresholdLimit* find(const std::string& rule_id, const std::string& name) {
  for (const auto& limit : all())
    if (limit.rule_id == rule_id && limit.name == name) return &limit;
  return nullptr;
}

std::vector<std::string> names_of(const std::string& rule_id) {
  std::vector<std::string> names;
  for (const auto& limit : all())
    if (limit.rule_id == rule_id) names.push_back(limit.name);
  return names;
}

bool accepts(const ThresholdLimit& limit, double value) {
  if (!std::isfinite(value)) return false;
  if (limit.above && !(value > *limit.above)) return false;
  if (limit.at_least && value < *limit.at_least) return false;
  if (limit.at_most && value > *limit.at_most) return false;
  if (limit.whole && value != std::trunc(value)) return false;
  return true;
}

}  // namespace drossmark::rules::threshold_limits
