#include "drossmark/rules/schedule_blindness/schedule_blind_warehouse.hpp"

#include <gtest/gtest.h>

#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/util/log.hpp"
#include "rules/rule_test_support.hpp"

namespace drossmark::rules::schedule_blindness::schedule_blind_warehouse {
namespace {
using drossmark::testing::fake_account;
using drossmark::testing::FakeAws;
using drossmark::testing::scan_time;
using kit::OwnershipSignal;

Json cluster(const std::string& id, const Json& extra = Json::object()) {
  Json c = {{"ClusterIdentifier", id},
            {"ClusterStatus", "available"},
            {"NodeType", "ra3.4xlarge"},
            {"NumberOfNodes", 2}};
  c.update(extra);
  return c;
}

// Scheduled actions per action type: "found", "none" or "fails".
struct Schedules {
  std::string pause = "none";
  std::string resume = "none";
};

std::shared_ptr<FakeAws> account_with(const std::vector<Json>& clusters, Schedules schedules = {}) {
  auto aws = fake_account();
  aws->pages("redshift", "DescribeClusters", {{{"Clusters", clusters}}});
  aws->handle(
      "redshift", "DescribeScheduledActions", [schedules](const Json& params, const std::string&) -> Json {
        const std::string what =
            params.at("TargetActionType") == "PauseCluster" ? schedules.pause : schedules.resume;
        if (what == "fails")
          throw aws::ServiceError("UnsupportedOperation", "not here", 400, "DescribeScheduledActions");
        if (what == "found") return {{"ScheduledActions", {{{"ScheduledActionName", "nightly"}}}}};
        return {{"ScheduledActions", Json::array()}};
      });
  return aws;
}

std::vector<Finding> run(const std::shared_ptr<FakeAws>& aws, ScanOptions options = {}) {
  options.scan_time = scan_time();
  return ScheduleBlindRedshiftCluster().scan(*aws->session(), "us-east-1", "tenant-1", std::move(options));
}

TEST(ScheduleBlindRedshiftCluster, SchedulesAndFailedLookUps) {
  struct Case {
    std::string name;
    Schedules schedules;
    bool reported;
    std::size_t lookups;
    bool warned = false;
  };
  const Case cases[] = {
      {"no schedule", {}, true, 2},
      {"a pause action", {"found", "none"}, false, 1},
      {"only a resume action", {"none", "found"}, false, 2},
      {"both look-ups fail: unknown, not unscheduled", {"fails", "fails"}, false, 2, true},
      {"pause fails, resume finds none: still unknown", {"fails", "none"}, false, 2, true},
      {"pause fails, resume found", {"fails", "found"}, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = account_with({cluster("dw-1")}, c.schedules);
    log::Capture logs;
    EXPECT_EQ(run(aws).size(), c.reported ? 1u : 0u);
    EXPECT_EQ(aws->calls("redshift", "DescribeScheduledActions").size(), c.lookups);
    EXPECT_EQ(logs.messages(spdlog::level::warn).size(), c.warned ? 1u : 0u);
  }
  auto aws = account_with({cluster("dw-1")});
  run(aws);
  EXPECT_EQ(
      aws->calls("redshift", "DescribeScheduledActions")[0].params,
      Json::parse(
          R"({"TargetActionType":"PauseCluster","Filters":[{"Name":"cluster-identifier","Values":["dw-1"]}]})"));
}

TEST(ScheduleBlindRedshiftCluster, PricesAndNodeCounts) {
  struct Case {
    Json extra;
    double waste;
    double node_score;
  };
  const Case cases[] = {
      {{{"NodeType", "ra3.4xlarge"}, {"NumberOfNodes", 2}}, 2379.8, 0.6},
      {{{"NodeType", "dc2.large"}, {"NumberOfNodes", 1}}, 91.25, 0.6},
      {{{"NodeType", "ds9.mystery"}, {"NumberOfNodes", 3}}, 1095.0, 1.0},
      {{{"NodeType", nullptr}, {"NumberOfNodes", nullptr}}, 365.0, 0.6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    Json entry = cluster("dw-1");
    for (auto& [k, v] : c.extra.items())
      if (v.is_null())
        entry.erase(k);
      else
        entry[k] = v;
    auto findings = run(account_with({entry}));
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].estimated_monthly_waste_usd, c.waste);
  }
  EXPECT_EQ(hourly_price("RA3.4XLARGE"), 1.0);  // exact, case-sensitive
}

TEST(ScheduleBlindRedshiftCluster, StatusExemptionParkingAndOwnership) {
  const exemptions::label_waiver::ExemptionChecker checker;
  auto tags = [](const Json& list) { return Json{{"Tags", list}}; };
  struct Case {
    std::string name;
    Json extra;
    bool reported;
    OwnershipSignal owner = OwnershipSignal::UNOWNED;
  };
  const Case cases[] = {
      {"paused", {{"ClusterStatus", "paused"}}, false},
      {"resizing", {{"ClusterStatus", "resizing"}}, false},
      {"exempt", tags({{{"Key", "drossmark:exempt"}, {"Value", "2099-01-01"}}}), false},
      {"parked", tags({{{"Key", "drossmark:parked"}, {"Value", "true"}}}), false},
      {"blank Owner", tags({{{"Key", "Owner"}, {"Value", "  "}}}), true, OwnershipSignal::UNOWNED},
      {"created-by", tags({{{"Key", "created-by"}, {"Value", "ana"}}}), true, OwnershipSignal::OWNED},
      {"OWNER in capitals", tags({{{"Key", "OWNER"}, {"Value", "ana"}}}), true, OwnershipSignal::UNOWNED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = account_with({cluster("dw-1", c.extra)});
    auto findings = run(aws, ScanOptions{.exemption_checker = &checker});
    ASSERT_EQ(findings.size(), c.reported ? 1u : 0u);
    if (!c.reported) {
      EXPECT_TRUE(aws->calls("redshift", "DescribeScheduledActions").empty());
      continue;
    }
    EXPECT_EQ(findings[0].ownership_signal, c.owner);
  }
}

TEST(ScheduleBlindRedshiftCluster, FindingFields) {
  auto aws = account_with(
      {cluster("dw-1", {{"ClusterCreateTime", "2024-06-01T10:00:00+00:00"},
                        {"Tags", {{{"Key", "env"}, {"Value", "a"}}, {{"Key", "env"}, {"Value", "b"}}}}})});
  auto findings = run(aws, ScanOptions{.account_id = "999999999999"});
  ASSERT_EQ(findings.size(), 1u);
  const Finding& f = findings[0];
  EXPECT_EQ(f.account_id, drossmark::testing::TEST_ACCOUNT);  // from STS, not the option
  EXPECT_EQ(f.resource_type, "redshift:cluster");
  EXPECT_EQ(f.scanned_at, scan_time().isoformat());
  EXPECT_EQ(f.tags.at("env"), "b");
  EXPECT_EQ(f.evidence,
            Json({{"cluster_identifier", "dw-1"},
                  {"node_type", "ra3.4xlarge"},
                  {"number_of_nodes", 2},
                  {"cluster_status", "available"},
                  {"has_scheduled_pause", false},
                  {"cluster_create_time", "2024-06-01T10:00:00+00:00"},
                  {"impact_reach_reason",
                   "Pausing a Redshift cluster stops all queries. Schedule during known idle windows only."},
                  {"cost_estimate_quality", "approximate"},
                  {"lookback_days", 0}}));
  ASSERT_TRUE(f.remediation);
  EXPECT_FALSE(f.remediation->cli_script);
  EXPECT_FALSE(f.remediation->openops);
  EXPECT_EQ(f.remediation->rollback_steps,
            std::vector<std::string>{"Remove the scheduled action to revert to 24/7 availability"});
  EXPECT_EQ(f.remediation->estimated_effort_minutes, 30);

  auto no_time = run(account_with({cluster("dw-2")}));
  EXPECT_TRUE(no_time[0].evidence["cluster_create_time"].is_null());
}

}  // namespace
}  // namespace drossmark::rules::schedule_blindness::schedule_blind_warehouse
