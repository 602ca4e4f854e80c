// Every form AWS writes a name in, through the reference map and the embedded table, on the recording
// fake: each case scripts the answer of one real read as AWS writes it (the rest of the account holds
// nothing) and asks about the resource it names and about a neighbour it does not.
//   - a value handed to code names what it equals whole ("TABLE_NAME": "orders");
//   - an ARN nested in another (an API Gateway integration URI) names the function inside it;
//   - a function named by its partial ARN in a state machine's task, a table by the payload it hands on;
//   - S3 locations in their other forms (a CloudFront logging host, "bucket/prefix", "/bucket/prefix");
//   - a DNS record holding an instance's address;
//   - a condition on a list of texts, checked on the object holding the list.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "drossmark/references/reference_map.hpp"
#include "drossmark/rules/kit/instance_usage.hpp"
#include "support/fake_aws.hpp"
#include "support/references_support.hpp"

namespace drossmark::references {
namespace {
using testing::FakeAws;

// The same digits also stand as plain text in several scripted answers, such as the distribution
// ARN, the state machine's partial ARN and the policy principals. The map is built with this
// constant, so changing it alone would turn those literals into another account's resources; the
// case of a secret shared only with its own account depends on the two agreeing.
constexpr const char* ACCOUNT = "123456789012";
// Opens the session and is passed to usage, while the ARNs below spell the region out. A change
// here has to be made in those texts too.
constexpr const char* REGION = "us-east-1";

// Gives the ARN without a version or alias. A caller that needs a qualifier appends it, as the
// integration URI does with ":live".
std::string fn_arn(const std::string& name) {
  return std::string("arn:aws:lambda:us-east-1:") + ACCOUNT + ":function:" + name;
}

// Sets only the type and the id, so a case built with it can match on nothing but the resource's
// name or id. Instances go through web_instance instead, because their addresses and DNS names
// count as well.
Candidate of(ResourceType type, const std::string& id) {
  return {.type = type, .id = id};
}

// An instance as DescribeInstances answers it, made a candidate as the instance rules make it.
Candidate web_instance() {
  return rules::kit::instance_candidate(Json::parse(R"({
    "InstanceId": "i-0a1b2c3d4e5f60718", "State": {"Name": "stopped"},
    "PrivateIpAddress": "10.0.1.5", "PrivateDnsName": "ip-10-0-1-5.ec2.internal",
    "PublicIpAddress": "54.12.3.4", "PublicDnsName": "ec2-54-12-3-4.compute-1.amazonaws.com",
    "NetworkInterfaces": [{"NetworkInterfaceId": "eni-0a1b2c3d", "PrivateIpAddress": "10.0.1.5",
      "Association": {"PublicIp": "54.12.3.4", "IpOwnerId": "amazon"},
      "PrivateIpAddresses": [{"Primary": true, "PrivateIpAddress": "10.0.1.5",
                              "Association": {"PublicIp": "54.12.3.4"}},
                             {"Primary": false, "PrivateIpAddress": "10.0.1.6"}],
      "Ipv6Addresses": [{"Ipv6Address": "2600:1f18:abc::5"}]}]})"));
}

// One row of the table. The field and value are looked at only when the expected verdict is USED,
// so rows with another verdict leave them out, while a USED row has to give its field. The script
// is a std::function, which lets a row take a plain function such as parameters as well as a
// capturing lambda.
struct Case {
  const char* name;
  std::function<void(FakeAws&)> script;
  Candidate candidate;
  Verdict verdict;
  const char* field = "";  // the field a reference is found at
  const char* value = "";  // what of a value handed to code the reference shows as the use ("" not checked)
};

// Scripts a single function, "api", whose variables are the case's input. The cases that look for
// a function ask about "worker" or another name, so a match comes from the environment and not
// from the function's own entry.
void functions_with_environment(FakeAws& aws, const Json& variables) {
  aws.on("lambda", "ListFunctions",
         {{"Functions",
           {{{"FunctionName", "api"},
             {"FunctionArn", fn_arn("api")},
             {"Runtime", "python3.12"},
             {"Version", "$LATEST"},
             {"Environment", {{"Variables", variables}}}}}}});
}

// Scripts only the listing. What the API holds is added by the caller, and its handler can check
// that the id "a1b2c3" given here is the one asked about.
void one_rest_api(FakeAws& aws) {
  aws.on("apigateway", "GetRestApis", {{"items", {{{"id", "a1b2c3"}, {"name", "shop"}}}}});
}

// The listing carries only the id and the ARN, so the origins and the logging bucket can be found
// only through a second read of the distribution.
void one_distribution(FakeAws& aws, const Json& config) {
  aws.on("cloudfront", "ListDistributions",
         {{"DistributionList",
           {{"Quantity", 1},
            {"Items",
             {{{"Id", "E2QWRUHEXAMPLE"},
               {"ARN", "arn:aws:cloudfront::123456789012:distribution/E2QWRUHEXAMPLE"}}}}}}});
  aws.on("cloudfront", "GetDistributionConfig", {{"ETag", "E1"}, {"DistributionConfig", config}});
  // Serves the same config one level deeper than GetDistributionConfig does. The fields the cases
  // expect begin at "DistributionConfig.", which is the path in the other answer.
  aws.on("cloudfront", "GetDistribution",
         {{"ETag", "E1"}, {"Distribution", {{"Id", "E2QWRUHEXAMPLE"}, {"DistributionConfig", config}}}});
}

// Scripts one zone with one record, passed as an object; the handler wraps it in the list that a
// record listing returns.
void one_zone_with(FakeAws& aws, const Json& record) {
  aws.on("route53", "ListHostedZones",
         {{"HostedZones", {{{"Id", "/hostedzone/Z0123456789"}, {"Name", "example.com."}}}}});
  // The record is captured by value because the handler runs after this function has returned,
  // when the caller's temporary is gone.
  aws.handle("route53", "ListResourceRecordSets", [record](const Json& params, const std::string&) {
    // The id has to come back just as the zone listing gave it, with its "/hostedzone/" prefix.
    EXPECT_EQ(params.value("HostedZoneId", ""), "/hostedzone/Z0123456789");
    return Json{{"ResourceRecordSets", {record}}, {"IsTruncated", false}};
  });
}

// The targets come in as a list of Key and Values pairs and sit inside a registered target that is
// itself an element of "Targets". That is why the expected field reads
// "Targets[].Targets[].Values[]".
void one_window_targeting(FakeAws& aws, const Json& targets) {
  aws.on("ssm", "DescribeMaintenanceWindows",
         {{"WindowIdentities", {{{"WindowId", "mw-0c50858d01EXAMPLE"}, {"Name", "yearly"}}}}});
  aws.on("ssm", "DescribeMaintenanceWindowTargets",
         {{"Targets",
           {{{"WindowId", "mw-0c50858d01EXAMPLE"},
             {"WindowTargetId", "e32eecb2-646c-4f4b-8ed1-205fbEXAMPLE"},
             {"ResourceType", "INSTANCE"},
             {"Targets", targets}}}}});
}

// Takes two reads to reach the container: the family "web" is listed, then its definition is
// described. The family shares its name with the log group that one case asks about, and that case
// therefore also checks the field the match came from.
void one_task_definition(FakeAws& aws, const Json& container) {
  aws.on("ecs", "ListTaskDefinitionFamilies", {{"families", {"web"}}});
  aws.on("ecs", "DescribeTaskDefinition",
         {{"taskDefinition",
           {{"family", "web"},
            {"revision", 7},
            {"taskDefinitionArn", std::string("arn:aws:ecs:us-east-1:") + ACCOUNT + ":task-definition/web:7"},
            {"containerDefinitions", {container}}}}});
}

// Two secrets and their own resource policies as GetResourcePolicy answers them (a policy of JSON text;
// a secret without one answers without ResourcePolicy); `refused` names a secret whose policy read is
// refused.
void secrets_with_policies(FakeAws& aws, const std::map<std::string, std::string>& policies,
                           const std::string& refused = "") {
  // Adds a six-character suffix after a hyphen, as Secrets Manager does in its ARNs. The handler
  // below cuts it off again to get back to the name.
  auto arn = [](const std::string& name) {
    return std::string("arn:aws:secretsmanager:us-east-1:") + ACCOUNT + ":secret:" + name + "-AbCdEf";
  };
  aws.on("secretsmanager", "ListSecrets",
         {{"SecretList", {{{"Name", "shop/db"}, {"ARN", arn("shop/db")}}, {{"Name", "shop/api"}, {"ARN", arn("shop/api")}}}}});
  // Captures by copy, since the handler outlives the arguments. It holds its own policies, refused
  // name and ARN builder.
  aws.handle("secretsmanager", "GetResourcePolicy", [=](const Json& params, const std::string&) {
    const std::string id = params.value("SecretId", "");
    // Takes the text between the last colon and the last hyphen:
    // "arn:aws:secretsmanager:us-east-1:123456789012:secret:shop/db-AbCdEf" gives "shop/db".
    // Cutting at the last hyphen removes just the suffix, so a name with hyphens of its own would
    // survive when asked by ARN.
    const std::string name = id.substr(id.rfind(':') + 1, id.rfind('-') - id.rfind(':') - 1);
    // Only the named secret fails and the other still gets its answer. This lets one script serve
    // two cases: shop/api becomes unknown, while shop/db stays known to be unused.
    if (name == refused)
      throw aws::ServiceError("AccessDeniedException",
                              "User: arn:aws:iam::123456789012:role/scan is not authorized to perform: "
                              "secretsmanager:GetResourcePolicy on resource: " + id +
                                  " because no resource-based policy allows the secretsmanager:GetResourcePolicy action",
                              400, "GetResourcePolicy");
    Json answer = {{"ARN", id}, {"Name", name}};
    // The policy goes in as a string holding JSON, not as a nested object, so the reader has to
    // parse it a second time.
    if (auto it = policies.find(name); it != policies.end()) answer["ResourcePolicy"] = it->second;
    return answer;
  });
}

// Two tables as ListTables and DescribeTable answer them, and their own resource policies as
// GetResourcePolicy answers them (asked by the table's ARN; a table without one answers
// PolicyNotFoundException).
void tables_with_policies(FakeAws& aws, const std::map<std::string, std::string>& policies) {
  // Also used inside the handlers, which copy it. The ARN that DescribeTable returns and the one
  // that GetResourcePolicy expects are therefore built by the same code.
  auto arn = [](const std::string& name) { return std::string("arn:aws:dynamodb:us-east-1:") + ACCOUNT + ":table/" + name; };
  aws.on("dynamodb", "ListTables", {{"TableNames", {"orders", "carts"}}});
  aws.handle("dynamodb", "DescribeTable", [=](const Json& params, const std::string&) {
    const std::string name = params.value("TableName", "");
    // Echoes whatever name it is asked for, so it would describe a table that ListTables does not
    // list.
    return Json{{"Table", {{"TableName", name}, {"TableArn", arn(name)}, {"TableStatus", "ACTIVE"}}}};
  });
  aws.handle("dynamodb", "GetResourcePolicy", [=](const Json& params, const std::string&) {
    const std::string id = params.value("ResourceArn", "");
    const std::string name = id.substr(id.rfind('/') + 1);
    // Rebuilding the ARN from the part after the last slash checks the whole request. Asked with
    // the bare name "orders", the cut would still give "orders", but the comparison with the full
    // ARN would fail.
    EXPECT_EQ(id, arn(name));
    auto it = policies.find(name);
    // Here a missing policy is an error, not an answer without a field as it is for secrets. The
    // map has to take this code as "no policy": the carts case expects NOT_USED, where a failed
    // read would leave the table unknown.
    if (it == policies.end())
      throw aws::ServiceError("PolicyNotFoundException", "Resource-based policy not found for the provided ResourceArn: " + id,
                              400, "GetResourcePolicy");
    // The policy text is under "Policy" here and under "ResourcePolicy" in the secrets answer, so
    // the two reads cannot share a field name.
    return Json{{"Policy", it->second}, {"RevisionId", "1700000000000"}};
  });
}

// The account's parameters as DescribeParameters lists them; GetParameters answers the String and
// StringList ones, and is never asked a SecureString's value.
void parameters(FakeAws& aws) {
  // The listing gives names and types but no values. The type is what tells the caller which names
  // it may pass to GetParameters.
  aws.on("ssm", "DescribeParameters",
         {{"Parameters",
           {{{"Name", "/shop/orders-table"}, {"Type", "String"}, {"DataType", "text"}},
            {{"Name", "/shop/buckets"}, {"Type", "StringList"}, {"DataType", "text"}},
            {{"Name", "/shop/db-password"}, {"Type", "SecureString"}, {"DataType", "text"}}}}});
  aws.handle("ssm", "GetParameters", [](const Json& params, const std::string&) {
    Json answer = {{"Parameters", Json::array()}, {"InvalidParameters", Json::array()}};
    // The password has a value so that a wrong read would show twice: the expectation below fails,
    // and "cart-archive" would reach the map, where a case asks about a table of that name and
    // expects no use.
    const Json values = {{"/shop/orders-table", "orders-2"},
                         {"/shop/buckets", "uploads-raw,reports-out"},
                         {"/shop/db-password", "cart-archive"}};
    for (const auto& name : params.value("Names", Json::array())) {
      // EXPECT_NE records the failure and carries on, so the value is still answered and the
      // verdict of the case is tested as well.
      EXPECT_NE(name, "/shop/db-password") << "a SecureString's value is never read";
      // A name without a value is left out of Parameters, and InvalidParameters stays empty. A
      // caller sees that it got no value only from the missing entry.
      if (!values.contains(name.get<std::string>())) continue;
      // The name starts with a slash, so joining it straight to ":parameter" gives
      // ":parameter/shop/orders-table" with a single slash.
      answer["Parameters"].push_back(
          {{"Name", name},
           {"Type", "String"},
           {"Value", values[name.get<std::string>()]},
           {"ARN", std::string("arn:aws:ssm:us-east-1:") + ACCOUNT + ":parameter" + name.get<std::string>()}});
    }
    return answer;
  });
}

// Runs every row of the table against an account of its own and compares the verdict, then, for a
// USED row, the place the reference was found. The pairs of a named resource and a near neighbour
// guard both ways: a form that is missed fails one row, and a match that is too loose fails the
// other.
TEST(ReferenceMapForms, EachFormNamesItsResourceAndNotItsNeighbour) {
  const Json env = {{"TABLE_NAME", "orders"},
                    {"AUDIT_GROUPS", "/app/audit,/app/access"},
                    {"GREETING", "welcome to the shop"},
                    {"UPLOADS", "s3://uploads-raw/in/"}};
  // Holds a name in free text and another in an argument. The Description mentions orders-archive,
  // which must not count as a use, while the value of the log group argument must.
  auto glue_job = [](FakeAws& aws) {
    aws.on("glue", "GetJobs",
           {{"Jobs",
             {{{"Name", "etl"},
               {"Description", "loads the orders-archive table nightly"},
               {"Command", {{"Name", "glueetl"}, {"ScriptLocation", "s3://scripts-bucket/etl.py"}}},
               {"DefaultArguments",
                {{"--continuous-log-logGroup", "/aws-glue/jobs/etl"},
                 {"--enable-continuous-cloudwatch-log", "true"}}}}}}});
  };
  auto integration = [](FakeAws& aws) {
    one_rest_api(aws);
    aws.handle("apigateway", "GetResources", [](const Json& params, const std::string&) {
      EXPECT_EQ(params.value("restApiId", ""), "a1b2c3");
      // The result is an ARN within an ARN: the function's own starts after "functions/" and is
      // followed by ":live/invocations". The reader has to drop both the alias and the path to
      // arrive at "checkout", without also accepting "checkout-v2".
      const std::string uri = "arn:aws:apigateway:us-east-1:lambda:path/2015-03-31/functions/" +
                              fn_arn("checkout") + ":live/invocations";
      return Json{
          {"items",
           {{{"id", "r00t"},
             {"path", "/"},
             {"resourceMethods",
              {{"POST",
                {{"httpMethod", "POST"},
                 {"authorizationType", "NONE"},
                 {"methodIntegration", {{"type", "AWS_PROXY"}, {"httpMethod", "POST"}, {"uri", uri}}}}}}}}}}};
    });
  };
  // A stage variable can select the function an API calls, so the value "orders-api" under
  // "backend" is expected to count as a use of that function.
  auto stage_variables = [](FakeAws& aws) {
    one_rest_api(aws);
    aws.on("apigateway", "GetStages",
           {{"item",
             {{{"stageName", "prod"},
               {"deploymentId", "d1"},
               {"variables", {{"backend", "orders-api"}, {"table", "sessions"}}}}}}});
  };
  // The names are prefixes of each other: the machine is "export", the table in the payload
  // "exports" and the function "exporter". Matching by substring would report the table "export"
  // as used. The definition is JSON text in a single string, so the field expected for anything in
  // it is just "definition".
  auto state_machine = [](FakeAws& aws) {
    const std::string arn = std::string("arn:aws:states:us-east-1:") + ACCOUNT + ":stateMachine:export";
    aws.on("stepfunctions", "ListStateMachines",
           {{"stateMachines", {{{"stateMachineArn", arn}, {"name", "export"}, {"type", "STANDARD"}}}}});
    aws.on("stepfunctions", "DescribeStateMachine",
           {{"stateMachineArn", arn},
            {"name", "export"},
            {"definition",
             R"({"StartAt":"Run","States":{"Run":{"Type":"Task","Resource":"arn:aws:states:::lambda:invoke",
              "Parameters":{"FunctionName":"123456789012:function:exporter:prod","Payload":{"table":"exports","day.$":"$.day"}},
              "End":true}}})"}});
  };
  // Both bucket names start with "s3-", as some S3 endpoint hosts do, so a reader that took such a
  // start for an endpoint would lose them. One host has a region and the other has none:
  // "s3-logs.s3.amazonaws.com" must give "s3-logs". The second origin is the public DNS name from
  // web_instance.
  auto logging_distribution = [](FakeAws& aws) {
    one_distribution(aws, {{"CallerReference", "x"},
                           {"Enabled", true},
                           {"Origins",
                            {{"Quantity", 2},
                             {"Items",
                              {{{"Id", "site"}, {"DomainName", "s3-site.s3.us-east-1.amazonaws.com"}},
                               {{"Id", "app"}, {"DomainName", "ec2-54-12-3-4.compute-1.amazonaws.com"}}}}}},
                           {"Logging",
                            {{"Enabled", true},
                             {"IncludeCookies", false},
                             {"Bucket", "s3-logs.s3.amazonaws.com"},
                             {"Prefix", "cf/"}}}});
  };
  // The meaning of "location" depends on the type beside it. For S3 the bucket is the text before
  // the first slash, so "build-src/app/source.zip" gives "build-src", and "build-out" is a bucket
  // by itself. For the GITHUB source it is a URL, whose owner "build-git" must not be read as a
  // bucket.
  auto build_project = [](FakeAws& aws) {
    aws.on("codebuild", "ListProjects", {{"projects", {"app", "docs"}}});
    aws.on("codebuild", "BatchGetProjects",
           {{"projects",
             {{{"name", "app"},
               {"arn", "arn:aws:codebuild:us-east-1:123456789012:project/app"},
               {"source", {{"type", "S3"}, {"location", "build-src/app/source.zip"}}},
               {"artifacts", {{"type", "S3"}, {"location", "build-out"}}},
               {"cache", {{"type", "LOCAL"}, {"modes", {"LOCAL_SOURCE_CACHE"}}}},
               {"logsConfig", {{"s3Logs", {{"status", "ENABLED"}, {"location", "build-logs/app"}}}}}},
              {{"name", "docs"},
               {"arn", "arn:aws:codebuild:us-east-1:123456789012:project/docs"},
               {"source", {{"type", "GITHUB"}, {"location", "https://github.com/build-git/docs.git"}}},
               {"artifacts", {{"type", "NO_ARTIFACTS"}}}}}},
            {"projectsNotFound", Json::array()}});
  };
  // The buckets appear only in DescribeUser, so the map has to go from servers to users to each
  // user's details; the handlers check that the ids are passed along. Paths start with a slash, so
  // "/xfer-in/alice" names the bucket "xfer-in". The home directory is expected to count even
  // though the type is LOGICAL.
  auto transfer_user = [](FakeAws& aws) {
    aws.on("transfer", "ListServers",
           {{"Servers",
             {{{"Arn", "arn:aws:transfer:us-east-1:123456789012:server/s-01234567890abcdef"},
               {"ServerId", "s-01234567890abcdef"},
               {"Domain", "S3"}}}}});
    aws.handle("transfer", "ListUsers", [](const Json& params, const std::string&) {
      EXPECT_EQ(params.value("ServerId", ""), "s-01234567890abcdef");
      return Json{{"ServerId", "s-01234567890abcdef"},
                  {"Users",
                   {{{"Arn", "arn:aws:transfer:us-east-1:123456789012:user/s-01234567890abcdef/alice"},
                     {"UserName", "alice"},
                     {"HomeDirectoryType", "LOGICAL"}}}}};
    });
    aws.handle("transfer", "DescribeUser", [](const Json& params, const std::string&) {
      EXPECT_EQ(params.value("ServerId", ""), "s-01234567890abcdef");
      EXPECT_EQ(params.value("UserName", ""), "alice");
      return Json{{"ServerId", "s-01234567890abcdef"},
                  {"User",
                   {{"Arn", "arn:aws:transfer:us-east-1:123456789012:user/s-01234567890abcdef/alice"},
                    {"UserName", "alice"},
                    {"HomeDirectory", "/xfer-home/alice"},
                    {"HomeDirectoryType", "LOGICAL"},
                    {"HomeDirectoryMappings",
                     {{{"Entry", "/in"}, {"Target", "/xfer-in/alice"}, {"Type", "DIRECTORY"}}}}}}};
    });
  };
  // One container serves many rows. "web" is the container, the family and the log group, and
  // "app" is only a stream prefix, which must not name a log group. "data" stands alone under
  // TARGET, which makes it a possible use of a table. The other values are a name with something
  // around it: "shop/db:password" is a secret and its JSON key, "reports-out:daily/" a bucket and
  // a prefix.
  auto logging_container = [](FakeAws& aws) {
    one_task_definition(aws, {{"name", "web"},
                              {"image", "nginx:1.27"},
                              {"logConfiguration",
                               {{"logDriver", "awslogs"},
                                {"options",
                                 {{"awslogs-group", "web"},
                                  {"awslogs-region", "us-east-1"},
                                  {"awslogs-stream-prefix", "app"},
                                  {"mode", "non-blocking"},
                                  {"max-buffer-size", "25m"}}}}},
                              {"environment",
                               {{{"name", "TARGET"}, {"value", "data"}},
                                {{"name", "MSG"}, {"value", "process data files"}},
                                {{"name", "WORKER_AMI"}, {"value", "ami-0a1b2c3d4e5f60718"}},
                                {{"name", "REPORTS"}, {"value", "reports-out:daily/"}},
                                {{"name", "DB_CREDENTIALS"}, {"value", "shop/db:password"}},
                                {{"name", "NEXT"}, {"value", "123456789012:function:worker-fn"}}}}});
  };
  // Each row gives the name, script, candidate and verdict, then the field and value if they are
  // to be checked. The lambdas capture env by reference, which holds because the table and the
  // loop that calls them both end within this test.
  const Case cases[] = {
      {"an environment variable equal to a table's name",
       [&](FakeAws& aws) { functions_with_environment(aws, env); }, of(ResourceType::TABLE, "orders"),
       Verdict::USED, "Functions[].Environment.Variables{}", "TABLE_NAME=orders"},
      {"the log group a container's awslogs-group names", logging_container, of(ResourceType::LOG_GROUP, "web"),
       Verdict::USED, "taskDefinition.containerDefinitions[].logConfiguration.options{}", "awslogs-group=web"},
      {"a log group named like the stream prefix", logging_container, of(ResourceType::LOG_GROUP, "app"),
       Verdict::NOT_USED},
      {"a table named like a plain word under a key naming a place of tables (TARGET): a possible use",
       logging_container, of(ResourceType::TABLE, "data"), Verdict::POSSIBLY_USED},
      {"an image a container is handed by its id", logging_container,
       of(ResourceType::IMAGE, "ami-0a1b2c3d4e5f60718"), Verdict::USED,
       "taskDefinition.containerDefinitions[].environment[].value", "WORKER_AMI=ami-0a1b2c3d4e5f60718"},
      {"a bucket written bucket:prefix", logging_container, of(ResourceType::BUCKET, "reports-out"),
       Verdict::USED, "taskDefinition.containerDefinitions[].environment[].value", "REPORTS=reports-out:..."},
      {"a secret written with its JSON key", logging_container, of(ResourceType::SECRET, "shop/db"),
       Verdict::USED, "taskDefinition.containerDefinitions[].environment[].value", "DB_CREDENTIALS=shop/db:..."},
      {"a function by its partial ARN", logging_container, of(ResourceType::FUNCTION, "worker-fn"),
       Verdict::USED, "taskDefinition.containerDefinitions[].environment[].value"},
      {"a String parameter's value", parameters, of(ResourceType::TABLE, "orders-2"), Verdict::USED,
       "Parameters[].Value", "/shop/orders-table=orders-2"},
      {"an element of a StringList parameter", parameters, of(ResourceType::BUCKET, "reports-out"),
       Verdict::USED, "Parameters[].Value", "/shop/buckets=reports-out"},
      {"a SecureString parameter is never read", parameters, of(ResourceType::TABLE, "cart-archive"),
       Verdict::NOT_USED},
      // What a template resolves at deploy time: the parameter's value, judged under the same key; a
      // parameter that cannot be resolved leaves what it may name unknown; a secret's reference names it.
      {"a variable a template takes from an SSM parameter names what the parameter holds",
       [&](FakeAws& aws) {
         // Two services have to be scripted, because the variable holds only a reference and the
         // name comes from the parameter. "{{resolve:ssm:/shop/orders-table}}" becomes "orders-2",
         // and the value shown for the use also tells which parameter it came from.
         parameters(aws);
         functions_with_environment(aws, {{"TABLE_NAME", "{{resolve:ssm:/shop/orders-table}}"}});
       },
       of(ResourceType::TABLE, "orders-2"), Verdict::USED, "Functions[].Environment.Variables{}",
       "TABLE_NAME=orders-2 (from /shop/orders-table)"},
      {"the parameter's name itself names no table",
       [&](FakeAws& aws) {
         parameters(aws);
         // The reference ends in "orders-table", which would pass for a table's name. Only the
         // value it resolves to may count, so this name stays unused.
         functions_with_environment(aws, {{"TABLE_NAME", "{{resolve:ssm:/shop/orders-table}}"}});
       },
       of(ResourceType::TABLE, "orders-table"), Verdict::NOT_USED},
      {"a parameter that cannot be resolved leaves the tables unknown",
       [&](FakeAws& aws) {
         parameters(aws);
         // The parameter is not listed and there is no fixed text around the reference, so the
         // variable could hold any table's name. The answer for "orders" therefore has to be
         // UNKNOWN, not NOT_USED.
         functions_with_environment(aws, {{"TABLE_NAME", "{{resolve:ssm:/shop/gone}}"}});
       },
       of(ResourceType::TABLE, "orders"), Verdict::UNKNOWN},
      {"a name completed by a parameter is a possible use of what its fixed parts match",
       [&](FakeAws& aws) {
         parameters(aws);
         // The stage parameter is not among the scripted ones, but "-orders" is fixed text.
         // "prod-orders" ends with it and so may be the completed name, which gives a possible use
         // where the bare reference of the row before gives none to go on.
         functions_with_environment(aws, {{"TABLE_NAME", "{{resolve:ssm:/shop/stage}}-orders"}});
       },
       of(ResourceType::TABLE, "prod-orders"), Verdict::POSSIBLY_USED},
      // A resource's own policy letting another account act on it: a possible use; its own account's
      // principals and services acting for it are none; a policy read that fails leaves only that
      // resource unknown.
      {"a secret's own policy lets another account read it",
       [&](FakeAws& aws) {
         // The principal's account, 444455556666, differs from ACCOUNT, and that is what makes
         // this grant a possible use. The adjacent raw strings join into one JSON text, so each
         // piece has to keep its own commas and quotes.
         secrets_with_policies(aws, {{"shop/db", R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow",)"
                                                 R"("Principal":{"AWS":"arn:aws:iam::444455556666:root"},)"
                                                 R"("Action":"secretsmanager:GetSecretValue","Resource":"*"}]})"}});
       },
       of(ResourceType::SECRET, "shop/db"), Verdict::POSSIBLY_USED},
      {"a secret's own policy lets only its own account and a service in",
       [&](FakeAws& aws) {
         // Same grant, but with a principal of the scanned account and a service side by side.
         // Both kinds have to be ruled out for the secret to come out as unused.
         secrets_with_policies(aws, {{"shop/db", R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow",)"
                                                 R"("Principal":{"AWS":"arn:aws:iam::123456789012:role/app",)"
                                                 R"("Service":"lambda.amazonaws.com"},)"
                                                 R"("Action":"secretsmanager:GetSecretValue","Resource":"*"}]})"}});
       },
       of(ResourceType::SECRET, "shop/db"), Verdict::NOT_USED},
      {"a table's own policy lets another account read it",
       [&](FakeAws& aws) {
         // The table counterpart of the secret's grant, read through DynamoDB's own call and asked
         // by ARN.
         tables_with_policies(aws, {{"orders", R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow",)"
                                               R"("Principal":{"AWS":"arn:aws:iam::444455556666:root"},)"
                                               R"("Action":"dynamodb:GetItem","Resource":"*"}]})"}});
       },
       of(ResourceType::TABLE, "orders"), Verdict::POSSIBLY_USED},
      {"a table without a policy beside one with a grant",
       [&](FakeAws& aws) {
         // The grant is on orders and the question is about carts. It checks that a policy counts
         // only for the table it belongs to, although its Resource is "*", and that the missing
         // policy of carts is no failure.
         tables_with_policies(aws, {{"orders", R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow",)"
                                               R"("Principal":{"AWS":"arn:aws:iam::444455556666:root"},)"
                                               R"("Action":"dynamodb:GetItem","Resource":"*"}]})"}});
       },
       of(ResourceType::TABLE, "carts"), Verdict::NOT_USED},
      {"another secret's policy read refused leaves this one known",
       [&](FakeAws& aws) { secrets_with_policies(aws, {}, "shop/api"); }, of(ResourceType::SECRET, "shop/db"),
       Verdict::NOT_USED},
      {"its own policy read refused leaves the secret unknown",
       [&](FakeAws& aws) { secrets_with_policies(aws, {}, "shop/api"); }, of(ResourceType::SECRET, "shop/api"),
       Verdict::UNKNOWN},
      // A listing answered without the list AWS always answers (a 200 "{}") is a failed look-up.
      {"a listing answered without its list leaves what it lists unknown",
       [&](FakeAws& aws) { aws.on("lambda", "ListFunctions", Json::object()); }, of(ResourceType::TABLE, "orders"),
       Verdict::UNKNOWN},
      {"a secret a template resolves names the secret",
       [&](FakeAws& aws) {
         // The secret's id is followed by two more parts, the field to take and the JSON key in
         // it. "shop/db:SecretString:password" must therefore be cut down to "shop/db". The
         // reference itself is the use, with no need to know the secret's value.
         functions_with_environment(aws, {{"DB_PASSWORD", "{{resolve:secretsmanager:shop/db:SecretString:password}}"}});
       },
       of(ResourceType::SECRET, "shop/db"), Verdict::USED, "Functions[].Environment.Variables{}"},
      {"a table whose name is a longer one's prefix",
       [&](FakeAws& aws) { functions_with_environment(aws, env); }, of(ResourceType::TABLE, "order"),
       Verdict::NOT_USED},
      {"an element of a comma-separated variable",
       [&](FakeAws& aws) { functions_with_environment(aws, env); },
       of(ResourceType::LOG_GROUP, "/app/access"), Verdict::USED, "Functions[].Environment.Variables{}"},
      {"an s3:// location in a variable", [&](FakeAws& aws) { functions_with_environment(aws, env); },
       of(ResourceType::BUCKET, "uploads-raw"), Verdict::USED, "Functions[].Environment.Variables{}"},
      {"another function named in a function's environment",
       [&](FakeAws& aws) {
         // First of three rows with the same value, "worker", under different keys. NEXT_FUNCTION
         // says that the value is a function, so the match is certain; NEXT says nothing, so it is
         // possible; LOG_LEVEL is a setting, so it is none.
         functions_with_environment(aws, {{"NEXT_FUNCTION", "worker"}});
       },
       of(ResourceType::FUNCTION, "worker"), Verdict::USED, "Functions[].Environment.Variables{}"},
      {"a plain word under a key the vocabulary does not class may be a function's name",
       [&](FakeAws& aws) {
         // With no hint from the key, a plain word equal to a function's name is neither accepted
         // nor dismissed.
         functions_with_environment(aws, {{"NEXT", "worker"}});
       },
       of(ResourceType::FUNCTION, "worker"), Verdict::POSSIBLY_USED},
      {"a plain word under a setting names no function",
       [&](FakeAws& aws) {
         // Guards against reading ordinary setting values as names. Without the key's part in the
         // decision this row would come out like the one before.
         functions_with_environment(aws, {{"LOG_LEVEL", "worker"}});
       },
       of(ResourceType::FUNCTION, "worker"), Verdict::NOT_USED},
      {"a Glue job's continuous log group", glue_job, of(ResourceType::LOG_GROUP, "/aws-glue/jobs/etl"),
       Verdict::USED, "Jobs[].DefaultArguments{}"},
      {"a table a job's description mentions", glue_job, of(ResourceType::TABLE, "orders-archive"),
       Verdict::NOT_USED},
      {"a stage variable", stage_variables, of(ResourceType::FUNCTION, "orders-api"), Verdict::USED,
       "item[].variables{}"},
      {"a function inside an integration URI", integration, of(ResourceType::FUNCTION, "checkout"),
       Verdict::USED, "items[].resourceMethods{}.methodIntegration.uri"},
      {"a function named like the integration's", integration, of(ResourceType::FUNCTION, "checkout-v2"),
       Verdict::NOT_USED},
      {"a function by its partial ARN in a task", state_machine, of(ResourceType::FUNCTION, "exporter"),
       Verdict::USED, "definition"},
      {"a table a task's payload hands the function", state_machine, of(ResourceType::TABLE, "exports"),
       Verdict::USED, "definition"},
      {"a table named like the state machine", state_machine, of(ResourceType::TABLE, "export"),
       Verdict::NOT_USED},
      {"a CloudFront logging bucket written as its host", logging_distribution,
       of(ResourceType::BUCKET, "s3-logs"), Verdict::USED, "DistributionConfig.Logging.Bucket"},
      {"an origin bucket whose name starts with s3-", logging_distribution,
       of(ResourceType::BUCKET, "s3-site"), Verdict::USED, "DistributionConfig.Origins.Items[].DomainName"},
      {"a custom origin at an instance's public DNS name", logging_distribution, web_instance(),
       Verdict::USED, "DistributionConfig.Origins.Items[].DomainName"},
      {"a CodeBuild source at bucket/key", build_project, of(ResourceType::BUCKET, "build-src"),
       Verdict::USED, "projects[].source.location"},
      {"a CodeBuild logs location bucket/prefix", build_project, of(ResourceType::BUCKET, "build-logs"),
       Verdict::USED, "projects[].logsConfig.s3Logs.location"},
      {"a CodeBuild artifacts bucket", build_project, of(ResourceType::BUCKET, "build-out"), Verdict::USED,
       "projects[].artifacts.location"},
      {"a GitHub source's owner is no bucket", build_project, of(ResourceType::BUCKET, "build-git"),
       Verdict::NOT_USED},
      {"a Transfer Family home directory", transfer_user, of(ResourceType::BUCKET, "xfer-home"),
       Verdict::USED, "User.HomeDirectory"},
      {"a Transfer Family mapping's target", transfer_user, of(ResourceType::BUCKET, "xfer-in"),
       Verdict::USED, "User.HomeDirectoryMappings[].Target"},
      {"an A record holding the instance's private address",
       [](FakeAws& aws) {
         // The record holds an address and not the instance id, so the match works only through
         // the addresses that web_instance puts into the candidate.
         one_zone_with(aws, {{"Name", "db.example.com."},
                             {"Type", "A"},
                             {"TTL", 300},
                             {"ResourceRecords", {{{"Value", "10.0.1.5"}}}}});
       },
       web_instance(), Verdict::USED, "ResourceRecordSets[].ResourceRecords[].Value"},
      {"an A record holding its public address",
       [](FakeAws& aws) {
         one_zone_with(aws, {{"Name", "www.example.com."},
                             {"Type", "A"},
                             {"TTL", 300},
                             {"ResourceRecords", {{{"Value", "54.12.3.4"}}}}});
       },
       web_instance(), Verdict::USED, "ResourceRecordSets[].ResourceRecords[].Value"},
      {"a CNAME to its public DNS name",
       [](FakeAws& aws) {
         // The value is a host name, so this goes through the candidate's public DNS name where
         // the A records go through its addresses.
         one_zone_with(aws, {{"Name", "app.example.com."},
                             {"Type", "CNAME"},
                             {"TTL", 300},
                             {"ResourceRecords", {{{"Value", "ec2-54-12-3-4.compute-1.amazonaws.com"}}}}});
       },
       web_instance(), Verdict::USED, "ResourceRecordSets[].ResourceRecords[].Value"},
      {"an A record holding another address",
       [](FakeAws& aws) {
         one_zone_with(aws, {{"Name", "db.example.com."},
                             {"Type", "A"},
                             {"TTL", 300},
                             {"ResourceRecords", {{{"Value", "10.0.1.50"}}}}});
       },
       web_instance(), Verdict::NOT_USED},
      {"a maintenance window's InstanceIds target",
       [](FakeAws& aws) {
         // The instance is second in the list, after another id, so every value has to be looked
         // at and not just the first.
         one_window_targeting(aws, {{{"Key", "InstanceIds"}, {"Values", {"i-0fff", "i-0a1b2c3d4e5f60718"}}}});
       },
       web_instance(), Verdict::USED, "Targets[].Targets[].Values[]"},
      {"a maintenance window's tag target holding the same text",
       [](FakeAws& aws) {
         // The text is the same id, but under a tag key it is the value of a tag. The key has to
         // be read along with the values, or this would count as a target.
         one_window_targeting(aws, {{{"Key", "tag:Name"}, {"Values", {"i-0a1b2c3d4e5f60718"}}}});
       },
       web_instance(), Verdict::NOT_USED},
      {"a State Manager association's InstanceIds target",
       [](FakeAws& aws) {
         // An association carries its targets in the listing itself, so one read is enough here,
         // where the maintenance window takes two.
         aws.on("ssm", "ListAssociations",
                {{"Associations",
                  {{{"Name", "AWS-RunPatchBaseline"},
                    {"AssociationId", "8dfe3659-4309-493a-8755-0123EXAMPLE"},
                    {"Targets", {{{"Key", "InstanceIds"}, {"Values", {"i-0a1b2c3d4e5f60718"}}}}}}}}});
       },
       web_instance(), Verdict::USED, "Associations[].Targets[].Values[]"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure raised in this pass, including one from an EXPECT inside a
    // scripted handler, which knows nothing of the row it serves.
    SCOPED_TRACE(c.name);
    // A new fake for each row, so answers scripted for one account cannot leak into the next.
    auto aws = std::make_shared<FakeAws>();
    c.script(*aws);
    // Comes after the row's own script and stands for the rest of the account, which holds
    // nothing. The answers the row has scripted must remain in force after this call, or its
    // resource would not be found.
    testing::script_no_references(*aws);
    // Passed to the map by reference and made anew for each row, because the same region and
    // account are used throughout while the scripted answers differ.
    core::SharedReads reads;
    auto session = aws->session(REGION);
    // The map is a temporary that ends with this statement; the result is kept as a value for the
    // checks below.
    const Usage usage = ReferenceMap(*session, ACCOUNT, reads).usage(REGION, c.candidate);
    // An EXPECT lets the remaining rows run after a mismatch. The message prints the uses found
    // and the reads that failed, which helps to tell a wrong match from an UNKNOWN caused by a
    // call that was not scripted.
    EXPECT_EQ(usage.verdict(), c.verdict)
        << ::testing::PrintToString(usage.blocking_texts()) << ::testing::PrintToString(usage.unread_texts());
    if (c.verdict == Verdict::USED) {
      bool at_field = false;
      // One reference at the expected field is enough; others may exist, since one container or
      // config can mention a name in several places.
      for (const auto& r : usage.references) at_field = at_field || r.field == c.field;
      EXPECT_TRUE(at_field) << c.field << " in " << ::testing::PrintToString(usage.blocking_texts());
      // Tests the first character, so rows that leave the value out skip this check.
      if (*c.value) {
        bool shown = false;
        // The field and the value have to match on the same reference. Checked apart, one
        // reference could supply the field and another the value.
        for (const auto& r : usage.references) shown = shown || (r.field == c.field && r.value == c.value);
        EXPECT_TRUE(shown) << c.value << " in " << ::testing::PrintToString(usage.blocking_texts());
      }
    }
  }
}

}  // namespace
}  // namespace drossmark::references
