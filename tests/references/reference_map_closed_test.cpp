// Services and regions the organization closes to the scanner, on the recording fake: a service whose
// every read tried in a region is refused with AWS's words for a service control policy (a deny, or an
// allow-list that allows none of it) makes nothing unknown and is told once, by service and region, or as
// the region when its reads are refused so; one action refused so among answered reads of its service is
// an ordinary refusal, and every other refusal keeps its candidates unknown. The messages are AWS's own,
// as each protocol writes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "drossmark/references/closures.hpp"
#include "drossmark/references/reference_map.hpp"
#include "drossmark/references/source_table.hpp"
#include "support/fake_aws.hpp"

namespace drossmark::references {
namespace {
using testing::FakeAws;

constexpr const char* ACCOUNT = "111122223333";
const std::string WHO =
    "User: arn:aws:sts::111122223333:assumed-role/DrossmarkScan/drossmark is not authorized to perform: ";

// Sources of three services naming a function by ARN (read in every enabled region), one of EC2 naming
// an image (its own region only), and Athena naming a bucket by an S3 URI.
const char* const TABLE = R"({"generated_by": "test", "models": "test", "sources": [
  {"service": "lambda", "operation": "ListEventSourceMappings", "iam_action": "lambda:ListEventSourceMappings", "input": {},
   "referrer": "EventSourceMappings[].UUID",
   "fields": [{"path": "EventSourceMappings[].FunctionArn", "types": ["function"], "kind": "arn"}]},
  {"service": "events", "operation": "ListRules", "iam_action": "events:ListRules", "input": {},
   "referrer": "Rules[].Name",
   "fields": [{"path": "Rules[].RoleArn", "types": ["function"], "kind": "arn"}]},
  {"service": "stepfunctions", "operation": "ListActivities", "iam_action": "states:ListActivities", "input": {},
   "referrer": "activities[].name",
   "fields": [{"path": "activities[].activityArn", "types": ["function"], "kind": "arn"}]},
  {"service": "ec2", "operation": "DescribeLaunchTemplateVersions", "iam_action": "ec2:DescribeLaunchTemplateVersions",
   "input": {"Versions": ["$Latest"]}, "referrer": "LaunchTemplateVersions[].LaunchTemplateName",
   "fields": [{"path": "LaunchTemplateVersions[].LaunchTemplateData.ImageId", "types": ["image"], "kind": "id"}]},
  {"service": "athena", "operation": "ListWorkGroups", "iam_action": "athena:ListWorkGroups", "input": {},
   "referrer": "WorkGroups[].Name",
   "fields": [{"path": "WorkGroups[].Description", "types": ["bucket"], "kind": "s3_uri"}]},
  {"service": "lambda", "operation": "ListLayers", "iam_action": "lambda:ListLayers", "input": {},
   "referrer": "Layers[].LayerName",
   "fields": [{"path": "Layers[].Description", "types": ["bucket"], "kind": "s3_uri"}]},
  {"service": "stepfunctions", "operation": "ListStateMachines", "iam_action": "states:ListStateMachines", "input": {},
   "referrer": "stateMachines[].name",
   "fields": [{"path": "stateMachines[].name", "types": ["bucket"], "kind": "name"}]},
  {"service": "ec2", "operation": "DescribeFlowLogs", "iam_action": "ec2:DescribeFlowLogs", "input": {},
   "referrer": "FlowLogs[].FlowLogId",
   "fields": [{"path": "FlowLogs[].LogDestination", "types": ["bucket"], "kind": "arn"}]}
]})";

std::shared_ptr<const SourceTable> table() {
  static auto t = std::make_shared<const SourceTable>(SourceTable::parse_text(TABLE));
  return t;
}

Candidate function(const std::string& name) {
  return {.type = ResourceType::FUNCTION,
          .id = name,
          .arn = "arn:aws:lambda:us-east-1:" + std::string(ACCOUNT) + ":function:" + name};
}

std::shared_ptr<FakeAws> quiet_account() {
  auto aws = std::make_shared<FakeAws>();
  aws->fallback("lambda", "ListEventSourceMappings", {{"EventSourceMappings", Json::array()}});
  aws->fallback("events", "ListRules", {{"Rules", Json::array()}});
  aws->fallback("stepfunctions", "ListActivities", {{"activities", Json::array()}});
  aws->fallback("ec2", "DescribeLaunchTemplateVersions", {{"LaunchTemplateVersions", Json::array()}});
  aws->fallback("athena", "ListWorkGroups", {{"WorkGroups", Json::array()}});
  aws->fallback("lambda", "ListLayers", {{"Layers", Json::array()}});
  aws->fallback("stepfunctions", "ListStateMachines", {{"stateMachines", Json::array()}});
  aws->fallback("ec2", "DescribeFlowLogs", {{"FlowLogs", Json::array()}});
  aws->fallback("s3control", "ListAccessPoints", {{"AccessPointList", Json::array()}});
  aws->fallback("s3control", "ListMultiRegionAccessPoints", {{"AccessPoints", Json::array()}});
  return aws;
}

const std::vector<std::string> ENABLED = {"ap-south-1", "eu-west-1", "us-east-1"};

// The closures judged on the fake's answers to the probe reads, as a scan's prober sends them.
void probe_on(core::SharedReads& reads, ::aws::Session& session) {
  closures_of(reads)->set_prober(
      [&session](const std::string& region, const ProbeRead& read) {
        session.client(read.service, region)->call(read.operation);
        return std::string();
      },
      ENABLED);
}

struct Refusal {
  std::string service, operation, region, code, message;
  int status = 400;
};

// The other reads of each service in the table: a service closed whole refuses them too.
const std::vector<std::pair<std::string, std::string>> OTHER_READS = {{"lambda", "ListLayers"},
                                                                      {"stepfunctions", "ListStateMachines"},
                                                                      {"ec2", "DescribeFlowLogs"}};

// A refused read per case, in the scanned region (us-east-1) or another one, as AWS answers it, and with
// `whole` every other read of its service there refused alike, its account-level read too (AWS names each
// read's own action): a
// service control policy's deny (with and without the policy's ARN AWS now adds), an allow-list of them
// that allows none, EC2's and S3's own forms; the same deny aimed at one action while the service's other
// reads answer; and the refusals that are not the organization's.
TEST(ReferenceMapClosed, OnlyAServiceTheOrganizationRefusesWholeLeavesTheCandidateKnown) {
  struct Case {
    const char* what;
    Refusal refusal;
    Candidate candidate;
    Verdict verdict;
    std::string closed;  // closed_text()
    bool whole = false;
  };
  const Candidate image{.type = ResourceType::IMAGE, .id = "ami-0abc1234def567890"};
  const Candidate bucket{.type = ResourceType::BUCKET, .id = "reports-bucket"};
  const std::vector<Case> cases = {
      {"an explicit deny in a service control policy, another region",
       {"lambda", "ListEventSourceMappings", "eu-west-1", "AccessDeniedException",
        WHO + "lambda:ListEventSourceMappings on resource: arn:aws:lambda:eu-west-1:111122223333:* with an "
              "explicit "
              "deny in a service control policy"},
       function("worker"),
       Verdict::NOT_USED,
       "closed by a service control policy: not read: lambda in eu-west-1",
       true},
      {"the same deny aimed at one action, the service's other reads there answered",
       {"lambda", "ListEventSourceMappings", "eu-west-1", "AccessDeniedException",
        WHO + "lambda:ListEventSourceMappings on resource: arn:aws:lambda:eu-west-1:111122223333:* with an "
              "explicit deny in a service control policy"},
       function("worker"),
       Verdict::UNKNOWN,
       ""},
      {"the same, with the policy's ARN after it",
       {"lambda", "ListEventSourceMappings", "eu-west-1", "AccessDeniedException",
        WHO + "lambda:ListEventSourceMappings on resource: * with an explicit deny in a service control "
              "policy: "
              "arn:aws:organizations::999988887777:policy/o-a1b2c3d4e5/service_control_policy/"
              "p-examplepolicyid1"},
       function("worker"),
       Verdict::NOT_USED,
       "closed by a service control policy: not read: lambda in eu-west-1",
       true},
      {"an allow-list that allows none of it, the scanned region",
       {"lambda", "ListEventSourceMappings", "us-east-1", "AccessDeniedException",
        WHO + "lambda:ListEventSourceMappings because no service control policy allows the "
              "lambda:ListEventSourceMappings action"},
       function("worker"),
       Verdict::NOT_USED,
       "closed by a service control policy: not read: lambda in us-east-1",
       true},
      {"the same allow-list refusing a service the scan has no account-level read of: the evidence is short",
       {"stepfunctions", "ListActivities", "us-east-1", "AccessDeniedException",
        WHO + "states:ListActivities because no service control policy allows the states:ListActivities "
              "action"},
       function("worker"),
       Verdict::UNKNOWN,
       "",
       true},
      {"EC2's UnauthorizedOperation with its encoded message",
       {"ec2", "DescribeLaunchTemplateVersions", "us-east-1", "UnauthorizedOperation",
        "You are not authorized to perform this operation. " + WHO +
            "ec2:DescribeLaunchTemplateVersions with an explicit deny in a service control policy. Encoded "
            "authorization failure message: 3Xq8bT0Mn2kVdE7w"},
       image,
       Verdict::NOT_USED,
       "closed by a service control policy: not read: ec2 in us-east-1",
       true},
      {"S3's AccessDenied for the Multi-Region Access Points (answered in us-west-2 only), a read AWS's region "
       "denies leave open: a deny aimed at it",
       {"s3control", "ListMultiRegionAccessPoints", "us-west-2", "AccessDenied",
        WHO +
            "s3:ListMultiRegionAccessPoints on resource: \"arn:aws:s3::111122223333:accesspoint/*\" with an "
            "explicit deny in a service control policy",
        403},
       bucket,
       Verdict::UNKNOWN,
       ""},
      {"no reason given",
       {"lambda", "ListEventSourceMappings", "eu-west-1", "AccessDeniedException",
        WHO + "lambda:ListEventSourceMappings on resource: *"},
       function("worker"),
       Verdict::UNKNOWN,
       ""},
      {"the identity's own policy grants nothing",
       {"lambda", "ListEventSourceMappings", "us-east-1", "AccessDeniedException",
        WHO + "lambda:ListEventSourceMappings because no identity-based policy allows the "
              "lambda:ListEventSourceMappings action"},
       function("worker"),
       Verdict::UNKNOWN,
       ""},
      {"a permissions boundary",
       {"events", "ListRules", "eu-west-1", "AccessDeniedException",
        WHO + "events:ListRules on resource: * with an explicit deny in a permissions boundary"},
       function("worker"),
       Verdict::UNKNOWN,
       ""},
      {"a VPC endpoint policy",
       {"ec2", "DescribeLaunchTemplateVersions", "us-east-1", "UnauthorizedOperation",
        "You are not authorized to perform this operation. " + WHO +
            "ec2:DescribeLaunchTemplateVersions because no VPC endpoint policy allows the "
            "ec2:DescribeLaunchTemplateVersions action"},
       image,
       Verdict::UNKNOWN,
       ""},
      {"a resource's own policy",
       {"s3control", "ListMultiRegionAccessPoints", "us-west-2", "AccessDenied",
        WHO + "s3:ListMultiRegionAccessPoints with an explicit deny in a resource-based policy", 403},
       bucket,
       Verdict::UNKNOWN,
       ""},
      {"a resource control policy is not a service control policy",
       {"athena", "ListWorkGroups", "us-east-1", "AccessDeniedException",
        WHO + "athena:ListWorkGroups on resource: * with an explicit deny in a resource control policy"},
       bucket,
       Verdict::UNKNOWN,
       ""},
      {"the words in another error's message are no refusal",
       {"lambda", "ListEventSourceMappings", "eu-west-1", "ServiceUnavailableException",
        "with an explicit deny in a service control policy", 503},
       function("worker"),
       Verdict::UNKNOWN,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto aws = quiet_account();
    const Refusal& r = c.refusal;
    aws->fail(r.service, r.operation, r.code, r.message, r.status, r.region);
    for (const auto& [service, operation] : OTHER_READS) {
      if (!c.whole || service != r.service) continue;
      std::string message = r.message;
      for (auto at = message.find(r.operation); at != std::string::npos;
           at = message.find(r.operation, at + operation.size()))
        message.replace(at, r.operation.size(), operation);
      aws->fail(service, operation, r.code, message, r.status, r.region);
    }
    if (const auto probe = service_probe(r.service); c.whole && probe) {
      std::string message = r.message;
      for (auto at = message.find(r.operation); at != std::string::npos;
           at = message.find(r.operation, at + probe->operation.size()))
        message.replace(at, r.operation.size(), probe->operation);
      aws->fail(probe->service, probe->operation, r.code, message, r.status, r.region);
    }
    auto session = aws->session();
    core::SharedReads reads;
    set_enabled_regions(reads, ENABLED);
    probe_on(reads, *session);
    ReferenceMap map(*session, ACCOUNT, reads, table());
    const Usage u = map.usage("us-east-1", c.candidate);
    EXPECT_EQ(u.verdict(), c.verdict);
    EXPECT_EQ(u.allows_commands(), c.verdict == Verdict::NOT_USED);
    EXPECT_EQ(u.closed_text(), c.closed);
    // What is closed is still a failed read: it is kept, with where it happened and AWS's refusal.
    EXPECT_EQ(u.closed.size() + u.unread.size(), 1u);
    if (!c.closed.empty()) {
      ASSERT_EQ(u.closed.size(), 1u);
      EXPECT_EQ(u.closed[0].region, r.region);
      EXPECT_NE(u.closed[0].reason.find(": "), std::string::npos) << u.closed[0].reason;
    }
  }
}

// Every read of these services refused in the region with the organization's words.
void refuse_whole(FakeAws& aws, const std::string& region, const std::vector<std::string>& services) {
  const std::string scp = " on resource: * with an explicit deny in a service control policy";
  for (const auto& [service, operation, action] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"lambda", "ListEventSourceMappings", "lambda:ListEventSourceMappings"},
           {"lambda", "ListLayers", "lambda:ListLayers"},
           {"events", "ListRules", "events:ListRules"},
           {"stepfunctions", "ListActivities", "states:ListActivities"},
           {"stepfunctions", "ListStateMachines", "states:ListStateMachines"},
           {"ec2", "DescribeLaunchTemplateVersions", "ec2:DescribeLaunchTemplateVersions"},
           {"ec2", "DescribeFlowLogs", "ec2:DescribeFlowLogs"},
           {"athena", "ListWorkGroups", "athena:ListWorkGroups"}})
    if (std::find(services.begin(), services.end(), service) != services.end())
      aws.fail(service, operation, "AccessDeniedException", WHO + action + scp, 400, region);
  for (const auto& service : services)
    if (const auto probe = service_probe(service))
      aws.fail(probe->service, probe->operation, "AccessDeniedException",
               WHO + service + ":" + probe->operation + scp, 400, region);
}

// A region guardrail: the region probes refused there too.
void refuse_region(FakeAws& aws, const std::string& region) {
  for (const auto& probe : region_probes())
    aws.fail(probe.service, probe.operation, "AccessDeniedException",
             WHO + probe.service + ":" + probe.operation +
                 " on resource: * with an explicit deny in a service control policy",
             400, region);
}

// A region guardrail: every read of ap-south-1 is refused, and it is told as the region; a refusal
// elsewhere without a reason still leaves the function unknown, and what names it is still found. A
// service closed in two regions is told once with both.
TEST(ReferenceMapClosed, ARegionWhoseEveryServiceIsClosedIsToldAsTheRegion) {
  auto aws = quiet_account();
  refuse_whole(*aws, "ap-south-1", {"lambda", "events", "stepfunctions", "ec2", "athena"});
  refuse_region(*aws, "ap-south-1");
  refuse_whole(*aws, "eu-west-1", {"lambda"});
  auto session = aws->session();
  core::SharedReads reads;
  set_enabled_regions(reads, ENABLED);
  probe_on(reads, *session);
  ReferenceMap map(*session, ACCOUNT, reads, table());

  const Usage closed = map.usage("us-east-1", function("worker"));
  EXPECT_EQ(closed.verdict(), Verdict::NOT_USED);
  EXPECT_EQ(closed.closed_regions, std::vector<std::string>{"ap-south-1"});
  EXPECT_EQ(closed.closed_text(),
            "closed by a service control policy: not read: ap-south-1 (every service); lambda in eu-west-1");
  EXPECT_EQ(closed.closed.size(), 4u);  // each failed read kept for the scan's failures

  // A refusal AWS gives no reason for in the scanned region: unknown, the closed ones still told.
  aws->fail("events", "ListRules", "AccessDeniedException", WHO + "events:ListRules on resource: *", 400,
            "us-east-1");
  core::SharedReads fresh;
  set_enabled_regions(fresh, ENABLED);
  probe_on(fresh, *session);
  const Usage mixed = ReferenceMap(*session, ACCOUNT, fresh, table()).usage("us-east-1", function("worker"));
  EXPECT_EQ(mixed.verdict(), Verdict::UNKNOWN);
  EXPECT_EQ(mixed.unread_texts(), std::vector<std::string>{"events:ListRules (AccessDeniedException)"});
  EXPECT_EQ(mixed.closed_text(),
            "closed by a service control policy: not read: ap-south-1 (every service); lambda in eu-west-1");

  // One service alone closed in a region is that service, not the region.
  auto one = quiet_account();
  refuse_whole(*one, "ap-south-1", {"lambda"});
  auto one_session = one->session();
  core::SharedReads one_reads;
  set_enabled_regions(one_reads, ENABLED);
  probe_on(one_reads, *one_session);
  const Usage single =
      ReferenceMap(*one_session, ACCOUNT, one_reads, table()).usage("us-east-1", function("worker"));
  EXPECT_TRUE(single.closed_regions.empty());
  EXPECT_EQ(single.closed_text(), "closed by a service control policy: not read: lambda in ap-south-1");
}

// What names the candidate elsewhere still makes it used: a closed service is no licence to ignore the
// services that were read.
TEST(ReferenceMapClosed, AClosedServiceLeavesWhatWasReadToJudge) {
  auto aws = quiet_account();
  refuse_whole(*aws, "ap-south-1", {"lambda"});
  aws->on("events", "ListRules", {{"Rules", {{{"Name", "nightly"}, {"RoleArn", function("worker").arn}}}}},
          "eu-west-1");
  auto session = aws->session();
  core::SharedReads reads;
  set_enabled_regions(reads, ENABLED);
  probe_on(reads, *session);
  const Usage u = ReferenceMap(*session, ACCOUNT, reads, table()).usage("us-east-1", function("worker"));
  EXPECT_EQ(u.verdict(), Verdict::USED);
  EXPECT_EQ(u.closed_text(), "closed by a service control policy: not read: lambda in ap-south-1");
}

}  // namespace
}  // namespace drossmark::references
