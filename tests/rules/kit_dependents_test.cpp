// The readers of AWS's references to buckets that the dependency checks share.
#include <gtest/gtest.h>

#include "drossmark/rules/kit/bucket_lookups.hpp"
#include "drossmark/references/source_table.hpp"
#include "support/fake_aws.hpp"

namespace drossmark::rules::kit {
namespace {

// A bucket is named by a CloudFront origin's host name in every form S3 gives it, by an S3 ARN with a
// key, and by an "s3://" location; the map's matching finds each (bucket rules ask it, kit/bucket_lookups).
TEST(KitDependents, BucketsOfLocationsAndOrigins) {
  // One source for each kind under test: "document" for host names, "arn" for ARNs and "s3_uri"
  // for locations. The field paths must agree with the replies scripted below, because "[]" steps
  // through a list, and a path that misses its value would leave the buckets it names looking
  // unused.
  const char* const table = R"({"sources": [
    {"service": "cloudfront", "operation": "ListDistributions", "global": true,
     "fields": [{"path": "DistributionList.Items[].Origins.Items[].DomainName", "types": ["bucket"], "kind": "document"}]},
    {"service": "ec2", "operation": "DescribeFlowLogs",
     "fields": [{"path": "FlowLogs[].LogDestination", "types": ["bucket"], "kind": "arn"}]},
    {"service": "glue", "operation": "GetJobs",
     "fields": [{"path": "Jobs[].Command.ScriptLocation", "types": ["bucket"], "kind": "s3_uri"}]}
  ]})";
  // The bucket is what stands before the S3 part of the host, and names may hold dots. In
  // "a.s3.b.s3.amazonaws.com" the bucket is "a.s3.b", so a match that stopped at the first ".s3."
  // would find only "a".
  const std::vector<std::string> origins = {
      "site.s3.amazonaws.com",       "web.s3.eu-west-1.amazonaws.com",          "old.s3-eu-west-1.amazonaws.com",
      "www.s3-website-us-east-1.amazonaws.com", "docs.s3-website.eu-central-1.amazonaws.com",
      "my.site.s3.dualstack.eu-west-1.amazonaws.com", "a.s3.b.s3.amazonaws.com", "cn.s3.cn-north-1.amazonaws.com.cn"};
  Json items = Json::array();
  // Each domain gets a distribution of its own with a single origin. The extra braces around the
  // DomainName object make Items a list of one element, as the "[]" in the path expects.
  for (const auto& domain : origins) items.push_back({{"Origins", {{"Items", {{{"DomainName", domain}}}}}}});
  auto aws = std::make_shared<drossmark::testing::FakeAws>();
  aws->on("cloudfront", "ListDistributions", {{"DistributionList", {{"Items", items}}}});
  // The second log goes to a queue. Its field may name a bucket, but the ARN is an SQS one, so "q"
  // must not count as a used bucket.
  aws->on("ec2", "DescribeFlowLogs",
          {{"FlowLogs", {{{"LogDestination", "arn:aws:s3:::logs-1/flows/"}}, {{"LogDestination", "arn:aws:sqs:us-east-1:1:q"}}}}});
  aws->on("glue", "GetJobs", {{"Jobs", {{{"Command", {{"ScriptLocation", "s3://results.team/q/"}}}}}}});
  // The table names neither of these two operations. Both replies are empty lists, so no access
  // point adds to a verdict below.
  aws->on("s3control", "ListAccessPoints", {{"AccessPointList", Json::array()}});
  aws->on("s3control", "ListMultiRegionAccessPoints", {{"AccessPoints", Json::array()}});
  // Declared before the map that receives it, as the session is, so both are destroyed after the
  // map.
  core::SharedReads reads;
  const auto session = aws->session("eu-west-1");
  const references::ReferenceMap map(*session, "111122223333", reads,
                                     std::make_shared<references::SourceTable>(references::SourceTable::parse_text(table)));
  // The false rows are near misses taken from the same replies: "flows" is only the key in
  // logs-1/flows/, "q" is the queue and also the key of the script location, and "results" is only
  // the first part of "results.team".
  const std::pair<std::string, bool> cases[] = {
      {"site", true},      {"web", true},  {"old", true},     {"www", true},        {"docs", true}, {"my.site", true},
      {"a.s3.b", true},    {"cn", true},   {"logs-1", true},  {"results.team", true}, {"q", false},  {"other-site", false},
      {"flows", false},    {"results", false},
  };
  // One map answers for every name. NOT_USED is stricter than "no reference found", since a
  // verdict of UNKNOWN would fail here as well.
  for (const auto& [bucket, used] : cases)
    EXPECT_EQ(map.usage("eu-west-1", Candidate{.type = ResourceType::BUCKET, .id = bucket}).verdict(),
              used ? references::Verdict::USED : references::Verdict::NOT_USED)
        << bucket;
}

// What the scan sees (services, everyone of the account) blocks; what another account may do is a
// possible use, told with its principal, actions and statement.
TEST(KitDependents, BucketPolicyGrantsOutsideTheAccount) {
  const std::string own = "111122223333";
  struct Case {
    std::string policy;
    std::vector<std::string> grants;
    // Empty by default, so a row that leaves it out still asserts that the policy gives no
    // possible use.
    std::vector<std::string> uses = {};
  };
  // A condition decides the list: "*" bound to the own account by aws:SourceAccount is a grant,
  // while "*" bound to an organization stays a possible use with a note. In the list of two
  // accounts only 444455556666 is told. Text that is not JSON lands among the grants, so an
  // unreadable policy is not taken for one that allows nothing.
  const Case cases[] = {
      {R"({"Statement":[{"Effect":"Allow","Principal":{"AWS":"arn:aws:iam::111122223333:role/app"},"Action":"s3:*"}]})", {}},
      {R"({"Statement":[{"Effect":"Allow","Principal":{"AWS":["111122223333","444455556666"]},"Action":"s3:GetObject"}]})",
       {}, {"444455556666: s3:GetObject"}},
      {R"({"Statement":{"Sid":"pub","Effect":"Allow","Principal":"*","Action":"s3:GetObject"}})", {},
       {"*: s3:GetObject (statement 'pub')"}},
      {R"({"Statement":[{"Effect":"Allow","Principal":{"AWS":"*"},"Action":["s3:GetObject","s3:ListBucket"]}]})", {},
       {"*: s3:GetObject, s3:ListBucket"}},
      {R"({"Statement":[{"Effect":"Allow","Principal":"*","Action":"s3:GetObject","Condition":{"StringEquals":{"aws:SourceAccount":"111122223333"}}}]})",
       {"its bucket policy allows any principal"}},
      {R"({"Statement":[{"Effect":"Allow","Principal":"*","Action":"s3:GetObject","Condition":{"StringEquals":{"aws:PrincipalOrgID":"o-abc"}}}]})",
       {}, {"* (an organization's accounts): s3:GetObject"}},
      {R"({"Statement":[{"Effect":"Allow","Principal":{"Service":["delivery.logs.amazonaws.com"]},"Action":"s3:PutObject"}]})",
       {"its bucket policy allows the service delivery.logs.amazonaws.com"}},
      {R"({"Statement":[{"Effect":"Deny","Principal":"*","Action":"s3:*"}]})", {}},
      {"not json", {"a bucket policy that could not be read"}},
  };
  for (const auto& c : cases) {
    // Whole lists are compared, so the wording and the order count, and a text that lands in the
    // wrong list fails both checks.
    EXPECT_EQ(bucket_policy_grants(c.policy, own), c.grants) << c.policy;
    EXPECT_EQ(bucket_policy_uses(c.policy, own), c.uses) << c.policy;
  }
}

}  // namespace
}  // namespace drossmark::rules::kit
