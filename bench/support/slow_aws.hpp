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
  // The delay of every later answer.
  void set_delay(std::chrono::milliseconds delay) { delay_ms_ = delay.count(); }
  // The organization ListAccounts lists: the management account first, then the members.
  void set_organization(std::vector<std::string> member_accounts);
  // The account every key other than an assumed member role's belongs to.
  static constexpr const char* MANAGEMENT_ACCOUNT = "111122223333";
  // Calls answered so far of one operation, as "sts:AssumeRole" (counted as they are answered).
  long long calls_of(const std::string& operation) const;
  // Calls answered so far.
  long long calls() const { return calls_.load(); }
  // Calls that could not be matched to an operation (each answered 400); should stay 0.
  long long unknown_calls() const { return unknown_.load(); }
  // "service Operation" of the unmatched calls, for a message.
  std::vector<std::string> unknown_samples() const;

  // The answer (status, content type, body) to a request; public for a check before timing.
  struct Answer {
    int status = 200;
    std::string content_type;
    std::string body;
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

  std::atomic<long long> delay_ms_;
  std::vector<std::string> regions_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread accept_thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<long long> calls_{0}, unknown_{0};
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
