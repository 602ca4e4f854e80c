#pragma once
// Texts made of other texts.
#include <string>
#include <string_view>
#include <vector>

namespace drossmark {
// An operation's snake_case SDK name as AWS spells it: "describe_log_groups" -> "DescribeLogGroups".
inline std::string pascal_case(std::string_view snake) {
  std::string out;
  bool upper = true;
  for (const char c : snake) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

// The items with `sep` between each two: {"a", "b"}, ", " -> "a, b"; none -> "".
inline std::string joined_text(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// Whether the text is an AWS account id as AWS writes every one: exactly twelve ASCII digits.
inline bool is_account_id(std::string_view text) {
  if (text.size() != 12) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// The text with ASCII letters in lower case (tag keys and values are compared so; other bytes kept).
inline std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
}  // namespace drossmark
