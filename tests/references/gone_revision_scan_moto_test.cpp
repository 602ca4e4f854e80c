// A revision that no longer exists, on an emulator account scanned by the runner with the idle log
// group, function and load balancer rules: a state machine runs two ECS tasks, one on a revision that
// exists (its log group is in use) and one on an older revision of another family, deleted since (ECS
// answers its describe with ClientException "Unable to describe task definition."). The deleted
// revision names nothing: the scan is complete, and the log group, function and load balancer nothing
// names keep their commands.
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
logs = boto3.client("logs")
for group in ("/ecs/reporter", "/app/spare"):
    logs.create_log_group(logGroupName=group)
role = function_role("fn-role")
spare_fn = boto3.client("lambda").create_function(FunctionName="spare-fn", Runtime="python3.12", Role=role,
                                                  Handler="handler.handler", Code={"ZipFile": FUNCTION_ZIP})["FunctionArn"]
ecs = boto3.client("ecs")
def revision(family, group):
    return ecs.register_task_definition(family=family, containerDefinitions=[{
        "name": "main", "image": "public.ecr.aws/docker/library/busybox:latest", "memory": 128,
        "logConfiguration": {"logDriver": "awslogs", "options": {
            "awslogs-group": group, "awslogs-region": "us-east-1", "awslogs-stream-prefix": "main"}}}]
    )["taskDefinition"]["taskDefinitionArn"]
live = revision("reporter", "/ecs/reporter")
# The state machine still names the first revision of a family whose later one is current.
gone = revision("batch", "/ecs/batch")
revision("batch", "/ecs/batch")
ecs.deregister_task_definition(taskDefinition=gone)
ecs.delete_task_definitions(taskDefinitions=[gone])
def task(arn, after):
    state = {"Type": "Task", "Resource": "arn:aws:states:::ecs:runTask.sync",
             "Parameters": {"LaunchType": "FARGATE", "Cluster": "reports", "TaskDefinition": arn}}
    state.update({"Next": after} if after else {"End": True})
    return state
boto3.client("stepfunctions").create_state_machine(name="nightly", roleArn=role, definition=json.dumps({
    "StartAt": "Report", "States": {"Report": task(live, "Retired"), "Retired": task(gone, None)}}))
ec2 = boto3.client("ec2")
vpc = ec2.create_vpc(CidrBlock="10.70.0.0/16")["Vpc"]["VpcId"]
subnets = [ec2.create_subnet(VpcId=vpc, CidrBlock="10.70.%d.0/24" % i, AvailabilityZone="us-east-1" + z)["Subnet"]["SubnetId"]
           for i, z in ((1, "a"), (2, "b"))]
spare_lb = boto3.client("elbv2").create_load_balancer(Name="spare-alb", Subnets=subnets, Type="application")
print(json.dumps({"spare_fn": spare_fn, "gone": gone, "spare_lb": spare_lb["LoadBalancers"][0]["LoadBalancerArn"]}))
)PY";

class GoneRevisionAgainstMoto : public drossmark::testing::MotoScanTest {
 protected:
  GoneRevisionAgainstMoto() : MotoScanTest(Scripts::NotRun) {}
};

TEST_F(GoneRevisionAgainstMoto, ADeletedRevisionAStateMachineNamesLeavesTheScanCompleteAndCommandsInPlace) {
  const Json ids = seed(SEED);
  // The emulator answers the deleted revision as AWS does.
  EXPECT_NE(moto->run_python(
                    "import boto3\ntry:\n    boto3.client('ecs').describe_task_definition(taskDefinition='" +
                    ids["gone"].get<std::string>() +
                    "')\n    print('found')\nexcept Exception as e:\n    print(e.response['Error'])\n")
                .find("Unable to describe task definition."),
            std::string::npos);

  const auto result = scan({"AWS-CWL-001", "AWS-LAMBDA-001", "AWS-ELB-001"}, {"us-east-1"}, 100);

  // The revision that exists is read through the state machine: its log group is in use.
  const Finding* named = finding_for(result.findings, "AWS-CWL-001", "/ecs/reporter");
  ASSERT_TRUE(named);
  EXPECT_NE(named->impact_reach, BlastRadiusLevel::LOW);
  EXPECT_NE(json_text(named->evidence["depended_on_by"]).find("ecs:DescribeTaskDefinition"),
            std::string::npos)
      << named->evidence.dump();
  ASSERT_TRUE(named->remediation);
  EXPECT_FALSE(named->remediation->cli_script);

  // What nothing names keeps its command: the deleted revision left nothing of those types unknown.
  for (const auto& [rule, resource] : std::vector<std::pair<std::string, std::string>>{
           {"AWS-CWL-001", "/app/spare"},
           {"AWS-LAMBDA-001", ids["spare_fn"].get<std::string>()},
           {"AWS-ELB-001", ids["spare_lb"].get<std::string>()}}) {
    SCOPED_TRACE(resource);
    const Finding* spare = finding_for(result.findings, rule, resource);
    ASSERT_TRUE(spare);
    EXPECT_EQ(spare->evidence["dependency_checks_unread"], Json::array()) << spare->evidence.dump();
    ASSERT_TRUE(spare->remediation);
    EXPECT_TRUE(spare->remediation->cli_script) << spare->evidence.dump();
  }
}

}  // namespace
}  // namespace drossmark::references
