#include "support/script_runs.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace drossmark::testing {
namespace {
namespace fs = std::filesystem;

// A private scratch folder, removed when the object goes.
struct Scratch {
  fs::path root;
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "drossmark-script-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("could not make a temporary folder");
    root = pattern;
    fs::create_directory(work());
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  fs::path work() const { return root / "work"; }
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

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The `aws` that run_with_aws_cli puts first on PATH: the CLI named by DROSSMARK_TEST_AWS_CLI, given the
// endpoint on every call's command line. AWS CLI versions before 1.29 and 2.13 (Debian 12's 2.9.19 among
// them) ignore AWS_ENDPOINT_URL and would reach AWS itself; the script stays as it is proposed. Written
// once, as the program starts and no other thread runs: a program file still open for writing cannot be
// run ("Text file busy"), and a process another thread starts meanwhile would hold it open.
struct EndpointWrapper {
  fs::path dir;
  EndpointWrapper() {
    std::string pattern = (fs::temp_directory_path() / "drossmark-aws-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return;
    dir = pattern;
    write(dir / "aws", "#!/bin/sh\nexec \"$DROSSMARK_TEST_AWS_CLI\" --endpoint-url \"$AWS_ENDPOINT_URL\" \"$@\"\n",
          true);
  }
  ~EndpointWrapper() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  EndpointWrapper(const EndpointWrapper&) = delete;
  EndpointWrapper& operator=(const EndpointWrapper&) = delete;
};
const EndpointWrapper kEndpointWrapper;

// The AWS settings of whoever runs the tests never reach a script.
const char* const kClearedAws =
    "env -u AWS_PROFILE -u AWS_DEFAULT_PROFILE -u AWS_SESSION_TOKEN -u AWS_ACCESS_KEY_ID"
    " -u AWS_SECRET_ACCESS_KEY -u AWS_CONFIG_FILE -u AWS_SHARED_CREDENTIALS_FILE -u AWS_ENDPOINT_URL"
    " -u AWS_REGION -u AWS_DEFAULT_REGION";

// Runs script.sh with bash in the scratch's working folder, `assignments` (already quoted) added to a
// cleaned environment, and collects what it printed and left behind.
ScriptRun run_in(const Scratch& dir, const std::string& script, const std::string& input,
                 const std::string& assignments) {
  write(dir.root / "script.sh", script);
  write(dir.root / "input", input);
  ScriptRun run;
  run.status = shell(
      "cd " + quoted(dir.work().string()) + " && " + kClearedAws + " HOME=" + quoted(dir.work().string()) +
      " " + assignments + " bash " + quoted((dir.root / "script.sh").string()) + " < " +
      quoted((dir.root / "input").string()) + " > " + quoted((dir.root / "output").string()) + " 2>&1");
  run.output = read(dir.root / "output");
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir.work(), ec))
    run.files[entry.path().filename().string()] = entry.is_regular_file() ? read(entry.path()) : "";
  return run;
}
}  // namespace

std::vector<std::string> ScriptRun::commands() const {
  std::vector<std::string> out;
  for (const auto& call : calls) {
    const auto first = call.find(' ');
    const auto second = first == std::string::npos ? first : call.find(' ', first + 1);
    out.push_back(call.substr(0, second));
  }
  return out;
}

std::vector<std::string> ScriptRun::calls_starting(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const auto& call : calls)
    if (call.rfind(prefix, 0) == 0) out.push_back(call);
  return out;
}

std::string ScriptRun::call_log() const {
  std::string out;
  for (const auto& call : calls) out += call + "\n";
  return out;
}

std::string shellcheck_findings(const std::string& script) {
  Scratch dir;
  write(dir.root / "script.sh", script);
  const int status = shell("shellcheck --shell=bash --format=gcc --exclude=SC2162,SC2016 " +
                           quoted((dir.root / "script.sh").string()) + " > " +
                           quoted((dir.root / "out").string()) + " 2>&1");
  const std::string out = read(dir.root / "out");
  if (status != 0 && out.empty()) return "shellcheck failed with status " + std::to_string(status);
  return out;
}

std::string workflow_action(const std::string& workflow) {
  const std::string opening = "      action: |\n";
  const auto start = workflow.find(opening);
  if (start == std::string::npos) return "";
  std::string action;
  std::size_t at = start + opening.size();
  while (at < workflow.size()) {
    auto end = workflow.find('\n', at);
    if (end == std::string::npos) end = workflow.size();
    const std::string line = workflow.substr(at, end - at);
    action += (line.size() >= 8 ? line.substr(8) : line) + "\n";
    at = end + 1;
  }
  return action;
}

ScriptRun run_with_stub_aws(const std::string& script, const std::string& stub_body, const std::string& input,
                            const std::vector<std::string>& env) {
  Scratch dir;
  fs::create_directory(dir.root / "bin");
  // A call's newlines are logged as "\n" so that each call stays one line of the log.
  write(dir.root / "bin" / "aws",
        "#!/bin/bash\nSTUB_DIR=" + quoted(dir.work().string()) +
            "\nSTUB_CALL=\"$*\"\nprintf '%s\\n' \"${STUB_CALL//$'\\n'/\\\\n}\" >> " +
            quoted((dir.root / "calls").string()) + "\n" + stub_body + "\n",
        true);
  std::string assignments = "PATH=" + quoted((dir.root / "bin").string() + ":/usr/bin:/bin");
  for (const auto& entry : env) assignments += " " + quoted(entry);
  ScriptRun run = run_in(dir, script, input, assignments);
  run.calls = lines_of(read(dir.root / "calls"));
  return run;
}

ScriptRun run_with_stub_aws(const std::string& script, const std::vector<StubReply>& replies,
                            const std::string& input) {
  // The replies travel in the stub's own text; each entry counts its calls in a file beside the log.
  std::string body = "STUB_ARGS=\"$*\"\nSTUB_COUNTS=\"$(dirname \"$0\")\"\n";
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const auto& entry = replies[i];
    const std::string n = std::to_string(i);
    body += "if [[ \"$STUB_ARGS\" == " + quoted(entry.prefix) +
            "* ]]; then\n"
            "  n=$(cat \"$STUB_COUNTS/count_" +
            n +
            "\" 2>/dev/null || echo 0)\n"
            "  echo $((n + 1)) > \"$STUB_COUNTS/count_" +
            n + "\"\n";
    if (entry.replies.empty()) {
      body += "  exit 0\n";
    } else {
      body += "  case $n in\n";
      for (std::size_t j = 0; j < entry.replies.size(); ++j) {
        const auto& [text, status] = entry.replies[j];
        body += "    " + (j + 1 == entry.replies.size() ? std::string("*") : std::to_string(j)) +
                ") printf '%s' " + quoted(text) + "; exit " + std::to_string(status) + " ;;\n";
      }
      body += "  esac\n";
    }
    body += "fi\n";
  }
  body += "exit 0\n";
  return run_with_stub_aws(script, body, input);
}

// The AWS CLI's own program, one that runs: the `aws` that PATH finds first, as a user's shell would
// run it. A version manager's shim (pyenv's) costs a few seconds per call in its own start-up, which a
// script of a dozen calls multiplies past a test's time on a busy machine, so a shim is replaced by the
// program it would run. Then the Debian package's (/usr/bin/aws, which scripts/setup installs). A
// candidate that does not answer --version (a shim whose Python lacks the CLI) is passed over. "" when
// none runs.
static const std::string& real_aws_cli() {
  static const std::string found = [] {
    auto first_line = [](const std::string& command) {
      std::string out;
      if (FILE* p = popen(command.c_str(), "r")) {
        std::array<char, 512> buf{};
        while (fgets(buf.data(), buf.size(), p)) out += buf.data();
        pclose(p);
      }
      if (const auto nl = out.find('\n'); nl != std::string::npos) out.resize(nl);
      return out;
    };
    std::string on_path = first_line("command -v aws 2>/dev/null");
    if (on_path.find("/shims/") != std::string::npos)
      on_path = first_line("command -v pyenv > /dev/null 2>&1 && pyenv which aws 2>/dev/null");
    for (const std::string& candidate : {on_path, std::string("/usr/bin/aws")}) {
      std::error_code ec;
      if (candidate.empty() || !fs::is_regular_file(candidate, ec)) continue;
      if (shell(drossmark::testing::quoted(candidate) + " --version > /dev/null 2>&1") == 0) return candidate;
    }
    return std::string();
  }();
  return found;
}

ScriptRun run_with_aws_cli(const std::string& script, const std::string& endpoint_url,
                           const std::string& input, const std::string& region) {
  Scratch dir;
  const char* inherited = std::getenv("PATH");
  std::string path = inherited ? inherited : "/usr/bin:/bin";
  std::string cli;
  if (const std::string& aws = real_aws_cli(); !aws.empty() && !kEndpointWrapper.dir.empty()) {
    path = kEndpointWrapper.dir.string() + ":" + path;
    cli = " DROSSMARK_TEST_AWS_CLI=" + quoted(aws);
  }
  return run_in(
      dir, script, input,
      "PATH=" + drossmark::testing::quoted(path) + cli + " AWS_ENDPOINT_URL=" + quoted(endpoint_url) +
          " AWS_ACCESS_KEY_ID=testing AWS_SECRET_ACCESS_KEY=testing AWS_DEFAULT_REGION=" + quoted(region) +
          " AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null"
          " AWS_EC2_METADATA_DISABLED=true AWS_PAGER= NO_PROXY=127.0.0.1 no_proxy=127.0.0.1");
}

bool aws_cli_installed() {
  return !real_aws_cli().empty();
}

}  // namespace drossmark::testing
