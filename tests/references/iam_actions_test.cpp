#include "drossmark/references/iam_actions.hpp"

#include <gtest/gtest.h>

#include "aws/api.hpp"
#include "drossmark/references/reference_map.hpp"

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


// What a refusal is told as, from AWS's messages as AWS writes them: the reason a message gives decides
// whether a grant in the identity's policy ends it; a message without one (S3's "Access Denied", EC2's
// encoded form, STS and older services' "is not authorized to perform") is told as unexplained, never as
// a missing grant. Errors that are no refusal (throttling, an expired token, a service not subscribed)
// are no refusal at all.
TEST(Refusals, EachFormOfAwsMessageIsToldAsWhatItSays) {
  const std::string who = "User: arn:aws:sts::111122223333:assumed-role/Drossmark/scan is not authorized to perform: ";
  struct Case {
    const char* form;
    std::string code, message, refusal;
    RefusalKind kind;
  };
  const std::vector<Case> cases = {
      {"S3 without a reason", "AccessDenied", "Access Denied", "", RefusalKind::UNEXPLAINED},
      {"S3, the bucket's policy denies", "AccessDenied",
       who + "s3:ListBucketVersions on resource: \"arn:aws:s3:::locked-lake\" with an explicit deny in a "
             "resource-based policy",
       "explicit deny in a resource-based policy", RefusalKind::BY_RESOURCE},
      {"S3, another account's bucket allows nobody", "AccessDenied",
       who + "s3:GetBucketPolicy on resource: \"arn:aws:s3:::their-lake\" because no resource-based policy "
             "allows the s3:GetBucketPolicy action",
       "no resource-based policy allows it", RefusalKind::BY_RESOURCE},
      {"a JSON service, no grant", "AccessDeniedException",
       who + "sagemaker:ListEndpoints on resource: arn:aws:sagemaker:us-east-1:111122223333:endpoint/* because "
             "no identity-based policy allows the sagemaker:ListEndpoints action",
       "no identity-based policy allows it", RefusalKind::NOT_GRANTED},
      {"a service control policy", "AccessDeniedException",
       who + "sagemaker:ListEndpoints on resource: arn:aws:sagemaker:us-east-1:111122223333:endpoint/* with an "
             "explicit deny in a service control policy",
       "explicit deny in a service control policy", RefusalKind::DENIED},
      {"an explicit deny in the identity's policy", "AccessDenied",
       who + "iam:ListRoles on resource: arn:aws:iam::111122223333:role/ with an explicit deny in an "
             "identity-based policy",
       "explicit deny in an identity-based policy", RefusalKind::DENIED},
      {"a permissions boundary", "AccessDenied",
       who + "iam:ListRoles on resource: arn:aws:iam::111122223333:role/ because no permissions boundary allows "
             "the iam:ListRoles action",
       "no permissions boundary allows it", RefusalKind::DENIED},
      {"a resource control policy", "AccessDenied",
       who + "s3:GetBucketPolicy on resource: \"arn:aws:s3:::lake\" with an explicit deny in a resource control "
             "policy",
       "explicit deny in a resource control policy", RefusalKind::DENIED},
      {"a VPC endpoint policy", "AccessDenied",
       who + "s3:ListBucket on resource: \"arn:aws:s3:::lake\" because no VPC endpoint policy allows the "
             "s3:ListBucket action",
       "no VPC endpoint policy allows it", RefusalKind::DENIED},
      {"EC2's encoded form", "UnauthorizedOperation",
       "You are not authorized to perform this operation. Encoded authorization failure message: 4Xl9Q-example",
       "", RefusalKind::UNEXPLAINED},
      {"EC2 with a reason", "UnauthorizedOperation",
       "You are not authorized to perform this operation. " + who +
           "ec2:DescribeVolumes because no identity-based policy allows the ec2:DescribeVolumes action. Encoded "
           "authorization failure message: 4Xl9Q-example",
       "no identity-based policy allows it", RefusalKind::NOT_GRANTED},
      {"SNS", "AuthorizationError",
       who + "SNS:ListTopics on resource: arn:aws:sns:us-east-1:111122223333:* because no identity-based policy "
             "allows the SNS:ListTopics action",
       "no identity-based policy allows it", RefusalKind::NOT_GRANTED},
      {"STS, a role's trust policy or the caller's", "AccessDenied",
       "User: arn:aws:iam::111122223333:user/scan is not authorized to perform: sts:AssumeRole on resource: "
       "arn:aws:iam::444455556666:role/OrganizationAccountAccessRole",
       "", RefusalKind::UNEXPLAINED},
      {"an older service's form", "AccessDeniedException",
       who + "dynamodb:ListTables on resource: arn:aws:dynamodb:us-east-1:111122223333:table/*", "",
       RefusalKind::UNEXPLAINED},
      {"a 403 without an error document", "Forbidden", "", "", RefusalKind::UNEXPLAINED},
      {"throttled", "ThrottlingException", "Rate exceeded", "", RefusalKind::NONE},
      {"an expired token", "ExpiredToken", "The security token included in the request is expired", "",
       RefusalKind::NONE},
      {"a service the account has not subscribed to", "OptInRequired",
       "You are not subscribed to this service. Please go to http://aws.amazon.com to subscribe.", "",
       RefusalKind::NONE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    EXPECT_EQ(refusal_of(c.message), c.refusal);
    // As a failed read records it and the summary reads it back.
    const auto [code, refusal] = split_failure_name(failure_name(::aws::ServiceError(c.code, c.message, 403, "Op")));
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(refusal, c.refusal);
    EXPECT_EQ(refusal_kind(code, refusal), c.kind);
  }
  // A read the map or a rule recorded as a resource's own refusal.
  EXPECT_EQ(refusal_kind(REFUSED_BY_RESOURCE, ""), RefusalKind::BY_RESOURCE);
}

}  // namespace
}  // namespace drossmark::references
