#include "drossmark/cli/progress.hpp"

#include <gtest/gtest.h>

#include "aws/pacing.hpp"
#include "drossmark/cli/theme.hpp"
#include "drossmark/util/time.hpp"

namespace {
using drossmark::cli::progress::ProgressEvent;
using drossmark::cli::progress::ScanProgress;
using Kind = ProgressEvent::Kind;

ProgressEvent run(Kind kind, const std::string& rule, const std::string& region, const std::string& account = "1") {
  return {.kind = kind, .account_id = account, .rule_id = rule, .region = region};
}

// Not a terminal (cron, CI): a plain line per finished region, counting finished runs, never a
// carriage return.
TEST(ScanProgress, OffATerminalOneLinePerFinishedRegion) {
  term::Console::Capture capture(drossmark::cli::theme::console());
  {
    ScanProgress progress(false, false);
    progress.on_event({.kind = Kind::planned,
                       .account_id = "1",
                       .count = 3,
                       .region_runs = {{"eu-west-1", 2}, {"us-east-1", 1}}});
    // Starts say nothing; us-east-1 ends before eu-west-1 although it started later.
    progress.on_event(run(Kind::run_started, "AWS-A", "eu-west-1"));
    progress.on_event(run(Kind::run_started, "AWS-B", "eu-west-1"));
    progress.on_event(run(Kind::run_started, "AWS-B", "us-east-1"));
    EXPECT_TRUE(capture.lines().empty());
    progress.on_event(run(Kind::run_finished, "AWS-A", "eu-west-1"));
    EXPECT_TRUE(capture.lines().empty()) << "eu-west-1 has a run left";
    progress.on_event(run(Kind::run_finished, "AWS-B", "us-east-1"));
    progress.on_event(run(Kind::run_finished, "AWS-B", "eu-west-1"));
    progress.finish();
  }
  const std::vector<std::string> expected = {"Finished us-east-1: 1/2 regions, 2/3 rule runs",
                                             "Finished eu-west-1: 2/2 regions, 3/3 rule runs"};
  EXPECT_EQ(capture.plain_lines(), expected);
  for (const auto& l : capture.plain_lines()) EXPECT_EQ(l.find('\r'), std::string::npos);
}

TEST(ScanProgress, OffATerminalAnOrganizationScanLeavesTheLinesToItsAccounts) {
  term::Console::Capture capture(drossmark::cli::theme::console());
  ScanProgress progress(false, true);
  progress.on_event({.kind = Kind::accounts, .count = 2});
  for (const char* account : {"111111111111", "222222222222"}) {
    progress.on_event({.kind = Kind::planned, .account_id = account, .count = 1, .region_runs = {{"us-east-1", 1}}});
    progress.on_event(run(Kind::run_started, "AWS-A", "us-east-1", account));
    progress.on_event(run(Kind::run_finished, "AWS-A", "us-east-1", account));
    progress.on_event({.kind = Kind::account_finished, .account_id = account});
  }
  progress.finish();
  EXPECT_TRUE(capture.lines().empty());
}

// Off a terminal a wait on AWS's rate is told once per request, the first time it is a second or more.
TEST(ScanProgress, OffATerminalAWaitOnAwsRateIsToldOnce) {
  drossmark::ManualClock clock(drossmark::Timestamp::utc(2025, 1, 15));
  drossmark::set_default_clock(&clock);
  term::Console::Capture capture(drossmark::cli::theme::console());
  aws::pacing::Pacer pacer([](const std::string& service, const std::string& operation) {
    return aws::pacing::Rate{.bucket = service + ":" + operation, .per_second = service == "logs" ? 0.5 : 4, .burst = 1};
  });
  {
    ScanProgress progress(false, false);
    for (int i = 0; i < 3; ++i) pacer.acquire("logs", "DescribeSubscriptionFilters", "us-east-1");
    for (int i = 0; i < 3; ++i) pacer.acquire("ec2", "DescribeVolumes", "us-east-1");  // quarter-second turns
  }
  pacer.acquire("logs", "DescribeSubscriptionFilters", "eu-west-1");
  pacer.acquire("logs", "DescribeSubscriptionFilters", "eu-west-1");  // after the scan: nobody listens
  drossmark::set_default_clock(nullptr);
  const std::vector<std::string> expected = {
      "Waiting on AWS's rate for logs:DescribeSubscriptionFilters in us-east-1 (0.5 requests a second)"};
  EXPECT_EQ(capture.plain_lines(), expected);
}

// The time left follows the runs: under a minute it counts down in 5-second steps (a short scan no
// longer reads "~30s remaining" from a fifth of its runs to its last); past a minute it keeps the
// theme's cautious 30-second steps; before a fifth of the runs it shows the time elapsed.
TEST(ScanProgress, TimeLeftFollowsTheRuns) {
  using drossmark::cli::progress::time_column;
  struct Case {
    double completed, remaining;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {24, 29.0, "~30s remaining"},   {50, 17.2, "~20s remaining"}, {80, 8.0, "~10s remaining"},
      {104, 2.1, "~5s remaining"},    {110, 0.0, "~5s remaining"},  {60, 59.9, "~60s remaining"},
      {30, 61.0, "~1m 30s remaining"}, {30, 125.0, "~2m 30s remaining"},
      {21, 10.0, "4s elapsed"},  // under a fifth of 111 runs
  };
  for (const auto& c : cases) {
    const auto text = time_column({.time_remaining = c.remaining, .elapsed = 4.5, .total = 111, .completed = c.completed});
    EXPECT_EQ(text.text, c.shown) << c.completed << " done, " << c.remaining << "s left";
    EXPECT_EQ(text.style, "muted");
  }
}
}  // namespace
