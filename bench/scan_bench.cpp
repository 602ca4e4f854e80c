// P2 scan: an account with something for every rule in 17 regions, behind a local fake AWS endpoint
// that answers every call after a fixed delay (SlowAwsEndpoint). Every rule of the catalogue runs in
// every region (account-wide rules once), as `drossmark scan` runs them.
//
// Figures:
//   - wall time with as many rule runs at once as there are tasks (threads already started), beside
//     the critical path: the longest chain of dependent calls in any one task times the delay (every
//     call of a task waits for the one before it). What the runner adds over that chain is its own
//     cost. Goal <= 1.5x. The figure is the median of WARM_SCANS scans on the same pool, as the
//     accounts of an organization scan find it: threads running, connections open, memory grown. The
//     first scan on a new pool (threads started as needed) and each warm scan are printed beside it;
//     the first warm scan still opens the connections the cold one did not need at once.
//   - wall time at the default --concurrency (16) beside --concurrency 1. Goal >= 8x faster.
// The task chains are counted in the --concurrency 1 run, where one task's calls follow each other:
// the calls between one task's start and the next's are that task's.
//
//   scripts/bench scan                        (DROSSMARK_SCAN_BENCH_DELAY_MS sets the delay, 50 default)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "aws/session.hpp"
#include "drossmark/providers/aws/scanner.hpp"
#include "drossmark/providers/aws/session.hpp"
#include "drossmark/rules/registry.hpp"
#include "drossmark/util/log.hpp"
#include "support/figure.hpp"
#include "support/slow_aws.hpp"

namespace {
using drossmark::providers::aws::scanner::AWSScanner;
using drossmark::providers::aws::scanner::DEFAULT_CONCURRENCY;
using drossmark::providers::aws::scanner::ScanResult;
using drossmark::providers::aws::scanner::TaskPool;

// Scans on the warm thread-per-task pool; the figure is their median.
constexpr int WARM_SCANS = 5;

const std::vector<std::string> REGIONS = {
    "ap-northeast-1", "ap-northeast-2", "ap-northeast-3", "ap-south-1", "ap-southeast-1", "ap-southeast-2",
    "ca-central-1",   "eu-central-1",   "eu-north-1",     "eu-west-1",  "eu-west-2",      "eu-west-3",
    "sa-east-1",      "us-east-1",      "us-east-2",      "us-west-1",  "us-west-2"};

struct Run {
  double seconds = 0;
  double cpu_seconds = 0;  // user and system time of the whole process (the fake endpoint included)
  std::size_t tasks = 0;
  std::size_t findings = 0;
  std::size_t failures = 0;
  long long calls = 0;
  long long longest_chain = 0;  // counted only when concurrency is 1
};

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

Run scan(drossmark::bench::SlowAwsEndpoint& endpoint, std::shared_ptr<TaskPool> pool) {
  const int concurrency = pool->concurrency();
  auto raw = aws::make_session(aws::Credentials{.access_key_id = "bench", .secret_access_key = "bench"},
                               "us-east-1", endpoint.url());
  auto session = drossmark::providers::aws::session::read_only(raw);
  const auto rules = drossmark::rules::registry::all_rules();

  Run run;
  std::mutex mu;
  long long task_start_calls = 0;
  const long long calls_before = endpoint.calls();
  auto on_progress = [&](const drossmark::providers::aws::scanner::ProgressEvent& e) {
    if (e.kind != drossmark::providers::aws::scanner::ProgressEvent::Kind::run_started) return;
    std::lock_guard lock(mu);
    ++run.tasks;
    if (concurrency == 1) {
      const long long now = endpoint.calls();
      if (run.tasks > 1) run.longest_chain = std::max(run.longest_chain, now - task_start_calls);
      task_start_calls = now;
    }
  };
  AWSScanner runner(session, rules, nullptr, nullptr, "bench", std::move(pool));
  const double cpu_before = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  // The account id is given, as the command line gives it: the runner then makes no call of its own.
  ScanResult result = runner.scan_with_status(
      REGIONS, on_progress,
      {.scan_time = drossmark::Timestamp::utc(2025, 6, 30, 12), .account_id = "111122223333"});
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.cpu_seconds = cpu_seconds() - cpu_before;
  if (concurrency == 1) run.longest_chain = std::max(run.longest_chain, endpoint.calls() - task_start_calls);
  run.findings = result.findings.size();
  run.failures = result.failed_rules.size();
  run.calls = endpoint.calls() - calls_before;
  return run;
}

void describe(const char* label, const Run& r) {
  std::fprintf(stderr,
               "  %-20s %7.2f s (cpu %.2f s)  %zu tasks  %lld calls  %zu findings  %zu failed rule runs\n",
               label, r.seconds, r.cpu_seconds, r.tasks, r.calls, r.findings, r.failures);
}

}  // namespace

int main() {
  // The rules' warnings about made-up data would drown the figures.
  drossmark::log::set_level(spdlog::level::err);
  const char* env = std::getenv("DROSSMARK_SCAN_BENCH_DELAY_MS");
  const int delay_ms = env && *env ? std::atoi(env) : 50;
  drossmark::bench::SlowAwsEndpoint endpoint(std::chrono::milliseconds(delay_ms), REGIONS);
  const double delay = delay_ms / 1000.0;

  const Run serial = scan(endpoint, std::make_shared<TaskPool>(1));
  describe("--concurrency 1", serial);
  const Run bounded = scan(endpoint, std::make_shared<TaskPool>(DEFAULT_CONCURRENCY));
  describe("--concurrency 16", bounded);
  // One thread per task. The pool starts its threads as the scan needs them; starting hundreds of
  // threads is itself slow here, so the figure is taken on a second scan with the threads running
  // (as every account after the first of an organization scan finds them), beside the first.
  auto wide_pool = std::make_shared<TaskPool>(static_cast<int>(serial.tasks));
  const Run wide_cold = scan(endpoint, wide_pool);
  describe("one per task, cold", wide_cold);
  std::vector<Run> warm;
  for (int i = 0; i < WARM_SCANS; ++i) {
    warm.push_back(scan(endpoint, wide_pool));
    describe("one per task", warm.back());
  }
  std::vector<Run> by_time = warm;
  std::sort(by_time.begin(), by_time.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
  const Run wide = by_time[by_time.size() / 2];
  std::fprintf(stderr, "  longest chain: %lld calls (%.2f s at %d ms a call)\n", serial.longest_chain,
               serial.longest_chain * delay, delay_ms);
  if (endpoint.unknown_calls() > 0) {
    std::fprintf(stderr, "  %lld calls the fake endpoint could not place, e.g.:\n", endpoint.unknown_calls());
    for (const auto& s : endpoint.unknown_samples()) std::fprintf(stderr, "    %s\n", s.c_str());
  }
  bool same = true;
  std::vector<const Run*> runs = {&bounded, &wide_cold};
  for (const Run& r : warm) runs.push_back(&r);
  for (const Run* r : runs)
    same =
        same && r->findings == serial.findings && r->failures == serial.failures && r->calls == serial.calls;
  if (!same) std::fprintf(stderr, "  the runs disagree on findings or failures\n");

  using drossmark::bench::Figure;
  using drossmark::bench::Goal;
  bool ok =
      drossmark::bench::report(Figure{.id = "P2",
                                      .what = "scan, 17 regions, wall (a thread per task) vs critical path",
                                      .ours_label = "wall (median)",
                                      .ours = wide.seconds,
                                      .peer_label = "critical path",
                                      .peer = serial.longest_chain * delay,
                                      .goal = Goal::at_most,
                                      .limit = 1.5});
  ok = drossmark::bench::report(Figure{.id = "P2",
                                       .what = "scan, 17 regions, --concurrency 16 vs --concurrency 1",
                                       .ours_label = "concurrency 16",
                                       .ours = bounded.seconds,
                                       .peer_label = "concurrency 1",
                                       .peer = serial.seconds,
                                       .goal = Goal::at_least,
                                       .limit = 8.0}) &&
       ok;
  return ok && same ? 0 : 1;
}
