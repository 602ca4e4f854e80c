#include "drossmark/util/screen_text.hpp"

#include <cstdint>

namespace drossmark {
namespace {

constexpr std::uint32_t ESC = 0x1B;
constexpr const char* REPLACEMENT = "\xEF\xBF\xBD";

// Decodes one UTF-8 sequence at `i`; an invalid or overlong one yields nothing and a length of 1.
bool decode(std::string_view s, std::size_t i, std::uint32_t& cp, std::size_t& len) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  len = 1;
  if (c < 0x80) {
    cp = c;
    return true;
  }
  std::size_t n;
  std::uint32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (i + n > s.size()) return false;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  len = n;
  return true;
}

// Marks that change the direction of the text around them (embeddings, overrides, isolates, the
// implicit marks) and the Unicode line and paragraph separators, which some terminals break a line at.
bool is_direction_or_separator(std::uint32_t cp) {
  return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E || cp == 0x200F ||
         cp == 0x061C || cp == 0x2028 || cp == 0x2029;
}

constexpr const char* HEX = "0123456789abcdef";

std::string hex_escape(std::uint32_t cp) {  // "\x07" for a C0 control or DEL
  return std::string("\\x") + HEX[(cp >> 4) & 0xF] + HEX[cp & 0xF];
}
std::string unicode_escape(std::uint32_t cp) {  // "\u202e"
  return std::string("\\u") + HEX[(cp >> 12) & 0xF] + HEX[(cp >> 8) & 0xF] + HEX[(cp >> 4) & 0xF] + HEX[cp & 0xF];
}

std::string screened(std::string_view text, bool single_line) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t cp;
    std::size_t len;
    if (!decode(text, i, cp, len)) {
      out += REPLACEMENT;
      i += len;
      continue;
    }
    i += len;
    // What a terminal would obey is shown, never obeyed and never dropped: dropping a character
    // changes what the text says without a trace (a dropped override leaves a name that reads as
    // another), and an escape sequence dropped whole would hide the text after it. ESC and the C1
    // controls (which can begin a sequence too) are written out, and what follows them is ordinary
    // text that stays in view.
    if (cp == ESC) {
      out += "\\x1b";
      continue;
    }
    if (cp >= 0x80 && cp <= 0x9F) {
      out += unicode_escape(cp);
      continue;
    }
    if (cp == '\n' || cp == '\t') {
      if (single_line)
        out += cp == '\n' ? "\\n" : "\\t";
      else
        out += static_cast<char>(cp);
      continue;
    }
    if (cp == '\r') {  // returns to the line's start: what follows would be written over it
      out += "\\r";
      continue;
    }
    if (cp < 0x20 || cp == 0x7F) {
      out += hex_escape(cp);
      continue;
    }
    if (is_direction_or_separator(cp)) {
      out += unicode_escape(cp);
      continue;
    }
    out.append(text.substr(i - len, len));
  }
  return out;
}
}  // namespace

std::string screen_text(std::string_view text) { return screened(text, false); }

std::string screen_line(std::string_view text) { return screened(text, true); }

}  // namespace drossmark
