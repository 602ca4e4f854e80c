#pragma once
// The named options every rule's scan receives (each rule call gets its own copy).
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "drossmark/util/time.hpp"

namespace drossmark::exemptions::label_waiver {
class ExemptionChecker;
}
namespace drossmark::pricing::cost_estimator {
class CostEstimator;
}

namespace drossmark::core {

class SharedReads;

using Thresholds = std::map<std::string, std::map<std::string, double>>;

// A look-up that failed inside a rule run which absorbed it and went on (a listing, a tag read, a
// metric read, a dependency check, a Cost Explorer or reservation read). A failed look-up is never
// evidence of waste: what it would have judged is left out, and the scan is partial.
struct LookupFailure {
  std::string rule_id;
  std::string account_id;
  std::string region;
  std::string operation;   // the call that failed, e.g. "ec2:DescribeReservedInstances"
  std::string error_code;  // the AWS error code ("AccessDenied"), or the kind of failure ("TransportError")
  std::optional<long long> unjudged;  // resources left unjudged because of it, when known
  // For a refused read, why AWS said it refused ("explicit deny in a service control policy", "no
  // identity-based policy allows it"); "" when it did not say or the read failed otherwise.
  std::string denied_by = "";
};

// Where a rule run records its absorbed failures. One per rule run; a repeat of the same
// (rule, account, region, operation, error code) adds to the first one's unjudged count instead of
// making a new entry, so one denied tag call per resource reads as one failure of N resources.
class LookupFailureLog {
 public:
  LookupFailureLog() = default;
  // Copies and moves are for set-up, before any rule run shares the log.
  LookupFailureLog(const LookupFailureLog& other) : items_(other.items()) {}
  LookupFailureLog& operator=(const LookupFailureLog& other) {
    if (this != &other) {
      auto copy = other.items();
      std::lock_guard lock(mu_);
      items_ = std::move(copy);
    }
    return *this;
  }
  void add(LookupFailure failure);
  std::vector<LookupFailure> items() const;
  bool empty() const;

 private:
  mutable std::mutex mu_;
  std::vector<LookupFailure> items_;
};

// Resources that rule runs left out because their owners tagged them so: an exemption date still
// ahead, or a parking tag. Each resource counts once, however many checks skipped it.
struct SkippedResources {
  long long exempt = 0;
  long long parked = 0;
  long long total() const { return exempt + parked; }
  SkippedResources& operator+=(const SkippedResources& other) {
    exempt += other.exempt;
    parked += other.parked;
    return *this;
  }
  bool operator==(const SkippedResources&) const = default;
};

// Where rule runs note what they skipped, by resource (account, region, resource id): five checks that
// skip one parked bucket note one parked resource. A rule may check resources from several threads.
class SkipCounter {
 public:
  using Key = std::tuple<std::string, std::string, std::string>;  // account, region, resource id

  SkipCounter() = default;
  // Copies are for set-up and for reading a finished run's notes.
  SkipCounter(const SkipCounter& other);
  SkipCounter& operator=(const SkipCounter& other);

  void add_exempt(std::string account_id, std::string region, std::string resource_id);
  void add_parked(std::string account_id, std::string region, std::string resource_id);
  // What another counter noted (a finished rule run's), added to this one's.
  void add(const SkipCounter& other);
  // Each resource once: one some check found exempt counts as exempt, even where another check skipped
  // it as parked (exemption is asked first).
  SkippedResources counts() const;

 private:
  mutable std::mutex mu_;
  std::set<Key> exempt_;
  std::set<Key> parked_;
};

inline constexpr double DEFAULT_TIME_LIMIT_HOURS = 6;

struct ScanOptions {
  std::optional<Timestamp> scan_time;  // default: now, UTC
  const exemptions::label_waiver::ExemptionChecker* exemption_checker = nullptr;
  const pricing::cost_estimator::CostEstimator* cost_estimator = nullptr;
  std::optional<std::string> account_id;  // default "unknown"
  Thresholds thresholds;
  std::optional<int> lookback_days;  // default 30 (Savings Plans rules)
  // The account id the runner read from this very session's STS identity: rules take it instead of
  // asking STS again (the answer cannot change within a session), also those that set the account_id
  // option aside because their account must come from STS.
  std::optional<std::string> account_id_from_session;
  // The rule run's record of absorbed look-up failures (set by the runner; none: nothing is recorded).
  LookupFailureLog* lookup_failures = nullptr;
  // The rule run's count of resources skipped as exempt or parked (set by the runner; none: not counted).
  SkipCounter* skipped = nullptr;
  // Set by the organization scanner for every account it scans. Cost Explorer in the management
  // account answers for the whole organization, so rules that read it limit their figures to the
  // scanned account (LINKED_ACCOUNT): each account's spend and commitments are then counted once.
  bool organization_scan = false;
  // The account's look-ups shared between rule runs, per region (set by the runner for each account it
  // scans; none: each rule run keeps its own).
  SharedReads* shared_reads = nullptr;
  // The bucket the scan writes its own history to (the S3 scan store): the system's own output, never
  // a finding of a bucket rule.
  std::optional<std::string> scan_store_bucket;
  // The time limit of one account's scan, in hours (the runner's SharedReads deadline): reads still
  // going then are cut short and what they could name is unknown. Each read's own time follows its
  // requests at AWS's rates; this bounds them all.
  double time_limit_hours = DEFAULT_TIME_LIMIT_HOURS;

  // The scan time, or now (UTC) from the default clock when not given.
  Timestamp scan_time_or_now() const;
  std::string account_id_or_unknown() const { return account_id.value_or("unknown"); }
  // thresholds[rule_id][name] when present, else the default.
  double threshold(const std::string& rule_id, const std::string& name, double default_value) const;
};

}  // namespace drossmark::core
