#include "drossmark/rules/orphaned/orphan_firewall_group.hpp"

#include <set>
#include <stdexcept>

#include "drossmark/core/impact_reach.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/util/log.hpp"

namespace drossmark::rules::orphaned::orphan_firewall_group {
namespace {
using core::rehearsal::ApiCallDescriptor;
using kit::TagMap;

const char* LOGGER = "drossmark.rules.orphaned.orphan_firewall_group";
constexpr const char* IMPACT_REACH_REASON =
    "Not referenced by other security groups or attached to resources";

// Every group id that a rule (inbound or outbound) of any listed group names as source or destination.
std::set<std::string> referenced_groups(const std::vector<Json>& groups) {
  std::set<std::string> referenced;
  for (const Json& group : groups)
    for (const char* direction : {"IpPermissions", "IpPermissionsEgress"})
      for (const Json& permission : kit::members(group, direction))
        for (const Json& pair : kit::members(permission, "UserIdGroupPairs")) {
          auto id = json_string(pair, "GroupId");
          if (id && !id->empty()) referenced.insert(*id);
        }
  return referenced;
}

// Whether a network interface uses the group; none when that could not be read (the group is then
// left alone: an unread attachment is no evidence of disuse).
std::optional<bool> attached(aws::Client& ec2, const std::string& group_id) {
  try {
    const Json filter = {{"Filters", {{{"Name", "group-id"}, {"Values", {group_id}}}}}};
    return !kit::members(ec2.call("DescribeNetworkInterfaces", filter), "NetworkInterfaces").empty();
  } catch (const std::exception& e) {
    log::get(LOGGER)->debug("Failed to check ENIs for {}: {}", group_id, e.what());
    return std::nullopt;
  }
}
}  // namespace

OrphanedSecurityGroup::OrphanedSecurityGroup()
    : BaseRule({
          .rule_id = "AWS-SG-001",
          .resource_type = "ec2:security-group",
          .category = kit::Category::ORPHANED,
          .cloud = kit::Cloud::AWS,
          .required_permissions = providers::aws::access_grants::rule_permissions("AWS-SG-001"),
          .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, ""),
                        ApiCallDescriptor("ec2", "describe_security_groups", "fixed", 1,
                                          "Paginated; returns all SGs in the region"),
                        ApiCallDescriptor("ec2", "describe_network_interfaces", "per_resource", 1,
                                          "1 call per non-default SG to check ENI attachment")},
      }) {}

std::vector<Finding> OrphanedSecurityGroup::scan(aws::Session& session, const std::string& region,
                                                 const std::string& tenant_id, ScanOptions options) const {
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  auto ec2 = s.client("ec2");
  s.account_id_from_sts();

  // The whole listing first: a group may be named by a rule of a group listed after it.
  std::vector<Json> groups;
  for (const Json& page : ec2->paginate_all("DescribeSecurityGroups", Json::object()))
    for (const Json& group : kit::members(page, "SecurityGroups")) groups.push_back(group);
  const std::set<std::string> referenced = referenced_groups(groups);

  std::vector<Finding> findings;
  for (const Json& group : groups) {
    const std::string group_id = kit::required_text(group, "GroupId", "DescribeSecurityGroups");
    const std::string name = json_string(group, "GroupName").value_or("");
    if (name == "default") continue;  // every VPC has one and it cannot be deleted
    const TagMap tags = kit::tags_of(group);
    if (s.skip(tags, kit::Parking::Honoured)) continue;
    if (attached(*ec2, group_id).value_or(true)) continue;
    if (referenced.count(group_id)) continue;

    const BlastRadiusLevel reach =
        assess_impact_reach(session, Json{{"GroupId", group_id}, {"is_referenced", false}}, region);
    Json evidence = {
        {"group_name", name},
        {"vpc_id", json_string(group, "VpcId").value_or("")},
        {"is_attached", false},
        {"is_referenced_by_other_sgs", false},
        {"inbound_rules", static_cast<long long>(kit::members(group, "IpPermissions").size())},
        {"outbound_rules", static_cast<long long>(kit::members(group, "IpPermissionsEgress").size())},
        {"impact_reach_reason", IMPACT_REACH_REASON},
        {"cost_estimate_quality", "exact"},
    };
    s.mark_expired_exemption(evidence, tags);
    findings.push_back(s.finding({
        .resource_id = group_id,
        .confidence = kit::Confidence::HIGH,
        .evidence = std::move(evidence),
        .tags = tags,
        .impact_reach = reach,
        .ownership_signal = kit::ownership(tags, kit::OWNER_TAG_KEYS_WITH_CREATOR, kit::OwnerValue::NonBlank),
        .estimated_monthly_waste_usd = 0.0,
    }));
  }
  return findings;
}

Remediation OrphanedSecurityGroup::generate_remediation(const Finding& finding) const {
  const auto sg = kit::place_shell_arg(finding.resource_id);
  const auto region = kit::place_shell_arg(finding.region);
  const std::string& rule = rule_id();
  const std::string delete_command =
      "aws ec2 delete-security-group --group-id " + sg.text + " --region " + region.text;

  Remediation remediation{
      .safe_to_automate = true,
      .requires_approval = true,
      .cli_script = kit::lines({
          "#!/bin/bash",
          kit::header_line(rule, sg.sanitized),
          "set -euo pipefail",
          "",
          "ENI_COUNT=$(aws ec2 describe-network-interfaces --filters Name=group-id,Values=" + sg.sanitized +
              " --region " + region.text + " --query 'length(NetworkInterfaces)' --output text)",
          "if [ \"$ENI_COUNT\" != \"0\" ]; then",
          "  echo \"SG " + sg.sanitized + " is now in use. Aborting.\"",
          "  exit 1",
          "fi",
          "",
          kit::confirm_or_stop("Delete security group " + sg.sanitized + "?"),
          "",
          delete_command,
          "echo \"Deleted SG " + sg.sanitized + "\"",
      }),
      .terraform = kit::lines({
          kit::header_line(rule, sg.sanitized),
          "removed {",
          "  from = aws_security_group.orphaned_" + kit::terraform_identifier(sg.sanitized),
          "  lifecycle { destroy = true }",
          "}",
      }),
      .openops = kit::lines({
          "name: remediate-" + sg.sanitized,
          "steps:",
          "  - notify:",
          "      message: \"Orphaned SG " + sg.sanitized + "\"",
          "  - approve:",
          "      timeout: 48h",
          "  - execute:",
          "      action: " + delete_command,
      }),
      .preconditions = {"Security group is not attached to any ENI",
                        "Security group is not referenced by other security groups"},
      .estimated_effort_minutes = 5,
      .rollback_steps = {"Recreate security group with the same inbound and outbound rules"},
      .reversible = true,
      .risk_summary = "None — security group is already unused",
  };
  return kit::withhold_commands_unless_executable(std::move(remediation), rule, {&sg, &region});
}

BlastRadiusLevel OrphanedSecurityGroup::assess_impact_reach(aws::Session&, const Json& resource,
                                                            const std::string&) const {
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  core::impact_reach::DependencyContext context{.is_referenced_by_other_sgs =
                                                    json_bool(resource, "is_referenced").value_or(false)};
  return core::impact_reach::BlastRadiusAssessor().assess(context);
}

}  // namespace drossmark::rules::orphaned::orphan_firewall_group
