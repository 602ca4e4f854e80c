/*
 * Pins down what the command line's theme shows on screen: its style table, the check for a
 * Unicode-capable encoding, the remaining-time column and the branded header. The tests share no
 * state and can run in any order. Expected values are literal strings, so a change to a colour,
 * style name or wording in the theme has to be made here too.
 */
#include "drossmark/cli/theme.hpp"

#include <gtest/gtest.h>

namespace {
namespace th = drossmark::cli::theme;

TEST(Theme, ElevenStylesInOrder) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"accent", "#ACE849"}, {"accent.bold", "bold #ACE849"}, {"success", "#ACE849"}, {"info", "cyan"},
      {"error", "red"},      {"warning", "yellow"},           {"muted", "dim"},       {"heading", "bold"},
      {"value", "bold"},     {"value.money", "bold red"},     {"cta", "bold #ACE849"}};
  // The comparison covers order as well as content, so adding, dropping or moving a style fails
  // here.
  EXPECT_EQ(th::DROSSMARK_THEME.styles(), expected);
  EXPECT_EQ(th::CHARTREUSE, "#ACE849");
  // Each definition must also parse as a style, since matching strings alone would let a malformed
  // one through.
  for (const auto& [name, text] : expected) EXPECT_TRUE(term::Style::parse(text)) << name;
}

TEST(Theme, UnicodeProbe) {
  EXPECT_TRUE(th::console_supports_unicode("UTF-8"));
  EXPECT_TRUE(th::console_supports_unicode("utf-8"));
  EXPECT_FALSE(th::console_supports_unicode("ASCII"));
  EXPECT_FALSE(th::console_supports_unicode("ANSI_X3.4-1968"));
  EXPECT_FALSE(th::console_supports_unicode("ISO-8859-1"));
  EXPECT_FALSE(th::console_supports_unicode(""));
  // An unknown encoding name must give a plain false, as the empty one does; an exception would
  // fail the test.
  EXPECT_FALSE(th::console_supports_unicode("no-such-encoding"));
}

TEST(Theme, RemainingTimeColumn) {
  struct Case {
    term::ProgressTask task;
    term::Text shown;
  };
  // 199 of 1000 is 19.9%, so that row shows its 125 elapsed seconds as "2m 5s" despite having an
  // estimate. In the estimate form 31 seconds rounds up to 60 and reads "~1m", without the "0s"
  // that the elapsed form keeps. Minutes don't roll over into hours in either form.
  const Case cases[] = {
      // Elapsed form: no total, under 20% done, or no estimate.
      {{.time_remaining = 10, .elapsed = 59.9, .total = std::nullopt, .completed = 90},
       {"59s elapsed", "muted"}},
      {{.time_remaining = 10, .elapsed = 125, .total = 1000, .completed = 199}, {"2m 5s elapsed", "muted"}},
      {{.time_remaining = 10, .elapsed = 125, .total = 100, .completed = 19.9}, {"2m 5s elapsed", "muted"}},
      {{.time_remaining = std::nullopt, .elapsed = 0.5, .total = 100, .completed = 50},
       {"0s elapsed", "muted"}},
      {{.time_remaining = std::nullopt, .elapsed = std::nullopt, .total = 100, .completed = 50},
       {"", std::nullopt}},
      {{.time_remaining = 10, .elapsed = 3600, .total = 10, .completed = 0}, {"60m 0s elapsed", "muted"}},
      // Estimate form from exactly 20%: rounded up to 30-second steps, never below 30 seconds.
      {{.time_remaining = 0, .elapsed = 1, .total = 100, .completed = 20}, {"~30s remaining", "muted"}},
      {{.time_remaining = 10, .elapsed = 1, .total = 100, .completed = 50}, {"~30s remaining", "muted"}},
      {{.time_remaining = 30, .elapsed = 1, .total = 100, .completed = 50}, {"~30s remaining", "muted"}},
      {{.time_remaining = 31, .elapsed = 1, .total = 100, .completed = 50}, {"~1m remaining", "muted"}},
      {{.time_remaining = 61, .elapsed = 1, .total = 100, .completed = 50}, {"~1m 30s remaining", "muted"}},
      {{.time_remaining = 3600, .elapsed = 1, .total = 100, .completed = 50}, {"~60m remaining", "muted"}},
      {{.time_remaining = 90, .elapsed = std::nullopt, .total = 100, .completed = 100},
       {"~1m 30s remaining", "muted"}},
  };
  th::SafeTimeRemainingColumn column;
  for (const auto& c : cases) {
    auto shown = column.render(c.task);
    EXPECT_EQ(shown.text, c.shown.text);
    // Style is compared separately because the row with neither estimate nor elapsed time expects
    // no style at all, not "muted".
    EXPECT_EQ(shown.style, c.shown.style) << c.shown.text;
  }
}

TEST(Theme, BrandedHeader) {
  EXPECT_EQ(th::branded_header("1.2.0", "AWS waste audit", true),
            "☁  [accent]Quellory[/accent] [heading]DrossMark v1.2.0[/heading] — AWS waste audit");
  EXPECT_EQ(th::branded_header("1.2.0", "AWS waste audit", false),
            "[accent]Quellory[/accent] [heading]DrossMark v1.2.0[/heading] - AWS waste audit");
  // The default depends on the environment, so it is compared with unicode_ok() rather than with a
  // fixed string.
  EXPECT_EQ(th::branded_header("0.1", "x"), th::branded_header("0.1", "x", th::unicode_ok()));
  // Rendering has to resolve the accent and heading tags through the theme, leaving neither tags
  // nor colour codes in the text.
  EXPECT_EQ(term::render(th::branded_header("1.2.0", "audit", false), th::DROSSMARK_THEME, false),
            "Quellory DrossMark v1.2.0 - audit");
}
}  // namespace
