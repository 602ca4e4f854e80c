#include "drossmark/rules/overprovisioned/mistyped_block_volume.hpp"

#include <gtest/gtest.h>

#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/rules/kit.hpp"
#include "rules/rule_test_support.hpp"
#include "support/bash_check.hpp"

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

Json volume(const std::string& id, const std::string& type, int size = 100, const Json& tags = nullptr) {
  Json v = {{"VolumeId", id}, {"VolumeType", type}, {"Size", size}, {"State", "in-use"}};
  if (!tags.is_null()) v["Tags"] = tags;
  return v;
}

// Hourly "Average" read and write operations per volume; a volume missing from the map has no datapoints.
struct Ops {
  std::vector<double> reads, writes;
  bool read_fails = false;
};

std::shared_ptr<FakeAws> account_with(const std::vector<Json>& volumes, std::map<std::string, Ops> ops = {}) {
  auto aws = fake_account();
  aws->on("ec2", "DescribeVolumes", {{"Volumes", volumes}});
  aws->handle("cloudwatch", "GetMetricStatistics", [ops](const Json& params, const std::string&) {
    const std::string id = params.at("Dimensions").at(0).at("Value");
    const bool reads = params.at("MetricName") == "VolumeReadOps";
    Json points = Json::array();
    if (auto it = ops.find(id); it != ops.end()) {
      if (reads && it->second.read_fails) throw aws::ServiceError("Throttling", "slow down");
      for (double v : reads ? it->second.reads : it->second.writes)
        points.push_back({{"Timestamp", "2025-01-30T00:00:00+00:00"}, {"Average", v}, {"Maximum", v}});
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
  EXPECT_EQ(aws->calls("cloudwatch", "GetMetricStatistics").size(), 4u);

  const Finding& gp2 = findings[0];
  EXPECT_EQ(gp2.account_id, drossmark::testing::TEST_ACCOUNT);
  EXPECT_EQ(gp2.confidence, Confidence::HIGH);
  EXPECT_EQ(gp2.impact_reach, BlastRadiusLevel::LOW);
  EXPECT_EQ(gp2.scanned_at, scan_time().isoformat());
  EXPECT_FALSE(gp2.remediation);
  EXPECT_FALSE(gp2.estimated_monthly_waste_usd);  // no estimator
  EXPECT_EQ(gp2.evidence, Json::parse(R"({"volume_type": "gp2", "size_gb": 100, "recommended_type": "gp3",
      "reason": "gp3 is always cheaper than gp2 at same size and provides better baseline performance",
      "impact_reach_reason": "Volume type change has no downstream dependencies",
      "cost_estimate_quality": "approximate"})"));

  const Finding& io1 = findings[1];
  EXPECT_EQ(io1.confidence, Confidence::MEDIUM);
  EXPECT_EQ(io1.evidence, Json::parse(R"({"volume_type": "io1", "size_gb": 100, "avg_read_ops": 15.0,
      "avg_write_ops": 4.0, "total_avg_iops": 19.0, "recommended_type": "gp3",
      "reason": "Provisioned IOPS volume averaging 19 IOPS (threshold: 100) — gp3 provides 3000 baseline free",
      "lookback_days": 14, "io_threshold": 100,
      "impact_reach_reason": "Volume type change has no downstream dependencies",
      "cost_estimate_quality": "approximate"})"));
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
    const long long threshold = c.threshold ? static_cast<long long>(*c.threshold) : 100;
    EXPECT_EQ(ev["io_threshold"], threshold);
    EXPECT_EQ(ev["reason"], "Provisioned IOPS volume averaging " + c.reason_total + " IOPS (threshold: " +
                                std::to_string(threshold) + ") — gp3 provides 3000 baseline free");
  }
}

TEST(WrongTypeEBSVolume, ReadsFourteenDaysOfHourlyAverages) {
  auto aws = account_with({volume("vol-1", "io1")}, {{"vol-1", {{1}, {1}}}});
  run(aws);
  auto calls = aws->calls("cloudwatch", "GetMetricStatistics");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].params["Namespace"], "AWS/EBS");
  EXPECT_EQ(calls[0].params["MetricName"], "VolumeReadOps");
  EXPECT_EQ(calls[1].params["MetricName"], "VolumeWriteOps");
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
      {"io1 dearer than gp3", "io1", 0.5, 0.08, 42.0},
      {"io1 as cheap as gp3", "io1", 0.08, 0.08, std::nullopt},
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
    ASSERT_EQ(findings.size(), 1u);  // the volume is reported whatever the prices
    EXPECT_EQ(findings[0].estimated_monthly_waste_usd, c.waste);
    EXPECT_EQ(findings[0].adjusted_monthly_waste_usd,
              c.waste ? std::optional<double>(estimator.apply_discount(*c.waste)) : std::nullopt);
    EXPECT_FALSE(findings[0].evidence.contains("price_source"));  // both prices came from the snapshot
  }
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
  EXPECT_THROW(run(aws), kit::MissingField);
  auto denied = fake_account();
  denied->fail("ec2", "DescribeVolumes", "UnauthorizedOperation", "no");
  EXPECT_THROW(run(denied), aws::ServiceError);
}

TEST(WrongTypeEBSVolumeRemediation, ExactTexts) {
  auto findings = run(account_with({volume("vol-0abc", "gp2")}));
  Remediation r = WrongTypeEBSVolume().generate_remediation(findings.at(0));
  EXPECT_EQ(*r.cli_script, R"(#!/bin/bash
# DrossMark — AWS-EBS-002: Migrate vol-0abc
# Current: gp2 -> Recommended: gp3
set -euo pipefail

STATUS=$(aws ec2 describe-volumes --volume-ids vol-0abc --region us-east-1 --query 'Volumes[0].State' --output text)
if [ "$STATUS" != "in-use" ]; then
  echo "Volume vol-0abc is $STATUS, not in-use. Aborting."
  exit 1
fi

read -p "Migrate vol-0abc from gp2 to gp3? Type YES: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then echo "Aborted."; exit 0; fi

aws ec2 modify-volume --volume-id vol-0abc --volume-type gp3 --region us-east-1
echo "Migration initiated for vol-0abc to gp3"
)");
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(*r.cli_script), "");
  EXPECT_EQ(*r.terraform, R"(# DrossMark — AWS-EBS-002: vol-0abc
# Migrate from gp2 to gp3
# Update the type attribute in your Terraform config:
# resource "aws_ebs_volume" "..." {
#   type = "gp3"
# }
)");
  EXPECT_EQ(*r.openops, R"(name: migrate-volume-vol-0abc
steps:
  - notify:
      message: "gp2 volume vol-0abc — recommend gp3"
  - approve:
      timeout: 48h
  - execute:
      action: aws ec2 modify-volume --volume-id vol-0abc --volume-type gp3 --region us-east-1
)");
  EXPECT_EQ(r.preconditions, (std::vector<std::string>{
                                 "Volume is in in-use state", "No pending volume modification for vol-0abc",
                                 "Volume type migration is non-disruptive (online operation)"}));
  EXPECT_EQ(r.estimated_effort_minutes, 20);
  EXPECT_TRUE(r.reversible);
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_EQ(r.risk_summary, "No downtime — online volume modification");

  // Missing evidence keys fall back to "unknown" and "gp3".
  Finding bare = findings[0];
  bare.evidence = Json::object();
  EXPECT_NE(WrongTypeEBSVolume().generate_remediation(bare).cli_script->find(
                "# Current: unknown -> Recommended: gp3"),
            std::string::npos);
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
