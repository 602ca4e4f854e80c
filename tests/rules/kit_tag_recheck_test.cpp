// Tags read where a removal acts (kit/tag_recheck): before a removal is proposed the resource's own tags
// are read and honoured with the listing's, and its script reads them again right before the removal and
// stops on a parking tag or an exemption the scan did not see.
#include <gtest/gtest.h>

#include "aws/env_guard.hpp"
#include "drossmark/core/scan_options.hpp"
#include "drossmark/core/shared_reads.hpp"
#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/rules/kit/proposal_text.hpp"
#include "drossmark/rules/kit/tag_recheck.hpp"
#include "drossmark/rules/overprovisioned/log_group_without_retention.hpp"
#include "rules/rule_test_support.hpp"
#include "support/moto.hpp"
#include "support/script_runs.hpp"

namespace drossmark::rules::kit {
namespace {
using drossmark::testing::FakeAws;

// What a scan needs around it. Each Scan gets pointers to these members, so the fixture must
// outlive its scans, and scans made from one fixture share the tag reads, the skip counts and the
// failure log.
struct Fixture {
  std::shared_ptr<FakeAws> aws = drossmark::testing::fake_account();
  std::shared_ptr<::aws::Session> session = aws->session();  // a Scan holds it by reference
  core::SharedReads reads;
  core::SkipCounter skipped;
  exemptions::label_waiver::ExemptionChecker checker;
  core::LookupFailureLog failures;
  overprovisioned::log_group_without_retention::NoRetentionLogGroup rule;

  // Passes the checker and the failure log too, since confirmed_tags both judges exemptions and
  // records a tag read that failed.
  Scan scan() {
    return Scan(rule, *session, "eu-west-1", "t",
                {.scan_time = drossmark::testing::scan_time(),
                 .exemption_checker = &checker,
                 .lookup_failures = &failures,
                 .skipped = &skipped,
                 .shared_reads = &reads});
  }
};

// The listing let each resource through; its own tags decide with the listing's.
TEST(ConfirmedTags, TheResourcesOwnTagsAreHonouredWithTheListings) {
  Fixture f;
  // The end of the ARN picks the answer, so one handler serves a parked, an exempt, an unreadable
  // and an ordinary function within the same scan.
  f.aws->handle("lambda", "ListTags", [](const Json& p, const std::string&) {
    const std::string arn = p["Resource"];
    if (arn.ends_with(":parked")) return Json{{"Tags", {{"Do-Not-Delete", "true"}}}};
    if (arn.ends_with(":exempt")) return Json{{"Tags", {{"drossmark:exempt", "2099-01-01"}}}};
    if (arn.ends_with(":denied")) throw ::aws::ServiceError("AccessDeniedException", "no", 403, "ListTags");
    return Json{{"Tags", {{"team", "own"}}}};
  });
  const Scan s = f.scan();
  const std::string arn = "arn:aws:lambda:eu-west-1:111122223333:function:";
  // The two tag sets are merged and the resource's own value wins: team is "listed" in the listing
  // and "own" on the function, so "own" stays, while cost, known from the listing alone, is kept.
  EXPECT_EQ(confirmed_tags(s, OwnTags::FUNCTION, arn + "plain", {{"team", "listed"}, {"cost", "x"}},
                           Parking::Honoured),
            (TagMap{{"team", "own"}, {"cost", "x"}}));
  // An empty optional means "do not propose the removal", which differs from an empty TagMap, a
  // resource that may be proposed and has no tags.
  EXPECT_EQ(confirmed_tags(s, OwnTags::FUNCTION, arn + "parked", {}, Parking::Honoured), std::nullopt);
  // A rule that does not honour parking still takes it; an exemption keeps it out either way.
  EXPECT_TRUE(confirmed_tags(s, OwnTags::FUNCTION, arn + "parked", {}, Parking::Ignored).has_value());
  // Parking is ignored here, so only the exemption can hold the function back. It runs until
  // 2099-01-01, long after the scan time.
  EXPECT_EQ(confirmed_tags(s, OwnTags::FUNCTION, arn + "exempt", {}, Parking::Ignored), std::nullopt);
  // Tags that cannot be read leave the exemption unknown: not proposed, and the scan says why.
  EXPECT_EQ(confirmed_tags(s, OwnTags::FUNCTION, arn + "denied", {}, Parking::Honoured), std::nullopt);
  // Of the five questions above, only the denied read is logged as a lookup failure. Parked and
  // exempt functions are held back by tags that were read, so they leave no entry.
  const auto failed = f.failures.items();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].operation.find("lambda:ListTags"), std::string::npos) << failed[0].operation;
  // The parked function, asked about twice, is read once: the scan's one read of its tags.
  const auto calls = f.aws->calls("lambda", "ListTags");
  // Five questions make four calls: plain, parked, exempt and denied, with the second question
  // about the parked function answered from the first read.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].params, Json({{"Resource", arn + "plain"}}));
  EXPECT_EQ(calls[0].region, "eu-west-1");
}

// The kind chooses the service, the operation and the parameter that carries the identifier: a
// bucket and a log group are asked for by name, where a function is asked for by ARN.
TEST(ConfirmedTags, BucketsAndLogGroupsReadTheirOwnService) {
  Fixture f;
  f.aws->handle("s3", "GetBucketTagging", [](const Json& p, const std::string&) {
    // S3 answers a bucket without tags with the error NoSuchTagSet. It must count as an empty tag
    // set, or every untagged bucket would be held back as unreadable.
    if (p["Bucket"] == "untagged")
      throw ::aws::ServiceError("NoSuchTagSet", "The TagSet does not exist", 404, "x");
    // The value has blanks around it and is in capitals, yet it must park the bucket: values are
    // compared trimmed and without regard to case.
    return Json{{"TagSet", Json::array({{{"Key", "backup"}, {"Value", " YES "}}})}};
  });
  // An answer without the "tags" member is a group with no tags, not a malformed answer, so the
  // group below comes back with an empty map.
  f.aws->on("logs", "ListTagsLogGroup", Json::object());  // a group without tags: no "tags" member
  const Scan s = f.scan();
  EXPECT_EQ(confirmed_tags(s, OwnTags::BUCKET, "untagged", {}, Parking::Honoured), TagMap{});
  EXPECT_EQ(confirmed_tags(s, OwnTags::BUCKET, "parked", {}, Parking::Honoured), std::nullopt);
  EXPECT_EQ(confirmed_tags(s, OwnTags::LOG_GROUP, "/app/x", {}, Parking::Honoured), TagMap{});
  EXPECT_EQ(f.aws->calls("logs", "ListTagsLogGroup").at(0).params, Json({{"logGroupName", "/app/x"}}));
}

// The script's re-check, run under a stub AWS CLI that answers the tags as the CLI prints them with
// --output text: a "key<TAB>value" line a tag, or for a map (Lambda, CloudWatch Logs) a line of keys
// and a line of values.
TEST(TagRecheckLines, StopsOnParkingOrANewExemptionOnly) {
  // One row is one run of the generated script: what the stub prints and returns, what the scan
  // had already seen, and the exit status that must follow.
  struct Case {
    std::string name;
    OwnTags kind;
    std::string printed;  // what the tag read prints
    int read_status = 0;
    // An exemption tag already among these was judged by the scan, so the script lets it pass. The
    // expired 2020-01-01 row goes on to the removal for that reason, while the same key on a
    // finding without tags stops it.
    TagMap seen;  // the finding's tags
    Parking parking = Parking::Honoured;
    // 0: it goes on to the removal. A failed read stops it with the CLI's status (a bucket's with 1).
    int status;
  };
  const Case cases[] = {
      {"bucket without tags", OwnTags::BUCKET, "", 0, {}, Parking::Honoured, 0},
      {"bucket, NoSuchTagSet",
       OwnTags::BUCKET,
       "An error occurred (NoSuchTagSet) when calling the GetBucketTagging operation: The TagSet does not "
       "exist",
       254,
       {},
       Parking::Honoured,
       0},
      {"bucket, access denied",
       OwnTags::BUCKET,
       "An error occurred (AccessDenied)",
       254,
       {},
       Parking::Honoured,
       1},
      {"bucket parked, any case and blanks",
       OwnTags::BUCKET,
       "Backup\t True \n",
       0,
       {},
       Parking::Honoured,
       1},
      {"bucket with a non-parking value",
       OwnTags::BUCKET,
       "backup\tno\nteam\tdata\n",
       0,
       {},
       Parking::Honoured,
       0},
      {"function parked",
       OwnTags::FUNCTION,
       "team\tdrossmark:parked\ndata\tyes\n",
       0,
       {},
       Parking::Honoured,
       1},
      {"function with other tags", OwnTags::FUNCTION, "team\tcost\ndata\tx\n", 0, {}, Parking::Honoured, 0},
      {"function exempted since the scan",
       OwnTags::FUNCTION,
       "drossmark:exempt\n2099-01-01\n",
       0,
       {},
       Parking::Honoured,
       1},
      {"function whose expired exemption the scan saw",
       OwnTags::FUNCTION,
       "drossmark:exempt\n2020-01-01\n",
       0,
       {{"drossmark:exempt", "2020-01-01"}},
       Parking::Honoured,
       0},
      {"log group parked, parking not honoured",
       OwnTags::LOG_GROUP,
       "do-not-delete\n1\n",
       0,
       {},
       Parking::Ignored,
       0},
      {"log group exempt", OwnTags::LOG_GROUP, "DrossMark:Exempt\n2099-01-01\n", 0, {}, Parking::Ignored, 1},
      {"log group without tags", OwnTags::LOG_GROUP, "\n\n", 0, {}, Parking::Ignored, 0},
      {"table parked", OwnTags::TABLE, "team\tdata\ndo-not-delete\ttrue\n", 0, {}, Parking::Honoured, 1},
      {"table without tags", OwnTags::TABLE, "", 0, {}, Parking::Honoured, 0},
      {"table, tags unreadable",
       OwnTags::TABLE,
       "An error occurred (AccessDeniedException)",
       254,
       {},
       Parking::Honoured,
       254},
      {"load balancer exempted since the scan",
       OwnTags::LOAD_BALANCER,
       "drossmark:exempt\t2099-01-01\n",
       0,
       {},
       Parking::Honoured,
       1},
      {"load balancer with other tags", OwnTags::LOAD_BALANCER, "team\tweb\n", 0, {}, Parking::Honoured, 0},
      {"endpoint parked", OwnTags::ENDPOINT, "Backup\tyes\n", 0, {}, Parking::Honoured, 1},
      {"endpoint, tags unreadable",
       OwnTags::ENDPOINT,
       "An error occurred (ValidationException)",
       254,
       {},
       Parking::Honoured,
       254},
      {"custom model parked, parking not honoured",
       OwnTags::BEDROCK,
       "backup\ttrue\n",
       0,
       {},
       Parking::Ignored,
       0},
      {"provisioned throughput exempted since the scan",
       OwnTags::BEDROCK,
       "drossmark:exempt\t2099-01-01\n",
       0,
       {},
       Parking::Ignored,
       1},
  };
  // Each row builds a whole script from the re-check lines and runs it, so what is tested is the
  // shell's behaviour and not the wording of the lines.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::schemas::Finding finding{.tags = c.seen};
    // The identifier is handed over already quoted for the shell, because the lines place it in
    // the command as it stands. A function gets an ARN, the form in which its tags are read.
    const auto checks =
        tag_recheck_lines(c.kind, c.kind == OwnTags::FUNCTION ? "'arn:aws:lambda:x'" : "'res'", "eu-west-1",
                          "The resource", finding, c.parking);
    std::vector<std::string> script = {"#!/bin/bash", "set -euo pipefail"};
    script.insert(script.end(), checks.begin(), checks.end());
    // Stands in for the removal. It follows the checks under set -e, so it prints only if none of
    // them ended the script.
    script.emplace_back("echo REMOVED");
    const std::string text = lines(script);
    // Running proves only the path taken, so the text is also put through shellcheck and must draw
    // no findings, for every kind of resource.
    EXPECT_EQ(drossmark::testing::shellcheck_findings(text), "");
    std::string printed;
    // The text goes inside single quotes in the stub, where a quote cannot be escaped. Each one is
    // written as '\'' instead: close the string, add an escaped quote, open it again.
    for (const char ch : c.printed) printed += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    // With a read status the text goes to stderr and the stub exits with that status, as the CLI
    // does on an error. Without one it goes to stdout with status 0. printf '%s' keeps percent
    // signs and backslashes in the text as they are.
    const auto run = drossmark::testing::run_with_stub_aws(
        text, "printf '%s' '" + printed + "'" +
                  (c.read_status ? " >&2; exit " + std::to_string(c.read_status) : ""));
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_EQ(run.output.find("REMOVED") != std::string::npos, c.status == 0) << run.output;
    // Status 1 has two causes. A tag that keeps the resource must be named in the output, while a
    // bucket whose read was denied also ends with 1 but has no such tag, so rows with a read
    // status are left out.
    if (c.status == 1 && c.read_status == 0) {
      EXPECT_NE(run.output.find("The resource is kept by its tag"), std::string::npos) << run.output;
    }
  }
}

// A scan given another exemption tag key records it, and the script made again from the stored finding
// checks that key.
TEST(TagRecheckLines, TheScansExemptionKeyGoesWithTheFinding) {
  // The finding carries the key in its evidence and has no tags, so the tag the stub prints counts
  // as new since the scan. Without the evidence entry the script would look for the default key
  // and go on.
  core::schemas::Finding finding{.evidence = {{EXEMPT_TAG_KEY_EVIDENCE, "keep-until"}}};
  const auto checks = tag_recheck_lines(OwnTags::BUCKET, "'res'", "eu-west-1", "The resource", finding);
  std::vector<std::string> script = {"#!/bin/bash", "set -euo pipefail"};
  script.insert(script.end(), checks.begin(), checks.end());
  script.emplace_back("echo REMOVED");
  // The stub prints Keep-Until while the evidence says keep-until, so the match must ignore case.
  // Here printf itself turns the \t into the tab between key and value.
  const auto run =
      drossmark::testing::run_with_stub_aws(lines(script), "printf 'Keep-Until\\t2099-01-01\\n'");
  EXPECT_EQ(run.status, 1) << run.output;
}

// Each read as the installed AWS CLI runs it against the emulator: the query forms are ones the CLI
// takes, and what it prints is read as the tags (a table, load balancers, an endpoint, a custom model).
TEST(TagRecheckLines, EachServicesReadRunsWithTheAwsCli) {
  drossmark::testing::EnvGuard env;
  DROSSMARK_REQUIRE_MOTO(moto);
  if (!drossmark::testing::aws_cli_installed()) GTEST_SKIP() << "the AWS CLI is not installed";
  moto->reset();
  // The resources are made first and their ARNs come back as one JSON object, because the emulator
  // assigns parts of them and the cases below need the exact text.
  const Json arns = Json::parse(moto->run_python(R"PY(
import boto3, json
out = {}
ddb = boto3.client("dynamodb")
for name, tags in (("parked", [{"Key": "team", "Value": "data"}, {"Key": "Do-Not-Delete", "Value": " Yes "}]),
                   ("plain", [])):
    t = ddb.create_table(TableName=name, KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}],
                         AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"}],
                         BillingMode="PAY_PER_REQUEST")["TableDescription"]["TableArn"]
    if tags:
        ddb.tag_resource(ResourceArn=t, Tags=tags)
    out["table-" + name] = t
ec2 = boto3.client("ec2")
vpc = ec2.create_vpc(CidrBlock="10.0.0.0/16")["Vpc"]["VpcId"]
subnets = [ec2.create_subnet(VpcId=vpc, CidrBlock="10.0.%d.0/24" % i, AvailabilityZone="us-east-1" + z)["Subnet"]["SubnetId"]
           for i, z in ((1, "a"), (2, "b"))]
elbv2 = boto3.client("elbv2")
for name, tags in (("exempt", [{"Key": "drossmark:exempt", "Value": "2099-01-01"}]),
                   ("plain", [{"Key": "team", "Value": "web"}])):
    out["lb-" + name] = elbv2.create_load_balancer(Name=name, Subnets=subnets, Tags=tags)["LoadBalancers"][0]["LoadBalancerArn"]
sm = boto3.client("sagemaker")
sm.create_model(ModelName="m", ExecutionRoleArn="arn:aws:iam::123456789012:role/sm",
                PrimaryContainer={"Image": "123.dkr.ecr.us-east-1.amazonaws.com/m:1"})
sm.create_endpoint_config(EndpointConfigName="cfg", ProductionVariants=[
    {"VariantName": "AllTraffic", "ModelName": "m", "InitialInstanceCount": 1, "InstanceType": "ml.m5.large"}])
out["endpoint"] = sm.create_endpoint(EndpointName="ep", EndpointConfigName="cfg",
                                     Tags=[{"Key": "Backup", "Value": "true"}])["EndpointArn"]
bedrock = boto3.client("bedrock")
bedrock.create_model_customization_job(jobName="job", customModelName="ft",
    roleArn="arn:aws:iam::123456789012:role/bedrock", baseModelIdentifier="amazon.titan-text-express-v1",
    trainingDataConfig={"s3Uri": "s3://training-data/train.jsonl"}, outputDataConfig={"s3Uri": "s3://training-data/out/"},
    hyperParameters={"epochCount": "1"})
model = bedrock.list_custom_models()["modelSummaries"][0]["modelArn"]
bedrock.tag_resource(resourceARN=model, tags=[{"key": "backup", "value": "true"}])
out["model"] = model
ecr = boto3.client("ecr")
out["repo-parked"] = ecr.create_repository(repositoryName="kept-images",
    tags=[{"Key": "do-not-delete", "Value": "true"}])["repository"]["repositoryArn"]
out["repo-plain"] = ecr.create_repository(repositoryName="images")["repository"]["repositoryArn"]
rds = boto3.client("rds")
for name, tags in (("db-exempt", [{"Key": "drossmark:exempt", "Value": "2099-01-01"}]), ("db-plain", [])):
    rds.create_db_instance(DBInstanceIdentifier=name, DBInstanceClass="db.m5.large", Engine="mysql",
                           MasterUsername="admin", MasterUserPassword="secret123", AllocatedStorage=20, Tags=tags)
ecs = boto3.client("ecs")
ecs.create_cluster(clusterName="c1")
ecs.register_task_definition(family="web", containerDefinitions=[{"name": "web", "image": "nginx", "memory": 128}])
out["service-parked"] = ecs.create_service(cluster="c1", serviceName="web", taskDefinition="web", desiredCount=1,
    tags=[{"key": "backup", "value": "yes"}])["service"]["serviceArn"]
print(json.dumps(out))
)PY"));
  // Each case names a real resource in the emulator, so there is no printed text or read status to
  // script as in the stub cases.
  struct Case {
    std::string name;
    OwnTags kind;
    // The identifier the tag read takes. For the two databases it is the instance name and not an
    // ARN.
    std::string arn;
    Parking parking;
    int status;
  };
  // The custom model and the ECS service each appear twice with the same tags and opposite parking
  // modes, so the different status can come only from the mode.
  const Case cases[] = {
      {"parked table", OwnTags::TABLE, arns["table-parked"], Parking::Honoured, 1},
      {"table without tags", OwnTags::TABLE, arns["table-plain"], Parking::Honoured, 0},
      {"exempt load balancer", OwnTags::LOAD_BALANCER, arns["lb-exempt"], Parking::Honoured, 1},
      {"load balancer with other tags", OwnTags::LOAD_BALANCER, arns["lb-plain"], Parking::Honoured, 0},
      {"parked endpoint", OwnTags::ENDPOINT, arns["endpoint"], Parking::Honoured, 1},
      {"parked custom model, parking not honoured", OwnTags::BEDROCK, arns["model"], Parking::Ignored, 0},
      {"parked custom model, parking honoured", OwnTags::BEDROCK, arns["model"], Parking::Honoured, 1},
      {"parked repository", OwnTags::REPOSITORY, arns["repo-parked"], Parking::Honoured, 1},
      {"repository without tags", OwnTags::REPOSITORY, arns["repo-plain"], Parking::Honoured, 0},
      {"exempt database", OwnTags::DB_INSTANCE, "db-exempt", Parking::Ignored, 1},
      {"database without tags", OwnTags::DB_INSTANCE, "db-plain", Parking::Honoured, 0},
      {"parked ECS service", OwnTags::ECS_SERVICE, arns["service-parked"], Parking::Honoured, 1},
      {"parked ECS service, parking not honoured", OwnTags::ECS_SERVICE, arns["service-parked"], Parking::Ignored, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The finding is empty, so no tag counts as seen by the scan and any exemption the CLI prints
    // stops the script.
    const auto checks =
        tag_recheck_lines(c.kind, "'" + c.arn + "'", "us-east-1", "The resource", {}, c.parking);
    std::vector<std::string> script = {"#!/bin/bash", "set -euo pipefail"};
    script.insert(script.end(), checks.begin(), checks.end());
    script.emplace_back("echo REMOVED");
    // The installed CLI is pointed at the emulator's address. A query form it refuses would end
    // the script with an error status, which fails the rows that expect 0 and, lacking the message
    // about the tag, those that expect 1.
    const auto run = drossmark::testing::run_with_aws_cli(lines(script), moto->url());
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_EQ(run.output.find("REMOVED") != std::string::npos, c.status == 0) << run.output;
    if (c.status == 1) {
      EXPECT_NE(run.output.find("The resource is kept by its tag"), std::string::npos) << run.output;
    }
  }
}

}  // namespace
}  // namespace drossmark::rules::kit
