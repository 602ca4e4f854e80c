// Hosts in endpoints on an emulator account scanned by the runner with the idle load balancer rule: an
// SNS topic delivers over HTTPS to one load balancer's DNS name (the subscription's endpoint, as SNS
// keeps it). That load balancer gets advice naming the subscription and no command; its neighbour
// nothing calls keeps its command, and that script, run with the AWS CLI against the emulator, removes
// it. A DHCP option set hands out one stopped instance's private address as the VPC's DNS and NTP
// server: that instance is in use (ec2:DescribeDhcpOptions), its neighbour is not.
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

const char* DHCP_SEED = R"PY(
import boto3, json
ec2 = boto3.client("ec2")
vpc = ec2.create_vpc(CidrBlock="10.60.0.0/16")["Vpc"]["VpcId"]
subnet = ec2.create_subnet(VpcId=vpc, CidrBlock="10.60.1.0/24", AvailabilityZone="us-east-1a")["Subnet"]["SubnetId"]
ids = {}
for name in ("resolver", "spare"):
    ids[name] = ec2.run_instances(ImageId="ami-12c6146b", InstanceType="t3.micro", MinCount=1, MaxCount=1,
                                  SubnetId=subnet)["Instances"][0]["InstanceId"]
ec2.stop_instances(InstanceIds=list(ids.values()))
address = ec2.describe_instances(InstanceIds=[ids["resolver"]])["Reservations"][0]["Instances"][0]["PrivateIpAddress"]
options = ec2.create_dhcp_options(DhcpConfigurations=[
    {"Key": "domain-name", "Values": ["corp.example.com"]},
    {"Key": "domain-name-servers", "Values": [address]},
    {"Key": "ntp-servers", "Values": [address]}])["DhcpOptions"]["DhcpOptionsId"]
ec2.associate_dhcp_options(DhcpOptionsId=options, VpcId=vpc)
print(json.dumps(ids))
)PY";

TEST_F(AddressesAgainstMoto, AnInstanceADhcpOptionSetNamesAsItsServerGetsNoCommand) {
  const Json ids = seed(DHCP_SEED);

  const auto result = scan({"AWS-EC2-001"}, {"us-east-1"}, 70);

  const Finding* resolver = finding_for(result.findings, "AWS-EC2-001", ids["resolver"].get<std::string>());
  ASSERT_TRUE(resolver);
  EXPECT_NE(resolver->impact_reach, BlastRadiusLevel::LOW);
  EXPECT_NE(json_text(resolver->evidence["depended_on_by"]).find("ec2:DescribeDhcpOptions"), std::string::npos)
      << resolver->evidence.dump();
  ASSERT_TRUE(resolver->remediation);
  EXPECT_FALSE(resolver->remediation->cli_script);

  const Finding* spare = finding_for(result.findings, "AWS-EC2-001", ids["spare"].get<std::string>());
  ASSERT_TRUE(spare);
  ASSERT_TRUE(spare->remediation);
  EXPECT_TRUE(spare->remediation->cli_script);
}

}  // namespace
}  // namespace drossmark::references
