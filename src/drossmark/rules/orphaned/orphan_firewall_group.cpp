#include "drossmark/rules/orphaned/orphan_firewall_group.hpp"

#include <optional>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "drossmark/core/impact_reach.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/kit/account_bound_proposal.hpp"
#include "drossmark/rules/kit/account_guard.hpp"
#include "drossmark/rules/kit/approval_workflow.hpp"
#include "drossmark/rules/kit/removal_proposal.hpp"
#include "drossmark/util/log.hpp"

namespace drossmark::rules::orphaned::orphan_firewall_group {
namespace {
using core::rehearsal::ApiCallDescriptor;
using kit::TagMap;

const char* LOGGER = "drossmark.rules.orphaned.orphan_firewall_group";
constexpr const char* IMPACT_REACH_REASON =
    "Not referenced by other security groups or attached to resources";
constexpr const char* RISK_NONE = "None — security group is already unused";
constexpr const char* RISK_UNCHECKED =
    "Not every use of the group could be checked (launch templates or launch configurations): a group "
    "they name breaks their next launch or scale-out once deleted";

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
std::optional<bool> attached(aws::Client& ec2, const std::string& group_id, const kit::Scan& s) {
  try {
    const Json filter = {{"Filters", {{{"Name", "group-id"}, {"Values", {group_id}}}}}};
    return !kit::members(ec2.call("DescribeNetworkInterfaces", filter), "NetworkInterfaces").empty();
  } catch (const std::exception& e) {
    log::get(LOGGER)->debug("Failed to check ENIs for {}: {}", group_id, e.what());
    s.absorb_failure("ec2:DescribeNetworkInterfaces", e, 1);
    return std::nullopt;
  }
}

// The groups that launch template versions (every version: an Auto Scaling group or fleet may launch
// from its default or a pinned one) and launch configurations name, by id and by name (launch
// configurations and default-VPC templates may name groups by name). An Auto Scaling group at zero
// or a standby fleet has no network interface yet, and deleting its group breaks its next launch.
struct LaunchReferences {
  std::set<std::string> ids;
  std::set<std::string> names;
  std::vector<std::string> missed;  // "launch templates (ec2:DescribeLaunchTemplates failed: Code)"
  std::set<std::pair<std::string, std::string>> failures;  // (operation, error code)
};

void add_groups(LaunchReferences& refs, const Json& data) {
  for (const Json& id : kit::members(data, "SecurityGroupIds"))
    if (id.is_string()) refs.ids.insert(id.get<std::string>());
  for (const Json& name : kit::members(data, "SecurityGroups"))
    if (name.is_string()) refs.names.insert(name.get<std::string>());
  for (const Json& eni : kit::members(data, "NetworkInterfaces"))
    for (const Json& id : kit::members(eni, "Groups"))
      if (id.is_string()) refs.ids.insert(id.get<std::string>());
}

LaunchReferences launch_references(aws::Session& session, aws::Client& ec2, const std::string& region) {
  LaunchReferences refs;
  auto missed = [&](const std::string& what, const std::string& operation, const std::exception& e) {
    log::get(LOGGER)->debug("Failed to read {} in {}: {}", what, region, e.what());
    refs.missed.push_back(what + " (" + operation + " failed: " + kit::error_name(e) + ")");
    refs.failures.insert({operation, kit::error_name(e)});
  };
  std::vector<std::string> template_ids;
  try {
    for (const Json& page : ec2.paginate_all("DescribeLaunchTemplates", Json::object()))
      for (const Json& tmpl : kit::members(page, "LaunchTemplates"))
        template_ids.push_back(kit::required_text(tmpl, "LaunchTemplateId", "DescribeLaunchTemplates"));
  } catch (const aws::Error& e) {
    missed("launch templates", "ec2:DescribeLaunchTemplates", e);
  }
  for (const std::string& id : template_ids) {
    try {
      for (const Json& page : ec2.paginate_all("DescribeLaunchTemplateVersions", {{"LaunchTemplateId", id}}))
        for (const Json& version : kit::members(page, "LaunchTemplateVersions"))
          if (const Json* data = json_object(version, "LaunchTemplateData")) add_groups(refs, *data);
    } catch (const aws::Error& e) {
      missed("versions of launch template " + id, "ec2:DescribeLaunchTemplateVersions", e);
    }
  }
  try {
    auto autoscaling = session.client("autoscaling", region);
    for (const Json& page : autoscaling->paginate_all("DescribeLaunchConfigurations", Json::object()))
      for (const Json& config : kit::members(page, "LaunchConfigurations")) {
        for (const Json& group : kit::members(config, "SecurityGroups"))
          if (group.is_string()) {
            refs.ids.insert(group.get<std::string>());
            refs.names.insert(group.get<std::string>());
          }
      }
  } catch (const aws::Error& e) {
    missed("launch configurations", "autoscaling:DescribeLaunchConfigurations", e);
  }
  return refs;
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
                                          "1 call per non-default SG to check ENI attachment"),
                        ApiCallDescriptor("ec2", "describe_launch_templates", "fixed", 1,
                                          "Paginated; once per region with a candidate group"),
                        ApiCallDescriptor(
                            "ec2", "describe_launch_template_versions", "per_resource_conditional", 1,
                            "Paginated; every version of each launch template, once per region"),
                        ApiCallDescriptor("autoscaling", "describe_launch_configurations", "fixed", 1,
                                          "Paginated; once per region with a candidate group")},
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

  struct Candidate {
    const Json* group;
    std::string group_id;
    std::string name;
    TagMap tags;
  };
  std::vector<Candidate> candidates;
  for (const Json& group : groups) {
    const std::string group_id = kit::required_text(group, "GroupId", "DescribeSecurityGroups");
    const std::string name = json_string(group, "GroupName").value_or("");
    if (name == "default") continue;  // every VPC has one and it cannot be deleted
    TagMap tags = kit::tags_of(group);
    if (s.skip(tags, kit::Parking::Honoured)) continue;
    if (attached(*ec2, group_id, s).value_or(true)) continue;
    if (referenced.count(group_id)) continue;
    candidates.push_back({&group, group_id, name, std::move(tags)});
  }
  if (candidates.empty()) return {};

  // Launch templates and configurations, read once for the region.
  const LaunchReferences launches = launch_references(session, *ec2, region);
  std::vector<const Candidate*> unused;
  for (const Candidate& c : candidates)
    if (!launches.ids.count(c.group_id) && !launches.names.count(c.name)) unused.push_back(&c);
  for (const auto& [operation, code] : launches.failures)
    s.absorb_failure(operation, code, static_cast<long long>(unused.size()));

  std::vector<Finding> findings;
  for (const Candidate* c : unused) {
    const Json& group = *c->group;
    BlastRadiusLevel reach =
        assess_impact_reach(session, Json{{"GroupId", c->group_id}, {"is_referenced", false}}, region);
    std::string reason = IMPACT_REACH_REASON;
    if (!launches.missed.empty()) {
      // A check that could not be made is no proof of disuse.
      if (reach == BlastRadiusLevel::LOW) reach = BlastRadiusLevel::MEDIUM;
      std::string missed;
      for (const auto& m : launches.missed) missed += (missed.empty() ? "" : ", ") + m;
      reason = "Not referenced by other security groups or attached to resources; could not be checked: " +
               missed + "; treat as referenced";
    }
    Json evidence = {
        {"group_name", c->name},
        {"vpc_id", json_string(group, "VpcId").value_or("")},
        {"is_attached", false},
        {"is_referenced_by_other_sgs", false},
        {"inbound_rules", static_cast<long long>(kit::members(group, "IpPermissions").size())},
        {"outbound_rules", static_cast<long long>(kit::members(group, "IpPermissionsEgress").size())},
        {"impact_reach_reason", reason},
        {"cost_estimate_quality", "exact"},
    };
    if (!launches.missed.empty()) {
      Json missed = Json::array();
      for (const auto& m : launches.missed) missed.push_back(m);
      evidence["unchecked_dependencies"] = std::move(missed);
    }
    s.mark_expired_exemption(evidence, c->tags);
    findings.push_back(s.finding({
        .resource_id = c->group_id,
        .confidence = kit::Confidence::HIGH,
        .evidence = std::move(evidence),
        .tags = c->tags,
        .impact_reach = reach,
        .ownership_signal =
            kit::ownership(c->tags, kit::OWNER_TAG_KEYS_WITH_CREATOR, kit::OwnerValue::NonBlank),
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

  // Only a group every check cleared is safe to delete unattended.
  const bool all_checked =
      finding.impact_reach == BlastRadiusLevel::LOW &&
      !(finding.evidence.is_object() && finding.evidence.contains("unchecked_dependencies"));
  Remediation remediation{
      .safe_to_automate = all_checked,
      .requires_approval = true,
      .cli_script = kit::lines({
          "#!/bin/bash",
          kit::header_line(rule, sg.sanitized),
          "set -euo pipefail",
          kit::account_guard(finding.account_id, finding.region).value_or(""),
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
      .terraform = kit::terraform_removal_compact(
          rule, sg.sanitized, "aws_security_group.orphaned_" + kit::terraform_identifier(sg.sanitized)),
      .openops = kit::lines(kit::approval_workflow(
          "remediate-" + sg.sanitized, {"      message: \"Orphaned SG " + sg.sanitized + "\""},
          {kit::account_checked_command(finding.account_id, finding.region, delete_command)})),
      .preconditions = {"Security group is not attached to any ENI",
                        "Security group is not referenced by other security groups",
                        "Security group is not named by any launch template version or launch configuration"},
      .estimated_effort_minutes = 5,
      .rollback_steps = {"Recreate security group with the same inbound and outbound rules"},
      .reversible = true,
      .risk_summary = all_checked ? RISK_NONE : RISK_UNCHECKED,
  };
  remediation = kit::withhold_commands_unless_executable(std::move(remediation), rule, {&sg, &region});
  return kit::withhold_commands_unless_account_known(std::move(remediation), rule, finding.account_id);
}

BlastRadiusLevel OrphanedSecurityGroup::assess_impact_reach(aws::Session&, const Json& resource,
                                                            const std::string&) const {
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  core::impact_reach::DependencyContext context{.is_referenced_by_other_sgs =
                                                    json_bool(resource, "is_referenced").value_or(false)};
  return core::impact_reach::BlastRadiusAssessor().assess(context);
}

}  // namespace drossmark::rules::orphaned::orphan_firewall_group
