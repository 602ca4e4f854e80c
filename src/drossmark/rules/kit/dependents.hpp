#pragma once
// Proposals for a resource that something else still depends on (a template that launches from a
// snapshot, another account a snapshot is shared with, a function that runs in a security group):
// the commands are withheld and the advice says what depends on it, since deleting it would break
// the dependent. Not here: finding those dependents (each rule and its shared reads).
#include <string>
#include <string_view>
#include <vector>

#include "drossmark/core/schemas.hpp"
#include "drossmark/util/json.hpp"

namespace drossmark::rules::kit {

// The texts of evidence[key] when it is a list of texts (absent, or not a list: none).
std::vector<std::string> evidence_texts(const Json& evidence, const std::string& key);

// The remediation with its script, snippet and workflow replaced by comment lines naming the
// dependents (sanitised) and saying to move them off the resource first; safe_to_automate false.
// The preconditions, rollback steps and risk stay. Unchanged when dependents is empty.
core::schemas::Remediation advice_for_dependents(core::schemas::Remediation remediation,
                                                 std::string_view rule_id, std::string_view resource,
                                                 const std::vector<std::string>& dependents);

}  // namespace drossmark::rules::kit
