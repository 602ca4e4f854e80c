// The reference map over the wire, against the local AWS emulator, with the embedded table: an account
// where a group, an Elastic IP, a launch template (through an SSM parameter), an event rule and a trail
// name resources, and resources nothing names. Every source the emulator answers is read for real.
#include <gtest/gtest.h>

#include "drossmark/references/reference_map.hpp"
#include "drossmark/references/source_table.hpp"
#include "support/moto.hpp"

namespace drossmark::references {
namespace {

// The closing print is the only output, because the test parses everything the script writes to
// stdout as one JSON object. Generated ids travel through that object, while fixed names such as
// "nightly-report" and "trail-logs" are spelled out again in the test's rows, so renaming one here
// means changing it there too. The "public" template resolves an AWS-owned parameter and names no
// image of this account, so the image rows also check that such a value leaves nothing unread.
const char* SEED = R"PY(
import boto3, io, json, zipfile
ec2 = boto3.client("ec2")
asg = boto3.client("autoscaling")
vpc = ec2.create_vpc(CidrBlock="10.40.0.0/16")["Vpc"]["VpcId"]
subnet = ec2.create_subnet(VpcId=vpc, CidrBlock="10.40.1.0/24", AvailabilityZone="us-east-1a")["Subnet"]["SubnetId"]

def instance(name):
    return ec2.run_instances(ImageId="ami-12c6146b", InstanceType="t3.micro", MinCount=1, MaxCount=1, SubnetId=subnet,
        TagSpecifications=[{"ResourceType": "instance", "Tags": [{"Key": "Name", "Value": name}]}],
    )["Instances"][0]["InstanceId"]

golden = ec2.create_image(InstanceId=instance("builder"), Name="golden")["ImageId"]
stray = ec2.create_image(InstanceId=instance("builder-2"), Name="stray")["ImageId"]
boto3.client("ssm").put_parameter(Name="/golden/web", Value=golden, Type="String", DataType="aws:ec2:image")
template = ec2.create_launch_template(LaunchTemplateName="web",
    LaunchTemplateData={"ImageId": "resolve:ssm:/golden/web", "InstanceType": "t3.micro"})["LaunchTemplate"]["LaunchTemplateId"]
ec2.create_launch_template(LaunchTemplateName="public",
    LaunchTemplateData={"ImageId": "resolve:ssm:/aws/service/ami-amazon-linux-latest/al2023-ami-kernel-default-x86_64"})
asg.create_auto_scaling_group(AutoScalingGroupName="web-asg", MinSize=1, MaxSize=1, DesiredCapacity=1,
                              LaunchTemplate={"LaunchTemplateId": template, "Version": "1"},
                              VPCZoneIdentifier=subnet)
member = asg.describe_auto_scaling_groups()["AutoScalingGroups"][0]["Instances"][0]["InstanceId"]
with_eip = instance("bastion")
eip = ec2.allocate_address(Domain="vpc")["AllocationId"]
ec2.associate_address(AllocationId=eip, InstanceId=with_eip)
alone = instance("alone")

iam = boto3.client("iam")
role = iam.create_role(RoleName="fn", AssumeRolePolicyDocument="{}")["Role"]["Arn"]
buf = io.BytesIO()
with zipfile.ZipFile(buf, "w") as z:
    z.writestr("index.py", "def handler(e, c):\n    return 1\n")
lam = boto3.client("lambda")
target = lam.create_function(FunctionName="nightly-report", Runtime="python3.12", Role=role, Handler="index.handler",
                             Code={"ZipFile": buf.getvalue()})["FunctionArn"]
lam.create_function(FunctionName="idle-fn", Runtime="python3.12", Role=role, Handler="index.handler",
                    Code={"ZipFile": buf.getvalue()})
events = boto3.client("events")
events.put_rule(Name="nightly", ScheduleExpression="cron(0 2 * * ? *)")
events.put_targets(Rule="nightly", Targets=[{"Id": "1", "Arn": target}])

s3 = boto3.client("s3")
s3.create_bucket(Bucket="trail-logs")
s3.create_bucket(Bucket="nobody-uses-me")
boto3.client("cloudtrail").create_trail(Name="audit", S3BucketName="trail-logs")
print(json.dumps({"member": member, "with_eip": with_eip, "alone": alone, "golden": golden, "stray": stray}))
)PY";

// A single map answers for eleven candidates of six types, so the rows also check that sources
// read for one candidate serve the next without leaking references into its count.
TEST(ReferenceMapAgainstMoto, ReadsEverySourceOverTheWireAndJudgesEachCandidate) {
  DROSSMARK_REQUIRE_MOTO(moto);
  // The seed uses fixed names, so state left by an earlier test could make its create calls
  // collide or add references that the counts below don't expect.
  moto->reset();
  const Json ids = Json::parse(moto->run_python(SEED));
  auto session = moto->gap_filled_session();
  core::SharedReads reads;
  ReferenceMap map(*session, "123456789012", reads);
  // The Json is const, so operator[] can't insert a missing key: a key used here has to be one
  // that the script's last line prints.
  auto id = [&](const char* key) { return ids[key].get<std::string>(); };

  // The count covers every reference found, not only those that block. That is why it stands apart
  // from the verdict: one reference can go with NOT_USED.
  struct Row {
    Candidate candidate;
    Verdict verdict;
    std::size_t references;
  };
  // Each count follows from the seed. The group names its member once; "golden" is named by the
  // SSM parameter and by the "web" template, giving 2; the rule's target names "nightly-report"
  // and the trail names "trail-logs". The last two ids were never created: the map judges by what
  // the sources name and doesn't need the resource to exist.
  const std::vector<Row> rows = {
      {{.type = ResourceType::INSTANCE, .id = id("member")}, Verdict::USED, 1},
      {{.type = ResourceType::INSTANCE, .id = id("with_eip")}, Verdict::NOT_USED, 1},  // the address rides along
      {{.type = ResourceType::INSTANCE, .id = id("alone")}, Verdict::NOT_USED, 0},
      // The parameter holds it, and the template that resolves the parameter launches it.
      {{.type = ResourceType::IMAGE, .id = id("golden")}, Verdict::USED, 2},
      {{.type = ResourceType::IMAGE, .id = id("stray")}, Verdict::NOT_USED, 0},
      {{.type = ResourceType::FUNCTION, .id = "nightly-report"}, Verdict::USED, 1},
      {{.type = ResourceType::FUNCTION, .id = "idle-fn"}, Verdict::NOT_USED, 0},
      {{.type = ResourceType::BUCKET, .id = "trail-logs"}, Verdict::USED, 1},
      {{.type = ResourceType::BUCKET, .id = "nobody-uses-me"}, Verdict::NOT_USED, 0},
      {{.type = ResourceType::LOG_GROUP, .id = "/nothing/here"}, Verdict::NOT_USED, 0},
      {{.type = ResourceType::SECURITY_GROUP, .id = "sg-0123456789abcdef0"}, Verdict::NOT_USED, 0},
  };
  for (const auto& row : rows) {
    const Usage u = map.usage("us-east-1", row.candidate);
    EXPECT_EQ(u.verdict(), row.verdict) << row.candidate.id << " " << ::testing::PrintToString(u.unread_texts());
    // The message prints blocking and owner texts separately, so a wrong count shows which kind of
    // reference is missing or extra.
    EXPECT_EQ(u.references.size(), row.references)
        << row.candidate.id << " " << ::testing::PrintToString(u.blocking_texts())
        << ::testing::PrintToString(u.owner_texts());
    // A failed read could hide a reference, so a count of 0 proves something only when nothing was
    // left unread. This holds for the USED rows too, where a found reference would otherwise mask
    // a failed read.
    EXPECT_EQ(u.unread_texts(), std::vector<std::string>{}) << row.candidate.id;
  }
}

// A read asked of the account by its id in the request's path (/accounts/{AwsAccountId}/data-sources):
// the table's stand-in is replaced by the scanned account's id on the wire, and the answer is read.
TEST(ReferenceMapAgainstMoto, AReadAskedOfTheAccountByItsIdIsMadeWithTheScannedAccountsId) {
  DROSSMARK_REQUIRE_MOTO(moto);
  moto->reset();
  // The data source's id, "reports", reappears in the ARN checked below, and "reports-db" is the
  // database the field path has to reach. The two differ so that the referrer and the named
  // resource can't be confused.
  moto->run_python(R"PY(
import boto3
boto3.client("quicksight").create_data_source(
    AwsAccountId="123456789012", DataSourceId="reports", Name="reports", Type="MYSQL",
    DataSourceParameters={"RdsParameters": {"InstanceId": "reports-db", "Database": "sales"}})
)PY");
  // A table with one source replaces the embedded one, so both verdicts below rest on this single
  // QuickSight read.
  const auto table = std::make_shared<const SourceTable>(SourceTable::parse_text(R"({"sources": [
    {"service": "quicksight", "operation": "ListDataSources", "input": {"AwsAccountId": "${account_id}"},
     "referrer": "DataSources[].Arn",
     "fields": [{"path": "DataSources[].DataSourceParameters.RdsParameters.InstanceId", "types": ["database"],
                 "kind": "name"}]}]})"));
  auto session = moto->session();
  core::SharedReads reads;
  const ReferenceMap map(*session, "123456789012", reads, table);
  const Usage used = map.usage("us-east-1", {.type = ResourceType::DATABASE, .id = "reports-db"});
  EXPECT_EQ(used.verdict(), Verdict::USED) << ::testing::PrintToString(used.unread_texts());
  // An assertion that stops the test, since the next check indexes the first element.
  ASSERT_EQ(used.references.size(), 1u);
  // Only the tail of the ARN is compared. It shows that the referrer was taken from
  // DataSources[].Arn and not from the database's name.
  EXPECT_NE(used.references[0].resource.find(":datasource/reports"), std::string::npos)
      << used.references[0].resource;
  // The counterpart on the same map: a read that had failed would give UNKNOWN, so NOT_USED shows
  // that the listing was answered and simply doesn't name this database.
  const Usage idle = map.usage("us-east-1", {.type = ResourceType::DATABASE, .id = "idle-db"});
  EXPECT_EQ(idle.verdict(), Verdict::NOT_USED) << ::testing::PrintToString(idle.unread_texts());
}

}  // namespace
}  // namespace drossmark::references
