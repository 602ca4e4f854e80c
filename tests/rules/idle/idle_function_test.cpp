#include "drossmark/rules/idle/idle_function.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/util/log.hpp"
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
// concurrency pages (missing: none).
struct Account {
  std::vector<Json> functions;
  std::map<std::string, std::vector<Json>> sums;
  std::map<std::string, Json> tags;
  std::vector<Json> concurrency_pages;  // of every function
  std::set<std::string> failing;  // GetFunction, GetMetricStatistics or ListProvisionedConcurrencyConfigs
};

std::shared_ptr<FakeAws> fake(const Account& a) {
  auto aws = fake_account();
  aws->on("lambda", "ListFunctions", {{"Functions", a.functions}});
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
  if (a.failing.count("ListProvisionedConcurrencyConfigs"))
    aws->fail("lambda", "ListProvisionedConcurrencyConfigs", "ResourceNotFoundException", "no", 404);
  else if (!a.concurrency_pages.empty())
    aws->pages("lambda", "ListProvisionedConcurrencyConfigs", a.concurrency_pages);
  else
    aws->on("lambda", "ListProvisionedConcurrencyConfigs",
            {{"ProvisionedConcurrencyConfigs", Json::array()}});
  return aws;
}

std::vector<Finding> run(const std::shared_ptr<FakeAws>& aws, ScanOptions options = {}) {
  options.scan_time = scan_time();
  return IdleLambdaFunction().scan(*aws->session(), "us-east-1", "tenant-1", std::move(options));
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
    std::optional<double> waste;  // none: 0.0 and no has_provisioned_concurrency
  };
  const Case cases[] = {
      {"none", 128, {}, false, std::nullopt},
      {"one unit at 128 MB", 128, {configs({allocated_1})}, false, 1.5053},
      {"one configuration of 50 units at 1024 MB",
       1024,
       {configs({{{"AllocatedProvisionedConcurrentExecutions", 50},
                  {"RequestedProvisionedConcurrentExecutions", 50}}})},
       false,
       602.1216},
      {"requested while not yet allocated, over two pages",
       1024,
       {configs({allocated_1}), configs({{{"RequestedProvisionedConcurrentExecutions", 3}}})},
       false,
       48.1697},
      {"a configuration allocated 0 is found but costs nothing",
       3008,
       {configs({{{"AllocatedProvisionedConcurrentExecutions", 0},
                  {"RequestedProvisionedConcurrentExecutions", 5}}})},
       false,
       0.0},
      {"listing fails: no concurrency claimed", 128, {configs({allocated_1})}, true, std::nullopt},
  };
  const CostEstimator estimator(20.0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Account account{.functions = {function("fn", {{"MemorySize", c.memory_mb}})}};
    account.concurrency_pages = c.pages;
    if (c.listing_fails) account.failing.insert("ListProvisionedConcurrencyConfigs");
    auto aws = fake(account);
    auto findings = run(aws, {.cost_estimator = &estimator});
    ASSERT_EQ(findings.size(), 1u);  // idle whatever its concurrency
    const Finding& f = findings[0];
    EXPECT_EQ(f.estimated_monthly_waste_usd, c.waste.value_or(0.0));
    EXPECT_EQ(f.evidence.contains("has_provisioned_concurrency"), c.waste.has_value());
    if (c.waste && *c.waste > 0) {
      EXPECT_EQ(f.adjusted_monthly_waste_usd, estimator.apply_discount(*c.waste));
    } else {
      EXPECT_FALSE(f.adjusted_monthly_waste_usd);
    }
    EXPECT_EQ(aws->calls("lambda", "ListProvisionedConcurrencyConfigs").size(), 1u);
  }
}

TEST(IdleLambdaFunction, OwnershipAgeGuardAndConfidenceBands) {
  struct Case {
    std::string name;
    Json tags;  // null: GetFunction fails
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
      {"tags unreadable", nullptr, "2024-06-01T10:00:00.000+0000", OwnershipSignal::UNOWNED, Confidence::HIGH,
       244.1, 8.136, true},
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
    if (c.tags.is_null())
      account.failing.insert("GetFunction");
    else
      account.tags["fn"] = c.tags;
    auto findings = run(fake(account));
    ASSERT_EQ(findings.size(), 1u);
    const Finding& f = findings[0];
    EXPECT_EQ(f.ownership_signal, c.ownership);
    EXPECT_EQ(f.confidence, c.confidence);
    EXPECT_EQ(f.tags, c.tags.is_null() ? kit::TagMap{} : kit::tags_from_map(c.tags));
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
    "cost_estimate_quality": "approximate"})"));

  auto empty = fake({});
  EXPECT_TRUE(run(empty).empty());
  EXPECT_EQ(empty->calls().size(), 2u);  // STS and the listing
  EXPECT_THROW(run(fake({.functions = {Json{{"FunctionName", "no-arn"}}}})), kit::MissingField);
}

TEST(IdleLambdaFunction, FunctionSecretsNeverReachFindingsOrLogs) {
  log::Capture logs;
  auto aws = fake_account();
  aws->on("lambda", "ListFunctions", {{"Functions", {function("fn")}}});
  aws->on("lambda", "GetFunction",
          {{"Configuration",
            {{"FunctionName", "fn"}, {"Environment", {{"Variables", {{"DB_PASSWORD", "hunter2-secret"}}}}}}},
           {"Code", {{"Location", "https://bucket.s3.amazonaws.com/fn.zip?X-Amz-Signature=sig-secret"}}},
           {"Tags", {{"Owner", 7}}}});  // a malformed tag map: the look-up fails and is logged
  aws->on("cloudwatch", "GetMetricStatistics", {{"Datapoints", Json::array()}});
  aws->on("lambda", "ListProvisionedConcurrencyConfigs", {{"ProvisionedConcurrencyConfigs", Json::array()}});
  auto findings = run(aws);
  ASSERT_EQ(findings.size(), 1u);
  const std::string stored = json_text(findings[0].to_dict());
  const std::string remediation = json_text(IdleLambdaFunction().generate_remediation(findings[0]).to_dict());
  for (const std::string secret : {"hunter2-secret", "sig-secret", "DB_PASSWORD"}) {
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
    EXPECT_EQ(remediation.find(secret), std::string::npos) << secret;
    EXPECT_FALSE(logs.contains(secret)) << secret;
  }
  EXPECT_TRUE(logs.contains("Failed to fetch tags for Lambda fn"));
}

TEST(IdleLambdaFunction, DeclaresItsCallsAndPermissions) {
  IdleLambdaFunction rule;
  EXPECT_EQ(rule.required_permissions(),
            (std::vector<std::string>{"lambda:ListFunctions", "lambda:GetFunction",
                                      "lambda:ListProvisionedConcurrencyConfigs",
                                      "cloudwatch:GetMetricStatistics"}));
  ASSERT_EQ(rule.api_calls().size(), 5u);
  EXPECT_EQ(rule.api_calls()[4],
            core::rehearsal::ApiCallDescriptor(
                "lambda", "list_provisioned_concurrency_configs", "per_resource_conditional", 1,
                "Check provisioned concurrency only for functions with zero invocations"));
  EXPECT_FALSE(rule.is_global());
  EXPECT_EQ(rule.assess_impact_reach(*fake_account()->session(), Json::object(), "us-east-1"),
            BlastRadiusLevel::LOW);
}

Finding finding_of(const std::string& resource_id, const std::string& region, const Json& evidence) {
  return Finding{
      .region = region, .resource_id = resource_id, .rule_id = "AWS-LAMBDA-001", .evidence = evidence};
}

TEST(IdleLambdaFunctionRemediation, ExactTexts) {
  const Remediation r = IdleLambdaFunction().generate_remediation(
      finding_of(ARN_PREFIX + "order-sync", "eu-west-1", {{"function_name", "order-sync"}}));
  EXPECT_EQ(r.cli_script, R"SH(#!/bin/bash
# DrossMark — AWS-LAMBDA-001: order-sync
set -euo pipefail

read -p "Delete Lambda function order-sync? Type YES: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then echo "Aborted."; exit 0; fi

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
      action: aws lambda delete-function --function-name order-sync --region eu-west-1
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
}

TEST(IdleLambdaFunctionRemediation, NameFallsBackToTheArn) {
  const Remediation r =
      IdleLambdaFunction().generate_remediation(finding_of(ARN_PREFIX + "fn", "us-east-1", Json::object()));
  EXPECT_NE(r.cli_script->find("aws lambda delete-function --function-name " + ARN_PREFIX +
                               "fn --region us-east-1\n"),
            std::string::npos);
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(*r.cli_script), "");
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
