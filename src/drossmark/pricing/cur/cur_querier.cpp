/*
 * Queries a cost table through Athena and turns the text cells of the answer into monthly amounts
 * per resource, a total spend, or a yes or no on whether the table can be queried. The public
 * lookups build a statement and pass it to execute_query, which starts it, polls until it ends and
 * collects the result pages. Cells are read by position, so the column order of a SELECT and the
 * row indices that read it must change together. execute_query throws on failure, while the
 * lookups log a failed query and return an empty map, 0.0 or false.
 */
#include "drossmark/pricing/cur/cur_querier.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <unordered_set>

#include "aws/pagination.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"
#include "drossmark/util/time.hpp"

namespace drossmark::pricing::cur::cur_querier {
namespace {
const char* const MODULE = "drossmark.pricing.cur.cur_querier";

std::shared_ptr<spdlog::logger> logger() { return log::get(MODULE); }

// Returns a reference into obj, so the caller must keep the answer in a named variable for as long
// as it uses the member.
const Json& member(const Json& obj, const char* key, const char* where) {
  if (!obj.is_object()) throw AthenaResponseError(std::string("Athena ") + where + " answer is not an object");
  auto it = obj.find(key);
  if (it == obj.end())
    throw AthenaResponseError(std::string("Athena ") + where + " answer lacks \"" + key + "\"");
  return *it;
}

std::string text_of(const Json& v, const char* key, const char* where) {
  if (!v.is_string()) throw AthenaResponseError(std::string("Athena ") + where + " \"" + key + "\" is not text");
  return v.get<std::string>();
}

// A cost too large for a double: the row it is in is skipped, not the whole answer.
struct CostOutOfRange : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Athena's text form of a number (12.5, 1.25E-4); a NULL sum ("") is 0.
double cell_number(const std::string& cell) {
  // Surrounding blanks are trimmed, but a cell of blanks alone is an error, unlike the empty cell
  // of a NULL sum.
  std::size_t b = cell.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) {
    if (cell.empty()) return 0.0;
    throw std::invalid_argument("could not convert string to float: '" + cell + "'");
  }
  std::size_t e = cell.find_last_not_of(" \t\r\n");
  std::string t = cell.substr(b, e - b + 1);
  // Checked before strtod, which would also accept "inf", "nan" and hexadecimal and would stop
  // silently at trailing text. Forms such as "5." and ".5" pass.
  static const std::regex number(R"(^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$)");
  if (!std::regex_match(t, number)) throw std::invalid_argument("could not convert string to float: '" + cell + "'");
  const double value = std::strtod(t.c_str(), nullptr);
  // A cost too large for a double is no cost: it would make every total infinite.
  if (!std::isfinite(value)) throw CostOutOfRange("cost out of range: '" + cell + "'");
  return value;
}

// Scales a window's total to an average month: 70.0 over 7 days is 10.0 a day, times
// AVG_DAYS_PER_MONTH. Rounding comes last, so the daily rate keeps its full precision.
// lookback_days must not be 0, which the callers ensure with require_lookback.
double monthly(double total, int lookback_days) {
  return round_half_even(total / lookback_days * AVG_DAYS_PER_MONTH, 2);
}

void require_lookback(int lookback_days) {
  if (lookback_days <= 0)
    throw std::invalid_argument("lookback_days must be a positive number of days, got " +
                                std::to_string(lookback_days));
}

// Both texts must occur: an error about another missing column must not trigger the retry without
// the region.
bool names_missing_region_column(const std::string& text) {
  return text.find("COLUMN_NOT_FOUND") != std::string::npos && text.find("product_region") != std::string::npos;
}
}  // namespace

// The name is put into the SQL text itself, so the pattern admits no quote, blank or semicolon. It
// also allows at most one dot, which quoted_table relies on when it splits at the first one.
void validate_table_name(const std::string& table) {
  static const std::regex plain(R"(^([A-Za-z0-9_]+\.)?[A-Za-z0-9_]+$)");
  if (!std::regex_match(table, plain))
    throw std::invalid_argument("CUR table name must be a plain identifier (letters, digits, \"_\"), optionally "
                                "after one \"database.\" prefix, got \"" + table + "\"");
}

// Each part is quoted by itself: billing.cur becomes "billing"."cur", since quotes around the
// whole would make it one identifier containing a dot.
std::string quoted_table(const std::string& table) {
  auto dot = table.find('.');
  if (dot == std::string::npos) return "\"" + table + "\"";
  return "\"" + table.substr(0, dot) + "\".\"" + table.substr(dot + 1) + "\"";
}

// Writes the ids as SQL string literals, doubling each single quote inside them: a'b and c become
// 'a''b', 'c'. An empty list gives empty text, which is no valid IN list, so get_resource_costs
// returns before it gets here.
std::string build_id_list(const std::vector<std::string>& ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += '\'';
    for (char c : ids[i]) {
      if (c == '\'') out += '\'';
      out += c;
    }
    out += '\'';
  }
  return out;
}

AthenaClient::AthenaClient(aws::Session& session, std::string database, std::string table,
                           std::optional<std::string> output_location, const std::string& region)
    : database_(std::move(database)), table_(std::move(table)), output_location_(std::move(output_location)) {
  // Checks the member because the parameter has been moved from by now; a bad name throws before a
  // client is requested.
  validate_table_name(table_);
  client_ = session.client("athena", region);
}

std::string AthenaClient::build_resource_cost_sql(const std::string& id_list, int lookback_days,
                                                  bool include_region) const {
  const std::string i8(8, ' '), i10(10, ' '), i12(12, ' '), i16(16, ' ');
  std::string sql = "\n";
  sql += i8 + "SELECT\n";
  sql += i12 + "line_item_resource_id,\n";
  sql += i12 + "SUM(line_item_blended_cost) AS blended_total,\n";
  // COALESCE picks the first non-NULL cost line by line, before the sum: a line with a savings
  // plan cost of 3 and one with only a blended cost of 5 give 8.
  sql += i12 + "SUM(COALESCE(\n";
  sql += i16 + "savings_plan_savings_plan_effective_cost,\n";
  sql += i16 + "reservation_effective_cost,\n";
  sql += i16 + "line_item_blended_cost\n";
  sql += i12 + ")) AS amortized_total,\n";
  sql += i12 + "MAX(line_item_usage_type) AS usage_type,\n";
  // The grouping is by resource id alone, so MAX reduces the other columns to one value. A
  // resource with both "OnDemand" and "Reserved" lines reports "Reserved", the later in text
  // order.
  sql += i12 + "MAX(pricing_term) AS pricing_term" + std::string(include_region ? "," : "") + "\n";
  // The region stays the last column, so that leaving it out does not shift the indices of the
  // other five.
  if (include_region) sql += i12 + "MAX(product_region) AS region\n";
  sql += i8 + "FROM " + quoted_table(table_) + "\n";
  sql += i8 + "WHERE line_item_resource_id IN (" + id_list + ")\n";
  sql += i10 + "AND line_item_usage_start_date >= DATE_ADD('day', -" + std::to_string(lookback_days) +
         ", CURRENT_DATE)\n";
  sql += i10 + "AND line_item_line_item_type IN ('Usage', 'SavingsPlanCoveredUsage', 'DiscountedUsage')\n";
  sql += i8 + "GROUP BY line_item_resource_id\n";
  sql += i8;
  return sql;
}

std::string AthenaClient::build_total_spend_sql(int lookback_days) const {
  const std::string i8(8, ' '), i10(10, ' ');
  std::string sql = "\n";
  sql += i8 + "SELECT SUM(line_item_blended_cost) AS total\n";
  sql += i8 + "FROM " + quoted_table(table_) + "\n";
  sql += i8 + "WHERE line_item_usage_start_date >= DATE_ADD('day', -" + std::to_string(lookback_days) +
         ", CURRENT_DATE)\n";
  // Counts tax as well, which the per-resource statement leaves out, so the resource costs need
  // not add up to this total.
  sql += i10 + "AND line_item_line_item_type IN ('Usage', 'SavingsPlanCoveredUsage', 'DiscountedUsage', 'Tax')\n";
  sql += i8;
  return sql;
}

std::string AthenaClient::build_validate_sql() const { return "SELECT 1 FROM " + quoted_table(table_) + " LIMIT 1"; }

Rows AthenaClient::execute_query(const std::string& sql) {
  logger()->debug("Executing Athena query: {}", sql.substr(0, 200));

  Json start = {{"QueryString", sql}, {"QueryExecutionContext", {{"Database", database_}}}};
  if (output_location_ && !output_location_->empty())
    start["ResultConfiguration"] = {{"OutputLocation", *output_location_}};
  Json started = client_->call("StartQueryExecution", start);
  const std::string query_id =
      text_of(member(started, "QueryExecutionId", "StartQueryExecution"), "QueryExecutionId", "StartQueryExecution");

  const Clock& clock = default_clock();
  bool done = false;
  // Any state other than the three end states, such as QUEUED or RUNNING, means another wait. The
  // bound on the polls keeps a stuck query from blocking the caller for ever.
  for (int poll = 0; poll < MAX_POLL_ITERATIONS && !done; ++poll) {
    Json answer = client_->call("GetQueryExecution", {{"QueryExecutionId", query_id}});
    const Json& status = member(member(answer, "QueryExecution", "GetQueryExecution"), "Status", "GetQueryExecution");
    const std::string state = text_of(member(status, "State", "GetQueryExecution"), "State", "GetQueryExecution");
    if (state == "SUCCEEDED") {
      done = true;
    } else if (state == "FAILED" || state == "CANCELLED") {
      std::string reason = "Unknown";
      if (auto r = json_string(status, "StateChangeReason")) reason = *r;
      throw AthenaQueryError("Athena query " + state + ": " + reason);
    } else {
      clock.sleep(POLL_INTERVAL_SECONDS);
    }
  }
  if (!done) {
    // Left running, the query would go on scanning (and billing) the CUR table for nothing.
    try {
      client_->call("StopQueryExecution", {{"QueryExecutionId", query_id}});
    } catch (const std::exception& e) {
      // Only logged, so that the caller still gets the time-out error and not the failure to stop.
      logger()->warn("Could not stop Athena query {} after its time-out: {}", query_id, e.what());
    }
    throw AthenaTimeoutError("Athena query " + query_id + " did not complete within " +
                             std::to_string(MAX_POLL_ITERATIONS * POLL_INTERVAL_SECONDS) + "s");
  }

  std::vector<Json> rows;
  bool first_page = true;
  std::optional<std::string> token;
  aws::PageWalk walk("athena", "GetQueryResults");
  while (true) {
    Json params = {{"QueryExecutionId", query_id}};
    if (token && !token->empty()) params["NextToken"] = *token;
    Json page = client_->call("GetQueryResults", params);
    const Json& page_rows = member(member(page, "ResultSet", "GetQueryResults"), "Rows", "GetQueryResults");
    if (!page_rows.is_array()) throw AthenaResponseError("Athena GetQueryResults \"Rows\" is not a list");
    std::size_t skip = 0;
    // The flag is cleared by the first page that has rows, so an empty page ahead of it does not
    // use up the header skip.
    if (first_page && !page_rows.empty()) {
      skip = 1;  // the column-header row
      first_page = false;
    }
    for (std::size_t i = skip; i < page_rows.size(); ++i) rows.push_back(page_rows[i]);
    token = json_string(page, "NextToken");
    if (!token || token->empty()) break;
    walk.next(*token);
  }

  Rows out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    const Json& data = member(row, "Data", "GetQueryResults");
    std::vector<std::string> cells;
    for (const auto& cell : data) {
      // A NULL cell comes without VarCharValue. It is kept as empty text, since dropping it would
      // shift the columns after it.
      auto v = cell.is_object() ? json_string(cell, "VarCharValue") : std::nullopt;
      cells.push_back(v.value_or(""));
    }
    out.push_back(std::move(cells));
  }
  return out;
}

ResourceCosts AthenaClient::get_resource_costs(const std::vector<std::string>& resource_ids, int lookback_days) {
  require_lookback(lookback_days);
  ResourceCosts result;
  if (resource_ids.empty()) return result;

  // One query per batch of distinct ids: the statement must stay inside Athena's size limit.
  std::vector<std::vector<std::string>> batches;
  // Repeated ids are dropped across all batches, so no resource is queried twice. The first
  // occurrence sets the order.
  std::unordered_set<std::string> seen;
  for (const auto& id : resource_ids) {
    if (!seen.insert(id).second) continue;
    if (batches.empty() || batches.back().size() >= MAX_IDS_PER_QUERY) batches.emplace_back();
    batches.back().push_back(id);
  }

  // Assumes the column exists until a query proves otherwise. The answer is kept in the object, so
  // later batches and calls do not repeat the failing query.
  if (!has_region_) has_region_ = true;
  for (const auto& batch : batches) {
    const std::string id_list = build_id_list(batch);
    Rows rows;
    try {
      try {
        rows = execute_query(build_resource_cost_sql(id_list, lookback_days, *has_region_));
      } catch (const AthenaQueryError& e) {
        // Anything but the missing region column is rethrown to the outer handler, which also
        // catches a failure of the retry below.
        if (!*has_region_ || !names_missing_region_column(e.what())) throw;
        logger()->info("CUR table lacks product_region column, retrying without it");
        has_region_ = false;
        rows = execute_query(build_resource_cost_sql(id_list, lookback_days, false));
      }
    } catch (const std::exception& e) {
      // All or nothing, as for one statement: a partial answer would reprice some findings only.
      logger()->warn("CUR query failed: {}", e.what());
      return {};
    }

    // Worked out after the query, because the retry may just have changed has_region_ and with it
    // the number of columns.
    const std::size_t needed = *has_region_ ? 6 : 5;
    for (const auto& row : rows) {
      if (row.size() < needed) continue;
      double blended = 0.0, amortized = 0.0;
      try {
        // Only an out-of-range cost skips the row; a cell that is no number at all leaves this
        // method as std::invalid_argument.
        blended = cell_number(row[1]);
        amortized = cell_number(row[2]);
      } catch (const CostOutOfRange& e) {
        logger()->warn("Skipping the CUR row of {}: {}", row[0], e.what());
        continue;
      }
      std::string term = row[4].empty() ? "OnDemand" : row[4];
      std::string region = (*has_region_ && row.size() >= 6) ? row[5] : "";
      result[row[0]] = ResourceCost{.resource_id = row[0],
                                    .blended_cost_monthly = monthly(blended, lookback_days),
                                    .amortized_cost_monthly = monthly(amortized, lookback_days),
                                    .usage_type = row[3],
                                    .pricing_term = std::move(term),
                                    .region = std::move(region)};
    }
  }
  logger()->info("CUR lookup: {}/{} resources found", result.size(), resource_ids.size());
  return result;
}

double AthenaClient::get_total_spend(int lookback_days) {
  require_lookback(lookback_days);
  // The look-back check stays outside the try, so a bad argument throws. Inside it every standard
  // exception becomes 0.0, which a caller therefore cannot tell from a window without spend.
  try {
    Rows rows = execute_query(build_total_spend_sql(lookback_days));
    if (rows.empty() || rows.front().empty()) return 0.0;
    return monthly(cell_number(rows.front().front()), lookback_days);
  } catch (const std::exception& e) {
    logger()->warn("CUR total spend query failed: {}", e.what());
    return 0.0;
  }
}

bool AthenaClient::validate_table() {
  try {
    // The rows are ignored: a table without any still counts as valid, since only an exception
    // means failure.
    execute_query(build_validate_sql());
    return true;
  } catch (const std::exception& e) {
    logger()->warn("CUR table validation failed: {}", e.what());
    return false;
  }
}

}  // namespace drossmark::pricing::cur::cur_querier
