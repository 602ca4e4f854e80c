#include "drossmark/cli/report.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace drossmark::cli::report {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// A name, tag value or account name holding a line feed or carriage return stays within its line in
// every single-line place: it cannot print a forged finding row, "Resource:" line or failure line.
TEST(Report, OutsideTextStaysWithinItsLine) {
  const std::string forged = "web\nP1  $999,999.00/mo  AWS-EC2-001\r";
  Finding f{.account_id = "111122223333",
            .region = "us-east-1",
            .resource_id = forged,
            .rule_id = "AWS-EC2-001",
            .estimated_monthly_waste_usd = 1.0};
  f.finding_id = "f-1";

  const auto rows = lines_of(findings_table({f}));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[1].find("web\\nP1  $999,999.00/mo  AWS-EC2-001\\r"), std::string::npos) << rows[1];

  const Remediation r{.cli_script = "#!/bin/bash\necho one\necho two\n",
                      .preconditions = {"stop\nWARNING forged"},
                      .risk_summary = "low\rrisk"};
  const std::string text = remediation_text(f, r, "");
  for (const auto& line : lines_of(text)) {
    EXPECT_NE(line.rfind("P1", 0), 0u) << line;
    EXPECT_NE(line.rfind("WARNING", 0), 0u) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  }
  EXPECT_NE(text.find("  Resource:   web\\nP1  $999,999.00/mo  AWS-EC2-001\\r in us-east-1, account "
                      "111122223333\n"),
            std::string::npos)
      << text;
  // The script is a block of its own: its lines stay lines.
  EXPECT_NE(text.find("#!/bin/bash\necho one\necho two\n"), std::string::npos) << text;

  const std::string failures = stored_failures_text(
      {{.kind = "account", .account_id = "222233334444", .account_name = "ops\nWARNING forged", .error = "denied"}});
  for (const auto& line : lines_of(failures)) EXPECT_NE(line.rfind("WARNING", 0), 0u) << line;
  EXPECT_NE(failures.find("222233334444 (ops\\nWARNING forged): denied"), std::string::npos) << failures;
}

}  // namespace
}  // namespace drossmark::cli::report
