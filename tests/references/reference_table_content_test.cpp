// What the embedded reference table holds, type by type: a field that holds a type names it; what a
// recommendation, a policy's principals, a referrer's own identity or a setting of the same name is
// about names nothing; listings that take a scope read every scope.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "drossmark/references/source_table.hpp"
#include "drossmark/util/embedded.hpp"
#include "drossmark/util/json.hpp"

namespace drossmark::references {
namespace {

const Json& raw_table() {
  static const Json doc = [] {
    auto text = drossmark::embedded::get("data/reference_sources.json");
    if (!text) throw std::runtime_error("data/reference_sources.json is not embedded");
    return Json::parse(*text);
  }();
  return doc;
}

// The fields of every source (service, operation) with this path.
std::vector<const SourceField*> fields_at(const std::string& service, const std::string& operation,
                                          const std::string& path) {
  std::vector<const SourceField*> out;
  for (const auto& s : source_table()->sources)
    if (s.service == service && s.operation == operation)
      for (const auto& f : s.fields)
        if (f.path == path) out.push_back(&f);
  return out;
}

bool service_names(const std::string& service, ResourceType type) {
  for (const auto& s : source_table()->sources)
    if (s.service == service && s.can_name(type)) return true;
  return false;
}

TEST(ReferenceTableContent, FieldsThatHoldATypeNameIt) {
  struct Row {
    const char* service;
    const char* operation;
    const char* path;
    ResourceType type;
  };
  const std::vector<Row> rows = {
      {"sns", "ListSubscriptions", "Subscriptions[].Endpoint", ResourceType::FUNCTION},
      {"events", "ListTargetsByRule", "Targets[].Arn", ResourceType::FUNCTION},
      {"events", "ListTargetsByRule", "Targets[].RunCommandParameters.RunCommandTargets[].Values[]",
       ResourceType::INSTANCE},
      {"apigateway", "GetResources", "items[].resourceMethods{}.methodIntegration.uri", ResourceType::FUNCTION},
      {"apigateway", "GetAuthorizers", "items[].authorizerUri", ResourceType::FUNCTION},
      {"apigatewayv2", "GetIntegrations", "Items[].IntegrationUri", ResourceType::FUNCTION},
      {"cognito-idp", "DescribeUserPool", "UserPool.LambdaConfig.PreSignUp", ResourceType::FUNCTION},
      {"pipes", "ListPipes", "Pipes[].Enrichment", ResourceType::FUNCTION},
      {"codebuild", "BatchGetProjects", "projects[].vpcConfig.securityGroupIds[]", ResourceType::SECURITY_GROUP},
      {"codebuild", "BatchGetProjects", "projects[].environment.image", ResourceType::REPOSITORY},
      {"codebuild", "BatchGetProjects", "projects[].logsConfig.cloudWatchLogs.groupName", ResourceType::LOG_GROUP},
      {"config", "DescribeConfigRules", "ConfigRules[].Source.SourceIdentifier", ResourceType::FUNCTION},
      {"emr", "DescribeCluster", "Cluster.LogUri", ResourceType::BUCKET},
      {"emr", "DescribeCluster", "Cluster.CustomAmiId", ResourceType::IMAGE},
      {"batch", "DescribeComputeEnvironments",
       "computeEnvironments[].computeResources.ec2Configuration[].imageIdOverride", ResourceType::IMAGE},
      {"elasticbeanstalk", "DescribeApplicationVersions", "ApplicationVersions[].SourceBundle.S3Bucket",
       ResourceType::BUCKET},
      {"ssm", "GetParameters", "Parameters[].Value", ResourceType::IMAGE},
      {"ec2", "DescribeLaunchTemplateVersions", "LaunchTemplateVersions[].LaunchTemplateData.ImageId",
       ResourceType::IMAGE},
      {"cloudfront", "GetDistribution", "Distribution.DistributionConfig.Origins.Items[].DomainName",
       ResourceType::BUCKET},
      {"cloudfront", "GetDistribution", "Distribution.DistributionConfig.Origins.Items[].DomainName",
       ResourceType::LOAD_BALANCER},
      {"athena", "GetWorkGroup", "WorkGroup.Configuration.ResultConfiguration.OutputLocation", ResourceType::BUCKET},
      {"logs", "DescribeSubscriptionFilters", "subscriptionFilters[].destinationArn", ResourceType::FUNCTION},
      {"ecs", "DescribeTaskDefinition", "taskDefinition.containerDefinitions[].logConfiguration.options.awslogs-group",
       ResourceType::LOG_GROUP},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.service) + " " + r.operation + " " + r.path + " " + to_text(r.type));
    const auto found = fields_at(r.service, r.operation, r.path);
    ASSERT_FALSE(found.empty());
    bool names = false;
    for (const auto* f : found) names = names || f->names(r.type);
    EXPECT_TRUE(names);
  }
}

TEST(ReferenceTableContent, WhatIsAboutAResourceOrIsAReferrersOwnNamesNothing) {
  const auto& sources = source_table()->sources;
  for (const auto& s : sources) {
    SCOPED_TRACE(s.name());
    // A recommendation or finding about a volume does not use it; nor does a web ACL's own ARN.
    EXPECT_NE(s.service, "compute-optimizer");
    EXPECT_NE(s.service, "guardduty");
    // Resource policies say who may use the resource, not what it uses.
    EXPECT_FALSE(s.service == "s3" && s.operation == "GetBucketPolicy");
    EXPECT_FALSE(s.service == "lambda" && s.operation == "GetPolicy");
    for (const auto& f : s.fields) {
      // A web ACL's own ARN is its identity (its logging destinations are read).
      EXPECT_EQ(f.path.find("WebACL"), std::string::npos) << s.name() << " " << f.path;
      // A listener's SSL policy is a name of a policy, no resource.
      EXPECT_EQ(f.path.find("SslPolicy"), std::string::npos) << f.path;
      // A trust policy names who may take a role.
      EXPECT_EQ(f.path.find("AssumeRolePolicyDocument"), std::string::npos) << f.path;
    }
  }
  // Identity policies name what a workload reads, writes or invokes, never what it runs on.
  for (const auto& s : sources) {
    if (s.service != "iam") continue;
    for (const auto type : {ResourceType::SECURITY_GROUP, ResourceType::IMAGE, ResourceType::SNAPSHOT,
                            ResourceType::INSTANCE, ResourceType::VOLUME, ResourceType::NAT_GATEWAY})
      EXPECT_FALSE(s.can_name(type)) << s.name() << " " << to_text(type);
    EXPECT_TRUE(s.can_name(ResourceType::BUCKET)) << s.name();
  }
  // Tables and endpoints of other services share the member names of DynamoDB's and SageMaker's.
  for (const char* service : {"timestream-write", "timestream-query", "s3tables", "sesv2"})
    EXPECT_FALSE(service_names(service, ResourceType::TABLE)) << service;
  // A generic ARN of a service that invokes nothing names no type; CloudFront Functions are no Lambda.
  EXPECT_TRUE(fields_at("cloudfront", "ListFunctions", "FunctionList.Items[].FunctionMetadata.FunctionARN").empty());
  EXPECT_FALSE(service_names("managedblockchain", ResourceType::SECURITY_GROUP));
}

// (What values handed to code and free text name is shown on real answers: reference_map_forms_test.)
TEST(ReferenceTableContent, EveryFieldSaysWhyAndIamDocumentsAreDecoded) {
  for (const auto& s : raw_table()["sources"])
    for (const auto& f : s["fields"]) {
      EXPECT_FALSE(f.value("reason", "").empty()) << s["service"] << " " << s["operation"] << " " << f["path"];
      if (s["service"] == "iam" && f["kind"] == "document") {
        EXPECT_EQ(f.value("decode", ""), "url") << f["path"];
      }
    }
}

TEST(ReferenceTableContent, ListingsThatTakeAScopeReadEveryScope) {
  bool buses = false, versions = false;
  for (const auto& s : source_table()->sources) {
    if (s.service == "events" && s.operation == "ListTargetsByRule" && s.follows) {
      EXPECT_EQ(s.follows->operation, "ListRules");
      ASSERT_TRUE(s.follows->follows);
      EXPECT_EQ(s.follows->follows->operation, "ListEventBuses");
      EXPECT_EQ(s.follows->follows->bind, Json({{"EventBusName", "Name"}}));
      buses = true;
    }
    if (s.service == "stepfunctions" && s.operation == "DescribeStateMachine" && s.follows &&
        s.follows->operation == "ListStateMachineVersions") {
      ASSERT_TRUE(s.follows->follows);
      EXPECT_EQ(s.follows->follows->operation, "ListStateMachines");
      versions = true;
    }
  }
  EXPECT_TRUE(buses);
  EXPECT_TRUE(versions);
  // Every published version of every function in the one listing, not a read per function.
  bool function_versions = false;
  for (const auto& s : source_table()->sources) {
    EXPECT_FALSE(s.service == "lambda" && s.operation == "ListVersionsByFunction");
    if (s.service == "lambda" && s.operation == "ListFunctions") {
      EXPECT_EQ(s.input, Json({{"FunctionVersion", "ALL"}}));
      function_versions = true;
    }
  }
  EXPECT_TRUE(function_versions);
}

}  // namespace
}  // namespace drossmark::references
