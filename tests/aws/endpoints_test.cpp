#include "aws/endpoints.hpp"

#include <gtest/gtest.h>

#include "aws/api.hpp"
#include "aws/env_guard.hpp"

using aws::EndpointQuery;
using aws::resolve_endpoint;

TEST(Endpoints, ResolvesRegionalGlobalAndPartitionEndpoints) {
  drossmark::testing::EnvGuard env;
  struct Case {
    std::string service, prefix;
    std::optional<std::string> region;
    std::string url, signing_region;
  };
  std::vector<Case> cases = {
      {"ec2", "ec2", "eu-west-1", "https://ec2.eu-west-1.amazonaws.com", "eu-west-1"},
      {"elbv2", "elasticloadbalancing", "us-west-2", "https://elasticloadbalancing.us-west-2.amazonaws.com", "us-west-2"},
      {"sts", "sts", std::nullopt, "https://sts.amazonaws.com", "us-east-1"},
      {"sts", "sts", "eu-central-1", "https://sts.eu-central-1.amazonaws.com", "eu-central-1"},
      {"ce", "ce", "eu-west-1", "https://ce.us-east-1.amazonaws.com", "us-east-1"},
      {"ce", "ce", std::nullopt, "https://ce.us-east-1.amazonaws.com", "us-east-1"},
      {"organizations", "organizations", "ap-southeast-2", "https://organizations.us-east-1.amazonaws.com", "us-east-1"},
      {"cost-optimization-hub", "cost-optimization-hub", "eu-west-3",
       "https://cost-optimization-hub.us-east-1.amazonaws.com", "us-east-1"},
      {"s3", "s3", "us-east-1", "https://s3.amazonaws.com", "us-east-1"},
      {"s3", "s3", "eu-west-1", "https://s3.eu-west-1.amazonaws.com", "eu-west-1"},
      {"s3", "s3", std::nullopt, "https://s3.amazonaws.com", "us-east-1"},
      {"ec2", "ec2", "cn-north-1", "https://ec2.cn-north-1.amazonaws.com.cn", "cn-north-1"},
      {"s3", "s3", "cn-northwest-1", "https://s3.cn-northwest-1.amazonaws.com.cn", "cn-northwest-1"},
      {"ec2", "ec2", "us-gov-west-1", "https://ec2.us-gov-west-1.amazonaws.com", "us-gov-west-1"},
      {"organizations", "organizations", "cn-north-1", "https://organizations.cn-northwest-1.amazonaws.com.cn",
       "cn-northwest-1"},
      {"cloudfront", "cloudfront", "eu-west-1", "https://cloudfront.amazonaws.com", "us-east-1"},
      {"cloudfront", "cloudfront", std::nullopt, "https://cloudfront.amazonaws.com", "us-east-1"},
      {"cloudfront", "cloudfront", "cn-north-1", "https://cloudfront.cn-northwest-1.amazonaws.com.cn",
       "cn-northwest-1"},
      {"config", "config", "sa-east-1", "https://config.sa-east-1.amazonaws.com", "sa-east-1"},
      // Global services the reference map reads once per account.
      {"iam", "iam", "eu-west-1", "https://iam.amazonaws.com", "us-east-1"},
      {"route53", "route53", "ap-south-1", "https://route53.amazonaws.com", "us-east-1"},
      {"waf", "waf", std::nullopt, "https://waf.amazonaws.com", "us-east-1"},
      {"networkmanager", "networkmanager", "eu-west-1", "https://networkmanager.us-west-2.amazonaws.com",
       "us-west-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service + "@" + c.region.value_or("-"));
    auto ep = resolve_endpoint({.service_name = c.service, .endpoint_prefix = c.prefix, .region = c.region});
    EXPECT_EQ(ep.url, c.url);
    EXPECT_EQ(ep.signing_region, c.signing_region);
    EXPECT_FALSE(ep.custom);
  }
}

TEST(Endpoints, RegionalServiceWithoutRegionAndBadRegionAreErrors) {
  drossmark::testing::EnvGuard env;
  EXPECT_THROW(resolve_endpoint({.service_name = "ec2", .endpoint_prefix = "ec2"}), aws::Error);
  // A region is part of a host name: nothing may redirect the request elsewhere.
  for (std::string bad : {"evil.com/x", "US-EAST-1", "", "a b"})
    EXPECT_THROW(resolve_endpoint({.service_name = "ec2", .endpoint_prefix = "ec2", .region = bad}), aws::Error) << bad;
}

TEST(Endpoints, OverridesByOptionServiceIdClientNameAndGlobalVariable) {
  drossmark::testing::EnvGuard env;
  EndpointQuery ce{.service_name = "ce", .endpoint_prefix = "ce", .service_id = "Cost Explorer", .region = "eu-west-1"};

  env.set("AWS_ENDPOINT_URL", "http://127.0.0.1:4000/");
  auto ep = resolve_endpoint(ce);
  EXPECT_EQ(ep.url, "http://127.0.0.1:4000");
  EXPECT_TRUE(ep.custom);
  EXPECT_EQ(ep.signing_region, "us-east-1");

  env.set("AWS_ENDPOINT_URL_CE", "http://127.0.0.1:4001");
  EXPECT_EQ(resolve_endpoint(ce).url, "http://127.0.0.1:4001");
  env.set("AWS_ENDPOINT_URL_COST_EXPLORER", "http://127.0.0.1:4002");
  EXPECT_EQ(resolve_endpoint(ce).url, "http://127.0.0.1:4002");
  ce.endpoint_url = "http://localhost:4003/base";
  EXPECT_EQ(resolve_endpoint(ce).url, "http://localhost:4003/base");

  // Another service is untouched by CE's variables but follows the global one.
  auto ec2 = resolve_endpoint({.service_name = "ec2", .endpoint_prefix = "ec2", .service_id = "EC2", .region = "eu-west-1"});
  EXPECT_EQ(ec2.url, "http://127.0.0.1:4000");
  EXPECT_EQ(ec2.signing_region, "eu-west-1");

  EXPECT_EQ(aws::endpoint_env_suffix("Elastic Load Balancing v2"), "ELASTIC_LOAD_BALANCING_V2");
  EXPECT_EQ(aws::endpoint_env_suffix("cost-optimization-hub"), "COST_OPTIMIZATION_HUB");

  env.set("AWS_ENDPOINT_URL", "file:///etc/passwd");
  EXPECT_THROW(resolve_endpoint({.service_name = "ec2", .endpoint_prefix = "ec2", .region = "eu-west-1"}), aws::Error);
  // The refusal quotes the URL without its user info.
  env.set("AWS_ENDPOINT_URL", "ftp://user:secret@127.0.0.1:21/");
  try {
    resolve_endpoint({.service_name = "ec2", .endpoint_prefix = "ec2", .region = "eu-west-1"});
    ADD_FAILURE() << "an ftp endpoint was taken";
  } catch (const aws::Error& e) {
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("\"ftp://***@127.0.0.1:21/\""), std::string::npos) << e.what();
  }
}

TEST(Endpoints, VirtualHostedBucketNames) {
  for (std::string ok : {"my-bucket", "abc", "bucket123"}) EXPECT_TRUE(aws::virtual_host_bucket(ok)) << ok;
  for (std::string no : std::vector<std::string>{"ab", "My-Bucket", "my.bucket", "-bucket", "bucket-", "under_score", std::string(64, 'a')})
    EXPECT_FALSE(aws::virtual_host_bucket(no)) << no;
  EXPECT_EQ(aws::partition_of("cn-north-1"), "aws-cn");
  EXPECT_EQ(aws::partition_of("us-gov-east-1"), "aws-us-gov");
  EXPECT_EQ(aws::partition_of("eu-west-1"), "aws");
}
