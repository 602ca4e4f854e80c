#pragma once
// Running the orphaned-resource rules' proposed scripts for real: shellcheck over the text, and a run
// with a stand-in `aws` (its answers scripted in bash) or with the installed AWS CLI against the local
// emulator, the typed confirmation fed on stdin.
#include <string>

namespace drossmark::testing {
// Each rule family's script runner keeps its own symbols until they share one runner.
inline namespace orphaned_scripts {

// shellcheck's findings of warning severity and above for a bash script, "" when there are none (or
// a note when shellcheck could not be run).
std::string shellcheck_findings(const std::string& script);

struct ScriptRun {
  int status = -1;      // exit status, -1 when the script did not exit normally
  std::string output;   // stdout and stderr together
  std::string aws_log;  // stand-in runs: every `aws` command line, one per line
};

// Runs script with PATH holding only the basic tools and an `aws` stand-in whose body is stub (bash,
// "$@" are the CLI's arguments; the stand-in logs each call first). input is fed on stdin.
ScriptRun run_with_stub_aws(const std::string& script, const std::string& stub,
                            const std::string& input = "YES\n");

// Runs script with the installed AWS CLI pointed at endpoint_url (dummy credentials, region us-east-1).
ScriptRun run_with_aws_cli(const std::string& script, const std::string& endpoint_url,
                           const std::string& input = "YES\n");

// Whether the AWS CLI is installed (on PATH).
bool aws_cli_installed();

}  // namespace orphaned_scripts
}  // namespace drossmark::testing
