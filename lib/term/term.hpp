#pragma once
// Styled terminal output: markup tags, themes, a line console and progress columns.
//
// Markup: "[accent.bold]done[/accent.bold]" applies the theme's style "accent.bold" to "done";
// "[/]" closes the innermost open tag. A tag may also be a style text itself ("[bold red]").
// Anything else in square brackets ("[3/12]", "[nope]", a closing tag nothing opened) is printed as
// it stands: rendering never throws. Text that comes from outside (account names, error messages)
// goes through escape() before it is put into markup.
//
// Styles render as ANSI codes only when the stream is a terminal and NO_COLOR is unset or empty;
// otherwise the console prints plain text.
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace term {

// A parsed style text: attribute words ("bold", "dim", "italic", "underline"), colour names
// ("red", "bright_cyan", ...) and "#RRGGBB" colours, separated by spaces.
struct Style {
  bool bold = false;
  bool dim = false;
  bool italic = false;
  bool underline = false;
  std::optional<std::string> color;  // SGR parameters of the foreground colour ("31", "38;2;172;232;73")

  // std::nullopt when the text holds a word that is not a style word.
  static std::optional<Style> parse(std::string_view text);
  // Later styles win on colour; attributes add up.
  Style combined(const Style& inner) const;
  // The SGR sequence ("\x1b[1;38;2;172;232;73m"), empty for a style without effect.
  std::string sgr() const;
};

class Theme {
 public:
  Theme() = default;
  // (style name, style text) pairs in order. Style texts that do not parse are kept but render plain.
  explicit Theme(std::vector<std::pair<std::string, std::string>> styles);
  const std::vector<std::pair<std::string, std::string>>& styles() const { return styles_; }
  std::optional<std::string> style_text(std::string_view name) const;
  // The style of a tag: a theme name first, then a style text.
  std::optional<Style> resolve(std::string_view tag) const;

 private:
  std::vector<std::pair<std::string, std::string>> styles_;
};

// Makes text safe to embed in markup: "\" -> "\\", "[" -> "\[".
std::string escape(std::string_view text);

// Renders markup with the theme; ansi false gives plain text (tags removed, escapes resolved).
std::string render(std::string_view markup, const Theme& theme, bool ansi);

// Whether styles should be written to this stream: a terminal, and NO_COLOR unset or empty.
bool color_enabled(std::FILE* stream);

// Prints markup lines on one stream under one lock, so lines from several threads never interleave.
class Console {
 public:
  explicit Console(Theme theme, std::FILE* stream = stderr);
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Renders the markup and writes it with a line break.
  void print(std::string_view markup);
  const Theme& theme() const { return theme_; }
  bool ansi() const { return ansi_; }

  // While alive, printed lines are recorded (as markup) instead of written (tests).
  class Capture {
   public:
    explicit Capture(Console& console);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    std::vector<std::string> lines() const;        // markup as printed
    std::vector<std::string> plain_lines() const;  // rendered without styles

   private:
    Console& console_;
  };

 private:
  Theme theme_;
  std::FILE* stream_;
  bool ansi_;
  mutable std::mutex mu_;
  bool capturing_ = false;
  std::vector<std::string> captured_;
};

// Styled text: the text and the name of its style (none: unstyled).
struct Text {
  std::string text;
  std::optional<std::string> style;
  bool operator==(const Text&) const = default;
};

// What a progress column reads of a task.
struct ProgressTask {
  std::optional<double> time_remaining;  // estimated seconds left
  std::optional<double> elapsed;         // seconds since the task started
  std::optional<double> total;
  double completed = 0.0;
};

class ProgressColumn {
 public:
  virtual ~ProgressColumn() = default;
  virtual Text render(const ProgressTask& task) const = 0;
};

}  // namespace term
