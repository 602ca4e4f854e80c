// The rules' run over one account or an organization, and the refusal of a scan that ran nothing (run.hpp).
#include "drossmark/scan/run.hpp"

#include <algorithm>

#include "drossmark/core/overlap.hpp"
#include "drossmark/core/shared_reads.hpp"
#include "drossmark/providers/aws/fleet_sweeper.hpp"
#include "drossmark/providers/aws/scanner.hpp"
#include "drossmark/references/iam_actions.hpp"
#include "drossmark/scan/errors.hpp"
#include "drossmark/util/numbers.hpp"
#include "drossmark/util/screen_text.hpp"

namespace drossmark::scan::run {
namespace {
using errors::CliError;
using errors::ExitCode;

// Total rule runs of a single-account scan.
long long rule_runs(const std::vector<rules::registry::RulePtr>& rules, std::size_t regions) {
  long long n = 0;
  for (const auto& r : rules) n += r->is_global() ? 1 : static_cast<long long>(regions);
  return n;
}

// "(Code)" of an AWS error text "An error occurred (Code) when calling ...".
std::string error_code_of(const std::string& text) {
  const auto open = text.find('(');
  const auto close = text.find(')', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos) return "";
  // "every call was refused (AccessDenied: explicit deny in a service control policy)": the code comes first.
  return references::split_failure_name(text.substr(open + 1, close - open - 1)).first;
}

RunOutcome run_account(const ScanRequest& req, const identity::Identity& id, const identity::Regions& regions,
                       RunTools tools, Observer& observer) {
  tools.options.account_id = id.account_id;
  // Read from this very session: no rule run asks STS again.
  tools.options.account_id_from_session = id.account_id;
  const long long runs = rule_runs(req.rules, regions.to_scan->size());
  observer.run_begins(false);
  providers::aws::scanner::AWSScanner runner(
      id.session, req.rules, &tools.estimator, &tools.checker, req.tenant_id,
      std::make_shared<providers::aws::scanner::TaskPool>(req.concurrency));
  runner.set_regions_named(regions.named);
  // The account's reads shared between its rule runs, ending where the scan's time limit ends.
  core::SharedReads shared_reads;
  if (tools.deadline && !tools.options.shared_reads) {
    shared_reads.set_deadline(*tools.deadline);
    tools.options.shared_reads = &shared_reads;
  }
  auto result = runner.scan_with_status(
      regions.to_scan, [&](const ProgressEvent& e) { observer.progress(e); }, tools.options);
  observer.run_ends();
  RunOutcome outcome;
  outcome.findings = std::move(result.findings);
  for (auto& f : result.failed_rules) outcome.failed_rules.push_back({f.rule_id, f.region, f.error});
  outcome.failed_lookups = std::move(result.failed_lookups);
  outcome.unscanned_regions = std::move(result.unscanned_regions);
  outcome.closed_by_organization = std::move(result.closed_by_organization);
  // Closures name their account whatever the scan: a store may hold scans of several.
  for (auto& c : outcome.closed_by_organization) c.account_id = id.account_id;
  outcome.skipped = result.skipped;
  outcome.accounts = {id.account_id};
  // The audited account is named in the envelope (and on the report's cover) also when the scan
  // found nothing there. Its figures are those of the scan's final findings (scan::enrich), each
  // dollar once.
  outcome.account_summaries.push_back({{"account_id", id.account_id},
                                       {"finding_count", outcome.findings.size()},
                                       {"monthly_waste_usd", round_half_even(core::overlap::counted_total(outcome.findings), 2)}});
  // Every rule failed, or no region answered a single call.
  outcome.no_region_read =
      !result.regions.empty() && outcome.unscanned_regions.size() >= result.regions.size();
  outcome.nothing_scanned =
      (runs > 0 && static_cast<long long>(outcome.failed_rules.size()) == runs) || outcome.no_region_read;
  // A scan its time limit stopped is stored, partial, with what it read (nothing, when the limit came
  // during the checks before it): its runs failed for want of time, not for an account that refuses.
  if (outcome.nothing_scanned &&
      std::any_of(outcome.failed_rules.begin(), outcome.failed_rules.end(), [](const auto& f) {
        return f.error.find("the scan's time limit") != std::string::npos;
      }))
    outcome.nothing_scanned = false;
  return outcome;
}

RunOutcome run_organization(const ScanRequest& req, const identity::Identity& id,
                            const identity::Regions& regions, RunTools tools, Observer& observer) {
  observer.run_begins(true);
  providers::aws::fleet_sweeper::MultiAccountScanner scanner(
      id.session, *req.role_name, req.rules,
      {.cost_estimator = &tools.estimator,
       .exemption_checker = &tools.checker,
       .tenant_id = req.tenant_id,
       .exclude_accounts = req.exclude_accounts,
       .external_id = req.external_id,
       .max_workers = req.max_workers,
       .concurrency = req.concurrency,
       .say = [&observer](const std::string& markup) { observer.say(markup); },
       // Imports and repricing follow the accounts: the scan's ending is told once they are done.
       .say_closing = false});
  auto result = scanner.scan(
      regions.to_scan, [&](const ProgressEvent& e) { observer.progress(e); }, tools.options);
  observer.run_ends();
  RunOutcome outcome;
  outcome.findings = std::move(result.findings);
  for (auto& f : result.failed_rules)
    outcome.failed_rules.push_back({f.rule_id, f.region, f.error, f.account_id});
  for (auto& a : result.failed_accounts)
    outcome.failed_accounts.push_back({a.account_id, a.account_name, a.error});
  outcome.failed_lookups = std::move(result.failed_lookups);
  outcome.unscanned_regions = std::move(result.unscanned_regions);
  outcome.closed_by_organization = std::move(result.closed_by_organization);
  outcome.skipped = result.skipped;
  for (auto& a : result.account_results) {
    outcome.accounts.push_back(a.account_id);
    outcome.account_summaries.push_back({{"account_id", a.account_id},
                                         {"account_name", a.account_name},
                                         {"finding_count", a.finding_count},
                                         {"monthly_waste_usd", a.monthly_waste_usd}});
  }
  outcome.nothing_scanned = result.account_results.empty() && !result.failed_accounts.empty();
  if (result.account_results.empty() && result.failed_accounts.empty())
    throw CliError(ExitCode::ERROR,
                   "Nothing was scanned: the organization has no active account left to scan",
                   req.exclude_accounts.empty()
                       ? "The organization lists no active account. Nothing was stored."
                       : "Every active account was excluded with --exclude-account. Nothing was stored.");
  return outcome;
}
}  // namespace

RunOutcome run_rules(const ScanRequest& req, const identity::Identity& id, const identity::Regions& regions,
                     RunTools tools, Observer& observer) {
  return req.org ? run_organization(req, id, regions, std::move(tools), observer)
                 : run_account(req, id, regions, std::move(tools), observer);
}

void refuse_if_nothing_scanned(const ScanRequest& req, const RunOutcome& outcome,
                               const std::string& account_id, Observer& observer) {
  if (!outcome.nothing_scanned) return;
  bool all_denied = true;
  // No region answered: each region's cause says it all, its rules' failures would only repeat it.
  const bool no_region_read = outcome.no_region_read;
  for (const auto& r : outcome.unscanned_regions) {
    observer.note("  region " + screen_line(r.region) + ": " + screen_line(r.reason));
    all_denied = all_denied && errors::is_access_denied_code(error_code_of(r.reason));
  }
  if (!no_region_read)
    for (const auto& f : outcome.failed_rules) {
      observer.note("  " + screen_line(f.rule_id) + " in " + screen_line(f.region) + ": " + screen_line(f.error));
      all_denied = all_denied && errors::is_access_denied_code(error_code_of(f.error));
    }
  for (const auto& a : outcome.failed_accounts) {
    observer.note("  account " + screen_line(a.account_id) + " (" + screen_line(a.account_name) +
                  "): " + screen_line(a.error));
    all_denied = all_denied && (a.error.find("AccessDenied") != std::string::npos ||
                                a.error.find("not authorized") != std::string::npos);
  }
  // Refused everywhere: the causes noted above say by what. A policy without the rights is one cause; a
  // service control policy's deny or rejected credentials are others, which no printed policy mends.
  throw CliError(all_denied ? ExitCode::ACCESS : ExitCode::ERROR,
                 req.org          ? "Nothing was scanned: no account of the organization could be scanned"
                 : no_region_read ? "Nothing was scanned: no region of account " + account_id + " could be read"
                                  : "Nothing was scanned: every rule failed in account " + account_id,
                 all_denied
                     ? "AWS refused the identity's reads (the causes are above: its policy may lack the rights, "
                       "a service control policy may deny them, or the credentials may be rejected): drossmark "
                       "permissions prints the IAM policy a scan needs."
                     : "Nothing was stored.");
}

}  // namespace drossmark::scan::run
