/*
 * Checks timestamps from construction and parsing through arithmetic to formatted text, then the
 * clocks that supply them. A timestamp either carries a UTC offset (aware) or has none (naive),
 * and many cases pin how the two differ in output and in comparison. Results are mostly compared
 * as ISO text, so one check covers date, time, fraction and offset together. Only the clock test
 * touches shared state, the default clock, and it resets that before it ends.
 */
#include "drossmark/util/time.hpp"

#include <gtest/gtest.h>

#include <thread>

using drossmark::Timestamp;

TEST(Timestamp, IsoformatAndFields) {
  Timestamp t = Timestamp::utc(2025, 1, 15, 10, 30);
  EXPECT_EQ(t.isoformat(), "2025-01-15T10:30:00+00:00");
  EXPECT_EQ(t.isoformat(' '), "2025-01-15 10:30:00+00:00");
  // Weekdays count from Monday as 0, so this Wednesday is 2.
  EXPECT_EQ(t.weekday(), 2);
  EXPECT_EQ(t.date_text(), "2025-01-15");
  EXPECT_EQ(t.unix_micros(), 1736937000LL * 1000000);

  // The microseconds are local wall time and the offset is in seconds, here -19800. Going to UTC
  // adds 5:30 to 23:59:59.12, which passes midnight from the leap day into 1 March.
  Timestamp leap = Timestamp::from_local_micros(Timestamp::naive(2024, 2, 29, 23, 59, 59, 120000).local_micros(),
                                                -(5 * 3600 + 30 * 60));
  EXPECT_EQ(leap.isoformat(), "2024-02-29T23:59:59.120000-05:30");
  EXPECT_EQ(leap.to_utc().isoformat(), "2024-03-01T05:29:59.120000+00:00");

  // This is one microsecond before the epoch, a count of -1. Splitting it into days must floor to
  // day -1, since truncating toward zero would land on 1970-01-01.
  Timestamp before_epoch = Timestamp::naive(1969, 12, 31, 23, 59, 59, 999999);
  EXPECT_EQ(before_epoch.isoformat(), "1969-12-31T23:59:59.999999");
  EXPECT_EQ(before_epoch.weekday(), 2);
  EXPECT_EQ(before_epoch.date_only().isoformat(), "1969-12-31T00:00:00");

  EXPECT_EQ(Timestamp::from_unix_seconds(1736937000.5).isoformat(), "2025-01-15T10:30:00.500000+00:00");
  // A naive time is counted as if it were UTC. The date also lies just after 29 February 2000, a
  // leap day in a century year.
  EXPECT_EQ(Timestamp::naive(2000, 3, 1).unix_micros(), 951868800LL * 1000000);
  EXPECT_EQ(Timestamp::naive(1, 1, 1).isoformat(), "0001-01-01T00:00:00");
  EXPECT_THROW(Timestamp::utc(2025, 2, 29), std::invalid_argument);
}

TEST(Timestamp, ParseIsoAcceptsStrictForms) {
  struct Case {
    const char* in;
    const char* iso;
  };
  // Fraction digits fill from the left, so .5 means 500000 microseconds, not 5.
  const Case cases[] = {
      {"2025-01-15", "2025-01-15T00:00:00"},
      {"2025-01-15T10:30", "2025-01-15T10:30:00"},
      {"2025-01-15 10:30:05", "2025-01-15T10:30:05"},
      {"2025-01-15T10:30:05.5", "2025-01-15T10:30:05.500000"},
      {"2025-01-15T10:30:05.123456Z", "2025-01-15T10:30:05.123456+00:00"},
      {"2025-01-15T10:30:05+05:30", "2025-01-15T10:30:05+05:30"},
      {"2025-01-15T10:30:05-0800", "2025-01-15T10:30:05-08:00"},
      {"2024-02-29T23:59:59+00:00", "2024-02-29T23:59:59+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(Timestamp::parse_iso(c.in).isoformat(), c.iso) << c.in;
  EXPECT_FALSE(Timestamp::parse_iso("2025-01-15T10:30").aware());
  EXPECT_EQ(Timestamp::parse_iso("2025-01-15T10:30:05-08:00").offset_seconds(), -8 * 3600);
}

TEST(Timestamp, ParseIsoRejectsEverythingElse) {
  // Near misses of the accepted forms: unpadded fields, hour 24, second 60, more than six fraction
  // digits, an offset without minutes, a zone on a bare date, and text before or after.
  const char* bad[] = {
      "",       "2025-1-15",           "2025-02-30",           "2025-13-01",          "2023-02-29",
      "20250115", "2025-01-15T24:00",  "2025-01-15T10:60",     "2025-01-15T10:30:60", "2025-01-15T10",
      "2025-01-15T10:30:05.",          "2025-01-15T10:30:05.1234567", "2025-01-15T10:30Zjunk",
      "2025-01-15T10:30+24:00",        "2025-01-15T10:30+05", "2025-01-15Z",           " 2025-01-15",
      "2025-01-15x10:30",              "2025-01-15T10:30:05,5", "yesterday",
  };
  for (const char* b : bad) {
    EXPECT_THROW(Timestamp::parse_iso(b), drossmark::TimeParseError) << b;
    EXPECT_FALSE(Timestamp::try_parse_iso(b)) << b;
  }
}

TEST(Timestamp, StrftimeSubset) {
  // The final 7 is microseconds, so %f must pad it to 000007. %j is 31 + 28 + 1 = 60 in a common
  // year.
  Timestamp t = Timestamp::utc(2025, 3, 1, 4, 5, 6, 7);
  EXPECT_EQ(t.strftime("%Y/%m/%d %H:%M:%S.%f %z %j %a %b %%"), "2025/03/01 04:05:06.000007 +0000 060 Sat Mar %");
  // Dropping the offset makes the time naive, and %z then writes nothing.
  EXPECT_EQ(t.with_offset(std::nullopt).strftime("%Y%m%d%z"), "20250301");
  EXPECT_THROW(t.strftime("%Q"), std::invalid_argument);
}

TEST(Timestamp, AgesAndArithmetic) {
  Timestamp a = Timestamp::naive(2025, 1, 1);
  Timestamp b = Timestamp::naive(2025, 1, 3, 12);
  // The gap is -2.5 days, and flooring gives -3 where truncation would give -2.
  EXPECT_EQ(a.whole_days_since(b), -3);  // floored like a timedelta's days
  EXPECT_EQ(b.whole_days_since(a), 2);
  EXPECT_DOUBLE_EQ(b.days_since(a), 2.5);
  EXPECT_EQ(a.plus_days(1.5).isoformat(), "2025-01-02T12:00:00");
  EXPECT_EQ(a.plus_seconds(-0.5).isoformat(), "2024-12-31T23:59:59.500000");
  // Different offsets, same instant.
  Timestamp utc = Timestamp::parse_iso("2025-01-15T10:00:00Z");
  Timestamp ist = Timestamp::parse_iso("2025-01-15T15:30:00+05:30");
  EXPECT_EQ(utc.micros_since(ist), 0);
  EXPECT_TRUE(utc == ist);
  // One side is aware and the other naive, so the difference is refused rather than guessed.
  EXPECT_THROW(utc.micros_since(a), std::invalid_argument);
}

TEST(Clock, ManualAndDefault) {
  drossmark::ManualClock clock(Timestamp::utc(2025, 1, 1));
  clock.sleep(1.5);
  clock.advance(60);
  clock.sleep(0.25);
  // Both sleep and advance move the time, 1.5 + 60 + 0.25 = 61.75 seconds, but only sleep is
  // recorded in sleeps().
  EXPECT_EQ(clock.now().isoformat(), "2025-01-01T00:01:01.750000+00:00");
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{1.5, 0.25}));

  drossmark::set_default_clock(&clock);
  EXPECT_EQ(drossmark::default_clock().now(), clock.now());
  // The installed clock is a local of this test, so it must be uninstalled before the test
  // returns. EXPECT checks let the code run on to this line even when one fails.
  drossmark::set_default_clock(nullptr);
  Timestamp now = drossmark::default_clock().now();
  EXPECT_TRUE(now.aware());
  EXPECT_GT(now, Timestamp::utc(2024, 1, 1));
}
