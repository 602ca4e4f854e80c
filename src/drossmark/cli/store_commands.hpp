#pragma once
// The commands that read (and prune) the findings store: findings, summary, scans, delete-scan and
// remediate.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drossmark/cli/app.hpp"
#include "drossmark/scan/errors.hpp"
#include "drossmark/store/database.hpp"

namespace drossmark::cli::store_commands {

struct StoreTarget {
  std::filesystem::path db_path;
  std::string tenant_id = "default";
};

// Opens an existing findings database: a path with no file is an error ("run drossmark scan first"),
// never a new empty database; so is a file SQLite cannot open as a findings store.
std::unique_ptr<store::database::FindingsStore> open_existing(const std::filesystem::path& db_path);

// The id a user typed, whole or as its unique beginning, given the ids the store found beginning with
// it (a few at most): none when there is no such id; a UsageError that names them when several begin
// so (`option` names what was typed, "--scan-id"). A beginning shorter than min_prefix characters is
// refused (UsageError) unless it is a whole id: a command that deletes or acts takes no id from a
// character or two, which begin some id in any store of a few hundred.
std::optional<std::string> id_from_prefix(const std::string& typed, const std::vector<std::string>& matches,
                                          const std::string& option, std::size_t min_prefix = 1);

// The shortest beginning of an id that `scans delete` and `remediate` take.
inline constexpr std::size_t MIN_ACTING_PREFIX = 8;

// Which stored scans a query covers.
struct ScanScope {
  std::optional<std::string> scan_id;  // this scan
  bool all_scans = false;              // every stored scan of the tenant; otherwise the latest one
};

struct FindingsQuery {
  StoreTarget target;
  ScanScope scope;
  store::database::FindingFilter filter;  // scan_id is set from scope
  bool json = false;
  // Every failure of the scan instead of its findings (--failures): what the scan's output folds into
  // one line per cause.
  bool failures = false;
};
scan::errors::ExitCode list_findings(const FindingsQuery& query, app::Context& context);
// The line on standard error that says which findings a page shows ("showing findings 21-30 of 150;
// ..."): which rows of the ranked list, of how many. Empty when the page shows every finding.
std::string paging_note(std::size_t shown, long long total, long long offset);

struct SummaryQuery {
  StoreTarget target;
  ScanScope scope;
  store::database::FindingFilter filter;
  bool json = false;
};
scan::errors::ExitCode summary(const SummaryQuery& query, app::Context& context);

scan::errors::ExitCode list_scans(const StoreTarget& target, bool json, app::Context& context);
scan::errors::ExitCode delete_scan(const StoreTarget& target, const std::string& scan_id, app::Context& context);

// The stored finding's remediation (the rule's own when it attached one, else the rule's
// generate_remediation), stamped with the proposal banners, with its plain-language explanation.
scan::errors::ExitCode remediate(const StoreTarget& target, const std::string& finding_id, bool json,
                           app::Context& context);

}  // namespace drossmark::cli::store_commands
