#include "drossmark/remediation/sanitize.hpp"

#include <array>

#include "drossmark/util/screen_text.hpp"

namespace drossmark::remediation::sanitize {
namespace {
// Built once; a table look-up per character instead of a regular expression per call.
constexpr std::array<bool, 256> make_table() {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : std::string_view("-_.:/ ")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> SAFE = make_table();
}  // namespace

bool is_safe_char(char c) {
  return SAFE[static_cast<unsigned char>(c)];
}

bool starts_with_uri_scheme(std::string_view value) {
  // The prefixes the AWS CLI reads parameter values through (lower case, as it compares them).
  for (std::string_view scheme : {"file://", "fileb://", "http://", "https://"})
    if (value.starts_with(scheme)) return true;
  return false;
}

std::string sanitize_shell_arg(std::string_view value) {
  std::string out;
  out.reserve(std::min(value.size(), MAX_LEN));
  // Removal first, then the cut: the limit counts kept characters only. Every byte of a multi-byte
  // UTF-8 character lies outside the set, so non-ASCII letters vanish whole.
  for (char c : value) {
    if (!is_safe_char(c)) continue;
    out.push_back(c);
    if (out.size() == MAX_LEN) break;
  }
  return out;
}
std::string sanitize_shell_arg(const std::string& value) {
  return sanitize_shell_arg(std::string_view(value));
}
std::string sanitize_shell_arg(const char* value) {
  return value ? sanitize_shell_arg(std::string_view(value)) : std::string();
}
std::string sanitize_shell_arg(const std::optional<std::string>& value) {
  return value ? sanitize_shell_arg(std::string_view(*value)) : std::string();
}
std::string sanitize_shell_arg(std::nullopt_t) {
  return {};
}

std::string comment_text(std::string_view value) {
  return screen_line(value);
}

PlacedArg place_shell_arg(std::string_view value) {
  PlacedArg out;
  out.sanitized = sanitize_shell_arg(value);
  out.altered = out.sanitized != value;
  out.leading_dash = out.sanitized.starts_with('-');
  // Judged on the cleaned text: that is what the CLI would receive.
  out.uri_scheme = starts_with_uri_scheme(out.sanitized);
  out.changed = out.altered || out.leading_dash || out.uri_scheme;
  // The set holds no single quote, so wrapping in single quotes is always a single shell word.
  const bool quote = out.sanitized.find(' ') != std::string::npos || out.sanitized.starts_with('-');
  out.text = quote ? "'" + out.sanitized + "'" : out.sanitized;
  return out;
}
std::string PlacedArg::as_option(std::string_view option) const {
  std::string word = "--" + std::string(option) + "=" + sanitized;
  return sanitized.find(' ') != std::string::npos ? "'" + word + "'" : word;
}
PlacedArg place_shell_arg(const std::string& value) {
  return place_shell_arg(std::string_view(value));
}
PlacedArg place_shell_arg(const char* value) {
  return place_shell_arg(value ? std::string_view(value) : std::string_view());
}
PlacedArg place_shell_arg(const std::optional<std::string>& value) {
  return place_shell_arg(value ? std::string_view(*value) : std::string_view());
}

}  // namespace drossmark::remediation::sanitize
