#include "rules/orphaned/script_runs.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace drossmark::testing {
// Each rule family's script runner keeps its own symbols until they share one runner.
inline namespace orphaned_scripts {
namespace fs = std::filesystem;
namespace {

fs::path fresh_dir(const std::string& kind) {
  // The process id separates test processes running at once and the counter separates calls within
  // one, so no two live runs share a directory.
  static std::atomic<int> counter{0};
  fs::path dir = fs::temp_directory_path() /
                 ("drossmark-" + kind + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  fs::remove_all(dir);
  fs::create_directories(dir / "bin");
  return dir;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The path must not contain a single quote, which would end the quoting early.
std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// Runs command in a shell; the status of the command.
int run(const std::string& command) {
  const int raw = std::system(command.c_str());
  // system returns a wait status, not an exit code: exit 3 must be unpacked to 3, and a shell that
  // did not exit normally gives -1.
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

ScriptRun run_in(const fs::path& dir, const std::string& script, const std::string& env,
                 const std::string& input) {
  // Both streams are temporaries, closed at the end of their statements, so the files are complete
  // before the shell opens them.
  std::ofstream(dir / "script.sh") << script;
  std::ofstream(dir / "input") << input;
  ScriptRun out;
  // env -i drops the caller's environment, so the script sees only the assignments in env. These
  // are pasted in as shell text, so callers must quote values themselves.
  out.status = run("cd " + quoted(dir) + " && env -i " + env + " /usr/bin/bash " + quoted(dir / "script.sh") +
                   " <" + quoted(dir / "input") + " >" + quoted(dir / "output") + " 2>&1");
  out.output = read_file(dir / "output");
  out.aws_log = read_file(dir / "aws.log");
  return out;
}

std::string which(const std::string& tool) {
  std::string path;
  if (FILE* p = popen(("command -v " + tool + " 2>/dev/null").c_str(), "r")) {
    std::array<char, 512> buf{};
    while (fgets(buf.data(), buf.size(), p)) path += buf.data();
    pclose(p);
  }
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  return path;
}
}  // namespace

std::string shellcheck_findings(const std::string& script) {
  // The note is not empty, so a test that expects "" fails when the tool is missing.
  if (which("shellcheck").empty()) return "shellcheck is not installed";
  const fs::path dir = fresh_dir("shellcheck");
  std::ofstream(dir / "script.sh") << script;
  const int status = run("shellcheck --shell=bash --severity=warning --format=gcc " +
                         quoted(dir / "script.sh") + " >" + quoted(dir / "out") + " 2>&1");
  std::string out = read_file(dir / "out");
  fs::remove_all(dir);
  if (status != 0 && out.empty()) out = "shellcheck failed with status " + std::to_string(status);
  return out;
}

ScriptRun run_with_stub_aws(const std::string& script, const std::string& stub, const std::string& input) {
  const fs::path dir = fresh_dir("stub-aws");
  // The log line comes before the stub body, so a call is recorded even when the stub exits early.
  std::ofstream(dir / "bin" / "aws") << "#!/bin/bash\necho \"$*\" >> " << quoted(dir / "aws.log") << "\n"
                                     << stub << "\n";
  fs::permissions(dir / "bin" / "aws", fs::perms::owner_all);
  for (const char* tool : {"bash", "mktemp", "rm", "grep", "cat", "date", "awk", "sed", "python3"}) {
    const std::string path = which(tool);
    if (!path.empty()) fs::create_symlink(path, dir / "bin" / tool);
  }
  ScriptRun out = run_in(dir, script, "PATH=" + (dir / "bin").string(), input);
  fs::remove_all(dir);
  return out;
}

bool aws_cli_installed() {
  return !which("aws").empty();
}

ScriptRun run_with_aws_cli(const std::string& script, const std::string& endpoint_url,
                           const std::string& input) {
  const fs::path dir = fresh_dir("aws-cli");
  const char* path = std::getenv("PATH");
  const char* home = std::getenv("HOME");
  // Pointing both AWS files at /dev/null keeps the user's own profiles out of the run.
  const std::string env =
      "PATH='" + std::string(path ? path : "/usr/bin:/bin") + "' HOME='" + std::string(home ? home : "/tmp") +
      "' AWS_ENDPOINT_URL='" + endpoint_url +
      "' AWS_ACCESS_KEY_ID=testing AWS_SECRET_ACCESS_KEY=testing AWS_DEFAULT_REGION=us-east-1 "
      "AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null AWS_PAGER=";
  ScriptRun out = run_in(dir, script, env, input);
  fs::remove_all(dir);
  return out;
}

}  // namespace orphaned_scripts
}  // namespace drossmark::testing
