#include "drossmark/rules/orphaned/orphan_bucket.hpp"

#include <algorithm>
#include <stdexcept>

#include "drossmark/core/confidence.hpp"
#include "drossmark/core/impact_reach.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/rules/kit.hpp"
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

// The bucket's region: "LocationConstraint", or us-east-1 when it is absent, null or empty.
std::string bucket_region(const Json& answer) {
  std::string constraint = json_string(answer, "LocationConstraint").value_or("");
  return constraint.empty() ? "us-east-1" : constraint;
}

enum class Lifecycle { None, Configured, Unknown };

Lifecycle lifecycle_of(aws::Client& s3, const std::string& bucket) {
  try {
    s3.call("GetBucketLifecycleConfiguration", {{"Bucket", bucket}});
    return Lifecycle::Configured;
  } catch (const aws::ServiceError& e) {
    if (e.code() == "NoSuchLifecycleConfiguration") return Lifecycle::None;
    log::get(LOGGER)->debug("Lifecycle check error for {}", bucket);
    return Lifecycle::Unknown;
  }
}

TagMap bucket_tags(aws::Client& s3, const std::string& bucket) {
  try {
    Json out = s3.call("GetBucketTagging", {{"Bucket", bucket}});
    return kit::tags_from_list(kit::members(out, "TagSet"), kit::MissingTagField::Empty);
  } catch (const aws::ServiceError& e) {
    if (e.code() != "NoSuchTagSet") log::get(LOGGER)->debug("Tag check error for {}", bucket);
    return {};
  }
}

// A creation time as S3 lists it; one without a UTC offset is UTC.
Timestamp creation_time(const Json& bucket) {
  Timestamp created = Timestamp::parse_iso(kit::required_text(bucket, "CreationDate", "ListBuckets"));
  return created.aware() ? created : created.with_offset(0);
}
}  // namespace

OrphanedS3Bucket::OrphanedS3Bucket()
    : BaseRule({
          .rule_id = "AWS-S3-001",
          .resource_type = "s3:bucket",
          .category = kit::Category::ORPHANED,
          .cloud = kit::Cloud::AWS,
          .required_permissions = providers::aws::access_grants::rule_permissions("AWS-S3-001"),
          .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1),
                        ApiCallDescriptor("s3", "list_buckets", "fixed", 1),
                        ApiCallDescriptor("s3", "get_bucket_location", "per_resource", 1,
                                          "1 call per bucket to filter to target region"),
                        ApiCallDescriptor("s3", "list_objects_v2", "per_resource_conditional", 1,
                                          "1 call per in-region bucket to check emptiness"),
                        ApiCallDescriptor("s3", "get_bucket_lifecycle_configuration",
                                          "per_resource_conditional", 1, "1 call per empty in-region bucket"),
                        ApiCallDescriptor("s3", "get_bucket_tagging", "per_resource_conditional", 1,
                                          "1 call per empty bucket without lifecycle"),
                        ApiCallDescriptor("s3", "get_bucket_notification_configuration",
                                          "per_resource_conditional", 1,
                                          "1 call per candidate bucket to assess blast radius")},
      }) {}

std::vector<Finding> OrphanedS3Bucket::scan(aws::Session& session, const std::string& region,
                                            const std::string& tenant_id, ScanOptions options) const {
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  auto s3 = s.client("s3");
  s.account_id_from_sts();

  std::vector<Finding> findings;
  const Json listing = s3->call("ListBuckets");
  for (const Json& bucket : kit::members(listing, "Buckets")) {
    const std::string name = kit::required_text(bucket, "Name", "ListBuckets");
    const Timestamp created = creation_time(bucket);

    std::string location;
    try {
      location = bucket_region(s3->call("GetBucketLocation", {{"Bucket", name}}));
    } catch (const aws::ServiceError&) {
      log::get(LOGGER)->debug("Cannot get location for {}, skipping", name);
      continue;
    }
    // Every region's scan lists every bucket; each bucket is examined by its own region's scan only.
    if (location != region) continue;

    try {
      Json objects = s3->call("ListObjectsV2", {{"Bucket", name}, {"MaxKeys", 1}});
      if (json_int(objects, "KeyCount").value_or(0) != 0) continue;
    } catch (const aws::ServiceError&) {
      log::get(LOGGER)->debug("Cannot list objects in {}, skipping", name);
      continue;
    }

    // A lifecycle that could not be read may well exist: an unknown is not evidence of neglect.
    if (lifecycle_of(*s3, name) != Lifecycle::None) continue;

    const TagMap tags = bucket_tags(*s3, name);
    if (s.skip(tags, kit::Parking::Honoured)) continue;

    const bool has_owner = kit::has_owner_tag(tags, OWNER_TAG_KEYS);
    const double age_days = s.scan_time().days_since(created);
    std::vector<ConfidenceSignal> signals = {
        {.name = "is_empty", .value = true, .weight = 0.3, .score = 1.0},
        {.name = "no_lifecycle", .value = true, .weight = 0.2, .score = 1.0},
    };
    if (!has_owner) signals.push_back({.name = "untagged", .value = true, .weight = 0.2, .score = 1.0});
    signals.push_back(
        {.name = "age_days", .value = age_days, .weight = 0.3, .score = std::min(1.0, age_days / 60.0)});
    const auto confidence = ConfidenceEngine().evaluate(signals);

    const BlastRadiusLevel reach = assess_impact_reach(session, Json{{"Name", name}}, region);
    Json evidence = {
        {"is_empty", true},
        {"has_lifecycle", false},
        {"is_untagged", !has_owner},
        {"days_since_creation", round_half_even(age_days, 1)},
        {"create_time", created.isoformat()},
        {"lookback_days", LOOKBACK_DAYS},
        {"impact_reach_reason", reach == BlastRadiusLevel::MEDIUM
                                    ? "Bucket has event notifications configured (SNS/SQS/Lambda)"
                                    : "No downstream dependencies detected"},
        {"cost_estimate_quality", "exact"},
    };
    s.mark_expired_exemption(evidence, tags);

    findings.push_back(s.finding({
        .resource_id = name,
        .confidence = confidence,
        .evidence = std::move(evidence),
        .tags = tags,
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
  std::string tf_name = bucket.sanitized;
  std::replace(tf_name.begin(), tf_name.end(), '-', '_');
  std::replace(tf_name.begin(), tf_name.end(), '.', '_');
  const std::string remove = "aws s3 rb s3://" + bucket.text + " --region " + region.text;

  std::vector<std::string> script = {
      "#!/bin/bash",
      kit::remediation_header_line(rule),
      "# Bucket: " + bucket.sanitized,
      "set -euo pipefail",
      "",
  };
  for (auto& line : kit::s3_refuse_versioned_bucket_lines(bucket)) script.push_back(std::move(line));
  script.emplace_back("");
  for (auto& line : kit::s3_refuse_nonempty_bucket_lines(bucket)) script.push_back(std::move(line));
  kit::append(script, {"", kit::confirm_or_stop("Delete bucket " + bucket.sanitized + "?"), "", remove,
                       "echo \"Deleted bucket " + bucket.sanitized + "\""});

  Remediation remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = kit::lines(script),
      .terraform = kit::lines({
          kit::header_line(rule, bucket.sanitized),
          "removed {",
          "  from = aws_s3_bucket.orphaned_" + tf_name,
          "  lifecycle { destroy = true }",
          "}",
      }),
      .openops = kit::lines({
          "name: remediate-" + bucket.sanitized,
          "steps:",
          "  - notify:",
          "      message: \"Orphaned S3 bucket " + bucket.sanitized + "\"",
          "  - approve:",
          "      timeout: 48h",
          "  - execute:",
          "      action: " + remove,
      }),
      .preconditions = {"Bucket is empty",
                        "Bucket versioning is disabled, or all object versions have been deleted",
                        "Bucket has no event notifications"},
      .estimated_effort_minutes = 10,
      .rollback_steps = {"Recreate bucket with the same name and configuration"},
      .reversible = true,
      .risk_summary = "Bucket name may be claimed by another account after deletion",
  };
  return kit::withhold_commands_unless_executable(std::move(remediation), rule, {&bucket, &region});
}

BlastRadiusLevel OrphanedS3Bucket::assess_impact_reach(aws::Session& session, const Json& resource,
                                                       const std::string& region) const {
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  const std::string name = json_string(resource, "Name").value_or("");
  auto s3 = session.client("s3", region);
  DependencyContext context;
  try {
    const Json out = s3->call("GetBucketNotificationConfiguration", {{"Bucket", name}});
    for (const char* kind : {"TopicConfigurations", "QueueConfigurations", "LambdaFunctionConfigurations"}) {
      const Json* list = json_array(out, kind);
      if (list && !list->empty()) context.has_event_notifications = true;
    }
  } catch (const aws::ServiceError&) {
    // Without an answer the bucket is rated on what is known.
  }
  return BlastRadiusAssessor().assess(context);
}

}  // namespace drossmark::rules::orphaned::orphan_bucket
