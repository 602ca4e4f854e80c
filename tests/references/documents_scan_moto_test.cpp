// Documents and sibling regions on an emulator account scanned by the runner: a function an SSM
// Automation runbook invokes (its YAML content names it) gets advice and no command, while a function
// nothing names keeps its proposal, whose script removes it; a log group of eu-west-1 that a task
// definition of us-east-1 logs to ("awslogs-region") is in use, its neighbour there is not. Session
// Manager's preferences (a document of type Session) name the log group and bucket sessions are logged to:
// both are in use, read from the document as the table reads every document the account owns.
#include <gtest/gtest.h>

#include "drossmark/references/source_table.hpp"
#include "drossmark/util/embedded.hpp"
#include "rules/rule_test_support.hpp"
#include "support/moto_scan.hpp"
#include "support/script_runs.hpp"

namespace drossmark::references {
namespace {
using core::schemas::BlastRadiusLevel;
using core::schemas::Finding;
using drossmark::testing::finding_for;

const char* SEED = R"PY(
import boto3, json
role = function_role("fn-role")
lam = boto3.client("lambda")
arns = {}
for name in ("nightly-report", "retired-report"):
    arns[name] = lam.create_function(FunctionName=name, Runtime="python3.12", Role=role, Handler="handler.handler",
                                     Code={"ZipFile": FUNCTION_ZIP})["FunctionArn"]
boto3.client("ssm").create_document(Name="NightlyReport", DocumentType="Automation", DocumentFormat="YAML", Content="""
description: Runs the nightly report.
schemaVersion: '0.3'
parameters:
  Day:
    type: String
    default: today
mainSteps:
  - name: invokeReport
    action: aws:invokeLambdaFunction
    inputs:
      FunctionName: nightly-report
      Payload: '{"day": "{{ Day }}"}'
""")
far = boto3.client("logs", region_name="eu-west-1")
for group in ("/ecs/far-worker", "/ecs/far-spare"):
    far.create_log_group(logGroupName=group)
boto3.client("ecs").register_task_definition(family="far-worker", containerDefinitions=[{
    "name": "worker", "image": "public.ecr.aws/docker/library/busybox:latest", "memory": 128,
    "logConfiguration": {"logDriver": "awslogs", "options": {
        "awslogs-group": "/ecs/far-worker", "awslogs-region": "eu-west-1", "awslogs-stream-prefix": "worker"}}}])
print(json.dumps(arns))
)PY";

const char* INVENTORY = R"PY(
import boto3, json
print(json.dumps(sorted(f["FunctionName"] for f in boto3.client("lambda").list_functions()["Functions"])))
)PY";

// The embedded table with SSM Automation documents' content as a source (GetDocument of each document
// the account owns), as the review adds it.
SourceTable with_runbooks() {
  Json table = Json::parse(*drossmark::embedded::get("data/reference_sources.json"));
  bool present = false;
  for (const auto& s : table["sources"])
    present = present || (s.value("service", "") == "ssm" && s.value("operation", "") == "GetDocument");
  if (!present)
    table["sources"].push_back(
        Json::parse(R"({"service": "ssm", "operation": "GetDocument", "iam_action": "ssm:GetDocument",
      "input": {}, "follows": {"operation": "ListDocuments", "items": "DocumentIdentifiers[]", "bind": {"Name": "Name"},
                               "input": {"Filters": [{"Key": "Owner", "Values": ["Self"]}]}},
      "referrer": "Name",
      "fields": [{"path": "Content", "types": ["instance", "image", "snapshot", "volume", "security_group", "function",
                  "log_group", "bucket", "table", "repository", "secret", "database", "cluster", "endpoint",
                  "load_balancer", "nat_gateway"], "kind": "document"}]})"));
  return SourceTable::parse(table);
}

class DocumentsAgainstMoto : public drossmark::testing::MotoScanTest {};

TEST_F(DocumentsAgainstMoto, WhatARunbookOrAnotherRegionsTaskNamesGetsNoCommand) {
  const Json arns = seed(SEED);
  ScopedSourceTable scoped(with_runbooks());

  const auto result = scan({"AWS-LAMBDA-001", "AWS-CWL-001"}, {"us-east-1", "eu-west-1"}, 100);

  struct Named {
    const char* rule;
    std::string resource;
    const char* source;
  };
  const Named named[] = {
      {"AWS-LAMBDA-001", arns["nightly-report"].get<std::string>(), "ssm:GetDocument"},
      {"AWS-CWL-001", "/ecs/far-worker", "ecs:DescribeTaskDefinition"},
  };
  for (const auto& n : named) {
    SCOPED_TRACE(n.resource);
    const Finding* f = finding_for(result.findings, n.rule, n.resource);
    ASSERT_TRUE(f);
    EXPECT_NE(f->impact_reach, BlastRadiusLevel::LOW);
    EXPECT_NE(json_text(f->evidence["depended_on_by"]).find(n.source), std::string::npos)
        << f->evidence.dump();
    ASSERT_TRUE(f->remediation);
    EXPECT_FALSE(f->remediation->cli_script);
  }
  // The far group nothing names keeps its command.
  const Finding* spare_group = finding_for(result.findings, "AWS-CWL-001", "/ecs/far-spare");
  ASSERT_TRUE(spare_group);
  ASSERT_TRUE(spare_group->remediation);
  EXPECT_TRUE(spare_group->remediation->cli_script);

  // The function nothing names keeps its command, and its script removes it.
  drossmark::testing::expect_spare_scripts_succeed(
      result.findings, {{"AWS-LAMBDA-001", arns["retired-report"].get<std::string>()}}, moto->url());
  EXPECT_EQ(Json::parse(moto->run_python(INVENTORY)), Json({"nightly-report"}));
}

const char* SESSION_SEED = R"PY(
import boto3, json
logs = boto3.client("logs")
for group in ("/ssm/sessions", "/ssm/spare"):
    logs.create_log_group(logGroupName=group)
s3 = boto3.client("s3")
for bucket in ("session-transcripts", "session-spare"):
    s3.create_bucket(Bucket=bucket)
boto3.client("ssm").create_document(Name="SSM-SessionManagerRunShell", DocumentType="Session", DocumentFormat="JSON",
                                    Content=json.dumps({
    "schemaVersion": "1.0", "description": "Session Manager preferences", "sessionType": "Standard_Stream",
    "inputs": {"s3BucketName": "session-transcripts", "s3KeyPrefix": "shell/", "s3EncryptionEnabled": True,
               "cloudWatchLogGroupName": "/ssm/sessions", "cloudWatchEncryptionEnabled": True,
               "cloudWatchStreamingEnabled": True, "kmsKeyId": "", "runAsEnabled": False, "runAsDefaultUser": "",
               "idleSessionTimeout": "20", "shellProfile": {"windows": "", "linux": ""}}}))
print(json.dumps({}))
)PY";

TEST_F(DocumentsAgainstMoto, SessionManagerPreferencesNameTheirLogGroupAndBucket) {
  seed(SESSION_SEED);

  const auto result = scan({"AWS-CWL-001", "AWS-S3-001"}, {"us-east-1"}, 70);

  for (const auto& [rule, resource] : {std::pair{"AWS-CWL-001", "/ssm/sessions"},
                                       std::pair{"AWS-S3-001", "session-transcripts"}}) {
    SCOPED_TRACE(resource);
    const Finding* f = finding_for(result.findings, rule, resource);
    ASSERT_TRUE(f);
    EXPECT_NE(f->impact_reach, BlastRadiusLevel::LOW);
    EXPECT_NE(json_text(f->evidence["depended_on_by"]).find("ssm:GetDocument"), std::string::npos)
        << f->evidence.dump();
    ASSERT_TRUE(f->remediation);
    EXPECT_FALSE(f->remediation->cli_script);
  }
  for (const auto& [rule, resource] : {std::pair{"AWS-CWL-001", "/ssm/spare"},
                                       std::pair{"AWS-S3-001", "session-spare"}}) {
    SCOPED_TRACE(resource);
    const Finding* f = finding_for(result.findings, rule, resource);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->remediation);
    EXPECT_TRUE(f->remediation->cli_script);
  }
}

}  // namespace
}  // namespace drossmark::references
