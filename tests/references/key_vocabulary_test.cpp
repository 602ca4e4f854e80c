// What the key a value is handed to code under says of it, from the reviewed vocabulary
// (data/key_vocabulary.json): a type's name makes a plain word a use, a place a possible use, a setting
// nothing; values that are documents (JSON, YAML, a ".env" body, argument lists, a template's ARN) are
// read member by member.
#include <gtest/gtest.h>

#include <algorithm>

#include "drossmark/references/matching.hpp"
#include "drossmark/references/matching_parts.hpp"

namespace drossmark::references {
namespace {

constexpr const char* ACCOUNT = "111122223333";
constexpr const char* REGION = "eu-west-1";

enum class Said { USE, POSSIBLE, NOTHING };

const char* said_text(Said s) {
  return s == Said::USE ? "use" : s == Said::POSSIBLE ? "possible use" : "nothing";
}

bool shares(const std::vector<std::string>& theirs, const std::vector<std::string>& ours) {
  return std::any_of(theirs.begin(), theirs.end(),
                     [&](const std::string& k) { return std::find(ours.begin(), ours.end(), k) != ours.end(); });
}

// What a value under its key says of a candidate, as the map judges it: a use where a key of it is one
// of the candidate's, else a possible use where it is one of its possible keys.
Said said_of(const std::vector<std::string>& keys, const Candidate& c) {
  if (shares(keys, candidate_keys(c, REGION, ACCOUNT))) return Said::USE;
  if (shares(keys, possible_keys(c))) return Said::POSSIBLE;
  // A name completed at deploy or run time: its pattern is compared with the candidate's name.
  for (const auto& k : keys)
    if (k[0] == 'R' && parts::pattern_matches(k.substr(1), c.id)) return Said::POSSIBLE;
  return Said::NOTHING;
}

Candidate of(ResourceType type, const std::string& id) {
  return {.type = type, .id = id};
}

// Every key and text form the vocabulary and the reading of documents inside values must name, and the
// cases that must keep naming nothing (or only possibly), as an environment or a parameter holds them.
TEST(KeyVocabulary, EachKeyAndTextFormNamesWhatItSays) {
  const Candidate orders = of(ResourceType::TABLE, "orders");
  const Candidate data = of(ResourceType::TABLE, "data");
  const Candidate ledger_table = of(ResourceType::TABLE, "ledger");
  const Candidate ledger_db = of(ResourceType::DATABASE, "ledger");
  const Candidate uploads = of(ResourceType::BUCKET, "uploads");
  const Candidate audit = of(ResourceType::LOG_GROUP, "audit");
  const Candidate app = of(ResourceType::LOG_GROUP, "app");
  const Candidate resize = of(ResourceType::FUNCTION, "resize");
  const Candidate events_fn = of(ResourceType::FUNCTION, "events");
  const Candidate events_table = of(ResourceType::TABLE, "events");
  struct Row {
    const char* key;
    const char* value;
    Candidate candidate;
    Said said;
  };
  const Row rows[] = {
      // A type's name, in its usual short forms: a use.
      {"tbl", "orders", orders, Said::USE},
      {"TBL_NAME", "orders", orders, Said::USE},
      {"BKT", "uploads", uploads, Said::USE},
      {"S3", "uploads", uploads, Said::USE},
      {"S3_LOCATION", "uploads", uploads, Said::USE},
      {"LOG_DEST", "audit", audit, Said::USE},
      {"LOGS", "audit", audit, Said::USE},
      {"LOG_NAME", "audit", audit, Said::USE},
      {"DB", "ledger", ledger_db, Said::USE},
      {"DATABASE", "ledger", ledger_db, Said::USE},
      {"DB_ID", "ledger", ledger_db, Said::USE},
      {"FUNC_NAME", "resize", resize, Said::USE},
      {"DB_SECRET_ID", "ledger", ledger_db, Said::NOTHING},  // a secret's: the last naming word decides
      {"LOG_BUCKET", "uploads", uploads, Said::USE},
      {"LOG_BUCKET", "audit", audit, Said::NOTHING},
      // A place a resource of the type could be: a possible use of that type only.
      {"DATABASE", "ledger", ledger_table, Said::POSSIBLE},
      {"STORE", "orders", orders, Said::POSSIBLE},
      {"WORKER", "resize", resize, Said::POSSIBLE},
      {"TARGET_ARN", "resize", resize, Said::POSSIBLE},
      {"TARGET", "data", data, Said::POSSIBLE},
      {"SOURCE", "events", events_fn, Said::NOTHING},
      {"SOURCE", "events", events_table, Said::POSSIBLE},
      {"SOURCE_TABLE", "events", events_table, Said::USE},
      {"DEST", "/uploads/in/", uploads, Said::POSSIBLE},  // a bucket's path from the root
      {"BUCKET_PATH", "/uploads/in/", uploads, Said::USE},
      {"HOME", "/uploads/in/", uploads, Said::NOTHING},  // a file's path
      // A setting: a plain word or a bare name names nothing, what is distinctive still does.
      {"MSG", "process data files", data, Said::NOTHING},
      {"LOG_LEVEL", "audit", audit, Said::NOTHING},
      {"TABLE_PREFIX", "orders", orders, Said::NOTHING},
      {"awslogs-stream-prefix", "app", app, Said::NOTHING},
      {"MODE", "uploads", uploads, Said::NOTHING},
      {"MODE", "s3://uploads/in/", uploads, Said::USE},
      {"MODE", "arn:aws:lambda:eu-west-1:111122223333:function:resize", resize, Said::USE},
      {"log_key", "https://uploads.s3.eu-west-1.amazonaws.com/k", uploads, Said::USE},
      // A key the vocabulary does not class: a plain word that is its whole value may be a name (a
      // possible use), a word among others (prose, a list of options) names nothing.
      {"GREETING", "orders", orders, Said::POSSIBLE},
      {"", "orders", orders, Said::POSSIBLE},
      {"STORE_REF", "orders", orders, Said::POSSIBLE},
      {"LOGIN", "audit", audit, Said::POSSIBLE},
      {"GREETING", "\"orders\"", orders, Said::POSSIBLE},
      {"GREETING", "process orders daily", orders, Said::NOTHING},
      {"GREETING", "orders,customers", orders, Said::NOTHING},
      {"GREETING", "orders", of(ResourceType::TABLE, "orders-archive"), Said::NOTHING},  // a prefix
      {"MSG", "orders", orders, Said::NOTHING},
      // A key names a type when any of its words does and no setting word ends it; a setting word is
      // one only as written.
      {"TABLE_USERS", "users", of(ResourceType::TABLE, "users"), Said::USE},
      {"TABLE_MESSAGES", "messages", of(ResourceType::TABLE, "messages"), Said::USE},
      {"TABLE_LEVEL", "orders", orders, Said::NOTHING},
      // Run-together keys, split by the vocabulary's own words.
      {"TBLNAME", "orders", orders, Said::USE},
      {"DDBTABLE", "orders", orders, Said::USE},
      {"LAMBDANAME", "resize", resize, Said::USE},
      {"srcbucket", "uploads", uploads, Said::USE},
      {"LOGLEVEL", "audit", audit, Said::NOTHING},
      {"LOGNAME", "audit", audit, Said::NOTHING},  // the user's login name
      {"CLOUDWATCH_GROUP", "audit", audit, Said::USE},
      {"CLOUDWATCH_NAMESPACE", "audit", audit, Said::NOTHING},
      {"COLLECTION", "orders", orders, Said::POSSIBLE},
      {"WAREHOUSE", "analytics", of(ResourceType::CLUSTER, "analytics"), Said::POSSIBLE},
      {"DWH", "analytics", of(ResourceType::CLUSTER, "analytics"), Said::POSSIBLE},
      // A setting key still hands on what it holds as a document, a ".env" body or an identifier.
      {"APP_ENV", "TBL=payments\nBKT=uploads\n", of(ResourceType::TABLE, "payments"), Said::USE},
      {"APP_ENV", "# staging\nexport BKT=uploads\n", uploads, Said::USE},
      {"/app/prod/env", "TBL=payments\nLOG_LEVEL=audit\n", of(ResourceType::TABLE, "payments"), Said::USE},
      {"/app/prod/env", "TBL=payments\nLOG_LEVEL=audit\n", audit, Said::NOTHING},
      {"/app/env", "TBL=payments", of(ResourceType::TABLE, "payments"), Said::USE},
      {"APP_ENV", R"({"table": "orders"})", orders, Said::USE},
      {"APP_ENV", "production", of(ResourceType::TABLE, "production"), Said::NOTHING},
      {"CONFIG", R"({"tables": [{"name": "users"}, {"name": "carts"}]})", of(ResourceType::TABLE, "carts"),
       Said::USE},
      {"CONFIG", "tables:\n  - name: users\n", of(ResourceType::TABLE, "users"), Said::USE},
      {"CONFIG", R"({"containers": [{"name": "worker"}]})", of(ResourceType::FUNCTION, "worker"), Said::NOTHING},
      // A name completed at deploy or run time: each name its fixed parts match is a possible use.
      {"TABLE", "${Env}-orders", of(ResourceType::TABLE, "prod-orders"), Said::POSSIBLE},
      {"TABLE", "${Env}-orders", orders, Said::NOTHING},
      {"GREETING", "orders-{{ stage }}", of(ResourceType::TABLE, "orders-live"), Said::POSSIBLE},
      {"LOG_GROUP", "/ecs/${Service}", of(ResourceType::LOG_GROUP, "/ecs/web"), Said::POSSIBLE},
      {"LOG_GROUP", "/ecs/${Service}", of(ResourceType::LOG_GROUP, "/ecs/web/old"), Said::NOTHING},
      {"TABLE", "${Prefix}-1", of(ResourceType::TABLE, "x-1"), Said::NOTHING},  // too little to tell
      {"TABLE_ARN", "arn:aws:dynamodb:${AWS::Region}:${AWS::AccountId}:table/${Env}-orders",
       of(ResourceType::TABLE, "live-orders"), Said::POSSIBLE},
      // Documents inside values: JSON text, YAML text, a ".env" body, an argument list, a template's ARN.
      {"CONFIG", R"({"tbl": "carts", "region": "eu-west-1"})", of(ResourceType::TABLE, "carts"), Said::USE},
      {"CONFIG", R"({"output": {"bucket": "uploads"}})", uploads, Said::USE},
      {"CONFIG", R"({"mode": "orders"})", orders, Said::NOTHING},
      {"YAML_CFG", "table: customers\nmode: fast\n", of(ResourceType::TABLE, "customers"), Said::USE},
      {"YAML_CFG", "target: data", data, Said::POSSIBLE},
      {"/app/config", "# the service's settings\nTBL=payments\nexport BKT=uploads\nMSG=orders\n",
       of(ResourceType::TABLE, "payments"), Said::USE},
      {"/app/config", "TBL=payments\nexport BKT=uploads\n", uploads, Said::USE},
      {"/app/config", "TBL=payments\nMSG=orders\n", orders, Said::NOTHING},
      {"ARGS", "--tbl gadgets --mode fast", of(ResourceType::TABLE, "gadgets"), Said::USE},
      {"ARGS", "--mode gadgets", of(ResourceType::TABLE, "gadgets"), Said::NOTHING},
      {"TABLE_ARN", "arn:aws:dynamodb:${AWS::Region}:${AWS::AccountId}:table/widgets",
       of(ResourceType::TABLE, "widgets"), Said::USE},
      {"NOTE", "writes arn:${AWS::Partition}:dynamodb:{{ region }}:111122223333:table/widgets nightly",
       of(ResourceType::TABLE, "widgets"), Said::USE},
      {"TABLE_ARN", "arn:aws:dynamodb:${AWS::Region}:${AWS::AccountId}:table/${Name}",
       of(ResourceType::TABLE, "widgets"), Said::NOTHING},
      {"TABLE_ARN", "arn:aws:dynamodb:${AWS::Region}:999988887777:table/widgets",
       of(ResourceType::TABLE, "widgets"), Said::NOTHING},  // another account's
  };
  for (const auto& row : rows) {
    const Said got = said_of(whole_value_keys(row.value, row.key, {}), row.candidate);
    EXPECT_EQ(got, row.said) << row.key << "='" << row.value << "' ~ " << to_text(row.candidate.type) << " "
                             << row.candidate.id << ": " << said_text(got) << ", not " << said_text(row.said);
  }
}

// The use is shown with the key and value that made it one, so the finding can say which.
TEST(KeyVocabulary, AUseOrAPossibleUseShowsItsKeyAndValue) {
  auto shown = [](const std::string& value, const std::string& key, const std::string& wanted) {
    for (const auto& u : whole_value_uses(value, key, {}))
      if (u.key == wanted) return u.shown;
    return std::string("(none)");
  };
  EXPECT_EQ(shown("data", "TARGET", "Qtable|data"), "TARGET=data");
  EXPECT_EQ(shown("resize", "WORKER", "Qfunction|resize"), "WORKER=resize");
  EXPECT_EQ(shown(R"({"tbl": "carts"})", "CONFIG", "Ptable|carts"), "tbl=carts");
  EXPECT_EQ(shown("s3://uploads/in/", "MODE", "Buploads"), "MODE=s3://uploads/in/");
  // A document's member the vocabulary reads is shown the same way.
  const auto uses = parameter_uses(Json::parse(R"({"Steps": [{"target": "data", "table": "orders"}]})"));
  auto has = [&](const std::string& key, const std::string& text) {
    return std::any_of(uses.begin(), uses.end(), [&](const ValueUse& u) { return u.key == key && u.shown == text; });
  };
  EXPECT_TRUE(has("Qtable|data", "target=data"));
  EXPECT_TRUE(has("Ptable|orders", "table=orders"));
}

// A document's members name by the same vocabulary as an environment's keys: "table:" as "bucket:" does.
TEST(KeyVocabulary, ADocumentsMembersReadAsKeys) {
  struct Row {
    const char* document;
    Candidate candidate;
    Said said;
  };
  const Row rows[] = {
      {R"({"bucket": "uploads"})", of(ResourceType::BUCKET, "uploads"), Said::USE},
      {R"({"table": "customers"})", of(ResourceType::TABLE, "customers"), Said::USE},
      {R"({"tbl": ["carts", "orders"]})", of(ResourceType::TABLE, "orders"), Said::USE},
      {R"({"logGroup": "audit-2"})", of(ResourceType::LOG_GROUP, "audit-2"), Said::USE},
      {R"({"worker": "resize"})", of(ResourceType::FUNCTION, "resize"), Said::POSSIBLE},
      {R"({"description": "orders"})", of(ResourceType::TABLE, "orders"), Said::NOTHING},
      {R"({"FunctionRuntime": "python"})", of(ResourceType::FUNCTION, "python"), Said::NOTHING},
      {R"({"table": "{{ TableName }}"})", of(ResourceType::TABLE, "{{ TableName }}"), Said::NOTHING},
      // A member no entry classes holding a plain word whole: a possible use; prose under it: nothing.
      {R"({"store_ref": "orders"})", of(ResourceType::TABLE, "orders"), Said::POSSIBLE},
      {R"({"note": "copy orders nightly"})", of(ResourceType::TABLE, "orders"), Said::NOTHING},
      {R"({"tables": [{"name": "users"}]})", of(ResourceType::TABLE, "users"), Said::USE},
      // An object's own name names the object, not what it uses (a container named like a function).
      {R"({"containerDefinitions": [{"name": "worker", "essential": true}]})", of(ResourceType::FUNCTION, "worker"),
       Said::NOTHING},
      {R"({"TableName": "${Stage}-orders"})", of(ResourceType::TABLE, "live-orders"), Said::POSSIBLE},
  };
  for (const auto& row : rows)
    EXPECT_EQ(said_of(parameter_keys(Json::parse(row.document), REGION), row.candidate), row.said) << row.document;
  // A template's ARN of its own region and account names its table in a document's text too.
  EXPECT_EQ(said_of(text_keys("Resource: !Sub 'arn:${AWS::Partition}:dynamodb:${AWS::Region}:${AWS::AccountId}:"
                              "table/widgets/index/*'"),
                    of(ResourceType::TABLE, "widgets")),
            Said::USE);
}

// A configuration file held whole in a value is read as a document whatever its key (a setting's
// included), its keys judged by the vocabulary: one small file per format. Each names the table
// "payments" by a key that names tables, and leaves "audit" (under a setting) unnamed.
TEST(KeyVocabulary, AConfigurationFileInAnyFormatIsReadByItsKeys) {
  struct Row {
    const char* format;
    const char* key;
    const char* text;
  };
  const Row rows[] = {
      {"JSON", "APP_CONFIG", R"({"db": {"tbl": "payments"}, "log_level": "audit"})"},
      {"YAML", "APP_CONFIG", "db:\n  tbl: payments\nlog_level: audit\n"},
      {".env", "APP_ENV", "# payments\nTBL=payments\nLOG_LEVEL=audit\n"},
      {"INI", "APP_ENV", "; the service\n[db]\ntbl = payments\n[log]\nlevel = audit\n"},
      {"TOML", "settings", "[db]\ntbl = \"payments\"\nretries = 3\n[log]\nlevel = \"audit\"\n"},
      {"HCL", "APP_CONFIG",
       "# the store\ndb \"main\" {\n  tbl = \"payments\"\n  retries = 3\n}\nlog {\n  level = \"audit\"\n}\n"},
      {"XML", "APP_CONFIG",
       R"(<?xml version="1.0"?><config><db><tbl>payments</tbl></db><log level="audit"/></config>)"},
      {"XML properties", "APP_CONFIG",
       R"(<properties><entry key="tbl">payments</entry><entry key="log.level">audit</entry></properties>)"},
      {"Java properties", "application.properties", "# store\ndb.tbl = payments\nlog.level: audit\n"},
      {"arguments", "APP_MODE", "--tbl payments --log-level audit"},
  };
  const Candidate payments = of(ResourceType::TABLE, "payments");
  const Candidate audit = of(ResourceType::LOG_GROUP, "audit");
  for (const auto& row : rows) {
    const auto keys = whole_value_keys(row.text, row.key, {});
    EXPECT_EQ(said_of(keys, payments), Said::USE) << row.format;
    EXPECT_EQ(said_of(keys, audit), Said::NOTHING) << row.format;
  }
  // Text that only looks like a setting stays text: a URL, an ARN, prose with an "=".
  for (const char* text : {"https://example.com/a?tbl=x", "arn:aws:dynamodb:eu-west-1:111122223333:table/payments",
                           "SELECT * FROM payments WHERE a = 1"})
    EXPECT_FALSE(parts::config_document(text)) << text;
}

// A dynamic reference a template resolves at deploy time: a whole SSM one is handed on to be resolved
// (its parameter read, its value judged under the same key); a secret's names the secret; one among fixed
// parts completes a name (a pattern); a parameter's or a secret's name is never the name of a table.
TEST(KeyVocabulary, ADynamicReferenceIsResolvedNotErased) {
  EXPECT_EQ(ssm_dynamic_reference("{{resolve:ssm:/app/table}}"), "/app/table");
  EXPECT_EQ(ssm_dynamic_reference(" {{resolve:ssm:/app/table:3}} "), "/app/table:3");
  EXPECT_FALSE(ssm_dynamic_reference("{{resolve:ssm:/app/env}}-orders"));
  EXPECT_FALSE(ssm_dynamic_reference("{{resolve:ssm-secure:/app/pw}}"));
  EXPECT_EQ(secret_dynamic_references("{{resolve:secretsmanager:shop/db:SecretString:password}}"),
            std::vector<std::string>{"shop/db"});
  EXPECT_EQ(secret_dynamic_references(
                "{{resolve:secretsmanager:arn:aws:secretsmanager:eu-west-1:111122223333:secret:shop/db-AbCdEf:SecretString:pw}}"),
            std::vector<std::string>{"arn:aws:secretsmanager:eu-west-1:111122223333:secret:shop/db-AbCdEf"});

  const auto uses = whole_value_uses("{{resolve:ssm:/app/table}}", "TABLE", {});
  ASSERT_EQ(uses.size(), 1u);
  EXPECT_EQ(resolved_value_of(uses[0].key), std::make_pair(std::string("TABLE"), std::string("/app/table")));
  EXPECT_EQ(said_of(parts::keys_of(uses), of(ResourceType::TABLE, "table")), Said::NOTHING);
  EXPECT_EQ(said_of(whole_value_keys("{{resolve:ssm:/app/stage}}-orders", "TABLE", {}), of(ResourceType::TABLE, "prod-orders")),
            Said::POSSIBLE);
  EXPECT_EQ(said_of(whole_value_keys("{{resolve:secretsmanager:shop/db:SecretString:pw}}", "DB", {}),
                    of(ResourceType::SECRET, "shop/db")),
            Said::USE);
}

// A resource's own policy or sharing lets another account act on it: each such grant is told with who
// and what; grants to this account's principals and to AWS services are none.
TEST(KeyVocabulary, AGrantToAnotherAccountIsTold) {
  struct Row {
    const char* policy;
    std::vector<std::string> grants;
  };
  const Row rows[] = {
      {R"({"Statement": [{"Effect": "Allow", "Principal": {"AWS": "arn:aws:iam::999988887777:root"},
           "Action": ["s3:GetObject", "s3:ListBucket"], "Resource": "*"}]})",
       {"arn:aws:iam::999988887777:root: s3:GetObject, s3:ListBucket"}},
      {R"({"Statement": {"Effect": "Allow", "Principal": {"AWS": ["999988887777"]}, "Action": "ecr:BatchGetImage"}})",
       {"999988887777: ecr:BatchGetImage"}},
      {R"({"Statement": [{"Effect": "Allow", "Principal": "*", "Action": "s3:GetObject"}]})", {"*: s3:GetObject"}},
      {R"({"Statement": [{"Effect": "Allow", "Principal": {"AWS": "*"}, "Action": "secretsmanager:GetSecretValue",
           "Condition": {"StringEquals": {"aws:PrincipalOrgID": "o-abc"}}}]})",
       {"* (an organization's accounts): secretsmanager:GetSecretValue"}},
      // This account's own principals, services on its behalf, "*" held to this account, a deny: none.
      {R"({"Statement": [{"Effect": "Allow", "Principal": {"AWS": "arn:aws:iam::111122223333:role/app"}, "Action": "*"},
           {"Effect": "Allow", "Principal": {"Service": "logging.s3.amazonaws.com"}, "Action": "s3:PutObject"},
           {"Effect": "Allow", "Principal": "*", "Action": "s3:PutObject",
            "Condition": {"StringEquals": {"aws:SourceAccount": "111122223333"}}},
           {"Effect": "Deny", "Principal": "*", "Action": "s3:*"}]})",
       {}},
      // Sharing: an image's launch permissions, a snapshot's volume permissions.
      {R"([{"UserId": "999988887777"}, {"UserId": "111122223333"}])", {"999988887777: shared"}},
      {R"([{"Group": "all"}])", {"all: shared"}},
      {"%7B%22Statement%22%3A%5B%7B%22Effect%22%3A%22Allow%22%2C%22Principal%22%3A%7B%22AWS%22%3A%22999988887777%22%7D%2C"
       "%22Action%22%3A%22lambda%3AInvokeFunction%22%7D%5D%7D",
       {"999988887777: lambda:InvokeFunction"}},
      {"not a policy", {}},
  };
  for (const auto& row : rows) {
    const Json policy = row.policy[0] == '[' ? Json::parse(row.policy) : Json(row.policy);
    EXPECT_EQ(foreign_grants(policy, ACCOUNT), row.grants) << row.policy;
  }
}

// The embedded vocabulary is well formed and every entry says why; a malformed one is refused, naming it.
TEST(KeyVocabulary, TheReviewedFileLoadsAndAMalformedEntryIsRefused) {
  const KeyVocabulary& v = key_vocabulary();
  ASSERT_FALSE(v.entries.empty());
  for (const auto& e : v.entries) EXPECT_FALSE(e.why.empty()) << (e.key.empty() ? e.words[0] : e.key);
  // A word that is one class for one type and another for another.
  const KeyClass database = key_class("DATABASE");
  EXPECT_EQ(database.names, std::vector<ResourceType>{ResourceType::DATABASE});
  EXPECT_EQ(database.places, std::vector<ResourceType>{ResourceType::TABLE});
  EXPECT_TRUE(key_class("awslogs-datetime-format").setting);
  EXPECT_EQ(key_class("awslogs-group").names, std::vector<ResourceType>{ResourceType::LOG_GROUP});

  struct Bad {
    const char* text;
    const char* says;
  };
  const Bad bad[] = {
      {R"({"entries": [{"words": "table", "names": ["queue"], "why": "x"}]})", "unknown type \"queue\""},
      {R"({"entries": [{"words": "table", "key": "table", "names": ["table"], "why": "x"}]})", "not both"},
      {R"({"entries": [{"words": "a b c", "names": ["table"], "why": "x"}]})", "a word or two"},
      {R"({"entries": [{"words": "Table", "names": ["table"], "why": "x"}]})", "a word or two"},
      {R"({"entries": [{"words": "mode", "setting": true, "names": ["table"], "why": "x"}]})", "one or the other"},
      {R"({"entries": [{"words": "mode", "why": "x"}]})", "one or the other"},
      {R"({"entries": [{"words": "db", "names": ["table"], "places": ["table"], "why": "x"}]})", "names and places"},
      {R"({"entries": [{"words": "table", "names": ["table"]}]})", "no reason"},
      {R"({"entries": [{"words": "tbl", "names": ["table"], "why": "x"}, {"words": "tbl", "setting": true, "why": "y"}]})",
       "listed twice"},
      {R"({"entries": [{"words": "tbl", "name": ["table"], "why": "x"}]})", "unknown member \"name\""},
      {R"([])", "not a JSON object"},
  };
  for (const auto& b : bad) {
    try {
      KeyVocabulary::parse_text(b.text);
      ADD_FAILURE() << "accepted: " << b.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(b.says), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace drossmark::references
