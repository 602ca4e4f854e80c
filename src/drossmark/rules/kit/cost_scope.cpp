#include "drossmark/rules/kit/cost_scope.hpp"

#include "drossmark/rules/kit/account_guard.hpp"

namespace drossmark::rules::kit {

std::optional<std::string> cost_explorer_account(const Scan& s) {
  if (!s.options().organization_scan) return std::nullopt;
  if (!is_account_id(s.account_id()))
    throw MissingField("an organization scan gave no account id to limit the Cost Explorer figures to");
  return s.account_id();
}

void record_denied_queries(const Scan& s, const providers::aws::spend_probe::CostExplorerClient& ce,
                           std::optional<long long> unjudged) {
  for (const auto& denied : ce.access_denied())
    s.absorb_failure("ce:" + denied.operation, denied.error_code, unjudged);
}

}  // namespace drossmark::rules::kit
