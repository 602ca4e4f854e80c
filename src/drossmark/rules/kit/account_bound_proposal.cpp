/*
 * Ties the commands of a proposal to one account, with is_account_id deciding each case. A
 * 12-digit id puts a shell test in front of the command; with other text the one-line form stays
 * bare, and the whole remediation can be swapped for an advisory.
 */
#include "drossmark/rules/kit/account_bound_proposal.hpp"
#include "drossmark/rules/kit/proposal_text.hpp"

#include "drossmark/rules/kit/account_guard.hpp"

namespace drossmark::rules::kit {

std::optional<std::string> account_checked_action(std::string_view account_id, std::string_view region,
                                                  std::string_view command) {
  if (!is_account_id(account_id)) return std::nullopt;
  // The && lets the command start only after the test succeeds. A failed sts call leaves an empty
  // string on the left, which never equals 12 digits, so the command is not reached.
  return "test \"$(aws sts get-caller-identity" + region_option(region) + " --query Account --output text)\" = \"" +
         std::string(account_id) + "\" && " + std::string(command);
}

std::string account_checked_command(std::string_view account_id, std::string_view region,
                                    std::string_view command) {
  return account_checked_action(account_id, region, command).value_or(std::string(command));
}

core::schemas::Remediation withhold_commands_unless_account_known(core::schemas::Remediation remediation,
                                                                  std::string_view rule_id,
                                                                  std::string_view account_id) {
  if (is_account_id(account_id)) return remediation;
  return withhold_commands(std::move(remediation), unknown_account_advisory(rule_id, account_id));
}

}  // namespace drossmark::rules::kit
