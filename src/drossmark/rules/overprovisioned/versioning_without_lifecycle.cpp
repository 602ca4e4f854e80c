/*
 * Reports S3 buckets that have versioning enabled but no active lifecycle rule for noncurrent
 * versions, and proposes a rule that expires those versions after 30 days. For each bucket the
 * scan asks for versioning, then the lifecycle rules, then the size, and stops at the first answer
 * that rules the bucket out or cannot be had. A second, quieter pass makes the same reads ahead
 * under the same conditions, so the two must change together. Since the proposal deletes data for
 * good, the findings carry a MEDIUM reach and the remediation is marked as not reversible.
 */
#include "drossmark/rules/overprovisioned/versioning_without_lifecycle.hpp"

#include <algorithm>
#include <stdexcept>

#include "drossmark/core/confidence.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/providers/aws/cloudwatch.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/kit/approval_workflow.hpp"
#include "drossmark/rules/kit/bucket_lookups.hpp"
#include "drossmark/rules/kit/lifecycle_proposal.hpp"
#include "drossmark/rules/kit/resize_support.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::overprovisioned::versioning_without_lifecycle {
namespace {
using core::confidence::ConfidenceEngine;
using core::rehearsal::ApiCallDescriptor;
using kit::TagMap;
using providers::aws::cloudwatch::CloudWatchMetricsCollector;

const char* LOGGER = "drossmark.rules.overprovisioned.versioning_without_lifecycle";
// 1024^3 bytes, so the figures labelled GB are binary gigabytes.
constexpr double BYTES_PER_GB = 1073741824.0;
// The proposal expires noncurrent versions for good: current objects are untouched, but what it deletes
// cannot be brought back, so the reach is above LOW.
constexpr const char* IMPACT_REACH_REASON =
    "Adding noncurrent version expiration does not affect current objects, but noncurrent versions older "
    "than 30 days are permanently deleted and cannot be recovered";

// Versioning "Enabled"; "Suspended" or never versioned: false; none after recording the failure when
// it cannot be read (the bucket is left unjudged).
std::optional<bool> is_versioning_enabled(const kit::Scan& s, const std::string& bucket) {
  try {
    Json out = kit::bucket_read(s, "GetBucketVersioning", bucket);
    return json_string(out, "Status") == "Enabled";
  } catch (const aws::ServiceError& e) {
    log::get(LOGGER)->debug("Cannot check versioning for {}", bucket);
    s.absorb_resource_failure("s3:GetBucketVersioning", bucket, e, 1);
    return std::nullopt;
  }
}

// Tells a lifecycle action that is really set from one that is absent, null or an empty object,
// list or string: {"NoncurrentDays": 30} counts, {} does not. A number or a boolean counts as set
// whatever its value, even 0 or false.
bool non_empty(const Json& rule, const char* key) {
  auto it = rule.find(key);
  if (it == rule.end() || it->is_null()) return false;
  return !(it->is_object() || it->is_array() || it->is_string()) || !it->empty();
}

// An enabled lifecycle rule that expires or transitions noncurrent versions. No configuration at all:
// false; none after recording the failure when it cannot be read, so the bucket is not reported on a
// guess.
bool expires_noncurrent(const Json& lifecycle) {
  for (const Json& rule : kit::members(lifecycle, "Rules")) {
    // A rule that is present but disabled does nothing in S3, so it must not clear the bucket.
    if (!rule.is_object() || json_string(rule, "Status") != "Enabled") continue;
    // Either action is enough: a rule that only moves noncurrent versions to another storage class
    // also keeps the bucket from being reported.
    if (non_empty(rule, "NoncurrentVersionExpiration") || non_empty(rule, "NoncurrentVersionTransitions"))
      return true;
  }
  return false;
}
// Turns the lifecycle read into yes, no or unknown for the walk. The judgement itself sits in
// expires_noncurrent, which the reads ahead call too, so both passes decide alike.
std::optional<bool> has_noncurrent_expiration(const kit::Scan& s, const std::string& bucket) {
  Json out;
  try {
    out = kit::bucket_read(s, "GetBucketLifecycleConfiguration", bucket);
  } catch (const aws::ServiceError& e) {
    // This code is S3's answer for a bucket without a lifecycle configuration. That is a definite
    // "no", and the bucket stays a candidate; other service errors are recorded and give unknown.
    if (e.code() == "NoSuchLifecycleConfiguration") return false;
    log::get(LOGGER)->debug("Lifecycle check error for {}: {}", bucket, e.what());
    s.absorb_resource_failure("s3:GetBucketLifecycleConfiguration", bucket, e, 1);
    return std::nullopt;
  }
  return expires_noncurrent(out);
}
}  // namespace

// The conditional entries follow the order of the walk: the lifecycle is read only for versioned
// buckets, and the size only when no rule covers noncurrent versions.
VersioningWithoutLifecycle::VersioningWithoutLifecycle()
    : BaseRule({
          .rule_id = "AWS-S3-004",
          .resource_type = "s3:bucket",
          .category = kit::Category::OVERPROVISIONED,
          .cloud = kit::Cloud::AWS,
          .required_permissions = providers::aws::access_grants::rule_permissions("AWS-S3-004"),
          .api_calls =
              {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
               ApiCallDescriptor("s3", "list_buckets", "fixed", 1, "List all buckets (global)"),
               kit::bucket_location_call(),
               kit::tag_listing_call("buckets"),
               ApiCallDescriptor("s3", "get_bucket_versioning", "per_resource", 1,
                                 "Check versioning status per bucket"),
               ApiCallDescriptor("s3", "get_bucket_lifecycle_configuration", "per_resource_conditional", 1,
                                 "Only for versioned buckets"),
               ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource_conditional", 1,
                                 "BucketSizeBytes for versioned buckets without noncurrent expiration "
                                 "(3-day window)")},
      }) {}

std::vector<Finding> VersioningWithoutLifecycle::scan(aws::Session& session, const std::string& region,
                                                      const std::string& tenant_id,
                                                      ScanOptions options) const {
  // The options are moved away here; from this point on the scan context is what carries them.
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  s.account_id_from_sts();
  CloudWatchMetricsCollector rules_cw(session, region);

  // Read ahead for each bucket, the walk's own reads under its conditions: its versioning, its lifecycle
  // when versioning is on, and its size when no lifecycle rule expires its noncurrent versions.
  const kit::BucketReadsAhead reads_ahead = [&](const std::string& name, CloudWatchMetricsCollector& bucket_cw) {
    // No try surrounds this read: if it fails, the exception ends the reads ahead for this bucket,
    // as the later ones depend on its answer.
    if (json_string(kit::bucket_read(s, "GetBucketVersioning", name), "Status") != "Enabled") return;
    try {
      if (expires_noncurrent(kit::bucket_read(s, "GetBucketLifecycleConfiguration", name))) return;
    } catch (const aws::ServiceError& e) {
      // A missing configuration is the one error that goes on to the size read, because the walk
      // will then need the size. After another service error the walk stops at the lifecycle step,
      // so reading the size would be wasted.
      if (e.code() != "NoSuchLifecycleConfiguration") return;  // the walk meets the failure
    }
    // The returned size is not used here. The walk asks for it again with the same look-back
    // window, which therefore has to match.
    kit::standard_storage_bytes_ahead(s, bucket_cw, name, LOOKBACK_DAYS);
  };
  std::vector<Finding> findings;
  const bool listed = kit::for_each_region_bucket(s, rules_cw, [&](const std::string& name, const TagMap& tags,
                                                                   CloudWatchMetricsCollector& cw) {
    const auto versioned = is_versioning_enabled(s, name);
    // Two cases leave here: unknown, already recorded by the helper, and known not to be enabled.
    // The first test also guards the dereference in the second.
    if (!versioned || !*versioned) return;
    const auto expiring = has_noncurrent_expiration(s, name);
    // The sense is reversed from the versioning test: here a "yes" clears the bucket, and only a
    // definite "no" goes on.
    if (!expiring || *expiring) return;

    // The size comes last because it costs a CloudWatch request, which is then spent only on
    // buckets that already meet both configuration conditions.
    const auto size_bytes = kit::standard_storage_bytes(s, cw, name, LOOKBACK_DAYS);
    if (!size_bytes) return;
    if (*size_bytes < static_cast<double>(MIN_BUCKET_SIZE_BYTES)) return;

    const double size_gb = *size_bytes / BYTES_PER_GB;
    // A bucket that gets this far has passed both configuration tests, so the first two factors
    // are constant at full score and only the size varies. It scores size / 100 up to a cap of
    // 1.0: 50 would give 0.5, and 100 or 400 give 1.0.
    const auto confidence = ConfidenceEngine().evaluate({
        {.name = "versioning_enabled", .value = true, .weight = 0.3, .score = 1.0},
        {.name = "no_noncurrent_expiration", .value = true, .weight = 0.4, .score = 1.0},
        {.name = "large_bucket", .value = size_gb, .weight = 0.3, .score = std::min(size_gb / 100.0, 1.0)},
    });
    // The share of noncurrent versions is not measured: a fixed ratio of the whole bucket's size,
    // priced as Standard, stands in for it. That is why the evidence calls the estimate rough.
    const double waste = round_half_even(size_gb * S3_STANDARD_PRICE_PER_GB * NONCURRENT_OVERHEAD_RATIO, 2);
    Json evidence = {
        {"bucket_name", name},
        {"bucket_size_gb", round_half_even(size_gb, 1)},
        {"versioning_status", "Enabled"},
        {"has_noncurrent_expiration", false},
        {"estimated_noncurrent_overhead_pct", static_cast<int>(NONCURRENT_OVERHEAD_RATIO * 100)},
        {"impact_reach_reason", IMPACT_REACH_REASON},
        {"cost_estimate_quality", "rough"},
        {"lookback_days", LOOKBACK_DAYS},
    };
    // Must run while the evidence is still held here; the next statement moves it into the
    // finding.
    kit::mark_builtin_standard_price(evidence, region, S3_STANDARD_PRICE_PER_GB);
    findings.push_back(s.finding({
        .resource_id = name,
        .confidence = confidence,
        .evidence = std::move(evidence),
        .tags = tags,
        .impact_reach = BlastRadiusLevel::MEDIUM,
        .ownership_signal = kit::ownership(tags, kit::OWNER_TAG_KEYS_WITH_CREATOR, kit::OwnerValue::NonBlank),
        .estimated_monthly_waste_usd = waste,
        .adjusted_monthly_waste_usd = s.adjusted_waste(waste),
    }));
  }, reads_ahead, {{"s3", "GetBucketVersioning"}, {"s3", "GetBucketLifecycleConfiguration"},
                   {"cloudwatch", "GetMetricStatistics"}});
  // Separates "could not look" from "found nothing", as the findings returned do not show the
  // difference.
  if (!listed) log::get(LOGGER)->warn("Failed to list S3 buckets in {}: the buckets are unjudged", region);
  return findings;
}

// Works from the finding alone, without calling AWS. The texts are all built first, and the
// commands are withheld at the end if the bucket name or the account does not allow them.
Remediation VersioningWithoutLifecycle::generate_remediation(const Finding& finding) const {
  const auto bucket = kit::place_shell_arg(finding.resource_id);
  const std::string& rule = rule_id();
  const std::string waste = kit::amount_or_na(finding.estimated_monthly_waste_usd);
  // Placed on a line of the workflow's message: only a number may go there (text could start a line).
  const std::string size_gb = kit::evidence_number_text(finding.evidence, "bucket_size_gb", 0);

  // The rule body is a fragment of lifecycle JSON given line by line. Its 30 days are repeated in
  // the Terraform, the preconditions and the risk summary, so a new period has to be changed in
  // each of them.
  const std::vector<std::string> script = kit::s3_lifecycle_script({
      .rule_id = rule,
      .finding = finding,
      .bucket = bucket,
      .savings = waste,
      .purpose = {"# Adds a NoncurrentVersionExpiration lifecycle rule (30 days)."},
      .lifecycle_rule_id = LIFECYCLE_RULE_ID,
      .rule_body = {"      \"NoncurrentVersionExpiration\": {", "        \"NoncurrentDays\": 30", "      }"},
      .about = "About to add noncurrent-version-expiration lifecycle rule to $BUCKET",
      .done = "Lifecycle rule applied to $BUCKET",
  });

  const auto guarded = kit::with_account_guard(kit::lines(script), finding.account_id, finding.region);
  // The rule itself can be removed, but versions it has already expired are gone. Hence reversible
  // is false even though rollback steps are given, and approval is required.
  Remediation remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = guarded,
      .terraform = kit::lifecycle_configuration_terraform(
          rule, bucket.sanitized, "drossmark_noncurrent_" + kit::terraform_identifier(bucket.sanitized),
          LIFECYCLE_RULE_ID, {"    noncurrent_version_expiration {", "      noncurrent_days = 30", "    }"}),
      .openops = kit::lines(kit::slack_approval_workflow(
          "noncurrent-expiry-" + bucket.sanitized,
          {"        S3 bucket " + bucket.sanitized + " (" + size_gb + " GB) has versioning",
           "        enabled without noncurrent version expiration.",
           "        Est. savings: $" + waste + "/mo"},
          "data-team", "apply noncurrent-version-expiration lifecycle rule")),
      .preconditions = {"No existing lifecycle rules that would conflict",
                        "Team accepts 30-day noncurrent version retention period"},
      .estimated_effort_minutes = 15,
      .rollback_steps =
          {"Remove the noncurrent-version-expiration lifecycle rule",
           "Note: removing the rule stops further expiry but does NOT recover deleted versions"},
      .reversible = false,
      .risk_summary = "Noncurrent object versions older than 30 days will be permanently deleted",
  };
  // The second step is limited to names that may be executed, so a bucket already handled by the
  // name check keeps that result. When both checks pass, the remediation is returned with its
  // commands.
  remediation = kit::withhold_commands_unless_executable(std::move(remediation), rule, {&bucket});
  if (!guarded && bucket.executable())
    return kit::withhold_commands_for_unknown_account(std::move(remediation), rule, finding.account_id);
  return remediation;
}

BlastRadiusLevel VersioningWithoutLifecycle::assess_impact_reach(aws::Session&, const Json& resource,
                                                                 const std::string&) const {
  // The resource's content does not affect the answer, but a value that is not a JSON object, null
  // included, is refused with an exception.
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  // Matches the reach set on each finding in scan; the two have to stay equal.
  return BlastRadiusLevel::MEDIUM;
}

}  // namespace drossmark::rules::overprovisioned::versioning_without_lifecycle
