/*
 * Decides whether a newer-generation successor may be proposed and supplies the confidence, price
 * evidence and shell prompt that go with it. price_successor looks up both hourly prices and ends
 * in one of three ways: no result for a dearer successor, a result without a target for advice
 * only, or a result with a target to propose. The other functions share no state with it.
 */
#include "drossmark/rules/kit/generation_move.hpp"

#include <algorithm>

#include "drossmark/core/confidence.hpp"

namespace drossmark::rules::kit {
namespace {
// The hourly on-demand price in the region from the pricing snapshot; none when the snapshot has no
// price there (or cannot be read: then unreadable is set).
std::optional<double> hourly_price(const pricing::snapshot::SnapshotLoader& prices,
                                   const std::string& price_kind, const std::string& variant,
                                   const std::string& region, bool& unreadable) {
  try {
    return prices.get_price(price_kind, region, variant);
  } catch (const std::exception&) {
    // Only ever set, never cleared, so the caller can pass one flag through several lookups.
    unreadable = true;
    return std::nullopt;
  }
}
}  // namespace

std::optional<SuccessorPricing> price_successor(const pricing::snapshot::SnapshotLoader& prices,
                                                const std::string& price_kind, const std::string& region,
                                                const std::string& current,
                                                const std::string& successor_family, const std::string& size,
                                                std::optional<std::string> target, PriceTrail& trail) {
  SuccessorPricing out;
  bool unreadable = false;
  out.current_hourly = hourly_price(prices, price_kind, current, region, unreadable);
  // Without a type of this size there is nothing to compare, so this returns before the price
  // checks and leaves the trail untouched.
  if (!target) {
    out.advisory_reason = successor_family + " offers no " + size + " size";
    return out;
  }
  out.target_hourly = hourly_price(prices, price_kind, *target, region, unreadable);
  // Equal prices pass: 0.096 against 0.096 is still proposed, while 0.107 against 0.096 ends here.
  if (out.current_hourly && out.target_hourly && *out.target_hourly > *out.current_hourly)
    return std::nullopt;
  if (out.current_hourly && !out.target_hourly) {
    // The snapshot prices every type of a family it lists in a region it covers: the region does not
    // sell this one.
    out.advisory_reason = *target + " is not sold in " + region;
    // Has to follow the reason above, which still reads *target. The emptied target is what marks
    // the result as advice.
    target.reset();
  } else if (!out.current_hourly) {
    trail.unpriced(pricing::price_source::missing_price(price_kind, current, region, unreadable) +
                   ": whether " + *target + " costs less could not be checked");
  }
  out.target = std::move(target);
  return out;
}

Json hourly_price_json(const std::optional<double>& price) {
  return price ? Json(*price) : Json(nullptr);
}

Confidence generation_move_confidence(int gap, bool owned) {
  using core::confidence::ConfidenceSignal;
  // The gap score grows by a third per generation and stops at 1.0: a gap of 1 scores about 0.33,
  // and 5 scores the same as 3.
  return core::confidence::ConfidenceEngine().evaluate({
      ConfidenceSignal{
          .name = "generation_gap", .value = gap, .weight = 0.6, .score = std::min(gap / 3.0, 1.0)},
      owned ? ConfidenceSignal{.name = "has_owner", .value = false, .weight = 0.4, .score = 0.3}
            : ConfidenceSignal{.name = "untagged_owner", .value = true, .weight = 0.4, .score = 1.0},
  });
}

std::string confirm_or_stop_raw(const std::string& question) {
  // Only an exact YES continues; "yes" or an empty answer aborts. The text ends without a newline.
  return "read -r -p \"" + question +
         " Type YES: \" CONFIRM\n"
         "if [ \"$CONFIRM\" != \"YES\" ]; then echo \"Aborted.\"; exit 0; fi";
}

}  // namespace drossmark::rules::kit
