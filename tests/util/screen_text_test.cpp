#include "drossmark/util/screen_text.hpp"

#include <gtest/gtest.h>

namespace {
using drossmark::screen_line;
using drossmark::screen_text;

// What a terminal would obey is shown for what it is, never obeyed and never dropped: ESC, the C1
// controls, bell and the other C0 controls, and the direction marks are written out, and the text after
// them stays in view (a dropped sequence could take the rest of a name with it, a dropped override
// changes what a name says without a trace).
TEST(ScreenText, OutsideTextShowsWhatATerminalWouldObey) {
  struct Case {
    const char* name;
    std::string in, shown;
  };
  const std::vector<Case> cases = {
      {"clear screen (CSI)", "a\x1b[2Jb", "a\\x1b[2Jb"},
      {"colour around a word keeps the word", "f\x1b[31mRED\x1b[0m", "f\\x1b[31mRED\\x1b[0m"},
      {"window title, ended by BEL", "a\x1b]0;owned\x07" "b", "a\\x1b]0;owned\\x07" "b"},
      {"window title, ended by ST", "a\x1b]2;owned\x1b\\b", "a\\x1b]2;owned\\x1b\\b"},
      {"an unterminated title hides nothing", "a\x1b]0;owned", "a\\x1b]0;owned"},
      {"device control string", "a\x1bPq#0\x1b\\b", "a\\x1bPq#0\\x1b\\b"},
      {"reset and charset escapes", "a\x1b" "cb\x1b(Bc", "a\\x1b" "cb\\x1b(Bc"},
      {"C1 CSI (U+009B)", "a\xc2\x9b" "31mb", "a\\u009b31mb"},
      {"C1 OSC (U+009D) ended by C1 ST", "a\xc2\x9d" "0;t\xc2\x9c" "b", "a\\u009d0;t\\u009cb"},
      {"other C1 controls", "a\xc2\x85" "b\xc2\x80", "a\\u0085b\\u0080"},
      {"right-to-left override and pop", "a\u202e" "cba\u202c", "a\\u202ecba\\u202c"},
      {"embeddings and overrides", "\u202a\u202b\u202d" "x", "\\u202a\\u202b\\u202dx"},
      {"isolates and marks", "\u2066a\u2067\u2068\u2069\u200e\u200f\u061c" "b",
       "\\u2066a\\u2067\\u2068\\u2069\\u200e\\u200f\\u061c" "b"},
      {"line and paragraph separators", "a\u2028" "b\u2029", "a\\u2028" "b\\u2029"},
      {"bell, other C0 controls, DEL, carriage return", "a\x07\x01\x08\r\x7f" "b", "a\\x07\\x01\\x08\\r\\x7f" "b"},
      {"tab and line feed lay text out", "a\tb\nc", "a\tb\nc"},
      {"invalid UTF-8 is replaced, not passed through", "a\x9b" "b\xff", "a\uFFFD" "b\uFFFD"},
      {"ordinary text and symbols unchanged", "€ → “quoted” — ü 日本", "€ → “quoted” — ü 日本"},
      {"a lone ESC before a letter with an accent", "a\x1b\u00e9", "a\\x1b\u00e9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(screen_text(c.in), c.shown) << c.name;
    // Nothing a terminal obeys is left: no ESC, no C1 control, no direction mark, no bell.
    for (const char* obeyed : {"\x1b", "\xc2\x9b", "\u202e", "\u2066", "\x07", "\r"})
      EXPECT_EQ(screen_text(c.in).find(obeyed), std::string::npos) << c.name;
  }
}

// A field shown within one line: its line breaks and controls are written out, so a name can neither
// print a forged line nor hide what it holds; escapes and direction marks as in screen_text.
TEST(ScreenLine, ControlsAreWrittenOutNotObeyed) {
  struct Case {
    const char* name;
    std::string in, shown;
  };
  const std::vector<Case> cases = {
      {"line feed", "web\nP1  $999,999.00/mo  AWS-EC2-001", "web\\nP1  $999,999.00/mo  AWS-EC2-001"},
      {"carriage return", "a\rWARNING forged", "a\\rWARNING forged"},
      {"tab", "a\tb", "a\\tb"},
      {"other C0 and DEL", "a\x01\x08\x7f" "b", "a\\x01\\x08\\x7f" "b"},
      {"escape sequence written out", "a\x1b[2Jb", "a\\x1b[2Jb"},
      {"bidi override written out", "a\u202e" "cba", "a\\u202e" "cba"},
      {"bell", "a\x07" "b", "a\\x07" "b"},
      {"ordinary text unchanged", "orders-db ü", "orders-db ü"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(screen_line(c.in), c.shown) << c.name;
    EXPECT_EQ(screen_line(c.in).find_first_of("\n\r\t"), std::string::npos) << c.name;
  }
}
}  // namespace
