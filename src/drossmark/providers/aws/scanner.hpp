#pragma once
// The per-account runner: runs every rule in every region of one account, its (rule, region) tasks on
// a bounded pool, with results in the order a serial run gives.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "aws/api.hpp"
#include "drossmark/core/detector_core.hpp"

namespace drossmark::providers::aws::scanner {
using core::schemas::Finding;
using RulePtr = std::shared_ptr<const core::detector_core::BaseRule>;
// What a scan tells its caller as it goes, for a progress display. Runners and the organization
// scanner send these; they draw nothing themselves.
struct ProgressEvent {
  enum class Kind {
    accounts,          // an organization scan is about to scan `count` accounts
    planned,           // a runner knows its rule runs: `count` in all, `region_runs` per region
    run_started,       // a rule run began (rule_id, region)
    run_finished,      // a rule run ended, with findings or a failure (rule_id, region)
    account_finished,  // an organization scan is done with an account, scanned or failed
  };
  Kind kind = Kind::run_finished;
  std::string account_id;  // the runner's account ("unknown" when unread); the member account in an organization scan
  std::string rule_id;
  std::string region;
  std::size_t count = 0;
  std::vector<std::pair<std::string, std::size_t>> region_runs;  // in the runner's region order
  bool failed = false;  // run_finished: the run raised instead of returning findings
};
// Called from the runners' worker threads: must be safe for concurrent calls.
using ProgressCallback = std::function<void(const ProgressEvent& event)>;

// The region account-wide rules run in when the caller names no region (the planner plans them there too).
inline constexpr const char* GLOBAL_RULE_DEFAULT_REGION = "us-east-1";

// (rule, region) tasks that run at once when the caller sets no bound (the --concurrency default).
inline constexpr int DEFAULT_CONCURRENCY = 16;

// A bound on the tasks that run at once, shared by every runner that holds it (in an organization scan
// all accounts share one). Threads are started as work arrives, never more than the bound, and
// stopped when the pool is destroyed. Jobs run in the order they were handed in.
class TaskPool {
 public:
  // concurrency >= 1, else std::invalid_argument.
  explicit TaskPool(int concurrency = DEFAULT_CONCURRENCY);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  int concurrency() const { return concurrency_; }

  // Runs every job on the pool and returns once all of them have finished. Jobs must not throw (an
  // escaping exception is kept and rethrown here after the others finished). Several threads may
  // call this at once; their jobs share the bound.
  //
  // The bound is on jobs at work: a job waiting (aws::pacing::ThreadWaiting) for its turn at an AWS
  // rate, for a read another job is making or for the reads it handed to helper threads lends its
  // place to the next job meanwhile, so one region's rate-limited reads do not hold back the others;
  // at most LENT_PLACES times the bound of threads are ever made.
  void run_all(std::vector<std::function<void()>> jobs);

  static constexpr int LENT_PLACES = 4;

 private:
  void work();
  void start_thread_locked();  // mu_ held
  void wait_begins();          // this pool's thread is about to wait (on a rate, a read, its helpers)
  void wait_ends();

  const int concurrency_;
  std::mutex mu_;
  std::condition_variable has_work_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  int idle_ = 0;
  int working_ = 0;  // jobs running and not waiting
  bool stopping_ = false;
};

// One rule run (one rule in one region) that raised instead of returning findings.
struct RuleFailure {
  std::string rule_id;
  std::string region;
  std::string error;            // the error's text (for an AWS service error, its what())
  std::string account_id = "";  // set by the organization scanner: the account the rule ran in
};

using core::LookupFailure;

// A region of the account where every call of the rule runs failed (no answer, or refused): nothing
// of it could be read, so its rules' silence says nothing about its resources.
struct UnscannedRegion {
  std::string region;
  std::string reason;           // why, for people: "no answer from its endpoints (Empty reply from server)"
  std::string account_id = "";  // set by the organization scanner
  bool operator==(const UnscannedRegion&) const = default;
};

// What the organization's service control policies closed to the scan whole, told once and apart from
// the failures: a region the scan was not asked to cover (service "": every service there; the scan reads
// every enabled region for what another region can name), or a service in a region (an allow-list that
// leaves it out). Neither makes the scan partial: what a closed region or service holds, no scan of this
// identity can read. A region the scan was asked to cover and that is closed whole is an unscanned region
// instead (the scan is partial).
struct ClosedSource {
  std::string region;
  std::string service;          // IAM's prefix ("lambda", "kafka"), as a policy names it; "" for the region
  std::string denied_by;        // AWS's reason ("explicit deny in a service control policy")
  std::string account_id = "";  // set by the organization scanner
  bool operator==(const ClosedSource&) const = default;
};

struct ScanResult {
  std::vector<Finding> findings;
  std::vector<RuleFailure> failed_rules;
  // Look-ups that rule runs absorbed and went on from, in the serial order of their rule runs: the scan
  // is partial when there is any, as when a rule failed.
  std::vector<LookupFailure> failed_lookups;
  // Resources the rule runs that finished left out as exempt or parked by their tags.
  core::SkippedResources skipped;
  std::string account_id;  // from STS, "unknown" when it could not be read
  std::vector<std::string> regions;
  // Regions where no call of the rule runs got an answer, in region order. Calls to the account-wide
  // services (Cost Explorer, Organizations, Cost Optimization Hub) answer from one region whatever
  // region asks, so they count for none.
  std::vector<UnscannedRegion> unscanned_regions;
  // What the organization closed whole (see ClosedSource), by region then service. The failed look-ups it
  // caused stay recorded (as core::failure_verdict::CLOSED_BY_ORGANIZATION), and a rule run it refused is
  // no failed rule.
  std::vector<ClosedSource> closed_by_organization;
};

// Gives every finding of one rule run that came without a remediation the rule's proposal, stamped
// with the proposal banners, so that scoring, the envelope and the store see it. A rule whose
// generate_remediation throws for a finding leaves that finding without one (a warning is logged);
// the finding itself is kept.
void attach_remediations(const core::detector_core::BaseRule& rule, std::vector<Finding>& findings);

// The account's regions could not be listed, so no scan could start.
class RegionDiscoveryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// STS named an account id AWS never writes (not twelve digits): nothing of that account is scanned,
// since its findings, their scripts' account checks and the store's keys would all carry it.
class AccountIdentityError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The regions an EC2 DescribeRegions answer lists, checked where they enter a scan: each name that is
// a region code AWS writes (core::region_codes::is_region_code), sorted and once; any other name is
// skipped with a warning rather than scanned, where every call would fail and make the scan partial.
// Entries marked "not-opted-in" (listed when all regions are asked for) are left out, and so are
// regions of another partition than `partition` ("aws", "aws-cn", "aws-us-gov": that of the region the
// answer came from): credentials of one partition cannot reach another, so each such region would
// only fail and leave the scan partial. (An emulator lists China and GovCloud next to the rest.)
std::vector<std::string> listed_regions(const Json& answer, const std::string& partition);

class AWSScanner {
 public:
  // pool: where the (rule, region) tasks run; none: a pool of DEFAULT_CONCURRENCY for each scan.
  AWSScanner(std::shared_ptr<::aws::Session> session, std::vector<RulePtr> rules,
             const pricing::cost_estimator::CostEstimator* cost_estimator,
             const exemptions::label_waiver::ExemptionChecker* exemption_checker, std::string tenant_id,
             std::shared_ptr<TaskPool> pool = nullptr);

  // regions none: the account's enabled regions (EC2 DescribeRegions, as listed_regions reads them;
  // RegionDiscoveryError when that fails or lists none). An account id that STS answers and that is not
  // twelve digits throws AccountIdentityError before any rule runs. Account-wide rules run once, in the first requested region (GLOBAL_RULE_DEFAULT_REGION when
  // the caller names none); the others once per region. The account id (STS) is added to the options
  // when they carry none; the runner's estimator and checker go into every rule's copy of the options.
  // A rule that throws becomes one RuleFailure; the scan goes on. Rules run on the pool, several at
  // once. on_progress hears the plan once, before any run, then each run's start and end, from the
  // pool's threads; the
  // findings and failures come back in the serial order (rule by rule, region by region) whatever
  // order the tasks finish in. Remediations are attached as attach_remediations says. Findings that
  // price the same dollars carry the marks of core::overlap::mark_overlaps.
  ScanResult scan_with_status(std::optional<std::vector<std::string>> regions, ProgressCallback on_progress,
                              core::ScanOptions options) const;

  // Whether the user named the regions given to scan_with_status (--regions, or the configured region;
  // the default): one of them that the organization closes whole leaves the scan partial, an unscanned
  // region. False when they are every region enabled for the account (none named, --regions all), as
  // when none are given: a region the organization closes whole is then recorded apart (ClosedSource)
  // and the scan stays complete, unless every region is closed.
  void set_regions_named(bool named) { regions_named_ = named; }

 private:
  std::vector<std::string> enabled_regions() const;

  std::shared_ptr<::aws::Session> session_;
  std::vector<RulePtr> rules_;
  const pricing::cost_estimator::CostEstimator* cost_estimator_;
  const exemptions::label_waiver::ExemptionChecker* exemption_checker_;
  std::string tenant_id_;
  std::shared_ptr<TaskPool> pool_;
  bool regions_named_ = true;
};
}  // namespace drossmark::providers::aws::scanner
