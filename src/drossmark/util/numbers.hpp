#pragma once
// Number texts and rounding exactly as the reports and stored documents expect them.
#include <cstddef>
#include <string>
#include <string_view>

#include "drossmark/util/json.hpp"

namespace drossmark {
// Nearest n-decimal value to the exact double, exact ties to the even digit: 0.125 -> 0.12,
// 2.675 -> 2.67 (its double lies below the tie). The result stays a double.
double round_half_even(double x, int ndigits);

// Shortest round-trip digits; plain notation for 1e-4 <= |x| < 1e16, otherwise "1e-05" / "1e+16";
// integral values keep ".0" ("40.0"); "nan", "inf", "-inf".
std::string float_text(double x);

// Text of a JSON scalar as the reports print it: ints as ints, floats by float_text, strings as they
// are, "True"/"False"/"None"; arrays and objects as spaced JSON text.
std::string value_text(const Json& v);

// Thousands separators and two decimals, no locale: 1234.561 -> "1,234.56", -5 -> "-5.00".
std::string money_text(double x);

// The count and its noun: "1 region", "3 regions".
std::string counted_text(std::size_t n, std::string_view one, std::string_view many);

// "%.Nf"-style fixed text with round-half-even on the exact double (what printf does).
std::string fixed_text(double x, int ndigits);
}  // namespace drossmark
