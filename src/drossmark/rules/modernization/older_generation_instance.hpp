#pragma once
// AWS-EC2-004: Older-Generation EC2 Instance Types.
//
// Detects running EC2 instances using older-generation instance families (for example t2, m3, m4, c4,
// r4) and recommends migration to the current generation for better price-performance.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drossmark/core/detector_core.hpp"
#include "drossmark/pricing/snapshot.hpp"
#include "drossmark/rules/kit/snapshot_prices.hpp"

namespace drossmark::rules::modernization::older_generation_instance {

using core::ScanOptions;
using core::detector_core::BlastRadiusLevel;
using core::detector_core::Finding;
using core::detector_core::Remediation;

inline constexpr int HOURS_PER_MONTH = 730;

// Older family -> current family (exact, case-sensitive).
extern const std::map<std::string, std::string> GENERATION_MAP;

// The family of "m4.large" ("m4"); none unless the type has exactly one ".".
std::optional<std::string> get_family(const std::string& instance_type);
// The type of the same size in the recommended family, or none when that family does not offer the
// size (m3.medium has no m6i counterpart): a type that does not exist is never recommended.
std::optional<std::string> recommended_type(const std::string& recommended_family, const std::string& size);

// Detect EC2 instances running older-generation instance types.
//
// Older families such as t2, m3, m4, c4 and r4 offer worse price-performance than the current
// generations (t3, m6i, c6i, r6i). Confidence: HIGH for a generation gap of at least 2 on an instance
// without an owner tag, MEDIUM for a gap of at least 1. The "min_generation_gap" threshold (default 1,
// 0 or more) drops smaller gaps.
//
// The successor is compared with the current type at the scanned region's snapshot price: a successor
// that costs more is never proposed (no finding). An instance whose size the successor family lacks,
// or whose successor the region does not sell, is still reported, as an advisory without a command.
// A proposed move is priced at what it saves: the hourly difference of the two list prices, 730 hours
// a month; advice, an unpriced type and a Spot instance carry no amount.
class OlderGenEC2Instance : public core::detector_core::BaseRule, private kit::SnapshotPrices {
 public:
  // prices: the pricing snapshot to compare types with; none means the process's shared one.
  explicit OlderGenEC2Instance(std::shared_ptr<const pricing::snapshot::SnapshotLoader> prices = nullptr);

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            ScanOptions options) const override;
  // Checks the account, the state, the type and the zone's offering of the new type before anything
  // changes; stops a running instance, changes the type and starts it again, and until it runs again
  // on the new type any failure puts it back on its old type and starts it. A stopped instance stays
  // stopped. Advice without commands when the finding names no successor type.
  Remediation generate_remediation(const Finding& finding) const override;
  BlastRadiusLevel assess_impact_reach(aws::Session& session, const Json& resource,
                                       const std::string& region) const override;
};

}  // namespace drossmark::rules::modernization::older_generation_instance
