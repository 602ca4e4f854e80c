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

namespace {
std::string plain(const std::string& markup) {
  return term::render(markup, drossmark::cli::theme::DROSSMARK_THEME, false);
}

// The time left is that of the reads the scan knows remain, at AWS's rates, not of rule runs: with 99 of
// 100 runs done and 2,000 subscription-filter reads ahead at 5 a second, it says seven minutes (it used
// to say "~10s remaining" for most of such a scan). It follows the reads as they are done; with none
// announced, or none left, it shows the time elapsed rather than a guess.
TEST(ScanProgress, TimeLeftFollowsTheReadsLeftAtAwsRates) {
  drossmark::ManualClock clock(drossmark::Timestamp::utc(2025, 1, 15));
  drossmark::set_default_clock(&clock);
  {
    ScanProgress progress(true, false);
    progress.on_event({.kind = Kind::planned, .account_id = "1", .count = 100, .region_runs = {{"us-east-1", 100}}});
    for (int i = 0; i < 99; ++i) {
      progress.on_event(run(Kind::run_started, "AWS-A", "us-east-1"));
      progress.on_event(run(Kind::run_finished, "AWS-A", "us-east-1"));
    }
    clock.advance(12);
    EXPECT_EQ(plain(progress.line()), "Scanning AWS-A in us-east-1  99/100 runs  12s elapsed");
    {
      aws::pacing::ExpectedReads filters("logs", "DescribeSubscriptionFilters", "us-east-1", 2000);  // 400 s
      aws::pacing::ExpectedReads tags("lambda", "ListTags", "us-east-1", 600);  // 40 s on Lambda's shared limit
      aws::pacing::ExpectedReads aliases("lambda", "ListAliases", "us-east-1", 300);  // + 20 s on it
      EXPECT_EQ(plain(progress.line()), "Scanning AWS-A in us-east-1  99/100 runs  ~7m remaining");
      for (int i = 0; i < 1800; ++i) filters.done();  // 40 s left of them; 60 s of Lambda's
      EXPECT_EQ(plain(progress.line()), "Scanning AWS-A in us-east-1  99/100 runs  ~1m remaining");
      for (int i = 0; i < 600; ++i) tags.done();  // 40 s of filters, 20 s of Lambda's
      EXPECT_EQ(plain(progress.line()), "Scanning AWS-A in us-east-1  99/100 runs  ~40s remaining");
    }
    clock.advance(60);
    EXPECT_EQ(plain(progress.line()), "Scanning AWS-A in us-east-1  99/100 runs  1m 12s elapsed");
  }
  drossmark::set_default_clock(nullptr);
}

// Before the first rule run (the scan's identity, its regions) a wait on AWS's rate is on the line at
// once, and a throttled answer's wait however short; the line drops it once the wait is over.
TEST(ScanProgress, OnATerminalAWaitIsShownBeforeAnyRunBegins) {
  drossmark::ManualClock clock(drossmark::Timestamp::utc(2025, 1, 15));
  drossmark::set_default_clock(&clock);
  {
    ScanProgress progress(true, false);
    progress.on_wait({.service = "sts", .operation = "GetCallerIdentity", .region = "us-east-1", .seconds = 0.3,
                      .rate = 420, .throttled = true});
    EXPECT_EQ(plain(progress.line()), "Waiting on AWS's rate for sts:GetCallerIdentity in us-east-1  0s elapsed");
    clock.advance(0.5);
    EXPECT_EQ(plain(progress.line()), "0s elapsed");
    progress.on_wait({.service = "ec2", .operation = "DescribeRegions", .region = "us-east-1", .seconds = 0.05, .rate = 20});
    EXPECT_EQ(plain(progress.line()), "0s elapsed") << "a short turn is not shown";
    progress.finish();
  }
  drossmark::set_default_clock(nullptr);
}

// Off a terminal a throttled answer is told at once (the first time for each request), with the rate it
// is asked again at; a finished region's line adds the time the known reads still take.
TEST(ScanProgress, OffATerminalAThrottledAnswerAndTheTimeLeftAreTold) {
  drossmark::ManualClock clock(drossmark::Timestamp::utc(2025, 1, 15));
  drossmark::set_default_clock(&clock);
  term::Console::Capture capture(drossmark::cli::theme::console());
  {
    ScanProgress progress(false, false);
    const aws::pacing::Wait throttled{.service = "sts", .operation = "GetCallerIdentity", .region = "us-east-1",
                                      .seconds = 0.4, .rate = 420, .throttled = true};
    progress.on_wait(throttled);
    progress.on_wait(throttled);
    progress.on_wait({.service = "route53", .operation = "ListHostedZones", .seconds = 1.5, .rate = 0, .throttled = true});
    progress.on_event({.kind = Kind::planned,
                       .account_id = "1",
                       .count = 2,
                       .region_runs = {{"eu-west-1", 1}, {"us-east-1", 1}}});
    aws::pacing::ExpectedReads filters("logs", "DescribeSubscriptionFilters", "us-east-1", 1000);  // 200 s
    progress.on_event(run(Kind::run_started, "AWS-A", "eu-west-1"));
    progress.on_event(run(Kind::run_finished, "AWS-A", "eu-west-1"));
  }
  drossmark::set_default_clock(nullptr);
  const std::vector<std::string> expected = {
      "Waiting on AWS's rate for sts:GetCallerIdentity in us-east-1 (throttled: asked again at 420 requests a second)",
      "Waiting on AWS's rate for route53:ListHostedZones (throttled: asked again)",
      "Finished eu-west-1: 1/2 regions, 1/2 rule runs; ~3m 30s remaining"};
  EXPECT_EQ(capture.plain_lines(), expected);
}
}  // namespace
