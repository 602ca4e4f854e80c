#include "drossmark/scan/policy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "drossmark/providers/aws/access_grants.hpp"
#include "aws/wire.hpp"
#include "drossmark/references/iam_actions.hpp"
#include "drossmark/references/reference_map.hpp"
#include "drossmark/util/embedded.hpp"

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
  for (const auto* list : {&grants::COMMON_PERMISSIONS, &grants::PROBE_PERMISSIONS,
                           &grants::rule_permissions("AWS-EC2-001"), &grants::rule_permissions("AWS-NGW-001")})
    expected.insert(list->begin(), list->end());
  EXPECT_EQ(actions_of(s), std::vector<std::string>(expected.begin(), expected.end()));
  EXPECT_EQ(actions_of(s).front(), "autoscaling:DescribeAccountLimits");  // sorted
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

// A rule that asks the reference map about its candidates: the map's reads it declares for the plan.
rules::registry::RulePtr map_rule(const std::string& id, std::vector<core::rehearsal::ApiCallDescriptor> calls) {
  return std::make_shared<DeclaredRule>(RuleInfo{.rule_id = id,
                                                 .required_permissions = {"ec2:DescribeInstances"},
                                                 .api_calls = std::move(calls)});
}

// The map's plan entries of a rule asking about every type.
std::vector<core::rehearsal::ApiCallDescriptor> every_source() {
  using references::ResourceType;
  return references::source_calls(
      {ResourceType::INSTANCE, ResourceType::IMAGE, ResourceType::SNAPSHOT, ResourceType::VOLUME,
       ResourceType::SECURITY_GROUP, ResourceType::FUNCTION, ResourceType::LOG_GROUP, ResourceType::BUCKET,
       ResourceType::TABLE, ResourceType::REPOSITORY, ResourceType::SECRET, ResourceType::DATABASE,
       ResourceType::CLUSTER, ResourceType::ENDPOINT, ResourceType::LOAD_BALANCER, ResourceType::NAT_GATEWAY});
}

std::set<std::pair<std::string, std::string>> grants_of(const std::vector<Json>& documents) {
  std::set<std::pair<std::string, std::string>> out;
  for (const auto& doc : documents)
    for (const auto& st : doc["Statement"])
      for (const auto& a : st["Action"]) out.insert({a.get<std::string>(), st["Resource"].dump()});
  return out;
}

TEST(Policy, TheReferenceMapReadsOfTheTypesTheRulesAskAboutAreGranted) {
  using references::ResourceType;
  const auto log_groups = references::source_calls({ResourceType::LOG_GROUP});
  const auto asking = map_rule("AWS-X-001", log_groups);
  const auto wanted = references::source_actions({ResourceType::LOG_GROUP});
  const std::set<std::string> sorted(wanted.begin(), wanted.end());
  EXPECT_EQ(reference_map_actions({asking}), std::vector<std::string>(sorted.begin(), sorted.end()));
  // A trail names log groups; the listing a per-item read follows comes with it (an event rule's targets).
  EXPECT_TRUE(sorted.count("cloudtrail:DescribeTrails"));
  EXPECT_TRUE(sorted.count("events:ListTargetsByRule"));
  EXPECT_TRUE(sorted.count("events:ListRules"));
  const Json doc = build_policy({.rules = {asking}});
  ASSERT_EQ(doc["Statement"].size(), 2u);
  EXPECT_EQ(doc["Statement"][1]["Sid"], "DrossmarkReferenceMap");
  std::set<std::string> granted;
  for (const auto& st : doc["Statement"])
    for (const auto& a : st["Action"]) granted.insert(a.get<std::string>());
  for (const auto& a : sorted) EXPECT_TRUE(granted.count(a)) << a;
  // A rule that declares only some of a type's reads does not ask about it; one that declares none gets no
  // map statement.
  const auto partial = map_rule("AWS-X-002", {log_groups.begin(), log_groups.begin() + 1});
  EXPECT_LT(reference_map_actions({partial}).size(), sorted.size());
  EXPECT_EQ(build_policy({.rules = {rule("AWS-EC2-001")}})["Statement"].size(), 1u);
}

TEST(Policy, APolicyTooLongForIamIsSplitIntoDocumentsThatTogetherGrantTheSame) {
  const PolicyRequest small{.rules = {rule("AWS-EC2-001")}, .s3_bucket = "scan-history"};
  ASSERT_EQ(build_policies(small).size(), 1u);
  EXPECT_EQ(build_policies(small)[0], build_policy(small));

  const PolicyRequest large{.rules = {rule("AWS-EC2-001"), map_rule("AWS-ALL-001", every_source())},
                            .org = true,
                            .role_name = "Audit",
                            .s3_bucket = "scan-history"};
  const Json whole = build_policy(large);
  ASSERT_GT(json_text(whole, JsonStyle::Compact).size(), MANAGED_POLICY_MAX_CHARS);
  const auto documents = build_policies(large);
  ASSERT_GE(documents.size(), 2u);
  std::set<std::string> sids;
  for (const auto& doc : documents) {
    EXPECT_LE(json_text(doc, JsonStyle::Compact).size(), MANAGED_POLICY_MAX_CHARS);
    EXPECT_EQ(doc["Version"], "2012-10-17");
    for (const auto& st : doc["Statement"]) {
      EXPECT_TRUE(sids.insert(st["Sid"].get<std::string>()).second) << "Sid repeated: " << st["Sid"];
      EXPECT_FALSE(st["Action"].empty());
    }
  }
  EXPECT_EQ(grants_of(documents), grants_of({whole}));
  // The scoped statements keep their resources whole.
  for (const auto& doc : documents)
    for (const auto& st : doc["Statement"])
      if (st["Sid"] == "DrossmarkScanStore") {
        EXPECT_EQ(st["Resource"], Json::array({"arn:aws:s3:::scan-history", "arn:aws:s3:::scan-history/scans/*"}));
      }
}

// The operations of the embedded models (lib/aws/models/operations.txt lists what the program calls, one
// "<client name> <Operation>" a line), each with the IAM action it needs.
std::set<std::string> actions_of_the_models() {
  std::set<std::string> out;
  for (const auto& path : embedded::list("lib/aws/models/")) {
    const std::string_view name = path.substr(std::string_view("lib/aws/models/").size());
    if (name.size() < 6 || name.substr(name.size() - 5) != ".json") continue;
    const std::string service(name.substr(0, name.size() - 5));
    for (const auto& op : ::aws::ServiceModel::load(service)->operation_names())
      out.insert(references::iam_action_for(service, op));
  }
  return out;
}

// Every action `drossmark permissions` can print is IAM's: the action some operation of the models needs,
// under its service's IAM prefix (not the signing name: CloudWatch's is cloudwatch, not monitoring), by
// IAM's name where it names the operation otherwise (s3 ListBuckets is s3:ListAllMyBuckets, API Gateway's
// reads are apigateway:GET), or one of the few another service takes with the caller's rights.
TEST(Policy, EveryActionOfThePolicyIsOneIamKnowsForAnOperationOfTheModels) {
  std::vector<rules::registry::RulePtr> all;
  for (const auto& rule : rules::registry::all_rules()) all.push_back(rule);
  const PolicyRequest everything{.rules = all, .org = true, .role_name = "Scanner", .s3_bucket = "store",
                                 .cur = true, .cur_bucket = "cur", .athena_output = "s3://results/athena/",
                                 .import_recommendations = true};
  const auto actions = required_actions(everything);
  ASSERT_GT(actions.size(), 100u);
  const std::set<std::string> known = actions_of_the_models();
  const auto& on_behalf = references::iam_names().on_behalf;
  for (const auto& action : actions) {
    const bool granted_for_another = std::find(on_behalf.begin(), on_behalf.end(), action) != on_behalf.end();
    EXPECT_TRUE(known.count(action) > 0 || granted_for_another) << action << " is no action IAM knows for a call";
  }
  // The names the table exists for, as IAM writes them.
  const std::set<std::string> granted(actions.begin(), actions.end());
  for (const char* action : {"cloudwatch:DescribeAlarms", "cloudwatch:GetMetricStatistics", "s3:ListAllMyBuckets",
                             "apigateway:GET", "elasticloadbalancing:DescribeTargetGroups", "states:ListStateMachines"})
    EXPECT_TRUE(granted.count(action) > 0) << action;
  for (const auto& action : actions)
    for (const char* signing : {"monitoring:", "elbv2:", "elb:", "stepfunctions:", "apigatewayv2:", "emr:"})
      EXPECT_NE(action.rfind(signing, 0), 0u) << action;
}

// The failed look-ups and the reference table's reads are told by IAM's names too.
TEST(Policy, ReadsAreToldByTheirIamAction) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cloudwatch:DescribeAlarms", "cloudwatch:DescribeAlarms"},
      {"monitoring:DescribeAlarms", "cloudwatch:DescribeAlarms"},
      {"cloudwatch:GetMetricStatistics AWS/EC2/CPUUtilization", "cloudwatch:GetMetricStatistics"},
      {"elbv2:DescribeTargetGroups", "elasticloadbalancing:DescribeTargetGroups"},
      {"elasticloadbalancing:DescribeTags", "elasticloadbalancing:DescribeTags"},
      {"stepfunctions:ListStateMachines", "states:ListStateMachines"},
      {"apigatewayv2:GetApis", "apigateway:GET"},
      {"s3:ListObjectsV2", "s3:ListBucket"},
      {"s3:GetBucketPolicy locked-bucket", "s3:GetBucketPolicy"},
  };
  for (const auto& [operation, action] : cases) EXPECT_EQ(references::iam_action_of(operation), action) << operation;
}
}  // namespace
}  // namespace drossmark::scan::policy
