// What a key says, on an emulator account scanned by the runner with the idle and orphan rules: a
// function's environment holds tbl=orders, LOG_DEST=audit (a type's name: a use), TARGET=data and
// WORKER=resize (a place's name: a possible use) and MODE=s3://uploads/in/ (a setting, holding an S3
// URI: a use); a task definition logs with awslogs-stream-prefix "app" (a setting: it names no group).
// Each candidate is judged row by row: its confidence, whether it keeps a command, its money and the
// evidence that says which key and value; the scripts of those nothing names remove them.
#include <gtest/gtest.h>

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
def function(name, **extra):
    arns[name] = lam.create_function(FunctionName=name, Runtime="python3.12", Role=role, Handler="handler.handler",
                                     Code={"ZipFile": FUNCTION_ZIP}, **extra)["FunctionArn"]
function("builder", Environment={"Variables": {"tbl": "orders", "LOG_DEST": "audit", "TARGET": "data",
                                               "WORKER": "resize", "MODE": "s3://uploads/in/"}})
function("resize")
function("thumbnail")
ddb = boto3.client("dynamodb")
for name in ("orders", "data", "spare"):
    ddb.create_table(TableName=name, KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}],
                     AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"}],
                     ProvisionedThroughput={"ReadCapacityUnits": 5, "WriteCapacityUnits": 5})
logs = boto3.client("logs")
for group in ("audit", "app"):
    logs.create_log_group(logGroupName=group)
boto3.client("s3").create_bucket(Bucket="uploads")
boto3.client("ecs").register_task_definition(family="web", containerDefinitions=[{
    "name": "web", "image": "public.ecr.aws/docker/library/busybox:latest", "memory": 128,
    "logConfiguration": {"logDriver": "awslogs", "options": {
        "awslogs-group": "/ecs/web", "awslogs-region": "us-east-1", "awslogs-stream-prefix": "app"}}}])
print(json.dumps(arns))
)PY";

const char* INVENTORY = R"PY(
import boto3, json
print(json.dumps({
    "tables": sorted(boto3.client("dynamodb").list_tables()["TableNames"]),
    "groups": sorted(g["logGroupName"] for g in boto3.client("logs").describe_log_groups()["logGroups"]),
    "functions": sorted(f["FunctionName"] for f in boto3.client("lambda").list_functions()["Functions"]),
}))
)PY";

enum class Judged { USED, POSSIBLY_USED, NOT_USED };

class KeyVocabularyAgainstMoto : public drossmark::testing::MotoScanTest {};

TEST_F(KeyVocabularyAgainstMoto, EachCandidateIsJudgedByWhatItsKeySays) {
  const Json arns = seed(SEED);

  const auto result = scan({"AWS-LAMBDA-001", "AWS-DDB-001", "AWS-CWL-001", "AWS-S3-001"}, {"us-east-1"}, 70);

  struct Row {
    const char* rule;
    std::string resource;
    Judged judged;
    const char* told;  // the key and value the evidence shows ("" for none)
  };
  const Row rows[] = {
      {"AWS-DDB-001", "orders", Judged::USED, "tbl=orders"},
      {"AWS-CWL-001", "audit", Judged::USED, "LOG_DEST=audit"},
      {"AWS-S3-001", "uploads", Judged::USED, "MODE=s3://uploads/in/"},
      {"AWS-DDB-001", "data", Judged::POSSIBLY_USED, "TARGET=data"},
      {"AWS-LAMBDA-001", arns["resize"].get<std::string>(), Judged::POSSIBLY_USED, "WORKER=resize"},
      {"AWS-CWL-001", "app", Judged::NOT_USED, ""},
      {"AWS-DDB-001", "spare", Judged::NOT_USED, ""},
      {"AWS-LAMBDA-001", arns["thumbnail"].get<std::string>(), Judged::NOT_USED, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.resource);
    const Finding* f = finding_for(result.findings, row.rule, row.resource);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->remediation);
    const std::string blocking = json_text(f->evidence["depended_on_by"]);
    const std::string possible = f->evidence.contains("possibly_used_by") ? json_text(f->evidence["possibly_used_by"]) : "";
    // A finding of a resource in use is never LOW and counts no money; of one possibly used keeps its
    // rule's level and money; either has no command, and says which key and value.
    switch (row.judged) {
      case Judged::USED:
        EXPECT_NE(blocking.find(row.told), std::string::npos) << f->evidence.dump();
        EXPECT_NE(blocking.find("lambda:ListFunctions"), std::string::npos);
        EXPECT_EQ(possible, "");
        EXPECT_NE(f->impact_reach, BlastRadiusLevel::LOW);
        EXPECT_EQ(f->estimated_monthly_waste_usd.value_or(0.0), 0.0);
        EXPECT_FALSE(f->remediation->cli_script);
        break;
      case Judged::POSSIBLY_USED:
        EXPECT_EQ(blocking, "[]");
        EXPECT_NE(possible.find(row.told), std::string::npos) << f->evidence.dump();
        EXPECT_FALSE(f->remediation->cli_script);
        EXPECT_NE(f->remediation->openops.value_or("").find(row.told), std::string::npos);
        break;
      case Judged::NOT_USED:
        EXPECT_EQ(blocking, "[]");
        EXPECT_EQ(possible, "");
        EXPECT_TRUE(f->remediation->cli_script);
        break;
    }
  }
  // The table only possibly used keeps its money and the rule's level, as its neighbour nothing names.
  const Finding* data = finding_for(result.findings, "AWS-DDB-001", "data");
  const Finding* spare = finding_for(result.findings, "AWS-DDB-001", "spare");
  ASSERT_TRUE(data && spare);
  EXPECT_GT(data->estimated_monthly_waste_usd.value_or(0.0), 0.0);
  EXPECT_EQ(data->estimated_monthly_waste_usd, spare->estimated_monthly_waste_usd);
  EXPECT_EQ(data->impact_reach, spare->impact_reach);
  EXPECT_EQ(data->confidence, spare->confidence);
  // The group the stream prefix mentions keeps LOW, as one nothing names.
  const Finding* app = finding_for(result.findings, "AWS-CWL-001", "app");
  ASSERT_TRUE(app);
  EXPECT_EQ(app->impact_reach, BlastRadiusLevel::LOW);
  // A table in use is no high-confidence waste.
  const Finding* orders = finding_for(result.findings, "AWS-DDB-001", "orders");
  ASSERT_TRUE(orders);
  EXPECT_EQ(orders->estimated_monthly_waste_usd.value_or(0.0), 0.0);

  // What nothing names is removed by its script; the rest stays.
  drossmark::testing::expect_spare_scripts_succeed(
      result.findings,
      {{"AWS-CWL-001", "app"}, {"AWS-DDB-001", "spare"}, {"AWS-LAMBDA-001", arns["thumbnail"].get<std::string>()}},
      moto->url());
  const Json left = Json::parse(moto->run_python(INVENTORY));
  EXPECT_EQ(left["tables"], Json({"data", "orders"}));
  EXPECT_EQ(left["groups"], Json({"audit"}));
  EXPECT_EQ(left["functions"], Json({"builder", "resize"}));
}

}  // namespace
}  // namespace drossmark::references
