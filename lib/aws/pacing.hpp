#pragma once
// Requests paced to AWS's limits: one token bucket per limit AWS applies (a service's operation, or a
// group of operations that share one limit, in one region), shared by every client of a session, so
// the rules and the reference map of one account scan together stay under the account's rates.
//
//   auto pacer = std::make_shared<aws::pacing::Pacer>();
//   auto ticket = pacer->acquire("logs", "DescribeSubscriptionFilters", "us-east-1", seconds_left);
//   ... send ...
//   pacer->record(*ticket, throttled);
//
// A bucket starts at AWS's published rate for its requests (published_rate below; a default where AWS
// publishes none). A throttled answer lowers the rate as AWS's SDKs do in their adaptive retry mode:
// multiplied by 0.7, then raised back along a cubic curve as answers come without throttling, never
// above the published rate. Every wait goes through drossmark::default_clock().
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "drossmark/util/time.hpp"

namespace aws::pacing {

// The limit AWS applies to a request.
struct Rate {
  // The requests that share the limit, as shown to people: "logs:DescribeSubscriptionFilters", or a
  // group such as "ec2:Describe*" or "lambda:control-plane".
  std::string bucket;
  double per_second = 0;
  // Requests a full bucket lets through at once (AWS's bucket size where it publishes one).
  double burst = 0;
  // The limit is one per account whatever region is asked (Route 53, IAM, Organizations, Cost Explorer).
  bool account_wide = false;
};

// Operations AWS publishes no rate for: a pace no AWS read limit we know of is below by much, lowered
// by the first throttled answer.
inline constexpr double DEFAULT_RATE = 25;

// AWS's published rate for one operation of one service (the client name: "logs", "lambda"), else
// DEFAULT_RATE in a bucket of the operation's own.
Rate published_rate(const std::string& service, const std::string& operation);

// The time reads get at AWS's pace: what AWS's published rate for them takes, times THROTTLE_MARGIN
// (each throttled answer lowers the rate to BETA of it for a while, and other reads of the account may
// share the limit). A read whose time follows its requests this way is never cut while AWS's rate is
// being kept.
inline constexpr double THROTTLE_MARGIN = 3;
// Seconds `requests` requests of the operation take at its published rate, times THROTTLE_MARGIN.
double seconds_at_rate(const std::string& service, const std::string& operation, double requests);

// How many of an operation's reads are worth making at once, at most `most`: what AWS's published rate
// keeps busy at a round trip of ROUND_TRIP_SECONDS (never below one). More only queue on the pacer, each
// holding a thread other reads could use (a scan of many regions ran out of helper threads that way).
inline constexpr double ROUND_TRIP_SECONDS = 0.25;
std::size_t useful_width(const std::string& service, const std::string& operation, std::size_t most);

// A wait on a rate, as a progress display tells it.
struct Wait {
  std::string service, operation, region;  // region "" for an account-wide limit
  double seconds = 0;                      // how long the request waits
  double rate = 0;                         // the bucket's rate when it began (requests a second)
  bool throttled = false;                  // AWS answered that its rate was passed: the request is asked again
};

// "logs:DescribeSubscriptionFilters in us-east-1" ("route53:ListHostedZones" for an account-wide one).
std::string wait_subject(const Wait& wait);

// Told of every wait of every session's pacer as it begins, from the waiting thread (a progress
// display); none: nobody. Replacing or removing it waits for calls of the one before to return.
void set_wait_listener(std::function<void(const Wait&)> listener);
// Tells the listener of a wait that is not a turn on a pacer's bucket (the client's wait before asking
// a throttled request again), before the wait begins.
void tell_wait(const Wait& wait);

// Reads a scan knows it will make: a listing's items, each to be read once. The code that hands them
// out announces them for as long as this lives and counts each off as it is done (read, answered by a
// read another rule made, or given up); a progress display reads what is left at AWS's rates.
class ExpectedReads {
 public:
  ExpectedReads(std::string service, std::string operation, std::string region, std::size_t count);
  ~ExpectedReads();
  ExpectedReads(const ExpectedReads&) = delete;
  ExpectedReads& operator=(const ExpectedReads&) = delete;
  void done();  // safe from several threads at once

 private:
  std::size_t id_;
};

// The announced reads not yet done, and the time they take at AWS's published rates: the reads that
// share one limit (in one region, or the account's for an account-wide one) one after another, the
// limits side by side, so the longest of them. One operation's reads in one region announced by several
// readers are one set (the scan shares each read): counted once, as the most any of them has left.
struct ReadsLeft {
  long long reads = 0;
  double seconds = 0;
};
ReadsLeft reads_left();

// What the calling thread does around its own waits on a rate: `begin` just before it sleeps, `end`
// once it wakes (a task pool lends the waiting task's place to another task meanwhile). Set on the
// thread that waits; empty functions (the default) do nothing.
struct ThreadWaitHooks {
  std::function<void()> begin;
  std::function<void()> end;
};
void set_thread_wait_hooks(ThreadWaitHooks hooks);

// The same hooks around a wait of the calling thread that is not a rate's (for a read another thread is
// making for it, for the reads it handed to other threads), for as long as this lives.
class ThreadWaiting {
 public:
  ThreadWaiting();
  ~ThreadWaiting();
  ThreadWaiting(const ThreadWaiting&) = delete;
  ThreadWaiting& operator=(const ThreadWaiting&) = delete;
};

class Pacer {
 public:
  using RateTable = std::function<Rate(const std::string& service, const std::string& operation)>;
  explicit Pacer(RateTable rates = published_rate);

  // A request let through: what record() needs to know of it.
  struct Ticket {
    std::string key;
    drossmark::Timestamp sent;
    double waited = 0;  // seconds the request waited for its turn
  };

  // Waits until the bucket of this request lets it through. A wait longer than max_wait seconds (> 0)
  // is not begun: none is returned at once and the bucket is left as it was.
  std::optional<Ticket> acquire(const std::string& service, const std::string& operation, const std::string& region,
                                double max_wait = 0);
  // The request's answer: a throttled one lowers the bucket's rate (once for all the requests sent
  // before that: they were sent at the old rate), any other raises it back along the cubic curve.
  void record(const Ticket& ticket, bool throttled);

  // The bucket's rate now, requests a second (AWS's published rate until a throttled answer).
  double rate(const std::string& service, const std::string& operation, const std::string& region) const;

  // The adaptive mode's constants: the rate is multiplied by BETA on a throttled answer and comes back
  // to where it was SCALE-dependent seconds later; it never drops below MIN_RATE.
  static constexpr double BETA = 0.7;
  static constexpr double SCALE = 0.4;
  static constexpr double MIN_RATE = 0.5;

 private:
  struct Bucket {
    Rate limit;
    double rate = 0;      // requests a second now
    double tokens = 0;    // may be negative: requests promised a later turn
    drossmark::Timestamp filled;
    std::optional<drossmark::Timestamp> last_throttle;
    double rate_before_throttle = 0;
  };
  Bucket& bucket(const std::string& key, const Rate& limit);
  static void refill(Bucket& b, const drossmark::Timestamp& now);
  static void set_rate(Bucket& b, double rate, const drossmark::Timestamp& now);
  static std::string key_of(const Rate& rate, const std::string& region);

  RateTable rates_;
  mutable std::mutex mu_;
  std::map<std::string, Bucket> buckets_;
};

}  // namespace aws::pacing
