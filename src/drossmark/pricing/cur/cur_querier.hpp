#pragma once
// Athena client for querying CUR (Cost and Usage Report) data.
//
// Read-only: the only write it causes is the query output Athena stores in the result location.
// IAM actions needed: athena:StartQueryExecution, athena:GetQueryExecution, athena:GetQueryResults,
// athena:StopQueryExecution (a query that times out is stopped rather than left running and billing),
// s3:GetObject on the CUR and result buckets, s3:PutObject and s3:GetBucketLocation on the result
// bucket, glue:GetTable and glue:GetDatabase.
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "aws/api.hpp"

namespace drossmark::pricing::cur::cur_querier {

inline constexpr int POLL_INTERVAL_SECONDS = 10;
inline constexpr int MAX_POLL_ITERATIONS = 30;
inline constexpr double AVG_DAYS_PER_MONTH = 30.44;
// Resource ids per cost query, so a statement stays well inside Athena's query-size limit.
inline constexpr std::size_t MAX_IDS_PER_QUERY = 1000;

// The query ended FAILED or CANCELLED: "Athena query FAILED: <reason>".
class AthenaQueryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The query did not end within MAX_POLL_ITERATIONS polls: "Athena query <id> did not complete within 300s".
class AthenaTimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An Athena answer lacks a member that must be there ("QueryExecutionId", "ResultSet", ...).
class AthenaResponseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Actual cost data for a single resource from CUR.
struct ResourceCost {
  std::string resource_id;
  double blended_cost_monthly = 0.0;    // USD per month, rounded to cents
  double amortized_cost_monthly = 0.0;  // USD per month, rounded to cents
  std::string usage_type;               // "" when unknown
  std::string pricing_term;             // "OnDemand" when unknown
  std::string region;                   // "" when unknown or the table lacks product_region
  bool operator==(const ResourceCost&) const = default;
};

using ResourceCosts = std::map<std::string, ResourceCost>;
using Rows = std::vector<std::vector<std::string>>;

// What the CUR enricher needs of a cost source (AthenaClient; tests supply their own).
class CurCostSource {
 public:
  virtual ~CurCostSource() = default;
  virtual ResourceCosts get_resource_costs(const std::vector<std::string>& resource_ids, int lookback_days = 30) = 0;
  virtual double get_total_spend(int lookback_days = 30) = 0;
};

// A table name is accepted only as a plain identifier (letters, digits, "_"), optionally after one
// "database." prefix; anything else throws std::invalid_argument.
void validate_table_name(const std::string& table);
// The table as written into SQL: "table", or "database"."table".
std::string quoted_table(const std::string& table);
// 'id1', 'a''b' — single quotes doubled, joined by ", ".
std::string build_id_list(const std::vector<std::string>& ids);

// Read-only Athena client for CUR queries. One instance belongs to one thread.
class AthenaClient : public CurCostSource {
 public:
  // Makes the Athena client of region from the session (errors propagate). The table name is
  // validated here (std::invalid_argument).
  AthenaClient(aws::Session& session, std::string database, std::string table,
               std::optional<std::string> output_location = std::nullopt, const std::string& region = "us-east-1");

  // Monthly blended and amortized cost per resource id over the last lookback_days days. Ids
  // without CUR rows are absent. A failed query logs "CUR query failed: %s" and gives an empty map.
  // lookback_days must be > 0 (std::invalid_argument otherwise).
  ResourceCosts get_resource_costs(const std::vector<std::string>& resource_ids, int lookback_days = 30) override;
  // Total blended monthly spend of the table (Tax included); 0.0 when unknown or on failure.
  double get_total_spend(int lookback_days = 30) override;
  // Whether the table answers a trivial query.
  bool validate_table();

  // The cost-per-resource statement for a quoted id list.
  std::string build_resource_cost_sql(const std::string& id_list, int lookback_days, bool include_region = true) const;
  std::string build_total_spend_sql(int lookback_days) const;
  std::string build_validate_sql() const;

  // Runs one statement: start, poll (every POLL_INTERVAL_SECONDS, at most MAX_POLL_ITERATIONS
  // times; a query still running then is stopped and AthenaTimeoutError raised), read every result
  // page, drop the header row, flatten cells to text (NULL -> ""). AWS errors propagate unchanged.
  Rows execute_query(const std::string& sql);

  // Whether the table has product_region: none until the first cost query.
  std::optional<bool> has_region() const { return has_region_; }
  const std::string& database() const { return database_; }
  const std::string& table() const { return table_; }

 private:
  std::shared_ptr<aws::Client> client_;
  std::string database_;
  std::string table_;
  std::optional<std::string> output_location_;
  std::optional<bool> has_region_;
};

}  // namespace drossmark::pricing::cur::cur_querier
