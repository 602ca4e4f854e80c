// The scan road, step by step: read run_scan top to bottom to follow a scan (road.hpp).
#include "drossmark/scan/road.hpp"

#include "aws/pagination.hpp"
#include "aws/retry_notices.hpp"

#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/output/coverage.hpp"
#include "drossmark/providers/aws/fleet_sweeper.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/scan/checks.hpp"
#include "drossmark/scan/enrich.hpp"
#include "drossmark/scan/envelope.hpp"
#include "drossmark/scan/identity.hpp"
#include "drossmark/scan/run.hpp"
#include "drossmark/scan/stores.hpp"
#include "drossmark/util/log.hpp"

namespace drossmark::scan {
namespace {
// The scored outcome as one envelope with its narrative, and what the store and the summary need.
ScanResult describe(const ScanRequest& req, RunOutcome& outcome,
                    const std::vector<FailedImport>& failed_imports, const std::vector<std::string>& regions,
                    const std::string& account_id, const Timestamp& scan_time, Observer& observer) {
  ScanResult result;
  result.envelope = std::make_unique<output::manifest::ScanEnvelope>(
      envelope::build_envelope(req, outcome, failed_imports, regions, account_id, scan_time));
  // The narrative reads the envelope's totals, so it joins the envelope once those exist; every
  // stored and written copy carries it.
  result.narrative = envelope::narrate(*result.envelope, req.ai_narrative,
                                       [&observer](const std::string& line) { observer.note(line); });
  result.envelope->narrative = result.narrative.to_dict();
  result.accounts = outcome.accounts;
  result.regions = regions;
  result.failed_rules = outcome.failed_rules;
  result.failed_accounts = outcome.failed_accounts;
  result.failed_imports = failed_imports;
  result.failed_lookups = outcome.failed_lookups;
  result.unscanned_regions = outcome.unscanned_regions;
  result.skipped = outcome.skipped;
  return result;
}
}  // namespace

ScanResult run_scan(const ScanRequest& req, const services::Services& services, Observer& observer) {
  // A warning that every region repeats is printed once, with a count, when the scan ends.
  log::FoldRepeats folded_warnings;
  ::aws::retry_notices::reset();

  // What the scan will write, and its prices, are checked before any AWS call.
  checks::check_writes(req);
  const pricing::cost_estimator::CostEstimator estimator(req.discount_percent, checks::load_prices(req));
  const exemptions::label_waiver::ExemptionChecker checker(
      req.exempt_tag.value_or(std::string(exemptions::label_waiver::DEFAULT_EXEMPT_TAG_KEY)));
  const Timestamp scan_time = req.scan_time.value_or(default_clock().now());

  // One time limit for the whole scan: the identity and region checks are held to it too (a throttled
  // check is asked again only while it holds), and a one-account scan's reads end where it ends. An
  // organization's accounts each have their own from their start.
  const Timestamp deadline = default_clock().now().plus_seconds(req.time_limit_hours * 3600.0);
  const auto within_limit = [&](const auto& check) {
    const aws::TimeLimit bound(deadline);
    return check();
  };
  observer.calls_begin(req.org);
  const identity::Identity id = within_limit([&] { return identity::establish(req, services); });
  stores::Stores stores = stores::open_stores(req, id);
  const identity::Regions regions = within_limit([&] { return identity::resolve_regions(req, id, observer); });
  observer.scan_begins({.organization = req.org,
                        .account_id = id.account_id,
                        .rules = req.rules.size(),
                        .regions = regions.listed.size()});

  RunOutcome outcome =
      run::run_rules(req, id, regions,
                     {estimator, checker,
                      {.scan_time = scan_time,
                       .thresholds = req.thresholds,
                       .scan_store_bucket = req.s3_bucket,
                       .time_limit_hours = req.time_limit_hours},
                      req.org ? std::nullopt : std::optional<Timestamp>(deadline)},
                     observer);
  run::refuse_if_nothing_scanned(req, outcome, id.account_id, observer);
  const std::vector<FailedImport> failed_imports = enrich::enrich_and_score(req, id, regions, outcome);

  ScanResult result =
      describe(req, outcome, failed_imports, regions.listed, id.account_id, scan_time, observer);
  // An organization scan ends as a single account's does: partial, naming what failed (accounts,
  // regions, rule runs, look-ups, imports), whenever anything did.
  if (req.org) {
    // The accounts that failed have a line of their own after it.
    auto gaps = output::coverage::scan_gaps(*result.envelope);
    gaps.failed_accounts = 0;
    for (const auto& line : providers::aws::fleet_sweeper::closing_lines(
             result.envelope->findings.size(), result.accounts.size(), result.envelope->total_monthly_waste_usd,
             result.failed_accounts.size(), gaps.counts_text()))
      observer.say(line);
  }
  // The retries told once per cause and region: how many more there were, one line each.
  std::size_t untold = 0;
  for (const auto& u : ::aws::retry_notices::untold()) {
    untold += u.count;
    log::get("drossmark.scan.road")
        ->warn("{} more {} in {} {} (told once above; -vv shows each)", u.count,
               u.cause == "out of time" ? "sources" : "calls", u.region,
               u.cause == "no answer"     ? "were tried again after no answer"
               : u.cause == "throttled"   ? "were throttled and asked again at AWS's pace"
               : u.cause == "out of time" ? "were not read whole before the scan's time limit (raise --time-limit)"
                                          : "were still throttled when their time ran out");
  }
  folded_warnings.end();
  result.warnings = folded_warnings.warnings() + untold;

  stores::store_scan(req, stores, scan_time, result, observer);
  if (result.store_error) return result;
  // An interrupt that came while storing ends the scan once it is stored whole.
  result.interrupted = observer.interrupted();
  if (result.interrupted) return result;
  stores::write_outputs(req, stores, result);
  return result;
}

}  // namespace drossmark::scan
