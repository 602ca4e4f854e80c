/*
 * Runs the idle S3 bucket rule against a scripted fake account and checks both what it reports and
 * which AWS calls it makes, since skipping needless calls is part of the expected behaviour. A
 * case describes one bucket as a Bucket value, fake() turns it into handlers and run() scans it at
 * a fixed time. The expected path is location, tags, request-metrics configuration, object count,
 * requests, requests before the window, then size and notifications. A failed read up to the
 * request count drops the bucket; a later one keeps the finding and states what is unknown.
 */
#include "drossmark/rules/idle/idle_bucket.hpp"

#include <gtest/gtest.h>

#include "drossmark/references/source_table.hpp"

#include <functional>

#include <map>
#include <set>

#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/util/log.hpp"
#include "rules/rule_test_support.hpp"
#include "rules/dependents_support.hpp"

namespace drossmark::rules::idle::idle_bucket {
namespace {
using core::schemas::Confidence;
using core::schemas::OwnershipSignal;
using drossmark::testing::fake_account;
using drossmark::testing::FakeAws;
using drossmark::testing::scan_time;
using exemptions::label_waiver::ExemptionChecker;
using pricing::cost_estimator::CostEstimator;

// Bytes per unit of bucket_size_gb: a BucketSizeBytes datapoint of 100 * GIB has to come out as
// 100.0.
constexpr double GIB = 1073741824.0;

// One bucket "b" in us-east-1 with an unfiltered request-metrics configuration, 10 objects, no requests
// and 1 GiB, unless a case says otherwise.
struct Bucket {
  // An answer without LocationConstraint, as here, means us-east-1.
  Json location = Json::object();  // GetBucketLocation answer
  // One entry for each page of the listing; fake() links them with continuation tokens when there
  // are several.
  std::vector<Json> metrics_pages = {
      Json::parse(R"({"MetricsConfigurationList": [{"Id": "EntireBucket"}]})")};
  std::vector<Json> objects = {Json{{"Average", 10.0}, {"Maximum", 10.0}}};  // NumberOfObjects datapoints
  // A single zero sum is what makes the default bucket idle; a case that needs traffic replaces
  // it.
  std::vector<Json> requests = {Json{{"Sum", 0.0}}};                         // AllRequests datapoints
  // AllRequests datapoints before the 60-day window: the configuration was counting then already.
  std::vector<Json> earlier = {Json{{"Sum", 40.0}}};
  std::vector<Json> size = {Json{{"Average", GIB}, {"Maximum", GIB}}};  // BucketSizeBytes datapoints
  // Left empty, the bucket is absent from the tag listing, which is different from a listing that
  // fails.
  Json tags = Json::array();
  Json notifications = Json::object();
  // operations that fail, or a metric name for that metric alone ("AllRequests/earlier": the read
  // before the window)
  std::set<std::string> failing;
};

// Builds the account for one bucket. The handlers capture b by value, so a caller may pass a
// temporary such as fake({.tags = ...}) and changes made to a Bucket afterwards have no effect. A
// test can script further answers on the returned account before it scans.
std::shared_ptr<FakeAws> fake(const Bucket& b) {
  auto aws = fake_account();
  drossmark::testing::script_no_bucket_users(*aws);
  aws->on("s3", "ListBuckets",
          Json::parse(R"({"Buckets": [{"Name": "b", "CreationDate": "2020-01-01T00:00:00+00:00"}]})"));
  // Throws when the given key is in the failing set. The key is an operation name, or for
  // CloudWatch a metric name, so that one metric can fail while the others still answer.
  auto failing = [b](const std::string& op) {
    if (b.failing.count(op)) throw aws::ServiceError("AccessDenied", "Access Denied", 403, op);
  };
  aws->handle("s3", "GetBucketLocation", [=](const Json&, const std::string&) {
    failing("GetBucketLocation");
    return b.location;
  });
  // The region's bucket tags from one listing; an untagged bucket is not in it.
  aws->handle("resourcegroupstaggingapi", "GetResources", [=](const Json& p, const std::string&) {
    failing("GetResources");
    // Checked inside the handler, so each tag listing in each test also proves that the rule asks
    // for buckets only.
    EXPECT_EQ(p["ResourceTypeFilters"], Json::array({"s3:bucket"}));
    Json list = Json::array();
    if (!b.tags.empty()) list.push_back({{"ResourceARN", "arn:aws:s3:::b"}, {"Tags", b.tags}});
    return Json{{"ResourceTagMappingList", list}};
  });
  aws->handle("s3", "ListBucketMetricsConfigurations", [=](const Json& p, const std::string&) {
    failing("ListBucketMetricsConfigurations");
    // The token is simply the index of the next page in decimal: with two pages the first call has
    // no token and gets page 0 with token "1", and the second call sends "1" and gets the last
    // page.
    const std::size_t at =
        p.contains("ContinuationToken") ? std::stoul(p["ContinuationToken"].get<std::string>()) : 0;
    Json page = b.metrics_pages.at(at);
    // The last page carries neither IsTruncated nor a token, which is what ends the rule's paging.
    if (at + 1 < b.metrics_pages.size()) {
      page["IsTruncated"] = true;
      page["NextContinuationToken"] = std::to_string(at + 1);
    }
    return page;
  });
  aws->handle("s3", "GetBucketNotificationConfiguration", [=](const Json&, const std::string&) {
    failing("GetBucketNotificationConfiguration");
    return b.notifications;
  });
  aws->handle("cloudwatch", "GetMetricStatistics", [=](const Json& p, const std::string&) {
    const std::string metric = p["MetricName"];
    // The rule reads AllRequests twice, and only the end of the requested range tells the two
    // apart: the read of the 60-day window does not end before the scan time, the read of older
    // datapoints ends 60 days earlier.
    const bool before_window = Timestamp::parse_iso(p["EndTime"]) < scan_time();
    failing(before_window ? metric + "/earlier" : metric);
    // Metrics other than the two named here fall through to the size datapoints, so a new metric
    // read by the rule would need its own branch.
    const auto& points = metric == "NumberOfObjects" ? b.objects
                         : metric == "AllRequests"   ? (before_window ? b.earlier : b.requests)
                                                     : b.size;
    Json out = Json::array();
    // Copies each datapoint, because the captured lists are const and the timestamp is added for
    // the answer only. The same timestamp is used for the older datapoints too, so it says nothing
    // about which read they answer.
    for (Json dp : points) {
      dp["Timestamp"] = "2025-01-30T00:00:00+00:00";
      out.push_back(dp);
    }
    return Json{{"Datapoints", out}};
  });
  return aws;
}

// Scans with the rule alone and returns its findings; use scan_recording_lookups instead where the
// recorded failures matter.
std::vector<Finding> run(const std::shared_ptr<FakeAws>& aws, ScanOptions options = {},
                         const std::string& region = "us-east-1") {
  // Replaces whatever scan time the caller set, because the fake and the expected ranges are both
  // computed from scan_time().
  options.scan_time = scan_time();
  return IdleS3Bucket().scan(*aws->session(), region, "tenant-1", std::move(options));
}

// Counts the GetMetricStatistics calls for one metric, or for all metrics when the name is empty.
// Both AllRequests reads count under the same name.
std::size_t metric_reads(const FakeAws& aws, const std::string& metric = "") {
  std::size_t n = 0;
  for (const auto& c : aws.calls("cloudwatch", "GetMetricStatistics"))
    n += metric.empty() || c.params["MetricName"] == metric;
  return n;
}

// Scans each location from three regions and expects exactly one of the three to report the
// bucket, so an account-wide listing never yields the same bucket twice.
TEST(IdleS3Bucket, EachBucketIsExaminedInItsOwnRegionOnly) {
  struct Case {
    Json location;
    std::string reported_in;
  };
  // An absent and an empty constraint both mean us-east-1, and the legacy value EU means
  // eu-west-1.
  const Case cases[] = {
      {Json::object(), "us-east-1"},
      {{{"LocationConstraint", ""}}, "us-east-1"},
      {{{"LocationConstraint", "EU"}}, "eu-west-1"},
      {{{"LocationConstraint", "ap-south-1"}}, "ap-south-1"},
  };
  for (const auto& c : cases) {
    for (const std::string region : {"us-east-1", "eu-west-1", "ap-south-1"}) {
      SCOPED_TRACE(c.location.dump() + " scanned in " + region);
      auto aws = fake({.location = c.location});
      EXPECT_EQ(run(aws, {}, region).size(), region == c.reported_in ? 1u : 0u);
      // A bucket of another region costs its location look-up alone.
      if (region != c.reported_in) {
        // An account without buckets already costs 2 calls, as the listing test below shows;
        // GetBucketLocation is the third. Tags, configurations and metrics must not be read for a
        // foreign bucket.
        EXPECT_EQ(aws->calls().size(), 3u);
      }
    }
  }
  // A bucket that cannot be located is dropped at the same point, even though this scan is of the
  // region it would otherwise be reported in.
  auto unlocatable = fake({.failing = {"GetBucketLocation"}});
  EXPECT_TRUE(run(unlocatable).empty());
  EXPECT_EQ(unlocatable->calls().size(), 3u);
}

// A filtered configuration counts requests for part of the bucket only, so zero there proves
// nothing about the rest. The rule has to look through the pages until it finds one without a
// filter, and must not judge the bucket if there is none.
TEST(IdleS3Bucket, OnlyAWholeBucketRequestMetricsConfigurationTellsIdleness) {
  auto page = [](const std::string& configs) {
    return Json::parse(R"({"MetricsConfigurationList": )" + configs + "}");
  };
  const Json prefix_filter = Json::parse(R"({"Id": "logs-only", "Filter": {"Prefix": "logs/"}})");
  struct Case {
    std::string name;
    std::vector<Json> pages;
    bool reported;
    // Null means that no FilterId is expected, either because nothing is reported or because the
    // configuration has no Id.
    Json filter_id = nullptr;
    std::size_t config_calls = 1;
  };
  const Case cases[] = {
      {"no configuration", {Json::object()}, false},
      {"filtered configurations only", {page("[" + prefix_filter.dump() + "]")}, false},
      {"the unfiltered one after a filtered one",
       {page("[" + prefix_filter.dump() + R"(, {"Id": "EntireBucket"}])")},
       true,
       "EntireBucket"},
      {"the unfiltered one on the second page",
       {page("[" + prefix_filter.dump() + "]"), page(R"([{"Id": "all"}])")},
       true,
       "all",
       2},
      {"filtered ones over two pages",
       {page("[" + prefix_filter.dump() + "]"), page("[" + prefix_filter.dump() + "]")},
       false,
       nullptr,
       2},
      {"unfiltered without an id", {page(R"([{}])")}, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = fake({.metrics_pages = c.pages});
    auto findings = run(aws);
    // An assertion rather than an expectation, because findings[0] is read below.
    ASSERT_EQ(findings.size(), c.reported ? 1u : 0u);
    EXPECT_EQ(aws->calls("s3", "ListBucketMetricsConfigurations").size(), c.config_calls);
    if (!c.reported) {
      // Without a usable configuration the bucket is given up before any CloudWatch call.
      EXPECT_EQ(metric_reads(*aws), 0u);
      continue;
    }
    EXPECT_EQ(findings[0].evidence["metrics_filter_id"], c.filter_id);
    EXPECT_EQ(findings[0].evidence["has_request_metrics"], true);
    for (const auto& call : aws->calls("cloudwatch", "GetMetricStatistics")) {
      // The storage metrics take a StorageType dimension instead; ObjectsAndRequests checks
      // theirs.
      if (call.params["MetricName"] != "AllRequests") continue;
      if (Timestamp::parse_iso(call.params["EndTime"]) < scan_time()) continue;  // before the window
      Json dims = Json::array({{{"Name", "BucketName"}, {"Value", "b"}}});
      // The Id found in the configuration has to reach the metric query, as CloudWatch keeps
      // request metrics per filter. The dimensions are compared in order, BucketName first.
      if (!c.filter_id.is_null()) dims.push_back({{"Name", "FilterId"}, {"Value", c.filter_id}});
      EXPECT_EQ(call.params["Dimensions"], dims);
      // One-day periods give about 60 datapoints for the window.
      EXPECT_EQ(call.params["Period"], 86400);
      EXPECT_EQ(call.params["Statistics"], Json({"Sum"}));
      EXPECT_EQ(Timestamp::parse_iso(call.params["StartTime"]), scan_time().plus_days(-60));
    }
  }
  // A denied listing is treated like having no usable configuration: nothing reported and no
  // metric read.
  auto denied = fake({.failing = {"ListBucketMetricsConfigurations"}});
  EXPECT_TRUE(run(denied).empty());
  EXPECT_EQ(metric_reads(*denied), 0u);
}

// Covers the two conditions for idleness, at least one object and no request, and then pins the
// exact metric queries of a reported bucket.
TEST(IdleS3Bucket, ObjectsAndRequests) {
  struct Case {
    std::string name;
    std::vector<Json> objects;
    std::vector<Json> requests;
    bool reported;
    long long object_count = 0;
  };
  // The count comes from Maximum and is cut, not rounded: 12.7 becomes 12. A request datapoint
  // without a Sum adds nothing, so 0.0 plus an Average of 9.0 is still zero requests, while 0.0
  // plus 0.001 is already use. Missing request datapoints count as zero, but missing object
  // datapoints leave the bucket out.
  const Case cases[] = {
      {"no object datapoints", {}, {}, false},
      {"an object maximum of 0", {{{"Maximum", 0.0}}}, {}, false},
      {"objects, no request datapoints", {{{"Maximum", 12.7}}}, {}, true, 12},
      {"objects, requests summing to 0", {{{"Maximum", 3.0}}}, {{{"Sum", 0.0}}, {{"Average", 9.0}}}, true, 3},
      {"any request at all", {{{"Maximum", 3.0}}}, {{{"Sum", 0.0}}, {{"Sum", 0.001}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = fake({.objects = c.objects, .requests = c.requests});
    auto findings = run(aws);
    ASSERT_EQ(findings.size(), c.reported ? 1u : 0u);
    // Size and notifications are read for idle buckets only.
    EXPECT_EQ(metric_reads(*aws, "BucketSizeBytes"), c.reported ? 1u : 0u);
    EXPECT_EQ(aws->calls("s3", "GetBucketNotificationConfiguration").size(), c.reported ? 1u : 0u);
    if (c.reported) {
      EXPECT_EQ(findings[0].evidence["object_count"], c.object_count);
      EXPECT_EQ(findings[0].evidence["total_requests_60d"], 0);
      // HIGH relies on the default `earlier` datapoint, which shows that the metrics were counting
      // before the window.
      EXPECT_EQ(findings[0].confidence, Confidence::HIGH);
    }
  }
  // The default bucket is reported, so all four metric reads happen: object count, requests in the
  // window, requests before it, and size. The indexes below depend on that order.
  auto aws = fake({});
  run(aws);
  const auto calls = aws->calls("cloudwatch", "GetMetricStatistics");
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].params["Dimensions"], Json::parse(R"([{"Name": "BucketName", "Value": "b"},
                                                           {"Name": "StorageType", "Value": "AllStorageTypes"}])"));
  EXPECT_EQ(calls[3].params["Dimensions"], Json::parse(R"([{"Name": "BucketName", "Value": "b"},
                                                           {"Name": "StorageType", "Value": "StandardStorage"}])"));
  // Request metrics before the window, back to CloudWatch's retention: whether they already counted.
  EXPECT_EQ(calls[2].params["MetricName"], "AllRequests");
  EXPECT_EQ(Timestamp::parse_iso(calls[2].params["EndTime"]), scan_time().plus_days(-60));
  EXPECT_EQ(Timestamp::parse_iso(calls[2].params["StartTime"]), scan_time().plus_days(-455));
  // From day -455 to day -60 is 395 one-day datapoints, well under the 1,440 that one
  // GetMetricStatistics call may return; hourly periods would ask for 9,480.
  EXPECT_EQ(calls[2].params["Period"], 86400);
  // Calls 0 and 3 are the storage metrics. S3 publishes these about once a day, so a three-day
  // range still finds a value when the latest is late.
  for (std::size_t i : {0u, 3u}) {
    EXPECT_EQ(calls[i].params["Period"], 3600);
    EXPECT_EQ(Timestamp::parse_iso(calls[i].params["StartTime"]), scan_time().plus_days(-3));
  }
}

TEST(IdleS3Bucket, UnreadableRequestCountSkipsTheBucketWithOneWarning) {
  // Has to exist before the scan, or the warning would not be captured.
  log::Capture logs;
  auto aws = fake({.failing = {"AllRequests"}});
  EXPECT_TRUE(run(aws).empty());
  // Size is read only once idleness is established, so it must not be asked for here.
  EXPECT_EQ(metric_reads(*aws, "BucketSizeBytes"), 0u);
  std::vector<std::string> warnings;
  for (const auto& r : logs.records())
    if (r.logger == "drossmark.rules.idle.idle_bucket" && r.level == spdlog::level::warn)
      warnings.push_back(r.message);
  // Comparing the whole list checks the text and also that the rule warns once, not once per read.
  EXPECT_EQ(warnings,
            std::vector<std::string>{"AWS-S3-005: skipped S3 bucket b: CloudWatch GetMetricStatistics for "
                                     "AWS/S3/AllRequests failed, so its request count is unknown"});
}

// Request metrics exist only from the day their configuration was enabled: no request in 60 days
// proves idleness only when a datapoint older than the window shows the configuration counted then.
TEST(IdleS3Bucket, ConfidenceIsAtMostMediumUnlessTheMetricsWindowIsVerified) {
  struct Case {
    std::string name;
    std::vector<Json> earlier;
    bool earlier_fails;
    Confidence confidence;
    bool verified;
    // Empty when nothing lowers the confidence, in which case the evidence has no such key.
    std::string reason;
  };
  const Case cases[] = {
      {"requests before the window", {{{"Sum", 3.0}}}, false, Confidence::HIGH, true, ""},
      {"no datapoint before the window",
       {},
       false,
       Confidence::MEDIUM,
       false,
       "No request-metrics datapoint older than the 60-day window: the metrics configuration may have been "
       "enabled within it, so the window is unverified and confidence is at most MEDIUM"},
      {"the read before the window fails",
       {{{"Sum", 3.0}}},
       true,
       Confidence::MEDIUM,
       false,
       "The request metrics before the 60-day window could not be read, so the window is unverified and "
       "confidence is at most MEDIUM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The failing case keeps an older datapoint in the script, to show that the failed read
    // decides and not the data behind it.
    Bucket b{.earlier = c.earlier};
    if (c.earlier_fails) b.failing.insert("AllRequests/earlier");
    auto run_ = drossmark::testing::scan_recording_lookups(IdleS3Bucket(), *fake(b)->session(), "us-east-1");
    ASSERT_EQ(run_.findings.size(), 1u);
    const Finding& f = run_.findings[0];
    EXPECT_EQ(f.confidence, c.confidence);
    EXPECT_EQ(f.evidence["request_metrics_window_verified"], c.verified);
    // The default of "" lets one comparison cover both a missing reason and an exact text.
    EXPECT_EQ(f.evidence.value("confidence_cap_reason", ""), c.reason);
    // Only the failed read is recorded; an empty answer is a valid result and lowers the
    // confidence without making the scan partial.
    EXPECT_EQ(run_.lookups.size(), c.earlier_fails ? 1u : 0u);
  }
}

// Every look-up the rule absorbs is recorded with the rule run; one that leaves the bucket unjudged
// never yields a finding, exempt buckets included.
TEST(IdleS3Bucket, AbsorbedFailuresAreRecordedAndNeverEvidenceOfIdleness) {
  const ExemptionChecker checker;
  struct Case {
    std::string failing;
    std::string operation;
    // How many buckets the failure left without a verdict: 1 when the bucket is skipped, 0 when it
    // is still reported, and no value when the location is unknown, since then it is also unknown
    // whether the bucket belongs to this region.
    std::optional<long long> unjudged;
    bool reported;  // still reported, the unknown part said in the finding
  };
  const Case cases[] = {
      {"GetBucketLocation", "s3:GetBucketLocation", std::nullopt, false},
      {"GetResources", "tag:GetResources", 1, false},
      {"ListBucketMetricsConfigurations", "s3:ListBucketMetricsConfigurations", 1, false},
      {"NumberOfObjects", "cloudwatch:GetMetricStatistics AWS/S3/NumberOfObjects", 1, false},
      {"AllRequests", "cloudwatch:GetMetricStatistics AWS/S3/AllRequests", 1, false},
      {"BucketSizeBytes", "cloudwatch:GetMetricStatistics AWS/S3/BucketSizeBytes", 0, true},
      {"GetBucketNotificationConfiguration", "s3:GetBucketNotificationConfiguration", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    // Exempt: whatever fails, it must never come through.
    auto exempt = fake({.tags = Json::parse(R"([{"Key": "drossmark:exempt", "Value": "2099-01-01"}])"),
                        .failing = {c.failing}});
    // The hardest case is GetResources itself failing: the exemption tag cannot be seen, so the
    // bucket has to be skipped rather than taken as untagged.
    EXPECT_TRUE(run(exempt, {.exemption_checker = &checker}).empty());

    // The same failure on a bucket without tags, this time with the absorbed failures collected.
    auto run_ = drossmark::testing::scan_recording_lookups(
        IdleS3Bucket(), *fake({.failing = {c.failing}})->session(), "us-east-1");
    ASSERT_EQ(run_.findings.size(), c.reported ? 1u : 0u);
    // One failing operation must leave exactly one record, neither lost nor repeated.
    ASSERT_EQ(run_.lookups.size(), 1u);
    EXPECT_EQ(run_.lookups[0].operation, c.operation);
    EXPECT_EQ(run_.lookups[0].error_code, "AccessDenied");
    EXPECT_EQ(run_.lookups[0].unjudged, c.unjudged);
    EXPECT_EQ(run_.lookups[0].rule_id, "AWS-S3-005");
  }

  // A size that cannot be read is an unknown amount, not $0.
  auto no_size = run(fake({.failing = {"BucketSizeBytes"}}));
  ASSERT_EQ(no_size.size(), 1u);
  EXPECT_FALSE(no_size[0].estimated_monthly_waste_usd);
  EXPECT_TRUE(no_size[0].evidence["bucket_size_gb"].is_null());
  EXPECT_TRUE(no_size[0].evidence.contains("waste_unknown_reason"));
  // A null size is worded as unknown, while evidence with no size key at all reads "0 GB" (see
  // AdvisoryWorkflowOnly).
  EXPECT_NE(
      IdleS3Bucket().generate_remediation(no_size[0]).openops->find("S3 bucket b (size unknown) has had"),
      std::string::npos);
}

// Waste is the largest size datapoint in GiB times 0.023, rounded to cents.
TEST(IdleS3Bucket, StandardStorageIsTheWaste) {
  struct Case {
    std::vector<Json> size;
    double size_gb;
    double waste;
  };
  // 100 x 0.023 is 2.30. In the third case Maximum wins over Average: 2.5 x 0.023 is 0.0575, hence
  // 0.06, where the average of 2 would give 0.05. No datapoints is a valid answer and counts as
  // size 0, unlike a failed read.
  const Case cases[] = {
      {{{{"Maximum", 100 * GIB}}}, 100.0, 2.3},
      {{{{"Maximum", 5 * GIB}}}, 5.0, 0.11},  // 5 x 0.023 lies just below 0.115
      {{{{"Average", 2 * GIB}, {"Maximum", 2.5 * GIB}}}, 2.5, 0.06},
      {{}, 0.0, 0.0},
  };
  const CostEstimator estimator(25.0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size_gb);
    auto findings = run(fake({.size = c.size}), {.cost_estimator = &estimator});
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].evidence["bucket_size_gb"], c.size_gb);
    EXPECT_EQ(findings[0].estimated_monthly_waste_usd, c.waste);
    // The expected amount comes from the estimator itself, so this checks that the discount is
    // applied to the rounded waste and not how it is computed.
    EXPECT_EQ(findings[0].adjusted_monthly_waste_usd, estimator.apply_discount(c.waste));
  }
  // Without an estimator there is still a list-price estimate but no adjusted amount.
  auto without = run(fake({}));
  ASSERT_EQ(without.size(), 1u);
  EXPECT_FALSE(without[0].adjusted_monthly_waste_usd);
  EXPECT_FALSE(without[0].evidence.contains("price_source"));  // us-east-1's own list price
  // Elsewhere the built-in price only stands in for the region's: the finding says so.
  auto elsewhere = run(fake({.location = {{"LocationConstraint", "sa-east-1"}}}), {}, "sa-east-1");
  // Both the bucket's location and the scanned region are set to sa-east-1; if they differed, the
  // bucket would not be reported at all.
  ASSERT_EQ(elsewhere.size(), 1u);
  EXPECT_EQ(elsewhere[0].evidence["price_source"], "fallback");
}

TEST(IdleS3Bucket, EventNotificationsSetTheBlastRadius) {
  struct Case {
    std::string name;
    Json notifications;
    bool fails;
    BlastRadiusLevel level;
    std::string reason;
  };
  const std::string with = "Bucket has event notifications configured (SNS/SQS/Lambda)";
  // Only a non-empty list of targets raises the level. An empty TopicConfigurations list or an
  // EventBridgeConfiguration does not, and a failed read is treated as if targets existed.
  const Case cases[] = {
      {"none", Json::object(), false, BlastRadiusLevel::LOW, "No downstream dependencies detected"},
      {"a queue", Json::parse(R"({"QueueConfigurations": [{"QueueArn": "arn:aws:sqs:us-east-1:1:q"}]})"),
       false, BlastRadiusLevel::MEDIUM, with},
      {"a function", Json::parse(R"({"LambdaFunctionConfigurations": [{"LambdaFunctionArn": "f"}]})"), false,
       BlastRadiusLevel::MEDIUM, with},
      {"EventBridge only", Json::parse(R"({"EventBridgeConfiguration": {}, "TopicConfigurations": []})"),
       false, BlastRadiusLevel::LOW, "No downstream dependencies detected"},
      {"unreadable", Json::object(), true, BlastRadiusLevel::MEDIUM,
       "Event notifications could not be checked (GetBucketNotificationConfiguration failed); treat as "
       "configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bucket b{.notifications = c.notifications};
    if (c.fails) b.failing.insert("GetBucketNotificationConfiguration");
    auto aws = fake(b);
    auto findings = run(aws);
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].impact_reach, c.level);
    EXPECT_EQ(findings[0].evidence["impact_reach_reason"], c.reason);
    // Notifications affect the blast radius only; the evidence of idleness stays as strong as
    // before.
    EXPECT_EQ(findings[0].confidence, Confidence::HIGH);
    // Called directly with nothing but the bucket's name, the method has to reach the level the
    // scan reported, including when the notifications cannot be read.
    EXPECT_EQ(IdleS3Bucket().assess_impact_reach(*aws->session(), {{"Name", "b"}}, "us-east-1"), c.level);
  }
}

TEST(IdleS3Bucket, OwnershipExemptionAndParking) {
  struct Case {
    Json tags;
    OwnershipSignal ownership;
  };
  // A blank value names no owner, and the key has to match as a whole: CreatedBy counts, Owners
  // does not.
  const Case cases[] = {
      {Json::array(), OwnershipSignal::UNOWNED},
      {Json::parse(R"([{"Key": "owner", "Value": "   "}])"), OwnershipSignal::UNOWNED},
      {Json::parse(R"([{"Key": "CreatedBy", "Value": "ci"}])"), OwnershipSignal::OWNED},
      {Json::parse(R"([{"Key": "Owners", "Value": "x"}])"), OwnershipSignal::UNOWNED},
  };
  for (const auto& c : cases) {
    auto findings = run(fake({.tags = c.tags}));
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].ownership_signal, c.ownership) << c.tags.dump();
  }

  const ExemptionChecker checker;
  // The exemption runs until about a month after the scan time, so it is still in force; the
  // Backup tag parks the bucket without any end date.
  for (const std::string tags : {R"([{"Key": "drossmark:exempt", "Value": "2025-03-01"}])",
                                 R"([{"Key": "Backup", "Value": "preserve"}])"}) {
    auto aws = fake({.tags = Json::parse(tags)});
    EXPECT_TRUE(run(aws, {.exemption_checker = &checker}).empty()) << tags;
    // Tags are judged before configurations and metrics, so an exempt bucket costs none of those
    // calls.
    EXPECT_EQ(metric_reads(*aws), 0u);
    EXPECT_TRUE(aws->calls("s3", "ListBucketMetricsConfigurations").empty());
  }
}

TEST(IdleS3Bucket, FindingFieldsAndListing) {
  // Passes a different account id to show that the finding still carries TEST_ACCOUNT.
  auto findings = run(fake({}), {.account_id = "999999999999"});
  ASSERT_EQ(findings.size(), 1u);
  const Finding& f = findings[0];
  EXPECT_EQ(f.account_id, drossmark::testing::TEST_ACCOUNT);
  EXPECT_EQ(f.resource_id, "b");
  EXPECT_EQ(f.resource_type, "s3:bucket");
  EXPECT_EQ(f.rule_id, "AWS-S3-005");
  EXPECT_EQ(f.scanned_at, "2025-01-31T12:00:00+00:00");
  // scan() leaves the remediation unset; the tests below call generate_remediation on a finding
  // themselves.
  EXPECT_FALSE(f.remediation);
  // Compares the whole remaining evidence, so adding or renaming a key in the rule fails here.
  // Optional keys such as confidence_cap_reason and price_source are expected to be absent for
  // this bucket.
  EXPECT_EQ(drossmark::testing::without_dependency_checks(f.evidence), Json::parse(R"({"bucket_name": "b", "bucket_size_gb": 1.0, "object_count": 10,
    "total_requests_60d": 0, "has_request_metrics": true, "metrics_filter_id": "EntireBucket", "lookback_days": 60,
    "impact_reach_reason": "No downstream dependencies detected", "cost_estimate_quality": "approximate",
    "request_metrics_window_verified": true})"));

  // A denied listing is no clean "no idle bucket": the failure is recorded with the rule run.
  log::Capture logs;
  auto denied = fake_account();
  denied->fail("s3", "ListBuckets", "AccessDenied", "Access Denied", 403);
  auto denied_run =
      drossmark::testing::scan_recording_lookups(IdleS3Bucket(), *denied->session(), "us-east-1");
  EXPECT_TRUE(denied_run.findings.empty());
  EXPECT_TRUE(logs.contains("Failed to list S3 buckets"));
  ASSERT_EQ(denied_run.lookups.size(), 1u);
  EXPECT_EQ(denied_run.lookups[0].operation, "s3:ListBuckets");
  EXPECT_EQ(denied_run.lookups[0].error_code, "AccessDenied");
  EXPECT_FALSE(denied_run.lookups[0].unjudged);  // how many buckets is unknown

  auto empty = fake_account();
  // An empty listing is a complete answer, and the 2 calls here are the fixed cost of a scan
  // before any bucket is looked at.
  empty->on("s3", "ListBuckets", {{"Buckets", Json::array()}});
  EXPECT_TRUE(run(empty).empty());
  EXPECT_EQ(empty->calls().size(), 2u);
}

TEST(IdleS3BucketRemediation, AdvisoryWorkflowOnly) {
  // Built by hand with just the fields the text needs. It has no dependency evidence, and such a
  // finding gets the review workflow.
  Finding f{.region = "us-east-1",
            .resource_id = "analytics-archive",
            .rule_id = "AWS-S3-005",
            .evidence = {{"bucket_size_gb", 100.0}}};
  const Remediation r = IdleS3Bucket().generate_remediation(f);
  EXPECT_FALSE(r.cli_script);
  EXPECT_FALSE(r.terraform);
  // The text is compared exactly because indentation is part of the YAML's meaning.
  EXPECT_EQ(r.openops, R"YML(name: review-idle-analytics-archive
trigger: manual
steps:
  - notify:
      channel: slack
      message: |
        S3 bucket analytics-archive (100.0 GB) has had zero requests
        for 60+ days. Review for archival or deletion.
  - approve:
      timeout: 48h
)YML");
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_TRUE(r.requires_approval);
  EXPECT_EQ(r.preconditions, (std::vector<std::string>{
                                 "Confirm no external systems access this bucket",
                                 "Verify bucket is not used for disaster recovery or compliance archives"}));
  EXPECT_EQ(r.estimated_effort_minutes, 30);
  EXPECT_EQ(r.rollback_steps, std::vector<std::string>{"No action taken — advisory only"});
  EXPECT_TRUE(r.reversible);
  EXPECT_EQ(r.risk_summary, "Advisory — review bucket contents before taking action");

  // With no size key the text falls back to 0 GB instead of failing.
  f.evidence = Json::object();
  EXPECT_NE(IdleS3Bucket().generate_remediation(f).openops->find("S3 bucket analytics-archive (0 GB)"),
            std::string::npos);
  // Stamping the proposal headers has to leave the workflow text unchanged.
  EXPECT_EQ(core::detector_core::BaseRule::stamp_proposal_headers(r).openops, r.openops);
}

}  // namespace

// Where the account's services name buckets, as the reference map reads them here: an Athena
// workgroup's result location, replication into it, and one source of another type.
const char* const BUCKET_SOURCES = R"({"sources": [
  {"service": "s3", "operation": "GetBucketReplication", "global": true,
   "follows": {"operation": "ListBuckets", "items": "Buckets[]", "bind": {"Bucket": "Name"}},
   "referrer": "Buckets[].Name", "absent_codes": ["ReplicationConfigurationNotFoundError"],
   "fields": [{"path": "ReplicationConfiguration.Rules[].Destination.Bucket", "types": ["bucket"], "kind": "arn"}]},
  {"service": "athena", "operation": "GetWorkGroup",
   "follows": {"operation": "ListWorkGroups", "items": "WorkGroups[]", "bind": {"WorkGroup": "Name"}},
   "referrer": "WorkGroups[].Name",
   "fields": [{"path": "WorkGroup.Configuration.ResultConfiguration.OutputLocation", "types": ["bucket"], "kind": "s3_uri"}]},
  {"service": "autoscaling", "operation": "DescribeAutoScalingGroups",
   "fields": [{"path": "AutoScalingGroups[].Instances[].InstanceId", "types": ["instance"], "kind": "id", "outcome": "owns"}]}
]})";

// What else names an idle bucket keeps it from LOW and takes its review workflow; a place that could name
// it and cannot be read does the same and makes the scan partial; a place that names no bucket changes
// nothing. (The places and their texts are those of the orphaned-bucket rule's tests.)
TEST(IdleS3Bucket, WhatUsesTheBucketKeepsItFromLow) {
  // Replaces the source table while it is in scope, so it has to outlive the scans in the loop
  // below.
  references::ScopedSourceTable table(references::SourceTable::parse_text(BUCKET_SOURCES));
  struct Case {
    std::string name;
    std::function<void(FakeAws&)> script;
    BlastRadiusLevel level;
    std::string reason;
    // Failed look-ups the scan is expected to record; above 0 the scan counts as partial.
    std::size_t lookups;
  };
  const std::vector<Case> cases = {
      {"nothing names it", [](FakeAws&) {}, BlastRadiusLevel::LOW, "No downstream dependencies detected", 0},
      {"a bucket replicates into it",
       [](FakeAws& a) {
         // The source is another region's bucket (a bucket's configuration naming itself is no use of it).
         // (The one listing of the account, for the rule and the map alike.)
         a.handle("s3", "ListBuckets", [](const Json&, const std::string&) {
           return Json::parse(R"({"Buckets": [{"Name": "b", "CreationDate": "2020-01-01T00:00:00+00:00"},
                                              {"Name": "src", "CreationDate": "2020-01-01T00:00:00+00:00"}]})");
         });
         a.handle("s3", "GetBucketLocation", [](const Json& p, const std::string&) {
           return p.value("Bucket", "") == "src" ? Json{{"LocationConstraint", "eu-west-1"}} : Json::object();
         });
         // Answers the same for both buckets, so b's own configuration names b as well; it is src
         // that makes b used.
         a.handle("s3", "GetBucketReplication", [](const Json&, const std::string&) {
           return Json{{"ReplicationConfiguration",
                        {{"Rules", {{{"ID", "r"}, {"Status", "Enabled"}, {"Destination", {{"Bucket", "arn:aws:s3:::b"}}}}}}}}};
         });
       },
       BlastRadiusLevel::MEDIUM, "Other resources use this bucket (drossmark findings names them under IN USE)", 0},
      {"an Athena workgroup writes its results to it",
       [](FakeAws& a) {
         a.on("athena", "ListWorkGroups", {{"WorkGroups", {{{"Name", "primary"}}}}});
         a.on("athena", "GetWorkGroup",
              {{"WorkGroup", {{"Name", "primary"}, {"Configuration", {{"ResultConfiguration", {{"OutputLocation", "s3://b/athena/"}}}}}}}});
       },
       BlastRadiusLevel::MEDIUM, "Other resources use this bucket (drossmark findings names them under IN USE)", 0},
      {"Athena cannot be read",
       [](FakeAws& a) { a.fail("athena", "ListWorkGroups", "AccessDeniedException", "no"); }, BlastRadiusLevel::MEDIUM,
       "Not every place that can use this bucket could be read (see dependency_checks_unread)", 1},
      {"a place that names no bucket cannot be read",
       [](FakeAws& a) { a.fail("autoscaling", "DescribeAutoScalingGroups", "AccessDenied", "no"); }, BlastRadiusLevel::LOW,
       "No downstream dependencies detected", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = fake({});
    // Runs after fake(), so a case can override the default answers, such as the bucket listing.
    c.script(*aws);
    auto result = drossmark::testing::scan_recording_lookups(IdleS3Bucket(), *aws->session(), "us-east-1");
    ASSERT_EQ(result.findings.size(), 1u);
    const Finding& f = result.findings[0];
    EXPECT_EQ(f.impact_reach, c.level);
    EXPECT_EQ(f.evidence["impact_reach_reason"], c.reason);
    // The unreadable autoscaling source records nothing, because its only field names instances
    // and so could never have named this bucket.
    EXPECT_EQ(result.lookups.size(), c.lookups);
    // The review workflow only for a bucket nothing names; otherwise advice naming what, and no step.
    const Remediation r = IdleS3Bucket().generate_remediation(f);
    ASSERT_TRUE(r.openops);
    EXPECT_EQ(r.openops->find("name: review-idle-b") != std::string::npos, c.level == BlastRadiusLevel::LOW) << *r.openops;
    EXPECT_FALSE(r.cli_script);
  }
}

}  // namespace drossmark::rules::idle::idle_bucket
