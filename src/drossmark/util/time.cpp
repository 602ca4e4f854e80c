/*
 * Keeps a time as microseconds on its own wall clock plus an optional UTC offset, and converts it
 * to and from calendar fields and text. Parsed or given fields pass through checked_local, which
 * validates them and makes the count; the accessors and formatters split the count again with
 * floor_div, floor_mod and civil_from_days. Differences are taken on the UTC count, so two offsets
 * can be mixed, but a time with an offset and one without cannot. The clocks at the end supply the
 * current time, and one process-wide pointer selects the clock that default_clock returns.
 */
#include "drossmark/util/time.hpp"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>

namespace drossmark {
namespace {

constexpr std::int64_t MICROS_PER_SECOND = 1000000LL;
constexpr std::int64_t MICROS_PER_DAY = 86400LL * MICROS_PER_SECOND;

// C++ division truncates towards zero, which would put times just before 1970 on the wrong day.
// Rounding down gives day -1 for -1 microsecond, and floor_mod then gives the last microsecond of
// that day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

// Proleptic Gregorian calendar arithmetic on day numbers (days since 1970-01-01), independent of
// the C library's time zone and locale.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the last months of the year before, so a leap day falls at the
  // very end of the shifted year and moves no other month.
  y -= m <= 2;
  // The calendar repeats every 400 years, or 146097 days. Taking 399 off a negative year makes the
  // truncating division round down.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Months run from March = 0, and (153 * month + 2) / 5 gives the days before each one: 0 for
  // March, 31 for April, 61 for May.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01. For that date the shifted year is 1969,
  // era 4 gives 584388 and the day in the era is 135080, which add up to 719468 and so yield day
  // 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  int year;
  int month;
  int day;
};

// The inverse of days_from_civil, with the same March-based years and 400-year eras.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take the leap days out before dividing by 365. The last one matters only on
  // day 146096, the final day of an era, which would otherwise give year 400 instead of 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int>(y + (m <= 2)), static_cast<int>(m), static_cast<int>(d)};
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// Throws std::invalid_argument for the first field out of range. The month is checked before the
// day because days_in_month uses it as an array index. Second 60 is refused, so leap seconds have
// no representation. The result is a wall-clock count with no offset applied.
std::int64_t checked_local(int year, int month, int day, int hour, int minute, int second, int micro) {
  if (year < 1 || year > 9999) throw std::invalid_argument("year " + std::to_string(year) + " is out of range");
  if (month < 1 || month > 12) throw std::invalid_argument("month must be in 1..12");
  if (day < 1 || day > days_in_month(year, month)) throw std::invalid_argument("day is out of range for month");
  if (hour < 0 || hour > 23) throw std::invalid_argument("hour must be in 0..23");
  if (minute < 0 || minute > 59) throw std::invalid_argument("minute must be in 0..59");
  if (second < 0 || second > 59) throw std::invalid_argument("second must be in 0..59");
  if (micro < 0 || micro > 999999) throw std::invalid_argument("microsecond must be in 0..999999");
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * MICROS_PER_DAY +
         ((hour * 60LL + minute) * 60LL + second) * MICROS_PER_SECOND + micro;
}

// timedelta-style conversion of a float amount to whole microseconds (ties to even).
std::int64_t to_micros(double amount, double micros_per_unit) {
  // The whole units are multiplied as integers and only the fraction is rounded, which keeps
  // precision for large amounts: 1.5 days is 86400000000 plus 43200000000 microseconds.
  double whole = 0;
  double frac = std::modf(amount, &whole);
  return static_cast<std::int64_t>(whole) * static_cast<std::int64_t>(micros_per_unit) +
         static_cast<std::int64_t>(std::nearbyint(frac * micros_per_unit));
}

// The sign is written apart from the absolute value, so -19800 gives -05:30 or -0530. Seconds
// appear only when the offset is not a whole number of minutes.
std::string offset_text(int offset, bool colon) {
  char sign = offset < 0 ? '-' : '+';
  int a = std::abs(offset);
  char buf[32];
  if (a % 60 != 0)
    std::snprintf(buf, sizeof buf, colon ? "%c%02d:%02d:%02d" : "%c%02d%02d%02d", sign, a / 3600, a / 60 % 60,
                  a % 60);
  else
    std::snprintf(buf, sizeof buf, colon ? "%c%02d:%02d" : "%c%02d%02d", sign, a / 3600, a / 60 % 60);
  return buf;
}

const char* const WEEKDAY_NAMES[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
const char* const MONTH_NAMES[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

// A small cursor for the strict ISO parser.
struct Cursor {
  // A reference, so the parsed string must outlive the cursor.
  const std::string& s;
  std::size_t i = 0;
  bool at_end() const { return i == s.size(); }
  bool peek(char c) const { return i < s.size() && s[i] == c; }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++i;
    return true;
  }
  // Needs exactly n digits at the cursor; on failure neither the position nor the value changes.
  bool digits(std::size_t n, int& value) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += n;
    value = v;
    return true;
  }
};

}  // namespace

Timestamp Timestamp::from_local_micros(std::int64_t local_micros, std::optional<int> offset_seconds) {
  Timestamp t;
  t.local_ = local_micros;
  t.offset_ = offset_seconds;
  return t;
}

Timestamp Timestamp::from_unix_micros(std::int64_t utc_micros, std::optional<int> offset_seconds) {
  // Adding the offset moves UTC to the wall clock: 0 with offset 3600 is stored as 01:00 on
  // 1970-01-01. With no offset the UTC count is stored unchanged.
  return from_local_micros(utc_micros + offset_seconds.value_or(0) * MICROS_PER_SECOND, offset_seconds);
}

Timestamp Timestamp::from_unix_seconds(double seconds) {
  return from_unix_micros(to_micros(seconds, 1e6), 0);
}

Timestamp Timestamp::utc(int year, int month, int day, int hour, int minute, int second, int micro) {
  return from_local_micros(checked_local(year, month, day, hour, minute, second, micro), 0);
}

Timestamp Timestamp::naive(int year, int month, int day, int hour, int minute, int second, int micro) {
  return from_local_micros(checked_local(year, month, day, hour, minute, second, micro), std::nullopt);
}

// Accepts a date alone, or a date with hours and minutes, after which seconds, a fraction and an
// offset are each optional. Without Z or a numeric offset the result has no offset at all, which
// is different from offset 0.
Timestamp Timestamp::parse_iso(const std::string& text) {
  auto fail = [&]() -> TimeParseError { return TimeParseError("Invalid isoformat string: '" + text + "'"); };
  Cursor c{text};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, micro = 0;
  std::optional<int> offset;
  if (!c.digits(4, year) || !c.eat('-') || !c.digits(2, month) || !c.eat('-') || !c.digits(2, day)) throw fail();
  if (!c.at_end()) {
    if (!c.eat('T') && !c.eat(' ')) throw fail();
    if (!c.digits(2, hour) || !c.eat(':') || !c.digits(2, minute)) throw fail();
    if (c.eat(':')) {
      if (!c.digits(2, second)) throw fail();
      if (c.eat('.')) {
        std::size_t start = c.i;
        while (!c.at_end() && c.s[c.i] >= '0' && c.s[c.i] <= '9') ++c.i;
        std::size_t n = c.i - start;
        if (n < 1 || n > 6) throw fail();
        micro = std::stoi(text.substr(start, n));
        // Scales a short fraction to microseconds: .25 is read as 25 and multiplied by ten four
        // times, giving 250000.
        for (std::size_t k = n; k < 6; ++k) micro *= 10;
      }
    }
    if (c.eat('Z')) {
      offset = 0;
    } else if (c.peek('+') || c.peek('-')) {
      int sign = c.s[c.i] == '-' ? -1 : 1;
      ++c.i;
      int oh = 0, om = 0;
      if (!c.digits(2, oh)) throw fail();
      // The colon is optional, so +05:30 and +0530 both give 19800.
      c.eat(':');
      if (!c.digits(2, om)) throw fail();
      if (oh > 23 || om > 59) throw fail();
      offset = sign * (oh * 3600 + om * 60);
    }
    if (!c.at_end()) throw fail();
  }
  // Fields such as month 13 have the right shape and fail only in checked_local. Its error is
  // turned into TimeParseError, the one type try_parse_iso catches.
  try {
    return from_local_micros(checked_local(year, month, day, hour, minute, second, micro), offset);
  } catch (const std::invalid_argument&) {
    throw fail();
  }
}

std::optional<Timestamp> Timestamp::try_parse_iso(const std::string& text) {
  try {
    return parse_iso(text);
  } catch (const TimeParseError&) {
    return std::nullopt;
  }
}

// Replaces the offset and keeps the wall-clock fields, so the moment is not converted: 10:00 at
// offset 0 becomes 10:00+01:00 for 3600.
Timestamp Timestamp::with_offset(std::optional<int> offset_seconds) const {
  return from_local_micros(local_, offset_seconds);
}

Timestamp Timestamp::to_utc() const { return from_local_micros(unix_micros(), 0); }

// Cuts to midnight on the time's own wall clock, not midnight UTC, and keeps the offset.
Timestamp Timestamp::date_only() const {
  return from_local_micros(floor_div(local_, MICROS_PER_DAY) * MICROS_PER_DAY, offset_);
}

// The offset stays fixed, so a day added is exactly 24 hours.
Timestamp Timestamp::plus_micros(std::int64_t micros) const { return from_local_micros(local_ + micros, offset_); }
Timestamp Timestamp::plus_seconds(double seconds) const { return plus_micros(to_micros(seconds, 1e6)); }
Timestamp Timestamp::plus_days(double days) const { return plus_micros(to_micros(days, 86400e6)); }

int Timestamp::year() const { return civil_from_days(floor_div(local_, MICROS_PER_DAY)).year; }
int Timestamp::month() const { return civil_from_days(floor_div(local_, MICROS_PER_DAY)).month; }
int Timestamp::day() const { return civil_from_days(floor_div(local_, MICROS_PER_DAY)).day; }
int Timestamp::hour() const { return static_cast<int>(floor_mod(local_, MICROS_PER_DAY) / (3600 * MICROS_PER_SECOND)); }
int Timestamp::minute() const {
  return static_cast<int>(floor_mod(local_, MICROS_PER_DAY) / (60 * MICROS_PER_SECOND) % 60);
}
int Timestamp::second() const { return static_cast<int>(floor_mod(local_, MICROS_PER_DAY) / MICROS_PER_SECOND % 60); }
int Timestamp::microsecond() const { return static_cast<int>(floor_mod(local_, MICROS_PER_SECOND)); }
int Timestamp::weekday() const {
  // 1970-01-01 was a Thursday (3 with Monday = 0).
  return static_cast<int>(floor_mod(floor_div(local_, MICROS_PER_DAY) + 3, 7));
}

std::string Timestamp::date_text() const {
  Civil c = civil_from_days(floor_div(local_, MICROS_PER_DAY));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", c.year, c.month, c.day);
  return buf;
}

std::string Timestamp::isoformat(char sep) const {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%c%02d:%02d:%02d", sep, hour(), minute(), second());
  std::string out = date_text() + buf;
  // The fraction is left out when it is zero and otherwise has six digits, so texts of one kind of
  // value can differ in length.
  if (int us = microsecond(); us != 0) {
    std::snprintf(buf, sizeof buf, ".%06d", us);
    out += buf;
  }
  if (offset_) out += offset_text(*offset_, true);
  return out;
}

// Handles only the directives listed and throws for others. Names are the English ones above, and
// %z writes nothing for a time without an offset.
std::string Timestamp::strftime(const std::string& format) const {
  std::string out;
  char buf[32];
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    if (++i == format.size()) throw std::invalid_argument("strftime format ends with a lone '%'");
    switch (format[i]) {
      case 'Y': std::snprintf(buf, sizeof buf, "%04d", year()); out += buf; break;
      case 'y': std::snprintf(buf, sizeof buf, "%02d", year() % 100); out += buf; break;
      case 'm': std::snprintf(buf, sizeof buf, "%02d", month()); out += buf; break;
      case 'd': std::snprintf(buf, sizeof buf, "%02d", day()); out += buf; break;
      case 'H': std::snprintf(buf, sizeof buf, "%02d", hour()); out += buf; break;
      case 'M': std::snprintf(buf, sizeof buf, "%02d", minute()); out += buf; break;
      case 'S': std::snprintf(buf, sizeof buf, "%02d", second()); out += buf; break;
      case 'f': std::snprintf(buf, sizeof buf, "%06d", microsecond()); out += buf; break;
      case 'j': {
        // Day of the year counted from 1, hence the added one: 1 February is 31 days after 1
        // January and gives 032.
        auto days = floor_div(local_, MICROS_PER_DAY) - days_from_civil(year(), 1, 1) + 1;
        std::snprintf(buf, sizeof buf, "%03d", static_cast<int>(days));
        out += buf;
        break;
      }
      case 'a': out += std::string(WEEKDAY_NAMES[weekday()]).substr(0, 3); break;
      case 'A': out += WEEKDAY_NAMES[weekday()]; break;
      case 'b': out += std::string(MONTH_NAMES[month() - 1]).substr(0, 3); break;
      case 'B': out += MONTH_NAMES[month() - 1]; break;
      case 'z': if (offset_) out += offset_text(*offset_, false); break;
      case '%': out += '%'; break;
      default: throw std::invalid_argument(std::string("unsupported strftime directive %") + format[i]);
    }
  }
  return out;
}

std::int64_t Timestamp::micros_since(const Timestamp& other) const {
  if (aware() != other.aware())
    throw std::invalid_argument("can't subtract offset-naive and offset-aware datetimes");
  return unix_micros() - other.unix_micros();
}

// Rounds down, not towards zero: 47 hours later is 1 day, and one hour earlier is -1.
long long Timestamp::whole_days_since(const Timestamp& other) const {
  return floor_div(micros_since(other), MICROS_PER_DAY);
}

Timestamp SystemClock::now() const {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return Timestamp::from_unix_micros(us, 0);
}

void SystemClock::sleep(double seconds) const {
  // Zero and negative waits return at once.
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

Timestamp ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

// Does not block: it records the request and moves the clock forward, so a wait loop run on this
// clock sees time pass. advance moves the clock without recording anything.
void ManualClock::sleep(double seconds) const {
  std::lock_guard lock(mu_);
  sleeps_.push_back(seconds);
  now_ = now_.plus_seconds(seconds);
}

void ManualClock::advance(double seconds) {
  std::lock_guard lock(mu_);
  now_ = now_.plus_seconds(seconds);
}

std::vector<double> ManualClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

namespace {
const SystemClock SYSTEM_CLOCK;
std::atomic<const Clock*> current_clock{nullptr};
}  // namespace

const Clock& default_clock() {
  // The acquire load pairs with the release store in set_default_clock, so a thread that sees the
  // new pointer also sees the clock set up before it was stored.
  const Clock* c = current_clock.load(std::memory_order_acquire);
  return c ? *c : SYSTEM_CLOCK;
}

// Only the pointer is kept, so the clock must outlive its use as the default. Passing null brings
// back the system clock.
void set_default_clock(const Clock* clock) { current_clock.store(clock, std::memory_order_release); }

}  // namespace drossmark
