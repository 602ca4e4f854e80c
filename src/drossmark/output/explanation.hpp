#pragma once
// Plain-language explanation of a proposed remediation: what the script would do to which resource,
// what must hold first, and how far the change reaches. Computed whenever findings are serialised;
// never stored on the Remediation.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drossmark/core/schemas.hpp"

namespace drossmark::output::explanation {

using RuleTable = std::vector<std::pair<std::string, std::string>>;

// Kind of remediation per rule: "delete", "modify", "add_config", "tag" or "advisory".
extern const RuleTable RULE_REMEDIATION_TYPE;
// Action phrase of the rule's script (lower-case verb phrase, without the resource id).
extern const RuleTable RULE_ACTION;

// Table look-ups with the fallbacks for rules not listed: "delete" and "remediate".
std::string remediation_type(const std::string& rule_id);
std::string rule_action(const std::string& rule_id);

// "" when remediation is absent. Reads the finding's rule_id, resource_id, impact_reach and
// evidence["impact_reach_reason"], and the given remediation's preconditions.
std::string build_remediation_explanation(const core::schemas::Finding& finding,
                                          const std::optional<core::schemas::Remediation>& remediation);

// For a finding that is in use and proposes no command (its evidence names what uses its resource:
// "depended_on_by", "owned_by"): "in use: named by <first>, <second> and N more", each name within a
// line; "" for any other finding. Such a finding is not waste to act on, and every listing says so.
std::string in_use_note(const core::schemas::Finding& finding);
// Every name in_use_note draws on, whole ("web (ecs:DescribeTaskDefinition <field>: DDB_TABLE=orders)",
// the key and value that name it included), in the evidence's order; none for any other finding.
std::vector<std::string> in_use_names(const core::schemas::Finding& finding);

// The finding's map (to_dict) with "explanation" added to its remediation map, when it has a
// non-empty one: the form in which the envelope and `findings --json` hand findings out.
Json finding_with_explanation(const core::schemas::Finding& finding);

}  // namespace drossmark::output::explanation
