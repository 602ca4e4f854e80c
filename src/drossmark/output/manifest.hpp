#pragma once
// The scan envelope: one whole scan after its findings exist (who and what was scanned, the findings,
// their totals, pricing context, failed rules, narrative and account data, the producing version)
// with an integrity checksum over the finding hashes, and its JSON map form.
//
//   ScanEnvelope env({.tenant_id = "acme", .provider = "aws", .regions = {"us-east-1"},
//                     .scan_profile = "default", .findings = findings});
//   Json map = env.to_dict();
//   ScanEnvelope back = ScanEnvelope::from_dict(map);           // verifies the checksum
//   ScanEnvelope raw = ScanEnvelope::from_dict(map, {.verify = false});
//
// The checksum detects accidental corruption (a truncated write, an encoding error); it is stored
// beside the data it covers, so it is no seal against deliberate change.
#include <cstddef>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "drossmark/core/scan_options.hpp"
#include "drossmark/core/schemas.hpp"
#include "drossmark/util/json.hpp"

namespace drossmark::output::manifest {

// A stored checksum that does not match the findings read back.
class IntegrityError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The largest envelope text read back (a file given to `report`, an object of the S3 scan store): a
// scan of some two hundred thousand findings. Parsed, a text takes several times its size in memory.
inline constexpr std::size_t MAX_ENVELOPE_BYTES = std::size_t{1} << 30;

// What a checksum covers, by the version of the envelope that wrote it ("integrity_checksum_version";
// an envelope without the key is of version 1). Version 1 covers the finding hashes only, and its
// writers summed the unrounded amounts (rounded once) or, later, whole cents; version 2 also covers
// each finding's amounts and the mark that counts its money under another finding, and sums cents.
inline constexpr int INTEGRITY_V1_HASHES = 1;
inline constexpr int INTEGRITY_V2_AMOUNTS = 2;
inline constexpr int INTEGRITY_VERSION = INTEGRITY_V2_AMOUNTS;  // what this build writes
inline constexpr const char* INTEGRITY_VERSION_KEY = "integrity_checksum_version";

// Version 1: SHA-256 hex (lower case) over the sorted finding hashes written as a compact JSON array.
std::string compute_integrity_checksum(const std::vector<core::schemas::Finding>& findings);
// The checksum of the given version: version 2 is SHA-256 hex over the compact JSON array of one
// entry per finding, [finding_hash, estimated, adjusted, cumulative monthly amounts (null when none),
// counted_in (null when the finding counts its own money)], entries sorted by their text.
// With closures (closed_by_organization's maps), version 2 covers them too: one more entry,
// ["closed_by_organization", the maps' compact texts sorted], among the findings' (an envelope without
// any closes nothing, and its checksum is the one it always was).
// std::invalid_argument for a version this build does not know.
std::string compute_integrity_checksum(const std::vector<core::schemas::Finding>& findings, int version,
                                       const std::vector<Json>& closures = {});
// The name earlier versions of the format used; the same function.
inline std::string compute_manifest_hash(const std::vector<core::schemas::Finding>& findings) {
  return compute_integrity_checksum(findings);
}

// The fields a caller gives, in the record's order. The first five are required.
struct ScanEnvelopeFields {
  std::string tenant_id;
  std::string provider;
  std::vector<std::string> regions;
  std::string scan_profile;
  std::vector<core::schemas::Finding> findings;
  std::string scanned_at = core::schemas::default_scanned_at();
  std::string integrity_checksum;  // computed when empty
  int integrity_checksum_version = INTEGRITY_VERSION;  // what the checksum covers (see above)
  long long finding_count = 0;     // always recomputed
  // Always recomputed (unrounded sum); a finding whose money another one counts
  // (core::overlap's "counted_in") adds nothing, here and in the adjusted total.
  double total_monthly_waste_usd = 0.0;
  std::string pricing_basis = "on-demand";
  std::optional<double> discount_factor;  // a value asks for the adjusted totals
  // With a discount factor (and no value given): every counted finding after the discount, as
  // core::overlap::counted_after_discount_total defines it.
  std::optional<double> adjusted_total_monthly_waste_usd;
  double total_annual_waste_usd = 0.0;  // always recomputed
  std::optional<double> adjusted_total_annual_waste_usd;
  std::optional<double> spend_context_pct;
  std::vector<Json> failed_rules;       // maps of text to text, carried unchanged
  std::optional<Json> narrative;        // a map, carried unchanged
  std::vector<Json> account_summaries;  // maps, carried unchanged
  std::optional<std::string> org_management_account_id;
  std::string drossmark_version;  // the package version when empty
  // Look-ups that rule runs absorbed and went on from ("rule_id", "account_id", "region", "operation",
  // "error_code" texts and "unjudged", a count or null) and accounts that could not be scanned
  // ("account_id", "account_name", "error"): maps carried unchanged. With failed_rules they make the
  // scan partial.
  std::vector<Json> failed_lookups;
  std::vector<Json> failed_accounts;
  // The ids of the rules the scan ran; none when not recorded (envelopes of earlier versions).
  std::optional<std::vector<std::string>> rules_run;
  // Imports that failed ("source": the --import name "compute-optimizer" or "cost-optimization-hub", or
  // "cur"; "region", ""
  // when account-wide, "error") and regions where nothing could be read ("region", "account_id", ""
  // for a single account, "reason"): maps carried unchanged; each makes the scan partial too.
  std::vector<Json> failed_imports;
  std::vector<Json> unscanned_regions;
  // What the organization's service control policies closed to the scan whole, apart from the failures
  // ("account_id", "region", "service": IAM's prefix, "" for every service of the region, "denied_by":
  // AWS's reason): regions the user did not name and services of the regions scanned. Told once as
  // closed; none of them makes the scan partial (the look-ups they refused are recorded with the error
  // code core::failure_verdict::CLOSED_BY_ORGANIZATION). Maps carried unchanged, covered by a version 2
  // checksum; none in envelopes of earlier versions (a version 1 envelope is written without the key).
  std::vector<Json> closed_by_organization;

  // One failure added in the envelope's form, whether it comes from a run or from a stored scan.
  // An organization scan's rule failure also names its account ("account_id", only when given).
  void add_failed_rule(const std::string& rule_id, const std::string& region, const std::string& error,
                       const std::string& account_id = "");
  void add_failed_lookup(const core::LookupFailure& lookup);
  void add_failed_account(const std::string& account_id, const std::string& account_name,
                          const std::string& error);
  void add_failed_import(const std::string& source, const std::string& region, const std::string& error);
  void add_unscanned_region(const std::string& region, const std::string& account_id, const std::string& reason);
  void add_closed_by_organization(const std::string& account_id, const std::string& region,
                                  const std::string& service, const std::string& denied_by);

  // True when any rule run, look-up, account, import or region failed: the totals leave out what
  // could not be read. What the organization closed whole is no failure (a look-up it refused is
  // recorded as core::failure_verdict::CLOSED_BY_ORGANIZATION).
  bool is_partial() const;
};

struct FromDictOptions {
  bool verify = true;
};

// Building an envelope always derives the count, totals, adjusted totals, version and checksum from
// the findings. A caller that changes `findings` afterwards must build a new envelope.
class ScanEnvelope : public ScanEnvelopeFields {
 public:
  explicit ScanEnvelope(ScanEnvelopeFields fields);

  // The map, money rounded to cents: the 26 keys of version 1, then "closed_by_organization" and the
  // checksum's version (written only for version 2) before "findings", the last; each remediation map
  // carries an "explanation".
  Json to_dict() const;
  // One map per finding, in order, with the remediation explanation added.
  std::vector<Json> findings_with_explanations() const;
  // Writes json_text(to_dict(), JsonStyle::Indent2), the same bytes, one finding at a time: neither
  // the findings' maps nor the text of a large scan are ever held whole.
  void write_json_text(std::ostream& out) const;

  // Rebuilds an envelope from its map form. With verify (the default) a stored checksum must match
  // the findings read back, by the version the file names (1 when it names none), else IntegrityError;
  // a version this build does not know is an IntegrityError too. Keys added after the first version
  // ("failed_lookups", "failed_accounts", "rules_run", "failed_imports", "unscanned_regions",
  // "closed_by_organization") may be missing.
  // Missing required key: std::out_of_range; a value of the wrong type (or data that is not a map):
  // std::invalid_argument.
  static ScanEnvelope from_dict(const Json& data, FromDictOptions options = {});

 private:
  // The map without findings: every key in order, "findings" last and empty.
  Json head_dict() const;
};

// The package version text ("unknown" when it cannot be read).
std::string package_version();

}  // namespace drossmark::output::manifest
