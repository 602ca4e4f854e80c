#pragma once
// Runs a program to completion with a changed environment and collects its exit code and output.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace drossmark::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

// env: variables to set (a value) or remove (nullopt); the rest of this process's environment is kept.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::optional<std::string>>& env = {});

// An environment (for run_process) in which the AWS layer sees nothing of this machine's setup: no
// keys, profile, region, instance or container metadata; HOME is `home` and the shared files are
// `home`/.aws/config and `home`/.aws/credentials; AWS_ENDPOINT_URL is `endpoint` when given. Colours
// are off.
std::map<std::string, std::optional<std::string>> isolated_aws_env(
    const std::string& home, const std::optional<std::string>& endpoint);

// isolated_aws_env with the emulator's dummy keys when there is an endpoint (none without one).
std::map<std::string, std::optional<std::string>> emulator_env(const std::string& home,
                                                               const std::optional<std::string>& endpoint);

#ifdef DROSSMARK_BINARY
// The drossmark binary with `args`, in emulator_env(home, endpoint) and without this machine's
// language-model key or base URL; `extra` is applied last (a value sets a variable, nullopt removes it).
ProcessResult run_drossmark(std::vector<std::string> args, const std::string& home,
                            const std::optional<std::string>& endpoint,
                            const std::map<std::string, std::optional<std::string>>& extra = {});
#endif

// A PDF's text as `pdftotext -layout` prints it; the calling test fails when it cannot be read.
std::string pdf_layout_text(const std::string& pdf);

}  // namespace drossmark::testing
