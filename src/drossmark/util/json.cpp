#include "drossmark/util/json.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "drossmark/util/numbers.hpp"
#include "drossmark/util/utf8.hpp"

namespace drossmark {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i. A malformed byte
// becomes U+FFFD (one byte consumed) so the output stays valid ASCII JSON.
unsigned next_code_point(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  unsigned cp;
  std::size_t n;
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    cp = b0 & 0x1F;
    n = 1;
  } else if ((b0 & 0xF0) == 0xE0) {
    cp = b0 & 0x0F;
    n = 2;
  } else if ((b0 & 0xF8) == 0xF0) {
    cp = b0 & 0x07;
    n = 3;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (i + n >= s.size()) {  // truncated sequence
    ++i;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k <= n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  static const unsigned min_for_len[] = {0, 0x80, 0x800, 0x10000};
  if (cp < min_for_len[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += n + 1;
  return cp;
}

void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Whether a byte is written as it is: printable ASCII other than the quote and the backslash.
bool plain_byte(unsigned char c) {
  return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
}

// The blocks a string is scanned in for bytes to escape, and the mask of those bytes in a block: bit
// k (SSE2), or the high bit of byte k (eight bytes in a word), is set when byte k is not plain.
#if defined(__SSE2__)
constexpr std::size_t kBlock = 16;

unsigned escape_mask(const char* p) {
  // Signed bytes: 0x80 to 0xFF are negative, so "below 0x20" takes them along with the control bytes.
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i escaped = _mm_or_si128(
      _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8('"'))),
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F))));
  return static_cast<unsigned>(_mm_movemask_epi8(escaped));
}

std::size_t first_escape(unsigned mask) {
  return static_cast<std::size_t>(std::countr_zero(mask));
}
#else
constexpr std::size_t kBlock = 8;

// The word's terms: a byte with the high bit set (0x80 and above), a byte below 0x20, a byte equal to
// the quote, the backslash or DEL. A borrow can also mark a plain byte, but only one above a marked
// byte (the word holds the first byte lowest): the lowest marked byte is always the first to escape.
std::uint64_t escape_mask(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  const auto zero_bytes = [&](std::uint64_t v) { return (v - ones) & ~v & highs; };
  const std::uint64_t below_space = (w - 0x20 * ones) & ~w & highs;
  return (w & highs) | below_space | zero_bytes(w ^ ('"' * ones)) | zero_bytes(w ^ ('\\' * ones)) |
         zero_bytes(w ^ (0x7F * ones));
}

std::size_t first_escape(std::uint64_t mask) {
  return static_cast<std::size_t>(std::countr_zero(mask)) / 8;
}
#endif

// "\\u" and four lower-case hex digits at w; returns the end.
char* put_u(char* w, unsigned cp) {
  static constexpr char HEX[] = "0123456789abcdef";
  w[0] = '\\';
  w[1] = 'u';
  w[2] = HEX[(cp >> 12) & 0xF];
  w[3] = HEX[(cp >> 8) & 0xF];
  w[4] = HEX[(cp >> 4) & 0xF];
  w[5] = HEX[cp & 0xF];
  return w + 6;
}

// The letter of an ASCII byte's two-character escape, or 0 where it has none (written \\u00XX).
constexpr std::array<char, 128> kShortEscapes = [] {
  std::array<char, 128> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['\b'] = 'b';
  t['\f'] = 'f';
  return t;
}();

// The escape of the byte or code point at s[i] (which is not plain) at w; advances i, returns the end.
char* put_escape(char* w, std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    if (const char letter = kShortEscapes[b]) {
      w[0] = '\\';
      w[1] = letter;
      return w + 2;
    }
    return put_u(w, b);  // another control byte, or DEL
  }
  const unsigned cp = next_code_point(s, i);
  if (cp < 0x10000) return put_u(w, cp);
  const unsigned v = cp - 0x10000;  // beyond the basic plane: a surrogate pair
  return put_u(put_u(w, 0xD800 + (v >> 10)), 0xDC00 + (v & 0x3FF));
}

void write_string(std::string& out, std::string_view s) {
  // Stored findings are mostly long texts (scripts) that escape a byte in twenty or so (quotes, line
  // ends). Each block is copied whole and the cursor kept up to its first byte to escape, so a run of
  // plain bytes costs no call and no branch on its length. The writing goes through a cursor into room
  // made ahead (the string's size and an eighth), made larger when a step could pass its end: a step
  // writes at most a block and one escape of twelve bytes (a surrogate pair).
  constexpr std::size_t kStep = kBlock + 12;
  const char* const p = s.data();
  const std::size_t n = s.size();
  if (n < kBlock) {
    // Short texts (keys, names) make no room ahead, which could cost a short result an allocation.
    out += '"';
    for (std::size_t i = 0; i < n;) {
      if (plain_byte(static_cast<unsigned char>(p[i]))) {
        out += p[i++];
        continue;
      }
      char escape[12];
      out.append(escape, put_escape(escape, s, i));
    }
    out += '"';
    return;
  }
  std::size_t at = out.size();
  out.resize(at + s.size() + s.size() / 8 + kStep + 2);
  char* w = out.data() + at;
  char* limit = out.data() + out.size() - 1;  // the closing quote always fits
  *w++ = '"';
  std::size_t i = 0;
  while (i < n) {
    if (static_cast<std::size_t>(limit - w) < kStep) {
      at = static_cast<std::size_t>(w - out.data());
      out.resize(out.size() + out.size() / 2 + kStep);
      w = out.data() + at;
      limit = out.data() + out.size() - 1;
    }
    if (i + kBlock <= n) {
      const auto mask = escape_mask(p + i);
      std::memcpy(w, p + i, kBlock);
      if (!mask) {
        w += kBlock;
        i += kBlock;
        continue;
      }
      const std::size_t plain = first_escape(mask);
      w += plain;
      i += plain;
    } else if (plain_byte(static_cast<unsigned char>(p[i]))) {
      *w++ = p[i++];
      continue;
    }
    w = put_escape(w, s, i);
  }
  *w++ = '"';
  out.resize(static_cast<std::size_t>(w - out.data()));
}

// JSON has no NaN or infinity: a document holding "NaN" cannot be read back (by us, by any JSON
// reader), so a value that is no number is written as null, the absence it stands for.
void write_float(std::string& out, double x) {
  if (!std::isfinite(x)) out += "null";
  else out += float_text(x);
}

struct Writer {
  JsonStyle style;
  bool sort_keys;
  std::string& out;

  const char* item_sep() const { return style == JsonStyle::Spaced ? ", " : ","; }
  const char* key_sep() const { return style == JsonStyle::Compact ? ":" : ": "; }

  template <class Integer>
  void append_number(Integer n) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
  }

  void newline(int depth) {
    if (style != JsonStyle::Indent2) return;
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  }

  void write(const Json& v, int depth) {
    switch (v.type()) {
      case Json::value_t::null: out += "null"; break;
      case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
      case Json::value_t::number_integer: append_number(v.get<long long>()); break;
      case Json::value_t::number_unsigned: append_number(v.get<unsigned long long>()); break;
      case Json::value_t::number_float: write_float(out, v.get<double>()); break;
      case Json::value_t::string: write_string(out, v.get_ref<const std::string&>()); break;
      case Json::value_t::array: {
        if (v.empty()) {
          out += "[]";
          break;
        }
        out += '[';
        bool first = true;
        for (const auto& item : v) {
          if (!first) out += item_sep();
          first = false;
          newline(depth + 1);
          write(item, depth + 1);
        }
        newline(depth);
        out += ']';
        break;
      }
      case Json::value_t::object: {
        if (v.empty()) {
          out += "{}";
          break;
        }
        out += '{';
        bool first = true;
        const auto member = [&](const std::string& key, const Json& value) {
          if (!first) out += item_sep();
          first = false;
          newline(depth + 1);
          write_string(out, key);
          out += key_sep();
          write(value, depth + 1);
        };
        if (sort_keys) {
          std::vector<std::pair<const std::string*, const Json*>> items;
          for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
          std::stable_sort(items.begin(), items.end(),
                           [](const auto& a, const auto& b) { return *a.first < *b.first; });
          for (const auto& [key, value] : items) member(*key, *value);
        } else {
          // Insertion order: no list of the members to make for every object written.
          for (auto it = v.begin(); it != v.end(); ++it) member(it.key(), it.value());
        }
        newline(depth);
        out += '}';
        break;
      }
      case Json::value_t::binary:
      case Json::value_t::discarded: out += "null"; break;
    }
  }
};

const Json* member(const Json& obj, const std::string& key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

void append_json_text(std::string& out, const Json& value, JsonStyle style, bool sort_keys) {
  Writer w{style, sort_keys, out};
  w.write(value, 0);
}

std::string json_text(const Json& value, JsonStyle style, bool sort_keys) {
  std::string out;
  append_json_text(out, value, style, sort_keys);
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  write_string(out, text);
}

bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    const unsigned cp = next_code_point(text, i);
    // U+FFFD consumed in one byte is a malformed one; written out it takes three.
    if (cp == 0xFFFD && i == at + 1) return false;
  }
  return true;
}

std::size_t utf8_replaced_size(std::string_view text) {
  std::size_t size = 0, i = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    const unsigned cp = next_code_point(text, i);
    size += cp == 0xFFFD && i == at + 1 ? 3 : i - at;
  }
  return size;
}

std::string utf8_replacing_invalid(std::string_view text) {
  std::string out;
  out.reserve(utf8_replaced_size(text));
  std::size_t i = 0;
  while (i < text.size()) append_utf8(out, next_code_point(text, i));
  return out;
}

bool json_depth_within(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;  // the escaped character, whatever it is
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

std::optional<std::string> json_string(const Json& obj, const std::string& key) {
  const Json* m = member(obj, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::optional<double> json_number(const Json& obj, const std::string& key) {
  const Json* m = member(obj, key);
  if (!m || !m->is_number()) return std::nullopt;
  return m->get<double>();
}

std::optional<long long> json_int(const Json& obj, const std::string& key) {
  const Json* m = member(obj, key);
  if (!m) return std::nullopt;
  if (m->is_number_unsigned()) {
    auto u = m->get<unsigned long long>();
    if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
    return static_cast<long long>(u);
  }
  if (m->is_number_integer()) return m->get<long long>();
  return std::nullopt;
}

std::optional<bool> json_bool(const Json& obj, const std::string& key) {
  const Json* m = member(obj, key);
  if (!m || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

const Json* json_object(const Json& obj, const std::string& key) {
  const Json* m = member(obj, key);
  return m && m->is_object() ? m : nullptr;
}

const Json* json_array(const Json& obj, const std::string& key) {
  const Json* m = member(obj, key);
  return m && m->is_array() ? m : nullptr;
}

}  // namespace drossmark
