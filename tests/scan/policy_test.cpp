#include "drossmark/scan/policy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "drossmark/providers/aws/access_grants.hpp"

namespace drossmark::scan::policy {
namespace {
using core::detector_core::BaseRule;
using core::detector_core::RuleInfo;

// A rule that only declares its identity and permissions.
class DeclaredRule : public BaseRule {
 public:
  explicit DeclaredRule(RuleInfo info) : BaseRule(std::move(info)) {}
  std::vector<core::schemas::Finding> scan(aws::Session&, const std::string&, const std::string&,
                                           core::ScanOptions) const override {
    return {};
  }
  core::schemas::Remediation generate_remediation(const core::schemas::Finding&) const override { return {}; }
  core::schemas::BlastRadiusLevel assess_impact_reach(aws::Session&, const Json&, const std::string&) const override {
    return core::schemas::BlastRadiusLevel::LOW;
  }
};

rules::registry::RulePtr rule(const std::string& id) {
  return std::make_shared<DeclaredRule>(
      RuleInfo{.rule_id = id, .required_permissions = providers::aws::access_grants::rule_permissions(id)});
}

std::vector<std::string> actions_of(const Json& statement) { return statement.at("Action").get<std::vector<std::string>>(); }

TEST(Policy, ReadOnlyStatementMergesCommonAndRuleActionsSortedAndDistinct) {
  const Json doc = build_policy({.rules = {rule("AWS-EC2-001"), rule("AWS-NGW-001")}});
  EXPECT_EQ(doc.at("Version"), "2012-10-17");
  ASSERT_EQ(doc.at("Statement").size(), 1u);
  const Json& s = doc["Statement"][0];
  EXPECT_EQ(s.at("Effect"), "Allow");
  EXPECT_EQ(s.at("Resource"), "*");
  std::set<std::string> expected;
  namespace grants = providers::aws::access_grants;
  for (const auto* list : {&grants::COMMON_PERMISSIONS, &grants::rule_permissions("AWS-EC2-001"),
                           &grants::rule_permissions("AWS-NGW-001")})
    expected.insert(list->begin(), list->end());
  EXPECT_EQ(actions_of(s), std::vector<std::string>(expected.begin(), expected.end()));
  EXPECT_EQ(actions_of(s).front(), "autoscaling:DescribeAutoScalingInstances");  // sorted
  // Every action of the scan itself is a read.
  for (const auto& a : actions_of(s)) {
    const auto name = a.substr(a.find(':') + 1);
    EXPECT_TRUE(name.rfind("Describe", 0) == 0 || name.rfind("Get", 0) == 0 || name.rfind("List", 0) == 0) << a;
  }
}

TEST(Policy, OptionalPartsAddTheirOwnScopedStatements) {
  const Json doc = build_policy({.rules = {rule("AWS-EC2-001")},
                                 .org = true,
                                 .role_name = "DrossmarkAudit",
                                 .s3_bucket = "scan-history",
                                 .cur = true,
                                 .import_recommendations = true});
  std::map<std::string, Json> by_sid;
  for (const auto& s : doc.at("Statement")) by_sid[s.at("Sid").get<std::string>()] = s;
  ASSERT_EQ(by_sid.size(), 8u);
  EXPECT_EQ(actions_of(by_sid["DrossmarkOrganizationAccounts"]), (std::vector<std::string>{"organizations:ListAccounts"}));
  EXPECT_EQ(actions_of(by_sid["DrossmarkAssumeMemberRole"]), (std::vector<std::string>{"sts:AssumeRole"}));
  EXPECT_EQ(by_sid["DrossmarkAssumeMemberRole"].at("Resource"), "arn:aws:iam::*:role/DrossmarkAudit");
  EXPECT_EQ(by_sid["DrossmarkScanStore"].at("Resource"),
            Json::array({"arn:aws:s3:::scan-history", "arn:aws:s3:::scan-history/scans/*"}));
  EXPECT_EQ(actions_of(by_sid["DrossmarkScanStore"]),
            (std::vector<std::string>{"s3:GetObject", "s3:ListBucket", "s3:PutObject"}));
  EXPECT_EQ(actions_of(by_sid["DrossmarkCurQueries"]).size(), providers::aws::access_grants::CUR_PERMISSIONS.size());
  // Athena reads the report files and writes the query results with the caller's rights.
  EXPECT_EQ(actions_of(by_sid["DrossmarkCurReportBucketRead"]),
            (std::vector<std::string>{"s3:GetBucketLocation", "s3:GetObject", "s3:ListBucket"}));
  const auto results = actions_of(by_sid["DrossmarkAthenaResultsLocation"]);
  for (const char* a :
       {"s3:GetBucketLocation", "s3:GetObject", "s3:ListBucket", "s3:PutObject", "s3:AbortMultipartUpload"})
    EXPECT_NE(std::find(results.begin(), results.end(), a), results.end()) << a;
  EXPECT_EQ(actions_of(by_sid["DrossmarkRecommendationImports"]).size(),
            providers::aws::access_grants::INGESTION_PERMISSIONS.size());
  // Without a role name, assumption is not limited to one role.
  const Json open = build_policy({.org = true});
  EXPECT_EQ(open["Statement"][2].at("Resource"), "*");
}

// Athena's S3 access is limited to the named CUR bucket and results location. A place not named is
// never "*" (reads and writes on every bucket): it stands as a placeholder IAM refuses, and
// cur_names_missing names the options to give.
TEST(Policy, CurAccessIsLimitedToTheNamedBucketAndResultsLocation) {
  struct Case {
    std::optional<std::string> cur_bucket, athena_output;
    Json report_resource, results_resource;
    std::vector<std::string> missing;
  };
  const Json report_named = Json::array({"arn:aws:s3:::cur-reports", "arn:aws:s3:::cur-reports/*"});
  const Json results_named = Json::array({"arn:aws:s3:::athena-results", "arn:aws:s3:::athena-results/*"});
  const std::vector<Case> cases = {
      {"cur-reports", "s3://athena-results/drossmark/", report_named,
       Json::array({"arn:aws:s3:::athena-results", "arn:aws:s3:::athena-results/drossmark/*"}), {}},
      {std::nullopt, "s3://athena-results", "REPLACE-WITH-CUR-REPORT-BUCKET-ARNS", results_named, {"--cur-bucket"}},
      {"cur-reports", std::nullopt, report_named, "REPLACE-WITH-ATHENA-RESULTS-LOCATION-ARNS", {"--athena-output"}},
      {std::nullopt, std::nullopt, "REPLACE-WITH-CUR-REPORT-BUCKET-ARNS", "REPLACE-WITH-ATHENA-RESULTS-LOCATION-ARNS",
       {"--cur-bucket", "--athena-output"}},
  };
  for (const auto& c : cases) {
    const PolicyRequest request{.cur = true, .cur_bucket = c.cur_bucket, .athena_output = c.athena_output};
    std::map<std::string, Json> by_sid;
    const Json policy = build_policy(request);
    for (const auto& s : policy.at("Statement")) {
      by_sid[s.at("Sid").get<std::string>()] = s;
      // Only read-only listing statements may stand on every resource; nothing that writes or reads S3.
      if (s.at("Resource") == "*") {
        for (const auto& a : s.at("Action")) EXPECT_NE(a.get<std::string>().rfind("s3:", 0), 0u) << s.dump();
      }
    }
    EXPECT_EQ(by_sid["DrossmarkCurReportBucketRead"].at("Resource"), c.report_resource);
    EXPECT_EQ(by_sid["DrossmarkAthenaResultsLocation"].at("Resource"), c.results_resource);
    EXPECT_EQ(cur_names_missing(request), c.missing);
  }
  EXPECT_TRUE(cur_names_missing({}).empty());
}

}  // namespace
}  // namespace drossmark::scan::policy
