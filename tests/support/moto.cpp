/*
 * Runs the moto emulator as a child process and gives tests its URL, sessions and a way to seed
 * it. Children go through spawn, which sends their output to temporary files; those files are how
 * start-up errors, the gap endpoint's port and a seed's result come back. The constructor returns
 * only once the server has answered over HTTP, so url() is usable from then on. The gap-filling
 * endpoint is a second child, started on demand with the emulator as its upstream. One lazily
 * built instance is shared by the process under shared_mu.
 */
#include "support/moto.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "aws/http.hpp"

extern char** environ;

namespace drossmark::testing {
namespace {

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // An empty PATH entry is skipped here, although a shell would read it as the current
    // directory.
    if (dir.empty()) continue;
    std::string full = dir + "/" + program;
    if (::access(full.c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates an empty file and returns its name; the caller unlinks it. mkstemps needs the six X's
// directly before the suffix and the suffix's length, so ".py" passes 3 and yields a name such as
// /tmp/drossmark-moto-Ab12Cd.py.
std::string temp_path(const std::string& suffix) {
  std::string tmpl = "/tmp/drossmark-moto-XXXXXX" + suffix;
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkstemps(buf.data(), static_cast<int>(suffix.size()));
  if (fd < 0) throw std::runtime_error("cannot make a temporary file");
  ::close(fd);
  return std::string(buf.data());
}

// sin_port stays zero, so bind lets the kernel choose a port and getsockname reads the choice
// back. The socket is closed before returning because the server has to bind that port itself;
// nothing reserves it in between.
int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot find a free loopback port");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// fork + exec with stdin from /dev/null and stdout/stderr to files. The child is its own process
// group (so stopping it stops what it started) and dies with the process that made it, even when
// that one is killed (a test timeout), so no emulator outlives its test.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& out_path, const std::string& err_path) {
  // Both pointer arrays are built before the fork, so the child allocates nothing between fork and
  // exec. They point into argv and env, which outlive the call, and exec requires the closing
  // null.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("cannot start a process");
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal would ever come; a changed
    // parent id reveals that case and the child leaves at once.
    if (::getppid() != parent) ::_exit(127);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_TRUNC | O_CREAT, 0600);
    int err = ::open(err_path.c_str(), O_WRONLY | O_TRUNC | O_CREAT, 0600);
    // Status 127, as a shell gives for a command it cannot run, also reports a failed exec. The
    // parent sees it only through waitpid, since spawn itself has already returned a pid.
    if (in < 0 || out < 0 || err < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// Copies this process's environment without the overridden and removed names, then appends the
// overrides. Dropping the inherited entry first keeps a name from appearing twice: with
// AWS_DEFAULT_REGION=eu-west-1 inherited and us-east-1 as override, only the latter is passed on.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& overrides,
                                          const std::vector<std::string>& removed) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const auto& [k, v] : overrides) drop = drop || k == name;
    for (const auto& r : removed) drop = drop || r == name;
    if (!drop) out.push_back(entry);
  }
  for (const auto& [k, v] : overrides) out.push_back(k + "=" + v);
  return out;
}

std::string tail(const std::string& text, std::size_t n = 2000) {
  return text.size() <= n ? text : text.substr(text.size() - n);
}

// Stops a process started by spawn (and what it started): TERM, then KILL after 5 s.
void stop(pid_t& pid) {
  // Guards the negated pid below: kill with 0 would signal the caller's own process group, and -1
  // would turn into process 1. It also makes stopping a child that never started, or was already
  // stopped, do nothing.
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  // waitpid returns 0 while the child still runs; any other result ends the wait, and a child that
  // has exited is reaped by the same call.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid = -1;
}

// Guards the three variables below. shared_tried records that a start was attempted, which a null
// shared_server alone cannot tell.
std::mutex shared_mu;
std::unique_ptr<MotoServer> shared_server;
std::string shared_reason;
bool shared_tried = false;

}  // namespace

// Without the script on PATH, the only proof is a real import, so this starts Python and blocks
// until it exits. A missing module gives a non-zero exit status and so false.
bool MotoServer::installed() {
  if (on_path("moto_server")) return true;
  if (!on_path("python3")) return false;
  std::string out = temp_path(".out");
  pid_t pid = spawn({"python3", "-c", "import moto.server"}, environment_with({}, {}), out, out);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::unlink(out.c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Makes up to three attempts of at most 60 s of polling each, every one on a fresh port. A
// throwing constructor gets no destructor call, so the failure path kills the child and unlinks
// the log itself.
MotoServer::MotoServer() {
  if (!installed())
    throw std::runtime_error("moto is not installed (neither moto_server nor python3 -m moto.server)");
  log_path_ = temp_path(".log");
  std::string last_error;
  // A port found free may be taken before the server binds it: try a few.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = free_loopback_port();
    std::vector<std::string> argv;
    if (on_path("moto_server"))
      argv = {"moto_server", "-H", "127.0.0.1", "-p", std::to_string(port_)};
    else
      argv = {"python3", "-m", "moto.server", "-H", "127.0.0.1", "-p", std::to_string(port_)};
    // Without this the emulator lists ~1,200 public AMIs and their snapshots as the account's own.
    pid_ = spawn(argv, environment_with({{"MOTO_EC2_LOAD_DEFAULT_AMIS", "false"}}, {}), log_path_, log_path_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // An early exit, for example because the port was taken, is noticed here instead of after
      // the full 60 s. The child is now reaped, so pid_ is cleared to keep the kill below from
      // signalling a reused pid.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        last_error = "moto_server exited at start: " + tail(read_all(log_path_));
        break;
      }
      try {
        auto resp =
            aws::http::send("GET", url() + "/moto-api/", {}, "",
                            {.connect_timeout_seconds = 1, .read_timeout_seconds = 5, .bypass_proxy = true});
        if (resp.status == 200) return;
      } catch (const aws::Error&) {
        // not up yet
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Still positive only when the deadline passed with the child running.
    if (pid_ > 0) {
      last_error = "moto_server did not answer within 60 s: " + tail(read_all(log_path_));
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  ::unlink(log_path_.c_str());
  throw std::runtime_error(last_error);
}

MotoServer::~MotoServer() {
  // The gap endpoint goes first because it forwards to the emulator.
  stop(gaps_pid_);
  if (!gaps_log_path_.empty()) ::unlink(gaps_log_path_.c_str());
  stop(pid_);
  if (!log_path_.empty()) ::unlink(log_path_.c_str());
}

// The lock is held through the whole start, so concurrent callers wait and then share one
// endpoint. gaps_port_ leaves 0 only on success, so a call after a failed start tries again.
std::string MotoServer::gap_filled_url() const {
  std::lock_guard lock(gaps_mu_);
  if (gaps_port_ == 0) {
    gaps_log_path_ = temp_path(".gaps");
    // Port 0: the endpoint binds a free port itself and prints it, so no port is raced for.
    gaps_pid_ = spawn({"python3", DROSSMARK_SOURCE_DIR "/scripts/emulator_gaps.py", "--upstream", url()},
                      environment_with({}, {}), gaps_log_path_, gaps_log_path_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (gaps_port_ == 0) {
      const std::string printed = read_all(gaps_log_path_);
      // The newline must have arrived too: the file can be read mid-write, and a partial
      // "listening on 401" would otherwise pass for port 401.
      if (auto at = printed.find("listening on ");
          at != std::string::npos && printed.find('\n', at) != std::string::npos) {
        // 13 is the length of "listening on "; atoi stops at the first non-digit, so "listening on
        // 40123\n" gives 40123.
        gaps_port_ = std::atoi(printed.c_str() + at + 13);
        break;
      }
      int status = 0;
      if (::waitpid(gaps_pid_, &status, WNOHANG) == gaps_pid_) {
        gaps_pid_ = -1;
        throw std::runtime_error("the gap-filling endpoint exited at start: " + tail(printed));
      }
      if (std::chrono::steady_clock::now() > deadline) {
        stop(gaps_pid_);
        throw std::runtime_error("the gap-filling endpoint did not start within 30 s: " + tail(printed));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return "http://127.0.0.1:" + std::to_string(gaps_port_);
}

std::shared_ptr<aws::AwsSession> MotoServer::gap_filled_session(const std::string& region) const {
  return aws::make_session(aws::Credentials{.access_key_id = "testing", .secret_access_key = "testing"},
                           region, gap_filled_url());
}

MotoServer* MotoServer::shared() {
  std::lock_guard lock(shared_mu);
  if (!shared_tried) {
    // Set before the attempt, so a failed start is remembered and later calls return nullptr at
    // once instead of waiting through the attempts again.
    shared_tried = true;
    try {
      shared_server = std::make_unique<MotoServer>();
    } catch (const std::exception& e) {
      shared_reason = e.what();
    }
  }
  return shared_server.get();
}

std::string MotoServer::unavailable_reason() {
  std::lock_guard lock(shared_mu);
  // Filled only by a failed shared(); before that, the answer comes from probing the installation.
  if (!shared_reason.empty()) return shared_reason;
  return installed() ? "moto is not available" : "moto is not installed (neither moto_server nor python3 -m moto.server)";
}

std::string MotoServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void MotoServer::reset() const {
  auto resp = aws::http::send("POST", url() + "/moto-api/reset", {}, "", {.bypass_proxy = true});
  if (resp.status != 200)
    throw std::runtime_error("moto reset failed with HTTP " + std::to_string(resp.status));
}

std::shared_ptr<aws::AwsSession> MotoServer::session(const std::string& region) const {
  return aws::make_session(aws::Credentials{.access_key_id = "testing", .secret_access_key = "testing"},
                           region, url());
}

namespace {
// What seeds share, defined before each snippet runs.
constexpr const char* SEED_HELPERS = R"PY(
def function_role(name):
    import boto3, json
    return boto3.client("iam").create_role(RoleName=name, AssumeRolePolicyDocument=json.dumps({
        "Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Principal": {"Service": "lambda.amazonaws.com"},
                                                "Action": "sts:AssumeRole"}]}))["Role"]["Arn"]

def _function_zip():
    import io, zipfile
    package = io.BytesIO()
    with zipfile.ZipFile(package, "w") as z:
        z.writestr("handler.py", "def handler(event, context):\n    return 1\n")
    return package.getvalue()

FUNCTION_ZIP = _function_zip()
)PY";
}  // namespace

std::string MotoServer::run_python(const std::string& code, const std::string& region) const {
  std::string script = temp_path(".py");
  std::string out = temp_path(".out");
  std::string err = temp_path(".err");
  {
    // The inner scope closes the file, flushing it before Python opens it. The helpers come first,
    // so line numbers in a traceback count them as well.
    std::ofstream f(script, std::ios::binary);
    f << SEED_HELPERS << code;
  }
  // The removed variables could point boto3 at the developer's own profile, region or config
  // files; NO_PROXY keeps loopback calls away from a configured proxy.
  auto env = environment_with(
      {{"AWS_ENDPOINT_URL", url()},
       {"AWS_ACCESS_KEY_ID", "testing"},
       {"AWS_SECRET_ACCESS_KEY", "testing"},
       {"AWS_DEFAULT_REGION", region},
       {"AWS_EC2_METADATA_DISABLED", "true"},
       {"NO_PROXY", "127.0.0.1"},
       {"no_proxy", "127.0.0.1"}},
      {"AWS_PROFILE", "AWS_SESSION_TOKEN", "AWS_REGION", "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE"});
  pid_t pid = spawn({"python3", script}, env, out, err);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Both files are read and unlinked before the status is checked, so a failed seed leaves none
  // behind. Standard error is kept apart so that warnings do not mix into the returned text.
  std::string printed = read_all(out);
  std::string errors = read_all(err);
  ::unlink(script.c_str());
  ::unlink(out.c_str());
  ::unlink(err.c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("the Python seed failed: " + tail(errors));
  return printed;
}

}  // namespace drossmark::testing
