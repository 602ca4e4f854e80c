#include "drossmark/pricing/cur/enricher.hpp"

#include <set>
#include <stdexcept>

#include "drossmark/util/log.hpp"

namespace drossmark::pricing::cur::enricher {
namespace {
using core::schemas::Category;
using core::schemas::Finding;

const char* const MODULE = "drossmark.pricing.cur.enricher";

// Imported recommendations carry the service's own savings figure, computed with the account's rates.
bool is_actual(const Finding& f) { return f.pricing_basis == "actual"; }

// Findings whose waste is the resource's whole cost; for the others the waste is a share of it.
bool waste_is_whole_cost(const Finding& f) { return f.category == Category::IDLE || f.category == Category::ORPHANED; }
}  // namespace

std::vector<Finding>& enrich_findings_with_cur(std::vector<Finding>& findings, cur_querier::CurCostSource& cur_querier,
                                               int lookback_days) {
  if (lookback_days <= 0)
    throw std::invalid_argument("lookback_days must be a positive number of days, got " +
                                std::to_string(lookback_days));
  std::vector<std::string> ids;
  for (const auto& f : findings)
    if (!f.resource_id.empty() && !is_actual(f)) ids.push_back(f.resource_id);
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
    auto it = costs.find(f.resource_id);
    if (it == costs.end()) continue;
    const auto& cost = it->second;
    if (waste_is_whole_cost(f) && repriced.insert(f.resource_id).second) {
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
