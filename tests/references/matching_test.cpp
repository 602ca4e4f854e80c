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
  return std::any_of(theirs.begin(), theirs.end(), [&](const std::string& k) {
    return std::find(ours.begin(), ours.end(), k) != ours.end();
  });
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
  const Candidate lb{
      .type = ResourceType::LOAD_BALANCER,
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
      {"arn:aws:elasticloadbalancing:eu-west-1:111122223333:listener/app/api/50dc6c495c0c9188/"
       "f2f7dc8efc522ab2",
       lb, true},
      {"arn:aws:elasticloadbalancing:eu-west-1:111122223333:loadbalancer/app/api-2/50dc6c495c0c9188", lb,
       false},
      {"api-123.eu-west-1.elb.amazonaws.com", lb, true},
      {"111122223333.dkr.ecr.eu-west-1.amazonaws.com/web:latest", repo, true},
      {"111122223333.dkr.ecr.eu-west-1.amazonaws.com/web@sha256:abcd", repo, true},
      {"111122223333.dkr.ecr.eu-west-1.amazonaws.com/web-api:latest", repo, false},
      {"111122223333.dkr.ecr.eu-west-1.amazonaws.com/web@sha256:abcd", digest, true},
      {"111122223333.dkr.ecr.eu-west-1.amazonaws.com/web@sha256:abcde", digest, false},
      {"arn:aws:ec2:eu-west-1::image/ami-0abc", Candidate{.type = ResourceType::IMAGE, .id = "ami-0abc"},
       true},
      {"arn:aws:ec2:eu-west-1:111122223333:instance/i-0abc",
       Candidate{.type = ResourceType::INSTANCE, .id = "i-0abc"}, true},
      {"arn:aws:dynamodb:eu-west-1:111122223333:table/orders/index/by-date",
       Candidate{.type = ResourceType::TABLE, .id = "orders"}, true},
  };
  for (const auto& row : rows)
    EXPECT_EQ(names(row.value, row.candidate), row.named) << row.value << " ~ " << row.candidate.id;
}

TEST(Matching, WithoutTheAccountAnArnOfAnyAccountNamesTheCandidate) {
  const Candidate fn{.type = ResourceType::FUNCTION, .id = "worker"};
  EXPECT_TRUE(names("arn:aws:lambda:eu-west-1:999988887777:function:worker", fn, "unknown"));
  EXPECT_TRUE(names("arn:aws:lambda:eu-west-1:999988887777:function:worker", fn, ""));
  EXPECT_FALSE(names("arn:aws:lambda:eu-west-1:999988887777:function:worker-2", fn, "unknown"));
}

bool shares_key(const std::vector<std::string>& theirs, const Candidate& c) {
  const auto ours = candidate_keys(c, REGION, ACCOUNT);
  return std::any_of(theirs.begin(), theirs.end(), [&](const std::string& k) {
    return std::find(ours.begin(), ours.end(), k) != ours.end();
  });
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
  const Candidate endpoint{.type = ResourceType::ENDPOINT,
                           .id = "events",
                           .arn = "arn:aws:sagemaker:eu-west-1:111122223333:endpoint/events"};
  const Candidate assets{.type = ResourceType::BUCKET, .id = "assets"};
  const Candidate image{.type = ResourceType::IMAGE, .id = "ami-0123456789abcdef0"};
  const Candidate group{.type = ResourceType::SECURITY_GROUP, .id = "sg-0a1b2c3d"};
  const Candidate lb{
      .type = ResourceType::LOAD_BALANCER,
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
    EXPECT_EQ(document_names(row.document, row.candidate), row.named)
        << row.document.dump() << " ~ " << row.candidate.id;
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
      {R"({"States":{"Get":{"Parameters":{"TableName":"orders"}}}})",
       {.type = ResourceType::TABLE, .id = "orders"},
       true},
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
    const bool hit = std::any_of(doc.begin(), doc.end(), [&](const std::string& k) {
      return std::find(own.begin(), own.end(), k) != own.end();
    });
    EXPECT_EQ(hit, c.names) << c.document << " / " << to_text(c.candidate.type);
  }
}

TEST(Matching, DnsNamesAreReadCaseInsensitively) {
  const Candidate bucket{.type = ResourceType::BUCKET, .id = "mybucket"};
  const Candidate lb{.type = ResourceType::LOAD_BALANCER,
                     .id = "arn:aws:elasticloadbalancing:eu-west-1:1:loadbalancer/app/a/1",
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
      {"mybucket.s3-eu-west-1.amazonaws.com", bucket, true},
      {"mybucket.s3-website.eu-west-1.amazonaws.com", bucket, true},
      {"s3.amazonaws.com/mybucket", bucket, true},
      {"https://s3.dualstack.eu-west-1.amazonaws.com/mybucket/key", bucket, true},
      {"https://s3-eu-west-1.amazonaws.com/mybucket", bucket, true},
      {"https://s3.amazonaws.com/mybucket-2/key", bucket, false},
      {"mybucket.example.com", bucket, false},
      {"dualstack.a-1.eu-west-1.elb.amazonaws.com.", lb, true},
      {"https://A-1.eu-west-1.elb.amazonaws.com:443/health", lb, true},
      {"b-1.eu-west-1.elb.amazonaws.com", lb, false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(shares_key(dns_keys(row.value), row.candidate), row.named) << row.value;
}

// A value handed to code (an environment variable, a job's argument, a stage variable) names what it
// equals whole, or what a whole element of it equals, when the element has a digit or a separator; a
// plain word only under a key that names its type; a word inside it, or a longer name sharing a
// prefix, names nothing.
TEST(Matching, AWholeValueNamesWhatItEqualsAndNoWordInsideIt) {
  const Candidate orders{.type = ResourceType::TABLE, .id = "orders"};
  const Candidate orders_2{.type = ResourceType::TABLE, .id = "orders-2"};
  const Candidate data{.type = ResourceType::TABLE, .id = "data"};
  const Candidate data_group{.type = ResourceType::LOG_GROUP, .id = "data"};
  const Candidate uploads{.type = ResourceType::BUCKET, .id = "uploads"};
  const Candidate group{.type = ResourceType::LOG_GROUP, .id = "/aws-glue/jobs/etl"};
  const Candidate worker{.type = ResourceType::FUNCTION, .id = "worker"};
  const Candidate worker_fn{.type = ResourceType::FUNCTION, .id = "worker-fn"};
  const Candidate secret{.type = ResourceType::SECRET,
                         .id = "db-pass",
                         .arn = "arn:aws:secretsmanager:eu-west-1:111122223333:secret:db-pass-AbC123"};
  const Candidate host{.type = ResourceType::INSTANCE, .id = "i-0abc1234", .aliases = {"10.0.3.7"}};
  const Candidate app_group{.type = ResourceType::LOG_GROUP, .id = "app"};
  struct Row {
    const char* key;
    const char* value;
    const Candidate& candidate;
    bool named;
  };
  const Row rows[] = {
      // A plain word names a resource only of a type its key names, in any case and position.
      {"TABLE", "data", data, true},
      {"TABLE_NAME", "data", data, true},
      {"TARGET_TABLE", "data", data, true},
      {"tableName", "data", data, true},
      {"DDB_TABLE_NAME", "data", data, true},
      {"--TABLE", "data", data, true},  // a Glue job's argument
      {"TARGET", "data", data, false},
      {"MSG", "process data files", data, false},
      {"", "data", data, false},
      {"TABLE", "data", data_group, false},  // one value does not name every type
      {"LOG_GROUP", "data", data_group, true},
      {"logGroupName", "data", data_group, true},
      {"awslogs-group", "app", app_group, true},
      {"awslogs-stream-prefix", "app", app_group, false},  // a stream prefix names no group
      {"awslogs-stream-prefix", "app-1", Candidate{.type = ResourceType::LOG_GROUP, .id = "app-1"}, false},
      {"my_bucket", "uploads", uploads, true},
      {"NEXT_FUNCTION", "worker", worker, true},
      {"NEXT", "worker", worker, false},
      {"TABLE", "Orders", orders, false},  // names are read as written
      {"TABLE", "{{ orders }}", orders, false},  // a runbook's parameter: what it stands for is not known
      {"TABLE", "${orders}", orders, false},     // a template's substitution
      // A name with a digit or a separator is a use wherever it is a whole value or element.
      {"TARGET", "orders-2", orders_2, true},
      {"", " orders-2\n", orders_2, true},  // as a template writes it
      {"TABLES", "orders-2,customers-2", orders_2, true},
      {"TABLES", "orders,customers", orders, true},  // plain words under a naming key
      {"LIST", "orders,customers", orders, false},
      {"", "orders-2-v2", orders_2, false},  // a longer name sharing a prefix
      {"", "/aws-glue/jobs/etl", group, true},
      {"", "/aws-glue/jobs/etl-2", group, false},
      {"", "arn:aws:logs:eu-west-1:111122223333:log-group:/aws-glue/jobs/etl:*", group, true},
      {"", "worker.py", worker, false},
      {"", "db-pass", secret, true},
      {"", "arn:aws:secretsmanager:eu-west-1:111122223333:secret:db-pass-AbC123", secret, true},
      {"", "10.0.3.7", host, true},  // DB_HOST=10.0.3.7
      {"", "10.0.3.70", host, false},
      {"", "jdbc:mysql://10.0.3.7:3306/app", host, true},  // a URL to the address
      {"", "10.0.3.7.nip.io", host, false},
      {"", "", orders, false},
      // ARNs nested anywhere still name their resource, whatever the key.
      {"MSG", "invoke arn:aws:lambda:eu-west-1:111122223333:function:worker when done", worker, true},
      {"mode", "s3://uploads/in/", uploads, true},  // a setting's plain word names nothing, an S3 URI does
      {"mode", "uploads", uploads, false},
      {"", "s3://uploads/in/", uploads, true},
      {"", "https://uploads.s3.eu-west-1.amazonaws.com/x.csv", uploads, true},
      // The forms code writes a name in.
      {"INCOMING", "uploads/incoming/", uploads, true},
      {"INCOMING", "uploads:incoming/", uploads, true},
      {"BUCKETS", "a-bkt;uploads", uploads, true},
      {"BUCKETS", "a-bkt|uploads", uploads, true},
      {"BUCKET", "\"uploads\"", uploads, true},
      {"BUCKET", "'uploads'", uploads, true},
      {"INCOMING", "/uploads/incoming", uploads, false},  // a file's path
      {"INCOMING", "Uploads/incoming", uploads, false},   // no bucket's name
      {"NEXT", "worker-fn:live", worker_fn, true},
      {"NEXT", "worker-fn:7", worker_fn, true},
      {"NEXT", "111122223333:function:worker-fn", worker_fn, true},
      {"NEXT", "111122223333:function:worker-fn-2", worker_fn, false},
      {"DB_SECRET", "db-pass:password", secret, true},  // a secret's JSON key
      {"DB_SECRET", "db-pass:password:AWSCURRENT:", secret, true},
      {"DB_SECRET", "db-pass-2:password", secret, false},
      // Arguments: a flag names the element after it, "KEY=value" its value.
      {"ARGS", "--table data --bucket uploads", data, true},
      {"ARGS", "--table data --bucket uploads", uploads, true},
      {"ARGS", "--target data", data, false},
      {"ARGS", "--TABLE=data", data, true},
      {"ARGS", "TABLE_NAME=data MODE=fast", data, true},
  };
  for (const auto& row : rows)
    EXPECT_EQ(shares_key(whole_value_keys(row.value, row.key, {}), row.candidate), row.named)
        << row.key << "='" << row.value << "' ~ " << to_text(row.candidate.type) << " " << row.candidate.id;
  // Free text keeps to distinctive identifiers: the same words in prose name nothing.
  EXPECT_FALSE(shares_key(text_keys("orders-2"), orders_2));
  EXPECT_FALSE(shares_key(text_keys("orders-2,customers"), orders_2));
}

// What the field may hold bounds what a value names: a plain word names the one type a field holds,
// and a name names only types it could be by AWS's naming rules.
TEST(Matching, AValueNamesOnlyTypesItsFieldHoldsAndItsNameCouldBe) {
  const Candidate data{.type = ResourceType::TABLE, .id = "data"};
  const Candidate data_bucket{.type = ResourceType::BUCKET, .id = "data"};
  EXPECT_TRUE(shares_key(whole_value_keys("data", "", {ResourceType::TABLE}), data));
  EXPECT_FALSE(shares_key(whole_value_keys("data", "", {ResourceType::TABLE, ResourceType::BUCKET}), data));
  EXPECT_FALSE(shares_key(whole_value_keys("data", "TABLE", {ResourceType::BUCKET}), data));
  EXPECT_FALSE(shares_key(whole_value_keys("data/in", "", {ResourceType::TABLE}), data_bucket));
  EXPECT_TRUE(shares_key(whole_value_keys("data/in", "", {ResourceType::BUCKET}), data_bucket));

  struct Row {
    ResourceType type;
    const char* name;
    bool could;
  };
  const Row rows[] = {
      {ResourceType::BUCKET, "my-bucket.logs", true},
      {ResourceType::BUCKET, "ab", false},
      {ResourceType::BUCKET, "My-Bucket", false},
      {ResourceType::BUCKET, "my_bucket", false},
      {ResourceType::BUCKET, "-bucket", false},
      {ResourceType::LOG_GROUP, "/aws/lambda/fn#1", true},
      {ResourceType::LOG_GROUP, "a b", false},
      {ResourceType::TABLE, "Orders.v2_x-1", true},
      {ResourceType::TABLE, "ab", false},
      {ResourceType::TABLE, "a/b", false},
      {ResourceType::FUNCTION, "worker_Fn-1", true},
      {ResourceType::FUNCTION, "worker.fn", false},
      {ResourceType::FUNCTION, std::string(65, 'a').c_str(), false},
      {ResourceType::SECRET, "prod/db+main=x@y.z", true},
      {ResourceType::SECRET, "a:b", false},
      {ResourceType::REPOSITORY, "team/web-app", true},
      {ResourceType::REPOSITORY, "Team/web", false},
      {ResourceType::DATABASE, "orders-db", true},
      {ResourceType::DATABASE, "1db", false},
      {ResourceType::LOAD_BALANCER, "api-alb", true},
      {ResourceType::LOAD_BALANCER, "api-alb-", false},
      {ResourceType::SECURITY_GROUP, "sg-0a1b2c3d", true},
      {ResourceType::SECURITY_GROUP, "web", false},
      {ResourceType::IMAGE, "ami-0123456789abcdef0", true},
      {ResourceType::SNAPSHOT, "ami-0123456789abcdef0", false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(could_be_named(row.type, row.name), row.could) << to_text(row.type) << " " << row.name;
}

// A key names a type by its words, in any case and position; a word that only contains a type's name
// does not.
TEST(Matching, AKeyNamesATypeByItsWords) {
  struct Row {
    const char* key;
    std::vector<ResourceType> types;
  };
  const Row rows[] = {
      {"TABLE", {ResourceType::TABLE}},
      {"TARGET_TABLE", {ResourceType::TABLE}},
      {"tableName", {ResourceType::TABLE}},
      {"TableName", {ResourceType::TABLE}},
      {"DDBTable", {ResourceType::TABLE}},
      {"my_bucket", {ResourceType::BUCKET}},
      {"S3_BUCKET_NAME", {ResourceType::BUCKET}},
      {"--bucket", {ResourceType::BUCKET}},
      {"LOG_GROUP", {ResourceType::LOG_GROUP}},
      {"logGroupName", {ResourceType::LOG_GROUP}},
      {"awslogs-group", {ResourceType::LOG_GROUP}},
      {"--continuous-log-logGroup", {ResourceType::LOG_GROUP}},
      {"FUNCTION_NAME", {ResourceType::FUNCTION}},
      {"FunctionName", {ResourceType::FUNCTION}},
      {"worker_fn", {ResourceType::FUNCTION}},
      {"DB_SECRET_ID", {ResourceType::SECRET}},
      {"DBInstanceIdentifier", {ResourceType::DATABASE}},
      {"ECR_REPO", {ResourceType::REPOSITORY}},
      {"TARGET", {}},
      {"STABLE", {}},
      {"LOG_LEVEL", {}},
      {"GROUP", {}},
      {"awslogs-stream-prefix", {}},
      {"", {}},
  };
  for (const auto& row : rows) EXPECT_EQ(types_named_by_key(row.key), row.types) << row.key;
  EXPECT_TRUE(key_names_no_resource("awslogs-stream-prefix"));
  EXPECT_TRUE(key_names_no_resource("awslogs-datetime-format"));
  EXPECT_TRUE(key_names_no_resource("mode"));
  EXPECT_TRUE(key_names_no_resource("max-buffer-size"));
  EXPECT_FALSE(key_names_no_resource("awslogs-group"));
}

// The text shown as the use: the key and the element taken, or the identifier found in a longer value
// (a URL's host, never the user and password before it).
TEST(Matching, AUseShowsTheValueTakenAndNoSecretAroundIt) {
  auto shown = [](const std::string& value, const std::string& key, const std::string& wanted_key) {
    for (const auto& u : whole_value_uses(value, key, {}))
      if (u.key == wanted_key) return u.shown;
    return std::string("(none)");
  };
  EXPECT_EQ(shown("data", "TABLE_NAME", "Ptable|data"), "TABLE_NAME=data");
  EXPECT_EQ(shown("a-bkt;uploads/in/", "INCOMING", "Pbucket|uploads"), "INCOMING=uploads/in/");
  EXPECT_EQ(shown("--table data", "ARGS", "Ptable|data"), "--table=data");
  EXPECT_EQ(shown("postgres://app:s3cr3t@db.example.com:5432/app", "DB_URL", "Ddb.example.com"),
            "db.example.com");
  EXPECT_EQ(shown("start sg-0a1b2c3d now", "MSG", "=sg-0a1b2c3d"), "MSG=sg-0a1b2c3d");
  EXPECT_EQ(shown("see https://example.com/?g=sg-0a1b2c3d", "MSG", "=sg-0a1b2c3d"), "sg-0a1b2c3d");
  EXPECT_EQ(shown("admin:hunter2", "CREDS", "Pfunction|admin"), "CREDS=admin:...");
  EXPECT_LE(shown(std::string(400, 'x') + "-1", "", "=" + std::string(400, 'x') + "-1").size(), 160u);
}

// An ARN nested in another is keyed as well: API Gateway's Lambda integration and authorizer URIs,
// and its S3 integrations by path.
TEST(Matching, EveryArnInsideAValueIsKeyed) {
  const Candidate fn{.type = ResourceType::FUNCTION, .id = "api"};
  const Candidate bucket{.type = ResourceType::BUCKET, .id = "site"};
  struct Row {
    const char* value;
    const Candidate& candidate;
    bool named;
  };
  const Row rows[] = {
      {"arn:aws:apigateway:eu-west-1:lambda:path/2015-03-31/functions/"
       "arn:aws:lambda:eu-west-1:111122223333:function:api/invocations",
       fn, true},
      {"arn:aws:apigateway:eu-west-1:lambda:path/2015-03-31/functions/"
       "arn:aws:lambda:eu-west-1:111122223333:function:api:live/invocations",
       fn, true},
      {"arn:aws:apigateway:eu-west-1:lambda:path/2015-03-31/functions/"
       "arn:aws:lambda:eu-west-1:111122223333:function:api-2/invocations",
       fn, false},
      {"arn:aws:apigateway:eu-west-1:lambda:path/2015-03-31/functions/"
       "arn:aws:lambda:eu-west-1:999988887777:function:api/invocations",
       fn, false},
      {"arn:aws:apigateway:eu-west-1:s3:path/site/index.html", bucket, true},
      {"arn:aws:apigateway:eu-west-1:s3:path/site-2/index.html", bucket, false},
      {"arn:aws:apigateway:eu-west-1:dynamodb:action/PutItem", bucket, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(shares_key(value_keys(row.value), row.candidate), row.named) << row.value;
    EXPECT_EQ(shares_key(text_keys(row.value), row.candidate), row.named)
        << row.value;  // the same in a text field
  }
}

// A state machine's task hands its payload to code: each value in it is read whole; paths and the
// task's own settings are not.
TEST(Matching, WhatATaskHandsToCodeIsReadWhole) {
  const Candidate orders{.type = ResourceType::TABLE, .id = "orders"};
  struct Row {
    const char* document;
    bool named;
  };
  const Row rows[] = {
      {R"({"States":{"Run":{"Type":"Task","Parameters":{"FunctionName":"f","Payload":{"table":"orders"}}}}})",
       true},
      {R"({"States":{"Run":{"Parameters":{"Payload":{"tables":["customers","orders"]}}}}})", true},
      {R"({"States":{"Run":{"Parameters":{"StateMachineArn":"arn:x","Input":{"target_table":"orders"}}}}})",
       true},
      {R"({"States":{"Run":{"Parameters":{"StateMachineArn":"arn:x","Input":{"target":"orders"}}}}})", false},
      {R"({"States":{"Run":{"Parameters":{"Payload":{"note":"copy orders nightly"}}}}})", false},
      {R"({"States":{"Run":{"Parameters":{"Payload":{"table.$":"$.orders"}}}}})", false},
      {R"({"States":{"orders":{"Type":"Pass","Comment":"orders"}}})", false},
      {R"({"States":{"Run":{"Parameters":{"Payload":{"table":"orders-v2"}}}}})", false},
      {"Payload orders", false},
      // A runbook's payload written as JSON text, a pipeline step's environment and its container's
      // arguments (a flag names the element after it).
      {R"({"mainSteps":[{"inputs":{"FunctionName":"f","Payload":"{\"table\": \"orders\"}"}}]})", true},
      {R"({"Steps":[{"Arguments":{"Environment":{"TARGET_TABLE":"orders"}}}]})", true},
      {R"({"Steps":[{"Arguments":{"Environment":{"MODE":"orders"}}}]})", false},
      {R"({"Steps":[{"Arguments":{"ContainerArguments":["--table","orders"]}}]})", true},
      {R"({"Steps":[{"Arguments":{"ContainerArguments":["--mode","orders"]}}]})", false},
      // A container override's variable: its value read under its name, its name no value.
      {R"({"States":{"Run":{"Parameters":{"Overrides":{"ContainerOverrides":[{"Environment":[)"
       R"({"Name":"TABLE","Value":"orders"}]}]}}}}})",
       true},
      {R"({"States":{"Run":{"Parameters":{"Overrides":{"ContainerOverrides":[{"Environment":[)"
       R"({"Name":"MODE","Value":"orders"}]}]}}}}})",
       false},
      {R"({"States":{"Run":{"Parameters":{"Overrides":{"ContainerOverrides":[{"Environment":[)"
       R"({"Name":"orders","Value":"1"}]}]}}}}})",
       false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(shares_key(handed_value_keys(Json(std::string(row.document))), orders), row.named)
        << row.document;
}

// The partial forms Lambda and Step Functions accept for a function's name.
TEST(Matching, AFunctionIsNamedByItsPartialArnAndWithAQualifier) {
  const Candidate fn{.type = ResourceType::FUNCTION, .id = "export"};
  const Candidate table{.type = ResourceType::TABLE, .id = "export"};
  struct Row {
    const char* value;
    const Candidate& candidate;
    bool named;
  };
  const Row rows[] = {
      {"111122223333:function:export", fn, true},
      {"111122223333:function:export:prod", fn, true},
      {"999988887777:function:export", fn, false},  // another account's
      {"111122223333:function:export-2", fn, false},
      {"export:prod", fn, true},
      {"export:7", fn, true},
      {"export-2:prod", fn, false},
      {"export:prod", table, false},  // a qualifier says it is a function
      {"host:5432:x", fn, false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(shares_key(function_name_keys(row.value), row.candidate), row.named) << row.value;
  // Inside a state machine's task, by its parameter.
  EXPECT_TRUE(shares_key(
      parameter_keys(Json::parse(R"({"Parameters": {"FunctionName": "111122223333:function:export:prod"}})")),
      fn));
}

// A bucket in every form S3 documents for a location; a bucket whose name starts with "s3-" or "s3."
// is no S3 endpoint; access points name their bucket through the aliases its candidate carries.
TEST(Matching, ABucketLocationIsReadInEveryS3Form) {
  const Candidate logs{.type = ResourceType::BUCKET, .id = "s3-logs"};
  const Candidate data{.type = ResourceType::BUCKET, .id = "s3.data"};
  const Candidate site{.type = ResourceType::BUCKET, .id = "site"};
  const Candidate reached{.type = ResourceType::BUCKET,
                          .id = "reached",
                          .aliases = {"arn:aws:s3:eu-west-1:111122223333:accesspoint/reader",
                                      "reader-abcdefghijklmnopqrstuvwxyz123-s3alias"}};
  struct Row {
    const char* value;
    const Candidate& candidate;
    bool named;
  };
  const Row rows[] = {
      {"s3-logs", logs, true},                   // a bare name
      {"s3-logs.s3.amazonaws.com", logs, true},  // CloudFront standard logging
      {"s3-logs.s3.eu-west-1.amazonaws.com", logs, true},
      {"s3-logs.s3-eu-west-1.amazonaws.com", logs, true},
      {"s3-logs.s3.dualstack.eu-west-1.amazonaws.com", logs, true},
      {"https://s3-logs.s3-website-eu-west-1.amazonaws.com/", logs, true},
      {"s3-logs-2.s3.amazonaws.com", logs, false},
      {"s3.data.s3.amazonaws.com", data, true},
      {"s3.data", data, true},
      {"s3.amazonaws.com/site", site, true},
      {"https://s3.eu-west-1.amazonaws.com/site/key", site, true},
      {"site/builds/app.zip", site, true},  // CodeBuild
      {"/site/home/alice", site, true},     // Transfer Family
      {"/site", site, true},
      {"s3://site/prefix", site, true},
      {"S3://site/prefix", site, true},
      {"arn:aws:s3:::site/prefix/*", site, true},
      {"arn:aws:s3:us-east-1:111122223333:bucket/site", site, true},  // a Storage Lens export's form
      {"arn:aws:s3:::bucket/site", site, false},  // the object "site" of a bucket named "bucket"
      {"site-2/builds", site, false},
      {"/sites/home", site, false},
      {"https://github.com/site/app.git", site, false},  // another source's URL
      {"arn:aws:s3:eu-west-1:111122223333:accesspoint/reader", reached, true},
      {"arn:aws:s3:eu-west-1:111122223333:accesspoint/reader/object/in/a.csv", reached, true},
      {"arn:aws:s3:eu-west-1:111122223333:accesspoint/reader-2", reached, false},
      {"reader-abcdefghijklmnopqrstuvwxyz123-s3alias", reached, true},
      {"/reader-abcdefghijklmnopqrstuvwxyz123-s3alias/home", reached, true},
      {"s3://reader-abcdefghijklmnopqrstuvwxyz123-s3alias/in/", reached, true},
  };
  for (const auto& row : rows)
    EXPECT_EQ(shares_key(s3_location_keys(row.value), row.candidate), row.named) << row.value;
  // A field of S3 paths names the bucket by its first segment, with or without a leading slash.
  struct PathRow {
    const char* value;
    bool named;
  };
  const PathRow paths[] = {{"/site/home/alice", true}, {"site/builds/app.zip", true}, {"/site", true},
                           {"site", false},  // a bare word is no path
                           {"/sites/home", false}, {"https://example.com/site/x", false}};
  for (const auto& row : paths) EXPECT_EQ(shares_key(s3_path_keys(row.value), site), row.named) << row.value;
}

// A bucket carries the keys of its access points: whatever names one, in the form AWS or its tools write
// it and read by the kind of field that holds it, names the bucket; another access point, another
// account's or region's, or the access point's bare name does not.
TEST(Matching, ABucketIsNamedThroughItsAccessPoints) {
  const std::string arn = "arn:aws:s3:eu-west-1:111122223333:accesspoint/myap";
  const std::string alias = "myap-abcdefghijklmnopqrstuvwxyz0123-s3alias";
  std::vector<std::string> ours =
      candidate_keys(Candidate{.type = ResourceType::BUCKET, .id = "data"}, REGION, ACCOUNT);
  for (auto& k : access_point_keys(arn, alias, ACCOUNT)) ours.push_back(std::move(k));
  const std::vector<std::string> cn_ours =
      access_point_keys("arn:aws-cn:s3:cn-north-1:111122223333:accesspoint/myap", "", ACCOUNT);
  const std::vector<std::string> multi_region_ours =
      access_point_keys("arn:aws:s3::111122223333:accesspoint/mfzwi23gnjvgw.mrap", "", ACCOUNT);
  using Read = std::vector<std::string> (*)(const std::string&);
  const Read parameters = [](const std::string& doc) { return parameter_keys(Json::parse(doc)); };
  const Read value = [](const std::string& text) { return whole_value_keys(text, "", {}); };
  struct Row {
    const char* how;  // the kind of field
    Read read;
    std::string value;
    bool named;
    const std::vector<std::string>* keys = nullptr;  // ours unless given
  };
  const Row rows[] = {
      {"an ARN", value_keys, arn, true},
      {"an ARN", value_keys, arn + "/object/reports/2024.csv", true},
      {"an ARN", value_keys, "arn:aws:s3:eu-west-1:111122223333:accesspoint/myap2", false},
      {"an ARN", value_keys, "arn:aws:s3:eu-west-1:444455556666:accesspoint/myap", false},
      {"an ARN", value_keys, "arn:aws:s3:us-east-1:111122223333:accesspoint/myap", false},
      {"a policy", text_keys, R"({"Effect":"Allow","Resource":")" + arn + R"(/object/*"})", true},
      {"a policy", text_keys, R"({"Resource":"arn:aws:s3:*:*:accesspoint/myap/object/*"})", true},
      {"a value handed to code", value, alias, true},
      {"a value handed to code", value, "myap", false},
      {"a value handed to code", value, "s3://" + alias + "/exports/", true},
      {"an S3 URI", s3_uri_keys, "s3://" + alias + "/exports/", true},
      {"an S3 URI", s3_uri_keys, "s3://" + arn + "/exports/", true},  // the AWS CLI's form
      {"an S3 location", s3_location_keys, alias + "/builds/app.zip", true},
      {"an S3 location", s3_location_keys, "s3://" + arn + "/in/", true},
      {"an S3 location", s3_location_keys, "s3://arn:aws:s3:eu-west-1:111122223333:accesspoint/other/in/",
       false},
      {"a DNS name", dns_keys, alias + ".s3.eu-west-1.amazonaws.com", true},  // a CloudFront origin
      {"a DNS name", dns_keys, "myap-111122223333.s3-accesspoint.eu-west-1.amazonaws.com", true},
      {"a DNS name", dns_keys, "https://myap-111122223333.s3-accesspoint.dualstack.eu-west-1.amazonaws.com/k",
       true},
      {"a DNS name", dns_keys, "MYAP-111122223333.S3-ACCESSPOINT-FIPS.EU-WEST-1.AMAZONAWS.COM", true},
      {"a DNS name", dns_keys, "myap-444455556666.s3-accesspoint.eu-west-1.amazonaws.com", false},
      {"a DNS name", dns_keys, "myap-111122223333.s3-accesspoint.cn-north-1.amazonaws.com.cn", true,
       &cn_ours},
      {"an ARN", value_keys, "arn:aws:s3::111122223333:accesspoint/mfzwi23gnjvgw.mrap", true,
       &multi_region_ours},
      {"an ARN", value_keys, "arn:aws:s3::111122223333:accesspoint/mfzwi23gnjvgw.mrap/object/k", true,
       &multi_region_ours},
      {"an ARN", value_keys, "arn:aws:s3::111122223333:accesspoint/abcdefgh12345.mrap", false,
       &multi_region_ours},
      {"a DNS name", dns_keys, "mfzwi23gnjvgw.mrap.accesspoint.s3-global.amazonaws.com", true,
       &multi_region_ours},
      {"a value handed to code", value, "mfzwi23gnjvgw.mrap", false, &multi_region_ours},
      {"an API parameter", parameters, R"({"Bucket": ")" + alias + R"("})", true},
      {"an API parameter", parameters, R"({"Bucket": "myap"})", false},
  };
  for (const auto& row : rows) {
    const auto& keys = row.keys ? *row.keys : ours;
    const auto theirs = row.read(row.value);
    EXPECT_EQ(std::any_of(
                  theirs.begin(), theirs.end(),
                  [&](const std::string& k) { return std::find(keys.begin(), keys.end(), k) != keys.end(); }),
              row.named)
        << row.how << ": " << row.value;
  }
}

// A record's value that is an instance's address (private, public or its Elastic IP, IPv6) or its DNS
// name names the instance.
TEST(Matching, AnAddressNamesTheInstanceThatCarriesIt) {
  const Candidate web{
      .type = ResourceType::INSTANCE,
      .id = "i-0abc1234",
      .aliases = {"10.0.1.5", "54.12.3.4", "2600:1f18:abc::5", "ec2-54-12-3-4.compute-1.amazonaws.com"}};
  struct Row {
    const char* value;
    bool named;
  };
  const Row rows[] = {
      {"10.0.1.5", true},
      {"54.12.3.4", true},
      {"54.12.3.4.", true},
      {"2600:1F18:ABC::5", true},
      {"ec2-54-12-3-4.compute-1.amazonaws.com.", true},
      {"10.0.1.50", false},
      {"110.0.1.5", false},
      {"10.0.1", false},
      {"300.0.1.5", false},
  };
  for (const auto& row : rows) EXPECT_EQ(shares_key(dns_keys(row.value), web), row.named) << row.value;
}

// IAM answers policy documents percent-encoded: decoded, they name what the role reads.
TEST(Matching, PercentEncodedDocumentsDecode) {
  const std::string encoded =
      "%7B%22Version%22%3A%222012-10-17%22%2C%22Statement%22%3A%5B%7B%22Effect%22%3A%22Allow%22%2C%22Action%"
      "22%3A"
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
  EXPECT_EQ(usual_arn(ResourceType::FUNCTION, "f", "cn-north-1", ACCOUNT),
            "arn:aws-cn:lambda:cn-north-1:111122223333:function:f");
  EXPECT_EQ(usual_arn(ResourceType::BUCKET, "b", REGION, ACCOUNT), "arn:aws:s3:::b");
  EXPECT_EQ(usual_arn(ResourceType::SNAPSHOT, "snap-1", REGION, ACCOUNT),
            "arn:aws:ec2:eu-west-1::snapshot/snap-1");
  EXPECT_EQ(usual_arn(ResourceType::LOG_GROUP, "/a", REGION, ACCOUNT),
            "arn:aws:logs:eu-west-1:111122223333:log-group:/a");
  EXPECT_EQ(usual_arn(ResourceType::LOAD_BALANCER, "x", REGION, ACCOUNT), "");  // needs the rule's ARN
  EXPECT_EQ(usual_arn(ResourceType::FUNCTION, "arn:aws:lambda:eu-west-1:1:function:f", REGION, ACCOUNT), "");
}

}  // namespace
}  // namespace drossmark::references

namespace drossmark::references {
namespace {

// An address names its holder in every form a field writes it (a bare address, a URL or "host:port" to
// it, IPv6 in any of its spellings), whatever the kind; a private address a source places in a VPC names
// only the holder of that VPC, a public one its holder wherever it is said to be.
TEST(Matching, AnAddressNamesItsHolderWithinTheVpcTheSourceSays) {
  const Candidate host{.type = ResourceType::INSTANCE,
                       .id = "i-0abc1234",
                       .aliases = {"10.0.3.7", "54.12.0.9", "2600:1f18:4a3:6901::5"},
                       .vpc_addresses = {{.vpc_id = "vpc-0aaa", .address = "10.0.3.7"},
                                         {.vpc_id = "vpc-0bbb", .address = "172.31.0.4"}}};
  struct Row {
    std::string value;
    std::string vpc;  // the VPC the source says the address is in
    bool named;
  };
  const std::vector<Row> rows = {
      {"10.0.3.7", "", true},                      // a source that does not say: any VPC's
      {"10.0.3.7.", "", true},                     // a record's value
      {"10.0.3.7", "vpc-0aaa", true},
      {"10.0.3.7", "vpc-0ccc", false},             // the same private address in another VPC
      {"172.31.0.4", "vpc-0bbb", true},            // a second interface, of another VPC
      {"172.31.0.4", "vpc-0aaa", false},
      {"54.12.0.9", "vpc-0ccc", true},             // a public address is one holder's wherever it is said
      {"https://10.0.3.7:8443/hook", "vpc-0aaa", true},
      {"10.0.3.7:5432", "", true},                 // host and port
      {"jdbc:postgresql://10.0.3.7:5432/app", "", true},
      {"10.0.3.70", "", false},
      {"10.0.3.7.nip.io", "", false},
      {"2600:1F18:04A3:6901:0:0:0:5", "", true},   // another spelling of the same IPv6 address
      {"http://[2600:1f18:4a3:6901::5]:8080/", "", true},
      {"[2600:1f18:4a3:6901::5]:443", "vpc-0ccc", true},  // a global IPv6 address
      {"2600:1f18:4a3:6901::6", "", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(shares_key(in_vpc(dns_keys(row.value), row.vpc), host), row.named) << row.value << " in " << row.vpc;
    // An address handed to code or held in an id field is read alike.
    if (row.value.find_first_of("/[") == std::string::npos && row.value.find(':') == std::string::npos) {
      EXPECT_EQ(shares_key(in_vpc(whole_value_keys(row.value, "", {}), row.vpc), host), row.named) << row.value;
    }
  }
  EXPECT_TRUE(private_address("10.1.2.3"));
  EXPECT_TRUE(private_address("100.64.0.1"));
  EXPECT_TRUE(private_address("fd12:3456::1"));
  EXPECT_FALSE(private_address("54.12.0.9"));
  EXPECT_FALSE(private_address("172.32.0.1"));
  EXPECT_FALSE(private_address("2600:1f18::1"));
}

// Hosts in URLs and record values name what AWS gave that host: a load balancer's DNS name, a function
// URL's host, a database's, cluster's or reader endpoint's address.
TEST(Matching, AHostInAUrlNamesWhatAwsGaveIt) {
  const Candidate alb{.type = ResourceType::LOAD_BALANCER,
                      .id = "arn:aws:elasticloadbalancing:eu-west-1:111122223333:loadbalancer/app/api/50dc6c495c0c9188",
                      .aliases = {"api-1234567890.eu-west-1.elb.amazonaws.com"}};
  const Candidate fn{.type = ResourceType::FUNCTION,
                     .id = "hook",
                     .aliases = {"abcdefghijklmnopqrstuvwxyz123456.lambda-url.eu-west-1.on.aws"}};
  const Candidate db{.type = ResourceType::DATABASE,
                     .id = "orders-1",
                     .aliases = {"orders-1.c9akciq32.eu-west-1.rds.amazonaws.com",
                                 "orders.cluster-c9akciq32.eu-west-1.rds.amazonaws.com",
                                 "orders.cluster-ro-c9akciq32.eu-west-1.rds.amazonaws.com"}};
  struct Row {
    const char* value;
    const Candidate& candidate;
    bool named;
  };
  const Row rows[] = {
      {"https://api-1234567890.eu-west-1.elb.amazonaws.com/orders", alb, true},  // an SNS https endpoint
      {"https://API-1234567890.eu-west-1.elb.amazonaws.com:8443/", alb, true},
      {"https://api-2.eu-west-1.elb.amazonaws.com/", alb, false},
      {"https://abcdefghijklmnopqrstuvwxyz123456.lambda-url.eu-west-1.on.aws/", fn, true},  // an API destination
      {"https://zzzzefghijklmnopqrstuvwxyz123456.lambda-url.eu-west-1.on.aws/", fn, false},
      {"orders-1.c9akciq32.eu-west-1.rds.amazonaws.com", db, true},              // a CNAME record's value
      {"orders.cluster-ro-c9akciq32.eu-west-1.rds.amazonaws.com.", db, true},   // the reader endpoint
      {"orders-2.c9akciq32.eu-west-1.rds.amazonaws.com", db, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(shares_key(dns_keys(row.value), row.candidate), row.named) << row.value;
    EXPECT_EQ(shares_key(whole_value_keys(row.value, "", {}), row.candidate), row.named) << row.value;
    EXPECT_EQ(shares_key(text_keys(std::string("endpoint: ") + row.value), row.candidate), row.named) << row.value;
  }
}

}  // namespace
}  // namespace drossmark::references
