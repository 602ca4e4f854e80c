/*
 * Filters a byte string in one pass, matching the unwanted characters by their UTF-8 bytes instead
 * of decoding the text.
 */
#include "drossmark/util/page_text.hpp"

namespace drossmark {
std::string without_controls_and_bidi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) continue;
    // Reading past the end gives 0, which matches none of the ranges below, so a sequence cut off
    // at the end is kept.
    const auto next = [&](std::size_t k) {
      return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
    };
    // C1 controls: U+0080-U+009F, encoded C2 80-C2 9F.
    if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {
      ++i;
      continue;
    }
    // U+202A-U+202E (E2 80 AA-AE) and U+2066-U+2069 (E2 81 A6-A9).
    if (c == 0xE2 && ((next(1) == 0x80 && next(2) >= 0xAA && next(2) <= 0xAE) ||
                      (next(1) == 0x81 && next(2) >= 0xA6 && next(2) <= 0xA9))) {
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}
}  // namespace drossmark
