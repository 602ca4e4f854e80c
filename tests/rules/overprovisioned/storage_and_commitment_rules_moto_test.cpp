// The storage, logging, trail and commitment rules through the per-account runner against the local
// AWS emulator: an account with a gp2 volume, a quiet io1 volume, a large Standard bucket without
// lifecycle, a versioned bucket without noncurrent expiry, log groups keeping data for ever and a trail
// covered by a multi-region one (waste), next to compliant and exempt neighbours (not reported).
//
// The emulator serves neither Bedrock provisioned throughput nor reserved cache nodes: the shared
// gap-filling endpoint answers them as an account without any, so both rules run, report nothing and
// the scan is complete; the recording-fake tests cover them.
#include <gtest/gtest.h>

#include <algorithm>

#include "aws/env_guard.hpp"
#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/providers/aws/scanner.hpp"
#include "drossmark/rules/registry.hpp"
#include "support/moto.hpp"
#include "rules/rule_test_support.hpp"

namespace drossmark::rules::overprovisioned {
namespace {
using drossmark::testing::finding_for;
using core::schemas::Finding;

const char* SEED = R"PY(
import boto3, json, time, datetime
from botocore.config import Config
ec2 = boto3.client("ec2")
s3 = boto3.client("s3")
logs = boto3.client("logs")
cloudtrail = boto3.client("cloudtrail")
cw = boto3.client("cloudwatch", config=Config(disable_request_compression=True))
elasticache = boto3.client("elasticache")
now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
scan = now + datetime.timedelta(hours=1)
EXEMPT = [{"Key": "drossmark:exempt", "Value": "2099-01-01"}]

instance = ec2.run_instances(ImageId="ami-12c6146b", InstanceType="m5.large", MinCount=1, MaxCount=1,
                             Placement={"AvailabilityZone": "us-east-1a"})["Instances"][0]["InstanceId"]

def volume(kind, size, tags=None, attach=True, iops=None):
    args = dict(AvailabilityZone="us-east-1a", Size=size, VolumeType=kind)
    if iops: args["Iops"] = iops
    if tags: args["TagSpecifications"] = [{"ResourceType": "volume", "Tags": tags}]
    vid = ec2.create_volume(**args)["VolumeId"]
    if attach:
        ec2.attach_volume(VolumeId=vid, InstanceId=instance, Device="/dev/sd" + chr(ord("f") + len(ids)))
    ids[kind + ("-exempt" if tags else "") + ("" if attach else "-detached") + ("-busy" if iops == 5000 else "")] = vid
    return vid

# EBS publishes operations per minute: three whole hours of one datapoint a minute, `per_second` times 60.
def ops(vid, per_second):
    for metric in ("VolumeReadOps", "VolumeWriteOps"):
        cw.put_metric_data(Namespace="AWS/EBS", MetricData=[{
            "MetricName": metric, "Dimensions": [{"Name": "VolumeId", "Value": vid}],
            "Timestamp": scan - datetime.timedelta(hours=3) + datetime.timedelta(minutes=m),
            "Value": per_second * 60.0} for m in range(180)])

ids = {}
volume("gp2", 100)
volume("gp2", 100, tags=EXEMPT)
volume("gp2", 100, attach=False)
volume("gp3", 100)
ops(volume("io1", 100, iops=1000), 10.0)
ops(volume("io1", 100, iops=5000), 4000.0)
# Two days at 1 IOPS each way but for ten minutes every night at 10,000 to 10,900 IOPS (8,000 to 8,450
# reads and 2,000 to 2,450 writes a second), one datapoint a minute as EBS publishes them. The mean
# (about 75 IOPS) is under the bar, and the burst's hour averages about 1,740; gp3 must carry the minute.
bursty = ec2.create_volume(AvailabilityZone="us-east-1a", Size=300, VolumeType="io1", Iops=12000)["VolumeId"]
ec2.attach_volume(VolumeId=bursty, InstanceId=instance, Device="/dev/sdz")
for metric, base in (("VolumeReadOps", 8000.0), ("VolumeWriteOps", 2000.0)):
    points = []
    for m in range(48 * 60):
        night = m % (24 * 60) - 19 * 60  # the burst starts at minute 0 of the 20th hour of each day
        per_second = base + 50.0 * night if 0 <= night < 10 else 1.0
        points.append({"MetricName": metric, "Dimensions": [{"Name": "VolumeId", "Value": bursty}],
                       "Timestamp": scan - datetime.timedelta(hours=49) + datetime.timedelta(minutes=m),
                       "Value": per_second * 60.0, "Unit": "Count"})
    for i in range(0, len(points), 1000):
        cw.put_metric_data(Namespace="AWS/EBS", MetricData=points[i:i + 1000])

def bucket(name, gib, versioned=False, tags=None):
    s3.create_bucket(Bucket=name)
    if versioned:
        s3.put_bucket_versioning(Bucket=name, VersioningConfiguration={"Status": "Enabled"})
    if tags:
        s3.put_bucket_tagging(Bucket=name, Tagging={"TagSet": tags})
    cw.put_metric_data(Namespace="AWS/S3", MetricData=[{
        "MetricName": "BucketSizeBytes", "Timestamp": now - datetime.timedelta(hours=2), "Value": gib * 1073741824.0,
        "Dimensions": [{"Name": "BucketName", "Value": name}, {"Name": "StorageType", "Value": "StandardStorage"}]}])

bucket("big-standard", 200)
bucket("big-exempt", 200, tags=EXEMPT)
bucket("small-standard", 50)
bucket("versioned-no-expiry", 50, versioned=True)
bucket("versioned-expiring", 50, versioned=True)
s3.put_bucket_lifecycle_configuration(Bucket="versioned-expiring", LifecycleConfiguration={"Rules": [{
    "ID": "noncurrent", "Status": "Enabled", "Filter": {"Prefix": ""},
    "NoncurrentVersionExpiration": {"NoncurrentDays": 30}}]})
bucket("versioned-suspended", 50)
s3.put_bucket_versioning(Bucket="versioned-suspended", VersioningConfiguration={"Status": "Suspended"})

def group(name, retention=None, tags=None, events=True):
    logs.create_log_group(logGroupName=name, **({"tags": tags} if tags else {}))
    if retention:
        logs.put_retention_policy(logGroupName=name, retentionInDays=retention)
    if events:
        logs.create_log_stream(logGroupName=name, logStreamName="s")
        logs.put_log_events(logGroupName=name, logStreamName="s",
                            logEvents=[{"timestamp": int(time.time() * 1000), "message": "x" * 200}])

group("/app/forever")
group("/app/forever-too")
group("/app/kept-30-days", retention=30)
group("/app/exempt", tags={"drossmark:exempt": "2099-01-01"})
group("/app/empty", events=False)

s3.create_bucket(Bucket="audit-trail-logs")
cloudtrail.create_trail(Name="org-trail", S3BucketName="audit-trail-logs", IsMultiRegionTrail=True)
cloudtrail.create_trail(Name="regional-trail", S3BucketName="audit-trail-logs", IsMultiRegionTrail=False)

elasticache.create_cache_cluster(CacheClusterId="sessions", Engine="redis", CacheNodeType="cache.r5.large",
                                 NumCacheNodes=1)
ids["scan_time"] = scan.isoformat()
ids["io1-bursty"] = bursty
print(json.dumps(ids))
)PY";

std::vector<std::string> reported(const std::vector<Finding>& findings, const std::string& rule_id) {
  std::vector<std::string> ids;
  for (const auto& f : findings)
    if (f.rule_id == rule_id) ids.push_back(f.resource_id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(StorageAndCommitmentRulesAgainstMoto, RunnerReportsTheWasteAndNothingCompliantOrExempt) {
  drossmark::testing::EnvGuard env;
  DROSSMARK_REQUIRE_MOTO(moto);
  moto->reset();
  const Json ids = Json::parse(moto->run_python(SEED));

  std::vector<registry::RulePtr> rules;
  for (const char* id : {"AWS-EBS-002", "AWS-S3-002", "AWS-S3-004", "AWS-CWL-002", "AWS-CT-001",
                         "AWS-BEDROCK-001", "AWS-ELASTICACHE-001"}) {
    rules.push_back(registry::find_rule(id));
    ASSERT_TRUE(rules.back()) << id << " is not in the catalogue";
  }
  const pricing::cost_estimator::CostEstimator estimator;
  const exemptions::label_waiver::ExemptionChecker checker;
  providers::aws::scanner::AWSScanner runner(moto->gap_filled_session(), rules, &estimator, &checker, "demo");
  const Timestamp scan_time = Timestamp::parse_iso(ids["scan_time"].get<std::string>());
  auto result = runner.scan_with_status(std::vector<std::string>{"us-east-1"}, nullptr,
                                        core::ScanOptions{.scan_time = scan_time});
  for (const auto& failure : result.failed_rules) ADD_FAILURE() << failure.rule_id << ": " << failure.error;
  // Behind the gap-filling endpoint a clean emulator account scans complete: no look-up failed.
  for (const auto& lookup : result.failed_lookups)
    ADD_FAILURE() << lookup.rule_id << ": " << lookup.operation << " " << lookup.error_code;
  const auto& findings = result.findings;

  // Volumes: the attached gp2 and the quiet io1; not the exempt gp2, the detached gp2, the gp3 or the
  // busy io1. (The instance's own root volume is gp2 as well.)
  const Finding* gp2 = finding_for(findings, "AWS-EBS-002", ids["gp2"]);
  ASSERT_TRUE(gp2);
  EXPECT_EQ(gp2->estimated_monthly_waste_usd, 2.0);  // 100 GiB at 0.10 against 0.08
  // 600 operations a minute are 10 IOPS (read and write alike), far under the bar of 100: CloudWatch's
  // per-sample Average (600) is no IOPS figure. The money counts the 1,000 provisioned IOPS:
  // 12.50 + 1,000 x 0.065 against gp3's 8.00.
  const Finding* io1 = finding_for(findings, "AWS-EBS-002", ids["io1"]);
  ASSERT_TRUE(io1);
  EXPECT_EQ(io1->evidence["total_avg_iops"], 20.0);
  EXPECT_EQ(io1->evidence["provisioned_iops"], 1000);
  EXPECT_EQ(io1->estimated_monthly_waste_usd, 69.5);
  // The bursty volume: gp3 provisioned for its busiest minute (10,900 IOPS), not for the burst's hour
  // (about 1,740) nor at 3,000.
  const Finding* bursty = finding_for(findings, "AWS-EBS-002", ids["io1-bursty"]);
  ASSERT_TRUE(bursty);
  EXPECT_LT(bursty->evidence["total_avg_iops"].get<double>(), 100.0);
  EXPECT_EQ(bursty->evidence["peak_iops"], 10900.0);
  EXPECT_EQ(bursty->evidence["recommended_iops"], 10900);
  EXPECT_EQ(bursty->evidence["peak_datapoints_bounded_by_sum"], 0);
  ASSERT_TRUE(bursty->remediation);
  EXPECT_NE(bursty->remediation->cli_script->find("--iops 10900 --throughput 125"), std::string::npos);
  for (const char* quiet : {"gp2-exempt", "gp2-detached", "gp3", "io1-busy"})
    EXPECT_FALSE(finding_for(findings, "AWS-EBS-002", ids[quiet])) << quiet;

  EXPECT_EQ(reported(findings, "AWS-S3-002"), std::vector<std::string>{"big-standard"});
  const Finding* big = finding_for(findings, "AWS-S3-002", "big-standard");
  EXPECT_EQ(big->evidence["bucket_size_gb"], 200.0);
  EXPECT_EQ(big->estimated_monthly_waste_usd, 1.38);
  EXPECT_EQ(big->account_id, "123456789012");

  EXPECT_EQ(reported(findings, "AWS-S3-004"), std::vector<std::string>{"versioned-no-expiry"});
  EXPECT_EQ(finding_for(findings, "AWS-S3-004", "versioned-no-expiry")->estimated_monthly_waste_usd, 0.23);

  EXPECT_EQ(reported(findings, "AWS-CWL-002"),
            (std::vector<std::string>{"/app/forever", "/app/forever-too"}));
  EXPECT_GT(finding_for(findings, "AWS-CWL-002", "/app/forever")->evidence["stored_bytes"].get<long long>(),
            0);

  EXPECT_EQ(reported(findings, "AWS-CT-001"), std::vector<std::string>{"regional-trail"});
  EXPECT_EQ(finding_for(findings, "AWS-CT-001", "regional-trail")->evidence["redundancy_reason"],
            "covered_by_multi_region");

  // Unserved look-ups are never findings.
  EXPECT_TRUE(reported(findings, "AWS-BEDROCK-001").empty());
  EXPECT_TRUE(reported(findings, "AWS-ELASTICACHE-001").empty());
}

}  // namespace
}  // namespace drossmark::rules::overprovisioned
