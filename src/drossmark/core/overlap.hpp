#pragma once
// Findings of one scan that price the same dollars.
//
// Several rules can look at one resource: a stopped instance priced with its volumes and a gp2 volume
// of that instance, an image and its own snapshot, two rules that each propose a new instance type.
// Each finding stays as its rule made it (its own monthly waste included); this pass only marks which
// findings share dollars, so that every total counts them once:
//   - a finding whose proposal removes a resource (terminate, delete, release) takes in every other
//     finding on that resource or on the parts it removes with it (an instance's volumes, an image's
//     snapshots): only the removal counts;
//   - findings that propose changing the same property of one resource (its instance type or class):
//     only the largest counts;
//   - findings that save different dollars on one resource (a smaller class and a support fee) both
//     count and are not marked.
// Marks, in the evidence of each finding that shares dollars:
//   "overlaps_with": the finding ids of the others that price the same dollars (a list of text);
//   "counted_in":    on a finding whose money is not counted, the id of the finding that counts it.
#include <optional>
#include <vector>

#include "drossmark/core/schemas.hpp"

namespace drossmark::core::overlap {

inline constexpr const char* OVERLAPS_WITH_KEY = "overlaps_with";
inline constexpr const char* COUNTED_IN_KEY = "counted_in";

// What a finding's proposal does to its resource.
enum class Action { REMOVE, CHANGE_TYPE, OTHER };

// From the rule id (and, for imported recommendations, their "action_type" evidence).
Action action_of(const schemas::Finding& finding);

// Marks the findings that share dollars, as above. Findings of different accounts or regions never
// share dollars. Marks set by an earlier run are replaced, so the pass can run again after findings
// were added or repriced. Findings whose evidence is not a map take no part.
void mark_overlaps(std::vector<schemas::Finding>& findings);

// False when the finding's money is counted under another finding ("counted_in" in its evidence).
bool counts_toward_totals(const schemas::Finding& finding);

// What the finding adds to a total: its monthly waste (0.0 when unknown), or 0.0 when counted under
// another finding.
double counted_monthly_waste(const schemas::Finding& finding);
// Its adjusted monthly waste when counted and known; none otherwise.
std::optional<double> counted_adjusted_monthly_waste(const schemas::Finding& finding);

// Sum of counted_monthly_waste over the findings.
double counted_total(const std::vector<schemas::Finding>& findings);

}  // namespace drossmark::core::overlap
