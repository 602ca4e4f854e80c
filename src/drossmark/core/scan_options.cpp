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

namespace drossmark::core {
SkipCounter::SkipCounter(const SkipCounter& other) {
  std::lock_guard lock(other.mu_);
  exempt_ = other.exempt_;
  parked_ = other.parked_;
}

SkipCounter& SkipCounter::operator=(const SkipCounter& other) {
  if (this != &other) {
    SkipCounter copy(other);
    std::lock_guard lock(mu_);
    exempt_ = std::move(copy.exempt_);
    parked_ = std::move(copy.parked_);
  }
  return *this;
}

void SkipCounter::add_exempt(std::string account_id, std::string region, std::string resource_id) {
  std::lock_guard lock(mu_);
  exempt_.emplace(std::move(account_id), std::move(region), std::move(resource_id));
}

void SkipCounter::add_parked(std::string account_id, std::string region, std::string resource_id) {
  std::lock_guard lock(mu_);
  parked_.emplace(std::move(account_id), std::move(region), std::move(resource_id));
}

void SkipCounter::add(const SkipCounter& other) {
  if (this == &other) return;
  const SkipCounter copy(other);
  std::lock_guard lock(mu_);
  exempt_.insert(copy.exempt_.begin(), copy.exempt_.end());
  parked_.insert(copy.parked_.begin(), copy.parked_.end());
}

SkippedResources SkipCounter::counts() const {
  std::lock_guard lock(mu_);
  long long parked = 0;
  for (const auto& key : parked_)
    if (!exempt_.contains(key)) ++parked;
  return {.exempt = static_cast<long long>(exempt_.size()), .parked = parked};
}
}  // namespace drossmark::core
