#include "drossmark/references/iam_actions.hpp"

#include <gtest/gtest.h>

#include <tuple>

#include "aws/api.hpp"
#include "drossmark/references/reference_map.hpp"
#include "drossmark/references/source_table.hpp"

namespace drossmark::references {
namespace {

// The actions an identity is told it lacks: the map's reads by their table's action, other reads as
// written, S3's renamed ones by their IAM name.
TEST(IamActionOf, NamesTheActionBehindEachRead) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ec2:DescribeTags", "ec2:DescribeTags"},
      {"s3:ListBuckets", "s3:ListAllMyBuckets"},
      {"s3:GetBucketReplication", "s3:GetReplicationConfiguration"},
      {"apigateway:GetRestApis", "apigateway:GET"},
      {"amp:ListScrapers", "aps:ListScrapers"},
      {"not an operation", ""},
      {":Describe", ""},
  };
  for (const auto& [operation, action] : cases) EXPECT_EQ(iam_action_of(operation), action) << operation;
  EXPECT_EQ(iam_actions_of({"s3:ListBuckets", "ec2:DescribeTags", "s3:ListBuckets", "bad"}),
            (std::vector<std::string>{"ec2:DescribeTags", "s3:ListAllMyBuckets"}));
}

// IAM's names where they are not the model's, each as the Service Authorization Reference's page for
// the service writes it: the action the program prints for an identity to be granted must be one IAM
// knows. And every action the reference table prints under a name other than its operation's comes from
// the table of IAM's names (or a service whose actions are HTTP methods), never from a guess.
TEST(IamActionFor, HoldsToIamsServiceAuthorizationReference) {
  const std::vector<std::tuple<std::string, std::string, std::string>> reference = {
      {"neptunedata", "GetMLEndpoint", "neptune-db:GetMLEndpointStatus"},
      {"neptunedata", "ListMLEndpoints", "neptune-db:ListMLEndpoints"},
      {"s3", "ListBuckets", "s3:ListAllMyBuckets"},
      {"s3", "HeadBucket", "s3:ListBucket"},
      {"s3", "ListObjectVersions", "s3:ListBucketVersions"},
      {"s3", "GetBucketNotificationConfiguration", "s3:GetBucketNotification"},
      {"cloudwatch", "GetMetricData", "cloudwatch:GetMetricData"},
      {"resourcegroupstaggingapi", "GetResources", "tag:GetResources"},
      {"stepfunctions", "ListStateMachines", "states:ListStateMachines"},
      // The Chime SDK's clients sign as "chime", and IAM names their actions so.
      {"chime-sdk-identity", "ListAppInstances", "chime:ListAppInstances"},
      {"chime-sdk-messaging", "ListChannelFlows", "chime:ListChannelFlows"},
      {"chime-sdk-media-pipelines", "ListMediaPipelines", "chime:ListMediaPipelines"},
      {"elbv2", "DescribeLoadBalancers", "elasticloadbalancing:DescribeLoadBalancers"},
      {"mwaa", "ListEnvironments", "airflow:ListEnvironments"},
      {"opensearch", "DescribeDomain", "es:DescribeDomain"},
      {"emr", "ListClusters", "elasticmapreduce:ListClusters"},
      {"apigatewayv2", "GetApis", "apigateway:GET"},
      // API Gateway's management reads are HTTP methods; execute-api is for calling the APIs.
      {"apigateway", "GetRestApis", "apigateway:GET"},
      {"apigateway", "GetStages", "apigateway:GET"},
      // S3's operations IAM names otherwise (or as a bucket-level action).
      {"s3", "ListObjects", "s3:ListBucket"},
      {"s3", "ListObjectsV2", "s3:ListBucket"},
      {"s3", "ListMultipartUploads", "s3:ListBucketMultipartUploads"},
      {"s3", "ListParts", "s3:ListMultipartUploadParts"},
      {"s3", "GetObject", "s3:GetObject"},
      {"s3", "HeadObject", "s3:GetObject"},
      {"s3", "GetBucketLocation", "s3:GetBucketLocation"},
      {"s3", "GetBucketPolicyStatus", "s3:GetBucketPolicyStatus"},
      {"s3", "GetBucketOwnershipControls", "s3:GetBucketOwnershipControls"},
      {"s3", "GetBucketLifecycleConfiguration", "s3:GetLifecycleConfiguration"},
      {"s3", "GetBucketReplication", "s3:GetReplicationConfiguration"},
      {"s3", "GetBucketEncryption", "s3:GetEncryptionConfiguration"},
      {"s3", "GetBucketIntelligentTieringConfiguration", "s3:GetIntelligentTieringConfiguration"},
      {"s3", "ListBucketIntelligentTieringConfigurations", "s3:GetIntelligentTieringConfiguration"},
      {"s3", "GetBucketAnalyticsConfiguration", "s3:GetAnalyticsConfiguration"},
      {"s3", "ListBucketAnalyticsConfigurations", "s3:GetAnalyticsConfiguration"},
      {"s3", "GetBucketInventoryConfiguration", "s3:GetInventoryConfiguration"},
      {"s3", "ListBucketInventoryConfigurations", "s3:GetInventoryConfiguration"},
      {"s3", "GetBucketMetricsConfiguration", "s3:GetMetricsConfiguration"},
      {"s3", "ListBucketMetricsConfigurations", "s3:GetMetricsConfiguration"},
      {"s3", "GetBucketCors", "s3:GetBucketCORS"},
      {"s3", "GetPublicAccessBlock", "s3:GetBucketPublicAccessBlock"},
      {"s3control", "ListAccessPoints", "s3:ListAccessPoints"},
      {"s3control", "ListMultiRegionAccessPoints", "s3:ListMultiRegionAccessPoints"},
      // Lambda's reads keep their names.
      {"lambda", "ListFunctions", "lambda:ListFunctions"},
      {"lambda", "GetFunctionConfiguration", "lambda:GetFunctionConfiguration"},
      {"lambda", "ListVersionsByFunction", "lambda:ListVersionsByFunction"},
      // Services whose IAM prefix is neither their client name nor always their operation's.
      {"logs", "DescribeLogGroups", "logs:DescribeLogGroups"},
      {"logs", "ListTagsLogGroup", "logs:ListTagsLogGroup"},
      {"ce", "GetCostAndUsage", "ce:GetCostAndUsage"},
      {"ce", "GetSavingsPlansUtilizationDetails", "ce:GetSavingsPlansUtilizationDetails"},
      {"savingsplans", "DescribeSavingsPlans", "savingsplans:DescribeSavingsPlans"},
      {"route53", "ListHostedZones", "route53:ListHostedZones"},
      {"route53", "ListResourceRecordSets", "route53:ListResourceRecordSets"},
      {"tagging", "GetResources", "tag:GetResources"},
      {"elb", "DescribeLoadBalancers", "elasticloadbalancing:DescribeLoadBalancers"},
      {"elb", "DescribeInstanceHealth", "elasticloadbalancing:DescribeInstanceHealth"},
      {"elbv2", "DescribeTargetHealth", "elasticloadbalancing:DescribeTargetHealth"},
      {"elasticloadbalancing", "DescribeTargetGroups", "elasticloadbalancing:DescribeTargetGroups"},
      {"es", "DescribeElasticsearchDomain", "es:DescribeElasticsearchDomain"},
      {"opensearch", "ListDomainNames", "es:ListDomainNames"},
      {"opensearchserverless", "ListVpcEndpoints", "aoss:ListVpcEndpoints"},
      {"stepfunctions", "DescribeStateMachine", "states:DescribeStateMachine"},
      {"states", "ListStateMachines", "states:ListStateMachines"},
      {"scheduler", "ListSchedules", "scheduler:ListSchedules"},
      {"pipes", "ListPipes", "pipes:ListPipes"},
      {"monitoring", "GetMetricStatistics", "cloudwatch:GetMetricStatistics"},
      {"sts", "GetCallerIdentity", "sts:GetCallerIdentity"},
  };
  for (const auto& [service, operation, action] : reference)
    EXPECT_EQ(iam_action_for(service, operation), action) << service << " " << operation;

  const IamNames& names = iam_names();
  const auto named = [&](const std::string& service, const std::string& operation,
                         const std::string& action) {
    for (const auto& r : names.renamed)
      if (r.service == service && r.operation == operation) return r.iam_action == action;
    for (const auto& h : names.http_method_services)
      if (h.service == service) return true;
    return false;
  };
  const auto check = [&](const std::string& service, const std::string& operation,
                         const std::string& action) {
    const std::string name = action.substr(action.find(':') + 1);
    if (name != operation) {
      EXPECT_TRUE(named(service, operation, action)) << service << ":" << operation << " -> " << action;
    }
    EXPECT_NE(action, "neptune-db:GetMLEndpoint");
  };
  // Each listing a source follows, at every level and of whatever service, is granted under the name this
  // program gives its read (a listing of another service is signed as that service's model says).
  std::size_t checked = 0;
  for (const auto& source : source_table()->sources) {
    check(source.service, source.operation, source.iam_action);
    std::string service = source.service;
    for (const SourceFollow* follow = source.follows ? &*source.follows : nullptr; follow;
         follow = follow->follows.get()) {
      if (!follow->service.empty()) service = follow->service;
      check(service, follow->operation, follow->iam_action);
      EXPECT_EQ(follow->iam_action, iam_action_for(service, follow->operation))
          << source.service << ":" << source.operation << " follows " << service << ":" << follow->operation;
    }
    ++checked;
  }
  EXPECT_GT(checked, 100u);
}

// What a refusal is told as, from AWS's messages as AWS writes them: the reason a message gives decides
// whether a grant in the identity's policy ends it; a message without one (S3's "Access Denied", EC2's
// encoded form, STS and older services' "is not authorized to perform") is told as unexplained, never as
// a missing grant. Errors that are no refusal (throttling, an expired token, a service not subscribed)
// are no refusal at all.
TEST(Refusals, EachFormOfAwsMessageIsToldAsWhatItSays) {
  const std::string who = "User: arn:aws:sts::111122223333:assumed-role/Drossmark/scan is not authorized to perform: ";
  struct Case {
    const char* form;
    std::string code, message, refusal;
    RefusalKind kind;
  };
  const std::vector<Case> cases = {
      {"S3 without a reason", "AccessDenied", "Access Denied", "", RefusalKind::UNEXPLAINED},
      {"S3, the bucket's policy denies", "AccessDenied",
       who + "s3:ListBucketVersions on resource: \"arn:aws:s3:::locked-lake\" with an explicit deny in a "
             "resource-based policy",
       "explicit deny in a resource-based policy", RefusalKind::BY_RESOURCE},
      {"S3, another account's bucket allows nobody", "AccessDenied",
       who + "s3:GetBucketPolicy on resource: \"arn:aws:s3:::their-lake\" because no resource-based policy "
             "allows the s3:GetBucketPolicy action",
       "no resource-based policy allows it", RefusalKind::BY_RESOURCE},
      {"a JSON service, no grant", "AccessDeniedException",
       who + "sagemaker:ListEndpoints on resource: arn:aws:sagemaker:us-east-1:111122223333:endpoint/* because "
             "no identity-based policy allows the sagemaker:ListEndpoints action",
       "no identity-based policy allows it", RefusalKind::NOT_GRANTED},
      {"a service control policy", "AccessDeniedException",
       who + "sagemaker:ListEndpoints on resource: arn:aws:sagemaker:us-east-1:111122223333:endpoint/* with an "
             "explicit deny in a service control policy",
       "explicit deny in a service control policy", RefusalKind::DENIED},
      {"an explicit deny in the identity's policy", "AccessDenied",
       who + "iam:ListRoles on resource: arn:aws:iam::111122223333:role/ with an explicit deny in an "
             "identity-based policy",
       "explicit deny in an identity-based policy", RefusalKind::DENIED},
      {"a permissions boundary", "AccessDenied",
       who + "iam:ListRoles on resource: arn:aws:iam::111122223333:role/ because no permissions boundary allows "
             "the iam:ListRoles action",
       "no permissions boundary allows it", RefusalKind::DENIED},
      {"a resource control policy", "AccessDenied",
       who + "s3:GetBucketPolicy on resource: \"arn:aws:s3:::lake\" with an explicit deny in a resource control "
             "policy",
       "explicit deny in a resource control policy", RefusalKind::DENIED},
      {"a VPC endpoint policy", "AccessDenied",
       who + "s3:ListBucket on resource: \"arn:aws:s3:::lake\" because no VPC endpoint policy allows the "
             "s3:ListBucket action",
       "no VPC endpoint policy allows it", RefusalKind::DENIED},
      {"EC2's encoded form", "UnauthorizedOperation",
       "You are not authorized to perform this operation. Encoded authorization failure message: 4Xl9Q-example",
       "", RefusalKind::UNEXPLAINED},
      {"EC2 with a reason", "UnauthorizedOperation",
       "You are not authorized to perform this operation. " + who +
           "ec2:DescribeVolumes because no identity-based policy allows the ec2:DescribeVolumes action. Encoded "
           "authorization failure message: 4Xl9Q-example",
       "no identity-based policy allows it", RefusalKind::NOT_GRANTED},
      {"SNS", "AuthorizationError",
       who + "SNS:ListTopics on resource: arn:aws:sns:us-east-1:111122223333:* because no identity-based policy "
             "allows the SNS:ListTopics action",
       "no identity-based policy allows it", RefusalKind::NOT_GRANTED},
      {"STS, a role's trust policy or the caller's", "AccessDenied",
       "User: arn:aws:iam::111122223333:user/scan is not authorized to perform: sts:AssumeRole on resource: "
       "arn:aws:iam::444455556666:role/OrganizationAccountAccessRole",
       "", RefusalKind::UNEXPLAINED},
      {"an older service's form", "AccessDeniedException",
       who + "dynamodb:ListTables on resource: arn:aws:dynamodb:us-east-1:111122223333:table/*", "",
       RefusalKind::UNEXPLAINED},
      {"a 403 without an error document", "Forbidden", "", "", RefusalKind::UNEXPLAINED},
      {"throttled", "ThrottlingException", "Rate exceeded", "", RefusalKind::NONE},
      {"an expired token", "ExpiredToken", "The security token included in the request is expired", "",
       RefusalKind::NONE},
      {"a service the account has not subscribed to", "OptInRequired",
       "You are not subscribed to this service. Please go to http://aws.amazon.com to subscribe.", "",
       RefusalKind::NONE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    EXPECT_EQ(refusal_of(c.message), c.refusal);
    // As a failed read records it and the summary reads it back.
    const auto [code, refusal] = split_failure_name(failure_name(::aws::ServiceError(c.code, c.message, 403, "Op")));
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(refusal, c.refusal);
    EXPECT_EQ(refusal_kind(code, refusal), c.kind);
  }
  // A read the map or a rule recorded as a resource's own refusal.
  EXPECT_EQ(refusal_kind(REFUSED_BY_RESOURCE, ""), RefusalKind::BY_RESOURCE);
}

}  // namespace
}  // namespace drossmark::references
