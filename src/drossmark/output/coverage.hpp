#pragma once
// The rule-coverage table of the executive report: one row per rule of this build's registry, in
// catalogue order.
#include <string>
#include <vector>

#include "drossmark/util/json.hpp"

namespace drossmark::output::coverage {

// Maps with "rule_id", "category_label" (the report's category label) and "description" (what the
// rule detects), all texts.
std::vector<Json> get_rule_coverage_data();

// What a rule detects, by rule id; nullptr for a rule without a written description.
const std::string* rule_description(const std::string& rule_id);

}  // namespace drossmark::output::coverage
