#pragma once
// What the commands print for people: the end-of-scan summary, finding and scan tables, the stored
// waste summary and a remediation. Texts are console markup (lib/term) rendered by the caller; values
// that come from AWS or the store are escaped, so a "[" in a name never becomes a style.
#include <optional>
#include <string>
#include <vector>

#include "drossmark/core/scan_options.hpp"
#include "drossmark/core/schemas.hpp"
#include "drossmark/output/manifest.hpp"
#include "drossmark/scan/result.hpp"
#include "drossmark/store/database.hpp"
#include "drossmark/util/json.hpp"

namespace drossmark::cli::report {

using core::schemas::Finding;
using core::schemas::Remediation;


// Everything the end-of-scan summary shows.
struct ScanSummary {
  const std::vector<Finding>* findings = nullptr;  // scored findings of the scan
  double total_monthly_waste_usd = 0.0;            // the envelope's totals
  double total_annual_waste_usd = 0.0;
  std::optional<double> adjusted_total_monthly_waste_usd;  // with a discount
  std::optional<double> adjusted_total_annual_waste_usd;
  std::optional<double> discount_factor;
  std::vector<std::string> accounts;  // scanned account ids
  std::vector<std::string> regions;
  // What failed (the scan's envelope carries every failure): none, a complete scan.
  const output::manifest::ScanEnvelopeFields* failures = nullptr;
  core::SkippedResources skipped;  // left out by their owners' tags
  std::string tenant_id;
  std::optional<std::string> scan_id;  // stored scan
  std::optional<std::string> db_path;
  std::optional<std::string> output_path;  // envelope written there
  std::optional<std::string> s3_key;       // envelope saved there
  std::size_t top = 5;                     // findings listed by priority
  // The follow-up commands as the user can type them: the program as it was invoked, and the options
  // that find this scan again (" --db PATH" for a database other than the default, " --tenant ID").
  std::string program = "drossmark";
  std::string store_options;
  std::size_t warnings = 0;  // logged on standard error during the scan
};

// "$1,234.56"; "n/a" for an absent amount.
std::string usd(std::optional<double> amount);
// "$1,234.56/mo"; "n/a" for an absent amount (no amount a month, not "n/a/mo").
std::string per_month(std::optional<double> amount);

// The end-of-scan summary: totals, findings by priority and by category, the top findings, the
// findings left without a command because sources that could name their resources were not read
// (how many, and each source with how many it names), then what failed and where the scan went.
std::string scan_summary(const ScanSummary& summary);

// The order findings are listed in for people: priority label first (P1 first, unscored last), then
// monthly waste, largest first (an unpriced finding last); otherwise as given (use a stable sort).
bool ranks_before(const Finding& a, const Finding& b);

// One row per finding: id, priority, rule, monthly waste, confidence, region, resource; with_account
// adds the account (after the region) for listings that span several accounts, scan_ids (one per
// finding) the scan each comes from, by the start of its id. A row whose money another finding counts
// is marked, and a line under the table says so: the column does not add up to the totals.
std::string findings_table(const std::vector<Finding>& findings, bool with_account = false,
                           const std::vector<std::string>* scan_ids = nullptr);

// What failed in a stored scan, under a heading that says the scan is partial, as the scan printed it: one
// line per cause (cause_section; `findings`, the scan's findings, tell what each cause cost, and
// `failures_command` is the command that lists every failure), or with every_failure the whole list
// (failure_sections). "" when nothing failed. Plain text (no markup).
std::string stored_failures_text(const std::vector<store::database::ScanFailure>& failures,
                                 const std::vector<Finding>& findings, bool every_failure,
                                 const std::string& failures_command = "drossmark findings --failures");

// One warning line per stored finding the store's listings left out since the last call because it
// could not be read back (which finding, of which scan, and why); "" when none. Plain text.
std::string unreadable_rows_text(store::database::FindingsStore& store);
// The same warnings for rows a summary left out ("finding_id", "scan_id", "reason" maps).
std::string unreadable_rows_text(const Json& left_out);

// What could not be read, one line per cause (coverage::cause_lines) under a heading that names where
// every failure is listed (`every_failure`, markup); "" when nothing failed. Starts with a blank line.
std::string cause_section(const output::manifest::ScanEnvelopeFields& failures,
                          const std::string& every_failure);

// A stored scan's failures added to envelope fields in the envelope's form, so that a scan read back
// from the store tells what failed as its envelope does.
void add_stored_failures(output::manifest::ScanEnvelopeFields& fields,
                         const std::vector<store::database::ScanFailure>& failures);

// What failed, one section per kind ("1 region was not scanned:", "2 rule runs failed:", "1 account
// could not be scanned:", "3 look-ups failed; these checks did not run:", "1 import failed:"), each
// failure cause on one indented line (coverage::folded_gaps), in console markup (values escaped);
// sections are separated by a blank line when `spaced`. "" when nothing failed.
std::string failure_sections(const output::manifest::ScanEnvelopeFields& failures, bool spaced);

// "Skipped by their tags: 3 exempt resources, 1 parked resource" (no line break); "" when none.
std::string skipped_text(const core::SkippedResources& skipped);

// "complete", or "partial (1 region, 2 rule runs, 1 account, 1 import, 3 look-ups failed)". With the
// regions not scanned named ("eu-west-1", "eu-west-1 of account 111122223333"), they stand in place of
// their count: "partial (eu-west-1 not scanned; 2 rule runs failed)".
std::string scan_status_text(const store::database::FailureCounts& counts,
                             const std::vector<std::string>& unscanned_regions = {});

// What the organization closed to a scan, counted for its status: "closed by the organization: 1 region,
// 2 services" (regions closed whole, services closed in a region, each place once); "" when none.
std::string closed_status_text(const std::vector<Json>& closed_by_organization);

// One row per stored scan (maps of FindingsStore::list_scans, with the "status" text added). REGIONS
// lists "scanned_regions" when the map has them (the regions that were read), else "regions".
std::string scans_table(const std::vector<Json>& scans);

// The stored waste summary (FindingsStore::summarize_waste) for people.
std::string waste_summary(const Json& summary);

// A remediation with its plain-language explanation: what, why, preconditions, risk, rollback, then
// the proposed script, Terraform snippet and OpenOps workflow as they stand.
std::string remediation_text(const Finding& finding, const Remediation& remediation,
                             const std::string& explanation);

// A plain text table: columns padded to their widest cell; right_aligned marks numeric columns.
std::string table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows,
                  const std::vector<bool>& right_aligned = {});

}  // namespace drossmark::cli::report
