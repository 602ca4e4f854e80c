/*
 * Executes generated shell scripts as real child processes and hands back their exit status and
 * output. Each run writes its files into a private temporary directory, builds one shell command
 * from quoted paths, and passes it to capture, which waits for the child to end. Only then is the
 * stub's call log read, and the directory is removed when the function returns.
 */
#include "rules/proposal_script_runs.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace drossmark::testing {
namespace {
namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp rewrites the trailing X characters in place, so the pattern needs a mutable buffer.
    // On failure path stays empty.
    std::string pattern = (fs::temp_directory_path() / "drossmark-stub-XXXXXX").string();
    if (char* made = mkdtemp(pattern.data())) path = made;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing a filesystem error out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A file that cannot be opened yields an empty string, so a script that never called the stub ends
// up with no calls.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Single-quoted for the shell.
std::string quoted(const std::string& text) {
  // A quote inside the text closes the string, adds an escaped quote and reopens it: it's becomes
  // 'it'\''s'.
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::pair<int, std::string> capture(const std::string& command) {
  std::string output;
  int status = -1;
  if (FILE* p = popen(command.c_str(), "r")) {
    std::array<char, 512> buf{};
    while (fgets(buf.data(), buf.size(), p)) output += buf.data();
    const int raw = pclose(p);
    // A child killed by a signal has no exit code and gives -1, the same as a failed popen.
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }
  return {status, output};
}
}  // namespace

std::string shellcheck_findings(const std::string& script) {
  TempDir dir;
  const fs::path file = dir.path / "proposal.sh";
  std::ofstream(file, std::ios::binary) << script;
  auto [status, output] = capture("shellcheck -s bash " + quoted(file.string()) + " 2>&1");
  if (status != 0 && output.empty()) return "shellcheck failed with status " + std::to_string(status);
  return status == 0 ? "" : output;
}

StubRun run_with_stub_aws(const std::string& script, const std::map<std::string, std::string>& answers,
                          const std::string& input) {
  TempDir dir;
  const fs::path log = dir.path / "calls.log";
  std::string stub = "#!/bin/bash\nprintf '%s\\n' \"$*\" >> " + quoted(log.string()) + "\n";
  // The map iterates in key order and the first match exits, so a key "ec2" hides the longer "ec2
  // describe-tags".
  for (const auto& [prefix, answer] : answers) {
    stub += "case \"$*\" in " + quoted(prefix) + "*)\n";
    if (answer.rfind("FAIL", 0) == 0)
      stub += "  echo " + quoted(answer) + " >&2; exit 255;;\n";
    else
      stub += "  printf '%s\\n' " + quoted(answer) + "; exit 0;;\nesac\n";
    if (answer.rfind("FAIL", 0) == 0) stub += "esac\n";
  }
  stub += "exit 0\n";
  const fs::path bin = dir.path / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "aws", std::ios::binary) << stub;
  fs::permissions(bin / "aws", fs::perms::owner_all);
  const fs::path file = dir.path / "proposal.sh";
  std::ofstream(file, std::ios::binary) << script;
  const fs::path in = dir.path / "stdin";
  std::ofstream(in, std::ios::binary) << input;

  StubRun run;
  auto [status, output] = capture("PATH=" + quoted(bin.string()) + ":\"$PATH\" bash " +
                                  quoted(file.string()) + " < " + quoted(in.string()) + " 2>&1");
  run.status = status;
  run.output = output;
  std::istringstream lines(read_all(log));
  // Calls are split at newlines, so an argument containing one spreads over several entries.
  for (std::string line; std::getline(lines, line);) run.calls.push_back(line);
  return run;
}

StubRun run_with_env(const std::string& script, const std::map<std::string, std::string>& env,
                     const std::string& input) {
  TempDir dir;
  const fs::path file = dir.path / "proposal.sh";
  std::ofstream(file, std::ios::binary) << script;
  const fs::path in = dir.path / "stdin";
  std::ofstream(in, std::ios::binary) << input;
  std::string prefix;
  // Only values are quoted; names must be valid shell variable names.
  for (const auto& [name, value] : env) prefix += name + "=" + quoted(value) + " ";
  auto [status, output] =
      capture(prefix + "bash " + quoted(file.string()) + " < " + quoted(in.string()) + " 2>&1");
  return {.status = status, .output = output, .calls = {}};
}

}  // namespace drossmark::testing
