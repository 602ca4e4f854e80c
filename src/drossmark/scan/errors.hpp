#pragma once
// Exit codes of the command line and the one-line error reports behind them: the scan road ends with
// them as every command does, so they live with the road and the front end takes them from here.
//
// Scripts and schedulers branch on the exit code, so each kind of outcome has its own:
//   0  success
//   1  error: the command could not do its work (AWS unreachable, database or file problems, ...)
//   2  usage: an unknown option, a missing argument or an invalid option value
//   3  partial scan: the scan was stored and printed, but some rules or accounts failed
//   4  credentials or access: no credentials, an unknown profile, credentials AWS rejects, or an
//      account that refuses the scan
//   130 interrupted (Ctrl-C)
#include <exception>
#include <stdexcept>
#include <string>

namespace drossmark::scan::errors {

enum class ExitCode : int { OK = 0, ERROR = 1, USAGE = 2, PARTIAL = 3, ACCESS = 4, INTERRUPTED = 130 };

inline int to_int(ExitCode code) { return static_cast<int>(code); }

// An error the front end reports as "drossmark: error: <message>", optionally followed by a hint line,
// and ends the command with its exit code.
class CliError : public std::runtime_error {
 public:
  CliError(ExitCode code, const std::string& message, std::string hint = "")
      : std::runtime_error(message), code_(code), hint_(std::move(hint)) {}
  ExitCode code() const { return code_; }
  const std::string& hint() const { return hint_; }

 private:
  ExitCode code_;
  std::string hint_;
};

// An invalid option value (exit code 2).
class UsageError : public CliError {
 public:
  explicit UsageError(const std::string& message, std::string hint = "")
      : CliError(ExitCode::USAGE, message, std::move(hint)) {}
};

// What the user is told about an error that ended a command.
struct Report {
  ExitCode code = ExitCode::ERROR;
  std::string message;
  std::string hint;  // "" when there is nothing to add
};

// Whether an AWS error code means the caller's identity or rights were refused.
bool is_access_denied_code(const std::string& code);

// Turns the error that ended a command into its report: CliError as it stands; AWS credential
// errors and refused identities -> ACCESS with a hint on how to give credentials; refused rights ->
// ACCESS naming `drossmark permissions`; other AWS and local errors -> ERROR with their text.
Report classify(std::exception_ptr error);

}  // namespace drossmark::scan::errors
