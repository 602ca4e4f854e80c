#include "drossmark/rules/orphaned/orphan_volume_backup.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include "drossmark/core/confidence.hpp"
#include "drossmark/pricing/snapshot.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/references/matching.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/kit/account_bound_proposal.hpp"
#include "drossmark/rules/kit/account_guard.hpp"
#include "drossmark/rules/kit/approval_workflow.hpp"
#include "drossmark/rules/kit/guarded_change.hpp"
#include "drossmark/rules/kit/dependents.hpp"
#include "drossmark/rules/kit/references.hpp"
#include "drossmark/rules/kit/region_listings.hpp"
#include "drossmark/rules/kit/removal_proposal.hpp"
#include "drossmark/rules/kit/tag_recheck.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::orphaned::orphan_volume_backup {
namespace {
using core::confidence::ConfidenceEngine;
using core::rehearsal::ApiCallDescriptor;
using kit::TagMap;

const char* LOGGER = "drossmark.rules.orphaned.orphan_volume_backup";
// Volume permission reads made at once, at most (fewer where EC2's rate for them keeps fewer busy).
constexpr std::size_t SNAPSHOT_READS_AT_ONCE = 16;
constexpr const char* REASON_UNREFERENCED = "Source volume deleted and no AMI references";
constexpr const char* REASON_COPY =
    "Copied snapshot (a cross-region or cross-account copy, often kept for disaster recovery): its source "
    "volume cannot be checked";
// The volume id AWS gives every snapshot made by CopySnapshot; it names no volume.
constexpr const char* COPY_VOLUME_ID = "vol-ffffffff";

// What the account's own images say about a snapshot.
enum class ImageUse { Referenced, NotReferenced, Unknown };

// A snapshot made by CopySnapshot carries an arbitrary VolumeId that AWS says must not be used for
// anything, so its absence proves nothing. Copies show the placeholder id, and the descriptions AWS
// writes for them ("[Copied snap-... from us-east-1]", "Copied for DestinationAmi ...").
bool is_copy(const std::string& volume_id, const std::string& description) {
  return volume_id == COPY_VOLUME_ID || description.rfind("[Copied ", 0) == 0 ||
         description.rfind("Copied for DestinationAmi", 0) == 0;
}

// Snapshot id -> the account's own registered images that map it, read once per scan.
std::map<std::string, std::vector<std::string>> image_snapshots(aws::Client& ec2) {
  std::map<std::string, std::vector<std::string>> out;
  const Json answer = ec2.call("DescribeImages", {{"Owners", {"self"}}});
  for (const Json& image : kit::members(answer, "Images")) {
    const std::string image_id = json_string(image, "ImageId").value_or("");
    for (const Json& mapping : kit::members(image, "BlockDeviceMappings")) {
      const Json* ebs = json_object(mapping, "Ebs");
      if (!ebs) continue;
      if (auto snap = json_string(*ebs, "SnapshotId")) out[*snap].push_back(image_id);
    }
  }
  return out;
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

// A snapshot an image maps: HIGH. Unknown: MEDIUM, never LOW (a failed check is no proof of disuse).
BlastRadiusLevel level_of(ImageUse use) {
  switch (use) {
    case ImageUse::Referenced:
      return BlastRadiusLevel::HIGH;
    case ImageUse::NotReferenced:
      return BlastRadiusLevel::LOW;
    case ImageUse::Unknown:
      break;
  }
  return BlastRadiusLevel::MEDIUM;
}

// A snapshot an AWS Backup plan made: its recovery point's retention is the plan's, and EC2 refuses
// to delete it outside AWS Backup.
bool made_by_backup(const kit::TagMap& tags, const std::string& description) {
  return tags.count("aws:backup:source-resource") ||
         description.rfind("This snapshot is created by the AWS Backup service", 0) == 0;
}

// Snapshot id -> the zones where fast snapshot restore is enabled (or being enabled) for it: someone
// keeps it ready to restore volumes from, at a price per zone and hour. Read once per region.
std::map<std::string, std::vector<std::string>> fast_restores(aws::Client& ec2) {
  std::map<std::string, std::vector<std::string>> out;
  const Json params = {{"Filters", {{{"Name", "state"}, {"Values", {"enabling", "optimizing", "enabled"}}}}}};
  for (const Json& page : ec2.paginate_all("DescribeFastSnapshotRestores", params))
    for (const Json& item : kit::members(page, "FastSnapshotRestores"))
      if (auto snap = json_string(item, "SnapshotId"))
        out[*snap].push_back(json_string(item, "AvailabilityZone").value_or(""));
  return out;
}

// Who else may create volumes from the snapshot: "account 123456789012", "everyone" (public).
// One read for the account's scan, shared by every rule and the reference map asking alike.
Json volume_permission_read(const kit::Scan& s, const std::string& snapshot_id) {
  return kit::shared_item_read(s, "ec2", "DescribeSnapshotAttribute",
                               {{"SnapshotId", snapshot_id}, {"Attribute", "createVolumePermission"}});
}

std::vector<std::string> volume_permissions(const Json& out) {
  std::vector<std::string> shared;
  for (const Json& permission : kit::members(out, "CreateVolumePermissions")) {
    if (auto account = json_string(permission, "UserId")) shared.push_back("account " + *account);
    if (auto group = json_string(permission, "Group"))
      shared.push_back(*group == "all" ? "everyone" : *group);
  }
  return shared;
}

Json text_list(const std::vector<std::string>& items) {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(item);
  return list;
}

std::string unchecked_reason(std::string_view error_code) {
  return "Source volume deleted; AMI references could not be checked (ec2:DescribeImages failed: " +
         std::string(error_code) + "); treat as referenced";
}
}  // namespace

OrphanedEBSSnapshot::OrphanedEBSSnapshot()
    : BaseRule({
          .rule_id = "AWS-SNAP-001",
          .resource_type = "ec2:snapshot",
          .category = kit::Category::ORPHANED,
          .cloud = kit::Cloud::AWS,
          .required_permissions = providers::aws::access_grants::rule_permissions("AWS-SNAP-001"),
          .api_calls = kit::with_calls(
              {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1),
               ApiCallDescriptor("ec2", "describe_snapshots", "fixed", 1,
                                 "Paginated; filtered to self-owned snapshots"),
               ApiCallDescriptor("ec2", "describe_volumes", "fixed", 1,
                                 "Paginated; the region's volumes, once per scan, to check whether "
                                 "source volumes still exist"),
               ApiCallDescriptor("ec2", "describe_images", "fixed", 1,
                                 "Self-owned AMIs, once per scan with a candidate: snapshots of "
                                 "registered AMIs are left to AWS-AMI-001"),
               ApiCallDescriptor("ec2", "describe_fast_snapshot_restores", "fixed", 1,
                                 "Paginated; once per region with a candidate: snapshots kept ready "
                                 "for fast restores"),
               ApiCallDescriptor("ec2", "describe_snapshot_attribute", "per_resource_conditional", 1,
                                 "1 call per candidate to read who may create volumes from it")},
              kit::usage_calls({kit::ResourceType::SNAPSHOT})),
      }) {}

std::vector<Finding> OrphanedEBSSnapshot::scan(aws::Session& session, const std::string& region,
                                               const std::string& tenant_id, ScanOptions options) const {
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  auto ec2 = s.client("ec2");
  s.account_id_from_sts();

  // Read once, when the first snapshot needs them. A volume listing that fails leaves the scan (as a
  // failed volume check always did); a failed image listing makes every candidate's AMI use unknown.
  std::shared_ptr<const std::map<std::string, Json>> volumes;
  std::optional<std::map<std::string, std::vector<std::string>>> images;
  std::optional<std::string> images_error;
  auto image_index = [&]() -> const std::map<std::string, std::vector<std::string>>* {
    if (!images && !images_error) {
      try {
        images = image_snapshots(*ec2);
      } catch (const aws::Error& e) {
        log::get(LOGGER)->debug("Failed to list AMIs for snapshot references in {}: {}", region, e.what());
        images_error = kit::error_name(e);
      }
    }
    return images ? &*images : nullptr;
  };

  // Fast restores, read once for the region when the first candidate needs them.
  std::optional<std::map<std::string, std::vector<std::string>>> restores;
  std::optional<std::string> restores_error;
  auto restore_index = [&]() -> const std::map<std::string, std::vector<std::string>>* {
    if (!restores && !restores_error) {
      try {
        restores = fast_restores(*ec2);
      } catch (const aws::Error& e) {
        log::get(LOGGER)->debug("Failed to list fast snapshot restores in {}: {}", region, e.what());
        restores_error = kit::error_name(e);
      }
    }
    return restores ? &*restores : nullptr;
  };

  // First the snapshots that qualify, then what the account's services name (one set of reads for all).
  struct Pending {
    Json snapshot;
    std::string snapshot_id, volume_id, description;
    TagMap tags;
    bool copy;
    Timestamp started;
    double age_days;
  };
  std::vector<Pending> pending;
  // The region's listing, shared with the image rule's snapshot sizes.
  const auto listed = kit::region_own_snapshot_list(s);
  for (const Json& snapshot : *listed) try {
      const std::string snapshot_id = kit::required_text(snapshot, "SnapshotId", "DescribeSnapshots");
      const std::string volume_id = json_string(snapshot, "VolumeId").value_or("");
      const std::string description = json_string(snapshot, "Description").value_or("");
      TagMap tags = kit::tags_of(snapshot);
      if (s.skip(snapshot_id, tags, kit::Parking::Honoured)) continue;
      const bool copy = is_copy(volume_id, description);
      if (!copy && !volume_id.empty()) {
        if (!volumes) volumes = kit::region_volumes(s);
        if (volumes->count(volume_id)) continue;
      }

      const Timestamp started =
          kit::aws_time_utc(kit::required_text(snapshot, "StartTime", "DescribeSnapshots"));
      const double age_days = s.scan_time().days_since(started);
      if (age_days < MIN_AGE_DAYS) continue;

      // A registered image still needs the snapshot (AWS refuses to delete it), and AWS-AMI-001 already
      // counts its storage: not an orphan, and not money to count twice.
      const auto* index = image_index();
      if (index && index->count(snapshot_id)) continue;
      // AWS Backup's retention owns it, and EC2 refuses to delete it: not an orphan to clean up.
      if (made_by_backup(tags, description)) continue;
      pending.push_back(
          {snapshot, snapshot_id, volume_id, description, std::move(tags), copy, started, age_days});
    } catch (...) {
      s.skip_item("ec2:DescribeSnapshots", snapshot, "SnapshotId");
    }
  if (pending.empty()) return {};

  std::vector<kit::Candidate> asked;
  for (const Pending& p : pending)
    asked.push_back(
        {.type = kit::ResourceType::SNAPSHOT,
         .id = p.snapshot_id,
         .arn = references::usual_arn(kit::ResourceType::SNAPSHOT, p.snapshot_id, region, s.account_id())});
  std::vector<kit::Usage> usages = kit::usage_of(s, asked);

  std::vector<Finding> findings;
  long long unchecked = 0, restores_unchecked = 0;
  // Each snapshot's own read, announced before it is made: a progress display tells its time at AWS's rate.
  kit::ItemReads item_reads(s, {{"ec2", "DescribeSnapshotAttribute"}}, pending.size());
  // The volume permissions of each snapshot nothing names are read side by side; the walk judges each
  // in order.
  kit::walk_with_reads_ahead<kit::CallAhead>(
      pending.size(), aws::pacing::useful_width("ec2", "DescribeSnapshotAttribute", SNAPSHOT_READS_AT_ONCE),
      [&](std::size_t i, kit::CallAhead& ahead) {
        if (usages[i].blocked()) return;
        ahead.make([&] { return volume_permission_read(s, pending[i].snapshot_id); });
      },
      [&](std::size_t i, kit::CallAhead& ahead) {
        try {
          const auto turn = item_reads.item();
          const Pending& p = pending[i];
          kit::Usage& usage = usages[i];
          // A launch template version, launch configuration, fleet or any other service that names the
          // snapshot still needs it: deleting it breaks their next launch. In use: not an orphan.
          if (usage.blocked()) return;
          const auto* index = image_index();
          const auto* restore = restore_index();
          if (!index) {
            ++unchecked;
            usage.unread.push_back(
                {.operation = "ec2:DescribeImages", .reason = *images_error, .detail = "AMI references"});
          }
          if (!restore) {
            ++restores_unchecked;
            usage.unread.push_back({.operation = "ec2:DescribeFastSnapshotRestores",
                                    .reason = *restores_error,
                                    .detail = "fast snapshot restores"});
          }
          std::vector<std::string> shared_with;
          try {
            const Json out = ahead.take([&] { return volume_permission_read(s, p.snapshot_id); });
            shared_with = volume_permissions(out);
            // Another account (or everyone) may create volumes from it: a use the scan cannot see, so a
            // possible use (its money stays, its commands go).
            if (const Json* sharing = json_array(out, "CreateVolumePermissions"))
              for (auto& use : kit::grant_uses(s, "ec2:DescribeSnapshotAttribute", "CreateVolumePermissions[]",
                                               "its volume permissions", *sharing))
                usage.possible.push_back(std::move(use));
          } catch (const aws::Error& e) {
            log::get(LOGGER)->debug("Failed to read who may create volumes from {}: {}", p.snapshot_id,
                                    e.what());
            // Told once: where the map could not read it, it already says so.
            if (!kit::map_could_not_read(usage, "ec2:DescribeSnapshotAttribute")) {
              s.absorb_failure("ec2:DescribeSnapshotAttribute", e, 1);
              usage.unread.push_back({.operation = "ec2:DescribeSnapshotAttribute",
                                      .reason = kit::error_name(e),
                                      .detail = "volume permissions"});
            }
          }
          std::vector<std::string> restore_zones;
          if (restore)
            if (auto it = restore->find(p.snapshot_id); it != restore->end()) restore_zones = it->second;
          const auto dlm_policy = p.tags.find("aws:dlm:lifecycle-policy-id");

          const bool copy = p.copy;
          const bool has_description = !p.description.empty();
          auto confidence = ConfidenceEngine().evaluate({
              {.name = "volume_deleted", .value = !copy, .weight = 0.5, .score = copy ? 0.0 : 1.0},
              {.name = "age_days",
               .value = p.age_days,
               .weight = 0.3,
               .score = std::min(p.age_days / 30, 1.0)},
              {.name = "has_description",
               .value = has_description,
               .weight = 0.2,
               .score = has_description ? 0.0 : 1.0},
          });
          // A copy is judged by what can be known of it (its age and description), never with certainty.
          if (copy && confidence == kit::Confidence::HIGH) confidence = kit::Confidence::MEDIUM;

          BlastRadiusLevel reach = !index ? BlastRadiusLevel::MEDIUM
                                   : copy ? BlastRadiusLevel::MEDIUM
                                          : BlastRadiusLevel::LOW;
          std::string reason = !index ? unchecked_reason(*images_error)
                               : copy ? REASON_COPY
                                      : REASON_UNREFERENCED;
          // A source that could name it and was not read (or an owner): never a quick win.
          if (!usage.unread.empty() && reach == BlastRadiusLevel::LOW)
            reason += "; not every use could be checked: treat as referenced";
          for (const auto& owner : usage.owner_texts()) reason += "; managed by " + owner;
          reach = kit::reach(usage, reach);
          if (dlm_policy != p.tags.end()) {
            // Made by a Data Lifecycle Manager policy: its owner chose the retention.
            if (reach == BlastRadiusLevel::LOW) reach = BlastRadiusLevel::MEDIUM;
            reason += "; managed by Data Lifecycle Manager policy " + dlm_policy->second;
          }
          if (!restore_zones.empty()) {
            reach = BlastRadiusLevel::HIGH;
            reason += "; fast snapshot restore is enabled: kept ready to restore volumes from";
          }
          if (!shared_with.empty()) {
            reach = BlastRadiusLevel::HIGH;
            reason += "; shared with other accounts, which may create volumes from it";
          }
          const long long size_gb = json_int(p.snapshot, "VolumeSize").value_or(0);
          // The deletion frees at most the data the snapshot holds: its full size where AWS gives it (a
          // snapshot of a mostly empty volume stores far less than the volume's size), never more than the
          // volume.
          std::optional<double> full_gb;
          if (const auto bytes = json_number(p.snapshot, "FullSnapshotSizeInBytes"); bytes && *bytes >= 0)
            full_gb = *bytes / 1073741824.0;
          const double billed_gb =
              full_gb ? std::min(*full_gb, static_cast<double>(size_gb)) : static_cast<double>(size_gb);
          kit::PriceTrail price_trail;
          // An archived snapshot bills at the archive tier's price, which the pricing snapshot does not hold:
          // the standard price would count several times what its deletion saves.
          const bool archived = json_string(p.snapshot, "StorageTier").value_or("") == "archive";
          std::optional<double> monthly;
          if (archived)
            price_trail.unpriced(
                "The snapshot is in the archive tier, whose price the pricing snapshot does not hold "
                "(it holds the standard tier's): no amount is given");
          else
            monthly = billed_gb * kit::ebs_snapshot_price_per_gb(pricing::snapshot::shared_loader(), region,
                                                                 LOGGER, &price_trail);

          Json evidence = {
              {"snapshot_id", p.snapshot_id},
              {"source_volume_id", p.volume_id},
              // A copy's VolumeId names no volume: whether its source still exists is unknown.
              {"volume_deleted", copy ? Json(nullptr) : Json(true)},
              {"size_gb", size_gb},
              {"age_days", round_half_even(p.age_days, 1)},
              {"start_time", p.started.isoformat()},
              {"description", p.description},
              {"lookback_days", 30},
              {"impact_reach_reason", reason},
              {"cost_estimate_quality", "approximate"},
              {"is_copy", copy},
          };
          if (full_gb) evidence["full_snapshot_size_gb"] = round_half_even(*full_gb, 3);
          if (archived) evidence["storage_tier"] = "archive";
          evidence["shared_with"] = text_list(shared_with);
          evidence["fast_snapshot_restore_zones"] = text_list(restore_zones);
          if (dlm_policy != p.tags.end()) evidence["managed_by"] = "dlm " + dlm_policy->second;
          kit::mark_usage(evidence, usage);
          price_trail.mark(evidence);
          // Last, as the exemption mark always is.
          s.mark_expired_exemption(evidence, p.tags);
          findings.push_back(s.finding({
              .resource_id = p.snapshot_id,
              .confidence = confidence,
              .evidence = std::move(evidence),
              .tags = p.tags,
              .impact_reach = reach,
              .ownership_signal =
                  kit::ownership(p.tags, kit::OWNER_TAG_KEYS_WITH_CREATOR, kit::OwnerValue::NonBlank),
              .estimated_monthly_waste_usd = monthly,
              .adjusted_monthly_waste_usd = s.adjusted_waste(monthly),
          }));
        } catch (...) {
          s.skip_item("ec2:DescribeSnapshots", pending[i].snapshot, "SnapshotId");
        }
      });
  if (images_error) s.absorb_failure("ec2:DescribeImages", *images_error, unchecked);
  if (restores_error)
    s.absorb_failure("ec2:DescribeFastSnapshotRestores", *restores_error, restores_unchecked);
  return findings;
}

Remediation OrphanedEBSSnapshot::generate_remediation(const Finding& finding) const {
  const auto snap = kit::place_shell_arg(finding.resource_id);
  const auto region = kit::place_shell_arg(finding.region);
  const std::string& rule = rule_id();
  const std::string waste = kit::amount_or_na(finding.estimated_monthly_waste_usd);
  const std::string delete_command =
      "aws ec2 delete-snapshot --snapshot-id " + snap.text + " --region " + region.text;

  // An image registered from the snapshot since the scan needs it: read again right before the deletion.
  const std::string subject = "Snapshot " + snap.sanitized;
  const kit::GuardedChange change{
      .tags = kit::OwnTags::EC2,
      .resource = snap.text,
      .subject = subject,
      .rechecks = kit::used_now_lines(
          subject, "image",
          "aws ec2 describe-images --region " + region.text +
              " --owners self --query 'Images[?BlockDeviceMappings[?Ebs.SnapshotId == `\"" + snap.sanitized +
              "\"`]].ImageId' --output text")};
  std::vector<std::string> script = {
      "#!/bin/bash",
      kit::remediation_header_line(rule),
      "# Finding: " + finding.finding_id,
      "# Resource: " + snap.sanitized,
      "# Est. Monthly Waste: $" + waste,
      "# Confidence: " + core::schemas::to_text(finding.confidence),
      "#",
      "set -euo pipefail",
      kit::account_guard(finding.account_id, finding.region).value_or(""),
      "",
      "SNAPSHOT_ID=\"" + snap.sanitized + "\"",
      "REGION=\"" + region.sanitized + "\"",
      "",
      "# Approval gate",
      "echo \"About to DELETE snapshot $SNAPSHOT_ID in $REGION\"",
      kit::approval_gate(),
      "",
  };
  for (auto& line : kit::change_checks(finding, change)) script.push_back(std::move(line));
  script.insert(script.end(), {"aws ec2 delete-snapshot --snapshot-id $SNAPSHOT_ID --region $REGION",
                               "echo \"Deleted snapshot $SNAPSHOT_ID at $(date -u +%Y-%m-%dT%H:%M:%SZ)\""});
  Remediation remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = kit::lines(script),
      .terraform = kit::terraform_removal(
          rule, snap.sanitized, "aws_ebs_snapshot.orphaned_" + kit::terraform_identifier(snap.sanitized)),
      .openops = kit::lines(kit::slack_approval_script_workflow(
          "remediate-" + snap.sanitized,
          {"        Orphaned EBS snapshot " + snap.sanitized + " in " + region.sanitized,
           "        Source volume deleted. Monthly waste: $" + waste},
          "resource-owner", kit::guarded_action(finding, change, {delete_command}))),
      .preconditions = {"Snapshot is not referenced by any AMI",
                        "No pending volume restores from this snapshot"},
      .estimated_effort_minutes = 10,
      .rollback_steps = {"Warning: snapshot deletion is irreversible",
                         "No recovery path exists after deletion"},
      .reversible = false,
      .risk_summary = "Permanent data loss — snapshot cannot be recovered",
  };
  remediation = kit::withhold_commands_unless_executable(std::move(remediation), rule, {&snap, &region});
  remediation = kit::withhold_commands_unless_account_known(std::move(remediation), rule, finding.account_id);
  // What names the snapshot, or a source that could and was not read: advice, no command.
  const std::string resource = kit::sanitize_shell_arg(finding.resource_id);
  if (!kit::usage_from_evidence(finding.evidence).allows_commands())
    return kit::apply_usage(std::move(remediation), rule, resource, finding.evidence);
  // Other accounts that may create volumes from it lose that for good: advice, no command (findings
  // stored before the usage keys name them only here).
  std::vector<std::string> dependents;
  for (const auto& who : kit::evidence_texts(finding.evidence, "shared_with"))
    dependents.push_back("shared with " + who);
  return kit::advice_for_dependents(std::move(remediation), rule,
                                    kit::sanitize_shell_arg(finding.resource_id), dependents,
                                    kit::STILL_DEPENDED_ON, {});
}

BlastRadiusLevel OrphanedEBSSnapshot::assess_impact_reach(aws::Session& session, const Json& resource,
                                                          const std::string& region) const {
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  auto ec2 = session.client("ec2", region);
  return level_of(image_use(*ec2, json_string(resource, "SnapshotId").value_or("")));
}

}  // namespace drossmark::rules::orphaned::orphan_volume_backup
