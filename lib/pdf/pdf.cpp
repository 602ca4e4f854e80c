/*
 * Lays out text, filled boxes and lines on A4 pages, in millimetres from the top left corner, and
 * writes them as a PDF through libharu. Text arrives as UTF-8, is turned into Windows-1252, and is
 * measured and wrapped in that form with cached widths, so one byte is one character. A cursor
 * moves with each cell, and a cell that would pass the bottom limit first starts a page, which
 * runs the old page's footer and the new page's header. libharu reports errors to a callback that
 * only records them; check() throws them after the calls. output() draws the last footer, fills in
 * the page counts and closes the document.
 */
#include "pdf/pdf.hpp"

#include <hpdf.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <map>

namespace pdf {
namespace {
constexpr double K = 72.0 / 25.4;  // points per millimetre

// Windows-1252 bytes 0x80-0x9F and the characters they stand for (0 where the code page has none).
constexpr std::array<char32_t, 32> CP1252_HIGH = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Outside the Latin ranges the table index gives the byte: U+2022 is entry 21, so 0x80 + 21 =
// 0x95. Control characters, tab and newline among them, become '?', so text must be split at
// newlines before it is converted.
char win_ansi_byte(char32_t cp) {
  if (cp >= 0x20 && cp < 0x7F) return static_cast<char>(cp);
  if (cp >= 0xA0 && cp <= 0xFF) return static_cast<char>(cp);
  for (std::size_t i = 0; i < CP1252_HIGH.size(); ++i)
    if (CP1252_HIGH[i] != 0 && CP1252_HIGH[i] == cp) return static_cast<char>(0x80 + i);
  return '?';
}

// Plain stand-ins for symbols the code page lacks that generated text often holds (arrows, comparison
// signs, the minus sign, thin and zero-width spaces), so they read as meant instead of "?".
const char* stand_in(char32_t cp) {
  // An empty string and nullptr differ: the first draws nothing, the second makes to_win_ansi
  // write '?'.
  switch (cp) {
    case 0x2010:  // hyphen
    case 0x2011:  // non-breaking hyphen
    case 0x2012:  // figure dash
    case 0x2043:  // hyphen bullet
    case 0x2212:  // minus sign
      return "-";
    case 0x2015:  // horizontal bar
      return "--";
    case 0x2032:  // prime
      return "'";
    case 0x2033:  // double prime
      return "\"";
    case 0x2002:
    case 0x2003:
    case 0x2007:
    case 0x2008:
    case 0x2009:
    case 0x200A:
    case 0x202F:
    case 0x205F:
      return " ";
    case 0x200B:  // zero-width space, joiners, byte-order mark: nothing to draw
    case 0x200C:
    case 0x200D:
    case 0x2060:
    case 0xFEFF:
      return "";
    case 0x2190:
      return "<-";
    case 0x2192:
      return "->";
    case 0x2194:
      return "<->";
    case 0x21D0:
      return "<=";
    case 0x21D2:
      return "=>";
    case 0x21D4:
      return "<=>";
    case 0x2264:
      return "<=";
    case 0x2265:
      return ">=";
    case 0x2260:
      return "!=";
    case 0x2248:
      return "~";
    case 0x2217:  // asterisk operator
      return "*";
    case 0x2219:  // bullet operator, black circle, small black square, white bullet
    case 0x25CF:
    case 0x25AA:
    case 0x25E6:
      return "\x95";  // the code page's bullet
    case 0x2713:
    case 0x2714:  // check marks
      return "v";
    case 0x2717:  // ballot x
    case 0x2718:
      return "x";
    default:
      return nullptr;
  }
}

// The order of the letters does not matter: "BI" and "IB" give one name, which is also the key of
// the font and width caches.
std::string font_name(const std::string& style) {
  const bool bold = style.find('B') != std::string::npos;
  const bool italic = style.find('I') != std::string::npos;
  if (bold && italic) return "Helvetica-BoldOblique";
  if (bold) return "Helvetica-Bold";
  if (italic) return "Helvetica-Oblique";
  return "Helvetica";
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // cannot loop for ever.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}
}  // namespace

// Decodes UTF-8 by hand: the first byte gives the length and top bits, each further byte adds six.
// C3 A9 gives (0x03 << 6) | 0x29 = 0xE9. A malformed byte costs one '?' and one step forward, so
// the valid text after it is still read: C3 28 comes out as "?(".
std::string to_win_ansi(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t n = utf8.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    int len = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      len = 1;
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    }
    // The length test must come first, as it keeps the loop below from reading past the end of a
    // truncated sequence.
    bool ok = len > 0 && i + len <= n;
    for (int j = 1; ok && j < len; ++j) {
      if ((s[i + j] & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (s[i + j] & 0x3F);
    }
    // Smallest code point each length may carry. C0 AF would decode to 0x2F in two bytes, below
    // 0x80, and is refused as overlong.
    static const char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (!ok || cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out += '?';
      ++i;
      continue;
    }
    const char b = win_ansi_byte(cp);
    const char* alt = b == '?' && cp != '?' ? stand_in(cp) : nullptr;
    if (alt)
      out += alt;
    else
      out += b;
    i += len;
  }
  return out;
}

struct Document::Impl {
  HPDF_Doc doc = nullptr;
  HPDF_STATUS error = 0;
  HPDF_STATUS detail = 0;
  std::map<std::string, HPDF_Font> fonts;
  std::map<std::string, std::array<double, 256>> widths;  // per 1000 em units, by style

  // Footer cells that hold the page-count alias: drawn when the count is known.
  struct Deferred {
    // The page, position and style are copied because by the time output() draws the cell, the
    // document has moved on to other pages and perhaps another font.
    HPDF_Page page;
    double x, y, w, h;
    Align align;
    Style style;
    std::string text;  // UTF-8, alias unreplaced
  };
  std::vector<Deferred> deferred;

  // Runs inside libharu's C code, so it must not throw. It keeps the first error only, since later
  // ones often just follow from it.
  static void HPDF_STDCALL on_error(HPDF_STATUS error_no, HPDF_STATUS detail_no, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (self->error == 0) {
      self->error = error_no;
      self->detail = detail_no;
    }
  }
  // Call this after each group of libharu calls, or an error surfaces at some later, unrelated
  // check. The record and libharu's own error state are cleared before the throw, so a caller who
  // catches it does not meet the same error again.
  void check() {
    if (error == 0) return;
    char buf[96];
    std::snprintf(buf, sizeof buf, "PDF writer error 0x%04X (detail %u)", static_cast<unsigned>(error),
                  static_cast<unsigned>(detail));
    error = 0;
    detail = 0;
    if (doc) HPDF_ResetError(doc);
    throw Error(buf);
  }
  // Loads a font on first use and measures each byte value once, so measuring text later is a
  // table sum. Widths are in thousandths of the font size.
  HPDF_Font font(const std::string& style) {
    const std::string name = font_name(style);
    auto it = fonts.find(name);
    if (it != fonts.end()) return it->second;
    HPDF_Font f = HPDF_GetFont(doc, name.c_str(), "WinAnsiEncoding");
    check();
    if (!f) throw Error("PDF writer: font " + name + " is not available");
    fonts[name] = f;
    auto& table = widths[name];
    for (int b = 0; b < 256; ++b) {
      const HPDF_BYTE ch = static_cast<HPDF_BYTE>(b);
      table[b] = b == 0 ? 0.0 : static_cast<double>(HPDF_Font_TextWidth(f, &ch, 1).width);
    }
    check();
    return f;
  }
  const std::array<double, 256>& width_table(const std::string& style) {
    // Called for its side effect: it fills the table. Without it the lookup below would insert a
    // table of zeros for a font not used yet. The returned reference stays valid when other fonts
    // are added, as map elements do not move.
    font(style);
    return widths[font_name(style)];
  }
};

Document::Document() : impl_(std::make_unique<Impl>()) {
  impl_->doc = HPDF_New(&Impl::on_error, impl_.get());
  if (!impl_->doc) throw Error("PDF writer: cannot create a document");
  HPDF_SetCompressionMode(impl_->doc, HPDF_COMP_ALL);
  // A build without compression still writes a valid, larger file.
  impl_->error = 0;
  HPDF_ResetError(impl_->doc);
}

Document::~Document() {
  if (impl_ && impl_->doc) HPDF_Free(impl_->doc);
}

void Document::set_margins(double left, double top, double right) {
  l_margin_ = left;
  t_margin_ = top;
  r_margin_ = right;
  // The cursor follows the margins only before the first page. Later changes leave it where it is
  // until something returns it to a margin.
  if (pages_.empty()) {
    x_ = left;
    y_ = top;
  }
}

void Document::set_auto_page_break(bool on, double bottom_margin) {
  auto_break_ = on;
  b_margin_ = bottom_margin;
}

void Document::alias_nb_pages(const std::string& alias) {
  alias_ = alias;
}

void* Document::page() const {
  if (pages_.empty()) throw Error("PDF writer: no page has been added");
  return pages_.back();
}

void Document::set_font(const std::string& family, const std::string& style, double size_pt) {
  if (family != "Helvetica" && family != "helvetica")
    throw Error("PDF writer: only the Helvetica core font is available, not " + family);
  for (char c : style)
    if (c != 'B' && c != 'I') throw Error("PDF writer: unknown font style '" + style + "'");
  // Loading comes before the assignments, so a font that fails to load leaves the current style
  // unchanged.
  impl_->font(style);
  font_style_ = style;
  font_size_pt_ = size_pt;
}

Document::Style Document::save_style() const {
  return {font_style_, font_size_pt_, text_, fill_, draw_, line_width_};
}

void Document::restore_style(const Style& s) {
  font_style_ = s.font_style;
  font_size_pt_ = s.font_size_pt;
  text_ = s.text;
  fill_ = s.fill;
  draw_ = s.draw;
  line_width_ = s.line_width;
}

void Document::end_page() {
  // While the flag is set, cells do not break pages. A footer sits near the bottom, and a break
  // there would call add_page, which would draw the footer again. It also lets cell() defer text
  // with the page-count alias. It is reset on an exception too, or breaks would stay off.
  in_footer_ = true;
  try {
    footer();
  } catch (...) {
    in_footer_ = false;
    throw;
  }
  in_footer_ = false;
}

void Document::begin_page() {
  HPDF_Page p = HPDF_AddPage(impl_->doc);
  impl_->check();
  HPDF_Page_SetSize(p, HPDF_PAGE_SIZE_A4, HPDF_PAGE_PORTRAIT);
  impl_->check();
  pages_.push_back(p);
  x_ = l_margin_;
  y_ = t_margin_;
}

void Document::add_page() {
  if (closed_) throw Error("PDF writer: the document is already written");
  // Footer and header may change fonts and colours. Restoring after each lets the header start
  // from the caller's style and the body go on with it. The footer must run before begin_page,
  // since drawing goes to the last page in the list.
  const Style style = save_style();
  if (!pages_.empty()) {
    end_page();
    restore_style(style);
  }
  begin_page();
  in_header_ = true;
  try {
    header();
  } catch (...) {
    in_header_ = false;
    throw;
  }
  in_header_ = false;
  restore_style(style);
}

// A negative y counts from the bottom edge: -15 is 15 mm above it. The cursor also returns to the
// left margin, so a wanted x must be set afterwards.
void Document::set_y(double y) {
  x_ = l_margin_;
  y_ = y < 0 ? PAGE_H + y : y;
}

void Document::ln(double h) {
  x_ = l_margin_;
  y_ += h < 0 ? last_h_ : h;
}

// PDF counts y upwards and places a rectangle by its lower left corner, hence PAGE_H - y - h. PDF
// has one fill colour for shapes and text alike, so this method and draw_text each set their own
// before drawing.
void Document::rect_filled(double x, double y, double w, double h) {
  auto* p = static_cast<HPDF_Page>(page());
  HPDF_Page_SetRGBFill(p, fill_.r / 255.0f, fill_.g / 255.0f, fill_.b / 255.0f);
  HPDF_Page_Rectangle(p, static_cast<HPDF_REAL>(x * K), static_cast<HPDF_REAL>((PAGE_H - y - h) * K),
                      static_cast<HPDF_REAL>(w * K), static_cast<HPDF_REAL>(h * K));
  HPDF_Page_Fill(p);
  impl_->check();
  rects_.push_back({page_no(), x, y, w, h, fill_});
}

void Document::line(double x1, double y1, double x2, double y2) {
  auto* p = static_cast<HPDF_Page>(page());
  HPDF_Page_SetRGBStroke(p, draw_.r / 255.0f, draw_.g / 255.0f, draw_.b / 255.0f);
  HPDF_Page_SetLineWidth(p, static_cast<HPDF_REAL>(line_width_ * K));
  HPDF_Page_MoveTo(p, static_cast<HPDF_REAL>(x1 * K), static_cast<HPDF_REAL>((PAGE_H - y1) * K));
  HPDF_Page_LineTo(p, static_cast<HPDF_REAL>(x2 * K), static_cast<HPDF_REAL>((PAGE_H - y2) * K));
  HPDF_Page_Stroke(p);
  impl_->check();
}

double Document::win_width(const std::string& win_ansi) const {
  const auto& table = impl_->width_table(font_style_);
  double units = 0;
  for (unsigned char c : win_ansi) units += table[c];
  // Units times size over 1000 gives points, and dividing by K gives millimetres: 500 units at 12
  // pt are 6 pt, about 2.12 mm.
  return units * font_size_pt_ / 1000.0 / K;
}

double Document::text_width(const std::string& utf8) const {
  return win_width(to_win_ansi(utf8));
}

void Document::draw_text(double x, double baseline_y, const std::string& win_ansi, double word_spacing_mm) {
  if (win_ansi.empty()) return;
  auto* p = static_cast<HPDF_Page>(page());
  HPDF_Page_SetRGBFill(p, text_.r / 255.0f, text_.g / 255.0f, text_.b / 255.0f);
  HPDF_Page_BeginText(p);
  HPDF_Page_SetFontAndSize(p, impl_->font(font_style_), static_cast<HPDF_REAL>(font_size_pt_));
  if (word_spacing_mm != 0) HPDF_Page_SetWordSpace(p, static_cast<HPDF_REAL>(word_spacing_mm * K));
  HPDF_Page_TextOut(p, static_cast<HPDF_REAL>(x * K), static_cast<HPDF_REAL>((PAGE_H - baseline_y) * K),
                    win_ansi.c_str());
  HPDF_Page_EndText(p);
  // Word spacing outlives the text object in PDF, so without this reset the next text on the page
  // would be stretched too.
  if (word_spacing_mm != 0) HPDF_Page_SetWordSpace(p, 0);
  impl_->check();
}

void Document::keep_together(double h) {
  // At the top of a page a break gains no room, and a block taller than a page would only leave an
  // empty page behind.
  if (y_ <= t_margin_) return;
  if (auto_break_ && !in_header_ && !in_footer_ && y_ + h > page_break_trigger()) {
    add_page();
    x_ = l_margin_;
  }
}

void Document::break_if_needed(double h) {
  if (auto_break_ && !in_header_ && !in_footer_ && y_ + h > page_break_trigger()) {
    // add_page moves the cursor to the left margin. Putting x back keeps a cell in its column when
    // a break falls within a row.
    const double x = x_;
    add_page();
    x_ = x;
  }
}

void Document::cell(double w, double h, const std::string& text, Align align, bool fill, Next next) {
  if (w == 0) w = PAGE_W - r_margin_ - x_;
  break_if_needed(h);
  if (fill) rect_filled(x_, y_, w, h);
  // The number of pages is not known yet, so the whole cell waits for output(). Outside the footer
  // the alias is drawn as plain text.
  if (in_footer_ && !alias_.empty() && text.find(alias_) != std::string::npos) {
    impl_->deferred.push_back({static_cast<HPDF_Page>(page()), x_, y_, w, h, align, save_style(), text});
  } else if (!text.empty()) {
    const std::string win = to_win_ansi(text);
    const double width = win_width(win);
    double dx = cell_margin_;
    if (align == Align::Right) dx = w - cell_margin_ - width;
    if (align == Align::Center) dx = (w - width) / 2;
    // The baseline lies 0.3 of the font size below the middle of the cell, so text looks centred:
    // with h = 10 and 12 pt it is 5 + 1.27 = 6.27 mm below the top.
    draw_text(x_ + dx, y_ + 0.5 * h + 0.3 * font_size_pt_ / K, win, 0);
    texts_.push_back({page_no(), x_ + dx, y_, win, font_style_, font_size_pt_, text_});
  }
  last_h_ = h;
  if (next == Next::Line) {
    x_ = l_margin_;
    y_ += h;
  } else {
    x_ += w;
  }
}

namespace {
struct Line {
  std::string text;   // Windows-1252
  bool last = false;  // ends its paragraph (never justified)
};
}  // namespace

// Fills each line with as many words as fit. It expects Windows-1252 text without newlines and
// returns at least one line, so an empty paragraph still takes up a line's height.
std::vector<std::string> Document::wrap_paragraph(double wmax, const std::string& para) const {
  // Words keep runs of spaces (split at every space, empty words included): a break drops only the
  // one space it happens at, so leading spaces (a numbered item's indent) stay.
  std::vector<std::string> out;
  std::string line;
  // Tells a line that holds an empty word from one not yet begun. Testing line.empty() instead
  // would lose leading spaces: "  1." splits into "", "" and "1.", and both spaces come back on
  // joining.
  bool has = false;
  std::size_t i = 0;
  while (true) {
    const std::size_t sp = para.find(' ', i);
    std::string word = para.substr(i, sp == std::string::npos ? std::string::npos : sp - i);
    const std::string candidate = has ? line + " " + word : word;
    if (win_width(candidate) <= wmax) {
      line = candidate;
      has = true;
    } else {
      if (has) out.push_back(line);
      // A word wider than the cell is cut where it no longer fits (at least one character a line).
      while (word.size() > 1 && win_width(word) > wmax) {
        // Starting at one character guarantees progress even when the cell is narrower than a
        // single letter. The rest of the word opens the next line.
        std::size_t n = 1;
        while (n < word.size() && win_width(word.substr(0, n + 1)) <= wmax) ++n;
        out.push_back(word.substr(0, n));
        word.erase(0, n);
      }
      line = word;
      has = true;
    }
    if (sp == std::string::npos) break;
    i = sp + 1;
  }
  out.push_back(line);
  return out;
}

// Splits and wraps as multi_cell does, so with the same width, font and cursor the number of lines
// times the line height is the height that multi_cell will fill, page breaks aside.
std::vector<std::string> Document::wrap_lines(double w, const std::string& text) const {
  if (w == 0) w = PAGE_W - r_margin_ - x_;
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    const auto para = wrap_paragraph(
        w - 2 * cell_margin_,
        to_win_ansi(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start)));
    out.insert(out.end(), para.begin(), para.end());
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

void Document::multi_cell(double w, double h, const std::string& text, Align align, bool fill) {
  if (w == 0) w = PAGE_W - r_margin_ - x_;
  const double x0 = x_;
  const double wmax = w - 2 * cell_margin_;
  // A justified paragraph keeps its last line flush left.
  std::vector<Line> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    const auto para = wrap_paragraph(
        wmax, to_win_ansi(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start)));
    for (std::size_t i = 0; i < para.size(); ++i) lines.push_back({para[i], i + 1 == para.size()});
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  for (const auto& l : lines) {
    x_ = x0;
    // Checked for each line, so a long text can run on over several pages.
    break_if_needed(h);
    x_ = x0;
    if (fill) rect_filled(x_, y_, w, h);
    const double width = win_width(l.text);
    double dx = cell_margin_;
    double ws = 0;
    if (align == Align::Right) dx = w - cell_margin_ - width;
    if (align == Align::Center) dx = (w - width) / 2;
    if (align == Align::Justify && !l.last) {
      std::size_t spaces = 0;
      for (char c : l.text) spaces += c == ' ';
      // The room left is shared among the spaces: with wmax 100, width 94 and 3 spaces, each grows
      // by 2 mm. A line without spaces stays flush left.
      if (spaces > 0 && width < wmax) ws = (wmax - width) / static_cast<double>(spaces);
    }
    draw_text(x_ + dx, y_ + 0.5 * h + 0.3 * font_size_pt_ / K, l.text, ws);
    if (!l.text.empty())
      texts_.push_back({page_no(), x_ + dx, y_, l.text, font_style_, font_size_pt_, text_});
    y_ += h;
  }
  last_h_ = h;
  // The cursor ends at the block's right edge but below its last line, so a caller that wants the
  // left margin must go there itself.
  x_ = x0 + w;
}

std::string Document::output() {
  // Drawing happens on the first call only; a later call just saves the finished document again.
  // The last page gets its footer here, as no add_page follows it, and a document without pages
  // gets one.
  if (!closed_) {
    if (pages_.empty()) add_page();
    const Style style = save_style();
    end_page();
    restore_style(style);
    closed_ = true;
    const std::string nb = std::to_string(pages_.size());
    for (const auto& d : impl_->deferred) {
      const Style before = save_style();
      // Measuring and drawing below use the current style, so the cell's own must be in force
      // first. Alignment is worked out only now because the real count may be narrower or wider
      // than the alias.
      restore_style(d.style);
      const std::string win = to_win_ansi(replace_all(d.text, alias_, nb));
      const double width = win_width(win);
      double dx = cell_margin_;
      if (d.align == Align::Right) dx = d.w - cell_margin_ - width;
      if (d.align == Align::Center) dx = (d.w - width) / 2;
      // Draws on the stored page directly, since draw_text would put the text on the last page.
      auto* p = d.page;
      HPDF_Page_SetRGBFill(p, text_.r / 255.0f, text_.g / 255.0f, text_.b / 255.0f);
      HPDF_Page_BeginText(p);
      HPDF_Page_SetFontAndSize(p, impl_->font(font_style_), static_cast<HPDF_REAL>(font_size_pt_));
      HPDF_Page_TextOut(p, static_cast<HPDF_REAL>((d.x + dx) * K),
                        static_cast<HPDF_REAL>((PAGE_H - (d.y + 0.5 * d.h + 0.3 * font_size_pt_ / K)) * K),
                        win.c_str());
      HPDF_Page_EndText(p);
      impl_->check();
      int page_index = 1;
      for (std::size_t i = 0; i < pages_.size(); ++i)
        if (pages_[i] == d.page) page_index = static_cast<int>(i) + 1;
      texts_.push_back({page_index, d.x + dx, d.y, win, font_style_, font_size_pt_, text_});
      restore_style(before);
    }
  }
  HPDF_SaveToStream(impl_->doc);
  impl_->check();
  const HPDF_UINT32 size = HPDF_GetStreamSize(impl_->doc);
  std::string bytes(size, '\0');
  // Goes in as the room in the buffer and comes back as the number of bytes read, to which the
  // result is cut.
  HPDF_UINT32 got = size;
  HPDF_ResetStream(impl_->doc);
  HPDF_ReadFromStream(impl_->doc, reinterpret_cast<HPDF_BYTE*>(bytes.data()), &got);
  // Reading to the end reports HPDF_STREAM_EOF, which is no failure.
  impl_->error = 0;
  HPDF_ResetError(impl_->doc);
  bytes.resize(got);
  return bytes;
}

}  // namespace pdf
