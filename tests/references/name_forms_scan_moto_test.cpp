// The forms a name is written in, on an emulator account scanned by the runner with the idle and
// orphan rules: a function's environment naming a table and a bucket by their bare names (while a plain
// word under a key that names a place, TARGET=data, is only a possible use, and one inside a sentence
// names no table), an API
// Gateway integration URI holding a function's ARN, a CloudFront distribution logging to a bucket
// written as its S3 host (the bucket's name starting with "s3-"), a DNS record holding an instance's
// private address, and a maintenance window targeting an instance by id. Each of those resources gets
// advice and no command; its neighbour nothing names keeps its command, and that script, run with the
// AWS CLI against the emulator, removes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "support/moto_scan.hpp"
#include "support/script_runs.hpp"
#include "rules/rule_test_support.hpp"

namespace drossmark::references {
namespace {
using drossmark::testing::finding_for;
using core::schemas::BlastRadiusLevel;
using core::schemas::Finding;

const char* SEED = R"PY(
import boto3, io, json, zipfile
ids = {}
iam = boto3.client("iam")
role = function_role("fn-role")
lam = boto3.client("lambda")
def function(name, **extra):
    return lam.create_function(FunctionName=name, Runtime="python3.12", Role=role, Handler="handler.handler",
                               Code={"ZipFile": FUNCTION_ZIP}, **extra)["FunctionArn"]

# A function handed a table's and a bucket's names, as a template hands them.
# A plain word is a use only under a key naming its type: TARGET=data and a sentence name no table.
function("reader", Environment={"Variables": {"TABLE_NAME": "orders", "AUDIT_BUCKET": "s3-audit",
                                              "GREETING": "orders are welcome", "TARGET": "data",
                                              "MSG": "process data files"}})
ddb = boto3.client("dynamodb")
for name in ("orders", "orders-archive", "data"):
    ddb.create_table(TableName=name, KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}],
                     AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"}],
                     ProvisionedThroughput={"ReadCapacityUnits": 5, "WriteCapacityUnits": 5})

# A REST API invoking a function through its integration URI.
ids["checkout"] = function("checkout")
ids["checkout-v2"] = function("checkout-v2")
api = boto3.client("apigateway")
rest = api.create_rest_api(name="shop")["id"]
root = api.get_resources(restApiId=rest)["items"][0]["id"]
api.put_method(restApiId=rest, resourceId=root, httpMethod="POST", authorizationType="NONE")
api.put_integration(restApiId=rest, resourceId=root, httpMethod="POST", type="AWS_PROXY", integrationHttpMethod="POST",
                    uri="arn:aws:apigateway:us-east-1:lambda:path/2015-03-31/functions/" + ids["checkout"] + "/invocations")

# Buckets: one a function's environment names, one a distribution logs to, one nothing names.
s3 = boto3.client("s3")
for name in ("s3-audit", "s3-cflogs", "s3-spare"):
    s3.create_bucket(Bucket=name)
boto3.client("cloudfront").create_distribution(DistributionConfig={
    "CallerReference": "site", "Comment": "", "Enabled": True,
    "Origins": {"Quantity": 1, "Items": [{"Id": "web", "DomainName": "example.com",
                                          "CustomOriginConfig": {"HTTPPort": 80, "HTTPSPort": 443,
                                                                 "OriginProtocolPolicy": "https-only"}}]},
    "DefaultCacheBehavior": {"TargetOriginId": "web", "ViewerProtocolPolicy": "allow-all",
                             "ForwardedValues": {"QueryString": False, "Cookies": {"Forward": "none"}}, "MinTTL": 0,
                             "TrustedSigners": {"Enabled": False, "Quantity": 0}},
    "Logging": {"Enabled": True, "IncludeCookies": False, "Bucket": "s3-cflogs.s3.amazonaws.com", "Prefix": "cf/"}})

# Stopped instances: one a DNS record holds the address of, one a yearly maintenance window targets,
# one nothing names.
ec2 = boto3.client("ec2")
vpc = ec2.create_vpc(CidrBlock="10.50.0.0/16")["Vpc"]["VpcId"]
subnet = ec2.create_subnet(VpcId=vpc, CidrBlock="10.50.1.0/24", AvailabilityZone="us-east-1a")["Subnet"]["SubnetId"]
for name in ("db", "patched", "spare"):
    ids[name] = ec2.run_instances(ImageId="ami-12c6146b", InstanceType="t3.micro", MinCount=1, MaxCount=1,
                                  SubnetId=subnet)["Instances"][0]["InstanceId"]
ec2.stop_instances(InstanceIds=[ids["db"], ids["patched"], ids["spare"]])
address = ec2.describe_instances(InstanceIds=[ids["db"]])["Reservations"][0]["Instances"][0]["PrivateIpAddress"]
r53 = boto3.client("route53")
zone = r53.create_hosted_zone(Name="internal.example.com", CallerReference="zone")["HostedZone"]["Id"]
r53.change_resource_record_sets(HostedZoneId=zone, ChangeBatch={"Changes": [{"Action": "CREATE", "ResourceRecordSet": {
    "Name": "db.internal.example.com", "Type": "A", "TTL": 300, "ResourceRecords": [{"Value": address}]}}]})
ssm = boto3.client("ssm")
window = ssm.create_maintenance_window(Name="yearly", Schedule="cron(0 0 1 1 ? *)", Duration=2, Cutoff=1,
                                       AllowUnassociatedTargets=False)["WindowId"]
ssm.register_target_with_maintenance_window(WindowId=window, ResourceType="INSTANCE",
                                            Targets=[{"Key": "InstanceIds", "Values": [ids["patched"]]}])
print(json.dumps(ids))
)PY";

const char* INVENTORY = R"PY(
import boto3, json
ec2 = boto3.client("ec2")
print(json.dumps({
    "tables": sorted(boto3.client("dynamodb").list_tables()["TableNames"]),
    "functions": sorted(f["FunctionName"] for f in boto3.client("lambda").list_functions()["Functions"]),
    "buckets": sorted(b["Name"] for b in boto3.client("s3").list_buckets()["Buckets"]),
    "live": sorted(i["InstanceId"] for r in ec2.describe_instances()["Reservations"] for i in r["Instances"]
                   if i["State"]["Name"] != "terminated"),
}))
)PY";

class NameFormsAgainstMoto : public drossmark::testing::MotoScanTest {};

TEST_F(NameFormsAgainstMoto, WhatAFormNamesGetsNoCommandAndItsNeighboursScriptRemovesIt) {
  const Json ids = seed(SEED);
  auto id = [&](const char* key) { return ids[key].get<std::string>(); };

  const auto result = scan({"AWS-LAMBDA-001", "AWS-DDB-001", "AWS-S3-001", "AWS-EC2-001"}, {"us-east-1"}, 70);

  struct Named {
    const char* rule;
    std::string resource;
    const char* source;  // the read that names it
  };
  const Named named[] = {
      {"AWS-DDB-001", "orders", "lambda:ListFunctions"},
      {"AWS-S3-001", "s3-audit", "lambda:ListFunctions"},
      {"AWS-S3-001", "s3-cflogs", "cloudfront:GetDistribution"},
      {"AWS-LAMBDA-001", id("checkout"), "apigateway:GetResources"},
      {"AWS-EC2-001", id("db"), "route53:ListResourceRecordSets"},
      {"AWS-EC2-001", id("patched"), "ssm:DescribeMaintenanceWindowTargets"},
  };
  for (const auto& n : named) {
    SCOPED_TRACE(n.resource);
    const Finding* f = finding_for(result.findings, n.rule, n.resource);
    ASSERT_TRUE(f);
    EXPECT_NE(f->impact_reach, BlastRadiusLevel::LOW);
    EXPECT_NE(json_text(f->evidence["depended_on_by"]).find(n.source), std::string::npos) << f->evidence.dump();
    ASSERT_TRUE(f->remediation);
    EXPECT_FALSE(f->remediation->cli_script);
  }

  // The table a place's key holds by its name keeps its money and level, and gets no command.
  const Finding* data = finding_for(result.findings, "AWS-DDB-001", "data");
  ASSERT_TRUE(data);
  EXPECT_GT(data->estimated_monthly_waste_usd.value_or(0.0), 0.0);
  EXPECT_NE(json_text(data->evidence["possibly_used_by"]).find("TARGET=data"), std::string::npos)
      << data->evidence.dump();
  ASSERT_TRUE(data->remediation);
  EXPECT_FALSE(data->remediation->cli_script);

  // The neighbours nothing names keep their command; each script removes its resource.
  const std::vector<std::pair<std::string, std::string>> spare = {
      {"AWS-DDB-001", "orders-archive"},
      {"AWS-S3-001", "s3-spare"},
      {"AWS-LAMBDA-001", id("checkout-v2")},
      {"AWS-EC2-001", id("spare")},
  };
  drossmark::testing::expect_spare_scripts_succeed(result.findings, spare, moto->url());
  const Json left = Json::parse(moto->run_python(INVENTORY));
  EXPECT_EQ(left["tables"], Json({"data", "orders"}));
  EXPECT_EQ(left["buckets"], Json({"s3-audit", "s3-cflogs"}));
  EXPECT_EQ(left["functions"], Json({"checkout", "reader"}));
  std::vector<std::string> live = {id("db"), id("patched")};
  std::sort(live.begin(), live.end());
  EXPECT_EQ(left["live"], Json(live));
}

}  // namespace
}  // namespace drossmark::references
