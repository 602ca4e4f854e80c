#pragma once
// Monthly amounts and prices rules compute waste with: Cost Explorer windows scaled to a month, and
// prices read from the pricing snapshot with their built-in fallbacks (recorded on the price trail).
// Not here: a finding's discounted amount (Scan::adjusted_waste in scan_context.hpp), an amount as
// proposal text (amount_or_na in proposal_text.hpp).
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "drossmark/pricing/price_source.hpp"
#include "drossmark/pricing/snapshot.hpp"

namespace drossmark::rules::kit {

using pricing::price_source::PriceTrail;

// Cost Explorer amounts over a window of lookback_days scaled to a 30-day month. A lookback below one
// day has no monthly meaning: std::invalid_argument.
double per_month(double amount_over_window, int lookback_days);

// US dollars per GB-month of EBS snapshot storage when the pricing snapshot has no price.
inline constexpr double EBS_SNAPSHOT_PRICE_PER_GB_FALLBACK = 0.05;
// The "ebs_snapshot" price of the region from the loader (a price of 0 is a price). A loader that
// fails is logged at debug level ("Failed to load pricing snapshot for EBS snapshot lookup"); then, as
// for a missing price, the warning "Using hardcoded fallback price $0.050/GB for EBS snapshot in
// <region>" and the fallback. Logged through the calling rule's logger. Nothing is remembered.
// A fallback is written to the trail when one is given.
double ebs_snapshot_price_per_gb(const pricing::snapshot::SnapshotLoader& loader, const std::string& region,
                                 const char* logger, PriceTrail* trail = nullptr);

// An hourly price from the pricing snapshot (variant's price, else the region's "_default"), else from
// a built-in us-east-1 table (warning "Using hardcoded us-east-1 price for %s (region %s not in
// snapshot)"), else none. A snapshot that cannot be read logs debug_message and falls to the table.
// The trail, when given, records a table price as a fallback and no price as unpriced.
std::optional<double> snapshot_or_table_price(const pricing::snapshot::SnapshotLoader& snapshot,
                                              const std::string& price_key, const std::string& variant,
                                              const std::string& region,
                                              const std::map<std::string, double>& table,
                                              const std::string& logger, std::string_view debug_message,
                                              PriceTrail* trail = nullptr);

}  // namespace drossmark::rules::kit
