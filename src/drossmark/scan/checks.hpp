#pragma once
// Everything a scan checks before its first AWS call: that it can write what it will write (the
// envelope file, the findings database) and that the prices it was given load. Nothing about the
// files or the prices should surface only after a long scan.
#include <filesystem>
#include <memory>

#include "drossmark/pricing/snapshot.hpp"
#include "drossmark/scan/request.hpp"

namespace drossmark::scan::checks {

// The hint of every refusal of a findings database path.
inline constexpr const char* DB_HINT =
    "Name the findings database with --db PATH (drossmark scan stores there).";

// Refuses (CliError) a path that is a folder, a file that is not a findings store (a foreign SQLite
// database is never touched), and, unless new_store_allowed, a missing or empty file.
void refuse_unless_store(const std::filesystem::path& db_path, bool new_store_allowed);

// Refuses an --output the scan could not write, and a findings database it could not store in: a
// store of ours (or a new or empty file) that we may write, in a folder we may write (SQLite keeps its
// journal there).
void check_writes(const ScanRequest& request);

// The --pricing-snapshot file loaded and made the process default (rules price through loaders of
// their own); none without one. UsageError when it does not load.
std::shared_ptr<const pricing::snapshot::SnapshotLoader> load_prices(const ScanRequest& request);

}  // namespace drossmark::scan::checks
