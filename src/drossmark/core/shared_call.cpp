#include "drossmark/core/shared_call.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <thread>

#include "aws/http.hpp"
#include "aws/kept_answers.hpp"
#include "aws/listing_budget.hpp"
#include "aws/pacing.hpp"
#include "aws/round_trips.hpp"
#include "aws/pagination.hpp"
#include "aws/wire.hpp"

namespace drossmark::core {

namespace {

// The member a token expression names when it is a plain path of member names ("NextToken",
// "Paging.NextToken"); none for one that reads the data itself ("Contents[-1].Key").
std::vector<std::string> member_path(std::string expression) {
  const auto first = expression.find_first_not_of(' ');
  const auto last = expression.find_last_not_of(' ');
  if (first == std::string::npos) return {};
  expression = expression.substr(first, last - first + 1);
  if (expression.find_first_of("[]()*@ ") != std::string::npos) return {};
  std::vector<std::string> path;
  std::size_t start = 0;
  while (true) {
    const auto dot = expression.find('.', start);
    path.push_back(expression.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (path.back().empty()) return {};
    if (dot == std::string::npos) return path;
    start = dot + 1;
  }
}

void erase_path(Json& page, const std::vector<std::string>& path) {
  Json* node = &page;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    if (!node->is_object()) return;
    auto it = node->find(path[i]);
    if (it == node->end()) return;
    node = &*it;
  }
  if (node->is_object()) node->erase(path.back());
}

// How a read is kept. A bucket's own documents and the account's bucket listing are the same from every
// region's endpoint (S3 sends a request for another region's bucket on to it): kept once for the
// account, read through the endpoint of whichever region asks first. ListBuckets is always asked with
// MaxBuckets, its largest page: AWS writes each bucket's BucketRegion only to a request with a
// parameter, and one listing then serves the map and every bucket rule.
struct Scope {
  std::string region;
  Json input;
};
Scope scope_of(const std::string& region, const std::string& service, const std::string& operation, const Json& input) {
  Scope scope{.region = region, .input = input.is_null() ? Json::object() : input};
  if (service != "s3") return scope;
  if (operation == "ListBuckets") {
    scope.region = SharedReads::ACCOUNT_WIDE;
    if (scope.input.is_object() && !scope.input.contains("MaxBuckets") && !scope.input.contains("BucketRegion"))
      scope.input["MaxBuckets"] = MAX_BUCKETS_PAGE;
  } else if (scope.input.is_object() && scope.input.contains("Bucket")) {
    scope.region = SharedReads::ACCOUNT_WIDE;
  }
  return scope;
}

// Threads that run for_each_at_once's shares. A thread done with one waits a while for the next
// instead of ending: a scan hands out thousands of small shares, and starting a thread for each costs
// more than most of the reads they make. At most MAX_PARKED wait at once (each keeps its stack
// resident); the rest end. At most MAX_HELPER_THREADS live at once in the whole process, parked or at
// work: callers nest (a type's sources, each source's items, every region's reads side by side), and
// without one bound slow answers piled up hundreds of threads; a caller refused one does the work on
// its own thread. Kept for the life of the process (a parked thread may outlive every static object).
class HelperThreads {
 public:
  static HelperThreads& instance() {
    static HelperThreads* const helpers = new HelperThreads;
    return *helpers;
  }

  // Runs job on a parked thread, else on a new one; false when the bound is reached or no thread can
  // be started.
  bool give(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      if (parked_ > 0) {
        --parked_;  // promised to this job
        jobs_.push_back(std::move(job));
        has_job_.notify_one();
        return true;
      }
      if (live_ >= limit_.load()) return false;
      ++live_;
    }
    try {
      std::thread([this, job = std::move(job)]() mutable { serve(std::move(job)); }).detach();
      return true;
    } catch (const std::system_error&) {
      std::lock_guard lock(mu_);
      --live_;
      return false;
    }
  }

 private:
  static constexpr auto PARKED_FOR = std::chrono::seconds(10);
  static constexpr std::size_t MAX_PARKED = 64;

  void serve(std::function<void()> job) {
    while (true) {
      job();
      job = nullptr;
      std::unique_lock lock(mu_);
      if (parked_ >= MAX_PARKED) {
        --live_;
        return;
      }
      ++parked_;
      if (!has_job_.wait_for(lock, PARKED_FOR, [&] { return !jobs_.empty(); })) {
        --parked_;  // nothing came: this thread ends
        --live_;
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
  }

  std::mutex mu_;
  std::condition_variable has_job_;
 public:
  // The bound on live threads (allow_helper_threads_for_accounts).
  std::atomic<std::size_t> limit_{MAX_HELPER_THREADS};

 private:
  std::deque<std::function<void()>> jobs_;
  std::size_t parked_ = 0;  // waiting threads no job has been promised to
  std::size_t live_ = 0;    // threads started and not ended
};

}  // namespace

void drop_page_tokens(const std::string& service, const std::string& operation, Json& page) {
  std::optional<::aws::ServiceModel::Paginator> paginator;
  try {
    paginator = ::aws::ServiceModel::load(service)->paginator(operation);
  } catch (const ::aws::Error&) {
    return;  // no model of the service: nothing tells which member is a token
  }
  if (!paginator) return;
  // The next page's token, and the token the page was asked with where the service echoes it
  // (S3's ContinuationToken and Marker): both as long as a token may be, and neither is data.
  std::vector<std::string> expressions = paginator->input_token;
  expressions.insert(expressions.end(), paginator->output_token.begin(), paginator->output_token.end());
  for (const auto& expression : expressions) {
    std::size_t start = 0;
    while (true) {
      const auto bar = expression.find("||", start);
      const auto path = member_path(expression.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
      if (!path.empty()) erase_path(page, path);
      if (bar == std::string::npos) break;
      start = bar + 2;
    }
  }
}

void allow_helper_threads_for_accounts(std::size_t accounts) {
  const std::size_t wanted = MAX_HELPER_THREADS * std::max<std::size_t>(1, accounts);
  auto& limit = HelperThreads::instance().limit_;
  std::size_t now = limit.load();
  while (now < wanted && !limit.compare_exchange_weak(now, wanted)) {
  }
}

void for_each_at_once(std::size_t n, std::size_t width, const std::function<void(std::size_t)>& fn) {
  width = std::min(width, n);
  if (width <= 1) {
    for (std::size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  // The width asked again as items end: threads refused at the start (every helper busy with other
  // regions' reads) join as they come free, instead of leaving the items to this thread alone.
  for_each_at_once(n, [width] { return width; }, fn);
}

void for_each_at_once(std::size_t n, const std::function<std::size_t()>& width,
                      const std::function<void(std::size_t)>& fn) {
  if (n == 0) return;
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::condition_variable done;
  std::size_t workers = 1;  // this thread among them
  std::size_t helpers = 0;  // helpers not yet ended
  std::exception_ptr error;
  const auto wanted = [&] { return std::clamp<std::size_t>(width(), 1, n); };
  std::function<void(bool)> work;
  // Helpers up to the width asked now, while items are left.
  const auto grow = [&] {
    const std::size_t want = wanted();
    while (true) {
      {
        std::lock_guard lock(mu);
        if (workers >= want || next.load() >= n) return;
        ++workers;
        ++helpers;
      }
      if (!HelperThreads::instance().give([&] { work(true); })) {
        std::lock_guard lock(mu);
        --workers;
        if (--helpers == 0) done.notify_all();
        return;  // no thread to spare: those at work share the items
      }
    }
  };
  work = [&](bool helper) {
    bool counted = helper;  // a helper still counted among the workers
    try {
      for (std::size_t i; (i = next.fetch_add(1)) < n;) {
        fn(i);
        if (helper) {
          std::lock_guard lock(mu);
          if (workers > wanted()) {  // the width shrank: this helper leaves
            --workers;
            counted = false;
            break;
          }
        }
        grow();
      }
    } catch (...) {
      std::lock_guard lock(mu);
      if (!error) error = std::current_exception();
    }
    if (!helper) return;
    std::lock_guard lock(mu);
    if (counted) --workers;
    if (--helpers == 0) done.notify_all();
  };
  grow();
  work(false);
  {
    // The rest is the helpers' work: this thread's place (a scan task's) is lent meanwhile.
    const ::aws::pacing::ThreadWaiting waiting;
    std::unique_lock lock(mu);
    done.wait(lock, [&] { return helpers == 0; });
  }
  if (error) std::rethrow_exception(error);
}

const std::vector<Json>& CallResult::pages_or_throw() const {
  if (error) std::rethrow_exception(error);
  return pages;
}

const Json& CallResult::answer_or_throw() const {
  static const Json empty = Json::object();
  const auto& all = pages_or_throw();
  return all.empty() ? empty : all.front();
}

namespace {
// Every page of one read through `region`'s endpoint, its error kept.
CallResult read_pages(::aws::Session& session, SharedReads& reads, const std::string& region,
                      const std::string& service, const std::string& operation, const Json& params);

// The region a partition's global reads go through (its first region), by the region's prefix.
std::string home_region_of(const std::string& region) {
  if (region.rfind("cn-", 0) == 0) return "cn-north-1";
  if (region.rfind("us-gov-", 0) == 0) return "us-gov-west-1";
  if (region.rfind("us-isob-", 0) == 0) return "us-isob-east-1";
  if (region.rfind("us-iso-", 0) == 0) return "us-iso-east-1";
  return "us-east-1";
}

// The regions whose endpoints gave no answer to a read of the whole account: later such reads go
// through a region that answers instead of waiting on these again. One set for the account's scan.
class Unanswering {
 public:
  bool has(const std::string& region) const {
    std::lock_guard lock(mu_);
    return regions_.count(region) > 0;
  }
  void add(const std::string& region) {
    std::lock_guard lock(mu_);
    regions_.insert(region);
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string> regions_;
};
std::shared_ptr<Unanswering> unanswering_regions(SharedReads& reads) {
  return *reads.get_account_wide<std::shared_ptr<Unanswering>>(
      "core:unanswering-regions", [] { return std::make_shared<Unanswering>(); });
}

// Whether a read failed for want of any answer from the endpoint: not a refusal, nor the answer budget
// or the scan's time limit, which another endpoint would meet alike.
bool no_answer(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const ::aws::AnswerBudgetError&) {
    return false;
  } catch (const ::aws::TransportError&) {
    return true;
  } catch (...) {
    return false;
  }
}
}  // namespace

std::shared_ptr<const CallResult> shared_call(::aws::Session& session, SharedReads& reads, const std::string& region,
                                              const std::string& service, const std::string& operation,
                                              const Json& input) {
  const Scope scope = scope_of(region, service, operation, input);
  const Json& params = scope.input;
  // Members in name order: the same input written in another order is the same read.
  const std::string key = "call:" + service + ":" + operation + ":" + nlohmann::json(params).dump();
  // Taken before the read, never from within it (a shared read must not wait on another).
  const auto silent = scope.region == SharedReads::ACCOUNT_WIDE ? unanswering_regions(reads) : nullptr;
  return reads.get<CallResult>(scope.region, key, [&] {
    // A read of the whole account goes through the asking region's endpoint, unless that region gave no
    // answer before: then through the partition's home region, whose endpoint S3 answers for every
    // bucket from. A region that gives none now is left for the home region too: a dead region must not
    // take the healthy regions' reads of the account with it.
    const std::string home = home_region_of(region);
    const std::string via = silent && silent->has(region) ? home : region;
    CallResult result = read_pages(session, reads, via, service, operation, params);
    if (silent && via != home && no_answer(result.error)) {
      silent->add(via);
      result = read_pages(session, reads, home, service, operation, params);
    }
    return result;
  });
}

namespace {
std::string listing_too_large_text(const std::string& service, const std::string& operation,
                                   const std::string& region, std::size_t pages, std::size_t share) {
  return "listing too large for the memory budget: " + std::to_string(pages) + " pages read (" + service + " " +
         operation + " in " + region + " would keep more than the " + std::to_string(share >> 20) +
         " MiB one listing may hold); scanning again reads the same listing: leave out the rules that read "
         "it (--rules) to have the rest of this region scanned complete";
}

CallResult read_pages(::aws::Session& session, SharedReads& reads, const std::string& region,
                      const std::string& service, const std::string& operation, const Json& params) {
  CallResult result;
  result.kept = std::make_shared<::aws::AnswerShare>();
  try {
    // Within the scan's time limit: a read past it is incomplete (aws::OutOfTime).
    std::optional<::aws::PageWalk> bound;
    if (const auto deadline = reads.deadline())
      bound.emplace(service, operation, ::aws::PageWalk::MAX_PAGES, ::aws::PageWalk::MAX_SECONDS, deadline);
    // One listing may keep a share of the budget, whatever else is held: past it the listing cannot
    // fit however the scan is run, and is told so (not as an answer that met others' answers).
    const std::size_t share = ::aws::http::answer_budget_bytes() / ::aws::LISTING_BUDGET_SHARE_DIVISOR;
    session.client(service, region)->paginate(operation, params, [&](const Json& page) {
      Json kept = page;
      drop_page_tokens(service, operation, kept);
      // What the kept pages hold counts in the budget for as long as the scan keeps them (as parsed
      // documents, several times their text): pages that would pass it end the read as an answer over it
      // does (a failed look-up, not a guess).
      const std::size_t footprint = ::aws::json_footprint(kept);
      if (result.kept->bytes() + footprint > share)
        throw ::aws::ListingTooLarge(listing_too_large_text(service, operation, region,
                                                            result.pages.size() + 1, share));
      if (!result.kept->take(footprint))
        throw ::aws::AnswerBudgetError(::aws::http::over_budget_text("The pages of " + service + " " +
                                                                     operation + " kept for the scan"));
      result.pages.push_back(std::move(kept));
      return true;
    });
  } catch (...) {
    result.pages_before_error = result.pages.size();
    result.pages.clear();
    result.kept = nullptr;
    result.error = std::current_exception();
  }
  return result;
}
}  // namespace

}  // namespace drossmark::core
