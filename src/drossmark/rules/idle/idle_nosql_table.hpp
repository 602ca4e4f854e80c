#pragma once
// AWS-DDB-001: Idle DynamoDB Tables.
//
// Detects DynamoDB tables with no read or write activity over 30 days.
// Covers both provisioned-capacity and on-demand (PAY_PER_REQUEST) billing modes.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drossmark/core/detector_core.hpp"
#include "drossmark/pricing/snapshot.hpp"
#include "drossmark/rules/kit/snapshot_prices.hpp"

namespace drossmark::rules::idle::idle_nosql_table {

using core::ScanOptions;
using core::detector_core::BlastRadiusLevel;
using core::detector_core::Finding;
using core::detector_core::Remediation;

inline constexpr int LOOKBACK_DAYS = 30;
inline constexpr int HOURS_PER_MONTH = 730;
// us-east-1 list prices, used when the pricing snapshot has no price for the scanned region. A read
// capacity unit lists at a fifth of a write capacity unit.
inline constexpr double DDB_RCU_PER_HOUR = 0.00013;
inline constexpr double DDB_WCU_PER_HOUR = 0.00065;
inline constexpr double DDB_STORAGE_PER_GB_MONTH = 0.25;  // per GiB
// The pricing snapshot's key (family "dynamodb") of on-demand backup storage, per GB-month.
inline constexpr const char* BACKUP_PRICE_KEY = "backup_storage_gb_month";
// AWS's limit on an on-demand backup's name.
inline constexpr std::size_t BACKUP_NAME_MAX = 255;

// Unit prices of one region: per capacity-unit-hour and per GiB-month.
struct UnitPrices {
  double rcu_hour = DDB_RCU_PER_HOUR;
  double wcu_hour = DDB_WCU_PER_HOUR;
  double storage_gb_month = DDB_STORAGE_PER_GB_MONTH;
};

// The name of the backup taken before deletion: "<table>-final-backup", the table name cut so that
// the whole stays within BACKUP_NAME_MAX (table and backup names share one character set).
std::string final_backup_name(const std::string& table_name);

// Detect DynamoDB tables with zero read/write activity over 30 days.
//
// Checks CloudWatch ConsumedReadCapacityUnits and ConsumedWriteCapacityUnits (Sum) over a 30-day
// window, and the reads of every global secondary index (a table queried only through an index reads
// 0 at table level). Tables with zero activity are flagged as idle; a table whose description, tags or
// consumption cannot be read is skipped, and the failure recorded with the rule run.
//
// Confidence:
//   HIGH:   zero activity AND untagged owner
//   MEDIUM: zero activity AND tagged owner
// HIGH is lowered to MEDIUM for a table younger than half the window.
class IdleDynamoDBTable : public core::detector_core::BaseRule, private kit::SnapshotPrices {
 public:
  // prices: the pricing snapshot; none means the process's shared loader of the default snapshot.
  explicit IdleDynamoDBTable(std::shared_ptr<const pricing::snapshot::SnapshotLoader> prices = nullptr);

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            ScanOptions options) const override;
  // The advisory (back up first, then delete) and a script that does it in the finding's account only,
  // while the table is still ACTIVE and unused over the 30 days.
  Remediation generate_remediation(const Finding& finding) const override;
  // Always HIGH: tables hold data.
  BlastRadiusLevel assess_impact_reach(aws::Session& session, const Json& resource,
                                       const std::string& region) const override;

  // What deleting the table ends: provisioned capacity (negative counts as 0; the caller adds its
  // global secondary indexes' to the table's) and, in every mode, storage (table and indexes). None
  // when the amount is not above 0.
  static std::optional<double> estimate_monthly_waste(const std::string& billing_mode,
                                                      long long read_capacity_units,
                                                      long long write_capacity_units,
                                                      long long table_size_bytes,
                                                      const UnitPrices& prices = {});
};

}  // namespace drossmark::rules::idle::idle_nosql_table
