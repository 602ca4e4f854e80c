// The scan command's edges, through the real binary: Ctrl-C in the middle of a scan, and the dry-run
// plan naming the same IAM actions as `drossmark permissions`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "drossmark/util/json.hpp"
#include "e2e/process.hpp"
#include "support/http_server.hpp"

// Drives the real binary as a child process and checks an interrupted scan and the agreement
// between two commands. The fixture gives each test its own home directory and runs commands to
// completion through run_process. The Ctrl-C test forks by hand instead, because it needs the
// child's pid and a terminal on its standard error. StallingAws keeps that scan busy: it answers
// the setup calls, parks the next one on a condition variable and tells the test thread, which
// then sends the signal.
extern char** environ;

namespace drossmark::testing {
namespace {
namespace fs = std::filesystem;

class ScanControl : public ::testing::Test {
 protected:
  fs::path home;
  void SetUp() override {
    // The process id and the test name together keep tests apart when several run at once, in one
    // process after another or in parallel processes.
    home = fs::temp_directory_path() / ("drossmark-control-e2e-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(home);
  }
  void TearDown() override { fs::remove_all(home); }

  // Every part `drossmark permissions` prints for these options: --part 1, 2, ... until one is refused.
  std::vector<Json> policy_parts(const std::vector<std::string>& args) {
    std::vector<Json> parts;
    for (int k = 1;; ++k) {
      std::vector<std::string> with_part = args;
      with_part.insert(with_part.end(), {"--part", std::to_string(k)});
      const auto printed = drossmark(with_part);
      // Exit code 2 ends the list only after a first part was printed. With two documents, parts 1
      // and 2 exit 0, part 3 exits 2, and two documents are returned. On part 1 the same code is a
      // failure, and a failure also returns, so the loop cannot run on.
      if (printed.exit_code == 2 && k > 1) return parts;
      EXPECT_EQ(printed.exit_code, 0) << printed.err;
      if (printed.exit_code != 0) return parts;
      parts.push_back(Json::parse(printed.out));
    }
  }
  std::set<std::string> policy_actions(const std::vector<std::string>& args) {
    // A set, because the same action may stand in several statements or parts.
    std::set<std::string> actions;
    for (const auto& policy : policy_parts(args))
      for (const auto& st : policy["Statement"])
        for (const auto& a : st["Action"]) actions.insert(a.get<std::string>());
    return actions;
  }

  ProcessResult drossmark(std::vector<std::string> args) {
    args.insert(args.begin(), DROSSMARK_BINARY);
    return run_process(args, isolated_aws_env(home.string(), std::nullopt));
  }
};

// An AWS endpoint that knows the caller and its regions, and holds every other call until released.
class StallingAws {
 public:
  StallingAws() {
    server_.http().Post("/", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.body.find("Action=GetCallerIdentity") != std::string::npos) {
        res.set_content(
            "<GetCallerIdentityResponse "
            "xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><GetCallerIdentityResult>"
            "<Arn>arn:aws:iam::123456789012:user/a</Arn><UserId>AIDA</UserId><Account>123456789012</Account>"
            "</GetCallerIdentityResult></GetCallerIdentityResponse>",
            "text/xml");
        return;
      }
      if (req.body.find("Action=DescribeRegions") != std::string::npos) {
        res.set_content(
            "<DescribeRegionsResponse "
            "xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"><requestId>r</requestId>"
            "<regionInfo><item><regionName>us-east-1</regionName><regionEndpoint>ec2.us-east-1.amazonaws.com"
            "</regionEndpoint><optInStatus>opt-in-not-required</optInStatus></item></regionInfo>"
            "</DescribeRegionsResponse>",
            "text/xml");
        return;
      }
      // Reached by calls other than the two above. Setting held_ under the lock and then waiting,
      // which gives the lock up, lets wait_until_held see the flag while this request stays
      // unanswered. The 60 seconds bound a handler that nobody releases.
      std::unique_lock lock(mu_);
      held_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
      res.status = 500;
    });
    server_.start();
  }
  // A test that leaves early through an ASSERT would otherwise keep a parked handler waiting for
  // its full timeout.
  ~StallingAws() { release(); }

  std::string url() const { return server_.url(); }
  bool wait_until_held(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    // The predicate is checked before the first wait, so a call held earlier still counts. False
    // means the limit passed with no call held.
    return changed_.wait_for(lock, limit, [this] { return held_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  HttpServer server_;
  std::mutex mu_;
  std::condition_variable changed_;
  // Both are guarded by mu_ and go only from false to true; once released, later calls get their
  // 500 without waiting.
  bool held_ = false, released_ = false;
};

TEST_F(ScanControl, CtrlCMidScanClearsTheProgressLineStoresNothingAndExits130) {
  StallingAws aws;
  const std::string db = (home / "findings.db").string();
  auto env = isolated_aws_env(home.string(), aws.url());
  env["AWS_ACCESS_KEY_ID"] = "testing";
  env["AWS_SECRET_ACCESS_KEY"] = "testing";
  env["AWS_MAX_ATTEMPTS"] = "1";
  std::vector<std::string> entries;
  // The child gets the inherited variables that env does not mention, then those of env that have
  // a value. A name mapped to no value is therefore left out altogether.
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    if (!env.count(entry.substr(0, entry.find('=')))) entries.push_back(entry);
  }
  for (const auto& [k, v] : env)
    if (v) entries.push_back(k + "=" + *v);
  // These pointers lead into the strings of entries, so entries must not change from here on.
  // Everything execve needs is built before the fork, which leaves the child nothing but plain
  // system calls while other threads run in the parent.
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv = {DROSSMARK_BINARY, "scan",        "--region", "us-east-1",
                                   "--rules",        "AWS-EC2-001", "--db",     db};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  // Standard error is a terminal, so the progress line is drawn.
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(slave, 2);
    ::close(master);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(slave);
  std::string terminal;
  // Drains the terminal while the scan runs, so the child cannot block on a full buffer. The read
  // fails or returns 0 once the child, the last holder of the slave side, has gone. The string
  // belongs to this thread until the join.
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(master, buffer, sizeof buffer)) > 0)
      terminal.append(buffer, static_cast<std::size_t>(n));
  });

  // Kept for later instead of asserted here: an ASSERT would return with the child not reaped and
  // the reader thread still joinable, which ends the test program.
  const bool held = aws.wait_until_held(std::chrono::seconds(60));
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Comes after waitpid, so the scan has to exit while its call is still unanswered.
  aws.release();
  reader.join();
  ::close(master);
  ASSERT_TRUE(held) << "the scan never reached its rule: " << terminal;

  // The process has to exit by itself; death by the signal would fail here. 130 is the shell's 128
  // plus 2 for SIGINT.
  ASSERT_TRUE(WIFEXITED(status)) << terminal;
  EXPECT_EQ(WEXITSTATUS(status), 130) << terminal;
  const auto progress = terminal.rfind("Scanning AWS-EC2-001 in us-east-1");
  ASSERT_NE(progress, std::string::npos) << terminal;
  // Searching from the last progress text proves the order: the carriage return and erase-line
  // sequence come after it, directly before the message.
  EXPECT_NE(terminal.find("\r\x1b[2Kinterrupted; nothing stored", progress), std::string::npos) << terminal;

  const auto scans = drossmark({"scans", "--json", "--db", db});
  ASSERT_EQ(scans.exit_code, 0) << scans.err;
  EXPECT_EQ(Json::parse(scans.out), Json::array());
}

// The actions of the printed policy: one document, or a list of documents to attach together when one
// would pass IAM's size limit.
TEST_F(ScanControl, DryRunPlanAndPermissionsNameTheSameActions) {
  struct Case {
    std::vector<std::string> scan, permissions;
    // Guards against two lists that agree because both lack the same action.
    std::vector<std::string> must_have;
  };
  const std::vector<Case> cases = {
      {{}, {}, {"sts:GetCallerIdentity", "ec2:DescribeRegions", "ec2:DescribeInstances"}},
      {{"--org", "--role-name", "Audit"},
       {"--org", "--role-name", "Audit"},
       {"ec2:DescribeRegions", "organizations:ListAccounts", "sts:AssumeRole"}},
      {{"--rules", "AWS-EC2-001,AWS-NGW-001", "--import", "compute-optimizer"},
       {"--rules", "AWS-EC2-001,AWS-NGW-001", "--import", "compute-optimizer"},
       {"ec2:DescribeNatGateways", "compute-optimizer:GetEC2InstanceRecommendations"}},
      {{"--rules", "AWS-EC2-001", "--cur-database", "cur", "--cur-table", "report"},
       {"--rules", "AWS-EC2-001", "--cur", "--cur-bucket", "cur-reports", "--athena-output", "s3://athena-results/"},
       {"athena:StartQueryExecution", "s3:GetObject", "s3:PutObject"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> scan = {"scan", "--dry-run", "--region", "us-east-1"};
    scan.insert(scan.end(), c.scan.begin(), c.scan.end());
    std::vector<std::string> permissions = {"permissions"};
    permissions.insert(permissions.end(), c.permissions.begin(), c.permissions.end());
    const auto plan = drossmark(scan);
    ASSERT_EQ(plan.exit_code, 0) << plan.err;
    const auto planned =
        Json::parse(plan.out)["summary"]["required_permissions"].get<std::vector<std::string>>();
    EXPECT_TRUE(std::is_sorted(planned.begin(), planned.end()));
    // The set hides a repeated action in the plan, and the sort check above lets equal neighbours
    // through as well.
    EXPECT_EQ(std::set<std::string>(planned.begin(), planned.end()), policy_actions(permissions)) << plan.out;
    for (const auto& a : c.must_have)
      EXPECT_NE(std::find(planned.begin(), planned.end(), a), planned.end()) << a << " in " << plan.out;
  }

  // Athena's own S3 access stands in statements named for the two places it touches.
  std::set<std::string> sids;
  for (const auto& doc : policy_parts({"permissions", "--cur", "--cur-bucket", "cur-reports", "--athena-output",
                                       "s3://athena-results/"}))
    for (const auto& st : doc["Statement"]) sids.insert(st["Sid"].get<std::string>());
  EXPECT_TRUE(sids.count("DrossmarkCurReportBucketRead"));
  EXPECT_TRUE(sids.count("DrossmarkAthenaResultsLocation"));
}

}  // namespace
}  // namespace drossmark::testing
