#pragma once
// The console look of the system: the brand accent colour, the named-style theme all console
// markup is rendered with, the Unicode probe, a cautious remaining-time progress column and the
// branded header line.
#include <string>
#include <string_view>

#include "term/term.hpp"

namespace drossmark::cli::theme {

inline constexpr std::string_view CHARTREUSE = "#ACE849";

// The 11 named styles: accent, accent.bold, success, info, error, warning, muted, heading, value,
// value.money, cta.
const term::Theme& drossmark_theme();
inline const term::Theme& DROSSMARK_THEME = drossmark_theme();

// Whether text in this encoding can hold the probe symbols "☁—". An empty or unknown encoding
// name gives false.
bool console_supports_unicode(const std::string& encoding);
// The same for standard error's encoding (the locale's character set).
bool console_supports_unicode();
// The probe of standard error, taken once on first use.
bool unicode_ok();

// The shared console on standard error with DROSSMARK_THEME; every console line of the system
// goes through it, so lines from worker threads never interleave.
term::Console& console();

// Elapsed time until 20% is done (or while no estimate exists), then the remaining time rounded up
// to the next 30 seconds, never below 30 ("~1m 30s remaining"). Styled "muted".
class SafeTimeRemainingColumn : public term::ProgressColumn {
 public:
  term::Text render(const term::ProgressTask& task) const override;
};

// "☁  [accent]Quellory[/accent] [heading]DrossMark v1.2[/heading] — subtitle" when the console
// can show the symbols, else the same with "-" and no cloud. The arguments go in as they are.
std::string branded_header(const std::string& version, const std::string& subtitle);
std::string branded_header(const std::string& version, const std::string& subtitle, bool unicode);

}  // namespace drossmark::cli::theme
