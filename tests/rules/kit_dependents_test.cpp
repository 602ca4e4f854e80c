// The readers of AWS's references to log groups and buckets that the dependency checks share.
#include <gtest/gtest.h>

#include "drossmark/rules/kit/bucket_lookups.hpp"
#include "drossmark/rules/kit/log_group_users.hpp"

namespace drossmark::rules::kit {
namespace {

TEST(KitDependents, LogGroupOfArn) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"arn:aws:logs:eu-west-1:111122223333:log-group:/app/x:*", "/app/x"},
      {"arn:aws:logs:eu-west-1:111122223333:log-group:/app/x", "/app/x"},
      {"arn:aws:logs:eu-west-1:111122223333:log-group:a:b:*", "a:b"},
      {"arn:aws-cn:logs:eu-west-1:1:log-group:g:*", "g"},
      {"arn:aws:logs:us-east-1:111122223333:log-group:/app/x:*", std::nullopt},  // another region
      {"arn:aws:logs:eu-west-1:111122223333:destination:d", std::nullopt},
      {"arn:aws:s3:::bucket", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [arn, group] : cases) EXPECT_EQ(log_group_of_arn(arn, "eu-west-1"), group) << arn;
}

TEST(KitDependents, ExcludedLogGroupsOfSelectionCriteria) {
  EXPECT_EQ(excluded_log_groups(R"(LogGroupName NOT IN ["a", "/b/c"])"), (std::vector<std::string>{"a", "/b/c"}));
  EXPECT_EQ(excluded_log_groups("LogGroupName NOT IN []"), std::vector<std::string>{});
  EXPECT_FALSE(excluded_log_groups(""));
  EXPECT_FALSE(excluded_log_groups(R"(LogGroupName IN ["a"])"));
}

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
