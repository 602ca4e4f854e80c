#include "drossmark/rules/orphaned/orphan_volume_backup.hpp"

#include <algorithm>
#include <stdexcept>

#include "drossmark/core/confidence.hpp"
#include "drossmark/pricing/snapshot.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::orphaned::orphan_volume_backup {
namespace {
using core::confidence::ConfidenceEngine;
using core::rehearsal::ApiCallDescriptor;
using kit::TagMap;

const char* LOGGER = "drossmark.rules.orphaned.orphan_volume_backup";

// What the account's own images say about a snapshot.
enum class ImageUse { Referenced, NotReferenced, Unknown };

// A snapshot that records no source volume counts as one whose volume is gone. Only
// InvalidVolume.NotFound means "deleted": any other error leaves the scan.
bool volume_exists(aws::Client& ec2, const std::string& volume_id) {
  if (volume_id.empty()) return false;
  try {
    return !kit::members(ec2.call("DescribeVolumes", {{"VolumeIds", {volume_id}}}), "Volumes").empty();
  } catch (const aws::ServiceError& e) {
    if (e.code() == "InvalidVolume.NotFound") return false;
    throw;
  }
}

ImageUse image_use(aws::Client& ec2, const std::string& snapshot_id) {
  try {
    const Json params = {
        {"Filters", {{{"Name", "block-device-mapping.snapshot-id"}, {"Values", {snapshot_id}}}}},
        {"Owners", {"self"}}};
    return kit::members(ec2.call("DescribeImages", params), "Images").empty() ? ImageUse::NotReferenced
                                                                              : ImageUse::Referenced;
  } catch (const aws::ServiceError& e) {
    log::get(LOGGER)->debug("Failed to check AMI references for {}: {}", snapshot_id, e.what());
    return ImageUse::Unknown;
  }
}

BlastRadiusLevel level_of(ImageUse use) {
  return use == ImageUse::Referenced ? BlastRadiusLevel::HIGH : BlastRadiusLevel::LOW;
}

std::string impact_reach_reason(ImageUse use) {
  switch (use) {
    case ImageUse::Referenced:
      return "Snapshot referenced by AMI(s)";
    case ImageUse::NotReferenced:
      return "Source volume deleted and no AMI references";
    case ImageUse::Unknown:
      break;
  }
  return "Source volume deleted; AMI references could not be checked";
}
}  // namespace

const pricing::snapshot::SnapshotLoader& shared_snapshot_loader() {
  static const pricing::snapshot::SnapshotLoader loader;
  return loader;
}

OrphanedEBSSnapshot::OrphanedEBSSnapshot()
    : BaseRule({
          .rule_id = "AWS-SNAP-001",
          .resource_type = "ec2:snapshot",
          .category = kit::Category::ORPHANED,
          .cloud = kit::Cloud::AWS,
          .required_permissions = providers::aws::access_grants::rule_permissions("AWS-SNAP-001"),
          .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1),
                        ApiCallDescriptor("ec2", "describe_snapshots", "fixed", 1,
                                          "Paginated; filtered to self-owned snapshots"),
                        ApiCallDescriptor("ec2", "describe_volumes", "per_resource", 1,
                                          "1 call per snapshot to check whether source volume still exists"),
                        ApiCallDescriptor("ec2", "describe_images", "per_resource_conditional", 1,
                                          "1 call per orphaned snapshot candidate to check AMI references "
                                          "(blast radius)")},
      }) {}

std::vector<Finding> OrphanedEBSSnapshot::scan(aws::Session& session, const std::string& region,
                                               const std::string& tenant_id, ScanOptions options) const {
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  auto ec2 = s.client("ec2");
  s.account_id_from_sts();

  std::vector<Finding> findings;
  for (const Json& page : ec2->paginate_all("DescribeSnapshots", {{"OwnerIds", {"self"}}})) {
    for (const Json& snapshot : kit::members(page, "Snapshots")) {
      const std::string snapshot_id = kit::required_text(snapshot, "SnapshotId", "DescribeSnapshots");
      const std::string volume_id = json_string(snapshot, "VolumeId").value_or("");
      const TagMap tags = kit::tags_of(snapshot);
      if (s.skip(tags, kit::Parking::Honoured)) continue;
      if (volume_exists(*ec2, volume_id)) continue;

      const Timestamp started =
          kit::aws_time_utc(kit::required_text(snapshot, "StartTime", "DescribeSnapshots"));
      const double age_days = s.scan_time().days_since(started);
      if (age_days < MIN_AGE_DAYS) continue;

      const std::string description = json_string(snapshot, "Description").value_or("");
      const bool has_description = !description.empty();
      const auto confidence = ConfidenceEngine().evaluate({
          {.name = "volume_deleted", .value = true, .weight = 0.5, .score = 1.0},
          {.name = "age_days", .value = age_days, .weight = 0.3, .score = std::min(age_days / 30, 1.0)},
          {.name = "has_description",
           .value = has_description,
           .weight = 0.2,
           .score = has_description ? 0.0 : 1.0},
      });

      const ImageUse use = image_use(*session.client("ec2", region), snapshot_id);
      const long long size_gb = json_int(snapshot, "VolumeSize").value_or(0);
      kit::PriceTrail price_trail;
      const double monthly =
          static_cast<double>(size_gb) *
          kit::ebs_snapshot_price_per_gb(shared_snapshot_loader(), region, LOGGER, &price_trail);

      Json evidence = {
          {"snapshot_id", snapshot_id},
          {"source_volume_id", volume_id},
          {"volume_deleted", true},
          {"size_gb", size_gb},
          {"age_days", round_half_even(age_days, 1)},
          {"start_time", started.isoformat()},
          {"description", description},
          {"lookback_days", 30},
          {"impact_reach_reason", impact_reach_reason(use)},
          {"cost_estimate_quality", "approximate"},
      };
      price_trail.mark(evidence);
      // Last, as the exemption mark always is.
      s.mark_expired_exemption(evidence, tags);
      findings.push_back(s.finding({
          .resource_id = snapshot_id,
          .confidence = confidence,
          .evidence = std::move(evidence),
          .tags = tags,
          .impact_reach = level_of(use),
          .ownership_signal =
              kit::ownership(tags, kit::OWNER_TAG_KEYS_WITH_CREATOR, kit::OwnerValue::NonBlank),
          .estimated_monthly_waste_usd = monthly,
          .adjusted_monthly_waste_usd = s.adjusted_waste(monthly),
      }));
    }
  }
  return findings;
}

Remediation OrphanedEBSSnapshot::generate_remediation(const Finding& finding) const {
  const auto snap = kit::place_shell_arg(finding.resource_id);
  const auto region = kit::place_shell_arg(finding.region);
  const std::string& rule = rule_id();
  const std::string waste = kit::amount_or_na(finding.estimated_monthly_waste_usd);

  Remediation remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = kit::lines({
          "#!/bin/bash",
          kit::remediation_header_line(rule),
          "# Finding: " + finding.finding_id,
          "# Resource: " + snap.sanitized,
          "# Est. Monthly Waste: $" + waste,
          "# Confidence: " + core::schemas::to_text(finding.confidence),
          "#",
          "set -euo pipefail",
          "",
          "SNAPSHOT_ID=\"" + snap.sanitized + "\"",
          "REGION=\"" + region.sanitized + "\"",
          "",
          "# Approval gate",
          "echo \"About to DELETE snapshot $SNAPSHOT_ID in $REGION\"",
          kit::approval_gate(),
          "",
          "aws ec2 delete-snapshot --snapshot-id $SNAPSHOT_ID --region $REGION",
          "echo \"Deleted snapshot $SNAPSHOT_ID at $(date -u +%Y-%m-%dT%H:%M:%SZ)\"",
      }),
      .terraform = kit::lines({
          kit::remediation_header_line(rule),
          "# Resource: " + snap.sanitized,
          "",
          "removed {",
          "  from = aws_ebs_snapshot.orphaned_" + kit::terraform_identifier(snap.sanitized),
          "",
          "  lifecycle {",
          "    destroy = true",
          "  }",
          "}",
      }),
      .openops = kit::lines({
          "name: remediate-" + snap.sanitized,
          "trigger: manual",
          "steps:",
          "  - notify:",
          "      channel: slack",
          "      message: |",
          "        Orphaned EBS snapshot " + snap.sanitized + " in " + region.sanitized,
          "        Source volume deleted. Monthly waste: $" + waste,
          "  - approve:",
          "      timeout: 48h",
          "      approvers: [resource-owner]",
          "  - execute:",
          "      action: aws ec2 delete-snapshot --snapshot-id " + snap.text + " --region " + region.text,
      }),
      .preconditions = {"Snapshot is not referenced by any AMI",
                        "No pending volume restores from this snapshot"},
      .estimated_effort_minutes = 10,
      .rollback_steps = {"Warning: snapshot deletion is irreversible",
                         "No recovery path exists after deletion"},
      .reversible = false,
      .risk_summary = "Permanent data loss — snapshot cannot be recovered",
  };
  return kit::withhold_commands_unless_executable(std::move(remediation), rule, {&snap, &region});
}

BlastRadiusLevel OrphanedEBSSnapshot::assess_impact_reach(aws::Session& session, const Json& resource,
                                                          const std::string& region) const {
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  auto ec2 = session.client("ec2", region);
  return level_of(image_use(*ec2, json_string(resource, "SnapshotId").value_or("")));
}

}  // namespace drossmark::rules::orphaned::orphan_volume_backup
