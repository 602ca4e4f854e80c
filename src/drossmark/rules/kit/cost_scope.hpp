#pragma once
// Cost Explorer look-ups of the commitment rules: which account's figures a rule may count, and the
// queries Cost Explorer refused, recorded as failures of the rule run.
#include <optional>
#include <string>

#include "drossmark/providers/aws/spend_probe.hpp"
#include "drossmark/rules/kit.hpp"

namespace drossmark::rules::kit {

// The account a rule's Cost Explorer figures are limited to (the LINKED_ACCOUNT dimension).
// Outside an organization scan: none, the account's Cost Explorer answers for what it pays. In an
// organization scan: the scanned account, since the management account's Cost Explorer answers for
// the whole organization and every member is scanned too. An organization scan without a 12-digit
// account id throws MissingField: unlimited figures would be counted again for every account.
std::optional<std::string> cost_explorer_account(const Scan& s);

// Records, as absorbed failures of the rule run, every query the client took as empty because Cost
// Explorer refused it ("ce:<Operation>" with the error code).
void record_denied_queries(const Scan& s, const providers::aws::spend_probe::CostExplorerClient& ce,
                           std::optional<long long> unjudged = std::nullopt);

}  // namespace drossmark::rules::kit
