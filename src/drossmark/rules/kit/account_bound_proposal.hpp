#pragma once
// Tying a whole proposal (script, Terraform snippet, workflow) to the account its finding was made in:
// the one-line form of the account check for a workflow's execute action, and the withholding of every
// command when the finding's account is not a 12-digit id. The script's own check is account_guard
// (account_guard.hpp).
#include <optional>
#include <string>
#include <string_view>

#include "drossmark/core/schemas.hpp"

namespace drossmark::rules::kit {

// The command prefixed with a check that the caller's account is account_id, in one line for a
// workflow's "action:" (a plain YAML scalar: it starts with "test", never with "[" or a quote):
//   test "$(aws sts get-caller-identity --region eu-west-1 --query Account --output text)" = "111122223333" && <command>
// region: the finding's region (see account_guard). None when account_id is not a 12-digit id.
std::optional<std::string> account_checked_action(std::string_view account_id, std::string_view region,
                                                  std::string_view command);

// The account-checked form of a workflow's command, or the command as it stands when account_id is not a
// 12-digit id (such a proposal's commands are withheld by withhold_commands_unless_account_known).
std::string account_checked_command(std::string_view account_id, std::string_view region,
                                    std::string_view command);

// The remediation as is when account_id is a 12-digit id; otherwise its script, snippet and workflow are
// replaced by unknown_account_advisory and safe_to_automate becomes false (the advice stays).
core::schemas::Remediation withhold_commands_unless_account_known(core::schemas::Remediation remediation,
                                                                  std::string_view rule_id,
                                                                  std::string_view account_id);

}  // namespace drossmark::rules::kit
