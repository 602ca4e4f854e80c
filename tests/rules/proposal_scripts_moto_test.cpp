// The proposals that change EC2, load balancing, log and registry resources, run for real with the
// installed AWS CLI against the local AWS emulator on a seeded account: in the finding's account the
// waste resource changes and its neighbour of the same kind does not; made for another account, the
// same script stops having changed nothing; an instance the new type could not run, or one its owner
// tagged to keep since the scan, is not touched. (The idle deletions of functions, log groups, tables and
// endpoints, the bucket removal, the rightsizing and the schedule tag have their own emulator tests.)
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "drossmark/core/schemas.hpp"
#include "drossmark/rules/registry.hpp"
#include "support/moto.hpp"
#include "support/script_runs.hpp"

namespace drossmark::rules {
namespace {
using core::schemas::Finding;
using core::schemas::Remediation;

// The foreign and own scripts of a case are generated from this value and OTHER_ACCOUNT. A finding
// made with this one matches the account the AWS CLI reports under the emulator, so its script can
// go past its account check and reach the change under test.
constexpr const char* EMULATOR_ACCOUNT = "123456789012";  // what the emulator's STS answers
// Must differ from EMULATOR_ACCOUNT, or the scripts built for another account would match the
// emulator and make their changes. The first test also looks for this number in the refusal
// output, so it should not turn up there for another reason.
constexpr const char* OTHER_ACCOUNT = "999999999999";

// Two of every kind: the waste one ("w_...") and its neighbour ("k_..."). Prints the ids as JSON.
const char* const SEED = R"PY(
import boto3, json
ec2 = boto3.client("ec2")
image = "ami-12c6146b"
vpc = ec2.create_vpc(CidrBlock="10.0.0.0/16")["Vpc"]["VpcId"]
subnet = ec2.create_subnet(VpcId=vpc, CidrBlock="10.0.1.0/24", AvailabilityZone="us-east-1a")["Subnet"]["SubnetId"]
subnet2 = ec2.create_subnet(VpcId=vpc, CidrBlock="10.0.2.0/24", AvailabilityZone="us-east-1b")["Subnet"]["SubnetId"]
ids = {}
def instance(kind):
    return ec2.run_instances(ImageId=image, MinCount=1, MaxCount=1, InstanceType=kind,
                             SubnetId=subnet)["Instances"][0]["InstanceId"]
for p in ("w", "k"):
    ids[p + "_idle"] = instance("t3.micro")
    ec2.stop_instances(InstanceIds=[ids[p + "_idle"]])
    ids[p + "_old"] = instance("m4.large")
    # ENA support enabled, as m6i requires (the emulator's instances never report it by themselves)
    ec2.modify_instance_attribute(InstanceId=ids[p + "_old"], Attribute="enaSupport", Value="true")
    ids[p + "_vol"] = ec2.create_volume(Size=100, VolumeType="gp2", AvailabilityZone="us-east-1a")["VolumeId"]
    ids[p + "_snap"] = ec2.create_snapshot(VolumeId=ids[p + "_vol"])["SnapshotId"]
    ids[p + "_sg"] = ec2.create_security_group(GroupName=p + "-unused", Description="unused", VpcId=vpc)["GroupId"]
    ids[p + "_ami"] = ec2.create_image(InstanceId=ids[p + "_old"], Name=p + "-image")["ImageId"]
    ids[p + "_ami_snaps"] = [m["Ebs"]["SnapshotId"] for m in
                             ec2.describe_images(ImageIds=[ids[p + "_ami"]])["Images"][0]["BlockDeviceMappings"]
                             if "Ebs" in m and "SnapshotId" in m["Ebs"]]
    ids[p + "_eip"] = ec2.allocate_address(Domain="vpc")["AllocationId"]
    ids[p + "_nat"] = ec2.create_nat_gateway(SubnetId=subnet, AllocationId=ids[p + "_eip"])["NatGateway"]["NatGatewayId"]
    elb = boto3.client("elbv2")
    ids[p + "_lb"] = elb.create_load_balancer(
        Name=p + "-front", Subnets=[subnet, subnet2], Type="application")["LoadBalancers"][0]["LoadBalancerArn"]
    group = elb.create_target_group(Name=p + "-targets", Protocol="HTTP", Port=80, VpcId=vpc)["TargetGroups"][0]
    elb.create_listener(LoadBalancerArn=ids[p + "_lb"], Protocol="HTTP", Port=80,
                        DefaultActions=[{"Type": "forward", "TargetGroupArn": group["TargetGroupArn"]}])
    boto3.client("logs").create_log_group(logGroupName="/" + p + "/no-retention")
    boto3.client("ecr").create_repository(repositoryName=p + "-images")
# The gp2 volumes are in use, as the type change expects, on the instance no script touches.
for p, device in (("w", "/dev/sdf"), ("k", "/dev/sdg")):
    ec2.attach_volume(VolumeId=ids[p + "_vol"], InstanceId=ids["k_old"], Device=device)
print(json.dumps(ids))
)PY";

// What the checks look at, per resource, as one JSON object.
const char* const STATE = R"PY(
import boto3, json
ids = json.loads(IDS)
ec2 = boto3.client("ec2")
out = {}
def gone(call):
    try:
        call()
        return False
    except Exception:
        return True
for p in ("w", "k"):
    for key in ("_idle", "_old"):
        r = ec2.describe_instances(InstanceIds=[ids[p + key]])["Reservations"][0]["Instances"][0]
        out[p + key] = r["State"]["Name"] + " " + r["InstanceType"]
    out[p + "_vol"] = ec2.describe_volumes(VolumeIds=[ids[p + "_vol"]])["Volumes"][0]["VolumeType"]
    out[p + "_snap"] = "gone" if gone(lambda: ec2.describe_snapshots(SnapshotIds=[ids[p + "_snap"]])) else "there"
    out[p + "_sg"] = "gone" if gone(lambda: ec2.describe_security_groups(GroupIds=[ids[p + "_sg"]])) else "there"
    images = ec2.describe_images(Owners=["self"])["Images"]
    out[p + "_ami"] = "there" if any(i["ImageId"] == ids[p + "_ami"] for i in images) else "gone"
    snaps = {s["SnapshotId"] for s in ec2.describe_snapshots(OwnerIds=["self"])["Snapshots"]}
    out[p + "_ami_snaps"] = "there" if all(s in snaps for s in ids[p + "_ami_snaps"]) else "gone"
    nat = ec2.describe_nat_gateways(NatGatewayIds=[ids[p + "_nat"]])["NatGateways"]
    out[p + "_nat"] = nat[0]["State"] if nat else "gone"
    eips = [a.get("AllocationId") for a in ec2.describe_addresses()["Addresses"]]
    out[p + "_eip"] = "there" if ids[p + "_eip"] in eips else "gone"
    lbs = [l["LoadBalancerArn"] for l in boto3.client("elbv2").describe_load_balancers()["LoadBalancers"]]
    out[p + "_lb"] = "there" if ids[p + "_lb"] in lbs else "gone"
    group = boto3.client("logs").describe_log_groups(logGroupNamePrefix="/" + p + "/no-retention")["logGroups"][0]
    out[p + "_logs"] = str(group.get("retentionInDays", "none"))
    ecr = boto3.client("ecr")
    out[p + "_ecr"] = "none" if gone(lambda: ecr.get_lifecycle_policy(repositoryName=p + "-images")) else "policy"
print(json.dumps(out, sort_keys=True))
)PY";

// One proposal to generate and run. run_all pairs scripts[i] with cases[i], so a list of scripts
// must be built in the same order as its cases. The tests that check a single instance reuse the
// type just to feed finding(), and leave changed empty.
struct Case {
  std::string name;
  std::string rule_id;
  std::string resource_id;
  // Takes the place of what a scan would have recorded. The values have to agree with the seeded
  // resource: the older-generation case says m4.large because w_old is launched as m4.large.
  Json evidence;
  std::vector<std::string> changed;  // the state keys ("w_..." names) the script changes
  // Standard answers for the script's prompts, one per line. A case that leaves this out gets a
  // single YES; the NAT gateway case overrides it with YES and then RELEASE, because its expected
  // changes include the address as well as the gateway.
  std::string input = "YES\n";
};

// Builds the finding a rule turns into a script. The account is a separate argument so that one
// case can give two findings that differ in nothing else, which ties a difference in behaviour to
// the account. The region is fixed to us-east-1, where the seeds place their subnets, volumes and
// instances.
Finding finding(const Case& c, const std::string& account) {
  return Finding{.tenant_id = "test-tenant",
                 .account_id = account,
                 .region = "us-east-1",
                 .resource_id = c.resource_id,
                 .rule_id = c.rule_id,
                 .evidence = c.evidence};
}

// Starts one thread per script and returns the results in the order of the scripts, whichever
// finishes first. There must be at least as many cases as scripts, since cases[i] supplies the
// input for scripts[i]. The scripts run at the same time, so no case may depend on what another
// one changes.
std::vector<drossmark::testing::ScriptRun> run_all(const std::vector<std::string>& scripts,
                                                   const std::vector<Case>& cases, const std::string& url) {
  std::vector<std::future<drossmark::testing::ScriptRun>> runs;
  // The index is captured by value because the loop goes on changing it while earlier threads run.
  // The scripts, cases and url are captured by reference, which holds because every future is
  // waited for before the function returns; that also covers a url passed as a temporary.
  for (std::size_t i = 0; i < scripts.size(); ++i)
    runs.push_back(std::async(std::launch::async, [&, i] {
      return drossmark::testing::run_with_aws_cli(scripts[i], url, cases[i].input);
    }));
  std::vector<drossmark::testing::ScriptRun> out;
  // get() blocks until that run ends and rethrows an exception from its thread. Collecting by
  // position keeps out[i] matched to cases[i].
  for (auto& run : runs) out.push_back(run.get());
  return out;
}

TEST(ProposalScriptsAgainstMoto, WasteChangesNeighboursStayAndAnotherAccountChangesNothing) {
  DROSSMARK_REQUIRE_MOTO(moto);
  // A machine without the CLI reports the test as skipped rather than failed, since the generated
  // scripts have nothing to call there.
  if (!drossmark::testing::aws_cli_installed()) GTEST_SKIP() << "the AWS CLI is not installed";
  // The seed uses fixed names such as w-front and w-images, so it needs an emulator that holds
  // nothing from an earlier test; leftovers with the same names could make the seeding fail or
  // blur the state compared later.
  moto->reset();
  // Ids are assigned by the emulator and differ from run to run, so the seed prints them and the
  // cases look them up by key. Names chosen by the seed, such as /w/no-retention, are written
  // directly in the cases instead.
  const Json ids = Json::parse(moto->run_python(SEED));
  // STATE reads a Python variable IDS that it does not define, so the assignment is put in front
  // of it on each call. Each call queries the emulator afresh, which lets the test take the same
  // snapshot before, between and after the runs.
  auto state = [&] { return Json::parse(moto->run_python("IDS = '''" + ids.dump() + "'''\n" + STATE)); };
  auto id = [&](const char* key) { return ids.at(key).get<std::string>(); };

  // Each case acts on a w_ resource of its own, which is what lets them run side by side. The keys
  // in changed must be ones STATE prints. Where one script changes two things both are listed: the
  // image case names w_ami and w_ami_snaps, and an image removed without its snapshots would fail
  // on the second key.
  const std::vector<Case> cases = {
      {"stopped instance terminated after its image",
       "AWS-EC2-001",
       id("w_idle"),
       {{"days_stopped", 40}, {"total_volume_gb", 8}},
       {"w_idle"}},
      {"older generation moved to its successor",
       "AWS-EC2-004",
       id("w_old"),
       {{"current_instance_type", "m4.large"},
        {"recommended_family", "m6i"},
        {"recommended_instance_type", "m6i.large"}},
       {"w_old"}},
      {"gp2 volume made gp3",
       "AWS-EBS-002",
       id("w_vol"),
       {{"volume_type", "gp2"},
        {"recommended_type", "gp3"},
        {"recommended_iops", 3000},
        {"recommended_throughput_mibps", 125}},
       {"w_vol"}},
      {"orphan snapshot deleted", "AWS-SNAP-001", id("w_snap"), Json::object(), {"w_snap"}},
      {"unused image deregistered with its snapshots",
       "AWS-AMI-001",
       id("w_ami"),
       {{"snapshot_count", ids.at("w_ami_snaps").size()}, {"snapshot_ids", ids.at("w_ami_snaps")}},
       {"w_ami", "w_ami_snaps"}},
      {"unused security group deleted", "AWS-SG-001", id("w_sg"), Json::object(), {"w_sg"}},
      {"dormant NAT gateway deleted and its address released",
       "AWS-NGW-001",
       id("w_nat"),
       {{"route_tables_referencing", 0},
        {"route_table_ids", Json::array()},
        {"allocation_ids", Json::array({id("w_eip")})}},
       {"w_nat", "w_eip"},
       "YES\nRELEASE\n"},
      {"dormant load balancer deleted",
       "AWS-ELB-001",
       id("w_lb"),
       {{"lb_name", "w-front"}, {"lb_type", "application"}},
       {"w_lb"}},
      {"log group given a retention", "AWS-CWL-002", "/w/no-retention", Json::object(), {"w_logs"}},
      {"registry given a lifecycle policy",
       "AWS-ECR-001",
       "w-images",
       {{"repository_name", "w-images"}},
       {"w_ecr"}},
  };
  std::vector<std::string> foreign, own;
  // Both scripts of a case are generated before anything runs, so they describe the same seeded
  // account. Each pass appends exactly one script to each list or ends the test, which keeps
  // foreign[i] and own[i] lined up with cases[i].
  for (const auto& c : cases) {
    auto rule = registry::find_rule(c.rule_id);
    ASSERT_TRUE(rule) << c.rule_id;
    const Remediation elsewhere = rule->generate_remediation(finding(c, OTHER_ACCOUNT));
    const Remediation here = rule->generate_remediation(finding(c, EMULATOR_ACCOUNT));
    // An assertion rather than an expectation, because the optionals are dereferenced just below
    // and a skipped entry would shift the later scripts against their cases.
    ASSERT_TRUE(elsewhere.cli_script && here.cli_script) << c.name;
    foreign.push_back(*elsewhere.cli_script);
    own.push_back(*here.cli_script);
  }
  const Json before = state();

  // The foreign scripts run first, while the waste resources still exist unchanged. After the own
  // scripts, a refusal would prove little: a missing snapshot, for example, could also make the
  // script fail. The same input is given, so a missing confirmation does not explain the stop.
  const auto refused = run_all(foreign, cases, moto->url());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name + " (another account)");
    EXPECT_NE(refused[i].status, 0) << refused[i].output;
    // A non-zero status could come from any error. Finding the other account's number in the
    // output ties the stop to the account mismatch.
    EXPECT_NE(refused[i].output.find(OTHER_ACCOUNT), std::string::npos) << refused[i].output;
  }
  // Compares the whole state, neighbours included, so a partial change by one of the refused
  // scripts shows up even though its exit status looked right.
  EXPECT_EQ(state(), before) << "a script made for another account changed something";

  const auto done = run_all(own, cases, moto->url());
  const Json after = state();
  // Starts as a copy of the old state and takes the new value for the keys a case claims. Take
  // w_old and k_old, both "running m4.large" at first: if w_old becomes "running m6i.large", that
  // value is copied in, while k_old keeps the old text in expected and must still match it in
  // after.
  Json expected = before;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(done[i].status, 0) << done[i].output;
    for (const auto& key : cases[i].changed) {
      // This check is needed because the copy on the next line accepts whatever value is there
      // now. Without it, a script that exits with 0 and does nothing would pass the final
      // comparison.
      EXPECT_NE(after.at(key), before.at(key)) << key << "\n" << done[i].output;
      expected[key] = after.at(key);
    }
  }
  // Every neighbour, and everything the scripts were not about, is as it was.
  EXPECT_EQ(after, expected);
}

// An owner may tag a resource to keep it after the scan: each script that removes or changes one reads
// its tags with the AWS CLI right before it acts, and stops, changing nothing and naming the tag, on an
// exemption, or on a parking tag where the change removes something (deleted logs, expired images and
// upload parts, a deletion, a smaller class or fewer tasks).
TEST(ProposalScriptsAgainstMoto, EveryChangeStopsOnAKeepingTagPutOnSinceTheScan) {
  DROSSMARK_REQUIRE_MOTO(moto);
  if (!drossmark::testing::aws_cli_installed()) GTEST_SKIP() << "the AWS CLI is not installed";
  moto->reset();
  // Each resource gets its tag at creation, while the findings below carry none, which gives the
  // same picture as a tag added after a scan. The volume is attached to an instance, so it is in
  // use as a gp2 volume normally is when its type is changed.
  const Json ids = Json::parse(moto->run_python(R"PY(
import boto3, json
out = {}
logs = boto3.client("logs")
logs.create_log_group(logGroupName="/kept/no-retention", tags={"do-not-delete": "true"})
logs.create_log_group(logGroupName="/kept/idle", tags={"drossmark:exempt": "2099-12-31"})
boto3.client("ecr").create_repository(repositoryName="kept-images", tags=[{"Key": "backup", "Value": "aws"}])
s3 = boto3.client("s3")
s3.create_bucket(Bucket="kept-uploads")
s3.put_bucket_tagging(Bucket="kept-uploads", Tagging={"TagSet": [{"Key": "drossmark:parked", "Value": "yes"}]})
rds = boto3.client("rds")
for name, key, value in (("kept-db", "do-not-delete", "1"), ("exempt-db", "drossmark:exempt", "2099-12-31")):
    rds.create_db_instance(DBInstanceIdentifier=name, DBInstanceClass="db.m4.xlarge", Engine="mysql",
                           MasterUsername="admin", MasterUserPassword="secret123", AllocatedStorage=20,
                           Tags=[{"Key": key, "Value": value}])
ec2 = boto3.client("ec2")
out["volume"] = ec2.create_volume(Size=100, VolumeType="gp2", AvailabilityZone="us-east-1a",
    TagSpecifications=[{"ResourceType": "volume", "Tags": [{"Key": "drossmark:exempt", "Value": "2099-12-31"}]}])["VolumeId"]
i = ec2.run_instances(ImageId="ami-12c6146b", MinCount=1, MaxCount=1, InstanceType="t3.micro",
                      Placement={"AvailabilityZone": "us-east-1a"})["Instances"][0]["InstanceId"]
ec2.attach_volume(VolumeId=out["volume"], InstanceId=i, Device="/dev/sdf")
ecs = boto3.client("ecs")
ecs.create_cluster(clusterName="c1")
ecs.register_task_definition(family="web", containerDefinitions=[{"name": "web", "image": "nginx", "memory": 128}])
ecs.create_service(cluster="c1", serviceName="web", taskDefinition="web", desiredCount=2,
                   tags=[{"key": "backup", "value": "true"}])
print(json.dumps(out))
)PY"));
  // Records traces of a change as well as the end result: pending database values catch a new
  // class that is scheduled but not applied, and the count of volume modifications catches a
  // request whatever type is shown. Only tagged volumes are listed, which leaves out the
  // instance's own untagged root volume. A deleted log group simply drops out of its list.
  const char* const STATE_OF_KEPT = R"PY(
import boto3, json
out = {}
logs = boto3.client("logs")
out["logs"] = sorted((g["logGroupName"], g.get("retentionInDays", 0)) for g in logs.describe_log_groups(logGroupNamePrefix="/kept/")["logGroups"])
try:
    boto3.client("ecr").get_lifecycle_policy(repositoryName="kept-images")
    out["ecr"] = "policy"
except Exception:
    out["ecr"] = "none"
try:
    boto3.client("s3").get_bucket_lifecycle_configuration(Bucket="kept-uploads")
    out["s3"] = "rules"
except Exception:
    out["s3"] = "none"
out["db"] = sorted((d["DBInstanceIdentifier"], d["DBInstanceClass"], json.dumps(d.get("PendingModifiedValues", {}), sort_keys=True))
                   for d in boto3.client("rds").describe_db_instances()["DBInstances"])
out["volume"] = [(v["VolumeType"], len(boto3.client("ec2").describe_volumes_modifications(VolumeIds=[v["VolumeId"]]).get("VolumesModifications", [])))
                 for v in boto3.client("ec2").describe_volumes()["Volumes"] if v.get("Tags")]
out["scaling"] = len(boto3.client("application-autoscaling").describe_scalable_targets(ServiceNamespace="ecs")["ScalableTargets"])
print(json.dumps(out, sort_keys=True))
)PY";
  struct Kept {
    std::string name, rule_id, resource_id;
    Json evidence;
    // The message up to the tag and its value. The loop adds "; nothing was changed." to it, so
    // the wording shared by every script is checked in one place.
    std::string said;
  };
  // The tags mix the two kinds, exemption and parking, over the different services, and each
  // expected message names the exact key and value set in the seed. A change to a tag there must
  // be made here too.
  const std::vector<Kept> kept = {
      {"retention on a parked log group", "AWS-CWL-002", "/kept/no-retention", Json::object(),
       "Log group /kept/no-retention is kept by its tag do-not-delete=true"},
      {"deletion of an exempted log group", "AWS-CWL-001", "/kept/idle", Json::object(),
       "Log group /kept/idle is kept by its tag drossmark:exempt=2099-12-31"},
      {"expiry in a parked repository", "AWS-ECR-001", "kept-images", {{"repository_name", "kept-images"}},
       "Repository kept-images is kept by its tag backup=aws"},
      {"upload expiry in a parked bucket", "AWS-S3-003", "kept-uploads",
       {{"stale_upload_count", 2}, {"existing_lifecycle_rules", 0}},
       "Bucket kept-uploads is kept by its tag drossmark:parked=yes"},
      {"a smaller class for a parked database", "AWS-RDS-001", "kept-db",
       {{"db_instance_class", "db.m4.xlarge"}, {"recommended_instance_class", "db.m4.large"}, {"db_engine", "mysql"}},
       "RDS kept-db is kept by its tag do-not-delete=1"},
      {"a newer class for an exempted database", "AWS-RDS-002", "exempt-db",
       {{"current_instance_class", "db.m4.xlarge"}, {"recommended_instance_class", "db.m6i.xlarge"}},
       "RDS exempt-db is kept by its tag drossmark:exempt=2099-12-31"},
      {"a new type for an exempted volume", "AWS-EBS-002", ids["volume"],
       {{"volume_type", "gp2"}, {"recommended_type", "gp3"}},
       "Volume " + ids["volume"].get<std::string>() + " is kept by its tag drossmark:exempt=2099-12-31"},
      {"scaling for a parked service", "AWS-ECS-001", "web",
       {{"cluster_name", "c1"}, {"service_name", "web"}, {"desired_count", 2}},
       "ECS service web is kept by its tag backup=true"},
  };
  // Taken before the first script starts, since the runs launched below overlap with the rest of
  // the loop.
  const Json before = Json::parse(moto->run_python(STATE_OF_KEPT));
  std::vector<std::future<drossmark::testing::ScriptRun>> runs;
  for (const auto& k : kept) {
    // A throwaway case, needed because finding() takes one. Its changed list is empty and its
    // default input is not used; the answers are passed to the run directly.
    const Case c{k.name, k.rule_id, k.resource_id, k.evidence, {}};
    const Remediation r = registry::find_rule(k.rule_id)->generate_remediation(finding(c, EMULATOR_ACCOUNT));
    // The test goes on when a script is missing, and value_or then hands an empty one to the run.
    // A future is still added for that entry, so runs[i] stays matched to kept[i].
    EXPECT_TRUE(r.cli_script) << k.name;
    // Script and url are copied into the closure because the remediation is local to this pass of
    // the loop and is gone before the thread may have read it.
    runs.push_back(std::async(std::launch::async, [script = r.cli_script.value_or(""), url = moto->url()] {
      // Several YES lines, so that a script that wrongly reached its prompts would be confirmed
      // and make its change. A stop can then not be put down to a missing answer.
      return drossmark::testing::run_with_aws_cli(script, url, "YES\nYES\nYES\n");
    }));
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    SCOPED_TRACE(kept[i].name);
    const auto run = runs[i].get();
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find(kept[i].said + "; nothing was changed."), std::string::npos) << run.output;
  }
  // By now get() has returned for each run, so no script is still at work when the state is read
  // again.
  EXPECT_EQ(Json::parse(moto->run_python(STATE_OF_KEPT)), before);
}

// An instance's type and state as the emulator has them now ("m4.large running").
std::string type_and_state(drossmark::testing::MotoServer& moto, const std::string& id) {
  // Asks the emulator through the C++ client instead of the AWS CLI, so the check does not go
  // through the tool the scripts use. A single id is requested, which is why the first reservation
  // and its first instance are enough.
  const Json out =
      moto.session()->client("ec2", "us-east-1")->call("DescribeInstances", {{"InstanceIds", Json::array({id})}});
  const Json& i = out["Reservations"][0]["Instances"][0];
  // Type first and then state, the reverse of the order STATE prints, so strings from the two are
  // not interchangeable.
  return i["InstanceType"].get<std::string>() + " " + i["State"]["Name"].get<std::string>();
}

// m6i requires ENA: an m4 instance without ENA support would not start on it, so the older-generation
// proposal refuses before it stops anything, saying why, and the instance keeps running on its type.
TEST(ProposalScriptsAgainstMoto, ATypeChangeTheInstanceCannotRunIsRefusedBeforeItStops) {
  DROSSMARK_REQUIRE_MOTO(moto);
  if (!drossmark::testing::aws_cli_installed()) GTEST_SKIP() << "the AWS CLI is not installed";
  moto->reset();
  // ENA support is left unset here, unlike in the other seeds; that is the condition under test.
  // The id is printed with end="" because the output is used as it stands: a trailing newline
  // would become part of the resource id and of the expected message.
  const std::string id = moto->run_python(R"PY(
import boto3
ec2 = boto3.client("ec2")
print(ec2.run_instances(ImageId="ami-12c6146b", MinCount=1, MaxCount=1, InstanceType="m4.large",
                        Placement={"AvailabilityZone": "us-east-1a"})["Instances"][0]["InstanceId"], end="")
)PY");
  const Case c{"older generation without ENA",
               "AWS-EC2-004",
               id,
               {{"current_instance_type", "m4.large"},
                {"recommended_family", "m6i"},
                {"recommended_instance_type", "m6i.large"}},
               {}};
  const Remediation r = registry::find_rule(c.rule_id)->generate_remediation(finding(c, EMULATOR_ACCOUNT));
  ASSERT_TRUE(r.cli_script);
  const auto run = drossmark::testing::run_with_aws_cli(*r.cli_script, moto->url());
  EXPECT_EQ(run.status, 1) << run.output;
  // Both types and the reason are matched, so a script that stops with status 1 for another cause,
  // such as a tag or the account, does not pass.
  EXPECT_NE(run.output.find("Not changing " + id + " from m4.large to m6i.large: m6i.large requires ENA"),
            std::string::npos)
      << run.output;
  // The state matters as much as the type: a script that stopped the instance first and refused
  // afterwards would leave "m4.large stopped".
  EXPECT_EQ(type_and_state(*moto, id), "m4.large running");
}

// m3.large has an instance-store volume, which the stop erases: the older-generation proposal names it
// and stops nothing unless the operator types ERASE; then the move goes ahead. What the type has is read
// from the account (DescribeInstanceTypes), as on AWS.
TEST(ProposalScriptsAgainstMoto, AStopThatErasesInstanceStoreWaitsForItsConfirmation) {
  DROSSMARK_REQUIRE_MOTO(moto);
  if (!drossmark::testing::aws_cli_installed()) GTEST_SKIP() << "the AWS CLI is not installed";
  moto->reset();
  // ENA support is switched on so that the ENA refusal does not come first and hide the
  // instance-store question.
  const std::string id = moto->run_python(R"PY(
import boto3
ec2 = boto3.client("ec2")
i = ec2.run_instances(ImageId="ami-12c6146b", MinCount=1, MaxCount=1, InstanceType="m3.large",
                      Placement={"AvailabilityZone": "us-east-1a"})["Instances"][0]["InstanceId"]
ec2.modify_instance_attribute(InstanceId=i, Attribute="enaSupport", Value="true")
print(i, end="")
)PY");
  const Case c{"older generation with instance store",
               "AWS-EC2-004",
               id,
               {{"current_instance_type", "m3.large"},
                {"recommended_family", "m6i"},
                {"recommended_instance_type", "m6i.large"}},
               {}};
  const Remediation r = registry::find_rule(c.rule_id)->generate_remediation(finding(c, EMULATOR_ACCOUNT));
  ASSERT_TRUE(r.cli_script);
  // Ends at the instance id, so the wording after it is free to change. The size in brackets is
  // not in the evidence passed to the rule, so the script has to find it out itself.
  const std::string warned = "WARNING: m3.large has instance-store volumes (1 x 32 GB ssd). Stopping " + id;

  // Plain YES answers must not count as consent to losing data. The order of the two runs matters:
  // this one has to leave the instance as it was, because the next uses the same instance.
  const auto refused = drossmark::testing::run_with_aws_cli(*r.cli_script, moto->url(), "YES\nYES\n");
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_NE(refused.output.find(warned), std::string::npos) << refused.output;
  EXPECT_NE(refused.output.find("and that loss was not confirmed"), std::string::npos) << refused.output;
  EXPECT_EQ(type_and_state(*moto, id), "m3.large running");

  // The very same script with ERASE as its first answer. The warning is expected again, so
  // confirming the loss does not silence it.
  const auto moved = drossmark::testing::run_with_aws_cli(*r.cli_script, moto->url(), "ERASE\nYES\n");
  EXPECT_EQ(moved.status, 0) << moved.output;
  EXPECT_NE(moved.output.find(warned), std::string::npos) << moved.output;
  EXPECT_EQ(type_and_state(*moto, id), "m6i.large running");
}

// An owner may tag an instance to keep it after the scan: the type change reads the instance's own tags
// right before it stops anything. An exemption tag stops it; a parking tag stops the rightsizing, whose
// scan keeps parked instances out, but not the older-generation move, whose scan reports them. Once the
// exemption tag is gone the same script goes ahead.
TEST(ProposalScriptsAgainstMoto, ATypeChangeStopsOnAKeepingTagPutOnSinceTheScan) {
  DROSSMARK_REQUIRE_MOTO(moto);
  if (!drossmark::testing::aws_cli_installed()) GTEST_SKIP() << "the AWS CLI is not installed";
  moto->reset();
  // Three instances, one per combination of tag and proposal. ENA support is set on each, so the
  // tag is what decides the outcome for the two that must be refused.
  const Json ids = Json::parse(moto->run_python(R"PY(
import boto3, json
ec2 = boto3.client("ec2")
def instance(kind, key, value):
    i = ec2.run_instances(ImageId="ami-12c6146b", MinCount=1, MaxCount=1, InstanceType=kind,
                          Placement={"AvailabilityZone": "us-east-1a"},
                          TagSpecifications=[{"ResourceType": "instance",
                                              "Tags": [{"Key": key, "Value": value}]}])["Instances"][0]["InstanceId"]
    ec2.modify_instance_attribute(InstanceId=i, Attribute="enaSupport", Value="true")
    return i
print(json.dumps({"exempt_old": instance("m4.large", "drossmark:exempt", "2099-12-31"),
                  "parked_big": instance("m5.xlarge", "backup", "true"),
                  "parked_old": instance("m4.large", "backup", "true")}))
)PY"));
  auto id = [&](const char* key) { return ids.at(key).get<std::string>(); };
  const Json older = {{"current_instance_type", "m4.large"},
                      {"recommended_family", "m6i"},
                      {"recommended_instance_type", "m6i.large"}};
  const Json smaller = {
      {"instance_type", "m5.xlarge"}, {"recommended_instance_type", "m5.large"}, {"avg_cpu_pct", 2.5}};
  // The findings carry no tags: the scan saw none.
  auto script = [&](const char* rule, const char* key, const Json& evidence) {
    const Case c{key, rule, id(key), evidence, {}};
    const Remediation r = registry::find_rule(rule)->generate_remediation(finding(c, EMULATOR_ACCOUNT));
    EXPECT_TRUE(r.cli_script) << rule;
    return r.cli_script.value_or("");
  };
  const std::string exempt_old = script("AWS-EC2-004", "exempt_old", older);
  const std::string parked_big = script("AWS-EC2-002", "parked_big", smaller);
  const std::string parked_old = script("AWS-EC2-004", "parked_old", older);

  struct Run {
    std::string name;
    // A reference, so the script strings above must outlive the table. exempt_old is also needed
    // after the loop, when the same text is run a second time.
    const std::string& script;
    std::string instance;
    int status;
    std::string said;
    std::string after;
  };
  // The last two rows carry the same tag, backup=true, so their different outcomes, 1 and 0, come
  // from the proposal and not from the tag. The after column gives the type and state expected
  // once that run has ended.
  const Run runs[] = {
      {"an exemption tag", exempt_old, id("exempt_old"), 1,
       "Instance " + id("exempt_old") +
           " is kept by its tag drossmark:exempt=2099-12-31; nothing was changed.",
       "m4.large running"},
      {"a parking tag, where the scan honours parking", parked_big, id("parked_big"), 1,
       "Instance " + id("parked_big") + " is kept by its tag backup=true; nothing was changed.",
       "m5.xlarge running"},
      {"a parking tag, where the scan reports parked instances", parked_old, id("parked_old"), 0,
       "changed to m6i.large, started and passing its status checks", "m6i.large running"},
  };
  // Each on an instance of its own: run side by side.
  std::vector<std::future<drossmark::testing::ScriptRun>> started;
  // Capturing by reference works here because r refers to an element of runs, an array that lives
  // until the test ends, and not to something made anew in each pass.
  for (const auto& r : runs)
    started.push_back(std::async(
        std::launch::async, [&] { return drossmark::testing::run_with_aws_cli(r.script, moto->url()); }));
  for (std::size_t i = 0; i < std::size(runs); ++i) {
    const Run& r = runs[i];
    SCOPED_TRACE(r.name);
    const auto run = started[i].get();
    EXPECT_EQ(run.status, r.status) << run.output;
    EXPECT_NE(run.output.find(r.said), std::string::npos) << run.output;
    // Read as soon as this instance's own run has ended. The others may still be going, but they
    // act on other instances.
    EXPECT_EQ(type_and_state(*moto, r.instance), r.after);
  }

  // The exemption taken off: the same script moves the instance.
  moto->run_python("import boto3\nboto3.client('ec2').delete_tags(Resources=['" + id("exempt_old") +
                   "'], Tags=[{'Key': 'drossmark:exempt'}])\n");
  // Reuses the text generated earlier instead of asking the rule again, which shows that the tag
  // is read when the script runs and is not written into it.
  const auto moved = drossmark::testing::run_with_aws_cli(exempt_old, moto->url());
  EXPECT_EQ(moved.status, 0) << moved.output;
  EXPECT_EQ(type_and_state(*moto, id("exempt_old")), "m6i.large running");
}

}  // namespace
}  // namespace drossmark::rules
