// The readers of AWS's references to buckets that the dependency checks share.
#include <gtest/gtest.h>

#include "drossmark/rules/kit/bucket_lookups.hpp"

namespace drossmark::rules::kit {
namespace {

TEST(KitDependents, BucketsOfLocationsAndOrigins) {
  EXPECT_EQ(bucket_of_s3_location("arn:aws:s3:::logs-1"), "logs-1");
  EXPECT_EQ(bucket_of_s3_location("arn:aws:s3:::logs-1/flows/"), "logs-1");
  EXPECT_EQ(bucket_of_s3_location("s3://results.team/q/"), "results.team");
  EXPECT_FALSE(bucket_of_s3_location("arn:aws:sqs:us-east-1:1:q"));
  EXPECT_FALSE(bucket_of_s3_location("logs-1"));

  const std::pair<std::string, std::optional<std::string>> origins[] = {
      {"site.s3.amazonaws.com", "site"},
      {"site.s3.eu-west-1.amazonaws.com", "site"},
      {"site.s3-eu-west-1.amazonaws.com", "site"},
      {"site.s3-website-us-east-1.amazonaws.com", "site"},
      {"site.s3-website.eu-central-1.amazonaws.com", "site"},
      {"my.site.s3.dualstack.eu-west-1.amazonaws.com", "my.site"},
      {"a.s3.b.s3.amazonaws.com", "a.s3.b"},
      {"site.s3.cn-north-1.amazonaws.com.cn", "site"},
      {"example.com", std::nullopt},
      {"api.example.execute-api.us-east-1.amazonaws.com", std::nullopt},
  };
  for (const auto& [domain, bucket] : origins) EXPECT_EQ(bucket_of_origin_domain(domain), bucket) << domain;
}

TEST(KitDependents, BucketPolicyGrantsOutsideTheAccount) {
  const std::string own = "111122223333";
  struct Case {
    std::string policy;
    std::vector<std::string> grants;
  };
  const Case cases[] = {
      {R"({"Statement":[{"Effect":"Allow","Principal":{"AWS":"arn:aws:iam::111122223333:role/app"},"Action":"s3:*"}]})", {}},
      {R"({"Statement":[{"Effect":"Allow","Principal":{"AWS":["111122223333","444455556666"]}}]})",
       {"its bucket policy allows 444455556666"}},
      {R"({"Statement":{"Sid":"pub","Effect":"Allow","Principal":"*","Action":"s3:GetObject"}})",
       {"its bucket policy allows any principal (statement 'pub')"}},
      {R"({"Statement":[{"Effect":"Allow","Principal":{"AWS":"*"}}]})", {"its bucket policy allows any principal"}},
      {R"({"Statement":[{"Effect":"Allow","Principal":{"Service":["delivery.logs.amazonaws.com"]}}]})",
       {"its bucket policy allows the service delivery.logs.amazonaws.com"}},
      {R"({"Statement":[{"Effect":"Deny","Principal":"*","Action":"s3:*"}]})", {}},
      {"not json", {"a bucket policy that could not be read"}},
  };
  for (const auto& c : cases) EXPECT_EQ(bucket_policy_grants(c.policy, own), c.grants) << c.policy;
}

}  // namespace
}  // namespace drossmark::rules::kit
