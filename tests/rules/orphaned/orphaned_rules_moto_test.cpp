// The orphaned-resource rules through the per-account runner against the local AWS emulator: a small
// account with an unused image, a snapshot of a deleted volume, a security group nothing uses, a
// repository without lifecycle policy, a bucket with a stale upload, an empty bucket and an uninvoked
// custom model, beside their in-use or protected neighbours: a shared image, an image only a launch
// template version names, a group only a launch template names, the snapshots of a registered image, a
// versioned bucket whose only object was deleted, a trail's log bucket and a secret made this month.
// The scan must be complete: any failed look-up would be listed.
//
// The emulator stamps creation times with the real clock, so the scan runs 40 days ahead; it dates
// every multipart upload 2010-11-10, so any upload is stale. Its default public images are turned
// off (they would list their snapshots as the account's own). The read operations it lacks (three
// Bedrock listings among them) are answered empty by the shared gap-filling endpoint in front of it.
//
// The bucket removal script is then run with the installed AWS CLI against the emulator.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "aws/env_guard.hpp"
#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/providers/aws/scanner.hpp"
#include "drossmark/rules/orphaned/dormant_credentials.hpp"
#include "drossmark/rules/orphaned/orphan_bucket.hpp"
#include "drossmark/rules/orphaned/orphan_firewall_group.hpp"
#include "drossmark/rules/orphaned/orphan_machine_image.hpp"
#include "drossmark/rules/orphaned/orphan_volume_backup.hpp"
#include "drossmark/rules/orphaned/registry_without_lifecycle.hpp"
#include "drossmark/rules/orphaned/stale_multipart_uploads.hpp"
#include "drossmark/rules/orphaned/unused_custom_model.hpp"
#include "drossmark/rules/registry.hpp"
#include "support/script_runs.hpp"
#include "support/http_server.hpp"
#include "support/moto.hpp"
#include "rules/rule_test_support.hpp"

namespace drossmark::rules::orphaned {
namespace {
using drossmark::testing::finding_for;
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
shared_ami = ec2.create_image(InstanceId=host, Name="shared-golden")["ImageId"]
ec2.modify_image_attribute(ImageId=shared_ami, LaunchPermission={"Add": [{"UserId": "444455556666"}]})
template_ami = ec2.create_image(InstanceId=host, Name="dr-golden")["ImageId"]
ec2.run_instances(ImageId=used_ami, InstanceType="t3.micro", MinCount=1, MaxCount=1, SubnetId=subnet)
# The images' snapshots lose their source volume with the host: only the images keep them.
ec2.terminate_instances(InstanceIds=[host])
image_snaps = [m["Ebs"]["SnapshotId"] for i in ec2.describe_images(ImageIds=[unused_ami])["Images"]
               for m in i.get("BlockDeviceMappings", []) if "Ebs" in m and "SnapshotId" in m["Ebs"]]

gone = ec2.create_volume(AvailabilityZone="us-east-1a", Size=20)["VolumeId"]
orphan_snap = ec2.create_snapshot(VolumeId=gone, Description="before cleanup")["SnapshotId"]
ec2.delete_volume(VolumeId=gone)
# Snapshots of deleted volumes that something else still needs: one a launch template version maps
# (its fleet at zero restores a data volume from it), one shared with another account.
gone2 = ec2.create_volume(AvailabilityZone="us-east-1a", Size=10)["VolumeId"]
template_snap = ec2.create_snapshot(VolumeId=gone2)["SnapshotId"]
shared_snap = ec2.create_snapshot(VolumeId=gone2)["SnapshotId"]
ec2.delete_volume(VolumeId=gone2)
ec2.modify_snapshot_attribute(SnapshotId=shared_snap, Attribute="createVolumePermission",
                              OperationType="add", UserIds=["444455556666"])
ec2.create_launch_template(LaunchTemplateName="restore-data", LaunchTemplateData={
    "InstanceType": "t3.micro",
    "BlockDeviceMappings": [{"DeviceName": "/dev/sdf", "Ebs": {"SnapshotId": template_snap}}]})
kept = ec2.create_volume(AvailabilityZone="us-east-1a", Size=5)["VolumeId"]
live_snap = ec2.create_snapshot(VolumeId=kept)["SnapshotId"]

orphan_sg = ec2.create_security_group(GroupName="old-bastion", Description="x", VpcId=vpc)["GroupId"]
template_sg = ec2.create_security_group(GroupName="scale-out", Description="x", VpcId=vpc)["GroupId"]
# A fleet at zero: its template names a group and an image (in its first, no longer latest, version).
lt = ec2.create_launch_template(LaunchTemplateName="dr-fleet", LaunchTemplateData={
    "ImageId": template_ami, "InstanceType": "t3.micro", "SecurityGroupIds": [template_sg]})["LaunchTemplate"]["LaunchTemplateId"]
ec2.create_launch_template_version(LaunchTemplateId=lt, LaunchTemplateData={"ImageId": used_ami, "InstanceType": "t3.small"})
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
for b in ("stale-uploads", "guarded-uploads", "training-data", "abandoned-empty", "versioned-leftovers", "trail-logs"):
    s3.create_bucket(Bucket=b)
s3.put_object(Bucket="training-data", Key="train.jsonl", Body=b"{}")
s3.put_bucket_versioning(Bucket="versioned-leftovers", VersioningConfiguration={"Status": "Enabled"})
s3.put_object(Bucket="versioned-leftovers", Key="report.csv", Body=b"a,b")
s3.delete_object(Bucket="versioned-leftovers", Key="report.csv")
# An empty bucket that another bucket replicates into: deleting it breaks the replication.
for b in ("replica-source", "replica-target"):
    s3.create_bucket(Bucket=b)
    s3.put_bucket_versioning(Bucket=b, VersioningConfiguration={"Status": "Enabled"})
s3.put_object(Bucket="replica-source", Key="ledger.csv", Body=b"a,b")
s3.put_bucket_replication(Bucket="replica-source", ReplicationConfiguration={
    "Role": "arn:aws:iam::123456789012:role/replication",
    "Rules": [{"ID": "to-target", "Status": "Enabled", "Priority": 1, "Filter": {"Prefix": ""},
               "DeleteMarkerReplication": {"Status": "Disabled"},
               "Destination": {"Bucket": "arn:aws:s3:::replica-target"}}]})
boto3.client("cloudtrail").create_trail(Name="management", S3BucketName="trail-logs")
sm = boto3.client("secretsmanager")
sm.create_secret(Name="fresh-token", SecretString="x")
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
# CloudWatch carries invocations under the ARN the model was invoked by.
busy_arn = [m["modelArn"] for m in bedrock.list_custom_models()["modelSummaries"] if m["modelName"] == "busy-ft"][0]
cw.put_metric_data(Namespace="AWS/Bedrock", MetricData=[{"MetricName": "Invocations",
    "Dimensions": [{"Name": "ModelId", "Value": busy_arn}], "Value": 500.0,
    "Timestamp": datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=20)}])

print(json.dumps({"unused_ami": unused_ami, "used_ami": used_ami, "orphan_snap": orphan_snap, "live_snap": live_snap,
                  "orphan_sg": orphan_sg, "attached_sg": attached_sg, "referenced_sg": referenced_sg,
                  "shared_ami": shared_ami, "template_ami": template_ami, "template_sg": template_sg,
                  "image_snaps": image_snaps, "template_snap": template_snap, "shared_snap": shared_snap}))
)PY";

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
      std::make_shared<orphan_bucket::OrphanedS3Bucket>(),
      std::make_shared<dormant_credentials::UnusedSecret>(),
  };
  const pricing::cost_estimator::CostEstimator estimator;
  const exemptions::label_waiver::ExemptionChecker checker;
  auto session = moto->gap_filled_session();
  providers::aws::scanner::AWSScanner runner(session, rules, &estimator, &checker, "demo");
  const Timestamp scan_time = default_clock().now().plus_days(40);
  auto result = runner.scan_with_status(std::vector<std::string>{"us-east-1"}, nullptr,
                                        core::ScanOptions{.scan_time = scan_time});
  for (const auto& failure : result.failed_rules) ADD_FAILURE() << failure.rule_id << ": " << failure.error;
  for (const auto& lookup : result.failed_lookups)
    ADD_FAILURE() << lookup.rule_id << ": " << lookup.operation << " " << lookup.error_code;

  const Finding* ami = finding_for(result.findings, "AWS-AMI-001", ids["unused_ami"]);
  ASSERT_TRUE(ami);
  EXPECT_EQ(ami->confidence, Confidence::MEDIUM);  // 40 days old
  EXPECT_EQ(ami->evidence["instance_count"], 0);
  EXPECT_EQ(ami->impact_reach, BlastRadiusLevel::LOW);
  EXPECT_FALSE(finding_for(result.findings, "AWS-AMI-001", ids["used_ami"]));
  // Launchable by another account, or named by a template version: HIGH, with what uses it.
  const Finding* shared = finding_for(result.findings, "AWS-AMI-001", ids["shared_ami"]);
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->impact_reach, BlastRadiusLevel::HIGH);
  EXPECT_EQ(shared->evidence["shared_with"], Json({"account 444455556666"}));
  // Another account may launch it: a possible use, its money kept and its commands withheld.
  EXPECT_NE(shared->evidence.value("possibly_used_by", Json()).dump().find("444455556666: shared"), std::string::npos)
      << shared->evidence.dump();
  EXPECT_GT(shared->estimated_monthly_waste_usd, 0.0);
  const Finding* templated = finding_for(result.findings, "AWS-AMI-001", ids["template_ami"]);
  ASSERT_TRUE(templated);
  EXPECT_EQ(templated->impact_reach, BlastRadiusLevel::HIGH);
  ASSERT_EQ(templated->evidence["depended_on_by"].size(), 1u);
  EXPECT_EQ(templated->evidence["depended_on_by"][0].get<std::string>().rfind("dr-fleet (ec2:DescribeLaunchTemplateVersions", 0),
            0u);
  // The unused image's snapshots are its money, not a second snapshot finding.
  ASSERT_FALSE(ids["image_snaps"].empty());
  for (const auto& snap : ids["image_snaps"])
    EXPECT_FALSE(finding_for(result.findings, "AWS-SNAP-001", snap)) << snap;

  const Finding* snap = finding_for(result.findings, "AWS-SNAP-001", ids["orphan_snap"]);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->confidence, Confidence::HIGH);      // over 30 days, volume gone
  EXPECT_EQ(snap->estimated_monthly_waste_usd, 1.0);  // 20 GiB at 0.05
  EXPECT_EQ(snap->evidence["description"], "before cleanup");
  EXPECT_FALSE(finding_for(result.findings, "AWS-SNAP-001", ids["live_snap"]));
  EXPECT_EQ(snap->impact_reach, BlastRadiusLevel::LOW);  // every use read, none holds
  // A launch template still restores from it: in use. Shared with another account: HIGH, advice only.
  EXPECT_FALSE(finding_for(result.findings, "AWS-SNAP-001", ids["template_snap"]));
  const Finding* shared_snap = finding_for(result.findings, "AWS-SNAP-001", ids["shared_snap"]);
  ASSERT_TRUE(shared_snap);
  EXPECT_EQ(shared_snap->impact_reach, BlastRadiusLevel::HIGH);
  EXPECT_EQ(shared_snap->evidence["shared_with"], Json({"account 444455556666"}));
  ASSERT_TRUE(shared_snap->remediation);
  EXPECT_FALSE(shared_snap->remediation->cli_script &&
               shared_snap->remediation->cli_script->find("delete-snapshot") != std::string::npos);

  const Finding* sg = finding_for(result.findings, "AWS-SG-001", ids["orphan_sg"]);
  ASSERT_TRUE(sg);
  EXPECT_EQ(sg->evidence["group_name"], "old-bastion");
  EXPECT_EQ(sg->estimated_monthly_waste_usd, 0.0);
  EXPECT_EQ(sg->impact_reach, BlastRadiusLevel::LOW);  // every source read, none names it
  EXPECT_FALSE(finding_for(result.findings, "AWS-SG-001", ids["attached_sg"]));
  EXPECT_FALSE(finding_for(result.findings, "AWS-SG-001", ids["referenced_sg"]));
  EXPECT_FALSE(finding_for(result.findings, "AWS-SG-001", ids["template_sg"]));  // its fleet is at zero
  for (const auto& f : result.findings)
    if (f.rule_id == "AWS-SG-001") {
      EXPECT_NE(f.evidence["group_name"], "default");
    }

  ASSERT_TRUE(finding_for(result.findings, "AWS-ECR-001", "legacy-builds"));
  EXPECT_EQ(finding_for(result.findings, "AWS-ECR-001", "legacy-builds")->impact_reach, BlastRadiusLevel::MEDIUM);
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

  const Finding* empty = finding_for(result.findings, "AWS-S3-001", "abandoned-empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->impact_reach, BlastRadiusLevel::LOW);
  EXPECT_FALSE(finding_for(result.findings, "AWS-S3-001", "versioned-leftovers"));  // its versions remain
  // A trail writes there, another bucket replicates into it: in use, MEDIUM, advice naming it, no command.
  const Finding* trail_logs = finding_for(result.findings, "AWS-S3-001", "trail-logs");
  ASSERT_TRUE(trail_logs);
  EXPECT_EQ(trail_logs->impact_reach, BlastRadiusLevel::MEDIUM);
  EXPECT_EQ(trail_logs->evidence["depended_on_by"],
            Json::array({"management (cloudtrail:DescribeTrails trailList[].S3BucketName)"}));
  const Finding* replica = finding_for(result.findings, "AWS-S3-001", "replica-target");
  ASSERT_TRUE(replica);
  EXPECT_EQ(replica->impact_reach, BlastRadiusLevel::MEDIUM);
  EXPECT_EQ(replica->evidence["depended_on_by"],
            Json::array({"replica-source (s3:GetBucketReplication ReplicationConfiguration.Rules[].Destination.Bucket)"}));
  for (const Finding* used : {trail_logs, replica}) {
    ASSERT_TRUE(used->remediation);
    EXPECT_FALSE(used->remediation->cli_script);
    EXPECT_FALSE(used->remediation->terraform);
    EXPECT_EQ(used->remediation->openops->find("s3api delete-bucket"), std::string::npos);
  }
  EXPECT_FALSE(finding_for(result.findings, "AWS-S3-001", "training-data"));
  // Never read, but made 40 days before the scan: not yet unused.
  for (const auto& f : result.findings) EXPECT_NE(f.rule_id, "AWS-SECRETS-001") << f.resource_id;
  // 100 days on, still never read: unused, at the secret's monthly fee.
  providers::aws::scanner::AWSScanner later(session, {std::make_shared<dormant_credentials::UnusedSecret>()},
                                            &estimator, &checker, "demo");
  const auto late =
      later.scan_with_status(std::vector<std::string>{"us-east-1"}, nullptr,
                             core::ScanOptions{.scan_time = default_clock().now().plus_days(100)});
  EXPECT_TRUE(late.failed_lookups.empty());
  ASSERT_EQ(late.findings.size(), 1u);
  EXPECT_EQ(late.findings[0].evidence["secret_name"], "fresh-token");
  EXPECT_EQ(late.findings[0].evidence["last_accessed_date"], nullptr);
  EXPECT_EQ(late.findings[0].estimated_monthly_waste_usd, 0.40);
}

// The bucket removal script, run with the installed AWS CLI against the emulator: it removes an empty
// bucket, and refuses one that still holds an object, an object version or a delete marker, or
// credentials of another account.
TEST(OrphanedRulesAgainstMoto, BucketRemovalScriptWithTheAwsCli) {
  DROSSMARK_REQUIRE_MOTO(moto);
  if (!drossmark::testing::aws_cli_installed()) GTEST_SKIP() << "the AWS CLI is not installed";
  moto->reset();
  moto->run_python(R"PY(
import boto3
s3 = boto3.client("s3")
for b in ("gone-quiet", "has-object", "versioned-leftovers", "other-account", "markers-only", "parked-since",
          "tagged-other"):
    s3.create_bucket(Bucket=b)
# Parked since the scan (the region's tag listing may not show it yet); a bucket with other tags only.
s3.put_bucket_tagging(Bucket="parked-since", Tagging={"TagSet": [{"Key": "Do-Not-Delete", "Value": "Preserve"}]})
s3.put_bucket_tagging(Bucket="tagged-other", Tagging={"TagSet": [{"Key": "team", "Value": "data"},
                                                                 {"Key": "backup", "Value": "no"}]})
s3.put_object(Bucket="has-object", Key="k", Body=b"x")
s3.put_bucket_versioning(Bucket="versioned-leftovers", VersioningConfiguration={"Status": "Enabled"})
s3.put_object(Bucket="versioned-leftovers", Key="k", Body=b"x")
s3.delete_object(Bucket="versioned-leftovers", Key="k")
s3.put_bucket_versioning(Bucket="markers-only", VersioningConfiguration={"Status": "Enabled"})
first = s3.put_object(Bucket="markers-only", Key="k", Body=b"x")["VersionId"]
s3.delete_object(Bucket="markers-only", Key="k")
s3.delete_object(Bucket="markers-only", Key="k", VersionId=first)  # only the delete marker is left
)PY");
  const std::string moto_account = moto->session()->client("sts")->call("GetCallerIdentity").at("Account");
  struct Case {
    std::string bucket, account;
    int status;
    bool removed;
  };
  const Case cases[] = {
      {"gone-quiet", moto_account, 0, true},           {"has-object", moto_account, 1, false},
      {"versioned-leftovers", moto_account, 1, false}, {"markers-only", moto_account, 1, false},
      {"other-account", "999999999999", 1, false},    {"parked-since", moto_account, 1, false},
      {"tagged-other", moto_account, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bucket);
    Finding f{
        .account_id = c.account, .region = "us-east-1", .resource_id = c.bucket, .rule_id = "AWS-S3-001"};
    const auto script = orphan_bucket::OrphanedS3Bucket().generate_remediation(f).cli_script;
    ASSERT_TRUE(script);
    const auto ran = drossmark::testing::run_with_aws_cli(*script, moto->url());
    EXPECT_EQ(ran.status, c.status) << ran.output;
    std::set<std::string> left;
    const Json listing = moto->session()->client("s3")->call("ListBuckets");
    for (const Json& b : listing.at("Buckets")) left.insert(b.at("Name").get<std::string>());
    EXPECT_EQ(!left.count(c.bucket), c.removed) << ran.output;
  }
}

}  // namespace
}  // namespace drossmark::rules::orphaned
