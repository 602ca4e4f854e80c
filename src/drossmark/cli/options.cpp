/*
 * Turns the text of command-line options into checked values for the commands. A value that fails
 * its check is refused with a UsageError that says what was wrong, often with a hint, so bad input
 * is caught before it is used; nothing here prints or exits. Options that take lists go through
 * split_list first, and numbers typed as text go through to_number. Checks that depend on the
 * rules get the known rule ids or AWS calls as arguments, so a caller must have gathered those
 * beforehand. The functions share no changing state, and add_threshold alone writes into an object
 * of the caller's.
 */
#include "drossmark/cli/options.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "drossmark/scan/errors.hpp"
#include "drossmark/rules/threshold_limits.hpp"
#include "drossmark/util/file_read.hpp"
#include "drossmark/util/numbers.hpp"
#include "drossmark/util/text.hpp"

namespace drossmark::cli::options {
namespace {
using scan::errors::UsageError;

// Text of nothing but blanks gives "", which callers then treat as no value. Otherwise b and e are
// the first and last characters kept: for "  ab " they are 2 and 3, so two characters are copied.
std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes,
  // hence the cast to unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A whole-text decimal number (no trailing garbage, finite). strtod alone would also read hexadecimal
// ("0x10" as 16), "inf" and "nan".
std::optional<double> to_number(const std::string& text) {
  const std::string t = trim(text);
  static const std::regex decimal(R"(^[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?$)");
  if (t.empty() || !std::regex_match(t, decimal)) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(t.c_str(), &end);
  // The pattern lets through numbers that a double can't hold, such as "1e400"; strtod reports
  // those with ERANGE. The end check also refuses a number read only in part, as "1.5" would be
  // under a locale whose decimal sign is a comma.
  if (end != t.c_str() + t.size() || errno == ERANGE || !std::isfinite(v)) return std::nullopt;
  return v;
}
}  // namespace

// Flattens a repeatable option whose values may also hold commas. Order of first appearance is
// kept, while empty pieces and duplicates are dropped: {"a, b", "b,,c"} gives a, b, c.
std::vector<std::string> split_list(const std::vector<std::string>& raw) {
  std::vector<std::string> out;
  for (const auto& value : raw) {
    std::stringstream in(value);
    std::string piece;
    while (std::getline(in, piece, ',')) {
      piece = trim(piece);
      if (!piece.empty() && std::find(out.begin(), out.end(), piece) == out.end()) out.push_back(piece);
    }
  }
  return out;
}

RegionChoice parse_regions(const std::vector<std::string>& raw) {
  // An empty value is no choice of every region: a script that passed an unset variable gets told.
  for (const auto& value : raw)
    if (split_list({value}).empty())
      throw UsageError(
          "--region: '" + value + "' is not an AWS region code",
          "Region codes look like us-east-1 or eu-central-1; --regions all scans every enabled region.");
  RegionChoice choice;
  const auto values = split_list(raw);
  for (const auto& v : values) {
    // Only this exact spelling means every region; "ALL" goes on to the region code check like any
    // other word.
    if (v == "all") {
      choice.all = true;
    } else if (!is_region_code(v)) {
      throw UsageError("--region: '" + v + "' is not an AWS region code",
                       "Region codes look like us-east-1 or eu-central-1; --regions all scans every enabled region.");
    } else {
      choice.regions.push_back(v);
    }
  }
  // Tested after the loop so that the order doesn't matter: "all,us-east-1" and "us-east-1,all"
  // are both refused, and the message can name every region given.
  if (choice.all && !choice.regions.empty())
    throw UsageError("--region: 'all' cannot be combined with named regions (" +
                     joined_text(choice.regions, ", ") + ")");
  return choice;
}

// Returns the text unchanged, so the check can wrap a value where it is used. Blanks are not
// trimmed first.
std::string check_account_id(const std::string& text, const std::string& option) {
  if (!is_account_id(text))
    throw UsageError(option + ": '" + text + "' is not an AWS account id (12 digits)");
  return text;
}

// Checks run from the form to the rule, the threshold's name, the number and its range, so the
// message names the first thing wrong. The map is written only after all of them pass; setting the
// same threshold again replaces the earlier value.
void add_threshold(core::Thresholds& thresholds, const std::string& text, const std::vector<std::string>& known_rules) {
  namespace limits = rules::threshold_limits;
  const auto eq = text.find('=');
  const auto dot = text.find('.');
  // The first dot must come before the first '=', with text on both sides of it. In
  // "AWS-EC2-001.idle_days=30" the dot is at 11 and the '=' at 21, so the name is the 9 characters
  // from 12. A dot inside the value, as in "=0.5", does no harm, but "RULE=0.5" is refused because
  // its only dot follows the '='.
  if (eq == std::string::npos || dot == std::string::npos || dot > eq || dot == 0 || dot + 1 == eq)
    throw UsageError("--threshold: '" + text + "' is not of the form RULE_ID.NAME=VALUE",
                     "For example --threshold AWS-EC2-001.idle_days=30");
  const std::string rule_id = trim(text.substr(0, dot));
  const std::string name = trim(text.substr(dot + 1, eq - dot - 1));
  const std::string value_text = text.substr(eq + 1);
  if (std::find(known_rules.begin(), known_rules.end(), rule_id) == known_rules.end())
    throw UsageError("--threshold: unknown rule '" + rule_id + "'", "`drossmark scan --help` lists the rules.");
  const auto names = limits::names_of(rule_id);
  // Told apart from a misspelt name below, whose hint lists the names and would have nothing to
  // list here.
  if (names.empty()) throw UsageError("--threshold: rule " + rule_id + " has no threshold to set");
  const auto* limit = limits::find(rule_id, name);
  if (!limit)
    throw UsageError("--threshold: rule " + rule_id + " has no threshold '" + name + "'",
                     "Its thresholds: " + joined_text(names, ", "));
  const auto value = to_number(value_text);
  if (!value)
    throw UsageError("--threshold: value '" + value_text + "' of " + rule_id + "." + name + " is not a number");
  // Refused here rather than by the rule in every region of the scan.
  if (!limits::accepts(*limit, *value))
    throw UsageError("--threshold: " + rule_id + "." + name + " must be " + limit->accepted + ", got " +
                     float_text(*value));
  thresholds[rule_id][name] = *value;
}

// The result is always in UTC: "2025-01-15T10:30:00+02:00" becomes 08:30 UTC. The current time
// comes from the caller, so the upper limit follows the clock it passes in.
Timestamp parse_scan_time(const std::string& text, const Timestamp& now) {
  auto parsed = Timestamp::try_parse_iso(text);
  if (!parsed)
    throw UsageError("--scan-time: '" + text + "' is not an ISO 8601 date or time",
                     "For example 2025-01-15 or 2025-01-15T10:30:00+00:00");
  // A time without an offset is read as UTC: rules compare it with AWS's UTC times.
  const Timestamp scan_time = parsed->aware() ? parsed->to_utc() : parsed->with_offset(0);
  // Ages and accumulated waste grow with the scan time: a far-off one turns every stopped resource
  // into decades of waste, an early one predates every AWS resource.
  const Timestamp earliest = Timestamp::utc(EARLIEST_SCAN_YEAR, 1, 1);
  const Timestamp latest = now.to_utc().plus_days(MAX_SCAN_DAYS_AHEAD);
  const std::string range = "The scan time must lie between " + earliest.date_text() +
                            " and a year from now (" + latest.date_text() + ").";
  // Both limits are themselves accepted, since only times strictly before the first or after the
  // second are refused.
  if (scan_time < earliest)
    throw UsageError(
        "--scan-time: " + scan_time.isoformat() + " is before " + std::to_string(EARLIEST_SCAN_YEAR), range);
  if (scan_time > latest)
    throw UsageError("--scan-time: " + scan_time.isoformat() + " is more than a year ahead", range);
  return scan_time;
}

// Compares without regard to case or surrounding blanks but returns the spelling from choices, so
// callers can compare the result exactly: " JSON " gives "json" if that is how the choice is
// listed.
std::string choose(const std::string& option, const std::string& value,
                   const std::vector<std::string>& choices) {
  const std::string wanted = lower(trim(value));
  for (const auto& c : choices)
    if (lower(c) == wanted) return c;
  throw UsageError(option + ": unknown value '" + value + "'", "Choose from: " + joined_text(choices, ", "));
}

double check_discount(double percent) {
  // NaN is false in both range comparisons and would pass them, so the finite test is needed as
  // well. 0 and 99.9 pass; 100 does not.
  if (!std::isfinite(percent) || percent < 0.0 || percent >= 100.0)
    throw UsageError("--discount: " + float_text(percent) + " is not a percentage from 0 up to (not including) 100");
  return percent;
}

// Zero or a negative count is refused; no upper limit is applied here.
int check_max_workers(int workers) {
  if (workers < 1) throw UsageError("--max-workers: must be 1 or more, got " + std::to_string(workers));
  return workers;
}

int check_concurrency(int tasks) {
  if (tasks < 1) throw UsageError("--concurrency: must be 1 or more, got " + std::to_string(tasks));
  return tasks;
}

std::string check_bucket_name(const std::string& name, const std::string& option) {
  static const std::regex pattern("^[a-z0-9][a-z0-9.-]{1,61}[a-z0-9]$");
  static const std::regex ip("^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$");
  if (!std::regex_match(name, pattern) || std::regex_match(name, ip) || name.find("..") != std::string::npos)
    throw UsageError(option + ": '" + name + "' is not a valid S3 bucket name");
  return name;
}

std::string check_tenant_id(const std::string& tenant) {
  // The required first letter or digit keeps out ".", ".." and names starting with a dash; a slash
  // is not allowed anywhere.
  static const std::regex pattern("^[a-zA-Z0-9][a-zA-Z0-9._-]{0,127}$");
  if (!std::regex_match(tenant, pattern))
    throw UsageError("--tenant: '" + tenant + "' is not a valid tenant id",
                     "1-128 characters: a letter or digit first, then letters, digits, '.', '_' or '-'.");
  return tenant;
}

std::string check_s3_location(const std::string& location, const std::string& option) {
  static const std::regex pattern("^s3://[a-z0-9][a-z0-9.-]{1,61}[a-z0-9](/.*)?$");
  if (!std::regex_match(location, pattern))
    throw UsageError(option + ": '" + location + "' is not an S3 location (s3://bucket/prefix/)");
  return location;
}

// Ids must match a known rule exactly, case included. The result keeps the order given, without
// duplicates.
std::vector<std::string> select_rules(const std::vector<std::string>& raw, const std::vector<std::string>& known_rules) {
  auto ids = split_list(raw);
  for (const auto& id : ids)
    if (std::find(known_rules.begin(), known_rules.end(), id) == known_rules.end())
      throw UsageError("--rules: unknown rule '" + id + "'",
                       "Available rules: " + joined_text(known_rules, ", "));
  return ids;
}

std::string read_file(const std::filesystem::path& path, const std::string& option, std::size_t max_bytes) {
  try {
    return read_capped_file(path, max_bytes);
  } catch (const FileReadError& e) {
    // Turns a failed read into a usage error that names the option and the path, so callers have
    // one kind of error to report.
    throw UsageError(option + ": '" + path.string() + "' " + e.what());
  }
}

namespace {
// "GetSavingsPlansCoverage" -> "get_savings_plans_coverage", "CE" -> "ce".
std::string snake_case(const std::string& name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (std::isupper(c)) {
      // A capital after a lower-case letter or a digit starts a word: "EC2Instance" gives
      // "ec2_instance".
      const bool after_lower = i > 0 && (std::islower(static_cast<unsigned char>(name[i - 1])) ||
                                         std::isdigit(static_cast<unsigned char>(name[i - 1])));
      // Within a run of capitals, the last one starts a word if a lower-case letter follows it. In
      // "DBInstance" that is the I, giving "db_instance" rather than "dbinstance".
      const bool before_lower = i > 0 && i + 1 < name.size() &&
                                std::isupper(static_cast<unsigned char>(name[i - 1])) &&
                                std::islower(static_cast<unsigned char>(name[i + 1]));
      if ((after_lower || before_lower) && !out.empty() && out.back() != '_') out += '_';
      out += static_cast<char>(std::tolower(c));
    } else {
      // A dash or blank becomes the separator itself, and a capital after it adds no second one:
      // "Get-Metric" gives "get_metric".
      out += (c == '-' || c == ' ') ? '_' : static_cast<char>(c);
    }
  }
  return out;
}

// Refuses an entry for a call that no rule makes, because it would have no effect on the estimate.
// An empty known_calls turns the check off. The hint depends on how close the entry came: a known
// call in another spelling, a known service with an unknown operation, or neither.
void check_cost_model_call(const std::string& where, const std::string& service, const std::string& operation,
                           const std::set<std::pair<std::string, std::string>>& known_calls) {
  if (known_calls.empty() || known_calls.count({service, operation})) return;
  const std::pair<std::string, std::string> spelled{lower(service), snake_case(operation)};
  std::string hint;
  // "CloudWatch" with "GetMetricStatistics" lands here if the plan has
  // cloudwatch.get_metric_statistics. The corrected spelling is only suggested, never applied, so
  // the file has to be changed.
  if (known_calls.count(spelled)) {
    hint = "Write it as {\"" + spelled.first + "\": {\"" + spelled.second +
           "\": {...}}}: services and operations are spelled as in the plan, in lower case with words "
           "joined by _.";
  } else {
    std::vector<std::string> operations;
    for (const auto& [s, o] : known_calls)
      if (s == spelled.first) operations.push_back(o);
    hint = operations.empty()
               ? "Services and operations are spelled as in the plan of drossmark scan --dry-run, e.g. "
                 "{\"cloudwatch\": {\"get_metric_statistics\": {\"cost_per_request\": 0.00001}}}."
               : "Operations of " + spelled.first + " the rules call: " + joined_text(operations, ", ") + ".";
  }
  throw UsageError(where + ": no rule calls " + service + "." + operation + ", so it would price nothing",
                   hint);
}
}  // namespace

// The model is returned only once the whole file has passed; the first bad entry throws, so a
// caller never gets part of one.
CostModelEntries load_cost_model(const std::filesystem::path& path,
                                 const std::set<std::pair<std::string, std::string>>& known_calls) {
  const std::string where = "--cost-model " + path.string();
  Json doc;
  try {
    const std::string text = read_file(path, "--cost-model", MAX_COST_MODEL_BYTES);
    // Measured on the raw text, so too deep a document is refused before a tree is built from it.
    if (!json_depth_within(text)) throw UsageError(where + ": nested deeper than any cost model");
    doc = Json::parse(text);
  } catch (const Json::exception& e) {
    // Json::exception, not only parse_error: a number too large for a double ("1e400") is refused
    // by the parser as out_of_range.
    throw UsageError(where + ": not valid JSON (" + e.what() + ")");
  }
  if (!doc.is_object())
    throw UsageError(where + ": expected an object {\"service\": {\"operation\": {\"cost_per_request\": ...}}}");
  CostModelEntries model;
  for (const auto& [service, operations] : doc.items()) {
    if (!operations.is_object()) throw UsageError(where + ": \"" + service + "\" must map operations to entries");
    for (const auto& [operation, entry] : operations.items()) {
      check_cost_model_call(where, service, operation, known_calls);
      const std::string name = service + "." + operation;
      if (!entry.is_object()) throw UsageError(where + ": entry " + name + " must be an object");
      // Filled only with members that passed their check. Both are optional, so an empty entry {}
      // is accepted and stored as an empty object.
      Json clean = Json::object();
      for (const auto& [key, value] : entry.items()) {
        if (key == "cost_per_request") {
          // The type test must come first: reading a string as a double would throw a JSON
          // exception, and this code is outside the try block that turns those into usage errors.
          if (!value.is_number() || value.get<double>() < 0)
            throw UsageError(where + ": " + name + ".cost_per_request must be a number of 0 or more");
        } else if (key == "free_tier") {
          // A number written with a fraction or exponent, such as 100.0 or 1e6, is parsed as
          // floating point and so is refused even though its value is whole.
          if (!value.is_number_integer() || value.get<long long>() < 0)
            throw UsageError(where + ": " + name + ".free_tier must be a whole number of 0 or more");
        } else {
          throw UsageError(where + ": " + name + " has an unknown member \"" + key + "\"",
                           "An entry holds cost_per_request and free_tier.");
        }
        clean[key] = value;
      }
      model[{service, operation}] = std::move(clean);
    }
  }
  return model;
}

// Only works out the path and creates nothing. XDG_DATA_HOME=/data gives
// /data/drossmark/findings.db; if it is unset, empty or relative, HOME=/home/u gives
// /home/u/.local/share/drossmark/findings.db. An empty HOME counts as unset.
std::filesystem::path default_db_path() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // XDG asks that a relative value be ignored.
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute())
    return std::filesystem::path(xdg) / "drossmark" / "findings.db";
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / ".local" / "share" / "drossmark" / "findings.db";
  throw UsageError("no findings database: neither XDG_DATA_HOME nor HOME is set", "Name one with --db PATH.");
}

}  // namespace drossmark::cli::options
