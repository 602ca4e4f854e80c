// Imports, CUR repricing, overlap marking and scoring over the whole scan (enrich.hpp).
#include "drossmark/scan/enrich.hpp"

#include <map>
#include <set>

#include "drossmark/core/overlap.hpp"
#include "drossmark/core/priority.hpp"
#include "drossmark/ingestion/rightsizing_feed.hpp"
#include "drossmark/ingestion/savings_feed.hpp"
#include "drossmark/pricing/cur/cur_querier.hpp"
#include "drossmark/pricing/cur/enricher.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::scan::enrich {
namespace {
void import_recommendations(const ScanRequest& req, const identity::Identity& id,
                            const identity::Regions& regions, RunOutcome& outcome,
                            std::vector<FailedImport>& failed) {
  if (req.import_compute_optimizer) {
    std::vector<ingestion::rightsizing_feed::ImportFailure> failures;
    auto imported = ingestion::rightsizing_feed::ComputeOptimizerClient(id.session)
                        .ingest(req.tenant_id, regions.listed, &failures);
    outcome.findings.insert(outcome.findings.end(), imported.begin(), imported.end());
    for (auto& f : failures) failed.push_back({"compute-optimizer", f.region, f.error});
  }
  if (req.import_cost_optimization_hub) {
    std::optional<std::string> failure;
    auto imported =
        ingestion::savings_feed::CostOptimizationHubClient(id.session).ingest(req.tenant_id, 1000, &failure);
    outcome.findings.insert(outcome.findings.end(), imported.begin(), imported.end());
    if (failure) failed.push_back({"cost-optimization-hub", "", *failure});
  }
}

void reprice_from_cur(const ScanRequest& req, const identity::Identity& id, RunOutcome& outcome,
                      std::vector<FailedImport>& failed) {
  if (!req.cur_database) return;
  try {
    pricing::cur::cur_querier::AthenaClient athena(*id.session, *req.cur_database, *req.cur_table,
                                                   req.athena_output, id.home_region);
    pricing::cur::enricher::enrich_findings_with_cur(outcome.findings, athena);
  } catch (const std::exception& e) {
    failed.push_back(
        {"cur", id.home_region,
         std::string("CUR repricing failed; the findings keep their list-price estimates: ") + e.what()});
  }
}

// Each account's findings and waste over the scan's final findings (imports added, CUR repricing
// done, overlaps marked), each dollar once, so the accounts add up to the scan's total in a single
// account's scan as in an organization's. An imported finding of an account the runs did not list
// gets a summary of its own.
void total_accounts(RunOutcome& outcome) {
  struct Tally {
    long long count = 0;
    double waste = 0.0;
  };
  std::vector<std::string> order;
  std::map<std::string, Tally> tallies;
  for (const auto& f : outcome.findings) {
    auto [it, added] = tallies.try_emplace(f.account_id);
    if (added) order.push_back(f.account_id);
    ++it->second.count;
    it->second.waste += core::overlap::counted_monthly_waste(f);
  }
  std::set<std::string> summarised;
  for (auto& summary : outcome.account_summaries) {
    const std::string id = json_string(summary, "account_id").value_or("");
    summarised.insert(id);
    const Tally t = tallies.count(id) ? tallies[id] : Tally{};
    summary["finding_count"] = t.count;
    summary["monthly_waste_usd"] = round_half_even(t.waste, 2);
  }
  for (const auto& id : order)
    if (!summarised.count(id))
      outcome.account_summaries.push_back({{"account_id", id},
                                           {"finding_count", tallies[id].count},
                                           {"monthly_waste_usd", round_half_even(tallies[id].waste, 2)}});
}
}  // namespace

std::vector<FailedImport> enrich_and_score(const ScanRequest& req, const identity::Identity& id,
                                           const identity::Regions& regions, RunOutcome& outcome) {
  // Additions and repricing come before scoring, so priorities see the final amounts.
  std::vector<FailedImport> failed;
  import_recommendations(req, id, regions, outcome, failed);
  reprice_from_cur(req, id, outcome, failed);
  // Once more over the whole scan: imported recommendations can price what a rule priced, and
  // repricing can change which of two proposals is the larger.
  core::overlap::mark_overlaps(outcome.findings);
  core::priority::PriorityEngine().score_batch(outcome.findings);
  total_accounts(outcome);
  return failed;
}

}  // namespace drossmark::scan::enrich
