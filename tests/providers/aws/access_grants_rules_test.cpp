/*
 * Checks that the IAM permissions granted to each registered rule cover the API calls the rule
 * declares. Each SDK call is translated into an IAM action name, first through a table of
 * exceptions and otherwise by converting snake_case to PascalCase. Calls that the reference map
 * reads for the rule are set aside, and every remaining action must appear in the rule's own entry
 * or in the common permissions. The comparison is by exact string, so the translation must
 * reproduce the spelling used in the tables.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/references/reference_map.hpp"
#include "drossmark/rules/registry.hpp"
#include "drossmark/scan/policy.hpp"

namespace {
namespace ag = drossmark::providers::aws::access_grants;

// IAM prefix of an SDK client name, where the two differ.
std::string iam_prefix(const std::string& service) {
  static const std::map<std::string, std::string> prefixes = {{"elbv2", "elasticloadbalancing"},
                                                              {"elb", "elasticloadbalancing"},
                                                              {"resourcegroupstaggingapi", "tag"}};
  auto it = prefixes.find(service);
  return it == prefixes.end() ? service : it->second;
}

// "service:PascalCase" of a snake_case SDK operation, with the few actions IAM names differently.
std::string iam_action(const std::string& service, const std::string& operation) {
  // Keys use the SDK service name, before any prefix mapping. The RDS entries are needed because
  // plain conversion would turn describe_db_clusters into DescribeDbClusters, which does not equal
  // DescribeDBClusters.
  static const std::map<std::string, std::string> exceptions = {
      {"s3:list_buckets", "s3:ListAllMyBuckets"},
      {"s3:list_objects", "s3:ListBucket"},
      {"s3:list_objects_v2", "s3:ListBucket"},
      {"s3:list_object_versions", "s3:ListBucketVersions"},
      {"s3:head_bucket", "s3:ListBucket"},
      {"s3:head_object", "s3:GetObject"},
      {"s3:list_multipart_uploads", "s3:ListBucketMultipartUploads"},
      {"s3:list_parts", "s3:ListMultipartUploadParts"},
      {"s3:get_bucket_lifecycle_configuration", "s3:GetLifecycleConfiguration"},
      {"s3:get_bucket_lifecycle", "s3:GetLifecycleConfiguration"},
      {"s3:get_bucket_notification_configuration", "s3:GetBucketNotification"},
      {"s3:get_bucket_intelligent_tiering_configuration", "s3:GetIntelligentTieringConfiguration"},
      {"s3:list_bucket_intelligent_tiering_configurations", "s3:GetIntelligentTieringConfiguration"},
      {"s3:get_bucket_metrics_configuration", "s3:GetMetricsConfiguration"},
      {"s3:list_bucket_metrics_configurations", "s3:GetMetricsConfiguration"},
      {"lambda:list_tags", "lambda:ListTags"},
      {"s3:get_bucket_replication", "s3:GetReplicationConfiguration"},
      {"s3:list_bucket_inventory_configurations", "s3:GetInventoryConfiguration"},
      {"s3:list_bucket_analytics_configurations", "s3:GetAnalyticsConfiguration"},
      {"rds:describe_db_clusters", "rds:DescribeDBClusters"},
      {"rds:describe_db_proxies", "rds:DescribeDBProxies"},
      {"rds:describe_db_proxy_targets", "rds:DescribeDBProxyTargets"},
      {"rds:describe_db_instances", "rds:DescribeDBInstances"},
      {"lambda:get_function_configuration", "lambda:GetFunction"},
      {"rds:describe_db_instances", "rds:DescribeDBInstances"},
  };
  // The exceptions win over the conversion below, so s3 list_objects_v2 becomes s3:ListBucket and
  // not s3:ListObjectsV2.
  if (auto it = exceptions.find(service + ":" + operation); it != exceptions.end()) return it->second;
  std::string pascal;
  bool upper = true;
  for (char c : operation) {
    if (c == '_') {
      upper = true;
      continue;
    }
    // The cast to unsigned char is required because toupper is undefined for negative char values.
    // An underscore is dropped and raises the next letter: describe_volumes gives DescribeVolumes.
    pascal += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return iam_prefix(service) + ":" + pascal;
}

TEST(AccessGrants, OperationNamesMapToIamActions) {
  EXPECT_EQ(iam_action("ec2", "describe_volumes"), "ec2:DescribeVolumes");
  EXPECT_EQ(iam_action("elbv2", "describe_target_health"), "elasticloadbalancing:DescribeTargetHealth");
  EXPECT_EQ(iam_action("s3", "list_buckets"), "s3:ListAllMyBuckets");
  EXPECT_EQ(iam_action("application-autoscaling", "describe_scalable_targets"),
            "application-autoscaling:DescribeScalableTargets");
}

// The reference map's reads a rule plans (every read of each type it asks about): the policy grants
// them in its own statement, not through the rule's entry.
std::set<std::pair<std::string, std::string>> map_reads(const drossmark::rules::registry::RulePtr& rule) {
  using drossmark::references::ResourceType;
  std::set<std::pair<std::string, std::string>> declared, out;
  for (const auto& call : rule->api_calls()) declared.insert({call.service(), call.operation()});
  // Walks the enum by number, so it visits only types up to NAT_GATEWAY; a type placed after it
  // needs this bound moved.
  for (int t = 0; t <= static_cast<int>(ResourceType::NAT_GATEWAY); ++t) {
    const auto calls = drossmark::references::source_calls({static_cast<ResourceType>(t)});
    // A type counts only when the rule declares all of its reads. With two reads and one declared,
    // the type adds nothing, and the declared call must then be covered by the rule's entry.
    const bool asks = !calls.empty() && std::all_of(calls.begin(), calls.end(), [&](const auto& c) {
      return declared.count({c.service(), c.operation()}) > 0;
    });
    if (asks)
      for (const auto& c : calls) out.insert({c.service(), c.operation()});
  }
  return out;
}

// Every call a registered rule declares is allowed by its entry (or by the permissions every scan
// has, or by the reference map's statement). A rule that gains a call without its action would fail at
// run time with AccessDenied.
TEST(AccessGrants, EveryRegisteredRuleCallIsCovered) {
  const auto& common = ag::COMMON_PERMISSIONS;
  for (const auto& rule : drossmark::rules::registry::all_rules()) {
    // Names the rule in any failure below, since one test body loops over all of them.
    SCOPED_TRACE(rule->rule_id());
    // A missing entry ends the whole test, because the pointer is dereferenced for each call;
    // rules later in the registry are then not checked.
    const ag::ActionList* entry = ag::find_rule_permissions(rule->rule_id());
    ASSERT_NE(entry, nullptr) << "no RULE_PERMISSIONS entry";
    const auto from_map = map_reads(rule);
    // This asks only that the policy yields some reference map action for the rule, not that each
    // read in from_map has its own.
    if (!from_map.empty()) {
      EXPECT_FALSE(drossmark::scan::policy::reference_map_actions({rule}).empty());
    }
    for (const auto& call : rule->api_calls()) {
      if (from_map.count({call.service(), call.operation()})) continue;
      std::string action = iam_action(call.service(), call.operation());
      bool covered = std::find(entry->begin(), entry->end(), action) != entry->end() ||
                     std::find(common.begin(), common.end(), action) != common.end();
      EXPECT_TRUE(covered) << call.service() << "." << call.operation() << " needs " << action;
    }
  }
}
}  // namespace
