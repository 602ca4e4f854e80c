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
}  // namespace drossmark
