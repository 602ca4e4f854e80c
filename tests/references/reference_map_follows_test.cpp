// The reference map's follows on the recording fake: listings read per item of other listings (ECS
// services per cluster, task definitions per service), batched reads, reads made only for some items,
// listings shared between sources, what a failed call leaves unknown; a resource naming itself; where a
// global source is read in each partition; how many per-item reads go at once, and which sources of a
// type start first.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "aws/round_trips.hpp"
#include "drossmark/references/reading.hpp"
#include "drossmark/references/reference_map.hpp"
#include "drossmark/references/source_table.hpp"
#include "drossmark/util/time.hpp"
#include "support/default_clock.hpp"
#include "support/fake_aws.hpp"

namespace drossmark::references {
namespace {
using testing::FakeAws;

constexpr const char* ACCOUNT = "111122223333";
constexpr const char* CLUSTER = "arn:aws:ecs:us-east-1:111122223333:cluster/prod";

const char* const TABLE = R"({"generated_by": "test", "models": "test", "sources": [
  {"service": "ecs", "operation": "DescribeServices", "iam_action": "ecs:DescribeServices", "input": {},
   "follows": {"operation": "ListServices", "items": "serviceArns[]", "bind": {"cluster": "^", "services": ""},
               "batch": {"member": "services", "size": 10},
               "follows": {"operation": "ListClusters", "items": "clusterArns[]", "bind": {"cluster": ""}}},
   "referrer": "services[].serviceArn",
   "fields": [{"path": "services[].networkConfiguration.awsvpcConfiguration.securityGroups[]", "types": ["security_group"], "kind": "id"},
              {"path": "services[].loadBalancers[].targetGroupArn", "types": ["load_balancer"], "kind": "arn"}]},
  {"service": "ecs", "operation": "DescribeTaskDefinition", "iam_action": "ecs:DescribeTaskDefinition", "input": {},
   "follows": {"operation": "ListTaskDefinitionFamilies", "items": "families[]", "bind": {"taskDefinition": ""}},
   "referrer": "taskDefinition.taskDefinitionArn",
   "fields": [{"path": "taskDefinition.containerDefinitions[].logConfiguration.options.awslogs-group", "types": ["log_group"], "kind": "name"}]},
  {"service": "ecs", "operation": "DescribeTaskDefinition", "iam_action": "ecs:DescribeTaskDefinition", "input": {},
   "follows": {"operation": "DescribeServices", "items": "services[].deployments[]", "bind": {"taskDefinition": "taskDefinition"},
               "follows": {"operation": "ListServices", "items": "serviceArns[]", "bind": {"cluster": "^", "services": ""},
                           "batch": {"member": "services", "size": 10},
                           "follows": {"operation": "ListClusters", "items": "clusterArns[]", "bind": {"cluster": ""}}}},
   "referrer": "taskDefinition.taskDefinitionArn",
   "fields": [{"path": "taskDefinition.containerDefinitions[].logConfiguration.options.awslogs-group", "types": ["log_group"], "kind": "name"}]},
  {"service": "ecs", "operation": "DescribeTaskDefinition", "iam_action": "ecs:DescribeTaskDefinition", "input": {},
   "follows": {"service": "events", "operation": "ListTargetsByRule", "items": "Targets[]",
               "bind": {"taskDefinition": "EcsParameters.TaskDefinitionArn"},
               "follows": {"service": "events", "operation": "ListRules", "items": "Rules[]", "bind": {"Rule": "Name"}}},
   "referrer": "taskDefinition.taskDefinitionArn",
   "gone_errors": [{"code": "ClientException", "message": "Unable to describe task definition."}],
   "fields": [{"path": "taskDefinition.containerDefinitions[].logConfiguration.options.awslogs-group", "types": ["log_group"], "kind": "name"}]},
  {"service": "lambda", "operation": "GetFunction", "iam_action": "lambda:GetFunction", "input": {},
   "follows": {"operation": "ListFunctions", "items": "Functions[]", "bind": {"FunctionName": "FunctionArn"},
               "when": {"PackageType": ["Image"]}},
   "referrer": "Functions[].FunctionArn",
   "fields": [{"path": "Code.ImageUri", "types": ["repository"], "kind": "image_uri"}]},
  {"service": "ec2", "operation": "DescribeSecurityGroupReferences", "iam_action": "ec2:DescribeSecurityGroupReferences",
   "input": {},
   "follows": {"operation": "DescribeSecurityGroups", "items": "SecurityGroups[]", "bind": {"GroupId": "GroupId"},
               "batch": {"member": "GroupId", "size": 2}, "names": [{"path": "GroupId", "kind": "id"}]},
   "referrer": "SecurityGroupReferenceSet[].ReferencingVpcId",
   "fields": [{"path": "SecurityGroupReferenceSet[].GroupId", "types": ["security_group"], "kind": "id"}]},
  {"service": "ec2", "operation": "DescribeSecurityGroups", "iam_action": "ec2:DescribeSecurityGroups", "input": {},
   "referrer": "SecurityGroups[].SecurityGroupArn",
   "fields": [{"path": "SecurityGroups[].IpPermissions[].UserIdGroupPairs[].GroupId", "types": ["security_group"], "kind": "id"}]},
  {"service": "s3", "operation": "GetBucketPolicy", "iam_action": "s3:GetBucketPolicy", "global": true,
   "home_region": "us-east-1", "home_regions": {"aws": "us-east-1", "aws-cn": "cn-north-1", "aws-us-gov": "us-gov-west-1"},
   "input": {}, "follows": {"operation": "ListBuckets", "items": "Buckets[]", "bind": {"Bucket": "Name"}},
   "referrer": "Buckets[].Name",
   "fields": [{"path": "Policy", "types": ["bucket"], "kind": "document"}]}
]})";

std::shared_ptr<const SourceTable> table() {
  static auto t = std::make_shared<const SourceTable>(SourceTable::parse_text(TABLE));
  return t;
}

std::string service_arn(int i) { return "arn:aws:ecs:us-east-1:111122223333:service/prod/svc-" + std::to_string(i); }
std::string revision(const std::string& family, int n) {
  return "arn:aws:ecs:us-east-1:111122223333:task-definition/" + family + ":" + std::to_string(n);
}

// An account whose every source of the table answers nothing (a test's own script replaces it).
std::shared_ptr<FakeAws> quiet_account() {
  auto aws = std::make_shared<FakeAws>();
  aws->fallback("ecs", "ListClusters", {{"clusterArns", Json::array()}});
  aws->fallback("ecs", "ListServices", {{"serviceArns", Json::array()}});
  aws->fallback("ecs", "DescribeServices", {{"services", Json::array()}});
  aws->fallback("ecs", "ListTaskDefinitionFamilies", {{"families", Json::array()}});
  aws->fallback("ecs", "DescribeTaskDefinition", Json::object());
  aws->fallback("events", "ListRules", {{"Rules", Json::array()}});
  aws->fallback("events", "ListTargetsByRule", {{"Targets", Json::array()}});
  aws->fallback("lambda", "ListFunctions", {{"Functions", Json::array()}});
  aws->fallback("lambda", "GetFunction", Json::object());
  aws->fallback("ec2", "DescribeSecurityGroups", {{"SecurityGroups", Json::array()}});
  aws->fallback("ec2", "DescribeSecurityGroupReferences", {{"SecurityGroupReferenceSet", Json::array()}});
  aws->fallback("s3", "ListBuckets", {{"Buckets", Json::array()}});
  aws->fallback("s3", "GetBucketPolicy", Json::object());
  aws->fallback("s3control", "ListAccessPoints", {{"AccessPointList", Json::array()}});
  aws->fallback("s3control", "ListMultiRegionAccessPoints", {{"AccessPoints", Json::array()}});
  return aws;
}

// One cluster with twelve services: each runs "web" at revision 3 in group sg-0svc<i> behind no load
// balancer, but service 11 runs revision 2 behind target group "api".
void twelve_services(FakeAws& aws) {
  aws.on("ecs", "ListClusters", {{"clusterArns", {CLUSTER}}});
  aws.handle("ecs", "ListServices", [](const Json& p, const std::string&) {
    EXPECT_EQ(p.value("cluster", ""), CLUSTER);
    Json arns = Json::array();
    for (int i = 0; i < 12; ++i) arns.push_back(service_arn(i));
    return Json{{"serviceArns", arns}};
  });
  aws.handle("ecs", "DescribeServices", [](const Json& p, const std::string&) {
    EXPECT_EQ(p.value("cluster", ""), CLUSTER);
    EXPECT_LE(p["services"].size(), 10u);
    Json services = Json::array();
    for (const auto& arn : p["services"]) {
      const int i = std::stoi(arn.get<std::string>().substr(arn.get<std::string>().rfind('-') + 1));
      const std::string td = revision("web", i == 11 ? 2 : 3);
      Json s = {{"serviceArn", arn},
                {"clusterArn", CLUSTER},
                {"taskDefinition", td},
                {"deployments", {{{"status", "PRIMARY"}, {"taskDefinition", td}}}},
                {"networkConfiguration", {{"awsvpcConfiguration", {{"securityGroups", {"sg-0svc" + std::to_string(i)}}}}}}};
      if (i == 11)
        s["loadBalancers"] = {{{"targetGroupArn",
                                "arn:aws:elasticloadbalancing:us-east-1:111122223333:targetgroup/api/0123456789abcdef"}}};
      services.push_back(s);
    }
    return Json{{"services", services}};
  });
  aws.on("ecs", "ListTaskDefinitionFamilies", {{"families", {"web"}}});
  aws.handle("ecs", "DescribeTaskDefinition", [](const Json& p, const std::string&) {
    const std::string asked = p.value("taskDefinition", "");
    // The family alone reads its latest revision (3); revision 2 names another log group.
    const bool old = asked == revision("web", 2);
    return Json{{"taskDefinition",
                 {{"taskDefinitionArn", old ? revision("web", 2) : revision("web", 3)},
                  {"containerDefinitions",
                   {{{"name", "app"},
                     {"logConfiguration",
                      {{"logDriver", "awslogs"}, {"options", {{"awslogs-group", old ? "/ecs/web-v2" : "/ecs/web"}}}}}}}}}}};
  });
}

Usage usage_of(FakeAws& aws, const std::string& region, const Candidate& c, core::SharedReads& reads) {
  auto session = aws.session(region);
  return ReferenceMap(*session, ACCOUNT, reads, table()).usage(region, c);
}

Candidate group(const std::string& id) { return {.type = ResourceType::SECURITY_GROUP, .id = id}; }
Candidate log_group(const std::string& name) { return {.type = ResourceType::LOG_GROUP, .id = name}; }

TEST(ReferenceMapFollows, ReadsServicesPerClusterInBatchesAndTheRevisionsTheyPinOnce) {
  auto aws = quiet_account();
  twelve_services(*aws);
  core::SharedReads reads;

  const Usage svc = usage_of(*aws, "us-east-1", group("sg-0svc11"), reads);
  EXPECT_EQ(svc.verdict(), Verdict::USED);
  EXPECT_EQ(svc.blocking_texts(),
            std::vector<std::string>{service_arn(11) + " (ecs:DescribeServices "
                                                       "services[].networkConfiguration.awsvpcConfiguration.securityGroups[])"});
  EXPECT_EQ(usage_of(*aws, "us-east-1", group("sg-0other"), reads).verdict(), Verdict::NOT_USED);
  // A service's target group names its load balancer (the candidate carries its target groups' ARNs).
  const Candidate lb{.type = ResourceType::LOAD_BALANCER,
                     .id = "api-lb",
                     .arn = "arn:aws:elasticloadbalancing:us-east-1:111122223333:loadbalancer/app/api-lb/1111",
                     .aliases = {"arn:aws:elasticloadbalancing:us-east-1:111122223333:targetgroup/api/0123456789abcdef"}};
  EXPECT_EQ(usage_of(*aws, "us-east-1", lb, reads).verdict(), Verdict::USED);

  // The latest revision's log group, and the older one only service 11 pins.
  const Usage latest = usage_of(*aws, "us-east-1", log_group("/ecs/web"), reads);
  const Usage pinned = usage_of(*aws, "us-east-1", log_group("/ecs/web-v2"), reads);
  EXPECT_EQ(latest.verdict(), Verdict::USED);
  EXPECT_EQ(pinned.verdict(), Verdict::USED);
  EXPECT_EQ(pinned.blocking_texts(),
            std::vector<std::string>{revision("web", 2) + " (ecs:DescribeTaskDefinition taskDefinition.containerDefinitions[].logConfiguration.options.awslogs-group)"});
  EXPECT_EQ(usage_of(*aws, "us-east-1", log_group("/ecs/none"), reads).verdict(), Verdict::NOT_USED);

  // Every listing once for the two sources that follow it; the twelve services in two reads; the
  // family and each pinned revision once, however many services pin it.
  EXPECT_EQ(aws->calls("ecs", "ListClusters").size(), 1u);
  EXPECT_EQ(aws->calls("ecs", "ListServices").size(), 1u);
  EXPECT_EQ(aws->calls("ecs", "DescribeServices").size(), 2u);
  std::multiset<std::string> asked;
  for (const auto& c : aws->calls("ecs", "DescribeTaskDefinition")) asked.insert(c.params.value("taskDefinition", ""));
  EXPECT_EQ(asked, (std::multiset<std::string>{"web", revision("web", 2), revision("web", 3)}));
}

// A rule whose ECS target runs revision 9 of "web", whose read fails with ClientException and this message.
std::function<void(FakeAws&)> gone_revision(std::string message) {
  return [message](FakeAws& aws) {
    aws.on("events", "ListRules", {{"Rules", {{{"Name", "nightly"}}}}});
    aws.on("events", "ListTargetsByRule",
           {{"Targets", {{{"Id", "1"},
                          {"Arn", CLUSTER},
                          {"EcsParameters", {{"TaskDefinitionArn", revision("web", 9)}}}}}}});
    aws.fail("ecs", "DescribeTaskDefinition", "ClientException", message);
  };
}

TEST(ReferenceMapFollows, AFailedCallLeavesUnknownOnlyWhatItCouldName) {
  struct Case {
    const char* name;
    std::function<void(FakeAws&)> script;
    Candidate candidate;
    Verdict verdict;
    std::vector<std::string> unread;
  };
  auto groups = [](FakeAws& aws) {
    aws.on("ec2", "DescribeSecurityGroups",
           {{"SecurityGroups", {{{"GroupId", "sg-0a"}}, {{"GroupId", "sg-0b"}}, {{"GroupId", "sg-0c"}}}}});
    aws.handle("ec2", "DescribeSecurityGroupReferences", [](const Json& p, const std::string&) -> Json {
      if (p["GroupId"].size() > 2) ADD_FAILURE() << "a batch above its size";
      if (p["GroupId"].front() == "sg-0a") throw aws::ServiceError("UnauthorizedOperation", "no", 403);
      return {{"SecurityGroupReferenceSet", {{{"GroupId", "sg-0c"}, {"ReferencingVpcId", "vpc-0peer"}}}}};
    });
  };
  const std::vector<Case> cases = {
      {"a batch that failed: its groups are unknown", groups, group("sg-0b"), Verdict::UNKNOWN,
       {"ec2:DescribeSecurityGroupReferences (UnauthorizedOperation): not read for 2 item(s) of "
        "ec2:DescribeSecurityGroups that name the resource (sg-0a, sg-0b)"}},
      {"the other batch was read: a peered VPC's reference uses the group", groups, group("sg-0c"), Verdict::USED,
       {}},
      {"a group in no batch is decided by what was read", groups, group("sg-0z"), Verdict::NOT_USED, {}},
      {"a cluster's services could not be listed: what services name is unknown",
       [](FakeAws& aws) {
         aws.on("ecs", "ListClusters", {{"clusterArns", {CLUSTER}}});
         aws.fail("ecs", "ListServices", "AccessDeniedException");
       },
       group("sg-0a"), Verdict::UNKNOWN,
       {"ecs:ListServices (AccessDeniedException): not read for 1 item(s) of ecs:ListClusters (" +
        std::string(CLUSTER) + "), and the listing does not say what they name"}},
      {"an event target without ECS parameters is no task definition to read",
       [](FakeAws& aws) {
         aws.on("events", "ListRules", {{"Rules", {{{"Name", "nightly"}}}}});
         aws.on("events", "ListTargetsByRule", {{"Targets", {{{"Id", "1"}, {"Arn", "arn:aws:sqs:us-east-1:1:q"}}}}});
         aws.fail("ecs", "DescribeTaskDefinition", "AccessDeniedException");
       },
       log_group("/ecs/web"), Verdict::NOT_USED, {}},
      // A revision a rule's target names that no longer exists names nothing (ECS answers its generic
      // ClientException with this message); the same code with another message, or a not-found of a
      // family just listed, is a failure.
      {"a deleted revision an event target names names nothing", gone_revision("Unable to describe task definition."),
       log_group("/ecs/web"), Verdict::NOT_USED, {}},
      {"another ClientException of that read is a failure",
       gone_revision("Too many concurrent attempts to describe task definitions."), log_group("/ecs/web"),
       Verdict::UNKNOWN,
       {"ecs:DescribeTaskDefinition (ClientException): not read for 1 of 1 items of events:ListTargetsByRule (" +
        std::string(CLUSTER) + "), and the listing does not say what they name"}},
      {"a family just listed whose latest revision is not found is a failure",
       [](FakeAws& aws) {
         aws.on("ecs", "ListTaskDefinitionFamilies", {{"families", {"web"}}});
         aws.fail("ecs", "DescribeTaskDefinition", "ClientException", "Unable to describe task definition.");
       },
       log_group("/ecs/web"), Verdict::UNKNOWN,
       {"ecs:DescribeTaskDefinition (ClientException): not read for 1 of 1 items of ecs:ListTaskDefinitionFamilies "
        "(web), and the listing does not say what they name"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = quiet_account();
    c.script(*aws);
    core::SharedReads reads;
    const Usage u = usage_of(*aws, "us-east-1", c.candidate, reads);
    EXPECT_EQ(u.verdict(), c.verdict);
    EXPECT_EQ(u.unread_texts(), c.unread);
  }
}

TEST(ReferenceMapFollows, ReadsOnlyTheItemsTheFollowAsksFor) {
  auto aws = quiet_account();
  const std::string uri = "111122223333.dkr.ecr.us-east-1.amazonaws.com/app:v1";
  aws->on("lambda", "ListFunctions",
          {{"Functions",
            {{{"FunctionArn", "arn:aws:lambda:us-east-1:111122223333:function:zip"}, {"PackageType", "Zip"}},
             {{"FunctionArn", "arn:aws:lambda:us-east-1:111122223333:function:img"}, {"PackageType", "Image"}}}}});
  aws->on("lambda", "GetFunction",
          {{"Configuration", {{"FunctionName", "img"}, {"PackageType", "Image"}}}, {"Code", {{"ImageUri", uri}}}});
  core::SharedReads reads;
  const Usage u = usage_of(*aws, "us-east-1",
                           {.type = ResourceType::REPOSITORY,
                            .id = "app",
                            .arn = "arn:aws:ecr:us-east-1:111122223333:repository/app",
                            .aliases = {"111122223333.dkr.ecr.us-east-1.amazonaws.com/app"}},
                           reads);
  EXPECT_EQ(u.blocking_texts(),
            std::vector<std::string>{"arn:aws:lambda:us-east-1:111122223333:function:img (lambda:GetFunction Code.ImageUri)"});
  ASSERT_EQ(aws->calls("lambda", "GetFunction").size(), 1u);
  EXPECT_EQ(aws->calls("lambda", "GetFunction")[0].params.value("FunctionName", ""),
            "arn:aws:lambda:us-east-1:111122223333:function:img");
}

TEST(ReferenceMapFollows, WhatAResourceSaysOfItselfIsNoReference) {
  auto aws = quiet_account();
  aws->on("s3", "ListBuckets", {{"Buckets", {{{"Name", "site"}}, {{"Name", "logs"}}}}});
  aws->handle("s3", "GetBucketPolicy", [](const Json& p, const std::string&) {
    const std::string b = p.value("Bucket", "");
    // Each policy names its own bucket; the site's also grants the logs bucket's delivery.
    std::string policy = R"({"Statement":[{"Resource":"arn:aws:s3:::)" + b + R"(/*"})";
    if (b == "site") policy += R"(,{"Resource":"arn:aws:s3:::logs/*"})";
    return Json{{"Policy", policy + "]}"}};
  });
  aws->on("ec2", "DescribeSecurityGroups",
          {{"SecurityGroups",
            {{{"GroupId", "sg-0self"},
              {"SecurityGroupArn", "arn:aws:ec2:us-east-1:111122223333:security-group/sg-0self"},
              {"IpPermissions", {{{"UserIdGroupPairs", {{{"GroupId", "sg-0self"}}}}}}}}}}});
  core::SharedReads reads;
  EXPECT_EQ(usage_of(*aws, "us-east-1", {.type = ResourceType::BUCKET, .id = "site"}, reads).verdict(), Verdict::NOT_USED);
  EXPECT_EQ(usage_of(*aws, "us-east-1", {.type = ResourceType::BUCKET, .id = "logs"}, reads).blocking_texts(),
            std::vector<std::string>{"site (s3:GetBucketPolicy Policy)"});
  EXPECT_EQ(usage_of(*aws, "us-east-1", group("sg-0self"), reads).verdict(), Verdict::NOT_USED);
}

TEST(ReferenceMapFollows, AGlobalSourceIsReadInTheHomeRegionOfTheScannedPartition) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"eu-west-1", "us-east-1"}, {"cn-northwest-1", "cn-north-1"}, {"us-gov-east-1", "us-gov-west-1"}};
  for (const auto& [scanned, home] : cases) {
    auto aws = quiet_account();
    core::SharedReads reads;
    usage_of(*aws, scanned, {.type = ResourceType::BUCKET, .id = "b"}, reads);
    ASSERT_EQ(aws->calls("s3", "ListBuckets").size(), 1u) << scanned;
    EXPECT_EQ(aws->calls("s3", "ListBuckets")[0].region, home) << scanned;
  }
  // A partition without the service's endpoint: the source names nothing there.
  auto aws = quiet_account();
  core::SharedReads reads;
  EXPECT_EQ(usage_of(*aws, "us-iso-east-1", {.type = ResourceType::BUCKET, .id = "b"}, reads).verdict(), Verdict::NOT_USED);
  EXPECT_TRUE(aws->calls("s3", "ListBuckets").empty());
}

TEST(ReferenceMapFollows, TheTableRefusesABatchOfAnUnboundMemberAndEndlessChains) {
  auto with_follow = [](const std::string& follow) {
    return R"({"sources": [{"service": "ecs", "operation": "DescribeServices", "follows": )" + follow +
           R"(, "fields": [{"path": "services[].x", "types": ["security_group"]}]}]})";
  };
  EXPECT_THROW(SourceTable::parse_text(with_follow(
                   R"({"operation": "ListServices", "items": "a[]", "bind": {}, "batch": {"member": "services", "size": 10}})")),
               std::invalid_argument);
  EXPECT_THROW(SourceTable::parse_text(with_follow(
                   R"({"operation": "L", "items": "a[]", "bind": {"s": ""}, "batch": {"member": "s", "size": 0}})")),
               std::invalid_argument);
  std::string chain = R"({"operation": "L0", "items": "a[]"})";
  for (int i = 1; i < 6; ++i) chain = R"({"operation": "L)" + std::to_string(i) + R"(", "items": "a[]", "follows": )" + chain + "}";
  EXPECT_THROW(SourceTable::parse_text(with_follow(chain)), std::invalid_argument);
}

// A source's per-item reads together get the time of one listing: items whose reads take long cost the
// source that long, not one call's deadline each. The items not read are unknown, and say so.
TEST(ReferenceMapFollows, ASourcesPerItemReadsEndWithinOneListingsTime) {
  drossmark::testing::ScopedManualClock clock(Timestamp::utc(2026, 1, 1));
  auto aws = quiet_account();
  Json functions = Json::array();
  for (int i = 0; i < 10; ++i)
    functions.push_back({{"FunctionArn", "arn:aws:lambda:us-east-1:111122223333:function:img" + std::to_string(i)},
                         {"PackageType", "Image"}});
  aws->on("lambda", "ListFunctions", {{"Functions", functions}});
  // Each read takes a third of the time one listing may take.
  aws->handle("lambda", "GetFunction", [&clock](const Json&, const std::string&) {
    clock.advance(100);
    return Json{{"Configuration", {{"PackageType", "Image"}}},
                {"Code", {{"ImageUri", "111122223333.dkr.ecr.us-east-1.amazonaws.com/other:v1"}}}};
  });
  core::SharedReads reads;
  const Candidate repo{.type = ResourceType::REPOSITORY,
                       .id = "app",
                       .aliases = {"111122223333.dkr.ecr.us-east-1.amazonaws.com/app"}};
  const Usage u = usage_of(*aws, "us-east-1", repo, reads);

  const std::size_t made = aws->calls("lambda", "GetFunction").size();
  EXPECT_GE(made, 3u);
  // The reads begun before the time was up (one slow call's 300 s and the reads' own time at AWS's
  // rate, a little more), at most one per worker past it.
  EXPECT_LE(made, 7u);
  EXPECT_EQ(u.verdict(), Verdict::UNKNOWN);
  ASSERT_EQ(u.unread.size(), 1u);
  EXPECT_EQ(u.unread[0].operation, "lambda:GetFunction");
  EXPECT_EQ(u.unread[0].reason, "OutOfTime");
  EXPECT_NE(u.unread[0].detail.find("not read for " + std::to_string(10 - made) + " of 10 items of lambda:ListFunctions"),
            std::string::npos)
      << u.unread[0].detail;
}

// Holds every read that passes until `wanted` of them are in flight together, then lets them all go
// (and every later one at once), counting the most in flight. Whether they meet does not depend on the
// machine's speed; reads that never reach `wanted` are let go after a long while, and it says so. Once
// they meet they are held a moment longer, for a read past `wanted` to show itself.
class ReadsInFlight {
 public:
  explicit ReadsInFlight(std::size_t wanted) : wanted_(wanted) {}

  void pass() {
    std::unique_lock lock(mu_);
    most_ = std::max(most_, ++now_);
    met_.notify_all();
    if (!open_ && now_ == wanted_) {
      met_.wait_for(lock, std::chrono::milliseconds(300), [&] { return now_ > wanted_; });
      open_ = true;
      met_.notify_all();
    }
    if (!met_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; })) {
      open_ = true;
      waited_out_ = true;
      met_.notify_all();
    }
    --now_;
  }
  std::size_t most() const {
    std::lock_guard lock(mu_);
    return most_;
  }
  bool waited_out() const {
    std::lock_guard lock(mu_);
    return waited_out_;
  }

 private:
  const std::size_t wanted_;
  mutable std::mutex mu_;
  std::condition_variable met_;
  std::size_t now_ = 0, most_ = 0;
  bool open_ = false, waited_out_ = false;
};

// S3 answers thousands of reads a second and a bucket's configuration 200-400 ms later: its per-bucket
// reads go S3_ITEM_READS_AT_ONCE at once, never more. Another service's per-item reads stay at
// ITEM_READS_AT_ONCE, whatever its rate would allow (Lambda's GetFunction: 100 a second).
TEST(ReferenceMapFollows, S3sPerBucketReadsGoWiderThanOtherPerItemReads) {
  struct Case {
    const char* name;
    std::size_t at_once;
    std::function<void(FakeAws&, ReadsInFlight&)> script;
    std::pair<const char*, const char*> per_item;
    std::size_t items;
    Candidate candidate;
    std::string blocking;
  };
  const std::vector<Case> cases = {
      {"S3's per-bucket reads",
       reading::S3_ITEM_READS_AT_ONCE,
       [](FakeAws& aws, ReadsInFlight& in_flight) {
         Json buckets = Json::array();
         for (int i = 0; i < 60; ++i) buckets.push_back({{"Name", "b-" + std::to_string(i)}});
         aws.on("s3", "ListBuckets", {{"Buckets", buckets}});
         aws.handle("s3", "GetBucketPolicy", [&in_flight](const Json& p, const std::string&) {
           in_flight.pass();
           const std::string b = p.value("Bucket", "");
           std::string policy = R"({"Statement":[{"Resource":"arn:aws:s3:::)" + b + R"(/*"})";
           if (b == "b-41") policy += R"(,{"Resource":"arn:aws:s3:::logs/*"})";
           return Json{{"Policy", policy + "]}"}};
         });
       },
       {"s3", "GetBucketPolicy"},
       60,
       {.type = ResourceType::BUCKET, .id = "logs"},
       "b-41 (s3:GetBucketPolicy Policy)"},
      {"Lambda's per-function reads",
       reading::ITEM_READS_AT_ONCE,
       [](FakeAws& aws, ReadsInFlight& in_flight) {
         Json functions = Json::array();
         for (int i = 0; i < 20; ++i)
           functions.push_back(
               {{"FunctionArn", "arn:aws:lambda:us-east-1:111122223333:function:f" + std::to_string(i)},
                {"PackageType", "Image"}});
         aws.on("lambda", "ListFunctions", {{"Functions", functions}});
         aws.handle("lambda", "GetFunction", [&in_flight](const Json& p, const std::string&) {
           in_flight.pass();
           const bool app =
               p.value("FunctionName", "") == "arn:aws:lambda:us-east-1:111122223333:function:f13";
           return Json{{"Configuration", {{"PackageType", "Image"}}},
                       {"Code",
                        {{"ImageUri", std::string("111122223333.dkr.ecr.us-east-1.amazonaws.com/") +
                                          (app ? "app" : "other") + ":v1"}}}};
         });
       },
       {"lambda", "GetFunction"},
       20,
       {.type = ResourceType::REPOSITORY,
        .id = "app",
        .aliases = {"111122223333.dkr.ecr.us-east-1.amazonaws.com/app"}},
       "arn:aws:lambda:us-east-1:111122223333:function:f13 (lambda:GetFunction Code.ImageUri)"},
  };
  static_assert(reading::S3_ITEM_READS_AT_ONCE > reading::ITEM_READS_AT_ONCE);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The width follows the round trips seen: none seen yet reads as AWS's usual quarter of a second,
    // at which both rates keep more reads busy than the bounds.
    aws::pacing::forget_round_trips();
    ReadsInFlight in_flight(c.at_once);
    auto aws = quiet_account();
    c.script(*aws, in_flight);
    core::SharedReads reads;
    const Usage u = usage_of(*aws, "us-east-1", c.candidate, reads);

    EXPECT_FALSE(in_flight.waited_out()) << "the reads never reached " << c.at_once << " at once";
    EXPECT_EQ(in_flight.most(), c.at_once);
    EXPECT_EQ(aws->calls(c.per_item.first, c.per_item.second).size(), c.items);
    EXPECT_EQ(u.blocking_texts(), std::vector<std::string>{c.blocking});
  }
}

// A type's sources read once for the account or the region start before those that follow a listing
// with a read per item, however many of those the table lists first: with more follows than the map
// reads sources at once, each held up in its listing, the settings are still read first.
TEST(ReferenceMapFollows, SourcesReadOnceStartBeforeThePerItemReadsOfTheirType) {
  constexpr std::size_t FOLLOWS = reading::SOURCE_READS_AT_ONCE + 8;
  Json sources = Json::array();
  for (std::size_t i = 0; i < FOLLOWS; ++i)
    sources.push_back(
        {{"service", "logs"},
         {"operation", "GetThing" + std::to_string(i)},
         {"follows", {{"operation", "ListThings"}, {"items", "things[]"}, {"bind", {{"name", ""}}}}},
         {"fields", {{{"path", "logGroup"}, {"types", {"log_group"}}, {"kind", "name"}}}}});
  sources.push_back(
      {{"service", "logs"},
       {"operation", "DescribeSettings"},
       {"fields", {{{"path", "settings[].logGroup"}, {"types", {"log_group"}}, {"kind", "name"}}}}});
  sources.push_back(
      {{"service", "iam"},
       {"operation", "GetAccountSettings"},
       {"global", true},
       {"home_region", "us-east-1"},
       {"fields", {{{"path", "settings[].logGroup"}, {"types", {"log_group"}}, {"kind", "name"}}}}});
  const auto things = std::make_shared<const SourceTable>(
      SourceTable::parse(Json{{"generated_by", "test"}, {"models", "test"}, {"sources", sources}}));

  auto aws = std::make_shared<FakeAws>();
  aws->lenient();
  // The listing every follow reads first answers only once both settings were asked (or a long while
  // later): a follow started before them holds its worker here.
  std::mutex mu;
  std::condition_variable asked;
  bool waited_out = false;
  const auto settings_asked = [&] {
    return !aws->calls("logs", "DescribeSettings").empty() &&
           !aws->calls("iam", "GetAccountSettings").empty();
  };
  aws->handle("logs", "ListThings", [&](const Json&, const std::string&) {
    std::unique_lock lock(mu);
    if (!asked.wait_for(lock, std::chrono::seconds(10), settings_asked)) waited_out = true;
    return Json{{"things", {"t-1"}}};
  });
  const auto told = [&](const Json&, const std::string&) {
    // The call is on the record already; taken and let go, the lock keeps the listing from missing it.
    { const std::lock_guard lock(mu); }
    asked.notify_all();
    return Json::object();
  };
  aws->handle("logs", "DescribeSettings", told);
  aws->handle("iam", "GetAccountSettings", told);

  core::SharedReads reads;
  auto session = aws->session("us-east-1");
  const Usage u = ReferenceMap(*session, ACCOUNT, reads, things)
                      .usage("us-east-1", {.type = ResourceType::LOG_GROUP, .id = "/app/web"});
  EXPECT_EQ(u.verdict(), Verdict::NOT_USED);
  EXPECT_FALSE(waited_out) << "a setting was asked only after the follows' listing";

  // Both settings are asked before any per-item read.
  const auto calls = aws->calls();
  std::size_t first_item = calls.size(), per_item = 0;
  for (std::size_t k = 0; k < calls.size(); ++k)
    if (calls[k].operation.rfind("GetThing", 0) == 0) {
      first_item = std::min(first_item, k);
      ++per_item;
    }
  EXPECT_EQ(per_item, FOLLOWS);
  for (const char* setting : {"DescribeSettings", "GetAccountSettings"}) {
    const auto at =
        std::find_if(calls.begin(), calls.end(), [&](const auto& c) { return c.operation == setting; });
    ASSERT_NE(at, calls.end()) << setting;
    EXPECT_LT(static_cast<std::size_t>(at - calls.begin()), first_item) << setting;
  }
}

}  // namespace
}  // namespace drossmark::references
