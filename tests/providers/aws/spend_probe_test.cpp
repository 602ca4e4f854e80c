/*
 * Drives CostExplorerClient against a fake AWS and a manual clock, so that retries lasting minutes
 * run without real waiting. Scripted answers go in through the fake, the client turns them into
 * rows or totals, and the tests compare these with the requests recorded and the sleeps noted by
 * the clock. Request counts also show what was cached: a repeated query that adds no request was
 * answered from the store. Results and access-denied fallbacks are stored, while other failures
 * are not and lead to a new request next time. Pagination, rounding and log texts are pinned as
 * well.
 */
#include "drossmark/providers/aws/spend_probe.hpp"

#include <gtest/gtest.h>

#include "aws/pagination.hpp"
#include "drossmark/util/log.hpp"
#include "support/fake_aws.hpp"

namespace {
using drossmark::Json;
using drossmark::ManualClock;
using drossmark::Timestamp;
using drossmark::providers::aws::spend_probe::CostExplorerClient;
using drossmark::providers::aws::spend_probe::ReservationUtilization;
using drossmark::providers::aws::spend_probe::SavingsPlanCoverage;
using drossmark::providers::aws::spend_probe::SavingsPlanUtilization;
using drossmark::testing::FakeAws;

// Thirty days, ending on the date at which the fixture's clock starts.
const char* START = "2026-11-13";
const char* END = "2026-12-13";

// The order of the members matters: they are initialised from top to bottom, so the session needs
// the fake, and the client needs both the session and the clock. Destruction runs the other way,
// so the clock outlives the client that holds its address.
struct Fixture {
  std::shared_ptr<FakeAws> fake = std::make_shared<FakeAws>();
  std::shared_ptr<aws::Session> session = fake->session("eu-west-1");
  ManualClock clock{Timestamp::utc(2026, 12, 13)};
  CostExplorerClient ce{*session, "us-east-1", &clock};
  // Counts requests that reached the fake, not calls made on the client; the difference between
  // the two is what the cache answered.
  std::size_t sent(const std::string& op) const { return fake->calls("ce", op).size(); }
};

// The waits of a query throttled on every attempt: 1, 2, 4, 8 and 16 seconds, then 20 (the longest) for as
// long as the call's 300 s hold the wait and another attempt: 19 attempts in all.
const std::vector<double>& throttled_waits() {
  // The first five waits add up to 31 s. Another 20 s wait is added while the sum including it
  // stays below 300, which happens 13 times: 31 + 13 * 20 = 291. A further one would end at 311,
  // so the list stops at 18 waits.
  static const std::vector<double> waits = [] {
    std::vector<double> w = {1, 2, 4, 8, 16};
    while (31 + 20.0 * static_cast<double>(w.size() - 5) + 20 < 300) w.push_back(20);
    return w;
  }();
  return waits;
}
// One more than the 18 waits above, because the first attempt has no wait before it. The number is
// written out, not derived, so a change to the waits or to the deadline has to be made here too.
constexpr std::size_t THROTTLED_ATTEMPTS = 19;

// A handler that answers with the given outcomes in turn: a Json answer, or an error code to throw.
FakeAws::Handler sequence(std::vector<std::variant<Json, std::string>> outcomes) {
  // Held through a shared pointer so that copies of the handler advance one common position.
  auto next = std::make_shared<std::size_t>(0);
  return [outcomes, next](const Json&, const std::string&) -> Json {
    // Once the list is used up, its last outcome is repeated for further requests. The list needs
    // at least one entry, since size() - 1 wraps round when it is empty.
    const auto& o = outcomes[std::min(*next, outcomes.size() - 1)];
    // Moves on before the throw, so that a failed attempt uses up its outcome too.
    ++*next;
    if (const auto* code = std::get_if<std::string>(&o)) throw aws::ServiceError(*code, "message", 400);
    return std::get<Json>(o);
  };
}

TEST(CostExplorer, CacheKeysAndDateRange) {
  struct KeyCase {
    const char* method;
    Json values;
    const char* md5;
  };
  // The digests pin the exact text that is hashed, so a change in how the values are written out
  // shows up here. A null service and an empty one must give different keys, and the accented
  // letter covers text beyond ASCII.
  const KeyCase keys[] = {
      {"sp_utilization", {{"start", START}, {"end", END}}, "3152a15726b74eb25169dd13ca79c3e7"},
      {"ri_utilization",
       {{"start", START}, {"end", END}, {"service", nullptr}},
       "768b50ab925502621ff533fa03e85894"},
      {"ri_utilization",
       {{"start", START}, {"end", END}, {"service", ""}},
       "142adbb8a90597cdfa99f7f64e9773fe"},
      {"total_spend",
       {{"start", START}, {"end", END}, {"service", "Amazon Relational Database Service é"}},
       "79759f81515b09db8765891dd3175a83"},
  };
  for (const auto& k : keys) EXPECT_EQ(CostExplorerClient::cache_key(k.method, k.values), k.md5) << k.method;

  struct RangeCase {
    Timestamp now;
    int lookback;
    std::pair<std::string, std::string> range;
  };
  // The range ends on the current UTC date and starts the given number of days before it. One day
  // back from 1 March 2026 is 28 February, a lookback of 0 gives the same day twice, and a
  // negative one is not clamped: -2 puts the start two days after the end.
  const RangeCase ranges[] = {
      {Timestamp::utc(2026, 12, 13, 8), 30, {"2026-11-13", "2026-12-13"}},
      {Timestamp::utc(2026, 12, 13, 23, 59, 59), 0, {"2026-12-13", "2026-12-13"}},
      {Timestamp::utc(2026, 3, 1), 1, {"2026-02-28", "2026-03-01"}},
      {Timestamp::utc(2026, 12, 13), -2, {"2026-12-15", "2026-12-13"}},
      // Shortly after midnight at +02:00 it is still the 12th in UTC.
      {Timestamp::from_local_micros(Timestamp::naive(2026, 12, 13, 0, 30).local_micros(), 7200),
       30,
       {"2026-11-12", "2026-12-12"}},
  };
  for (const auto& r : ranges) {
    ManualClock clock(r.now);
    // make_date_range takes no clock, so the time has to be set through the process-wide default.
    drossmark::set_default_clock(&clock);
    EXPECT_EQ(CostExplorerClient::make_date_range(r.lookback), r.range) << r.now.isoformat();
    // Must run before the end of the loop body, where the local clock is destroyed and the default
    // would be left pointing at it.
    drossmark::set_default_clock(nullptr);
  }
}

TEST(CostExplorer, ClientHasOneAttemptInTheGivenRegion) {
  // Notes the service and options of each client requested, then passes the request on to a fake.
  // Its own region is eu-west-1, so the us-east-1 expected below can't have come from the session.
  struct Recording : aws::Session {
    std::shared_ptr<FakeAws> fake = std::make_shared<FakeAws>();
    std::vector<std::pair<std::string, aws::ClientOptions>> made;
    std::shared_ptr<aws::Client> client(const std::string& service,
                                        const aws::ClientOptions& options) override {
      made.emplace_back(service, options);
      return fake->session()->client(service, options);
    }
    std::optional<std::string> region_name() const override { return "eu-west-1"; }
  } session;
  CostExplorerClient ce(session);
  CostExplorerClient ce2(session, "us-west-2");
  ASSERT_EQ(session.made.size(), 2u);
  EXPECT_EQ(session.made[0].first, "ce");
  EXPECT_EQ(session.made[0].second.region, "us-east-1");
  // A single attempt leaves retrying to CostExplorerClient. Retries in the AWS client underneath
  // would multiply the attempts and add waits that its deadline doesn't plan for.
  EXPECT_EQ(session.made[0].second.max_attempts, 1);
  EXPECT_EQ(session.made[1].second.region, "us-west-2");
  // Building the probe creates a client but sends nothing.
  EXPECT_TRUE(session.fake->calls().empty());
}

TEST(CostExplorer, SavingsPlanRowsAndCache) {
  Fixture f;
  f.fake->on(
      "ce", "GetSavingsPlansUtilizationDetails",
      {{"SavingsPlansUtilizationDetails",
        {{{"Attributes", {{"SavingsPlanArn", "arn:sp:1"}, {"SavingsPlansType", "ComputeSavingsPlans"}}},
          {"Utilization", {{"TotalCommitment", "100.0"}, {"UtilizationPercentage", "62.345"}}},
          {"AmortizedCommitment", {{"TotalAmortizedCommitment", "100.005"}}}},
         {{"Attributes", {{"SavingsPlanArn", "arn:sp:2"}}},
          {"Utilization", {{"TotalCommitment", "10"}, {"UtilizationPercentage", "150"}}},
          {"AmortizedCommitment", {{"TotalAmortizedCommitment", "10"}}}},
         Json::object()}},
       {"Total", Json::object()}});
  auto rows = f.ce.get_savings_plan_utilization(START, END);
  // Row one: 62.345 percent of 100 is stored as 62.34 used and 37.66 unused, while the percentage
  // keeps one decimal, 62.3. Row two: 150 percent of 10 is 15 used, and the unused part stops at 0
  // instead of going to -5. Row three comes from an empty object, whose absent fields turn into
  // "unknown" and zeros, so it is kept as a row and not dropped.
  const std::vector<SavingsPlanUtilization> expected = {
      {"arn:sp:1", "ComputeSavingsPlans", 100.0, 62.34, 37.66, 62.3},
      {"arn:sp:2", "unknown", 10.0, 15.0, 0.0, 150.0},  // used above the commitment: nothing unused
      {"unknown", "unknown", 0.0, 0.0, 0.0, 0.0},
  };
  EXPECT_EQ(rows, expected);
  auto calls = f.fake->calls("ce", "GetSavingsPlansUtilizationDetails");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].params, (Json{{"TimePeriod", {{"Start", START}, {"End", END}}}}));
  EXPECT_EQ(calls[0].region, "us-east-1");

  EXPECT_EQ(f.ce.get_savings_plan_utilization(START, END), expected);
  EXPECT_EQ(f.sent("GetSavingsPlansUtilizationDetails"), 1u);
  // One day's difference in the end date makes another cache key, hence a second request.
  f.ce.get_savings_plan_utilization(START, "2026-12-14");
  EXPECT_EQ(f.sent("GetSavingsPlansUtilizationDetails"), 2u);
}

TEST(CostExplorer, SavingsPlanDetailsFollowEveryPage) {
  Fixture f;
  auto detail = [](const char* arn) {
    return Json{{"Attributes", {{"SavingsPlanArn", arn}, {"SavingsPlansType", "EC2InstanceSavingsPlans"}}},
                {"Utilization", {{"TotalCommitment", "1"}, {"UtilizationPercentage", "50"}}},
                {"AmortizedCommitment", {{"TotalAmortizedCommitment", "1"}}}};
  };
  // Serves three pages of 1, 2 and 1 rows, chosen by the token sent, so the order a, b, c, d comes
  // out only if each token is carried into the next request.
  f.fake->handle("ce", "GetSavingsPlansUtilizationDetails", [&](const Json& p, const std::string&) -> Json {
    std::string token = p.value("NextToken", "");
    if (token.empty()) return {{"SavingsPlansUtilizationDetails", {detail("a")}}, {"NextToken", "t2"}};
    if (token == "t2")
      return {{"SavingsPlansUtilizationDetails", {detail("b"), detail("c")}}, {"NextToken", "t3"}};
    return {{"SavingsPlansUtilizationDetails", {detail("d")}}};
  });
  auto rows = f.ce.get_savings_plan_utilization(START, END);
  std::vector<std::string> arns;
  for (const auto& r : rows) arns.push_back(r.plan_arn);
  EXPECT_EQ(arns, (std::vector<std::string>{"a", "b", "c", "d"}));
  auto calls = f.fake->calls("ce", "GetSavingsPlansUtilizationDetails");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_FALSE(calls[0].params.contains("NextToken"));
  EXPECT_EQ(calls[1].params["NextToken"], "t2");
  EXPECT_EQ(calls[2].params["NextToken"], "t3");
  EXPECT_EQ(f.ce.get_savings_plan_utilization(START, END).size(), 4u);
  // Still 3: the repeated query found all its pages in the cache.
  EXPECT_EQ(f.sent("GetSavingsPlansUtilizationDetails"), 3u);

  // A page that fails after retries stores nothing for itself; the pages before it stay cached.
  Fixture g;
  auto second_throttled = std::make_shared<int>(0);
  g.fake->handle("ce", "GetSavingsPlansUtilizationDetails",
                 [&, second_throttled](const Json& p, const std::string&) -> Json {
                   if (!p.contains("NextToken"))
                     return {{"SavingsPlansUtilizationDetails", {detail("a")}}, {"NextToken", "t2"}};
                   // Only requests for page 2 are counted. The first 19 are throttled, which uses
                   // up one whole call, and the 20th gets an answer, so the next call succeeds at
                   // its first try.
                   if (++*second_throttled <= static_cast<int>(THROTTLED_ATTEMPTS))
                     throw aws::ServiceError("LimitExceededException", "slow down", 400);
                   return {{"SavingsPlansUtilizationDetails", {detail("b")}}};
                 });
  drossmark::log::Capture capture;
  EXPECT_THROW(g.ce.get_savings_plan_utilization(START, END), aws::ServiceError);
  // All the waits belong to page 2, as page 1 was answered at once.
  EXPECT_EQ(g.clock.sleeps(), throttled_waits());
  // Page 1 now comes from the cache and page 2 is fetched, which gives one row from each.
  EXPECT_EQ(g.ce.get_savings_plan_utilization(START, END).size(), 2u);
  auto retried = g.fake->calls("ce", "GetSavingsPlansUtilizationDetails");
  // Page 1 once, page 2 throttled until its call's time was up, then once answered.
  ASSERT_EQ(retried.size(), THROTTLED_ATTEMPTS + 2);
  EXPECT_EQ(retried.back().params["NextToken"], "t2");

  // A token that comes back again is a listing that never ends: it fails rather than read as complete.
  Fixture h;
  // The same answer goes out for each request. The first hands over the token "same", and the
  // second, sent with that token, returns it again, which is where the listing is cut off after 2
  // requests.
  h.fake->on("ce", "GetSavingsPlansUtilizationDetails",
             {{"SavingsPlansUtilizationDetails", {detail("x")}}, {"NextToken", "same"}});
  EXPECT_THROW(h.ce.get_savings_plan_utilization(START, END), aws::PaginationError);
  EXPECT_EQ(h.sent("GetSavingsPlansUtilizationDetails"), 2u);
}

// A throttled query is asked again at growing waits until its call's deadline, not given up after three
// tries in seven seconds (the Savings Plans rules would be skipped for a passing burst).
TEST(CostExplorer, ThrottlingRetriesUntilTheCallsDeadline) {
  Json coverage = {{"SavingsPlansCoverages",
                    {{{"Coverage", {{"TotalCost", "10"}, {"SpendCoveredBySavingsPlans", "5"}}}}}}};
  {
    Fixture f;
    f.fake->handle(
        "ce", "GetSavingsPlansCoverage",
        sequence({std::string("LimitExceededException"), std::string("LimitExceededException"), coverage}));
    drossmark::log::Capture capture;
    EXPECT_EQ(f.ce.get_savings_plan_coverage(START, END), (SavingsPlanCoverage{10.0, 5.0, 5.0, 50.0}));
    // The clock records each wait asked for: doubling from one second, with none after the third
    // attempt, which succeeded.
    EXPECT_EQ(f.clock.sleeps(), (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(capture.messages(spdlog::level::warn),
              (std::vector<std::string>{
                  "CE throttled on get_savings_plans_coverage (attempt 1), retrying in 1.0s",
                  "CE throttled on get_savings_plans_coverage (attempt 2), retrying in 2.0s"}));
    // The answer that came after the retries is stored like any other, so this call leaves the
    // count at 3.
    EXPECT_EQ(f.ce.get_savings_plan_coverage(START, END).total_spend_usd, 10.0);
    EXPECT_EQ(f.sent("GetSavingsPlansCoverage"), 3u);
  }
  {
    Fixture f;
    f.fake->fail("ce", "GetCostAndUsage", "LimitExceededException", "Rate exceeded");
    drossmark::log::Capture capture;
    try {
      f.ce.get_total_monthly_spend(START, END);
      // Reached only when nothing was thrown. FAIL() returns from the test, so the checks below
      // don't run on a wrong outcome.
      FAIL() << "expected the throttling error";
    } catch (const aws::ServiceError& e) {
      EXPECT_EQ(e.code(), "LimitExceededException");
    }
    EXPECT_EQ(f.clock.sleeps(), throttled_waits());
    auto warnings = capture.messages(spdlog::level::warn);
    // One warning for each wait. The 19th failure has no wait after it and is logged as an error
    // instead.
    ASSERT_EQ(warnings.size(), THROTTLED_ATTEMPTS - 1);
    // Index 2 is the third attempt, where the wait has doubled twice: 1, 2, 4.
    EXPECT_EQ(warnings[2], "CE throttled on get_cost_and_usage (attempt 3), retrying in 4.0s");
    EXPECT_EQ(warnings.back(), "CE throttled on get_cost_and_usage (attempt 18), retrying in 20.0s");
    // 291 s is the sum of the waits, 31 + 13 * 20, since only sleeping moves the manual clock
    // here.
    EXPECT_EQ(capture.messages(spdlog::level::err),
              std::vector<std::string>{
                  "CE call get_cost_and_usage still throttled after 19 attempts in 291 s, the call's time"});
    EXPECT_EQ(f.sent("GetCostAndUsage"), THROTTLED_ATTEMPTS);
    EXPECT_THROW(f.ce.get_total_monthly_spend(START, END), aws::ServiceError);  // nothing stored
    // The second call starts with a fresh deadline and the shortest wait again, so it makes
    // another full round of 19, 38 in all.
    EXPECT_EQ(f.sent("GetCostAndUsage"), 2 * THROTTLED_ATTEMPTS);
  }
}

// Whatever code a throttled answer carries (Cost Explorer's own, the generic ones, a bare HTTP 429), it is
// asked again at the same waits: none is passed off as a failed query at the first attempt.
TEST(CostExplorer, EveryThrottlingCodeIsRetried) {
  Json coverage = {{"SavingsPlansCoverages",
                    {{{"Coverage", {{"TotalCost", "10"}, {"SpendCoveredBySavingsPlans", "5"}}}}}}};
  struct Case {
    std::string code;
    int status;
  };
  // "429" stands for an answer that has only its HTTP status to go by; the other codes arrive with
  // status 400, so the status alone can't identify throttling.
  for (const Case& c : {Case{"ThrottlingException", 400}, Case{"Throttling", 400},
                        Case{"TooManyRequestsException", 400}, Case{"RequestLimitExceeded", 400},
                        Case{"LimitExceededException", 400}, Case{"429", 429}}) {
    SCOPED_TRACE(c.code);
    Fixture f;
    auto answers = std::make_shared<int>(0);
    f.fake->handle("ce", "GetSavingsPlansCoverage", [c, answers, coverage](const Json&, const std::string&) -> Json {
      // The old value is compared, so attempts 0 and 1 throw and the third one answers. That gives
      // the waits of 1 and 2 seconds checked below.
      if ((*answers)++ < 2) throw aws::ServiceError(c.code, "Rate exceeded", c.status);
      return coverage;
    });
    drossmark::log::Capture capture;
    EXPECT_EQ(f.ce.get_savings_plan_coverage(START, END), (SavingsPlanCoverage{10.0, 5.0, 5.0, 50.0}));
    EXPECT_EQ(f.clock.sleeps(), (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(capture.messages(spdlog::level::warn).size(), 2u);
    EXPECT_EQ(f.sent("GetSavingsPlansCoverage"), 3u);
  }
  // Throttled on every attempt: the last answer reaches the caller as it came, and reads as throttling.
  Fixture f;
  f.fake->fail("ce", "GetSavingsPlansCoverage", "ThrottlingException", "Rate exceeded");
  try {
    f.ce.get_savings_plan_coverage(START, END);
    FAIL() << "expected the throttling error";
  } catch (const aws::ServiceError& e) {
    EXPECT_EQ(e.code(), "ThrottlingException");
    // Callers can pass the error they caught to the same predicate and tell a throttled query from
    // a failed one.
    EXPECT_TRUE(drossmark::providers::aws::spend_probe::is_throttled(e));
  }
  EXPECT_EQ(f.sent("GetSavingsPlansCoverage"), THROTTLED_ATTEMPTS);
  EXPECT_EQ(f.clock.sleeps(), throttled_waits());
  // A refused permission and a broken connection must not count as throttling, or they would be
  // retried until the deadline.
  EXPECT_FALSE(drossmark::providers::aws::spend_probe::is_throttled(aws::ServiceError("AccessDenied", "no", 403)));
  EXPECT_FALSE(drossmark::providers::aws::spend_probe::is_throttled(aws::TransportError("reset")));
}

TEST(CostExplorer, AccessDeniedGivesStoredEmptyResults) {
  for (const char* code : {"AccessDeniedException", "AccessDenied"}) {
    SCOPED_TRACE(code);
    Fixture f;
    for (const char* op : {"GetSavingsPlansCoverage", "GetSavingsPlansUtilizationDetails",
                           "GetReservationUtilization", "GetCostAndUsage"})
      f.fake->fail("ce", op, code, "not allowed");
    drossmark::log::Capture capture;
    EXPECT_EQ(f.ce.get_savings_plan_coverage(START, END), (SavingsPlanCoverage{0.0, 0.0, 0.0, 0.0}));
    // Exactly one warning, carrying the snake_case name of the query. The dash in the text is not
    // ASCII, so the comparison depends on the encoding of this source file.
    EXPECT_EQ(
        capture.messages(spdlog::level::warn),
        std::vector<std::string>{"CE access denied for get_savings_plans_coverage — commitment rules require "
                                 "ce:Get* permissions. Returning empty results."});
    // The row queries fall back to an empty list, and the total to 0.0, so callers get a usable
    // value in place of an exception.
    EXPECT_TRUE(f.ce.get_savings_plan_utilization(START, END).empty());
    EXPECT_TRUE(f.ce.get_reservation_utilization(START, END).empty());
    EXPECT_EQ(f.ce.get_total_monthly_spend(START, END), 0.0);
    // Drops what was logged so far, so the check below sees only the repeated calls. These take
    // the stored empty results and don't warn again.
    capture.clear();
    f.ce.get_savings_plan_coverage(START, END);
    f.ce.get_total_monthly_spend(START, END);
    EXPECT_TRUE(capture.records().empty());
    // One request for each of the four operations: access denied is neither retried nor asked
    // again.
    EXPECT_EQ(f.fake->calls().size(), 4u);
    EXPECT_TRUE(f.clock.sleeps().empty());
  }
}

TEST(CostExplorer, OtherErrorsReachTheCallerAtOnce) {
  for (const char* code : {"ValidationException", "DataUnavailableException", "BillExpirationException"}) {
    Fixture f;
    f.fake->fail("ce", "GetSavingsPlansCoverage", code, "no");
    drossmark::log::Capture capture;
    EXPECT_THROW(f.ce.get_savings_plan_coverage(START, END), aws::ServiceError) << code;
    EXPECT_EQ(f.sent("GetSavingsPlansCoverage"), 1u);
    EXPECT_TRUE(capture.records().empty());
    // A second call has to fail by a new request. Had the first failure been stored as an empty
    // result, this would return quietly and the count would stay at 1.
    EXPECT_THROW(f.ce.get_savings_plan_coverage(START, END), aws::ServiceError);
    EXPECT_EQ(f.sent("GetSavingsPlansCoverage"), 2u);
  }
  Fixture f;
  // Covers a failure with no service answer at all. It passes through with its own type after one
  // attempt, without a wait.
  f.fake->handle("ce", "GetCostAndUsage", [](const Json&, const std::string&) -> Json {
    throw aws::TransportError("connection reset");
  });
  EXPECT_THROW(f.ce.get_total_monthly_spend(START, END), aws::TransportError);
  EXPECT_EQ(f.sent("GetCostAndUsage"), 1u);
  EXPECT_TRUE(f.clock.sleeps().empty());
}

TEST(CostExplorer, CoverageSummaries) {
  struct Case {
    Json coverages;
    SavingsPlanCoverage expected;
  };
  auto cov = [](const char* total, const char* covered) {
    return Json{{"Coverage", {{"TotalCost", total}, {"SpendCoveredBySavingsPlans", covered}}}};
  };
  // Expected values are total, covered, uncovered and percent covered. For the two-entry case the
  // sums are 150.125 and 35.5, leaving 114.625, and 35.5 / 150.125 is 23.647 percent, shown as
  // 23.6. Both .125 and .625 are exact ties and go to the even digit, .12 and .62. A total of zero
  // gives 0 percent instead of a division by zero. When more is covered than spent, the uncovered
  // part stops at 0 but the percentage may pass 100.
  const Case cases[] = {
      {Json::array(), {0.0, 0.0, 0.0, 0.0}},
      {Json::array({cov("0", "0")}), {0.0, 0.0, 0.0, 0.0}},
      {Json::array({cov("100", "25.5"), cov("50.125", "10")}), {150.12, 35.5, 114.62, 23.6}},
      {Json::array({cov("10", "12")}), {10.0, 12.0, 0.0, 120.0}},  // covered above total
      {Json::array({Json::object()}), {0.0, 0.0, 0.0, 0.0}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.fake->on("ce", "GetSavingsPlansCoverage", {{"SavingsPlansCoverages", c.coverages}});
    EXPECT_EQ(f.ce.get_savings_plan_coverage(START, END), c.expected) << c.coverages.dump();
    EXPECT_EQ(f.fake->calls("ce", "GetSavingsPlansCoverage")[0].params,
              (Json{{"TimePeriod", {{"Start", START}, {"End", END}}}, {"Granularity", "MONTHLY"}}));
  }
}

TEST(CostExplorer, ReservationRowsGroupedBySubscription) {
  Fixture f;
  // The first group has all its fields. The second lacks its attributes and some of the figures,
  // and has zero purchased hours, to exercise the fallbacks.
  Json answer = {{"UtilizationsByTime",
                  {{{"Groups",
                     {{{"Key", "SUBSCRIPTION_ID"},
                       {"Value", "sub-1"},
                       {"Attributes",
                        {{"leaseId", "ri-1"},
                         {"instanceType", "m5.large"},
                         {"region", "us-east-1"},
                         {"service", "EC2"}}},
                       {"Utilization",
                        {{"PurchasedHours", "720"},
                         {"TotalActualHours", "540.04"},
                         {"UnusedHours", "179.96"},
                         {"UtilizationPercentage", "75.005"},
                         {"AmortizedRecurringFee", "72"}}}},
                      {{"Key", "SUBSCRIPTION_ID"},
                       {"Value", "sub-2"},
                       {"Attributes", Json::object()},
                       {"Utilization",
                        {{"PurchasedHours", "0"}, {"UnusedHours", "5"}, {"AmortizedRecurringFee", "3"}}}}}},
                    {"Total", Json::object()}}}}};
  f.fake->on("ce", "GetReservationUtilization", answer);
  auto rows = f.ce.get_reservation_utilization(START, END);
  // The last column is the fee's share for unused hours: 72 * 179.96 / 720 = 17.996, rounded to
  // 18.0. In the second row nothing was purchased, so the share is 0.0 although 5 hours and a fee
  // of 3 were reported. With no lease id there, the row is identified by the group's value,
  // "sub-2".
  const std::vector<ReservationUtilization> expected = {
      {"ri-1", "EC2", "m5.large", "us-east-1", 720.0, 540.0, 180.0, 75.0, 18.0},
      {"sub-2", "unknown", "unknown", "unknown", 0.0, 0.0, 5.0, 0.0, 0.0},
  };
  EXPECT_EQ(rows, expected);
  Json grouped = {{"TimePeriod", {{"Start", START}, {"End", END}}},
                  {"GroupBy", {{{"Type", "DIMENSION"}, {"Key", "SUBSCRIPTION_ID"}}}}};
  auto calls = f.fake->calls("ce", "GetReservationUtilization");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].params, grouped);

  // An empty service sends the same request as none, under another key.
  f.ce.get_reservation_utilization(START, END, std::string());
  f.ce.get_reservation_utilization(START, END, std::nullopt);
  f.ce.get_reservation_utilization(START, END, std::string("Amazon Relational Database Service"));
  calls = f.fake->calls("ce", "GetReservationUtilization");
  // Three requests for four calls: an explicit nullopt shares its key with the first call, which
  // left the argument out, and is answered from the cache.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].params, grouped);
  Json filtered = grouped;
  // A service that isn't empty adds this filter and leaves the period and grouping as they were.
  filtered["Filter"] = {
      {"Dimensions", {{"Key", "SERVICE"}, {"Values", {"Amazon Relational Database Service"}}}}};
  EXPECT_EQ(calls[2].params, filtered);

  // Later pages follow NextPageToken.
  Fixture g;
  // Both pages carry the same two groups, and the second has no token, which ends the listing.
  // Four rows are expected because repeated reservations are not merged across pages.
  g.fake->handle("ce", "GetReservationUtilization", [&](const Json& p, const std::string&) -> Json {
    Json page = answer;
    if (!p.contains("NextPageToken")) page["NextPageToken"] = "p2";
    return page;
  });
  EXPECT_EQ(g.ce.get_reservation_utilization(START, END).size(), 4u);
  EXPECT_EQ(g.fake->calls("ce", "GetReservationUtilization")[1].params["NextPageToken"], "p2");
}

TEST(CostExplorer, TotalSpendAndBadNumbers) {
  Fixture f;
  // Periods are added up: 12.345 + 0.001 = 12.346, rounded to 12.35. A period without an amount,
  // or without a total at all, adds nothing and is not an error.
  f.fake->on("ce", "GetCostAndUsage",
             {{"ResultsByTime",
               {{{"Total", {{"UnblendedCost", {{"Amount", "12.345"}, {"Unit", "USD"}}}}}},
                {{"Total", {{"UnblendedCost", {{"Amount", "0.001"}, {"Unit", "USD"}}}}}},
                {{"Total", Json::object()}},
                Json::object()}}});
  EXPECT_EQ(f.ce.get_total_monthly_spend(START, END), 12.35);
  EXPECT_EQ(f.fake->calls("ce", "GetCostAndUsage")[0].params,
            (Json{{"TimePeriod", {{"Start", START}, {"End", END}}},
                  {"Granularity", "MONTHLY"},
                  {"Metrics", {"UnblendedCost"}}}));

  Fixture g;
  // With a comma the amount isn't a number. The query has to fail, not read it as 12 or 0, which
  // would pass for a real total.
  g.fake->on("ce", "GetCostAndUsage",
             {{"ResultsByTime", {{{"Total", {{"UnblendedCost", {{"Amount", "12,5"}}}}}}}}});
  EXPECT_THROW(g.ce.get_total_monthly_spend(START, END), aws::MalformedAnswer);
  EXPECT_THROW(g.ce.get_total_monthly_spend(START, END), aws::MalformedAnswer);
  EXPECT_EQ(g.fake->calls("ce", "GetCostAndUsage").size(), 2u);  // the failure stored nothing
}
}  // namespace
