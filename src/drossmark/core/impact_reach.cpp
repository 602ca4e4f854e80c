/*
 * Grades a resource's recorded dependencies through early returns, keeping no state.
 */
#include "drossmark/core/impact_reach.hpp"

namespace drossmark::core::impact_reach {

BlastRadiusLevel BlastRadiusAssessor::assess(const DependencyContext& context) const {
  if (context.is_referenced_by_other_sgs) return BlastRadiusLevel::HIGH;
  if (!context.referenced_by_resources.empty()) return BlastRadiusLevel::HIGH;
  // Tested after the references, so snapshots plus one referencing resource give HIGH, not MEDIUM.
  if (context.has_snapshots) return BlastRadiusLevel::MEDIUM;
  if (context.has_event_notifications) return BlastRadiusLevel::MEDIUM;
  if (context.has_active_streams) return BlastRadiusLevel::MEDIUM;
  // A default-constructed context ends here.
  return BlastRadiusLevel::LOW;
}

}  // namespace drossmark::core::impact_reach
