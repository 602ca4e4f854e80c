/*
 * Supplies what detection rules share: the context of one rule run, strict reading of AWS answers,
 * tag and ownership checks, price look-ups with built-in fallbacks, and the text of remediation
 * scripts. A Scan fixes the time and account when it is built, then judges exemptions, records
 * failures and turns a rule's fields into a Finding. A rule that needs the real account id must
 * ask STS before it builds findings, because each finding copies the id held at that moment. The
 * free functions keep no state between calls; the script builders return text and run nothing.
 */
#include "drossmark/rules/kit.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/pricing/snapshot.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::kit {

// ---------------------------------------------------------------------------------------------------
// Scan

Scan::Scan(const BaseRule& rule, ::aws::Session& session, std::string region, std::string tenant_id,
           ScanOptions options)
    : rule_(rule),
      session_(session),
      region_(std::move(region)),
      tenant_id_(std::move(tenant_id)),
      options_(std::move(options)),
      scan_time_(options_.scan_time_or_now()),
      account_id_(options_.account_id_or_unknown()) {}

// The time was fixed when the Scan was built, so findings of one run carry the same stamp, and
// exemptions are judged against that same instant.
std::string Scan::scanned_at() const {
  return scan_time_.isoformat();
}

double Scan::threshold(const std::string& name, double default_value) const {
  return options_.threshold(rule_.rule_id(), name, default_value);
}

// Gives the threshold in the form it should take in JSON. The default is returned untouched when
// the rule, or this name under the rule, has no override.
Json Scan::threshold_json(const std::string& name, const Json& default_value) const {
  auto rule = options_.thresholds.find(rule_.rule_id());
  if (rule == options_.thresholds.end()) return default_value;
  auto it = rule->second.find(name);
  if (it == rule->second.end()) return default_value;
  const double v = it->second;
  // A whole override is written as an integer: 5.0 becomes 5, while 2.5 stays 2.5. The bound keeps
  // the value inside the range where a double holds integers exactly and the cast cannot overflow.
  // Infinity equals its own truncation, so the finiteness test is needed to keep it away from the
  // cast.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.0e15) return Json(static_cast<long long>(v));
  return Json(v);
}

std::shared_ptr<::aws::Client> Scan::client(const std::string& service) const {
  return session_.client(service, region_);
}

// Reduces the exception to its short name and hands over to the overload below, so the exception's
// message is not recorded.
void Scan::absorb_failure(std::string_view operation, const std::exception& error,
                          std::optional<long long> unjudged) const {
  absorb_failure(operation, error_name(error), unjudged);
}

void Scan::absorb_failure(std::string_view operation, std::string_view error_code,
                          std::optional<long long> unjudged) const {
  // Without a collector in the options the failure is dropped silently. Nothing is thrown in
  // either case, so the caller carries on and must itself skip what it could not judge.
  if (!options_.lookup_failures) return;
  options_.lookup_failures->add({.rule_id = rule_.rule_id(),
                                 .account_id = account_id_,
                                 .region = region_,
                                 .operation = std::string(operation),
                                 .error_code = std::string(error_code),
                                 .unjudged = unjudged});
}

// Replaces the account id taken from the options, which affects findings and failures made
// afterwards but not those already built. If the STS call fails, the exception leaves the earlier
// id in place.
const std::string& Scan::account_id_from_sts() {
  // The runner read this session's identity once for all of the account's rule runs.
  if (options_.account_id_from_session && !options_.account_id_from_session->empty()) {
    account_id_ = *options_.account_id_from_session;
    return account_id_;
  }
  // Reached when the options carry no session identity or an empty one. The result is not written
  // back to the options, so another call on this Scan asks STS again.
  Json identity = client("sts")->call("GetCallerIdentity");
  auto account = json_string(identity, "Account");
  if (!account) throw MissingField("STS GetCallerIdentity answered without \"Account\"");
  account_id_ = *account;
  return account_id_;
}

// Also counts the resource as exempt, so asking twice about one resource counts it twice. The
// expired and parked checks below change no counter.
bool Scan::is_exempt(const TagMap& tags) const {
  const bool exempt = kit::is_exempt(exemption_checker(), tags, scan_time_);
  if (exempt && options_.skipped) options_.skipped->add_exempt();
  return exempt;
}
bool Scan::is_expired_exemption(const TagMap& tags) const {
  return kit::is_expired_exemption(exemption_checker(), tags, scan_time_);
}
bool Scan::is_parked(const TagMap& tags) const {
  return kit::is_parked(exemption_checker(), tags);
}

// Tells the rule to leave the resource out, and counts why. Exemption is tested first, so a
// resource that is both exempt and parked is counted once, as exempt. Unless the rule honours
// parking, a parked resource is still judged.
bool Scan::skip(const TagMap& tags, Parking parking) const {
  if (is_exempt(tags)) return true;
  if (parking != Parking::Honoured || !is_parked(tags)) return false;
  if (options_.skipped) options_.skipped->add_parked();
  return true;
}

// The key is added only when the exemption has expired; it is never written as false, so readers
// must treat its absence as "not expired".
void Scan::mark_expired_exemption(Json& evidence, const TagMap& tags) const {
  if (is_expired_exemption(tags)) evidence["exempt_expired"] = true;
}

// No value means that no discount could be applied, either because there is no cost estimator or
// because the waste itself is unknown. It does not mean zero.
std::optional<double> Scan::adjusted_waste(std::optional<double> monthly_waste_usd) const {
  if (!cost_estimator() || !monthly_waste_usd) return std::nullopt;
  return cost_estimator()->apply_discount(*monthly_waste_usd);
}

// Builds the finding without its amounts, ownership signal, pricing basis or remediation. Evidence
// and tags are copied, not moved, because both callers still need the fields afterwards.
Finding Scan::preliminary_finding(const FindingFields& f) const {
  const auto& info = rule_.info();
  return Finding{.tenant_id = tenant_id_,
                 .cloud = info.cloud,
                 .account_id = account_id_,
                 .region = region_,
                 .resource_id = f.resource_id,
                 .resource_type = info.resource_type,
                 .rule_id = info.rule_id,
                 .category = info.category,
                 .confidence = f.confidence,
                 .evidence = f.evidence,
                 .tags = f.tags,
                 .impact_reach = f.impact_reach};
}

Finding Scan::finding(FindingFields f) const {
  // Amounts come from AWS answers, price snapshots and imports: one NaN, infinity or negative amount
  // would spoil every total it joins (and the stored scan). It fails the rule run, naming the resource.
  for (const auto& [what, amount] : {std::pair{"estimated monthly waste", f.estimated_monthly_waste_usd},
                                     std::pair{"cumulative waste", f.cumulative_waste_usd},
                                     std::pair{"adjusted monthly waste", f.adjusted_monthly_waste_usd}}) {
    // The finiteness test is needed besides the sign test, because NaN < 0.0 is false. A missing
    // amount and 0.0 both pass; -0.01 and infinity throw.
    if (amount && (!std::isfinite(*amount) || *amount < 0.0))
      throw std::range_error(std::string(what) + " of " + f.resource_id + " is " + float_text(*amount) +
                             ", not an amount of money: the answer it was computed from cannot be used");
  }
  Finding out = preliminary_finding(f);
  // Safe to empty the fields only from here on: the error text above reads the resource id, and
  // the preliminary finding has already been built from them.
  out.evidence = std::move(f.evidence);
  out.tags = std::move(f.tags);
  out.ownership_signal = f.ownership_signal;
  out.estimated_monthly_waste_usd = f.estimated_monthly_waste_usd;
  out.cumulative_waste_usd = f.cumulative_waste_usd;
  out.adjusted_monthly_waste_usd = f.adjusted_monthly_waste_usd;
  // When the rule names no pricing basis, the finding keeps the default of its own type.
  if (f.pricing_basis) out.pricing_basis = std::move(*f.pricing_basis);
  out.remediation = std::move(f.remediation);
  if (f.scanned_at_from_scan_time) out.scanned_at = scanned_at();
  return out;
}

// The rule writes its remediation from the preliminary finding, which has no amounts yet, so a
// script that quotes a saving must take it from the evidence. A remediation already present in the
// fields is overwritten.
Finding Scan::finding_with_remediation(FindingFields f) const {
  f.remediation = stamped_remediation(rule_, preliminary_finding(f));
  return finding(std::move(f));
}

Remediation stamped_remediation(const BaseRule& rule, const Finding& finding) {
  return BaseRule::stamp_proposal_headers(rule.generate_remediation(finding));
}

// Works on a finished finding, so here the rule can also read the amounts, unlike in
// Scan::finding_with_remediation.
void attach_remediation(const BaseRule& rule, Finding& finding) {
  finding.remediation = stamped_remediation(rule, finding);
}

// ---------------------------------------------------------------------------------------------------
// Exemptions

bool is_exempt(const ExemptionChecker* checker, const TagMap& tags, const Timestamp& when) {
  // Without a checker nothing is exempt, expired or parked, so the resource is judged normally.
  // The two functions below follow the same rule.
  return checker && checker->is_exempt(tags, when);
}
bool is_expired_exemption(const ExemptionChecker* checker, const TagMap& tags, const Timestamp& when) {
  return checker && checker->is_expired_exemption(tags, when);
}
bool is_parked(const ExemptionChecker* checker, const TagMap& tags) {
  return checker && checker->is_parked(tags);
}

// ---------------------------------------------------------------------------------------------------
// Reading AWS answers

const Json& members(const Json& obj, const std::string& key) {
  // Returned by reference when there is no list, so it must outlive the call. In the other case
  // the reference points into obj, and the caller has to keep obj alive while using it.
  static const Json EMPTY = Json::array();
  if (!obj.is_object()) return EMPTY;
  auto it = obj.find(key);
  // An absent key, a null and an empty list all look the same to the caller. A value of another
  // type is an error instead, so that a malformed answer is not mistaken for "nothing there".
  if (it == obj.end() || it->is_null()) return EMPTY;
  if (!it->is_array()) throw MissingField("\"" + key + "\" is not a list");
  return *it;
}

// The operation appears only in the error text, where it tells which AWS call gave the incomplete
// entry.
std::string required_text(const Json& obj, const std::string& key, std::string_view operation) {
  if (auto text = json_string(obj, key)) return *text;
  throw MissingField(std::string(operation) + " answered with an entry without \"" + key + "\"");
}

// Tests run from the particular to the general. The aws::Error test must stay after the named AWS
// kinds, or a kind derived from it would be reported as AwsError; a service error gives its own
// code, which says more than a class name.
std::string error_name(const std::exception& e) {
  if (auto* se = dynamic_cast<const ::aws::ServiceError*>(&e)) return se->code();
  if (dynamic_cast<const ::aws::TransportError*>(&e)) return "TransportError";
  if (dynamic_cast<const ::aws::ParamValidationError*>(&e)) return "ParamValidationError";
  if (dynamic_cast<const ::aws::CredentialsError*>(&e)) return "CredentialsError";
  if (dynamic_cast<const ::aws::ReadOnlyViolation*>(&e)) return "ReadOnlyViolation";
  if (dynamic_cast<const ::aws::Error*>(&e)) return "AwsError";
  if (dynamic_cast<const MissingField*>(&e)) return "MissingField";
  return "Error";
}

// ---------------------------------------------------------------------------------------------------
// Tags

TagMap tags_from_list(const Json& tag_list, MissingTagField missing, std::string_view key_field,
                      std::string_view value_field) {
  TagMap tags;
  // Null counts as "no tags", but any other value that is not a list throws, whatever the
  // missing-field policy says.
  if (tag_list.is_null()) return tags;
  if (!tag_list.is_array()) throw MissingField("tag list is not a list");
  // Reads one field of an entry under the caller's policy. With MissingTagField::Empty, {"Key":
  // "team"} gives the tag "team" with an empty value; with the other policy it throws. A field
  // that is present but not text is treated like a missing one.
  auto read = [&](const Json& entry, std::string_view field) -> std::string {
    if (entry.is_object()) {
      auto it = entry.find(std::string(field));
      if (it != entry.end() && it->is_string()) return it->get<std::string>();
    }
    if (missing == MissingTagField::Empty) return {};
    throw MissingField("tag entry without \"" + std::string(field) + "\"");
  };
  for (const auto& entry : tag_list) {
    std::string key = read(entry, key_field);
    std::string value = read(entry, value_field);
    tags[std::move(key)] = std::move(value);  // a later entry with the same key wins
  }
  return tags;
}

// A resource that is not an object, or has no such member, has no tags. The missing-field policy
// applies only to entries inside the list.
TagMap tags_of(const Json& resource, const std::string& member, MissingTagField missing) {
  if (!resource.is_object()) return {};
  auto it = resource.find(member);
  if (it == resource.end()) return {};
  return tags_from_list(*it, missing);
}

TagMap tags_from_map(const Json& tag_map) {
  TagMap tags;
  if (tag_map.is_null()) return tags;
  if (!tag_map.is_object()) throw MissingField("tag map is not a map");
  for (const auto& [k, v] : tag_map.items()) {
    // There is no lenient mode here: one value that is not text fails the whole map, and the tags
    // read so far are discarded.
    if (!v.is_string()) throw MissingField("tag \"" + k + "\" has no text value");
    tags[k] = v.get<std::string>();
  }
  return tags;
}

TagMap s3_bucket_tags(::aws::Client& s3, const std::string& bucket) {
  try {
    Json out = s3.call("GetBucketTagging", {{"Bucket", bucket}});
    return tags_from_list(members(out, "TagSet"), MissingTagField::Empty);
  } catch (const ::aws::ServiceError& e) {
    // NoSuchTagSet is how S3 says "no tags"; any other failure leaves the tags unknown.
    if (e.code() == "NoSuchTagSet") return {};
    // Rethrown so that the caller does not judge the bucket as untagged when its tags could not be
    // read. Errors other than service errors are not caught here and reach the caller as well.
    throw;
  }
}

// ---------------------------------------------------------------------------------------------------
// Ownership

const std::vector<std::string> OWNER_TAG_KEYS = {"Owner", "owner", "Team", "team"};
const std::vector<std::string> OWNER_TAG_KEYS_WITH_CREATOR = {"Owner", "owner",     "Team",
                                                              "team",  "CreatedBy", "created-by"};
const std::vector<std::string> OWNER_TAG_KEYS_WITH_COST_CENTRE = {"Owner", "owner",      "Team",
                                                                  "team",  "CostCentre", "cost-centre"};

// Strips ASCII blanks and the control characters 0x1C to 0x1F from both ends. It works on bytes,
// so a non-breaking space in UTF-8 is kept. Text made only of blanks becomes empty, which the
// NonBlank owner check relies on.
std::string trim(std::string_view text) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' ||
           (c >= '\x1c' && c <= '\x1f');
  };
  std::size_t b = 0, e = text.size();
  while (b < e && blank(text[b])) ++b;
  while (e > b && blank(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

// A key with an empty or blank value does not end the search. With NonBlank, Owner=" " and
// team="core" still count as owned, because the later key is tried too.
bool has_owner_tag(const TagMap& tags, const std::vector<std::string>& keys, OwnerValue value) {
  for (const auto& key : keys) {
    auto it = tags.find(key);
    if (it == tags.end()) continue;
    switch (value) {
      case OwnerValue::Any:
        return true;
      case OwnerValue::NonEmpty:
        if (!it->second.empty()) return true;
        break;
      case OwnerValue::NonBlank:
        if (!trim(it->second).empty()) return true;
        break;
    }
  }
  return false;
}

OwnershipSignal ownership(const TagMap& tags, const std::vector<std::string>& keys, OwnerValue value) {
  return has_owner_tag(tags, keys, value) ? OwnershipSignal::OWNED : OwnershipSignal::UNOWNED;
}

// ---------------------------------------------------------------------------------------------------
// Remediation text

std::string lines(std::initializer_list<std::string_view> text_lines) {
  // Each line gets its own newline, the last one included, so results can be joined without adding
  // a separator. An empty list gives empty text.
  std::string out;
  for (auto line : text_lines) {
    out += line;
    out += '\n';
  }
  return out;
}

std::string lines(const std::vector<std::string>& text_lines) {
  std::string out;
  for (const auto& line : text_lines) {
    out += line;
    out += '\n';
  }
  return out;
}

std::string header_line(std::string_view rule_id, std::string_view subject) {
  return "# DrossMark — " + std::string(rule_id) + ": " + std::string(subject);
}

std::string remediation_header_line(std::string_view rule_id) {
  return "# DrossMark Remediation — " + std::string(rule_id);
}

// Replaces hyphens only, so "i-0abc" becomes "i_0abc". Other characters pass through, so the id
// must already be cleaned; terraform_identifier is the stricter variant.
std::string terraform_label(std::string_view sanitized_id) {
  std::string out(sanitized_id);
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

std::string plain_text(const Json& value) {
  return value_text(value);
}

// The fallback applies only when the key is absent. A key that is present with a null value is
// rendered as that null.
std::string evidence_text(const Json& evidence, const std::string& key, std::string_view fallback) {
  if (evidence.is_object()) {
    auto it = evidence.find(key);
    if (it != evidence.end()) return plain_text(*it);
  }
  return std::string(fallback);
}

// Zero is shown as "N/A" just like a missing amount, so this text cannot tell "free" from
// "unknown".
std::string amount_or_na(std::optional<double> amount) {
  if (!amount || *amount == 0.0) return "N/A";
  return float_text(*amount);
}

// Explains why no command is offered for this identifier. The order of the cases matters: an empty
// identifier has nothing to quote, and the unaltered cases must come before the last one, which
// speaks of a cleaned name.
std::string altered_identifier_advisory(std::string_view rule_id, const PlacedArg& identifier) {
  if (identifier.sanitized.empty()) {
    return lines({"# " + std::string(rule_id) + " Advisory: manual review required",
                  "# The finding names no usable resource identifier, so no command is proposed.",
                  "# Action: identify the resource in the AWS console before acting on it."});
  }
  if (!identifier.altered && identifier.uri_scheme) {
    return lines(
        {"# " + std::string(rule_id) + " Advisory: manual review required",
         "# The resource identifier begins with a URI scheme: the AWS CLI would read a local file or",
         "# a web address in its place.", "# It reads: " + identifier.sanitized,
         "# No command is proposed for it.",
         "# Action: confirm the resource in the AWS console and act on it there."});
  }
  // The leading "-" is assumed here, not tested: an unaltered identifier without a URI scheme ends
  // up in this case. Call this function only for identifiers that are not executable.
  if (!identifier.altered) {
    return lines({"# " + std::string(rule_id) + " Advisory: manual review required",
                  "# The resource identifier begins with \"-\": the AWS CLI would read it as an option.",
                  "# It reads: " + identifier.sanitized, "# No command is proposed for it.",
                  "# Action: confirm the resource in the AWS console and act on it there."});
  }
  return lines({"# " + std::string(rule_id) + " Advisory: manual review required",
                "# The resource identifier holds characters that are unsafe in a shell command.",
                "# Cleaned, it reads: " + identifier.sanitized,
                "# No command is proposed: the cleaned identifier may name another resource.",
                "# Action: confirm the resource in the AWS console and act on it there."});
}

Remediation withhold_commands_unless_executable(Remediation remediation, std::string_view rule_id,
                                                std::initializer_list<const PlacedArg*> identifiers) {
  for (const PlacedArg* id : identifiers) {
    // A null pointer stands for an identifier that the script does not use. The first identifier
    // that is not executable decides the advisory; if there is none, the remediation is returned
    // unchanged.
    if (!id || id->executable()) continue;
    // Both forms of command are removed along with the automation flag, since a command aimed at a
    // changed or misread name could act on another resource.
    remediation.cli_script = std::nullopt;
    remediation.terraform = std::nullopt;
    remediation.openops = altered_identifier_advisory(rule_id, *id);
    remediation.safe_to_automate = false;
    return remediation;
  }
  return remediation;
}

// ---------------------------------------------------------------------------------------------------
// Commitments and modernization

double per_month(double amount_over_window, int lookback_days) {
  if (lookback_days < 1)
    throw std::invalid_argument("lookback_days must be at least 1 (got " + std::to_string(lookback_days) +
                                ")");
  // Multiplying and then dividing by 30 could change the last digit through rounding.
  if (lookback_days == 30) return amount_over_window;  // already monthly: keep the reported digits
  return amount_over_window * 30.0 / static_cast<double>(lookback_days);
}

namespace {
// Finds the generation number in the part after the last dot: "db.m5" gives 5 and "cache.r6g"
// gives 6. Without a dot the whole text is searched. Reading stops after 18 digits, which always
// fit a long long, so stoll cannot overflow.
std::optional<long long> first_number(std::string_view family) {
  auto dot = family.rfind('.');
  std::string_view tail = dot == std::string_view::npos ? family : family.substr(dot + 1);
  std::size_t b = 0;
  while (b < tail.size() && !(tail[b] >= '0' && tail[b] <= '9')) ++b;
  if (b == tail.size()) return std::nullopt;
  std::size_t e = b;
  while (e < tail.size() && tail[e] >= '0' && tail[e] <= '9' && e - b < 18) ++e;
  return std::stoll(std::string(tail.substr(b, e - b)));
}
}  // namespace

int generation_gap(std::string_view old_family, std::string_view new_family) {
  auto old_n = first_number(old_family);
  auto new_n = first_number(new_family);
  if (!old_n || !new_n) return 1;
  const long long gap = *new_n - *old_n;
  // The result is at least 1, even when a number is missing, the generations are equal or the new
  // one is lower. "db.m4" to "db.m6g" gives 6 - 4 = 2. The cap keeps the cast within int.
  return gap > 1 ? static_cast<int>(std::min<long long>(gap, 1000000)) : 1;
}

bool size_offered(std::string_view size, std::initializer_list<std::string_view> sizes) {
  return std::find(sizes.begin(), sizes.end(), size) != sizes.end();
}

}  // namespace drossmark::rules::kit

namespace drossmark::rules::kit {

// ---------------------------------------------------------------------------------------------------
// Activity reads of the idle rules

double sum_of(const Json& datapoints, const std::string& statistic) {
  // A datapoint without the statistic adds nothing, and no datapoints also give 0.0. A caller that
  // must tell "no data" from "no activity" needs values_of, whose size shows how many values
  // arrived.
  double total = 0.0;
  if (!datapoints.is_array()) return total;
  for (const Json& dp : datapoints)
    if (auto v = json_number(dp, statistic)) total += *v;
  return total;
}

std::vector<double> values_of(const Json& datapoints, const std::string& statistic) {
  std::vector<double> out;
  if (!datapoints.is_array()) return out;
  for (const Json& dp : datapoints)
    if (auto v = json_number(dp, statistic)) out.push_back(*v);
  return out;
}

// Only writes the log line. Recording the failure with the rule run is a separate step, done by
// Scan::absorb_failure.
void warn_skipped(const std::string& logger, std::string_view rule_id, std::string_view kind,
                  std::string_view id, std::string_view call, std::string_view unknown) {
  log::get(logger)->warn("{}: skipped {} {}: {} failed, so its {} is unknown", rule_id, kind, id, call,
                         unknown);
}

// Gives the wording for people: "AWS/EC2" and "CPUUtilization" read "CloudWatch
// GetMetricStatistics for AWS/EC2/CPUUtilization". The function below gives the same pair in the
// service:Operation form.
std::string metric_call(std::string_view metric_namespace, std::string_view metric) {
  return "CloudWatch GetMetricStatistics for " + std::string(metric_namespace) + "/" + std::string(metric);
}

std::string metric_operation(std::string_view metric_namespace, std::string_view metric) {
  return "cloudwatch:GetMetricStatistics " + std::string(metric_namespace) + "/" + std::string(metric);
}

}  // namespace drossmark::rules::kit

// ---------------------------------------------------------------------------------------------------
// S3 buckets and lifecycle scripts

namespace drossmark::rules::kit {

std::optional<std::string> s3_bucket_region(::aws::Client& s3, const std::string& bucket) {
  Json location;
  try {
    location = s3.call("GetBucketLocation", {{"Bucket", bucket}});
  } catch (const ::aws::ServiceError&) {
    // No value means the region is unknown, for instance because access was denied. Transport and
    // other errors are not caught and reach the caller.
    return std::nullopt;
  }
  const std::string constraint = json_string(location, "LocationConstraint").value_or("");
  // S3 reports no constraint for buckets in us-east-1, and the old name "EU" for some buckets in
  // eu-west-1. Both have to be mapped before the value can serve as a region name.
  if (constraint.empty()) return "us-east-1";
  if (constraint == "EU") return "eu-west-1";
  return constraint;
}

// Works byte by byte and keeps only ASCII letters, digits and underscores: "logs.eu-1" becomes
// "logs_eu_1", and a two-byte UTF-8 character becomes two underscores.
std::string terraform_identifier(std::string_view sanitized_name) {
  std::string out(sanitized_name);
  for (char& c : out) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!keep) c = '_';
  }
  return out;
}

// Shell lines that stop the script when the bucket has lifecycle rules other than our own, because
// putting a configuration replaces the whole set. Rules with our own id are not counted, so a
// second run passes: own plus "archive" counts 1 and stops, own alone counts 0. The script must
// set BUCKET beforehand, and it can use LIFECYCLE_FILE afterwards.
std::vector<std::string> s3_lifecycle_precheck_lines(std::string_view own_rule_id) {
  // The id is pasted into a Python string inside a single-quoted shell word, so it must not
  // contain quotes or backslashes.
  const std::string own(own_rule_id);
  return {
      "# Check for existing lifecycle rules before overwriting",
      "command -v python3 >/dev/null 2>&1 || { echo \"ERROR: python3 is needed to read the lifecycle "
      "configuration. Aborting.\"; exit 1; }",
      "LIFECYCLE_FILE=$(mktemp)",
      "LIFECYCLE_ERR=$(mktemp)",
      "trap 'rm -f \"$LIFECYCLE_FILE\" \"$LIFECYCLE_ERR\"' EXIT",
      "if ! CURRENT=$(aws s3api get-bucket-lifecycle-configuration --bucket \"$BUCKET\" --output json "
      "2>\"$LIFECYCLE_ERR\"); then",
      "  if grep -q NoSuchLifecycleConfiguration \"$LIFECYCLE_ERR\"; then",
      "    CURRENT='{\"Rules\": []}'",
      "  else",
      "    cat \"$LIFECYCLE_ERR\" >&2",
      "    echo \"ERROR: Could not read the lifecycle configuration of $BUCKET. Aborting.\"",
      "    exit 1",
      "  fi",
      "fi",
      "EXISTING=$(printf '%s' \"$CURRENT\" | python3 -c 'import json, sys; print(sum(1 for r in "
      "json.load(sys.stdin).get(\"Rules\", []) if r.get(\"ID\") != \"" +
          own + "\"))')",
      "if [ \"$EXISTING\" != \"0\" ]; then",
      "  echo \"ERROR: Bucket $BUCKET has $EXISTING existing lifecycle rule(s) that would be overwritten.\"",
      "  echo \"Review and merge them manually, or remove them before re-running.\"",
      "  printf '%s\\n' \"$CURRENT\"",
      "  exit 1",
      "fi",
  };
}

}  // namespace drossmark::rules::kit

namespace drossmark::rules::kit {

// ===================================================================================================
// Orphaned-resource rules: shared look-ups and script blocks

Timestamp aws_time_utc(const std::string& text) {
  // A time that carries an offset keeps it and is not converted; only a time without one is given
  // offset zero.
  Timestamp t = Timestamp::parse_iso(text);
  return t.aware() ? t : t.with_offset(0);
}

double ebs_snapshot_price_per_gb(const pricing::snapshot::SnapshotLoader& loader, const std::string& region,
                                 const char* logger, PriceTrail* trail) {
  // Separates "the snapshot could not be read" from "the snapshot has no such price". Both lead to
  // the fallback, but the trail words them differently.
  bool unreadable = false;
  try {
    if (auto price = loader.get_price("ebs_snapshot", region)) return *price;
  } catch (const std::exception& e) {
    log::get(logger)->debug("Failed to load pricing snapshot for EBS snapshot lookup: {}", e.what());
    unreadable = true;
  }
  log::get(logger)->warn("Using hardcoded fallback price ${}/GB for EBS snapshot in {}",
                         fixed_text(EBS_SNAPSHOT_PRICE_PER_GB_FALLBACK, 3), region);
  // The trail is optional and is touched only on the fallback path, so a trail without an entry
  // means the snapshot price was used.
  if (trail)
    trail->fallback(pricing::price_source::missing_price("ebs_snapshot", "_default", region, unreadable) +
                    ": priced at the built-in fallback of $" +
                    fixed_text(EBS_SNAPSHOT_PRICE_PER_GB_FALLBACK, 3) + "/GB-month");
  return EBS_SNAPSHOT_PRICE_PER_GB_FALLBACK;
}

// Differs from s3_lifecycle_precheck_lines in that it only counts the foreign rules and leaves the
// number in EXISTING. It stops when the count cannot be obtained, but not when it is above zero,
// so the lines placed after it must decide on that. Both passages set an EXIT trap, and a shell
// keeps only the latest, so one script should not contain both.
std::vector<std::string> s3_lifecycle_precheck(std::string_view own_rule_id) {
  // Here the id is passed to Python as an argument, so it has to be quoted for the shell rather
  // than pasted into the Python source.
  const std::string own = place_shell_arg(std::string(own_rule_id)).text;
  return {
      "# Check for existing lifecycle rules before overwriting",
      "if ! command -v python3 >/dev/null 2>&1; then",
      "  echo \"ERROR: python3 is needed to read the current lifecycle rules of $BUCKET. Nothing was "
      "changed.\" >&2",
      "  exit 1",
      "fi",
      "WORK_DIR=$(mktemp -d)",
      "trap 'rm -rf \"$WORK_DIR\"' EXIT",
      "if aws s3api get-bucket-lifecycle-configuration --bucket \"$BUCKET\" --output json "
      ">\"$WORK_DIR/current.json\" "
      "2>\"$WORK_DIR/error.txt\"; then",
      "  EXISTING=$(python3 -c 'import json, sys; print(sum(1 for r in json.load(sys.stdin).get(\"Rules\", "
      "[]) "
      "if r.get(\"ID\") != sys.argv[1]))' " +
          own + " <\"$WORK_DIR/current.json\") || EXISTING=\"\"",
      "elif grep -q \"NoSuchLifecycleConfiguration\" \"$WORK_DIR/error.txt\"; then",
      "  EXISTING=0",
      "else",
      "  EXISTING=\"\"",
      "fi",
      "if ! [[ \"$EXISTING\" =~ ^[0-9]+$ ]]; then",
      "  echo \"ERROR: Could not read the current lifecycle rules of $BUCKET. Nothing was changed.\" >&2",
      "  cat \"$WORK_DIR/error.txt\" >&2",
      "  exit 1",
      "fi",
  };
}

std::string evidence_number_text(const Json& evidence, const std::string& key, const Json& fallback) {
  const Json* value = &fallback;
  if (evidence.is_object()) {
    auto it = evidence.find(key);
    if (it != evidence.end()) value = &*it;
  }
  // The fallback replaces only an absent key. A key holding null or text such as "10" throws, and
  // so does a fallback that is not a number.
  if (!value->is_number())
    throw std::invalid_argument("evidence \"" + key +
                                "\" must be a number to be placed into a remediation, got " + value->dump());
  return plain_text(*value);
}

}  // namespace drossmark::rules::kit

namespace drossmark::rules::kit {

// ---------------------------------------------------------------------------------------------------
// Rightsizing, shell quoting and bucket pre-checks

std::optional<std::string> next_size_down(std::string_view size, const std::vector<std::string>& ladder,
                                          const std::vector<std::string>* family_sizes) {
  // Both lists must run from the smallest size to the largest, since "down" means the element
  // before. With the ladder small, medium, large and a family offering small and large, both large
  // and medium give small.
  auto on_ladder = std::find(ladder.begin(), ladder.end(), size);
  // A size missing from the ladder has no known place in the order, so nothing is proposed even if
  // the family lists it.
  if (on_ladder == ladder.end() || on_ladder == ladder.begin()) return std::nullopt;
  if (!family_sizes) return *(on_ladder - 1);
  auto offered = std::find(family_sizes->begin(), family_sizes->end(), size);
  if (offered == family_sizes->end()) {
    // A size the family does not list: the nearest smaller ladder size that the family offers.
    for (auto it = on_ladder; it != ladder.begin();) {
      // Stepping before testing skips the current size itself and still reaches the first ladder
      // entry before the loop ends.
      --it;
      if (std::find(family_sizes->begin(), family_sizes->end(), *it) != family_sizes->end()) return *it;
    }
    return std::nullopt;
  }
  // Already the smallest size the family offers, even though the ladder may hold smaller ones.
  if (offered == family_sizes->begin()) return std::nullopt;
  return *(offered - 1);
}

// Looks in the snapshot first and then in the built-in table. No value means that neither has a
// price, and callers must not read that as zero.
std::optional<double> snapshot_or_table_price(const pricing::snapshot::SnapshotLoader& snapshot,
                                              const std::string& price_key, const std::string& variant,
                                              const std::string& region,
                                              const std::map<std::string, double>& table,
                                              const std::string& logger, std::string_view debug_message,
                                              PriceTrail* trail) {
  // Set when the look-up throws, so that the trail can tell an unreadable snapshot from one
  // without this price.
  bool unreadable = false;
  try {
    if (auto price = snapshot.get_price(price_key, region, variant)) return *price;
  } catch (const std::exception& e) {
    log::get(logger)->debug("{}: {}", debug_message, e.what());
    unreadable = true;
  }
  const std::string missing = pricing::price_source::missing_price(price_key, variant, region, unreadable);
  auto it = table.find(variant);
  if (it == table.end()) {
    if (trail) trail->unpriced(missing + ", nor a built-in price");
    return std::nullopt;
  }
  // The table holds us-east-1 prices, so for another region the result is an approximation. The
  // log and the trail both say so.
  log::get(logger)->warn("Using hardcoded us-east-1 price for {} (region {} not in snapshot)", variant,
                         region);
  if (trail)
    trail->fallback(missing + ": priced at the built-in us-east-1 price of $" + float_text(it->second) +
                    "/hr");
  return it->second;
}

std::vector<std::string> split(std::string_view text, char sep) {
  // Starting with one empty part means the result is never empty: "" gives one empty part, and
  // "a,,b" gives "a", "" and "b".
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == sep) {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

std::string evidence_string(const Json& evidence, const std::string& key, std::string_view fallback) {
  if (!evidence.is_object() || !evidence.contains(key)) return std::string(fallback);
  // A key that is present without a text value gives empty text, not the fallback, which is kept
  // for an absent key.
  return json_string(evidence, key).value_or("");
}

std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // A single-quoted shell word cannot contain a single quote, so the word is closed, an
      // escaped quote is added and the word is reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

// Replaces the commands without testing anything, so call it only once the search for a smaller
// size has come up empty.
Remediation withhold_commands_without_target(Remediation remediation, std::string_view rule_id,
                                             std::string_view resource, std::string_view current_size) {
  remediation.cli_script = std::nullopt;
  remediation.terraform = std::nullopt;
  remediation.openops =
      lines({"# " + std::string(rule_id) + " Advisory: no smaller size to move to",
             "# No smaller size of the same family is known for " + std::string(current_size) + " (" +
                 std::string(resource) + "), so no resize command is proposed.",
             "# Action: review the workload's sizing and pick a target size by hand."});
  remediation.safe_to_automate = false;
  return remediation;
}

// Suspended is refused like Enabled, because suspending versioning keeps the object versions
// already stored. The check belongs before the command that removes the bucket.
std::vector<std::string> s3_refuse_versioned_bucket_lines(const PlacedArg& bucket) {
  return {
      "# Check versioning — aws s3 rb fails on versioned buckets",
      "VERSIONING=$(aws s3api get-bucket-versioning --bucket \"" + bucket.sanitized +
          "\" --query 'Status' --output text 2>/dev/null)",
      "if [ \"$VERSIONING\" = \"Enabled\" ] || [ \"$VERSIONING\" = \"Suspended\" ]; then",
      "  echo \"WARNING: Bucket " + bucket.sanitized + " has versioning ($VERSIONING).\"",
      "  echo \"Delete all object versions first, then re-run this script.\"",
      "  exit 1",
      "fi",
  };
}

// Continues only if the count prints as exactly 0. Empty output from a failed listing therefore
// stops the script instead of passing as an empty bucket.
std::vector<std::string> s3_refuse_nonempty_bucket_lines(const PlacedArg& bucket) {
  return {
      "COUNT=$(aws s3api list-objects-v2 --bucket \"" + bucket.sanitized +
          "\" --max-items 1 --query 'KeyCount' --output text 2>/dev/null)",
      "if [ \"$COUNT\" != \"0\" ]; then",
      "  echo \"Bucket " + bucket.sanitized + " is no longer empty. Aborting.\"",
      "  exit 1",
      "fi",
  };
}

}  // namespace drossmark::rules::kit

namespace drossmark::rules::kit {

// ===================================================================================================
// Script passages

std::string approval_gate() {
  // Only the exact text YES continues. Declining exits with status 0, so a caller of the script
  // does not see it as a failure. The text has several lines but no final newline, so it fits into
  // a list of lines as one element.
  return "read -p \"Type YES to confirm: \" CONFIRM\n"
         "if [ \"$CONFIRM\" != \"YES\" ]; then\n"
         "  echo \"Aborted.\"\n"
         "  exit 0\n"
         "fi";
}

std::string confirm_or_stop(std::string_view question) {
  // The question lands inside double quotes, where the shell still expands dollar signs and
  // backticks and a double quote would end the text, so it should contain none of these.
  return "read -p \"" + std::string(question) +
         " Type YES: \" CONFIRM\n"
         "if [ \"$CONFIRM\" != \"YES\" ]; then echo \"Aborted.\"; exit 0; fi";
}

void append(std::vector<std::string>& script, std::initializer_list<std::string_view> texts) {
  for (std::string_view text : texts) script.emplace_back(text);
}

// Assembles the whole script in an order that matters: the pre-check reads BUCKET and creates
// LIFECYCLE_FILE, the file is filled next, and approval is asked just before the call that changes
// the bucket. Some elements hold several lines, so the size of the result is not the line count.
std::vector<std::string> s3_lifecycle_script(const S3LifecycleScript& proposal) {
  std::vector<std::string> script = {"#!/bin/bash", remediation_header_line(proposal.rule_id),
                                     "# Bucket: " + proposal.bucket.sanitized,
                                     "# Est. Monthly Savings: $" + proposal.savings, "#"};
  // These lines come before the shell options are set and are copied as they are, so they should
  // be shell comments.
  for (const auto& line : proposal.purpose) script.push_back(line);
  // With these options the script ends at a failed command or an unset variable, so a failure in
  // the passages that follow does not run on to the change.
  append(script, {"set -euo pipefail", "", "BUCKET=" + proposal.bucket.text, ""});
  for (auto& line : s3_lifecycle_precheck_lines(proposal.lifecycle_rule_id))
    script.push_back(std::move(line));
  // The quoted LIFECYCLE marker keeps the shell from expanding anything in the JSON. The Filter
  // line ends with a comma, so the rule body must supply at least one more member and must not end
  // with a comma itself.
  append(script, {"", "cat > \"$LIFECYCLE_FILE\" << 'LIFECYCLE'", "{", "  \"Rules\": [", "    {",
                  "      \"ID\": \"" + std::string(proposal.lifecycle_rule_id) + "\",",
                  "      \"Status\": \"Enabled\",", "      \"Filter\": {\"Prefix\": \"\"},"});
  for (const auto& line : proposal.rule_body) script.push_back(line);
  // The views into the temporary strings built here stay valid because append copies them before
  // the statement ends. The closing LIFECYCLE must remain a line of its own, or the shell would
  // take the commands after it as part of the JSON.
  append(script,
         {"    }", "  ]", "}", "LIFECYCLE", "", "echo \"" + proposal.about + "\"", approval_gate(), "",
          "aws s3api put-bucket-lifecycle-configuration --bucket \"$BUCKET\" "
          "--lifecycle-configuration \"file://$LIFECYCLE_FILE\"",
          "echo \"" + proposal.done + "\""});
  return script;
}

}  // namespace drossmark::rules::kit
