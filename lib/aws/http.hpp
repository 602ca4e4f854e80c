#pragma once
// HTTP over libcurl: TLS verification on (AWS_CA_BUNDLE honoured), proxy variables honoured, the path
// sent exactly as given, connect and read timeouts, response headers with lower-case names.
// Thread-safe: every request runs on its own easy handle taken from a shared pool, so connections
// are reused across requests and clients.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "aws/wire.hpp"

namespace aws::http {

// Limits of one exchange. AWS answers within seconds; the limits only bound what a broken or hostile
// endpoint can make a scan wait for or hold in memory. An AWS endpoint accepts a connection in well
// under a second and its read operations (CloudWatch metric queries and Cost Explorer reports the
// slowest) start answering within seconds: 5 s to connect and 30 s without a byte tell a silent
// endpoint within half a minute per attempt, not minutes.
struct Options {
  double connect_timeout_seconds = 5;
  // The request fails when no byte arrives for this long (slow-read guard, not a total limit).
  double read_timeout_seconds = 30;
  // A limit on the whole exchange (0: none). An answer that trickles a byte at a time never trips the
  // slow-read guard: this one ends it. Five minutes covers the largest page of a slow link. The client
  // holds a whole call to it, its retries and their waits included (one deadline, not one per attempt).
  double total_timeout_seconds = 300;
  // The largest answer body taken in; a larger one fails (aws::Error, not retried). AWS pages are a
  // few megabytes; stored objects (S3 GetObject) may be larger, so the client raises the limit to
  // max_payload_bytes for operations whose answer is the object itself. The bodies of all the answers
  // the process reads at once share one budget besides (answer_budget_bytes below).
  std::size_t max_body_bytes = std::size_t{256} << 20;
  std::size_t max_payload_bytes = std::size_t{1} << 30;
  // The total time-out of those operations, and of those that send an object (S3 PutObject): a scan
  // envelope of a large account takes longer over a slow link than any API answer.
  double payload_total_timeout_seconds = 1800;
  // Link-local metadata endpoints are never reached through a proxy.
  bool bypass_proxy = false;
};

// One budget for the memory the answers of all calls in flight hold at once (a scan reads many answers
// in parallel, each under its own max_body_bytes): what each answer takes is counted in its AnswerShare
// (wire.hpp) where it is allocated, the receive buffer's capacity as it grows and the documents parsed
// from it as they are built, so the budget bounds what the process holds for answers, not only their
// bytes. An answer that would take the total past it fails as a lost answer (AnswerBudgetError, a
// TransportError), and the scan records that look-up as failed; the process never grows past it on
// hostile answers. What an answer holds counts until its HttpResponse is gone (the client's call
// returns). The default is one stored object at its largest (max_payload_bytes); bench/memory_bench
// shows the resident memory under a stream of maximal answers staying within it plus a fixed margin.
inline constexpr std::size_t DEFAULT_ANSWER_BUDGET_BYTES = std::size_t{1} << 30;
std::size_t answer_budget_bytes();
void set_answer_budget_bytes(std::size_t bytes);  // for tests and benchmarks
std::size_t answer_bytes_in_flight();
// The most the answers have held at once since the process began or the last reset (tests, benchmarks).
std::size_t answer_bytes_peak();
void reset_answer_bytes_peak();
// Freed blocks the allocator keeps (glibc keeps a freed document's small blocks in the free lists of
// the thread's arena, resident, where no other thread's answers can use them) go back to the system:
// glibc's malloc_trim(0); nothing where the C library is another. An answer's share of at least
// RETURN_TO_SYSTEM_BYTES calls it as it goes, before its count leaves the budget, so the count never
// shows room the process still holds (the answers it counted are freed by then: whatever holds an
// answer declares its share first, so the share goes last).
inline constexpr std::size_t RETURN_TO_SYSTEM_BYTES = std::size_t{4} << 20;
void return_freed_memory();
// "WHAT was not read: with the answers already held it would pass the 1 GiB this process keeps for
// answers at once", the text of an AnswerBudgetError.
std::string over_budget_text(const std::string& what);

// "10 s to connect, 60 s without data, 300 s in all" for log lines.
std::string describe_timeouts(const Options& options);

using Headers = std::vector<std::pair<std::string, std::string>>;

// Sends one request to `url` (scheme://host[:port]/path?query). Headers are sent as given (a "Host"
// header replaces the one curl would make). Any status is returned; a request without an answer
// (refused, timed out, TLS failure, truncated body) throws TransportError; an answer larger than
// options.max_body_bytes throws aws::Error; one past the answer budget throws AnswerBudgetError. The
// URL's query is never
// part of an error message (it may hold a presigned signature).
HttpResponse send(const std::string& method, const std::string& url, const Headers& headers,
                  const std::string& body, const Options& options = {});

// "scheme://host[:port]" without path, query or user info, for messages.
std::string url_origin(const std::string& url);

// The URL as a message or log line may show it: the user info of its authority ("user:password@",
// as an AWS_ENDPOINT_URL may carry) written as "***@", its query and fragment left out.
std::string shown_url(const std::string& url);

}  // namespace aws::http
