#include "aws/pacing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <tuple>
#include <vector>

#include "aws/round_trips.hpp"
#include "aws/underway.hpp"

namespace aws::pacing {
namespace {

struct Entry {
  const char* service;
  const char* operation;  // "" for every operation of the service not listed by name
  Rate rate;
};

// AWS's published limits on the reads a scan makes, per account (and per region unless account-wide).
// Operations matched by name first, then a service's own row for the rest.
const std::vector<Entry>& table() {
  static const std::vector<Entry> entries = {
      // CloudWatch Logs User Guide, "CloudWatch Logs quotas": DescribeSubscriptionFilters and
      // DescribeMetricFilters 5 TPS, DescribeLogGroups 10 TPS, DescribeLogStreams 25 TPS per account
      // and region. The other control-plane reads are held to 5, the rate the page gives most of them.
      {"logs", "DescribeSubscriptionFilters", {"logs:DescribeSubscriptionFilters", 5, 5}},
      {"logs", "DescribeMetricFilters", {"logs:DescribeMetricFilters", 5, 5}},
      {"logs", "DescribeLogGroups", {"logs:DescribeLogGroups", 10, 10}},
      {"logs", "DescribeLogStreams", {"logs:DescribeLogStreams", 25, 25}},
      {"logs", "", {"logs:control-plane", 5, 5}},
      // Lambda Developer Guide, "Lambda quotas", API requests: GetFunction 100 requests a second,
      // GetPolicy 15, and "the remainder of the control plane API requests" 15 a second together.
      {"lambda", "GetFunction", {"lambda:GetFunction", 100, 100}},
      {"lambda", "GetPolicy", {"lambda:GetPolicy", 15, 15}},
      {"lambda", "", {"lambda:control-plane", 15, 15}},
      // Amazon EC2 API Reference, "Request throttling for the Amazon EC2 API": the non-mutating
      // actions (Describe*, Get*, List*, Search*) share one bucket of 100 tokens refilled at 20 a
      // second. (Unfiltered, unpaginated calls have a smaller bucket of their own: their throttled
      // answers lower this rate.)
      {"ec2", "", {"ec2:non-mutating", 20, 100}},
      // Route 53 Developer Guide, "Quotas", API requests: five requests a second per AWS account.
      {"route53", "", {"route53:all", 5, 5, true}},
      // CloudWatch User Guide, "CloudWatch service quotas": GetMetricData 50 TPS, GetMetricStatistics
      // 400 TPS, ListMetrics 25 TPS, DescribeAlarms 9 TPS per account and region.
      {"cloudwatch", "GetMetricData", {"cloudwatch:GetMetricData", 50, 50}},
      {"cloudwatch", "GetMetricStatistics", {"cloudwatch:GetMetricStatistics", 400, 400}},
      {"cloudwatch", "ListMetrics", {"cloudwatch:ListMetrics", 25, 25}},
      {"cloudwatch", "DescribeAlarms", {"cloudwatch:DescribeAlarms", 9, 9}},
      // Amazon ECR User Guide, "Amazon ECR service quotas": rate of BatchGetImage requests 2,000 a
      // second per account and region. ECR publishes no rate for its other reads (the default's).
      {"ecr", "BatchGetImage", {"ecr:BatchGetImage", 2000, 2000}},
      // IAM User Guide, "IAM and AWS STS quotas": AssumeRole, GetCallerIdentity and the other STS
      // requests 600 a second per account and region.
      {"sts", "", {"sts:all", 600, 600}},
      // S3 User Guide, "Optimizing Amazon S3 performance": 5,500 GET/HEAD requests a second per
      // partitioned prefix; each bucket is one at least, so this is a floor for any one operation.
      {"s3", "", {"s3:all", 5500, 5500}},
      // IAM, Organizations and Cost Explorer publish no request rate; their limits are per account
      // (one endpoint answers every region), so one bucket holds every region's requests.
      {"iam", "", {"iam:all", DEFAULT_RATE, DEFAULT_RATE, true}},
      {"organizations", "", {"organizations:all", DEFAULT_RATE, DEFAULT_RATE, true}},
      {"ce", "", {"ce:all", DEFAULT_RATE, DEFAULT_RATE, true}},
  };
  return entries;
}

struct Listener {
  std::shared_mutex mu;
  std::function<void(const Wait&)> call;
};

Listener& listener() {
  static Listener l;
  return l;
}

void tell(const Wait& wait) {
  auto& l = listener();
  std::shared_lock lock(l.mu);
  if (l.call) l.call(wait);
}

// The announced reads (ExpectedReads) by id: what each is and how many are left.
struct Expected {
  std::string service, operation, region;
  long long left = 0;
};
using OperationKey = std::tuple<std::string, std::string, std::string>;  // service, operation, region
struct Ledger {
  std::mutex mu;
  std::size_t next_id = 0;
  std::map<std::size_t, Expected> open;
  // Reads done of each operation in each region, counted once however many announced them.
  std::map<OperationKey, long long> done;
};

// The most any announcement of the operation in the region has left (the reads it stands for).
long long left_of(const Ledger& l, const Expected& of) {
  long long left = 0;
  for (const auto& [id, e] : l.open)
    if (e.service == of.service && e.operation == of.operation && e.region == of.region)
      left = std::max(left, e.left);
  return left;
}

// The calls underway (CallUnderway) and the regions read for another region's resources (FarReads).
struct Call {
  std::string service, operation, region;
  drossmark::Timestamp since;
};
struct FarRegion {
  std::size_t readers = 0;
  drossmark::Timestamp since;
  std::optional<drossmark::Timestamp> ended;
};
struct Calls {
  std::mutex mu;
  std::size_t next_id = 0;
  std::map<std::size_t, Call> open;
  std::map<std::string, FarRegion> far;
};
Calls& calls() {
  static Calls c;
  return c;
}
Ledger& ledger() {
  static Ledger l;
  return l;
}

ThreadWaitHooks& thread_hooks() {
  thread_local ThreadWaitHooks hooks;
  return hooks;
}

double seconds_between(const drossmark::Timestamp& later, const drossmark::Timestamp& earlier) {
  return static_cast<double>(later.micros_since(earlier)) / 1e6;
}

}  // namespace

Rate published_rate(const std::string& service, const std::string& operation) {
  const Entry* service_row = nullptr;
  for (const auto& e : table()) {
    if (service != e.service) continue;
    if (operation == e.operation) return e.rate;
    if (!*e.operation && !service_row) service_row = &e;
  }
  if (service_row) return service_row->rate;
  return {.bucket = service + ":" + operation, .per_second = DEFAULT_RATE, .burst = DEFAULT_RATE};
}

double seconds_at_rate(const std::string& service, const std::string& operation, double requests) {
  const double rate = std::max(published_rate(service, operation).per_second, Pacer::MIN_RATE);
  return std::max(0.0, requests) / rate * THROTTLE_MARGIN;
}

namespace {
// Round trips per rate bucket: a mean of the first answers, then a moving one that follows a change
// within some twenty answers.
struct RoundTrips {
  std::mutex mu;
  struct Mean {
    double seconds = ROUND_TRIP_SECONDS;
    std::size_t answers = 0;
  };
  std::map<std::string, Mean> by_bucket;
};
RoundTrips& round_trips() {
  static RoundTrips r;
  return r;
}
constexpr double ROUND_TRIP_WEIGHT = 0.1;  // of each new answer, once ten are seen
}  // namespace

void note_round_trip(const std::string& bucket, double seconds) {
  if (!(seconds >= 0) || !std::isfinite(seconds)) return;
  auto& r = round_trips();
  std::lock_guard lock(r.mu);
  auto& mean = r.by_bucket[bucket];
  ++mean.answers;
  const double weight = std::max(ROUND_TRIP_WEIGHT, 1.0 / static_cast<double>(mean.answers));
  mean.seconds += weight * (seconds - mean.seconds);
}

void forget_round_trips() {
  auto& r = round_trips();
  std::lock_guard lock(r.mu);
  r.by_bucket.clear();
}

double round_trip(const std::string& service, const std::string& operation) {
  const std::string bucket = published_rate(service, operation).bucket;
  auto& r = round_trips();
  std::lock_guard lock(r.mu);
  const auto it = r.by_bucket.find(bucket);
  return it == r.by_bucket.end() ? ROUND_TRIP_SECONDS : it->second.seconds;
}

std::size_t useful_width(const std::string& service, const std::string& operation, std::size_t most) {
  return useful_width(std::vector<ReadsPerItem>{{service, operation, 1}}, most);
}

std::size_t useful_width(const std::vector<ReadsPerItem>& reads, std::size_t most) {
  most = std::max<std::size_t>(most, 1);
  std::map<std::string, std::pair<double, double>> buckets;  // bucket -> rate, an item's requests in it
  double in_flight = 0;                                       // an item's seconds of round trips
  for (const auto& r : reads) {
    if (r.per_item == 0) continue;
    const Rate rate = published_rate(r.service, r.operation);
    auto& b = buckets[rate.bucket];
    b.first = std::max(rate.per_second, Pacer::MIN_RATE);
    b.second += static_cast<double>(r.per_item);
    in_flight += static_cast<double>(r.per_item) * round_trip(r.service, r.operation);
  }
  if (buckets.empty()) return 1;
  double items_per_second = std::numeric_limits<double>::infinity();
  for (const auto& [bucket, b] : buckets) items_per_second = std::min(items_per_second, b.first / b.second);
  const double busy = std::max(std::ceil(items_per_second * in_flight * WIDTH_HEADROOM), MIN_WIDTH);
  if (!(busy >= 1)) return 1;
  return busy >= static_cast<double>(most) ? most : static_cast<std::size_t>(busy);
}

std::string wait_subject(const Wait& wait) {
  std::string s = wait.service + ":" + wait.operation;
  if (!wait.region.empty()) s += " in " + wait.region;
  return s;
}

void tell_wait(const Wait& wait) {
  tell(wait);
}

ExpectedReads::ExpectedReads(std::string service, std::string operation, std::string region,
                             std::size_t count) {
  auto& l = ledger();
  std::lock_guard lock(l.mu);
  id_ = l.next_id++;
  l.open.emplace(id_, Expected{.service = std::move(service),
                               .operation = std::move(operation),
                               .region = std::move(region),
                               .left = static_cast<long long>(count)});
}

ExpectedReads::~ExpectedReads() {
  auto& l = ledger();
  std::lock_guard lock(l.mu);
  l.open.erase(id_);
}

void ExpectedReads::done() {
  auto& l = ledger();
  std::lock_guard lock(l.mu);
  auto it = l.open.find(id_);
  if (it == l.open.end() || it->second.left <= 0) return;
  const long long before = left_of(l, it->second);
  --it->second.left;
  // Another announcement of the same reads holding more left means this one's read is not yet counted.
  if (left_of(l, it->second) < before)
    ++l.done[{it->second.service, it->second.operation, it->second.region}];
}

ReadsLeft reads_left() {
  auto& l = ledger();
  std::lock_guard lock(l.mu);
  ReadsLeft out;
  // One operation's reads in one region announced more than once are the same items' reads, made once
  // for all who announced them (a rule and the reference map read a group's filters through one shared
  // read): the most any announcement has left.
  std::map<std::tuple<std::string, std::string, std::string>, long long> by_operation;
  for (const auto& [id, e] : l.open) {
    if (e.left <= 0) continue;
    long long& left = by_operation[{e.service, e.operation, e.region}];
    left = std::max(left, e.left);
  }
  std::map<std::string, double> by_limit;  // seconds of the reads that share one limit
  for (const auto& [key, left] : by_operation) {
    const auto& [service, operation, region] = key;
    const Rate limit = published_rate(service, operation);
    out.reads += left;
    by_limit[limit.bucket + "|" + (limit.account_wide ? std::string() : region)] +=
        static_cast<double>(left) / std::max(limit.per_second, Pacer::MIN_RATE);
  }
  for (const auto& [key, seconds] : by_limit) out.seconds = std::max(out.seconds, seconds);
  return out;
}

std::vector<OperationReads> reads_left_by_operation() {
  auto& l = ledger();
  std::lock_guard lock(l.mu);
  // As reads_left() counts them: one operation's reads in one region once, as the most any has left.
  std::map<OperationKey, long long> by_operation;
  for (const auto& [id, e] : l.open) {
    if (e.left <= 0) continue;
    long long& left = by_operation[{e.service, e.operation, e.region}];
    left = std::max(left, e.left);
  }
  std::vector<OperationReads> out;
  for (const auto& [key, left] : by_operation) {
    const auto& [service, operation, region] = key;
    const auto done = l.done.find(key);
    out.push_back({.service = service,
                   .operation = operation,
                   .region = region,
                   .reads = left,
                   .seconds = static_cast<double>(left) /
                              std::max(published_rate(service, operation).per_second, Pacer::MIN_RATE),
                   .done = done == l.done.end() ? 0 : done->second});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const OperationReads& a, const OperationReads& b) { return a.seconds > b.seconds; });
  return out;
}

CallUnderway::CallUnderway(std::string service, std::string operation, std::string region) {
  const auto now = drossmark::default_clock().now();
  auto& c = calls();
  std::lock_guard lock(c.mu);
  id_ = c.next_id++;
  c.open.emplace(id_, Call{.service = std::move(service),
                           .operation = std::move(operation),
                           .region = std::move(region),
                           .since = now});
}

CallUnderway::~CallUnderway() {
  auto& c = calls();
  std::lock_guard lock(c.mu);
  c.open.erase(id_);
}

FarReads::FarReads(std::string region) : region_(std::move(region)) {
  const auto now = drossmark::default_clock().now();
  auto& c = calls();
  std::lock_guard lock(c.mu);
  FarRegion& r = c.far[region_];
  // A region read again after a pause is a new stretch; after a short one (the next candidate's
  // reads) the same. A stretch that ended after now (the clock was set back) is over.
  if (r.readers++ == 0 &&
      (!r.ended || seconds_between(now, *r.ended) >= FAR_PAUSE_SECONDS || seconds_between(now, *r.ended) < 0))
    r.since = now;
  r.ended.reset();
}

FarReads::~FarReads() {
  const auto now = drossmark::default_clock().now();
  auto& c = calls();
  std::lock_guard lock(c.mu);
  FarRegion& r = c.far[region_];
  if (r.readers > 0 && --r.readers == 0) r.ended = now;
}

Underway underway() {
  auto& c = calls();
  std::lock_guard lock(c.mu);
  Underway out;
  std::map<OperationKey, std::size_t> at;  // index in out.calls
  for (const auto& [id, call] : c.open) {
    const OperationKey key{call.service, call.operation, call.region};
    auto it = at.find(key);
    if (it == at.end()) {
      at.emplace(key, out.calls.size());
      out.calls.push_back({.service = call.service,
                           .operation = call.operation,
                           .region = call.region,
                           .calls = 1,
                           .since = call.since});
    } else {
      auto& op = out.calls[it->second];
      ++op.calls;
      op.since = std::min(op.since, call.since);
    }
  }
  std::stable_sort(
      out.calls.begin(), out.calls.end(),
      [](const Underway::Operation& a, const Underway::Operation& b) { return a.since < b.since; });
  for (const auto& [region, r] : c.far)
    if (r.readers > 0) out.far.push_back({.region = region, .since = r.since});
  std::stable_sort(out.far.begin(), out.far.end(),
                   [](const Underway::Region& a, const Underway::Region& b) { return a.since < b.since; });
  return out;
}

void set_thread_wait_hooks(ThreadWaitHooks hooks) {
  thread_hooks() = std::move(hooks);
}

ThreadWaiting::ThreadWaiting() {
  if (const auto& hooks = thread_hooks(); hooks.begin) hooks.begin();
}

ThreadWaiting::~ThreadWaiting() {
  if (const auto& hooks = thread_hooks(); hooks.end) hooks.end();
}

void set_wait_listener(std::function<void(const Wait&)> call) {
  auto& l = listener();
  std::unique_lock lock(l.mu);
  l.call = std::move(call);
}

Pacer::Pacer(RateTable rates) : rates_(std::move(rates)) {}

std::string Pacer::key_of(const Rate& rate, const std::string& region) {
  return rate.bucket + "|" + (rate.account_wide ? std::string() : region);
}

Pacer::Bucket& Pacer::bucket(const std::string& key, const Rate& limit) {
  auto it = buckets_.find(key);
  if (it != buckets_.end()) return it->second;
  Bucket b;
  b.limit = limit;
  b.limit.per_second = std::max(b.limit.per_second, MIN_RATE);
  b.limit.burst = std::max(b.limit.burst, 1.0);
  b.rate = b.limit.per_second;
  b.tokens = b.limit.burst;  // AWS's buckets start full
  b.filled = drossmark::default_clock().now();
  return buckets_.emplace(key, std::move(b)).first->second;
}

// What the bucket holds at most: AWS's burst at the published rate, shrunk with a lowered rate (a
// throttled bucket must not let a burst through at once), never under one request.
void Pacer::refill(Bucket& b, const drossmark::Timestamp& now) {
  const double capacity = std::max(1.0, b.limit.burst * b.rate / b.limit.per_second);
  const double elapsed = std::max(0.0, seconds_between(now, b.filled));
  b.tokens = std::min(capacity, b.tokens + elapsed * b.rate);
  b.filled = now;
}

void Pacer::set_rate(Bucket& b, double rate, const drossmark::Timestamp& now) {
  refill(b, now);  // the time so far earned tokens at the old rate
  b.rate = std::clamp(rate, MIN_RATE, b.limit.per_second);
  refill(b, now);  // a lower capacity holds fewer
}

std::optional<Pacer::Ticket> Pacer::acquire(const std::string& service, const std::string& operation,
                                            const std::string& region, double max_wait) {
  const auto& clock = drossmark::default_clock();
  double wait = 0;
  Wait told;
  std::string key;
  {
    std::lock_guard lock(mu_);
    const Rate limit = rates_(service, operation);
    key = key_of(limit, region);
    Bucket& b = bucket(key, limit);
    refill(b, clock.now());
    if (b.tokens < 1) {
      // A turn is promised now (the bucket goes below empty), so waiters go in the order they came.
      wait = (1 - b.tokens) / b.rate;
      if (max_wait > 0 && wait > max_wait) return std::nullopt;
    }
    b.tokens -= 1;
    told = {.service = service,
            .operation = operation,
            .region = b.limit.account_wide ? std::string() : region,
            .seconds = wait,
            .rate = b.rate};
  }
  if (wait > 0) {
    tell(told);
    const ThreadWaiting waiting;
    clock.sleep(wait);
  }
  return Ticket{.key = std::move(key), .sent = clock.now(), .waited = wait};
}

void Pacer::record(const Ticket& ticket, bool throttled) {
  const auto now = drossmark::default_clock().now();
  note_round_trip(ticket.key.substr(0, ticket.key.rfind('|')), seconds_between(now, ticket.sent));
  std::lock_guard lock(mu_);
  auto it = buckets_.find(ticket.key);
  if (it == buckets_.end()) return;
  Bucket& b = it->second;
  if (throttled) {
    // Requests sent before the last lowering were sent at the old rate: their throttles are that one.
    if (b.last_throttle && ticket.sent < *b.last_throttle) return;
    b.rate_before_throttle = b.rate;
    b.last_throttle = now;
    set_rate(b, b.rate * BETA, now);
    return;
  }
  if (!b.last_throttle) return;
  // The adaptive mode's cubic: back at the rate before the throttle `window` seconds after it, rising
  // faster beyond (up to the published rate).
  const double before = b.rate_before_throttle;
  const double window = std::cbrt(before * (1 - BETA) / SCALE);
  const double t = seconds_between(now, *b.last_throttle) - window;
  const double rate = SCALE * t * t * t + before;
  set_rate(b, rate, now);
  if (rate >= b.limit.per_second) b.last_throttle.reset();
}

double Pacer::rate(const std::string& service, const std::string& operation,
                   const std::string& region) const {
  std::lock_guard lock(mu_);
  const Rate limit = rates_(service, operation);
  auto it = buckets_.find(key_of(limit, region));
  if (it == buckets_.end()) return std::max(limit.per_second, MIN_RATE);
  return it->second.rate;
}

}  // namespace aws::pacing
