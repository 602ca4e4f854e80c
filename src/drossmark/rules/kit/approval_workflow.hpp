#pragma once
// The workflows of the proposals: a notification, an approval, then the action. The texts that name
// the resource, the message and the command stay with each rule.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drossmark::rules::kit {

// The action of a changing workflow: strict mode, the account check when there is one, then the
// commands (the workflow's approval step stands in for a script's typed confirmation).
std::vector<std::string> checked_action(const std::optional<std::string>& account_check,
                                        const std::vector<std::string>& commands);

// A workflow that notifies (message_lines: the notify step's "message" lines as they stand), waits up
// to 48 hours for an approval, then runs the action as a script placed in a YAML block. name: the
// workflow's name ("resize-i-0abc").
std::vector<std::string> approved_action_workflow(const std::string& name,
                                                  const std::vector<std::string>& message_lines,
                                                  const std::vector<std::string>& action);

// A workflow that notifies (message_lines as they stand), waits up to 48 hours for an approval, then
// runs each action line as given, one step each, in order. name: the workflow's name.
std::vector<std::string> approval_workflow(const std::string& name,
                                           const std::vector<std::string>& message_lines,
                                           const std::vector<std::string>& actions);

// A manually triggered workflow: it posts message_lines (as they stand, under "message: |") to the
// slack channel, waits up to 48 hours for one of approvers ("resource-owner", "network-team",
// "data-team"), then runs the action line as given (a command, in its account-checked form where the
// rule checks the account, or a description of the step). name: the workflow's name
// ("remediate-ami-0abc").
std::vector<std::string> slack_approval_workflow(const std::string& name,
                                                 const std::vector<std::string>& message_lines,
                                                 std::string_view approvers, const std::string& action);

// slack_approval_workflow whose execute step runs a script (action: the script's lines, a YAML block):
// for a proposal whose unattended run must make the same checks as its script before it acts.
std::vector<std::string> slack_approval_script_workflow(const std::string& name,
                                                        const std::vector<std::string>& message_lines,
                                                        std::string_view approvers,
                                                        const std::vector<std::string>& action);

}  // namespace drossmark::rules::kit
