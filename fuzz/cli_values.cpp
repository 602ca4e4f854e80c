// The --threshold, --region and --scan-time values: a UsageError or a value that keeps the promises
// of each parser (a known rule and name with a finite number; region codes or "all" alone; an aware
// time whose text reads back as the same instant).
#include <algorithm>
#include <cmath>

#include "drossmark/scan/errors.hpp"
#include "drossmark/cli/options.hpp"
#include "drossmark/rules/threshold_limits.hpp"
#include "support.hpp"

namespace options = drossmark::cli::options;
namespace limits = drossmark::rules::threshold_limits;
using drossmark::scan::errors::UsageError;

namespace {
// Filled once in LLVMFuzzerInitialize, then only read, so every input is checked against the same
// rule ids.
std::vector<std::string>* known_rules;

// Splits at each newline and keeps empty pieces: "a\nb" gives "a" and "b", "a\n" gives "a" and "".
// Because the loop runs while start <= size, empty text still gives one empty string, so
// parse_regions gets at least one value.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logs();
  known_rules = new std::vector<std::string>();
  // A rule with several limits appears here once per limit; the search keeps its id once, in order
  // of first appearance.
  for (const auto& limit : limits::all())
    if (std::find(known_rules->begin(), known_rules->end(), limit.rule_id) == known_rules->end())
      known_rules->push_back(limit.rule_id);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string text = fuzz::text(data + 1, size - 1);
  // Only UsageError counts as a refusal; any other exception leaves the harness and libFuzzer
  // reports it as a crash.
  try {
    // The first byte picks the parser by remainder (7 % 3 = 1 picks regions) and the remaining
    // bytes are its text, which may be empty.
    switch (data[0] % 3) {
      case 0: {
        drossmark::core::Thresholds thresholds;
        options::add_threshold(thresholds, text, *known_rules);
        // The map started empty, so this also makes both begin() dereferences below valid.
        fuzz::require(thresholds.size() == 1 && thresholds.begin()->second.size() == 1,
                      "one threshold per value");
        const auto& [rule, values] = *thresholds.begin();
        const auto& [name, value] = *values.begin();
        const auto* limit = limits::find(rule, name);
        // Must come before accepts, which dereferences the pointer.
        fuzz::require(limit != nullptr, "unknown threshold " + name);
        fuzz::require(std::isfinite(value), "threshold not finite: " + text);
        fuzz::require(limits::accepts(*limit, value), "threshold outside its range: " + text);
        break;
      }
      case 1: {
        const auto choice = options::parse_regions(lines(text));
        fuzz::require(!choice.all || choice.regions.empty(), "\"all\" together with regions");
        for (const auto& r : choice.regions)
          fuzz::require(options::is_region_code(r), "not a region code: " + r);
        break;
      }
      default: {
        // A fixed present instead of the clock, so a saved input replays the same way.
        const auto now = drossmark::Timestamp::parse_iso("2026-06-01T00:00:00+00:00");
        const auto when = options::parse_scan_time(text, now);
        fuzz::require(when.year() >= options::EARLIEST_SCAN_YEAR, "scan time before the earliest year: " + text);
        fuzz::require(when.aware(), "scan time without an offset: " + text);
        const auto again = drossmark::Timestamp::parse_iso(when.isoformat());
        fuzz::require(again.unix_micros() == when.unix_micros(), "scan time does not read back: " + text);
        break;
      }
    }
  } catch (const UsageError&) {
  }
  return 0;
}
