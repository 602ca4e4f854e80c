/*
 * Checks when a date in a resource tag exempts the resource from a scan, when that exemption has
 * run out, and which tags park a resource. The checks pass a tag set and a fixed scan time to the
 * checker, so the results do not hang on the day the tests run. A readable date is either still
 * exempt or expired, while an unreadable one is neither. Only is_exempt warns about an unreadable
 * value, so the tests that capture the log depend on the order in which they call the checker. The
 * last test calls the parser directly to see the wall clock and the offset before they are
 * combined.
 */
#include "drossmark/exemptions/label_waiver.hpp"

#include <gtest/gtest.h>

#include "drossmark/util/log.hpp"

namespace {
using drossmark::Timestamp;
using drossmark::exemptions::label_waiver::ExemptionChecker;
using drossmark::exemptions::label_waiver::parse_exemption_date;
using drossmark::exemptions::label_waiver::Tags;

// One row of the date table. For a readable date exempt and expired are opposites; both are
// spelled out because an unreadable value makes both false.
struct DateCase {
  const char* value;
  Timestamp scan_time;
  bool exempt;
  bool expired;
};

TEST(ExemptionChecker, ComparesTheTagDateWithTheScanTime) {
  // The boundary belongs to the expired side: a scan at exactly the tag's instant is no longer
  // exempt. 08:00-05:30 is 13:30 UTC, so a scan at 13:29 is exempt and one at 13:30 is not.
  // Midnight at +00:00:30.000001 is 23:59:29.999999 UTC the day before, so a scan at .999998 is
  // exempt and one at .999999 is expired.
  const DateCase cases[] = {
      // A date alone is midnight, read in the scan time's zone.
      {"2026-06-01", Timestamp::utc(2026, 5, 31, 23, 59, 59), true, false},
      {"2026-06-01", Timestamp::utc(2026, 6, 1), false, true},
      {"2026-06-01", Timestamp::utc(2026, 6, 1, 0, 0, 0, 1), false, true},
      // Offsets: 12:00+02:00 is 10:00 UTC, already past at 10:30 UTC.
      {"2026-06-01T12:00:00+02:00", Timestamp::utc(2026, 6, 1, 10, 30), false, true},
      {"2026-06-01T12:00:00+02:00", Timestamp::utc(2026, 6, 1, 9, 59, 59), true, false},
      {"2026-06-01T08:00:00-05:30", Timestamp::utc(2026, 6, 1, 13, 29), true, false},
      {"2026-06-01T08:00:00-05:30", Timestamp::utc(2026, 6, 1, 13, 30), false, true},
      // A naive value takes the scan time's zone without conversion.
      {"2026-06-01 08:00", Timestamp::utc(2026, 6, 1, 7), true, false},
      {"2026-06-01T08", Timestamp::utc(2026, 6, 1, 8), false, true},
      {"2026-06-01T08:00:00.500", Timestamp::utc(2026, 6, 1, 8, 0, 0, 499999), true, false},
      {"2026-06-01T08:00:00.000001", Timestamp::utc(2026, 6, 1, 8), true, false},
      {"2026-06-01T08:00:00",
       Timestamp::from_local_micros(Timestamp::utc(2026, 6, 1, 7, 30).local_micros(), 3600), true, false},
      // An aware value against a naive scan time: the scan time is read in the value's offset.
      {"2026-06-01T08:00:00+05:00", Timestamp::naive(2026, 6, 1, 7, 59), true, false},
      {"2026-06-01T08:00:00+05:00", Timestamp::naive(2026, 6, 1, 8), false, true},
      // Both naive: wall clocks.
      {"2026-06-01", Timestamp::naive(2026, 5, 31, 12), true, false},
      // Offsets with seconds and a fraction.
      {"2026-06-01T00:00:00+00:00:30", Timestamp::utc(2026, 5, 31, 23, 59, 29), true, false},
      {"2026-06-01T00:00:00+00:00:30.000001", Timestamp::utc(2026, 5, 31, 23, 59, 29, 999998), true, false},
      {"2026-06-01T00:00:00+00:00:30.000001", Timestamp::utc(2026, 5, 31, 23, 59, 29, 999999), false, true},
      // Any single separator character, also a non-ASCII one.
      {"2026-06-01x08:00", Timestamp::utc(2026, 6, 1, 7), true, false},
      {"2026-06-01\xc3\xa9"
       "08:00",
       Timestamp::utc(2026, 6, 1, 7), true, false},
      {"2024-02-29", Timestamp::utc(2024, 2, 28), true, false},
      // "Z" is UTC (what `date -u` and most tagging tools write): the same instant as +00:00.
      {"2027-12-31Z", Timestamp::utc(2027, 12, 30, 23, 59, 59), true, false},
      {"2027-12-31Z", Timestamp::utc(2027, 12, 31), false, true},
      {"2027-12-31T00:00:00Z", Timestamp::utc(2027, 12, 30, 23, 59, 59), true, false},
      {"2027-12-31T00:00:00z", Timestamp::utc(2027, 12, 31), false, true},
      {"2027-12-31T02:00:00+02:00", Timestamp::utc(2027, 12, 30, 23, 59, 59), true, false},
      {"2027-12-31T02:00:00+02:00", Timestamp::utc(2027, 12, 31), false, true},
      {"2027-12-31T12:30:00.000Z", Timestamp::utc(2027, 12, 31, 12, 29, 59), true, false},
      // A zoned value against a naive scan time: the scan time is read in UTC.
      {"2027-12-31Z", Timestamp::naive(2027, 12, 30, 23), true, false},
  };
  ExemptionChecker checker;
  for (const auto& c : cases) {
    Tags tags = {{"drossmark:exempt", c.value}};
    // Names the row in a failure message, since the expectations below are shared by the whole
    // table.
    SCOPED_TRACE(std::string(c.value) + " at " + c.scan_time.isoformat());
    EXPECT_EQ(checker.is_exempt(tags, c.scan_time), c.exempt);
    EXPECT_EQ(checker.is_expired_exemption(tags, c.scan_time), c.expired);
  }
}

TEST(ExemptionChecker, InvalidValuesAreNeitherExemptNorExpiredAndWarnOnce) {
  // The form is strict and nothing is trimmed or guessed. Fractions of one or four digits are
  // refused, where the table above reads three and six, and an offset needs its colon and minutes.
  // Calendar rules hold too: 2025-02-29 fails while 2024-02-29 is read.
  const char* invalid[] = {
      " 2026-06-01",
      "2026-06-01ZZ",
      "2026-06-01Z+02:00",
      "2026-06-01T08:00Z ",
      "2026-06-01TZ",
      "2026-06-01 ",
      "20260601",
      "2026-6-1",
      "2026-02-30",
      "2025-02-29",
      "next tuesday",
      "2026-W22-1",
      "2026-152",
      "2026-06-01T",
      "2026-06-01T08:00:00.5",
      "2026-06-01T08:00:00.1234",
      "2026-06-01T24:00",
      "2026-06-01T08:60",
      "2026-06-01T08:00:60",
      "2026-06-01T0800",
      "2026-06-01T08:00+0200",
      "2026-06-01T08:00+02",
      "2026-06-01T08:00+24:00",
      "2026-06-01T08:00:00+02:00:00.123",
      "0000-01-01",
      "2026-13-01",
      "2026-00-10",
      "2026-06-00",
  };
  ExemptionChecker checker;
  const Timestamp scan = Timestamp::utc(2026, 1, 1);
  for (const char* value : invalid) {
    SCOPED_TRACE(value);
    Tags tags = {{"drossmark:exempt", value}};
    // A new capture for each value, so that the count of one warning below is per value and not
    // for the whole list.
    drossmark::log::Capture capture;
    // This has to run before is_exempt: it shows that the expiry check is silent, which could not
    // be seen once the warning is in the capture.
    EXPECT_FALSE(checker.is_expired_exemption(tags, scan));
    EXPECT_TRUE(capture.records().empty());
    EXPECT_FALSE(checker.is_exempt(tags, scan));
    auto warnings = capture.messages(spdlog::level::warn);
    // An assertion that stops the test, because warnings[0] is read next and must exist.
    ASSERT_EQ(warnings.size(), 1u);
    // The warning says what would have been read, so the owner can write it right.
    EXPECT_EQ(warnings[0], std::string("Invalid exemption tag value '") + value +
                               "' — expected ISO date: YYYY-MM-DD, or YYYY-MM-DDTHH:MM[:SS], with an optional "
                               "UTC offset such as +00:00 or Z");
    // Callers that know the resource ask without a log line, and get the raw value to report.
    EXPECT_EQ(checker.state(tags, scan), drossmark::exemptions::label_waiver::ExemptionState::Unreadable);
    EXPECT_EQ(checker.unreadable_value(tags), std::optional<std::string>(value));
    // Still one warning after state and unreadable_value, so neither of them has logged.
    EXPECT_EQ(capture.messages(spdlog::level::warn).size(), 1u);
    EXPECT_EQ(capture.records()[0].logger, "drossmark.exemptions.label_waiver");
  }
}

// The warning is one line: a tag value holding a line break is written out, not printed as a line
// of its own (a forged WARNING).
TEST(ExemptionChecker, InvalidValueWarningStaysOnOneLine) {
  drossmark::log::Capture capture;
  ExemptionChecker().is_exempt(Tags{{"drossmark:exempt", "soon\r\nWARNING forged"}}, Timestamp::utc(2026, 1, 1));
  const auto warnings = capture.messages(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].find_first_of("\r\n"), std::string::npos) << warnings[0];
  // The doubled backslashes stand for the visible characters \r and \n, whereas the tag value
  // above holds the real control characters.
  EXPECT_NE(warnings[0].find("'soon\\r\\nWARNING forged'"), std::string::npos) << warnings[0];
}

TEST(ExemptionChecker, MissingOrEmptyValueAndOtherKeys) {
  const Timestamp scan = Timestamp::utc(2026, 1, 1);
  drossmark::log::Capture capture;
  ExemptionChecker checker;
  // An empty value counts as no tag, not as an unreadable date, so it gives no warning. The
  // misspelt keys carry a date that would be exempt under the right key, which shows that case and
  // a leading space in the key both matter.
  for (const Tags& tags : {Tags{}, Tags{{"drossmark:exempt", ""}}, Tags{{"Drossmark:Exempt", "2027-01-01"}},
                           Tags{{" drossmark:exempt", "2027-01-01"}}}) {
    EXPECT_FALSE(checker.is_exempt(tags, scan));
    EXPECT_FALSE(checker.is_expired_exemption(tags, scan));
  }
  EXPECT_TRUE(capture.records().empty());

  // A custom key replaces the default one and is not added to it: the same 2027 date counts under
  // team:keep-until but no longer under drossmark:exempt.
  ExemptionChecker custom("team:keep-until");
  EXPECT_EQ(custom.exempt_tag_key(), "team:keep-until");
  EXPECT_EQ(ExemptionChecker().exempt_tag_key(), "drossmark:exempt");
  EXPECT_FALSE(custom.is_exempt({{"drossmark:exempt", "2027-01-01"}}, scan));
  EXPECT_TRUE(custom.is_exempt({{"team:keep-until", "2027-01-01"}}, scan));
  EXPECT_TRUE(custom.is_expired_exemption({{"team:keep-until", "2025-01-01"}}, scan));
}

TEST(ExemptionChecker, ParkingTags) {
  struct Case {
    Tags tags;
    bool parked;
  };
  // Unlike the exemption key, parking keys match in any case, and values are also stripped of
  // surrounding blanks. Keys are not stripped, so " backup" does not park. One matching tag is
  // enough, as the last row shows with a "false" beside a "yes".
  const Case cases[] = {
      {{{"Backup", "  True \t"}}, true},
      {{{"do-not-delete", "Preserve"}}, true},
      {{{"backup", "aws"}}, true},
      {{{"DrossMark:Parked", "YES"}}, true},
      {{{"drossmark:parked", "1"}}, true},
      {{{"backup", "manual"}}, true},
      {{{" backup", "true"}}, false},
      {{{"drossmark:parked", "no"}}, false},
      {{{"drossmark:parked", ""}}, false},
      {{{"env", "true"}}, false},
      {{}, false},
      {{{"backup", "false"}, {"do-not-delete", "yes"}}, true},
  };
  ExemptionChecker checker;
  for (const auto& c : cases) {
    // The empty set is handled apart because it has no first tag to read.
    SCOPED_TRACE(c.tags.empty() ? std::string("{}") : c.tags.begin()->first + "=" + c.tags.begin()->second);
    EXPECT_EQ(checker.is_parked(c.tags), c.parked);
  }
}

TEST(ExemptionChecker, ParsesFieldsIntoWallClockAndOffset) {
  auto d = parse_exemption_date("2026-06-01T12:34:56.789-01:30");
  ASSERT_TRUE(d);
  // local_micros is the wall clock as written, with the offset not yet applied, so it equals the
  // naive time with the same fields.
  EXPECT_EQ(d->local_micros, Timestamp::naive(2026, 6, 1, 12, 34, 56, 789000).local_micros());
  ASSERT_TRUE(d->offset_micros);
  // The sign covers the minutes as well: -01:30 is -(3600 + 1800) = -5400 seconds, held in
  // microseconds.
  EXPECT_EQ(*d->offset_micros, -5400LL * 1000000);
  auto naive = parse_exemption_date("1999-12-31");
  ASSERT_TRUE(naive);
  // No offset is kept apart from an offset of zero, since a naive value takes the zone of the scan
  // time.
  EXPECT_FALSE(naive->offset_micros);
  EXPECT_EQ(naive->local_micros, Timestamp::naive(1999, 12, 31).local_micros());
}
}  // namespace
