/*
 * Builds made-up findings whose fields are computed from an index, with no random numbers drawn
 * here. synthetic_findings walks a range of indexes and calls synthetic_finding for each, which
 * picks values by remainders of the index under differing divisors. On request that function ends
 * by handing the finding to synthetic_remediation, which runs the real idle-instance rule over it.
 * The rule object is shared between calls.
 */
#include "support/findings.hpp"

#include <fmt/format.h>

#include <array>

#include "drossmark/rules/idle/idle_instance.hpp"

namespace drossmark::bench {
namespace {
using namespace core::schemas;

// As many entries as kCategories, so in synthetic_findings a region always comes with the same
// category.
const std::array<const char*, 6> kRegions = {"us-east-1",    "us-west-2",      "eu-west-1",
                                             "eu-central-1", "ap-southeast-2", "sa-east-1"};
const std::array<Category, 6> kCategories = {Category::IDLE,
                                             Category::ORPHANED,
                                             Category::OVERPROVISIONED,
                                             Category::COMMITMENT_MISMATCH,
                                             Category::SCHEDULE_BLINDNESS,
                                             Category::MODERNIZATION};
const std::array<Confidence, 3> kConfidences = {Confidence::HIGH, Confidence::MEDIUM, Confidence::LOW};
// Same length as kConfidences and picked by the same i % 3, so HIGH confidence always comes with
// LOW reach.
const std::array<BlastRadiusLevel, 3> kReaches = {BlastRadiusLevel::LOW, BlastRadiusLevel::MEDIUM,
                                                  BlastRadiusLevel::HIGH};
const std::array<const char*, 5> kPriorities = {"P1", "P2", "P3", "P4", ""};

// Built on the first call and reused, so that making many findings does not construct a rule for
// each.
const rules::idle::idle_instance::IdleEC2Instance& remediation_rule() {
  static const rules::idle::idle_instance::IdleEC2Instance rule;
  return rule;
}
}  // namespace

Remediation synthetic_remediation(const Finding& finding) {
  return core::detector_core::BaseRule::stamp_proposal_headers(
      remediation_rule().generate_remediation(finding));
}

Finding synthetic_finding(std::size_t i, const std::string& tenant_id, const std::string& region,
                          bool with_remediation) {
  const std::string id = fmt::format("i-{:017x}", 0x0a1b2c3d4e5f0000ULL + i);
  // From 8.0 to 37.9 days, which stays above the idle_days_threshold of 7 written in the evidence.
  const double days = 8.0 + static_cast<double>(i % 300) / 10.0;
  // From 8 to 128 GB in steps of 8.
  const double volume_gb = 8.0 * static_cast<double>(1 + i % 16);
  Finding f{
      .tenant_id = tenant_id,
      .account_id = fmt::format("{:012d}", 111122220000ULL + i % 7),
      .region = region,
      .resource_id = id,
      .resource_type = "ec2:instance",
      .rule_id = "AWS-EC2-001",
      .category = kCategories[i % kCategories.size()],
      .confidence = kConfidences[i % kConfidences.size()],
      .evidence = {{"instance_type", i % 2 ? "m5.large" : "t3.medium"},
                   {"state", "stopped"},
                   {"days_stopped", days},
                   {"stopped_since", "2025-01-01T08:00:00+00:00"},
                   {"attached_volumes", 1 + static_cast<long long>(i % 3)},
                   {"total_volume_gb", volume_gb},
                   {"volume_types", Json::array({"gp3"})},
                   {"lookback_days", 14},
                   {"idle_days_threshold", 7},
                   {"impact_reach_reason", "EBS volumes persist independently of the instance"},
                   {"cost_estimate_quality", "approximate"},
                   {"volume_ids", Json::array({fmt::format("vol-{:017x}", 0x0f00000000000000ULL + i)})}},
      .tags = {{"Name", "batch-worker-" + std::to_string(i)}, {"team", "data"}, {"env", "staging"}},
      .impact_reach = kReaches[i % kReaches.size()],
      .ownership_signal = i % 4 ? OwnershipSignal::OWNED : OwnershipSignal::UNOWNED};
  f.scanned_at = "2025-01-15T10:30:00+00:00";
  // One finding in eleven has no known price: it still counts, but adds nothing to the sums.
  if (i % 11) f.estimated_monthly_waste_usd = 0.08 * volume_gb + static_cast<double>(i % 97) / 100.0;
  // Both derived sums need a price, so they stay unset without one. Index 1 has 16 GB and 8.1
  // days: 0.08 * 16 + 0.01 = 1.29 a month, 0.3483 so far and 1.161 adjusted.
  if (f.estimated_monthly_waste_usd) {
    f.cumulative_waste_usd = *f.estimated_monthly_waste_usd * days / 30.0;
    f.adjusted_monthly_waste_usd = *f.estimated_monthly_waste_usd * 0.9;
  }
  f.pricing_basis = i % 13 ? "on-demand" : "cur-amortized";
  if (i % 5 == 0) f.drift_status = "RECURRING";
  // Label and score are set together or not at all.
  if (const char* label = kPriorities[i % kPriorities.size()]; *label) {
    f.priority_label = label;
    f.priority_score = 0.1 * static_cast<double>(1 + i % 9);
  }
  // Done last, so that the rule is given the finding with its other fields filled in.
  if (with_remediation) f.remediation = synthetic_remediation(f);
  return f;
}

// Batches with different first values need not overlap: first 100 and count 50 covers indexes 100
// to 149.
std::vector<Finding> synthetic_findings(std::size_t count, const std::string& tenant_id, std::size_t first) {
  std::vector<Finding> out;
  out.reserve(count);
  for (std::size_t i = first; i < first + count; ++i)
    out.push_back(synthetic_finding(i, tenant_id, kRegions[i % kRegions.size()]));
  return out;
}

}  // namespace drossmark::bench
