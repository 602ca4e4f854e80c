#pragma once
// AWS-BEDROCK-004: On-demand Bedrock traffic suitable for Batch Inference.
//
// Detects accounts whose Bedrock invocations concentrate in a narrow time window each day. Such
// traffic typically tolerates the asynchronous latency of Batch Inference, which is up to 50% cheaper
// than on-demand.
//
// The finding is advisory only: whether a workload may tolerate batch latency is the customer's to
// confirm.
//
// Confidence:
//   MEDIUM: >= 95% of invocations within a window of at most 4 hours, on-demand spend >= $100/month
//   LOW:    the same concentration with a more modest spend
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "drossmark/core/detector_core.hpp"

namespace drossmark::rules::overprovisioned::batchable_model_traffic {

using core::ScanOptions;
using core::detector_core::BlastRadiusLevel;
using core::detector_core::Finding;
using core::detector_core::Remediation;

inline constexpr int LOOKBACK_DAYS = 14;
inline constexpr double CONCENTRATION_THRESHOLD = 0.95;
inline constexpr int WINDOW_HOURS = 4;
inline constexpr double MIN_MEDIUM_SPEND_USD = 100.0;
inline constexpr double BATCH_SAVINGS_RATIO = 0.5;
inline constexpr const char* BATCH_INFERENCE_DOCS =
    "https://docs.aws.amazon.com/bedrock/latest/userguide/batch-inference.html";

// The hour of day (0-23) of a datapoint timestamp: a date-time text ("Z" read as "+00:00"), its own
// hour field without conversion; 0 for text that is not a date-time.
int timestamp_to_hour(const Json& timestamp);

// The narrowest circular window of whole hours holding at least 95% of the invocations: (share it
// holds, width in hours). An empty map or a total of 0 gives (0.0, 24).
std::pair<double, int> compute_concentration(const std::map<int, double>& hourly_totals);

// Detect Bedrock on-demand traffic that looks batch-compatible.
class BatchCompatibleBedrockTraffic : public core::detector_core::BaseRule {
 public:
  BatchCompatibleBedrockTraffic();

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            ScanOptions options) const override;
  // Advisory text only: how to evaluate moving the workload to Batch Inference.
  Remediation generate_remediation(const Finding& finding) const override;
  // Always MEDIUM: application changes, no data destroyed.
  BlastRadiusLevel assess_impact_reach(aws::Session& session, const Json& resource,
                                       const std::string& region) const override;

  // What a spend query is limited to (Cost Explorer's REGION and LINKED_ACCOUNT dimensions); nothing:
  // whatever the account's Cost Explorer answers for.
  struct SpendScope {
    std::optional<std::string> region;
    std::optional<std::string> linked_account;
  };
  // The account's Bedrock spend over the 30 days before the scan date (UnblendedCost by usage type,
  // every page), leaving out provisioned throughput and commitments; none when Cost Explorer cannot be
  // read (an unread spend is unknown, not 0), with the failure's code in *error_code when given.
  static std::optional<double> get_bedrock_on_demand_spend(aws::Session& session, const Timestamp& scan_time,
                                                           std::string* error_code = nullptr,
                                                           const SpendScope& scope = {});
};

}  // namespace drossmark::rules::overprovisioned::batchable_model_traffic
