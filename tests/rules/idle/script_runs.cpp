#include "rules/idle/script_runs.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace drossmark::testing {
// Each rule family's script runner keeps its own symbols until they share one runner.
inline namespace idle_scripts {
namespace {
namespace fs = std::filesystem;

// A private folder, removed when the object goes.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "drossmark-script-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("could not make a temporary folder");
    path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void write(const fs::path& path, const std::string& text, bool executable = false) {
  std::ofstream(path, std::ios::binary) << text;
  if (executable) fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command line; its exit status, or -1 when it did not exit normally.
int shell(const std::string& command) {
  const int status = std::system(command.c_str());
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}
}  // namespace

std::string shellcheck_findings(const std::string& script) {
  TempDir dir;
  write(dir.path / "script.sh", script);
  // SC2162 (read without -r) comes from the shared confirmation passage of every rule's script, whose
  // texts are fixed; a backslash in the typed answer can only turn "YES" into something else.
  const int status =
      shell("shellcheck --format=gcc --exclude=SC2162 " + quoted((dir.path / "script.sh").string()) + " > " +
            quoted((dir.path / "out").string()) + " 2>&1");
  const std::string out = read(dir.path / "out");
  if (status != 0 && out.empty()) return "shellcheck failed with status " + std::to_string(status);
  return out;
}

ScriptRun run_with_stub_aws(const std::string& script, const std::string& stub_body,
                            const std::string& input) {
  TempDir dir;
  fs::create_directory(dir.path / "bin");
  write(dir.path / "bin" / "aws",
        "#!/bin/bash\necho \"$1 $2\" >> " + quoted((dir.path / "calls").string()) + "\n" + stub_body + "\n",
        true);
  write(dir.path / "script.sh", script);
  write(dir.path / "input", input);
  ScriptRun run;
  run.status = shell("cd " + quoted(dir.path.string()) + " && PATH=" + quoted((dir.path / "bin").string()) +
                     ":/usr/bin:/bin bash script.sh < input > out 2>&1");
  run.output = read(dir.path / "out");
  std::istringstream calls(read(dir.path / "calls"));
  for (std::string line; std::getline(calls, line);) run.calls.push_back(line);
  return run;
}

ScriptRun run_against_emulator(const std::string& script, const std::string& endpoint_url,
                               const std::string& input, const std::string& region) {
  TempDir dir;
  write(dir.path / "script.sh", script);
  write(dir.path / "input", input);
  ScriptRun run;
  run.status =
      shell("cd " + quoted(dir.path.string()) +
            " && env -u AWS_PROFILE -u AWS_SESSION_TOKEN -u AWS_CONFIG_FILE -u AWS_SHARED_CREDENTIALS_FILE"
            " AWS_ENDPOINT_URL=" +
            quoted(endpoint_url) +
            " AWS_ACCESS_KEY_ID=testing AWS_SECRET_ACCESS_KEY=testing AWS_DEFAULT_REGION=" + quoted(region) +
            " AWS_EC2_METADATA_DISABLED=true AWS_PAGER= NO_PROXY=127.0.0.1 no_proxy=127.0.0.1"
            " HOME=" +
            quoted(dir.path.string()) + " bash script.sh < input > out 2>&1");
  run.output = read(dir.path / "out");
  return run;
}

bool aws_cli_installed() {
  return shell("command -v aws > /dev/null 2>&1") == 0;
}

}  // namespace idle_scripts
}  // namespace drossmark::testing
