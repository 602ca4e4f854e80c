#pragma once
// Reading and checking the values of command-line options. Every function here throws
// scan::errors::UsageError with a message naming the option and the bad value; nothing reaches AWS.
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "drossmark/core/scan_options.hpp"
#include "drossmark/core/region_codes.hpp"
#include "drossmark/scan/request.hpp"
#include "drossmark/util/json.hpp"
#include "drossmark/util/time.hpp"

namespace drossmark::cli::options {

// Values of repeatable options that also take comma lists ("--region a,b --region c"), split, trimmed,
// empty pieces dropped, first occurrence kept.
std::vector<std::string> split_list(const std::vector<std::string>& raw);

// A region code such as "us-east-1", "eu-central-2", "us-gov-west-1" (form only: whether the account
// knows the region is checked against AWS).
using core::region_codes::is_region_code;

// What --region / --regions asked for.
using scan::RegionChoice;
// "all" must stand alone; every other value must be a region code.
RegionChoice parse_regions(const std::vector<std::string>& raw);

// A 12-digit AWS account id (option named in the message).
std::string check_account_id(const std::string& text, const std::string& option);

// "RULE_ID.NAME=VALUE" into thresholds[RULE_ID][NAME] = VALUE. The rule must be one of known_rules,
// the name one it reads and the value one it accepts (rules/threshold_limits.hpp). A later value for
// the same rule and name wins.
void add_threshold(core::Thresholds& thresholds, const std::string& text,
                   const std::vector<std::string>& known_rules);

// The earliest year a scan time may lie in, and how far past now it may lie.
inline constexpr int EARLIEST_SCAN_YEAR = 2006;
inline constexpr double MAX_SCAN_DAYS_AHEAD = 366;

// ISO 8601 date or date and time; a time without a UTC offset is read as UTC. The result is aware,
// from EARLIEST_SCAN_YEAR up to MAX_SCAN_DAYS_AHEAD days after now.
Timestamp parse_scan_time(const std::string& text, const Timestamp& now);

// One of a fixed set of values, matched without regard to case and returned as the choice spells it;
// anything else is refused with the list of choices.
std::string choose(const std::string& option, const std::string& value,
                   const std::vector<std::string>& choices);

// A percentage in [0, 100).
double check_discount(double percent);

// 1 or more.
int check_max_workers(int workers);
// 1 or more.
int check_concurrency(int tasks);

// An S3 bucket name as S3 accepts it: 3-63 characters of lower-case letters, digits, "." and "-",
// beginning and ending with a letter or digit, not shaped like an IP address.
std::string check_bucket_name(const std::string& name, const std::string& option = "--s3-bucket");

// A tenant id: 1-128 characters, an ASCII letter or digit first, then letters, digits, ".", "_" or
// "-" (it names the tenant's folder in the S3 scan store and its rows in the findings store).
std::string check_tenant_id(const std::string& tenant);

// An "s3://bucket/prefix" location for Athena query results.
std::string check_s3_location(const std::string& location, const std::string& option);

// Rule ids to run, from "--rules A,B --rules C"; each must be in known_rules. Empty: all.
std::vector<std::string> select_rules(const std::vector<std::string>& raw, const std::vector<std::string>& known_rules);

// The dry-run cost model file: a JSON object {"service": {"operation": {"cost_per_request": 0.01,
// "free_tier": 1000}}}. Entries keep only those two members, each a non-negative number
// (free_tier a whole number). Errors name the file and the entry. With known_calls, every service and
// operation must be one of them as the plan spells them ("ce", "get_savings_plans_coverage"): an entry
// in another spelling would price nothing.
using scan::CostModelEntries;
CostModelEntries load_cost_model(const std::filesystem::path& path,
                                 const std::set<std::pair<std::string, std::string>>& known_calls = {});

// The findings database used without --db: $XDG_DATA_HOME/drossmark/findings.db, else
// $HOME/.local/share/drossmark/findings.db. UsageError when neither variable is set.
std::filesystem::path default_db_path();

// The largest cost model read: a few hundred priced operations take some kilobytes.
inline constexpr std::size_t MAX_COST_MODEL_BYTES = std::size_t{1} << 20;

// Reads a whole file the option named, at most max_bytes (read_capped_file); UsageError naming the
// option and the file when it cannot be read, is no file (a device such as /dev/zero) or is larger.
std::string read_file(const std::filesystem::path& path, const std::string& option, std::size_t max_bytes);

}  // namespace drossmark::cli::options
