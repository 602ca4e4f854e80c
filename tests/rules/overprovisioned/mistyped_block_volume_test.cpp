#include "drossmark/rules/overprovisioned/mistyped_block_volume.hpp"

#include <gtest/gtest.h>

#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/rules/kit.hpp"
#include "rules/rule_test_support.hpp"
#include "support/bash_check.hpp"
#include "support/script_runs.hpp"
#include "drossmark/rules/kit/account_guard.hpp"

namespace drossmark::rules::overprovisioned::mistyped_block_volume {
namespace {
using core::schemas::Confidence;
using core::schemas::OwnershipSignal;
using drossmark::testing::fake_account;
using drossmark::testing::FakeAws;
using drossmark::testing::finding_for;
using drossmark::testing::scan_time;
using drossmark::testing::snapshot_of;
using pricing::cost_estimator::CostEstimator;

Json volume(const std::string& id, const std::string& type, int size = 100, const Json& tags = nullptr,
            const Json& iops = nullptr) {
  Json v = {{"VolumeId", id}, {"VolumeType", type}, {"Size", size}, {"State", "in-use"}};
  if (!tags.is_null()) v["Tags"] = tags;
  if (!iops.is_null()) v["Iops"] = iops;
  return v;
}

// Read and write IOPS per hour of a volume, as CloudWatch answers them from EBS's one-minute datapoints:
// each hour's Sum of operations (the IOPS times 3600 seconds), its Maximum (the busiest minute's
// operations: the IOPS times 60 for a steady hour) and its SampleCount (60 one-minute datapoints). A
// volume missing from the map has no datapoints.
struct Ops {
  std::vector<double> reads, writes;
  bool read_fails = false;
  // Bytes per second of each hour (VolumeReadBytes / VolumeWriteBytes), hour by hour like the IOPS.
  std::vector<double> read_bytes = {}, write_bytes = {};
  // Per metric, the hours whose busiest minute ran faster than the hour's mean (per second).
  std::map<std::string, std::map<std::size_t, double>> busiest = {};
  // As a volume of a Xen-based instance publishes: one sample per operation, so SampleCount is the
  // number of operations and Maximum no minute's count.
  bool per_operation_samples = false;
  // Datapoints that carry no Maximum.
  bool without_maximum = false;
};

std::shared_ptr<FakeAws> account_with(const std::vector<Json>& volumes, std::map<std::string, Ops> ops = {}) {
  auto aws = fake_account();
  aws->on("ec2", "DescribeVolumes", {{"Volumes", volumes}});
  aws->handle("cloudwatch", "GetMetricStatistics", [ops](const Json& params, const std::string&) {
    const std::string id = params.at("Dimensions").at(0).at("Value");
    const std::string metric = params.at("MetricName");
    const bool reads = metric == "VolumeReadOps";
    Json points = Json::array();
    if (auto it = ops.find(id); it != ops.end()) {
      const Ops& o = it->second;
      if (reads && o.read_fails) throw aws::ServiceError("Throttling", "slow down");
      const std::vector<double>& rates = reads                        ? o.reads
                                         : metric == "VolumeWriteOps"  ? o.writes
                                         : metric == "VolumeReadBytes" ? o.read_bytes
                                                                       : o.write_bytes;
      const auto bursts = o.busiest.find(metric);
      // Hour i of the day: reads and writes of the same hour share its timestamp.
      for (std::size_t i = 0; i < rates.size(); ++i) {
        double busiest = rates[i];
        if (bursts != o.busiest.end() && bursts->second.count(i)) busiest = bursts->second.at(i);
        Json point = {{"Timestamp", "2025-01-30T" + std::string(i < 10 ? "0" : "") + std::to_string(i) +
                                        ":00:00+00:00"},
                      {"Sum", rates[i] * 3600},
                      {"Average", rates[i] * 60},
                      {"Maximum", busiest * 60},
                      {"SampleCount", 60.0}};
        if (o.per_operation_samples) {
          point["SampleCount"] = std::max(61.0, rates[i] * 3600);
          point["Maximum"] = 1.0;
        }
        if (o.without_maximum) point.erase("Maximum");
        points.push_back(std::move(point));
      }
    }
    return Json{{"Datapoints", points}};
  });
  return aws;
}

std::shared_ptr<const pricing::snapshot::SnapshotLoader> volume_prices(double gp2, double gp3, double io1) {
  return snapshot_of(
      {{"ec2_volume",
        {{"gp2", {{"us-east-1", gp2}}}, {"gp3", {{"us-east-1", gp3}}}, {"io1", {{"us-east-1", io1}}}}}});
}

// us-east-1 list prices: storage per GB-month and performance per IOPS- or MiB/s-month.
std::shared_ptr<const pricing::snapshot::SnapshotLoader> list_prices() {
  return snapshot_of({{"ec2_volume",
                       {{"gp2", {{"us-east-1", 0.1}}},
                        {"gp3", {{"us-east-1", 0.08}}},
                        {"io1", {{"us-east-1", 0.125}}},
                        {"io2", {{"us-east-1", 0.125}}}}},
                      {"ebs_performance",
                       {{"io1_iops_month", {{"us-east-1", 0.065}}},
                        {"io2_iops_month", {{"us-east-1", 0.065}}},
                        {"io2_iops_month_tier2", {{"us-east-1", 0.0455}}},
                        {"io2_iops_month_tier3", {{"us-east-1", 0.03185}}},
                        {"gp3_iops_month", {{"us-east-1", 0.005}}},
                        {"gp3_throughput_mibps_month", {{"us-east-1", 0.04}}}}}});
}

std::vector<Finding> run(const std::shared_ptr<FakeAws>& aws, ScanOptions options = {}) {
  options.scan_time = scan_time();
  return WrongTypeEBSVolume().scan(*aws->session(), "us-east-1", "tenant-1", std::move(options));
}

TEST(WrongTypeEBSVolume, OnlyAttachedGp2AndQuietProvisionedIopsVolumes) {
  auto aws = account_with(
      {volume("vol-gp2", "gp2"), volume("vol-gp3", "gp3"), volume("vol-st1", "st1"), volume("vol-io1", "io1"),
       volume("vol-io2-busy", "io2"), Json{{"VolumeId", "vol-untyped"}, {"Size", 5}}},
      {{"vol-io1", {{10, 20}, {4}}}, {"vol-io2-busy", {{100}, {50}}}});
  auto findings = run(aws);
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].resource_id, "vol-gp2");
  EXPECT_EQ(findings[1].resource_id, "vol-io1");
  // Only attached volumes are asked for, and only the provisioned-IOPS ones cost metric reads.
  EXPECT_EQ(aws->calls("ec2", "DescribeVolumes").at(0).params,
            Json::parse(R"({"Filters": [{"Name": "status", "Values": ["in-use"]}]})"));
  // (the busy one: its two operation counts; the quiet one: operations and bytes for its peak)
  EXPECT_EQ(aws->calls("cloudwatch", "GetMetricStatistics").size(), 6u);

  const Finding& gp2 = findings[0];
  EXPECT_EQ(gp2.account_id, drossmark::testing::TEST_ACCOUNT);
  EXPECT_EQ(gp2.confidence, Confidence::HIGH);
  EXPECT_EQ(gp2.impact_reach, BlastRadiusLevel::LOW);
  EXPECT_EQ(gp2.scanned_at, scan_time().isoformat());
  EXPECT_FALSE(gp2.remediation);
  EXPECT_FALSE(gp2.estimated_monthly_waste_usd);  // no estimator
  EXPECT_EQ(gp2.evidence, Json::parse(R"({"volume_type": "gp2", "size_gb": 100, "recommended_type": "gp3",
      "reason": "gp3 at the same size, with IOPS and throughput matching gp2's, costs less than gp2 and provides better baseline performance",
      "impact_reach_reason": "Volume type change has no downstream dependencies",
      "cost_estimate_quality": "approximate", "baseline_iops": 300, "recommended_iops": 3000,
      "recommended_throughput_mibps": 125})"));

  const Finding& io1 = findings[1];
  EXPECT_EQ(io1.confidence, Confidence::MEDIUM);
  EXPECT_EQ(io1.evidence, Json::parse(R"({"volume_type": "io1", "size_gb": 100, "avg_read_ops": 15.0,
      "avg_write_ops": 4.0, "total_avg_iops": 19.0, "recommended_type": "gp3",
      "reason": "Provisioned IOPS volume averaging 19 IOPS (threshold: 100) — gp3 provides 3000 baseline free",
      "lookback_days": 14, "io_threshold": 100,
      "impact_reach_reason": "Volume type change has no downstream dependencies",
      "cost_estimate_quality": "approximate",
      "iops_basis": "operations per second: each hour's Sum of VolumeReadOps / VolumeWriteOps divided by 3600 seconds",
      "provisioned_iops": null, "recommended_iops": 3000, "recommended_throughput_mibps": 125,
      "peak_iops": 20.0, "peak_throughput_mibps": 0.0,
      "peak_basis": "busiest minute in the window: EBS publishes VolumeReadOps, VolumeWriteOps, VolumeReadBytes and VolumeWriteBytes once a minute, and each hour's Maximum is its busiest minute's count, divided by 60 seconds; an hour's read and write maxima are added (an upper bound when they fell in different minutes); an hour whose datapoints are not one-minute counts (more than 60 samples, or no Maximum) counts its whole Sum as one minute",
      "peak_datapoints_bounded_by_sum": 0})"));
}

// A low mean can hide a nightly burst: gp3 is provisioned for the peak hour (operations and bytes),
// priced at that configuration, and not proposed when gp3 cannot carry the peak or costs no less.
TEST(WrongTypeEBSVolume, TheProposalCoversThePeak) {
  constexpr double MiB = 1048576.0;
  struct Case {
    std::string name;
    Json volume;
    Ops ops;
    bool reported;
    long long iops = 3000, throughput = 125;
    std::optional<double> waste = std::nullopt;
  };
  // 23 quiet hours and one burst: the mean stays far below the 100-IOPS threshold only for small bursts,
  // so the threshold is raised to judge the mean apart from the peak.
  auto burst = [](double quiet, double peak) {
    std::vector<double> hours(24, quiet);
    hours[3] = peak;
    return hours;
  };
  const Case cases[] = {
      // 12.50 + 10,000 x 0.065 = 662.50 against 8.00 + 6,000 x 0.005 = 38.00
      {"nightly burst to 9,000 IOPS", volume("vol-1", "io1", 100, nullptr, 10000),
       {burst(1, 6000), burst(1, 3000)}, true, 9000, 125, 624.5},
      {"a burst above 16,000 IOPS", volume("vol-1", "io1", 100, nullptr, 20000),
       {burst(1, 10000), burst(1, 7000)}, false},
      // 600 MiB/s needs 475 MiB/s above the included 125 (19.00) and at least 2,400 IOPS (3,000 included)
      {"a burst to 600 MiB/s", volume("vol-1", "io1", 100, nullptr, 3000),
       {burst(1, 100), burst(1, 100), false, burst(0, 400 * MiB), burst(0, 200 * MiB)}, true, 3000, 600, 180.5},
      // 900 MiB/s needs 3,600 IOPS (0.25 MiB/s per IOPS): 8.00 + 600 x 0.005 + 775 x 0.04 = 42.00
      {"a burst to 900 MiB/s", volume("vol-1", "io1", 100, nullptr, 3000),
       {burst(1, 100), burst(1, 100), false, burst(0, 900 * MiB), burst(0, 0)}, true, 3600, 900, 165.5},
      {"a burst above 1,000 MiB/s", volume("vol-1", "io1", 100, nullptr, 3000),
       {burst(1, 100), burst(1, 100), false, burst(0, 800 * MiB), burst(0, 300 * MiB)}, false},
      // 8 GiB of gp3 holds at most 4,000 IOPS
      {"more IOPS than the size allows", volume("vol-1", "io1", 8, nullptr, 5000),
       {burst(1, 2500), burst(1, 2500)}, false},
      // the same operations in different hours are no peak
      {"bursts of reads and writes in different hours", volume("vol-1", "io1", 100, nullptr, 3000),
       {burst(1, 2000), [] { std::vector<double> h(24, 1); h[15] = 2000; return h; }()}, true, 3000, 125, 199.5},
      // 1.25 + 100 x 0.065 = 7.75 (io1) against 0.80 + 275 x 0.04 = 11.80 (gp3 at 400 MiB/s)
      {"gp3 for the peak costs more", volume("vol-1", "io1", 10, nullptr, 100),
       {burst(1, 50), burst(1, 50), false, burst(0, 300 * MiB), burst(0, 100 * MiB)}, false},
  };
  const CostEstimator estimator(0.0, list_prices());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto findings = run(account_with({c.volume}, {{"vol-1", c.ops}}),
                        {.cost_estimator = &estimator, .thresholds = {{"AWS-EBS-002", {{"io_threshold", 1000}}}}});
    ASSERT_EQ(findings.size(), c.reported ? 1u : 0u);
    if (!c.reported) continue;
    const Finding& f = findings[0];
    EXPECT_EQ(f.evidence["recommended_iops"], c.iops);
    EXPECT_EQ(f.evidence["recommended_throughput_mibps"], c.throughput);
    EXPECT_EQ(f.estimated_monthly_waste_usd, c.waste);
    const Remediation r = WrongTypeEBSVolume().generate_remediation(f);
    EXPECT_NE(r.cli_script->find("--iops " + std::to_string(c.iops) + " --throughput " +
                                 std::to_string(c.throughput)),
              std::string::npos);
  }

  // gp2 between 171 and 250 GiB: gp3 keeping its 250 MiB/s costs more than gp2 at list price.
  //   200 GiB: 20.00 (gp2) against 16.00 + 125 x 0.04 = 21.00 (gp3): no finding, no unknown amount.
  //   300 GiB: 30.00 against 24.00 + 5.00 = 29.00: a saving of 1.00.
  auto gp2 = run(account_with({volume("vol-200", "gp2", 200), volume("vol-300", "gp2", 300)}),
                 {.cost_estimator = &estimator});
  ASSERT_EQ(gp2.size(), 1u);
  EXPECT_EQ(gp2[0].resource_id, "vol-300");
  EXPECT_EQ(gp2[0].estimated_monthly_waste_usd, 1.0);
}

// The peak is the busiest minute, not the busiest hour: a nightly ten-minute burst at 10,500 IOPS in an
// otherwise quiet day averages about 75 IOPS (under the bar of 100) and 1,752 IOPS over its hour, and
// gp3 at 3,000 IOPS would run the job at a third of its speed.
TEST(WrongTypeEBSVolume, TheBusiestMinuteIsThePeak) {
  constexpr double MiB = 1048576.0;
  // 24 hours at `quiet` per second but for hour 3 at `hour`.
  auto day = [](double quiet, double hour) {
    std::vector<double> hours(24, quiet);
    hours[3] = hour;
    return hours;
  };
  // The mean of an hour holding ten minutes at `rate` and fifty at 1 per second.
  auto ten_minutes = [](double rate) { return (10 * rate + 50) / 60; };
  struct Case {
    std::string name;
    Ops ops;
    bool reported;
    double peak_iops = 0, peak_mibps = 0;
    long long iops = 3000, throughput = 125;
    std::optional<double> waste = std::nullopt;
    long long bounded_by_sum = 0;
    double threshold = 100;
  };
  const Case cases[] = {
      // 37.50 + 12,000 x 0.065 = 817.50 (io1) against 24.00 + 7,500 x 0.005 = 61.50 (gp3 at 10,500 IOPS)
      {"ten minutes at 10,500 IOPS in a quiet night",
       {day(1, ten_minutes(8000)), day(1, ten_minutes(2500)), false, {}, {},
        {{"VolumeReadOps", {{3, 8000}}}, {"VolumeWriteOps", {{3, 2500}}}}},
       true, 10500, 0, 10500, 125, 756.0},
      {"a minute above 16,000 IOPS",
       {day(1, ten_minutes(14000)), day(1, ten_minutes(3000)), false, {}, {},
        {{"VolumeReadOps", {{3, 14000}}}, {"VolumeWriteOps", {{3, 3000}}}}},
       false, 0, 0, 0, 0, std::nullopt, 0, 1000},
      // The busiest read minute and the busiest write minute of an hour are added, even if they differ.
      // 817.50 against 24.00 + 4,000 x 0.005 = 44.00
      {"an hour's read and write peaks add up",
       {day(1, ten_minutes(5000)), day(1, ten_minutes(2000)), false, {}, {},
        {{"VolumeReadOps", {{3, 5000}}}, {"VolumeWriteOps", {{3, 2000}}}}},
       true, 7000, 0, 7000, 125, 773.5},
      // 817.50 against 24.00 + 575 x 0.04 = 47.00 (gp3 at 700 MiB/s)
      {"a minute at 700 MiB/s",
       {day(1, 1), day(1, 1), false, day(0, 50 * MiB), {}, {{"VolumeReadBytes", {{3, 700 * MiB}}}}},
       true, 2, 700, 3000, 700, 770.5},
      // Datapoints that are not one-minute counts bound a minute by the whole hour: the burst's hour
      // could have run in one minute, which gp3 cannot carry...
      {"one sample per operation: a burst hour",
       {day(1, ten_minutes(8000)), day(1, ten_minutes(2500)), false, {}, {}, {}, true},
       false},
      // ...while a quiet volume's hours (3,600 operations each way) stay within gp3's included 3,000 IOPS.
      {"one sample per operation: quiet hours", {day(1, 1), day(1, 1), false, {}, {}, {}, true},
       true, 120, 0, 3000, 125, 793.5, 48},
      {"no Maximum", {day(1, 1), day(1, 1), false, {}, {}, {}, false, true}, true, 120, 0, 3000, 125, 793.5, 48},
  };
  const CostEstimator estimator(0.0, list_prices());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto findings = run(account_with({volume("vol-1", "io1", 300, nullptr, 12000)}, {{"vol-1", c.ops}}),
                        {.cost_estimator = &estimator,
                         .thresholds = {{"AWS-EBS-002", {{"io_threshold", c.threshold}}}}});
    ASSERT_EQ(findings.size(), c.reported ? 1u : 0u);
    if (!c.reported) continue;
    const Json& ev = findings[0].evidence;
    EXPECT_LT(ev["total_avg_iops"].get<double>(), 100.0);
    EXPECT_EQ(ev["peak_iops"], c.peak_iops);
    EXPECT_EQ(ev["peak_throughput_mibps"], c.peak_mibps);
    EXPECT_EQ(ev["recommended_iops"], c.iops);
    EXPECT_EQ(ev["recommended_throughput_mibps"], c.throughput);
    EXPECT_EQ(ev["peak_datapoints_bounded_by_sum"], c.bounded_by_sum);
    EXPECT_EQ(findings[0].estimated_monthly_waste_usd, c.waste);
    const Remediation r = WrongTypeEBSVolume().generate_remediation(findings[0]);
    EXPECT_NE(r.cli_script->find("--iops " + std::to_string(c.iops) + " --throughput " +
                                 std::to_string(c.throughput)),
              std::string::npos);
  }
}

TEST(WrongTypeEBSVolume, Gp3KeepsWhatTheGp2VolumeDelivers) {
  // gp2: 3 IOPS per GiB (100 to 16,000), 250 MiB/s above 170 GiB; gp3 starts at 3,000 IOPS and 125 MiB/s.
  struct Case {
    long long size, baseline, iops, throughput;
  };
  for (const auto& c : {Case{1, 100, 3000, 125}, Case{100, 300, 3000, 125}, Case{170, 510, 3000, 125},
                        Case{171, 513, 3000, 250}, Case{1000, 3000, 3000, 250}, Case{2000, 6000, 6000, 250},
                        Case{5334, 16000, 16000, 250}, Case{16384, 16000, 16000, 250}}) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(gp2_baseline_iops(c.size), c.baseline);
    EXPECT_EQ(gp3_iops_for_gp2(c.size), c.iops);
    EXPECT_EQ(gp3_throughput_for_gp2(c.size), c.throughput);
  }
}

TEST(WrongTypeEBSVolume, ProvisionedIopsAgainstTheThreshold) {
  struct Case {
    std::string name;
    Ops ops;
    std::optional<double> threshold;
    bool reported;
    Json read_avg = nullptr;
    std::string reason_total = "";
  };
  const Case cases[] = {
      {"no datapoints at all", {}, {}, false},
      {"99.9 in all is under 100", {{49.9}, {50}}, {}, true, 49.9, "100"},
      {"exactly 100 is not", {{50}, {50}}, {}, false},
      {"writes alone are judged", {{}, {30.5}}, {}, true, nullptr, "30"},
      {"12.6 shows as 13", {{6.3}, {6.3}}, {}, true, 6.3, "13"},
      {"a raised threshold", {{200}, {100}}, 500, true, 200.0, "300"},
      {"a fractional threshold is cut", {{50}, {50}}, 100.9, false},
      {"a threshold of 0 reports nothing", {{0}, {0}}, 0, false},
      // A per-sample Average of 60 operations a minute is 1 IOPS, not 60: such a volume is quiet.
      {"one IOPS is well under 100", {{1}, {0}}, {}, true, 1.0, "1"},
      // A failed read is not a quiet volume, even when the other read succeeded.
      {"a failed read", {{}, {1}, true}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = account_with({volume("vol-1", "io2")}, {{"vol-1", c.ops}});
    ScanOptions options;
    if (c.threshold)
      options.thresholds = {{"AWS-EBS-002", {{"io_threshold", *c.threshold}}},
                            {"AWS-X-001", {{"io_threshold", 1}}}};
    auto findings = run(aws, options);
    ASSERT_EQ(findings.size(), c.reported ? 1u : 0u);
    if (!c.reported) continue;
    const Json& ev = findings[0].evidence;
    EXPECT_EQ(ev["avg_read_ops"], c.read_avg);
    EXPECT_EQ(ev["iops_basis"].get<std::string>().rfind("operations per second", 0), 0u);
    const long long threshold = c.threshold ? static_cast<long long>(*c.threshold) : 100;
    EXPECT_EQ(ev["io_threshold"], threshold);
    EXPECT_EQ(ev["reason"], "Provisioned IOPS volume averaging " + c.reason_total + " IOPS (threshold: " +
                                std::to_string(threshold) + ") — gp3 provides 3000 baseline free");
  }
}

TEST(WrongTypeEBSVolume, ThresholdsBelowZeroAreRefused) {
  ScanOptions options;
  options.thresholds = {{"AWS-EBS-002", {{"io_threshold", -5}}}};
  EXPECT_THROW(run(account_with({volume("vol-1", "io1")}), options), std::invalid_argument);
}

TEST(WrongTypeEBSVolume, ReadsFourteenDaysOfHourlyStatistics) {
  auto aws = account_with({volume("vol-1", "io1")}, {{"vol-1", {{1}, {1}}}});
  run(aws);
  auto calls = aws->calls("cloudwatch", "GetMetricStatistics");
  // Operations for the mean and the peak IOPS, bytes for the peak throughput (a quiet volume only).
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].params["Namespace"], "AWS/EBS");
  EXPECT_EQ(calls[0].params["MetricName"], "VolumeReadOps");
  EXPECT_EQ(calls[1].params["MetricName"], "VolumeWriteOps");
  EXPECT_EQ(calls[2].params["MetricName"], "VolumeReadBytes");
  EXPECT_EQ(calls[3].params["MetricName"], "VolumeWriteBytes");
  // The busiest minute comes in the same request as the hour's Sum.
  for (const auto& call : calls) EXPECT_EQ(call.params["Statistics"], Json({"Sum", "Maximum", "SampleCount"}));
  EXPECT_EQ(calls[0].params["Period"], 3600);
  EXPECT_EQ(calls[0].params["Dimensions"], Json::parse(R"([{"Name": "VolumeId", "Value": "vol-1"}])"));
  EXPECT_EQ(Timestamp::parse_iso(calls[0].params["StartTime"]), scan_time().plus_days(-14));
  EXPECT_EQ(Timestamp::parse_iso(calls[0].params["EndTime"]), scan_time());
}

TEST(WrongTypeEBSVolume, SavingAgainstGp3) {
  struct Case {
    std::string name;
    std::string type;
    double current, gp3;
    std::optional<double> waste;
  };
  const Case cases[] = {
      {"gp2 dearer than gp3", "gp2", 0.10, 0.08, 2.0},
      {"gp2 as cheap as gp3: no negative or zero saving", "gp2", 0.08, 0.08, std::nullopt},
      {"gp2 cheaper than gp3", "gp2", 0.08, 0.09, std::nullopt},
  };
  {
    // Without a gp3 price in the region the saving is unknown, and the evidence says why.
    const CostEstimator estimator(0.0, snapshot_of({{"ec2_volume", {{"gp2", {{"us-east-1", 0.1}}}}}}));
    auto findings =
        run(account_with({volume("vol-1", "gp2")}, {{"vol-1", {{0}, {0}}}}), {.cost_estimator = &estimator});
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_FALSE(findings[0].estimated_monthly_waste_usd);
    EXPECT_EQ(findings[0].evidence["price_source"], "unpriced");
    EXPECT_EQ(findings[0].evidence["price_note"],
              "No pricing-snapshot price for ec2_volume gp3 in us-east-1");
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CostEstimator estimator(10.0, volume_prices(c.type == "gp2" ? c.current : 0.1, c.gp3, c.current));
    auto findings =
        run(account_with({volume("vol-1", c.type)}, {{"vol-1", {{0}, {0}}}}), {.cost_estimator = &estimator});
    // A gp3 that costs no less is no proposal: no finding, never an unknown amount in its place.
    ASSERT_EQ(findings.size(), c.waste ? 1u : 0u);
    if (!c.waste) continue;
    EXPECT_EQ(findings[0].estimated_monthly_waste_usd, c.waste);
    EXPECT_EQ(findings[0].adjusted_monthly_waste_usd,
              c.waste ? std::optional<double>(estimator.apply_discount(*c.waste)) : std::nullopt);
    EXPECT_FALSE(findings[0].evidence.contains("price_source"));  // both prices came from the snapshot
  }
}

TEST(WrongTypeEBSVolume, TheWholeBillOfEachSide) {
  // io volumes pay for their provisioned IOPS (most of the bill); gp3 pays for what it sets above
  // 3,000 IOPS and 125 MiB/s.
  struct Case {
    std::string name;
    Json volume;
    std::optional<double> waste;
  };
  const Case cases[] = {
      // 10.00 (gp2) - 8.00 (gp3 at 3,000 IOPS and 125 MiB/s)
      {"small gp2", volume("vol-1", "gp2", 100), 2.0},
      // 200.00 - (160.00 + 3,000 extra IOPS x 0.005 + 125 extra MiB/s x 0.04)
      {"large gp2 keeps 6,000 IOPS and 250 MiB/s", volume("vol-1", "gp2", 2000), 20.0},
      // 12.50 + 3,000 x 0.065 = 207.50, against 8.00
      {"io1 at 3,000 IOPS", volume("vol-1", "io1", 100, nullptr, 3000), 199.5},
      // 12.50 + 32,000 x 0.065 + 8,000 x 0.0455 = 2,456.50, against 8.00
      {"io2 in two tiers", volume("vol-1", "io2", 100, nullptr, 40000), 2448.5},
      // 12.50 + 32,000 x 0.065 + 32,000 x 0.0455 + 6,000 x 0.03185 = 3,739.60, against 8.00
      {"io2 in three tiers", volume("vol-1", "io2", 100, nullptr, 70000), 3731.6},
      // Without its provisioned IOPS the io1 bill is unknown: no amount.
      {"io1 without Iops", volume("vol-1", "io1", 100), std::nullopt},
  };
  const CostEstimator estimator(0.0, list_prices());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto findings = run(account_with({c.volume}, {{"vol-1", {{1}, {1}}}}), {.cost_estimator = &estimator});
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].estimated_monthly_waste_usd, c.waste);
    EXPECT_EQ(findings[0].evidence.contains("price_source"), !c.waste);
  }

  // A snapshot without performance prices: the built-in us-east-1 figures stand in, and say so.
  const CostEstimator storage_only(0.0, volume_prices(0.1, 0.08, 0.125));
  auto findings = run(account_with({volume("vol-1", "io1", 100, nullptr, 3000)}, {{"vol-1", {{1}, {1}}}}),
                      {.cost_estimator = &storage_only});
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].estimated_monthly_waste_usd, 199.5);
  EXPECT_EQ(findings[0].evidence["price_source"], "fallback");
  EXPECT_EQ(findings[0].evidence["price_note"],
            "No pricing-snapshot price for ebs_performance io1_iops_month in us-east-1: priced at the built-in "
            "us-east-1 price of $0.065/IOPS-month");

  // gp3 holds at most 16 TiB: a larger io2 volume has nowhere to go.
  EXPECT_TRUE(run(account_with({volume("vol-big", "io2", 20000, nullptr, 1000)}, {{"vol-big", {{1}, {1}}}}),
                  {.cost_estimator = &estimator})
                  .empty());
}

TEST(WrongTypeEBSVolume, UnreadableMetricsAreRecorded) {
  auto aws = account_with({volume("vol-1", "io1"), volume("vol-2", "gp2")}, {{"vol-1", {{}, {1}, true}}});
  auto run = drossmark::testing::scan_recording_lookups(WrongTypeEBSVolume(), *aws->session(), "us-east-1");
  ASSERT_EQ(run.findings.size(), 1u);
  EXPECT_EQ(run.findings[0].resource_id, "vol-2");
  ASSERT_EQ(run.lookups.size(), 1u);
  EXPECT_EQ(run.lookups[0].operation, "cloudwatch:GetMetricStatistics AWS/EBS/VolumeReadOps");
  EXPECT_EQ(run.lookups[0].error_code, "Throttling");
  EXPECT_EQ(run.lookups[0].unjudged, 1);
}

TEST(WrongTypeEBSVolume, ExemptionsAndOwnership) {
  const exemptions::label_waiver::ExemptionChecker checker;
  auto tag = [](const std::string& k, const std::string& v) {
    return Json::array({{{"Key", k}, {"Value", v}}});
  };
  auto aws = account_with({volume("vol-exempt", "gp2", 10, tag("drossmark:exempt", "2026-01-01")),
                           volume("vol-parked", "gp2", 10, tag("drossmark:parked", "true")),
                           volume("vol-team", "gp2", 10, tag("team", "")),
                           volume("vol-upper", "gp2", 10, tag("OWNER", "x"))});
  auto findings = run(aws, {.exemption_checker = &checker});
  EXPECT_FALSE(finding_for(findings, "vol-exempt"));
  ASSERT_TRUE(finding_for(findings, "vol-parked"));  // parking is not this rule's business
  EXPECT_EQ(finding_for(findings, "vol-team")->ownership_signal, OwnershipSignal::OWNED);
  EXPECT_EQ(finding_for(findings, "vol-upper")->ownership_signal, OwnershipSignal::UNOWNED);
  EXPECT_EQ(finding_for(findings, "vol-team")->tags.at("team"), "");
  // Without a checker nothing is exempt.
  EXPECT_EQ(run(aws).size(), 4u);
}

TEST(WrongTypeEBSVolume, FailuresLeaveTheScan) {
  auto aws = account_with({Json{{"VolumeType", "gp2"}}});
  // A malformed item is skipped (a failed look-up names it) while its neighbours are judged.
  EXPECT_TRUE(run(aws).empty());
  auto denied = fake_account();
  denied->fail("ec2", "DescribeVolumes", "UnauthorizedOperation", "no");
  EXPECT_THROW(run(denied), aws::ServiceError);
}

TEST(WrongTypeEBSVolumeRemediation, ExactTexts) {
  auto findings = run(account_with({volume("vol-0abc", "gp2")}));
  Remediation r = WrongTypeEBSVolume().generate_remediation(findings.at(0));
  const std::string guard = *kit::account_guard(drossmark::testing::TEST_ACCOUNT, "us-east-1");
  EXPECT_EQ(*r.cli_script, R"(#!/bin/bash
# DrossMark — AWS-EBS-002: Migrate vol-0abc
# Current: gp2 -> Recommended: gp3
set -euo pipefail
)" + guard + R"(

STATUS=$(aws ec2 describe-volumes --volume-ids vol-0abc --region us-east-1 --query 'Volumes[0].State' --output text)
if [ "$STATUS" != "in-use" ]; then
  echo "Volume vol-0abc is $STATUS, not in-use. Aborting."
  exit 1
fi
# Owners keep a resource by its tags, and a tag may have been put on since the scan: stop while an
# exemption tag the scan did not see is there
OWN_TAGS=$(aws ec2 describe-tags --region us-east-1 --filters Name=resource-id,Values=vol-0abc --query 'Tags[].[Key,Value]' --output text)
KEEP_TAG=$(printf '%s\n' "$OWN_TAGS" | awk -F'\t' -v exempt='drossmark:exempt' -v seen='' 'function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s } { k = tolower(trim($1)); v = tolower(trim($2)) } k == exempt && trim($2) != "" && $2 != seen { print $1 "=" $2; exit }')
if [ -n "$KEEP_TAG" ]; then
  echo "Volume vol-0abc is kept by its tag $KEEP_TAG; nothing was changed." >&2
  exit 1
fi

read -p "Migrate vol-0abc from gp2 to gp3? Type YES: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then echo "Aborted."; exit 0; fi

aws ec2 modify-volume --volume-id vol-0abc --volume-type gp3 --iops 3000 --throughput 125 --region us-east-1
echo "Migration initiated for vol-0abc to gp3"
)");
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(*r.cli_script), "");
  EXPECT_EQ(drossmark::testing::shellcheck_findings(*r.cli_script), "");
  EXPECT_EQ(*r.terraform, R"(# DrossMark — AWS-EBS-002: vol-0abc
# Migrate from gp2 to gp3
# Update the type attribute in your Terraform config:
# resource "aws_ebs_volume" "..." {
#   type = "gp3"
#   iops = 3000
#   throughput = 125
# }
)");
  std::string guard_indented;
  for (const auto& line : kit::split(guard, '\n')) guard_indented += "        " + line + "\n";
  EXPECT_EQ(*r.openops, R"(name: migrate-volume-vol-0abc
steps:
  - notify:
      message: "gp2 volume vol-0abc — recommend gp3"
  - approve:
      timeout: 48h
  - execute:
      action: |
        set -euo pipefail
)" + guard_indented + R"(        STATUS=$(aws ec2 describe-volumes --volume-ids vol-0abc --region us-east-1 --query 'Volumes[0].State' --output text)
        if [ "$STATUS" != "in-use" ]; then
          echo "Volume vol-0abc is $STATUS, not in-use. Aborting."
          exit 1
        fi
        # Owners keep a resource by its tags, and a tag may have been put on since the scan: stop while an
        # exemption tag the scan did not see is there
        OWN_TAGS=$(aws ec2 describe-tags --region us-east-1 --filters Name=resource-id,Values=vol-0abc --query 'Tags[].[Key,Value]' --output text)
        KEEP_TAG=$(printf '%s\n' "$OWN_TAGS" | awk -F'\t' -v exempt='drossmark:exempt' -v seen='' 'function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s } { k = tolower(trim($1)); v = tolower(trim($2)) } k == exempt && trim($2) != "" && $2 != seen { print $1 "=" $2; exit }')
        if [ -n "$KEEP_TAG" ]; then
          echo "Volume vol-0abc is kept by its tag $KEEP_TAG; nothing was changed." >&2
          exit 1
        fi
        aws ec2 modify-volume --volume-id vol-0abc --volume-type gp3 --iops 3000 --throughput 125 --region us-east-1
)");
  EXPECT_EQ(r.preconditions, (std::vector<std::string>{
                                 "Volume is in in-use state", "No pending volume modification for vol-0abc",
                                 "Volume type migration is non-disruptive (online operation)"}));
  EXPECT_EQ(r.estimated_effort_minutes, 20);
  EXPECT_TRUE(r.reversible);
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_EQ(r.risk_summary, "No downtime — online volume modification");

  // Missing evidence keys fall back to "unknown" and "gp3" at gp3's own baseline.
  Finding bare = findings[0];
  bare.evidence = Json::object();
  const std::string bare_script = *WrongTypeEBSVolume().generate_remediation(bare).cli_script;
  EXPECT_NE(bare_script.find("# Current: unknown -> Recommended: gp3"), std::string::npos);
  EXPECT_NE(bare_script.find("--volume-type gp3 --iops 3000 --throughput 125 "), std::string::npos);
}

TEST(WrongTypeEBSVolumeRemediation, LargeGp2KeepsItsPerformanceAndOnlyItsAccountIsChanged) {
  auto findings = run(account_with({volume("vol-big", "gp2", 2000)}));
  const Remediation r = WrongTypeEBSVolume().generate_remediation(findings.at(0));
  EXPECT_NE(r.cli_script->find("aws ec2 modify-volume --volume-id vol-big --volume-type gp3 --iops 6000 "
                               "--throughput 250 --region us-east-1\n"),
            std::string::npos);
  const auto elsewhere = drossmark::testing::run_with_stub_aws(
      *r.cli_script, {{"sts get-caller-identity", {{"999999999999\n", 0}}}, {"ec2 describe-volumes", {{"in-use\n", 0}}}});
  EXPECT_EQ(elsewhere.status, 1);
  EXPECT_TRUE(elsewhere.calls_starting("ec2 modify-volume").empty());
  const auto here = drossmark::testing::run_with_stub_aws(
      *r.cli_script, {{"sts get-caller-identity", {{"111122223333\n", 0}}}, {"ec2 describe-volumes", {{"in-use\n", 0}}}});
  EXPECT_EQ(here.status, 0) << here.output;
  EXPECT_EQ(here.calls_starting("ec2 modify-volume"),
            std::vector<std::string>{
                "ec2 modify-volume --volume-id vol-big --volume-type gp3 --iops 6000 --throughput 250 --region us-east-1"});

  // Settings that are not whole numbers within gp3's limits never reach the command.
  for (const Json& bad : {Json("3000; rm -rf /"), Json(2999), Json(16001), Json(3000.5)}) {
    Finding f = findings[0];
    f.evidence["recommended_iops"] = bad;
    EXPECT_THROW(WrongTypeEBSVolume().generate_remediation(f), std::invalid_argument) << bad.dump();
  }
  // Without the finding's account, no command.
  Finding unknown = findings[0];
  unknown.account_id = "unknown";
  const Remediation advisory = WrongTypeEBSVolume().generate_remediation(unknown);
  EXPECT_FALSE(advisory.cli_script);
  EXPECT_EQ(advisory.openops->find("modify-volume"), std::string::npos);
}

TEST(WrongTypeEBSVolumeRemediation, NoCommandForAnIdentifierTheSanitiserChanged) {
  auto findings = run(account_with({volume("vol-1;rm -rf ~", "gp2")}));
  Remediation r = WrongTypeEBSVolume().generate_remediation(findings.at(0));
  EXPECT_FALSE(r.cli_script);
  EXPECT_FALSE(r.terraform);
  EXPECT_NE(r.openops->find("manual review required"), std::string::npos);
  EXPECT_EQ(r.openops->find(";"), std::string::npos);
}

}  // namespace
}  // namespace drossmark::rules::overprovisioned::mistyped_block_volume
