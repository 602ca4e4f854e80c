/*
 * Checks the rule that reports unused EC2 security groups, running it on a scripted fake of AWS
 * and never on a real account. Helpers build the answers: group and names make listing entries,
 * account_with turns them into a fake, and template_versions adds launch templates on top. The
 * scan tests then compare the ids, levels, evidence and recorded failed reads that come back,
 * along with the number of AWS calls. The remediation tests turn a finding into a script, a
 * Terraform block and a workflow; they pin the full texts and run the script against a stub aws
 * command.
 */
#include "drossmark/rules/orphaned/orphan_firewall_group.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/util/log.hpp"
#include "support/script_runs.hpp"
#include "rules/rule_test_support.hpp"
#include "support/bash_check.hpp"
#include "support/references_support.hpp"
#include "drossmark/references/source_table.hpp"

namespace drossmark::rules::orphaned::orphan_firewall_group {
namespace {
using core::schemas::Confidence;
using core::schemas::OwnershipSignal;
using drossmark::testing::fake_account;
using drossmark::testing::FakeAws;
using drossmark::testing::finding_for;
using drossmark::testing::scan_time;

// Builds one entry of a DescribeSecurityGroups answer. The keys of extra are laid over the
// defaults, so a test can add rules or tags and can also replace a default: {"VpcId", nullptr}
// turns "vpc-1" into a null.
Json group(const std::string& id, const std::string& name, const Json& extra = Json::object()) {
  Json g = {{"GroupId", id}, {"GroupName", name}, {"VpcId", "vpc-1"}};
  g.update(extra);
  return g;
}

// Gives a rule list with a single tcp rule that names target as its peer group. The same value
// serves as IpPermissions or as IpPermissionsEgress, so a test picks the direction by the key it
// stores it under.
Json names(const std::string& target) {
  return Json::array({{{"IpProtocol", "tcp"}, {"UserIdGroupPairs", {{{"GroupId", target}}}}}});
}

// groups listed over the given pages; attached: groups with a network interface (the region's
// interfaces are listed whole, never per group). Every other source of the reference map answers that it
// names nothing.
std::shared_ptr<FakeAws> account_with(std::vector<Json> pages, std::set<std::string> attached = {}) {
  // The quiet answers go in first, and a test scripts its own source after this function returns,
  // so that its answer is the one the scan meets.
  auto aws = fake_account();
  drossmark::testing::script_no_references(*aws);
  // Callers pass each page as a bare array of groups; here it gets the envelope that the API puts
  // around it.
  for (auto& page : pages) page = Json{{"SecurityGroups", page}};
  aws->pages("ec2", "DescribeSecurityGroups", pages);
  // The handler holds its own copy of attached, because it is called during the scan, long after
  // this function has returned. It gives the same full listing on each call, so both the rule and
  // the reference map can ask for it.
  aws->handle("ec2", "DescribeNetworkInterfaces", [attached](const Json& params, const std::string&) {
    EXPECT_FALSE(params.contains("Filters")) << "a listing per group";
    Json enis = Json::array();
    // Every interface lists sg-other first and the wanted group second. Code that read only the
    // first group of an interface would miss the attachment and report a group in use.
    for (const auto& id : attached)
      enis.push_back({{"NetworkInterfaceId", "eni-" + id}, {"Groups", {{{"GroupId", "sg-other"}}, {{"GroupId", id}}}}});
    return Json{{"NetworkInterfaces", enis}};
  });
  return aws;
}

// One launch template whose versions carry the given LaunchTemplateData, in order.
void template_versions(FakeAws& aws, const std::vector<Json>& data) {
  // The template is listed even when data is empty, so the scan still goes on to ask for the
  // versions of lt-1. The case where that second read is denied depends on this.
  aws.pages("ec2", "DescribeLaunchTemplates", {{{"LaunchTemplates", {{{"LaunchTemplateId", "lt-1"}}}}}});
  Json versions = Json::array();
  // Versions count from 1 in the order given: data[0] becomes version 1 and the last entry is the
  // newest.
  for (std::size_t i = 0; i < data.size(); ++i)
    versions.push_back({{"VersionNumber", i + 1}, {"LaunchTemplateData", data[i]}});
  aws.pages("ec2", "DescribeLaunchTemplateVersions", {{{"LaunchTemplateVersions", versions}}});
}

// Scans one region at a fixed time, which replaces any scan_time the caller set. Tag dates are
// judged against that time and not against today, so the expected results stay the same whenever
// the tests run.
std::vector<Finding> run(const std::shared_ptr<FakeAws>& aws, ScanOptions options = {}) {
  options.scan_time = scan_time();
  return OrphanedSecurityGroup().scan(*aws->session(), "eu-west-1", "tenant-1", std::move(options));
}

// Keeps the order of the findings, so comparing with a list also pins the order in which groups
// are reported, not just which ones.
std::vector<std::string> reported(const std::vector<Finding>& findings) {
  std::vector<std::string> ids;
  for (const auto& f : findings) ids.push_back(f.resource_id);
  return ids;
}

TEST(OrphanedSecurityGroup, OnlyUnattachedUnreferencedNonDefaultGroups) {
  // Page 1 holds a group that only a group of page 2 names (outbound), so the listing must be whole
  // before judging.
  auto aws = account_with(
      {{group("sg-default", "default"), group("sg-attached", "web"), group("sg-out-target", "db"),
        group("sg-self", "mesh", {{"IpPermissions", names("sg-self")}}), group("sg-Default", "Default")},
       {group("sg-names", "app",
              {{"IpPermissionsEgress", names("sg-out-target")}, {"IpPermissions", names("")}}),
        group("sg-free", "old", {{"IpPermissions", Json::array({{}, {}, {}})}})}},
      {"sg-attached", "sg-names"});
  // Of the seven groups two stay. sg-default is dropped by its exact name, while "Default" with a
  // capital is an ordinary group. sg-attached and sg-names have interfaces, and sg-out-target is
  // named by an outbound rule of sg-names. sg-self is named only by its own rule, and that counts
  // as a reference too.
  auto result =
      drossmark::testing::scan_recording_lookups(OrphanedSecurityGroup(), *aws->session(), "eu-west-1");
  auto& findings = result.findings;
  EXPECT_EQ(reported(findings), (std::vector<std::string>{"sg-Default", "sg-free"}));
  // No read failed, so no lookup is recorded. The peer with an empty id in sg-names and the three
  // empty rules of sg-free must not upset the scan either.
  EXPECT_TRUE(result.lookups.empty());
  // The rule's listing of the region's interfaces, and the reference map's for the candidates left.
  EXPECT_EQ(aws->calls("ec2", "DescribeNetworkInterfaces").size(), 2u);

  // finding_for returns a pointer that is used without a check here; the list comparison above has
  // already looked for sg-free.
  const Finding& f = *finding_for(findings, "sg-free");
  EXPECT_EQ(f.account_id, drossmark::testing::TEST_ACCOUNT);
  EXPECT_EQ(f.region, "eu-west-1");
  EXPECT_EQ(f.resource_type, "ec2:security-group");
  EXPECT_EQ(f.confidence, Confidence::HIGH);
  // Every source that could name it was read and none does: the rule's own level.
  EXPECT_EQ(f.impact_reach, BlastRadiusLevel::LOW);
  // Security groups carry no charge, so the waste is exactly zero, and the evidence calls the
  // estimate "exact". There is no adjusted figure beside it.
  EXPECT_EQ(f.estimated_monthly_waste_usd, 0.0);
  EXPECT_FALSE(f.adjusted_monthly_waste_usd);
  // A scan leaves the remediation unset; the later tests get one by passing the finding to
  // generate_remediation.
  EXPECT_FALSE(f.remediation);
  EXPECT_EQ(f.scanned_at, "2025-01-31T12:00:00+00:00");
  // The evidence is compared as a whole, so an added or renamed key fails here. inbound_rules
  // counts the entries of IpPermissions whatever they hold, giving 3 for three empty objects, and
  // a listing without IpPermissionsEgress gives 0 outbound.
  EXPECT_EQ(f.evidence, Json::parse(R"({"group_name": "old", "vpc_id": "vpc-1", "is_attached": false,
      "is_referenced_by_other_sgs": false, "inbound_rules": 3, "outbound_rules": 0,
      "impact_reach_reason": "Not referenced by other security groups or attached to resources",
      "cost_estimate_quality": "exact", "depended_on_by": [], "dependency_checks_unread": []})"));
  // This group has no IpPermissions key at all, and that too has to count as zero rules.
  EXPECT_EQ(finding_for(findings, "sg-Default")->evidence["inbound_rules"], 0);
}

// The interfaces could not be listed: no group is judged, each is told unjudged once, and the listing is
// one read whatever the number of groups.
TEST(OrphanedSecurityGroup, UnlistedInterfacesLeaveEveryGroupUnjudged) {
  auto aws = account_with({{group("sg-default", "default"), group("sg-a", "a"), group("sg-b", "b")}});
  // Replaces the interface handler that account_with set up, so the read fails for the whole
  // region.
  aws->fail("ec2", "DescribeNetworkInterfaces", "UnauthorizedOperation", "no");
  log::Capture logs;
  auto result = drossmark::testing::scan_recording_lookups(OrphanedSecurityGroup(), *aws->session(), "eu-west-1");
  EXPECT_TRUE(result.findings.empty());
  // sg-b is the second of the two candidates, so finding its message shows that the log goes on
  // past the first group.
  EXPECT_TRUE(logs.contains("Failed to check ENIs for sg-b"));
  // Stops the test here when nothing was recorded, since the lines below index the first lookup.
  ASSERT_EQ(result.lookups.size(), 1u);
  EXPECT_EQ(result.lookups[0].operation, "ec2:DescribeNetworkInterfaces");
  EXPECT_EQ(result.lookups[0].error_code, "UnauthorizedOperation");
  // Three groups are listed but only sg-a and sg-b count as unjudged: sg-default is set aside by
  // its name and never needed the interfaces.
  EXPECT_EQ(result.lookups[0].unjudged, 2);
  // One call, against two in the test above: with no candidate left after the failed listing, the
  // reference map does not list the interfaces again.
  EXPECT_EQ(aws->calls("ec2", "DescribeNetworkInterfaces").size(), 1u);
}

TEST(OrphanedSecurityGroup, EmptyRegionAndListingErrors) {
  auto empty = account_with({{}});
  EXPECT_TRUE(run(empty).empty());
  // With no group to judge, even the rule's own interface listing is skipped.
  EXPECT_TRUE(empty->calls("ec2", "DescribeNetworkInterfaces").empty());
  EXPECT_TRUE(empty->calls("ec2", "DescribeLaunchTemplates").empty());  // no candidate: no template walk

  // A failed group listing is handled differently from a failed interface listing: nothing can be
  // scanned without it, so the error reaches the caller instead of being recorded as a lookup.
  auto denied = fake_account();
  denied->fail("ec2", "DescribeSecurityGroups", "UnauthorizedOperation", "no");
  EXPECT_THROW(run(denied), aws::ServiceError);
}

TEST(OrphanedSecurityGroup, ExemptionParkingAndOwnership) {
  const exemptions::label_waiver::ExemptionChecker checker;
  // Uses the id as the group name too, so none of these groups is called "default" and dropped for
  // that reason.
  auto tagged = [](const std::string& id, const Json& tags) { return group(id, id, {{"Tags", tags}}); };
  auto aws = account_with({{
      tagged("sg-exempt", {{{"Key", "drossmark:exempt"}, {"Value", "2026-01-01"}}}),
      tagged("sg-parked", {{{"Key", "backup"}, {"Value", " YES "}}}),
      tagged("sg-expired", {{{"Key", "drossmark:exempt"}, {"Value", "2025-01-01"}}}),
      tagged("sg-blank-owner", {{{"Key", "Owner"}, {"Value", "  "}}}),
      tagged("sg-creator", {{{"Key", "created-by"}, {"Value", "ci"}}}),
      group("sg-no-vpc", "x", {{"VpcId", nullptr}}),
  }});
  // The scan time lies between the two exemption dates: 2026-01-01 still holds and keeps sg-exempt
  // out, while 2025-01-01 has passed and sg-expired is reported. " YES " parks sg-parked in spite
  // of its blanks and capitals.
  auto findings = run(aws, {.exemption_checker = &checker});
  EXPECT_EQ(reported(findings),
            (std::vector<std::string>{"sg-expired", "sg-blank-owner", "sg-creator", "sg-no-vpc"}));
  // The mark is set only where an exemption ran out. A group that never had one lacks the key
  // altogether instead of holding false.
  EXPECT_EQ(finding_for(findings, "sg-expired")->evidence["exempt_expired"], true);
  EXPECT_FALSE(finding_for(findings, "sg-creator")->evidence.contains("exempt_expired"));
  // An Owner tag holding only blanks counts as no owner, whereas a created-by tag with a value is
  // enough to make a group owned.
  EXPECT_EQ(finding_for(findings, "sg-blank-owner")->ownership_signal, OwnershipSignal::UNOWNED);
  EXPECT_EQ(finding_for(findings, "sg-creator")->ownership_signal, OwnershipSignal::OWNED);
  // A null VpcId comes out as an empty string, so the evidence field keeps its string type.
  EXPECT_EQ(finding_for(findings, "sg-no-vpc")->evidence["vpc_id"], "");

  // Without a checker nothing is exempt or parked, and nothing is marked expired.
  auto all = run(aws);
  // All six groups come back, sg-exempt and sg-parked among them: it is the checker passed in the
  // options that reads those tags, and the rule alone does not act on them.
  EXPECT_EQ(all.size(), 6u);
  for (const auto& f : all) EXPECT_FALSE(f.evidence.contains("exempt_expired"));
}

TEST(OrphanedSecurityGroup, ImpactReachAndDeclaration) {
  OrphanedSecurityGroup rule;
  auto aws = fake_account();
  // The level comes from the evidence passed in: is_referenced true gives HIGH and a missing key
  // gives LOW. A value that is not an object is refused with an exception, not read as empty.
  EXPECT_EQ(rule.assess_impact_reach(*aws->session(), {{"is_referenced", true}}, "eu-west-1"),
            BlastRadiusLevel::HIGH);
  EXPECT_EQ(rule.assess_impact_reach(*aws->session(), Json::object(), "eu-west-1"), BlastRadiusLevel::LOW);
  EXPECT_THROW(rule.assess_impact_reach(*aws->session(), Json::array(), "eu-west-1"), std::invalid_argument);
  // The session is passed but must stay unused, so assessing a level costs no AWS call.
  EXPECT_TRUE(aws->calls().empty());
  EXPECT_EQ(rule.rule_id(), "AWS-SG-001");
  EXPECT_EQ(rule.category(), core::schemas::Category::ORPHANED);
  // Its own reads, then the reference map's reads for security groups (no reader of its own).
  const auto calls = rule.api_calls();
  // Guards the index 2 and the offset 3 used below, which would run past the end of a shorter
  // list.
  ASSERT_GT(calls.size(), 3u);
  EXPECT_EQ(calls[2], core::rehearsal::ApiCallDescriptor("ec2", "describe_network_interfaces", "per_region_shared", 1,
                                                         "The region's network interfaces, listed once, for the "
                                                         "groups they are in"));
  const auto map_calls = references::source_calls({references::ResourceType::SECURITY_GROUP});
  // The first three descriptors are the rule's own, and the rest must equal the reference map's
  // list in content and order. A new read declared by the rule moves this boundary, so the offset
  // has to change with it.
  EXPECT_EQ(std::vector<core::rehearsal::ApiCallDescriptor>(calls.begin() + 3, calls.end()), map_calls);
}

// A group that only launch templates (any version), launch configurations, fleets or a function's VPC
// configuration name has no network interface while its group is at zero or the function idle, yet
// deleting it breaks the next scale-out or invocation: in use, not reported. A source that could name it
// and was not read leaves it reported at MEDIUM with no command, and the failure recorded once; when
// every source was read and none names it, it keeps its own level (LOW) and its command.
TEST(OrphanedSecurityGroup, SourceAnswersDecideUseLevelAndCommand) {
  // One way the group sg-asg, named asg-group, may or may not be in use. account alters a fake
  // that otherwise names nothing. reach and unchecked matter only for a reported group; an empty
  // unchecked means no relevant read failed, and such a case must set LOW itself because reach
  // defaults to MEDIUM.
  struct Case {
    std::string name;
    std::function<void(FakeAws&)> account;
    bool reported;
    BlastRadiusLevel reach = BlastRadiusLevel::MEDIUM;
    std::string unchecked = "";
  };
  // The cases cover both ways of naming a group, by id and by name. Names must match whole:
  // asg-group-2 begins with asg-group, yet it does not make that group used.
  const Case cases[] = {
      {"an old template version names it by id",
       [](FakeAws& aws) {
         // Version 1 names sg-asg and version 2, the newest, names only sg-other. Reading just the
         // latest version would report a group that an older version can still launch with.
         template_versions(aws, {{{"SecurityGroupIds", {"sg-asg"}}}, {{"SecurityGroupIds", {"sg-other"}}}});
       },
       false},
      {"a template's network interface names it",
       [](FakeAws& aws) {
         // Templates can also list groups inside a network interface entry, under Groups instead
         // of SecurityGroupIds, so both places have to be searched.
         template_versions(aws, {{{"NetworkInterfaces", {{{"DeviceIndex", 0}, {"Groups", {"sg-asg"}}}}}}});
       },
       false},
      // Launch settings in a default VPC name groups by name, and AWS resolves the name.
      {"a template names it by its group name",
       [](FakeAws& aws) { template_versions(aws, {{{"SecurityGroups", {"asg-group"}}}}); }, false},
      {"a launch configuration names it by its group name",
       [](FakeAws& aws) {
         // The SecurityGroups list of a launch configuration may hold names or ids; this case
         // gives a name, and a later one puts the id in the same field.
         aws.pages("autoscaling", "DescribeLaunchConfigurations",
                   {{{"LaunchConfigurations",
                      {{{"LaunchConfigurationName", "lc"}, {"SecurityGroups", {"asg-group"}}}}}}});
       },
       false},
      {"a template names another group by name",
       [](FakeAws& aws) { template_versions(aws, {{{"SecurityGroups", {"asg-group-2"}}}}); }, true,
       BlastRadiusLevel::LOW},
      {"a launch configuration names it",
       [](FakeAws& aws) {
         aws.pages("autoscaling", "DescribeLaunchConfigurations",
                   {{{"LaunchConfigurations",
                      {{{"LaunchConfigurationName", "lc"}, {"SecurityGroups", {"sg-asg"}}}}}}});
       },
       false},
      {"a Spot Fleet request's launch settings name it",
       [](FakeAws& aws) {
         // Here the groups are objects with a GroupId, three levels down in the request, and not
         // plain strings as in a launch configuration.
         aws.pages("ec2", "DescribeSpotFleetRequests",
                   {{{"SpotFleetRequestConfigs",
                      {{{"SpotFleetRequestId", "sfr-1"},
                        {"SpotFleetRequestState", "active"},
                        {"SpotFleetRequestConfig",
                         {{"LaunchSpecifications", {{{"SecurityGroups", {{{"GroupId", "sg-asg"}}}}}}}}}}}}}});
       },
       false},
      {"a Lambda function's VPC configuration names it (its interfaces reclaimed while idle)",
       [](FakeAws& aws) {
         aws.pages("lambda", "ListFunctions",
                   {{{"Functions",
                      {{{"FunctionName", "orders"}, {"VpcConfig", {{"SecurityGroupIds", {"sg-asg"}}}}}}}}});
       },
       false},
      {"a database names it", [](FakeAws& aws) {
         // The id sits under VpcSecurityGroupId, a key of its own that differs from the GroupId
         // used by EC2.
         aws.on("rds", "DescribeDBInstances",
                {{"DBInstances", {{{"DBInstanceIdentifier", "orders"},
                                   {"VpcSecurityGroups", {{{"VpcSecurityGroupId", "sg-asg"}, {"Status", "active"}}}}}}}});
       },
       false},
      {"templates name other groups",
       [](FakeAws& aws) { template_versions(aws, {{{"SecurityGroupIds", {"sg-other"}}}}); }, true,
       BlastRadiusLevel::LOW},
      {"a source that names no group is denied",
       [](FakeAws& aws) { aws.fail("ec2", "DescribeAddresses", "UnauthorizedOperation", "no"); }, true,
       BlastRadiusLevel::LOW},
      {"functions unreadable",
       [](FakeAws& aws) { aws.fail("lambda", "ListFunctions", "AccessDeniedException", "no"); }, true,
       BlastRadiusLevel::MEDIUM, "lambda:ListFunctions (AccessDeniedException)"},
      {"Spot Fleet requests unreadable",
       [](FakeAws& aws) { aws.fail("ec2", "DescribeSpotFleetRequests", "UnauthorizedOperation", "no"); }, true,
       BlastRadiusLevel::MEDIUM, "ec2:DescribeSpotFleetRequests (UnauthorizedOperation)"},
      {"template listing denied",
       [](FakeAws& aws) { aws.fail("ec2", "DescribeLaunchTemplates", "UnauthorizedOperation", "no"); }, true,
       BlastRadiusLevel::MEDIUM, "ec2:DescribeLaunchTemplates (UnauthorizedOperation)"},
      {"a template's versions denied",
       [](FakeAws& aws) {
         // The template must be listed first, or there would be no versions to ask for; only then
         // is the versions read made to fail. That is why the expected text counts 1 of 1 items
         // and names lt-1.
         template_versions(aws, {});
         aws.fail("ec2", "DescribeLaunchTemplateVersions", "RequestLimitExceeded", "slow");
       },
       true, BlastRadiusLevel::MEDIUM,
       "ec2:DescribeLaunchTemplateVersions (RequestLimitExceeded): not read for 1 of 1 items of "
       "ec2:DescribeLaunchTemplates (lt-1), and the listing does not say what they name"},
      {"launch configurations denied",
       [](FakeAws& aws) { aws.fail("autoscaling", "DescribeLaunchConfigurations", "AccessDenied", "no"); },
       true, BlastRadiusLevel::MEDIUM, "autoscaling:DescribeLaunchConfigurations (AccessDenied)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh fake, so no script leaks into the next. The group has no interface
    // and no rule naming it, which leaves the case's own source to decide.
    auto aws = account_with({{group("sg-asg", "asg-group")}});
    c.account(*aws);
    auto result =
        drossmark::testing::scan_recording_lookups(OrphanedSecurityGroup(), *aws->session(), "eu-west-1");
    ASSERT_EQ(result.findings.size(), c.reported ? 1u : 0u);
    // The denied DescribeAddresses case also expects no lookup: that source cannot name a security
    // group, so its failure is not recorded against one.
    EXPECT_EQ(result.lookups.size(), c.unchecked.empty() ? 0u : 1u);
    if (!c.reported) continue;
    Finding f = result.findings[0];
    EXPECT_EQ(f.impact_reach, c.reach);
    EXPECT_EQ(f.evidence["depended_on_by"], Json::array());
    // A finding without a known account gets no command. Setting the account makes sure that a
    // command missing below is due to the unread source.
    f.account_id = drossmark::testing::TEST_ACCOUNT;
    const Remediation r = OrphanedSecurityGroup().generate_remediation(f);
    if (c.unchecked.empty()) {
      // Every source was read and none names it: its own level, its command, safe to run unattended.
      EXPECT_EQ(f.evidence["dependency_checks_unread"], Json::array());
      EXPECT_EQ(f.evidence["impact_reach_reason"], "Not referenced by other security groups or attached to resources");
      EXPECT_TRUE(r.safe_to_automate);
      EXPECT_NE(r.cli_script.value_or("").find("delete-security-group"), std::string::npos);
      EXPECT_EQ(r.risk_summary, "None — security group is already unused");
      continue;
    }
    EXPECT_EQ(f.evidence["dependency_checks_unread"], Json({c.unchecked}));
    EXPECT_EQ(f.evidence["impact_reach_reason"],
              "Not referenced by other security groups or attached to resources; could not be checked: " +
                  c.unchecked + "; treat as referenced");
    // The operation is the part of the text before the first space: "lambda:ListFunctions
    // (AccessDeniedException)" gives "lambda:ListFunctions".
    EXPECT_EQ(result.lookups[0].operation, c.unchecked.substr(0, c.unchecked.find(' ')));
    // Unknown: no command anywhere.
    EXPECT_FALSE(r.safe_to_automate);
    EXPECT_FALSE(r.cli_script);
    EXPECT_FALSE(r.terraform);
    // The workflow text is still present when the command is withheld; it has to say that
    // something could not be read and must not carry the delete.
    EXPECT_EQ(r.openops->find("delete-security-group"), std::string::npos);
    EXPECT_NE(r.openops->find("could not be read"), std::string::npos);
  }
  // Two candidates and one template: the versions are read once and the answer serves both groups,
  // so the cost does not grow with the number of groups.
  auto aws = account_with({{group("sg-a", "a"), group("sg-b", "b")}});
  template_versions(*aws, {{{"SecurityGroupIds", {"sg-x"}}}});
  EXPECT_EQ(run(aws).size(), 2u);
  EXPECT_EQ(aws->calls("ec2", "DescribeLaunchTemplateVersions").size(), 1u);  // once per region
  // The parameters are compared whole. Only the template id is sent, with no version filter, so
  // the request covers all versions.
  EXPECT_EQ(aws->calls("ec2", "DescribeLaunchTemplateVersions").at(0).params,
            Json::parse(R"({"LaunchTemplateId": "lt-1"})"));
}

// The rule against a table of sources of its own: a source (an ECS service's network configuration,
// named here as such a source would be) that names the group makes it used; one that fails makes it
// unknown only when it could name a group; one of another type failing changes nothing.
TEST(OrphanedSecurityGroup, ATableOfSourceAnswers) {
  // Takes the place of the built-in table while this object lives, so it must be declared before
  // the scans. The first source can name a security group and the second only an instance; the
  // rows rely on that difference.
  references::ScopedSourceTable table(references::SourceTable::parse_text(R"({"sources": [
    {"service": "ecs", "operation": "DescribeServices", "referrer": "services[].serviceArn",
     "fields": [{"path": "services[].networkConfiguration.awsvpcConfiguration.securityGroups[]",
                 "types": ["security_group"], "kind": "id", "outcome": "blocks"}]},
    {"service": "ec2", "operation": "DescribeAddresses",
     "fields": [{"path": "Addresses[].InstanceId", "types": ["instance"], "kind": "id", "outcome": "rides_along"}]}
  ]})"));
  // Holds sg-asg at exactly the path the table gives,
  // services[].networkConfiguration.awsvpcConfiguration.securityGroups[].
  const Json service = {{"serviceArn", "arn:aws:ecs:eu-west-1:111122223333:service/prod/web"},
                        {"networkConfiguration", {{"awsvpcConfiguration", {{"securityGroups", {"sg-asg"}}}}}}};
  // command tells whether the remediation may hold a delete command. For a row that is not
  // reported, reach and command are not looked at.
  struct Row {
    std::string name;
    std::function<void(FakeAws&)> answers;
    bool reported;
    BlastRadiusLevel reach;
    bool command;
  };
  const Row rows[] = {
      {"used", [&](FakeAws& a) { a.on("ecs", "DescribeServices", {{"services", {service}}}); }, false,
       BlastRadiusLevel::LOW, false},
      {"not used", [](FakeAws& a) { a.on("ecs", "DescribeServices", {{"services", Json::array()}}); }, true,
       BlastRadiusLevel::LOW, true},
      {"failed for its type", [](FakeAws& a) { a.fail("ecs", "DescribeServices", "AccessDeniedException"); }, true,
       BlastRadiusLevel::MEDIUM, false},
      {"failed for another type only",
       [](FakeAws& a) {
         // The ECS source answers with an empty list, so that the address read is the only one to
         // fail.
         a.on("ecs", "DescribeServices", {{"services", Json::array()}});
         a.fail("ec2", "DescribeAddresses", "UnauthorizedOperation");
       },
       true, BlastRadiusLevel::LOW, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The table has just two sources, and each row scripts what it needs from them; the quiet
    // answers for the built-in sources are not called for.
    auto aws = fake_account();
    aws->pages("ec2", "DescribeSecurityGroups", {{{"SecurityGroups", {group("sg-asg", "asg-group")}}}});
    // This listing is the rule's own and no part of the table. If it failed, the group would be
    // left unjudged and no row could be reported.
    aws->handle("ec2", "DescribeNetworkInterfaces",
                [](const Json&, const std::string&) { return Json{{"NetworkInterfaces", Json::array()}}; });
    row.answers(*aws);
    auto findings = run(aws);
    ASSERT_EQ(findings.size(), row.reported ? 1u : 0u);
    if (!row.reported) continue;
    EXPECT_EQ(findings[0].impact_reach, row.reach);
    const Remediation r = OrphanedSecurityGroup().generate_remediation(findings[0]);
    // The script, the Terraform block and the workflow must agree: either all three carry the
    // deletion or none does.
    EXPECT_EQ(r.cli_script.has_value(), row.command);
    EXPECT_EQ(r.terraform.has_value(), row.command);
    EXPECT_EQ(r.openops->find("delete-security-group") != std::string::npos, row.command);
  }
}

// A finding with only the fields a remediation is built from. Its evidence is left at the default,
// and ExactTexts still expects a command, so evidence that lists no unread source does not hold
// the command back.
Finding finding_of(const std::string& id, const std::string& region) {
  return Finding{.account_id = "111122223333", .region = region, .resource_id = id, .rule_id = "AWS-SG-001"};
}

TEST(OrphanedSecurityGroupRemediation, ExactTexts) {
  const Remediation r = OrphanedSecurityGroup().generate_remediation(finding_of("sg-0a1b2c3d", "eu-west-1"));
  // The order of the script matters. Account, confirmation, tags, interfaces, templates and other
  // groups' rules are checked before anything is written; then the rules and the rollback script
  // are saved, and the deletion comes last. Under set -e, a failed read or save ends the run
  // before the deletion. The quoted 'ROLLBACK' keeps the variables of the inner script unexpanded
  // until it is run.
  EXPECT_EQ(r.cli_script, R"SH(#!/bin/bash
# DrossMark — AWS-SG-001: sg-0a1b2c3d
set -euo pipefail
EXPECTED_ACCOUNT="111122223333"
CALLER_ACCOUNT=$(aws sts get-caller-identity --region eu-west-1 --query Account --output text) || {
  echo "Cannot read the account of these credentials (aws sts get-caller-identity); nothing was changed." >&2
  exit 1
}
if [ "$CALLER_ACCOUNT" != "$EXPECTED_ACCOUNT" ]; then
  echo "These credentials are for account $CALLER_ACCOUNT, but this proposal is for account $EXPECTED_ACCOUNT; nothing was changed." >&2
  exit 1
fi

read -p "Delete security group sg-0a1b2c3d? Type YES: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then echo "Aborted."; exit 0; fi

# Owners keep a resource by its tags, and a tag may have been put on since the scan: stop while a
# parking tag, or an exemption tag the scan did not see, is there
OWN_TAGS=$(aws ec2 describe-tags --region eu-west-1 --filters Name=resource-id,Values=sg-0a1b2c3d --query 'Tags[].[Key,Value]' --output text)
KEEP_TAG=$(printf '%s\n' "$OWN_TAGS" | awk -F'\t' -v exempt='drossmark:exempt' -v seen='' 'function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s } { k = tolower(trim($1)); v = tolower(trim($2)) } k ~ /^(backup|drossmark:parked|do-not-delete)$/ && v ~ /^(true|yes|1|aws|manual|preserve)$/ { print $1 "=" $2; exit } k == exempt && trim($2) != "" && $2 != seen { print $1 "=" $2; exit }')
if [ -n "$KEEP_TAG" ]; then
  echo "Security group sg-0a1b2c3d is kept by its tag $KEEP_TAG; nothing was changed." >&2
  exit 1
fi
ENI_COUNT=$(aws ec2 describe-network-interfaces --filters Name=group-id,Values=sg-0a1b2c3d --region eu-west-1 --query 'length(NetworkInterfaces)' --output text)
if [ "$ENI_COUNT" != "0" ]; then
  echo "SG sg-0a1b2c3d is now in use. Aborting."
  exit 1
fi
USED_NOW=$(aws ec2 describe-launch-template-versions --region eu-west-1 --versions '$Latest' '$Default' --query 'LaunchTemplateVersions[?contains(LaunchTemplateData.SecurityGroupIds || `[]`, `"sg-0a1b2c3d"`) || LaunchTemplateData.NetworkInterfaces[?contains(Groups || `[]`, `"sg-0a1b2c3d"`)]].[LaunchTemplateName,VersionNumber]' --output text)
if [ -n "${USED_NOW//[[:space:]]/}" ] && [ "$USED_NOW" != "None" ]; then
  echo "Security group sg-0a1b2c3d is used now by launch template version (name, version): $(printf '%s' "$USED_NOW" | tr -s '\t\n' '  '); nothing was changed." >&2
  exit 1
fi
USED_NOW=$(aws ec2 describe-security-groups --region eu-west-1 --query 'SecurityGroups[?GroupId != `"sg-0a1b2c3d"` && (IpPermissions[?UserIdGroupPairs[?GroupId == `"sg-0a1b2c3d"`]] || IpPermissionsEgress[?UserIdGroupPairs[?GroupId == `"sg-0a1b2c3d"`]])].GroupId' --output text)
if [ -n "${USED_NOW//[[:space:]]/}" ] && [ "$USED_NOW" != "None" ]; then
  echo "Security group sg-0a1b2c3d is used now by a rule of security group: $(printf '%s' "$USED_NOW" | tr -s '\t\n' '  '); nothing was changed." >&2
  exit 1
fi
aws ec2 describe-security-groups --group-ids sg-0a1b2c3d --region eu-west-1 --query 'SecurityGroups[0]' --output json > "sg-0a1b2c3d-rules.json"
cat > "sg-0a1b2c3d-rollback.sh" << 'ROLLBACK'
#!/bin/bash
# Recreates security group sg-0a1b2c3d (under a new id) from sg-0a1b2c3d-rules.json, saved before it was deleted.
set -euo pipefail
RULES_FILE="sg-0a1b2c3d-rules.json"
field() { python3 -c 'import json, sys; v = json.load(open(sys.argv[1])).get(sys.argv[2], ""); print(json.dumps(v) if isinstance(v, list) else v)' "$RULES_FILE" "$1"; }
NEW_ID=$(aws ec2 create-security-group --region eu-west-1 --group-name "$(field GroupName)" --description "$(field Description)" --vpc-id "$(field VpcId)" --query GroupId --output text)
INGRESS=$(field IpPermissions)
if [ "$INGRESS" != "[]" ]; then
  aws ec2 authorize-security-group-ingress --region eu-west-1 --group-id "$NEW_ID" --ip-permissions "$INGRESS"
fi
# A new group allows all outbound traffic: that rule goes, the saved ones come back.
aws ec2 revoke-security-group-egress --region eu-west-1 --group-id "$NEW_ID" --ip-permissions '[{"IpProtocol": "-1", "IpRanges": [{"CidrIp": "0.0.0.0/0"}]}]'
EGRESS=$(field IpPermissionsEgress)
if [ "$EGRESS" != "[]" ]; then
  aws ec2 authorize-security-group-egress --region eu-west-1 --group-id "$NEW_ID" --ip-permissions "$EGRESS"
fi
echo "Recreated security group sg-0a1b2c3d as $NEW_ID"
ROLLBACK
echo "Saved the rules of SG sg-0a1b2c3d to sg-0a1b2c3d-rules.json; sg-0a1b2c3d-rollback.sh recreates the group from them"
aws ec2 delete-security-group --group-id sg-0a1b2c3d --region eu-west-1
echo "Deleted SG sg-0a1b2c3d"
)SH");
  // The label is made from the id with its dash turned into an underscore: sg-0a1b2c3d becomes
  // orphaned_sg_0a1b2c3d. destroy = true makes Terraform delete the group as well as forget it.
  EXPECT_EQ(r.terraform, R"TF(# DrossMark — AWS-SG-001: sg-0a1b2c3d
removed {
  from = aws_security_group.orphaned_sg_0a1b2c3d
  lifecycle { destroy = true }
}
)TF");
  // Carries the same checks as the script, so a change to one text is usually due in both. The
  // prompt is gone, as the approve step stands before the action, and so are the header and the
  // last echo. YAML strips the common indent of the block, which puts the closing ROLLBACK at the
  // start of its line, where the shell needs it.
  EXPECT_EQ(r.openops, R"YML(name: remediate-sg-0a1b2c3d
steps:
  - notify:
      message: "Orphaned SG sg-0a1b2c3d"
  - approve:
      timeout: 48h
  - execute:
      action: |
        set -euo pipefail
        EXPECTED_ACCOUNT="111122223333"
        CALLER_ACCOUNT=$(aws sts get-caller-identity --region eu-west-1 --query Account --output text) || {
          echo "Cannot read the account of these credentials (aws sts get-caller-identity); nothing was changed." >&2
          exit 1
        }
        if [ "$CALLER_ACCOUNT" != "$EXPECTED_ACCOUNT" ]; then
          echo "These credentials are for account $CALLER_ACCOUNT, but this proposal is for account $EXPECTED_ACCOUNT; nothing was changed." >&2
          exit 1
        fi
        # Owners keep a resource by its tags, and a tag may have been put on since the scan: stop while a
        # parking tag, or an exemption tag the scan did not see, is there
        OWN_TAGS=$(aws ec2 describe-tags --region eu-west-1 --filters Name=resource-id,Values=sg-0a1b2c3d --query 'Tags[].[Key,Value]' --output text)
        KEEP_TAG=$(printf '%s\n' "$OWN_TAGS" | awk -F'\t' -v exempt='drossmark:exempt' -v seen='' 'function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s } { k = tolower(trim($1)); v = tolower(trim($2)) } k ~ /^(backup|drossmark:parked|do-not-delete)$/ && v ~ /^(true|yes|1|aws|manual|preserve)$/ { print $1 "=" $2; exit } k == exempt && trim($2) != "" && $2 != seen { print $1 "=" $2; exit }')
        if [ -n "$KEEP_TAG" ]; then
          echo "Security group sg-0a1b2c3d is kept by its tag $KEEP_TAG; nothing was changed." >&2
          exit 1
        fi
        ENI_COUNT=$(aws ec2 describe-network-interfaces --filters Name=group-id,Values=sg-0a1b2c3d --region eu-west-1 --query 'length(NetworkInterfaces)' --output text)
        if [ "$ENI_COUNT" != "0" ]; then
          echo "SG sg-0a1b2c3d is now in use. Aborting."
          exit 1
        fi
        USED_NOW=$(aws ec2 describe-launch-template-versions --region eu-west-1 --versions '$Latest' '$Default' --query 'LaunchTemplateVersions[?contains(LaunchTemplateData.SecurityGroupIds || `[]`, `"sg-0a1b2c3d"`) || LaunchTemplateData.NetworkInterfaces[?contains(Groups || `[]`, `"sg-0a1b2c3d"`)]].[LaunchTemplateName,VersionNumber]' --output text)
        if [ -n "${USED_NOW//[[:space:]]/}" ] && [ "$USED_NOW" != "None" ]; then
          echo "Security group sg-0a1b2c3d is used now by launch template version (name, version): $(printf '%s' "$USED_NOW" | tr -s '\t\n' '  '); nothing was changed." >&2
          exit 1
        fi
        USED_NOW=$(aws ec2 describe-security-groups --region eu-west-1 --query 'SecurityGroups[?GroupId != `"sg-0a1b2c3d"` && (IpPermissions[?UserIdGroupPairs[?GroupId == `"sg-0a1b2c3d"`]] || IpPermissionsEgress[?UserIdGroupPairs[?GroupId == `"sg-0a1b2c3d"`]])].GroupId' --output text)
        if [ -n "${USED_NOW//[[:space:]]/}" ] && [ "$USED_NOW" != "None" ]; then
          echo "Security group sg-0a1b2c3d is used now by a rule of security group: $(printf '%s' "$USED_NOW" | tr -s '\t\n' '  '); nothing was changed." >&2
          exit 1
        fi
        aws ec2 describe-security-groups --group-ids sg-0a1b2c3d --region eu-west-1 --query 'SecurityGroups[0]' --output json > "sg-0a1b2c3d-rules.json"
        cat > "sg-0a1b2c3d-rollback.sh" << 'ROLLBACK'
        #!/bin/bash
        # Recreates security group sg-0a1b2c3d (under a new id) from sg-0a1b2c3d-rules.json, saved before it was deleted.
        set -euo pipefail
        RULES_FILE="sg-0a1b2c3d-rules.json"
        field() { python3 -c 'import json, sys; v = json.load(open(sys.argv[1])).get(sys.argv[2], ""); print(json.dumps(v) if isinstance(v, list) else v)' "$RULES_FILE" "$1"; }
        NEW_ID=$(aws ec2 create-security-group --region eu-west-1 --group-name "$(field GroupName)" --description "$(field Description)" --vpc-id "$(field VpcId)" --query GroupId --output text)
        INGRESS=$(field IpPermissions)
        if [ "$INGRESS" != "[]" ]; then
          aws ec2 authorize-security-group-ingress --region eu-west-1 --group-id "$NEW_ID" --ip-permissions "$INGRESS"
        fi
        # A new group allows all outbound traffic: that rule goes, the saved ones come back.
        aws ec2 revoke-security-group-egress --region eu-west-1 --group-id "$NEW_ID" --ip-permissions '[{"IpProtocol": "-1", "IpRanges": [{"CidrIp": "0.0.0.0/0"}]}]'
        EGRESS=$(field IpPermissionsEgress)
        if [ "$EGRESS" != "[]" ]; then
          aws ec2 authorize-security-group-egress --region eu-west-1 --group-id "$NEW_ID" --ip-permissions "$EGRESS"
        fi
        echo "Recreated security group sg-0a1b2c3d as $NEW_ID"
        ROLLBACK
        echo "Saved the rules of SG sg-0a1b2c3d to sg-0a1b2c3d-rules.json; sg-0a1b2c3d-rollback.sh recreates the group from them"
        aws ec2 delete-security-group --group-id sg-0a1b2c3d --region eu-west-1
)YML");
  // The two flags are separate: a script may be fit to run unattended and still need an approval
  // before it starts.
  EXPECT_TRUE(r.safe_to_automate);
  EXPECT_TRUE(r.requires_approval);
  EXPECT_TRUE(r.reversible);
  EXPECT_EQ(r.estimated_effort_minutes, 5);
  EXPECT_EQ(r.preconditions,
            (std::vector<std::string>{"Security group is not attached to any ENI",
                                      "Security group is not referenced by other security groups",
                                      "Security group is not named by any launch template version or launch "
                                      "configuration"}));
  EXPECT_EQ(r.rollback_steps,
            (std::vector<std::string>{"Recreate security group with the same inbound and outbound rules: run "
                                      "sg-0a1b2c3d-rollback.sh, which the script wrote beside sg-0a1b2c3d-rules.json "
                                      "(the rules it saved before the deletion); the group comes back under a new id"}));
  EXPECT_EQ(r.risk_summary, "None — security group is already unused");
  // The exact text above shows only that the script is unchanged; these two checks show that bash
  // can parse it and that shellcheck has no complaint.
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(*r.cli_script), "");
  EXPECT_EQ(drossmark::testing::shellcheck_findings(*r.cli_script), "");

  // The account check comes first; a group that gained an interface stops the script too.
  const std::string sts = "case \"$1 $2\" in 'sts get-caller-identity') echo ";
  // Each row gives the account and interface count that the stub reports. A wrong account or one
  // interface must end with status 1 and no deletion; the right account with zero interfaces runs
  // through to status 0.
  for (const auto& [account, enis, status, deleted] :
       std::vector<std::tuple<std::string, std::string, int, bool>>{{"999999999999", "0", 1, false},
                                                                    {"111122223333", "1", 1, false},
                                                                    {"111122223333", "0", 0, true}}) {
    SCOPED_TRACE(account + " " + enis);
    // Completes the case statement that sts leaves open. It has no branch for the tag, template
    // and rule reads, so these print nothing and the script takes it that nothing holds the group.
    const auto ran = drossmark::testing::run_with_stub_aws(
        *r.cli_script, sts + account + ";; 'ec2 describe-network-interfaces') echo " + enis + ";; esac");
    EXPECT_EQ(ran.status, status) << ran.output;
    // Looks in the log of aws calls and not in the output, so it shows whether the deletion was
    // really issued.
    EXPECT_EQ(ran.call_log().find("delete-security-group") != std::string::npos, deleted) << ran.call_log();
  }

  // No account to check against: no command.
  Finding unknown = finding_of("sg-0a1b2c3d", "eu-west-1");
  // The literal "unknown" stands for an account that was not read. The script compares the caller
  // with this value, so without a real one its first check would have no meaning.
  unknown.account_id = "unknown";
  const Remediation advisory = OrphanedSecurityGroup().generate_remediation(unknown);
  EXPECT_FALSE(advisory.cli_script);
  EXPECT_FALSE(advisory.terraform);
  EXPECT_FALSE(advisory.safe_to_automate);
  EXPECT_EQ(advisory.openops->find("aws ec2"), std::string::npos);
}

// The id and the region are written unquoted into the shell commands, so a character with a
// meaning to the shell would change what runs. A semicolon in the id, a $( in the region and an
// empty id must each leave the finding without a script or a Terraform block.
TEST(OrphanedSecurityGroupRemediation, AlteredIdentifiersGetNoCommand) {
  for (const auto& [id, region] : std::vector<std::pair<std::string, std::string>>{
           {"sg-1;rm -rf /", "eu-west-1"}, {"sg-1", "eu-west-1$(x)"}, {"", "eu-west-1"}}) {
    SCOPED_TRACE(id + " / " + region);
    const Remediation r = OrphanedSecurityGroup().generate_remediation(finding_of(id, region));
    EXPECT_FALSE(r.cli_script);
    EXPECT_FALSE(r.terraform);
    EXPECT_FALSE(r.safe_to_automate);
    // The workflow is still produced for such a finding, but without any EC2 command in it.
    EXPECT_EQ(r.openops->find("aws ec2"), std::string::npos);
  }
  // A "." kept by the sanitiser still makes no Terraform address of its own.
  const Remediation dotted =
      OrphanedSecurityGroup().generate_remediation(finding_of("sg-a.b:c", "eu-west-1"));
  // This id is accepted, and its dash, dot and colon each turn into an underscore: sg-a.b:c gives
  // sg_a_b_c. The newline in the search makes sure that the label ends there; a dot left in it
  // would read as a further part of the address.
  EXPECT_NE(dotted.terraform->find("aws_security_group.orphaned_sg_a_b_c\n"), std::string::npos);
}

}  // namespace
}  // namespace drossmark::rules::orphaned::orphan_firewall_group
