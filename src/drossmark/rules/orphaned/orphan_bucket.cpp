#include "drossmark/rules/orphaned/orphan_bucket.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "drossmark/core/confidence.hpp"
#include "drossmark/core/impact_reach.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/kit/tag_recheck.hpp"
#include "drossmark/rules/kit/account_bound_proposal.hpp"
#include "drossmark/rules/kit/account_guard.hpp"
#include "drossmark/rules/kit/approval_workflow.hpp"
#include "drossmark/rules/kit/bucket_lookups.hpp"
#include "drossmark/rules/kit/removal_proposal.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::orphaned::orphan_bucket {
namespace {
using core::confidence::ConfidenceEngine;
using core::confidence::ConfidenceSignal;
using core::impact_reach::BlastRadiusAssessor;
using core::impact_reach::DependencyContext;
using core::rehearsal::ApiCallDescriptor;
using kit::TagMap;

const char* LOGGER = "drossmark.rules.orphaned.orphan_bucket";
constexpr int LOOKBACK_DAYS = 60;
const std::vector<std::string> OWNER_TAG_KEYS = {"Owner", "owner",       "Team",
                                                 "team",  "Environment", "environment"};
constexpr const char* REASON_NOTIFICATIONS = "Bucket has event notifications configured (SNS/SQS/Lambda)";
constexpr const char* REASON_NONE = "No downstream dependencies detected";
constexpr const char* REASON_USED = "Other resources use this bucket (drossmark findings names them under IN USE)";
constexpr const char* REASON_UNREAD =
    "Not every place that can use this bucket could be read (see dependency_checks_unread); treat as in use";
constexpr const char* REASON_NOTIFICATIONS_UNCHECKED =
    "Event notifications could not be checked (GetBucketNotificationConfiguration failed); treat as "
    "configured";

enum class Lifecycle { None, Configured, Unknown };

Lifecycle lifecycle_of(const std::string& bucket, const kit::Scan& s) {
  try {
    kit::bucket_read(s, "GetBucketLifecycleConfiguration", bucket);
    return Lifecycle::Configured;
  } catch (const aws::Error& e) {
    const auto* service = dynamic_cast<const aws::ServiceError*>(&e);
    if (service && service->code() == "NoSuchLifecycleConfiguration") return Lifecycle::None;
    log::get(LOGGER)->debug("Lifecycle check error for {}", bucket);
    s.absorb_resource_failure("s3:GetBucketLifecycleConfiguration", bucket, e, 1);
    return Lifecycle::Unknown;
  }
}

// A bucket's listings made ahead (read_ahead), each as answered or as it failed.
struct BucketAhead {
  kit::CallAhead objects;
  kit::CallAhead versions;
};

// The first of the bucket's current objects, and of its object versions and delete markers.
Json objects_read(aws::Client& s3, const std::string& bucket) {
  return s3.call("ListObjectsV2", {{"Bucket", bucket}, {"MaxKeys", 1}});
}
Json versions_read(aws::Client& s3, const std::string& bucket) {
  return s3.call("ListObjectVersions", {{"Bucket", bucket}, {"MaxKeys", 1}});
}
bool no_objects(const Json& objects) {
  return json_int(objects, "KeyCount").value_or(0) == 0;
}
bool no_versions(const Json& versions) {
  return kit::members(versions, "Versions").empty() && kit::members(versions, "DeleteMarkers").empty();
}

// Whether the bucket holds nothing at all: no current object, and no object version or delete marker
// (a versioned bucket whose current objects are gone still stores, and bills, its noncurrent
// versions). None when either listing failed.
std::optional<bool> is_empty(aws::Client& s3, const std::string& bucket, const kit::Scan& s,
                             const BucketAhead& ahead) {
  try {
    if (!no_objects(ahead.objects.take([&] { return objects_read(s3, bucket); }))) return false;
  } catch (const aws::Error& e) {
    log::get(LOGGER)->debug("Cannot list objects in {}, skipping", bucket);
    s.absorb_resource_failure("s3:ListObjectsV2", bucket, e, 1);
    return std::nullopt;
  }
  try {
    return no_versions(ahead.versions.take([&] { return versions_read(s3, bucket); }));
  } catch (const aws::Error& e) {
    log::get(LOGGER)->debug("Cannot list object versions in {}, skipping", bucket);
    s.absorb_resource_failure("s3:ListObjectVersions", bucket, e, 1);
    return std::nullopt;
  }
}

// A creation time as S3 lists it; one without a UTC offset is UTC.
Timestamp creation_time(const Json& bucket) {
  Timestamp created = Timestamp::parse_iso(kit::required_text(bucket, "CreationDate", "ListBuckets"));
  return created.aware() ? created : created.with_offset(0);
}

// Whether a notification configuration sends events to topics, queues or functions.
bool sends_notifications(const Json& configuration) {
  for (const char* kind : {"TopicConfigurations", "QueueConfigurations", "LambdaFunctionConfigurations"}) {
    const Json* list = json_array(configuration, kind);
    if (list && !list->empty()) return true;
  }
  return false;
}

// Whether the bucket sends event notifications (the scan's shared read); none after recording the
// failure when the configuration could not be read.
std::optional<bool> has_event_notifications(const std::string& bucket, const kit::Scan& s) {
  try {
    return sends_notifications(kit::bucket_read(s, "GetBucketNotificationConfiguration", bucket));
  } catch (const aws::Error& e) {
    log::get(LOGGER)->debug("Notification check error for {}: {}", bucket, e.what());
    s.absorb_resource_failure("s3:GetBucketNotificationConfiguration", bucket, e, 1);
    return std::nullopt;
  }
}

// A bucket's reads ahead, the walk's own in its order and under its conditions, for a listed bucket of
// the scanned region: its region, its listings, for an empty one its lifecycle, and for an empty one
// without a lifecycle that its listed tags leave in, every read its verdict takes but the reference map's:
// its own tags, its notifications and its own configuration (reads shared with other rules, whose answer
// or failure the walk meets). Nothing recorded; an answer the walk cannot read stops the reads ahead,
// keeping those made.
void read_ahead(const kit::Scan& s, aws::Client& s3, const Json& listed, BucketAhead& ahead) {
  const std::string name = kit::required_text(listed, "Name", "ListBuckets");
  if (s.is_scan_store(name) || kit::listed_bucket_region(s, listed) != s.region()) return;
  try {
    const Json* objects = ahead.objects.make([&] { return objects_read(s3, name); });
    if (!objects || !no_objects(*objects)) return;
    const Json* versions = ahead.versions.make([&] { return versions_read(s3, name); });
    if (!versions || !no_versions(*versions)) return;
    try {
      kit::bucket_read(s, "GetBucketLifecycleConfiguration", name);
      return;  // a lifecycle: not judged further
    } catch (const aws::ServiceError& e) {
      if (e.code() != "NoSuchLifecycleConfiguration") return;
    }
    if (kit::kept_out(s, kit::bucket_tags(s, name))) return;
    try {
      kit::own_tags(s, kit::OwnTags::BUCKET, name);
    } catch (const std::exception&) {
    }
    try {
      kit::bucket_read(s, "GetBucketNotificationConfiguration", name);
    } catch (const std::exception&) {
    }
    kit::read_bucket_usage_ahead(s, name);
  } catch (const std::exception&) {
    // Kept with the read, or met again by the walk: the walk records it.
  }
}
}  // namespace

OrphanedS3Bucket::OrphanedS3Bucket()
    : BaseRule({
          .rule_id = "AWS-S3-001",
          .resource_type = "s3:bucket",
          .category = kit::Category::ORPHANED,
          .cloud = kit::Cloud::AWS,
          .required_permissions = providers::aws::access_grants::rule_permissions("AWS-S3-001"),
          .api_calls =
              kit::with_calls({ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1),
               ApiCallDescriptor("s3", "list_buckets", "fixed", 1),
               kit::bucket_location_call(),
               ApiCallDescriptor("s3", "list_objects_v2", "per_resource_conditional", 1,
                                 "1 call per in-region bucket to check emptiness"),
               ApiCallDescriptor("s3", "list_object_versions", "per_resource_conditional", 1,
                                 "1 call per bucket without current objects: versions count too"),
               ApiCallDescriptor("s3", "get_bucket_lifecycle_configuration", "per_resource_conditional", 1,
                                 "1 call per empty in-region bucket"),
               kit::tag_listing_call("buckets"),
               ApiCallDescriptor("s3", "get_bucket_notification_configuration", "per_resource_conditional", 1,
                                 "1 call per candidate bucket to assess blast radius")}, kit::bucket_usage_calls()),
      }) {}

std::vector<Finding> OrphanedS3Bucket::scan(aws::Session& session, const std::string& region,
                                            const std::string& tenant_id, ScanOptions options) const {
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  auto s3 = s.client("s3");
  s.account_id_from_sts();

  struct Candidate {
    std::string name;
    Timestamp created;
    TagMap tags;
  };
  std::vector<Candidate> candidates;
  const std::vector<Json> listing = kit::account_buckets(s);
  std::vector<kit::ItemRead> per_bucket = {{"s3", "ListObjectsV2"},
                                           {"s3", "ListObjectVersions"},
                                           {"s3", "GetBucketLifecycleConfiguration"},
                                           {"s3", "GetBucketTagging"},
                                           {"s3", "GetBucketNotificationConfiguration"}};
  for (const auto& read : kit::bucket_usage_reads()) per_bucket.push_back(read);
  kit::ItemReads item_reads(s, per_bucket, listing.size());
  // The buckets' regions, listings and an empty one's own reads are read side by side; the walk judges
  // each in listing order.
  kit::walk_with_reads_ahead<BucketAhead>(
      listing.size(), kit::BUCKET_READS_AT_ONCE,
      [&](std::size_t i, BucketAhead& ahead) {
        const auto turn = item_reads.item();  // counted off as the bucket's reads ahead end
        read_ahead(s, *s3, listing[i], ahead);
      },
      [&](std::size_t i, BucketAhead& ahead) {
        const Json& bucket = listing[i];
        try {
          const std::string name = kit::required_text(bucket, "Name", "ListBuckets");
          if (s.is_scan_store(name)) return;
          const Timestamp created = creation_time(bucket);

          // Every region's scan lists every bucket; each bucket is examined by its own region's scan only.
          const auto location = kit::bucket_region_recorded(s, bucket);
          if (!location) log::get(LOGGER)->debug("Cannot get location for {}, skipping", name);
          if (location != region) return;

          if (is_empty(*s3, name, s, ahead) != true) return;  // holds something, or unknown: never waste
          // A lifecycle that could not be read may well exist: an unknown is not evidence of neglect.
          if (lifecycle_of(name, s) != Lifecycle::None) return;
          // Tags that could not be read leave the exemption and parking unknown: not judged.
          auto tags = kit::bucket_tags_recorded(s, name);
          if (!tags) {
            log::get(LOGGER)->debug("Tag check error for {}", name);
            return;
          }
          if (s.skip(name, *tags, kit::Parking::Honoured)) return;
          // The listing's tags can lag behind a tag change: the bucket's own decide before it is proposed.
          auto own_tags = kit::confirmed_tags(s, kit::OwnTags::BUCKET, name, *tags, kit::Parking::Honoured);
          if (!own_tags) return;
          candidates.push_back({name, created, std::move(*own_tags)});
        } catch (...) {
          s.skip_item("s3:ListBuckets", bucket, "Name");
        }
      });
  if (candidates.empty()) return {};

  std::vector<Finding> findings;
  for (const Candidate& bucket : candidates) {
    const Candidate* c = &bucket;
    const bool has_owner = kit::has_owner_tag(c->tags, OWNER_TAG_KEYS);
    const double age_days = s.scan_time().days_since(c->created);
    std::vector<ConfidenceSignal> signals = {
        {.name = "is_empty", .value = true, .weight = 0.3, .score = 1.0},
        {.name = "no_lifecycle", .value = true, .weight = 0.2, .score = 1.0},
    };
    if (!has_owner) signals.push_back({.name = "untagged", .value = true, .weight = 0.2, .score = 1.0});
    signals.push_back(
        {.name = "age_days", .value = age_days, .weight = 0.3, .score = std::min(1.0, age_days / 60.0)});
    const auto confidence = ConfidenceEngine().evaluate(signals);

    const auto notifications = has_event_notifications(c->name, s);
    // What names the bucket: the account's services (through the reference map) and its own policy, ACL
    // and website configuration. Anything that could not be checked counts as a dependency: never LOW.
    const kit::Usage usage = kit::bucket_usage(s, kit::bucket_candidate(s, c->name));
    std::vector<std::string> reasons;
    if (notifications == true) reasons.emplace_back(REASON_NOTIFICATIONS);
    if (!notifications) reasons.emplace_back(REASON_NOTIFICATIONS_UNCHECKED);
    if (usage.verdict() == references::Verdict::USED) reasons.emplace_back(REASON_USED);
    if (!usage.unread.empty()) reasons.emplace_back(REASON_UNREAD);
    std::string reason;
    for (const auto& r : reasons) reason += (reason.empty() ? "" : "; ") + r;
    const BlastRadiusLevel reach = kit::reach(usage, notifications == false ? BlastRadiusLevel::LOW : BlastRadiusLevel::MEDIUM);

    Json evidence = {
        {"is_empty", true},
        {"has_lifecycle", false},
        {"is_untagged", !has_owner},
        {"days_since_creation", round_half_even(age_days, 1)},
        {"create_time", c->created.isoformat()},
        {"lookback_days", LOOKBACK_DAYS},
        {"impact_reach_reason", reasons.empty() ? std::string(REASON_NONE) : reason},
        {"cost_estimate_quality", "exact"},
    };
    if (!notifications)
      evidence["unchecked_dependencies"] =
          Json::array({"event notifications (s3:GetBucketNotificationConfiguration failed)"});
    kit::mark_usage(evidence, usage);
    s.mark_expired_exemption(evidence, c->tags);

    findings.push_back(s.finding({
        .resource_id = c->name,
        .confidence = confidence,
        .evidence = std::move(evidence),
        .tags = c->tags,
        .impact_reach = reach,
        .ownership_signal = has_owner ? kit::OwnershipSignal::OWNED : kit::OwnershipSignal::UNOWNED,
        .estimated_monthly_waste_usd = 0.0,
        .adjusted_monthly_waste_usd = s.adjusted_waste(0.0),
    }));
  }
  return findings;
}

Remediation OrphanedS3Bucket::generate_remediation(const Finding& finding) const {
  const auto bucket = kit::place_shell_arg(finding.resource_id);
  const auto region = kit::place_shell_arg(finding.region);
  const std::string& rule = rule_id();
  // Every call names the bucket's expected owner (the finding's account): a bucket of the same name in
  // another account is never read or removed.
  const std::string owner = " --expected-bucket-owner " + kit::place_shell_arg(finding.account_id).text;
  const std::string remove =
      "aws s3api delete-bucket --bucket " + bucket.text + " --region " + region.text + owner;
  const std::string where = "--bucket \"" + bucket.sanitized + "\" --region " + region.text + owner;

  const auto guard = kit::account_guard(finding.account_id, finding.region);
  std::vector<std::string> checks = {
      // One listing call each, never paginated: with --no-paginate the answer carries KeyCount (the
      // CLI's own paging would drop it and print None). A failed listing stops the script (set -e).
      "# Check for objects, object versions and delete markers: a versioned bucket keeps (and bills) its",
      "# noncurrent versions after its current objects are gone, and its deletion fails on them",
      "COUNT=$(aws s3api list-objects-v2 " + where +
          " --no-paginate --max-keys 1 --query 'KeyCount' --output text)",
      "if [ \"$COUNT\" != \"0\" ]; then",
      "  echo \"Bucket " + bucket.sanitized + " is no longer empty. Aborting.\"",
      "  exit 1",
      "fi",
      "VERSIONS=$(aws s3api list-object-versions " + where +
          " --no-paginate --max-keys 1 --query 'length([Versions || `[]`, DeleteMarkers || `[]`][])' "
          "--output text)",
      "if [ \"$VERSIONS\" != \"0\" ]; then",
      "  echo \"WARNING: Bucket " + bucket.sanitized + " still holds object versions or delete markers.\"",
      "  echo \"Delete all object versions first, then re-run this script.\"",
      "  exit 1",
      "fi",
  };
  const auto kept =
      kit::tag_recheck_lines(kit::OwnTags::BUCKET, bucket.text, region.text, "Bucket " + bucket.sanitized, finding);
  checks.insert(checks.end(), kept.begin(), kept.end());
  std::vector<std::string> script = {"#!/bin/bash", kit::remediation_header_line(rule), "# Bucket: " + bucket.sanitized,
                                     "set -euo pipefail", guard.value_or(""), ""};
  script.insert(script.end(), checks.begin(), checks.end());
  kit::append(script, {"", kit::confirm_or_stop("Delete bucket " + bucket.sanitized + "?"), "", remove,
                       "echo \"Deleted bucket " + bucket.sanitized + "\""});
  // The workflow runs the script's checks before the removal, not the bare command.
  std::vector<std::string> action = checks;
  action.push_back(remove);

  Remediation remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = kit::lines(script),
      .terraform = kit::terraform_removal_compact(
          rule, bucket.sanitized, "aws_s3_bucket.orphaned_" + kit::terraform_identifier(bucket.sanitized)),
      .openops = kit::lines(kit::approved_action_workflow(
          "remediate-" + bucket.sanitized, {"      message: \"Orphaned S3 bucket " + bucket.sanitized + "\""},
          kit::checked_action(guard, action))),
      .preconditions = {"Bucket is empty",
                        "Bucket versioning is disabled, or all object versions have been deleted",
                        "Bucket has no event notifications"},
      .estimated_effort_minutes = 10,
      .rollback_steps = {"Not reversible by this account alone: once deleted, the bucket's name is free for "
                         "any account to take; a new bucket under it, if still free, starts empty and "
                         "unconfigured"},
      .reversible = false,
      .risk_summary = "Bucket name may be claimed by another account after deletion",
  };
  if (!kit::usage_from_evidence(finding.evidence).allows_commands()) {
    // Something names the bucket, or a place that could was not read: removing it could break what
    // uses it (and free its name for anyone to claim). Advice only.
    remediation = kit::apply_usage(std::move(remediation), rule, bucket.sanitized, finding.evidence);
    remediation.preconditions.emplace_back("Remove or repoint every resource that uses this bucket");
    remediation.risk_summary =
        "Advisory only: removing this bucket could break the resources that use it, and its name may be "
        "claimed by another account after deletion";
    return remediation;
  }
  remediation = kit::withhold_commands_unless_executable(std::move(remediation), rule, {&bucket, &region});
  return kit::withhold_commands_unless_account_known(std::move(remediation), rule, finding.account_id);
}

BlastRadiusLevel OrphanedS3Bucket::assess_impact_reach(aws::Session& session, const Json& resource,
                                                       const std::string& region) const {
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  const std::string name = json_string(resource, "Name").value_or("");
  std::optional<bool> notifications;
  try {
    notifications = sends_notifications(
        session.client("s3", region)->call("GetBucketNotificationConfiguration", {{"Bucket", name}}));
  } catch (const aws::Error& e) {
    log::get(LOGGER)->debug("Notification check error for {}: {}", name, e.what());
  }
  // Unread notifications are no proof that nothing listens: rated as configured.
  DependencyContext context{.has_event_notifications = notifications.value_or(true)};
  return BlastRadiusAssessor().assess(context);
}

}  // namespace drossmark::rules::orphaned::orphan_bucket
