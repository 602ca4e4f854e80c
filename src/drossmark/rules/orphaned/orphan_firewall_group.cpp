#include "drossmark/rules/orphaned/orphan_firewall_group.hpp"

#include <map>
#include <memory>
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
#include "drossmark/rules/kit/dependents.hpp"
#include "drossmark/rules/kit/launch_references.hpp"
#include "drossmark/rules/kit/network_configurations.hpp"
#include "drossmark/rules/kit/removal_proposal.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/screen_text.hpp"
#include "drossmark/util/utf8.hpp"

namespace drossmark::rules::orphaned::orphan_firewall_group {
namespace {
using core::rehearsal::ApiCallDescriptor;
using kit::TagMap;

const char* LOGGER = "drossmark.rules.orphaned.orphan_firewall_group";
constexpr const char* IMPACT_REACH_REASON =
    "Not referenced by other security groups or attached to resources";
constexpr const char* RISK_NONE = "None — security group is already unused";
// Services whose configurations name security groups but that this scan has no reader for: between
// runs they hold no network interface, so only their configuration shows they still need the group.
const Json UNREAD_GROUP_POINTS = Json::array({
    "CodeBuild project VPC configurations", "Batch compute environments", "Glue connections",
    "EMR cluster and studio configurations", "SageMaker domain, notebook and job configurations",
    "DMS replication instances", "MWAA environments", "App Runner VPC connectors", "Client VPN endpoints"});
constexpr const char* RISK_UNREAD =
    "Configurations of services this scan does not read (CodeBuild, Batch, Glue, EMR, SageMaker, DMS, "
    "MWAA, App Runner, Client VPN) may name the group: their next run or launch fails once it is deleted";
constexpr const char* RISK_UNCHECKED =
    "Not every use of the group could be checked (launch templates, launch configurations, fleets, Lambda "
    "functions, ECS services or peered VPCs): a group they name breaks their next launch, invocation or "
    "scale-out once deleted";

// Every group id that a rule (inbound or outbound) of any listed group names as source or destination.
// A group whose rules cannot be read may name any other group: it goes into `unread`, so that no
// group is called unreferenced on its account.
std::set<std::string> referenced_groups(const std::vector<Json>& groups, std::vector<kit::MissedRead>& unread) {
  std::set<std::string> referenced;
  for (const Json& group : groups) try {
    for (const char* direction : {"IpPermissions", "IpPermissionsEgress"})
      for (const Json& permission : kit::members(group, direction))
        for (const Json& pair : kit::members(permission, "UserIdGroupPairs")) {
          if (!pair.is_object() || (pair.contains("GroupId") && !pair["GroupId"].is_null() &&
                                    !pair["GroupId"].is_string()))
            throw kit::MissingField("DescribeSecurityGroups answered a group pair without a readable GroupId");
          auto id = json_string(pair, "GroupId");
          if (id && !id->empty()) referenced.insert(*id);
        }
  } catch (const std::exception& e) {
    if (!kit::is_item_data_error(e)) throw;
    const auto id = group.is_object() ? json_string(group, "GroupId") : std::nullopt;
    unread.push_back({"rules of security group " + (id ? screen_line(utf8_replacing_invalid(*id)) : "(without an id)"),
                      "ec2:DescribeSecurityGroups", kit::error_name(e)});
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

// A shared read that may fail: its value, or none after noting what could not be checked.
template <class T, class Read>
std::shared_ptr<const T> checked_read(Read&& read, const std::string& what, const std::string& operation,
                                      std::vector<kit::MissedRead>& missed) {
  try {
    return read();
  } catch (const aws::Error& e) {
    log::get(LOGGER)->debug("Failed to read {}: {}", what, e.what());
    missed.push_back({what, operation, kit::error_name(e)});
    return nullptr;
  }
}

// Groups that security groups of peered VPCs (other accounts included) name in their rules: group id ->
// "VPC vpc-... over pcx-...". Asked for the candidates only, 100 at a time.
std::map<std::string, std::vector<std::string>> peer_references(aws::Client& ec2,
                                                                const std::vector<std::string>& ids) {
  std::map<std::string, std::vector<std::string>> out;
  for (std::size_t i = 0; i < ids.size(); i += 100) {
    Json batch = Json::array();
    for (std::size_t j = i; j < ids.size() && j < i + 100; ++j) batch.push_back(ids[j]);
    const Json answer = ec2.call("DescribeSecurityGroupReferences", {{"GroupId", batch}});
    for (const Json& ref : kit::members(answer, "SecurityGroupReferenceSet")) {
      // A reference whose group cannot be read may be to any of the batch.
      const std::string group = kit::required_text(ref, "GroupId", "DescribeSecurityGroupReferences");
      std::string text = "VPC " + json_string(ref, "ReferencingVpcId").value_or("?");
      if (auto pcx = json_string(ref, "VpcPeeringConnectionId")) text += " over " + *pcx;
      if (auto tgw = json_string(ref, "TransitGatewayId")) text += " over " + *tgw;
      out[group].push_back(text);
    }
  }
  return out;
}

std::vector<std::string> names_of(const std::shared_ptr<const kit::GroupUsers>& users, const std::string& id) {
  if (!users) return {};
  auto it = users->find(id);
  return it == users->end() ? std::vector<std::string>{} : it->second;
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
                                          "Paginated; once per region with a candidate group"),
                        ApiCallDescriptor("ec2", "describe_spot_fleet_requests", "fixed", 1,
                                          "Paginated; once per region with a candidate group"),
                        ApiCallDescriptor("ec2", "describe_fleets", "fixed", 1,
                                          "Paginated; once per region with a candidate group"),
                        ApiCallDescriptor("lambda", "list_functions", "fixed", 1,
                                          "Paginated; once per region with a candidate group: functions' VPC "
                                          "configurations"),
                        ApiCallDescriptor("ecs", "list_clusters", "fixed", 1,
                                          "Paginated; once per region with a candidate group"),
                        ApiCallDescriptor("ecs", "list_services", "per_resource_conditional", 1,
                                          "Paginated; once per cluster"),
                        ApiCallDescriptor("ecs", "describe_services", "per_resource_conditional", 1,
                                          "1 call per 10 services: awsvpc network configurations"),
                        ApiCallDescriptor("ec2", "describe_security_group_references", "fixed", 1,
                                          "1 call per 100 candidate groups: rules of peered VPCs' groups")},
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
  std::vector<kit::MissedRead> unread_rules;
  const std::set<std::string> referenced = referenced_groups(groups, unread_rules);

  struct Candidate {
    const Json* group;
    std::string group_id;
    std::string name;
    TagMap tags;
  };
  std::vector<Candidate> candidates;
  for (const Json& group : groups) try {
    const std::string group_id = kit::required_text(group, "GroupId", "DescribeSecurityGroups");
    const std::string name = json_string(group, "GroupName").value_or("");
    if (name == "default") continue;  // every VPC has one and it cannot be deleted
    TagMap tags = kit::tags_of(group);
    if (s.skip(tags, kit::Parking::Honoured)) continue;
    if (attached(*ec2, group_id, s).value_or(true)) continue;
    if (referenced.count(group_id)) continue;
    candidates.push_back({&group, group_id, name, std::move(tags)});
  } catch (...) {
    s.skip_item("ec2:DescribeSecurityGroups", group, "GroupId");
  }
  if (candidates.empty()) return {};

  // What else may name a group without a network interface in it yet: launch templates,
  // configurations and fleets, Lambda VPC configurations, ECS services, peered VPCs' group rules. The
  // first three are read once for the region and shared with other rules.
  const auto launches = kit::launch_references(s);
  std::vector<kit::MissedRead> missed = launches->missed;
  missed.insert(missed.end(), unread_rules.begin(), unread_rules.end());
  const auto functions = checked_read<kit::GroupUsers>([&] { return kit::function_security_groups(s); },
                                                       "Lambda function VPC configurations",
                                                       "lambda:ListFunctions", missed);
  const auto services = checked_read<kit::GroupUsers>([&] { return kit::service_security_groups(s); },
                                                      "ECS service network configurations",
                                                      "ecs:DescribeServices", missed);
  std::vector<std::string> candidate_ids;
  for (const Candidate& c : candidates) candidate_ids.push_back(c.group_id);
  std::map<std::string, std::vector<std::string>> peers;
  try {
    peers = peer_references(*ec2, candidate_ids);
  } catch (const std::exception& e) {
    if (!dynamic_cast<const aws::Error*>(&e) && !kit::is_item_data_error(e)) throw;
    log::get(LOGGER)->debug("Failed to read peered VPC references in {}: {}", region, e.what());
    missed.push_back({"peered VPC security group references", "ec2:DescribeSecurityGroupReferences",
                      kit::error_name(e)});
  }

  // Every place that still names a group: it is in use, and not reported.
  auto dependents_of = [&](const Candidate& c) {
    std::vector<std::string> out = launches->security_groups.places(c.group_id);
    for (auto& place : launches->security_group_names.places(c.name)) out.push_back(place + " (by name)");
    for (auto& user : names_of(functions, c.group_id)) out.push_back(user);
    for (auto& user : names_of(services, c.group_id)) out.push_back(user);
    if (auto it = peers.find(c.group_id); it != peers.end())
      for (auto& peer : it->second) out.push_back("security group rule in " + peer);
    return out;
  };
  std::vector<const Candidate*> unused;
  for (const Candidate& c : candidates)
    if (dependents_of(c).empty()) unused.push_back(&c);
  kit::record_missed(s, missed, static_cast<long long>(unused.size()));

  std::vector<Finding> findings;
  for (const Candidate* c : unused) {
    const Json& group = *c->group;
    BlastRadiusLevel reach =
        assess_impact_reach(session, Json{{"GroupId", c->group_id}, {"is_referenced", false}}, region);
    // Not every use of a group can be read (UNREAD_GROUP_POINTS): never a quick win.
    if (reach == BlastRadiusLevel::LOW) reach = BlastRadiusLevel::MEDIUM;
    std::string reason = IMPACT_REACH_REASON;
    if (!missed.empty()) {
      // A check that could not be made is no proof of disuse.
      if (reach == BlastRadiusLevel::LOW) reach = BlastRadiusLevel::MEDIUM;
      std::string texts;
      for (const auto& m : missed) texts += (texts.empty() ? "" : ", ") + m.text();
      reason = "Not referenced by other security groups or attached to resources; could not be checked: " +
               texts + "; treat as referenced";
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
    if (!missed.empty()) {
      Json texts = Json::array();
      for (const auto& m : missed) texts.push_back(m.text());
      evidence["unchecked_dependencies"] = std::move(texts);
    }
    evidence["unchecked_dependency_points"] = UNREAD_GROUP_POINTS;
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
      !(finding.evidence.is_object() && (finding.evidence.contains("unchecked_dependencies") ||
                                          finding.evidence.contains("unchecked_dependency_points")));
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
      .risk_summary = all_checked                   ? RISK_NONE
                      : finding.evidence.is_object() &&
                              finding.evidence.contains("unchecked_dependencies") ? RISK_UNCHECKED
                                                                                   : RISK_UNREAD,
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
