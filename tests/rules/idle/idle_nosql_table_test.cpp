/*
 * Tests the rule that reports DynamoDB tables with no consumed capacity over 30 days, from the
 * scan through the finding's evidence and cost to the advice and delete script built from it. An
 * Account value describes an AWS account, fake() turns it into scripted answers, and run() scans
 * it at a fixed time against the prices() snapshot; tests then read the findings or the calls the
 * fake recorded. Tests that need the failed look-ups scan through scan_recording_lookups instead.
 * The remediation tests start from a finding built by hand, because the advice is made from the
 * finding alone. The last one runs the generated script in bash against a stub aws command and
 * compares the sequence of calls.
 */
#include "drossmark/rules/idle/idle_nosql_table.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/references/reference_map.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/util/log.hpp"
#include "support/references_support.hpp"
#include "rules/usage_rows.hpp"
#include "support/script_runs.hpp"
#include "rules/rule_test_support.hpp"
#include "support/bash_check.hpp"

namespace drossmark::rules::idle::idle_nosql_table {
namespace {
using core::schemas::Confidence;
using core::schemas::OwnershipSignal;
using drossmark::testing::fake_account;
using drossmark::testing::FakeAws;
using drossmark::testing::scan_time;
using exemptions::label_waiver::ExemptionChecker;
using pricing::cost_estimator::CostEstimator;

// Builds a DescribeTable "Table" that the rule reports when no consumption is scripted: ACTIVE,
// created 396.5 days before the scan time, provisioned with 5 read and 5 write units. Many
// expected amounts and evidence values below come from these defaults, so a change here moves them
// too.
Json table(const std::string& name, const Json& extra = Json::object()) {
  Json t = {{"TableName", name},
            {"TableArn", "arn:aws:dynamodb:us-east-1:111122223333:table/" + name},
            {"TableStatus", "ACTIVE"},
            {"ItemCount", 42},
            {"TableSizeBytes", 4096},
            {"CreationDateTime", "2024-01-01T00:00:00+00:00"},
            {"BillingModeSummary", {{"BillingMode", "PROVISIONED"}}},
            {"ProvisionedThroughput", {{"ReadCapacityUnits", 5}, {"WriteCapacityUnits", 5}}}};
  // The merge replaces whole top-level values: a test that overrides ProvisionedThroughput has to
  // give both unit counts. It cannot take a key away, which is why tests of a missing field erase
  // it from the result.
  t.update(extra);
  return t;
}

// What one scripted account answers. Tests fill it with designated initialisers, which C++ accepts
// only in declaration order, so moving a field breaks the tests that name it together with
// another. An Account left at its defaults holds one idle, untagged table called "t".
struct Account {
  std::vector<std::vector<std::string>> pages = {{"t"}};
  std::map<std::string, Json> tables;               // DescribeTable "Table"; missing: the default table()
  std::map<std::string, std::vector<double>> sums;  // per metric name; missing: no datapoints
  Json tags = Json::array();
  // A metric name on its own fails the table's reading and leaves the indexes readable;
  // "ConsumedReadCapacityUnits/by-email" fails that index's reading and leaves the table's own
  // alone.
  std::set<std::string> failing;  // operations, or a metric name ("<metric>/<index>" for an index)
  std::map<std::string, std::vector<double>> index_reads;  // per global secondary index
  std::vector<Json> mappings;      // Lambda event source mappings of the region
  std::vector<Json> destinations;  // Kinesis streaming destinations of every table
};

// Scripts the calls a scan makes. The handlers keep their own copies of the account, so a
// temporary may be passed in and later changes to the caller's Account have no effect on the fake.
std::shared_ptr<FakeAws> fake(const Account& a) {
  auto aws = fake_account();
  // Gives the reference look-ups empty answers before anything else is scripted. The order
  // matters: the handlers below and the scripts of single test cases come later and are meant to
  // take the place of these answers.
  drossmark::testing::script_no_references(*aws);
  std::vector<Json> pages;
  for (const auto& names : a.pages) pages.push_back({{"TableNames", names}});
  aws->pages("dynamodb", "ListTables", pages);
  // Every handler that consults this throws the same ThrottlingException, so tests can expect one
  // error code whichever operation they name. The copy of the account lives inside the lambda, and
  // each handler in turn copies the lambda.
  auto failing = [a](const std::string& op) {
    if (a.failing.count(op)) throw aws::ServiceError("ThrottlingException", "slow down", 400, op);
  };
  aws->handle("dynamodb", "DescribeTable", [=](const Json& p, const std::string&) {
    failing("DescribeTable");
    const std::string name = p["TableName"];
    // The name "gone" stands for a table deleted between the listing and its description: it is
    // listed, yet describing it answers ResourceNotFoundException.
    if (name == "gone")
      throw aws::ServiceError("ResourceNotFoundException", "not found", 400, "DescribeTable");
    // A listed name without an entry gets the default table under that name, so a test spells out
    // only the tables that differ.
    auto it = a.tables.find(name);
    return Json{{"Table", it == a.tables.end() ? table(name) : it->second}};
  });
  aws->handle("dynamodb", "ListTagsOfResource", [=](const Json&, const std::string&) {
    failing("ListTagsOfResource");
    return Json{{"Tags", a.tags}};
  });
  aws->handle("dynamodb", "DescribeKinesisStreamingDestination", [=](const Json& p, const std::string&) {
    failing("DescribeKinesisStreamingDestination");
    return Json{{"TableName", p["TableName"]}, {"KinesisDataStreamDestinations", a.destinations}};
  });
  aws->handle("lambda", "ListEventSourceMappings", [=](const Json&, const std::string&) {
    failing("ListEventSourceMappings");
    return Json{{"EventSourceMappings", a.mappings}};
  });
  aws->handle("cloudwatch", "GetMetricStatistics", [=](const Json& p, const std::string&) {
    const std::string metric = p["MetricName"];
    const std::vector<double>* sums = nullptr;
    // The rule asks for the table's own consumption with the one dimension TableName and for an
    // index's with GlobalSecondaryIndexName second. The number of dimensions therefore tells the
    // two apart, and the index name is taken from position 1.
    if (p["Dimensions"].size() > 1) {  // a global secondary index
      const std::string index = p["Dimensions"][1]["Value"];
      failing(metric + "/" + index);
      if (auto it = a.index_reads.find(index); it != a.index_reads.end()) sums = &it->second;
    } else {
      failing(metric);
      if (auto it = a.sums.find(metric); it != a.sums.end()) sums = &it->second;
    }
    // Each sum becomes one datapoint, all with the same timestamp, so tests can script totals but
    // not how use is spread over the window. Without sums the list stays empty, which is how
    // CloudWatch answers for a metric that recorded nothing.
    Json points = Json::array();
    if (sums)
      for (double s : *sums) points.push_back({{"Timestamp", "2025-01-20T00:00:00+00:00"}, {"Sum", s}});
    return Json{{"Datapoints", points}};
  });
  return aws;
}

// us-east-1's list prices: a read capacity unit at a fifth of a write unit.
std::shared_ptr<const pricing::snapshot::SnapshotLoader> prices() {
  // Built once and shared by the tests. Two gaps are relied on: there is no backup price, so the
  // backup's monthly cost comes out null, and regions other than these two are absent, which sends
  // the rule to its built-in prices.
  static auto loader = drossmark::testing::snapshot_of(
      {{"dynamodb",
        {{"provisioned_rcu_hour", {{"us-east-1", 0.00013}, {"sa-east-1", 0.000195}}},
         {"provisioned_wcu_hour", {{"us-east-1", 0.00065}, {"sa-east-1", 0.000975}}},
         {"storage_gb_month", {{"us-east-1", 0.25}, {"sa-east-1", 0.375}}}}}});
  return loader;
}

// Scans with the shared price snapshot and returns the findings. The region changes what the rule
// is asked to scan, not what the fake answers: table ARNs stay in us-east-1.
std::vector<Finding> run(const std::shared_ptr<FakeAws>& aws, ScanOptions options = {},
                         const std::string& region = "us-east-1") {
  // Pins the clock to 2025-01-31T12:00 UTC whatever the caller put in the options. Table ages, the
  // start of the 30-day window and the expiry of exemption tags are all measured from it.
  options.scan_time = scan_time();
  return IdleDynamoDBTable(prices()).scan(*aws->session(), region, "tenant-1", std::move(options));
}

std::size_t metric_reads(const FakeAws& aws) {
  return aws.calls("cloudwatch", "GetMetricStatistics").size();
}

// What uses an idle table: what the account's services name it in (asked of the reference map: its
// stream's consumers, a scheduled job's target input, a state machine, a Glue job...), its replicas and
// the Kinesis streams it feeds (its own description and configuration). Used or unknown: the sources
// named in the evidence and no command anywhere (the advisory's backup command included); nothing: the
// script. The finding keeps its HIGH impact reach in every case.
TEST(IdleDynamoDBTable, WhatUsesTheTableLeavesAdviceOnly) {
  const std::string arn = "arn:aws:dynamodb:us-east-1:111122223333:table/orders";
  // The rule has to know the stream's ARN to match an event source mapping against the table, so
  // the stream cases use a table that carries LatestStreamArn.
  const Json streamed = table("orders", {{"LatestStreamArn", arn + "/stream/2024-01-01T00:00:00.000"}});
  // One way the table may be used. The used and unread texts are searched for inside the evidence;
  // left empty, they demand an empty list. When both are empty the case also expects the delete
  // script, so a case added without them asserts that nothing uses the table.
  struct Case {
    std::string name;
    Account account;
    std::function<void(FakeAws&)> script = [](FakeAws&) {};
    std::string used;    // inside depended_on_by
    std::string unread;  // inside dependency_checks_unread
  };
  // Makes the account list just the table "orders", the name the expected texts and scripted
  // references carry, while keeping a description the case has given.
  auto orders = [&](Account a) {
    a.pages = {{"orders"}};
    if (!a.tables.count("orders")) a.tables["orders"] = table("orders");
    return a;
  };
  // Several cases pin what does not count as use. The stream of "orders-2" has an ARN that starts
  // with that of "orders", so a plain prefix comparison would wrongly match it. A DISABLED Kinesis
  // destination is ignored, whereas an ACTIVE one is named. Of the two replicas, the expected text
  // names the one in eu-west-1; us-east-1 is the scanned region itself. A failing CloudFront
  // listing leaves no trace, because that source has nothing to say about tables.
  const std::vector<Case> cases = {
      {"nothing uses it", orders({})},
      {"a function consumes its stream",
       orders({.tables = {{"orders", streamed}},
               .mappings = {{{"UUID", "m1"}, {"FunctionArn", "arn:aws:lambda:us-east-1:111122223333:function:f"},
                             {"EventSourceMappingArn", "arn:aws:lambda:us-east-1:111122223333:event-source-mapping:m1"},
                             {"EventSourceArn", arn + "/stream/2024-01-01T00:00:00.000"}, {"State", "Enabled"}}}}),
       [](FakeAws&) {}, "event-source-mapping:m1 (lambda:ListEventSourceMappings EventSourceMappings[].EventSourceArn)"},
      {"a consumer of another table's stream",
       orders({.tables = {{"orders", streamed}},
               .mappings = {{{"UUID", "m1"}, {"FunctionArn", "f"}, {"EventSourceArn", arn + "-2/stream/x"},
                             {"State", "Enabled"}}}})},
      {"a scheduled EventBridge rule's target input names it", orders({}),
       [](FakeAws& a) {
         a.on("events", "ListRules", {{"Rules", {{{"Name", "nightly"}, {"Arn", "arn:aws:events:us-east-1:111122223333:rule/nightly"},
                                                  {"ScheduleExpression", "rate(1 day)"}}}}});
         // The table's ARN sits inside a JSON string in the target's Input, not in the target's
         // own Arn, which is a function. The expected evidence gives the key it was found under,
         // "table=", so the text has to be parsed rather than just searched.
         a.on("events", "ListTargetsByRule",
              {{"Targets", {{{"Id", "1"}, {"Arn", "arn:aws:lambda:us-east-1:111122223333:function:export"},
                             {"Input", "{\"table\": \"arn:aws:dynamodb:us-east-1:111122223333:table/orders\", \"bucket\": \"exports\"}"}}}}});
       },
       "rule/nightly (events:ListTargetsByRule Targets[].Input: table=arn:aws:dynamodb:us-east-1:111122223333:table/orders)"},
      {"an EventBridge Scheduler schedule scans it", orders({}),
       [](FakeAws& a) {
         a.on("scheduler", "ListSchedules", {{"Schedules", {{{"Name", "scan"}, {"GroupName", "default"},
                                                             {"Arn", "arn:aws:scheduler:us-east-1:111122223333:schedule/default/scan"}}}}});
         // The schedule gives no table ARN, just the bare name "orders" under the key TableName.
         // That must count as a reference as well.
         a.on("scheduler", "GetSchedule",
              {{"Target", {{"Arn", "arn:aws:scheduler:::aws-sdk:dynamodb:scan"}, {"Input", "{\"TableName\":\"orders\"}"}}}});
       },
       "(scheduler:GetSchedule Target.Input: TableName=orders)"},
      {"a state machine reads it", orders({}),
       [](FakeAws& a) {
         a.on("stepfunctions", "ListStateMachines",
              {{"stateMachines", {{{"name", "nightly"}, {"stateMachineArn", "arn:aws:states:us-east-1:111122223333:stateMachine:nightly"}}}}});
         // Here the name is nested in the Parameters of a state inside the definition, which is
         // itself a string of JSON. The evidence cites the definition as a whole, without a path
         // into it.
         a.on("stepfunctions", "DescribeStateMachine",
              {{"definition", R"({"StartAt":"Get","States":{"Get":{"Type":"Task","Resource":"arn:aws:states:::dynamodb:getItem","Parameters":{"TableName":"orders"},"End":true}}})"}});
       },
       "nightly (stepfunctions:DescribeStateMachine definition)"},
      {"a Glue job's arguments name it", orders({}),
       [](FakeAws& a) { a.on("glue", "GetJobs", {{"Jobs", {{{"Name", "export"}, {"DefaultArguments", {{"--table", "arn:aws:dynamodb:us-east-1:111122223333:table/orders"}}}}}}}); },
       "(glue:GetJobs Jobs[].DefaultArguments{}: --table=arn:aws:dynamodb:us-east-1:111122223333:table/orders)"},
      {"a global table replica",
       orders({.tables = {{"orders", table("orders", {{"Replicas", Json::array({{{"RegionName", "us-east-1"}},
                                                                                {{"RegionName", "eu-west-1"},
                                                                                 {"ReplicaStatus", "ACTIVE"}}})}})}}}),
       [](FakeAws&) {}, "global table replica in eu-west-1 (ACTIVE) (dynamodb:DescribeTable Table.Replicas[].RegionName)"},
      {"a Kinesis streaming destination",
       orders({.destinations = {{{"StreamArn", "arn:aws:kinesis:us-east-1:1:stream/k"}, {"DestinationStatus", "ACTIVE"}}}}),
       [](FakeAws&) {}, "arn:aws:kinesis:us-east-1:1:stream/k (ACTIVE) (dynamodb:DescribeKinesisStreamingDestination"},
      {"a disabled destination",
       orders({.destinations = {{{"StreamArn", "arn:aws:kinesis:x"}, {"DestinationStatus", "DISABLED"}}}})},
      {"stream consumers unreadable", orders({.tables = {{"orders", streamed}}, .failing = {"ListEventSourceMappings"}}),
       [](FakeAws&) {}, "", "lambda:ListEventSourceMappings (ThrottlingException)"},
      {"scheduled rules unreadable", orders({}),
       [](FakeAws& a) { a.fail("events", "ListRules", "AccessDeniedException", "no"); }, "",
       "events:ListRules (AccessDeniedException)"},
      {"destinations unreadable", orders({.failing = {"DescribeKinesisStreamingDestination"}}), [](FakeAws&) {}, "",
       "dynamodb:DescribeKinesisStreamingDestination (ThrottlingException)"},
      // A source that names no table failing (a function's triggers) is never read for a table.
      {"a source of another type only fails", orders({}),
       [](FakeAws& a) { a.fail("cloudfront", "ListDistributions", "AccessDenied", "no"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = fake(c.account);
    // Runs after fake() so that the case's answers replace the empty reference answers set there.
    c.script(*aws);
    // Scans through the helper that also hands back the look-ups that failed, which run() does not
    // return. The loop needs both: the finding, and the proof that an unreadable source was
    // recorded.
    auto run_ = drossmark::testing::scan_recording_lookups(IdleDynamoDBTable(prices()), *aws->session(), "us-east-1");
    ASSERT_EQ(run_.findings.size(), 1u);
    const Finding& f = run_.findings[0];
    EXPECT_EQ(f.impact_reach, BlastRadiusLevel::HIGH);
    const std::string used = json_text(f.evidence["depended_on_by"]);
    const std::string unread = json_text(f.evidence["dependency_checks_unread"]);
    if (c.used.empty()) {
      EXPECT_EQ(used, "[]");
    } else {
      EXPECT_NE(used.find(c.used), std::string::npos) << used;
    }
    if (c.unread.empty()) {
      EXPECT_EQ(unread, "[]");
    } else {
      EXPECT_NE(unread.find(c.unread), std::string::npos) << unread;
    }
    // Each case with unread text fails exactly one operation, hence one recorded look-up. A case
    // that failed two would need another count here.
    EXPECT_EQ(run_.lookups.size(), c.unread.empty() ? 0u : 1u);
    // Built without a price snapshot on purpose or not, the rule needs none at this step:
    // everything the advice says is read from the finding.
    const Remediation r = IdleDynamoDBTable().generate_remediation(f);
    EXPECT_FALSE(r.safe_to_automate);
    // One named user or one unread source is enough to withhold the commands. An unread source
    // counts like a user because nothing then shows that the table is unused.
    const bool commands = c.used.empty() && c.unread.empty();
    EXPECT_EQ(r.cli_script.has_value(), commands);
    // The advisory text is present in every case; what disappears is each "aws dynamodb" command
    // in it. Searching for that prefix also catches the backup command, which a search for
    // delete-table would miss.
    ASSERT_TRUE(r.openops);
    EXPECT_EQ(r.openops->find("aws dynamodb") != std::string::npos, commands) << *r.openops;
  }

  // A stored finding of an older scan that named its dependents under "dependents" keeps no command.
  const Remediation older = IdleDynamoDBTable().generate_remediation(
      Finding{.account_id = drossmark::testing::TEST_ACCOUNT, .region = "us-east-1", .resource_id = "orders",
              .rule_id = "AWS-DDB-001", .evidence = {{"table_name", "orders"}, {"dependents", {"global table replica in eu-west-1 (ACTIVE)"}}}});
  EXPECT_FALSE(older.cli_script);
  EXPECT_EQ(older.openops->find("aws dynamodb"), std::string::npos);
  EXPECT_NE(older.openops->find("eu-west-1"), std::string::npos);
}

// The four answers a source can give, on a table of two sources: the delete script only when the source
// that could name the table was read and names nothing (another type's failure aside). The rule's own
// level, HIGH, stands in every case.
TEST(IdleDynamoDBTable, SourceAnswersDecideLevelAndCommand) {
  // Must stay a named local that lives through the loop, since the scans below depend on the
  // replaced source table. Its name hides the table() helper inside this test.
  references::ScopedSourceTable table(drossmark::testing::usage_table("table"));
  for (const auto& row : drossmark::testing::usage_rows()) {
    SCOPED_TRACE(row.name);
    auto aws = fake(Account{});
    // The ARN is that of "t", the one table a default Account lists, so a row in which the source
    // names its argument does point at the scanned table.
    drossmark::testing::script_usage_row(*aws, row.answer, "arn:aws:dynamodb:us-east-1:111122223333:table/t");
    auto run_ = drossmark::testing::scan_recording_lookups(IdleDynamoDBTable(prices()), *aws->session(), "us-east-1");
    ASSERT_EQ(run_.findings.size(), 1u);
    const Finding& f = run_.findings[0];
    // The row's answer combines level and command, as other rules may lower their level. Here it
    // governs the command alone: the reach is compared with HIGH whatever the row says.
    const bool keeps = row.keeps_level_and_command();
    EXPECT_EQ(f.evidence["depended_on_by"].empty(), row.answer != drossmark::testing::SourceAnswer::USED);
    EXPECT_EQ(json_text(f.evidence["dependency_checks_unread"]),
              row.answer == drossmark::testing::SourceAnswer::FAILED_FOR_TYPE ? R"J(["refs:ListNames (AccessDenied)"])J"
                                                                              : "[]");
    EXPECT_EQ(run_.lookups.size(), row.answer == drossmark::testing::SourceAnswer::FAILED_FOR_TYPE ? 1u : 0u);
    // A source that cannot name the type is never read for it.
    EXPECT_TRUE(aws->calls("others", "ListOthers").empty());
    EXPECT_EQ(f.impact_reach, BlastRadiusLevel::HIGH);
    const Remediation r = IdleDynamoDBTable().generate_remediation(f);
    EXPECT_EQ(r.cli_script.has_value(), keeps);
    EXPECT_EQ(r.openops->find("aws dynamodb") != std::string::npos, keeps);
  }
}

// Idle means exactly zero for both totals, with no tolerance: half a read unit over 30 days is
// use. An empty answer and a list of zero sums both count as idle.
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
    // The order is part of the expectation: reads first, then writes. Each is asked as daily sums
    // (a period of 86400 seconds) starting 30 days before the scan, at 2025-01-01T12:00.
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(calls[i].params["MetricName"],
                i == 0 ? "ConsumedReadCapacityUnits" : "ConsumedWriteCapacityUnits");
      EXPECT_EQ(calls[i].params["Namespace"], "AWS/DynamoDB");
      EXPECT_EQ(calls[i].params["Dimensions"], Json::parse(R"([{"Name": "TableName", "Value": "t"}])"));
      EXPECT_EQ(calls[i].params["Period"], 86400);
      EXPECT_EQ(calls[i].params["Statistics"], Json({"Sum"}));
      EXPECT_EQ(Timestamp::parse_iso(calls[i].params["StartTime"]), scan_time().plus_days(-30));
    }
    // The total is expected as integer 0 when there was nothing to add and as 0.0 when zero
    // datapoints were summed.
    if (c.reported) {
      EXPECT_EQ(findings[0].evidence["total_read_consumed_30d"], c.reads.empty() ? Json(0) : Json(0.0));
      EXPECT_EQ(findings[0].evidence["total_write_consumed_30d"], c.writes.empty() ? Json(0) : Json(0.0));
    }
  }
}

// An unreadable metric is not a zero. The table gets no finding, and the log says once why, naming
// the metric that failed.
TEST(IdleDynamoDBTable, UnreadableConsumptionSkipsTheTableWithOneWarning) {
  for (const std::string metric : {"ConsumedReadCapacityUnits", "ConsumedWriteCapacityUnits"}) {
    SCOPED_TRACE(metric);
    // Has to exist before the scan in order to receive its messages. A fresh one per metric keeps
    // the first pass's warning out of the second pass's list.
    log::Capture logs;
    EXPECT_TRUE(run(fake({.failing = {metric}})).empty());
    std::vector<std::string> warnings;
    // Narrowed to this rule's logger and to warnings, so that messages from other components
    // during the scan do not upset the exact comparison below.
    for (const auto& r : logs.records())
      if (r.logger == "drossmark.rules.idle.idle_nosql_table" && r.level == spdlog::level::warn)
        warnings.push_back(r.message);
    EXPECT_EQ(warnings, std::vector<std::string>{"AWS-DDB-001: skipped DynamoDB table t: CloudWatch "
                                                 "GetMetricStatistics for AWS/DynamoDB/" +
                                                 metric + " failed, so its activity is unknown"});
  }
}

TEST(IdleDynamoDBTable, ListingDescriptionAndStatus) {
  // A status other than ACTIVE and a missing status are both passed over, so an incomplete
  // description does not lead to a finding.
  Json creating = table("creating", {{"TableStatus", "CREATING"}});
  Json no_status = table("no-status");
  no_status.erase("TableStatus");
  // The names that yield nothing are placed before "b", and "gone" ends the first page. Finding
  // "b" therefore shows that neither a failed description nor an inactive table stops the listing,
  // and that the second page is read.
  auto aws = fake({.pages = {{"a", "gone"}, {"creating", "no-status", "b"}},
                   .tables = {{"creating", creating}, {"no-status", no_status}}});
  auto findings = run(aws);
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].resource_id, "a");
  EXPECT_EQ(findings[1].resource_id, "b");
  EXPECT_EQ(aws->calls("dynamodb", "ListTagsOfResource").size(), 2u);  // inactive tables cost nothing more
  // Two consumption metrics for each of the two ACTIVE tables, "a" and "b".
  EXPECT_EQ(metric_reads(*aws), 4u);

  // With no table names the scan makes two calls in total, so nothing is spent on per-table or
  // reference look-ups.
  auto empty = fake({.pages = {{}}});
  EXPECT_TRUE(run(empty).empty());
  EXPECT_EQ(empty->calls().size(), 2u);
}

TEST(IdleDynamoDBTable, MonthlyWasteByBillingMode) {
  // One TiB of data, 1024 GiB, adds 256.0 a month at 0.25. That makes the share of storage easy to
  // see in the expected amounts.
  auto provisioned = [](int read, int write) {
    return table("t",
                 {{"ProvisionedThroughput", {{"ReadCapacityUnits", read}, {"WriteCapacityUnits", write}}},
                  {"TableSizeBytes", 1099511627776LL}});
  };
  auto on_demand = [](long long bytes) {
    return table("t",
                 {{"BillingModeSummary", {{"BillingMode", "PAY_PER_REQUEST"}}}, {"TableSizeBytes", bytes}});
  };
  // Tables without a BillingModeSummary are costed as provisioned, so this one must give the same
  // amount as the 100 and 25 unit case.
  Json no_summary = provisioned(100, 25);
  no_summary.erase("BillingModeSummary");
  struct Case {
    std::string name;
    Json table;
    std::optional<double> waste;
    std::string quality;
    bool capacity_keys;
  };
  // Amounts are rounded to four decimals. For 100 and 25 units: (100 x 0.00013 + 25 x 0.00065) x
  // 730 = 21.3525, plus 256 for storage gives 277.3525. For -4 and 2 units the reads count 0 and
  // the writes give 2 x 0.00065 x 730 = 0.949. One million bytes is 0.00093 GiB, so 0.00023 a
  // month, shown as 0.0002. A single byte still has an amount, 0.0, while zero bytes on demand
  // have none at all.
  const Case cases[] = {
      // Reads at the read price: (5 x 0.00013 + 5 x 0.00065) x 730, and the 1 TiB stored at 0.25 a
      // GiB-month: the deletion ends the storage as well as the capacity.
      {"5 and 5 units and 1 TiB", provisioned(5, 5), 258.847, "approximate", true},
      {"100 and 25 units", provisioned(100, 25), 277.3525, "approximate", true},
      {"no billing summary is provisioned", no_summary, 277.3525, "approximate", true},
      {"no capacity: storage only", provisioned(0, 0), 256.0, "approximate", true},
      {"negative capacity counts 0", provisioned(-4, 2), 256.949, "approximate", true},
      {"10 GiB on demand", on_demand(10737418240LL), 2.5, "rough", false},
      {"1 MB on demand", on_demand(1000000), 0.0002, "rough", false},
      {"1 byte: a positive amount rounds to 0.0", on_demand(1), 0.0, "rough", false},
      {"empty on demand: no amount", on_demand(0), std::nullopt, "rough", false},
  };
  // The options hold just the address of the estimator, so it has to outlive the scans in the
  // loop.
  const CostEstimator estimator(15.0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto findings = run(fake({.tables = {{"t", c.table}}}), {.cost_estimator = &estimator});
    ASSERT_EQ(findings.size(), 1u);
    const Finding& f = findings[0];
    EXPECT_EQ(f.estimated_monthly_waste_usd, c.waste);
    // The adjusted amount follows the raw one: a table with no estimate gets no adjusted figure
    // either, rather than a discounted zero.
    EXPECT_EQ(f.adjusted_monthly_waste_usd,
              c.waste ? std::optional(estimator.apply_discount(*c.waste)) : std::nullopt);
    EXPECT_EQ(f.evidence["cost_estimate_quality"], c.quality);
    // Capacity units appear in the evidence for provisioned tables alone. On demand there is no
    // provisioned capacity to report, and the estimate is storage only, hence the quality "rough".
    EXPECT_EQ(f.evidence.contains("read_capacity_units"), c.capacity_keys);
    EXPECT_EQ(f.evidence.contains("write_capacity_units"), c.capacity_keys);
  }
  // The default table's 4096 bytes cost about 0.000001 a month, which rounding removes; what
  // remains is (5 x 0.00013 + 5 x 0.00065) x 730 = 2.847. With no estimator in the options the
  // adjusted amount stays unset.
  auto without = run(fake({}));
  ASSERT_EQ(without.size(), 1u);
  EXPECT_EQ(without[0].estimated_monthly_waste_usd, 2.847);
  EXPECT_FALSE(without[0].adjusted_monthly_waste_usd);
  EXPECT_EQ(IdleDynamoDBTable::estimate_monthly_waste("PROVISIONED", 5, 5, 0), 2.847);  // built-in prices
}

// The amount is what deleting the table ends: the capacity of the table and of each global secondary
// index, and the storage of both. The backup the script keeps bills beside it, said with its size and,
// where the pricing snapshot has the price, its monthly cost.
TEST(IdleDynamoDBTable, AmountIsEverythingTheDeletionEndsAndTheBackupIsTold) {
  // The table holds 2 GiB with the default 5 and 5 units, and its index 1 GiB with 10 and 10. The
  // sums and the separate index figures can then be told apart.
  const Json indexed = table(
      "t", {{"TableSizeBytes", 2147483648LL},
            {"GlobalSecondaryIndexes",
             {{{"IndexName", "by-email"},
               {"IndexSizeBytes", 1073741824LL},
               {"ProvisionedThroughput", {{"ReadCapacityUnits", 10}, {"WriteCapacityUnits", 10}}}}}}});
  auto findings = run(fake({.tables = {{"t", indexed}}}));
  ASSERT_EQ(findings.size(), 1u);
  const Finding& f = findings[0];
  // (15 x 0.00013 + 15 x 0.00065) x 730 + 3 GiB x 0.25
  EXPECT_EQ(f.estimated_monthly_waste_usd, 9.291);
  EXPECT_EQ(f.evidence["index_read_capacity_units"], 10);
  EXPECT_EQ(f.evidence["index_write_capacity_units"], 10);
  EXPECT_EQ(f.evidence["index_size_bytes"], 1073741824LL);
  // Just the table's own 2147483648 bytes, which is 2.0 GiB. The index's 1 GiB adds to the amount
  // saved but not to the size of the backup.
  EXPECT_EQ(f.evidence["final_backup_gb"], 2.0);
  EXPECT_EQ(f.evidence["final_backup_monthly_usd"], nullptr);  // no backup price in this snapshot

  const Remediation unpriced = IdleDynamoDBTable().generate_remediation(f);
  // The same sentence has to appear in the risk summary and as a comment line in the script, so a
  // reader of either one learns that the backup goes on billing.
  const std::string told = "The backup kept for rollback (2.0 GB) bills per GB-month at the region's backup-storage "
                           "price, which the pricing snapshot does not hold, until it is deleted";
  EXPECT_NE(unpriced.risk_summary.find(told), std::string::npos) << unpriced.risk_summary;
  EXPECT_NE(unpriced.cli_script->find("# " + told + "\n"), std::string::npos);

  // With a backup price in the snapshot: its monthly cost.
  const auto with_backup_price = drossmark::testing::snapshot_of(
      {{"dynamodb",
        {{"provisioned_rcu_hour", {{"us-east-1", 0.00013}}},
         {"provisioned_wcu_hour", {{"us-east-1", 0.00065}}},
         {"storage_gb_month", {{"us-east-1", 0.25}}},
         {BACKUP_PRICE_KEY, {{"us-east-1", 0.1}}}}}});
  auto aws = fake({.tables = {{"t", indexed}}});
  // Calls scan directly because run() is tied to the snapshot without a backup price; the scan
  // time then has to be passed by hand.
  auto priced = IdleDynamoDBTable(with_backup_price)
                    .scan(*aws->session(), "us-east-1", "tenant-1", {.scan_time = scan_time()});
  ASSERT_EQ(priced.size(), 1u);
  // The amount is the same as without a backup price. The backup's 2.0 GB x 0.1 = 0.2 a month is
  // reported next to the saving and not subtracted from it.
  EXPECT_EQ(priced[0].estimated_monthly_waste_usd, 9.291);
  EXPECT_EQ(priced[0].evidence["final_backup_monthly_usd"], 0.2);
  EXPECT_NE(IdleDynamoDBTable().generate_remediation(priced[0]).risk_summary.find(
                "The backup kept for rollback (2.0 GB) bills $0.20 a month until it is deleted, beside the saving."),
            std::string::npos);
}

// Capacity and storage at the scanned region's list price from the snapshot; the built-in us-east-1
// figures only where the snapshot has none, and then the finding says so.
TEST(IdleDynamoDBTable, PricesOfTheScannedRegion) {
  const Json on_demand = table(
      "t", {{"BillingModeSummary", {{"BillingMode", "PAY_PER_REQUEST"}}}, {"TableSizeBytes", 10737418240LL}});
  struct Case {
    std::string region;
    Json table;
    double waste;
    bool fallback;
  };
  // ap-south-2 is missing from the snapshot, so its amounts equal those of us-east-1: 2.847 for
  // capacity and 10 GiB x 0.25 = 2.5 for storage. In sa-east-1 the same 10 GiB cost 10 x 0.375 =
  // 3.75.
  const Case cases[] = {
      {"sa-east-1", table("t"), 4.2705, false},  // (5 x 0.000195 + 5 x 0.000975) x 730
      {"sa-east-1", on_demand, 3.75, false},
      {"ap-south-2", table("t"), 2.847, true},
      {"ap-south-2", on_demand, 2.5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region + " " + c.table["BillingModeSummary"]["BillingMode"].get<std::string>());
    auto findings = run(fake({.tables = {{"t", c.table}}}), {}, c.region);
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].estimated_monthly_waste_usd, c.waste);
    // The key is absent when the region's price was found, so its mere presence marks an amount
    // worked out from fallback prices.
    EXPECT_EQ(findings[0].evidence.contains("price_source"), c.fallback);
    if (c.fallback) {
      EXPECT_EQ(findings[0].evidence["price_source"], "fallback");
      EXPECT_NE(findings[0].evidence["price_note"].get<std::string>().find("dynamodb"), std::string::npos);
    }
  }
}

// A table read only through a global secondary index consumes the index's capacity, not the table's.
TEST(IdleDynamoDBTable, ReadsThroughAnIndexAreUse) {
  const Json indexed =
      table("t", {{"GlobalSecondaryIndexes", {{{"IndexName", "by-email"}}, {{"IndexName", "by-date"}}}}});
  struct Case {
    std::string name;
    std::map<std::string, std::vector<double>> index_reads;
    bool reported;
  };
  // The use is put on the second index while the first has none, so a rule that stopped after one
  // index would report the table and fail here.
  const Case cases[] = {
      {"no index read", {}, true},
      {"the second index is read", {{"by-date", {12.0}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = fake({.tables = {{"t", indexed}}, .index_reads = c.index_reads});
    auto findings = run(aws);
    ASSERT_EQ(findings.size(), c.reported ? 1u : 0u);
    const auto calls = aws->calls("cloudwatch", "GetMetricStatistics");
    // Two readings for the table and one of consumed reads for each of the two indexes, in the
    // order the description lists them. The last call is therefore the one for "by-date".
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(
        calls[3].params["Dimensions"],
        Json::parse(
            R"([{"Name": "TableName", "Value": "t"}, {"Name": "GlobalSecondaryIndexName", "Value": "by-date"}])"));
    EXPECT_EQ(calls[3].params["MetricName"], "ConsumedReadCapacityUnits");
    if (c.reported) {
      EXPECT_EQ(findings[0].evidence["global_secondary_indexes"], 2);
    }
  }
}

// Every look-up the rule absorbs is recorded with the rule run; none makes a finding of a table it
// could not judge, exempt tables included.
TEST(IdleDynamoDBTable, AbsorbedFailuresAreRecordedAndNeverEvidenceOfIdleness) {
  const ExemptionChecker checker;
  const Json indexed = table("t", {{"GlobalSecondaryIndexes", {{{"IndexName", "by-email"}}}}});
  struct Case {
    std::string failing;
    std::string operation;
  };
  // Each case breaks one look-up, in the order the scan reaches them. An index's reading is
  // recorded under the same operation as the table's own, without the index name, so the last case
  // expects the same text as the third.
  const Case cases[] = {
      {"DescribeTable", "dynamodb:DescribeTable"},
      {"ListTagsOfResource", "dynamodb:ListTagsOfResource"},
      {"ConsumedReadCapacityUnits", "cloudwatch:GetMetricStatistics AWS/DynamoDB/ConsumedReadCapacityUnits"},
      {"ConsumedWriteCapacityUnits",
       "cloudwatch:GetMetricStatistics AWS/DynamoDB/ConsumedWriteCapacityUnits"},
      {"ConsumedReadCapacityUnits/by-email",
       "cloudwatch:GetMetricStatistics AWS/DynamoDB/ConsumedReadCapacityUnits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    // The exempt tag is valid until 2099, far past the scan time, so while tags can be read the
    // checker drops the table. The tag case is the telling one: with that look-up failing, the
    // exemption cannot be seen.
    auto aws = fake({.tables = {{"t", indexed}},
                     .tags = Json::parse(R"([{"Key": "drossmark:exempt", "Value": "2099-01-01"}])"),
                     .failing = {c.failing}});
    // Tagged exempt: a failed tag read must not let it through.
    auto run_ = drossmark::testing::scan_recording_lookups(IdleDynamoDBTable(prices()), *aws->session(),
                                                           "us-east-1", {.exemption_checker = &checker});
    EXPECT_TRUE(run_.findings.empty());
    // Without a checker the table would be judged: still no finding when a look-up failed.
    auto plain =
        drossmark::testing::scan_recording_lookups(IdleDynamoDBTable(prices()), *aws->session(), "us-east-1");
    // On this second pass the tag exempts nothing, so an empty result can come only from the
    // failed look-up. The table is counted as unjudged, not as in use or idle.
    EXPECT_TRUE(plain.findings.empty());
    ASSERT_EQ(plain.lookups.size(), 1u);
    EXPECT_EQ(plain.lookups[0].operation, c.operation);
    EXPECT_EQ(plain.lookups[0].error_code, "ThrottlingException");
    EXPECT_EQ(plain.lookups[0].unjudged, 1);
    EXPECT_EQ(plain.lookups[0].rule_id, "AWS-DDB-001");
  }
}

// Confidence starts from ownership: HIGH without an owner tag, MEDIUM with one. A table younger
// than the 30-day window lowers HIGH to MEDIUM and leaves MEDIUM where it is.
TEST(IdleDynamoDBTable, OwnershipAgeGuardAndConfidenceBands) {
  struct Case {
    std::string name;
    Json tags;
    Json created;
    OwnershipSignal ownership;
    Confidence confidence;
    double age_days;
    bool sufficient;
  };
  const Json old = "2024-01-01T00:00:00+00:00";
  const Json week_old = "2025-01-24T12:00:00+00:00";
  // Ages are counted back from 2025-01-31T12:00: 2024-01-01 is 396.5 days earlier and
  // 2025-01-24T12:00 is 7.0. An owner key counts even if its value is empty. Without a creation
  // time the age is taken as the whole window, 30.0 days, which counts as sufficient.
  const Case cases[] = {
      {"untagged, old", Json::array(), old, OwnershipSignal::UNOWNED, Confidence::HIGH, 396.5, true},
      {"team with an empty value", Json::parse(R"([{"Key": "team", "Value": ""}])"), old,
       OwnershipSignal::OWNED, Confidence::MEDIUM, 396.5, true},
      {"CreatedBy is no owner key here", Json::parse(R"([{"Key": "CreatedBy", "Value": "x"}])"), old,
       OwnershipSignal::UNOWNED, Confidence::HIGH, 396.5, true},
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
    account.tags = c.tags;
    auto findings = run(fake(account));
    ASSERT_EQ(findings.size(), 1u);
    const Finding& f = findings[0];
    EXPECT_EQ(f.ownership_signal, c.ownership);
    EXPECT_EQ(f.confidence, c.confidence);
    EXPECT_EQ(f.evidence["age_days"], c.age_days);
    EXPECT_EQ(f.evidence["age_coverage_sufficient"], c.sufficient);
    // The reason is given whenever the age falls short, including for the owned table whose
    // confidence was already MEDIUM and did not move.
    EXPECT_EQ(f.evidence.contains("confidence_downgrade_reason"), !c.sufficient);
    if (!c.sufficient) {
      // 7 days of a 30-day window, rounded to three decimals.
      EXPECT_EQ(f.evidence["age_coverage_ratio"], 0.233);
    }
  }
}

// Exemption is decided from the tags before consumption is asked for, so an exempt table causes no
// CloudWatch calls. The date 2025-02-01 is one day after the scan time, so that exemption is still
// in force.
TEST(IdleDynamoDBTable, ExemptAndParkedTablesCostNoMetricRead) {
  const ExemptionChecker checker;
  for (const std::string tags : {R"([{"Key": "drossmark:exempt", "Value": "2025-02-01"}])",
                                 R"([{"Key": "do-not-delete", "Value": "1"}])"}) {
    auto aws = fake({.tags = Json::parse(tags)});
    EXPECT_TRUE(run(aws, {.exemption_checker = &checker}).empty()) << tags;
    EXPECT_EQ(metric_reads(*aws), 0u);
    // The same tags without a checker still give a finding: the exemption comes from the checker
    // in the options, not from the rule itself.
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
  // The options name another account on purpose: the finding must carry the account behind the
  // session, since the script later compares the caller's credentials with it.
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
  // Compares the whole evidence object, so a key added, removed or renamed in the rule fails here.
  // The ratio is 396.5 / 30 = 13.217, and the backup size is 0.0 because 4096 bytes round to
  // nothing in GB.
  EXPECT_EQ(f.evidence, Json::parse(R"({"table_name": "t",
    "table_arn": "arn:aws:dynamodb:us-east-1:111122223333:table/t", "billing_mode": "PROVISIONED", "item_count": 42,
    "table_size_bytes": 4096, "total_read_consumed_30d": 0, "total_write_consumed_30d": 0, "age_days": 396.5,
    "age_coverage_ratio": 13.217, "age_coverage_sufficient": true, "lookback_days": 30,
    "impact_reach_reason": "DynamoDB tables contain production data. Deletion is permanent and irreversible.",
    "cost_estimate_quality": "approximate", "read_capacity_units": 5, "write_capacity_units": 5,
    "final_backup_gb": 0.0, "final_backup_monthly_usd": null,
    "depended_on_by": [], "dependency_checks_unread": []})"));
  IdleDynamoDBTable rule;
  // Its own reads, then the reference map's for tables.
  const auto map_calls = references::source_calls({references::ResourceType::TABLE});
  // The rule's eight own calls must come first, as the next line takes everything from position 8
  // on to be the reference map's. A new call of the rule's own means changing both numbers.
  ASSERT_EQ(rule.api_calls().size(), 8u + map_calls.size());
  EXPECT_EQ(std::vector(rule.api_calls().begin() + 8, rule.api_calls().end()), map_calls);
  EXPECT_EQ(rule.required_permissions().size(), 5u);
  EXPECT_EQ(rule.assess_impact_reach(*fake_account()->session(), Json::object(), "us-east-1"),
            BlastRadiusLevel::HIGH);
}

// A finding as the remediation tests need it, without a scan. With the evidence left empty it
// shows which defaults the advice falls back to.
Finding table_finding(const std::string& name, const Json& evidence = Json::object(),
                      const std::string& account = drossmark::testing::TEST_ACCOUNT) {
  return Finding{.account_id = account,
                 .region = "us-east-1",
                 .resource_id = name,
                 .rule_id = "AWS-DDB-001",
                 .evidence = evidence};
}

TEST(IdleDynamoDBTableRemediation, AdvisoryWithBackupFirst) {
  const Remediation r = IdleDynamoDBTable().generate_remediation(table_finding(
      "orders-2019",
      {{"table_name", "orders-2019"}, {"billing_mode", "PAY_PER_REQUEST"}, {"item_count", 1200}}));
  EXPECT_FALSE(r.terraform);
  // Compared in full, so any change of wording shows up here. The commands take their region from
  // the finding.
  EXPECT_EQ(r.openops, R"(# DynamoDB Idle Table Advisory
# Table: orders-2019
# Billing mode: PAY_PER_REQUEST
# Item count: 1200
# Actions to evaluate:
#   1. Create an on-demand backup: aws dynamodb create-backup --table-name orders-2019 --backup-name orders-2019-final-backup --region us-east-1
#   2. Verify no application code references this table
#   3. Check for DynamoDB Streams consumers
#   4. If safe to delete: run the proposed script (it checks the account, that the table is still unused and backs it up before deleting it)
# WARNING: Table deletion is permanent. Data cannot be recovered without a backup.
)");
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_TRUE(r.requires_approval);
  EXPECT_EQ(r.preconditions, (std::vector<std::string>{"Create on-demand backup before deletion",
                                                       "Verify no application references this table",
                                                       "Check for DynamoDB Streams consumers"}));
  EXPECT_EQ(r.estimated_effort_minutes, 60);
  EXPECT_EQ(r.rollback_steps,
            std::vector<std::string>{
                "Restore table from on-demand backup: aws dynamodb restore-table-from-backup"});
  EXPECT_FALSE(r.reversible);
  // No sentence about the backup's cost follows, because this finding's evidence has no backup
  // size.
  EXPECT_EQ(r.risk_summary, "Table deletion is permanent. Data cannot be recovered. Create a backup first.");
  ASSERT_TRUE(r.cli_script);
  // Syntax and shellcheck are run on the script with its proposal headers added, so that a header
  // which breaks the shell code is caught too.
  const std::string stamped = *core::detector_core::BaseRule::stamp_proposal_headers(r).cli_script;
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(stamped), "");
  EXPECT_EQ(drossmark::testing::shellcheck_findings(stamped), "");
  // Each expected line ties the script to this finding: the account it insists on, the metric
  // dimension it checks, and the table and region it backs up and deletes.
  for (const std::string line :
       {"EXPECTED_ACCOUNT=\"111122223333\"", "--dimensions 'Name=TableName,Value=orders-2019' \\",
        "aws dynamodb create-backup --table-name orders-2019 --backup-name orders-2019-final-backup --region "
        "us-east-1 --query 'BackupDetails.BackupArn' --output text)",
        "aws dynamodb delete-table --table-name orders-2019 --region us-east-1"})
    EXPECT_NE(r.cli_script->find(line), std::string::npos) << line;

  // Defaults: the resource id everywhere, PROVISIONED, 0 items.
  const Remediation defaults = IdleDynamoDBTable().generate_remediation(table_finding("legacy"));
  EXPECT_NE(defaults.openops->find("# Table: legacy\n# Billing mode: PROVISIONED\n# Item count: 0\n"),
            std::string::npos);
  EXPECT_NE(
      defaults.openops->find("--table-name legacy --backup-name legacy-final-backup --region us-east-1\n"),
      std::string::npos);
  EXPECT_NE(defaults.cli_script->find("delete-table --table-name legacy --region us-east-1\n"),
            std::string::npos);

  // A name the sanitiser changed names another table: no command is shown for it.
  const Remediation altered = IdleDynamoDBTable().generate_remediation(table_finding("orders;rm -rf ~"));
  EXPECT_FALSE(altered.cli_script);
  EXPECT_EQ(altered.openops->find("delete-table"), std::string::npos) << *altered.openops;
  EXPECT_EQ(altered.openops->find("create-backup"), std::string::npos) << *altered.openops;

  // No account to check the credentials against: no command either.
  const Remediation unknown =
      IdleDynamoDBTable().generate_remediation(table_finding("orders", {}, "unknown"));
  EXPECT_FALSE(unknown.cli_script);
  EXPECT_EQ(unknown.openops->find("create-backup"), std::string::npos) << *unknown.openops;
}

// Table names run to 255 characters and backup names may not: the backup name is cut to fit.
TEST(IdleDynamoDBTableRemediation, BackupNameStaysWithinAwsLimit) {
  EXPECT_EQ(final_backup_name("orders"), "orders-final-backup");
  const std::string longest(255, 'a');
  const std::string name = final_backup_name(longest);
  EXPECT_EQ(name.size(), 255u);
  // The suffix "-final-backup" has 13 characters, leaving 255 - 13 = 242 for the table name. The
  // table name is what gets cut, so the suffix survives whole.
  EXPECT_EQ(name, std::string(242, 'a') + "-final-backup");
  const std::string dotted = final_backup_name(std::string(250, 'b') + ".v2_x");
  EXPECT_EQ(dotted.size(), 255u);
  const Remediation r = IdleDynamoDBTable().generate_remediation(table_finding(longest));
  ASSERT_TRUE(r.cli_script);
  // The space after the name shows that the argument ends there. The next check makes sure the
  // uncut table name is not used for the backup.
  EXPECT_NE(r.cli_script->find("--backup-name " + name + " "), std::string::npos);
  EXPECT_EQ(r.cli_script->find("--backup-name " + longest), std::string::npos);
}

// The script stops before changing anything unless it runs in the finding's account and the table
// is still ACTIVE and unused, and deletes only once the backup is AVAILABLE.
TEST(IdleDynamoDBTableRemediation, ScriptGuardsAgainstAStubCli) {
  const std::string script = *IdleDynamoDBTable().generate_remediation(table_finding("orders")).cli_script;
  struct Case {
    std::string name;
    std::string stub;
    int status;
    std::vector<std::string> calls;
  };
  // The stub picks its answer by the first two arguments, and every answer has a default that
  // describes an idle table; a case changes one through a variable. Describe-table serves two
  // questions, told apart by IndexName in the arguments: the index list, with "None" for no index,
  // or the status. BUSY is a fragment of the arguments: readings that contain it answer 2, the
  // others 0. TAGS goes through %b, which turns its \t and \n into real tabs and line breaks.
  const std::string idle_stub =
      "case \"$1 $2\" in\n"
      "  \"sts get-caller-identity\") echo ${ACCOUNT:-111122223333} ;;\n"
      "  \"dynamodb describe-table\") if [[ \"$*\" == *IndexName* ]]; then echo ${INDEXES:-None}; else echo "
      "${STATUS:-ACTIVE}; fi ;;\n"
      "  \"cloudwatch get-metric-statistics\") if [[ \"$*\" == *${BUSY:-none}* ]]; then echo 2; else echo 0; "
      "fi ;;\n"
      "  \"dynamodb create-backup\") echo arn:aws:dynamodb:us-east-1:111122223333:table/orders/backup/1 ;;\n"
      "  \"dynamodb describe-backup\") echo ${BACKUP:-AVAILABLE} ;;\n"
      "  \"dynamodb list-tags-of-resource\") printf '%b\\n' \"${TAGS:-}\" ;;\n"
      "esac";
  // The calls up to the point where the table is known to be idle: credentials, status, consumed
  // reads, consumed writes, then the list of indexes. With an index present, one more reading per
  // index follows.
  const std::vector<std::string> checks = {"sts get-caller-identity", "dynamodb describe-table",
                                           "cloudwatch get-metric-statistics",
                                           "cloudwatch get-metric-statistics", "dynamodb describe-table"};
  // Takes the list by value, so the shared prefixes stay as they are while each case adds its own
  // calls.
  auto with = [](std::vector<std::string> calls, std::initializer_list<std::string> more) {
    calls.insert(calls.end(), more);
    return calls;
  };
  // Its own tags, read right before the backup (by the ARN describe-table gives).
  const std::vector<std::string> checked =
      with(checks, {"dynamodb describe-table", "dynamodb list-tags-of-resource"});
  // The call lists show where each guard stops. A wrong account ends the script after one call,
  // and writes are noticed at the second reading. The parked tag is spelt in mixed case, so
  // matching must ignore case; it stops the script before a backup is made. A backup that does not
  // become AVAILABLE leaves the table in place.
  const Case cases[] = {
      {"idle", "", 0,
       with(checked, {"dynamodb create-backup", "dynamodb describe-backup", "dynamodb delete-table"})},
      {"parked since the scan: no backup either", "TAGS='team\\tdata\\nDrossMark:Parked\\tTrue'", 1, checked},
      {"another account", "ACCOUNT=444455556666", 1, {"sts get-caller-identity"}},
      {"being updated", "STATUS=UPDATING", 1, {"sts get-caller-identity", "dynamodb describe-table"}},
      {"written since the scan",
       "BUSY=ConsumedWriteCapacityUnits",
       1,
       {"sts get-caller-identity", "dynamodb describe-table", "cloudwatch get-metric-statistics",
        "cloudwatch get-metric-statistics"}},
      {"read through an index", "INDEXES=by-email BUSY=GlobalSecondaryIndexName", 1,
       with(checks, {"cloudwatch get-metric-statistics"})},
      {"backup not available", "BACKUP=DELETED", 1,
       with(checked, {"dynamodb create-backup", "dynamodb describe-backup"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ninety polls of a backup that never becomes available would take 15 minutes: sleep is a no-op.
    const auto run_ = drossmark::testing::run_with_stub_aws(
        "sleep() { :; }\n" + std::string(c.stub.empty() ? "" : "export " + c.stub + "\n") + script,
        idle_stub);
    EXPECT_EQ(run_.status, c.status) << run_.output;
    std::vector<std::string> calls = run_.commands();
    // The full run has 7 checks, 1 create-backup and 90 polls, 98 calls. Cutting the list to 9
    // keeps a single poll, which lets the case spell out its calls like the others; the exact
    // count before the cut also shows that no delete-table followed.
    if (c.name == "backup not available") {  // polled until it gives up
      ASSERT_EQ(calls.size(), 98u);          // 90 polls
      calls.resize(9);
    }
    EXPECT_EQ(calls, c.calls) << run_.output;
  }
}
}  // namespace
}  // namespace drossmark::rules::idle::idle_nosql_table
