// The checks a scan makes before its first AWS call (checks.hpp).
#include "drossmark/scan/checks.hpp"

#include <system_error>

#include "drossmark/scan/errors.hpp"
#include "drossmark/scan/output_file.hpp"
#include "drossmark/store/database.hpp"

namespace drossmark::scan::checks {
namespace {
using errors::CliError;
using errors::ExitCode;
using errors::UsageError;
using output_file::writable;

void check_store_path(const ScanRequest& req) {
  const auto& db = req.db_path;
  refuse_unless_store(db, true);
  std::error_code ec;
  std::filesystem::path dir = db.parent_path();
  if (dir.empty()) dir = ".";
  const char* hint = "Name another database with --db PATH.";
  if (std::filesystem::exists(db, ec)) {
    if (!writable(db))
      throw CliError(ExitCode::ERROR, "The findings database " + db.string() + " is read-only", hint);
  } else if (req.db_path_is_default && !std::filesystem::exists(dir, ec)) {
    return;  // the default folder is made on first use (open_store), under the user's data folder
  } else if (!std::filesystem::is_directory(dir, ec)) {
    throw CliError(ExitCode::ERROR,
                   "Cannot open the findings database " + db.string() + ": the folder " + dir.string() +
                       " does not exist",
                   hint);
  }
  if (std::filesystem::is_directory(dir, ec) && !writable(dir))
    throw CliError(ExitCode::ERROR,
                   "Cannot write the findings database " + db.string() + ": the folder " + dir.string() +
                       " is not writable",
                   hint);
}
}  // namespace

void refuse_unless_store(const std::filesystem::path& db_path, bool new_store_allowed) {
  using store::database::StoreFileKind;
  // As an --output is: a symbolic link is never followed (a dangling one would have the store made
  // where its planter chose, a link to an empty file would turn that file into the store), and SQLite
  // would wait on a FIFO for ever and read a device as a database: only a file will do.
  if (const std::string why = output_file::kept_file_refusal(db_path); !why.empty())
    throw CliError(ExitCode::ERROR, "The findings database path " + db_path.string() + " " + why, DB_HINT);
  StoreFileKind kind;
  try {
    kind = store::database::inspect_store_file(db_path);
  } catch (const std::exception& e) {
    throw CliError(ExitCode::ERROR, "Cannot open the findings database " + db_path.string() + ": " + e.what(),
                   DB_HINT);
  }
  switch (kind) {
    case StoreFileKind::Ours:
      return;
    case StoreFileKind::Missing:
    case StoreFileKind::Empty:
      if (new_store_allowed) return;
      throw CliError(ExitCode::ERROR, "No findings database at " + db_path.string(),
                     "Run drossmark scan first, or name the database with --db PATH.");
    case StoreFileKind::Foreign:
      throw CliError(
          ExitCode::ERROR,
          db_path.string() + " is a SQLite database of something else, not a Drossmark findings database",
          "It was left as it is. " + std::string(DB_HINT));
    case StoreFileKind::NotDatabase:
      throw CliError(ExitCode::ERROR,
                     db_path.string() + " is not a Drossmark findings database (not a SQLite file)",
                     "It was left as it is. " + std::string(DB_HINT));
  }
}

void check_writes(const ScanRequest& req) {
  if (req.output && !req.output_to_stdout())
    output_file::check_target(*req.output, "--output", output_file::WriteCheck::folder_and_file);
  check_store_path(req);
}

std::shared_ptr<const pricing::snapshot::SnapshotLoader> load_prices(const ScanRequest& req) {
  if (!req.pricing_snapshot) return nullptr;
  auto prices = std::make_shared<pricing::snapshot::SnapshotLoader>(*req.pricing_snapshot);
  try {
    prices->load();
  } catch (const std::exception& e) {
    throw UsageError(std::string("--pricing-snapshot: ") + e.what());
  }
  pricing::snapshot::set_default_snapshot_path(*req.pricing_snapshot);
  return prices;
}

}  // namespace drossmark::scan::checks
