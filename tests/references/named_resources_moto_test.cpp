// The reference map over the wire with the embedded table, on an emulator account where the services
// the emulator holds name a resource of every type the map knows: a route through an instance's network
// interface and one through a NAT gateway, an instance's attached volume, a launch template's image and
// snapshot, an ECS service's group and cluster (services listed per cluster, described in batches),
// task definitions (the revision a service pins and the family's latest) naming log groups, a
// repository by tag and an image by digest, and a secret, an event rule's function, a stream's table, a
// bucket's access-log bucket, an Aurora cluster's member, a stack's SageMaker endpoint and a VPC endpoint
// service's load balancer. Each is used, with the right service and field; a twin nothing names is not.
#include <gtest/gtest.h>

#include "drossmark/references/reference_map.hpp"
#include "support/moto.hpp"

namespace drossmark::references {
namespace {

// Python that builds the account and ends by printing one JSON object of the ids the test looks
// up. The PY delimiter matters because the text holds a parenthesis followed by a quote, as in
// "rate(1 day)", which would end a plain raw string early. Order matters too: the pinned revision
// is registered before the one logging to /ecs/web-latest, so the service's pin and the family's
// latest stay two different revisions. The printed spare_instance is a third instance launched
// inside the print call, not the variable spare, which carries the attached volume and is the
// source of both images.
const char* SEED = R"PY(
import boto3, io, json, zipfile
ec2 = boto3.client("ec2")
vpc = ec2.create_vpc(CidrBlock="10.50.0.0/16")["Vpc"]["VpcId"]
subnet = ec2.create_subnet(VpcId=vpc, CidrBlock="10.50.1.0/24", AvailabilityZone="us-east-1a")["Subnet"]["SubnetId"]

def instance():
    return ec2.run_instances(ImageId="ami-12c6146b", InstanceType="t3.micro", MinCount=1, MaxCount=1,
                             SubnetId=subnet)["Instances"][0]
appliance, spare = instance(), instance()
eni = appliance["NetworkInterfaces"][0]["NetworkInterfaceId"]
rt = ec2.create_route_table(VpcId=vpc)["RouteTable"]["RouteTableId"]
ec2.create_route(RouteTableId=rt, DestinationCidrBlock="10.99.0.0/16", NetworkInterfaceId=eni)
igw = ec2.create_internet_gateway()["InternetGateway"]["InternetGatewayId"]
ec2.attach_internet_gateway(InternetGatewayId=igw, VpcId=vpc)
nat = ec2.create_nat_gateway(SubnetId=subnet, AllocationId=ec2.allocate_address(Domain="vpc")["AllocationId"])["NatGateway"]["NatGatewayId"]
idle_nat = ec2.create_nat_gateway(SubnetId=subnet, AllocationId=ec2.allocate_address(Domain="vpc")["AllocationId"])["NatGateway"]["NatGatewayId"]
ec2.create_route(RouteTableId=rt, DestinationCidrBlock="0.0.0.0/0", NatGatewayId=nat)

attached = ec2.create_volume(AvailabilityZone="us-east-1a", Size=8)["VolumeId"]
ec2.attach_volume(VolumeId=attached, InstanceId=spare["InstanceId"], Device="/dev/sdf")
loose = ec2.create_volume(AvailabilityZone="us-east-1a", Size=8)["VolumeId"]
snap = ec2.create_snapshot(VolumeId=attached)["SnapshotId"]
idle_snap = ec2.create_snapshot(VolumeId=loose)["SnapshotId"]
image = ec2.create_image(InstanceId=spare["InstanceId"], Name="golden")["ImageId"]
idle_image = ec2.create_image(InstanceId=spare["InstanceId"], Name="stray")["ImageId"]
ec2.create_launch_template(LaunchTemplateName="web", LaunchTemplateData={
    "ImageId": image, "BlockDeviceMappings": [{"DeviceName": "/dev/sdb", "Ebs": {"SnapshotId": snap}}]})
group = ec2.create_security_group(GroupName="svc", Description="service", VpcId=vpc)["GroupId"]
idle_group = ec2.create_security_group(GroupName="idle", Description="nothing", VpcId=vpc)["GroupId"]

elb = boto3.client("elbv2")
nlb = elb.create_load_balancer(Name="private-nlb", Subnets=[subnet], Type="network", Scheme="internal")["LoadBalancers"][0]["LoadBalancerArn"]
idle_nlb = elb.create_load_balancer(Name="idle-nlb", Subnets=[subnet], Type="network", Scheme="internal")["LoadBalancers"][0]["LoadBalancerArn"]
ec2.create_vpc_endpoint_service_configuration(NetworkLoadBalancerArns=[nlb], AcceptanceRequired=False)

sm = boto3.client("secretsmanager")
secret = sm.create_secret(Name="db-pass", SecretString="x")["ARN"]
idle_secret = sm.create_secret(Name="idle-secret", SecretString="y")["ARN"]
ecr = boto3.client("ecr")
repo = ecr.create_repository(repositoryName="app")["repository"]
idle_repo = ecr.create_repository(repositoryName="idle-repo")["repository"]
digest = "sha256:" + "a" * 64
ecs = boto3.client("ecs")
ecs.create_cluster(clusterName="prod")
ecs.create_cluster(clusterName="empty")
def revision(log_group):
    return ecs.register_task_definition(family="web", networkMode="awsvpc", containerDefinitions=[{
        "name": "app", "image": repo["repositoryUri"] + ":v1", "memory": 128,
        "secrets": [{"name": "PASS", "valueFrom": secret}],
        "logConfiguration": {"logDriver": "awslogs", "options": {"awslogs-group": log_group, "awslogs-region": "us-east-1"}}},
        {"name": "sidecar", "image": "123456789012.dkr.ecr.us-east-1.amazonaws.com/idle-repo@" + digest, "memory": 64}],
    )["taskDefinition"]["taskDefinitionArn"]
pinned = revision("/ecs/web-pinned")
revision("/ecs/web-latest")
ecs.create_service(cluster="prod", serviceName="web", taskDefinition=pinned, desiredCount=1,
                   networkConfiguration={"awsvpcConfiguration": {"subnets": [subnet], "securityGroups": [group]}})
logs = boto3.client("logs")
for name in ("/ecs/web-pinned", "/ecs/web-latest", "/ecs/idle"):
    logs.create_log_group(logGroupName=name)

iam = boto3.client("iam")
role = iam.create_role(RoleName="fn", AssumeRolePolicyDocument="{}")["Role"]["Arn"]
buf = io.BytesIO()
with zipfile.ZipFile(buf, "w") as z:
    z.writestr("index.py", "def handler(e, c):\n    return 1\n")
lam = boto3.client("lambda")
nightly = lam.create_function(FunctionName="nightly", Runtime="python3.12", Role=role, Handler="index.handler",
                              Code={"ZipFile": buf.getvalue()})["FunctionArn"]
lam.create_function(FunctionName="idle-fn", Runtime="python3.12", Role=role, Handler="index.handler",
                    Code={"ZipFile": buf.getvalue()})
events = boto3.client("events")
events.put_rule(Name="nightly", ScheduleExpression="rate(1 day)")
events.put_targets(Rule="nightly", Targets=[{"Id": "1", "Arn": nightly}])
ddb = boto3.client("dynamodb")
key = dict(KeySchema=[{"AttributeName": "k", "KeyType": "HASH"}],
           AttributeDefinitions=[{"AttributeName": "k", "AttributeType": "S"}], BillingMode="PAY_PER_REQUEST")
orders = ddb.create_table(TableName="orders", StreamSpecification={"StreamEnabled": True, "StreamViewType": "NEW_IMAGE"},
                          **key)["TableDescription"]
ddb.create_table(TableName="idle-table", **key)
lam.create_event_source_mapping(EventSourceArn=orders["LatestStreamArn"], FunctionName="nightly", StartingPosition="LATEST")

s3 = boto3.client("s3")
for b in ("access-logs", "site", "idle-bucket"):
    s3.create_bucket(Bucket=b)
s3.put_bucket_acl(Bucket="access-logs", GrantWrite='uri="http://acs.amazonaws.com/groups/s3/LogDelivery"',
                  GrantReadACP='uri="http://acs.amazonaws.com/groups/s3/LogDelivery"')
s3.put_bucket_logging(Bucket="site", BucketLoggingStatus={"LoggingEnabled": {"TargetBucket": "access-logs", "TargetPrefix": "site/"}})

rds = boto3.client("rds")
rds.create_db_cluster(DBClusterIdentifier="aurora", Engine="aurora-postgresql", MasterUsername="u", MasterUserPassword="password123")
rds.create_db_instance(DBInstanceIdentifier="aurora-1", DBClusterIdentifier="aurora", Engine="aurora-postgresql",
                       DBInstanceClass="db.r6g.large")
rds.create_db_instance(DBInstanceIdentifier="lonely", Engine="postgres", DBInstanceClass="db.t3.micro", MasterUsername="u",
                       MasterUserPassword="password123", AllocatedStorage=20)

sage = boto3.client("sagemaker")
container = {"Image": "123456789012.dkr.ecr.us-east-1.amazonaws.com/model:1"}
variant = {"VariantName": "v", "InitialInstanceCount": 1, "InstanceType": "ml.t2.medium", "InitialVariantWeight": 1}
template = {"Resources": {
    "M": {"Type": "AWS::SageMaker::Model", "Properties": {"ExecutionRoleArn": role, "PrimaryContainer": container}},
    "C": {"Type": "AWS::SageMaker::EndpointConfig",
          "Properties": {"ProductionVariants": [dict(variant, ModelName={"Fn::GetAtt": ["M", "ModelName"]})]}},
    "E": {"Type": "AWS::SageMaker::Endpoint", "Properties": {"EndpointConfigName": {"Fn::GetAtt": ["C", "EndpointConfigName"]}}}}}
boto3.client("cloudformation").create_stack(StackName="ml", TemplateBody=json.dumps(template))
sage.create_model(ModelName="loose", ExecutionRoleArn=role, PrimaryContainer=container)
sage.create_endpoint_config(EndpointConfigName="loose", ProductionVariants=[dict(variant, ModelName="loose")])
idle_endpoint = sage.create_endpoint(EndpointName="idle-endpoint", EndpointConfigName="loose")["EndpointArn"]
stacked = [e["EndpointArn"] for e in sage.list_endpoints()["Endpoints"] if e["EndpointArn"] != idle_endpoint][0]

print(json.dumps({"appliance": appliance["InstanceId"], "eni": eni, "spare_instance": instance()["InstanceId"],
                  "nat": nat, "idle_nat": idle_nat, "attached": attached, "loose": loose, "snap": snap,
                  "idle_snap": idle_snap, "image": image, "idle_image": idle_image, "group": group,
                  "idle_group": idle_group, "nlb": nlb, "idle_nlb": idle_nlb, "secret": secret,
                  "idle_secret": idle_secret, "repo_uri": repo["repositoryUri"], "repo_arn": repo["repositoryArn"],
                  "idle_repo_uri": idle_repo["repositoryUri"], "idle_repo_arn": idle_repo["repositoryArn"],
                  "digest": digest, "pinned": pinned, "stacked": stacked, "idle_endpoint": idle_endpoint}))
)PY";

// Seeds the account once, then asks one map about eighteen pairs: a resource that something names,
// and one of the same type that nothing names. The first must come back USED through the exact
// operation and field its row gives, the second NOT_USED. A map that called everything used would
// fail on the twins, and one that reached the right verdict through the wrong source would fail on
// the operation and field.
TEST(NamedResourcesAgainstMoto, EveryTypeIsUsedThroughWhatNamesItAndItsTwinIsNot) {
  DROSSMARK_REQUIRE_MOTO(moto);
  // The reset has to come before the seed. The script creates resources under fixed names (role
  // fn, secret db-pass, bucket site) that could collide with leftovers, and a leftover reference
  // to a twin would turn its NOT_USED into USED.
  moto->reset();
  // The script's whole output is parsed as one JSON document, so a stray print added to SEED
  // breaks the parse here, before any row is checked.
  const Json ids = Json::parse(moto->run_python(SEED));
  // Looks up an id by the key the script printed. The keys used in the rows and those in the final
  // print of SEED must be kept in step, since nothing here handles a key that is absent.
  auto id = [&](const char* key) { return ids[key].get<std::string>(); };
  auto session = moto->gap_filled_session();
  // Session and reads are declared before the map, so they are destroyed after it and stay valid
  // for as long as the map may use them. The one map serves all the rows, 36 usage calls in total.
  core::SharedReads reads;
  // No table is passed, so the map works from the embedded one, and the operations and fields in
  // the rows have to match that table's spelling. The account number is the same one written into
  // the hand-made ARNs below and into the image names in SEED.
  ReferenceMap map(*session, "123456789012", reads);
  // The script does not print its cluster ARNs, so they are put together here: the prefix plus
  // "cluster/prod" gives arn:aws:ecs:us-east-1:123456789012:cluster/prod.
  const std::string ecs = "arn:aws:ecs:us-east-1:123456789012:";

  // One case of the loop below. The text in what serves just to label a failure; the other four
  // members decide whether the row passes.
  struct Row {
    const char* what;
    Candidate used;
    // Has the same type as used, so the same kinds of sources get consulted for it. Nothing in
    // SEED may name it, directly or through an alias, or its NOT_USED check fails.
    Candidate twin;
    std::string operation;  // the source that names it
    // The full response path as the source table spells it, with [] at each list step. It is
    // compared as plain text, so a shortened or reformatted path does not match.
    std::string field;
  };
  // Aliases carry the other names a source may use: the route holds just the interface id, so the
  // appliance is found through eni. The repository's twin is "other", which is never created,
  // because the sidecar container runs idle-repo by digest and so that repository is named. The
  // loose volume still counts as not used although a snapshot was taken from it. The endpoint's id
  // is the part of its ARN after the last slash, so an ARN ending in endpoint/abc gives abc. Both
  // log group rows share the twin /ecs/idle, which exists but appears in no task definition.
  const std::vector<Row> rows = {
      {"an instance a route reaches through its interface",
       {.type = ResourceType::INSTANCE, .id = id("appliance"), .aliases = {id("eni")}},
       {.type = ResourceType::INSTANCE, .id = id("spare_instance")}, "ec2:DescribeRouteTables",
       "RouteTables[].Routes[].NetworkInterfaceId"},
      {"a NAT gateway a route sends to", {.type = ResourceType::NAT_GATEWAY, .id = id("nat")},
       {.type = ResourceType::NAT_GATEWAY, .id = id("idle_nat")}, "ec2:DescribeRouteTables",
       "RouteTables[].Routes[].NatGatewayId"},
      {"a volume attached to an instance", {.type = ResourceType::VOLUME, .id = id("attached")},
       {.type = ResourceType::VOLUME, .id = id("loose")}, "ec2:DescribeInstances",
       "Reservations[].Instances[].BlockDeviceMappings[].Ebs.VolumeId"},
      {"a snapshot a launch template maps", {.type = ResourceType::SNAPSHOT, .id = id("snap")},
       {.type = ResourceType::SNAPSHOT, .id = id("idle_snap")}, "ec2:DescribeLaunchTemplateVersions",
       "LaunchTemplateVersions[].LaunchTemplateData.BlockDeviceMappings[].Ebs.SnapshotId"},
      {"an image a launch template launches", {.type = ResourceType::IMAGE, .id = id("image")},
       {.type = ResourceType::IMAGE, .id = id("idle_image")}, "ec2:DescribeLaunchTemplateVersions",
       "LaunchTemplateVersions[].LaunchTemplateData.ImageId"},
      {"a group an ECS service runs its tasks in", {.type = ResourceType::SECURITY_GROUP, .id = id("group")},
       {.type = ResourceType::SECURITY_GROUP, .id = id("idle_group")}, "ecs:DescribeServices",
       "services[].networkConfiguration.awsvpcConfiguration.securityGroups[]"},
      {"a cluster an ECS service runs in",
       {.type = ResourceType::CLUSTER, .id = "prod", .arn = ecs + "cluster/prod"},
       {.type = ResourceType::CLUSTER, .id = "empty", .arn = ecs + "cluster/empty"}, "ecs:DescribeServices",
       "services[].clusterArn"},
      {"a log group the revision a service pins writes to", {.type = ResourceType::LOG_GROUP, .id = "/ecs/web-pinned"},
       {.type = ResourceType::LOG_GROUP, .id = "/ecs/idle"}, "ecs:DescribeTaskDefinition",
       "taskDefinition.containerDefinitions[].logConfiguration.options.awslogs-group"},
      {"a log group the family's latest revision writes to", {.type = ResourceType::LOG_GROUP, .id = "/ecs/web-latest"},
       {.type = ResourceType::LOG_GROUP, .id = "/ecs/idle"}, "ecs:DescribeTaskDefinition",
       "taskDefinition.containerDefinitions[].logConfiguration.options.awslogs-group"},
      {"a repository a container runs by tag",
       {.type = ResourceType::REPOSITORY, .id = "app", .arn = id("repo_arn"), .aliases = {id("repo_uri")}},
       {.type = ResourceType::REPOSITORY, .id = "other", .arn = "arn:aws:ecr:us-east-1:123456789012:repository/other",
        .aliases = {"123456789012.dkr.ecr.us-east-1.amazonaws.com/other"}},
       "ecs:DescribeTaskDefinition", "taskDefinition.containerDefinitions[].image"},
      {"an image a container pins by digest", {.type = ResourceType::IMAGE_DIGEST, .id = id("digest")},
       {.type = ResourceType::IMAGE_DIGEST, .id = "sha256:" + std::string(64, 'b')}, "ecs:DescribeTaskDefinition",
       "taskDefinition.containerDefinitions[].image"},
      {"a secret a container reads", {.type = ResourceType::SECRET, .id = "db-pass", .arn = id("secret")},
       {.type = ResourceType::SECRET, .id = "idle-secret", .arn = id("idle_secret")}, "ecs:DescribeTaskDefinition",
       "taskDefinition.containerDefinitions[].secrets[].valueFrom"},
      {"a function an event rule targets", {.type = ResourceType::FUNCTION, .id = "nightly"},
       {.type = ResourceType::FUNCTION, .id = "idle-fn"}, "events:ListTargetsByRule", "Targets[].Arn"},
      {"a table whose stream feeds a function", {.type = ResourceType::TABLE, .id = "orders"},
       {.type = ResourceType::TABLE, .id = "idle-table"}, "lambda:ListEventSourceMappings",
       "EventSourceMappings[].EventSourceArn"},
      {"a bucket another bucket logs into", {.type = ResourceType::BUCKET, .id = "access-logs"},
       {.type = ResourceType::BUCKET, .id = "idle-bucket"}, "s3:GetBucketLogging", "LoggingEnabled.TargetBucket"},
      {"a database an Aurora cluster holds", {.type = ResourceType::DATABASE, .id = "aurora-1"},
       {.type = ResourceType::DATABASE, .id = "lonely"}, "rds:DescribeDBClusters",
       "DBClusters[].DBClusterMembers[].DBInstanceIdentifier"},
      {"an endpoint a stack made",
       {.type = ResourceType::ENDPOINT, .id = id("stacked").substr(id("stacked").rfind('/') + 1), .arn = id("stacked")},
       {.type = ResourceType::ENDPOINT, .id = "idle-endpoint", .arn = id("idle_endpoint")},
       "cloudformation:ListStackResources", "StackResourceSummaries[].PhysicalResourceId"},
      {"a load balancer a VPC endpoint service fronts",
       {.type = ResourceType::LOAD_BALANCER, .id = "private-nlb", .arn = id("nlb")},
       {.type = ResourceType::LOAD_BALANCER, .id = "idle-nlb", .arn = id("idle_nlb")},
       "ec2:DescribeVpcEndpointServiceConfigurations", "ServiceConfigurations[].NetworkLoadBalancerArns[]"},
  };
  for (const auto& row : rows) {
    // The checks in the loop are EXPECTs, so a failing row does not stop the later ones. The trace
    // puts the row's label on each failure, which would otherwise point at the same few lines for
    // every row.
    SCOPED_TRACE(row.what);
    const Usage used = map.usage("us-east-1", row.used);
    // The unread sources are printed on failure because a source that could not be read can leave
    // the verdict unknown, which is a different problem from a reference that was read and not
    // matched.
    EXPECT_EQ(used.verdict(), Verdict::USED) << ::testing::PrintToString(used.unread_texts());
    // One matching reference is enough, since a resource can be named from several places: both
    // task definition revisions read the secret, for example. Operation and field must match on
    // the same reference; finding each on a different one does not count.
    bool found = false;
    for (const auto& r : used.references) found = found || (r.operation == row.operation && r.field == row.field);
    // Lists the references that were found, blocking and owner ones alike, so a failure shows
    // which source named the resource instead of the expected one.
    EXPECT_TRUE(found) << "named by: " << ::testing::PrintToString(used.blocking_texts())
                       << ::testing::PrintToString(used.owner_texts());
    const Usage twin = map.usage("us-east-1", row.twin);
    // Stricter than "not USED": an UNKNOWN verdict fails as well, so the twin also shows that the
    // sources consulted for its type could be read on the emulator. The message prints blocking,
    // owner and unread texts together, which tells an unexpected reference apart from a failed
    // read.
    EXPECT_EQ(twin.verdict(), Verdict::NOT_USED)
        << ::testing::PrintToString(twin.blocking_texts()) << ::testing::PrintToString(twin.owner_texts())
        << ::testing::PrintToString(twin.unread_texts());
  }
}

}  // namespace
}  // namespace drossmark::references
