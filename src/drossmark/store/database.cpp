// The store's schema and its migrations, opening and closing it (database.hpp).
#include "drossmark/store/database.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "drossmark/core/overlap.hpp"
#include "drossmark/util/log.hpp"

#include "drossmark/store/database_internal.hpp"

namespace drossmark::store::database {
using core::schemas::Finding;
using namespace detail;

const char* const SCHEMA_SQL = R"SQL(
CREATE TABLE IF NOT EXISTS scans (
    scan_id TEXT PRIMARY KEY,
    tenant_id TEXT NOT NULL,
    provider TEXT NOT NULL,
    regions TEXT NOT NULL,
    scan_profile TEXT NOT NULL,
    scanned_at TEXT NOT NULL,
    manifest_hash TEXT NOT NULL,
    finding_count INTEGER NOT NULL DEFAULT 0,
    total_monthly_waste_usd REAL NOT NULL DEFAULT 0.0,
    pricing_basis TEXT NOT NULL DEFAULT 'on-demand',
    discount_factor REAL,
    metadata_json TEXT
);

CREATE INDEX IF NOT EXISTS idx_scans_tenant ON scans(tenant_id);
CREATE INDEX IF NOT EXISTS idx_scans_scanned_at ON scans(tenant_id, scanned_at);

CREATE TABLE IF NOT EXISTS findings (
    finding_id TEXT PRIMARY KEY,
    scan_id TEXT NOT NULL,
    tenant_id TEXT NOT NULL,
    cloud TEXT NOT NULL,
    account_id TEXT NOT NULL,
    region TEXT NOT NULL,
    resource_id TEXT NOT NULL,
    resource_type TEXT NOT NULL,
    rule_id TEXT NOT NULL,
    category TEXT NOT NULL,
    confidence TEXT NOT NULL,
    impact_reach TEXT NOT NULL,
    drift_status TEXT,
    ownership_signal TEXT NOT NULL DEFAULT 'UNKNOWN',
    estimated_monthly_waste_usd REAL,
    cumulative_waste_usd REAL,
    adjusted_monthly_waste_usd REAL,
    pricing_basis TEXT NOT NULL DEFAULT 'on-demand',
    evidence_json TEXT NOT NULL DEFAULT '{}',
    tags_json TEXT NOT NULL DEFAULT '{}',
    remediation_json TEXT,
    scanned_at TEXT NOT NULL,
    finding_hash TEXT NOT NULL,
    FOREIGN KEY (scan_id) REFERENCES scans(scan_id)
);

CREATE INDEX IF NOT EXISTS idx_findings_tenant ON findings(tenant_id);
CREATE INDEX IF NOT EXISTS idx_findings_scan ON findings(scan_id);
CREATE INDEX IF NOT EXISTS idx_findings_category ON findings(tenant_id, category);
CREATE INDEX IF NOT EXISTS idx_findings_confidence ON findings(tenant_id, confidence);
CREATE INDEX IF NOT EXISTS idx_findings_rule ON findings(tenant_id, rule_id);
CREATE INDEX IF NOT EXISTS idx_findings_region ON findings(tenant_id, region);
CREATE INDEX IF NOT EXISTS idx_findings_drift ON findings(tenant_id, drift_status);

CREATE TABLE IF NOT EXISTS scan_failures (
    scan_id TEXT NOT NULL,
    tenant_id TEXT NOT NULL,
    position INTEGER NOT NULL,
    kind TEXT NOT NULL,
    rule_id TEXT NOT NULL DEFAULT '',
    region TEXT NOT NULL DEFAULT '',
    account_id TEXT NOT NULL DEFAULT '',
    account_name TEXT NOT NULL DEFAULT '',
    error TEXT NOT NULL DEFAULT '',
    FOREIGN KEY (scan_id) REFERENCES scans(scan_id)
);

CREATE INDEX IF NOT EXISTS idx_scan_failures_scan ON scan_failures(tenant_id, scan_id);
)SQL";

const char* const PRICING_CAVEAT =
    "Estimates use public on-demand pricing and do not reflect commitment discounts, negotiated rates, "
    "or EDP terms. Actual savings may be lower.";

namespace {
const char* const kMigrations[] = {
    "ALTER TABLE findings ADD COLUMN priority_score REAL",
    "ALTER TABLE findings ADD COLUMN priority_label TEXT",
    // Failed look-ups: rows of older stores read as other kinds with these left empty.
    "ALTER TABLE scan_failures ADD COLUMN operation TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE scan_failures ADD COLUMN error_code TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE scan_failures ADD COLUMN unjudged INTEGER",
    // The finding whose money holds this one's (core::overlap's "counted_in"), so that the totals
    // count shared dollars once; NULL when the finding counts (every row of an older store).
    "ALTER TABLE findings ADD COLUMN counted_in TEXT",
    // Each finding's place in its scan, so a stored scan reads back in the envelope's order. Rows of
    // older stores have none and read back in finding-id order.
    "ALTER TABLE findings ADD COLUMN scan_position INTEGER",
};

// Covering indexes for the waste summary: each of its statements reads one narrow index in group
// order instead of every (large) findings row. A store made before them gets them on its next
// init_db (once; the build reads the table one time per index). They follow the migrations, which
// add priority_label and counted_in. The first indexes lacked counted_in: a store that has them
// trades them for the ones below once; so does a store with the totals index of the version before
// the totals after discount, which read the adjusted column where they now read the pricing basis,
// the rule and the scan's discount.
const char* const kSummaryIndexes = R"SQL(
DROP INDEX IF EXISTS idx_findings_waste_totals;
DROP INDEX IF EXISTS idx_findings_waste_category;
DROP INDEX IF EXISTS idx_findings_waste_confidence;
DROP INDEX IF EXISTS idx_findings_waste_reach;
DROP INDEX IF EXISTS idx_findings_waste_priority;
DROP INDEX IF EXISTS idx_findings_counted_totals;
CREATE INDEX IF NOT EXISTS idx_findings_discounted_totals ON findings(tenant_id, estimated_monthly_waste_usd, cumulative_waste_usd, counted_in, pricing_basis, rule_id, scan_id);
CREATE INDEX IF NOT EXISTS idx_scans_discount ON scans(scan_id, discount_factor);
CREATE INDEX IF NOT EXISTS idx_scans_tenant_discount ON scans(tenant_id, discount_factor, scan_id);
CREATE INDEX IF NOT EXISTS idx_findings_counted_category ON findings(tenant_id, category, estimated_monthly_waste_usd, counted_in);
CREATE INDEX IF NOT EXISTS idx_findings_counted_confidence ON findings(tenant_id, confidence, estimated_monthly_waste_usd, counted_in);
CREATE INDEX IF NOT EXISTS idx_findings_counted_reach ON findings(tenant_id, impact_reach, estimated_monthly_waste_usd, counted_in);
CREATE INDEX IF NOT EXISTS idx_findings_counted_priority ON findings(tenant_id, priority_label, estimated_monthly_waste_usd, counted_in);
CREATE INDEX IF NOT EXISTS idx_findings_pricing_basis ON findings(tenant_id, pricing_basis);
)SQL";
}  // namespace

namespace detail {
[[noreturn]] void fail(sqlite3* db, const std::string& what) {
  throw DatabaseError(what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

void exec(sqlite3* db, const char* sql, const std::string& what) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    throw DatabaseError(what + ": " + msg);
  }
}

// cents(x): a REAL rounded to cents as core::overlap::in_cents rounds it (half to even on the exact
// binary value, which SQLite's own ROUND does not do); an INTEGER or NULL as it is.
void sql_cents(sqlite3_context* context, int, sqlite3_value** argv) {
  switch (sqlite3_value_type(argv[0])) {
    case SQLITE_FLOAT:
      sqlite3_result_double(context, core::overlap::in_cents(sqlite3_value_double(argv[0])));
      return;
    case SQLITE_NULL:
      sqlite3_result_null(context);
      return;
    default:
      sqlite3_result_value(context, argv[0]);
  }
}

void register_cents(sqlite3* handle) {
  if (sqlite3_create_function(handle, "cents", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, sql_cents,
                              nullptr, nullptr) != SQLITE_OK)
    throw DatabaseError(std::string("Registering the cents function: ") + sqlite3_errmsg(handle));
}
}  // namespace detail

FindingsStore::FindingsStore(const std::filesystem::path& db_path) : db_path_(db_path.string()) {}

FindingsStore::~FindingsStore() {
  std::lock_guard lock(mu_);
  if (db_) sqlite3_close_v2(db_);
}

sqlite3* FindingsStore::db_locked() const {
  if (!db_) throw NotInitialisedError();
  return db_;
}

sqlite3* FindingsStore::db() const {
  std::lock_guard lock(mu_);
  return db_locked();
}

void FindingsStore::init_db() {
  std::lock_guard lock(mu_);
  if (!db_) {
    // ":memory:" is SQLite's in-memory database, no file: none is made for it in the working folder.
    sqlite3* handle = nullptr;
    if (db_path_ == ":memory:") {
      if (sqlite3_open_v2(":memory:", &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(handle);
        throw DatabaseError("Opening :memory:: out of memory");
      }
    } else {
      // Opened here first, and made here when new, private (0600): SQLite would create it readable by
      // everyone (and its journals copy the database's mode). O_NOFOLLOW: a symbolic link at the path,
      // dangling or not, is refused rather than followed to a file its planter chose. O_NONBLOCK: a
      // FIFO planted there does not hang the open. What was opened is judged, not what a stat saw.
      const int fd =
          ::open(db_path_.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
      if (fd < 0) {
        if (errno == ELOOP || errno == EISDIR) refuse_kind(db_path_);
        throw DatabaseError("Opening " + db_path_ + ": " + std::strerror(errno));
      }
      struct stat st {};
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        refuse_kind(db_path_);
      }
      try {
        handle = open_sqlite(db_path_, SQLITE_OPEN_READWRITE);
      } catch (...) {
        ::close(fd);
        throw;
      }
      // SQLite opened the path again: it must still be the file we opened and judged.
      const bool same = same_file(fd, db_path_);
      ::close(fd);
      if (!same) {
        sqlite3_close_v2(handle);
        throw DatabaseError("Opening " + db_path_ + ": it was replaced while it was being opened");
      }
    }
    sqlite3_busy_timeout(handle, BUSY_TIMEOUT_MS);
    register_cents(handle);
    db_ = handle;
  }
  in_transaction(db_, [&] {
    exec(db_, SCHEMA_SQL, "Creating schema");
    run_migrations_locked();
    exec(db_, kSummaryIndexes, "Creating the summary indexes");
  });
  log::get(kLogger)->info(fmt::format("FindingsStore initialised at {}", db_path_));
}

void FindingsStore::run_migrations_locked() {
  for (const char* sql : kMigrations) {
    char* err = nullptr;
    if (sqlite3_exec(db_locked(), sql, nullptr, nullptr, &err) == SQLITE_OK) continue;
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    // The column already exists: the migration ran before. Anything else is a real failure.
    if (msg.find("duplicate column name") != std::string::npos) continue;
    throw DatabaseError(std::string("Running migration '") + sql + "': " + msg);
  }
}

void FindingsStore::close() {
  std::lock_guard lock(mu_);
  if (!db_) return;
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

}  // namespace drossmark::store::database
