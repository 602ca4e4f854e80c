#include "drossmark/rules/orphaned/orphan_machine_image.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "drossmark/core/confidence.hpp"
#include "drossmark/pricing/snapshot.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/references/matching.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/kit/tag_recheck.hpp"
#include "drossmark/rules/kit/account_bound_proposal.hpp"
#include "drossmark/rules/kit/account_guard.hpp"
#include "drossmark/rules/kit/approval_workflow.hpp"
#include "drossmark/rules/kit/dependents.hpp"
#include "drossmark/rules/kit/guarded_change.hpp"
#include "drossmark/rules/kit/references.hpp"
#include "drossmark/rules/kit/region_listings.hpp"
#include "drossmark/rules/kit/removal_proposal.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::orphaned::orphan_machine_image {
namespace {
using core::confidence::ConfidenceEngine;
using core::rehearsal::ApiCallDescriptor;
using kit::TagMap;

const char* LOGGER = "drossmark.rules.orphaned.orphan_machine_image";
// Launch permission reads made at once, at most (fewer where EC2's rate for them keeps fewer busy).
constexpr std::size_t IMAGE_READS_AT_ONCE = 16;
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

// The image's distinct snapshots, in order of first mapping, but those in `kept`. Two mappings may
// name one snapshot: it is stored, billed and deleted once.
Json snapshot_ids(const Json& image, const std::set<std::string>& kept = {}) {
  Json ids = Json::array();
  for (const Json* ebs : snapshot_backed(image)) {
    const std::string id = kit::required_text(*ebs, "SnapshotId", "DescribeImages");
    if (!kept.count(id) && std::find(ids.begin(), ids.end(), Json(id)) == ids.end()) ids.push_back(id);
  }
  return ids;
}

// The size billed for the image's snapshots but those in `kept`: each distinct snapshot once. AWS bills
// a snapshot for the data it holds: its full size where the account's snapshot listing gives it, never
// more than the volume it was taken of; else the smallest size a mapping of it gives (a mapping may
// enlarge the volume it makes, never shrink it below the snapshot), an upper bound. `listed` holds the
// account's own snapshots by id (null when the listing could not be read).
double snapshot_total_gb(const Json& image, const std::set<std::string>& kept = {},
                         const std::map<std::string, Json>* listed = nullptr) {
  std::map<std::string, std::optional<double>> sizes;
  for (const Json* ebs : snapshot_backed(image)) {
    // A size that is there but no size would price the image below what it costs.
    const auto size = json_number(*ebs, "VolumeSize");
    if (ebs->contains("VolumeSize") && !(*ebs)["VolumeSize"].is_null() && (!size || *size < 0))
      throw kit::MissingField("DescribeImages answered a snapshot \"VolumeSize\" that is not a size");
    const std::string id = json_string(*ebs, "SnapshotId").value_or("");
    if (kept.count(id)) continue;
    auto [it, added] = sizes.emplace(id, size);
    if (!added && size) it->second = it->second ? std::min(*it->second, *size) : *size;
  }
  double total = 0.0;
  for (const auto& [id, mapped_gb] : sizes) {
    std::optional<double> volume_gb = mapped_gb, full_gb;
    const auto found = listed ? listed->find(id) : std::map<std::string, Json>::const_iterator{};
    if (listed && found != listed->end()) {
      if (const auto v = json_number(found->second, "VolumeSize"); v && *v >= 0)
        volume_gb = volume_gb ? std::min(*volume_gb, *v) : *v;
      if (const auto bytes = json_number(found->second, "FullSnapshotSizeInBytes"); bytes && *bytes >= 0)
        full_gb = *bytes / 1073741824.0;
    }
    if (full_gb) total += volume_gb ? std::min(*full_gb, *volume_gb) : *full_gb;
    else total += volume_gb.value_or(0);
  }
  return total;
}

// Instances launched from the image, in any state; -1 after recording the failure when the region's
// instances could not be listed. One listing of the region's instances, made once for the account's scan
// whichever rule asks, counts every image's instances (not one filtered read per image).
long long instances_using(const std::string& ami_id, const kit::Scan& s) {
  try {
    const auto by_image = s.shared<std::map<std::string, long long>>("ec2:instances-by-image", [&] {
      std::map<std::string, long long> counts;
      for (const Json& page : s.client("ec2")->paginate_all("DescribeInstances", Json::object()))
        for (const Json& reservation : kit::members(page, "Reservations"))
          for (const Json& instance : kit::members(reservation, "Instances"))
            if (auto image = json_string(instance, "ImageId"); image && !image->empty()) ++counts[*image];
      return counts;
    });
    const auto it = by_image->find(ami_id);
    return it == by_image->end() ? 0 : it->second;
  } catch (const aws::Error& e) {
    log::get(LOGGER)->debug("Failed to check instances for AMI {}: {}", ami_id, e.what());
    s.absorb_failure("ec2:DescribeInstances", e, 1);
    return -1;
  }
}

// Who else may launch the image: its launch permissions ("account 123456789012", "organization
// arn:...", "organizational unit arn:...", "everyone" for the group "all").
// In a scan, one read for the account's scan that every rule and the reference map asking alike share.
Json launch_permission_read(aws::Client& ec2, const std::string& ami_id, const kit::Scan* s) {
  const Json input = {{"ImageId", ami_id}, {"Attribute", "launchPermission"}};
  if (s) return kit::shared_item_read(*s, "ec2", "DescribeImageAttribute", input);
  return ec2.call("DescribeImageAttribute", input);
}

std::vector<std::string> launch_permissions(const Json& out) {
  std::vector<std::string> shared;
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

// The usage of the image and of its snapshots as one: each reference and each unread source told once
// (a template's image member is one source field as an id and another as an SSM parameter).
void merge_usage(kit::Usage& into, const kit::Usage& more) {
  for (const auto& r : more.references) {
    const bool told = std::any_of(into.references.begin(), into.references.end(), [&](const references::Reference& have) {
      return have.text() == r.text() && have.outcome == r.outcome;
    });
    if (!told) into.references.push_back(r);
  }
  for (const auto& u : more.unread) {
    if (std::find(into.unread.begin(), into.unread.end(), u) == into.unread.end()) into.unread.push_back(u);
  }
  // What the organization closed is told with the image too.
  for (const auto& u : more.closed)
    if (std::find(into.closed.begin(), into.closed.end(), u) == into.closed.end()) into.closed.push_back(u);
  for (const auto& r : more.closed_regions)
    if (std::find(into.closed_regions.begin(), into.closed_regions.end(), r) == into.closed_regions.end())
      into.closed_regions.push_back(r);
}

kit::Candidate image_candidate(const std::string& ami_id, const std::string& region, const std::string& account) {
  return {.type = kit::ResourceType::IMAGE,
          .id = ami_id,
          .arn = references::usual_arn(kit::ResourceType::IMAGE, ami_id, region, account)};
}

// Everything that decides an image's blast radius: what the account's services name it in (the
// reference map), and who else may launch it (the image's own public flag and launch permissions,
// which block its deregistration as a launch template does).
struct ImageUse {
  kit::Usage usage;
  bool is_public = false;
  std::vector<std::string> shared_with;
};

ImageUse image_use(aws::Client& ec2, const Json& image, const std::string& ami_id, kit::Usage usage,
                   const kit::Scan* s, const kit::CallAhead& ahead = {}) {
  ImageUse use{.usage = std::move(usage)};
  // Who else may launch it is a use the scan cannot see: a possible use (its money stays, its commands
  // go), its level HIGH as a launchable image's.
  use.is_public = json_bool(image, "Public").value_or(false);
  if (use.is_public)
    use.usage.possible.push_back({.service = "ec2",
                                  .operation = "ec2:DescribeImages",
                                  .resource = "public (any account)",
                                  .field = "Images[].Public",
                                  .value = "all: launch"});
  try {
    const Json out = ahead.take([&] { return launch_permission_read(ec2, ami_id, s); });
    use.shared_with = launch_permissions(out);
    // The sharing entries of another account, an organization or everyone.
    if (const Json* sharing = json_array(out, "LaunchPermissions"))
      for (auto& grant : references::foreign_grants(*sharing, s ? s->account_id() : ""))
        use.usage.possible.push_back({.service = "ec2",
                                      .operation = "ec2:DescribeImageAttribute",
                                      .resource = "its launch permissions",
                                      .field = "LaunchPermissions[]",
                                      .value = std::move(grant)});
  } catch (const aws::Error& e) {
    log::get(LOGGER)->debug("Failed to read the launch permissions of AMI {}: {}", ami_id, e.what());
    // Told once: where the map could not read it, it already says so.
    if (!kit::map_could_not_read(use.usage, "ec2:DescribeImageAttribute")) {
      if (s) s->absorb_failure("ec2:DescribeImageAttribute", e, 1);
      use.usage.unread.push_back(
          {.operation = "ec2:DescribeImageAttribute", .reason = kit::error_name(e), .detail = "launch permissions"});
    }
  }
  return use;
}

// Named by what launches it, or launchable by other accounts: HIGH. Unknown (a source that could name
// it was not read, and nothing read names it): MEDIUM, never LOW. Nothing names it: LOW.
BlastRadiusLevel level_of(const ImageUse& use) {
  if (use.usage.verdict() == references::Verdict::USED || use.is_public || !use.shared_with.empty())
    return BlastRadiusLevel::HIGH;
  return kit::reach(use.usage, BlastRadiusLevel::LOW);
}

// What names the image, in words: the launch definitions by kind, other services by their operation.
std::string referrer_kind(const references::Reference& r) {
  if (r.operation == "ec2:DescribeLaunchTemplateVersions") return REASON_TEMPLATES;
  if (r.operation == "autoscaling:DescribeLaunchConfigurations") return "AMI referenced by launch configurations";
  if (r.operation == "ec2:DescribeSpotFleetRequests" || r.operation == "ec2:DescribeFleets")
    return "AMI referenced by Spot Fleet requests or EC2 Fleets";
  if (r.operation == "ec2:DescribeImages") return "AMI is public";
  if (r.operation == "ec2:DescribeImageAttribute") return "AMI shared with other accounts";
  return "AMI referenced by " + r.operation;
}

std::string impact_reach_reason(const ImageUse& use) {
  const auto verdict = use.usage.verdict();
  if (verdict == references::Verdict::USED) {
    std::vector<std::string> parts;
    for (const auto& r : use.usage.references) {
      if (r.outcome == references::Outcome::RIDES_ALONG) continue;
      std::string part = referrer_kind(r);
      if (std::find(parts.begin(), parts.end(), part) == parts.end()) parts.push_back(std::move(part));
    }
    // Who else may launch it (possible uses) is told after what names it.
    for (const auto& r : use.usage.possible) {
      std::string part = referrer_kind(r);
      if (std::find(parts.begin(), parts.end(), part) == parts.end()) parts.push_back(std::move(part));
    }
    std::string text;
    for (const auto& part : parts) text += (text.empty() ? "" : "; ") + part;
    return text;
  }
  if (verdict == references::Verdict::NOT_USED) return REASON_UNUSED;
  if (verdict == references::Verdict::POSSIBLY_USED) {
    if (use.is_public) return "AMI is public: any account may launch it";
    if (!use.shared_with.empty()) return "AMI shared with other accounts, which may launch it";
    std::string told;
    for (const auto& p : use.usage.possible_texts()) told += (told.empty() ? "" : "; ") + p;
    return "No active instances use this AMI; it may be used by " + told;
  }
  std::string missed;
  for (const auto& m : use.usage.unread_texts()) missed += (missed.empty() ? "" : ", ") + m;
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
          .api_calls = kit::with_calls(
              {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1),
               ApiCallDescriptor("ec2", "describe_images", "fixed", 1, "Filtered to self-owned AMIs"),
               ApiCallDescriptor("ec2", "describe_instances", "per_resource", 1,
                                 "1 paginated call per AMI older than 30 days to count using instances"),
               ApiCallDescriptor("ec2", "describe_snapshots", "fixed", 1,
                                 "Paginated listing of self-owned snapshots for their sizes"),
               ApiCallDescriptor("ec2", "describe_image_attribute", "per_resource_conditional", 1,
                                 "1 call per AMI candidate to read its launch permissions (sharing)")},
              kit::usage_calls({kit::ResourceType::IMAGE})),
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
    if (s.skip(ami_id, tags, kit::Parking::Honoured)) continue;

    const std::string created = json_string(image, "CreationDate").value_or("");
    const double age_days = created.empty() ? 0.0 : s.scan_time().days_since(kit::aws_time_utc(created));
    if (age_days < MIN_AGE_DAYS) continue;
    if (instances_using(ami_id, s) != 0) continue;  // in use, or unknown: never waste
    candidates.push_back({&image, ami_id, std::move(tags), age_days});
  } catch (...) {
    s.skip_item("ec2:DescribeImages", image, "ImageId");
  }
  if (candidates.empty()) return {};
  // Each candidate's own read, announced once the candidates are known: a progress display tells its time
  // at AWS's rate.
  kit::ItemReads item_reads(s, {{"ec2", "DescribeImageAttribute"}}, candidates.size());

  // The images that map each snapshot. AWS refuses to delete a snapshot a registered image still maps:
  // an image's proposal keeps (and counts no money for) a snapshot another image also maps, else its
  // script would stop half-way and two findings would count the one snapshot.
  std::map<std::string, std::set<std::string>> mapped_by;
  for (const Json& image : kit::members(images, "Images")) {
    const auto ami_id = json_string(image, "ImageId");
    if (!ami_id) continue;
    for (const Json* ebs : snapshot_backed(image))
      if (auto snap = json_string(*ebs, "SnapshotId"); snap && !snap->empty()) mapped_by[*snap].insert(*ami_id);
  }

  // What the account's services name, read once for the region and shared with every rule: the image,
  // and the snapshots the proposal deletes with it (a launch template may map one of them directly).
  std::vector<kit::Candidate> asked;
  std::vector<std::size_t> owner;  // the candidate each asked entry belongs to
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    asked.push_back(image_candidate(candidates[i].ami_id, region, s.account_id()));
    owner.push_back(i);
    for (const Json* ebs : snapshot_backed(*candidates[i].image))
      if (auto snap = json_string(*ebs, "SnapshotId"); snap && !snap->empty()) {
        asked.push_back({.type = kit::ResourceType::SNAPSHOT,
                         .id = *snap,
                         .arn = references::usual_arn(kit::ResourceType::SNAPSHOT, *snap, region, s.account_id())});
        owner.push_back(i);
      }
  }
  std::vector<kit::Usage> usages(candidates.size());
  const std::vector<kit::Usage> answers = kit::usage_of(s, asked);
  for (std::size_t k = 0; k < answers.size(); ++k) merge_usage(usages[owner[k]], answers[k]);

  // The snapshots' own sizes, from one listing of the account's snapshots shared with every rule (not
  // a read per snapshot). Unread, the amount falls back to the mappings' sizes, an upper bound.
  std::shared_ptr<const std::map<std::string, Json>> own_snapshots;
  if (std::any_of(candidates.begin(), candidates.end(),
                  [](const Candidate& c) { return !snapshot_backed(*c.image).empty(); })) try {
    own_snapshots = kit::region_own_snapshots(s);
  } catch (const aws::Error& e) {
    log::get(LOGGER)->debug("Failed to list the account's snapshots: {}", e.what());
    // Every image is still judged: only its amount is the rougher bound, and its evidence says so.
    s.absorb_failure("ec2:DescribeSnapshots", e, 0);
  }

  std::vector<Finding> findings;
  // The candidates' launch permissions are read side by side; the walk judges each in order.
  kit::walk_with_reads_ahead<kit::CallAhead>(
      candidates.size(), aws::pacing::useful_width("ec2", "DescribeImageAttribute", IMAGE_READS_AT_ONCE),
      [&](std::size_t i, kit::CallAhead& ahead) {
        snapshot_ids(*candidates[i].image);  // an image the walk cannot read is not asked about
        ahead.make([&] { return launch_permission_read(*ec2, candidates[i].ami_id, &s); });
      },
      [&](std::size_t i, kit::CallAhead& ahead) {
        try {
          const auto turn = item_reads.item();
          const Candidate& c = candidates[i];
          const Json& image = *c.image;
          const std::string created = json_string(image, "CreationDate").value_or("");
          std::set<std::string> kept;
          Json kept_texts = Json::array();
          for (const Json& id : snapshot_ids(image)) {
            std::vector<std::string> others;
            for (const auto& other : mapped_by[id.get<std::string>()])
              if (other != c.ami_id) others.push_back(other);
            if (others.empty()) continue;
            kept.insert(id.get<std::string>());
            std::string text = id.get<std::string>() + " (also backs";
            for (const auto& other : others) text += " " + other;
            kept_texts.push_back(text + ")");
          }
          const Json ids = snapshot_ids(image, kept);
          const auto snapshot_count = static_cast<long long>(ids.size());
          const auto confidence = ConfidenceEngine().evaluate({
              {.name = "no_instances", .value = true, .weight = 0.5, .score = 1.0},
              {.name = "age_days",
               .value = c.age_days,
               .weight = 0.3,
               .score = std::min(c.age_days / 90, 1.0)},
              {.name = "snapshot_count",
               .value = snapshot_count,
               .weight = 0.2,
               .score = std::min(static_cast<double>(snapshot_count) / 3, 1.0)},
          });

          const ImageUse use = image_use(*ec2, image, c.ami_id, std::move(usages[i]), &s, ahead);
          const double total_gb = snapshot_total_gb(image, kept, own_snapshots.get());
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
              {"cost_estimate_quality", own_snapshots || ids.empty() ? "approximate" : "rough"},
              {"is_public", use.is_public},
              {"shared_with", text_list(use.shared_with)},
          };
          if (!kept_texts.empty()) evidence["snapshots_kept"] = std::move(kept_texts);
          kit::mark_usage(evidence, use.usage);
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
          s.skip_item("ec2:DescribeImages", *candidates[i].image, "ImageId");
        }
      });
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
      // Findings stored before the list was made distinct may name a snapshot twice: deleted once.
      auto placed = kit::place_shell_arg(id.get<std::string>());
      if (std::none_of(snapshots.begin(), snapshots.end(),
                       [&](const kit::PlacedArg& known) { return known.text == placed.text; }))
        snapshots.push_back(std::move(placed));
    }
  }
  // Without an account to check against, the commands are withheld below.
  const std::string guard = kit::account_guard(finding.account_id, finding.region).value_or("");
  const std::string deregister =
      "aws ec2 deregister-image --image-id " + ami.text + " --region " + region.text;

  // Deregistering breaks whatever launches from the image: what may name it now is read again, one read
  // each (a launch template's latest or default version, a launch configuration an Auto Scaling group
  // launches from, an instance launched from it), and any stops the change.
  const std::string subject = "AMI " + ami.sanitized;
  const std::string literal = "`\"" + ami.sanitized + "\"`";
  std::vector<std::string> rechecks;
  for (const auto& [what, read] : std::vector<std::pair<std::string, std::string>>{
           {"launch template version (name, version)",
            "aws ec2 describe-launch-template-versions --region " + region.text +
                " --versions '$Latest' '$Default' --query 'LaunchTemplateVersions[?LaunchTemplateData.ImageId == " +
                literal + "].[LaunchTemplateName,VersionNumber]' --output text"},
           {"launch configuration",
            "aws autoscaling describe-launch-configurations --region " + region.text +
                " --query 'LaunchConfigurations[?ImageId == " + literal + "].LaunchConfigurationName' --output text"},
           {"instance",
            "aws ec2 describe-instances --region " + region.text + " --filters Name=image-id,Values=" + ami.text +
                " Name=instance-state-name,Values=pending,running,stopping,stopped"
                " --query 'Reservations[].Instances[].InstanceId' --output text"}})
    for (auto& line : kit::used_now_lines(subject, what, read)) rechecks.push_back(std::move(line));
  const kit::GuardedChange change{
      .tags = kit::OwnTags::EC2, .resource = ami.text, .subject = subject, .rechecks = rechecks};
  // The amount is the backing snapshots' storage: the workflow deletes them too, as the script does,
  // or its approval would leave every dollar the finding counts billing.
  std::vector<std::string> workflow_commands = {deregister};
  for (const auto& snap : snapshots)
    workflow_commands.push_back("aws ec2 delete-snapshot --snapshot-id " + snap.text + " --region " + region.text);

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
  };
  for (auto& line : kit::change_checks(finding, change)) script.push_back(std::move(line));
  script.insert(script.end(), {"aws ec2 deregister-image --image-id $AMI_ID --region $REGION",
                               "echo \"Deregistered AMI $AMI_ID\"", "", "# Delete backing snapshots"});
  if (snapshots.empty()) script.emplace_back("");
  for (const auto& snap : snapshots)
    script.push_back("aws ec2 delete-snapshot --snapshot-id " + snap.text + " --region $REGION");
  // Snapshots another image maps stay (AWS refuses their deletion) and count no money here.
  for (const auto& kept : kit::evidence_texts(finding.evidence, "snapshots_kept"))
    script.push_back("# Kept: " + kit::comment_text(kept) + ", which another registered image maps");
  script.emplace_back("echo \"Cleanup complete at $(date -u +%Y-%m-%dT%H:%M:%SZ)\"");

  Remediation remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = kit::lines(script),
      .terraform = kit::terraform_removal(rule, ami.sanitized,
                                          "aws_ami.orphaned_" + kit::terraform_identifier(ami.sanitized)),
      .openops = kit::lines(kit::slack_approval_script_workflow(
          "remediate-" + ami.sanitized,
          {"        Orphaned AMI " + ami.sanitized + " in " + region.sanitized,
           "        " + evidence_snapshot_count + " backing snapshots", "        Monthly waste: $" + waste},
          "resource-owner", kit::guarded_action(finding, change, workflow_commands))),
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
  // What launches from the image, or may: deregistering it breaks them, so advice and no command; a
  // source that could name it and was not read withholds the commands alike.
  const std::string resource = kit::sanitize_shell_arg(finding.resource_id);
  if (!kit::usage_from_evidence(finding.evidence).allows_commands())
    return kit::apply_usage(std::move(remediation), rule, resource, finding.evidence);
  // Findings stored before the usage keys named their dependents under keys of their own.
  std::vector<std::string> dependents;
  for (const auto& t : kit::evidence_texts(finding.evidence, "launch_template_references"))
    dependents.push_back("launch template " + t);
  for (const auto& c : kit::evidence_texts(finding.evidence, "launch_configuration_references"))
    dependents.push_back("launch configuration " + c);
  for (const auto& f : kit::evidence_texts(finding.evidence, "fleet_references")) dependents.push_back("fleet " + f);
  if (json_bool(finding.evidence, "is_public").value_or(false)) dependents.emplace_back("public (any account)");
  for (const auto& who : kit::evidence_texts(finding.evidence, "shared_with")) dependents.push_back("shared with " + who);
  return kit::advice_for_dependents(std::move(remediation), rule, resource, dependents, kit::STILL_DEPENDED_ON, {});
}

BlastRadiusLevel OrphanedAMI::assess_impact_reach(aws::Session& session, const Json& resource,
                                                  const std::string& region) const {
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  auto ec2 = session.client("ec2", region);
  const std::string ami_id = json_string(resource, "ImageId").value_or("");
  // Outside a scan: a map of its own, over reads made for this call.
  core::SharedReads reads;
  const references::ReferenceMap map(session, "", reads);
  kit::Usage usage = map.usage(region, image_candidate(ami_id, region, ""));
  return level_of(image_use(*ec2, resource, ami_id, std::move(usage), nullptr));
}

}  // namespace drossmark::rules::orphaned::orphan_machine_image
