#pragma once
// The named options every rule's scan receives (each rule call gets its own copy).
#include <map>
#include <optional>
#include <string>

#include "drossmark/util/time.hpp"

namespace drossmark::exemptions::label_waiver {
class ExemptionChecker;
}
namespace drossmark::pricing::cost_estimator {
class CostEstimator;
}

namespace drossmark::core {

using Thresholds = std::map<std::string, std::map<std::string, double>>;

struct ScanOptions {
  std::optional<Timestamp> scan_time;  // default: now, UTC
  const exemptions::label_waiver::ExemptionChecker* exemption_checker = nullptr;
  const pricing::cost_estimator::CostEstimator* cost_estimator = nullptr;
  std::optional<std::string> account_id;  // default "unknown"
  Thresholds thresholds;
  std::optional<int> lookback_days;  // default 30 (Savings Plans rules)

  // The scan time, or now (UTC) from the default clock when not given.
  Timestamp scan_time_or_now() const;
  std::string account_id_or_unknown() const { return account_id.value_or("unknown"); }
  // thresholds[rule_id][name] when present, else the default.
  double threshold(const std::string& rule_id, const std::string& name, double default_value) const;
};

}  // namespace drossmark::core
