#pragma once
// AWS-DDB-001: Idle DynamoDB Tables.
//
// Detects DynamoDB tables with no read or write activity over 30 days.
// Covers both provisioned-capacity and on-demand (PAY_PER_REQUEST) billing modes.
#include <optional>
#include <string>
#include <vector>

#include "drossmark/core/detector_core.hpp"

namespace drossmark::rules::idle::idle_nosql_table {

using core::ScanOptions;
using core::detector_core::BlastRadiusLevel;
using core::detector_core::Finding;
using core::detector_core::Remediation;

inline constexpr int LOOKBACK_DAYS = 30;
inline constexpr int HOURS_PER_MONTH = 730;
inline constexpr double DDB_RCU_PER_HOUR = 0.00065;
inline constexpr double DDB_WCU_PER_HOUR = 0.00065;
inline constexpr double DDB_STORAGE_PER_GB_MONTH = 0.25;  // per GiB

// Detect DynamoDB tables with zero read/write activity over 30 days.
//
// Checks CloudWatch ConsumedReadCapacityUnits and ConsumedWriteCapacityUnits (Sum) over a 30-day
// window. Tables with zero activity are flagged as idle; a table whose consumption cannot be read is
// skipped with a warning.
//
// Confidence:
//   HIGH:   zero activity AND untagged owner
//   MEDIUM: zero activity AND tagged owner
// HIGH is lowered to MEDIUM for a table younger than half the window.
class IdleDynamoDBTable : public core::detector_core::BaseRule {
 public:
  IdleDynamoDBTable();

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            ScanOptions options) const override;
  // Advisory only: back up first, then delete.
  Remediation generate_remediation(const Finding& finding) const override;
  // Always HIGH: tables hold data.
  BlastRadiusLevel assess_impact_reach(aws::Session& session, const Json& resource,
                                       const std::string& region) const override;

  // Provisioned tables: capacity (negative counts as 0); every other mode: storage. None when the
  // amount is not above 0.
  static std::optional<double> estimate_monthly_waste(const std::string& billing_mode,
                                                      long long read_capacity_units,
                                                      long long write_capacity_units,
                                                      long long table_size_bytes);
};

}  // namespace drossmark::rules::idle::idle_nosql_table
