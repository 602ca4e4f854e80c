/*
 * Judges a resource by its tags alone: whether a date tag still shields it at scan time, and
 * whether a parking tag marks it as kept. The date path runs through state(), which looks up the
 * configured key, parses its value and compares the result with the scan time. is_exempt and
 * is_expired_exemption reduce that answer to a yes or no, while unreadable_value repeats the
 * lookup and parse without a time. The parser moves one cursor through the text and gives up at
 * the first piece that does not fit. Parking is a separate scan over the tags and involves no
 * date.
 */
#include "drossmark/exemptions/label_waiver.hpp"

#include <algorithm>

#include "drossmark/util/log.hpp"
#include "drossmark/util/screen_text.hpp"

namespace drossmark::exemptions::label_waiver {
namespace {
constexpr std::int64_t MICROS_PER_SECOND = 1000000;

std::shared_ptr<spdlog::logger> logger() {
  static const auto log = drossmark::log::get("drossmark.exemptions.label_waiver");
  return log;
}

// Reads exactly n ASCII digits at pos; advances pos.
std::optional<int> digits(std::string_view s, std::size_t& pos, std::size_t n) {
  // pos moves only after all n characters have passed, so a failed read leaves the cursor where it
  // was.
  if (pos + n > s.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += n;
  return value;
}

// Consumes c only when it comes next, so the same call serves as a required separator (failure
// returns) or as the test for an optional part.
bool take(std::string_view s, std::size_t& pos, char c) {
  if (pos < s.size() && s[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the last months of the previous year, which puts the leap day at
  // the end of the counted year, where it shifts no later month.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March is month 0 here and February month 11; the -3 wraps in unsigned arithmetic and still
  // lands right. April 1 gives (153 * 1 + 2) / 5 + 1 - 1 = 31, the length of March.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 is the count from 0000-03-01 to 1970-01-01, so that
  // 1970-01-01 itself comes out as 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// month must be 1 to 12, since it indexes the table directly.
int days_in_month(int year, int month) {
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : DAYS[month - 1];
}

// Length of the UTF-8 character whose lead byte is c (0 when c cannot start one).
std::size_t utf8_length(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 0;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return out;
}

// Returns a view into the argument, so the text behind it must outlive the result; is_parked keeps
// its lowered value in a local for this.
std::string_view trim(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

std::optional<ExemptionDate> parse_exemption_date(std::string_view s) {
  std::size_t pos = 0;
  auto year = digits(s, pos, 4);
  if (!year || !take(s, pos, '-')) return std::nullopt;
  auto month = digits(s, pos, 2);
  if (!month || !take(s, pos, '-')) return std::nullopt;
  auto day = digits(s, pos, 2);
  if (!day) return std::nullopt;
  // The order matters: the month range is tested before days_in_month indexes its table with it.
  // 2024-02-29 passes, 2023-02-29 does not.
  if (*year < 1 || *month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month))
    return std::nullopt;

  ExemptionDate out;
  int hour = 0, minute = 0, second = 0, micro = 0;
  // "Z" (UTC, what `date -u` and most tagging tools write) after the date or the time is the offset
  // +00:00: the same instant, never a reason to drop the owner's exemption.
  auto utc_designator = [&](std::size_t at) { return at + 1 == s.size() && (s[at] == 'Z' || s[at] == 'z'); };
  // Moving pos to the end skips the time branch, so the value means midnight UTC. A "Z" with more
  // text after it does not count here and is read below as the separator.
  if (utc_designator(pos)) {
    out.offset_micros = 0;
    pos = s.size();
  }
  if (pos < s.size()) {
    // Exactly one separator character (any character, "T" or " " in practice), then a time.
    std::size_t sep = utf8_length(static_cast<unsigned char>(s[pos]));
    // A separator with nothing behind it, as in "2025-01-01T", is refused rather than read as
    // midnight.
    if (sep == 0 || pos + sep >= s.size()) return std::nullopt;
    pos += sep;
    auto h = digits(s, pos, 2);
    if (!h) return std::nullopt;
    hour = *h;
    if (take(s, pos, ':')) {
      auto m = digits(s, pos, 2);
      if (!m) return std::nullopt;
      minute = *m;
      if (take(s, pos, ':')) {
        auto sec = digits(s, pos, 2);
        if (!sec) return std::nullopt;
        second = *sec;
        if (take(s, pos, '.')) {
          std::size_t start = pos;
          while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
          std::size_t n = pos - start;
          // The run of digits is measured first because only milliseconds or microseconds are
          // accepted: ".250" becomes 250 * 1000 = 250000, the same as ".250000".
          if (n != 3 && n != 6) return std::nullopt;
          std::size_t p = start;
          micro = *digits(s, p, n) * (n == 3 ? 1000 : 1);
        }
      }
    }
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    if (utc_designator(pos)) {
      out.offset_micros = 0;
      pos = s.size();
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
      int sign = s[pos] == '-' ? -1 : 1;
      ++pos;
      auto oh = digits(s, pos, 2);
      if (!oh || !take(s, pos, ':')) return std::nullopt;
      auto om = digits(s, pos, 2);
      if (!om) return std::nullopt;
      int os = 0, ou = 0;
      if (take(s, pos, ':')) {
        auto sec = digits(s, pos, 2);
        if (!sec) return std::nullopt;
        os = *sec;
        if (take(s, pos, '.')) {
          auto frac = digits(s, pos, 6);
          if (!frac) return std::nullopt;
          ou = *frac;
        }
      }
      if (*oh > 23 || *om > 59 || os > 59) return std::nullopt;
      // The sign covers the whole offset, minutes and fraction included: "-05:30" gives -(18000 +
      // 1800) seconds, or -19800000000 microseconds.
      out.offset_micros =
          sign * ((static_cast<std::int64_t>(*oh) * 3600 + *om * 60 + os) * MICROS_PER_SECOND + ou);
    }
    if (pos != s.size()) return std::nullopt;
  }
  std::int64_t days = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  // The offset is deliberately not applied here; state() subtracts it only when the scan time has
  // a zone too.
  out.local_micros = (days * 86400 + hour * 3600 + minute * 60 + second) * MICROS_PER_SECOND + micro;
  return out;
}

ExemptionChecker::ExemptionChecker(std::string exempt_tag_key) : exempt_tag_key_(std::move(exempt_tag_key)) {}

std::string_view expected_forms() {
  return "YYYY-MM-DD, or YYYY-MM-DDTHH:MM[:SS], with an optional UTC offset such as +00:00 or Z";
}

ExemptionState ExemptionChecker::state(const Tags& tags, const Timestamp& scan_time) const {
  auto it = tags.find(exempt_tag_key_);
  if (it == tags.end() || it->second.empty()) return ExemptionState::None;
  auto date = parse_exemption_date(it->second);
  if (!date) return ExemptionState::Unreadable;
  // A zone-less side takes the other side's zone with its wall clock unchanged, so only two zoned
  // times compare as instants; otherwise the wall clocks compare directly.
  std::int64_t value, scan;
  if (date->offset_micros && scan_time.aware()) {
    // Local time minus offset is UTC: 12:00+02:00 becomes 10:00.
    value = date->local_micros - *date->offset_micros;
    scan = scan_time.unix_micros();
  } else {
    value = date->local_micros;
    scan = scan_time.local_micros();
  }
  // A bare date stands for its midnight, so the exemption ends as that day begins: "2025-06-01"
  // still exempts at 23:59 on May 31 and has expired at 00:00 on June 1.
  return value > scan ? ExemptionState::Exempt : ExemptionState::Expired;
}

std::optional<std::string> ExemptionChecker::unreadable_value(const Tags& tags) const {
  auto it = tags.find(exempt_tag_key_);
  // These tests must stay in step with the ones in state(), or a value could be Unreadable there
  // and not be returned here.
  if (it == tags.end() || it->second.empty() || parse_exemption_date(it->second)) return std::nullopt;
  return it->second;
}

bool ExemptionChecker::is_exempt(const Tags& tags, const Timestamp& scan_time) const {
  // Unreadable implies that the key is present, so the tags.at() below cannot throw.
  const ExemptionState st = state(tags, scan_time);
  // The accepted forms are said, so an owner who wrote a basic-form date knows what to write.
  if (st == ExemptionState::Unreadable)
    logger()->warn("Invalid exemption tag value '{}' — expected ISO date: {}", screen_line(tags.at(exempt_tag_key_)),
                   expected_forms());
  return st == ExemptionState::Exempt;
}

bool ExemptionChecker::is_expired_exemption(const Tags& tags, const Timestamp& scan_time) const {
  return state(tags, scan_time) == ExemptionState::Expired;
}

bool ExemptionChecker::is_parked(const Tags& tags) const {
  // Every tag is visited because the map's own lookup is case-sensitive. "Backup" and "backup" may
  // both be present, and a non-parking value on one does not stop the other from matching.
  for (const auto& [key, value] : tags) {
    std::string k = lower(key);
    if (std::find(PARKED_TAG_KEYS.begin(), PARKED_TAG_KEYS.end(), k) == PARKED_TAG_KEYS.end()) continue;
    std::string v = lower(value);
    if (std::find(PARKED_TAG_VALUES.begin(), PARKED_TAG_VALUES.end(), trim(v)) != PARKED_TAG_VALUES.end())
      return true;
  }
  return false;
}

}  // namespace drossmark::exemptions::label_waiver
