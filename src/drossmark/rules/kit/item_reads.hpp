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
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "aws/pacing.hpp"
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

}  // namespace drossmark::rules::kit
