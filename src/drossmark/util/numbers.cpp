/*
 * Turns doubles, JSON scalars and counts into report text, and rounds doubles by way of their
 * decimal digits. fixed_text prints for both the rounding and the money functions, so they work
 * from the same snprintf digits. round_half_even parses that text back for decimals, and hands
 * tens and hundreds to round_to_tens, which rounds on the digit string itself. float_text takes
 * its digits from std::to_chars instead and only lays them out.
 */
#include "drossmark/util/numbers.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace drossmark {
namespace {

// Exact decimal expansion of a finite double (glibc prints every digit), used for rounding to
// tens/hundreds where printf has no precision to offer.
std::string exact_decimal(double x) {
  // No finite double needs more than 1074 decimals, so 1100 cuts nothing off and a tie can be told
  // from a value just above it.
  return fixed_text(x, 1100);
}

// Round |x| to a multiple of 10^(-ndigits) for ndigits < 0, ties to even, on the exact value.
double round_to_tens(double x, int ndigits) {
  std::string s = exact_decimal(std::fabs(x));
  std::string::size_type dot = s.find('.');
  std::string ip = s.substr(0, dot);
  std::string frac = s.substr(dot + 1);
  auto keep = static_cast<std::string::size_type>(-ndigits);
  if (ip.size() < keep) ip.insert(0, keep - ip.size() + 1, '0');
  std::string head = ip.substr(0, ip.size() - keep);
  std::string tail = ip.substr(ip.size() - keep) + frac;
  bool up = false;
  if (tail[0] > '5') {
    up = true;
  } else if (tail[0] == '5') {
    bool rest_nonzero = tail.find_first_not_of('0', 1) != std::string::npos;
    // An exact tie goes up only when the last kept digit is odd: to hundreds, 250 becomes 200 and
    // 350 becomes 400, while 250.5 has a nonzero rest and becomes 300.
    up = rest_nonzero || ((head.back() - '0') % 2 == 1);
  }
  // The carry runs leftwards through nines: 996 to tens has head 99, which turns to 00 and then
  // gains a 1, giving the text 1000.
  if (up) {
    int i = static_cast<int>(head.size()) - 1;
    while (i >= 0 && head[static_cast<size_t>(i)] == '9') head[static_cast<size_t>(i--)] = '0';
    if (i < 0)
      head.insert(0, 1, '1');
    else
      head[static_cast<size_t>(i)]++;
  }
  std::string text = head + std::string(keep, '0');
  double r = std::strtod(text.c_str(), nullptr);
  return std::signbit(x) ? -r : r;
}

}  // namespace

double round_half_even(double x, int ndigits) {
  if (!std::isfinite(x)) return x;
  if (ndigits < 0) return round_to_tens(x, ndigits);
  // printf rounds the exact binary value, ties to even: the same digits a report shows.
  std::string text = fixed_text(x, ndigits);
  return std::strtod(text.c_str(), nullptr);
}

std::string float_text(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  if (x == 0.0) return std::signbit(x) ? "-0.0" : "0.0";

  // Shortest round-trip digits in scientific form, e.g. "1.5e+20", "4e+01".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  std::string::size_type e = sci.find('e');
  int exponent = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;

  std::string out = negative ? "-" : "";
  // With digits 15, exponent 20 gives 1.5e+20, exponent 1 gives 15.0, exponent 0 gives 1.5 and
  // exponent -4 gives 0.00015.
  if (exponent < -4 || exponent >= 16) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp_buf[16];
    std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += exp_buf;
  } else if (exponent >= 0) {
    auto int_len = static_cast<std::string::size_type>(exponent) + 1;
    if (digits.size() <= int_len) {
      out += digits + std::string(int_len - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  } else {
    out += "0." + std::string(static_cast<std::string::size_type>(-exponent - 1), '0') + digits;
  }
  return out;
}

std::string value_text(const Json& v) {
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  // Unsigned comes first because is_number_integer is true for unsigned values too, and one above
  // the signed 64-bit maximum would come out negative.
  if (v.is_number_unsigned()) return std::to_string(v.get<unsigned long long>());
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number_float()) return float_text(v.get<double>());
  if (v.is_string()) return v.get<std::string>();
  return json_text(v, JsonStyle::Spaced);
}

std::string fixed_text(double x, int ndigits) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  // printf reads a negative precision as none given and would print six decimals.
  if (ndigits < 0) ndigits = 0;
  // At most 309 integer digits, a sign and a point before the decimals.
  std::string out(static_cast<size_t>(ndigits) + 320, '\0');
  int len = std::snprintf(out.data(), out.size(), "%.*f", ndigits, x);
  out.resize(static_cast<size_t>(len));
  return out;
}

std::string money_text(double x) {
  std::string fixed = fixed_text(x, 2);
  if (!std::isfinite(x)) return fixed;
  std::string sign;
  // The sign is set aside so that only digits are counted below; left in, -123.00 would become
  // -,123.00.
  if (fixed[0] == '-') {
    sign = "-";
    fixed.erase(0, 1);
  }
  std::string::size_type dot = fixed.find('.');
  std::string ip = fixed.substr(0, dot);
  std::string grouped;
  for (std::string::size_type i = 0; i < ip.size(); ++i) {
    if (i > 0 && (ip.size() - i) % 3 == 0) grouped += ',';
    grouped += ip[i];
  }
  return sign + grouped + fixed.substr(dot);
}

std::string counted_text(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace drossmark
