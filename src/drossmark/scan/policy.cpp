#include "drossmark/scan/policy.hpp"

#include <set>

#include "drossmark/providers/aws/access_grants.hpp"

namespace drossmark::scan::policy {
namespace {
namespace grants = providers::aws::access_grants;

Json sorted_actions(const std::set<std::string>& actions) {
  Json out = Json::array();
  for (const auto& a : actions) out.push_back(a);
  return out;
}

Json statement(const std::string& sid, const std::set<std::string>& actions, Json resource) {
  return Json{{"Sid", sid}, {"Effect", "Allow"}, {"Action", sorted_actions(actions)}, {"Resource", std::move(resource)}};
}

// Athena reads the CUR files with the caller's rights and writes each query's results with them.
const std::set<std::string> CUR_REPORT_BUCKET_ACTIONS = {"s3:GetBucketLocation", "s3:GetObject",
                                                         "s3:ListBucket"};
const std::set<std::string> ATHENA_RESULTS_ACTIONS = {
    "s3:AbortMultipartUpload",       "s3:GetBucketLocation",        "s3:GetObject", "s3:ListBucket",
    "s3:ListBucketMultipartUploads", "s3:ListMultipartUploadParts", "s3:PutObject"};
// Stand-ins for places not named: not ARNs, so IAM refuses the policy until they are replaced, where
// "*" would grant reads and writes on every bucket of the account.
constexpr const char* CUR_BUCKET_PLACEHOLDER = "REPLACE-WITH-CUR-REPORT-BUCKET-ARNS";
constexpr const char* ATHENA_OUTPUT_PLACEHOLDER = "REPLACE-WITH-ATHENA-RESULTS-LOCATION-ARNS";
// The bucket and the object ARN pattern of an "s3://bucket/prefix/" location (already checked).
Json location_resources(const std::string& location) {
  const std::string rest = location.substr(5);
  const auto slash = rest.find('/');
  const std::string bucket = rest.substr(0, slash);
  const std::string prefix = slash == std::string::npos ? "" : rest.substr(slash + 1);
  return Json::array({"arn:aws:s3:::" + bucket, "arn:aws:s3:::" + bucket + "/" + prefix + "*"});
}
}  // namespace

std::vector<std::string> cur_names_missing(const PolicyRequest& request) {
  std::vector<std::string> missing;
  if (!request.cur) return missing;
  if (!request.cur_bucket) missing.push_back("--cur-bucket");
  if (!request.athena_output) missing.push_back("--athena-output");
  return missing;
}

Json build_policy(const PolicyRequest& request) {
  Json statements = Json::array();

  std::set<std::string> read;
  for (const auto& a : grants::COMMON_PERMISSIONS) read.insert(a);
  for (const auto& rule : request.rules)
    for (const auto& a : rule->required_permissions()) read.insert(a);
  statements.push_back(statement("DrossmarkReadOnlyScan", read, "*"));

  if (request.org) {
    // Listing is read-only; assuming the member role is the one identity change an organization scan
    // makes, so it is kept apart and, when the role is known, limited to that role.
    std::set<std::string> list, assume;
    for (const auto& a : grants::ORG_PERMISSIONS) (a == "sts:AssumeRole" ? assume : list).insert(a);
    if (!list.empty()) statements.push_back(statement("DrossmarkOrganizationAccounts", list, "*"));
    if (!assume.empty())
      statements.push_back(statement("DrossmarkAssumeMemberRole", assume,
                                     request.role_name ? Json("arn:aws:iam::*:role/" + *request.role_name) : Json("*")));
  }
  if (request.cur) {
    std::set<std::string> cur(grants::CUR_PERMISSIONS.begin(), grants::CUR_PERMISSIONS.end());
    statements.push_back(statement("DrossmarkCurQueries", cur, "*"));
    const Json report_bucket =
        request.cur_bucket ? Json::array({"arn:aws:s3:::" + *request.cur_bucket,
                                          "arn:aws:s3:::" + *request.cur_bucket + "/*"})
                           : Json(CUR_BUCKET_PLACEHOLDER);
    statements.push_back(statement("DrossmarkCurReportBucketRead", CUR_REPORT_BUCKET_ACTIONS, report_bucket));
    statements.push_back(statement("DrossmarkAthenaResultsLocation", ATHENA_RESULTS_ACTIONS,
                                   request.athena_output ? location_resources(*request.athena_output)
                                                         : Json(ATHENA_OUTPUT_PLACEHOLDER)));
  }
  if (request.import_recommendations) {
    std::set<std::string> feeds(grants::INGESTION_PERMISSIONS.begin(), grants::INGESTION_PERMISSIONS.end());
    statements.push_back(statement("DrossmarkRecommendationImports", feeds, "*"));
  }
  if (request.s3_bucket) {
    std::set<std::string> store(grants::BUCKET_VAULT_PERMISSIONS.begin(), grants::BUCKET_VAULT_PERMISSIONS.end());
    const std::string bucket = "arn:aws:s3:::" + *request.s3_bucket;
    statements.push_back(statement("DrossmarkScanStore", store, Json::array({bucket, bucket + "/scans/*"})));
  }
  return Json{{"Version", "2012-10-17"}, {"Statement", std::move(statements)}};
}

std::vector<std::string> required_actions(const PolicyRequest& request) {
  std::set<std::string> actions;
  const Json policy = build_policy(request);
  for (const auto& st : policy["Statement"])
    for (const auto& a : st["Action"]) actions.insert(a.get<std::string>());
  return {actions.begin(), actions.end()};
}

}  // namespace drossmark::scan::policy
