// Names that only a scoped read returns, on an emulator account scanned by the runner with the idle
// log group, orphan bucket and unused secret rules: the ECS Exec log group and bucket of a cluster not
// named "default" (described with its configuration), the bucket of an S3 DataSync location beside an
// SMB location (each described only by its own kind's read, so a secret is judged with no failed
// look-up), the log group and bucket a network firewall
// logs to (read per firewall), and the buckets of a versioned and an unversioned SageMaker model
// package. Each of those resources gets no command and counts no money; its neighbour nothing names
// keeps its command, and that script, run with the AWS CLI against the emulator, removes it.
//
// Three scoped reads the emulator cannot answer as AWS does are answered by the recording fake, with
// everything else still read from the emulator: a composite alarm (it has no PutCompositeAlarm, and
// answers every alarm whatever AlarmTypes asks), a CloudFront web ACL's logging (it lists those under
// Scope REGIONAL and none under CLOUDFRONT) and Storage Gateway file shares of two kinds (it has no
// Storage Gateway).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "rules/rule_test_support.hpp"
#include "support/fake_aws.hpp"
#include "support/moto_scan.hpp"
#include "support/script_runs.hpp"
#include "support/split_session.hpp"

namespace drossmark::references {
namespace {
using drossmark::testing::finding_for;
using core::schemas::BlastRadiusLevel;
using core::schemas::Finding;

const char* SEED = R"PY(
import boto3, json
logs = boto3.client("logs")
s3 = boto3.client("s3")
for group in ("/ecs/exec/payments", "/ecs/exec/idle", "/nfw/alerts", "/nfw/retired"):
    logs.create_log_group(logGroupName=group)
for bucket in ("ecs-exec-audit", "landing", "landing-old", "nfw-flows", "churn-models", "solo-models",
               "old-models"):
    s3.create_bucket(Bucket=bucket)

# A cluster not named "default": AWS describes it only when asked by name, and its configuration only
# with include CONFIGURATIONS.
boto3.client("ecs").create_cluster(clusterName="payments", configuration={"executeCommandConfiguration": {
    "logging": "OVERRIDE", "logConfiguration": {"cloudWatchLogGroupName": "/ecs/exec/payments",
                                                "s3BucketName": "ecs-exec-audit"}}})

# An S3 location beside an SMB one: the SMB describe sent to the S3 location would be refused. The SMB
# kind's describe is what could name a secret: it is read once a secret is judged.
boto3.client("secretsmanager").create_secret(Name="smb-sync", SecretString="p")
datasync = boto3.client("datasync")
datasync.create_location_s3(S3BucketArn="arn:aws:s3:::landing", Subdirectory="/incoming",
                            S3Config={"BucketAccessRoleArn": "arn:aws:iam::123456789012:role/datasync"})
datasync.create_location_smb(ServerHostname="files.corp.example", Subdirectory="/share", User="sync",
                             Password="p", AgentArns=["arn:aws:datasync:us-east-1:123456789012:agent/agent-0"])
locations = {l["LocationUri"].split(":")[0]: l["LocationArn"] for l in datasync.list_locations()["Locations"]}

# A firewall's logging is read per firewall.
nfw = boto3.client("network-firewall")
firewall = nfw.create_firewall(
    FirewallName="edge", FirewallPolicyArn="arn:aws:network-firewall:us-east-1:123456789012:firewall-policy/edge",
    VpcId="vpc-0a1b2c3d", SubnetMappings=[{"SubnetId": "subnet-0a1b2c3d"}])["Firewall"]["FirewallArn"]
nfw.update_logging_configuration(FirewallArn=firewall, LoggingConfiguration={"LogDestinationConfigs": [
    {"LogType": "ALERT", "LogDestinationType": "CloudWatchLogs", "LogDestination": {"logGroup": "/nfw/alerts"}},
    {"LogType": "FLOW", "LogDestinationType": "S3", "LogDestination": {"bucketName": "nfw-flows", "prefix": "edge"}}]})

# Model packages of both kinds: a registry's versioned one (listed only when both kinds are asked for)
# and an unversioned one.
sm = boto3.client("sagemaker")
def inference(bucket):
    return {"Containers": [{"Image": "123456789012.dkr.ecr.us-east-1.amazonaws.com/churn:1",
                            "ModelDataUrl": "s3://" + bucket + "/model.tar.gz"}],
            "SupportedContentTypes": ["text/csv"], "SupportedResponseMIMETypes": ["text/csv"]}
sm.create_model_package_group(ModelPackageGroupName="churn")
sm.create_model_package(ModelPackageGroupName="churn", InferenceSpecification=inference("churn-models"))
sm.create_model_package(ModelPackageName="solo", InferenceSpecification=inference("solo-models"))
print(json.dumps(locations))
)PY";

// The emulator's request recorder, from the scan on.
const char* RECORD = R"PY(
import os, urllib.request
for step in ("reset-recording", "start-recording"):
    urllib.request.urlopen(urllib.request.Request(os.environ["AWS_ENDPOINT_URL"] + "/moto-api/recorder/" + step,
                                                  method="POST")).read()
)PY";

// The DataSync location describes the scan sent, as [operation, LocationArn] pairs.
const char* LOCATION_DESCRIBES = R"PY(
import base64, json, os, urllib.request
base = os.environ["AWS_ENDPOINT_URL"] + "/moto-api/recorder/"
urllib.request.urlopen(urllib.request.Request(base + "stop-recording", method="POST")).read()
sent = []
for line in urllib.request.urlopen(base + "download-recording").read().decode().splitlines():
    request = json.loads(line)
    target = request["headers"].get("X-Amz-Target", "")
    if target.startswith("FmrsService.DescribeLocation"):
        body = base64.b64decode(request["body"]) if request.get("body_encoded") else request["body"]
        sent.append([target.split(".")[1], json.loads(body)["LocationArn"]])
print(json.dumps(sorted(sent)))
)PY";

const char* INVENTORY = R"PY(
import boto3, json
print(json.dumps({
    "groups": sorted(g["logGroupName"] for g in boto3.client("logs").describe_log_groups()["logGroups"]),
    "buckets": sorted(b["Name"] for b in boto3.client("s3").list_buckets()["Buckets"]),
}))
)PY";

class ScopedNamesAgainstMoto : public drossmark::testing::MotoScanTest {};

TEST_F(ScopedNamesAgainstMoto, WhatOnlyAScopedReadNamesGetsNoCommandAndItsNeighboursScriptRemovesIt) {
  const Json locations = seed(SEED);
  moto->run_python(RECORD);

  // A describe sent to an item of another kind, or a scope the emulator refuses, is a failed look-up.
  const auto result = scan({"AWS-CWL-001", "AWS-S3-001", "AWS-SECRETS-001"}, {"us-east-1"}, 100);
  EXPECT_EQ(Json::parse(moto->run_python(LOCATION_DESCRIBES)),
            Json::parse(R"([["DescribeLocationSmb", )" + locations["smb"].dump() + "]]"));
  // The secret the SMB kind's describe could name is judged on a complete read.
  const auto secret = std::find_if(result.findings.begin(), result.findings.end(), [](const Finding& f) {
    return f.rule_id == "AWS-SECRETS-001" && f.evidence.value("secret_name", "") == "smb-sync";
  });
  ASSERT_NE(secret, result.findings.end());
  EXPECT_EQ(secret->evidence["depended_on_by"], Json::array()) << secret->evidence.dump();
  EXPECT_EQ(secret->evidence.value("dependency_checks_unread", Json::array()), Json::array())
      << secret->evidence.dump();

  struct Named {
    const char* rule;
    const char* resource;
    const char* source;  // the read that names it
  };
  const Named named[] = {
      {"AWS-CWL-001", "/ecs/exec/payments", "ecs:DescribeClusters"},
      {"AWS-S3-001", "ecs-exec-audit", "ecs:DescribeClusters"},
      {"AWS-S3-001", "landing", "datasync:ListLocations"},
      {"AWS-CWL-001", "/nfw/alerts", "network-firewall:DescribeLoggingConfiguration"},
      {"AWS-S3-001", "nfw-flows", "network-firewall:DescribeLoggingConfiguration"},
      {"AWS-S3-001", "churn-models", "sagemaker:DescribeModelPackage"},
      {"AWS-S3-001", "solo-models", "sagemaker:DescribeModelPackage"},
  };
  for (const auto& n : named) {
    SCOPED_TRACE(n.resource);
    const Finding* f = finding_for(result.findings, n.rule, n.resource);
    ASSERT_TRUE(f);
    EXPECT_NE(f->impact_reach, BlastRadiusLevel::LOW);
    EXPECT_EQ(f->estimated_monthly_waste_usd.value_or(0.0), 0.0);
    EXPECT_NE(json_text(f->evidence["depended_on_by"]).find(n.source), std::string::npos)
        << f->evidence.dump();
    ASSERT_TRUE(f->remediation);
    EXPECT_FALSE(f->remediation->cli_script);
  }

  // The neighbours nothing names keep their command; each script removes its resource.
  const std::vector<std::pair<std::string, std::string>> spare = {
      {"AWS-CWL-001", "/ecs/exec/idle"},
      {"AWS-CWL-001", "/nfw/retired"},
      {"AWS-S3-001", "landing-old"},
      {"AWS-S3-001", "old-models"},
  };
  drossmark::testing::expect_spare_scripts_succeed(result.findings, spare, moto->url());
  const Json left = Json::parse(moto->run_python(INVENTORY));
  EXPECT_EQ(left["groups"], Json({"/ecs/exec/payments", "/nfw/alerts"}));
  EXPECT_EQ(left["buckets"], Json({"churn-models", "ecs-exec-audit", "landing", "nfw-flows", "solo-models"}));
}

const char* ACTING_SEED = R"PY(
import boto3, io, json, zipfile
logs = boto3.client("logs")
for group in ("aws-waf-logs-edge", "aws-waf-logs-api", "aws-waf-logs-retired", "/storagegateway/audit"):
    logs.create_log_group(logGroupName=group)
s3 = boto3.client("s3")
for bucket in ("aws-waf-logs-edge-archive", "aws-waf-logs-old", "gw-share"):
    s3.create_bucket(Bucket=bucket)
role = function_role("fn-role")
lam = boto3.client("lambda")
arns = {}
for name in ("page-oncall", "page-retired"):
    arns[name] = lam.create_function(FunctionName=name, Runtime="python3.12", Role=role, Handler="handler.handler",
                                     Code={"ZipFile": FUNCTION_ZIP})["FunctionArn"]
print(json.dumps(arns))
)PY";

const char* ACTING_INVENTORY = R"PY(
import boto3, json
print(json.dumps({
    "groups": sorted(g["logGroupName"] for g in boto3.client("logs").describe_log_groups()["logGroups"]),
    "buckets": sorted(b["Name"] for b in boto3.client("s3").list_buckets()["Buckets"]),
    "functions": sorted(f["FunctionName"] for f in boto3.client("lambda").list_functions()["Functions"]),
}))
)PY";

TEST_F(ScopedNamesAgainstMoto, AlarmsWebACLLoggingAndFileSharesNameWhatTheyUse) {
  const Json arns = seed(ACTING_SEED);
  const std::string web_acl = "arn:aws:wafv2:us-east-1:123456789012:global/webacl/edge/0a1b2c3d";
  const std::string api_acl = "arn:aws:wafv2:us-east-1:123456789012:regional/webacl/api/4e5f6a7b";

  auto fake = std::make_shared<drossmark::testing::FakeAws>();
  // AWS answers a CloudFront web ACL's logging only to Scope CLOUDFRONT in us-east-1, and without
  // LogScope only the customer's own configurations: a regional web ACL's logging that a CloudWatch
  // telemetry rule manages needs its LogScope.
  fake->handle("wafv2", "ListLoggingConfigurations", [=](const Json& p, const std::string& region) {
    Json configs = Json::array();
    const std::string scope = p.value("Scope", ""), log_scope = p.value("LogScope", "CUSTOMER");
    if (scope == "CLOUDFRONT" && region == "us-east-1" && log_scope == "CUSTOMER")
      configs.push_back({{"ResourceArn", web_acl},
                         {"LogDestinationConfigs",
                          {"arn:aws:logs:us-east-1:123456789012:log-group:aws-waf-logs-edge",
                           "arn:aws:s3:::aws-waf-logs-edge-archive"}},
                         {"ManagedByFirewallManager", false},
                         {"LogScope", "CUSTOMER"}});
    if (scope == "REGIONAL" && log_scope == "CLOUDWATCH_TELEMETRY_RULE_MANAGED")
      configs.push_back(
          {{"ResourceArn", api_acl},
           {"LogDestinationConfigs", {"arn:aws:logs:us-east-1:123456789012:log-group:aws-waf-logs-api"}},
           {"ManagedByFirewallManager", false},
           {"LogScope", "CLOUDWATCH_TELEMETRY_RULE_MANAGED"}});
    return Json{{"LoggingConfigurations", configs}};
  });
  // Without AlarmTypes AWS answers metric alarms only.
  fake->handle("cloudwatch", "DescribeAlarms", [&arns](const Json& p, const std::string&) {
    const Json types = p.value("AlarmTypes", Json::array({"MetricAlarm"}));
    Json out = {{"MetricAlarms", Json::array()}, {"CompositeAlarms", Json::array()}};
    if (std::find(types.begin(), types.end(), "CompositeAlarm") != types.end())
      out["CompositeAlarms"].push_back(
          {{"AlarmName", "checkout-down"},
           {"AlarmArn", "arn:aws:cloudwatch:us-east-1:123456789012:alarm:checkout-down"},
           {"AlarmRule", "ALARM(checkout-errors) OR ALARM(checkout-latency)"},
           {"ActionsEnabled", true},
           {"AlarmActions", {arns["page-oncall"]}},
           {"StateValue", "OK"}});
    return out;
  });
  // A file share of each kind, each described only by its own kind's read (AWS refuses another's).
  const std::string gateway = "arn:aws:storagegateway:us-east-1:123456789012:gateway/sgw-0A1B2C3D";
  const Json shares = {{{"FileShareType", "NFS"},
                        {"FileShareARN", gateway + "/share/share-0NFS"},
                        {"FileShareId", "share-0NFS"},
                        {"GatewayARN", gateway}},
                       {{"FileShareType", "SMB"},
                        {"FileShareARN", gateway + "/share/share-0SMB"},
                        {"FileShareId", "share-0SMB"},
                        {"GatewayARN", gateway}}};
  fake->on("storagegateway", "ListFileShares", {{"FileShareInfoList", shares}});
  auto describe = [shares](const std::string& kind, const Json& info) {
    return [shares, kind, info](const Json& p, const std::string&) {
      Json described = Json::array();
      for (const auto& arn : p.at("FileShareARNList")) {
        for (const auto& share : shares)
          if (share["FileShareARN"] == arn && share["FileShareType"] != kind)
            throw aws::ServiceError("InvalidGatewayRequestException",
                                    "The specified file share is not " + kind, 400);
        Json d = info;
        d["FileShareARN"] = arn;
        described.push_back(d);
      }
      return Json{{kind + "FileShareInfoList", described}};
    };
  };
  fake->handle("storagegateway", "DescribeNFSFileShares",
               describe("NFS", {{"LocationARN", "arn:aws:s3:::gw-share/exports/"}, {"Path", "/gw-share"}}));
  fake->handle("storagegateway", "DescribeSMBFileShares",
               describe("SMB", {{"LocationARN", "arn:aws:s3:::gw-share/smb/"},
                                {"AuditDestinationARN",
                                 "arn:aws:logs:us-east-1:123456789012:log-group:/storagegateway/audit"}}));
  auto session = std::make_shared<drossmark::testing::SplitSession>(
      moto->gap_filled_session(), fake,
      drossmark::testing::Operations{{"wafv2", "ListLoggingConfigurations"},
                                     {"cloudwatch", "DescribeAlarms"},
                                     {"storagegateway", "ListFileShares"},
                                     {"storagegateway", "DescribeNFSFileShares"},
                                     {"storagegateway", "DescribeSMBFileShares"}});

  const auto result = scan({"AWS-CWL-001", "AWS-S3-001", "AWS-LAMBDA-001"}, {"us-east-1"}, 70, session);

  bool cloudfront_scope = false;
  for (const auto& call : fake->calls("wafv2", "ListLoggingConfigurations"))
    cloudfront_scope =
        cloudfront_scope || (call.params.value("Scope", "") == "CLOUDFRONT" && call.region == "us-east-1");
  EXPECT_TRUE(cloudfront_scope);

  struct Named {
    const char* rule;
    std::string resource;
    std::string blocking;  // who names it, through which field
  };
  const Named named[] = {
      {"AWS-CWL-001", "aws-waf-logs-edge",
       web_acl + " (wafv2:ListLoggingConfigurations LoggingConfigurations[].LogDestinationConfigs[])"},
      {"AWS-S3-001", "aws-waf-logs-edge-archive",
       web_acl + " (wafv2:ListLoggingConfigurations LoggingConfigurations[].LogDestinationConfigs[])"},
      {"AWS-CWL-001", "aws-waf-logs-api",
       api_acl + " (wafv2:ListLoggingConfigurations LoggingConfigurations[].LogDestinationConfigs[])"},
      {"AWS-LAMBDA-001", arns["page-oncall"].get<std::string>(),
       "arn:aws:cloudwatch:us-east-1:123456789012:alarm:checkout-down (cloudwatch:DescribeAlarms "
       "CompositeAlarms[].AlarmActions[])"},
      {"AWS-S3-001", "gw-share",
       gateway +
           "/share/share-0NFS (storagegateway:DescribeNFSFileShares NFSFileShareInfoList[].LocationARN)"},
      {"AWS-CWL-001", "/storagegateway/audit",
       gateway + "/share/share-0SMB (storagegateway:DescribeSMBFileShares "
                 "SMBFileShareInfoList[].AuditDestinationARN)"},
  };
  for (const auto& n : named) {
    SCOPED_TRACE(n.resource);
    const Finding* f = finding_for(result.findings, n.rule, n.resource);
    ASSERT_TRUE(f);
    EXPECT_NE(f->impact_reach, BlastRadiusLevel::LOW);
    EXPECT_EQ(f->estimated_monthly_waste_usd.value_or(0.0), 0.0);
    EXPECT_NE(json_text(f->evidence["depended_on_by"]).find(n.blocking), std::string::npos)
        << f->evidence.dump();
    ASSERT_TRUE(f->remediation);
    EXPECT_FALSE(f->remediation->cli_script);
  }

  const std::vector<std::pair<std::string, std::string>> spare = {
      {"AWS-CWL-001", "aws-waf-logs-retired"},
      {"AWS-S3-001", "aws-waf-logs-old"},
      {"AWS-LAMBDA-001", arns["page-retired"].get<std::string>()},
  };
  drossmark::testing::expect_spare_scripts_succeed(result.findings, spare, moto->url());
  const Json left = Json::parse(moto->run_python(ACTING_INVENTORY));
  EXPECT_EQ(left["groups"], Json({"/storagegateway/audit", "aws-waf-logs-api", "aws-waf-logs-edge"}));
  EXPECT_EQ(left["buckets"], Json({"aws-waf-logs-edge-archive", "gw-share"}));
  EXPECT_EQ(left["functions"], Json({"page-oncall"}));
}

}  // namespace
}  // namespace drossmark::references
