#pragma once
// The opening check of every proposal that changes something: the script stops before it touches
// anything unless the credentials it runs with belong to the account the finding was made in. A name
// (a function, a log group, a table) means another resource in another account, so a script run
// under the wrong profile must never act on it.
#include <optional>
#include <string>
#include <string_view>

namespace drossmark::rules::kit {

// Whether text is an AWS account id (exactly 12 ASCII digits).
bool is_account_id(std::string_view text);

// Script lines (joined by "\n", so the passage stands as one element of a `lines` list) that read
// the caller's account with `aws sts get-caller-identity --region <region>` and stop with status 1,
// changing nothing, when it cannot be read or is not account_id. Place them right after
// "set -euo pipefail". region is the finding's region as AWS gave it (placed here): the AWS CLI refuses
// a call without a region in a shell that has no default one, so every call of a script names it.
// None when account_id is not a 12-digit id ("unknown", empty, anything else): a proposal for an
// unknown account has no account to check against, so its commands must be withheld.
std::optional<std::string> account_guard(std::string_view account_id, std::string_view region);

// " --region <region>" as a shell word placed for a command, or "" when region is empty.
std::string region_option(std::string_view region);

// Whether a script stored with a finding of account_id in region changes nothing unchecked: it holds
// this build's account check (account_guard's lines, as written now), or it runs no command at all (an
// advisory of comments). A script stored by an older build may lack the check, or hold an earlier form
// of it (one without the region, which the AWS CLI refuses in a shell with no default region).
bool script_checks_account(std::string_view script, std::string_view account_id, std::string_view region);

// The comment lines (each ending in "\n") that replace a proposal's commands when account_guard has
// no account to check against.
std::string unknown_account_advisory(std::string_view rule_id, std::string_view account_id);

}  // namespace drossmark::rules::kit
