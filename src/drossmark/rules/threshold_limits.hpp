#pragma once
// The thresholds a scan may override (`--threshold RULE_ID.NAME=VALUE`) and the values each rule
// accepts for them. The rules check their overrides against this table when they run, and the command
// line checks `--threshold` against it before any AWS call, so the two never disagree.
#include <optional>
#include <string>
#include <vector>

namespace drossmark::rules::threshold_limits {

struct ThresholdLimit {
  std::string rule_id;
  std::string name;
  std::optional<double> above;     // the value must be greater than this
  std::optional<double> at_least;  // ... at least this
  std::optional<double> at_most;   // ... at most this
  bool whole = false;              // ... a whole number
  // What the rule accepts, for messages: "greater than 0", "a whole number of days from 1 to 455".
  std::string accepted;
};

// Every overridable threshold, by rule id then name.
const std::vector<ThresholdLimit>& all();

// The limit of one threshold; nullptr when the rule reads no threshold of that name.
const ThresholdLimit* find(const std::string& rule_id, const std::string& name);

// The names of the thresholds the rule reads (empty for a rule without any).
std::vector<std::string> names_of(const std::string& rule_id);

// Whether the rule takes the value: always a finite number, and within the limit's bounds.
bool accepts(const ThresholdLimit& limit, double value);

}  // namespace drossmark::rules::threshold_limits
