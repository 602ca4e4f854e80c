/*
 * Starts a child program with an adjusted copy of this process's environment, waits for it and
 * returns its exit code and both output streams. The environment builders return maps in which
 * nullopt means "remove": isolated_aws_env is the base, emulator_env adds keys, run_drossmark adds
 * its own entries, and run_process turns the map into the child's environment. Output travels
 * through two temporary files, read and deleted once the child has ended. pdf_layout_text takes
 * the same route to call pdftotext.
 */
#include "e2e/process.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

extern char** environ;

namespace drossmark::testing {
namespace {
// An empty file sets failbit on ss, but str() still returns the empty text.
std::string read_and_remove(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  ::unlink(path.c_str());
  return ss.str();
}

std::string temp_file() {
  // mkstemp writes the chosen name over the X's, so this has to be a writable array.
  char name[] = "/tmp/drossmark-e2e-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) throw std::runtime_error("cannot make a temporary file");
  ::close(fd);
  return name;
}
}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::optional<std::string>>& env) {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry(*e);
    // Names that env mentions are dropped whether they are to be set or removed, so the next loop
    // adds no duplicate: with HOME mapped to "/t", "HOME=/root" is skipped here and "HOME=/t" is
    // added below.
    if (!env.count(entry.substr(0, entry.find('=')))) entries.push_back(entry);
  }
  for (const auto& [name, value] : env)
    if (value) entries.push_back(name + "=" + *value);
  std::vector<char*> envp, args;
  // envp points into these strings, so entries must not change between here and execve.
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  // With files instead of pipes the child cannot block on a full pipe while the parent only waits.
  const std::string out_path = temp_file(), err_path = temp_file();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("cannot start " + argv.front());
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_TRUNC);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_TRUNC);
    // _exit skips the exit handlers and stdio buffers the child inherited from the test process.
    if (in < 0 || out < 0 || err < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ProcessResult result;
  // A child killed by a signal gives -1; 127 can also mean that an open or execve failed.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = read_and_remove(out_path);
  result.err = read_and_remove(err_path);
  return result;
}

std::map<std::string, std::optional<std::string>> isolated_aws_env(
    const std::string& home, const std::optional<std::string>& endpoint) {
  std::map<std::string, std::optional<std::string>> env = {
      {"HOME", home},
      {"AWS_CONFIG_FILE", home + "/.aws/config"},
      {"AWS_SHARED_CREDENTIALS_FILE", home + "/.aws/credentials"},
      {"AWS_EC2_METADATA_DISABLED", "true"},
      {"AWS_ENDPOINT_URL", endpoint},
      {"NO_PROXY", "127.0.0.1"},
      {"no_proxy", "127.0.0.1"},
      {"XDG_DATA_HOME", std::nullopt},
      {"NO_COLOR", "1"},
  };
  for (const char* name :
       {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_SECURITY_TOKEN",
        "AWS_CREDENTIAL_EXPIRATION", "AWS_PROFILE", "AWS_DEFAULT_PROFILE", "AWS_REGION", "AWS_DEFAULT_REGION",
        "AWS_MAX_ATTEMPTS", "AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_ROLE_ARN", "AWS_ROLE_SESSION_NAME",
        "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "AWS_CONTAINER_CREDENTIALS_FULL_URI",
        "AWS_ENDPOINT_URL_STS", "AWS_ENDPOINT_URL_SSO", "AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL_EC2"})
    env[name] = std::nullopt;
  return env;
}

std::map<std::string, std::optional<std::string>> emulator_env(const std::string& home,
                                                               const std::optional<std::string>& endpoint) {
  auto env = isolated_aws_env(home, endpoint);
  // Without an endpoint the keys stay removed, as isolated_aws_env left them.
  if (endpoint) {
    env["AWS_ACCESS_KEY_ID"] = "testing";
    env["AWS_SECRET_ACCESS_KEY"] = "testing";
  }
  return env;
}

#ifdef DROSSMARK_BINARY
ProcessResult run_drossmark(std::vector<std::string> args, const std::string& home,
                            const std::optional<std::string>& endpoint,
                            const std::map<std::string, std::optional<std::string>>& extra) {
  // A new vector rather than insert() at the front: g++ 12 with precompiled headers reports a false
  // -Warray-bounds on the inlined string move of the insert.
  std::vector<std::string> argv{std::string(DROSSMARK_BINARY)};
  argv.insert(argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  auto env = emulator_env(home, endpoint);
  env["ANTHROPIC_API_KEY"] = std::nullopt;
  env["ANTHROPIC_BASE_URL"] = std::nullopt;
  for (const auto& [k, v] : extra) env[k] = v;
  return run_process(argv, env);
}
#endif

std::string pdf_layout_text(const std::string& pdf) {
  // execve does not search PATH, so the shell looks up the full path first.
  auto where = run_process({"/bin/sh", "-c", "command -v pdftotext"});
  while (!where.out.empty() && where.out.back() == '\n') where.out.pop_back();
  const auto text = run_process({where.out, "-layout", pdf, "-"});
  // When pdftotext is not found the path is empty, execve fails and the exit code 127 is reported
  // here.
  EXPECT_EQ(text.exit_code, 0) << text.err;
  return text.out;
}

}  // namespace drossmark::testing
