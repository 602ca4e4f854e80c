// P5: the peak memory of a whole scan of 100,000 findings beside the size of the envelope it writes.
// The scan runs the scan command's own path (session, runner, scoring, envelope, narrative, store,
// --output) against a fake AWS account whose one rule reports 100,000 stopped instances spread over
// the 17 default regions. It runs in a fresh process of this program so that the peak resident set
// (getrusage's ru_maxrss, read by the parent) is the scan's alone.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "drossmark/cli/app.hpp"
#include "drossmark/cli/scan_command.hpp"
#include "support/fake_aws.hpp"
#include "support/figure.hpp"
#include "support/findings.hpp"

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
}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--scan-child") return run_scan_child(argv[2]);

  const fs::path dir = fs::temp_directory_path() / ("drossmark-memory-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The scan's console lines go to a log, printed only when it fails.
    const int log = ::open((dir / "scan.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    ::execl("/proc/self/exe", argv[0], "--scan-child", dir.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "memory_bench: the scan process failed\n");
    std::ifstream log(dir / "scan.log");
    std::fprintf(stderr, "%s", std::string(std::istreambuf_iterator<char>(log), {}).c_str());
    fs::remove_all(dir);
    return 2;
  }
  const double envelope_mb = static_cast<double>(fs::file_size(dir / "envelope.json")) / (1024.0 * 1024.0);
  const double peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
  fs::remove_all(dir);
  drossmark::bench::report({.id = "P5",
                            .what = "peak RSS of a 100,000-finding scan",
                            .ours_label = "peak RSS",
                            .ours = peak_mb,
                            .peer_label = "envelope JSON",
                            .peer = envelope_mb,
                            .unit = "MiB",
                            .limit = 3.0});
  return 0;
}
