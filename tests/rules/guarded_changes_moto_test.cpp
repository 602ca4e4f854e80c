// A removal's rollback is real where it is claimed: run with the installed AWS CLI against the local AWS
// emulator, the security group script saves the group's rules before it deletes the group, and the
// rollback it writes beside them recreates the group, under a new id, with the same inbound and outbound
// rules.
#include <gtest/gtest.h>

#include <string>

#include "drossmark/core/schemas.hpp"
#include "drossmark/rules/registry.hpp"
#include "support/moto.hpp"
#include "support/script_runs.hpp"

namespace drossmark::rules {
namespace {
using core::schemas::Finding;

constexpr const char* EMULATOR_ACCOUNT = "123456789012";  // what the emulator's STS answers

TEST(GuardedChangesAgainstMoto, ASecurityGroupsRollbackRecreatesItFromTheSavedRules) {
  DROSSMARK_REQUIRE_MOTO(moto);
  if (!drossmark::testing::aws_cli_installed()) GTEST_SKIP() << "the AWS CLI is not installed";
  moto->reset();
  const std::string group = moto->run_python(R"PY(
import boto3
ec2 = boto3.client("ec2")
vpc = ec2.create_vpc(CidrBlock="10.0.0.0/16")["Vpc"]["VpcId"]
sg = ec2.create_security_group(GroupName="w-web", Description="web tier", VpcId=vpc)["GroupId"]
ec2.authorize_security_group_ingress(GroupId=sg, IpPermissions=[
    {"IpProtocol": "tcp", "FromPort": 443, "ToPort": 443, "IpRanges": [{"CidrIp": "10.1.0.0/16"}]}])
ec2.revoke_security_group_egress(GroupId=sg, IpPermissions=[
    {"IpProtocol": "-1", "IpRanges": [{"CidrIp": "0.0.0.0/0"}]}])
ec2.authorize_security_group_egress(GroupId=sg, IpPermissions=[
    {"IpProtocol": "tcp", "FromPort": 5432, "ToPort": 5432, "IpRanges": [{"CidrIp": "10.2.0.0/16"}]}])
print(sg, end="")
)PY");
  const auto rule = registry::find_rule("AWS-SG-001");
  ASSERT_TRUE(rule);
  const auto remediation = rule->generate_remediation(Finding{.tenant_id = "t",
                                                              .account_id = EMULATOR_ACCOUNT,
                                                              .region = "us-east-1",
                                                              .resource_id = group,
                                                              .rule_id = "AWS-SG-001"});
  ASSERT_TRUE(remediation.cli_script);
  const auto deleted = drossmark::testing::run_with_aws_cli(*remediation.cli_script, moto->url());
  ASSERT_EQ(deleted.status, 0) << deleted.output;
  const std::string rules_file = group + "-rules.json", rollback_file = group + "-rollback.sh";
  ASSERT_TRUE(deleted.files.count(rules_file) && deleted.files.count(rollback_file)) << deleted.output;

  // The rollback, run where the script left the rules.
  const auto recreated = drossmark::testing::run_with_aws_cli(
      "cat > '" + rules_file + "' << 'RULES'\n" + deleted.files.at(rules_file) + "\nRULES\n" +
          deleted.files.at(rollback_file),
      moto->url());
  ASSERT_EQ(recreated.status, 0) << recreated.output;
  const std::string state = moto->run_python("GROUP = '" + group + "'\n" + R"PY(
import boto3
ec2 = boto3.client("ec2")
groups = ec2.describe_security_groups(Filters=[{"Name": "group-name", "Values": ["w-web"]}])["SecurityGroups"]
rule = lambda p: "%s %s-%s %s" % (p["IpProtocol"], p.get("FromPort"), p.get("ToPort"),
                                  ",".join(r["CidrIp"] for r in p.get("IpRanges", [])))
for g in groups:
    print("new id" if g["GroupId"] != GROUP else "same id", g["Description"],
          "in:", ";".join(sorted(map(rule, g["IpPermissions"]))),
          "out:", ";".join(sorted(map(rule, g["IpPermissionsEgress"]))))
)PY");
  EXPECT_EQ(state, "new id web tier in: tcp 443-443 10.1.0.0/16 out: tcp 5432-5432 10.2.0.0/16\n");
}

}  // namespace
}  // namespace drossmark::rules
