#include "drossmark/util/screen_text.hpp"

#include <cstdint>

namespace drossmark {
namespace {

constexpr std::uint32_t ESC = 0x1B;
constexpr std::uint32_t BEL = 0x07;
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

bool is_bidi_control(std::uint32_t cp) {
  return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E || cp == 0x200F ||
         cp == 0x061C;
}

// What an escape sequence is, by the byte after ESC (or by its C1 introducer, minus 0x40).
enum class Sequence { Csi, String, Short };

Sequence kind_after(std::uint32_t introducer) {
  if (introducer == '[') return Sequence::Csi;
  // OSC, DCS, SOS, PM, APC run to their terminator.
  if (introducer == ']' || introducer == 'P' || introducer == 'X' || introducer == '^' || introducer == '_')
    return Sequence::String;
  return Sequence::Short;
}

}  // namespace

namespace {
std::string screened(std::string_view text, bool single_line) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  // Skips the body of a sequence whose introducer has been read; `i` is on the body's first byte.
  auto skip = [&](Sequence kind) {
    if (kind == Sequence::Csi) {
      // Parameter and intermediate bytes, then one final byte; any other byte ends the sequence and
      // is judged by itself.
      while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c <= 0x3F) {
          ++i;
        } else {
          if (c >= 0x40 && c <= 0x7E) ++i;
          return;
        }
      }
      return;
    }
    // A string ends at BEL, ST (ESC \) or the C1 ST (U+009C); an unterminated one runs to the end.
    while (i < text.size()) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c == BEL) {
        ++i;
        return;
      }
      if (c == ESC) {
        i += (i + 1 < text.size() && text[i + 1] == '\\') ? 2 : 1;
        return;
      }
      if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x9C) {
        i += 2;
        return;
      }
      ++i;
    }
  };
  while (i < text.size()) {
    std::uint32_t cp;
    std::size_t len;
    if (!decode(text, i, cp, len)) {
      out += REPLACEMENT;
      i += len;
      continue;
    }
    if (cp == ESC) {
      ++i;
      if (i >= text.size()) break;
      const auto next = static_cast<unsigned char>(text[i]);
      if (next < 0x20 || next >= 0x7F) continue;  // a lone ESC: what follows is judged by itself
      ++i;
      const Sequence kind = kind_after(next);
      if (kind == Sequence::Short) {
        // "ESC c", "ESC 7", or intermediates then a final byte ("ESC ( B").
        if (next <= 0x2F) {
          while (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x20 &&
                 static_cast<unsigned char>(text[i]) <= 0x2F)
            ++i;
          if (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x30 &&
              static_cast<unsigned char>(text[i]) <= 0x7E)
            ++i;
        }
        continue;
      }
      skip(kind);
      continue;
    }
    if (cp >= 0x80 && cp <= 0x9F) {
      i += len;
      // CSI, OSC, DCS, SOS, PM and APC have C1 forms too.
      const std::uint32_t seven_bit = cp - 0x40;
      if (cp == 0x9B || cp == 0x9D || cp == 0x90 || cp == 0x98 || cp == 0x9E || cp == 0x9F)
        skip(kind_after(seven_bit));
      continue;
    }
    if (single_line && (cp < 0x20 || cp == 0x7F)) {
      static const char* const HEX = "0123456789abcdef";
      out += cp == '\n' ? "\\n" : cp == '\r' ? "\\r" : cp == '\t' ? "\\t" : "";
      if (cp != '\n' && cp != '\r' && cp != '\t') out += std::string("\\x") + HEX[cp >> 4] + HEX[cp & 0xF];
      i += len;
      continue;
    }
    if ((cp < 0x20 && cp != '\n' && cp != '\t') || cp == 0x7F || is_bidi_control(cp)) {
      i += len;
      continue;
    }
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}
}  // namespace

std::string screen_text(std::string_view text) { return screened(text, false); }

std::string screen_line(std::string_view text) { return screened(text, true); }

}  // namespace drossmark
