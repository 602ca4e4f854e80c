// The modernization rules through the per-account runner against the local AWS emulator, scanned on
// the day the Extended Support table was last checked: MySQL 5.7 (year 3), MySQL 8.0 and a Multi-AZ
// PostgreSQL 12 database in Extended Support, old-generation instances and databases (one of a size
// the successor lacks), a training job that ran on demand and an x86_64 function on a runtime that runs
// on arm64 (reported), beside their current, exempt and x86-only neighbours (not reported). The
// emulator keeps tags apart from the listings, as AWS does, so owners and exemptions only show when
// the rules read them per resource.
#include <gtest/gtest.h>

#include "aws/env_guard.hpp"
#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/providers/aws/scanner.hpp"
#include "drossmark/rules/registry.hpp"
#include "drossmark/util/numbers.hpp"
#include "support/moto.hpp"
#include "rules/rule_test_support.hpp"

namespace drossmark::rules::modernization {
namespace {
using drossmark::testing::finding_for;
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
database("current-pg16", "postgres", "16.3")
rds.create_db_instance(DBInstanceIdentifier="ledger-pg12", Engine="postgres", EngineVersion="12.19",
                       DBInstanceClass="db.r5.large", AllocatedStorage=20, MasterUsername="admin",
                       MasterUserPassword="password123", MultiAZ=True)
rds.create_db_instance(DBInstanceIdentifier="big-old-db", Engine="postgres", EngineVersion="16.3",
                       DBInstanceClass="db.m4.10xlarge", AllocatedStorage=20, MasterUsername="admin",
                       MasterUserPassword="password123")

ec2 = boto3.client("ec2")
def instance(kind):
    return ec2.run_instances(ImageId="ami-12c6146b", MinCount=1, MaxCount=1,
                             InstanceType=kind)["Instances"][0]["InstanceId"]
big_m4 = instance("m4.10xlarge")
web_m4 = instance("m4.large")
storage_i3 = instance("i3.large")
current_m6i = instance("m6i.large")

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
py37 = function("old-python", "python3.7", "x86_64")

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
print(json.dumps({"x86": x86, "arm": arm, "go": go, "exempt": exempt, "py37": py37, "big_m4": big_m4,
                  "web_m4": web_m4, "storage_i3": storage_i3, "current_m6i": current_m6i}))
)PY";

TEST(ModernizationRulesAgainstMoto, RunnerReportsTheOldVintagesAndNothingCurrentOrExempt) {
  drossmark::testing::EnvGuard env;
  DROSSMARK_REQUIRE_MOTO(moto);
  moto->reset();
  const Json ids = Json::parse(moto->run_python(SEED));

  std::vector<registry::RulePtr> rules;
  for (const char* id : {"AWS-RDS-003", "AWS-SM-004", "AWS-LAMBDA-003", "AWS-EC2-004", "AWS-RDS-002"}) {
    rules.push_back(registry::find_rule(id));
    ASSERT_TRUE(rules.back()) << id << " is not in the catalogue";
  }
  const pricing::cost_estimator::CostEstimator estimator;
  const exemptions::label_waiver::ExemptionChecker checker;
  providers::aws::scanner::AWSScanner runner(moto->gap_filled_session(), rules, &estimator, &checker, "demo");
  // The training jobs are created now, which is after the 30 days before this scan time.
  auto result = runner.scan_with_status(std::vector<std::string>{"us-east-1"}, nullptr,
                                        core::ScanOptions{.scan_time = Timestamp::utc(2026, 12, 14, 12)});

  for (const auto& failure : result.failed_rules) ADD_FAILURE() << failure.rule_id << ": " << failure.error;
  for (const auto& lookup : result.failed_lookups)
    ADD_FAILURE() << lookup.rule_id << ": " << lookup.operation << " " << lookup.error_code;
  std::string listed;
  for (const auto& f : result.findings) listed += f.rule_id + " " + f.resource_id + "\n";
  ASSERT_EQ(result.findings.size(), 8u) << listed;

  // Extended Support: year 3 for MySQL 5.7, MySQL 8.0 and PostgreSQL 12 billed too, the standby of a
  // Multi-AZ database counted; the amounts follow the rate each finding says it was priced at.
  struct Billed {
    const char* id;
    const char* band;
    int vcpus, billed_instances;
    const char* target;
  };
  for (const Billed& b :
       {Billed{"orders-mysql57", "year3", 4, 1, "8.4"}, Billed{"billing-mysql80", "year1_2", 4, 1, "8.4"},
        Billed{"ledger-pg12", "year1_2", 2, 2, "15"}}) {
    SCOPED_TRACE(b.id);
    const Finding* database = finding_for(result.findings, "AWS-RDS-003", b.id);
    ASSERT_TRUE(database);
    EXPECT_EQ(database->account_id, "123456789012");
    EXPECT_EQ(database->evidence["extended_support_year_band"], b.band);
    EXPECT_EQ(database->evidence["billed_instances"], b.billed_instances);
    EXPECT_EQ(database->evidence["upgrade_target"], b.target);
    const double rate = database->evidence["extended_support_rate_per_vcpu_hour"].get<double>();
    EXPECT_EQ(database->estimated_monthly_waste_usd,
              round_half_even(b.vcpus * (rate * 730.0) * b.billed_instances, 2));
    EXPECT_EQ(database->impact_reach, BlastRadiusLevel::HIGH);
  }
  const Finding* mysql57 = finding_for(result.findings, "AWS-RDS-003", "orders-mysql57");
  EXPECT_EQ(mysql57->estimated_monthly_waste_usd, 584.0);        // $0.20 per vCPU-hour in year 3
  // MySQL 8.0 pays the lower "any version" rate of the built-in prices, not a built-in guess.
  const Finding* mysql80 = finding_for(result.findings, "AWS-RDS-003", "billing-mysql80");
  EXPECT_EQ(mysql80->evidence["extended_support_rate_per_vcpu_hour"], 0.085);
  EXPECT_FALSE(mysql80->evidence.contains("price_source"));
  EXPECT_EQ(mysql57->ownership_signal, OwnershipSignal::OWNED);  // "team", read with ListTagsForResource
  EXPECT_EQ(mysql57->confidence, Confidence::HIGH);

  // Older generations: the size m6i lacks is advice without a command; m4.large is proposed with the
  // guarded script; i3 (whose successor costs more) and current types are not reported.
  const Finding* big = finding_for(result.findings, "AWS-EC2-004", ids["big_m4"]);
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->evidence["recommended_instance_type"].is_null());
  ASSERT_TRUE(big->remediation);
  EXPECT_FALSE(big->remediation->cli_script);
  const Finding* web = finding_for(result.findings, "AWS-EC2-004", ids["web_m4"]);
  ASSERT_TRUE(web);
  EXPECT_EQ(web->evidence["recommended_instance_type"], "m6i.large");
  // Previous generations are priced: the saving is weighed against what the m4 really costs.
  EXPECT_EQ(web->evidence["current_hourly_price_usd"], 0.1);
  EXPECT_EQ(web->evidence["recommended_hourly_price_usd"], 0.096);
  ASSERT_TRUE(web->remediation && web->remediation->cli_script);
  EXPECT_NE(web->remediation->cli_script->find("EXPECTED_ACCOUNT=\"123456789012\""), std::string::npos);
  EXPECT_NE(web->remediation->cli_script->find("describe-instance-type-offerings"), std::string::npos);
  for (const char* key : {"storage_i3", "current_m6i"})
    EXPECT_FALSE(finding_for(result.findings, "AWS-EC2-004", ids[key])) << key;
  const Finding* old_db = finding_for(result.findings, "AWS-RDS-002", "big-old-db");
  ASSERT_TRUE(old_db);
  EXPECT_TRUE(old_db->evidence["recommended_instance_class"].is_null());
  ASSERT_TRUE(old_db->remediation);
  EXPECT_FALSE(old_db->remediation->cli_script);

  const Finding* job = finding_for(result.findings, "AWS-SM-004", "churn-on-demand");
  ASSERT_TRUE(job);
  EXPECT_FALSE(job->estimated_monthly_waste_usd);
  EXPECT_EQ(job->evidence["instance_type"], "ml.g5.xlarge");
  EXPECT_EQ(job->evidence["instance_count"], 2);
  EXPECT_EQ(job->evidence["enable_managed_spot_training"], false);
  EXPECT_EQ(job->evidence["price_source"], "fallback");

  const Finding* function = finding_for(result.findings, "AWS-LAMBDA-003", ids["x86"]);
  ASSERT_TRUE(function);
  EXPECT_EQ(function->estimated_monthly_waste_usd, 0.0);
  EXPECT_EQ(function->evidence["runtime"], "python3.12");
  EXPECT_EQ(function->evidence["package_type"], "Zip");
  EXPECT_EQ(function->ownership_signal, OwnershipSignal::UNOWNED);

  // Current engine, exempt engine, spot job, arm64, x86-only runtimes and exempt function: nothing.
  for (const char* id : {"current-pg16", "legacy-pg11", "big-old-db"})
    EXPECT_FALSE(finding_for(result.findings, "AWS-RDS-003", id)) << id;
  EXPECT_FALSE(finding_for(result.findings, "AWS-SM-004", "churn-spot"));
  for (const char* key : {"arm", "go", "exempt", "py37"})
    EXPECT_FALSE(finding_for(result.findings, "AWS-LAMBDA-003", ids[key])) << key;
}

}  // namespace
}  // namespace drossmark::rules::modernization
