/*
 * Checks, against scripted AWS replies, how accounts are listed, how a region picks its partition,
 * and how a role is assumed in a member account. The region of the management session leads to a
 * partition, which goes into the role ARN of the AssumeRole request, and the reply becomes the
 * member session. The fake also records its calls, so the tests can check what was sent and that
 * refused input sent nothing.
 */
#include "drossmark/providers/aws/organizations.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "drossmark/providers/aws/session.hpp"
#include "support/fake_aws.hpp"

namespace {
using drossmark::Json;
using drossmark::testing::FakeAws;
namespace org = drossmark::providers::aws::organizations;

// A null state leaves the State key out, so listings can carry Status alone or both fields, even
// in disagreement.
Json account(const char* id, const char* name, const char* status, const char* state = nullptr) {
  Json a = {{"Id", id}, {"Name", name}, {"Email", std::string(name) + "@example.com"}, {"Status", status}};
  if (state) a["State"] = state;
  return a;
}

TEST(Organizations, DiscoverEveryActiveAccountInListingOrder) {
  auto fake = std::make_shared<FakeAws>();
  // State wins over Status when both are present: 444444444444 (ACTIVE, then SUSPENDED) is dropped
  // and 555555555555 (the reverse) is kept. 222222222222 appears on both pages and counts once, at
  // its first place. The last entry has no Accounts key at all.
  fake->pages(
      "organizations", "ListAccounts",
      {{{"Accounts", {account("222222222222", "b", "ACTIVE"), account("111111111111", "a", "SUSPENDED")}},
        {"NextToken", "t"}},
       {{"Accounts",
         {account("333333333333", "c", "ACTIVE"), account("444444444444", "d", "ACTIVE", "SUSPENDED"),
          account("555555555555", "e", "SUSPENDED", "ACTIVE"), account("222222222222", "b", "ACTIVE")}}},
       Json::object()});
  auto accounts = org::discover_accounts(*fake->session());
  std::vector<std::string> ids;
  for (const auto& a : accounts) ids.push_back(a.account_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"222222222222", "333333333333", "555555555555"}));
  EXPECT_EQ(accounts[0].account_name, "b");
  EXPECT_EQ(accounts[0].email, "b@example.com");

  // A refused listing must surface as an error, since an empty result would look like an
  // organization without active accounts.
  auto failing = std::make_shared<FakeAws>();
  failing->fail("organizations", "ListAccounts", "AccessDeniedException", "not the management account");
  EXPECT_THROW(org::discover_accounts(*failing->session()), aws::ServiceError);
}

TEST(Organizations, PartitionOfTheManagementRegion) {
  EXPECT_EQ(org::partition_for_region(std::nullopt), "aws");
  EXPECT_EQ(org::partition_for_region("eu-west-1"), "aws");
  EXPECT_EQ(org::partition_for_region("cn-north-1"), "aws-cn");
  EXPECT_EQ(org::partition_for_region("us-gov-west-1"), "aws-us-gov");
  // This name also begins with "us-iso", so a prefix test without the closing dash would put it in
  // aws-iso.
  EXPECT_EQ(org::partition_for_region("us-isob-east-1"), "aws-iso-b");
  EXPECT_EQ(org::partition_for_region("us-iso-east-1"), "aws-iso");
}

Json assumed_credentials() {
  return {{"Credentials",
           {{"AccessKeyId", "ASIAEXAMPLE"},
            {"SecretAccessKey", "secret"},
            {"SessionToken", "token"},
            {"Expiration", "2099-01-01T00:00:00Z"}}},
          {"AssumedRoleUser", {{"Arn", "arn"}, {"AssumedRoleId", "id"}}}};
}

TEST(Organizations, AssumeRoleSessionRequest) {
  struct Case {
    const char* region;
    std::optional<std::string> external_id;
    Json expected;
  };
  const Case cases[] = {
      {"us-east-1",
       std::nullopt,
       {{"RoleArn", "arn:aws:iam::222222222222:role/OrganizationAccountAccessRole"},
        {"RoleSessionName", "drossmark-222222222222"}}},
      {"cn-north-1",
       "ext-42",
       {{"RoleArn", "arn:aws-cn:iam::222222222222:role/OrganizationAccountAccessRole"},
        {"RoleSessionName", "drossmark-222222222222"},
        {"ExternalId", "ext-42"}}},
      {"us-gov-west-1",
       std::nullopt,
       {{"RoleArn", "arn:aws-us-gov:iam::222222222222:role/OrganizationAccountAccessRole"},
        {"RoleSessionName", "drossmark-222222222222"}}},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeAws>();
    fake->on("sts", "AssumeRole", assumed_credentials());
    // The management session is wrapped as read-only here because the member session is expected
    // to inherit that guard.
    auto mgmt = drossmark::providers::aws::session::read_only(fake->session(c.region));
    auto member =
        org::assume_role_session(mgmt, "222222222222", "OrganizationAccountAccessRole", c.external_id);
    auto calls = fake->calls("sts", "AssumeRole");
    ASSERT_EQ(calls.size(), 1u) << c.region;
    // The whole request is compared, so an ExternalId key sent without a value would fail the
    // cases that give none.
    EXPECT_EQ(calls[0].params, c.expected);
    EXPECT_EQ(member->region_name(), std::optional<std::string>(c.region));
    auto guarded = std::dynamic_pointer_cast<drossmark::providers::aws::session::ReadOnlySession>(member);
    ASSERT_NE(guarded, nullptr);
    // The cast shows only the type; trying a write shows that the guard acts on clients made from
    // the member session.
    EXPECT_THROW(member->client("ec2")->call("TerminateInstances"), aws::ReadOnlyViolation);
  }
}

TEST(Organizations, AssumeRoleErrorsAndBadInput) {
  auto fake = std::make_shared<FakeAws>();
  fake->fail("sts", "AssumeRole", "AccessDenied", "User is not authorized to perform: sts:AssumeRole", 403);
  auto mgmt = fake->session();
  try {
    org::assume_role_session(mgmt, "222222222222", "Audit");
    FAIL() << "expected the STS error";
  } catch (const aws::ServiceError& e) {
    EXPECT_EQ(
        std::string(e.what()),
        "An error occurred (AccessDenied) when calling the AssumeRole operation: User is not authorized to "
        "perform: sts:AssumeRole");
  }
  // One digit short, one too many, a letter in the last place, and empty.
  for (const char* id : {"22222222222", "2222222222222", "22222222222x", ""})
    EXPECT_THROW(org::assume_role_session(mgmt, id, "Audit"), std::invalid_argument) << id;
  // A slash is refused only at the ends here: the threaded test below passes "team/Audit" as a
  // role with a path.
  for (const char* role : {"", "bad role", "role;rm", "/Audit", "Audit/"})
    EXPECT_THROW(org::assume_role_session(mgmt, "222222222222", role), std::invalid_argument) << role;
  // The single call is the refused one from the try block, so the bad ids and roles were rejected
  // before any request was sent.
  EXPECT_EQ(fake->calls("sts", "AssumeRole").size(), 1u);
}

TEST(Organizations, AssumeRoleFromSeveralThreadsOnOneManagementSession) {
  auto fake = std::make_shared<FakeAws>();
  fake->on("sts", "AssumeRole", assumed_credentials());
  auto mgmt = drossmark::providers::aws::session::read_only(fake->session());
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own slot without a lock and the vector
  // never reallocates.
  std::vector<std::shared_ptr<aws::Session>> sessions(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // Eleven digits plus one from i make a valid 12-digit id, 200000000000 to 200000000007; i is
      // captured by value because the loop goes on changing it.
      sessions[i] = org::assume_role_session(mgmt, "20000000000" + std::to_string(i), "team/Audit");
    });
  for (auto& t : threads) t.join();
  std::set<std::string> names;
  for (const auto& c : fake->calls("sts", "AssumeRole")) names.insert(c.params["RoleSessionName"]);
  // Session names contain the account id, so eight distinct names mean no thread sent another's
  // id.
  EXPECT_EQ(names.size(), 8u);
  for (const auto& s : sessions) EXPECT_NE(s, nullptr);
}
}  // namespace
