#pragma once
// Multi-account scanner for AWS Organizations.
//
// Lists the organization's accounts from the management account, drops the excluded ones, gets a
// session per account (the management session for the management account, an assumed role for
// every other one), runs the per-account runner on each account on a pool of worker threads (or one
// after another when max_workers is 1), and merges findings, failed rules and failed look-ups into one
// result with a summary per scanned account and a record per account that could not be scanned. Its
// progress lines (console markup) go to the caller's line sink, else to console().
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aws/api.hpp"
#include "drossmark/core/failure_verdict.hpp"
#include "drossmark/core/scan_options.hpp"
#include "drossmark/providers/aws/organizations.hpp"
#include "drossmark/providers/aws/scanner.hpp"
#include "term/term.hpp"

namespace drossmark::providers::aws::fleet_sweeper {

using organizations::AccountInfo;
using scanner::Finding;
using scanner::LookupFailure;
using scanner::ProgressCallback;
using scanner::ProgressEvent;
using scanner::RuleFailure;
using scanner::RulePtr;
using scanner::ScanResult;

// Summary of scan results for a single account.
struct AccountScanResult {
  std::string account_id;
  std::string account_name;
  int finding_count = 0;
  double monthly_waste_usd = 0.0;  // rounded to cents
  int failed_rule_count = 0;
  bool operator==(const AccountScanResult&) const = default;
};

// Record of an account that could not be scanned.
struct FailedAccount {
  std::string account_id;
  std::string account_name;
  std::string error;
  bool operator==(const FailedAccount&) const = default;
};

// Aggregated results from scanning multiple accounts (lists in the order of merging).
struct MultiAccountScanResult {
  std::vector<Finding> findings;
  std::vector<RuleFailure> failed_rules;
  std::vector<AccountScanResult> account_results;
  std::vector<FailedAccount> failed_accounts;
  // Look-ups the rule runs absorbed, each with the account it was made in, merged with the account's
  // failed rules.
  std::vector<LookupFailure> failed_lookups;
  // Resources left out as exempt or parked, over every scanned account.
  core::SkippedResources skipped;
  // Regions of scanned accounts where nothing could be read, each with its account. An account where
  // no region could be read is a FailedAccount instead ("nothing could be read: <reason>").
  std::vector<scanner::UnscannedRegion> unscanned_regions;
  // What the organization closed whole in scanned accounts, each with its account: no failure.
  std::vector<scanner::ClosedSource> closed_by_organization;

  // True when any rule, any account, any look-up or any region failed. What the organization closed
  // whole is no failure of the scan (core::failure_verdict::closed_code).
  bool is_partial() const {
    return !failed_rules.empty() || !failed_accounts.empty() ||
           std::any_of(failed_lookups.begin(), failed_lookups.end(),
                       [](const LookupFailure& l) { return !core::failure_verdict::closed_code(l.error_code); }) ||
           !unscanned_regions.empty();
  }
};

// Runs the rules on one account (default: a new AWSScanner per account). `account` is for
// runners that need it; the default runner does not read it.
using AccountRunner = std::function<ScanResult(
    const AccountInfo& account, std::shared_ptr<::aws::Session> session, const std::vector<RulePtr>& rules,
    const pricing::cost_estimator::CostEstimator* cost_estimator,
    const exemptions::label_waiver::ExemptionChecker* exemption_checker, const std::string& tenant_id,
    const std::optional<std::vector<std::string>>& regions, const ProgressCallback& on_progress,
    const core::ScanOptions& options)>;
// Gives a member account's session (default: organizations::assume_role_session).
using RoleAssumer = std::function<std::shared_ptr<::aws::Session>(
    std::shared_ptr<::aws::Session> management_session, const std::string& account_id,
    const std::string& role_name, const std::optional<std::string>& external_id)>;

struct MultiAccountScannerOptions {
  const pricing::cost_estimator::CostEstimator* cost_estimator = nullptr;
  const exemptions::label_waiver::ExemptionChecker* exemption_checker = nullptr;
  std::string tenant_id = "default";
  std::vector<std::string> exclude_accounts;  // account ids never scanned
  std::optional<std::string> external_id;     // for role assumption
  int max_workers = 5;                        // 1: one account after another in this thread
  // (rule, region) tasks run at once over all accounts together (one bound for the whole scan).
  int concurrency = scanner::DEFAULT_CONCURRENCY;
  AccountRunner run_account;                  // empty: the AWSScanner runner
  RoleAssumer assume_role;                    // empty: organizations::assume_role_session
  // Takes each progress line (console markup), from several worker threads at once: the caller
  // serialises them (the front end's console does). Empty: console().
  std::function<void(const std::string& markup)> say;
  // Whether scan() ends with its closing lines. A caller that goes on after the accounts (imports,
  // repricing) says them itself once those are done (closing_lines), so the ending is told once, whole.
  bool say_closing = true;
};

// The closing lines of an organization scan (console markup, one say() each; the first begins with a
// line break): "Organization scan complete: N findings across M accounts ($X/mo)" only when nothing
// failed; else "Organization scan partial: ..." followed by "; " and `gaps` (what failed, for people:
// "1 region was not scanned (eu-west-1 of account 111122223333)"). Then, when accounts failed,
// "N account(s) failed (see warnings above)".
std::vector<std::string> closing_lines(std::size_t findings, std::size_t accounts, double monthly_waste_usd,
                                       std::size_t failed_accounts, const std::string& gaps);

// Orchestrate scanning across all accounts in an AWS Organization.
class MultiAccountScanner {
 public:
  MultiAccountScanner(std::shared_ptr<::aws::Session> management_session, std::string role_name,
                      std::vector<RulePtr> rules, MultiAccountScannerOptions options = {});

  // regions none: the runner chooses per account. on_rule_progress hears the number of accounts once,
  // every runner's events with the member account's id in them, and the end of each account; it may
  // be called from several worker threads at once. The options go to every runner, with
  // organization_scan set.
  // Errors of the identity check and of discovery propagate; an account that fails (its role, its
  // runner) becomes a FailedAccount and the scan goes on. A max_workers below 1 throws
  // std::invalid_argument after the header line, a concurrency below 1 before anything is called.
  MultiAccountScanResult scan(std::optional<std::vector<std::string>> regions = std::nullopt,
                              ProgressCallback on_rule_progress = nullptr,
                              core::ScanOptions options = {}) const;

  // Builds one runner for one account and runs it; its tasks run on `pool` (none: a pool of the
  // scanner's concurrency for this account alone).
  ScanResult scan_account(const AccountInfo& account, std::shared_ptr<::aws::Session> session,
                          const std::optional<std::vector<std::string>>& regions,
                          const ProgressCallback& on_rule_progress, const core::ScanOptions& options,
                          std::shared_ptr<scanner::TaskPool> pool = nullptr) const;

  const std::string& role_name() const { return role_name_; }
  const std::vector<std::string>& exclude_accounts() const { return options_.exclude_accounts; }
  int max_workers() const { return options_.max_workers; }
  int concurrency() const { return options_.concurrency; }

 private:
  std::shared_ptr<::aws::Session> management_session_;
  std::string role_name_;
  std::vector<RulePtr> rules_;
  MultiAccountScannerOptions options_;
};

// The console the scanner prints to when it is given no line sink: standard error, its styles plain
// (tests capture it).
term::Console& console();

}  // namespace drossmark::providers::aws::fleet_sweeper
