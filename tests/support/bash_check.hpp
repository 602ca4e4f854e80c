#pragma once
// Syntax check of a generated bash script with `bash -n` (parses, runs nothing).
//
//   EXPECT_EQ(bash_syntax_errors(*remediation.cli_script), "");
#include <string>

namespace drossmark::testing {
// "" when bash accepts the script; otherwise bash's complaint (or why bash could not be run).
std::string bash_syntax_errors(const std::string& script);
}  // namespace drossmark::testing
