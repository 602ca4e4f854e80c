#pragma once
// Running the idle rules' proposed scripts for real: under shellcheck, under a stub `aws` command that
// answers what a test scripts and logs every call, and against the local AWS emulator with the
// installed AWS CLI.
//
//   auto run = run_with_stub_aws(script, R"(
//     case "$1 $2" in
//       "sts get-caller-identity") echo 111122223333 ;;
//       "cloudwatch get-metric-statistics") echo 0 ;;
//     esac)");
//   EXPECT_EQ(run.status, 0);
//   EXPECT_EQ(run.calls, (std::vector<std::string>{"sts get-caller-identity", ...}));
#include <map>
#include <string>
#include <vector>

namespace drossmark::testing {
// Each rule family's script runner keeps its own symbols until they share one runner.
inline namespace idle_scripts {

struct ScriptRun {
  int status = -1;                 // the script's exit status (-1: it did not run to an exit)
  std::string output;              // what it printed, stdout and stderr together
  std::vector<std::string> calls;  // the stub's calls, each as "<service> <command>" (stub runs only)
};

// shellcheck's findings on the script, one per line; "" when it has none. SC2162 (read without -r,
// from the shared confirmation passage) is not reported.
std::string shellcheck_findings(const std::string& script);

// The script run by bash with `input` on stdin and a stub `aws` first on PATH. The stub is a bash
// program whose body (stub_body) sees the CLI's arguments as "$@"; every call is logged first.
ScriptRun run_with_stub_aws(const std::string& script, const std::string& stub_body,
                            const std::string& input = "YES\n");

// The script run by bash with `input` on stdin and the installed `aws` pointed at the emulator at
// endpoint_url (dummy credentials, the given default region).
ScriptRun run_against_emulator(const std::string& script, const std::string& endpoint_url,
                               const std::string& input = "YES\n", const std::string& region = "us-east-1");

// Whether the AWS CLI is installed here.
bool aws_cli_installed();

}  // namespace idle_scripts
}  // namespace drossmark::testing
