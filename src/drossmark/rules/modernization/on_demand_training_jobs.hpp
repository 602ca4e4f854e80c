#pragma once
// AWS-SM-004: SageMaker training jobs that ran on demand.
//
// Reports training jobs that completed within a lookback window without Managed Spot Training, with
// what each cost on demand and what spot training would have saved. AWS publishes no copy of its
// SageMaker training prices that the pricing snapshot could hold, so jobs are priced from the built-in
// table below, and each finding says so ("price_source" "fallback" and a "price_note").
#include <string>
#include <vector>

#include "drossmark/core/detector_core.hpp"

namespace drossmark::rules::modernization::on_demand_training_jobs {

using core::ScanOptions;
using core::detector_core::BlastRadiusLevel;
using core::detector_core::Finding;
using core::detector_core::Remediation;

inline constexpr int LOOKBACK_DAYS = 30;
// The share of the on-demand cost that managed spot training saves (a fraction: 70 per cent).
inline constexpr double SPOT_SAVINGS_PCT = 0.7;
// The price of any instance type the table does not hold (that of ml.m5.xlarge).
inline constexpr double DEFAULT_HOURLY_PRICE = 0.275;
// On-demand USD per instance-hour of a training instance type, else DEFAULT_HOURLY_PRICE.
double training_hourly_price(const std::string& instance_type);

// Flag SageMaker training jobs that did not use Managed Spot Training.
//
// Advisory: the job is already finished, so there is no executable remediation and no monthly waste;
// the guidance is to enable EnableManagedSpotTraining on future jobs.
class OnDemandTrainingJobAdvisory : public core::detector_core::BaseRule {
 public:
  OnDemandTrainingJobAdvisory();

  // Reads the scan options exemption_checker, scan_time and thresholds["AWS-SM-004"]["lookback_days"]
  // (default 30, greater than 0); the account id comes from STS. A job whose description or tags
  // cannot be read is not reported; the failure is recorded with the scan.
  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            ScanOptions options) const override;
  // The same guidance for every finding: checkpoint, then enable managed spot training.
  Remediation generate_remediation(const Finding& finding) const override;
  // Always LOW: the advice concerns future jobs only.
  BlastRadiusLevel assess_impact_reach(aws::Session& session, const Json& resource,
                                       const std::string& region) const override;
};

}  // namespace drossmark::rules::modernization::on_demand_training_jobs
