// Where the scan does not understand what a value says of a resource, the resource is in doubt, on an
// emulator account scanned by the runner: a plain name under a key no vocabulary entry classes (a
// possible use: money and level kept, no command), and a task definition read back without its
// containers (a failed look-up: the table it could name is unknown, no command). What nothing names
// keeps its command, and its script removes it. A bucket whose own policy lets another account in is a
// possible use too.
#include <gtest/gtest.h>

#include "aws/env_guard.hpp"
#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/providers/aws/scanner.hpp"
#include "drossmark/rules/registry.hpp"
#include "rules/rule_test_support.hpp"
#include "drossmark/util/time.hpp"
#include "support/fault_proxy.hpp"
#include "support/moto_scan.hpp"
#include "support/script_runs.hpp"

namespace drossmark::references {
namespace {
using core::schemas::BlastRadiusLevel;
using core::schemas::Finding;
using drossmark::testing::finding_for;

const char* TABLES = R"PY(
ddb = boto3.client("dynamodb")
def table(name):
    ddb.create_table(TableName=name, KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}],
                     AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"}],
                     ProvisionedThroughput={"ReadCapacityUnits": 5, "WriteCapacityUnits": 5})
)PY";

std::string seeded(const std::string& code) {
  return std::string("import boto3, json\n") + TABLES + code;
}

class DoubtAgainstMoto : public drossmark::testing::MotoScanTest {};

// A function's environment: STORE_REF=ledger (a key no entry classes: a possible use), TABLE_USERS=users
// (a type's name, whatever word follows), APP_ENV holding a ".env" body (a setting key still hands on
// its document: TBL=payments is a use, LOG_LEVEL=spare names nothing).
TEST_F(DoubtAgainstMoto, AnUnclassedKeyHoldingACandidatesNameIsAPossibleUse) {
  seed(seeded(R"PY(
for name in ("ledger", "users", "payments", "spare"):
    table(name)
boto3.client("lambda").create_function(
    FunctionName="builder", Runtime="python3.12", Role=function_role("fn-role"), Handler="handler.handler",
    Code={"ZipFile": FUNCTION_ZIP},
    Environment={"Variables": {"STORE_REF": "ledger", "TABLE_USERS": "users",
                               "APP_ENV": "TBL=payments\nLOG_LEVEL=spare\n"}})
print("{}")
)PY"));

  const auto result = scan({"AWS-DDB-001"}, {"us-east-1"}, 70);

  const Finding* ledger = finding_for(result.findings, "AWS-DDB-001", "ledger");
  const Finding* spare = finding_for(result.findings, "AWS-DDB-001", "spare");
  ASSERT_TRUE(ledger && spare && ledger->remediation && spare->remediation);
  // Possibly used: no command, the key and value told, money and level as the table nothing names.
  EXPECT_EQ(json_text(ledger->evidence["depended_on_by"]), "[]");
  EXPECT_NE(json_text(ledger->evidence.value("possibly_used_by", Json())).find("STORE_REF=ledger"), std::string::npos)
      << ledger->evidence.dump();
  EXPECT_FALSE(ledger->remediation->cli_script);
  EXPECT_GT(ledger->estimated_monthly_waste_usd.value_or(0.0), 0.0);
  EXPECT_EQ(ledger->estimated_monthly_waste_usd, spare->estimated_monthly_waste_usd);
  EXPECT_EQ(ledger->impact_reach, spare->impact_reach);
  for (const auto& [name, told] : {std::pair<const char*, const char*>{"users", "TABLE_USERS=users"},
                                   {"payments", "TBL=payments"}}) {
    SCOPED_TRACE(name);
    const Finding* f = finding_for(result.findings, "AWS-DDB-001", name);
    ASSERT_TRUE(f && f->remediation);
    EXPECT_NE(json_text(f->evidence["depended_on_by"]).find(told), std::string::npos) << f->evidence.dump();
    EXPECT_FALSE(f->remediation->cli_script);
    EXPECT_EQ(f->estimated_monthly_waste_usd.value_or(0.0), 0.0);
  }
  // The table under a setting is named by nothing: its script removes it.
  EXPECT_TRUE(spare->remediation->cli_script);
  drossmark::testing::expect_spare_scripts_succeed(result.findings, {{"AWS-DDB-001", "spare"}}, moto->url());
  EXPECT_EQ(Json::parse(moto->run_python("import boto3, json\n"
                                         "print(json.dumps(sorted(boto3.client('dynamodb').list_tables()['TableNames'])))")),
            Json({"ledger", "payments", "users"}));
}

// ECS answers the task definition a family lists with a 200 that holds no task definition: what it
// could name is not known, so the table its containers' environment names is unknown (no command) and
// the scan tells the failed look-up; it is never read as naming nothing.
TEST_F(DoubtAgainstMoto, AnAnswerWithoutItsItemLeavesTheCandidateUnknown) {
  seed(seeded(R"PY(
table("payments")
boto3.client("ecs").register_task_definition(family="billing", containerDefinitions=[{
    "name": "billing", "image": "public.ecr.aws/docker/library/busybox:latest", "memory": 128,
    "environment": [{"name": "TBL", "value": "payments"}]}])
print("{}")
)PY"));
  drossmark::testing::FaultProxy hollow(
      {.upstream = moto->gap_filled_url(),
       .answer = [](const drossmark::testing::ProxiedCall& call) -> std::optional<drossmark::testing::MadeAnswer> {
         if (call.operation != "DescribeTaskDefinition") return std::nullopt;
         return drossmark::testing::MadeAnswer{
             .headers = {{"Content-Type", "application/x-amz-json-1.1"}}, .head = "{}"};
       }});
  auto session = aws::make_session(aws::Credentials{.access_key_id = "testing", .secret_access_key = "testing"},
                                   "us-east-1", hollow.url());
  std::vector<rules::registry::RulePtr> rules = {rules::registry::find_rule("AWS-DDB-001")};
  const pricing::cost_estimator::CostEstimator estimator;
  const exemptions::label_waiver::ExemptionChecker checker;
  providers::aws::scanner::AWSScanner runner(session, rules, &estimator, &checker, "demo");
  const auto result = runner.scan_with_status(
      std::vector<std::string>{"us-east-1"}, nullptr,
      core::ScanOptions{.scan_time = default_clock().now().plus_days(70)});
  for (const auto& failure : result.failed_rules) ADD_FAILURE() << failure.rule_id << ": " << failure.error;

  const Finding* payments = finding_for(result.findings, "AWS-DDB-001", "payments");
  ASSERT_TRUE(payments && payments->remediation);
  EXPECT_FALSE(payments->remediation->cli_script) << payments->evidence.dump();
  EXPECT_NE(payments->evidence.dump().find("AnswerWithoutItem"), std::string::npos) << payments->evidence.dump();
  bool told = false;
  for (const auto& f : result.failed_lookups)
    told = told || (f.operation == "ecs:DescribeTaskDefinition" && f.error_code == "AnswerWithoutItem");
  EXPECT_TRUE(told);
}

// A bucket whose own policy lets another account read it is used where the scan cannot see: a possible
// use that names the principal and actions, keeps the money and level of its neighbour nothing uses, and
// withholds the commands; the neighbour's script removes it and leaves the shared bucket.
TEST_F(DoubtAgainstMoto, ABucketPolicyGrantingAnotherAccountIsAPossibleUse) {
  seed(R"PY(
import boto3, json
s3 = boto3.client("s3")
for name in ("partner-drop", "spare-drop"):
    s3.create_bucket(Bucket=name)
s3.put_bucket_policy(Bucket="partner-drop", Policy=json.dumps({"Version": "2012-10-17", "Statement": [{
    "Sid": "partner", "Effect": "Allow", "Principal": {"AWS": "arn:aws:iam::444455556666:root"},
    "Action": "s3:GetObject", "Resource": "arn:aws:s3:::partner-drop/*"}]}))
print("{}")
)PY");

  const auto result = scan({"AWS-S3-001"}, {"us-east-1"}, 70);

  const Finding* shared = finding_for(result.findings, "AWS-S3-001", "partner-drop");
  const Finding* spare = finding_for(result.findings, "AWS-S3-001", "spare-drop");
  ASSERT_TRUE(shared && spare && shared->remediation && spare->remediation);
  EXPECT_EQ(json_text(shared->evidence["depended_on_by"]), "[]");
  EXPECT_NE(json_text(shared->evidence.value("possibly_used_by", Json()))
                .find("arn:aws:iam::444455556666:root: s3:GetObject (statement 'partner')"),
            std::string::npos)
      << shared->evidence.dump();
  EXPECT_FALSE(shared->remediation->cli_script);
  EXPECT_EQ(shared->estimated_monthly_waste_usd, spare->estimated_monthly_waste_usd);
  EXPECT_EQ(shared->impact_reach, spare->impact_reach);
  EXPECT_TRUE(spare->remediation->cli_script);
  drossmark::testing::expect_spare_scripts_succeed(result.findings, {{"AWS-S3-001", "spare-drop"}}, moto->url());
  EXPECT_EQ(Json::parse(moto->run_python("import boto3, json\n"
                                         "print(json.dumps(sorted(b['Name'] for b in boto3.client('s3').list_buckets()['Buckets'])))")),
            Json({"partner-drop"}));
}

}  // namespace
}  // namespace drossmark::references
