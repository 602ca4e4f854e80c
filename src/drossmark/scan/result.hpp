#pragma once
// What a scan ended with: the run's outcome over its accounts, and the stored scan with where its
// envelope went. The front end prints it; nothing here is text for people.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drossmark/core/failure_verdict.hpp"
#include "drossmark/core/scan_options.hpp"
#include "drossmark/core/schemas.hpp"
#include "drossmark/output/manifest.hpp"
#include "drossmark/output/narrative.hpp"
#include "drossmark/providers/aws/scanner.hpp"
#include "drossmark/store/database.hpp"
#include "drossmark/util/json.hpp"

namespace drossmark::scan {

struct FailedRule {
  std::string rule_id;
  std::string region;
  std::string error;
  std::string account_id = "";  // organization scans: where the rule ran
};

// An import of outside findings or costs that failed (Compute Optimizer, Cost Optimization Hub, CUR).
struct FailedImport {
  std::string source;
  std::string region;  // "" when the source is account-wide
  std::string error;
};

struct FailedAccount {
  std::string account_id;
  std::string account_name;
  std::string error;
};

// A region where nothing could be read (account_id set in organization scans).
using UnscannedRegion = providers::aws::scanner::UnscannedRegion;
// What the organization closed whole (account_id set in organization scans): no failure of the scan.
using ClosedSource = providers::aws::scanner::ClosedSource;

// The rules' run over the account or the organization, merged, before any enrichment.
struct RunOutcome {
  std::vector<core::schemas::Finding> findings;
  std::vector<FailedRule> failed_rules;
  std::vector<FailedAccount> failed_accounts;
  std::vector<core::LookupFailure> failed_lookups;
  std::vector<UnscannedRegion> unscanned_regions;
  std::vector<ClosedSource> closed_by_organization;
  core::SkippedResources skipped;
  std::vector<std::string> accounts;  // scanned account ids
  std::vector<Json> account_summaries;
  bool nothing_scanned = false;
  bool no_region_read = false;  // one account: not one call of any region was answered
};

// A scan that ran to its end (a scan that cannot start, or scanned nothing, throws instead).
struct ScanResult {
  std::unique_ptr<output::manifest::ScanEnvelope> envelope;  // the findings live here, scored
  output::narrative::ExecutiveNarrative narrative;
  std::vector<std::string> accounts;
  std::vector<std::string> regions;
  std::vector<FailedRule> failed_rules;
  std::vector<FailedAccount> failed_accounts;
  std::vector<FailedImport> failed_imports;
  std::vector<core::LookupFailure> failed_lookups;
  std::vector<UnscannedRegion> unscanned_regions;
  core::SkippedResources skipped;
  std::size_t warnings = 0;  // logged while the scan ran

  // A rule run, account, import, look-up or region failed: the totals leave out what could not be read.
  // What the organization closed whole is no failure of the scan (core::failure_verdict::closed_code).
  bool partial() const {
    return !failed_rules.empty() || !failed_accounts.empty() || !failed_imports.empty() ||
           std::any_of(failed_lookups.begin(), failed_lookups.end(),
                       [](const core::LookupFailure& l) { return !core::failure_verdict::closed_code(l.error_code); }) ||
           !unscanned_regions.empty();
  }

  // Storing: the scan's id and its database, or why the store refused it and where its envelope was saved
  // instead.
  std::optional<std::string> scan_id;
  std::optional<std::string> db_path;  // the database that holds it
  std::optional<std::string> store_error;
  std::optional<std::filesystem::path> rescued_to;
  // The user stopped the scan while it was being stored: it is stored whole, no output was written.
  bool interrupted = false;

  // Outputs asked for on top of the store; their failures do not undo the stored scan.
  std::optional<std::string> output_path;
  std::optional<std::string> s3_key;
  std::vector<std::string> output_errors;
};

}  // namespace drossmark::scan
