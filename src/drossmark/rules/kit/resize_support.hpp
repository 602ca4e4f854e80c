#pragma once
// What the rightsizing and configuration-change rules share: the history a metric window really
// holds, the sizes a family really offers in a region (read from the pricing snapshot), and the
// account check that every changing proposal opens with (or the advice that replaces its commands
// when the finding's account is unknown).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drossmark/core/schemas.hpp"
#include "drossmark/pricing/snapshot.hpp"
#include "drossmark/util/json.hpp"
#include "drossmark/util/time.hpp"

namespace drossmark::rules::kit {

// ---------------------------------------------------------------------------------------------------
// Metric history

// How much of a metric window the datapoints really cover.
struct ObservedHistory {
  long long datapoints = 0;      // datapoints received
  long long expected = 0;        // lookback_days x 24 hourly datapoints
  double coverage_ratio = 0.0;   // datapoints / expected
  double observed_days = 0.0;    // from the oldest datapoint to the scan time, at most lookback_days
  bool sufficient = false;       // coverage_ratio reaches min_coverage
};

// The history behind hourly CloudWatch datapoints (CloudWatch's maps, "Timestamp" as ISO text). A
// datapoint without a readable timestamp still counts as a datapoint; observed_days then comes from
// the readable ones (0 when none is readable).
ObservedHistory observed_history(const Json& datapoints, const Timestamp& scan_time, int lookback_days,
                                 double min_coverage = 0.5);

// ---------------------------------------------------------------------------------------------------
// Instance sizes

// The order of a size within a family: nano < micro < small < medium < large < xlarge < 2xlarge <
// 3xlarge < ... ; none for any other size ("metal", "metal-24xl", "9xlarge" has rank, "LARGE" none).
std::optional<int> size_rank(std::string_view size);

// Whether the size is a bare-metal one ("metal", "metal-24xl", ...): such an instance runs on the whole
// host, so no virtualised size is a like-for-like step down from it.
bool is_metal_size(std::string_view size);

// The sizes of family_prefix ("m4." for EC2, "db.m4." for RDS) that the snapshot prices under
// price_key in region, smallest first by size_rank; sizes without a rank are left out. Empty when the
// snapshot has none or cannot be read.
std::vector<std::string> snapshot_family_sizes(const pricing::snapshot::SnapshotLoader& snapshot,
                                               const std::string& price_key, std::string_view family_prefix,
                                               const std::string& region);

// ---------------------------------------------------------------------------------------------------
// Proposals that change something

// The script with passage placed on the lines right after its first "set -euo pipefail" line.
// std::logic_error when the script has no such line (every changing script of the catalogue has one).
std::string after_strict_mode(const std::string& script, std::string_view passage);

// The remediation with its script, snippet and workflow replaced by kit::unknown_account_advisory
// (the advice stays; safe_to_automate becomes false): what a changing proposal becomes when the
// finding's account is not a 12-digit id, since its script could not check where it runs.
core::schemas::Remediation withhold_commands_for_unknown_account(core::schemas::Remediation remediation,
                                                                 std::string_view rule_id,
                                                                 std::string_view account_id);

// Each line indented by `indent` spaces (empty lines stay empty): a script placed in a YAML block.
std::vector<std::string> indented(const std::vector<std::string>& script_lines, std::size_t indent);

}  // namespace drossmark::rules::kit
