#include "drossmark/rules/idle/idle_function.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/util/log.hpp"
#include "support/script_runs.hpp"
#include "rules/rule_test_support.hpp"
#include "support/bash_check.hpp"

namespace drossmark::rules::idle::idle_function {
namespace {
using core::schemas::Confidence;
using core::schemas::OwnershipSignal;
using drossmark::testing::fake_account;
using drossmark::testing::FakeAws;
using drossmark::testing::finding_for;
using drossmark::testing::scan_time;
using exemptions::label_waiver::ExemptionChecker;
using pricing::cost_estimator::CostEstimator;

const std::string ARN_PREFIX = "arn:aws:lambda:us-east-1:111122223333:function:";

Json function(const std::string& name, const Json& extra = Json::object()) {
  Json f = {{"FunctionName", name},    {"FunctionArn", ARN_PREFIX + name},
            {"Runtime", "python3.12"}, {"MemorySize", 128},
            {"CodeSize", 2048},        {"LastModified", "2024-06-01T10:00:00.000+0000"}};
  f.update(extra);
  return f;
}

// The account: functions, their invocation "Sum"s (missing: no datapoints), tags and provisioned
// concurrency pages (missing: none), its regions and the Lambda@Edge replicas listed in each.
struct Account {
  std::vector<Json> functions;
  std::map<std::string, std::vector<Json>> sums;
  std::map<std::string, Json> tags;
  std::vector<Json> concurrency_pages;  // of every function
  // GetFunction, GetMetricStatistics, ListProvisionedConcurrencyConfigs, DescribeRegions, or
  // "replicas:<region>" (the replica listing of one region)
  std::set<std::string> failing;
  std::vector<std::string> regions = {"us-east-1", "eu-west-1"};
  std::map<std::string, std::vector<std::string>> replicas;  // region -> replicated master names
  // What may invoke the functions: event source mappings, EventBridge rules (with "Targets", a list of
  // ARNs), Scheduler schedules, resource-based policies and function URLs by function name. Their
  // reads fail when "ListEventSourceMappings", "ListRules", "ListSchedules", "GetPolicy" or
  // "ListFunctionUrlConfigs" is in failing.
  std::vector<Json> mappings;
  std::vector<Json> rules;
  std::vector<Json> schedules;
  std::map<std::string, Json> policies;
  std::map<std::string, std::vector<Json>> urls;
};

std::shared_ptr<FakeAws> fake(const Account& a) {
  auto aws = fake_account();
  aws->handle("lambda", "ListFunctions", [a](const Json& p, const std::string& region) {
    if (!p.contains("MasterRegion")) return Json{{"Functions", a.functions}};
    if (a.failing.count("replicas:" + region))
      throw aws::ServiceError("AccessDeniedException", "denied by policy", 403, "ListFunctions");
    Json replicas = Json::array();
    if (auto it = a.replicas.find(region); it != a.replicas.end())
      for (const auto& master : it->second)
        replicas.push_back(
            {{"FunctionName", "us-east-1." + master},
             {"FunctionArn", "arn:aws:lambda:" + region + ":111122223333:function:us-east-1." + master},
             {"MasterArn", "arn:aws:lambda:us-east-1:111122223333:function:" + master}});
    return Json{{"Functions", replicas}};
  });
  aws->handle("ec2", "DescribeRegions", [a](const Json&, const std::string&) {
    if (a.failing.count("DescribeRegions"))
      throw aws::ServiceError("UnauthorizedOperation", "no", 403, "DescribeRegions");
    Json regions = Json::array();
    for (const auto& r : a.regions) regions.push_back({{"RegionName", r}});
    return Json{{"Regions", regions}};
  });
  aws->handle("lambda", "GetFunction", [a](const Json& p, const std::string&) {
    if (a.failing.count("GetFunction"))
      throw aws::ServiceError("AccessDeniedException", "no", 403, "GetFunction");
    Json out = {{"Configuration", {{"FunctionName", p["FunctionName"]}}}};
    if (auto it = a.tags.find(p["FunctionName"]); it != a.tags.end()) out["Tags"] = it->second;
    return out;
  });
  aws->handle("cloudwatch", "GetMetricStatistics", [a](const Json& p, const std::string&) {
    if (a.failing.count("GetMetricStatistics"))
      throw aws::ServiceError("Throttling", "Rate exceeded", 400, "GetMetricStatistics");
    Json points = Json::array();
    if (auto it = a.sums.find(p["Dimensions"][0]["Value"]); it != a.sums.end())
      for (const Json& sum : it->second) {
        Json dp = {{"Timestamp", "2025-01-01T12:00:00+00:00"}};
        if (!sum.is_null()) dp["Sum"] = sum;
        points.push_back(dp);
      }
    return Json{{"Datapoints", points}};
  });
  auto denied = [](const std::string& op) { return aws::ServiceError("AccessDeniedException", "no", 403, op); };
  aws->handle("lambda", "ListEventSourceMappings", [a, denied](const Json&, const std::string&) {
    if (a.failing.count("ListEventSourceMappings")) throw denied("ListEventSourceMappings");
    return Json{{"EventSourceMappings", a.mappings}};
  });
  aws->on("events", "ListEventBuses", {{"EventBuses", Json::array({{{"Name", "default"}}})}});
  aws->handle("events", "ListRules", [a, denied](const Json&, const std::string&) {
    if (a.failing.count("ListRules")) throw denied("ListRules");
    Json rules = Json::array();
    for (Json rule : a.rules) {
      rule.erase("Targets");
      rules.push_back(rule);
    }
    return Json{{"Rules", rules}};
  });
  aws->handle("events", "ListTargetsByRule", [a](const Json& p, const std::string&) {
    Json targets = Json::array();
    for (const Json& rule : a.rules)
      if (rule["Name"] == p["Rule"])
        for (const Json& arn : rule["Targets"]) targets.push_back({{"Id", "1"}, {"Arn", arn}});
    return Json{{"Targets", targets}};
  });
  aws->handle("scheduler", "ListSchedules", [a, denied](const Json&, const std::string&) {
    if (a.failing.count("ListSchedules")) throw denied("ListSchedules");
    return Json{{"Schedules", a.schedules}};
  });
  aws->handle("lambda", "GetPolicy", [a, denied](const Json& p, const std::string&) {
    if (a.failing.count("GetPolicy")) throw denied("GetPolicy");
    auto it = a.policies.find(p["FunctionName"]);
    if (it == a.policies.end())
      throw aws::ServiceError("ResourceNotFoundException", "The resource you requested does not exist.", 404,
                              "GetPolicy");
    return Json{{"Policy", it->second.dump()}, {"RevisionId", "r1"}};
  });
  aws->handle("lambda", "ListFunctionUrlConfigs", [a, denied](const Json& p, const std::string&) {
    if (a.failing.count("ListFunctionUrlConfigs")) throw denied("ListFunctionUrlConfigs");
    auto it = a.urls.find(p["FunctionName"]);
    return Json{{"FunctionUrlConfigs", it == a.urls.end() ? Json::array() : Json(it->second)}};
  });
  if (a.failing.count("ListProvisionedConcurrencyConfigs"))
    aws->fail("lambda", "ListProvisionedConcurrencyConfigs", "ResourceNotFoundException", "no", 404);
  else if (!a.concurrency_pages.empty())
    aws->pages("lambda", "ListProvisionedConcurrencyConfigs", a.concurrency_pages);
  else
    aws->on("lambda", "ListProvisionedConcurrencyConfigs",
            {{"ProvisionedConcurrencyConfigs", Json::array()}});
  return aws;
}

// A snapshot without Lambda prices: every amount comes from the rule's built-in figures.
std::shared_ptr<const pricing::snapshot::SnapshotLoader> no_lambda_prices() {
  static auto loader =
      drossmark::testing::snapshot_of({{"nat_gateway", {{"_default", {{"us-east-1", 0.045}}}}}});
  return loader;
}

std::vector<Finding> run(const std::shared_ptr<FakeAws>& aws, ScanOptions options = {},
                         const std::string& region = "us-east-1") {
  options.scan_time = scan_time();
  return IdleLambdaFunction(no_lambda_prices()).scan(*aws->session(), region, "tenant-1", std::move(options));
}

TEST(IdleLambdaFunction, ZeroInvocationsOverThirtyDays) {
  struct Case {
    std::string name;
    std::vector<Json> sums;  // null: a datapoint without "Sum"
    bool reported;
  };
  const Case cases[] = {
      {"no datapoints", {}, true},      {"a datapoint without Sum", {nullptr}, true},
      {"a zero sum", {0.0}, true},      {"a fraction truncates to zero", {0.5}, true},
      {"one invocation", {1.0}, false}, {"fractions adding up to one", {0.5, 0.5}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = fake({.functions = {function("fn")}, .sums = {{"fn", c.sums}}});
    auto findings = run(aws);
    ASSERT_EQ(findings.size(), c.reported ? 1u : 0u);
    // Provisioned concurrency is looked up only for a function found idle.
    EXPECT_EQ(aws->calls("lambda", "ListProvisionedConcurrencyConfigs").size(), c.reported ? 1u : 0u);
    if (c.reported) {
      EXPECT_EQ(findings[0].evidence["total_invocations_30d"], 0);
    }
  }

  auto aws = fake({.functions = {function("fn")}});
  run(aws);
  const Json request = aws->calls("cloudwatch", "GetMetricStatistics").at(0).params;
  EXPECT_EQ(request["Namespace"], "AWS/Lambda");
  EXPECT_EQ(request["MetricName"], "Invocations");
  EXPECT_EQ(request["Dimensions"], Json::parse(R"([{"Name": "FunctionName", "Value": "fn"}])"));
  EXPECT_EQ(request["Period"], 2592000);  // one period over the whole window
  EXPECT_EQ(request["Statistics"], Json({"Sum"}));
  EXPECT_EQ(Timestamp::parse_iso(request["StartTime"]), scan_time().plus_days(-30));
  EXPECT_EQ(Timestamp::parse_iso(request["EndTime"]), scan_time());
}

TEST(IdleLambdaFunction, UnreadableInvocationsSkipTheFunctionWithOneWarning) {
  log::Capture logs;
  auto aws = fake({.functions = {function("a"), function("b")}, .failing = {"GetMetricStatistics"}});
  EXPECT_TRUE(run(aws).empty());
  EXPECT_TRUE(aws->calls("lambda", "ListProvisionedConcurrencyConfigs").empty());
  std::vector<std::string> warnings;
  for (const auto& r : logs.records())
    if (r.logger == "drossmark.rules.idle.idle_function" && r.level == spdlog::level::warn)
      warnings.push_back(r.message);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "AWS-LAMBDA-001: skipped Lambda function a: CloudWatch GetMetricStatistics for "
                          "AWS/Lambda/Invocations failed, so its invocation count is unknown",
                          "AWS-LAMBDA-001: skipped Lambda function b: CloudWatch GetMetricStatistics for "
                          "AWS/Lambda/Invocations failed, so its invocation count is unknown"}));
}

TEST(IdleLambdaFunction, ProvisionedConcurrencyIsPricedPerAllocatedUnit) {
  auto configs = [](std::vector<Json> entries) { return Json{{"ProvisionedConcurrencyConfigs", entries}}; };
  const Json allocated_1 = {{"AllocatedProvisionedConcurrentExecutions", 1},
                            {"RequestedProvisionedConcurrentExecutions", 1}};
  struct Case {
    std::string name;
    int memory_mb;
    std::vector<Json> pages;  // empty: no configuration
    bool listing_fails;
    std::optional<double> waste;  // none: the cost is unknown
    bool has_concurrency;
  };
  const Case cases[] = {
      {"none", 128, {}, false, 0.0, false},
      {"one unit at 128 MB", 128, {configs({allocated_1})}, false, 1.5053, true},
      {"one configuration of 50 units at 1024 MB",
       1024,
       {configs({{{"AllocatedProvisionedConcurrentExecutions", 50},
                  {"RequestedProvisionedConcurrentExecutions", 50}}})},
       false,
       602.1216,
       true},
      {"requested while not yet allocated, over two pages",
       1024,
       {configs({allocated_1}), configs({{{"RequestedProvisionedConcurrentExecutions", 3}}})},
       false,
       48.1697,
       true},
      {"a configuration allocated 0 is found but costs nothing",
       3008,
       {configs({{{"AllocatedProvisionedConcurrentExecutions", 0},
                  {"RequestedProvisionedConcurrentExecutions", 5}}})},
       false,
       0.0,
       true},
      // A failed listing is no evidence of "no concurrency": the amount is unknown, not 0.0.
      {"listing fails: the cost is unknown", 128, {configs({allocated_1})}, true, std::nullopt, false},
  };
  const CostEstimator estimator(20.0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Account account{.functions = {function("fn", {{"MemorySize", c.memory_mb}})}};
    account.concurrency_pages = c.pages;
    if (c.listing_fails) account.failing.insert("ListProvisionedConcurrencyConfigs");
    auto aws = fake(account);
    auto run_ = drossmark::testing::scan_recording_lookups(
        IdleLambdaFunction(no_lambda_prices()), *aws->session(), "us-east-1", {.cost_estimator = &estimator});
    ASSERT_EQ(run_.findings.size(), 1u);  // idle whatever its concurrency
    const Finding& f = run_.findings[0];
    EXPECT_EQ(f.estimated_monthly_waste_usd, c.waste);
    EXPECT_EQ(f.evidence.contains("has_provisioned_concurrency"), c.has_concurrency);
    EXPECT_EQ(f.evidence.contains("waste_unknown_reason"), !c.waste.has_value());
    if (c.waste && *c.waste > 0) {
      EXPECT_EQ(f.adjusted_monthly_waste_usd, estimator.apply_discount(*c.waste));
    } else {
      EXPECT_FALSE(f.adjusted_monthly_waste_usd);
    }
    // The built-in figure stood in for the region's list price: the finding says so.
    EXPECT_EQ(f.evidence.value("price_source", ""), c.has_concurrency ? "fallback" : "");
    EXPECT_EQ(f.evidence.value("architecture", ""), c.has_concurrency ? "x86_64" : "");
    EXPECT_EQ(aws->calls("lambda", "ListProvisionedConcurrencyConfigs").size(), 1u);
    EXPECT_EQ(run_.lookups.size(), c.listing_fails ? 1u : 0u);
  }
}

// Provisioned concurrency at the scanned region's list price for the function's architecture (arm64
// lists 20% below x86), from the snapshot; the built-in figure only where the snapshot has none.
TEST(IdleLambdaFunction, ProvisionedConcurrencyAtTheRegionsPriceByArchitecture) {
  const auto snapshot = drossmark::testing::snapshot_of(
      {{"lambda",
        {{"provisioned_concurrency_gb_second_x86", {{"us-east-1", 4.1667e-06}, {"sa-east-1", 6.6372e-06}}},
         {"provisioned_concurrency_gb_second_arm64",
          {{"us-east-1", 3.3334e-06}, {"sa-east-1", 5.30976e-06}}}}}});
  struct Case {
    std::string region;
    Json architectures;  // null: the member is absent (x86_64)
    double waste;        // one unit at 1024 MB
    bool fallback;
  };
  const Case cases[] = {
      {"us-east-1", nullptr, 10.8001, false},
      {"us-east-1", {"x86_64"}, 10.8001, false},
      {"us-east-1", {"arm64"}, 8.6402, false},
      {"sa-east-1", {"arm64"}, 13.7629, false},
      {"sa-east-1", {"x86_64"}, 17.2036, false},
      // No price for the region: the rule's figure, 20% less for arm64, marked as a fallback.
      {"ap-south-2", {"x86_64"}, 12.0424, true},
      {"ap-south-2", {"arm64"}, 9.6339, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region + " " + c.architectures.dump());
    Json fn = function("fn", {{"MemorySize", 1024}});
    if (!c.architectures.is_null()) fn["Architectures"] = c.architectures;
    Account account{.functions = {fn},
                    .concurrency_pages = {{{"ProvisionedConcurrencyConfigs",
                                            {{{"AllocatedProvisionedConcurrentExecutions", 1}}}}}},
                    .regions = {c.region}};
    auto aws = fake(account);
    auto findings =
        IdleLambdaFunction(snapshot).scan(*aws->session(), c.region, "t", {.scan_time = scan_time()});
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].estimated_monthly_waste_usd, c.waste);
    EXPECT_EQ(findings[0].evidence.contains("price_source"), c.fallback);
    if (c.fallback) {
      EXPECT_NE(findings[0].evidence["price_note"].get<std::string>().find("lambda"), std::string::npos);
    }
  }
}

TEST(IdleLambdaFunction, OwnershipAgeGuardAndConfidenceBands) {
  struct Case {
    std::string name;
    Json tags;
    std::string last_modified;
    OwnershipSignal ownership;
    Confidence confidence;
    double age_days;
    double ratio;
    bool sufficient;
  };
  const Case cases[] = {
      {"untagged, old", Json::object(), "2024-06-01T10:00:00.000+0000", OwnershipSignal::UNOWNED,
       Confidence::HIGH, 244.1, 8.136, true},
      {"Team with an empty value",
       {{"Team", ""}},
       "2024-06-01T10:00:00.000+0000",
       OwnershipSignal::OWNED,
       Confidence::MEDIUM,
       244.1,
       8.136,
       true},
      {"OWNER is no owner key",
       {{"OWNER", "x"}},
       "2024-06-01T10:00:00.000+0000",
       OwnershipSignal::UNOWNED,
       Confidence::HIGH,
       244.1,
       8.136,
       true},
      {"modified 10 days ago lowers HIGH", Json::object(), "2025-01-21T12:00:00.000+0000",
       OwnershipSignal::UNOWNED, Confidence::MEDIUM, 10.0, 0.333, false},
      {"modified exactly 15 days ago passes", Json::object(), "2025-01-16T12:00:00.000+0000",
       OwnershipSignal::UNOWNED, Confidence::HIGH, 15.0, 0.5, true},
      {"tagged and young: reason still written",
       {{"owner", "a"}},
       "2025-01-21T12:00:00.000+0000",
       OwnershipSignal::OWNED,
       Confidence::MEDIUM,
       10.0,
       0.333,
       false},
      {"no last-modified time: full window", Json::object(), "", OwnershipSignal::UNOWNED, Confidence::HIGH,
       30.0, 1.0, true},
      {"unreadable last-modified time: full window", Json::object(), "last tuesday", OwnershipSignal::UNOWNED,
       Confidence::HIGH, 30.0, 1.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Account account{.functions = {function("fn", {{"LastModified", c.last_modified}})}};
    account.tags["fn"] = c.tags;
    auto findings = run(fake(account));
    ASSERT_EQ(findings.size(), 1u);
    const Finding& f = findings[0];
    EXPECT_EQ(f.ownership_signal, c.ownership);
    EXPECT_EQ(f.confidence, c.confidence);
    EXPECT_EQ(f.tags, kit::tags_from_map(c.tags));
    EXPECT_EQ(f.evidence["age_days_since_last_modified"], c.age_days);
    EXPECT_EQ(f.evidence["age_coverage_ratio"], c.ratio);
    EXPECT_EQ(f.evidence["age_coverage_sufficient"], c.sufficient);
    EXPECT_EQ(f.evidence["last_modified"], c.last_modified);
    if (c.sufficient) {
      EXPECT_FALSE(f.evidence.contains("confidence_downgrade_reason"));
    } else {
      EXPECT_EQ(f.evidence["confidence_downgrade_reason"],
                "Resource is only 10.0 day(s) old, but the rule relies on a 30-day observation window. "
                "Coverage 33% "
                "is below the 50% minimum (15.0 days) required for HIGH confidence — there is not yet enough "
                "history "
                "to distinguish 'genuinely idle' from 'newly deployed'.");
    }
  }
}

TEST(IdleLambdaFunction, ExemptAndParkedFunctionsCostNoMetricRead) {
  const ExemptionChecker checker;
  auto tagged = [](const std::string& name, const std::string& key, const std::string& value) {
    return std::pair<std::string, Json>{name, {{key, value}}};
  };
  Account account{
      .functions = {function("exempt"), function("parked"), function("expired")},
      .tags = {tagged("exempt", "drossmark:exempt", "2026-01-01"), tagged("parked", "backup", " YES "),
               tagged("expired", "drossmark:exempt", "2025-01-31")}};
  auto aws = fake(account);
  auto findings = run(aws, {.exemption_checker = &checker});
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].evidence["function_name"], "expired");
  EXPECT_EQ(drossmark::testing::keys_of(findings[0].evidence).back(), "exempt_expired");
  EXPECT_EQ(findings[0].evidence["exempt_expired"], true);
  ASSERT_EQ(aws->calls("cloudwatch", "GetMetricStatistics").size(), 1u);

  // Without a checker nothing is exempt, parked or expired.
  auto without = run(fake(account));
  EXPECT_EQ(without.size(), 3u);
  for (const auto& f : without) EXPECT_FALSE(f.evidence.contains("exempt_expired"));
}

TEST(IdleLambdaFunction, FindingFieldsEvidenceAndDefaults) {
  auto aws = fake({.functions = {Json{{"FunctionName", "bare"}, {"FunctionArn", ARN_PREFIX + "bare"}}}});
  auto findings = run(aws, {.account_id = "999999999999"});
  ASSERT_EQ(findings.size(), 1u);
  const Finding& f = findings[0];
  EXPECT_EQ(f.account_id, drossmark::testing::TEST_ACCOUNT);
  EXPECT_EQ(f.resource_id, ARN_PREFIX + "bare");
  EXPECT_EQ(f.resource_type, "lambda:function");
  EXPECT_EQ(f.rule_id, "AWS-LAMBDA-001");
  EXPECT_EQ(f.category, core::schemas::Category::IDLE);
  EXPECT_EQ(f.impact_reach, BlastRadiusLevel::LOW);
  EXPECT_EQ(f.scanned_at, "2025-01-31T12:00:00+00:00");
  EXPECT_FALSE(f.remediation);
  EXPECT_EQ(f.evidence, Json::parse(R"({
    "function_name": "bare", "function_arn": "arn:aws:lambda:us-east-1:111122223333:function:bare",
    "runtime": "unknown", "memory_mb": 128, "code_size_bytes": 0, "last_modified": "",
    "total_invocations_30d": 0, "age_days_since_last_modified": 30.0, "age_coverage_ratio": 1.0,
    "age_coverage_sufficient": true, "lookback_days": 30,
    "impact_reach_reason": "Function has not been invoked in 30+ days; likely safe to delete but verify no scheduled triggers",
    "cost_estimate_quality": "approximate", "lambda_edge_replicas_checked": true})"));

  auto empty = fake({});
  EXPECT_TRUE(run(empty).empty());
  EXPECT_EQ(empty->calls().size(), 2u);  // STS and the listing
  // A malformed item is skipped (a failed look-up names it) while its neighbours are judged.
  EXPECT_TRUE((run(fake({.functions = {Json{{"FunctionName", "no-arn"}}}}))).empty());
}

TEST(IdleLambdaFunction, FunctionSecretsNeverReachFindingsOrLogs) {
  const Json secret_answer = {
      {"Configuration",
       {{"FunctionName", "fn"}, {"Environment", {{"Variables", {{"DB_PASSWORD", "hunter2-secret"}}}}}}},
      {"Code", {{"Location", "https://bucket.s3.amazonaws.com/fn.zip?X-Amz-Signature=sig-secret"}}}};
  for (const bool malformed_tags : {false, true}) {
    SCOPED_TRACE(malformed_tags ? "a malformed tag map" : "readable tags");
    log::Capture logs;
    Account account{.functions = {function("fn")}};
    auto aws = fake(account);
    Json answer = secret_answer;
    answer["Tags"] = malformed_tags ? Json{{"Owner", 7}} : Json{{"Owner", "a"}};
    aws->handle("lambda", "GetFunction", nullptr);
    aws->on("lambda", "GetFunction", answer);
    auto run_ = drossmark::testing::scan_recording_lookups(IdleLambdaFunction(no_lambda_prices()),
                                                           *aws->session(), "us-east-1");
    std::string stored;
    for (const auto& f : run_.findings) {
      stored += json_text(f.to_dict());
      stored += json_text(IdleLambdaFunction().generate_remediation(f).to_dict());
    }
    for (const std::string secret : {"hunter2-secret", "sig-secret", "DB_PASSWORD"}) {
      EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
      EXPECT_FALSE(logs.contains(secret)) << secret;
    }
    // Tags that cannot be read leave the exemption unknown: no finding, and the failure recorded.
    EXPECT_EQ(run_.findings.size(), malformed_tags ? 0u : 1u);
    EXPECT_EQ(logs.contains("Failed to fetch tags for Lambda fn"), malformed_tags);
    ASSERT_EQ(run_.lookups.size(), malformed_tags ? 1u : 0u);
    if (malformed_tags) {
      EXPECT_EQ(run_.lookups[0].operation, "lambda:GetFunction");
    }
  }
}

// Every look-up the rule absorbs is recorded with the rule run, and none of them makes a finding of a
// function it could not judge.
TEST(IdleLambdaFunction, AbsorbedFailuresAreRecordedAndNeverEvidenceOfIdleness) {
  const ExemptionChecker checker;
  struct Case {
    std::string name;
    std::set<std::string> failing;
    std::string operation;  // of the one recorded failure
    std::optional<long long> unjudged;
    bool reported;
    Confidence confidence;
  };
  const Case cases[] = {
      {"tags (of both functions)", {"GetFunction"}, "lambda:GetFunction", 2, false, Confidence::HIGH},
      {"invocations",
       {"GetMetricStatistics"},
       "cloudwatch:GetMetricStatistics AWS/Lambda/Invocations",
       1,
       false,
       Confidence::HIGH},
      {"provisioned concurrency (cost unknown, still idle)",
       {"ListProvisionedConcurrencyConfigs"},
       "lambda:ListProvisionedConcurrencyConfigs",
       0,
       true,
       Confidence::HIGH},
      {"the account's regions (us-east-1 replicas still listed)",
       {"DescribeRegions"},
       "ec2:DescribeRegions",
       std::nullopt,
       true,
       Confidence::MEDIUM},
      {"the replicas of one region",
       {"replicas:eu-west-1"},
       "lambda:ListFunctions (Lambda@Edge replicas in eu-west-1)",
       std::nullopt,
       true,
       Confidence::MEDIUM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "kept" carries an exemption tag: whatever fails, it is never reported.
    Account account{.functions = {function("fn"), function("kept")},
                    .tags = {{"kept", {{"drossmark:exempt", "2099-01-01"}}}},
                    .failing = c.failing};
    auto aws = fake(account);
    auto run_ =
        drossmark::testing::scan_recording_lookups(IdleLambdaFunction(no_lambda_prices()), *aws->session(),
                                                   "us-east-1", {.exemption_checker = &checker});
    ASSERT_EQ(run_.findings.size(), c.reported ? 1u : 0u);
    ASSERT_EQ(run_.lookups.size(), 1u);
    const auto& failure = run_.lookups[0];
    EXPECT_EQ(failure.operation, c.operation);
    EXPECT_EQ(failure.rule_id, "AWS-LAMBDA-001");
    EXPECT_EQ(failure.account_id, drossmark::testing::TEST_ACCOUNT);
    EXPECT_EQ(failure.region, "us-east-1");
    EXPECT_FALSE(failure.error_code.empty());
    EXPECT_EQ(failure.unjudged, c.unjudged);
    if (c.reported) {
      const Finding& f = run_.findings[0];
      EXPECT_EQ(f.evidence["function_name"], "fn");
      EXPECT_EQ(f.confidence, c.confidence);
      EXPECT_EQ(f.ownership_signal, OwnershipSignal::UNOWNED);
      EXPECT_EQ(f.evidence.contains("confidence_cap_reason"), c.confidence == Confidence::MEDIUM);
    }
  }

  // No replica list at all: whether a function is replicated is unknown, so none is judged.
  auto aws = fake({.functions = {function("fn")}, .failing = {"replicas:us-east-1", "replicas:eu-west-1"}});
  auto run_ = drossmark::testing::scan_recording_lookups(IdleLambdaFunction(no_lambda_prices()),
                                                         *aws->session(), "us-east-1");
  EXPECT_TRUE(run_.findings.empty());
  EXPECT_EQ(run_.lookups.size(), 2u);
}

// Lambda@Edge: replicas publish the function's invocations under "us-east-1.<name>" in the regions
// where they ran, so its own name reads 0 however busy it is. A replicated function is never reported.
TEST(IdleLambdaFunction, LambdaEdgeFunctionsAreNotJudgedByTheirOwnName) {
  Account account{.functions = {function("edge-auth"), function("plain"), function("edge-rewrite")},
                  .regions = {"us-east-1", "eu-west-1", "ap-northeast-1"},
                  .replicas = {{"eu-west-1", {"edge-auth"}}, {"ap-northeast-1", {"edge-rewrite", "other"}}}};
  auto aws = fake(account);
  auto findings = run(aws);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].evidence["function_name"], "plain");
  EXPECT_EQ(findings[0].confidence, Confidence::HIGH);
  EXPECT_EQ(findings[0].evidence["lambda_edge_replicas_checked"], true);
  // The regions and their replicas are listed once per scan, in every enabled region.
  EXPECT_EQ(aws->calls("ec2", "DescribeRegions").size(), 1u);
  std::vector<std::string> listed;
  for (const auto& call : aws->calls("lambda", "ListFunctions"))
    if (call.params.contains("MasterRegion")) {
      EXPECT_EQ(call.params["MasterRegion"], "us-east-1");
      EXPECT_EQ(call.params["FunctionVersion"], "ALL");
      listed.push_back(call.region);
    }
  EXPECT_EQ(listed, (std::vector<std::string>{"us-east-1", "eu-west-1", "ap-northeast-1"}));

  // Replicas themselves, when a listing names them, are CloudFront's: never reported anywhere.
  Json replica = function("us-east-1.edge-auth",
                          {{"MasterArn", "arn:aws:lambda:us-east-1:111122223333:function:edge-auth"}});
  auto elsewhere = fake({.functions = {replica, function("plain")}});
  auto other_region = run(elsewhere, {}, "eu-west-1");
  ASSERT_EQ(other_region.size(), 1u);
  EXPECT_EQ(other_region[0].evidence["function_name"], "plain");
  // Outside us-east-1 no Lambda@Edge master can live: nothing more is listed.
  EXPECT_TRUE(elsewhere->calls("ec2", "DescribeRegions").empty());
  EXPECT_FALSE(other_region[0].evidence.contains("lambda_edge_replicas_checked"));

  // Busy functions cost no replica listing.
  auto busy = fake({.functions = {function("fn")}, .sums = {{"fn", {5.0}}}});
  EXPECT_TRUE(run(busy).empty());
  EXPECT_TRUE(busy->calls("ec2", "DescribeRegions").empty());
}

// What may invoke a function less often than the window: an enabled trigger means it is waiting, not
// idle (no finding); a reference that deleting it would break keeps the finding as advice, never LOW;
// a trigger point that cannot be read makes it MEDIUM and is recorded. LOW only when every point was
// read and none names the function.
TEST(IdleLambdaFunction, TriggersAndInvokersDecideWhetherItIsIdle) {
  const std::string fn = ARN_PREFIX + "fn";
  auto policy = [](const Json& statement) {
    return Json{{"Version", "2012-10-17"}, {"Statement", Json::array({statement})}};
  };
  const Json s3_grant = policy({{"Effect", "Allow"},
                                {"Principal", {{"Service", "s3.amazonaws.com"}}},
                                {"Action", "lambda:InvokeFunction"},
                                {"Condition", {{"ArnLike", {{"AWS:SourceArn", "arn:aws:s3:::uploads"}}}}}});
  enum class Outcome { NotIdle, Advice, Medium, Low };
  struct Case {
    std::string name;
    Account account;
    Outcome outcome;
    std::string evidence;  // a text the evidence must hold ("invoked_by" or "dependency_checks_unread")
    std::string lookup;    // the recorded failed look-up, if any
  };
  auto with = [&](auto change) {
    Account a{.functions = {function("fn")}};
    change(a);
    return a;
  };
  const std::vector<Case> cases = {
      {"nothing names it", with([](Account&) {}), Outcome::Low, "", ""},
      {"an enabled SQS event source mapping (a quiet queue)", with([&](Account& a) {
         a.mappings = {{{"UUID", "u1"}, {"FunctionArn", fn}, {"EventSourceArn", "arn:aws:sqs:us-east-1:1:q"},
                        {"State", "Enabled"}}};
       }),
       Outcome::NotIdle, "", ""},
      {"a mapping on an alias of it", with([&](Account& a) {
         a.mappings = {{{"UUID", "u1"}, {"FunctionArn", fn + ":live"},
                        {"EventSourceArn", "arn:aws:kinesis:us-east-1:1:stream/s"}, {"State", "Enabled"}}};
       }),
       Outcome::NotIdle, "", ""},
      {"a mapping of another function whose name starts the same", with([&](Account& a) {
         a.mappings = {{{"UUID", "u1"}, {"FunctionArn", fn + "-v2"}, {"EventSourceArn", "arn:aws:sqs:x"},
                        {"State", "Enabled"}}};
       }),
       Outcome::Low, "", ""},
      {"a disabled mapping", with([&](Account& a) {
         a.mappings = {{{"UUID", "u1"}, {"FunctionArn", fn}, {"EventSourceArn", "arn:aws:sqs:us-east-1:1:q"},
                        {"State", "Disabled"}}};
       }),
       Outcome::Advice, "event source mapping u1 from arn:aws:sqs:us-east-1:1:q (Disabled)", ""},
      {"a monthly EventBridge rule", with([&](Account& a) {
         a.rules = {{{"Name", "monthly"}, {"State", "ENABLED"}, {"ScheduleExpression", "cron(0 0 1 * ? *)"},
                     {"Targets", {fn}}}};
       }),
       Outcome::NotIdle, "", ""},
      {"a disabled EventBridge rule", with([&](Account& a) {
         a.rules = {{{"Name", "old"}, {"State", "DISABLED"}, {"EventPattern", "{}"}, {"Targets", {fn}}}};
       }),
       Outcome::Advice, "EventBridge rule default/old (DISABLED)", ""},
      {"an EventBridge Scheduler schedule", with([&](Account& a) {
         a.schedules = {{{"Name", "quarterly"}, {"GroupName", "default"}, {"State", "ENABLED"},
                         {"Target", {{"Arn", fn}}}}};
       }),
       Outcome::NotIdle, "", ""},
      {"an S3 notification's grant", with([&](Account& a) { a.policies = {{"fn", s3_grant}}; }), Outcome::Advice,
       "resource-based policy lets s3.amazonaws.com (source arn:aws:s3:::uploads) invoke it", ""},
      {"another account may invoke it", with([&](Account& a) {
         a.policies = {{"fn", policy({{"Effect", "Allow"}, {"Principal", {{"AWS", "arn:aws:iam::444455556666:root"}}},
                                     {"Action", Json::array({"lambda:InvokeFunction"})}})}};
       }),
       Outcome::Advice, "arn:aws:iam::444455556666:root", ""},
      {"a policy that grants nothing to invoke", with([&](Account& a) {
         a.policies = {{"fn", policy({{"Effect", "Allow"}, {"Principal", "*"}, {"Action", "lambda:GetFunction"}})}};
       }),
       Outcome::Low, "", ""},
      {"a function URL", with([&](Account& a) {
         a.urls = {{"fn", {{{"FunctionUrl", "https://abc.lambda-url.us-east-1.on.aws/"}, {"AuthType", "AWS_IAM"}}}}};
       }),
       Outcome::Advice, "function URL https://abc.lambda-url.us-east-1.on.aws/ (auth AWS_IAM)", ""},
      {"a CloudFormation stack made it", with([](Account& a) {
         a.tags = {{"fn", {{"aws:cloudformation:stack-name", "orders-api"}}}};
       }),
       Outcome::Advice, "CloudFormation stack orders-api manages it", ""},
      {"event source mappings unreadable", with([](Account& a) { a.failing = {"ListEventSourceMappings"}; }),
       Outcome::Medium, "event source mappings (lambda:ListEventSourceMappings)", "lambda:ListEventSourceMappings"},
      {"EventBridge rules unreadable", with([](Account& a) { a.failing = {"ListRules"}; }), Outcome::Medium,
       "EventBridge rule targets (events:ListRules)", "events:ListRules"},
      {"schedules unreadable", with([](Account& a) { a.failing = {"ListSchedules"}; }), Outcome::Medium,
       "EventBridge Scheduler schedules (scheduler:ListSchedules)", "scheduler:ListSchedules"},
      {"policy unreadable", with([](Account& a) { a.failing = {"GetPolicy"}; }), Outcome::Medium,
       "resource-based policy (lambda:GetPolicy)", "lambda:GetPolicy"},
      {"function URLs unreadable", with([](Account& a) { a.failing = {"ListFunctionUrlConfigs"}; }),
       Outcome::Medium, "function URLs (lambda:ListFunctionUrlConfigs)", "lambda:ListFunctionUrlConfigs"},
      {"Lambda@Edge replicas of one region unreadable", with([](Account& a) { a.failing = {"replicas:eu-west-1"}; }),
       Outcome::Medium, "Lambda@Edge replicas (lambda:ListFunctions)",
       "lambda:ListFunctions (Lambda@Edge replicas in eu-west-1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = fake(c.account);
    auto run_ = drossmark::testing::scan_recording_lookups(IdleLambdaFunction(no_lambda_prices()), *aws->session(),
                                                           "us-east-1");
    if (c.outcome == Outcome::NotIdle) {
      EXPECT_TRUE(run_.findings.empty());
      EXPECT_TRUE(aws->calls("lambda", "ListProvisionedConcurrencyConfigs").empty());
      continue;
    }
    ASSERT_EQ(run_.findings.size(), 1u);
    const Finding& f = run_.findings[0];
    const std::string evidence = json_text(f.evidence);
    EXPECT_EQ(f.impact_reach, c.outcome == Outcome::Low ? BlastRadiusLevel::LOW : BlastRadiusLevel::MEDIUM);
    if (!c.evidence.empty()) {
      EXPECT_NE(evidence.find(c.evidence), std::string::npos) << evidence;
    }
    EXPECT_EQ(f.evidence.contains("invoked_by"), c.outcome == Outcome::Advice);
    EXPECT_EQ(f.evidence.contains("dependency_checks_unread"), c.outcome == Outcome::Medium);
    if (c.outcome == Outcome::Advice) {
      EXPECT_EQ(f.confidence, Confidence::MEDIUM);
    }
    ASSERT_EQ(run_.lookups.size(), c.lookup.empty() ? 0u : 1u);
    if (!c.lookup.empty()) {
      EXPECT_EQ(run_.lookups[0].operation, c.lookup);
    }

    const Remediation r = IdleLambdaFunction().generate_remediation(f);
    EXPECT_FALSE(r.safe_to_automate);
    // A referenced function gets advice, not a delete command; otherwise the guarded script.
    const bool advice = c.outcome == Outcome::Advice;
    EXPECT_EQ(r.cli_script.has_value(), !advice);
    EXPECT_EQ(r.terraform.has_value(), !advice);
    ASSERT_TRUE(r.openops);
    EXPECT_EQ(r.openops->find("delete-function") == std::string::npos, advice) << *r.openops;
  }
}

// The region's trigger listings are read once per account scan, whatever the number of idle
// functions, and shared with the other rules of the scan.
TEST(IdleLambdaFunction, TriggerListingsAreReadOncePerRegion) {
  auto aws = fake({.functions = {function("a"), function("b"), function("c")},
                   .rules = {{{"Name", "r1"}, {"State", "ENABLED"}, {"Targets", {ARN_PREFIX + "zzz"}}},
                             {{"Name", "r2"}, {"State", "ENABLED"}, {"Targets", {ARN_PREFIX + "yyy"}}}}});
  core::SharedReads shared;
  core::ScanOptions options;
  options.scan_time = scan_time();
  options.shared_reads = &shared;
  EXPECT_EQ(IdleLambdaFunction(no_lambda_prices()).scan(*aws->session(), "us-east-1", "t", options).size(), 3u);
  EXPECT_EQ(IdleLambdaFunction(no_lambda_prices()).scan(*aws->session(), "us-east-1", "t", options).size(), 3u);
  EXPECT_EQ(aws->calls("lambda", "ListEventSourceMappings").size(), 1u);
  EXPECT_EQ(aws->calls("events", "ListRules").size(), 1u);
  EXPECT_EQ(aws->calls("events", "ListTargetsByRule").size(), 2u);
  EXPECT_EQ(aws->calls("scheduler", "ListSchedules").size(), 1u);
  // The per-function look-ups are made for the idle candidates alone.
  EXPECT_EQ(aws->calls("lambda", "GetPolicy").size(), 6u);
  auto busy = fake({.functions = {function("fn")}, .sums = {{"fn", {5.0}}}});
  EXPECT_TRUE(run(busy).empty());
  EXPECT_TRUE(busy->calls("lambda", "ListEventSourceMappings").empty());
  EXPECT_TRUE(busy->calls("lambda", "GetPolicy").empty());
}

TEST(IdleLambdaFunction, DeclaresItsCallsAndPermissions) {
  IdleLambdaFunction rule;
  EXPECT_EQ(rule.required_permissions(),
            (std::vector<std::string>{"lambda:ListFunctions", "lambda:GetFunction",
                                      "lambda:ListProvisionedConcurrencyConfigs",
                                      "cloudwatch:GetMetricStatistics", "lambda:ListEventSourceMappings",
                                      "events:ListEventBuses", "events:ListRules", "events:ListTargetsByRule",
                                      "scheduler:ListSchedules", "lambda:GetPolicy",
                                      "lambda:ListFunctionUrlConfigs"}));
  ASSERT_EQ(rule.api_calls().size(), 14u);
  EXPECT_EQ(rule.api_calls()[4],
            core::rehearsal::ApiCallDescriptor(
                "lambda", "list_provisioned_concurrency_configs", "per_resource_conditional", 1,
                "Check provisioned concurrency only for functions with zero invocations"));
  EXPECT_FALSE(rule.is_global());
  EXPECT_EQ(rule.assess_impact_reach(*fake_account()->session(), Json::object(), "us-east-1"),
            BlastRadiusLevel::LOW);
}

Finding finding_of(const std::string& resource_id, const std::string& region, const Json& evidence,
                   const std::string& account = drossmark::testing::TEST_ACCOUNT) {
  return Finding{.account_id = account,
                 .region = region,
                 .resource_id = resource_id,
                 .rule_id = "AWS-LAMBDA-001",
                 .evidence = evidence};
}

TEST(IdleLambdaFunctionRemediation, ExactTexts) {
  const Remediation r = IdleLambdaFunction().generate_remediation(
      finding_of(ARN_PREFIX + "order-sync", "eu-west-1", {{"function_name", "order-sync"}}));
  EXPECT_EQ(r.cli_script, R"SH(#!/bin/bash
# DrossMark — AWS-LAMBDA-001: order-sync
set -euo pipefail
EXPECTED_ACCOUNT="111122223333"
CALLER_ACCOUNT=$(aws sts get-caller-identity --region eu-west-1 --query Account --output text) || {
  echo "Cannot read the account of these credentials (aws sts get-caller-identity); nothing was changed." >&2
  exit 1
}
if [ "$CALLER_ACCOUNT" != "$EXPECTED_ACCOUNT" ]; then
  echo "These credentials are for account $CALLER_ACCOUNT, but this proposal is for account $EXPECTED_ACCOUNT; nothing was changed." >&2
  exit 1
fi

read -p "Delete Lambda function order-sync? Type YES: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then echo "Aborted."; exit 0; fi

# The name may have been reused, or the function put back to work, since the scan: stop unless
# it still has no invocation in the last 30 days
START=$(date -u -d '30 days ago' +%Y-%m-%dT%H:%M:%SZ 2>/dev/null || date -u -v-30d +%Y-%m-%dT%H:%M:%SZ)
END=$(date -u +%Y-%m-%dT%H:%M:%SZ)
ACTIVE_DAYS=$(aws cloudwatch get-metric-statistics --region eu-west-1 \
  --namespace AWS/Lambda --metric-name Invocations \
  --dimensions 'Name=FunctionName,Value=order-sync' \
  --start-time "$START" --end-time "$END" --period 86400 --statistics Sum \
  --query "length(Datapoints[?Sum > \`0\`])" --output text)
if [ "$ACTIVE_DAYS" != "0" ]; then
  echo "Lambda function order-sync was invoked on $ACTIVE_DAYS day(s) of the last 30 (AWS/Lambda/Invocations), so it is not idle; nothing was changed." >&2
  exit 1
fi
# A trigger invokes it less often than the window shows: stop while an event source mapping, a
# resource-based policy (API Gateway, S3, SNS, another account...) or an EventBridge rule names it
MAPPINGS=$(aws lambda list-event-source-mappings --function-name order-sync --region eu-west-1 --query 'length(EventSourceMappings)' --output text)
if [ "$MAPPINGS" != "0" ]; then
  echo "Lambda function order-sync has $MAPPINGS event source mapping(s) that invoke it; nothing was changed." >&2
  exit 1
fi
if POLICY=$(aws lambda get-policy --function-name order-sync --region eu-west-1 --query RevisionId --output text 2>&1); then
  echo "Lambda function order-sync has a resource-based policy that lets others invoke it (aws lambda get-policy); nothing was changed." >&2
  exit 1
fi
case "$POLICY" in
  *ResourceNotFoundException*) ;;
  *) echo "Cannot read the resource-based policy of Lambda function order-sync: $POLICY; nothing was changed." >&2
     exit 1 ;;
esac
ARN=$(aws lambda get-function --function-name order-sync --region eu-west-1 --query Configuration.FunctionArn --output text)
RULES=$(aws events list-rule-names-by-target --target-arn "$ARN" --region eu-west-1 --query 'length(RuleNames)' --output text)
if [ "$RULES" != "0" ]; then
  echo "Lambda function order-sync is the target of $RULES EventBridge rule(s); nothing was changed." >&2
  exit 1
fi

aws lambda delete-function --function-name order-sync --region eu-west-1
echo "Deleted Lambda function order-sync"
)SH");
  EXPECT_EQ(r.terraform, R"TF(# DrossMark — AWS-LAMBDA-001: order-sync
# Import the function into state before destroying:
# terraform import aws_lambda_function.idle_order_sync order-sync
removed {
  from = aws_lambda_function.idle_order_sync
  lifecycle { destroy = true }
}
)TF");
  EXPECT_EQ(r.openops, R"YML(name: remediate-order-sync
trigger: manual
steps:
  - notify:
      channel: slack
      message: |
        Idle Lambda function order-sync in eu-west-1
        Zero invocations in last 30 days
  - approve:
      timeout: 48h
      approvers: [resource-owner]
  - execute:
      action: |
        set -euo pipefail
        EXPECTED_ACCOUNT="111122223333"
        CALLER_ACCOUNT=$(aws sts get-caller-identity --region eu-west-1 --query Account --output text) || {
          echo "Cannot read the account of these credentials (aws sts get-caller-identity); nothing was changed." >&2
          exit 1
        }
        if [ "$CALLER_ACCOUNT" != "$EXPECTED_ACCOUNT" ]; then
          echo "These credentials are for account $CALLER_ACCOUNT, but this proposal is for account $EXPECTED_ACCOUNT; nothing was changed." >&2
          exit 1
        fi
        # The name may have been reused, or the function put back to work, since the scan: stop unless
        # it still has no invocation in the last 30 days
        START=$(date -u -d '30 days ago' +%Y-%m-%dT%H:%M:%SZ 2>/dev/null || date -u -v-30d +%Y-%m-%dT%H:%M:%SZ)
        END=$(date -u +%Y-%m-%dT%H:%M:%SZ)
        ACTIVE_DAYS=$(aws cloudwatch get-metric-statistics --region eu-west-1 \
          --namespace AWS/Lambda --metric-name Invocations \
          --dimensions 'Name=FunctionName,Value=order-sync' \
          --start-time "$START" --end-time "$END" --period 86400 --statistics Sum \
          --query "length(Datapoints[?Sum > \`0\`])" --output text)
        if [ "$ACTIVE_DAYS" != "0" ]; then
          echo "Lambda function order-sync was invoked on $ACTIVE_DAYS day(s) of the last 30 (AWS/Lambda/Invocations), so it is not idle; nothing was changed." >&2
          exit 1
        fi
        # A trigger invokes it less often than the window shows: stop while an event source mapping, a
        # resource-based policy (API Gateway, S3, SNS, another account...) or an EventBridge rule names it
        MAPPINGS=$(aws lambda list-event-source-mappings --function-name order-sync --region eu-west-1 --query 'length(EventSourceMappings)' --output text)
        if [ "$MAPPINGS" != "0" ]; then
          echo "Lambda function order-sync has $MAPPINGS event source mapping(s) that invoke it; nothing was changed." >&2
          exit 1
        fi
        if POLICY=$(aws lambda get-policy --function-name order-sync --region eu-west-1 --query RevisionId --output text 2>&1); then
          echo "Lambda function order-sync has a resource-based policy that lets others invoke it (aws lambda get-policy); nothing was changed." >&2
          exit 1
        fi
        case "$POLICY" in
          *ResourceNotFoundException*) ;;
          *) echo "Cannot read the resource-based policy of Lambda function order-sync: $POLICY; nothing was changed." >&2
             exit 1 ;;
        esac
        ARN=$(aws lambda get-function --function-name order-sync --region eu-west-1 --query Configuration.FunctionArn --output text)
        RULES=$(aws events list-rule-names-by-target --target-arn "$ARN" --region eu-west-1 --query 'length(RuleNames)' --output text)
        if [ "$RULES" != "0" ]; then
          echo "Lambda function order-sync is the target of $RULES EventBridge rule(s); nothing was changed." >&2
          exit 1
        fi
        aws lambda delete-function --function-name order-sync --region eu-west-1
)YML");
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_TRUE(r.requires_approval);
  EXPECT_EQ(r.preconditions,
            (std::vector<std::string>{
                "Verify function is not triggered by CloudWatch Events/EventBridge rules",
                "Check for API Gateway integrations", "Export function code if not in source control"}));
  EXPECT_EQ(r.estimated_effort_minutes, 20);
  EXPECT_EQ(r.rollback_steps,
            (std::vector<std::string>{"Warning: function deletion is permanent",
                                      "Recreate from source code if available in version control"}));
  EXPECT_FALSE(r.reversible);
  EXPECT_EQ(r.risk_summary,
            "Function deletion is permanent. Verify no scheduled triggers or API integrations.");
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(*r.cli_script), "");

  const Remediation stamped = core::detector_core::BaseRule::stamp_proposal_headers(r);
  EXPECT_EQ(stamped.cli_script->rfind("#!/bin/bash\n" + core::detector_core::PROPOSAL_HEADER_BASH, 0), 0u);
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(*stamped.cli_script), "");
  EXPECT_EQ(drossmark::testing::shellcheck_findings(*stamped.cli_script), "");
}

TEST(IdleLambdaFunctionRemediation, NameFallsBackToTheArn) {
  const Remediation r =
      IdleLambdaFunction().generate_remediation(finding_of(ARN_PREFIX + "fn", "us-east-1", Json::object()));
  EXPECT_NE(r.cli_script->find("aws lambda delete-function --function-name " + ARN_PREFIX +
                               "fn --region us-east-1\n"),
            std::string::npos);
  // CloudWatch knows the function by its name, not its ARN.
  EXPECT_NE(r.cli_script->find("--dimensions 'Name=FunctionName,Value=fn'"), std::string::npos);
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(*r.cli_script), "");
  // A Terraform label holds letters, digits and "_" only, whatever the name holds (":" of an ARN,
  // "." of a replica's name).
  EXPECT_NE(r.terraform->find(
                "from = aws_lambda_function.idle_arn_aws_lambda_us_east_1_111122223333_function_fn\n"),
            std::string::npos)
      << *r.terraform;
  const Remediation dotted = IdleLambdaFunction().generate_remediation(
      finding_of(ARN_PREFIX + "x", "us-east-1", {{"function_name", "us-east-1.edge-auth"}}));
  EXPECT_NE(dotted.terraform->find("from = aws_lambda_function.idle_us_east_1_edge_auth\n"),
            std::string::npos)
      << *dotted.terraform;
}

// The script stops before deleting anything unless it runs in the finding's account, the function is
// still uninvoked, and no event source mapping, resource-based policy or EventBridge rule names it; a
// typed YES is still asked first. The workflow runs the same checks (its approval stands for the YES).
TEST(IdleLambdaFunctionRemediation, ScriptAndWorkflowGuardsAgainstAStubCli) {
  const Remediation r = core::detector_core::BaseRule::stamp_proposal_headers(IdleLambdaFunction().generate_remediation(
      finding_of(ARN_PREFIX + "fn", "eu-west-1", {{"function_name", "fn"}})));
  const std::string script = *r.cli_script;
  const std::string workflow = drossmark::testing::workflow_action(*r.openops);
  ASSERT_FALSE(workflow.empty()) << *r.openops;
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(workflow), "") << workflow;
  struct Case {
    std::string name;
    std::string account = "111122223333";
    std::string active_days = "0";
    std::string mappings = "0";
    std::string policy = "echo 'An error occurred (ResourceNotFoundException) when calling the GetPolicy "
                         "operation' >&2; exit 254";
    std::string rules = "0";
    std::string input = "YES\n";
    int status = 0;
    std::string last;  // the last command the script ran
  };
  const Case cases[] = {
      {.name = "idle, right account", .last = "lambda delete-function"},
      {.name = "another account", .account = "444455556666", .status = 1, .last = "sts get-caller-identity"},
      {.name = "invoked since the scan", .active_days = "3", .status = 1, .last = "cloudwatch get-metric-statistics"},
      {.name = "an event source mapping since the scan", .mappings = "1", .status = 1,
       .last = "lambda list-event-source-mappings"},
      {.name = "a resource-based policy since the scan", .policy = "echo rev-1", .status = 1, .last = "lambda get-policy"},
      {.name = "the policy cannot be read", .policy = "echo 'AccessDeniedException' >&2; exit 254", .status = 1,
       .last = "lambda get-policy"},
      {.name = "an EventBridge rule targets it", .rules = "2", .status = 1, .last = "events list-rule-names-by-target"},
      {.name = "not confirmed", .input = "no\n", .status = 0, .last = "sts get-caller-identity"},
  };
  for (const auto& c : cases) {
    const std::string stub = "case \"$1 $2\" in\n"
                             "  \"sts get-caller-identity\") echo " + c.account + " ;;\n"
                             "  \"cloudwatch get-metric-statistics\") echo " + c.active_days + " ;;\n"
                             "  \"lambda list-event-source-mappings\") echo " + c.mappings + " ;;\n"
                             "  \"lambda get-policy\") " + c.policy + " ;;\n"
                             "  \"lambda get-function\") echo " + ARN_PREFIX + "fn ;;\n"
                             "  \"events list-rule-names-by-target\") echo " + c.rules + " ;;\n"
                             "esac";
    for (const bool unattended : {false, true}) {
      if (unattended && c.input != "YES\n") continue;  // the workflow asks nothing
      SCOPED_TRACE(c.name + (unattended ? " (workflow)" : " (script)"));
      const auto run_ = drossmark::testing::run_with_stub_aws(unattended ? workflow : script, stub, c.input);
      EXPECT_EQ(run_.status, c.status) << run_.output;
      ASSERT_FALSE(run_.commands().empty());
      EXPECT_EQ(run_.commands().back(), c.last) << run_.output;
    }
  }
  // A failing identity call stops it too.
  const auto failing = drossmark::testing::run_with_stub_aws(script, "exit 255");
  EXPECT_EQ(failing.status, 1);
  EXPECT_EQ(failing.commands(), std::vector<std::string>{"sts get-caller-identity"});
}

TEST(IdleLambdaFunctionRemediation, NoCommandsForAnUnknownAccount) {
  for (const std::string account : {"unknown", "", "12345678901x"}) {
    SCOPED_TRACE(account);
    const Remediation r = IdleLambdaFunction().generate_remediation(
        finding_of(ARN_PREFIX + "fn", "us-east-1", {{"function_name", "fn"}}, account));
    EXPECT_FALSE(r.cli_script);
    EXPECT_FALSE(r.terraform);
    ASSERT_TRUE(r.openops);
    EXPECT_EQ(r.openops->find("delete-function"), std::string::npos) << *r.openops;
    EXPECT_NE(r.openops->find("not a 12-digit AWS account id"), std::string::npos) << *r.openops;
    EXPECT_FALSE(r.safe_to_automate);
    EXPECT_EQ(r.rollback_steps.size(), 2u);  // the advice stays
  }
}

TEST(IdleLambdaFunctionRemediation, NoCommandForANameTheSanitiserChanged) {
  for (const auto& f : {finding_of("x", "us-east-1", {{"function_name", "fn$(reboot)"}}),
                        finding_of("x", "us-east-1;id", {{"function_name", "fn"}})}) {
    const Remediation r = IdleLambdaFunction().generate_remediation(f);
    EXPECT_FALSE(r.cli_script);
    EXPECT_FALSE(r.terraform);
    ASSERT_TRUE(r.openops);
    EXPECT_EQ(r.openops->find("delete-function"), std::string::npos) << *r.openops;
    EXPECT_EQ(r.risk_summary,
              "Function deletion is permanent. Verify no scheduled triggers or API integrations.");
  }
}

}  // namespace
}  // namespace drossmark::rules::idle::idle_function
