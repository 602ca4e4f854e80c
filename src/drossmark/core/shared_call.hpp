#pragma once
// One AWS read shared by every caller of an account's scan (core::SharedReads): the reference map and
// every rule that asks for the same document (a bucket's policy or tags, a function's policy, a log
// group's subscription filters) get one answer, or the one error, of one read.
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "aws/api.hpp"
#include "drossmark/core/shared_reads.hpp"
#include "drossmark/util/json.hpp"

namespace aws {
class AnswerShare;
}

namespace drossmark::core {

// Every page of one read, kept for the rest of the account's scan: without the next-page tokens (they
// are what made a listing's pages grow past any budget, and no caller reads them) and counted in the
// process-wide answer budget (aws/http.hpp) for as long as they are kept.
struct CallResult {
  // The pages' share of the answer budget. Declared first, so it goes last: the pages are freed, and
  // handed back to the system, before their count leaves the budget.
  std::shared_ptr<::aws::AnswerShare> kept;
  std::vector<Json> pages;   // without pagination tokens; empty when the read failed
  std::exception_ptr error;  // the read's error, the same for every caller
  // Pages answered before the error (0: the first page's answer was the error): an answer that says
  // "nothing here" means so only on a listing's first page.
  std::size_t pages_before_error = 0;

  // The pages; the read's error is thrown (to each caller alike) when it failed.
  const std::vector<Json>& pages_or_throw() const;
  // The answer of a read of one page (an operation without pages): the first page; throws as above.
  const Json& answer_or_throw() const;
};

inline constexpr int MAX_BUCKETS_PAGE = 10000;  // ListBuckets' largest MaxBuckets

// The read of (region, service, operation, input) made once per account scan, all its pages, through
// session.client(service, region); every caller gets the same result. S3's reads of one bucket and its
// ListBuckets are one for the whole account, whichever region asks (ListBuckets with MaxBuckets
// MAX_BUCKETS_PAGE unless the caller gives a page size or a region: the form that answers each bucket's
// BucketRegion). The key is the input's canonical
// JSON (members in name order), so {"A":1,"B":2} and {"B":2,"A":1} are one read. Errors are kept, not
// thrown: call pages_or_throw() or look at `error`. Pages that together would pass the answer budget
// fail the read with aws::AnswerBudgetError, as one answer over it does.
std::shared_ptr<const CallResult> shared_call(::aws::Session& session, SharedReads& reads, const std::string& region,
                                              const std::string& service, const std::string& operation,
                                              const Json& input);

// Runs fn(i) for every i below n on at most `width` threads (this one among them) and returns once all
// are done; the first exception is rethrown then. Without a thread to spare (at most
// MAX_HELPER_THREADS helpers live in the whole process, whoever calls) it runs them here, and helpers
// join as they come free. For
// reads made ahead into the shared reads, several at once (each read still waits on the account's
// pace in the AWS layer). The other threads are kept between calls; while this one waits for them
// after its own share, its place in a task pool is lent (aws::pacing::ThreadWaiting).
inline constexpr std::size_t MAX_HELPER_THREADS = 128;
// Raises that bound for a process that scans several accounts side by side (an organization's
// --max-workers): MAX_HELPER_THREADS for each account scanned at once, so that every account's reads
// go as wide as a lone account's. The bound only grows.
void allow_helper_threads_for_accounts(std::size_t accounts);
void for_each_at_once(std::size_t n, std::size_t width, const std::function<void(std::size_t)>& fn);
// The same with a width asked again as the items go (after each item a worker ends): more threads join
// while it grows (slower answers need more reads in flight to hold AWS's rate) and threads beyond it
// leave once their item is done.
void for_each_at_once(std::size_t n, const std::function<std::size_t()>& width,
                      const std::function<void(std::size_t)>& fn);

// A page as it is kept: the next-page token members of the operation's paginator removed (a service
// without a model or an operation without a paginator keeps the page as it is).
void drop_page_tokens(const std::string& service, const std::string& operation, Json& page);

}  // namespace drossmark::core
