#include "drossmark/rules/orphaned/stale_multipart_uploads.hpp"

#include <algorithm>
#include <stdexcept>

#include "drossmark/core/confidence.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::orphaned::stale_multipart_uploads {
namespace {
using core::confidence::ConfidenceEngine;
using core::rehearsal::ApiCallDescriptor;
using kit::TagMap;

const char* LOGGER = "drossmark.rules.orphaned.stale_multipart_uploads";
constexpr double BYTES_PER_GB = 1073741824.0;
constexpr const char* IMPACT_REACH_REASON =
    "Aborting stale incomplete uploads does not affect completed objects";

TagMap bucket_tags(aws::Client& s3, const std::string& bucket) {
  try {
    Json out = s3.call("GetBucketTagging", {{"Bucket", bucket}});
    return kit::tags_from_list(kit::members(out, "TagSet"));
  } catch (const aws::ServiceError& e) {
    if (e.code() != "NoSuchTagSet")
      log::get(LOGGER)->debug("Failed to fetch tags for {}: {}", bucket, e.what());
    return {};
  }
}

// true when an enabled rule aborts incomplete uploads, or when the configuration cannot be read (an
// unread configuration may well hold one, so the bucket is left alone).
bool has_abort_incomplete_rule(aws::Client& s3, const std::string& bucket) {
  try {
    Json out = s3.call("GetBucketLifecycleConfiguration", {{"Bucket", bucket}});
    for (const Json& rule : kit::members(out, "Rules")) {
      if (json_string(rule, "Status") != "Enabled") continue;
      const Json* abort = json_object(rule, "AbortIncompleteMultipartUpload");
      if (abort && !abort->empty()) return true;
    }
    return false;
  } catch (const aws::ServiceError& e) {
    if (e.code() == "NoSuchLifecycleConfiguration") return false;
    log::get(LOGGER)->debug("Lifecycle check error for {}: {}", bucket, e.what());
    return true;
  }
}

struct StaleUpload {
  std::string key;
  std::string upload_id;
  double age_days = 0;  // rounded to 1 decimal
};

// The stale uploads of the first page of ListMultipartUploads, in listing order.
std::vector<StaleUpload> stale_uploads(aws::Client& s3, const std::string& bucket,
                                       const Timestamp& scan_time) {
  std::vector<StaleUpload> out;
  Json listing;
  try {
    listing = s3.call("ListMultipartUploads", {{"Bucket", bucket}});
  } catch (const aws::ServiceError&) {
    log::get(LOGGER)->debug("Cannot list multipart uploads for {}", bucket);
    return out;
  }
  for (const Json& upload : kit::members(listing, "Uploads")) {
    auto initiated = json_string(upload, "Initiated");
    if (!initiated) continue;
    const double age = scan_time.days_since(kit::aws_time_utc(*initiated));
    if (age < MIN_STALE_DAYS) continue;
    out.push_back({json_string(upload, "Key").value_or(""), json_string(upload, "UploadId").value_or(""),
                   round_half_even(age, 1)});
  }
  return out;
}

// Bytes in the parts of the first MAX_UPLOADS_TO_INSPECT uploads (first page of parts each).
long long estimate_upload_size_bytes(aws::Client& s3, const std::string& bucket,
                                     const std::vector<StaleUpload>& uploads) {
  long long total = 0;
  const std::size_t n = std::min(uploads.size(), MAX_UPLOADS_TO_INSPECT);
  for (std::size_t i = 0; i < n; ++i) {
    try {
      Json parts = s3.call("ListParts",
                           {{"Bucket", bucket}, {"Key", uploads[i].key}, {"UploadId", uploads[i].upload_id}});
      for (const Json& part : kit::members(parts, "Parts")) total += json_int(part, "Size").value_or(0);
    } catch (const aws::ServiceError&) {
      log::get(LOGGER)->debug("Cannot list parts for {}/{}", bucket, uploads[i].key);
    }
  }
  return total;
}
}  // namespace

IncompleteMultipartUploads::IncompleteMultipartUploads()
    : BaseRule({
          .rule_id = "AWS-S3-003",
          .resource_type = "s3:bucket",
          .category = kit::Category::ORPHANED,
          .cloud = kit::Cloud::AWS,
          .required_permissions = providers::aws::access_grants::rule_permissions("AWS-S3-003"),
          .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1),
                        ApiCallDescriptor("s3", "list_buckets", "fixed", 1),
                        ApiCallDescriptor("s3", "get_bucket_location", "per_resource", 1,
                                          "1 call per bucket to filter to target region"),
                        ApiCallDescriptor("s3", "get_bucket_tagging", "per_resource_conditional", 1,
                                          "1 call per in-region bucket for exemption/ownership check"),
                        ApiCallDescriptor(
                            "s3", "get_bucket_lifecycle_configuration", "per_resource_conditional", 1,
                            "1 call per in-region bucket to check for AbortIncompleteMultipartUpload rule"),
                        ApiCallDescriptor("s3", "list_multipart_uploads", "per_resource_conditional", 1,
                                          "1 call per bucket without abort-incomplete lifecycle rule"),
                        ApiCallDescriptor(
                            "s3", "list_parts", "per_resource_conditional", 1,
                            "1 call per stale incomplete upload (capped at 10) to estimate storage "
                            "size")},
      }) {}

std::vector<Finding> IncompleteMultipartUploads::scan(aws::Session& session, const std::string& region,
                                                      const std::string& tenant_id,
                                                      ScanOptions options) const {
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  auto s3 = s.client("s3");
  s.account_id_from_sts();

  std::vector<Finding> findings;
  Json buckets;
  try {
    buckets = s3->call("ListBuckets");
  } catch (const aws::ServiceError& e) {
    log::get(LOGGER)->warn("Failed to list S3 buckets: {}", e.what());
    return findings;
  }
  for (const Json& bucket : kit::members(buckets, "Buckets")) {
    const std::string name = kit::required_text(bucket, "Name", "ListBuckets");
    // A bucket whose location cannot be read cannot be placed in this region: not evaluated.
    const auto bucket_region = kit::s3_bucket_region(*s3, name);
    if (!bucket_region || *bucket_region != region) continue;

    const TagMap tags = bucket_tags(*s3, name);
    if (s.skip(tags, kit::Parking::Honoured)) continue;
    if (has_abort_incomplete_rule(*s3, name)) continue;
    const auto uploads = stale_uploads(*s3, name, s.scan_time());
    if (uploads.empty()) continue;

    const long long total_bytes = estimate_upload_size_bytes(*s3, name, uploads);
    const double total_gb = static_cast<double>(total_bytes) / BYTES_PER_GB;
    const double monthly = round_half_even(total_gb * S3_STANDARD_PRICE_PER_GB, 2);
    double max_age = 0;
    for (const auto& u : uploads) max_age = std::max(max_age, u.age_days);
    const auto count = static_cast<long long>(uploads.size());

    const auto confidence = ConfidenceEngine().evaluate({
        {.name = "stale_upload_count",
         .value = count,
         .weight = 0.3,
         .score = std::min(static_cast<double>(count) / 5, 1.0)},
        {.name = "max_age_days", .value = max_age, .weight = 0.4, .score = std::min(max_age / 30, 1.0)},
        {.name = "no_abort_rule", .value = true, .weight = 0.3, .score = 1.0},
    });

    Json evidence = {
        {"stale_upload_count", count},
        {"max_age_days", round_half_even(max_age, 1)},
        {"estimated_size_gb", round_half_even(total_gb, 2)},
        {"has_abort_lifecycle_rule", false},
        {"lookback_days", round_half_even(max_age, 0)},
        {"impact_reach_reason", IMPACT_REACH_REASON},
        {"cost_estimate_quality", "approximate"},
    };
    findings.push_back(s.finding({
        .resource_id = name,
        .confidence = confidence,
        .evidence = std::move(evidence),
        .tags = tags,
        .impact_reach = BlastRadiusLevel::LOW,
        .ownership_signal = kit::ownership(tags, kit::OWNER_TAG_KEYS_WITH_CREATOR, kit::OwnerValue::NonBlank),
        .estimated_monthly_waste_usd = monthly,
        .adjusted_monthly_waste_usd = s.adjusted_waste(monthly),
    }));
  }
  return findings;
}

Remediation IncompleteMultipartUploads::generate_remediation(const Finding& finding) const {
  const auto bucket = kit::place_shell_arg(finding.resource_id);
  const std::string& rule = rule_id();
  const std::string savings = kit::amount_or_na(finding.estimated_monthly_waste_usd);
  const std::string upload_count = kit::evidence_number_text(finding.evidence, "stale_upload_count", 0);
  std::string tf_name = bucket.sanitized;
  std::replace(tf_name.begin(), tf_name.end(), '.', '_');
  tf_name = kit::terraform_identifier(tf_name);

  std::vector<std::string> script = {
      "#!/bin/bash",
      kit::remediation_header_line(rule),
      "# Bucket: " + bucket.sanitized,
      "# Est. Monthly Savings: $" + savings,
      "#",
      "# Adds an AbortIncompleteMultipartUpload lifecycle rule.",
      "set -euo pipefail",
      "",
      "BUCKET=\"" + bucket.sanitized + "\"",
      "",
  };
  for (auto& line : kit::s3_lifecycle_precheck(ABORT_RULE_ID)) script.push_back(std::move(line));
  kit::append(script,
              {
                  "if [ \"$EXISTING\" != \"0\" ]; then",
                  "  echo \"ERROR: Bucket $BUCKET has $EXISTING existing lifecycle rule(s) that would be "
                  "overwritten.\"",
                  "  echo \"Review and merge them manually, or remove them before re-running.\"",
                  "  aws s3api get-bucket-lifecycle-configuration --bucket $BUCKET",
                  "  exit 1",
                  "fi",
                  "",
                  "cat > \"$WORK_DIR/lifecycle-abort.json\" << 'LIFECYCLE'",
                  "{",
                  "  \"Rules\": [",
                  "    {",
                  "      \"ID\": \"drossmark-abort-incomplete\",",
                  "      \"Status\": \"Enabled\",",
                  "      \"Filter\": {\"Prefix\": \"\"},",
                  "      \"AbortIncompleteMultipartUpload\": {",
                  "        \"DaysAfterInitiation\": 7",
                  "      }",
                  "    }",
                  "  ]",
                  "}",
                  "LIFECYCLE",
                  "",
                  "echo \"About to add abort-incomplete-multipart lifecycle rule to $BUCKET\"",
                  kit::approval_gate(),
                  "",
                  "aws s3api put-bucket-lifecycle-configuration --bucket $BUCKET --lifecycle-configuration "
                  "\"file://$WORK_DIR/lifecycle-abort.json\"",
                  "echo \"Lifecycle rule applied to $BUCKET\"",
              });

  Remediation remediation{
      .safe_to_automate = true,
      .requires_approval = true,
      .cli_script = kit::lines(script),
      .terraform = kit::lines({
          kit::remediation_header_line(rule),
          "# Bucket: " + bucket.sanitized,
          "",
          "resource \"aws_s3_bucket_lifecycle_configuration\" \"drossmark_abort_" + tf_name + "\" {",
          "  bucket = \"" + bucket.sanitized + "\"",
          "",
          "  rule {",
          "    id     = \"drossmark-abort-incomplete\"",
          "    status = \"Enabled\"",
          "",
          "    abort_incomplete_multipart_upload {",
          "      days_after_initiation = 7",
          "    }",
          "  }",
          "}",
      }),
      .openops = kit::lines({
          "name: abort-incomplete-" + bucket.sanitized,
          "trigger: manual",
          "steps:",
          "  - notify:",
          "      channel: slack",
          "      message: |",
          "        S3 bucket " + bucket.sanitized + " has " + upload_count + " stale incomplete uploads",
          "        Est. savings: $" + savings + "/mo",
          "  - approve:",
          "      timeout: 48h",
          "  - execute:",
          "      action: apply abort-incomplete lifecycle rule",
      }),
      .preconditions = {"No existing lifecycle rules that would conflict",
                        "No active multipart uploads that should complete"},
      .estimated_effort_minutes = 10,
      .rollback_steps = {"Remove the abort-incomplete lifecycle rule from the bucket"},
      .reversible = true,
      .risk_summary = "None — only affects incomplete uploads, not completed objects",
  };
  return kit::withhold_commands_unless_executable(std::move(remediation), rule, {&bucket});
}

BlastRadiusLevel IncompleteMultipartUploads::assess_impact_reach(aws::Session&, const Json& resource,
                                                                 const std::string&) const {
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  return BlastRadiusLevel::LOW;
}

}  // namespace drossmark::rules::orphaned::stale_multipart_uploads
