#include "drossmark/output/manifest.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <ostream>

#include "drossmark/core/failure_verdict.hpp"
#include "drossmark/core/overlap.hpp"
#include "drossmark/output/explanation.hpp"
#include "drossmark/util/hash.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::output::manifest {
using core::schemas::Finding;

namespace {
const char* const kLogger = "drossmark.output.manifest";

Json optional_number(const std::optional<double>& v, bool rounded) {
  if (!v) return nullptr;
  return rounded ? round_half_even(*v, 2) : *v;
}

// The first n characters (code points) of a UTF-8 text, so a quoted prefix never splits a character.
std::string utf8_prefix(const std::string& text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return text.substr(0, i);
}

[[noreturn]] void wrong_type(const std::string& key, const char* expected) {
  throw std::invalid_argument("Scan envelope key '" + key + "' must be " + expected);
}

const Json& required(const Json& data, const std::string& key) {
  auto it = data.find(key);
  if (it == data.end()) throw std::out_of_range("Scan envelope map has no '" + key + "'");
  return *it;
}

std::string text_value(const Json& v, const std::string& key) {
  if (!v.is_string()) wrong_type(key, "text");
  return v.get<std::string>();
}

// Optional keys: absent -> fallback; otherwise the value must have the right type.
std::optional<std::string> opt_text(const Json& data, const std::string& key) {
  auto it = data.find(key);
  if (it == data.end() || it->is_null()) return std::nullopt;
  return text_value(*it, key);
}

std::optional<double> opt_number(const Json& data, const std::string& key) {
  auto it = data.find(key);
  if (it == data.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) wrong_type(key, "a number");
  return it->get<double>();
}

// What the writers of version 1 put in an envelope: its keys, a finding's keys, and the package version
// they named themselves by. Anything else was written by a build that writes version 2, whose checksum
// covers the amounts: such an envelope without its marker lost it after it was written.
constexpr std::array<std::string_view, 26> V1_ENVELOPE_KEYS = {
    "tenant_id",         "provider",           "regions",
    "scan_profile",      "scanned_at",         "integrity_checksum",
    "manifest_hash",     "finding_count",      "total_monthly_waste_usd",
    "pricing_basis",     "discount_factor",    "adjusted_total_monthly_waste_usd",
    "total_annual_waste_usd", "adjusted_total_annual_waste_usd", "spend_context_pct",
    "failed_rules",      "narrative",          "drossmark_version",
    "account_summaries", "org_management_account_id", "failed_lookups",
    "failed_accounts",   "rules_run",          "failed_imports",
    "unscanned_regions", "findings"};
constexpr std::array<std::string_view, 27> V1_FINDING_KEYS = {
    "tenant_id",        "cloud",           "account_id",
    "region",           "resource_id",     "resource_type",
    "rule_id",          "category",        "confidence",
    "evidence",         "tags",            "impact_reach",
    "ownership_signal", "estimated_monthly_waste_usd", "cumulative_waste_usd",
    "adjusted_monthly_waste_usd", "pricing_basis", "remediation",
    "scanned_at",       "drift_status",    "priority_score",
    "priority_label",   "finding_id",      "finding_hash",
    // Store rows read back as maps carry their columns' names.
    "evidence_json",    "tags_json",       "remediation_json"};
// The package versions the writers of version 1 named (none, or one they could not read, too).
constexpr std::array<std::string_view, 3> V1_PACKAGE_VERSIONS = {"", "unknown", "0.1.0"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// The first thing in `data` that only a writer of version 2 puts there ("" when there is none): a
// package version past those of version 1, or a key version 1 never wrote that holds something (an
// empty one is what any later build writes when it has nothing to say, also for a file of version 1 it
// writes out again).
std::string written_by_version_2(const Json& data) {
  // This build's own version: every envelope it writes is version 2 (earlier writers named other versions,
  // some of them later-looking ones, so a version is told only when it is this build's).
  if (const auto it = data.find("drossmark_version");
      it != data.end() && it->is_string() && !one_of(V1_PACKAGE_VERSIONS, it->get_ref<const std::string&>()) &&
      it->get_ref<const std::string&>() == DROSSMARK_VERSION)
    return "drossmark_version " + utf8_prefix(it->get<std::string>(), 32);
  // Every writer of version 2 writes what the organization closed, even when that is nothing (and writes
  // an envelope of version 1 out without it): whatever package version the envelope names.
  if (data.contains("closed_by_organization")) return "the key closed_by_organization";
  const auto holds = [](const Json& v) { return !v.is_null() && !((v.is_array() || v.is_object()) && v.empty()); };
  for (auto it = data.begin(); it != data.end(); ++it)
    if (!one_of(V1_ENVELOPE_KEYS, it.key()) && holds(it.value())) return "the key " + utf8_prefix(it.key(), 64);
  if (const auto it = data.find("findings"); it != data.end() && it->is_array())
    for (const Json& finding : *it)
      if (finding.is_object())
        for (auto member = finding.begin(); member != finding.end(); ++member)
          if (!one_of(V1_FINDING_KEYS, member.key()) && holds(member.value()))
            return "the finding key " + utf8_prefix(member.key(), 64);
  return "";
}

std::vector<Json> list_of_maps(const Json& data, const std::string& key) {
  std::vector<Json> out;
  auto it = data.find(key);
  if (it == data.end() || it->is_null()) return out;
  if (!it->is_array()) wrong_type(key, "a list");
  for (const auto& item : *it) {
    if (!item.is_object()) wrong_type(key, "a list of maps");
    out.push_back(item);
  }
  return out;
}
}  // namespace

std::string package_version() {
#ifdef DROSSMARK_VERSION
  std::string v = DROSSMARK_VERSION;
  return v.empty() ? "unknown" : v;
#else
  return "unknown";
#endif
}

void ScanEnvelopeFields::add_failed_rule(const std::string& rule_id, const std::string& region,
                                         const std::string& error, const std::string& account_id) {
  failed_rules.push_back({{"rule_id", rule_id}, {"region", region}, {"error", error}});
  if (!account_id.empty()) failed_rules.back()["account_id"] = account_id;
}

void ScanEnvelopeFields::add_failed_lookup(const core::LookupFailure& lookup) {
  failed_lookups.push_back({{"rule_id", lookup.rule_id},
                            {"account_id", lookup.account_id},
                            {"region", lookup.region},
                            {"operation", lookup.operation},
                            {"error_code", lookup.error_code},
                            {"unjudged", lookup.unjudged ? Json(*lookup.unjudged) : Json(nullptr)}});
  // Only when AWS said why it refused: envelopes without it read as before.
  if (!lookup.denied_by.empty()) failed_lookups.back()["denied_by"] = lookup.denied_by;
}

void ScanEnvelopeFields::add_failed_account(const std::string& account_id, const std::string& account_name,
                                            const std::string& error) {
  failed_accounts.push_back({{"account_id", account_id}, {"account_name", account_name}, {"error", error}});
}

void ScanEnvelopeFields::add_failed_import(const std::string& source, const std::string& region,
                                           const std::string& error) {
  failed_imports.push_back({{"source", source}, {"region", region}, {"error", error}});
}

void ScanEnvelopeFields::add_unscanned_region(const std::string& region, const std::string& account_id,
                                              const std::string& reason) {
  unscanned_regions.push_back({{"region", region}, {"account_id", account_id}, {"reason", reason}});
}

void ScanEnvelopeFields::add_closed_by_organization(const std::string& account_id, const std::string& region,
                                                    const std::string& service, const std::string& denied_by) {
  closed_by_organization.push_back(
      {{"account_id", account_id}, {"region", region}, {"service", service}, {"denied_by", denied_by}});
}

bool ScanEnvelopeFields::is_partial() const {
  const auto failed = [](const Json& l) {
    const auto code = l.find("error_code");
    return code == l.end() || !code->is_string() || !core::failure_verdict::closed_code(code->get<std::string>());
  };
  return !failed_rules.empty() || std::any_of(failed_lookups.begin(), failed_lookups.end(), failed) ||
         !failed_accounts.empty() || !failed_imports.empty() || !unscanned_regions.empty();
}

std::string compute_integrity_checksum(const std::vector<Finding>& findings) {
  std::vector<std::string> hashes;
  hashes.reserve(findings.size());
  for (const auto& f : findings) hashes.push_back(f.finding_hash);
  // Byte order of UTF-8 text is code-point order.
  std::sort(hashes.begin(), hashes.end());
  Json list = Json::array();
  for (auto& h : hashes) list.push_back(std::move(h));
  return sha256_hex(json_text(list, JsonStyle::Compact));
}

std::string compute_integrity_checksum(const std::vector<Finding>& findings, int version,
                                       const std::vector<Json>& closures) {
  if (version == INTEGRITY_V1_HASHES) return compute_integrity_checksum(findings);
  if (version != INTEGRITY_V2_AMOUNTS)
    throw std::invalid_argument("no integrity checksum of version " + std::to_string(version));
  auto amount = [](const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); };
  std::vector<std::string> entries;
  entries.reserve(findings.size());
  for (const auto& f : findings) {
    Json counted_in = nullptr;
    if (f.evidence.is_object())
      if (const auto it = f.evidence.find(core::overlap::COUNTED_IN_KEY); it != f.evidence.end())
        counted_in = *it;
    // The amounts as the file writes them: shortest round-trip digits, so a reader gets the same text.
    entries.push_back(json_text(Json::array({f.finding_hash, amount(f.estimated_monthly_waste_usd),
                                             amount(f.adjusted_monthly_waste_usd),
                                             amount(f.cumulative_waste_usd), std::move(counted_in)}),
                                JsonStyle::Compact));
  }
  // What the organization closed whole prints on a report's cover: a forged closure must not pass.
  if (!closures.empty()) {
    std::vector<std::string> closed;
    closed.reserve(closures.size());
    for (const auto& c : closures) closed.push_back(json_text(c, JsonStyle::Compact));
    std::sort(closed.begin(), closed.end());
    Json list = Json::array();
    for (auto& c : closed) list.push_back(std::move(c));
    entries.push_back(json_text(Json::array({"closed_by_organization", std::move(list)}), JsonStyle::Compact));
  }
  std::sort(entries.begin(), entries.end());
  std::string text = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) text += (i ? "," : "") + entries[i];
  return sha256_hex(text + "]");
}

ScanEnvelope::ScanEnvelope(ScanEnvelopeFields fields) : ScanEnvelopeFields(std::move(fields)) {
  if (drossmark_version.empty()) drossmark_version = package_version();
  finding_count = static_cast<long long>(findings.size());

  // Dollars two findings price are counted once (see core::overlap); an envelope of an earlier
  // version carries no marks and sums every finding, as it did.
  total_monthly_waste_usd = core::overlap::counted_total(findings);
  total_annual_waste_usd = core::overlap::annual_total(total_monthly_waste_usd);

  // With a discount, the total after it counts every finding: list-priced money discounted, billed
  // money as it is (core::overlap), whether or not its rule stored an adjusted amount.
  if (discount_factor && !adjusted_total_monthly_waste_usd)
    adjusted_total_monthly_waste_usd = core::overlap::counted_after_discount_total(findings, discount_factor);
  if (adjusted_total_monthly_waste_usd)
    adjusted_total_annual_waste_usd = core::overlap::annual_total(*adjusted_total_monthly_waste_usd);

  if (integrity_checksum.empty())
    integrity_checksum = compute_integrity_checksum(findings, integrity_checksum_version, closed_by_organization);
}

std::vector<Json> ScanEnvelope::findings_with_explanations() const {
  std::vector<Json> out;
  out.reserve(findings.size());
  for (const auto& f : findings) out.push_back(explanation::finding_with_explanation(f));
  return out;
}

Json ScanEnvelope::to_dict() const {
  Json d = head_dict();
  Json& findings_json = d["findings"];
  for (const auto& f : findings) findings_json.push_back(explanation::finding_with_explanation(f));
  return d;
}

Json ScanEnvelope::head_dict() const {
  Json regions_json = Json::array();
  for (const auto& r : regions) regions_json.push_back(r);
  Json failed = Json::array();
  for (const auto& m : failed_rules) failed.push_back(m);
  Json summaries = Json::array();
  for (const auto& m : account_summaries) summaries.push_back(m);

  Json d = Json::object();
  d["tenant_id"] = tenant_id;
  d["provider"] = provider;
  d["regions"] = std::move(regions_json);
  d["scan_profile"] = scan_profile;
  d["scanned_at"] = scanned_at;
  d["integrity_checksum"] = integrity_checksum;
  d["manifest_hash"] = integrity_checksum;
  d["finding_count"] = finding_count;
  d["total_monthly_waste_usd"] = round_half_even(total_monthly_waste_usd, 2);
  d["pricing_basis"] = pricing_basis;
  d["discount_factor"] = optional_number(discount_factor, false);
  d["adjusted_total_monthly_waste_usd"] = optional_number(adjusted_total_monthly_waste_usd, true);
  d["total_annual_waste_usd"] = round_half_even(total_annual_waste_usd, 2);
  d["adjusted_total_annual_waste_usd"] = optional_number(adjusted_total_annual_waste_usd, true);
  d["spend_context_pct"] = optional_number(spend_context_pct, true);
  d["failed_rules"] = std::move(failed);
  d["narrative"] = narrative ? *narrative : Json(nullptr);
  d["drossmark_version"] = drossmark_version;
  d["account_summaries"] = std::move(summaries);
  d["org_management_account_id"] =
      org_management_account_id ? Json(*org_management_account_id) : Json(nullptr);
  Json lookups = Json::array();
  for (const auto& m : failed_lookups) lookups.push_back(m);
  d["failed_lookups"] = std::move(lookups);
  Json accounts = Json::array();
  for (const auto& m : failed_accounts) accounts.push_back(m);
  d["failed_accounts"] = std::move(accounts);
  if (rules_run) {
    Json rules = Json::array();
    for (const auto& r : *rules_run) rules.push_back(r);
    d["rules_run"] = std::move(rules);
  } else {
    d["rules_run"] = nullptr;
  }
  Json imports = Json::array();
  for (const auto& m : failed_imports) imports.push_back(m);
  d["failed_imports"] = std::move(imports);
  Json unscanned = Json::array();
  for (const auto& m : unscanned_regions) unscanned.push_back(m);
  d["unscanned_regions"] = std::move(unscanned);
  // Every writer of version 2 writes the key (empty when nothing was closed); an envelope of version 1
  // goes out without it, as it came in, so the key tells a version 2 envelope that lost its marker.
  if (integrity_checksum_version != INTEGRITY_V1_HASHES || !closed_by_organization.empty()) {
    Json closed = Json::array();
    for (const auto& m : closed_by_organization) closed.push_back(m);
    d["closed_by_organization"] = std::move(closed);
  }
  // Version 1 was written without a marker, and a marker is only ever written by a build that writes
  // version 2: an envelope of version 1 kept as it was read goes out as it came in.
  if (integrity_checksum_version != INTEGRITY_V1_HASHES)
    d[INTEGRITY_VERSION_KEY] = integrity_checksum_version;
  // Last: write_json_text streams the findings in its place.
  d["findings"] = Json::array();
  return d;
}

void ScanEnvelope::write_json_text(std::ostream& out) const {
  // The head ends with the empty findings list, the last key: `"findings": []` then "\n}".
  std::string head = json_text(head_dict(), JsonStyle::Indent2);
  const std::string tail = "[]\n}";
  if (findings.empty()) {
    out << head;
    return;
  }
  if (head.size() < tail.size() || head.compare(head.size() - tail.size(), tail.size(), tail) != 0)
    throw std::logic_error("Scan envelope text does not end with its findings list");
  head.resize(head.size() - tail.size());
  out << head << '[';
  bool first = true;
  for (const auto& f : findings) {
    out << (first ? "\n    " : ",\n    ");
    first = false;
    // A finding sits two levels deep: every line of its own text moves four spaces right (texts
    // hold no raw line breaks: the writer escapes them).
    const std::string text = json_text(explanation::finding_with_explanation(f), JsonStyle::Indent2);
    std::size_t from = 0;
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', from)) {
      out.write(text.data() + from, static_cast<std::streamsize>(at + 1 - from));
      out << "    ";
      from = at + 1;
    }
    out.write(text.data() + from, static_cast<std::streamsize>(text.size() - from));
  }
  out << "\n  ]\n}";
}

ScanEnvelope ScanEnvelope::from_dict(const Json& data, FromDictOptions options) {
  if (!data.is_object()) throw std::invalid_argument("Scan envelope data must be a map");

  std::vector<Finding> findings;
  if (auto it = data.find("findings"); it != data.end()) {
    if (!it->is_array()) wrong_type("findings", "a list");
    for (const auto& item : *it) findings.push_back(Finding::from_dict(item));
  }

  std::string stored = opt_text(data, "integrity_checksum").value_or("");
  if (stored.empty()) stored = opt_text(data, "manifest_hash").value_or("");

  // Files of version 1 carry no marker: their checksum keeps the meaning it had when written. The
  // builds that write the marker write version 2, so a marker saying 1 is a file changed to be checked
  // by the weaker checksum (which leaves the amounts out): refused.
  int version = INTEGRITY_V1_HASHES;
  if (auto it = data.find(INTEGRITY_VERSION_KEY); it != data.end() && !it->is_null()) {
    if (!it->is_number_integer() || it->get<long long>() != INTEGRITY_V2_AMOUNTS)
      throw IntegrityError("Integrity checksum of an unknown kind: " + std::string(INTEGRITY_VERSION_KEY) +
                           " is " + utf8_prefix(json_text(*it, JsonStyle::Compact), 32) +
                           " (this build reads version 2, and files of version 1, which carry no marker)");
    version = INTEGRITY_V2_AMOUNTS;
  } else if (const std::string mark = written_by_version_2(data); !mark.empty()) {
    // Its marker was taken away, and the weaker checksum would let a changed amount through.
    log::get(kLogger)->debug("Scan envelope without {} holds {}: checked as version 2", INTEGRITY_VERSION_KEY,
                             mark);
    version = INTEGRITY_V2_AMOUNTS;
  }

  if (options.verify) {
    if (stored.empty()) {
      // Nothing to compare against: say so rather than let "verified" pass in silence.
      log::get(kLogger)->warn("Scan envelope carries no integrity checksum; loaded without verification");
    } else {
      std::string recomputed = compute_integrity_checksum(
          findings, version,
          version == INTEGRITY_V1_HASHES ? std::vector<Json>{} : list_of_maps(data, "closed_by_organization"));
      if (recomputed != stored) {
        throw IntegrityError("Integrity checksum mismatch: stored=" + utf8_prefix(stored, 16) +
                             "... recomputed=" + utf8_prefix(recomputed, 16) + "... — data may be corrupt");
      }
    }
  }

  ScanEnvelopeFields f;
  f.tenant_id = text_value(required(data, "tenant_id"), "tenant_id");
  f.provider = text_value(required(data, "provider"), "provider");
  const Json& regions = required(data, "regions");
  if (!regions.is_array()) wrong_type("regions", "a list of text");
  for (const auto& r : regions) f.regions.push_back(text_value(r, "regions"));
  f.scan_profile = text_value(required(data, "scan_profile"), "scan_profile");
  f.findings = std::move(findings);
  if (auto v = opt_text(data, "scanned_at")) f.scanned_at = *v;
  f.integrity_checksum = stored;
  // Without a stored checksum, one is computed: of this build's kind.
  f.integrity_checksum_version = stored.empty() ? INTEGRITY_VERSION : version;
  f.pricing_basis = opt_text(data, "pricing_basis").value_or("on-demand");
  f.discount_factor = opt_number(data, "discount_factor");
  // With a discount the adjusted totals are derived from the findings, as the other totals are: an
  // envelope of an earlier version stored one that left out findings without an adjusted amount.
  if (!f.discount_factor)
    f.adjusted_total_monthly_waste_usd = opt_number(data, "adjusted_total_monthly_waste_usd");
  f.total_annual_waste_usd = opt_number(data, "total_annual_waste_usd").value_or(0.0);
  f.adjusted_total_annual_waste_usd = opt_number(data, "adjusted_total_annual_waste_usd");
  f.spend_context_pct = opt_number(data, "spend_context_pct");
  f.failed_rules = list_of_maps(data, "failed_rules");
  if (auto it = data.find("narrative"); it != data.end() && !it->is_null()) {
    if (!it->is_object()) wrong_type("narrative", "a map");
    f.narrative = *it;
  }
  f.account_summaries = list_of_maps(data, "account_summaries");
  f.org_management_account_id = opt_text(data, "org_management_account_id");
  f.drossmark_version = opt_text(data, "drossmark_version").value_or("");
  // An envelope of version 1 that names no writer is not stamped with this build's version: that would
  // mark it as written by a build of version 2, and its own checksum would no longer be read back.
  if (f.drossmark_version.empty() && f.integrity_checksum_version == INTEGRITY_V1_HASHES)
    f.drossmark_version = "unknown";
  f.failed_lookups = list_of_maps(data, "failed_lookups");
  f.failed_accounts = list_of_maps(data, "failed_accounts");
  f.failed_imports = list_of_maps(data, "failed_imports");
  f.unscanned_regions = list_of_maps(data, "unscanned_regions");
  f.closed_by_organization = list_of_maps(data, "closed_by_organization");
  if (auto it = data.find("rules_run"); it != data.end() && !it->is_null()) {
    if (!it->is_array()) wrong_type("rules_run", "a list of text");
    std::vector<std::string> rules;
    for (const auto& r : *it) rules.push_back(text_value(r, "rules_run"));
    f.rules_run = std::move(rules);
  }
  return ScanEnvelope(std::move(f));
}

}  // namespace drossmark::output::manifest
