#pragma once
// AWS-RDS-003: RDS Extended Support Fees.
//
// Reports RDS DB instances whose engine version has entered AWS Extended Support; the primary targets
// are MySQL 5.7 and PostgreSQL 11, in their RDS and Aurora flavours. Which versions are billed, from
// when, and at which year band, comes from the dated table data/rds-extended-support.json; the rates
// per vCPU-hour from the pricing snapshot's rds_extended_support prices of the scanned region.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drossmark/core/detector_core.hpp"
#include "drossmark/pricing/snapshot.hpp"
#include "drossmark/rules/kit/snapshot_prices.hpp"
#include "drossmark/util/time.hpp"

namespace drossmark::rules::modernization::extended_support_database {

using core::ScanOptions;
using core::detector_core::BlastRadiusLevel;
using core::detector_core::Finding;
using core::detector_core::Remediation;

// The Extended Support fee per vCPU per month (about 0.10 dollars per vCPU-hour): the built-in rate
// of years 1 and 2, used when the pricing snapshot has no rate; year 3 is billed at twice it.
inline constexpr double EXTENDED_SUPPORT_PER_VCPU_MONTHLY = 73.0;
inline constexpr double HOURS_PER_MONTH = 730.0;
inline constexpr double FALLBACK_RATE_PER_VCPU_HOUR = 0.10;

// The embedded table of billed versions.
inline constexpr const char* EXTENDED_SUPPORT_TABLE = "data/rds-extended-support.json";

// Where one engine major version stands in Extended Support at a given time.
struct SupportStatus {
  std::string charges_start;             // "2024-03-01"
  bool year3 = false;                    // billed at the year-3 rate
  std::optional<std::string> price_key;  // rds_extended_support key stem in the snapshot ("mysql_5.7")
  bool stand_in_price = false;           // price_key is another engine's price (Aurora at RDS rates)
  std::string upgrade_target;            // "unknown" when the table names none
};

// The status of engine/major_version at time `at`; none when AWS does not bill Extended Support for
// it then (not in the table, or billing has not started). The upgrade target is the table's preferred
// version, passed over for the next one while it is in, or within the table's margin of, Extended
// Support at `at`. The table is read once; a malformed table throws std::runtime_error.
std::optional<SupportStatus> support_status(const std::string& engine, const std::string& major_version,
                                            const Timestamp& at);

// The major version an engine's Extended Support is decided by: "5.7" for MySQL and Aurora MySQL,
// "11" for PostgreSQL and Aurora PostgreSQL; none for any other engine (names compared exactly) or a
// version that does not start with digits.
std::optional<std::string> get_major_version(const std::string& engine, const std::string& version);
// vCPUs of an RDS instance class: the known table, else by size ("<n>xlarge" is 4n, ".large" 2,
// ".xlarge" 4), else 2.
int estimate_vcpus(const std::string& instance_class);
// Whether estimate_vcpus knows the class exactly.
bool is_known_class(const std::string& instance_class);

// Detect RDS instances incurring Extended Support fees.
//
// AWS charges additional per-vCPU fees for engine versions past standard support, about 0.10 dollars
// per vCPU-hour (about 73 dollars per vCPU per month) in years 1 and 2 and twice that in year 3, for
// the primary and for a Multi-AZ standby. Each finding carries that monthly fee as its waste and
// proposes a major version upgrade as advisory text. A DB instance whose tags cannot be read is not
// reported (its exemption is unknown); the failure is recorded with the scan.
class RDSExtendedSupport : public core::detector_core::BaseRule, private kit::SnapshotPrices {
 public:
  // prices: the pricing snapshot to take the rates from; none means the process's shared one.
  explicit RDSExtendedSupport(std::shared_ptr<const pricing::snapshot::SnapshotLoader> prices = nullptr);

  // Reads the scan options exemption_checker and scan_time only; the account id comes from STS.
  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            ScanOptions options) const override;
  // The upgrade plan: advice only, no script or snippet (a major version upgrade cannot be undone).
  Remediation generate_remediation(const Finding& finding) const override;
  // Always HIGH: a major version upgrade cannot be reversed.
  BlastRadiusLevel assess_impact_reach(aws::Session& session, const Json& resource,
                                       const std::string& region) const override;
};

}  // namespace drossmark::rules::modernization::extended_support_database
