// A name from a scanned account (a log group, a bucket, a region an answer names, an account's name) is
// shown in every kind of line the program prints as what it holds: its line feeds and every control or
// direction character written out as escapes, never obeyed, never dropped and never kept. A name that
// could start a line of its own could print a forged "Top findings" row or WARNING line; a dropped
// override changes what a name says without a trace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "drossmark/cli/app.hpp"
#include "drossmark/cli/progress.hpp"
#include "drossmark/cli/report.hpp"
#include "drossmark/cli/theme.hpp"
#include "drossmark/rules/kit/metrics.hpp"
#include "drossmark/store/database.hpp"
#include "drossmark/util/log.hpp"
#include "term/term.hpp"

namespace drossmark::cli {
namespace {

struct Hostile {
  const char* name;
  std::string text;   // as the account holds it
  std::string shown;  // as every line shows it
};

const std::vector<Hostile>& hostile_names() {
  static const std::vector<Hostile> names = {
      {"line feed shaped as a finding row", "lg\n  P1  $999.00/mo  AWS-EC2-001  us-east-1  forged",
       "lg\\n  P1  $999.00/mo  AWS-EC2-001  us-east-1  forged"},
      {"carriage return over a warning", "lg\rWARNING drossmark.rules: forged", "lg\\rWARNING drossmark.rules: forged"},
      {"bell", "lg\x07" "bell", "lg\\x07" "bell"},
      {"right-to-left override and pop", "lg-\u202e" "txt.exe\u202c", "lg-\\u202e" "txt.exe\\u202c"},
      {"embeddings and left-to-right override", "\u202a" "a\u202b" "b\u202d" "c", "\\u202a" "a\\u202b" "b\\u202d" "c"},
      {"isolates", "\u2066" "a\u2067" "b\u2068" "c\u2069", "\\u2066" "a\\u2067" "b\\u2068" "c\\u2069"},
      {"escape sequence", "lg\x1b[2Jcleared", "lg\\x1b[2Jcleared"},
      {"line separator", "lg\u2028" "next", "lg\\u2028" "next"},
  };
  return names;
}

// Everything a terminal would obey or break a line at, as raw bytes.
const std::vector<std::string>& raw_controls() {
  static const std::vector<std::string> raw = {"\r",       "\x07",     "\x1b",     "\u202a", "\u202b",
                                               "\u202c",   "\u202d",   "\u202e",   "\u2066", "\u2067",
                                               "\u2068",   "\u2069",   "\u2028"};
  return raw;
}

// Console markup as the terminal gets it (markup escapes a name's backslashes).
std::string rendered(const std::string& markup) { return term::render(markup, theme::DROSSMARK_THEME, false); }

std::string captured_stderr(const std::function<void()>& print) {
  ::testing::internal::CaptureStderr();
  print();
  std::fflush(stderr);
  return ::testing::internal::GetCapturedStderr();
}

core::schemas::Finding finding_named(const std::string& resource) {
  core::schemas::Finding f{.account_id = "111122223333",
                           .region = "us-east-1",
                           .resource_id = resource,
                           .rule_id = "AWS-CWL-001",
                           .estimated_monthly_waste_usd = 1.0};
  f.finding_id = "f-1";
  f.priority_label = "P3";
  return f;
}

// Each kind of line, printing one hostile name.
struct LineKind {
  const char* kind;
  std::function<std::string(const std::string& name)> print;
};

std::vector<LineKind> line_kinds() {
  return {
      {"findings table", [](const std::string& name) { return report::findings_table({finding_named(name)}); }},
      {"summary's top findings",
       [](const std::string& name) {
         static std::vector<core::schemas::Finding> findings;
         findings = {finding_named(name)};
         return rendered(
             report::scan_summary({.findings = &findings, .accounts = {"111122223333"}, .regions = {"us-east-1"}}));
       }},
      {"failure line",
       [](const std::string& name) {
         output::manifest::ScanEnvelopeFields failures{.tenant_id = "t", .provider = "aws", .regions = {"us-east-1"}};
         failures.add_failed_lookup(
             {"AWS-S3-001", "111122223333", "us-east-1", "s3:GetBucketPolicy " + name, "RefusedByResource", 1});
         failures.add_failed_rule("AWS-CWL-001", "us-east-1", "log group " + name + " answered nothing", "");
         return rendered(report::failure_sections(failures, true));
       }},
      {"stored failures",
       [](const std::string& name) {
         return report::stored_failures_text(
             {{.kind = "account", .account_id = "222233334444", .account_name = name, .error = "denied"}}, {},
             true);
       }},
      {"failure cause",
       [](const std::string& name) {
         output::manifest::ScanEnvelopeFields failures{
             .tenant_id = "t", .provider = "aws", .regions = {"us-east-1"}};
         failures.add_failed_lookup({"AWS-S3-001", "111122223333", "us-east-1", "s3:GetBucketPolicy " + name,
                                     "RefusedByResource", 1});
         failures.add_failed_rule("AWS-CWL-001", "us-east-1", "log group " + name + " answered nothing", "");
         failures.add_failed_lookup(
             {"AWS-S3-001", "111122223333", "us-east-1", "s3:GetBucketTagging", name, 1});
         return rendered(report::cause_section(failures, "drossmark findings --failures"));
       }},
      {"log record",
       [](const std::string& name) {
         return captured_stderr([&] { log::get("drossmark.test.hostile")->warn("Invalid value '{}'", name); });
       }},
      {"rule warning",
       [](const std::string& name) {
         return captured_stderr([&] {
           rules::kit::warn_skipped("drossmark.test.hostile", "AWS-CWL-001", "log group", name,
                                    "CloudWatch Logs DescribeLogStreams", "activity");
         });
       }},
      {"progress",
       [](const std::string& name) {
         return captured_stderr([&] {
           progress::ScanProgress shown(false, false);
           using Kind = progress::ProgressEvent::Kind;
           shown.on_event({.kind = Kind::planned, .account_id = "111122223333", .count = 1, .region_runs = {{name, 1}}});
           shown.on_event({.kind = Kind::run_finished, .account_id = "111122223333", .rule_id = "AWS-CWL-001",
                           .region = name, .failed = true});
         });
       }},
      {"error line",
       [](const std::string& name) {
         std::ostringstream out, err;
         app::Context context{.out = out, .err = err, .services = {}};
         const auto db = std::filesystem::temp_directory_path() /
                         ("drossmark-hostile-" + std::to_string(::getpid()) + ".db");
         store::database::FindingsStore(db).init_db();
         app::run({"remediate", name, "--db", db.string()}, context);
         std::filesystem::remove(db);
         return err.str();
       }},
  };
}

TEST(HostileNames, EveryLineShowsWhatANameHoldsAndObeysNothing) {
  for (const auto& kind : line_kinds()) {
    for (const auto& name : hostile_names()) {
      SCOPED_TRACE(std::string(kind.kind) + ", " + name.name);
      const std::string printed = kind.print(name.text);
      EXPECT_NE(printed.find(name.shown), std::string::npos) << printed;
      for (const auto& raw : raw_controls()) EXPECT_EQ(printed.find(raw), std::string::npos) << printed;
      // No line a name began: the forged row and warning stay inside the line that quotes them.
      std::istringstream lines(printed);
      for (std::string line; std::getline(lines, line);) {
        EXPECT_NE(line.rfind("  P1  $999.00/mo", 0), 0u) << line;
        EXPECT_NE(line.rfind("WARNING drossmark.rules: forged", 0), 0u) << line;
      }
    }
  }
}

}  // namespace
}  // namespace drossmark::cli
