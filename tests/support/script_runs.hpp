#pragma once
// Running a generated proposal script for real: shellcheck's verdict on it, a run under a stub `aws`
// (first on PATH, every call logged before it answers), and a run with the installed AWS CLI pointed
// at a local endpoint. Each run happens in a fresh scratch folder, the script's working folder.
//
//   auto run = run_with_stub_aws(script, R"(
//     case "$1 $2" in
//       "sts get-caller-identity") echo 111122223333 ;;
//     esac)");
//   EXPECT_EQ(run.status, 0);
//   EXPECT_EQ(run.commands(), (std::vector<std::string>{"sts get-caller-identity", ...}));
//
//   auto run = run_with_stub_aws(script, {{"sts get-caller-identity", {{"111122223333\n", 0}}},
//                                         {"ec2 start-instances", {{"", 255}, {"", 0}}}});
//   EXPECT_EQ(run.calls_starting("ec2 modify-instance-attribute").size(), 2u);
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace drossmark::testing {

struct ScriptRun {
  int status = -1;                 // the script's exit status (-1: it did not run to an exit)
  std::string output;              // what it printed, stdout and stderr together
  std::vector<std::string> calls;  // stub runs: each `aws` call's arguments joined by spaces, in order
  // Every file left in the working folder (also the stub's $STUB_DIR), by name: what the stub kept
  // as state, and anything else the run created there.
  std::map<std::string, std::string> files;

  // Each call as "<service> <command>" (its first two arguments).
  std::vector<std::string> commands() const;
  // The calls whose arguments begin with prefix.
  std::vector<std::string> calls_starting(const std::string& prefix) const;
  // Every call, one per line.
  std::string call_log() const;
};

// shellcheck's findings on the script as bash, every severity, one per line ("" when it has none, or
// why shellcheck could not run). Not reported: SC2162 (read without -r), from the shared confirmation
// passage, where a backslash in the typed answer can only turn "YES" into something else; and SC2016
// (no expansion in single quotes), which every JMESPath literal (`"name"` inside a '...' query) draws.
std::string shellcheck_findings(const std::string& script);

// A workflow's script action as the shell would receive it: the block under "action: |", unindented
// ("" when the workflow has no such block).
std::string workflow_action(const std::string& workflow);

// The script run by bash with `input` on stdin, a stub `aws` first on PATH ahead of /usr/bin:/bin, the
// AWS credential variables cleared and `env` (NAME=value) added. The stub is a bash program whose
// body (stub_body) sees the CLI's arguments as "$@" and the working folder as $STUB_DIR, where it may
// keep state; `files` holds what it left there.
ScriptRun run_with_stub_aws(const std::string& script, const std::string& stub_body,
                            const std::string& input = "YES\n", const std::vector<std::string>& env = {});

// How the table form of the stub answers calls whose arguments (joined by spaces) begin with
// `prefix`: the n-th such call gets replies[n] (stdout, exit status), the last reply repeating. The
// first matching entry wins; an unmatched call prints nothing and succeeds.
struct StubReply {
  std::string prefix;
  std::vector<std::pair<std::string, int>> replies;
};
ScriptRun run_with_stub_aws(const std::string& script, const std::vector<StubReply>& replies,
                            const std::string& input = "YES\n");

// The script run by bash with `input` on stdin and the installed `aws` pointed at endpoint_url (dummy
// credentials, no profile or config files, the given default region). `calls` stays empty.
ScriptRun run_with_aws_cli(const std::string& script, const std::string& endpoint_url,
                           const std::string& input = "YES\n", const std::string& region = "us-east-1");

// Whether an AWS CLI that runs is installed here (the one run_with_aws_cli puts first in PATH).
bool aws_cli_installed();

}  // namespace drossmark::testing
