#pragma once
// What the store's files share (database_*.cpp): one prepared statement, transactions, the filters'
// WHERE clauses and the way a file is opened. Not for use outside src/drossmark/store.
#include <sqlite3.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "drossmark/store/database.hpp"
#include "drossmark/util/json.hpp"

namespace drossmark::store::database::detail {

inline constexpr const char* kLogger = "drossmark.store.database";

// A finding's money in a total: none when another finding counts the same dollars.
// Each finding's money is rounded to cents before it is summed (SQL function `cents`, registered on
// the connection: core::overlap::in_cents), as every other view sums it.
inline const std::string kCountedWaste = "CASE WHEN counted_in IS NULL THEN cents(estimated_monthly_waste_usd) END";

[[noreturn]] void fail(sqlite3* db, const std::string& what);
void exec(sqlite3* db, const char* sql, const std::string& what);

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

inline Json opt_num(const std::optional<double>& v) {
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
inline bool applies(const std::optional<std::string>& v) {
  return v && !v->empty();
}

// A stored JSON column read back; a DatabaseError when it is not JSON.
Json parse_column(const Json& row, const std::string& column, const char* fallback);

// " AND ((scan_id = ? AND account_id = ? AND region = ?) OR ...)" for FindingFilter::scan_scopes.
std::string scan_scope_condition(const FindingFilter& f, std::vector<Json>& values);
// " AND NOT ((scan_id, finding_id) ...)" for the rows FindingFilter::left_out names.
std::string left_out_condition(const FindingFilter& f, std::vector<Json>& values);
// The WHERE clause of the finding listings and its bound values, tenant first.
std::string finding_conditions(const std::string& tenant_id, const FindingFilter& f, std::vector<Json>& values);

// Opening a store's file (database_files.cpp).
[[noreturn]] void refuse_kind(const std::string& path);
// Whether the file the descriptor holds is still the one at the path (the same inode, not a link).
bool same_file(int fd, const std::string& path);
// SQLite's handle on the file, or a DatabaseError naming the path.
sqlite3* open_sqlite(const std::string& path, int flags);
// Registers the SQL function cents(x) on the connection (database_schema.cpp).
void register_cents(sqlite3* handle);

}  // namespace drossmark::store::database::detail
