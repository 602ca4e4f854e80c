/*
 * Turns bracketed markup into terminal text with SGR codes, or into plain text when styling is
 * off. A tag goes from render() to Theme::resolve(), which looks it up by name and otherwise reads
 * it as a style text through Style::parse(). The open tags form a stack whose styles are merged
 * with combined() and written as one sgr() sequence. Console settles at construction whether it
 * styles and prints under a mutex, which Capture shares to divert lines into a list instead of the
 * stream.
 */
#include "term/term.hpp"

#include <unistd.h>

#include <cstdlib>
#include <map>

namespace term {
namespace {
const std::map<std::string, int, std::less<>>& color_codes() {
  // The transparent std::less<> lets parse() look up a string_view without building a std::string
  // for it.
  static const std::map<std::string, int, std::less<>> codes = {
      {"black", 30},        {"red", 31},
      {"green", 32},        {"yellow", 33},
      {"blue", 34},         {"magenta", 35},
      {"cyan", 36},         {"white", 37},
      {"bright_black", 90}, {"bright_red", 91},
      {"bright_green", 92}, {"bright_yellow", 93},
      {"bright_blue", 94},  {"bright_magenta", 95},
      {"bright_cyan", 96},  {"bright_white", 97},
      {"default", 39},
  };
  return codes;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // The negative result is how parse() refuses a colour such as "#12345G".
  return -1;
}

bool is_tag_text(std::string_view s) {
  if (s.empty()) return false;
  char first = s.front();
  // A tag starts with a letter or '#', so an index like "[0]" stays text without a theme lookup.
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '#')) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-' || c == '#' || c == ' ';
    if (!ok) return false;
  }
  return true;
}
}  // namespace

std::optional<Style> Style::parse(std::string_view text) {
  Style style;
  std::size_t pos = 0;
  bool any = false;
  while (pos < text.size()) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    std::size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(pos, end - pos);
    pos = end;
    // Trailing spaces end in an empty word. It does not set `any`, so a text of spaces alone gives
    // std::nullopt.
    if (word.empty()) continue;
    any = true;
    if (word == "bold") {
      style.bold = true;
    } else if (word == "dim") {
      style.dim = true;
    } else if (word == "italic") {
      style.italic = true;
    } else if (word == "underline") {
      style.underline = true;
    } else if (word.size() == 7 && word[0] == '#') {
      int rgb[3];
      // "#ACE849" gives 10*16+12 = 172, 14*16+8 = 232 and 4*16+9 = 73, stored as
      // "38;2;172;232;73".
      for (int i = 0; i < 3; ++i) {
        int hi = hex_value(word[1 + 2 * i]), lo = hex_value(word[2 + 2 * i]);
        if (hi < 0 || lo < 0) return std::nullopt;
        rgb[i] = hi * 16 + lo;
      }
      style.color =
          "38;2;" + std::to_string(rgb[0]) + ";" + std::to_string(rgb[1]) + ";" + std::to_string(rgb[2]);
    } else if (auto it = color_codes().find(word); it != color_codes().end()) {
      style.color = std::to_string(it->second);
    } else {
      return std::nullopt;
    }
  }
  if (!any) return std::nullopt;
  return style;
}

Style Style::combined(const Style& inner) const {
  Style out = *this;
  out.bold = bold || inner.bold;
  out.dim = dim || inner.dim;
  out.italic = italic || inner.italic;
  out.underline = underline || inner.underline;
  if (inner.color) out.color = inner.color;
  return out;
}

std::string Style::sgr() const {
  std::string params;
  auto add = [&params](const std::string& p) { params += (params.empty() ? "" : ";") + p; };
  if (bold) add("1");
  if (dim) add("2");
  if (italic) add("3");
  if (underline) add("4");
  if (color) add(*color);
  return params.empty() ? std::string() : "\x1b[" + params + "m";
}

Theme::Theme(std::vector<std::pair<std::string, std::string>> styles) : styles_(std::move(styles)) {}

std::optional<std::string> Theme::style_text(std::string_view name) const {
  for (const auto& [n, text] : styles_)
    if (n == name) return text;
  return std::nullopt;
}

std::optional<Style> Theme::resolve(std::string_view tag) const {
  // The first entry of that name wins. A named style whose text does not parse still counts as
  // known, so its tag vanishes without effect, while an unknown tag is printed.
  for (const auto& [n, text] : styles_)
    if (n == tag) return Style::parse(text).value_or(Style{});
  return Style::parse(tag);
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // A "]" needs no escape, because render() looks for it only after an unescaped "[".
    if (c == '\\' || c == '[') out += '\\';
    out += c;
  }
  return out;
}

std::string render(std::string_view m, const Theme& theme, bool ansi) {
  struct Open {
    std::string tag;
    Style style;
  };
  std::vector<Open> stack;
  std::string out;
  std::string active;  // SGR sequence in effect in `out`
  // Codes are written only when text follows and the merged style has changed, so "[bold][/]" adds
  // no bytes.
  auto emit = [&](std::string_view text) {
    if (ansi) {
      Style current;
      for (const auto& o : stack) current = current.combined(o.style);
      std::string wanted = current.sgr();
      if (wanted != active) {
        // SGR attributes add up on the terminal, so going from bold red to red needs a reset
        // first, or bold would stay on.
        if (!active.empty()) out += "\x1b[0m";
        out += wanted;
        active = wanted;
      }
    }
    out += text;
  };
  std::size_t i = 0;
  while (i < m.size()) {
    char c = m[i];
    if (c == '\\' && i + 1 < m.size() && (m[i + 1] == '[' || m[i + 1] == '\\')) {
      emit(m.substr(i + 1, 1));
      i += 2;
      continue;
    }
    if (c == '[') {
      std::size_t close = m.find(']', i + 1);
      std::size_t next_open = m.find('[', i + 1);
      // Another "[" before the "]" makes this one plain text: in "[a [bold]x" only "[bold]" is a
      // tag.
      if (close != std::string_view::npos && (next_open == std::string_view::npos || next_open > close)) {
        std::string_view inner = m.substr(i + 1, close - i - 1);
        if (!inner.empty() && inner.front() == '/') {
          std::string_view name = inner.substr(1);
          bool closed = false;
          if (name.empty()) {
            if (!stack.empty()) {
              stack.pop_back();
              closed = true;
            }
          } else {
            // Searches from the innermost tag outwards and removes only the match, so tags may
            // close out of order and the others stay in force.
            for (std::size_t k = stack.size(); k-- > 0;) {
              if (stack[k].tag == name) {
                stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(k));
                closed = true;
                break;
              }
            }
          }
          if (closed) {
            i = close + 1;
            continue;
          }
        } else if (is_tag_text(inner)) {
          if (auto style = theme.resolve(inner)) {
            stack.push_back({std::string(inner), *style});
            i = close + 1;
            continue;
          }
        }
      }
    }
    // Plain text up to the next character that may start markup.
    std::size_t end = m.find_first_of("[\\", i + 1);
    if (end == std::string_view::npos) end = m.size();
    // The search began after i, so at least one character is consumed and a "[" that was no tag is
    // printed rather than met again.
    emit(m.substr(i, end - i));
    i = end;
  }
  // Tags left open must not colour whatever is written to the terminal next.
  if (ansi && !active.empty()) out += "\x1b[0m";
  return out;
}

bool color_enabled(std::FILE* stream) {
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color && *no_color) return false;
  return stream && ::isatty(::fileno(stream)) == 1;
}

Console::Console(Theme theme, std::FILE* stream)
    : theme_(std::move(theme)), stream_(stream), ansi_(color_enabled(stream)) {}

void Console::print(std::string_view markup) {
  std::lock_guard lock(mu_);
  if (capturing_) {
    captured_.emplace_back(markup);
    return;
  }
  std::string line = render(markup, theme_, ansi_);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stream_);
  std::fflush(stream_);
}

Console::Capture::Capture(Console& console) : console_(console) {
  std::lock_guard lock(console_.mu_);
  console_.capturing_ = true;
  console_.captured_.clear();
}

// Ends recording for the whole console, so two captures of one console must not overlap.
Console::Capture::~Capture() {
  std::lock_guard lock(console_.mu_);
  console_.capturing_ = false;
  console_.captured_.clear();
}

std::vector<std::string> Console::Capture::lines() const {
  std::lock_guard lock(console_.mu_);
  return console_.captured_;
}

std::vector<std::string> Console::Capture::plain_lines() const {
  std::vector<std::string> out;
  // lines() takes the lock itself and returns a copy. Holding mu_ here as well would lock a
  // non-recursive mutex twice.
  for (const auto& line : lines()) out.push_back(render(line, console_.theme_, false));
  return out;
}

}  // namespace term
