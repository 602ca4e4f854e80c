// Addresses and hosts on the recording fake, in answers as AWS writes them: a resolver rule's target
// addresses and an IP target group's targets name an instance of any enabled region (a target group's
// private address only within its VPC); an HTTPS subscription or API destination names the load balancer
// or function URL whose host it calls; a DNS record names the database whose endpoint it holds.
#include <gtest/gtest.h>

#include "drossmark/references/reference_map.hpp"
#include "drossmark/references/source_table.hpp"
#include "support/fake_aws.hpp"

namespace drossmark::references {
namespace {
using testing::FakeAws;

// The same twelve digits are written out inside the ARNs of the answers and candidates below, so
// changing the account means changing those literals too.
constexpr const char* ACCOUNT = "111122223333";

// A small table of five sources, so the exact texts expected below do not depend on the embedded
// one. A source with "follows" is called once per item of the parent list that passes its "when",
// with the bound value as input: target health is read per group of type ip. The "^.VpcId" path
// takes the VPC from that parent group, as the health answer has none, and "outside_vpc" lifts the
// VPC condition for targets in zone "all". The subscription's Endpoint is listed twice: as an ARN,
// and as a host when the protocol is https or http.
const char* const TABLE = R"({"generated_by": "test", "models": "test", "sources": [
  {"service": "route53resolver", "operation": "ListResolverRules", "iam_action": "route53resolver:ListResolverRules",
   "input": {}, "referrer": "ResolverRules[].Arn",
   "fields": [{"path": "ResolverRules[].TargetIps[].Ip", "types": ["instance"], "kind": "dns_name"},
              {"path": "ResolverRules[].TargetIps[].Ipv6", "types": ["instance"], "kind": "dns_name"}]},
  {"service": "elbv2", "operation": "DescribeTargetHealth", "iam_action": "elasticloadbalancing:DescribeTargetHealth",
   "input": {}, "follows": {"operation": "DescribeTargetGroups", "items": "TargetGroups[]",
                            "bind": {"TargetGroupArn": "TargetGroupArn"}, "when": {"TargetType": ["ip"]}},
   "referrer": "TargetGroups[].TargetGroupArn",
   "fields": [{"path": "TargetHealthDescriptions[].Target.Id", "types": ["instance"], "kind": "dns_name",
               "vpc": "^.VpcId", "outside_vpc": {"Target.AvailabilityZone": ["all"]}}]},
  {"service": "sns", "operation": "ListSubscriptions", "iam_action": "sns:ListSubscriptions", "input": {},
   "referrer": "Subscriptions[].SubscriptionArn",
   "fields": [{"path": "Subscriptions[].Endpoint", "types": ["function"], "kind": "arn"},
              {"path": "Subscriptions[].Endpoint", "types": ["function", "load_balancer"], "kind": "dns_name",
               "when": {"Protocol": ["https", "http"]}}]},
  {"service": "events", "operation": "ListApiDestinations", "iam_action": "events:ListApiDestinations", "input": {},
   "referrer": "ApiDestinations[].ApiDestinationArn",
   "fields": [{"path": "ApiDestinations[].InvocationEndpoint", "types": ["function", "load_balancer"], "kind": "dns_name"}]},
  {"service": "route53", "operation": "ListResourceRecordSets", "iam_action": "route53:ListResourceRecordSets",
   "global": true, "home_region": "us-east-1", "input": {},
   "follows": {"operation": "ListHostedZones", "items": "HostedZones[]", "bind": {"HostedZoneId": "Id"}},
   "referrer": "ResourceRecordSets[].Name",
   "fields": [{"path": "ResourceRecordSets[].ResourceRecords[].Value", "types": ["instance", "load_balancer", "database"],
               "kind": "dns_name"}]}
]})";

std::shared_ptr<const SourceTable> table() {
  // A static local, so the text is parsed on the first call and the tests share the one const
  // table afterwards.
  static auto t = std::make_shared<const SourceTable>(SourceTable::parse_text(TABLE));
  return t;
}

// Nothing anywhere, until a test says otherwise.
std::shared_ptr<FakeAws> quiet_account() {
  // Gives an empty list for each of the seven operations TABLE can lead to, including the two
  // parent lists, target groups and hosted zones. An empty answer is a successful read, which is
  // what lets a test expect NOT_USED; a failed read leads to UNKNOWN instead. A source added to
  // TABLE needs its empty answer here too.
  auto aws = std::make_shared<FakeAws>();
  aws->fallback("route53resolver", "ListResolverRules", {{"ResolverRules", Json::array()}});
  aws->fallback("elbv2", "DescribeTargetGroups", {{"TargetGroups", Json::array()}});
  aws->fallback("elbv2", "DescribeTargetHealth", {{"TargetHealthDescriptions", Json::array()}});
  aws->fallback("sns", "ListSubscriptions", {{"Subscriptions", Json::array()}});
  aws->fallback("events", "ListApiDestinations", {{"ApiDestinations", Json::array()}});
  aws->fallback("route53", "ListHostedZones", {{"HostedZones", Json::array()}});
  aws->fallback("route53", "ListResourceRecordSets", {{"ResourceRecordSets", Json::array()}});
  return aws;
}

// An instance of eu-west-1 as DescribeInstances writes it: its interfaces' private addresses in its VPC.
Candidate instance(const std::string& id, const std::string& address, const std::string& vpc) {
  return {.type = ResourceType::INSTANCE,
          .id = id,
          .aliases = {address},
          .vpc_addresses = {{.vpc_id = vpc, .address = address}}};
}

// Two regions are enough to put the naming resource in one and the named one in the other, which
// several of the tests below do.
const std::vector<std::string> ENABLED = {"eu-west-1", "us-east-1"};

// ListResolverRules as AWS answers it in us-east-1: a forward rule to a DNS server on an instance of
// eu-west-1, reached over peering. The rule says nothing of the VPC its targets are in.
TEST(ReferenceMapAddresses, AResolverRulesTargetNamesAnInstanceOfAnyRegion) {
  auto aws = quiet_account();
  // The answer is registered for us-east-1, so eu-west-1, where the instance lives, still gets the
  // empty list. The rule can be found only by looking beyond the candidate's own region.
  aws->on(
      "route53resolver", "ListResolverRules",
      {{"ResolverRules",
        {{{"Id", "rslvr-rr-5328a0899aexample"},
          {"Arn", "arn:aws:route53resolver:us-east-1:111122223333:resolver-rule/rslvr-rr-5328a0899aexample"},
          {"DomainName", "corp.example.com."},
          {"Status", "COMPLETE"},
          {"RuleType", "FORWARD"},
          {"Name", "corp"},
          {"TargetIps",
           {{{"Ip", "10.24.8.75"}, {"Port", 53}, {"Protocol", "Do53"}},
            {{"Ipv6", "2600:1f18:4a3:6902::35"}, {"Port", 53}, {"Protocol", "Do53"}}}},
          {"ResolverEndpointId", "rslvr-out-fdc049932dexample"},
          {"OwnerId", ACCOUNT},
          {"ShareStatus", "NOT_SHARED"}}}}},
      "us-east-1");
  auto session = aws->session();
  core::SharedReads reads;
  // The enabled regions are put into the shared reads before the first usage call, so that a
  // question about an eu-west-1 instance also takes in the sources of us-east-1.
  set_enabled_regions(reads, ENABLED);
  ReferenceMap map(*session, ACCOUNT, reads, table());

  const Usage dns = map.usage("eu-west-1", instance("i-0dns", "10.24.8.75", "vpc-0aaa"));
  EXPECT_EQ(dns.verdict(), Verdict::USED);
  // Comparing the whole list pins two things: the IPv4 target is the one reference found, the IPv6
  // target beside it adding none, and the text has the form "referrer (service:operation field)".
  EXPECT_EQ(dns.blocking_texts(),
            std::vector<std::string>{
                "arn:aws:route53resolver:us-east-1:111122223333:resolver-rule/rslvr-rr-5328a0899aexample "
                "(route53resolver:ListResolverRules ResolverRules[].TargetIps[].Ip)"});
  // The same address as the rule's second target, written differently: 2600:1f18:4a3:6902::35
  // shortens three zero groups, which are spelled out here, and the letters are in upper case. It
  // matches only if addresses are compared by value and not as text.
  const Candidate v6{
      .type = ResourceType::INSTANCE, .id = "i-0six", .aliases = {"2600:1F18:4A3:6902:0:0:0:35"}};
  EXPECT_EQ(map.usage("eu-west-1", v6).verdict(), Verdict::USED);
  // One digit away from the rule's target, .76 against .75, so a match on part of the address
  // would show up here.
  EXPECT_EQ(map.usage("eu-west-1", instance("i-0other", "10.24.8.76", "vpc-0aaa")).verdict(),
            Verdict::NOT_USED);

  // Another region's failure leaves unknown what could be named from there, told as that region's.
  auto failing = quiet_account();
  // The failure is set without a region, so the candidate's own region may be reported as unread
  // as well. That is why the loop below searches the unread entries for us-east-1 and does not
  // compare the whole list.
  failing->fail("route53resolver", "ListResolverRules", "AccessDeniedException", "no", 400);
  auto failing_session = failing->session();
  // A fresh SharedReads keeps this map apart from whatever the first one read successfully, which
  // could otherwise hide the failure.
  core::SharedReads failing_reads;
  set_enabled_regions(failing_reads, ENABLED);
  ReferenceMap failing_map(*failing_session, ACCOUNT, failing_reads, table());
  const Usage unknown = failing_map.usage("eu-west-1", instance("i-0dns", "10.24.8.75", "vpc-0aaa"));
  // The other sources answer with empty lists, yet the verdict may not be NOT_USED: the rules that
  // could not be read might have named the instance.
  EXPECT_EQ(unknown.verdict(), Verdict::UNKNOWN);
  bool told_in_other = false;
  for (const auto& u : unknown.unread) told_in_other = told_in_other || u.region == "us-east-1";
  EXPECT_TRUE(told_in_other);
}

// DescribeTargetHealth of an "ip" target group: a private address is the group's VPC's (the same
// address of another VPC is another instance); a target in the "all" zone lies outside the VPC (a peered
// network), so it names any instance holding the address.
TEST(ReferenceMapAddresses, AnIpTargetGroupsTargetNamesTheInstanceOfItsVpc) {
  auto aws = quiet_account();
  // Two groups in the same VPC, one with targets of type ip and one of type instance. The second
  // is there to be skipped by the table's "when" on TargetType. Because the answer is for
  // eu-west-1 alone, us-east-1 has no groups and so no target health to ask for.
  aws->on("elbv2", "DescribeTargetGroups",
          {{"TargetGroups",
            {{{"TargetGroupArn",
               "arn:aws:elasticloadbalancing:eu-west-1:111122223333:targetgroup/api-ip/73e2d6bc24d8a067"},
              {"TargetGroupName", "api-ip"},
              {"Protocol", "HTTP"},
              {"Port", 80},
              {"VpcId", "vpc-0aaa"},
              {"TargetType", "ip"},
              {"LoadBalancerArns", Json::array()}},
             {{"TargetGroupArn",
               "arn:aws:elasticloadbalancing:eu-west-1:111122223333:targetgroup/api-i/0e2d6bc24d8a0671"},
              {"TargetGroupName", "api-i"},
              {"VpcId", "vpc-0aaa"},
              {"TargetType", "instance"}}}}},
          "eu-west-1");
  aws->handle("elbv2", "DescribeTargetHealth", [](const Json& p, const std::string&) {
    // Runs on each health call, so a call for the api-i group fails the test from inside the
    // handler. The search text tells the two apart, since "api-i/" does not contain "api-ip".
    EXPECT_NE(p["TargetGroupArn"].get<std::string>().find("api-ip"), std::string::npos);  // ip groups only
    return Json{{"TargetHealthDescriptions",
                 {{{"Target", {{"Id", "10.0.1.15"}, {"Port", 80}, {"AvailabilityZone", "eu-west-1a"}}},
                   {"HealthCheckPort", "80"},
                   {"TargetHealth", {{"State", "healthy"}}}},
                  {{"Target", {{"Id", "192.168.4.20"}, {"Port", 80}, {"AvailabilityZone", "all"}}},
                   {"HealthCheckPort", "80"},
                   {"TargetHealth", {{"State", "healthy"}}}}}}};
  });
  auto session = aws->session();
  core::SharedReads reads;
  set_enabled_regions(reads, ENABLED);
  ReferenceMap map(*session, ACCOUNT, reads, table());

  EXPECT_EQ(map.usage("eu-west-1", instance("i-0web", "10.0.1.15", "vpc-0aaa")).verdict(), Verdict::USED);
  EXPECT_EQ(map.usage("eu-west-1", instance("i-0twin", "10.0.1.15", "vpc-0bbb")).verdict(),
            Verdict::NOT_USED);
  // Outside the group's VPC: in a peered VPC of another region.
  EXPECT_EQ(map.usage("us-east-1", instance("i-0peer", "192.168.4.20", "vpc-0ccc")).verdict(), Verdict::USED);
}

// ListSubscriptions and ListApiDestinations as AWS answers them: an https endpoint to a load balancer's
// DNS name or a function URL names it; an email endpoint naming the same text does not.
TEST(ReferenceMapAddresses, AnHttpsEndpointNamesTheLoadBalancerOrFunctionUrlItCalls) {
  auto aws = quiet_account();
  // Two subscriptions whose endpoints both contain a load balancer's host. The https one is a URL,
  // from which the host has to be taken before it can match; the email one fails the "when" on
  // Protocol, so its domain is never held against a load balancer.
  aws->on("sns", "ListSubscriptions",
          {{"Subscriptions",
            {{{"SubscriptionArn",
               "arn:aws:sns:eu-west-1:111122223333:orders:2bcfbf39-05c3-41de-beaa-fcfcc21c8f55"},
              {"Owner", ACCOUNT},
              {"Protocol", "https"},
              {"Endpoint", "https://internal-api-1234567890.eu-west-1.elb.amazonaws.com/hooks/orders"},
              {"TopicArn", "arn:aws:sns:eu-west-1:111122223333:orders"}},
             {{"SubscriptionArn",
               "arn:aws:sns:eu-west-1:111122223333:orders:9bcfbf39-05c3-41de-beaa-fcfcc21c8f55"},
              {"Owner", ACCOUNT},
              {"Protocol", "email"},
              {"Endpoint", "ops@reports-1.eu-west-1.elb.amazonaws.com"},
              {"TopicArn", "arn:aws:sns:eu-west-1:111122223333:orders"}}}}},
          "eu-west-1");
  aws->on(
      "events", "ListApiDestinations",
      {{"ApiDestinations",
        {{{"ApiDestinationArn", "arn:aws:events:us-east-1:111122223333:api-destination/hook/1d2e3f4a"},
          {"Name", "hook"},
          {"ApiDestinationState", "ACTIVE"},
          {"ConnectionArn", "arn:aws:events:us-east-1:111122223333:connection/c/5e6f"},
          {"InvocationEndpoint", "https://g2x7fd4jhsbqmvyxbl3kssh2ie0azvbt.lambda-url.eu-west-1.on.aws/*"},
          {"HttpMethod", "POST"},
          {"InvocationRateLimitPerSecond", 300}}}}},
      "us-east-1");
  auto session = aws->session();
  core::SharedReads reads;
  set_enabled_regions(reads, ENABLED);
  ReferenceMap map(*session, ACCOUNT, reads, table());

  // The subscription holds neither the id nor the ARN of this load balancer, so the DNS name in
  // aliases is the one thing that can match.
  const Candidate alb{
      .type = ResourceType::LOAD_BALANCER,
      .id = "arn:aws:elasticloadbalancing:eu-west-1:111122223333:loadbalancer/app/api/50dc6c495c0c9188",
      .arn = "arn:aws:elasticloadbalancing:eu-west-1:111122223333:loadbalancer/app/api/50dc6c495c0c9188",
      .aliases = {"internal-api-1234567890.eu-west-1.elb.amazonaws.com"}};
  EXPECT_EQ(map.usage("eu-west-1", alb).verdict(), Verdict::USED);
  // Its alias is exactly the text after the @ in the email endpoint, so a match made without
  // regard to the protocol would turn this NOT_USED into USED.
  const Candidate reports{
      .type = ResourceType::LOAD_BALANCER,
      .id = "arn:aws:elasticloadbalancing:eu-west-1:111122223333:loadbalancer/app/reports/1",
      .aliases = {"reports-1.eu-west-1.elb.amazonaws.com"}};
  EXPECT_EQ(map.usage("eu-west-1", reports).verdict(), Verdict::NOT_USED);  // an email address's domain
  // The function whose URL the API destination of another region calls.
  const Candidate hook{.type = ResourceType::FUNCTION,
                       .id = "hook",
                       .arn = "arn:aws:lambda:eu-west-1:111122223333:function:hook",
                       .aliases = {"g2x7fd4jhsbqmvyxbl3kssh2ie0azvbt.lambda-url.eu-west-1.on.aws"}};
  const Usage used = map.usage("eu-west-1", hook);
  EXPECT_EQ(used.verdict(), Verdict::USED);
  EXPECT_EQ(used.blocking_texts(),
            std::vector<std::string>{"arn:aws:events:us-east-1:111122223333:api-destination/hook/1d2e3f4a "
                                     "(events:ListApiDestinations ApiDestinations[].InvocationEndpoint)"});
  // Has no URL among its names, so the API destination that names the function hook must not spill
  // over to another function of the same account and region.
  const Candidate other{.type = ResourceType::FUNCTION,
                        .id = "other",
                        .arn = "arn:aws:lambda:eu-west-1:111122223333:function:other"};
  EXPECT_EQ(map.usage("eu-west-1", other).verdict(), Verdict::NOT_USED);
}

// ListResourceRecordSets as Route 53 answers it: a CNAME to a database's endpoint (its instance's or its
// cluster's reader endpoint) names the database.
TEST(ReferenceMapAddresses, ADnsRecordNamesTheDatabaseWhoseEndpointItHolds) {
  auto aws = quiet_account();
  // The zone's Id is what gets bound to HostedZoneId for the record listing, so without this
  // answer the records below would not be asked for at all: the fallback lists no zones. Neither
  // Route 53 answer is given a region, as the table marks the source global.
  aws->on("route53", "ListHostedZones",
          {{"HostedZones",
            {{{"Id", "/hostedzone/Z0123456789ABCDEFGHIJ"},
              {"Name", "corp.example.com."},
              {"Config", {{"PrivateZone", true}}},
              {"ResourceRecordSetCount", 3}}}},
           {"IsTruncated", false},
           {"MaxItems", "100"}});
  // The CNAME holds the cluster's reader endpoint, not the instance's own. The NS record goes
  // through the same field and must match nothing.
  aws->on("route53", "ListResourceRecordSets",
          {{"ResourceRecordSets",
            {{{"Name", "db.corp.example.com."},
              {"Type", "CNAME"},
              {"TTL", 300},
              {"ResourceRecords", {{{"Value", "orders.cluster-ro-c9akciq32.eu-west-1.rds.amazonaws.com"}}}}},
             {{"Name", "corp.example.com."},
              {"Type", "NS"},
              {"TTL", 172800},
              {"ResourceRecords", {{{"Value", "ns-1536.awsdns-00.co.uk."}}}}}}},
           {"IsTruncated", false},
           {"MaxItems", "300"}});
  auto session = aws->session();
  core::SharedReads reads;
  set_enabled_regions(reads, ENABLED);
  ReferenceMap map(*session, ACCOUNT, reads, table());

  // A member of the cluster carries three names: its own endpoint, the cluster's, and the
  // cluster's reader endpoint. The record holds the third, and one match among the aliases is
  // enough.
  const Candidate reader{.type = ResourceType::DATABASE,
                         .id = "orders-2",
                         .aliases = {"orders-2.c9akciq32.eu-west-1.rds.amazonaws.com",
                                     "orders.cluster-c9akciq32.eu-west-1.rds.amazonaws.com",
                                     "orders.cluster-ro-c9akciq32.eu-west-1.rds.amazonaws.com"}};
  const Usage used = map.usage("eu-west-1", reader);
  EXPECT_EQ(used.verdict(), Verdict::USED);
  // The referrer is the record's name, with the trailing dot kept as Route 53 writes it, and not
  // the hosted zone that was listed to reach it. The database is in eu-west-1, while the table
  // gives the source us-east-1 as its home region.
  EXPECT_EQ(used.blocking_texts(),
            std::vector<std::string>{"db.corp.example.com. (route53:ListResourceRecordSets "
                                     "ResourceRecordSets[].ResourceRecords[].Value)"});
  // Shares the ending c9akciq32.eu-west-1.rds.amazonaws.com with the other database's own
  // endpoint, so hosts have to be compared whole and not by their suffix.
  const Candidate alone{.type = ResourceType::DATABASE,
                        .id = "billing",
                        .aliases = {"billing.c9akciq32.eu-west-1.rds.amazonaws.com"}};
  EXPECT_EQ(map.usage("eu-west-1", alone).verdict(), Verdict::NOT_USED);
}

}  // namespace
}  // namespace drossmark::references
