#include "drossmark/output/exec_folio.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "drossmark/core/overlap.hpp"
#include "drossmark/output/coverage.hpp"
#include "drossmark/output/explanation.hpp"
#include "drossmark/util/embedded.hpp"
#include "drossmark/util/numbers.hpp"
#include "drossmark/util/screen_text.hpp"
#include "drossmark/util/text.hpp"
#include "drossmark/util/time.hpp"
#include "jinja/jinja.hpp"

namespace drossmark::output::exec_folio {

using core::schemas::is_quick_win;
using pdf::Align;
using pdf::Next;

const std::vector<std::pair<std::string, Rgb>> CATEGORY_COLORS = {
    {"orphaned", DANGER},
    {"idle", WARNING},
    {"overprovisioned", INFO},
    {"commitment_mismatch", {142, 68, 173}},
    {"schedule_blindness", {26, 188, 156}},
    {"modernization", {39, 174, 96}},
};

const std::vector<std::pair<std::string, std::string>> CATEGORY_LABELS = {
    {"orphaned", "Orphaned Resources"},
    {"idle", "Idle Resources"},
    {"overprovisioned", "Overprovisioned Resources"},
    {"commitment_mismatch", "Commitment Mismatches"},
    {"schedule_blindness", "Schedule-Blind Resources"},
    {"modernization", "Modernization Opportunities"},
};

const std::vector<std::pair<std::string, Rgb>> PRIORITY_COLORS = {
    {"P1", DANGER},
    {"P2", WARNING},
    {"P3", INFO},
    {"P4", MUTED},
};

const char* const BRAND_LINE = "DrossMark by Quellory  |  quellory.com";

namespace {
template <class V>
const V* find_in(const std::vector<std::pair<std::string, V>>& table, const std::string& key) {
  for (const auto& [k, v] : table)
    if (k == key) return &v;
  return nullptr;
}

template <class V>
V& slot(Tally<V>& tally, const std::string& key) {
  for (auto& [k, v] : tally)
    if (k == key) return v;
  tally.emplace_back(key, V{});
  return tally.back().second;
}

template <class V>
V value_of(const Tally<V>& tally, const std::string& key) {
  const V* v = find_in(tally, key);
  return v ? *v : V{};
}

// Letters that start the text or follow a non-letter in upper case, every other letter in lower case.
std::string title_case(const std::string& text) {
  std::string out = text;
  bool start = true;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      c = static_cast<char>(start ? std::toupper(u) : std::tolower(u));
      start = false;
    } else {
      start = true;
    }
  }
  return out;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The first n characters (code points) of a UTF-8 text.
std::string first_chars(const std::string& text, std::size_t n) {
  std::size_t count = 0, i = 0;
  while (i < text.size() && count < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    ++count;
  }
  return text.substr(0, std::min(i, text.size()));
}

// Findings by priority score, highest first; an absent score counts as 0.0; equal scores keep their order.
std::vector<const Finding*> queue_order(const std::vector<Finding>& findings) {
  std::vector<const Finding*> out;
  out.reserve(findings.size());
  for (const auto& f : findings) out.push_back(&f);
  // By priority, then by money within it, as `findings` ranks them: the score of findings without money
  // (in use, unpriced) can sit above one that wastes real dollars, whose row must come first.
  const auto rank = [](const Finding* f) {
    return f->priority_label && !f->priority_label->empty() ? *f->priority_label : std::string("~");
  };
  std::stable_sort(out.begin(), out.end(), [&rank](const Finding* a, const Finding* b) {
    const std::string ra = rank(a), rb = rank(b);
    if (ra != rb) return ra < rb;
    const double ma = a->estimated_monthly_waste_usd.value_or(-1.0),
                 mb = b->estimated_monthly_waste_usd.value_or(-1.0);
    if (ma != mb) return ma > mb;
    return a->priority_score.value_or(0.0) > b->priority_score.value_or(0.0);
  });
  return out;
}

// Categories by number of findings, largest first; equal counts keep their first-occurrence order.
std::vector<std::pair<std::string, long long>> categories_by_count(const Tally<long long>& counter) {
  auto rows = counter;
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return rows;
}

// Account ids for the cover and the HTML context: from the summaries, else from the findings.
std::vector<std::string> account_ids(const ScanEnvelope& envelope) {
  std::vector<std::string> accounts;
  for (const auto& s : envelope.account_summaries) {
    if (!s.is_object()) throw std::invalid_argument("account summary is not a map");
    const auto it = s.find("account_id");
    if (it == s.end() || it->is_null()) continue;
    const std::string id = it->is_string() ? it->get<std::string>() : value_text(*it);
    if (!id.empty()) accounts.push_back(id);
  }
  if (accounts.empty()) {
    for (const auto& f : envelope.findings)
      if (!f.account_id.empty() &&
          std::find(accounts.begin(), accounts.end(), f.account_id) == accounts.end())
        accounts.push_back(f.account_id);
  }
  return accounts;
}

// The account summaries an account table shows: those with an id and a finding count (others name no
// account to show and are passed over).
std::vector<const Json*> shown_summaries(const ScanEnvelope& envelope) {
  std::vector<const Json*> summaries;
  for (const auto& s : envelope.account_summaries) {
    if (!s.is_object()) throw std::invalid_argument("account summary is not a map");
    const auto id = s.find("account_id");
    const auto count = s.find("finding_count");
    if (id == s.end() || id->is_null() || count == s.end() || count->is_null()) continue;
    summaries.push_back(&s);
  }
  return summaries;
}

double summary_waste(const Json& s) {
  const auto it = s.find("monthly_waste_usd");
  if (it == s.end() || it->is_null()) return 0.0;
  if (!it->is_number()) throw std::invalid_argument("account summary monthly_waste_usd is not a number");
  return it->get<double>();
}

// The summaries of the account table, largest waste first (equal amounts keep their order).
std::vector<const Json*> account_table_rows(const ScanEnvelope& envelope) {
  auto rows = shown_summaries(envelope);
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Json* a, const Json* b) { return summary_waste(*a) > summary_waste(*b); });
  return rows;
}

std::string summary_text(const Json& s, const char* key) {
  const auto it = s.find(key);
  if (it == s.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : value_text(*it);
}

// "2025-01-15T10:30:00Z": the scan time in UTC to the second. A time that does not parse is cut to
// its first 19 characters, as written.
std::string cover_time(const std::string& scanned_at) {
  if (auto t = Timestamp::try_parse_iso(scanned_at)) return t->to_utc().strftime("%Y-%m-%dT%H:%M:%S") + "Z";
  return first_chars(scanned_at, 19) + "Z";
}
}  // namespace

std::string category_label(const std::string& value) {
  if (const auto* label = find_in(CATEGORY_LABELS, value)) return *label;
  std::string spaced = value;
  std::replace(spaced.begin(), spaced.end(), '_', ' ');
  return title_case(spaced);
}

Rgb category_color(const std::string& value) {
  const auto* c = find_in(CATEGORY_COLORS, value);
  return c ? *c : MUTED;
}

Rgb priority_color(const std::optional<std::string>& label) {
  if (!label) return MUTED;
  const auto* c = find_in(PRIORITY_COLORS, *label);
  return c ? *c : MUTED;
}

std::string commafy(double v, int decimals) {
  std::string fixed = fixed_text(v, decimals);
  if (!std::isfinite(v)) return fixed;
  std::string sign;
  if (!fixed.empty() && fixed[0] == '-') {
    sign = "-";
    fixed.erase(0, 1);
  }
  const auto dot = fixed.find('.');
  const std::string ip = fixed.substr(0, dot);
  const std::string rest = dot == std::string::npos ? "" : fixed.substr(dot);
  std::string grouped;
  for (std::size_t i = 0; i < ip.size(); ++i) {
    if (i > 0 && (ip.size() - i) % 3 == 0) grouped += ',';
    grouped += ip[i];
  }
  return sign + grouped + rest;
}

std::string fmt_usd(double amount, bool exact) {
  return (exact ? "$" : "~$") + commafy(amount, 2);
}

std::string cat_val(const Finding& finding) {
  return core::schemas::to_text(finding.category);
}
std::string conf_val(const Finding& finding) {
  return core::schemas::to_text(finding.confidence);
}
std::string blast_val(const Finding& finding) {
  return core::schemas::to_text(finding.impact_reach);
}

std::string sanitize_for_pdf(const std::string& text) {
  static const std::pair<const char*, const char*> replacements[] = {
      {"\u2014", "--"}, {"\u2013", "-"},   {"\u2018", "'"}, {"\u2019", "'"}, {"\u201C", "\""},
      {"\u201D", "\""}, {"\u2026", "..."}, {"\u2022", "*"}, {"\u00A0", " "},
  };
  std::string out = text;
  for (const auto& [from, to] : replacements) {
    const std::string f = from;
    for (std::size_t at = out.find(f); at != std::string::npos;
         at = out.find(f, at + std::char_traits<char>::length(to)))
      out.replace(at, f.size(), to);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------
// The report page

ExecutivePdfReport::ExecutivePdfReport() {
  set_auto_page_break(true, 22);
  set_margins(15, 15, 15);
}

void ExecutivePdfReport::header() {
  set_fill_color(DARK);
  rect_filled(0, 0, 210, 8);
  set_fill_color(GREEN);
  rect_filled(0, 8, 210, 1.5);
}

void ExecutivePdfReport::footer() {
  set_y(-14);
  set_font("Helvetica", "", 7.5);
  set_text_color(TEXT_MED);
  cell(0, 5, std::string(BRAND_LINE) + "  |  Page " + std::to_string(page_no()) + "/{nb}", Align::Center);
}

void ExecutivePdfReport::section_title(const std::string& number, const std::string& title) {
  // The bar, number and title stay on one page, and with the start of what they head.
  keep_together(7 + 6 + 10);
  const double y = get_y();
  set_fill_color(DARK);
  rect_filled(15, y, 2.5, 7);
  set_xy(19, y);
  set_font("Helvetica", "", 8);
  set_text_color(TEXT_MED);
  cell(12, 7, number);
  set_xy(30, y);
  set_font("Helvetica", "B", 12);
  set_text_color(DARK);
  cell(0, 7, sanitize_for_pdf(title), Align::Left, false, Next::Line);
  set_draw_color(MID);
  set_line_width(0.3);
  line(15, get_y(), 195, get_y());
  ln(6);
}

void ExecutivePdfReport::subsection_label(const std::string& text) {
  set_font("Helvetica", "B", 9);
  set_text_color(DARK);
  cell(0, 6, sanitize_for_pdf(text), Align::Left, false, Next::Line);
}

void ExecutivePdfReport::body_text(const std::string& text) {
  set_font("Helvetica", "", 9.5);
  set_text_color(DARK);
  multi_cell(0, 5, sanitize_for_pdf(text));
  ln(2);
}

void ExecutivePdfReport::table_header_row(const std::vector<double>& col_widths,
                                          const std::vector<std::string>& headers,
                                          const std::set<int>& right_cols) {
  set_font("Helvetica", "B", 8);
  set_fill_color(DARK);
  set_text_color(WHITE);
  set_draw_color(DARK);
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (i >= col_widths.size())
      throw std::out_of_range("table_header_row: no width for header " + std::to_string(i));
    // A header wider than its column is drawn smaller, never over its neighbour.
    fit_font(col_widths[i], headers[i], "B", 8);
    cell(col_widths[i], 6, headers[i], right_cols.count(static_cast<int>(i)) ? Align::Right : Align::Left,
         true);
  }
  set_font("Helvetica", "B", 8);
  ln();
}

void ExecutivePdfReport::fit_font(double width, const std::string& text, const std::string& style,
                                  double size_pt) {
  set_font("Helvetica", style, size_pt);
  while (size_pt > MIN_FONT_PT && text_width(text) > width - 2 * CELL_MARGIN)
    set_font("Helvetica", style, size_pt = std::max(MIN_FONT_PT, size_pt - 0.5));
}

void ExecutivePdfReport::fitted_cell(double w, double h, const std::string& text, const std::string& style,
                                     double size_pt, pdf::Align align, bool fill) {
  fit_font(w, text, style, size_pt);
  cell(w, h, text, align, fill);
  set_font("Helvetica", style, size_pt);
}

void ExecutivePdfReport::note_block(const std::string& label, const std::string& text) {
  const std::string safe_label = sanitize_for_pdf(label);
  const std::string safe_text = sanitize_for_pdf(text);
  // The bar is measured on one page: a note whose block or first bar would cross the bottom margin
  // starts the next page.
  set_font("Helvetica", "", 8.5);
  const double text_h = 4.5 * static_cast<double>(wrap_lines(171, safe_text).size());
  keep_together(std::max(20.0, 5 + text_h + 2));

  const double y_start = get_y();
  set_draw_color(MID);
  set_line_width(0.3);
  set_fill_color(MID);
  rect_filled(15, y_start, 2, 20);
  set_xy(19, y_start);
  set_font("Helvetica", "B", 8);
  set_text_color(DARK);
  cell(0, 5, safe_label, Align::Left, false, Next::Line);
  set_x(19);
  set_font("Helvetica", "", 8.5);
  set_text_color(TEXT_MED);
  multi_cell(171, 4.5, safe_text);
  const double y_end = get_y();
  const double bar_h = y_end - y_start + 2;
  set_fill_color(MID);
  rect_filled(15, y_start, 2, bar_h);
  ln(3);
}

// ---------------------------------------------------------------------------------------------------
// Figures

ReportFigures report_figures(const ScanEnvelope& envelope,
                             const std::optional<ExecutiveNarrative>& narrative) {
  ReportFigures fig{.narrative = narrative ? *narrative : narrative::generate_narrative(envelope)};
  fig.findings = &envelope.findings;
  fig.monthly = envelope.total_monthly_waste_usd;
  fig.annual = envelope.total_annual_waste_usd;
  if (envelope.discount_factor) {
    fig.discount_factor = envelope.discount_factor;
    fig.adjusted_monthly = envelope.adjusted_total_monthly_waste_usd.value_or(0.0);
    fig.adjusted_annual = envelope.adjusted_total_annual_waste_usd.value_or(0.0);
  }
  for (const auto& f : envelope.findings) {
    const std::string cat = cat_val(f);
    slot(fig.cat_counter, cat) += 1;
    slot(fig.cat_waste, cat) += core::overlap::counted_monthly_waste(f);
  }
  for (const auto& f : envelope.findings)
    if (f.priority_label && !f.priority_label->empty()) slot(fig.priority_counter, *f.priority_label) += 1;
  for (const auto& f : envelope.findings)
    if (is_quick_win(f)) ++fig.quick_wins;
  fig.sorted_findings = queue_order(envelope.findings);
  if (coverage::scan_gaps(envelope).partial()) fig.scan_causes = coverage::cause_lines(envelope);
  if (!fig.cat_counter.empty()) {
    // The driver of waste is the category with the most money (a label that says waste must not rank
    // by the number of findings); equal money goes to the one with more findings, then to the first.
    const auto* top = &fig.cat_counter.front();
    for (const auto& entry : fig.cat_counter) {
      const double waste = value_of(fig.cat_waste, entry.first),
                   top_waste = value_of(fig.cat_waste, top->first);
      if (waste > top_waste || (waste == top_waste && entry.second > top->second)) top = &entry;
    }
    fig.top_cat_name = category_label(top->first);
    fig.top_cat_waste = value_of(fig.cat_waste, top->first);
  }
  return fig;
}

// ---------------------------------------------------------------------------------------------------
// Drawing

namespace {

// `prefix` and the items joined by ", " over as many lines as they need in the cover's width (the font
// in force), each line but the last ending with ",", `suffix` after the last item.
std::vector<std::string> wrap_list(ExecutivePdfReport& pdf, const std::string& prefix,
                                   const std::vector<std::string>& items, const std::string& suffix) {
  const auto fits = [&](const std::string& t) {
    return pdf.text_width(t) <= ExecutivePdfReport::CW - 2 * ExecutivePdfReport::CELL_MARGIN;
  };
  std::vector<std::string> lines;
  std::string line = prefix;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string item = sanitize_for_pdf(items[i]) + (i + 1 == items.size() ? suffix : "");
    if (i == 0 || fits(line + ", " + item)) {
      line += (i == 0 ? "" : ", ") + item;
    } else {
      lines.push_back(line + ",");
      line = item;
    }
  }
  lines.push_back(line);
  return lines;
}

// What the scan audited and where, for the cover: one line when it fits ("Accounts: ... (n)  |  Regions:
// ..."). Otherwise an account list too long for a line of its own, whose accounts the Account Breakdown
// lists, is given as "Accounts: n"; the parts that still do not fit one line take lines of their own,
// wrapped between items, so no account and no region is lost off the page.
std::vector<std::string> cover_scope_lines(ExecutivePdfReport& pdf, const ScanEnvelope& envelope) {
  // Regions where nothing could be read are listed apart, with why, never among the scanned ones.
  const coverage::RegionLists region_lists = coverage::region_lists(envelope);
  const std::string regions_label =
      region_lists.not_scanned.empty() && region_lists.closed.empty() ? "Regions: " : "Regions scanned: ";
  const std::vector<std::string>& scanned = region_lists.scanned;
  const auto with_unscanned = [&](std::vector<std::string> lines) {
    if (!region_lists.not_scanned.empty())
      for (auto& l : wrap_list(pdf, "Regions not scanned: ", region_lists.not_scanned, "")) lines.push_back(std::move(l));
    // Regions the organization closed, apart: the scan is complete without them.
    if (!region_lists.closed.empty())
      for (auto& l : wrap_list(pdf, "Regions closed by the organization: ", region_lists.closed, ""))
        lines.push_back(std::move(l));
    return lines;
  };
  const auto fits = [&](const std::string& t) {
    return pdf.text_width(t) <= ExecutivePdfReport::CW - 2 * ExecutivePdfReport::CELL_MARGIN;
  };
  const auto accounts = account_ids(envelope);
  const std::string count = std::to_string(accounts.size());
  const std::string regions =
      sanitize_for_pdf(regions_label + (scanned.empty() ? std::string("none") : joined_text(scanned, ", ")));
  const std::string listed =
      accounts.empty() ? ""
                       : sanitize_for_pdf("Accounts: " + joined_text(accounts, ", ") + " (" + count + ")");
  const std::string sep = "  |  ";
  if (fits(listed.empty() ? regions : listed + sep + regions))
    return with_unscanned({listed.empty() ? regions : listed + sep + regions});

  std::vector<std::string> lines;
  std::string accounts_part = listed;
  if (!listed.empty() && !fits(listed) && accounts.size() > 1 && shown_summaries(envelope).size() > 1)
    accounts_part = "Accounts: " + count;
  if (!accounts_part.empty() && fits(accounts_part + sep + regions))
    return with_unscanned({accounts_part + sep + regions});
  if (!accounts_part.empty()) {
    if (fits(accounts_part))
      lines.push_back(accounts_part);
    else
      for (auto& l : wrap_list(pdf, "Accounts: ", accounts, " (" + count + ")"))
        lines.push_back(std::move(l));
  }
  if (fits(regions))
    lines.push_back(regions);
  else
    for (auto& l : wrap_list(pdf, regions_label, scanned, "")) lines.push_back(std::move(l));
  return with_unscanned(std::move(lines));
}

void draw_cover(ExecutivePdfReport& pdf, const ScanEnvelope& envelope) {
  // The lines of the band come first: the band grows to hold every one of them.
  pdf.set_font("Helvetica", "", 8);
  const std::string meta = "Client: " + envelope.tenant_id + "  |  Provider: " + upper(envelope.provider) +
                           "  |  Profile: " + envelope.scan_profile +
                           "  |  Date: " + cover_time(envelope.scanned_at);
  const std::vector<std::string> scope_lines = cover_scope_lines(pdf, envelope);
  // A partial scan says so with one line per cause of what could not be read, never a list of every
  // service refused.
  std::vector<std::string> partial_lines;
  if (const auto gaps = coverage::scan_gaps(envelope); gaps.partial()) {
    partial_lines.push_back("PARTIAL SCAN: " + gaps.counts_text() + ". See Detection Coverage.");
    for (const auto& l : coverage::cause_lines(envelope)) partial_lines.push_back("- " + l);
  }
  const double lines_end = 36 + 5 * static_cast<double>(scope_lines.size()) +
                           4 * static_cast<double>(partial_lines.size()) + (partial_lines.empty() ? 0 : 1);
  const double band_end = std::max(48.0, lines_end + 2);

  pdf.set_fill_color(DARK);
  pdf.rect_filled(0, 12, 210, band_end - 12);
  pdf.set_xy(15, 16);
  pdf.set_font("Helvetica", "B", 20);
  pdf.set_text_color(WHITE);
  pdf.cell(0, 10, "DrossMark Cloud Waste Report", Align::Left, false, Next::Line);
  pdf.set_x(15);
  pdf.set_font("Helvetica", "", 9);
  pdf.set_text_color(GREEN);
  pdf.cell(0, 5, "Detected waste, prioritized actions, and remediation-ready outputs", Align::Left, false,
           Next::Line);
  pdf.set_x(15);
  pdf.set_font("Helvetica", "", 8);
  pdf.set_text_color(LIGHT);
  pdf.cell(0, 5, sanitize_for_pdf(meta), Align::Left, false, Next::Line);
  for (const auto& line : scope_lines) {
    pdf.set_x(15);
    pdf.cell(0, 5, line, Align::Left, false, Next::Line);
  }
  // A partial scan says so before anyone reads a total.
  for (std::size_t i = 0; i < partial_lines.size(); ++i) {
    pdf.set_x(15);
    pdf.set_text_color(WARNING);
    // One line each in the band: a long one gives way to a smaller font.
    const std::string line = sanitize_for_pdf(partial_lines[i]);
    pdf.fit_font(180, line, i == 0 ? "B" : "", i == 0 ? 8 : 7);
    pdf.cell(0, i == 0 ? 5 : 4, line, Align::Left, false, Next::Line);
  }
  pdf.set_y(band_end + 4);
  pdf.ln(4);
}

void draw_summary(ExecutivePdfReport& pdf, const ReportFigures& fig) {
  pdf.section_title("01", "Executive Summary");
  const double y_kpi = pdf.get_y();
  constexpr double box_w = 56, box_h = 26, gap = 6, x_start = 15;
  auto kpi_box = [&](double x, const std::string& label, const std::string& value, const std::string& sub,
                     Rgb value_color) {
    pdf.set_fill_color(LIGHT);
    pdf.rect_filled(x, y_kpi, box_w, box_h);
    pdf.set_fill_color(DARK);
    pdf.rect_filled(x, y_kpi, 2.5, box_h);
    pdf.set_xy(x + 4, y_kpi + 3);
    pdf.set_font("Helvetica", "", 7);
    pdf.set_text_color(TEXT_MED);
    pdf.cell(box_w - 4, 3.5, upper(label));
    pdf.set_xy(x + 4, y_kpi + 8);
    pdf.set_font("Helvetica", "B", 15);
    pdf.set_text_color(value_color);
    pdf.cell(box_w - 4, 8, value);
    pdf.set_xy(x + 4, y_kpi + 19);
    pdf.set_text_color(TEXT_MED);
    // A caption stays inside its card (a long amount gives way to a smaller font).
    pdf.fitted_cell(box_w - 4, 4, sub, "", 7.5);
  };
  kpi_box(x_start, "Estimated Annual Savings", "~$" + commafy(fig.annual),
          fmt_usd(fig.monthly) + " / month (estimated)", DANGER);
  kpi_box(x_start + box_w + gap, "Total Findings", std::to_string(fig.findings->size()),
          "across " + std::to_string(fig.cat_counter.size()) + " categories", DARK);
  // The caption states the rule of is_quick_win.
  kpi_box(x_start + 2 * (box_w + gap), "Quick Wins", std::to_string(fig.quick_wins),
          "HIGH conf, LOW blast, >=$5/mo, <=30 min", fig.quick_wins > 0 ? GREEN_DARK : DARK);

  pdf.set_y(y_kpi + box_h + 8);
  const double y_pri = pdf.get_y();
  struct PriMeta {
    const char* label;
    const char* caption;
    Rgb color;
  };
  static const PriMeta pri_meta[] = {
      {"P1", "Immediate action", DANGER},
      {"P2", "Plan this week", WARNING},
      {"P3", "Schedule review", INFO},
      {"P4", "Monitor", MUTED},
  };
  for (int i = 0; i < 4; ++i) {
    const auto& m = pri_meta[i];
    const double bx = 15 + 46.0 * i;
    pdf.set_fill_color(LIGHT);
    pdf.rect_filled(bx, y_pri, 42, 18);
    pdf.set_fill_color(m.color);
    pdf.rect_filled(bx, y_pri, 2.5, 18);
    pdf.set_xy(bx + 5, y_pri + 2);
    pdf.set_font("Helvetica", "B", 10);
    pdf.set_text_color(m.color);
    pdf.cell(12, 5, m.label);
    pdf.set_xy(bx + 17, y_pri + 1.5);
    pdf.set_font("Helvetica", "B", 14);
    pdf.set_text_color(DARK);
    pdf.cell(20, 7, std::to_string(value_of(fig.priority_counter, m.label)));
    pdf.set_xy(bx + 5, y_pri + 11);
    pdf.set_font("Helvetica", "", 7);
    pdf.set_text_color(TEXT_MED);
    pdf.cell(36, 4, m.caption);
  }
  pdf.set_y(y_pri + 18 + 8);

  if (fig.top_cat_name && !fig.top_cat_name->empty() && !fig.findings->empty()) {
    pdf.set_font("Helvetica", "", 9);
    pdf.set_text_color(TEXT_MED);
    pdf.cell(0, 5, "Top waste driver: " + *fig.top_cat_name + " -- " + fmt_usd(fig.top_cat_waste) + "/month",
             Align::Left, false, Next::Line);
    pdf.ln(2);
  }

  const auto& n = fig.narrative;
  // Said before a model's text, and again over each part of it, which may start a page of its own.
  const std::string by_model = n.written_by_model ? " (written by a language model)" : "";
  if (n.written_by_model) pdf.note_block("Written by a language model", narrative::MODEL_WRITTEN_LABEL);
  if (!n.opening.empty()) pdf.body_text(n.opening);
  // A partial scan's summary tells what could not be read with the cover's lines, one per cause.
  if (!fig.scan_causes.empty()) {
    pdf.set_font("Helvetica", "", 8);
    pdf.set_text_color(DARK);
    for (const auto& cause : fig.scan_causes) {
      pdf.set_x(15);
      pdf.multi_cell(0, 4, sanitize_for_pdf("- " + cause));
    }
    pdf.set_x(15);
    pdf.ln(2);
  }
  auto trimmed_empty = [](const std::string& s) {
    return s.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
  };
  const bool has_top = !trimmed_empty(n.top_finding);
  const bool has_maturity = !trimmed_empty(n.maturity_assessment);
  if (has_top || has_maturity) {
    pdf.ln(2);
    if (has_top) {
      pdf.subsection_label("Top Finding" + by_model);
      pdf.body_text(n.top_finding);
    }
    if (has_maturity) {
      pdf.subsection_label("Maturity Assessment" + by_model);
      pdf.body_text(n.maturity_assessment);
    }
    if (!n.recommendations.empty()) {
      pdf.subsection_label("Recommendations" + by_model);
      pdf.set_font("Helvetica", "", 9.5);
      pdf.set_text_color(DARK);
      for (std::size_t i = 0; i < n.recommendations.size(); ++i) {
        pdf.multi_cell(0, 5, sanitize_for_pdf("  " + std::to_string(i + 1) + ".  " + n.recommendations[i]));
        pdf.ln(0.5);
      }
      pdf.ln(3);
    }
  } else {
    pdf.note_block(
        "Narrative Analysis",
        "Enhanced narrative analysis is not available for this report. Review the Waste Breakdown and "
        "Priority Queue sections below for deterministic scan output.");
  }
  pdf.ln(10);
}

// A banded table row keeps its band and its cells on one page.
void band(ExecutivePdfReport& pdf, std::size_t row_idx, double width, double height) {
  if (row_idx % 2 == 1) {
    pdf.set_fill_color(LIGHT);
    pdf.rect_filled(15, pdf.get_y(), width, height);
  }
}

void draw_breakdown(ExecutivePdfReport& pdf, const ScanEnvelope& envelope, const ReportFigures& fig) {
  pdf.section_title("02", "Waste Breakdown");
  static const double col_w[] = {65, 18, 32, 32, 24};
  static const char* const hdrs[] = {"Category", "Findings", "Est. Monthly Waste", "Est. Annual Waste",
                                     "% of Total"};
  pdf.keep_together(6 + 5.5);
  pdf.set_font("Helvetica", "B", 8);
  pdf.set_fill_color(DARK);
  pdf.set_text_color(WHITE);
  for (int i = 0; i < 5; ++i) pdf.cell(col_w[i], 6, hdrs[i], i >= 2 ? Align::Right : Align::Left, true);
  pdf.ln(6);

  const double total_ref = fig.monthly > 0 ? fig.monthly : 1.0;
  std::size_t row_idx = 0;
  for (const auto& [cat, count] : categories_by_count(fig.cat_counter)) {
    const double waste = value_of(fig.cat_waste, cat);
    const double pct = waste / total_ref * 100;
    pdf.keep_together(5.5);
    band(pdf, row_idx, 171, 5.5);
    pdf.set_font("Helvetica", "B", 8.5);
    pdf.set_text_color(category_color(cat));
    pdf.cell(65, 5.5, sanitize_for_pdf(category_label(cat)));
    pdf.set_font("Helvetica", "", 8.5);
    pdf.set_text_color(DARK);
    pdf.cell(18, 5.5, std::to_string(count));
    pdf.cell(32, 5.5, fmt_usd(waste), Align::Right);
    pdf.cell(32, 5.5, "~$" + commafy(waste * 12), Align::Right);
    pdf.cell(24, 5.5, fixed_text(pct, 1) + "%", Align::Right);
    pdf.ln(5.5);
    ++row_idx;
  }

  pdf.keep_together(6);
  pdf.set_font("Helvetica", "B", 8.5);
  pdf.set_fill_color(DARK);
  pdf.set_text_color(WHITE);
  const double y0 = pdf.get_y();
  pdf.rect_filled(15, y0, 171, 6);
  pdf.set_xy(15, y0);
  pdf.cell(65, 6, "Total");
  pdf.cell(18, 6, std::to_string(fig.findings->size()));
  pdf.cell(32, 6, fmt_usd(fig.monthly), Align::Right);
  pdf.cell(32, 6, "~$" + commafy(fig.annual), Align::Right);
  pdf.cell(24, 6, "100.0%", Align::Right);
  // The discount the user gave, and what the findings come to after it.
  if (fig.discount_factor) {
    pdf.ln(7);
    pdf.set_font("Helvetica", "I", 8.5);
    pdf.set_text_color(TEXT_MED);
    pdf.cell(0, 5,
             "After the " + core::overlap::discount_percent_text(*fig.discount_factor) +
                 "% discount off list prices: " + fmt_usd(fig.adjusted_monthly) + " / month, ~$" +
                 commafy(fig.adjusted_annual) + " / year (billed amounts as they are)",
             Align::Left, false, Next::Line);
    pdf.ln(4);
  } else {
    pdf.ln(10);
  }

  // A summary without an id or a finding count names no account to show: it is passed over.
  const std::vector<const Json*> summaries = account_table_rows(envelope);
  if (summaries.size() <= 1) return;

  pdf.keep_together(6 + 5 + 1 + 6 + 5.5);
  pdf.subsection_label("Account Breakdown");
  pdf.set_font("Helvetica", "", 9);
  pdf.set_text_color(TEXT_MED);
  pdf.cell(0, 5, "Scan spans " + std::to_string(summaries.size()) + " AWS accounts.", Align::Left, false,
           Next::Line);
  pdf.ln(1);
  pdf.table_header_row({42, 48, 22, 36, 28},
                       {"Account ID", "Account Name", "Findings", "Est. Monthly Waste", "% Total"},
                       {2, 3, 4});
  std::size_t ri = 0;
  for (const Json* s : summaries) {
    const double acct_waste = summary_waste(*s);
    const double pct = acct_waste / total_ref * 100;
    pdf.keep_together(5.5);
    band(pdf, ri, 176, 5.5);
    pdf.set_font("Helvetica", "", 8.5);
    pdf.set_text_color(DARK);
    pdf.fitted_cell(42, 5.5, summary_text(*s, "account_id"), "", 8.5);
    pdf.cell(48, 5.5, sanitize_for_pdf(first_chars(summary_text(*s, "account_name"), 28)));
    pdf.cell(22, 5.5, value_text(s->at("finding_count")), Align::Right);
    pdf.cell(36, 5.5, fmt_usd(acct_waste), Align::Right);
    pdf.cell(28, 5.5, fixed_text(pct, 1) + "%", Align::Right);
    pdf.ln(5.5);
    ++ri;
  }
  pdf.ln(10);
}

void draw_queue(ExecutivePdfReport& pdf, const ReportFigures& fig) {
  pdf.section_title("03", "Priority Queue");
  pdf.set_font("Helvetica", "", 9);
  pdf.set_text_color(TEXT_MED);
  pdf.multi_cell(
      0, 4.5,
      "Findings ranked by actionability: waste impact, confidence, blast radius, and estimated remediation "
      "effort. Showing top 25.");
  pdf.ln(2);
  // Ids are drawn whole: a rule id gives way to a smaller font, a resource id wraps inside its column,
  // and the finding id (what `drossmark remediate` takes) stands under the resource.
  // The region tells apart rows of one kind of resource in several regions (security groups alike).
  static const std::vector<double> cols = {8, 50, 24, 20, 22, 16, 12, 18, 10};
  constexpr double line_h = 4.5, id_h = 3.5;
  pdf.keep_together(6 + line_h + id_h);
  pdf.table_header_row(cols,
                       {"Pri", "Resource", "Rule", "Region", "Category", "Confidence", "Blast", "Waste / mo", "Effort"},
                       {7, 8});
  constexpr double sub_x = 15 + 8, sub_w = 180 - 8;
  // What is in use is not waste to act on: it is listed apart after the queue, with what names it.
  std::vector<const Finding*> queue, in_use;
  for (const Finding* f : fig.sorted_findings)
    (explanation::in_use_note(*f).empty() ? queue : in_use).push_back(f);
  const std::size_t shown = std::min<std::size_t>(25, queue.size());
  for (std::size_t row_idx = 0; row_idx < shown; ++row_idx) {
    const Finding& f = *queue[row_idx];
    const std::string p_label =
        f.priority_label && !f.priority_label->empty() ? *f.priority_label : std::string("P4");
    const Rgb p_color = priority_color(p_label);
    const std::string resource = sanitize_for_pdf(f.resource_id);
    const std::string cat_label = first_chars(
        find_in(CATEGORY_LABELS, cat_val(f)) ? *find_in(CATEGORY_LABELS, cat_val(f)) : cat_val(f), 22);
    const int effort = f.remediation ? f.remediation->estimated_effort_minutes : 0;
    // An unpriced finding has no amount to show, which is not an amount of nothing.
    const std::string waste =
        f.estimated_monthly_waste_usd ? fmt_usd(*f.estimated_monthly_waste_usd) : std::string("n/a");

    pdf.set_font("Helvetica", "", 8);
    const std::size_t resource_lines = std::max<std::size_t>(1, pdf.wrap_lines(cols[1], resource).size());
    const double row_h = line_h * static_cast<double>(resource_lines) + (f.finding_id.empty() ? 1 : id_h);

    // The explanation block belongs under its row: both are kept on one page.
    std::string expl, risk;
    const bool explained = (p_label == "P1" || p_label == "P2") && f.remediation.has_value();
    if (explained) {
      expl = explanation::build_remediation_explanation(f, f.remediation);
      risk = f.remediation->risk_summary;
    }
    double block_h = 0;
    if (explained && (!expl.empty() || !risk.empty())) {
      pdf.set_font("Helvetica", "I", 7.5);
      if (!expl.empty())
        block_h += 3.5 * static_cast<double>(pdf.wrap_lines(sub_w, sanitize_for_pdf(expl)).size());
      if (!risk.empty()) block_h += 3.5;
      block_h += 1;
    }
    pdf.keep_together(row_h + block_h);

    const double y0 = pdf.get_y();
    band(pdf, row_idx, 180, row_h);
    pdf.set_xy(15, y0);
    pdf.set_font("Helvetica", "B", 8);
    pdf.set_text_color(p_color);
    pdf.cell(cols[0], line_h, p_label);
    pdf.set_font("Helvetica", "", 8);
    pdf.set_text_color(DARK);
    pdf.multi_cell(cols[1], line_h, resource, Align::Left);
    if (!f.finding_id.empty()) {
      pdf.set_xy(15 + cols[0], y0 + line_h * static_cast<double>(resource_lines));
      pdf.set_text_color(TEXT_MED);
      pdf.fitted_cell(cols[1], id_h, "ID " + f.finding_id, "", 6.5);
      pdf.set_text_color(DARK);
    }
    pdf.set_xy(15 + cols[0] + cols[1], y0);
    pdf.fitted_cell(cols[2], line_h, f.rule_id, "", 8);
    pdf.fitted_cell(cols[3], line_h, sanitize_for_pdf(f.region), "", 8);
    pdf.fitted_cell(cols[4], line_h, sanitize_for_pdf(cat_label), "", 8);
    pdf.fitted_cell(cols[5], line_h, conf_val(f), "", 8);
    pdf.fitted_cell(cols[6], line_h, blast_val(f), "", 8);
    pdf.fitted_cell(cols[7], line_h, waste, "B", 8, Align::Right);
    pdf.fitted_cell(cols[8], line_h, std::to_string(effort) + "m", "", 8, Align::Right);
    pdf.set_y(y0 + row_h);

    if (explained && (!expl.empty() || !risk.empty())) {
      if (!expl.empty()) {
        pdf.set_font("Helvetica", "I", 7.5);
        pdf.set_text_color(TEXT_MED);
        pdf.set_x(sub_x);
        pdf.multi_cell(sub_w, 3.5, sanitize_for_pdf(expl));
      }
      if (!risk.empty()) {
        pdf.set_font("Helvetica", "B", 7.5);
        pdf.set_text_color(f.remediation->reversible ? Rgb{184, 119, 8} : Rgb{192, 57, 43});
        pdf.set_x(sub_x);
        pdf.cell(sub_w, 3.5, sanitize_for_pdf("Risk: " + risk), Align::Left, false, Next::Line);
      }
      pdf.ln(1);
    }
  }
  if (queue.size() > 25) {
    pdf.set_font("Helvetica", "I", 8);
    pdf.set_text_color(TEXT_MED);
    pdf.cell(0, 5, "... and " + std::to_string(queue.size() - 25) + " additional findings not shown.",
             Align::Left, false, Next::Line);
  }
  if (!in_use.empty()) {
    pdf.ln(4);
    pdf.keep_together(6 + 6 + line_h);
    pdf.subsection_label("In Use: No Action (" + std::to_string(in_use.size()) + ")");
    pdf.set_font("Helvetica", "", 8);
    pdf.set_text_color(TEXT_MED);
    pdf.multi_cell(0, 4, "Resources something still uses: no command is proposed and no money is counted.");
    static const std::vector<double> in_use_cols = {52, 28, 20, 80};
    pdf.table_header_row(in_use_cols, {"Resource", "Rule", "Region", "In use"}, {});
    for (std::size_t i = 0; i < in_use.size(); ++i) {
      const Finding& f = *in_use[i];
      const std::string resource = sanitize_for_pdf(f.resource_id);
      const std::string note = sanitize_for_pdf(explanation::in_use_note(f));
      pdf.set_font("Helvetica", "", 8);
      const double row_h =
          line_h *
          static_cast<double>(std::max<std::size_t>({1, pdf.wrap_lines(in_use_cols[0], resource).size(),
                                                     pdf.wrap_lines(in_use_cols[3], note).size()}));
      pdf.keep_together(row_h);
      const double y0 = pdf.get_y();
      band(pdf, i, 180, row_h);
      pdf.set_text_color(DARK);
      pdf.set_xy(15, y0);
      pdf.multi_cell(in_use_cols[0], line_h, resource, Align::Left);
      pdf.set_xy(15 + in_use_cols[0], y0);
      pdf.fitted_cell(in_use_cols[1], line_h, f.rule_id, "", 8);
      pdf.fitted_cell(in_use_cols[2], line_h, sanitize_for_pdf(f.region), "", 8);
      pdf.set_xy(15 + in_use_cols[0] + in_use_cols[1] + in_use_cols[2], y0);
      pdf.multi_cell(in_use_cols[3], line_h, note, Align::Left);
      pdf.set_y(y0 + row_h);
    }
  }
  pdf.ln(10);
}

}  // namespace

std::optional<std::string> integrity_note(const ScanEnvelope& envelope) {
  if (envelope.integrity_checksum_version != manifest::INTEGRITY_V1_HASHES) return std::nullopt;
  return std::string(
      "This scan envelope was written by an earlier version (integrity checksum version 1): its checksum "
      "covers which findings it holds, not their amounts, so an amount changed in the file after the scan "
      "is not detected by it.");
}

namespace {

void draw_methodology(ExecutivePdfReport& pdf, const ScanEnvelope& envelope, const ReportFigures& fig) {
  pdf.section_title("04", "Methodology");
  pdf.subsection_label("Scope and Pricing Assumptions");
  pdf.ln(2);
  if (const auto note = integrity_note(envelope)) pdf.note_block(INTEGRITY_NOTE_LABEL, *note);
  if (!fig.narrative.pricing_caveat.empty())
    pdf.note_block(std::string("Pricing Basis") + (fig.narrative.written_by_model ? " (written by a language model)" : ""),
                   fig.narrative.pricing_caveat);
  // The windows the rules actually use (per rule, see each rule's thresholds).
  pdf.note_block(
      "Lookback Period",
      "Metric-based rules (idle, overprovisioned, schedule-blind) use a CloudWatch lookback window set per "
      "rule, between 7 and 60 days (14 days for most); bucket size and object count are read over the last "
      "3 days. Orphaned resource rules use age thresholds of 7-90 days depending on resource type. "
      "Commitment rules use the Cost Explorer lookback period (typically 30 days).");
  pdf.note_block(
      "Confidence Methodology",
      "Confidence scores (HIGH/MEDIUM/LOW) are computed from weighted signals including resource age, "
      "utilization metrics, tagging status, and observation window duration. Each finding's evidence "
      "section contains the specific signals used.");
  pdf.ln(4);

  // The rules this scan ran (every rule of the build for an envelope that does not say), those that
  // failed marked.
  const std::vector<Json> coverage = coverage::get_rule_coverage_data(envelope);
  const auto gaps = coverage::scan_gaps(envelope);
  if (!coverage.empty() || gaps.partial()) {
    pdf.keep_together(6 + 2 + 6 + 5);
    pdf.subsection_label("Detection Coverage");
    pdf.ln(2);
  }
  if (gaps.partial()) pdf.note_block("Partial Scan", gaps.partial_sentence());
  if (!coverage.empty()) {
    // Wide enough for the longest rule id and category label (a longer one gives way to a smaller font).
    pdf.table_header_row({30, 37, 113}, {"Rule ID", "Category", "Detection"}, {});
    std::size_t i = 0;
    for (const Json& row : coverage) {
      const std::string rule_id = row.at("rule_id").get<std::string>();
      const std::string label = row.at("category_label").get<std::string>();
      std::string detection = row.at("description").get<std::string>();
      if (const std::string status = row.at("status").get<std::string>(); status != "ran")
        detection += (status == "failed" ? " FAILED " : " PARTIAL: ") + row.at("note").get<std::string>();
      const std::string description = sanitize_for_pdf(detection);
      pdf.set_font("Helvetica", "", 7.5);
      pdf.keep_together(5 * static_cast<double>(pdf.wrap_lines(113, description).size()));
      pdf.set_fill_color(i % 2 == 0 ? LIGHT : WHITE);
      pdf.set_text_color(DARK);
      const double row_x = pdf.get_x();
      pdf.fitted_cell(30, 5, rule_id, "", 7.5, Align::Left, true);
      pdf.fitted_cell(37, 5, label, "", 7.5, Align::Left, true);
      pdf.multi_cell(113, 5, description, Align::Justify, true);
      if (pdf.get_x() != row_x) pdf.set_x(row_x);
      ++i;
    }
    pdf.ln(6);
  }
  // What did not run, one line per cause: a reader can fix the access and scan again. Every failure
  // is in the envelope and in `drossmark findings --failures`. What the organization closed is told
  // here too, also when the scan is complete without it (as the HTML report does).
  if (const auto lines = coverage::cause_lines(envelope); !lines.empty()) {
    constexpr std::size_t shown_max = 40;
    pdf.keep_together(6 + 4);
    pdf.subsection_label("Checks That Did Not Run");
    pdf.set_font("Helvetica", "", 7.5);
    pdf.set_text_color(DARK);
    // Each line from the left margin: a multi_cell leaves x where its last line ended.
    for (std::size_t k = 0; k < lines.size() && k < shown_max; ++k) {
      pdf.set_x(15);
      pdf.multi_cell(0, 4, sanitize_for_pdf(lines[k]));
    }
    pdf.set_x(15);
    pdf.multi_cell(
        0, 4, "Every failure, one by one: drossmark findings --failures (or the envelope's failure lists).");
    if (lines.size() > shown_max)
      pdf.multi_cell(0, 4,
                     "... and " + std::to_string(lines.size() - shown_max) +
                         " more: drossmark scans and drossmark findings list them all.");
    pdf.ln(6);
  }

  pdf.subsection_label("Definitions");
  pdf.ln(2);
  pdf.note_block("Confidence (HIGH / MEDIUM / LOW)",
                 "How certain the detection is. Based on signal strength, data quality, and corroborating "
                 "evidence. HIGH "
                 "means multiple strong signals agree; LOW means limited data or ambiguous indicators.");
  pdf.note_block(
      "Blast Radius (HIGH / MEDIUM / LOW)",
      "Potential operational impact if the remediation is applied incorrectly. HIGH means the resource is "
      "production-critical or has multi-service dependencies. LOW means isolated, safe to act on.");
  pdf.note_block(
      "Priority (P1 - P4)",
      "Composite score combining waste amount, confidence, and blast radius. P1 = high waste + high "
      "confidence + low blast radius (act first). P4 = low waste or uncertain detection (review later).");
  // The rule is_quick_win applies, so the definition matches the count on the summary card.
  pdf.note_block(
      "Quick Win",
      "Findings with HIGH confidence and LOW blast radius that waste at least $5 a month and whose "
      "remediation takes 30 minutes or less. These are safe, high-value actions that can be taken "
      "immediately with minimal operational risk.");
}
}  // namespace

void draw_executive_report(ExecutivePdfReport& pdf, const ScanEnvelope& envelope,
                           const ReportFigures& figures) {
  pdf.alias_nb_pages("{nb}");
  pdf.add_page();
  draw_cover(pdf, envelope);
  draw_summary(pdf, figures);
  draw_breakdown(pdf, envelope, figures);
  draw_queue(pdf, figures);
  draw_methodology(pdf, envelope, figures);
}

std::string generate_executive_pdf(const ScanEnvelope& envelope,
                                   const std::optional<ExecutiveNarrative>& narrative) {
  const ReportFigures figures = report_figures(envelope, narrative);
  ExecutivePdfReport pdf;
  draw_executive_report(pdf, envelope, figures);
  return pdf.output();
}

// ---------------------------------------------------------------------------------------------------
// HTML

namespace {
constexpr const char* TEMPLATES_DIR = "data/templates/";
constexpr const char* TEMPLATE_NAME = "executive_report.html.j2";

// The template is compiled into the binary: a report never reads a template from the working folder.
std::optional<std::string> embedded_template(const std::string& name) {
  if (name.find('/') != std::string::npos || name.find("..") != std::string::npos) return std::nullopt;
  if (auto text = embedded::get(std::string(TEMPLATES_DIR) + name)) return std::string(*text);
  return std::nullopt;
}

Json without_controls_and_bidi_everywhere(Json value) {
  if (value.is_string()) return screen_text(value.get_ref<const std::string&>());
  if (value.is_array()) {
    for (auto& item : value) item = without_controls_and_bidi_everywhere(std::move(item));
    return value;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it)
      out[screen_text(it.key())] = without_controls_and_bidi_everywhere(std::move(it.value()));
    return out;
  }
  return value;
}

Json commafy_filter(const Json& v, const std::vector<Json>& args) {
  if (!v.is_number()) throw std::invalid_argument("commafy needs a number");
  long long decimals = 0;
  if (!args.empty()) {
    const Json& d = args[0];
    if (d.is_number_integer() || d.is_number_unsigned()) {
      decimals = d.get<long long>();
    } else if (d.is_string() && !d.get<std::string>().empty() &&
               d.get<std::string>().find_first_not_of("0123456789") == std::string::npos &&
               d.get<std::string>().size() < 4) {
      decimals = std::stoll(d.get<std::string>());
    } else {
      throw std::invalid_argument("commafy: invalid number of decimals");
    }
  }
  if (decimals < 0 || decimals > 100) throw std::invalid_argument("commafy: invalid number of decimals");
  return commafy(v.get<double>(), static_cast<int>(decimals));
}
}  // namespace

Json html_context(const ScanEnvelope& envelope, const std::optional<ExecutiveNarrative>& narrative) {
  const ExecutiveNarrative n = narrative ? *narrative : narrative::generate_narrative(envelope);
  const auto& findings = envelope.findings;
  const double monthly = envelope.total_monthly_waste_usd;
  const double total_waste = monthly > 0 ? monthly : 1.0;

  Tally<long long> cat_counter;
  Tally<double> cat_waste;
  for (const auto& f : findings) {
    const std::string cat = cat_val(f);
    slot(cat_counter, cat) += 1;
    slot(cat_waste, cat) += core::overlap::counted_monthly_waste(f);
  }
  static const std::vector<std::pair<std::string, std::string>> cat_color_map = {
      {"orphaned", "#E74C3C"},           {"idle", "#F39C12"},
      {"overprovisioned", "#3498DB"},    {"commitment_mismatch", "#8E44AD"},
      {"schedule_blindness", "#1ABC9C"},
  };
  Json category_rows = Json::array();
  for (const auto& [cat, count] : categories_by_count(cat_counter)) {
    const double waste = value_of(cat_waste, cat);
    const auto* color = find_in(cat_color_map, cat);
    category_rows.push_back({{"label", category_label(cat)},
                             {"count", count},
                             {"monthly_waste", waste},
                             {"annual_waste", waste * 12},
                             {"pct", waste / total_waste * 100},
                             {"color", color ? *color : std::string("#95A5A6")}});
  }

  Json priority_counts = Json::object();
  for (const auto& f : findings)
    if (f.priority_label && !f.priority_label->empty()) {
      auto& c = priority_counts[*f.priority_label];
      c = c.is_null() ? 1 : c.get<long long>() + 1;
    }

  long long quick_wins = 0;
  for (const auto& f : findings)
    if (is_quick_win(f)) ++quick_wins;

  Json hit_list = Json::array(), in_use_list = Json::array();
  for (const Finding* f : queue_order(findings)) {
    const auto* label = find_in(CATEGORY_LABELS, cat_val(*f));
    // What is in use is not waste to act on: listed apart, with what names it.
    if (const std::string note = explanation::in_use_note(*f); !note.empty()) {
      in_use_list.push_back({{"resource_id", f->resource_id},
                             {"rule_id", f->rule_id},
                             {"region", f->region},
                             {"note", note},
                             {"finding_id", f->finding_id}});
      continue;
    }
    hit_list.push_back(
        {{"priority_label", f->priority_label && !f->priority_label->empty() ? *f->priority_label : "P4"},
         {"resource_id", f->resource_id},
         {"rule_id", f->rule_id},
         {"category", label ? *label : cat_val(*f)},
         {"region", f->region},
         {"confidence", conf_val(*f)},
         {"impact_reach", blast_val(*f)},
         // None for an unpriced finding: the template writes "n/a", not an amount of nothing.
         {"monthly_waste",
          f->estimated_monthly_waste_usd ? Json(*f->estimated_monthly_waste_usd) : Json(nullptr)},
         {"effort_minutes", f->remediation ? f->remediation->estimated_effort_minutes : 0},
         {"finding_id", f->finding_id}});
  }

  Json ctx = Json::object();
  ctx["tenant_id"] = envelope.tenant_id;
  ctx["provider"] = envelope.provider;
  ctx["scan_profile"] = envelope.scan_profile;
  ctx["regions"] = envelope.regions;
  ctx["scanned_at"] = envelope.scanned_at;
  ctx["manifest_hash"] = envelope.integrity_checksum;
  ctx["finding_count"] = findings.size();
  ctx["monthly_waste"] = monthly;
  ctx["annual_waste"] = envelope.total_annual_waste_usd;
  ctx["category_count"] = cat_counter.size();
  ctx["priority_counts"] = std::move(priority_counts);
  ctx["quick_wins"] = quick_wins;
  ctx["spend_context_pct"] = envelope.spend_context_pct ? Json(*envelope.spend_context_pct) : Json(nullptr);
  ctx["category_rows"] = std::move(category_rows);
  ctx["hit_list"] = std::move(hit_list);
  ctx["in_use_list"] = std::move(in_use_list);
  ctx["narrative"] = n.to_dict();
  ctx["accounts"] = account_ids(envelope);
  // What the scan covered: the partial state (null for a complete scan), the rules it ran, what failed.
  const auto gaps = coverage::scan_gaps(envelope);
  ctx["scan_partial"] = gaps.partial() ? Json("PARTIAL SCAN: " + gaps.counts_text() + ".") : Json(nullptr);
  ctx["scan_partial_sentence"] = gaps.partial() ? Json(gaps.partial_sentence()) : Json(nullptr);
  ctx["coverage_rows"] = coverage::get_rule_coverage_data(envelope);
  // One line per cause of what could not be read, on the cover, in the summary and under coverage.
  ctx["scan_gaps"] = coverage::cause_lines(envelope);
  // Each account's findings and waste, as the PDF's Account Breakdown (when the scan spans accounts).
  Json account_rows = Json::array();
  if (const auto rows = account_table_rows(envelope); rows.size() > 1)
    for (const Json* row : rows) {
      const double waste = summary_waste(*row);
      account_rows.push_back({{"account_id", summary_text(*row, "account_id")},
                              {"account_name", summary_text(*row, "account_name")},
                              {"finding_count", value_text(row->at("finding_count"))},
                              {"monthly_waste", waste},
                              {"pct", waste / total_waste * 100}});
    }
  ctx["account_rows"] = std::move(account_rows);
  // The discount the user gave and the totals after it; null without a discount.
  ctx["discount"] = envelope.discount_factor
                        ? Json{{"percent", core::overlap::discount_percent_text(*envelope.discount_factor)},
                               {"monthly_waste", envelope.adjusted_total_monthly_waste_usd.value_or(0.0)},
                               {"annual_waste", envelope.adjusted_total_annual_waste_usd.value_or(0.0)}}
                        : Json(nullptr);
  // The regions read and those where nothing could be read (with why), listed apart on the cover.
  const auto region_lists = coverage::region_lists(envelope);
  ctx["regions_scanned"] = region_lists.scanned;
  ctx["regions_not_scanned"] = region_lists.not_scanned;
  ctx["regions_closed"] = region_lists.closed;
  // A model's narrative is labelled on every page that shows it; an envelope of version 1 says what its
  // checksum leaves out.
  ctx["model_written_label"] = n.written_by_model ? Json(narrative::MODEL_WRITTEN_LABEL) : Json(nullptr);
  const auto integrity = integrity_note(envelope);
  ctx["integrity_note"] = integrity ? Json(*integrity) : Json(nullptr);
  // Text from outside (resource names, tags, a model's narrative, error bodies) reaches the page
  // without controls or bidi overrides that would hide or reorder what it says.
  return without_controls_and_bidi_everywhere(std::move(ctx));
}

std::string generate_executive_html(const ScanEnvelope& envelope,
                                    const std::optional<ExecutiveNarrative>& narrative) {
  jinja::Environment env(embedded_template, /*autoescape=*/true);
  env.add_filter("commafy", commafy_filter);
  const jinja::Template tmpl = env.get_template(TEMPLATE_NAME);
  return tmpl.render(html_context(envelope, narrative));
}

}  // namespace drossmark::output::exec_folio
