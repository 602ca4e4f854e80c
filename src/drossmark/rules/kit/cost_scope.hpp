#pragma once
// Cost Explorer look-ups of the commitment rules: which account's figures a rule may count, and the
// queries Cost Explorer refused, recorded as failures of the rule run.
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "drossmark/providers/aws/spend_probe.hpp"
#include "drossmark/rules/kit.hpp"

namespace drossmark::rules::kit {

// The account a rule's Cost Explorer figures are limited to (the LINKED_ACCOUNT dimension).
// Outside an organization scan: none, the account's Cost Explorer answers for what it pays. In an
// organization scan: the scanned account, since the management account's Cost Explorer answers for
// the whole organization and every member is scanned too. An organization scan without a 12-digit
// account id throws MissingField: unlimited figures would be counted again for every account.
std::optional<std::string> cost_explorer_account(const Scan& s);

// The warning of a Cost Explorer query that failed, begun with `prefix` ("AWS-SP-001: Skipping ...
// check."). An answer that came but could not be read (aws::MalformedAnswer: NaN, a hexadecimal
// amount, a wrong type) is named as such, with what was wrong in it; any other failure reads "Cost
// Explorer query failed (CODE). " and `advice` (the IAM actions and settings to check), which would
// send the operator to fix permissions that are fine when the answer itself was at fault. Throttling that
// outlasted the client's attempts is named as such (the code and the attempts), without that advice.
std::string cost_query_warning(std::string_view prefix, const std::exception& error, std::string_view advice);

// Records, as absorbed failures of the rule run, every query the client took as empty because Cost
// Explorer refused it ("ce:<Operation>" with the error code).
void record_denied_queries(const Scan& s, const providers::aws::spend_probe::CostExplorerClient& ce,
                           std::optional<long long> unjudged = std::nullopt);

// What a Cost Explorer query over the rule's lookback window answered, and the account it was limited
// to (for the evidence).
template <class T>
struct CostWindowAnswer {
  T value;
  std::optional<std::string> linked_account;
};

// Asks Cost Explorer once over the last lookback_days, limited to cost_explorer_account(s):
// query(ce, start, end, linked_account) makes the call. The queries Cost Explorer refused are recorded
// (each with `unjudged`), since a refused query reads as an empty answer. Any failure (a window without a
// monthly meaning, an organization scan without an account id, the call itself) is the rule's to tell:
// warn(error) logs its own line, failed_operation is recorded with `unjudged`, and nothing is answered.
template <class Query, class Warn>
auto cost_window_query(const Scan& s, int lookback_days, std::string_view failed_operation,
                       std::optional<long long> unjudged, Query&& query, Warn&& warn)
    -> std::optional<CostWindowAnswer<std::decay_t<decltype(query(
        std::declval<providers::aws::spend_probe::CostExplorerClient&>(), std::declval<const std::string&>(),
        std::declval<const std::string&>(), std::declval<const std::optional<std::string>&>()))>>> {
  using providers::aws::spend_probe::CostExplorerClient;
  try {
    per_month(0.0, lookback_days);  // refuses a window without a monthly meaning
    std::optional<std::string> linked_account = cost_explorer_account(s);
    CostExplorerClient ce(s.session(), s.region());
    const auto [start, end] = CostExplorerClient::make_date_range(lookback_days);
    auto value = query(ce, start, end, linked_account);
    record_denied_queries(s, ce, unjudged);
    return CostWindowAnswer<decltype(value)>{std::move(value), std::move(linked_account)};
  } catch (const std::exception& e) {
    warn(e);
    s.absorb_failure(failed_operation, e, unjudged);
    return std::nullopt;
  }
}

}  // namespace drossmark::rules::kit
