#include "rules/modernization/script_check.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace drossmark::testing {
// Each rule family's script runner keeps its own symbols until they share one runner.
inline namespace modernization_scripts {
namespace {
namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Runs a command line with /bin/sh, returning its exit status and what it printed.
std::pair<int, std::string> run(const std::string& command) {
  std::string output;
  // popen's pipe carries standard output alone; the redirection joins standard error to it.
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return {-1, "could not run: " + command};
  std::array<char, 512> buf{};
  while (fgets(buf.data(), buf.size(), p)) output += buf.data();
  const int status = pclose(p);
  // pclose returns a wait status, not an exit code, so it is unpacked here; a shell ended by a
  // signal gives -1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

fs::path scratch_folder() {
  static std::atomic<int> counter{0};
  // The process id keeps parallel test processes apart and the counter keeps calls within one
  // apart: process 4321 gets ...-4321-0, then ...-4321-1.
  fs::path dir = fs::temp_directory_path() /
                 ("drossmark-script-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  // Process ids come round again, so a folder of the same name may remain from an earlier run.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}
}  // namespace

std::string shellcheck_findings(const std::string& script) {
  const fs::path dir = scratch_folder();
  write(dir / "script.sh", script);
  auto [status, output] = run("shellcheck --shell=bash '" + (dir / "script.sh").string() + "'");
  fs::remove_all(dir);
  if (status == 0) return "";
  // A silent failure still returns text, because "" means a clean script to the caller.
  return output.empty() ? "shellcheck failed with status " + std::to_string(status) : output;
}

StubRun run_with_stub_aws(const std::string& script, const std::string& stub,
                          const std::map<std::string, std::string>& files, const std::string& env,
                          const std::string& input) {
  const fs::path dir = scratch_folder();
  write(dir / "aws", stub);
  // The PATH search passes over files without the execute bit, so a real `aws` could run instead.
  fs::permissions(dir / "aws", fs::perms::owner_all);
  write(dir / "script.sh", script);
  write(dir / "input", input);
  for (const auto& [name, text] : files) write(dir / name, text);
  const std::string d = dir.string();
  // `env` comes after PATH and STUB_DIR, so a NAME repeated there wins over these.
  auto [status, output] = run("cd '" + d + "' && env PATH='" + d + "':\"$PATH\" STUB_DIR='" + d + "' " + env +
                              " bash script.sh < input");
  StubRun result{.exit_code = status, .output = output};
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name == "aws" || name == "script.sh" || name == "input") continue;
    result.files[name] = slurp(entry.path());
  }
  fs::remove_all(dir);
  return result;
}

}  // namespace modernization_scripts
}  // namespace drossmark::testing
