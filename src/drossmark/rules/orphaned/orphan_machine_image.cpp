#include "drossmark/rules/orphaned/orphan_machine_image.hpp"

#include <algorithm>
#include <stdexcept>

#include "drossmark/core/confidence.hpp"
#include "drossmark/pricing/snapshot.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::orphaned::orphan_machine_image {
namespace {
using core::confidence::ConfidenceEngine;
using core::rehearsal::ApiCallDescriptor;
using kit::TagMap;

const char* LOGGER = "drossmark.rules.orphaned.orphan_machine_image";

// What the launch templates of the region say about an image.
enum class TemplateUse { Referenced, NotReferenced, Unknown };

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
  for (const Json* ebs : snapshot_backed(image)) ids.push_back(json_string(*ebs, "SnapshotId").value_or(""));
  return ids;
}

double snapshot_total_gb(const Json& image) {
  double total = 0.0;
  for (const Json* ebs : snapshot_backed(image)) total += json_number(*ebs, "VolumeSize").value_or(0);
  return total;
}

// Instances launched from the image, in any state; -1 when DescribeInstances answered with an error.
long long instances_using(aws::Client& ec2, const std::string& ami_id) {
  try {
    long long count = 0;
    const Json filter = {{"Filters", {{{"Name", "image-id"}, {"Values", {ami_id}}}}}};
    for (const Json& page : ec2.paginate_all("DescribeInstances", filter))
      for (const Json& reservation : kit::members(page, "Reservations"))
        count += static_cast<long long>(kit::members(reservation, "Instances").size());
    return count;
  } catch (const aws::ServiceError& e) {
    log::get(LOGGER)->debug("Failed to check instances for AMI {}: {}", ami_id, e.what());
    return -1;
  }
}

// Whether the latest version of some launch template names the image. A failed listing, or a failed
// version read of a template that could have named it, makes the answer Unknown rather than "no".
TemplateUse launch_template_use(aws::Client& ec2, const std::string& ami_id) {
  bool incomplete = false;
  try {
    for (const Json& page : ec2.paginate_all("DescribeLaunchTemplates", Json::object())) {
      for (const Json& tmpl : kit::members(page, "LaunchTemplates")) {
        const std::string id = kit::required_text(tmpl, "LaunchTemplateId", "DescribeLaunchTemplates");
        Json versions;
        try {
          versions = ec2.call("DescribeLaunchTemplateVersions",
                              {{"LaunchTemplateId", id}, {"Versions", {"$Latest"}}});
        } catch (const aws::ServiceError& e) {
          log::get(LOGGER)->debug("Failed to read the latest version of launch template {}: {}", id,
                                  e.what());
          incomplete = true;
          continue;
        }
        for (const Json& version : kit::members(versions, "LaunchTemplateVersions")) {
          const Json* data = json_object(version, "LaunchTemplateData");
          if (data && json_string(*data, "ImageId") == ami_id) return TemplateUse::Referenced;
        }
      }
    }
  } catch (const aws::ServiceError& e) {
    log::get(LOGGER)->debug("Failed to check launch templates for AMI {}: {}", ami_id, e.what());
    return TemplateUse::Unknown;
  }
  return incomplete ? TemplateUse::Unknown : TemplateUse::NotReferenced;
}

BlastRadiusLevel level_of(TemplateUse use) {
  return use == TemplateUse::Referenced ? BlastRadiusLevel::HIGH : BlastRadiusLevel::LOW;
}

std::string impact_reach_reason(TemplateUse use) {
  switch (use) {
    case TemplateUse::Referenced:
      return "AMI referenced by launch templates";
    case TemplateUse::NotReferenced:
      return "No active instances or launch templates use this AMI";
    case TemplateUse::Unknown:
      break;
  }
  return "No active instances use this AMI; launch template references could not be checked";
}
}  // namespace

const pricing::snapshot::SnapshotLoader& shared_snapshot_loader() {
  static const pricing::snapshot::SnapshotLoader loader;
  return loader;
}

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
               ApiCallDescriptor("ec2", "describe_launch_templates", "per_resource", 1,
                                 "1 paginated call per AMI candidate to check launch template references "
                                 "(blast radius)"),
               ApiCallDescriptor("ec2", "describe_launch_template_versions", "per_resource_conditional", 1,
                                 "1 call per launch template when checking AMI reference")},
      }) {}

std::vector<Finding> OrphanedAMI::scan(aws::Session& session, const std::string& region,
                                       const std::string& tenant_id, ScanOptions options) const {
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  auto ec2 = s.client("ec2");
  s.account_id_from_sts();

  std::vector<Finding> findings;
  const Json images = ec2->call("DescribeImages", {{"Owners", {"self"}}});
  for (const Json& image : kit::members(images, "Images")) {
    const std::string ami_id = kit::required_text(image, "ImageId", "DescribeImages");
    const TagMap tags = kit::tags_of(image);
    if (s.skip(tags, kit::Parking::Honoured)) continue;

    const std::string created = json_string(image, "CreationDate").value_or("");
    const double age_days = created.empty() ? 0.0 : s.scan_time().days_since(kit::aws_time_utc(created));
    if (age_days < MIN_AGE_DAYS) continue;
    if (instances_using(*ec2, ami_id) != 0) continue;  // in use, or unknown: never waste

    const Json ids = snapshot_ids(image);
    const auto snapshot_count = static_cast<long long>(ids.size());
    const auto confidence = ConfidenceEngine().evaluate({
        {.name = "no_instances", .value = true, .weight = 0.5, .score = 1.0},
        {.name = "age_days", .value = age_days, .weight = 0.3, .score = std::min(age_days / 90, 1.0)},
        {.name = "snapshot_count",
         .value = snapshot_count,
         .weight = 0.2,
         .score = std::min(static_cast<double>(snapshot_count) / 3, 1.0)},
    });

    const TemplateUse use = launch_template_use(*session.client("ec2", region), ami_id);
    const double total_gb = snapshot_total_gb(image);
    kit::PriceTrail price_trail;
    const double monthly =
        total_gb * kit::ebs_snapshot_price_per_gb(shared_snapshot_loader(), region, LOGGER, &price_trail);

    Json evidence = {
        {"ami_id", ami_id},
        {"name", json_string(image, "Name").value_or("")},
        {"creation_date", created},
        {"age_days", round_half_even(age_days, 1)},
        {"instance_count", 0},
        {"snapshot_count", snapshot_count},
        {"total_snapshot_gb", total_gb},
        {"snapshot_ids", ids},
        {"lookback_days", 90},
        {"impact_reach_reason", impact_reach_reason(use)},
        {"cost_estimate_quality", "approximate"},
    };
    price_trail.mark(evidence);
    findings.push_back(s.finding({
        .resource_id = ami_id,
        .confidence = confidence,
        .evidence = std::move(evidence),
        .tags = tags,
        .impact_reach = level_of(use),
        .ownership_signal = kit::ownership(tags, kit::OWNER_TAG_KEYS_WITH_CREATOR, kit::OwnerValue::NonBlank),
        .estimated_monthly_waste_usd = monthly,
        .adjusted_monthly_waste_usd = s.adjusted_waste(monthly),
    }));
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

  std::vector<std::string> script = {
      "#!/bin/bash",
      kit::remediation_header_line(rule),
      "# Resource: " + ami.sanitized,
      "# Est. Monthly Waste: $" + waste,
      "#",
      "set -euo pipefail",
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
      .terraform = kit::lines({
          kit::remediation_header_line(rule),
          "# Resource: " + ami.sanitized,
          "",
          "removed {",
          "  from = aws_ami.orphaned_" + kit::terraform_identifier(ami.sanitized),
          "",
          "  lifecycle {",
          "    destroy = true",
          "  }",
          "}",
      }),
      .openops = kit::lines({
          "name: remediate-" + ami.sanitized,
          "trigger: manual",
          "steps:",
          "  - notify:",
          "      channel: slack",
          "      message: |",
          "        Orphaned AMI " + ami.sanitized + " in " + region.sanitized,
          "        " + evidence_snapshot_count + " backing snapshots",
          "        Monthly waste: $" + waste,
          "  - approve:",
          "      timeout: 48h",
          "      approvers: [resource-owner]",
          "  - execute:",
          "      action: aws ec2 deregister-image --image-id " + ami.text + " --region " + region.text,
      }),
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
  return kit::withhold_commands_unless_executable(std::move(remediation), rule, {&ami, &region, unusable});
}

BlastRadiusLevel OrphanedAMI::assess_impact_reach(aws::Session& session, const Json& resource,
                                                  const std::string& region) const {
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  auto ec2 = session.client("ec2", region);
  return level_of(launch_template_use(*ec2, json_string(resource, "ImageId").value_or("")));
}

}  // namespace drossmark::rules::orphaned::orphan_machine_image
