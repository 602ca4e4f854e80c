// The modernization rules through the per-account runner against the local AWS emulator: a MySQL 5.7
// database in Extended Support, a training job that ran on demand and an x86_64 function on a runtime
// that runs on arm64 (reported), beside their current, exempt and unsupported-runtime neighbours (not
// reported). The emulator keeps tags apart from the listings, as AWS does, so owners and exemptions
// only show when the rules read them per resource.
#include <gtest/gtest.h>

#include "aws/env_guard.hpp"
#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/providers/aws/scanner.hpp"
#include "drossmark/rules/registry.hpp"
#include "support/moto.hpp"

namespace drossmark::rules::modernization {
namespace {
using core::schemas::BlastRadiusLevel;
using core::schemas::Confidence;
using core::schemas::Finding;
using core::schemas::OwnershipSignal;

const char* SEED = R"PY(
import boto3, io, json, zipfile
rds = boto3.client("rds")
def database(name, engine, version, tags=()):
    rds.create_db_instance(DBInstanceIdentifier=name, Engine=engine, EngineVersion=version,
                           DBInstanceClass="db.r5.xlarge", AllocatedStorage=20, MasterUsername="admin",
                           MasterUserPassword="password123", Tags=list(tags))
database("orders-mysql57", "mysql", "5.7.44", [{"Key": "team", "Value": "orders"}])
database("billing-mysql80", "mysql", "8.0.35")
database("legacy-pg11", "postgres", "11.22", [{"Key": "drossmark:exempt", "Value": "2099-01-01"}])

iam = boto3.client("iam")
role = iam.create_role(RoleName="fn-role", AssumeRolePolicyDocument="{}")["Role"]["Arn"]
lam = boto3.client("lambda")
buf = io.BytesIO()
with zipfile.ZipFile(buf, "w") as z:
    z.writestr("h.py", "def h(e, c):\n    return 1\n")
def function(name, runtime, arch, tags=None):
    return lam.create_function(FunctionName=name, Runtime=runtime, Role=role, Handler="h.h",
                               Code={"ZipFile": buf.getvalue()}, Architectures=[arch], Tags=tags or {})["FunctionArn"]
x86 = function("resize-images", "python3.12", "x86_64")
arm = function("thumbnails", "python3.12", "arm64")
go = function("legacy-go", "go1.x", "x86_64")
exempt = function("pinned-x86", "nodejs20.x", "x86_64", {"drossmark:exempt": "2099-01-01"})

sm = boto3.client("sagemaker")
def training_job(name, spot):
    sm.create_training_job(
        TrainingJobName=name, RoleArn=role, EnableManagedSpotTraining=spot,
        AlgorithmSpecification={"TrainingImage": "123456789012.dkr.ecr.us-east-1.amazonaws.com/train:1",
                                "TrainingInputMode": "File"},
        OutputDataConfig={"S3OutputPath": "s3://models/out"},
        ResourceConfig={"InstanceType": "ml.g5.xlarge", "InstanceCount": 2, "VolumeSizeInGB": 50},
        StoppingCondition={"MaxRuntimeInSeconds": 3600})
training_job("churn-on-demand", False)
training_job("churn-spot", True)
print(json.dumps({"x86": x86, "arm": arm, "go": go, "exempt": exempt}))
)PY";

const Finding* finding_for(const std::vector<Finding>& findings, const std::string& rule_id,
                           const std::string& resource_id) {
  for (const auto& f : findings)
    if (f.rule_id == rule_id && f.resource_id == resource_id) return &f;
  return nullptr;
}

TEST(ModernizationRulesAgainstMoto, RunnerReportsTheOldVintagesAndNothingCurrentOrExempt) {
  drossmark::testing::EnvGuard env;
  DROSSMARK_REQUIRE_MOTO(moto);
  moto->reset();
  const Json ids = Json::parse(moto->run_python(SEED));

  std::vector<registry::RulePtr> rules;
  for (const char* id : {"AWS-RDS-003", "AWS-SM-004", "AWS-LAMBDA-003"}) {
    rules.push_back(registry::find_rule(id));
    ASSERT_TRUE(rules.back()) << id << " is not in the catalogue";
  }
  const pricing::cost_estimator::CostEstimator estimator;
  const exemptions::label_waiver::ExemptionChecker checker;
  providers::aws::scanner::AWSScanner runner(moto->session(), rules, &estimator, &checker, "demo");
  auto result = runner.scan_with_status(std::vector<std::string>{"us-east-1"}, nullptr,
                                        core::ScanOptions{.scan_time = default_clock().now().plus_days(1)});

  for (const auto& failure : result.failed_rules) ADD_FAILURE() << failure.rule_id << ": " << failure.error;
  std::string listed;
  for (const auto& f : result.findings) listed += f.rule_id + " " + f.resource_id + "\n";
  ASSERT_EQ(result.findings.size(), 3u) << listed;

  const Finding* database = finding_for(result.findings, "AWS-RDS-003", "orders-mysql57");
  ASSERT_TRUE(database);
  EXPECT_EQ(database->account_id, "123456789012");
  EXPECT_EQ(database->estimated_monthly_waste_usd, 292.0);  // 4 vCPUs at 73 a month
  EXPECT_EQ(database->evidence["upgrade_target"], "8.0");
  EXPECT_EQ(database->ownership_signal, OwnershipSignal::OWNED);  // "team", read with ListTagsForResource
  EXPECT_EQ(database->confidence, Confidence::HIGH);
  EXPECT_EQ(database->impact_reach, BlastRadiusLevel::HIGH);

  const Finding* job = finding_for(result.findings, "AWS-SM-004", "churn-on-demand");
  ASSERT_TRUE(job);
  EXPECT_FALSE(job->estimated_monthly_waste_usd);
  EXPECT_EQ(job->evidence["instance_type"], "ml.g5.xlarge");
  EXPECT_EQ(job->evidence["instance_count"], 2);
  EXPECT_EQ(job->evidence["enable_managed_spot_training"], false);

  const Finding* function = finding_for(result.findings, "AWS-LAMBDA-003", ids["x86"]);
  ASSERT_TRUE(function);
  EXPECT_EQ(function->estimated_monthly_waste_usd, 0.0);
  EXPECT_EQ(function->evidence["runtime"], "python3.12");
  EXPECT_EQ(function->evidence["package_type"], "Zip");
  EXPECT_EQ(function->ownership_signal, OwnershipSignal::UNOWNED);

  // Current engine, exempt engine, spot job, arm64, unsupported runtime and exempt function: nothing.
  for (const char* id : {"billing-mysql80", "legacy-pg11"})
    EXPECT_FALSE(finding_for(result.findings, "AWS-RDS-003", id)) << id;
  EXPECT_FALSE(finding_for(result.findings, "AWS-SM-004", "churn-spot"));
  for (const char* key : {"arm", "go", "exempt"})
    EXPECT_FALSE(finding_for(result.findings, "AWS-LAMBDA-003", ids[key])) << key;
}

}  // namespace
}  // namespace drossmark::rules::modernization
