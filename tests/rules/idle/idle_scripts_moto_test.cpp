// The idle rules' deletion scripts run for real with the installed AWS CLI against the local AWS
// emulator: in the finding's account an idle resource is deleted (a table only after its backup), a
// resource put back to work since the scan is left alone, and in another account nothing is touched
// (shown here once; the stub-CLI tests of each rule show it for every script).
//
// The scripts read the real clock, so activity is seeded a day before now.
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "aws/env_guard.hpp"
#include "drossmark/rules/idle/dormant_nat_gateway.hpp"
#include "drossmark/rules/idle/idle_function.hpp"
#include "drossmark/rules/idle/idle_inference_endpoint.hpp"
#include "drossmark/rules/idle/idle_log_group.hpp"
#include "drossmark/rules/idle/idle_nosql_table.hpp"
#include "support/script_runs.hpp"
#include "support/moto.hpp"

namespace drossmark::rules::idle {
namespace {
using core::schemas::Finding;
using core::schemas::Remediation;

// Findings carrying this account are the ones whose scripts may act. The function ARNs built in
// the first test spell out the same number, so the two must change together.
constexpr const char* EMULATOR_ACCOUNT = "123456789012";  // what the emulator's STS answers
// A finding with this account gives a script that must exit 1 when run against the emulator, even
// though the resource it names exists there and is idle.
constexpr const char* OTHER_ACCOUNT = "111122223333";

// Within a kind, resources are created alike and differ by one trait (activity, a tag, a trigger),
// so a script's outcome can be put down to that trait. Names are fixed here and repeated in the
// cases and in the final inventory, so a rename has to be made in all three. The script uses
// function_role and FUNCTION_ZIP without defining them, so it depends on run_python to supply
// them. The log event is stamped 3600000 ms, one hour, before now; the metric datapoints are one
// day old.
const char* SEED = R"PY(
import boto3, datetime, io, json, zipfile
from botocore.config import Config
_client = boto3.client
boto3.client = lambda name: _client(name, config=Config(read_timeout=900, retries={"max_attempts": 1}))
now = datetime.datetime.now(datetime.timezone.utc)
cloudwatch = boto3.client("cloudwatch")
def busy(namespace, metric, dimensions):
    cloudwatch.put_metric_data(Namespace=namespace, MetricData=[
        {"MetricName": metric, "Dimensions": dimensions, "Value": 7, "Unit": "Count",
         "Timestamp": now - datetime.timedelta(days=1)}])

role = function_role("fn-role")
lam = boto3.client("lambda")
for name in ("fn-idle", "fn-busy", "fn-elsewhere", "fn-monthly", "fn-granted", "fn-queued", "fn-parked",
             "fn-tagged", "fn-expired"):
    lam.create_function(FunctionName=name, Runtime="python3.12", Role=role, Handler="handler.handler",
                        Code={"ZipFile": FUNCTION_ZIP})
# Tagged since the scan: parked (in any case, with blanks), or exempt; and one whose exemption had
# already expired when it was scanned, unchanged since.
def function_arn(name):
    return lam.get_function(FunctionName=name)["Configuration"]["FunctionArn"]
lam.tag_resource(Resource=function_arn("fn-parked"), Tags={"Backup": " True "})
lam.tag_resource(Resource=function_arn("fn-tagged"), Tags={"team": "data", "drossmark:exempt": "2099-01-01"})
lam.tag_resource(Resource=function_arn("fn-expired"), Tags={"drossmark:exempt": "2020-01-01"})
busy("AWS/Lambda", "Invocations", [{"Name": "FunctionName", "Value": "fn-busy"}])
# Given a trigger since the scan: a monthly schedule, an S3 notification's grant, a queue.
events = boto3.client("events")
events.put_rule(Name="monthly", ScheduleExpression="cron(0 0 1 * ? *)")
events.put_targets(Rule="monthly", Targets=[{"Id": "1", "Arn": lam.get_function(FunctionName="fn-monthly")["Configuration"]["FunctionArn"]}])
lam.add_permission(FunctionName="fn-granted", StatementId="s3", Action="lambda:InvokeFunction",
                   Principal="s3.amazonaws.com", SourceArn="arn:aws:s3:::uploads")
queue = boto3.client("sqs").create_queue(QueueName="quiet")["QueueUrl"]
queue_arn = boto3.client("sqs").get_queue_attributes(QueueUrl=queue, AttributeNames=["QueueArn"])["Attributes"]["QueueArn"]
lam.create_event_source_mapping(EventSourceArn=queue_arn, FunctionName="fn-queued")

logs = boto3.client("logs")
for name in ("/idle/group", "/busy/group", "/elsewhere/group"):
    logs.create_log_group(logGroupName=name)
# The log group rule honours exemptions only: a parked group is still deleted, an exempt one is not.
logs.create_log_group(logGroupName="/parked/group", tags={"do-not-delete": "yes"})
logs.create_log_group(logGroupName="/exempt/group", tags={"DrossMark:Exempt": "2099-01-01"})
logs.create_log_stream(logGroupName="/busy/group", logStreamName="s")
logs.put_log_events(logGroupName="/busy/group", logStreamName="s",
                    logEvents=[{"timestamp": int(now.timestamp() * 1000) - 3600000, "message": "ok"}])

ddb = boto3.client("dynamodb")
for name in ("orders-idle", "orders-busy", "orders-elsewhere"):
    ddb.create_table(TableName=name, KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}],
                     AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"}],
                     ProvisionedThroughput={"ReadCapacityUnits": 5, "WriteCapacityUnits": 5})
busy("AWS/DynamoDB", "ConsumedWriteCapacityUnits", [{"Name": "TableName", "Value": "orders-busy"}])
# Parked since the scan.
ddb.create_table(TableName="orders-parked", KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}],
                 AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"}],
                 ProvisionedThroughput={"ReadCapacityUnits": 5, "WriteCapacityUnits": 5},
                 Tags=[{"Key": "DrossMark:Parked", "Value": "true"}])

sm = boto3.client("sagemaker")
sm.create_model(ModelName="m", ExecutionRoleArn=role, PrimaryContainer={"Image": "123.dkr.ecr.us-east-1.amazonaws.com/m:1"})
for name in ("ep-idle", "ep-busy", "ep-elsewhere", "ep-exempt"):
    sm.create_endpoint_config(EndpointConfigName=name + "-cfg", ProductionVariants=[
        {"VariantName": "AllTraffic", "ModelName": "m", "InitialInstanceCount": 1, "InstanceType": "ml.m5.large"}])
    sm.create_endpoint(EndpointName=name, EndpointConfigName=name + "-cfg")
# Exempted since the scan.
sm.add_tags(ResourceArn=sm.describe_endpoint(EndpointName="ep-exempt")["EndpointArn"],
            Tags=[{"Key": "drossmark:exempt", "Value": "2099-01-01"}])
busy("AWS/SageMaker", "Invocations", [{"Name": "EndpointName", "Value": "ep-busy"},
                                      {"Name": "VariantName", "Value": "AllTraffic"}])
print("seeded")
)PY";

// Lists what survived, by name. Each list is sorted, so the test can compare whole arrays whatever
// order the services answer in, and an unexpected deletion shows up as well as a missing one.
// Backups are listed too, because the table script should leave one behind.
const char* INVENTORY = R"PY(
import boto3, json
out = {
    "functions": sorted(f["FunctionName"] for f in boto3.client("lambda").list_functions()["Functions"]),
    "groups": sorted(g["logGroupName"] for g in boto3.client("logs").describe_log_groups()["logGroups"]),
    "tables": sorted(boto3.client("dynamodb").list_tables()["TableNames"]),
    "backups": sorted(b["BackupName"] for b in boto3.client("dynamodb").list_backups()["BackupSummaries"]),
    "endpoints": sorted(e["EndpointName"] for e in boto3.client("sagemaker").list_endpoints()["Endpoints"]),
}
print(json.dumps(out))
)PY";

// Builds a finding by hand in place of a scan, so each test decides what the scan is supposed to
// have seen. Tags stay empty unless the caller sets them, which is what makes a tag found on the
// live resource count as added since the scan.
Finding finding(const std::string& rule_id, const std::string& account, const std::string& resource_id,
                const Json& evidence) {
  // Designated initializers must follow the declaration order of Finding's members; a member not
  // named here keeps its default.
  return Finding{.account_id = account,
                 .region = "us-east-1",
                 .resource_id = resource_id,
                 .rule_id = rule_id,
                 .evidence = evidence};
}

// Works in three stages: generate every script from a handmade finding, run them all at once and
// check each exit status, then take one inventory of the account. The statuses show what each
// script reported, the inventory what really happened.
TEST(IdleScriptsAgainstMoto, DeleteOnlyWhatIsStillIdleInTheFindingsAccount) {
  drossmark::testing::EnvGuard env;
  DROSSMARK_REQUIRE_MOTO(moto);
  if (!drossmark::testing::aws_cli_installed()) GTEST_SKIP() << "the AWS CLI is not installed";
  // The inventory is compared for exact equality at the end, so anything left over from an earlier
  // test would fail it.
  moto->reset();
  moto->run_python(SEED);

  // One script and the outcome expected of it.
  struct Case {
    // More than a label: the loops below search it. "endpoint" selects the gap-filling URL, and
    // "since the scan" together with "parked" or "exempted" adds a check of the output. Rewording
    // a name can therefore change how its case runs or what it checks.
    std::string name;
    Remediation remediation;
    // Expected exit status: 0 when the script deletes its resource, 1 when it stops and leaves it
    // alone.
    int status;
  };
  // The ARN keeps the emulator's account whatever account is passed, so in the other-account case
  // only the finding's account_id differs.
  auto lambda = [](const std::string& account, const std::string& name) {
    return idle_function::IdleLambdaFunction().generate_remediation(
        finding("AWS-LAMBDA-001", account, "arn:aws:lambda:us-east-1:123456789012:function:" + name,
                {{"function_name", name}}));
  };
  // A log group is identified by its name alone, so the evidence can be an empty object.
  auto group = [](const std::string& account, const std::string& name) {
    return idle_log_group::IdleCloudWatchLogGroup().generate_remediation(
        finding("AWS-CWL-001", account, name, Json::object()));
  };
  auto table = [](const std::string& account, const std::string& name) {
    return idle_nosql_table::IdleDynamoDBTable().generate_remediation(
        finding("AWS-DDB-001", account, name, {{"table_name", name}}));
  };
  // The seeded invocation is one day old, well inside the 7 days given here.
  auto endpoint = [](const std::string& account, const std::string& name) {
    return idle_inference_endpoint::IdleSageMakerEndpoint().generate_remediation(
        finding("AWS-SM-002", account, name, {{"lookback_days", 7}}));
  };
  // Differs from the plain function helper only in the tags: this finding already carries the
  // expired exemption that the live function has.
  auto expired_lambda = [](const std::string& name) {
    Finding f = finding("AWS-LAMBDA-001", EMULATOR_ACCOUNT, "arn:aws:lambda:us-east-1:123456789012:function:" + name,
                        {{"function_name", name}});
    // Must equal the tag that the seed puts on fn-expired. The case stands for a tag unchanged
    // since the scan, unlike fn-tagged, whose finding knows of no tag.
    f.tags = {{"drossmark:exempt", "2020-01-01"}};
    return idle_function::IdleLambdaFunction().generate_remediation(f);
  };
  // Of the 19 cases five expect 0: the four idle resources and the function with the expired
  // exemption. The log group, table and endpoint named "elsewhere" have no case at all; they are
  // bystanders that must still be there at the end.
  const Case cases[] = {
      {"idle function", lambda(EMULATOR_ACCOUNT, "fn-idle"), 0},
      {"function parked since the scan", lambda(EMULATOR_ACCOUNT, "fn-parked"), 1},
      {"function exempted since the scan", lambda(EMULATOR_ACCOUNT, "fn-tagged"), 1},
      {"function whose expired exemption the scan saw", expired_lambda("fn-expired"), 0},
      {"parked log group (a removal keeps a parked group)", group(EMULATOR_ACCOUNT, "/parked/group"), 1},
      {"log group exempted since the scan", group(EMULATOR_ACCOUNT, "/exempt/group"), 1},
      {"function invoked since the scan", lambda(EMULATOR_ACCOUNT, "fn-busy"), 1},
      {"function, another account", lambda(OTHER_ACCOUNT, "fn-elsewhere"), 1},
      {"function an EventBridge rule targets", lambda(EMULATOR_ACCOUNT, "fn-monthly"), 1},
      {"function S3 may invoke", lambda(EMULATOR_ACCOUNT, "fn-granted"), 1},
      {"function a queue feeds", lambda(EMULATOR_ACCOUNT, "fn-queued"), 1},
      {"idle log group", group(EMULATOR_ACCOUNT, "/idle/group"), 0},
      {"log group written to since the scan", group(EMULATOR_ACCOUNT, "/busy/group"), 1},
      {"idle table", table(EMULATOR_ACCOUNT, "orders-idle"), 0},
      {"table written to since the scan", table(EMULATOR_ACCOUNT, "orders-busy"), 1},
      {"table parked since the scan", table(EMULATOR_ACCOUNT, "orders-parked"), 1},
      {"idle endpoint", endpoint(EMULATOR_ACCOUNT, "ep-idle"), 0},
      {"endpoint exempted since the scan", endpoint(EMULATOR_ACCOUNT, "ep-exempt"), 1},
      {"endpoint invoked since the scan", endpoint(EMULATOR_ACCOUNT, "ep-busy"), 1},
  };
  // Each script acts on its own resource: they run side by side (every run starts several CLI processes).
  // Started (and listening) before the scripts run side by side.
  const std::string gaps = moto->gap_filled_url();
  // Declared after moto and gaps, which the tasks use by reference, so it is destroyed first. A
  // future from std::async waits for its task when destroyed, so even an early return from the
  // assertion in the loop below lets the started scripts finish while both still exist.
  std::vector<std::future<drossmark::testing::ScriptRun>> runs;
  for (const auto& c : cases) {
    // Checked before the optional is dereferenced in the capture below.
    ASSERT_TRUE(c.remediation.cli_script) << c.name;
    // The endpoint scripts list monitoring schedules, which only the gap-filling endpoint answers.
    const bool endpoint = c.name.find("endpoint") != std::string::npos;
    // The async policy matters: with the default one a task may be deferred until get() and the
    // scripts would run one after another. The script and the endpoint flag are copied because the
    // flag ends with this iteration, while the task runs on.
    runs.push_back(std::async(std::launch::async, [&moto, &gaps, endpoint, script = *c.remediation.cli_script] {
      return drossmark::testing::run_with_aws_cli(script, endpoint ? gaps : moto->url());
    }));
  }
  // Results are collected in case order, whichever script ends first, so index i matches a run to
  // its case.
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Waits for the script to end and rethrows anything its task threw. Once the loop is over no
    // script is still running, which the inventory below relies on.
    const auto run = runs[i].get();
    // An expectation rather than an assertion, so one wrong status does not hide the results of
    // the remaining cases.
    EXPECT_EQ(run.status, cases[i].status) << run.output;
    // Exit status 1 alone does not tell why a script stopped, so for five cases the output must
    // also name the tag as the reason. The parked log group's name lacks "since the scan", so only
    // its status is checked.
    if (cases[i].name.find("since the scan") != std::string::npos &&
        (cases[i].name.find("parked") != std::string::npos || cases[i].name.find("exempted") != std::string::npos)) {
      EXPECT_NE(run.output.find("is kept by its tag"), std::string::npos) << run.output;
    }
  }

  // Exactly the idle resources are gone, and the table left a backup behind.
  const Json left = Json::parse(moto->run_python(INVENTORY));
  // Seven of the nine seeded functions remain; fn-idle and fn-expired are gone.
  EXPECT_EQ(left["functions"],
            Json({"fn-busy", "fn-elsewhere", "fn-granted", "fn-monthly", "fn-parked", "fn-queued", "fn-tagged"}));
  // Only /idle/group is missing from the five seeded.
  EXPECT_EQ(left["groups"], Json({"/busy/group", "/elsewhere/group", "/exempt/group", "/parked/group"}));
  EXPECT_EQ(left["tables"], Json({"orders-busy", "orders-elsewhere", "orders-parked"}));
  // A table its tags keep is stopped before its backup is made.
  EXPECT_EQ(left["backups"], Json({"orders-idle-final-backup"}));
  // ep-idle is the one endpoint deleted of four.
  EXPECT_EQ(left["endpoints"], Json({"ep-busy", "ep-elsewhere", "ep-exempt"}));
}

// The NAT gateway script in a shell with no default region (the AWS CLI then refuses any call that
// does not name one): every call names the finding's region, so it runs; it deletes a gateway still
// idle and leaves alone one whose outbound traffic came back since the scan.
TEST(IdleScriptsAgainstMoto, NatGatewayScriptNamesItsRegionAndRechecksTraffic) {
  drossmark::testing::EnvGuard env;
  DROSSMARK_REQUIRE_MOTO(moto);
  if (!drossmark::testing::aws_cli_installed()) GTEST_SKIP() << "the AWS CLI is not installed";
  moto->reset();
  // Two gateways in one subnet, each with its own address. Only the busy one gets a datapoint, 5e9
  // bytes a day ago; the idle one has none, which has to read as no traffic. Gateway ids are
  // generated by the emulator, so they are printed and parsed, unlike the fixed names of the first
  // test.
  const Json ids = Json::parse(moto->run_python(R"PY(
import boto3, datetime, json
now = datetime.datetime.now(datetime.timezone.utc)
ec2 = boto3.client("ec2")
vpc = ec2.create_vpc(CidrBlock="10.0.0.0/16")["Vpc"]["VpcId"]
subnet = ec2.create_subnet(VpcId=vpc, CidrBlock="10.0.1.0/24")["Subnet"]["SubnetId"]
ids = {}
for name in ("idle", "busy"):
    allocation = ec2.allocate_address(Domain="vpc")["AllocationId"]
    ids[name] = ec2.create_nat_gateway(SubnetId=subnet, AllocationId=allocation)["NatGateway"]["NatGatewayId"]
boto3.client("cloudwatch").put_metric_data(Namespace="AWS/NATGateway", MetricData=[
    {"MetricName": "BytesOutToDestination", "Dimensions": [{"Name": "NatGatewayId", "Value": ids["busy"]}],
     "Value": 5e9, "Unit": "Bytes", "Timestamp": now - datetime.timedelta(days=1)}])
print(json.dumps(ids))
)PY"));
  // Both gateways get the same evidence, that of an idle one, so only the traffic found when the
  // script runs can separate them. The string is returned by value, copied out before the
  // temporary proposal is destroyed.
  auto script = [](const std::string& id) {
    return *dormant_nat_gateway::IdleNATGateway()
                .generate_remediation(finding("AWS-NGW-001", EMULATOR_ACCOUNT, id,
                                              {{"route_tables_referencing", 0},
                                               {"route_table_ids", Json::array()},
                                               {"allocation_ids", Json::array()}}))
                .cli_script;
  };
  const auto idle = drossmark::testing::run_with_aws_cli(script(ids["idle"].get<std::string>()), moto->url(), "YES\n", "");
  EXPECT_EQ(idle.status, 0) << idle.output;
  const auto busy = drossmark::testing::run_with_aws_cli(script(ids["busy"].get<std::string>()), moto->url(), "YES\n", "");
  EXPECT_EQ(busy.status, 1) << busy.output;
  // Shows that traffic was the reason for stopping, not some other check that also exits 1. The
  // seeded 5e9 bytes are far above the 1048576 limit and, at one day old, inside the 14 days.
  EXPECT_NE(busy.output.find("had a total of 1048576 or more in the last 14 days"), std::string::npos)
      << busy.output;
  const Json states = Json::parse(moto->run_python(R"PY(
import boto3, json
print(json.dumps({g["NatGatewayId"]: g["State"] for g in boto3.client("ec2").describe_nat_gateways()["NatGateways"]}))
)PY"));
  // A deleted gateway may stay listed for a while in another state or be missing altogether. The
  // fallback "gone" covers the second, and both differ from "available".
  EXPECT_NE(states.value(ids["idle"].get<std::string>(), "gone"), "available");
  // Here the same fallback works the other way: a busy gateway missing from the list reads as
  // "gone" and fails the check.
  EXPECT_EQ(states.value(ids["busy"].get<std::string>(), "gone"), "available");
}

}  // namespace
}  // namespace drossmark::rules::idle
