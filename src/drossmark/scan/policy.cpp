#include "drossmark/scan/policy.hpp"

#include <algorithm>
#include <set>

#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/references/reference_map.hpp"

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
std::size_t compact_size(const Json& value) { return json_text(value, JsonStyle::Compact).size(); }
}  // namespace

std::vector<references::ResourceType> reference_map_types(const std::vector<rules::registry::RulePtr>& rules) {
  using references::ResourceType;
  // A rule asks the map about a type when it declares the map's calls for that type (its plan entries).
  static const std::vector<ResourceType> ALL_TYPES = {
      ResourceType::INSTANCE,     ResourceType::IMAGE,         ResourceType::SNAPSHOT,
      ResourceType::VOLUME,       ResourceType::SECURITY_GROUP, ResourceType::FUNCTION,
      ResourceType::LOG_GROUP,    ResourceType::BUCKET,        ResourceType::TABLE,
      ResourceType::REPOSITORY,   ResourceType::IMAGE_DIGEST,  ResourceType::SECRET,
      ResourceType::DATABASE,     ResourceType::CLUSTER,       ResourceType::ENDPOINT,
      ResourceType::LOAD_BALANCER, ResourceType::NAT_GATEWAY};
  // Calls are compared by service and operation: a read the map shares between types is planned once,
  // under the pattern of the first type that needs it.
  using Key = std::pair<std::string, std::string>;
  std::vector<std::set<Key>> declared;
  for (const auto& rule : rules) {
    std::set<Key> keys;
    for (const auto& call : rule->api_calls()) keys.insert({call.service(), call.operation()});
    declared.push_back(std::move(keys));
  }
  std::vector<ResourceType> asked;
  for (auto type : ALL_TYPES) {
    const auto calls = references::source_calls({type});
    if (calls.empty()) continue;
    for (const auto& keys : declared) {
      const bool asks = std::all_of(calls.begin(), calls.end(), [&](const auto& call) {
        return keys.count({call.service(), call.operation()}) > 0;
      });
      if (asks) {
        asked.push_back(type);
        break;
      }
    }
  }
  return asked;
}

std::vector<std::string> reference_map_actions(const std::vector<rules::registry::RulePtr>& rules) {
  // The map's actions are those of every type some rule asks about.
  const auto asked = reference_map_types(rules);
  if (asked.empty()) return {};
  const auto actions = references::source_actions(asked);
  const std::set<std::string> sorted(actions.begin(), actions.end());
  return {sorted.begin(), sorted.end()};
}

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
  for (const auto& a : grants::PROBE_PERMISSIONS) read.insert(a);
  for (const auto& rule : request.rules)
    for (const auto& a : rule->required_permissions()) read.insert(a);
  statements.push_back(statement("DrossmarkReadOnlyScan", read, "*"));
  // What the account's services say uses a resource, read once per region and shared by the rules.
  std::set<std::string> map_reads;
  for (const auto& a : reference_map_actions(request.rules))
    if (!read.count(a)) map_reads.insert(a);
  if (!map_reads.empty()) statements.push_back(statement("DrossmarkReferenceMap", map_reads, "*"));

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

std::vector<Json> build_policies(const PolicyRequest& request) {
  const Json whole = build_policy(request);
  if (compact_size(whole) <= MANAGED_POLICY_MAX_CHARS) return {whole};

  auto empty_document = [] { return Json{{"Version", "2012-10-17"}, {"Statement", Json::array()}}; };
  std::vector<Json> documents{empty_document()};
  auto fits = [](const Json& doc) { return compact_size(doc) <= MANAGED_POLICY_MAX_CHARS; };
  for (const auto& st : whole["Statement"]) {
    Json candidate = documents.back();
    candidate["Statement"].push_back(st);
    if (fits(candidate)) {
      documents.back() = std::move(candidate);
      continue;
    }
    // Continue the statement over as many documents as it needs, each part under its own Sid.
    const std::string sid = st["Sid"].get<std::string>();
    int part = 1;
    std::size_t next = 0;
    const Json& actions = st["Action"];
    while (next < actions.size()) {
      Json piece = st;
      piece["Sid"] = part == 1 ? sid : sid + std::to_string(part);
      piece["Action"] = Json::array();
      Json doc = documents.back();
      doc["Statement"].push_back(piece);
      std::size_t taken = 0;
      while (next + taken < actions.size()) {
        doc["Statement"].back()["Action"].push_back(actions[next + taken]);
        if (!fits(doc)) {
          doc["Statement"].back()["Action"].erase(doc["Statement"].back()["Action"].size() - 1);
          break;
        }
        ++taken;
      }
      if (taken == 0) {
        if (documents.back()["Statement"].empty())
          throw std::logic_error("a policy statement " + sid + " does not fit in an empty document");
        documents.push_back(empty_document());
        continue;
      }
      documents.back() = std::move(doc);
      next += taken;
      ++part;
      if (next < actions.size()) documents.push_back(empty_document());
    }
  }
  return documents;
}

std::vector<std::string> required_actions(const PolicyRequest& request) {
  std::set<std::string> actions;
  const Json policy = build_policy(request);
  for (const auto& st : policy["Statement"])
    for (const auto& a : st["Action"]) actions.insert(a.get<std::string>());
  return {actions.begin(), actions.end()};
}

}  // namespace drossmark::scan::policy
