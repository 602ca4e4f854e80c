#include "drossmark/providers/aws/fleet_sweeper.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "drossmark/core/overlap.hpp"
#include "drossmark/core/shared_call.hpp"
#include "drossmark/providers/aws/session.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"
#include "drossmark/util/screen_text.hpp"
#include "drossmark/util/text.hpp"

namespace drossmark::providers::aws::fleet_sweeper {
namespace {
std::shared_ptr<spdlog::logger> logger() {
  static const auto log = drossmark::log::get("drossmark.providers.aws.fleet_sweeper");
  return log;
}

std::string account_of(::aws::Session& session, const std::optional<std::string>& region) {
  auto sts = region ? session.client("sts", *region) : session.client("sts");
  Json identity = sts->call("GetCallerIdentity", Json::object());
  // A malformed id throws ::aws::MalformedAnswer: that account is not scanned.
  auto account = providers::aws::session::caller_account_id(identity);
  if (!account) throw std::runtime_error("GetCallerIdentity answered without an Account");
  return *account;
}

// Dollars two findings of an account price are counted once (the runner marked them).
double waste_sum(const std::vector<Finding>& findings) {
  return core::overlap::counted_total(findings);
}

std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// What failed in the accounts that were scanned, for the closing line: the regions not read by name,
// the rule runs and look-ups by count (failed accounts have their own line). "" when nothing failed.
std::string gaps_text(const MultiAccountScanResult& result) {
  std::vector<std::string> parts;
  if (!result.unscanned_regions.empty()) {
    std::vector<std::string> names;
    for (const auto& u : result.unscanned_regions) names.push_back(u.region + " of account " + u.account_id);
    parts.push_back(counted_text(names.size(), "region was not scanned", "regions were not scanned") + " (" +
                    joined_text(names, ", ") + ")");
  }
  if (!result.failed_rules.empty())
    parts.push_back(counted_text(result.failed_rules.size(), "rule run", "rule runs") + " failed");
  if (!result.failed_lookups.empty())
    parts.push_back(counted_text(result.failed_lookups.size(), "look-up", "look-ups") + " failed");
  return joined_text(parts, ", ");
}

// "[1/3] Scanning 111111111111 (prod)... "; the management account is said to be one, whatever its
// name (an emulator names it "master").
std::string scanning_prefix(const std::string& label, const AccountInfo& account,
                            const std::optional<std::string>& management_account_id) {
  const bool management = management_account_id && account.account_id == *management_account_id;
  std::string name = screen_line(account.account_name);
  if (management) name = name.empty() ? "management account" : name + ", management account";
  return label + " Scanning " + term::escape(screen_line(account.account_id)) + " (" + term::escape(name) +
         ")... ";
}
}  // namespace

term::Console& console() {
  // The styles the lines name are the front end's to choose; here they are known and plain.
  static term::Console shared(term::Theme({{"accent.bold", ""},
                                           {"error", ""},
                                           {"heading", ""},
                                           {"muted", ""},
                                           {"success", ""},
                                           {"warning", ""}}),
                              stderr);
  return shared;
}

MultiAccountScanner::MultiAccountScanner(std::shared_ptr<::aws::Session> management_session,
                                         std::string role_name, std::vector<RulePtr> rules,
                                         MultiAccountScannerOptions options)
    : management_session_(std::move(management_session)),
      role_name_(std::move(role_name)),
      rules_(std::move(rules)),
      options_(std::move(options)) {}

ScanResult MultiAccountScanner::scan_account(const AccountInfo& account,
                                             std::shared_ptr<::aws::Session> session,
                                             const std::optional<std::vector<std::string>>& regions,
                                             const ProgressCallback& on_rule_progress,
                                             const core::ScanOptions& options,
                                             std::shared_ptr<scanner::TaskPool> pool) const {
  if (options_.run_account)
    return options_.run_account(account, std::move(session), rules_, options_.cost_estimator,
                                options_.exemption_checker, options_.tenant_id, regions, on_rule_progress,
                                options);
  if (!pool) pool = std::make_shared<scanner::TaskPool>(options_.concurrency);
  scanner::AWSScanner runner(std::move(session), rules_, options_.cost_estimator, options_.exemption_checker,
                             options_.tenant_id, std::move(pool));
  return runner.scan_with_status(regions, on_rule_progress, options);
}

MultiAccountScanResult MultiAccountScanner::scan(std::optional<std::vector<std::string>> regions,
                                                 ProgressCallback on_rule_progress,
                                                 core::ScanOptions options) const {
  const std::function<void(const std::string&)> say =
      options_.say ? options_.say : [](const std::string& markup) { console().print(markup); };
  // Every account's rules learn that they run in one account of an organization: the management
  // account's Cost Explorer answers for all of them, so its figures are limited to each account.
  options.organization_scan = true;
  // One bound on the rule tasks of every account together, however many accounts run at once.
  auto task_pool = std::make_shared<scanner::TaskPool>(options_.concurrency);

  // 1. The management credentials must work before anything else happens.
  account_of(*management_session_, std::nullopt);

  // 2-3. Discovery and exclusion.
  std::vector<AccountInfo> accounts = organizations::discover_accounts(*management_session_);
  if (!options_.exclude_accounts.empty()) {
    std::set<std::string> excluded_ids(options_.exclude_accounts.begin(), options_.exclude_accounts.end());
    std::vector<AccountInfo> kept;
    for (auto& a : accounts)
      if (!excluded_ids.count(a.account_id)) kept.push_back(std::move(a));
    std::size_t excluded = accounts.size() - kept.size();
    accounts = std::move(kept);
    if (excluded != 0) say("[muted]Excluded " + std::to_string(excluded) + " account(s)[/muted]");
  }

  // 4. Header.
  say("[heading]Organization scan:[/heading] " + counted_text(accounts.size(), "account", "accounts") + ", " +
      counted_text(rules_.size(), "rule", "rules"));
  if (on_rule_progress) on_rule_progress({.kind = ProgressEvent::Kind::accounts, .count = accounts.size()});

  // 5. The management account is scanned with the management session itself; when its id cannot be
  // read, every account goes through role assumption.
  std::optional<std::string> mgmt_account_id;
  try {
    mgmt_account_id = account_of(*management_session_, std::string("us-east-1"));
  } catch (...) {
    mgmt_account_id.reset();
  }

  // An identity read from some session belongs to that session only: each member's runner reads its
  // own role's, once for all of the member's rule runs.
  options.account_id_from_session.reset();
  core::ScanOptions management_options = options;
  if (mgmt_account_id) {
    management_options.account_id = *mgmt_account_id;
    management_options.account_id_from_session = *mgmt_account_id;
  }

  // 6. The scan's shared state.
  MultiAccountScanResult result;
  std::mutex lock;
  const std::size_t total_accounts = accounts.size();
  // Accounts done, scanned or failed: each account's line counts them as it is printed, so the lines
  // count up whatever order the workers finish in.
  std::size_t accounts_done = 0;
  auto next_label = [&] {  // under `lock`
    return "[" + std::to_string(++accounts_done) + "/" + std::to_string(total_accounts) + "]";
  };

  auto scan_single_account = [&](const AccountInfo& account) {
    std::shared_ptr<::aws::Session> account_session;
    const core::ScanOptions* account_options = &options;
    if (mgmt_account_id && account.account_id == *mgmt_account_id) {
      account_session = management_session_;
      // The management session's identity was read above: its runner need not ask again.
      if (!options.account_id || options.account_id->empty()) account_options = &management_options;
    } else {
      try {
        account_session = options_.assume_role
                              ? options_.assume_role(management_session_, account.account_id, role_name_,
                                                     options_.external_id)
                              : organizations::assume_role_session(management_session_, account.account_id,
                                                                   role_name_, options_.external_id);
      } catch (...) {
        std::string error = error_text(std::current_exception());
        std::lock_guard guard(lock);
        result.failed_accounts.push_back({account.account_id, account.account_name, error});
        say(scanning_prefix(next_label(), account, mgmt_account_id) +
            "[error]FAILED[/error]: " + term::escape(screen_line(error)));
        return;
      }
    }
    // The runner's events name the member account, whatever identity its session reads.
    ProgressCallback account_progress;
    if (on_rule_progress)
      account_progress = [&on_rule_progress, id = account.account_id](const ProgressEvent& e) {
        ProgressEvent named = e;
        named.account_id = id;
        on_rule_progress(named);
      };
    ScanResult account_result =
        scan_account(account, account_session, regions, account_progress, *account_options, task_pool);
    // An account where no region could be read was not scanned: its silence is no clean bill.
    if (!account_result.regions.empty() &&
        account_result.unscanned_regions.size() >= account_result.regions.size()) {
      std::string error = "nothing could be read: " + account_result.unscanned_regions.front().reason;
      std::lock_guard guard(lock);
      result.failed_accounts.push_back({account.account_id, account.account_name, error});
      say(scanning_prefix(next_label(), account, mgmt_account_id) + "[error]FAILED[/error]: " + term::escape(screen_line(error)));
      return;
    }
    // Whatever runner made them, the account's findings that price the same dollars are marked before
    // its total is taken (the default runner has marked them already; marking again changes nothing).
    core::overlap::mark_overlaps(account_result.findings);
    const double waste = waste_sum(account_result.findings);
    const int finding_count = static_cast<int>(account_result.findings.size());
    const int failed_rule_count = static_cast<int>(account_result.failed_rules.size());
    std::lock_guard guard(lock);
    for (auto& f : account_result.findings) result.findings.push_back(std::move(f));
    for (auto& r : account_result.failed_rules) {
      r.account_id = account.account_id;
      result.failed_rules.push_back(std::move(r));
    }
    for (auto& l : account_result.failed_lookups) {
      l.account_id = account.account_id;
      result.failed_lookups.push_back(std::move(l));
    }
    for (auto& u : account_result.unscanned_regions) {
      u.account_id = account.account_id;
      result.unscanned_regions.push_back(std::move(u));
    }
    for (auto& c : account_result.closed_by_organization) {
      c.account_id = account.account_id;
      result.closed_by_organization.push_back(std::move(c));
    }
    result.skipped += account_result.skipped;
    result.account_results.push_back({.account_id = account.account_id,
                                      .account_name = account.account_name,
                                      .finding_count = finding_count,
                                      .monthly_waste_usd = round_half_even(waste, 2),
                                      .failed_rule_count = failed_rule_count});
    say(scanning_prefix(next_label(), account, mgmt_account_id) + "[success]" +
        counted_text(static_cast<std::size_t>(finding_count), "finding", "findings") + "[/success] ($" +
        money_text(waste) + "/mo)");
  };
  auto account_finished = [&](const AccountInfo& account) {
    if (on_rule_progress)
      on_rule_progress({.kind = ProgressEvent::Kind::account_finished, .account_id = account.account_id});
  };

  // An error that escapes an account's task (other than its role assumption) fails that account only.
  auto record_unexpected = [&](const AccountInfo& account, const std::exception_ptr& error) {
    std::string text = error_text(error);
    logger()->error("Unexpected error scanning {}: {}", account.account_id, text);
    std::lock_guard guard(lock);
    result.failed_accounts.push_back({account.account_id, account.account_name, text});
  };

  // 7. Run the tasks.
  const int max_workers = options_.max_workers;
  if (max_workers == 1) {
    for (std::size_t i = 0; i < accounts.size(); ++i) {
      try {
        scan_single_account(accounts[i]);
      } catch (...) {
        record_unexpected(accounts[i], std::current_exception());
      }
      account_finished(accounts[i]);
    }
  } else {
    if (max_workers < 1)
      throw std::invalid_argument("max_workers must be at least 1, got " + std::to_string(max_workers));
    std::mutex queue_mu;
    std::condition_variable queue_cv;
    std::deque<std::size_t> finished;  // task indices in order of completion
    std::vector<std::exception_ptr> errors(accounts.size());
    std::size_t next_task = 0;
    auto worker = [&] {
      while (true) {
        std::size_t i;
        {
          std::lock_guard g(queue_mu);
          if (next_task >= accounts.size()) return;
          i = next_task++;
        }
        try {
          scan_single_account(accounts[i]);
        } catch (...) {
          errors[i] = std::current_exception();
        }
        account_finished(accounts[i]);
        {
          std::lock_guard g(queue_mu);
          finished.push_back(i);
        }
        queue_cv.notify_one();
      }
    };
    std::vector<std::thread> pool;
    const std::size_t threads = std::min(static_cast<std::size_t>(max_workers), accounts.size());
    // Each account scanned at once reads as wide as a lone account does.
    core::allow_helper_threads_for_accounts(threads);
    for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(worker);
    for (std::size_t taken = 0; taken < accounts.size(); ++taken) {
      std::size_t i;
      {
        std::unique_lock g(queue_mu);
        queue_cv.wait(g, [&] { return !finished.empty(); });
        i = finished.front();
        finished.pop_front();
      }
      if (errors[i]) record_unexpected(accounts[i], errors[i]);
    }
    for (auto& t : pool) t.join();
  }

  // 8-10. Closing lines over the scanned accounts: partial, naming what failed, when anything did.
  if (options_.say_closing)
    for (const auto& line : closing_lines(result.findings.size(), result.account_results.size(),
                                          waste_sum(result.findings), result.failed_accounts.size(),
                                          gaps_text(result)))
      say(line);
  return result;
}

std::vector<std::string> closing_lines(std::size_t findings, std::size_t accounts, double monthly_waste_usd,
                                       std::size_t failed_accounts, const std::string& gaps) {
  const bool partial = failed_accounts > 0 || !gaps.empty();
  std::string first = std::string("\n") +
                      (partial ? "[warning]Organization scan partial:[/warning] "
                               : "[accent.bold]Organization scan complete:[/accent.bold] ") +
                      counted_text(findings, "finding", "findings") + " across " +
                      counted_text(accounts, "account", "accounts") + " ($" + money_text(monthly_waste_usd) + "/mo)";
  if (!gaps.empty()) first += "; " + term::escape(screen_line(gaps));
  std::vector<std::string> lines = {std::move(first)};
  if (failed_accounts > 0)
    lines.push_back("[warning]" + std::to_string(failed_accounts) + " account(s) failed (see warnings above)[/warning]");
  return lines;
}

}  // namespace drossmark::providers::aws::fleet_sweeper
