// A scan whose identity may not read tags, end to end: the emulator behind its gap-filling endpoint,
// a proxy that answers every bucket tag read with AccessDenied, the real binary. An unreadable tag
// never lets an exempt resource through: the scan is partial (exit 3), says which checks did not run
// in its summary, its envelope, `scans`, `findings` and both reports, and the rest of it goes on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "drossmark/output/manifest.hpp"
#include "drossmark/util/time.hpp"
#include "e2e/process.hpp"
#include "support/fault_proxy.hpp"
#include "support/moto.hpp"

namespace drossmark::testing {
namespace {

// Two versioned buckets of 500 GiB without a noncurrent-version expiry (what AWS-S3-004 reports), one
// of them exempt until 2099.
const char* const BUCKETS_SEED = R"(import boto3, datetime, os
from botocore.config import Config
s3 = boto3.client('s3')
for name in ('drossmark-e2e-exempt', 'drossmark-e2e-plain'):
    s3.create_bucket(Bucket=name)
    s3.put_bucket_versioning(Bucket=name, VersioningConfiguration={'Status': 'Enabled'})
s3.put_bucket_tagging(Bucket='drossmark-e2e-exempt',
                      Tagging={'TagSet': [{'Key': 'drossmark:exempt', 'Value': '2099-12-31'}]})
cw = boto3.client('cloudwatch', config=Config(disable_request_compression=True))
at = datetime.datetime.fromisoformat(os.environ['SCAN_TIME']) - datetime.timedelta(days=1)
for name in ('drossmark-e2e-exempt', 'drossmark-e2e-plain'):
    cw.put_metric_data(Namespace='AWS/S3', MetricData=[{
        'MetricName': 'BucketSizeBytes', 'Timestamp': at, 'Value': 500.0 * 1024 ** 3, 'Unit': 'Bytes',
        'Dimensions': [{'Name': 'BucketName', 'Value': name}, {'Name': 'StorageType', 'Value': 'StandardStorage'}]}])
)";

class PartialScanEndToEnd : public ::testing::Test {
 protected:
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("drossmark-partial-" + std::to_string(::getpid()));
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }

  ProcessResult drossmark(std::vector<std::string> args, const std::optional<std::string>& endpoint) {
    return run_drossmark(std::move(args), dir.string(), endpoint);
  }

  static std::string read(const std::filesystem::path& path) {
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
  }

  static std::set<std::string> resources(const output::manifest::ScanEnvelope& envelope) {
    std::set<std::string> out;
    for (const auto& f : envelope.findings) out.insert(f.rule_id + " " + f.resource_id);
    return out;
  }

  // The PDF's text through pdftotext; "" where the tool is not installed.
  static std::string pdf_text(const std::filesystem::path& pdf) {
    auto which = run_process({"/bin/sh", "-c", "command -v pdftotext"});
    while (!which.out.empty() && which.out.back() == '\n') which.out.pop_back();
    if (which.exit_code != 0) return "";
    const auto text = run_process({which.out, pdf.string(), "-"});
    EXPECT_EQ(text.exit_code, 0) << text.err;
    return text.out;
  }

  // The HTML's coverage section: from its heading to the end of its section.
  static std::string coverage_section(const std::string& html) {
    const auto from = html.find("<h3 id=\"coverage\">");
    if (from == std::string::npos) return "";
    return html.substr(from, html.find("</section>", from) - from);
  }
};

TEST_F(PartialScanEndToEnd, DeniedTagReadsMakeThePartialScanThatEveryOutputNames) {
  DROSSMARK_REQUIRE_MOTO(moto);
  moto->reset();
  const std::string scan_time = default_clock().now().plus_days(60).date_only().isoformat();
  ::setenv("DEMO_SCAN_TIME", scan_time.c_str(), 1);
  const Json seeded = Json::parse(moto->run_python("import runpy\nrunpy.run_path('" DROSSMARK_SOURCE_DIR
                                                   "/scripts/demo_seed.py', run_name='__main__')\n"));
  ::unsetenv("DEMO_SCAN_TIME");
  ::setenv("SCAN_TIME", scan_time.c_str(), 1);
  moto->run_python(BUCKETS_SEED);
  ::unsetenv("SCAN_TIME");
  const std::string nat = "AWS-NGW-001 " + seeded["idle_nat_gateway"].get<std::string>();
  const std::vector<std::string> scan = {
      "scan",     "--region", "us-east-1", "--scan-time", scan_time, "--rules", "AWS-S3-004,AWS-NGW-001",
      "--tenant", "demo"};
  auto with = [&](std::vector<std::string> args, const std::string& db, const std::string& envelope) {
    args.insert(args.end(), {"--db", db, "--output", envelope});
    return args;
  };

  // Readable tags: the plain bucket is reported, the exempt one is not, and the scan is complete.
  const std::string clean_db = (dir / "clean.db").string(), clean_env = (dir / "clean.json").string();
  const auto clean = drossmark(with(scan, clean_db, clean_env), moto->gap_filled_url());
  ASSERT_EQ(clean.exit_code, 0) << clean.out << clean.err;
  const auto clean_envelope = output::manifest::ScanEnvelope::from_dict(Json::parse(read(clean_env)));
  EXPECT_EQ(resources(clean_envelope), (std::set<std::string>{"AWS-S3-004 drossmark-e2e-plain", nat}));
  EXPECT_FALSE(clean_envelope.is_partial());
  EXPECT_EQ(clean_envelope.rules_run,
            (std::vector<std::string>{"AWS-NGW-001", "AWS-S3-004"}));  // catalogue order

  // The tag reads denied: the tagging listing (and any bucket's own tag read).
  FaultProxy denying({.upstream = moto->gap_filled_url(), .deny = [](const ProxiedCall& call) {
                        return (call.service == "tagging" && call.operation == "GetResources") ||
                               (call.method == "GET" && call.target.find("?tagging") != std::string::npos);
                      }});
  const std::string db = (dir / "partial.db").string(), env_path = (dir / "partial.json").string();
  const auto partial = drossmark(with(scan, db, env_path), denying.url());
  ASSERT_EQ(partial.exit_code, 3) << partial.out << partial.err;
  EXPECT_GT(denying.stats().denied, 0);
  const auto envelope = output::manifest::ScanEnvelope::from_dict(Json::parse(read(env_path)));
  // Neither bucket is judged, the exempt one least of all; the NAT gateway is still reported.
  EXPECT_EQ(resources(envelope), std::set<std::string>{nat}) << partial.out;
  ASSERT_TRUE(envelope.is_partial());

  // The failure is named: a failed look-up of the tag read (a rule that absorbs it), or a failed run
  // of the rule (one that does not), in the envelope and in the printed summary.
  bool named = false;
  for (const auto& l : envelope.failed_lookups)
    if (l.value("rule_id", "") == "AWS-S3-004" && l.value("operation", "") == "tag:GetResources") {
      named = true;
      EXPECT_NE(partial.out.find("1 IAM action (tag) in us-east-1: 1 read failed"), std::string::npos)
          << partial.out;
    }
  for (const auto& r : envelope.failed_rules)
    if (r.value("rule_id", "") == "AWS-S3-004" &&
        r.value("error", "").find("AccessDenied") != std::string::npos) {
      named = true;
      EXPECT_NE(partial.out.find("Rule runs failed: AWS-S3-004 ("), std::string::npos) << partial.out;
    }
  EXPECT_TRUE(named) << read(env_path);

  // The store says so in every listing.
  const auto scans = drossmark({"scans", "--db", db, "--tenant", "demo"}, std::nullopt);
  ASSERT_EQ(scans.exit_code, 0) << scans.err;
  EXPECT_NE(scans.out.find("partial ("), std::string::npos) << scans.out;
  const auto findings = drossmark({"findings", "--db", db, "--tenant", "demo"}, std::nullopt);
  ASSERT_EQ(findings.exit_code, 0) << findings.err;
  EXPECT_NE(findings.out.find("This scan is partial"), std::string::npos) << findings.out;
  // One line per cause, as the scan printed it.
  EXPECT_TRUE(findings.out.find("1 IAM action (tag) in us-east-1") != std::string::npos ||
              findings.out.find("Rule runs failed: AWS-S3-004") != std::string::npos)
      << findings.out;
  const auto summary = drossmark({"summary", "--db", db, "--tenant", "demo"}, std::nullopt);
  ASSERT_EQ(summary.exit_code, 0) << summary.err;
  EXPECT_TRUE(summary.out.find("1 IAM action (tag) in us-east-1") != std::string::npos ||
              summary.out.find("Rule runs failed: AWS-S3-004") != std::string::npos)
      << summary.out;
  // Every failure, one by one.
  const auto failures = drossmark({"findings", "--failures", "--db", db, "--tenant", "demo"}, std::nullopt);
  ASSERT_EQ(failures.exit_code, 0) << failures.err;
  EXPECT_NE(failures.out.find("AWS-S3-004"), std::string::npos) << failures.out;

  // Both reports, from the store and from the envelope: a warning, the partial state on the cover, the
  // same coverage section naming the check that did not run.
  const auto from_store_html = dir / "store.html", from_file_html = dir / "file.html";
  const auto store_report = drossmark(
      {"report", "--format", "html", "--db", db, "--tenant", "demo", "--out", from_store_html.string()},
      std::nullopt);
  const auto file_report = drossmark(
      {"report", "--format", "html", "--envelope", env_path, "--out", from_file_html.string()}, std::nullopt);
  for (const auto* r : {&store_report, &file_report}) {
    ASSERT_EQ(r->exit_code, 0) << r->err;
    EXPECT_NE(r->err.find("warning: the scan is partial: "), std::string::npos) << r->err;
  }
  const std::string store_html = read(from_store_html), file_html = read(from_file_html);
  EXPECT_NE(store_html.find("id=\"partial-scan\">PARTIAL SCAN: "), std::string::npos);
  EXPECT_NE(coverage_section(store_html).find("AWS-S3-004"), std::string::npos);
  EXPECT_EQ(coverage_section(store_html).find("AWS-RDS-003"), std::string::npos);  // did not run
  EXPECT_EQ(coverage_section(store_html), coverage_section(file_html));
  EXPECT_NE(file_html.find("Maturity Level: Not assessed (the scan is partial)"), std::string::npos);

  const auto pdf = dir / "partial.pdf";
  const auto pdf_report = drossmark(
      {"report", "--format", "pdf", "--db", db, "--tenant", "demo", "--out", pdf.string()}, std::nullopt);
  ASSERT_EQ(pdf_report.exit_code, 0) << pdf_report.err;
  auto pdftotext = run_process({"/bin/sh", "-c", "command -v pdftotext"});
  while (!pdftotext.out.empty() && pdftotext.out.back() == '\n') pdftotext.out.pop_back();
  if (pdftotext.exit_code == 0) {
    const auto text = run_process({pdftotext.out, pdf.string(), "-"});
    ASSERT_EQ(text.exit_code, 0) << text.err;
    for (const char* s :
         {"PARTIAL SCAN:", "Checks That Did Not Run", "1 IAM action (tag) in us-east-1", "Not assessed"})
      EXPECT_NE(text.out.find(s), std::string::npos) << s << "\n" << text.out;
  }

  // The complete scan's report has none of it, and no warning.
  const auto clean_html = dir / "clean.html";
  const auto clean_report = drossmark(
      {"report", "--format", "html", "--envelope", clean_env, "--out", clean_html.string()}, std::nullopt);
  ASSERT_EQ(clean_report.exit_code, 0) << clean_report.err;
  EXPECT_EQ(clean_report.err.find("warning"), std::string::npos) << clean_report.err;
  EXPECT_EQ(read(clean_html).find("partial-scan"), std::string::npos);
}

// One region that cannot be reached (every connection to it closed unanswered) and an import that is
// refused: the scan is partial, names the region as not scanned with why, in one line for all its
// failed runs, and says so on every stream, in the envelope, the store's listings, both reports and
// the PDF, from the store and from the envelope alike.
TEST_F(PartialScanEndToEnd, AnUnreachableRegionAndAFailedImportAreNamedInEveryOutput) {
  DROSSMARK_REQUIRE_MOTO(moto);
  moto->reset();
  const std::string scan_time = default_clock().now().plus_days(60).date_only().isoformat();
  ::setenv("DEMO_SCAN_TIME", scan_time.c_str(), 1);
  const Json seeded = Json::parse(moto->run_python("import runpy\nrunpy.run_path('" DROSSMARK_SOURCE_DIR
                                                   "/scripts/demo_seed.py', run_name='__main__')\n"));
  ::unsetenv("DEMO_SCAN_TIME");
  const std::string nat = "AWS-NGW-001 " + seeded["idle_nat_gateway"].get<std::string>();

  FaultProxy proxy({.upstream = moto->gap_filled_url(),
                    .deny = [](const ProxiedCall& call) { return call.service == "compute-optimizer"; },
                    .drop = [](const ProxiedCall& call) { return call.region == "eu-west-1"; }});
  const std::string db = (dir / "region.db").string(), env_path = (dir / "region.json").string();
  const auto scan = drossmark({"scan", "--region", "us-east-1,eu-west-1", "--scan-time", scan_time, "--rules",
                               "AWS-NGW-001,AWS-S3-004,AWS-EC2-001,AWS-CWL-002,AWS-RDS-003", "--import",
                               "compute-optimizer", "--tenant", "demo", "--db", db, "--output", env_path},
                              proxy.url());
  ASSERT_EQ(scan.exit_code, 3) << scan.out << scan.err;

  // Standard output: partial, the region once with its reason, its failed runs folded into that line,
  // the import, and the narrative's partial sentence; never "Scan complete".
  EXPECT_EQ(scan.out.find("Scan complete"), std::string::npos) << scan.out;
  EXPECT_NE(scan.out.find("Scan partial: "), std::string::npos) << scan.out;
  EXPECT_NE(scan.out.find(" in 1 account, 1 of 2 regions (tenant demo)"), std::string::npos) << scan.out;
  EXPECT_NE(scan.out.find("  Region not read: eu-west-1 (no answer from its "),
            std::string::npos)
      << scan.out;
  EXPECT_EQ(scan.out.find(" in eu-west-1: "), std::string::npos) << scan.out;  // no line per rule run
  EXPECT_NE(scan.out.find("compute-optimizer"), std::string::npos) << scan.out;
  EXPECT_NE(scan.out.find("This scan is partial: 1 region was not scanned (eu-west-1)"), std::string::npos)
      << scan.out;
  // The non-terminal progress ends every region, the unreachable one too.
  for (const char* region : {"Finished us-east-1: ", "Finished eu-west-1: "})
    EXPECT_NE(scan.err.find(region), std::string::npos) << region << "\n" << scan.err;

  // The envelope: the region with its reason, the import, no maturity level.
  const auto envelope = output::manifest::ScanEnvelope::from_dict(Json::parse(read(env_path)));
  EXPECT_TRUE(resources(envelope).count(nat)) << read(env_path);
  ASSERT_EQ(envelope.unscanned_regions.size(), 1u) << read(env_path);
  EXPECT_EQ(envelope.unscanned_regions[0]["region"], "eu-west-1");
  EXPECT_NE(envelope.unscanned_regions[0]["reason"].get<std::string>().find("no answer from its endpoints"),
            std::string::npos);
  ASSERT_FALSE(envelope.failed_imports.empty());
  EXPECT_EQ(envelope.failed_imports[0]["source"], "compute-optimizer");
  ASSERT_TRUE(envelope.narrative);
  EXPECT_EQ((*envelope.narrative)["maturity_assessment"].get<std::string>().rfind(
                "Maturity Level: Not assessed (the scan is partial)", 0),
            0u);

  // The store: `scans`, `summary` as text and as JSON.
  const auto scans = drossmark({"scans", "--db", db, "--tenant", "demo"}, std::nullopt);
  ASSERT_EQ(scans.exit_code, 0) << scans.err;
  // REGIONS lists the region read; the one that was not is named in the status.
  EXPECT_NE(scans.out.find(" us-east-1  partial (eu-west-1 not scanned; "), std::string::npos) << scans.out;
  EXPECT_NE(scans.out.find("import"), std::string::npos) << scans.out;
  const auto summary = drossmark({"summary", "--db", db, "--tenant", "demo"}, std::nullopt);
  ASSERT_EQ(summary.exit_code, 0) << summary.err;
  EXPECT_NE(summary.out.find("  Region not read: eu-west-1 (no answer from its "),
            std::string::npos)
      << summary.out;
  EXPECT_NE(summary.out.find("compute-optimizer"), std::string::npos) << summary.out;
  const auto summary_json = drossmark({"summary", "--db", db, "--tenant", "demo", "--json"}, std::nullopt);
  ASSERT_EQ(summary_json.exit_code, 0) << summary_json.err;
  const Json doc = Json::parse(summary_json.out);
  EXPECT_EQ(doc["status"], "partial");
  EXPECT_EQ(doc["failures"]["regions"], 1);
  EXPECT_GE(doc["failures"]["imports"].get<int>(), 1);
  ASSERT_TRUE(doc.contains("failure_lines")) << summary_json.out;
  EXPECT_EQ(doc["failure_lines"][0].get<std::string>().rfind("Region not scanned: eu-west-1: ", 0), 0u)
      << summary_json.out;

  // Both reports: the regions apart on the cover, the same coverage, no maturity level.
  const auto store_html = dir / "store.html", file_html = dir / "file.html";
  for (const auto& [args, out] :
       {std::pair{std::vector<std::string>{"--db", db, "--tenant", "demo"}, store_html},
        std::pair{std::vector<std::string>{"--envelope", env_path}, file_html}}) {
    std::vector<std::string> report = {"report", "--format", "html", "--out", out.string()};
    report.insert(report.end(), args.begin(), args.end());
    const auto r = drossmark(report, std::nullopt);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("warning: the scan is partial: 1 region was not scanned (eu-west-1)"), std::string::npos)
        << r.err;
    const std::string html = read(out);
    for (const char* text : {"Regions scanned: us-east-1<br>",
                             "<span id=\"regions-not-scanned\">Regions not scanned: eu-west-1 (no answer from its endpoints",
                             "id=\"partial-scan\">PARTIAL SCAN: 1 region was not scanned (eu-west-1)",
                             "Region not read: eu-west-1 (no answer from its ", "Import failed: compute-optimizer",
                             "Maturity Level: Not assessed (the scan is partial)"})
      EXPECT_NE(html.find(text), std::string::npos) << text << "\n" << out;
    EXPECT_EQ(html.find("Maturity Level: Walk"), std::string::npos);
  }
  EXPECT_EQ(coverage_section(read(store_html)), coverage_section(read(file_html)));

  const auto pdf = dir / "region.pdf";
  const auto pdf_report = drossmark(
      {"report", "--format", "pdf", "--db", db, "--tenant", "demo", "--out", pdf.string()}, std::nullopt);
  ASSERT_EQ(pdf_report.exit_code, 0) << pdf_report.err;
  if (const std::string text = pdf_text(pdf); !text.empty()) {
    for (const char* s : {"Regions scanned: us-east-1", "Regions not scanned: eu-west-1", "PARTIAL SCAN:",
                          "Region not read: eu-west-1", "Import failed: compute-optimizer", "Not assessed"})
      EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
  }
}

// An envelope written before imports and unreadable regions were recorded, of a partial scan, whose
// stored narrative claims a maturity level: its report claims none, as a report from the store would.
TEST_F(PartialScanEndToEnd, AnOldPartialEnvelopeIsReportedWithoutAMaturityLevel) {
  const std::string fixture = DROSSMARK_SOURCE_DIR "/tests/e2e/old_partial_envelope.json";
  ASSERT_NE(read(fixture).find("Maturity Level: Walk (Informed)"), std::string::npos);
  const auto html_path = dir / "old.html", pdf_path = dir / "old.pdf";
  const auto html = drossmark({"report", "--format", "html", "--envelope", fixture, "--out", html_path.string()},
                              std::nullopt);
  ASSERT_EQ(html.exit_code, 0) << html.err;
  EXPECT_NE(html.err.find("warning: the scan is partial: 1 rule run failed"), std::string::npos) << html.err;
  const std::string page = read(html_path);
  EXPECT_NE(page.find("PARTIAL SCAN: 1 rule run failed."), std::string::npos);
  EXPECT_NE(page.find("Maturity Level: Not assessed (the scan is partial)"), std::string::npos);
  EXPECT_EQ(page.find("Maturity Level: Walk"), std::string::npos);
  const auto pdf = drossmark({"report", "--format", "pdf", "--envelope", fixture, "--out", pdf_path.string()},
                             std::nullopt);
  ASSERT_EQ(pdf.exit_code, 0) << pdf.err;
  if (const std::string text = pdf_text(pdf_path); !text.empty()) {
    EXPECT_NE(text.find("Not assessed"), std::string::npos) << text;
    EXPECT_EQ(text.find("Walk (Informed)"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace drossmark::testing
