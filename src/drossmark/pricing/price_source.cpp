/*
 * Records price look-ups that missed and later counts the findings they affected. Rules add notes
 * to a PriceTrail, mark writes the outcome into a finding's evidence, and tally reads it back from
 * there, so the two halves meet only through the text stored under the price source key.
 */
#include "drossmark/pricing/price_source.hpp"

#include <algorithm>
#include <set>

namespace drossmark::pricing::price_source {

// Several look-ups of one finding can miss the same price (two volumes of one type): say it once.
void PriceTrail::fallback(std::string note) {
  if (std::find(notes_.begin(), notes_.end(), note) == notes_.end()) notes_.push_back(std::move(note));
}

void PriceTrail::unpriced(std::string note) {
  // Nothing clears this flag, so one unpriced look-up outweighs any number of fallbacks in mark,
  // even when its note is a duplicate.
  unpriced_ = true;
  fallback(std::move(note));
}

void PriceTrail::mark(Json& evidence) const {
  if (notes_.empty() || !evidence.is_object()) return;
  std::string joined;
  for (const auto& n : notes_) joined += (joined.empty() ? "" : "; ") + n;
  evidence[PRICE_SOURCE_KEY] = unpriced_ ? UNPRICED : FALLBACK;
  evidence[PRICE_NOTE_KEY] = joined;
}

std::string missing_price(std::string_view price_key, std::string_view variant, std::string_view region,
                          bool snapshot_unreadable) {
  std::string subject(price_key);
  if (!variant.empty() && variant != "_default") subject += " " + std::string(variant);
  subject += " in " + std::string(region);
  return snapshot_unreadable ? "The pricing snapshot could not be read for " + subject
                             : "No pricing-snapshot price for " + subject;
}

Tally tally(const std::vector<core::schemas::Finding>& findings) {
  Tally t;
  // Sets make the region lists distinct and sorted.
  std::set<std::string> fallback_regions, unpriced_regions;
  for (const auto& f : findings) {
    if (!f.evidence.is_object()) continue;
    auto it = f.evidence.find(PRICE_SOURCE_KEY);
    if (it == f.evidence.end() || !it->is_string()) continue;
    // Held as std::string so that == compares text, not pointers; an unrecognised value is counted
    // in neither group.
    const std::string source = it->get<std::string>();
    if (source == FALLBACK) {
      ++t.fallback;
      fallback_regions.insert(f.region);
    } else if (source == UNPRICED) {
      ++t.unpriced;
      unpriced_regions.insert(f.region);
    }
  }
  t.fallback_regions.assign(fallback_regions.begin(), fallback_regions.end());
  t.unpriced_regions.assign(unpriced_regions.begin(), unpriced_regions.end());
  return t;
}

}  // namespace drossmark::pricing::price_source
