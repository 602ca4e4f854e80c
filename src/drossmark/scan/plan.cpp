// The dry run's plan of AWS calls, permissions and costs (plan.hpp).
#include "drossmark/scan/plan.hpp"

#include <stdexcept>

#include "drossmark/core/rehearsal.hpp"
#include "drossmark/scan/errors.hpp"
#include "drossmark/scan/identity.hpp"
#include "drossmark/scan/policy.hpp"
#include "drossmark/core/region_codes.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::scan::plan {
namespace {
using errors::UsageError;
using core::region_codes::default_enabled_regions;

std::vector<std::string> planned_regions(const ScanRequest& req, const services::Services& services,
                                         const Notes& note) {
  std::vector<std::string> regions = req.regions.regions;
  if (req.regions.all) {
    regions = default_enabled_regions();
    note("Planning the " + std::to_string(regions.size()) +
         " regions AWS enables by default; the account may have enabled others.");
  } else if (regions.empty()) {
    std::optional<std::string> configured;
    try {
      configured = services.configured_region({.profile = req.profile});
    } catch (const std::exception&) {
      // A dry run needs no configuration; an unreadable one only leaves the region unknown.
    }
    identity::check_configured_region(configured);
    if (configured) {
      regions = {*configured};
    } else {
      regions = default_enabled_regions();
      note("No region named or configured: planning the " + std::to_string(regions.size()) +
           " regions AWS enables by default.");
    }
  }
  return regions;
}

// Without a cost model nothing is priced. The plan keeps its numbers (callers read numbers: a cost of
// 0 and bounds of 0.0, as the planner gives them) and says in a key of its own, and on the error
// stream, that they are not an estimate.
void leave_unpriced(Json& doc, const Notes& note) {
  long long billable = 0;
  for (const auto& entry : doc["api_calls"])
    for (const auto& call : entry["calls"])
      if (call.value("billable", false)) ++billable;
  doc["summary"]["cost_estimate"] = "not estimated";
  note("Cost not estimated: " +
       counted_text(static_cast<std::size_t>(billable), "billable call", "billable calls") +
       " planned; --cost-model FILE prices them.");
}
}  // namespace

Json make_plan(const ScanRequest& req, const services::Services& services, const Notes& note) {
  const std::vector<std::string> regions = planned_regions(req, services, note);
  std::optional<core::rehearsal::CostModel> cost_model;
  if (req.cost_model) cost_model = core::rehearsal::CostModel(req.cost_model->begin(), req.cost_model->end());
  const core::rehearsal::DryRunPlanner planner(req.rules, regions, std::nullopt, SCAN_PROFILE, cost_model);
  core::rehearsal::DryRunPlan plan;
  try {
    plan = planner.plan();
  } catch (const std::invalid_argument& e) {
    if (req.cost_model) throw UsageError(std::string("--cost-model: ") + e.what());
    throw;
  }
  // The planner knows the rules' actions only; the scan also checks its identity, lists regions and,
  // as asked, reads the organization, CUR and recommendations: one list with `drossmark permissions`.
  plan.summary.required_permissions = policy::required_actions({
      .rules = req.rules,
      .org = req.org,
      .role_name = req.role_name,
      .s3_bucket = req.s3_bucket,
      .cur = req.cur_database.has_value(),
      .import_recommendations = req.import_compute_optimizer || req.import_cost_optimization_hub,
  });
  Json doc = plan.to_dict();
  if (!cost_model) leave_unpriced(doc, note);
  return doc;
}

}  // namespace drossmark::scan::plan
