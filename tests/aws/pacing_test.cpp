// Requests paced to AWS's limits: the pacer's buckets on a manual clock, and the client's throttled
// reads against fake endpoints (every wait goes through the clock, so none costs time).
#include "aws/pacing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>

#include "aws/client.hpp"
#include "aws/pagination.hpp"
#include "aws/round_trips.hpp"
#include "aws/session.hpp"
#include "aws/wire.hpp"
#include "support/http_server.hpp"

using aws::pacing::Pacer;
using drossmark::Json;
using drossmark::testing::HttpServer;

namespace {

const aws::Credentials kCreds{.access_key_id = "AKIDTEST", .secret_access_key = "SECRET"};

class Paced : public ::testing::Test {
 protected:
  Paced() : clock_(drossmark::Timestamp::utc(2025, 1, 15, 10, 30)) { drossmark::set_default_clock(&clock_); }
  ~Paced() override {
    aws::pacing::set_wait_listener(nullptr);
    drossmark::set_default_clock(nullptr);
  }
  double slept() const {
    const auto s = clock_.sleeps();
    return std::accumulate(s.begin(), s.end(), 0.0);
  }
  drossmark::ManualClock clock_;
};

using PacerBuckets = Paced;
using PacedClient = Paced;

void throttle(httplib::Response& res) {
  res.status = 400;
  res.set_content(R"({"__type":"ThrottlingException","message":"Rate exceeded"})", "application/x-amz-json-1.1");
}

}  // namespace

// A full bucket lets AWS's burst through, then one request per 1/rate seconds; turns are promised in
// order, and a turn that would come too late is not taken at all.
TEST_F(PacerBuckets, RequestsPastTheBurstWaitTheirTurnAtTheRate) {
  Pacer pacer;
  std::vector<aws::pacing::Wait> told;
  aws::pacing::set_wait_listener([&](const aws::pacing::Wait& w) { told.push_back(w); });
  for (int i = 0; i < 5; ++i) EXPECT_EQ(pacer.acquire("logs", "DescribeSubscriptionFilters", "us-east-1")->waited, 0);
  EXPECT_TRUE(clock_.sleeps().empty());

  // The bucket is empty: the sixth waits 1/5 s; a seventh limited to 0.1 s would wait 0.2 s and is
  // refused without spending the turn.
  EXPECT_DOUBLE_EQ(pacer.acquire("logs", "DescribeSubscriptionFilters", "us-east-1")->waited, 0.2);
  EXPECT_FALSE(pacer.acquire("logs", "DescribeSubscriptionFilters", "us-east-1", 0.1).has_value());
  EXPECT_DOUBLE_EQ(pacer.acquire("logs", "DescribeSubscriptionFilters", "us-east-1")->waited, 0.2);
  EXPECT_EQ(clock_.sleeps(), (std::vector<double>{0.2, 0.2}));

  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(aws::pacing::wait_subject(told[0]), "logs:DescribeSubscriptionFilters in us-east-1");
  EXPECT_DOUBLE_EQ(told[0].rate, 5);
}

// Which requests share a bucket: AWS's limits are per account and region, some shared by a group of
// operations, some per account whatever the region.
TEST_F(PacerBuckets, RequestsShareTheBucketsAwsLimitsShare) {
  struct Case {
    std::string service, first, first_region, second, second_region;
    bool shared;
  };
  const std::vector<Case> cases = {
      {"lambda", "ListFunctions", "us-east-1", "ListTags", "us-east-1", true},  // the control plane
      {"lambda", "ListFunctions", "us-east-1", "GetPolicy", "us-east-1", false},
      {"ec2", "DescribeVolumes", "eu-west-1", "DescribeImages", "eu-west-1", true},
      {"ec2", "DescribeVolumes", "eu-west-1", "DescribeVolumes", "eu-west-2", false},
      {"route53", "ListHostedZones", "us-east-1", "ListResourceRecordSets", "eu-west-1", true},
      {"logs", "DescribeSubscriptionFilters", "us-east-1", "DescribeLogGroups", "us-east-1", false},
      {"ecr", "BatchGetImage", "us-east-1", "DescribeImages", "us-east-1", false},
  };
  for (const auto& c : cases) {
    Pacer pacer;
    const double burst = aws::pacing::published_rate(c.service, c.first).burst;
    for (int i = 0; i < static_cast<int>(burst); ++i)
      ASSERT_EQ(pacer.acquire(c.service, c.first, c.first_region)->waited, 0);
    const double waited = pacer.acquire(c.service, c.second, c.second_region)->waited;
    EXPECT_EQ(waited > 0, c.shared) << c.service << " " << c.first << " then " << c.second << " in "
                                    << c.second_region << " waited " << waited;
  }
}

// As AWS's SDKs do in their adaptive mode: a throttled answer multiplies the rate by 0.7 (once for the
// requests sent before it), answers without throttling bring it back along a cubic curve, to where it
// was after (rate x 0.3 / 0.4)^(1/3) seconds and on up to the published rate, never past it.
TEST_F(PacerBuckets, ThrottlingLowersTheRateAndItRecovers) {
  Pacer pacer;
  const auto rate = [&] { return pacer.rate("lambda", "GetPolicy", "us-east-1"); };
  auto early = *pacer.acquire("lambda", "GetPolicy", "us-east-1");
  clock_.advance(0.01);
  auto first = *pacer.acquire("lambda", "GetPolicy", "us-east-1");
  EXPECT_DOUBLE_EQ(rate(), 15);

  clock_.advance(0.01);
  pacer.record(first, true);
  EXPECT_DOUBLE_EQ(rate(), 15 * 0.7);
  pacer.record(early, true);  // sent before the rate was lowered
  EXPECT_DOUBLE_EQ(rate(), 15 * 0.7);
  auto later = *pacer.acquire("lambda", "GetPolicy", "us-east-1");
  pacer.record(later, true);
  EXPECT_DOUBLE_EQ(rate(), 15 * 0.7 * 0.7);

  // Back at 10.5 after the window, higher beyond it, capped at 15.
  const double window = std::cbrt(10.5 * 0.3 / 0.4);
  clock_.advance(window / 2);
  pacer.record(*pacer.acquire("lambda", "GetPolicy", "us-east-1"), false);
  EXPECT_GT(rate(), 15 * 0.7 * 0.7);
  EXPECT_LT(rate(), 10.5);
  clock_.advance(window / 2);
  pacer.record(*pacer.acquire("lambda", "GetPolicy", "us-east-1"), false);
  EXPECT_NEAR(rate(), 10.5, 1e-6);
  clock_.advance(10);
  pacer.record(*pacer.acquire("lambda", "GetPolicy", "us-east-1"), false);
  EXPECT_DOUBLE_EQ(rate(), 15);

  // Never below half a request a second, however often throttled.
  for (int i = 0; i < 30; ++i) pacer.record(*pacer.acquire("lambda", "GetPolicy", "us-east-1"), true);
  EXPECT_DOUBLE_EQ(rate(), Pacer::MIN_RATE);
}

// Each service's way of saying "slow down" is asked again past the three attempts, until it answers.
TEST_F(PacedClient, AThrottledReadIsRetriedToSuccess) {
  struct Case {
    std::string service, operation;
    Json params;
    int status;
    std::string content_type, throttled_body, answer;
    std::string error_type = "";  // the x-amzn-ErrorType header of a rest-json error
  };
  const std::vector<Case> cases = {
      {"logs", "DescribeSubscriptionFilters", {{"logGroupName", "/app"}}, 400, "application/x-amz-json-1.1",
       R"({"__type":"ThrottlingException","message":"Rate exceeded"})", R"({"subscriptionFilters":[]})"},
      {"lambda", "GetPolicy", {{"FunctionName", "f"}}, 429, "application/json",
       R"({"Type":"User","message":"Rate exceeded","Reason":"CallerRateLimitExceeded"})", R"({"Policy":"{}"})",
       "TooManyRequestsException"},
      {"ec2", "DescribeVolumes", Json::object(), 503, "text/xml",
       "<Response><Errors><Error><Code>RequestLimitExceeded</Code><Message>Request limit exceeded."
       "</Message></Error></Errors><RequestID>r</RequestID></Response>",
       "<DescribeVolumesResponse><volumeSet/></DescribeVolumesResponse>"},
      {"s3", "GetBucketPolicy", {{"Bucket", "b"}}, 503, "application/xml",
       "<Error><Code>SlowDown</Code><Message>Please reduce your request rate.</Message></Error>",
       R"({"Version":"2012-10-17"})"},
  };
  for (const auto& c : cases) {
    HttpServer server;
    std::atomic<int> n{0};
    auto answer = [&](const httplib::Request&, httplib::Response& res) {
      if (++n <= 4) {
        res.status = c.status;
        if (!c.error_type.empty()) res.set_header("x-amzn-ErrorType", c.error_type);
        res.set_content(c.throttled_body, c.content_type);
        return;
      }
      res.set_content(c.answer, c.content_type);
    };
    server.http().Post(".*", answer);
    server.http().Get(".*", answer);
    server.start();
    auto session = aws::make_session(kCreds, "us-east-1", server.url());
    EXPECT_NO_THROW(session->client(c.service)->call(c.operation, c.params)) << c.service;
    EXPECT_EQ(server.request_count(), 5u) << c.service;
  }
}

// A read throttled until the call's deadline fails with the throttling error, as a failed look-up of
// that item; the next item's read in the same session is answered.
TEST_F(PacedClient, AReadThrottledPastTheCallsDeadlineFailsAloneWithTheThrottlingError) {
  HttpServer server;
  server.http().Post("/", [](const httplib::Request& req, httplib::Response& res) {
    if (req.body.find("/busy") != std::string::npos) return throttle(res);
    res.set_content(R"({"subscriptionFilters":[{"filterName":"f"}]})", "application/x-amz-json-1.1");
  });
  server.start();
  auto session = aws::make_session(kCreds, "us-east-1", server.url());
  auto logs = session->client("logs");
  try {
    logs->call("DescribeSubscriptionFilters", {{"logGroupName", "/busy"}});
    FAIL() << "a read throttled for the whole deadline must fail";
  } catch (const aws::ServiceError& e) {
    EXPECT_EQ(e.code(), "ThrottlingException");
    EXPECT_EQ(e.operation(), "DescribeSubscriptionFilters");
  }
  EXPECT_GT(server.request_count(), 3u) << "throttled answers are asked again past the attempts";
  EXPECT_LE(slept(), 300.0) << "the waits stay within the call's deadline";
  EXPECT_GT(slept(), 200.0) << "asked again for as long as the deadline holds another attempt";

  const Json out = logs->call("DescribeSubscriptionFilters", {{"logGroupName", "/quiet"}});
  EXPECT_EQ(out.at("subscriptionFilters").size(), 1u);
}

// A caller that retries by itself (the Cost Explorer client) makes clients of one attempt: a throttled
// answer is its to handle, never asked again underneath it.
TEST_F(PacedClient, AClientOfOneAttemptIsNeverRetried) {
  HttpServer server;
  server.http().Post("/", [](const httplib::Request&, httplib::Response& res) { throttle(res); });
  server.start();
  auto ce = aws::make_session(kCreds, "us-east-1", server.url())->client("ce", aws::ClientOptions{.max_attempts = 1});
  EXPECT_THROW(ce->call("GetCostAndUsage", {{"TimePeriod", {{"Start", "2025-01-01"}, {"End", "2025-01-02"}}},
                                            {"Granularity", "DAILY"},
                                            {"Metrics", {"UnblendedCost"}}}),
               aws::ServiceError);
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(clock_.sleeps().empty());
}

// The clients of one session (one account) share its rates; another session's are its own.
TEST_F(PacedClient, ClientsOfOneSessionShareItsRatesAndSessionsDoNot) {
  HttpServer server;
  std::atomic<int> n{0};
  server.http().Post("/", [&](const httplib::Request&, httplib::Response& res) {
    if (++n == 1) return throttle(res);
    res.set_content(R"({"subscriptionFilters":[]})", "application/x-amz-json-1.1");
  });
  server.start();
  const Json params = {{"logGroupName", "/app"}};

  auto one = aws::make_session(kCreds, "us-east-1", server.url());
  auto other = aws::make_session(kCreds, "us-east-1", server.url());
  auto first = one->client("logs");
  auto second = one->client("logs");
  // Throttled, and not asked again by a client of one attempt: the rate stays lowered.
  EXPECT_THROW(one->client("logs", aws::ClientOptions{.max_attempts = 1})->call("DescribeSubscriptionFilters", params),
               aws::ServiceError);
  EXPECT_DOUBLE_EQ(one->pacer()->rate("logs", "DescribeSubscriptionFilters", "us-east-1"), 5 * 0.7);
  EXPECT_DOUBLE_EQ(other->pacer()->rate("logs", "DescribeSubscriptionFilters", "us-east-1"), 5);

  // Five requests a second: the other session's five go at once; the first session's second client
  // finds the bucket its sibling drew from.
  clock_.advance(60);
  const std::size_t sleeps_before = clock_.sleeps().size();
  for (int i = 0; i < 5; ++i) other->client("logs")->call("DescribeSubscriptionFilters", params);
  EXPECT_EQ(clock_.sleeps().size(), sleeps_before);
  for (int i = 0; i < 3; ++i) first->call("DescribeSubscriptionFilters", params);
  for (int i = 0; i < 3; ++i) second->call("DescribeSubscriptionFilters", params);
  EXPECT_GT(clock_.sleeps().size(), sleeps_before) << "six requests at five a second wait";
}

// A throttled answer's wait before it is asked again is told before the client sleeps, so a progress
// display can say why a scan waits (a throttled first call once printed nothing for minutes).
TEST_F(PacedClient, AThrottledReadsWaitIsToldBeforeItsSleep) {
  HttpServer server;
  std::atomic<int> n{0};
  server.http().Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    if (++n <= 2) return throttle(res);
    res.set_content(R"({"subscriptionFilters":[]})", "application/x-amz-json-1.1");
  });
  server.start();
  struct Told {
    aws::pacing::Wait wait;
    std::size_t sleeps_before;
  };
  std::vector<Told> told;
  aws::pacing::set_wait_listener([&](const aws::pacing::Wait& w) {
    if (w.throttled) told.push_back({w, clock_.sleeps().size()});
  });
  auto session = aws::make_session(kCreds, "us-east-1", server.url());
  session->client("logs")->call("DescribeSubscriptionFilters", {{"logGroupName", "/app"}});
  ASSERT_EQ(told.size(), 2u);
  const auto sleeps = clock_.sleeps();
  for (const auto& t : told) {
    EXPECT_EQ(aws::pacing::wait_subject(t.wait), "logs:DescribeSubscriptionFilters in us-east-1");
    EXPECT_GT(t.wait.rate, 0);
    EXPECT_LT(t.wait.rate, 5) << "told at the rate the throttled answer lowered";
    ASSERT_LT(t.sleeps_before, sleeps.size());
    EXPECT_DOUBLE_EQ(sleeps[t.sleeps_before], t.wait.seconds) << "told just before its own sleep";
  }
}

// The reads a scan announces, at AWS's published rates: reads that share one limit add up, limits (and
// regions) side by side take the longest; an account-wide limit holds every region's reads; each read
// done, and each announcement that ends, is counted off.
TEST(ExpectedReads, WhatIsLeftTakesTheLongestLimitsTime) {
  using aws::pacing::ExpectedReads;
  using aws::pacing::reads_left;
  EXPECT_EQ(reads_left().reads, 0);
  {
    ExpectedReads filters("logs", "DescribeSubscriptionFilters", "us-east-1", 100);  // 20 s at 5
    ExpectedReads other_region("logs", "DescribeSubscriptionFilters", "eu-west-1", 50);  // 10 s
    ExpectedReads tags("lambda", "ListTags", "us-east-1", 300);       // 20 s at 15...
    ExpectedReads aliases("lambda", "ListAliases", "us-east-1", 150);  // ...and 10 s more on the same limit
    EXPECT_EQ(reads_left().reads, 600);
    EXPECT_DOUBLE_EQ(reads_left().seconds, 30.0);
    for (int i = 0; i < 300; ++i) tags.done();
    EXPECT_DOUBLE_EQ(reads_left().seconds, 20.0);
    for (int i = 0; i < 200; ++i) filters.done();  // never below none
    EXPECT_DOUBLE_EQ(reads_left().seconds, 10.0);
    EXPECT_EQ(reads_left().reads, 200);
    {
      ExpectedReads east("route53", "ListResourceRecordSets", "us-east-1", 30);
      ExpectedReads west("route53", "ListResourceRecordSets", "eu-west-1", 30);  // one limit: 12 s
      EXPECT_DOUBLE_EQ(reads_left().seconds, 12.0);
    }
    EXPECT_DOUBLE_EQ(reads_left().seconds, 10.0);
  }
  EXPECT_EQ(reads_left().reads, 0);
  EXPECT_DOUBLE_EQ(reads_left().seconds, 0.0);
}

// Reads at once beyond what AWS's rate keeps busy only queue on the pacer, each holding a thread: before
// any answer the width follows the rate at a quarter-second round trip (with its headroom), within the
// caller's most, never below two where the caller allows two.
TEST(UsefulWidth, FollowsTheRateWithinTheCallersMost) {
  aws::pacing::forget_round_trips();
  struct Case {
    const char* service;
    const char* operation;
    std::size_t most, width;
  };
  for (const Case& c : std::vector<Case>{{"logs", "DescribeSubscriptionFilters", 8, 2},
                                         {"logs", "DescribeLogStreams", 8, 8},
                                         {"logs", "DescribeLogStreams", 16, 10},
                                         {"lambda", "GetPolicy", 4, 4},
                                         {"s3", "GetBucketPolicy", 24, 24},
                                         {"ecr", "BatchGetImage", 24, 24},   // 2,000 a second
                                         {"ecr", "DescribeImages", 24, 10},  // no published rate
                                         {"route53", "ListResourceRecordSets", 4, 2},
                                         {"logs", "DescribeLogStreams", 0, 1}})
    EXPECT_EQ(aws::pacing::useful_width(c.service, c.operation, c.most), c.width) << c.service << ":" << c.operation;
}

// The width follows the round trips the pacer sees (a request's answer time, its turn at the rate not
// counted): as AWS answers more slowly, more reads are kept in flight, so the rate is still held (the
// reads in flight over the round trip reach the bucket's rate), and no more than the headroom over it.
// An item taking several reads one after another on one limit needs them all in flight.
TEST_F(PacerBuckets, AsTheRoundTripGrowsTheWidthStillHoldsTheRate) {
  aws::pacing::forget_round_trips();
  Pacer pacer;
  const double rate = aws::pacing::published_rate("lambda", "GetPolicy").per_second;
  std::size_t before = 0;
  for (const double round_trip : {0.02, 0.1, 0.25, 0.4, 1.0}) {
    SCOPED_TRACE(round_trip);
    for (int i = 0; i < 40; ++i)  // the moving mean comes within a few percent of the new round trip
      for (const char* operation : {"GetPolicy", "ListAliases"}) {
        const auto ticket = pacer.acquire("lambda", operation, "us-east-1");
        ASSERT_TRUE(ticket);
        clock_.advance(round_trip);
        pacer.record(*ticket, false);
      }
    EXPECT_NEAR(aws::pacing::round_trip("lambda", "GetPolicy"), round_trip, round_trip * 0.05);
    const std::size_t width = aws::pacing::useful_width("lambda", "GetPolicy", 64);
    EXPECT_GE(static_cast<double>(width) / round_trip, rate);
    EXPECT_TRUE(width <= 2 || static_cast<double>(width - 1) / round_trip <= rate * aws::pacing::WIDTH_HEADROOM)
        << width;
    EXPECT_GE(width, before);
    before = width;
    // Three reads of one item on the control plane (5 items a second at 15): three round trips each.
    const std::size_t chain = aws::pacing::useful_width(
        {{"lambda", "ListAliases", 1}, {"lambda", "ListFunctionUrlConfigs", 1}, {"lambda", "ListTags", 1}}, 64);
    const double item_seconds = 3 * aws::pacing::round_trip("lambda", "ListAliases");
    EXPECT_GE(static_cast<double>(chain) / item_seconds, rate / 3 - 1e-9);
  }
  EXPECT_EQ(aws::pacing::useful_width("lambda", "GetPolicy", 4), 4u);  // never past the caller's most
  aws::pacing::forget_round_trips();
}

// A rule and the reference map that both announce one operation's reads of a region's groups make one
// shared read per group: what is left is the most either has left, not their sum (which said twice the
// time). Another operation on the same limit still adds up.
TEST(ExpectedReads, OneOperationAnnouncedTwiceInARegionIsOneSetOfReads) {
  using aws::pacing::ExpectedReads;
  using aws::pacing::reads_left;
  ExpectedReads by_map("logs", "DescribeSubscriptionFilters", "us-east-1", 100);   // 20 s at 5
  ExpectedReads by_rule("logs", "DescribeSubscriptionFilters", "us-east-1", 100);  // the same 100 reads
  EXPECT_EQ(reads_left().reads, 100);
  EXPECT_DOUBLE_EQ(reads_left().seconds, 20.0);
  for (int i = 0; i < 50; ++i) by_map.done();
  EXPECT_DOUBLE_EQ(reads_left().seconds, 20.0) << "the rule's reads of them are still ahead";
  for (int i = 0; i < 60; ++i) by_rule.done();
  EXPECT_DOUBLE_EQ(reads_left().seconds, 10.0);
  ExpectedReads configs("lambda", "ListProvisionedConcurrencyConfigs", "us-east-1", 150);  // 10 s at 15
  ExpectedReads configs_again("lambda", "ListProvisionedConcurrencyConfigs", "us-east-1", 150);
  ExpectedReads destinations("lambda", "ListFunctionEventInvokeConfigs", "us-east-1", 150);  // + 10 s: one limit
  EXPECT_EQ(reads_left().reads, 350);
  EXPECT_DOUBLE_EQ(reads_left().seconds, 20.0);
}

// A listing's time follows its pages at AWS's rate: 2,000 pages of subscription filters at AWS's 5 a
// second take 400 s of waiting on the pacer, past the 300 s one slow call may take, and are read
// whole. A deadline (the scan's bound) still cuts it, as a listing that is incomplete.
TEST_F(PacedClient, AListingPacedAtAwsRateIsReadWholeAndOnlyADeadlineCutsIt) {
  constexpr int PAGES = 2000;
  HttpServer server;
  server.http().Post("/", [](const httplib::Request& req, httplib::Response& res) {
    int page = 0;
    if (const auto at = req.body.find("\"nextToken\":\"t"); at != std::string::npos)
      page = std::stoi(req.body.substr(at + 14));
    Json answer = {{"subscriptionFilters", {{{"filterName", "f" + std::to_string(page)}}}}};
    if (page + 1 < PAGES) answer["nextToken"] = "t" + std::to_string(page + 1);
    res.set_content(answer.dump(), "application/x-amz-json-1.1");
  });
  server.start();
  auto logs = aws::make_session(kCreds, "us-east-1", server.url())->client("logs");
  const Json params = {{"logGroupName", "/app"}};
  const drossmark::Timestamp started = clock_.now();
  EXPECT_EQ(logs->paginate_all("DescribeSubscriptionFilters", params).size(), static_cast<std::size_t>(PAGES));
  EXPECT_GT(clock_.now().micros_since(started), 390'000'000) << "paced at five a second";

  // The same listing under a deadline 100 s away.
  const auto requests = server.request_count();
  const aws::PageWalk bound("logs", "DescribeSubscriptionFilters", aws::PageWalk::MAX_PAGES,
                            aws::PageWalk::MAX_SECONDS, clock_.now().plus_seconds(100));
  try {
    logs->paginate_all("DescribeSubscriptionFilters", params);
    FAIL() << "a listing past the deadline is incomplete";
  } catch (const aws::PaginationError& e) {
    EXPECT_NE(std::string(e.what()).find("cut short by the scan's time limit"), std::string::npos) << e.what();
  }
  EXPECT_LT(server.request_count() - requests, 600u);
}

// The scan's time limit holds every call made under it, a single call as much as a listing's page: a call
// throttled on and on is cut when the limit comes (not at its own 300 s), one begun after it is not sent,
// and both are told as cut by the time limit ("OutOfTime"), not as a listing that does not end.
TEST_F(PacedClient, TheScansTimeLimitHoldsEveryCallAndIsToldAsSuch) {
  HttpServer server;
  std::atomic<std::size_t> asked{0};  // counted before the answer goes out
  server.http().Post("/", [&](const httplib::Request&, httplib::Response& res) {
    ++asked;
    throttle(res);
  });
  server.start();
  auto logs = aws::make_session(kCreds, "us-east-1", server.url())->client("logs");
  const drossmark::Timestamp started = clock_.now();
  const aws::TimeLimit limit(started.plus_seconds(60));
  try {
    logs->call("DescribeSubscriptionFilters", {{"logGroupName", "/app"}});
    FAIL() << "a call still throttled at the time limit is cut";
  } catch (const aws::OutOfTime& e) {
    EXPECT_EQ(aws::error_kind_name(e), "OutOfTime");
    EXPECT_NE(std::string(e.what()).find("cut short by the scan's time limit"), std::string::npos)
        << e.what();
  }
  EXPECT_LE(clock_.now().micros_since(started), 60'000'000) << "no wait past the limit";
  EXPECT_GT(asked.load(), 3u) << "asked again until the limit, past the three attempts";

  // Past the limit (the call above ended when its next wait would have passed it).
  clock_.advance(static_cast<double>(started.plus_seconds(60).micros_since(clock_.now())) / 1e6 + 1);
  const std::size_t requests = asked.load();
  for (const bool listing : {false, true}) {
    try {
      if (listing)
        logs->paginate_all("DescribeSubscriptionFilters", {{"logGroupName", "/app"}});
      else
        logs->call("DescribeSubscriptionFilters", {{"logGroupName", "/app"}});
      FAIL() << "nothing is begun after the time limit";
    } catch (const aws::OutOfTime& e) {
      EXPECT_EQ(aws::error_kind_name(e), "OutOfTime");
    }
  }
  EXPECT_EQ(asked.load(), requests);
  {
    // An inner limit further away does not lift the outer one.
    const aws::TimeLimit later(clock_.now().plus_seconds(3600));
    EXPECT_THROW(logs->call("DescribeSubscriptionFilters", {{"logGroupName", "/app"}}), aws::OutOfTime);
  }
  EXPECT_EQ(asked.load(), requests);
  EXPECT_EQ(aws::error_kind_name(aws::AnswerBudgetError("over the budget")), "AnswerBudgetError");
}
