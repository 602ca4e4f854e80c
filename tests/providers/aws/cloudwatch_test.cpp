/*
 * Exercises the CloudWatch collector against a scripted fake of AWS, which records requests so
 * that the tests can count them and inspect their parameters. A query becomes a time window and a
 * cache key; the first use sends a request, and later uses with the same key read the stored
 * answer, sorted oldest first. The summary and volume I/O helpers build on that same path, so they
 * share its cache. Failures are cached too: plain calls show them as missing data, while the
 * checked forms return nullopt.
 */
#include "drossmark/providers/aws/cloudwatch.hpp"

#include <gtest/gtest.h>

#include "drossmark/util/log.hpp"
#include "support/fake_aws.hpp"

namespace {
using drossmark::Json;
using drossmark::Timestamp;
using drossmark::providers::aws::cloudwatch::CloudWatchMetricsCollector;
using drossmark::testing::FakeAws;

// With the default lookback of 14 days, a window ending here starts on 2025-01-01.
const Timestamp SCAN = Timestamp::utc(2025, 1, 15);

// Keeps the order and any repeated names of its input, which the cache key cases depend on.
// Starting from an array makes an empty list [] and not null.
Json dims(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  Json out = Json::array();
  for (const auto& [n, v] : pairs) out.push_back({{"Name", n}, {"Value", v}});
  return out;
}

// A statistic passed as nullopt is left out of the datapoint altogether, not written as null, so
// tests can model an answer that lacks it.
Json dp(const char* ts, std::optional<double> avg, std::optional<double> max) {
  Json d = {{"Timestamp", ts}, {"Unit", "Count"}};
  if (avg) d["Average"] = *avg;
  if (max) d["Maximum"] = *max;
  return d;
}

// The key joins namespace, metric, dimensions, statistics, period, start and end with colons. An
// empty list leaves its place blank, hence the double colon in the last two cases. Times keep the
// form they were given: a naive time has no offset, and -19800 seconds is written as -05:30
// without conversion to UTC. Code point order puts Average before p99, as capitals sort before
// small letters.
TEST(CloudWatchCollector, CacheKeys) {
  struct Case {
    Json dimensions;
    std::vector<std::string> statistics;
    int period;
    Timestamp start, end;
    std::string key;
  };
  const Case cases[] = {
      {dims({{"VolumeId", "vol-1"}}),
       {"Average", "Maximum"},
       3600,
       Timestamp::utc(2025, 1, 1),
       SCAN,
       "AWS/EBS:VolumeReadOps:VolumeId=vol-1:Average,Maximum:3600:2025-01-01T00:00:00+00:00:"
       "2025-01-15T00:00:00+00:00"},
      // Dimensions sorted by name (stable), statistics sorted by code point, microseconds when set.
      {dims({{"b", "2"}, {"a", "1"}, {"b", "1"}}),
       {"Sum", "Maximum", "Average"},
       300,
       Timestamp::utc(2025, 1, 1, 0, 0, 0, 120),
       Timestamp::utc(2025, 1, 2, 3, 4, 5, 600000),
       "AWS/EBS:VolumeReadOps:a=1|b=2|b=1:Average,Maximum,Sum:300:2025-01-01T00:00:00.000120+00:00:"
       "2025-01-02T03:04:05.600000+00:00"},
      {Json::array(),
       {"p99", "Average"},
       60,
       Timestamp::naive(2025, 1, 1),
       Timestamp::naive(2025, 1, 1),
       "AWS/EBS:VolumeReadOps::Average,p99:60:2025-01-01T00:00:00:2025-01-01T00:00:00"},
      {dims({{"Id", "x"}}),
       {},
       3600,
       Timestamp::from_local_micros(Timestamp::naive(2025, 1, 1).local_micros(), -19800),
       SCAN,
       "AWS/EBS:VolumeReadOps:Id=x::3600:2025-01-01T00:00:00-05:30:2025-01-15T00:00:00+00:00"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CloudWatchMetricsCollector::build_cache_key("AWS/EBS", "VolumeReadOps", c.dimensions,
                                                          c.statistics, c.period, c.start, c.end),
              c.key);
  // Malformed dimensions must throw instead of producing a key: here a dimension has a Name but no
  // Value.
  EXPECT_THROW(CloudWatchMetricsCollector::build_cache_key("AWS/EBS", "X", Json::array({{{"Name", "a"}}}), {},
                                                           60, SCAN, SCAN),
               std::invalid_argument);
  // An object is refused even when it is empty; only an array, which may be empty, counts as a
  // dimension list.
  EXPECT_THROW(
      CloudWatchMetricsCollector::build_cache_key("AWS/EBS", "X", Json::object(), {}, 60, SCAN, SCAN),
      std::invalid_argument);
}

// The answer is scripted out of order, at 02:00, 00:00 and 01:00, so the checks on the first and
// last points prove that the collector sorts.
TEST(CloudWatchCollector, SendsOneRequestSortsOldestFirstAndCaches) {
  auto fake = std::make_shared<FakeAws>();
  fake->on("cloudwatch", "GetMetricStatistics",
           {{"Label", "CPUUtilization"},
            {"Datapoints", Json::array({dp("2025-01-14T02:00:00+00:00", 3.0, 9.0),
                                        dp("2025-01-14T00:00:00+00:00", 1.0, 5.0),
                                        dp("2025-01-14T01:00:00+00:00", 2.0, 7.0)})}});
  CloudWatchMetricsCollector cw(*fake->session(), "eu-west-1");
  // The client exists before any query is made, so the constructor creates it, in the region it
  // was given.
  EXPECT_EQ(fake->clients_made(), std::vector<std::string>{"cloudwatch@eu-west-1"});

  Json d = dims({{"InstanceId", "i-1"}, {"AutoScalingGroupName", "g"}});
  // Holds a reference to the cached array, so a later call can be compared by address.
  const Json& points = cw.get_metric_statistics("AWS/EC2", "CPUUtilization", d, {.scan_time = SCAN});
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points[0]["Timestamp"], "2025-01-14T00:00:00+00:00");
  EXPECT_EQ(points[2]["Timestamp"], "2025-01-14T02:00:00+00:00");
  EXPECT_EQ(points[1]["Unit"], "Count");

  auto calls = fake->calls("cloudwatch", "GetMetricStatistics");
  ASSERT_EQ(calls.size(), 1u);
  // Only the scan time was passed, so this pins the defaults: 14 days back from 15 January is 1
  // January, with a period of 3600 seconds and both Average and Maximum. Dimensions go out in the
  // caller's order; sorting them serves the key alone.
  EXPECT_EQ(calls[0].params, (Json{{"Namespace", "AWS/EC2"},
                                   {"MetricName", "CPUUtilization"},
                                   {"Dimensions", d},
                                   {"StartTime", "2025-01-01T00:00:00+00:00"},
                                   {"EndTime", "2025-01-15T00:00:00+00:00"},
                                   {"Period", 3600},
                                   {"Statistics", {"Average", "Maximum"}}}));

  // Same request with dimensions and statistics in another order, and the summary helper with the
  // same window: all served from the one cache entry.
  Json reordered = dims({{"AutoScalingGroupName", "g"}, {"InstanceId", "i-1"}});
  // Comparing addresses proves that the very same cache entry is returned; an equal copy would not
  // pass.
  EXPECT_EQ(&cw.get_metric_statistics(
                "AWS/EC2", "CPUUtilization", reordered,
                {.statistics = std::vector<std::string>{"Maximum", "Average"}, .scan_time = SCAN}),
            &points);
  auto [avg, max] = cw.get_average_and_max("AWS/EC2", "CPUUtilization", d, {.scan_time = SCAN});
  // The mean of 3, 1 and 2 is 2, and the largest of 9, 5 and 7 is 9.
  EXPECT_DOUBLE_EQ(*avg, 2.0);
  EXPECT_DOUBLE_EQ(*max, 9.0);
  EXPECT_EQ(fake->calls("cloudwatch", "GetMetricStatistics").size(), 1u);

  // Another window, period or statistic set is another request.
  cw.get_metric_statistics("AWS/EC2", "CPUUtilization", d, {.lookback_days = 7, .scan_time = SCAN});
  cw.get_metric_statistics("AWS/EC2", "CPUUtilization", d, {.period_seconds = 86400, .scan_time = SCAN});
  cw.get_metric_statistics("AWS/EC2", "CPUUtilization", d,
                           {.statistics = std::vector<std::string>{"Sum"}, .scan_time = SCAN});
  calls = fake->calls("cloudwatch", "GetMetricStatistics");
  // One request from before plus three new ones. Seven days back from 15 January gives the start
  // on 8 January.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].params["StartTime"], "2025-01-08T00:00:00+00:00");
  EXPECT_EQ(calls[2].params["Period"], 86400);
  EXPECT_EQ(calls[3].params["Statistics"], Json::array({"Sum"}));
}

// The point at 02:30+02:00 is 00:30 UTC, so it must come first, though comparing the text would
// put it last. The two points at 01:00 tie and stay in the order received, which needs a stable
// sort: averages 1, 2, 3 become 2, 1, 3.
TEST(CloudWatchCollector, EqualTimestampsKeepServiceOrderAndOffsetsCompareAsInstants) {
  auto fake = std::make_shared<FakeAws>();
  fake->on("cloudwatch", "GetMetricStatistics",
           {{"Datapoints", Json::array({dp("2025-01-14T01:00:00+00:00", 1.0, std::nullopt),
                                        dp("2025-01-14T02:30:00+02:00", 2.0, std::nullopt),
                                        dp("2025-01-14T01:00:00+00:00", 3.0, std::nullopt)})}});
  CloudWatchMetricsCollector cw(*fake->session(), "us-east-1");
  const Json& points =
      cw.get_metric_statistics("AWS/EC2", "CPUUtilization", Json::array(), {.scan_time = SCAN});
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points[0]["Average"], 2.0);  // 00:30 UTC
  EXPECT_EQ(points[1]["Average"], 1.0);
  EXPECT_EQ(points[2]["Average"], 3.0);
}

// Each statistic is summarised over the datapoints that carry it, independently of the other. In
// the third case the average is (1 + 2) / 2 = 1.5, while the maximum comes from the second point
// alone. A maximum of 0.0 is a real value and must not turn into nullopt.
TEST(CloudWatchCollector, Summaries) {
  struct Case {
    Json datapoints;
    std::optional<double> avg, max;
  };
  const Case cases[] = {
      {Json::array(), std::nullopt, std::nullopt},
      {Json::array({dp("2025-01-14T00:00:00+00:00", std::nullopt, 4.0)}), std::nullopt, 4.0},
      {Json::array(
           {dp("2025-01-14T00:00:00+00:00", 1.0, std::nullopt), dp("2025-01-14T01:00:00+00:00", 2.0, 8.0)}),
       1.5, 8.0},
      {Json::array({dp("2025-01-14T00:00:00+00:00", 0.1, 0.0), dp("2025-01-14T01:00:00+00:00", 0.2, 0.0),
                    dp("2025-01-14T02:00:00+00:00", 0.3, 0.0)}),
       (0.1 + 0.2 + 0.3) / 3.0, 0.0},
  };
  for (const auto& c : cases) {
    // Every case needs its own fake and collector, because all of them send the same query and
    // would otherwise share one cached answer.
    auto fake = std::make_shared<FakeAws>();
    fake->on("cloudwatch", "GetMetricStatistics", {{"Datapoints", c.datapoints}});
    CloudWatchMetricsCollector cw(*fake->session(), "us-east-1");
    auto checked =
        cw.get_average_and_max_checked("AWS/RDS", "CPUUtilization", Json::array(), {.scan_time = SCAN});
    // The outer optional tells whether the request succeeded, so it is set even for the case
    // without datapoints, where both inner values are nullopt.
    ASSERT_TRUE(checked);
    // This is an exact comparison of doubles, so the order of summing matters: 0.1 + 0.2 + 0.3 and
    // 0.3 + 0.2 + 0.1 differ in the last bit.
    EXPECT_EQ(checked->first, c.avg);
    EXPECT_EQ(checked->second, c.max);
    EXPECT_EQ(cw.get_average_and_max("AWS/RDS", "CPUUtilization", Json::array(), {.scan_time = SCAN}),
              *checked);
  }
}

TEST(CloudWatchCollector, TotalIoOpsAveragesReadsAndWrites) {
  auto fake = std::make_shared<FakeAws>();
  fake->handle("cloudwatch", "GetMetricStatistics", [](const Json& p, const std::string&) {
    // Reads and writes get values a factor of ten apart, so swapped results would show.
    double base = p["MetricName"] == "VolumeReadOps" ? 10.0 : 100.0;
    return Json{{"Datapoints", Json::array({dp("2025-01-14T00:00:00+00:00", base, base * 2),
                                            dp("2025-01-14T01:00:00+00:00", base * 3, base * 4)})}};
  });
  CloudWatchMetricsCollector cw(*fake->session(), "us-east-1");
  auto [reads, writes] = cw.get_total_io_ops("vol-1", {.lookback_days = 3, .scan_time = SCAN});
  // The averages 10 and 30 give 20 for reads, and 100 and 300 give 200 for writes. The maxima of
  // 40 and 400 play no part.
  EXPECT_EQ(reads, 20.0);
  EXPECT_EQ(writes, 200.0);
  auto calls = fake->calls("cloudwatch", "GetMetricStatistics");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].params["Namespace"], "AWS/EBS");
  EXPECT_EQ(calls[0].params["Dimensions"], dims({{"VolumeId", "vol-1"}}));
  EXPECT_EQ(calls[0].params["StartTime"], "2025-01-12T00:00:00+00:00");
  EXPECT_EQ(calls[1].params["MetricName"], "VolumeWriteOps");
  // The checked form uses the same two cache entries, so the request count below stays at two.
  EXPECT_EQ(cw.get_total_io_ops_checked("vol-1", {.lookback_days = 3, .scan_time = SCAN}),
            std::make_optional(std::make_pair(std::optional(20.0), std::optional(200.0))));
  EXPECT_EQ(fake->calls("cloudwatch", "GetMetricStatistics").size(), 2u);
}

// Each case makes the single request fail in a different way, then checks that all the callers
// agree on it without asking again. The plain forms give empty results, so only a checked form can
// tell a failure from a metric with no data.
TEST(CloudWatchCollector, FailedRequestIsCachedAsEmptyButCheckedCallersSeeTheFailure) {
  struct Case {
    const char* name;
    std::function<void(FakeAws&)> script;
    const char* code = nullptr;  // the recorded failure code, where the case pins it
  };
  // An answer whose statistic no count, size or share can take: one such datapoint among busy days.
  auto impossible = [](Json value) {
    // The value is captured by copy because the script runs after this function has returned. The
    // valid first datapoint shows that one impossible value rejects the whole answer, not just its
    // own point.
    return [value](FakeAws& f) {
      f.on("cloudwatch", "GetMetricStatistics",
           {{"Datapoints", Json::array({{{"Timestamp", "2025-01-13T00:00:00Z"}, {"Average", 5e9}},
                                        {{"Timestamp", "2025-01-14T00:00:00Z"}, {"Average", value}}})}});
    };
  };
  const Case cases[] = {
      {"negative value", impossible(-1e12), "ImpossibleMetricValue"},
      {"NaN (as the query protocol reads it)", impossible("NaN"), "ImpossibleMetricValue"},
      {"infinity", impossible("Infinity"), "ImpossibleMetricValue"},
      {"text", impossible("12"), "ImpossibleMetricValue"},
      {"access denied",
       [](FakeAws& f) { f.fail("cloudwatch", "GetMetricStatistics", "AccessDenied", "no"); }},
      {"throttled",
       [](FakeAws& f) { f.fail("cloudwatch", "GetMetricStatistics", "Throttling", "slow", 400); }},
      {"transport",
       [](FakeAws& f) {
         // Throws from the handler to stand for a connection that never produced a service answer,
         // unlike the error codes above.
         f.handle("cloudwatch", "GetMetricStatistics", [](const Json&, const std::string&) -> Json {
           throw aws::TransportError("connection refused");
         });
       }},
      {"datapoint without Timestamp",
       [](FakeAws& f) {
         // The service answers here, yet a datapoint that cannot be placed in time makes the whole
         // request count as failed.
         f.on("cloudwatch", "GetMetricStatistics", {{"Datapoints", {{{"Average", 1.0}}}}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeAws>();
    c.script(*fake);
    CloudWatchMetricsCollector cw(*fake->session(), "us-east-1");
    Json d = dims({{"VolumeId", "vol-9"}});
    // The capture must be in place before the first query, since that is the one that logs the
    // warning.
    drossmark::log::Capture capture;
    EXPECT_TRUE(cw.get_metric_statistics("AWS/EBS", "VolumeIdleTime", d, {.scan_time = SCAN}).empty());
    auto warnings = capture.messages(spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    // rfind with position 0 tests for a prefix, so the message must begin with the namespace and
    // metric.
    EXPECT_EQ(warnings[0].rfind("Failed to fetch AWS/EBS/VolumeIdleTime for ", 0), 0u) << warnings[0];
    EXPECT_NE(warnings[0].find("vol-9"), std::string::npos);

    // Cached: no second request, no second warning; the checked form still reports the failure.
    EXPECT_EQ(cw.get_metric_statistics_checked("AWS/EBS", "VolumeIdleTime", d, {.scan_time = SCAN}),
              std::nullopt);
    EXPECT_EQ(cw.get_average_and_max_checked("AWS/EBS", "VolumeIdleTime", d, {.scan_time = SCAN}),
              std::nullopt);
    // A failed request gives two empty values here, the same as a metric without datapoints.
    EXPECT_EQ(cw.get_average_and_max("AWS/EBS", "VolumeIdleTime", d, {.scan_time = SCAN}),
              (std::pair<std::optional<double>, std::optional<double>>{}));
    EXPECT_EQ(fake->calls("cloudwatch", "GetMetricStatistics").size(), 1u);
    EXPECT_EQ(capture.messages(spdlog::level::warn).size(), 1u);
    if (c.code) {
      // Read after several cached answers, so the failure code must outlast the call that caused
      // it.
      EXPECT_EQ(cw.last_failure(), c.code);
    }

    // A new collector tries again.
    CloudWatchMetricsCollector again(*fake->session(), "us-east-1");
    // The cache belongs to one collector, so a failure does not outlive it. Both collectors share
    // the fake, which is why the total becomes two.
    again.get_metric_statistics("AWS/EBS", "VolumeIdleTime", d, {.scan_time = SCAN});
    EXPECT_EQ(fake->calls("cloudwatch", "GetMetricStatistics").size(), 2u);
  }

  // A successful empty answer is "no datapoints", not a failure.
  auto fake = std::make_shared<FakeAws>();
  // The answer has no Datapoints field at all, and that still reads as an empty list.
  fake->on("cloudwatch", "GetMetricStatistics", {{"Label", "x"}});
  CloudWatchMetricsCollector cw(*fake->session(), "us-east-1");
  EXPECT_EQ(cw.get_metric_statistics_checked("AWS/EBS", "VolumeIdleTime", Json::array(), {.scan_time = SCAN}),
            Json::array());
  // The outer optional is set because both requests succeeded; the two values inside are empty
  // because neither had data.
  EXPECT_EQ(cw.get_total_io_ops_checked("vol-1", {.scan_time = SCAN}),
            std::make_optional(std::pair<std::optional<double>, std::optional<double>>{}));
  // One failed half of the io pair makes the checked pair unknown.
  auto half = std::make_shared<FakeAws>();
  half->handle("cloudwatch", "GetMetricStatistics", [](const Json& p, const std::string&) -> Json {
    if (p["MetricName"] == "VolumeWriteOps") throw aws::ServiceError("InternalFailure", "boom", 500);
    return Json{{"Datapoints", Json::array({dp("2025-01-14T00:00:00+00:00", 1.0, 1.0)})}};
  });
  CloudWatchMetricsCollector cw2(*half->session(), "us-east-1");
  // A half result could be mistaken for a volume with no writes, so the checked form gives up the
  // good read value as well. The plain form below keeps it and leaves only the writes empty.
  EXPECT_EQ(cw2.get_total_io_ops_checked("vol-1", {.scan_time = SCAN}), std::nullopt);
  auto plain = cw2.get_total_io_ops("vol-1", {.scan_time = SCAN});
  EXPECT_EQ(plain.first, 1.0);
  EXPECT_EQ(plain.second, std::nullopt);
}

// Without a scan time the window ends at the default clock's current time, down to the
// microsecond, so a manual clock makes the bounds predictable.
TEST(CloudWatchCollector, WindowWithoutScanTimeEndsNowAndZeroLookback) {
  drossmark::ManualClock clock(Timestamp::utc(2025, 3, 1, 12, 0, 0, 250));
  drossmark::set_default_clock(&clock);
  auto fake = std::make_shared<FakeAws>();
  fake->lenient();
  CloudWatchMetricsCollector cw(*fake->session(), "us-east-1");
  cw.get_metric_statistics("AWS/EC2", "CPUUtilization", Json::array());
  // One microsecond moves the end of the window from .000250 to .000251. That changes the cache
  // key, so the same query is sent again.
  clock.advance(1e-6);
  cw.get_metric_statistics("AWS/EC2", "CPUUtilization", Json::array());
  cw.get_metric_statistics("AWS/EC2", "CPUUtilization", Json::array(),
                           {.lookback_days = 0, .scan_time = SCAN});
  // The clock is a local object, so the default must be restored before it goes out of scope.
  // Doing so ahead of the ASSERT matters, because a failed ASSERT returns at once.
  drossmark::set_default_clock(nullptr);
  auto calls = fake->calls("cloudwatch", "GetMetricStatistics");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].params["EndTime"], "2025-03-01T12:00:00.000250+00:00");
  // Fourteen days back from 1 March 2025 is 15 February, as that February has 28 days; the time of
  // day is kept.
  EXPECT_EQ(calls[0].params["StartTime"], "2025-02-15T12:00:00.000250+00:00");
  EXPECT_EQ(calls[1].params["EndTime"], "2025-03-01T12:00:00.000251+00:00");
  // A lookback of zero is taken literally and not replaced by the default: the request is still
  // sent, with equal start and end.
  EXPECT_EQ(calls[2].params["StartTime"], calls[2].params["EndTime"]);
}
}  // namespace
