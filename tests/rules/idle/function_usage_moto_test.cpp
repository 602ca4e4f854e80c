// What names a function or a table, read from the local AWS emulator through the per-account runner and
// the reference map: a function a quiet queue, a monthly EventBridge rule, a Scheduler schedule or a
// state machine (which calls it with its own role, no grant on the function) names is reported as advice
// naming them, never LOW and without a command, as is one whose own resource-based policy lets S3 invoke
// it; one nothing names keeps its LOW and its command. A table whose stream a function consumes is used too. The two
// rules share one read of the region's event source mappings.
#include <gtest/gtest.h>

#include <map>

#include "aws/env_guard.hpp"
#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/providers/aws/scanner.hpp"
#include "drossmark/references/source_table.hpp"
#include "drossmark/rules/registry.hpp"
#include "support/moto.hpp"
#include "rules/rule_test_support.hpp"

namespace drossmark::rules::idle {
namespace {
using drossmark::testing::finding_for;
using core::schemas::BlastRadiusLevel;
using core::schemas::Finding;

const char* SEED = R"PY(
import boto3, io, json, zipfile
role = function_role("fn-role")
lam = boto3.client("lambda")
arns = {}
for name in ("fn-idle", "fn-queued", "fn-monthly", "fn-scheduled", "fn-granted", "fn-stream", "fn-step"):
    arns[name] = lam.create_function(FunctionName=name, Runtime="python3.12", Role=role, Handler="handler.handler",
                                     Code={"ZipFile": FUNCTION_ZIP})["FunctionArn"]
sqs = boto3.client("sqs")
queue = sqs.create_queue(QueueName="quiet")["QueueUrl"]
queue_arn = sqs.get_queue_attributes(QueueUrl=queue, AttributeNames=["QueueArn"])["Attributes"]["QueueArn"]
lam.create_event_source_mapping(EventSourceArn=queue_arn, FunctionName="fn-queued")
events = boto3.client("events")
events.put_rule(Name="monthly", ScheduleExpression="cron(0 0 1 * ? *)")
events.put_targets(Rule="monthly", Targets=[{"Id": "1", "Arn": arns["fn-monthly"]}])
boto3.client("scheduler").create_schedule(Name="quarterly", ScheduleExpression="rate(90 days)",
    FlexibleTimeWindow={"Mode": "OFF"}, Target={"Arn": arns["fn-scheduled"], "RoleArn": role})
lam.add_permission(FunctionName="fn-granted", StatementId="s3", Action="lambda:InvokeFunction",
                   Principal="s3.amazonaws.com", SourceArn="arn:aws:s3:::uploads")
boto3.client("stepfunctions").create_state_machine(name="nightly", roleArn=role, definition=json.dumps({
    "StartAt": "Run", "States": {"Run": {"Type": "Task", "Resource": arns["fn-step"], "End": True}}}))
ddb = boto3.client("dynamodb")
for name, stream in (("orders-streamed", True), ("orders-plain", False)):
    extra = {"StreamSpecification": {"StreamEnabled": True, "StreamViewType": "NEW_IMAGE"}} if stream else {}
    ddb.create_table(TableName=name, KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}],
                     AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"}],
                     ProvisionedThroughput={"ReadCapacityUnits": 5, "WriteCapacityUnits": 5}, **extra)
stream_arn = ddb.describe_table(TableName="orders-streamed")["Table"]["LatestStreamArn"]
lam.create_event_source_mapping(EventSourceArn=stream_arn, FunctionName="fn-stream", StartingPosition="LATEST")
print(json.dumps(arns))
)PY";

TEST(FunctionUsageAgainstMoto, NamedFunctionsAndConsumedTablesGetAdviceAndTheRestKeepTheirCommand) {
  drossmark::testing::EnvGuard env;
  DROSSMARK_REQUIRE_MOTO(moto);
  moto->reset();
  const Json arns = Json::parse(moto->run_python(SEED));

  std::vector<registry::RulePtr> rules;
  for (const char* id : {"AWS-LAMBDA-001", "AWS-DDB-001"}) {
    rules.push_back(registry::find_rule(id));
    ASSERT_TRUE(rules.back()) << id;
  }
  const pricing::cost_estimator::CostEstimator estimator;
  const exemptions::label_waiver::ExemptionChecker checker;
  providers::aws::scanner::AWSScanner runner(moto->gap_filled_session(), rules, &estimator, &checker, "demo");
  // The account's enabled regions as the scan reads them for what another region can name: regions
  // where the emulator serves every service the sources read (it answers some services that botocore
  // does not place with HTTP 500 in opt-in regions, where AWS has no endpoint that resolves).
  core::SharedReads reads;
  references::set_enabled_regions(reads, {"us-east-1", "us-west-2", "eu-west-1"});
  core::ScanOptions options{.scan_time = default_clock().now().plus_days(40)};
  options.shared_reads = &reads;
  auto result = runner.scan_with_status(std::vector<std::string>{"us-east-1"}, nullptr, options);
  for (const auto& failure : result.failed_rules) ADD_FAILURE() << failure.rule_id << ": " << failure.error;
  for (const auto& failure : result.failed_lookups)
    ADD_FAILURE() << failure.rule_id << ": " << failure.operation << " " << failure.error_code;

  // Nothing names it: LOW, and the delete script.
  for (const char* plain : {"fn-idle"}) {
    const Finding* f = finding_for(result.findings, "AWS-LAMBDA-001", arns[plain]);
    ASSERT_TRUE(f) << plain;
    EXPECT_EQ(f->impact_reach, BlastRadiusLevel::LOW) << plain;
    EXPECT_EQ(f->evidence["depended_on_by"], Json::array()) << plain;
    ASSERT_TRUE(f->remediation);
    EXPECT_TRUE(f->remediation->cli_script) << plain;
  }
  const std::map<std::string, std::string> named = {
      {"fn-queued", "lambda:ListEventSourceMappings"}, {"fn-monthly", "events:ListTargetsByRule"},
      {"fn-scheduled", "scheduler:"},                   {"fn-stream", "lambda:ListEventSourceMappings"},
      {"fn-step", "stepfunctions:DescribeStateMachine"}, {"fn-granted", "lambda:GetPolicy"}};
  for (const auto& [name, source] : named) {
    SCOPED_TRACE(name);
    const Finding* f = finding_for(result.findings, "AWS-LAMBDA-001", arns[name]);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->impact_reach, BlastRadiusLevel::MEDIUM);
    EXPECT_NE(json_text(f->evidence["depended_on_by"]).find(source), std::string::npos) << f->evidence.dump();
    ASSERT_TRUE(f->remediation);
    EXPECT_FALSE(f->remediation->cli_script);
    EXPECT_FALSE(f->remediation->terraform);
    EXPECT_EQ(f->remediation->openops->find("delete-function"), std::string::npos);
  }

  const Finding* streamed = finding_for(result.findings, "AWS-DDB-001", "orders-streamed");
  ASSERT_TRUE(streamed);
  EXPECT_NE(json_text(streamed->evidence["depended_on_by"]).find("lambda:ListEventSourceMappings"), std::string::npos)
      << streamed->evidence.dump();
  ASSERT_TRUE(streamed->remediation);
  EXPECT_FALSE(streamed->remediation->cli_script);
  const Finding* plain = finding_for(result.findings, "AWS-DDB-001", "orders-plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->evidence["depended_on_by"], Json::array());
  ASSERT_TRUE(plain->remediation);
  EXPECT_TRUE(plain->remediation->cli_script);
}

}  // namespace
}  // namespace drossmark::rules::idle
