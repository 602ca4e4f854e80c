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

}  // namespace drossmark::testing
