#pragma once
// The reads a rule makes one listed item at a time, announced as soon as the listing is read, so that a
// progress display tells the time they still take at AWS's rates (aws::pacing::ExpectedReads): a scan
// whose rule runs are nearly all done may have thousands of a function's or a group's reads ahead.
//
//   kit::ItemReads reads(s, {{"lambda", "GetPolicy"}, {"cloudwatch", "GetMetricStatistics"}}, pages, "Functions");
//   for (const Json& fn : functions) {
//     const auto turn = reads.item();  // the item's reads are counted off when its turn ends, however
//     ...                              // it ends: read, answered by another rule's read, skipped, failed
//   }
//
// An item needing only some of them (a read made for an idle one only) is counted off all the same: the
// display tells the most the reads can take. Reads of one operation in one region announced by several
// rules are one set of shared reads (core::shared_call) and are counted once.
#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "aws/pacing.hpp"
#include "drossmark/core/shared_call.hpp"
#include "drossmark/providers/aws/cloudwatch.hpp"
#include "drossmark/rules/kit/scan_context.hpp"

namespace drossmark::rules::kit {

// A read made for each listed item: the client's service name and the operation ("lambda", "GetPolicy"),
// and how many of it an item takes (two metrics of one resource are two GetMetricStatistics).
struct ItemRead {
  std::string service;
  std::string operation;
  std::size_t per_item = 1;
};

class ItemReads {
 public:
  // `items` listed items, each read by every one of `reads` in the scan's region.
  ItemReads(const Scan& s, const std::vector<ItemRead>& reads, std::size_t items);
  // The items of a listing's pages: every element of each page's `member` list, or with `nested` every
  // element of those elements' `nested` lists (EC2's instances: "Reservations", "Instances").
  ItemReads(const Scan& s, const std::vector<ItemRead>& reads, const std::vector<Json>& pages, const char* member,
            const char* nested = nullptr);
  ItemReads(const ItemReads&) = delete;
  ItemReads& operator=(const ItemReads&) = delete;

  // One item's reads made, answered or not needed. Safe from several threads at once.
  void done();

  // One item's turn: done() when it ends.
  class Turn {
   public:
    explicit Turn(ItemReads& reads) : reads_(&reads) {}
    Turn(Turn&& other) noexcept : reads_(other.reads_) { other.reads_ = nullptr; }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (reads_) reads_->done();
    }

   private:
    ItemReads* reads_;
  };
  [[nodiscard]] Turn item() { return Turn(*this); }

 private:
  struct Expected {
    std::unique_ptr<::aws::pacing::ExpectedReads> reads;
    std::size_t per_item = 1;
  };
  std::vector<Expected> expected_;
};

// ---------------------------------------------------------------------------------------------------
// A walk over a listing's items whose own reads are made side by side: the walk stays one item at a
// time, in listing order, so what it records and reports is a serial walk's; only the reads come early.
//
//   kit::walk_with_reads_ahead<kit::MetricsAhead>(items.size(), kit::metric_reads_at_once(),
//       [&](std::size_t i, kit::MetricsAhead& ahead) {   // side by side: reads only, records nothing
//         if (judged(*items[i])) kit::metrics_ahead(s, ahead).get_metric_statistics_checked(...);
//       },
//       [&](std::size_t i, kit::MetricsAhead& ahead) {   // in order: the item's walk, as before
//         auto& cw = kit::item_metrics(ahead, rule_cw);   // the same request is answered from its cache
//         ...
//       });
//
// The reads ahead go on while the walk judges the items already read (a walk that waits, for the
// reference map or a slow answer, does not hold them up), each item's at most `width` at once
// (core::for_each_at_once; a width function is asked again as the items go, so it can follow the round
// trips seen), and at most `window` items ahead of the walk: what an item's reads ahead keep (Ahead, made
// by its default constructor) lives until the walk has judged it. A read ahead that throws is dropped:
// the walk makes it again and meets its failure. The walk's own error stops the reads not begun.
inline constexpr std::size_t READ_AHEAD_WINDOW = 256;

// The untyped core: ahead(i) side by side, walk(i) in order on the calling thread once ahead(i) ended.
void walk_items_with_reads_ahead(std::size_t n, const std::function<std::size_t()>& width, std::size_t window,
                                 const std::function<void(std::size_t)>& ahead,
                                 const std::function<void(std::size_t)>& walk);

template <class Ahead>
void walk_with_reads_ahead(std::size_t n, const std::function<std::size_t()>& width,
                           const std::function<void(std::size_t, Ahead&)>& ahead,
                           const std::function<void(std::size_t, Ahead&)>& walk,
                           std::size_t window = READ_AHEAD_WINDOW) {
  std::vector<Ahead> kept(n);
  walk_items_with_reads_ahead(
      n, width, window,
      [&](std::size_t i) {
        try {
          ahead(i, kept[i]);
        } catch (...) {
          kept[i] = Ahead();
        }
      },
      [&](std::size_t i) {
        Ahead mine = std::move(kept[i]);  // freed once judged
        kept[i] = Ahead();
        walk(i, mine);
      });
}

template <class Ahead>
void walk_with_reads_ahead(std::size_t n, std::size_t width, const std::function<void(std::size_t, Ahead&)>& ahead,
                           const std::function<void(std::size_t, Ahead&)>& walk,
                           std::size_t window = READ_AHEAD_WINDOW) {
  walk_with_reads_ahead<Ahead>(
      n, [width] { return width; }, ahead, walk, window);
}

// An item's CloudWatch reads made ahead: a collector of its own, whose cache answers the walk's same
// requests (a failed one with its failure, as CloudWatchMetricsCollector::last_failure tells it).
using MetricsAhead = std::unique_ptr<providers::aws::cloudwatch::CloudWatchMetricsCollector>;
// For the reads ahead: the item's collector, made on first use.
providers::aws::cloudwatch::CloudWatchMetricsCollector& metrics_ahead(const Scan& s, MetricsAhead& ahead);
// For the walk: the item's collector when reads were made ahead for it, else the rule's own.
providers::aws::cloudwatch::CloudWatchMetricsCollector& item_metrics(
    MetricsAhead& ahead, providers::aws::cloudwatch::CloudWatchMetricsCollector& rules);

// An item's AWS call made ahead: its answer, or the error it threw, given back where the walk takes it.
class CallAhead {
 public:
  // Makes the call now, keeping its answer or its error: the answer kept, or null when it failed.
  const Json* make(const std::function<Json()>& call);
  // The answer made ahead (its error thrown again), else call() made now.
  Json take(const std::function<Json()>& call) const;

 private:
  bool made_ = false;
  Json answer_;
  std::exception_ptr error_;
};

// An item's paginated AWS read made ahead: the pages it gave and the error that stopped it, given back
// where the walk takes them, so a walk that keeps what the pages before a failed one gave still does.
// Every page is read ahead: the walk may stop taking them sooner.
class PagesAhead {
 public:
  using OnPage = std::function<bool(const Json& page)>;
  using Paginate = std::function<void(const OnPage& on_page)>;
  // Reads every page now, keeping them, and the error of the page that could not be read.
  void make(const Paginate& paginate);
  // The pages read ahead to on_page, in order, until it returns false, then their error thrown again;
  // else paginate(on_page) made now.
  void take(const Paginate& paginate, const OnPage& on_page) const;

 private:
  bool made_ = false;
  std::vector<Json> pages_;
  std::exception_ptr error_;
};

// How many items' reads are worth making at once when each item makes `reads` in turn: enough to hold
// the tightest of their rates at the round trips seen (aws::pacing::useful_width), at most `most`.
// Asked again as the items go (walk_with_reads_ahead asks it for each window), it follows the round trips.
inline constexpr std::size_t CALL_READS_AT_ONCE = 16;
std::size_t reads_at_once(const std::vector<ItemRead>& reads, std::size_t most = CALL_READS_AT_ONCE);

// How many GetMetricStatistics reads are worth making at once (aws::pacing::useful_width, at most
// METRIC_READS_AT_ONCE).
inline constexpr std::size_t METRIC_READS_AT_ONCE = 16;
std::size_t metric_reads_at_once();

}  // namespace drossmark::rules::kit
