/*
 * Checks how the organization scanner discovers accounts, assumes roles, runs accounts in a plain
 * loop or a pool, merges their results and prints progress. Org supplies a scripted AWS, role
 * assumer and account runner; a test fills its maps first, then calls Org::scan, which also checks
 * the progress events against the result. The scripted callbacks may run on several threads, so
 * what they record is kept under a mutex or in atomics. Tests of identity calls and of the shared
 * concurrency bound put the product's own runner back in place, the latter with a rule that makes
 * runs wait for each other. The final test also calls the closing-line formatter directly.
 */
#include "drossmark/providers/aws/fleet_sweeper.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "drossmark/rules/registry.hpp"
#include "drossmark/util/log.hpp"
#include "support/fake_aws.hpp"

namespace {
using drossmark::Json;
using drossmark::core::ScanOptions;
using drossmark::testing::FakeAws;
namespace fs = drossmark::providers::aws::fleet_sweeper;
using fs::AccountInfo;
using fs::MultiAccountScanner;
using fs::ScanResult;

// The same id is in the scripted STS answer, which is how the scanner recognises this account in
// the organization's list and keeps it on its own session.
const std::string MGMT = "111111111111";

// An empty waste stands for a finding without an estimate: it still counts as a finding but adds
// nothing to the dollar total.
drossmark::core::schemas::Finding finding(const std::string& account, std::optional<double> waste) {
  drossmark::core::schemas::Finding f;
  f.account_id = account;
  f.resource_id = "r-" + account;
  f.estimated_monthly_waste_usd = waste;
  return f;
}

// An organization on the fake, a fake role assumer and a fake runner that records what it got.
struct Org {
  // Declared before mgmt, whose initializer uses it. Member sessions from the scripted assumer
  // also come from this one fake.
  std::shared_ptr<FakeAws> fake = std::make_shared<FakeAws>();
  std::shared_ptr<aws::Session> mgmt = fake->session("us-east-1");
  std::map<std::string, std::vector<std::optional<double>>> wastes;  // findings per account
  std::map<std::string, std::vector<drossmark::core::schemas::Finding>> more;  // added as they are
  std::map<std::string, int> failed_rules;
  // The runner numbers the look-ups it reports, so a count of 2 yields entries with unjudged 0 and
  // 1.
  std::map<std::string, int> failed_lookups;  // look-ups each account's runner absorbed
  std::map<std::string, std::string> unscanned;  // a region each account's runner could not read
  std::map<std::string, drossmark::core::SkippedResources> skipped;  // resources each account's tags kept out
  // Accounts in role_fails never reach the runner, while those in runner_throws fail inside it,
  // after it has sent its progress event. The event counts in scan() depend on that difference.
  std::set<std::string> role_fails, runner_throws;
  // Guards assumed, runner_sessions and member_sessions, which the callbacks write from the
  // scanner's worker threads. Tests read them after the scan has returned.
  std::mutex mu;
  std::vector<std::string> assumed;  // account ids, in call order
  // The session pointers here and in member_sessions serve only as identities to compare; they own
  // nothing.
  std::map<std::string, aws::Session*> runner_sessions;
  std::map<aws::Session*, std::string> member_sessions;
  // The number of runners active now and the highest number seen, which shows whether the worker
  // limit held.
  std::atomic<int> running{0}, max_running{0};

  // Scripts the organization's accounts and the caller's identity. With mgmt_identity false the
  // scan can still start, but it cannot learn which account is the management one.
  explicit Org(std::vector<std::pair<std::string, std::string>> accounts, bool mgmt_identity = true) {
    Json list = Json::array();
    for (const auto& [id, name] : accounts)
      list.push_back({{"Id", id}, {"Name", name}, {"Status", "ACTIVE"}});
    // Two pages, and a suspended account that is never scanned.
    Json first = Json::array(), second = Json::array();
    // With three accounts, 3 / 2 = 1 goes on the first page and two on the second, so a scanner
    // that ignored the next token would miss accounts.
    for (std::size_t i = 0; i < list.size(); ++i) (i < list.size() / 2 ? first : second).push_back(list[i]);
    second.push_back({{"Id", "999999999999"}, {"Name", "Gone"}, {"Status", "SUSPENDED"}});
    fake->pages("organizations", "ListAccounts",
                {{{"Accounts", first}, {"NextToken", "p2"}}, {{"Accounts", second}}});
    fake->on("sts", "GetCallerIdentity", {{"Account", MGMT}, {"Arn", "arn:aws:iam::111111111111:user/a"}});
    // Only the us-east-1 call fails; the earlier call without a region still gets the answer
    // above, so the scan goes on instead of ending.
    if (!mgmt_identity) fake->fail("sts", "GetCallerIdentity", "ExpiredToken", "expired", 400, "us-east-1");
  }

  // Builds scanner options whose callbacks check what the scanner passes and record it. They
  // capture this, so the Org has to outlive any scanner given these options.
  fs::MultiAccountScannerOptions options(int max_workers) {
    fs::MultiAccountScannerOptions o;
    o.max_workers = max_workers;
    o.assume_role = [this](std::shared_ptr<aws::Session> m, const std::string& id, const std::string& role,
                           const std::optional<std::string>& external_id) -> std::shared_ptr<aws::Session> {
      EXPECT_EQ(m.get(), mgmt.get());
      EXPECT_EQ(role, "OrganizationAccountAccessRole");
      EXPECT_EQ(external_id, std::optional<std::string>("ext-1"));
      {
        std::lock_guard g(mu);
        assumed.push_back(id);
      }
      // The message holds square brackets on purpose: they must be escaped in the progress line
      // yet stay as they are in the stored failure.
      if (role_fails.count(id))
        throw aws::ServiceError("AccessDenied", "not authorized to assume [role] " + id, 403, "AssumeRole");
      auto session = fake->session("us-east-1");
      std::lock_guard g(mu);
      member_sessions[session.get()] = id;
      return session;
    };
    // Stands in for the product's runner: it checks the arguments handed through, then builds a
    // result from the maps filled by the test.
    o.run_account = [this](const AccountInfo& account, std::shared_ptr<aws::Session> session,
                           const std::vector<fs::RulePtr>&, const auto*, const auto*,
                           const std::string& tenant, const std::optional<std::vector<std::string>>& regions,
                           const fs::ProgressCallback& progress, const ScanOptions& opts) {
      int now = ++running;
      int seen = max_running.load();
      // Raises the maximum without a lock. A failed exchange reloads seen, so the loop retries
      // only while this count is still higher: with now 2 and a maximum of 1 it stores 2, and if
      // another thread has stored 3 meanwhile it stops.
      while (now > seen && !max_running.compare_exchange_weak(seen, now)) {
      }
      {
        std::lock_guard g(mu);
        runner_sessions[account.account_id] = session.get();
      }
      EXPECT_EQ(tenant, "acme");
      EXPECT_EQ(regions, (std::optional<std::vector<std::string>>{{"eu-west-1"}}));
      // The value set in scan() below; it shows that the caller's options reach the runner.
      EXPECT_EQ(opts.thresholds.at("AWS-EC2-001").at("idle_days"), 7.0);
      EXPECT_TRUE(opts.organization_scan);  // Cost Explorer rules limit their figures to the account
      // The account id here is deliberately not an account number. The scanner has to put the
      // member's id in its place, which scan() checks by its length of twelve.
      if (progress)
        progress({.kind = fs::ProgressEvent::Kind::run_finished,
                  .account_id = "as the session reads it",
                  .rule_id = "AWS-TEST-001",
                  .region = "eu-west-1"});
      // Counted down before the possible throw, so a failing runner does not leave the count too
      // high.
      --running;
      if (runner_throws.count(account.account_id)) throw std::runtime_error("runner blew up");
      ScanResult r;
      for (auto w : wastes[account.account_id]) r.findings.push_back(finding(account.account_id, w));
      for (const auto& f : more[account.account_id]) r.findings.push_back(f);
      for (int i = 0; i < failed_rules[account.account_id]; ++i)
        r.failed_rules.push_back({"AWS-TEST-001", "eu-west-1", "boom"});
      // The runner knows its account from the session's identity; the scanner names it all the same.
      for (int i = 0; i < failed_lookups[account.account_id]; ++i)
        r.failed_lookups.push_back({.rule_id = "AWS-TEST-001",
                                    .account_id = "",
                                    .region = "eu-west-1",
                                    .operation = "ec2:DescribeTags",
                                    .error_code = "UnauthorizedOperation",
                                    .unjudged = i});
      r.skipped = skipped[account.account_id];
      // The unread region is listed among the regions as well as in unscanned_regions. No account
      // id is set there; the scanner has to add it.
      if (unscanned.count(account.account_id)) {
        r.regions = {"eu-west-1", unscanned[account.account_id]};
        r.unscanned_regions.push_back({.region = unscanned[account.account_id], .reason = "no answer"});
      }
      return r;
    };
    // The tenant and external id must match what the two callbacks expect.
    o.tenant_id = "acme";
    o.external_id = "ext-1";
    return o;
  }

  // Runs one scan over eu-west-1 with the given options, checks the progress events against the
  // result and, if asked, hands back the printed lines. A test that expects the scan to throw
  // calls the scanner itself instead.
  fs::MultiAccountScanResult scan(fs::MultiAccountScannerOptions o,
                                  std::vector<std::string>* lines = nullptr) {
    MultiAccountScanner scanner(mgmt, "OrganizationAccountAccessRole", {}, std::move(o));
    ScanOptions opts;
    opts.thresholds["AWS-EC2-001"]["idle_days"] = 7;
    // With more than one worker the progress callback can be called from several threads at once.
    std::mutex progress_mu;
    std::vector<fs::ProgressEvent> events;
    term::Console::Capture capture(fs::console());
    auto result = scanner.scan(
        std::vector<std::string>{"eu-west-1"},
        [&](const fs::ProgressEvent& e) {
          std::lock_guard g(progress_mu);
          events.push_back(e);
        },
        opts);
    // The number of accounts first, then each runner's events named by the member account, and the end
    // of every account, scanned or failed.
    std::size_t runs = 0, ended = 0;
    if (!events.empty()) {
      EXPECT_EQ(events.front().kind, fs::ProgressEvent::Kind::accounts);
      EXPECT_EQ(events.front().count, result.account_results.size() + result.failed_accounts.size());
    }
    for (const auto& e : events) {
      if (e.kind == fs::ProgressEvent::Kind::run_finished) {
        ++runs;
        // An AWS account number has twelve digits, so the placeholder id sent by the scripted
        // runner would fail here.
        EXPECT_EQ(e.account_id.size(), 12u) << e.account_id;
      }
      if (e.kind == fs::ProgressEvent::Kind::account_finished) ++ended;
    }
    // A throwing runner has already sent its event, while a failed role assumption sends none.
    // With three accounts, one throwing gives 2 + 1 = 3 runs; one failed role gives 2 + 0 = 2.
    EXPECT_EQ(runs, result.account_results.size() + runner_throws.size());
    EXPECT_EQ(ended, result.account_results.size() + result.failed_accounts.size());
    if (lines) *lines = capture.lines();
    return result;
  }
};

// The brackets in "Dev [team]" are there to show that names are escaped in console markup but kept
// unchanged in results.
const std::vector<std::pair<std::string, std::string>> THREE = {
    {MGMT, "Management"}, {"222222222222", "Dev [team]"}, {"333333333333", "Prod"}};

// An account name or error holding a line break stays within its progress line: it cannot print a
// forged line of its own (the lines are markup: a backslash and a "[" are escaped).
TEST(MultiAccountScanner, ProgressLinesStayOneLineEach) {
  Org org({{MGMT, "Management"}, {"222222222222", "Dev\r\n[1/2] Scanning 999999999999 (Fake)"}});
  // Makes the account with the forged name end in a FAILED line, the form searched for below.
  org.role_fails = {"222222222222"};
  std::vector<std::string> lines;
  org.scan(org.options(1), &lines);
  bool named = false;
  for (const auto& l : lines) {
    // (The closing total opens with an empty line of its own.)
    EXPECT_EQ(l.find_first_of("\r\n", l.rfind("\n", 0) == 0 ? 1 : 0), std::string::npos) << l;
    // The line break is first turned into a visible backslash escape, then markup escaping doubles
    // that backslash and puts one before the "[". The C++ literal doubles each backslash once
    // more, so four here are two in the line.
    named = named || l.find("(Dev\\\\r\\\\n\\[1/2] Scanning 999999999999 (Fake))... [error]FAILED") != std::string::npos;
  }
  EXPECT_TRUE(named) << ::testing::PrintToString(lines);
}

// One worker takes the plain loop, where order is fixed and can be checked exactly; three workers
// use the pool, where only the order of the counters is fixed.
TEST(MultiAccountScanner, ThreeAccountsOneRoleFailsPlainLoopAndPool) {
  for (int workers : {1, 3}) {
    SCOPED_TRACE(workers);
    Org org(THREE);
    // 1000 + 234.5 prints as $1,234.50, with a thousands separator. The missing estimate of the
    // next account prints as $0.00 but still counts as one finding.
    org.wastes[MGMT] = {1000.0, 234.5};
    org.wastes["222222222222"] = {std::nullopt};
    org.role_fails = {"333333333333"};
    std::vector<std::string> lines;
    auto result = org.scan(org.options(workers), &lines);

    const std::vector<std::string> account_lines = {
        "[1/3] Scanning 111111111111 (Management, management account)... [success]2 findings[/success] ($1,234.50/mo)",
        "[2/3] Scanning 222222222222 (Dev \\[team])... [success]1 finding[/success] ($0.00/mo)",
        "[3/3] Scanning 333333333333 (Prod)... [error]FAILED[/error]: An error occurred (AccessDenied) when "
        "calling "
        "the AssumeRole operation: not authorized to assume \\[role] 333333333333",
    };
    // The header, three account lines, the closing line and the warning about the failed account.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "[heading]Organization scan:[/heading] 3 accounts, 0 rules");
    std::vector<std::string> middle(lines.begin() + 1, lines.begin() + 4);
    // Each line counts the accounts done, in the order the lines are printed.
    for (std::size_t i = 0; i < middle.size(); ++i) {
      const std::string label = "[" + std::to_string(i + 1) + "/3] ";
      ASSERT_EQ(middle[i].rfind(label, 0), 0u) << middle[i];
    }
    // Cuts each line after its first space, which drops the "[n/3]" counter, and sorts the rest.
    // That makes pool output comparable with the expected list whichever account finished first.
    auto unlabelled = [](std::vector<std::string> v) {
      for (auto& l : v) l = l.substr(l.find(' ') + 1);
      std::sort(v.begin(), v.end());
      return v;
    };
    if (workers == 1) {
      EXPECT_EQ(middle, account_lines);
    }
    EXPECT_EQ(unlabelled(middle), unlabelled(account_lines));
    EXPECT_EQ(lines[4],
              "\n[warning]Organization scan partial:[/warning] 3 findings across 2 accounts ($1,234.50/mo)");
    EXPECT_EQ(lines[5], "[warning]1 account(s) failed (see warnings above)[/warning]");
    // Once rendered, the style tags are gone and the escaped bracket is a plain "[" again.
    EXPECT_EQ(term::render(account_lines[1], fs::console().theme(), false),
              "[2/3] Scanning 222222222222 (Dev [team])... 1 finding ($0.00/mo)");

    EXPECT_EQ(result.findings.size(), 3u);
    ASSERT_EQ(result.account_results.size(), 2u);
    ASSERT_EQ(result.failed_accounts.size(), 1u);
    // The stored reason has the bare "[role]", without the backslash of the printed line: escaping
    // belongs to printing, not to the result.
    EXPECT_EQ(
        result.failed_accounts[0],
        (fs::FailedAccount{"333333333333", "Prod",
                           "An error occurred (AccessDenied) when calling the AssumeRole operation: not "
                           "authorized to assume [role] 333333333333"}));
    EXPECT_TRUE(result.is_partial());
    // The management account runs on the management session; only members assume the role.
    EXPECT_EQ(org.runner_sessions[MGMT], org.mgmt.get());
    // Looks up the session the runner was given for this account, then the account that session
    // was assumed for; both must be the same.
    EXPECT_EQ(org.member_sessions[org.runner_sessions["222222222222"]], "222222222222");
    std::vector<std::string> assumed = org.assumed;
    std::sort(assumed.begin(), assumed.end());
    EXPECT_EQ(assumed, (std::vector<std::string>{"222222222222", "333333333333"}));
    // Only the plain loop keeps results in the order of the account list. Findings 0 and 1 are
    // then the management account's two, and 2 is Dev's.
    if (workers == 1) {
      EXPECT_EQ(result.account_results[0], (fs::AccountScanResult{MGMT, "Management", 2, 1234.5, 0}));
      EXPECT_EQ(result.account_results[1], (fs::AccountScanResult{"222222222222", "Dev [team]", 1, 0.0, 0}));
      EXPECT_EQ(result.findings[0].account_id, MGMT);
      EXPECT_EQ(result.findings[2].account_id, "222222222222");
    }
    // Identity: once without a region, once in us-east-1.
    auto ids = org.fake->calls("sts", "GetCallerIdentity");
    ASSERT_EQ(ids.size(), 2u);
    // The call made without a region is recorded by the fake under this name, which is why other
    // tests script "aws-global" to reach that first call.
    EXPECT_EQ(ids[0].region, "aws-global");
    EXPECT_EQ(ids[1].region, "us-east-1");
  }
}

TEST(MultiAccountScanner, ExcludedAccounts) {
  // Ids ending in 0 to 9, so the last digit tells which account a line is about.
  std::vector<std::pair<std::string, std::string>> ten;
  for (int i = 0; i < 10; ++i)
    ten.push_back({std::string(11, '4') + std::to_string(i), "A" + std::to_string(i)});
  {
    Org org(ten);
    auto o = org.options(1);
    // The last id is not in the organization, so the line reports three exclusions, not four.
    o.exclude_accounts = {"444444444441", "444444444445", "444444444449", "000000000000"};
    std::vector<std::string> lines;
    auto result = org.scan(o, &lines);
    // One line for the exclusions, the header, seven accounts and the closing line.
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], "[muted]Excluded 3 account(s)[/muted]");
    EXPECT_EQ(lines[1], "[heading]Organization scan:[/heading] 7 accounts, 0 rules");
    EXPECT_EQ(lines[2].rfind("[1/7] Scanning 444444444440 (A0)... ", 0), 0u);
    // The counter runs over the accounts left: 0, 2, 3, 4, 6, 7 and 8, so the seventh is the one
    // ending in 8.
    EXPECT_EQ(lines[8].rfind("[7/7] Scanning 444444444448 (A8)... ", 0), 0u);
    EXPECT_EQ(result.account_results.size(), 7u);
    EXPECT_FALSE(result.is_partial());
  }
  {
    Org org(ten);
    auto o = org.options(1);
    o.exclude_accounts = {"000000000000"};
    std::vector<std::string> lines;
    org.scan(o, &lines);
    // An exclusion that matches no account prints no line, so the header comes first.
    EXPECT_EQ(lines[0], "[heading]Organization scan:[/heading] 10 accounts, 0 rules");
  }
  {
    Org org(THREE);
    auto o = org.options(2);
    // With nothing left to scan, even the management account, the result is a complete scan with
    // zero totals, not an error or a partial one.
    o.exclude_accounts = {MGMT, "222222222222", "333333333333"};
    std::vector<std::string> lines;
    auto result = org.scan(o, &lines);
    EXPECT_EQ(lines, (std::vector<std::string>{"[muted]Excluded 3 account(s)[/muted]",
                                               "[heading]Organization scan:[/heading] 0 accounts, 0 rules",
                                               "\n[accent.bold]Organization scan complete:[/accent.bold] 0 "
                                               "findings across 0 accounts ($0.00/mo)"}));
    EXPECT_FALSE(result.is_partial());
  }
}

TEST(MultiAccountScanner, ManagementIdUnreadableMeansRoleAssumptionForAll) {
  Org org(THREE, /*mgmt_identity=*/false);
  // Without a known management id this account is treated as a member, so the scripted role
  // failure hits it too. Only that account fails; the other two are still scanned.
  org.role_fails = {MGMT};
  auto result = org.scan(org.options(1));
  EXPECT_EQ(org.assumed, (std::vector<std::string>{MGMT, "222222222222", "333333333333"}));
  ASSERT_EQ(result.failed_accounts.size(), 1u);
  EXPECT_EQ(result.failed_accounts[0].account_id, MGMT);
  EXPECT_EQ(result.account_results.size(), 2u);
}

TEST(MultiAccountScanner, IdentityOrDiscoveryFailureEndsTheScanBeforeAnyLine) {
  {
    Org org(THREE);
    // The first identity call fails, and the scan must stop before it asks Organizations for
    // accounts.
    org.fake->fail("sts", "GetCallerIdentity", "InvalidClientTokenId", "bad token", 403, "aws-global");
    std::vector<std::string> lines;
    MultiAccountScanner scanner(org.mgmt, "R", {}, org.options(1));
    term::Console::Capture capture(fs::console());
    EXPECT_THROW(scanner.scan(), aws::ServiceError);
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_TRUE(org.fake->calls("organizations", "ListAccounts").empty());
  }
  {
    Org org(THREE);
    // An answer without an account id is as fatal as a failed call when it comes from the first
    // identity check.
    org.fake->on("sts", "GetCallerIdentity", {{"Arn", "x"}}, "aws-global");
    MultiAccountScanner scanner(org.mgmt, "R", {}, org.options(1));
    term::Console::Capture capture(fs::console());
    EXPECT_THROW(scanner.scan(), std::runtime_error);
    EXPECT_TRUE(capture.lines().empty());
  }
  {
    Org org(THREE);
    // Here the identity is readable but discovery fails; the error reaches the caller rather than
    // becoming an empty scan.
    org.fake->fail("organizations", "ListAccounts", "AWSOrganizationsNotInUseException", "no org");
    MultiAccountScanner scanner(org.mgmt, "R", {}, org.options(1));
    term::Console::Capture capture(fs::console());
    EXPECT_THROW(scanner.scan(), aws::ServiceError);
    EXPECT_TRUE(capture.lines().empty());
  }
}

// An exception from one runner must stay with its account: the others keep their findings, and the
// scan returns partial instead of throwing.
TEST(MultiAccountScanner, RunnerErrorFailsOnlyItsAccountInPoolAndPlainLoop) {
  for (int workers : {1, 4}) {
    SCOPED_TRACE(workers);
    Org org(THREE);
    org.wastes[MGMT] = {5.0};
    org.wastes["333333333333"] = {7.0};
    org.runner_throws = {"222222222222"};
    drossmark::log::Capture log;
    std::vector<std::string> lines;
    auto result = org.scan(org.options(workers), &lines);
    // The error goes to the log with the account id, and the account gets no console line of its
    // own.
    EXPECT_EQ(log.messages(spdlog::level::err),
              std::vector<std::string>{"Unexpected error scanning 222222222222: runner blew up"});
    ASSERT_EQ(result.failed_accounts.size(), 1u);
    EXPECT_EQ(result.failed_accounts[0], (fs::FailedAccount{"222222222222", "Dev [team]", "runner blew up"}));
    EXPECT_EQ(result.account_results.size(), 2u);
    EXPECT_EQ(result.findings.size(), 2u);
    ASSERT_EQ(lines.size(), 5u);  // header, two scanned accounts, closing, warning: no line for the error
    for (const auto& l : lines) EXPECT_EQ(l.find("222222222222"), std::string::npos) << l;
    // 5.00 + 7.00 from the two accounts that were scanned.
    EXPECT_EQ(lines[3], "\n[warning]Organization scan partial:[/warning] 2 findings across 2 accounts ($12.00/mo)");
    EXPECT_EQ(lines[4], "[warning]1 account(s) failed (see warnings above)[/warning]");
    EXPECT_TRUE(result.is_partial());
  }
}

TEST(MultiAccountScanner, FailedRulesWasteRoundingAndTotals) {
  Org org(THREE);
  // 0.125 and 0.375 are exact in binary, so they are true ties: rounding to the even cent gives
  // 0.12 and 0.38. Rounding halves up would give 0.13 for the first.
  org.wastes[MGMT] = {0.125};
  org.wastes["222222222222"] = {0.375, std::nullopt, 0.0};
  org.wastes["333333333333"] = {1234567.0, 0.891};
  org.failed_rules["333333333333"] = 2;
  std::vector<std::string> lines;
  auto result = org.scan(org.options(1), &lines);
  ASSERT_EQ(result.account_results.size(), 3u);
  EXPECT_EQ(result.account_results[0].monthly_waste_usd, 0.12);
  EXPECT_EQ(result.account_results[1].monthly_waste_usd, 0.38);
  // The finding without an estimate and the one at 0.0 both count.
  EXPECT_EQ(result.account_results[1].finding_count, 3);
  EXPECT_EQ(result.account_results[2].monthly_waste_usd, 1234567.89);
  EXPECT_EQ(result.account_results[2].failed_rule_count, 2);
  EXPECT_EQ(result.failed_rules.size(), 2u);
  EXPECT_TRUE(result.failed_accounts.empty());
  // No account failed here, so the two failed rule runs alone make the scan partial.
  EXPECT_TRUE(result.is_partial());
  EXPECT_EQ(lines[1], "[1/3] Scanning 111111111111 (Management, management account)... [success]1 finding[/success] ($0.12/mo)");
  EXPECT_EQ(lines[3],
            "[3/3] Scanning 333333333333 (Prod)... [success]2 findings[/success] ($1,234,567.89/mo)");
  // The total is 0.12 + 0.38 + 1,234,567.89, and the findings are 1 + 3 + 2. Failed rule runs are
  // named at the end of this line; the separate warning line is for failed accounts only.
  EXPECT_EQ(lines[4],
            "\n[warning]Organization scan partial:[/warning] 6 findings across 3 accounts ($1,234,568.39/mo); 2 rule "
            "runs failed");
  EXPECT_EQ(lines.size(), 5u);
}

// Two proposals for one instance's type price the same dollars: each account's total counts the
// larger once; the same instance id in another account is another instance.
TEST(MultiAccountScanner, AccountTotalsCountSharedDollarsOnce) {
  Org org({{MGMT, "Management"}, {"222222222222", "Dev"}});
  // Region and resource id are the same for each proposal, so within an account only the rule and
  // the amount differ.
  auto proposal = [](const std::string& account, const std::string& rule, double waste) {
    auto f = finding(account, waste);
    f.region = "eu-west-1";
    f.resource_id = "i-1";
    f.rule_id = rule;
    return f;
  };
  // Given through more because wastes can set only the amounts. Of 30 and 45 only 45 counts
  // towards the account.
  org.more[MGMT] = {proposal(MGMT, "AWS-EC2-002", 30.0), proposal(MGMT, "AWS-EC2-004", 45.0)};
  org.more["222222222222"] = {proposal("222222222222", "AWS-EC2-004", 10.0)};
  std::vector<std::string> lines;
  auto result = org.scan(org.options(1), &lines);
  ASSERT_EQ(result.account_results.size(), 2u);
  EXPECT_EQ(result.account_results[0].monthly_waste_usd, 45.0);
  EXPECT_EQ(result.account_results[0].finding_count, 2);
  EXPECT_EQ(result.account_results[1].monthly_waste_usd, 10.0);
  // The smaller finding stays in the result and points to the larger one that carries its dollars.
  EXPECT_EQ(result.findings[0].evidence.at("counted_in"), result.findings[1].finding_id);
  EXPECT_EQ(result.findings[0].estimated_monthly_waste_usd, 30.0);  // the finding keeps its own amount
  // 45 + 10: the second account's instance is added although its id is also i-1. All three
  // findings are counted.
  EXPECT_EQ(
      lines.back(),
      "\n[accent.bold]Organization scan complete:[/accent.bold] 3 findings across 2 accounts ($55.00/mo)");
}

// An account's absorbed look-ups are merged with its id, as its failed rules are, and alone make the
// organization scan partial.
TEST(MultiAccountScanner, FailedLookUpsAreMergedWithTheirAccount) {
  for (const int workers : {1, 3}) {
    SCOPED_TRACE(workers);
    Org org(THREE);
    org.failed_lookups["222222222222"] = 1;
    org.failed_lookups["333333333333"] = 2;
    auto result = org.scan(org.options(workers));
    EXPECT_TRUE(result.failed_rules.empty());
    EXPECT_TRUE(result.failed_accounts.empty());
    EXPECT_TRUE(result.is_partial());
    // A multiset keeps repeated entries and ignores the order in which pool workers finish. A
    // missing unjudged count would show as -1.
    std::multiset<std::string> merged;
    for (const auto& l : result.failed_lookups)
      merged.insert(l.account_id + " " + l.operation + " " + std::to_string(l.unjudged.value_or(-1)));
    EXPECT_EQ(merged, (std::multiset<std::string>{"222222222222 ec2:DescribeTags 0",
                                                  "333333333333 ec2:DescribeTags 0",
                                                  "333333333333 ec2:DescribeTags 1"}));
  }
  // The same organization without look-up failures is not partial, so the look-ups were the cause
  // above.
  Org clean(THREE);
  EXPECT_FALSE(clean.scan(clean.options(1)).is_partial());
}

// What owners' tags kept out is added up over the accounts; it is no failure.
TEST(MultiAccountScanner, ResourcesSkippedByTagsAddUpOverTheAccounts) {
  Org org(THREE);
  // The accounts add up field by field: 2 + 1 = 3 exempt and 0 + 4 = 4 parked. The account without
  // an entry adds zeros.
  org.skipped["111111111111"] = {.exempt = 2, .parked = 0};
  org.skipped["333333333333"] = {.exempt = 1, .parked = 4};
  const auto result = org.scan(org.options(3));
  EXPECT_EQ(result.skipped, (drossmark::core::SkippedResources{.exempt = 3, .parked = 4}));
  EXPECT_FALSE(result.is_partial());
}

TEST(MultiAccountScanner, PoolRunsAtMostMaxWorkersAndRejectsZero) {
  std::vector<std::pair<std::string, std::string>> many;
  // The suffixes 10 to 21 keep each id at twelve digits, which scan() requires of the event ids.
  for (int i = 0; i < 12; ++i) many.push_back({"5555555555" + std::to_string(10 + i), "M"});
  Org org(many);
  auto result = org.scan(org.options(2));
  EXPECT_EQ(result.account_results.size(), 12u);
  EXPECT_LE(org.max_running.load(), 2);
  // A peak of 2 is not demanded, because the scripted runners are short and may happen not to
  // overlap.
  EXPECT_GE(org.max_running.load(), 1);

  Org zero(THREE);
  MultiAccountScanner scanner(zero.mgmt, "R", {}, zero.options(0));
  term::Console::Capture capture(fs::console());
  // A worker count of zero is refused only after discovery and the header line, but before any
  // account runs.
  EXPECT_THROW(scanner.scan(), std::invalid_argument);
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"[heading]Organization scan:[/heading] 3 accounts, 0 rules"});
  EXPECT_TRUE(zero.runner_sessions.empty());
}

// The rule runs of all accounts share one bound: with three accounts scanned at once and a bound of
// two, two runs are in flight at the peak, never more, and all runs go through the same two threads
// (a pool per account would bring threads of its own). A run waits until the bound is reached (or no
// run is left to start), so runs overlap.
class GateRule : public drossmark::core::detector_core::BaseRule {
 public:
  // State shared by all runs of the rule and guarded by mu. The test sets bound and total before
  // the scan; started only grows, while running falls again as runs end.
  struct Gate {
    std::mutex mu;
    std::condition_variable changed;
    int running = 0, started = 0, peak = 0, total = 0, bound = 0;
    bool stuck = false;
    std::set<std::thread::id> threads;  // the threads the runs ran on
  };
  explicit GateRule(std::shared_ptr<Gate> gate)
      : BaseRule(drossmark::core::detector_core::RuleInfo{.rule_id = "AWS-GATE-001",
                                                          .resource_type = "test:gate"}),
        gate_(std::move(gate)) {}
  std::vector<drossmark::core::schemas::Finding> scan(aws::Session&, const std::string&, const std::string&,
                                                      ScanOptions) const override {
    // Held for the whole run except while waiting, when the condition variable releases it so that
    // other runs can enter.
    std::unique_lock lock(gate_->mu);
    ++gate_->running;
    ++gate_->started;
    gate_->threads.insert(std::this_thread::get_id());
    gate_->peak = std::max(gate_->peak, gate_->running);
    // Both counts the waiters look at have just changed, so they must check again.
    gate_->changed.notify_all();
    // A safety net only: a correct pool never waits here long.
    if (!gate_->changed.wait_for(lock, std::chrono::seconds(30), [&] {
          // The second condition lets the last runs finish: once all six have started, a run left
          // alone would otherwise wait for a partner that never comes.
          return gate_->running >= gate_->bound || gate_->started == gate_->total;
        }))
      gate_->stuck = true;
    // The lock is held again after the wait. No notification is needed, since a lower count can
    // release no waiter.
    --gate_->running;
    return {};
  }
  drossmark::core::schemas::Remediation generate_remediation(
      const drossmark::core::schemas::Finding&) const override {
    return {};
  }
  drossmark::core::schemas::BlastRadiusLevel assess_impact_reach(aws::Session&, const Json&,
                                                                 const std::string&) const override {
    return drossmark::core::schemas::BlastRadiusLevel::LOW;
  }

 private:
  // Reached through a pointer, so the const scan method can still update the counters and the test
  // can read them afterwards.
  std::shared_ptr<Gate> gate_;
};

// Every rule of the catalogue in three regions of each account, with the product's runner: each
// member account's session is asked for its identity once, whatever the number of rule runs, and the
// management account, whose identity the scan read before, is not asked again. Every finding and
// failure carries its own account's id.
TEST(MultiAccountScanner, OneIdentityCallPerAccountWithEveryRule) {
  const std::vector<std::string> regions = {"eu-west-1", "us-east-1", "sa-east-1"};
  Org org(THREE);
  // A fake for each member account, so that identity calls can be counted by account.
  std::map<std::string, std::shared_ptr<FakeAws>> members;
  for (const auto& [id, name] : THREE) {
    if (id == MGMT) continue;
    auto fake = std::make_shared<FakeAws>();
    fake->lenient();
    fake->on("sts", "GetCallerIdentity", {{"Account", id}, {"Arn", "arn:aws:iam::" + id + ":role/Audit"}});
    members[id] = fake;
  }
  org.fake->lenient();
  for (int workers : {1, 3}) {
    SCOPED_TRACE(workers);
    auto options = org.options(workers);
    options.run_account = nullptr;  // the product's runner
    options.concurrency = 4;
    // Org's own assumer would return sessions on the shared fake, which answer with the management
    // account's id. Here a role request for the management account would throw, as it has no entry
    // in members.
    options.assume_role = [&](std::shared_ptr<aws::Session>, const std::string& id, const std::string&,
                              const std::optional<std::string>&) { return members.at(id)->session("us-east-1"); };
    // The fakes are kept for both worker counts and their call lists keep growing, so the checks
    // compare differences.
    const std::size_t mgmt_identity_before = org.fake->calls("sts", "GetCallerIdentity").size();
    std::map<std::string, std::size_t> member_before;
    for (auto& [id, fake] : members) member_before[id] = fake->calls("sts", "GetCallerIdentity").size();

    const auto rules = drossmark::rules::registry::all_rules();
    MultiAccountScanner scanner(org.mgmt, "OrganizationAccountAccessRole", rules, std::move(options));
    term::Console::Capture capture(fs::console());
    auto result = scanner.scan(regions);

    ASSERT_EQ(result.account_results.size(), 3u);
    for (auto& [id, fake] : members) {
      EXPECT_EQ(fake->calls("sts", "GetCallerIdentity").size() - member_before[id], 1u) << id;
      // Without this check, a scan that read the identity and ran no rules would pass too.
      EXPECT_GT(fake->calls().size(), rules.size()) << id << ": the rules ran";
    }
    // The scan's own two identity checks of the management session; none from its rule runs.
    EXPECT_EQ(org.fake->calls("sts", "GetCallerIdentity").size() - mgmt_identity_before, 2u);
    std::set<std::string> finding_accounts, failure_accounts;
    for (const auto& f : result.findings) finding_accounts.insert(f.account_id);
    for (const auto& f : result.failed_rules) failure_accounts.insert(f.account_id);
    // An empty or placeholder account id in either set fails here, as does any id outside the
    // three accounts.
    for (const auto& ids : {finding_accounts, failure_accounts})
      for (const auto& id : ids) EXPECT_TRUE(id == MGMT || members.count(id)) << id;
  }
}

TEST(MultiAccountScanner, OneConcurrencyBoundForAllAccounts) {
  Org org(THREE);
  auto gate = std::make_shared<GateRule::Gate>();
  // Must not exceed the concurrency set below. With a higher value the runs would wait for
  // partners that the pool can never start.
  gate->bound = 2;
  gate->total = 3 * 2;  // three accounts, two regions, one rule
  // All three accounts may be in progress at once, so separate pools of two threads could reach a
  // peak of six.
  auto options = org.options(3);
  options.run_account = nullptr;  // the product's runner
  options.concurrency = 2;
  MultiAccountScanner scanner(org.mgmt, "OrganizationAccountAccessRole", {std::make_shared<GateRule>(gate)},
                              std::move(options));
  term::Console::Capture capture(fs::console());
  auto result = scanner.scan(std::vector<std::string>{"eu-west-1", "us-east-1"});
  EXPECT_EQ(result.account_results.size(), 3u);
  EXPECT_FALSE(gate->stuck);
  EXPECT_EQ(gate->started, 6);
  // The waiting in GateRule brings the peak up to 2, and the shared bound keeps it from going
  // higher.
  EXPECT_EQ(gate->peak, 2);
  EXPECT_EQ(gate->threads.size(), 2u);
}
// Whatever failed in the accounts scanned, the closing line says partial and names it; only a scan
// where nothing failed is complete.
TEST(MultiAccountScanner, TheClosingLineIsPartialWheneverAnythingFailed) {
  Org org(THREE);
  org.wastes[MGMT] = {5.0};
  // One unread region in one account is the only failure in this scan.
  org.unscanned["222222222222"] = "us-west-2";
  std::vector<std::string> lines;
  auto result = org.scan(org.options(1), &lines);
  ASSERT_EQ(result.unscanned_regions.size(), 1u);
  // The runner gave only the region and reason; the scanner added the account.
  EXPECT_EQ(result.unscanned_regions[0].account_id, "222222222222");
  EXPECT_TRUE(result.failed_accounts.empty());
  EXPECT_EQ(lines.back(),
            "\n[warning]Organization scan partial:[/warning] 1 finding across 3 accounts ($5.00/mo); 1 region was "
            "not scanned (us-west-2 of account 222222222222)");

  struct Case {
    std::size_t failed_accounts;
    // Ready-made text about what failed apart from whole accounts. When it is empty nothing is
    // appended, and the scan is complete only if failed_accounts is zero as well.
    std::string gaps;
    std::vector<std::string> lines;
  };
  for (const auto& c : std::vector<Case>{
           {0, "", {"\n[accent.bold]Organization scan complete:[/accent.bold] 2 findings across 1 account ($1.50/mo)"}},
           {0,
            "1 import failed (cur)",
            {"\n[warning]Organization scan partial:[/warning] 2 findings across 1 account ($1.50/mo); 1 import failed "
             "(cur)"}},
           {2,
            "",
            {"\n[warning]Organization scan partial:[/warning] 2 findings across 1 account ($1.50/mo)",
             "[warning]2 account(s) failed (see warnings above)[/warning]"}},
           // Text from outside stays within its line and its markup.
           {0,
            "1 region was not scanned (eu[x]\nP1)",
            {"\n[warning]Organization scan partial:[/warning] 2 findings across 1 account ($1.50/mo); 1 region was "
             "not scanned (eu\\[x]\\\\nP1)"}},
       }) {
    SCOPED_TRACE(c.gaps);
    // The fixed arguments are 2 findings, 1 account and $1.50, which also covers the singular "1
    // account".
    EXPECT_EQ(fs::closing_lines(2, 1, 1.5, c.failed_accounts, c.gaps), c.lines);
  }
}

}  // namespace
