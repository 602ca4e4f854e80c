// scripts/demo as a newcomer runs it: it builds only the binary and keeps the compiler quiet, scans the
// emulator without a warning, lists the top findings by priority then waste, and explains the
// remediation of the costliest finding.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>

#include "e2e/process.hpp"
#include "support/moto.hpp"

namespace drossmark::testing {
namespace {

struct Row {
  std::string label;
  double waste = 0.0;
  std::string rule;
};

// The rows of the "Top findings" table of the scan summary ("  P2  $32.85/mo  AWS-NGW-001  ...").
std::vector<Row> top_findings(const std::string& out) {
  std::vector<Row> rows;
  const auto at = out.find("Top findings\n");
  if (at == std::string::npos) return rows;
  std::istringstream lines(out.substr(at));
  static const std::regex row(R"(^  (P[1-4]|-) +\$([0-9,]+\.[0-9]{2})/mo +(\S+) )");
  std::string line;
  std::getline(lines, line);  // the heading
  std::getline(lines, line);  // the column names
  while (std::getline(lines, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, row)) break;
    std::string amount = m[2];
    amount.erase(std::remove(amount.begin(), amount.end(), ','), amount.end());
    rows.push_back({m[1], std::stod(amount), m[3]});
  }
  return rows;
}

TEST(Demo, BuildsQuietlyAndShowsTheCostliestFindingsRemediation) {
  if (!MotoServer::installed()) GTEST_SKIP() << MotoServer::unavailable_reason();
  // The build folder of this test binary: up to date, so the demo's build step only checks it.
  const std::string build_dir = std::filesystem::path(DROSSMARK_BINARY).parent_path().string();
  // The demo keeps its scan in a folder of this test's own: the scan of a demo someone ran by hand
  // (build/demo), and the commands it printed, must outlive the test suite.
  const std::filesystem::path keep = std::filesystem::temp_directory_path() /
                                     ("drossmark-demo-e2e-" + std::to_string(::getpid()));
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{keep};
  const auto before = std::filesystem::exists(build_dir + "/demo/findings.db")
                          ? std::optional(std::filesystem::last_write_time(build_dir + "/demo/findings.db"))
                          : std::nullopt;
  const auto demo = run_process({"/bin/bash", DROSSMARK_SOURCE_DIR "/scripts/demo"},
                                {{"DROSSMARK_BUILD_DIR", build_dir},
                                 {"DROSSMARK_DEMO_DIR", keep.string()},
                                 {"NO_COLOR", "1"}});
  ASSERT_EQ(demo.exit_code, 0) << demo.out << demo.err;

  EXPECT_EQ(demo.err.rfind("building drossmark, the first time takes a few minutes\n", 0), 0u) << demo.err;
  for (const char* noise : {"Building CXX", "Linking CXX", "Built target", "%]"}) {
    EXPECT_EQ(demo.err.find(noise), std::string::npos) << noise << "\n" << demo.err;
    EXPECT_EQ(demo.out.find(noise), std::string::npos) << noise;
  }

  // The emulator's missing operations are answered by the gap-filling endpoint: no rule warns about a
  // look-up it could not make, and the scan is complete.
  EXPECT_EQ(demo.err.find("WARNING"), std::string::npos) << demo.err;
  EXPECT_EQ(demo.out.find("look-up"), std::string::npos) << demo.out;

  // Priority first (P1 before P2), then the most waste.
  const auto rows = top_findings(demo.out);
  ASSERT_EQ(rows.size(), 3u) << demo.out;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const bool ordered = rows[i - 1].label < rows[i].label ||
                         (rows[i - 1].label == rows[i].label && rows[i - 1].waste >= rows[i].waste);
    EXPECT_TRUE(ordered) << rows[i - 1].rule << " before " << rows[i].rule << "\n" << demo.out;
  }

  // The example is the idle NAT gateway: $32.85 a month, the most of the seeded waste.
  const auto example = demo.out.find("\n$ " + build_dir + "/drossmark remediate ");
  ASSERT_NE(example, std::string::npos) << demo.out;
  const std::string remediation = demo.out.substr(example);
  EXPECT_NE(remediation.find("Rule:       AWS-NGW-001"), std::string::npos) << remediation;
  EXPECT_NE(remediation.find("Waste:      $32.85/mo"), std::string::npos) << remediation;

  // The scan outlives the demo, and every command it suggests works as printed, from another folder:
  // the scan summary's hint and the closing lines name the database, and "Next:" is said once.
  const std::string db = (keep / "findings.db").string();
  ASSERT_TRUE(std::filesystem::exists(db));
  const auto hint = demo.out.find("Next: " + build_dir + "/drossmark findings --db " + db + ", ");
  EXPECT_NE(hint, std::string::npos) << demo.out;
  EXPECT_EQ(demo.out.find("Next:", hint + 1), std::string::npos) << demo.out;
  const auto next = demo.out.find("\nThe scan is kept in " + db + "; these commands read it:\n");
  ASSERT_NE(next, std::string::npos) << demo.out;
  std::istringstream lines(demo.out.substr(next + 1));
  std::string line;
  std::getline(lines, line);
  int commands = 0;
  while (std::getline(lines, line) && line.rfind("  ", 0) == 0) {
    const auto run = run_process({"/bin/sh", "-c", "cd / && " + line.substr(2)}, {{"NO_COLOR", "1"}});
    EXPECT_EQ(run.exit_code, 0) << line << "\n" << run.out << run.err;
    ++commands;
  }
  EXPECT_GE(commands, 2) << demo.out;
  // The build folder's demo scan is as it was (absent stays absent).
  if (before)
    EXPECT_EQ(std::filesystem::last_write_time(build_dir + "/demo/findings.db"), *before);
  else
    EXPECT_FALSE(std::filesystem::exists(build_dir + "/demo/findings.db"));
}

}  // namespace
}  // namespace drossmark::testing
