#pragma once
// What every detection rule shares, written once: reading the scan options with their defaults, the
// account id, exemptions and parking, tag maps and ownership, building findings, attaching stamped
// remediations, and the small pieces of remediation text that recur across rules.
//
// A rule's scan reads:
//
//   std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
//                             core::ScanOptions options) const override {
//     kit::Scan s(*this, session, region, tenant_id, std::move(options));
//     auto ec2 = s.client("ec2");
//     s.account_id_from_sts();
//     std::vector<Finding> findings;
//     for (const Json& page : ec2->paginate_all("DescribeInstances", params))
//       for (const Json& inst : kit::members(page, "Reservations") ...) {
//         TagMap tags = kit::tags_of(inst);
//         if (s.skip(tags, kit::Parking::Honoured)) continue;
//         ... the rule's own test, signals, money ...
//         Json evidence = {...};
//         s.mark_expired_exemption(evidence, tags);
//         findings.push_back(s.finding({.resource_id = id, .confidence = c, .evidence = std::move(evidence),
//                                       .tags = tags, .impact_reach = BlastRadiusLevel::LOW,
//                                       .ownership_signal = kit::ownership(tags), ...}));
//       }
//     return findings;
//   }
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aws/api.hpp"
#include "drossmark/core/detector_core.hpp"
#include "drossmark/core/scan_options.hpp"
#include "drossmark/core/schemas.hpp"
#include "drossmark/pricing/price_source.hpp"
#include "drossmark/pricing/snapshot.hpp"
#include "drossmark/remediation/sanitize.hpp"
#include "drossmark/util/json.hpp"
#include "drossmark/util/time.hpp"

namespace drossmark::rules::kit {

using core::ScanOptions;
using core::detector_core::BaseRule;
using core::schemas::BlastRadiusLevel;
using core::schemas::Category;
using core::schemas::Cloud;
using core::schemas::Confidence;
using core::schemas::Finding;
using core::schemas::OwnershipSignal;
using core::schemas::Remediation;
using core::schemas::TagMap;
using exemptions::label_waiver::ExemptionChecker;
using pricing::cost_estimator::CostEstimator;
using pricing::price_source::PriceTrail;
using remediation::sanitize::PlacedArg;

// ---------------------------------------------------------------------------------------------------
// Findings

// What a rule decides about one resource. The scan fills in the rest (tenant, cloud, account, region,
// the rule's resource type, id and category, scanned_at).
struct FindingFields {
  std::string resource_id;
  Confidence confidence = Confidence::LOW;
  Json evidence = Json::object();
  TagMap tags;
  BlastRadiusLevel impact_reach = BlastRadiusLevel::LOW;
  OwnershipSignal ownership_signal = OwnershipSignal::UNKNOWN;
  std::optional<double> estimated_monthly_waste_usd;
  std::optional<double> cumulative_waste_usd;
  std::optional<double> adjusted_monthly_waste_usd;
  std::optional<std::string> pricing_basis;  // absent: the record's "on-demand"
  std::optional<Remediation> remediation;
  // false: the finding keeps the record's own scanned_at instead of the scan time (five rules do that).
  bool scanned_at_from_scan_time = true;
};

// Whether a rule skips parked resources as well as exempt ones (Parking::Ignored: exemptions only).
enum class Parking { Honoured, Ignored };

// ---------------------------------------------------------------------------------------------------
// One rule's scan of one region: the options read with their defaults, the clients, the account id.
// Made on the stack at the top of scan(); never shared between scans.
class Scan {
 public:
  // The scan time is fixed here: the scan_time option, or now (UTC) from the default clock.
  Scan(const BaseRule& rule, ::aws::Session& session, std::string region, std::string tenant_id,
       ScanOptions options);

  const BaseRule& rule() const { return rule_; }
  ::aws::Session& session() const { return session_; }
  const std::string& region() const { return region_; }
  const std::string& tenant_id() const { return tenant_id_; }
  const ScanOptions& options() const { return options_; }

  const Timestamp& scan_time() const { return scan_time_; }
  std::string scanned_at() const;  // the scan time as ISO 8601 text
  const ExemptionChecker* exemption_checker() const { return options_.exemption_checker; }
  const CostEstimator* cost_estimator() const { return options_.cost_estimator; }
  // thresholds[rule id][name], else the default.
  double threshold(const std::string& name, double default_value) const;
  // The same threshold as an evidence value: the default as given when not overridden (an int stays an
  // int), an override as an int when it is a whole number, else as a real.
  Json threshold_json(const std::string& name, const Json& default_value) const;
  int lookback_days(int default_value = 30) const { return options_.lookback_days.value_or(default_value); }

  // A client for the scanned region.
  std::shared_ptr<::aws::Client> client(const std::string& service) const;

  // The account the findings name. Starts as the account_id option ("unknown" when absent);
  // account_id_from_sts() replaces it with STS GetCallerIdentity "Account": the one the runner read from
  // this session (ScanOptions::account_id_from_session), else read now in the scanned region (any
  // error, or an answer without "Account", propagates out of the rule's scan).
  const std::string& account_id() const { return account_id_; }
  const std::string& account_id_from_sts();

  // Look-ups the rule absorbs and goes on from. The rule keeps its own log line; this records the
  // failure with the rule run (rule, account, region, operation, error code, and how many resources it
  // left unjudged when known), so the scan is stored as partial and every output lists it. A failed
  // look-up is never evidence of waste: the caller leaves out what it would have judged.
  //   operation: the call, as "<service>:<Operation>" ("ec2:DescribeReservedInstances",
  //              "s3:GetBucketTagging", "cloudwatch:GetMetricStatistics AWS/EC2/CPUUtilization").
  void absorb_failure(std::string_view operation, const std::exception& error,
                      std::optional<long long> unjudged = std::nullopt) const;
  void absorb_failure(std::string_view operation, std::string_view error_code,
                      std::optional<long long> unjudged = std::nullopt) const;

  // A tag read that may fail: the tags, or none after recording the failure (one resource unjudged).
  // A resource whose tags could not be read is not reported: its exemption and parking are unknown.
  // Only AWS errors (service, transport, credentials) are absorbed; anything else propagates.
  template <class Read>
  std::optional<TagMap> checked_tags(std::string_view operation, Read&& read) const {
    try {
      return read();
    } catch (const ::aws::Error& e) {
      absorb_failure(operation, e, 1);
      return std::nullopt;
    }
  }

  // Exemption tags and parking. Without an exemption checker nothing is exempt, expired or parked.
  // A true answer of is_exempt, and of skip, counts the resource as skipped with the rule run (the scan
  // summary says how many resources owners kept out): ask them only to decide whether to skip it.
  bool is_exempt(const TagMap& tags) const;
  bool is_expired_exemption(const TagMap& tags) const;
  bool is_parked(const TagMap& tags) const;
  // Exempt, or parked when the rule honours parking: the resource yields no finding.
  bool skip(const TagMap& tags, Parking parking) const;
  // Adds "exempt_expired": true (as the last key so far) when the exemption has expired.
  void mark_expired_exemption(Json& evidence, const TagMap& tags) const;

  // The estimator's apply_discount of the amount; none without an estimator or without an amount.
  std::optional<double> adjusted_waste(std::optional<double> monthly_waste_usd) const;

  // The finding for one resource, with the scan's and the rule's fields filled in.
  Finding finding(FindingFields fields) const;
  // The twelve always-given fields alone (no ownership, money, pricing basis or remediation): what
  // remediation-attaching rules hand to generate_remediation before building the finding they return.
  Finding preliminary_finding(const FindingFields& fields) const;
  // finding() with remediation = the stamped generate_remediation of the preliminary finding.
  Finding finding_with_remediation(FindingFields fields) const;

 private:
  const BaseRule& rule_;
  ::aws::Session& session_;
  std::string region_;
  std::string tenant_id_;
  ScanOptions options_;
  Timestamp scan_time_;
  std::string account_id_;
};

// The rule's generate_remediation for the finding, passed through stamp_proposal_headers. What rules
// that attach their own remediation store, and what a consumer (the remediate command) shows for the rest.
Remediation stamped_remediation(const BaseRule& rule, const Finding& finding);
void attach_remediation(const BaseRule& rule, Finding& finding);

// ---------------------------------------------------------------------------------------------------
// Exemption look-ups for callers that test against another time than the scan time.
bool is_exempt(const ExemptionChecker* checker, const TagMap& tags, const Timestamp& when);
bool is_expired_exemption(const ExemptionChecker* checker, const TagMap& tags, const Timestamp& when);
bool is_parked(const ExemptionChecker* checker, const TagMap& tags);

// ---------------------------------------------------------------------------------------------------
// Reading AWS answers

// The list under key (an empty list when the member is absent or null). Any other type is an error.
const Json& members(const Json& obj, const std::string& key);

// Thrown when an AWS answer lacks something a rule cannot go on without (a tag without "Key", an
// identity without "Account"). Rules let it pass out of scan, so the runner records a failed rule.
class MissingField : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text member a resource cannot be identified without ("InstanceId", "LoadBalancerArn"):
// MissingField naming the member and the operation that gave the answer when it is absent or not text.
std::string required_text(const Json& obj, const std::string& key, std::string_view operation);

// The name a log line gives an error where a rule logs "the error's type": the AWS error code of a
// service error ("AccessDenied"), else a fixed name per kind ("TransportError", "ParamValidationError",
// "CredentialsError", "ReadOnlyViolation", "AwsError", "MissingField", "Error").
std::string error_name(const std::exception& e);

// ---------------------------------------------------------------------------------------------------
// Tags

// How a tag entry without its key or value member is read.
enum class MissingTagField {
  Raise,  // MissingField: the answer is not what AWS documents
  Empty,  // the member counts as ""
};

// A list of {"Key": k, "Value": v} entries into a map; a later entry with the same key wins.
// key_field / value_field name the members ("key"/"value" for ECS).
TagMap tags_from_list(const Json& tag_list, MissingTagField missing = MissingTagField::Raise,
                      std::string_view key_field = "Key", std::string_view value_field = "Value");
// The tag list under member of a resource ("Tags" by default; absent or null: no tags).
TagMap tags_of(const Json& resource, const std::string& member = "Tags",
               MissingTagField missing = MissingTagField::Raise);
// A tag map as Lambda and some other services give it ({"k": "v"}); non-text values are an error.
TagMap tags_from_map(const Json& tag_map);
// S3 GetBucketTagging's "TagSet" for a bucket. NoSuchTagSet (an untagged bucket) gives an empty map;
// any other failure (AccessDenied, throttling, transport) propagates: the tags are unknown, not empty.
// Use it through Scan::checked_tags("s3:GetBucketTagging", ...).
TagMap s3_bucket_tags(::aws::Client& s3, const std::string& bucket);

// ---------------------------------------------------------------------------------------------------
// Ownership

// The owner tag keys, compared exactly (case-sensitive).
extern const std::vector<std::string> OWNER_TAG_KEYS;                   // Owner, owner, Team, team
extern const std::vector<std::string> OWNER_TAG_KEYS_WITH_CREATOR;      // ... and CreatedBy, created-by
extern const std::vector<std::string> OWNER_TAG_KEYS_WITH_COST_CENTRE;  // ... and CostCentre, cost-centre

// What an owner tag must hold to count.
enum class OwnerValue {
  Any,       // the key alone counts, an empty value included
  NonEmpty,  // a value that is not ""
  NonBlank,  // a value that is not empty after trimming white space
};

bool has_owner_tag(const TagMap& tags, const std::vector<std::string>& keys = OWNER_TAG_KEYS,
                   OwnerValue value = OwnerValue::Any);
// OWNED when has_owner_tag, else UNOWNED.
OwnershipSignal ownership(const TagMap& tags, const std::vector<std::string>& keys = OWNER_TAG_KEYS,
                          OwnerValue value = OwnerValue::Any);

// Leading and trailing white space removed (space, \t, \n, \v, \f, \r and the separators \x1c-\x1f).
std::string trim(std::string_view text);

// ---------------------------------------------------------------------------------------------------
// Remediation text

// Each line followed by "\n" (the last one too): scripts, snippets and workflows are built this way.
std::string lines(std::initializer_list<std::string_view> text_lines);
std::string lines(const std::vector<std::string>& text_lines);

// Values placed into a script, snippet or workflow (sanitised; quoted for the shell when needed).
using remediation::sanitize::place_shell_arg;
using remediation::sanitize::sanitize_shell_arg;

// "# DrossMark — AWS-EC2-001: i-0abc" (the compact header of scripts and snippets).
std::string header_line(std::string_view rule_id, std::string_view subject);
// "# DrossMark Remediation — AWS-NGW-001" (the long header form).
std::string remediation_header_line(std::string_view rule_id);
// The sanitised id with every "-" replaced by "_": the name part of a Terraform address.
std::string terraform_label(std::string_view sanitized_id);

// Plain text of a value as rules place it: text as is, integers as digits, reals in shortest form with
// ".0" kept (15.0), true/false as "True"/"False".
std::string plain_text(const Json& value);
// plain_text of evidence[key], or fallback when the key is absent ("?" in most rules).
std::string evidence_text(const Json& evidence, const std::string& key, std::string_view fallback = "?");
// plain_text of the amount when present and not zero, else "N/A".
std::string amount_or_na(std::optional<double> amount);

// The advisory that replaces every executable artefact when sanitising changed an identifier that a
// command would act on: a changed id names another resource (or none), so no command may be proposed.
// Comment lines, each ending in "\n".
std::string altered_identifier_advisory(std::string_view rule_id, const PlacedArg& identifier);

// Withholds the script, the snippet and the workflow (replaced by the advisory) when any of the given
// placed identifiers is not executable (changed by sanitising, or empty); the advice (preconditions,
// rollback steps, risk) stays, safe_to_automate becomes false. Otherwise returns the remediation as is.
Remediation withhold_commands_unless_executable(Remediation remediation, std::string_view rule_id,
                                                std::initializer_list<const PlacedArg*> identifiers);

// ---------------------------------------------------------------------------------------------------
// Commitments and modernization (Savings Plans, reservations, older generations)

// Cost Explorer amounts over a window of lookback_days scaled to a 30-day month. A lookback below one
// day has no monthly meaning: std::invalid_argument.
double per_month(double amount_over_window, int lookback_days);

// The distance between an older family and its successor: the first run of digits of each family's
// text after its last "." ("m4" -> 4, "db.m6i" -> 6), new minus old, never below 1; 1 when either has
// no digits ("i3" -> "i3en" gives 1).
int generation_gap(std::string_view old_family, std::string_view new_family);

// Whether size ("large", "2xlarge", "metal") is one of the sizes listed for a family.
bool size_offered(std::string_view size, std::initializer_list<std::string_view> sizes);

}  // namespace drossmark::rules::kit

namespace drossmark::rules::kit {

// ---------------------------------------------------------------------------------------------------
// Activity reads of the idle rules: CloudWatch datapoint sums and the warning of a resource skipped
// because a look-up failed (a failed read is no evidence of idleness).

// The sum of statistic over CloudWatch datapoints; a datapoint without it adds 0, none gives 0.
double sum_of(const Json& datapoints, const std::string& statistic = "Sum");
// The values of statistic in datapoint order; datapoints without it are left out.
std::vector<double> values_of(const Json& datapoints, const std::string& statistic);

// One warning on the rule's logger: "<rule id>: skipped <kind> <id>: <call> failed, so its <unknown>
// is unknown", e.g. "AWS-DDB-001: skipped DynamoDB table t: CloudWatch GetMetricStatistics for
// AWS/DynamoDB/ConsumedReadCapacityUnits failed, so its activity is unknown".
void warn_skipped(const std::string& logger, std::string_view rule_id, std::string_view kind,
                  std::string_view id, std::string_view call, std::string_view unknown);
// "CloudWatch GetMetricStatistics for <namespace>/<metric>": the call named by warn_skipped.
std::string metric_call(std::string_view metric_namespace, std::string_view metric);
// "cloudwatch:GetMetricStatistics <namespace>/<metric>": the operation a failed metric read records
// with Scan::absorb_failure.
std::string metric_operation(std::string_view metric_namespace, std::string_view metric);

}  // namespace drossmark::rules::kit

// ---------------------------------------------------------------------------------------------------
// S3 buckets and lifecycle scripts (shared by the bucket rules)

namespace drossmark::rules::kit {

// The region a bucket lives in, from GetBucketLocation: no constraint (absent, null or "") is
// "us-east-1" and the legacy constraint "EU" is "eu-west-1"; other values as given. None when the
// look-up fails with an AWS service error (the bucket cannot be placed, so it is not evaluated).
std::optional<std::string> s3_bucket_region(::aws::Client& s3, const std::string& bucket);

// A Terraform name part from a sanitised bucket name: every character other than an ASCII letter,
// a digit or "_" becomes "_" (bucket names hold dots and hyphens, which labels cannot).
std::string terraform_identifier(std::string_view sanitized_name);

// Script lines (no trailing newlines) that make sure a put-bucket-lifecycle-configuration of the
// bucket in $BUCKET replaces nothing but the rule own_rule_id, since a put replaces every rule:
//   - a bucket without any configuration (NoSuchLifecycleConfiguration) has no rules;
//   - any other failure of the read (access denied, throttling, a missing bucket) stops the script
//     with status 1, as does a missing python3, which reads the JSON: an unknown configuration is
//     never taken for an empty one;
//   - other rules print the error lines and the current configuration and stop with status 1.
// The lines also make the temporary file $LIFECYCLE_FILE (mktemp, removed by an EXIT trap) for the
// caller to write the new configuration into. The caller sets BUCKET first and "set -euo pipefail".
std::vector<std::string> s3_lifecycle_precheck_lines(std::string_view own_rule_id);

}  // namespace drossmark::rules::kit

namespace drossmark::pricing::snapshot {
class SnapshotLoader;
}  // namespace drossmark::pricing::snapshot

namespace drossmark::rules::kit {

// ===================================================================================================
// Orphaned-resource rules: shared look-ups and script blocks
// (AWS timestamps, EBS snapshot prices, S3 bucket regions, the S3 lifecycle pre-check)

// An AWS time text ("2023-01-10T08:00:00.000Z", "2023-01-10T08:00:00"); without an offset it is UTC.
// Text that is not ISO 8601 throws TimeParseError.
Timestamp aws_time_utc(const std::string& text);

// US dollars per GB-month of EBS snapshot storage when the pricing snapshot has no price.
inline constexpr double EBS_SNAPSHOT_PRICE_PER_GB_FALLBACK = 0.05;
// The "ebs_snapshot" price of the region from the loader (a price of 0 is a price). A loader that
// fails is logged at debug level ("Failed to load pricing snapshot for EBS snapshot lookup"); then, as
// for a missing price, the warning "Using hardcoded fallback price $0.050/GB for EBS snapshot in
// <region>" and the fallback. Logged through the calling rule's logger. Nothing is remembered.
// A fallback is written to the trail when one is given.
double ebs_snapshot_price_per_gb(const pricing::snapshot::SnapshotLoader& loader, const std::string& region,
                                 const char* logger, PriceTrail* trail = nullptr);

// Script lines for S3 lifecycle remediations, run before a script replaces a bucket's whole lifecycle
// configuration. The script must have set BUCKET. The lines make WORK_DIR (a private temporary
// directory, removed on exit by a trap: write the new document there, never to a fixed /tmp path)
// and set EXISTING to the number of the bucket's lifecycle rules whose ID is not own_rule_id. Only the
// S3 error NoSuchLifecycleConfiguration counts as "no rules"; any other failure (access denied,
// throttling, no python3 to read the answer, an unreadable answer) stops the script with status 1
// before anything is written, since a guessed 0 would let the script overwrite rules it never saw.
std::vector<std::string> s3_lifecycle_precheck(std::string_view own_rule_id);

// A count or an age that a remediation places into its texts: evidence[key] as plain text when it is
// a JSON number, fallback when the key is absent. Any other value (text, list, ...) is refused with
// std::invalid_argument: evidence is data, and text there must never reach a script.
std::string evidence_number_text(const Json& evidence, const std::string& key, const Json& fallback);

}  // namespace drossmark::rules::kit

namespace drossmark::rules::kit {

// ---------------------------------------------------------------------------------------------------
// Rightsizing, shell quoting and bucket pre-checks (shared by the orphaned and overprovisioned rules)

// The next smaller size on a size ladder (smallest first). A size off the ladder, or the smallest,
// has none. With the family's offered sizes known (smallest first, off-ladder sizes included), the
// step goes to the family's own next smaller size, so no size the family lacks (m5.medium,
// db.r5.medium) is ever recommended; the family's smallest size has none.
std::optional<std::string> next_size_down(std::string_view size, const std::vector<std::string>& ladder,
                                          const std::vector<std::string>* family_sizes);

// An hourly price from the pricing snapshot (variant's price, else the region's "_default"), else from
// a built-in us-east-1 table (warning "Using hardcoded us-east-1 price for %s (region %s not in
// snapshot)"), else none. A snapshot that cannot be read logs debug_message and falls to the table.
// The trail, when given, records a table price as a fallback and no price as unpriced.
std::optional<double> snapshot_or_table_price(const pricing::snapshot::SnapshotLoader& snapshot,
                                              const std::string& price_key, const std::string& variant,
                                              const std::string& region,
                                              const std::map<std::string, double>& table,
                                              const std::string& logger, std::string_view debug_message,
                                              PriceTrail* trail = nullptr);

// The text split at every sep, nothing trimmed (empty parts count): "m5.large" -> {"m5", "large"}.
std::vector<std::string> split(std::string_view text, char sep);

// A text evidence value as a proposal places it: the fallback when the key is absent, "" when the
// value is null or not text.
std::string evidence_string(const Json& evidence, const std::string& key, std::string_view fallback);

// The text in single quotes for the shell, each embedded "'" written '\''. Nothing is removed: for
// names shown to an operator exactly as AWS holds them (not for values a generated command acts on).
std::string single_quoted(std::string_view text);

// Replaces the script, the snippet and the workflow by an advisory when a rightsizing finding names
// no smaller size: a resize command without a target would stop or modify the resource for nothing.
Remediation withhold_commands_without_target(Remediation remediation, std::string_view rule_id,
                                             std::string_view resource, std::string_view current_size);

// Script lines that stop (exit 1) before a bucket is removed when its versioning is "Enabled" or
// "Suspended" (versions would be lost, and `aws s3 rb` fails on them), or when it is no longer empty.
std::vector<std::string> s3_refuse_versioned_bucket_lines(const PlacedArg& bucket);
std::vector<std::string> s3_refuse_nonempty_bucket_lines(const PlacedArg& bucket);

// ---------------------------------------------------------------------------------------------------
// Script passages the proposals share. A passage of several lines comes back joined by "\n", so it
// stands as one element of a `lines` list and prints exactly as the separate lines would.

// The approval gate of the longer scripts: anything but YES stops the script (exit 0).
std::string approval_gate();
// The one-line question form: read -p "QUESTION Type YES: " CONFIRM; anything but YES stops the script.
std::string confirm_or_stop(std::string_view question);
// Appends each text to the script (a passage adds its several lines).
void append(std::vector<std::string>& script, std::initializer_list<std::string_view> texts);

// A proposal that writes one lifecycle rule into a bucket that has no other (the pre-check of
// s3_lifecycle_precheck_lines refuses to overwrite foreign rules).
struct S3LifecycleScript {
  std::string_view rule_id;  // the finding's rule, for the header
  const PlacedArg& bucket;
  std::string savings;                 // amount_or_na of the finding's waste
  std::vector<std::string> purpose;    // "# ..." lines under the header
  std::string_view lifecycle_rule_id;  // the ID the new rule carries
  std::vector<std::string> rule_body;  // the rule's JSON members after "Filter", indented
  std::string about;                   // what the gate announces, e.g. "About to apply ..."
  std::string done;                    // the closing echo
};
std::vector<std::string> s3_lifecycle_script(const S3LifecycleScript& proposal);

}  // namespace drossmark::rules::kit
