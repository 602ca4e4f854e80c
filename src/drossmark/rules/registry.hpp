#pragma once
// The rule registry, filled from one explicit list (rules/catalogue.cpp) in a fixed order.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "drossmark/core/detector_core.hpp"

namespace drossmark::rules::registry {
using RulePtr = std::shared_ptr<const core::detector_core::BaseRule>;

// Adds a rule class; rule classes take no constructor arguments.
template <class Rule>
void register_rule();
void register_rule_factory(std::function<RulePtr()> factory);

// Every registered rule, one shared instance each, in catalogue order.
std::vector<RulePtr> all_rules();
RulePtr find_rule(const std::string& rule_id);  // nullptr when unknown

template <class Rule>
void register_rule() {
  register_rule_factory([] { return std::make_shared<const Rule>(); });
}
}  // namespace drossmark::rules::registry
