// The three idle rules through the per-account runner against the local AWS emulator: a small
// account with a long-stopped instance, a NAT gateway and a load balancer without targets (waste),
// and a running instance behind a load balancer with a healthy target (in use).
//
// The emulator's CloudWatch has no datapoints for these metrics: a successful read without
// datapoints means no traffic. Its clock is the real one, so the scan time is set 30 days ahead to
// make the stopped instance long-stopped and the load balancer old enough.
#include <gtest/gtest.h>

#include <algorithm>

#include "aws/env_guard.hpp"
#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/providers/aws/scanner.hpp"
#include "drossmark/rules/registry.hpp"
#include "support/moto.hpp"
#include "support/script_runs.hpp"
#include "rules/rule_test_support.hpp"

namespace drossmark::rules::idle {
namespace {
using drossmark::testing::finding_for;
using core::schemas::BlastRadiusLevel;
using core::schemas::Confidence;
using core::schemas::Finding;

const char* SEED = R"PY(
import boto3, json
ec2 = boto3.client("ec2")
elbv2 = boto3.client("elbv2")
vpc = ec2.create_vpc(CidrBlock="10.20.0.0/16")["Vpc"]["VpcId"]
subnet_a = ec2.create_subnet(VpcId=vpc, CidrBlock="10.20.1.0/24", AvailabilityZone="us-east-1a")["Subnet"]["SubnetId"]
subnet_b = ec2.create_subnet(VpcId=vpc, CidrBlock="10.20.2.0/24", AvailabilityZone="us-east-1b")["Subnet"]["SubnetId"]

def instance(name):
    return ec2.run_instances(
        ImageId="ami-12c6146b", InstanceType="m5.large", MinCount=1, MaxCount=1, SubnetId=subnet_a,
        BlockDeviceMappings=[{"DeviceName": "/dev/sda1", "Ebs": {"VolumeSize": 8, "VolumeType": "gp2"}},
                             {"DeviceName": "/dev/sdf", "Ebs": {"VolumeSize": 100, "VolumeType": "gp3"}}],
        TagSpecifications=[{"ResourceType": "instance", "Tags": [{"Key": "Name", "Value": name}]}],
    )["Instances"][0]["InstanceId"]

stopped = instance("forgotten-batch-host")
ec2.stop_instances(InstanceIds=[stopped])
running = instance("web")

eip = ec2.allocate_address(Domain="vpc")["AllocationId"]
nat = ec2.create_nat_gateway(SubnetId=subnet_a, AllocationId=eip)["NatGateway"]["NatGatewayId"]

def load_balancer(name):
    return elbv2.create_load_balancer(Name=name, Subnets=[subnet_a, subnet_b], Type="application")["LoadBalancers"][0]["LoadBalancerArn"]

idle_lb = load_balancer("idle-alb")
busy_lb = load_balancer("busy-alb")
tg = elbv2.create_target_group(Name="web", Protocol="HTTP", Port=80, VpcId=vpc, TargetType="instance")["TargetGroups"][0]["TargetGroupArn"]
elbv2.register_targets(TargetGroupArn=tg, Targets=[{"Id": running, "Port": 80}])
elbv2.create_listener(LoadBalancerArn=busy_lb, Protocol="HTTP", Port=80,
                      DefaultActions=[{"Type": "forward", "TargetGroupArn": tg}])
print(json.dumps({"stopped": stopped, "running": running, "nat": nat, "idle_lb": idle_lb, "busy_lb": busy_lb}))
)PY";

TEST(IdleRulesAgainstMoto, RunnerReportsTheIdleResourcesAndNothingInUse) {
  drossmark::testing::EnvGuard env;
  DROSSMARK_REQUIRE_MOTO(moto);
  moto->reset();
  const Json ids = Json::parse(moto->run_python(SEED));

  std::vector<registry::RulePtr> rules;
  for (const char* id : {"AWS-EC2-001", "AWS-NGW-001", "AWS-ELB-001"}) {
    rules.push_back(registry::find_rule(id));
    ASSERT_TRUE(rules.back()) << id << " is not in the catalogue";
  }
  const pricing::cost_estimator::CostEstimator estimator;  // list prices of the built-in snapshot
  const exemptions::label_waiver::ExemptionChecker checker;
  providers::aws::scanner::AWSScanner runner(moto->gap_filled_session(), rules, &estimator, &checker, "demo");
  const Timestamp scan_time = default_clock().now().plus_days(30);
  auto result = runner.scan_with_status(std::vector<std::string>{"us-east-1"}, nullptr,
                                        core::ScanOptions{.scan_time = scan_time});

  for (const auto& failure : result.failed_rules) ADD_FAILURE() << failure.rule_id << ": " << failure.error;
  // A clean account scans complete: no look-up of these rules failed.
  for (const auto& failure : result.failed_lookups)
    ADD_FAILURE() << failure.rule_id << ": " << failure.operation << " " << failure.error_code;
  EXPECT_EQ(result.account_id, "123456789012");
  ASSERT_EQ(result.findings.size(), 3u);

  const Finding* instance = finding_for(result.findings, "AWS-EC2-001", ids["stopped"]);
  ASSERT_TRUE(instance);
  EXPECT_EQ(instance->account_id, "123456789012");
  EXPECT_EQ(instance->confidence, Confidence::HIGH);  // about 30 days, no owner tag
  EXPECT_EQ(instance->impact_reach, BlastRadiusLevel::LOW);
  EXPECT_EQ(instance->estimated_monthly_waste_usd, 8.8);  // 8 GiB gp2 at 0.10 + 100 GiB gp3 at 0.08
  EXPECT_EQ(instance->adjusted_monthly_waste_usd, 8.8);
  ASSERT_TRUE(instance->cumulative_waste_usd);
  EXPECT_GT(*instance->cumulative_waste_usd, 8.0);
  EXPECT_EQ(instance->evidence["attached_volumes"], 2);
  EXPECT_EQ(instance->evidence["total_volume_gb"], 108);
  EXPECT_EQ(instance->evidence["volume_types"], Json({"gp2", "gp3"}));
  EXPECT_EQ(instance->evidence["cost_estimate_quality"], "approximate");
  EXPECT_NEAR(instance->evidence["days_stopped"].get<double>(), 30.0, 0.2);
  EXPECT_EQ(instance->tags.at("Name"), "forgotten-batch-host");

  const Finding* nat = finding_for(result.findings, "AWS-NGW-001", ids["nat"]);
  ASSERT_TRUE(nat);
  EXPECT_EQ(nat->confidence, Confidence::HIGH);            // no bytes and no connections
  EXPECT_EQ(nat->impact_reach, BlastRadiusLevel::MEDIUM);  // no route table uses it
  EXPECT_EQ(nat->estimated_monthly_waste_usd, 32.85);
  EXPECT_EQ(nat->evidence["total_bytes_out_14d"], 0);

  const Finding* lb = finding_for(result.findings, "AWS-ELB-001", ids["idle_lb"]);
  ASSERT_TRUE(lb);
  EXPECT_EQ(lb->confidence, Confidence::HIGH);  // no target groups, no requests, a month old
  EXPECT_EQ(lb->impact_reach, BlastRadiusLevel::MEDIUM);
  EXPECT_EQ(lb->estimated_monthly_waste_usd, 16.425);
  EXPECT_EQ(lb->evidence["lb_name"], "idle-alb");
  EXPECT_EQ(lb->evidence["target_group_count"], 0);
  EXPECT_EQ(lb->evidence["age_coverage_sufficient"], true);

  // In use: not reported.
  EXPECT_FALSE(finding_for(result.findings, "AWS-EC2-001", ids["running"]));
  EXPECT_FALSE(finding_for(result.findings, "AWS-ELB-001", ids["busy_lb"]));
  // The runner attaches each rule's proposal, stamped with the banner.
  for (const auto& f : result.findings) {
    ASSERT_TRUE(f.remediation) << f.rule_id;
    ASSERT_TRUE(f.remediation->cli_script) << f.rule_id;
    EXPECT_NE(f.remediation->cli_script->find(core::detector_core::PROPOSAL_HEADER_BASH), std::string::npos)
        << f.rule_id;
    EXPECT_GT(f.remediation->estimated_effort_minutes, 0) << f.rule_id;
  }
}

// The amount of a stopped instance is what its proposal removes. Its root volume goes with the
// termination; a data volume attached after launch (DeleteOnTermination false, as AWS sets it) would
// survive it and keep billing, so the script deletes it too, after a snapshot of it is kept. Run with
// the AWS CLI against the emulator: every volume the amount counts is gone, a volume of another
// instance is not, and the rollback image's cost stands beside the saving.
const char* STOPPED_WITH_DATA_VOLUME = R"PY(
import boto3, json
ec2 = boto3.client("ec2")
def launch():
    return ec2.run_instances(
        ImageId="ami-12c6146b", InstanceType="m5.large", MinCount=1, MaxCount=1,
        Placement={"AvailabilityZone": "us-east-1a"},
        BlockDeviceMappings=[{"DeviceName": "/dev/sda1",
                              "Ebs": {"VolumeSize": 8, "VolumeType": "gp2", "DeleteOnTermination": True}}],
    )["Instances"][0]["InstanceId"]
stopped, running = launch(), launch()
data = ec2.create_volume(Size=50, VolumeType="gp3", AvailabilityZone="us-east-1a")["VolumeId"]
ec2.attach_volume(VolumeId=data, InstanceId=stopped, Device="/dev/sdf")
other = ec2.create_volume(Size=20, VolumeType="gp3", AvailabilityZone="us-east-1a")["VolumeId"]
ec2.attach_volume(VolumeId=other, InstanceId=running, Device="/dev/sdf")
ec2.stop_instances(InstanceIds=[stopped])
print(json.dumps({"stopped": stopped, "data": data, "other": other}))
)PY";

TEST(IdleRulesAgainstMoto, AStoppedInstancesAmountIsWhatItsScriptRemoves) {
  drossmark::testing::EnvGuard env;
  DROSSMARK_REQUIRE_MOTO(moto);
  if (!drossmark::testing::aws_cli_installed()) GTEST_SKIP() << "the AWS CLI is not installed";
  moto->reset();
  const Json ids = Json::parse(moto->run_python(STOPPED_WITH_DATA_VOLUME));

  const pricing::cost_estimator::CostEstimator estimator;
  const exemptions::label_waiver::ExemptionChecker checker;
  providers::aws::scanner::AWSScanner runner(moto->gap_filled_session(), {registry::find_rule("AWS-EC2-001")},
                                             &estimator, &checker, "demo");
  auto result = runner.scan_with_status(std::vector<std::string>{"us-east-1"}, nullptr,
                                        core::ScanOptions{.scan_time = default_clock().now().plus_days(30)});
  const Finding* instance = finding_for(result.findings, "AWS-EC2-001", ids["stopped"]);
  ASSERT_TRUE(instance);
  EXPECT_EQ(instance->estimated_monthly_waste_usd, 4.8);  // 8 GiB gp2 at 0.10 + 50 GiB gp3 at 0.08
  const Json counted = instance->evidence["volume_ids"];
  ASSERT_EQ(counted.size(), 2u);
  EXPECT_TRUE(std::find(counted.begin(), counted.end(), ids["data"]) != counted.end()) << counted.dump();
  EXPECT_EQ(instance->evidence["rollback_image_monthly_usd"], 2.9);  // 58 GiB of snapshots at 0.05
  ASSERT_TRUE(instance->remediation && instance->remediation->cli_script);
  EXPECT_NE(instance->remediation->risk_summary.find("the image kept for rollback bills up to $2.90 a month"),
            std::string::npos)
      << instance->remediation->risk_summary;

  const auto run = drossmark::testing::run_with_aws_cli(*instance->remediation->cli_script, moto->url());
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("Deleted volume " + ids["data"].get<std::string>()), std::string::npos)
      << run.output;
  const Json after = Json::parse(moto->run_python(R"PY(
import boto3, json
ec2 = boto3.client("ec2")
volumes = {v["VolumeId"]: v["State"] for v in ec2.describe_volumes()["Volumes"]}
snapshots = [s["VolumeId"] for s in ec2.describe_snapshots(OwnerIds=["self"])["Snapshots"]]
print(json.dumps({"volumes": volumes, "snapshots": snapshots}))
)PY"));
  // Every volume the amount counts is gone, and a snapshot of the data volume was kept first.
  for (const Json& id : counted) EXPECT_FALSE(after["volumes"].contains(id.get<std::string>())) << id;
  EXPECT_EQ(after["volumes"].value(ids["other"].get<std::string>(), ""), "in-use");
  const Json& kept = after["snapshots"];
  EXPECT_TRUE(std::find(kept.begin(), kept.end(), ids["data"]) != kept.end()) << kept.dump();
}

// An idle table with a global secondary index of its own capacity: the amount counts the table's and
// the index's capacity (the deletion ends both), the backup the script keeps is said beside it, and
// the script run with the AWS CLI leaves nothing of what the amount counts, only that backup.
TEST(IdleRulesAgainstMoto, AnIdleTablesAmountIsWhatItsScriptRemoves) {
  drossmark::testing::EnvGuard env;
  DROSSMARK_REQUIRE_MOTO(moto);
  if (!drossmark::testing::aws_cli_installed()) GTEST_SKIP() << "the AWS CLI is not installed";
  moto->reset();
  moto->run_python(R"PY(
import boto3
boto3.client("dynamodb").create_table(
    TableName="ledger-2019", KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}],
    AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"}, {"AttributeName": "email", "AttributeType": "S"}],
    ProvisionedThroughput={"ReadCapacityUnits": 5, "WriteCapacityUnits": 5},
    GlobalSecondaryIndexes=[{"IndexName": "by-email", "KeySchema": [{"AttributeName": "email", "KeyType": "HASH"}],
                             "Projection": {"ProjectionType": "ALL"},
                             "ProvisionedThroughput": {"ReadCapacityUnits": 10, "WriteCapacityUnits": 20}}])
)PY");

  const pricing::cost_estimator::CostEstimator estimator;
  const exemptions::label_waiver::ExemptionChecker checker;
  providers::aws::scanner::AWSScanner runner(moto->gap_filled_session(), {registry::find_rule("AWS-DDB-001")},
                                             &estimator, &checker, "demo");
  auto result = runner.scan_with_status(std::vector<std::string>{"us-east-1"}, nullptr,
                                        core::ScanOptions{.scan_time = default_clock().now().plus_days(30)});
  for (const auto& lookup : result.failed_lookups)
    ADD_FAILURE() << lookup.rule_id << ": " << lookup.operation << " " << lookup.error_code;
  const Finding* table = finding_for(result.findings, "AWS-DDB-001", "ledger-2019");
  ASSERT_TRUE(table);
  // 15 read units at 0.00013 and 25 write units at 0.00065 an hour, for 730 hours; the emulator
  // stores no size.
  EXPECT_EQ(table->estimated_monthly_waste_usd, 13.286);
  EXPECT_EQ(table->evidence["final_backup_gb"], 0.0);
  ASSERT_TRUE(table->remediation && table->remediation->cli_script);
  EXPECT_NE(table->remediation->risk_summary.find("The backup kept for rollback (0.0 GB) bills per GB-month"),
            std::string::npos)
      << table->remediation->risk_summary;

  const auto run = drossmark::testing::run_with_aws_cli(*table->remediation->cli_script, moto->url());
  ASSERT_EQ(run.status, 0) << run.output;
  const Json after = Json::parse(moto->run_python(R"PY(
import boto3, json
ddb = boto3.client("dynamodb")
print(json.dumps({"tables": ddb.list_tables()["TableNames"],
                  "backups": [b["BackupName"] for b in ddb.list_backups()["BackupSummaries"]]}))
)PY"));
  EXPECT_EQ(after["tables"], Json::array());  // the table, and its index with it
  EXPECT_EQ(after["backups"], Json({"ledger-2019-final-backup"}));
}

}  // namespace
}  // namespace drossmark::rules::idle
