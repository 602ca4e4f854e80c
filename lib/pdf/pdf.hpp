#pragma once
// A small PDF writer on libharu with a page, cell and font model: positions in millimetres from the
// top-left corner of an A4 portrait page, the Helvetica core font, one-line cells and wrapped
// multi-line cells, automatic page break above a bottom margin, header and footer hooks, and the
// "{nb}" total-page-count alias in the footer.
//
//   class Report : public pdf::Document {
//     void footer() override { set_y(-14); set_font("Helvetica", "", 7.5); cell(0, 5, "Page " +
//       std::to_string(page_no()) + "/{nb}", pdf::Align::Center); }
//   };
//   Report doc;
//   doc.alias_nb_pages();
//   doc.add_page();
//   doc.set_font("Helvetica", "B", 12);
//   doc.cell(0, 7, "Title", pdf::Align::Left, false, pdf::Next::Line);
//   doc.multi_cell(0, 5, "A long paragraph ...");
//   std::string bytes = doc.output();
//
// Texts are UTF-8. The core font shows the Windows-1252 repertoire; common symbols outside it (arrows,
// comparison signs, the minus sign, thin spaces) are drawn as plain stand-ins ("->", ">="), any other
// character as "?". Errors (of libharu or of the caller) are thrown as pdf::Error.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace pdf {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

enum class Align { Left, Center, Right, Justify };

// What was drawn, page by page (for checks of a layout): texts in Windows-1252 as drawn, footer texts
// with the page count filled in; rectangles are the filled ones.
struct DrawnText {
  int page;
  double x, y;  // left end of the text and top of its cell, mm
  std::string text;
  std::string style;
  double size_pt;
  Rgb color;
};
struct DrawnRect {
  int page;
  double x, y, w, h;
  Rgb color;
};
// Where a one-line cell leaves the position: right of it, or at the left margin of the next line.
enum class Next { Right, Line };

// UTF-8 to Windows-1252 bytes; a common symbol outside it becomes its plain stand-in ("\u2192" -> "->",
// "\u2265" -> ">="); any other character outside it (or a control character, or a malformed byte)
// becomes "?".
std::string to_win_ansi(const std::string& utf8);

class Document {
 public:
  // A4 portrait, unit millimetre, margins 10 mm, automatic page break on with a 20 mm bottom margin.
  Document();
  virtual ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Hooks, run at the start and at the end of every page (the last one when the document is written).
  // The caller's font, colours and line width are in force again after them.
  virtual void header() {}
  virtual void footer() {}

  static constexpr double PAGE_W = 210.0;
  static constexpr double PAGE_H = 297.0;

  void set_margins(double left, double top, double right);
  void set_auto_page_break(bool on, double bottom_margin);
  // Texts drawn by the footer hook have `alias` replaced by the number of pages when the document is
  // written; nowhere else is it replaced.
  void alias_nb_pages(const std::string& alias = "{nb}");

  void add_page();
  int page_no() const { return static_cast<int>(pages_.size()); }

  // family "Helvetica" only; style "", "B", "I" or "BI"; size in points.
  void set_font(const std::string& family, const std::string& style, double size_pt);
  void set_text_color(Rgb c) { text_ = c; }
  void set_fill_color(Rgb c) { fill_ = c; }
  void set_draw_color(Rgb c) { draw_ = c; }
  void set_line_width(double mm) { line_width_ = mm; }
  double font_size_pt() const { return font_size_pt_; }

  // Filled rectangle in the fill colour (no outline); the position does not move.
  void rect_filled(double x, double y, double w, double h);
  void line(double x1, double y1, double x2, double y2);

  // Width of a text in the current font, in mm.
  double text_width(const std::string& utf8) const;

  // Starts a new page (x at the left margin) when a block of height h at the current y would pass the
  // bottom margin, so that the block is drawn whole on one page. Nothing happens when the page break
  // is off, inside the hooks, or at the top of a page already.
  void keep_together(double h);

  // A one-line box at the current position: w 0 reaches the right margin. A cell that would pass the
  // bottom margin first starts a new page and is drawn at the top margin, at the same x.
  void cell(double w, double h, const std::string& text, Align align = Align::Left, bool fill = false,
            Next next = Next::Right);
  // Text wrapped at word boundaries into lines of height h inside width w (0: to the right margin),
  // justified with a flush-left last line unless aligned otherwise; the fill covers every line's full
  // width. Each line breaks the page on its own. Afterwards x is the cell's right edge and y just below
  // its last line. Line feeds in the text end lines.
  void multi_cell(double w, double h, const std::string& text, Align align = Align::Justify,
                  bool fill = false);
  // The lines multi_cell would draw (for a caller that keeps a block together).
  std::vector<std::string> wrap_lines(double w, const std::string& text) const;

  double get_x() const { return x_; }
  double get_y() const { return y_; }
  void set_x(double x) { x_ = x < 0 ? PAGE_W + x : x; }
  // A negative y counts from the bottom edge; x returns to the left margin.
  void set_y(double y);
  void set_xy(double x, double y) {
    set_y(y);
    set_x(x);
  }
  // x to the left margin, y down by h (without h: by the height of the last cell).
  void ln(double h = -1);

  double left_margin() const { return l_margin_; }
  double right_margin() const { return r_margin_; }
  double top_margin() const { return t_margin_; }
  double page_break_trigger() const { return PAGE_H - b_margin_; }
  bool auto_page_break() const { return auto_break_; }

  // Closes the last page (its footer runs) and returns the PDF file.
  std::string output();

  const std::vector<DrawnText>& drawn_texts() const { return texts_; }
  const std::vector<DrawnRect>& drawn_rects() const { return rects_; }

 private:
  struct Impl;
  struct Style {
    std::string font_style;
    double font_size_pt;
    Rgb text, fill, draw;
    double line_width;
  };
  Style save_style() const;
  void restore_style(const Style& s);
  void end_page();
  void begin_page();
  // A new page when a box of height h at the current y would pass the bottom margin.
  void break_if_needed(double h);
  void draw_text(double x, double baseline_y, const std::string& win_ansi, double word_spacing_mm);
  double win_width(const std::string& win_ansi) const;  // mm in the current font
  std::vector<std::string> wrap_paragraph(double wmax, const std::string& win_ansi) const;
  void* page() const;

  std::unique_ptr<Impl> impl_;
  std::vector<void*> pages_;
  double l_margin_ = 10, t_margin_ = 10, r_margin_ = 10, b_margin_ = 20;
  double cell_margin_ = 1.0;
  bool auto_break_ = true;
  double x_ = 10, y_ = 10, last_h_ = 0;
  std::string font_style_;
  double font_size_pt_ = 12;
  Rgb text_{0, 0, 0}, fill_{0, 0, 0}, draw_{0, 0, 0};
  double line_width_ = 0.2;
  std::string alias_;
  std::vector<DrawnText> texts_;
  std::vector<DrawnRect> rects_;
  bool in_footer_ = false, in_header_ = false, closed_ = false;
};

}  // namespace pdf
