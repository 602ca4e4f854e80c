/*
 * Finds S3 buckets that hold stale multipart uploads and no enabled rule to abort them, sizes and
 * prices the parts, and proposes such a rule. scan handles a bucket in two passes: read_ahead
 * makes its calls beside those of other buckets and records nothing, then the walk takes the
 * answers, records failures and judges in listing order. Both passes go through the same parsers
 * and call helpers, so they must keep the same conditions in the same order. The evidence the walk
 * writes is what generate_remediation later reads to choose its wording and to decide whether
 * automation is allowed.
 */
#include "drossmark/rules/orphaned/stale_multipart_uploads.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "drossmark/core/confidence.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/kit/account_bound_proposal.hpp"
#include "drossmark/rules/kit/account_guard.hpp"
#include "drossmark/rules/kit/bucket_lookups.hpp"
#include "drossmark/rules/kit/tag_recheck.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::orphaned::stale_multipart_uploads {
namespace {
using core::confidence::ConfidenceEngine;
using core::rehearsal::ApiCallDescriptor;
using kit::TagMap;

const char* LOGGER = "drossmark.rules.orphaned.stale_multipart_uploads";
// 2^30, because S3_STANDARD_PRICE_PER_GB is a price per GiB: 10737418240 bytes give 10.0 here and
// 0.23 USD a month.
constexpr double BYTES_PER_GB = 1073741824.0;
constexpr const char* IMPACT_REACH_REASON =
    "Aborting stale incomplete uploads does not affect completed objects";

// What the bucket's lifecycle configuration holds: whether an enabled rule aborts incomplete uploads,
// and how many rules it has (a proposal that writes the configuration must not lose them).
struct Lifecycle {
  // One enabled rule with a filled abort block is enough to set it.
  bool aborts_incomplete = false;
  // Disabled rules count too, since writing a new configuration would drop them as well.
  long long rule_count = 0;
};

// None when the configuration cannot be read (an unread configuration may well hold an abort rule,
// so the bucket is left alone).
bool no_lifecycle(const aws::Error& e) {
  // S3 answers a bucket that has no lifecycle configuration with this error code, so it is an
  // answer and not a failure. Errors that are not a ServiceError give a null pointer here and stay
  // failures.
  const auto* service = dynamic_cast<const aws::ServiceError*>(&e);
  return service && service->code() == "NoSuchLifecycleConfiguration";
}
// Parses an answer without any call, for both the walk and the read-ahead. A disabled abort rule
// beside an enabled rule that has no abort block gives rule_count 2 and aborts_incomplete false,
// so the bucket is still a candidate.
Lifecycle lifecycle_in(const Json& out) {
  Lifecycle lifecycle;
  for (const Json& rule : kit::members(out, "Rules")) {
    ++lifecycle.rule_count;
    // Comes after the count, so a skipped rule is still counted. A rule without a Status is
    // unequal to "Enabled" and is skipped as well.
    if (json_string(rule, "Status") != "Enabled") continue;
    const Json* abort = json_object(rule, "AbortIncompleteMultipartUpload");
    // An empty abort block sets no deadline, so it does not protect the bucket.
    if (abort && !abort->empty()) lifecycle.aborts_incomplete = true;
  }
  return lifecycle;
}
// Keeps three outcomes apart: the parsed rules, a default Lifecycle (no rules, no abort) when S3
// says there is no configuration, and nothing after a failure. The second goes on to be judged and
// the third drops the bucket, so they must not be merged.
std::optional<Lifecycle> lifecycle_of(const std::string& bucket, const kit::Scan& s) {
  try {
    return lifecycle_in(kit::bucket_read(s, "GetBucketLifecycleConfiguration", bucket));
  } catch (const aws::Error& e) {
    // Must come before the recording below, or every bucket that simply has no configuration would
    // be booked as a failed read.
    if (no_lifecycle(e)) return Lifecycle{};
    log::get(LOGGER)->debug("Lifecycle check error for {}: {}", bucket, e.what());
    s.absorb_resource_failure("s3:GetBucketLifecycleConfiguration", bucket, e, 1);
    return std::nullopt;
  }
}

struct StaleUpload {
  std::string key;
  std::string upload_id;
  // For display and scoring; the stale test uses the unrounded age. An upload of 6.96 days would
  // show as 7.0 but is not stale.
  double age_days = 0;  // rounded to 1 decimal
};

// The first page of the bucket's multipart uploads.
Json uploads_read(aws::Client& s3, const std::string& bucket) {
  // Sends no continuation marker, so the counts and ages derived from it describe this page.
  return s3.call("ListMultipartUploads", {{"Bucket", bucket}});
}

// A bucket's reads made ahead: its uploads' listing, and the parts of the stale ones the walk sizes.
struct BucketAhead {
  kit::CallAhead uploads;
  // Stays empty when read_ahead stops early, which is why the sizing loop checks the index before
  // it uses an entry.
  std::vector<kit::CallAhead> parts;  // in the order of the stale uploads
};

// The parts of one upload (their first page).
Json parts_read(aws::Client& s3, const std::string& bucket, const std::string& key, const std::string& upload_id) {
  return s3.call("ListParts", {{"Bucket", bucket}, {"Key", key}, {"UploadId", upload_id}});
}

// The stale uploads of a page of ListMultipartUploads, in listing order.
std::vector<StaleUpload> stale_in(const Json& listing, const Timestamp& scan_time) {
  std::vector<StaleUpload> out;
  for (const Json& upload : kit::members(listing, "Uploads")) {
    auto initiated = json_string(upload, "Initiated");
    // Without a start time there is no age to judge, so the upload is left out instead of being
    // counted as stale.
    if (!initiated) continue;
    const double age = scan_time.days_since(kit::aws_time_utc(*initiated));
    // The limit itself is stale: exactly 7.0 days is kept, 6.99 is not.
    if (age < MIN_STALE_DAYS) continue;
    out.push_back({json_string(upload, "Key").value_or(""), json_string(upload, "UploadId").value_or(""),
                   round_half_even(age, 1)});
  }
  return out;
}

// The stale uploads of the first page of ListMultipartUploads, in listing order; none when the listing
// failed.
std::optional<std::vector<StaleUpload>> stale_uploads(aws::Client& s3, const std::string& bucket,
                                                      const Timestamp& scan_time, const kit::Scan& s,
                                                      const kit::CallAhead& ahead) {
  try {
    // The fallback handed to take is the same read that read_ahead gave to make, so both passes
    // ask S3 the same question.
    return stale_in(ahead.take([&] { return uploads_read(s3, bucket); }), scan_time);
  } catch (const aws::Error& e) {
    log::get(LOGGER)->debug("Cannot list multipart uploads for {}", bucket);
    s.absorb_resource_failure("s3:ListMultipartUploads", bucket, e, 1);
    // Differs from an empty list, which means the page was read and held nothing stale. scan drops
    // the bucket in both cases, but this one has left a recorded failure.
    return std::nullopt;
  }
}

// Bytes in the parts of the first MAX_UPLOADS_TO_INSPECT uploads (first page of parts each); none
// when a part listing failed (the size, and so the money, is then unknown).
std::optional<long long> estimate_upload_size_bytes(aws::Client& s3, const std::string& bucket,
                                                    const std::vector<StaleUpload>& uploads,
                                                    const kit::Scan& s, const BucketAhead& ahead) {
  long long total = 0;
  // The loop goes on after a failed listing so that later failures are recorded too. With three
  // uploads of which the second fails, the third is still read, yet the result is none: a partial
  // sum would pass for the real size.
  bool complete = true;
  // Later uploads are counted but not sized: with 25 stale uploads the evidence says 25 while the
  // bytes come from the first 10.
  const std::size_t n = std::min(uploads.size(), MAX_UPLOADS_TO_INSPECT);
  for (std::size_t i = 0; i < n; ++i) {
    try {
      const auto read = [&] { return parts_read(s3, bucket, uploads[i].key, uploads[i].upload_id); };
      // Entry i belongs to upload i because both passes build their list with stale_in from the
      // same listing and scan time. Past the end of the prepared entries the call is made here.
      const Json parts = i < ahead.parts.size() ? ahead.parts[i].take(read) : read();
      // A part without a Size adds nothing and does not make the total unknown.
      for (const Json& part : kit::members(parts, "Parts")) total += json_int(part, "Size").value_or(0);
    } catch (const aws::Error& e) {
      log::get(LOGGER)->debug("Cannot list parts for {}/{}", bucket, uploads[i].key);
      s.absorb_resource_failure("s3:ListParts", bucket, e, 1);
      complete = false;
    }
  }
  if (!complete) return std::nullopt;
  return total;
}

// A bucket's reads ahead, the walk's own in its order and under its conditions, for a listed bucket of
// the scanned region: its region and tags (the region's listing), for one no exemption or parking keeps
// out its lifecycle (reads shared with other rules, whose answers and failures the walk meets), without
// an abort rule its uploads, and the parts of the stale ones it sizes. Nothing recorded.
void read_ahead(const kit::Scan& s, aws::Client& s3, const Json& listed, BucketAhead& ahead) {
  const std::string name = kit::required_text(listed, "Name", "ListBuckets");
  // The quiet counterpart of the walk's early returns, which use the recording lookups and s.skip.
  // Region is tested before tags because the tags come from the region's own listing. A condition
  // changed here must change in the walk as well, or calls are spent on buckets the walk drops.
  if (s.is_scan_store(name) || kit::listed_bucket_region(s, listed) != s.region() ||
      kit::kept_out(s, kit::bucket_tags(s, name)))
    return;
  try {
    // The answer is used here just to decide whether to go on; the walk asks again through
    // lifecycle_of, and that is where a failure gets recorded.
    if (lifecycle_in(kit::bucket_read(s, "GetBucketLifecycleConfiguration", name)).aborts_incomplete) return;
  } catch (const aws::Error& e) {
    // A missing configuration means no abort rule, so this case falls through to the uploads.
    // Other errors end the read-ahead, as they end the walk's judgement.
    if (!no_lifecycle(e)) return;
  }
  const Json* listing = ahead.uploads.make([&] { return uploads_read(s3, name); });
  // No listing means no uploads to size. The walk meets the failure when it takes the entry.
  if (!listing) return;
  const auto stale = stale_in(*listing, s.scan_time());
  // Sized before the calls are made, with the same cap as estimate_upload_size_bytes, so no part
  // listing is fetched that the sizing would not use.
  ahead.parts.resize(std::min(stale.size(), MAX_UPLOADS_TO_INSPECT));
  for (std::size_t i = 0; i < ahead.parts.size(); ++i)
    ahead.parts[i].make([&] { return parts_read(s3, name, stale[i].key, stale[i].upload_id); });
}
}  // namespace

// The cap of 10 in the list_parts note is plain text that repeats MAX_UPLOADS_TO_INSPECT; change
// the two together.
IncompleteMultipartUploads::IncompleteMultipartUploads()
    : BaseRule({
          .rule_id = "AWS-S3-003",
          .resource_type = "s3:bucket",
          .category = kit::Category::ORPHANED,
          .cloud = kit::Cloud::AWS,
          .required_permissions = providers::aws::access_grants::rule_permissions("AWS-S3-003"),
          .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1),
                        ApiCallDescriptor("s3", "list_buckets", "fixed", 1),
                        kit::bucket_location_call(),
                        kit::tag_listing_call("buckets"),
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

// A return inside the walk's lambda ends one bucket, not the scan. Failures are booked on s, so a
// short or empty result must be read together with what s recorded.
std::vector<Finding> IncompleteMultipartUploads::scan(aws::Session& session, const std::string& region,
                                                      const std::string& tenant_id,
                                                      ScanOptions options) const {
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  auto s3 = s.client("s3");
  s.account_id_from_sts();

  std::vector<Finding> findings;
  std::vector<Json> buckets;
  try {
    // Nothing can be judged without the bucket list, so a failure here is recorded and ends the
    // scan with no findings.
    buckets = kit::account_buckets(s);
  } catch (const aws::Error& e) {
    log::get(LOGGER)->warn("Failed to list S3 buckets: {}", e.what());
    s.absorb_failure("s3:ListBuckets", e);
    return findings;
  }
  kit::ItemReads item_reads(s, {{"s3", "GetBucketLifecycleConfiguration"}, {"s3", "ListMultipartUploads"}},
                            buckets.size());
  // The buckets' regions, tags, lifecycles and uploads are read side by side; the walk judges each in
  // listing order.
  kit::walk_with_reads_ahead<BucketAhead>(
      buckets.size(), kit::BUCKET_READS_AT_ONCE,
      [&](std::size_t i, BucketAhead& ahead) { read_ahead(s, *s3, buckets[i], ahead); },
      [&](std::size_t i, BucketAhead& ahead) {
        const Json& bucket = buckets[i];
        try {
          // Held in a named variable so that it lives until the end of the try block; an unnamed
          // temporary would be gone before the first read.
          const auto turn = item_reads.item();
          const std::string name = kit::required_text(bucket, "Name", "ListBuckets");
          if (s.is_scan_store(name)) return;
          // A bucket whose location cannot be read cannot be placed in this region: not evaluated.
          if (kit::bucket_region_recorded(s, bucket) != region) return;

          const auto tags = kit::bucket_tags_recorded(s, name);
          // Unread tags are not the same as no tags: they might hold an exemption or a parking
          // tag, so the bucket is not judged.
          if (!tags) {
            log::get(LOGGER)->debug("Failed to fetch tags for {}", name);
            return;
          }
          if (s.skip(name, *tags, kit::Parking::Honoured)) return;
          const auto lifecycle = lifecycle_of(name, s);
          // A null value is a failed read that lifecycle_of has already recorded; an abort rule
          // means S3 cleans up by itself.
          if (!lifecycle || lifecycle->aborts_incomplete) return;
          const auto uploads = stale_uploads(*s3, name, s.scan_time(), s, ahead.uploads);
          if (!uploads || uploads->empty()) return;

          const auto total_bytes = estimate_upload_size_bytes(*s3, name, *uploads, s, ahead);
          // The 0 used for an unknown size is a filler that goes no further: the amount and the
          // evidence below both test total_bytes first.
          const double total_gb = static_cast<double>(total_bytes.value_or(0)) / BYTES_PER_GB;
          // Unknown and zero stay distinct. A 100 MiB leftover is 0.09765625 GiB and rounds to
          // 0.00 USD, yet it is still a finding; a failed part listing gives no amount.
          const std::optional<double> monthly =
              total_bytes ? std::optional<double>(round_half_even(total_gb * S3_STANDARD_PRICE_PER_GB, 2))
                          : std::nullopt;
          double max_age = 0;
          for (const auto& u : *uploads) max_age = std::max(max_age, u.age_days);
          const auto count = static_cast<long long>(uploads->size());

          // The weights add up to 1.0 and the scores are capped at 1.0, reached at 5 uploads and
          // at 30 days. Two uploads with the oldest at 15 days score 0.4, 0.5 and 1.0. The last
          // factor is constant because buckets with an abort rule have already returned.
          const auto confidence = ConfidenceEngine().evaluate({
              {.name = "stale_upload_count",
               .value = count,
               .weight = 0.3,
               .score = std::min(static_cast<double>(count) / 5, 1.0)},
              {.name = "max_age_days", .value = max_age, .weight = 0.4, .score = std::min(max_age / 30, 1.0)},
              {.name = "no_abort_rule", .value = true, .weight = 0.3, .score = 1.0},
          });

          // lookback_days is the age of the oldest upload in whole days, half rounding to even:
          // 12.5 becomes 12. The abort flag can be written as false because the walk got this far.
          Json evidence = {
              {"stale_upload_count", count},
              {"max_age_days", round_half_even(max_age, 1)},
              {"estimated_size_gb", total_bytes ? Json(round_half_even(total_gb, 2)) : Json(nullptr)},
              {"has_abort_lifecycle_rule", false},
              {"lookback_days", round_half_even(max_age, 0)},
              {"impact_reach_reason", IMPACT_REACH_REASON},
              {"cost_estimate_quality", "approximate"},
              // The rules a proposal writing the configuration must carry or replace.
              {"existing_lifecycle_rules", lifecycle->rule_count},
          };
          if (!total_bytes)
            evidence["cost_unknown_reason"] =
                "s3:ListParts failed: the size of the stale uploads is not known";
          findings.push_back(s.finding({
              .resource_id = name,
              .confidence = confidence,
              .evidence = std::move(evidence),
              .tags = *tags,
              .impact_reach = BlastRadiusLevel::LOW,
              .ownership_signal =
                  kit::ownership(*tags, kit::OWNER_TAG_KEYS_WITH_CREATOR, kit::OwnerValue::NonBlank),
              .estimated_monthly_waste_usd = monthly,
              .adjusted_monthly_waste_usd = s.adjusted_waste(monthly),
          }));
        } catch (...) {
          // skip_item receives no exception argument, so the call has to stay inside the handler,
          // where the exception is still current. One bad bucket entry therefore need not end the
          // walk.
          s.skip_item("s3:ListBuckets", bucket, "Name");
        }
      });
  return findings;
}

// Builds the proposal from the finding alone, without calling AWS. The scan may be old by the time
// the script runs, so the script repeats the lifecycle and tag checks itself.
Remediation IncompleteMultipartUploads::generate_remediation(const Finding& finding) const {
  const auto bucket = kit::place_shell_arg(finding.resource_id);
  const std::string& rule = rule_id();
  const std::string savings = kit::amount_or_na(finding.estimated_monthly_waste_usd);
  const std::string upload_count = kit::evidence_number_text(finding.evidence, "stale_upload_count", 0);
  std::string tf_name = bucket.sanitized;
  // Bucket names may contain dots and Terraform resource names may not: "my.logs" becomes
  // "my_logs" before the identifier helper sees it.
  std::replace(tf_name.begin(), tf_name.end(), '.', '_');
  tf_name = kit::terraform_identifier(tf_name);
  // The bucket's lifecycle rules at scan time: a Terraform lifecycle configuration replaces them all.
  std::optional<long long> existing_rules;
  // Evidence without this key, or with a value that is not an integer, leaves the count unknown
  // instead of zero.
  if (finding.evidence.is_object() && finding.evidence.contains("existing_lifecycle_rules") &&
      finding.evidence.at("existing_lifecycle_rules").is_number_integer())
    existing_rules = finding.evidence.at("existing_lifecycle_rules").get<long long>();
  // An empty optional compares unequal to 0, so an unknown count is treated like existing rules. A
  // count of 0 gives true, 2 gives false with "2 existing lifecycle rule(s)", and an unknown count
  // gives false with the wording that has no number.
  const bool replaces_nothing = existing_rules == 0;
  const std::string replaced = existing_rules
                                   ? std::to_string(*existing_rules) + " existing lifecycle rule(s)"
                                   : "existing lifecycle rules";

  // The shell options come before the account guard so that a failing command stops the script
  // from there on. If there is no guard text the line is blank, and the account check at the end
  // of this method decides about the commands.
  std::vector<std::string> script = {
      "#!/bin/bash",
      kit::remediation_header_line(rule),
      "# Bucket: " + bucket.sanitized,
      "# Est. Monthly Savings: $" + savings,
      "#",
      "# Adds an AbortIncompleteMultipartUpload lifecycle rule.",
      "set -euo pipefail",
      kit::account_guard(finding.account_id, finding.region).value_or(""),
      "",
      "BUCKET=\"" + bucket.sanitized + "\"",
      "REGION=" + kit::place_shell_arg(finding.region).text,
      "BUCKET_OWNER=" + kit::place_shell_arg(finding.account_id).text,
      "",
  };
  // These helper lines must precede the block below, which uses $EXISTING and $WORK_DIR without
  // setting them. The rule's ID is passed as a constant here but typed out in the JSON and in the
  // Terraform, so a rename has to touch all three.
  for (auto& line : kit::s3_lifecycle_precheck(ABORT_RULE_ID)) script.push_back(std::move(line));
  // Aborting an upload deletes its parts: a bucket its owner parks (or exempts) since the scan keeps them.
  for (auto& line : kit::tag_recheck_lines(kit::OwnTags::BUCKET, "\"$BUCKET\"", "\"$REGION\"",
                                           "Bucket $BUCKET", finding, kit::Parking::Honoured))
    script.push_back(std::move(line));
  // The put call replaces the whole lifecycle configuration, hence the exit when other rules exist
  // and the approval gate just before the write. The quoted heredoc marker keeps the shell from
  // expanding anything inside the JSON.
  kit::append(script,
              {
                  "if [ \"$EXISTING\" != \"0\" ]; then",
                  "  echo \"ERROR: Bucket $BUCKET has $EXISTING existing lifecycle rule(s) that would be "
                  "overwritten.\"",
                  "  echo \"Review and merge them manually, or remove them before re-running.\"",
                  "  aws s3api get-bucket-lifecycle-configuration --bucket $BUCKET --region \"$REGION\" "
                  "--expected-bucket-owner \"$BUCKET_OWNER\"",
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
                  "aws s3api put-bucket-lifecycle-configuration --bucket $BUCKET --region \"$REGION\" "
                  "--expected-bucket-owner \"$BUCKET_OWNER\" --lifecycle-configuration \"file://$WORK_DIR/lifecycle-abort.json\"",
                  "echo \"Lifecycle rule applied to $BUCKET\"",
              });

  // Automation needs a known count of zero, while approval is required in both cases. The
  // Terraform text carries its own warning because it has no counterpart to the script's check for
  // existing rules.
  Remediation remediation{
      .safe_to_automate = replaces_nothing,
      .requires_approval = true,
      .cli_script = kit::lines(script),
      .terraform = kit::lines({
          kit::remediation_header_line(rule),
          "# Bucket: " + bucket.sanitized,
          "#",
          "# WARNING: this resource declares the bucket's whole lifecycle configuration: terraform apply",
          "# replaces the bucket's " + replaced + " with the one rule below. Copy them into",
          "# this resource first, or they are deleted.",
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
      .risk_summary =
          replaces_nothing
              ? "None — only affects incomplete uploads, not completed objects"
              : "The Terraform replaces the bucket's " + replaced +
                    " unless they are copied into it (the script refuses to overwrite them); the new rule "
                    "itself only affects incomplete uploads",
  };
  // Runs after the texts are built, since it works on the finished proposal: first the bucket name
  // must be usable as a shell argument, then the account must be known.
  remediation = kit::withhold_commands_unless_executable(std::move(remediation), rule, {&bucket});
  return kit::withhold_commands_unless_account_known(std::move(remediation), rule, finding.account_id);
}

BlastRadiusLevel IncompleteMultipartUploads::assess_impact_reach(aws::Session&, const Json& resource,
                                                                 const std::string&) const {
  // Only the shape of the resource is checked; its content does not influence the answer, which
  // agrees with the level scan puts in its findings.
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  return BlastRadiusLevel::LOW;
}

}  // namespace drossmark::rules::orphaned::stale_multipart_uploads
