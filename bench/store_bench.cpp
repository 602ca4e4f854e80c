// The findings store beside bare SQLite on the same database files:
//   P4 storing a 100,000-finding scan (store_scan) against one prepared INSERT per table run over the
//      same rows and columns (each finding's place and the finding that counts its money, the scan's
//      metadata), already turned into column values, in one transaction;
//   P4 the waste summary of a tenant with 1,000,000 findings against the raw SQL it is made of.
// Each figure is the best of a few runs, ours and the peer's taking turns on fresh files.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "drossmark/core/overlap.hpp"
#include "drossmark/output/manifest.hpp"
#include "drossmark/store/database.hpp"
#include "drossmark/util/hash.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"
#include "support/figure.hpp"
#include "support/findings.hpp"

namespace {
namespace fs = std::filesystem;
using drossmark::Json;
using drossmark::JsonStyle;
using drossmark::core::schemas::Finding;
using drossmark::output::manifest::ScanEnvelope;
using drossmark::store::database::FindingsStore;

// The two report labels spell these sizes out as text ("100,000 findings", "1,000,000 findings"),
// so changing this count or the number of scans means editing those strings as well.
constexpr std::size_t kStoredFindings = 100'000;
constexpr std::size_t kSummaryScans = 10;  // of kStoredFindings each: 1,000,000 findings
constexpr int kRuns = 3;

// Times everything inside fn on a monotonic clock, so a change of the system time can't distort
// the result. Setup that shouldn't count has to happen before the call.
double seconds_of(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Three codes pass: OK from open, prepare and bind, and ROW or DONE from step. Anything else
// prints SQLite's own message and ends the process with status 2, without returning to main, so
// the temporary directory is not removed.
void check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "store_bench: %s: %s\n", what, sqlite3_errmsg(db));
    std::exit(2);
  }
}

// For statements whose rows don't matter, such as BEGIN and COMMIT. The SQL text doubles as the
// label in the error message.
void exec(sqlite3* db, const char* sql) {
  check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr), sql);
}

// A database file with the store's schema and nothing in it.
void make_empty_store(const fs::path& path) {
  // Removing a file that isn't there is no error, so the first run works like the later ones,
  // which must not start with the rows of the run before.
  fs::remove(path);
  FindingsStore store(path);
  store.init_db();
  // Closed here so that the caller can open the file through its own connection.
  store.close();
}

// Takes the findings by value and moves them on: a temporary costs no copy, while a caller that
// passes a named vector keeps its own to use again.
ScanEnvelope envelope_of(std::vector<Finding> findings, const std::string& scanned_at) {
  return ScanEnvelope(
      {.tenant_id = "acme",
       .provider = "aws",
       .regions = {"us-east-1", "us-west-2", "eu-west-1", "eu-central-1", "ap-southeast-2", "sa-east-1"},
       .scan_profile = "quick",
       .findings = std::move(findings),
       .scanned_at = scanned_at});
}

// ---- storing ---------------------------------------------------------------------------------------

using Value = std::variant<std::monostate, std::string, double, long long>;
using Row = std::vector<Value>;

// An absent value becomes the variant's first alternative, monostate, which bind_row turns into
// SQL NULL. An empty string stays an empty string, and COUNT(column) tells the two apart.
Value text_or_null(const std::optional<std::string>& v) {
  return v ? Value(*v) : Value();
}
Value real_or_null(const std::optional<double>& v) {
  return v ? Value(*v) : Value();
}

// The findings rows exactly as the store writes them, made before the clock starts.
std::vector<Row> finding_rows(const ScanEnvelope& envelope, const std::string& scan_id) {
  using drossmark::core::schemas::to_text;
  std::vector<Row> rows;
  rows.reserve(envelope.findings.size());
  // Numbers the findings from 0 in envelope order. For 100,000 findings the positions add up to
  // 4,999,950,000, a sum stored_shape compares between the two files.
  long long position = 0;
  for (const auto& f : envelope.findings) {
    // Starts as an object so that a finding without tags is written as {} rather than null.
    Json tags = Json::object();
    for (const auto& [k, v] : f.tags) tags[k] = v;
    // Stays NULL for a finding that counts toward the totals. For any other, the evidence must
    // hold the key, since at() doesn't accept a missing one.
    Value counted_in;
    if (!drossmark::core::overlap::counts_toward_totals(f)) {
      const Json& v = f.evidence.at(drossmark::core::overlap::COUNTED_IN_KEY);
      // A string is stored bare, without JSON quotes; any other JSON value is stored as its
      // compact text.
      counted_in = v.is_string() ? v.get<std::string>() : drossmark::json_text(v, JsonStyle::Compact);
    }
    // The 27 values must keep the order of the column list in bare_insert, because binding goes by
    // position alone. counted_in, for example, is element 25 and so fills parameter 26.
    rows.push_back(
        {f.finding_id,
         scan_id,
         f.tenant_id,
         to_text(f.cloud),
         f.account_id,
         f.region,
         f.resource_id,
         f.resource_type,
         f.rule_id,
         to_text(f.category),
         to_text(f.confidence),
         to_text(f.impact_reach),
         text_or_null(f.drift_status),
         to_text(f.ownership_signal),
         real_or_null(f.estimated_monthly_waste_usd),
         real_or_null(f.cumulative_waste_usd),
         real_or_null(f.adjusted_monthly_waste_usd),
         f.pricing_basis,
         drossmark::json_text(f.evidence, JsonStyle::Spaced),
         drossmark::json_text(tags, JsonStyle::Spaced),
         f.remediation ? Value(drossmark::json_text(f.remediation->to_dict(), JsonStyle::Spaced)) : Value(),
         f.scanned_at,
         f.finding_hash,
         real_or_null(f.priority_score),
         text_or_null(f.priority_label),
         counted_in,
         position++});
  }
  return rows;
}

// Binds a whole row by position: element 0 goes to parameter 1, as SQLite counts parameters from
// 1.
void bind_row(sqlite3* db, sqlite3_stmt* stmt, const Row& row) {
  for (std::size_t i = 0; i < row.size(); ++i) {
    const int at = static_cast<int>(i + 1);
    int rc = SQLITE_OK;
    // SQLITE_STATIC makes SQLite keep the pointer instead of copying the text, so the row must
    // outlive the step that follows. Nulls are bound explicitly too: a reset keeps old bindings,
    // and a skipped parameter would repeat the value of the row before.
    if (const auto* s = std::get_if<std::string>(&row[i]))
      rc = sqlite3_bind_text(stmt, at, s->data(), static_cast<int>(s->size()), SQLITE_STATIC);
    else if (const auto* d = std::get_if<double>(&row[i]))
      rc = sqlite3_bind_double(stmt, at, *d);
    else if (const auto* n = std::get_if<long long>(&row[i]))
      rc = sqlite3_bind_int64(stmt, at, *n);
    else
      rc = sqlite3_bind_null(stmt, at);
    check(db, rc, "bind");
  }
}

// What a stored scan holds, in a line: its rows and the sizes and sums of their columns.
std::string stored_shape(const fs::path& path) {
  sqlite3* db = nullptr;
  check(db, sqlite3_open(path.c_str(), &db), "open");
  std::string shape;
  // Both queries are aggregates without GROUP BY, so each gives exactly one row and a single step
  // is enough. The LENGTH sums expose differences in JSON spacing, and the COUNTs of single
  // columns expose a NULL written in place of a value.
  for (const char* sql :
       {"SELECT COUNT(*), SUM(LENGTH(regions)), SUM(LENGTH(metadata_json)), SUM(finding_count), "
        "SUM(total_monthly_waste_usd) FROM scans",
        "SELECT COUNT(*), SUM(LENGTH(evidence_json)), SUM(LENGTH(tags_json)), SUM(LENGTH(remediation_json)), "
        "COUNT(remediation_json), SUM(scan_position), COUNT(counted_in), SUM(estimated_monthly_waste_usd), "
        "COUNT(priority_label), COUNT(drift_status), SUM(LENGTH(finding_hash)) FROM findings"}) {
    sqlite3_stmt* stmt = nullptr;
    check(db, sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), "prepare");
    check(db, sqlite3_step(stmt), "step");
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      // The pointer is null for an SQL NULL, as when SUM meets no values, and a std::string can't
      // be built from that. The text is copied at once because it is only valid until the
      // statement moves on or is finalized.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      shape += std::string(text ? text : "NULL") + " ";
    }
    // sqlite3_close refuses to close a connection that still has unfinalized statements.
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return shape;
}

// The peer: the scan row and the findings rows through bare SQLite, one transaction.
void bare_insert(const fs::path& path, const Row& scan_row, const std::vector<Row>& rows) {
  sqlite3* db = nullptr;
  check(db, sqlite3_open(path.c_str(), &db), "open");
  // Takes the write lock at once and puts all the inserts into one transaction. Without it each
  // INSERT would commit on its own, and the commits would dominate the time.
  exec(db, "BEGIN IMMEDIATE");
  sqlite3_stmt* scan = nullptr;
  check(db,
        sqlite3_prepare_v2(
            db,
            "INSERT INTO scans ( scan_id, tenant_id, provider, regions, scan_profile, scanned_at, "
            "manifest_hash, finding_count, total_monthly_waste_usd, pricing_basis, "
            "discount_factor, metadata_json ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            -1, &scan, nullptr),
        "prepare");
  // The 12 values of scan_row follow the 12 columns named above, in the same order.
  bind_row(db, scan, scan_row);
  check(db, sqlite3_step(scan), "insert scan");
  sqlite3_finalize(scan);
  // Prepared once and reused for every finding, so the SQL is parsed a single time.
  sqlite3_stmt* insert = nullptr;
  check(db,
        sqlite3_prepare_v2(
            db,
            "INSERT INTO findings ( finding_id, scan_id, tenant_id, cloud, account_id, region, "
            "resource_id, resource_type, rule_id, category, confidence, impact_reach, "
            "drift_status, ownership_signal, estimated_monthly_waste_usd, cumulative_waste_usd, "
            "adjusted_monthly_waste_usd, pricing_basis, evidence_json, tags_json, "
            "remediation_json, scanned_at, finding_hash, priority_score, priority_label, "
            "counted_in, scan_position ) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            -1, &insert, nullptr),
        "prepare");
  for (const auto& row : rows) {
    bind_row(db, insert, row);
    check(db, sqlite3_step(insert), "insert finding");
    // Needed before the next bind_row, as SQLite rejects binding to a statement that has been
    // stepped and not reset.
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  // The commit belongs to the timed work, since this is where the transaction is made durable.
  exec(db, "COMMIT");
  sqlite3_close(db);
}

void store_figure(const fs::path& dir) {
  const ScanEnvelope envelope =
      envelope_of(drossmark::bench::synthetic_findings(kStoredFindings, "acme"), "2025-01-15T10:30:00+00:00");
  // Ties the peer's scan row to its findings rows. store_scan isn't given this id, which is why
  // stored_shape leaves scan ids out.
  const std::string scan_id = drossmark::uuid4();
  Json regions = Json::array();
  for (const auto& r : envelope.regions) regions.push_back(r);
  // The scan's metadata as the store writes it for this envelope: the accounts of its findings.
  Json accounts = Json::array();
  // Keeps each account once, in order of first appearance: a, b, a gives [a, b]. A repeated or
  // missing account would change the length of metadata_json and fail the comparison below.
  for (const auto& f : envelope.findings)
    if (std::find(accounts.begin(), accounts.end(), f.account_id) == accounts.end())
      accounts.push_back(f.account_id);
  const Json metadata = {{"accounts", accounts}};
  // In the column order of the INSERT INTO scans statement; the empty Value leaves discount_factor
  // NULL.
  const Row scan_row = {scan_id,
                        envelope.tenant_id,
                        envelope.provider,
                        drossmark::json_text(regions, JsonStyle::Spaced),
                        envelope.scan_profile,
                        envelope.scanned_at,
                        envelope.integrity_checksum,
                        envelope.finding_count,
                        drossmark::round_half_even(envelope.total_monthly_waste_usd, 2),
                        envelope.pricing_basis,
                        Value(),
                        drossmark::json_text(metadata, JsonStyle::Spaced)};
  // Turned into column values outside the clock, so the peer's time holds no JSON formatting.
  const std::vector<Row> rows = finding_rows(envelope, scan_id);

  const fs::path ours_db = dir / "ours.db", peer_db = dir / "peer.db";
  // Larger than any real run time, so the first run always replaces it.
  double ours = 1e300, peer = 1e300;
  for (int run = 0; run < kRuns; ++run) {
    make_empty_store(peer_db);
    peer = std::min(peer, seconds_of([&] { bare_insert(peer_db, scan_row, rows); }));
    make_empty_store(ours_db);
    FindingsStore store(ours_db);
    store.init_db();
    // Only this call is timed; opening the store and init_db are done before the clock starts.
    ours = std::min(ours, seconds_of([&] { store.store_scan(envelope); }));
    // The file must be closed before the next run deletes it and before stored_shape reads it.
    store.close();
  }
  // A true peer writes what the store writes: the same rows, columns and bytes (the scan ids aside).
  if (stored_shape(ours_db) != stored_shape(peer_db)) {
    std::fprintf(stderr, "store_bench: the bare insert wrote other rows than store_scan:\n  %s\n  %s\n",
                 stored_shape(ours_db).c_str(), stored_shape(peer_db).c_str());
    std::exit(2);
  }
  fs::remove(ours_db);
  fs::remove(peer_db);
  drossmark::bench::report({.id = "P4",
                            .what = "store_scan, 100,000 findings (one transaction)",
                            .ours_label = "store_scan",
                            .ours = ours,
                            .peer_label = "bare SQLite insert",
                            .peer = peer,
                            .limit = 1.1});
}

// ---- summarising -----------------------------------------------------------------------------------

// The raw statements of a tenant's summary, stepped through bare SQLite; returns a checksum of the
// values read so that nothing is optimised away.
double raw_summary(sqlite3* db, const std::vector<std::string>& statements, const std::string& tenant) {
  double seen = 0;
  for (const auto& sql : statements) {
    sqlite3_stmt* stmt = nullptr;
    check(db, sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), "prepare");
    // Each statement has a single parameter, the tenant. The string belongs to the caller and
    // outlives the statement, so no copy is needed.
    sqlite3_bind_text(stmt, 1, tenant.data(), static_cast<int>(tenant.size()), SQLITE_STATIC);
    // Kept outside the loop so the check after it can tell a normal end (DONE) from an error that
    // stopped the reading early.
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
      for (int i = 0; i < sqlite3_column_count(stmt); ++i)
        if (sqlite3_column_type(stmt, i) != SQLITE_TEXT) seen += sqlite3_column_double(stmt, i);
    check(db, rc, "step");
    sqlite3_finalize(stmt);
  }
  return seen;
}

void summary_figure(const fs::path& dir) {
  const fs::path path = dir / "summary.db";
  make_empty_store(path);
  {
    FindingsStore store(path);
    store.init_db();
    // Generated once and changed in place for each scan, so the cost of making the findings is
    // paid once.
    std::vector<Finding> findings = drossmark::bench::synthetic_findings(kStoredFindings, "acme");
    for (std::size_t scan = 0; scan < kSummaryScans; ++scan) {
      // The same resources scan after scan, as a tenant's history holds them: new finding ids.
      for (auto& f : findings) {
        f.finding_id = Finding::new_finding_id();
        // The day is simply 10 plus the scan number: ten scans run from 2025-01-10 to 2025-01-19.
        // From scan 22 on, the day would pass the end of January.
        f.scanned_at = "2025-01-" + std::to_string(10 + scan) + "T10:30:00+00:00";
      }
      // Passes a copy of the findings, because the next scan needs the vector again.
      store.store_scan(envelope_of(findings, findings.front().scanned_at));
    }
    // Another tenant shares the file; the summary must not read its rows.
    store.store_scan(ScanEnvelope({.tenant_id = "zeta",
                                   .provider = "aws",
                                   .regions = {"us-east-1"},
                                   .scan_profile = "quick",
                                   .findings = drossmark::bench::synthetic_findings(20'000, "zeta")}));
    store.close();
  }

  const std::string where = " WHERE tenant_id = ?";
  // A fragment that starts after the grouping column and ends at the table name, so a column must
  // come before it and the WHERE clause after it. COALESCE gives 0 for a group whose amounts are
  // all NULL.
  const std::string sums =
      ", COUNT(*) as count, COALESCE(SUM(estimated_monthly_waste_usd), 0) as monthly_waste_usd FROM findings";
  const std::vector<std::string> statements = {
      "SELECT COUNT(*) as total_findings, COALESCE(SUM(estimated_monthly_waste_usd), 0) as "
      "total_monthly_waste_usd, COALESCE(SUM(cumulative_waste_usd), 0) as total_cumulative_waste_usd, "
      "COALESCE(SUM(adjusted_monthly_waste_usd), 0) as total_adjusted_monthly_waste_usd FROM findings" +
          where,
      "SELECT category" + sums + where + " GROUP BY category",
      "SELECT confidence" + sums + where + " GROUP BY confidence",
      "SELECT impact_reach" + sums + where + " GROUP BY impact_reach",
      "SELECT drift_status, COUNT(*) as count FROM findings" + where + " GROUP BY drift_status",
      "SELECT priority_label" + sums + where + " GROUP BY priority_label",
      "SELECT DISTINCT pricing_basis FROM findings" + where,
  };

  FindingsStore store(path);
  store.init_db();
  sqlite3* raw = nullptr;
  check(raw, sqlite3_open(path.c_str(), &raw), "open");
  double ours = 1e300, peer = 1e300;
  // Collects the checksums of the raw runs; the check after the loop uses it, so the reads can't
  // be dropped as unused.
  double sink = 0;
  Json summary;
  for (int run = 0; run < kRuns + 1; ++run) {  // the first run of each only warms the page cache
    const double p = seconds_of([&] { sink += raw_summary(raw, statements, "acme"); });
    const double o = seconds_of([&] { summary = store.summarize_waste("acme"); });
    // Skips only the timing: both sides have already run once by now. With kRuns at 3, four rounds
    // run and three count.
    if (run == 0) continue;
    peer = std::min(peer, p);
    ours = std::min(ours, o);
  }
  sqlite3_close(raw);
  store.close();
  // The expected count is 100,000 × 10 = 1,000,000. If the other tenant's 20,000 rows were read as
  // well, it would be 1,020,000 and the benchmark would stop here instead of reporting a time.
  if (summary.at("total_findings") != static_cast<long long>(kStoredFindings * kSummaryScans) || sink == 0) {
    std::fprintf(stderr, "store_bench: the summary read %s findings\n",
                 summary.at("total_findings").dump().c_str());
    std::exit(2);
  }
  fs::remove(path);
  drossmark::bench::report({.id = "P4",
                            .what = "summarize_waste, 1,000,000 findings",
                            .ours_label = "summarize_waste",
                            .ours = ours,
                            .peer_label = "raw SQL",
                            .peer = peer,
                            .limit = 2.0});
}
}  // namespace

int main() {
  // The process id in the name keeps benchmarks running at the same time out of each other's
  // files.
  const fs::path dir = fs::temp_directory_path() / ("drossmark-store-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  store_figure(dir);
  summary_figure(dir);
  fs::remove_all(dir);
  return 0;
}
