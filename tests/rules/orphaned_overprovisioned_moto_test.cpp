// The orphaned-bucket, unused-secret and overprovisioning rules through the per-account runner
// against the local AWS emulator: a small account with waste (an empty bucket, a never-read secret,
// an oversized instance and database with low CPU, a Fargate service without autoscaling) next to
// neighbours in use, exempt or parked, which must not be reported.
//
// CPU datapoints are put into the emulator's CloudWatch for the two weeks before the scan time; Secrets
// Manager there never records a read, so every live secret counts as never read (and, made minutes
// before the scan, is too new to be unused).
#include <gtest/gtest.h>

#include "aws/env_guard.hpp"
#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/providers/aws/scanner.hpp"
#include "drossmark/rules/overprovisioned/oversized_instance.hpp"
#include "drossmark/rules/registry.hpp"
#include "drossmark/util/numbers.hpp"
#include "support/moto.hpp"

namespace drossmark::rules {
namespace {
using core::schemas::BlastRadiusLevel;
using core::schemas::Confidence;
using core::schemas::Finding;

// Fills the emulator and, as its last step, prints one JSON object with the ids and ARNs the
// emulator made up. The test parses that output, so the script must print nothing else. CPU is
// written as hourly points for hours 1 to 335, just short of 14 days, and each resource gets one
// constant value, so its average equals the number passed in: 2.0 for the quiet instance, 3.0 for
// orders-db.
const char* SEED = R"PY(
import boto3, datetime, json
from botocore.config import Config
now = datetime.datetime.now(datetime.timezone.utc)
ec2 = boto3.client("ec2")
s3 = boto3.client("s3")
sm = boto3.client("secretsmanager")
rds = boto3.client("rds")
ecs = boto3.client("ecs")
aas = boto3.client("application-autoscaling")
cw = boto3.client("cloudwatch", config=Config(disable_request_compression=True))
future = "2099-01-01"

# Buckets: one empty and forgotten; one holding an object, one with a lifecycle, one exempt, one parked.
for name in ["orphaned-empty", "holds-data", "has-lifecycle", "exempt-bucket", "parked-bucket"]:
    s3.create_bucket(Bucket=name)
s3.put_object(Bucket="holds-data", Key="report.csv", Body=b"a,b\n")
s3.put_bucket_lifecycle_configuration(Bucket="has-lifecycle", LifecycleConfiguration={"Rules": [
    {"ID": "expire", "Status": "Enabled", "Filter": {"Prefix": ""}, "Expiration": {"Days": 7}}]})
s3.put_bucket_tagging(Bucket="exempt-bucket", Tagging={"TagSet": [{"Key": "drossmark:exempt", "Value": future}]})
s3.put_bucket_tagging(Bucket="parked-bucket", Tagging={"TagSet": [{"Key": "drossmark:parked", "Value": "true"}]})

# Secrets: one never read; one exempt; one scheduled for deletion.
never_read = sm.create_secret(Name="legacy/api-key", SecretString="x")["ARN"]
exempt_secret = sm.create_secret(Name="exempt/key", SecretString="x",
                                 Tags=[{"Key": "drossmark:exempt", "Value": future}])["ARN"]
deleted = sm.create_secret(Name="old/key", SecretString="x")["ARN"]
sm.delete_secret(SecretId=deleted, RecoveryWindowInDays=7)

# Two weeks of hourly CPU: the rightsizing rules judge nothing on a few hours of history.
def cpu(namespace, dimension, value, percent):
    cw.put_metric_data(Namespace=namespace, MetricData=[
        {"MetricName": "CPUUtilization", "Dimensions": [{"Name": dimension, "Value": value}],
         "Timestamp": now - datetime.timedelta(hours=h), "Value": percent, "Unit": "Percent"} for h in range(1, 336)])

def instance(name, tags=()):
    return ec2.run_instances(ImageId="ami-12c6146b", InstanceType="m5.xlarge", MinCount=1, MaxCount=1,
        TagSpecifications=[{"ResourceType": "instance",
                            "Tags": [{"Key": "Name", "Value": name}] + list(tags)}])["Instances"][0]["InstanceId"]

oversized = instance("quiet-app")
busy = instance("busy-app")
parked = instance("parked-app", [{"Key": "drossmark:parked", "Value": "true"}])
cpu("AWS/EC2", "InstanceId", oversized, 2.0)
cpu("AWS/EC2", "InstanceId", busy, 85.0)
cpu("AWS/EC2", "InstanceId", parked, 1.0)

for db, percent in [("orders-db", 3.0), ("busy-db", 60.0)]:
    rds.create_db_instance(DBInstanceIdentifier=db, DBInstanceClass="db.m5.xlarge", Engine="postgres",
                           MasterUsername="admin", MasterUserPassword="password123", AllocatedStorage=20)
    cpu("AWS/RDS", "DBInstanceIdentifier", db, percent)

ecs.create_cluster(clusterName="prod")
ecs.register_task_definition(family="web", requiresCompatibilities=["FARGATE"], networkMode="awsvpc",
                             cpu="256", memory="512",
                             containerDefinitions=[{"name": "web", "image": "nginx", "essential": True}])
fixed = ecs.create_service(cluster="prod", serviceName="fixed-api", taskDefinition="web", desiredCount=3,
                           launchType="FARGATE")["service"]["serviceArn"]
ecs.create_service(cluster="prod", serviceName="scaled-api", taskDefinition="web", desiredCount=2, launchType="FARGATE")
ecs.create_service(cluster="prod", serviceName="ec2-api", taskDefinition="web", desiredCount=2, launchType="EC2")
aas.register_scalable_target(ServiceNamespace="ecs", ResourceId="service/prod/scaled-api",
                             ScalableDimension="ecs:service:DesiredCount", MinCapacity=1, MaxCapacity=4)
print(json.dumps({"never_read": never_read, "exempt_secret": exempt_secret, "deleted": deleted,
                  "oversized": oversized, "busy": busy, "parked": parked, "fixed": fixed}))
)PY";

// Keeps the order of the findings and any duplicates. Comparing the result with a list of one id
// therefore also proves that the rule reported nothing else and did not report that id twice.
std::vector<std::string> reported(const std::vector<Finding>& findings, const std::string& rule_id) {
  std::vector<std::string> ids;
  for (const auto& f : findings)
    if (f.rule_id == rule_id) ids.push_back(f.resource_id);
  return ids;
}

// Gives a reference into the caller's vector, which has to outlive it. The callers compare
// reported() with a single id first, so at most one match is expected here. A missing finding
// throws, because those comparisons do not end the test and a null pointer would otherwise be
// dereferenced.
const Finding& only(const std::vector<Finding>& findings, const std::string& rule_id) {
  const Finding* found = nullptr;
  for (const auto& f : findings)
    if (f.rule_id == rule_id) found = &f;
  if (!found) throw std::runtime_error("no finding of " + rule_id);
  return *found;
}

// One scan serves all the checks, so each rule also meets the resources seeded for the others, as
// it would in a real account.
TEST(OrphanedAndOverprovisionedRulesAgainstMoto, RunnerReportsTheWasteAndNothingInUse) {
  drossmark::testing::EnvGuard env;
  DROSSMARK_REQUIRE_MOTO(moto);
  // Clears the emulator before seeding; buckets or instances left by an earlier test would
  // otherwise turn up as extra findings.
  moto->reset();
  const Json ids = Json::parse(moto->run_python(SEED));

  // The rules come from the registry by id, as the runner's callers would get them. The assertion
  // stops the test on an unknown id, before an empty pointer can reach the runner.
  std::vector<registry::RulePtr> rules;
  for (const char* id :
       {"AWS-S3-001", "AWS-SECRETS-001", "AWS-EC2-002", "AWS-ECS-001", "AWS-RDS-001", "AWS-BEDROCK-004"}) {
    rules.push_back(registry::find_rule(id));
    ASSERT_TRUE(rules.back()) << id << " is not in the catalogue";
  }
  // The runner receives the estimator and the checker as pointers. Being declared before it, they
  // are destroyed after it.
  const pricing::cost_estimator::CostEstimator estimator;
  const exemptions::label_waiver::ExemptionChecker checker;
  providers::aws::scanner::AWSScanner runner(moto->gap_filled_session(), rules, &estimator, &checker, "demo");
  // The scan time is taken after the seeding script has finished, so everything it created is
  // already in the past and its CPU points lie in the two weeks before the scan.
  auto result = runner.scan_with_status(std::vector<std::string>{"us-east-1"}, nullptr,
                                        core::ScanOptions{.scan_time = default_clock().now()});
  // Failures are added one by one without ending the test, so a run shows every rule that broke,
  // and the later checks still run.
  for (const auto& failure : result.failed_rules) ADD_FAILURE() << failure.rule_id << ": " << failure.error;
  // Behind the gap-filling endpoint a clean emulator account scans complete: no look-up failed.
  for (const auto& lookup : result.failed_lookups)
    ADD_FAILURE() << lookup.rule_id << ": " << lookup.operation << " " << lookup.error_code;

  // Five buckets were created. The other four are ruled out by an object, a lifecycle, an
  // exemption and a parking tag.
  EXPECT_EQ(reported(result.findings, "AWS-S3-001"), std::vector<std::string>{"orphaned-empty"});
  const Finding& bucket = only(result.findings, "AWS-S3-001");
  // The estimate is present and zero, since an empty bucket stores nothing that is billed.
  EXPECT_EQ(bucket.estimated_monthly_waste_usd, 0.0);
  EXPECT_EQ(bucket.confidence, Confidence::LOW);  // created minutes ago
  EXPECT_EQ(bucket.impact_reach, BlastRadiusLevel::LOW);

  // Never read, but created minutes before the scan: not yet unused (a never-read secret must have
  // existed for the whole 90-day window; the rule's own emulator test scans one that old).
  EXPECT_TRUE(reported(result.findings, "AWS-SECRETS-001").empty());

  // All three instances are m5.xlarge. The busy one is kept out by its 85 percent CPU; the parked
  // one, at 1 percent, is even quieter than the reported one, so only its tag keeps it out.
  EXPECT_EQ(reported(result.findings, "AWS-EC2-002"), std::vector<std::string>{ids["oversized"]});
  const Finding& instance = only(result.findings, "AWS-EC2-002");
  EXPECT_EQ(instance.confidence, Confidence::HIGH);
  EXPECT_EQ(instance.evidence["avg_cpu_pct"], 2.0);
  EXPECT_EQ(instance.evidence["recommended_instance_type"], "m5.large");
  // The expected saving comes from the rule's own price lookup, so a changed price does not break
  // the test; what is checked is the arithmetic and the choice of one size smaller.
  const double saving = *overprovisioned::oversized_instance::get_hourly_price("m5.xlarge", "us-east-1") -
                        *overprovisioned::oversized_instance::get_hourly_price("m5.large", "us-east-1");
  // The hourly difference is multiplied by 730 hours for a month and rounded to cents with ties
  // going to the even digit, the same steps the estimate must follow to compare equal.
  EXPECT_EQ(instance.estimated_monthly_waste_usd, round_half_even(saving * 730, 2));

  // busy-db has the same class but averages 60 percent CPU, so load alone separates the two
  // databases.
  EXPECT_EQ(reported(result.findings, "AWS-RDS-001"), std::vector<std::string>{"orders-db"});
  const Finding& database = only(result.findings, "AWS-RDS-001");
  EXPECT_EQ(database.evidence["recommended_instance_class"], "db.m5.large");
  EXPECT_EQ(database.evidence["avg_cpu_pct"], 3.0);
  EXPECT_EQ(database.impact_reach, BlastRadiusLevel::HIGH);

  // Three services run the same task definition. scaled-api has a registered scaling target and
  // ec2-api uses the EC2 launch type, which leaves fixed-api; its resource id is the full service
  // ARN.
  EXPECT_EQ(reported(result.findings, "AWS-ECS-001"), std::vector<std::string>{ids["fixed"]});
  const Finding& service = only(result.findings, "AWS-ECS-001");
  EXPECT_EQ(service.evidence["desired_count"], 3);
  // Covers all 3 desired tasks of the service, not a single task.
  EXPECT_EQ(service.estimated_monthly_waste_usd, 32.4);
  EXPECT_EQ(service.confidence, Confidence::HIGH);

  // The emulator has no Bedrock traffic.
  EXPECT_TRUE(reported(result.findings, "AWS-BEDROCK-004").empty());
}

}  // namespace
}  // namespace drossmark::rules
