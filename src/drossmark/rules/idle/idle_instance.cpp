#include "drossmark/rules/idle/idle_instance.hpp"

#include <algorithm>
#include <cmath>
#include <regex>
#include <set>
#include <stdexcept>

#include "drossmark/core/confidence.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/pricing/decay.hpp"
#include "drossmark/pricing/snapshot.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/kit/tag_recheck.hpp"
#include "drossmark/rules/kit/volume_pricing.hpp"
#include "drossmark/rules/kit/region_listings.hpp"
#include "drossmark/rules/kit/account_bound_proposal.hpp"
#include "drossmark/rules/kit/account_guard.hpp"
#include "drossmark/rules/kit/dependents.hpp"
#include "drossmark/rules/kit/activity_recheck.hpp"
#include "drossmark/rules/kit/approval_workflow.hpp"
#include "drossmark/rules/kit/instance_usage.hpp"
#include "drossmark/rules/kit/references.hpp"
#include "drossmark/rules/kit/removal_proposal.hpp"
#include "drossmark/rules/threshold_limits.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::idle::idle_instance {
namespace {
using core::confidence::ConfidenceEngine;
using core::confidence::ConfidenceSignal;
using core::rehearsal::ApiCallDescriptor;
using kit::Confidence;
using kit::OwnershipSignal;
using kit::TagMap;

const char* LOGGER = "drossmark.rules.idle.idle_instance";

constexpr double DEFAULT_IDLE_DAYS = 7;
// Without a cost estimator every block-device mapping is priced as 20 GiB of gp2.
constexpr int DEFAULT_VOL_GB = 20;
constexpr double EBS_GP2_PER_GB = 0.10;
constexpr const char* DEFAULT_VOLUME_TYPE = "gp2";
constexpr const char* IMPACT_REACH_REASON = "Stopped instance; EBS volumes persist independently";

// AWS writes the stop time into the reason, e.g. "User initiated (2024-01-15 10:30:00 GMT)".
std::optional<Timestamp> parse_stop_time(const Json& instance) {
  static const std::regex STOP_TIME(R"(\((\d{4})-(\d{2})-(\d{2})\s+(\d{2}):(\d{2}):(\d{2})\s+GMT\))");
  const std::string reason = json_string(instance, "StateTransitionReason").value_or("");
  std::smatch m;
  if (!std::regex_search(reason, m, STOP_TIME)) return std::nullopt;
  auto part = [&m](int i) { return std::stoi(m[i].str()); };
  try {
    return Timestamp::utc(part(1), part(2), part(3), part(4), part(5), part(6));
  } catch (const std::invalid_argument&) {
    return std::nullopt;  // no calendar time (30 February, hour 24): as if no time were given
  }
}

// The stop time, else the launch time (read as UTC when it carries no offset), else none.
std::optional<Timestamp> idle_since(const Json& instance) {
  if (auto stopped = parse_stop_time(instance)) return stopped;
  auto it = instance.find("LaunchTime");
  if (it == instance.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty()))
    return std::nullopt;
  if (!it->is_string()) throw std::invalid_argument("LaunchTime is not a time: " + it->dump());
  Timestamp launched = Timestamp::parse_iso(it->get<std::string>());
  return launched.aware() ? launched : launched.with_offset(0);
}

// An integral threshold reads as an integer in the evidence (7, not 7.0).
Json number_json(double x) {
  return std::floor(x) == x && std::abs(x) < 1e15 ? Json(static_cast<long long>(x)) : Json(x);
}

struct Volumes {
  std::vector<std::string> ids;    // EBS volume ids of the block-device mappings, in mapping order
  Json described = Json::array();  // DescribeVolumes "Volumes"; empty when not read
  // Multi-Attach volumes another instance also has attached, as "vol-1 (also attached to i-2)": the
  // termination detaches the instance and the script leaves them, so they keep billing.
  std::vector<std::string> shared;
  std::set<std::string> shared_ids;
  bool real() const { return !described.empty(); }
  std::vector<std::string> freed_ids() const {
    std::vector<std::string> out;
    for (const auto& id : ids)
      if (!shared_ids.count(id)) out.push_back(id);
    return out;
  }
};

// The instances other than `instance_id` that a Multi-Attach volume is attached to (or being attached
// to), as DescribeVolumes lists them.
std::vector<std::string> other_attachments(const Json& volume, const std::string& instance_id) {
  std::vector<std::string> others;
  if (!json_bool(volume, "MultiAttachEnabled").value_or(false)) return others;
  for (const Json& attachment : kit::members(volume, "Attachments")) {
    const auto other = json_string(attachment, "InstanceId");
    const std::string state = json_string(attachment, "State").value_or("");
    if (other && !other->empty() && *other != instance_id && state != "detached" &&
        std::find(others.begin(), others.end(), *other) == others.end())
      others.push_back(*other);
  }
  return others;
}

Volumes read_volumes(const kit::Scan& s, const Json& instance, const std::string& instance_id) {
  Volumes v;
  for (const Json& mapping : kit::members(instance, "BlockDeviceMappings")) {
    const Json* ebs = json_object(mapping, "Ebs");
    auto id = ebs ? json_string(*ebs, "VolumeId") : std::nullopt;
    if (id && !id->empty()) v.ids.push_back(*id);
  }
  if (v.ids.empty()) return v;
  try {
    // The region's volumes, listed once for every stopped instance (and every rule that lists them).
    const auto volumes = kit::region_volumes(s);
    Json described = Json::array();
    for (const auto& id : v.ids) {
      const auto it = volumes->find(id);
      // A volume gone since the instance was listed: its size is unknown, so all are priced roughly.
      if (it == volumes->end()) return v;
      described.push_back(it->second);
    }
    v.described = std::move(described);
    for (const Json& vol : v.described) {
      const auto others = other_attachments(vol, instance_id);
      if (others.empty()) continue;
      const std::string id = json_string(vol, "VolumeId").value_or("");
      if (!v.shared_ids.insert(id).second) continue;
      std::string text = id + " (also attached to";
      for (const auto& other : others) text += " " + other;
      v.shared.push_back(text + ")");
    }
  } catch (const std::exception& e) {
    // Not fatal: the volumes are priced roughly (gp2, 20 GiB each), and the evidence says so.
    log::get(LOGGER)->warn("describe_volumes failed for {}; using fallback: {}", instance_id, e.what());
    // The instance is still reported (its money marked rough): nothing is left unjudged.
    s.absorb_failure("ec2:DescribeVolumes", e, 0);
    v.described = Json::array();
  }
  return v;
}

struct Money {
  std::optional<double> estimated, adjusted, cumulative;
};

Money price(const kit::Scan& s, const Volumes& volumes, std::size_t attached_volumes,
            const std::optional<Timestamp>& since, kit::PriceTrail& trail) {
  Money m;
  const auto* estimator = s.cost_estimator();
  if (!estimator) {
    if (attached_volumes > 0) {
      m.estimated =
          round_half_even(static_cast<double>(attached_volumes * DEFAULT_VOL_GB) * EBS_GP2_PER_GB, 2);
      trail.fallback("No cost estimator, so no pricing snapshot: priced at the built-in $" +
                     fixed_text(EBS_GP2_PER_GB, 2) + "/GB-month for " + std::to_string(DEFAULT_VOL_GB) +
                     " GiB per attached volume");
    }
    return m;
  }
  double total = 0.0;
  auto add = [&](const std::string& type, double gib) {
    auto monthly = estimator->estimate_monthly_waste("ec2_volume", s.region(), type, gib);
    if (monthly && *monthly != 0) total += *monthly;
    if (!monthly && gib >= 0)
      trail.unpriced(pricing::price_source::missing_price("ec2_volume", type, s.region()) +
                     ": such volumes are left out of the amount");
  };
  if (volumes.real()) {
    // The termination and the script's deletions remove each volume whole: its provisioned IOPS and
    // throughput stop billing with its storage.
    kit::VolumePricer pricer(s, trail);
    for (const Json& vol : volumes.described) {
      if (volumes.shared_ids.count(json_string(vol, "VolumeId").value_or(""))) continue;
      const std::string type = json_string(vol, "VolumeType").value_or(DEFAULT_VOLUME_TYPE);
      add(type, json_number(vol, "Size").value_or(DEFAULT_VOL_GB));
      total += pricer.provisioned_performance(type, json_int(vol, "Iops").value_or(0),
                                              json_int(vol, "Throughput").value_or(0));
    }
  } else {
    for (std::size_t i = 0; i < volumes.ids.size(); ++i) add(DEFAULT_VOLUME_TYPE, DEFAULT_VOL_GB);
  }
  if (total > 0) {
    m.estimated = round_half_even(total, 4);
    m.adjusted = estimator->apply_discount(*m.estimated);
    if (since)
      m.cumulative = pricing::decay::CostDecayCurveCalculator().calculate_cumulative_waste(
          *m.estimated, *since, s.scan_time());
  }
  return m;
}

// Evidence of the described volumes: their total size (a volume without "Size" counts 0) and their
// distinct types in order of appearance ("unknown" for a volume without one).
Json total_size(const Volumes& v) {
  long long total = 0;
  for (const Json& vol : v.described) total += json_int(vol, "Size").value_or(0);
  return total;
}
Json volume_types(const Volumes& v) {
  Json types = Json::array();
  for (const Json& vol : v.described) {
    std::string type = json_string(vol, "VolumeType").value_or("unknown");
    if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
  }
  return types;
}
// The Elastic IPs associated with the instance: the map's references that ride along with the
// termination (the address stays allocated; the script tells it, and releases it only when asked).
std::vector<std::string> elastic_ips(const kit::Usage& usage) {
  std::vector<std::string> ids;
  for (const auto& r : usage.references)
    if (r.outcome == references::Outcome::RIDES_ALONG && r.operation == "ec2:DescribeAddresses" &&
        std::find(ids.begin(), ids.end(), r.resource) == ids.end())
      ids.push_back(r.resource);
  return ids;
}

// Why the instance is not a low-risk removal.
std::string raised_reach_reason(const kit::Usage& usage) {
  std::vector<std::string> why;
  if (usage.owned()) why.emplace_back("a group, fleet, stack or request manages it");
  if (usage.blocked()) why.emplace_back("something still names it (drossmark findings names it under IN USE)");
  if (!usage.unread.empty()) why.emplace_back("what else names it could not be read");
  std::string text = "Stopped instance that is not safe to remove unnoticed: ";
  for (std::size_t i = 0; i < why.size(); ++i) text += (i ? "; " : "") + why[i];
  return text;
}

std::vector<ApiCallDescriptor> declared_calls() {
  std::vector<ApiCallDescriptor> calls = {
      ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
      ApiCallDescriptor("ec2", "describe_instances", "fixed", 1, "Paginated list of stopped instances"),
      ApiCallDescriptor("ec2", "describe_volumes", "fixed", 1,
                        "The region's volumes, listed once for every stopped instance (type and size)")};
  for (auto& call : kit::usage_calls({kit::ResourceType::INSTANCE})) calls.push_back(std::move(call));
  return calls;
}
}  // namespace

namespace {
// The EBS snapshot price of the region, per GB-month; none when the pricing snapshot has none.
std::optional<double> snapshot_price(const std::string& region) {
  try {
    return pricing::snapshot::shared_loader().get_price("ebs_snapshot", region);
  } catch (const std::exception& e) {
    log::get(LOGGER)->debug("No EBS snapshot price for the rollback image in {}: {}", region, e.what());
  }
  return std::nullopt;
}

std::optional<double> evidence_gb(const Json& evidence) {
  if (evidence.is_object())
    if (auto it = evidence.find("total_volume_gb"); it != evidence.end() && it->is_number())
      return it->get<double>();
  return std::nullopt;
}

// What the image kept for rollback costs: a snapshot of every volume, billed per GB-month until the
// image is deregistered and its snapshots deleted. Its size is at most the volumes' (snapshots are
// incremental), so the amount is an upper bound.
std::optional<double> rollback_image_monthly(const Json& evidence, const std::string& region) {
  const auto gb = evidence_gb(evidence);
  if (!gb) return std::nullopt;
  const auto price = snapshot_price(region);
  if (!price) return std::nullopt;
  return round_half_even(*gb * *price, 2);
}

std::string image_snapshot_cost_line(const Finding& finding, const std::string& region) {
  const auto price = snapshot_price(finding.region);
  const auto gb = evidence_gb(finding.evidence);
  const std::string keep = " until it is deregistered and its snapshots deleted";
  if (!price) return "# The image kept for rollback stores snapshots of the volumes; they bill" + keep;
  const std::string rate = "$" + fixed_text(*price, 4) + " per GB-month in " + region;
  if (!gb) return "# The image kept for rollback stores snapshots of the volumes, billed at " + rate + keep;
  return "# The image kept for rollback stores snapshots of up to " +
         kit::evidence_text(finding.evidence, "total_volume_gb") + " GiB: up to $" +
         fixed_text(*rollback_image_monthly(finding.evidence, finding.region), 2) + " per month (" + rate +
         ")" + keep;
}
}  // namespace

IdleEC2Instance::IdleEC2Instance()
    : BaseRule({
          .rule_id = "AWS-EC2-001",
          .resource_type = "ec2:instance",
          .category = kit::Category::IDLE,
          .cloud = kit::Cloud::AWS,
          .required_permissions = providers::aws::access_grants::rule_permissions("AWS-EC2-001"),
          .api_calls = declared_calls(),
      }) {}

std::vector<Finding> IdleEC2Instance::scan(aws::Session& session, const std::string& region,
                                           const std::string& tenant_id, ScanOptions options) const {
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  const double idle_days = s.threshold("idle_days", DEFAULT_IDLE_DAYS);
  if (const auto* limit = threshold_limits::find(rule_id(), "idle_days");
      limit && !threshold_limits::accepts(*limit, idle_days))
    throw std::invalid_argument("AWS-EC2-001 threshold idle_days must be " + limit->accepted + ", got " +
                                float_text(idle_days));
  auto ec2 = s.client("ec2");
  s.account_id_from_sts();

  std::vector<Finding> findings;
  const Json stopped = {{"Filters", {{{"Name", "instance-state-name"}, {"Values", {"stopped"}}}}}};
  for (const Json& page : ec2->paginate_all("DescribeInstances", stopped)) {
    for (const Json& reservation : kit::members(page, "Reservations")) {
      for (const Json& instance : kit::members(reservation, "Instances")) try {
        const std::string instance_id = kit::required_text(instance, "InstanceId", "DescribeInstances");
        const TagMap tags = kit::tags_of(instance);
        if (s.skip(instance_id, tags, kit::Parking::Honoured)) continue;

        const auto since = idle_since(instance);
        const double days_stopped = since ? s.scan_time().days_since(*since) : 0.0;
        if (days_stopped < idle_days) continue;

        const bool has_owner = kit::has_owner_tag(tags);
        const Confidence confidence = ConfidenceEngine().evaluate({
            {.name = "days_stopped",
             .value = days_stopped,
             .weight = 0.6,
             .score = std::min(1.0, days_stopped / (idle_days * 2))},
            has_owner
                ? ConfidenceSignal{.name = "has_owner", .value = false, .weight = 0.4, .score = 0.3}
                : ConfidenceSignal{.name = "untagged_owner", .value = true, .weight = 0.4, .score = 1.0},
        });

        const std::size_t attached = kit::members(instance, "BlockDeviceMappings").size();
        const Volumes volumes = read_volumes(s, instance, instance_id);
        kit::PriceTrail price_trail;
        const Money money = price(s, volumes, attached, since, price_trail);

        Json evidence = {
            {"instance_type", json_string(instance, "InstanceType").value_or("unknown")},
            {"state", "stopped"},
            {"days_stopped", round_half_even(days_stopped, 1)},
            {"stopped_since", since ? Json(since->isoformat()) : Json(nullptr)},
            {"attached_volumes", static_cast<long long>(attached)},
            {"total_volume_gb", volumes.real() ? total_size(volumes) : Json(nullptr)},
            {"volume_types", volumes.real() ? volume_types(volumes) : Json(nullptr)},
            {"lookback_days", number_json(idle_days * 2)},
            {"idle_days_threshold", number_json(idle_days)},
            {"impact_reach_reason", IMPACT_REACH_REASON},
            {"cost_estimate_quality", volumes.real() ? "approximate" : "rough"},
            // What the instance still costs is these volumes: cost-and-usage repricing reads their
            // rows, not the instance's own (which hold only the hours it ran before it stopped). A
            // Multi-Attach volume another instance keeps is not freed by the proposal: not listed.
            {"volume_ids", volumes.freed_ids()},
        };
        if (!volumes.shared.empty()) evidence["volumes_still_billing"] = volumes.shared;
        // The image the proposal keeps for rollback bills beside the saving: said with it.
        if (const auto image = rollback_image_monthly(evidence, s.region()))
          evidence["rollback_image_monthly_usd"] = *image;
        price_trail.mark(evidence);
        // What would break, or undo the termination: a group that replaces the instance, routes, target
        // groups and schedules that still name it. Low risk only when the map read every source that
        // could name it and none needs it; an Elastic IP rides along (the script tells it).
        const auto recorded = kit::recorded_manager(instance, tags);
        const kit::Usage usage = kit::instance_usage(s, instance, recorded);
        const BlastRadiusLevel reach = kit::reach(usage, BlastRadiusLevel::LOW);
        kit::mark_instance_manager(evidence, kit::manager_of(recorded, usage));
        if (const auto eips = elastic_ips(usage); !eips.empty()) evidence["elastic_ip_allocation_ids"] = eips;
        kit::mark_usage(evidence, usage);
        if (reach != BlastRadiusLevel::LOW) evidence["impact_reach_reason"] = raised_reach_reason(usage);
        // Last, as the exemption mark always is.
        s.mark_expired_exemption(evidence, tags);

        findings.push_back(s.finding({
            .resource_id = instance_id,
            .confidence = confidence,
            .evidence = std::move(evidence),
            .tags = tags,
            .impact_reach = reach,
            .ownership_signal = has_owner ? OwnershipSignal::OWNED : OwnershipSignal::UNOWNED,
            .estimated_monthly_waste_usd = money.estimated,
            .cumulative_waste_usd = money.cumulative,
            .adjusted_monthly_waste_usd = money.adjusted,
        }));
      } catch (...) {
        s.skip_item("ec2:DescribeInstances", instance, "InstanceId");
      }
    }
  }
  return findings;
}

namespace {
// The texts of a list evidence entry, each as the script places it.
std::vector<kit::PlacedArg> listed_args(const Json& evidence, const char* key) {
  std::vector<kit::PlacedArg> out;
  if (!evidence.is_object() || !evidence.contains(key) || !evidence[key].is_array()) return out;
  for (const Json& v : evidence[key])
    if (v.is_string()) out.push_back(kit::place_shell_arg(v.get<std::string>()));
  return out;
}
}  // namespace

namespace {
// The saving leaves the rollback image billing: its cost is said with the risk.
std::string risk_summary(const Finding& finding) {
  std::string text = "Application downtime; create AMI before termination";
  if (const auto image = rollback_image_monthly(finding.evidence, finding.region))
    text += "; the image kept for rollback bills up to $" + fixed_text(*image, 2) +
            " a month until it is deregistered and its snapshots deleted";
  return text;
}
}  // namespace

Remediation IdleEC2Instance::generate_remediation(const Finding& finding) const {
  const auto id = kit::place_shell_arg(finding.resource_id);
  const auto region = kit::place_shell_arg(finding.region);
  const std::string& rule = rule_id();
  // "?" when the evidence has no (usable) day count.
  std::string days = kit::sanitize_shell_arg(kit::evidence_text(finding.evidence, "days_stopped"));
  if (days.empty()) days = "?";
  const std::string in_region = " --region " + region.text;
  const std::string ids = " --instance-ids " + id.text + in_region;
  // One name for the image in script and workflow, with the time so that a second run does not
  // collide with the image of the first.
  const std::string image_name = "drossmark-backup-" + id.sanitized;
  const auto guard = kit::account_guard(finding.account_id, finding.region);

  // The checks before anything changes, run by the script and by the workflow alike: the instance is
  // still stopped, its owner has not protected it from termination, and no Auto Scaling group has taken
  // it in since the scan.
  std::vector<std::string> checks = {
      "STATE=$(aws ec2 describe-instances" + ids +
          " --query 'Reservations[0].Instances[0].State.Name' --output text)",
      "if [ \"$STATE\" != \"stopped\" ]; then",
      "  echo \"Instance " + id.sanitized + " is $STATE, not stopped. Aborting.\"",
      "  exit 1",
      "fi",
      "PROTECTED=$(aws ec2 describe-instance-attribute --instance-id " + id.text +
          " --attribute disableApiTermination" + in_region +
          " --query 'DisableApiTermination.Value' --output text)",
      "if [ \"$PROTECTED\" = \"True\" ]; then",
      "  echo \"Instance " + id.sanitized +
          " has termination protection: its owner means to keep it. Nothing was changed.\" >&2",
      "  exit 1",
      "fi",
  };
  for (auto& line : kit::not_in_auto_scaling_group_lines(id, region)) checks.push_back(std::move(line));
  for (auto& line :
       kit::tag_recheck_lines(kit::OwnTags::EC2, id.text, region.text, "Instance " + id.sanitized, finding))
    checks.push_back(std::move(line));
  // Volumes whose DeleteOnTermination is false (on AWS every data volume attached after launch) survive
  // the termination and would keep billing as "available": the amount counts every volume, so the
  // script removes those too, each only once a snapshot of it is kept and only when nothing else has it
  // attached. Read when the script runs: the mapping may have changed since the scan.
  const std::vector<std::string> kept_volumes = {
      "KEPT=$(aws ec2 describe-instances" + ids +
          " --query "
          "\"Reservations[0].Instances[0].BlockDeviceMappings[?Ebs.DeleteOnTermination==\\`false\\`]"
          ".Ebs.VolumeId\" --output text)",
      "if [ \"$KEPT\" = \"None\" ]; then KEPT=\"\"; fi",
  };
  const std::vector<std::string> action = {
      "AMI_ID=$(aws ec2 create-image --instance-id " + id.text + " --name \"" + image_name +
          "-$(date -u +%Y%m%dT%H%M%SZ)\"" + in_region + " --query ImageId --output text)",
      "echo \"Waiting for image $AMI_ID...\"",
      "aws ec2 wait image-available --image-ids \"$AMI_ID\"" + in_region,
      "# A volume that survives termination is deleted only once a snapshot of it is kept: the image's",
      "# own, else one taken here",
      "for VOL in $KEPT; do",
      "  DEVICE=$(aws ec2 describe-instances" + ids +
          " --query \"Reservations[0].Instances[0].BlockDeviceMappings[?Ebs.VolumeId=='$VOL'].DeviceName | "
          "[0]\""
          " --output text)",
      "  SNAP=$(aws ec2 describe-images --image-ids \"$AMI_ID\"" + in_region +
          " --query \"Images[0].BlockDeviceMappings[?DeviceName=='$DEVICE'].Ebs.SnapshotId | [0]\" --output "
          "text)",
      "  if [ -z \"$SNAP\" ] || [ \"$SNAP\" = \"None\" ]; then",
      "    SNAP=$(aws ec2 create-snapshot --volume-id \"$VOL\" --description \"" + image_name + " $VOL\"" +
          in_region + " --query SnapshotId --output text)",
      "    aws ec2 wait snapshot-completed --snapshot-ids \"$SNAP\"" + in_region,
      "  fi",
      "  echo \"Volume $VOL: snapshot $SNAP kept for rollback\"",
      "done",
      "",
      "aws ec2 terminate-instances" + ids,
      "aws ec2 wait instance-terminated" + ids,
      "echo \"Terminated " + id.sanitized + " (image $AMI_ID kept for rollback)\"",
      "for VOL in $KEPT; do",
      "  VOL_STATE=$(aws ec2 describe-volumes --volume-ids \"$VOL\"" + in_region +
          " --query 'Volumes[0].State' --output text)",
      "  if [ \"$VOL_STATE\" != \"available\" ]; then",
      "    echo \"Volume $VOL is $VOL_STATE (attached elsewhere): left as it is, and it keeps billing.\" >&2",
      "    continue",
      "  fi",
      "  aws ec2 delete-volume --volume-id \"$VOL\"" + in_region,
      "  echo \"Deleted volume $VOL (snapshot kept for rollback)\"",
      "done",
  };

  std::vector<std::string> script = {"#!/bin/bash", kit::header_line(rule, id.sanitized), "set -euo pipefail",
                                     guard.value_or(""), ""};
  script.insert(script.end(), checks.begin(), checks.end());
  script.emplace_back("");
  script.emplace_back("# Volumes whose DeleteOnTermination is false survive termination: deleted after it");
  script.insert(script.end(), kept_volumes.begin(), kept_volumes.end());
  script.insert(script.end(), {
                                  "if [ -n \"$KEPT\" ]; then",
                                  "  echo \"These volumes survive termination; each is deleted after it, "
                                  "once a snapshot of it is kept: "
                                  "$KEPT\"",
                                  "fi",
                                  image_snapshot_cost_line(finding, region.sanitized),
                              });
  script.insert(script.end(), {"", kit::confirm_or_stop("Terminate instance " + id.sanitized + "?"), "",
                                "# The rollback relaunches from this image: it must exist before the instance "
                                "is terminated"});
  script.insert(script.end(), action.begin(), action.end());
  // An Elastic IP associated with the instance stays allocated after the termination, and its public
  // IPv4 address keeps billing: the script names it and leaves it allocated. Releasing it is the
  // operator's own step: a released address is gone, with every allowlist and DNS record that names it.
  std::vector<std::string> eip_notes;
  for (const auto& alloc : listed_args(finding.evidence, "elastic_ip_allocation_ids")) {
    const std::string note = "Elastic IP " + alloc.sanitized + (alloc.executable() ? "" : " (as cleaned)") + " of " +
                             id.sanitized + " stays allocated (and billed) until released.";
    eip_notes.push_back("echo \"" + note + "\"");
    script.insert(script.end(), {"", "echo \"" + note + "\""});
  }

  std::vector<std::string> commands = checks;
  commands.insert(commands.end(), kept_volumes.begin(), kept_volumes.end());
  commands.insert(commands.end(), action.begin(), action.end());
  commands.insert(commands.end(), eip_notes.begin(), eip_notes.end());
  Remediation remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = kit::lines(script),
      .terraform = kit::terraform_removal_compact(rule, id.sanitized,
                                                  "aws_instance.idle_" + kit::terraform_label(id.sanitized)),
      .openops = kit::lines(kit::approved_action_workflow(
          "remediate-" + id.sanitized,
          {"      message: \"Idle EC2 " + id.sanitized + " stopped " + days + " days\""},
          kit::checked_action(guard, commands))),
      .preconditions = {"Instance is still in stopped state",
                        "No attached volumes contain irreplaceable data"},
      .estimated_effort_minutes = 30,
      .rollback_steps = {"Create AMI from instance before termination", "Relaunch instance from AMI backup",
                         "Recreate each deleted data volume from the snapshot the script names "
                         "(aws ec2 create-volume --snapshot-id)"},
      // The instance comes back from the image taken before termination.
      .reversible = true,
      .risk_summary = risk_summary(finding),
  };

  // Something that replaces the instance, still names it, or may: advice, no command.
  auto [proposal, withheld] =
      kit::instance_proposal(std::move(remediation), rule, id.sanitized, finding.evidence, kit::ManagedChange::Removal);
  remediation = std::move(proposal);
  if (withheld) {
    remediation.preconditions.insert(remediation.preconditions.begin(),
                                     "Nothing manages, names or may name the instance (see the advice)");
    remediation.risk_summary =
        "Advisory only: something manages or names this instance, or may, so no command is proposed";
    return remediation;
  }
  remediation = kit::withhold_commands_unless_account_known(std::move(remediation), rule, finding.account_id);
  return kit::withhold_commands_unless_executable(std::move(remediation), rule, {&id, &region});
}

BlastRadiusLevel IdleEC2Instance::assess_impact_reach(aws::Session&, const Json& resource,
                                                      const std::string&) const {
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  return BlastRadiusLevel::LOW;
}

}  // namespace drossmark::rules::idle::idle_instance
