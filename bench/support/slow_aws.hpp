// A fake AWS endpoint on 127.0.0.1 for the scan benchmark: every call, of any service the product
// has a model for, is answered after a fixed delay with an answer made from that operation's output
// shape: every list holds one item, so every rule finds one resource of each kind it lists and goes
// on to its per-resource calls, as it would in an account with something for every rule. Pagination
// tokens are never set, so every listing is one page.
//
// The reference map's reads (data/reference_sources.json) that no rule makes itself are answered with
// nothing in them, as an ordinary account answers them: its services name none of the account's
// resources, so every candidate stays as the rules judge it. The reads rules make themselves
// (DescribeInstances, ...) keep their one-item answers.
//
// It can also stand for a populated account (set_account): buckets, functions and log groups spread
// over the regions, listed page by page at AWS's page sizes, every other read answered with nothing in
// it, and, with throttling on, every call past the limit AWS documents for its operation (the fake's own
// table, limits(), each row with its source; S3 per bucket) answered with that service's throttling
// error (CloudWatch Logs HTTP 400 ThrottlingException; Lambda HTTP 429 TooManyRequestsException; EC2
// HTTP 503 RequestLimitExceeded; CloudWatch HTTP 400 Throttling; S3 HTTP 503 SlowDown). It then records each accepted call by operation, region and request
// (the request without its page token), from which the floor of reads and of time is counted.
//
// It can also stand for an organization (set_organization): Organizations ListAccounts lists the
// management account and its members, 20 a page as AWS does; STS AssumeRole into a member answers
// credentials whose access key names that member; GetCallerIdentity answers the account of the key that
// signed the call (the management account for any other key).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "drossmark/util/json.hpp"

namespace drossmark::bench {

class SlowAwsEndpoint {
 public:
  // regions: what EC2 DescribeRegions lists. Every connection is served by a thread of its own (up to
  // SERVER_THREADS connections at once; keep the client's concurrency below it).
  SlowAwsEndpoint(std::chrono::milliseconds delay, std::vector<std::string> regions);
  ~SlowAwsEndpoint();
  SlowAwsEndpoint(const SlowAwsEndpoint&) = delete;
  SlowAwsEndpoint& operator=(const SlowAwsEndpoint&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The delay of every later answer: its mean. Each answer waits a time of its own, drawn as AWS's answers
  // take theirs: most a little under the mean, a few several times it (log-normal, LATENCY_SPREAD; about
  // one call in ten past twice the mean), so a loop that makes its calls one after another pays each
  // call's own time, the slow ones included, as it does on AWS.
  void set_delay(std::chrono::milliseconds delay) {
    delay_ms_ = delay.count();
    spread_max_ms_ = 0;
  }
  static constexpr double LATENCY_SPREAD = 0.7;  // sigma of the log of the delay
  // Instead of a mean: every later answer waits between `least` and `most`, drawn evenly over the log of
  // the wait (as AWS's answers spread from some 20 ms to several hundred: a median near the geometric
  // mean, one answer in six past three quarters of `most`).
  void set_delay_range(std::chrono::milliseconds least, std::chrono::milliseconds most) {
    delay_ms_ = least.count();
    spread_max_ms_ = most.count();
  }
  // Seconds every answer so far waited together: calls in flight at most P at once cannot all be answered
  // in less than this over P.
  double delayed_seconds() const { return static_cast<double>(delayed_us_.load()) / 1e6; }
  // The organization ListAccounts lists: the management account first, then the members.
  void set_organization(std::vector<std::string> member_accounts);
  // The account every key other than an assumed member role's belongs to.
  static constexpr const char* MANAGEMENT_ACCOUNT = "111122223333";
  // Calls answered so far of one operation, as "sts:AssumeRole" (counted as they are answered).
  long long calls_of(const std::string& operation) const;
  // Calls answered so far.
  long long calls() const { return calls_.load(); }
  // The most calls being answered at once since the last reset_peak(): with each call taking the
  // delay, no run of C calls can end before C x delay / that peak.
  long long peak_in_flight() const { return peak_.load(); }
  void reset_peak() { peak_ = in_flight_.load(); }
  // Calls that could not be matched to an operation (each answered 400); should stay 0.
  long long unknown_calls() const { return unknown_.load(); }
  // "service Operation" of the unmatched calls, for a message.
  std::vector<std::string> unknown_samples() const;

  // Every page of this JSON listing ("logs", "DescribeLogGroups") answered with a next-page token of
  // this many bytes, a new one each page: a listing that never ends, its tokens just under the cap.
  void set_long_tokens(const std::string& client, const std::string& operation, std::size_t bytes);
  // With set_long_tokens: every page also lists log groups ("logGroups") of some `bytes` together, new
  // ones each page (a listing of 1 MB pages that never ends).
  void set_page_bytes(std::size_t bytes);

  // A populated account: this many of each kind, item i in region i modulo the regions' count.
  struct Account {
    long long buckets = 0, functions = 0, log_groups = 0;
    bool throttle = true;
    // The regions that hold them, the first of those listed (0: every one): an account whose resources
    // are all in the one region a scan is asked for, while every region is enabled.
    std::size_t holding_regions = 0;
  };
  void set_account(Account account);
  // The largest page AWS answers for the populated listings.
  static constexpr long long LOG_GROUPS_PAGE = 50, FUNCTIONS_PAGE = 50, BUCKETS_PAGE = 10000;
  // A limit AWS documents, as the fake enforces it: a table of the fake's own, each row with its source
  // (the documentation page and the quota), never the client's pacing table, so a scan is measured
  // against AWS's limits rather than against the pace it chose.
  struct Limit {
    std::string bucket;  // the requests that share the limit ("lambda:control-plane")
    double per_second = 0;
    double burst = 0;
    bool account_wide = false;  // one limit for every region of the account
    bool per_prefix = false;    // S3: per partitioned prefix, so each bucket's own
    std::string source;
  };
  // The limit of a read (GET/HEAD for S3) by signing name ("logs", "DescribeSubscriptionFilters"); none
  // for a service AWS publishes no rate for (not throttled here).
  static std::optional<Limit> limit(const std::string& signing_name, const std::string& operation);
  // Every row of the fake's table, in its order.
  static std::vector<Limit> limits();
  // The limit's rate, requests a second (0: not throttled here), and the calls that share it.
  static double published_rate(const std::string& signing_name, const std::string& operation);
  static std::string rate_group(const std::string& signing_name, const std::string& operation);
  // What the populated account's scan made: accepted calls and the distinct requests among them (page
  // tokens left out), by "signing:Operation" and region; and the calls answered with a throttling error.
  struct Record {
    long long calls = 0;
    long long distinct = 0;
    // When the first and the last accepted call came, seconds after the account was set.
    double first_seconds = 0, last_seconds = 0;
  };
  std::map<std::string, std::map<std::string, Record>> records() const;
  long long throttled() const { return throttled_.load(); }
  // Items of a populated listing in a region ("logs:DescribeLogGroups" ...); -1 for other operations.
  long long items_in(const std::string& operation, const std::string& region) const;

  // The answer (status, content type, body) to a request; public for a check before timing.
  struct Answer {
    int status = 200;
    std::string content_type;
    std::string body;
    std::string headers;  // further header lines, each ending in CRLF
  };
  Answer answer(const std::string& method, const std::string& path,
                const std::multimap<std::string, std::string>& query, const std::string& authorization,
                const std::string& target, const std::string& body);

 private:
  struct Service;
  const Service* service_for_signing_name(const std::string& signing_name);
  // The service of a request's signing name that has the operation (ELB and ELBv2 share theirs).
  std::pair<const Service*, std::string> resolve(const std::string& signing_name, const std::string& method,
                                                 const std::string& path,
                                                 const std::multimap<std::string, std::string>& query,
                                                 const std::string& target, const std::string& body) const;
  std::string operation_of(const Service& service, const std::string& method, const std::string& path,
                           const std::multimap<std::string, std::string>& query, const std::string& target,
                           const std::string& body) const;
  std::string body_for(const Service& service, const std::string& operation);
  std::string empty_body_for(const Service& service, const std::string& operation) const;

  static constexpr int SERVER_THREADS = 1024;
  void accept_loop();
  void server_loop();
  void serve(int fd);

  Answer organization_answer(const std::string& operation, const std::string& authorization,
                             const std::string& body);
  // The populated account's answer to a read of its kinds; none for every other read.
  std::optional<Answer> account_answer(const Service& service, const std::string& operation,
                                       const std::string& region, const std::string& path,
                                       const std::multimap<std::string, std::string>& query,
                                       const std::string& body);
  bool take_token(const std::string& key, double rate, double burst);
  std::size_t region_index(const std::string& region) const;
  std::size_t holding_regions() const;  // the first regions, which hold the populated account's items

  std::optional<Account> account_;
  std::string long_token_key_;  // "client|Operation"
  std::size_t long_token_bytes_ = 0;
  std::size_t page_bytes_ = 0;
  std::atomic<long long> long_token_pages_{0};
  std::atomic<long long> throttled_{0};
  struct Bucket {  // a token bucket of one operation in one region
    double tokens = 0;
    std::chrono::steady_clock::time_point at;
  };
  std::map<std::string, Bucket> rate_buckets_;
  std::map<std::string, std::map<std::string, std::pair<long long, std::set<std::string>>>> records_;
  std::map<std::string, std::map<std::string, std::pair<double, double>>> spans_;  // first, last call
  std::chrono::steady_clock::time_point account_set_ = std::chrono::steady_clock::now();

  std::atomic<long long> delay_ms_;
  std::atomic<long long> spread_max_ms_{0};  // > 0: answers wait between delay_ms_ and this
  std::atomic<long long> delayed_us_{0};
  std::vector<std::string> regions_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread accept_thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<long long> calls_{0}, unknown_{0};
  std::atomic<long long> in_flight_{0}, peak_{0};
  mutable std::mutex mu_;
  std::condition_variable accepted_cv_;
  std::deque<int> accepted_;  // connections waiting for a server thread
  std::set<int> open_;        // connections being served
  std::vector<std::thread> servers_;
  std::map<std::string, std::vector<std::shared_ptr<Service>>> services_;  // by signing name
  std::set<std::string> empty_reads_;  // "client|Operation" answered with nothing in it
  std::map<std::string, std::string> bodies_;                 // "client|Operation" -> body
  std::vector<std::string> unknown_samples_;
  std::vector<std::string> members_;
  std::map<std::string, long long> by_operation_;
};

}  // namespace drossmark::bench
