/*
 * Announces how many AWS calls a rule's listed items will take, and runs those calls ahead of the
 * walk that judges the items. The core is a two-sided handshake: a reader thread marks each item
 * ready, the calling thread walks the ready items in order, and one mutex and condition variable
 * guard the count walked, the ready marks and the stop flag. The small holders keep an early
 * answer, its pages or its error until the walk takes them, and fall back to a direct call when
 * nothing was made ahead.
 */
#include "drossmark/rules/kit/item_reads.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "aws/round_trips.hpp"

namespace drossmark::rules::kit {

// Announces items times per_item for each operation: 100 items with two reads each are 200
// expected, and each done() then counts off two.
ItemReads::ItemReads(const Scan& s, const std::vector<ItemRead>& reads, std::size_t items) {
  expected_.reserve(reads.size());
  for (const auto& r : reads)
    expected_.push_back({.reads = std::make_unique<::aws::pacing::ExpectedReads>(r.service, r.operation, s.region(),
                                                                                 items * r.per_item),
                         .per_item = r.per_item});
}

ItemReads::ItemReads(const Scan& s, const std::vector<ItemRead>& reads, const std::vector<Json>& pages,
                     const char* member, const char* nested)
    : ItemReads(s, reads, items_of(pages, member, nested).size()) {}

void ItemReads::done() {
  for (auto& e : expected_)
    for (std::size_t i = 0; i < e.per_item; ++i) e.reads->done();
}

void walk_items_with_reads_ahead(std::size_t n, const std::function<std::size_t()>& width, std::size_t window,
                                 const std::function<void(std::size_t)>& ahead,
                                 const std::function<void(std::size_t)>& walk) {
  if (n == 0) return;
  // A window of 0 would deadlock: item 0's read would wait for the walk to move on, while the walk
  // waits for item 0 to be ready.
  window = std::max<std::size_t>(window, 1);
  std::mutex mu;
  std::condition_variable changed;
  std::vector<char> ready(n, 0);
  std::size_t walked = 0;  // items judged
  bool stop = false;       // the walk failed: no more reads
  // The reads go on their own thread, so that the walk (this thread) judges each item once its reads end.
  const auto read_all = [&] {
    core::for_each_at_once(n, width, [&](std::size_t i) {
      bool skip = false;
      {
        std::unique_lock lock(mu);
        // With a window of 256 and nothing walked yet, items 0 to 255 start at once and item 256
        // waits until item 0 has been walked.
        if (!stop && i >= walked + window) {
          lock.unlock();
          const ::aws::pacing::ThreadWaiting waiting;  // its hooks run without the lock
          lock.lock();
          changed.wait(lock, [&] { return stop || i < walked + window; });
          skip = stop;
          // Unlocked by hand because waiting is destroyed before lock, and its closing hook must
          // also run without the mutex.
          lock.unlock();
        } else {
          skip = stop;
        }
      }
      if (!skip) {
        try {
          ahead(i);
        } catch (...) {
          // A read ahead that failed is the walk's to make again.
        }
      }
      {
        std::lock_guard lock(mu);
        // Marked even when the read was skipped or threw, since the walk waits on this mark and
        // would otherwise hang.
        ready[i] = 1;
      }
      changed.notify_all();
    });
  };
  std::thread reads;
  try {
    reads = std::thread(read_all);
  } catch (const std::system_error&) {
    // No thread to be had: each item's reads, then its walk, one item at a time.
    for (std::size_t i = 0; i < n; ++i) {
      try {
        ahead(i);
      } catch (...) {
      }
      walk(i);
    }
    return;
  }
  std::exception_ptr error;
  try {
    for (std::size_t i = 0; i < n; ++i) {
      {
        std::unique_lock lock(mu);
        if (!ready[i]) {
          // This thread's place (a scan task's) is lent while its reads are made; the hooks run
          // without the lock.
          lock.unlock();
          const ::aws::pacing::ThreadWaiting waiting;
          lock.lock();
          changed.wait(lock, [&] { return ready[i] != 0; });
          lock.unlock();
        }
      }
      walk(i);
      {
        std::lock_guard lock(mu);
        walked = i + 1;
      }
      changed.notify_all();
    }
  } catch (...) {
    error = std::current_exception();
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    changed.notify_all();
  }
  // Joined before the error goes on: the reader uses this function's locals by reference, and
  // destroying a joinable thread ends the process.
  reads.join();
  if (error) std::rethrow_exception(error);
}

providers::aws::cloudwatch::CloudWatchMetricsCollector& metrics_ahead(const Scan& s, MetricsAhead& ahead) {
  // Made only when a read is asked for, so an item without reads ahead stays null and item_metrics
  // falls back to the rule's collector.
  if (!ahead)
    ahead = std::make_unique<providers::aws::cloudwatch::CloudWatchMetricsCollector>(s.session(), s.region());
  return *ahead;
}

providers::aws::cloudwatch::CloudWatchMetricsCollector& item_metrics(
    MetricsAhead& ahead, providers::aws::cloudwatch::CloudWatchMetricsCollector& rules) {
  return ahead ? *ahead : rules;
}

const Json* CallAhead::make(const std::function<Json()>& call) {
  made_ = true;
  try {
    answer_ = call();
    // Points into this object, so it is valid only as long as the holder stays in place.
    return &answer_;
  } catch (...) {
    error_ = std::current_exception();
    return nullptr;
  }
}

Json CallAhead::take(const std::function<Json()>& call) const {
  if (!made_) return call();
  if (error_) std::rethrow_exception(error_);
  return answer_;
}

void PagesAhead::make(const Paginate& paginate) {
  made_ = true;
  try {
    paginate([&](const Json& page) {
      pages_.push_back(page);
      return true;
    });
  } catch (...) {
    error_ = std::current_exception();
  }
}

void PagesAhead::take(const Paginate& paginate, const OnPage& on_page) const {
  if (!made_) return paginate(on_page);
  for (const Json& page : pages_)
    if (!on_page(page)) return;
  // Reached only when on_page accepted every kept page; a walk that stops earlier does not meet
  // the error, just as it would not have paged that far.
  if (error_) std::rethrow_exception(error_);
}

std::size_t reads_at_once(const std::vector<ItemRead>& reads, std::size_t most) {
  std::vector<::aws::pacing::ReadsPerItem> chain;
  chain.reserve(reads.size());
  for (const auto& r : reads) chain.push_back({r.service, r.operation, r.per_item});
  return ::aws::pacing::useful_width(chain, most);
}

std::size_t metric_reads_at_once() {
  return ::aws::pacing::useful_width("cloudwatch", "GetMetricStatistics", METRIC_READS_AT_ONCE);
}

}  // namespace drossmark::rules::kit
