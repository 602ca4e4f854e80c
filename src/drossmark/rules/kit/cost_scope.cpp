/*
 * Limits Cost Explorer figures to one account and turns failed or refused queries into warnings
 * and recorded failures. cost_window_query asks for the account before it creates its client, so a
 * MissingField thrown here lands in its catch block with no query made. Refusals are read from the
 * client after the query has run.
 */
#include "drossmark/rules/kit/cost_scope.hpp"

#include "drossmark/rules/kit/account_guard.hpp"

namespace drossmark::rules::kit {

// The scan mode is tested first, so outside an organization scan the id is not checked at all.
std::optional<std::string> cost_explorer_account(const Scan& s) {
  if (!s.options().organization_scan) return std::nullopt;
  if (!is_account_id(s.account_id()))
    throw MissingField("an organization scan gave no account id to limit the Cost Explorer figures to");
  return s.account_id();
}

// The last return fits any error, so a more specific cause has to be tested above it to get its
// own text.
std::string cost_query_warning(std::string_view prefix, const std::exception& error, std::string_view advice) {
  if (const auto detail = unreadable_answer(error))
    return std::string(prefix) + " Cost Explorer's answer could not be read (" + *detail +
           "): the answer is at fault, not the IAM permissions or the Billing console settings.";
  // Throttled past the client's attempts: Cost Explorer's request rate, not a permission or setting.
  if (providers::aws::spend_probe::is_throttled(error))
    return std::string(prefix) + " Cost Explorer was still throttling the query (" + error_name(error) +
           ") when its call's time (" +
           std::to_string(
               static_cast<int>(providers::aws::spend_probe::CostExplorerClient::CALL_DEADLINE_S)) +
           " s of attempts at AWS's pace) was up: its request rate was exceeded; the IAM permissions and the "
           "Billing console settings are "
           "not at fault. Scan again later.";
  return std::string(prefix) + " Cost Explorer query failed (" + error_name(error) + "). " + std::string(advice);
}

// Each refused query gets its own record with the same count: two refusals with unjudged 3 give
// two records of 3.
void record_denied_queries(const Scan& s, const providers::aws::spend_probe::CostExplorerClient& ce,
                           std::optional<long long> unjudged) {
  // Recorded as the error AWS answered, so that what it said of the refusal is told with it.
  for (const auto& denied : ce.access_denied())
    s.absorb_failure("ce:" + denied.operation, ::aws::ServiceError(denied.error_code, denied.message), unjudged);
}

}  // namespace drossmark::rules::kit
