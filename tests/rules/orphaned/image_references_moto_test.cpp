// The image, security group and repository rules through the per-account runner against the local AWS
// emulator, with the reference map reading the account's services: an image a launch template takes from
// an own SSM parameter is in use (HIGH, no command), while a template that takes AWS's public
// /aws/service/ image parameter names no own image (the unused image keeps LOW and its command); a group
// only a function's VPC configuration names is in use (not reported), an unnamed one keeps LOW and its
// command; a repository whose image a task definition pins by digest gets no expiry policy, one whose
// images nothing pins keeps its proposal, and expiry is priced at the layers only the expiring images
// hold. The scan must be complete: any failed look-up would be listed.
#include <gtest/gtest.h>

#include "aws/env_guard.hpp"
#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/providers/aws/scanner.hpp"
#include "drossmark/rules/orphaned/orphan_firewall_group.hpp"
#include "drossmark/rules/orphaned/orphan_machine_image.hpp"
#include "drossmark/rules/orphaned/registry_without_lifecycle.hpp"
#include "drossmark/rules/registry.hpp"
#include "rules/rule_test_support.hpp"
#include "support/fake_aws.hpp"
#include "support/moto.hpp"
#include "support/split_session.hpp"

namespace drossmark::rules::orphaned {
namespace {
using drossmark::testing::finding_for;
using core::schemas::BlastRadiusLevel;
using core::schemas::Finding;

const char* SEED = R"PY(
import boto3, io, json, zipfile
ec2 = boto3.client("ec2")
vpc = ec2.create_vpc(CidrBlock="10.50.0.0/16")["Vpc"]["VpcId"]
subnet = ec2.create_subnet(VpcId=vpc, CidrBlock="10.50.1.0/24", AvailabilityZone="us-east-1a")["Subnet"]["SubnetId"]
host = ec2.run_instances(ImageId="ami-12c6146b", InstanceType="t3.micro", MinCount=1, MaxCount=1,
                         SubnetId=subnet)["Instances"][0]["InstanceId"]
golden = ec2.create_image(InstanceId=host, Name="golden")["ImageId"]
stray = ec2.create_image(InstanceId=host, Name="stray")["ImageId"]
boto3.client("ssm").put_parameter(Name="/golden/web", Value=golden, Type="String", DataType="aws:ec2:image")
ec2.create_launch_template(LaunchTemplateName="web",
    LaunchTemplateData={"ImageId": "resolve:ssm:/golden/web", "InstanceType": "t3.micro"})
ec2.create_launch_template(LaunchTemplateName="public",
    LaunchTemplateData={"ImageId": "resolve:ssm:/aws/service/ami-amazon-linux-latest/al2023-ami-kernel-default-x86_64"})

function_sg = ec2.create_security_group(GroupName="orders-fn", Description="x", VpcId=vpc)["GroupId"]
free_sg = ec2.create_security_group(GroupName="old-jump", Description="x", VpcId=vpc)["GroupId"]
role = boto3.client("iam").create_role(RoleName="fn", AssumeRolePolicyDocument="{}")["Role"]["Arn"]
buf = io.BytesIO()
with zipfile.ZipFile(buf, "w") as z:
    z.writestr("index.py", "def handler(e, c):\n    return 1\n")
boto3.client("lambda").create_function(FunctionName="orders", Runtime="python3.12", Role=role, Handler="index.handler",
    Code={"ZipFile": buf.getvalue()}, VpcConfig={"SubnetIds": [subnet], "SecurityGroupIds": [function_sg]})

ecr = boto3.client("ecr")
def manifest(config):  # two images of different content (a digest names the content, whatever the repository)
    return json.dumps({"schemaVersion": 2, "mediaType": "application/vnd.docker.distribution.manifest.v2+json",
        "config": {"mediaType": "application/vnd.docker.container.image.v1+json", "size": 7023, "digest": "sha256:" + config * 64},
        "layers": [{"mediaType": "application/vnd.docker.image.rootfs.diff.tar.gzip", "size": 32654,
                    "digest": "sha256:" + config * 64}]})
uris = {}
for name in ("pinned-app", "loose-app"):
    uris[name] = ecr.create_repository(repositoryName=name)["repository"]["repositoryUri"]
pin = ecr.put_image(repositoryName="pinned-app", imageManifest=manifest("a"), imageTag="v1")["image"]["imageId"]["imageDigest"]
ecr.put_image(repositoryName="loose-app", imageManifest=manifest("b"), imageTag="v1")
# Three builds on one base layer: a tagged release and two untagged builds the policy would expire.
def build(config, layers):
    return json.dumps({"schemaVersion": 2, "mediaType": "application/vnd.docker.distribution.manifest.v2+json",
        "config": {"mediaType": "application/vnd.docker.container.image.v1+json", "size": 1000, "digest": "sha256:" + config * 64},
        "layers": [{"mediaType": "application/vnd.docker.image.rootfs.diff.tar.gzip", "size": size, "digest": "sha256:" + d * 64}
                   for d, size in layers]})
ecr.create_repository(repositoryName="layered")
ecr.put_image(repositoryName="layered", imageManifest=build("1", [("0", 1 << 30), ("2", 1 << 28)]), imageTag="release")
ecr.put_image(repositoryName="layered", imageManifest=build("3", [("0", 1 << 30), ("4", 1 << 29)]))
ecr.put_image(repositoryName="layered", imageManifest=build("5", [("0", 1 << 30), ("6", 1 << 29)]))
boto3.client("ecs").register_task_definition(family="api",
    containerDefinitions=[{"name": "api", "image": uris["pinned-app"] + "@" + pin, "memory": 256}])
print(json.dumps({"golden": golden, "stray": stray, "function_sg": function_sg, "free_sg": free_sg, "pin": pin}))
)PY";

bool proposes(const Finding& f, const std::string& command) {
  return f.remediation && f.remediation->cli_script && f.remediation->cli_script->find(command) != std::string::npos;
}

TEST(ImageNetworkAndRegistryReferencesAgainstMoto, WhatTheAccountsServicesNameIsInUse) {
  drossmark::testing::EnvGuard env;
  env.set("MOTO_EC2_LOAD_DEFAULT_AMIS", "false");
  DROSSMARK_REQUIRE_MOTO(moto);
  moto->reset();
  const Json ids = Json::parse(moto->run_python(SEED));

  const std::vector<registry::RulePtr> rules = {
      std::make_shared<orphan_machine_image::OrphanedAMI>(),
      std::make_shared<orphan_firewall_group::OrphanedSecurityGroup>(),
      std::make_shared<registry_without_lifecycle::ECRNoLifecyclePolicy>(),
  };
  const pricing::cost_estimator::CostEstimator estimator;
  const exemptions::label_waiver::ExemptionChecker checker;
  providers::aws::scanner::AWSScanner runner(moto->gap_filled_session(), rules, &estimator, &checker, "demo");
  auto result = runner.scan_with_status(std::vector<std::string>{"us-east-1"}, nullptr,
                                        core::ScanOptions{.scan_time = default_clock().now().plus_days(40)});
  for (const auto& failure : result.failed_rules) ADD_FAILURE() << failure.rule_id << ": " << failure.error;
  for (const auto& lookup : result.failed_lookups)
    ADD_FAILURE() << lookup.rule_id << ": " << lookup.operation << " " << lookup.error_code;

  // The own parameter resolves to the golden image: the template "web" launches it.
  const Finding* golden = finding_for(result.findings, "AWS-AMI-001", ids["golden"]);
  ASSERT_TRUE(golden);
  EXPECT_EQ(golden->impact_reach, BlastRadiusLevel::HIGH);
  // The parameter itself holds it too (an own parameter of data type aws:ec2:image).
  EXPECT_EQ(golden->evidence["impact_reach_reason"],
            "AMI referenced by launch templates; AMI referenced by ssm:GetParameters");
  ASSERT_EQ(golden->evidence["depended_on_by"].size(), 2u);
  bool by_template = false;
  for (const auto& by : golden->evidence["depended_on_by"])
    by_template = by_template || by.get<std::string>().rfind("web (ec2:DescribeLaunchTemplateVersions", 0) == 0;
  EXPECT_TRUE(by_template) << golden->evidence["depended_on_by"];
  EXPECT_FALSE(proposes(*golden, "deregister-image"));
  ASSERT_TRUE(golden->remediation && golden->remediation->openops);
  EXPECT_EQ(golden->remediation->openops->find("deregister-image"), std::string::npos);
  // AWS's public parameter names no own image: the stray image keeps its level and its command.
  const Finding* stray = finding_for(result.findings, "AWS-AMI-001", ids["stray"]);
  ASSERT_TRUE(stray);
  EXPECT_EQ(stray->impact_reach, BlastRadiusLevel::LOW);
  EXPECT_EQ(stray->evidence["dependency_checks_unread"], Json::array());
  EXPECT_TRUE(proposes(*stray, "deregister-image"));

  // Only the function's VPC configuration names its group (no interface needed between invocations).
  EXPECT_FALSE(finding_for(result.findings, "AWS-SG-001", ids["function_sg"]));
  const Finding* free_sg = finding_for(result.findings, "AWS-SG-001", ids["free_sg"]);
  ASSERT_TRUE(free_sg);
  EXPECT_EQ(free_sg->impact_reach, BlastRadiusLevel::LOW);  // every source read, none names it
  EXPECT_FALSE(free_sg->evidence.contains("unchecked_dependency_points"));
  EXPECT_TRUE(proposes(*free_sg, "delete-security-group"));
  EXPECT_TRUE(free_sg->remediation->safe_to_automate);

  // The task definition pins the image by digest: no expiry policy, advice naming the pin.
  const Finding* pinned = finding_for(result.findings, "AWS-ECR-001", "pinned-app");
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->evidence["pinned_image_digests"], Json({ids["pin"]}));
  EXPECT_FALSE(proposes(*pinned, "put-lifecycle-policy"));
  ASSERT_TRUE(pinned->remediation->openops);
  EXPECT_NE(pinned->remediation->openops->find("pins " + ids["pin"].get<std::string>()), std::string::npos)
      << *pinned->remediation->openops;
  const Finding* loose = finding_for(result.findings, "AWS-ECR-001", "loose-app");
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->evidence["pinned_image_digests"], Json::array()) << loose->evidence["depended_on_by"];
  EXPECT_TRUE(proposes(*loose, "put-lifecycle-policy"));

  // The scanning identity is on no pull time update exclusion list (the emulator's account has none):
  // reading the manifests would record pulls, so they are not read and the amount is unknown.
  const Finding* unread = finding_for(result.findings, "AWS-ECR-001", "layered");
  ASSERT_TRUE(unread);
  EXPECT_EQ(unread->evidence["expirable_image_count"], 2);
  EXPECT_FALSE(unread->estimated_monthly_waste_usd);
  EXPECT_EQ(unread->evidence["freed_size_gb"], nullptr);

  // On the list (the emulator has no such list: the recording fake answers it), the untagged builds'
  // manifests are read by the digests the emulator's listing gave: the base layer the release keeps is
  // not freed, each build's own layer and config are.
  auto fake = std::make_shared<drossmark::testing::FakeAws>();
  fake->on("ecr", "ListPullTimeUpdateExclusions",
           {{"pullTimeUpdateExclusions", {"arn:aws:sts::123456789012:user/moto"}}});
  providers::aws::scanner::AWSScanner excluded(
      std::make_shared<drossmark::testing::SplitSession>(
          moto->gap_filled_session(), fake,
          drossmark::testing::Operations{{"ecr", "ListPullTimeUpdateExclusions"}}),
      {std::make_shared<registry_without_lifecycle::ECRNoLifecyclePolicy>()}, &estimator, &checker, "demo");
  auto read = excluded.scan_with_status(std::vector<std::string>{"us-east-1"}, nullptr,
                                        core::ScanOptions{.scan_time = default_clock().now().plus_days(40)});
  for (const auto& lookup : read.failed_lookups)
    ADD_FAILURE() << lookup.rule_id << ": " << lookup.operation << " " << lookup.error_code;
  const Finding* layered = finding_for(read.findings, "AWS-ECR-001", "layered");
  ASSERT_TRUE(layered);
  EXPECT_EQ(layered->evidence["freed_size_gb"], 1.0);
  EXPECT_EQ(layered->estimated_monthly_waste_usd, 0.1);
  EXPECT_FALSE(layered->evidence.contains("cost_unknown_reason")) << layered->evidence;
}

}  // namespace
}  // namespace drossmark::rules::orphaned
