/*
 * Runs shell scripts in throwaway folders and hands back what they did, so that tests can check
 * real behaviour and not just script text. Both runners write the script and its input to a fresh
 * folder, run bash there through std::system, read the results back into a ScriptRun and then
 * delete the folder. The stub variant also generates a fake `aws` command, which shares its call
 * log, counters and replies with the runner through files in that folder. The shellcheck helper
 * uses the same folder pattern, but analyses the script without running it.
 */
#include "rules/overprovisioned/script_run_support.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace drossmark::testing {
// Each rule family's script runner keeps its own symbols until they share one runner.
inline namespace overprovisioned_scripts {
namespace {
namespace fs = std::filesystem;

// mkdtemp replaces the X's in place, hence the writable string. The caller must remove the folder.
fs::path fresh_dir() {
  std::string templ = (fs::temp_directory_path() / "drossmark-script-run-XXXXXX").string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("could not make a temporary folder");
  return templ;
}

void write(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A file that does not exist reads as "", so a script that never calls the stub ends with an empty
// call list.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// The text inside a double-quoted bash string, matched literally.
std::string double_quoted_body(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Inside double quotes bash still interprets these four characters, so `a$b` has to be written
    // `a\$b`.
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

// A final newline adds no empty entry: "a\nb\n" gives two lines. A logged argument that contains a
// newline is split over several entries.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}
}  // namespace

std::vector<std::string> ScriptRun::calls_starting(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const auto& call : calls)
    if (call.rfind(prefix, 0) == 0) out.push_back(call);
  return out;
}

ScriptRun run_with_stub_aws(const std::string& script, const std::vector<StubReply>& stubs,
                            const std::string& input) {
  const fs::path dir = fresh_dir();
  fs::create_directory(dir / "bin");
  // The call is logged before any matching, so unmatched calls are recorded too.
  std::string stub = "#!/bin/bash\nDIR='" + dir.string() + "'\nARGS=\"$*\"\nprintf '%s\\n' \"$ARGS\" >> \"$DIR/calls.log\"\n";
  for (std::size_t i = 0; i < stubs.size(); ++i) {
    const auto& replies = stubs[i].replies;
    for (std::size_t j = 0; j < replies.size(); ++j) {
      write(dir / ("reply_" + std::to_string(i) + "_" + std::to_string(j)), replies[j].first);
      write(dir / ("status_" + std::to_string(i) + "_" + std::to_string(j)), std::to_string(replies[j].second));
    }
    const std::string n = std::to_string(i);
    // With no replies, size() - 1 would wrap round to a huge number, so 0 is used.
    const std::string last = std::to_string(replies.empty() ? 0 : replies.size() - 1);
    // The quoted prefix matches literally and the bare * takes the rest. Each call is a new
    // process, so its number is kept in a file: with two replies, calls 0, 1 and 2 pick replies 0,
    // 1 and 1.
    stub += "if [[ \"$ARGS\" == \"" + double_quoted_body(stubs[i].prefix) + "\"* ]]; then\n"
            "  n=$(cat \"$DIR/count_" + n + "\" 2>/dev/null || echo 0)\n"
            "  echo $((n + 1)) > \"$DIR/count_" + n + "\"\n"
            "  k=$(( n < " + last + " ? n : " + last + " ))\n";
    if (replies.empty()) {
      stub += "  exit 0\n";
    } else {
      stub += "  cat \"$DIR/reply_" + n + "_$k\"\n"
              "  exit \"$(cat \"$DIR/status_" + n + "_$k\")\"\n";
    }
    stub += "fi\n";
  }
  stub += "exit 0\n";
  write(dir / "bin" / "aws", stub);
  // Without the execute bit, the PATH search would not run the stub.
  fs::permissions(dir / "bin" / "aws", fs::perms::owner_all);
  write(dir / "script.sh", script);
  write(dir / "input.txt", input);

  const std::string command = "cd '" + dir.string() + "' && PATH='" + (dir / "bin").string() +
                              "':\"$PATH\" bash script.sh < input.txt > output.txt 2>&1";
  const int raw = std::system(command.c_str());
  ScriptRun run;
  // std::system returns a wait status, not an exit code, so it must be unpacked; -1 means the
  // shell did not exit normally.
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.output = read(dir / "output.txt");
  run.calls = lines_of(read(dir / "calls.log"));
  fs::remove_all(dir);
  return run;
}

ScriptRun run_script(const std::string& script, const std::vector<std::string>& environment,
                     const std::string& input) {
  const fs::path dir = fresh_dir();
  write(dir / "script.sh", script);
  write(dir / "input.txt", input);
  std::string assignments;
  for (const auto& entry : environment) {
    std::string quoted = "'";
    // A single quote cannot be escaped inside single quotes, so it closes the string, adds \' and
    // reopens it: it's becomes 'it'\''s'.
    for (char c : entry) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    assignments += quoted + "' ";
  }
  const std::string command =
      "cd '" + dir.string() +
      "' && env -u AWS_PROFILE -u AWS_SESSION_TOKEN -u AWS_CONFIG_FILE -u AWS_SHARED_CREDENTIALS_FILE " +
      assignments + "bash script.sh < input.txt > output.txt 2>&1";
  const int raw = std::system(command.c_str());
  ScriptRun run;
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.output = read(dir / "output.txt");
  fs::remove_all(dir);
  return run;
}

std::string shellcheck_warnings(const std::string& script) {
  const fs::path dir = fresh_dir();
  write(dir / "script.sh", script);
  const std::string command = "shellcheck -s bash -S warning -f gcc '" + (dir / "script.sh").string() + "' > '" +
                              (dir / "out.txt").string() + "' 2>&1";
  const int raw = std::system(command.c_str());
  std::string out = read(dir / "out.txt");
  fs::remove_all(dir);
  // shellcheck also exits non-zero when it has complaints, so a bad status counts as a failed run
  // just when there is no text to return.
  if (raw != 0 && out.empty()) return "shellcheck could not run (status " + std::to_string(raw) + ")";
  return out;
}

}  // namespace overprovisioned_scripts
}  // namespace drossmark::testing
