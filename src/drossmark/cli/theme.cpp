/*
 * Builds the console's theme and the shared stderr console, decides whether that console's
 * character set can carry the cloud and the long dash, and formats the header and progress texts.
 * The probe goes from the locale to its codeset name to a trial iconv conversion, and the
 * two-argument branded_header picks its form by the cached answer. Theme, console and answer are
 * function-local statics, made on first use and then kept.
 */
#include "drossmark/cli/theme.hpp"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <cmath>
#include <vector>

namespace drossmark::cli::theme {

const term::Theme& drossmark_theme() {
  // A function-local static lets the header's DROSSMARK_THEME reference bind during static
  // initialisation, whatever order the source files are initialised in.
  static const term::Theme theme({
      {"accent", std::string(CHARTREUSE)},
      {"accent.bold", "bold " + std::string(CHARTREUSE)},
      {"success", std::string(CHARTREUSE)},
      {"info", "cyan"},
      {"error", "red"},
      {"warning", "yellow"},
      {"muted", "dim"},
      {"heading", "bold"},
      {"value", "bold"},
      {"value.money", "bold red"},
      {"cta", "bold " + std::string(CHARTREUSE)},
  });
  return theme;
}

bool console_supports_unicode(const std::string& encoding) {
  if (encoding.empty()) return false;
  // iconv_open takes the target encoding first, so this converts from UTF-8 into the console's
  // encoding.
  iconv_t cd = iconv_open(encoding.c_str(), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;  // unknown encoding
  std::string probe = "☁—";
  // The probe is 6 bytes of UTF-8; 64 bytes hold it even in a four-byte encoding with a byte order
  // mark, so a full buffer cannot cause a false no.
  std::vector<char> buffer(64);
  char* in = probe.data();
  std::size_t in_left = probe.size();
  char* out = buffer.data();
  std::size_t out_left = buffer.size();
  std::size_t rc = iconv(cd, &in, &in_left, &out, &out_left);
  iconv_close(cd);
  // glibc may transliterate or count irreversible conversions; only a clean, complete conversion
  // means the symbols can be shown.
  return rc == 0 && in_left == 0;
}

bool console_supports_unicode() {
  // The character set standard error is written in: the environment's LC_CTYPE locale.
  locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) loc = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return false;
  const char* codeset = nl_langinfo_l(CODESET, loc);
  // Copied before freelocale, because the codeset string may belong to the locale object.
  std::string encoding = codeset ? codeset : "";
  freelocale(loc);
  return console_supports_unicode(encoding);
}

bool unicode_ok() {
  static const bool ok = console_supports_unicode();
  return ok;
}

term::Console& console() {
  static term::Console shared(drossmark_theme(), stderr);
  return shared;
}

term::Text SafeTimeRemainingColumn::render(const term::ProgressTask& task) const {
  const auto& remaining = task.time_remaining;
  const auto& elapsed = task.elapsed;
  const auto& total = task.total;
  // With a total of 50, 9 completed is under 10 and shows elapsed time. The test for a missing
  // total must come first, as the next operand dereferences it.
  if (!total || task.completed < 0.2 * *total || !remaining) {
    if (!elapsed) return term::Text{};
    long long whole = static_cast<long long>(*elapsed);
    long long minutes = whole / 60, seconds = whole % 60;
    std::string text = minutes > 0 ? std::to_string(minutes) + "m " + std::to_string(seconds) + "s elapsed"
                                   : std::to_string(seconds) + "s elapsed";
    return term::Text{text, "muted"};
  }
  // 61 seconds gives ceil(2.03) = 3 steps, so 90, shown as "~1m 30s remaining". An estimate of 0
  // gives 0 here and is lifted to 30 below.
  long long rounded = static_cast<long long>(std::ceil(*remaining / 30.0)) * 30;
  if (rounded <= 30) rounded = 30;
  long long minutes = rounded / 60, seconds = rounded % 60;
  std::string text;
  if (minutes > 0 && seconds > 0)
    text = "~" + std::to_string(minutes) + "m " + std::to_string(seconds) + "s remaining";
  else if (minutes > 0)
    text = "~" + std::to_string(minutes) + "m remaining";
  else
    text = "~" + std::to_string(seconds) + "s remaining";
  return term::Text{text, "muted"};
}

std::string branded_header(const std::string& version, const std::string& subtitle, bool unicode) {
  if (unicode)
    return "☁  [accent]Quellory[/accent] [heading]DrossMark v" + version + "[/heading] — " + subtitle;
  return "[accent]Quellory[/accent] [heading]DrossMark v" + version + "[/heading] - " + subtitle;
}

std::string branded_header(const std::string& version, const std::string& subtitle) {
  return branded_header(version, subtitle, unicode_ok());
}

}  // namespace drossmark::cli::theme
