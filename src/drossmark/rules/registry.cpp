/*
 * Keeps the product's rules in one process-wide registry and rebuilds a finding's proposal from
 * the rule that made it. Readers go through filled_registry, which loads the catalogue first,
 * while registration goes straight to product_registry. Rules are handed out as shared pointers,
 * so a caller can go on using one after the lock is released.
 */
#include "drossmark/rules/registry.hpp"

#include <stdexcept>

#include "drossmark/rules/kit/findings.hpp"

namespace drossmark::rules::registry {

void RuleRegistry::add(RulePtr rule) {
  if (!rule) throw std::logic_error("rule factory returned no rule");
  std::lock_guard lock(mu_);
  for (const auto& existing : rules_)
    if (existing->rule_id() == rule->rule_id())
      throw std::logic_error("rule " + rule->rule_id() + " is registered twice");
  rules_.push_back(std::move(rule));
}

std::vector<RulePtr> RuleRegistry::rules() const {
  std::lock_guard lock(mu_);
  return rules_;
}

RulePtr RuleRegistry::find(const std::string& rule_id) const {
  std::lock_guard lock(mu_);
  for (const auto& rule : rules_)
    if (rule->rule_id() == rule_id) return rule;
  return nullptr;
}

namespace {
RuleRegistry& product_registry() {
  static RuleRegistry r;
  return r;
}
RuleRegistry& filled_registry() {
  // The catalogue is read on first use, once, whichever thread gets here first.
  static std::once_flag filled;
  std::call_once(filled, [] { detail::register_catalogue(); });
  return product_registry();
}
}  // namespace

// Must not go through filled_registry: register_catalogue gets here from inside call_once, and
// entering the same once_flag again would deadlock.
void register_rule_factory(std::function<RulePtr()> factory) {
  product_registry().add(factory());
}
std::vector<RulePtr> all_rules() {
  return filled_registry().rules();
}
RulePtr find_rule(const std::string& rule_id) {
  return filled_registry().find(rule_id);
}

std::optional<core::schemas::Remediation> current_proposal(const core::schemas::Finding& finding) {
  const RulePtr rule = find_rule(finding.rule_id);
  if (!rule) return std::nullopt;
  return kit::stamped_remediation(*rule, finding);
}

}  // namespace drossmark::rules::registry
