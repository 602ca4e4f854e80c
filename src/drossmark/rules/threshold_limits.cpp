#include "drossmark/rules/threshold_limits.hpp"

#include <cmath>

namespace drossmark::rules::threshold_limits {

const std::vector<ThresholdLimit>& all() {
  // CloudWatch keeps datapoints for 15 months: a SageMaker window longer than 455 days reads nothing more.
  static const std::vector<ThresholdLimit> table = {
      // The days score divides by twice the threshold. Every threshold has an upper bound too: past it
      // a value only hides every resource, or (days far beyond any date, IOPS beyond any volume) runs
      // out of the numbers a date or a count can hold. Ten years is longer than any stop worth a bar.
      {.rule_id = "AWS-EC2-001",
       .name = "idle_days",
       .above = 0.0,
       .at_most = 3650.0,
       .accepted = "greater than 0 and at most 3650 (ten years)"},
      // Operations per second: a negative bar makes no sense (0 reports no volume); no EBS volume
      // does more than 256,000 (io2 Block Express), so a higher bar would call every volume idle.
      {.rule_id = "AWS-EBS-002",
       .name = "io_threshold",
       .at_least = 0.0,
       .at_most = 256000.0,
       .accepted = "a number from 0 to 256000 (the most IOPS an EBS volume has)"},
      // Generation gaps are 1 or more: 0 keeps every older family, a negative gap means nothing, and
      // families count their generations in single digits.
      {.rule_id = "AWS-EC2-004",
       .name = "min_generation_gap",
       .at_least = 0.0,
       .at_most = 10.0,
       .accepted = "a number from 0 to 10"},
      // A window of days: a negative one would keep no reservation at all, and no reservation runs
      // longer than its three-year term.
      {.rule_id = "AWS-RI-002",
       .name = "warning_days",
       .at_least = 0.0,
       .at_most = 1095.0,
       .accepted = "a number of days from 0 to 1095 (the longest reservation term)"},
      {.rule_id = "AWS-SM-002",
       .name = "lookback_days",
       .at_least = 1.0,
       .at_most = 455.0,
       .whole = true,
       .accepted = "a whole number of days from 1 to 455"},
      // A window of no days, or one ending before it starts, lists no training job at all.
      {.rule_id = "AWS-SM-004",
       .name = "lookback_days",
       .above = 0.0,
       .at_most = 3650.0,
       .accepted = "greater than 0 and at most 3650 (ten years)"},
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
