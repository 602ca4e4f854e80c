#include "drossmark/rules/orphaned/orphan_machine_image.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "drossmark/core/detector_core.hpp"
#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/util/log.hpp"
#include "support/script_runs.hpp"
#include "rules/rule_test_support.hpp"
#include "support/bash_check.hpp"

namespace drossmark::rules::orphaned::orphan_machine_image {
namespace {
using core::schemas::Confidence;
using core::schemas::OwnershipSignal;
using drossmark::testing::fake_account;
using drossmark::testing::FakeAws;
using drossmark::testing::finding_for;
using drossmark::testing::scan_time;

std::string days_before_scan(double days) {
  return scan_time().plus_days(-days).isoformat();
}

Json image(const std::string& id, double age_days, Json mappings = Json::array(),
           const Json& extra = Json::object()) {
  Json i = {{"ImageId", id},
            {"Name", id + "-name"},
            {"CreationDate", days_before_scan(age_days)},
            {"BlockDeviceMappings", std::move(mappings)}};
  i.update(extra);
  return i;
}

Json ebs(const std::string& snapshot_id, int gib) {
  return {{"DeviceName", "/dev/xvda"}, {"Ebs", {{"SnapshotId", snapshot_id}, {"VolumeSize", gib}}}};
}

// instances: per image id, how many instances DescribeInstances lists (-1: the call is denied).
std::shared_ptr<FakeAws> account_with(const std::vector<Json>& images,
                                      std::map<std::string, int> instances = {}) {
  auto aws = fake_account();
  aws->on("ec2", "DescribeImages", {{"Images", images}});
  aws->handle("ec2", "DescribeInstances", [instances](const Json& params, const std::string&) {
    const std::string id = params.at("Filters").at(0).at("Values").at(0);
    auto it = instances.find(id);
    const int n = it == instances.end() ? 0 : it->second;
    if (n < 0) throw aws::ServiceError("UnauthorizedOperation", "no", 403, "DescribeInstances");
    Json list = Json::array();
    for (int i = 0; i < n; ++i)
      list.push_back({{"InstanceId", "i-" + std::to_string(i)}, {"State", {{"Name", "stopped"}}}});
    return Json{{"Reservations", {{{"Instances", list}}}}};
  });
  aws->pages("ec2", "DescribeLaunchTemplates", {{{"LaunchTemplates", Json::array()}}});
  aws->pages("autoscaling", "DescribeLaunchConfigurations", {{{"LaunchConfigurations", Json::array()}}});
  aws->pages("ec2", "DescribeSpotFleetRequests", {{{"SpotFleetRequestConfigs", Json::array()}}});
  aws->pages("ec2", "DescribeFleets", {{{"Fleets", Json::array()}}});
  aws->on("ec2", "DescribeImageAttribute", {{"ImageId", "x"}, {"LaunchPermissions", Json::array()}});
  return aws;
}

// Replaces the scripted answer of an operation.
void answer(FakeAws& aws, const std::string& service, const std::string& operation, const Json& result) {
  aws.handle(service, operation, [result](const Json&, const std::string&) { return result; });
}

// Template versions as DescribeLaunchTemplateVersions lists them: {template id -> {version -> image}}.
void templates(FakeAws& aws, const std::map<std::string, std::map<int, std::string>>& versions) {
  Json listed = Json::array();
  for (const auto& [id, _] : versions) listed.push_back({{"LaunchTemplateId", id}});
  aws.pages("ec2", "DescribeLaunchTemplates", {{{"LaunchTemplates", listed}}});
  aws.handle("ec2", "DescribeLaunchTemplateVersions", [versions](const Json& p, const std::string&) {
    Json out = Json::array();
    for (const auto& [number, image] : versions.at(p.at("LaunchTemplateId").get<std::string>()))
      out.push_back({{"VersionNumber", number}, {"LaunchTemplateData", {{"ImageId", image}}}});
    return Json{{"LaunchTemplateVersions", out}};
  });
}

std::vector<Finding> run(const std::shared_ptr<FakeAws>& aws, ScanOptions options = {},
                         const std::string& region = "us-east-1") {
  options.scan_time = scan_time();
  return OrphanedAMI().scan(*aws->session(), region, "tenant-1", std::move(options));
}

TEST(OrphanedAMI, AgeInstancesAndSignals) {
  struct Case {
    std::string name;
    Json image;
    int instances;
    bool reported;
    Confidence band = Confidence::LOW;  // the rule's documented bands
  };
  const Case cases[] = {
      {"29.9 days is too young", image("ami-young", 29.9), 0, false},
      {"exactly 30 days, no snapshots", image("ami-30", 30.0), 0, true, Confidence::MEDIUM},
      {"45 days, three snapshots",
       image("ami-45", 45, {ebs("snap-1", 8), ebs("snap-2", 8), ebs("snap-3", 8)}), 0, true,
       Confidence::MEDIUM},
      {"120 days, one snapshot", image("ami-120", 120, {ebs("snap-1", 8)}), 0, true, Confidence::HIGH},
      {"used only by stopped instances", image("ami-used", 120), 2, false},
      {"instance look-up denied", image("ami-unknown", 120), -1, false},
      {"no creation date", image("ami-nodate", 0, Json::array(), {{"CreationDate", ""}}), 0, false},
      {"created after the scan time", image("ami-future", -3), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = c.image["ImageId"];
    auto aws = account_with({c.image}, {{id, c.instances}});
    auto findings = run(aws);
    ASSERT_EQ(findings.size(), c.reported ? 1u : 0u);
    if (!c.reported) continue;
    EXPECT_EQ(findings[0].confidence, c.band);
    EXPECT_EQ(aws->calls("ec2", "DescribeInstances").at(0).params,
              Json({{"Filters", {{{"Name", "image-id"}, {"Values", {id}}}}}}));
  }
  EXPECT_EQ(account_with({})->calls().size(), 0u);
  auto aws = account_with({image("ami-young", 29.9)});
  run(aws);
  EXPECT_TRUE(aws->calls("ec2", "DescribeInstances").empty());  // too young: no look-up
  EXPECT_EQ(aws->calls("ec2", "DescribeImages").at(0).params, Json::parse(R"({"Owners": ["self"]})"));
}

TEST(OrphanedAMI, EvidenceSnapshotsAndMoney) {
  const pricing::cost_estimator::CostEstimator estimator(20.0);
  Json mappings = {ebs("snap-a", 30),
                   {{"DeviceName", "/dev/sdb"}, {"VirtualName", "ephemeral0"}},
                   {{"DeviceName", "/dev/sdc"}, {"Ebs", {{"VolumeSize", 50}}}},
                   {{"DeviceName", "/dev/sdd"}, {"Ebs", {{"SnapshotId", "snap-b"}}}},
                   ebs("snap-a", 12)};
  Json img = image(
      "ami-1", 45.26, mappings,
      {{"CreationDate", "2024-12-17T05:45:36.000Z"}, {"Tags", {{{"Key", "created-by"}, {"Value", "ci"}}}}});
  auto aws = account_with({img});
  auto findings = run(aws, {.cost_estimator = &estimator});
  ASSERT_EQ(findings.size(), 1u);
  const Finding& f = findings[0];
  EXPECT_EQ(
      drossmark::testing::keys_of(f.evidence),
      (std::vector<std::string>{"ami_id", "name", "creation_date", "age_days", "instance_count",
                                "snapshot_count", "total_snapshot_gb", "snapshot_ids", "lookback_days",
                                "impact_reach_reason", "cost_estimate_quality", "launch_template_references",
                                "launch_configuration_references", "fleet_references", "is_public", "shared_with"}));
  EXPECT_EQ(f.evidence["creation_date"], "2024-12-17T05:45:36.000Z");
  EXPECT_EQ(f.evidence["age_days"], 45.3);
  EXPECT_EQ(f.evidence["snapshot_ids"], Json({"snap-a", "snap-b", "snap-a"}));
  EXPECT_EQ(f.evidence["snapshot_count"], 3);
  EXPECT_EQ(f.evidence["total_snapshot_gb"], 42.0);
  EXPECT_EQ(f.evidence["instance_count"], 0);
  EXPECT_EQ(f.evidence["lookback_days"], 90);
  EXPECT_EQ(f.evidence["impact_reach_reason"], "No active instances or launch templates use this AMI");
  EXPECT_EQ(f.estimated_monthly_waste_usd, 42.0 * 0.05);  // us-east-1 of the built-in snapshot
  EXPECT_EQ(f.adjusted_monthly_waste_usd, estimator.apply_discount(42.0 * 0.05));
  EXPECT_EQ(f.ownership_signal, OwnershipSignal::OWNED);
  EXPECT_EQ(f.account_id, drossmark::testing::TEST_ACCOUNT);
  EXPECT_EQ(f.resource_type, "ec2:image");
  EXPECT_FALSE(f.remediation);

  // A creation time without an offset is UTC; without a cost estimator there is no adjusted waste;
  // a region without a price falls back to 0.05 with a warning.
  log::Capture logs;
  auto naive =
      run(account_with({image("ami-2", 0, {ebs("snap-c", 10)}, {{"CreationDate", "2024-12-17T05:45:36"}})}),
          {}, "xx-nowhere-1");
  ASSERT_EQ(naive.size(), 1u);
  EXPECT_EQ(naive[0].evidence["age_days"], 45.3);
  EXPECT_EQ(naive[0].estimated_monthly_waste_usd, 0.5);
  EXPECT_FALSE(naive[0].adjusted_monthly_waste_usd);
  EXPECT_TRUE(logs.contains("Using hardcoded fallback price $0.050/GB for EBS snapshot in xx-nowhere-1"));
  EXPECT_EQ(naive[0].evidence["price_source"], "fallback");
  EXPECT_EQ(naive[0].evidence["price_note"],
            "No pricing-snapshot price for ebs_snapshot in xx-nowhere-1: priced at the built-in fallback of "
            "$0.050/GB-month");
  EXPECT_FALSE(f.evidence.contains("price_source"));
}

// What else may launch an image sets its blast radius: any version of a launch template (a group may
// launch from its default or a pinned version), a launch configuration, other accounts (launch
// permissions) or everyone (public). A check that fails is no proof of disuse: MEDIUM, never LOW.
TEST(OrphanedAMI, LaunchReferencesAndSharingSetTheBlastRadius) {
  struct Case {
    std::string name;
    std::function<void(FakeAws&)> account;
    BlastRadiusLevel level;
    std::string reason;
    Json image_extra = Json::object();
  };
  const Case cases[] = {
      {"the default (not the latest) version of a template names it",
       [](FakeAws& aws) {
         templates(aws, {{"lt-1", {{1, "ami-1"}, {2, "ami-other"}}}});
       },
       BlastRadiusLevel::HIGH, "AMI referenced by launch templates"},
      {"a later template names it, an earlier template's versions could not be read",
       [](FakeAws& aws) {
         aws.pages("ec2", "DescribeLaunchTemplates",
                   {{{"LaunchTemplates", {{{"LaunchTemplateId", "lt-1"}}}}},
                    {{"LaunchTemplates", {{{"LaunchTemplateId", "lt-2"}}}}}});
         aws.handle("ec2", "DescribeLaunchTemplateVersions", [](const Json& p, const std::string&) {
           if (p.at("LaunchTemplateId") == "lt-1") throw aws::ServiceError("Throttling", "slow", 400, "x");
           return Json{{"LaunchTemplateVersions",
                        {{{"VersionNumber", 4}, {"LaunchTemplateData", {{"ImageId", "ami-1"}}}}}}};
         });
       },
       BlastRadiusLevel::HIGH, "AMI referenced by launch templates"},
      {"a launch configuration names it",
       [](FakeAws& aws) {
         aws.pages(
             "autoscaling", "DescribeLaunchConfigurations",
             {{{"LaunchConfigurations", {{{"LaunchConfigurationName", "dr-fleet"}, {"ImageId", "ami-1"}}}}}});
       },
       BlastRadiusLevel::HIGH, "AMI referenced by launch configurations"},
      {"shared with another account",
       [](FakeAws& aws) {
         answer(aws, "ec2", "DescribeImageAttribute",
                {{"LaunchPermissions", {{{"UserId", "444455556666"}}}}});
       },
       BlastRadiusLevel::HIGH, "AMI shared with other accounts"},
      {"shared with an organizational unit",
       [](FakeAws& aws) {
         answer(
             aws, "ec2", "DescribeImageAttribute",
             {{"LaunchPermissions", {{{"OrganizationalUnitArn", "arn:aws:organizations::1:ou/o-1/ou-1"}}}}});
       },
       BlastRadiusLevel::HIGH, "AMI shared with other accounts"},
      {"public", [](FakeAws&) {}, BlastRadiusLevel::HIGH, "AMI is public", {{"Public", true}}},
      {"a Spot Fleet request launches it",
       [](FakeAws& aws) {
         aws.pages("ec2", "DescribeSpotFleetRequests",
                   {{{"SpotFleetRequestConfigs",
                      {{{"SpotFleetRequestId", "sfr-1"},
                        {"SpotFleetRequestState", "active"},
                        {"SpotFleetRequestConfig", {{"LaunchSpecifications", {{{"ImageId", "ami-1"}}}}}}}}}}});
       },
       BlastRadiusLevel::HIGH, "AMI referenced by Spot Fleet requests or EC2 Fleets"},
      {"an EC2 Fleet overrides its template's image with it",
       [](FakeAws& aws) {
         aws.pages("ec2", "DescribeFleets",
                   {{{"Fleets",
                      {{{"FleetId", "fleet-1"},
                        {"FleetState", "active"},
                        {"LaunchTemplateConfigs", {{{"Overrides", {{{"ImageId", "ami-1"}}}}}}}}}}}});
       },
       BlastRadiusLevel::HIGH, "AMI referenced by Spot Fleet requests or EC2 Fleets"},
      {"a template resolves its image from an SSM parameter",
       [](FakeAws& aws) {
         templates(aws, {{"lt-1", {{1, "resolve:ssm:/golden/ami"}}}});
       },
       BlastRadiusLevel::MEDIUM,
       "No active instances use this AMI; could not be checked: launch templates that resolve their image "
       "from an SSM parameter; treat as referenced"},
      {"Spot Fleet requests denied",
       [](FakeAws& aws) { aws.fail("ec2", "DescribeSpotFleetRequests", "UnauthorizedOperation", "no"); },
       BlastRadiusLevel::MEDIUM,
       "No active instances use this AMI; could not be checked: Spot Fleet requests "
       "(ec2:DescribeSpotFleetRequests failed: UnauthorizedOperation); treat as referenced"},
      {"templates and configurations name other images",
       [](FakeAws& aws) {
         templates(aws, {{"lt-1", {{1, "ami-other"}}}});
       },
       BlastRadiusLevel::LOW, "No active instances or launch templates use this AMI"},
      {"template listing denied",
       [](FakeAws& aws) { aws.fail("ec2", "DescribeLaunchTemplates", "UnauthorizedOperation", "no"); },
       BlastRadiusLevel::MEDIUM,
       "No active instances use this AMI; could not be checked: launch templates "
       "(ec2:DescribeLaunchTemplates "
       "failed: UnauthorizedOperation); treat as referenced"},
      {"a template's versions could not be read and nothing else names it",
       [](FakeAws& aws) {
         templates(aws, {{"lt-1", {}}});
         aws.fail("ec2", "DescribeLaunchTemplateVersions", "UnauthorizedOperation", "no");
       },
       BlastRadiusLevel::MEDIUM,
       "No active instances use this AMI; could not be checked: versions of launch template lt-1 "
       "(ec2:DescribeLaunchTemplateVersions failed: UnauthorizedOperation); treat as referenced"},
      {"launch configurations denied",
       [](FakeAws& aws) { aws.fail("autoscaling", "DescribeLaunchConfigurations", "AccessDenied", "no"); },
       BlastRadiusLevel::MEDIUM,
       "No active instances use this AMI; could not be checked: launch configurations "
       "(autoscaling:DescribeLaunchConfigurations failed: AccessDenied); treat as referenced"},
      {"launch permissions denied",
       [](FakeAws& aws) { aws.fail("ec2", "DescribeImageAttribute", "UnauthorizedOperation", "no"); },
       BlastRadiusLevel::MEDIUM,
       "No active instances use this AMI; could not be checked: launch permissions "
       "(ec2:DescribeImageAttribute failed: UnauthorizedOperation); treat as referenced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json img = image("ami-1", 100);
    img.update(c.image_extra);
    auto aws = account_with({img});
    c.account(*aws);
    auto run_result = drossmark::testing::scan_recording_lookups(OrphanedAMI(), *aws->session(), "us-east-1");
    ASSERT_EQ(run_result.findings.size(), 1u);  // nothing runs from it: still reported, at its level
    const Finding& f = run_result.findings[0];
    EXPECT_EQ(f.impact_reach, c.level);
    EXPECT_EQ(f.evidence["impact_reach_reason"], c.reason);
    // A failed check is recorded with the run and named in the evidence.
    // (A template whose image is an SSM parameter is no failed call: it is named on its own.)
    const bool parameter = c.name.find("SSM parameter") != std::string::npos;
    EXPECT_EQ(f.evidence.contains("parameter_image_templates"), parameter);
    EXPECT_EQ(f.evidence.contains("unchecked_dependencies"),
              (c.level == BlastRadiusLevel::MEDIUM && !parameter) ||
                  c.name.find("could not be read") != std::string::npos);
    EXPECT_EQ(run_result.lookups.empty(), !f.evidence.contains("unchecked_dependencies"));
    EXPECT_EQ(OrphanedAMI().assess_impact_reach(*aws->session(), img, "us-east-1"), c.level);
  }

  // The evidence names what uses the image.
  auto aws = account_with({image("ami-1", 100, {}, {{"Public", true}})});
  templates(*aws, {{"lt-1", {{1, "ami-1"}, {3, "ami-1"}}}});
  aws->pages("autoscaling", "DescribeLaunchConfigurations",
             {{{"LaunchConfigurations", {{{"LaunchConfigurationName", "dr-fleet"}, {"ImageId", "ami-1"}}}}}});
  answer(*aws, "ec2", "DescribeImageAttribute",
         {{"LaunchPermissions",
           {{{"UserId", "444455556666"}}, {{"OrganizationArn", "arn:aws:organizations::1:o"}}}}});
  const Finding f = run(aws).at(0);
  EXPECT_EQ(f.evidence["launch_template_references"], Json({"lt-1:1", "lt-1:3"}));
  EXPECT_EQ(f.evidence["launch_configuration_references"], Json({"dr-fleet"}));
  EXPECT_EQ(f.evidence["is_public"], true);
  EXPECT_EQ(f.evidence["shared_with"],
            Json({"account 444455556666", "organization arn:aws:organizations::1:o"}));
  EXPECT_EQ(f.evidence["impact_reach_reason"],
            "AMI referenced by launch templates; AMI referenced by launch configurations; AMI is public; AMI "
            "shared with other accounts");
  // Deregistering it would break their next launch: advice naming them, no command.
  const Remediation r = OrphanedAMI().generate_remediation(f);
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_FALSE(r.cli_script);
  EXPECT_FALSE(r.terraform);
  ASSERT_TRUE(r.openops);
  EXPECT_EQ(r.openops->find("aws ec2"), std::string::npos) << *r.openops;
  for (const char* named : {"launch template lt-1:1", "launch configuration dr-fleet", "public",
                            "shared with account 444455556666"})
    EXPECT_NE(r.openops->find(named), std::string::npos) << named;
}

// Templates and configurations are read once per region, whatever the number of images; not at all
// when no image is a candidate.
TEST(OrphanedAMI, LaunchReferencesAreReadOncePerRegion) {
  auto aws =
      account_with({image("ami-1", 100), image("ami-2", 100), image("ami-3", 100), image("ami-young", 3)});
  templates(*aws, {{"lt-1", {{1, "ami-x"}}}, {"lt-2", {{1, "ami-y"}, {2, "ami-z"}}}});
  EXPECT_EQ(run(aws).size(), 3u);
  EXPECT_EQ(aws->calls("ec2", "DescribeLaunchTemplates").size(), 1u);
  EXPECT_EQ(aws->calls("ec2", "DescribeLaunchTemplateVersions").size(), 2u);
  EXPECT_EQ(aws->calls("ec2", "DescribeLaunchTemplateVersions").at(0).params,
            Json::parse(R"({"LaunchTemplateId": "lt-1"})"));  // every version, not only $Latest
  EXPECT_EQ(aws->calls("autoscaling", "DescribeLaunchConfigurations").size(), 1u);
  EXPECT_EQ(aws->calls("ec2", "DescribeImageAttribute").size(), 3u);
  EXPECT_EQ(aws->calls("ec2", "DescribeImageAttribute").at(0).params,
            Json::parse(R"({"ImageId": "ami-1", "Attribute": "launchPermission"})"));

  auto used = account_with({image("ami-1", 100)}, {{"ami-1", 1}});
  EXPECT_TRUE(run(used).empty());
  EXPECT_TRUE(used->calls("ec2", "DescribeLaunchTemplates").empty());
  EXPECT_TRUE(used->calls("autoscaling", "DescribeLaunchConfigurations").empty());
}

// Failed look-ups are recorded with the run; a failed instance look-up leaves the image unjudged.
TEST(OrphanedAMI, FailedLookUpsAreRecorded) {
  auto aws = account_with({image("ami-1", 100), image("ami-2", 100), image("ami-unknown", 100)},
                          {{"ami-unknown", -1}});
  aws->fail("ec2", "DescribeLaunchTemplates", "UnauthorizedOperation", "no");
  auto result = drossmark::testing::scan_recording_lookups(OrphanedAMI(), *aws->session(), "us-east-1");
  ASSERT_EQ(result.findings.size(), 2u);
  EXPECT_FALSE(drossmark::testing::finding_for(result.findings, "ami-unknown"));
  ASSERT_EQ(result.lookups.size(), 2u);
  EXPECT_EQ(result.lookups[0].operation, "ec2:DescribeInstances");
  EXPECT_EQ(result.lookups[0].error_code, "UnauthorizedOperation");
  EXPECT_EQ(result.lookups[0].unjudged, 1);
  EXPECT_EQ(result.lookups[1].operation, "ec2:DescribeLaunchTemplates");
  EXPECT_EQ(result.lookups[1].unjudged, 2);  // both candidates' blast radius
  EXPECT_EQ(result.lookups[1].rule_id, "AWS-AMI-001");
}

TEST(OrphanedAMI, ExemptAndParkedImagesCostNoLookUp) {
  const exemptions::label_waiver::ExemptionChecker checker;
  auto aws = account_with(
      {image("ami-exempt", 100, {}, {{"Tags", {{{"Key", "drossmark:exempt"}, {"Value", "2026-01-01"}}}}}),
       image("ami-parked", 100, {}, {{"Tags", {{{"Key", "do-not-delete"}, {"Value", "true"}}}}}),
       image("ami-expired", 100, {}, {{"Tags", {{{"Key", "drossmark:exempt"}, {"Value", "2025-01-01"}}}}})});
  auto findings = run(aws, {.exemption_checker = &checker});
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].resource_id, "ami-expired");
  EXPECT_EQ(aws->calls("ec2", "DescribeInstances").size(), 1u);
  EXPECT_EQ(run(aws).size(), 3u);
}

TEST(OrphanedAMIRemediation, ExactTexts) {
  Finding f{.account_id = "111122223333",
            .region = "eu-west-1",
            .resource_id = "ami-0a1b2c3d",
            .rule_id = "AWS-AMI-001",
            .evidence = {{"snapshot_count", 2}, {"snapshot_ids", {"snap-1", "snap-2"}}},
            .estimated_monthly_waste_usd = 1.5};
  const Remediation r = OrphanedAMI().generate_remediation(f);
  EXPECT_EQ(r.cli_script, R"SH(#!/bin/bash
# DrossMark Remediation — AWS-AMI-001
# Resource: ami-0a1b2c3d
# Est. Monthly Waste: $1.5
#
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

AMI_ID="ami-0a1b2c3d"
REGION="eu-west-1"

# Approval gate
echo "About to DEREGISTER AMI $AMI_ID and delete 2 backing snapshots"
read -p "Type YES to confirm: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then
  echo "Aborted."
  exit 0
fi

aws ec2 deregister-image --image-id $AMI_ID --region $REGION
echo "Deregistered AMI $AMI_ID"

# Delete backing snapshots
aws ec2 delete-snapshot --snapshot-id snap-1 --region $REGION
aws ec2 delete-snapshot --snapshot-id snap-2 --region $REGION
echo "Cleanup complete at $(date -u +%Y-%m-%dT%H:%M:%SZ)"
)SH");
  EXPECT_EQ(r.terraform, R"TF(# DrossMark Remediation — AWS-AMI-001
# Resource: ami-0a1b2c3d

removed {
  from = aws_ami.orphaned_ami_0a1b2c3d

  lifecycle {
    destroy = true
  }
}
)TF");
  EXPECT_EQ(r.openops, R"YML(name: remediate-ami-0a1b2c3d
trigger: manual
steps:
  - notify:
      channel: slack
      message: |
        Orphaned AMI ami-0a1b2c3d in eu-west-1
        2 backing snapshots
        Monthly waste: $1.5
  - approve:
      timeout: 48h
      approvers: [resource-owner]
  - execute:
      action: test "$(aws sts get-caller-identity --region eu-west-1 --query Account --output text)" = "111122223333" && aws ec2 deregister-image --image-id ami-0a1b2c3d --region eu-west-1
)YML");
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_FALSE(r.reversible);
  EXPECT_EQ(r.estimated_effort_minutes, 15);
  EXPECT_EQ(r.risk_summary, "Cannot launch instances from this AMI after deregistration");
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(*r.cli_script), "");
  const Remediation stamped = core::detector_core::BaseRule::stamp_proposal_headers(r);
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(*stamped.cli_script), "");
  EXPECT_EQ(drossmark::testing::shellcheck_findings(*stamped.cli_script), "");

  // Without a 12-digit account the script could not check where it runs: no command at all.
  f.account_id = "unknown";
  const Remediation unknown = OrphanedAMI().generate_remediation(f);
  EXPECT_FALSE(unknown.cli_script);
  EXPECT_FALSE(unknown.terraform);
  EXPECT_NE(unknown.openops->find("is not a 12-digit AWS account id"), std::string::npos);
  EXPECT_FALSE(unknown.safe_to_automate);
  EXPECT_EQ(unknown.preconditions, r.preconditions);
}

TEST(OrphanedAMIRemediation, EmptyEvidenceZeroWasteAndUnsafeValues) {
  const Remediation none = OrphanedAMI().generate_remediation(Finding{.account_id = "111122223333",
                                                                      .region = "us-east-1",
                                                                      .resource_id = "ami-1",
                                                                      .estimated_monthly_waste_usd = 0.0});
  EXPECT_NE(none.cli_script->find("delete 0 backing snapshots"), std::string::npos);
  EXPECT_NE(none.cli_script->find("# Delete backing snapshots\n\necho \"Cleanup complete"),
            std::string::npos);
  EXPECT_NE(none.cli_script->find("# Est. Monthly Waste: $N/A\n"), std::string::npos);
  EXPECT_NE(none.openops->find("        0 backing snapshots\n        Monthly waste: $N/A\n"),
            std::string::npos);
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(*none.cli_script), "");

  // A snapshot id the sanitiser changed would delete another snapshot (after the image is gone).
  const Remediation altered = OrphanedAMI().generate_remediation(
      Finding{.account_id = "111122223333",
              .region = "us-east-1",
              .resource_id = "ami-1",
              .evidence = {{"snapshot_ids", {"snap-1", "snap-2;reboot"}}}});
  EXPECT_FALSE(altered.cli_script);
  EXPECT_FALSE(altered.terraform);
  EXPECT_NE(altered.openops->find("snap-2reboot"), std::string::npos);

  // Counts placed into texts must be numbers.
  EXPECT_THROW(OrphanedAMI().generate_remediation(
                   Finding{.resource_id = "ami-1", .evidence = {{"snapshot_count", "2; x"}}}),
               std::invalid_argument);
}

}  // namespace
}  // namespace drossmark::rules::orphaned::orphan_machine_image
