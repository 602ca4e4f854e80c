/*
 * Pins down how markup becomes plain or ANSI text, how style texts parse, and how a console writes
 * and captures lines. The rendering and console tests share one theme, one entry of which
 * deliberately holds an invalid style. The console is tried both under concurrent printing and on
 * a temporary file.
 */
#include "term/term.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {
// "sparkly" is no style, so "broken" is a known tag name that adds no styling: its tags still
// vanish from the output.
const term::Theme THEME({{"accent", "#ACE849"},
                         {"accent.bold", "bold #ACE849"},
                         {"muted", "dim"},
                         {"error", "red"},
                         {"broken", "sparkly"}});

TEST(TermMarkup, PlainRendering) {
  struct Case {
    const char* markup;
    const char* plain;
  };
  // Brackets count as a tag only when they hold a theme name, a valid style text or a close that
  // matches something open; the rest stays as text. A backslash is dropped only before a bracket
  // or another backslash, so the one in a\b survives.
  const Case cases[] = {
      {"[accent.bold]Organization scan complete:[/accent.bold] 3 findings",
       "Organization scan complete: 3 findings"},
      {"[3/12] Scanning 1 (a)... [error]FAILED[/error]: x", "[3/12] Scanning 1 (a)... FAILED: x"},
      {"[muted]Excluded [accent]2[/] account(s)[/muted]", "Excluded 2 account(s)"},
      {"[bold red]loud[/bold red] [nope]x[/nope]",
       "loud [nope]x[/nope]"},  // style texts work; unknown names stay
      {"stray [/error] and [/] and [unclosed", "stray [/error] and [/] and [unclosed"},
      {"[error]never closed", "never closed"},
      {"[[error]x[/error]]", "[x]"},
      {"\\[error] and \\\\ and a\\b", "[error] and \\ and a\\b"},
      {"[broken]styled by a bad theme entry[/broken]", "styled by a bad theme entry"},
      {"[]", "[]"},
      {"\n[accent.bold]x[/accent.bold]", "\nx"},
  };
  for (const auto& c : cases) EXPECT_EQ(term::render(c.markup, THEME, false), c.plain) << c.markup;
}

TEST(TermMarkup, EscapedTextRendersAsItself) {
  const std::string texts[] = {"Prod [error] team", "a\\",   "[/]",         "\\[x]",
                               "[accent]",          "plain", "back\\slash["};
  for (const auto& t : texts) {
    // Text ending in a backslash is the hard case: unescaped, it would take the bracket of the
    // closing tag after it.
    EXPECT_EQ(term::render("[muted]" + term::escape(t) + "[/muted]", THEME, false), t);
    EXPECT_EQ(term::render(term::escape(t), THEME, true), t);
  }
}

TEST(TermMarkup, AnsiRendering) {
  EXPECT_EQ(term::render("[accent.bold]ok[/accent.bold] done", THEME, true),
            "\x1b[1;38;2;172;232;73mok\x1b[0m done");
  // Nested styles combine (dim 2 with red 31 gives 2;31), and each change resets and then restates
  // the full style, so dim returns after the inner tag.
  EXPECT_EQ(term::render("[muted]a [error]b[/error] c[/muted]", THEME, true),
            "\x1b[2ma \x1b[0m\x1b[2;31mb\x1b[0m\x1b[2m c\x1b[0m");
  // A tag left open still ends in a reset, so its colour cannot run on into later output.
  EXPECT_EQ(term::render("[error]open", THEME, true), "\x1b[31mopen\x1b[0m");
  EXPECT_EQ(term::render("no style", THEME, true), "no style");
}

TEST(TermStyle, Parse) {
  // One unknown word rejects the whole style, even beside a valid "bold".
  EXPECT_FALSE(term::Style::parse("bold sparkly"));
  EXPECT_FALSE(term::Style::parse(""));
  EXPECT_FALSE(term::Style::parse("#ACE84G"));
  EXPECT_EQ(term::Style::parse("bold #ACE849")->sgr(), "\x1b[1;38;2;172;232;73m");
  EXPECT_EQ(term::Style::parse("yellow")->sgr(), "\x1b[33m");
}

TEST(TermConsole, CapturesLinesFromThreadsWhole) {
  term::Console console(THEME, stderr);
  term::Console::Capture capture(console);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&console, t] {
      for (int i = 0; i < 50; ++i) console.print("[muted]thread " + std::to_string(t) + "[/muted]");
    });
  for (auto& th : threads) th.join();
  auto lines = capture.plain_lines();
  // 4 threads of 50 prints each; the assertion also guards the lines()[0] access below.
  ASSERT_EQ(lines.size(), 200u);
  for (const auto& l : lines) EXPECT_EQ(l.rfind("thread ", 0), 0u);
  // lines() keeps the markup that plain_lines() strips.
  EXPECT_EQ(capture.lines()[0].rfind("[muted]thread ", 0), 0u);
}

TEST(TermConsole, WritesPlainTextToAFileAndHonoursNoColor) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  {
    term::Console console(THEME, file);
    EXPECT_FALSE(console.ansi());  // not a terminal
    console.print("[error]FAILED[/error]: \\[x]");
  }
  // Rewinding also flushes the stream, so the read sees what was printed.
  std::rewind(file);
  char buf[64] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, file);
  std::fclose(file);
  EXPECT_EQ(std::string(buf, n), "FAILED: [x]\n");

  ::setenv("NO_COLOR", "1", 1);
  // The environment belongs to the whole process, so the variable is removed again before other
  // tests run.
  EXPECT_FALSE(term::color_enabled(stderr));
  ::unsetenv("NO_COLOR");
}
}  // namespace
