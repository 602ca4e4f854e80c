/*
 * Builds workflows as lists of YAML lines whose indentation is written out by hand. There is a
 * plain family and a Slack one, and in both the script form calls the one-line form first and then
 * appends the script as a block. Message lines go in unchanged, so the caller must indent them to
 * fit under the notify step. Execute steps come after the approve step, so the action waits for
 * it.
 */
#include "drossmark/rules/kit/approval_workflow.hpp"

#include "drossmark/rules/kit/resize_support.hpp"

namespace drossmark::rules::kit {

std::vector<std::string> checked_action(const std::optional<std::string>& account_check,
                                        const std::vector<std::string>& commands) {
  // Strict mode comes first so that a failing line in the check or the commands ends the script
  // before the next one runs.
  std::vector<std::string> action = {"set -euo pipefail"};
  if (account_check) action.push_back(*account_check);
  action.insert(action.end(), commands.begin(), commands.end());
  return action;
}

std::vector<std::string> approval_workflow(const std::string& name,
                                           const std::vector<std::string>& message_lines,
                                           const std::vector<std::string>& actions) {
  std::vector<std::string> workflow = {"name: " + name, "steps:", "  - notify:"};
  workflow.insert(workflow.end(), message_lines.begin(), message_lines.end());
  workflow.emplace_back("  - approve:");
  workflow.emplace_back("      timeout: 48h");
  // An empty list adds no execute step, which approved_action_workflow relies on to add its own.
  for (const std::string& action : actions) {
    workflow.emplace_back("  - execute:");
    // The action lands unquoted on one line, so it must be readable as a YAML value there.
    workflow.push_back("      action: " + action);
  }
  return workflow;
}

std::vector<std::string> approved_action_workflow(const std::string& name,
                                                  const std::vector<std::string>& message_lines,
                                                  const std::vector<std::string>& action) {
  // The steps up to the approval, then one step whose action is the script as a YAML block.
  std::vector<std::string> workflow = approval_workflow(name, message_lines, {});
  workflow.emplace_back("  - execute:");
  workflow.emplace_back("      action: |");
  // The script must sit deeper than the action key, which starts at column six, or YAML would end
  // the block; hence 8.
  for (auto& line : indented(action, 8)) workflow.push_back(std::move(line));
  return workflow;
}

std::vector<std::string> slack_approval_workflow(const std::string& name,
                                                 const std::vector<std::string>& message_lines,
                                                 std::string_view approvers, const std::string& action) {
  std::vector<std::string> workflow = {"name: " + name, "trigger: manual",      "steps:",
                                       "  - notify:",   "      channel: slack", "      message: |"};
  workflow.insert(workflow.end(), message_lines.begin(), message_lines.end());
  workflow.emplace_back("  - approve:");
  workflow.emplace_back("      timeout: 48h");
  // The text goes inside a YAML flow list, so "network-team, data-team" would become two
  // approvers.
  workflow.push_back("      approvers: [" + std::string(approvers) + "]");
  workflow.emplace_back("  - execute:");
  workflow.push_back("      action: " + action);
  return workflow;
}

std::vector<std::string> slack_approval_script_workflow(const std::string& name,
                                                        const std::vector<std::string>& message_lines,
                                                        std::string_view approvers,
                                                        const std::vector<std::string>& action) {
  // Passing "|" as the action makes the last line "action: |", which opens the block, so the
  // script lines must follow directly with nothing in between.
  std::vector<std::string> workflow = slack_approval_workflow(name, message_lines, approvers, "|");
  for (auto& line : indented(action, 8)) workflow.push_back(std::move(line));
  return workflow;
}

}  // namespace drossmark::rules::kit
