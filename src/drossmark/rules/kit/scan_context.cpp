/*
 * Holds the state of one rule's run in one region and turns what the rule reads into findings,
 * skip records and failure records. Records go to the optional collectors in the options, and the
 * scan time is fixed at construction so that tag decisions within a run agree. A finding is first
 * marked for an unreadable exemption, then given its remediation if asked, and last passes through
 * finished, which checks and settles the amounts. The helpers at the end read AWS answers and
 * separate a malformed item, which skip_item may pass over, from a failed call, which it lets
 * through.
 */
#include "drossmark/rules/kit/scan_context.hpp"

#include <cmath>

#include "aws/pagination.hpp"
#include "drossmark/core/overlap.hpp"
#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/providers/aws/session.hpp"
#include "drossmark/references/iam_actions.hpp"
#include "drossmark/references/reference_map.hpp"
#include "drossmark/rules/kit/tag_recheck.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"
#include "drossmark/util/screen_text.hpp"
#include "drossmark/util/utf8.hpp"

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

std::string Scan::scanned_at() const {
  return scan_time_.isoformat();
}

double Scan::threshold(const std::string& name, double default_value) const {
  return options_.threshold(rule_.rule_id(), name, default_value);
}

Json Scan::threshold_json(const std::string& name, const Json& default_value) const {
  auto rule = options_.thresholds.find(rule_.rule_id());
  if (rule == options_.thresholds.end()) return default_value;
  auto it = rule->second.find(name);
  if (it == rule->second.end()) return default_value;
  const double v = it->second;
  // Whole numbers become JSON integers, so 30.0 is written as 30 while 0.5 stays a double. The
  // bound lies just under 2^53 (about 9.007e15), up to which a double holds every integer exactly,
  // and the isfinite test keeps NaN and infinity away from the cast.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.0e15) return Json(static_cast<long long>(v));
  return Json(v);
}

std::shared_ptr<::aws::Client> Scan::client(const std::string& service) const {
  return session_.client(service, region_);
}

void Scan::absorb_failure(std::string_view operation, const std::exception& error,
                          std::optional<long long> unjudged) const {
  std::string name = error_name(error);
  // A ServiceError's message may say what refused the call. That text rides behind the name as
  // "name: refusal" until absorb_failure_in splits the two again, so the joined form must stay one
  // that split_failure_name understands.
  if (const auto* se = dynamic_cast<const ::aws::ServiceError*>(&error))
    if (const std::string refusal = references::refusal_of(se->message()); !refusal.empty())
      name += ": " + refusal;
  absorb_failure(operation, name, unjudged);
}

void Scan::absorb_failure(std::string_view operation, std::string_view error_code,
                          std::optional<long long> unjudged) const {
  absorb_failure_in(region_, operation, error_code, unjudged);
}

void Scan::absorb_failure_in(std::string_view region, std::string_view operation, std::string_view error_code,
                             std::optional<long long> unjudged) const {
  // Without a collector the failure is dropped silently, and the caller carries on either way.
  if (!options_.lookup_failures) return;
  auto [code, refusal] = references::split_failure_name(error_code);
  options_.lookup_failures->add({.rule_id = rule_.rule_id(),
                                 .account_id = account_id_,
                                 .region = region.empty() ? region_ : std::string(region),
                                 .operation = std::string(operation),
                                 .error_code = std::move(code),
                                 .unjudged = unjudged,
                                 .denied_by = std::move(refusal)});
}

// Records a refusal by the resource's own policy under that resource's name, since it says nothing
// about the account's other resources. Other errors take the ordinary path, recorded under the
// operation alone.
void Scan::absorb_resource_failure(std::string_view operation, std::string_view resource,
                                   const std::exception& error, std::optional<long long> unjudged) const {
  const auto* se = dynamic_cast<const ::aws::ServiceError*>(&error);
  const std::string refusal = se ? references::refusal_of(se->message()) : "";
  if (!references::refused_by_resource_policy(refusal)) {
    absorb_failure(operation, error, unjudged);
    return;
  }
  // For operation "s3:GetBucketTagging" and resource "logs" the recorded operation is
  // "s3:GetBucketTagging logs", and REFUSED_BY_RESOURCE takes the place of the error's own name.
  absorb_failure_in(region_, std::string(operation) + " " + std::string(resource),
                    std::string(references::REFUSED_BY_RESOURCE) + ": " + refusal, unjudged);
}

namespace {
// Declared ahead of its definition because both skip_item overloads call it.
void skip_or_rethrow(const Scan& s, std::string_view operation, std::string shown);
}

// Call this only inside a catch block: skip_or_rethrow picks up the exception being handled, and
// with none in flight its bare throw would terminate the program. An item without a readable ID is
// still reported, by the name of the key it lacks.
void Scan::skip_item(std::string_view operation, const Json& item, const std::string& id_key) const {
  const auto id = json_string(item, id_key);
  skip_or_rethrow(*this, operation, id ? *id : "(an entry without \"" + id_key + "\")");
}

// For lists whose entries are bare names instead of objects; it has the same catch-block
// precondition as the other overload.
void Scan::skip_item(std::string_view operation, const Json& item_id) const {
  skip_or_rethrow(*this, operation,
                  item_id.is_string() ? item_id.get<std::string>() : "(an entry that is not a name)");
}

namespace {
void skip_or_rethrow(const Scan& s, std::string_view operation, std::string id) {
  try {
    // Rethrowing the current exception recovers its real type without each caller passing it in.
    throw;
  } catch (const std::exception& error) {
    // Failed calls and unexpected errors leave here with their original type, so only faults in
    // the item's own data are swallowed.
    if (!is_item_data_error(error)) throw;
    // The item's name may be the malformed part: it is shown and stored as screen-safe UTF-8.
    const std::string shown = screen_line(utf8_replacing_invalid(id));
    log::get("drossmark.rules.kit")
        ->warn("{}: skipped {} from {}: its data cannot be judged ({}); the other resources are judged",
               s.rule().rule_id(), shown, operation, screen_line(utf8_replacing_invalid(error.what())));
    // The item's name is joined to the operation so that the record tells which entry was passed
    // over, and exactly one resource counts as unjudged.
    s.absorb_failure(std::string(operation) + " " + shown,
                     dynamic_cast<const MissingField*>(&error) ? "MissingField" : "MalformedItem", 1);
  }
}
}  // namespace

// Replaces the account ID taken from the options with the session's own. Findings and records made
// before this call carry the earlier value, so a rule that needs the real account calls it first.
// The returned reference is to the member itself and shows any later change.
const std::string& Scan::account_id_from_sts() {
  // The runner read this session's identity once for all of the account's rule runs.
  if (options_.account_id_from_session && !options_.account_id_from_session->empty()) {
    account_id_ = *options_.account_id_from_session;
    return account_id_;
  }
  Json identity = client("sts")->call("GetCallerIdentity");
  auto account = providers::aws::session::caller_account_id(identity);  // not 12 digits: MalformedAnswer
  if (!account) throw MissingField("STS GetCallerIdentity answered without \"Account\"");
  account_id_ = *account;
  return account_id_;
}

// Judges the tags at the scan time and, on a hit, also records the resource as skipped, so asking
// twice about one resource adds two records. Without a checker nothing is exempt.
bool Scan::is_exempt(std::string_view resource_id, const TagMap& tags) const {
  // No warning here: an unreadable value is reported, naming the resource, when its finding is made.
  const bool exempt = exemption_checker() && exemption_checker()->state(tags, scan_time_) ==
                                                 exemptions::label_waiver::ExemptionState::Exempt;
  if (exempt && options_.skipped) options_.skipped->add_exempt(account_id_, region_, std::string(resource_id));
  return exempt;
}
bool Scan::is_expired_exemption(const TagMap& tags) const {
  // The kit:: qualifier reaches the free function; the bare name would find this member instead.
  return kit::is_expired_exemption(exemption_checker(), tags, scan_time_);
}
bool Scan::is_parked(const TagMap& tags) const {
  return kit::is_parked(exemption_checker(), tags);
}

// True means the rule should leave the resource out. Exemption is tested first, so a resource that
// is both exempt and parked is recorded once, as exempt. A rule that passes anything but
// Parking::Honoured still judges parked resources.
bool Scan::skip(std::string_view resource_id, const TagMap& tags, Parking parking) const {
  if (is_exempt(resource_id, tags)) return true;
  if (parking != Parking::Honoured || !is_parked(tags)) return false;
  if (options_.skipped) options_.skipped->add_parked(account_id_, region_, std::string(resource_id));
  return true;
}

void Scan::mark_expired_exemption(Json& evidence, const TagMap& tags) const {
  // The key is written only when true, so its absence means no expired exemption was found.
  if (is_expired_exemption(tags)) evidence["exempt_expired"] = true;
}

std::optional<double> Scan::adjusted_waste(std::optional<double> monthly_waste_usd) const {
  // The test is for a missing amount, not a zero one: 0.0 still goes through the discount, while
  // none stays none.
  if (!cost_estimator() || !monthly_waste_usd) return std::nullopt;
  return cost_estimator()->apply_discount(*monthly_waste_usd);
}

// Builds the finding without amounts, remediation or ownership signal. The fields are copied, not
// moved, because the callers go on using f afterwards.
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

// Works on the caller's fields in place and has to run before a remediation is generated or the
// finding is built, since it changes the evidence and impact reach that both take over.
void Scan::mark_unreadable_exemption(FindingFields& f) const {
  const ExemptionChecker* checker = exemption_checker();
  if (!checker) return;
  // A proposal made again from the stored finding re-checks the exemption tag the scan honoured.
  if (checker->exempt_tag_key() != exemptions::label_waiver::DEFAULT_EXEMPT_TAG_KEY && f.evidence.is_object())
    f.evidence[EXEMPT_TAG_KEY_EVIDENCE] = checker->exempt_tag_key();
  const auto value = checker->unreadable_value(f.tags);
  if (!value) return;
  // The owner meant to keep this resource out; the finding says so, and nothing acts on it unattended.
  log::get("drossmark.exemptions.label_waiver")
      ->warn(
          "Invalid exemption tag value '{}' on {} in {} (account {}) — expected ISO date: {}; reported as "
          "not exempt",
          screen_line(*value), screen_line(f.resource_id), screen_line(region_), screen_line(account_id_),
          exemptions::label_waiver::expected_forms());
  if (f.evidence.is_object()) f.evidence[UNREADABLE_EXEMPTION_KEY] = *value;
  // Only LOW is raised; the higher levels already stand and are never lowered.
  if (f.impact_reach == BlastRadiusLevel::LOW) f.impact_reach = BlastRadiusLevel::MEDIUM;
  // A remediation that came with the fields was made before these marks, so it is settled again
  // against the marked evidence. On the finding_with_remediation path the remediation is generated
  // after this method returns.
  if (f.remediation) f.remediation = settled_remediation(std::move(*f.remediation), f.evidence);
}

namespace {
// The finding for fields already marked (mark_unreadable_exemption): checked amounts, the scan's fields.
Finding finished(const Scan& s, FindingFields f) {
  // Amounts come from AWS answers, price snapshots and imports: one NaN, infinity or negative amount
  // would spoil every total it joins (and the stored scan). It fails the rule run, naming the resource.
  if (const auto fault = core::schemas::amount_fault(f.resource_id, f.estimated_monthly_waste_usd,
                                                     f.cumulative_waste_usd, f.adjusted_monthly_waste_usd))
    throw std::range_error(*fault + ": the answer it was computed from cannot be used");
  // The overlap test needs a finding with its evidence in place, so the draft comes first. The
  // amounts are copied into it only further down, which is why zeroing them in f still takes
  // effect.
  Finding out = s.preliminary_finding(f);
  out.evidence = std::move(f.evidence);
  if (core::overlap::saves_nothing_while_used(out)) {
    // Something still uses the resource the proposal would remove: it saves nothing until that moves
    // off, so no total may count the resource's cost as waste. What it costs stays in the evidence.
    if (f.estimated_monthly_waste_usd && *f.estimated_monthly_waste_usd > 0.0)
      out.evidence[core::overlap::IN_USE_MONTHLY_COST_KEY] = *f.estimated_monthly_waste_usd;
    // A waste of 40.0 on a resource still in use ends as 40.0 in the evidence and 0.0 in the
    // total. The adjusted amount is recomputed, so it stays none without an estimator, and a
    // cumulative amount is zeroed only where there was one.
    f.estimated_monthly_waste_usd = 0.0;
    f.adjusted_monthly_waste_usd = s.adjusted_waste(0.0);
    if (f.cumulative_waste_usd) f.cumulative_waste_usd = 0.0;
  }
  out.tags = std::move(f.tags);
  out.ownership_signal = f.ownership_signal;
  out.estimated_monthly_waste_usd = f.estimated_monthly_waste_usd;
  out.cumulative_waste_usd = f.cumulative_waste_usd;
  out.adjusted_monthly_waste_usd = f.adjusted_monthly_waste_usd;
  // Without a basis from the rule, the finding keeps the one it was constructed with.
  if (f.pricing_basis) out.pricing_basis = std::move(*f.pricing_basis);
  out.remediation = std::move(f.remediation);
  if (f.scanned_at_from_scan_time) out.scanned_at = s.scanned_at();
  return out;
}
}  // namespace

// Takes the fields by value, so the marks and moves below touch this call's copy and not the
// rule's.
Finding Scan::finding(FindingFields f) const {
  mark_unreadable_exemption(f);
  return finished(*this, std::move(f));
}

Finding Scan::finding_with_remediation(FindingFields f) const {
  mark_unreadable_exemption(f);
  // The order matters: the remediation is generated from evidence and impact reach that already
  // carry the exemption marks. It replaces any remediation the caller had put into the fields.
  f.remediation = stamped_remediation(rule_, preliminary_finding(f));
  return finished(*this, std::move(f));
}

// ---------------------------------------------------------------------------------------------------
// Exemptions

bool is_exempt(const ExemptionChecker* checker, const TagMap& tags, const Timestamp& when) {
  // A null checker means no exemption handling, so this and the two tests below answer false for
  // it.
  return checker && checker->is_exempt(tags, when);
}
bool is_expired_exemption(const ExemptionChecker* checker, const TagMap& tags, const Timestamp& when) {
  return checker && checker->is_expired_exemption(tags, when);
}
bool is_parked(const ExemptionChecker* checker, const TagMap& tags) {
  return checker && checker->is_parked(tags);
}

// The same decision as Scan::skip with parking honoured, but without adding to the skipped
// records, so it suits a check that must leave no trace.
bool kept_out(const Scan& s, const TagMap& tags) {
  return is_exempt(s.exemption_checker(), tags, s.scan_time()) || is_parked(s.exemption_checker(), tags);
}

// ---------------------------------------------------------------------------------------------------
// Reading AWS answers

const Json& members(const Json& obj, const std::string& key) {
  static const Json EMPTY = Json::array();
  if (!obj.is_object()) return EMPTY;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return EMPTY;
  if (!it->is_array()) throw MissingField("\"" + key + "\" is not a list");
  return *it;
}

// Returns pointers into pages, which must stay alive and unchanged while they are used. With
// member "Reservations" and nested "Instances", two reservations holding two and one instances
// give three pointers, in page order; pages without the member add none.
std::vector<const Json*> items_of(const std::vector<Json>& pages, const std::string& member,
                                  const char* nested) {
  std::vector<const Json*> items;
  for (const Json& page : pages)
    for (const Json& outer : members(page, member)) {
      if (!nested) {
        items.push_back(&outer);
        continue;
      }
      for (const Json& item : members(outer, nested)) items.push_back(&item);
    }
  return items;
}

std::string required_text(const Json& obj, const std::string& key, std::string_view operation) {
  auto text = json_string(obj, key);
  if (!text) throw MissingField(std::string(operation) + " answered with an entry without \"" + key + "\"");
  // A byte that is not UTF-8 (kept raw, or read as U+FFFD): the text is not the name AWS holds, and
  // a finding or a command must never name another resource than the one judged.
  if (!is_utf8(*text) || text->find("\xEF\xBF\xBD") != std::string::npos)
    throw MissingField(std::string(operation) + " answered with an entry whose \"" + key +
                       "\" is not valid UTF-8 text: " + utf8_replacing_invalid(*text));
  return *text;
}

// Decides what skip_item may swallow. Adding a type here turns its failures into single skipped
// items, while removing one lets a malformed entry end the caller's loop.
bool is_item_data_error(const std::exception& e) {
  if (dynamic_cast<const ::aws::Error*>(&e)) return false;  // a call failed, not an item
  return dynamic_cast<const MissingField*>(&e) || dynamic_cast<const Json::exception*>(&e) ||
         dynamic_cast<const std::range_error*>(&e) || dynamic_cast<const std::out_of_range*>(&e) ||
         dynamic_cast<const std::invalid_argument*>(&e);
}

// MissingField is named here, before the AWS naming function is asked about every other type.
std::string error_name(const std::exception& e) {
  if (dynamic_cast<const MissingField*>(&e)) return "MissingField";
  return ::aws::error_kind_name(e);
}

std::optional<std::string> unreadable_answer(const std::exception& e) {
  // None tells the caller that the error is of another kind, not that the answer was readable.
  if (!dynamic_cast<const ::aws::MalformedAnswer*>(&e)) return std::nullopt;
  return screen_line(e.what());
}

Timestamp aws_time_utc(const std::string& text) {
  Timestamp t = Timestamp::parse_iso(text);
  // A time without an offset is taken as UTC: "2024-05-01T12:00:00" becomes 12:00 at offset 0. One
  // written with +02:00 keeps that offset and is not converted.
  return t.aware() ? t : t.with_offset(0);
}

}  // namespace drossmark::rules::kit
