#include "drossmark/references/iam_actions.hpp"

#include <gtest/gtest.h>

namespace drossmark::references {
namespace {

// The actions an identity is told it lacks: the map's reads by their table's action, other reads as
// written, S3's renamed ones by their IAM name.
TEST(IamActionOf, NamesTheActionBehindEachRead) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ec2:DescribeTags", "ec2:DescribeTags"},
      {"s3:ListBuckets", "s3:ListAllMyBuckets"},
      {"s3:GetBucketReplication", "s3:GetReplicationConfiguration"},
      {"apigateway:GetRestApis", "apigateway:GET"},
      {"amp:ListScrapers", "aps:ListScrapers"},
      {"not an operation", ""},
      {":Describe", ""},
  };
  for (const auto& [operation, action] : cases) EXPECT_EQ(iam_action_of(operation), action) << operation;
  EXPECT_EQ(iam_actions_of({"s3:ListBuckets", "ec2:DescribeTags", "s3:ListBuckets", "bad"}),
            (std::vector<std::string>{"ec2:DescribeTags", "s3:ListAllMyBuckets"}));
}

}  // namespace
}  // namespace drossmark::references
