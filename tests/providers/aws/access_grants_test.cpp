#include "drossmark/providers/aws/access_grants.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace {
namespace ag = drossmark::providers::aws::access_grants;

bool is_read_action(const std::string& action) {
  auto name = action.substr(action.find(':') + 1);
  return name.rfind("List", 0) == 0 || name.rfind("Describe", 0) == 0 || name.rfind("Get", 0) == 0 ||
         name.rfind("BatchGet", 0) == 0;
}

TEST(AccessGrants, RuleTableShapeAndOrder) {
  const auto& table = ag::RULE_PERMISSIONS;
  ASSERT_EQ(table.size(), 49u);
  EXPECT_EQ(table.front().first, "AWS-EBS-001");
  EXPECT_EQ(table.back().first, "AWS-BEDROCK-005");
  std::set<std::string> ids, distinct, prefixes;
  for (const auto& [id, actions] : table) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(ids.insert(id).second) << "duplicate rule id";
    EXPECT_FALSE(actions.empty());
    std::set<std::string> seen(actions.begin(), actions.end());
    EXPECT_EQ(seen.size(), actions.size()) << "an action listed twice";
    for (const auto& a : actions) {
      EXPECT_TRUE(is_read_action(a)) << a;
      distinct.insert(a);
      prefixes.insert(a.substr(0, a.find(':')));
    }
  }
  for (const auto* list : {&ag::COMMON_PERMISSIONS, &ag::ORG_PERMISSIONS, &ag::PRICING_PERMISSIONS,
                           &ag::CUR_PERMISSIONS, &ag::BUCKET_VAULT_PERMISSIONS, &ag::INGESTION_PERMISSIONS,
                           &ag::TAGGING_PERMISSIONS, &ag::BEDROCK_PERMISSIONS}) {
    std::set<std::string> seen(list->begin(), list->end());
    EXPECT_EQ(seen.size(), list->size());
    for (const auto& a : *list) {
      distinct.insert(a);
      prefixes.insert(a.substr(0, a.find(':')));
    }
  }
  // The rules' own reads: what each reads of the resources it judges, with athena:StopQueryExecution
  // for stopping a CUR query that timed out, redshift:DescribeReservedNodes (what pausing a cluster on
  // reserved nodes cannot save) and cloudtrail:GetEventSelectors for comparing the trails of every
  // region. What names a resource a rule acts on is the reference map's to read: those actions stand in
  // the policy's statement of their own, not in the rules' entries.
  // Tags come from the tagging listing (tag:GetResources) for log groups, functions and buckets, and a
  // removal is proposed only after the resource's own tags are read (s3:GetBucketTagging,
  // logs:ListTagsLogGroup, lambda:ListTags); the idle-function rule reads every alias, published version
  // and function URL (lambda:ListAliases, lambda:ListVersionsByFunction, lambda:ListFunctionUrlConfigs).
  // ecr:BatchGetImage reads the manifests of a repository's images (which layers expiry frees), by an
  // identity on ecr:ListPullTimeUpdateExclusions, in a registry whose ecr:GetAccountSetting says layers
  // are not shared across repositories.
  EXPECT_EQ(distinct.size(), 135u);
  EXPECT_EQ(prefixes.size(), 27u);

  const std::map<std::string, std::size_t> sizes = {
      {"AWS-RI-001", 1},  {"AWS-RI-002", 1},  {"AWS-SECRETS-001", 2}, {"AWS-BEDROCK-005", 1},
      {"AWS-S3-001", 13}, {"AWS-AMI-001", 10}, {"AWS-S3-002", 6},     {"AWS-S3-003", 6},
      {"AWS-S3-004", 6},  {"AWS-S3-005", 11}};
  for (const auto& [id, n] : sizes) EXPECT_EQ(ag::rule_permissions(id).size(), n) << id;

  std::vector<std::string> with_list_metrics;
  for (const auto& [id, actions] : table)
    if (std::count(actions.begin(), actions.end(), "cloudwatch:ListMetrics")) with_list_metrics.push_back(id);
  EXPECT_EQ(with_list_metrics,
            (std::vector<std::string>{"AWS-EC2-002", "AWS-RDS-001", "AWS-EBS-002", "AWS-EC2-003",
                                      "AWS-RS-002", "AWS-BEDROCK-001", "AWS-BEDROCK-004"}));
}

TEST(AccessGrants, LookupsAndSupportLists) {
  EXPECT_EQ(ag::rule_permissions("AWS-EC2-001"),
            (ag::ActionList{"ec2:DescribeInstances", "ec2:DescribeTags", "ec2:DescribeVolumes",
                            "autoscaling:DescribeAutoScalingInstances", "ec2:DescribeRouteTables",
                            "ec2:DescribeAddresses", "elasticloadbalancing:DescribeTargetGroups",
                            "elasticloadbalancing:DescribeTargetHealth"}));
  EXPECT_EQ(ag::rule_permissions("AWS-ELB-001")[3], "elasticloadbalancing:DescribeTags");
  EXPECT_EQ(ag::find_rule_permissions("AWS-NOPE-001"), nullptr);
  EXPECT_THROW(ag::rule_permissions("AWS-NOPE-001"), std::out_of_range);
  EXPECT_EQ(&ag::rule_permissions("AWS-SP-001"), ag::find_rule_permissions("AWS-SP-001"));

  EXPECT_EQ(ag::COMMON_PERMISSIONS, (ag::ActionList{"sts:GetCallerIdentity", "ec2:DescribeRegions"}));
  EXPECT_EQ(ag::ORG_PERMISSIONS, (ag::ActionList{"organizations:ListAccounts", "sts:AssumeRole"}));
  EXPECT_EQ(ag::INGESTION_PERMISSIONS.size(), 9u);
  EXPECT_EQ(ag::BUCKET_VAULT_PERMISSIONS, (ag::ActionList{"s3:PutObject", "s3:GetObject", "s3:ListBucket"}));
  EXPECT_EQ(
      ag::SPEND_PROBE_CAVEAT,
      "Cost Explorer API calls cost $0.01 per request. DrossMark commitment mismatch rules (AWS-SP-001, "
      "AWS-RI-001, AWS-SP-002) make 3-5 CE calls per scan. Estimated cost: $0.03-$0.05 per scan.");

  // The Bedrock list is exactly the union of the Bedrock rule entries.
  std::set<std::string> bedrock_rules;
  for (const auto& [id, actions] : ag::RULE_PERMISSIONS)
    if (id.rfind("AWS-BEDROCK-", 0) == 0) bedrock_rules.insert(actions.begin(), actions.end());
  EXPECT_EQ(bedrock_rules,
            std::set<std::string>(ag::BEDROCK_PERMISSIONS.begin(), ag::BEDROCK_PERMISSIONS.end()));
}

}  // namespace
