#pragma once
// `drossmark scan`: one account or an organization, from session to stored, printed scan; or, with
// --dry-run, the plan of AWS calls a scan would make (no credentials needed).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "drossmark/cli/app.hpp"
#include "drossmark/cli/errors.hpp"
#include "drossmark/cli/options.hpp"
#include "drossmark/core/scan_options.hpp"
#include "drossmark/rules/registry.hpp"
#include "drossmark/util/time.hpp"

namespace drossmark::cli::scan_command {

// The scan's options after checking (options.hpp); what a scan needs and nothing raw.
struct ScanRequest {
  std::optional<std::string> profile;
  options::RegionChoice regions;  // nothing named: the configured region, else every enabled region

  bool org = false;
  std::optional<std::string> role_name;
  std::optional<std::string> external_id;
  std::vector<std::string> exclude_accounts;
  int max_workers = 5;
  int concurrency = 16;  // (rule, region) tasks at once, over all accounts of an organization scan

  std::string tenant_id = "default";
  std::filesystem::path db_path;
  bool db_path_is_default = false;  // then its folder is created on first use
  std::optional<std::filesystem::path> output;
  std::optional<std::string> s3_bucket;

  bool dry_run = false;
  std::optional<options::CostModelEntries> cost_model;

  std::vector<rules::registry::RulePtr> rules;
  core::Thresholds thresholds;
  std::optional<Timestamp> scan_time;
  std::optional<std::string> exempt_tag;
  double discount_percent = 0.0;
  std::optional<std::filesystem::path> pricing_snapshot;

  std::optional<std::string> cur_database;
  std::optional<std::string> cur_table;
  std::optional<std::string> athena_output;
  bool import_compute_optimizer = false;
  bool import_cost_optimization_hub = false;
  bool ai_narrative = false;  // the envelope's narrative written by a language model (with fallback)
};

// The regions AWS enables in every new account, planned by a dry run asked for every region (it
// cannot list the account's own without credentials).
const std::vector<std::string>& default_enabled_regions();

// Whether AWS offers the region (every partition's public regions at the time of this build). Only
// decides where a scan's own checks go; the account's region list decides what is scanned.
bool is_known_region(const std::string& region);

// Runs the scan (or the dry run) and prints its outcome; returns the exit code. Errors that end the
// scan are thrown (errors::classify turns them into their report).
errors::ExitCode run_scan(const ScanRequest& request, app::Context& context);

}  // namespace drossmark::cli::scan_command
