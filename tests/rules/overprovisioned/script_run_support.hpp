#pragma once
// Runs a generated proposal script for real, with a stub `aws` first on PATH that records every call
// and answers from a table; and checks a script with shellcheck.
//
//   auto run = run_with_stub_aws(script, {{"sts get-caller-identity", {{"111122223333\n", 0}}},
//                                         {"ec2 start-instances", {{"", 255}, {"", 0}}}});
//   EXPECT_EQ(run.status, 1);
//   EXPECT_EQ(run.calls_starting("ec2 modify-instance-attribute").size(), 2u);
#include <string>
#include <utility>
#include <vector>

namespace drossmark::testing {
// Each rule family's script runner keeps its own symbols until they share one runner.
inline namespace overprovisioned_scripts {

// How the stub answers calls whose arguments (joined by spaces) begin with `prefix`: the n-th such
// call gets replies[n] (stdout, exit status), the last reply repeating. The first matching entry
// wins; an unmatched call prints nothing and succeeds.
struct StubReply {
  std::string prefix;
  std::vector<std::pair<std::string, int>> replies;
};

struct ScriptRun {
  int status = -1;                 // the script's exit status
  std::string output;              // stdout and stderr, interleaved
  std::vector<std::string> calls;  // the stub's calls in order, arguments joined by spaces
  std::vector<std::string> calls_starting(const std::string& prefix) const;
};

// Runs the script under bash in a fresh folder with `input` on stdin.
ScriptRun run_with_stub_aws(const std::string& script, const std::vector<StubReply>& stubs,
                            const std::string& input = "YES\n");

// Runs the script under bash with the real `aws` and these extra environment variables (NAME=value;
// AWS_PROFILE, AWS_SESSION_TOKEN, AWS_CONFIG_FILE and AWS_SHARED_CREDENTIALS_FILE are cleared), with
// `input` on stdin. `calls` stays empty.
ScriptRun run_script(const std::string& script, const std::vector<std::string>& environment,
                     const std::string& input = "YES\n");

// shellcheck's complaints at severity warning and above ("" when clean, or why it could not run).
std::string shellcheck_warnings(const std::string& script);

}  // namespace overprovisioned_scripts
}  // namespace drossmark::testing
