// The orphaned-resource rules through the per-account runner against the local AWS emulator: a small
// account with an unused image, a snapshot of a deleted volume, a security group nothing uses, a
// repository without lifecycle policy, a bucket with a stale upload and an uninvoked custom model,
// beside their in-use or protected neighbours.
//
// The emulator stamps creation times with the real clock, so the scan runs 40 days ahead; it dates
// every multipart upload 2010-11-10, so any upload is stale. Its default public images are turned
// off (they would list their snapshots as the account's own).
#include <gtest/gtest.h>

#include <cstdlib>

#include "aws/env_guard.hpp"
#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/providers/aws/scanner.hpp"
#include "drossmark/rules/orphaned/orphan_firewall_group.hpp"
#include "drossmark/rules/orphaned/orphan_machine_image.hpp"
#include "drossmark/rules/orphaned/orphan_volume_backup.hpp"
#include "drossmark/rules/orphaned/registry_without_lifecycle.hpp"
#include "drossmark/rules/orphaned/stale_multipart_uploads.hpp"
#include "drossmark/rules/orphaned/unused_custom_model.hpp"
#include "drossmark/rules/registry.hpp"
#include "support/moto.hpp"

namespace drossmark::rules::orphaned {
namespace {
using core::schemas::BlastRadiusLevel;
using core::schemas::Confidence;
using core::schemas::Finding;

const char* SEED = R"PY(
import boto3, json, datetime
ec2 = boto3.client("ec2")
vpc = ec2.create_vpc(CidrBlock="10.30.0.0/16")["Vpc"]["VpcId"]
subnet = ec2.create_subnet(VpcId=vpc, CidrBlock="10.30.1.0/24", AvailabilityZone="us-east-1a")["Subnet"]["SubnetId"]

host = ec2.run_instances(ImageId="ami-12c6146b", InstanceType="t3.micro", MinCount=1, MaxCount=1, SubnetId=subnet)["Instances"][0]["InstanceId"]
unused_ami = ec2.create_image(InstanceId=host, Name="unused-golden")["ImageId"]
used_ami = ec2.create_image(InstanceId=host, Name="in-use-golden")["ImageId"]
ec2.run_instances(ImageId=used_ami, InstanceType="t3.micro", MinCount=1, MaxCount=1, SubnetId=subnet)

gone = ec2.create_volume(AvailabilityZone="us-east-1a", Size=20)["VolumeId"]
orphan_snap = ec2.create_snapshot(VolumeId=gone, Description="before cleanup")["SnapshotId"]
ec2.delete_volume(VolumeId=gone)
kept = ec2.create_volume(AvailabilityZone="us-east-1a", Size=5)["VolumeId"]
live_snap = ec2.create_snapshot(VolumeId=kept)["SnapshotId"]

orphan_sg = ec2.create_security_group(GroupName="old-bastion", Description="x", VpcId=vpc)["GroupId"]
attached_sg = ec2.create_security_group(GroupName="web", Description="x", VpcId=vpc)["GroupId"]
referenced_sg = ec2.create_security_group(GroupName="db-clients", Description="x", VpcId=vpc)["GroupId"]
ec2.create_network_interface(SubnetId=subnet, Groups=[attached_sg])
ec2.authorize_security_group_ingress(GroupId=attached_sg, IpPermissions=[
    {"IpProtocol": "tcp", "FromPort": 5432, "ToPort": 5432, "UserIdGroupPairs": [{"GroupId": referenced_sg}]}])

ecr = boto3.client("ecr")
ecr.create_repository(repositoryName="legacy-builds")
ecr.create_repository(repositoryName="kept-tidy")
ecr.put_lifecycle_policy(repositoryName="kept-tidy", lifecyclePolicyText=json.dumps({"rules": [{"rulePriority": 1,
    "selection": {"tagStatus": "untagged", "countType": "sinceImagePushed", "countUnit": "days", "countNumber": 14},
    "action": {"type": "expire"}}]}))

s3 = boto3.client("s3")
for b in ("stale-uploads", "guarded-uploads", "training-data"):
    s3.create_bucket(Bucket=b)
up = s3.create_multipart_upload(Bucket="stale-uploads", Key="backup.tar")["UploadId"]
s3.upload_part(Bucket="stale-uploads", Key="backup.tar", UploadId=up, PartNumber=1, Body=b"x" * 5242880)
s3.create_multipart_upload(Bucket="guarded-uploads", Key="dump.sql")
s3.put_bucket_lifecycle_configuration(Bucket="guarded-uploads", LifecycleConfiguration={"Rules": [
    {"ID": "abort", "Status": "Enabled", "Filter": {"Prefix": ""}, "AbortIncompleteMultipartUpload": {"DaysAfterInitiation": 3}}]})

bedrock = boto3.client("bedrock")
for name in ("idle-ft", "busy-ft"):
    bedrock.create_model_customization_job(jobName="job-" + name, customModelName=name,
        roleArn="arn:aws:iam::123456789012:role/bedrock", baseModelIdentifier="amazon.titan-text-express-v1",
        trainingDataConfig={"s3Uri": "s3://training-data/train.jsonl"}, outputDataConfig={"s3Uri": "s3://training-data/out/"},
        hyperParameters={"epochCount": "1"})
from botocore.config import Config
cw = boto3.client("cloudwatch", config=Config(disable_request_compression=True))
cw.put_metric_data(Namespace="AWS/Bedrock", MetricData=[{"MetricName": "Invocations",
    "Dimensions": [{"Name": "ModelId", "Value": "busy-ft"}], "Value": 500.0,
    "Timestamp": datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=20)}])

print(json.dumps({"unused_ami": unused_ami, "used_ami": used_ami, "orphan_snap": orphan_snap, "live_snap": live_snap,
                  "orphan_sg": orphan_sg, "attached_sg": attached_sg, "referenced_sg": referenced_sg}))
)PY";

const Finding* finding_for(const std::vector<Finding>& findings, const std::string& rule_id,
                           const std::string& resource_id) {
  for (const auto& f : findings)
    if (f.rule_id == rule_id && f.resource_id == resource_id) return &f;
  return nullptr;
}

TEST(OrphanedRulesAgainstMoto, RunnerReportsTheOrphansAndNothingInUse) {
  drossmark::testing::EnvGuard env;
  // Read when the server starts: without it the emulator lists public images as the account's own.
  env.set("MOTO_EC2_LOAD_DEFAULT_AMIS", "false");
  DROSSMARK_REQUIRE_MOTO(moto);
  moto->reset();
  const Json ids = Json::parse(moto->run_python(SEED));

  // Made here rather than looked up: the catalogue lines are added when the end-to-end expectations
  // are brought in line with these rules.
  const std::vector<registry::RulePtr> rules = {
      std::make_shared<orphan_machine_image::OrphanedAMI>(),
      std::make_shared<orphan_volume_backup::OrphanedEBSSnapshot>(),
      std::make_shared<orphan_firewall_group::OrphanedSecurityGroup>(),
      std::make_shared<registry_without_lifecycle::ECRNoLifecyclePolicy>(),
      std::make_shared<stale_multipart_uploads::IncompleteMultipartUploads>(),
      std::make_shared<unused_custom_model::UnusedCustomBedrockModel>(),
  };
  const pricing::cost_estimator::CostEstimator estimator;
  const exemptions::label_waiver::ExemptionChecker checker;
  providers::aws::scanner::AWSScanner runner(moto->session(), rules, &estimator, &checker, "demo");
  const Timestamp scan_time = default_clock().now().plus_days(40);
  auto result = runner.scan_with_status(std::vector<std::string>{"us-east-1"}, nullptr,
                                        core::ScanOptions{.scan_time = scan_time});
  for (const auto& failure : result.failed_rules) ADD_FAILURE() << failure.rule_id << ": " << failure.error;

  const Finding* ami = finding_for(result.findings, "AWS-AMI-001", ids["unused_ami"]);
  ASSERT_TRUE(ami);
  EXPECT_EQ(ami->confidence, Confidence::MEDIUM);  // 40 days old
  EXPECT_EQ(ami->evidence["instance_count"], 0);
  EXPECT_FALSE(finding_for(result.findings, "AWS-AMI-001", ids["used_ami"]));

  const Finding* snap = finding_for(result.findings, "AWS-SNAP-001", ids["orphan_snap"]);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->confidence, Confidence::HIGH);      // over 30 days, volume gone
  EXPECT_EQ(snap->estimated_monthly_waste_usd, 1.0);  // 20 GiB at 0.05
  EXPECT_EQ(snap->evidence["description"], "before cleanup");
  EXPECT_FALSE(finding_for(result.findings, "AWS-SNAP-001", ids["live_snap"]));

  const Finding* sg = finding_for(result.findings, "AWS-SG-001", ids["orphan_sg"]);
  ASSERT_TRUE(sg);
  EXPECT_EQ(sg->evidence["group_name"], "old-bastion");
  EXPECT_EQ(sg->estimated_monthly_waste_usd, 0.0);
  EXPECT_FALSE(finding_for(result.findings, "AWS-SG-001", ids["attached_sg"]));
  EXPECT_FALSE(finding_for(result.findings, "AWS-SG-001", ids["referenced_sg"]));
  for (const auto& f : result.findings)
    if (f.rule_id == "AWS-SG-001") {
      EXPECT_NE(f.evidence["group_name"], "default");
    }

  ASSERT_TRUE(finding_for(result.findings, "AWS-ECR-001", "legacy-builds"));
  EXPECT_FALSE(finding_for(result.findings, "AWS-ECR-001", "kept-tidy"));

  const Finding* uploads = finding_for(result.findings, "AWS-S3-003", "stale-uploads");
  ASSERT_TRUE(uploads);
  EXPECT_EQ(uploads->evidence["stale_upload_count"], 1);
  EXPECT_EQ(uploads->evidence["estimated_size_gb"], 0.0);  // 5 MiB
  EXPECT_FALSE(finding_for(result.findings, "AWS-S3-003", "guarded-uploads"));
  EXPECT_FALSE(finding_for(result.findings, "AWS-S3-003", "training-data"));

  const Finding* model = finding_for(result.findings, "AWS-BEDROCK-003", "idle-ft");
  ASSERT_TRUE(model);
  EXPECT_EQ(model->confidence, Confidence::MEDIUM);  // about 40 days, no invocations
  EXPECT_EQ(model->impact_reach, BlastRadiusLevel::HIGH);
  ASSERT_TRUE(model->remediation);
  EXPECT_NE(model->remediation->cli_script->find("delete-custom-model"), std::string::npos);
  EXPECT_FALSE(finding_for(result.findings, "AWS-BEDROCK-003", "busy-ft"));
}

}  // namespace
}  // namespace drossmark::rules::orphaned
