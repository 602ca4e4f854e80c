/*
 * Helpers for proposals that resize or reconfigure a resource. One part measures how much of a
 * metric window the datapoints cover, another ranks size names and uses that ranking to order what
 * the pricing snapshot offers in a region. The rest edits proposals as text: placing a passage in
 * a script, indenting lines, or swapping the commands for advice. The functions keep no state
 * between calls.
 */
#include "drossmark/rules/kit/resize_support.hpp"
#include "drossmark/rules/kit/proposal_text.hpp"

#include <algorithm>
#include <stdexcept>

#include "drossmark/rules/kit/account_guard.hpp"

namespace drossmark::rules::kit {

ObservedHistory observed_history(const Json& datapoints, const Timestamp& scan_time, int lookback_days,
                                 double min_coverage) {
  ObservedHistory out;
  // A negative look-back counts as 0 days; 14 days expect 336 datapoints. The cast comes before
  // the multiplication, so the product is computed in the wider type.
  out.expected = static_cast<long long>(std::max(lookback_days, 0)) * 24;
  std::optional<Timestamp> oldest;
  if (datapoints.is_array()) {
    out.datapoints = static_cast<long long>(datapoints.size());
    for (const Json& point : datapoints) {
      auto text = json_string(point, "Timestamp");
      if (!text) continue;
      auto when = Timestamp::try_parse_iso(*text);
      if (!when) continue;
      // A timestamp without an offset is taken as UTC, so that it can be compared with the others
      // and with the scan time.
      if (!when->aware()) when = when->with_offset(0);
      if (!oldest || *when < *oldest) oldest = *when;
    }
  }
  if (oldest) {
    const double days = static_cast<double>(scan_time.unix_micros() - oldest->unix_micros()) / 86400e6;
    // With a 14-day look-back, an oldest point 15 days back gives 14.0, and one later than the
    // scan time gives 0.0.
    out.observed_days = std::clamp(days, 0.0, static_cast<double>(std::max(lookback_days, 0)));
  }
  out.coverage_ratio =
      out.expected > 0 ? static_cast<double>(out.datapoints) / static_cast<double>(out.expected) : 0.0;
  // With the default minimum of 0.5, 168 of 336 datapoints are just enough. The check on expected
  // keeps an empty window insufficient even when min_coverage is 0.
  out.sufficient = out.expected > 0 && out.coverage_ratio >= min_coverage;
  return out;
}

std::optional<int> size_rank(std::string_view size) {
  static const std::string_view NAMED[] = {"nano", "micro", "small", "medium", "large", "xlarge"};
  for (int i = 0; i < 6; ++i)
    if (size == NAMED[i]) return i;
  // "<n>xlarge" with n from 2: above "xlarge", in the order of n.
  constexpr std::string_view SUFFIX = "xlarge";
  // The length check also guarantees at least one character before the suffix, which
  // digits.front() below relies on.
  if (size.size() <= SUFFIX.size() || size.substr(size.size() - SUFFIX.size()) != SUFFIX) return std::nullopt;
  const std::string_view digits = size.substr(0, size.size() - SUFFIX.size());
  // Four digits at most keep n far from overflow, and refusing a leading zero means "02xlarge"
  // gets no rank beside "2xlarge".
  if (digits.size() > 4 || digits.front() == '0') return std::nullopt;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 2) return std::nullopt;
  // "xlarge" has rank 5, so "2xlarge" gets 6 and "12xlarge" gets 16. "1xlarge" was refused above
  // because it would tie with "xlarge".
  return 4 + n;
}

bool is_metal_size(std::string_view size) {
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  return size.rfind("metal", 0) == 0;
}

std::vector<std::string> snapshot_family_sizes(const pricing::snapshot::SnapshotLoader& snapshot,
                                               const std::string& price_key, std::string_view family_prefix,
                                               const std::string& region) {
  std::vector<std::pair<int, std::string>> ranked;
  try {
    const Json* prices = json_object(snapshot.load(), "prices");
    const Json* table = prices ? json_object(*prices, price_key) : nullptr;
    if (!table) return {};
    for (const auto& [variant, by_region] : table->items()) {
      if (variant.size() <= family_prefix.size() || variant.compare(0, family_prefix.size(), family_prefix) != 0)
        continue;
      const std::string size = variant.substr(family_prefix.size());
      // What follows the prefix must be a bare size; a further dot means the prefix did not cover
      // the whole family part.
      if (size.find('.') != std::string::npos) continue;
      auto rank = size_rank(size);
      if (!rank || !by_region.is_object()) continue;
      auto price = by_region.find(region);
      if (price == by_region.end() || price->is_null()) continue;
      ranked.emplace_back(*rank, size);
    }
  } catch (const std::exception&) {
    return {};  // an unreadable snapshot offers nothing to step to
  }
  // Pairs sort by rank first, which puts "2xlarge" before "10xlarge" where plain text order would
  // not.
  std::sort(ranked.begin(), ranked.end());
  std::vector<std::string> sizes;
  for (auto& [rank, size] : ranked) sizes.push_back(std::move(size));
  return sizes;
}

std::string after_strict_mode(const std::string& script, std::string_view passage) {
  constexpr std::string_view STRICT = "set -euo pipefail\n";
  std::size_t at = 0;
  while (true) {
    at = script.find(STRICT, at);
    if (at == std::string::npos) throw std::logic_error("script has no \"set -euo pipefail\" line");
    // The match must begin a line, so the same words at the end of a comment or an echo are passed
    // over and the search goes on behind them.
    if (at == 0 || script[at - 1] == '\n') break;
    at += STRICT.size();
  }
  const std::size_t end = at + STRICT.size();
  return script.substr(0, end) + std::string(passage) + "\n" + script.substr(end);
}

core::schemas::Remediation withhold_commands_for_unknown_account(core::schemas::Remediation remediation,
                                                                 std::string_view rule_id,
                                                                 std::string_view account_id) {
  return withhold_commands(std::move(remediation), unknown_account_advisory(rule_id, account_id));
}

std::vector<std::string> indented(const std::vector<std::string>& script_lines, std::size_t indent) {
  const std::string pad(indent, ' ');
  std::vector<std::string> out;
  out.reserve(script_lines.size());
  for (const auto& line : script_lines) {
    // A passage of several lines is indented line by line.
    std::string placed;
    std::size_t start = 0;
    while (true) {
      const std::size_t nl = line.find('\n', start);
      const std::string part = line.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      // The test on start covers a passage that opens with an empty line: placed is still empty
      // then, but its newline is owed. With an indent of 2, "\na" becomes "\n  a".
      if (!placed.empty() || start > 0) placed += '\n';
      if (!part.empty()) placed += pad + part;
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    out.push_back(std::move(placed));
  }
  return out;
}

}  // namespace drossmark::rules::kit
