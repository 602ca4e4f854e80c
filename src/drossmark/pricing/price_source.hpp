#pragma once
// Where a finding's price came from, when it did not come from the pricing snapshot.
//
// A stand-in price (a rule's built-in fallback, a us-east-1 table price for another region) or a
// missing price must never pass for the list price of the resource's own region and type. Such a
// finding says so in its evidence, after the rule's own keys:
//   "price_source": "fallback"  a built-in price stood in for a snapshot price that was missing
//                   "unpriced"  no price was found: the amount is absent, or leaves out what could
//                               not be priced
//   "price_note":   which price was missing and what stood in for it, one sentence per look-up
// A finding priced from the snapshot carries neither key. The scan summary counts both kinds of
// finding by region (tally).
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "drossmark/core/schemas.hpp"
#include "drossmark/util/json.hpp"

namespace drossmark::pricing::price_source {

inline constexpr const char* PRICE_SOURCE_KEY = "price_source";
inline constexpr const char* PRICE_NOTE_KEY = "price_note";
inline constexpr const char* FALLBACK = "fallback";
inline constexpr const char* UNPRICED = "unpriced";

// What the price look-ups behind one finding fell back on. One trail per finding; not shared.
class PriceTrail {
 public:
  // A built-in price stood in for a missing snapshot price; note says which and what was used.
  void fallback(std::string note);
  // No price was found for something the finding's amount needed.
  void unpriced(std::string note);

  bool empty() const { return notes_.empty(); }
  bool is_unpriced() const { return unpriced_; }
  const std::vector<std::string>& notes() const { return notes_; }

  // Adds "price_source" and "price_note" when a look-up fell back or found nothing ("unpriced" wins
  // over "fallback"; notes joined by "; "). Evidence that is not a map, or an empty trail, is left as is.
  void mark(Json& evidence) const;

 private:
  bool unpriced_ = false;
  std::vector<std::string> notes_;
};

// The start of a note: "No pricing-snapshot price for ec2_instance m5.large in ap-south-1" (the
// variant follows the price key unless it is "_default"), or "The pricing snapshot could not be read
// for ..." when the look-up failed.
std::string missing_price(std::string_view price_key, std::string_view variant, std::string_view region,
                          bool snapshot_unreadable = false);

// Findings by how they were priced: counts and the regions they lie in (sorted, distinct).
struct Tally {
  std::size_t fallback = 0;
  std::size_t unpriced = 0;
  std::vector<std::string> fallback_regions;
  std::vector<std::string> unpriced_regions;
  bool empty() const { return fallback == 0 && unpriced == 0; }
};
Tally tally(const std::vector<core::schemas::Finding>& findings);

}  // namespace drossmark::pricing::price_source
