// What else uses an instance, a load balancer or a NAT gateway, as the reference map answers it: groups,
// fleets and stacks that manage instances, routes, target groups and schedules that name them, Elastic
// IPs that ride along. Each rule that stops, resizes, terminates or deletes asks the map (its reads made
// once per region), never calls a resource something names a low-risk removal, gives advice where a
// command would break it, and proposes no command where a source that could name it was not read.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "drossmark/core/shared_reads.hpp"
#include "drossmark/rules/idle/dormant_load_balancer.hpp"
#include "drossmark/rules/idle/dormant_nat_gateway.hpp"
#include "drossmark/rules/idle/idle_instance.hpp"
#include "drossmark/rules/modernization/older_generation_instance.hpp"
#include "drossmark/rules/overprovisioned/oversized_instance.hpp"
#include "drossmark/rules/schedule_blindness/schedule_blind_instance.hpp"
#include "rules/rule_test_support.hpp"
#include "support/bash_check.hpp"
#include "support/references_support.hpp"
#include "support/script_runs.hpp"

namespace drossmark::rules {
namespace {
using core::ScanOptions;
using core::schemas::BlastRadiusLevel;
using core::schemas::Finding;
using core::schemas::Remediation;
using drossmark::testing::FakeAws;
using drossmark::testing::scan_time;

// Works on a copy and replaces the whole Tags list with this single tag, so a second call would
// drop the tag from the first. The caller's Json stays as it was, which lets many table rows start
// from the same base instance.
Json tagged(Json instance, const std::string& key, const std::string& value) {
  instance["Tags"] = Json::array({{{"Key", key}, {"Value", value}}});
  return instance;
}

// Sets one top-level field on a copy. An existing value is replaced, not merged: the EKS row of
// the idle table first gets one tag from tagged, then passes a two-tag list here, and only that
// list remains.
Json with(Json object, const std::string& key, const Json& value) {
  object[key] = value;
  return object;
}

// Builds a DescribeInstances entry for a stopped t3.micro. Callers use the id i-1 for the instance
// under test, because the shapes below (group membership, routes, targets, schedules) name that id
// literally.
Json stopped_instance(const std::string& id, const Json& extra = Json::object()) {
  Json i = {{"InstanceId", id},
            {"InstanceType", "t3.micro"},
            {"State", {{"Name", "stopped"}}},
            {"StateTransitionReason", "User initiated (2025-01-01 12:00:00 GMT)"},
            {"PrivateIpAddress", "10.0.1.5"},
            {"NetworkInterfaces", {{{"NetworkInterfaceId", "eni-1"},
                                    {"PrivateIpAddresses", {{{"PrivateIpAddress", "10.0.1.5"}}}}}}}};
  // Fields in extra win over the defaults, one top-level key at a time: {"InstanceType",
  // "m4.large"} replaces t3.micro and leaves the rest. A nested value such as State would be
  // replaced whole, so it must be passed complete.
  i.update(extra);
  return i;
}

// An account whose DescribeInstances answer holds the given instances in one reservation and where
// nothing refers to them. Tests add a dependency to the returned account before they scan; a scan
// without that step is the "nothing names it" case.
std::shared_ptr<FakeAws> account_listing(const std::vector<Json>& instances) {
  auto aws = drossmark::testing::fake_account();
  drossmark::testing::script_no_dependents(*aws);
  aws->on("ec2", "DescribeInstances", {{"Reservations", {{{"Instances", instances}}}}});
  return aws;
}

// How a dependency is put into the account.
using Shape = std::function<void(FakeAws&)>;

// The reply to DescribeAutoScalingGroups carries this ARN next to the group's name; the expected
// evidence for the group comes from the membership list, not from a tag on the instance.
const char* const GROUP_ARN =
    "arn:aws:autoscaling:us-east-1:111122223333:autoScalingGroup:0f1e:autoScalingGroupName/web-asg";

// Makes i-1 a member of web-asg by the group's own instance list alone. The instance carries no
// group tag, so a rule that looked only at tags would miss this membership.
void member_of_group(FakeAws& aws) {
  aws.handle("autoscaling", "DescribeAutoScalingGroups", [](const Json&, const std::string&) {
    return Json{{"AutoScalingGroups",
                 {{{"AutoScalingGroupName", "web-asg"},
                   {"AutoScalingGroupARN", GROUP_ARN},
                   {"Instances", {{{"InstanceId", "i-1"}}}}}}}};
  });
}
// The counterpart of member_of_group: the membership list cannot be read, so whether i-1 belongs
// to a group is unknown. The rules must treat that differently from a list that was read and is
// empty.
void groups_denied(FakeAws& aws) {
  drossmark::testing::fail_reference_source(aws, "autoscaling", "DescribeAutoScalingGroups", "AccessDenied");
}

// Each row is one account with the single instance i-1 and at most one dependency. The row is
// scanned, then the finding, the remediation built from it and the recorded look-ups are checked
// together. In this table a script goes with LOW and no script goes with MEDIUM; a new row that
// breaks this pairing would be a new kind of outcome.
TEST(InstanceDependents, IdleInstanceOutcomePerDependencyShape) {
  struct Case {
    std::string name;
    Json instance;
    Shape shape;
    BlastRadiusLevel reach;
    bool script;            // a terminate script is proposed
    std::string evidence;   // an evidence key that names the dependency ("" for none)
    Json evidence_value;    // its value
    std::string advice;     // a phrase of the workflow/advisory text
    std::string failed;     // the failed look-up recorded ("" for none)
  };
  // Shared base for the rows. The helpers copy it, so a row's tags do not leak into the rows after
  // it.
  const Json plain = stopped_instance("i-1");
  const Case cases[] = {
      {"nothing names it", plain, [](FakeAws&) {}, BlastRadiusLevel::LOW, true, "", nullptr, "terminate-instances",
       ""},
      {"group tag", tagged(plain, "aws:autoscaling:groupName", "web-asg"), [](FakeAws&) {},
       BlastRadiusLevel::MEDIUM, false, "managed_by", "auto_scaling_group", "Lower the group's capacity", ""},
      {"group membership read from Auto Scaling (no tag)", plain, member_of_group, BlastRadiusLevel::MEDIUM, false,
       "managed_by_source", "autoscaling:DescribeAutoScalingGroups", "warm pool", ""},
      {"EKS node group (the group's reserved tag and the node group's)",
       with(tagged(plain, "aws:autoscaling:groupName", "eks-ng-1"), "Tags",
            Json::array({{{"Key", "aws:autoscaling:groupName"}, {"Value", "eks-ng-1"}},
                         {{"Key", "eks:nodegroup-name"}, {"Value", "ng"}}})),
       [](FakeAws&) {}, BlastRadiusLevel::MEDIUM, false, "managed_by", "eks_node_group", "Scale the node group down",
       ""},
      // Tags anyone can set are no record of an owner: the Part's level and command.
      {"a Karpenter tag alone", tagged(plain, "karpenter.sh/nodepool", "default"), [](FakeAws&) {},
       BlastRadiusLevel::LOW, true, "managed_by", nullptr, "terminate-instances", ""},
      {"an Elastic Beanstalk tag alone", tagged(plain, "elasticbeanstalk:environment-name", "prod"), [](FakeAws&) {},
       BlastRadiusLevel::LOW, true, "managed_by", nullptr, "terminate-instances", ""},
      {"Spot fleet", tagged(plain, "aws:ec2spot:fleet-request-id", "sfr-1"), [](FakeAws&) {},
       BlastRadiusLevel::MEDIUM, false, "managed_by", "spot_fleet", "target capacity", ""},
      {"EC2 fleet", tagged(plain, "aws:ec2:fleet-id", "fleet-1"), [](FakeAws&) {}, BlastRadiusLevel::MEDIUM, false,
       "managed_by", "ec2_fleet", "target capacity", ""},
      {"EMR", tagged(plain, "aws:elasticmapreduce:job-flow-id", "j-1"), [](FakeAws&) {}, BlastRadiusLevel::MEDIUM,
       false, "managed_by", "emr_cluster", "through EMR", ""},
      {"CloudFormation", tagged(plain, "aws:cloudformation:stack-name", "app"), [](FakeAws&) {},
       BlastRadiusLevel::MEDIUM, false, "managed_by", "cloudformation_stack", "update the stack", ""},
      {"Spot request", stopped_instance("i-1", {{"InstanceLifecycle", "spot"}, {"SpotInstanceRequestId", "sir-1"}}),
       [](FakeAws&) {}, BlastRadiusLevel::MEDIUM, false, "managed_by_name", "sir-1", "Cancel the Spot request", ""},
      {"route to the instance", plain,
       [](FakeAws& aws) {
         // Two tables are returned and only rtb-1 has a route to i-1; rtb-2 sends to a gateway.
         // The expected evidence lists rtb-1 alone, so a rule that counted every route table in
         // the region would fail here.
         aws.handle("ec2", "DescribeRouteTables", [](const Json&, const std::string&) {
           return Json{{"RouteTables",
                        {{{"RouteTableId", "rtb-1"}, {"Routes", {{{"InstanceId", "i-1"}}}}},
                         {{"RouteTableId", "rtb-2"}, {"Routes", {{{"GatewayId", "igw-1"}}}}}}}};
         });
       },
       BlastRadiusLevel::MEDIUM, false, "depended_on_by",
       Json::array({"rtb-1 (ec2:DescribeRouteTables RouteTables[].Routes[].InstanceId)"}), "rtb-1", ""},
      {"instance target", plain,
       [](FakeAws& aws) {
         // Target health is read per target group, so the group has to be listed first for the
         // next answer to be asked for at all.
         aws.handle("elbv2", "DescribeTargetGroups", [](const Json&, const std::string&) {
           return Json{{"TargetGroups", {{{"TargetGroupArn", "arn:tg/a"}, {"TargetType", "instance"}}}}};
         });
         // The target's state is "unused", yet the instance still counts as depended on.
         // Registration in the group is what matters, not whether the target receives traffic: a
         // stopped instance cannot be a healthy target, so a check on health would overlook it.
         aws.on("elbv2", "DescribeTargetHealth",
                {{"TargetHealthDescriptions", {{{"Target", {{"Id", "i-1"}}}, {"TargetHealth", {{"State", "unused"}}}}}}});
       },
       BlastRadiusLevel::MEDIUM, false, "depended_on_by",
       Json::array({"arn:tg/a (elbv2:DescribeTargetHealth TargetHealthDescriptions[].Target.Id)"}), "arn:tg/a", ""},
      {"IP target at its address", plain,
       [](FakeAws& aws) {
         // A group of type ip registers addresses instead of instance ids, so the id i-1 is not in
         // either of the two answers.
         aws.handle("elbv2", "DescribeTargetGroups", [](const Json&, const std::string&) {
           return Json{{"TargetGroups", {{{"TargetGroupArn", "arn:tg/ip"}, {"TargetType", "ip"}}}}};
         });
         aws.on("elbv2", "DescribeTargetHealth", {{"TargetHealthDescriptions", {{{"Target", {{"Id", "10.0.1.5"}}}}}}});
       },
       BlastRadiusLevel::MEDIUM, false, "depended_on_by",
       Json::array({"arn:tg/ip (elbv2:DescribeTargetHealth TargetHealthDescriptions[].Target.Id)"}), "arn:tg/ip", ""},
      {"a schedule starts it", plain,
       [](FakeAws& aws) {
         // The listing gives a schedule's name, group and ARN but not what it acts on. That takes
         // the GetSchedule call scripted next, and the evidence accordingly cites GetSchedule as
         // its source.
         aws.on("scheduler", "ListSchedules",
                {{"Schedules", {{{"Name", "morning"}, {"GroupName", "default"},
                                 {"Arn", "arn:aws:scheduler:us-east-1:111122223333:schedule/default/morning"}}}}});
         // Input is JSON held in a string, so the instance id is visible only after a second
         // parse. The expected evidence "InstanceIds=i-1" shows the parameter name and the value
         // taken from inside that string.
         aws.on("scheduler", "GetSchedule",
                {{"Arn", "arn:aws:scheduler:us-east-1:111122223333:schedule/default/morning"},
                 {"Target", {{"Arn", "arn:aws:scheduler:::aws-sdk:ec2:startInstances"},
                             {"Input", "{\"InstanceIds\":[\"i-1\"]}"}}}});
       },
       BlastRadiusLevel::MEDIUM, false, "depended_on_by",
       Json::array({"arn:aws:scheduler:us-east-1:111122223333:schedule/default/morning (scheduler:GetSchedule "
                    "Target.Input: InstanceIds=i-1)"}),
       "schedule/default/morning", ""},
      {"an EventBridge rule starts it through an automation", plain,
       [](FakeAws& aws) {
         // As with schedules, two reads are needed: the rule's name and ARN come from this list,
         // its targets from the per-rule call below. The evidence names the rule, not the target.
         aws.on("events", "ListRules",
                {{"Rules", {{{"Name", "wake"}, {"Arn", "arn:aws:events:us-east-1:111122223333:rule/wake"}}}}});
         // The target's own ARN is an SSM automation and says nothing about the instance; only
         // Input does. The parameter is InstanceId here and InstanceIds in the schedule case, so
         // both spellings are covered.
         aws.on("events", "ListTargetsByRule",
                {{"Targets", {{{"Id", "start"},
                               {"Arn", "arn:aws:ssm:us-east-1::automation-definition/AWS-StartEC2Instance:$DEFAULT"},
                               {"Input", "{\"InstanceId\":[\"i-1\"]}"}}}}});
       },
       BlastRadiusLevel::MEDIUM, false, "depended_on_by",
       Json::array({"arn:aws:events:us-east-1:111122223333:rule/wake (events:ListTargetsByRule Targets[].Input: InstanceId=i-1)"}),
       "rule/wake", ""},
      // An Elastic IP rides along: the level and command stay, and the script tells the address.
      {"Elastic IP", plain,
       [](FakeAws& aws) {
         // An association is reported under elastic_ip_allocation_ids and does not block the
         // removal. If it were counted like a route or a target, this row would turn MEDIUM and
         // lose its script.
         aws.handle("ec2", "DescribeAddresses", [](const Json&, const std::string&) {
           return Json{{"Addresses", {{{"AllocationId", "eipalloc-1"}, {"InstanceId", "i-1"}}}}};
         });
       },
       BlastRadiusLevel::LOW, true, "elastic_ip_allocation_ids", Json::array({"eipalloc-1"}),
       "Elastic IP eipalloc-1 of i-1 stays allocated (and billed) until released.", ""},
      // A source that could name it and was not read: unknown, at least MEDIUM, and no command at all.
      {"groups unreadable", plain, groups_denied, BlastRadiusLevel::MEDIUM, false, "dependency_checks_unread",
       Json::array({"autoscaling:DescribeAutoScalingGroups (AccessDenied)"}), "could not be read",
       "autoscaling:DescribeAutoScalingGroups"},
      {"target health unreadable", plain,
       [](FakeAws& aws) {
         // The group list is readable and holds one group, which is what makes the failing health
         // call below happen. With no group listed there would be no health to ask for, and the
         // row would look like "nothing names it".
         aws.handle("elbv2", "DescribeTargetGroups", [](const Json&, const std::string&) {
           return Json{{"TargetGroups", {{{"TargetGroupArn", "arn:tg/a"}}}}};
         });
         // The group is known but its members are not, so i-1 may be one of them. The row leaves
         // the evidence key empty and checks this through the recorded look-up, the advice text
         // and the withheld script.
         aws.fail("elbv2", "DescribeTargetHealth", "AccessDenied", "no");
       },
       BlastRadiusLevel::MEDIUM, false, "", nullptr, "could not be read", "elbv2:DescribeTargetHealth"},
      {"route tables unreadable", plain,
       [](FakeAws& aws) { aws.fail("ec2", "DescribeRouteTables", "UnauthorizedOperation", "no"); },
       BlastRadiusLevel::MEDIUM, false, "dependency_checks_unread",
       Json::array({"ec2:DescribeRouteTables (UnauthorizedOperation)"}), "could not be read",
       "ec2:DescribeRouteTables"},
  };
  // One rule object serves all rows. Each row gets a fresh account, so no call or answer carries
  // over from one row to the next.
  const idle::idle_instance::IdleEC2Instance rule;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = account_listing({c.instance});
    // The shape has to be applied after the account is built and before the scan: it puts its
    // answers over the ones that name nothing, and the scan reads them.
    c.shape(*aws);
    // This way of scanning returns the failed look-ups next to the findings, so a denied read can
    // be checked even though the scan itself goes on and still yields its finding.
    const auto run = drossmark::testing::scan_recording_lookups(rule, *aws->session(), "us-east-1");
    ASSERT_EQ(run.findings.size(), 1u);
    const Finding& f = run.findings[0];
    EXPECT_EQ(f.impact_reach, c.reach);
    if (!c.evidence.empty()) {
      EXPECT_EQ(f.evidence[c.evidence], c.evidence_value) << f.evidence.dump();
    }
    // The stock reason explains a LOW level. Left in place on a raised level it would tell the
    // reader the stop was harmless while the level says otherwise, so a raised finding must carry
    // another reason.
    if (c.reach != BlastRadiusLevel::LOW) {
      EXPECT_NE(f.evidence["impact_reach_reason"], "Stopped instance; EBS volumes persist independently");
    }
    const Remediation r = rule.generate_remediation(f);
    // Holds for the rows with a script too: even a LOW removal needs a person to confirm it.
    EXPECT_FALSE(r.safe_to_automate);
    EXPECT_EQ(r.cli_script.has_value(), c.script);
    // Withholding the command covers every form of it: no script, no Terraform, and no command
    // tucked into the workflow text, where it could still be copied and run.
    if (!c.script) {
      EXPECT_FALSE(r.terraform);
      EXPECT_EQ(r.openops->find("aws ec2"), std::string::npos) << *r.openops;
      EXPECT_EQ(r.openops->find("terminate-instances"), std::string::npos) << *r.openops;
    }
    // With a script, the row's phrase may be in the script or in the workflow; without one, the
    // workflow is the only place left. For example "terminate-instances" is looked for in the
    // joined text, while "Lower the group's capacity" must come from the workflow alone.
    const std::string text = r.cli_script ? *r.cli_script + *r.openops : *r.openops;
    EXPECT_NE(text.find(c.advice), std::string::npos) << text;
    if (c.failed.empty()) {
      EXPECT_TRUE(run.lookups.empty());
    } else {
      // Exactly one failure is expected, although many sources were read. A denied read must not
      // be recorded again for the same candidate, nor cause other look-ups to be recorded as
      // failed.
      ASSERT_EQ(run.lookups.size(), 1u);
      EXPECT_EQ(run.lookups[0].operation, c.failed);
    }
  }
}

// Reads are made once per region for all candidates, and once for all the rules of the account's scan.
TEST(InstanceDependents, RegionWideReadsAreMadeOnceAndShared) {
  // Two candidates for the idle rule, so a read made per candidate would show up as two calls.
  // Only i-2 is an m4.large, which is why the older-generation rule later reports one finding.
  auto aws = account_listing({stopped_instance("i-1"), stopped_instance("i-2", {{"InstanceType", "m4.large"}})});
  // Declared before the scans and passed by pointer, so it must outlive each scan that uses these
  // options. It is what carries the first rule's reads over to the second.
  core::SharedReads shared;
  ScanOptions options{.scan_time = scan_time()};
  options.shared_reads = &shared;
  const auto idle = idle::idle_instance::IdleEC2Instance().scan(*aws->session(), "us-east-1", "t", options);
  EXPECT_EQ(idle.size(), 2u);
  // The sources whose call counts are followed through the three scans. The list mixes services,
  // so sharing is checked for more than the EC2 reads.
  const std::vector<std::pair<std::string, std::string>> sources = {{"autoscaling", "DescribeAutoScalingGroups"},
                                                                    {"ec2", "DescribeRouteTables"},
                                                                    {"ec2", "DescribeAddresses"},
                                                                    {"elbv2", "DescribeTargetGroups"},
                                                                    {"scheduler", "ListSchedules"}};
  // Holds each source's call count after the first scan, in the order of sources. The later checks
  // compare with these numbers by index instead of assuming one call, since some sources may take
  // more than one call per region.
  std::vector<std::size_t> once;
  for (const auto& [service, operation] : sources) {
    once.push_back(aws->calls(service, operation).size());
    EXPECT_GE(once.back(), 1u) << operation;
  }
  // For these two the number is fixed: one call for two candidates. Asking once per instance would
  // give 2 here, while the looser check in the loop above would still pass.
  EXPECT_EQ(aws->calls("ec2", "DescribeRouteTables").size(), 1u);
  EXPECT_EQ(aws->calls("ec2", "DescribeAddresses").size(), 1u);
  // A different rule with the same options, and so the same shared store. Its finding shows that
  // it did scan the account; without that, unchanged call counts could just mean that it did
  // nothing.
  const auto older =
      modernization::older_generation_instance::OlderGenEC2Instance().scan(*aws->session(), "us-east-1", "t", options);
  EXPECT_EQ(older.size(), 1u);
  // The second rule reads nothing again; another region reads its own, as many times.
  for (std::size_t i = 0; i < sources.size(); ++i)
    EXPECT_EQ(aws->calls(sources[i].first, sources[i].second).size(), once[i]) << sources[i].second;
  // Same shared store, other region. The counts must double, for example from 1 to 2 for route
  // tables: answers kept without regard to the region would leave the count at 1 and judge
  // eu-west-1 by what us-east-1 returned. The local variable idle does not hide the namespace, as
  // a name before :: is looked up among namespaces and types only.
  idle::idle_instance::IdleEC2Instance().scan(*aws->session(), "eu-west-1", "t", options);
  for (std::size_t i = 0; i < sources.size(); ++i)
    EXPECT_EQ(aws->calls(sources[i].first, sources[i].second).size(), 2 * once[i]) << sources[i].second;
}

// The running-instance rules: a managed instance gets advice (change the group's launch settings),
// never a command; an unread source is named and recorded, and withholds every command.
TEST(InstanceDependents, RunningInstanceRulesTreatManagedInstancesAlike) {
  // A running m4.large without tags, network interfaces or a Spot marker. Each row adds the one
  // thing it tests.
  const Json m4 = {{"InstanceId", "i-1"}, {"InstanceType", "m4.large"}, {"State", {{"Name", "running"}}}};
  const modernization::older_generation_instance::OlderGenEC2Instance older;
  // managed_by is Json so that it can be null. It is null both for "plain" and for "unreadable",
  // and only the failed field tells those two apart.
  struct Case {
    std::string name;
    Json instance;
    Shape shape;
    Json managed_by;
    std::string failed;
  };
  // The Spot row sets only the lifecycle and gives no request id; the instance still counts as
  // managed by a Spot request. The EKS row has the group's tag as well, and the more specific
  // owner, the node group, is the one reported.
  const Case cases[] = {
      {"plain", m4, [](FakeAws&) {}, nullptr, ""},
      {"group tag", tagged(m4, "aws:autoscaling:groupName", "web"), [](FakeAws&) {}, "auto_scaling_group", ""},
      {"group membership", m4, member_of_group, "auto_scaling_group", ""},
      {"EKS", with(m4, "Tags", Json::array({{{"Key", "aws:autoscaling:groupName"}, {"Value", "eks-ng"}},
                                            {{"Key", "eks:nodegroup-name"}, {"Value", "ng"}}})),
       [](FakeAws&) {}, "eks_node_group", ""},
      {"Spot", with(m4, "InstanceLifecycle", "spot"), [](FakeAws&) {}, "spot_request", ""},
      {"unreadable", m4, groups_denied, nullptr, "autoscaling:DescribeAutoScalingGroups"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = account_listing({c.instance});
    c.shape(*aws);
    const auto run = drossmark::testing::scan_recording_lookups(older, *aws->session(), "us-east-1");
    ASSERT_EQ(run.findings.size(), 1u);
    const Finding& f = run.findings[0];
    // The level is MEDIUM in all rows, so it cannot show whether an owner was noticed. The
    // evidence and the remediation checks below carry that.
    EXPECT_EQ(f.impact_reach, BlastRadiusLevel::MEDIUM);
    EXPECT_EQ(f.evidence["managed_by"], c.managed_by);
    const Remediation r = older.generate_remediation(f);
    EXPECT_FALSE(r.safe_to_automate);
    // Three outcomes, tested in this order: a known owner, an unread source, and neither. A known
    // owner still gets useful advice, with the replacement type m6i.large named for the group's
    // settings, but no command on the instance itself.
    if (!c.managed_by.is_null()) {
      EXPECT_FALSE(r.cli_script);
      EXPECT_EQ(r.openops->find("aws ec2"), std::string::npos) << *r.openops;
      EXPECT_NE(r.openops->find("m6i.large"), std::string::npos) << *r.openops;
    } else if (!c.failed.empty()) {
      // With the owner unknown the ban is wider than in the branch above: "aws " rules out any CLI
      // command in the workflow, not just the EC2 ones.
      EXPECT_FALSE(r.cli_script);
      EXPECT_FALSE(r.terraform);
      EXPECT_EQ(r.openops->find("aws "), std::string::npos) << *r.openops;
    } else {
      // Both sources were read and no owner was found, so a command is proposed. The scan's answer
      // can be out of date by the time someone runs it.
      ASSERT_TRUE(r.cli_script);
      // The script and the workflow both look at the membership again before stopping anything.
      EXPECT_NE(r.cli_script->find("describe-auto-scaling-instances"), std::string::npos);
      EXPECT_NE(r.openops->find("describe-auto-scaling-instances"), std::string::npos);
    }
    if (c.failed.empty()) {
      EXPECT_TRUE(run.lookups.empty());
      EXPECT_EQ(f.evidence["dependency_checks_unread"], Json::array());
    } else {
      // The failure is visible in two places that must agree: the recorded look-up, and the
      // finding's evidence with the error code added, such as
      // "autoscaling:DescribeAutoScalingGroups (AccessDenied)".
      ASSERT_EQ(run.lookups.size(), 1u);
      EXPECT_EQ(run.lookups[0].operation, c.failed);
      EXPECT_EQ(f.evidence["dependency_checks_unread"], Json::array({c.failed + " (AccessDenied)"}));
    }
  }
}

// The guards run before anything changes, in the script and in the workflow alike.
TEST(InstanceDependents, IdleInstanceScriptAndWorkflowCheckBeforeActing) {
  // Nothing refers to the instance at scan time, so a terminate script is proposed. Each case
  // below then changes what the account answers when the script runs, as if time had passed since
  // the scan.
  auto aws = account_listing({stopped_instance("i-1")});
  const idle::idle_instance::IdleEC2Instance rule;
  const auto findings = rule.scan(*aws->session(), "us-east-1", "t", {.scan_time = scan_time()});
  ASSERT_EQ(findings.size(), 1u);
  const Remediation r = rule.generate_remediation(findings[0]);
  // The workflow's action block, as the script it runs.
  const std::string& yml = *r.openops;
  // The marker is 16 characters long with its six leading spaces and the newline, which is the 16
  // added below to reach the first line of the block. A change to the workflow's indentation makes
  // the search fail here, before a wrong slice is run.
  const auto at = yml.find("      action: |\n");
  ASSERT_NE(at, std::string::npos) << yml;
  // Each line loses the 8 columns of YAML block indentation; shorter lines, such as blank ones,
  // are kept as they are, since substr(8) throws on a line of fewer than 8 characters. The text is
  // taken to the end of the workflow, so anything placed after the action block would end up in
  // the script.
  std::string workflow_script;
  std::istringstream rest(yml.substr(at + 16));
  for (std::string line; std::getline(rest, line);) workflow_script += (line.size() >= 8 ? line.substr(8) : line) + "\n";
  // Checks the cut itself: a wrong offset or leftover YAML would tend to show as a syntax error
  // here and not as a puzzling exit status in the runs below.
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(workflow_script), "");

  // state, protection and group are the texts the stub prints for the three guard queries, in the
  // form the AWS CLI's text output uses: True and False for booleans, None for a missing value.
  struct Case {
    std::string name;
    std::string state, protection, group;
    bool terminated;
  };
  // Each refusing row changes one answer from the first row, so a failure points to the one guard
  // that did not hold.
  const Case cases[] = {
      {"still stopped, unprotected, no group", "stopped", "False", "None", true},
      {"started again since the scan", "running", "False", "None", false},
      {"termination protection", "stopped", "True", "None", false},
      {"joined an Auto Scaling group", "stopped", "False", "web-asg", false},
  };
  for (const auto& c : cases) {
    // Pointers into r and workflow_script, which both outlive the loop. The pointer is also
    // compared below to label the run as script or workflow.
    const std::vector<const std::string*> scripts = {&*r.cli_script, &workflow_script};
    for (const std::string* script : scripts) {
      SCOPED_TRACE(c.name + (script == &workflow_script ? " (workflow)" : " (script)"));
      // Each entry answers the calls that begin with its key. The same answers go to both scripts,
      // so the two must ask equivalent questions and reach the same decision.
      const auto ran = drossmark::testing::run_with_stub_aws(
          *script, {{"sts get-caller-identity", {{"111122223333\n", 0}}},
                    {"ec2 describe-instances", {{c.state + "\n", 0}}},
                    {"ec2 describe-instance-attribute", {{c.protection + "\n", 0}}},
                    {"autoscaling describe-auto-scaling-instances", {{c.group + "\n", 0}}},
                    {"ec2 create-image", {{"ami-1\n", 0}}}});
      // A guard that refuses must end the script with status 1, not skip the termination quietly
      // and report success.
      EXPECT_EQ(ran.status, c.terminated ? 0 : 1) << ran.output;
      // The image is counted as well because it is already a change that costs money: when a guard
      // refuses, neither the image nor the termination may have been requested. When all pass,
      // each is requested exactly once.
      EXPECT_EQ(ran.calls_starting("ec2 create-image").size(), c.terminated ? 1u : 0u) << ran.call_log();
      EXPECT_EQ(ran.calls_starting("ec2 terminate-instances").size(), c.terminated ? 1u : 0u);
    }
  }
}

// Builds a DescribeLoadBalancers entry; load_balancer("nlb", "network") gets an ARN ending in
// loadbalancer/net/nlb/1. The DNS name starts with a capital "Int-", while the Route 53 records
// below spell it in lower case, so an exact string comparison would miss them.
Json load_balancer(const std::string& name, const std::string& type) {
  return {{"LoadBalancerArn", "arn:aws:elasticloadbalancing:us-east-1:111122223333:loadbalancer/" +
                                  std::string(type == "network" ? "net/" : "app/") + name + "/1"},
          {"LoadBalancerName", name},
          {"DNSName", "Int-" + name + "-1.elb.us-east-1.amazonaws.com"},
          {"Type", type},
          {"CreatedTime", "2024-01-01T00:00:00+00:00"}};
}

// The same approach as the idle-instance table, with one difference: a load balancer is MEDIUM
// even when nothing names it. The level is therefore equal in all rows, and the script and
// evidence columns show whether a dependent was found.
TEST(LoadBalancerDependents, OutcomePerDependencyShape) {
  struct Case {
    std::string name;
    Json lb;
    Json tags;
    Shape shape;
    BlastRadiusLevel reach;
    bool script;
    std::string evidence;
    Json evidence_value;
    std::string failed;
  };
  const Json nlb = load_balancer("nlb", "network");
  const Json alb = load_balancer("alb", "application");
  // Taken out as a plain string so the shapes can capture it by value and return it as a target id
  // or as a group's load balancer.
  const std::string alb_arn = alb["LoadBalancerArn"];
  const std::string own_group = "arn:aws:elasticloadbalancing:us-east-1:111122223333:targetgroup/alb-web/1";
  const Case cases[] = {
      {"nothing names it", nlb, Json::array(), [](FakeAws&) {}, BlastRadiusLevel::MEDIUM, true, "", nullptr, ""},
      {"a Route 53 alias resolves to it (DNS names match in any case)", nlb, Json::array(),
       [](FakeAws& aws) {
         // Following an alias takes two reads, the zones and then each zone's records. The
         // evidence names the zone, example.com., and not the record api.example.com. that holds
         // the alias.
         aws.on("route53", "ListHostedZones", {{"HostedZones", {{{"Id", "/hostedzone/Z1"}, {"Name", "example.com."}}}}});
         // The alias differs from the load balancer's DNS name in three ways: the dualstack.
         // prefix, the trailing dot and the case. All three have to be set aside for
         // "dualstack.int-nlb-1..." to match "Int-nlb-1...".
         aws.on("route53", "ListResourceRecordSets",
                {{"ResourceRecordSets",
                  {{{"Name", "api.example.com."},
                    {"Type", "A"},
                    {"AliasTarget", {{"HostedZoneId", "Z26"},
                                     {"DNSName", "dualstack.int-nlb-1.elb.us-east-1.amazonaws.com."},
                                     {"EvaluateTargetHealth", false}}}}}}});
       },
       BlastRadiusLevel::MEDIUM, false, "depended_on_by",
       Json::array({"example.com. (route53:ListResourceRecordSets ResourceRecordSets[].AliasTarget.DNSName)"}), ""},
      {"a Network Load Balancer's target group sends to it", alb, Json::array(),
       [alb_arn](FakeAws& aws) {
         // The same operation is asked two questions. With LoadBalancerArn it means "which groups
         // does this load balancer send to", and the answer is none; without it, the whole region
         // is listed and the front group appears. Giving one answer to both would make the front
         // group look like the ALB's own.
         aws.handle("elbv2", "DescribeTargetGroups", [](const Json& params, const std::string&) {
           if (params.contains("LoadBalancerArn")) return Json{{"TargetGroups", Json::array()}};
           return Json{{"TargetGroups", {{{"TargetGroupArn", "arn:tg/nlb-front"}, {"TargetType", "alb"}}}}};
         });
         // The group's registered target is the ALB itself, so deleting the ALB would leave the
         // Network Load Balancer in front of it with nowhere to send traffic.
         aws.on("elbv2", "DescribeTargetHealth", {{"TargetHealthDescriptions", {{{"Target", {{"Id", alb_arn}}}}}}});
       },
       BlastRadiusLevel::MEDIUM, false, "depended_on_by",
       Json::array({"arn:tg/nlb-front (elbv2:DescribeTargetHealth TargetHealthDescriptions[].Target.Id)"}), ""},
      // Its own target group names it in its forward configuration: a part of it, not a dependent.
      {"its own target group", alb, Json::array(),
       [alb_arn, own_group](FakeAws& aws) {
         // The link runs the other way from the row above: the group lists the ALB in
         // LoadBalancerArns, because the ALB sends to it. Both forms of the query return it, and
         // the expected depended_on_by is an empty list with the script kept.
         aws.handle("elbv2", "DescribeTargetGroups", [alb_arn, own_group](const Json&, const std::string&) {
           return Json{{"TargetGroups", {{{"TargetGroupArn", own_group}, {"LoadBalancerArns", {alb_arn}}}}}};
         });
         // The group has no registered targets, so it gives the load balancer no work and the
         // finding is still reported.
         aws.on("elbv2", "DescribeTargetHealth", {{"TargetHealthDescriptions", Json::array()}});
       },
       BlastRadiusLevel::MEDIUM, true, "depended_on_by", Json::array(), ""},
      {"Kubernetes controller", nlb, Json::array({{{"Key", "elbv2.k8s.aws/cluster"}, {"Value", "prod"}}}),
       [](FakeAws&) {}, BlastRadiusLevel::MEDIUM, false, "managed_by", "kubernetes_load_balancer_controller", ""},
      {"CloudFormation", alb, Json::array({{{"Key", "aws:cloudformation:stack-name"}, {"Value", "app"}}}),
       [](FakeAws&) {}, BlastRadiusLevel::MEDIUM, false, "managed_by", "cloudformation_stack", ""},
      {"hosted zones unreadable", nlb, Json::array(),
       [](FakeAws& aws) { drossmark::testing::fail_reference_source(aws, "route53", "ListHostedZones", "AccessDenied"); },
       BlastRadiusLevel::MEDIUM, false, "", nullptr, "route53"},
  };
  const idle::dormant_load_balancer::IdleLoadBalancer rule;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = drossmark::testing::fake_account();
    // Lays down answers that refer to nothing; the calls below add what this rule reads for the
    // load balancer itself.
    drossmark::testing::script_no_references(*aws);
    aws->pages("elbv2", "DescribeLoadBalancers", {{{"LoadBalancers", {c.lb}}}});
    aws->on("elbv2", "DescribeTags", {{"TagDescriptions", {{{"ResourceArn", c.lb["LoadBalancerArn"]}, {"Tags", c.tags}}}}});
    aws->on("elbv2", "DescribeTargetGroups", {{"TargetGroups", Json::array()}});
    // No datapoints at all, which the rule takes as no traffic: each row expects a finding.
    aws->on("cloudwatch", "GetMetricStatistics", {{"Datapoints", Json::array()}});
    // Must come last. Two of the shapes install their own DescribeTargetGroups answer in place of
    // the empty one set just above, and applied earlier they would be overwritten.
    c.shape(*aws);
    const auto run = drossmark::testing::scan_recording_lookups(rule, *aws->session(), "us-east-1");
    ASSERT_EQ(run.findings.size(), 1u);
    const Finding& f = run.findings[0];
    EXPECT_EQ(f.impact_reach, c.reach);
    if (!c.evidence.empty()) {
      EXPECT_EQ(f.evidence[c.evidence], c.evidence_value) << f.evidence.dump();
    }
    const Remediation r = rule.generate_remediation(f);
    EXPECT_FALSE(r.safe_to_automate);
    // The script and the Terraform are offered or withheld together, so one cannot be used to get
    // round a refusal of the other.
    EXPECT_EQ(r.cli_script.has_value(), c.script);
    EXPECT_EQ(r.terraform.has_value(), c.script);
    // The workflow never deletes by itself: the guarded script does, or no command is proposed.
    EXPECT_EQ(r.openops->find("delete-load-balancer"), std::string::npos) << *r.openops;
    if (c.failed.empty()) {
      EXPECT_TRUE(run.lookups.empty());
    } else {
      // Unlike the instance tables, this asks for at least one failed look-up and not exactly one.
      ASSERT_FALSE(run.lookups.empty());
      // The row gives only a service name, and rfind with position 0 tests for a prefix: "route53"
      // with its colon matches route53:ListHostedZones but not a service whose name merely starts
      // the same way.
      EXPECT_EQ(run.lookups[0].operation.rfind(c.failed + ":", 0), 0u) << run.lookups[0].operation;
      EXPECT_FALSE(f.evidence["dependency_checks_unread"].empty());
      EXPECT_EQ(r.openops->find("aws "), std::string::npos) << *r.openops;
    }
  }
}

// How each rule family takes the map's answer: used (a reference that blocks), not used (every source
// read, none names it), a source that could name it failed, and a source that names only other types
// failed. Used or unknown is never LOW and carries no command; not used keeps the rule's own level and
// command, whatever failed for other types.
TEST(ReferenceMapAnswers, LevelAndCommandPerRuleFamily) {
  // The numeric value appears in the test trace, from 0 for USED to 3 for FAILED_FOR_ANOTHER_TYPE,
  // so reordering the names changes how a failure reads.
  enum class Answer { USED, NOT_USED, FAILED_FOR_ITS_TYPE, FAILED_FOR_ANOTHER_TYPE };
  // One rule with what is needed to produce each answer. NOT_USED has no shape, because the
  // account function already returns an account where nothing refers to the resource. The rule is
  // a plain pointer, so the rule objects must outlive the list of families.
  struct Family {
    std::string name;
    const core::detector_core::BaseRule* rule;
    std::function<std::shared_ptr<FakeAws>()> account;
    Shape used, failed_for_its_type, failed_for_another_type;
  };
  const idle::idle_instance::IdleEC2Instance idle_rule;
  const modernization::older_generation_instance::OlderGenEC2Instance older_rule;
  const idle::dormant_load_balancer::IdleLoadBalancer lb_rule;
  const idle::dormant_nat_gateway::IdleNATGateway nat_rule;
  // Used by both instance families. Each of their accounts has the instance i-1, which is the id
  // inside the schedule's Input string.
  const Shape scheduled = [](FakeAws& aws) {
    aws.on("scheduler", "ListSchedules",
           {{"Schedules", {{{"Name", "morning"}, {"GroupName", "default"},
                            {"Arn", "arn:aws:scheduler:us-east-1:111122223333:schedule/default/morning"}}}}});
    aws.on("scheduler", "GetSchedule",
           {{"Target", {{"Arn", "arn:aws:scheduler:::aws-sdk:ec2:startInstances"},
                        {"Input", "{\"InstanceIds\":[\"i-1\"]}"}}}});
  };
  // The shape: the instance sits in a target group whose targets could not be read.
  const Shape target_health_denied = [](FakeAws& aws) {
    // One group has to be listed for its health to be requested, and it is that second call which
    // fails.
    aws.handle("elbv2", "DescribeTargetGroups", [](const Json&, const std::string&) {
      return Json{{"TargetGroups", {{{"TargetGroupArn", "arn:tg/a"}}}}};
    });
    aws.fail("elbv2", "DescribeTargetHealth", "AccessDenied", "no");
  };
  // Flow logs are not a source that can name an instance, so this failure must leave the instance
  // rules' level and command as they are.
  const Shape flow_logs_denied = [](FakeAws& aws) {
    drossmark::testing::fail_reference_source(aws, "ec2", "DescribeFlowLogs", "AccessDenied");
  };
  // Captured by value in the account function below, so each call builds its account from an
  // unchanged copy.
  const Json nlb = load_balancer("nlb", "network");
  const std::vector<Family> families = {
      {"stopped instance (AWS-EC2-001)", &idle_rule, [] { return account_listing({stopped_instance("i-1")}); },
       scheduled, target_health_denied, flow_logs_denied},
      {"older-generation instance (AWS-EC2-004)", &older_rule,
       [] {
         return account_listing(
             {{{"InstanceId", "i-1"}, {"InstanceType", "m4.large"}, {"State", {{"Name", "running"}}}}});
       },
       scheduled, target_health_denied, flow_logs_denied},
      {"load balancer (AWS-ELB-001)", &lb_rule,
       [nlb] {
         // Accounts come from a function because the shapes alter them: every family and answer
         // pair starts from a new one, 16 in all.
         auto aws = drossmark::testing::fake_account();
         drossmark::testing::script_no_references(*aws);
         aws->pages("elbv2", "DescribeLoadBalancers", {{{"LoadBalancers", {nlb}}}});
         aws->on("elbv2", "DescribeTags", {{"TagDescriptions", Json::array()}});
         aws->on("elbv2", "DescribeTargetGroups", {{"TargetGroups", Json::array()}});
         aws->on("cloudwatch", "GetMetricStatistics", {{"Datapoints", Json::array()}});
         return aws;
       },
       [](FakeAws& aws) {
         // Here the reference is a CNAME record, where the table above used an alias. The name is
         // in lower case and has no trailing dot, and must still match "Int-nlb-1...".
         aws.on("route53", "ListHostedZones", {{"HostedZones", {{{"Id", "/hostedzone/Z1"}, {"Name", "example.com."}}}}});
         aws.on("route53", "ListResourceRecordSets",
                {{"ResourceRecordSets",
                  {{{"Name", "api.example.com."}, {"Type", "CNAME"},
                    {"ResourceRecords", {{{"Value", "int-nlb-1.elb.us-east-1.amazonaws.com"}}}}}}}});
       },
       [](FakeAws& aws) { drossmark::testing::fail_reference_source(aws, "route53", "ListHostedZones", "AccessDenied"); },
       [](FakeAws& aws) { drossmark::testing::fail_reference_source(aws, "ec2", "DescribeRouteTables", "AccessDenied"); }},
      {"NAT gateway (AWS-NGW-001)", &nat_rule,
       [] {
         auto aws = drossmark::testing::fake_account();
         drossmark::testing::script_no_references(*aws);
         // An available gateway created well before the scan, which together with the empty
         // metrics below makes the rule report it as idle.
         aws->on("ec2", "DescribeNatGateways",
                 {{"NatGateways", {{{"NatGatewayId", "nat-1"}, {"SubnetId", "subnet-1"}, {"VpcId", "vpc-1"},
                                    {"State", "available"}, {"CreateTime", "2024-01-01T00:00:00+00:00"}}}}});
         aws->on("cloudwatch", "GetMetricStatistics", {{"Datapoints", Json::array()}});
         return aws;
       },
       [](FakeAws& aws) {
         // The rule's target is a Lambda function with no visible tie to the gateway. Only the
         // target's Input gives it away.
         aws.on("events", "ListRules", {{"Rules", {{{"Name", "nightly"}, {"Arn", "arn:aws:events:us-east-1:111122223333:rule/nightly"}}}}});
         // The key "gateway" is free-form, unlike InstanceIds in an EC2 call, so the reference has
         // to be recognised by the ARN in the value. That ARN ends in natgateway/nat-1, matching
         // the NatGatewayId above.
         aws.on("events", "ListTargetsByRule",
                {{"Targets", {{{"Id", "t1"}, {"Arn", "arn:aws:lambda:us-east-1:111122223333:function:rotate-egress"},
                               {"Input", "{\"gateway\":\"arn:aws:ec2:us-east-1:111122223333:natgateway/nat-1\"}"}}}}});
       },
       [](FakeAws& aws) { drossmark::testing::fail_reference_source(aws, "events", "ListRules", "AccessDenied"); },
       [](FakeAws& aws) { drossmark::testing::fail_reference_source(aws, "elbv2", "DescribeTargetGroups", "AccessDenied"); }},
  };
  // The level each rule gives when nothing is in the way, matched to families by position. A
  // family added above needs its entry here at the same index, or the loop reads the wrong level
  // or runs past the end.
  const BlastRadiusLevel own[] = {BlastRadiusLevel::LOW, BlastRadiusLevel::MEDIUM, BlastRadiusLevel::MEDIUM,
                                  BlastRadiusLevel::MEDIUM};
  for (std::size_t i = 0; i < families.size(); ++i) {
    const Family& family = families[i];
    for (Answer answer : {Answer::USED, Answer::NOT_USED, Answer::FAILED_FOR_ITS_TYPE, Answer::FAILED_FOR_ANOTHER_TYPE}) {
      SCOPED_TRACE(family.name + " / answer " + std::to_string(static_cast<int>(answer)));
      auto aws = family.account();
      // At most one shape is applied, so an outcome has one cause. NOT_USED matches none of the
      // three conditions and scans the account as built.
      if (answer == Answer::USED) family.used(*aws);
      if (answer == Answer::FAILED_FOR_ITS_TYPE) family.failed_for_its_type(*aws);
      if (answer == Answer::FAILED_FOR_ANOTHER_TYPE) family.failed_for_another_type(*aws);
      const auto run = drossmark::testing::scan_recording_lookups(*family.rule, *aws->session(), "us-east-1");
      ASSERT_EQ(run.findings.size(), 1u);
      const Finding& f = run.findings[0];
      // True when every source that could name this resource was read and none did. A failure
      // elsewhere does not reduce that certainty, which is why the fourth answer counts as sure.
      const bool sure = answer == Answer::NOT_USED || answer == Answer::FAILED_FOR_ANOTHER_TYPE;
      // Only the stopped-instance family can show a change of level: LOW when sure, MEDIUM when
      // not. For the other three both sides are MEDIUM, and the command checks below tell the
      // answers apart.
      EXPECT_EQ(f.impact_reach, sure ? own[i] : BlastRadiusLevel::MEDIUM);
      // Compares two booleans: the list must be empty for each answer but USED. In particular, an
      // unread source must not be reported as a dependent.
      EXPECT_EQ(f.evidence["depended_on_by"].empty(), answer != Answer::USED) << f.evidence.dump();
      // The mirror of the line above: only a failure for this type is listed as unread. A failure
      // for another type leaves the list empty, so the reader is not warned about something that
      // does not matter here.
      EXPECT_EQ(f.evidence["dependency_checks_unread"].empty(), answer != Answer::FAILED_FOR_ITS_TYPE)
          << f.evidence.dump();
      // A failure that could not name the resource is no failed look-up of this rule run.
      EXPECT_EQ(run.lookups.empty(), answer != Answer::FAILED_FOR_ITS_TYPE);
      const Remediation r = family.rule->generate_remediation(f);
      // A known user and an unread source have the same effect on the remediation, and the
      // workflow must then hold no CLI command either.
      EXPECT_EQ(r.cli_script.has_value(), sure);
      EXPECT_EQ(r.terraform.has_value(), sure);
      if (!sure) {
        EXPECT_EQ(r.openops->find("aws "), std::string::npos) << *r.openops;
      }
    }
  }
}

// A long-stopped instance that holds an Elastic IP keeps its level and its command; the script names the
// address and says it stays allocated and billed, and releases nothing: a released address is gone, with
// every allowlist and DNS record that names it.
TEST(InstanceDependents, AnElasticIpRidesAlongWithTheTermination) {
  auto aws = account_listing({stopped_instance("i-1")});
  // Replaces the empty address list with one address associated with the instance; the rest of the
  // account still refers to nothing.
  aws->on("ec2", "DescribeAddresses", {{"Addresses", {{{"AllocationId", "eipalloc-1"}, {"InstanceId", "i-1"}}}}});
  const idle::idle_instance::IdleEC2Instance rule;
  const auto run = drossmark::testing::scan_recording_lookups(rule, *aws->session(), "us-east-1");
  ASSERT_EQ(run.findings.size(), 1u);
  const Finding& f = run.findings[0];
  EXPECT_EQ(f.impact_reach, BlastRadiusLevel::LOW);
  // The stock reason stays, since the address does not raise the level. The address shows up under
  // rides_along, separate from depended_on_by.
  EXPECT_EQ(f.evidence["impact_reach_reason"], "Stopped instance; EBS volumes persist independently");
  EXPECT_EQ(f.evidence["rides_along"], Json::array({"eipalloc-1 (ec2:DescribeAddresses Addresses[].InstanceId)"}));
  const Remediation r = rule.generate_remediation(f);
  ASSERT_TRUE(r.cli_script);
  // Syntax and shellcheck are run on this variant because the address adds text to the script that
  // the plain one lacks.
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(*r.cli_script), "");
  EXPECT_EQ(drossmark::testing::shellcheck_findings(*r.cli_script), "");
  // The exact sentence is expected in the workflow text and again in what the script prints when
  // it runs, so the operator sees it whichever way they go.
  const std::string said = "Elastic IP eipalloc-1 of i-1 stays allocated (and billed) until released.";
  EXPECT_NE(r.openops->find(said), std::string::npos) << *r.openops;
  // Looks for the upper-case word too, as it would be the sign of a second prompt that asks for
  // RELEASE before letting the address go.
  for (const std::string& text : {*r.cli_script, *r.openops}) {
    EXPECT_EQ(text.find("release-address"), std::string::npos) << text;
    EXPECT_EQ(text.find("RELEASE"), std::string::npos) << text;
  }
  // Whatever the operator types after the confirmation, the address is not released.
  for (const std::string input : {"YES\n", "YES\nRELEASE\n"}) {
    // The second input has one more line after the confirmation. A script with a further prompt
    // would read it and act; this one must behave the same for both inputs.
    SCOPED_TRACE(input);
    // The guards get the answers that let the removal proceed: stopped, unprotected and in no
    // group. Otherwise the script would stop early and the missing release call would prove
    // nothing.
    const auto ran = drossmark::testing::run_with_stub_aws(
        *r.cli_script,
        {{"sts get-caller-identity", {{"111122223333\n", 0}}},
         {"ec2 describe-instances --instance-ids", {{"stopped\n", 0}}},
         {"ec2 describe-instance-attribute", {{"False\n", 0}}},
         {"autoscaling describe-auto-scaling-instances", {{"None\n", 0}}},
         {"ec2 create-image", {{"ami-1\n", 0}}}},
        input);
    EXPECT_EQ(ran.status, 0) << ran.output;
    // Shows that the script got all the way to the termination, which gives the empty
    // release-address list on the next line its meaning.
    EXPECT_EQ(ran.calls_starting("ec2 terminate-instances").size(), 1u) << ran.call_log();
    EXPECT_TRUE(ran.calls_starting("ec2 release-address").empty()) << ran.call_log();
    EXPECT_NE(ran.output.find(said), std::string::npos) << ran.output;
  }
}

// Checks the division of work between the two outputs: the script holds the deletion with its
// guards, and the workflow only points to that script, so there is no second, unguarded route to
// the deletion.
TEST(NatGatewayDependents, WorkflowLeavesTheDeletionToTheGuardedScript) {
  // Built by hand without a scan, so the remediation has to work from these few fields. The
  // evidence says no route table sends to the gateway and has no entries for dependents or unread
  // sources; with those keys absent a script is still proposed.
  Finding f;
  f.resource_id = "nat-0abc";
  f.region = "us-east-1";
  f.account_id = drossmark::testing::TEST_ACCOUNT;
  f.evidence = {{"route_tables_referencing", 0}, {"route_table_ids", Json::array()}};
  const Remediation r = idle::dormant_nat_gateway::IdleNATGateway().generate_remediation(f);
  ASSERT_TRUE(r.cli_script);
  EXPECT_NE(r.cli_script->find("aws ec2 delete-nat-gateway"), std::string::npos);
  EXPECT_EQ(r.openops->find("delete-nat-gateway"), std::string::npos) << *r.openops;
  EXPECT_NE(r.openops->find("Run the proposed script for nat-0abc"), std::string::npos) << *r.openops;
}

}  // namespace
}  // namespace drossmark::rules
