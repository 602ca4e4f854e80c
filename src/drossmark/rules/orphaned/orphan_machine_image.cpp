#include "drossmark/rules/orphaned/orphan_machine_image.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

#include "drossmark/core/confidence.hpp"
#include "drossmark/pricing/snapshot.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/kit/account_bound_proposal.hpp"
#include "drossmark/rules/kit/account_guard.hpp"
#include "drossmark/rules/kit/approval_workflow.hpp"
#include "drossmark/rules/kit/dependents.hpp"
#include "drossmark/rules/kit/launch_references.hpp"
#include "drossmark/rules/kit/removal_proposal.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::orphaned::orphan_machine_image {
namespace {
using core::confidence::ConfidenceEngine;
using core::rehearsal::ApiCallDescriptor;
using kit::TagMap;

const char* LOGGER = "drossmark.rules.orphaned.orphan_machine_image";
constexpr const char* REASON_TEMPLATES = "AMI referenced by launch templates";
constexpr const char* REASON_UNUSED = "No active instances or launch templates use this AMI";

// The "Ebs" maps of the image's block-device mappings that are backed by a snapshot, in mapping order.
std::vector<const Json*> snapshot_backed(const Json& image) {
  std::vector<const Json*> out;
  for (const Json& mapping : kit::members(image, "BlockDeviceMappings")) {
    const Json* ebs = json_object(mapping, "Ebs");
    if (ebs && ebs->contains("SnapshotId")) out.push_back(ebs);
  }
  return out;
}

Json snapshot_ids(const Json& image) {
  Json ids = Json::array();
  for (const Json* ebs : snapshot_backed(image)) ids.push_back(kit::required_text(*ebs, "SnapshotId", "DescribeImages"));
  return ids;
}

double snapshot_total_gb(const Json& image) {
  double total = 0.0;
  for (const Json* ebs : snapshot_backed(image)) {
    // A size that is there but no size would price the image below what it costs.
    const auto size = json_number(*ebs, "VolumeSize");
    if (ebs->contains("VolumeSize") && !(*ebs)["VolumeSize"].is_null() && (!size || *size < 0))
      throw kit::MissingField("DescribeImages answered a snapshot \"VolumeSize\" that is not a size");
    total += size.value_or(0);
  }
  return total;
}

using kit::LaunchReferences;
using kit::MissedRead;

// Instances launched from the image, in any state; -1 when DescribeInstances answered with an error
// (recorded when a scan is given).
long long instances_using(aws::Client& ec2, const std::string& ami_id, const kit::Scan* s) {
  try {
    long long count = 0;
    const Json filter = {{"Filters", {{{"Name", "image-id"}, {"Values", {ami_id}}}}}};
    for (const Json& page : ec2.paginate_all("DescribeInstances", filter))
      for (const Json& reservation : kit::members(page, "Reservations"))
        count += static_cast<long long>(kit::members(reservation, "Instances").size());
    return count;
  } catch (const aws::Error& e) {
    log::get(LOGGER)->debug("Failed to check instances for AMI {}: {}", ami_id, e.what());
    if (s) s->absorb_failure("ec2:DescribeInstances", e, 1);
    return -1;
  }
}

// Who else may launch the image: its launch permissions ("account 123456789012", "organization
// arn:...", "organizational unit arn:...", "everyone" for the group "all").
std::vector<std::string> launch_permissions(aws::Client& ec2, const std::string& ami_id) {
  std::vector<std::string> shared;
  const Json out =
      ec2.call("DescribeImageAttribute", {{"ImageId", ami_id}, {"Attribute", "launchPermission"}});
  for (const Json& permission : kit::members(out, "LaunchPermissions")) {
    if (auto account = json_string(permission, "UserId")) shared.push_back("account " + *account);
    if (auto group = json_string(permission, "Group"))
      shared.push_back(*group == "all" ? "everyone" : *group);
    if (auto org = json_string(permission, "OrganizationArn")) shared.push_back("organization " + *org);
    if (auto ou = json_string(permission, "OrganizationalUnitArn"))
      shared.push_back("organizational unit " + *ou);
  }
  return shared;
}

// Everything that decides an image's blast radius.
struct ImageUse {
  std::vector<std::string> templates;
  std::vector<std::string> configurations;
  std::vector<std::string> fleets;  // Spot Fleet requests and EC2 Fleets that launch it
  bool is_public = false;
  std::vector<std::string> shared_with;
  // Template versions whose image is an SSM parameter: this image may be the one it resolves to.
  std::vector<std::string> parameter_images;
  std::vector<MissedRead> missed;

  bool referenced() const {
    return !templates.empty() || !configurations.empty() || !fleets.empty() || is_public ||
           !shared_with.empty();
  }
};

ImageUse image_use(aws::Client& ec2, const Json& image, const std::string& ami_id,
                   const LaunchReferences& refs, const kit::Scan* s) {
  ImageUse use;
  if (auto it = refs.images.templates.find(ami_id); it != refs.images.templates.end()) use.templates = it->second;
  if (auto it = refs.images.configurations.find(ami_id); it != refs.images.configurations.end())
    use.configurations = it->second;
  if (auto it = refs.images.fleets.find(ami_id); it != refs.images.fleets.end()) use.fleets = it->second;
  use.parameter_images = refs.parameter_images;
  use.missed = refs.missed;
  use.is_public = json_bool(image, "Public").value_or(false);
  try {
    use.shared_with = launch_permissions(ec2, ami_id);
  } catch (const aws::Error& e) {
    log::get(LOGGER)->debug("Failed to read the launch permissions of AMI {}: {}", ami_id, e.what());
    if (s) s->absorb_failure("ec2:DescribeImageAttribute", e, 1);
    use.missed.push_back(MissedRead{"launch permissions", "ec2:DescribeImageAttribute", kit::error_name(e)});
  }
  return use;
}

// Used by launch templates, configurations or fleets, or launchable by other accounts: HIGH. Unknown (a
// check failed, or a template resolves its image from a parameter, and nothing else proves use):
// MEDIUM, never LOW.
BlastRadiusLevel level_of(const ImageUse& use) {
  if (use.referenced()) return BlastRadiusLevel::HIGH;
  return use.missed.empty() && use.parameter_images.empty() ? BlastRadiusLevel::LOW : BlastRadiusLevel::MEDIUM;
}

std::string impact_reach_reason(const ImageUse& use) {
  if (use.referenced()) {
    std::vector<std::string> parts;
    if (!use.templates.empty()) parts.emplace_back(REASON_TEMPLATES);
    if (!use.configurations.empty()) parts.emplace_back("AMI referenced by launch configurations");
    if (!use.fleets.empty()) parts.emplace_back("AMI referenced by Spot Fleet requests or EC2 Fleets");
    if (use.is_public) parts.emplace_back("AMI is public");
    if (!use.shared_with.empty()) parts.emplace_back("AMI shared with other accounts");
    std::string text;
    for (const auto& part : parts) text += (text.empty() ? "" : "; ") + part;
    return text;
  }
  if (use.missed.empty() && use.parameter_images.empty()) return REASON_UNUSED;
  std::string missed;
  for (const auto& m : use.missed) missed += (missed.empty() ? "" : ", ") + m.text();
  if (!use.parameter_images.empty())
    missed += std::string(missed.empty() ? "" : ", ") + "launch templates that resolve their image from an SSM parameter";
  return "No active instances use this AMI; could not be checked: " + missed + "; treat as referenced";
}

Json text_list(const std::vector<std::string>& items) {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(item);
  return list;
}
}  // namespace

OrphanedAMI::OrphanedAMI()
    : BaseRule({
          .rule_id = "AWS-AMI-001",
          .resource_type = "ec2:image",
          .category = kit::Category::ORPHANED,
          .cloud = kit::Cloud::AWS,
          .required_permissions = providers::aws::access_grants::rule_permissions("AWS-AMI-001"),
          .api_calls =
              {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1),
               ApiCallDescriptor("ec2", "describe_images", "fixed", 1, "Filtered to self-owned AMIs"),
               ApiCallDescriptor("ec2", "describe_instances", "per_resource", 1,
                                 "1 paginated call per AMI older than 30 days to count using instances"),
               ApiCallDescriptor("ec2", "describe_launch_templates", "fixed", 1,
                                 "Paginated; once per region with an AMI candidate, to check launch template "
                                 "references (blast radius)"),
               ApiCallDescriptor("ec2", "describe_launch_template_versions", "per_resource_conditional", 1,
                                 "Paginated; every version of each launch template, once per region"),
               ApiCallDescriptor("autoscaling", "describe_launch_configurations", "fixed", 1,
                                 "Paginated; once per region with an AMI candidate, to check launch "
                                 "configuration references"),
               ApiCallDescriptor("ec2", "describe_image_attribute", "per_resource_conditional", 1,
                                 "1 call per AMI candidate to read its launch permissions (sharing)"),
               ApiCallDescriptor("ec2", "describe_spot_fleet_requests", "fixed", 1,
                                 "Paginated; once per region with an AMI candidate, to check Spot Fleet "
                                 "launch specifications"),
               ApiCallDescriptor("ec2", "describe_fleets", "fixed", 1,
                                 "Paginated; once per region with an AMI candidate, to check EC2 Fleet "
                                 "image overrides")},
      }) {}

std::vector<Finding> OrphanedAMI::scan(aws::Session& session, const std::string& region,
                                       const std::string& tenant_id, ScanOptions options) const {
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  auto ec2 = s.client("ec2");
  s.account_id_from_sts();

  struct Candidate {
    const Json* image;
    std::string ami_id;
    TagMap tags;
    double age_days;
  };
  std::vector<Candidate> candidates;
  const Json images = ec2->call("DescribeImages", {{"Owners", {"self"}}});
  for (const Json& image : kit::members(images, "Images")) try {
    const std::string ami_id = kit::required_text(image, "ImageId", "DescribeImages");
    TagMap tags = kit::tags_of(image);
    if (s.skip(tags, kit::Parking::Honoured)) continue;

    const std::string created = json_string(image, "CreationDate").value_or("");
    const double age_days = created.empty() ? 0.0 : s.scan_time().days_since(kit::aws_time_utc(created));
    if (age_days < MIN_AGE_DAYS) continue;
    if (instances_using(*ec2, ami_id, &s) != 0) continue;  // in use, or unknown: never waste
    candidates.push_back({&image, ami_id, std::move(tags), age_days});
  } catch (...) {
    s.skip_item("ec2:DescribeImages", image, "ImageId");
  }
  if (candidates.empty()) return {};

  // Templates, configurations and fleets are read once for the region, whatever the number of images,
  // and shared with the snapshot and security group rules.
  const auto refs_read = kit::launch_references(s);
  const LaunchReferences& refs = *refs_read;
  // One record per failed call and error: each leaves every candidate's blast radius unjudged once.
  kit::record_missed(s, refs.missed, static_cast<long long>(candidates.size()));

  std::vector<Finding> findings;
  for (const Candidate& c : candidates) try {
    const Json& image = *c.image;
    const std::string created = json_string(image, "CreationDate").value_or("");
    const Json ids = snapshot_ids(image);
    const auto snapshot_count = static_cast<long long>(ids.size());
    const auto confidence = ConfidenceEngine().evaluate({
        {.name = "no_instances", .value = true, .weight = 0.5, .score = 1.0},
        {.name = "age_days", .value = c.age_days, .weight = 0.3, .score = std::min(c.age_days / 90, 1.0)},
        {.name = "snapshot_count",
         .value = snapshot_count,
         .weight = 0.2,
         .score = std::min(static_cast<double>(snapshot_count) / 3, 1.0)},
    });

    const ImageUse use = image_use(*ec2, image, c.ami_id, refs, &s);
    const double total_gb = snapshot_total_gb(image);
    kit::PriceTrail price_trail;
    const double monthly = total_gb * kit::ebs_snapshot_price_per_gb(pricing::snapshot::shared_loader(),
                                                                     region, LOGGER, &price_trail);

    Json evidence = {
        {"ami_id", c.ami_id},
        {"name", json_string(image, "Name").value_or("")},
        {"creation_date", created},
        {"age_days", round_half_even(c.age_days, 1)},
        {"instance_count", 0},
        {"snapshot_count", snapshot_count},
        {"total_snapshot_gb", total_gb},
        {"snapshot_ids", ids},
        {"lookback_days", 90},
        {"impact_reach_reason", impact_reach_reason(use)},
        {"cost_estimate_quality", "approximate"},
        {"launch_template_references", text_list(use.templates)},
        {"launch_configuration_references", text_list(use.configurations)},
        {"fleet_references", text_list(use.fleets)},
        {"is_public", use.is_public},
        {"shared_with", text_list(use.shared_with)},
    };
    if (!use.parameter_images.empty()) evidence["parameter_image_templates"] = text_list(use.parameter_images);
    if (!use.missed.empty()) {
      Json missed = Json::array();
      for (const auto& m : use.missed) missed.push_back(m.text());
      evidence["unchecked_dependencies"] = std::move(missed);
    }
    price_trail.mark(evidence);
    findings.push_back(s.finding({
        .resource_id = c.ami_id,
        .confidence = confidence,
        .evidence = std::move(evidence),
        .tags = c.tags,
        .impact_reach = level_of(use),
        .ownership_signal =
            kit::ownership(c.tags, kit::OWNER_TAG_KEYS_WITH_CREATOR, kit::OwnerValue::NonBlank),
        .estimated_monthly_waste_usd = monthly,
        .adjusted_monthly_waste_usd = s.adjusted_waste(monthly),
    }));
  } catch (...) {
    s.skip_item("ec2:DescribeImages", *c.image, "ImageId");
  }
  return findings;
}

Remediation OrphanedAMI::generate_remediation(const Finding& finding) const {
  const auto ami = kit::place_shell_arg(finding.resource_id);
  const auto region = kit::place_shell_arg(finding.region);
  const std::string& rule = rule_id();
  const std::string waste = kit::amount_or_na(finding.estimated_monthly_waste_usd);
  const std::string evidence_snapshot_count =
      kit::evidence_number_text(finding.evidence, "snapshot_count", 0);

  std::vector<kit::PlacedArg> snapshots;
  if (finding.evidence.is_object() && finding.evidence.contains("snapshot_ids")) {
    const Json& ids = finding.evidence.at("snapshot_ids");
    if (!ids.is_array())
      throw std::invalid_argument("evidence \"snapshot_ids\" must be a list of snapshot ids");
    for (const Json& id : ids) {
      if (!id.is_string())
        throw std::invalid_argument("evidence \"snapshot_ids\" holds a value that is not text");
      snapshots.push_back(kit::place_shell_arg(id.get<std::string>()));
    }
  }
  // Without an account to check against, the commands are withheld below.
  const std::string guard = kit::account_guard(finding.account_id, finding.region).value_or("");
  const std::string deregister =
      "aws ec2 deregister-image --image-id " + ami.text + " --region " + region.text;

  std::vector<std::string> script = {
      "#!/bin/bash",
      kit::remediation_header_line(rule),
      "# Resource: " + ami.sanitized,
      "# Est. Monthly Waste: $" + waste,
      "#",
      "set -euo pipefail",
      guard,
      "",
      "AMI_ID=\"" + ami.sanitized + "\"",
      "REGION=\"" + region.sanitized + "\"",
      "",
      "# Approval gate",
      "echo \"About to DEREGISTER AMI $AMI_ID and delete " + std::to_string(snapshots.size()) +
          " backing snapshots\"",
      kit::approval_gate(),
      "",
      "aws ec2 deregister-image --image-id $AMI_ID --region $REGION",
      "echo \"Deregistered AMI $AMI_ID\"",
      "",
      "# Delete backing snapshots",
  };
  if (snapshots.empty()) script.emplace_back("");
  for (const auto& snap : snapshots)
    script.push_back("aws ec2 delete-snapshot --snapshot-id " + snap.text + " --region $REGION");
  script.emplace_back("echo \"Cleanup complete at $(date -u +%Y-%m-%dT%H:%M:%SZ)\"");

  Remediation remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = kit::lines(script),
      .terraform = kit::terraform_removal(rule, ami.sanitized,
                                          "aws_ami.orphaned_" + kit::terraform_identifier(ami.sanitized)),
      .openops = kit::lines(kit::slack_approval_workflow(
          "remediate-" + ami.sanitized,
          {"        Orphaned AMI " + ami.sanitized + " in " + region.sanitized,
           "        " + evidence_snapshot_count + " backing snapshots", "        Monthly waste: $" + waste},
          "resource-owner", kit::account_checked_command(finding.account_id, finding.region, deregister))),
      .preconditions = {"AMI is not referenced by any launch template or ASG",
                        "No instances currently using this AMI"},
      .estimated_effort_minutes = 15,
      .rollback_steps = {"Warning: AMI deregistration is irreversible",
                         "Re-create AMI from a running instance if source still exists"},
      .reversible = false,
      .risk_summary = "Cannot launch instances from this AMI after deregistration",
  };
  // A snapshot id the sanitiser changed would delete some other snapshot (or fail after the image is
  // already gone): every identifier a command acts on must be the one AWS gave.
  const kit::PlacedArg* unusable = nullptr;
  for (const auto& snap : snapshots)
    if (!snap.executable()) {
      unusable = &snap;
      break;
    }
  remediation =
      kit::withhold_commands_unless_executable(std::move(remediation), rule, {&ami, &region, unusable});
  remediation = kit::withhold_commands_unless_account_known(std::move(remediation), rule, finding.account_id);
  // What launches from the image, or may: deregistering it breaks them, so advice and no command.
  std::vector<std::string> dependents;
  for (const auto& t : kit::evidence_texts(finding.evidence, "launch_template_references"))
    dependents.push_back("launch template " + t);
  for (const auto& c : kit::evidence_texts(finding.evidence, "launch_configuration_references"))
    dependents.push_back("launch configuration " + c);
  for (const auto& f : kit::evidence_texts(finding.evidence, "fleet_references")) dependents.push_back("fleet " + f);
  if (json_bool(finding.evidence, "is_public").value_or(false)) dependents.emplace_back("public (any account)");
  for (const auto& who : kit::evidence_texts(finding.evidence, "shared_with")) dependents.push_back("shared with " + who);
  return kit::advice_for_dependents(std::move(remediation), rule, kit::sanitize_shell_arg(finding.resource_id),
                                    dependents, kit::STILL_DEPENDED_ON, {});
}

BlastRadiusLevel OrphanedAMI::assess_impact_reach(aws::Session& session, const Json& resource,
                                                  const std::string& region) const {
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  auto ec2 = session.client("ec2", region);
  const std::string ami_id = json_string(resource, "ImageId").value_or("");
  return level_of(image_use(*ec2, resource, ami_id, kit::read_launch_references(session, region), nullptr));
}

}  // namespace drossmark::rules::orphaned::orphan_machine_image
