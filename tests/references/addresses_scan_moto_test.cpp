// Hosts in endpoints on an emulator account scanned by the runner with the idle load balancer rule: an
// SNS topic delivers over HTTPS to one load balancer's DNS name (the subscription's endpoint, as SNS
// keeps it). That load balancer gets advice naming the subscription and no command; its neighbour
// nothing calls keeps its command, and that script, run with the AWS CLI against the emulator, removes
// it.
#include <gtest/gtest.h>

#include "drossmark/references/source_table.hpp"
#include "drossmark/util/embedded.hpp"
#include "rules/rule_test_support.hpp"
#include "support/moto_scan.hpp"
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

class AddressesAgainstMoto : public drossmark::testing::MotoScanTest {};

TEST_F(AddressesAgainstMoto, ALoadBalancerASubscriptionCallsGetsNoCommandAndItsNeighboursScriptRemovesIt) {
  const Json ids = seed(SEED);
  ScopedSourceTable scoped(table_reading_endpoints());

  const auto result = scan({"AWS-ELB-001"}, {"us-east-1"}, 30);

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
