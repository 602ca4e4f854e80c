#pragma once
// The finding model shared by every rule, store and report.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "drossmark/util/json.hpp"

namespace drossmark::core::schemas {

enum class Category { ORPHANED, IDLE, OVERPROVISIONED, COMMITMENT_MISMATCH, SCHEDULE_BLINDNESS, MODERNIZATION };
enum class Cloud { AWS };
enum class Confidence { HIGH, MEDIUM, LOW };
enum class BlastRadiusLevel { HIGH, MEDIUM, LOW };
enum class OwnershipSignal { OWNED, UNOWNED, UNKNOWN };

// Value texts: Category -> "orphaned", "commitment_mismatch", ...; Cloud::AWS -> "aws";
// Confidence / BlastRadiusLevel / OwnershipSignal -> their names ("HIGH", "UNKNOWN").
std::string to_text(Category v);
std::string to_text(Cloud v);
std::string to_text(Confidence v);
std::string to_text(BlastRadiusLevel v);
std::string to_text(OwnershipSignal v);
// from_text accepts the value text and the member name (any case); throws std::invalid_argument
// ("'xyz' is not a valid Category"). Defined for the five enumerations above.
template <class E>
E from_text(const std::string& text);
extern template Category from_text<Category>(const std::string&);
extern template Cloud from_text<Cloud>(const std::string&);
extern template Confidence from_text<Confidence>(const std::string&);
extern template BlastRadiusLevel from_text<BlastRadiusLevel>(const std::string&);
extern template OwnershipSignal from_text<OwnershipSignal>(const std::string&);

struct Remediation {
  bool safe_to_automate = false;
  bool requires_approval = true;
  std::optional<std::string> cli_script;
  std::optional<std::string> terraform;
  std::optional<std::string> openops;
  std::vector<std::string> preconditions;
  int estimated_effort_minutes = 0;
  std::vector<std::string> rollback_steps;
  bool reversible = true;
  std::string risk_summary;

  Json to_dict() const;  // keys in field order; absent texts as null
  // Appends json_text(to_dict(), JsonStyle::Spaced), byte for byte, written from the fields: a stored
  // finding's largest column, without the copy of every script that building the document makes.
  void append_json_text(std::string& out) const;
  // Ignores unknown keys (e.g. "explanation"); a missing key keeps the field's default, null texts are
  // absent; a member of the wrong type throws std::invalid_argument.
  static Remediation from_dict(const Json& d);
  bool operator==(const Remediation&) const = default;
};

using TagMap = std::map<std::string, std::string>;

// Stable digest of a finding's identity: SHA-256 hex (64 lower-case characters) of
// "tenant|account|region|resource|rule".
// The same resource found by the same rule in a later scan has the same hash.
std::string compute_finding_hash(const std::string& tenant_id, const std::string& account_id,
                                 const std::string& region, const std::string& resource_id,
                                 const std::string& rule_id);
std::string default_scanned_at();  // default_clock() now, UTC, isoformat ("2025-01-15T10:30:00.123456+00:00")

struct Finding {
  std::string tenant_id;
  Cloud cloud = Cloud::AWS;
  std::string account_id;
  std::string region;
  std::string resource_id;
  std::string resource_type;
  std::string rule_id;
  Category category = Category::IDLE;
  Confidence confidence = Confidence::LOW;
  Json evidence = Json::object();
  TagMap tags;
  BlastRadiusLevel impact_reach = BlastRadiusLevel::LOW;
  OwnershipSignal ownership_signal = OwnershipSignal::UNKNOWN;
  std::optional<double> estimated_monthly_waste_usd;
  std::optional<double> cumulative_waste_usd;
  std::optional<double> adjusted_monthly_waste_usd;
  std::string pricing_basis = "on-demand";
  std::optional<Remediation> remediation;
  std::string scanned_at = default_scanned_at();
  std::optional<std::string> drift_status;
  std::optional<double> priority_score;
  std::optional<std::string> priority_label;
  // Made by the record: a random UUID v4 (36-character lower-case text), and the identity digest above.
  std::string finding_id = new_finding_id();
  std::string finding_hash = compute_finding_hash(tenant_id, account_id, region, resource_id, rule_id);

  static std::string new_finding_id();

  // Map form: every field by name; enums as value texts; absent values as null;
  // "remediation" is the remediation's map or null.
  Json to_dict() const;
  // Accepts to_dict output (with or without "explanation" inside "remediation") and stored rows
  // (evidence/tags as maps, or JSON texts in evidence_json/tags_json/remediation_json; unknown keys
  // such as "scan_id" are ignored). finding_id is kept exactly as given (made anew only when missing
  // or null); finding_hash is made anew from the identity fields read, and a stored one that differs
  // throws std::invalid_argument (the record was changed; the audit-trail rule's hashes of earlier
  // builds, made with the scan's region, are kept). Enumerations are read by from_text; money accepts ints and floats,
  // and null or missing stays absent (never 0.0). Missing identity fields (tenant_id, account_id,
  // region, resource_id, resource_type, rule_id, cloud, category, confidence, impact_reach), a bad
  // enumeration text, a JSON column that does not parse or a member of the wrong type throw
  // std::invalid_argument naming the field.
  static Finding from_dict(const Json& d);

  bool operator==(const Finding&) const = default;
};

// A quick win: HIGH confidence AND LOW impact reach AND an estimated monthly waste of at least
// QUICK_WIN_MIN_MONTHLY_USD AND a remediation whose estimated_effort_minutes is 30 or less. A finding
// without a remediation, or without a price, is not a quick win.
inline constexpr double QUICK_WIN_MIN_MONTHLY_USD = 5.0;
bool is_quick_win(const Finding& finding);

// Why one of a finding's amounts (estimated, cumulative and adjusted monthly waste) is no amount of
// money: NaN, infinite or negative, as "estimated monthly waste of RESOURCE is -5.0, not an amount of
// money"; none when each is absent or an amount. One such amount would spoil every total it joins, so a
// scan refuses its own and a handed-over envelope is refused with it.
std::optional<std::string> amount_fault(const std::string& resource_id, std::optional<double> estimated,
                                        std::optional<double> cumulative, std::optional<double> adjusted);

}  // namespace drossmark::core::schemas
