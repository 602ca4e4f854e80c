/*
 * Turns a rule's decision about an idle resource into a Finding. The evidence is completed in
 * place first, then the ownership is read from the tags, and last the fields are moved into
 * Scan::finding, so nothing may read them afterwards.
 */
#include "drossmark/rules/kit/removal_finding.hpp"

#include <utility>

#include "drossmark/rules/kit/tags.hpp"

namespace drossmark::rules::kit {

Finding removal_finding(const Scan& s, const Usage& usage, const pricing::price_source::PriceTrail& trail,
                        RemovalFinding fields) {
  mark_usage(fields.evidence, usage);
  trail.mark(fields.evidence);
  s.mark_expired_exemption(fields.evidence, fields.tags);
  // Worked out before the initializer below, which moves fields.tags away before it reaches
  // ownership_signal.
  const OwnershipSignal owned = ownership(fields.tags);
  return s.finding({
      .resource_id = std::move(fields.resource_id),
      .confidence = fields.confidence,
      .evidence = std::move(fields.evidence),
      .tags = std::move(fields.tags),
      .impact_reach = reach(usage, fields.reach_when_unused),
      .ownership_signal = owned,
      .estimated_monthly_waste_usd = fields.estimated_monthly_waste_usd,
      .adjusted_monthly_waste_usd = fields.adjusted_monthly_waste_usd,
  });
}

}  // namespace drossmark::rules::kit
