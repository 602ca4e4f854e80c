#include "drossmark/rules/schedule_blindness/schedule_blind_instance.hpp"

#include <gtest/gtest.h>

#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/rules/kit.hpp"
#include "rules/rule_test_support.hpp"
#include "support/bash_check.hpp"

namespace drossmark::rules::schedule_blindness::schedule_blind_instance {
namespace {
using drossmark::testing::fake_account;
using drossmark::testing::FakeAws;
using drossmark::testing::scan_time;

Json instance(const std::string& id, const Json& extra = Json::object()) {
  Json i = {{"InstanceId", id}, {"InstanceType", "m5.large"}, {"State", {{"Name", "running"}}}};
  i.update(extra);
  return i;
}

// Hourly CPU averages: `business` on Monday 2025-01-27 10:00 UTC, `off` on the same day at 22:00.
struct Cpu {
  std::vector<double> business;
  std::vector<double> off;
};

std::shared_ptr<FakeAws> account_with(const std::vector<Json>& instances, const Cpu& cpu,
                                      bool cpu_fails = false) {
  auto aws = fake_account();
  aws->pages("ec2", "DescribeInstances", {{{"Reservations", {{{"Instances", instances}}}}}});
  aws->handle("cloudwatch", "GetMetricStatistics", [cpu, cpu_fails](const Json&, const std::string&) -> Json {
    if (cpu_fails) throw aws::ServiceError("Throttling", "Rate exceeded", 400, "GetMetricStatistics");
    Json points = Json::array();
    int h = 0;
    for (double v : cpu.business)
      points.push_back(
          {{"Timestamp", Timestamp::utc(2025, 1, 27, 10, h++ % 60).isoformat()}, {"Average", v}});
    for (double v : cpu.off)
      points.push_back(
          {{"Timestamp", Timestamp::utc(2025, 1, 27, 22, h++ % 60).isoformat()}, {"Average", v}});
    return {{"Datapoints", points}};
  });
  return aws;
}

std::vector<Finding> run(const std::shared_ptr<FakeAws>& aws, ScanOptions options = {}) {
  options.scan_time = scan_time();
  return ScheduleBlindEC2Instance().scan(*aws->session(), "us-east-1", "tenant-1", std::move(options));
}

TEST(ScheduleBlindEC2Instance, BusinessHoursBoundaries) {
  struct Case {
    Timestamp at;
    bool business;
  };
  const Case cases[] = {
      {Timestamp::utc(2025, 1, 27, 8, 0), true},    // Monday 08:00
      {Timestamp::utc(2025, 1, 31, 19, 59), true},  // Friday 19:59
      {Timestamp::utc(2025, 1, 31, 20, 0), false},  // Friday 20:00
      {Timestamp::utc(2025, 1, 27, 7, 59), false},  // Monday 07:59
      {Timestamp::utc(2025, 2, 1, 12, 0), false},   // Saturday noon
      {Timestamp::utc(2025, 2, 2, 12, 0), false},   // Sunday noon
  };
  for (const auto& c : cases) EXPECT_EQ(is_business_hours(c.at), c.business) << c.at.isoformat();
}

TEST(ScheduleBlindEC2Instance, CpuThresholds) {
  struct Case {
    std::string name;
    Cpu cpu;
    bool reported;
  };
  const Case cases[] = {
      {"office-hours pattern", {{40, 60}, {1, 2}}, true},
      {"off-hours mean exactly 5.0", {{50}, {5.0}}, false},
      {"off-hours mean 4.9", {{50}, {4.9}}, true},
      {"business mean exactly 15.0", {{15.0}, {0}}, false},
      {"business mean 15.1", {{15.1}, {0}}, true},
      {"only business-hours datapoints", {{50, 60}, {}}, false},
      {"only off-hours datapoints", {{}, {1}}, false},
      {"no datapoints", {{}, {}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(account_with({instance("i-1")}, c.cpu)).size(), c.reported ? 1u : 0u);
  }
  // A failed read is no evidence of a pattern.
  EXPECT_TRUE(run(account_with({instance("i-1")}, {{50}, {0}}, true)).empty());
}

TEST(ScheduleBlindEC2Instance, ScheduleTagsAndExemptionsCostNoMetricRead) {
  const exemptions::label_waiver::ExemptionChecker checker;
  auto tagged = [](const std::string& key) { return Json{{"Tags", {{{"Key", key}, {"Value", ""}}}}}; };
  struct Case {
    std::string name;
    Json extra;
    bool reported;
  };
  const Case cases[] = {
      {"Schedule", tagged("Schedule"), false},
      {"AUTO:STOP", tagged("AUTO:STOP"), false},
      {"aws:autoscaling:groupName", tagged("aws:autoscaling:groupName"), false},
      {"drossmark:schedule", tagged("drossmark:schedule"), false},
      {"a key that only contains one", tagged("schedule-name"), true},
      {"exempt until later", {{"Tags", {{{"Key", "drossmark:exempt"}, {"Value", "2099-01-01"}}}}}, false},
      {"an expired exemption", {{"Tags", {{{"Key", "drossmark:exempt"}, {"Value", "2020-01-01"}}}}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = account_with({instance("i-1", c.extra)}, {{50}, {1}});
    EXPECT_EQ(run(aws, ScanOptions{.exemption_checker = &checker}).size(), c.reported ? 1u : 0u);
    EXPECT_EQ(aws->calls("cloudwatch", "GetMetricStatistics").size(), c.reported ? 1u : 0u);
  }
}

TEST(ScheduleBlindEC2Instance, FindingSavingAndSignals) {
  struct Case {
    std::string type;
    double price;
    double saving;
  };
  const Case cases[] = {{"m5.large", 0.096, 48.05}, {"x9.unheard-of", 0.1, 50.06}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto aws = account_with({instance("i-1", {{"InstanceType", c.type}})}, {{40, 60, 50}, {0, 1.5}});
    auto findings = run(aws, ScanOptions{.account_id = "111122223333"});
    ASSERT_EQ(findings.size(), 1u);
    const Finding& f = findings[0];
    EXPECT_EQ(f.rule_id, "AWS-EC2-003");
    EXPECT_EQ(f.account_id, "111122223333");
    EXPECT_EQ(f.estimated_monthly_waste_usd, c.saving);
    EXPECT_EQ(f.evidence["current_hourly_price_usd"], c.price);
    EXPECT_EQ(f.impact_reach, kit::BlastRadiusLevel::MEDIUM);
    EXPECT_EQ(f.ownership_signal, kit::OwnershipSignal::UNKNOWN);
    Json expected = {{"instance_type", c.type},
                     {"avg_business_cpu_pct", 50.0},
                     {"avg_offhours_cpu_pct", 0.8},
                     {"business_hours_definition", "Mon-Fri 08:00-20:00 UTC"},
                     {"off_hours_pct", 76.2},
                     {"lookback_days", 14},
                     {"has_schedule_tags", false},
                     {"current_hourly_price_usd", c.price},
                     {"impact_reach_reason", "Scheduling change requires coordination with workload owners"},
                     {"cost_estimate_quality", "approximate"}};
    // A type with no price anywhere is priced at the rule's default, and the finding says so.
    if (c.type == "x9.unheard-of") {
      expected["price_source"] = "fallback";
      expected["price_note"] =
          "No pricing-snapshot price for ec2_instance x9.unheard-of in us-east-1, nor a built-in us-east-1 "
          "price: priced at the rule's default of $0.10/hr";
    }
    EXPECT_EQ(f.evidence, expected);
  }
  auto aws = account_with({instance("i-1")}, {{50}, {1}});
  run(aws);
  const auto calls = aws->calls("cloudwatch", "GetMetricStatistics");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].params["Statistics"], Json({"Average"}));
  EXPECT_EQ(calls[0].params["Period"], 3600);
  EXPECT_EQ(calls[0].params["Dimensions"], Json::parse(R"([{"Name":"InstanceId","Value":"i-1"}])"));
  EXPECT_EQ(aws->calls("ec2", "DescribeInstances")[0].params,
            Json::parse(R"({"Filters":[{"Name":"instance-state-name","Values":["running"]}]})"));
}

TEST(ScheduleBlindEC2InstanceRemediation, ExactTexts) {
  auto findings = run(account_with({instance("i-0abc")}, {{20.04}, {3.36}}));
  ASSERT_EQ(findings.size(), 1u);
  const Remediation& r = *findings[0].remediation;
  ASSERT_TRUE(r.cli_script);
  EXPECT_EQ(*r.cli_script,
            core::detector_core::PROPOSAL_HEADER_BASH +
                "aws ec2 create-tags --resources i-0abc --tags Key=Schedule,Value=office-hours");
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(*r.cli_script), "");
  EXPECT_EQ(*r.terraform, core::detector_core::PROPOSAL_HEADER_TF +
                              "# Add schedule tag to instance i-0abc\n"
                              "resource \"aws_ec2_tag\" \"schedule\" {\n"
                              "  resource_id = \"i-0abc\"\n"
                              "  key         = \"Schedule\"\n"
                              "  value       = \"office-hours\"\n"
                              "}\n");
  EXPECT_EQ(
      *r.openops,
      "# Schedule-Blind Instance Alert\n# Instance: i-0abc\n# Off-hours CPU: 3.4%\n# Business CPU: 20.0%\n"
      "# Action: Configure Instance Scheduler or add schedule tags\n");
  EXPECT_EQ(r.rollback_steps, std::vector<std::string>{"Remove the Schedule tag from the instance"});
  EXPECT_EQ(r.risk_summary, "None — tagging is non-destructive");

  // An id the sanitiser had to change names another instance: no command is proposed for it.
  Finding odd{.resource_id = "i-0abc;reboot", .rule_id = "AWS-EC2-003"};
  const Remediation withheld = ScheduleBlindEC2Instance().generate_remediation(odd);
  EXPECT_FALSE(withheld.cli_script);
  EXPECT_FALSE(withheld.terraform);
}

}  // namespace
}  // namespace drossmark::rules::schedule_blindness::schedule_blind_instance
