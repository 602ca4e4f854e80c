// The instance rules against the local AWS emulator, in an account where things depend on instances:
// an Auto Scaling group of older-generation instances (one member stopped), a stopped instance with an
// Elastic IP, a stopped instance a route table sends traffic to, and a stopped instance nothing names.
// The last and the one with the Elastic IP (which rides along: the script names it) are low-risk
// removals; the group's members get advice for the group, and the routed instance advice, no command.
// The scan time is set 30 days ahead so that the stopped instances are long-stopped.
#include <gtest/gtest.h>

#include "aws/env_guard.hpp"
#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/providers/aws/scanner.hpp"
#include "drossmark/rules/registry.hpp"
#include "support/moto.hpp"
#include "rules/rule_test_support.hpp"

namespace drossmark::rules {
namespace {
using drossmark::testing::finding_for;
using core::schemas::BlastRadiusLevel;
using core::schemas::Finding;

const char* SEED = R"PY(
import boto3, json
ec2 = boto3.client("ec2")
asg = boto3.client("autoscaling")
vpc = ec2.create_vpc(CidrBlock="10.30.0.0/16")["Vpc"]["VpcId"]
subnet = ec2.create_subnet(VpcId=vpc, CidrBlock="10.30.1.0/24", AvailabilityZone="us-east-1a")["Subnet"]["SubnetId"]

template = ec2.create_launch_template(LaunchTemplateName="web",
    LaunchTemplateData={"ImageId": "ami-12c6146b", "InstanceType": "m4.large"})["LaunchTemplate"]["LaunchTemplateId"]
asg.create_auto_scaling_group(AutoScalingGroupName="web-asg", MinSize=2, MaxSize=2, DesiredCapacity=2,
                              LaunchTemplate={"LaunchTemplateId": template, "Version": "1"},
                              VPCZoneIdentifier=subnet)
members = [m["InstanceId"] for m in asg.describe_auto_scaling_instances()["AutoScalingInstances"]]
ec2.stop_instances(InstanceIds=[members[0]])

def instance(name, itype="t3.micro"):
    return ec2.run_instances(ImageId="ami-12c6146b", InstanceType=itype, MinCount=1, MaxCount=1, SubnetId=subnet,
        TagSpecifications=[{"ResourceType": "instance", "Tags": [{"Key": "Name", "Value": name}]}],
    )["Instances"][0]["InstanceId"]

with_eip = instance("bastion")
eip = ec2.allocate_address(Domain="vpc")["AllocationId"]
ec2.associate_address(AllocationId=eip, InstanceId=with_eip)
nat_instance = instance("nat-instance")
table = ec2.create_route_table(VpcId=vpc)["RouteTable"]["RouteTableId"]
ec2.create_route(RouteTableId=table, DestinationCidrBlock="0.0.0.0/0", InstanceId=nat_instance)
forgotten = instance("forgotten")
old_plain = instance("old-plain", "m4.large")
ec2.stop_instances(InstanceIds=[with_eip, nat_instance, forgotten])
print(json.dumps({"stopped_member": members[0], "running_member": members[1], "with_eip": with_eip, "eip": eip,
                  "nat_instance": nat_instance, "table": table, "forgotten": forgotten, "old_plain": old_plain}))
)PY";

TEST(InstanceDependentsAgainstMoto, OnlyAnInstanceNothingNamesIsALowRiskRemoval) {
  drossmark::testing::EnvGuard env;
  DROSSMARK_REQUIRE_MOTO(moto);
  moto->reset();
  const Json ids = Json::parse(moto->run_python(SEED));

  std::vector<registry::RulePtr> rules;
  for (const char* id : {"AWS-EC2-001", "AWS-EC2-004"}) {
    rules.push_back(registry::find_rule(id));
    ASSERT_TRUE(rules.back()) << id;
  }
  const exemptions::label_waiver::ExemptionChecker checker;
  providers::aws::scanner::AWSScanner runner(moto->gap_filled_session(), rules, nullptr, &checker, "demo");
  auto result = runner.scan_with_status(std::vector<std::string>{"us-east-1"}, nullptr,
                                        core::ScanOptions{.scan_time = default_clock().now().plus_days(30)});
  for (const auto& failure : result.failed_rules) ADD_FAILURE() << failure.rule_id << ": " << failure.error;
  for (const auto& lookup : result.failed_lookups)
    ADD_FAILURE() << lookup.rule_id << ": " << lookup.operation << " " << lookup.error_code;

  const Finding* member = finding_for(result.findings, "AWS-EC2-001", ids["stopped_member"]);
  ASSERT_TRUE(member);
  EXPECT_EQ(member->impact_reach, BlastRadiusLevel::MEDIUM);
  EXPECT_EQ(member->evidence["managed_by"], "auto_scaling_group");
  EXPECT_EQ(member->evidence["managed_by_name"], "web-asg");
  ASSERT_TRUE(member->remediation);
  EXPECT_FALSE(member->remediation->cli_script);
  EXPECT_EQ(member->remediation->openops->find("terminate-instances"), std::string::npos);

  const Finding* bastion = finding_for(result.findings, "AWS-EC2-001", ids["with_eip"]);
  ASSERT_TRUE(bastion);
  EXPECT_EQ(bastion->impact_reach, BlastRadiusLevel::LOW);
  EXPECT_EQ(bastion->evidence["elastic_ip_allocation_ids"], Json::array({ids["eip"]}));
  ASSERT_TRUE(bastion->remediation->cli_script);
  EXPECT_NE(bastion->remediation->cli_script->find("Elastic IP " + ids["eip"].get<std::string>() + " of " +
                                                   ids["with_eip"].get<std::string>() + " stays allocated"),
            std::string::npos)
      << *bastion->remediation->cli_script;
  EXPECT_EQ(bastion->remediation->cli_script->find("release-address"), std::string::npos);

  const Finding* nat = finding_for(result.findings, "AWS-EC2-001", ids["nat_instance"]);
  ASSERT_TRUE(nat);
  EXPECT_EQ(nat->impact_reach, BlastRadiusLevel::MEDIUM);
  ASSERT_EQ(nat->evidence["depended_on_by"].size(), 1u) << nat->evidence.dump();
  EXPECT_EQ(nat->evidence["depended_on_by"][0].get<std::string>().rfind(ids["table"].get<std::string>() + " (", 0), 0u);
  EXPECT_FALSE(nat->remediation->cli_script);

  const Finding* forgotten = finding_for(result.findings, "AWS-EC2-001", ids["forgotten"]);
  ASSERT_TRUE(forgotten);
  EXPECT_EQ(forgotten->impact_reach, BlastRadiusLevel::LOW);
  ASSERT_TRUE(forgotten->remediation->cli_script);

  // The running member is on an older generation: advice for the group's launch template.
  const Finding* running = finding_for(result.findings, "AWS-EC2-004", ids["running_member"]);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->evidence["managed_by"], "auto_scaling_group");
  EXPECT_FALSE(running->remediation->cli_script);
  EXPECT_NE(running->remediation->openops->find("launch template"), std::string::npos);
  const Finding* plain = finding_for(result.findings, "AWS-EC2-004", ids["old_plain"]);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->evidence["managed_by"], nullptr);
  ASSERT_TRUE(plain->remediation->cli_script);
}

}  // namespace
}  // namespace drossmark::rules
