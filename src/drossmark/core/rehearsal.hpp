#pragma once
// Declared AWS calls of each rule, and the dry-run planner that lists them before a scan.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "drossmark/util/json.hpp"

namespace drossmark::core::detector_core {
class BaseRule;
}

namespace drossmark::core::rehearsal {

// One kind of AWS call a rule's scan makes. Immutable; compared and hashed by value.
// operation is the snake_case SDK name ("describe_volumes").
class ApiCallDescriptor {
 public:
  ApiCallDescriptor(std::string service, std::string operation, std::string call_pattern = "fixed",
                    std::optional<int> fixed_count = 1, std::string note = "")
      : service_(std::move(service)),
        operation_(std::move(operation)),
        call_pattern_(std::move(call_pattern)),
        fixed_count_(fixed_count),
        note_(std::move(note)) {}

  const std::string& service() const { return service_; }
  const std::string& operation() const { return operation_; }
  const std::string& call_pattern() const { return call_pattern_; }
  const std::optional<int>& fixed_count() const { return fixed_count_; }
  const std::string& note() const { return note_; }

  bool operator==(const ApiCallDescriptor& o) const {
    return std::tie(service_, operation_, call_pattern_, fixed_count_, note_) ==
           std::tie(o.service_, o.operation_, o.call_pattern_, o.fixed_count_, o.note_);
  }
  bool operator<(const ApiCallDescriptor& o) const {
    return std::tie(service_, operation_, call_pattern_, fixed_count_, note_) <
           std::tie(o.service_, o.operation_, o.call_pattern_, o.fixed_count_, o.note_);
  }

 private:
  std::string service_, operation_, call_pattern_;
  std::optional<int> fixed_count_;
  std::string note_;
};

// The pattern of a call made once per scanned account however many rules and regions declare it: the
// account's identity (STS GetCallerIdentity), which the runner reads once per account session and hands
// to every rule run of that account. The planner counts its fixed_count once per account.
inline constexpr const char* PER_ACCOUNT = "per_account";

// The patterns of the reference map's reads (drossmark/references): each source is read once per region
// of an account (PER_REGION_SHARED) or once per account for a global service (PER_ACCOUNT_SHARED),
// however many rules declare it. The planner counts its fixed_count in the first entry of the account
// (and region) that declares it, 0 in the later ones.
inline constexpr const char* PER_REGION_SHARED = "per_region_shared";
inline constexpr const char* PER_ACCOUNT_SHARED = "per_account_shared";

// The account-id look-up as the rules declare it ("sts", "get_caller_identity", PER_ACCOUNT, 1).
const ApiCallDescriptor& account_identity_call();
// Whether d names the account-id look-up (STS GetCallerIdentity), whatever pattern and note it carries.
bool is_account_identity_call(const ApiCallDescriptor& d);

// ---------------------------------------------------------------------------------------------------
// Dry-run planner: every AWS call a scan would make, with permissions and cost bounds, without calling
// AWS or running any rule.

// Upper bound of calls assumed for a per-resource call when costing the maximum.
inline constexpr int PER_RESOURCE_UPPER_BOUND = 100;

// The calls of one rule in one region for one account.
struct RuleDryRunEntry {
  std::string rule_id;
  std::string region;
  std::string account_id;
  // One call entry per declared call, in declaration order. Fixed call: {"service", "operation",
  // "estimated_count" (int), "billable", "cost_usd" (rounded to 6 decimals when > 0, else the int 0)}.
  // A per-account call has the fixed shape: its count in the account's first entry that declares it,
  // 0 in the account's later entries (their rule runs reuse the answer).
  // Per-resource call: {"service", "operation", "estimated_count": "varies", "billable", "note"}.
  std::vector<Json> calls;
  bool operator==(const RuleDryRunEntry&) const = default;
};

struct DryRunSummary {
  long long total_fixed_calls = 0;
  // One note per distinct rule id, service and operation, first seen first:
  // {"rule_id", "service", "operation", "pattern", "note"}.
  std::vector<Json> per_resource_calls;
  std::vector<std::string> billable_services;     // sorted, distinct
  std::vector<std::string> required_permissions;  // sorted, distinct
  double estimated_min_cost_usd = 0.0;            // fixed calls only, rounded to 4 decimals
  double estimated_max_cost_usd = 0.0;            // plus per-resource upper bounds, rounded to 4 decimals
  bool operator==(const DryRunSummary&) const = default;
};

struct DryRunPlan {
  bool rehearsal = true;
  std::string profile;
  long long rule_count = 0;
  std::vector<std::string> regions;
  std::vector<std::string> accounts;
  std::vector<RuleDryRunEntry> api_calls;
  DryRunSummary summary;

  Json to_dict() const;
  // The plan as JSON text indented by 2, members in field order, no trailing line break.
  std::string to_json() const;
  bool operator==(const DryRunPlan&) const = default;
};

// Keyed by (service, operation) as spelled in ApiCallDescriptor; each value a JSON object with the
// optional members "cost_per_request" (USD per call, 0.0 when absent) and "free_tier" (calls that cost
// nothing, 0 when absent).
using CostModel = std::map<std::pair<std::string, std::string>, Json>;

class DryRunPlanner {
 public:
  using RulePtr = std::shared_ptr<const detector_core::BaseRule>;

  // accounts none or empty: ["unknown"]. profile changes nothing but the plan's "profile".
  DryRunPlanner(std::vector<RulePtr> rules, std::vector<std::string> regions,
                std::optional<std::vector<std::string>> accounts = std::nullopt,
                std::string profile = "quick", std::optional<CostModel> cost_model = std::nullopt);

  // A fresh plan each call. A "fixed" descriptor without a count, or a cost-model entry whose values
  // are not numbers, throws std::invalid_argument (no partial plan).
  DryRunPlan plan() const;

  bool is_billable(const std::string& service, const std::string& operation) const;
  double call_cost(const std::string& service, const std::string& operation, long long count) const;

 private:
  std::vector<RulePtr> rules_;
  std::vector<std::string> regions_;
  std::vector<std::string> accounts_;
  std::string profile_;
  std::optional<CostModel> cost_model_;
};

}  // namespace drossmark::core::rehearsal

template <>
struct std::hash<drossmark::core::rehearsal::ApiCallDescriptor> {
  std::size_t operator()(const drossmark::core::rehearsal::ApiCallDescriptor& d) const noexcept {
    std::size_t h = std::hash<std::string>{}(d.service());
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(std::hash<std::string>{}(d.operation()));
    mix(std::hash<std::string>{}(d.call_pattern()));
    mix(d.fixed_count() ? std::hash<int>{}(*d.fixed_count()) : 0x51ed);
    mix(std::hash<std::string>{}(d.note()));
    return h;
  }
};
