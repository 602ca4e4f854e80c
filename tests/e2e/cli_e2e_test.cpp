// The command line as a user meets it, through the real binary: repeated options, filters that name
// their choices, paging that says what it leaves out, option values refused before any AWS call, and
// organization scans shown account by account.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "drossmark/output/manifest.hpp"
#include "drossmark/store/database.hpp"
#include "drossmark/util/json.hpp"
#include "e2e/process.hpp"

namespace drossmark::testing {
namespace {
using core::schemas::Category;
using core::schemas::Confidence;
using core::schemas::Finding;

constexpr const char* ACCOUNT_A = "111111111111";
constexpr const char* ACCOUNT_B = "222222222222";

class CommandLine : public ::testing::Test {
 protected:
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("drossmark-cli-e2e-" + std::to_string(::getpid()) + "-" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::string db = (dir / "findings.db").string();

  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // The binary with no credentials, profile or emulator of this machine: any AWS call would fail
  // with exit code 4, so exit code 2 shows a value was refused before one.
  ProcessResult drossmark(std::vector<std::string> args) {
    args.insert(args.begin(), DROSSMARK_BINARY);
    return run_process(args, isolated_aws_env(dir.string(), "http://127.0.0.1:9"));
  }
  // A store command against the fixture database.
  ProcessResult stored(std::vector<std::string> args) {
    args.insert(args.end(), {"--db", db});
    return drossmark(args);
  }

  static Finding finding(const std::string& resource, const std::string& account, const std::string& rule,
                         Category category, Confidence confidence, const std::string& label, double score,
                         double waste) {
    return Finding{.tenant_id = "default",
                   .account_id = account,
                   .region = "us-east-1",
                   .resource_id = resource,
                   .resource_type = "ec2:instance",
                   .rule_id = rule,
                   .category = category,
                   .confidence = confidence,
                   .estimated_monthly_waste_usd = waste,
                   .scanned_at = "2026-06-01T00:00:00+00:00",
                   .priority_score = score,
                   .priority_label = label};
  }
  void store(std::vector<Finding> findings) {
    store::database::FindingsStore s(db);
    s.init_db();
    s.store_scan(output::manifest::ScanEnvelope({.tenant_id = "default",
                                                 .provider = "aws",
                                                 .regions = {"us-east-1"},
                                                 .scan_profile = "quick",
                                                 .findings = std::move(findings),
                                                 .scanned_at = "2026-06-01T00:00:00+00:00"}));
    s.close();
  }
  // An organization scan: two accounts, several rules, categories, confidences and priorities. The
  // two P2 findings have scores in the opposite order of their waste.
  void store_organization_scan() {
    store({
        finding("i-stopped", ACCOUNT_A, "AWS-EC2-001", Category::IDLE, Confidence::HIGH, "P2", 0.60, 10.0),
        finding("nat-idle", ACCOUNT_A, "AWS-NGW-001", Category::IDLE, Confidence::MEDIUM, "P2", 0.55, 50.0),
        finding("ami-old", ACCOUNT_B, "AWS-AMI-001", Category::ORPHANED, Confidence::LOW, "P3", 0.30, 4.0),
        finding("i-hub", ACCOUNT_B, "HUB-Rightsize", Category::OVERPROVISIONED, Confidence::HIGH, "P1", 0.90,
                7.0),
    });
  }
  static std::set<std::string> resources(const std::string& json) {
    std::set<std::string> out;
    for (const auto& f : Json::parse(json)) out.insert(f["resource_id"].get<std::string>());
    return out;
  }
};

TEST_F(CommandLine, NoCommandPrintsUsageOnStandardErrorAndExitsTwo) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-v"}}) {
    const auto r = drossmark(args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_EQ(r.out, "");
    for (const char* word : {"Usage", "scan", "findings", "Exit codes"})
      EXPECT_NE(r.err.find(word), std::string::npos) << word << "\n" << r.err;
  }
}

TEST_F(CommandLine, RepeatedOptionsAddUpWithCommaLists) {
  const auto plan =
      drossmark({"scan", "--dry-run", "--region", "us-east-1", "--region", "eu-west-1,ap-south-1", "--rules",
                 "AWS-EC2-001", "--rules", "AWS-NGW-001,AWS-EC2-001", "--threshold",
                 "AWS-EC2-001.idle_days=30", "--threshold", "AWS-RI-002.warning_days=90", "--import",
                 "compute-optimizer", "--import", "cost-optimization-hub"});
  ASSERT_EQ(plan.exit_code, 0) << plan.err;
  const Json doc = Json::parse(plan.out);
  EXPECT_EQ(doc["regions"], Json::array({"us-east-1", "eu-west-1", "ap-south-1"}));
  EXPECT_EQ(doc["rule_count"], 2);

  // The second value of each repeated option is read: a bad one is named.
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--region", "us-east-1", "--region", "mars-1"}, "'mars-1' is not an AWS region code"},
      {{"--org", "--role-name", "Audit", "--exclude-account", "123456789012", "--exclude-account", "12"},
       "'12' is not an AWS account id"},
      {{"--threshold", "AWS-EC2-001.idle_days=30", "--threshold", "AWS-EC2-001.idle_dayz=3"},
       "has no threshold 'idle_dayz'"},
      {{"--rules", "AWS-EC2-001", "--rules", "AWS-NOPE-001"}, "unknown rule 'AWS-NOPE-001'"},
      {{"--import", "compute-optimizer", "--import", "trusted-advisor"}, "unknown source 'trusted-advisor'"},
  };
  for (auto& c : cases) {
    c.args.insert(c.args.begin(), "scan");
    const auto r = drossmark(c.args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  const auto policy = drossmark({"permissions", "--rules", "AWS-EC2-001", "--rules", "AWS-NGW-001",
                                 "--import", "compute-optimizer", "--import", "cost-optimization-hub"});
  ASSERT_EQ(policy.exit_code, 0) << policy.err;
  const std::string actions = Json::parse(policy.out)["Statement"][0]["Action"].dump();
  EXPECT_NE(actions.find("ec2:DescribeNatGateways"), std::string::npos) << actions;
}

TEST_F(CommandLine, ThresholdsAndScanTimesOutsideWhatAScanTakesAreRefusedBeforeAnyAwsCall) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--threshold", "AWS-EC2-001.idle_days=0"}, "AWS-EC2-001.idle_days must be greater than 0, got 0.0"},
      {{"--threshold", "AWS-EC2-001.idle_days=-3"}, "AWS-EC2-001.idle_days must be greater than 0"},
      {{"--threshold", "AWS-SM-002.lookback_days=1000"},
       "must be a whole number of days from 1 to 455, got 1000.0"},
      {{"--threshold", "AWS-SM-002.lookback_days=2.5"},
       "must be a whole number of days from 1 to 455, got 2.5"},
      {{"--scan-time", "9999-12-31"}, "is more than a year ahead"},
      {{"--scan-time", "2005-12-31T23:59:59Z"}, "is before 2006"},
  };
  for (auto& c : cases) {
    c.args.insert(c.args.begin(), {"scan", "--region", "us-east-1", "--db", db});
    const auto r = drossmark(c.args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(db));

  // Values the rules take pass on to the scan, which then wants credentials.
  const auto accepted =
      drossmark({"scan", "--region", "us-east-1", "--db", db, "--threshold", "AWS-EC2-001.idle_days=0.5",
                 "--threshold", "AWS-SM-002.lookback_days=455", "--threshold",
                 "AWS-EC2-004.min_generation_gap=0", "--scan-time", "2006-01-01"});
  EXPECT_EQ(accepted.exit_code, 4) << accepted.err;
}

TEST_F(CommandLine, FiltersMatchWithoutRegardToCaseAndRefuseUnknownValues) {
  store_organization_scan();
  struct Match {
    std::vector<std::string> args;
    std::set<std::string> resources;
  } matches[] = {
      {{"--confidence", "high"}, {"i-stopped", "i-hub"}},
      {{"--category", "Idle"}, {"i-stopped", "nat-idle"}},
      {{"--category", "OVERPROVISIONED"}, {"i-hub"}},
      {{"--priority", "p2"}, {"i-stopped", "nat-idle"}},
      {{"--rule", "aws-ngw-001"}, {"nat-idle"}},
      {{"--rule", "hub-rightsize"}, {"i-hub"}},  // an imported finding's rule, known from the store
      {{"--account", ACCOUNT_B}, {"ami-old", "i-hub"}},
      {{"--account", ACCOUNT_A, "--confidence", "Medium"}, {"nat-idle"}},
  };
  for (auto& m : matches) {
    m.args.insert(m.args.begin(), {"findings", "--json"});
    const auto r = stored(m.args);
    ASSERT_EQ(r.exit_code, 0) << m.args[2] << r.err;
    EXPECT_EQ(resources(r.out), m.resources) << m.args[2] << " " << m.args[3];
  }
  const auto summary = stored({"summary", "--json", "--confidence", "low", "--rule", "Aws-Ami-001"});
  ASSERT_EQ(summary.exit_code, 0) << summary.err;
  EXPECT_EQ(Json::parse(summary.out)["total_findings"], 1);

  struct Refusal {
    std::vector<std::string> args;
    const char* message;
  } refusals[] = {
      {{"findings", "--confidence", "certain"}, "--confidence: unknown value 'certain'"},
      {{"findings", "--category", "idel"}, "orphaned, idle, overprovisioned, commitment_mismatch"},
      {{"findings", "--priority", "P5"}, "Choose from: P1, P2, P3, P4"},
      {{"findings", "--impact-reach", "huge"}, "Choose from: LOW, MEDIUM, HIGH, CRITICAL"},
      {{"findings", "--rule", "AWS-EC2-999"}, "AWS-EC2-001"},
      {{"findings", "--rule", "AWS-EC2-999"}, "HUB-Rightsize"},
      {{"findings", "--account", "1234"}, "'1234' is not an AWS account id"},
      {{"summary", "--category", "wasted"}, "--category: unknown value 'wasted'"},
      {{"summary", "--rule", "nope"}, "--rule: unknown value 'nope'"},
  };
  for (const auto& c : refusals) {
    const auto r = stored(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.args[1] << r.out;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST_F(CommandLine, OrganizationScansAreShownAccountByAccount) {
  store_organization_scan();
  const auto table = stored({"findings"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  std::istringstream lines(table.out);
  std::vector<std::string> rows;
  for (std::string line; std::getline(lines, line);) rows.push_back(line);
  ASSERT_EQ(rows.size(), 5u) << table.out;
  EXPECT_TRUE(std::regex_search(rows[0], std::regex("REGION +ACCOUNT +RESOURCE$"))) << rows[0];
  // P1 first; the two P2 findings by waste, whatever their scores; then P3.
  const std::vector<std::pair<std::string, std::string>> order = {
      {"i-hub", ACCOUNT_B}, {"nat-idle", ACCOUNT_A}, {"i-stopped", ACCOUNT_A}, {"ami-old", ACCOUNT_B}};
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_NE(rows[i + 1].find(order[i].first), std::string::npos) << rows[i + 1];
    EXPECT_NE(rows[i + 1].find(order[i].second), std::string::npos) << rows[i + 1];
  }

  const auto summary = stored({"summary"});
  ASSERT_EQ(summary.exit_code, 0) << summary.err;
  EXPECT_TRUE(
      std::regex_search(summary.out, std::regex("ACCOUNT +FINDINGS +MONTHLY\n" + std::string(ACCOUNT_A) +
                                                " +2 +\\$60\\.00\n" + ACCOUNT_B + " +2 +\\$11\\.00\n")))
      << summary.out;
  const auto json = stored({"summary", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(Json::parse(json.out)["by_account"],
            Json::parse(R"({"111111111111": {"count": 2, "monthly_waste_usd": 60.0},
                            "222222222222": {"count": 2, "monthly_waste_usd": 11.0}})"));
}

TEST_F(CommandLine, OneAccountScansKeepTheirShortForm) {
  store({finding("i-stopped", ACCOUNT_A, "AWS-EC2-001", Category::IDLE, Confidence::HIGH, "P2", 0.6, 10.0)});
  const auto table = stored({"findings"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  EXPECT_EQ(table.out.find("ACCOUNT"), std::string::npos) << table.out;
  const auto json = stored({"summary", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_FALSE(Json::parse(json.out).contains("by_account"));
}

TEST_F(CommandLine, FindingsSayWhenTheyShowFewerThanExist) {
  std::vector<Finding> many;
  for (int i = 0; i < 150; ++i)
    many.push_back(finding("vol-" + std::to_string(i), ACCOUNT_A, "AWS-EC2-001", Category::IDLE,
                           Confidence::HIGH, "P3", 0.3, 1.0));
  store(std::move(many));

  const auto page = stored({"findings", "--json"});
  ASSERT_EQ(page.exit_code, 0) << page.err;
  EXPECT_EQ(Json::parse(page.out).size(), 100u);
  EXPECT_NE(page.err.find("showing 100 of 150; --limit N or --all"), std::string::npos) << page.err;

  const auto table = stored({"findings", "--limit", "20", "--offset", "140"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  EXPECT_NE(table.err.find("showing 10 of 150"), std::string::npos) << table.err;

  const auto all = stored({"findings", "--json", "--all"});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  EXPECT_EQ(Json::parse(all.out).size(), 150u);
  EXPECT_EQ(all.err, "");

  const auto both = stored({"findings", "--all", "--limit", "5"});
  EXPECT_EQ(both.exit_code, 2) << both.err;
}

}  // namespace
}  // namespace drossmark::testing
