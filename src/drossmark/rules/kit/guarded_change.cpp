/*
 * Builds the shell lines that stand in front of a change and stop it when the resource is no
 * longer free to change. guarded_action puts strict mode first, then the account check,
 * change_checks and the caller's commands. A check that fails exits the script, so this order is
 * what keeps the commands from running.
 */
#include "drossmark/rules/kit/guarded_change.hpp"

#include "drossmark/rules/kit/account_guard.hpp"
#include "drossmark/rules/kit/proposal_text.hpp"

namespace drossmark::rules::kit {

std::vector<std::string> used_now_lines(const std::string& subject, const std::string& what,
                                        const std::string& read) {
  // Whitespace is stripped for the test only, so a read that prints blank lines counts as no user.
  // The message squeezes tabs and newlines instead, so two names on two lines come out as "a b".
  return {"USED_NOW=$(" + read + ")",
          "if [ -n \"${USED_NOW//[[:space:]]/}\" ] && [ \"$USED_NOW\" != \"None\" ]; then",
          "  echo \"" + subject + " is used now by " + what +
              ": $(printf '%s' \"$USED_NOW\" | tr -s '\\t\\n' '  '); nothing was changed.\" >&2",
          "  exit 1", "fi"};
}

std::vector<std::string> change_checks(const core::schemas::Finding& finding, const GuardedChange& change) {
  std::vector<std::string> out = tag_recheck_lines(change.tags, change.resource,
                                                   place_shell_arg(finding.region).text, change.subject,
                                                   finding, change.parking);
  out.insert(out.end(), change.rechecks.begin(), change.rechecks.end());
  return out;
}

std::vector<std::string> guarded_action(const core::schemas::Finding& finding, const GuardedChange& change,
                                        const std::vector<std::string>& commands) {
  std::vector<std::string> action = {"set -euo pipefail"};
  if (auto guard = account_guard(finding.account_id, finding.region)) action.push_back(std::move(*guard));
  for (auto& line : change_checks(finding, change)) action.push_back(std::move(line));
  action.insert(action.end(), commands.begin(), commands.end());
  return action;
}

}  // namespace drossmark::rules::kit
