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
#include "drossmark/references/matching.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/kit/account_bound_proposal.hpp"
#include "drossmark/rules/kit/account_guard.hpp"
#include "drossmark/rules/kit/approval_workflow.hpp"
#include "drossmark/rules/kit/dependents.hpp"
#include "drossmark/rules/kit/guarded_change.hpp"
#include "drossmark/rules/kit/references.hpp"
#include "drossmark/rules/kit/removal_proposal.hpp"
#include "drossmark/rules/kit/tag_recheck.hpp"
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
constexpr const char* RISK_UNCHECKED =
    "Not every use of the group could be checked: a service whose configuration names it breaks at its "
    "next launch, invocation or scale-out once it is deleted";

// Every group id that a rule (inbound or outbound) of any listed group names as source or destination.
// A group whose rules cannot be read may name any other group: it goes into `unread`, so that no
// group is called unreferenced on its account.
std::set<std::string> referenced_groups(const std::vector<Json>& groups,
                                        std::vector<references::UnreadSource>& unread) {
  std::set<std::string> referenced;
  for (const Json& group : groups) try {
      for (const char* direction : {"IpPermissions", "IpPermissionsEgress"})
        for (const Json& permission : kit::members(group, direction))
          for (const Json& pair : kit::members(permission, "UserIdGroupPairs")) {
            if (!pair.is_object() ||
                (pair.contains("GroupId") && !pair["GroupId"].is_null() && !pair["GroupId"].is_string()))
              throw kit::MissingField(
                  "DescribeSecurityGroups answered a group pair without a readable GroupId");
            auto id = json_string(pair, "GroupId");
            if (id && !id->empty()) referenced.insert(*id);
          }
    } catch (const std::exception& e) {
      if (!kit::is_item_data_error(e)) throw;
      const auto id = group.is_object() ? json_string(group, "GroupId") : std::nullopt;
      unread.push_back({.operation = "ec2:DescribeSecurityGroups",
                        .reason = kit::error_name(e),
                        .detail = "rules of security group " +
                                  (id ? screen_line(utf8_replacing_invalid(*id)) : "(without an id)")});
    }
  return referenced;
}

// The groups the region's network interfaces are in: one listing for the region, made once for the
// account's scan whichever rule asks (not one filtered read per group). Throws the listing's error.
std::shared_ptr<const std::set<std::string>> interface_groups(const kit::Scan& s) {
  return s.shared<std::set<std::string>>("ec2:network-interface-groups", [&] {
    std::set<std::string> groups;
    for (const Json& page : s.client("ec2")->paginate_all("DescribeNetworkInterfaces", Json::object()))
      for (const Json& eni : kit::members(page, "NetworkInterfaces"))
        for (const Json& group : kit::members(eni, "Groups"))
          if (auto id = json_string(group, "GroupId"); id && !id->empty()) groups.insert(*id);
    return groups;
  });
}

// Whether a network interface uses the group; none when that could not be read (the group is then
// left alone: an unread attachment is no evidence of disuse).
std::optional<bool> attached(const std::string& group_id, const kit::Scan& s) {
  try {
    return interface_groups(s)->count(group_id) > 0;
  } catch (const std::exception& e) {
    log::get(LOGGER)->debug("Failed to check ENIs for {}: {}", group_id, e.what());
    s.absorb_failure("ec2:DescribeNetworkInterfaces", e, 1);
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
          .api_calls = kit::with_calls(
              {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, ""),
               ApiCallDescriptor("ec2", "describe_security_groups", "fixed", 1,
                                 "Paginated; returns all SGs in the region"),
               ApiCallDescriptor("ec2", "describe_network_interfaces", "per_region_shared", 1,
                                 "The region's network interfaces, listed once, for the groups they are in")},
              kit::usage_calls({kit::ResourceType::SECURITY_GROUP})),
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
  std::vector<references::UnreadSource> unread_rules;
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
      if (s.skip(group_id, tags, kit::Parking::Honoured)) continue;
      if (attached(group_id, s).value_or(true)) continue;
      if (referenced.count(group_id)) continue;
      candidates.push_back({&group, group_id, name, std::move(tags)});
    } catch (...) {
      s.skip_item("ec2:DescribeSecurityGroups", group, "GroupId");
    }
  if (candidates.empty()) return {};

  // What else may name a group without a network interface in it yet (a launch template, a function's
  // or a service's network configuration, a database, an endpoint...): the account's services, read once
  // for the region and shared with every rule.
  // Launch templates and launch configurations of a default VPC name their groups by name, and AWS
  // resolves the name at launch: the group's name is one of its names.
  std::vector<kit::Candidate> asked;
  for (const Candidate& c : candidates) {
    std::vector<std::string> aliases;
    if (!c.name.empty()) aliases.push_back(c.name);
    asked.push_back(
        {.type = kit::ResourceType::SECURITY_GROUP,
         .id = c.group_id,
         .arn = references::usual_arn(kit::ResourceType::SECURITY_GROUP, c.group_id, region, s.account_id()),
         .aliases = std::move(aliases)});
  }
  std::vector<kit::Usage> usages = kit::usage_of(s, asked);
  // A group whose rules could not be read may name any other group.
  for (auto& usage : usages)
    usage.unread.insert(usage.unread.end(), unread_rules.begin(), unread_rules.end());
  long long unjudged = 0;
  for (const auto& usage : usages)
    if (!usage.blocked()) ++unjudged;
  std::set<std::string> recorded;
  for (const auto& u : unread_rules)
    if (recorded.insert(u.reason).second) s.absorb_failure(u.operation, u.reason, unjudged);

  std::vector<Finding> findings;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Candidate* c = &candidates[i];
    const kit::Usage& usage = usages[i];
    // Something still names it: in use, not reported.
    if (usage.blocked()) continue;
    const Json& group = *c->group;
    const BlastRadiusLevel reach = kit::reach(
        usage,
        assess_impact_reach(session, Json{{"GroupId", c->group_id}, {"is_referenced", false}}, region));
    std::string reason = IMPACT_REACH_REASON;
    if (!usage.unread.empty()) {
      // A check that could not be made is no proof of disuse.
      std::string texts;
      for (const auto& m : usage.unread_texts()) texts += (texts.empty() ? "" : ", ") + m;
      reason =
          "Not referenced by other security groups or attached to resources; could not be checked: " + texts +
          "; treat as referenced";
    }
    for (const auto& owner : usage.owner_texts()) reason += "; managed by " + owner;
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
    kit::mark_usage(evidence, usage);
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

  // Only a group every check cleared is safe to delete unattended (findings stored before the usage
  // keys named unread places under keys of their own).
  const bool all_checked =
      finding.impact_reach == BlastRadiusLevel::LOW &&
      kit::usage_from_evidence(finding.evidence).allows_commands() &&
      !(finding.evidence.is_object() && (finding.evidence.contains("unchecked_dependencies") ||
                                         finding.evidence.contains("unchecked_dependency_points")));
  // What may name the group now is read again right before the deletion, one read each: a network
  // interface it is attached to, a launch template's latest or default version, another group's rule.
  const std::string subject = "Security group " + sg.sanitized;
  const std::string literal = "`\"" + sg.sanitized + "\"`";
  std::vector<std::string> rechecks = {
      "ENI_COUNT=$(aws ec2 describe-network-interfaces --filters Name=group-id,Values=" + sg.sanitized +
          " --region " + region.text + " --query 'length(NetworkInterfaces)' --output text)",
      "if [ \"$ENI_COUNT\" != \"0\" ]; then",
      "  echo \"SG " + sg.sanitized + " is now in use. Aborting.\"",
      "  exit 1",
      "fi",
  };
  for (const auto& [what, read] : std::vector<std::pair<std::string, std::string>>{
           {"launch template version (name, version)",
            "aws ec2 describe-launch-template-versions --region " + region.text +
                " --versions '$Latest' '$Default' --query 'LaunchTemplateVersions[?contains(LaunchTemplateData"
                ".SecurityGroupIds || `[]`, " + literal + ") || LaunchTemplateData.NetworkInterfaces[?contains(Groups "
                "|| `[]`, " + literal + ")]].[LaunchTemplateName,VersionNumber]' --output text"},
           {"a rule of security group",
            "aws ec2 describe-security-groups --region " + region.text + " --query 'SecurityGroups[?GroupId != " +
                literal + " && (IpPermissions[?UserIdGroupPairs[?GroupId == " + literal +
                "]] || IpPermissionsEgress[?UserIdGroupPairs[?GroupId == " + literal + "]])].GroupId' --output text"}})
    for (auto& line : kit::used_now_lines(subject, what, read)) rechecks.push_back(std::move(line));
  const kit::GuardedChange change{
      .tags = kit::OwnTags::EC2, .resource = sg.text, .subject = subject, .rechecks = rechecks};
  // The rollback is real: the group's rules are saved before the deletion, beside a script that
  // recreates the group (under a new id) from them.
  const std::string rules_file = sg.sanitized + "-rules.json";
  const std::string rollback_file = sg.sanitized + "-rollback.sh";
  const std::string in_region = " --region " + region.text;
  const std::vector<std::string> deletion = {
      "aws ec2 describe-security-groups --group-ids " + sg.text + in_region +
          " --query 'SecurityGroups[0]' --output json > \"" + rules_file + "\"",
      "cat > \"" + rollback_file + "\" << 'ROLLBACK'",
      "#!/bin/bash",
      "# Recreates security group " + sg.sanitized + " (under a new id) from " + rules_file +
          ", saved before it was deleted.",
      "set -euo pipefail",
      "RULES_FILE=\"" + rules_file + "\"",
      "field() { python3 -c 'import json, sys; v = json.load(open(sys.argv[1])).get(sys.argv[2], \"\"); "
      "print(json.dumps(v) if isinstance(v, list) else v)' \"$RULES_FILE\" \"$1\"; }",
      "NEW_ID=$(aws ec2 create-security-group" + in_region +
          " --group-name \"$(field GroupName)\" --description \"$(field Description)\" --vpc-id \"$(field VpcId)\""
          " --query GroupId --output text)",
      "INGRESS=$(field IpPermissions)",
      "if [ \"$INGRESS\" != \"[]\" ]; then",
      "  aws ec2 authorize-security-group-ingress" + in_region + " --group-id \"$NEW_ID\" --ip-permissions \"$INGRESS\"",
      "fi",
      "# A new group allows all outbound traffic: that rule goes, the saved ones come back.",
      "aws ec2 revoke-security-group-egress" + in_region + " --group-id \"$NEW_ID\" --ip-permissions "
      "'[{\"IpProtocol\": \"-1\", \"IpRanges\": [{\"CidrIp\": \"0.0.0.0/0\"}]}]'",
      "EGRESS=$(field IpPermissionsEgress)",
      "if [ \"$EGRESS\" != \"[]\" ]; then",
      "  aws ec2 authorize-security-group-egress" + in_region + " --group-id \"$NEW_ID\" --ip-permissions \"$EGRESS\"",
      "fi",
      "echo \"Recreated security group " + sg.sanitized + " as $NEW_ID\"",
      "ROLLBACK",
      "echo \"Saved the rules of SG " + sg.sanitized + " to " + rules_file + "; " + rollback_file +
          " recreates the group from them\"",
      delete_command,
  };
  std::vector<std::string> script = {
      "#!/bin/bash",
      kit::header_line(rule, sg.sanitized),
      "set -euo pipefail",
      kit::account_guard(finding.account_id, finding.region).value_or(""),
      "",
  };
  script.insert(script.end(), {kit::confirm_or_stop("Delete security group " + sg.sanitized + "?"), ""});
  // Read right before the change: the answer may come long after the script started.
  for (auto& line : kit::change_checks(finding, change)) script.push_back(std::move(line));
  script.insert(script.end(), deletion.begin(), deletion.end());
  script.push_back("echo \"Deleted SG " + sg.sanitized + "\"");
  Remediation remediation{
      .safe_to_automate = all_checked,
      .requires_approval = true,
      .cli_script = kit::lines(script),
      .terraform = kit::terraform_removal_compact(
          rule, sg.sanitized, "aws_security_group.orphaned_" + kit::terraform_identifier(sg.sanitized)),
      .openops = kit::lines(kit::approved_action_workflow(
          "remediate-" + sg.sanitized, {"      message: \"Orphaned SG " + sg.sanitized + "\""},
          kit::guarded_action(finding, change, deletion))),
      .preconditions = {"Security group is not attached to any ENI",
                        "Security group is not referenced by other security groups",
                        "Security group is not named by any launch template version or launch configuration"},
      .estimated_effort_minutes = 5,
      .rollback_steps = {"Recreate security group with the same inbound and outbound rules: run " + rollback_file +
                             ", which the script wrote beside " + rules_file + " (the rules it saved before the "
                             "deletion); the group comes back under a new id"},
      .reversible = true,
      .risk_summary = all_checked ? RISK_NONE : RISK_UNCHECKED,
  };
  remediation = kit::withhold_commands_unless_executable(std::move(remediation), rule, {&sg, &region});
  remediation = kit::withhold_commands_unless_account_known(std::move(remediation), rule, finding.account_id);
  return kit::apply_usage(std::move(remediation), rule, kit::sanitize_shell_arg(finding.resource_id),
                          finding.evidence);
}

BlastRadiusLevel OrphanedSecurityGroup::assess_impact_reach(aws::Session&, const Json& resource,
                                                            const std::string&) const {
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  core::impact_reach::DependencyContext context{.is_referenced_by_other_sgs =
                                                    json_bool(resource, "is_referenced").value_or(false)};
  return core::impact_reach::BlastRadiusAssessor().assess(context);
}

}  // namespace drossmark::rules::orphaned::orphan_firewall_group
