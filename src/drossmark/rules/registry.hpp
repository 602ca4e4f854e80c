#pragma once
// The rule registry, filled from one explicit list (rules/catalogue.cpp) in a fixed order.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "drossmark/core/detector_core.hpp"

namespace drossmark::rules::registry {
using RulePtr = std::shared_ptr<const core::detector_core::BaseRule>;

// An ordered set of rule instances with unique ids; thread-safe. The product uses the one behind the
// functions below; tests make their own.
class RuleRegistry {
 public:
  // std::logic_error for a null rule or an id already present (a catalogue mistake).
  void add(RulePtr rule);
  std::vector<RulePtr> rules() const;              // in the order added
  RulePtr find(const std::string& rule_id) const;  // nullptr when unknown

 private:
  mutable std::mutex mu_;
  std::vector<RulePtr> rules_;
};

// Adds a rule class; rule classes take no constructor arguments. One shared instance is made at once.
// A second rule with an id already registered is a programming error (std::logic_error).
template <class Rule>
void register_rule();
void register_rule_factory(std::function<RulePtr()> factory);

// Every registered rule, one shared instance each, in catalogue order. The first call (from any
// thread) fills the registry from the catalogue, exactly once.
std::vector<RulePtr> all_rules();
RulePtr find_rule(const std::string& rule_id);  // nullptr when unknown

// The proposal this build makes for a finding, as a scan attaches it (the rule's generate_remediation,
// then the proposal headers); none when no rule of this build made the finding (an import, a rule this
// build lacks). What generate_remediation throws passes on.
std::optional<core::schemas::Remediation> current_proposal(const core::schemas::Finding& finding);

template <class Rule>
void register_rule() {
  register_rule_factory([] { return std::make_shared<const Rule>(); });
}

namespace detail {
// Defined in rules/catalogue.cpp: one register_rule<...>() line per rule class.
void register_catalogue();
}  // namespace detail
}  // namespace drossmark::rules::registry
