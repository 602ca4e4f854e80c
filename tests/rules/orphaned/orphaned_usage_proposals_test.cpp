// The proposals of the image, snapshot, security group and repository rules, made again from a stored
// finding: what its evidence says uses the resource decides whether any command is proposed. Used
// (a reference that blocks) or unknown (a source not read): no command in the script, the Terraform or
// the workflow, and the advice names what; a reference that only rides along, or none: the commands.
#include <gtest/gtest.h>

#include "drossmark/rules/orphaned/orphan_firewall_group.hpp"
#include "drossmark/rules/orphaned/orphan_machine_image.hpp"
#include "drossmark/rules/orphaned/orphan_volume_backup.hpp"
#include "drossmark/rules/orphaned/registry_without_lifecycle.hpp"
#include "rules/rule_test_support.hpp"

namespace drossmark::rules::orphaned {
namespace {
using core::schemas::Finding;
using core::schemas::Remediation;

struct Sample {
  std::shared_ptr<const core::detector_core::BaseRule> rule;
  std::string resource;
  Json evidence;
  std::string command;  // the command the proposal carries when nothing uses the resource
};

TEST(OrphanedUsageProposals, UsedOrUnknownCarriesNoCommandAnywhere) {
  const std::vector<Sample> samples = {
      {std::make_shared<orphan_machine_image::OrphanedAMI>(), "ami-0a1b2c3d4e5f60718",
       {{"snapshot_count", 1}, {"snapshot_ids", {"snap-0a1b2c3d4e5f60718"}}}, "deregister-image"},
      {std::make_shared<orphan_volume_backup::OrphanedEBSSnapshot>(), "snap-0a1b2c3d4e5f60718", Json::object(),
       "delete-snapshot"},
      {std::make_shared<orphan_firewall_group::OrphanedSecurityGroup>(), "sg-0a1b2c3d4e5f60718", Json::object(),
       "delete-security-group"},
      {std::make_shared<registry_without_lifecycle::ECRNoLifecyclePolicy>(), "app-images",
       {{"repository_name", "app-images"}}, "put-lifecycle-policy"},
  };
  struct Usage {
    std::string name;
    Json keys;
    bool commands;
    std::string named;  // what the advice names
  };
  const std::vector<Usage> usages = {
      {"nothing uses it", {{"depended_on_by", Json::array()}, {"dependency_checks_unread", Json::array()}}, true, ""},
      {"a reference rides along",
       {{"depended_on_by", Json::array()},
        {"rides_along", {"203.0.113.9 (ec2:DescribeAddresses Addresses[].InstanceId)"}},
        {"dependency_checks_unread", Json::array()}},
       true, ""},
      {"a launch template names it",
       {{"depended_on_by", {"web (ec2:DescribeLaunchTemplateVersions LaunchTemplateVersions[].LaunchTemplateData.ImageId)"}},
        {"dependency_checks_unread", Json::array()}},
       false, "web (ec2:DescribeLaunchTemplateVersions"},
      {"a stack owns it",
       {{"depended_on_by", Json::array()},
        {"owned_by", {"arn:aws:cloudformation:us-east-1:111122223333:stack/base/1 (cloudformation:ListStackResources "
                      "StackResourceSummaries[].PhysicalResourceId)"}},
        {"dependency_checks_unread", Json::array()}},
       false, "stack/base/1"},
      {"a source was denied",
       {{"depended_on_by", Json::array()}, {"dependency_checks_unread", {"ec2:DescribeLaunchTemplates (AccessDenied)"}}},
       false, "ec2:DescribeLaunchTemplates (AccessDenied)"},
  };
  for (const auto& sample : samples)
    for (const auto& usage : usages) {
      SCOPED_TRACE(sample.rule->rule_id() + ": " + usage.name);
      Json evidence = sample.evidence;
      evidence.update(usage.keys);
      const Finding f{.account_id = drossmark::testing::TEST_ACCOUNT,
                      .region = "us-east-1",
                      .resource_id = sample.resource,
                      .rule_id = sample.rule->rule_id(),
                      .evidence = evidence};
      const Remediation r = sample.rule->generate_remediation(f);
      EXPECT_EQ(r.cli_script.has_value(), usage.commands);
      EXPECT_EQ(r.terraform.has_value(), usage.commands);
      ASSERT_TRUE(r.openops);
      EXPECT_EQ(r.openops->find(sample.command) != std::string::npos, usage.commands) << *r.openops;
      if (!usage.commands) {
        EXPECT_FALSE(r.safe_to_automate);
        EXPECT_EQ(r.openops->find("aws "), std::string::npos) << *r.openops;
        EXPECT_NE(r.openops->find(usage.named), std::string::npos) << *r.openops;
      }
    }
}

}  // namespace
}  // namespace drossmark::rules::orphaned
