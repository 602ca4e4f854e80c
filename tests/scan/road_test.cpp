/*
 * Runs whole scans through run_scan against scripted AWS answers and a findings database in a
 * temporary directory. The fixture supplies sessions, one region, one volume and one rule, while
 * the observer turns the scan's callbacks into a list of lines that a test can compare. The
 * observer also steers the scan, since its answer to interrupted() can stop the run once storing
 * has begun. After a scan, the tests reopen the database and look for the output file to see what
 * was kept.
 */
#include "drossmark/scan/road.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "drossmark/store/database.hpp"
#include "support/default_clock.hpp"
#include "support/fake_aws.hpp"
#include "support/volume_rule.hpp"

namespace drossmark::scan {
namespace {
using testing::FakeAws;
using testing::VolumeRule;

// Records what the road tells it, in order; stops the scan once storing begins when asked to.
class RecordingObserver : public Observer {
 public:
  std::vector<std::string> events;
  bool stop_while_storing = false;

  void note(const std::string& line) override { events.push_back("note: " + line); }
  void say(const std::string& markup) override { events.push_back("say: " + markup); }
  void scan_begins(const ScanStart& s) override {
    events.push_back("begins " + s.account_id + " " + std::to_string(s.rules) + " " +
                     std::to_string(s.regions));
  }
  // With the AWS calls made before it: the banner comes before the first.
  void calls_begin(bool organization) override {
    // The number of calls is read when the callback runs, so the recorded line shows how far the
    // scan had got. Without a fake set it reads 0.
    events.push_back(std::string(organization ? "calls begin org" : "calls begin account") + " after " +
                     std::to_string(aws ? aws->calls().size() : 0) + " calls");
  }
  void run_begins(bool organization) override { events.push_back(organization ? "run org" : "run account"); }
  std::shared_ptr<FakeAws> aws;
  // Progress is counted apart from events, so the exact comparison of the event list doesn't
  // depend on how often the scan reports it.
  void progress(const ProgressEvent&) override { ++progress_events; }
  void run_ends() override { events.push_back("run ends"); }
  void storing_begins() override {
    events.push_back("storing");
    storing = true;
  }
  // Both flags are needed: asking for a stop has no effect until storing_begins() has run, so the
  // rules finish their reads first.
  bool interrupted() const override { return stop_while_storing && storing; }

  int progress_events = 0;
  bool storing = false;
};

class ScanRoad : public ::testing::Test {
 protected:
  std::shared_ptr<FakeAws> aws = std::make_shared<FakeAws>();
  // The process id and the test's name keep tests that run at the same time out of each other's
  // files.
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("drossmark-road-" + std::to_string(::getpid()) + "-" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // No region is configured, which sends the scan to DescribeRegions; a session asked for without
  // a region falls back to us-east-1.
  services::Services services{
      .make_session =
          [this](const services::SessionRequest& r) { return aws->session(r.region.value_or("us-east-1")); },
      .configured_region = [](const services::SessionRequest&) { return std::optional<std::string>(); }};
  RecordingObserver observer;

  void SetUp() override {
    observer.aws = aws;
    std::filesystem::create_directories(dir);
    aws->on("sts", "GetCallerIdentity", {{"Account", "111122223333"}});
    aws->on(
        "ec2", "DescribeRegions",
        {{"Regions", Json::array({{{"RegionName", "us-east-1"}, {"OptInStatus", "opt-in-not-required"}}})}});
    aws->on("ec2", "DescribeVolumes", {{"Volumes", Json::array({{{"VolumeId", "vol-1"}, {"Waste", 10.0}}})}});
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  ScanRequest request() {
    ScanRequest r;
    r.db_path = dir / "findings.db";
    r.output = dir / "envelope.json";
    r.rules = {std::make_shared<VolumeRule>()};
    r.scan_time = Timestamp::utc(2030, 1, 15);
    return r;
  }
  // Opens a store of its own on the file the scan wrote, so the count comes from what reached the
  // disk.
  std::size_t stored_scans() {
    store::database::FindingsStore store(dir / "findings.db");
    store.init_db();
    const auto n = store.list_scans("default").size();
    store.close();
    return n;
  }
};

TEST_F(ScanRoad, TellsItsObserverEachStepInOrder) {
  const ScanResult result = run_scan(request(), services, observer);
  // The line "begins 111122223333 1 1" is the account, then one rule, then one region, as the
  // fixture scripted them.
  EXPECT_EQ(observer.events,
            (std::vector<std::string>{"calls begin account after 0 calls",
                                      "note: No region named or configured: scanning every enabled region.",
                                      "begins 111122223333 1 1", "run account", "run ends", "storing"}));
  EXPECT_GT(observer.progress_events, 0);
  ASSERT_TRUE(result.scan_id);
  EXPECT_EQ(result.output_path, (dir / "envelope.json").string());
  EXPECT_EQ(result.envelope->findings.size(), 1u);
  EXPECT_EQ(stored_scans(), 1u);
}

TEST_F(ScanRoad, AScanStoppedWhileStoringIsStoredWholeAndWritesNothingMore) {
  observer.stop_while_storing = true;
  const ScanResult result = run_scan(request(), services, observer);
  EXPECT_TRUE(result.interrupted);
  ASSERT_TRUE(result.scan_id);
  EXPECT_EQ(stored_scans(), 1u);
  EXPECT_FALSE(result.output_path);
  EXPECT_FALSE(std::filesystem::exists(dir / "envelope.json"));
}

// The scan's one time limit counts from its start: a region check that took longer than the limit
// leaves no time for the rules' reads, each told as cut by the limit, and the scan is stored, partial,
// with what it read (nothing), not refused as one that read nothing.
TEST_F(ScanRoad, AScanItsTimeLimitStoppedIsStoredAsPartial) {
  testing::ScopedManualClock clock(Timestamp::utc(2030, 1, 15));
  aws->handle("ec2", "DescribeRegions", [&clock](const Json&, const std::string&) {
    // Two hours pass during the region check against a limit of one hour, so the time is used up
    // before the rule starts.
    clock.advance(2 * 3600);  // throttled and asked again for two hours
    return Json{{"Regions", Json::array({{{"RegionName", "us-east-1"}, {"OptInStatus", "opt-in-not-required"}}})}};
  });
  ScanRequest req = request();
  req.time_limit_hours = 1;
  const ScanResult result = run_scan(req, services, observer);
  EXPECT_TRUE(aws->calls("ec2", "DescribeVolumes").empty());
  // One rule over one region gives one failure.
  ASSERT_EQ(result.failed_rules.size(), 1u);
  EXPECT_NE(result.failed_rules[0].error.find("the scan's time limit"), std::string::npos)
      << result.failed_rules[0].error;
  ASSERT_TRUE(result.scan_id);
  EXPECT_EQ(stored_scans(), 1u);
}

}  // namespace
}  // namespace drossmark::scan
