/*
 * Finds AWS credentials and hands them out through CredentialsProvider objects, fetching or
 * renewing them only when a caller asks. default_credentials_provider() loads the shared files and
 * returns a ChainProvider, whose first get() walks the sources in order and then keeps the one it
 * settled on. Sources with fixed keys become a StaticProvider; the others become a
 * RefreshingCredentials around a fetch function that talks to a metadata endpoint, STS, the SSO
 * portal or a child process. Role profiles nest: the provider of one role signs with the provider
 * of its source. Failures surface as CredentialsError with messages built to leave out secrets.
 */
#include "aws/credentials.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "aws/client.hpp"
#include "aws/http.hpp"
#include "drossmark/util/log.hpp"

extern char** environ;

namespace aws {
namespace {

auto logger() { return drossmark::log::get("aws.credentials"); }

// An empty variable counts as unset, so callers need no empty check of their own and value_or()
// defaults apply to both cases.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// Text made only of whitespace gives an empty string; without the npos check, substr would be
// called with an offset past the end and throw.
std::string trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  std::size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char above 127 can be.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Replaces only a leading "~" with HOME: with HOME=/home/u, "~/.aws/config" becomes
// "/home/u/.aws/config". Other paths pass through unchanged.
std::string expand_home(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  std::string home = env("HOME").value_or("");
  return home + path.substr(1);
}

// nullopt means the file could not be opened. A file that is merely empty gives an empty string,
// which callers go on to parse.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Seconds until expiry, negative once it has passed. Credentials without an expiration report
// 1e18, far above any realistic renewal window, so RefreshingCredentials::get() fetches them once
// and then keeps them.
double seconds_left(const Credentials& c) {
  if (!c.expiration) return 1e18;
  return static_cast<double>(c.expiration->unix_micros() - drossmark::default_clock().now().unix_micros()) / 1e6;
}

// Holds fixed credentials and the name of the source they came from. get() ignores any expiration
// they carry, since there is nothing here to renew them with.
class StaticProvider : public CredentialsProvider {
 public:
  StaticProvider(Credentials c, std::string method) : c_(std::move(c)), method_(std::move(method)) {}
  Credentials get() override { return c_; }
  std::string method() const override { return method_; }

 private:
  Credentials c_;
  std::string method_;
};

// Credentials from a JSON document of the metadata endpoints and STS: AccessKeyId, SecretAccessKey,
// Token or SessionToken, Expiration.
Credentials credentials_from_json(const Json& doc, const std::string& source) {
  // Treats a missing key, a value that is not a string and an empty string alike, so a half-filled
  // answer ends in the error below instead of in blank keys.
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!doc.is_object()) return std::nullopt;
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
  };
  auto id = text("AccessKeyId");
  auto secret = text("SecretAccessKey");
  if (!id || !secret) throw CredentialsError("The answer of " + source + " holds no complete credentials");
  Credentials c{.access_key_id = *id, .secret_access_key = *secret};
  // Metadata endpoints name the session token "Token" and STS names it "SessionToken"; the first
  // non-empty one is taken. Both may be absent, which leaves the credentials without a session
  // token.
  c.session_token = text("Token");
  if (!c.session_token) c.session_token = text("SessionToken");
  // An absent Expiration is accepted and means no renewal, but one that is present and cannot be
  // parsed throws.
  if (auto exp = text("Expiration")) c.expiration = parse_expiration(*exp, source);
  return c;
}

Json parse_json_answer(const HttpResponse& resp, const std::string& source) {
  try {
    return Json::parse(resp.body);
  } catch (const Json::exception&) {
    // The body itself may hold secrets: it never goes into the message.
    throw CredentialsError("The answer of " + source + " is not valid JSON");
  }
}

// Only the word "true" counts, in any case and with surrounding blanks; "1" or "yes" gives false.
bool truthy_env(const char* name) {
  auto v = env(name);
  return v && lower(trim(*v)) == "true";
}

// ---- Container credentials (ECS, EKS pod identity) -----------------------------------------------

bool allowed_container_host(const std::string& url) {
  if (url.rfind("https://", 0) == 0) return true;
  if (url.rfind("http://", 0) != 0) return false;
  std::string origin = http::url_origin(url).substr(7);
  std::string host = origin;
  // The port has to go before the comparison. An IPv6 literal contains colons itself, so it is cut
  // after its closing bracket: "[::1]:8080" becomes "[::1]", while "localhost:8080" is cut at the
  // colon and becomes "localhost".
  if (!host.empty() && host[0] == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else if (auto colon = host.find(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  return host == "localhost" || host.rfind("127.", 0) == 0 || host == "[::1]" || host == "169.254.170.2" ||
         host == "169.254.170.23" || host == "[fd00:ec2::23]";
}

struct ContainerSource {
  std::string url;
};

// The relative URI wins when both variables are set and is joined to the fixed container metadata
// host. nullopt means that no container source is configured; a full URI with a host that is not
// allowed throws instead of letting the chain move on.
std::optional<ContainerSource> container_source() {
  if (auto rel = env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) return ContainerSource{"http://169.254.170.2" + *rel};
  if (auto full = env("AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
    if (!allowed_container_host(*full))
      throw CredentialsError(
          "AWS_CONTAINER_CREDENTIALS_FULL_URI must be an https URL or an http URL of a loopback or container "
          "metadata host");
    return ContainerSource{*full};
  }
  return std::nullopt;
}

Credentials fetch_container(const ContainerSource& src) {
  std::string source = "the container credentials endpoint " + http::url_origin(src.url);
  http::Headers headers = {{"Accept", "application/json"}};
  std::optional<std::string> token;
  // The token file outranks the token variable. It is read again on each fetch, so a renewal picks
  // up a token that was replaced on disk in the meantime.
  if (auto file = env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
    token = read_file(*file);
    if (!token) throw CredentialsError("Cannot read AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE (" + *file + ")");
    *token = trim(*token);
  } else {
    token = env("AWS_CONTAINER_AUTHORIZATION_TOKEN");
  }
  if (token) {
    // Trimming removes only the ends, and the variable's value is not trimmed at all. A line break
    // left inside would end the Authorization header early, so it is refused before the header is
    // built.
    if (token->find_first_of("\r\n") != std::string::npos)
      throw CredentialsError("The container authorization token holds a line break");
    headers.emplace_back("Authorization", *token);
  }
  // The proxy is bypassed for http URLs only: those hosts are loopback or container metadata
  // addresses, which a proxy could not reach on this process's behalf. An https URL may be an
  // ordinary remote host and keeps the proxy settings.
  http::Options opts{.connect_timeout_seconds = 2, .read_timeout_seconds = 2, .total_timeout_seconds = 5,
                     .bypass_proxy = src.url.rfind("http://", 0) == 0};
  std::string last_error;
  // Up to three tries without a pause between them. Transport errors and statuses of 500 and above
  // are tried again; another status that is not 200, such as 404, ends the loop at once because
  // asking again would not change it. Only a TransportError is caught, so a 200 answer with
  // unusable content is not asked for again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    try {
      HttpResponse resp = http::send("GET", src.url, headers, "", opts);
      if (resp.status != 200) {
        last_error = source + " answered HTTP " + std::to_string(resp.status);
        if (resp.status < 500) break;
        continue;
      }
      return credentials_from_json(parse_json_answer(resp, source), source);
    } catch (const TransportError& e) {
      last_error = e.what();
    }
  }
  throw CredentialsError("Could not get container credentials: " + last_error);
}

// ---- EC2 instance metadata (IMDSv2) --------------------------------------------------------------

std::string imds_endpoint() {
  // An explicit endpoint outranks the IPv6 mode. Its trailing slashes are removed because
  // fetch_imds() appends paths that begin with one.
  if (auto e = env("AWS_EC2_METADATA_SERVICE_ENDPOINT")) {
    std::string url = *e;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
  }
  if (auto mode = env("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE"); mode && lower(*mode) == "ipv6")
    return "http://[fd00:ec2::254]";
  return "http://169.254.169.254";
}

// One second per phase unless AWS_METADATA_SERVICE_TIMEOUT holds a positive number with nothing
// after it; other text is ignored and not reported. A value of "2.5" gives 2.5 seconds to connect,
// 2.5 to read and 5 in total. The short default keeps the chain's last step brief on machines that
// have no metadata service.
http::Options imds_options() {
  double timeout = 1;
  if (auto t = env("AWS_METADATA_SERVICE_TIMEOUT")) {
    char* end = nullptr;
    double v = std::strtod(t->c_str(), &end);
    if (end && *end == '\0' && v > 0) timeout = v;
  }
  return {.connect_timeout_seconds = timeout, .read_timeout_seconds = timeout, .total_timeout_seconds = timeout * 2,
          .bypass_proxy = true};
}

// Three requests that depend on each other: a PUT obtains a session token, a GET with that token
// names the instance role, and a second GET with the role name returns its credentials. There is
// no retry; a failure at any step throws and leaves the decision to the caller.
Credentials fetch_imds() {
  std::string base = imds_endpoint();
  http::Options opts = imds_options();
  std::string source = "EC2 instance metadata (" + base + ")";
  HttpResponse tok = http::send("PUT", base + "/latest/api/token", {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}},
                                "", opts);
  if (tok.status != 200) throw CredentialsError(source + " refused a session token (HTTP " + std::to_string(tok.status) + ")");
  // The token is copied into a header of the next two requests, so it must be a single non-empty
  // line.
  std::string token = trim(tok.body);
  if (token.empty() || token.find_first_of("\r\n") != std::string::npos)
    throw CredentialsError(source + " gave no usable session token");
  http::Headers h = {{"X-aws-ec2-metadata-token", token}};
  HttpResponse role = http::send("GET", base + "/latest/meta-data/iam/security-credentials/", h, "", opts);
  if (role.status != 200)
    throw CredentialsError(source + " lists no instance role (HTTP " + std::to_string(role.status) + ")");
  // Only the first line of the listing is used. The name becomes the last segment of the next URL,
  // so one containing a slash is refused: it would address a different path.
  std::string name = trim(role.body.substr(0, role.body.find('\n')));
  if (name.empty() || name.find('/') != std::string::npos) throw CredentialsError(source + " lists no instance role");
  HttpResponse creds = http::send("GET", base + "/latest/meta-data/iam/security-credentials/" + name, h, "", opts);
  if (creds.status != 200)
    throw CredentialsError(source + " gave no credentials for the instance role (HTTP " +
                           std::to_string(creds.status) + ")");
  Json doc = parse_json_answer(creds, source);
  // The service can answer HTTP 200 and still report a failure in the Code field, so the status
  // alone does not settle it. A document without Code is accepted.
  if (doc.is_object() && doc.contains("Code") && doc["Code"] != "Success")
    throw CredentialsError(source + " reports " + (doc["Code"].is_string() ? doc["Code"].get<std::string>() : "a failure"));
  return credentials_from_json(doc, source);
}

// ---- STS ----------------------------------------------------------------------------------------

Credentials credentials_from_sts(const Json& out, const std::string& source) {
  const Json* c = drossmark::json_object(out, "Credentials");
  if (!c) throw CredentialsError(source + " returned no credentials");
  return credentials_from_json(*c, source);
}

// Optional settings are left out of the request when unset, so that STS applies its own defaults
// to them.
Json assume_role_request(const AssumeRoleParams& p) {
  Json req = {{"RoleArn", p.role_arn}, {"RoleSessionName", p.role_session_name}};
  if (p.external_id) req["ExternalId"] = *p.external_id;
  if (p.duration_seconds) req["DurationSeconds"] = *p.duration_seconds;
  return req;
}

// Uses whole seconds of the clock: 1700000000123456 microseconds gives
// "drossmark-session-1700000000".
std::string default_session_name() {
  return "drossmark-session-" + std::to_string(drossmark::default_clock().now().unix_micros() / 1000000);
}

// The whole text must be a number: "3600" gives 3600, while "1h" stops at the "h" and throws. A
// value too large for long is clamped by strtol and then fails the upper bound, so the cast to int
// cannot lose digits.
std::optional<int> parse_duration(const std::optional<std::string>& text, const std::string& profile) {
  if (!text) return std::nullopt;
  char* end = nullptr;
  long v = std::strtol(text->c_str(), &end, 10);
  if (text->empty() || *end != '\0' || v < 900 || v > 43200)
    throw CredentialsError("duration_seconds of profile \"" + profile + "\" must be a whole number of seconds from 900 to 43200");
  return static_cast<int>(v);
}

std::shared_ptr<CredentialsProvider> web_identity_provider(std::string token_file, std::string role_arn,
                                                           std::string session_name,
                                                           std::optional<std::string> region) {
  // Everything is captured by value because the function outlives this call. The token file is
  // read inside it, so each renewal sends the file's current token, while the session name stays
  // the one chosen when the provider was made.
  auto fetch = [token_file, role_arn, session_name, region]() {
    auto token = read_file(token_file);
    if (!token) throw CredentialsError("Cannot read the web identity token file " + token_file);
    AwsClient sts({.service_name = "sts", .region = region});  // AssumeRoleWithWebIdentity is unsigned
    Json out = sts.call("AssumeRoleWithWebIdentity",
                        {{"RoleArn", role_arn}, {"RoleSessionName", session_name}, {"WebIdentityToken", trim(*token)}});
    return credentials_from_sts(out, "STS AssumeRoleWithWebIdentity for " + role_arn);
  };
  return std::make_shared<RefreshingCredentials>("assume-role-with-web-identity", fetch);
}

// ---- credential_process --------------------------------------------------------------------------

struct ProcessOutput {
  int exit_status = -1;  // the exit code; -1 when ended by a signal
  int signal = 0;
  std::string out, err;
};

// Runs argv (PATH searched, no shell) with this process's environment and standard input, and
// collects its standard output and error.
ProcessOutput run_without_shell(const std::vector<std::string>& argv, const std::string& source) {
  // O_CLOEXEC keeps the pipe ends out of the child and out of processes started by other threads
  // at the same time. The dup2 actions below make copies as descriptors 1 and 2, and those copies
  // do not carry the flag, so the child keeps exactly its two output streams.
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0)
    throw CredentialsError("Cannot run " + source + ": " + std::strerror(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    throw CredentialsError("Cannot run " + source + ": " + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> args;
  // posix_spawnp takes pointers to mutable characters, so the words are copied first. The args
  // array points into this copy, which must stay alive and unchanged until the spawn returns.
  std::vector<std::string> copy = argv;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  // The parent's write ends are closed next, whether or not the spawn worked. While the parent
  // held them open, the reads below would not reach end of file and the loop would not finish.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // posix_spawnp returns the error number itself and need not set errno, hence strerror(rc) here
  // and strerror(errno) for the pipes above.
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw CredentialsError("Cannot run " + source + " (\"" + argv[0] + "\"): " + std::strerror(rc));
  }
  ProcessOutput result;
  // Both pipes are drained together: a process that fills one while we wait on the other would
  // otherwise never finish.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  // Counts the streams not yet at end of file. The loop has no time limit: it runs until both are
  // closed or poll fails with something other than an interruption.
  int open_count = 2;
  char buffer[4096];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // An event without data, such as a hang-up, also has to reach read(), because the 0 it
      // returns is what closes the stream. That is why any non-zero revents passes and not just
      // POLLIN.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        // At most 4096 bytes are taken per round; what remains makes poll return again at once.
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so -1 retires this slot while the other stream is still
        // being read, and it also keeps the cleanup loop below from closing the descriptor twice.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  // Waiting comes after the pipes are closed, so a child that is still writing after an early exit
  // from the loop gets a write error instead of blocking on a full pipe. The wait also reaps the
  // child; an interrupted wait is repeated.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

// The start of a process's error output for a message: its diagnostics, not its credentials (those
// go to standard output, which never reaches a message).
std::string error_excerpt(const std::string& err) {
  std::string text = trim(err);
  // Limits a talkative process to 500 bytes, so that its output does not drown the message it is
  // added to.
  if (text.size() > 500) text = text.substr(0, 500) + "...";
  return text;
}

Credentials credentials_from_process_output(const std::string& out, const std::string& source) {
  Json doc;
  try {
    doc = Json::parse(out);
  } catch (const Json::exception&) {
    // The parser's own message is dropped on purpose: it can quote the text it failed on, and this
    // text may contain keys.
    throw CredentialsError("The output of " + source + " is not JSON");
  }
  if (!doc.is_object()) throw CredentialsError("The output of " + source + " is not a JSON object");
  auto version = doc.find("Version");
  if (version == doc.end())
    throw CredentialsError("The output of " + source + " has no Version; Version 1 is expected");
  // The version must be the JSON integer 1. The string "1" and the number 1.0 are both refused,
  // the first reported as "of another type" and the second with its value.
  if (!version->is_number_integer() || version->get<long long>() != 1) {
    std::string shown = version->is_number() ? version->dump() : "of another type";
    throw CredentialsError("The output of " + source + " has Version " + shown +
                           "; only Version 1 is supported");
  }
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
  };
  auto id = text("AccessKeyId");
  auto secret = text("SecretAccessKey");
  if (!id || !secret)
    throw CredentialsError("The output of " + source + " lacks " +
                           (!id ? std::string("AccessKeyId") : std::string("SecretAccessKey")));
  Credentials c{.access_key_id = *id, .secret_access_key = *secret, .session_token = text("SessionToken")};
  // A missing or null Expiration means that the keys do not expire and the process is not run
  // again. Any other value must be a readable time: guessing here could leave expired keys in use.
  if (auto it = doc.find("Expiration"); it != doc.end() && !it->is_null()) {
    if (!it->is_string())
      throw CredentialsError("The Expiration from " + source + " is not an ISO 8601 time");
    c.expiration = parse_expiration(it->get<std::string>(), source);
  }
  return c;
}

Credentials fetch_process(const std::vector<std::string>& argv, const std::string& source) {
  ProcessOutput run = run_without_shell(argv, source);
  // Output is parsed only after a clean exit. A process that printed credentials and then failed
  // is treated as failed, and its standard output stays out of the message.
  if (run.exit_status != 0) {
    std::string how = run.signal ? "was ended by signal " + std::to_string(run.signal)
                                 : "exited with status " + std::to_string(run.exit_status);
    std::string detail = error_excerpt(run.err);
    throw CredentialsError(source + " " + how + (detail.empty() ? "" : ": " + detail));
  }
  return credentials_from_process_output(run.out, source);
}

// ---- IAM Identity Center (SSO) -------------------------------------------------------------------

struct SsoSettings {
  std::string profile;  // the profile the login is for
  std::string start_url;
  std::string sso_region;
  std::string account_id;
  std::string role_name;
  std::string cache_key;  // the session name, or the start URL of a legacy profile
};

std::string login_hint(const std::string& profile) {
  return "run aws sso login --profile " + profile;
}

std::string sso_token_path(const std::string& cache_key) {
  return expand_home("~/.aws/sso/cache/" + sso_cache_key(cache_key) + ".json");
}

// The cached access token of the settings' session; a missing, unreadable or expired one asks for a
// new login. The token itself never reaches a message.
std::string cached_sso_token(const SsoSettings& s) {
  // The file is looked up on every fetch, so a new login made while this process runs is picked up
  // at the next attempt.
  const std::string path = sso_token_path(s.cache_key);
  const std::string session = "The SSO session of profile \"" + s.profile + "\"";
  auto text = read_file(path);
  if (!text)
    throw CredentialsError(session + " has no cached login (" + path + "): " + login_hint(s.profile));
  Json doc;
  try {
    doc = Json::parse(*text);
  } catch (const Json::exception&) {
    throw CredentialsError(session + " has an unreadable cached login (" + path +
                           "): " + login_hint(s.profile));
  }
  // Both fields are required. Without expiresAt there would be no telling whether a new login is
  // needed until the portal refused the token.
  auto token = drossmark::json_string(doc, "accessToken");
  auto expires = drossmark::json_string(doc, "expiresAt");
  if (!token || token->empty() || !expires)
    throw CredentialsError(session + " has an incomplete cached login (" + path +
                           "): " + login_hint(s.profile));
  std::string when = trim(*expires);
  // Some versions of the AWS CLI write "2025-01-15T10:30:00UTC".
  if (when.size() > 3 && when.compare(when.size() - 3, 3, "UTC") == 0)
    when = when.substr(0, when.size() - 3) + "Z";
  // The time must carry an offset or "Z": without one it names no definite instant to compare with
  // the clock. The replacement above makes "2025-01-15T10:30:00UTC" readable as
  // "2025-01-15T10:30:00Z".
  auto at = drossmark::Timestamp::try_parse_iso(when);
  if (!at || !at->aware())
    throw CredentialsError(session + " has a cached login without a readable expiry (" + path +
                           "): " + login_hint(s.profile));
  if (*at <= drossmark::default_clock().now())
    throw CredentialsError(session + " has expired: " + login_hint(s.profile));
  return *token;
}

// Trades the cached login token for role credentials. The token is checked locally first, so a
// missing or expired login is reported without a network call; the portal can still reject one
// that looks current, and that case gets the same advice to log in again.
Credentials fetch_sso(const SsoSettings& s) {
  const std::string token = cached_sso_token(s);
  const std::string source = "the SSO portal (role " + s.role_name + " in account " + s.account_id + ")";
  Json out;
  try {
    AwsClient portal({.service_name = "sso", .region = s.sso_region});  // unsigned: the token is the proof
    out = portal.call("GetRoleCredentials",
                      {{"roleName", s.role_name}, {"accountId", s.account_id}, {"accessToken", token}});
  } catch (const ServiceError& e) {
    if (e.code() == "UnauthorizedException" || e.http_status() == 401)
      throw CredentialsError("The SSO session of profile \"" + s.profile +
                             "\" is no longer valid: " + login_hint(s.profile));
    throw CredentialsError(source + " refused the credentials: " + e.what());
  }
  // The portal spells its fields in lower camel case and gives the expiration as a number, so
  // credentials_from_json() does not fit this answer.
  const Json* role = drossmark::json_object(out, "roleCredentials");
  auto id = role ? drossmark::json_string(*role, "accessKeyId") : std::nullopt;
  auto secret = role ? drossmark::json_string(*role, "secretAccessKey") : std::nullopt;
  if (!id || id->empty() || !secret || secret->empty())
    throw CredentialsError("The answer of " + source + " holds no complete credentials");
  Credentials c{.access_key_id = *id, .secret_access_key = *secret};
  // Dereferencing role is valid here: id and secret can only be set when role was found. The
  // expiration is converted from milliseconds to microseconds, so 1700000000000 becomes
  // 1700000000000000.
  c.session_token = drossmark::json_string(*role, "sessionToken");
  // Milliseconds since the epoch.
  if (auto it = role->find("expiration"); it != role->end() && it->is_number_integer())
    c.expiration = drossmark::Timestamp::from_unix_micros(it->get<std::int64_t>() * 1000);
  return c;
}

// ---- The chain ----------------------------------------------------------------------------------

std::optional<Credentials> keys_of(const std::map<std::string, std::string>& profile) {
  auto id = profile.find("aws_access_key_id");
  auto secret = profile.find("aws_secret_access_key");
  if (id == profile.end() || secret == profile.end() || id->second.empty() || secret->second.empty())
    return std::nullopt;
  Credentials c{.access_key_id = id->second, .secret_access_key = secret->second};
  if (auto t = profile.find("aws_session_token"); t != profile.end() && !t->second.empty()) c.session_token = t->second;
  else if (auto s = profile.find("aws_security_token"); s != profile.end() && !s->second.empty()) c.session_token = s->second;
  return c;
}

// nullopt only when neither variable is set. A lone half of the pair throws, because moving on to
// another source would hide the mistake and could sign requests as a different identity.
std::optional<Credentials> env_credentials() {
  auto id = env("AWS_ACCESS_KEY_ID");
  auto secret = env("AWS_SECRET_ACCESS_KEY");
  if (!id && !secret) return std::nullopt;
  if (!id) throw CredentialsError("AWS_SECRET_ACCESS_KEY is set but AWS_ACCESS_KEY_ID is not");
  if (!secret) throw CredentialsError("AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not");
  Credentials c{.access_key_id = *id, .secret_access_key = *secret};
  c.session_token = env("AWS_SESSION_TOKEN");
  if (!c.session_token) c.session_token = env("AWS_SECURITY_TOKEN");
  if (auto exp = env("AWS_CREDENTIAL_EXPIRATION")) c.expiration = parse_expiration(*exp, "AWS_CREDENTIAL_EXPIRATION");
  return c;
}

// Finds out whether the service is there by fetching for real. The result becomes the provider's
// initial credentials, so the first get() need not fetch a second time. On failure it returns null
// and puts the reason in why_not, which callers quote in their own message.
std::shared_ptr<CredentialsProvider> imds_provider_if_available(std::string& why_not) {
  if (truthy_env("AWS_EC2_METADATA_DISABLED")) {
    why_not = "disabled by AWS_EC2_METADATA_DISABLED";
    return nullptr;
  }
  try {
    Credentials first = fetch_imds();
    return std::make_shared<RefreshingCredentials>("iam-role", fetch_imds,
                                                   RefreshingCredentials::DEFAULT_REFRESH_BEFORE_SECONDS, first);
  } catch (const Error& e) {
    why_not = e.what();
    return nullptr;
  }
}

// Puts off the search until credentials are first needed, so that creating a session costs no
// network traffic and does not fail for want of credentials. Once a provider is chosen it is kept
// for the life of this object; later changes to the environment or the files are not looked at.
class ChainProvider : public CredentialsProvider {
 public:
  ChainProvider(CredentialsChainOptions options, bool explicit_profile, std::string profile, SharedConfig config)
      : options_(std::move(options)),
        explicit_profile_(explicit_profile),
        profile_(std::move(profile)),
        config_(std::move(config)) {}

  // The lock is released before the chosen provider's get() runs, so a slow renewal does not hold
  // up method().
  Credentials get() override { return resolved()->get(); }
  std::string method() const override {
    // Reports "chain" until the first successful get(). A call made during the search waits for
    // it, since the search runs under the same lock.
    std::lock_guard lock(mu_);
    return chosen_ ? chosen_->method() : "chain";
  }

 private:
  std::shared_ptr<CredentialsProvider> resolved() {
    std::lock_guard lock(mu_);
    if (!chosen_) {
      // If resolve() throws, chosen_ stays empty and the next get() searches again from the start.
      // Holding the lock throughout means that concurrent first callers share one search.
      chosen_ = resolve();
      logger()->debug("Found credentials: {}", chosen_->method());
    }
    return chosen_;
  }

  // Returns the first source that is configured, not the first that works: a source that is set up
  // but broken throws, or fails later in its own get(), and the chain does not fall back to the
  // next. Only sources that are absent are added to tried, for the final message. EC2 metadata is
  // the exception, as its absence shows only by asking.
  std::shared_ptr<CredentialsProvider> resolve() {
    std::vector<std::string> tried;
    // 1. Environment variables (an explicit profile outranks them).
    if (explicit_profile_) {
      tried.push_back("environment variables (skipped: a profile was named)");
    } else {
      if (auto c = env_credentials()) return static_credentials(*c, "env");
      tried.push_back("environment variables AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY");
    }
    // The merged view of both files, used for settings. The key lookups further down go to each
    // file's own map, because their precedence differs.
    auto prof = config_.profile(profile_);
    auto key = [&](const char* k) -> std::optional<std::string> {
      auto it = prof.find(k);
      if (it == prof.end() || trim(it->second).empty()) return std::nullopt;
      return trim(it->second);
    };
    std::string in_profile = "profile \"" + profile_ + "\"";

    // 2. An assume-role profile.
    if (key("role_arn") && !key("web_identity_token_file")) {
      std::set<std::string> visited;
      return role_profile_provider(profile_, visited);
    }
    tried.push_back("role_arn in " + in_profile);

    // 3. Web identity: the environment, then the profile.
    if (auto file = env("AWS_WEB_IDENTITY_TOKEN_FILE")) {
      // The variables outrank the profile's own web identity settings. The role must come from the
      // environment too; it is not filled in from the profile.
      auto arn = env("AWS_ROLE_ARN");
      if (!arn) throw CredentialsError("AWS_WEB_IDENTITY_TOKEN_FILE is set but AWS_ROLE_ARN is not");
      return web_identity_provider(*file, *arn, env("AWS_ROLE_SESSION_NAME").value_or(default_session_name()),
                                   sts_region(prof));
    }
    if (auto file = key("web_identity_token_file")) {
      auto arn = key("role_arn");
      if (!arn) throw CredentialsError(in_profile + " sets web_identity_token_file but no role_arn");
      return web_identity_provider(*file, *arn, key("role_session_name").value_or(default_session_name()),
                                   sts_region(prof));
    }
    tried.push_back("web identity (AWS_WEB_IDENTITY_TOKEN_FILE with AWS_ROLE_ARN)");

    // 4. IAM Identity Center (SSO).
    if (auto sso = sso_provider(profile_, prof)) return sso;

    // 5. Keys in the shared credentials file, 6. a credential_process, 7. keys in the config file.
    auto cred_it = config_.credentials_profiles.find(profile_);
    // The two files are searched separately here: in the merged map, keys from the config file
    // could not be told apart and would come ahead of credential_process.
    if (cred_it != config_.credentials_profiles.end()) {
      if (auto c = keys_of(cred_it->second)) return static_credentials(*c, "shared-credentials-file");
    }
    tried.push_back(in_profile + " of the shared credentials file " + config_.credentials_path);
    if (auto command = key("credential_process")) return process_credentials(*command, profile_);
    auto conf_it = config_.config_profiles.find(profile_);
    if (conf_it != config_.config_profiles.end()) {
      if (auto c = keys_of(conf_it->second)) return static_credentials(*c, "config-file");
    }
    tried.push_back(in_profile + " of the config file " + config_.config_path);

    // 8. Container credentials.
    if (auto src = container_source()) {
      // Copied so that the provider's function owns its source; src ends with this block.
      ContainerSource s = *src;
      return std::make_shared<RefreshingCredentials>("container-role", [s] { return fetch_container(s); });
    }
    tried.push_back("container credentials (AWS_CONTAINER_CREDENTIALS_RELATIVE_URI or _FULL_URI)");

    // 9. EC2 instance metadata.
    std::string why_not;
    // Comes last because it is the one step that has to go to the network to learn whether the
    // source exists.
    if (auto p = imds_provider_if_available(why_not)) return p;
    tried.push_back("EC2 instance metadata (" + why_not + ")");

    std::string msg = "Unable to locate AWS credentials. Tried: ";
    for (std::size_t i = 0; i < tried.size(); ++i) msg += (i ? "; " : "") + tried[i];
    throw CredentialsError(msg);
  }

  // The SSO provider of a profile that sets sso_session or sso_start_url; none for other profiles.
  std::shared_ptr<CredentialsProvider> sso_provider(const std::string& name,
                                                    const std::map<std::string, std::string>& prof) const {
    auto key = [&](const std::map<std::string, std::string>& section,
                   const char* k) -> std::optional<std::string> {
      auto it = section.find(k);
      if (it == section.end() || trim(it->second).empty()) return std::nullopt;
      return trim(it->second);
    };
    // When a profile sets both, sso_session is used, and the profile's sso_start_url is only
    // checked for agreement with it.
    auto session_name = key(prof, "sso_session");
    auto legacy_url = key(prof, "sso_start_url");
    if (!session_name && !legacy_url) return nullptr;
    const std::string in_profile = "profile \"" + name + "\"";
    SsoSettings s{.profile = name};
    if (session_name) {
      auto it = config_.sso_sessions.find(*session_name);
      if (it == config_.sso_sessions.end())
        throw CredentialsError(in_profile + " names sso_session " + *session_name + ", but " +
                               config_.config_path + " has no [sso-session " + *session_name + "] section");
      auto url = key(it->second, "sso_start_url");
      auto region = key(it->second, "sso_region");
      if (!url || !region)
        throw CredentialsError("[sso-session " + *session_name + "] needs sso_start_url and sso_region");
      // A profile that repeats the session's settings must agree with them.
      for (const auto& [k, v] : {std::pair{"sso_start_url", *url}, std::pair{"sso_region", *region}})
        if (auto own = key(prof, k); own && *own != v)
          throw CredentialsError(in_profile + " sets " + k + " differently from [sso-session " +
                                 *session_name + "]");
      s.start_url = *url;
      s.sso_region = *region;
      // The cache key follows the kind of login: the session's name here, the start URL in the
      // branch below. Mixing them up would look for the token under a different file name.
      s.cache_key = *session_name;
    } else {
      auto region = key(prof, "sso_region");
      if (!region) throw CredentialsError(in_profile + " sets sso_start_url but no sso_region");
      s.start_url = *legacy_url;
      s.sso_region = *region;
      s.cache_key = *legacy_url;
    }
    auto account = key(prof, "sso_account_id");
    auto role = key(prof, "sso_role_name");
    if (!account || !role)
      throw CredentialsError(in_profile + " is an SSO profile and needs sso_account_id and sso_role_name");
    s.account_id = *account;
    s.role_name = *role;
    // Nothing is fetched yet. A missing or expired login shows up in the provider's get(), after
    // the chain has already settled on SSO.
    return std::make_shared<RefreshingCredentials>("sso", [s] { return fetch_sso(s); });
  }

  // The profile's own region comes first and the region from the chain's options second. For a
  // nested role each level passes its own profile, so two roles in one chain may use different STS
  // regions.
  std::optional<std::string> sts_region(const std::map<std::string, std::string>& prof) const {
    if (auto it = prof.find("region"); it != prof.end() && !trim(it->second).empty()) return trim(it->second);
    return options_.region;
  }

  // Builds providers from the inside out by recursion. If "app" has a role_arn with source_profile
  // "ops", and "ops" has a role_arn with source_profile "base" that holds keys, the result is a
  // role provider for "app" over a role provider for "ops" over static keys. visited is shared by
  // the whole walk, so a repeated profile is reported instead of recursing without end.
  std::shared_ptr<CredentialsProvider> role_profile_provider(const std::string& name, std::set<std::string>& visited) {
    std::string in_profile = "profile \"" + name + "\"";
    if (!config_.has_profile(name)) throw CredentialsError("The config profile (" + name + ") could not be found");
    if (!visited.insert(name).second)
      throw CredentialsError("The source_profile chain of profile \"" + profile_ + "\" loops back to " + in_profile);
    auto prof = config_.profile(name);
    auto key = [&](const char* k) -> std::optional<std::string> {
      auto it = prof.find(k);
      if (it == prof.end() || trim(it->second).empty()) return std::nullopt;
      return trim(it->second);
    };
    auto role_arn = key("role_arn");
    // The end of the walk: a profile without a role must supply credentials by itself, tried as
    // SSO, then keys from the merged files, then credential_process.
    if (!role_arn) {
      if (auto sso = sso_provider(name, prof)) return sso;
      if (auto c = keys_of(prof)) return static_credentials(*c, "shared-credentials-file");
      if (auto command = key("credential_process")) return process_credentials(*command, name);
      throw CredentialsError(in_profile + ", used as a source_profile, has no credentials");
    }
    // Refused while the chain is being built, before any request goes out, with an error that
    // names the profile.
    if (key("mfa_serial"))
      throw CredentialsError(in_profile + " needs an MFA code (mfa_serial), which this tool cannot ask for");
    auto source_profile = key("source_profile");
    auto credential_source = key("credential_source");
    // Each names a different identity to assume the role with, so neither is preferred over the
    // other.
    if (source_profile && credential_source)
      throw CredentialsError(in_profile + " sets both source_profile and credential_source; keep one");
    std::shared_ptr<CredentialsProvider> source;
    if (source_profile) {
      // A profile may name itself as its source when it holds the keys the role is assumed with.
      if (*source_profile == name) {
        // Uses the keys directly: recursing into the same name would find it in visited and report
        // a loop.
        auto c = keys_of(prof);
        if (!c) throw CredentialsError(in_profile + " names itself as source_profile but holds no keys");
        source = static_credentials(*c, "shared-credentials-file");
      } else {
        source = role_profile_provider(*source_profile, visited);
      }
    } else if (credential_source) {
      if (*credential_source == "Environment") {
        auto c = env_credentials();
        if (!c) throw CredentialsError(in_profile + " uses credential_source Environment, but AWS_ACCESS_KEY_ID is not set");
        source = static_credentials(*c, "env");
      } else if (*credential_source == "EcsContainer") {
        auto src = container_source();
        if (!src) throw CredentialsError(in_profile + " uses credential_source EcsContainer, but no container credentials are configured");
        ContainerSource s = *src;
        source = std::make_shared<RefreshingCredentials>("container-role", [s] { return fetch_container(s); });
      } else if (*credential_source == "Ec2InstanceMetadata") {
        std::string why_not;
        // Probes the service at once, unlike the container source above, which is first contacted
        // when credentials are needed. Here an unreachable service is an error, because the
        // profile asked for it by name.
        source = imds_provider_if_available(why_not);
        if (!source) throw CredentialsError(in_profile + " uses credential_source Ec2InstanceMetadata: " + why_not);
      } else {
        throw CredentialsError(in_profile + " has an unknown credential_source \"" + *credential_source +
                               "\" (Environment, Ec2InstanceMetadata or EcsContainer)");
      }
    } else {
      throw CredentialsError(in_profile + " sets role_arn but neither source_profile nor credential_source");
    }
    // The session name and duration are fixed now and reused at each renewal; an invalid
    // duration_seconds therefore throws while the chain is being resolved.
    AssumeRoleParams params{.role_arn = *role_arn,
                            .role_session_name = key("role_session_name").value_or(default_session_name()),
                            .external_id = key("external_id"),
                            .duration_seconds = parse_duration(key("duration_seconds"), name)};
    return assume_role_credentials(source, params, sts_region(prof));
  }

  CredentialsChainOptions options_;
  // True only when the profile came from the options. A name taken from AWS_PROFILE leaves this
  // false, and then key variables in the environment still win.
  bool explicit_profile_;
  std::string profile_;
  SharedConfig config_;
  // Guards chosen_; mutable because method() is const and has to lock too.
  mutable std::mutex mu_;
  std::shared_ptr<CredentialsProvider> chosen_;
};

}  // namespace

std::shared_ptr<CredentialsProvider> static_credentials(Credentials credentials, std::string method) {
  return std::make_shared<StaticProvider>(std::move(credentials), std::move(method));
}

// Splits in the style of a shell but expands nothing: variables, wildcards and pipes stay ordinary
// text. Quoted and unquoted pieces that touch form one word, so a'b c'd gives the single word "ab
// cd".
std::vector<std::string> split_command_line(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from word.empty() so that an empty pair of quotes still yields an argument: tool ''
  // gives two words, the second one empty.
  bool in_word = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // The clear() that follows the move is needed: a moved-from string has unspecified content,
      // and the next word is built in the same variable.
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else if (c == '\'') {
      const std::size_t close = line.find('\'', i + 1);
      if (close == std::string::npos)
        throw CredentialsError("The credential_process command line has an unclosed '");
      // Between single quotes every character is literal, backslashes included, so the text up to
      // the next quote is taken as it stands.
      word += line.substr(i + 1, close - i - 1);
      in_word = true;
      i = close;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (; j < line.size() && line[j] != '"'; ++j) {
        // Inside double quotes a backslash escapes only a quote or another backslash. "a\"b" gives
        // a"b, while the backslash in "C:\dir" is kept because a "d" follows it.
        if (line[j] == '\\' && j + 1 < line.size() && (line[j + 1] == '"' || line[j + 1] == '\\')) ++j;
        word.push_back(line[j]);
      }
      if (j >= line.size()) throw CredentialsError("The credential_process command line has an unclosed \"");
      in_word = true;
      i = j;
    } else if (c == '\\') {
      if (i + 1 >= line.size())
        throw CredentialsError("The credential_process command line ends with a backslash");
      word.push_back(line[++i]);
      in_word = true;
    } else {
      word.push_back(c);
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  // Guarantees at least one word, which run_without_shell() relies on when it uses argv[0].
  if (words.empty()) throw CredentialsError("The credential_process command line is empty");
  return words;
}

std::shared_ptr<CredentialsProvider> process_credentials(std::string command, std::string profile) {
  // Split here and not in the fetch function, so a malformed command line throws when the provider
  // is made and each run reuses the same words.
  const std::vector<std::string> argv = split_command_line(command);
  const std::string source = "the credential_process of profile \"" + profile + "\"";
  return std::make_shared<RefreshingCredentials>("custom-process",
                                                 [argv, source] { return fetch_process(argv, source); });
}

// The lowercase hexadecimal SHA-1 of the text, 40 characters long. It has to match the name under
// which the AWS CLI stores the login, so neither the hash nor the letter case can be changed.
std::string sso_cache_key(const std::string& session_name_or_start_url) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(session_name_or_start_url.data(), session_name_or_start_url.size(), digest, &size,
                 EVP_sha1(), nullptr) != 1)
    throw CredentialsError("Cannot compute the SSO cache file name");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    // High half first: the byte 0xA3 becomes "a" and then "3".
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xF]);
  }
  return out;
}

// Refuses a time without an offset, since reading it in the wrong zone would shift the renewal by
// hours. The result is converted to UTC.
drossmark::Timestamp parse_expiration(const std::string& text, const std::string& source) {
  auto t = drossmark::Timestamp::try_parse_iso(trim(text));
  if (!t || !t->aware()) throw CredentialsError("The credential expiration from " + source + " is not an ISO 8601 time");
  return t->to_utc();
}

RefreshingCredentials::RefreshingCredentials(std::string method, Fetch fetch, double refresh_before_seconds,
                                             std::optional<Credentials> initial)
    : method_(std::move(method)), fetch_(std::move(fetch)), refresh_before_seconds_(refresh_before_seconds),
      current_(std::move(initial)) {
  // Initial credentials count as fetched at construction, so even short-lived ones are used for
  // the first seconds instead of being renewed at once.
  if (current_) fetched_at_ = drossmark::default_clock().now();
}

// Returns the current credentials while more than refresh_before_seconds_ remain, otherwise
// fetches. With a window of 600, credentials with 900 seconds left are returned as they are; with
// 300 left they are renewed, unless they were fetched less than 10 seconds ago.
Credentials RefreshingCredentials::get() {
  // Held during the fetch as well: callers that arrive meanwhile wait and then find the new
  // credentials instead of each fetching their own. The mutex is not recursive, so a fetch
  // function must not call get() on its own provider.
  std::lock_guard lock(mu_);
  auto now = drossmark::default_clock().now();
  if (current_) {
    double left = seconds_left(*current_);
    // Credentials fetched moments ago are used even when short-lived, so a source that hands out
    // credentials expiring within the renewal window is not asked again on every request.
    bool just_fetched = fetched_at_ && static_cast<double>(now.unix_micros() - fetched_at_->unix_micros()) / 1e6 < 10 && left > 0;
    if (left > refresh_before_seconds_ || just_fetched) return *current_;
  }
  try {
    Credentials fresh = fetch_();
    // Checked before current_ is replaced, so an empty answer cannot push out credentials that
    // still work.
    if (fresh.access_key_id.empty() || fresh.secret_access_key.empty())
      throw CredentialsError("The " + method_ + " credential source returned empty credentials");
    current_ = fresh;
    // The time from before the fetch began, so the 10 seconds above include the time the fetch
    // itself took.
    fetched_at_ = now;
    return fresh;
  } catch (const std::exception& e) {
    // The time left is measured again, because a slow failing fetch may have outlasted the old
    // credentials. While they are valid a failed renewal is only logged, and the next get() tries
    // again; once they have expired, or if there were none, the error goes to the caller.
    if (current_ && seconds_left(*current_) > 0) {
      logger()->warn("Could not renew the {} credentials ({}); using the current ones until they expire", method_,
                     e.what());
      return *current_;
    }
    throw;
  }
}

// ---- Shared files ------------------------------------------------------------------------------

namespace {
// Chooses which section headers count. Credentials takes the whole header as the profile name,
// ConfigProfiles takes [default] and [profile NAME], and SsoSessions takes [sso-session NAME].
enum class SectionKind { Credentials, ConfigProfiles, SsoSessions };

// The sections of one kind in shared-file text; the others are read past.
std::map<std::string, std::map<std::string, std::string>> parse_sections(const std::string& text,
                                                                         SectionKind kind) {
  std::map<std::string, std::map<std::string, std::string>> out;
  // The section being filled, or null before the first header and inside sections of another kind.
  // Pointers into a std::map stay valid when entries are added, so this one survives later
  // insertions.
  std::map<std::string, std::string>* current = nullptr;
  bool in_nested = false;  // "s3 =" followed by indented sub-keys
  std::istringstream in(text);
  std::string raw;
  while (std::getline(in, raw)) {
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    std::string line = trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    // Looks at raw because trimming has already removed the indentation from line.
    bool indented = raw[0] == ' ' || raw[0] == '\t';
    if (line.front() == '[' && line.back() == ']') {
      std::string name = trim(line.substr(1, line.size() - 2));
      current = nullptr;
      in_nested = false;
      // Matches a header made of a word, a blank and a name. For "profile dev" the word has 7
      // characters, name[7] is the blank and the result is "dev"; "profiles" and a bare "profile"
      // do not match.
      auto named = [&](const char* word) -> std::optional<std::string> {
        const std::size_t n = std::strlen(word);
        if (name.rfind(word, 0) != 0 || name.size() <= n || (name[n] != ' ' && name[n] != '\t'))
          return std::nullopt;
        std::string rest = trim(name.substr(n));
        if (rest.empty()) return std::nullopt;
        return rest;
      };
      if (kind == SectionKind::Credentials) {
        // A header that appears twice reopens the same entry, so its keys are merged and the later
        // value of a repeated key wins.
        current = &out[name];
      } else if (kind == SectionKind::ConfigProfiles) {
        if (name == "default") {
          current = &out["default"];
        } else if (auto profile = named("profile")) {
          current = &out[*profile];
        }
      } else if (auto session = named("sso-session")) {
        current = &out[*session];
      }
      // Other sections of the config file (services, ...) hold nothing we read.
      continue;
    }
    if (!current) continue;
    // Sub-keys are dropped so that they are not taken for settings of the profile itself. An
    // indented line that does not follow an empty value is read as a normal key.
    if (indented && in_nested) continue;
    // Splits at the first "=", so values such as tokens may contain more of them. Key names are
    // lowercased for lookup; values keep their case.
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = lower(trim(line.substr(0, eq)));
    std::string v = trim(line.substr(eq + 1));
    // A key without a value opens a nested block and is not stored. After "s3 =" the indented
    // lines are skipped until an unindented key with a value, or a new header, ends the block.
    in_nested = v.empty();
    if (!in_nested) (*current)[k] = v;
  }
  return out;
}
}  // namespace

std::map<std::string, std::map<std::string, std::string>> parse_shared_file(const std::string& text,
                                                                            bool config_style) {
  return parse_sections(text, config_style ? SectionKind::ConfigProfiles : SectionKind::Credentials);
}

std::map<std::string, std::map<std::string, std::string>> parse_sso_sessions(const std::string& text) {
  return parse_sections(text, SectionKind::SsoSessions);
}

// A file that is missing or cannot be read leaves its maps empty and is no error, since
// credentials may come from elsewhere. The config text is parsed twice, once for profiles and once
// for SSO sessions.
SharedConfig SharedConfig::load() {
  SharedConfig c;
  c.config_path = expand_home(env("AWS_CONFIG_FILE").value_or("~/.aws/config"));
  c.credentials_path = expand_home(env("AWS_SHARED_CREDENTIALS_FILE").value_or("~/.aws/credentials"));
  if (auto t = read_file(c.config_path)) {
    c.config_profiles = parse_shared_file(*t, true);
    c.sso_sessions = parse_sso_sessions(*t);
  }
  if (auto t = read_file(c.credentials_path)) c.credentials_profiles = parse_shared_file(*t, false);
  return c;
}

bool SharedConfig::has_profile(const std::string& name) const {
  return config_profiles.count(name) > 0 || credentials_profiles.count(name) > 0;
}

// Merges key by key, with the credentials file winning: if the config file sets region and both
// set aws_access_key_id, the result has the region from one and the key from the other. An unknown
// name gives an empty map, so callers that must tell the difference ask has_profile().
std::map<std::string, std::string> SharedConfig::profile(const std::string& name) const {
  std::map<std::string, std::string> merged;
  if (auto it = config_profiles.find(name); it != config_profiles.end()) merged = it->second;
  if (auto it = credentials_profiles.find(name); it != credentials_profiles.end())
    for (const auto& [k, v] : it->second) merged[k] = v;
  return merged;
}

// Merges the profile anew on each call, so a caller reading many keys does better to call
// profile() once.
std::optional<std::string> SharedConfig::value(const std::string& profile_name, const std::string& key) const {
  auto p = profile(profile_name);
  auto it = p.find(key);
  if (it == p.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::string resolve_profile_name(const std::optional<std::string>& explicit_profile) {
  if (explicit_profile && !explicit_profile->empty()) return *explicit_profile;
  return env("AWS_PROFILE").value_or("default");
}

std::shared_ptr<CredentialsProvider> default_credentials_provider(const CredentialsChainOptions& options) {
  // Worked out from the option and not from the resolved name, because a profile chosen through
  // AWS_PROFILE must not outrank the key variables in the environment.
  bool explicit_profile = options.profile && !options.profile->empty();
  std::string name = resolve_profile_name(options.profile);
  SharedConfig config = SharedConfig::load();
  // A named profile that does not exist is reported at once. A missing "default" is allowed: the
  // environment, a container or instance metadata can still supply credentials without any file.
  if (name != "default" && !config.has_profile(name))
    throw CredentialsError("The config profile (" + name + ") could not be found in " + config.config_path + " or " +
                           config.credentials_path);
  return std::make_shared<ChainProvider>(options, explicit_profile, name, std::move(config));
}

std::shared_ptr<CredentialsProvider> assume_role_credentials(std::shared_ptr<Session> session,
                                                             AssumeRoleParams params) {
  if (!session) throw CredentialsError("Assuming a role needs a session");
  // Holds the session by shared pointer, which keeps it alive for as long as the provider may need
  // to renew. Each renewal asks the session for its STS client again.
  auto fetch = [session, params]() {
    Json out = session->client("sts")->call("AssumeRole", assume_role_request(params));
    return credentials_from_sts(out, "STS AssumeRole for " + params.role_arn);
  };
  auto provider = std::make_shared<RefreshingCredentials>("assume-role", fetch);
  provider->get();  // assume now, so a role that cannot be assumed fails here and not in a later call
  return provider;
}

std::shared_ptr<CredentialsProvider> assume_role_credentials(std::shared_ptr<CredentialsProvider> source,
                                                             AssumeRoleParams params,
                                                             std::optional<std::string> sts_region) {
  if (!source) throw CredentialsError("Assuming a role needs source credentials");
  // The source provider is handed to the client and not its present keys, so a renewal of the role
  // can use source credentials that were themselves renewed. In a chain of roles, one get() can
  // thus reach down through several levels.
  auto fetch = [source, params, sts_region]() {
    AwsClient sts({.service_name = "sts", .region = sts_region, .credentials = source});
    Json out = sts.call("AssumeRole", assume_role_request(params));
    return credentials_from_sts(out, "STS AssumeRole for " + params.role_arn);
  };
  // Unlike the overload that takes a session, this one assumes nothing yet; a role that cannot be
  // assumed shows up at the first get().
  return std::make_shared<RefreshingCredentials>("assume-role", fetch);
}

}  // namespace aws
