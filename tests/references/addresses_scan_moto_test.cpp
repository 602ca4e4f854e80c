// Hosts in endpoints on an emulator account scanned by the runner with the idle load balancer rule: an
// SNS topic delivers over HTTPS to one load balancer's DNS name (the subscription's endpoint, as SNS
// keeps it). That load balancer gets advice naming the subscription and no command; its neighbour
// nothing calls keeps its command, and that script, run with the AWS CLI against the emulator, removes
// it.
#include <gtest/gtest.h>

#include "aws/env_guard.hpp"
#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/providers/aws/scanner.hpp"
#include "drossmark/references/source_table.hpp"
#include "drossmark/rules/registry.hpp"
#include "drossmark/util/embedded.hpp"
#include "rules/rule_test_support.hpp"
#include "support/moto.hpp"
#include "support/script_runs.hpp"

namespace drossmark::references {
namespace {
using core::schemas::BlastRadiusLevel;
using core::schemas::Finding;
using drossmark::testing::finding_for;

const char* SEED = R"PY(
import boto3, json
ec2 = boto3.client("ec2")
elbv2 = boto3.client("elbv2")
vpc = ec2.create_vpc(CidrBlock="10.30.0.0/16")["Vpc"]["VpcId"]
subnets = [ec2.create_subnet(VpcId=vpc, CidrBlock="10.30.%d.0/24" % i, AvailabilityZone="us-east-1" + z)["Subnet"]["SubnetId"]
           for i, z in ((1, "a"), (2, "b"))]
def load_balancer(name):
    return elbv2.create_load_balancer(Name=name, Subnets=subnets, Type="application")["LoadBalancers"][0]
hooked = load_balancer("hooked-alb")
spare = load_balancer("spare-alb")
sns = boto3.client("sns")
topic = sns.create_topic(Name="orders")["TopicArn"]
sns.subscribe(TopicArn=topic, Protocol="https", Endpoint="https://" + hooked["DNSName"] + "/hooks/orders")
print(json.dumps({"hooked": hooked["LoadBalancerArn"], "spare": spare["LoadBalancerArn"]}))
)PY";

const char* INVENTORY = R"PY(
import boto3, json
print(json.dumps(sorted(lb["LoadBalancerName"] for lb in boto3.client("elbv2").describe_load_balancers()["LoadBalancers"])))
)PY";

// The embedded table, with a subscription's endpoint read as the host it calls (whatever the table of
// this build says of it).
SourceTable table_reading_endpoints() {
  Json document = Json::parse(std::string(*embedded::get("data/reference_sources.json")));
  for (Json& source : document["sources"])
    if (source["service"] == "sns" && source["operation"] == "ListSubscriptions")
      source["fields"].push_back({{"path", "Subscriptions[].Endpoint"},
                                  {"types", {"load_balancer", "function"}},
                                  {"kind", "dns_name"},
                                  {"outcome", "blocks"},
                                  {"when", {{"Protocol", {"https", "http"}}}},
                                  {"reason", "SNS delivers the topic's messages to this URL"}});
  return SourceTable::parse(document);
}

TEST(AddressesAgainstMoto, ALoadBalancerASubscriptionCallsGetsNoCommandAndItsNeighboursScriptRemovesIt) {
  drossmark::testing::EnvGuard env;
  DROSSMARK_REQUIRE_MOTO(moto);
  if (!drossmark::testing::aws_cli_installed()) GTEST_SKIP() << "the AWS CLI is not installed";
  moto->reset();
  const Json ids = Json::parse(moto->run_python(SEED));
  ScopedSourceTable scoped(table_reading_endpoints());

  std::vector<rules::registry::RulePtr> rules = {rules::registry::find_rule("AWS-ELB-001")};
  ASSERT_TRUE(rules.back());
  const pricing::cost_estimator::CostEstimator estimator;
  const exemptions::label_waiver::ExemptionChecker checker;
  providers::aws::scanner::AWSScanner runner(moto->gap_filled_session(), rules, &estimator, &checker, "demo");
  auto result = runner.scan_with_status(std::vector<std::string>{"us-east-1"}, nullptr,
                                        core::ScanOptions{.scan_time = default_clock().now().plus_days(30)});
  for (const auto& failure : result.failed_rules) ADD_FAILURE() << failure.rule_id << ": " << failure.error;
  for (const auto& failure : result.failed_lookups)
    ADD_FAILURE() << failure.rule_id << ": " << failure.operation << " " << failure.error_code;

  const Finding* hooked = finding_for(result.findings, "AWS-ELB-001", ids["hooked"].get<std::string>());
  ASSERT_TRUE(hooked);
  EXPECT_NE(hooked->impact_reach, BlastRadiusLevel::LOW);
  EXPECT_NE(
      json_text(hooked->evidence["depended_on_by"]).find("sns:ListSubscriptions Subscriptions[].Endpoint"),
      std::string::npos)
      << hooked->evidence.dump();
  ASSERT_TRUE(hooked->remediation);
  EXPECT_FALSE(hooked->remediation->cli_script);

  drossmark::testing::expect_spare_scripts_succeed(
      result.findings, {{"AWS-ELB-001", ids["spare"].get<std::string>()}}, moto->url());
  EXPECT_EQ(Json::parse(moto->run_python(INVENTORY)), Json({"hooked-alb"}));
}

}  // namespace
}  // namespace drossmark::references
