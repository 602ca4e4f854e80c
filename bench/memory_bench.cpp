// P5: the peak memory of a whole scan of 100,000 findings beside the size of the envelope it writes.
// The scan runs the scan command's own path (session, runner, scoring, envelope, narrative, store,
// --output) against a fake AWS account whose one rule reports 100,000 stopped instances spread over
// the 17 default regions.
// P6: the peak memory of the AWS layer under a stream of maximal answers beside its answer budget: 16
// threads call an endpoint (the tests' fault proxy) that answers every call with an answer of the
// largest size taken (256 MiB) made of the smallest values, half of them without an announced length,
// at the default budget (1 GiB). Without the budget each parsed answer alone would take gigabytes; the
// goal is the budget plus a fixed margin of 128 MiB (the AWS layer: the program, its threads, its
// connections). The endpoint runs in a process of its own: its buffers and threads are not the scanning
// process's.
// P6 (tokens): the peak memory of a scan of every rule in 17 regions at --concurrency 16 against a fake
// AWS (bench/support/slow_aws) whose log-group listing never ends, each of its pages carrying a new
// page token just under the 128 KiB cap: pages kept whole with their tokens would take gigabytes. The
// same with pages of 1 MB of new log groups each, without end: what the scan keeps of them is held
// parsed, and each listing stops at its share of the budget. Goal: the answer budget plus the margin of
// a whole scan, 192 MiB (the AWS layer's 128 MiB, and the rules, the reference map and the store
// besides). The fake AWS runs in a process of its own, as the hostile endpoint does.
// Each part runs in a fresh process of this program so that the peak resident set (getrusage's
// ru_maxrss, read by the parent) is its alone.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <atomic>
#include <thread>

#include "aws/http.hpp"
#include "aws/pagination.hpp"
#include "aws/session.hpp"
#include "drossmark/cli/app.hpp"
#include "drossmark/cli/scan_command.hpp"
#include "support/fake_aws.hpp"
#include "support/fault_proxy.hpp"
#include "support/figure.hpp"
#include "support/findings.hpp"
#include "support/slow_aws.hpp"
#include "drossmark/providers/aws/scanner.hpp"
#include "drossmark/providers/aws/session.hpp"
#include "drossmark/rules/registry.hpp"
#include "drossmark/util/log.hpp"

namespace {
namespace fs = std::filesystem;
using drossmark::Json;
using drossmark::core::schemas::Finding;

constexpr std::size_t kFindings = 100'000;

// One rule that finds a region's share of the account's stopped instances; its remediation is the
// idle-instance rule's, attached by the runner as it does for most rules.
class StoppedFleetRule : public drossmark::core::detector_core::BaseRule {
 public:
  explicit StoppedFleetRule(std::vector<std::string> regions)
      : BaseRule({.rule_id = "AWS-EC2-001",
                  .resource_type = "ec2:instance",
                  .category = drossmark::core::schemas::Category::IDLE,
                  .required_permissions = {"ec2:DescribeInstances"},
                  .api_calls = {drossmark::core::rehearsal::ApiCallDescriptor("ec2", "describe_instances")}}),
        regions_(std::move(regions)) {}

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            drossmark::core::ScanOptions) const override {
    session.client("ec2", region)->call("DescribeInstances");
    std::size_t at = 0;
    while (at < regions_.size() && regions_[at] != region) ++at;
    std::vector<Finding> out;
    for (std::size_t i = at; i < kFindings; i += regions_.size())
      out.push_back(drossmark::bench::synthetic_finding(i, tenant_id, region, false));
    return out;
  }
  drossmark::core::schemas::Remediation generate_remediation(const Finding& finding) const override {
    return drossmark::bench::synthetic_remediation(finding);
  }
  drossmark::core::schemas::BlastRadiusLevel assess_impact_reach(aws::Session&, const Json&,
                                                                 const std::string&) const override {
    return drossmark::core::schemas::BlastRadiusLevel::LOW;
  }

 private:
  std::vector<std::string> regions_;
};

int run_scan_child(const fs::path& dir) {
  using namespace drossmark::cli;
  const std::vector<std::string>& regions = scan_command::default_enabled_regions();
  auto aws = std::make_shared<drossmark::testing::FakeAws>();
  aws->on("sts", "GetCallerIdentity",
          {{"Account", "111122223333"}, {"Arn", "arn:aws:iam::111122223333:user/a"}});
  Json listed = Json::array();
  for (const auto& r : regions) listed.push_back({{"RegionName", r}, {"OptInStatus", "opt-in-not-required"}});
  aws->on("ec2", "DescribeRegions", {{"Regions", listed}});
  aws->on("ec2", "DescribeInstances", {{"Reservations", Json::array()}});

  std::ostringstream out, err;
  app::Context context{.out = out, .err = err, .services = {}};
  context.services.make_session = [aws](const drossmark::scan::services::SessionRequest& request) {
    return aws->session(request.region.value_or("us-east-1"));
  };
  context.services.configured_region = [](const drossmark::scan::services::SessionRequest&) {
    return std::optional<std::string>();
  };
  scan_command::ScanRequest request;
  request.regions.regions = regions;
  request.db_path = dir / "findings.db";
  request.output = dir / "envelope.json";
  request.rules = {std::make_shared<StoppedFleetRule>(regions)};
  request.scan_time = drossmark::Timestamp::utc(2025, 1, 15, 10, 30);
  const auto code = scan_command::run_scan(request, context);
  if (code != drossmark::scan::errors::ExitCode::OK) {
    std::fprintf(stderr, "memory_bench: the scan ended with %d\n%s", static_cast<int>(code),
                 err.str().c_str());
    return 2;
  }
  return 0;
}

constexpr std::size_t kMiB = std::size_t{1} << 20;
// What a process may hold beside the answer budget: the AWS layer alone (its threads, connections and
// the program), and a whole scan (the rules, the reference map and the store besides).
constexpr std::size_t kAnswerMarginMiB = 128;
constexpr std::size_t kScanMarginMiB = 192;

// The regions the scans of P6 cover, and the fake AWS's DescribeRegions lists.
const std::vector<std::string>& bench_regions() {
  static const std::vector<std::string> regions = {
      "ap-northeast-1", "ap-northeast-2", "ap-northeast-3", "ap-south-1", "ap-southeast-1", "ap-southeast-2",
      "ca-central-1",   "eu-central-1",   "eu-north-1",     "eu-west-1",  "eu-west-2",      "eu-west-3",
      "sa-east-1",      "us-east-1",      "us-east-2",      "us-west-1",  "us-west-2"};
  return regions;
}

// Serves until standard input closes (the benchmark is done with the endpoint, or gone).
void serve_until_stdin_closes() {
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
}

// The hostile endpoint: the fault proxy answering every ListTables with an answer of the largest size
// taken, made of the smallest values, every other one without an announced length. Prints its address
// and serves until its standard input closes (the benchmark is done with it, or gone).
int run_hostile_endpoint() {
  using drossmark::testing::FaultProxy;
  using drossmark::testing::MadeAnswer;
  using drossmark::testing::ProxiedCall;
  const std::size_t max_body = aws::http::Options{}.max_body_bytes;
  std::atomic<int> made{0};
  FaultProxy proxy({.answer = [&](const ProxiedCall& call) -> std::optional<MadeAnswer> {
    if (call.operation != "ListTables") return std::nullopt;
    return MadeAnswer{.headers = {{"Content-Type", "application/x-amz-json-1.0"}},
                      .head = R"({"TableNames":[)",
                      .unit = R"("t",)",
                      .repeat = (max_body - 64) / 4,
                      .tail = R"("t"]})",
                      .announce_length = made++ % 2 == 0};
  }});
  std::printf("%s\n", proxy.url().c_str());
  std::fflush(stdout);
  serve_until_stdin_closes();
  // Connections still being served are not waited for.
  ::_exit(0);
}

// The fake AWS of the P6 scans: a log-group listing without end, with page tokens just under the cap
// or (page_bytes > 0) with pages of that many bytes of new log groups. Prints its address and serves
// until its standard input closes; then prints the calls it answered.
int run_slow_endpoint(std::size_t page_bytes) {
  drossmark::bench::SlowAwsEndpoint endpoint(std::chrono::milliseconds(0), bench_regions());
  endpoint.set_long_tokens("logs", "DescribeLogGroups",
                           page_bytes > 0 ? std::size_t{64} : aws::PageWalk::MAX_TOKEN_BYTES - 1024);
  endpoint.set_page_bytes(page_bytes);
  std::printf("%s\n", endpoint.url().c_str());
  std::fflush(stdout);
  serve_until_stdin_closes();
  std::printf("%lld\n", endpoint.calls());
  std::fflush(stdout);
  ::_exit(0);
}

// An endpoint's process: its address, its pid, the pipe whose closing ends it and the one it answers on.
struct Endpoint {
  std::string url;
  pid_t pid = -1;
  int lifeline = -1;
  int output = -1;
};

std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// Runs this program with `mode` (and its argument) as an endpoint in a process of its own.
Endpoint start_endpoint(const char* self, const char* mode, const std::string& arg = "") {
  int in_pipe[2], out_pipe[2];
  if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  char* const argv[] = {const_cast<char*>(self), const_cast<char*>(mode), arg.empty() ? nullptr : const_cast<char*>(arg.c_str()),
                        nullptr};
  Endpoint endpoint;
  const bool started = posix_spawn(&endpoint.pid, "/proc/self/exe", &actions, nullptr, argv, environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (!started) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    return {};
  }
  endpoint.lifeline = in_pipe[1];
  endpoint.output = out_pipe[0];
  // Not inherited by the measured processes: the endpoint ends when this one lets it go.
  ::fcntl(endpoint.lifeline, F_SETFD, FD_CLOEXEC);
  ::fcntl(endpoint.output, F_SETFD, FD_CLOEXEC);
  endpoint.url = read_line(endpoint.output);
  return endpoint;
}

// Ends the endpoint's process; what it printed last (the slow endpoint: the calls it answered).
std::string stop_endpoint(Endpoint& endpoint) {
  if (endpoint.lifeline >= 0) ::close(endpoint.lifeline);
  std::string last;
  if (endpoint.output >= 0) {
    last = read_line(endpoint.output);
    ::close(endpoint.output);
  }
  if (endpoint.pid > 0) ::waitpid(endpoint.pid, nullptr, 0);
  endpoint = {};
  return last;
}

int run_answers_child(const std::string& url) {
  auto session = aws::make_session({.region = "us-east-1",
                                    .credentials = aws::static_credentials({.access_key_id = "AKIDBENCH",
                                                                            .secret_access_key = "bench"}),
                                    .endpoint_url = url,
                                    .max_attempts = 1});
  std::atomic<int> over_budget{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&] {
      auto ddb = session->client("dynamodb");
      for (int i = 0; i < 2; ++i) {
        try {
          ddb->call("ListTables");
          ++other;
        } catch (const aws::AnswerBudgetError&) {
          ++over_budget;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "memory_bench: %s\n", e.what());
          ++other;
        }
      }
    });
  for (auto& t : threads) t.join();
  // Every answer must have been refused as over the budget: one read whole would say nothing.
  if (other != 0 || aws::http::answer_bytes_peak() > aws::http::answer_budget_bytes() + kMiB) {
    std::fprintf(stderr, "memory_bench: %d calls ended otherwise than over the budget; the count peaked at %zu\n",
                 other.load(), aws::http::answer_bytes_peak());
    return 2;
  }
  return 0;
}

// A scan of every rule in the 17 regions at --concurrency 16 against the fake AWS at `url` (its process
// run_slow_endpoint), whose log-group listing pages on for ever. The scan may end partial (the listing
// is cut off by its bounds); what is measured is what it held meanwhile.
int run_tokens_child(const std::string& url, const char* what) {
  namespace scanner = drossmark::providers::aws::scanner;
  drossmark::log::set_level(spdlog::level::err);
  const std::vector<std::string>& regions = bench_regions();
  auto raw = aws::make_session(aws::Credentials{.access_key_id = "bench", .secret_access_key = "bench"},
                               "us-east-1", url);
  auto session = drossmark::providers::aws::session::read_only(raw);
  scanner::AWSScanner runner(session, drossmark::rules::registry::all_rules(), nullptr, nullptr, "bench",
                             std::make_shared<scanner::TaskPool>(scanner::DEFAULT_CONCURRENCY));
  const auto result = runner.scan_with_status(regions, nullptr,
                                              {.scan_time = drossmark::Timestamp::utc(2025, 6, 30, 12),
                                               .account_id = "111122223333",
                                               .account_id_from_session = "111122223333"});
  std::fprintf(stderr, "memory_bench: %s: %zu failed look-ups, %zu failed rule runs\n", what,
               result.failed_lookups.size(), result.failed_rules.size());
  return 0;
}

// Runs this program with the argument in a fresh process; its peak RSS in MiB, or a negative number
// when it failed (its output then printed).
double child_peak_mib(const char* self, const char* mode, const fs::path& dir, const std::string& extra = "") {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child's console lines go to a log, printed only when it fails.
    const int log = ::open((dir / "child.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    if (extra.empty())
      ::execl("/proc/self/exe", self, mode, dir.c_str(), static_cast<char*>(nullptr));
    else
      ::execl("/proc/self/exe", self, mode, dir.c_str(), extra.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "memory_bench: the %s process failed\n", mode);
    std::ifstream log(dir / "child.log");
    std::fprintf(stderr, "%s", std::string(std::istreambuf_iterator<char>(log), {}).c_str());
    return -1;
  }
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}
}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--scan-child") return run_scan_child(argv[2]);
  if (argc == 4 && std::string(argv[1]) == "--answers-child") return run_answers_child(argv[3]);
  if (argc == 2 && std::string(argv[1]) == "--hostile-endpoint") return run_hostile_endpoint();
  if (argc == 3 && std::string(argv[1]) == "--slow-endpoint") return run_slow_endpoint(std::stoull(argv[2]));
  if (argc == 4 && std::string(argv[1]) == "--tokens-child") return run_tokens_child(argv[3], "long tokens");
  if (argc == 4 && std::string(argv[1]) == "--big-pages-child") return run_tokens_child(argv[3], "1 MB pages");

  const fs::path dir = fs::temp_directory_path() / ("drossmark-memory-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  bool ok = true;
  const double scan_peak = child_peak_mib(argv[0], "--scan-child", dir);
  if (scan_peak < 0) {
    fs::remove_all(dir);
    return 2;
  }
  const double envelope_mb = static_cast<double>(fs::file_size(dir / "envelope.json")) / (1024.0 * 1024.0);
  ok &= drossmark::bench::report({.id = "P5",
                                  .what = "peak RSS of a 100,000-finding scan",
                                  .ours_label = "peak RSS",
                                  .ours = scan_peak,
                                  .peer_label = "envelope JSON",
                                  .peer = envelope_mb,
                                  .unit = "MiB",
                                  .limit = 3.0});
  Endpoint endpoint = start_endpoint(argv[0], "--hostile-endpoint");
  if (endpoint.url.empty()) {
    std::fprintf(stderr, "memory_bench: the hostile endpoint did not start\n");
    stop_endpoint(endpoint);
    fs::remove_all(dir);
    return 2;
  }
  const double answers_peak = child_peak_mib(argv[0], "--answers-child", dir, endpoint.url);
  stop_endpoint(endpoint);
  fs::remove_all(dir);
  if (answers_peak < 0) return 2;
  const double budget_mib = static_cast<double>(aws::http::DEFAULT_ANSWER_BUDGET_BYTES / kMiB);
  ok &= drossmark::bench::report({.id = "P6",
                                  .what = "peak RSS under a stream of maximal AWS answers",
                                  .ours_label = "peak RSS",
                                  .ours = answers_peak,
                                  .peer_label = "answer budget",
                                  .peer = budget_mib,
                                  .unit = "MiB",
                                  .limit = (budget_mib + kAnswerMarginMiB) / budget_mib});
  // A whole scan against the fake AWS, which runs in a process of its own: the peak is the scan's alone.
  // Negative when the scan or its endpoint failed.
  const auto scan_peak_mib = [&](const char* mode, std::size_t page_bytes, const char* name) {
    const fs::path scan_dir =
        fs::temp_directory_path() / ("drossmark-memory-bench-" + std::string(name) + "-" + std::to_string(::getpid()));
    fs::create_directories(scan_dir);
    Endpoint fake = start_endpoint(argv[0], "--slow-endpoint", std::to_string(page_bytes));
    double peak = -1;
    if (fake.url.empty()) {
      std::fprintf(stderr, "memory_bench: the fake AWS did not start\n");
    } else {
      peak = child_peak_mib(argv[0], mode, scan_dir, fake.url);
    }
    const std::string calls = stop_endpoint(fake);
    if (peak >= 0) {
      std::ifstream log(scan_dir / "child.log");
      std::fprintf(stderr, "%s", std::string(std::istreambuf_iterator<char>(log), {}).c_str());
      std::fprintf(stderr, "memory_bench: %s: the fake AWS answered %s calls\n", name, calls.c_str());
    }
    fs::remove_all(scan_dir);
    return peak;
  };
  const double scan_limit = (budget_mib + kScanMarginMiB) / budget_mib;
  const double tokens_peak = scan_peak_mib("--tokens-child", 0, "tokens");
  if (tokens_peak < 0) return 2;
  ok &= drossmark::bench::report({.id = "P6",
                                  .what = "peak RSS, scan of 17 regions with long page tokens, conc. 16",
                                  .ours_label = "peak RSS",
                                  .ours = tokens_peak,
                                  .peer_label = "answer budget",
                                  .peer = budget_mib,
                                  .unit = "MiB",
                                  .limit = scan_limit});
  // The same listing of 1 MB pages, fresh ones without end: kept pages are held parsed, several times
  // their text, and each listing stops at its share of the budget.
  const double pages_peak = scan_peak_mib("--big-pages-child", std::size_t{1} << 20, "pages");
  if (pages_peak < 0) return 2;
  ok &= drossmark::bench::report({.id = "P6",
                                  .what = "peak RSS, scan of 17 regions with 1 MB listing pages, conc. 16",
                                  .ours_label = "peak RSS",
                                  .ours = pages_peak,
                                  .peer_label = "answer budget",
                                  .peer = budget_mib,
                                  .unit = "MiB",
                                  .limit = scan_limit});
  return ok ? 0 : 1;
}
