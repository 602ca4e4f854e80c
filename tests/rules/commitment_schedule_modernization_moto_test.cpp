// The commitment, schedule-blindness and modernization rules through the per-account runner against
// the local AWS emulator. Waste: instances busy only in office hours that run around the clock (one
// untagged, one with a Schedule tag nothing acts on), Fargate task definitions on x86_64, an
// older-generation instance and database, a warehouse cluster nothing pauses. Not waste: their exempt,
// ARM64, EC2-hosted and current-generation neighbours. The emulator lacks reservations, Savings Plans
// reports and Redshift scheduled actions: the shared gap-filling endpoint answers them as an account
// without any, so the scan is complete.
#include <gtest/gtest.h>

#include <set>

#include "aws/env_guard.hpp"
#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/providers/aws/scanner.hpp"
#include "drossmark/rules/registry.hpp"
#include "support/moto.hpp"

namespace drossmark::rules {
namespace {
using core::schemas::Finding;

const char* SEED = R"PY(
import boto3, json, datetime
from botocore.config import Config
ec2 = boto3.client("ec2")
cw = boto3.client("cloudwatch", config=Config(disable_request_compression=True))
ecs = boto3.client("ecs")
rds = boto3.client("rds")
redshift = boto3.client("redshift")

def instance(itype, tags):
    tag_specs = [{"ResourceType": "instance", "Tags": tags}] if tags else []
    kw = {"TagSpecifications": tag_specs} if tag_specs else {}
    return ec2.run_instances(ImageId="ami-12c6146b", InstanceType=itype, MinCount=1, MaxCount=1, **kw)["Instances"][0]["InstanceId"]

office = instance("m5.large", [])
scheduled = instance("m5.large", [{"Key": "Schedule", "Value": "office-hours"}])
old = instance("m4.large", [])
old_exempt = instance("t2.micro", [{"Key": "drossmark:exempt", "Value": "2099-01-01"}])
current = instance("m6i.large", [])

# Every hour of the last week: busy on weekday daytime, near idle at night and at weekends. The
# Schedule tag of `scheduled` changed nothing: no scheduler acts on it.
now = datetime.datetime.now(datetime.timezone.utc).replace(minute=0, second=0, microsecond=0)
for inst in (office, scheduled):
    data = []
    for back in range(1, 7 * 24):
        t = now - datetime.timedelta(hours=back)
        busy = t.weekday() < 5 and 8 <= t.hour < 20
        data.append({"MetricName": "CPUUtilization", "Dimensions": [{"Name": "InstanceId", "Value": inst}],
                     "Timestamp": t, "Value": 60.0 if busy else 1.0, "Unit": "Percent"})
    cw.put_metric_data(Namespace="AWS/EC2", MetricData=data)

cluster = ecs.create_cluster(clusterName="prod")["cluster"]["clusterArn"]
def task(family, arch):
    return ecs.register_task_definition(
        family=family, requiresCompatibilities=["FARGATE"], networkMode="awsvpc", cpu="256", memory="512",
        runtimePlatform={"cpuArchitecture": arch, "operatingSystemFamily": "LINUX"},
        containerDefinitions=[{"name": "app", "image": "nginx", "memory": 512}])["taskDefinition"]["taskDefinitionArn"]
x86 = task("web", "X86_64")
arm = task("worker", "ARM64")
hidden = task("batch", "X86_64")
ec2_hosted = task("legacy", "X86_64")
def service(name, td, launch, tags=None):
    kw = {"tags": tags} if tags else {}
    ecs.create_service(cluster="prod", serviceName=name, taskDefinition=td, desiredCount=1, launchType=launch, **kw)
service("api", x86, "FARGATE")
service("api-canary", x86, "FARGATE")
service("worker", arm, "FARGATE")
service("batch", hidden, "FARGATE", [{"key": "drossmark:exempt", "value": "2099-01-01"}])
service("legacy", ec2_hosted, "EC2")

def database(ident, klass, tags=None):
    rds.create_db_instance(DBInstanceIdentifier=ident, DBInstanceClass=klass, Engine="mysql",
                           MasterUsername="admin", MasterUserPassword="password123", AllocatedStorage=20,
                           Tags=tags or [])
database("orders", "db.m4.large")
database("orders-new", "db.m6i.large")
database("reports", "db.r4.xlarge", [{"Key": "drossmark:exempt", "Value": "2099-01-01"}])

redshift.create_cluster(ClusterIdentifier="warehouse", NodeType="ra3.4xlarge", MasterUsername="admin",
                        MasterUserPassword="Password123", ClusterType="multi-node", NumberOfNodes=2)
print(json.dumps({"office": office, "scheduled": scheduled, "old": old, "old_exempt": old_exempt,
                  "current": current, "x86": x86, "arm": arm, "hidden": hidden, "ec2_hosted": ec2_hosted}))
)PY";

TEST(CommitmentScheduleModernizationAgainstMoto, RunnerReportsTheWasteAndNothingElse) {
  drossmark::testing::EnvGuard env;
  DROSSMARK_REQUIRE_MOTO(moto);
  moto->reset();
  const Json ids = Json::parse(moto->run_python(SEED));

  std::vector<registry::RulePtr> rules;
  for (const char* id : {"AWS-RI-002", "AWS-SP-001", "AWS-SP-002", "AWS-EC2-003", "AWS-RS-001", "AWS-ECS-002",
                         "AWS-EC2-004", "AWS-RDS-002"}) {
    rules.push_back(registry::find_rule(id));
    ASSERT_TRUE(rules.back()) << id << " is not in the catalogue";
  }
  const exemptions::label_waiver::ExemptionChecker checker;
  providers::aws::scanner::AWSScanner runner(moto->gap_filled_session(), rules, nullptr, &checker, "demo");
  auto result = runner.scan_with_status(std::vector<std::string>{"us-east-1"}, nullptr,
                                        core::ScanOptions{.scan_time = default_clock().now()});

  for (const auto& failure : result.failed_rules) ADD_FAILURE() << failure.rule_id << ": " << failure.error;
  // Behind the gap-filling endpoint a clean emulator account scans complete: no look-up failed.
  for (const auto& lookup : result.failed_lookups)
    ADD_FAILURE() << lookup.rule_id << ": " << lookup.operation << " " << lookup.error_code;
  std::set<std::pair<std::string, std::string>> found;
  for (const auto& f : result.findings) found.emplace(f.rule_id, f.resource_id);
  const std::set<std::pair<std::string, std::string>> expected = {
      {"AWS-EC2-003", ids["office"]},
      {"AWS-EC2-003", ids["scheduled"]},
      {"AWS-ECS-002", ids["x86"]},
      {"AWS-EC2-004", ids["old"]},
      {"AWS-RDS-002", "orders"},
      {"AWS-RS-001", "warehouse"},  // runs around the clock with no pause schedule and no reserved nodes
  };
  EXPECT_EQ(found, expected);

  for (const auto& f : result.findings) {
    SCOPED_TRACE(f.rule_id);
    EXPECT_EQ(f.account_id, "123456789012");
    if (f.rule_id == "AWS-EC2-003") {
      EXPECT_EQ(f.evidence["avg_business_cpu_pct"], 60.0);
      EXPECT_EQ(f.evidence["avg_offhours_cpu_pct"], 1.0);
      EXPECT_EQ(f.estimated_monthly_waste_usd, 48.05);  // 0.096 an hour, 556.19 off-hours, x 0.9
      ASSERT_TRUE(f.remediation);
    }
    if (f.rule_id == "AWS-ECS-002") {
      EXPECT_EQ(f.evidence["service_name"], "api");  // the first service of the shared task definition
      EXPECT_EQ(f.evidence["cluster_name"], "prod");
      EXPECT_EQ(f.evidence["task_definition"], "web:1");
    }
    if (f.rule_id == "AWS-RS-001") {
      // Half the month paused: 2 nodes x $3.26/hr (ra3.4xlarge, us-east-1) x 730 h x 0.5.
      EXPECT_EQ(f.estimated_monthly_waste_usd, 2379.8);
      EXPECT_EQ(f.evidence["number_of_nodes"], 2);
    }
    if (f.rule_id == "AWS-EC2-004") {
      EXPECT_EQ(f.evidence["recommended_instance_type"], "m6i.large");
    }
    if (f.rule_id == "AWS-RDS-002") {
      EXPECT_EQ(f.evidence["recommended_instance_class"], "db.m6i.large");
    }
  }
}

}  // namespace
}  // namespace drossmark::rules
