/*
 * Checks the price arithmetic with exact double comparisons, so a change in rounding or in the
 * order of operations shows up as a failure. The estimator cases cover a percentage discount and a
 * monthly price found by key, region and variant, then multiplied by quantity. The decay cases
 * turn a monthly price and an idle-since time into the cost accrued up to a scan.
 */
#include "drossmark/pricing/cost_estimator.hpp"

#include <gtest/gtest.h>

#include "drossmark/pricing/decay.hpp"
#include "drossmark/util/numbers.hpp"

using drossmark::Timestamp;
using drossmark::pricing::cost_estimator::CostEstimator;
using drossmark::pricing::decay::CostDecayCurveCalculator;

TEST(CostEstimator, DiscountIsAPercentageOffTheListAmount) {
  EXPECT_EQ(CostEstimator().apply_discount(123.456), 123.456);
  CostEstimator thirty(30);
  EXPECT_EQ(thirty.apply_discount(1.05), 1.05 * 0.7);
  // apply_discount leaves its result unrounded. A decimal tie at 0.735 would go to the even 0.74;
  // 0.73 is expected because the binary product falls just below the tie.
  EXPECT_EQ(drossmark::round_half_even(thirty.apply_discount(1.05), 2), 0.73);
  EXPECT_EQ(CostEstimator(12.5).apply_discount(200.0), 175.0);
  EXPECT_EQ(thirty.apply_discount(0.0), 0.0);
  // The accepted range is 0 up to but not including 100. NaN needs its own case because it
  // compares false with both bounds.
  for (double bad : {-1.0, 100.0, 250.0, std::nan("")}) EXPECT_THROW(CostEstimator{bad}, std::invalid_argument);
}

TEST(CostEstimator, PricesVolumesAndLogStorageFromTheSnapshot) {
  CostEstimator estimator;
  struct Case {
    const char* key;
    const char* region;
    const char* variant;
    double quantity;
    std::optional<double> monthly;
  };
  const Case cases[] = {
      {"ec2_volume", "us-east-1", "gp2", 100, 10.0},
      {"ec2_volume", "us-east-1", "gp3", 100, 8.0},
      {"ec2_volume", "eu-central-1", "gp2", 20, 0.119 * 20},
      {"ec2_volume", "us-east-1", "io2", 10, 1.25},
      {"cloudwatch_log_group", "us-east-1", "storage_per_gb_month", 2.5, 0.03 * 2.5},
      {"ec2_volume", "us-east-1", "gp2", 0, 0.0},
      {"ec2_volume", "us-east-1", "gp9", 100, std::nullopt},   // unknown type: no price, not zero
      {"ec2_volume", "mars-north-1", "gp2", 100, std::nullopt},
      {"ec2_volume", "us-east-1", "gp2", -5, std::nullopt},    // never negative
      {"no_such_key", "us-east-1", "gp2", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "/" + c.variant + "/" + c.region);
    EXPECT_EQ(estimator.estimate_monthly_waste(c.key, c.region, c.variant, c.quantity), c.monthly);
  }
}

TEST(CostDecayCurve, AccruesLinearlyByCalendarDays) {
  CostDecayCurveCalculator calc;
  const Timestamp scan = Timestamp::utc(2025, 3, 1);
  struct Case {
    double monthly;
    Timestamp since;
    double expected;
  };
  // A month counts as 365.25 / 12 = 30.4375 days, and results are rounded to cents: 15 days at
  // 10.0 a month give 4.928, so 4.93.
  const Case cases[] = {
      {30.4375, scan.plus_days(-1), 1.0},
      {100.0, scan.plus_days(-30.4375), 100.0},
      {100.0, scan.plus_days(-365.25), 1200.0},
      {10.0, scan.plus_days(-45), 14.78},      // 10 * 45 / 30.4375 = 14.7844...
      {10.0, scan.plus_seconds(3600), 0.0},    // idle since after the scan: nothing yet
      {0.0, scan.plus_days(-90), 0.0},
      {-5.0, scan.plus_days(-90), 0.0},
      {10.0, Timestamp::naive(2025, 2, 14), 4.93},  // no offset: read as UTC (15 days)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since.isoformat());
    EXPECT_EQ(calc.calculate_cumulative_waste(c.monthly, c.since, scan), c.expected);
  }
}
