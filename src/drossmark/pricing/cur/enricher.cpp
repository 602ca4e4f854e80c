#include "drossmark/pricing/cur/enricher.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>

#include "drossmark/core/overlap.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::pricing::cur::enricher {
namespace {
using core::schemas::Category;
using core::schemas::Finding;

const char* const MODULE = "drossmark.pricing.cur.enricher";

// Imported recommendations carry the service's own savings figure, computed with the account's rates.
bool is_actual(const Finding& f) {
  return f.pricing_basis == "actual";
}

// Findings whose waste is the resource's whole cost; for the others the waste is a share of it.
bool waste_is_whole_cost(const Finding& f) {
  return f.category == Category::IDLE || f.category == Category::ORPHANED;
}

// A stopped instance's own CUR rows hold only the compute hours it ran before it stopped; what it
// still costs is its volumes. Its finding is repriced from the rows of the volumes it names, never
// from the instance's own.
bool priced_by_volumes(const Finding& f) {
  return f.rule_id == "AWS-EC2-001";
}

std::vector<std::string> volume_ids(const Finding& f) {
  std::vector<std::string> ids;
  if (!f.evidence.is_object()) return ids;
  auto it = f.evidence.find("volume_ids");
  if (it == f.evidence.end() || !it->is_array()) return ids;
  for (const auto& v : *it)
    if (v.is_string() && !v.get<std::string>().empty()) ids.push_back(v.get<std::string>());
  return ids;
}

std::string joined_unique(const std::vector<std::string>& texts) {
  std::vector<std::string> seen;
  std::string out;
  for (const auto& t : texts) {
    if (std::find(seen.begin(), seen.end(), t) != seen.end()) continue;
    seen.push_back(t);
    out += (out.empty() ? "" : ",") + t;
  }
  return out;
}

// The finding's resource cost: its own row, or for a stopped instance the sum of its volumes'
// rows when CUR knows every one of them (a partial sum would understate the waste).
std::optional<cur_querier::ResourceCost> cost_of(const Finding& f, const cur_querier::ResourceCosts& costs) {
  if (!priced_by_volumes(f)) {
    auto it = costs.find(f.resource_id);
    if (it == costs.end()) return std::nullopt;
    return it->second;
  }
  const auto ids = volume_ids(f);
  if (ids.empty()) return std::nullopt;
  cur_querier::ResourceCost sum{.resource_id = f.resource_id};
  std::vector<std::string> usage, terms;
  for (const auto& id : ids) {
    auto it = costs.find(id);
    if (it == costs.end()) return std::nullopt;
    sum.blended_cost_monthly += it->second.blended_cost_monthly;
    sum.amortized_cost_monthly += it->second.amortized_cost_monthly;
    usage.push_back(it->second.usage_type);
    terms.push_back(it->second.pricing_term);
  }
  sum.blended_cost_monthly = round_half_even(sum.blended_cost_monthly, 2);
  sum.amortized_cost_monthly = round_half_even(sum.amortized_cost_monthly, 2);
  sum.usage_type = joined_unique(usage);
  sum.pricing_term = joined_unique(terms);
  return sum;
}
}  // namespace

std::vector<Finding>& enrich_findings_with_cur(std::vector<Finding>& findings,
                                               cur_querier::CurCostSource& cur_querier, int lookback_days) {
  if (lookback_days <= 0)
    throw std::invalid_argument("lookback_days must be a positive number of days, got " +
                                std::to_string(lookback_days));
  std::vector<std::string> ids;
  for (const auto& f : findings) {
    if (is_actual(f)) continue;
    if (priced_by_volumes(f)) {
      for (auto& v : volume_ids(f)) ids.push_back(std::move(v));
    } else if (!f.resource_id.empty()) {
      ids.push_back(f.resource_id);
    }
  }
  if (ids.empty()) return findings;

  auto log = log::get(MODULE);
  const cur_querier::ResourceCosts costs = cur_querier.get_resource_costs(ids, lookback_days);
  if (costs.empty()) {
    log->info("No CUR data found for {} resources", ids.size());
    return findings;
  }
  const double total_spend = cur_querier.get_total_spend(lookback_days);

  std::set<std::string> repriced;
  int updated = 0;
  for (auto& f : findings) {
    if (is_actual(f)) continue;
    const auto found = cost_of(f, costs);
    if (!found) continue;
    const auto& cost = *found;
    // Credits and refunds can leave a resource's CUR cost below zero: no amount of waste, so the
    // finding keeps its list-price estimate.
    if (cost.amortized_cost_monthly < 0.0 || cost.blended_cost_monthly < 0.0) {
      log->warn("CUR gives {} a negative monthly cost ({:.2f}); its estimate is kept", f.resource_id,
                cost.amortized_cost_monthly);
      continue;
    }
    // A removal of a resource something still uses saves nothing until that moves off: its bill is
    // no waste.
    if (waste_is_whole_cost(f) && !core::overlap::saves_nothing_while_used(f) &&
        repriced.insert(f.resource_id).second) {
      f.estimated_monthly_waste_usd = cost.amortized_cost_monthly;
      f.adjusted_monthly_waste_usd = cost.amortized_cost_monthly;
      f.pricing_basis = "cur-amortized";
    }
    if (!f.evidence.is_object()) f.evidence = Json::object();
    f.evidence["cur_blended_monthly"] = cost.blended_cost_monthly;
    f.evidence["cur_amortized_monthly"] = cost.amortized_cost_monthly;
    f.evidence["cur_pricing_term"] = cost.pricing_term;
    f.evidence["cur_usage_type"] = cost.usage_type;
    ++updated;
  }
  log->info("CUR enrichment: {}/{} findings updated, total monthly spend ${:.2f}", updated, findings.size(),
            total_spend);
  return findings;
}

}  // namespace drossmark::pricing::cur::enricher
