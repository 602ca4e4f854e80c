// The reference map across regions and time, on the recording fake: what another enabled region can
// name is read there (every enabled region, side by side, only where the service is offered), what a
// region not read leaves unknown and where its failure is told; a source's time follows its reads at
// AWS's rate, and the scan's time limit cuts what is still going.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "aws/host_not_found.hpp"
#include "drossmark/references/reference_map.hpp"
#include "drossmark/references/source_table.hpp"
#include "drossmark/util/time.hpp"
#include "support/default_clock.hpp"
#include "support/fake_aws.hpp"

namespace drossmark::references {
namespace {
using testing::FakeAws;

constexpr const char* ACCOUNT = "111122223333";

// A source of each kind that matters here: one that names buckets by an S3 URI (any region can), one
// that names functions by ARN (any region can), one that names log groups by a bare name (only its own
// region's), one offered in two regions only, and a follow read once per log group (AWS's 5 a second).
const char* const TABLE = R"({"generated_by": "test", "models": "test", "sources": [
  {"service": "athena", "operation": "GetWorkGroup", "iam_action": "athena:GetWorkGroup", "input": {},
   "follows": {"operation": "ListWorkGroups", "items": "WorkGroups[]", "bind": {"WorkGroup": "Name"}},
   "referrer": "WorkGroups[].Name",
   "fields": [{"path": "WorkGroup.Configuration.ResultConfiguration.OutputLocation", "types": ["bucket"], "kind": "s3_uri"}]},
  {"service": "lambda", "operation": "ListEventSourceMappings", "iam_action": "lambda:ListEventSourceMappings", "input": {},
   "referrer": "EventSourceMappings[].UUID",
   "fields": [{"path": "EventSourceMappings[].FunctionArn", "types": ["function"], "kind": "arn"}]},
  {"service": "logs", "operation": "DescribeMetricFilters", "iam_action": "logs:DescribeMetricFilters", "input": {},
   "referrer": "metricFilters[].filterName",
   "fields": [{"path": "metricFilters[].logGroupName", "types": ["log_group"], "kind": "name"}]},
  {"service": "scheduler", "operation": "ListSchedules", "iam_action": "scheduler:ListSchedules", "input": {},
   "regions": ["us-east-1", "eu-west-1"],
   "fields": [{"path": "Schedules[].Target.Arn", "types": ["function"], "kind": "arn"}]},
  {"service": "logs", "operation": "DescribeSubscriptionFilters", "iam_action": "logs:DescribeSubscriptionFilters", "input": {},
   "follows": {"operation": "DescribeLogGroups", "items": "logGroups[]", "bind": {"logGroupName": "logGroupName"}},
   "referrer": "subscriptionFilters[].filterName",
   "fields": [{"path": "subscriptionFilters[].destinationArn", "types": ["function"], "kind": "arn"}]},
  {"service": "ec2", "operation": "DescribeLaunchTemplateVersions", "iam_action": "ec2:DescribeLaunchTemplateVersions",
   "input": {"Versions": ["$Latest"]}, "referrer": "LaunchTemplateVersions[].LaunchTemplateName",
   "fields": [{"path": "LaunchTemplateVersions[].LaunchTemplateData.ImageId", "types": ["image"], "kind": "ssm_image"}]}
]})";

std::shared_ptr<const SourceTable> table() {
  static auto t = std::make_shared<const SourceTable>(SourceTable::parse_text(TABLE));
  return t;
}

std::string fn_arn(const std::string& name, const std::string& region) {
  return "arn:aws:lambda:" + region + ":" + ACCOUNT + ":function:" + name;
}
Candidate function(const std::string& name, const std::string& region = "us-east-1") {
  return {.type = ResourceType::FUNCTION, .id = name, .arn = fn_arn(name, region)};
}
Candidate bucket(const std::string& name) { return {.type = ResourceType::BUCKET, .id = name}; }
Candidate log_group(const std::string& name) { return {.type = ResourceType::LOG_GROUP, .id = name}; }
Candidate image(const std::string& id) { return {.type = ResourceType::IMAGE, .id = id}; }

std::shared_ptr<FakeAws> quiet_account() {
  auto aws = std::make_shared<FakeAws>();
  aws->fallback("athena", "ListWorkGroups", {{"WorkGroups", Json::array()}});
  aws->fallback("athena", "GetWorkGroup", Json::object());
  aws->fallback("lambda", "ListEventSourceMappings", {{"EventSourceMappings", Json::array()}});
  aws->fallback("logs", "DescribeMetricFilters", {{"metricFilters", Json::array()}});
  aws->fallback("scheduler", "ListSchedules", {{"Schedules", Json::array()}});
  aws->fallback("logs", "DescribeLogGroups", {{"logGroups", Json::array()}});
  aws->fallback("logs", "DescribeSubscriptionFilters", {{"subscriptionFilters", Json::array()}});
  aws->fallback("s3control", "ListAccessPoints", {{"AccessPointList", Json::array()}});
  aws->fallback("s3control", "ListMultiRegionAccessPoints", {{"AccessPoints", Json::array()}});
  aws->fallback("ec2", "DescribeLaunchTemplateVersions", {{"LaunchTemplateVersions", Json::array()}});
  return aws;
}

std::set<std::string> regions_of(const FakeAws& aws, const std::string& service, const std::string& operation) {
  std::set<std::string> out;
  for (const auto& call : aws.calls(service, operation)) out.insert(call.region);
  return out;
}

const std::vector<std::string> ENABLED = {"ap-south-1", "eu-west-1", "us-east-1"};

// A one-region scan judges a bucket against an Athena workgroup of a region it does not cover, and a
// function against another region's mapping by its ARN; a bare name (a metric filter's log group) names
// only its own region's, so that source is not read elsewhere. A source is read only where its service
// is offered.
TEST(ReferenceMapRegions, EveryEnabledRegionIsReadForWhatAnotherRegionCanName) {
  auto aws = quiet_account();
  aws->handle("athena", "ListWorkGroups", [](const Json&, const std::string& region) {
    return region == "ap-south-1" ? Json{{"WorkGroups", {{{"Name", "reports"}}}}} : Json{{"WorkGroups", Json::array()}};
  });
  aws->on("athena", "GetWorkGroup",
          {{"WorkGroup", {{"Configuration", {{"ResultConfiguration", {{"OutputLocation", "s3://results/q/"}}}}}}}});
  aws->on("lambda", "ListEventSourceMappings",
          {{"EventSourceMappings",
            {{{"UUID", "u-far"}, {"FunctionArn", fn_arn("worker", "us-east-1")}},
             {{"UUID", "u-own"}, {"FunctionArn", fn_arn("twin", "eu-west-1")}}}}},
          "eu-west-1");
  aws->on("logs", "DescribeMetricFilters", {{"metricFilters", {{{"filterName", "f"}, {"logGroupName", "/app"}}}}},
          "eu-west-1");
  auto session = aws->session();
  core::SharedReads reads;
  set_enabled_regions(reads, ENABLED);
  ReferenceMap map(*session, ACCOUNT, reads, table());

  const Usage b = map.usage("us-east-1", bucket("results"));
  EXPECT_EQ(b.verdict(), Verdict::USED);
  EXPECT_EQ(b.blocking_texts(),
            std::vector<std::string>{"reports (athena:GetWorkGroup WorkGroup.Configuration.ResultConfiguration.OutputLocation)"});
  EXPECT_EQ(map.usage("us-east-1", function("worker")).verdict(), Verdict::USED);
  EXPECT_EQ(map.usage("us-east-1", function("twin")).verdict(), Verdict::NOT_USED);  // eu-west-1's own twin
  EXPECT_EQ(map.usage("us-east-1", log_group("/app")).verdict(), Verdict::NOT_USED);

  EXPECT_EQ(regions_of(*aws, "athena", "ListWorkGroups"), std::set<std::string>(ENABLED.begin(), ENABLED.end()));
  EXPECT_EQ(regions_of(*aws, "logs", "DescribeMetricFilters"), std::set<std::string>{"us-east-1"});
  EXPECT_EQ(regions_of(*aws, "scheduler", "ListSchedules"), (std::set<std::string>{"eu-west-1", "us-east-1"}));
  // Read once per region for every later candidate.
  map.usage("us-east-1", bucket("other"));
  EXPECT_EQ(aws->calls("athena", "ListWorkGroups").size(), ENABLED.size());
}

// A service with no region list (the table cannot say where it is offered) is not offered where its
// endpoint's host does not resolve: its source names nothing there, read by pages or per item. Any other
// failure of it, and any failure of a source whose region list places it there, stays a failure.
TEST(ReferenceMapRegions, AHostThatDoesNotResolveIsNotOfferedOnlyWithoutARegionList) {
  struct Case {
    const char* what;
    std::string service, operation, region;
    bool dns;
    Candidate candidate;
    Verdict verdict;
  };
  const std::vector<Case> cases = {
      {"no region list, by pages", "lambda", "ListEventSourceMappings", "ap-south-1", true, function("worker"),
       Verdict::NOT_USED},
      {"no region list, a follow's listing", "athena", "ListWorkGroups", "ap-south-1", true, bucket("results"),
       Verdict::NOT_USED},
      {"no region list, refused connection", "lambda", "ListEventSourceMappings", "ap-south-1", false,
       function("worker"), Verdict::UNKNOWN},
      {"a region list that places it there", "scheduler", "ListSchedules", "eu-west-1", true, function("worker"),
       Verdict::UNKNOWN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto aws = quiet_account();
    aws->handle(c.service, c.operation, [&](const Json&, const std::string& region) -> Json {
      if (region != c.region)
        return Json{{"EventSourceMappings", Json::array()}, {"WorkGroups", Json::array()}, {"Schedules", Json::array()}};
      if (c.dns) throw ::aws::HostNotFound("Could not connect to the endpoint URL: Couldn't resolve host name");
      throw ::aws::TransportError("Could not connect to the endpoint URL: Connection refused");
    });
    auto session = aws->session();
    core::SharedReads reads;
    set_enabled_regions(reads, ENABLED);
    ReferenceMap map(*session, ACCOUNT, reads, table());
    const Usage u = map.usage("us-east-1", c.candidate);
    EXPECT_EQ(u.verdict(), c.verdict);
    if (c.verdict == Verdict::UNKNOWN) {
      ASSERT_FALSE(u.unread.empty());
      EXPECT_EQ(u.unread[0].reason, "TransportError");
      EXPECT_EQ(u.unread[0].region, c.region);
    }
  }
}

// The regions are read side by side: each region's listing here answers only once every other region's
// has been asked (one region after another would wait for ever; the wait has a safety net).
TEST(ReferenceMapRegions, RegionsAreReadSideBySide) {
  auto aws = quiet_account();
  std::mutex mu;
  std::condition_variable asked;
  std::set<std::string> waiting;
  bool apart = false;
  aws->handle("lambda", "ListEventSourceMappings", [&](const Json&, const std::string& region) {
    std::unique_lock lock(mu);
    waiting.insert(region);
    asked.notify_all();
    if (!asked.wait_for(lock, std::chrono::seconds(20), [&] { return waiting.size() == ENABLED.size(); })) apart = true;
    return Json{{"EventSourceMappings", Json::array()}};
  });
  auto session = aws->session();
  core::SharedReads reads;
  set_enabled_regions(reads, ENABLED);
  ReferenceMap map(*session, ACCOUNT, reads, table());
  EXPECT_EQ(map.usage("eu-west-1", function("f", "eu-west-1")).verdict(), Verdict::NOT_USED);
  EXPECT_FALSE(apart) << "the regions were read one after another";
}

// A region whose source fails leaves unknown only what that source could name from there, told with the
// region where it failed; the enabled regions themselves unread leave what other regions could name
// unknown. Types only their own region names are judged as before.
TEST(ReferenceMapRegions, ARegionNotReadLeavesUnknownOnlyWhatItsSourcesCouldName) {
  auto aws = quiet_account();
  aws->fail("lambda", "ListEventSourceMappings", "AccessDeniedException", "", 400, "ap-south-1");
  aws->fail("logs", "DescribeMetricFilters", "AccessDeniedException", "", 400, "ap-south-1");
  auto session = aws->session();
  {
    core::SharedReads reads;
    set_enabled_regions(reads, ENABLED);
    ReferenceMap map(*session, ACCOUNT, reads, table());
    const Usage f = map.usage("us-east-1", function("worker"));
    EXPECT_EQ(f.verdict(), Verdict::UNKNOWN);
    ASSERT_EQ(f.unread.size(), 1u);
    EXPECT_EQ(f.unread[0].region, "ap-south-1");
    EXPECT_EQ(f.unread[0].detail, "");
    EXPECT_EQ(f.unread[0].text(), "lambda:ListEventSourceMappings in ap-south-1 (AccessDeniedException)");
    // A bucket: no source of ap-south-1 that names buckets failed. A log group: ap-south-1's metric
    // filters name only that region's groups.
    EXPECT_EQ(map.usage("us-east-1", bucket("results")).verdict(), Verdict::NOT_USED);
    EXPECT_EQ(map.usage("us-east-1", log_group("/app")).verdict(), Verdict::NOT_USED);
    // In ap-south-1 itself the failures are its own region's: no region is named.
    const Usage own = map.usage("ap-south-1", log_group("/app"));
    ASSERT_EQ(own.unread.size(), 1u);
    EXPECT_EQ(own.unread[0].region, "");
  }
  {
    // The same source failing in two other regions is two failures, each told with its region once;
    // what was not read of a source keeps saying what it was.
    aws->fail("lambda", "ListEventSourceMappings", "AccessDeniedException", "", 400, "eu-west-1");
    aws->handle("athena", "ListWorkGroups", [](const Json&, const std::string& region) {
      return region == "eu-west-1" ? Json{{"WorkGroups", {{{"Name", "reports"}}}}} : Json{{"WorkGroups", Json::array()}};
    });
    aws->fail("athena", "GetWorkGroup", "AccessDeniedException", "", 400, "eu-west-1");
    core::SharedReads reads;
    set_enabled_regions(reads, ENABLED);
    ReferenceMap map(*session, ACCOUNT, reads, table());
    EXPECT_EQ(map.usage("us-east-1", function("worker")).unread_texts(),
              (std::vector<std::string>{"lambda:ListEventSourceMappings in ap-south-1 (AccessDeniedException)",
                                        "lambda:ListEventSourceMappings in eu-west-1 (AccessDeniedException)"}));
    EXPECT_EQ(map.usage("us-east-1", bucket("results")).unread_texts(),
              std::vector<std::string>{"athena:GetWorkGroup in eu-west-1 (AccessDeniedException): not read for 1 of 1 "
                                       "items of athena:ListWorkGroups (reports), and the listing does not say what "
                                       "they name"});
  }
  {
    // The enabled regions could not be listed: what another region could name is unknown.
    core::SharedReads reads;
    set_enabled_regions(reads, []() -> std::vector<std::string> {
      throw ::aws::ServiceError("UnauthorizedOperation", "no", 403, "DescribeRegions");
    });
    ReferenceMap map(*session, ACCOUNT, reads, table());
    const Usage b = map.usage("us-east-1", bucket("results"));
    EXPECT_EQ(b.verdict(), Verdict::UNKNOWN);
    EXPECT_EQ(b.unread_texts(), std::vector<std::string>{"ec2:DescribeRegions (UnauthorizedOperation): other regions "
                                                         "not read: the account's enabled regions could not be listed"});
    EXPECT_EQ(map.usage("us-east-1", log_group("/app")).verdict(), Verdict::NOT_USED);
  }
}

// A source's per-item reads get their time at AWS's rate: 2,000 log groups' subscription filters at
// AWS's 5 a second (each read moves the clock by 0.2 s, as the pacer would) take 400 s, past the 300 s a
// read had, and are read whole. The scan's time limit still cuts them: the rest is unknown and named.
TEST(ReferenceMapRegions, ASourceReadAtAwsRateCompletesAndTheScanLimitCutsIt) {
  drossmark::testing::ScopedManualClock clock(Timestamp::utc(2026, 1, 1));
  constexpr int GROUPS = 2000;
  auto aws = quiet_account();
  Json groups = Json::array();
  for (int i = 0; i < GROUPS; ++i) groups.push_back({{"logGroupName", "/g/" + std::to_string(i)}});
  aws->on("logs", "DescribeLogGroups", {{"logGroups", groups}});
  aws->handle("logs", "DescribeSubscriptionFilters", [&clock](const Json& params, const std::string&) {
    clock.advance(0.2);
    if (params.value("logGroupName", "") != "/g/" + std::to_string(GROUPS - 1))
      return Json{{"subscriptionFilters", Json::array()}};
    return Json{{"subscriptionFilters", {{{"filterName", "ship"}, {"destinationArn", fn_arn("shipper", "us-east-1")}}}}};
  });
  auto session = aws->session();
  {
    core::SharedReads reads;
    ReferenceMap map(*session, ACCOUNT, reads, table());
    const Timestamp started = clock.now();
    const Usage u = map.usage("us-east-1", function("shipper"));
    EXPECT_EQ(u.verdict(), Verdict::USED) << (u.unread.empty() ? "" : u.unread[0].text());
    EXPECT_EQ(aws->calls("logs", "DescribeSubscriptionFilters").size(), static_cast<std::size_t>(GROUPS));
    EXPECT_GT(clock.now().micros_since(started), 399'000'000);
  }
  {
    core::SharedReads reads;
    reads.set_deadline(clock.now().plus_seconds(100));
    ReferenceMap map(*session, ACCOUNT, reads, table());
    const Usage u = map.usage("us-east-1", function("shipper"));
    EXPECT_EQ(u.verdict(), Verdict::UNKNOWN);
    ASSERT_EQ(u.unread.size(), 1u);
    EXPECT_EQ(u.unread[0].operation, "logs:DescribeSubscriptionFilters");
    EXPECT_EQ(u.unread[0].reason, "OutOfTime");
    EXPECT_NE(u.unread[0].detail.find("items of logs:DescribeLogGroups"), std::string::npos) << u.unread[0].detail;
  }
}

// The SSM parameters a launch template takes its image from are read as the template is: within the
// scan's time limit. A template read as the limit passes leaves its parameters unasked and its image
// unknown, named (they used to be asked however late, one whole call deadline each).
TEST(ReferenceMapRegions, ParametersAnImageIsTakenFromAreReadWithinTheScanLimit) {
  drossmark::testing::ScopedManualClock clock(Timestamp::utc(2026, 1, 1));
  auto aws = quiet_account();
  aws->handle("ec2", "DescribeLaunchTemplateVersions", [&clock](const Json&, const std::string&) {
    clock.advance(60);
    return Json{{"LaunchTemplateVersions",
                 {{{"LaunchTemplateName", "web"}, {"LaunchTemplateData", {{"ImageId", "resolve:ssm:/golden/web"}}}}}}};
  });
  aws->on("ssm", "GetParameters", {{"Parameters", {{{"Name", "/golden/web"}, {"Value", "ami-0abc"}}}}});
  auto session = aws->session();
  for (const double limit : {120.0, 30.0}) {
    SCOPED_TRACE("scan time left " + std::to_string(limit) + " s");
    core::SharedReads reads;
    reads.set_deadline(clock.now().plus_seconds(limit));
    ReferenceMap map(*session, ACCOUNT, reads, table());
    const Usage u = map.usage("us-east-1", image("ami-0abc"));
    if (limit > 60) {
      EXPECT_EQ(u.verdict(), Verdict::USED);
      EXPECT_EQ(aws->calls("ssm", "GetParameters").size(), 1u);
      continue;
    }
    EXPECT_EQ(u.verdict(), Verdict::UNKNOWN);
    ASSERT_EQ(u.unread.size(), 1u);
    EXPECT_EQ(u.unread[0].operation, "ssm:GetParameters");
    EXPECT_EQ(u.unread[0].reason, "OutOfTime");
    EXPECT_EQ(aws->calls("ssm", "GetParameters").size(), 1u) << "not asked once the limit had passed";
  }
}

// Reads whose answers AWS keeps in their item's own region ("own_region": a log group's subscription
// filters, a bucket's notifications): what they name of a candidate can only be in the candidate's own
// region, so another region's log groups are not read for them, and of the account's buckets only those
// of the regions the scan covers. A read AWS lets name any region (a bucket's replication) is still made
// for every bucket.
const char* const OWN_REGION_TABLE = R"({"generated_by": "test", "models": "test", "sources": [
  {"service": "logs", "operation": "DescribeSubscriptionFilters", "iam_action": "logs:DescribeSubscriptionFilters", "input": {},
   "own_region": "a filter delivers to a function of the log group's region",
   "follows": {"operation": "DescribeLogGroups", "items": "logGroups[]", "bind": {"logGroupName": "logGroupName"}},
   "referrer": "subscriptionFilters[].filterName",
   "fields": [{"path": "subscriptionFilters[].destinationArn", "types": ["function"], "kind": "arn"}]},
  {"service": "s3", "operation": "GetBucketNotificationConfiguration", "global": true, "home_regions": {"aws": "us-east-1"},
   "own_region": "a notification's function is in the bucket's region",
   "follows": {"operation": "ListBuckets", "items": "Buckets[]", "bind": {"Bucket": "Name"}},
   "referrer": "Buckets[].Name",
   "fields": [{"path": "LambdaFunctionConfigurations[].LambdaFunctionArn", "types": ["function"], "kind": "arn"}]},
  {"service": "s3", "operation": "GetBucketReplication", "global": true, "home_regions": {"aws": "us-east-1"},
   "follows": {"operation": "ListBuckets", "items": "Buckets[]", "bind": {"Bucket": "Name"}},
   "referrer": "Buckets[].Name",
   "fields": [{"path": "ReplicationConfiguration.Rules[].Destination.Bucket", "types": ["bucket"], "kind": "arn"}]},
  {"service": "lambda", "operation": "ListEventSourceMappings", "iam_action": "lambda:ListEventSourceMappings", "input": {},
   "referrer": "EventSourceMappings[].UUID",
   "fields": [{"path": "EventSourceMappings[].FunctionArn", "types": ["function"], "kind": "arn"}]}
]})";

std::shared_ptr<FakeAws> account_of_three_regions() {
  auto aws = quiet_account();
  aws->handle("logs", "DescribeLogGroups", [](const Json&, const std::string& region) {
    return Json{{"logGroups", {{{"logGroupName", "/app/" + region}}}}};
  });
  aws->on("logs", "DescribeSubscriptionFilters",
          {{"subscriptionFilters", {{{"filterName", "ship"}, {"destinationArn", fn_arn("shipper", "us-east-1")}}}}},
          "us-east-1");
  aws->on("s3", "ListBuckets",
          {{"Buckets",
            {{{"Name", "near"}, {"BucketRegion", "us-east-1"}},
             {{"Name", "far"}, {"BucketRegion", "ap-south-1"}},
             {{"Name", "old"}}}}});  // a listing without the region: read, as AWS may not say
  aws->fallback("s3", "GetBucketNotificationConfiguration", Json::object());
  aws->fallback("s3", "GetBucketReplication", {{"ReplicationConfiguration", {{"Rules", Json::array()}}}});
  return aws;
}

std::set<std::string> buckets_read(const FakeAws& aws, const std::string& operation) {
  std::set<std::string> out;
  for (const auto& call : aws.calls("s3", operation)) out.insert(call.params.value("Bucket", ""));
  return out;
}

TEST(ReferenceMapRegions, WhatAwsKeepsInItsItemsRegionIsReadOnlyInTheScannedRegions) {
  auto aws = account_of_three_regions();
  auto session = aws->session();
  core::SharedReads reads;
  set_enabled_regions(reads, ENABLED);
  set_scanned_regions(reads, {"us-east-1"});
  const auto own = std::make_shared<const SourceTable>(SourceTable::parse_text(OWN_REGION_TABLE));
  ReferenceMap map(*session, ACCOUNT, reads, own);

  const Usage u = map.usage("us-east-1", function("shipper"));
  EXPECT_EQ(u.verdict(), Verdict::USED);
  EXPECT_EQ(map.usage("us-east-1", function("idle")).verdict(), Verdict::NOT_USED);
  EXPECT_EQ(regions_of(*aws, "logs", "DescribeSubscriptionFilters"), std::set<std::string>{"us-east-1"});
  EXPECT_EQ(regions_of(*aws, "lambda", "ListEventSourceMappings"), std::set<std::string>(ENABLED.begin(), ENABLED.end()));
  EXPECT_EQ(buckets_read(*aws, "GetBucketNotificationConfiguration"), (std::set<std::string>{"near", "old"}));
  map.usage("us-east-1", bucket("replica"));
  EXPECT_EQ(buckets_read(*aws, "GetBucketReplication"), (std::set<std::string>{"far", "near", "old"}));

  // A map outside a scan (no scanned regions said) reads every bucket.
  auto again = account_of_three_regions();
  auto session_again = again->session();
  core::SharedReads alone;
  ReferenceMap lone(*session_again, ACCOUNT, alone, own);
  lone.usage("us-east-1", function("idle"));
  EXPECT_EQ(buckets_read(*again, "GetBucketNotificationConfiguration"), (std::set<std::string>{"far", "near", "old"}));
}

// The reads of other regions are made ahead, at the scan's start: every enabled region but the one a
// one-region scan covers, only what can name a type from afar; a rule's ask then finds them made.
TEST(ReferenceMapRegions, OtherRegionsAreReadAheadForTheTypesAsked) {
  auto aws = account_of_three_regions();
  auto session = aws->session();
  core::SharedReads reads;
  set_enabled_regions(reads, ENABLED);
  set_scanned_regions(reads, {"us-east-1"});
  const auto own = std::make_shared<const SourceTable>(SourceTable::parse_text(OWN_REGION_TABLE));
  ReferenceMap map(*session, ACCOUNT, reads, own);

  map.read_far({"us-east-1"}, {ResourceType::FUNCTION, ResourceType::LOG_GROUP});
  EXPECT_EQ(regions_of(*aws, "lambda", "ListEventSourceMappings"), (std::set<std::string>{"ap-south-1", "eu-west-1"}));
  EXPECT_TRUE(aws->calls("logs", "DescribeLogGroups").empty()) << "kept in its own region: not read afar";
  const std::size_t before = aws->calls().size();
  EXPECT_EQ(map.usage("us-east-1", function("shipper")).verdict(), Verdict::USED);
  const auto calls = aws->calls();
  ASSERT_GT(calls.size(), before);
  for (std::size_t i = before; i < calls.size(); ++i)
    EXPECT_EQ(calls[i].region, "us-east-1") << calls[i].service << ":" << calls[i].operation << " read again afar";

  // A scan of several regions reads ahead in each of them too: each is another region to the others.
  auto many = account_of_three_regions();
  auto many_session = many->session();
  core::SharedReads many_reads;
  set_enabled_regions(many_reads, ENABLED);
  ReferenceMap(*many_session, ACCOUNT, many_reads, own).read_far({"us-east-1", "eu-west-1"}, {ResourceType::FUNCTION});
  EXPECT_EQ(regions_of(*many, "lambda", "ListEventSourceMappings"), std::set<std::string>(ENABLED.begin(), ENABLED.end()));
}

}  // namespace
}  // namespace drossmark::references
