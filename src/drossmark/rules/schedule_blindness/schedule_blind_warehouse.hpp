#pragma once
// AWS-RS-001: Redshift Clusters Without Pause/Resume Schedule.
//
// Redshift clusters incur compute costs even when idle; pausing them during known off-hours (nights,
// weekends) can save up to 50% of the monthly cost.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drossmark/core/detector_core.hpp"
#include "drossmark/rules/kit/snapshot_prices.hpp"

namespace drossmark::pricing::snapshot {
class SnapshotLoader;
}

namespace drossmark::rules::schedule_blindness::schedule_blind_warehouse {

using core::ScanOptions;
using core::detector_core::BlastRadiusLevel;
using core::detector_core::Finding;
using core::detector_core::Remediation;

inline constexpr double HOURS_PER_MONTH = 730.0;
inline constexpr double PAUSABLE_FRACTION = 0.5;
inline constexpr double HOURLY_PRICE_DEFAULT = 1.0;  // USD per node-hour of a node type not listed
// Built-in on-demand USD per node-hour, used only when the pricing snapshot has no redshift_node
// price for the type in the region.
extern const std::map<std::string, double> HOURLY_PRICES;

// The built-in figure of a node type (HOURLY_PRICE_DEFAULT when it has none).
double hourly_price(const std::string& node_type);

// Detect Redshift clusters without pause/resume scheduled actions.
//
// A cluster whose scheduled-action look-ups fail is skipped with a warning: an unanswered look-up is
// no evidence that the cluster has no schedule. Reserved nodes are billed whether the cluster runs or
// not, so pausing saves only what its on-demand nodes cost: a cluster that active reserved nodes of
// its type cover entirely is not reported, and when the reserved nodes cannot be listed the saving is
// unknown (no amount).
class ScheduleBlindRedshiftCluster : public core::detector_core::BaseRule, private kit::SnapshotPrices {
 public:
  // prices: the price source; none means the process's loader of the default snapshot.
  explicit ScheduleBlindRedshiftCluster(
      std::shared_ptr<const pricing::snapshot::SnapshotLoader> prices = nullptr);

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            ScanOptions options) const override;
  // Advisory: the same review steps for every cluster.
  Remediation generate_remediation(const Finding& finding) const override;
  BlastRadiusLevel assess_impact_reach(aws::Session& session, const Json& resource,
                                       const std::string& region) const override;

  // Whether the cluster has a PauseCluster or ResumeCluster scheduled action; none when a look-up
  // failed and the other found nothing (failure_code, when given, then holds the error's name).
  static std::optional<bool> has_pause_schedule(aws::Client& redshift, const std::string& cluster_id,
                                                std::string* failure_code = nullptr);
};

}  // namespace drossmark::rules::schedule_blindness::schedule_blind_warehouse
