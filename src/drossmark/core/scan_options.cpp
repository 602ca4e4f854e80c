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
}  // namespace drossmark::core
