#include "drossmark/store/database.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <set>
#include <utility>

#include "drossmark/core/failure_verdict.hpp"
#include "drossmark/core/overlap.hpp"
#include "drossmark/util/hash.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::store::database {
using core::schemas::Finding;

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
const char* const kLogger = "drossmark.store.database";

// A finding's money in a total: none when another finding counts the same dollars.
// Each finding's money is rounded to cents before it is summed (SQL function `cents`, registered on
// the connection: core::overlap::in_cents), as every other view sums it.
const std::string kCountedWaste = "CASE WHEN counted_in IS NULL THEN cents(estimated_monthly_waste_usd) END";
// A finding's money after the discount of its scan (none: the estimate), counted once.
const std::string kCountedAfterDiscount = core::overlap::counted_after_discount_sql(
    "(SELECT s.discount_factor FROM scans s WHERE s.scan_id = findings.scan_id)");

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
CREATE INDEX IF NOT EXISTS idx_findings_counted_category ON findings(tenant_id, category, estimated_monthly_waste_usd, counted_in);
CREATE INDEX IF NOT EXISTS idx_findings_counted_confidence ON findings(tenant_id, confidence, estimated_monthly_waste_usd, counted_in);
CREATE INDEX IF NOT EXISTS idx_findings_counted_reach ON findings(tenant_id, impact_reach, estimated_monthly_waste_usd, counted_in);
CREATE INDEX IF NOT EXISTS idx_findings_counted_priority ON findings(tenant_id, priority_label, estimated_monthly_waste_usd, counted_in);
CREATE INDEX IF NOT EXISTS idx_findings_pricing_basis ON findings(tenant_id, pricing_basis);
)SQL";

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

// One prepared statement with bound values (text, integer, real or NULL), read as column-name maps.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql, const std::vector<Json>& values) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK)
      fail(db, "Preparing statement");
    for (std::size_t i = 0; i < values.size(); ++i) bind(static_cast<int>(i + 1), values[i]);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Next row, or nullopt when done.
  std::optional<Json> next() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) fail(db_, "Running statement");
    Json row = Json::object();
    int n = sqlite3_column_count(stmt_);
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(stmt_, i);
      switch (sqlite3_column_type(stmt_, i)) {
        case SQLITE_INTEGER:
          row[name] = static_cast<long long>(sqlite3_column_int64(stmt_, i));
          break;
        case SQLITE_FLOAT:
          row[name] = sqlite3_column_double(stmt_, i);
          break;
        case SQLITE_NULL:
          row[name] = nullptr;
          break;
        default: {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
          row[name] = std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
        }
      }
    }
    return row;
  }

  std::vector<Json> all() {
    std::vector<Json> rows;
    while (auto row = next()) rows.push_back(std::move(*row));
    return rows;
  }

  void run() {
    while (next()) {
    }
  }

 private:
  void bind(int index, const Json& v) {
    int rc;
    if (v.is_null()) {
      rc = sqlite3_bind_null(stmt_, index);
    } else if (v.is_number_integer()) {
      rc = sqlite3_bind_int64(stmt_, index, v.get<long long>());
    } else if (v.is_number()) {
      rc = sqlite3_bind_double(stmt_, index, v.get<double>());
    } else if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      rc = sqlite3_bind_text(stmt_, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    } else if (v.is_boolean()) {
      rc = sqlite3_bind_int(stmt_, index, v.get<bool>() ? 1 : 0);
    } else {
      throw std::invalid_argument("Cannot bind a JSON " + std::string(v.type_name()) + " as a SQL value");
    }
    if (rc != SQLITE_OK) fail(db_, "Binding value");
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

Json opt_num(const std::optional<double>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Runs fn inside BEGIN/COMMIT; any error rolls the whole transaction back and passes on.
// The write lock is taken at BEGIN (IMMEDIATE), so a second writer waits on the busy handler instead
// of failing when it would upgrade a read lock.
template <class Fn>
void in_transaction(sqlite3* db, Fn&& fn) {
  exec(db, "BEGIN IMMEDIATE", "Starting transaction");
  try {
    fn();
    exec(db, "COMMIT", "Committing transaction");
  } catch (...) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// A filter text applies when present and non-empty.
bool applies(const std::optional<std::string>& v) {
  return v && !v->empty();
}

// Rounds a summed amount to cents, keeping an integer total (no amounts at all) as an integer.
Json cents(const Json& v) {
  if (v.is_number_float()) return round_half_even(v.get<double>(), 2);
  if (v.is_number()) return v;
  return 0;
}

Json add_amounts(const Json& a, const Json& b) {
  if (a.is_number_integer() && b.is_number_integer()) return a.get<long long>() + b.get<long long>();
  return a.get<double>() + b.get<double>();
}

std::string group_key(const Json& v, const char* empty_key) {
  if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()))
    return empty_key ? empty_key : "";
  return v.is_string() ? v.get<std::string>() : value_text(v);
}

// Breakdown of one grouped statement. Groups that land on the same key (NULL and "" both become
// "unscored") add up instead of replacing each other.
Json breakdown(const std::vector<Json>& rows, const std::string& column, const char* empty_key,
               bool count_only) {
  Json counts = Json::object();
  Json amounts = Json::object();
  for (const auto& row : rows) {
    std::string key = group_key(row.at(column), empty_key);
    long long count = row.at("count").get<long long>();
    if (counts.contains(key)) {
      counts[key] = counts[key].get<long long>() + count;
      if (!count_only) amounts[key] = add_amounts(amounts[key], row.at("monthly_waste_usd"));
    } else {
      counts[key] = count;
      if (!count_only) amounts[key] = row.at("monthly_waste_usd");
    }
  }
  if (count_only) return counts;
  Json out = Json::object();
  for (auto it = counts.begin(); it != counts.end(); ++it)
    out[it.key()] = Json{{"count", it.value()}, {"monthly_waste_usd", cents(amounts[it.key()])}};
  return out;
}

Json parse_column(const Json& row, const std::string& column, const char* fallback) {
  auto it = row.find(column);
  std::string text = (it == row.end() || it->is_null()) ? fallback : it->get<std::string>();
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& e) {
    throw DatabaseError("Stored " + column + " is not valid JSON: " + e.what());
  }
}

// One INSERT prepared once and run for many rows. Texts are bound without a copy, so each must
// outlive run(); the bindings are cleared after every row so none outlives its text.
class RowInsert {
 public:
  RowInsert(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) fail(db, "Preparing statement");
  }
  ~RowInsert() { sqlite3_finalize(stmt_); }
  RowInsert(const RowInsert&) = delete;
  RowInsert& operator=(const RowInsert&) = delete;

  RowInsert& text(const std::string& v) {
    return check(sqlite3_bind_text(stmt_, next_++, v.data(), static_cast<int>(v.size()), SQLITE_STATIC));
  }
  RowInsert& text(const std::optional<std::string>& v) { return v ? text(*v) : null(); }
  RowInsert& text(const std::string* v) { return v ? text(*v) : null(); }
  RowInsert& real(const std::optional<double>& v) {
    return v ? check(sqlite3_bind_double(stmt_, next_++, *v)) : null();
  }
  RowInsert& integer(long long v) { return check(sqlite3_bind_int64(stmt_, next_++, v)); }
  RowInsert& null() { return check(sqlite3_bind_null(stmt_, next_++)); }

  void run() {
    const int rc = sqlite3_step(stmt_);
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    next_ = 1;
    if (rc != SQLITE_DONE) fail(db_, "Running statement");
  }

 private:
  RowInsert& check(int rc) {
    if (rc != SQLITE_OK) fail(db_, "Binding value");
    return *this;
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int next_ = 1;
};

// Rows whose texts are written at a time, ahead of SQLite: a few megabytes of texts a batch.
constexpr std::size_t kRowBatch = 256;

const char* const kInsertFinding =
    "INSERT INTO findings ( finding_id, scan_id, tenant_id, cloud, account_id, region, resource_id, "
    "resource_type, rule_id, category, confidence, impact_reach, drift_status, ownership_signal, "
    "estimated_monthly_waste_usd, cumulative_waste_usd, adjusted_monthly_waste_usd, pricing_basis, "
    "evidence_json, tags_json, remediation_json, scanned_at, finding_hash, priority_score, "
    "priority_label, counted_in, scan_position ) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The finding that counts this one's money, when another does.
std::optional<std::string> counted_in_of(const Finding& f) {
  if (core::overlap::counts_toward_totals(f)) return std::nullopt;
  const Json& v = f.evidence.at(core::overlap::COUNTED_IN_KEY);
  return v.is_string() ? v.get<std::string>() : json_text(v, JsonStyle::Compact);
}

// The texts of a findings row made from its finding: the JSON columns, written into buffers kept from
// batch to batch (a remediation alone is kilobytes of scripts), the enumerations' texts and the finding
// that counts its money.
struct RowTexts {
  std::string evidence, tags, remediation;
  std::string cloud, category, confidence, impact_reach, ownership;
  std::optional<std::string> counted_in;
};

// The JSON columns are the texts json_text gives the evidence, the tags (in the map's key order) and
// the remediation's to_dict, in JsonStyle::Spaced.
void write_row_texts(RowTexts& texts, const Finding& f) {
  using core::schemas::to_text;
  texts.cloud = to_text(f.cloud);
  texts.category = to_text(f.category);
  texts.confidence = to_text(f.confidence);
  texts.impact_reach = to_text(f.impact_reach);
  texts.ownership = to_text(f.ownership_signal);
  texts.counted_in = counted_in_of(f);
  texts.evidence.clear();
  append_json_text(texts.evidence, f.evidence, JsonStyle::Spaced);
  texts.tags.assign(1, '{');
  for (const auto& [key, value] : f.tags) {
    if (texts.tags.size() > 1) texts.tags += ", ";
    append_json_string(texts.tags, key);
    texts.tags += ": ";
    append_json_string(texts.tags, value);
  }
  texts.tags += '}';
  if (f.remediation) {
    texts.remediation.clear();
    f.remediation->append_json_text(texts.remediation);
  }
}

// One findings row; no commit (store_scan's transaction holds it).
void insert_finding(RowInsert& insert, const RowTexts& texts, const std::string& scan_id, const Finding& f,
                    long long position) {
  insert.text(f.finding_id)
      .text(scan_id)
      .text(f.tenant_id)
      .text(texts.cloud)
      .text(f.account_id)
      .text(f.region)
      .text(f.resource_id)
      .text(f.resource_type)
      .text(f.rule_id)
      .text(texts.category)
      .text(texts.confidence)
      .text(texts.impact_reach)
      .text(f.drift_status)
      .text(texts.ownership)
      .real(f.estimated_monthly_waste_usd)
      .real(f.cumulative_waste_usd)
      .real(f.adjusted_monthly_waste_usd)
      .text(f.pricing_basis)
      .text(texts.evidence)
      .text(texts.tags)
      .text(f.remediation ? &texts.remediation : nullptr)
      .text(f.scanned_at)
      .text(f.finding_hash)
      .real(f.priority_score)
      .text(f.priority_label)
      .text(texts.counted_in)
      .integer(position)
      .run();
}
}  // namespace

std::string file_kind_text(const std::filesystem::path& path) {
  struct stat st {};
  // lstat: a symbolic link is named as such, never judged by what it points to.
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISREG(st.st_mode)) return "a file";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISCHR(st.st_mode)) return "a character device";
  if (S_ISBLK(st.st_mode)) return "a block device";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "not a file";
}

namespace {
[[noreturn]] void refuse_kind(const std::string& path) {
  throw DatabaseError("Opening " + path + ": it is " + file_kind_text(path) + ", not a regular file");
}

// The path SQLite is given: the folder resolved (a linked folder such as a home on another disk is
// fine) and the file's own name kept. With SQLITE_OPEN_NOFOLLOW SQLite then refuses the file when a
// symbolic link has taken its place since we looked, instead of opening what the link points to.
std::string sqlite_path(const std::string& path) {
  const std::filesystem::path p(path);
  std::filesystem::path dir = p.parent_path();
  if (dir.empty()) dir = ".";
  char* resolved = ::realpath(dir.c_str(), nullptr);
  if (!resolved) throw DatabaseError("Opening " + path + ": " + std::strerror(errno));
  std::string out = (std::filesystem::path(resolved) / p.filename()).string();
  std::free(resolved);
  return out;
}

// Whether the file the descriptor holds is still the one at the path (the same inode, not a link).
bool same_file(int fd, const std::string& path) {
  struct stat held {}, now {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &now) == 0 && S_ISREG(now.st_mode) &&
         held.st_dev == now.st_dev && held.st_ino == now.st_ino;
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

// SQLite's handle on the file, or a DatabaseError naming the path.
sqlite3* open_sqlite(const std::string& path, int flags) {
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(sqlite_path(path).c_str(), &handle, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK) {
    const bool link = handle && sqlite3_extended_errcode(handle) == SQLITE_CANTOPEN_SYMLINK;
    std::string msg = link ? "it became a symbolic link while it was being opened"
                           : handle ? sqlite3_errmsg(handle) : "out of memory";
    sqlite3_close_v2(handle);
    throw DatabaseError("Opening " + path + ": " + msg);
  }
  return handle;
}
}  // namespace

StoreFileKind inspect_store_file(const std::filesystem::path& db_path) {
  const std::string path = db_path.string();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return StoreFileKind::Missing;
    throw DatabaseError("Opening " + path + ": " + std::strerror(errno));
  }
  // SQLite would block on a FIFO and read a device: neither is a store. A symbolic link is not
  // followed: whoever planted it chose what it points to.
  if (!S_ISREG(st.st_mode)) refuse_kind(path);
  if (st.st_size == 0) return StoreFileKind::Empty;
  // Read-only: judging a file never changes it, whatever it turns out to be.
  sqlite3* handle = open_sqlite(path, SQLITE_OPEN_READONLY);
  sqlite3_busy_timeout(handle, FindingsStore::BUSY_TIMEOUT_MS);
  std::set<std::string> tables;
  try {
    for (const auto& row : Statement(handle, "SELECT name FROM sqlite_master WHERE type = 'table'", {}).all())
      tables.insert(row.at("name").get<std::string>());
  } catch (const DatabaseError&) {
    const int code = sqlite3_errcode(handle);
    sqlite3_close_v2(handle);
    if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT) return StoreFileKind::NotDatabase;
    throw;
  }
  sqlite3_close_v2(handle);
  if (tables.empty()) return StoreFileKind::Empty;
  if (tables.count("scans") && tables.count("findings")) return StoreFileKind::Ours;
  return StoreFileKind::Foreign;
}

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

std::string FindingsStore::store_scan(const output::manifest::ScanEnvelope& envelope,
                                      const std::vector<ScanFailure>& failures, const ScanRecord& record) {
  // One envelope writes into its own tenant only.
  for (const auto& f : envelope.findings) {
    if (f.tenant_id != envelope.tenant_id) {
      throw std::invalid_argument("Finding " + f.finding_id + " belongs to tenant '" + f.tenant_id +
                                  "', not to the scan's tenant '" + envelope.tenant_id + "'");
    }
  }
  std::lock_guard lock(mu_);
  sqlite3* db = db_locked();
  const std::string scan_id = uuid4();
  Json regions = Json::array();
  for (const auto& r : envelope.regions) regions.push_back(r);

  // What a report of the envelope reads beyond the findings (the rules that ran, the accounts with
  // their names and totals, the narrative), so a report of the stored scan is the envelope's report;
  // the accounts scanned, so listings can tell the scans of several accounts in one store apart.
  Json meta = Json::object();
  if (envelope.rules_run) {
    Json rules = Json::array();
    for (const auto& r : *envelope.rules_run) rules.push_back(r);
    meta["rules_run"] = std::move(rules);
  }
  if (!envelope.account_summaries.empty()) {
    Json summaries = Json::array();
    for (const auto& s : envelope.account_summaries) summaries.push_back(s);
    meta["account_summaries"] = std::move(summaries);
  }
  if (envelope.narrative) meta["narrative"] = *envelope.narrative;
  // What the organization closed to the scan, apart from its failures (kept only when there is some).
  if (!envelope.closed_by_organization.empty()) {
    Json closed = Json::array();
    for (const auto& c : envelope.closed_by_organization) closed.push_back(c);
    meta["closed_by_organization"] = std::move(closed);
  }
  std::vector<std::string> scanned = record.accounts;
  if (scanned.empty()) {
    auto add = [&scanned](const std::string& id) {
      if (!id.empty() && std::find(scanned.begin(), scanned.end(), id) == scanned.end())
        scanned.push_back(id);
    };
    for (const auto& a : envelope.account_summaries)
      if (auto id = json_string(a, "account_id")) add(*id);
    for (const auto& f : envelope.findings) add(f.account_id);
  }
  if (!scanned.empty()) meta["accounts"] = scanned;
  if (record.skipped)
    meta["skipped"] = {{"exempt", record.skipped->exempt}, {"parked", record.skipped->parked}};
  const Json metadata = meta.empty() ? Json(nullptr) : Json(json_text(meta, JsonStyle::Spaced));

  in_transaction(db, [&] {
    Statement(
        db,
        "INSERT INTO scans ( scan_id, tenant_id, provider, regions, scan_profile, scanned_at, manifest_hash, "
        "finding_count, total_monthly_waste_usd, pricing_basis, discount_factor, metadata_json ) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {scan_id, envelope.tenant_id, envelope.provider, json_text(regions, JsonStyle::Spaced),
         envelope.scan_profile, envelope.scanned_at, envelope.integrity_checksum, envelope.finding_count,
         round_half_even(envelope.total_monthly_waste_usd, 2), envelope.pricing_basis,
         opt_num(envelope.discount_factor), metadata})
        .run();
    // Large scans are most of the store's work: one statement serves every row, and the JSON texts of
    // a batch of rows are written on a helper thread while SQLite writes the batch before it. The
    // helper only reads the findings and fills its own buffers; the connection stays on this thread.
    // Where no thread can be started, the batch is written here when it is needed.
    RowInsert insert(db, kInsertFinding);
    const std::vector<Finding>& findings = envelope.findings;
    std::array<std::vector<RowTexts>, 2> batches;
    const auto write_batch = [&](std::size_t which, std::size_t from) {
      return std::async(std::launch::async | std::launch::deferred,
                        [&findings, &batch = batches[which], from] {
                          batch.resize(std::min(kRowBatch, findings.size() - from));
                          for (std::size_t i = 0; i < batch.size(); ++i)
                            write_row_texts(batch[i], findings[from + i]);
                        });
    };
    // Declared after the buffers: leaving early (a failed row), its destructor waits for the helper
    // before the buffers it fills go away.
    std::future<void> next = findings.empty() ? std::future<void>() : write_batch(0, 0);
    for (std::size_t from = 0, which = 0; from < findings.size(); from += kRowBatch, which ^= 1) {
      next.get();  // a failure there is the store's failure: the transaction rolls back
      if (from + kRowBatch < findings.size()) next = write_batch(which ^ 1, from + kRowBatch);
      const std::vector<RowTexts>& batch = batches[which];
      for (std::size_t i = 0; i < batch.size(); ++i)
        insert_finding(insert, batch[i], scan_id, findings[from + i], static_cast<long long>(from + i));
    }
    RowInsert insert_failure(
        db,
        "INSERT INTO scan_failures (scan_id, tenant_id, position, kind, rule_id, region, "
        "account_id, account_name, error, operation, error_code, unjudged) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    long long position = 0;
    for (const auto& failure : failures) {
      insert_failure.text(scan_id)
          .text(envelope.tenant_id)
          .integer(position++)
          .text(failure.kind)
          .text(failure.rule_id)
          .text(failure.region)
          .text(failure.account_id)
          .text(failure.account_name)
          .text(failure.error)
          .text(failure.operation)
          .text(failure.error_code);
      (failure.unjudged ? insert_failure.integer(*failure.unjudged) : insert_failure.null()).run();
    }
  });

  log::get(kLogger)->info(fmt::format("Stored scan {} for tenant {}: {} findings", scan_id,
                                      envelope.tenant_id, envelope.finding_count));
  return scan_id;
}

Finding FindingsStore::row_to_finding(const Json& row) {
  Json evidence = parse_column(row, "evidence_json", "{}");
  Json tags = parse_column(row, "tags_json", "{}");
  Json remediation = nullptr;
  if (auto it = row.find("remediation_json");
      it != row.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    remediation = parse_column(row, "remediation_json", "null");
  Json m = Json::object();
  for (auto it = row.begin(); it != row.end(); ++it) {
    const std::string& k = it.key();
    if (k == "remediation_json" || k == "evidence_json" || k == "tags_json" || k == "scan_id" ||
        k == "scan_position")
      continue;
    m[k] = it.value();
  }
  m["evidence"] = std::move(evidence);
  m["tags"] = std::move(tags);
  m["remediation"] = std::move(remediation);
  return Finding::from_dict(m);
}

namespace {
// " AND ((scan_id = ? AND account_id = ? AND region = ?) OR ...)" for FindingFilter::scan_scopes.
std::string scan_scope_condition(const FindingFilter& f, std::vector<Json>& values) {
  if (!f.scan_scopes) return "";
  if (f.scan_scopes->empty()) return " AND 0";
  std::string sql = " AND (";
  for (std::size_t i = 0; i < f.scan_scopes->size(); ++i) {
    sql += i == 0 ? "" : " OR ";
    sql += "(scan_id = ? AND account_id = ? AND region = ?";
    const auto& scope = (*f.scan_scopes)[i];
    values.insert(values.end(), {scope.scan_id, scope.account_id, scope.region});
    const bool only = !scope.rule_ids.empty();
    const auto& rules = only ? scope.rule_ids : scope.except_rule_ids;
    if (!rules.empty()) {
      sql += only ? " AND rule_id IN (" : " AND rule_id NOT IN (";
      for (std::size_t r = 0; r < rules.size(); ++r) {
        sql += r == 0 ? "?" : ", ?";
        values.push_back(rules[r]);
      }
      sql += ")";
    }
    sql += ")";
  }
  return sql + ")";
}

// " AND NOT ((scan_id = ? AND finding_id = ?) OR ...)" for FindingFilter::left_out.
std::string left_out_condition(const FindingFilter& f, std::vector<Json>& values) {
  if (f.left_out.empty()) return "";
  std::string sql = " AND NOT (";
  for (std::size_t i = 0; i < f.left_out.size(); ++i) {
    sql += i == 0 ? "(scan_id = ? AND finding_id = ?)" : " OR (scan_id = ? AND finding_id = ?)";
    values.insert(values.end(), {f.left_out[i].first, f.left_out[i].second});
  }
  return sql + ")";
}

// The WHERE clause of the finding listings and its bound values, tenant first.
std::string finding_conditions(const std::string& tenant_id, const FindingFilter& f,
                               std::vector<Json>& values) {
  std::string sql = " WHERE tenant_id = ?";
  values.push_back(tenant_id);
  const std::pair<const char*, const std::optional<std::string>*> fields[] = {
      {" AND category = ?", &f.category},
      {" AND confidence = ?", &f.confidence},
      {" AND region = ?", &f.region},
      {" AND rule_id = ?", &f.rule_id},
      {" AND drift_status = ?", &f.drift_status},
      {" AND impact_reach = ?", &f.impact_reach},
      {" AND resource_type = ?", &f.resource_type},
      {" AND scan_id = ?", &f.scan_id},
      {" AND account_id = ?", &f.account_id},
      {" AND priority_label = ?", &f.priority_label},
  };
  for (const auto& [fragment, value] : fields) {
    if (!applies(*value)) continue;
    sql += fragment;
    values.push_back(**value);
  }
  return sql + scan_scope_condition(f, values) + left_out_condition(f, values);
}
}  // namespace

std::vector<Finding> FindingsStore::page_of_findings(const std::string& tenant_id,
                                                     const std::optional<FindingFilter>& filters,
                                                     const char* order_by) {
  const FindingFilter f = filters.value_or(FindingFilter{});
  if (f.limit < 0 || f.offset < 0)
    throw std::invalid_argument(
        fmt::format("limit and offset must not be negative (limit {}, offset {})", f.limit, f.offset));
  std::vector<Json> values;
  std::string sql = "SELECT * FROM findings" + finding_conditions(tenant_id, f, values);
  sql += std::string(" ORDER BY ") + order_by + " LIMIT ? OFFSET ?";
  values.push_back(f.limit);
  values.push_back(f.offset);

  std::lock_guard lock(mu_);
  std::vector<Finding> out;
  for (const auto& row : Statement(db_locked(), sql, values).all()) add_readable_locked(row, out);
  return out;
}

void FindingsStore::add_readable_locked(const Json& row, std::vector<Finding>& out) {
  try {
    out.push_back(row_to_finding(row));
  } catch (const std::exception& e) {
    const auto text = [&row](const char* column) {
      const auto it = row.find(column);
      return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    UnreadableRow unreadable{.finding_id = text("finding_id"), .scan_id = text("scan_id"), .reason = e.what()};
    const bool seen = std::any_of(unreadable_.begin(), unreadable_.end(), [&](const UnreadableRow& r) {
      return r.finding_id == unreadable.finding_id && r.scan_id == unreadable.scan_id;
    });
    if (!seen) unreadable_.push_back(std::move(unreadable));
  }
}

std::vector<FindingsStore::UnreadableRow> FindingsStore::take_unreadable_rows() {
  std::lock_guard lock(mu_);
  return std::exchange(unreadable_, {});
}

std::vector<Finding> FindingsStore::list_findings(const std::string& tenant_id,
                                                  const std::optional<FindingFilter>& filters) {
  // The finding id breaks ties between equal scan times, so pages never overlap or skip rows.
  return page_of_findings(tenant_id, filters, "scanned_at DESC, finding_id ASC");
}

std::vector<Finding> FindingsStore::list_findings_by_rank(const std::string& tenant_id,
                                                          const std::optional<FindingFilter>& filters) {
  // Labels compare as text ("P1" < "P2"), as the findings table ranks them.
  return page_of_findings(tenant_id, filters,
                          "(priority_label IS NULL OR priority_label = '') ASC, priority_label ASC,"
                          " (estimated_monthly_waste_usd IS NULL) ASC, estimated_monthly_waste_usd DESC,"
                          " scanned_at DESC, finding_id ASC");
}

long long FindingsStore::count_findings(const std::string& tenant_id,
                                        const std::optional<FindingFilter>& filters) {
  std::vector<Json> values;
  const std::string sql = "SELECT COUNT(*) AS n FROM findings" +
                          finding_conditions(tenant_id, filters.value_or(FindingFilter{}), values);
  std::lock_guard lock(mu_);
  return Statement(db_locked(), sql, values).all().at(0).at("n").get<long long>();
}

std::vector<std::string> FindingsStore::rule_ids(const std::string& tenant_id) {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& row :
       Statement(db_locked(), "SELECT DISTINCT rule_id FROM findings WHERE tenant_id = ? ORDER BY rule_id",
                 {tenant_id})
           .all())
    out.push_back(row.at("rule_id").get<std::string>());
  return out;
}

std::vector<std::string> FindingsStore::distinct_finding_texts(const std::string& tenant_id,
                                                               const char* column) {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& row : Statement(db_locked(),
                                   std::string("SELECT DISTINCT ") + column +
                                       " AS v FROM findings WHERE tenant_id = ? ORDER BY v",
                                   {tenant_id})
                             .all())
    if (row.at("v").is_string()) out.push_back(row.at("v").get<std::string>());
  return out;
}

std::vector<std::string> FindingsStore::finding_regions(const std::string& tenant_id) {
  return distinct_finding_texts(tenant_id, "region");
}

std::vector<std::string> FindingsStore::resource_types(const std::string& tenant_id) {
  return distinct_finding_texts(tenant_id, "resource_type");
}

std::vector<std::string> FindingsStore::drift_statuses(const std::string& tenant_id) {
  return distinct_finding_texts(tenant_id, "drift_status");
}

std::map<std::string, std::vector<std::string>> FindingsStore::scan_accounts(const std::string& tenant_id) {
  std::lock_guard lock(mu_);
  std::map<std::string, std::vector<std::string>> out;
  std::set<std::string> unrecorded;
  for (const auto& row :
       Statement(db_locked(), "SELECT scan_id, metadata_json FROM scans WHERE tenant_id = ?", {tenant_id})
           .all()) {
    const std::string scan_id = row.at("scan_id").get<std::string>();
    const Json& text = row.at("metadata_json");
    const Json metadata = text.is_string() ? Json::parse(text.get<std::string>(), nullptr, false) : Json();
    const Json* accounts = metadata.is_object() ? json_array(metadata, "accounts") : nullptr;
    auto& list = out[scan_id];
    if (!accounts) {
      unrecorded.insert(scan_id);
      continue;
    }
    for (const auto& a : *accounts)
      if (a.is_string()) list.push_back(a.get<std::string>());
  }
  if (unrecorded.empty()) return out;
  for (const auto& row : Statement(db_locked(),
                                   "SELECT DISTINCT scan_id, account_id FROM findings WHERE tenant_id = ? "
                                   "ORDER BY scan_id, account_id",
                                   {tenant_id})
                             .all()) {
    const std::string scan_id = row.at("scan_id").get<std::string>();
    if (unrecorded.count(scan_id)) out[scan_id].push_back(row.at("account_id").get<std::string>());
  }
  return out;
}

std::vector<ScanScope> FindingsStore::finding_scopes(const std::string& tenant_id) {
  std::lock_guard lock(mu_);
  std::vector<ScanScope> out;
  for (const auto& row :
       Statement(db_locked(),
                 "SELECT DISTINCT scan_id, account_id, region, rule_id FROM findings WHERE tenant_id = ? "
                 "ORDER BY scan_id, account_id, region, rule_id",
                 {tenant_id})
           .all())
    out.push_back({row.at("scan_id").get<std::string>(), row.at("account_id").get<std::string>(),
                   row.at("region").get<std::string>(), {row.at("rule_id").get<std::string>()}});
  return out;
}

namespace {
// The ids of `column` in `table` that begin with the prefix, compared as bytes (no LIKE wildcards).
std::vector<std::string> ids_starting(sqlite3* db, const char* table, const char* column,
                                      const std::string& tenant_id, const std::string& prefix,
                                      std::size_t most) {
  if (prefix.empty()) return {};
  std::vector<std::string> out;
  const std::string sql = std::string("SELECT DISTINCT ") + column + " AS id FROM " + table +
                          " WHERE tenant_id = ? AND substr(" + column + ", 1, ?) = ? ORDER BY id LIMIT ?";
  for (const auto& row :
       Statement(db, sql,
                 {tenant_id, static_cast<long long>(prefix.size()), prefix, static_cast<long long>(most)})
           .all())
    out.push_back(row.at("id").get<std::string>());
  return out;
}
}  // namespace

std::vector<std::string> FindingsStore::scan_ids_starting(const std::string& tenant_id,
                                                          const std::string& prefix, std::size_t most) {
  std::lock_guard lock(mu_);
  return ids_starting(db_locked(), "scans", "scan_id", tenant_id, prefix, most);
}

std::vector<std::string> FindingsStore::finding_ids_starting(const std::string& tenant_id,
                                                             const std::string& prefix, std::size_t most) {
  std::lock_guard lock(mu_);
  return ids_starting(db_locked(), "findings", "finding_id", tenant_id, prefix, most);
}

std::vector<AccountWaste> FindingsStore::waste_by_account(const std::string& tenant_id,
                                                          const std::optional<FindingFilter>& filters) {
  std::vector<Json> values;
  const std::string sql = "SELECT account_id, COUNT(*) AS n, COALESCE(SUM(" + kCountedWaste +
                          "), 0) AS waste FROM findings" +
                          finding_conditions(tenant_id, filters.value_or(FindingFilter{}), values) +
                          " GROUP BY account_id ORDER BY waste DESC, account_id ASC";
  std::lock_guard lock(mu_);
  std::vector<AccountWaste> out;
  for (const auto& row : Statement(db_locked(), sql, values).all())
    out.push_back({.account_id = row.at("account_id").get<std::string>(),
                   .finding_count = row.at("n").get<long long>(),
                   .monthly_waste_usd = round_half_even(row.at("waste").get<double>(), 2)});
  return out;
}

std::optional<Finding> FindingsStore::get_finding(const std::string& tenant_id,
                                                  const std::string& finding_id) {
  std::lock_guard lock(mu_);
  Statement stmt(db_locked(), "SELECT * FROM findings WHERE tenant_id = ? AND finding_id = ?",
                 {tenant_id, finding_id});
  auto row = stmt.next();
  if (!row) return std::nullopt;
  try {
    return row_to_finding(*row);
  } catch (const std::exception& e) {
    // Named: the caller asked for this finding, and the reason alone does not say which row it was.
    throw std::invalid_argument("stored finding " + finding_id + " cannot be read: " + e.what());
  }
}

std::vector<Json> FindingsStore::list_scans(const std::string& tenant_id) {
  std::lock_guard lock(mu_);
  Statement stmt(db_locked(),
                 "SELECT scan_id, tenant_id, provider, regions, scan_profile, scanned_at, manifest_hash, "
                 "finding_count, total_monthly_waste_usd, pricing_basis, discount_factor FROM scans "
                 "WHERE tenant_id = ? ORDER BY scanned_at DESC",
                 {tenant_id});
  std::vector<Json> out;
  for (auto& row : stmt.all()) {
    Json scan = Json::object();
    for (auto it = row.begin(); it != row.end(); ++it) {
      if (it.key() == "regions") {
        scan["regions"] = parse_column(row, "regions", "[]");
      } else if (it.key() == "discount_factor" && it.value().is_null()) {
        continue;
      } else {
        scan[it.key()] = it.value();
      }
    }
    out.push_back(std::move(scan));
  }
  return out;
}

std::vector<ScanFailure> FindingsStore::list_failures(const std::string& tenant_id,
                                                      const std::string& scan_id) {
  std::lock_guard lock(mu_);
  std::vector<ScanFailure> out;
  for (const auto& row :
       Statement(db_locked(),
                 "SELECT kind, rule_id, region, account_id, account_name, error, operation, error_code, "
                 "unjudged FROM scan_failures WHERE tenant_id = ? AND scan_id = ? ORDER BY position",
                 {tenant_id, scan_id})
           .all()) {
    const Json& unjudged = row.at("unjudged");
    out.push_back(
        {.kind = row.at("kind").get<std::string>(),
         .rule_id = row.at("rule_id").get<std::string>(),
         .region = row.at("region").get<std::string>(),
         .account_id = row.at("account_id").get<std::string>(),
         .account_name = row.at("account_name").get<std::string>(),
         .error = row.at("error").get<std::string>(),
         .operation = row.at("operation").get<std::string>(),
         .error_code = row.at("error_code").get<std::string>(),
         .unjudged = unjudged.is_number_integer() ? std::optional(unjudged.get<long long>()) : std::nullopt});
  }
  return out;
}

Json FindingsStore::scan_metadata_locked(const std::string& tenant_id, const std::string& scan_id) {
  const auto rows =
      Statement(db_locked(), "SELECT metadata_json FROM scans WHERE tenant_id = ? AND scan_id = ?",
                {tenant_id, scan_id})
          .all();
  if (rows.empty()) return nullptr;
  // Written only by store_scan; anything else there says nothing about the scan.
  const Json& text = rows.front().at("metadata_json");
  if (!text.is_string()) return nullptr;
  Json metadata = Json::parse(text.get<std::string>(), nullptr, false);
  return metadata.is_object() ? metadata : Json(nullptr);
}

std::optional<core::SkippedResources> FindingsStore::skipped_resources(const std::string& tenant_id,
                                                                       const std::string& scan_id) {
  std::lock_guard lock(mu_);
  const Json metadata = scan_metadata_locked(tenant_id, scan_id);
  const Json* skipped = metadata.is_object() ? json_object(metadata, "skipped") : nullptr;
  if (!skipped) return std::nullopt;
  auto count = [&](const char* key) {
    const Json* v = skipped->contains(key) ? &(*skipped)[key] : nullptr;
    return v && v->is_number_integer() ? v->get<long long>() : 0LL;
  };
  return core::SkippedResources{.exempt = count("exempt"), .parked = count("parked")};
}

std::optional<std::vector<std::string>> FindingsStore::rules_run(const std::string& tenant_id,
                                                                 const std::string& scan_id) {
  std::lock_guard lock(mu_);
  const Json metadata = scan_metadata_locked(tenant_id, scan_id);
  const Json* rules = metadata.is_object() ? json_array(metadata, "rules_run") : nullptr;
  if (!rules) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& r : *rules)
    if (r.is_string()) out.push_back(r.get<std::string>());
  return out;
}

std::map<std::string, std::vector<Json>> FindingsStore::closed_by_organization(const std::string& tenant_id) {
  std::lock_guard lock(mu_);
  std::map<std::string, std::vector<Json>> out;
  for (const auto& row :
       Statement(db_locked(), "SELECT scan_id, metadata_json FROM scans WHERE tenant_id = ?", {tenant_id})
           .all()) {
    const Json& text = row.at("metadata_json");
    const Json metadata = text.is_string() ? Json::parse(text.get<std::string>(), nullptr, false) : Json();
    const Json* closed = metadata.is_object() ? json_array(metadata, "closed_by_organization") : nullptr;
    if (!closed) continue;
    auto& list = out[row.at("scan_id").get<std::string>()];
    for (const auto& c : *closed)
      if (c.is_object()) list.push_back(c);
  }
  return out;
}

std::optional<std::vector<Json>> FindingsStore::account_summaries(const std::string& tenant_id,
                                                                  const std::string& scan_id) {
  std::lock_guard lock(mu_);
  const Json metadata = scan_metadata_locked(tenant_id, scan_id);
  const Json* summaries = metadata.is_object() ? json_array(metadata, "account_summaries") : nullptr;
  if (!summaries) return std::nullopt;
  std::vector<Json> out;
  for (const auto& s : *summaries)
    if (s.is_object()) out.push_back(s);
  return out;
}

std::optional<Json> FindingsStore::narrative(const std::string& tenant_id, const std::string& scan_id) {
  std::lock_guard lock(mu_);
  const Json metadata = scan_metadata_locked(tenant_id, scan_id);
  const Json* narrative = metadata.is_object() ? json_object(metadata, "narrative") : nullptr;
  if (!narrative) return std::nullopt;
  return *narrative;
}

std::vector<Finding> FindingsStore::scan_findings(const std::string& tenant_id, const std::string& scan_id) {
  std::lock_guard lock(mu_);
  std::vector<Finding> out;
  for (const auto& row :
       Statement(db_locked(),
                 "SELECT * FROM findings WHERE tenant_id = ? AND scan_id = ? "
                 "ORDER BY scan_position IS NULL, scan_position, scanned_at DESC, finding_id",
                 {tenant_id, scan_id})
           .all())
    add_readable_locked(row, out);
  return out;
}

std::map<std::string, FailureCounts> FindingsStore::failure_counts(const std::string& tenant_id) {
  std::lock_guard lock(mu_);
  std::map<std::string, FailureCounts> out;
  for (const auto& row :
       Statement(db_locked(),
                 // A read that failed is one failure however many rule runs met it: look-ups are counted
                 // by account, region, operation and error code.
                 "SELECT scan_id, kind, CASE WHEN kind = 'lookup' THEN COUNT(DISTINCT account_id || char(31) || "
                 "region || char(31) || operation || char(31) || error_code) ELSE COUNT(*) END AS n "
                 // What the organization closed whole is kept and told, and is no failure of the scan.
                 "FROM scan_failures WHERE tenant_id = ? AND NOT (kind = 'lookup' AND error_code = ?) "
                 "GROUP BY scan_id, kind",
                 {tenant_id, std::string(core::failure_verdict::CLOSED_BY_ORGANIZATION)})
           .all()) {
    FailureCounts& c = out[row.at("scan_id").get<std::string>()];
    const std::string kind = row.at("kind").get<std::string>();
    const long long n = row.at("n").get<long long>();
    if (kind == "rule")
      c.rules += n;
    else if (kind == "account")
      c.accounts += n;
    else if (kind == "lookup")
      c.lookups += n;
    else if (kind == "region")
      c.regions += n;
    else
      c.imports += n;
  }
  return out;
}

bool FindingsStore::delete_scan(const std::string& tenant_id, const std::string& scan_id) {
  std::lock_guard lock(mu_);
  sqlite3* db = db_locked();
  bool deleted = false;
  in_transaction(db, [&] {
    Statement(db, "DELETE FROM scan_failures WHERE tenant_id = ? AND scan_id = ?", {tenant_id, scan_id})
        .run();
    Statement(db, "DELETE FROM findings WHERE tenant_id = ? AND scan_id = ?", {tenant_id, scan_id}).run();
    Statement(db, "DELETE FROM scans WHERE tenant_id = ? AND scan_id = ?", {tenant_id, scan_id}).run();
    deleted = sqlite3_changes(db) > 0;
  });
  return deleted;
}

std::string FindingsStore::derive_pricing_basis(const std::string& tenant_id) {
  std::lock_guard lock(mu_);
  return derive_pricing_basis_locked(tenant_id);
}

std::string FindingsStore::derive_pricing_basis_locked(const std::string& tenant_id) {
  std::vector<std::string> bases;
  for (const auto& row :
       Statement(db_locked(), "SELECT DISTINCT pricing_basis FROM findings WHERE tenant_id = ?", {tenant_id})
           .all()) {
    const Json& v = row.at("pricing_basis");
    if (!v.is_string() || v.get_ref<const std::string&>().empty()) continue;
    bases.push_back(v.get<std::string>());
  }
  if (bases.empty()) return "on-demand";
  if (bases.size() == 1) return bases.front();
  return "mixed";
}

Json FindingsStore::summarize_waste(const std::string& tenant_id,
                                    const std::optional<FindingFilter>& filters) {
  const FindingFilter f = filters.value_or(FindingFilter{});
  std::string where = "WHERE tenant_id = ?";
  std::vector<Json> values{tenant_id};
  const std::pair<const char*, const std::optional<std::string>*> fields[] = {
      {" AND category = ?", &f.category}, {" AND confidence = ?", &f.confidence},
      {" AND region = ?", &f.region},     {" AND rule_id = ?", &f.rule_id},
      {" AND scan_id = ?", &f.scan_id},   {" AND account_id = ?", &f.account_id},
  };
  for (const auto& [fragment, value] : fields) {
    if (!applies(*value)) continue;
    where += fragment;
    values.push_back(**value);
  }
  where += scan_scope_condition(f, values) + left_out_condition(f, values);

  std::lock_guard lock(mu_);
  sqlite3* db = db_locked();
  auto rows = [&](const std::string& head, const std::string& group) {
    return Statement(db, head + " " + where + (group.empty() ? "" : " " + group), values).all();
  };
  const std::string sum_head =
      ", COUNT(*) as count, COALESCE(SUM(" + kCountedWaste + "), 0) as monthly_waste_usd FROM findings";
  auto totals =
      rows("SELECT COUNT(*) as total_findings, COALESCE(SUM(" + kCountedWaste +
               "), 0) as total_monthly_waste_usd, "
               "COALESCE(SUM(CASE WHEN counted_in IS NULL THEN cents(cumulative_waste_usd) END), 0) as "
               "total_cumulative_waste_usd, "
               // After the discount of each finding's own scan, by the one rule of core::overlap.
               "COALESCE(SUM(" + kCountedAfterDiscount + "), 0) as total_adjusted_monthly_waste_usd FROM findings",
           "");
  auto by_category = rows("SELECT category" + sum_head, "GROUP BY category");
  auto by_confidence = rows("SELECT confidence" + sum_head, "GROUP BY confidence");
  auto by_impact = rows("SELECT impact_reach" + sum_head, "GROUP BY impact_reach");
  auto by_drift = rows("SELECT drift_status, COUNT(*) as count FROM findings", "GROUP BY drift_status");
  auto by_priority = rows("SELECT priority_label" + sum_head, "GROUP BY priority_label");

  const Json& t = totals.at(0);
  Json monthly = cents(t.at("total_monthly_waste_usd"));
  // Yearly figures are twelve times the monthly sums of cents, as the scan's envelope has them.
  const auto annual_of = [](const Json& sum) {
    return sum.is_number_float() ? Json(core::overlap::annual_total(round_half_even(sum.get<double>(), 2)))
                                 : Json(sum.get<long long>() * 12);
  };
  Json annual = annual_of(t.at("total_monthly_waste_usd"));

  Json summary = Json::object();
  summary["tenant_id"] = tenant_id;
  summary["total_findings"] = t.at("total_findings");
  summary["total_monthly_waste_usd"] = monthly;
  summary["total_annual_waste_usd"] = annual;
  summary["total_cumulative_waste_usd"] = cents(t.at("total_cumulative_waste_usd"));
  summary["total_adjusted_monthly_waste_usd"] = cents(t.at("total_adjusted_monthly_waste_usd"));
  summary["total_adjusted_annual_waste_usd"] = annual_of(t.at("total_adjusted_monthly_waste_usd"));
  summary["pricing_basis"] = derive_pricing_basis_locked(tenant_id);
  summary["by_category"] = breakdown(by_category, "category", nullptr, false);
  summary["by_confidence"] = breakdown(by_confidence, "confidence", nullptr, false);
  summary["by_impact_reach"] = breakdown(by_impact, "impact_reach", nullptr, false);
  summary["by_priority"] = breakdown(by_priority, "priority_label", "unscored", false);
  summary["by_drift_status"] = breakdown(by_drift, "drift_status", "none", true);
  summary["pricing_caveat"] = PRICING_CAVEAT;
  return summary;
}

}  // namespace drossmark::store::database
