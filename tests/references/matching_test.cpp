// Whether a value a service holds names a candidate: ids and names exactly, ARNs in their usual forms,
// and whole tokens inside documents.
#include "drossmark/references/matching.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace drossmark::references {
namespace {

constexpr const char* ACCOUNT = "111122223333";
constexpr const char* REGION = "eu-west-1";

bool names(const std::string& value, const Candidate& c, const std::string& account = ACCOUNT) {
  const auto theirs = value.rfind("s3://", 0) == 0 ? s3_uri_keys(value) : value_keys(value);
  const auto ours = candidate_keys(c, REGION, account);
  return std::any_of(theirs.begin(), theirs.end(),
                     [&](const std::string& k) { return std::find(ours.begin(), ours.end(), k) != ours.end(); });
}

TEST(Matching, AValueNamesTheCandidateInEveryUsualFormAndNoOther) {
  struct Row {
    const char* value;
    Candidate candidate;
    bool named;
  };
  const Candidate fn{.type = ResourceType::FUNCTION, .id = "worker"};
  const Candidate group{.type = ResourceType::LOG_GROUP, .id = "/ecs/web"};
  const Candidate bucket{.type = ResourceType::BUCKET, .id = "assets"};
  const Candidate secret{.type = ResourceType::SECRET,
                         .id = "db-pass",
                         .arn = "arn:aws:secretsmanager:eu-west-1:111122223333:secret:db-pass-AbC123"};
  const Candidate lb{.type = ResourceType::LOAD_BALANCER,
                     .id = "arn:aws:elasticloadbalancing:eu-west-1:111122223333:loadbalancer/app/api/50dc6c495c0c9188",
                     .aliases = {"api-123.eu-west-1.elb.amazonaws.com"}};
  const Candidate repo{.type = ResourceType::REPOSITORY,
                       .id = "web",
                       .aliases = {"111122223333.dkr.ecr.eu-west-1.amazonaws.com/web"}};
  const Candidate digest{.type = ResourceType::IMAGE_DIGEST, .id = "sha256:abcd", .aliases = {"sha256:abcd"}};
  const std::vector<Row> rows = {
      {"worker", fn, true},
      {"worker-2", fn, false},
      {"arn:aws:lambda:eu-west-1:111122223333:function:worker", fn, true},
      {"arn:aws:lambda:eu-west-1:111122223333:function:worker:PROD", fn, true},
      {"arn:aws:lambda:eu-west-1:111122223333:function:worker:7", fn, true},
      {"arn:aws:lambda:eu-west-1:111122223333:function:worker-2", fn, false},
      {"arn:aws:lambda:us-east-1:111122223333:function:worker", fn, false},  // another region's
      {"arn:aws:lambda:eu-west-1:999988887777:function:worker", fn, false},  // another account's
      {"arn:aws:logs:eu-west-1:111122223333:log-group:/ecs/web:*", group, true},
      {"arn:aws:logs:eu-west-1:111122223333:log-group:/ecs/web", group, true},
      {"arn:aws:logs:eu-west-1:111122223333:log-group:/ecs/web-2:*", group, false},
      {"arn:aws:s3:::assets", bucket, true},
      {"arn:aws:s3:::assets/logs/*", bucket, true},
      {"arn:aws:s3:::assets-old/*", bucket, false},
      {"s3://assets/athena/results/", bucket, true},
      {"s3://assets-2/", bucket, false},
      {"arn:aws:secretsmanager:eu-west-1:111122223333:secret:db-pass-AbC123", secret, true},
      {"arn:aws:secretsmanager:eu-west-1:111122223333:secret:db-pass-AbC123:password::", secret, true},
      {"arn:aws:secretsmanager:eu-west-1:111122223333:secret:db-pass", secret, true},  // partial ARN
      {"arn:aws:elasticloadbalancing:eu-west-1:111122223333:listener/app/api/50dc6c495c0c9188/f2f7dc8efc522ab2", lb, true},
      {"arn:aws:elasticloadbalancing:eu-west-1:111122223333:loadbalancer/app/api-2/50dc6c495c0c9188", lb, false},
      {"api-123.eu-west-1.elb.amazonaws.com", lb, true},
      {"111122223333.dkr.ecr.eu-west-1.amazonaws.com/web:latest", repo, true},
      {"111122223333.dkr.ecr.eu-west-1.amazonaws.com/web@sha256:abcd", repo, true},
      {"111122223333.dkr.ecr.eu-west-1.amazonaws.com/web-api:latest", repo, false},
      {"111122223333.dkr.ecr.eu-west-1.amazonaws.com/web@sha256:abcd", digest, true},
      {"111122223333.dkr.ecr.eu-west-1.amazonaws.com/web@sha256:abcde", digest, false},
      {"arn:aws:ec2:eu-west-1::image/ami-0abc", Candidate{.type = ResourceType::IMAGE, .id = "ami-0abc"}, true},
      {"arn:aws:ec2:eu-west-1:111122223333:instance/i-0abc", Candidate{.type = ResourceType::INSTANCE, .id = "i-0abc"}, true},
      {"arn:aws:dynamodb:eu-west-1:111122223333:table/orders/index/by-date",
       Candidate{.type = ResourceType::TABLE, .id = "orders"}, true},
  };
  for (const auto& row : rows) EXPECT_EQ(names(row.value, row.candidate), row.named) << row.value << " ~ " << row.candidate.id;
}

TEST(Matching, WithoutTheAccountAnArnOfAnyAccountNamesTheCandidate) {
  const Candidate fn{.type = ResourceType::FUNCTION, .id = "worker"};
  EXPECT_TRUE(names("arn:aws:lambda:eu-west-1:999988887777:function:worker", fn, "unknown"));
  EXPECT_TRUE(names("arn:aws:lambda:eu-west-1:999988887777:function:worker", fn, ""));
  EXPECT_FALSE(names("arn:aws:lambda:eu-west-1:999988887777:function:worker-2", fn, "unknown"));
}

TEST(Matching, ADocumentNamesTheCandidateOnlyAsAWholeToken) {
  struct Row {
    Json document;
    std::string needle;
    bool held;
  };
  const std::vector<Row> rows = {
      {Json::parse(R"([{"options": {"awslogs-group": "/ecs/web"}}])"), "/ecs/web", true},
      {Json::parse(R"([{"options": {"awslogs-group": "/ecs/web-2"}}])"), "/ecs/web", false},
      {Json(R"({"InstanceIds": ["ami-12", "i-1x"]})"), "ami-1", false},
      {Json(R"({"InstanceIds": ["i-0abc"]})"), "i-0abc", true},
      {Json(R"({"Statement": [{"Resource": "arn:aws:s3:::assets/*"}]})"), "arn:aws:s3:::assets", true},
      {Json(R"({"Statement": [{"Resource": "arn:aws:s3:::assets-old/*"}]})"), "arn:aws:s3:::assets", false},
      {Json(R"({"Resource": "arn:aws:lambda:eu-west-1:1:function:f:PROD"})"), "arn:aws:lambda:eu-west-1:1:function:f", true},
      {Json("not json, only text naming i-0abc."), "i-0abc", true},
      {Json("{broken json i-0abc"), "i-0abc", true},
      {Json("origin assets.s3.amazonaws.com"), "assets", true},
      {Json(R"({"a": "xassets"})"), "assets", false},
  };
  for (const auto& row : rows) {
    const DocumentText text(document_strings(row.document));
    EXPECT_EQ(text.holds(row.needle), row.held) << row.document.dump() << " ~ " << row.needle;
  }
}

TEST(Matching, AnOverDeepDocumentIsReadAsTextNotParsed) {
  std::string deep(10000, '[');
  deep += "\"i-0abc\"";
  deep += std::string(10000, ']');
  const DocumentText text(document_strings(Json(deep)));
  EXPECT_TRUE(text.holds("i-0abc"));
}

TEST(Matching, TheUsualArnOfEachTypeIsBuiltFromItsId) {
  EXPECT_EQ(usual_arn(ResourceType::FUNCTION, "f", "cn-north-1", ACCOUNT), "arn:aws-cn:lambda:cn-north-1:111122223333:function:f");
  EXPECT_EQ(usual_arn(ResourceType::BUCKET, "b", REGION, ACCOUNT), "arn:aws:s3:::b");
  EXPECT_EQ(usual_arn(ResourceType::SNAPSHOT, "snap-1", REGION, ACCOUNT), "arn:aws:ec2:eu-west-1::snapshot/snap-1");
  EXPECT_EQ(usual_arn(ResourceType::LOG_GROUP, "/a", REGION, ACCOUNT), "arn:aws:logs:eu-west-1:111122223333:log-group:/a");
  EXPECT_EQ(usual_arn(ResourceType::LOAD_BALANCER, "x", REGION, ACCOUNT), "");  // needs the rule's ARN
  EXPECT_EQ(usual_arn(ResourceType::FUNCTION, "arn:aws:lambda:eu-west-1:1:function:f", REGION, ACCOUNT), "");
}

}  // namespace
}  // namespace drossmark::references
