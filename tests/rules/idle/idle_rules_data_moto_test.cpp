// The idle rules for functions, endpoints, tables, log groups and warehouse clusters through the
// per-account runner against the local AWS emulator: each idle resource is reported, and its busy,
// exempt and parked neighbours are not.
//
// The emulator stamps creation times with the real clock, so the scan looks from 20 days ahead: old
// enough for the age guards, and recent log events still fall inside the 30-day window. Activity is
// seeded as CloudWatch datapoints in the days before that scan time. S3 request metrics cannot be
// configured in the emulator; that rule is covered by the recording fake. The emulator lacks Lambda
// ListProvisionedConcurrencyConfigs: the shared gap-filling endpoint in front of it answers that call,
// so a clean account scans complete.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "aws/env_guard.hpp"
#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/providers/aws/scanner.hpp"
#include "drossmark/rules/registry.hpp"
#include "support/fault_proxy.hpp"
#include "support/moto.hpp"

namespace drossmark::rules::idle {
namespace {
using core::schemas::BlastRadiusLevel;
using core::schemas::Confidence;
using core::schemas::Finding;

const char* SEED = R"PY(
import boto3, datetime, io, json, zipfile
from botocore.config import Config
# The emulator loads each service on first use, which can outlast the default timeout on a busy
# machine; a retried create would then fail as "already exists".
_client = boto3.client
boto3.client = lambda name: _client(name, config=Config(read_timeout=900, retries={"max_attempts": 1}))
scan_time = datetime.datetime.fromisoformat("@SCAN_TIME@")
cloudwatch = boto3.client("cloudwatch")

def daily(namespace, metric, dimensions, value, days):
    cloudwatch.put_metric_data(Namespace=namespace, MetricData=[
        {"MetricName": metric, "Dimensions": dimensions, "Value": value, "Unit": "Count",
         "Timestamp": scan_time - datetime.timedelta(days=d, hours=1)} for d in range(days)])

exempt = [{"Key": "drossmark:exempt", "Value": "2099-01-01"}]
parked = [{"Key": "do-not-delete", "Value": "true"}]

# Lambda functions
role = function_role("fn-role")
lam = boto3.client("lambda")
def function(name, tags):
    return lam.create_function(FunctionName=name, Runtime="python3.12", Role=role, Handler="handler.handler",
                               Code={"ZipFile": FUNCTION_ZIP}, MemorySize=256, Tags=tags)["FunctionArn"]
fn_idle = function("nightly-export-old", {})
fn_busy = function("checkout-api", {})
fn_exempt = function("quarterly-report", {t["Key"]: t["Value"] for t in exempt})
daily("AWS/Lambda", "Invocations", [{"Name": "FunctionName", "Value": "checkout-api"}], 40, 3)

# SageMaker endpoints
sm = boto3.client("sagemaker")
sm.create_model(ModelName="m", ExecutionRoleArn=role, PrimaryContainer={"Image": "123.dkr.ecr.us-east-1.amazonaws.com/m:1"})
def endpoint(name, tags):
    sm.create_endpoint_config(EndpointConfigName=name + "-cfg", ProductionVariants=[
        {"VariantName": "AllTraffic", "ModelName": "m", "InitialInstanceCount": 1, "InstanceType": "ml.m5.large"}])
    return sm.create_endpoint(EndpointName=name, EndpointConfigName=name + "-cfg", Tags=tags)["EndpointArn"]
endpoint("churn-v1", [])
endpoint("churn-v2", [])
endpoint("churn-shadow", exempt)
daily("AWS/SageMaker", "Invocations", [{"Name": "EndpointName", "Value": "churn-v2"},
                                       {"Name": "VariantName", "Value": "AllTraffic"}], 900, 3)

# DynamoDB tables
ddb = boto3.client("dynamodb")
def table(name, tags):
    args = dict(TableName=name, KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}],
                AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"}],
                ProvisionedThroughput={"ReadCapacityUnits": 5, "WriteCapacityUnits": 5})
    if tags:
        args["Tags"] = tags
    ddb.create_table(**args)
table("orders-2019", [])
table("orders", [])
table("orders-archive", parked)
daily("AWS/DynamoDB", "ConsumedWriteCapacityUnits", [{"Name": "TableName", "Value": "orders"}], 12, 3)

# Log groups: one without streams, one written to today, one exempt
logs = boto3.client("logs")
logs.create_log_group(logGroupName="/aws/lambda/nightly-export-old")
logs.create_log_group(logGroupName="/aws/lambda/checkout-api")
logs.create_log_group(logGroupName="/audit/kept", tags={t["Key"]: t["Value"] for t in exempt})
# An AWS service's group by its name alone, which nothing names
logs.create_log_group(logGroupName="/aws/codebuild/site")
logs.create_log_stream(logGroupName="/aws/lambda/checkout-api", logStreamName="s")
now_ms = int(datetime.datetime.now(datetime.timezone.utc).timestamp() * 1000)
logs.put_log_events(logGroupName="/aws/lambda/checkout-api", logStreamName="s",
                    logEvents=[{"timestamp": now_ms, "message": "ok"}])
# Quiet, but streamed to a function by a subscription filter: in use
logs.create_log_group(logGroupName="/app/orders")
logs.put_subscription_filter(logGroupName="/app/orders", filterName="to-checkout", filterPattern="",
                             destinationArn=fn_busy)

# Redshift clusters: low CPU and no connections, low CPU with connections, and a parked one
rs = boto3.client("redshift")
def cluster(name, tags):
    rs.create_cluster(ClusterIdentifier=name, NodeType="ra3.xlplus", NumberOfNodes=2, MasterUsername="admin",
                      MasterUserPassword="Password1", ClusterType="multi-node", Tags=tags)
    daily("AWS/Redshift", "CPUUtilization", [{"Name": "ClusterIdentifier", "Value": name}], 1.0, 14)
cluster("bi-legacy", [])
cluster("bi-live", [])
cluster("bi-dr", parked)
daily("AWS/Redshift", "DatabaseConnections", [{"Name": "ClusterIdentifier", "Value": "bi-live"}], 6, 14)
daily("AWS/Redshift", "DatabaseConnections", [{"Name": "ClusterIdentifier", "Value": "bi-legacy"}], 0, 14)

print(json.dumps({"fn_idle": fn_idle, "fn_busy": fn_busy, "fn_exempt": fn_exempt}))
)PY";

TEST(IdleDataRulesAgainstMoto, RunnerReportsTheIdleResourcesAndNothingInUseExemptOrParked) {
  drossmark::testing::EnvGuard env;
  DROSSMARK_REQUIRE_MOTO(moto);
  moto->reset();
  const Timestamp scan_time = default_clock().now().plus_days(20);
  std::string seed = SEED;
  seed.replace(seed.find("@SCAN_TIME@"), 11, scan_time.isoformat());
  const Json ids = Json::parse(moto->run_python(seed));

  std::vector<registry::RulePtr> rules;
  for (const char* id : {"AWS-LAMBDA-001", "AWS-SM-002", "AWS-DDB-001", "AWS-CWL-001", "AWS-RS-002"}) {
    rules.push_back(registry::find_rule(id));
    ASSERT_TRUE(rules.back()) << id << " is not in the catalogue";
  }
  const pricing::cost_estimator::CostEstimator estimator;
  const exemptions::label_waiver::ExemptionChecker checker;
  providers::aws::scanner::AWSScanner runner(moto->gap_filled_session(), rules, &estimator, &checker, "demo");
  auto result = runner.scan_with_status(std::vector<std::string>{"us-east-1"}, nullptr,
                                        core::ScanOptions{.scan_time = scan_time});
  for (const auto& failure : result.failed_rules) ADD_FAILURE() << failure.rule_id << ": " << failure.error;
  // A clean account scans complete: no look-up failed (every source of the reference map was read).
  for (const auto& failure : result.failed_lookups)
    ADD_FAILURE() << failure.rule_id << ": " << failure.operation << " " << failure.error_code;

  std::map<std::string, const Finding*> reported;  // "rule resource"
  for (const auto& f : result.findings) reported[f.rule_id + " " + f.resource_id] = &f;
  std::vector<std::string> keys;
  for (const auto& [key, f] : reported) keys.push_back(key);
  const std::string fn_idle = ids["fn_idle"];
  EXPECT_EQ(keys, (std::vector<std::string>{"AWS-CWL-001 /app/orders", "AWS-CWL-001 /aws/codebuild/site",
                                            "AWS-CWL-001 /aws/lambda/nightly-export-old",
                                            "AWS-DDB-001 orders-2019", "AWS-LAMBDA-001 " + fn_idle,
                                            "AWS-RS-002 bi-legacy", "AWS-SM-002 churn-v1"}));
  auto at = [&](const std::string& key) -> const Finding& {
    static const Finding none{};
    auto it = reported.find(key);
    return it == reported.end() ? none : *it->second;
  };

  const Finding& fn = at("AWS-LAMBDA-001 " + fn_idle);
  EXPECT_EQ(fn.account_id, "123456789012");
  EXPECT_EQ(fn.confidence, Confidence::HIGH);      // untagged, and 20 days cover the age guard
  EXPECT_EQ(fn.estimated_monthly_waste_usd, 0.0);  // no provisioned concurrency
  EXPECT_EQ(fn.evidence["memory_mb"], 256);
  EXPECT_EQ(fn.impact_reach, BlastRadiusLevel::LOW);  // nothing names it, and every source was read
  EXPECT_EQ(fn.evidence["dependency_checks_unread"], Json::array());

  const Finding& endpoint = at("AWS-SM-002 churn-v1");
  EXPECT_EQ(endpoint.confidence, Confidence::HIGH);
  EXPECT_EQ(endpoint.estimated_monthly_waste_usd, 93.44);
  EXPECT_EQ(endpoint.evidence["production_variants"][0]["variant_name"], "AllTraffic");

  const Finding& table = at("AWS-DDB-001 orders-2019");
  EXPECT_EQ(table.confidence, Confidence::HIGH);
  // 5 read units at the read price and 5 write units at the write price: (5 x 0.00013 + 5 x 0.00065) x 730
  EXPECT_EQ(table.estimated_monthly_waste_usd, 2.847);
  EXPECT_EQ(table.impact_reach, BlastRadiusLevel::HIGH);

  const Finding& group = at("AWS-CWL-001 /aws/lambda/nightly-export-old");
  EXPECT_EQ(group.confidence, Confidence::HIGH);  // no streams, no retention, untagged
  EXPECT_EQ(group.evidence["has_streams"], false);
  // Its name alone says nothing: the emulator keeps no Lambda logging configuration (on AWS, ListFunctions
  // names the function's group under LoggingConfig.LogGroup, and the map reads it: the fake's tests), so
  // nothing here names the group and it keeps its own level.
  EXPECT_EQ(group.impact_reach, BlastRadiusLevel::LOW);
  EXPECT_EQ(group.evidence["depended_on_by"], Json::array());
  EXPECT_EQ(group.evidence["dependency_checks_unread"], Json::array());
  // A group named like an AWS service's that nothing names keeps its level and its delete script.
  const Finding& service_named = at("AWS-CWL-001 /aws/codebuild/site");
  EXPECT_EQ(service_named.impact_reach, BlastRadiusLevel::LOW);
  const auto proposal = registry::find_rule("AWS-CWL-001")->generate_remediation(service_named);
  ASSERT_TRUE(proposal.cli_script);
  EXPECT_NE(proposal.cli_script->find("aws logs delete-log-group --log-group-name '/aws/codebuild/site'"),
            std::string::npos);
  const Finding& streamed = at("AWS-CWL-001 /app/orders");
  EXPECT_EQ(streamed.impact_reach, BlastRadiusLevel::MEDIUM);
  EXPECT_EQ(streamed.evidence["depended_on_by"],
            Json::array({"subscription filter to-checkout (logs:DescribeSubscriptionFilters "
                         "subscriptionFilters[].logGroupName)"}));

  const Finding& cluster = at("AWS-RS-002 bi-legacy");
  EXPECT_EQ(cluster.confidence, Confidence::HIGH);
  EXPECT_EQ(cluster.estimated_monthly_waste_usd, 1585.56);  // 2 x ra3.xlplus
  EXPECT_EQ(cluster.evidence["sample_density_sufficient"], true);
  ASSERT_TRUE(cluster.remediation);  // the one rule here that attaches its own
  EXPECT_EQ(cluster.remediation->risk_summary,
            "Cluster contains analytical data. Verify no active workloads before taking action.");
}

// Tag reads denied (as an organization policy can deny them): no resource whose exemption or parking
// could not be read is reported, the exempt ones included, and the scan lists every denied read with
// the resources it left unjudged. Only the cluster, whose tags come with its description, is judged.
TEST(IdleDataRulesAgainstMoto, DeniedTagReadsLeaveResourcesUnjudgedNeverReported) {
  drossmark::testing::EnvGuard env;
  DROSSMARK_REQUIRE_MOTO(moto);
  moto->reset();
  const Timestamp scan_time = default_clock().now().plus_days(20);
  std::string seed = SEED;
  seed.replace(seed.find("@SCAN_TIME@"), 11, scan_time.isoformat());
  moto->run_python(seed);

  std::vector<registry::RulePtr> rules;
  for (const char* id : {"AWS-LAMBDA-001", "AWS-SM-002", "AWS-DDB-001", "AWS-CWL-001", "AWS-RS-002"})
    rules.push_back(registry::find_rule(id));
  const pricing::cost_estimator::CostEstimator estimator;
  const exemptions::label_waiver::ExemptionChecker checker;
  // The tag reads of these rules, denied as an organization policy denies them: the tagging listing
  // (functions' and log groups' tags), DynamoDB ListTagsOfResource, SageMaker ListTags.
  drossmark::testing::FaultProxy denying(
      {.upstream = moto->gap_filled_url(), .deny = [](const drossmark::testing::ProxiedCall& call) {
         return (call.service == "tagging" && call.operation == "GetResources") ||
                call.operation == "ListTagsOfResource" || (call.service == "sagemaker" && call.operation == "ListTags");
       }});
  auto session = aws::make_session(aws::Credentials{.access_key_id = "testing", .secret_access_key = "testing"},
                                   "us-east-1", denying.url());
  providers::aws::scanner::AWSScanner runner(session, rules, &estimator, &checker, "demo");
  auto result = runner.scan_with_status(std::vector<std::string>{"us-east-1"}, nullptr,
                                        core::ScanOptions{.scan_time = scan_time});
  for (const auto& failure : result.failed_rules) ADD_FAILURE() << failure.rule_id << ": " << failure.error;

  std::vector<std::string> reported;
  for (const auto& f : result.findings) reported.push_back(f.rule_id + " " + f.resource_id);
  EXPECT_EQ(reported, std::vector<std::string>{"AWS-RS-002 bi-legacy"});

  std::map<std::string, std::optional<long long>> failed;  // "rule operation" -> unjudged
  for (const auto& f : result.failed_lookups) {
    EXPECT_EQ(f.error_code, "AccessDeniedException") << f.operation;
    EXPECT_EQ(f.account_id, "123456789012");
    failed[f.rule_id + " " + f.operation] = f.unjudged;
  }
  // Every function, endpoint and table was left unjudged; of the log groups, the four that looked idle
  // (the busy one needs no tags to be cleared).
  const std::map<std::string, std::optional<long long>> expected = {
      {"AWS-LAMBDA-001 tag:GetResources", 3},
      {"AWS-SM-002 sagemaker:ListTags", 3},
      {"AWS-DDB-001 dynamodb:ListTagsOfResource", 3},
      {"AWS-CWL-001 tag:GetResources", 4},
  };
  EXPECT_EQ(failed, expected);
}

}  // namespace
}  // namespace drossmark::rules::idle
