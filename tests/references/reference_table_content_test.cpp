// What the embedded reference table holds, type by type: a field that holds a type names it; what a
// recommendation, a policy's principals, a referrer's own identity or a setting of the same name is
// about names nothing; listings that take a scope read every scope.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "drossmark/core/shared_reads.hpp"
#include "drossmark/references/reference_map.hpp"
#include "drossmark/references/source_table.hpp"
#include "drossmark/util/embedded.hpp"
#include "drossmark/util/json.hpp"
#include "support/fake_aws.hpp"
#include "support/references_support.hpp"

namespace drossmark::references {
namespace {

// Parses the embedded JSON once, on the first call, and hands out the same document after that. If
// the resource is missing the initialiser throws, so the static stays uninitialised, the calling
// test fails with the message, and a later call tries again. The tests use this raw form only for
// keys they check as written in the JSON ("reason", "kind", "decode"); for the rest they go
// through source_table().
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
  // Collects across all sources because one service and operation may stand in the table more than
  // once, for instance when the same describe call follows two different listings. The result
  // holds pointers into the table's own entries, not copies, so it must not outlive the table. It
  // is empty both when the operation has no source and when its sources lack the path, so an
  // emptiness check passes in either case.
  std::vector<const SourceField*> out;
  for (const auto& s : source_table()->sources)
    if (s.service == service && s.operation == operation)
      for (const auto& f : s.fields)
        if (f.path == path) out.push_back(&f);
  return out;
}

// Asks whether one source of the service, whatever its operation, has a field that can name this
// type, and stops at the first that does. A service without a source in the table also gives
// false, so a negative expectation holds both for "not read at all" and for "read, but not for
// this type".
bool service_names(const std::string& service, ResourceType type) {
  for (const auto& s : source_table()->sources)
    if (s.service == service && s.can_name(type)) return true;
  return false;
}

// A source of the embedded table, answering as AWS writes its answer (and its listings' answers), names
// the candidate: read through the reference map, with every other source of the table answering empty.
struct Answer {
  // Service and operation together are the key under which the fake client is scripted, so both
  // must be spelled exactly as the reference table spells them. With a different spelling the
  // scripted answer is not the one the map receives, and the case fails for want of a reference.
  const char* service;
  const char* operation;
  // Kept as text and parsed when the case runs, so malformed JSON surfaces as an exception in the
  // test that uses the case. Several cases can point at the same literal, because parsing makes a
  // new document each time.
  const char* json;
};
// One row of the table-driven tests: the AWS answers to script, the resource that is asked about,
// and the one field that has to be reported as the reason. A row usually scripts a whole chain,
// first the listing and then the reads made for its items, because a read made per item is asked
// only when the listing above it returned an item.
struct NamingCase {
  // Goes into SCOPED_TRACE, so a failure inside the shared helper tells which row it came from.
  // Without it, failures would point at the helper's own lines, which are the same for all rows.
  const char* what;
  // Has to hold the listings as well as the read with the expected field. If the rule listing were
  // left out of an event target row, for example, the baseline's empty listing would stand, no
  // targets would be asked for, and the candidate would come out unused.
  std::vector<Answer> answers;
  // The resource as the scan knows it: a type and an id, and where needed an ARN and aliases. The
  // answers name resources in different forms, so a row works only if the candidate carries the
  // form its answer uses, such as the DNS name of a load balancer in the aliases.
  Candidate candidate;
  const char* field;  // "service:Operation path", as the map tells the reference
};

// The account that owns the candidates; the same digits stand in the ARNs, registry hosts and
// owner fields of the answers. The reference map is constructed with it, and the Storage Lens test
// expects it back as the AccountId parameter of a request, so a change here has to be made in the
// JSON texts too.
constexpr const char* ACCOUNT = "111122223333";

// Runs one row from scratch: a new fake, the empty baseline, the row's answers, then one usage
// question to the reference map. It makes two checks, first that the verdict is USED and then that
// the expected field is given as a reason. The second is needed because a candidate may also be
// named by another field of the same answers, which would give the right verdict for the wrong
// reason.
void expect_named(const NamingCase& c) {
  SCOPED_TRACE(c.what);
  auto aws = std::make_shared<testing::FakeAws>();
  // Must run before the row's own answers are set, because it gives the other sources of the table
  // an empty answer. Without this baseline those reads would have nothing to return, and the
  // verdict would depend on them instead of on the row.
  testing::script_no_references(*aws);
  // Replaces the empty baseline for just the operations of this row. Swapping this loop with the
  // baseline above would let the empty answers win, and the expected field would then hold
  // nothing.
  for (const auto& a : c.answers) aws->on(a.service, a.operation, Json::parse(a.json));
  // A new SharedReads for each row, so an answer read for one row cannot serve the next, which
  // scripts the same operations with other content. It is declared before the map is built and
  // therefore outlives the temporary map that is given a reference to it.
  core::SharedReads reads;
  auto session = aws->session("us-east-1");
  // The map is a temporary that lives just for this expression; the usage it returns is kept by
  // value and examined below. The region passed here is the one the session was opened for, so
  // these rows cover references found from the candidate's own region.
  const Usage usage = ReferenceMap(*session, ACCOUNT, reads).usage("us-east-1", c.candidate);
  // On failure this prints the reads that could not be completed. That separates the two ways to
  // miss: a text here means a read failed or was refused, while an empty list means the reads went
  // through and the value was not recognised.
  EXPECT_EQ(usage.verdict(), Verdict::USED) << ::testing::PrintToString(usage.unread_texts());
  // Set when one blocking text has the expected field in brackets, closed either by ")" or by ": "
  // and the value. For "events:ListTargetsByRule Targets[].Arn" the text must contain
  // "(events:ListTargetsByRule Targets[].Arn)" or "(events:ListTargetsByRule Targets[].Arn: ". The
  // closing characters matter: a search for the bare path would also accept a longer path that
  // merely starts the same way.
  bool told = false;
  // A value handed to code is told with what of it was taken as the use: "(<field>: <value>)".
  for (const auto& text : usage.blocking_texts())
    told = told || text.find(std::string("(") + c.field + ")") != std::string::npos ||
           text.find(std::string("(") + c.field + ": ") != std::string::npos;
  // Prints the reasons that were given, so a path renamed in the table can be told from a value
  // that was not matched at all: in the first case the list shows the new path, in the second it
  // is empty or names other fields.
  EXPECT_TRUE(told) << "no reference from " << c.field << " in " << ::testing::PrintToString(usage.blocking_texts());
}

// The listing that must come before any target answer: targets are asked for per rule, so without
// one rule here the scripted targets would never be read. It is shared by the Lambda target row
// and the Run Command row of a later test, and sits on the default event bus.
const char* const RULE = R"J({"Rules": [{"Name": "nightly", "Arn": "arn:aws:events:us-east-1:111122223333:rule/nightly",
  "EventBusName": "default", "State": "ENABLED", "ScheduleExpression": "cron(0 3 * * ? *)"}]})J";

// Each row is a realistic answer with its ordinary neighbours (names, states, other ARNs) left in,
// so that the expected field has to be picked out from among values that also look like
// identifiers. The last element of a row is the path the table must report; a "[]" in it stands
// for the elements of a list, so "Subscriptions[].Endpoint" is the Endpoint of some entry in
// Subscriptions.
TEST(ReferenceTableContent, AnAnswerAsAwsWritesItNamesTheResourceItsFieldHolds) {
  // The rows for this function give its full ARN as a plain string value, at depths from a
  // top-level list entry to a channel flow's nested processor configuration. Forms where the ARN
  // is wrapped in a longer URI are covered by a separate test with its own function.
  const Candidate notify{.type = ResourceType::FUNCTION, .id = "notify",
                         .arn = "arn:aws:lambda:us-east-1:111122223333:function:notify"};
  // Has no ARN because the answers hold bare image ids. Four services name it: a cluster's custom
  // AMI, a compute environment's override, a launch template version and an SSM parameter whose
  // data type marks its value as an image.
  const Candidate ami{.type = ResourceType::IMAGE, .id = "ami-0a1b2c3d4e5f60718"};
  const Candidate logs_bucket{.type = ResourceType::BUCKET, .id = "app-logs-111122223333",
                              .arn = "arn:aws:s3:::app-logs-111122223333"};
  // Rows with a candidate of their own show what aliases are for. The build image is
  // "111122223333.dkr.ecr.us-east-1.amazonaws.com/builder:2024-06" while the alias ends at
  // "/builder", so the tag must not prevent a match. The load balancer is found by its DNS name
  // alone, because a custom origin carries neither its ARN nor its name as a separate value. The
  // S3 origin stands in both the listing and the full distribution, and the row asks for the
  // latter's path.
  const std::vector<NamingCase> cases = {
      {"a topic's lambda subscription invokes the function",
       {{"sns", "ListSubscriptions", R"J({"Subscriptions": [{"SubscriptionArn":
          "arn:aws:sns:us-east-1:111122223333:alerts:6b0e71bd-7e97-4d97-80ce-4a0994e55286", "Owner": "111122223333",
          "Protocol": "lambda", "Endpoint": "arn:aws:lambda:us-east-1:111122223333:function:notify",
          "TopicArn": "arn:aws:sns:us-east-1:111122223333:alerts"}]})J"}},
       notify, "sns:ListSubscriptions Subscriptions[].Endpoint"},
      {"a rule's target invokes the function",
       {{"events", "ListRules", RULE},
        {"events", "ListTargetsByRule", R"J({"Targets": [{"Id": "1",
          "Arn": "arn:aws:lambda:us-east-1:111122223333:function:notify"}]})J"}},
       notify, "events:ListTargetsByRule Targets[].Arn"},
      {"an HTTP API's integration invokes the function its URI names",
       {{"apigatewayv2", "GetApis", R"J({"Items": [{"ApiId": "a1b2c3d4e5", "Name": "orders", "ProtocolType": "HTTP"}]})J"},
        {"apigatewayv2", "GetIntegrations", R"J({"Items": [{"IntegrationId": "abc1234", "IntegrationType": "AWS_PROXY",
          "IntegrationUri": "arn:aws:lambda:us-east-1:111122223333:function:notify",
          "PayloadFormatVersion": "2.0"}]})J"}},
       notify, "apigatewayv2:GetIntegrations Items[].IntegrationUri"},
      {"a user pool's pre sign-up trigger invokes the function",
       {{"cognito-idp", "ListUserPools", R"J({"UserPools": [{"Id": "us-east-1_AbCdEfGhI", "Name": "customers"}]})J"},
        {"cognito-idp", "DescribeUserPool", R"J({"UserPool": {"Id": "us-east-1_AbCdEfGhI", "Name": "customers",
          "Arn": "arn:aws:cognito-idp:us-east-1:111122223333:userpool/us-east-1_AbCdEfGhI",
          "LambdaConfig": {"PreSignUp": "arn:aws:lambda:us-east-1:111122223333:function:notify"}}})J"}},
       notify, "cognito-idp:DescribeUserPool UserPool.LambdaConfig.PreSignUp"},
      {"a pipe's enrichment invokes the function",
       {{"pipes", "ListPipes", R"J({"Pipes": [{"Name": "orders", "Arn": "arn:aws:pipes:us-east-1:111122223333:pipe/orders",
          "Source": "arn:aws:sqs:us-east-1:111122223333:orders",
          "Enrichment": "arn:aws:lambda:us-east-1:111122223333:function:notify",
          "Target": "arn:aws:sqs:us-east-1:111122223333:enriched"}]})J"}},
       notify, "pipes:ListPipes Pipes[].Enrichment"},
      {"a custom Config rule is evaluated by the function",
       {{"config", "DescribeConfigRules", R"J({"ConfigRules": [{"ConfigRuleName": "tagged",
          "ConfigRuleArn": "arn:aws:config:us-east-1:111122223333:config-rule/config-rule-abcdef",
          "Source": {"Owner": "CUSTOM_LAMBDA",
                     "SourceIdentifier": "arn:aws:lambda:us-east-1:111122223333:function:notify"}}]})J"}},
       notify, "config:DescribeConfigRules ConfigRules[].Source.SourceIdentifier"},
      {"a channel flow's processor invokes the function on every message",
       {{"chime-sdk-identity", "ListAppInstances", R"J({"AppInstances": [{"AppInstanceArn":
          "arn:aws:chime:us-east-1:111122223333:app-instance/9f1e2d3c-4b5a-6978-8a9b-0c1d2e3f4a5b", "Name": "support"}]})J"},
        {"chime-sdk-messaging", "ListChannelFlows", R"J({"ChannelFlows": [{"ChannelFlowArn":
          "arn:aws:chime:us-east-1:111122223333:app-instance/9f1e2d3c-4b5a-6978-8a9b-0c1d2e3f4a5b/channel-flow/0a1b2c3d",
          "Name": "redact", "Processors": [{"Name": "redactor", "ExecutionOrder": 1, "FallbackAction": "ABORT",
            "Configuration": {"Lambda": {"ResourceArn": "arn:aws:lambda:us-east-1:111122223333:function:notify",
              "InvocationType": "ASYNC"}}}]}]})J"}},
       notify, "chime-sdk-messaging:ListChannelFlows ChannelFlows[].Processors[].Configuration.Lambda.ResourceArn"},
      {"an agent gateway's target calls the function for its tools",
       {{"bedrock-agentcore-control", "ListGateways", R"J({"items": [{"gatewayId": "orders-gw-a1b2c3d4e5",
          "name": "orders-gw", "status": "READY"}]})J"},
        {"bedrock-agentcore-control", "ListGatewayTargets", R"J({"items": [{"targetId": "T1A2B3C4D5",
          "name": "orders-lookup", "status": "READY"}]})J"},
        {"bedrock-agentcore-control", "GetGatewayTarget", R"J({"gatewayArn":
          "arn:aws:bedrock-agentcore:us-east-1:111122223333:gateway/orders-gw-a1b2c3d4e5", "targetId": "T1A2B3C4D5",
          "name": "orders-lookup", "status": "READY", "targetConfiguration": {"mcp": {"lambda": {
            "lambdaArn": "arn:aws:lambda:us-east-1:111122223333:function:notify",
            "toolSchema": {"inlinePayload": [{"name": "lookup", "description": "find an order",
              "inputSchema": {"type": "object"}}]}}}}})J"}},
       notify, "bedrock-agentcore-control:GetGatewayTarget targetConfiguration.mcp.lambda.lambdaArn"},
      {"an agent gateway's interceptor invokes the function",
       {{"bedrock-agentcore-control", "ListGateways", R"J({"items": [{"gatewayId": "orders-gw-a1b2c3d4e5",
          "name": "orders-gw", "status": "READY"}]})J"},
        {"bedrock-agentcore-control", "GetGateway", R"J({"gatewayArn":
          "arn:aws:bedrock-agentcore:us-east-1:111122223333:gateway/orders-gw-a1b2c3d4e5", "gatewayId": "orders-gw-a1b2c3d4e5",
          "name": "orders-gw", "status": "READY", "interceptorConfigurations": [{"interceptor": {"lambda": {
            "arn": "arn:aws:lambda:us-east-1:111122223333:function:notify"}}, "interceptionPoints": ["REQUEST"]}]})J"}},
       notify, "bedrock-agentcore-control:GetGateway interceptorConfigurations[].interceptor.lambda.arn"},
      {"a log group's subscription filter streams to the function",
       {{"logs", "DescribeLogGroups", R"J({"logGroups": [{"logGroupName": "/app/web",
          "arn": "arn:aws:logs:us-east-1:111122223333:log-group:/app/web:*"}]})J"},
        {"logs", "DescribeSubscriptionFilters", R"J({"subscriptionFilters": [{"filterName": "errors",
          "logGroupName": "/app/web", "filterPattern": "ERROR",
          "destinationArn": "arn:aws:lambda:us-east-1:111122223333:function:notify"}]})J"}},
       notify, "logs:DescribeSubscriptionFilters subscriptionFilters[].destinationArn"},
      {"a build project runs in the security group",
       {{"codebuild", "ListProjects", R"J({"projects": ["api-build"]})J"},
        {"codebuild", "BatchGetProjects", R"J({"projects": [{"name": "api-build",
          "arn": "arn:aws:codebuild:us-east-1:111122223333:project/api-build",
          "vpcConfig": {"vpcId": "vpc-0abc", "subnets": ["subnet-0abc"], "securityGroupIds": ["sg-0123456789abcdef0"]}}],
          "projectsNotFound": []})J"}},
       Candidate{.type = ResourceType::SECURITY_GROUP, .id = "sg-0123456789abcdef0"},
       "codebuild:BatchGetProjects projects[].vpcConfig.securityGroupIds[]"},
      {"a build project builds in the repository's image",
       {{"codebuild", "ListProjects", R"J({"projects": ["api-build"]})J"},
        {"codebuild", "BatchGetProjects", R"J({"projects": [{"name": "api-build",
          "arn": "arn:aws:codebuild:us-east-1:111122223333:project/api-build",
          "environment": {"type": "LINUX_CONTAINER", "computeType": "BUILD_GENERAL1_SMALL",
            "image": "111122223333.dkr.ecr.us-east-1.amazonaws.com/builder:2024-06"}}], "projectsNotFound": []})J"}},
       Candidate{.type = ResourceType::REPOSITORY, .id = "builder",
                 .arn = "arn:aws:ecr:us-east-1:111122223333:repository/builder",
                 .aliases = {"111122223333.dkr.ecr.us-east-1.amazonaws.com/builder"}},
       "codebuild:BatchGetProjects projects[].environment.image"},
      {"a build project writes its logs to the log group",
       {{"codebuild", "ListProjects", R"J({"projects": ["api-build"]})J"},
        {"codebuild", "BatchGetProjects", R"J({"projects": [{"name": "api-build",
          "arn": "arn:aws:codebuild:us-east-1:111122223333:project/api-build",
          "logsConfig": {"cloudWatchLogs": {"status": "ENABLED", "groupName": "/build/api"}}}],
          "projectsNotFound": []})J"}},
       Candidate{.type = ResourceType::LOG_GROUP, .id = "/build/api"},
       "codebuild:BatchGetProjects projects[].logsConfig.cloudWatchLogs.groupName"},
      {"a cluster writes its logs under the bucket's s3:// location",
       {{"emr", "ListClusters", R"J({"Clusters": [{"Id": "j-2AXXXXXXGAPLF", "Name": "etl",
          "ClusterArn": "arn:aws:elasticmapreduce:us-east-1:111122223333:cluster/j-2AXXXXXXGAPLF"}]})J"},
        {"emr", "DescribeCluster", R"J({"Cluster": {"Id": "j-2AXXXXXXGAPLF", "Name": "etl",
          "LogUri": "s3://app-logs-111122223333/emr/"}})J"}},
       logs_bucket, "emr:DescribeCluster Cluster.LogUri"},
      {"a cluster launches from the custom AMI",
       {{"emr", "ListClusters", R"J({"Clusters": [{"Id": "j-2AXXXXXXGAPLF", "Name": "etl"}]})J"},
        {"emr", "DescribeCluster", R"J({"Cluster": {"Id": "j-2AXXXXXXGAPLF", "Name": "etl",
          "CustomAmiId": "ami-0a1b2c3d4e5f60718"}})J"}},
       ami, "emr:DescribeCluster Cluster.CustomAmiId"},
      {"a compute environment launches from the AMI its override names",
       {{"batch", "DescribeComputeEnvironments", R"J({"computeEnvironments": [{"computeEnvironmentName": "jobs",
          "computeEnvironmentArn": "arn:aws:batch:us-east-1:111122223333:compute-environment/jobs",
          "computeResources": {"type": "EC2", "ec2Configuration": [{"imageType": "ECS_AL2",
            "imageIdOverride": "ami-0a1b2c3d4e5f60718"}]}}]})J"}},
       ami, "batch:DescribeComputeEnvironments computeEnvironments[].computeResources.ec2Configuration[].imageIdOverride"},
      {"a launch template's version launches the AMI",
       {{"ec2", "DescribeLaunchTemplates", R"J({"LaunchTemplates": [{"LaunchTemplateId": "lt-0abc1234def567890",
          "LaunchTemplateName": "web"}]})J"},
        {"ec2", "DescribeLaunchTemplateVersions", R"J({"LaunchTemplateVersions": [{"LaunchTemplateId":
          "lt-0abc1234def567890", "LaunchTemplateName": "web", "VersionNumber": 3, "DefaultVersion": true,
          "LaunchTemplateData": {"ImageId": "ami-0a1b2c3d4e5f60718", "InstanceType": "t3.micro"}}]})J"}},
       ami, "ec2:DescribeLaunchTemplateVersions LaunchTemplateVersions[].LaunchTemplateData.ImageId"},
      {"an application version's source bundle lives in the bucket",
       {{"elasticbeanstalk", "DescribeApplicationVersions", R"J({"ApplicationVersions": [{"ApplicationName": "shop",
          "VersionLabel": "v42", "SourceBundle": {"S3Bucket": "app-logs-111122223333", "S3Key": "shop/v42.zip"}}]})J"}},
       logs_bucket, "elasticbeanstalk:DescribeApplicationVersions ApplicationVersions[].SourceBundle.S3Bucket"},
      {"a work group writes its query results under the bucket",
       {{"athena", "ListWorkGroups", R"J({"WorkGroups": [{"Name": "analysts", "State": "ENABLED"}]})J"},
        {"athena", "GetWorkGroup", R"J({"WorkGroup": {"Name": "analysts", "State": "ENABLED", "Configuration":
          {"ResultConfiguration": {"OutputLocation": "s3://app-logs-111122223333/athena/"}}}})J"}},
       logs_bucket, "athena:GetWorkGroup WorkGroup.Configuration.ResultConfiguration.OutputLocation"},
      {"a distribution's S3 origin reads the bucket by its REST host",
       {{"cloudfront", "ListDistributions", R"J({"DistributionList": {"Items": [{"Id": "E2QWRUHEXAMPLE",
          "ARN": "arn:aws:cloudfront::111122223333:distribution/E2QWRUHEXAMPLE", "DomainName": "d111111abcdef8.cloudfront.net",
          "Origins": {"Quantity": 1, "Items": [{"Id": "site", "DomainName": "app-logs-111122223333.s3.us-east-1.amazonaws.com",
            "S3OriginConfig": {"OriginAccessIdentity": ""}}]}}]}})J"},
        {"cloudfront", "GetDistribution", R"J({"Distribution": {"Id": "E2QWRUHEXAMPLE",
          "ARN": "arn:aws:cloudfront::111122223333:distribution/E2QWRUHEXAMPLE", "DistributionConfig": {
          "Origins": {"Quantity": 1, "Items": [{"Id": "site", "DomainName": "app-logs-111122223333.s3.us-east-1.amazonaws.com",
            "S3OriginConfig": {"OriginAccessIdentity": ""}}]}}}})J"}},
       logs_bucket, "cloudfront:GetDistribution Distribution.DistributionConfig.Origins.Items[].DomainName"},
      {"a distribution's custom origin sends to the load balancer by its DNS name",
       {{"cloudfront", "ListDistributions", R"J({"DistributionList": {"Items": [{"Id": "E2QWRUHEXAMPLE",
          "ARN": "arn:aws:cloudfront::111122223333:distribution/E2QWRUHEXAMPLE"}]}})J"},
        {"cloudfront", "GetDistribution", R"J({"Distribution": {"Id": "E2QWRUHEXAMPLE",
          "ARN": "arn:aws:cloudfront::111122223333:distribution/E2QWRUHEXAMPLE", "DistributionConfig": {
          "Origins": {"Quantity": 1, "Items": [{"Id": "api", "DomainName": "web-1234567890.us-east-1.elb.amazonaws.com",
            "CustomOriginConfig": {"HTTPPort": 80, "HTTPSPort": 443, "OriginProtocolPolicy": "https-only"}}]}}}})J"}},
       Candidate{.type = ResourceType::LOAD_BALANCER, .id = "web",
                 .arn = "arn:aws:elasticloadbalancing:us-east-1:111122223333:loadbalancer/app/web/50dc6c495c0c9188",
                 .aliases = {"web-1234567890.us-east-1.elb.amazonaws.com"}},
       "cloudfront:GetDistribution Distribution.DistributionConfig.Origins.Items[].DomainName"},
      {"an AMI parameter holds the image a launch resolves",
       {{"ssm", "DescribeParameters", R"J({"Parameters": [{"Name": "/golden/web", "Type": "String",
          "DataType": "aws:ec2:image", "Version": 4}]})J"},
        {"ssm", "GetParameters", R"J({"Parameters": [{"Name": "/golden/web", "Type": "String", "DataType": "aws:ec2:image",
          "Value": "ami-0a1b2c3d4e5f60718", "Version": 4,
          "ARN": "arn:aws:ssm:us-east-1:111122223333:parameter/golden/web"}], "InvalidParameters": []})J"}},
       ami, "ssm:GetParameters Parameters[].Value"},
      {"a container writes its logs to the log group its awslogs option names",
       {{"ecs", "ListTaskDefinitionFamilies", R"J({"families": ["web"]})J"},
        {"ecs", "DescribeTaskDefinition", R"J({"taskDefinition": {"family": "web", "revision": 7,
          "taskDefinitionArn": "arn:aws:ecs:us-east-1:111122223333:task-definition/web:7",
          "containerDefinitions": [{"name": "web", "image": "nginx:1.27", "logConfiguration": {"logDriver": "awslogs",
            "options": {"awslogs-group": "/ecs/web", "awslogs-region": "us-east-1", "awslogs-stream-prefix": "web"}}}]}})J"}},
       Candidate{.type = ResourceType::LOG_GROUP, .id = "/ecs/web"},
       "ecs:DescribeTaskDefinition taskDefinition.containerDefinitions[].logConfiguration.options.awslogs-group"},
  };
  // Rows are independent, as the helper builds a new fake for each. The checks in the helper are
  // EXPECT macros, so one failing row does not stop the rows after it.
  for (const auto& c : cases) expect_named(c);
}

// The reads the review found beyond the rules' first draft: a connection's groups and secret, a
// migration endpoint's database and secret, an agent's action group, a contact center's functions and
// recording bucket, a transfer location, a query-log destination, a topic rule's DynamoDBv2 action,
// a file-transfer server's log group, an event source mapping's security group.
TEST(ReferenceTableContent, TheReviewedReadsNameTheResourcesTheirAnswersHold) {
  // Named by full ARN in both rows that use it: an action group's executor, three reads deep
  // (agent, action group, then the group itself), and the plain list of functions associated with
  // a contact center, where the list element is the ARN and no member name surrounds it.
  const Candidate notify{.type = ResourceType::FUNCTION, .id = "notify",
                         .arn = "arn:aws:lambda:us-east-1:111122223333:function:notify"};
  // The id is the secret's name, while the ARN ends in the six-character suffix Secrets Manager
  // adds ("-AbCdEf"). Both forms are needed: the Glue connection's SECRET_ID holds
  // "prod/orders-db" and the migration endpoint holds the full ARN, and one candidate must be
  // found through either.
  const Candidate db_secret{.type = ResourceType::SECRET, .id = "prod/orders-db",
                            .arn = "arn:aws:secretsmanager:us-east-1:111122223333:secret:prod/orders-db-AbCdEf"};
  // Known by id alone. The Glue connection lists that id plainly, but the event source mapping
  // writes "security_group:sg-0123456789abcdef0", so the id has to be recognised behind its
  // prefix. The subnet entry beside it has the same URI member and must not get in the way.
  const Candidate group{.type = ResourceType::SECURITY_GROUP, .id = "sg-0123456789abcdef0"};
  const Candidate bucket{.type = ResourceType::BUCKET, .id = "contact-center-111122223333",
                         .arn = "arn:aws:s3:::contact-center-111122223333"};
  // The candidate's ARN ends with the group's name. Resolver's destination is written the same
  // way, but the file-transfer server answers it with ":*" appended, which is how CloudWatch Logs
  // often writes group ARNs. Both rows expect a match, so the trailing ":*" has to be ignored when
  // the two are compared.
  const Candidate log_group{.type = ResourceType::LOG_GROUP, .id = "/aws/transfer/s-01234567890abcdef",
                            .arn = "arn:aws:logs:us-east-1:111122223333:log-group:/aws/transfer/s-01234567890abcdef"};
  const Candidate database{.type = ResourceType::DATABASE, .id = "orders-db",
                           .arn = "arn:aws:rds:us-east-1:111122223333:db:orders-db",
                           .aliases = {"orders-db.c1a2b3c4d5e6.us-east-1.rds.amazonaws.com"}};
  // One answer used by three rows, each asking about another resource: the security group, the
  // secret and the database. This shows that one read can name several types, each through its own
  // field. The field check in the helper keeps the rows apart, as all three would run on the same
  // JSON.
  const char* const connection = R"J({"ConnectionList": [{"Name": "orders-jdbc", "ConnectionType": "JDBC",
    "ConnectionProperties": {"JDBC_CONNECTION_URL": "jdbc:mysql://orders-db.c1a2b3c4d5e6.us-east-1.rds.amazonaws.com:3306/orders",
      "SECRET_ID": "prod/orders-db", "JDBC_ENFORCE_SSL": "false"},
    "PhysicalConnectionRequirements": {"SubnetId": "subnet-0abc", "SecurityGroupIdList": ["sg-0123456789abcdef0"],
      "AvailabilityZone": "us-east-1a"}}]})J";
  // The server name stands twice, at the top level and within the MySQL settings. The database row
  // asks for the top-level path, and finding the other one as well does no harm, since the helper
  // needs one matching text and not an exact list.
  const char* const endpoint = R"J({"Endpoints": [{"EndpointIdentifier": "orders-source", "EndpointType": "source",
    "EngineName": "mysql", "ServerName": "orders-db.c1a2b3c4d5e6.us-east-1.rds.amazonaws.com", "Port": 3306,
    "EndpointArn": "arn:aws:dms:us-east-1:111122223333:endpoint:ABCDEFGHIJKLMNOPQRSTUVWXYZ",
    "MySQLSettings": {"SecretsManagerSecretId": "arn:aws:secretsmanager:us-east-1:111122223333:secret:prod/orders-db-AbCdEf",
      "ServerName": "orders-db.c1a2b3c4d5e6.us-east-1.rds.amazonaws.com"}}]})J";
  // The listing both contact center rows start from. Functions and storage configurations are
  // listed per instance, so without an instance here neither of the scripted follow-up answers
  // would be asked for.
  const char* const instances = R"J({"InstanceSummaryList": [{"Id": "12345678-aaaa-bbbb-cccc-123456789012",
    "Arn": "arn:aws:connect:us-east-1:111122223333:instance/12345678-aaaa-bbbb-cccc-123456789012",
    "InstanceAlias": "support"}]})J";
  // Rows pair each shared answer with the candidate and path it is meant to prove. In the topic
  // rule row the table is given by the plain word "orders", and what makes that word a table is
  // the field it stands in; the same word is also an action group's name elsewhere in this list,
  // where it names nothing.
  const std::vector<NamingCase> cases = {
      {"a Glue connection's jobs run in its security group",
       {{"glue", "GetConnections", connection}}, group,
       "glue:GetConnections ConnectionList[].PhysicalConnectionRequirements.SecurityGroupIdList[]"},
      {"a Glue connection signs in with the secret its SECRET_ID names",
       {{"glue", "GetConnections", connection}}, db_secret,
       "glue:GetConnections ConnectionList[].ConnectionProperties.SECRET_ID"},
      {"a Glue JDBC connection reaches the database its URL's host names",
       {{"glue", "GetConnections", connection}}, database,
       "glue:GetConnections ConnectionList[].ConnectionProperties.JDBC_CONNECTION_URL"},
      {"a migration endpoint connects to the database at its server name",
       {{"dms", "DescribeEndpoints", endpoint}}, database, "dms:DescribeEndpoints Endpoints[].ServerName"},
      {"a migration endpoint signs in with its secret",
       {{"dms", "DescribeEndpoints", endpoint}}, db_secret,
       "dms:DescribeEndpoints Endpoints[].MySQLSettings.SecretsManagerSecretId"},
      {"an agent's action group invokes the function",
       {{"bedrock-agent", "ListAgents", R"J({"agentSummaries": [{"agentId": "AGENT12345", "agentName": "support",
          "agentStatus": "PREPARED", "latestAgentVersion": "3", "updatedAt": "2026-01-01T00:00:00Z"}]})J"},
        {"bedrock-agent", "ListAgentActionGroups", R"J({"actionGroupSummaries": [{"actionGroupId": "GROUP12345",
          "actionGroupName": "orders", "actionGroupState": "ENABLED", "updatedAt": "2026-01-01T00:00:00Z"}]})J"},
        {"bedrock-agent", "GetAgentActionGroup", R"J({"agentActionGroup": {"agentId": "AGENT12345", "agentVersion": "DRAFT",
          "actionGroupId": "GROUP12345", "actionGroupName": "orders", "actionGroupState": "ENABLED",
          "createdAt": "2026-01-01T00:00:00Z", "updatedAt": "2026-01-01T00:00:00Z",
          "actionGroupExecutor": {"lambda": "arn:aws:lambda:us-east-1:111122223333:function:notify"}}})J"}},
       notify, "bedrock-agent:GetAgentActionGroup agentActionGroup.actionGroupExecutor.lambda"},
      {"a contact center's flows may invoke the functions associated with it",
       {{"connect", "ListInstances", instances},
        {"connect", "ListLambdaFunctions", R"J({"LambdaFunctions": ["arn:aws:lambda:us-east-1:111122223333:function:notify"]})J"}},
       notify, "connect:ListLambdaFunctions LambdaFunctions[]"},
      {"a contact center writes its call recordings to the bucket",
       {{"connect", "ListInstances", instances},
        {"connect", "ListInstanceStorageConfigs", R"J({"StorageConfigs": [{"AssociationId": "abc123", "StorageType": "S3",
          "S3Config": {"BucketName": "contact-center-111122223333", "BucketPrefix": "recordings"}}]})J"}},
       bucket, "connect:ListInstanceStorageConfigs StorageConfigs[].S3Config.BucketName"},
      {"a DataSync S3 location names its bucket by its URI",
       {{"datasync", "ListLocations", R"J({"Locations": [{"LocationArn":
          "arn:aws:datasync:us-east-1:111122223333:location/loc-0123456789abcdef0",
          "LocationUri": "s3://contact-center-111122223333/exports/"}]})J"}},
       bucket, "datasync:ListLocations Locations[].LocationUri"},
      {"Resolver writes its query logs to the log group",
       {{"route53resolver", "ListResolverQueryLogConfigs", R"J({"ResolverQueryLogConfigs": [{"Id": "rqlc-0123456789abcdef",
          "Name": "vpc-queries", "Arn": "arn:aws:route53resolver:us-east-1:111122223333:resolver-query-log-config/rqlc-0123456789abcdef",
          "DestinationArn": "arn:aws:logs:us-east-1:111122223333:log-group:/aws/transfer/s-01234567890abcdef"}]})J"}},
       log_group, "route53resolver:ListResolverQueryLogConfigs ResolverQueryLogConfigs[].DestinationArn"},
      {"a topic rule's DynamoDBv2 action writes into the table",
       {{"iot", "ListTopicRules", R"J({"rules": [{"ruleName": "telemetry", "ruleArn": "arn:aws:iot:us-east-1:111122223333:rule/telemetry"}]})J"},
        {"iot", "GetTopicRule", R"J({"ruleArn": "arn:aws:iot:us-east-1:111122223333:rule/telemetry", "rule": {"ruleName": "telemetry",
          "sql": "SELECT * FROM 'devices/+/telemetry'", "actions": [{"dynamoDBv2": {"roleArn":
          "arn:aws:iam::111122223333:role/iot-writer", "putItem": {"tableName": "orders"}}}]}})J"}},
       Candidate{.type = ResourceType::TABLE, .id = "orders", .arn = "arn:aws:dynamodb:us-east-1:111122223333:table/orders"},
       "iot:GetTopicRule rule.actions[].dynamoDBv2.putItem.tableName"},
      {"a file-transfer server writes its structured logs to the log group",
       {{"transfer", "ListServers", R"J({"Servers": [{"ServerId": "s-01234567890abcdef",
          "Arn": "arn:aws:transfer:us-east-1:111122223333:server/s-01234567890abcdef"}]})J"},
        {"transfer", "DescribeServer", R"J({"Server": {"ServerId": "s-01234567890abcdef",
          "Arn": "arn:aws:transfer:us-east-1:111122223333:server/s-01234567890abcdef",
          "StructuredLogDestinations": ["arn:aws:logs:us-east-1:111122223333:log-group:/aws/transfer/s-01234567890abcdef:*"]}})J"}},
       log_group, "transfer:DescribeServer Server.StructuredLogDestinations[]"},
      {"a Kafka event source mapping reaches its brokers through the security group",
       {{"lambda", "ListEventSourceMappings", R"J({"EventSourceMappings": [{"UUID": "a1b2c3d4-5678-90ab-cdef-11111EXAMPLE",
          "FunctionArn": "arn:aws:lambda:us-east-1:111122223333:function:consumer", "SelfManagedEventSource":
          {"Endpoints": {"KAFKA_BOOTSTRAP_SERVERS": ["b-1.example.com:9092"]}}, "SourceAccessConfigurations": [
          {"Type": "VPC_SUBNET", "URI": "subnet:subnet-0abc"}, {"Type": "VPC_SECURITY_GROUP", "URI": "security_group:sg-0123456789abcdef0"}]}]})J"}},
       group, "lambda:ListEventSourceMappings EventSourceMappings[].SourceAccessConfigurations[].URI"},
  };
  // A shared literal is parsed anew for every row, so nothing one row does to its document can
  // reach the next.
  for (const auto& c : cases) expect_named(c);
}

// A Lambda ARN nested in an API Gateway integration or authorizer URI, a Run Command target whose "when"
// is on the enclosing target rather than the listed id, and the "s3n://" location EMR answers for a
// cluster whose log URI was given as "s3://".
TEST(ReferenceTableContent, NestedArnsAndConditionsOnListsOfTextsNameTheResource) {
  // In both API Gateway rows the function's ARN stands in the middle of another ARN: after
  // ".../2015-03-31/functions/" and before "/invocations". Comparing the whole value with the
  // candidate's ARN would fail, so the nested ARN must be taken out of the URI before it is
  // compared.
  const Candidate handler{.type = ResourceType::FUNCTION, .id = "api-handler",
                          .arn = "arn:aws:lambda:us-east-1:111122223333:function:api-handler"};
  const std::vector<NamingCase> cases = {
      {"a REST API method's Lambda integration invokes the function its URI carries",
       {{"apigateway", "GetRestApis", R"J({"items": [{"id": "a1b2c3d4e5", "name": "orders"}]})J"},
        {"apigateway", "GetResources", R"J({"items": [{"id": "r1", "path": "/orders", "resourceMethods": {"GET":
          {"httpMethod": "GET", "methodIntegration": {"type": "AWS_PROXY", "httpMethod": "POST", "uri":
          "arn:aws:apigateway:us-east-1:lambda:path/2015-03-31/functions/arn:aws:lambda:us-east-1:111122223333:function:api-handler/invocations"}}}}]})J"}},
       handler, "apigateway:GetResources items[].resourceMethods{}.methodIntegration.uri"},
      {"a REST API's Lambda authorizer invokes the function its URI carries",
       {{"apigateway", "GetRestApis", R"J({"items": [{"id": "a1b2c3d4e5", "name": "orders"}]})J"},
        {"apigateway", "GetAuthorizers", R"J({"items": [{"id": "au1", "name": "tokens", "type": "TOKEN", "authorizerUri":
          "arn:aws:apigateway:us-east-1:lambda:path/2015-03-31/functions/arn:aws:lambda:us-east-1:111122223333:function:api-handler/invocations"}]})J"}},
       handler, "apigateway:GetAuthorizers items[].authorizerUri"},
      {"a cluster writes its logs under the s3n:// location EMR answers",
       {{"emr", "ListClusters", R"J({"Clusters": [{"Id": "j-2AXXXXXXGAPLF", "Name": "etl"}]})J"},
        {"emr", "DescribeCluster", R"J({"Cluster": {"Id": "j-2AXXXXXXGAPLF", "Name": "etl",
          "LogUri": "s3n://app-logs-111122223333/elasticmapreduce/"}})J"}},
       Candidate{.type = ResourceType::BUCKET, .id = "app-logs-111122223333"}, "emr:DescribeCluster Cluster.LogUri"},
      {"a rule's Run Command target runs on the instances its InstanceIds key lists",
       {{"events", "ListRules", RULE},
        {"events", "ListTargetsByRule", R"J({"Targets": [{"Id": "1", "Arn": "arn:aws:ssm:us-east-1::document/AWS-RunShellScript",
          "RunCommandParameters": {"RunCommandTargets": [{"Key": "InstanceIds",
            "Values": ["i-0123456789abcdef0"]}]}}]})J"}},
       Candidate{.type = ResourceType::INSTANCE, .id = "i-0123456789abcdef0"},
       "events:ListTargetsByRule Targets[].RunCommandParameters.RunCommandTargets[].Values[]"},
  };
  // Runs the same two checks as the other tables, so a nested ARN has to be reported under the
  // field that contains it, not under an invented path for the inner value.
  for (const auto& c : cases) expect_named(c);
}

// Reads whose answers hold a document, a value handed to code or an endpoint, whatever their
// documentation says, and the members of a batched describe the table reads (answers as AWS writes them).
TEST(ReferenceTableContent, DocumentsValuesAndEndpointsOfTheReadsNameTheResource) {
  // Here the function is named from inside other text. A pipeline definition and a runbook arrive
  // as JSON encoded in a string, so the ARN is found only once that string is itself examined; the
  // reported field is then the string member ("PipelineDefinition", "Content") and not a path
  // within it. In the data catalog row the ARN is the value under a key of a parameter map.
  const Candidate notify{.type = ResourceType::FUNCTION,
                         .id = "notify",
                         .arn = "arn:aws:lambda:us-east-1:111122223333:function:notify"};
  // Two rows use it at different places of the build service's answers: the Docker server nested
  // under a project's environment, and the network settings of a fleet. The fleet is listed by ARN
  // and then described in a batch, so the row needs both answers.
  const Candidate group{.type = ResourceType::SECURITY_GROUP, .id = "sg-0123456789abcdef0"};
  const Candidate certs{.type = ResourceType::BUCKET,
                        .id = "build-certs-111122223333",
                        .arn = "arn:aws:s3:::build-certs-111122223333"};
  const std::vector<NamingCase> cases = {
      {"a pipeline's Lambda step invokes the function its definition names",
       {{"sagemaker", "ListPipelines", R"J({"PipelineSummaries": [{"PipelineName": "train",
          "PipelineArn": "arn:aws:sagemaker:us-east-1:111122223333:pipeline/train"}]})J"},
        {"sagemaker", "DescribePipeline", R"J({"PipelineName": "train",
          "PipelineArn": "arn:aws:sagemaker:us-east-1:111122223333:pipeline/train",
          "PipelineDefinition": "{\"Version\": \"2020-12-01\", \"Steps\": [{\"Name\": \"Notify\", \"Type\": \"Lambda\", \"FunctionArn\": \"arn:aws:lambda:us-east-1:111122223333:function:notify\"}]}"})J"}},
       notify,
       "sagemaker:DescribePipeline PipelineDefinition"},
      {"an Automation runbook's step invokes the function",
       {{"ssm", "ListDocuments", R"J({"DocumentIdentifiers": [{"Name": "RotateKeys", "Owner": "111122223333",
          "DocumentType": "Automation", "DocumentFormat": "YAML"}]})J"},
        {"ssm", "GetDocument",
         R"J({"Name": "RotateKeys", "DocumentType": "Automation", "DocumentFormat": "JSON",
          "Content": "{\"schemaVersion\": \"0.3\", \"mainSteps\": [{\"name\": \"invoke\", \"action\": \"aws:invokeLambdaFunction\", \"inputs\": {\"FunctionName\": \"arn:aws:lambda:us-east-1:111122223333:function:notify\"}}]}"})J"}},
       notify,
       "ssm:GetDocument Content"},
      {"a federated data catalog's connector is the function its parameters name",
       {{"athena", "ListDataCatalogs",
         R"J({"DataCatalogsSummary": [{"CatalogName": "dynamo", "Type": "LAMBDA"}]})J"},
        {"athena", "GetDataCatalog", R"J({"DataCatalog": {"Name": "dynamo", "Type": "LAMBDA",
          "Parameters": {"function": "arn:aws:lambda:us-east-1:111122223333:function:notify"}}})J"}},
       notify,
       "athena:GetDataCatalog DataCatalog.Parameters{}"},
      {"a forwarding rule sends queries to the instance's address",
       {{"route53resolver", "ListResolverRules", R"J({"ResolverRules": [{"Id": "rslvr-rr-0123456789abcdef0",
          "Arn": "arn:aws:route53resolver:us-east-1:111122223333:resolver-rule/rslvr-rr-0123456789abcdef0",
          "DomainName": "corp.example.", "RuleType": "FORWARD",
          "TargetIps": [{"Ip": "10.0.3.7", "Port": 53, "Protocol": "Do53"}]}]})J"}},
       Candidate{.type = ResourceType::INSTANCE, .id = "i-0abc1234", .aliases = {"10.0.3.7"}},
       "route53resolver:ListResolverRules ResolverRules[].TargetIps[].Ip"},
      {"a build project's Docker server runs in the security group",
       {{"codebuild", "ListProjects", R"J({"projects": ["api-build"]})J"},
        {"codebuild", "BatchGetProjects", R"J({"projects": [{"name": "api-build",
          "arn": "arn:aws:codebuild:us-east-1:111122223333:project/api-build",
          "environment": {"type": "LINUX_CONTAINER", "computeType": "BUILD_GENERAL1_SMALL", "image": "aws/codebuild/standard:7.0",
            "dockerServer": {"computeType": "BUILD_GENERAL1_MEDIUM", "securityGroupIds": ["sg-0123456789abcdef0"]}}}],
          "projectsNotFound": []})J"}},
       group,
       "codebuild:BatchGetProjects projects[].environment.dockerServer.securityGroupIds[]"},
      {"a build project's certificate is an object of the bucket (\"bucket/key\")",
       {{"codebuild", "ListProjects", R"J({"projects": ["api-build"]})J"},
        {"codebuild", "BatchGetProjects", R"J({"projects": [{"name": "api-build",
          "arn": "arn:aws:codebuild:us-east-1:111122223333:project/api-build",
          "environment": {"type": "LINUX_CONTAINER", "computeType": "BUILD_GENERAL1_SMALL", "image": "aws/codebuild/standard:7.0",
            "certificate": "build-certs-111122223333/ca/internal.pem"}}], "projectsNotFound": []})J"}},
       certs,
       "codebuild:BatchGetProjects projects[].environment.certificate"},
      {"a reserved-capacity fleet's hosts run in the security group",
       {{"codebuild", "ListFleets",
         R"J({"fleets": ["arn:aws:codebuild:us-east-1:111122223333:fleet/linux:1a2b3c4d"]})J"},
        {"codebuild", "BatchGetFleets", R"J({"fleets": [{"name": "linux", "id": "linux:1a2b3c4d",
          "arn": "arn:aws:codebuild:us-east-1:111122223333:fleet/linux:1a2b3c4d",
          "vpcConfig": {"vpcId": "vpc-0abc", "subnets": ["subnet-0abc"], "securityGroupIds": ["sg-0123456789abcdef0"]}}],
          "fleetsNotFound": []})J"}},
       group,
       "codebuild:BatchGetFleets fleets[].vpcConfig.securityGroupIds[]"},
      {"a catalog function loads its JAR from the bucket",
       {{"glue", "GetUserDefinedFunctions", R"J({"UserDefinedFunctions": [{"FunctionName": "geo_hash",
          "DatabaseName": "sales", "ClassName": "com.example.GeoHash",
          "ResourceUris": [{"ResourceType": "JAR", "Uri": "s3://build-certs-111122223333/udf/geo.jar"}]}]})J"}},
       certs,
       "glue:GetUserDefinedFunctions UserDefinedFunctions[].ResourceUris[].Uri"},
  };
  // For a value found inside a document the helper accepts the form with ": " after the path,
  // which tells the matched text along with the field.
  for (const auto& c : cases) expect_named(c);
}

// Services that report on resources still write somewhere of the account's: a bucket only they write to
// is quiet by design, and is named by the configuration that points them at it.
TEST(ReferenceTableContent, TheBucketsReportingServicesWriteToAreUsed) {
  const Candidate reports{.type = ResourceType::BUCKET, .id = "audit-reports-111122223333",
                          .arn = "arn:aws:s3:::audit-reports-111122223333"};
  // The listing that gives the assessment's id; the assessment itself, which holds the report
  // destination, is a second read. The listing names no bucket, so the row can pass only if that
  // second read was made.
  const char* const ASSESSMENTS = R"J({"assessmentMetadata": [{"id": "0c5e3b0a-8d0f-4e5c-9c1a-1f2e3d4c5b6a",
    "name": "soc2-2026", "status": "ACTIVE", "complianceType": "SOC2"}]})J";
  // A rule managed by AWS: its source identifier is the name of a built-in check, not a function
  // ARN, so the rule itself points at nothing of the account. It is here so that a remediation can
  // be asked for by the rule's name, and the bucket stands in that second answer.
  const char* const RULES = R"J({"ConfigRules": [{"ConfigRuleName": "s3-bucket-logging-enabled",
    "ConfigRuleArn": "arn:aws:config:us-east-1:111122223333:config-rule/config-rule-a1b2c3",
    "Source": {"Owner": "AWS", "SourceIdentifier": "S3_BUCKET_LOGGING_ENABLED"}}]})J";
  // In the remediation row three parameters sit side by side. "BucketName" has a ResourceValue of
  // RESOURCE_ID, a placeholder for the resource being remediated, and "GrantedPermission" is a
  // plain setting; the bucket is the static value under "TargetBucket". The expected path
  // "Parameters{}.StaticValue.Values[]" covers the static values of the map. The usage report row
  // has an S3Region other than the scanned one, and the bucket still has to be named.
  const std::vector<NamingCase> cases = {
      {"an organization conformance pack keeps its templates in the bucket",
       {{"config", "DescribeOrganizationConformancePacks", R"J({"OrganizationConformancePacks": [{
          "OrganizationConformancePackName": "baseline", "OrganizationConformancePackArn":
          "arn:aws:config:us-east-1:111122223333:organization-conformance-pack/baseline-abcdefgh",
          "DeliveryS3Bucket": "audit-reports-111122223333", "LastUpdateTime": "2026-11-02T10:00:00Z"}]})J"}},
       reports, "config:DescribeOrganizationConformancePacks OrganizationConformancePacks[].DeliveryS3Bucket"},
      {"a rule's remediation hands its runbook the bucket under the parameter's name",
       {{"config", "DescribeConfigRules", RULES},
        {"config", "DescribeRemediationConfigurations", R"J({"RemediationConfigurations": [{
          "ConfigRuleName": "s3-bucket-logging-enabled", "TargetType": "SSM_DOCUMENT",
          "TargetId": "AWS-ConfigureS3BucketLogging", "Parameters": {
            "BucketName": {"ResourceValue": {"Value": "RESOURCE_ID"}},
            "TargetBucket": {"StaticValue": {"Values": ["audit-reports-111122223333"]}},
            "GrantedPermission": {"StaticValue": {"Values": ["FULL_CONTROL"]}}},
          "Automatic": true}]})J"}},
       reports, "config:DescribeRemediationConfigurations RemediationConfigurations[].Parameters{}.StaticValue.Values[]"},
      {"an assessment writes its reports under the bucket's s3:// location",
       {{"auditmanager", "ListAssessments", ASSESSMENTS},
        {"auditmanager", "GetAssessment", R"J({"assessment": {
          "arn": "arn:aws:auditmanager:us-east-1:111122223333:assessment/0c5e3b0a-8d0f-4e5c-9c1a-1f2e3d4c5b6a",
          "metadata": {"id": "0c5e3b0a-8d0f-4e5c-9c1a-1f2e3d4c5b6a", "name": "soc2-2026", "status": "ACTIVE",
            "assessmentReportsDestination": {"destinationType": "S3",
              "destination": "s3://audit-reports-111122223333/soc2"}}}})J"}},
       reports, "auditmanager:GetAssessment assessment.metadata.assessmentReportsDestination.destination"},
      {"the account's default report destination is the bucket",
       {{"auditmanager", "GetSettings", R"J({"settings": {"isAwsOrgEnabled": false,
          "defaultAssessmentReportsDestination": {"destinationType": "S3",
            "destination": "s3://audit-reports-111122223333"}}})J"}},
       reports, "auditmanager:GetSettings settings.defaultAssessmentReportsDestination.destination"},
      {"evidence finder exports are written to the bucket",
       {{"auditmanager", "GetSettings", R"J({"settings": {"defaultExportDestination": {"destinationType": "S3",
          "destination": "s3://audit-reports-111122223333/exports/"}}})J"}},
       reports, "auditmanager:GetSettings settings.defaultExportDestination.destination"},
      {"a Cost and Usage Report is delivered to the bucket",
       {{"cur", "DescribeReportDefinitions", R"J({"ReportDefinitions": [{"ReportName": "hourly",
          "TimeUnit": "HOURLY", "Format": "Parquet", "Compression": "Parquet", "AdditionalSchemaElements": [],
          "S3Bucket": "audit-reports-111122223333", "S3Prefix": "cur", "S3Region": "eu-west-1"}]})J"}},
       reports, "cur:DescribeReportDefinitions ReportDefinitions[].S3Bucket"},
      {"a data export is written to the bucket",
       {{"bcm-data-exports", "ListExports", R"J({"Exports": [{"ExportArn":
          "arn:aws:bcm-data-exports:us-east-1:111122223333:export/focus-1a2b3c4d", "ExportName": "focus",
          "ExportStatus": {"StatusCode": "HEALTHY"}}]})J"},
        {"bcm-data-exports", "GetExport", R"J({"Export": {"ExportArn":
          "arn:aws:bcm-data-exports:us-east-1:111122223333:export/focus-1a2b3c4d", "Name": "focus",
          "DataQuery": {"QueryStatement": "SELECT * FROM FOCUS_1_0"},
          "DestinationConfigurations": {"S3Destination": {"S3Bucket": "audit-reports-111122223333",
            "S3Prefix": "focus", "S3Region": "us-east-1",
            "S3OutputConfigurations": {"OutputType": "CUSTOM", "Format": "PARQUET", "Compression": "PARQUET",
              "Overwrite": "OVERWRITE_REPORT"}}},
          "RefreshCadence": {"Frequency": "SYNCHRONOUS"}}})J"}},
       reports, "bcm-data-exports:GetExport Export.DestinationConfigurations.S3Destination.S3Bucket"},
      {"an S3 repository association reads the code it reviews from the bucket",
       {{"codeguru-reviewer", "ListRepositoryAssociations", R"J({"RepositoryAssociationSummaries": [
          {"AssociationArn": "arn:aws:codeguru-reviewer:us-east-1:111122223333:association:5a1e2f3b-0c4d-4e5f-8a9b-0c1d2e3f4a5b",
           "AssociationId": "5a1e2f3b-0c4d-4e5f-8a9b-0c1d2e3f4a5b", "Name": "payments", "Owner": "111122223333",
           "ProviderType": "S3Bucket", "State": "Associated"}]})J"},
        {"codeguru-reviewer", "DescribeRepositoryAssociation", R"J({"RepositoryAssociation": {
          "AssociationArn": "arn:aws:codeguru-reviewer:us-east-1:111122223333:association:5a1e2f3b-0c4d-4e5f-8a9b-0c1d2e3f4a5b",
          "Name": "payments", "ProviderType": "S3Bucket", "State": "Associated",
          "S3RepositoryDetails": {"BucketName": "codeguru-reviewer-payments"}}})J"}},
       Candidate{.type = ResourceType::BUCKET, .id = "codeguru-reviewer-payments",
                 .arn = "arn:aws:s3:::codeguru-reviewer-payments"},
       "codeguru-reviewer:DescribeRepositoryAssociation RepositoryAssociation.S3RepositoryDetails.BucketName"},
      {"Capacity Manager delivers its data export to the bucket",
       {{"ec2", "DescribeCapacityManagerDataExports", R"J({"CapacityManagerDataExports": [{
          "CapacityManagerDataExportId": "cmde-0a1b2c3d4e5f67890", "S3BucketName": "audit-reports-111122223333",
          "S3BucketPrefix": "capacity", "Schedule": "hourly", "OutputFormat": "parquet"}]})J"}},
       reports, "ec2:DescribeCapacityManagerDataExports CapacityManagerDataExports[].S3BucketName"},
      {"an instance-store-backed image is launched from its bundle in the bucket",
       {{"ec2", "DescribeImages", R"J({"Images": [{"ImageId": "ami-0a1b2c3d4e5f60718", "OwnerId": "111122223333",
          "ImageLocation": "audit-reports-111122223333/bundles/web.manifest.xml", "RootDeviceType": "instance-store",
          "ImageType": "machine", "State": "available"}]})J"}},
       reports, "ec2:DescribeImages Images[].ImageLocation"},
  };
  // The rows for the audit service also show that a read without a listing, such as GetSettings,
  // works on its own: the row scripts that one answer and nothing before it.
  for (const auto& c : cases) expect_named(c);
}

// Unlike the tests before it, this one asks no fake and inspects the table itself. A source or
// field added later is checked here without a new row, since the loops go over whatever the table
// holds. It is the counterpart of the naming tests: those fail when a use is missed, this one
// fails when something that is no use would keep a resource from being seen as unused.
TEST(ReferenceTableContent, WhatIsAboutAResourceOrIsAReferrersOwnNamesNothing) {
  // Bound by reference and walked twice: once for rules about a source or its fields on their own,
  // and once for the rules about identity policies.
  const auto& sources = source_table()->sources;
  for (const auto& s : sources) {
    // Gives every expectation in the loop body the source's name on failure. The first check
    // prints just the service, which would not tell which of its operations is meant.
    SCOPED_TRACE(s.name());
    // A recommendation or finding about a volume does not use it; nor does a web ACL's own ARN.
    EXPECT_NE(s.service, "compute-optimizer");
    // GuardDuty's findings and coverage are about resources; where it exports findings or loads its
    // lists from is read.
    EXPECT_FALSE(s.service == "guardduty" && (s.operation == "GetFindings" || s.operation == "ListCoverage"));
    // Resource policies say who may use the resource, not what it uses.
    EXPECT_FALSE(s.service == "s3" && s.operation == "GetBucketPolicy");
    EXPECT_FALSE(s.service == "lambda" && s.operation == "GetPolicy");
    // The path checks are substring searches, so they catch the member at any depth and with any
    // list or map marks around it, for any service. A path such as "Items[].SslPolicy" fails just
    // as "SslPolicy" would.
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
    // The second loop deals with IAM alone. Sources of other services may well name security
    // groups, images or instances, so the checks below must not see them.
    if (s.service != "iam") continue;
    // These are the types a workload runs on or is built from. An identity policy may well mention
    // them, but as the object of a permission; if an IAM source could name them, a broad policy
    // could make an instance or a snapshot look used.
    for (const auto type : {ResourceType::SECURITY_GROUP, ResourceType::IMAGE, ResourceType::SNAPSHOT,
                            ResourceType::INSTANCE, ResourceType::VOLUME, ResourceType::NAT_GATEWAY})
      EXPECT_FALSE(s.can_name(type)) << s.name() << " " << to_text(type);
    // The positive side of the rule above. It requires each IAM source in the table to be able to
    // name a bucket, so the exclusions cannot be met by a source that names nothing at all.
    EXPECT_TRUE(s.can_name(ResourceType::BUCKET)) << s.name();
  }
  // Tables and endpoints of other services share the member names of DynamoDB's and SageMaker's.
  for (const char* service : {"timestream-write", "timestream-query", "s3tables", "sesv2"})
    EXPECT_FALSE(service_names(service, ResourceType::TABLE)) << service;
  // A generic ARN of a service that invokes nothing names no type; CloudFront Functions are no Lambda.
  EXPECT_TRUE(fields_at("cloudfront", "ListFunctions", "FunctionList.Items[].FunctionMetadata.FunctionARN").empty());
  // Negative for the same reason a missing service would be, so this holds whether the service is
  // absent from the table or present without a field for this type.
  EXPECT_FALSE(service_names("managedblockchain", ResourceType::SECURITY_GROUP));
}

// Services that report on resources still name what their own configuration writes to or reads: an app
// monitor's log group and source maps, the data lake's bucket, a Storage Lens export, a response plan's
// runbook values.
TEST(ReferenceTableContent, WhatAReportingServiceWritesToOrReadsIsAUse) {
  // The group's name contains slashes and an underscore, and the app monitor gives just that name
  // in "CwLogGroup". The match therefore goes by the id; the ARN is carried along, as a scan would
  // know it, but does not appear in the answer.
  const Candidate rum_logs{.type = ResourceType::LOG_GROUP, .id = "/aws/vendedlogs/RUMService_shop1a2b3c4d",
                           .arn = "arn:aws:logs:us-east-1:111122223333:log-group:/aws/vendedlogs/RUMService_shop1a2b3c4d"};
  const Candidate assets{.type = ResourceType::BUCKET, .id = "web-assets-111122223333",
                         .arn = "arn:aws:s3:::web-assets-111122223333"};
  // Named by its ARN straight from a listing, with no second read. The name contains a region and
  // a long hexadecimal tail, and the whole of it must match, not a part.
  const Candidate lake{.type = ResourceType::BUCKET, .id = "aws-security-data-lake-us-east-1-abcdef0123456789abcd",
                       .arn = "arn:aws:s3:::aws-security-data-lake-us-east-1-abcdef0123456789abcd"};
  // The two Storage Lens rows write this bucket's ARN differently:
  // "arn:aws:s3:::lens-exports-111122223333" and
  // "arn:aws:s3:us-east-1:111122223333:bucket/lens-exports-111122223333". The candidate carries
  // just the first, so the second has to be reduced to the bucket's name, the part after
  // "bucket/", before it can match.
  const Candidate lens{.type = ResourceType::BUCKET, .id = "lens-exports-111122223333",
                       .arn = "arn:aws:s3:::lens-exports-111122223333"};
  const Candidate state{.type = ResourceType::BUCKET, .id = "tf-state-111122223333",
                        .arn = "arn:aws:s3:::tf-state-111122223333"};
  // Three services give this bucket as a bare name, in members that share no common name: a list
  // of strings, an entry among the SMS attributes, and a top-level member of the logging status.
  // Each needs a field of its own in the table, which is why there are three rows for one form.
  const Candidate flow_logs{.type = ResourceType::BUCKET, .id = "flow-logs-111122223333",
                            .arn = "arn:aws:s3:::flow-logs-111122223333"};
  // Shared by two unrelated rows, a ticketing connector and a Slurm controller's key, both of
  // which give the full ARN. In the second the secret lies three members deep, next to a version
  // that is not part of the reference.
  const Candidate servicenow{.type = ResourceType::SECRET, .id = "servicenow/itsm",
                             .arn = "arn:aws:secretsmanager:us-east-1:111122223333:secret:servicenow/itsm-AbCdEf"};
  // The response plan gives the secret by name ("pagerduty/key"), not by ARN, so the match depends
  // on the id of the candidate.
  const Candidate pagerduty{.type = ResourceType::SECRET, .id = "pagerduty/key",
                            .arn = "arn:aws:secretsmanager:us-east-1:111122223333:secret:pagerduty/key-AbCdEf"};
  // Handed to a runbook as {"InstanceId": ["i-0123456789abcdef0"]}. The value of the map entry is
  // itself a list, yet the expected path ends at "parameters{}", so list elements below a map
  // value are reported under the map's own path.
  const Candidate web{.type = ResourceType::INSTANCE, .id = "i-0123456789abcdef0"};
  // Reached by ARN from the file system association and by plain name from a telemetry pipeline.
  // The pipeline's body is YAML in a string, where the name follows "log_group:" some levels down,
  // so the second row depends on the text being read as a document.
  const Candidate pipeline_logs{.type = ResourceType::LOG_GROUP, .id = "/pipelines/vpc-flows",
                                .arn = "arn:aws:logs:us-east-1:111122223333:log-group:/pipelines/vpc-flows"};
  // Both app monitor rows begin here. The listing gives a name and an id but no settings; the log
  // group and the source maps stand in the second read, of which each row scripts its own version.
  const char* const monitors = R"J({"AppMonitorSummaries": [{"Name": "shop", "Id": "1a2b3c4d-5e6f-7a8b-9c0d-1e2f3a4b5c6d",
    "State": "ACTIVE"}]})J";
  // HomeRegion has to be the scanned region. A configuration is asked for only in its home region,
  // so with another value here the two export rows would get no second read and no bucket.
  const char* const lens_list = R"J({"StorageLensConfigurationList": [{"Id": "org-exports",
    "StorageLensArn": "arn:aws:s3:us-east-1:111122223333:storage-lens/org-exports", "HomeRegion": "us-east-1",
    "IsEnabled": true}]})J";
  // Gives the plan's ARN, by which the plan itself is then read. Neither the name nor the ARN
  // refers to a candidate of this test.
  const char* const plans = R"J({"responsePlanSummaries": [{"arn":
    "arn:aws:ssm-incidents::111122223333:response-plan/web-down", "name": "web-down"}]})J";
  // One plan used by two rows: the instance in the runbook's parameters and the secret in the
  // paging integration. The runbook's document name and role stand beside them and are not what
  // either row asks about.
  const char* const plan = R"J({"arn": "arn:aws:ssm-incidents::111122223333:response-plan/web-down", "name": "web-down",
    "incidentTemplate": {"title": "web down", "impact": 2},
    "actions": [{"ssmAutomation": {"documentName": "AWS-RestartEC2Instance",
      "roleArn": "arn:aws:iam::111122223333:role/incident-runbook", "parameters": {"InstanceId": ["i-0123456789abcdef0"]}}}],
    "integrations": [{"pagerDutyConfiguration": {"name": "on-call", "secretId": "pagerduty/key",
      "pagerDutyIncidentConfiguration": {"serviceId": "PABC123"}}}]})J";
  // Chains of three reads occur here. An image is listed, then its versions, then one version is
  // described; a compute cluster is listed, then its node groups, then one group is read. Leaving
  // out a middle answer would cut the chain. The image version carries both a tagged "BaseImage"
  // and a "ContainerImage" pinned by digest; the row asks for the tagged one, where ":4.3" has to
  // be dropped to reach the repository's alias.
  const std::vector<NamingCase> cases = {
      {"an app monitor copies its telemetry to the log group",
       {{"rum", "ListAppMonitors", monitors},
        {"rum", "GetAppMonitor", R"J({"AppMonitor": {"Name": "shop", "Domain": "shop.example.com",
          "DataStorage": {"CwLog": {"CwLogEnabled": true, "CwLogGroup": "/aws/vendedlogs/RUMService_shop1a2b3c4d"}}}})J"}},
       rum_logs, "rum:GetAppMonitor AppMonitor.DataStorage.CwLog.CwLogGroup"},
      {"an app monitor reads its JavaScript source maps from the bucket",
       {{"rum", "ListAppMonitors", monitors},
        {"rum", "GetAppMonitor", R"J({"AppMonitor": {"Name": "shop", "Domain": "shop.example.com",
          "DeobfuscationConfiguration": {"JavaScriptSourceMaps": {"Status": "ENABLED",
            "S3Uri": "s3://web-assets-111122223333/sourcemaps/"}}}})J"}},
       assets, "rum:GetAppMonitor AppMonitor.DeobfuscationConfiguration.JavaScriptSourceMaps.S3Uri"},
      {"the region's data lake writes to the bucket",
       {{"securitylake", "ListDataLakes", R"J({"dataLakes": [{"dataLakeArn":
          "arn:aws:securitylake:us-east-1:111122223333:data-lake/default", "region": "us-east-1",
          "s3BucketArn": "arn:aws:s3:::aws-security-data-lake-us-east-1-abcdef0123456789abcd",
          "createStatus": "COMPLETED"}]})J"}},
       lake, "securitylake:ListDataLakes dataLakes[].s3BucketArn"},
      {"a Storage Lens configuration exports its metrics to the bucket",
       {{"s3control", "ListStorageLensConfigurations", lens_list},
        {"s3control", "GetStorageLensConfiguration", R"J({"StorageLensConfiguration": {"Id": "org-exports",
          "IsEnabled": true, "AccountLevel": {"BucketLevel": {}},
          "DataExport": {"S3BucketDestination": {"Format": "CSV", "OutputSchemaVersion": "V_1",
            "AccountId": "111122223333", "Arn": "arn:aws:s3:::lens-exports-111122223333", "Prefix": "lens"}}}})J"}},
       lens, "s3control:GetStorageLensConfiguration StorageLensConfiguration.DataExport.S3BucketDestination.Arn"},
      {"a Storage Lens expanded prefixes export in the form the model documents names the bucket",
       {{"s3control", "ListStorageLensConfigurations", lens_list},
        {"s3control", "GetStorageLensConfiguration", R"J({"StorageLensConfiguration": {"Id": "org-exports",
          "IsEnabled": true, "AccountLevel": {"BucketLevel": {}},
          "ExpandedPrefixesDataExport": {"S3BucketDestination": {"Format": "Parquet", "OutputSchemaVersion": "V_1",
            "AccountId": "111122223333", "Arn": "arn:aws:s3:us-east-1:111122223333:bucket/lens-exports-111122223333"}}}})J"}},
       lens, "s3control:GetStorageLensConfiguration StorageLensConfiguration.ExpandedPrefixesDataExport.S3BucketDestination.Arn"},
      {"a resilience application imports its resources from the Terraform state in the bucket",
       {{"resiliencehub", "ListApps", R"J({"appSummaries": [{"appArn":
          "arn:aws:resiliencehub:us-east-1:111122223333:app/0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d", "name": "shop"}]})J"},
        {"resiliencehub", "ListAppInputSources", R"J({"appInputSources": [{"importType": "Terraform",
          "terraformSource": {"s3StateFileUrl": "s3://tf-state-111122223333/shop/terraform.tfstate"}}]})J"}},
       state, "resiliencehub:ListAppInputSources appInputSources[].terraformSource.s3StateFileUrl"},
      {"a ServiceNow connector signs in with the secret",
       {{"securityhub", "ListConnectorsV2", R"J({"Connectors": [{"ConnectorId": "7d1e0c2a-1b2c-4d3e-8f9a-0b1c2d3e4f5a",
          "ConnectorArn": "arn:aws:securityhub:us-east-1:111122223333:connectorv2/ServiceNow/7d1e0c2a-1b2c-4d3e-8f9a-0b1c2d3e4f5a",
          "Name": "itsm"}]})J"},
        {"securityhub", "GetConnectorV2", R"J({"ConnectorId": "7d1e0c2a-1b2c-4d3e-8f9a-0b1c2d3e4f5a", "Name": "itsm",
          "ProviderDetail": {"ServiceNow": {"InstanceName": "example",
            "SecretArn": "arn:aws:secretsmanager:us-east-1:111122223333:secret:servicenow/itsm-AbCdEf"}}})J"}},
       servicenow, "securityhub:GetConnectorV2 ProviderDetail.ServiceNow.SecretArn"},
      {"the Shield Response Team reads the log bucket",
       {{"shield", "DescribeDRTAccess", R"J({"RoleArn": "arn:aws:iam::111122223333:role/srt",
          "LogBucketList": ["flow-logs-111122223333"]})J"}},
       flow_logs, "shield:DescribeDRTAccess LogBucketList[]"},
      {"a response plan's runbook restarts the instance",
       {{"ssm-incidents", "ListResponsePlans", plans}, {"ssm-incidents", "GetResponsePlan", plan}},
       web, "ssm-incidents:GetResponsePlan actions[].ssmAutomation.parameters{}"},
      {"a response plan's PagerDuty integration signs in with the secret",
       {{"ssm-incidents", "ListResponsePlans", plans}, {"ssm-incidents", "GetResponsePlan", plan}},
       pagerduty, "ssm-incidents:GetResponsePlan integrations[].pagerDutyConfiguration.secretId"},
      {"an AS2 agreement stores what its partner sends under the bucket's directory",
       {{"transfer", "ListServers", R"J({"Servers": [{"Arn": "arn:aws:transfer:us-east-1:111122223333:server/s-01234567890abcdef",
          "ServerId": "s-01234567890abcdef", "Domain": "S3", "EndpointType": "PUBLIC", "State": "ONLINE"}]})J"},
        {"transfer", "ListAgreements", R"J({"Agreements": [{"Arn": "arn:aws:transfer:us-east-1:111122223333:agreement/a-0123456789abcdef0",
          "AgreementId": "a-0123456789abcdef0", "ServerId": "s-01234567890abcdef", "Status": "ACTIVE"}]})J"},
        {"transfer", "DescribeAgreement", R"J({"Agreement": {"Arn": "arn:aws:transfer:us-east-1:111122223333:agreement/a-0123456789abcdef0",
          "AgreementId": "a-0123456789abcdef0", "ServerId": "s-01234567890abcdef", "Status": "ACTIVE",
          "BaseDirectory": "/tf-state-111122223333/as2/inbox"}})J"}},
       state, "transfer:DescribeAgreement Agreement.BaseDirectory"},
      {"SNS writes its daily SMS usage reports to the bucket",
       {{"sns", "GetSMSAttributes", R"J({"attributes": {"DefaultSMSType": "Transactional",
          "UsageReportS3Bucket": "flow-logs-111122223333"}})J"}},
       flow_logs, "sns:GetSMSAttributes attributes.UsageReportS3Bucket"},
      {"a cluster writes its audit logs to the bucket",
       {{"redshift", "DescribeClusters", R"J({"Clusters": [{"ClusterIdentifier": "warehouse",
          "ClusterNamespaceArn": "arn:aws:redshift:us-east-1:111122223333:namespace:0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d"}]})J"},
        {"redshift", "DescribeLoggingStatus", R"J({"LoggingEnabled": true, "BucketName": "flow-logs-111122223333",
          "S3KeyPrefix": "audit/", "LogDestinationType": "s3"})J"}},
       flow_logs, "redshift:DescribeLoggingStatus BucketName"},
      {"an FSx file system association writes its audit logs to the log group",
       {{"storagegateway", "ListFileSystemAssociations", R"J({"FileSystemAssociationSummaryList": [{"FileSystemAssociationId":
          "fs-association-0123ABCD", "FileSystemAssociationARN":
          "arn:aws:storagegateway:us-east-1:111122223333:fs-association/fs-association-0123ABCD",
          "GatewayARN": "arn:aws:storagegateway:us-east-1:111122223333:gateway/sgw-12A3456B"}]})J"},
        {"storagegateway", "DescribeFileSystemAssociations", R"J({"FileSystemAssociationInfoList": [{"FileSystemAssociationARN":
          "arn:aws:storagegateway:us-east-1:111122223333:fs-association/fs-association-0123ABCD",
          "LocationARN": "arn:aws:fsx:us-east-1:111122223333:file-system/fs-0123456789abcdef0",
          "AuditDestinationARN": "arn:aws:logs:us-east-1:111122223333:log-group:/pipelines/vpc-flows"}]})J"}},
       pipeline_logs, "storagegateway:DescribeFileSystemAssociations FileSystemAssociationInfoList[].AuditDestinationARN"},
      {"a custom image's version runs the repository's image",
       {{"sagemaker", "ListImages", R"J({"Images": [{"ImageName": "team-r", "ImageArn":
          "arn:aws:sagemaker:us-east-1:111122223333:image/team-r", "ImageStatus": "CREATED"}]})J"},
        {"sagemaker", "ListImageVersions", R"J({"ImageVersions": [{"ImageArn": "arn:aws:sagemaker:us-east-1:111122223333:image/team-r",
          "ImageVersionArn": "arn:aws:sagemaker:us-east-1:111122223333:image-version/team-r/2", "Version": 2,
          "ImageVersionStatus": "CREATED"}]})J"},
        {"sagemaker", "DescribeImageVersion", R"J({"ImageArn": "arn:aws:sagemaker:us-east-1:111122223333:image/team-r",
          "ImageVersionArn": "arn:aws:sagemaker:us-east-1:111122223333:image-version/team-r/2", "Version": 2,
          "BaseImage": "111122223333.dkr.ecr.us-east-1.amazonaws.com/studio-r:4.3",
          "ContainerImage": "111122223333.dkr.ecr.us-east-1.amazonaws.com/studio-r@sha256:4d2a1f0c9b8e7d6c5b4a39281706f5e4d3c2b1a09f8e7d6c5b4a3928170f6e5d"})J"}},
       Candidate{.type = ResourceType::REPOSITORY, .id = "studio-r",
                 .arn = "arn:aws:ecr:us-east-1:111122223333:repository/studio-r",
                 .aliases = {"111122223333.dkr.ecr.us-east-1.amazonaws.com/studio-r"}},
       "sagemaker:DescribeImageVersion BaseImage"},
      {"a compute node group launches its instances from the AMI",
       {{"pcs", "ListClusters", R"J({"clusters": [{"name": "hpc", "id": "pcs_0123456789",
          "arn": "arn:aws:pcs:us-east-1:111122223333:cluster/pcs_0123456789", "status": "ACTIVE"}]})J"},
        {"pcs", "ListComputeNodeGroups", R"J({"computeNodeGroups": [{"name": "cpu", "id": "pcs_abcdef0123",
          "arn": "arn:aws:pcs:us-east-1:111122223333:cluster/pcs_0123456789/computenodegroup/pcs_abcdef0123",
          "clusterId": "pcs_0123456789", "status": "ACTIVE"}]})J"},
        {"pcs", "GetComputeNodeGroup", R"J({"computeNodeGroup": {"name": "cpu", "id": "pcs_abcdef0123",
          "clusterId": "pcs_0123456789", "amiId": "ami-0a1b2c3d4e5f60718", "subnetIds": ["subnet-0abc"],
          "customLaunchTemplate": {"id": "lt-0abc1234def567890", "version": "1"}}})J"}},
       Candidate{.type = ResourceType::IMAGE, .id = "ami-0a1b2c3d4e5f60718"},
       "pcs:GetComputeNodeGroup computeNodeGroup.amiId"},
      {"a cluster's Slurm controller authenticates with the secret",
       {{"pcs", "ListClusters", R"J({"clusters": [{"name": "hpc", "id": "pcs_0123456789",
          "arn": "arn:aws:pcs:us-east-1:111122223333:cluster/pcs_0123456789", "status": "ACTIVE"}]})J"},
        {"pcs", "GetCluster", R"J({"cluster": {"name": "hpc", "id": "pcs_0123456789",
          "arn": "arn:aws:pcs:us-east-1:111122223333:cluster/pcs_0123456789",
          "slurmConfiguration": {"authKey": {"secretArn":
            "arn:aws:secretsmanager:us-east-1:111122223333:secret:servicenow/itsm-AbCdEf", "secretVersion": "v1"}},
          "networking": {"subnetIds": ["subnet-0abc"], "securityGroupIds": ["sg-0123456789abcdef0"]}}})J"}},
       servicenow, "pcs:GetCluster cluster.slurmConfiguration.authKey.secretArn"},
      {"a telemetry pipeline's sink writes to the log group",
       {{"observabilityadmin", "ListTelemetryPipelines", R"J({"PipelineSummaries": [{"Name": "flows",
          "Arn": "arn:aws:observabilityadmin:us-east-1:111122223333:telemetry-pipeline/flows"}]})J"},
        {"observabilityadmin", "GetTelemetryPipeline", R"J({"Pipeline": {"Name": "flows",
          "Arn": "arn:aws:observabilityadmin:us-east-1:111122223333:telemetry-pipeline/flows",
          "Configuration": {"Body": "pipeline:\n  source:\n    cloudwatch_logs:\n      log_event_metadata:\n        data_source_name: vpc_flow\n  sink:\n    - cloudwatch_logs:\n        log_group: /pipelines/vpc-flows\n"}}})J"}},
       pipeline_logs, "observabilityadmin:GetTelemetryPipeline Pipeline.Configuration.Body"},
  };
  // As in the other tables, the verdict is asked separately for each candidate, so two rows that
  // share an answer do not see each other's result.
  for (const auto& c : cases) expect_named(c);
}

// A Storage Lens configuration is answered only in its home region: each region's listing is read, and
// only the configurations whose HomeRegion it is are asked for there, with the account's id.
TEST(ReferenceTableContent, StorageLensConfigurationsAreReadInTheirHomeRegion) {
  // This test scripts its own fake because it looks at the requests that were made and not at the
  // verdict. The helper used by the tables checks verdicts and keeps its fake to itself.
  auto aws = std::make_shared<testing::FakeAws>();
  testing::script_no_references(*aws);
  // Two configurations that differ in id and home region. The fake returns both in whatever region
  // it is asked, as the listing does, so the choice between them has to be made from the
  // HomeRegion value.
  aws->on("s3control", "ListStorageLensConfigurations", Json::parse(R"J({"StorageLensConfigurationList": [
    {"Id": "here", "StorageLensArn": "arn:aws:s3:us-east-1:111122223333:storage-lens/here", "HomeRegion": "us-east-1"},
    {"Id": "there", "StorageLensArn": "arn:aws:s3:eu-west-1:111122223333:storage-lens/there", "HomeRegion": "eu-west-1"}]})J"));
  // Answers a configuration without an export, so no bucket is named. That is enough, because what
  // matters is whether the request was sent. The same answer is given for any id, so a wrong
  // request would not fail by itself and has to be caught in the recorded calls below.
  aws->on("s3control", "GetStorageLensConfiguration", Json::parse(R"J({"StorageLensConfiguration": {"Id": "here",
    "IsEnabled": true, "AccountLevel": {}}})J"));
  core::SharedReads reads;
  auto session = aws->session("us-east-1");
  // A bucket, since the export fields of a Storage Lens configuration name buckets; asking about
  // this type gives the map a reason to read them.
  const Candidate bucket{.type = ResourceType::BUCKET, .id = "lens-exports-111122223333",
                         .arn = "arn:aws:s3:::lens-exports-111122223333"};
  (void)ReferenceMap(*session, ACCOUNT, reads).usage("us-east-1", bucket);
  // Collects the ids asked for in the scanned region, in call order, for one comparison at the
  // end.
  std::vector<std::string> asked;
  for (const auto& call : aws->calls("s3control", "GetStorageLensConfiguration")) {
    // Requests in other regions are left out because they are legitimate: the listing is read per
    // region, and in eu-west-1 the configuration "there" is at home and is rightly asked for.
    if (call.region != "us-east-1") continue;
    // The default turns a missing parameter into an empty string. The comparison below then fails
    // and shows it, where a strict lookup would end the test with an exception.
    asked.push_back(call.params.value("ConfigId", ""));
    EXPECT_EQ(call.params.value("AccountId", ""), ACCOUNT);
  }
  // Compares the whole list, so it checks three things at once: "here" was asked for, "there" was
  // not, and nothing was asked twice. A result of {"here", "there"} would mean that the home
  // region was not taken into account.
  EXPECT_EQ(asked, std::vector<std::string>({"here"}));
}

// (What values handed to code and free text name is shown on real answers: reference_map_forms_test.)
TEST(ReferenceTableContent, EveryFieldSaysWhyAndIamDocumentsAreDecoded) {
  // Reads the raw JSON because these keys are checked exactly as written there. The loops visit
  // every field of every source, so a new entry without a reason fails as soon as it is added.
  for (const auto& s : raw_table()["sources"])
    for (const auto& f : s["fields"]) {
      // The default makes a missing reason and an empty one fail alike. The message is put
      // together from service, operation and path, which is enough to find the entry in the JSON.
      EXPECT_FALSE(f.value("reason", "").empty()) << s["service"] << " " << s["operation"] << " " << f["path"];
      // Restricted to IAM fields of the kind "document"; fields of other kinds hold plain values
      // and need no decoding.
      if (s["service"] == "iam" && f["kind"] == "document") {
        // IAM returns policy documents percent-encoded, so a policy begins with "%7B" where the
        // JSON has "{". Without this setting the text would not parse as JSON, and the names
        // within would be missed.
        EXPECT_EQ(f.value("decode", ""), "url") << f["path"];
      }
    }
}

// Checks the structure of the table: "follows" links a source to the listing whose items it is
// asked for, and a chain of such links is how a scope like an event bus is worked through. If the
// link to the buses were missing, rules would be listed without a bus, and for EventBridge that
// means the default bus alone.
TEST(ReferenceTableContent, ListingsThatTakeAScopeReadEveryScope) {
  // The checks below stand inside conditions and would be skipped silently if the table lost the
  // source in question. These flags are raised when a matching source was met, and their
  // expectations after the loop turn such a loss into a failure.
  bool buses = false, versions = false;
  for (const auto& s : source_table()->sources) {
    // The last part of the condition lets through just the sources that have a parent listing,
    // which is read in the next line.
    if (s.service == "events" && s.operation == "ListTargetsByRule" && s.follows) {
      EXPECT_EQ(s.follows->operation, "ListRules");
      // An ASSERT and not an EXPECT, because the following lines dereference this link. It leaves
      // the test at once if there is no grandparent.
      ASSERT_TRUE(s.follows->follows);
      EXPECT_EQ(s.follows->follows->operation, "ListEventBuses");
      // The binding maps a request parameter to a member of the parent's item: "EventBusName"
      // takes the value of "Name". For a bus whose Name is "orders", the rules are listed with
      // EventBusName "orders". Comparing the whole object also rules out further parameters.
      EXPECT_EQ(s.follows->follows->bind, Json({{"EventBusName", "Name"}}));
      buses = true;
    }
    // Looks just for the source that hangs under the version listing. The same describe call may
    // also follow another listing, and such a source is passed over here without failing.
    if (s.service == "stepfunctions" && s.operation == "DescribeStateMachine" && s.follows &&
        s.follows->operation == "ListStateMachineVersions") {
      ASSERT_TRUE(s.follows->follows);
      // Completes the chain of machines, then versions, then a description of each version.
      // Definitions can differ between versions, so an older published version may still name a
      // resource the current one has dropped.
      EXPECT_EQ(s.follows->follows->operation, "ListStateMachines");
      versions = true;
    }
  }
  // Fails if no source of event targets with a parent listing was found, in which case the
  // detailed checks above never ran.
  EXPECT_TRUE(buses);
  EXPECT_TRUE(versions);
  // Every published version of every function in the one listing, not a read per function.
  bool function_versions = false;
  // A second pass for Lambda, with both a ban and a requirement: no source may list the versions
  // function by function, and the listing of functions has to exist and ask for them.
  for (const auto& s : source_table()->sources) {
    EXPECT_FALSE(s.service == "lambda" && s.operation == "ListVersionsByFunction");
    if (s.service == "lambda" && s.operation == "ListFunctions") {
      // With FunctionVersion set to ALL, Lambda's listing includes the published versions as
      // entries of their own. The comparison is exact, so a further fixed input would also fail
      // here.
      EXPECT_EQ(s.input, Json({{"FunctionVersion", "ALL"}}));
      function_versions = true;
    }
  }
  // Needed for the same reason as the flags above: without it the test would pass on a table that
  // has no listing of functions.
  EXPECT_TRUE(function_versions);
}

// Services that report on resources still write somewhere, and a running task runs with what it was
// started with: the bucket a detector exports findings to or loads a threat list from, Macie's results
// and allow lists, a monitor's measurement logs, a cold storage tier, a camera's secret, a task's
// overridden environment and command; and what is only answered per item: the instance a cluster
// places tasks on, a kdb cluster's group, a twin connector's function.
TEST(ReferenceTableContent, WhereMonitoringServicesWriteAndWhatRunningTasksWereStartedWithNameTheResource) {
  const Candidate bucket{.type = ResourceType::BUCKET, .id = "security-exports-111122223333",
                         .arn = "arn:aws:s3:::security-exports-111122223333"};
  // Detector ids are plain strings in a list. Export destinations and threat lists are listed per
  // detector, so both rows need this first answer.
  const char* const detectors = R"J({"DetectorIds": ["12abc34d567e8fa901bc2d34e56789f0"]})J";
  // The task listing gives just ARNs; the overrides are in the description of the tasks. It is
  // used together with the cluster listing below, since tasks are listed per cluster.
  const char* const tasks = R"J({"taskArns": ["arn:aws:ecs:us-east-1:111122223333:task/batch/0123456789abcdef0123456789abcdef"]})J";
  // The top of three chains in this test: running tasks with an environment override, running
  // tasks with a command override, and container instances.
  const char* const clusters = R"J({"clusterArns": ["arn:aws:ecs:us-east-1:111122223333:cluster/batch"]})J";
  // The two task rows differ in how much the answer says about the value. In the environment
  // override the bucket is the value of a variable called "TARGET_BUCKET"; in the command it is
  // the third word, after "export" and "--bucket". Both are values handed to code, so they are
  // told with the matched text behind the path. The last rows each need several listings first,
  // for example environment, then kdb clusters, then the cluster itself.
  const std::vector<NamingCase> cases = {
      {"a detector exports its findings to a folder of the bucket",
       {{"guardduty", "ListDetectors", detectors},
        {"guardduty", "ListPublishingDestinations", R"J({"Destinations": [{"DestinationId": "a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7",
          "DestinationType": "S3", "Status": "PUBLISHING"}]})J"},
        {"guardduty", "DescribePublishingDestination", R"J({"DestinationId": "a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7",
          "DestinationType": "S3", "Status": "PUBLISHING", "PublishingFailureStartTimestamp": 0,
          "DestinationProperties": {"DestinationArn": "arn:aws:s3:::security-exports-111122223333/guardduty/",
            "KmsKeyArn": "arn:aws:kms:us-east-1:111122223333:key/1234abcd-12ab-34cd-56ef-1234567890ab"}})J"}},
       bucket, "guardduty:DescribePublishingDestination DestinationProperties.DestinationArn"},
      {"a detector's threat list is loaded from an object of the bucket (path-style https URI)",
       {{"guardduty", "ListDetectors", detectors},
        {"guardduty", "ListThreatIntelSets", R"J({"ThreatIntelSetIds": ["0cb0141ab9fbde177613ab9436212e90"]})J"},
        {"guardduty", "GetThreatIntelSet", R"J({"Name": "blocklist", "Format": "TXT", "Status": "ACTIVE",
          "Location": "https://s3.us-east-1.amazonaws.com/security-exports-111122223333/lists/blocklist.txt"})J"}},
       bucket, "guardduty:GetThreatIntelSet Location"},
      {"Macie stores its discovery results in the bucket",
       {{"macie2", "GetClassificationExportConfiguration", R"J({"configuration": {"s3Destination": {
          "bucketName": "security-exports-111122223333", "keyPrefix": "macie/",
          "kmsKeyArn": "arn:aws:kms:us-east-1:111122223333:key/1234abcd-12ab-34cd-56ef-1234567890ab"}}})J"}},
       bucket, "macie2:GetClassificationExportConfiguration configuration.s3Destination.bucketName"},
      {"a Macie allow list reads its words from an object of the bucket",
       {{"macie2", "ListAllowLists", R"J({"allowLists": [{"id": "nkr81bmtu2542yyexample",
          "arn": "arn:aws:macie2:us-east-1:111122223333:allow-list/nkr81bmtu2542yyexample", "name": "test-ids"}]})J"},
        {"macie2", "GetAllowList", R"J({"id": "nkr81bmtu2542yyexample", "name": "test-ids",
          "arn": "arn:aws:macie2:us-east-1:111122223333:allow-list/nkr81bmtu2542yyexample",
          "criteria": {"s3WordsList": {"bucketName": "security-exports-111122223333", "objectKey": "allow/test-ids.txt"}},
          "status": {"code": "OK"}})J"}},
       bucket, "macie2:GetAllowList criteria.s3WordsList.bucketName"},
      {"an internet monitor delivers its measurements to the bucket",
       {{"internetmonitor", "ListMonitors", R"J({"Monitors": [{"MonitorName": "web",
          "MonitorArn": "arn:aws:internetmonitor:us-east-1:111122223333:monitor/web", "Status": "ACTIVE"}]})J"},
        {"internetmonitor", "GetMonitor", R"J({"MonitorName": "web",
          "MonitorArn": "arn:aws:internetmonitor:us-east-1:111122223333:monitor/web", "Status": "ACTIVE",
          "Resources": ["arn:aws:ec2:us-east-1:111122223333:vpc/vpc-0abc"],
          "InternetMeasurementsLogDelivery": {"S3Config": {"BucketName": "security-exports-111122223333",
            "BucketPrefix": "internet/", "LogDeliveryStatus": "ENABLED"}}})J"}},
       bucket, "internetmonitor:GetMonitor InternetMeasurementsLogDelivery.S3Config.BucketName"},
      {"SiteWise's cold tier stores the region's asset data in the bucket",
       {{"iotsitewise", "DescribeStorageConfiguration", R"J({"storageType": "MULTI_LAYER_STORAGE",
          "multiLayerStorage": {"customerManagedS3Storage": {"s3ResourceArn": "arn:aws:s3:::security-exports-111122223333/sitewise/",
            "roleArn": "arn:aws:iam::111122223333:role/sitewise-cold"}},
          "configurationStatus": {"state": "ACTIVE"}})J"}},
       bucket, "iotsitewise:DescribeStorageConfiguration multiLayerStorage.customerManagedS3Storage.s3ResourceArn"},
      {"a stream's edge agent reads its camera's URI from the secret",
       {{"kinesisvideo", "ListStreams", R"J({"StreamInfoList": [{"StreamName": "door",
          "StreamARN": "arn:aws:kinesisvideo:us-east-1:111122223333:stream/door/1600000000000", "Status": "ACTIVE"}]})J"},
        {"kinesisvideo", "DescribeEdgeConfiguration", R"J({"StreamName": "door",
          "StreamARN": "arn:aws:kinesisvideo:us-east-1:111122223333:stream/door/1600000000000", "SyncStatus": "SYNCED",
          "EdgeConfig": {"HubDeviceArn": "arn:aws:iot:us-east-1:111122223333:thing/hub",
            "RecorderConfig": {"MediaSourceConfig": {"MediaUriType": "RTSP_URI",
              "MediaUriSecretArn": "arn:aws:secretsmanager:us-east-1:111122223333:secret:cameras/door-AbCdEf"}}}})J"}},
       Candidate{.type = ResourceType::SECRET, .id = "cameras/door",
                 .arn = "arn:aws:secretsmanager:us-east-1:111122223333:secret:cameras/door-AbCdEf"},
       "kinesisvideo:DescribeEdgeConfiguration EdgeConfig.RecorderConfig.MediaSourceConfig.MediaUriSecretArn"},
      {"a running task was started with an environment override naming the bucket",
       {{"ecs", "ListClusters", clusters}, {"ecs", "ListTasks", tasks},
        {"ecs", "DescribeTasks", R"J({"tasks": [{"taskArn": "arn:aws:ecs:us-east-1:111122223333:task/batch/0123456789abcdef0123456789abcdef",
          "clusterArn": "arn:aws:ecs:us-east-1:111122223333:cluster/batch", "lastStatus": "RUNNING",
          "taskDefinitionArn": "arn:aws:ecs:us-east-1:111122223333:task-definition/export:4",
          "overrides": {"containerOverrides": [{"name": "export",
            "environment": [{"name": "TARGET_BUCKET", "value": "security-exports-111122223333"}]}]}}], "failures": []})J"}},
       bucket, "ecs:DescribeTasks tasks[].overrides.containerOverrides[].environment[].value"},
      {"a running task was started with a command override naming the bucket",
       {{"ecs", "ListClusters", clusters}, {"ecs", "ListTasks", tasks},
        {"ecs", "DescribeTasks", R"J({"tasks": [{"taskArn": "arn:aws:ecs:us-east-1:111122223333:task/batch/0123456789abcdef0123456789abcdef",
          "clusterArn": "arn:aws:ecs:us-east-1:111122223333:cluster/batch", "lastStatus": "RUNNING",
          "taskDefinitionArn": "arn:aws:ecs:us-east-1:111122223333:task-definition/export:4",
          "overrides": {"containerOverrides": [{"name": "export",
            "command": ["export", "--bucket", "security-exports-111122223333"]}]}}], "failures": []})J"}},
       bucket, "ecs:DescribeTasks tasks[].overrides.containerOverrides[].command[]"},
      {"a cluster places its tasks on the EC2 instance registered in it",
       {{"ecs", "ListClusters", clusters},
        {"ecs", "ListContainerInstances", R"J({"containerInstanceArns": ["arn:aws:ecs:us-east-1:111122223333:container-instance/batch/5c3d8f6e0f0a4c4b8c1f3d2e1a0b9c8d"]})J"},
        {"ecs", "DescribeContainerInstances", R"J({"containerInstances": [{"containerInstanceArn":
          "arn:aws:ecs:us-east-1:111122223333:container-instance/batch/5c3d8f6e0f0a4c4b8c1f3d2e1a0b9c8d",
          "ec2InstanceId": "i-0abc1234def567890", "status": "ACTIVE", "agentConnected": true}], "failures": []})J"}},
       Candidate{.type = ResourceType::INSTANCE, .id = "i-0abc1234def567890"},
       "ecs:DescribeContainerInstances containerInstances[].ec2InstanceId"},
      {"a kdb cluster runs in the security group",
       {{"finspace", "ListKxEnvironments", R"J({"environments": [{"environmentId": "abcdef0123456789abcdef", "name": "trading"}]})J"},
        {"finspace", "ListKxClusters", R"J({"kxClusterSummaries": [{"clusterName": "hdb", "clusterType": "HDB", "status": "RUNNING"}]})J"},
        {"finspace", "GetKxCluster", R"J({"clusterName": "hdb", "clusterType": "HDB", "status": "RUNNING",
          "vpcConfiguration": {"vpcId": "vpc-0abc", "securityGroupIds": ["sg-0123456789abcdef0"], "subnetIds": ["subnet-0abc"],
            "ipAddressType": "IP_V4"}, "code": {"s3Bucket": "kdb-code-111122223333", "s3Key": "hdb/code.zip"}})J"}},
       Candidate{.type = ResourceType::SECURITY_GROUP, .id = "sg-0123456789abcdef0"},
       "finspace:GetKxCluster vpcConfiguration.securityGroupIds[]"},
      {"a TwinMaker component type's connector invokes the function",
       {{"iottwinmaker", "ListWorkspaces", R"J({"workspaceSummaries": [{"workspaceId": "plant",
          "arn": "arn:aws:iottwinmaker:us-east-1:111122223333:workspace/plant"}]})J"},
        {"iottwinmaker", "ListComponentTypes", R"J({"workspaceId": "plant", "componentTypeSummaries": [{"componentTypeId": "com.example.pump",
          "arn": "arn:aws:iottwinmaker:us-east-1:111122223333:workspace/plant/component-type/com.example.pump"}]})J"},
        {"iottwinmaker", "GetComponentType", R"J({"workspaceId": "plant", "componentTypeId": "com.example.pump",
          "arn": "arn:aws:iottwinmaker:us-east-1:111122223333:workspace/plant/component-type/com.example.pump",
          "functions": {"dataReader": {"implementedBy": {"lambda": {"arn": "arn:aws:lambda:us-east-1:111122223333:function:pump-reader"}}}}})J"}},
       Candidate{.type = ResourceType::FUNCTION, .id = "pump-reader", .arn = "arn:aws:lambda:us-east-1:111122223333:function:pump-reader"},
       "iottwinmaker:GetComponentType functions{}.implementedBy.lambda.arn"},
  };
  // A row passes when its own field is told, even if the answer holds other resources too, such as
  // the code bucket that stands beside the kdb cluster's security group.
  for (const auto& c : cases) expect_named(c);
}

// Lightsail answers its DNS zones only in us-east-1 (elsewhere it refuses the read): a record is read
// there whatever region is scanned, and names the load balancer in the region its DNS name carries.
TEST(ReferenceTableContent, LightsailDomainsAreReadInTheirHomeRegion) {
  // Written out instead of using the table helper for two reasons: the scan has to start from a
  // region other than us-east-1, and the answer has to depend on the region of the call, which
  // needs a handler in place of a fixed answer.
  auto aws = std::make_shared<testing::FakeAws>();
  testing::script_no_references(*aws);
  // The handler is given the region of each call, which a fixed answer could not take into
  // account. If the domains were read in eu-west-1, the error thrown here would leave them unread
  // and the record would not be found.
  aws->handle("lightsail", "GetDomains", [](const Json&, const std::string& region) {
    if (region != "us-east-1")
      throw ::aws::ServiceError("InvalidInputException", "Domain-related APIs are only available in us-east-1", 400);
    // The record's target is a DNS name with eu-west-1 in it, though the answer itself comes from
    // us-east-1. The region of the candidate thus has to be judged by the name and not by where
    // the read was made.
    return Json::parse(R"J({"domains": [{"name": "example.com",
      "arn": "arn:aws:lightsail:us-east-1:111122223333:Domain/0f1e2d3c-4b5a-6978-8a9b-0c1d2e3f4a5b",
      "domainEntries": [{"id": "-1234567890", "name": "www.example.com", "type": "CNAME", "isAlias": false,
        "target": "web-1234567890.eu-west-1.elb.amazonaws.com"}]}]})J");
  });
  core::SharedReads reads;
  // Opened for eu-west-1 on purpose. With us-east-1 here, the read would succeed even if the home
  // region of the service were ignored, and the test would prove nothing.
  auto session = aws->session("eu-west-1");
  // Found by its alias, which equals the record's target. The ARN gives the same region as the DNS
  // name, so both agree with the region the question is asked for.
  const Candidate balancer{.type = ResourceType::LOAD_BALANCER, .id = "web",
                           .arn = "arn:aws:elasticloadbalancing:eu-west-1:111122223333:loadbalancer/app/web/50dc6c495c0c9188",
                           .aliases = {"web-1234567890.eu-west-1.elb.amazonaws.com"}};
  const Usage usage = ReferenceMap(*session, ACCOUNT, reads).usage("eu-west-1", balancer);
  // A verdict other than USED with a text printed here points to a refused read, most likely one
  // sent to the scanned region.
  EXPECT_EQ(usage.verdict(), Verdict::USED) << ::testing::PrintToString(usage.unread_texts());
  bool told = false;
  // The search text opens the bracket but does not close it, so it accepts the path with ")" as
  // well as with ": " and a value behind it.
  for (const auto& text : usage.blocking_texts())
    told = told || text.find("(lightsail:GetDomains domains[].domainEntries[].target") != std::string::npos;
  EXPECT_TRUE(told) << ::testing::PrintToString(usage.blocking_texts());
}

// The members a review once left as candidates to read, each read as AWS writes it: a job definition a
// monitoring schedule runs, a bot's events, an identity pool's sync triggers, the traffic policy version an
// instance runs (bound by its number), a custom engine version asked by its engines, a host.
TEST(ReferenceTableContent, TheMembersOnceLeftAsCandidatesNameWhatTheyHold) {
  // Four rows use it. Three hold the ARN in a named member; in the sync trigger row it is the
  // value of a map entry whose key is the event's name, so the path ends in "Events{}". That row
  // also crosses services: the pools are listed by one service and their events are read from
  // another.
  const Candidate notify{.type = ResourceType::FUNCTION, .id = "notify",
                         .arn = "arn:aws:lambda:us-east-1:111122223333:function:notify"};
  const Candidate bucket{.type = ResourceType::BUCKET, .id = "ml-config-111122223333",
                         .arn = "arn:aws:s3:::ml-config-111122223333"};
  // Given by plain id in each of its rows, though the member is called "SecurityGroupIds",
  // "securityGroupIds" or "vpcSecurityGroupIds" depending on the service.
  const Candidate group{.type = ResourceType::SECURITY_GROUP, .id = "sg-0123456789abcdef0"};
  const Candidate ami{.type = ResourceType::IMAGE, .id = "ami-0a1b2c3d4e5f60718"};
  const Candidate host{.type = ResourceType::INSTANCE, .id = "i-0abc1234", .aliases = {"10.0.3.7"}};
  const Candidate balancer{.type = ResourceType::LOAD_BALANCER, .id = "web",
                           .arn = "arn:aws:elasticloadbalancing:us-east-1:111122223333:loadbalancer/app/web/50dc6c495c0c9188",
                           .aliases = {"web-1234567890.us-east-1.elb.amazonaws.com"}};
  // The database's credentials give the secret by name, so it is the id that matches. The other
  // HANA row scripts an answer without credentials and asks for the host, which keeps the two
  // reasons apart.
  const Candidate secret{.type = ResourceType::SECRET, .id = "sap/hana-admin",
                         .arn = "arn:aws:secretsmanager:us-east-1:111122223333:secret:sap/hana-admin-AbCdEf"};
  // Has no ARN because the extension's logging settings hold the group's name alone.
  const Candidate log_group{.type = ResourceType::LOG_GROUP, .id = "/cfn/extensions/Acme-Db-Schema"};
  // Some values decide how the next read is made. The traffic policy instance carries a policy id
  // and the version number 2, and both are needed to read the right document. The environment's
  // platform ARN is what the platform version is read by. The rows prove that the final field is
  // found; the requests themselves are examined after the loop.
  const std::vector<NamingCase> cases = {
      {"a model bias job definition reads its analysis configuration from the bucket",
       {{"sagemaker", "ListModelBiasJobDefinitions", R"J({"JobDefinitionSummaries": [{"MonitoringJobDefinitionName":
          "churn-bias", "MonitoringJobDefinitionArn": "arn:aws:sagemaker:us-east-1:111122223333:model-bias-job-definition/churn-bias",
          "CreationTime": 1700000000, "EndpointName": "churn"}]})J"},
        {"sagemaker", "DescribeModelBiasJobDefinition", R"J({"JobDefinitionName": "churn-bias",
          "JobDefinitionArn": "arn:aws:sagemaker:us-east-1:111122223333:model-bias-job-definition/churn-bias",
          "ModelBiasAppSpecification": {"ImageUri": "205585389593.dkr.ecr.us-east-1.amazonaws.com/sagemaker-clarify-processing:1.0",
            "ConfigUri": "s3://ml-config-111122223333/bias/analysis_config.json"},
          "ModelBiasJobInput": {"EndpointInput": {"EndpointName": "churn", "LocalPath": "/opt/ml/processing/input"},
            "GroundTruthS3Input": {"S3Uri": "s3://labels-111122223333/churn"}},
          "RoleArn": "arn:aws:iam::111122223333:role/monitor"})J"}},
       bucket, "sagemaker:DescribeModelBiasJobDefinition ModelBiasAppSpecification.ConfigUri"},
      {"a data quality job definition's monitoring job runs in the security group",
       {{"sagemaker", "ListDataQualityJobDefinitions", R"J({"JobDefinitionSummaries": [{"MonitoringJobDefinitionName":
          "churn-quality", "MonitoringJobDefinitionArn": "arn:aws:sagemaker:us-east-1:111122223333:data-quality-job-definition/churn-quality",
          "CreationTime": 1700000000, "EndpointName": "churn"}]})J"},
        {"sagemaker", "DescribeDataQualityJobDefinition", R"J({"JobDefinitionName": "churn-quality",
          "JobDefinitionArn": "arn:aws:sagemaker:us-east-1:111122223333:data-quality-job-definition/churn-quality",
          "DataQualityAppSpecification": {"ImageUri": "156813124566.dkr.ecr.us-east-1.amazonaws.com/sagemaker-model-monitor-analyzer"},
          "NetworkConfig": {"VpcConfig": {"SecurityGroupIds": ["sg-0123456789abcdef0"], "Subnets": ["subnet-0abc"]}},
          "RoleArn": "arn:aws:iam::111122223333:role/monitor"})J"}},
       group, "sagemaker:DescribeDataQualityJobDefinition NetworkConfig.VpcConfig.SecurityGroupIds[]"},
      {"a Chime chat bot sends its events to the function",
       {{"chime", "ListAccounts", R"J({"Accounts": [{"AwsAccountId": "111122223333",
          "AccountId": "12a3456b-7c89-012d-3456-78901e23fg45", "Name": "support"}]})J"},
        {"chime", "ListBots", R"J({"Bots": [{"BotId": "123abcd4-5ef6-789g-a012-3bc45678d901", "DisplayName": "helper",
          "BotType": "ChatBot", "Disabled": false}]})J"},
        {"chime", "GetEventsConfiguration", R"J({"EventsConfiguration": {"BotId": "123abcd4-5ef6-789g-a012-3bc45678d901",
          "LambdaFunctionArn": "arn:aws:lambda:us-east-1:111122223333:function:notify"}})J"}},
       notify, "chime:GetEventsConfiguration EventsConfiguration.LambdaFunctionArn"},
      {"an identity pool's sync trigger runs the function",
       {{"cognito-identity", "ListIdentityPools", R"J({"IdentityPools": [{"IdentityPoolId":
          "us-east-1:23ec4050-6aea-7089-a2dd-08002e000000", "IdentityPoolName": "players"}]})J"},
        {"cognito-sync", "GetCognitoEvents", R"J({"Events": {"SyncTrigger":
          "arn:aws:lambda:us-east-1:111122223333:function:notify"}})J"}},
       notify, "cognito-sync:GetCognitoEvents Events{}"},
      {"an insights pipeline configuration sends its insights to the function",
       {{"chime-sdk-media-pipelines", "ListMediaInsightsPipelineConfigurations", R"J({"MediaInsightsPipelineConfigurations": [{
          "MediaInsightsPipelineConfigurationName": "calls",
          "MediaInsightsPipelineConfigurationArn": "arn:aws:chime:us-east-1:111122223333:media-insights-pipeline-configuration/calls"}]})J"},
        {"chime-sdk-media-pipelines", "GetMediaInsightsPipelineConfiguration", R"J({"MediaInsightsPipelineConfiguration": {
          "MediaInsightsPipelineConfigurationName": "calls",
          "MediaInsightsPipelineConfigurationArn": "arn:aws:chime:us-east-1:111122223333:media-insights-pipeline-configuration/calls",
          "Elements": [{"Type": "LambdaFunctionSink", "LambdaFunctionSinkConfiguration": {
            "InsightsTarget": "arn:aws:lambda:us-east-1:111122223333:function:notify"}}]}})J"}},
       notify, "chime-sdk-media-pipelines:GetMediaInsightsPipelineConfiguration "
               "MediaInsightsPipelineConfiguration.Elements[].LambdaFunctionSinkConfiguration.InsightsTarget"},
      {"a traffic policy instance answers with the load balancer its policy version names",
       {{"route53", "ListTrafficPolicyInstances", R"J({"TrafficPolicyInstances": [{"Id": "12131415-abac-5432-caba-6f5e4d3c2b1a",
          "HostedZoneId": "Z1D633PJN98FT9", "Name": "www.example.com.", "TTL": 300, "State": "Applied", "Message": "",
          "TrafficPolicyId": "12345678-abcd-9876-fedc-1a2b3c4d5e6f", "TrafficPolicyVersion": 2, "TrafficPolicyType": "A"}],
          "IsTruncated": false, "MaxItems": "100"})J"},
        {"route53", "GetTrafficPolicy", R"J({"TrafficPolicy": {"Id": "12345678-abcd-9876-fedc-1a2b3c4d5e6f", "Version": 2,
          "Name": "www", "Type": "A", "Document": "{\"AWSPolicyFormatVersion\": \"2015-10-01\", \"RecordType\": \"A\", \"StartEndpoint\": \"web\", \"Endpoints\": {\"web\": {\"Type\": \"application-load-balancer\", \"Value\": \"web-1234567890.us-east-1.elb.amazonaws.com\"}}}"}})J"}},
       balancer, "route53:GetTrafficPolicy TrafficPolicy.Document"},
      {"a custom engine version builds its instances from the AMI",
       {{"rds", "DescribeDBEngineVersions", R"J({"DBEngineVersions": [{"Engine": "custom-sqlserver-ee",
          "EngineVersion": "15.00.4249.2.cev-1", "DBEngineVersionArn": "arn:aws:rds:us-east-1:111122223333:cev:custom-sqlserver-ee/15.00.4249.2.cev-1/0a1b2c3d",
          "Image": {"ImageId": "ami-0a1b2c3d4e5f60718", "Status": "active"}, "Status": "available"}]})J"}},
       ami, "rds:DescribeDBEngineVersions DBEngineVersions[].Image.ImageId"},
      {"an environment's custom platform launches its instances from the AMI",
       {{"elasticbeanstalk", "DescribeEnvironments", R"J({"Environments": [{"EnvironmentName": "web-prod",
          "EnvironmentId": "e-abcd1234", "ApplicationName": "web", "Status": "Ready",
          "PlatformArn": "arn:aws:elasticbeanstalk:us-east-1:111122223333:platform/Acme Ruby/1.0.3"}]})J"},
        {"elasticbeanstalk", "DescribePlatformVersion", R"J({"PlatformDescription": {
          "PlatformArn": "arn:aws:elasticbeanstalk:us-east-1:111122223333:platform/Acme Ruby/1.0.3",
          "PlatformName": "Acme Ruby", "PlatformOwner": "111122223333", "PlatformStatus": "Ready",
          "CustomAmiList": [{"VirtualizationType": "hvm", "ImageId": "ami-0a1b2c3d4e5f60718"}]}})J"}},
       ami, "elasticbeanstalk:DescribePlatformVersion PlatformDescription.CustomAmiList[].ImageId"},
      {"an InfluxDB instance runs in the security group",
       {{"timestream-influxdb", "ListDbInstances", R"J({"items": [{"id": "a1b2c3d4e5", "name": "metrics",
          "arn": "arn:aws:timestream-influxdb:us-east-1:111122223333:db-instance/a1b2c3d4e5"}]})J"},
        {"timestream-influxdb", "GetDbInstance", R"J({"id": "a1b2c3d4e5", "name": "metrics",
          "arn": "arn:aws:timestream-influxdb:us-east-1:111122223333:db-instance/a1b2c3d4e5",
          "vpcSubnetIds": ["subnet-0abc"], "vpcSecurityGroupIds": ["sg-0123456789abcdef0"]})J"}},
       group, "timestream-influxdb:GetDbInstance vpcSecurityGroupIds[]"},
      {"a VPC's association with a service network applies the security group",
       {{"vpc-lattice", "ListServiceNetworks", R"J({"items": [{"id": "sn-0123456789abcdef0", "name": "apps",
          "arn": "arn:aws:vpc-lattice:us-east-1:111122223333:servicenetwork/sn-0123456789abcdef0"}]})J"},
        {"vpc-lattice", "ListServiceNetworkVpcAssociations", R"J({"items": [{"id": "snva-0123456789abcdef0",
          "serviceNetworkId": "sn-0123456789abcdef0", "vpcId": "vpc-0abc", "status": "ACTIVE"}]})J"},
        {"vpc-lattice", "GetServiceNetworkVpcAssociation", R"J({"id": "snva-0123456789abcdef0",
          "arn": "arn:aws:vpc-lattice:us-east-1:111122223333:servicenetworkvpcassociation/snva-0123456789abcdef0",
          "vpcId": "vpc-0abc", "securityGroupIds": ["sg-0123456789abcdef0"], "status": "ACTIVE"})J"}},
       group, "vpc-lattice:GetServiceNetworkVpcAssociation securityGroupIds[]"},
      {"SSM for SAP signs in to the HANA database with the secret",
       {{"ssm-sap", "ListDatabases", R"J({"Databases": [{"ApplicationId": "erp", "ComponentId": "HDB-HDB00",
          "DatabaseId": "SYSTEMDB", "Arn": "arn:aws:ssm-sap:us-east-1:111122223333:HANA/erp/DB/SYSTEMDB"}]})J"},
        {"ssm-sap", "GetDatabase", R"J({"Database": {"ApplicationId": "erp", "ComponentId": "HDB-HDB00",
          "DatabaseId": "SYSTEMDB", "Arn": "arn:aws:ssm-sap:us-east-1:111122223333:HANA/erp/DB/SYSTEMDB",
          "Credentials": [{"DatabaseName": "SYSTEMDB", "CredentialType": "ADMIN", "SecretId": "sap/hana-admin"}],
          "PrimaryHost": "10.0.3.7", "Status": "RUNNING"}})J"}},
       secret, "ssm-sap:GetDatabase Database.Credentials[].SecretId"},
      {"a HANA database runs on the instance its primary host's address is",
       {{"ssm-sap", "ListDatabases", R"J({"Databases": [{"ApplicationId": "erp", "ComponentId": "HDB-HDB00",
          "DatabaseId": "SYSTEMDB", "Arn": "arn:aws:ssm-sap:us-east-1:111122223333:HANA/erp/DB/SYSTEMDB"}]})J"},
        {"ssm-sap", "GetDatabase", R"J({"Database": {"ApplicationId": "erp", "DatabaseId": "SYSTEMDB",
          "Arn": "arn:aws:ssm-sap:us-east-1:111122223333:HANA/erp/DB/SYSTEMDB", "PrimaryHost": "10.0.3.7"}})J"}},
       host, "ssm-sap:GetDatabase Database.PrimaryHost"},
      {"a Wickr network encrypts through the OpenTDF platform behind the load balancer",
       {{"wickr", "ListNetworks", R"J({"networks": [{"networkId": "12345678", "networkName": "ops",
          "awsAccountId": "111122223333", "networkArn": "arn:aws:wickr:us-east-1:111122223333:network/12345678"}]})J"},
        {"wickr", "GetOpentdfConfig", R"J({"clientId": "wickr", "domain": "web-1234567890.us-east-1.elb.amazonaws.com",
          "clientSecret": "not-read", "provider": "virtru"})J"}},
       balancer, "wickr:GetOpentdfConfig domain"},
      {"a WorkSpaces Web portal's browser is always let through to the site on the load balancer",
       {{"workspaces-web", "ListBrowserSettings", R"J({"browserSettings": [{"browserSettingsArn":
          "arn:aws:workspaces-web:us-east-1:111122223333:browserSettings/0a1b2c3d-4e5f-6789-abcd-ef0123456789"}]})J"},
        {"workspaces-web", "GetBrowserSettings", R"J({"browserSettings": {"browserSettingsArn":
          "arn:aws:workspaces-web:us-east-1:111122223333:browserSettings/0a1b2c3d-4e5f-6789-abcd-ef0123456789",
          "webContentFilteringPolicy": {"allowedUrls": ["https://web-1234567890.us-east-1.elb.amazonaws.com/"]}}})J"}},
       balancer, "workspaces-web:GetBrowserSettings browserSettings.webContentFilteringPolicy.allowedUrls[]"},
      {"an extension's handlers write their errors to the log group",
       {{"cloudformation", "ListTypes", R"J({"TypeSummaries": [{"Type": "RESOURCE", "TypeName": "Acme::Db::Schema",
          "TypeArn": "arn:aws:cloudformation:us-east-1:111122223333:type/resource/Acme-Db-Schema"}]})J"},
        {"cloudformation", "DescribeType", R"J({"Arn": "arn:aws:cloudformation:us-east-1:111122223333:type/resource/Acme-Db-Schema",
          "Type": "RESOURCE", "TypeName": "Acme::Db::Schema",
          "LoggingConfig": {"LogRoleArn": "arn:aws:iam::111122223333:role/cfn-logs", "LogGroupName": "/cfn/extensions/Acme-Db-Schema"}})J"}},
       log_group, "cloudformation:DescribeType LoggingConfig.LogGroupName"},
      {"Fleet Manager writes RDP recordings to the bucket",
       {{"ssm-guiconnect", "GetConnectionRecordingPreferences", R"J({"ConnectionRecordingPreferences": {
          "RecordingDestinations": {"S3Buckets": [{"BucketName": "ml-config-111122223333", "BucketOwner": "111122223333"}]},
          "KMSKeyArn": "arn:aws:kms:us-east-1:111122223333:key/0a1b2c3d-4e5f-6789-abcd-ef0123456789"}})J"}},
       bucket, "ssm-guiconnect:GetConnectionRecordingPreferences "
               "ConnectionRecordingPreferences.RecordingDestinations.S3Buckets[].BucketName"},
      {"a continuous export writes agent data to the bucket",
       {{"discovery", "DescribeContinuousExports", R"J({"descriptions": [{"exportId": "export-0123",
          "status": "ACTIVE", "s3Bucket": "ml-config-111122223333", "dataSource": "AGENT"}]})J"}},
       bucket, "discovery:DescribeContinuousExports descriptions[].s3Bucket"},
      {"a media capture pipeline records the meeting into the bucket",
       {{"chime-sdk-media-pipelines", "ListMediaPipelines", R"J({"MediaPipelines": [{
          "MediaPipelineId": "0a1b2c3d-4e5f-6789-abcd-ef0123456789",
          "MediaPipelineArn": "arn:aws:chime:us-east-1:111122223333:media-pipeline/0a1b2c3d-4e5f-6789-abcd-ef0123456789"}]})J"},
        {"chime-sdk-media-pipelines", "GetMediaPipeline", R"J({"MediaPipeline": {"MediaCapturePipeline": {
          "MediaPipelineId": "0a1b2c3d-4e5f-6789-abcd-ef0123456789", "SourceType": "ChimeSdkMeeting",
          "SinkType": "S3Bucket", "SinkArn": "arn:aws:s3:::ml-config-111122223333/meetings", "Status": "InProgress"}}})J"}},
       bucket, "chime-sdk-media-pipelines:GetMediaPipeline MediaPipeline.MediaCapturePipeline.SinkArn"},
      {"an analysis's image static file is loaded from the bucket",
       {{"quicksight", "ListAnalyses", R"J({"AnalysisSummaryList": [{"AnalysisId": "sales",
          "Arn": "arn:aws:quicksight:us-east-1:111122223333:analysis/sales", "Name": "Sales"}], "Status": 200})J"},
        {"quicksight", "DescribeAnalysisDefinition", R"J({"AnalysisId": "sales", "Name": "Sales", "Status": 200,
          "Definition": {"DataSetIdentifierDeclarations": [], "StaticFiles": [{"ImageStaticFile": {"StaticFileId": "logo",
            "Source": {"S3Options": {"BucketName": "ml-config-111122223333", "ObjectKey": "logo.png", "Region": "us-east-1"}}}}]}})J"}},
       bucket, "quicksight:DescribeAnalysisDefinition Definition.StaticFiles[].ImageStaticFile.Source.S3Options.BucketName"},
  };
  // The fakes used in this loop are gone once it ends, so the requests they received cannot be
  // looked at here. That is why the part below scripts a new fake of its own.
  for (const auto& c : cases) expect_named(c);

  // How the reads are asked: the traffic policy version by the number the instance runs (a number on the
  // wire's path), the engine versions by the engines a custom engine version is made for, every status.
  auto aws = std::make_shared<testing::FakeAws>();
  testing::script_no_references(*aws);
  // Puts the answers of all rows into one fake. The two operations examined below, the traffic
  // policy and the engine versions, are each scripted by a single row, so it does not matter that
  // some other operations are scripted more than once.
  for (const auto& c : cases)
    for (const auto& a : c.answers) aws->on(a.service, a.operation, Json::parse(a.json));
  // Shared by the two questions below, as it would be in a scan that asks about several
  // candidates. The image question leads to the engine versions and the load balancer question to
  // the traffic policy.
  core::SharedReads reads;
  auto session = aws->session("us-east-1");
  (void)ReferenceMap(*session, ACCOUNT, reads).usage("us-east-1", ami);
  (void)ReferenceMap(*session, ACCOUNT, reads).usage("us-east-1", balancer);
  const auto policy = aws->calls("route53", "GetTrafficPolicy");
  // Stops the test when no such request was made, since front() on an empty list is undefined. It
  // also tells "never asked" apart from "asked with the wrong values".
  ASSERT_FALSE(policy.empty());
  EXPECT_EQ(policy.front().params.at("Id"), "12345678-abcd-9876-fedc-1a2b3c4d5e6f");
  // Compared as a number. If the version were passed on as the text "2", the JSON values would
  // differ in type and this would fail.
  EXPECT_EQ(policy.front().params.at("Version"), 2);
  const auto versions = aws->calls("rds", "DescribeDBEngineVersions");
  ASSERT_FALSE(versions.empty());
  // A custom engine version that is not in the available state is left out by default, and it
  // could still hold an image. The parameter has to be the boolean true, not a text.
  EXPECT_EQ(versions.front().params.at("IncludeAll"), true);
  // Takes the first filter and checks that it is the one on the engine. The reference points into
  // the recorded calls held by "versions", so that list has to stay alive while it is used.
  const Json& engines = versions.front().params.at("Filters").at(0);
  EXPECT_EQ(engines.at("Name"), "engine");
  // Asks that each of these engines is among the filter's values. The order does not matter, and
  // further engines in the filter are accepted.
  for (const char* engine : {"custom-oracle-ee", "custom-sqlserver-ee", "sqlserver-dev-ee"})
    EXPECT_NE(std::find(engines.at("Values").begin(), engines.at("Values").end(), engine), engines.at("Values").end())
        << engine;
}

// Where nothing is configured AWS answers with an error: a stream without an edge configuration, a region
// where Macie was never enabled. The generated table takes those as "nothing names it here"; a refusal of
// the scan's own role, or a stream gone since it was listed, leaves what they could name unknown.
TEST(ReferenceTableContent, NothingConfiguredAnswersAreNoFailedRead) {
  // Used with the two stream rows. The same candidate and the same listing are asked about with
  // two different errors, so the expected verdicts differ by the error alone.
  const Candidate secret{.type = ResourceType::SECRET, .id = "cameras/door",
                         .arn = "arn:aws:secretsmanager:us-east-1:111122223333:secret:cameras/door-AbCdEf"};
  // Used for the rows about Macie and about recording preferences. The rows never script an answer
  // that names it, so USED is not a possible outcome; the question is whether the scan may say
  // NOT_USED or has to say UNKNOWN.
  const Candidate bucket{.type = ResourceType::BUCKET, .id = "security-exports-111122223333",
                         .arn = "arn:aws:s3:::security-exports-111122223333"};
  // Parsed once and captured by reference in the two stream rows. A stream has to be listed, or
  // the edge configuration would never be asked for and the scripted error would not occur.
  const Json streams = Json::parse(R"J({"StreamInfoList": [{"StreamName": "door",
    "StreamARN": "arn:aws:kinesisvideo:us-east-1:111122223333:stream/door/1600000000000", "Status": "ACTIVE"}]})J");
  // The start of IAM's refusal message; the row that uses it appends the operation, giving "... is
  // not authorized to perform: macie2:ListAllowLists". It has to read like the real message,
  // because the row for a region without Macie has the same error code and the same status 403,
  // and the message is all that sets the two apart.
  const std::string denied = "User: arn:aws:sts::111122223333:assumed-role/audit/s is not authorized to perform: macie2:";
  // A row here scripts errors as well as answers and expects a verdict that varies, which is why
  // it does not use the naming row and helper of the other tests. No field is expected, since no
  // row leads to a reference.
  struct Case {
    const char* name;
    // A function and not a list of answers, so that a row can mix listings that work with reads
    // that fail. It is called after the empty baseline is set and changes just the operations it
    // names.
    std::function<void(testing::FakeAws&)> script;
    Candidate candidate;
    // NOT_USED means the error was taken as "nothing configured here"; UNKNOWN means the read
    // counts as failed, so the candidate cannot be called unused. Mixing the two up in one
    // direction would hide a possible use, in the other it would keep unused resources from ever
    // being reported.
    Verdict verdict;
  };
  // The lambdas that capture do so by reference, so "streams" and "denied" have to live as long as
  // this list is used, which holds because they are locals declared above it.
  const std::vector<Case> cases = {
      {"a stream without an edge configuration",
       [&](testing::FakeAws& aws) {
         aws.on("kinesisvideo", "ListStreams", streams);
         // The error code names the edge configuration as the thing that is missing, so the stream
         // exists and simply has none. The status 404 is the same as in the next row, so the
         // status cannot be what decides.
         aws.fail("kinesisvideo", "DescribeEdgeConfiguration", "StreamEdgeConfigurationNotFoundException",
                  "The requested stream edge configuration does not exist.", 404);
       },
       secret, Verdict::NOT_USED},
      {"a stream deleted since it was listed",
       [&](testing::FakeAws& aws) {
         aws.on("kinesisvideo", "ListStreams", streams);
         // The code is the general one for a missing resource: the stream itself is gone. What its
         // edge configuration named can no longer be read, so the verdict has to stay open.
         aws.fail("kinesisvideo", "DescribeEdgeConfiguration", "ResourceNotFoundException",
                  "The requested stream does not exist.", 404);
       },
       secret, Verdict::UNKNOWN},
      {"a region where Macie is not enabled",
       [](testing::FakeAws& aws) {
         // Both Macie reads that can name a bucket fail here, because a region where the service
         // is off refuses them alike. If just one of the two were accepted as "nothing
         // configured", the other would leave the verdict UNKNOWN.
         aws.fail("macie2", "GetClassificationExportConfiguration", "AccessDeniedException", "Macie is not enabled.", 403);
         aws.fail("macie2", "ListAllowLists", "AccessDeniedException", "Macie is not enabled.", 403);
       },
       bucket, Verdict::NOT_USED},
      {"a Wickr network without an OpenTDF integration",
       [](testing::FakeAws& aws) {
         aws.on("wickr", "ListNetworks", Json::parse(R"J({"networks": [{"networkId": "12345678", "networkName": "ops",
           "awsAccountId": "111122223333", "networkArn": "arn:aws:wickr:us-east-1:111122223333:network/12345678"}]})J"));
         // A "not found" that counts as nothing configured, although a similar one for a stream
         // above does not. Which errors are taken this way therefore has to be settled per
         // operation and cannot be a general rule for codes of this kind.
         aws.fail("wickr", "GetOpentdfConfig", "ResourceNotFoundError", "OpenTDF configuration not found", 404);
       },
       Candidate{.type = ResourceType::LOAD_BALANCER, .id = "web",
                 .arn = "arn:aws:elasticloadbalancing:us-east-1:111122223333:loadbalancer/app/web/50dc6c495c0c9188",
                 .aliases = {"web-1234567890.us-east-1.elb.amazonaws.com"}},
       Verdict::NOT_USED},
      {"a Chime bot without an events configuration",
       [](testing::FakeAws& aws) {
         aws.on("chime", "ListAccounts", Json::parse(R"J({"Accounts": [{"AwsAccountId": "111122223333",
           "AccountId": "12a3456b-7c89-012d-3456-78901e23fg45", "Name": "support"}]})J"));
         // The bot has to be listed for its events configuration to be asked for. Without this
         // answer the row would pass on empty listings and say nothing about the error.
         aws.on("chime", "ListBots", Json::parse(R"J({"Bots": [{"BotId": "123abcd4-5ef6-789g-a012-3bc45678d901"}]})J"));
         aws.fail("chime", "GetEventsConfiguration", "NotFoundException", "Events configuration not found.", 404);
       },
       Candidate{.type = ResourceType::FUNCTION, .id = "notify",
                 .arn = "arn:aws:lambda:us-east-1:111122223333:function:notify"},
       Verdict::NOT_USED},
      {"an account that never set RDP recording preferences",
       [](testing::FakeAws& aws) {
         // This read has no listing before it, so the error is the first and only thing the
         // service answers.
         aws.fail("ssm-guiconnect", "GetConnectionRecordingPreferences", "ResourceNotFoundException",
                  "Connection recording preferences not found", 404);
       },
       bucket, Verdict::NOT_USED},
      {"Macie refusing the scan's role",
       [&](testing::FakeAws& aws) {
         // Only this one read fails; the other Macie read keeps its empty baseline answer. A
         // single refused read is enough for UNKNOWN, because an allow list stored in the bucket
         // might have been in the part that was not seen.
         aws.fail("macie2", "ListAllowLists", "AccessDeniedException", denied + "ListAllowLists", 403);
       },
       bucket, Verdict::UNKNOWN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = std::make_shared<testing::FakeAws>();
    testing::script_no_references(*aws);
    // Has to follow the baseline, or the empty answers would replace the errors and each row would
    // come out as NOT_USED.
    c.script(*aws);
    core::SharedReads reads;
    auto session = aws->session("us-east-1");
    const Usage usage = ReferenceMap(*session, ACCOUNT, reads).usage("us-east-1", c.candidate);
    // When this fails, the printed texts tell which way it went: an unexpected entry means an
    // error was counted as a failed read, and an empty list where UNKNOWN was expected means an
    // error was accepted as "nothing configured".
    EXPECT_EQ(usage.verdict(), c.verdict) << ::testing::PrintToString(usage.unread_texts());
  }
}


// Data stores, pipelines, render queues and security tests name what they are configured with, each read
// only whole and per item of a listing (a domain's projects' data sources, a farm's queues, an agent
// space's tests, a data set's revisions' assets).
const char* const DOMAINS = R"J({"items": [{"id": "dzd_4p9n6sw4qt9xgn", "name": "analytics",
  "arn": "arn:aws:datazone:us-east-1:111122223333:domain/dzd_4p9n6sw4qt9xgn", "managedAccountId": "111122223333",
  "status": "AVAILABLE"}]})J";
// The second level of the DataZone chains. A project's id together with its domain's id is needed
// for the listings of data sources, connections and environments, and the test further below
// checks both values in the requests.
const char* const PROJECTS = R"J({"items": [{"domainId": "dzd_4p9n6sw4qt9xgn", "id": "b7h2t6kq1xz9mc",
  "name": "sales", "createdBy": "a1b2c3d4-5678-90ab-cdef-EXAMPLE11111"}]})J";
// One agent space, whose id leads both to the batch read of the space itself and to the listing of
// its tests. Used by this test and by the one on requests below.
const char* const AGENT_SPACES = R"J({"agentSpaceSummaries": [{"agentSpaceId": "as-0a1b2c3d4e5f", "name": "prod"}]})J";
// One pipeline. Its definition is read by the id given here, which the next test compares with the
// request in full; the name plays no part in it.
const char* const PIPELINES = R"J({"pipelineIdList": [{"id": "df-06372391ZG65EXAMPLE", "name": "nightly-export"}],
  "hasMoreResults": false})J";

// These rows deal with deep chains and with values whose meaning comes from a key next to them.
// They check that the resource is found; that unrelated keys name nothing, and that the requests
// carry the right ids, is left to the test after this one.
TEST(ReferenceTableContent, DataStoresPipelinesQueuesAndTestsNameWhatTheyAreConfiguredWith) {
  // Given in the pipeline definition by the plain word "orders". Such a word could mean anything,
  // and it counts as a table because the field's key is "tableName".
  const Candidate table{.type = ResourceType::TABLE, .id = "orders",
                        .arn = "arn:aws:dynamodb:us-east-1:111122223333:table/orders"};
  const Candidate bucket{.type = ResourceType::BUCKET, .id = "shared-data-111122223333",
                         .arn = "arn:aws:s3:::shared-data-111122223333"};
  const Candidate database{.type = ResourceType::DATABASE, .id = "billing",
                           .arn = "arn:aws:rds:us-east-1:111122223333:db:billing"};
  // A Redshift cluster known by its identifier alone. The same name also occurs in the connection
  // row's storage settings, but that row asks about the secret.
  const Candidate warehouse{.type = ResourceType::CLUSTER, .id = "sales-warehouse"};
  // Given by full ARN in the connection row, which is the one that asks for it. The data source
  // row carries the same secret beside its cluster, so that answer would name two resources.
  const Candidate secret{.type = ResourceType::SECRET, .id = "redshift/sales",
                         .arn = "arn:aws:secretsmanager:us-east-1:111122223333:secret:redshift/sales-AbCdEf"};
  // Needs both id and ARN. Two services' members are called "securityGroupArns", yet the agent
  // space holds the plain id "sg-0123456789abcdef0" there while the penetration test holds a full
  // ARN, so the form has to be judged by the value and not by the member's name.
  const Candidate group{.type = ResourceType::SECURITY_GROUP, .id = "sg-0123456789abcdef0",
                        .arn = "arn:aws:ec2:us-east-1:111122223333:security-group/sg-0123456789abcdef0"};
  // Also found in both forms: the agent space lists it by ARN, and the penetration test gives its
  // name in "logGroup", beside a stream name that is no part of the reference.
  const Candidate log_group{.type = ResourceType::LOG_GROUP, .id = "/security-agent/pentests",
                            .arn = "arn:aws:logs:us-east-1:111122223333:log-group:/security-agent/pentests"};
  const Candidate handler{.type = ResourceType::FUNCTION, .id = "pick-accounts",
                          .arn = "arn:aws:lambda:us-east-1:111122223333:function:pick-accounts"};
  // The database object does not name its instance. Its "rdsInstanceId" is the expression
  // "#{myRdsInstanceId}", and the value "billing" stands under that id in "parameterValues". The
  // row for the database thus expects the path "parameterValues[].stringValue": the plain word
  // counts because the parameter's id says that it holds an RDS instance.
  const char* const definition = R"J({"pipelineObjects": [
    {"id": "DDBSourceTable", "name": "DDBSourceTable", "fields": [{"key": "type", "stringValue": "DynamoDBDataNode"},
      {"key": "tableName", "stringValue": "orders"}, {"key": "schedule", "refValue": "DefaultSchedule"}]},
    {"id": "S3BackupLocation", "name": "S3BackupLocation", "fields": [{"key": "type", "stringValue": "S3DataNode"},
      {"key": "directoryPath", "stringValue": "s3://shared-data-111122223333/exports/#{format(@scheduledStartTime, 'YYYY-MM-dd')}"}]},
    {"id": "BillingDb", "name": "BillingDb", "fields": [{"key": "type", "stringValue": "RdsDatabase"},
      {"key": "rdsInstanceId", "stringValue": "#{myRdsInstanceId}"}, {"key": "username", "stringValue": "export"}]}],
    "parameterObjects": [{"id": "myRdsInstanceId", "attributes": [{"key": "type", "stringValue": "String"},
      {"key": "description", "stringValue": "the billing database"}]}],
    "parameterValues": [{"id": "myRdsInstanceId", "stringValue": "billing"}]})J";
  // One space with three kinds of resource: a security group, a log group and a bucket. Two rows
  // use it, for the group and the log group, each with its own path.
  const char* const agent_space = R"J({"agentSpaces": [{"agentSpaceId": "as-0a1b2c3d4e5f", "name": "prod",
    "awsResources": {"vpcs": [{"vpcArn": "arn:aws:ec2:us-east-1:111122223333:vpc/vpc-0abc",
      "securityGroupArns": ["sg-0123456789abcdef0"], "subnetArns": ["arn:aws:ec2:us-east-1:111122223333:subnet/subnet-0abc"]}],
      "logGroups": ["arn:aws:logs:us-east-1:111122223333:log-group:/security-agent/pentests"],
      "s3Buckets": ["shared-data-111122223333"]}}], "notFound": []})J";
  // Read in a batch, so the test is an element of a list and the paths begin with "pentests[]". It
  // names a bucket as well, through its source code location, which no row here asks about.
  const char* const pentests = R"J({"pentests": [{"pentestId": "pt-5f6e7d8c9b0a", "agentSpaceId": "as-0a1b2c3d4e5f",
    "title": "storefront", "assets": {"endpoints": [{"uri": "https://shop.example.com"}],
      "sourceCode": [{"s3Location": "s3://shared-data-111122223333/src/storefront.zip"}]},
    "logConfig": {"logGroup": "/security-agent/pentests", "logStream": "storefront"},
    "vpcConfig": {"securityGroupArns": ["arn:aws:ec2:us-east-1:111122223333:security-group/sg-0123456789abcdef0"]}}],
    "notFound": []})J";
  // Rows give the listings in the order they depend on each other: domains, projects, then what a
  // project holds. The account pool row leaves out the projects, because pools are listed under
  // the domain itself. The template row holds YAML in a string, where the bucket is one word in a
  // list of command arguments.
  const std::vector<NamingCase> cases = {
      {"a pipeline's DynamoDB data node reads the table its tableName field names",
       {{"datapipeline", "ListPipelines", PIPELINES}, {"datapipeline", "GetPipelineDefinition", definition}},
       table, "datapipeline:GetPipelineDefinition pipelineObjects[].fields[].stringValue"},
      {"a pipeline's S3 data node writes to the bucket its directoryPath names",
       {{"datapipeline", "ListPipelines", PIPELINES}, {"datapipeline", "GetPipelineDefinition", definition}},
       bucket, "datapipeline:GetPipelineDefinition pipelineObjects[].fields[].stringValue"},
      {"a pipeline's database object takes its RDS instance from a parameter, a plain word named by the parameter's id",
       {{"datapipeline", "ListPipelines", PIPELINES}, {"datapipeline", "GetPipelineDefinition", definition}},
       database, "datapipeline:GetPipelineDefinition parameterValues[].stringValue"},
      {"a DataZone data source catalogues the Redshift cluster",
       {{"datazone", "ListDomains", DOMAINS}, {"datazone", "ListProjects", PROJECTS},
        {"datazone", "ListDataSources", R"J({"items": [{"domainId": "dzd_4p9n6sw4qt9xgn", "dataSourceId": "c5s9r2wq8vn1ty",
          "name": "warehouse", "type": "REDSHIFT", "status": "READY"}]})J"},
        {"datazone", "GetDataSource", R"J({"id": "c5s9r2wq8vn1ty", "name": "warehouse", "domainId": "dzd_4p9n6sw4qt9xgn",
          "projectId": "b7h2t6kq1xz9mc", "configuration": {"redshiftRunConfiguration": {
            "relationalFilterConfigurations": [{"databaseName": "dev"}],
            "redshiftCredentialConfiguration": {"secretManagerArn": "arn:aws:secretsmanager:us-east-1:111122223333:secret:redshift/sales-AbCdEf"},
            "redshiftStorage": {"redshiftClusterSource": {"clusterName": "sales-warehouse"}}}}})J"}},
       warehouse, "datazone:GetDataSource configuration.redshiftRunConfiguration.redshiftStorage.redshiftClusterSource.clusterName"},
      {"a DataZone project's Redshift connection signs in with the secret",
       {{"datazone", "ListDomains", DOMAINS}, {"datazone", "ListProjects", PROJECTS},
        {"datazone", "ListConnections", R"J({"items": [{"connectionId": "d8k3m1example", "domainId": "dzd_4p9n6sw4qt9xgn",
          "domainUnitId": "a1b2c3example", "name": "warehouse", "type": "REDSHIFT", "physicalEndpoints": [],
          "props": {"redshiftProperties": {"credentials": {"secretArn": "arn:aws:secretsmanager:us-east-1:111122223333:secret:redshift/sales-AbCdEf"},
            "storage": {"clusterName": "sales-warehouse"}, "databaseName": "dev"}}}]})J"}},
       secret, "datazone:ListConnections items[].props.redshiftProperties.credentials.secretArn"},
      {"a DataZone project's S3 connection gives its tools the bucket",
       {{"datazone", "ListDomains", DOMAINS}, {"datazone", "ListProjects", PROJECTS},
        {"datazone", "ListConnections", R"J({"items": [{"connectionId": "e9l4n2example", "domainId": "dzd_4p9n6sw4qt9xgn",
          "domainUnitId": "a1b2c3example", "name": "curated", "type": "S3", "physicalEndpoints": [],
          "props": {"s3Properties": {"s3Uri": "s3://shared-data-111122223333/curated/"}}}]})J"}},
       bucket, "datazone:ListConnections items[].props.s3Properties.s3Uri"},
      {"a DataZone environment's blueprint deployed the bucket, named under s3BucketPath",
       {{"datazone", "ListDomains", DOMAINS}, {"datazone", "ListProjects", PROJECTS},
        {"datazone", "ListEnvironments", R"J({"items": [{"projectId": "b7h2t6kq1xz9mc", "id": "f1a2b3c4d5e6g7",
          "domainId": "dzd_4p9n6sw4qt9xgn", "name": "lakehouse", "provider": "Amazon DataZone"}]})J"},
        {"datazone", "GetEnvironment", R"J({"projectId": "b7h2t6kq1xz9mc", "id": "f1a2b3c4d5e6g7",
          "domainId": "dzd_4p9n6sw4qt9xgn", "name": "lakehouse", "provider": "Amazon DataZone",
          "provisionedResources": [{"name": "s3BucketPath", "type": "s3", "provider": "Amazon DataZone",
            "value": "s3://shared-data-111122223333/dzd_4p9n6sw4qt9xgn/b7h2t6kq1xz9mc"}]})J"}},
       bucket, "datazone:GetEnvironment provisionedResources[].value"},
      {"a DataZone account pool resolves its accounts with the function",
       {{"datazone", "ListDomains", DOMAINS},
        {"datazone", "ListAccountPools", R"J({"items": [{"domainId": "dzd_4p9n6sw4qt9xgn", "id": "g5h6j7k8example",
          "name": "sandboxes"}]})J"},
        {"datazone", "GetAccountPool", R"J({"domainId": "dzd_4p9n6sw4qt9xgn", "id": "g5h6j7k8example", "name": "sandboxes",
          "createdBy": "a1b2c3d4-5678-90ab-cdef-EXAMPLE11111", "resolutionStrategy": "MANUAL",
          "accountSource": {"customAccountPoolHandler": {
            "lambdaFunctionArn": "arn:aws:lambda:us-east-1:111122223333:function:pick-accounts"}}})J"}},
       handler, "datazone:GetAccountPool accountSource.customAccountPoolHandler.lambdaFunctionArn"},
      {"a render queue keeps its job attachments in the bucket",
       {{"deadline", "ListFarms", R"J({"farms": [{"farmId": "farm-0123456789abcdef0123456789abcdef", "displayName": "render"}]})J"},
        {"deadline", "ListQueues", R"J({"queues": [{"farmId": "farm-0123456789abcdef0123456789abcdef",
          "queueId": "queue-0123456789abcdef0123456789abcdef", "displayName": "main", "status": "IDLE"}]})J"},
        {"deadline", "GetQueue", R"J({"farmId": "farm-0123456789abcdef0123456789abcdef",
          "queueId": "queue-0123456789abcdef0123456789abcdef", "displayName": "main", "status": "IDLE",
          "defaultBudgetAction": "NONE", "jobAttachmentSettings": {"s3BucketName": "shared-data-111122223333", "rootPrefix": "main"}})J"}},
       bucket, "deadline:GetQueue jobAttachmentSettings.s3BucketName"},
      {"a queue's jobs run inside an environment whose template reads the bucket",
       {{"deadline", "ListFarms", R"J({"farms": [{"farmId": "farm-0123456789abcdef0123456789abcdef", "displayName": "render"}]})J"},
        {"deadline", "ListQueues", R"J({"queues": [{"farmId": "farm-0123456789abcdef0123456789abcdef",
          "queueId": "queue-0123456789abcdef0123456789abcdef", "displayName": "main", "status": "IDLE"}]})J"},
        {"deadline", "ListQueueEnvironments", R"J({"environments": [{"queueEnvironmentId": "queueenv-0123456789abcdef0123456789abcdef",
          "name": "conda", "priority": 1}]})J"},
        {"deadline", "GetQueueEnvironment", R"J({"queueEnvironmentId": "queueenv-0123456789abcdef0123456789abcdef",
          "name": "conda", "priority": 1, "templateType": "YAML",
          "template": "specificationVersion: environment-2023-09\nenvironment:\n  name: conda\n  script:\n    actions:\n      onEnter:\n        command: aws\n        args: [s3, sync, s3://shared-data-111122223333/envs/, /opt/envs]\n"})J"}},
       bucket, "deadline:GetQueueEnvironment template"},
      {"an agent space is given the security group by its id",
       {{"securityagent", "ListAgentSpaces", AGENT_SPACES}, {"securityagent", "BatchGetAgentSpaces", agent_space}},
       group, "securityagent:BatchGetAgentSpaces agentSpaces[].awsResources.vpcs[].securityGroupArns[]"},
      {"an agent space is given the log group by its ARN",
       {{"securityagent", "ListAgentSpaces", AGENT_SPACES}, {"securityagent", "BatchGetAgentSpaces", agent_space}},
       log_group, "securityagent:BatchGetAgentSpaces agentSpaces[].awsResources.logGroups[]"},
      {"a penetration test writes its logs to the log group",
       {{"securityagent", "ListAgentSpaces", AGENT_SPACES},
        {"securityagent", "ListPentests", R"J({"pentestSummaries": [{"pentestId": "pt-5f6e7d8c9b0a",
          "agentSpaceId": "as-0a1b2c3d4e5f", "title": "storefront"}]})J"},
        {"securityagent", "BatchGetPentests", pentests}},
       log_group, "securityagent:BatchGetPentests pentests[].logConfig.logGroup"},
      {"a penetration test runs in the security group",
       {{"securityagent", "ListAgentSpaces", AGENT_SPACES},
        {"securityagent", "ListPentests", R"J({"pentestSummaries": [{"pentestId": "pt-5f6e7d8c9b0a",
          "agentSpaceId": "as-0a1b2c3d4e5f", "title": "storefront"}]})J"},
        {"securityagent", "BatchGetPentests", pentests}},
       group, "securityagent:BatchGetPentests pentests[].vpcConfig.securityGroupArns[]"},
      {"a provider's data set shares the bucket in place",
       {{"dataexchange", "ListDataSets", R"J({"DataSets": [{"Id": "4ab9a4c1e2b8f3a5c6d7e8f9a0b1c2d3", "Name": "trades",
          "AssetType": "S3_DATA_ACCESS", "Origin": "OWNED", "Description": "daily trades",
          "Arn": "arn:aws:dataexchange:us-east-1:111122223333:data-sets/4ab9a4c1e2b8f3a5c6d7e8f9a0b1c2d3"}]})J"},
        {"dataexchange", "ListDataSetRevisions", R"J({"Revisions": [{"Id": "9f8e7d6c5b4a39281706f5e4d3c2b1a0",
          "DataSetId": "4ab9a4c1e2b8f3a5c6d7e8f9a0b1c2d3", "Finalized": true,
          "Arn": "arn:aws:dataexchange:us-east-1:111122223333:data-sets/4ab9a4c1e2b8f3a5c6d7e8f9a0b1c2d3/revisions/9f8e7d6c5b4a39281706f5e4d3c2b1a0"}]})J"},
        {"dataexchange", "ListRevisionAssets", R"J({"Assets": [{"Id": "0a1b2c3d4e5f60718293a4b5c6d7e8f9", "Name": "trades",
          "AssetType": "S3_DATA_ACCESS", "DataSetId": "4ab9a4c1e2b8f3a5c6d7e8f9a0b1c2d3",
          "RevisionId": "9f8e7d6c5b4a39281706f5e4d3c2b1a0",
          "Arn": "arn:aws:dataexchange:us-east-1:111122223333:data-sets/4ab9a4c1e2b8f3a5c6d7e8f9a0b1c2d3/revisions/9f8e7d6c5b4a39281706f5e4d3c2b1a0/assets/0a1b2c3d4e5f60718293a4b5c6d7e8f9",
          "AssetDetails": {"S3DataAccessAsset": {"Bucket": "shared-data-111122223333", "KeyPrefixes": ["trades/"],
            "S3AccessPointAlias": "trades-a1b2c3d4e5f6-s3alias"}}}]})J"}},
       bucket, "dataexchange:ListRevisionAssets Assets[].AssetDetails.S3DataAccessAsset.Bucket"},
  };
  // The shared constants and the literals of this test are parsed again for every row, and each
  // row starts on an empty baseline of its own.
  for (const auto& c : cases) expect_named(c);
}

// A pipeline's fields and parameter values name by their key only what the key says they hold: a plain
// word under a setting ("type"), a reference to another object and a parameter whose id names no kind
// name nothing. Each read is asked with the ids its listings answer, as AWS writes them, at every level
// (a domain's projects' data sources), and only for the items that can name something (a data set whose
// assets share S3 data in place, not a snapshot's copy).
TEST(ReferenceTableContent, KeyedValuesNameOnlyByTheirKeysAndDeepReadsAreAskedWithTheListedIds) {
  // The same name as in the previous test, "orders", so that the pipeline below can place this
  // very word where it must not count.
  const Candidate table{.type = ResourceType::TABLE, .id = "orders",
                        .arn = "arn:aws:dynamodb:us-east-1:111122223333:table/orders"};
  const Candidate bucket{.type = ResourceType::BUCKET, .id = "shared-data-111122223333",
                         .arn = "arn:aws:s3:::shared-data-111122223333"};
  // Has the identifier as its only form. It can be found just through the data source, which is
  // answered only if the request carries the right ids.
  const Candidate warehouse{.type = ResourceType::CLUSTER, .id = "sales-warehouse"};
  const Candidate group{.type = ResourceType::SECURITY_GROUP, .id = "sg-0123456789abcdef0",
                        .arn = "arn:aws:ec2:us-east-1:111122223333:security-group/sg-0123456789abcdef0"};
  // Asks one question with fresh shared reads, so each request in a block below is really sent and
  // recorded. It takes the fake by reference and leaves it with the caller, who examines the
  // recorded calls afterwards; that is why the helper of the table tests does not serve here.
  const auto usage_of = [](testing::FakeAws& aws, const Candidate& candidate) {
    core::SharedReads reads;
    auto session = aws.session("us-east-1");
    return ReferenceMap(*session, ACCOUNT, reads).usage("us-east-1", candidate);
  };
  {
    SCOPED_TRACE("a pipeline whose plain words stand under no key that names a table");
    auto aws = std::make_shared<testing::FakeAws>();
    testing::script_no_references(*aws);
    aws->on("datapipeline", "ListPipelines", Json::parse(PIPELINES));
    // The word "orders" stands in three places, and none may name the table: as the value of the
    // key "type", as a "refValue", which points to another object of the pipeline, and as the
    // value of the parameter "myExportFormat", whose id speaks of no table. In the previous test
    // the same word counted because it stood under "tableName".
    aws->on("datapipeline", "GetPipelineDefinition", Json::parse(R"J({"pipelineObjects": [
      {"id": "Export", "name": "Export", "fields": [{"key": "type", "stringValue": "orders"},
        {"key": "input", "refValue": "orders"}, {"key": "workerGroup", "stringValue": "batch"}]}],
      "parameterValues": [{"id": "myExportFormat", "stringValue": "orders"}]})J"));
    const Usage usage = usage_of(*aws, table);
    // Prints the blocking texts, unlike most other checks, because the failure to expect here is a
    // use that should not have been found, and those texts tell which field claimed it.
    EXPECT_EQ(usage.verdict(), Verdict::NOT_USED) << ::testing::PrintToString(usage.blocking_texts());
    const auto calls = aws->calls("datapipeline", "GetPipelineDefinition");
    // Shows that the definition was really read. Without it the verdict above could come from a
    // pipeline that was never looked at. It also guards the index in the next line.
    ASSERT_EQ(calls.size(), 1u);
    // Compares the complete parameters: the id from the listing and nothing else.
    EXPECT_EQ(calls[0].params, Json({{"pipelineId", "df-06372391ZG65EXAMPLE"}}));
  }
  {
    SCOPED_TRACE("a data source three listings down");
    auto aws = std::make_shared<testing::FakeAws>();
    testing::script_no_references(*aws);
    aws->on("datazone", "ListDomains", Json::parse(DOMAINS));
    aws->on("datazone", "ListProjects", Json::parse(PROJECTS));
    // The listed data source carries its domain's id but not its project's. The project has to be
    // taken from the level above, which is checked through the recorded request further down.
    aws->on("datazone", "ListDataSources", Json::parse(R"J({"items": [{"domainId": "dzd_4p9n6sw4qt9xgn",
      "dataSourceId": "c5s9r2wq8vn1ty", "name": "warehouse", "type": "REDSHIFT", "status": "READY"}]})J"));
    // Answers the right question only. Any other parameters give a "not found", the cluster would
    // stay unseen, and the expectation of USED would fail; the handler thereby checks the request
    // without an expectation of its own.
    aws->handle("datazone", "GetDataSource", [](const Json& params, const std::string&) {
      // The names differ between answer and request: the listing says "domainId" and
      // "dataSourceId", the request says "domainIdentifier" and "identifier". An exact comparison
      // also fails if the project's id is sent along.
      if (params != Json({{"domainIdentifier", "dzd_4p9n6sw4qt9xgn"}, {"identifier", "c5s9r2wq8vn1ty"}}))
        throw ::aws::ServiceError("ResourceNotFoundException", "no such data source", 404);
      return Json::parse(R"J({"id": "c5s9r2wq8vn1ty", "name": "warehouse", "domainId": "dzd_4p9n6sw4qt9xgn",
        "projectId": "b7h2t6kq1xz9mc", "configuration": {"redshiftRunConfiguration": {
          "relationalFilterConfigurations": [{"databaseName": "dev"}],
          "redshiftStorage": {"redshiftClusterSource": {"clusterName": "sales-warehouse"}}}}})J");
    });
    EXPECT_EQ(usage_of(*aws, warehouse).verdict(), Verdict::USED);
    const auto sources = aws->calls("datazone", "ListDataSources");
    // One project leads to one listing. A second call would mean that the same project was worked
    // through twice.
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0].params["domainIdentifier"], "dzd_4p9n6sw4qt9xgn");
    // This value comes from the project's "id", one listing up, and the domain's from the listing
    // above that, so the request joins ids of two levels.
    EXPECT_EQ(sources[0].params["projectIdentifier"], "b7h2t6kq1xz9mc");
    // The middle link of the chain: projects are asked for with the id of the domain. The access
    // through at(0) throws when there was no call, which also fails the test.
    EXPECT_EQ(aws->calls("datazone", "ListProjects").at(0).params["domainIdentifier"], "dzd_4p9n6sw4qt9xgn");
  }
  {
    SCOPED_TRACE("a queue environment, bound to the farm and queue it was listed under");
    auto aws = std::make_shared<testing::FakeAws>();
    testing::script_no_references(*aws);
    aws->on("deadline", "ListFarms", Json::parse(R"J({"farms": [{"farmId": "farm-0123456789abcdef0123456789abcdef",
      "displayName": "render"}]})J"));
    aws->on("deadline", "ListQueues", Json::parse(R"J({"queues": [{"farmId": "farm-0123456789abcdef0123456789abcdef",
      "queueId": "queue-0123456789abcdef0123456789abcdef", "displayName": "main", "status": "IDLE"}]})J"));
    // The item gives neither farm nor queue. Both have to be carried down from the listings above,
    // or the read below cannot be asked at all.
    aws->on("deadline", "ListQueueEnvironments", Json::parse(R"J({"environments": [
      {"queueEnvironmentId": "queueenv-0123456789abcdef0123456789abcdef", "name": "conda", "priority": 1}]})J"));
    aws->handle("deadline", "GetQueueEnvironment", [](const Json& params, const std::string&) {
      // Requires three ids, one from each level: the farm, the queue and the environment. Leaving
      // out one of them gives the error, and the bucket would not be found.
      if (params != Json({{"farmId", "farm-0123456789abcdef0123456789abcdef"},
                          {"queueId", "queue-0123456789abcdef0123456789abcdef"},
                          {"queueEnvironmentId", "queueenv-0123456789abcdef0123456789abcdef"}}))
        throw ::aws::ServiceError("ResourceNotFoundException", "no such queue environment", 404);
      return Json::parse(R"J({"queueEnvironmentId": "queueenv-0123456789abcdef0123456789abcdef", "name": "conda",
        "priority": 1, "templateType": "JSON",
        "template": "{\"specificationVersion\": \"environment-2023-09\", \"environment\": {\"name\": \"conda\", \"variables\": {\"CACHE\": \"s3://shared-data-111122223333/cache/\"}}}"})J");
    });
    EXPECT_EQ(usage_of(*aws, bucket).verdict(), Verdict::USED);
    const auto environments = aws->calls("deadline", "ListQueueEnvironments");
    // One queue, one listing of its environments. The two checks that follow show that both ids
    // were passed at this level too, and not just in the final read.
    ASSERT_EQ(environments.size(), 1u);
    EXPECT_EQ(environments[0].params["farmId"], "farm-0123456789abcdef0123456789abcdef");
    EXPECT_EQ(environments[0].params["queueId"], "queue-0123456789abcdef0123456789abcdef");
  }
  {
    SCOPED_TRACE("an agent space's tests, a batch of ids per space");
    auto aws = std::make_shared<testing::FakeAws>();
    testing::script_no_references(*aws);
    aws->on("securityagent", "ListAgentSpaces", Json::parse(AGENT_SPACES));
    // Two tests in one space, so that the block can show how their ids are put together. With a
    // single one, a read per test and a batch would look the same.
    aws->on("securityagent", "ListPentests", Json::parse(R"J({"pentestSummaries": [
      {"pentestId": "pt-5f6e7d8c9b0a", "agentSpaceId": "as-0a1b2c3d4e5f", "title": "storefront"},
      {"pentestId": "pt-0a9b8c7d6e5f", "agentSpaceId": "as-0a1b2c3d4e5f", "title": "admin"}]})J"));
    aws->handle("securityagent", "BatchGetPentests", [](const Json& params, const std::string&) {
      // Expects both ids in one request, in the order they were listed, since JSON arrays are
      // equal only in the same order. The space's id goes with them as a single value, so a batch
      // must not mix the tests of different spaces.
      if (params != Json::parse(R"J({"agentSpaceId": "as-0a1b2c3d4e5f",
                                     "pentestIds": ["pt-5f6e7d8c9b0a", "pt-0a9b8c7d6e5f"]})J"))
        throw ::aws::ServiceError("ValidationException", "unexpected input", 400);
      // Returns just the second test, which holds the security group by its plain id. The group is
      // thus found only if the request included that test.
      return Json::parse(R"J({"pentests": [{"pentestId": "pt-0a9b8c7d6e5f", "agentSpaceId": "as-0a1b2c3d4e5f",
        "title": "admin", "assets": {}, "vpcConfig": {"securityGroupArns": ["sg-0123456789abcdef0"]}}], "notFound": []})J");
    });
    EXPECT_EQ(usage_of(*aws, group).verdict(), Verdict::USED);
    // Together with the handler's comparison this proves the batching: two separate reads would
    // give a count of two, and each would be refused.
    EXPECT_EQ(aws->calls("securityagent", "BatchGetPentests").size(), 1u);
  }
  {
    SCOPED_TRACE("a snapshot data set's revisions are not listed");
    auto aws = std::make_shared<testing::FakeAws>();
    testing::script_no_references(*aws);
    // The data set's asset type is "S3_SNAPSHOT", where the previous test had "S3_DATA_ACCESS". A
    // snapshot is a copy held by the service, so its revisions cannot lead to a bucket that is
    // shared in place.
    aws->on("dataexchange", "ListDataSets", Json::parse(R"J({"DataSets": [
      {"Id": "1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f", "Name": "prices", "AssetType": "S3_SNAPSHOT", "Origin": "OWNED",
       "Description": "daily prices", "Arn": "arn:aws:dataexchange:us-east-1:111122223333:data-sets/1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f"}]})J"));
    EXPECT_EQ(usage_of(*aws, bucket).verdict(), Verdict::NOT_USED);
    // The verdict alone would not show the difference, as empty listings of revisions also give
    // NOT_USED. This check proves that the listing was never requested, which also spares a read
    // for each data set of this kind.
    EXPECT_TRUE(aws->calls("dataexchange", "ListDataSetRevisions").empty());
  }
}

}  // namespace
}  // namespace drossmark::references
