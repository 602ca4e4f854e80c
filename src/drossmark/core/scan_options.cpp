#include "drossmark/core/scan_options.hpp"

namespace drossmark::core {
Timestamp ScanOptions::scan_time_or_now() const {
  return scan_time ? *scan_time : default_clock().now();
}

double ScanOptions::threshold(const std::string& rule_id, const std::string& name, double default_value) const {
  auto rule = thresholds.find(rule_id);
  if (rule == thresholds.end()) return default_value;
  auto it = rule->second.find(name);
  return it == rule->second.end() ? default_value : it->second;
}

void LookupFailureLog::add(LookupFailure failure) {
  std::lock_guard lock(mu_);
  for (auto& known : items_) {
    if (known.rule_id == failure.rule_id && known.account_id == failure.account_id &&
        known.region == failure.region && known.operation == failure.operation &&
        known.error_code == failure.error_code) {
      if (known.unjudged || failure.unjudged) known.unjudged = known.unjudged.value_or(0) + failure.unjudged.value_or(0);
      return;
    }
  }
  items_.push_back(std::move(failure));
}

std::vector<LookupFailure> LookupFailureLog::items() const {
  std::lock_guard lock(mu_);
  return items_;
}

bool LookupFailureLog::empty() const {
  std::lock_guard lock(mu_);
  return items_.empty();
}
}  // namespace drossmark::core
