#pragma once
// AWS-BEDROCK-001: Under-utilised Bedrock Provisioned Throughput.
//
// Provisioned throughput (PT) is bought per model in model units, usually for a one- or six-month
// commitment, so capacity left idle is money locked in until the term ends. A PT in service whose
// hourly utilisation has a 95th percentile below 80 % over 14 days is reported:
//
//   HIGH:   p95 < 20 %   (lowered to MEDIUM on a thin sample or stale prices)
//   MEDIUM: p95 < 50 %
//   LOW:    p95 < 80 %
//
// The p95 rather than the mean keeps a PT sized for narrow daily peaks from being flagged.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drossmark/core/detector_core.hpp"
#include "drossmark/pricing/snapshot.hpp"
#include "drossmark/rules/kit/snapshot_prices.hpp"

namespace drossmark::rules::commitment_mismatch::underused_provisioned_throughput {

using core::ScanOptions;
using core::detector_core::BlastRadiusLevel;
using core::detector_core::Finding;
using core::detector_core::Remediation;

inline constexpr double HIGH_CONFIDENCE_MAX = 20.0;
inline constexpr double MEDIUM_CONFIDENCE_MAX = 50.0;
inline constexpr double LOW_CONFIDENCE_MAX = 80.0;
inline constexpr int LOOKBACK_DAYS = 14;
inline constexpr int HOURS_PER_MONTH = 730;
inline constexpr long long STALE_SNAPSHOT_DAYS = 30;

// "unknown" for an empty ARN, the part after the last "/", else the ARN whole.
std::string extract_pt_id_from_arn(const std::string& arn);
// Nearest-rank 95th percentile: sorted[min(floor(0.95 n), n - 1)]; none for no values.
std::optional<double> compute_p95(std::vector<double> values);

// Detect Bedrock Provisioned Throughput running well below capacity.
class UnderUtilisedBedrockPT : public core::detector_core::BaseRule, private kit::SnapshotPrices {
 public:
  // prices: the Bedrock price source; none means the module's loader of the default snapshot.
  explicit UnderUtilisedBedrockPT(std::shared_ptr<const pricing::snapshot::SnapshotLoader> prices = nullptr);

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            ScanOptions options) const override;
  // Deletion after a status check and a typed confirmation, with warnings on term fees and traffic.
  // Throws std::invalid_argument when model_units or p95_utilization_pct is present and not a number,
  // or an identifier in the evidence is not text.
  Remediation generate_remediation(const Finding& finding) const override;
  // MEDIUM: traffic routed to the PT would lose its capacity.
  BlastRadiusLevel assess_impact_reach(aws::Session& session, const Json& resource,
                                       const std::string& region) const override;
};

}  // namespace drossmark::rules::commitment_mismatch::underused_provisioned_throughput
