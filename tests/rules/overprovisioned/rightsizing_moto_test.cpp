// The rightsizing rules through the per-account runner against the local AWS emulator, on the shapes a
// real account holds: a quiet instance with two weeks of CPU history (reported, resized by its own
// script with the AWS CLI), one launched an hour ago with a single datapoint and a member of an Auto
// Scaling group (advice, no command); a quiet Multi-AZ database (priced with its standby) and one whose
// CPU peaks high (not reported).
#include <gtest/gtest.h>

#include "aws/env_guard.hpp"
#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/providers/aws/scanner.hpp"
#include "drossmark/rules/registry.hpp"
#include "support/script_runs.hpp"
#include "support/moto.hpp"
#include "rules/rule_test_support.hpp"

namespace drossmark::rules::overprovisioned {
namespace {
using drossmark::testing::finding_for;
using core::schemas::Finding;

const char* SEED = R"PY(
import boto3, datetime, json
from botocore.config import Config
now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
scan = now + datetime.timedelta(hours=1)
ec2 = boto3.client("ec2")
rds = boto3.client("rds")
autoscaling = boto3.client("autoscaling")
cw = boto3.client("cloudwatch", config=Config(disable_request_compression=True))

def cpu(namespace, dimension, value, percents):
    data = [{"MetricName": "CPUUtilization", "Dimensions": [{"Name": dimension, "Value": value}],
             "Timestamp": scan - datetime.timedelta(hours=h), "Value": p, "Unit": "Percent"} for h, p in percents]
    for i in range(0, len(data), 500):
        cw.put_metric_data(Namespace=namespace, MetricData=data[i:i + 500])

def two_weeks(percent):
    return [(h, percent) for h in range(1, 336)]

def instance():
    return ec2.run_instances(ImageId="ami-12c6146b", InstanceType="m5.xlarge", MinCount=1, MaxCount=1,
                             Placement={"AvailabilityZone": "us-east-1a"})["Instances"][0]["InstanceId"]

quiet = instance()
cpu("AWS/EC2", "InstanceId", quiet, two_weeks(2.0))
newcomer = instance()
cpu("AWS/EC2", "InstanceId", newcomer, [(1, 1.0)])

ec2.create_launch_template(LaunchTemplateName="web", LaunchTemplateData={"ImageId": "ami-12c6146b",
                                                                         "InstanceType": "m5.xlarge"})
autoscaling.create_auto_scaling_group(AutoScalingGroupName="web-asg",
                                      LaunchTemplate={"LaunchTemplateName": "web", "Version": "$Latest"},
                                      MinSize=1, MaxSize=1, DesiredCapacity=1, AvailabilityZones=["us-east-1a"])
member = autoscaling.describe_auto_scaling_groups(AutoScalingGroupNames=["web-asg"])[
    "AutoScalingGroups"][0]["Instances"][0]["InstanceId"]
cpu("AWS/EC2", "InstanceId", member, two_weeks(2.0))

for db, multi_az in [("ha-db", True), ("spiky-db", False)]:
    rds.create_db_instance(DBInstanceIdentifier=db, DBInstanceClass="db.m5.xlarge", Engine="postgres",
                           MasterUsername="admin", MasterUserPassword="password123", AllocatedStorage=20,
                           MultiAZ=multi_az)
cpu("AWS/RDS", "DBInstanceIdentifier", "ha-db", two_weeks(3.0))
cpu("AWS/RDS", "DBInstanceIdentifier", "spiky-db", two_weeks(3.0)[1:] + [(1, 95.0)])
print(json.dumps({"quiet": quiet, "newcomer": newcomer, "member": member, "scan_time": scan.isoformat()}))
)PY";

std::size_t count_of(const std::vector<Finding>& findings, const std::string& rule_id) {
  std::size_t n = 0;
  for (const auto& f : findings) n += f.rule_id == rule_id;
  return n;
}

TEST(RightsizingRulesAgainstMoto, EnoughHistoryManagedInstancesAndMultiAz) {
  drossmark::testing::EnvGuard env;
  DROSSMARK_REQUIRE_MOTO(moto);
  moto->reset();
  const Json ids = Json::parse(moto->run_python(SEED));

  std::vector<registry::RulePtr> rules = {registry::find_rule("AWS-EC2-002"), registry::find_rule("AWS-RDS-001")};
  ASSERT_TRUE(rules[0] && rules[1]);
  const pricing::cost_estimator::CostEstimator estimator;
  const exemptions::label_waiver::ExemptionChecker checker;
  providers::aws::scanner::AWSScanner runner(moto->gap_filled_session(), rules, &estimator, &checker, "demo");
  auto result = runner.scan_with_status(
      std::vector<std::string>{"us-east-1"}, nullptr,
      core::ScanOptions{.scan_time = Timestamp::parse_iso(ids["scan_time"].get<std::string>())});
  for (const auto& failure : result.failed_rules) ADD_FAILURE() << failure.rule_id << ": " << failure.error;
  // Behind the gap-filling endpoint a clean emulator account scans complete: no look-up failed.
  for (const auto& lookup : result.failed_lookups)
    ADD_FAILURE() << lookup.rule_id << ": " << lookup.operation << " " << lookup.error_code;
  const auto& findings = result.findings;

  // One datapoint an hour old is no history: the newcomer is not judged oversized.
  EXPECT_FALSE(finding_for(findings, "AWS-EC2-002", ids["newcomer"]));
  EXPECT_EQ(count_of(findings, "AWS-EC2-002"), 2u);

  const Finding* quiet = finding_for(findings, "AWS-EC2-002", ids["quiet"]);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->evidence["cpu_datapoints"], 335);
  EXPECT_EQ(quiet->evidence["managed_by"], nullptr);
  EXPECT_EQ(quiet->estimated_monthly_waste_usd, 70.08);
  ASSERT_TRUE(quiet->remediation && quiet->remediation->cli_script);

  // The Auto Scaling group would replace a stopped member: advice to change its launch template.
  const Finding* member = finding_for(findings, "AWS-EC2-002", ids["member"]);
  ASSERT_TRUE(member);
  EXPECT_EQ(member->evidence["managed_by"], "auto_scaling_group");
  EXPECT_EQ(member->evidence["managed_by_name"], "web-asg");
  ASSERT_TRUE(member->remediation);
  EXPECT_FALSE(member->remediation->cli_script);
  EXPECT_NE(member->remediation->openops->find("launch template"), std::string::npos);

  // The Multi-AZ database saves the smaller class twice (primary and standby); the spiky one is kept.
  EXPECT_FALSE(finding_for(findings, "AWS-RDS-001", "spiky-db"));
  const Finding* ha = finding_for(findings, "AWS-RDS-001", "ha-db");
  ASSERT_TRUE(ha);
  EXPECT_EQ(ha->evidence["multi_az"], true);
  EXPECT_EQ(ha->estimated_monthly_waste_usd, 249.66);  // (0.684 - 0.342) x 730
  EXPECT_FALSE(ha->evidence.contains("price_source"));  // the Multi-AZ list price, not a doubled guess

  // The resize script, run with the AWS CLI: refused under another account, done in its own.
  auto rule = registry::find_rule("AWS-EC2-002");
  auto type_and_state = [&] {
    Json out = moto->session()->client("ec2", "us-east-1")->call(
        "DescribeInstances", {{"InstanceIds", Json::array({ids["quiet"]})}});
    const Json& i = out["Reservations"][0]["Instances"][0];
    return i["InstanceType"].get<std::string>() + " " + i["State"]["Name"].get<std::string>();
  };
  Finding elsewhere = *quiet;
  elsewhere.account_id = "111122223333";
  const auto refused =
      drossmark::testing::run_with_aws_cli(*rule->generate_remediation(elsewhere).cli_script, moto->url());
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_EQ(type_and_state(), "m5.xlarge running");

  const auto resized = drossmark::testing::run_with_aws_cli(*quiet->remediation->cli_script, moto->url());
  EXPECT_EQ(resized.status, 0) << resized.output;
  EXPECT_EQ(type_and_state(), "m5.large running");
}

}  // namespace
}  // namespace drossmark::rules::overprovisioned
