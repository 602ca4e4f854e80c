#pragma once
// AWS-EC2-003: Schedule-blind EC2 instances.
//
// Running instances whose CPU follows office hours (busy on weekday daytime, near idle at night and at
// weekends) while they run around the clock with no start/stop schedule.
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

// Mon-Fri 08:00 up to 20:00, in the time zone the time carries (CloudWatch: UTC).
bool is_business_hours(const Timestamp& t);
// A tag key that, lower-cased, is one of the scheduler keys ("schedule", "auto:start", "auto:stop",
// "drossmark:schedule", "aws:autoscaling:groupname"); values play no part.
bool has_schedule_tags(const TagMap& tags);

// Detect running instances with an office-hours CPU pattern and no schedule.
//
// Saving: the hourly price x off-hours per month x 0.9. The CPU is read with the checked CloudWatch
// call: an instance whose metrics cannot be read yields no finding.
class ScheduleBlindEC2Instance : public core::detector_core::BaseRule {
 public:
  ScheduleBlindEC2Instance();

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            ScanOptions options) const override;
  // Tags the instance for a scheduler (Schedule=office-hours); tagging is non-destructive.
  Remediation generate_remediation(const Finding& finding) const override;
  BlastRadiusLevel assess_impact_reach(aws::Session& session, const Json& resource,
                                       const std::string& region) const override;
};

}  // namespace drossmark::rules::schedule_blindness::schedule_blind_instance
