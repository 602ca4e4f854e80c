#include "drossmark/rules/orphaned/orphan_firewall_group.hpp"

#include <gtest/gtest.h>

#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/util/log.hpp"
#include "rules/rule_test_support.hpp"
#include "support/bash_check.hpp"

namespace drossmark::rules::orphaned::orphan_firewall_group {
namespace {
using core::schemas::Confidence;
using core::schemas::OwnershipSignal;
using drossmark::testing::fake_account;
using drossmark::testing::FakeAws;
using drossmark::testing::finding_for;
using drossmark::testing::scan_time;

Json group(const std::string& id, const std::string& name, const Json& extra = Json::object()) {
  Json g = {{"GroupId", id}, {"GroupName", name}, {"VpcId", "vpc-1"}};
  g.update(extra);
  return g;
}

Json names(const std::string& target) {
  return Json::array({{{"IpProtocol", "tcp"}, {"UserIdGroupPairs", {{{"GroupId", target}}}}}});
}

// groups listed over the given pages; attached: groups with a network interface; failing: groups whose
// interface look-up fails.
std::shared_ptr<FakeAws> account_with(std::vector<Json> pages, std::set<std::string> attached = {},
                                      std::set<std::string> failing = {}) {
  auto aws = fake_account();
  for (auto& page : pages) page = Json{{"SecurityGroups", page}};
  aws->pages("ec2", "DescribeSecurityGroups", pages);
  aws->handle("ec2", "DescribeNetworkInterfaces",
              [attached, failing](const Json& params, const std::string&) {
                const std::string id = params.at("Filters").at(0).at("Values").at(0);
                if (failing.count(id))
                  throw aws::ServiceError("UnauthorizedOperation", "no", 403, "DescribeNetworkInterfaces");
                Json enis = Json::array();
                if (attached.count(id)) enis.push_back({{"NetworkInterfaceId", "eni-" + id}});
                return Json{{"NetworkInterfaces", enis}};
              });
  return aws;
}

std::vector<Finding> run(const std::shared_ptr<FakeAws>& aws, ScanOptions options = {}) {
  options.scan_time = scan_time();
  return OrphanedSecurityGroup().scan(*aws->session(), "eu-west-1", "tenant-1", std::move(options));
}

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
        group("sg-eni-denied", "batch"),
        group("sg-free", "old", {{"IpPermissions", Json::array({{}, {}, {}})}})}},
      {"sg-attached", "sg-names"}, {"sg-eni-denied"});
  log::Capture logs;
  auto findings = run(aws);
  EXPECT_EQ(reported(findings), (std::vector<std::string>{"sg-Default", "sg-free"}));
  EXPECT_TRUE(logs.contains("Failed to check ENIs for sg-eni-denied"));

  // The default group costs no interface look-up; referenced groups still do.
  std::vector<std::string> looked_up;
  for (const auto& call : aws->calls("ec2", "DescribeNetworkInterfaces"))
    looked_up.push_back(call.params["Filters"][0]["Values"][0]);
  EXPECT_EQ(looked_up, (std::vector<std::string>{"sg-attached", "sg-out-target", "sg-self", "sg-Default",
                                                 "sg-names", "sg-eni-denied", "sg-free"}));
  EXPECT_EQ(aws->calls("ec2", "DescribeNetworkInterfaces")[0].params,
            Json::parse(R"({"Filters": [{"Name": "group-id", "Values": ["sg-attached"]}]})"));

  const Finding& f = *finding_for(findings, "sg-free");
  EXPECT_EQ(f.account_id, drossmark::testing::TEST_ACCOUNT);
  EXPECT_EQ(f.region, "eu-west-1");
  EXPECT_EQ(f.resource_type, "ec2:security-group");
  EXPECT_EQ(f.confidence, Confidence::HIGH);
  EXPECT_EQ(f.impact_reach, BlastRadiusLevel::LOW);
  EXPECT_EQ(f.estimated_monthly_waste_usd, 0.0);
  EXPECT_FALSE(f.adjusted_monthly_waste_usd);
  EXPECT_FALSE(f.remediation);
  EXPECT_EQ(f.scanned_at, "2025-01-31T12:00:00+00:00");
  EXPECT_EQ(f.evidence, Json::parse(R"({"group_name": "old", "vpc_id": "vpc-1", "is_attached": false,
      "is_referenced_by_other_sgs": false, "inbound_rules": 3, "outbound_rules": 0,
      "impact_reach_reason": "Not referenced by other security groups or attached to resources",
      "cost_estimate_quality": "exact"})"));
  EXPECT_EQ(finding_for(findings, "sg-Default")->evidence["inbound_rules"], 0);
}

TEST(OrphanedSecurityGroup, EmptyRegionAndListingErrors) {
  auto empty = account_with({{}});
  EXPECT_TRUE(run(empty).empty());
  EXPECT_TRUE(empty->calls("ec2", "DescribeNetworkInterfaces").empty());

  auto denied = fake_account();
  denied->fail("ec2", "DescribeSecurityGroups", "UnauthorizedOperation", "no");
  EXPECT_THROW(run(denied), aws::ServiceError);
}

TEST(OrphanedSecurityGroup, ExemptionParkingAndOwnership) {
  const exemptions::label_waiver::ExemptionChecker checker;
  auto tagged = [](const std::string& id, const Json& tags) { return group(id, id, {{"Tags", tags}}); };
  auto aws = account_with({{
      tagged("sg-exempt", {{{"Key", "drossmark:exempt"}, {"Value", "2026-01-01"}}}),
      tagged("sg-parked", {{{"Key", "backup"}, {"Value", " YES "}}}),
      tagged("sg-expired", {{{"Key", "drossmark:exempt"}, {"Value", "2025-01-01"}}}),
      tagged("sg-blank-owner", {{{"Key", "Owner"}, {"Value", "  "}}}),
      tagged("sg-creator", {{{"Key", "created-by"}, {"Value", "ci"}}}),
      group("sg-no-vpc", "x", {{"VpcId", nullptr}}),
  }});
  auto findings = run(aws, {.exemption_checker = &checker});
  EXPECT_EQ(reported(findings),
            (std::vector<std::string>{"sg-expired", "sg-blank-owner", "sg-creator", "sg-no-vpc"}));
  for (const auto& call : aws->calls("ec2", "DescribeNetworkInterfaces"))
    EXPECT_NE(call.params["Filters"][0]["Values"][0], "sg-exempt");
  EXPECT_EQ(finding_for(findings, "sg-expired")->evidence["exempt_expired"], true);
  EXPECT_FALSE(finding_for(findings, "sg-creator")->evidence.contains("exempt_expired"));
  EXPECT_EQ(finding_for(findings, "sg-blank-owner")->ownership_signal, OwnershipSignal::UNOWNED);
  EXPECT_EQ(finding_for(findings, "sg-creator")->ownership_signal, OwnershipSignal::OWNED);
  EXPECT_EQ(finding_for(findings, "sg-no-vpc")->evidence["vpc_id"], "");

  // Without a checker nothing is exempt or parked, and nothing is marked expired.
  auto all = run(aws);
  EXPECT_EQ(all.size(), 6u);
  for (const auto& f : all) EXPECT_FALSE(f.evidence.contains("exempt_expired"));
}

TEST(OrphanedSecurityGroup, ImpactReachAndDeclaration) {
  OrphanedSecurityGroup rule;
  auto aws = fake_account();
  EXPECT_EQ(rule.assess_impact_reach(*aws->session(), {{"is_referenced", true}}, "eu-west-1"),
            BlastRadiusLevel::HIGH);
  EXPECT_EQ(rule.assess_impact_reach(*aws->session(), Json::object(), "eu-west-1"), BlastRadiusLevel::LOW);
  EXPECT_THROW(rule.assess_impact_reach(*aws->session(), Json::array(), "eu-west-1"), std::invalid_argument);
  EXPECT_TRUE(aws->calls().empty());
  EXPECT_EQ(rule.rule_id(), "AWS-SG-001");
  EXPECT_EQ(rule.category(), core::schemas::Category::ORPHANED);
  ASSERT_EQ(rule.api_calls().size(), 3u);
  EXPECT_EQ(rule.api_calls()[2],
            core::rehearsal::ApiCallDescriptor("ec2", "describe_network_interfaces", "per_resource", 1,
                                               "1 call per non-default SG to check ENI attachment"));
}

Finding finding_of(const std::string& id, const std::string& region) {
  return Finding{.region = region, .resource_id = id, .rule_id = "AWS-SG-001"};
}

TEST(OrphanedSecurityGroupRemediation, ExactTexts) {
  const Remediation r = OrphanedSecurityGroup().generate_remediation(finding_of("sg-0a1b2c3d", "eu-west-1"));
  EXPECT_EQ(r.cli_script, R"SH(#!/bin/bash
# DrossMark — AWS-SG-001: sg-0a1b2c3d
set -euo pipefail

ENI_COUNT=$(aws ec2 describe-network-interfaces --filters Name=group-id,Values=sg-0a1b2c3d --region eu-west-1 --query 'length(NetworkInterfaces)' --output text)
if [ "$ENI_COUNT" != "0" ]; then
  echo "SG sg-0a1b2c3d is now in use. Aborting."
  exit 1
fi

read -p "Delete security group sg-0a1b2c3d? Type YES: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then echo "Aborted."; exit 0; fi

aws ec2 delete-security-group --group-id sg-0a1b2c3d --region eu-west-1
echo "Deleted SG sg-0a1b2c3d"
)SH");
  EXPECT_EQ(r.terraform, R"TF(# DrossMark — AWS-SG-001: sg-0a1b2c3d
removed {
  from = aws_security_group.orphaned_sg_0a1b2c3d
  lifecycle { destroy = true }
}
)TF");
  EXPECT_EQ(r.openops, R"YML(name: remediate-sg-0a1b2c3d
steps:
  - notify:
      message: "Orphaned SG sg-0a1b2c3d"
  - approve:
      timeout: 48h
  - execute:
      action: aws ec2 delete-security-group --group-id sg-0a1b2c3d --region eu-west-1
)YML");
  EXPECT_TRUE(r.safe_to_automate);
  EXPECT_TRUE(r.requires_approval);
  EXPECT_TRUE(r.reversible);
  EXPECT_EQ(r.estimated_effort_minutes, 5);
  EXPECT_EQ(r.preconditions,
            (std::vector<std::string>{"Security group is not attached to any ENI",
                                      "Security group is not referenced by other security groups"}));
  EXPECT_EQ(r.rollback_steps,
            (std::vector<std::string>{"Recreate security group with the same inbound and outbound rules"}));
  EXPECT_EQ(r.risk_summary, "None — security group is already unused");
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(*r.cli_script), "");
}

TEST(OrphanedSecurityGroupRemediation, AlteredIdentifiersGetNoCommand) {
  for (const auto& [id, region] : std::vector<std::pair<std::string, std::string>>{
           {"sg-1;rm -rf /", "eu-west-1"}, {"sg-1", "eu-west-1$(x)"}, {"", "eu-west-1"}}) {
    SCOPED_TRACE(id + " / " + region);
    const Remediation r = OrphanedSecurityGroup().generate_remediation(finding_of(id, region));
    EXPECT_FALSE(r.cli_script);
    EXPECT_FALSE(r.terraform);
    EXPECT_FALSE(r.safe_to_automate);
    EXPECT_EQ(r.openops->find("aws ec2"), std::string::npos);
  }
  // A "." kept by the sanitiser still makes no Terraform address of its own.
  const Remediation dotted =
      OrphanedSecurityGroup().generate_remediation(finding_of("sg-a.b:c", "eu-west-1"));
  EXPECT_NE(dotted.terraform->find("aws_security_group.orphaned_sg_a_b_c\n"), std::string::npos);
}

}  // namespace
}  // namespace drossmark::rules::orphaned::orphan_firewall_group
