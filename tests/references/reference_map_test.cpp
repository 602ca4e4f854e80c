// The reference map on the recording fake, over a small table of its own: what each source's answer
// makes of a candidate (used, not used, unknown), which reads are made, and how often.
#include "drossmark/references/reference_map.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "drossmark/references/source_table.hpp"
#include "support/fake_aws.hpp"

namespace drossmark::references {
namespace {
using testing::FakeAws;

// The ARNs scripted as the account's own carry these same twelve digits. An ARN with other digits,
// such as 999988887777 in one case below, must not match a candidate even when the resource name
// is equal.
constexpr const char* ACCOUNT = "111122223333";

// Sources of each shape the runtime handles: plain lists, follows (one with the listing telling what
// its items name), a global source, a source offered in one region only, documents, S3 URIs, SSM images.
const char* const TABLE = R"({"generated_by": "test", "models": "test", "sources": [
  {"service": "autoscaling", "operation": "DescribeAutoScalingGroups", "iam_action": "autoscaling:DescribeAutoScalingGroups",
   "global": false, "home_region": null, "regions": null, "input": {}, "follows": null,
   "referrer": "AutoScalingGroups[].AutoScalingGroupName",
   "fields": [{"path": "AutoScalingGroups[].Instances[].InstanceId", "types": ["instance"], "kind": "id", "outcome": "owns"}]},
  {"service": "ec2", "operation": "DescribeAddresses", "iam_action": "ec2:DescribeAddresses",
   "global": false, "home_region": null, "regions": null, "input": {}, "follows": null,
   "referrer": "Addresses[].PublicIp",
   "fields": [{"path": "Addresses[].InstanceId", "types": ["instance"], "kind": "id", "outcome": "rides_along"}]},
  {"service": "elbv2", "operation": "DescribeTargetHealth", "iam_action": "elasticloadbalancing:DescribeTargetHealth",
   "global": false, "home_region": null, "regions": null, "input": {},
   "follows": {"operation": "DescribeTargetGroups", "items": "TargetGroups[]", "bind": {"TargetGroupArn": "TargetGroupArn"}},
   "referrer": "TargetGroups[].TargetGroupName",
   "fields": [{"path": "TargetHealthDescriptions[].Target.Id", "types": ["instance", "function"], "kind": "id", "outcome": "blocks"}]},
  {"service": "lambda", "operation": "ListEventSourceMappings", "iam_action": "lambda:ListEventSourceMappings",
   "global": false, "home_region": null, "regions": null, "input": {}, "follows": null,
   "referrer": "EventSourceMappings[].UUID",
   "fields": [{"path": "EventSourceMappings[].FunctionArn", "types": ["function"], "kind": "arn", "outcome": "blocks"},
              {"path": "EventSourceMappings[].EventSourceArn", "types": ["table"], "kind": "arn", "outcome": "blocks"}]},
  {"service": "events", "operation": "ListTargetsByRule", "iam_action": "events:ListTargetsByRule",
   "global": false, "home_region": null, "regions": null, "input": {},
   "follows": {"operation": "ListRules", "items": "Rules[]", "bind": {"Rule": "Name", "EventBusName": "EventBusName"}},
   "referrer": "Rules[].Arn",
   "fields": [{"path": "Targets[].Arn", "types": ["function", "log_group"], "kind": "arn", "outcome": "blocks"}]},
  {"service": "scheduler", "operation": "GetSchedule", "iam_action": "scheduler:GetSchedule",
   "global": false, "home_region": null, "regions": ["us-east-1", "eu-west-1"], "input": {},
   "follows": {"operation": "ListSchedules", "items": "Schedules[]", "bind": {"Name": "Name"},
               "names": [{"path": "Target.Arn", "kind": "arn"}]},
   "fields": [{"path": "Target.Arn", "types": ["function"], "kind": "arn", "outcome": "blocks"}]},
  {"service": "ec2", "operation": "DescribeLaunchTemplateVersions", "iam_action": "ec2:DescribeLaunchTemplateVersions",
   "global": false, "home_region": null, "regions": null, "input": {"Versions": ["$Latest"]}, "follows": null,
   "referrer": "LaunchTemplateVersions[].LaunchTemplateName",
   "fields": [{"path": "LaunchTemplateVersions[].LaunchTemplateData.ImageId", "types": ["image"], "kind": "ssm_image", "outcome": "blocks"},
              {"path": "LaunchTemplateVersions[].LaunchTemplateData.SecurityGroupIds[]", "types": ["security_group"], "kind": "id", "outcome": "blocks"}]},
  {"service": "ssm", "operation": "GetParameters", "iam_action": "ssm:GetParameters",
   "global": false, "home_region": null, "regions": null, "input": {}, "follows": null,
   "fields": [{"path": "Parameters[].Value", "types": ["image"], "kind": "id", "outcome": "blocks"}]},
  {"service": "ecs", "operation": "DescribeTaskDefinition", "iam_action": "ecs:DescribeTaskDefinition",
   "global": false, "home_region": null, "regions": null, "input": {},
   "follows": {"operation": "ListTaskDefinitionFamilies", "items": "families[]", "bind": {"taskDefinition": ""}, "input": {"status": "ACTIVE"}},
   "referrer": "taskDefinition.taskDefinitionArn",
   "fields": [{"path": "taskDefinition.containerDefinitions", "types": ["log_group", "secret", "image", "function"], "kind": "document", "outcome": "blocks"},
              {"path": "taskDefinition.containerDefinitions[].logConfiguration.options.awslogs-group", "types": ["log_group"], "kind": "name", "outcome": "blocks",
               "reason": "the tasks write their logs there"}]},
  {"service": "cloudfront", "operation": "ListDistributions", "iam_action": "cloudfront:ListDistributions",
   "global": true, "home_region": "us-east-1", "regions": null, "input": {}, "follows": null,
   "referrer": "DistributionList.Items[].ARN",
   "fields": [{"path": "DistributionList.Items[].DefaultCacheBehavior.LambdaFunctionAssociations.Items[].LambdaFunctionARN", "types": ["function"], "kind": "arn", "outcome": "blocks"},
              {"path": "DistributionList.Items[].Origins.Items[].DomainName", "types": ["bucket", "load_balancer"], "kind": "dns_name", "outcome": "blocks"}]},
  {"service": "iam", "operation": "GetAccountAuthorizationDetails", "iam_action": "iam:GetAccountAuthorizationDetails",
   "global": true, "home_region": "us-east-1", "regions": null, "input": {}, "follows": null,
   "referrer": "RoleDetailList[].Arn",
   "fields": [{"path": "RoleDetailList[].RolePolicyList[].PolicyDocument", "types": ["bucket", "table", "function"], "kind": "document", "outcome": "blocks"}]},
  {"service": "logs", "operation": "DescribeMetricFilters", "iam_action": "logs:DescribeMetricFilters",
   "global": false, "home_region": null, "regions": null, "input": {}, "follows": null,
   "referrer": "metricFilters[].filterName",
   "fields": [{"path": "metricFilters[].logGroupName", "types": ["log_group"], "kind": "name", "outcome": "blocks"}]},
  {"service": "mgn", "operation": "DescribeSourceServers", "iam_action": "mgn:DescribeSourceServers",
   "global": false, "home_region": null, "regions": null, "input": {}, "follows": null,
   "referrer": "items[].arn", "holds_nothing_codes": ["UninitializedAccountException"],
   "fields": [{"path": "items[].launchedInstance.ec2InstanceID", "types": ["instance"], "kind": "id", "outcome": "blocks"}]},
  {"service": "glue", "operation": "GetJobs", "iam_action": "glue:GetJobs",
   "global": false, "home_region": null, "regions": null, "input": {}, "follows": null,
   "referrer": "Jobs[].Name",
   "fields": [{"path": "Jobs[].Description", "types": ["function", "bucket"], "kind": "some_future_kind", "outcome": "blocks"}]},
  {"service": "s3", "operation": "GetBucketReplication", "iam_action": "s3:GetReplicationConfiguration",
   "global": true, "home_region": "us-east-1", "regions": null, "input": {},
   "follows": {"operation": "ListBuckets", "items": "Buckets[]", "bind": {"Bucket": "Name"}},
   "referrer": "Buckets[].Name", "absent_codes": ["ReplicationConfigurationNotFoundError"],
   "fields": [{"path": "ReplicationConfiguration.Rules[].Destination.Bucket", "types": ["bucket"], "kind": "arn", "outcome": "blocks"}]},
  {"service": "athena", "operation": "GetWorkGroup", "iam_action": "athena:GetWorkGroup",
   "global": false, "home_region": null, "regions": null, "input": {},
   "follows": {"operation": "ListWorkGroups", "items": "WorkGroups[]", "bind": {"WorkGroup": "Name"}},
   "referrer": "WorkGroups[].Name",
   "fields": [{"path": "WorkGroup.Configuration.ResultConfiguration.OutputLocation", "types": ["bucket"], "kind": "s3_uri", "outcome": "blocks"}]},
  {"service": "cloudformation", "operation": "ListStackResources", "iam_action": "cloudformation:ListStackResources",
   "global": false, "home_region": null, "regions": null, "input": {},
   "follows": {"operation": "ListStacks", "items": "StackSummaries[]", "bind": {"StackName": "StackName"}},
   "referrer": "StackSummaries[].StackName",
   "fields": [{"path": "StackResourceSummaries[].PhysicalResourceId", "types": ["function"], "kind": "id", "outcome": "owns",
               "when": {"ResourceType": ["AWS::Lambda::Function"]}}]}
]})";

// The JSON is parsed on the first call and the result is kept in a function static, so later maps
// share one table instead of parsing again. The table is const because tests build several maps
// over it, and a change made through one would show in the others.
std::shared_ptr<const SourceTable> test_table() {
  static auto table = std::make_shared<const SourceTable>(SourceTable::parse_text(TABLE));
  return table;
}

// Every source of the test table answers nothing (each test scripts its own answers on top with
// handle(), pages() or fail()).
std::shared_ptr<FakeAws> quiet_account() {
  // These answers have to be in place before a test adds its own, so callers take the account
  // first and script it afterwards. A source that follows a listing gets two entries, one for the
  // listing and one for the per-item read, so a test can override either alone.
  auto aws = std::make_shared<FakeAws>();
  aws->on("autoscaling", "DescribeAutoScalingGroups", {{"AutoScalingGroups", Json::array()}});
  aws->on("ec2", "DescribeAddresses", {{"Addresses", Json::array()}});
  aws->on("elbv2", "DescribeTargetGroups", {{"TargetGroups", Json::array()}});
  aws->on("elbv2", "DescribeTargetHealth", {{"TargetHealthDescriptions", Json::array()}});
  aws->on("lambda", "ListEventSourceMappings", {{"EventSourceMappings", Json::array()}});
  aws->on("events", "ListRules", {{"Rules", Json::array()}});
  aws->on("events", "ListTargetsByRule", {{"Targets", Json::array()}});
  aws->on("scheduler", "ListSchedules", {{"Schedules", Json::array()}});
  // A bare object stands for a per-item answer in which none of the source's field paths finds a
  // value. The read succeeds and names nothing, which is different from a failed read, which can
  // leave a candidate unknown.
  aws->on("scheduler", "GetSchedule", Json::object());
  aws->on("ec2", "DescribeLaunchTemplateVersions", {{"LaunchTemplateVersions", Json::array()}});
  aws->on("ssm", "GetParameters", {{"Parameters", Json::array()}, {"InvalidParameters", Json::array()}});
  aws->on("ecs", "ListTaskDefinitionFamilies", {{"families", Json::array()}});
  aws->on("ecs", "DescribeTaskDefinition", Json::object());
  aws->on("cloudfront", "ListDistributions", {{"DistributionList", {{"Items", Json::array()}}}});
  aws->on("s3", "ListBuckets", {{"Buckets", Json::array()}});
  aws->on("s3", "GetBucketReplication", Json::object());
  aws->on("athena", "ListWorkGroups", {{"WorkGroups", Json::array()}});
  aws->on("athena", "GetWorkGroup", Json::object());
  aws->on("cloudformation", "ListStacks", {{"StackSummaries", Json::array()}});
  aws->on("cloudformation", "ListStackResources", {{"StackResourceSummaries", Json::array()}});
  aws->on("iam", "GetAccountAuthorizationDetails", {{"RoleDetailList", Json::array()}});
  aws->on("logs", "DescribeMetricFilters", {{"metricFilters", Json::array()}});
  aws->on("mgn", "DescribeSourceServers", {{"items", Json::array()}});
  aws->on("glue", "GetJobs", {{"Jobs", Json::array()}});
  // s3control is no source of the table above, so these two answers are for reads made outside the
  // table. Empty listings keep such reads from adding a reference or a failure to a bucket's
  // verdict.
  aws->fallback("s3control", "ListAccessPoints", {{"AccessPointList", Json::array()}});
  aws->fallback("s3control", "ListMultiRegionAccessPoints", {{"AccessPoints", Json::array()}});
  return aws;
}

// A new SharedReads is made on each call, so no answer kept from an earlier call can hide what the
// fake is scripted to say now. The enabled regions are not set here; the test about other scanned
// regions builds its map by hand to set them.
Usage usage_in(FakeAws& aws, const std::string& region, const Candidate& c) {
  core::SharedReads reads;
  auto session = aws.session(region);
  return ReferenceMap(*session, ACCOUNT, reads, test_table()).usage(region, c);
}

// These helpers set only the type and the id and leave the traits empty. A function's id is its
// bare name: the region comes from the argument of usage(), and the account from the map, so both
// must be compared when an ARN is matched.
Candidate instance(const std::string& id) { return {.type = ResourceType::INSTANCE, .id = id}; }
Candidate function(const std::string& name) { return {.type = ResourceType::FUNCTION, .id = name}; }
Candidate image(const std::string& id) { return {.type = ResourceType::IMAGE, .id = id}; }
Candidate log_group(const std::string& name) { return {.type = ResourceType::LOG_GROUP, .id = name}; }
// The traits say what is already known of the bucket. The tests pass "unversioned", which rules
// the bucket out as a possible replication destination when some replication read has failed.
Candidate bucket(const std::string& name, std::vector<std::string> traits = {}) {
  return {.type = ResourceType::BUCKET, .id = name, .traits = std::move(traits)};
}

// Builds an ARN in the test's own account, for example
// arn:aws:lambda:us-east-1:111122223333:function:worker. Callers append ":live" or ":3" for an
// alias or a version, and pass another region to get a function that shares only its name with the
// candidate.
std::string fn_arn(const std::string& name, const std::string& region = "us-east-1") {
  return "arn:aws:lambda:" + region + ":" + ACCOUNT + ":function:" + name;
}

// A follow whose listing holds one item and whose per-item read answers `detail`.
void one_rule_targeting(FakeAws& aws, const std::string& target_arn) {
  aws.handle("events", "ListRules", [](const Json&, const std::string&) {
    return Json{{"Rules", {{{"Name", "nightly"}, {"Arn", "arn:aws:events:us-east-1:111122223333:rule/nightly"}}}}};
  });
  // The target ARN is captured by copy because the handler is kept by the fake and runs later,
  // during usage(), when the reference parameter of this helper may no longer refer to a living
  // string.
  aws.handle("events", "ListTargetsByRule", [target_arn](const Json& params, const std::string&) {
    // Checks the binding between the two reads: the Name of the listed rule has to arrive as the
    // Rule parameter of the per-item read. A wrong binding would otherwise go unnoticed, since
    // this handler answers the same targets for any rule.
    EXPECT_EQ(params.value("Rule", ""), "nightly");
    return Json{{"Targets", {{{"Id", "t1"}, {"Arn", target_arn}}}}};
  });
}

// Scripts one stack with one resource whose type the caller chooses. The table's field has a
// condition on ResourceType, so the same physical id counts with AWS::Lambda::Function and is
// passed over with any other type.
void stack_holding(FakeAws& aws, const std::string& type, const std::string& physical_id) {
  aws.handle("cloudformation", "ListStacks", [](const Json&, const std::string&) {
    return Json{{"StackSummaries", {{{"StackName", "app"}, {"StackStatus", "CREATE_COMPLETE"}}}}};
  });
  // Both strings are copied into the handler, as it runs after this helper has returned.
  aws.handle("cloudformation", "ListStackResources", [type, physical_id](const Json&, const std::string&) {
    return Json{{"StackResourceSummaries",
                 {{{"LogicalResourceId", "Thing"}, {"PhysicalResourceId", physical_id}, {"ResourceType", type}}}}};
  });
}

// One row of the verdict test: how to script the account, which candidate to ask about, and what
// must come back. The four lists default to empty, and an empty list is an expectation too: a row
// that leaves one out claims that nothing of that sort is reported.
struct Case {
  const char* name;
  // Runs on an account that already answers nothing everywhere, so a row only scripts the sources
  // it is about.
  std::function<void(FakeAws&)> script;
  Candidate candidate;
  Verdict verdict;
  // Texts of references whose field has the outcome "blocks", in the form "referrer
  // (service:operation field path)". The outcome in the table decides the list: "owns" goes to
  // owners and "rides_along" to riders.
  std::vector<std::string> blocking = {};
  std::vector<std::string> owners = {};
  std::vector<std::string> riders = {};
  // Texts of failed reads that could have named the candidate, in the form "service:operation
  // (error code)", followed by a detail when only some items failed or a parameter was not
  // resolved. A failure that cannot concern the candidate must not appear here.
  std::vector<std::string> unread = {};
};

TEST(ReferenceMap, GivesEachCandidateTheVerdictOfWhatTheSourcesAnswered) {
  const std::vector<Case> cases = {
      {"an instance a group manages is owned by the group",
       [](FakeAws& aws) {
         // The field path crosses two arrays, groups and their instances, while the referrer path
         // crosses only the first. The name told must therefore be that of the group holding the
         // matched instance. The outcome is "owns", so the text is expected among the owners and
         // the blocking list stays empty.
         aws.handle("autoscaling", "DescribeAutoScalingGroups", [](const Json&, const std::string&) {
           return Json{{"AutoScalingGroups",
                        {{{"AutoScalingGroupName", "web"},
                          {"Instances", {{{"InstanceId", "i-0aaa"}, {"LaunchConfigurationName", "lc"}}}}}}}};
         });
       },
       instance("i-0aaa"), Verdict::USED, {},
       {"web (autoscaling:DescribeAutoScalingGroups AutoScalingGroups[].Instances[].InstanceId)"}},
      {"an instance behind a target group is blocked by the group",
       [](FakeAws& aws) {
         // The target health answer holds no group name. The referrer path of this source points
         // into the listing, so "api" has to be carried over from the listed item to the reference
         // found in the per-item answer.
         aws.handle("elbv2", "DescribeTargetGroups", [](const Json&, const std::string&) {
           return Json{{"TargetGroups", {{{"TargetGroupName", "api"}, {"TargetGroupArn", "arn:tg/api"}}}}};
         });
         aws.handle("elbv2", "DescribeTargetHealth", [](const Json& p, const std::string&) {
           // The ARN of the listed group must be bound into the per-item request, or the health of
           // the wrong group would be read.
           EXPECT_EQ(p.value("TargetGroupArn", ""), "arn:tg/api");
           return Json{{"TargetHealthDescriptions", {{{"Target", {{"Id", "i-0bbb"}, {"Port", 80}}}}}}};
         });
       },
       instance("i-0bbb"), Verdict::USED,
       {"api (elbv2:DescribeTargetHealth TargetHealthDescriptions[].Target.Id)"}},
      {"an Elastic IP rides along: the instance stays not used, the address is told",
       [](FakeAws& aws) {
         // A reference that rides along is reported but does not count as use: the verdict stays
         // NOT_USED while the address is still listed among the riders. A change that counted
         // every reference as use would fail here.
         aws.handle("ec2", "DescribeAddresses", [](const Json&, const std::string&) {
           return Json{{"Addresses", {{{"InstanceId", "i-0ccc"}, {"PublicIp", "203.0.113.7"}}}}};
         });
       },
       instance("i-0ccc"), Verdict::NOT_USED, {}, {},
       {"203.0.113.7 (ec2:DescribeAddresses Addresses[].InstanceId)"}},
      {"nothing names the instance and every source was read", [](FakeAws&) {}, instance("i-0ddd"),
       Verdict::NOT_USED},
      {"a failed source of a type it could name makes it unknown",
       [](FakeAws& aws) { aws.fail("autoscaling", "DescribeAutoScalingGroups", "AccessDenied"); },
       instance("i-0eee"), Verdict::UNKNOWN, {}, {}, {},
       {"autoscaling:DescribeAutoScalingGroups (AccessDenied)"}},
      {"a failed source of a type it could not name decides nothing",
       [](FakeAws& aws) { aws.fail("autoscaling", "DescribeAutoScalingGroups", "AccessDenied"); },
       function("idle-fn"), Verdict::NOT_USED},
      {"a failed listing of a follow is named by the listing",
       [](FakeAws& aws) { aws.fail("events", "ListRules", "AccessDeniedException"); }, function("idle-fn"),
       Verdict::UNKNOWN, {}, {}, {}, {"events:ListRules (AccessDeniedException)"}},
      {"a function ARN with an alias qualifier names the function",
       [](FakeAws& aws) {
         // The ARN ends in "function:worker:live". The qualifier after the name has to be set
         // aside before comparing, so that "worker" matches.
         aws.handle("lambda", "ListEventSourceMappings", [](const Json&, const std::string&) {
           return Json{{"EventSourceMappings", {{{"UUID", "u-1"}, {"FunctionArn", fn_arn("worker") + ":live"}}}}};
         });
       },
       function("worker"), Verdict::USED,
       {"u-1 (lambda:ListEventSourceMappings EventSourceMappings[].FunctionArn)"}},
      {"a function whose name is the start of another's is not named by it",
       [](FakeAws& aws) {
         // Here the name part is "worker-2". Comparing by prefix would let it match "worker", so
         // names must be compared whole.
         aws.handle("lambda", "ListEventSourceMappings", [](const Json&, const std::string&) {
           return Json{{"EventSourceMappings", {{{"UUID", "u-1"}, {"FunctionArn", fn_arn("worker-2")}}}}};
         });
       },
       function("worker"), Verdict::NOT_USED},
      {"a log group ARN ending \":*\" names the group",
       [](FakeAws& aws) {
         // The log group name itself contains slashes, and the ARN adds ":*" behind it. Only that
         // ending may be dropped: "/aws/events/audit" has to remain complete to match the
         // candidate.
         one_rule_targeting(aws, "arn:aws:logs:us-east-1:111122223333:log-group:/aws/events/audit:*");
       },
       log_group("/aws/events/audit"), Verdict::USED,
       {"arn:aws:events:us-east-1:111122223333:rule/nightly (events:ListTargetsByRule Targets[].Arn)"}},
      {"another account's function of the same name is not this one",
       [](FakeAws& aws) { one_rule_targeting(aws, "arn:aws:lambda:us-east-1:999988887777:function:worker"); },
       function("worker"), Verdict::NOT_USED},
      {"a stream ARN names its table",
       [](FakeAws& aws) {
         // The resource part is "table/orders/stream/" and a timestamp, and the table is the piece
         // after "table/". The timestamp holds colons of its own, so what follows the name must
         // not disturb finding it. The mapping also names function "f", which says nothing about a
         // table.
         aws.handle("lambda", "ListEventSourceMappings", [](const Json&, const std::string&) {
           return Json{{"EventSourceMappings",
                        {{{"UUID", "u-2"},
                          {"FunctionArn", fn_arn("f")},
                          {"EventSourceArn",
                           "arn:aws:dynamodb:us-east-1:111122223333:table/orders/stream/2024-01-01T00:00:00.000"}}}}};
         });
       },
       Candidate{.type = ResourceType::TABLE, .id = "orders"}, Verdict::USED,
       {"u-2 (lambda:ListEventSourceMappings EventSourceMappings[].EventSourceArn)"}},
      {"a container definition naming the log group its logs go to uses it",
       [](FakeAws& aws) {
         // Two fields of the same source match here: the container definitions searched as a
         // document, and the exact path of the log group option. A referrer is told once per
         // field, so two texts are expected, in the order in which the table lists the fields.
         aws.handle("ecs", "ListTaskDefinitionFamilies", [](const Json&, const std::string&) {
           return Json{{"families", {"web"}}};
         });
         aws.handle("ecs", "DescribeTaskDefinition", [](const Json& p, const std::string&) {
           // The items of this listing are plain strings, not objects, so the family name itself
           // must arrive as the request parameter.
           EXPECT_EQ(p.value("taskDefinition", ""), "web");
           return Json{{"taskDefinition",
                        {{"taskDefinitionArn", "arn:aws:ecs:us-east-1:111122223333:task-definition/web:7"},
                         {"containerDefinitions",
                          {{{"name", "app"},
                            {"logConfiguration",
                             {{"logDriver", "awslogs"}, {"options", {{"awslogs-group", "/ecs/web"}}}}}}}}}}};
         });
       },
       log_group("/ecs/web"), Verdict::USED,
       {"arn:aws:ecs:us-east-1:111122223333:task-definition/web:7 (ecs:DescribeTaskDefinition "
        "taskDefinition.containerDefinitions)",
        "arn:aws:ecs:us-east-1:111122223333:task-definition/web:7 (ecs:DescribeTaskDefinition "
        "taskDefinition.containerDefinitions[].logConfiguration.options.awslogs-group)"}},
      {"a document naming a longer name does not name the shorter one",
       [](FakeAws& aws) {
         aws.handle("ecs", "ListTaskDefinitionFamilies", [](const Json&, const std::string&) {
           return Json{{"families", {"web"}}};
         });
         // The document holds "/ecs/web-2", which contains the candidate "/ecs/web" as its
         // beginning. A search in a document must check where the name ends, because the plain
         // substring is present. The same value is also reached by the name field, which compares
         // it whole.
         aws.handle("ecs", "DescribeTaskDefinition", [](const Json&, const std::string&) {
           return Json{{"taskDefinition",
                        {{"containerDefinitions", {{{"options", {{"awslogs-group", "/ecs/web-2"}}}}}}}}};
         });
       },
       log_group("/ecs/web"), Verdict::NOT_USED},
      {"an id that is the start of another id is not named by it",
       [](FakeAws& aws) {
         // "ami-12" begins with "ami-1", so ids too have to be compared whole. A prefix match
         // would keep an unused image forever as used.
         aws.handle("ec2", "DescribeLaunchTemplateVersions", [](const Json&, const std::string&) {
           return Json{{"LaunchTemplateVersions",
                        {{{"LaunchTemplateName", "lt"}, {"LaunchTemplateData", {{"ImageId", "ami-12"}}}}}}};
         });
       },
       image("ami-1"), Verdict::NOT_USED},
      {"an image a launch template takes from an own SSM parameter is used",
       [](FakeAws& aws) {
         // The launch template gives a parameter reference instead of an image id, so a second
         // read is needed before anything can be compared. The value found, ami-0abc, is then
         // credited to the launch template "lt" and its ImageId field, not to the parameter.
         aws.handle("ec2", "DescribeLaunchTemplateVersions", [](const Json&, const std::string&) {
           return Json{{"LaunchTemplateVersions",
                        {{{"LaunchTemplateName", "lt"}, {"LaunchTemplateData", {{"ImageId", "resolve:ssm:/golden/web"}}}}}}};
         });
         aws.handle("ssm", "GetParameters", [](const Json& p, const std::string&) {
           // The request must carry the bare parameter name: "resolve:ssm:/golden/web" becomes
           // "/golden/web", and nothing else is asked for.
           EXPECT_EQ(p["Names"], Json::array({"/golden/web"}));
           return Json{{"Parameters", {{{"Name", "/golden/web"}, {"Value", "ami-0abc"}}}}};
         });
       },
       image("ami-0abc"), Verdict::USED,
       {"lt (ec2:DescribeLaunchTemplateVersions LaunchTemplateVersions[].LaunchTemplateData.ImageId)"}},
      {"an own parameter that cannot be resolved makes own images unknown",
       [](FakeAws& aws) {
         // The template was read, but what it points to is not known, so any own image might be
         // the one. The verdict has to be UNKNOWN, and the text names both the failed read and the
         // parameter that was left open.
         aws.handle("ec2", "DescribeLaunchTemplateVersions", [](const Json&, const std::string&) {
           return Json{{"LaunchTemplateVersions",
                        {{{"LaunchTemplateName", "lt"}, {"LaunchTemplateData", {{"ImageId", "resolve:ssm:/golden/web"}}}}}}};
         });
         aws.fail("ssm", "GetParameters", "AccessDeniedException");
       },
       image("ami-0abc"), Verdict::UNKNOWN, {}, {}, {},
       {"ssm:GetParameters (AccessDeniedException): the SSM parameters /golden/web could not be resolved"}},
      {"AWS's public image parameter never names an own image, read or not",
       [](FakeAws& aws) {
         // Parameters below /aws/service/ are published by AWS and hold AWS's images, so none of
         // the account's own can be behind one. The failure scripted for GetParameters must
         // therefore not turn the verdict into UNKNOWN, as it does for /golden/web in the row
         // before.
         aws.handle("ec2", "DescribeLaunchTemplateVersions", [](const Json&, const std::string&) {
           return Json{{"LaunchTemplateVersions",
                        {{{"LaunchTemplateName", "lt"},
                          {"LaunchTemplateData",
                           {{"ImageId", "resolve:ssm:/aws/service/ami-amazon-linux-latest/al2023-ami-kernel-default-x86_64"}}}}}}};
         });
         aws.fail("ssm", "GetParameters", "AccessDeniedException");
       },
       image("ami-0abc"), Verdict::NOT_USED},
      {"an Athena result location names its bucket",
       [](FakeAws& aws) {
         aws.handle("athena", "ListWorkGroups", [](const Json&, const std::string&) {
           return Json{{"WorkGroups", {{{"Name", "primary"}}}}};
         });
         aws.handle("athena", "GetWorkGroup", [](const Json&, const std::string&) {
           return Json{{"WorkGroup",
                        {{"Configuration", {{"ResultConfiguration", {{"OutputLocation", "s3://query-results/athena/"}}}}}}}};
         });
       },
       bucket("query-results"), Verdict::USED,
       {"primary (athena:GetWorkGroup WorkGroup.Configuration.ResultConfiguration.OutputLocation)"}},
      {"a bucket's replication read refused to the role: another bucket could name it as destination",
       [](FakeAws& aws) {
         // The candidate is not among the listed buckets, yet the refusals concern it: either
         // unread replication rule could point at it. The table gives no "names" for this listing,
         // so the failed items cannot be narrowed down. With both reads refused, the text counts 2
         // of 2 and blames no single bucket.
         aws.handle("s3", "ListBuckets", [](const Json&, const std::string&) {
           return Json{{"Buckets", {{{"Name", "locked"}}, {{"Name", "open"}}}}};
         });
         aws.fail("s3", "GetBucketReplication", "AccessDenied");
       },
       bucket("empty-one"), Verdict::UNKNOWN, {}, {}, {},
       {"s3:GetBucketReplication (AccessDenied): not read for 2 of 2 items of s3:ListBuckets (locked, open), and the "
        "listing does not say what they name"}},
      {"one bucket refusing its own read (the role reads the others) is told as the bucket's refusal",
       [](FakeAws& aws) {
         aws.handle("s3", "ListBuckets", [](const Json&, const std::string&) {
           return Json{{"Buckets", {{{"Name", "locked"}}, {{"Name", "open"}}}}};
         });
         // The return type is spelled out because both paths throw: with no return statement, it
         // would be deduced as void and not as Json.
         aws.handle("s3", "GetBucketReplication", [](const Json& p, const std::string&) -> Json {
           if (p.value("Bucket", "") == "locked") throw aws::ServiceError("AccessDenied", "no", 403);
           // This code is among the source's absent codes, so it counts as a successful answer
           // saying that no replication is set. That success for "open" shows the role has the
           // permission, which is why the refusal of "locked" is laid to that bucket's own policy.
           throw aws::ServiceError("ReplicationConfigurationNotFoundError", "none", 404);
         });
       },
       bucket("empty-one"), Verdict::UNKNOWN, {}, {}, {},
       {"s3:GetBucketReplication (AccessDenied): refused by the resource's own policy: locked (1 item(s) of "
        "s3:ListBuckets); the role may read the others"}},
      {"... and the refusing bucket is told as refusing, not the role as lacking the action",
       [](FakeAws& aws) {
         aws.handle("s3", "ListBuckets", [](const Json&, const std::string&) {
           return Json{{"Buckets", {{{"Name", "locked"}}, {{"Name", "open"}}}}};
         });
         // The answers are the same as in the row before, but now the candidate is the refusing
         // bucket itself. The expected text is the same as well: the wording depends on which
         // reads were refused, not on which bucket is asked about.
         aws.handle("s3", "GetBucketReplication", [](const Json& p, const std::string&) -> Json {
           if (p.value("Bucket", "") == "locked") throw aws::ServiceError("AccessDenied", "no", 403);
           throw aws::ServiceError("ReplicationConfigurationNotFoundError", "none", 404);
         });
       },
       bucket("locked"), Verdict::UNKNOWN, {}, {}, {},
       {"s3:GetBucketReplication (AccessDenied): refused by the resource's own policy: locked (1 item(s) of "
        "s3:ListBuckets); the role may read the others"}},
      {"... but an unversioned bucket is no replication destination",
       [](FakeAws& aws) {
         // The failed read can only hide a replication destination, and S3 requires versioning on
         // a destination bucket. With the trait set, the failure cannot concern this candidate, so
         // it is left out of the unread list as well.
         aws.handle("s3", "ListBuckets", [](const Json&, const std::string&) {
           return Json{{"Buckets", {{{"Name", "locked"}}}}};
         });
         aws.fail("s3", "GetBucketReplication", "AccessDenied");
       },
       bucket("empty-one", {"unversioned"}), Verdict::NOT_USED},
      {"a replication destination ARN names the bucket",
       [](FakeAws& aws) {
         aws.handle("s3", "ListBuckets", [](const Json&, const std::string&) {
           return Json{{"Buckets", {{{"Name", "source"}}}}};
         });
         // The candidate has the "unversioned" trait and is still USED. The trait only discounts
         // what a failed read might have said; a rule that was read and names the bucket counts as
         // it stands. An S3 bucket ARN has empty region and account parts, so the match rests on
         // the name.
         aws.handle("s3", "GetBucketReplication", [](const Json&, const std::string&) {
           return Json{{"ReplicationConfiguration",
                        {{"Rules", {{{"Destination", {{"Bucket", "arn:aws:s3:::replica"}}}}}}}}};
         });
       },
       bucket("replica", {"unversioned"}), Verdict::USED,
       {"source (s3:GetBucketReplication ReplicationConfiguration.Rules[].Destination.Bucket)"}},
      {"a function named like a container is not what the container runs",
       [](FakeAws& aws) {
         aws.handle("ecs", "ListTaskDefinitionFamilies", [](const Json&, const std::string&) {
           return Json{{"families", {"web"}}};
         });
         // The definitions are searched as a document for functions too, and the bare word "app"
         // occurs both as the container's name and in its command. A bare word there must not
         // count as naming a function, or any common word would keep a function in use.
         aws.handle("ecs", "DescribeTaskDefinition", [](const Json&, const std::string&) {
           return Json{{"taskDefinition",
                        {{"containerDefinitions", {{{"name", "app"}, {"command", {"app", "worker"}}}}}}}};
         });
       },
       function("app"), Verdict::NOT_USED},
      {"a log group named like a container is not the one its logs go to",
       [](FakeAws& aws) {
         aws.handle("ecs", "ListTaskDefinitionFamilies", [](const Json&, const std::string&) {
           return Json{{"families", {"web"}}};
         });
         // The word "worker" is a container name, while the group the logs go to is "/ecs/web".
         // Where a word stands in the document matters: the value of awslogs-group names a log
         // group, the container's name does not.
         aws.handle("ecs", "DescribeTaskDefinition", [](const Json&, const std::string&) {
           return Json{{"taskDefinition",
                        {{"containerDefinitions",
                          {{{"name", "worker"}, {"logConfiguration", {{"options", {{"awslogs-group", "/ecs/web"}}}}}}}}}}};
         });
       },
       log_group("worker"), Verdict::NOT_USED},
      {"a CloudFront origin names a bucket by its S3 host, whatever its case",
       [](FakeAws& aws) {
         // Host names ignore case while the bucket name is lower case, so
         // "MySite.s3.amazonaws.com" has to be lowered and then cut at the S3 host ending to give
         // "mysite". The field also accepts load balancers, so the ending decides which type of
         // resource is meant.
         aws.handle("cloudfront", "ListDistributions", [](const Json&, const std::string&) {
           return Json{{"DistributionList",
                        {{"Items",
                          {{{"ARN", "arn:aws:cloudfront::111122223333:distribution/E1"},
                            {"Origins", {{"Items", {{{"DomainName", "MySite.s3.amazonaws.com"}}}}}}}}}}}};
         });
       },
       bucket("mysite"), Verdict::USED,
       {"arn:aws:cloudfront::111122223333:distribution/E1 (cloudfront:ListDistributions "
        "DistributionList.Items[].Origins.Items[].DomainName)"}},
      {"a role's policy, as IAM answers it percent-encoded, names the bucket it writes to",
       [](FakeAws& aws) {
         aws.handle("iam", "GetAccountAuthorizationDetails", [](const Json&, const std::string&) {
           return Json{{"RoleDetailList",
                        {{{"Arn", "arn:aws:iam::111122223333:role/exporter"},
                          {"RolePolicyList",
                           {{{"PolicyName", "write"},
                             {"PolicyDocument",
                              "%7B%22Statement%22%3A%5B%7B%22Action%22%3A%22s3%3APutObject%22%2C%22Resource%22%3A%22"
                              "arn%3Aaws%3As3%3A%3A%3Aexports%2F%2A%22%7D%5D%7D"}}}}}}}};
         });
       },
       bucket("exports"), Verdict::USED,
       {"arn:aws:iam::111122223333:role/exporter (iam:GetAccountAuthorizationDetails "
        "RoleDetailList[].RolePolicyList[].PolicyDocument)"}},
      {"a service never set up in the region holds nothing: no failure",
       [](FakeAws& aws) {
         // The table lists this code under the source's "holds_nothing_codes", so the error is
         // taken as an empty answer: no servers, no unread entry. The list belongs to one source;
         // the next row shows that a code not listed for its source stays a failure.
         aws.fail("mgn", "DescribeSourceServers", "UninitializedAccountException", "Account not initialized", 400);
       },
       instance("i-0fff"), Verdict::NOT_USED},
      {"... but a service that does not document the answer gets no such belief",
       [](FakeAws& aws) { aws.fail("events", "ListRules", "SubscriptionRequiredException"); }, function("idle-fn"),
       Verdict::UNKNOWN, {}, {}, {}, {"events:ListRules (SubscriptionRequiredException)"}},
      {"a field of a kind this build does not know is free text: a word in it is no name",
       [](FakeAws& aws) {
         // A field whose kind is not recognised must still load and be read, but with caution:
         // "calls app" holds the bare word, which could mean anything, so no reference follows
         // from it.
         aws.handle("glue", "GetJobs", [](const Json&, const std::string&) {
           return Json{{"Jobs", {{{"Name", "nightly"}, {"Description", "calls app"}}}}};
         });
       },
       function("app"), Verdict::NOT_USED},
      {"... but an ARN in it names the function",
       [](FakeAws& aws) {
         // An ARN is specific enough to count even in free text. The sentence's closing full stop
         // directly follows the name, so "function:app." has to give "app" and not "app.".
         aws.handle("glue", "GetJobs", [](const Json&, const std::string&) {
           return Json{{"Jobs", {{{"Name", "nightly"}, {"Description", "calls " + fn_arn("app") + "."}}}}};
         });
       },
       function("app"), Verdict::USED, {"nightly (glue:GetJobs Jobs[].Description)"}},
      {"a metric filter named like the log group it reads uses the group",
       [](FakeAws& aws) {
         // The filter and its log group have the same name, so the referrer told equals the
         // candidate's id. This must not be mistaken for a resource naming itself and dropped: the
         // reference comes from logGroupName, and the filter is a thing of its own.
         aws.handle("logs", "DescribeMetricFilters", [](const Json&, const std::string&) {
           return Json{{"metricFilters", {{{"filterName", "/app/errors"}, {"logGroupName", "/app/errors"}}}}};
         });
       },
       log_group("/app/errors"), Verdict::USED,
       {"/app/errors (logs:DescribeMetricFilters metricFilters[].logGroupName)"}},
      {"a parameter the answer does not resolve leaves own images unknown",
       [](FakeAws& aws) {
         aws.handle("ec2", "DescribeLaunchTemplateVersions", [](const Json&, const std::string&) {
           return Json{{"LaunchTemplateVersions",
                        {{{"LaunchTemplateName", "lt"}, {"LaunchTemplateData", {{"ImageId", "resolve:ssm:/golden/gone"}}}}}}};
         });
         // The call itself succeeds here. The parameter comes back under InvalidParameters with no
         // value, so the template's image is as little known as after a refusal. The text shows
         // InvalidParameters in the place where an error code would stand.
         aws.handle("ssm", "GetParameters", [](const Json&, const std::string&) {
           return Json{{"Parameters", Json::array()}, {"InvalidParameters", {"/golden/gone"}}};
         });
       },
       image("ami-0abc"), Verdict::UNKNOWN, {}, {}, {},
       {"ssm:GetParameters (InvalidParameters): the SSM parameters /golden/gone could not be resolved"}},
      {"a stack owns the function it made",
       [](FakeAws& aws) { stack_holding(aws, "AWS::Lambda::Function", "worker"); }, function("worker"),
       Verdict::USED, {}, {"app (cloudformation:ListStackResources StackResourceSummaries[].PhysicalResourceId)"}},
      {"... but not a function that only shares its name with another kind of resource of the stack",
       [](FakeAws& aws) { stack_holding(aws, "AWS::ECS::Service", "worker"); }, function("worker"),
       Verdict::NOT_USED},
  };
  // Each row gets an account of its own, so a script cannot leak into the next row. The trace puts
  // the row's name into any failure message, without which a failed comparison would not say which
  // row it belongs to.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = quiet_account();
    c.script(*aws);
    const Usage u = usage_in(*aws, "us-east-1", c.candidate);
    EXPECT_EQ(u.verdict(), c.verdict);
    // The four lists are compared whole and in order, so an extra reference or an extra failure
    // breaks the row just as a missing one does.
    EXPECT_EQ(u.blocking_texts(), c.blocking);
    EXPECT_EQ(u.owner_texts(), c.owners);
    EXPECT_EQ(u.rider_texts(), c.riders);
    EXPECT_EQ(u.unread_texts(), c.unread);
  }
}

TEST(ReferenceMap, ASourceNotOfferedInTheRegionIsNotReadAndNamesNothing) {
  auto aws = quiet_account();
  // The table offers the scheduler source only in us-east-1 and eu-west-1. The listing is made to
  // fail so that an attempt in another region would show up as an unread source and not pass as an
  // empty answer.
  aws->fail("scheduler", "ListSchedules", "UnrecognizedClientException");
  const Usage there = usage_in(*aws, "ap-southeast-4", function("idle-fn"));
  EXPECT_EQ(there.verdict(), Verdict::NOT_USED);
  // Has to be checked before the second usage below, which does read the listing on this same fake
  // and would add a call to the record.
  EXPECT_TRUE(aws->calls("scheduler", "ListSchedules").empty());
  // Where it is offered, its failure counts.
  const Usage offered = usage_in(*aws, "eu-west-1", function("idle-fn"));
  EXPECT_EQ(offered.unread_texts(), std::vector<std::string>{"scheduler:ListSchedules (UnrecognizedClientException)"});
}

TEST(ReferenceMap, AFailedItemMakesUnknownOnlyWhatItsListingSaysItNames) {
  auto aws = quiet_account();
  // For this source the table says, under "names", where the listing already shows each schedule's
  // target. A failed per-item read can then be tied to the one function that its item names,
  // instead of casting doubt on every function.
  aws->handle("scheduler", "ListSchedules", [](const Json&, const std::string&) {
    return Json{{"Schedules",
                 {{{"Name", "nightly"}, {"Target", {{"Arn", fn_arn("reporter")}}}},
                  {{"Name", "hourly"}, {"Target", {{"Arn", fn_arn("poller")}}}}}}};
  });
  aws->handle("scheduler", "GetSchedule", [](const Json& p, const std::string&) -> Json {
    if (p.value("Name", "") == "nightly") throw aws::ServiceError("AccessDeniedException", "no", 403);
    // The schedule's ARN is in the answer, but the table gives this source no referrer path. The
    // reference is therefore expected to carry the listed item's name, "hourly".
    return {{"Arn", "arn:aws:scheduler:us-east-1:111122223333:schedule/default/hourly"},
            {"Target", {{"Arn", fn_arn("poller")}}}};
  });
  core::SharedReads reads;
  auto session = aws->session();
  ReferenceMap map(*session, ACCOUNT, reads, test_table());
  // The candidates are judged in one call, and the results come back in the order given, which the
  // indexes below rely on.
  const auto usages = map.usage("us-east-1", {function("reporter"), function("poller"), function("idle-fn")});
  EXPECT_EQ(usages[0].verdict(), Verdict::UNKNOWN);
  // Only "nightly" failed, and its listing entry names "reporter". So the count is one item, and
  // the failed item is given in brackets.
  EXPECT_EQ(usages[0].unread_texts(),
            std::vector<std::string>{"scheduler:GetSchedule (AccessDeniedException): not read for 1 item(s) of "
                                     "scheduler:ListSchedules that name the resource (nightly)"});
  EXPECT_EQ(usages[1].verdict(), Verdict::USED);
  EXPECT_EQ(usages[1].blocking_texts(),
            std::vector<std::string>{"hourly (scheduler:GetSchedule Target.Arn)"});  // the followed item's name
  // No listed schedule names "idle-fn", neither the one read nor the one refused, so the failure
  // does not concern it and is no reason for UNKNOWN.
  EXPECT_EQ(usages[2].verdict(), Verdict::NOT_USED);
}

// AWS's limits on per-item reads (subscription filters, function policies) throttle a large account. The
// client retries at AWS's pace; a read still throttled when its time runs out is a failed look-up of its
// own item: what that item's document could name stays unknown (a bucket it could replicate to), and
// candidates of types it cannot name are judged on what was read.
TEST(ReferenceMap, AThrottledItemLeavesUnknownWhatItCouldName) {
  auto aws = quiet_account();
  aws->handle("s3", "ListBuckets", [](const Json&, const std::string&) {
    return Json{{"Buckets", {{{"Name", "busy"}}, {{"Name", "calm"}}}}};
  });
  aws->handle("s3", "GetBucketReplication", [](const Json& p, const std::string&) -> Json {
    // SlowDown is no refusal, so although "calm" answers, the text expected below speaks of a read
    // not made and not of a resource's own policy. Compare AccessDenied in the same position in
    // the next test.
    if (p.value("Bucket", "") == "busy") throw aws::ServiceError("SlowDown", "reduce your request rate", 503);
    return Json::object();
  });
  core::SharedReads reads;
  auto session = aws->session();
  ReferenceMap map(*session, ACCOUNT, reads, test_table());
  const auto usages = map.usage("us-east-1", {bucket("busy"), bucket("calm"), bucket("never-versioned", {"unversioned"}),
                                              function("worker")});
  // "calm" is unknown as well, although its own replication was read without trouble. The question
  // is whether the unread rules of "busy" point at a bucket, and they could point at either.
  for (std::size_t i : {0u, 1u}) {
    EXPECT_EQ(usages[i].verdict(), Verdict::UNKNOWN) << i;
    EXPECT_EQ(usages[i].unread_texts(),
              std::vector<std::string>{"s3:GetBucketReplication (SlowDown): not read for 1 of 2 items of s3:ListBuckets "
                                       "(busy), and the listing does not say what they name"})
        << i;
  }
  // Replication needs versioning on its destination; a function is no bucket.
  EXPECT_EQ(usages[2].verdict(), Verdict::NOT_USED);
  EXPECT_EQ(usages[3].verdict(), Verdict::NOT_USED);
}

TEST(ReferenceMap, ARefusingResourceIsToldByName) {
  auto aws = quiet_account();
  aws->handle("s3", "ListBuckets", [](const Json&, const std::string&) {
    return Json{{"Buckets", {{{"Name", "vault"}}, {{"Name", "open"}}}}};
  });
  aws->handle("s3", "GetBucketReplication", [](const Json& p, const std::string&) -> Json {
    // "vault" refuses while "open" answers with an empty object. One item answered is enough to
    // show that the role has the action, so the refusal is put down to the resource.
    if (p.value("Bucket", "") == "vault") throw aws::ServiceError("AccessDenied", "explicit deny", 403);
    return Json::object();
  });
  const Usage u = usage_in(*aws, "us-east-1", bucket("vault"));
  // Stops the test if the count is wrong, since the next line indexes the first entry.
  ASSERT_EQ(u.unread.size(), 1u);
  EXPECT_EQ(u.unread[0].detail, std::string(REFUSED_DETAIL) + " vault (1 item(s) of s3:ListBuckets); the role may read the others");
  // Refused to the role (no bucket answers): no resource is named as refusing.
  auto denied = quiet_account();
  denied->handle("s3", "ListBuckets", [](const Json&, const std::string&) {
    return Json{{"Buckets", {{{"Name", "vault"}}, {{"Name", "open"}}}}};
  });
  denied->fail("s3", "GetBucketReplication", "AccessDenied");
  const Usage d = usage_in(*denied, "us-east-1", bucket("vault"));
  ASSERT_EQ(d.unread.size(), 1u);
  // Compares by absence only: when both buckets are refused, the detail may say what was not read,
  // but must not use the wording that blames a resource's policy.
  EXPECT_EQ(d.unread[0].detail.find(REFUSED_DETAIL), std::string::npos);
}

// A bucket (one namespace for every region) and what is named by ARN may be used from any region: the
// scan's other regions are read too, by what carries the region, not by a bare name.
TEST(ReferenceMap, OtherScannedRegionsAreReadForWhatIsUsedAcrossRegions) {
  auto aws = quiet_account();
  // The handler is given the region it is asked in, so the work group exists in eu-west-1 alone.
  // The bucket can be found used only if that region is read while the question is about
  // us-east-1.
  aws->handle("athena", "ListWorkGroups", [](const Json&, const std::string& region) {
    return region == "eu-west-1" ? Json{{"WorkGroups", {{{"Name", "reports"}}}}} : Json{{"WorkGroups", Json::array()}};
  });
  aws->handle("athena", "GetWorkGroup", [](const Json&, const std::string&) {
    return Json{{"WorkGroup", {{"Configuration", {{"ResultConfiguration", {{"OutputLocation", "s3://results/q/"}}}}}}}};
  });
  aws->handle("lambda", "ListEventSourceMappings", [](const Json&, const std::string& region) {
    if (region != "eu-west-1") return Json{{"EventSourceMappings", Json::array()}};
    // Both mappings live in eu-west-1, but their ARNs carry different regions. "far-fn" belongs to
    // us-east-1 and is used across regions; "near-fn" belongs to eu-west-1 and must not be
    // credited to a function of that name elsewhere.
    return Json{{"EventSourceMappings",
                 {{{"UUID", "u-far"}, {"FunctionArn", fn_arn("far-fn", "us-east-1")}},
                  {{"UUID", "u-near"}, {"FunctionArn", fn_arn("near-fn", "eu-west-1")}}}}};
  });
  const std::vector<std::string> regions = {"us-east-1", "eu-west-1"};
  auto session = aws->session();
  {
    core::SharedReads reads;
    ReferenceMap map(*session, ACCOUNT, reads, test_table());
    // The regions are stored with the shared reads, not with the map, and have to be set before
    // usage() is asked. Without them the map would have no list of other regions to read.
    set_enabled_regions(reads, regions);
    const Usage b = map.usage("us-east-1", bucket("results"));
    EXPECT_EQ(b.verdict(), Verdict::USED);
    EXPECT_EQ(b.blocking_texts(), std::vector<std::string>{"reports (athena:GetWorkGroup "
                                                           "WorkGroup.Configuration.ResultConfiguration.OutputLocation)"});
    EXPECT_EQ(map.usage("us-east-1", function("far-fn")).verdict(), Verdict::USED);
    // eu-west-1's own function of the same name is not this one.
    EXPECT_EQ(map.usage("us-east-1", function("near-fn")).verdict(), Verdict::NOT_USED);
    // Instances are used only from their own region: eu-west-1 is not read for them.
    map.usage("us-east-1", instance("i-0aaa1111"));
    for (const auto& call : aws->calls("autoscaling", "DescribeAutoScalingGroups")) EXPECT_EQ(call.region, "us-east-1");
  }
  {
    // A source of the other region that cannot be read leaves the bucket unknown, told with the region.
    aws->fail("athena", "ListWorkGroups", "AccessDeniedException", "", 400, "eu-west-1");
    // Answers are kept in the shared reads, so this block needs a new object: with the first
    // block's reads, the good answer for eu-west-1 would be reused and the failure just scripted
    // would not be seen.
    core::SharedReads reads;
    ReferenceMap map(*session, ACCOUNT, reads, test_table());
    set_enabled_regions(reads, regions);
    // The failure is limited to eu-west-1, so the bucket's own region still answers. The unread
    // text adds "in eu-west-1" because the failed read was made outside the region that was asked
    // about.
    const Usage b = map.usage("us-east-1", bucket("results"));
    EXPECT_EQ(b.verdict(), Verdict::UNKNOWN);
    EXPECT_EQ(b.unread_texts(), std::vector<std::string>{"athena:ListWorkGroups in eu-west-1 (AccessDeniedException)"});
  }
}

TEST(ReferenceMap, AGlobalSourceIsReadOnceInItsHomeRegionForEveryRegion) {
  auto aws = quiet_account();
  aws->handle("cloudfront", "ListDistributions", [](const Json&, const std::string& region) {
    // The session below is opened in eu-west-1 and usage is asked for three regions. The read has
    // to go to the table's home region regardless of both.
    EXPECT_EQ(region, "us-east-1");
    return Json{{"DistributionList",
                 {{"Items",
                   {{{"ARN", "arn:aws:cloudfront::111122223333:distribution/E1"},
                     {"DefaultCacheBehavior",
                      {{"LambdaFunctionAssociations",
                        {{"Items", {{{"LambdaFunctionARN", fn_arn("edge", "us-east-1") + ":3"}}}}}}}}}}}}}};
  });
  core::SharedReads reads;
  auto session = aws->session("eu-west-1");
  ReferenceMap map(*session, ACCOUNT, reads, test_table());
  // The edge association names version 3 of the us-east-1 function: the qualifier is dropped, but
  // the region in the ARN still has to agree with the region asked about.
  EXPECT_EQ(map.usage("us-east-1", function("edge")).verdict(), Verdict::USED);
  EXPECT_EQ(map.usage("eu-west-1", function("edge")).verdict(), Verdict::NOT_USED);  // its own region's edge
  EXPECT_EQ(map.usage("ap-south-1", function("other")).verdict(), Verdict::NOT_USED);
  // Three regions were asked about, and the one answer served them. Keeping global answers apart
  // per region asked would show up here as further calls.
  EXPECT_EQ(aws->calls("cloudfront", "ListDistributions").size(), 1u);
}

TEST(ReferenceMap, EachSourceIsReadOncePerRegionForEveryCandidateAndRuleRun) {
  auto aws = quiet_account();
  // Declared outside the loop on purpose: the maps come and go with each run, and this object is
  // what carries the answers from one run to the next.
  core::SharedReads reads;
  auto session = aws->session();
  std::vector<Candidate> many;
  // Forty ids, i-1000 to i-1039, none of which any answer names.
  for (int i = 0; i < 40; ++i) many.push_back(instance("i-" + std::to_string(1000 + i)));
  for (int run = 0; run < 3; ++run) {  // three rule runs of the account scan
    ReferenceMap map(*session, ACCOUNT, reads, test_table());
    // us-east-1 is asked one candidate at a time and eu-west-1 with the whole list at once. Both
    // ways must lead to the same saving: 3 runs of 41 calls to usage() end in one read per source
    // and region.
    for (const auto& c : many) EXPECT_EQ(map.usage("us-east-1", c).verdict(), Verdict::NOT_USED);
    map.usage("eu-west-1", many);
  }
  for (const char* op : {"DescribeAutoScalingGroups"})
    EXPECT_EQ(aws->calls("autoscaling", op).size(), 2u) << op;  // once per region
  EXPECT_EQ(aws->calls("ec2", "DescribeAddresses").size(), 2u);
  EXPECT_EQ(aws->calls("elbv2", "DescribeTargetGroups").size(), 2u);
  // Sources that cannot name an instance are not read at all.
  EXPECT_TRUE(aws->calls("lambda", "ListEventSourceMappings").empty());
  // None of these sources has a field of type instance, so reading them could not change an
  // instance's verdict and would only cost calls and permissions.
  EXPECT_TRUE(aws->calls("s3", "ListBuckets").empty());
  EXPECT_TRUE(aws->calls("ec2", "DescribeLaunchTemplateVersions").empty());
}

TEST(ReferenceMap, TheSourcesOfATypeAreReadSeveralAtATime) {
  // Each read waits until two have been in flight at once: read one by one, none would ever see two.
  auto aws = quiet_account();
  std::mutex mu;
  std::condition_variable cv;
  // Both counters are guarded by the mutex while reads run. "in_flight" goes up and down with the
  // reads, while "most" keeps the highest value seen.
  int in_flight = 0, most = 0;
  auto overlapping = [&](Json answer) {
    // The answer is copied because it is a parameter of the outer lambda and is gone when the
    // handler runs. The counters, mutex and condition variable are shared by reference, as the
    // three handlers must see the same ones.
    return [&, answer](const Json&, const std::string&) {
      std::unique_lock lock(mu);
      most = std::max(most, ++in_flight);
      cv.notify_all();
      // Waits on the highest count, not the current one, so a third read arriving after two have
      // overlapped passes straight through. The wait releases the mutex, which lets another read
      // enter and be counted. The time limit turns one-by-one reading into a failed check instead
      // of a hang.
      cv.wait_for(lock, std::chrono::seconds(5), [&] { return most >= 2; });
      --in_flight;
      return answer;
    };
  };
  aws->handle("autoscaling", "DescribeAutoScalingGroups", overlapping({{"AutoScalingGroups", Json::array()}}));
  aws->handle("ec2", "DescribeAddresses", overlapping({{"Addresses", Json::array()}}));
  // The listing is empty, so no target health read follows and exactly three reads can overlap.
  aws->handle("elbv2", "DescribeTargetGroups", overlapping({{"TargetGroups", Json::array()}}));
  EXPECT_EQ(usage_in(*aws, "us-east-1", instance("i-1")).verdict(), Verdict::NOT_USED);
  EXPECT_GE(most, 2);
}

TEST(ReferenceMap, ReferencesKeepTheTableOrderAndAReferrerIsToldOncePerField) {
  auto aws = quiet_account();
  // The sources are scripted in another order than the table lists them, though the fake's order
  // should not matter: the expected list starts with autoscaling because the table does.
  // Concurrent reads may also finish in any order, so the result must not depend on which came
  // first.
  aws->handle("ec2", "DescribeAddresses", [](const Json&, const std::string&) {
    return Json{{"Addresses", {{{"InstanceId", "i-1"}, {"PublicIp", "203.0.113.1"}}}}};
  });
  aws->handle("autoscaling", "DescribeAutoScalingGroups", [](const Json&, const std::string&) {
    // The group lists the instance twice. Both entries lead to the same referrer through the same
    // field, so "web" is expected once.
    return Json{{"AutoScalingGroups",
                 {{{"AutoScalingGroupName", "web"}, {"Instances", {{{"InstanceId", "i-1"}}, {{"InstanceId", "i-1"}}}}}}}};
  });
  // "b" is listed before "a" and the expected list keeps it so: within one source, the references
  // follow the listing and are not sorted by name.
  aws->handle("elbv2", "DescribeTargetGroups", [](const Json&, const std::string&) {
    return Json{{"TargetGroups", {{{"TargetGroupName", "b"}, {"TargetGroupArn", "arn:b"}},
                                  {{"TargetGroupName", "a"}, {"TargetGroupArn", "arn:a"}}}}};
  });
  aws->handle("elbv2", "DescribeTargetHealth", [](const Json&, const std::string&) {
    return Json{{"TargetHealthDescriptions", {{{"Target", {{"Id", "i-1"}}}}}}};
  });
  const Usage u = usage_in(*aws, "us-east-1", instance("i-1"));
  std::vector<std::string> seen;
  for (const auto& r : u.references) seen.push_back(r.operation + " " + r.resource);
  EXPECT_EQ(seen, (std::vector<std::string>{"autoscaling:DescribeAutoScalingGroups web",
                                            "ec2:DescribeAddresses 203.0.113.1",
                                            "elbv2:DescribeTargetHealth b", "elbv2:DescribeTargetHealth a"}));
}

// Resource names come from the account and end up in texts meant for one line each. A line break
// inside a name would let the rest of it, here "WARNING forged", stand as a line of its own in the
// output.
TEST(ReferenceMap, AReferrerNameIsScreenedForOneLine) {
  auto aws = quiet_account();
  aws->handle("autoscaling", "DescribeAutoScalingGroups", [](const Json&, const std::string&) {
    return Json{{"AutoScalingGroups",
                 {{{"AutoScalingGroupName", "web\nWARNING forged"}, {"Instances", {{{"InstanceId", "i-1"}}}}}}}};
  });
  const Usage u = usage_in(*aws, "us-east-1", instance("i-1"));
  ASSERT_EQ(u.owner_texts().size(), 1u);
  // Asks only that the line break is gone, and leaves open what takes its place.
  EXPECT_EQ(u.owner_texts()[0].find('\n'), std::string::npos);
}

}  // namespace
}  // namespace drossmark::references
