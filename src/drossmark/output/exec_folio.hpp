#pragma once
// The executive report of a scan: a branded A4 PDF (cover, 01 executive summary, 02 waste breakdown,
// 03 priority queue, 04 methodology) and its HTML variant rendered from the embedded template
// "executive_report.html.j2". Both only read the envelope; neither writes a file.
//
//   std::string pdf_bytes = generate_executive_pdf(envelope);             // deterministic narrative
//   std::string html = generate_executive_html(envelope, llm_narrative);
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "drossmark/core/schemas.hpp"
#include "drossmark/output/manifest.hpp"
#include "drossmark/output/narrative.hpp"
#include "drossmark/util/json.hpp"
#include "pdf/pdf.hpp"

namespace drossmark::output::exec_folio {

using core::schemas::Finding;
using manifest::ScanEnvelope;
using narrative::ExecutiveNarrative;
using Rgb = pdf::Rgb;

// ---------------------------------------------------------------------------------------------------
// Palette, labels and value helpers

inline constexpr Rgb DARK{44, 44, 44};
inline constexpr Rgb LIGHT{244, 244, 244};
inline constexpr Rgb MID{193, 193, 193};
inline constexpr Rgb WHITE{255, 255, 255};
inline constexpr Rgb GREEN{172, 232, 73};
inline constexpr Rgb DANGER{231, 76, 60};
inline constexpr Rgb WARNING{243, 156, 18};
inline constexpr Rgb INFO{52, 152, 219};
inline constexpr Rgb MUTED{149, 165, 166};
inline constexpr Rgb GREEN_DARK{39, 174, 96};
inline constexpr Rgb TEXT_MED{100, 100, 100};

// Keyed by category value text ("orphaned", ..., "modernization") and by priority label.
extern const std::vector<std::pair<std::string, Rgb>> CATEGORY_COLORS;
extern const std::vector<std::pair<std::string, std::string>> CATEGORY_LABELS;
extern const std::vector<std::pair<std::string, Rgb>> PRIORITY_COLORS;

// The table's label, or the value with "_" as spaces in title case ("spare_capacity" -> "Spare Capacity").
std::string category_label(const std::string& value);
// The table's colour, or MUTED.
Rgb category_color(const std::string& value);
Rgb priority_color(const std::optional<std::string>& label);

// "~$1,234.50" (exact: "$1,234.50"): two decimals, ties to even on the exact double, "~$-12.50".
std::string fmt_usd(double amount, bool exact = false);
// Fixed-point with `decimals` digits (ties to even on the exact double) and "," between groups of
// three integer digits: 1234567.891 -> "1,234,568"; inf, -inf, nan as words.
std::string commafy(double v, int decimals = 0);

std::string cat_val(const Finding& finding);
std::string conf_val(const Finding& finding);
std::string blast_val(const Finding& finding);

// Typographic characters (dashes, curly quotes, ellipsis, bullet, no-break space) as plain ASCII.
std::string sanitize_for_pdf(const std::string& text);

// ---------------------------------------------------------------------------------------------------
// The report page

class ExecutivePdfReport : public pdf::Document {
 public:
  static constexpr double CW = 180.0;  // content width between the margins

  ExecutivePdfReport();
  void header() override;
  void footer() override;

  void section_title(const std::string& number, const std::string& title);
  void subsection_label(const std::string& text);
  void body_text(const std::string& text);
  void table_header_row(const std::vector<double>& col_widths, const std::vector<std::string>& headers,
                        const std::set<int>& right_cols = {});
  void note_block(const std::string& label, const std::string& text);

  // The smallest font a cell gives way to, and the writer's inner margin on each side of a cell.
  static constexpr double MIN_FONT_PT = 5.0;
  static constexpr double CELL_MARGIN = 1.0;
  // Sets the font (Helvetica, `style`) to the largest size up to size_pt, in steps of 0.5 pt down to
  // MIN_FONT_PT, at which `text` fits a cell `width` wide.
  void fit_font(double width, const std::string& text, const std::string& style, double size_pt);
  // A one-line cell whose text is drawn whole: a text too wide for it is drawn in a smaller font
  // (fit_font), never cut and never over the next cell. The font is size_pt again afterwards.
  void fitted_cell(double w, double h, const std::string& text, const std::string& style, double size_pt,
                   pdf::Align align = pdf::Align::Left, bool fill = false);
};

// The brand line of the footer.
extern const char* const BRAND_LINE;

// ---------------------------------------------------------------------------------------------------
// Report figures, computed once per PDF report

template <class V>
using Tally = std::vector<std::pair<std::string, V>>;  // keys in order of first occurrence

struct ReportFigures {
  ExecutiveNarrative narrative;
  const std::vector<Finding>* findings = nullptr;
  double monthly = 0.0;
  double annual = 0.0;
  // The scan's discount and its totals after it (the envelope's), when a discount was given.
  std::optional<double> discount_factor;
  double adjusted_monthly = 0.0;
  double adjusted_annual = 0.0;
  Tally<long long> cat_counter;
  Tally<double> cat_waste;
  Tally<long long> priority_counter;
  long long quick_wins = 0;
  std::vector<const Finding*> sorted_findings;  // highest priority score first, stable
  std::optional<std::string> top_cat_name;      // the category with the most monthly waste
  double top_cat_waste = 0.0;
  // A partial scan's causes of what could not be read (coverage::cause_lines); none when complete.
  std::vector<std::string> scan_causes;
};

// The narrative given, else generate_narrative of the envelope (called only then).
ReportFigures report_figures(const ScanEnvelope& envelope,
                             const std::optional<ExecutiveNarrative>& narrative);

// Draws the cover and the four sections on a new report (first page opened here).
void draw_executive_report(ExecutivePdfReport& pdf, const ScanEnvelope& envelope,
                           const ReportFigures& figures);

// What an envelope's integrity checksum does not cover, said in its report: an envelope of version 1
// (written before the checksum covered the amounts) is checked for which findings it holds only.
// None for one of this build's version.
std::optional<std::string> integrity_note(const ScanEnvelope& envelope);
inline constexpr const char* INTEGRITY_NOTE_LABEL = "Integrity Checksum";

// The PDF file as bytes.
std::string generate_executive_pdf(const ScanEnvelope& envelope,
                                   const std::optional<ExecutiveNarrative>& narrative = std::nullopt);

// ---------------------------------------------------------------------------------------------------
// HTML

// The template's 17-key context.
Json html_context(const ScanEnvelope& envelope, const std::optional<ExecutiveNarrative>& narrative);
// The rendered HTML text.
std::string generate_executive_html(const ScanEnvelope& envelope,
                                    const std::optional<ExecutiveNarrative>& narrative = std::nullopt);

}  // namespace drossmark::output::exec_folio
