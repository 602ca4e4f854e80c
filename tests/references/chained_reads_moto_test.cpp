// Chained reads of the reference map over the wire, each bound from a listing's real answer as the
// emulator writes it (as AWS does): a hosted zone's id as ListHostedZones gives it ("/hostedzone/Z..."),
// a log group's name, a state machine's ARN, a workgroup's name, a REST API's id. A request the emulator
// cannot route for a read it has is not turned into an empty answer by the tests' gap filler, so a
// chained read bound wrongly leaves its source unread and the candidate is not found used here.
#include <gtest/gtest.h>

#include "drossmark/references/reference_map.hpp"
#include "support/moto.hpp"

namespace drossmark::references {
namespace {

const char* SEED = R"PY(
import boto3, io, json, zipfile
ec2 = boto3.client("ec2")
vpc = ec2.create_vpc(CidrBlock="10.60.0.0/16")["Vpc"]["VpcId"]
subnet = ec2.create_subnet(VpcId=vpc, CidrBlock="10.60.1.0/24", AvailabilityZone="us-east-1a")["Subnet"]["SubnetId"]
elb = boto3.client("elbv2")
def balancer(name):
    return elb.create_load_balancer(Name=name, Subnets=[subnet], Type="network", Scheme="internal")["LoadBalancers"][0]
aliased, idle_lb = balancer("aliased-nlb"), balancer("idle-nlb")
r53 = boto3.client("route53")
zone = r53.create_hosted_zone(Name="example.com", CallerReference="chained")["HostedZone"]["Id"]
r53.change_resource_record_sets(HostedZoneId=zone, ChangeBatch={"Changes": [{"Action": "CREATE", "ResourceRecordSet": {
    "Name": "api.example.com", "Type": "A",
    "AliasTarget": {"HostedZoneId": aliased["CanonicalHostedZoneId"], "DNSName": aliased["DNSName"],
                    "EvaluateTargetHealth": False}}}]})

iam = boto3.client("iam")
role = function_role("chained-fn")
lam = boto3.client("lambda")
def function(name):
    return lam.create_function(FunctionName=name, Runtime="python3.12", Role=role, Handler="handler.handler",
                               Code={"ZipFile": FUNCTION_ZIP})["FunctionArn"]
shipper, stepped, idle_fn = function("log-shipper"), function("stepped"), function("idle-fn")

logs = boto3.client("logs")
logs.create_log_group(logGroupName="/app/orders")
logs.put_subscription_filter(logGroupName="/app/orders", filterName="ship", filterPattern="",
                             destinationArn=shipper)

sfn = boto3.client("stepfunctions")
sfn.create_state_machine(name="nightly", roleArn=role, definition=json.dumps({
    "StartAt": "Run", "States": {"Run": {"Type": "Task", "Resource": stepped, "End": True}}}))

s3 = boto3.client("s3")
for bucket in ("query-results", "idle-bucket"):
    s3.create_bucket(Bucket=bucket)
boto3.client("athena").create_work_group(Name="analysts", Configuration={
    "ResultConfiguration": {"OutputLocation": "s3://query-results/athena/"}})

print(json.dumps({"aliased": aliased["LoadBalancerArn"], "idle_lb": idle_lb["LoadBalancerArn"],
                  "aliased_dns": aliased["DNSName"], "idle_dns": idle_lb["DNSName"],
                  "shipper": shipper, "stepped": stepped, "idle_fn": idle_fn}))
)PY";

TEST(ChainedReadsAgainstMoto, EachChainedReadIsBoundFromTheListingsRealAnswer) {
  DROSSMARK_REQUIRE_MOTO(moto);
  moto->reset();
  const Json ids = Json::parse(moto->run_python(SEED));
  auto id = [&](const char* key) { return ids[key].get<std::string>(); };
  auto session = moto->gap_filled_session();
  core::SharedReads reads;
  ReferenceMap map(*session, "123456789012", reads);

  struct Row {
    const char* what;
    Candidate used;
    Candidate twin;
    std::string operation;  // the chained read that names it
  };
  const std::vector<Row> rows = {
      {"a load balancer a record set aliases (the zone id as ListHostedZones writes it)",
       {.type = ResourceType::LOAD_BALANCER, .id = "aliased-nlb", .arn = id("aliased"), .aliases = {id("aliased_dns")}},
       {.type = ResourceType::LOAD_BALANCER, .id = "idle-nlb", .arn = id("idle_lb"), .aliases = {id("idle_dns")}},
       "route53:ListResourceRecordSets"},
      {"a function a log group's subscription filter sends to",
       {.type = ResourceType::FUNCTION, .id = "log-shipper", .arn = id("shipper")},
       {.type = ResourceType::FUNCTION, .id = "idle-fn", .arn = id("idle_fn")}, "logs:DescribeSubscriptionFilters"},
      {"a function a state machine runs", {.type = ResourceType::FUNCTION, .id = "stepped", .arn = id("stepped")},
       {.type = ResourceType::FUNCTION, .id = "idle-fn", .arn = id("idle_fn")}, "stepfunctions:DescribeStateMachine"},
      {"a bucket a workgroup writes its results to", {.type = ResourceType::BUCKET, .id = "query-results"},
       {.type = ResourceType::BUCKET, .id = "idle-bucket"}, "athena:GetWorkGroup"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const Usage used = map.usage("us-east-1", row.used);
    EXPECT_EQ(used.verdict(), Verdict::USED) << ::testing::PrintToString(used.unread_texts());
    bool found = false;
    for (const auto& r : used.references) found = found || r.operation == row.operation;
    EXPECT_TRUE(found) << "named by: " << ::testing::PrintToString(used.blocking_texts())
                       << ::testing::PrintToString(used.owner_texts());
    const Usage twin = map.usage("us-east-1", row.twin);
    EXPECT_EQ(twin.verdict(), Verdict::NOT_USED)
        << ::testing::PrintToString(twin.blocking_texts()) << ::testing::PrintToString(twin.unread_texts());
  }
}

}  // namespace
}  // namespace drossmark::references
