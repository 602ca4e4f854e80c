// The rules' side of the reference map (rules/kit/references): unread sources recorded with the rule
// run, the reach a usage allows, the evidence keys and the proposal a usage leaves.
#include "drossmark/rules/kit/references.hpp"

#include <gtest/gtest.h>

#include <set>

#include "drossmark/references/closures.hpp"
#include "drossmark/references/source_table.hpp"
#include "drossmark/rules/kit.hpp"
#include "support/fake_aws.hpp"

namespace drossmark::rules::kit {
namespace {
using core::detector_core::RuleInfo;
using references::Outcome;
using references::Reference;
using references::UnreadSource;
using testing::FakeAws;

// The smallest concrete rule a Scan can be built with. Its overrides return fixed or empty results
// because these tests call the kit's functions directly: the rule's own level is passed to reach
// by hand, and the proposal comes from with_commands, not from generate_remediation.
class ProbeRule : public BaseRule {
 public:
  ProbeRule() : BaseRule(RuleInfo{.rule_id = "AWS-TEST-REF", .resource_type = "ec2:instance", .category = Category::IDLE}) {}
  std::vector<Finding> scan(::aws::Session&, const std::string&, const std::string&, ScanOptions) const override {
    return {};
  }
  Remediation generate_remediation(const Finding&) const override { return {}; }
  BlastRadiusLevel assess_impact_reach(::aws::Session&, const Json&, const std::string&) const override {
    return BlastRadiusLevel::LOW;
  }
};

// Two sources that both match an instance by its id but differ in outcome: group membership owns
// it, an address merely rides along. With the first refused and the second answering with nothing,
// exactly one source is unread and no reference is found.
const char* const TABLE = R"({"sources": [
  {"service": "autoscaling", "operation": "DescribeAutoScalingGroups",
   "referrer": "AutoScalingGroups[].AutoScalingGroupName",
   "fields": [{"path": "AutoScalingGroups[].Instances[].InstanceId", "types": ["instance"], "kind": "id", "outcome": "owns"}]},
  {"service": "ec2", "operation": "DescribeAddresses",
   "fields": [{"path": "Addresses[].InstanceId", "types": ["instance"], "kind": "id", "outcome": "rides_along"}]}
]})";

TEST(KitReferences, AnUnreadSourceIsRecordedOncePerRuleRunHoweverManyCandidatesMeetIt) {
  // The table is held in a named local so that it stays in place for the whole test; a temporary
  // would end with this statement, before usage_of is first called.
  references::ScopedSourceTable table(references::SourceTable::parse_text(TABLE));
  auto aws = std::make_shared<FakeAws>();
  aws->fail("autoscaling", "DescribeAutoScalingGroups", "AccessDenied");
  aws->on("ec2", "DescribeAddresses", {{"Addresses", Json::array()}});
  auto session = aws->session("eu-west-1");
  ProbeRule rule;
  // The reads live outside the loop and the failure log inside it. Run 2 therefore starts with an
  // empty log but with the read already made: it must record the failure again without calling AWS
  // again.
  core::SharedReads reads;
  for (int run = 0; run < 2; ++run) {
    core::LookupFailureLog log;
    Scan s(rule, *session, "eu-west-1", "t", {.account_id = "111122223333", .lookup_failures = &log, .shared_reads = &reads});
    // No reference turns up for any of the three, yet the verdict is UNKNOWN and not NOT_USED: a
    // source that was not read could have named them.
    for (const char* id : {"i-1", "i-2", "i-3"})
      EXPECT_EQ(usage_of(s, Candidate{.type = ResourceType::INSTANCE, .id = id}).verdict(), references::Verdict::UNKNOWN);
    // The overload for a list of candidates has to share the same once-only record. Its result is
    // ignored; what counts is that this fourth candidate leaves the log at one item.
    usage_of(s, std::vector<Candidate>{{.type = ResourceType::INSTANCE, .id = "i-4"}});
    const auto items = log.items();
    ASSERT_EQ(items.size(), 1u) << "run " << run;
    EXPECT_EQ(items[0].operation, "autoscaling:DescribeAutoScalingGroups");
    EXPECT_EQ(items[0].error_code, "AccessDenied");
    EXPECT_EQ(items[0].region, "eu-west-1");
    EXPECT_FALSE(items[0].unjudged.has_value());
  }
  // Both rule runs shared the account scan's reads: one call.
  EXPECT_EQ(aws->calls("autoscaling", "DescribeAutoScalingGroups").size(), 1u);
}

// A source not read in another region (read there for what carries the region, a function's ARN) is
// recorded as that region's failure, once per region however many candidates meet it.
TEST(KitReferences, AnotherRegionsUnreadSourceIsRecordedInThatRegion) {
  // One source whose field holds function ARNs. The ARN carries a region, so a mapping in any
  // enabled region could name the function, and one candidate leads to reads in several regions.
  references::ScopedSourceTable table(references::SourceTable::parse_text(R"({"sources": [
    {"service": "lambda", "operation": "ListEventSourceMappings", "referrer": "EventSourceMappings[].UUID",
     "fields": [{"path": "EventSourceMappings[].FunctionArn", "types": ["function"], "kind": "arn"}]}]})"));
  auto aws = std::make_shared<FakeAws>();
  // The fallback gives an empty list wherever no failure is set. Of the three enabled regions only
  // eu-west-1 is left to it; the other two are refused below, so two failures are expected.
  aws->fallback("lambda", "ListEventSourceMappings", {{"EventSourceMappings", Json::array()}});
  aws->fail("lambda", "ListEventSourceMappings", "AccessDeniedException", "", 400, "ap-south-1");
  aws->fail("lambda", "ListEventSourceMappings", "AccessDeniedException", "", 400, "us-east-1");
  auto session = aws->session("eu-west-1");
  ProbeRule rule;
  core::SharedReads reads;
  // The enabled regions are set on the same SharedReads the Scan is given, and before the first
  // usage_of, since they decide where the source is read.
  references::set_enabled_regions(reads, {"ap-south-1", "eu-west-1", "us-east-1"});
  core::LookupFailureLog log;
  Scan s(rule, *session, "eu-west-1", "t", {.account_id = "111122223333", .lookup_failures = &log, .shared_reads = &reads});
  for (const char* name : {"a", "b"})
    EXPECT_EQ(usage_of(s, Candidate{.type = ResourceType::FUNCTION,
                                    .id = name,
                                    .arn = std::string("arn:aws:lambda:eu-west-1:111122223333:function:") + name})
                  .verdict(),
              references::Verdict::UNKNOWN);
  // A set makes the comparison independent of the order in which the regions were read.
  std::set<std::pair<std::string, std::string>> told;  // (region, error)
  for (const auto& item : log.items()) {
    EXPECT_EQ(item.operation, "lambda:ListEventSourceMappings");
    told.emplace(item.region, item.error_code);
  }
  // The set above would hide repeats, so the log's own size is checked too: two candidates meeting
  // two refused regions is four encounters, but only two records.
  EXPECT_EQ(log.items().size(), 2u);
  EXPECT_EQ(told, (std::set<std::pair<std::string, std::string>>{{"ap-south-1", "AccessDeniedException"},
                                                                  {"us-east-1", "AccessDeniedException"}}));
}

// Builds a usage from its certain references and its unread sources alone; possible uses and
// closed services stay at their defaults. The lists are taken by value, so the shared constants
// below are copied in and stay intact from test to test.
Usage usage_with(std::vector<Reference> refs, std::vector<UnreadSource> unread) {
  Usage u;
  u.references = std::move(refs);
  u.unread = std::move(unread);
  return u;
}

// One sample for each outcome, and below them one unread source. Their fields make up the evidence
// text: a reference reads "resource (operation field)", so this one becomes "web
// (autoscaling:DescribeAutoScalingGroups AutoScalingGroups[].Instances[].InstanceId)".
const Reference OWNER{.service = "autoscaling", .operation = "autoscaling:DescribeAutoScalingGroups",
                      .resource = "web", .field = "AutoScalingGroups[].Instances[].InstanceId", .outcome = Outcome::OWNS};
const Reference BLOCKER{.service = "events", .operation = "events:ListTargetsByRule", .resource = "nightly",
                        .field = "Targets[].Arn", .outcome = Outcome::BLOCKS};
const Reference RIDER{.service = "ec2", .operation = "ec2:DescribeAddresses", .resource = "203.0.113.9",
                      .field = "Addresses[].InstanceId", .outcome = Outcome::RIDES_ALONG};
// No detail is set, so its text ends after the reason: "elbv2:DescribeTargetGroups
// (AccessDenied)".
const UnreadSource DENIED{.operation = "elbv2:DescribeTargetGroups", .reason = "AccessDenied"};

TEST(KitReferences, ReachIsNeverLowWhenUsedOrUnknown) {
  struct Row {
    Usage usage;
    BlastRadiusLevel own, expected;
  };
  // A blocker, an owner or an unread source sets a floor of MEDIUM, and the result is the higher
  // of that floor and the rule's own level: LOW rises to MEDIUM, HIGH stays HIGH. A rider sets no
  // floor, so LOW stays LOW.
  const std::vector<Row> rows = {
      {usage_with({}, {}), BlastRadiusLevel::LOW, BlastRadiusLevel::LOW},
      {usage_with({RIDER}, {}), BlastRadiusLevel::LOW, BlastRadiusLevel::LOW},
      {usage_with({BLOCKER}, {}), BlastRadiusLevel::LOW, BlastRadiusLevel::MEDIUM},
      {usage_with({OWNER}, {}), BlastRadiusLevel::LOW, BlastRadiusLevel::MEDIUM},
      {usage_with({}, {DENIED}), BlastRadiusLevel::LOW, BlastRadiusLevel::MEDIUM},
      {usage_with({BLOCKER}, {}), BlastRadiusLevel::HIGH, BlastRadiusLevel::HIGH},
      {usage_with({}, {DENIED}), BlastRadiusLevel::MEDIUM, BlastRadiusLevel::MEDIUM},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(reach(rows[i].usage, rows[i].own), rows[i].expected) << i;
}

// A proposal with every command-bearing field filled and automation allowed, so that anything
// withheld shows as a change. The openops text holds a real command too, which lets a test tell
// rewritten advice from the original. Each call returns an equal value, so it also serves as the
// expected result where nothing may change.
core::schemas::Remediation with_commands() {
  return {.safe_to_automate = true,
          .cli_script = "#!/bin/bash\naws ec2 terminate-instances --instance-ids i-1\n",
          .terraform = "resource \"aws_instance\" \"i_1\" {}\n",
          .openops = "steps:\n  - run: aws ec2 terminate-instances --instance-ids i-1\n",
          .preconditions = {"Confirm with the owner"},
          .rollback_steps = {"Launch a new instance from the latest backup"}};
}

TEST(KitReferences, ApplyUsageWithholdsEveryCommandAndQuotesEachDependentOnItsOwnLine) {
  Json evidence = Json::object();
  // mark_usage has to come first: apply_usage is handed only the evidence, never the usage, so
  // what is not written here cannot affect the proposal.
  mark_usage(evidence, usage_with({BLOCKER, OWNER, RIDER}, {DENIED}));
  // The outcome picks the key: BLOCKS goes to depended_on_by, OWNS to owned_by, RIDES_ALONG to
  // rides_along. Each array holds exactly one entry, which shows that no reference is listed under
  // two keys.
  EXPECT_EQ(evidence["depended_on_by"], Json::array({"nightly (events:ListTargetsByRule Targets[].Arn)"}));
  EXPECT_EQ(evidence["owned_by"],
            Json::array({"web (autoscaling:DescribeAutoScalingGroups AutoScalingGroups[].Instances[].InstanceId)"}));
  EXPECT_EQ(evidence["rides_along"], Json::array({"203.0.113.9 (ec2:DescribeAddresses Addresses[].InstanceId)"}));
  EXPECT_EQ(evidence["dependency_checks_unread"], Json::array({"elbv2:DescribeTargetGroups (AccessDenied)"}));

  const auto r = apply_usage(with_commands(), "AWS-TEST-REF", "i-1", evidence);
  EXPECT_FALSE(r.cli_script.has_value());
  EXPECT_FALSE(r.terraform.has_value());
  EXPECT_FALSE(r.safe_to_automate);
  // The openops field is not emptied like the other two: it now carries the advice in place of the
  // steps, so it must hold a value before it is dereferenced.
  ASSERT_TRUE(r.openops.has_value());
  const std::string& advice = *r.openops;
  EXPECT_EQ(advice.find("terminate-instances"), std::string::npos);
  // The trailing space makes this match a command line of the AWS CLI, whatever its subcommand,
  // and not just the one command searched for above.
  EXPECT_EQ(advice.find("aws "), std::string::npos);
  // Each dependent, owner and unread source quoted on a line of its own, after its explanation.
  // A comment line shows each as the evidence holds it: a field's path keeps its brackets.
  for (const char* line : {"#   - \"nightly (events:ListTargetsByRule Targets[].Arn)\"",
                           "#   - \"web (autoscaling:DescribeAutoScalingGroups AutoScalingGroups[].Instances[].InstanceId)\"",
                           "#   - \"elbv2:DescribeTargetGroups (AccessDenied)\""})
    EXPECT_NE(advice.find(std::string("\n") + line + "\n"), std::string::npos) << line << "\n" << advice;
  // Compares positions, so each explanation has to stand before what it explains. A missing
  // explanation gives npos, the largest value, and fails. A missing entry would give npos on the
  // right and pass, which is why the loop above first proves that each entry is there.
  EXPECT_LT(advice.find("would break them"), advice.find("nightly"));
  EXPECT_LT(advice.find("managed by"), advice.find("\"web"));
  EXPECT_LT(advice.find("could not be read"), advice.find("elbv2:"));
}

// A refused service reads as one advice line however many of its reads could name the resource, each
// read once: the advice stays a list a person can act on, not a paragraph of repeats.
TEST(KitReferences, TheAdviceNamesEachUnreadSourceOnceGroupedByService) {
  std::vector<UnreadSource> unread;
  // Three rounds over three operations give nine entries with only three distinct texts. With the
  // launch template read below that is ten entries from three services, which must come out as
  // three lines, the two sagemaker operations sharing one.
  for (int i = 0; i < 3; ++i)
    for (const char* op : {"sagemaker:ListEndpoints", "sagemaker:ListModels", "kafka:ListClusters"})
      unread.push_back({.operation = op, .reason = "AccessDenied: explicit deny in a service control policy"});
  // The detail stands outside the parentheses, after a colon: "(Throttling): not read for 1 of 3
  // items".
  unread.push_back({.operation = "ec2:DescribeLaunchTemplateVersions", .reason = "Throttling",
                    .detail = "not read for 1 of 3 items"});
  Json evidence = Json::object();
  mark_usage(evidence, usage_with({}, unread));
  const auto r = apply_usage(with_commands(), "AWS-TEST-REF", "i-1", evidence);
  ASSERT_TRUE(r.openops.has_value());
  const std::string& advice = *r.openops;
  for (const char* line :
       {"#   - \"sagemaker:ListEndpoints (AccessDenied: explicit deny in a service control policy)\", "
        "\"sagemaker:ListModels (AccessDenied: explicit deny in a service control policy)\"",
        "#   - \"kafka:ListClusters (AccessDenied: explicit deny in a service control policy)\"",
        "#   - \"ec2:DescribeLaunchTemplateVersions (Throttling): not read for 1 of 3 items\""})
    EXPECT_NE(advice.find(std::string("\n") + line + "\n"), std::string::npos) << line << "\n" << advice;
  // Counts the list lines in the whole advice. The searches above would still pass if a line were
  // repeated or another were added; the count of three rules that out.
  std::size_t lines = 0;
  for (std::size_t at = advice.find("#   - "); at != std::string::npos; at = advice.find("#   - ", at + 1)) ++lines;
  EXPECT_EQ(lines, 3u) << advice;
}

// A failed read is told where it happened and as what AWS said: in the region it was made in, with the
// refusal AWS gave (a service control policy's deny is no right the role lacks), and a bucket's own
// policy refusing its location as that bucket's refusal.
TEST(KitReferences, AFailureIsRecordedWhereItHappenedAndAsAwsRefusedIt) {
  auto aws = std::make_shared<FakeAws>();
  auto session = aws->session("eu-west-3");
  ProbeRule rule;
  core::LookupFailureLog log;
  Scan s(rule, *session, "eu-west-3", "t", {.account_id = "111122223333", .lookup_failures = &log});
  // The failures are handed straight to the Scan, with no source table in play. This call names
  // its region; the ones after it do not and are recorded under the scan's own region, eu-west-3.
  s.absorb_failure_in("ap-southeast-1", "apigateway:GetRestApis", "TransportError");
  // The error code alone says no more than AccessDenied. What denied the call is read from the end
  // of the message: "with an explicit deny in a service control policy" is recorded as denied_by
  // without the leading "with an".
  s.absorb_failure("sagemaker:ListEndpoints",
                   ::aws::ServiceError("AccessDenied",
                                       "User: arn:aws:sts::111122223333:assumed-role/Scan/s is not authorized to "
                                       "perform: sagemaker:ListEndpoints with an explicit deny in a service control "
                                       "policy",
                                       400, "ListEndpoints"));
  // Here the message blames a resource-based policy, so the record belongs to the bucket: its name
  // is added to the operation, giving "s3:GetBucketLocation locked-lake", and the code becomes
  // REFUSED_BY_RESOURCE.
  s.absorb_resource_failure("s3:GetBucketLocation", "locked-lake",
                            ::aws::ServiceError("AccessDenied",
                                                "User: arn:aws:sts::111122223333:assumed-role/Scan/s is not "
                                                "authorized to perform: s3:GetBucketLocation on resource: "
                                                "\"arn:aws:s3:::locked-lake\" with an explicit deny in a "
                                                "resource-based policy",
                                                403, "GetBucketLocation"),
                            1);
  // The same call and code with a bare "Access Denied". Nothing points to the bucket's policy, so
  // the name "other" is left out of the operation and denied_by stays empty.
  s.absorb_resource_failure("s3:GetBucketLocation", "other",
                            ::aws::ServiceError("AccessDenied", "Access Denied", 403, "GetBucketLocation"));
  const auto items = log.items();
  // Four calls, four records, read back below in the order they were made. The two bucket failures
  // do not merge, as their operations differ.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].region, "ap-southeast-1");
  EXPECT_EQ(items[0].error_code, "TransportError");
  EXPECT_EQ(items[1].region, "eu-west-3");
  EXPECT_EQ(items[1].error_code, "AccessDenied");
  EXPECT_EQ(items[1].denied_by, "explicit deny in a service control policy");
  EXPECT_EQ(items[2].operation, "s3:GetBucketLocation locked-lake");
  EXPECT_EQ(items[2].error_code, references::REFUSED_BY_RESOURCE);
  EXPECT_EQ(items[2].denied_by, "explicit deny in a resource-based policy");
  // AWS did not say why: the read is the identity's refusal, as before.
  EXPECT_EQ(items[3].operation, "s3:GetBucketLocation");
  EXPECT_EQ(items[3].error_code, "AccessDenied");
  EXPECT_EQ(items[3].denied_by, "");
}

TEST(KitReferences, ApplyUsageKeepsTheProposalWhenNothingUsesTheResource) {
  // A rider does fill rides_along in the evidence, yet the proposal must come back equal in every
  // compared field, just as for a usage with nothing in it.
  for (const auto& usage : {usage_with({}, {}), usage_with({RIDER}, {})}) {
    Json evidence = Json::object();
    mark_usage(evidence, usage);
    EXPECT_EQ(apply_usage(with_commands(), "AWS-TEST-REF", "i-1", evidence), with_commands());
  }
  // A stored finding without the keys (older scans) keeps its proposal too.
  EXPECT_EQ(apply_usage(with_commands(), "AWS-TEST-REF", "i-1", Json::object()), with_commands());
}

// No dependent is known here, so the one unread source is the only ground for withholding. It must
// be enough by itself, and the advice must quote it.
TEST(KitReferences, AnUnknownUsageAloneWithholdsTheCommands) {
  Json evidence = Json::object();
  mark_usage(evidence, usage_with({}, {DENIED}));
  const auto r = apply_usage(with_commands(), "AWS-TEST-REF", "i-1", evidence);
  EXPECT_FALSE(r.cli_script.has_value());
  EXPECT_FALSE(r.terraform.has_value());
  EXPECT_EQ(r.openops->find("terminate"), std::string::npos);
  EXPECT_NE(r.openops->find("\"elbv2:DescribeTargetGroups (AccessDenied)\""), std::string::npos);
}

// A possible use (a plain word under a key that names a place of the type): the rule's own level stays
// (LOW too), the commands are withheld, and the evidence and advice say which key and value; a use
// found beside it still makes it used.
TEST(KitReferences, APossibleUseKeepsTheLevelWithholdsTheCommandsAndSaysWhichKey) {
  Usage possible;
  // Possible uses are kept in a list apart from references, which is why they do not count as
  // dependents. The value field holds the key and text that matched, and it is added to the
  // evidence after the field's path and a colon.
  possible.possible.push_back({.service = "lambda",
                               .operation = "lambda:ListFunctions",
                               .resource = "arn:aws:lambda:us-east-1:111122223333:function:build",
                               .field = "Functions[].Environment.Variables{}",
                               .value = "TARGET=data"});
  EXPECT_EQ(possible.verdict(), references::Verdict::POSSIBLY_USED);
  // Level and commands are decided separately: a possible use takes the commands away but, unlike
  // a certain use or an unread source, does not raise LOW to MEDIUM.
  EXPECT_FALSE(possible.allows_commands());
  EXPECT_EQ(reach(possible, BlastRadiusLevel::LOW), BlastRadiusLevel::LOW);

  Json evidence = Json::object();
  mark_usage(evidence, possible);
  const std::string told =
      "arn:aws:lambda:us-east-1:111122223333:function:build (lambda:ListFunctions "
      "Functions[].Environment.Variables{}: TARGET=data)";
  EXPECT_EQ(evidence["possibly_used_by"], Json::array({told}));
  EXPECT_EQ(evidence["depended_on_by"], Json::array());  // no use: the money stays
  const auto r = apply_usage(with_commands(), "AWS-TEST-REF", "data", evidence);
  EXPECT_FALSE(r.cli_script.has_value());
  EXPECT_FALSE(r.terraform.has_value());
  EXPECT_NE(r.openops->find("#   - \"" + told + "\"\n"), std::string::npos) << *r.openops;

  // Each merge works on a copy, so both start from the same possible use. They fix the order of
  // verdicts: a certain use outranks a possible one, and so does an unread source, which then also
  // brings back the MEDIUM floor.
  Usage both = possible;
  both.merge(usage_with({BLOCKER}, {}));
  EXPECT_EQ(both.verdict(), references::Verdict::USED);
  Usage unread = possible;
  unread.merge(usage_with({}, {DENIED}));
  EXPECT_EQ(unread.verdict(), references::Verdict::UNKNOWN);
  EXPECT_EQ(reach(unread, BlastRadiusLevel::LOW), BlastRadiusLevel::MEDIUM);
}

// A service a service control policy closes in another region: the instance keeps the rule's own level
// and its commands, the finding says once what was closed, and each closed read is still a failed
// look-up of its region, with AWS's refusal, once per rule run.
TEST(KitReferences, AClosedServiceKeepsTheLevelAndTheCommandsAndIsToldOnce) {
  // Two sources that could each name a function by its ARN. The first answers in every region; the
  // second is refused in two of the three, so whatever is reported can come only from sagemaker.
  references::ScopedSourceTable table(references::SourceTable::parse_text(R"({"sources": [
    {"service": "lambda", "operation": "ListEventSourceMappings", "referrer": "EventSourceMappings[].UUID",
     "fields": [{"path": "EventSourceMappings[].FunctionArn", "types": ["function"], "kind": "arn"}]},
    {"service": "sagemaker", "operation": "ListEndpoints", "referrer": "Endpoints[].EndpointName",
     "fields": [{"path": "Endpoints[].EndpointArn", "types": ["function"], "kind": "arn"}]}]})"));
  auto aws = std::make_shared<FakeAws>();
  aws->fallback("lambda", "ListEventSourceMappings", {{"EventSourceMappings", Json::array()}});
  aws->fallback("sagemaker", "ListEndpoints", {{"Endpoints", Json::array()}});
  // The whole service denied there: its account-level read, which the closure is judged on, too.
  for (const char* region : {"ap-south-1", "us-east-1"})
    for (const char* operation : {"ListEndpoints", "GetSagemakerServicecatalogPortfolioStatus"})
      aws->fail("sagemaker", operation, "AccessDeniedException",
                std::string("User: arn:aws:sts::111122223333:assumed-role/Scan/s is not authorized to perform: "
                            "sagemaker:") +
                    operation + " on resource: * with an explicit deny in a service control policy",
                400, region);
  auto session = aws->session("eu-west-1");
  ProbeRule rule;
  core::SharedReads reads;
  references::set_enabled_regions(reads, {"ap-south-1", "eu-west-1", "us-east-1"});
  // The prober must be in place before the first usage_of, as it makes the account-level read on
  // which a closure is judged. It drops the answer and lets an error pass through to its caller.
  // It holds the session by reference, which works because session is declared before reads and so
  // outlives it.
  references::closures_of(reads)->set_prober(
      [&session](const std::string& region, const references::ProbeRead& read) {
        session->client(read.service, region)->call(read.operation);
        return std::string();
      },
      {"eu-west-1"});
  core::LookupFailureLog log;
  Scan s(rule, *session, "eu-west-1", "t",
         {.account_id = "111122223333", .lookup_failures = &log, .shared_reads = &reads});
  for (const char* name : {"a", "b"}) {
    const Usage usage =
        usage_of(s, Candidate{.type = ResourceType::FUNCTION,
                              .id = name,
                              .arn = std::string("arn:aws:lambda:eu-west-1:111122223333:function:") + name});
    // The same two refusals would make this UNKNOWN if they were plain failures, as in the test
    // for another region's unread source. Judged as a closure, they leave the verdict at NOT_USED,
    // and so the level and the commands too.
    EXPECT_EQ(usage.verdict(), references::Verdict::NOT_USED);
    EXPECT_EQ(reach(usage, BlastRadiusLevel::LOW), BlastRadiusLevel::LOW);
    Json evidence = Json::object();
    mark_usage(evidence, usage);
    // A closed read is kept out of the unread list, because an entry there would withhold the
    // commands. It is told under its own key instead, as one sentence that groups the regions by
    // service.
    EXPECT_EQ(evidence["dependency_checks_unread"], Json::array());
    EXPECT_EQ(evidence[CLOSED_CHECKS_KEY],
              "closed by a service control policy: not read: sagemaker in ap-south-1, us-east-1");
    EXPECT_EQ(apply_usage(with_commands(), "AWS-TEST-REF", name, evidence), with_commands());
  }
  const auto items = log.items();
  // Two functions met two closed regions each, yet there are two records and not four. Together
  // with the set of regions checked at the end, this shows exactly one record per region.
  ASSERT_EQ(items.size(), 2u);
  std::set<std::string> regions;
  for (const auto& item : items) {
    EXPECT_EQ(item.operation, "sagemaker:ListEndpoints");
    EXPECT_EQ(item.error_code, "ClosedByOrganization");  // told with the closure, never as a right to grant
    EXPECT_EQ(item.denied_by, "explicit deny in a service control policy");
    regions.insert(item.region);
  }
  EXPECT_EQ(regions, (std::set<std::string>{"ap-south-1", "us-east-1"}));
}

}  // namespace
}  // namespace drossmark::rules::kit
