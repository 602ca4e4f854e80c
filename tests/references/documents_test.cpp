// Definitions, runbooks and templates held as JSON or YAML text, as AWS answers them: an SSM Automation
// runbook (YAML), a SageMaker pipeline definition (JSON text), a CloudFormation template (YAML with
// tags). What they name is read as documents are (distinctive identifiers) and by the parameters their
// steps pass, whose names name their type; a name a sibling field places in another region is that
// region's.
#include <gtest/gtest.h>

#include <algorithm>

#include "drossmark/references/matching.hpp"
#include "drossmark/references/reference_map.hpp"
#include "drossmark/references/source_table.hpp"
#include "support/fake_aws.hpp"

namespace drossmark::references {
namespace {
using testing::FakeAws;

constexpr const char* ACCOUNT = "111122223333";
constexpr const char* REGION = "us-east-1";

// A runbook as SSM GetDocument answers its Content (DocumentFormat "YAML"): it invokes a function named
// by its parameter's default, copies an image from another region and launches it in a security group.
const char* const RUNBOOK = R"(description: |-
  ### Nightly report
  Invokes the report function and refreshes the golden image.
schemaVersion: '0.3'
assumeRole: '{{ AutomationAssumeRole }}'
parameters:
  AutomationAssumeRole:
    type: AWS::IAM::Role::Arn
    default: ''
  FunctionName:
    type: String
    description: (Required) The function that writes the report.
    default: nightly-report
  TableName:
    type: String
    default: '{{ssm:/reports/table}}'
mainSteps:
  - name: invokeReport
    action: aws:invokeLambdaFunction
    inputs:
      FunctionName: '{{ FunctionName }}'
      Payload: '{"table": "report-rows", "day": "{{ global:DATE }}"}'
  - name: invokeArchive
    action: 'aws:invokeLambdaFunction'
    inputs:
      FunctionName: archive-reports:live
      InvocationType: Event
  - name: copyGolden
    action: aws:copyImage
    inputs:
      SourceImageId: ami-0b1c2d3e4f5a6b7c8
      SourceRegion: us-west-2
      ImageName: 'golden-{{ global:DATE_TIME }}'
  - name: launch
    action: aws:runInstances
    inputs:
      ImageId: '{{ copyGolden.ImageId }}'
      InstanceType: t3.micro
      SecurityGroupIds:
        - sg-0a1b2c3d4e5f60718
  - name: logs
    action: aws:executeAwsApi
    inputs:
      Service: logs
      Api: PutRetentionPolicy
      logGroupName: /reports/nightly
      retentionInDays: 30
)";

// A pipeline definition as SageMaker DescribePipeline answers it (PipelineDefinition: JSON text, as the
// SageMaker Python SDK writes it).
const char* const PIPELINE =
    R"({"Version": "2020-12-01", "Metadata": {}, "Parameters": [{"Name": "ProcessingInstanceType", "Type": "String", "DefaultValue": "ml.m5.xlarge"}, {"Name": "InputBucket", "Type": "String", "DefaultValue": "ml-raw-data"}], "PipelineExperimentConfig": {"ExperimentName": {"Get": "Execution.PipelineName"}, "TrialName": {"Get": "Execution.PipelineExecutionId"}}, "Steps": [{"Name": "Preprocess", "Type": "Processing", "Arguments": {"ProcessingResources": {"ClusterConfig": {"InstanceType": {"Get": "Parameters.ProcessingInstanceType"}, "InstanceCount": 1, "VolumeSizeInGB": 30}}, "AppSpecification": {"ImageUri": "111122223333.dkr.ecr.us-east-1.amazonaws.com/preprocess:1.4", "ContainerEntrypoint": ["python3", "/opt/ml/processing/input/code/preprocess.py"], "ContainerArguments": ["--features-table", "features"]}, "RoleArn": "arn:aws:iam::111122223333:role/SageMakerRole", "ProcessingInputs": [{"InputName": "code", "AppManaged": false, "S3Input": {"S3Uri": "s3://ml-code/preprocess.py", "LocalPath": "/opt/ml/processing/input/code", "S3DataType": "S3Prefix", "S3InputMode": "File", "S3DataDistributionType": "FullyReplicated"}}], "Environment": {"EVENTS_LOG_GROUP": "/ml/preprocess"}, "NetworkConfig": {"EnableNetworkIsolation": false, "VpcConfig": {"SecurityGroupIds": ["sg-0feedfacecafe0001"], "Subnets": ["subnet-0123456789abcdef0"]}}}}, {"Name": "Notify", "Type": "Lambda", "Arguments": {"model": "m"}, "FunctionArn": "arn:aws:lambda:us-east-1:111122223333:function:notify-team", "OutputParameters": [], "DependsOn": ["Preprocess"]}]})";

// A template as CloudFormation GetTemplate answers its TemplateBody in YAML: a parameter's default, a
// resource named through a tag (a logical id, no name), and a pipeline action in another region.
const char* const TEMPLATE = R"(AWSTemplateFormatVersion: '2010-09-09'
Parameters:
  ArtifactBucket:
    Type: String
    Default: build-artifacts
Resources:
  Worker:
    Type: AWS::Lambda::Function
    Properties:
      FunctionName: !Ref WorkerName
      Environment:
        Variables:
          TABLE: !Sub '${Env}-orders'
  Pipeline:
    Type: AWS::CodePipeline::Pipeline
    Properties:
      Stages:
        - Name: Deploy
          Actions:
            - Name: Invoke
              Region: eu-west-1
              ActionTypeId: {Category: Invoke, Owner: AWS, Provider: Lambda, Version: '1'}
              Configuration:
                FunctionName: deploy-hook
)";

Candidate of(ResourceType type, const std::string& id) {
  return {.type = type, .id = id};
}

bool named(const std::vector<std::string>& keys, const Candidate& c, const std::string& region = REGION) {
  const auto ours = candidate_keys(c, region, ACCOUNT);
  return std::any_of(keys.begin(), keys.end(), [&](const std::string& k) {
    return std::find(ours.begin(), ours.end(), k) != ours.end();
  });
}

// Every key a document field gives (as the reading of a "document" field does).
std::vector<std::string> document_keys(const std::string& text, const std::string& region = REGION) {
  std::vector<std::string> keys;
  auto add = [&](std::vector<std::string> more) { keys.insert(keys.end(), more.begin(), more.end()); };
  const auto parsed = parsed_document(text);
  const Json doc = parsed ? *parsed : Json(text);
  add(text_keys(text));
  for (const auto& s : document_strings(doc)) add(text_keys(s));
  add(parameter_keys(doc, region));
  add(handed_value_keys(doc));
  return keys;
}

TEST(Documents, ARunbookNamesWhatItsStepsPassAndItsParametersDefaultTo) {
  const auto keys = document_keys(RUNBOOK);
  struct Row {
    Candidate candidate;
    const char* region;
    bool named;
  };
  const Row rows[] = {
      {of(ResourceType::FUNCTION, "nightly-report"), REGION, true},   // the parameter's default
      {of(ResourceType::FUNCTION, "FunctionName"), REGION, false},    // "{{ FunctionName }}" is no name
      {of(ResourceType::FUNCTION, "archive-reports"), REGION, true},  // "name:alias"
      {of(ResourceType::TABLE, "report-rows"), REGION, true},         // the payload's value, read whole
      {of(ResourceType::TABLE, "reports"), REGION, false},
      {of(ResourceType::SECURITY_GROUP, "sg-0a1b2c3d4e5f60718"), REGION, true},
      {of(ResourceType::LOG_GROUP, "/reports/nightly"), REGION, true},  // an API step's own parameter
      {of(ResourceType::FUNCTION, "/reports/nightly"), REGION, false},
      // The copied image is the source region's.
      {of(ResourceType::IMAGE, "ami-0b1c2d3e4f5a6b7c8"), "us-west-2", true},
  };
  for (const auto& row : rows)
    EXPECT_EQ(named(keys, row.candidate, row.region), row.named) << row.candidate.id << " in " << row.region;
  // By its parameter alone (without the id's own key) the image is placed in us-west-2, not here.
  const auto parameters = parameter_keys(*parsed_document(RUNBOOK), REGION);
  EXPECT_TRUE(named(parameters, of(ResourceType::IMAGE, "ami-0b1c2d3e4f5a6b7c8"), "us-west-2"));
  EXPECT_FALSE(named(parameters, of(ResourceType::IMAGE, "ami-0b1c2d3e4f5a6b7c8"), REGION));
}

TEST(Documents, APipelineDefinitionNamesItsStepsFunctionGroupsImagesAndValues) {
  const auto keys = document_keys(PIPELINE);
  struct Row {
    Candidate candidate;
    bool named;
  };
  const Row rows[] = {
      {of(ResourceType::FUNCTION, "notify-team"), true},
      {of(ResourceType::FUNCTION, "notify"), false},
      {of(ResourceType::SECURITY_GROUP, "sg-0feedfacecafe0001"), true},
      {{.type = ResourceType::REPOSITORY,
        .id = "preprocess",
        .aliases = {"111122223333.dkr.ecr.us-east-1.amazonaws.com/preprocess"}},
       true},
      {of(ResourceType::BUCKET, "ml-code"), true},
      {of(ResourceType::BUCKET, "ml-raw-data"), true},        // a declared parameter's default
      {of(ResourceType::TABLE, "features"), true},            // the container's argument
      {of(ResourceType::LOG_GROUP, "/ml/preprocess"), true},  // the step's environment
      {of(ResourceType::TABLE, "File"), false},  // the step's own settings are no values
      {of(ResourceType::FUNCTION, "Preprocess"), false},
  };
  for (const auto& row : rows) EXPECT_EQ(named(keys, row.candidate), row.named) << row.candidate.id;
}

TEST(Documents, ATemplatesTagsAreNoNamesAndItsActionsRegionPlacesTheirs) {
  const auto keys = document_keys(TEMPLATE);
  EXPECT_TRUE(named(keys, of(ResourceType::BUCKET, "build-artifacts")));
  EXPECT_FALSE(named(keys, of(ResourceType::FUNCTION, "WorkerName")));
  EXPECT_FALSE(named(keys, of(ResourceType::TABLE, "-orders")));
  EXPECT_TRUE(named(keys, of(ResourceType::FUNCTION, "deploy-hook"), "eu-west-1"));
  EXPECT_FALSE(named(keys, of(ResourceType::FUNCTION, "deploy-hook"), REGION));
}

// A parameter's name names its type whole or as its last words, in either case of its first letter;
// another word (a prefix of the bucket, the function's runtime) does not.
TEST(Documents, AParameterNamesItsTypeByItsLastWords) {
  struct Row {
    const char* document;
    Candidate candidate;
    bool named;
  };
  const Row rows[] = {
      {R"({"ArtifactBucket": "x"})", of(ResourceType::BUCKET, "x"), true},
      {R"({"artifactBucket": "x"})", of(ResourceType::BUCKET, "x"), true},
      {R"({"ArtifactBucketPrefix": "x"})", of(ResourceType::BUCKET, "x"), false},
      {R"({"Subbucket": "x"})", of(ResourceType::BUCKET, "x"), false},
      {R"({"SourceDBInstanceIdentifier": "x"})", of(ResourceType::DATABASE, "x"), true},
      {R"({"SourceDBInstanceIdentifier": "x"})", of(ResourceType::INSTANCE, "x"), false},
      {R"({"TargetFunctionNames": ["a", "x"]})", of(ResourceType::FUNCTION, "x"), true},
      {R"({"FunctionRuntime": "x"})", of(ResourceType::FUNCTION, "x"), false},
      {R"({"awslogs-group": "x"})", of(ResourceType::LOG_GROUP, "x"), true},
      {R"({"BaseAmiId": "x"})", of(ResourceType::IMAGE, "x"), true},
      {R"({"Parameters": [{"ParameterKey": "TableName", "ParameterValue": "x"}]})",
       of(ResourceType::TABLE, "x"), true},
      {R"({"Parameters": [{"ParameterKey": "Stage", "ParameterValue": "x"}]})", of(ResourceType::TABLE, "x"),
       false},
      {R"({"FunctionName": "$.fn"})", of(ResourceType::FUNCTION, "$.fn"), false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(named(parameter_keys(Json::parse(row.document)), row.candidate), row.named) << row.document;
}

TEST(Documents, ANamePlacedInAnotherRegionIsThatRegionsOnly) {
  const auto placed =
      placed_in_region({"=/ecs/web", "Pfunction|worker:live", "=arn:aws:sns:us-east-1:1:t", "=10.0.0.7"},
                       {ResourceType::LOG_GROUP}, "eu-west-1");
  EXPECT_TRUE(named(placed, of(ResourceType::LOG_GROUP, "/ecs/web"), "eu-west-1"));
  EXPECT_FALSE(named(placed, of(ResourceType::LOG_GROUP, "/ecs/web"), REGION));
  EXPECT_TRUE(named(placed, of(ResourceType::FUNCTION, "worker"), "eu-west-1"));
  EXPECT_FALSE(named(placed, of(ResourceType::FUNCTION, "worker"), REGION));
  // What carries its own region or none stays as it was.
  EXPECT_NE(std::find(placed.begin(), placed.end(), "=arn:aws:sns:us-east-1:1:t"), placed.end());
  EXPECT_NE(std::find(placed.begin(), placed.end(), "=10.0.0.7"), placed.end());
  // An account-less candidate (the account not known) matches it too.
  const auto far = candidate_keys(of(ResourceType::LOG_GROUP, "/ecs/web"), "eu-west-1", "");
  EXPECT_TRUE(std::any_of(placed.begin(), placed.end(), [&](const std::string& k) {
    return std::find(far.begin(), far.end(), k) != far.end();
  }));
  EXPECT_TRUE(region_code("us-gov-west-1"));
  EXPECT_FALSE(region_code("EU"));
  EXPECT_FALSE(region_code("us-east-1a"));
}

// The map over sources whose fields hold such documents and names with a sibling region, on the
// recording fake, with answers as AWS writes them.
const char* const TABLE = R"({"generated_by": "test", "models": "test", "sources": [
  {"service": "ssm", "operation": "GetDocument", "iam_action": "ssm:GetDocument", "input": {},
   "follows": {"operation": "ListDocuments", "items": "DocumentIdentifiers[]", "bind": {"Name": "Name"},
               "input": {"Filters": [{"Key": "Owner", "Values": ["Self"]}]}},
   "referrer": "Name",
   "fields": [{"path": "Content", "types": ["function", "table", "image", "security_group", "log_group"], "kind": "document"}]},
  {"service": "sagemaker", "operation": "DescribePipeline", "iam_action": "sagemaker:DescribePipeline", "input": {},
   "follows": {"operation": "ListPipelines", "items": "PipelineSummaries[]", "bind": {"PipelineName": "PipelineName"}},
   "referrer": "PipelineArn",
   "fields": [{"path": "PipelineDefinition", "types": ["function", "security_group", "bucket", "table", "log_group"], "kind": "document"}]},
  {"service": "batch", "operation": "DescribeJobDefinitions", "iam_action": "batch:DescribeJobDefinitions", "input": {},
   "referrer": "jobDefinitions[].jobDefinitionArn",
   "fields": [{"path": "jobDefinitions[].containerProperties.logConfiguration.options{}", "types": ["log_group", "function"], "kind": "value"}]},
  {"service": "codepipeline", "operation": "GetPipeline", "iam_action": "codepipeline:GetPipeline", "input": {},
   "follows": {"operation": "ListPipelines", "items": "pipelines[]", "bind": {"name": "name"}},
   "referrer": "pipelines[].name",
   "fields": [{"path": "pipeline.stages[].actions[].configuration.FunctionName", "types": ["function"], "kind": "name"},
              {"path": "pipeline.stages[].actions[].configuration{}", "types": ["function"], "kind": "text"}]}
]})";

std::shared_ptr<const SourceTable> table() {
  static auto t = std::make_shared<const SourceTable>(SourceTable::parse_text(TABLE));
  return t;
}

std::shared_ptr<FakeAws> account() {
  auto aws = std::make_shared<FakeAws>();
  aws->fallback("ssm", "ListDocuments", {{"DocumentIdentifiers", Json::array()}});
  aws->fallback("sagemaker", "ListPipelines", {{"PipelineSummaries", Json::array()}});
  aws->fallback("batch", "DescribeJobDefinitions", {{"jobDefinitions", Json::array()}});
  aws->fallback("codepipeline", "ListPipelines", {{"pipelines", Json::array()}});
  aws->fallback("s3control", "ListAccessPoints", {{"AccessPointList", Json::array()}});
  aws->fallback("s3control", "ListMultiRegionAccessPoints", {{"AccessPoints", Json::array()}});
  return aws;
}

Candidate function(const std::string& name, const std::string& region = REGION) {
  return {.type = ResourceType::FUNCTION,
          .id = name,
          .arn = "arn:aws:lambda:" + region + ":" + ACCOUNT + ":function:" + name};
}

TEST(DocumentsInTheMap, ARunbookAndAPipelineDefinitionNameWhatTheirStepsUse) {
  auto aws = account();
  aws->on("ssm", "ListDocuments",
          {{"DocumentIdentifiers",
            {{{"Name", "NightlyReport"},
              {"Owner", ACCOUNT},
              {"DocumentType", "Automation"},
              {"DocumentFormat", "YAML"},
              {"SchemaVersion", "0.3"}}}}},
          REGION);
  aws->handle("ssm", "GetDocument", [](const Json& params, const std::string&) {
    EXPECT_EQ(params.value("Name", ""), "NightlyReport");
    return Json{{"Name", "NightlyReport"}, {"DocumentVersion", "1"},       {"Status", "Active"},
                {"Content", RUNBOOK},      {"DocumentType", "Automation"}, {"DocumentFormat", "YAML"}};
  });
  aws->on("sagemaker", "ListPipelines",
          {{"PipelineSummaries",
            {{{"PipelineArn", "arn:aws:sagemaker:us-east-1:111122223333:pipeline/train"},
              {"PipelineName", "train"}}}}},
          REGION);
  aws->on("sagemaker", "DescribePipeline",
          {{"PipelineArn", "arn:aws:sagemaker:us-east-1:111122223333:pipeline/train"},
           {"PipelineName", "train"},
           {"PipelineDefinition", PIPELINE},
           {"PipelineStatus", "Active"},
           {"RoleArn", "arn:aws:iam::111122223333:role/SageMakerRole"}});
  auto session = aws->session();
  core::SharedReads reads;
  ReferenceMap map(*session, ACCOUNT, reads, table());

  const Usage report = map.usage(REGION, function("nightly-report"));
  EXPECT_EQ(report.verdict(), Verdict::USED);
  EXPECT_EQ(report.blocking_texts(), std::vector<std::string>{"NightlyReport (ssm:GetDocument Content)"});
  EXPECT_EQ(map.usage(REGION, function("archive-reports")).verdict(), Verdict::USED);
  EXPECT_EQ(map.usage(REGION, of(ResourceType::TABLE, "report-rows")).verdict(), Verdict::USED);
  EXPECT_EQ(map.usage(REGION, of(ResourceType::SECURITY_GROUP, "sg-0feedfacecafe0001")).verdict(),
            Verdict::USED);
  const Usage notify = map.usage(REGION, function("notify-team"));
  EXPECT_EQ(notify.blocking_texts(),
            std::vector<std::string>{"arn:aws:sagemaker:us-east-1:111122223333:pipeline/train "
                                     "(sagemaker:DescribePipeline PipelineDefinition)"});
  EXPECT_EQ(map.usage(REGION, of(ResourceType::LOG_GROUP, "/ml/preprocess")).verdict(), Verdict::USED);
  // What nothing names.
  EXPECT_EQ(map.usage(REGION, function("FunctionName")).verdict(), Verdict::NOT_USED);
  EXPECT_EQ(map.usage(REGION, function("notify")).verdict(), Verdict::NOT_USED);
  EXPECT_EQ(map.usage(REGION, of(ResourceType::TABLE, "reports")).verdict(), Verdict::NOT_USED);
}

// A Batch job definition in us-east-1 logging to a group of eu-west-1 ("awslogs-region"), and a
// pipeline's action invoking a function of eu-west-1 (the action's "region"): the group and function
// of eu-west-1 are in use, their namesakes of us-east-1 are not.
TEST(DocumentsInTheMap, ASiblingRegionPlacesTheNameThere) {
  auto aws = account();
  aws->on("batch", "DescribeJobDefinitions",
          {{"jobDefinitions",
            {{{"jobDefinitionName", "etl"},
              {"jobDefinitionArn", "arn:aws:batch:us-east-1:111122223333:job-definition/etl:3"},
              {"revision", 3},
              {"status", "ACTIVE"},
              {"type", "container"},
              {"containerProperties",
               {{"image", "public.ecr.aws/amazonlinux/amazonlinux:2023"},
                {"logConfiguration",
                 {{"logDriver", "awslogs"},
                  {"options",
                   {{"awslogs-group", "/batch/etl"},
                    {"awslogs-region", "eu-west-1"},
                    {"awslogs-stream-prefix", "etl"}}}}}}}}}}},
          REGION);
  aws->on("codepipeline", "ListPipelines", {{"pipelines", {{{"name", "release"}, {"version", 4}}}}}, REGION);
  aws->on("codepipeline", "GetPipeline",
          {{"pipeline",
            {{"name", "release"},
             {"stages",
              {{{"name", "Deploy"},
                {"actions",
                 {{{"name", "Hook"},
                   {"region", "eu-west-1"},
                   {"actionTypeId",
                    {{"category", "Invoke"}, {"owner", "AWS"}, {"provider", "Lambda"}, {"version", "1"}}},
                   {"configuration", {{"FunctionName", "deploy-hook"}, {"UserParameters", "prod"}}}}}}}}}}},
           {"metadata", {{"pipelineArn", "arn:aws:codepipeline:us-east-1:111122223333:release"}}}});
  auto session = aws->session();
  core::SharedReads reads;
  set_enabled_regions(reads, {"eu-west-1", "us-east-1"});
  ReferenceMap map(*session, ACCOUNT, reads, table());

  const Usage far = map.usage("eu-west-1", of(ResourceType::LOG_GROUP, "/batch/etl"));
  EXPECT_EQ(far.verdict(), Verdict::USED);
  EXPECT_EQ(far.blocking_texts(),
            std::vector<std::string>{
                "arn:aws:batch:us-east-1:111122223333:job-definition/etl:3 (batch:DescribeJobDefinitions "
                "jobDefinitions[].containerProperties.logConfiguration.options{}: awslogs-group=/batch/etl)"});
  EXPECT_EQ(map.usage(REGION, of(ResourceType::LOG_GROUP, "/batch/etl")).verdict(), Verdict::NOT_USED);
  EXPECT_EQ(map.usage("eu-west-1", function("deploy-hook", "eu-west-1")).verdict(), Verdict::USED);
  EXPECT_EQ(map.usage(REGION, function("deploy-hook")).verdict(), Verdict::NOT_USED);
}

// A runbook of us-east-1 whose copy step names its source image beside "SourceRegion", and a step that
// names a table beside another account's id: the image of us-west-2 is in use (read from us-east-1, as
// what names it from another region is), the table of this account is not.
TEST(DocumentsInTheMap, AStepsSiblingRegionOrAccountPlacesItsIdThere) {
  auto aws = account();
  aws->on("ssm", "ListDocuments",
          {{"DocumentIdentifiers", {{{"Name", "Golden"}, {"DocumentType", "Automation"}, {"DocumentFormat", "JSON"}}}}},
          REGION);
  aws->on("ssm", "GetDocument",
          {{"Name", "Golden"},
           {"DocumentFormat", "JSON"},
           {"Content",
            R"({"schemaVersion": "0.3", "mainSteps": [
                {"name": "copy", "action": "aws:copyImage",
                 "inputs": {"SourceImageId": "ami-0b1c2d3e4f5a6b7c8", "SourceRegion": "us-west-2", "ImageName": "golden"}},
                {"name": "audit", "action": "aws:executeAwsApi",
                 "inputs": {"Service": "dynamodb", "Api": "DescribeTable", "TableName": "orders",
                            "AccountId": "999988887777"}}]})"}},
          REGION);
  auto session = aws->session();
  core::SharedReads reads;
  set_enabled_regions(reads, {"us-east-1", "us-west-2"});
  ReferenceMap map(*session, ACCOUNT, reads, table());

  const Usage copied = map.usage("us-west-2", of(ResourceType::IMAGE, "ami-0b1c2d3e4f5a6b7c8"));
  EXPECT_EQ(copied.verdict(), Verdict::USED);
  EXPECT_EQ(copied.blocking_texts(), std::vector<std::string>{"Golden (ssm:GetDocument Content)"});
  EXPECT_EQ(map.usage(REGION, of(ResourceType::TABLE, "orders")).verdict(), Verdict::NOT_USED);
}

// A value under a key that names a place of the type is a possible use, told with its key and value;
// one under a key that names the type is a use.
TEST(DocumentsInTheMap, APlacesKeyMakesAPossibleUseAndSaysWhichKey) {
  auto aws = account();
  aws->on("batch", "DescribeJobDefinitions",
          {{"jobDefinitions",
            {{{"jobDefinitionName", "build"},
              {"jobDefinitionArn", "arn:aws:batch:us-east-1:111122223333:job-definition/build:1"},
              {"containerProperties",
               {{"logConfiguration",
                 {{"logDriver", "awslogs"},
                  {"options", {{"awslogs-group", "builds"}, {"awslogs-stream-prefix", "app"}, {"target", "hook"}}}}}}}}}}},
          REGION);
  auto session = aws->session();
  core::SharedReads reads;
  ReferenceMap map(*session, ACCOUNT, reads, table());

  const Usage hook = map.usage(REGION, function("hook"));
  EXPECT_EQ(hook.verdict(), Verdict::POSSIBLY_USED);
  EXPECT_TRUE(hook.blocking_texts().empty());
  EXPECT_EQ(hook.possible_texts(),
            std::vector<std::string>{"arn:aws:batch:us-east-1:111122223333:job-definition/build:1 "
                                     "(batch:DescribeJobDefinitions "
                                     "jobDefinitions[].containerProperties.logConfiguration.options{}: target=hook)"});
  EXPECT_EQ(map.usage(REGION, of(ResourceType::LOG_GROUP, "builds")).verdict(), Verdict::USED);
  EXPECT_EQ(map.usage(REGION, of(ResourceType::LOG_GROUP, "app")).verdict(), Verdict::NOT_USED);
}

}  // namespace
}  // namespace drossmark::references
