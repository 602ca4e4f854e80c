/*
 * Scales cost amounts to a month and looks prices up in the pricing snapshot, falling back to
 * built-in values. Both price functions treat a loader that throws like a missing price, but
 * remember the difference for the price trail.
 */
#include "drossmark/rules/kit/money.hpp"

#include <stdexcept>

#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::kit {

double per_month(double amount_over_window, int lookback_days) {
  // Checked before the division below, which a lookback of 0 would turn into infinity or NaN.
  if (lookback_days < 1)
    throw std::invalid_argument("lookback_days must be at least 1 (got " + std::to_string(lookback_days) +
                                ")");
  if (lookback_days == 30) return amount_over_window;  // already monthly: keep the reported digits
  // An amount of 70 over 7 days becomes 70 * 30 / 7 = 300.
  return amount_over_window * 30.0 / static_cast<double>(lookback_days);
}

double ebs_snapshot_price_per_gb(const pricing::snapshot::SnapshotLoader& loader, const std::string& region,
                                 const char* logger, PriceTrail* trail) {
  bool unreadable = false;
  try {
    // Tests whether a price is present, not its value, so a price of 0 is returned and does not
    // trigger the fallback.
    if (auto price = loader.get_price("ebs_snapshot", region)) return *price;
  } catch (const std::exception& e) {
    log::get(logger)->debug("Failed to load pricing snapshot for EBS snapshot lookup: {}", e.what());
    // Carried into the trail text, so that an unreadable snapshot can be told from one that lacks
    // the price.
    unreadable = true;
  }
  log::get(logger)->warn("Using hardcoded fallback price ${}/GB for EBS snapshot in {}",
                         fixed_text(EBS_SNAPSHOT_PRICE_PER_GB_FALLBACK, 3), region);
  if (trail)
    trail->fallback(pricing::price_source::missing_price("ebs_snapshot", "_default", region, unreadable) +
                    ": priced at the built-in fallback of $" +
                    fixed_text(EBS_SNAPSHOT_PRICE_PER_GB_FALLBACK, 3) + "/GB-month");
  return EBS_SNAPSHOT_PRICE_PER_GB_FALLBACK;
}

std::optional<double> snapshot_or_table_price(const pricing::snapshot::SnapshotLoader& snapshot,
                                              const std::string& price_key, const std::string& variant,
                                              const std::string& region,
                                              const std::map<std::string, double>& table,
                                              const std::string& logger, std::string_view debug_message,
                                              PriceTrail* trail) {
  bool unreadable = false;
  try {
    if (auto price = snapshot.get_price(price_key, region, variant)) return *price;
  } catch (const std::exception& e) {
    log::get(logger)->debug("{}: {}", debug_message, e.what());
    unreadable = true;
  }
  const std::string missing = pricing::price_source::missing_price(price_key, variant, region, unreadable);
  // The table is searched by variant alone, so its us-east-1 price is used whatever the region.
  auto it = table.find(variant);
  if (it == table.end()) {
    if (trail) trail->unpriced(missing + ", nor a built-in price");
    // None means the price is unknown; callers must not read it as a price of 0.
    return std::nullopt;
  }
  log::get(logger)->warn("Using hardcoded us-east-1 price for {} (region {} not in snapshot)", variant,
                         region);
  if (trail)
    trail->fallback(missing + ": priced at the built-in us-east-1 price of $" + float_text(it->second) +
                    "/hr");
  return it->second;
}

}  // namespace drossmark::rules::kit
