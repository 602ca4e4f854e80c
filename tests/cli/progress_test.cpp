#include "drossmark/cli/progress.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "aws/pacing.hpp"
#include "aws/underway.hpp"
#include "drossmark/cli/theme.hpp"
#include "drossmark/util/time.hpp"
#include "support/default_clock.hpp"

namespace {
using drossmark::cli::progress::ProgressEvent;
using drossmark::cli::progress::ScanProgress;
using Kind = ProgressEvent::Kind;

ProgressEvent run(Kind kind, const std::string& rule, const std::string& region,
                  const std::string& account = "1") {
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
    progress.on_event(
        {.kind = Kind::planned, .account_id = account, .count = 1, .region_runs = {{"us-east-1", 1}}});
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
    return aws::pacing::Rate{
        .bucket = service + ":" + operation, .per_second = service == "logs" ? 0.5 : 4, .burst = 1};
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
      {24, 29.0, "~30s remaining"},    {50, 17.2, "~20s remaining"},
      {80, 8.0, "~10s remaining"},     {104, 2.1, "~5s remaining"},
      {110, 0.0, "~5s remaining"},     {60, 59.9, "~60s remaining"},
      {30, 61.0, "~1m 30s remaining"}, {30, 125.0, "~2m 30s remaining"},
      {21, 10.0, "4s elapsed"},  // under a fifth of 111 runs
  };
  for (const auto& c : cases) {
    const auto text =
        time_column({.time_remaining = c.remaining, .elapsed = 4.5, .total = 111, .completed = c.completed});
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
    progress.on_event(
        {.kind = Kind::planned, .account_id = "1", .count = 100, .region_runs = {{"us-east-1", 100}}});
    for (int i = 0; i < 99; ++i) {
      progress.on_event(run(Kind::run_started, "AWS-A", "us-east-1"));
      progress.on_event(run(Kind::run_finished, "AWS-A", "us-east-1"));
    }
    clock.advance(12);
    // No run is underway: none is named as what the scan waits on; 99 runs in 12 s leave one of about
    // a tenth of a second.
    EXPECT_EQ(plain(progress.line()), "99/100 runs  ~5s remaining");
    progress.on_event(run(Kind::run_started, "AWS-A", "us-east-1"));
    {
      aws::pacing::ExpectedReads filters("logs", "DescribeSubscriptionFilters", "us-east-1", 2000);  // 400 s
      aws::pacing::ExpectedReads tags("lambda", "ListTags", "us-east-1",
                                      600);  // 40 s on Lambda's shared limit
      aws::pacing::ExpectedReads aliases("lambda", "ListAliases", "us-east-1", 300);  // + 20 s on it
      EXPECT_EQ(
          plain(progress.line()),
          "Scanning AWS-A in us-east-1  99/100 runs  reading logs:DescribeSubscriptionFilters in us-east-1 "
          "(2,000 left)  ~7m remaining");
      for (int i = 0; i < 1800; ++i) filters.done();  // 40 s left of them; 60 s of Lambda's
      EXPECT_EQ(plain(progress.line()),
                "Scanning AWS-A in us-east-1  99/100 runs  reading lambda:ListTags in us-east-1 (600 left)  "
                "~1m remaining");
      for (int i = 0; i < 600; ++i) tags.done();  // 40 s of filters, 20 s of Lambda's
      EXPECT_EQ(
          plain(progress.line()),
          "Scanning AWS-A in us-east-1  99/100 runs  reading logs:DescribeSubscriptionFilters in us-east-1 "
          "(200 left)  ~40s remaining");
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
    progress.on_wait({.service = "sts",
                      .operation = "GetCallerIdentity",
                      .region = "us-east-1",
                      .seconds = 0.3,
                      .rate = 420,
                      .throttled = true});
    EXPECT_EQ(plain(progress.line()),
              "Waiting on AWS's rate for sts:GetCallerIdentity in us-east-1  0s elapsed");
    clock.advance(0.5);
    EXPECT_EQ(plain(progress.line()), "0s elapsed");
    progress.on_wait({.service = "ec2",
                      .operation = "DescribeRegions",
                      .region = "us-east-1",
                      .seconds = 0.05,
                      .rate = 20});
    EXPECT_EQ(plain(progress.line()), "0s elapsed") << "a short turn is not shown";
    progress.finish();
  }
  drossmark::set_default_clock(nullptr);
}

// Off a terminal a throttled answer is told at once (the first time in each region), with the wait
// after which it is asked again (the pace it keeps, not the bucket's rate, which a throttled answer
// only lowers); a finished region's line adds the time the known reads still take.
TEST(ScanProgress, OffATerminalAThrottledAnswerAndTheTimeLeftAreTold) {
  drossmark::ManualClock clock(drossmark::Timestamp::utc(2025, 1, 15));
  drossmark::set_default_clock(&clock);
  term::Console::Capture capture(drossmark::cli::theme::console());
  {
    ScanProgress progress(false, false);
    const aws::pacing::Wait throttled{.service = "sts",
                                      .operation = "GetCallerIdentity",
                                      .region = "us-east-1",
                                      .seconds = 0.4,
                                      .rate = 420,
                                      .throttled = true};
    progress.on_wait(throttled);
    progress.on_wait(throttled);
    // Another request throttled in the same region: the cause is told once per region, the others
    // counted for the closing summary.
    progress.on_wait({.service = "logs",
                      .operation = "DescribeSubscriptionFilters",
                      .region = "us-east-1",
                      .seconds = 0.8,
                      .rate = 5,
                      .throttled = true});
    progress.on_wait(
        {.service = "route53", .operation = "ListHostedZones", .seconds = 1.5, .rate = 0, .throttled = true});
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
      "Waiting on AWS's rate for sts:GetCallerIdentity in us-east-1 (throttled: asked again in 0.4 s)",
      "Waiting on AWS's rate for route53:ListHostedZones (throttled: asked again in 1.5 s)",
      "Finished eu-west-1: 1/2 regions, 1/2 rule runs; ~3m 30s remaining"};
  EXPECT_EQ(capture.plain_lines(), expected);
}
}  // namespace

namespace {
using drossmark::cli::progress::Display;
using drossmark::cli::progress::Ticker;
using drossmark::testing::ScopedManualClock;

// The display's timer, stepped by the test: each step lets the timer thread run one tick and returns
// once it waits again. The waits it was asked for are kept.
class StepTicker : public Ticker {
 public:
  bool wait(double seconds) override {
    std::unique_lock lock(mu_);
    asked_.push_back(seconds);
    waiting_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return steps_ > 0 || stopped_; });
    waiting_ = false;
    if (stopped_) return false;
    --steps_;
    return true;
  }
  void stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  void step() {
    std::unique_lock lock(mu_);
    ++steps_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return (steps_ == 0 && waiting_) || stopped_; });
  }
  std::vector<double> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int steps_ = 0;
  bool waiting_ = false, stopped_ = false;
  std::vector<double> asked_;
};

// Redraws of the terminal's line as the test's writer got them, without the line's control codes.
class Redraws {
 public:
  std::function<void(const std::string&)> writer() {
    return [this](const std::string& t) {
      std::lock_guard lock(mu_);
      std::string line;
      for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '\r') continue;
        if (t.compare(i, 4, "\x1b[2K") == 0) {
          i += 3;
          continue;
        }
        line += t[i];
      }
      lines_.push_back(line);
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A piped scan (a log) that waits minutes on a region's reads and another region's is never silent for
// more than 30 s, and each line says what is read, how many reads are left and where, the other regions
// read and for how long, and the time left. The timer, not an event, makes every line here.
TEST(ScanProgress, OffATerminalALineComesAtLeastEvery30Seconds) {
  ScopedManualClock clock(drossmark::Timestamp::utc(2025, 1, 15));
  term::Console::Capture capture(drossmark::cli::theme::console());
  auto ticker = std::make_shared<StepTicker>();
  std::vector<double> line_times;
  {
    ScanProgress progress(
        Display{.terminal = false, .organization = false, .ticker = ticker, .write = nullptr});
    progress.on_event(
        {.kind = Kind::planned, .account_id = "1", .count = 2, .region_runs = {{"us-east-1", 2}}});
    progress.on_event(run(Kind::run_started, "AWS-LOG-001", "us-east-1"));
    progress.on_event(run(Kind::run_started, "AWS-FN-001", "us-east-1"));
    aws::pacing::ExpectedReads filters("logs", "DescribeSubscriptionFilters", "us-east-1", 600);
    std::optional<aws::pacing::FarReads> far;
    std::optional<aws::pacing::CallUnderway> call;
    std::size_t seen = 0;
    for (int second = 1; second <= 300; ++second) {
      clock.advance(1);
      if (second == 20) far.emplace("ap-south-1");  // another region read from the 20th second to the 150th
      if (second == 150) far.reset();
      if (second == 20) call.emplace("lambda", "ListEventSourceMappings", "ap-south-1");
      if (second == 150) call.reset();
      if (second % 2 == 0) filters.done();  // one read every two seconds
      ticker->step();
      for (; seen < capture.plain_lines().size(); ++seen) line_times.push_back(second);
    }
    progress.on_event(run(Kind::run_finished, "AWS-LOG-001", "us-east-1"));
    progress.on_event(run(Kind::run_finished, "AWS-FN-001", "us-east-1"));
  }
  const auto lines = capture.plain_lines();
  ASSERT_FALSE(line_times.empty());
  EXPECT_LE(line_times.front(), 30);
  for (std::size_t i = 1; i < line_times.size(); ++i)
    EXPECT_LE(line_times[i] - line_times[i - 1], 30) << "between " << lines[i - 1] << "\nand " << lines[i];
  for (const auto& l : lines) EXPECT_EQ(l.find('\r'), std::string::npos);
  // The timer wakes at least every second while the scan runs.
  for (double asked : ticker->asked()) EXPECT_LE(asked, 1.0);

  auto line_at = [&](int second) {
    for (std::size_t i = 0; i < line_times.size(); ++i)
      if (line_times[i] == second) return lines[i];
    return std::string();
  };
  // The other region is told as soon as its reads begin.
  EXPECT_EQ(line_at(20),
            "Reading other regions too, for what their services can name of the scanned regions' resources: "
            "ap-south-1");
  // 25 reads done in the last 49 s: 575 left take about 19 minutes.
  EXPECT_EQ(
      line_at(50),
      "Scanning (50s): 0/2 rule runs done; reading logs:DescribeSubscriptionFilters in us-east-1 (575 reads "
      "left), lambda:ListEventSourceMappings in ap-south-1 (for 30s); other regions read for what they can "
      "name of the scanned ones: ap-south-1 for 30s; ~19m remaining");
  // Once the other region is done, it is not named; the estimate follows the pace (one read in two
  // seconds, not AWS's five a second).
  EXPECT_EQ(
      line_at(170),
      "Scanning (2m 50s): 0/2 rule runs done; reading logs:DescribeSubscriptionFilters in us-east-1 (515 "
      "reads left); ~17m 30s remaining");
}

// On a terminal the line is redrawn by the timer while no event comes, and names what the scan waits
// on: the run underway longest, the call underway longest (not once it has ended), the other regions.
TEST(ScanProgress, OnATerminalTheTimerRedrawsWhatTheScanWaitsOn) {
  ScopedManualClock clock(drossmark::Timestamp::utc(2025, 1, 15));
  auto ticker = std::make_shared<StepTicker>();
  Redraws redraws;
  {
    ScanProgress progress(
        Display{.terminal = true, .organization = false, .ticker = ticker, .write = redraws.writer()});
    progress.on_event(
        {.kind = Kind::planned, .account_id = "1", .count = 2, .region_runs = {{"eu-west-1", 2}}});
    progress.on_event(run(Kind::run_started, "AWS-A", "eu-west-1"));
    clock.advance(1);
    progress.on_event(run(Kind::run_started, "AWS-B", "eu-west-1"));
    progress.on_event(run(Kind::run_finished, "AWS-B", "eu-west-1"));
    std::optional<aws::pacing::CallUnderway> call;
    call.emplace("s3", "GetBucketPolicy", "eu-west-1");
    const std::size_t drawn = redraws.lines().size();
    clock.advance(9);
    ticker->step();
    ASSERT_EQ(redraws.lines().size(), drawn + 1) << "the timer redraws";
    // One run of two took 10 s.
    EXPECT_EQ(redraws.lines().back(),
              "Scanning AWS-A in eu-west-1  1/2 runs  reading s3:GetBucketPolicy in eu-west-1 (9s)  ~10s "
              "remaining");
    {
      aws::pacing::FarReads far("us-west-2");
      clock.advance(80);
      ticker->step();
      EXPECT_EQ(
          redraws.lines().back(),
          "Scanning AWS-A in eu-west-1  1/2 runs  reading s3:GetBucketPolicy in eu-west-1 (1m 29s)  other "
          "regions 1m 20s: us-west-2  1m 30s elapsed")
          << "a slow other region is named, with how long it has been read";
    }
    call.reset();
    clock.advance(2);
    ticker->step();
    EXPECT_EQ(redraws.lines().back(), "Scanning AWS-A in eu-west-1  1/2 runs  1m 32s elapsed");
    progress.finish();
    // Nothing is drawn once the runs are over.
    clock.advance(5);
    EXPECT_EQ(redraws.lines().back(), "");
  }
  for (double asked : ticker->asked()) EXPECT_LE(asked, 3.0);
}

// The time left follows the pace reads are really done at once it is known: AWS's rate is the least
// they take, a slower pace (each request's own time) makes it longer, and reads that move none for a
// whole minute make no figure at all. The runs left count too, at the pace runs finish.
TEST(ScanProgress, TheEstimateFollowsTheObservedPace) {
  ScopedManualClock clock(drossmark::Timestamp::utc(2025, 1, 15));
  ScanProgress progress(true, false);
  progress.on_event(
      {.kind = Kind::planned, .account_id = "1", .count = 10, .region_runs = {{"us-east-1", 10}}});
  auto time_of = [&] {
    const std::string l = plain(progress.line());
    return l.substr(l.rfind("  ") + 2);
  };
  {
    aws::pacing::ExpectedReads filters("logs", "DescribeSubscriptionFilters", "us-east-1", 1000);
    EXPECT_EQ(time_of(), "~3m 30s remaining");  // 1,000 at 5 a second: 200 s
    for (int second = 1; second <= 20; ++second) {
      clock.advance(1);
      filters.done();  // one a second: a loop of reads that each take a second
      progress.line();
    }
    EXPECT_EQ(time_of(), "~16m 30s remaining");  // 980 at one a second
    clock.advance(70);                           // none done for over a minute
    EXPECT_EQ(time_of(), "1m 30s elapsed");
    for (int i = 0; i < 300; ++i) filters.done();  // the reads move again, fast: AWS's rate bounds it
    clock.advance(5);
    EXPECT_EQ(time_of(), "~2m 30s remaining");  // 680 at 5 a second
  }
  // Runs: 4 of 10 done in 40 s: 6 more take about a minute.
  for (int i = 0; i < 4; ++i) {
    progress.on_event(run(Kind::run_started, "AWS-A" + std::to_string(i), "us-east-1"));
    clock.advance(10);
    progress.line();
    progress.on_event(run(Kind::run_finished, "AWS-A" + std::to_string(i), "us-east-1"));
  }
  EXPECT_EQ(time_of(), "~1m 30s remaining");
  progress.finish();
}

// Reads of several operations side by side: one that waited for threads while another ran (six of its
// thousand read in half a minute) does not set the whole figure at its own pace (over an hour): every
// read left goes at the pace the reads went together, and here the scan ends in about 36 s.
TEST(ScanProgress, TheEstimateFollowsEveryReadLeftTogether) {
  ScopedManualClock clock(drossmark::Timestamp::utc(2025, 1, 16));
  ScanProgress progress(true, false);
  aws::pacing::ExpectedReads fast("s3", "GetBucketLogging", "us-east-1", 1000);
  aws::pacing::ExpectedReads starved("s3", "GetBucketReplication", "us-east-1", 1000);
  progress.line();
  for (int second = 1; second <= 30; ++second) {
    clock.advance(1);
    for (int i = 0; i < 30; ++i) fast.done();
    if (second % 5 == 0) starved.done();
    progress.line();
  }
  const std::string l = plain(progress.line());
  EXPECT_EQ(l.substr(l.rfind("  ") + 2), "~40s remaining");
  progress.finish();
}
}  // namespace
