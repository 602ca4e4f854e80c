#pragma once
// A fault-injecting HTTP proxy on 127.0.0.1, put between the AWS layer and a local emulator: it
// forwards each request upstream and, at set rates, answers instead with what a real endpoint or a
// network does on a bad day: throttling (400 "Throttling" in the protocol's error format, 503
// "SlowDown"), 500s, a dropped connection, no answer at all, an answer cut off mid-body, or a 200
// whose body is not the document it should be.
//
//   FaultProxy proxy({.upstream = moto->url(), .seed = 7, .rates = FaultRates::evenly(0.3)});
//   auto session = aws::make_session(creds, "us-east-1", proxy.url());
//
// A deny rule answers the calls it picks with AccessDenied instead (what an identity without the
// right gets), before any fault; a drop rule closes their connections unanswered, every time:
//
//   FaultProxy denying({.upstream = moto->gap_filled_url(),
//                       .deny = [](const ProxiedCall& c) { return c.operation == "ListTagsForResource"; }});
//
// A made answer replaces the call's whole answer (see MadeAnswer):
//
//   FaultProxy hostile({.answer = [](const ProxiedCall&) {
//     return MadeAnswer{.head = R"({"TableNames":[)", .unit = R"("t",)", .repeat = 1 << 20, .tail = R"("t"]})"};
//   }});
//
// Whether a request is faulted depends only on the seed, the request's content (method, target,
// X-Amz-Target and body; never the signature or date) and how often that same content was sent
// before, so a scan sees the same faults whatever order its calls run in.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace drossmark::testing {

enum class Fault {
  NONE,
  THROTTLING,    // 400, code "Throttling"
  SLOW_DOWN,     // 503, code "SlowDown"
  SERVER_ERROR,  // 500, code "InternalError"
  DROP,          // the connection is closed without an answer
  TIMEOUT,       // no answer until the client gives up (or hold_seconds pass)
  TRUNCATED,     // the upstream answer, its body cut off before Content-Length bytes
  MALFORMED,     // the upstream status with a body that is not its document (cut short with a
                 // matching Content-Length, or a foreign HTML page); an error answer is dropped
                 // instead, since its body carries the code that says whether to try again
};
const char* fault_name(Fault fault);

// What a deny rule sees of a request.
struct ProxiedCall {
  std::string service;    // the signing name of its credential scope ("ec2", "s3", "rds"), "" when unsigned
  std::string operation;  // X-Amz-Target's operation or the query Action; "" for REST calls
  std::string method;     // "GET", "POST", ...
  std::string target;     // path and query as sent ("/bucket?tagging")
  std::string region;     // the region of its credential scope ("eu-west-1"), "" when unsigned
  std::string body;       // the request's body as sent
};

// An answer the proxy makes itself instead of forwarding the call, sent as it is made and never held
// whole: `head`, then `repeat` copies of `unit`, then `tail`. With announce_length the Content-Length
// is sent; without it the body ends when the connection closes (a reader cannot reserve for it). For
// hostile answers: maximal bodies of tiny values, tokens of any length, listings that never end.
struct MadeAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string head;
  std::string unit;
  std::size_t repeat = 0;
  std::string tail;
  bool announce_length = true;
};

// The chance of each fault per request; what is left over is forwarded unchanged.
struct FaultRates {
  double throttling = 0;
  double slow_down = 0;
  double server_error = 0;
  double drop = 0;
  double timeout = 0;
  double truncated = 0;
  double malformed = 0;

  // `total` shared equally by every kind of fault.
  static FaultRates evenly(double total);
  double total() const;
};

struct FaultProxyOptions {
  std::string upstream;  // "http://127.0.0.1:PORT"
  std::uint64_t seed = 1;
  FaultRates rates;
  // At most this many faults for one request content (0: no limit). A limit below the client's
  // attempts means every call gets an answer in the end.
  int max_faults_per_request = 0;
  // How long a TIMEOUT fault holds the connection when the client does not give up first.
  double hold_seconds = 30;
  // Calls answered with AccessDenied (in the protocol's error format, HTTP 403; the EC2 protocol's code
  // is UnauthorizedOperation, the JSON protocols' AccessDeniedException); empty: none.
  std::function<bool(const ProxiedCall&)> deny;
  // The message of a denied call's answer, as AWS words why it refused ("User: ... is not authorized to
  // perform: lambda:ListFunctions ... with an explicit deny in a service control policy"); empty: "You
  // are not authorized to perform this operation.", which says no reason.
  std::function<std::string(const ProxiedCall&)> deny_message;
  // Calls whose connection is closed without an answer, every time (a region that cannot be reached);
  // empty: none.
  std::function<bool(const ProxiedCall&)> drop;
  // Calls the proxy answers itself, before any deny, drop or fault (nothing is forwarded; the upstream
  // may be left empty); nullopt: the call goes on as usual.
  std::function<std::optional<MadeAnswer>(const ProxiedCall&)> answer;
};

class FaultProxy {
 public:
  explicit FaultProxy(FaultProxyOptions options);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  // The fault a request of this content gets on its `occurrence`-th sending (0 first), before any
  // max_faults_per_request limit: what the proxy will do, for tests of the proxy itself.
  Fault decide(const std::string& content, int occurrence) const;

  struct Stats {
    int requests = 0;
    std::map<std::string, int> faults;  // fault name -> how many were injected
    // Request contents (their first line, "METHOD target [X-Amz-Target]") that were sent and never
    // answered upstream, each time faulted: the calls whose retries all failed.
    std::vector<std::string> never_answered;
    int denied = 0;  // calls answered with AccessDenied
  };
  Stats stats() const;

 private:
  void serve(int client);
  Fault next_fault(const std::string& content, const std::string& label);

  FaultProxyOptions options_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  int active_ = 0;  // connections being served
  std::condition_variable idle_;
  struct Seen {
    std::string label;
    int sent = 0;
    int faulted = 0;
    int answered = 0;
  };
  std::map<std::string, Seen> seen_;
  int requests_ = 0;
  std::map<std::string, int> faults_;
  int denied_ = 0;
};

}  // namespace drossmark::testing
