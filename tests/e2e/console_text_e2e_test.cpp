// What a scan and a report put on the console, through the real binary against the local AWS
// emulator: text a language model wrote reaches the terminal without its control sequences, progress
// is told in plain lines when standard error is a log, a report can go to standard output, and the
// model's address must not carry the key in clear text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "drossmark/util/json.hpp"
#include "e2e/process.hpp"
#include "support/http_server.hpp"
#include "support/moto.hpp"

namespace drossmark::testing {
namespace {

class ConsoleText : public ::testing::Test {
 protected:
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("drossmark-console-" + std::to_string(::getpid()));
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }

  ProcessResult drossmark(std::vector<std::string> args, const std::optional<std::string>& endpoint,
                          const std::map<std::string, std::optional<std::string>>& extra = {}) {
    return run_drossmark(std::move(args), dir.string(), endpoint, extra);
  }
};

// Anything a terminal would act on rather than show.
void expect_nothing_a_terminal_obeys(const std::string& text) {
  for (const std::string bad : {"\x1b", "\x07", "\xc2\x9b", "\xc2\x9d", "\xe2\x80\xae", "\xe2\x81\xa6", "\r"})
    EXPECT_EQ(text.find(bad), std::string::npos) << "found a control sequence in:\n" << text;
}

TEST_F(ConsoleText, ModelTextPrintsCleanProgressIsPlainAndTheReportGoesToStandardOutput) {
  DROSSMARK_REQUIRE_MOTO(moto);
  moto->reset();
  HttpServer messages;
  messages.http().Post("/v1/messages", [](const httplib::Request&, httplib::Response& res) {
    const Json answer = {
        {"headline", "Waste\x1b[2J found\x1b]0;retitled\x07 here"},
        {"opening", "o"},
        {"category_breakdown", "c"},
        {"top_finding", "t"},
        {"maturity_assessment", "m"},
        {"recommendations",
         {"Delete \u202egnp.exe\u202c now", "Stop\xc2\x9b" "31m the \u2066isolated\u2069 one",
          "Title\x1b]2;x\x1b\\ gone"}},
        {"pricing_caveat", "p"}};
    res.set_content(Json{{"content", Json::array({{{"type", "text"}, {"text", answer.dump()}}})}}.dump(),
                    "application/json");
  });
  messages.start();

  const std::string db = (dir / "findings.db").string();
  const std::string envelope = (dir / "envelope.json").string();
  const auto scan = drossmark({"scan", "--region", "us-east-1", "--rules", "AWS-EC2-001,AWS-NGW-001", "--db",
                               db, "--output", envelope, "--ai-narrative"},
                              moto->gap_filled_url(),
                              {{"ANTHROPIC_API_KEY", "sk-e2e"}, {"ANTHROPIC_BASE_URL", messages.url()}});
  ASSERT_EQ(scan.exit_code, 0) << scan.out << scan.err;
  ASSERT_EQ(messages.request_count(), 1u);
  // The model's words are kept; what a terminal would obey is shown written out, never obeyed, and
  // never takes the words after it along.
  EXPECT_NE(scan.out.find("Waste\\x1b[2J found\\x1b]0;retitled\\x07 here"), std::string::npos) << scan.out;
  EXPECT_NE(scan.out.find("1. Delete \\u202egnp.exe\\u202c now"), std::string::npos) << scan.out;
  EXPECT_NE(scan.out.find("2. Stop\\u009b31m the \\u2066isolated\\u2069 one"), std::string::npos) << scan.out;
  EXPECT_NE(scan.out.find("3. Title\\x1b]2;x\\x1b\\ gone"), std::string::npos) << scan.out;
  expect_nothing_a_terminal_obeys(scan.out);

  // Standard error is a pipe here, as in cron or CI: one plain line per finished region.
  EXPECT_NE(scan.err.find("Finished us-east-1: 1/1 region, 2/2 rule runs\n"), std::string::npos) << scan.err;
  expect_nothing_a_terminal_obeys(scan.err);

  // "-" is standard output: the report is there, and no file named "-" appears.
  const auto report = run_process({"/bin/sh", "-c",
                                   "cd '" + dir.string() + "' && exec '" DROSSMARK_BINARY
                                   "' report --format html --envelope envelope.json --out -"});
  ASSERT_EQ(report.exit_code, 0) << report.err;
  EXPECT_NE(report.out.find("<html"), std::string::npos) << report.out.substr(0, 200);
  EXPECT_NE(report.out.find("</html>"), std::string::npos);
  EXPECT_NE(report.err.find("Report written to standard output"), std::string::npos) << report.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "-"));

  // A model address that would carry the key in clear text over a network is refused before any work.
  for (const char* command : {"scan", "report"}) {
    std::vector<std::string> args = {command, "--ai-narrative", "--db", db};
    if (std::string(command) == "report") {
      args.insert(args.end(), {"--format", "html", "--out", (dir / "r.html").string()});
    } else {
      args.insert(args.end(), {"--region", "us-east-1", "--rules", "AWS-NGW-001"});
    }
    const auto refused = drossmark(args, moto->gap_filled_url(),
                                   {{"ANTHROPIC_API_KEY", "sk-e2e"}, {"ANTHROPIC_BASE_URL", "http://api.example.com"}});
    EXPECT_EQ(refused.exit_code, 2) << command << ": " << refused.err;
    EXPECT_NE(refused.err.find("ANTHROPIC_BASE_URL must use https:// for api.example.com"), std::string::npos)
        << refused.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "r.html"));
  EXPECT_EQ(messages.request_count(), 1u);
}
}  // namespace
}  // namespace drossmark::testing
