/*
 * Builds small synthetic scan envelopes, runs them through the figures, the PDF report and the
 * HTML report, and compares what comes out with hand-worked expectations. The helpers supply
 * findings, envelopes and narratives; a test then adjusts fields, calls report_figures, and passes
 * the result to draw_executive_report, or renders the HTML straight from the envelope. PDF checks
 * read back the recorded texts and rectangles, after output() has finished the document. Some
 * tests also run pdftotext or chromium on a written file, and skip that part when the tool is not
 * installed.
 */
#include "drossmark/output/exec_folio.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "drossmark/output/coverage.hpp"
#include "drossmark/output/narrative.hpp"
#include "e2e/process.hpp"

namespace drossmark::output::exec_folio {
namespace {
using core::schemas::BlastRadiusLevel;
using core::schemas::Category;
using core::schemas::Confidence;
using core::schemas::Remediation;
using manifest::ScanEnvelopeFields;

// Fills the fields a test rarely cares about with fixed values; callers overwrite region, rule_id,
// account_id, remediation or impact_reach afterwards. An absent waste means the finding has no
// price, which the reports treat differently from 0.0. Confidence is HIGH throughout, which the
// quick-win tests rely on.
Finding finding(const std::string& resource, Category category, std::optional<double> waste,
                std::optional<std::string> label = std::nullopt, std::optional<double> score = std::nullopt) {
  Finding f{.tenant_id = "acme",
            .account_id = "123456789012",
            .region = "us-east-1",
            .resource_id = resource,
            .resource_type = "ec2:instance",
            .rule_id = "AWS-EC2-001",
            .category = category,
            .confidence = Confidence::HIGH,
            .estimated_monthly_waste_usd = waste};
  f.priority_label = label;
  f.priority_score = score;
  return f;
}

// The two regions and the scan time are fixed so that tests can expect exact cover lines.
// rules_run is left unset here; a test that needs a partial scan or a limited rule list copies the
// result into ScanEnvelopeFields and edits that.
ScanEnvelope envelope(std::vector<Finding> findings, std::vector<Json> accounts = {},
                      std::string scanned_at = "2025-01-15T10:30:00+00:00") {
  return ScanEnvelope({.tenant_id = "acme",
                       .provider = "aws",
                       .regions = {"us-east-1", "eu-west-1"},
                       .scan_profile = "quick",
                       .findings = std::move(findings),
                       .scanned_at = std::move(scanned_at),
                       .account_summaries = std::move(accounts)});
}

// The three parameters are the parts whose absence or content changes the layout. The caveat holds
// an em dash on purpose: the PDF test expects it drawn as two hyphens.
ExecutiveNarrative narrative_with(std::string top, std::string maturity, std::vector<std::string> recs) {
  return {.headline = "Headline",
          .opening = "Opening paragraph.",
          .account_breakdown = std::nullopt,
          .category_breakdown = "Categories",
          .top_finding = std::move(top),
          .maturity_assessment = std::move(maturity),
          .recommendations = std::move(recs),
          .pricing_caveat = "Prices are on-demand list prices \u2014 estimates."};
}

TEST(ReportHelpers, MoneyNumbersLabelsAndSafeText) {
  // Rounding follows the stored binary value, with exact ties going to the even digit. 0.125 is a
  // true tie and gives 0.12; 0.005 is stored slightly above its decimal value and gives 0.01;
  // 2.675 is stored slightly below and gives 2.67. A negative amount that rounds to zero keeps its
  // sign, and infinity prints as a word rather than failing.
  const std::vector<std::tuple<double, bool, std::string>> usd = {
      {12.5, false, "~$12.50"},   {1000, false, "~$1,000.00"}, {0, false, "~$0.00"},
      {-12.5, false, "~$-12.50"}, {0.125, false, "~$0.12"},    {0.005, false, "~$0.01"},
      {2.675, false, "~$2.67"},   {-0.001, false, "~$-0.00"},  {1e6, false, "~$1,000,000.00"},
      {12.5, true, "$12.50"},     {HUGE_VAL, false, "~$inf"},
  };
  for (const auto& [amount, exact, text] : usd) EXPECT_EQ(fmt_usd(amount, exact), text) << amount;
  // The same tie rule without a currency sign: 2.5 goes down to 2 and 3.5 goes up to 4. In the
  // case of 999.5 the rounding carries into a fourth digit, so the separator has to be placed
  // after rounding, giving 1,000.
  const std::vector<std::tuple<double, int, std::string>> commas = {
      {1234567.891, 0, "1,234,568"},
      {1234.5, 2, "1,234.50"},
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {-1234.5, 0, "-1,234"},
      {12, 0, "12"},
      {0.125, 2, "0.12"},
      {1e6, 0, "1,000,000"},
      {0.005, 2, "0.01"},
      {999.5, 0, "1,000"},
  };
  for (const auto& [v, d, text] : commas) EXPECT_EQ(commafy(v, d), text) << v;

  // Typographic marks become ASCII look-alikes, and one character may grow into several: the em
  // dash into two hyphens, the ellipsis into three dots.
  EXPECT_EQ(sanitize_for_pdf("\u2014\u2026"), "--...");
  EXPECT_EQ(sanitize_for_pdf("\u2018a\u2019 \u201Cb\u201D \u2013 \u2022\u00A0x"), "'a' \"b\" - * x");
  EXPECT_EQ(sanitize_for_pdf(""), "");
  // Characters without a look-alike, here an emoji and a Chinese character, pass through as the
  // same UTF-8 bytes. Replacing them is left to to_win_ansi, tested below.
  EXPECT_EQ(sanitize_for_pdf("\xF0\x9F\x98\x80 \xE4\xB8\xAD"), "\xF0\x9F\x98\x80 \xE4\xB8\xAD");
  // What the writer draws for symbols a model writes: Latin-1/Windows-1252 where it has them, a plain
  // stand-in where it has not, "?" only for the rest.
  const std::vector<std::pair<std::string, std::string>> drawn_as = {
      {"a \u2192 b", "a -> b"},
      {"\u2265 5 \u2264 9", ">= 5 <= 9"},
      {"\u2022 x", "\x95 x"},
      {"\u201Cq\u201D \u2018s\u2019", "\x93q\x94 \x91s\x92"},
      {"\u2013\u2014\u2026", "\x96\x97\x85"},
      {"x\u00D7y", "x\xD7y"},
      {"\u2212x", "-x"},
      {"\xE4\xB8\xAD", "?"},
  };
  // Unlike sanitize_for_pdf, this conversion keeps curly quotes, dashes and bullets, as single
  // Windows-1252 bytes: 0x93 and 0x94 are the double quotes, 0x96 and 0x97 the en and em dash,
  // 0x85 the ellipsis. The arrow has no such byte and becomes "->".
  for (const auto& [text, win] : drawn_as) EXPECT_EQ(pdf::to_win_ansi(text), win) << text;

  EXPECT_EQ(category_label("modernization"), "Modernization Opportunities");
  EXPECT_EQ(category_label("spare_capacity"), "Spare Capacity");
  // A category or priority the palette does not know falls back to the muted colour instead of
  // raising an error.
  EXPECT_EQ(category_color("nope"), MUTED);
  EXPECT_EQ(priority_color(std::nullopt), MUTED);
  EXPECT_EQ(priority_color("P2"), WARNING);
}

TEST(ReportFigures, OrdersCountsAndTopCategory) {
  // The top waste driver is the category with the most money, not the most findings; equal money goes
  // to the one with more findings, then to the one met first.
  auto fig =
      report_figures(envelope({finding("a", Category::IDLE, 10.0), finding("b", Category::ORPHANED, 1000.0),
                               finding("c", Category::IDLE, 10.0), finding("d", Category::ORPHANED, 1.0),
                               finding("e", Category::IDLE, 10.0)}),
                     narrative_with("", "", {}));
  // Idle has three findings but 30.0 in all, orphaned two findings and 1001.0, so money decides.
  EXPECT_EQ(fig.top_cat_name, "Orphaned Resources");
  EXPECT_DOUBLE_EQ(fig.top_cat_waste, 1001.0);
  // Both categories total 5.0, and idle is met first. Orphaned still wins because it has two
  // findings against one, so the count is compared before the order of appearance.
  fig = report_figures(envelope({finding("a", Category::IDLE, 5.0), finding("b", Category::ORPHANED, 2.5),
                                 finding("c", Category::ORPHANED, 2.5)}),
                       narrative_with("", "", {}));
  EXPECT_EQ(fig.top_cat_name, "Orphaned Resources");
  EXPECT_DOUBLE_EQ(fig.top_cat_waste, 5.0);

  // Two findings share the score 0.5, one has no score and one has no price. The input order
  // differs from the expected order, so a sort that left the list alone would fail.
  auto scored = envelope({finding("s05a", Category::IDLE, std::nullopt, "P1", 0.5),
                          finding("none", Category::IDLE, 1.0, std::nullopt, std::nullopt),
                          finding("s09", Category::IDLE, 1.0, "P1", 0.9),
                          finding("s05b", Category::IDLE, 1.0, "P3", 0.5)});
  fig = report_figures(scored, narrative_with("", "", {}));
  std::vector<std::string> order;
  // sorted_findings yields pointers, and the envelope is kept in a named variable so that it is
  // still alive while they are read. The expected order is by falling score, equal scores in input
  // order (s05a before s05b), and the finding without a score last. The HTML hit list uses another
  // order, checked in ContextKeysAndOrders.
  for (const auto* f : fig.sorted_findings) order.push_back(f->resource_id);
  EXPECT_EQ(order, (std::vector<std::string>{"s09", "s05a", "s05b", "none"}));
  // The finding without a label is not counted, so the tallies add up to three of the four
  // findings. The category tally counts all four, priced or not.
  EXPECT_EQ(fig.priority_counter, (Tally<long long>{{"P1", 2}, {"P3", 1}}));
  EXPECT_EQ(fig.cat_counter, (Tally<long long>{{"idle", 4}}));
  EXPECT_DOUBLE_EQ(fig.cat_waste.front().second, 3.0);  // the absent estimate adds nothing

  // With no findings there is no top category at all, rather than one with zero money. Passing no
  // narrative makes report_figures produce its own.
  fig = report_figures(envelope({}), std::nullopt);  // the deterministic narrative stands in
  EXPECT_FALSE(fig.top_cat_name.has_value());
  EXPECT_FALSE(fig.narrative.headline.empty());
}

// Texts drawn on a page, joined, for searching.
std::string page_text(const ExecutivePdfReport& pdf, int page) {
  // Each text ends in a newline, so a search for a value followed by "\n" also proves that nothing
  // else was drawn behind it in the same text.
  std::string out;
  for (const auto& t : pdf.drawn_texts())
    if (t.page == page) out += t.text + "\n";
  return out;
}
// Compares whole drawn texts, not parts of them. A sentence that the layout wraps over two lines
// is not found this way; all_text is for those.
bool drawn(const ExecutivePdfReport& pdf, const std::string& text) {
  for (const auto& t : pdf.drawn_texts())
    if (t.text == text) return true;
  return false;
}

// Uses enough findings to overflow the queue and to force page breaks, then checks the content by
// text and the geometry by the recorded rectangles.
TEST(ExecutivePdf, LaysOutEverySectionOnWholePages) {
  std::vector<Finding> findings;
  // Scores fall by 0.01 from 1.0, so the queue keeps the order of creation. Indexes 0, 3, 6 up to
  // 39 are orphaned, 14 findings worth 413; the other 26 are modernization and worth 767, which
  // makes modernization the top driver. The first id is made long to show that ids are not cut.
  for (int i = 0; i < 40; ++i) {
    auto f = finding("i-" + std::string(i == 0 ? 30 : 5, 'x') + std::to_string(i),
                     i % 3 == 0 ? Category::ORPHANED : Category::MODERNIZATION, 10.0 + i, i < 6 ? "P2" : "P4",
                     1.0 - i / 100.0);
    Remediation r;
    r.estimated_effort_minutes = 45;
    r.risk_summary = "Brief downtime during stop/start cycle";
    // Finding 1 is the single irreversible one. It falls among the first six, which are P2, and so
    // accounts for the one red risk line expected below.
    r.reversible = i != 1;
    f.remediation = r;
    findings.push_back(f);
  }
  // The three summaries cover a name of 40 characters, an entry without an id, which is left out
  // of the cover and of the account count, and an entry without a name. The scan time has a
  // fraction and an offset: 10:30:00.5 at +02:00 must appear as 08:30:00Z.
  const auto env =
      envelope(findings,
               {{{"account_id", "111111111111"},
                 {"account_name", std::string(40, 'n')},
                 {"finding_count", 20},
                 {"monthly_waste_usd", 10.0}},
                {{"account_name", "no id: passed over"}, {"finding_count", 1}},
                {{"account_id", "222222222222"}, {"finding_count", 20}, {"monthly_waste_usd", 500.0}}},
               "2025-01-15T10:30:00.5+02:00");
  ExecutivePdfReport pdf;
  const auto fig = report_figures(env, narrative_with("Top one", "Walk stage", {"First", "Second"}));
  draw_executive_report(pdf, env, fig);
  // output() comes before any look at the page count or the drawn texts, because a footer states
  // the total number of pages and that is known only when the layout is complete.
  const std::string bytes = pdf.output();
  ASSERT_EQ(bytes.rfind("%PDF-", 0), 0u);
  const int pages = pdf.page_no();
  ASSERT_GE(pages, 3);

  const std::string first = page_text(pdf, 1);
  EXPECT_NE(first.find("DrossMark Cloud Waste Report"), std::string::npos);
  // The cover time is the instant in UTC.
  EXPECT_NE(first.find("Client: acme  |  Provider: AWS  |  Profile: quick  |  Date: 2025-01-15T08:30:00Z"),
            std::string::npos)
      << first;
  EXPECT_NE(first.find("Accounts: 111111111111, 222222222222 (2)  |  Regions: us-east-1, eu-west-1"),
            std::string::npos);
  EXPECT_TRUE(drawn(pdf, "~$" + commafy(env.total_annual_waste_usd)));
  EXPECT_TRUE(drawn(pdf, "across 2 categories"));
  EXPECT_TRUE(drawn(
      pdf, "Top waste driver: Modernization Opportunities -- " + fmt_usd(fig.top_cat_waste) + "/month"));
  EXPECT_TRUE(drawn(pdf, "  1.  First"));
  EXPECT_TRUE(drawn(pdf, "Scan spans 2 AWS accounts."));
  // The 40-character account name is cut to 28 characters in its column, whereas the resource id
  // on the next line is drawn in full.
  EXPECT_TRUE(drawn(pdf, std::string(28, 'n')));
  EXPECT_TRUE(drawn(pdf, "i-" + std::string(30, 'x') + "0"));  // whole, not cut
  // The category label is cut to its first 22 characters in a table cell, while the top driver
  // line above shows it whole.
  EXPECT_TRUE(drawn(pdf, "Modernization Opportun"));
  EXPECT_TRUE(drawn(pdf, "45m"));
  // The queue shows 25 findings, so 40 leave 15 over. The test with ten thousand findings expects
  // 9975 by the same limit.
  EXPECT_TRUE(drawn(pdf, "... and 15 additional findings not shown."));
  EXPECT_TRUE(drawn(pdf, "Prices are on-demand list prices -- estimates."));
  for (const char* title : {"Executive Summary", "Waste Breakdown", "Priority Queue", "Methodology"})
    EXPECT_TRUE(drawn(pdf, title)) << title;

  // Risk lines: amber when reversible, red when not.
  int amber = 0, red = 0;
  for (const auto& t : pdf.drawn_texts())
    if (t.text == "Risk: Brief downtime during stop/start cycle") {
      // A colour match adds 1, a mismatch 0. The P4 findings carry the same risk text, yet the
      // expected total is six lines: the risk note is drawn for the six P2 findings, five of them
      // reversible.
      amber += t.color == Rgb{184, 119, 8};
      red += t.color == Rgb{192, 57, 43};
    }
  EXPECT_EQ(amber, 5);
  EXPECT_EQ(red, 1);

  // Every page has its footer with the final page count; nothing else reaches below the margin.
  for (int p = 1; p <= pages; ++p) {
    // The page number and the total both go into the expected text, so a footer written before the
    // total was known would not match.
    const std::string footer =
        std::string(BRAND_LINE) + "  |  Page " + std::to_string(p) + "/" + std::to_string(pages);
    EXPECT_NE(page_text(pdf, p).find(footer), std::string::npos) << "page " << p;
  }
  // Footers are told apart by the words "Page " and left out, since they sit below the limit that
  // the rest of the text must respect.
  for (const auto& t : pdf.drawn_texts())
    if (t.text.find("Page ") == std::string::npos) {
      EXPECT_LE(t.y, 275.0) << t.text;
    }
  // Note bars and table bands lie whole on their page, beside text of the same page.
  for (const auto& r : pdf.drawn_rects()) {
    // Bars and bands are recognised by colour and width alone. When the layout changes one of
    // these widths, change it here too, or the shape is no longer picked up by the check. The 1e-9
    // absorbs rounding in the sum of y and height.
    if (r.color == MID && r.w == 2) {
      EXPECT_LE(r.y + r.h, 277.0 + 1e-9) << "note bar on page " << r.page;
    }
    if (r.color == LIGHT && (r.w == 180 || r.w == 176 || r.w == 171)) {
      bool row_text = false;
      // A band and its row are drawn at the same y, so exact equality is meant. A page break
      // between the two would leave a band on one page with its text on the next, and no text
      // would match.
      for (const auto& t : pdf.drawn_texts()) row_text = row_text || (t.page == r.page && t.y == r.y);
      EXPECT_TRUE(row_text) << "band without its row on page " << r.page << " at " << r.y;
    }
  }
}

// Every drawn text of the report, wrapped lines joined by a space.
std::string all_text(const ExecutivePdfReport& pdf) {
  std::string out;
  // Joining with a space rebuilds sentences that were wrapped at a space, so a test can search for
  // a phrase without knowing where the line broke.
  for (const auto& t : pdf.drawn_texts()) out += (out.empty() ? "" : " ") + t.text;
  return out;
}

// The coverage rows' rule ids drawn in the Detection Coverage table (the 25 mm first column).
std::vector<std::string> coverage_ids(const ExecutivePdfReport& pdf) {
  std::vector<std::string> ids;
  // The flag opens at the table's header and closes at the heading that follows the table, so rule
  // ids drawn in other sections are not collected. A header repeated on a new page merely sets it
  // again. The x limit of 20 keeps to the first column, as an id may also appear in another cell.
  bool in_table = false;
  for (const auto& t : pdf.drawn_texts()) {
    if (t.text == "Rule ID") in_table = true;
    if (t.text == "Definitions") in_table = false;
    if (in_table && t.text.starts_with("AWS-") && t.x < 20) ids.push_back(t.text);
  }
  return ids;
}

ScanEnvelope partial_envelope(bool partial) {
  // The envelope is copied into the plain fields type, edited there, and turned back into a
  // ScanEnvelope at the end. Both variants share the same finding and rules, so any difference
  // between their reports comes from the recorded failures.
  ScanEnvelopeFields f = envelope({finding("i-1", Category::IDLE, 40.0, "P2", 0.5)});
  // The ids are deliberately out of catalogue order, which lets the tests see that the report
  // sorts them itself.
  f.rules_run = std::vector<std::string>{"AWS-S3-004", "AWS-EC2-001", "AWS-NGW-001"};
  if (partial) {
    // One failed rule run and one failed look-up, on different rules, so the report has to mark
    // one as failed and the other as partial. The look-up's "unjudged" value of 2 returns in the
    // HTML as "2 resources unjudged".
    f.failed_rules = {Json{{"rule_id", "AWS-NGW-001"},
                           {"region", "eu-west-1"},
                           {"error", "An error occurred (Throttling) when calling DescribeNatGateways"}}};
    f.failed_lookups = {Json{{"rule_id", "AWS-S3-004"},
                             {"account_id", "123456789012"},
                             {"region", "us-east-1"},
                             {"operation", "s3:GetBucketTagging"},
                             {"error_code", "AccessDenied"},
                             {"unjudged", 2}}};
  }
  return ScanEnvelope(std::move(f));
}

// A partial scan says so on the cover and in Detection Coverage, which lists the rules that ran with
// the failed ones marked and names each check that did not run; the complete scan of the same rules
// shows none of it; an envelope that does not say which rules ran covers every rule of the build.
TEST(ExecutivePdf, PartialScanOnTheCoverAndInTheCoverageSection) {
  const std::string partial_line =
      "PARTIAL SCAN: 1 rule run and 1 look-up failed. See Detection Coverage.";
  ExecutivePdfReport partial;
  const auto partial_env = partial_envelope(true);
  draw_executive_report(partial, partial_env, report_figures(partial_env, std::nullopt));
  partial.output();
  bool on_cover = false;
  // Text, page, height and colour are tested together on one drawn text, because the same sentence
  // drawn lower on the page or in a plain colour would not count as a cover warning.
  for (const auto& t : partial.drawn_texts())
    on_cover = on_cover || (t.text == partial_line && t.page == 1 && t.y < 48 && t.color == WARNING);
  EXPECT_TRUE(on_cover) << page_text(partial, 1);
  // Catalogue order (not the recorded order), only the rules that ran.
  EXPECT_EQ(coverage_ids(partial), (std::vector<std::string>{"AWS-EC2-001", "AWS-NGW-001", "AWS-S3-004"}));
  // The joined text is needed here since several of these phrases can be wrapped within a table
  // cell. The operation "s3:GetBucketTagging" is reported by its service prefix, as one IAM action
  // (s3).
  const std::string text = all_text(partial);
  for (const std::string expected :
       {"FAILED in eu-west-1.", "PARTIAL: 1 look-up failed.", "Checks That Did Not Run",
        "Rule runs failed: AWS-NGW-001",
        "Refused, AWS did not say why: 1 IAM action (s3) in us-east-1",
        "Maturity Level: Not assessed (the scan is partial)"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;

  ExecutivePdfReport complete;
  const auto complete_env = partial_envelope(false);
  const auto figures = report_figures(complete_env, std::nullopt);
  draw_executive_report(complete, complete_env, figures);
  complete.output();
  EXPECT_EQ(coverage_ids(complete), (std::vector<std::string>{"AWS-EC2-001", "AWS-NGW-001", "AWS-S3-004"}));
  const std::string complete_text = all_text(complete);
  // The search is case-sensitive, hence both spellings of "partial". The complete scan still lists
  // the same three rules, so the table itself does not depend on failures.
  for (const char* absent : {"PARTIAL", "FAILED", "Checks That Did Not Run", "partial", "Not assessed"})
    EXPECT_EQ(complete_text.find(absent), std::string::npos) << absent;
  // When no narrative is passed, the figures hold exactly what generate_narrative returns for the
  // envelope, so the PDF and a direct call cannot tell different stories.
  EXPECT_EQ(figures.narrative, narrative::generate_narrative(complete_env));
  EXPECT_TRUE(figures.narrative.maturity_assessment.starts_with("Maturity Level: "));

  ScanEnvelopeFields older = complete_env;
  // An unset rules_run is not the same as an empty list: it means the envelope does not say what
  // ran. The table then has one row for each entry of the coverage data.
  older.rules_run.reset();
  ExecutivePdfReport every_rule;
  const ScanEnvelope older_env(older);
  draw_executive_report(every_rule, older_env, report_figures(older_env, std::nullopt));
  every_rule.output();
  EXPECT_EQ(coverage_ids(every_rule).size(), coverage::get_rule_coverage_data().size());
}

TEST(ExecutiveHtml, PartialScanOnTheCoverAndInTheCoverageSection) {
  const std::string partial = generate_executive_html(partial_envelope(true));
  EXPECT_NE(partial.find("<div class=\"partial\" id=\"partial-scan\">PARTIAL SCAN: 1 rule run and 1 look-up "
                         "failed. See Detection Coverage.</div>"),
            std::string::npos);
  for (const std::string expected :
       {"<td>AWS-NGW-001</td>", "<span class=\"failed\">Failed</span> in eu-west-1.",
        "<span class=\"failed\">Partial:</span> 1 look-up failed.",
        "<li>Refused, AWS did not say why: 1 IAM action (s3) in us-east-1: 1 read failed, 2 resources unjudged. "
        "Grant them (drossmark permissions), or find the deny</li>",
        "Maturity Level: Not assessed (the scan is partial)"})
    EXPECT_NE(partial.find(expected), std::string::npos) << expected;
  // A rule absent from rules_run gets no row, even though the build knows it.
  EXPECT_EQ(partial.find("<td>AWS-RDS-003</td>"), std::string::npos);  // did not run
  // The cover and the executive summary tell the same lines, one per cause.
  for (const char* list : {"id=\"partial-causes\"", "id=\"summary-causes\""}) {
    // Searching from the position of the list's id keeps an earlier mention of the same cause from
    // satisfying the check.
    const auto at = partial.find(list);
    ASSERT_NE(at, std::string::npos) << list;
    EXPECT_NE(partial.find("<li>Refused, AWS did not say why: 1 IAM action (s3) in us-east-1", at), std::string::npos)
        << list;
  }

  const std::string complete = generate_executive_html(partial_envelope(false));
  // The whole attribute class="failed" is searched for, because a stylesheet rule for that class
  // would contain the bare word on any page.
  for (const char* absent : {"partial-scan", "Checks That Did Not Run", "class=\"failed\"", "Not assessed"})
    EXPECT_EQ(complete.find(absent), std::string::npos) << absent;
  EXPECT_NE(complete.find("<td>AWS-S3-004</td>"), std::string::npos);
}

// A region the organization closed whole that the scan did not name leaves it complete: the cover lists
// the region apart from those scanned and the coverage section names the closure once; neither says
// partial. A partial scan of many accounts' regions keeps its partial line within 300 characters.
TEST(ExecutiveReports, ClosuresApartOnTheCoverAndPartialLinesStayShort) {
  ScanEnvelopeFields f = envelope({finding("i-1", Category::IDLE, 40.0, "P2", 0.5)});
  f.add_closed_by_organization("123456789012", "eu-west-1", "", "explicit deny in a service control policy");
  const ScanEnvelope closed(f);
  const std::string html = generate_executive_html(closed);
  // The closing <br> is part of the expected text: it proves that the list ends after us-east-1,
  // although the envelope was built with eu-west-1 among its regions.
  EXPECT_NE(html.find("Regions scanned: us-east-1<br>"), std::string::npos) << html.substr(0, 3000);
  EXPECT_NE(html.find("<span id=\"regions-closed\">Regions closed by the organization: eu-west-1</span>"),
            std::string::npos);
  EXPECT_NE(html.find("<li>Region closed by a service control policy: eu-west-1. No grant opens it; the scan is "
                      "complete without it</li>"),
            std::string::npos);
  for (const char* absent : {"partial-scan", "Not assessed"}) EXPECT_EQ(html.find(absent), std::string::npos) << absent;
  ExecutivePdfReport pdf;
  draw_executive_report(pdf, closed, report_figures(closed, std::nullopt));
  pdf.output();
  const std::string text = all_text(pdf);
  for (const char* expected : {"Regions scanned: us-east-1", "Regions closed by the organization: eu-west-1",
                               "Checks That Did Not Run", "Region closed by a service control policy: eu-west-1."})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  for (const char* absent : {"PARTIAL", "Not assessed"}) EXPECT_EQ(text.find(absent), std::string::npos) << absent;

  ScanEnvelopeFields many = envelope({finding("i-1", Category::IDLE, 40.0, "P2", 0.5)});
  many.org_management_account_id = "111122223333";
  // Forty accounts are spread over four region names, ap-southeast-1 to ap-southeast-4, ten
  // accounts on each. A line that named every pair would be far longer than 300 characters, so the
  // report has to summarise. A failed import and a failed account add two more kinds of gap.
  for (int a = 0; a < 40; ++a)
    many.add_unscanned_region("ap-southeast-" + std::to_string(a % 4 + 1), std::to_string(222233334440LL + a),
                              "every call was refused (AccessDenied: explicit deny in a service control policy)");
  many.add_failed_import("cur", "", "e");
  many.add_failed_account("999988887777", "Dev", "denied");
  const ScanEnvelope partial(many);
  const std::string partial_html = generate_executive_html(partial);
  const auto at = partial_html.find("<div class=\"partial\" id=\"partial-scan\">");
  ASSERT_NE(at, std::string::npos);
  const auto end = partial_html.find("</div>", at);
  // The end of the div less its start less the length of the opening tag leaves the length of the
  // visible sentence. size() counts bytes, so a character outside ASCII weighs more than one.
  EXPECT_LE(end - at - std::string("<div class=\"partial\" id=\"partial-scan\">").size(), 300u)
      << partial_html.substr(at, end - at);
  ExecutivePdfReport partial_pdf;
  draw_executive_report(partial_pdf, partial, report_figures(partial, std::nullopt));
  partial_pdf.output();
  // Without this flag the loop would pass even if no partial line were drawn.
  bool header = false;
  for (const auto& t : partial_pdf.drawn_texts())
    if (t.text.starts_with("PARTIAL SCAN: ")) {
      header = true;
      EXPECT_LE(t.text.size(), 300u) << t.text;
    }
  EXPECT_TRUE(header);
}

// A blank top finding and an empty maturity text count as missing analysis: the narrative heading
// stays, but the recommendations are left out even though one was supplied.
TEST(ExecutivePdf, EmptyScanAndMissingAnalysis) {
  ExecutivePdfReport pdf;
  const auto env = envelope({});
  draw_executive_report(pdf, env, report_figures(env, narrative_with(" ", "", {"never shown"})));
  pdf.output();
  // The annual figure is shown in whole dollars and the monthly one with cents. The share still
  // reads 100.0% although the total is zero, so no division by zero shows through.
  EXPECT_TRUE(drawn(pdf, "~$0"));
  EXPECT_TRUE(drawn(pdf, "~$0.00 / month (estimated)"));
  EXPECT_TRUE(drawn(pdf, "across 0 categories"));
  EXPECT_TRUE(drawn(pdf, "Narrative Analysis"));
  EXPECT_FALSE(drawn(pdf, "  1.  never shown"));
  EXPECT_FALSE(drawn(pdf, "Recommendations"));
  EXPECT_TRUE(drawn(pdf, "100.0%"));
  // Without account summaries the cover line starts at the regions. The match is on the whole
  // text, so an "Accounts:" part in front would fail it.
  EXPECT_TRUE(drawn(pdf, "Regions: us-east-1, eu-west-1"));
  for (const auto& t : pdf.drawn_texts()) EXPECT_EQ(t.text.find("Top waste driver"), std::string::npos);
}

// Deterministic: two calls with the same n give the same findings, which lets a test render one
// copy and take its expected totals from another. Every seventh finding, from index 0, has no
// price; the rest cost 1.5 times their index. Categories repeat every 3, labels every 4 and scores
// every 100, so ties are plentiful.
ScanEnvelope big_envelope(int n) {
  std::vector<Finding> findings;
  findings.reserve(n);
  const Category cats[] = {Category::IDLE, Category::ORPHANED, Category::OVERPROVISIONED};
  for (int i = 0; i < n; ++i)
    findings.push_back(finding("r-" + std::to_string(i), cats[i % 3],
                               i % 7 == 0 ? std::nullopt : std::optional(1.5 * i),
                               "P" + std::to_string(1 + i % 4), (i % 100) / 100.0));
  return envelope(std::move(findings));
}

// The process id and the caller's name keep parallel test processes and different tests apart. The
// caller removes the directory when it is done with it.
std::filesystem::path temp_dir(const std::string& name) {
  auto dir =
      std::filesystem::temp_directory_path() / ("drossmark-folio-" + std::to_string(::getpid()) + "-" + name);
  std::filesystem::create_directories(dir);
  return dir;
}

// The tool's path, or "" when it is not installed.
std::string find_tool(const std::string& name) {
  // The name is placed unquoted in a shell command, so it must be a plain word. "command -v"
  // prints the path with a line break, which is stripped before the path is used as a program
  // name.
  auto found = testing::run_process({"/bin/sh", "-c", "command -v " + name});
  while (!found.out.empty() && (found.out.back() == '\n' || found.out.back() == ' ')) found.out.pop_back();
  return found.exit_code == 0 ? found.out : "";
}

// The right end of a drawn text, measured in the font it was drawn in (ASCII texts).
double right_end(const pdf::DrawnText& t) {
  // One shared document serves purely as a ruler and is never output. Its font is set before each
  // measurement, since the width depends on the style and size the text was drawn with.
  static ExecutivePdfReport ruler;
  ruler.set_font("Helvetica", t.style, t.size_pt);
  return t.x + ruler.text_width(t.text);
}

// Rule ids longer than the queue's first layout allowed, load balancers whose ARNs share their first
// 40 characters, an unpriced finding: every id is drawn whole, no text reaches into the next column,
// and each row names its finding.
TEST(ExecutivePdf, QueueDrawsEveryIdWholeWithoutOverprinting) {
  const std::string elb = "arn:aws:elasticloadbalancing:us-east-1:123456789012:loadbalancer/app/";
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"AWS-BEDROCK-001", "arn:aws:bedrock:us-east-1:123456789012:provisioned-model/abcdef123456"},
      {"AWS-BEDROCK-003", "anthropic.claude-3-5-sonnet-20240620-v1:0"},
      {"AWS-BEDROCK-004", "arn:aws:bedrock:us-east-1:123456789012:custom-model/my-model/0123456789ab"},
      {"AWS-LAMBDA-001", "arn:aws:lambda:us-east-1:123456789012:function:nightly-report-builder"},
      {"AWS-ELASTICACHE-001", "cache.r6g.large"},
      {"AWS-ELB-001", elb + "web-frontend/50dc6c495c0c9188"},
      {"AWS-ELB-001", elb + "web-frontend/7e3f2a1b9c8d4e5f"},
  };
  std::vector<Finding> findings;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Finding 2 has no price and the others fall by a dollar from 12345.67, wide enough to fill
    // the money column. The two load balancer ids differ only in their last part, so an id cut
    // short would make the rows look alike.
    auto f = finding(rows[i].second, i % 2 ? Category::OVERPROVISIONED : Category::MODERNIZATION,
                     i == 2 ? std::nullopt : std::optional(12345.67 - i), "P3", 0.9 - 0.01 * i);
    f.rule_id = rows[i].first;
    f.impact_reach = BlastRadiusLevel::MEDIUM;
    findings.push_back(f);
  }
  const auto env = envelope(findings);
  ExecutivePdfReport pdf;
  draw_executive_report(pdf, env, report_figures(env, narrative_with("", "", {})));
  const std::string bytes = pdf.output();

  // The queue: from its header row to the next section.
  std::vector<pdf::DrawnText> queue;
  // Collection starts after the last header cell, "Effort", and stops at "04". The header word
  // itself is skipped wherever it is repeated.
  bool in_queue = false;
  for (const auto& t : pdf.drawn_texts()) {
    if (t.text == "Effort") in_queue = true;
    if (t.text == "04") in_queue = false;  // the next section's number
    if (in_queue && t.text != "Effort") queue.push_back(t);
  }
  // Ten edges bound nine columns, from the left margin at 15 to the right margin at 195. They
  // mirror the queue's layout and must move with it.
  const std::vector<double> edges = {15, 23, 73, 97, 117, 139, 155, 167, 185, 195};
  std::string resource_column;
  for (const auto& t : queue) {
    // Finds the last column whose left edge is not beyond the text. For x = 30, edge 23 is passed
    // and edge 73 is not, so the text belongs to column 1 and must end by 73. The loop stops at
    // column 8, which keeps edges[col + 1] inside the list.
    std::size_t col = 0;
    while (col + 1 < edges.size() - 1 && t.x >= edges[col + 1]) ++col;
    EXPECT_LE(right_end(t), edges[col + 1] + 1e-6) << "'" << t.text << "' reaches into the next column";
    // Pieces of the resource column are joined without a separator, because a long id is broken
    // over several lines and must read as one string again. The finding id lines share the column
    // and would split it, so they are left out.
    if (col == 1 && !t.text.starts_with("ID ")) resource_column += t.text;
  }
  for (const auto& f : env.findings) {
    EXPECT_TRUE(drawn(pdf, f.rule_id)) << f.rule_id;
    EXPECT_NE(resource_column.find(f.resource_id), std::string::npos) << f.resource_id;
    EXPECT_TRUE(drawn(pdf, "ID " + f.finding_id)) << f.finding_id;
  }
  // The unpriced finding must read n/a. Showing it as $0.00 would claim that it costs nothing.
  EXPECT_TRUE(drawn(pdf, "n/a"));
  EXPECT_FALSE(drawn(pdf, "~$0.00"));

  // The text a reader (or a tool) takes from the file holds every id whole.
  const std::string pdftotext = find_tool("pdftotext");
  // The checks above have already run at this point; skipping leaves out just the part that needs
  // the tool.
  if (pdftotext.empty()) GTEST_SKIP() << "pdftotext is not installed (poppler-utils)";
  // The unnamed stream is destroyed at the end of its statement, which flushes and closes the file
  // before pdftotext opens it.
  const auto dir = temp_dir("ids");
  { std::ofstream(dir / "report.pdf", std::ios::binary) << bytes; }
  const auto text = testing::run_process({pdftotext, "-layout", (dir / "report.pdf").string(), "-"});
  // The directory is removed before the exit code is asserted, because a failed ASSERT leaves the
  // test at once and would leave the files behind.
  std::filesystem::remove_all(dir);
  ASSERT_EQ(text.exit_code, 0) << text.err;
  for (const auto& f : env.findings) {
    EXPECT_NE(text.out.find(f.rule_id), std::string::npos) << f.rule_id;
    EXPECT_NE(text.out.find("ID " + f.finding_id), std::string::npos) << f.finding_id;
  }
}

// Texts drawn in the cover band of page 1, in drawing order.
std::vector<pdf::DrawnText> cover_texts(const ExecutivePdfReport& pdf) {
  std::vector<pdf::DrawnText> out;
  for (const auto& t : pdf.drawn_texts()) {
    // The first section's title ends the cover. Its number "01" is drawn ahead of the title and is
    // dropped, so that it is not measured as part of the band.
    if (t.page == 1 && t.text == "Executive Summary") break;
    if (t.page == 1 && t.text != "01") out.push_back(t);
  }
  return out;
}

// The cover names what was audited: a single account by its id; thirty accounts by their number (the
// Account Breakdown lists them), with every region of the scan still on the cover, inside the band
// and the page.
TEST(ExecutivePdf, CoverNamesWhatWasAudited) {
  ScanEnvelope one = envelope({});
  one.account_summaries = {
      Json{{"account_id", "123456789012"}, {"finding_count", 0}, {"monthly_waste_usd", 0.0}}};
  ExecutivePdfReport single;
  draw_executive_report(single, one, report_figures(one, std::nullopt));
  single.output();
  EXPECT_TRUE(drawn(single, "Accounts: 123456789012 (1)  |  Regions: us-east-1, eu-west-1"))
      << page_text(single, 1);

  ScanEnvelopeFields org = envelope({});
  org.regions = {"ap-northeast-1", "ap-northeast-2", "ap-northeast-3", "ap-south-1", "ap-southeast-1",
                 "ap-southeast-2", "ca-central-1",   "eu-central-1",   "eu-north-1", "eu-west-1",
                 "eu-west-2",      "eu-west-3",      "sa-east-1",      "us-east-1",  "us-east-2",
                 "us-west-1",      "us-west-2"};
  // Adding i to a twelve-digit base keeps the ids twelve digits long and distinct, so finding one
  // on the cover cannot be a chance match with another number.
  for (int i = 0; i < 30; ++i)
    org.account_summaries.push_back({{"account_id", std::to_string(100000000000LL + i)},
                                     {"account_name", "acct-" + std::to_string(i)},
                                     {"finding_count", i},
                                     {"monthly_waste_usd", 10.0 * i}});
  const ScanEnvelope org_env(org);
  ExecutivePdfReport many;
  draw_executive_report(many, org_env, report_figures(org_env, std::nullopt));
  many.output();
  const auto band = cover_texts(many);
  std::string cover;
  // Starts at 0, so if the dark rectangle is not found the height check below fails for the texts
  // instead of passing unnoticed.
  double band_bottom = 0;
  for (const auto& r : many.drawn_rects())
    if (r.page == 1 && r.color == DARK && r.y == 12) band_bottom = r.y + r.h;
  for (const auto& t : band) {
    cover += t.text + "\n";
    EXPECT_LE(right_end(t), 195 + 1e-6) << t.text;
    EXPECT_LT(t.y, band_bottom) << t.text;
  }
  // cover_texts are joined with line breaks, and the one after 30 shows that no list of ids
  // follows the number.
  EXPECT_NE(cover.find("Accounts: 30\n"), std::string::npos) << cover;
  for (const auto& region : org.regions) EXPECT_NE(cover.find(region), std::string::npos) << region;
  // The ids must be missing from the cover and yet be drawn somewhere in the document, so
  // shortening the cover loses no account.
  for (const auto& s : org.account_summaries) {
    EXPECT_EQ(cover.find(s["account_id"].get<std::string>()), std::string::npos);
    EXPECT_TRUE(drawn(many, s["account_id"].get<std::string>()));  // a row of the Account Breakdown
  }
  EXPECT_TRUE(drawn(many, "Scan spans 30 AWS accounts."));
}

// A quick win is money: of three safe, quick fixes only the one worth at least $5 a month counts, on
// the card (its caption says so) and in the HTML.
TEST(ExecutivePdf, QuickWinsCountOnlyFindingsWithMoney) {
  std::vector<Finding> findings;
  // Confidence, reach and effort are alike for the three findings; the price alone differs. 40.0
  // passes the limit of 5, 4.99 just misses it, and a finding without a price does not count
  // either.
  for (const std::optional<double> waste :
       {std::optional(40.0), std::optional(4.99), std::optional<double>()}) {
    auto f = finding("r", Category::ORPHANED, waste, "P2", 0.5);
    f.impact_reach = BlastRadiusLevel::LOW;
    Remediation r;
    r.estimated_effort_minutes = 10;
    f.remediation = r;
    findings.push_back(f);
  }
  const auto env = envelope(findings);
  ExecutivePdfReport pdf;
  const auto fig = report_figures(env, std::nullopt);
  EXPECT_EQ(fig.quick_wins, 1);
  draw_executive_report(pdf, env, fig);
  pdf.output();
  std::vector<std::string> card_values;
  // The card values are picked out by their size of 15 points on the first page. There are three,
  // in drawing order, and the quick wins come last.
  for (const auto& t : pdf.drawn_texts())
    if (t.page == 1 && t.size_pt == 15) card_values.push_back(t.text);
  ASSERT_EQ(card_values.size(), 3u);
  EXPECT_EQ(card_values[2], "1");
  EXPECT_TRUE(drawn(pdf, "HIGH conf, LOW blast, >=$5/mo, <=30 min"));
  EXPECT_EQ(html_context(env, std::nullopt)["quick_wins"], 1);
}

TEST(ExecutivePdf, TenThousandFindingsAndPdftotextReadsIt) {
  // Large enough that the queue's limit and the page count matter. The text is read back by an
  // outside program, so this also checks that the file is a PDF others can open.
  const auto env = big_envelope(10000);
  const std::string bytes = generate_executive_pdf(env);
  ASSERT_EQ(bytes.rfind("%PDF-", 0), 0u);
  const std::string pdftotext = find_tool("pdftotext");
  if (pdftotext.empty()) GTEST_SKIP() << "pdftotext is not installed (poppler-utils)";
  const auto dir = temp_dir("pdftotext");
  { std::ofstream(dir / "report.pdf", std::ios::binary) << bytes; }
  const auto text = testing::run_process({pdftotext, "-layout", (dir / "report.pdf").string(), "-"});
  std::filesystem::remove_all(dir);
  ASSERT_EQ(text.exit_code, 0) << text.err;
  // The section numbers and titles are searched for separately, as the extracted layout may put
  // any amount of space between them.
  for (const std::string s : {"DrossMark Cloud Waste Report", "01", "Executive Summary", "02",
                              "Waste Breakdown", "03", "Priority Queue", "04", "Methodology", "Page 2/",
                              "10000", "... and 9975 additional findings not shown."})
    EXPECT_NE(text.out.find(s), std::string::npos) << s;
}

TEST(ExecutiveHtml, ContextKeysAndOrders) {
  std::vector<Finding> findings = {finding("a", Category::IDLE, 1234.5, "P1", 0.2),
                                   finding("b", Category::ORPHANED, 1.0, std::nullopt, std::nullopt),
                                   finding("c", Category::IDLE, 1.0, "P1", 0.9),
                                   finding("d", Category::MODERNIZATION, std::nullopt, "P3", 0.2)};
  // Account 222 appears twice and 111 once, with 222 first. The context must list each id once, in
  // order of first appearance, and not sorted.
  findings[0].account_id = "222";
  findings[1].account_id = "111";
  findings[2].account_id = "222";
  findings[3].account_id = "";  // passed over
  auto env = envelope(findings);
  // Set to differ from the sum of the findings, 1236.5, so that the percentage shows which total
  // it is divided by. For idle it is 1235.5 of 5000, or 24.71.
  env.total_monthly_waste_usd = 5000;  // shares are of the stored total
  const Json ctx = html_context(env, narrative_with("T", "M", {}));
  // The expected list is not alphabetical, so this fixes the insertion order of the keys as well
  // as their names. A new key has to be added here at its place.
  std::vector<std::string> keys;
  for (auto it = ctx.begin(); it != ctx.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"tenant_id",
                                            "provider",
                                            "scan_profile",
                                            "regions",
                                            "scanned_at",
                                            "manifest_hash",
                                            "finding_count",
                                            "monthly_waste",
                                            "annual_waste",
                                            "category_count",
                                            "priority_counts",
                                            "quick_wins",
                                            "spend_context_pct",
                                            "category_rows",
                                            "hit_list",
                                            "in_use_list",
                                            "narrative",
                                            "accounts",
                                            "scan_partial",
                                            "scan_partial_sentence",
                                            "coverage_rows",
                                            "scan_gaps",
                                            "account_rows",
                                            "discount",
                                            "regions_scanned",
                                            "regions_not_scanned",
                                            "regions_closed",
                                            "model_written_label",
                                            "integrity_note"}));
  EXPECT_TRUE(ctx["scan_partial"].is_null());
  EXPECT_EQ(ctx["category_rows"][0]["label"], "Idle Resources");
  // The two idle findings add up to 1234.5 + 1.0 = 1235.5 a month, times 12.
  EXPECT_EQ(ctx["category_rows"][0]["annual_waste"], 14826.0);
  EXPECT_DOUBLE_EQ(ctx["category_rows"][0]["pct"].get<double>(), 1235.5 / 5000 * 100);
  EXPECT_EQ(ctx["category_rows"][1]["color"], "#E74C3C");
  EXPECT_EQ(ctx["category_rows"][2]["label"], "Modernization Opportunities");
  EXPECT_EQ(ctx["category_rows"][2]["color"], "#95A5A6");
  // The finding without a priority is missing from these counts, although the hit list below
  // labels it P4.
  EXPECT_EQ(json_text(ctx["priority_counts"], JsonStyle::Compact), R"({"P1":2,"P3":1})");
  std::vector<std::string> order;
  // a and c are both P1, and a leads with 1234.5 against 1.0 although c has the higher score, so
  // the score does not decide here as it does in sorted_findings.
  for (const auto& h : ctx["hit_list"]) order.push_back(h["resource_id"].get<std::string>());
  // By priority, then by money within it (a finding without a priority last).
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c", "d", "b"}));
  EXPECT_EQ(ctx["hit_list"][3]["priority_label"], "P4");
  EXPECT_TRUE(ctx["hit_list"][2]["monthly_waste"].is_null());  // unpriced: the page says n/a
  EXPECT_EQ(ctx["accounts"], (Json{"222", "111"}));
  EXPECT_EQ(ctx["narrative"]["top_finding"], "T");
  EXPECT_TRUE(ctx["narrative"]["account_breakdown"].is_null());
}

// Outside text reaches the page without control characters or bidi overrides (a resource name, a tag
// of the account summary, the model's narrative): each is written out as an escape, never dropped;
// line breaks of the narrative stay. An unpriced finding
// reads n/a; each row carries its finding id; an organization's accounts have their table.
TEST(ExecutiveHtml, OutsideTextLosesControlsAndBidiOverrides) {
  // The price, the id, the account name and the narrative each carry different troublesome
  // characters, because they reach the page by separate routes. The escape sequences are of the
  // kind a terminal would obey.
  auto priced = finding("vol-\u202Egpj.exe\u202C", Category::ORPHANED, 12.0, "P2", 0.5);
  auto unpriced = finding("i-\x1b[2J\x1b]0;owned\x07plain", Category::IDLE, std::nullopt, "P3", 0.2);
  auto env = envelope({priced, unpriced}, {{{"account_id", "111111111111"},
                                            {"account_name", "prod\u2066\u0085"},
                                            {"finding_count", 1},
                                            {"monthly_waste_usd", 12.0}},
                                           {{"account_id", "222222222222"}, {"finding_count", 1}}});
  auto n = narrative_with("Top\u2067 one\x1b[31m", "Walk", {"First\u0085 step\u009b2J"});
  n.opening = "Line one.\nLine two.";
  const std::string html = generate_executive_html(env, n);
  for (const std::string bad : {"\u202E", "\u202C", "\u2066", "\u2067", "\u0085", "\u009b", "\x1b", "\x07"})
    EXPECT_EQ(html.find(bad), std::string::npos) << "a control or bidi character is left";
  for (const std::string& kept : std::vector<std::string>{
           "vol-\\u202egpj.exe\\u202c", "i-\\x1b[2J\\x1b]0;owned\\x07plain", "Top\\u2067 one\\x1b[31m<",
           "First\\u0085 step\\u009b2J<",
           "Line one.\nLine two.", "<td class=\"num-col\">n/a</td>", "ID " + priced.finding_id,
           "ID " + unpriced.finding_id, "<td class=\"mono\">111111111111</td><td>prod\\u2066\\u0085</td>",
           "Scan spans 2 AWS accounts."})
    EXPECT_NE(html.find(kept), std::string::npos) << kept;
}

TEST(ExecutiveHtml, EscapesDataAndRendersInABrowser) {
  auto env = big_envelope(10000);
  // Markup is put into the tenant, a resource id and the narrative. The tests look for its absence
  // as live tags and, for the tenant and the recommendation, for the presence of the escaped form.
  env.tenant_id = "<script>alert(1)</script>";
  env.findings[0].resource_id = "\"><img src=x onerror=alert(1)>";
  const std::string html = generate_executive_html(env, narrative_with("<b>top</b>", "M", {"R & D"}));
  EXPECT_EQ(html.find("<script>alert"), std::string::npos);
  EXPECT_EQ(html.find("<img src=x"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(html.find("R &amp; D"), std::string::npos);
  const std::string annual = "~$" + commafy(env.total_annual_waste_usd);
  EXPECT_NE(html.find(annual), std::string::npos);

  std::string chromium = find_tool("chromium");
  if (chromium.empty()) chromium = find_tool("chromium-browser");
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
  const auto dir = temp_dir("html");
  const auto page = dir / "report.html";
  { std::ofstream(page, std::ios::binary) << generate_executive_html(big_envelope(50)); }
  // Builds the same fifty findings as the page just written, so its totals are the ones the
  // browser should show.
  const auto small = big_envelope(50);
  // The profile directory is named after the number of extra arguments: the DOM run has one, the
  // screenshot run three, so each starts with a fresh profile. A further run with an equal count
  // would share one.
  auto browser = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = {
        chromium,
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--user-data-dir=" + (dir / ("profile" + std::to_string(extra.size()))).string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("file://" + page.string());
    return testing::run_process(argv);
  };
  const auto dom = browser({"--dump-dom"});
  ASSERT_EQ(dom.exit_code, 0) << dom.err;
  // The browser's document shows the PDF's totals.
  EXPECT_NE(dom.out.find("~$" + commafy(small.total_annual_waste_usd)), std::string::npos);
  EXPECT_NE(dom.out.find(fmt_usd(small.total_monthly_waste_usd) + " / month (estimated)"), std::string::npos);
  // The angle brackets tie the match to an element whose whole content is 50, and not to digits
  // inside a larger number.
  EXPECT_NE(dom.out.find(">50<"), std::string::npos);
  const auto shot = browser(
      {"--screenshot=" + (dir / "shot.png").string(), "--window-size=1200,1600", "--hide-scrollbars"});
  ASSERT_EQ(shot.exit_code, 0) << shot.err;
  // A blank page compresses to a few kilobytes; the report's text and tables do not.
  EXPECT_GT(std::filesystem::file_size(dir / "shot.png"), 20000u);
  std::filesystem::remove_all(dir);
}

// What a reader takes from either report: within a priority the queue leads with money (nine rows of
// $0.00 with higher scores come after the $43.07 gateway), the PDF queue names each row's region (three
// security groups alike but for it), quick wins are counted one way on the cover and in the
// recommendation, and a language model's narrative says so wherever it is shown.
TEST(ExecutiveReports, QueueLeadsWithMoneyNamesRegionsAndLabelsAModelsText) {
  std::vector<Finding> findings;
  // Same priority as the gateway below but with the higher score of 0.9 against 0.4, so an order
  // by score alone would put these rows first.
  for (int i = 0; i < 9; ++i) findings.push_back(finding("snap-free-" + std::to_string(i), Category::ORPHANED, 0.0, "P2", 0.9));
  auto nat = finding("nat-0abc", Category::IDLE, 43.07, "P2", 0.4);
  nat.rule_id = "AWS-NGW-001";
  findings.push_back(nat);
  const char* regions[] = {"us-east-1", "eu-west-1", "ap-southeast-2"};
  // The three groups share id, rule and price and differ in region only. With low reach and ten
  // minutes of effort each is a quick win, worth 6.0.
  for (const char* region : regions) {
    auto sg = finding("sg-0123456789abcdef0", Category::ORPHANED, 6.0, "P3", 0.3);
    sg.region = region;
    sg.rule_id = "AWS-SG-001";
    sg.impact_reach = BlastRadiusLevel::LOW;
    Remediation r;
    r.estimated_effort_minutes = 10;
    sg.remediation = r;
    findings.push_back(sg);
  }
  // The fourth quick win is not orphaned, so the recommendation's share has to read 3 of 4,
  // recovering 3 x 6.00 = $18.00.
  auto idle_win = finding("i-0stopped", Category::IDLE, 20.0, "P3", 0.2);
  idle_win.impact_reach = BlastRadiusLevel::LOW;
  idle_win.remediation = Remediation{.estimated_effort_minutes = 15};
  findings.push_back(idle_win);
  const auto env = envelope(findings);
  auto model = narrative::generate_narrative(env);
  // The deterministic recommendation counts the orphaned quick wins as a share of every one.
  bool told = false;
  for (const auto& rec : model.recommendations)
    told = told || (rec.starts_with("Quick Win — Clean up 3 orphaned resources (") &&
                    rec.find("), 3 of the scan's 4 quick wins, to recover $18.00/mo") != std::string::npos);
  EXPECT_TRUE(told) << model.full_text();
  // The text stays the deterministic one; the flag alone turns on the labels. This keeps the test
  // independent of any real model.
  model.written_by_model = true;

  const std::string html = generate_executive_html(env, model);
  const auto queue = html.find("Priority Queue");
  ASSERT_NE(queue, std::string::npos);
  // Both searches start at the queue heading, since the names may be mentioned earlier, for
  // example in the narrative.
  EXPECT_LT(html.find("nat-0abc", queue), html.find("snap-free-0", queue));
  EXPECT_NE(html.find("id=\"quick-wins\">4<"), std::string::npos);
  const std::string label = "<b>Written by a language model</b>Written by a language model from the";
  // The label must occur before the breakdown and, on the next line, again after it, so that each
  // place showing the narrative carries it. A report without a supplied narrative must not mention
  // a language model at all.
  EXPECT_LT(html.find(label), html.find("Waste Breakdown"));
  EXPECT_NE(html.find(label, html.find("Waste Breakdown")), std::string::npos);
  EXPECT_NE(html.find("Pricing Basis (written by a language model)"), std::string::npos);
  EXPECT_EQ(generate_executive_html(env).find("language model"), std::string::npos);

  const std::string pdftotext = find_tool("pdftotext");
  if (pdftotext.empty()) GTEST_SKIP() << "pdftotext is not installed (poppler-utils)";
  const auto dir = temp_dir("queue");
  { std::ofstream(dir / "report.pdf", std::ios::binary) << generate_executive_pdf(env, model); }
  const auto text = testing::run_process({pdftotext, "-layout", (dir / "report.pdf").string(), "-"});
  std::filesystem::remove_all(dir);
  ASSERT_EQ(text.exit_code, 0) << text.err;
  const std::string& out = text.out;
  const auto pdf_queue = out.find("Priority Queue");
  ASSERT_NE(pdf_queue, std::string::npos);
  EXPECT_NE(out.find("Region", pdf_queue), std::string::npos);
  EXPECT_LT(out.find("nat-0abc", pdf_queue), out.find("snap-free-0", pdf_queue));
  // Each security group's row names its region.
  std::set<std::string> row_regions;
  // With -layout, pdftotext keeps a table row on one line, so an id and a region on the same line
  // belong to the same finding. Collecting the regions in a set and comparing it with all three
  // proves that none is missing.
  std::istringstream lines(out.substr(pdf_queue));
  for (std::string line; std::getline(lines, line);)
    if (line.find("sg-0123456789abcdef0") != std::string::npos)
      for (const char* region : regions)
        if (line.find(region) != std::string::npos) row_regions.insert(region);
  EXPECT_EQ(row_regions, (std::set<std::string>{"us-east-1", "eu-west-1", "ap-southeast-2"})) << out;
  EXPECT_NE(out.find("Written by a language model"), std::string::npos) << out;
  EXPECT_NE(out.find("Recommendations (written by a language model)"), std::string::npos) << out;
  EXPECT_NE(out.find("Pricing Basis (written by a language model)"), std::string::npos) << out;
}

// A finding in use (something names its resource, no command) is not waste to act on: the queue leaves
// it out and a list of its own names what uses it; each row of the queue says its region.
TEST(ExecutiveHtml, InUseFindingsAreListedApartAndTheQueueNamesRegions) {
  Finding used = finding("vol-used", Category::ORPHANED, 0.0, "P4", 0.1);
  used.region = "eu-west-1";
  // The "depended_on_by" entry is what marks the finding as in use; its zero price and low
  // priority do not.
  used.evidence = {{"depended_on_by", Json::array({"lambda:function fn (Environment.Variables.VOLUME)"})}};
  const std::string html =
      generate_executive_html(envelope({finding("vol-idle", Category::ORPHANED, 12.0, "P2", 0.6), used}));
  const auto queue = html.find("Priority Queue"), in_use = html.find("id=\"in-use\"");
  ASSERT_NE(in_use, std::string::npos);
  EXPECT_NE(html.find("<th>Region</th>", queue), std::string::npos);
  EXPECT_NE(html.find("<td>us-east-1</td>", queue), std::string::npos);
  // The queue holds the idle volume only; the volume in use is under its own heading, with what names it.
  EXPECT_LT(html.find("vol-idle", queue), in_use);
  EXPECT_GT(html.find("vol-used", queue), in_use);
  EXPECT_NE(html.find("in use: named by lambda:function fn (Environment.Variables.VOLUME)", in_use), std::string::npos);
}

// The Total row of the breakdown is readable in a browser whichever row it falls on: white on the
// dark band, never on the light grey an even row's background would give it.
TEST(ExecutiveHtml, TheTotalRowKeepsItsColoursOnEveryRow) {
  std::string chromium = find_tool("chromium");
  if (chromium.empty()) chromium = find_tool("chromium-browser");
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
  const auto dir = temp_dir("total-row");
  // One, two and three categories: the total row is the second, third and fourth row of its table.
  const std::vector<std::vector<Finding>> cases = {
      {finding("a", Category::IDLE, 1.0)},
      {finding("a", Category::IDLE, 1.0), finding("b", Category::ORPHANED, 2.0)},
      {finding("a", Category::IDLE, 1.0), finding("b", Category::ORPHANED, 2.0),
       finding("c", Category::MODERNIZATION, 3.0)}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Names the number of categories in any failure message, as the three cases share the same
    // checks.
    SCOPED_TRACE(i + 1);
    std::string html = generate_executive_html(envelope(cases[i]));
    // What the browser computed for the row's cells, written into the document it dumps.
    const std::string probe =
        "<script>const cells = document.querySelectorAll('tr.total td'); const seen = [];"
        "cells.forEach(c => { const s = getComputedStyle(c); seen.push(s.color + '/' + s.backgroundColor); "
        "});"
        "document.body.setAttribute('data-total', seen.join(';'));</script>";
    // Inserted ahead of the last closing body tag, so the table already exists when the script
    // runs. The script stores the computed colours in an attribute, which makes them part of the
    // dumped document.
    html.insert(html.rfind("</body>"), probe);
    const auto page = dir / ("report-" + std::to_string(i) + ".html");
    { std::ofstream(page, std::ios::binary) << html; }
    const auto dom = testing::run_process(
        {chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--user-data-dir=" + (dir / "profile").string(), "--dump-dom", "file://" + page.string()});
    ASSERT_EQ(dom.exit_code, 0) << dom.err;
    // The search includes the equals sign and quote, so it meets the attribute and not the
    // script's own text, which the dump also contains. The pattern is 12 characters long, hence
    // the offset when the value is cut out.
    const auto at = dom.out.find("data-total=\"");
    ASSERT_NE(at, std::string::npos) << dom.out.substr(0, 2000);
    const std::string seen = dom.out.substr(at + 12, dom.out.find('"', at + 12) - at - 12);
    std::string expected;
    // Five cells, joined by semicolons as in the script, each white on the dark band. A change in
    // the table's number of columns needs a change here.
    for (int cell = 0; cell < 5; ++cell)
      expected += std::string(cell ? ";" : "") + "rgb(255, 255, 255)/rgb(44, 44, 44)";
    EXPECT_EQ(seen, expected);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace drossmark::output::exec_folio
