#pragma once
// Running the rules: on the one account, or on every account of the organization, into one outcome;
// and the refusal of a scan that scanned nothing.
#include "drossmark/core/scan_options.hpp"
#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/scan/identity.hpp"
#include "drossmark/scan/observer.hpp"
#include "drossmark/scan/request.hpp"
#include "drossmark/scan/result.hpp"

namespace drossmark::scan::run {

// What every rule run prices and exempts with, and when the scan took place.
struct RunTools {
  const pricing::cost_estimator::CostEstimator& estimator;
  const exemptions::label_waiver::ExemptionChecker& checker;
  core::ScanOptions options;
  // Where a one-account scan's time limit ends: it began with the checks before the run, so their time
  // counts in it. None: each account's from its own start (an organization's).
  std::optional<Timestamp> deadline = std::nullopt;
};

// The runners' progress goes to the observer, the organization scanner's account lines too. An
// organization with no account left to scan is an error.
RunOutcome run_rules(const ScanRequest& request, const identity::Identity& identity,
                     const identity::Regions& regions, RunTools tools, Observer& observer);

// Not a scan of the account when nothing could run: storing it would record an empty, waste-free
// account. Notes each failure and throws (access refused everywhere: exit code ACCESS).
void refuse_if_nothing_scanned(const ScanRequest& request, const RunOutcome& outcome,
                               const std::string& account_id, Observer& observer);

}  // namespace drossmark::scan::run
