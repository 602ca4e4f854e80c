// P2 scan: an account with something for every rule in 17 regions, behind a local fake AWS endpoint
// that answers every call after a fixed delay (SlowAwsEndpoint). Every rule of the catalogue runs in
// every region (account-wide rules once), as `drossmark scan` runs them.
//
// Figures:
//   - wall time with as many rule runs at once as there are tasks (threads already started), beside
//     the floor no run of those calls can beat: the calls times the delay over the most calls the
//     endpoint answered at once in that run. What the runner adds over that is idle capacity it left
//     unused. Goal <= 1.5x. The figure is the median of WARM_SCANS scans on the same pool, as the
//     accounts of an organization scan find it: threads running, connections open, memory grown. The
//     first scan on a new pool (threads started as needed) and each warm scan are printed beside it.
//   - wall time at the default --concurrency (16) beside --concurrency 1. Goal >= 8x faster.
//
//
// P2 large accounts, two layouts: 5,000 buckets, 2,000 functions and 10,000 log groups spread over 17
// regions; and 10,000 log groups and 2,000 functions in one region (minutes at AWS's rates: run by name,
// `one-region`, or with DROSSMARK_SCAN_BENCH_ONE_REGION=1). Every other listing is empty. The endpoint
// answers throttling errors past the limits AWS documents, from a table of its own with each row's
// source (SlowAwsEndpoint::limits(): CloudWatch Logs, Lambda, EC2, CloudWatch, Route 53, STS, and S3
// per bucket), never the client's pacing table. One scan at the default --concurrency. Printed: the
// limits and their sources, whether the scan is whole (no failed look-up, no failed rule run, no
// finding whose command was withheld because a place that could name its resource was not read), and
// each operation's calls beside its floor and what the floor counts.
// The floor of reads is what the account holds, not what the program chose to read: each listing's
// pages once (a region's; the buckets' once for the account; the tag listing's one page a region), one
// read per item for what a judgement needs and no listing answers (PER_ITEM, each with its reason),
// none for what a listing answers (ANSWERED: tags, a bucket's region, a function's versions) but the
// own tags read again before a proposal changes a resource (OWN_TAGS: one a resource a finding with a
// command names; the tag listing can lag behind a tag change); every other read, of which the account holds nothing to list, as the program made it (each distinct
// request once: told "as read" beside it).
// Figures, for each layout:
//   - requests made (throttled ones included) vs that floor. Goal <= 1.2x.
//   - wall time vs the time the limits allow for the floor (the reads that share a limit one after
//     another at its rate; limits and regions side by side). Goal <= 1.3x.
//   - findings whose command was kept (not withheld for a place not read) vs findings. Goal: all.
//
// P2 organization scan: an organization of a management account and 50, then 200, member accounts
// behind the same kind of endpoint (the role assumption and the identity calls wait too), every rule
// in 3 regions of each account, at --max-workers 5 --concurrency 16 (the defaults) and at
// --max-workers 20 --concurrency 128. Each scan runs in a process of its own (this program, started
// again) so that its peak RSS is its own. Printed side by side for each size and setting: the wall
// time; the lower bound (all calls times the delay over the most calls the endpoint answered at once in
// that scan); calls per second; peak RSS; findings; and the growth of each from 50 to 200 accounts.
// Figures:
//   - wall vs that lower bound, 200 accounts, at both settings. Goal <= 1.5x.
//   - peak RSS of 200 accounts vs 50 accounts with every account's findings dropped as the account
//     ends: what the scan keeps per account besides its findings. Goal <= 1.1x.
// Every scan's findings, failed rules and account summaries are checked against a serial scan
// (--max-workers 1 --concurrency 1, answered without delay) of the same organization.
//
//   scripts/bench scan                        (DROSSMARK_SCAN_BENCH_DELAY_MS sets the delay, 50 default)
//   build/bench/scan_bench account|large|one-region|org  one of them
//   build/bench/scan_bench small              only the one-region layout of about fifty resources
//   DROSSMARK_SCAN_BENCH_SCALE=0.1            the large account at a tenth of its size (quick runs;
//                                             scripts/bench runs the full size)
//   DROSSMARK_SCAN_BENCH_LARGE_DELAY_MS       the large account's mean round trip (default: each answer
//                                             between 20 and 400 ms, as AWS's spread)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "aws/session.hpp"
#include "drossmark/providers/aws/fleet_sweeper.hpp"
#include "drossmark/providers/aws/scanner.hpp"
#include "drossmark/providers/aws/session.hpp"
#include "drossmark/rules/registry.hpp"
#include "drossmark/scan/plan.hpp"
#include "drossmark/util/hash.hpp"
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
  std::size_t failed_lookups = 0;
  std::map<std::string, long long> failed_lookup_codes;  // "operation code" -> count
  long long calls = 0;
  long long peak_in_flight = 0;  // the most calls the endpoint answered at once
  double delayed = 0;            // seconds the endpoint's answers waited together
  // What no run of these calls can beat: each call takes its own delay, and no more than the peak were
  // ever in flight together.
  double floor(double) const {
    return peak_in_flight > 0 ? delayed / static_cast<double>(peak_in_flight) : 0.0;
  }
};

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

Run scan(drossmark::bench::SlowAwsEndpoint& endpoint, std::shared_ptr<TaskPool> pool,
         const std::vector<std::string>& regions = REGIONS,
         const std::function<void(const ScanResult&)>& inspect = {}) {
  auto raw = aws::make_session(aws::Credentials{.access_key_id = "bench", .secret_access_key = "bench"},
                               "us-east-1", endpoint.url());
  auto session = drossmark::providers::aws::session::read_only(raw);
  const auto rules = drossmark::rules::registry::all_rules();

  Run run;
  std::mutex mu;
  const long long calls_before = endpoint.calls();
  const double delayed_before = endpoint.delayed_seconds();
  auto on_progress = [&](const drossmark::providers::aws::scanner::ProgressEvent& e) {
    if (e.kind != drossmark::providers::aws::scanner::ProgressEvent::Kind::run_started) return;
    std::lock_guard lock(mu);
    ++run.tasks;
  };
  AWSScanner runner(session, rules, nullptr, nullptr, "bench", std::move(pool));
  const double cpu_before = cpu_seconds();
  endpoint.reset_peak();
  const auto start = std::chrono::steady_clock::now();
  // The account id is given, read from this session, as the command line gives it: neither the runner
  // nor any rule run asks for it again.
  ScanResult result = runner.scan_with_status(regions, on_progress,
                                              {.scan_time = drossmark::Timestamp::utc(2025, 6, 30, 12),
                                               .account_id = "111122223333",
                                               .account_id_from_session = "111122223333"});
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.cpu_seconds = cpu_seconds() - cpu_before;
  run.peak_in_flight = endpoint.peak_in_flight();
  run.findings = result.findings.size();
  run.failures = result.failed_rules.size();
  run.failed_lookups = result.failed_lookups.size();
  for (const auto& l : result.failed_lookups) ++run.failed_lookup_codes[l.operation + " " + l.error_code];
  run.calls = endpoint.calls() - calls_before;
  run.delayed = endpoint.delayed_seconds() - delayed_before;
  if (inspect) inspect(result);
  return run;
}

void describe(const char* label, const Run& r) {
  std::fprintf(stderr,
               "  %-20s %7.2f s (cpu %.2f s)  %zu tasks  %lld calls (at most %lld at once)  %zu findings  %zu failed "
               "rule runs  %zu failed look-ups\n",
               label, r.seconds, r.cpu_seconds, r.tasks, r.calls, r.peak_in_flight, r.findings, r.failures,
               r.failed_lookups);
}

int delay_ms() {
  const char* env = std::getenv("DROSSMARK_SCAN_BENCH_DELAY_MS");
  return env && *env ? std::atoi(env) : 50;
}

bool account_scan() {
  const int delay_ms = ::delay_ms();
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
                                      .what = "scan, 17 regions, wall (a thread per task) vs calls at peak",
                                      .ours_label = "wall (median)",
                                      .ours = wide.seconds,
                                      .peer_label = "calls x delay / peak in flight",
                                      .peer = wide.floor(delay),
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
  return ok && same;
}

// ---------------------------------------------------------------------------------------------------
// Large accounts

double env_number(const char* name, double fallback) {
  const char* env = std::getenv(name);
  return env && *env ? std::atof(env) : fallback;
}

// A populated account: its regions, and how many of each kind it holds (spread over the regions).
struct Layout {
  std::string name;
  std::vector<std::string> regions;  // enabled for the account (DescribeRegions)
  long long buckets = 0, functions = 0, log_groups = 0;
  // The regions the scan is asked for (none: every enabled one), and how many of the first enabled
  // regions hold the resources (0: every one).
  std::vector<std::string> scanned = {};
  std::size_t holding_regions = 0;
};

// The floor of reads is what the fake account holds, whatever the program chose to read: each listing's
// pages once (a region's, the buckets' once for the account), and one read per item only where no
// listing answers what the judgement of that item needs.
//
// The reads one item at a time a judgement needs: no listing of the account answers them.
struct PerItem {
  const char* operation;  // "signing:Operation"
  const char* listing;    // the listing whose items it is read for
  const char* why;
};
constexpr PerItem PER_ITEM[] = {
    {"logs:DescribeSubscriptionFilters", "logs:DescribeLogGroups",
     "where a group's events stream to (a function fed by it is in use); DescribeLogGroups does not say"},
    {"logs:DescribeLogStreams", "logs:DescribeLogGroups",
     "a group's newest event (whether it is idle); DescribeLogGroups does not say"},
    {"lambda:GetPolicy", "lambda:ListFunctions",
     "a function's resource policy (what may invoke it); ListFunctions does not say"},
    {"lambda:ListProvisionedConcurrencyConfigs", "lambda:ListFunctions",
     "the provisioned concurrency an idle function pays for; ListFunctions does not say"},
    {"lambda:ListFunctionEventInvokeConfigs", "lambda:ListFunctions",
     "where a function's asynchronous results go (a destination it uses); ListFunctions does not say"},
};
// Reads one item at a time that a listing answers: none of them is in the floor, the listing is.
struct Answered {
  const char* operation;
  const char* by;
};
constexpr Answered ANSWERED[] = {
    {"logs:ListTagsForResource", "tagging:GetResources"},
    // Its code location names an image only for a function packaged as one; ListFunctions says which.
    {"lambda:GetFunction", "lambda:ListFunctions (PackageType Zip) and tagging:GetResources (tags)"},
    {"s3:GetBucketLocation", "s3:ListBuckets (BucketRegion)"},
    {"lambda:ListVersionsByFunction", "lambda:ListFunctions (FunctionVersion ALL)"},
};
// A resource's own tags, read again from its service before a proposal removes or changes it (the tag
// listing can lag behind a tag change): one read per resource a finding with a command names, whatever
// the listing answered; none for a resource nothing proposes to change.
struct OwnTags {
  const char* operation;
  const char* resource_type;  // the findings' resource_type
};
constexpr OwnTags OWN_TAGS[] = {
    {"logs:ListTagsLogGroup", "logs:log-group"},
    {"lambda:ListTags", "lambda:function"},
    {"s3:GetBucketTagging", "s3:bucket"},
};
const OwnTags* own_tags(const std::string& op) {
  for (const auto& o : OWN_TAGS)
    if (op == o.operation) return &o;
  return nullptr;
}

// Listings of a whole region that answer every item at once (one page here: the account holds none of
// what they list), however the program asks them.
constexpr const char* REGION_LISTINGS[] = {"logs:DescribeMetricFilters", "lambda:ListEventSourceMappings"};
// The tag listing: a region's tags for every type at once, 100 resources a page (the account has no
// tags, so one page a region where it holds anything).
constexpr const char* TAG_LISTING = "tagging:GetResources";

long long pages(long long items, long long page) { return std::max<long long>(1, (items + page - 1) / page); }

const PerItem* per_item(const std::string& op) {
  for (const auto& p : PER_ITEM)
    if (op == p.operation) return &p;
  return nullptr;
}
const Answered* answered(const std::string& op) {
  for (const auto& a : ANSWERED)
    if (op == a.operation) return &a;
  return nullptr;
}
bool region_listing(const std::string& op) {
  return std::find(std::begin(REGION_LISTINGS), std::end(REGION_LISTINGS), op) != std::end(REGION_LISTINGS);
}

// The kind of resource a read is about, for the calls-per-kind lines.
std::string kind_of(const std::string& operation) {
  if (operation.rfind("s3:", 0) == 0) return "bucket";
  if (operation.rfind("lambda:", 0) == 0) return "function";
  if (operation.rfind("logs:", 0) == 0) return "log group";
  return "other";
}

// The findings of a scan of a populated account, and those that lost their command because a place that
// could name the resource was not read ("dependency_checks_unread" in the evidence): a judgement the
// scan could not finish. (A rule may withhold a command for reasons of its own; those are told apart.)
struct Whole {
  std::size_t findings = 0, with_command = 0;
  // (region, resource_type) -> the resources a finding with a command names
  std::map<std::pair<std::string, std::string>, std::set<std::string>> changed;
  std::map<std::string, std::size_t> unread_by_rule;  // findings whose command an unread source withheld
  // resource_type -> the resources (region, id) some rule judged further: those a finding names
  std::map<std::string, std::set<std::pair<std::string, std::string>>> judged;
  std::size_t unread() const {
    std::size_t n = 0;
    for (const auto& [rule, count] : unread_by_rule) n += count;
    return n;
  }
};

// The calls the dry run plans for a scan of `regions` by every rule (scan::plan::make_plan), counted for
// the account the scan met: the calls an account with nothing idle makes (without_candidates), the
// listings made only where a candidate is present in the regions enabled for the account (the plan
// counts those AWS enables by default: `enabled`), and for each kind of item in its per_listed_item the
// reads made for every item with nothing idle times items(kind), plus the reads made only for candidates
// (the map's of every item, the rules' of an item judged further) times judged(kind). A kind the account
// holds none of counts 0.
struct Planned {
  double without_candidates = 0;  // what an account with nothing idle makes
  double for_candidates = 0;      // what the candidates the scan met add
  double total() const { return without_candidates + for_candidates; }
};
Planned planned_calls(const std::vector<std::string>& regions, const std::vector<std::string>& enabled,
                     const std::function<long long(const std::string&)>& items,
                     const std::function<long long(const std::string&)>& judged) {
  drossmark::scan::ScanRequest req;
  req.regions.regions = regions;
  req.rules = drossmark::rules::registry::all_rules();
  drossmark::scan::services::Services services{
      .make_session = nullptr,
      .configured_region = [](const auto&) { return std::optional<std::string>(); }};
  const drossmark::Json doc = drossmark::scan::plan::make_plan(req, services, [](const std::string&) {});
  const drossmark::Json& planned = doc["summary"]["planned_calls"];
  Planned out{.without_candidates = planned["without_candidates"].get<double>(),
               .for_candidates = planned["reference_map_listings"].get<double>()};
  // The other regions' listings are made from the scan's start, whatever the account holds: in the
  // regions enabled for the account, which the plan counts among those AWS enables by default.
  for (const auto& region : doc["other_regions"]["per_region"])
    if (std::find(enabled.begin(), enabled.end(), region["region"].get<std::string>()) == enabled.end())
      out.without_candidates -= region["listings"].get<double>();
  for (const auto& kind : planned["per_listed_item"]) {
    const std::string per = kind["per"].get<std::string>();
    const double without = kind["every_item_without_candidates"].get<double>();
    const double for_candidates =
        kind["every_item"].get<double>() - without + kind["judged_items"].get<double>();
    out.without_candidates += static_cast<double>(items(per)) * without;
    out.for_candidates += static_cast<double>(judged(per)) * for_candidates;
  }
  return out;
}

constexpr int LARGE_LEAST_MS = 20;   // the large layouts' answers: from
constexpr int LARGE_MOST_MS = 400;   // to

bool layout_scan(const Layout& layout) {
  using drossmark::bench::SlowAwsEndpoint;
  const double scale = env_number("DROSSMARK_SCAN_BENCH_SCALE", 1.0);
  // AWS's answers take from some 20 ms to several hundred: the spread, unless a mean is asked for. A
  // fixed short round trip hides what waits on one answer at a time.
  const int delay_ms = static_cast<int>(env_number("DROSSMARK_SCAN_BENCH_LARGE_DELAY_MS", 0));
  SlowAwsEndpoint endpoint(std::chrono::milliseconds(delay_ms > 0 ? delay_ms : LARGE_LEAST_MS), layout.regions);
  if (delay_ms <= 0)
    endpoint.set_delay_range(std::chrono::milliseconds(LARGE_LEAST_MS), std::chrono::milliseconds(LARGE_MOST_MS));
  const std::string latency = delay_ms > 0 ? std::to_string(delay_ms) + " ms"
                                           : std::to_string(LARGE_LEAST_MS) + "-" + std::to_string(LARGE_MOST_MS) + " ms";
  const SlowAwsEndpoint::Account account{
      .buckets = std::llround(static_cast<double>(layout.buckets) * scale),
      .functions = std::llround(static_cast<double>(layout.functions) * scale),
      .log_groups = std::llround(static_cast<double>(layout.log_groups) * scale),
      .throttle = true,
      .holding_regions = layout.holding_regions};
  endpoint.set_account(account);
  std::fprintf(stderr, "  %s: %lld buckets, %lld functions, %lld log groups over %zu region(s); %s a call\n",
               layout.name.c_str(), account.buckets, account.functions, account.log_groups, layout.regions.size(),
               latency.c_str());
  Whole whole;
  const Run run =
      scan(endpoint, std::make_shared<TaskPool>(DEFAULT_CONCURRENCY),
           layout.scanned.empty() ? layout.regions : layout.scanned, [&whole](const ScanResult& result) {
             whole.findings = result.findings.size();
             for (const auto& f : result.findings) {
               if (f.remediation && f.remediation->cli_script && !f.remediation->cli_script->empty()) {
                 ++whole.with_command;
                 whole.changed[{f.region, f.resource_type}].insert(f.resource_id);
               }
               whole.judged[f.resource_type].insert({f.region, f.resource_id});
               const auto unread = f.evidence.find("dependency_checks_unread");
               if (unread != f.evidence.end() && unread->is_array() && !unread->empty())
                 ++whole.unread_by_rule[f.rule_id];
             }
           });
  describe("--concurrency 16", run);
  const bool complete = run.failed_lookups == 0 && run.failures == 0 && whole.unread() == 0;
  std::fprintf(stderr,
               "  whole: %s (%zu failed look-ups, %zu failed rule runs, %zu of %zu findings without a command for "
               "a place not read; %zu with a command); %lld throttled answers\n",
               complete ? "yes" : "NO", run.failed_lookups, run.failures, whole.unread(), whole.findings,
               whole.with_command, endpoint.throttled());
  for (const auto& [rule, count] : whole.unread_by_rule)
    std::fprintf(stderr, "    %-14s %zu findings lost their command to a place not read\n", rule.c_str(), count);
  for (const auto& [what, count] : run.failed_lookup_codes)
    std::fprintf(stderr, "    failed look-up %-60s %lld\n", what.c_str(), count);

  // The floor of reads, from what the account holds, and the time the fake's limits allow for it.
  struct OpTotal {
    long long calls = 0, distinct = 0, floor = 0;
    std::string basis;
  };
  const auto records = endpoint.records();
  std::map<std::string, OpTotal> by_op;
  for (const auto& [op, by_region] : records)
    for (const auto& [region, r] : by_region) {
      by_op[op].calls += r.calls;
      by_op[op].distinct += r.distinct;
    }
  // (limit, scope) -> seconds of floor reads at the limit's rate
  std::map<std::pair<std::string, std::string>, double> limit_seconds;
  auto add_floor = [&](const std::string& op, const std::string& region, long long n, const std::string& basis) {
    OpTotal& t = by_op[op];
    t.floor += n;
    t.basis = basis;
    const auto colon = op.find(':');
    const std::string signing = op.substr(0, colon), name = op.substr(colon + 1);
    const auto limit = SlowAwsEndpoint::limit(signing, name);
    // S3's limit is each bucket's own: its reads of a bucket never queue behind another's.
    if (!limit || limit->per_second <= 0 || limit->per_prefix) return;
    limit_seconds[{limit->bucket, limit->account_wide ? std::string() : region}] +=
        static_cast<double>(n) / limit->per_second;
  };
  const std::string home = layout.regions.front();
  for (const auto& region : layout.regions) {
    const long long groups = endpoint.items_in("logs:DescribeLogGroups", region);
    const long long functions = endpoint.items_in("lambda:ListFunctions", region);
    add_floor("logs:DescribeLogGroups", region, pages(groups, SlowAwsEndpoint::LOG_GROUPS_PAGE), "pages");
    add_floor("lambda:ListFunctions", region, pages(functions, SlowAwsEndpoint::FUNCTIONS_PAGE), "pages");
    add_floor(TAG_LISTING, region, 1, "pages");
    for (const auto& p : PER_ITEM)
      add_floor(p.operation, region, endpoint.items_in(p.listing, region), "per item");
  }
  add_floor("s3:ListBuckets", home, pages(account.buckets, SlowAwsEndpoint::BUCKETS_PAGE), "pages");
  for (const auto& [op, by_region] : records) {
    if (op == "logs:DescribeLogGroups" || op == "lambda:ListFunctions" || op == "s3:ListBuckets" || op == TAG_LISTING ||
        per_item(op))
      continue;
    if (const OwnTags* o = own_tags(op)) {
      for (const auto& [region, r] : by_region) {
        (void)r;
        const auto changed = whole.changed.find({region, o->resource_type});
        add_floor(op, region, changed == whole.changed.end() ? 0 : static_cast<long long>(changed->second.size()),
                  "one a resource a command changes");
      }
      continue;
    }
    if (const Answered* a = answered(op)) {
      by_op[op].basis = std::string("answered by ") + a->by;
      continue;
    }
    for (const auto& [region, r] : by_region) {
      if (region_listing(op)) add_floor(op, region, 1, "one listing a region");
      // Every other read: the account holds nothing it lists, so a region's one page; or a document per
      // item, counted as the program read it (each distinct request once).
      else add_floor(op, region, r.distinct, "as read (distinct requests)");
    }
  }
  long long floor_reads = 0;
  std::map<std::string, OpTotal> by_kind;
  for (const auto& [op, t] : by_op) {
    floor_reads += t.floor;
    OpTotal& k = by_kind[kind_of(op)];
    k.calls += t.calls;
    k.distinct += t.distinct;
    k.floor += t.floor;
  }
  double floor_seconds = 0;
  std::string slowest;
  for (const auto& [key, seconds] : limit_seconds)
    if (seconds > floor_seconds) {
      floor_seconds = seconds;
      slowest = key.first + (key.second.empty() ? "" : " in " + key.second);
    }

  std::vector<std::pair<std::string, OpTotal>> ops(by_op.begin(), by_op.end());
  std::sort(ops.begin(), ops.end(), [](const auto& a, const auto& b) {
    return std::max(a.second.calls, a.second.floor) > std::max(b.second.calls, b.second.floor);
  });
  std::fprintf(stderr, "  %-48s %9s %9s %9s  %s\n", "operation", "calls", "distinct", "floor", "floor counts");
  for (std::size_t i = 0; i < ops.size() && i < 30; ++i)
    std::fprintf(stderr, "  %-48s %9lld %9lld %9lld  %s\n", ops[i].first.c_str(), ops[i].second.calls,
                 ops[i].second.distinct, ops[i].second.floor, ops[i].second.basis.c_str());
  if (ops.size() > 30) std::fprintf(stderr, "  ... and %zu more operations\n", ops.size() - 30);
  for (const auto& [kind, t] : by_kind) {
    const long long resources = kind == "bucket"     ? account.buckets
                                : kind == "function"  ? account.functions
                                : kind == "log group" ? account.log_groups
                                                      : 0;
    std::fprintf(stderr, "  calls per %-10s %9lld calls (floor %lld)%s\n", kind.c_str(), t.calls, t.floor,
                 resources > 0 ? (", " + std::to_string(static_cast<double>(t.calls) / resources).substr(0, 5) +
                                  " a resource")
                                     .c_str()
                               : "");
  }
  std::fprintf(stderr, "  floor: %lld reads; %.1f s at the limits AWS documents (longest: %s)\n", floor_reads,
               floor_seconds, slowest.c_str());
  // Every read the scan made, of every region it read (the scanned ones' and the other enabled regions'
  // the reference map reads), beside the floor of the account's reads.
  std::fprintf(
      stderr,
      "  calls for the account (%zu region(s) scanned of %zu enabled): %lld calls, floor %lld (%.2fx)\n",
      layout.scanned.empty() ? layout.regions.size() : layout.scanned.size(), layout.regions.size(),
      run.calls, floor_reads,
      floor_reads > 0 ? static_cast<double>(run.calls) / static_cast<double>(floor_reads) : 0.0);
  // When each per-item read ran: a wall over the floor is reads begun late, or read below their rate.
  for (const auto& p : PER_ITEM) {
    const auto it = records.find(p.operation);
    if (it == records.end()) continue;
    double first = 1e300, last = 0, longest = 0;
    std::string longest_region;
    for (const auto& [region, r] : it->second) {
      first = std::min(first, r.first_seconds);
      last = std::max(last, r.last_seconds);
      if (r.last_seconds - r.first_seconds > longest) {
        longest = r.last_seconds - r.first_seconds;
        longest_region = region;
      }
    }
    std::fprintf(stderr, "  %-40s first call at %6.1f s, last at %6.1f s; longest in a region %6.1f s (%s)\n",
                 p.operation, first, last, longest, longest_region.c_str());
  }
  // The reads that ended last, whatever they are: what the scan was still doing at its end.
  std::vector<std::pair<double, std::string>> ends;
  for (const auto& [op, by_region] : records) {
    double first = 1e300, last = 0;
    long long calls = 0;
    for (const auto& [region, r] : by_region) {
      first = std::min(first, r.first_seconds);
      last = std::max(last, r.last_seconds);
      calls += r.calls;
    }
    char line[200];
    std::snprintf(line, sizeof line, "%-40s %7lld calls from %6.1f s to %6.1f s", op.c_str(), calls, first, last);
    ends.emplace_back(last, line);
  }
  std::sort(ends.rbegin(), ends.rend());
  std::fprintf(stderr, "  the reads that ended last:\n");
  for (std::size_t i = 0; i < ends.size() && i < 8; ++i) std::fprintf(stderr, "    %s\n", ends[i].second.c_str());

  // The dry run's count for the same scan: the calls of an account with nothing idle, for each kind of
  // item the account holds the reads made for every item times the items in the scanned regions, and
  // what only candidates cost, for the items judged further (those a finding names) and in the regions
  // enabled for the account.
  const std::vector<std::string> scanned = layout.scanned.empty() ? layout.regions : layout.scanned;
  const std::map<std::string, std::string> kind_types = {
      {"log group", "logs:log-group"}, {"function", "lambda:function"}, {"bucket", "s3:bucket"}};
  const auto items_of = [&](const std::string& kind) {
    long long n = 0;
    for (const auto& region : scanned) {
      if (kind == "log group") n += endpoint.items_in("logs:DescribeLogGroups", region);
      if (kind == "function") n += endpoint.items_in("lambda:ListFunctions", region);
    }
    // The buckets lie in the regions that hold resources: the scanned ones here.
    if (kind == "bucket") n = endpoint.items_in("s3:ListBuckets", scanned.front());
    // The items of the other regions enabled for the account (their buckets: none here).
    for (const auto& region : layout.regions) {
      if (std::find(scanned.begin(), scanned.end(), region) != scanned.end()) continue;
      if (kind == "log group in another region") n += endpoint.items_in("logs:DescribeLogGroups", region);
      if (kind == "function in another region") n += endpoint.items_in("lambda:ListFunctions", region);
    }
    return n;
  };
  const Planned plan = planned_calls(scanned, layout.regions, items_of, [&](const std::string& kind) {
    const auto type = kind_types.find(kind);
    if (type == kind_types.end()) return 0LL;
    const auto judged = whole.judged.find(type->second);
    const long long n = judged == whole.judged.end() ? 0 : static_cast<long long>(judged->second.size());
    return std::min(n, items_of(kind));
  });
  const double planned = plan.total();
  std::fprintf(stderr,
               "  the dry run's count for this scan: %.0f calls (%.0f with nothing idle, %.0f for the "
               "candidates met)\n",
               planned, plan.without_candidates, plan.for_candidates);

  using drossmark::bench::Figure;
  using drossmark::bench::Goal;
  bool ok = drossmark::bench::report(Figure{.id = "P2",
                                            .what = "large account, " + layout.name + ", dry-run plan vs calls made",
                                            .ours_label = "planned",
                                            .ours = std::max(planned, static_cast<double>(run.calls)),
                                            .peer_label = "made",
                                            .peer = std::min(planned, static_cast<double>(run.calls)),
                                            .unit = "calls",
                                            .goal = Goal::at_most,
                                            .limit = 1.25});
  ok = drossmark::bench::report(Figure{.id = "P2",
                                            .what = "large account, " + layout.name + ", requests vs floor",
                                            .ours_label = "requests",
                                            .ours = static_cast<double>(run.calls),
                                            .peer_label = "floor",
                                            .peer = static_cast<double>(floor_reads),
                                            .unit = "calls",
                                            .goal = Goal::at_most,
                                            .limit = 1.2}) &&
       ok;
  ok = drossmark::bench::report(Figure{.id = "P2",
                                       .what = "large account, " + layout.name + ", wall vs AWS's limits",
                                       .ours_label = "wall",
                                       .ours = run.seconds,
                                       .peer_label = "time the limits allow",
                                       .peer = floor_seconds,
                                       .goal = Goal::at_most,
                                       .limit = 1.3}) &&
       ok;
  ok = drossmark::bench::report(Figure{.id = "P2",
                                       .what = "large account, " + layout.name + ", commands kept",
                                       .ours_label = "findings",
                                       .ours = static_cast<double>(whole.findings),
                                       .peer_label = "not withheld for a place not read",
                                       .peer = static_cast<double>(whole.findings - whole.unread()),
                                       .unit = "findings",
                                       .goal = Goal::at_least,
                                       .limit = 1.0}) &&
       ok;
  if (run.failed_lookups > 0 || run.failures > 0)
    std::printf("FIGURE P2  large account, %s, whole: NO (%zu failed look-ups, %zu failed rule runs)  MISSED\n",
                layout.name.c_str(), run.failed_lookups, run.failures);
  return ok && complete;
}

void print_limits() {
  std::fprintf(stderr, "  limits the fake enforces (its own table; per account and region unless said):\n");
  for (const auto& l : drossmark::bench::SlowAwsEndpoint::limits())
    std::fprintf(stderr, "    %-36s %6.0f/s burst %-5.0f%s%s  %s\n", l.bucket.c_str(), l.per_second, l.burst,
                 l.account_wide ? " account-wide" : "", l.per_prefix ? " per bucket" : "", l.source.c_str());
  std::fprintf(stderr, "  floor: per-item reads a judgement needs (no listing answers them):\n");
  for (const auto& p : PER_ITEM) std::fprintf(stderr, "    %-40s per item of %s: %s\n", p.operation, p.listing, p.why);
}

const Layout SPREAD{.name = "17 regions", .regions = REGIONS, .buckets = 5000, .functions = 2000, .log_groups = 10000};
// About fifty resources in the one region a scan is asked for, every region enabled: what a one-region
// scan costs the account, the reads of the other regions included.
const Layout ONE_REGION_SMALL{
    .name = "one region scanned, 17 enabled",
    .regions = REGIONS,
    .buckets = 10,
    .functions = 20,
    .log_groups = 20,
    .scanned = {"ap-northeast-1"},  // the first enabled region: the one holding them
    .holding_regions = 1};
const Layout ONE_REGION{.name = "one region", .regions = {"us-east-1"}, .buckets = 0, .functions = 2000, .log_groups = 10000};

// ---------------------------------------------------------------------------------------------------
// Organization scan

const std::vector<std::string> ORG_REGIONS = {"eu-west-1", "sa-east-1", "us-east-1"};
constexpr int ORG_SMALL = 50, ORG_LARGE = 200;

struct Setting {
  const char* name;
  int max_workers, concurrency;
};
const Setting DEFAULTS{"defaults (--max-workers 5 --concurrency 16)", 5, DEFAULT_CONCURRENCY};
const Setting LARGER{"--max-workers 20 --concurrency 128", 20, 128};

std::vector<std::string> member_accounts(int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back(std::to_string(200000000000LL + i));
  return ids;
}

// What the scan process reports on its standard output, and what its parent measured of it.
struct OrgRun {
  double seconds = 0, cpu_seconds = 0;
  long long findings = 0, failed_rules = 0, failed_lookups = 0, failed_accounts = 0, accounts = 0;
  std::string digest;
  long long calls = 0, account_calls = 0;  // account_calls: role, identity and account listing
  long long peak_in_flight = 0;
  long long peak_rss_kb = 0;
  double delayed = 0;  // seconds the endpoint's answers waited together
};

// The high-water mark of this process's resident memory since it started this program. (Not the
// parent's wait4 figure: a child started by posix_spawn shares the parent's memory until it execs, so
// the kernel's maximum for it is never below the parent's own.)
long long peak_rss_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
  throw std::runtime_error("no VmHWM in /proc/self/status");
}

// The scan process: one organization scan against the endpoint, then one line of JSON.
//   scan_bench --org-scan URL MAX_WORKERS CONCURRENCY KEEP_FINDINGS
int org_scan_process(const std::string& url, int max_workers, int concurrency, bool keep_findings) {
  using namespace drossmark::providers::aws;
  auto raw = aws::make_session(aws::Credentials{.access_key_id = "bench", .secret_access_key = "bench"},
                               "us-east-1", url);
  auto session = session::read_only(raw);
  const auto rules = drossmark::rules::registry::all_rules();
  fleet_sweeper::MultiAccountScannerOptions options{.tenant_id = "bench",
                                                    .max_workers = max_workers,
                                                    .concurrency = concurrency};
  auto pool = std::make_shared<TaskPool>(concurrency);
  if (!keep_findings)
    // The product's runner on the scan's one pool, with the account's findings dropped as it ends.
    options.run_account = [pool](const auto&, std::shared_ptr<aws::Session> account_session,
                                 const std::vector<fleet_sweeper::RulePtr>& account_rules, const auto* estimator,
                                 const auto* checker, const std::string& tenant, const auto& regions,
                                 const auto& progress, const drossmark::core::ScanOptions& scan_options) {
      AWSScanner runner(std::move(account_session), account_rules, estimator, checker, tenant, pool);
      ScanResult result = runner.scan_with_status(regions, progress, scan_options);
      result.findings.clear();
      result.findings.shrink_to_fit();
      return result;
    };
  fleet_sweeper::MultiAccountScanner scanner(session, "DrossmarkAudit", rules, std::move(options));
  const double cpu_before = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  auto result = scanner.scan(ORG_REGIONS, nullptr, {.scan_time = drossmark::Timestamp::utc(2025, 6, 30, 12)});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = cpu_seconds() - cpu_before;

  // The result as a serial run gives it: accounts by id, each account's findings and failures in the
  // order its runner returned them (finding ids are random: left out).
  std::map<std::string, std::string> by_account;
  for (const auto& f : result.findings) {
    drossmark::Json d = f.to_dict();
    d.erase("finding_id");
    by_account[f.account_id] += d.dump() + "\n";
  }
  for (const auto& f : result.failed_rules)
    by_account[f.account_id] += "failed " + f.rule_id + " " + f.region + " " + f.error + "\n";
  for (const auto& l : result.failed_lookups)
    by_account[l.account_id] += "lookup " + l.rule_id + " " + l.region + " " + l.operation + " " + l.error_code + "\n";
  for (const auto& a : result.account_results)
    by_account[a.account_id] += "summary " + a.account_name + " " + std::to_string(a.finding_count) + " " +
                                drossmark::Json(a.monthly_waste_usd).dump() + " " +
                                std::to_string(a.failed_rule_count) + "\n";
  for (const auto& a : result.failed_accounts) by_account[a.account_id] += "failed account " + a.error + "\n";
  std::string canonical;
  for (const auto& [id, text] : by_account) canonical += id + "\n" + text;
  long long findings = 0;
  for (const auto& a : result.account_results) findings += a.finding_count;

  drossmark::Json out = {{"seconds", seconds},
                         {"cpu_seconds", cpu},
                         {"findings", keep_findings ? static_cast<long long>(result.findings.size()) : findings},
                         {"failed_rules", result.failed_rules.size()},
                         {"failed_lookups", result.failed_lookups.size()},
                         {"failed_accounts", result.failed_accounts.size()},
                         {"accounts", result.account_results.size()},
                         {"digest", drossmark::sha256_hex(canonical)},
                         {"peak_rss_kb", peak_rss_kb()}};
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

// Starts this program as a scan process and waits for it; its peak RSS is its own.
OrgRun run_org_scan(drossmark::bench::SlowAwsEndpoint& endpoint, const Setting& setting, bool keep_findings) {
  auto account_calls = [&] {
    return endpoint.calls_of("sts:AssumeRole") + endpoint.calls_of("sts:GetCallerIdentity") +
           endpoint.calls_of("organizations:ListAccounts");
  };
  const long long calls_before = endpoint.calls(), account_before = account_calls();
  const double delayed_before = endpoint.delayed_seconds();
  endpoint.reset_peak();
  const std::vector<std::string> args = {"scan_bench",
                                         "--org-scan",
                                         endpoint.url(),
                                         std::to_string(setting.max_workers),
                                         std::to_string(setting.concurrency),
                                         keep_findings ? "1" : "0"};
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int out_pipe[2];
  if (::pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  // The scan's console lines (one per account) would bury the table.
  if (!std::getenv("DROSSMARK_SCAN_BENCH_VERBOSE"))
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("could not start the scan process");
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out_pipe[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty())
    throw std::runtime_error("the scan process failed: " + text);
  const drossmark::Json r = drossmark::Json::parse(text);
  OrgRun run;
  run.seconds = r["seconds"].get<double>();
  run.cpu_seconds = r["cpu_seconds"].get<double>();
  run.findings = r["findings"].get<long long>();
  run.failed_rules = r["failed_rules"].get<long long>();
  run.failed_lookups = r["failed_lookups"].get<long long>();
  run.failed_accounts = r["failed_accounts"].get<long long>();
  run.accounts = r["accounts"].get<long long>();
  run.digest = r["digest"].get<std::string>();
  run.calls = endpoint.calls() - calls_before;
  run.account_calls = account_calls() - account_before;
  run.peak_in_flight = endpoint.peak_in_flight();
  run.delayed = endpoint.delayed_seconds() - delayed_before;
  run.peak_rss_kb = r["peak_rss_kb"].get<long long>();
  return run;
}

// What no run of these calls can beat: each call takes its own delay, and no more than the peak the
// endpoint saw were in flight together.
double lower_bound(const OrgRun& r, double) {
  return r.peak_in_flight > 0 ? r.delayed / static_cast<double>(r.peak_in_flight) : 0.0;
}

void describe_org(int members, const Setting& s, const OrgRun& r, double bound) {
  std::fprintf(stderr,
               "  %3d members  %-44s wall %7.2f s  bound %7.2f s (at most %lld calls at once)  %.2fx  %6lld calls "
               "(%lld account-level)  %6.0f calls/s  peak RSS %6.1f MB  %lld findings  cpu %.1f s\n",
               members, s.name, r.seconds, bound, r.peak_in_flight, r.seconds / bound, r.calls, r.account_calls,
               static_cast<double>(r.calls) / r.seconds,
               static_cast<double>(r.peak_rss_kb) / 1024.0, r.findings, r.cpu_seconds);
}

bool org_scan() {
  const int delay_ms = ::delay_ms();
  const double delay = delay_ms / 1000.0;
  drossmark::bench::SlowAwsEndpoint endpoint(std::chrono::milliseconds(0), ORG_REGIONS);

  bool ok = true;
  std::map<int, std::map<std::string, OrgRun>> runs;  // members -> setting name -> run
  for (int members : {ORG_SMALL, ORG_LARGE}) {
    endpoint.set_organization(member_accounts(members));
    endpoint.set_delay(std::chrono::milliseconds(0));
    const OrgRun serial = run_org_scan(endpoint, {"serial", 1, 1}, true);
    std::fprintf(stderr, "  %3d members  serial, no delay: %.2f s, %lld calls, %lld findings, %lld failed rule "
                 "runs, %lld failed look-ups, %lld accounts scanned, %lld failed\n",
                 members, serial.seconds, serial.calls, serial.findings, serial.failed_rules, serial.failed_lookups,
                 serial.accounts,
                 serial.failed_accounts);
    if (serial.accounts != members + 1 || serial.failed_accounts != 0) {
      std::fprintf(stderr, "  the serial scan did not scan every account\n");
      ok = false;
    }
    endpoint.set_delay(std::chrono::milliseconds(delay_ms));
    for (const Setting& s : {DEFAULTS, LARGER}) {
      const OrgRun r = run_org_scan(endpoint, s, true);
      describe_org(members, s, r, lower_bound(r, delay));
      if (r.digest != serial.digest || r.calls != serial.calls) {
        std::fprintf(stderr, "  the scan differs from the serial scan (findings, failures, summaries or calls)\n");
        ok = false;
      }
      runs[members][s.name] = r;
    }
    const OrgRun dropped = run_org_scan(endpoint, LARGER, false);
    std::fprintf(stderr, "  %3d members  %-44s findings dropped as each account ends: wall %.2f s, peak RSS "
                 "%.1f MB\n",
                 members, LARGER.name, dropped.seconds, static_cast<double>(dropped.peak_rss_kb) / 1024.0);
    runs[members]["dropped"] = dropped;
  }
  for (const Setting& s : {DEFAULTS, LARGER}) {
    const OrgRun& a = runs[ORG_SMALL][s.name];
    const OrgRun& b = runs[ORG_LARGE][s.name];
    std::fprintf(stderr, "  %d -> %d members, %s: wall %.2fx  calls %.2fx  calls/s %.2fx  peak RSS %.2fx "
                 "(+%.1f MB)  findings %.2fx (+%lld)\n",
                 ORG_SMALL, ORG_LARGE, s.name, b.seconds / a.seconds, static_cast<double>(b.calls) / a.calls,
                 (b.calls / b.seconds) / (a.calls / a.seconds),
                 static_cast<double>(b.peak_rss_kb) / a.peak_rss_kb,
                 static_cast<double>(b.peak_rss_kb - a.peak_rss_kb) / 1024.0,
                 static_cast<double>(b.findings) / a.findings, b.findings - a.findings);
  }
  if (endpoint.unknown_calls() > 0) {
    std::fprintf(stderr, "  %lld calls the fake endpoint could not place, e.g.:\n", endpoint.unknown_calls());
    for (const auto& u : endpoint.unknown_samples()) std::fprintf(stderr, "    %s\n", u.c_str());
  }

  using drossmark::bench::Figure;
  using drossmark::bench::Goal;
  for (const Setting& s : {DEFAULTS, LARGER}) {
    const OrgRun& r = runs[ORG_LARGE][s.name];
    ok = drossmark::bench::report(Figure{.id = "P2",
                                         .what = "org scan, 200 members, " + std::string(s.name) +
                                                 ", wall vs lower bound",
                                         .ours_label = "wall",
                                         .ours = r.seconds,
                                         .peer_label = "lower bound",
                                         .peer = lower_bound(r, delay),
                                         .goal = Goal::at_most,
                                         .limit = 1.5}) &&
         ok;
  }
  ok = drossmark::bench::report(Figure{.id = "P2",
                                       .what = "org scan, peak RSS, findings dropped, 200 vs 50 members",
                                       .ours_label = "200 members",
                                       .ours = static_cast<double>(runs[ORG_LARGE]["dropped"].peak_rss_kb) / 1024.0,
                                       .peer_label = "50 members",
                                       .peer = static_cast<double>(runs[ORG_SMALL]["dropped"].peak_rss_kb) / 1024.0,
                                       .unit = "MB",
                                       .goal = Goal::at_most,
                                       .limit = 1.1}) &&
       ok;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // The rules' warnings about made-up data would drown the figures.
  drossmark::log::set_level(spdlog::level::err);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--org-scan" && argc == 6)
    return org_scan_process(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::string(argv[5]) == "1");
  bool ok = true;
  if (mode.empty() || mode == "account") ok = account_scan() && ok;
  if (mode.empty() || mode == "large" || mode == "one-region") print_limits();
  if (mode.empty() || mode == "large") ok = layout_scan(SPREAD) && ok;
  if (mode.empty() || mode == "large" || mode == "small") ok = layout_scan(ONE_REGION_SMALL) && ok;
  // Minutes at AWS's rates (10,000 subscription-filter reads at 5 a second): asked for by name.
  const char* one_region = std::getenv("DROSSMARK_SCAN_BENCH_ONE_REGION");
  if (mode == "one-region" || (mode.empty() && one_region && std::string(one_region) == "1"))
    ok = layout_scan(ONE_REGION) && ok;
  if (mode.empty() || mode == "org") ok = org_scan() && ok;
  return ok ? 0 : 1;
}
