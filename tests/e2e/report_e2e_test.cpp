// The executive report end to end: a scan of the local AWS emulator's seeded account, then
// `drossmark report` as PDF (read back with pdftotext) and as HTML, with and without the
// language-model narrative (a fake Messages endpoint on 127.0.0.1).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <tuple>

#include "drossmark/output/manifest.hpp"
#include "drossmark/store/database.hpp"
#include "drossmark/util/time.hpp"
#include "e2e/process.hpp"
#include "support/http_server.hpp"
#include "support/moto.hpp"

namespace drossmark::testing {
namespace {

// Gives each test a directory that serves as HOME for the commands and holds the database,
// envelope and reports. Its name depends only on the process id, so tests in one process reuse the
// same path one after the other, and TearDown has to empty it for the next.
class ReportEndToEnd : public ::testing::Test {
 protected:
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("drossmark-report-" + std::to_string(::getpid()));
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // A null moto means no endpoint: the command then runs without AWS_ENDPOINT_URL and without the
  // dummy keys, which is how the report commands show that they need no AWS access.
  ProcessResult drossmark(std::vector<std::string> args, const MotoServer* moto,
                          const std::map<std::string, std::optional<std::string>>& extra = {}) {
    return run_drossmark(std::move(args), dir.string(),
                         moto ? std::optional<std::string>(moto->gap_filled_url()) : std::nullopt, extra);
  }

  static std::string pdf_text(const std::filesystem::path& pdf) { return pdf_layout_text(pdf.string()); }
};

// The shell's "command -v" exits with 0 only when it finds the program on PATH.
bool has_pdftotext() {
  return run_process({"/bin/sh", "-c", "command -v pdftotext"}).exit_code == 0;
}

// One scan feeds every report here: PDF from the envelope, HTML from the store, then each format
// from the other source, and last the narrative with and without a key. The steps build on each
// other, since text and page are kept for later comparisons.
TEST_F(ReportEndToEnd, ScannedAccountAsPdfAndHtml) {
  DROSSMARK_REQUIRE_MOTO(moto);
  // Checked before the reset and the scan, so a machine without pdftotext skips the costly part.
  if (!has_pdftotext()) GTEST_SKIP() << "pdftotext is not installed (poppler-utils)";
  moto->reset();
  // The resources are minutes old: the scan looks at them from 60 days on.
  const std::string scan_time = default_clock().now().plus_days(60).date_only().isoformat();
  ::setenv("DEMO_SCAN_TIME", scan_time.c_str(), 1);
  // run_name='__main__' makes the seed behave as if started as a script. It sees the same date
  // through DEMO_SCAN_TIME that the scan gets below as --scan-time, so the seeded data and the
  // scan agree on the moment looked at.
  moto->run_python("import runpy\nrunpy.run_path('" DROSSMARK_SOURCE_DIR
                   "/scripts/demo_seed.py', run_name='__main__')\n");
  ::unsetenv("DEMO_SCAN_TIME");  // read by the seed only; later tests must not inherit it
  const std::string db = (dir / "findings.db").string();
  const std::string envelope = (dir / "envelope.json").string();
  // One run writes both the database and the envelope file, so later differences between the two
  // sources can only come from reporting.
  const auto scan = drossmark({"scan", "--region", "us-east-1", "--scan-time", scan_time, "--db", db,
                               "--output", envelope, "--tenant", "demo"},
                              moto);
  ASSERT_EQ(scan.exit_code, 0) << scan.out << scan.err;

  // From the envelope file, without a model: the deterministic narrative.
  const auto pdf = dir / "report.pdf";
  const auto from_file =
      drossmark({"report", "--format", "pdf", "--envelope", envelope, "--out", pdf.string()}, nullptr);
  ASSERT_EQ(from_file.exit_code, 0) << from_file.err;
  const std::string text = pdf_text(pdf);
  // "Page 1/" and "Page 2/" stop before the total, so the report may grow in length but must have
  // at least two pages.
  for (const char* s :
       {"DrossMark Cloud Waste Report", "Client: demo", "Provider: AWS", "Regions: us-east-1", "01",
        "Executive Summary", "02", "Waste Breakdown", "03", "Priority Queue", "04", "Methodology",
        "AWS-NGW-001", "AWS-ELB-001", "AWS-EC2-001", "~$57.28 / month", "Page 1/", "Page 2/"})
    EXPECT_NE(text.find(s), std::string::npos) << s;

  // From the store (the latest scan), as HTML.
  const auto html = dir / "report.html";
  const auto from_store = drossmark(
      {"report", "--format", "html", "--db", db, "--tenant", "demo", "--out", html.string()}, nullptr);
  ASSERT_EQ(from_store.exit_code, 0) << from_store.err;
  std::stringstream page;
  // The temporary ifstream lives until the end of this statement, long enough for its buffer to be
  // copied.
  page << std::ifstream(html).rdbuf();
  EXPECT_NE(page.str().find("~$57.28 / month (estimated)"), std::string::npos);
  EXPECT_NE(page.str().find("~$687"), std::string::npos);  // 57.275 * 12 = 687.30
  // The scanned account is named on the cover; both sources give the same report.
  EXPECT_NE(text.find("Accounts: 123456789012 (1)"), std::string::npos);
  const auto html_from_file = dir / "file.html", pdf_from_store = dir / "store.pdf";
  ASSERT_EQ(
      drossmark({"report", "--format", "html", "--envelope", envelope, "--out", html_from_file.string()},
                nullptr)
          .exit_code,
      0);
  std::stringstream file_page;
  file_page << std::ifstream(html_from_file).rdbuf();
  // HTML is compared character for character; the PDFs below are compared by their extracted text
  // only.
  EXPECT_EQ(page.str(), file_page.str());
  ASSERT_EQ(drossmark({"report", "--format", "pdf", "--db", db, "--tenant", "demo", "--out",
                       pdf_from_store.string()},
                      nullptr)
                .exit_code,
            0);
  EXPECT_EQ(pdf_text(pdf_from_store), text);

  // Asked for the model narrative without a key: the report is still written, with a warning.
  const auto no_key = drossmark(
      {"report", "--format", "pdf", "--envelope", envelope, "--out", pdf.string(), "--ai-narrative"},
      nullptr);
  EXPECT_EQ(no_key.exit_code, 0) << no_key.err;
  EXPECT_NE(no_key.err.find(
                "warning: the language-model narrative is not available (ANTHROPIC_API_KEY is not set)"),
            std::string::npos)
      << no_key.err;

  // With a key and a Messages endpoint that answers: its narrative is the report's.
  HttpServer messages;
  // The handler is registered before start(), so it is in place when the command connects.
  messages.http().Post("/v1/messages", [](const httplib::Request&, httplib::Response& res) {
    // The narrative is JSON inside JSON: this object is dumped to a string, which becomes the text
    // of the single content block in the reply.
    const Json answer = {{"headline", "Model headline"},
                         {"opening", "Model opening paragraph."},
                         {"category_breakdown", "c"},
                         {"top_finding", "Resource-1 is a NAT gateway."},
                         {"maturity_assessment", "Crawl."},
                         {"recommendations", {"Delete the idle NAT gateway"}},
                         {"pricing_caveat", "On-demand prices."}};
    res.set_content(Json{{"content", Json::array({{{"type", "text"}, {"text", answer.dump()}}})}}.dump(),
                    "application/json");
  });
  messages.start();
  // The extra map is applied last in run_drossmark, so these two values replace the removals made
  // there. The report overwrites the PDF of the earlier steps, whose text has already been read.
  const auto with_model = drossmark(
      {"report", "--format", "pdf", "--envelope", envelope, "--out", pdf.string(), "--ai-narrative"}, nullptr,
      {{"ANTHROPIC_API_KEY", "sk-e2e"}, {"ANTHROPIC_BASE_URL", messages.url()}});
  ASSERT_EQ(with_model.exit_code, 0) << with_model.err;
  EXPECT_EQ(with_model.err.find("warning"), std::string::npos) << with_model.err;
  // ASSERT, because requests()[0] is read next and needs at least one entry.
  ASSERT_EQ(messages.request_count(), 1u);
  // Only anonymised aggregates were sent.
  const std::string sent = messages.requests()[0].body;
  // This is the account id that the cover was shown to carry above, so its absence here means that
  // it was held back, not that the report lacked it.
  EXPECT_EQ(sent.find("123456789012"), std::string::npos);
  EXPECT_EQ(sent.find("nat-"), std::string::npos);
  const std::string model_text = pdf_text(pdf);
  EXPECT_NE(model_text.find("Model opening paragraph."), std::string::npos);
  EXPECT_NE(model_text.find("Delete the idle NAT gateway"), std::string::npos);
}

// One scan reported from the store and from its envelope file gives one report, PDF and HTML alike:
// the findings in the scan's order (equal scores keep it, whatever the finding ids), the accounts with
// their names and waste, and the narrative the scan carried, which no model is asked to write again.
TEST_F(ReportEndToEnd, StoreAndEnvelopeGiveOneReportWithTheScansNarrative) {
  using core::schemas::Category;
  std::vector<core::schemas::Finding> findings;
  const Category categories[] = {Category::IDLE, Category::ORPHANED, Category::MODERNIZATION};
  // Thirty findings built so that few fields give away their order. For i = 4: account
  // 222222222222, category ORPHANED (4 % 3 = 1), waste 0.47, score 0.1 and label P1.
  for (int i = 0; i < 30; ++i) {
    core::schemas::Finding f{.tenant_id = "acme",
                             .account_id = i % 2 ? "111111111111" : "222222222222",
                             .region = "us-east-1",
                             .resource_id = "vol-" + std::to_string(1000 + i),
                             .resource_type = "ebs:volume",
                             .rule_id = "AWS-EBS-001",
                             .category = categories[i % 3],
                             .confidence = core::schemas::Confidence::HIGH};
    // Runs from f-100 at i = 0 down to f-71 at i = 29. Sorting by id as text would put f-71
    // straight after f-100, far from the scan's order.
    f.finding_id = "f-" + std::to_string(100 - i);  // ids run against the scan's order
    // i = 3, 10, 17 and 24 have no estimate, so both sources must also carry a missing amount
    // through.
    f.estimated_monthly_waste_usd = i % 7 == 3 ? std::nullopt : std::optional(0.1 * i + 0.07);
    // Three score values with ten findings each: i = 2, 5, 8 and so on share 0.2 and must stay in
    // that order.
    f.priority_score = 0.1 * (i % 3);  // ties everywhere: only the scan's order decides
    // Labels cycle by four and scores by three, so they do not follow each other: i = 0 and i = 4
    // are both P1 but score 0 and 0.1.
    f.priority_label = "P" + std::to_string(1 + i % 4);
    findings.push_back(f);
  }
  output::manifest::ScanEnvelopeFields fields{.tenant_id = "acme",
                                              .provider = "aws",
                                              .regions = {"us-east-1"},
                                              .scan_profile = "quick",
                                              .findings = findings,
                                              .scanned_at = "2025-03-01T08:00:00+00:00"};
  fields.rules_run = std::vector<std::string>{"AWS-EBS-001"};
  // The counts match the loop: odd i gives 15 findings to 111111111111 and even i gives 15 to the
  // other. Equal waste makes the accounts tie as well.
  fields.account_summaries = {Json{{"account_id", "111111111111"},
                                   {"account_name", "production"},
                                   {"finding_count", 15},
                                   {"monthly_waste_usd", 20.0}},
                              Json{{"account_id", "222222222222"},
                                   {"account_name", "staging"},
                                   {"finding_count", 15},
                                   {"monthly_waste_usd", 20.0}}};
  // The "Stored" wording marks text that can only have come from the scan, since the report
  // commands below get neither a key nor --ai-narrative.
  fields.narrative = Json{{"headline", "Stored headline"},
                          {"opening", "Stored opening written by the model."},
                          {"account_breakdown", nullptr},
                          {"category_breakdown", "c"},
                          {"top_finding", "Stored top finding."},
                          {"maturity_assessment", "Stored maturity."},
                          {"recommendations", Json::array({"Stored recommendation"})},
                          {"pricing_caveat", "Stored caveat."}};
  const output::manifest::ScanEnvelope envelope(fields);
  const auto envelope_path = dir / "scan.json";
  {
    // The block closes the stream, so the file is complete before another process reads it.
    std::ofstream out(envelope_path, std::ios::binary);
    envelope.write_json_text(out);
  }
  const std::string db = (dir / "findings.db").string();
  {
    // The same envelope object goes into the store. The store is closed before the report command
    // opens the database from its own process.
    store::database::FindingsStore store(db);
    store.init_db();
    store.store_scan(envelope);
    store.close();
  }

  // Writes one report and returns its path, named by source and format: "store.html", "file.pdf".
  // It checks with EXPECT because ASSERT returns without a value, which a lambda returning a path
  // cannot do.
  auto report = [&](const std::string& format, bool from_store) {
    const auto out = dir / ((from_store ? "store." : "file.") + format);
    std::vector<std::string> args = {"report", "--format", format, "--out", out.string()};
    if (from_store)
      args.insert(args.end(), {"--db", db, "--tenant", "acme"});
    else
      args.insert(args.end(), {"--envelope", envelope_path.string()});
    const auto run = drossmark(args, nullptr);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
    return out;
  };
  auto read = [](const std::filesystem::path& p) {
    std::stringstream text;
    text << std::ifstream(p, std::ios::binary).rdbuf();
    return text.str();
  };
  const std::string store_html = read(report("html", true)), file_html = read(report("html", false));
  EXPECT_EQ(store_html, file_html);
  // f-100 is the id of the first finding, i = 0.
  for (const char* s : {"Stored opening written by the model.", "Stored recommendation", "production",
                        "Scan spans 2 AWS accounts.", "ID f-100"})
    EXPECT_NE(store_html.find(s), std::string::npos) << s;

  // Both PDFs are written before the check for pdftotext, so the exit code and warning checks in
  // report() still run where the text cannot be read back.
  const auto store_pdf = report("pdf", true), file_pdf = report("pdf", false);
  if (!has_pdftotext()) GTEST_SKIP() << "pdftotext is not installed (poppler-utils)";
  const std::string store_text = pdf_text(store_pdf);
  EXPECT_EQ(store_text, pdf_text(file_pdf));
  for (const char* s : {"Stored opening written by the model.", "Stored recommendation", "production",
                        "Accounts: 111111111111, 222222222222 (2)"})
    EXPECT_NE(store_text.find(s), std::string::npos) << s;
}

// Exit code 2 stands for a request that is wrong in itself, such as a bad format or a mismatched
// file name; 1 stands for a source that cannot be used.
TEST_F(ReportEndToEnd, RefusesBadRequests) {
  const auto bad_format = drossmark({"report", "--format", "docx", "--out", (dir / "x").string()}, nullptr);
  EXPECT_EQ(bad_format.exit_code, 2);
  EXPECT_NE(bad_format.err.find("--format: 'docx' is not pdf or html"), std::string::npos) << bad_format.err;
  // Well-formed JSON that holds nothing but a tenant id, so the refusal concerns its content, not
  // its syntax. The temporary stream closes at the end of the statement, before the command runs.
  std::ofstream(dir / "tampered.json") << R"({"tenant_id": "t"})";
  const auto bad_file = drossmark({"report", "--format", "pdf", "--envelope",
                                   (dir / "tampered.json").string(), "--out", (dir / "r.pdf").string()},
                                  nullptr);
  EXPECT_EQ(bad_file.exit_code, 1);
  EXPECT_NE(bad_file.err.find("cannot be read"), std::string::npos) << bad_file.err;
  // A refused envelope must not leave an output file behind; the r.pdf case in the loop below
  // relies on that too.
  EXPECT_FALSE(std::filesystem::exists(dir / "r.pdf"));
  const auto no_store = drossmark(
      {"report", "--format", "pdf", "--db", (dir / "none.db").string(), "--out", (dir / "r.pdf").string()},
      nullptr);
  EXPECT_EQ(no_store.exit_code, 1);
  // A name of the other format's kind is refused before anything is read or written.
  for (const auto& [format, name, says] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"html", "r.pdf",
            "--out: " + (dir / "r.pdf").string() + " names a PDF file, but --format is html"},
           {"pdf", "r.HTML", "names an HTML file, but --format is pdf"}}) {
    // The database named here does not exist, which alone gave exit code 1 above. Getting 2 shows
    // that the name check comes first. "r.HTML" also shows that the extension is matched whatever
    // its case.
    const auto mismatch = drossmark(
        {"report", "--format", format, "--db", (dir / "none.db").string(), "--out", (dir / name).string()},
        nullptr);
    EXPECT_EQ(mismatch.exit_code, 2) << name;
    EXPECT_NE(mismatch.err.find(says), std::string::npos) << mismatch.err;
    EXPECT_FALSE(std::filesystem::exists(dir / name));
  }
}

}  // namespace
}  // namespace drossmark::testing
