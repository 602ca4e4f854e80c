// A bucket whose own policy refuses the scanner every read, beside an empty bucket a rule judges: AWS
// lets the locked bucket's replication name only a versioned bucket, and its inventory, analytics and
// access logs only a bucket of its region the S3 service may write to. What the empty bucket's own
// versioning, policy and ACL say decides whether the locked bucket's refusal leaves it unknown.
#include <gtest/gtest.h>

#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/kit/bucket_lookups.hpp"
#include "drossmark/rules/kit/references.hpp"
#include "rules/dependents_support.hpp"
#include "support/fake_aws.hpp"

namespace drossmark::rules::kit {
namespace {
using core::detector_core::RuleInfo;
using testing::FakeAws;

// A rule with just enough in it to build a Scan for buckets. The test calls bucket_usage itself,
// so the empty results of these overrides play no part in the verdict.
class ProbeRule : public BaseRule {
 public:
  ProbeRule()
      : BaseRule(RuleInfo{
            .rule_id = "AWS-TEST-BUCKET", .resource_type = "s3:bucket", .category = Category::IDLE}) {}
  std::vector<Finding> scan(::aws::Session&, const std::string&, const std::string&,
                            ScanOptions) const override {
    return {};
  }
  Remediation generate_remediation(const Finding&) const override { return {}; }
  BlastRadiusLevel assess_impact_reach(::aws::Session&, const Json&, const std::string&) const override {
    return BlastRadiusLevel::LOW;
  }
};

TEST(KitBucketUsage, ALockedBucketLeavesUnknownOnlyTheBucketsItsDocumentsCouldName) {
  struct Case {
    const char* name;
    std::function<void(FakeAws&)> script;
    references::Verdict verdict;
  };
  // The first case scripts nothing, so the state its name tells comes from the replies set before
  // its script runs. Each later case changes one reply, which ties a change of verdict to that
  // reply.
  const std::vector<Case> cases = {
      {"never versioned, no policy, an ACL for its owner only: nothing the locked bucket holds can name it",
       [](FakeAws&) {}, references::Verdict::NOT_USED},
      {"a policy for the account's own role only",
       [](FakeAws& aws) {
         aws.on(
             "s3", "GetBucketPolicy",
             {{"Policy",
               R"({"Statement":[{"Effect":"Allow","Principal":{"AWS":"arn:aws:iam::111122223333:role/app"},)"
               R"("Action":"s3:*","Resource":"arn:aws:s3:::empty/*"}]})"}});
       },
       references::Verdict::NOT_USED},
      {"an ACL that could not be read: the log delivery group may write to it",
       [](FakeAws& aws) { aws.fail("s3", "GetBucketAcl", "AccessDenied", "Access Denied", 403); },
       references::Verdict::UNKNOWN},
      {"versioned: it could be the locked bucket's replication destination",
       [](FakeAws& aws) {
         // S3 gives no Status for a bucket that was never versioned, so "Suspended" also marks one
         // that has been, and it must leave the verdict open just as "Enabled" would.
         aws.on("s3", "GetBucketVersioning", {{"Status", "Suspended"}});
       },
       references::Verdict::UNKNOWN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = std::make_shared<FakeAws>();
    testing::script_no_bucket_users(*aws);
    // Both buckets share a region, so a difference of region cannot be what clears the empty one.
    aws->on("s3", "ListBuckets",
            {{"Buckets",
              {{{"Name", "locked-lake"}, {"BucketRegion", "us-east-1"}},
               {{"Name", "empty"}, {"BucketRegion", "us-east-1"}}}}});
    // The capture turns the name into a std::string, so the comparison inside the handler is of
    // text; with the plain pointer it would compare addresses.
    for (const char* op :
         {"GetBucketReplication", "ListBucketInventoryConfigurations", "ListBucketAnalyticsConfigurations",
          "GetBucketLogging", "GetBucketNotificationConfiguration"})
      aws->handle("s3", op, [op = std::string(op)](const Json& p, const std::string&) -> Json {
        // Only the locked bucket is refused. A request without a Bucket yields "" here and is
        // answered like one for the empty bucket.
        if (p.value("Bucket", "") == "locked-lake")
          throw aws::ServiceError("AccessDenied", "Access Denied", 403);
        // S3 reports a missing replication setup as a 404 error with this code, whereas the other
        // four reads show "nothing configured" by an empty object.
        if (op == "GetBucketReplication")
          throw aws::ServiceError("ReplicationConfigurationNotFoundError", "none", 404);
        return Json::object();
      });
    // Runs after the shared replies and the handlers are in place, so that the case has the last
    // word on versioning, policy and ACL.
    c.script(*aws);
    auto session = aws->session("us-east-1");
    ProbeRule rule;
    core::SharedReads reads;
    core::LookupFailureLog log;
    // The scan is given pointers to the log and the reads, so both are declared before it and
    // outlive it.
    Scan s(rule, *session, "us-east-1", "t",
           {.account_id = "111122223333", .lookup_failures = &log, .shared_reads = &reads});
    const Usage u = bucket_usage(s, bucket_candidate(s, "empty"));
    EXPECT_EQ(u.verdict(), c.verdict)
        << ::testing::PrintToString(u.unread_texts()) << ::testing::PrintToString(u.blocking_texts());
    // Holds for the UNKNOWN cases too: the doubt has to come from what could not be read, not from
    // a reference wrongly found.
    EXPECT_TRUE(u.references.empty()) << ::testing::PrintToString(u.blocking_texts());
  }
}

}  // namespace
}  // namespace drossmark::rules::kit
