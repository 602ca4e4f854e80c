#include "drossmark/core/failure_verdict.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "aws/api.hpp"
#include "aws/pagination.hpp"
#include "aws/wire.hpp"

namespace drossmark::core::failure_verdict {
namespace {

// Each kind of failure as the AWS layer throws it, and as a failed read records and reads it back: the
// verdict must not change on the way through the store.
TEST(FailureVerdict, EachFailureIsOneKindThrownOrRecorded) {
  struct Case {
    const char* what;
    std::shared_ptr<std::exception> error;
    Kind kind;
    Refuser by;
  };
  const std::string who = "User: arn:aws:sts::111122223333:assumed-role/Drossmark/scan is not authorized to perform: ";
  const std::vector<Case> cases = {
      {"an SCP's explicit deny",
       std::make_shared<::aws::ServiceError>(
           "AccessDeniedException",
           who + "lambda:ListFunctions on resource: * with an explicit deny in a service control policy", 400),
       Kind::REFUSED, Refuser::CONTROL_POLICY},
      {"an allow-list of SCPs that allows none of it",
       std::make_shared<::aws::ServiceError>(
           "AccessDenied", who + "kafka:ListClustersV2 because no service control policy allows the kafka:ListClustersV2 action",
           403),
       Kind::REFUSED, Refuser::CONTROL_POLICY},
      {"the identity's policy lacks it",
       std::make_shared<::aws::ServiceError>(
           "AccessDeniedException", who + "glue:GetJobs because no identity-based policy allows the glue:GetJobs action",
           400),
       Kind::REFUSED, Refuser::IDENTITY},
      {"a permissions boundary",
       std::make_shared<::aws::ServiceError>(
           "AccessDenied", who + "iam:ListRoles with an explicit deny in a permissions boundary", 403),
       Kind::REFUSED, Refuser::BOUNDARY},
      {"a bucket's own policy",
       std::make_shared<::aws::ServiceError>(
           "AccessDenied", who + "s3:GetBucketPolicy on resource: \"arn:aws:s3:::lake\" with an explicit deny in a "
                                 "resource-based policy",
           403),
       Kind::REFUSED, Refuser::RESOURCE},
      {"S3's bare refusal", std::make_shared<::aws::ServiceError>("AccessDenied", "Access Denied", 403), Kind::REFUSED,
       Refuser::UNSAID},
      {"throttled", std::make_shared<::aws::ServiceError>("ThrottlingException", "Rate exceeded", 400),
       Kind::THROTTLED, Refuser::NONE},
      {"EC2's request limit", std::make_shared<::aws::ServiceError>("RequestLimitExceeded", "Request limit exceeded."),
       Kind::THROTTLED, Refuser::NONE},
      {"a lost answer", std::make_shared<::aws::TransportError>("Timed out waiting for https://lambda/: 1 s"),
       Kind::TIMED_OUT, Refuser::NONE},
      {"gone", std::make_shared<::aws::ServiceError>("ResourceNotFoundException", "Function not found", 404),
       Kind::ABSENT, Refuser::NONE},
      {"EC2's dotted not-found", std::make_shared<::aws::ServiceError>("InvalidInstanceID.NotFound", "gone"),
       Kind::ABSENT, Refuser::NONE},
      {"S3's no such bucket", std::make_shared<::aws::ServiceError>("NoSuchBucket", "gone", 404), Kind::ABSENT,
       Refuser::NONE},
      {"the scan's time limit", std::make_shared<::aws::OutOfTime>("not made: the scan's time limit was reached"),
       Kind::OUT_OF_TIME, Refuser::NONE},
      {"the answer budget", std::make_shared<::aws::AnswerBudgetError>("the answer would pass 1 GiB"), Kind::BUDGET,
       Refuser::NONE},
      {"expired keys", std::make_shared<::aws::ServiceError>("ExpiredToken", "The security token is expired", 403),
       Kind::REJECTED, Refuser::NONE},
      {"a server error", std::make_shared<::aws::ServiceError>("InternalError", "We encountered an internal error", 500),
       Kind::OTHER, Refuser::NONE},
      {"a service not subscribed", std::make_shared<::aws::ServiceError>("OptInRequired", "You are not subscribed"),
       Kind::OTHER, Refuser::NONE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Verdict thrown = of(*c.error);
    EXPECT_EQ(thrown.kind, c.kind);
    EXPECT_EQ(thrown.by, c.by);
    const Verdict recorded = of_name(name_of(*c.error));
    EXPECT_EQ(recorded.kind, c.kind);
    EXPECT_EQ(recorded.by, c.by);
    EXPECT_EQ(recorded.reason, thrown.reason);
    // Only what AWS's words say is the organization's.
    EXPECT_EQ(thrown.by_organization(), c.by == Refuser::CONTROL_POLICY);
  }
}

// The organization is named only by AWS's own reason as recorded, never by the words "service control
// policy" anywhere in a text: a rule's error or a region's reason that mentions them is no SCP refusal.
TEST(FailureVerdict, TheOrganizationIsNamedOnlyByAwsOwnReason) {
  EXPECT_TRUE(of("AccessDenied", "explicit deny in a service control policy").by_organization());
  EXPECT_TRUE(of("AccessDenied", "no service control policy allows it").by_organization());
  EXPECT_FALSE(of("AccessDenied", "a service control policy may deny it").by_organization());
  EXPECT_FALSE(of("ThrottlingException", "explicit deny in a service control policy").by_organization());
  EXPECT_FALSE(of("AccessDenied", "explicit deny in a resource control policy").by_organization());
  // The resource's own refusal as the map records it keeps what AWS said.
  const Verdict resource = of(REFUSED_BY_RESOURCE, "explicit deny in a resource-based policy");
  EXPECT_EQ(resource.by, Refuser::RESOURCE);
  EXPECT_FALSE(resource.grant_ends_it());
  EXPECT_FALSE(resource.denied());

  // A region where every call was refused alike, and one where nothing answered.
  const std::string closed = refused_region_reason("AccessDenied: explicit deny in a service control policy");
  EXPECT_TRUE(of_region_reason(closed).by_organization());
  EXPECT_FALSE(of_region_reason(refused_region_reason("AccessDenied")).by_organization());
  EXPECT_EQ(of_region_reason("no answer from its endpoints (Could not resolve host)").kind, Kind::TIMED_OUT);
  EXPECT_FALSE(of_region_reason("no answer from its endpoints (explicit deny in a service control policy)").refused());
}

// Closed whole: every read of the service tried there refused by the organization. An answered read (""),
// or a refusal of another kind among them, leaves it open: one aimed deny is an ordinary refusal.
TEST(FailureVerdict, ClosedOnlyWhenEveryReadTriedIsTheOrganizationsRefusal) {
  const std::string scp = "AccessDeniedException: explicit deny in a service control policy";
  const std::string allow_list = "AccessDenied: no service control policy allows it";
  struct Case {
    const char* what;
    std::vector<std::string> reads;
    bool closed;
  };
  const std::vector<Case> cases = {
      {"every read refused by the SCP", {scp, scp, allow_list}, true},
      {"one aimed deny among answered reads", {scp, "", ""}, false},
      {"the SCP and the identity's policy", {scp, "AccessDenied: no identity-based policy allows it"}, false},
      {"the SCP and a lost answer", {scp, "TransportError"}, false},
      {"nothing tried", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(closed_whole(c.reads), c.closed) << c.what;
}

}  // namespace
}  // namespace drossmark::core::failure_verdict
