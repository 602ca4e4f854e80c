#include "drossmark/rules/idle/idle_nosql_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/util/log.hpp"
#include "rules/rule_test_support.hpp"

namespace drossmark::rules::idle::idle_nosql_table {
namespace {
using core::schemas::Confidence;
using core::schemas::OwnershipSignal;
using drossmark::testing::fake_account;
using drossmark::testing::FakeAws;
using drossmark::testing::scan_time;
using exemptions::label_waiver::ExemptionChecker;
using pricing::cost_estimator::CostEstimator;

Json table(const std::string& name, const Json& extra = Json::object()) {
  Json t = {{"TableName", name},
            {"TableArn", "arn:aws:dynamodb:us-east-1:111122223333:table/" + name},
            {"TableStatus", "ACTIVE"},
            {"ItemCount", 42},
            {"TableSizeBytes", 4096},
            {"CreationDateTime", "2024-01-01T00:00:00+00:00"},
            {"BillingModeSummary", {{"BillingMode", "PROVISIONED"}}},
            {"ProvisionedThroughput", {{"ReadCapacityUnits", 5}, {"WriteCapacityUnits", 5}}}};
  t.update(extra);
  return t;
}

struct Account {
  std::vector<std::vector<std::string>> pages = {{"t"}};
  std::map<std::string, Json> tables;               // DescribeTable "Table"; missing: the default table()
  std::map<std::string, std::vector<double>> sums;  // per metric name; missing: no datapoints
  Json tags = Json::array();
  std::set<std::string> failing;  // operations, or a metric name
};

std::shared_ptr<FakeAws> fake(const Account& a) {
  auto aws = fake_account();
  std::vector<Json> pages;
  for (const auto& names : a.pages) pages.push_back({{"TableNames", names}});
  aws->pages("dynamodb", "ListTables", pages);
  auto failing = [a](const std::string& op) {
    if (a.failing.count(op)) throw aws::ServiceError("ThrottlingException", "slow down", 400, op);
  };
  aws->handle("dynamodb", "DescribeTable", [=](const Json& p, const std::string&) {
    failing("DescribeTable");
    const std::string name = p["TableName"];
    if (name == "gone")
      throw aws::ServiceError("ResourceNotFoundException", "not found", 400, "DescribeTable");
    auto it = a.tables.find(name);
    return Json{{"Table", it == a.tables.end() ? table(name) : it->second}};
  });
  aws->handle("dynamodb", "ListTagsOfResource", [=](const Json&, const std::string&) {
    failing("ListTagsOfResource");
    return Json{{"Tags", a.tags}};
  });
  aws->handle("cloudwatch", "GetMetricStatistics", [=](const Json& p, const std::string&) {
    const std::string metric = p["MetricName"];
    failing(metric);
    Json points = Json::array();
    if (auto it = a.sums.find(metric); it != a.sums.end())
      for (double s : it->second) points.push_back({{"Timestamp", "2025-01-20T00:00:00+00:00"}, {"Sum", s}});
    return Json{{"Datapoints", points}};
  });
  return aws;
}

std::vector<Finding> run(const std::shared_ptr<FakeAws>& aws, ScanOptions options = {}) {
  options.scan_time = scan_time();
  return IdleDynamoDBTable().scan(*aws->session(), "us-east-1", "tenant-1", std::move(options));
}

std::size_t metric_reads(const FakeAws& aws) {
  return aws.calls("cloudwatch", "GetMetricStatistics").size();
}

TEST(IdleDynamoDBTable, ZeroReadsAndWrites) {
  struct Case {
    std::string name;
    std::vector<double> reads, writes;
    bool reported;
  };
  const Case cases[] = {
      {"no datapoints", {}, {}, true},
      {"zero sums", {0, 0}, {0}, true},
      {"half a read unit", {0.5}, {0}, false},
      {"one write unit", {0}, {1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws =
        fake({.sums = {{"ConsumedReadCapacityUnits", c.reads}, {"ConsumedWriteCapacityUnits", c.writes}}});
    auto findings = run(aws);
    ASSERT_EQ(findings.size(), c.reported ? 1u : 0u);
    const auto calls = aws->calls("cloudwatch", "GetMetricStatistics");
    ASSERT_EQ(calls.size(), 2u);  // both read before the test
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(calls[i].params["MetricName"],
                i == 0 ? "ConsumedReadCapacityUnits" : "ConsumedWriteCapacityUnits");
      EXPECT_EQ(calls[i].params["Namespace"], "AWS/DynamoDB");
      EXPECT_EQ(calls[i].params["Dimensions"], Json::parse(R"([{"Name": "TableName", "Value": "t"}])"));
      EXPECT_EQ(calls[i].params["Period"], 86400);
      EXPECT_EQ(calls[i].params["Statistics"], Json({"Sum"}));
      EXPECT_EQ(Timestamp::parse_iso(calls[i].params["StartTime"]), scan_time().plus_days(-30));
    }
    if (c.reported) {
      EXPECT_EQ(findings[0].evidence["total_read_consumed_30d"], c.reads.empty() ? Json(0) : Json(0.0));
      EXPECT_EQ(findings[0].evidence["total_write_consumed_30d"], c.writes.empty() ? Json(0) : Json(0.0));
    }
  }
}

TEST(IdleDynamoDBTable, UnreadableConsumptionSkipsTheTableWithOneWarning) {
  for (const std::string metric : {"ConsumedReadCapacityUnits", "ConsumedWriteCapacityUnits"}) {
    SCOPED_TRACE(metric);
    log::Capture logs;
    EXPECT_TRUE(run(fake({.failing = {metric}})).empty());
    std::vector<std::string> warnings;
    for (const auto& r : logs.records())
      if (r.logger == "drossmark.rules.idle.idle_nosql_table" && r.level == spdlog::level::warn)
        warnings.push_back(r.message);
    EXPECT_EQ(warnings, std::vector<std::string>{"AWS-DDB-001: skipped DynamoDB table t: CloudWatch "
                                                 "GetMetricStatistics for AWS/DynamoDB/" +
                                                 metric + " failed, so its activity is unknown"});
  }
}

TEST(IdleDynamoDBTable, ListingDescriptionAndStatus) {
  Json creating = table("creating", {{"TableStatus", "CREATING"}});
  Json no_status = table("no-status");
  no_status.erase("TableStatus");
  auto aws = fake({.pages = {{"a", "gone"}, {"creating", "no-status", "b"}},
                   .tables = {{"creating", creating}, {"no-status", no_status}}});
  auto findings = run(aws);
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].resource_id, "a");
  EXPECT_EQ(findings[1].resource_id, "b");
  EXPECT_EQ(aws->calls("dynamodb", "ListTagsOfResource").size(), 2u);  // inactive tables cost nothing more
  EXPECT_EQ(metric_reads(*aws), 4u);

  auto empty = fake({.pages = {{}}});
  EXPECT_TRUE(run(empty).empty());
  EXPECT_EQ(empty->calls().size(), 2u);
}

TEST(IdleDynamoDBTable, MonthlyWasteByBillingMode) {
  auto provisioned = [](int read, int write) {
    return table("t",
                 {{"ProvisionedThroughput", {{"ReadCapacityUnits", read}, {"WriteCapacityUnits", write}}},
                  {"TableSizeBytes", 1099511627776LL}});
  };
  auto on_demand = [](long long bytes) {
    return table("t",
                 {{"BillingModeSummary", {{"BillingMode", "PAY_PER_REQUEST"}}}, {"TableSizeBytes", bytes}});
  };
  Json no_summary = provisioned(100, 25);
  no_summary.erase("BillingModeSummary");
  struct Case {
    std::string name;
    Json table;
    std::optional<double> waste;
    std::string quality;
    bool capacity_keys;
  };
  const Case cases[] = {
      {"5 and 5 units; size not priced", provisioned(5, 5), 4.745, "approximate", true},
      {"100 and 25 units", provisioned(100, 25), 59.3125, "approximate", true},
      {"no billing summary is provisioned", no_summary, 59.3125, "approximate", true},
      {"no capacity: no amount", provisioned(0, 0), std::nullopt, "approximate", true},
      {"negative capacity counts 0", provisioned(-4, 2), 0.949, "approximate", true},
      {"10 GiB on demand", on_demand(10737418240LL), 2.5, "rough", false},
      {"1 MB on demand", on_demand(1000000), 0.0002, "rough", false},
      {"1 byte: a positive amount rounds to 0.0", on_demand(1), 0.0, "rough", false},
      {"empty on demand: no amount", on_demand(0), std::nullopt, "rough", false},
  };
  const CostEstimator estimator(15.0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto findings = run(fake({.tables = {{"t", c.table}}}), {.cost_estimator = &estimator});
    ASSERT_EQ(findings.size(), 1u);
    const Finding& f = findings[0];
    EXPECT_EQ(f.estimated_monthly_waste_usd, c.waste);
    EXPECT_EQ(f.adjusted_monthly_waste_usd,
              c.waste ? std::optional(estimator.apply_discount(*c.waste)) : std::nullopt);
    EXPECT_EQ(f.evidence["cost_estimate_quality"], c.quality);
    EXPECT_EQ(f.evidence.contains("read_capacity_units"), c.capacity_keys);
    EXPECT_EQ(f.evidence.contains("write_capacity_units"), c.capacity_keys);
  }
  auto without = run(fake({}));
  ASSERT_EQ(without.size(), 1u);
  EXPECT_EQ(without[0].estimated_monthly_waste_usd, 4.745);
  EXPECT_FALSE(without[0].adjusted_monthly_waste_usd);
}

TEST(IdleDynamoDBTable, OwnershipAgeGuardAndConfidenceBands) {
  struct Case {
    std::string name;
    Json tags;  // null: the tag listing fails
    Json created;
    OwnershipSignal ownership;
    Confidence confidence;
    double age_days;
    bool sufficient;
  };
  const Json old = "2024-01-01T00:00:00+00:00";
  const Json week_old = "2025-01-24T12:00:00+00:00";
  const Case cases[] = {
      {"untagged, old", Json::array(), old, OwnershipSignal::UNOWNED, Confidence::HIGH, 396.5, true},
      {"team with an empty value", Json::parse(R"([{"Key": "team", "Value": ""}])"), old,
       OwnershipSignal::OWNED, Confidence::MEDIUM, 396.5, true},
      {"CreatedBy is no owner key here", Json::parse(R"([{"Key": "CreatedBy", "Value": "x"}])"), old,
       OwnershipSignal::UNOWNED, Confidence::HIGH, 396.5, true},
      {"tags unreadable", nullptr, old, OwnershipSignal::UNOWNED, Confidence::HIGH, 396.5, true},
      {"a week old lowers HIGH", Json::array(), week_old, OwnershipSignal::UNOWNED, Confidence::MEDIUM, 7.0,
       false},
      {"a week old and owned", Json::parse(R"([{"Key": "Owner", "Value": "a"}])"), week_old,
       OwnershipSignal::OWNED, Confidence::MEDIUM, 7.0, false},
      {"no creation time: full window", Json::array(), nullptr, OwnershipSignal::UNOWNED, Confidence::HIGH,
       30.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json t = table("t");
    if (c.created.is_null())
      t.erase("CreationDateTime");
    else
      t["CreationDateTime"] = c.created;
    Account account{.tables = {{"t", t}}};
    if (c.tags.is_null())
      account.failing.insert("ListTagsOfResource");
    else
      account.tags = c.tags;
    auto findings = run(fake(account));
    ASSERT_EQ(findings.size(), 1u);
    const Finding& f = findings[0];
    EXPECT_EQ(f.ownership_signal, c.ownership);
    EXPECT_EQ(f.confidence, c.confidence);
    EXPECT_EQ(f.evidence["age_days"], c.age_days);
    EXPECT_EQ(f.evidence["age_coverage_sufficient"], c.sufficient);
    EXPECT_EQ(f.evidence.contains("confidence_downgrade_reason"), !c.sufficient);
    if (!c.sufficient) {
      EXPECT_EQ(f.evidence["age_coverage_ratio"], 0.233);
    }
  }
}

TEST(IdleDynamoDBTable, ExemptAndParkedTablesCostNoMetricRead) {
  const ExemptionChecker checker;
  for (const std::string tags : {R"([{"Key": "drossmark:exempt", "Value": "2025-02-01"}])",
                                 R"([{"Key": "do-not-delete", "Value": "1"}])"}) {
    auto aws = fake({.tags = Json::parse(tags)});
    EXPECT_TRUE(run(aws, {.exemption_checker = &checker}).empty()) << tags;
    EXPECT_EQ(metric_reads(*aws), 0u);
    EXPECT_EQ(run(fake({.tags = Json::parse(tags)})).size(), 1u);
  }
  // Without an ARN there is nothing to list tags for.
  auto no_arn = fake({.tables = {{"t", table("t", {{"TableArn", ""}})}}});
  auto findings = run(no_arn, {.exemption_checker = &checker});
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_TRUE(no_arn->calls("dynamodb", "ListTagsOfResource").empty());
  EXPECT_EQ(findings[0].ownership_signal, OwnershipSignal::UNOWNED);
}

TEST(IdleDynamoDBTable, FindingFieldsAndEvidence) {
  auto findings = run(fake({}), {.account_id = "999999999999"});
  ASSERT_EQ(findings.size(), 1u);
  const Finding& f = findings[0];
  EXPECT_EQ(f.account_id, drossmark::testing::TEST_ACCOUNT);
  EXPECT_EQ(f.resource_id, "t");
  EXPECT_EQ(f.resource_type, "dynamodb:table");
  EXPECT_EQ(f.rule_id, "AWS-DDB-001");
  EXPECT_EQ(f.impact_reach, BlastRadiusLevel::HIGH);
  EXPECT_EQ(f.scanned_at, "2025-01-31T12:00:00+00:00");
  EXPECT_FALSE(f.remediation);
  EXPECT_EQ(f.evidence, Json::parse(R"({"table_name": "t",
    "table_arn": "arn:aws:dynamodb:us-east-1:111122223333:table/t", "billing_mode": "PROVISIONED", "item_count": 42,
    "table_size_bytes": 4096, "total_read_consumed_30d": 0, "total_write_consumed_30d": 0, "age_days": 396.5,
    "age_coverage_ratio": 13.217, "age_coverage_sufficient": true, "lookback_days": 30,
    "impact_reach_reason": "DynamoDB tables contain production data. Deletion is permanent and irreversible.",
    "cost_estimate_quality": "approximate", "read_capacity_units": 5, "write_capacity_units": 5})"));
  IdleDynamoDBTable rule;
  EXPECT_EQ(rule.api_calls().size(), 6u);
  EXPECT_EQ(rule.required_permissions().size(), 4u);
  EXPECT_EQ(rule.assess_impact_reach(*fake_account()->session(), Json::object(), "us-east-1"),
            BlastRadiusLevel::HIGH);
}

TEST(IdleDynamoDBTableRemediation, AdvisoryWithBackupFirst) {
  Finding f{
      .region = "us-east-1",
      .resource_id = "orders-2019",
      .rule_id = "AWS-DDB-001",
      .evidence = {{"table_name", "orders-2019"}, {"billing_mode", "PAY_PER_REQUEST"}, {"item_count", 1200}}};
  const Remediation r = IdleDynamoDBTable().generate_remediation(f);
  EXPECT_FALSE(r.cli_script);
  EXPECT_FALSE(r.terraform);
  EXPECT_EQ(r.openops, R"(# DynamoDB Idle Table Advisory
# Table: orders-2019
# Billing mode: PAY_PER_REQUEST
# Item count: 1200
# Actions to evaluate:
#   1. Create an on-demand backup: aws dynamodb create-backup --table-name orders-2019 --backup-name orders-2019-final-backup
#   2. Verify no application code references this table
#   3. Check for DynamoDB Streams consumers
#   4. If safe to delete: aws dynamodb delete-table --table-name orders-2019
# WARNING: Table deletion is permanent. Data cannot be recovered without a backup.
)");
  EXPECT_EQ(r.preconditions, (std::vector<std::string>{"Create on-demand backup before deletion",
                                                       "Verify no application references this table",
                                                       "Check for DynamoDB Streams consumers"}));
  EXPECT_EQ(r.estimated_effort_minutes, 60);
  EXPECT_EQ(r.rollback_steps,
            std::vector<std::string>{
                "Restore table from on-demand backup: aws dynamodb restore-table-from-backup"});
  EXPECT_FALSE(r.reversible);
  EXPECT_EQ(r.risk_summary, "Table deletion is permanent. Data cannot be recovered. Create a backup first.");

  // Defaults: the resource id in all four places, PROVISIONED, 0 items.
  const Remediation defaults =
      IdleDynamoDBTable().generate_remediation(Finding{.resource_id = "legacy", .rule_id = "AWS-DDB-001"});
  EXPECT_NE(defaults.openops->find("# Table: legacy\n# Billing mode: PROVISIONED\n# Item count: 0\n"),
            std::string::npos);
  EXPECT_NE(defaults.openops->find("--table-name legacy --backup-name legacy-final-backup\n"),
            std::string::npos);
  EXPECT_NE(defaults.openops->find("delete-table --table-name legacy\n"), std::string::npos);

  // A name the sanitiser changed names another table: no command is shown for it.
  const Remediation altered = IdleDynamoDBTable().generate_remediation(
      Finding{.resource_id = "orders;rm -rf ~", .rule_id = "AWS-DDB-001"});
  EXPECT_EQ(altered.openops->find("delete-table"), std::string::npos) << *altered.openops;
  EXPECT_EQ(altered.openops->find("create-backup"), std::string::npos) << *altered.openops;
}

}  // namespace
}  // namespace drossmark::rules::idle::idle_nosql_table
