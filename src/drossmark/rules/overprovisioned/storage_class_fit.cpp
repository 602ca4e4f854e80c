/*
 * Reports S3 buckets of at least 100 GiB in Standard storage that lack a lifecycle rule, an
 * Intelligent-Tiering configuration or both, and proposes a rule that moves their objects to
 * Intelligent-Tiering. A scan walks the region's buckets: the size is checked first, then the two
 * configuration look-ups run, and what is left becomes a finding with a confidence, an evidence
 * map and a rough saving. The look-ups answer yes, no or unknown, and unknown drops the bucket.
 * The remediation is built later from the finding alone, so the evidence keys written by the scan
 * and read there have to stay the same.
 */
#include "drossmark/rules/overprovisioned/storage_class_fit.hpp"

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

namespace drossmark::rules::overprovisioned::storage_class_fit {
namespace {
using core::confidence::ConfidenceEngine;
using core::rehearsal::ApiCallDescriptor;
using kit::TagMap;
using providers::aws::cloudwatch::CloudWatchMetricsCollector;

const char* LOGGER = "drossmark.rules.overprovisioned.storage_class_fit";
// Sizes labelled GB are counted in units of 1024^3 bytes: the floor of 107374182400 bytes comes
// out as exactly 100.
constexpr double BYTES_PER_GB = 1073741824.0;

// Whether the bucket has at least one lifecycle rule, whatever its status; none after recording the
// failure when it cannot be read (the bucket is then left unjudged, not reported on a guess).
std::optional<bool> has_lifecycle_rules(const kit::Scan& s, const std::string& bucket) {
  try {
    Json out = kit::bucket_read(s, "GetBucketLifecycleConfiguration", bucket);
    return !kit::members(out, "Rules").empty();
  } catch (const aws::ServiceError& e) {
    // S3 answers with this error code when a bucket has no lifecycle configuration. It has to
    // count as "no rules": treated as a failed read, it would drop the very buckets the rule looks
    // for.
    if (e.code() == "NoSuchLifecycleConfiguration") return false;
    log::get(LOGGER)->debug("Failed to check lifecycle for {}: {}", bucket, e.what());
    s.absorb_resource_failure("s3:GetBucketLifecycleConfiguration", bucket, e, 1);
    return std::nullopt;
  }
}

// Whether the bucket has at least one Intelligent-Tiering configuration; none after recording the
// failure when it cannot be read.
std::optional<bool> has_intelligent_tiering(const kit::Scan& s, const std::string& bucket) {
  try {
    Json out = kit::bucket_read(s, "ListBucketIntelligentTieringConfigurations", bucket);
    // An empty list means none is configured. Unlike the lifecycle look-up, no error code stands
    // for "none" here, so a service error of whatever code leaves the bucket unjudged.
    return !kit::members(out, "IntelligentTieringConfigurationList").empty();
  } catch (const aws::ServiceError& e) {
    log::get(LOGGER)->debug("Failed to check IT config for {}: {}", bucket, e.what());
    s.absorb_resource_failure("s3:ListBucketIntelligentTieringConfigurations", bucket, e, 1);
    return std::nullopt;
  }
}

}  // namespace

// The entries marked per_resource_conditional are the reads that scan makes only once a bucket has
// passed the size floor; the list has to follow scan when its reads change.
S3StorageClassOptimization::S3StorageClassOptimization()
    : BaseRule({
          .rule_id = "AWS-S3-002",
          .resource_type = "s3:bucket",
          .category = kit::Category::OVERPROVISIONED,
          .cloud = kit::Cloud::AWS,
          .required_permissions = providers::aws::access_grants::rule_permissions("AWS-S3-002"),
          .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                        ApiCallDescriptor("s3", "list_buckets", "fixed", 1, "List all buckets (global)"),
                        kit::bucket_location_call(),
                        kit::tag_listing_call("buckets"),
                        ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                          "BucketSizeBytes per bucket (3-day window)"),
                        ApiCallDescriptor("s3", "get_bucket_lifecycle_configuration",
                                          "per_resource_conditional", 1, "Only for buckets >= 100 GB"),
                        ApiCallDescriptor("s3", "list_bucket_intelligent_tiering_configurations",
                                          "per_resource_conditional", 1,
                                          "Only for buckets >= 100 GB without lifecycle")},
      }) {}

std::vector<Finding> S3StorageClassOptimization::scan(aws::Session& session, const std::string& region,
                                                      const std::string& tenant_id,
                                                      ScanOptions options) const {
  // The options are moved into the scan context here, so later code must go through `s` and not
  // through `options`.
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  s.account_id_from_sts();
  CloudWatchMetricsCollector rules_cw(session, region);

  std::vector<Finding> findings;
  // A bucket's reads ahead, the walk's own under its conditions: its size, then for a large one its
  // lifecycle and Intelligent-Tiering configurations.
  const kit::BucketReadsAhead ahead = [&](const std::string& name, CloudWatchMetricsCollector& bucket_cw) {
    const auto size_bytes = kit::standard_storage_bytes_ahead(s, bucket_cw, name, LOOKBACK_DAYS);
    // Same window and same floor as the walk below. If the two drifted apart, reads would be made
    // ahead for buckets the walk drops, or be missing for buckets it judges.
    if (!size_bytes || *size_bytes < static_cast<double>(MIN_BUCKET_SIZE_BYTES)) return;
    for (const char* operation : {"GetBucketLifecycleConfiguration", "ListBucketIntelligentTieringConfigurations"})
      try {
        // Each read has its own try, so a failed lifecycle read does not keep the tiering read
        // from being made. The result is dropped here because the walk asks for it again through
        // the look-up helpers.
        kit::bucket_read(s, operation, name);
      } catch (const std::exception&) {
        // Kept with the read: the walk meets it.
      }
  };
  const bool listed = kit::for_each_region_bucket(s, rules_cw, [&](const std::string& name, const TagMap& tags,
                                                                   CloudWatchMetricsCollector& cw) {
    const auto size_bytes = kit::standard_storage_bytes(s, cw, name, LOOKBACK_DAYS);
    // An unknown size is not taken as zero or as large: the bucket is left out.
    if (!size_bytes) return;
    // The comparison is strict, so a bucket of exactly 100 GiB is still judged.
    if (*size_bytes < static_cast<double>(MIN_BUCKET_SIZE_BYTES)) return;

    const auto lifecycle = has_lifecycle_rules(s, name);
    // Unknown differs from "no rules" and must be tested before the value is read. The helper has
    // already recorded the failure, so leaving quietly loses nothing.
    if (!lifecycle) return;
    const auto tiering = has_intelligent_tiering(s, name);
    if (!tiering) return;
    const bool has_lifecycle = *lifecycle;
    const bool has_tiering = *tiering;
    // Only a bucket with both is skipped. One that has just a lifecycle rule, or just tiering, is
    // still reported, with a score of 0 for the factor it satisfies.
    if (has_lifecycle && has_tiering) return;

    const double size_gb = *size_bytes / BYTES_PER_GB;
    // The weights add up to 1.0. The size score grows linearly and stops at 500 GiB: 100 GiB
    // scores 0.2, 250 GiB scores 0.5, and 800 GiB is capped at 1.0.
    const auto confidence = ConfidenceEngine().evaluate({
        {.name = "no_lifecycle", .value = !has_lifecycle, .weight = 0.4, .score = has_lifecycle ? 0.0 : 1.0},
        {.name = "large_bucket", .value = size_gb, .weight = 0.3, .score = std::min(size_gb / 500.0, 1.0)},
        {.name = "no_intelligent_tiering",
         .value = !has_tiering,
         .weight = 0.3,
         .score = has_tiering ? 0.0 : 1.0},
    });
    // Takes the whole measured size at the Standard price and a fixed share of it as avoidable:
    // 200 GiB * 0.023 * 0.3 gives 1.38 USD a month.
    const double waste = round_half_even(size_gb * S3_STANDARD_PRICE_PER_GB * ESTIMATED_SAVINGS_RATIO, 2);
    Json evidence = {
        {"bucket_name", name},
        {"bucket_size_gb", round_half_even(size_gb, 1)},
        {"has_lifecycle", has_lifecycle},
        {"has_intelligent_tiering", has_tiering},
        {"estimated_savings_pct", static_cast<int>(ESTIMATED_SAVINGS_RATIO * 100)},
        {"storage_class", "STANDARD"},
        {"impact_reach_reason", "Lifecycle policy change does not affect bucket consumers"},
        {"cost_estimate_quality", "rough"},
        {"lookback_days", LOOKBACK_DAYS},
    };
    // Has to come before the finding is built, since the evidence is moved into it there.
    kit::mark_builtin_standard_price(evidence, region, S3_STANDARD_PRICE_PER_GB);
    findings.push_back(s.finding({
        .resource_id = name,
        .confidence = confidence,
        .evidence = std::move(evidence),
        .tags = tags,
        .impact_reach = BlastRadiusLevel::LOW,
        .ownership_signal = kit::ownership(tags, kit::OWNER_TAG_KEYS_WITH_CREATOR, kit::OwnerValue::NonBlank),
        .estimated_monthly_waste_usd = waste,
        .adjusted_monthly_waste_usd = s.adjusted_waste(waste),
    }));
  }, ahead, {{"cloudwatch", "GetMetricStatistics"}, {"s3", "GetBucketLifecycleConfiguration"},
              {"s3", "ListBucketIntelligentTieringConfigurations"}});
  // A failed listing adds no finding of its own, so without this warning an empty result would
  // look the same as a region with nothing to report.
  if (!listed) log::get(LOGGER)->warn("Failed to list S3 buckets in {}: the buckets are unjudged", region);
  return findings;
}

Remediation S3StorageClassOptimization::generate_remediation(const Finding& finding) const {
  // The bucket name goes into a shell script, Terraform and a message. The sanitized form is used
  // in the text, and executable() decides at the end whether the commands may be kept.
  const auto bucket = kit::place_shell_arg(finding.resource_id);
  const std::string& rule = rule_id();
  const std::string waste = kit::amount_or_na(finding.estimated_monthly_waste_usd);
  // Placed on a line of the workflow's message: only a number may go there (text could start a line).
  const std::string size_gb = kit::evidence_number_text(finding.evidence, "bucket_size_gb", 0);

  // $BUCKET in the messages is left for the shell to expand. The 30 days and the rule ID also
  // appear in the Terraform below; both forms must describe the same rule.
  const std::vector<std::string> script = kit::s3_lifecycle_script({
      .rule_id = rule,
      .finding = finding,
      .bucket = bucket,
      .savings = waste,
      .purpose = {"# Adds a lifecycle policy to transition objects to Intelligent-Tiering.",
                  "# Aborts if conflicting lifecycle rules already exist."},
      .lifecycle_rule_id = LIFECYCLE_RULE_ID,
      .rule_body = {"      \"Transitions\": [", "        {", "          \"Days\": 30,",
                    "          \"StorageClass\": \"INTELLIGENT_TIERING\"", "        }", "      ]"},
      .about = "About to apply lifecycle policy to $BUCKET",
      .done = "Lifecycle policy applied to $BUCKET",
  });

  // Comes back empty when the script cannot be tied to an account; that case is handled after the
  // remediation is put together.
  const auto guarded = kit::with_account_guard(kit::lines(script), finding.account_id, finding.region);
  Remediation remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = guarded,
      .terraform = kit::lifecycle_configuration_terraform(
          rule, bucket.sanitized, "drossmark_" + kit::terraform_identifier(bucket.sanitized),
          LIFECYCLE_RULE_ID,
          {"    transition {", "      days          = 30", "      storage_class = \"INTELLIGENT_TIERING\"",
           "    }"}),
      .openops = kit::lines(
          kit::slack_approval_workflow("optimise-" + bucket.sanitized,
                                       {"        S3 bucket " + bucket.sanitized + " (" + size_gb + " GB)",
                                        "        No lifecycle policy. Est. savings: $" + waste + "/mo"},
                                       "data-team", "apply lifecycle configuration")),
      .preconditions = {"No existing lifecycle rules that would conflict",
                        "Application tolerates objects moving to Intelligent-Tiering"},
      .estimated_effort_minutes = 15,
      .rollback_steps = {"Remove the lifecycle rule from the bucket"},
      .reversible = true,
      .risk_summary =
          "None — lifecycle rules can be removed at any time. The Terraform resource declares the "
          "bucket's whole lifecycle configuration: applying it replaces the bucket's other rules",
  };
  // The name is checked first. The unknown-account step runs only for a name that may be executed,
  // so it does not replace the outcome of the first check.
  remediation = kit::withhold_commands_unless_executable(std::move(remediation), rule, {&bucket});
  if (!guarded && bucket.executable())
    return kit::withhold_commands_for_unknown_account(std::move(remediation), rule, finding.account_id);
  return remediation;
}

BlastRadiusLevel S3StorageClassOptimization::assess_impact_reach(aws::Session&, const Json&,
                                                                 const std::string&) const {
  // Independent of the resource, and equal to the reach that scan puts on its findings; change
  // both together.
  return BlastRadiusLevel::LOW;
}

}  // namespace drossmark::rules::overprovisioned::storage_class_fit
