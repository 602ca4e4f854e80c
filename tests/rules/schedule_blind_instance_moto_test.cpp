// AWS-EC2-003 against the local AWS emulator: a schedule tag that no scheduler acts on changes
// nothing, so an instance carrying one while it runs around the clock is still reported; the one a
// scheduler really stops off hours is not. The proposal for an untagged instance is run with the AWS
// CLI: it tags the instance in the finding's account, and refuses to run in another.
#include <gtest/gtest.h>

#include <map>

#include "aws/env_guard.hpp"
#include "drossmark/rules/schedule_blindness/schedule_blind_instance.hpp"
#include "support/script_runs.hpp"
#include "rules/rule_test_support.hpp"
#include "support/moto.hpp"

namespace drossmark::rules::schedule_blindness::schedule_blind_instance {
namespace {

const char* SEED = R"PY(
import boto3, json, datetime
from botocore.config import Config
ec2 = boto3.client("ec2")
cw = boto3.client("cloudwatch", config=Config(disable_request_compression=True))

def instance(tags):
    kw = {"TagSpecifications": [{"ResourceType": "instance", "Tags": tags}]} if tags else {}
    return ec2.run_instances(ImageId="ami-12c6146b", InstanceType="m5.large", MinCount=1, MaxCount=1,
                             **kw)["Instances"][0]["InstanceId"]

untagged = instance([])
tagged_24_7 = instance([{"Key": "Schedule", "Value": "office-hours"}])
tagged_stopped = instance([{"Key": "Schedule", "Value": "office-hours"}])

# Every hour of the last week: 60 % on weekday daytime, 1 % otherwise, for the hours each one runs.
now = datetime.datetime.now(datetime.timezone.utc).replace(minute=0, second=0, microsecond=0)
for inst, scheduled in ((untagged, False), (tagged_24_7, False), (tagged_stopped, True)):
    data = []
    for back in range(1, 7 * 24):
        t = now - datetime.timedelta(hours=back)
        weekday = t.weekday() < 5
        if scheduled and not (weekday and 7 <= t.hour < 19):
            continue  # stopped by its scheduler
        busy = weekday and 8 <= t.hour < 20
        data.append({"MetricName": "CPUUtilization", "Dimensions": [{"Name": "InstanceId", "Value": inst}],
                     "Timestamp": t, "Value": 60.0 if busy else 1.0, "Unit": "Percent"})
    cw.put_metric_data(Namespace="AWS/EC2", MetricData=data)
print(json.dumps({"untagged": untagged, "tagged_24_7": tagged_24_7, "tagged_stopped": tagged_stopped}))
)PY";

TEST(ScheduleBlindEC2InstanceAgainstMoto, ScheduleTagsNothingActsOnAreReportedAndTheScriptTags) {
  drossmark::testing::EnvGuard env;
  DROSSMARK_REQUIRE_MOTO(moto);
  moto->reset();
  const Json ids = Json::parse(moto->run_python(SEED));

  auto run = drossmark::testing::scan_recording_lookups(
      ScheduleBlindEC2Instance(), *moto->gap_filled_session(), "us-east-1",
      core::ScanOptions{.scan_time = default_clock().now(), .account_id = "123456789012"});
  EXPECT_TRUE(run.lookups.empty());
  std::map<std::string, const Finding*> found;
  for (const auto& f : run.findings) found[f.resource_id] = &f;
  ASSERT_EQ(found.size(), 2u);
  ASSERT_TRUE(found.count(ids["untagged"]));
  ASSERT_TRUE(found.count(ids["tagged_24_7"]));
  const Finding& tagged = *found[ids["tagged_24_7"]];
  EXPECT_EQ(tagged.evidence["has_schedule_tags"], true);
  EXPECT_GE(tagged.evidence["offhours_running_ratio"].get<double>(), 0.9);
  EXPECT_FALSE(tagged.remediation->cli_script);  // another tag would change nothing

  // The untagged instance's script, run with the AWS CLI against the emulator.
  const std::string script = *found[ids["untagged"]]->remediation->cli_script;
  auto tagged_run = drossmark::testing::run_with_aws_cli(script, moto->url(), "");
  EXPECT_EQ(tagged_run.status, 0) << tagged_run.output;
  const std::string tag_query =
      "import boto3\n"
      "tags = boto3.client('ec2').describe_tags(Filters=[{'Name': 'resource-id', "
      "'Values': ['" +
      ids["untagged"].get<std::string>() +
      "']}])['Tags']\n"
      "print(sorted((t['Key'], t['Value']) for t in tags))\n";
  EXPECT_EQ(moto->run_python(tag_query), "[('Schedule', 'office-hours')]\n");
  // Run again, it finds the tag it set and changes nothing more.
  auto again = drossmark::testing::run_with_aws_cli(script, moto->url(), "");
  EXPECT_EQ(again.status, 1) << again.output;

  // The same script made for another account stops before it changes anything.
  Finding other = *found[ids["untagged"]];
  other.account_id = "444455556666";
  other.evidence = {{"avg_offhours_cpu_pct", 1.0}, {"avg_business_cpu_pct", 60.0}};
  const std::string foreign = *ScheduleBlindEC2Instance().generate_remediation(other).cli_script;
  moto->run_python("import boto3\nboto3.client('ec2').delete_tags(Resources=['" +
                   ids["untagged"].get<std::string>() + "'], Tags=[{'Key': 'Schedule'}])\n");
  auto refused = drossmark::testing::run_with_aws_cli(foreign, moto->url(), "");
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_EQ(moto->run_python(tag_query), "[]\n");
}

}  // namespace
}  // namespace drossmark::rules::schedule_blindness::schedule_blind_instance
