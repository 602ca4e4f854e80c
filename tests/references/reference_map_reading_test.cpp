// How the reference map reads its sources, on the recording fake: every scope of a scoped read (an
// item AWS leaves out of the default answer is still found), a subtype's describe only for items of that
// subtype, "holds nothing" only where AWS says so, and what a resource that refuses the scanner could
// name by AWS's own conditions.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "drossmark/references/reference_map.hpp"
#include "drossmark/references/source_table.hpp"
#include "support/fake_aws.hpp"
#include "support/references_support.hpp"

namespace drossmark::references {
namespace {
using testing::FakeAws;

// The handlers and ARNs below spell the same twelve digits out, so this value can't change alone.
constexpr const char* ACCOUNT = "111122223333";

// Builds a new session and a new map for each call, so whatever one call passes on to the next
// goes through `reads`. Tests that count requests depend on this: they hand the same `reads` to
// several calls when they want answers shared, and a new one when they don't.
Usage usage_in(FakeAws& aws, const std::string& region, const Candidate& c, core::SharedReads& reads,
               std::shared_ptr<const SourceTable> table = nullptr) {
  auto session = aws.session(region);
  // Without a table the shorter constructor is used, which is how the scope tests run over the
  // embedded table.
  if (table) return ReferenceMap(*session, ACCOUNT, reads, table).usage(region, c);
  return ReferenceMap(*session, ACCOUNT, reads).usage(region, c);
}

// ---------------------------------------------------------------------------------------------------
// Scopes, over the embedded table: each fake answers as AWS does for what the request leaves out.

std::shared_ptr<FakeAws> quiet_account() {
  auto aws = std::make_shared<FakeAws>();
  // Answers that name nothing form the base, and a test then scripts the few operations it cares
  // about on top. A reference found afterwards therefore comes from the test's own script.
  testing::script_no_references(*aws);
  return aws;
}

// Each case's fake hides the item unless the request carries the right scope, so a map that sent
// the plain request would get a valid but empty answer and wrongly say NOT_USED. The expected text
// also pins the operation and the field path through which the item was found.
TEST(ReferenceMapScopes, AnItemAWSLeavesOutOfTheDefaultAnswerIsFound) {
  // `region` is the one being scanned, which may differ from the region the read must go to.
  // `blocking` is the one complete text expected: the referrer, then the operation and the path in
  // parentheses.
  struct Case {
    const char* name;
    std::function<void(FakeAws&)> script;
    std::string region;
    Candidate candidate;
    std::string blocking;
  };
  const std::string cluster = "arn:aws:ecs:us-east-1:111122223333:cluster/payments";
  const std::string web_acl = "arn:aws:wafv2:us-east-1:111122223333:global/webacl/edge/0a1b2c3d";
  const std::string rule = "arn:aws:events:us-east-1:111122223333:rule/orders/nightly";
  // A prefix, completed with the function's name in each case: fn + "settle" is the ARN of
  // "settle".
  const std::string fn = "arn:aws:lambda:us-east-1:111122223333:function:";
  const std::vector<Case> cases = {
      {"an ECS cluster not named default, with the configuration AWS answers only when asked",
       [cluster](FakeAws& aws) {
         aws.on("ecs", "ListClusters", {{"clusterArns", {cluster}}});
         // The read has two conditions to meet. A request without `clusters` is taken as asking
         // for "default", which never equals the ARN, so the answer is empty; a request without
         // CONFIGURATIONS gets the cluster but not the log group's name.
         aws.handle("ecs", "DescribeClusters", [cluster](const Json& p, const std::string&) {
           // Without a cluster list AWS describes "default" only, and the configuration only on request.
           Json asked = p.value("clusters", Json::array({"default"}));
           Json clusters = Json::array();
           for (const auto& name : asked) {
             if (name != cluster) continue;
             Json c = {{"clusterArn", cluster}, {"clusterName", "payments"}};
             const Json include = p.value("include", Json::array());
             if (std::find(include.begin(), include.end(), "CONFIGURATIONS") != include.end())
               c["configuration"] = {
                   {"executeCommandConfiguration",
                    {{"logging", "OVERRIDE"},
                     {"logConfiguration", {{"cloudWatchLogGroupName", "/ecs/exec/payments"}}}}}};
             clusters.push_back(c);
           }
           return Json{{"clusters", clusters}};
         });
       },
       "us-east-1",
       {.type = ResourceType::LOG_GROUP, .id = "/ecs/exec/payments"},
       cluster +
           " (ecs:DescribeClusters clusters[].configuration.executeCommandConfiguration.logConfiguration."
           "cloudWatchLogGroupName)"},
      {"a CloudFront web ACL's logging, read with Scope CLOUDFRONT in us-east-1 whatever region is scanned",
       [web_acl](FakeAws& aws) {
         // The case scans eu-west-1, but the handler looks at the region the request was really
         // sent to, so a read that simply follows the scanned region gets an empty list.
         aws.handle(
             "wafv2", "ListLoggingConfigurations", [web_acl](const Json& p, const std::string& region) {
               Json configs = Json::array();
               // All three conditions must hold. The LogScope test means that a read narrowed by
               // it doesn't count: the map has to send a request without that parameter.
               if (p.value("Scope", "") == "CLOUDFRONT" && region == "us-east-1" && !p.contains("LogScope"))
                 configs.push_back({{"ResourceArn", web_acl},
                                    {"LogDestinationConfigs", {"arn:aws:s3:::aws-waf-logs-edge"}}});
               return Json{{"LoggingConfigurations", configs}};
             });
       },
       "eu-west-1",
       {.type = ResourceType::BUCKET, .id = "aws-waf-logs-edge"},
       web_acl + " (wafv2:ListLoggingConfigurations LoggingConfigurations[].LogDestinationConfigs[])"},
      {"a rule on a custom event bus",
       [rule, fn](FakeAws& aws) {
         // The listing of buses is the first of three chained reads: buses, then the rules of each
         // bus, then the targets of each rule. The bus name has to be carried through to the last
         // step.
         aws.on("events", "ListEventBuses", {{"EventBuses", {{{"Name", "default"}}, {{"Name", "orders"}}}}});
         aws.handle("events", "ListRules", [rule](const Json& p, const std::string&) {
           // Without a bus AWS lists the default bus's rules.
           if (p.value("EventBusName", "default") != "orders") return Json{{"Rules", Json::array()}};
           return Json{{"Rules", {{{"Name", "nightly"}, {"Arn", rule}, {"EventBusName", "orders"}}}}};
         });
         aws.handle("events", "ListTargetsByRule", [fn](const Json& p, const std::string&) {
           // If the bus were dropped between the second and third reads, the name would fall back
           // to "default" and this error would be thrown. The case would then end with an unread
           // source instead of a quiet miss.
           if (p.value("EventBusName", "default") != "orders" || p.value("Rule", "") != "nightly")
             throw aws::ServiceError("ResourceNotFoundException", "Rule does not exist on the default bus",
                                     400);
           return Json{{"Targets", {{{"Id", "1"}, {"Arn", fn + "settle"}}}}};
         });
       },
       "us-east-1",
       {.type = ResourceType::FUNCTION, .id = "settle", .arn = fn + "settle"},
       rule + " (events:ListTargetsByRule Targets[].Arn)"},
      {"a composite alarm's action (without AlarmTypes AWS answers metric alarms only)",
       [fn](FakeAws& aws) {
         aws.handle("cloudwatch", "DescribeAlarms", [fn](const Json& p, const std::string&) {
           const Json types = p.value("AlarmTypes", Json::array({"MetricAlarm"}));
           // Both lists are present from the start, so a request for metric alarms alone gets a
           // well-formed answer with an empty CompositeAlarms, not a missing key.
           Json out = {{"MetricAlarms", Json::array()}, {"CompositeAlarms", Json::array()}};
           if (std::find(types.begin(), types.end(), "CompositeAlarm") != types.end())
             out["CompositeAlarms"].push_back(
                 {{"AlarmName", "checkout-down"},
                  {"AlarmArn", "arn:aws:cloudwatch:us-east-1:111122223333:alarm:checkout-down"},
                  {"AlarmActions", {fn + "page-oncall"}}});
           return out;
         });
       },
       "us-east-1",
       {.type = ResourceType::FUNCTION, .id = "page-oncall", .arn = fn + "page-oncall"},
       "arn:aws:cloudwatch:us-east-1:111122223333:alarm:checkout-down (cloudwatch:DescribeAlarms "
       "CompositeAlarms[].AlarmActions[])"},
      {"a registry's versioned model package, listed only for the type \"Both\" and described by its ARN",
       [](FakeAws& aws) {
         // A local of the script function, which has returned by the time the handlers run, so
         // each handler captures its own copy.
         const std::string arn = "arn:aws:sagemaker:us-east-1:111122223333:model-package/churn/3";
         aws.handle("sagemaker", "ListModelPackages", [arn](const Json& p, const std::string&) {
           // Without a type AWS lists unversioned packages only; a value outside the enum is refused.
           const std::string type = p.value("ModelPackageType", "Unversioned");
           // Refusing values outside the enum keeps the case from passing with an invented type,
           // which a more lenient fake would let through.
           if (type != "Both" && type != "Versioned" && type != "Unversioned")
             throw aws::ServiceError("ValidationException", "Member must satisfy enum value set", 400);
           Json list = Json::array();
           // The summary carries a group name and a version but no ModelPackageName, as a
           // versioned package has none of its own. The describe that follows can therefore only
           // be bound to ModelPackageArn.
           if (type != "Unversioned")
             list.push_back({{"ModelPackageGroupName", "churn"},
                             {"ModelPackageVersion", 3},
                             {"ModelPackageArn", arn},
                             {"CreationTime", "2025-01-01T00:00:00+00:00"},
                             {"ModelPackageStatus", "Completed"}});
           return Json{{"ModelPackageSummaryList", list}};
         });
         aws.handle("sagemaker", "DescribeModelPackage", [arn](const Json& p, const std::string&) {
           // Only the full ARN is accepted: asking for "churn", the group's name, is answered with
           // an error.
           if (p.value("ModelPackageName", "") != arn)
             throw aws::ServiceError("ValidationException", "Model package not found", 400);
           const Json container = {{"Image", "111122223333.dkr.ecr.us-east-1.amazonaws.com/churn:3"},
                                   {"ModelDataUrl", "s3://churn-models/v3/model.tar.gz"}};
           return Json{{"ModelPackageName", "churn"},
                       {"ModelPackageArn", arn},
                       {"InferenceSpecification", {{"Containers", Json::array({container})}}}};
         });
       },
       "us-east-1",
       {.type = ResourceType::BUCKET, .id = "churn-models"},
       "arn:aws:sagemaker:us-east-1:111122223333:model-package/churn/3 (sagemaker:DescribeModelPackage "
       "InferenceSpecification.Containers[].ModelDataUrl)"},
  };
  // Each case gets its own fake and its own `reads`, so an answer scripted for one can't be reused
  // in another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = quiet_account();
    c.script(*aws);
    core::SharedReads reads;
    const Usage u = usage_in(*aws, c.region, c.candidate, reads);
    EXPECT_EQ(u.verdict(), Verdict::USED) << ::testing::PrintToString(u.unread_texts());
    // Comparing the whole vector demands exactly one blocking reference: a second source naming
    // the candidate, or the same item found twice, fails here.
    EXPECT_EQ(u.blocking_texts(), std::vector<std::string>{c.blocking});
  }
}

// Checks the requests, not the verdict, which is discarded. The arithmetic is 150 clusters at no
// more than 100 a call, hence two calls, for instance 100 and 50.
TEST(ReferenceMapScopes, ECSClustersAreDescribedAHundredAtATime) {
  auto aws = quiet_account();
  Json arns = Json::array();
  for (int i = 0; i < 150; ++i)
    arns.push_back("arn:aws:ecs:us-east-1:111122223333:cluster/c" + std::to_string(i));
  aws->on("ecs", "ListClusters", {{"clusterArns", arns}});
  // The answer can stay empty because the batches are built from the listing's ARNs, not from what
  // the describe returns.
  aws->on("ecs", "DescribeClusters", {{"clusters", Json::array()}});
  core::SharedReads reads;
  // A log group is what the cluster configuration can name, as the first scope case shows, so this
  // candidate makes the map read the clusters.
  usage_in(*aws, "us-east-1", {.type = ResourceType::LOG_GROUP, .id = "/ecs/exec"}, reads);
  const auto calls = aws->calls("ecs", "DescribeClusters");
  ASSERT_EQ(calls.size(), 2u);
  std::size_t asked = 0;
  for (const auto& call : calls) {
    // The DescribeClusters API accepts up to 100 clusters a call, so a larger batch would be
    // refused by AWS even though this fake would answer it.
    EXPECT_LE(call.params["clusters"].size(), 100u);
    EXPECT_EQ(call.params["include"], Json::array({"CONFIGURATIONS"}));
    asked += call.params["clusters"].size();
  }
  // The sum catches a lost tail: two calls of the right size would still pass the checks above if
  // some clusters had been left out.
  EXPECT_EQ(asked, 150u);
}

// A location's describe answers for its own kind only (another kind's is a failed look-up on any
// account): each goes to the locations ListLocations says are of its kind.
TEST(ReferenceMapSubtypes, ALocationIsDescribedOnlyByItsKindsRead) {
  const std::map<std::string, std::string> kinds = {
      {"arn:aws:datasync:us-east-1:111122223333:location/loc-0smb", "smb://files.corp.example/share/"},
      {"arn:aws:datasync:us-east-1:111122223333:location/loc-0s3", "s3://landing/incoming/"},
      {"arn:aws:datasync:us-east-1:111122223333:location/loc-0efs", "efs://us-east-1.fs-0123abcd/exports/"},
      {"arn:aws:datasync:us-east-1:111122223333:location/loc-0ontap",
       "fsxn-smb://us-east-1.fs-0456/svm-1/vol1/"}};
  auto aws = quiet_account();
  Json locations = Json::array();
  for (const auto& [arn, uri] : kinds) locations.push_back({{"LocationArn", arn}, {"LocationUri", uri}});
  aws->on("datasync", "ListLocations", {{"Locations", locations}});
  const std::string secret = "arn:aws:secretsmanager:us-east-1:111122223333:secret:smb-password-AbCdEf";
  // The handler captures `kinds` and `secret` by reference; both are locals of the test and
  // outlive each call made through the fake.
  aws->handle("datasync", "DescribeLocationSmb", [&](const Json& p, const std::string&) -> Json {
    const std::string arn = p.value("LocationArn", "");
    // rfind with position 0 can match only at the very start, which makes it a prefix test. An SMB
    // describe sent to any of the other three locations throws here and would show up as an unread
    // source.
    if (kinds.at(arn).rfind("smb://", 0) != 0)
      throw aws::ServiceError("InvalidRequestException", "Location is not an SMB location", 400);
    return {{"LocationArn", arn},
            {"LocationUri", kinds.at(arn)},
            {"ManagedSecretConfig", {{"SecretArn", secret}}}};
  });
  core::SharedReads reads;
  // The id is the secret's plain name, while the location holds the full ARN with its generated
  // suffix. The candidate's `arn` carries that same full form for the match.
  const Usage u =
      usage_in(*aws, "us-east-1", {.type = ResourceType::SECRET, .id = "smb-password", .arn = secret}, reads);
  EXPECT_EQ(u.verdict(), Verdict::USED) << ::testing::PrintToString(u.unread_texts());
  // USED alone isn't enough: the reference would still be found if the describe had also been sent
  // to the wrong locations and failed there.
  EXPECT_TRUE(u.unread.empty());
  // A security group is named by the EFS, FSx and SMB kinds: each read for its own kind only.
  usage_in(*aws, "us-east-1", {.type = ResourceType::SECURITY_GROUP, .id = "sg-0abc"}, reads);

  const std::map<std::string, std::string> scheme_of = {
      {"DescribeLocationSmb", "smb://"},
      {"DescribeLocationEfs", "efs://"},
      {"DescribeLocationFsxOntap", "fsxn"},
      {"DescribeLocationFsxWindows", "fsxw://"},
      {"DescribeLocationFsxLustre", "fsxl://"},
      {"DescribeLocationFsxOpenZfs", "fsxz://"},
      {"DescribeLocationHdfs", "hdfs://"},
      {"DescribeLocationObjectStorage", "object-storage://"},
      {"DescribeLocationAzureBlob", "azure-blob://"},
      {"DescribeLocationS3", "s3://"}};
  std::set<std::string> described;
  // Goes over the calls of both usage_in runs, as they share one fake. Apart from SMB, the
  // describes have no handler here that rejects a wrong location, so misdirected ones are caught
  // only by this loop.
  for (const auto& call : aws->calls()) {
    if (call.service != "datasync" || call.operation.rfind("DescribeLocation", 0) != 0) continue;
    const std::string uri = kinds.at(call.params.value("LocationArn", ""));
    // Stops the test on an operation missing from the map, since at() on the next line would
    // throw.
    ASSERT_TRUE(scheme_of.count(call.operation)) << call.operation;
    EXPECT_EQ(uri.rfind(scheme_of.at(call.operation), 0), 0u) << call.operation << " sent for " << uri;
    described.insert(call.operation);
  }
  // Without these three checks the loop would also pass if no describe had been sent at all.
  EXPECT_TRUE(described.count("DescribeLocationSmb"));
  EXPECT_TRUE(described.count("DescribeLocationEfs"));
  EXPECT_TRUE(described.count("DescribeLocationFsxOntap"));
}

// ---------------------------------------------------------------------------------------------------
// "Holds nothing" and "no such configuration": only the codes the table gives a source, only at their
// place, only on a first page. Everything else is a failure.

const char* const ABSENT_TABLE = R"({"sources": [
  {"service": "mgn", "operation": "DescribeSourceServers", "holds_nothing_codes": ["UninitializedAccountException"],
   "referrer": "items[].arn",
   "fields": [{"path": "items[].launchedInstance.ec2InstanceID", "types": ["instance"], "kind": "id"}]},
  {"service": "events", "operation": "ListTargetsByRule", "holds_nothing_codes": ["UninitializedAccountException"],
   "follows": {"operation": "ListRules", "items": "Rules[]", "bind": {"Rule": "Name"}},
   "referrer": "Rules[].Arn", "fields": [{"path": "Targets[].Arn", "types": ["function"], "kind": "arn"}]},
  {"service": "lambda", "operation": "GetFunction",
   "follows": {"operation": "ListFunctions", "items": "Functions[]", "bind": {"FunctionName": "FunctionArn"}},
   "fields": [{"path": "Code.ImageUri", "types": ["repository"], "kind": "image_uri"}]},
  {"service": "macie2", "operation": "GetClassificationExportConfiguration", "holds_nothing_codes": ["AccessDeniedException"],
   "fields": [{"path": "configuration.s3Destination.bucketName", "types": ["bucket"], "kind": "name"}]},
  {"service": "s3", "operation": "GetBucketReplication", "global": true, "home_regions": {"aws": "us-east-1"},
   "absent_codes": ["ReplicationConfigurationNotFoundError"],
   "follows": {"operation": "ListBuckets", "items": "Buckets[]", "bind": {"Bucket": "Name"}},
   "referrer": "Buckets[].Name",
   "fields": [{"path": "ReplicationConfiguration.Rules[].Destination.Bucket", "types": ["bucket"], "kind": "arn"}]}
]})";

// The static is parsed on the first call and shared by all cases. That is possible because the
// table is const; the answers, which do change, live in each case's fake and `reads`.
std::shared_ptr<const SourceTable> absent_table() {
  static auto t = std::make_shared<const SourceTable>(SourceTable::parse_text(ABSENT_TABLE));
  return t;
}

// The same error can mean "empty" or "failed", depending on which source received it, at which
// step and on which page. Mistaking a failure for an empty answer is the dangerous direction, as
// it would turn UNKNOWN into NOT_USED, so most cases here are near misses that must stay UNKNOWN.
TEST(ReferenceMapAbsence, NothingThereOnlyWhereTheServiceSaysSoOnAFirstPage) {
  struct Case {
    const char* name;
    std::function<void(FakeAws&)> script;
    Candidate candidate;
    Verdict verdict;
  };
  // Differs from the "i-0named" of the first page on purpose: the page names some instance, just
  // not this one, so the verdict depends on how the second page's failure is taken.
  const Candidate instance{.type = ResourceType::INSTANCE, .id = "i-0other"};
  const Candidate function{
      .type = ResourceType::FUNCTION, .id = "fn", .arn = "arn:aws:lambda:us-east-1:111122223333:function:fn"};
  // The alias is the image URI without a tag, the form in which a function's Code.ImageUri would
  // name the repository.
  const Candidate repository{.type = ResourceType::REPOSITORY,
                             .id = "app",
                             .aliases = {"111122223333.dkr.ecr.us-east-1.amazonaws.com/app"}};
  const Candidate bucket{.type = ResourceType::BUCKET, .id = "replica"};
  // A good first page that names "i-0named". It is followed by the failing page in two cases,
  // which differ only in the candidate asked about.
  const Json one_page = {{"items",
                          {{{"arn", "arn:aws:mgn:us-east-1:111122223333:source-server/s-1"},
                            {"launchedInstance", {{"ec2InstanceID", "i-0named"}}}}}}};
  // A page the fake answers with a service error: the listing's second page fails.
  const Json later_error = {{"FakeError", {{"code", "UninitializedAccountException"}, {"message", "not initialized"}}}};
  // Supplies the one listed function without which GetFunction would never be asked, so that a
  // scripted failure of it would go unnoticed.
  auto image_functions = [](FakeAws& aws) {
    aws.on("lambda", "ListFunctions",
           {{"Functions", {{{"FunctionArn", "arn:aws:lambda:us-east-1:111122223333:function:img"}}}}});
  };
  auto buckets = [](FakeAws& aws) { aws.on("s3", "ListBuckets", {{"Buckets", {{{"Name", "source"}}}}}); };
  const std::vector<Case> cases = {
      {"a code the service documents, to the first page: it holds nothing here",
       [](FakeAws& aws) {
         // The source lists this code under holds_nothing_codes, and the failure comes on the
         // first page, so the account holds no source servers and nothing can name the instance.
         aws.fail("mgn", "DescribeSourceServers", "UninitializedAccountException", "not initialized");
       },
       instance, Verdict::NOT_USED},
      {"... and to a follow's first listing",
       [](FakeAws& aws) { aws.fail("events", "ListRules", "UninitializedAccountException"); }, function,
       Verdict::NOT_USED},
      {"Macie's refusal where it is not enabled: it holds nothing here",
       [](FakeAws& aws) {
         // This pair of cases shows that the code alone doesn't decide. Here the table's code
         // comes with a message about the service not being enabled, and the answer counts as
         // empty.
         aws.fail("macie2", "GetClassificationExportConfiguration", "AccessDeniedException", "Macie is not enabled.", 403);
       },
       bucket, Verdict::NOT_USED},
      {"... but the same code refusing the scanner is a failure",
       [](FakeAws& aws) {
         // Same operation, same code and same status as the case before, but the message says that
         // the caller is not authorized. The configuration may exist and name the bucket, so the
         // verdict has to be UNKNOWN.
         aws.fail("macie2", "GetClassificationExportConfiguration", "AccessDeniedException",
                  "User: arn:aws:sts::111122223333:assumed-role/audit/s is not authorized to perform: "
                  "macie2:GetClassificationExportConfiguration", 403);
       },
       bucket, Verdict::UNKNOWN},
      {"the same code from a service that does not document it",
       [](FakeAws& aws) { aws.fail("lambda", "ListFunctions", "UninitializedAccountException"); }, repository,
       Verdict::UNKNOWN},
      {"the documented code on a later page: the pages before it are no empty listing",
       [one_page, later_error](FakeAws& aws) {
         // A first page with a server on it contradicts "not initialized", so the code can't mean
         // an empty account any more and the rest of the listing counts as unread.
         aws.pages("mgn", "DescribeSourceServers", {one_page, later_error});
       },
       instance, Verdict::UNKNOWN},
      {"... what the pages before it name is still so",
       [one_page, later_error](FakeAws& aws) {
         // The failure on page two doesn't undo what page one named: a found reference gives USED
         // even when part of the source is unread.
         aws.pages("mgn", "DescribeSourceServers", {one_page, later_error});
       },
       {.type = ResourceType::INSTANCE, .id = "i-0named"},
       Verdict::USED},
      {"... and on a follow's listing",
       [later_error](FakeAws& aws) {
         aws.pages("events", "ListRules", {{{"Rules", {{{"Name", "first-page"}}}}}, later_error});
       },
       function, Verdict::UNKNOWN},
      {"a 404 without an AWS error document",
       [](FakeAws& aws) { aws.fail("mgn", "DescribeSourceServers", "NotFound", "Not Found", 404); }, instance,
       Verdict::UNKNOWN},
      {"... to a listed item's read",
       [image_functions](FakeAws& aws) {
         image_functions(aws);
         // The listing succeeds and the item's read fails, so what this function's image is
         // remains open. Its repository could be the candidate.
         aws.fail("lambda", "GetFunction", "NotFound", "Not Found", 404);
       },
       repository, Verdict::UNKNOWN},
      {"a not-found for a function the listing has just returned",
       [image_functions](FakeAws& aws) {
         image_functions(aws);
         // The listing has just shown that the function exists, so a not-found from its own read
         // contradicts it. The source gives no absent_codes, and the answer is taken as a failure.
         aws.fail("lambda", "GetFunction", "ResourceNotFoundException", "Function not found", 404);
       },
       repository, Verdict::UNKNOWN},
      {"... for a bucket the listing has just returned",
       [buckets](FakeAws& aws) {
         buckets(aws);
         // NoSuchBucket isn't among the source's absent_codes, unlike the code in the next case.
         // Both are 404s from the same operation, so the status can't be what tells them apart.
         aws.fail("s3", "GetBucketReplication", "NoSuchBucket", "The specified bucket does not exist", 404);
       },
       bucket, Verdict::UNKNOWN},
      {"a listed bucket without the configuration names nothing",
       [buckets](FakeAws& aws) {
         buckets(aws);
         // This is the code that the table lists under absent_codes: the bucket was reached and
         // has no replication, which settles the question for it.
         aws.fail("s3", "GetBucketReplication", "ReplicationConfigurationNotFoundError", "none", 404);
       },
       bucket, Verdict::NOT_USED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a bare fake, since the small table asks for few operations. Every operation of
    // its sources and their listings gets an empty fallback, so a case's verdict turns on its own
    // script.
    auto aws = std::make_shared<FakeAws>();
    aws->fallback("mgn", "DescribeSourceServers", {{"items", Json::array()}});
    aws->fallback("events", "ListRules", {{"Rules", Json::array()}});
    aws->fallback("events", "ListTargetsByRule", {{"Targets", Json::array()}});
    aws->fallback("lambda", "ListFunctions", {{"Functions", Json::array()}});
    aws->fallback("lambda", "GetFunction", Json::object());
    aws->fallback("s3", "ListBuckets", {{"Buckets", Json::array()}});
    // The table has no s3control source; the two listings are answered empty so that access points
    // add nothing to a bucket's verdict.
    aws->fallback("s3control", "ListAccessPoints", {{"AccessPointList", Json::array()}});
    aws->fallback("s3control", "ListMultiRegionAccessPoints", {{"AccessPoints", Json::array()}});
    // An empty object is a successful answer in which the field path finds nothing, which differs
    // from the error for a missing configuration.
    aws->fallback("s3", "GetBucketReplication", Json::object());
    aws->fallback("macie2", "GetClassificationExportConfiguration", Json::object());
    c.script(*aws);
    core::SharedReads reads;
    const Usage u = usage_in(*aws, "us-east-1", c.candidate, reads, absent_table());
    EXPECT_EQ(u.verdict(), c.verdict) << ::testing::PrintToString(u.unread_texts());
  }
}

// ---------------------------------------------------------------------------------------------------
// A bucket whose own policy refuses the scanner: what its documents could name, by AWS's conditions.

const char* const BUCKET_TABLE = R"({"sources": [
  {"service": "s3", "operation": "GetBucketReplication", "global": true, "home_regions": {"aws": "us-east-1"},
   "follows": {"operation": "ListBuckets", "items": "Buckets[]", "bind": {"Bucket": "Name"}}, "referrer": "Buckets[].Name",
   "fields": [{"path": "ReplicationConfiguration.Rules[].Destination.Bucket", "types": ["bucket"], "kind": "arn"}]},
  {"service": "s3", "operation": "ListBucketInventoryConfigurations", "global": true, "home_regions": {"aws": "us-east-1"},
   "follows": {"operation": "ListBuckets", "items": "Buckets[]", "bind": {"Bucket": "Name"}}, "referrer": "Buckets[].Name",
   "fields": [{"path": "InventoryConfigurationList[].Destination.S3BucketDestination.Bucket", "types": ["bucket"], "kind": "arn"}]},
  {"service": "s3", "operation": "GetBucketLogging", "global": true, "home_regions": {"aws": "us-east-1"},
   "follows": {"operation": "ListBuckets", "items": "Buckets[]", "bind": {"Bucket": "Name"}}, "referrer": "Buckets[].Name",
   "fields": [{"path": "LoggingEnabled.TargetBucket", "types": ["bucket"], "kind": "name"}]},
  {"service": "s3", "operation": "GetBucketNotificationConfiguration", "global": true, "home_regions": {"aws": "us-east-1"},
   "follows": {"operation": "ListBuckets", "items": "Buckets[]", "bind": {"Bucket": "Name"}}, "referrer": "Buckets[].Name",
   "fields": [{"path": "LambdaFunctionConfigurations[].LambdaFunctionArn", "types": ["function"], "kind": "arn"}]}
]})";

// One locked bucket refuses four reads, yet each candidate should be left in doubt only by those
// that could really name it. The candidate's type, region and traits narrow the list, and the
// cases go through these one at a time.
TEST(ReferenceMapRefusal, ALockedBucketLeavesUnknownOnlyWhatAWSLetsItName) {
  struct Case {
    const char* name;
    std::string region;  // the candidate's
    Candidate candidate;
    std::vector<std::string> unread;  // the operations left unread for it
    // Set to false in one case only. Without the region the map can't tell that the candidate lies
    // elsewhere, so it has to keep the same-region reads as possible.
    bool listing_says_region = true;
  };
  const std::string fn = "arn:aws:lambda:eu-west-1:111122223333:function:";
  // The reasons are S3's own rules. Inventory and access logs are delivered by the S3 service to a
  // bucket in the same region, so a bucket that refuses the service, or lies elsewhere, can't be
  // their target. Replication writes with a role and may cross regions, but needs versioning at
  // the destination. Notifications reach only a function in the bucket's region that allows S3 to
  // invoke it. An empty list therefore means that the refusal doesn't matter to that candidate.
  const std::vector<Case> cases = {
      {"a bucket of its region that could receive anything",
       "eu-west-1",
       {.type = ResourceType::BUCKET, .id = "empty"},
       {"s3:GetBucketReplication", "s3:ListBucketInventoryConfigurations", "s3:GetBucketLogging"}},
      {"a bucket the S3 service may not write to: a replication destination at most",
       "eu-west-1",
       {.type = ResourceType::BUCKET, .id = "empty", .traits = {"s3_cannot_write"}},
       {"s3:GetBucketReplication"}},
      {"... and never versioned: nothing the locked bucket holds can name it",
       "eu-west-1",
       {.type = ResourceType::BUCKET, .id = "empty", .traits = {"s3_cannot_write", "unversioned"}},
       {}},
      {"a bucket of another region: only replication crosses regions",
       "us-west-2",
       {.type = ResourceType::BUCKET, .id = "far"},
       {"s3:GetBucketReplication"}},
      {"... unless the listing does not say where the locked bucket is",
       "us-west-2",
       {.type = ResourceType::BUCKET, .id = "far"},
       {"s3:GetBucketReplication", "s3:ListBucketInventoryConfigurations", "s3:GetBucketLogging"},
       false},
      {"a function of its region that S3 may invoke",
       "eu-west-1",
       {.type = ResourceType::FUNCTION, .id = "thumbs", .arn = fn + "thumbs"},
       {"s3:GetBucketNotificationConfiguration"}},
      {"a function whose policy does not let S3 invoke it",
       "eu-west-1",
       {.type = ResourceType::FUNCTION, .id = "idle", .arn = fn + "idle", .traits = {"s3_cannot_invoke"}},
       {}},
      {"a function of another region",
       "us-west-2",
       {.type = ResourceType::FUNCTION,
        .id = "idle",
        .arn = "arn:aws:lambda:us-west-2:111122223333:function:idle"},
       {}},
  };
  const auto table = std::make_shared<const SourceTable>(SourceTable::parse_text(BUCKET_TABLE));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = std::make_shared<FakeAws>();
    // The second bucket is readable by design: the refusal gives no reason, and other buckets
    // answering the same read is what lets it be blamed on "locked-lake".
    Json locked = {{"Name", "locked-lake"}}, open = {{"Name", "open"}};
    if (c.listing_says_region) {
      locked["BucketRegion"] = "eu-west-1";
      open["BucketRegion"] = "eu-west-1";
    }
    aws->on("s3", "ListBuckets", {{"Buckets", {locked, open}}});
    aws->on("s3control", "ListAccessPoints", {{"AccessPointList", Json::array()}});
    aws->on("s3control", "ListMultiRegionAccessPoints", {{"AccessPoints", Json::array()}});
    for (const char* op : {"GetBucketReplication", "ListBucketInventoryConfigurations", "GetBucketLogging",
                           "GetBucketNotificationConfiguration"})
      aws->handle("s3", op, [](const Json& p, const std::string&) -> Json {
        // Only one bucket refuses, with the bare message S3 gives when it explains nothing. The
        // other bucket's empty object names nothing, so no case finds a reference.
        if (p.value("Bucket", "") == "locked-lake")
          throw aws::ServiceError("AccessDenied", "Access Denied", 403);
        return Json::object();
      });
    core::SharedReads reads;
    const Usage u = usage_in(*aws, c.region, c.candidate, reads, table);
    std::vector<std::string> unread;
    for (const auto& s : u.unread) {
      unread.push_back(s.operation);
      // The unread entry must say which item refused, not merely which operation failed, because
      // narrowing by region and traits makes sense only for that item's own refusal.
      EXPECT_EQ(s.refused_by, "locked-lake");
    }
    // The comparison is ordered: the expected lists follow the order of the sources in the table,
    // replication, inventory, logging.
    EXPECT_EQ(unread, c.unread);
    // With no reference to be found, the verdict depends on the unread list alone: empty gives
    // NOT_USED, anything else UNKNOWN.
    EXPECT_EQ(u.verdict(), c.unread.empty() ? Verdict::NOT_USED : Verdict::UNKNOWN);
  }
}

// Whether a refused item read is the item's own refusal follows what AWS said: an SCP's deny is not the
// bucket's, however many other buckets were read; the bucket's policy is, even when no other bucket was.
TEST(ReferenceMapRefusal, WhatAwsSaysRefusedTheReadDecidesWhetherItIsTheItemsOwn) {
  // The part of the message shared by the first two cases. Only the words after it, naming the
  // kind of policy, tell them apart.
  const std::string who = "User: arn:aws:sts::111122223333:assumed-role/Drossmark/scan is not authorized to perform: "
                          "s3:GetReplicationConfiguration on resource: \"arn:aws:s3:::locked-lake\" ";
  // An empty `refused_by` means that the refusal isn't pinned on the bucket.
  struct Case {
    const char* name;
    std::string message;
    bool others_listed;
    std::string refused_by;
  };
  // The first two cases set a stated reason against the evidence of other buckets, and the reason
  // wins both times. The last two give no reason, so the evidence decides: if "open" could be
  // read, the fault lies with "locked-lake"; if nothing else was read, the scanner may lack the
  // permission altogether and no bucket is blamed.
  const std::vector<Case> cases = {
      {"a service control policy's deny, other buckets read", who + "with an explicit deny in a service control policy",
       true, ""},
      {"the bucket's own policy, no other bucket listed", who + "with an explicit deny in a resource-based policy",
       false, "locked-lake"},
      {"no reason, other buckets read: taken as the bucket's", "Access Denied", true, "locked-lake"},
      {"no reason and nothing else read", "Access Denied", false, ""},
  };
  const auto table = std::make_shared<const SourceTable>(SourceTable::parse_text(BUCKET_TABLE));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = std::make_shared<FakeAws>();
    Json buckets = Json::array({{{"Name", "locked-lake"}, {"BucketRegion", "eu-west-1"}}});
    // The second bucket is what provides a successful read to compare the refusal with.
    if (c.others_listed) buckets.push_back({{"Name", "open"}, {"BucketRegion", "eu-west-1"}});
    aws->on("s3", "ListBuckets", {{"Buckets", buckets}});
    aws->on("s3control", "ListAccessPoints", {{"AccessPointList", Json::array()}});
    aws->on("s3control", "ListMultiRegionAccessPoints", {{"AccessPoints", Json::array()}});
    for (const char* op : {"GetBucketReplication", "ListBucketInventoryConfigurations", "GetBucketLogging",
                           "GetBucketNotificationConfiguration"})
      aws->handle("s3", op, [message = c.message](const Json& p, const std::string&) -> Json {
        if (p.value("Bucket", "") == "locked-lake") throw aws::ServiceError("AccessDenied", message, 403);
        return Json::object();
      });
    core::SharedReads reads;
    const Usage u = usage_in(*aws, "eu-west-1", {.type = ResourceType::BUCKET, .id = "empty"}, reads, table);
    // The same in all four cases: who refused changes how the gap is reported, while the unread
    // documents could name the candidate either way.
    EXPECT_EQ(u.verdict(), Verdict::UNKNOWN);
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(u.unread.empty());
    for (const auto& unread : u.unread) EXPECT_EQ(unread.refused_by, c.refused_by) << unread.operation;
  }
}

// ---------------------------------------------------------------------------------------------------
// Reads asked of the account by its own id: the table's "${account_id}" becomes the scanned account's id
// in the read's input and in its listing's, and without a known id nothing is asked.

const char* const ACCOUNT_ID_TABLE = R"({"generated_by": "test", "models": "test", "sources": [
  {"service": "quicksight", "operation": "ListDataSources", "iam_action": "quicksight:ListDataSources",
   "input": {"AwsAccountId": "${account_id}"}, "referrer": "DataSources[].Arn",
   "fields": [{"path": "DataSources[].DataSourceParameters.RdsParameters.InstanceId", "types": ["database"], "kind": "name"}]},
  {"service": "s3control", "operation": "GetAccessPointConfigurationForObjectLambda",
   "iam_action": "s3:GetAccessPointConfigurationForObjectLambda", "input": {"AccountId": "${account_id}"},
   "follows": {"operation": "ListAccessPointsForObjectLambda", "items": "ObjectLambdaAccessPointList[]",
               "bind": {"Name": "Name"}, "input": {"AccountId": "${account_id}"}},
   "referrer": "ObjectLambdaAccessPointList[].ObjectLambdaAccessPointArn",
   "fields": [{"path": "Configuration.TransformationConfigurations[].ContentTransformation.AwsLambda.FunctionArn",
               "types": ["function"], "kind": "arn"}]},
  {"service": "rds", "operation": "DescribeDBClusters", "iam_action": "rds:DescribeDBClusters", "input": {},
   "fields": [{"path": "DBClusters[].DBClusterMembers[].DBInstanceIdentifier", "types": ["database"], "kind": "name"}]}
]})";

// Declared at namespace scope so that the handlers below can use both constants without capturing
// them.
constexpr const char* REPORTS_SOURCE = "arn:aws:quicksight:us-east-1:111122223333:datasource/reports";
constexpr const char* TRANSFORM_FN = "arn:aws:lambda:us-east-1:111122223333:function:redact";

// QuickSight and S3 Control answer only the account they are asked about (by the path, or the header and
// host), as AWS does; RDS needs no account id.
std::shared_ptr<FakeAws> account_scoped_services() {
  auto aws = std::make_shared<FakeAws>();
  aws->handle("quicksight", "ListDataSources", [](const Json& p, const std::string&) -> Json {
    // A placeholder sent as it stands, or a missing id, is refused like another account's, so a
    // substitution that didn't happen shows up as a failed read.
    if (p.value("AwsAccountId", "") != ACCOUNT)
      throw aws::ServiceError("AccessDeniedException", "another account", 403);
    return {{"DataSources",
             {{{"Arn", REPORTS_SOURCE},
               {"DataSourceParameters", {{"RdsParameters", {{"InstanceId", "reports-db"}}}}}}}}};
  });
  aws->handle("s3control", "ListAccessPointsForObjectLambda", [](const Json& p, const std::string&) -> Json {
    if (p.value("AccountId", "") != ACCOUNT) throw aws::ServiceError("AccessDenied", "another account", 403);
    return {{"ObjectLambdaAccessPointList",
             {{{"Name", "redacted"},
               {"ObjectLambdaAccessPointArn",
                "arn:aws:s3-object-lambda:us-east-1:111122223333:accesspoint/redacted"}}}}};
  });
  aws->handle(
      "s3control", "GetAccessPointConfigurationForObjectLambda",
      [](const Json& p, const std::string&) -> Json {
        // Checks both inputs of the second step: the account's id, which comes from the table's
        // input, and the name, which must be bound from the listing's item.
        if (p.value("AccountId", "") != ACCOUNT || p.value("Name", "") != "redacted")
          throw aws::ServiceError("AccessDenied", "another account", 403);
        return {{"Configuration",
                 {{"TransformationConfigurations",
                   {{{"ContentTransformation", {{"AwsLambda", {{"FunctionArn", TRANSFORM_FN}}}}}}}}}}};
      });
  aws->on("rds", "DescribeDBClusters", {{"DBClusters", Json::array()}});
  return aws;
}

// The s3control source has the id in two places, its own input and the input of its listing, and
// each has to be replaced separately: missing either one gets a refusal from the fake.
TEST(ReferenceMapAccountId, TheReadAndItsListingAreAskedWithTheScannedAccountsId) {
  auto aws = account_scoped_services();
  const auto table = std::make_shared<const SourceTable>(SourceTable::parse_text(ACCOUNT_ID_TABLE));
  // No "needs_account_id" key appears in the table's text; the flag is set by parsing, and it is
  // true for the two sources whose input holds the placeholder and false for RDS, whose input is
  // empty.
  EXPECT_TRUE(table->sources[0].needs_account_id);
  EXPECT_TRUE(table->sources[1].needs_account_id);
  EXPECT_FALSE(table->sources[2].needs_account_id);
  // Shared by the three lookups below, although each one builds its own map; the request count at
  // the end depends on that.
  core::SharedReads reads;
  const Usage db =
      usage_in(*aws, "us-east-1", {.type = ResourceType::DATABASE, .id = "reports-db"}, reads, table);
  EXPECT_EQ(db.verdict(), Verdict::USED) << ::testing::PrintToString(db.unread_texts());
  EXPECT_EQ(db.blocking_texts(),
            std::vector<std::string>{
                std::string(REPORTS_SOURCE) +
                " (quicksight:ListDataSources DataSources[].DataSourceParameters.RdsParameters.InstanceId)"});
  // A second database asked of the same sources. The QuickSight listing is already in `reads`, so
  // this adds no request.
  EXPECT_EQ(
      usage_in(*aws, "us-east-1", {.type = ResourceType::DATABASE, .id = "idle-db"}, reads, table).verdict(),
      Verdict::NOT_USED);
  const Usage fn = usage_in(
      *aws, "us-east-1", {.type = ResourceType::FUNCTION, .id = "redact", .arn = TRANSFORM_FN}, reads, table);
  EXPECT_EQ(fn.verdict(), Verdict::USED) << ::testing::PrintToString(fn.unread_texts());
  // Every request carried the id itself, never the table's stand-in for it.
  std::size_t asked = 0;
  for (const auto& call : aws->calls()) {
    // RDS takes no account id, so its requests have neither parameter to check and are left out of
    // the count.
    if (call.service == "rds") continue;
    ++asked;
    EXPECT_EQ(call.params.dump().find("${account_id}"), std::string::npos) << call.operation;
    // The two services spell the parameter differently, so the key is chosen by service.
    EXPECT_EQ(call.params.value(call.service == "quicksight" ? "AwsAccountId" : "AccountId", ""), ACCOUNT)
        << call.operation;
  }
  // One QuickSight listing for both databases, one listing of access points and one configuration
  // read for "redacted" make three. A fourth would mean that an answer was fetched again instead
  // of shared.
  EXPECT_EQ(asked, 3u);
}

TEST(ReferenceMapAccountId, WithoutTheAccountsIdNothingIsAskedAndWhatItCouldNameIsUnknown) {
  const auto table = std::make_shared<const SourceTable>(SourceTable::parse_text(ACCOUNT_ID_TABLE));
  // Only twelve digits count as an id. The values cover an empty one, a word, the placeholder
  // itself, eleven digits, and twelve characters of which the last is a letter; the last two show
  // that both length and content are checked.
  for (const std::string account : {"", "unknown", "${account_id}", "11112222333", "11112222333a"}) {
    SCOPED_TRACE("account id \"" + account + "\"");
    auto aws = account_scoped_services();
    auto session = aws->session("us-east-1");
    core::SharedReads reads;
    // Built directly because usage_in always passes ACCOUNT.
    const ReferenceMap map(*session, account, reads, table);
    const Usage db = map.usage("us-east-1", {.type = ResourceType::DATABASE, .id = "idle-db"});
    EXPECT_EQ(db.verdict(), Verdict::UNKNOWN);
    // One entry only: the RDS source was read, and the s3control source can't name a database. The
    // code in parentheses comes from the map itself, as no request was sent that AWS could have
    // answered.
    EXPECT_EQ(db.unread_texts(), std::vector<std::string>{"quicksight:ListDataSources (AccountIdUnknown)"});
    const Usage fn =
        map.usage("us-east-1", {.type = ResourceType::FUNCTION, .id = "redact", .arn = TRANSFORM_FN});
    EXPECT_EQ(fn.verdict(), Verdict::UNKNOWN);
    // The gap is reported under the source's own operation, although the listing before it would
    // have been the first request to go without the id.
    EXPECT_EQ(
        fn.unread_texts(),
        std::vector<std::string>{"s3control:GetAccessPointConfigurationForObjectLambda (AccountIdUnknown)"});
    // The source that needs no id is still read; the others ask nothing.
    EXPECT_EQ(aws->calls("rds", "DescribeDBClusters").size(), 1u);
    // The fake would have refused these requests with a 403, and the verdict would be UNKNOWN all
    // the same, so only the empty call lists prove that nothing was sent.
    EXPECT_TRUE(aws->calls("quicksight", "ListDataSources").empty());
    EXPECT_TRUE(aws->calls("s3control", "ListAccessPointsForObjectLambda").empty());
  }
}

}  // namespace
}  // namespace drossmark::references
