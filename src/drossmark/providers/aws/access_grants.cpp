/*
 * Holds the IAM actions of the AWS rules as data compiled into the binary, next to the lists that
 * the other parts of a scan need. Each table is a function-local static handed out by const
 * reference, so it is built once, at its first call, and callers share that one object instead of
 * copying it. Lookups by rule id go through an index that points into the rule table, and the
 * throwing lookup is built on the one that returns null. The lists are separate literals: nothing
 * here derives one from another, so an action needed in two places is written out in both.
 */
#include "drossmark/providers/aws/access_grants.hpp"

#include <map>
#include <stdexcept>

namespace drossmark::providers::aws::access_grants {

// The rows sit in a vector because their order is part of the data and a map would lose it:
// AWS-S3-001 comes third and AWS-EC2-005 follows AWS-RDS-003, which no sort by id would give. Each
// id has one row. When a rule starts to send a new API call, its action has to be added to its
// row, since readers of the table know only what is written here.
const RulePermissionTable& rule_permission_table() {
  // Const matters beyond style: find_rule_permissions keeps the addresses of the action lists
  // inside these rows. A vector that grew or was reordered after its first use would leave those
  // pointers dangling or aimed at another rule's actions.
  static const RulePermissionTable table = {
      {"AWS-EBS-001", {"ec2:DescribeVolumes", "ec2:DescribeSnapshots", "ec2:DescribeTags"}},
      {"AWS-EIP-001", {"ec2:DescribeAddresses", "ec2:DescribeTags"}},
      // The orphaned-bucket rule also reads object versions and the bucket's own versioning, policy,
      // website and ACL (what else uses it, replication into it among them, comes from the reference map).
      {"AWS-S3-001",
       {"s3:ListAllMyBuckets", "s3:GetBucketLocation", "tag:GetResources", "s3:ListBucket",
        "s3:GetLifecycleConfiguration", "s3:GetBucketNotification", "s3:ListBucketVersions",
        "s3:GetBucketVersioning", "s3:GetBucketPolicy", "s3:GetBucketWebsite", "s3:GetBucketAcl",
        "s3:GetReplicationConfiguration", "s3:GetBucketTagging"}},
      // The idle-instance rule prices the attached EBS volumes, so it reads them too.
      // It also reads what still names a stopped instance before proposing its termination: its Auto
      // Scaling group, routes to it, its Elastic IPs and its target group registrations.
      {"AWS-EC2-001",
       {"ec2:DescribeInstances", "ec2:DescribeTags", "ec2:DescribeVolumes",
        "autoscaling:DescribeAutoScalingInstances", "ec2:DescribeRouteTables", "ec2:DescribeAddresses",
        "elasticloadbalancing:DescribeTargetGroups", "elasticloadbalancing:DescribeTargetHealth"}},
      // Launch templates and configurations name groups that have no network interface yet.
      {"AWS-SG-001",
       {"ec2:DescribeSecurityGroups", "ec2:DescribeNetworkInterfaces", "ec2:DescribeTags",
        "ec2:DescribeLaunchTemplates", "ec2:DescribeLaunchTemplateVersions",
        "autoscaling:DescribeLaunchConfigurations", "ec2:DescribeSpotFleetRequests", "ec2:DescribeFleets",
        "lambda:ListFunctions", "ecs:ListClusters", "ecs:ListServices", "ecs:DescribeServices",
        "ec2:DescribeSecurityGroupReferences"}},
      // The group's own subscription and metric filters and the account's subscription filter policies:
      // what streams or counts its events.
      {"AWS-CWL-001",
       {"logs:DescribeLogGroups", "logs:DescribeLogStreams", "tag:GetResources",
        "logs:DescribeSubscriptionFilters", "logs:DescribeMetricFilters", "logs:DescribeAccountPolicies",
        "logs:ListTagsLogGroup"}},
      {"AWS-EC2-002",
       {"ec2:DescribeInstances", "ec2:DescribeTags", "cloudwatch:GetMetricStatistics",
        "cloudwatch:ListMetrics", "autoscaling:DescribeAutoScalingInstances"}},
      {"AWS-RDS-001",
       {"rds:DescribeDBInstances", "rds:ListTagsForResource", "cloudwatch:GetMetricStatistics",
        "cloudwatch:ListMetrics"}},
      {"AWS-EBS-002",
       {"ec2:DescribeVolumes", "ec2:DescribeTags", "cloudwatch:GetMetricStatistics",
        "cloudwatch:ListMetrics"}},
      {"AWS-SNAP-001",
       {"ec2:DescribeSnapshots", "ec2:DescribeVolumes", "ec2:DescribeImages", "ec2:DescribeTags",
        "ec2:DescribeLaunchTemplates", "ec2:DescribeLaunchTemplateVersions",
        "autoscaling:DescribeLaunchConfigurations", "ec2:DescribeSpotFleetRequests", "ec2:DescribeFleets",
        "ec2:DescribeFastSnapshotRestores", "ec2:DescribeSnapshotAttribute"}},
      // Launch configurations and launch permissions (sharing) tell who else launches an image.
      {"AWS-AMI-001",
       {"ec2:DescribeImages", "ec2:DescribeInstances", "ec2:DescribeLaunchTemplates",
        "ec2:DescribeLaunchTemplateVersions", "ec2:DescribeSnapshots", "ec2:DescribeTags",
        "ec2:DescribeImageAttribute", "autoscaling:DescribeLaunchConfigurations",
        "ec2:DescribeSpotFleetRequests", "ec2:DescribeFleets"}},
      {"AWS-ELB-001",
       {"elasticloadbalancing:DescribeLoadBalancers", "elasticloadbalancing:DescribeTargetGroups",
        "elasticloadbalancing:DescribeTargetHealth", "elasticloadbalancing:DescribeTags",
        "cloudwatch:GetMetricStatistics", "ec2:DescribeVpcEndpointServiceConfigurations"}},
      {"AWS-NGW-001",
       {"ec2:DescribeNatGateways", "ec2:DescribeRouteTables", "ec2:DescribeTags",
        "cloudwatch:GetMetricStatistics"}},
      {"AWS-S3-002",
       {"s3:ListAllMyBuckets", "s3:GetBucketLocation", "tag:GetResources", "s3:GetLifecycleConfiguration",
        "s3:GetIntelligentTieringConfiguration", "cloudwatch:GetMetricStatistics"}},
      {"AWS-SP-001", {"ce:GetSavingsPlansUtilization", "ce:GetSavingsPlansUtilizationDetails"}},
      {"AWS-RI-001", {"ce:GetReservationUtilization"}},
      {"AWS-SP-002", {"ce:GetSavingsPlansCoverage", "ce:GetCostAndUsage"}},
      {"AWS-EC2-003",
       {"ec2:DescribeInstances", "ec2:DescribeTags", "cloudwatch:GetMetricStatistics",
        "cloudwatch:ListMetrics", "autoscaling:DescribeAutoScalingInstances"}},
      {"AWS-EC2-004",
       {"ec2:DescribeInstances", "ec2:DescribeTags", "autoscaling:DescribeAutoScalingInstances"}},
      {"AWS-RI-002", {"ec2:DescribeReservedInstances"}},
      {"AWS-ELASTICACHE-001",
       {"elasticache:DescribeCacheClusters", "elasticache:DescribeReservedCacheNodes",
        "elasticache:ListTagsForResource"}},
      {"AWS-ECR-001",
       {"ecr:DescribeRepositories", "ecr:GetLifecyclePolicy", "ecr:DescribeImages",
        "ecr:ListTagsForResource", "ecr:GetAccountSetting", "ecr:ListPullTimeUpdateExclusions",
        "ecr:BatchGetImage"}},
      {"AWS-SECRETS-001", {"secretsmanager:ListSecrets", "secretsmanager:DescribeSecret"}},
      {"AWS-S3-003",
       {"s3:ListAllMyBuckets", "s3:GetBucketLocation", "s3:ListBucketMultipartUploads",
        "s3:ListMultipartUploadParts", "s3:GetLifecycleConfiguration", "tag:GetResources"}},
      {"AWS-S3-004",
       {"s3:ListAllMyBuckets", "s3:GetBucketLocation", "s3:GetBucketVersioning",
        "s3:GetLifecycleConfiguration", "tag:GetResources", "cloudwatch:GetMetricStatistics"}},
      {"AWS-S3-005",
       {"s3:ListAllMyBuckets", "s3:GetBucketLocation", "tag:GetResources", "s3:GetMetricsConfiguration",
        "s3:GetBucketNotification", "cloudwatch:GetMetricStatistics", "s3:GetBucketVersioning",
        "s3:GetBucketPolicy", "s3:GetBucketWebsite", "s3:GetBucketAcl", "s3:GetReplicationConfiguration"}},
      {"AWS-EBS-003", {"ec2:DescribeVolumes", "ec2:DescribeTags"}},
      {"AWS-CWL-002", {"logs:DescribeLogGroups", "tag:GetResources", "cloudwatch:GetMetricStatistics"}},
      {"AWS-RDS-002", {"rds:DescribeDBInstances", "rds:ListTagsForResource"}},
      {"AWS-CT-001",
       {"cloudtrail:DescribeTrails", "cloudtrail:GetTrailStatus", "cloudtrail:ListTrails",
        "cloudtrail:GetEventSelectors", "cloudtrail:GetInsightSelectors", "cloudtrail:ListTags"}},
      {"AWS-RDS-003", {"rds:DescribeDBInstances", "rds:ListTagsForResource"}},
      {"AWS-EC2-005", {"ec2:DescribeInstances", "ec2:DescribeTags"}},
      // The function's own resource-based policies (its own, its aliases' and versions') name the callers
      // it keeps; its URLs are what a subscription or API destination calls.
      {"AWS-LAMBDA-001",
       {"lambda:ListFunctions", "tag:GetResources", "lambda:ListProvisionedConcurrencyConfigs",
        "cloudwatch:GetMetricStatistics", "lambda:GetPolicy", "lambda:ListAliases", "lambda:ListVersionsByFunction",
        "lambda:ListFunctionUrlConfigs", "lambda:ListTags"}},
      {"AWS-LAMBDA-003", {"lambda:ListFunctions", "tag:GetResources"}},
      {"AWS-DDB-001",
       {"dynamodb:ListTables", "dynamodb:DescribeTable", "dynamodb:ListTagsOfResource",
        "cloudwatch:GetMetricStatistics", "dynamodb:DescribeKinesisStreamingDestination"}},
      {"AWS-DDB-002",
       {"dynamodb:ListTables", "dynamodb:DescribeTable", "dynamodb:ListTagsOfResource",
        "application-autoscaling:DescribeScalableTargets"}},
      {"AWS-RS-001",
       {"redshift:DescribeClusters", "redshift:DescribeScheduledActions", "redshift:DescribeReservedNodes"}},
      {"AWS-RS-002", {"redshift:DescribeClusters", "cloudwatch:GetMetricStatistics", "cloudwatch:ListMetrics"}},
      {"AWS-ECS-001",
       {"ecs:ListClusters", "ecs:ListServices", "ecs:DescribeServices", "ecs:ListTagsForResource",
        "application-autoscaling:DescribeScalableTargets"}},
      {"AWS-ECS-002",
       {"ecs:ListClusters", "ecs:ListServices", "ecs:DescribeServices", "ecs:DescribeTaskDefinition",
        "ecs:ListTagsForResource"}},
      {"AWS-SM-001",
       {"sagemaker:ListNotebookInstances", "sagemaker:ListTags", "cloudwatch:GetMetricStatistics"}},
      {"AWS-SM-002",
       {"sagemaker:ListEndpoints", "sagemaker:DescribeEndpoint", "sagemaker:DescribeEndpointConfig",
        "sagemaker:ListTags", "cloudwatch:GetMetricStatistics"}},
      {"AWS-SM-003", {"sagemaker:ListApps", "sagemaker:DescribeApp"}},
      {"AWS-SM-004", {"sagemaker:ListTrainingJobs", "sagemaker:DescribeTrainingJob", "sagemaker:ListTags"}},
      {"AWS-BEDROCK-001",
       {"bedrock:ListProvisionedModelThroughputs", "bedrock:GetProvisionedModelThroughput",
        "bedrock:ListTagsForResource", "cloudwatch:GetMetricStatistics", "cloudwatch:ListMetrics"}},
      {"AWS-BEDROCK-002",
       {"bedrock:ListProvisionedModelThroughputs", "bedrock:ListFoundationModels",
        "bedrock:ListTagsForResource"}},
      // Provisioned throughputs and deployments serve a custom model (and carry its invocations).
      {"AWS-BEDROCK-003",
       {"bedrock:ListCustomModels", "bedrock:ListImportedModels", "bedrock:GetCustomModel",
        "bedrock:ListTagsForResource", "cloudwatch:GetMetricStatistics",
        "bedrock:ListProvisionedModelThroughputs", "bedrock:ListCustomModelDeployments"}},
      {"AWS-BEDROCK-004", {"cloudwatch:GetMetricStatistics", "cloudwatch:ListMetrics", "ce:GetCostAndUsage"}},
      {"AWS-BEDROCK-005", {"ce:GetCostAndUsage"}},
  };
  // Has to stay a return by reference. The index below takes addresses from what this call
  // returns, and a copy would be destroyed as soon as the index was built.
  return table;
}

// Finds a rule by exact, case-sensitive id and returns a pointer into the rule table, or nullptr
// when no row matches. For example "AWS-EIP-001" yields its two actions, while "AWS-LAMBDA-002"
// yields nullptr because the table goes from AWS-LAMBDA-001 to AWS-LAMBDA-003. The caller does not
// own the list and must not delete it.
const ActionList* find_rule_permissions(const std::string& rule_id) {
  // The index is built once, by the lambda, at the first lookup; later calls only read it, so a
  // lookup costs a map search instead of a walk over the rows. The lambda calls
  // rule_permission_table() itself, which completes the table before the index whatever the order
  // of static initialisation, and so also destroys it after the index at exit.
  static const std::map<std::string, const ActionList*> index = [] {
    std::map<std::string, const ActionList*> m;
    // The loop binds by reference, so &actions is the address of the list in the table itself;
    // binding by value would store the address of a loop variable. emplace keeps the first entry
    // for a key, so if an id were ever given two rows, lookups would see the earlier one only,
    // while a walk over the table would still see both.
    for (const auto& [id, actions] : rule_permission_table()) m.emplace(id, &actions);
    return m;
  }();
  auto it = index.find(rule_id);
  // Null means that the id has no row, which is different from a row with an empty action list:
  // that would come back as a valid pointer to an empty vector.
  return it == index.end() ? nullptr : it->second;
}

// For callers that treat an unlisted id as a mistake. The reference points into the static table,
// so a rule may hold on to it instead of copying the list.
const ActionList& rule_permissions(const std::string& rule_id) {
  if (const ActionList* actions = find_rule_permissions(rule_id)) return *actions;
  // The id goes into the message because a misspelt or newly added rule id is the likely cause,
  // and the exception may surface far from the rule that asked. Callers that expect unlisted ids
  // should use find_rule_permissions and test for null.
  throw std::out_of_range("No IAM permissions are listed for rule " + rule_id);
}

// The sums in the text are fixed wording, not computed: 3 calls at $0.01 give $0.03 and 5 give
// $0.05. A change in the number of Cost Explorer calls, in the price per request or in the rules
// named has to be carried into the string by hand.
const std::string& spend_probe_caveat() {
  static const std::string text =
      "Cost Explorer API calls cost $0.01 per request. DrossMark commitment mismatch rules (AWS-SP-001, "
      "AWS-RI-001, AWS-SP-002) make 3-5 CE calls per scan. Estimated cost: $0.03-$0.05 per scan.";
  return text;
}

// Kept apart from the rule rows, which do not repeat these two actions. A policy put together from
// rule rows alone would therefore lack them, so this list has to be added whichever rules are
// chosen.
const ActionList& common_permissions() {
  static const ActionList list = {"sts:GetCallerIdentity", "ec2:DescribeRegions"};
  return list;
}

// ListAccounts finds the member accounts and AssumeRole is what lets the scan enter one of them.
// Allowing sts:AssumeRole on the caller's side is only half of the grant: the role in the member
// account must also trust the caller.
const ActionList& org_permissions() {
  static const ActionList list = {"organizations:ListAccounts", "sts:AssumeRole"};
  return list;
}

// None of the rule rows names a pricing action, so access to the price list has to be granted
// through this list and not through any rule.
const ActionList& pricing_permissions() {
  static const ActionList list = {"pricing:GetProducts", "pricing:DescribeServices"};
  return list;
}

// The Athena actions follow the life of one query: start it, poll its execution until it ends,
// then fetch the results. The Glue actions are needed because Athena resolves the database, table
// and partitions through the Glue Data Catalog with the caller's permissions; without them a query
// fails even though it may be started.
const ActionList& cur_permissions() {
  // StopQueryExecution: a CUR query that times out is stopped instead of left running and billing.
  static const ActionList list = {"athena:StartQueryExecution",
                                  "athena:GetQueryExecution",
                                  "athena:GetQueryResults",
                                  "athena:StopQueryExecution",
                                  "glue:GetTable",
                                  "glue:GetDatabase",
                                  "glue:GetPartitions"};
  return list;
}

// The only list here with an action that writes data, s3:PutObject, so it should not be mixed into
// a policy meant to be read-only. In IAM, s3:ListBucket applies to the bucket's ARN while
// PutObject and GetObject apply to the ARNs of its objects, so a policy limited to one bucket
// needs both resource forms.
const ActionList& bucket_vault_permissions() {
  static const ActionList list = {"s3:PutObject", "s3:GetObject", "s3:ListBucket"};
  return list;
}

// The two Lambda actions also stand in the AWS-LAMBDA-001 row. They are repeated so that this list
// is complete when that rule is not selected; code that joins the lists has to expect duplicates.
const ActionList& ingestion_permissions() {
  static const ActionList list = {"cost-optimization-hub:ListRecommendations",
                                  "cost-optimization-hub:GetRecommendation",
                                  "compute-optimizer:GetEC2InstanceRecommendations",
                                  "compute-optimizer:GetEBSVolumeRecommendations",
                                  "compute-optimizer:GetLambdaFunctionRecommendations",
                                  "compute-optimizer:GetECSServiceRecommendations",
                                  "compute-optimizer:GetEnrollmentStatus",
                                  "lambda:ListFunctions",
                                  "lambda:ListProvisionedConcurrencyConfigs"};
  return list;
}

// The IAM prefix of the Resource Groups Tagging API is "tag". Several rule rows, AWS-S3-001 among
// them, already carry this action, so it too can turn up twice in a joined list.
const ActionList& tagging_permissions() {
  static const ActionList list = {"tag:GetResources"};
  return list;
}

// One read from each of fourteen services, sorted by service prefix, and each asks about the
// account or the service at large instead of a named resource, so it can be sent without knowing
// what the account contains. None of these actions appears in a rule row: granting only the rules'
// actions would make a probe fail for lack of permission, which says nothing about whether the
// organization closed the service.
const ActionList& probe_permissions() {
  static const ActionList list = {"autoscaling:DescribeAccountLimits",
                                  "cloudformation:DescribeAccountLimits",
                                  "dynamodb:DescribeLimits",
                                  "ec2:DescribeAccountAttributes",
                                  "ecs:ListAccountSettings",
                                  "elasticmapreduce:GetBlockPublicAccessConfiguration",
                                  "glue:GetDataCatalogEncryptionSettings",
                                  "iot:GetIndexingConfiguration",
                                  "kafka:GetCompatibleKafkaVersions",
                                  "lambda:GetAccountSettings",
                                  "logs:DescribeQueryDefinitions",
                                  "rds:DescribeAccountAttributes",
                                  "sagemaker:GetSagemakerServicecatalogPortfolioStatus",
                                  "sns:GetSMSAttributes"};
  return list;
}

// The union of the five AWS-BEDROCK rows with duplicates removed: eleven actions, the last of them
// ce:GetCostAndUsage from AWS-BEDROCK-004 and AWS-BEDROCK-005. It is maintained by hand, so an
// action added to one of those rows has to be added here as well, or the two will disagree.
const ActionList& bedrock_permissions() {
  static const ActionList list = {"bedrock:ListProvisionedModelThroughputs",
                                  "bedrock:GetProvisionedModelThroughput",
                                  "bedrock:ListFoundationModels",
                                  "bedrock:ListCustomModels",
                                  "bedrock:ListImportedModels",
                                  "bedrock:GetCustomModel",
                                  "bedrock:ListCustomModelDeployments",
                                  "bedrock:ListTagsForResource",
                                  "cloudwatch:GetMetricStatistics",
                                  "cloudwatch:ListMetrics",
                                  "ce:GetCostAndUsage"};
  return list;
}

}  // namespace drossmark::providers::aws::access_grants
