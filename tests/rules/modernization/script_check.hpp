#pragma once
// Running the modernization rules' proposed scripts in tests: ShellCheck's verdict on a script, and a
// script run for real in a scratch folder against a stub `aws` command placed first on PATH.
#include <map>
#include <string>

namespace drossmark::testing {
// Each rule family's script runner keeps its own symbols until they share one runner.
inline namespace modernization_scripts {

// "" when shellcheck (bash dialect) finds nothing to say; otherwise its report.
std::string shellcheck_findings(const std::string& script);

// What a run left behind.
struct StubRun {
  int exit_code = -1;
  std::string output;                        // stdout and stderr
  std::map<std::string, std::string> files;  // each file of the folder but the script and the stub
};

// Writes `stub` as the executable `aws` and `script` into a fresh folder holding `files`, then runs
// the script with bash, stdin from `input`, the folder first on PATH, STUB_DIR naming it and `env`
// (NAME=value words, shell-quoted by the caller) set. The stub records what it needs in the folder.
StubRun run_with_stub_aws(const std::string& script, const std::string& stub,
                          const std::map<std::string, std::string>& files, const std::string& env = "",
                          const std::string& input = "");

}  // namespace modernization_scripts
}  // namespace drossmark::testing
