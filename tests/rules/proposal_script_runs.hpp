#pragma once
// Running a proposal script for real, for the tests of the commitment and schedule rules: shellcheck's
// verdict, and a run under a stub `aws` that answers from a small table and logs every call, so a
// test sees what the script would have changed (nothing, when a guard stops it).
#include <map>
#include <string>
#include <vector>

namespace drossmark::testing {

// "" when shellcheck (as bash) finds nothing; otherwise its report.
std::string shellcheck_findings(const std::string& script);

struct StubRun {
  int status = -1;                 // the script's exit status
  std::string output;              // its stdout and stderr together
  std::vector<std::string> calls;  // the argument lists the stub `aws` got, one line each
};

// Runs the script with bash, a stub `aws` first on PATH and `input` on stdin. The stub prints the
// answer of the first entry of `answers` whose key starts its argument list ("sts get-caller-identity",
// "ec2 describe-tags") and exits 0; a key whose answer starts with "FAIL" makes it exit 255 instead.
// Unlisted calls print nothing and succeed.
StubRun run_with_stub_aws(const std::string& script, const std::map<std::string, std::string>& answers,
                          const std::string& input = "");

// Runs the script with bash and the real `aws` CLI, with `env` added to the environment (for example
// AWS_ENDPOINT_URL pointing at the emulator) and `input` on stdin. `calls` stays empty.
StubRun run_with_env(const std::string& script, const std::map<std::string, std::string>& env,
                     const std::string& input = "");

}  // namespace drossmark::testing
