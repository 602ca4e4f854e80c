#pragma once
// Texts made of other texts.
#include <string>
#include <string_view>
#include <vector>

namespace drossmark {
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
}  // namespace drossmark
