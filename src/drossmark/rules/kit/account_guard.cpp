/*
 * Writes the shell passage that compares the caller's account with the expected one, and later
 * recognises that passage in a stored script. Both sides use account_guard: script_checks_account
 * searches for its exact text, so changing a single word of the passage makes scripts stored with
 * the former wording fail the check. Without a valid id there is no passage, and
 * unknown_account_advisory supplies comment lines instead.
 */
#include "drossmark/rules/kit/account_guard.hpp"

#include "drossmark/providers/aws/session.hpp"
#include "drossmark/remediation/sanitize.hpp"

namespace drossmark::rules::kit {

bool is_account_id(std::string_view text) { return providers::aws::session::is_account_id(text); }

std::string region_option(std::string_view region) {
  const auto placed = remediation::sanitize::place_shell_arg(region);
  // The leading space belongs to the result, so callers append it straight after a word; an empty
  // region leaves no --region without a value.
  return placed.text.empty() ? std::string() : " --region " + placed.text;
}

std::optional<std::string> account_guard(std::string_view account_id, std::string_view region) {
  if (!is_account_id(account_id)) return std::nullopt;
  const std::string expected(account_id);
  return "EXPECTED_ACCOUNT=\"" + expected + "\"\n"
         "CALLER_ACCOUNT=$(aws sts get-caller-identity" + region_option(region) +
         " --query Account --output text) || {\n"
         "  echo \"Cannot read the account of these credentials (aws sts get-caller-identity); nothing was "
         "changed.\" >&2\n"
         "  exit 1\n"
         "}\n"
         "if [ \"$CALLER_ACCOUNT\" != \"$EXPECTED_ACCOUNT\" ]; then\n"
         "  echo \"These credentials are for account $CALLER_ACCOUNT, but this proposal is for account "
         "$EXPECTED_ACCOUNT; nothing was changed.\" >&2\n"
         "  exit 1\n"
         "fi";
}

bool script_checks_account(std::string_view script, std::string_view account_id, std::string_view region) {
  // With an invalid account id there is no guard to look for, and the script is judged by the line
  // scan alone.
  if (const auto guard = account_guard(account_id, region); guard && script.find(*guard) != std::string_view::npos)
    return true;
  // No check: only a script without a single command passes.
  std::size_t start = 0;
  while (start < script.size()) {
    std::size_t end = script.find('\n', start);
    // A last line without a newline ends at the script's size; start then moves past it and the
    // loop stops.
    if (end == std::string_view::npos) end = script.size();
    std::string_view line = script.substr(start, end - start);
    start = end + 1;
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) continue;
    line = line.substr(first);
    // A shebang line starts with # too, so it counts as a comment here.
    if (line.front() == '#' || line.rfind("set -euo pipefail", 0) == 0) continue;
    return false;
  }
  return true;
}

std::string unknown_account_advisory(std::string_view rule_id, std::string_view account_id) {
  const std::string shown = remediation::sanitize::sanitize_shell_arg(std::string(account_id));
  return "# DrossMark — " + std::string(rule_id) + ": advisory only\n" +
         "# The finding's account (" + (shown.empty() ? std::string("unknown") : shown) +
         ") is not a 12-digit AWS account id, so a script could not check that it runs in the right\n"
         "# account. No command is proposed: review the resource in the AWS console of its account.\n";
}

}  // namespace drossmark::rules::kit
