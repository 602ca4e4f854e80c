#pragma once
// AWS-LAMBDA-001: Idle Lambda Functions.
//
// Detects Lambda functions that have not been invoked in 30+ days.
#include <memory>
#include <string>
#include <vector>

#include "drossmark/core/detector_core.hpp"
#include "drossmark/pricing/snapshot.hpp"
#include "drossmark/rules/kit/snapshot_prices.hpp"

namespace drossmark::rules::idle::idle_function {

using core::ScanOptions;
using core::detector_core::BlastRadiusLevel;
using core::detector_core::Finding;
using core::detector_core::Remediation;

inline constexpr int LOOKBACK_DAYS = 30;
// Per GB-second of provisioned concurrency on x86 when the pricing snapshot has none for the region;
// arm64 lists at 80% of x86.
inline constexpr double PROVISIONED_CONCURRENCY_COST_PER_GB_SECOND = 4.646e-06;
inline constexpr double ARM64_PRICE_FACTOR = 0.8;
// Lambda@Edge functions live in this region; their replicas publish metrics as "us-east-1.<name>".
inline constexpr const char* EDGE_MASTER_REGION = "us-east-1";
inline constexpr int SECONDS_PER_MONTH = 2592000;

// Detect Lambda functions with zero invocations over the last 30 days.
//
// Confidence:
//   HIGH:   zero invocations AND untagged owner
//   MEDIUM: zero invocations AND tagged owner
// HIGH is lowered to MEDIUM when the function was modified too recently for the 30-day window.
//
// An idle function costs nothing but its provisioned concurrency, priced per allocated unit at the
// region's list price for its architecture; without any the finding says 0.0, and when it cannot be
// read the amount is absent. A function whose tags or invocations cannot be read is skipped (the
// failure is recorded with the rule run).
//
// What names an uninvoked function is asked of the reference map (event source mappings, rule and
// schedule targets, state machines, notifications...), and of the function itself its resource-based
// policy (the callers it grants) and its CloudFormation stack tag: a function something names is
// reported with advice and no command, never LOW; one whose sources could not all be read likewise,
// naming them.
//
// Lambda@Edge: a function CloudFront associates runs as replicas in other regions, which publish its
// metrics under "us-east-1.<name>", so its own name reads 0 whatever its traffic. The associations are
// CloudFront's distributions, read once per account: an associated function is never reported; when
// they cannot be read, confidence is at most MEDIUM.
class IdleLambdaFunction : public core::detector_core::BaseRule, private kit::SnapshotPrices {
 public:
  // prices: the pricing snapshot; none means the process's shared loader of the default snapshot.
  explicit IdleLambdaFunction(std::shared_ptr<const pricing::snapshot::SnapshotLoader> prices = nullptr);

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            ScanOptions options) const override;
  // Delete the function after a typed confirmation, in the finding's account only and only while it
  // is still uninvoked over the 30 days.
  Remediation generate_remediation(const Finding& finding) const override;
  // Always LOW.
  BlastRadiusLevel assess_impact_reach(aws::Session& session, const Json& resource,
                                       const std::string& region) const override;
};

}  // namespace drossmark::rules::idle::idle_function
