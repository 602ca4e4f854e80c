/*
 * Predicts the AWS calls of a scan from what the rules declare and prices them, without running a
 * rule. plan() expands each rule into region and account pairs, turns every declared call into a
 * JSON entry and gathers counts, costs, permissions and notes on the way; is_billable() and
 * call_cost() supply the flag and the price. Shared calls are counted once by means of sets that
 * live for a single plan() run, so the order of the rules decides which entry carries the count.
 * to_dict() and to_json() only render the finished plan.
 */
#include "drossmark/core/rehearsal.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>
#include <tuple>
#include <unordered_set>

#include "drossmark/core/detector_core.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::core::rehearsal {
namespace {
const char* DEFAULT_GLOBAL_REGION = "us-east-1";

Json note_of(const std::string& rule_id, const ApiCallDescriptor& d) {
  Json n = Json::object();
  n["rule_id"] = rule_id;
  n["service"] = d.service();
  n["operation"] = d.operation();
  n["pattern"] = d.call_pattern();
  n["note"] = d.note();
  return n;
}

// Starts from an explicit array so that an empty list is written as [] and not as null.
Json strings(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}
}  // namespace

// The function-local static is built on first use and lives until the program ends, so callers may
// keep the reference.
const ApiCallDescriptor& account_identity_call() {
  static const ApiCallDescriptor call("sts", "get_caller_identity", PER_ACCOUNT, 1,
                                      "Resolve account ID (once per account, shared by every rule)");
  return call;
}

bool is_account_identity_call(const ApiCallDescriptor& d) {
  return d.service() == "sts" && d.operation() == "get_caller_identity";
}

// Computes nothing: calls and notes are already JSON values made by plan(), and the costs are
// already rounded there.
Json DryRunPlan::to_dict() const {
  Json entries = Json::array();
  for (const auto& e : api_calls) {
    Json calls = Json::array();
    for (const auto& c : e.calls) calls.push_back(c);
    Json entry = Json::object();
    entry["rule_id"] = e.rule_id;
    entry["region"] = e.region;
    entry["account_id"] = e.account_id;
    entry["calls"] = std::move(calls);
    entries.push_back(std::move(entry));
  }
  Json notes = Json::array();
  for (const auto& n : summary.per_resource_calls) notes.push_back(n);
  Json s = Json::object();
  s["total_fixed_calls"] = summary.total_fixed_calls;
  s["per_resource_calls"] = std::move(notes);
  s["billable_services"] = strings(summary.billable_services);
  s["required_permissions"] = strings(summary.required_permissions);
  s["estimated_min_cost_usd"] = summary.estimated_min_cost_usd;
  s["estimated_max_cost_usd"] = summary.estimated_max_cost_usd;

  Json d = Json::object();
  d["rehearsal"] = rehearsal;
  d["profile"] = profile;
  d["rule_count"] = rule_count;
  d["regions"] = strings(regions);
  d["accounts"] = strings(accounts);
  d["api_calls"] = std::move(entries);
  d["summary"] = std::move(s);
  return d;
}

std::string DryRunPlan::to_json() const {
  return json_text(to_dict(), JsonStyle::Indent2);
}

DryRunPlanner::DryRunPlanner(std::vector<RulePtr> rules, std::vector<std::string> regions,
                             std::optional<std::vector<std::string>> accounts, std::string profile,
                             std::optional<CostModel> cost_model)
    : rules_(std::move(rules)),
      regions_(std::move(regions)),
      accounts_(accounts && !accounts->empty() ? std::move(*accounts) : std::vector<std::string>{"unknown"}),
      profile_(std::move(profile)),
      cost_model_(std::move(cost_model)) {}

// A cost-model entry makes a call billable whatever its price, and the model can only add to the
// built-in cases, not remove one. The flag is independent of call_cost(): without a model,
// get_metric_statistics is billable yet costs 0.
bool DryRunPlanner::is_billable(const std::string& service, const std::string& operation) const {
  if (cost_model_ && !cost_model_->empty() && cost_model_->count({service, operation})) return true;
  if (service == "cloudwatch" && operation == "get_metric_statistics") return true;
  if (service == "ce") return true;
  if (service == "athena" && operation == "start_query_execution") return true;
  return false;
}

double DryRunPlanner::call_cost(const std::string& service, const std::string& operation,
                                long long count) const {
  if (!cost_model_ || cost_model_->empty()) return 0.0;
  auto it = cost_model_->find({service, operation});
  // Tested before the object check, so that a null or empty entry means "no charge" instead of
  // throwing.
  if (it == cost_model_->end() || it->second.is_null() || it->second.empty()) return 0.0;
  const Json& entry = it->second;
  if (!entry.is_object())
    throw std::invalid_argument("cost model entry for " + service + "." + operation + " is not an object");
  double price = 0.0;
  if (entry.contains("cost_per_request")) {
    const Json& p = entry["cost_per_request"];
    if (!p.is_number() || p.is_boolean())
      throw std::invalid_argument("cost model cost_per_request for " + service + "." + operation +
                                  " is not a number");
    price = p.get<double>();
    // Costs must not be negative: plan() adds the per-resource bounds to the maximum alone, and a
    // negative one could push it below the minimum.
    if (!std::isfinite(price) || price < 0.0)
      throw std::invalid_argument("cost model cost_per_request for " + service + "." + operation +
                                  " is not a price of 0 or more");
  }
  // The free tier is taken off each computation anew (per call entry), never from a running total.
  double charged = 0.0;
  if (entry.contains("free_tier")) {
    const Json& f = entry["free_tier"];
    if (!f.is_number() || f.is_boolean())
      throw std::invalid_argument("cost model free_tier for " + service + "." + operation +
                                  " is not a number");
    // A whole-number tier is subtracted in integers, a fractional one in doubles. With 100 calls,
    // a tier of 40 and a price of 0.01, 60 calls are charged and the result is 0.6; a count below
    // the tier is cut to 0, never a credit.
    if (f.is_number_float()) {
      double c = static_cast<double>(count) - f.get<double>();
      charged = c > 0 ? c : 0.0;
    } else {
      long long c = count - f.get<long long>();
      charged = c > 0 ? static_cast<double>(c) : 0.0;
    }
  } else {
    charged = count > 0 ? static_cast<double>(count) : 0.0;
  }
  return charged * price;
}

DryRunPlan DryRunPlanner::plan() const {
  // Everything is gathered in locals, so an exception midway leaves the planner unchanged and a
  // later call starts counting afresh.
  std::vector<RuleDryRunEntry> entries;
  long long total_fixed = 0;
  std::vector<Json> notes;
  std::set<std::string> billable;
  std::set<std::string> permissions;
  double min_cost = 0.0;
  double max_cost = 0.0;
  // (account, service, operation) of the per-account calls already counted.
  std::set<std::tuple<std::string, std::string, std::string>> per_account_done;
  // (account, region, service, operation) of the shared per-region reads already counted.
  std::set<std::tuple<std::string, std::string, std::string, std::string>> per_region_done;

  for (const auto& rule : rules_) {
    if (!rule) throw std::invalid_argument("dry-run planner was given no rule");
    // Taken before the pairs are formed: a regional rule still lists its permissions when no
    // region was given and it gets no entry.
    for (const auto& p : rule->required_permissions()) permissions.insert(p);

    std::vector<std::pair<std::string, std::string>> pairs;
    // A global rule runs once per account, not once per region: with 3 regions and 2 accounts it
    // gets 2 pairs where a regional rule gets 6. The first region serves as its label, or the
    // default one, so the rule shows up even with an empty region list.
    if (rule->is_global()) {
      const std::string region = regions_.empty() ? std::string(DEFAULT_GLOBAL_REGION) : regions_.front();
      for (const auto& account : accounts_) pairs.emplace_back(region, account);
    } else {
      for (const auto& region : regions_)
        for (const auto& account : accounts_) pairs.emplace_back(region, account);
    }

    for (const auto& [region, account] : pairs) {
      RuleDryRunEntry entry{.rule_id = rule->rule_id(), .region = region, .account_id = account};
      for (const auto& d : rule->api_calls()) {
        const bool is_billable_call = is_billable(d.service(), d.operation());
        if (is_billable_call) billable.insert(d.service());
        Json call = Json::object();
        call["service"] = d.service();
        call["operation"] = d.operation();
        const bool per_account = d.call_pattern() == PER_ACCOUNT || d.call_pattern() == PER_ACCOUNT_SHARED;
        const bool per_region = d.call_pattern() == PER_REGION_SHARED;
        // Any pattern not named here lands in the else branch and is treated as per-resource, so a
        // misspelt one raises the maximum cost instead of throwing.
        if (d.call_pattern() == "fixed" || per_account || per_region) {
          if (!d.fixed_count())
            throw std::invalid_argument("rule " + rule->rule_id() + " declares the fixed call " +
                                        d.service() + "." + d.operation() + " without a count");
          // A per-account call is made once for all the rule runs of the account, a shared per-region
          // read once for all the rule runs of the account's region.
          const bool first = per_account   ? per_account_done.emplace(account, d.service(), d.operation()).second
                             : per_region ? per_region_done.emplace(account, region, d.service(), d.operation()).second
                                          : true;
          // Repeats stay in the plan with count 0 and cost 0. If two regional rules declare the
          // identity call for 2 regions and 1 account, the four entries show 1, 0, 0, 0 and the
          // total grows by 1.
          const long long count = first ? *d.fixed_count() : 0;
          total_fixed += count;
          const double cost = call_cost(d.service(), d.operation(), count);
          // Both bounds get the same amount; only the per-resource branch widens the gap between
          // them.
          min_cost += cost;
          max_cost += cost;
          call["estimated_count"] = count;
          call["billable"] = is_billable_call;
          // A zero cost is written as the whole number 0; a positive one as a (possibly 0.0) double.
          call["cost_usd"] = cost > 0 ? Json(round_half_even(cost, 6)) : Json(0);
        } else {
          notes.push_back(note_of(rule->rule_id(), d));
          // Added for every region and account, although the note is printed once: 2 regions and 1
          // account assume 100 calls each, with the free tier taken off each hundred.
          max_cost += call_cost(d.service(), d.operation(), PER_RESOURCE_UPPER_BOUND);
          call["estimated_count"] = "varies";
          call["billable"] = is_billable_call;
          call["note"] = d.note();
        }
        entry.calls.push_back(std::move(call));
      }
      entries.push_back(std::move(entry));
    }
  }

  // One note per rule, service and operation however many regions and accounts repeat it.
  std::vector<Json> unique_notes;
  std::unordered_set<std::string> seen;
  for (auto& n : notes) {
    // The key is a separate string built before n is moved from. It leaves out the pattern, so if
    // a rule declares one operation under two per-resource patterns, the first note is kept.
    std::string key = n["rule_id"].get<std::string>() + ":" + n["service"].get<std::string>() + ":" +
                      n["operation"].get<std::string>();
    if (seen.insert(key).second) unique_notes.push_back(std::move(n));
  }

  // Prices near the largest double overflow once multiplied and summed: no figure to print.
  if (!std::isfinite(min_cost) || !std::isfinite(max_cost))
    throw std::invalid_argument("the cost model's prices give a cost too large to count");

  // Filled once all checks have passed. The local lists are moved in, while regions_ and accounts_
  // are copied because the planner may be asked for another plan.
  DryRunPlan plan;
  plan.rehearsal = true;
  plan.profile = profile_;
  plan.rule_count = static_cast<long long>(rules_.size());
  plan.regions = regions_;
  plan.accounts = accounts_;
  plan.api_calls = std::move(entries);
  // Totals are rounded once, from the unrounded sums: three calls at 0.00004 give 0.00012 and are
  // stored as 0.0001, where rounding each to 4 decimals first would give 0.
  plan.summary = DryRunSummary{
      .total_fixed_calls = total_fixed,
      .per_resource_calls = std::move(unique_notes),
      .billable_services = {billable.begin(), billable.end()},
      .required_permissions = {permissions.begin(), permissions.end()},
      .estimated_min_cost_usd = round_half_even(min_cost, 4),
      .estimated_max_cost_usd = round_half_even(max_cost, 4),
  };
  return plan;
}

}  // namespace drossmark::core::rehearsal
