/*
 * Pins the exact text and rounding that the number helpers give, by comparing results with literal
 * values. Most tests run a table of cases through one loop, so a new case is a new row. No test
 * leaves state behind for another.
 */
#include "drossmark/util/numbers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using drossmark::Json;

// Ties are judged on the stored double, not on the decimal as typed. 0.125 is exact, so it is a
// real tie and goes to the even 0.12, while 2.675 is stored slightly low and gives 2.67. A
// negative n rounds left of the point: 1250 ties down to 1200, 1250.0001 goes up to 1300.
TEST(RoundHalfEven, ExactDoubleTiesToEven) {
  struct Case {
    double x;
    int n;
    double want;
  };
  const Case cases[] = {
      {0.125, 2, 0.12},   {0.375, 2, 0.38},     {2.675, 2, 2.67},     {1.05 * 0.7, 2, 0.73},
      {-0.125, 2, -0.12}, {0.5, 0, 0.0},        {1.5, 0, 2.0},        {-2.5, 0, -2.0},
      {1250.0, -2, 1200.0}, {1350.0, -2, 1400.0}, {1250.0001, -2, 1300.0}, {123.456, 1, 123.5},
  };
  for (const auto& c : cases) EXPECT_EQ(drossmark::round_half_even(c.x, c.n), c.want) << c.x << " " << c.n;
  // NaN never equals itself, so it cannot be a row in the table.
  EXPECT_TRUE(std::isnan(drossmark::round_half_even(std::nan(""), 2)));
}

TEST(FloatText, ShortestRoundTripLikeRepr) {
  struct Case {
    double x;
    const char* want;
  };
  // The switch to exponent form is pinned from both sides: 9999999999999998.0 stays positional and
  // 1e16 does not, 0.0001 stays and 5e-05 does not. Comparing text also tells -0.0 from 0.0, which
  // == on doubles would miss.
  const Case cases[] = {
      {40.0, "40.0"},
      {100000.0, "100000.0"},
      {1e16, "1e+16"},
      {5e-05, "5e-05"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.6500000000000001, "1.6500000000000001"},  // not the same double as 1.65
      {1.65, "1.65"},
      {1234567890123456.0, "1234567890123456.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {0.0001, "0.0001"},
      {-1.5e-07, "-1.5e-07"},
      {1.5e20, "1.5e+20"},
      {1.23e-18, "1.23e-18"},
      {123.456, "123.456"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.05 * 0.7, "0.735"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(drossmark::float_text(c.x), c.want);
}

TEST(ValueText, ScalarsAndContainers) {
  EXPECT_EQ(drossmark::value_text(Json(3)), "3");
  EXPECT_EQ(drossmark::value_text(Json(-3)), "-3");
  // The number's JSON type decides the text, so 3.0 keeps its point where the integer 3 has none.
  EXPECT_EQ(drossmark::value_text(Json(3.0)), "3.0");
  EXPECT_EQ(drossmark::value_text(Json(true)), "True");
  EXPECT_EQ(drossmark::value_text(Json(false)), "False");
  EXPECT_EQ(drossmark::value_text(Json(nullptr)), "None");
  EXPECT_EQ(drossmark::value_text(Json("a \"b\"")), "a \"b\"");
  EXPECT_EQ(drossmark::value_text(Json::parse(R"({"a":[1,2.5]})")), R"({"a": [1, 2.5]})");
}

TEST(MoneyText, GroupsAndRoundsWithoutLocale) {
  struct Case {
    double x;
    const char* want;
  };
  // Rounding comes before grouping: 999.995 carries into a fourth digit and so gains a comma.
  const Case cases[] = {
      {1234.561, "1,234.56"}, {-5, "-5.00"},        {1234567.891, "1,234,567.89"}, {999.995, "1,000.00"},
      {0.005, "0.01"},        {0.125, "0.12"},      {-1234.5, "-1,234.50"},        {0, "0.00"},
      {100, "100.00"},        {123456, "123,456.00"},
  };
  for (const auto& c : cases) EXPECT_EQ(drossmark::money_text(c.x), c.want) << c.x;
}

TEST(FixedText, PrintfDigits) {
  EXPECT_EQ(drossmark::fixed_text(2.675, 2), "2.67");
  EXPECT_EQ(drossmark::fixed_text(0.5, 0), "0");
  // 1e20 exceeds the 64-bit integer range, so a conversion through such an integer would fail
  // here.
  EXPECT_EQ(drossmark::fixed_text(1e20, 1), "100000000000000000000.0");
  EXPECT_EQ(drossmark::fixed_text(-std::nan(""), 2), "nan");
}
