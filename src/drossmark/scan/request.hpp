#pragma once
// What a scan is asked to do, once the command line's options are checked: the scan road's input and
// nothing raw (the front end fills it; tests build it directly).
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drossmark/core/scan_options.hpp"
#include "drossmark/rules/registry.hpp"
#include "drossmark/util/json.hpp"
#include "drossmark/util/time.hpp"

namespace drossmark::scan {

// Which regions were asked for.
struct RegionChoice {
  bool all = false;                  // "all": every region enabled for the account
  std::vector<std::string> regions;  // the named regions, in the order given (empty with all)
};

// The dry run's prices per AWS call: (service, operation) -> {"cost_per_request", "free_tier"}.
using CostModelEntries = std::map<std::pair<std::string, std::string>, Json>;

struct ScanRequest {
  std::optional<std::string> profile;
  RegionChoice regions;  // nothing named: the configured region, else every enabled region

  bool org = false;
  std::optional<std::string> role_name;
  std::optional<std::string> external_id;
  std::vector<std::string> exclude_accounts;
  int max_workers = 5;
  int concurrency = 16;  // (rule, region) tasks at once, over all accounts of an organization scan
  double time_limit_hours = core::DEFAULT_TIME_LIMIT_HOURS;  // one account's scan, as ScanOptions

  std::string tenant_id = "default";
  std::filesystem::path db_path;
  bool db_path_is_default = false;  // then its folder is created on first use
  std::optional<std::filesystem::path> output;  // "-": standard output, as the AWS CLI takes it
  bool output_to_stdout() const { return output && *output == "-"; }
  std::optional<std::string> s3_bucket;
  // The account that must own s3_bucket (S3 refuses the store's requests otherwise); none: the scanning
  // account.
  std::optional<std::string> s3_bucket_owner;

  bool dry_run = false;
  std::optional<CostModelEntries> cost_model;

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

// The scan profile recorded in plans and envelopes: the product has one depth of scan.
inline constexpr const char* SCAN_PROFILE = "quick";

}  // namespace drossmark::scan
