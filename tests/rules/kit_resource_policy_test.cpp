// A resource's own policy read in every form AWS writes it: whether S3 may deliver into a bucket (the
// bucket rules' question) and whether S3 may invoke a function (the idle-function rule's), and IAM's
// matching of action patterns.
#include "drossmark/rules/kit/resource_policy.hpp"

#include <gtest/gtest.h>

namespace drossmark::rules::kit {
namespace {

// The two questions as their callers ask them.
std::optional<bool> s3_writes(const Json& policy) {
  // Either service is enough: a policy that names only logging.s3.amazonaws.com still gives true.
  // An empty optional means the document could not be read as a policy, which callers must keep
  // apart from false.
  return policy_lets_service(policy, {"s3.amazonaws.com", "logging.s3.amazonaws.com"}, {"s3:PutObject"});
}
// The log delivery service is left out here, so a grant to it alone gives false even with a wide
// action. One matching action of the three is enough.
std::optional<bool> s3_invokes(const Json& policy) {
  return policy_lets_service(policy, {"s3.amazonaws.com"},
                             {"lambda:InvokeFunction", "lambda:InvokeAsync", "lambda:InvokeFunctionUrl"});
}

// Both questions are put to the same document, so a row can show that a grant answers one and not
// the other.
TEST(KitResourcePolicy, WhetherS3MayWriteToABucketOrInvokeAFunction) {
  struct Case {
    const char* what;
    const char* policy;
    std::optional<bool> writes, invokes;
  };
  // NotAction grants whatever it does not name: leaving out s3:DeleteObject still allows
  // s3:PutObject, while "s3:Put*" takes it away. A condition is not weighed, so a grant limited to
  // one source ARN still counts. A missing Statement is a policy that grants nothing, hence false,
  // but a Statement that is plain text gives no answer at all. A "junk" entry in a list is passed
  // over, and the statement after it still counts.
  const Case cases[] = {
      {"no statement", R"({"Version":"2012-10-17"})", false, false},
      {"one statement as an object, the service as text",
       R"({"Statement":{"Effect":"Allow","Principal":{"Service":"s3.amazonaws.com"},"Action":["s3:PutObject","lambda:InvokeFunction"]}})",
       true, true},
      {"the service in a list beside others",
       R"({"Statement":[{"Effect":"Allow","Principal":{"Service":["sns.amazonaws.com","s3.amazonaws.com"]},"Action":"*"}]})",
       true, true},
      {"the log delivery service writes but does not invoke",
       R"({"Statement":[{"Effect":"Allow","Principal":{"Service":"logging.s3.amazonaws.com"},"Action":"s3:*"}]})", true,
       false},
      {"everyone as text", R"({"Statement":[{"Effect":"Allow","Principal":"*","Action":["s3:Put*","lambda:Invoke*"]}]})",
       true, true},
      {"everyone as an AWS principal", R"({"Statement":[{"Effect":"Allow","Principal":{"AWS":["*"]},"Action":"*"}]})",
       true, true},
      {"another account only",
       R"({"Statement":[{"Effect":"Allow","Principal":{"AWS":"arn:aws:iam::444455556666:root"},"Action":"*"}]})", false,
       false},
      {"actions in any case, wildcards anywhere",
       R"({"Statement":[{"Effect":"Allow","Principal":{"Service":"s3.amazonaws.com"},"Action":["S3:*object","LAMBDA:Invoke?unction"]}]})",
       true, true},
      {"other actions of the service",
       R"({"Statement":[{"Effect":"Allow","Principal":{"Service":"s3.amazonaws.com"},"Action":["s3:GetObject","s3:PutObjectAcl","lambda:GetFunction"]}]})",
       false, false},
      {"NotAction leaving the actions out",
       R"({"Statement":[{"Effect":"Allow","Principal":{"Service":"s3.amazonaws.com"},"NotAction":["s3:DeleteObject","lambda:GetPolicy"]}]})",
       true, true},
      {"NotAction naming them",
       R"({"Statement":[{"Effect":"Allow","Principal":{"Service":"s3.amazonaws.com"},"NotAction":["s3:Put*","lambda:Invoke*"]}]})",
       false, false},
      {"a Deny grants nothing", R"({"Statement":[{"Effect":"Deny","Principal":"*","Action":"*"}]})", false, false},
      {"a condition does not take the grant away",
       R"({"Statement":[{"Effect":"Allow","Principal":{"Service":"s3.amazonaws.com"},"Action":["s3:PutObject","lambda:InvokeFunction"],
           "Condition":{"ArnLike":{"aws:SourceArn":"arn:aws:s3:::uploads"}}}]})",
       true, true},
      {"no principal named", R"({"Statement":[{"Effect":"Allow","Action":"*"}]})", false, false},
      {"a statement that is no object beside one that grants",
       R"({"Statement":["junk",{"Effect":"Allow","Principal":"*","Action":"*"}]})", true, true},
      {"a Statement that is neither object nor list", R"({"Statement":"everything"})", std::nullopt, std::nullopt},
      {"no document", "[]", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every row is valid JSON, "[]" included, so an empty answer comes from the policy reader and
    // not from a failed parse.
    const Json policy = Json::parse(c.policy);
    // An empty optional does not equal one holding false, so "cannot tell" and "not allowed" are
    // told apart here.
    EXPECT_EQ(s3_writes(policy), c.writes);
    EXPECT_EQ(s3_invokes(policy), c.invokes);
  }
}

// A pattern has to cover the whole action, without regard to case; "*" stands for any run of
// characters, even none, and "?" for exactly one.
TEST(KitResourcePolicy, ActionPatternsMatchAsIamMatchesThem) {
  struct Case {
    const char* pattern;
    const char* action;
    bool matches;
  };
  // In "s3:P?tObj*t" the "?" takes "u" and the "*" takes "ec". In "s3*:PutObject" the "*" takes
  // nothing. "s3:?" fails because one character cannot cover "PutObject", and "s3:Put" fails
  // because the rest of the action is left over. An empty pattern matches no real action.
  const Case cases[] = {
      {"*", "s3:PutObject", true},
      {"s3:*", "s3:PutObject", true},
      {"s3:putobject", "s3:PutObject", true},
      {"s3:Put*", "s3:PutObject", true},
      {"s3:*Object", "s3:PutObject", true},
      {"s3:P?tObj*t", "s3:PutObject", true},
      {"*:*", "s3:PutObject", true},
      {"s3:Put", "s3:PutObject", false},
      {"s3:PutObject", "s3:PutObjectAcl", false},
      {"s3:*Acl", "s3:PutObject", false},
      {"s3:?", "s3:PutObject", false},
      {"s3*:PutObject", "s3:PutObject", true},
      {"", "s3:PutObject", false},
  };
  // The pattern goes first and the action second; only the pattern's wildcards are meant to count,
  // so the two cannot be swapped.
  for (const auto& c : cases) EXPECT_EQ(action_matches(c.pattern, c.action), c.matches) << c.pattern << " " << c.action;
}

}  // namespace
}  // namespace drossmark::rules::kit
