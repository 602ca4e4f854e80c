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

bool shares_key(const std::vector<std::string>& theirs, const Candidate& c) {
  const auto ours = candidate_keys(c, REGION, ACCOUNT);
  return std::any_of(theirs.begin(), theirs.end(),
                     [&](const std::string& k) { return std::find(ours.begin(), ours.end(), k) != ours.end(); });
}

// Whether any string of a document (or free text) names the candidate.
bool document_names(const Json& document, const Candidate& c) {
  for (const auto& s : document_strings(document))
    if (shares_key(text_keys(s), c)) return true;
  return false;
}

// Free text and documents name a candidate only by what is distinctive: an ARN (of its own service), an
// S3 URI or host, a DNS name, a registry image URI, an AWS id with its kind in front. A short name is
// never read as a word: resources named like common words are not "used" by whatever mentions the word.
TEST(Matching, DocumentsNameCandidatesOnlyByDistinctiveIdentifiers) {
  struct Row {
    Json document;
    Candidate candidate;
    bool named;
  };
  const Candidate app{.type = ResourceType::FUNCTION, .id = "app"};
  const Candidate worker_group{.type = ResourceType::LOG_GROUP, .id = "worker"};
  const Candidate orders{.type = ResourceType::TABLE, .id = "orders"};
  const Candidate endpoint{.type = ResourceType::ENDPOINT, .id = "events",
                           .arn = "arn:aws:sagemaker:eu-west-1:111122223333:endpoint/events"};
  const Candidate assets{.type = ResourceType::BUCKET, .id = "assets"};
  const Candidate image{.type = ResourceType::IMAGE, .id = "ami-0123456789abcdef0"};
  const Candidate group{.type = ResourceType::SECURITY_GROUP, .id = "sg-0a1b2c3d"};
  const Candidate lb{.type = ResourceType::LOAD_BALANCER,
                     .id = "arn:aws:elasticloadbalancing:eu-west-1:111122223333:loadbalancer/app/api/50dc6c495c0c9188",
                     .aliases = {"api-123.eu-west-1.elb.amazonaws.com"}};
  const std::vector<Row> rows = {
      // Common words are no names.
      {Json::parse(R"([{"name": "app", "image": "nginx", "command": ["run", "worker"]}])"), app, false},
      {Json::parse(R"([{"name": "worker", "essential": true}])"), worker_group, false},
      {Json("deploy the app with the worker"), app, false},
      // Another service's ARN never names our type, whatever its last word.
      {Json("arn:aws:timestream:eu-west-1:111122223333:database/metrics/table/orders"), orders, false},
      {Json("arn:aws:s3tables:eu-west-1:111122223333:bucket/lake/table/orders"), orders, false},
      {Json("arn:aws:ses:eu-west-1:111122223333:configuration-set/events"), endpoint, false},
      {Json("arn:aws:dynamodb:eu-west-1:111122223333:table/orders/stream/2024"), orders, true},
      {Json(R"({"Resource": "arn:aws:dynamodb:*:*:table/orders"})"), orders, true},  // a policy's wildcards
      {Json(R"({"Resource": "arn:aws:dynamodb:*:*:table/orders-2"})"), orders, false},
      {Json(R"({"Resource": "arn:aws:lambda:eu-west-1:111122223333:function:app:PROD"})"), app, true},
      {Json(R"({"Resource": ["arn:aws:s3:::assets/*"]})"), assets, true},
      {Json(R"({"Resource": ["arn:aws:s3:::assets-old/*"]})"), assets, false},
      {Json("aws s3 sync s3://assets/site ."), assets, true},
      {Json("written to s3a://assets/warehouse"), assets, true},
      {Json("origin https://assets.s3.eu-west-1.amazonaws.com/index.html"), assets, true},
      {Json("https://s3.eu-west-1.amazonaws.com/assets/key"), assets, true},
      {Json("assets"), assets, false},
      {Json("xassets.s3.amazonaws.com"), assets, false},
      {Json(R"({"InstanceIds": ["ami-0123456789abcdef0"]})"), image, true},
      {Json(R"({"InstanceIds": ["ami-0123456789abcdef1"]})"), image, false},
      {Json("allow from sg-0a1b2c3d."), group, true},
      {Json("CNAME DUALSTACK.API-123.EU-WEST-1.ELB.AMAZONAWS.COM."), lb, true},
      {Json("not json, only text {broken"), app, false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(document_names(row.document, row.candidate), row.named) << row.document.dump() << " ~ " << row.candidate.id;
}

// A DNS name is read whatever its case, as a host or the host of a URL; an S3 host names its bucket.
// An API parameter a document hands on names a resource of its own type by the bare name, and that
// name only: the same word under another member, or a table's name in a function's parameter, is none.
TEST(Matching, AnApiParameterInADocumentNamesOnlyItsOwnType) {
  struct Case {
    const char* document;
    Candidate candidate;
    bool names;
  };
  const std::vector<Case> cases = {
      {R"({"States":{"Get":{"Parameters":{"TableName":"orders"}}}})", {.type = ResourceType::TABLE, .id = "orders"}, true},
      {R"({"tableName":"orders"})", {.type = ResourceType::TABLE, .id = "orders"}, true},
      {R"({"TableName":"orders"})", {.type = ResourceType::FUNCTION, .id = "orders"}, false},
      {R"({"Name":"orders","Comment":"orders table"})", {.type = ResourceType::TABLE, .id = "orders"}, false},
      {R"({"TableName.$":"$.orders"})", {.type = ResourceType::TABLE, .id = "orders"}, false},
      {R"({"FunctionName":"export:prod"})", {.type = ResourceType::FUNCTION, .id = "export"}, true},
      {R"({"Targets":[{"Bucket":"logs"}]})", {.type = ResourceType::BUCKET, .id = "logs"}, true},
      {R"({"Bucket":"logs"})", {.type = ResourceType::LOG_GROUP, .id = "logs"}, false},
      {"not json TableName orders", {.type = ResourceType::TABLE, .id = "orders"}, false},
  };
  for (const auto& c : cases) {
    const auto doc = parameter_keys(Json(std::string(c.document)));
    const auto own = candidate_keys(c.candidate, "us-east-1", "111122223333");
    const bool hit = std::any_of(doc.begin(), doc.end(),
                                 [&](const std::string& k) { return std::find(own.begin(), own.end(), k) != own.end(); });
    EXPECT_EQ(hit, c.names) << c.document << " / " << to_text(c.candidate.type);
  }
}

TEST(Matching, DnsNamesAreReadCaseInsensitively) {
  const Candidate bucket{.type = ResourceType::BUCKET, .id = "mybucket"};
  const Candidate lb{.type = ResourceType::LOAD_BALANCER, .id = "arn:aws:elasticloadbalancing:eu-west-1:1:loadbalancer/app/a/1",
                     .aliases = {"a-1.eu-west-1.elb.amazonaws.com"}};
  struct Row {
    const char* value;
    const Candidate& candidate;
    bool named;
  };
  const Row rows[] = {
      {"MyBucket.s3.amazonaws.com", bucket, true},
      {"mybucket.s3-website-eu-west-1.amazonaws.com", bucket, true},
      {"mybucket.s3.dualstack.eu-west-1.amazonaws.com", bucket, true},
      {"https://mybucket.s3.amazonaws.com.cn/key", bucket, true},
      {"my.bucket.s3.amazonaws.com", bucket, false},
      {"mybucket.example.com", bucket, false},
      {"dualstack.a-1.eu-west-1.elb.amazonaws.com.", lb, true},
      {"https://A-1.eu-west-1.elb.amazonaws.com:443/health", lb, true},
      {"b-1.eu-west-1.elb.amazonaws.com", lb, false},
  };
  for (const auto& row : rows) EXPECT_EQ(shares_key(dns_keys(row.value), row.candidate), row.named) << row.value;
}

// IAM answers policy documents percent-encoded: decoded, they name what the role reads.
TEST(Matching, PercentEncodedDocumentsDecode) {
  const std::string encoded =
      "%7B%22Version%22%3A%222012-10-17%22%2C%22Statement%22%3A%5B%7B%22Effect%22%3A%22Allow%22%2C%22Action%22%3A"
      "%22s3%3APutObject%22%2C%22Resource%22%3A%22arn%3Aaws%3As3%3A%3A%3Areports%2Fout%2F%2A%22%7D%5D%7D";
  EXPECT_TRUE(looks_percent_encoded(encoded));
  EXPECT_FALSE(looks_percent_encoded(R"({"Version": "2012-10-17"})"));
  const std::string decoded = percent_decoded(encoded);
  EXPECT_EQ(Json::parse(decoded)["Statement"][0]["Resource"], "arn:aws:s3:::reports/out/*");
  EXPECT_TRUE(document_names(Json(decoded), Candidate{.type = ResourceType::BUCKET, .id = "reports"}));
  EXPECT_EQ(percent_decoded("a+b%20c%2"), "a+b c%2");  // a "+" is no space; a cut escape stays as written
}

TEST(Matching, AnOverDeepDocumentIsReadAsTextNotParsed) {
  std::string deep(10000, '[');
  deep += "\"i-0abc1234\"";
  deep += std::string(10000, ']');
  EXPECT_TRUE(document_names(Json(deep), Candidate{.type = ResourceType::INSTANCE, .id = "i-0abc1234"}));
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
