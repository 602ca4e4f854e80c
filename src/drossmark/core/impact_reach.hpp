#pragma once
// Blast radius: how far removing or changing a resource would reach, from the downstream dependencies
// a rule found while scanning it.
#include <string>
#include <vector>

#include "drossmark/core/schemas.hpp"

namespace drossmark::core::impact_reach {
using schemas::BlastRadiusLevel;

struct DependencyContext {
  bool has_snapshots = false;
  int snapshot_count = 0;  // recorded, not weighed
  bool is_referenced_by_other_sgs = false;
  bool has_event_notifications = false;
  bool has_active_streams = false;
  std::vector<std::string> referenced_by_resources;
};

class BlastRadiusAssessor {
 public:
  // First test that holds: referenced by other security groups or by any resource -> HIGH; snapshots,
  // event notifications or active streams -> MEDIUM; otherwise LOW. Never above HIGH.
  BlastRadiusLevel assess(const DependencyContext& context) const;
};

}  // namespace drossmark::core::impact_reach
