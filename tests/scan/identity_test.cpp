// The checks before a scan's reads (the region names) are held to the scan's time limit.
#include "drossmark/scan/identity.hpp"

#include <gtest/gtest.h>

#include "aws/pagination.hpp"
#include "aws/session.hpp"
#include "support/default_clock.hpp"
#include "support/http_server.hpp"

namespace drossmark::scan {
namespace {

class QuietObserver : public Observer {
 public:
  std::vector<std::string> notes;
  void note(const std::string& line) override { notes.push_back(line); }
  void say(const std::string&) override {}
  void scan_begins(const ScanStart&) override {}
  void run_begins(bool) override {}
  void progress(const ProgressEvent&) override {}
  void run_ends() override {}
  void storing_begins() override {}
  bool interrupted() const override { return false; }
};

// EC2 throttling every request (as with Retry-After past any deadline): the region-name check is asked
// again at AWS's pace only while the scan's time limit holds another attempt, then the named regions are
// scanned as given; the check never outlasts the limit (it took 290 s of its own before).
TEST(RegionCheck, AThrottledRegionCheckEndsWithinTheScansTimeLimit) {
  testing::ScopedManualClock clock(Timestamp::utc(2025, 1, 15));
  testing::HttpServer server;
  server.http().Post(".*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_header("Retry-After", "100000");
    res.set_content("<Response><Errors><Error><Code>RequestLimitExceeded</Code><Message>Request limit "
                    "exceeded.</Message></Error></Errors><RequestID>r1</RequestID></Response>",
                    "text/xml");
  });
  server.start();
  auto session = aws::make_session(aws::Credentials{.access_key_id = "AKIDTEST", .secret_access_key = "SECRET"},
                                   "us-east-1", server.url());
  const identity::Identity id{.raw = session,
                              .session = session,
                              .account_id = "111122223333",
                              .configured_region = std::nullopt,
                              .home_region = "us-east-1"};
  ScanRequest req;
  req.regions.regions = {"eu-west-1"};
  QuietObserver observer;
  const Timestamp started = clock.now();
  const Timestamp deadline = started.plus_seconds(72);  // --time-limit 0.02
  identity::Regions regions;
  {
    const aws::TimeLimit bound(deadline);
    regions = identity::resolve_regions(req, id, observer);
  }
  ASSERT_TRUE(regions.to_scan);
  EXPECT_EQ(*regions.to_scan, std::vector<std::string>{"eu-west-1"});
  EXPECT_GT(server.request_count(), 1u) << "a throttled check is asked again while time is left";
  EXPECT_LE(clock.now().micros_since(started), deadline.micros_since(started));
}

}  // namespace
}  // namespace drossmark::scan
