/*
 * Checks two evidence gates, one weighing metric datapoints and one weighing resource age against
 * an observation window, by everything each returns: verdict, observed and expected amounts,
 * coverage ratio and explanatory sentence. Each gate gets one worked sentence and then a table of
 * edge cases. The tables hold only the varying head of a sentence and append a shared tail, and
 * the text is compared exactly, so rounding and punctuation are pinned too. A last test swaps
 * which of the two times lacks an offset.
 */
#include "drossmark/core/evidence_grade.hpp"

#include <gtest/gtest.h>

namespace drossmark::core::evidence_grade {
namespace {

// Starts with a space because it is joined straight onto a head that ends in a closing
// parenthesis.
const std::string DENSITY_TAIL =
    " required for HIGH confidence — this likely reflects a recently-deployed resource or a metric gap, not "
    "genuine under-utilisation.";
const std::string AGE_TAIL =
    " required for HIGH confidence — there is not yet enough history to distinguish 'genuinely idle' from "
    "'newly deployed'.";

TEST(SampleDensity, WorkedExampleSentence) {
  // No minimum is passed, so the default of 50% applies. 14 × 24 gives 336 expected and half of
  // that is 168; 2 / 336 is about 0.6%, which prints as 1%.
  auto r = assess_sample_density(2, 14, 24);
  EXPECT_FALSE(r.is_sufficient);
  EXPECT_EQ(r.observed, 2.0);
  EXPECT_EQ(r.expected, 336.0);
  EXPECT_DOUBLE_EQ(r.coverage_ratio, 2.0 / 336.0);
  EXPECT_EQ(
      r.reason,
      "Only 2 CloudWatch datapoint(s) over a 14-day window; expected ~336 (24/day × 14d). Coverage 1% is "
      "below the 50% minimum (168 datapoints)" +
          DENSITY_TAIL);
}

TEST(SampleDensity, Table) {
  struct Case {
    long long count, days, per_day;
    double min;
    bool sufficient;
    double expected, ratio;
    std::string reason_head;  // "" when sufficient
  };
  // A window or daily rate of zero or less expects nothing, so coverage is 1 whatever the count.
  // The minimum is inclusive (168 of 336 passes) and the ratio is not capped (400 of 336 stays
  // above 1). In the 0.29 row, 0.29 × 100 lands just under 29 in a double, so the percentage
  // prints as 28% while the datapoint count beside it is 29.
  const Case cases[] = {
      {5, 0, 24, 0.5, true, 0.0, 1.0, ""},
      {0, -3, 24, 0.5, true, 0.0, 1.0, ""},
      {7, 14, 0, 0.5, true, 0.0, 1.0, ""},
      {0, 14, -1, 0.5, true, 0.0, 1.0, ""},
      {168, 14, 24, 0.5, true, 336.0, 0.5, ""},
      {400, 14, 24, 0.5, true, 336.0, 400.0 / 336.0, ""},
      {0, 1, 1, 0.0, true, 1.0, 0.0, ""},
      {0, 14, 24, 0.5, false, 336.0, 0.0,
       "Only 0 CloudWatch datapoint(s) over a 14-day window; expected ~336 (24/day × 14d). Coverage 0% is "
       "below "
       "the 50% minimum (168 datapoints)"},
      {10, 100, 1, 0.29, false, 100.0, 0.1,
       "Only 10 CloudWatch datapoint(s) over a 100-day window; expected ~100 (1/day × 100d). Coverage 10% is "
       "below the 28% minimum (29 datapoints)"},
      // 0.125 prints as 12% (ties to even on the exact double).
      {1, 8, 1, 0.5, false, 8.0, 0.125,
       "Only 1 CloudWatch datapoint(s) over a 8-day window; expected ~8 (1/day × 8d). Coverage 12% is below "
       "the "
       "50% minimum (4 datapoints)"},
  };
  for (const auto& c : cases) {
    auto r = assess_sample_density(c.count, c.days, c.per_day, c.min);
    // The minimum is left out of the label: rows differing only in it would be indistinguishable
    // in a failure message.
    const std::string label =
        std::to_string(c.count) + "/" + std::to_string(c.days) + "x" + std::to_string(c.per_day);
    EXPECT_EQ(r.is_sufficient, c.sufficient) << label;
    EXPECT_EQ(r.observed, static_cast<double>(c.count)) << label;
    EXPECT_EQ(r.expected, c.expected) << label;
    EXPECT_DOUBLE_EQ(r.coverage_ratio, c.ratio) << label;
    // A sufficient result must carry an empty reason, not merely a different sentence.
    EXPECT_EQ(r.reason, c.reason_head.empty() ? "" : c.reason_head + DENSITY_TAIL) << label;
  }
}

TEST(ResourceAge, WorkedExampleSentence) {
  const Timestamp scan = Timestamp::utc(2025, 3, 1, 12);
  // Half days survive: the age is not cut to whole days. 2.5 / 14 is 17.9%, printed as 18%, and
  // half the window is 7.0 days.
  auto r = assess_resource_age(scan.plus_seconds(-2.5 * 86400), scan, 14);
  EXPECT_FALSE(r.is_sufficient);
  EXPECT_EQ(r.observed, 2.5);
  EXPECT_EQ(r.expected, 14.0);
  EXPECT_DOUBLE_EQ(r.coverage_ratio, 2.5 / 14);
  EXPECT_EQ(
      r.reason,
      "Resource is only 2.5 day(s) old, but the rule relies on a 14-day observation window. Coverage 18% is "
      "below the 50% minimum (7.0 days)" +
          AGE_TAIL);
}

TEST(ResourceAge, Table) {
  const Timestamp scan = Timestamp::utc(2025, 3, 1, 12);
  struct Case {
    const char* name;
    // Empty when the creation time is unknown. The gate then passes, reporting the full window as
    // the observed age.
    std::optional<Timestamp> created;
    long long days;
    double min;
    bool sufficient;
    double observed, ratio;
    std::string reason_head;
  };
  // A creation time after the scan gives age 0, not a negative one. A zero window takes coverage
  // as 1 instead of dividing by zero, but that 1 is still held against the minimum, so 1.5 fails.
  const Case cases[] = {
      {"no timestamp", std::nullopt, 14, 0.5, true, 14.0, 1.0, ""},
      {"30 days old", scan.plus_days(-30), 14, 0.5, true, 30.0, 30.0 / 14, ""},
      {"exactly half the window", scan.plus_days(-7), 14, 0.5, true, 7.0, 0.5, ""},
      {"after the scan time", scan.plus_days(2), 14, 0.5, false, 0.0, 0.0,
       "Resource is only 0.0 day(s) old, but the rule relies on a 14-day observation window. Coverage 0% is "
       "below "
       "the 50% minimum (7.0 days)"},
      {"naive timestamp read as UTC", Timestamp::naive(2025, 2, 28, 12), 14, 0.5, false, 1.0, 1.0 / 14,
       "Resource is only 1.0 day(s) old, but the rule relies on a 14-day observation window. Coverage 7% is "
       "below "
       "the 50% minimum (7.0 days)"},
      // 14:00+02:00 is 12:00 UTC: exactly one day before the scan.
      {"offset compared as an instant",
       Timestamp::from_local_micros(Timestamp::naive(2025, 2, 28, 14).local_micros(), 7200), 14, 0.5, false,
       1.0, 1.0 / 14,
       "Resource is only 1.0 day(s) old, but the rule relies on a 14-day observation "
       "window. Coverage 7% is below the 50% minimum (7.0 days)"},
      {"zero window", scan.plus_days(-1), 0, 0.5, true, 1.0, 1.0, ""},
      {"zero window, fraction above 1", scan.plus_days(-1), 0, 1.5, false, 1.0, 1.0,
       "Resource is only 1.0 day(s) old, but the rule relies on a 0-day observation window. Coverage 100% is "
       "below "
       "the 150% minimum (0.0 days)"},
  };
  for (const auto& c : cases) {
    auto r = assess_resource_age(c.created, scan, c.days, c.min);
    EXPECT_EQ(r.is_sufficient, c.sufficient) << c.name;
    EXPECT_DOUBLE_EQ(r.observed, c.observed) << c.name;
    EXPECT_EQ(r.expected, static_cast<double>(c.days)) << c.name;
    EXPECT_DOUBLE_EQ(r.coverage_ratio, c.ratio) << c.name;
    EXPECT_EQ(r.reason, c.reason_head.empty() ? "" : c.reason_head + AGE_TAIL) << c.name;
  }
}

TEST(ResourceAge, NaiveScanTimeAgainstAwareTimestamp) {
  // The reverse of the naive row in the table: here the scan time has no offset and is read as
  // UTC, giving exactly ten days.
  auto r = assess_resource_age(Timestamp::utc(2025, 1, 1), Timestamp::naive(2025, 1, 11), 10);
  EXPECT_TRUE(r.is_sufficient);
  EXPECT_EQ(r.observed, 10.0);
}

}  // namespace
}  // namespace drossmark::core::evidence_grade
