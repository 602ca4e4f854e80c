// Scans of the demo's seeded account with the fault proxy between the AWS layer and the emulator:
// throttling, server errors, lost connections, silent endpoints and spoilt bodies must never turn
// into waste, must never be lost silently, and, when the retries can absorb them, must not change the
// result at all.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

#include "aws/env_guard.hpp"
#include "aws/session.hpp"
#include "drossmark/cli/app.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"
#include "drossmark/util/time.hpp"
#include "support/fault_proxy.hpp"
#include "support/moto.hpp"

namespace drossmark::testing {
namespace {

// Retry backoff costs no time; everything else keeps the real clock.
class NoWaitClock : public Clock {
 public:
  Timestamp now() const override { return system_.now(); }
  void sleep(double) const override {}

 private:
  SystemClock system_;
};

using FindingKey = std::tuple<std::string, std::string, double>;  // resource, rule, monthly waste

struct ScanRun {
  int exit_code = -1;
  std::string out, err;
  std::string failures;  // `findings --failures`: every failure, one by one
  std::set<FindingKey> findings;
  std::set<std::string> failed_rules;  // "RULE in REGION"
  // "RULE in REGION" of the envelope's failed look-ups, and their operations
  std::set<std::pair<std::string, std::string>> failed_lookups;
};

class FaultedScans : public ::testing::Test {
 protected:
  std::filesystem::path dir;
  std::string scan_time;
  MotoServer* moto = nullptr;
  NoWaitClock clock;
  EnvGuard env;
  int scans = 0;

  void SetUp() override {
    moto = MotoServer::shared();
    if (!moto) GTEST_SKIP() << MotoServer::unavailable_reason();
    moto->reset();
    dir = std::filesystem::temp_directory_path() / ("drossmark-faults-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const Timestamp t = default_clock().now().plus_days(60).date_only();
    scan_time = t.isoformat();
    ::setenv("DEMO_SCAN_TIME", scan_time.c_str(), 1);
    moto->run_python("import runpy\nrunpy.run_path('" DROSSMARK_SOURCE_DIR
                     "/scripts/demo_seed.py', run_name='__main__')\n");
    ::unsetenv("DEMO_SCAN_TIME");  // read by the seed only; later tests must not inherit it
    set_default_clock(&clock);
  }
  void TearDown() override {
    set_default_clock(nullptr);
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // The scan command in this process, every AWS call through `proxy`. A lost answer is given up on
  // after `read_timeout_seconds` (a second where faults are injected; the default is a minute);
  // attempts stay at the default.
  ScanRun scan(const FaultProxy& proxy, double read_timeout_seconds = 1) {
    const std::string n = std::to_string(++scans);
    const std::string envelope = (dir / ("envelope-" + n + ".json")).string();
    const std::string url = proxy.url();
    std::ostringstream out, err;
    cli::app::Context ctx{
        .out = out,
        .err = err,
        .services = {
            .make_session = [url, read_timeout_seconds](
                                const scan::services::SessionRequest&) -> std::shared_ptr<aws::Session> {
              return aws::make_session(aws::SessionOptions{
                  .region = "us-east-1",
                  .credentials =
                      aws::static_credentials({.access_key_id = "testing", .secret_access_key = "testing"}),
                  .endpoint_url = url,
                  .http = {.connect_timeout_seconds = 5, .read_timeout_seconds = read_timeout_seconds}});
            },
            .configured_region =
                [](const scan::services::SessionRequest&) { return std::optional<std::string>("us-east-1"); }},
    };
    ScanRun run;
    run.exit_code =
        // One rule run at a time: with a one-second read limit, an emulator answering several runs at
        // once on a loaded machine would time out where the faults are what is under test.
        cli::app::run(
            {"scan", "--concurrency", "1", "--region", "us-east-1", "--scan-time", scan_time, "--db",
             (dir / ("findings-" + n + ".db")).string(), "--output", envelope, "--tenant", "demo"},
            ctx);
    run.out = out.str();
    run.err = err.str();
    {
      std::ostringstream listed, listed_err;
      cli::app::Context list_ctx{.out = listed, .err = listed_err};
      cli::app::run({"findings", "--failures", "--db", (dir / ("findings-" + n + ".db")).string(), "--tenant",
                     "demo"},
                    list_ctx);
      run.failures = listed.str();
    }
    if (std::ifstream in(envelope); in) {
      const Json doc = Json::parse(in);
      for (const Json& f : doc.at("findings"))
        run.findings.insert({f.at("resource_id"), f.at("rule_id"),
                             round_half_even(f.value("estimated_monthly_waste_usd", -1.0), 6)});
      for (const Json& f : doc.at("failed_rules"))
        run.failed_rules.insert(f.at("rule_id").get<std::string>() + " in " +
                                f.at("region").get<std::string>());
      for (const Json& f : doc.at("failed_lookups"))
        run.failed_lookups.insert(
            {f.at("rule_id").get<std::string>() + " in " + f.at("region").get<std::string>(),
             f.at("operation").get<std::string>()});
    }
    return run;
  }

  ScanRun fault_free_scan() {
    FaultProxy clean({.upstream = moto->gap_filled_url()});
    // Nothing is lost here: a generous read limit keeps a loaded machine's pace from passing for a fault.
    ScanRun run = scan(clean, 30);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(run.findings.size(), 3u) << run.out;  // the demo's three wasteful resources
    EXPECT_TRUE(run.failed_lookups.empty()) << run.out;
    EXPECT_EQ(clean.stats().faults.size(), 0u);
    return run;
  }
};

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += "\n  " + i;
  return out;
}

TEST_F(FaultedScans, ThirtyPercentFaultsAddNoWasteListTheirFailuresAndLoseNothingSilently) {
  const ScanRun clean = fault_free_scan();

  // Lost answers cost the client a second each, so they take a smaller share of the 30%.
  const FaultRates rates{.throttling = 0.05,
                         .slow_down = 0.04,
                         .server_error = 0.05,
                         .drop = 0.05,
                         .timeout = 0.02,
                         .truncated = 0.04,
                         .malformed = 0.05};
  FaultProxy proxy({.upstream = moto->gap_filled_url(), .seed = 23, .rates = rates});
  log::Capture logged;
  const ScanRun faulted = scan(proxy);
  const auto stats = proxy.stats();
  const std::string context = faulted.out + faulted.err;

  ASSERT_EQ(faulted.exit_code, 3) << context;
  for (const char* kind :
       {"throttling", "slow_down", "server_error", "drop", "timeout", "truncated", "malformed"})
    EXPECT_GT(stats.faults.count(kind), 0u) << kind << " was never injected";

  // Nothing a fault-free scan does not report.
  const auto identities = [](const std::set<FindingKey>& keys) {
    std::set<std::pair<std::string, std::string>> out;
    for (const auto& [resource, rule, waste] : keys) out.insert({resource, rule});
    return out;
  };
  const auto clean_ids = identities(clean.findings), faulted_ids = identities(faulted.findings);
  for (const auto& f : faulted_ids)
    EXPECT_TRUE(clean_ids.count(f)) << f.second << " " << f.first << "\n" << context;

  // Every failure is in the envelope and in the store's list of failures; the scan's own output tells
  // them by cause, and where the whole list is. (With the account id read once per session, a fault
  // rarely fails a whole rule run: most land on look-ups the rules absorb.)
  ASSERT_FALSE(faulted.failed_rules.empty() && faulted.failed_lookups.empty());
  EXPECT_NE(faulted.out.find("Not read, by cause (every failure: drossmark findings --failures"), std::string::npos)
      << context;
  // Failures are listed by cause: the rule runs of a region that failed alike on one line naming every
  // rule ("AWS-LAMBDA-001, AWS-LAMBDA-003 in us-east-1: Timed out ... (2 rule runs)"), a look-up several
  // rules share (what names their resources) likewise, the reads of a region that failed alike with
  // their operations on one line ("AWS-EC2-001, AWS-ELB-001 in us-east-1: appsync:ListApis,
  // route53:ListHostedZones (Throttling) (3 look-ups)"); a region where nothing answered is one line
  // of its own that counts what failed there.
  const auto listed = [&](const std::string& where, const std::string& what) {
    const std::string rule = where.substr(0, where.find(' ')), region = where.substr(where.find(" in ") + 4);
    std::istringstream lines(faulted.failures);
    for (std::string line; std::getline(lines, line);) {
      const auto first = line.find_first_not_of(' ');
      if (first == std::string::npos) continue;
      line = line.substr(first);
      if (line.rfind(region + ": ", 0) == 0) return true;  // the region was not scanned
      const auto at = line.find(" in " + region + ": ");
      if (at == std::string::npos || line.find(what, at) == std::string::npos) continue;
      std::istringstream rules(line.substr(0, at));
      for (std::string r; std::getline(rules, r, ',');)
        if (r == rule || r == " " + rule) return true;
    }
    return false;
  };
  for (const auto& f : faulted.failed_rules)
    EXPECT_TRUE(listed(f, "")) << f << "\n" << faulted.failures;
  for (const auto& [where, operation] : faulted.failed_lookups)
    EXPECT_TRUE(listed(where, operation)) << where << ": " << operation << "\n" << faulted.failures;

  // A finding the faults cost is owed to a rule that failed or recorded a failed look-up, or to a
  // warning that says the resource or the rule's listing was skipped: never lost without a word.
  std::set<std::string> failed_ids;
  for (const auto& f : faulted.failed_rules) failed_ids.insert(f.substr(0, f.find(' ')));
  for (const auto& f : faulted.failed_lookups) failed_ids.insert(f.first.substr(0, f.first.find(' ')));
  const auto warnings = logged.messages(spdlog::level::warn);
  for (const auto& [resource, rule] : clean_ids) {
    if (faulted_ids.count({resource, rule}) || failed_ids.count(rule)) continue;
    const bool said = std::any_of(warnings.begin(), warnings.end(), [&](const std::string& w) {
      return w.find(resource) != std::string::npos || w.find(rule) != std::string::npos;
    });
    EXPECT_TRUE(said) << rule << " lost " << resource << " without failing or warning\n" << context;
  }
}

TEST_F(FaultedScans, FivePercentFaultsAreAbsorbedByTheRetries) {
  const ScanRun clean = fault_free_scan();

  // At most two faults for any one call: with three attempts every call is answered in the end.
  FaultProxy proxy({.upstream = moto->gap_filled_url(),
                    .seed = 5,
                    .rates = FaultRates::evenly(0.05),
                    .max_faults_per_request = 2});
  // Three seconds before a silent answer is given up on: on a loaded machine an unfaulted answer can
  // take past two, and a third slow attempt after two faults would end a call that should succeed.
  const ScanRun faulted = scan(proxy, 3);
  const auto stats = proxy.stats();

  EXPECT_EQ(faulted.exit_code, 0) << faulted.out << faulted.err;
  EXPECT_EQ(faulted.findings, clean.findings);
  EXPECT_TRUE(faulted.failed_rules.empty());
  EXPECT_TRUE(faulted.failed_lookups.empty());
  EXPECT_TRUE(stats.never_answered.empty()) << joined(stats.never_answered);
  int injected = 0;
  for (const auto& [kind, count] : stats.faults) injected += count;
  EXPECT_GT(injected, 0);
}

}  // namespace
}  // namespace drossmark::testing
