#pragma once
// AWS-EC2-003: Schedule-blind EC2 instances.
//
// Running instances whose CPU follows office hours (busy on weekday daytime, near idle at night and at
// weekends) while they run around the clock with no start/stop schedule.
#include <optional>
#include <string>
#include <vector>

#include "drossmark/core/detector_core.hpp"
#include "drossmark/core/schemas.hpp"

namespace drossmark::rules::schedule_blindness::schedule_blind_instance {

using core::ScanOptions;
using core::detector_core::BlastRadiusLevel;
using core::detector_core::Finding;
using core::detector_core::Remediation;
using core::schemas::TagMap;

// Share of a 168-hour week outside 40 working hours (128/168): what an office-hours schedule saves.
inline constexpr double OFF_HOURS_FRACTION = 0.7619047619047619;
inline constexpr double OFF_HOURS_PER_MONTH = 730.0 * OFF_HOURS_FRACTION;
inline constexpr double OFF_HOURS_CPU_THRESHOLD = 5.0;  // an off-hours mean at or above it is not idle
inline constexpr double BUSINESS_CPU_THRESHOLD = 15.0;  // a business-hours mean at or below it is not busy
inline constexpr int LOOKBACK_DAYS = 14;
inline constexpr double FALLBACK_HOURLY_PRICE = 0.1;  // USD per hour when no price is known
// An instance carrying a schedule tag still runs off hours when its off-hours datapoints are at least
// this dense, relative to its business-hours ones: a scheduler that acts on the tag leaves the
// stopped hours without datapoints, an instance that runs around the clock has both equally dense.
inline constexpr double OFF_HOURS_RUNNING_MIN_RATIO = 0.5;

// Mon-Fri 08:00 up to 20:00, in the time zone the time carries (CloudWatch: UTC).
bool is_business_hours(const Timestamp& t);
// A tag key that, lower-cased, is one of the scheduler keys ("schedule", "auto:start", "auto:stop",
// "drossmark:schedule", "aws:autoscaling:groupname"); values play no part.
bool has_schedule_tags(const TagMap& tags);
// The keys, as written, of the tags a scheduler reads ("schedule", "auto:start", "auto:stop",
// "drossmark:schedule" in any letter case); the Auto Scaling group tag is not one.
std::vector<std::string> schedule_tag_keys(const TagMap& tags);
// Whether the instance belongs to an Auto Scaling group (tag aws:autoscaling:groupName, any case).
bool is_autoscaled(const TagMap& tags);

// How much denser the off-hours datapoints are than the business-hours ones, over the hours from the
// first to the last timestamp: about 1 for an instance that runs around the clock, about 0 for one a
// scheduler stops off hours. None when the span holds no hour of either kind.
std::optional<double> off_hours_running_ratio(const std::vector<Timestamp>& business,
                                              const std::vector<Timestamp>& off_hours);

// Detect running instances with an office-hours CPU pattern and no schedule.
//
// Saving: the hourly price x off-hours per month x 0.9. The CPU is read with the checked CloudWatch
// call: an instance whose metrics cannot be read yields no finding, and the failed read is recorded.
//
// A schedule tag alone stops nothing: an instance that carries one is still reported when its
// off-hours CPU shows it running (OFF_HOURS_RUNNING_MIN_RATIO), since no scheduler acts on the tag.
// Its proposal is advice, not another tag. Members of Auto Scaling groups are left to their group.
class ScheduleBlindEC2Instance : public core::detector_core::BaseRule {
 public:
  ScheduleBlindEC2Instance();

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            ScanOptions options) const override;
  // Tags the instance for a scheduler (Schedule=office-hours), in the finding's account only; for an
  // instance that already carries a schedule tag, advice to make a scheduler act on it.
  Remediation generate_remediation(const Finding& finding) const override;
  BlastRadiusLevel assess_impact_reach(aws::Session& session, const Json& resource,
                                       const std::string& region) const override;
};

}  // namespace drossmark::rules::schedule_blindness::schedule_blind_instance
