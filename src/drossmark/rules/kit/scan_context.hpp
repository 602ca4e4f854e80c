#pragma once
// One rule's scan of one region (Scan): its options and thresholds, clients, account id, exemptions
// and parking, absorbed look-up failures, and the findings it builds; plus the plain readers of AWS
// answers every rule uses (members, required_text, MissingField, error_name, aws_time_utc).
// Not here: tag maps and ownership (tags.hpp), service calls of one service (s3.hpp), metric reads
// (metrics.hpp), money (money.hpp).
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aws/api.hpp"
#include "drossmark/core/scan_options.hpp"
#include "drossmark/core/shared_reads.hpp"
#include "drossmark/rules/kit/findings.hpp"
#include "drossmark/util/json.hpp"
#include "drossmark/util/time.hpp"

namespace drossmark::rules::kit {

using core::ScanOptions;
using exemptions::label_waiver::ExemptionChecker;
using pricing::cost_estimator::CostEstimator;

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
  // Whether the bucket is the scan's own S3 scan store: bucket rules leave it out.
  bool is_scan_store(const std::string& bucket) const { return options_.scan_store_bucket == bucket; }

  // A client for the scanned region.
  std::shared_ptr<::aws::Client> client(const std::string& service) const;

  // A look-up of the scanned region that other rules of the account's scan may need too (which
  // instances groups manage, what launch templates name...): made once per region and name for the
  // whole account when the runner shares its reads, else once for this rule run. A failed read throws
  // the same error to every caller; each records its own failed look-up. Ask once per scan, not per
  // candidate resource, and keep the name unique to what make() reads ("ec2:launch-template-snapshots").
  template <class T, class Make>
  std::shared_ptr<const T> shared(const std::string& name, Make&& make) const {
    core::SharedReads& reads = options_.shared_reads ? *options_.shared_reads : *own_reads_;
    return reads.get<T>(region_, name, std::forward<Make>(make));
  }

  // The same for a look-up of the whole account that does not depend on the scanned region: made once
  // for the account's scan when the runner shares its reads (the first region to ask makes it), else
  // once for this rule run.
  template <class T, class Make>
  std::shared_ptr<const T> shared_account(const std::string& name, Make&& make) const {
    core::SharedReads& reads = options_.shared_reads ? *options_.shared_reads : *own_reads_;
    return reads.get_account_wide<T>(name, std::forward<Make>(make));
  }

  // The account scan's shared reads (the runner's, else this rule run's own).
  core::SharedReads& shared_reads() const {
    return options_.shared_reads ? *options_.shared_reads : *own_reads_;
  }

  // True the first time a key is noted in this rule run, false after: for what is recorded once per
  // rule run however many resources meet it (an unread source of the reference map).
  bool note_once(const std::string& key) const { return noted_.insert(key).second; }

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
  //   error_code: the error's kind, maybe followed by ": " and why AWS refused the read
  //               (references::failure_name: "AccessDenied: explicit deny in a service control policy").
  void absorb_failure(std::string_view operation, std::string_view error_code,
                      std::optional<long long> unjudged = std::nullopt) const;
  // absorb_failure for a read made in another region than the rule run's (a source read in every
  // region, a global service's home): the failure is told where it happened.
  void absorb_failure_in(std::string_view region, std::string_view operation, std::string_view error_code,
                         std::optional<long long> unjudged = std::nullopt) const;
  // absorb_failure for a read of one resource (a bucket's location, tags or configuration): when AWS
  // says the resource's own policy refused it, it is told as that resource's refusal ("<operation>
  // <resource>", references::REFUSED_BY_RESOURCE): the scan's identity lacks nothing.
  void absorb_resource_failure(std::string_view operation, std::string_view resource, const std::exception& error,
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

  // The handler of a rule's per-item loop, called from its catch clause, so that one malformed entry
  // never leaves a region unjudged:
  //   for (const Json& snapshot : kit::members(page, "Snapshots")) try {
  //     ...                                   // `continue` works as before
  //   } catch (...) {
  //     s.skip_item("ec2:DescribeSnapshots", snapshot, "SnapshotId");
  //   }
  // An error in the item's own data (is_item_data_error: a member it cannot be judged without, a
  // number no such resource has, text that is not UTF-8, a time that is not one) skips that item
  // alone: a warning, and a failed look-up "<operation> <item id>" with one resource unjudged, and the
  // loop goes on with its neighbours. Any other error (a failed call the rule does not absorb) is
  // thrown on, as before. Only from a catch clause: it rethrows the error being handled.
  void skip_item(std::string_view operation, const Json& item, const std::string& id_key) const;
  // The same for an item that is its id (a listing of names).
  void skip_item(std::string_view operation, const Json& item_id) const;

  // Exemption tags and parking. Without an exemption checker nothing is exempt, expired or parked.
  // A true answer of is_exempt, and of skip, notes the resource (by this run's account and region and
  // the id given, the one its finding would carry) as skipped: the scan summary says how many resources
  // owners kept out, each once however many checks skipped it. Ask them only to decide whether to skip it.
  bool is_exempt(std::string_view resource_id, const TagMap& tags) const;
  bool is_expired_exemption(const TagMap& tags) const;
  bool is_parked(const TagMap& tags) const;
  // Exempt, or parked when the rule honours parking: the resource yields no finding.
  bool skip(std::string_view resource_id, const TagMap& tags, Parking parking) const;
  // Adds "exempt_expired": true (as the last key so far) when the exemption has expired.
  void mark_expired_exemption(Json& evidence, const TagMap& tags) const;

  // A finding whose exemption tag holds a value that is not a date (the owner meant to keep it out)
  // is reported as not exempt, but never as a quick win: finding() logs a warning naming the resource,
  // its region and account, puts the raw value under UNREADABLE_EXEMPTION_KEY in the evidence, raises
  // a LOW blast radius to MEDIUM and takes safe_to_automate from the remediation.
  // With an exemption tag key other than the default, the evidence names it (EXEMPT_TAG_KEY_EVIDENCE).
  void mark_unreadable_exemption(FindingFields& fields) const;

  // The estimator's apply_discount of the amount; none without an estimator or without an amount.
  std::optional<double> adjusted_waste(std::optional<double> monthly_waste_usd) const;

  // The finding for one resource, with the scan's and the rule's fields filled in. A removal of a
  // resource something still uses (core::overlap::saves_nothing_while_used) counts no money: its
  // amounts become 0.0 (an adjusted amount only with an estimator, a cumulative one only when given)
  // and the rule's monthly amount is kept in the evidence as "in_use_monthly_cost_usd".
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
  std::shared_ptr<core::SharedReads> own_reads_ = std::make_shared<core::SharedReads>();
  mutable std::set<std::string> noted_;
};

// ---------------------------------------------------------------------------------------------------
// Exemption look-ups for callers that test against another time than the scan time.
bool is_exempt(const ExemptionChecker* checker, const TagMap& tags, const Timestamp& when);
bool is_expired_exemption(const ExemptionChecker* checker, const TagMap& tags, const Timestamp& when);
bool is_parked(const ExemptionChecker* checker, const TagMap& tags);
// Whether an exemption or parking keeps the resource out, asked without counting it as skipped (for
// reads ahead: the walk's Scan::skip counts it).
bool kept_out(const Scan& s, const TagMap& tags);

// ---------------------------------------------------------------------------------------------------
// Reading AWS answers

// The list under key (an empty list when the member is absent or null). Any other type is an error.
const Json& members(const Json& obj, const std::string& key);

// The items of a listing's pages, in listing order: every element of each page's `member` list, or with
// `nested` every element of those elements' `nested` lists (EC2's instances: "Reservations",
// "Instances"). The pointers point into pages, which must outlive them. Throws MissingField as members
// does.
//
//   const auto pages = ec2->paginate_all("DescribeInstances", request);
//   for (const Json* instance : kit::items_of(pages, "Reservations", "Instances")) ...
std::vector<const Json*> items_of(const std::vector<Json>& pages, const std::string& member,
                                  const char* nested = nullptr);
// Pages that die at the end of the statement would leave the pointers dangling.
std::vector<const Json*> items_of(std::vector<Json>&& pages, const std::string& member,
                                  const char* nested = nullptr) = delete;

// Thrown when an AWS answer lacks something a rule cannot go on without (a tag without "Key", an
// identity without "Account"). Rules let it pass out of scan, so the runner records a failed rule.
class MissingField : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether an error is one of an item's own data rather than of a call: MissingField, a malformed
// member read as a JSON value of the wrong type or text that is not UTF-8 (nlohmann::json errors), a
// time that is not ISO 8601 (TimeParseError), an amount that is not money (std::range_error from
// Scan::finding), a number out of its range (std::out_of_range, std::invalid_argument).
bool is_item_data_error(const std::exception& e);

// The text member a resource cannot be identified without ("InstanceId", "LoadBalancerArn"):
// MissingField naming the member and the operation that gave the answer when it is absent, not text,
// or not valid UTF-8 (a raw malformed byte, or the U+FFFD the JSON reader put in its place).
std::string required_text(const Json& obj, const std::string& key, std::string_view operation);

// The name a log line gives an error where a rule logs "the error's type": the AWS error code of a
// service error ("AccessDenied"), else a fixed name per kind ("TransportError", "MalformedAnswer",
// "ParamValidationError", "CredentialsError", "ReadOnlyViolation", "PaginationError", "AwsError",
// "MissingField", "Error").
std::string error_name(const std::exception& e);

// What was wrong with an answer that came (HTTP 200) but could not be read (aws::MalformedAnswer), on
// one line; none for any other failure. A rule names such a failure as a fault of the answer rather
// than send the operator to permissions or settings that are fine.
std::optional<std::string> unreadable_answer(const std::exception& e);

// An AWS time text ("2023-01-10T08:00:00.000Z", "2023-01-10T08:00:00"); without an offset it is UTC.
// Text that is not ISO 8601 throws TimeParseError.
Timestamp aws_time_utc(const std::string& text);

}  // namespace drossmark::rules::kit
