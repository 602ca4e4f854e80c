#pragma once
// Timestamps with microsecond precision and an optional UTC offset (naive or aware).
#include <chrono>
#include <mutex>
#include <vector>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace drossmark {

class TimeParseError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class Timestamp {
 public:
  Timestamp() = default;
  // Microseconds since 1970-01-01T00:00:00 of the wall clock; offset in seconds east of UTC when aware.
  static Timestamp from_local_micros(std::int64_t local_micros, std::optional<int> offset_seconds);
  static Timestamp from_unix_micros(std::int64_t utc_micros, std::optional<int> offset_seconds = 0);
  static Timestamp from_unix_seconds(double seconds);  // aware, UTC
  static Timestamp utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                       int micro = 0);
  static Timestamp naive(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                         int micro = 0);

  // Strict ISO 8601: "YYYY-MM-DD", optionally "THH:MM[:SS[.ffffff]]" (also " " as separator),
  // optionally "Z" or "+HH:MM"/"-HH:MM"/"+HHMM". Anything else throws TimeParseError.
  static Timestamp parse_iso(const std::string& text);
  static std::optional<Timestamp> try_parse_iso(const std::string& text);

  bool aware() const { return offset_.has_value(); }
  std::optional<int> offset_seconds() const { return offset_; }
  std::int64_t local_micros() const { return local_; }
  // For an aware time the instant; for a naive one its wall clock read as UTC.
  std::int64_t unix_micros() const { return local_ - offset_.value_or(0) * 1000000LL; }
  double unix_seconds() const { return static_cast<double>(unix_micros()) / 1e6; }

  Timestamp with_offset(std::optional<int> offset_seconds) const;  // same wall clock, new offset
  Timestamp to_utc() const;  // aware: same instant at +00:00; naive: marked UTC
  Timestamp date_only() const;  // midnight of the same wall-clock date, offset kept
  Timestamp plus_micros(std::int64_t micros) const;
  Timestamp plus_seconds(double seconds) const;
  Timestamp plus_days(double days) const;

  int year() const;
  int month() const;
  int day() const;
  int hour() const;
  int minute() const;
  int second() const;
  int microsecond() const;
  int weekday() const;  // Monday = 0

  // "2025-01-15T10:30:00+00:00"; ".ffffff" only when the fraction is non-zero; no offset when naive.
  std::string isoformat(char sep = 'T') const;
  std::string date_text() const;  // "2025-01-15"
  std::string strftime(const std::string& format) const;  // %Y %m %d %H %M %S %f %z %%

  // Ages: (this - other) in microseconds; both must be aware or both naive.
  std::int64_t micros_since(const Timestamp& other) const;
  double days_since(const Timestamp& other) const { return static_cast<double>(micros_since(other)) / 86400e6; }
  // Whole days of the difference, floored like a timedelta's .days.
  long long whole_days_since(const Timestamp& other) const;

  bool operator==(const Timestamp& o) const { return unix_micros() == o.unix_micros(); }
  auto operator<=>(const Timestamp& o) const { return unix_micros() <=> o.unix_micros(); }

 private:
  std::int64_t local_ = 0;
  std::optional<int> offset_;
};

// Clock and sleeper go through one injectable source so retries and windows are testable.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Timestamp now() const = 0;  // aware, UTC
  virtual void sleep(double seconds) const = 0;
};
class SystemClock : public Clock {
 public:
  Timestamp now() const override;
  void sleep(double seconds) const override;
};
// A clock for tests: now() is fixed unless advanced; sleep() records and advances.
class ManualClock : public Clock {
 public:
  explicit ManualClock(Timestamp start) : now_(start) {}
  Timestamp now() const override;
  void sleep(double seconds) const override;
  void advance(double seconds);
  std::vector<double> sleeps() const;
 private:
  mutable std::mutex mu_;
  mutable Timestamp now_;
  mutable std::vector<double> sleeps_;
};
// The process-wide clock (SystemClock unless a test swaps it).
const Clock& default_clock();
void set_default_clock(const Clock* clock);  // nullptr restores the system clock
}  // namespace drossmark
