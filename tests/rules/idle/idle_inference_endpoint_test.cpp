/*
 * Runs the idle SageMaker endpoint rule against a scripted AWS account and checks which endpoints
 * it reports, with what evidence, price and confidence, and when it proposes a delete command. An
 * Account value describes the region, fake() turns it into request handlers, and run() or
 * scan_recording_lookups() scans it; the latter also returns the failed reads that the scan
 * recorded. A finding then goes to generate_remediation(), whose script, Terraform block and
 * workflow text are compared as text or executed with a stub aws command. finding_of() skips the
 * scan for tests that look at the proposal alone. Fake accounts are not shared between tests.
 */
#include "drossmark/rules/idle/idle_inference_endpoint.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>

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

namespace drossmark::rules::idle::idle_inference_endpoint {
namespace {
using core::schemas::Confidence;
using core::schemas::OwnershipSignal;
using drossmark::testing::fake_account;
using drossmark::testing::FakeAws;
using drossmark::testing::scan_time;
using exemptions::label_waiver::ExemptionChecker;
using pricing::cost_estimator::CostEstimator;

// Has to match the rule's logger name exactly. With a wrong name rule_warnings() would return an
// empty list, and the cases that expect no warning would still pass.
const char* LOGGER = "drossmark.rules.idle.idle_inference_endpoint";

// The ARN ends in the endpoint's name and carries the test account, so a reference scripted with
// the same ARN, such as the inference component's, points at this endpoint.
Json endpoint(const std::string& name, const std::string& status = "InService") {
  return {{"EndpointName", name},
          {"EndpointArn", "arn:aws:sagemaker:us-east-1:111122223333:endpoint/" + name},
          {"EndpointStatus", status}};
}
Json variant(const std::string& name, const std::string& type = "ml.m5.large", int count = 1) {
  return {{"VariantName", name}, {"InstanceType", type}, {"InitialInstanceCount", count}};
}

// The defaults describe one idle endpoint configuration: a single ml.m5.large variant, no
// datapoints, no tags and no failure. A test sets just the fields it is about. Designated
// initializers must follow declaration order, so moving a field here can stop the tests below from
// compiling.
struct Account {
  std::vector<Json> endpoints;
  // Null makes the fake leave ProductionVariants out of the DescribeEndpointConfig answer, which
  // is different from an empty array.
  Json variants = Json::array({variant("AllTraffic")});  // of every endpoint's configuration
  std::map<std::string, double> invocations;             // per variant name; missing: no datapoints
  Json tags = Json::array();                             // ListTags "Tags" of every endpoint
  std::string failing;                                   // the operation (or metric) that fails
  // Null leaves EndpointConfigName out of the DescribeEndpoint answer; an empty string is sent as
  // it stands.
  Json config_name = "cfg";
  std::vector<Json> monitors;  // ListMonitoringSchedules summaries of the region
  // While this is null the DescribeEndpoint answer has no running counts, so the rule has just the
  // configuration's InitialInstanceCount to price.
  Json running = nullptr;      // DescribeEndpoint "ProductionVariants" (what each variant runs now)
};

// Builds the scripted account for one scan. The handlers capture the Account by value, so the
// returned object stays valid after a temporary passed by the caller is gone, and later changes to
// the caller's Account have no effect on it.
std::shared_ptr<FakeAws> fake(const Account& a) {
  auto aws = fake_account();
  // Comes before the specific handlers, so that the answers registered below, and those a test
  // adds to the returned object, are the later ones.
  drossmark::testing::script_no_references(*aws);
  // This listing is a fixed answer and does not look at the failing field, so naming ListEndpoints
  // there has no effect.
  aws->on("sagemaker", "ListEndpoints", {{"Endpoints", a.endpoints}});
  // Called first in each handler: it throws when the Account names that operation, so the request
  // fails before an answer is built. The failure is a throttling error with status 400, and its
  // code is what the tests look for in the recorded lookups and in dependency_checks_unread.
  auto failing = [a](const std::string& op) {
    if (a.failing == op) throw aws::ServiceError("ThrottlingException", "slow down", 400, op);
  };
  // Ignores which ARN is asked for: two endpoints in one account get the same tags.
  aws->handle("sagemaker", "ListTags", [=](const Json&, const std::string&) {
    failing("ListTags");
    return Json{{"Tags", a.tags}};
  });
  // Returns the whole list without filtering by endpoint name, so the rule has to tell a schedule
  // of "other" from one of "ep" by itself.
  aws->handle("sagemaker", "ListMonitoringSchedules", [=](const Json&, const std::string&) {
    failing("ListMonitoringSchedules");
    return Json{{"MonitoringScheduleSummaries", a.monitors}};
  });
  // Echoes the requested name back, so one handler serves every endpoint of the account.
  aws->handle("sagemaker", "DescribeEndpoint", [=](const Json& p, const std::string&) {
    failing("DescribeEndpoint");
    Json out = {{"EndpointName", p["EndpointName"]}};
    if (!a.config_name.is_null()) out["EndpointConfigName"] = a.config_name;
    if (!a.running.is_null()) out["ProductionVariants"] = a.running;
    return out;
  });
  aws->handle("sagemaker", "DescribeEndpointConfig", [=](const Json& p, const std::string&) {
    failing("DescribeEndpointConfig");
    Json out = {{"EndpointConfigName", p["EndpointConfigName"]}};
    if (!a.variants.is_null()) out["ProductionVariants"] = a.variants;
    return out;
  });
  // Answers per variant by searching the request's dimensions for VariantName. A variant missing
  // from the map gets an empty Datapoints list, while one mapped to 0 gets a datapoint whose Sum
  // is 0; the rule must treat both as no traffic. The endpoint's name is not looked at, so
  // endpoints with equal variant names share their counts. The datapoint lies one day before the
  // scan time, inside the default window of seven days.
  aws->handle("cloudwatch", "GetMetricStatistics", [=](const Json& p, const std::string&) {
    failing("GetMetricStatistics");
    Json points = Json::array();
    for (const Json& d : p["Dimensions"])
      if (d["Name"] == "VariantName")
        if (auto it = a.invocations.find(d["Value"]); it != a.invocations.end())
          points.push_back({{"Timestamp", "2025-01-30T12:00:00+00:00"}, {"Sum", it->second}});
    return Json{{"Datapoints", points}};
  });
  return aws;
}

// Scans with the fixed scan time, overwriting whatever the caller put there, so that window
// starts, expiry dates and scanned_at are the same on every run.
std::vector<Finding> run(const std::shared_ptr<FakeAws>& aws, ScanOptions options = {}) {
  options.scan_time = scan_time();
  return IdleSageMakerEndpoint().scan(*aws->session(), "us-east-1", "tenant-1", std::move(options));
}

// Keeps just the warnings of the rule's own logger, so that messages from other components or of
// other levels cannot disturb an exact comparison or a count.
std::vector<std::string> rule_warnings(const log::Capture& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.records())
    if (r.logger == LOGGER && r.level == spdlog::level::warn) out.push_back(r.message);
  return out;
}

// What names an idle endpoint is asked of the reference map: a monitoring schedule that watches it (its
// runs would fail without it) makes it used: named in the evidence, advice only; an unreadable schedule
// listing makes it unknown: named, recorded once, and no command either (the script would list them
// again, but a pasted advice or workflow would not). Nothing: the rule's MEDIUM and its script.
TEST(IdleSageMakerEndpoint, WhatNamesTheEndpointDecidesItsProposal) {
  // A case with both used and unread empty expects a proposal with commands; text in either one
  // expects advice without a command.
  struct Case {
    std::string name;
    std::vector<Json> monitors;
    std::string failing;
    // Does nothing by default. A case uses it to replace an answer of the fake account after
    // fake() has set up the common ones.
    std::function<void(FakeAws&)> script = [](FakeAws&) {};
    std::string used;    // inside depended_on_by
    std::string unread;  // inside dependency_checks_unread
  };
  // The expected fragments name the operation and the response field in which the endpoint was
  // found, so a reference found through the wrong source fails the case even when the command is
  // rightly withheld.
  const std::vector<Case> cases = {
      {"no schedule", {}, ""},
      {"a schedule of another endpoint",
       {{{"MonitoringScheduleName", "m"}, {"EndpointName", "other"}, {"MonitoringScheduleStatus", "Scheduled"}}},
       ""},
      {"a schedule watching it",
       {{{"MonitoringScheduleName", "drift"}, {"EndpointName", "ep"}, {"MonitoringScheduleStatus", "Scheduled"},
         {"MonitoringScheduleArn", "arn:aws:sagemaker:us-east-1:111122223333:monitoring-schedule/drift"}}},
       "", [](FakeAws&) {}, "(sagemaker:ListMonitoringSchedules MonitoringScheduleSummaries[].EndpointName)"},
      {"an inference component runs on it", {}, "",
       [](FakeAws& a) {
         a.on("sagemaker", "ListInferenceComponents",
              {{"InferenceComponents", {{{"InferenceComponentName", "ic"}, {"EndpointName", "ep"},
                                         {"EndpointArn", "arn:aws:sagemaker:us-east-1:111122223333:endpoint/ep"}}}}});
       },
       "(sagemaker:ListInferenceComponents InferenceComponents[]."},
      {"schedules unreadable", {}, "ListMonitoringSchedules", [](FakeAws&) {}, "",
       "sagemaker:ListMonitoringSchedules (ThrottlingException)"},
      // A source that names no endpoint failing (CloudFront's) is never read for an endpoint's sake.
      {"a source of another type only fails", {}, "",
       [](FakeAws& a) { a.fail("cloudfront", "ListDistributions", "AccessDenied", "no"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two idle endpoints share the account, so that the checks below can tell a read made once for
    // the region from a read repeated for each endpoint.
    auto aws = fake({.endpoints = {endpoint("ep"), endpoint("ep2")}, .failing = c.failing, .monitors = c.monitors});
    c.script(*aws);
    auto run_ = drossmark::testing::scan_recording_lookups(IdleSageMakerEndpoint(), *aws->session(), "us-east-1");
    ASSERT_EQ(run_.findings.size(), 2u);
    // The first finding belongs to "ep", the endpoint the cases refer to; "ep2" is there for the
    // counting.
    const Finding& f = run_.findings[0];
    EXPECT_EQ(f.impact_reach, BlastRadiusLevel::MEDIUM);
    const std::string used = json_text(f.evidence["depended_on_by"]);
    const std::string unread = json_text(f.evidence["dependency_checks_unread"]);
    // An unused endpoint still has the evidence key, holding an empty list. An absent key would
    // not compare equal to "[]".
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
    // Read for the region whatever the number of idle endpoints (its listing, and the listing a
    // per-schedule read follows), and a failure recorded once.
    EXPECT_LE(aws->calls("sagemaker", "ListMonitoringSchedules").size(), 2u);
    EXPECT_TRUE(aws->calls("cloudfront", "ListDistributions").empty());
    // Both endpoints run into the same failed listing, yet one lookup is expected: two would mean
    // that the failure is recorded per endpoint.
    EXPECT_EQ(run_.lookups.size(), c.unread.empty() ? 0u : 1u);
    // Commands need both answers: nothing uses the endpoint, and each source that could say so was
    // read. With a throttled schedule listing, used is empty but unread is not, so the result is
    // false and the script, the Terraform block and the delete step must all be absent.
    const bool commands = c.used.empty() && c.unread.empty();
    const Remediation r = IdleSageMakerEndpoint().generate_remediation(f);
    EXPECT_EQ(r.cli_script.has_value(), commands);
    EXPECT_EQ(r.terraform.has_value(), commands);
    // The workflow text exists in every case. Without commands it still carries the advice, so the
    // test looks for the delete-endpoint text in it and not for the presence of the workflow
    // itself.
    ASSERT_TRUE(r.openops);
    EXPECT_EQ(r.openops->find("delete-endpoint") != std::string::npos, commands) << *r.openops;
  }
  // A stored finding of an older scan that named its schedules under "monitored_by" keeps no command.
  const Remediation older = IdleSageMakerEndpoint().generate_remediation(Finding{
      .account_id = drossmark::testing::TEST_ACCOUNT, .region = "us-east-1", .resource_id = "ep",
      .rule_id = "AWS-SM-002", .evidence = {{"lookback_days", 7}, {"monitored_by", {"drift (Scheduled)"}}}});
  // The old evidence has none of the depended_on_by keys, so the command is withheld on the
  // strength of monitored_by alone, and the schedule's name must still reach the reader through
  // the workflow text.
  EXPECT_FALSE(older.cli_script);
  EXPECT_NE(older.openops->find("drift"), std::string::npos);
}

// The four answers a source can give, on a table of two sources: the delete script only when the source
// that could name the endpoint was read and names nothing (another type's failure aside). The rule's own
// level, MEDIUM, stands in every case.
TEST(IdleSageMakerEndpoint, SourceAnswersDecideLevelAndCommand) {
  // Replaces the reference sources for as long as this object lives, so it has to be declared
  // outside the loop and outlive the scans. One scripted source can name endpoints, and the other
  // is for a different type.
  references::ScopedSourceTable table(drossmark::testing::usage_table("endpoint"));
  for (const auto& row : drossmark::testing::usage_rows()) {
    SCOPED_TRACE(row.name);
    auto aws = fake({.endpoints = {endpoint("ep")}});
    drossmark::testing::script_usage_row(*aws, row.answer, "arn:aws:sagemaker:us-east-1:111122223333:endpoint/ep");
    auto run_ = drossmark::testing::scan_recording_lookups(IdleSageMakerEndpoint(), *aws->session(), "us-east-1");
    ASSERT_EQ(run_.findings.size(), 1u);
    const Finding& f = run_.findings[0];
    const bool keeps = row.keeps_level_and_command();
    // An endpoint appears as depended on just for the USED answer. A failed read must not be
    // turned into a dependency; it shows up in the unread list checked next.
    EXPECT_EQ(f.evidence["depended_on_by"].empty(), row.answer != drossmark::testing::SourceAnswer::USED);
    // A failure counts as unread only when the failing source could have named an endpoint. If the
    // other type's source is the one that fails, the list stays empty and the command stays.
    EXPECT_EQ(json_text(f.evidence["dependency_checks_unread"]),
              row.answer == drossmark::testing::SourceAnswer::FAILED_FOR_TYPE ? R"J(["refs:ListNames (AccessDenied)"])J"
                                                                              : "[]");
    EXPECT_EQ(run_.lookups.size(), row.answer == drossmark::testing::SourceAnswer::FAILED_FOR_TYPE ? 1u : 0u);
    // A source that cannot name the type is never read for it.
    EXPECT_TRUE(aws->calls("others", "ListOthers").empty());
    EXPECT_EQ(f.impact_reach, BlastRadiusLevel::MEDIUM);
    const Remediation r = IdleSageMakerEndpoint().generate_remediation(f);
    EXPECT_EQ(r.cli_script.has_value(), keeps);
    EXPECT_EQ(r.terraform.has_value(), keeps);
    EXPECT_EQ(r.openops->find("delete-endpoint") != std::string::npos, keeps);
  }
}

TEST(IdleSageMakerEndpoint, InvocationsOfEveryVariantAreSummed) {
  struct Case {
    std::string name;
    std::map<std::string, double> invocations;
    bool reported;
  };
  const Case cases[] = {
      {"no datapoints for any variant", {}, true},
      {"a fraction truncates to zero", {{"blue", 0.5}}, true},
      {"only the second variant is invoked", {{"blue", 0}, {"green", 1}}, false},
      {"fractions of two variants add up to one", {{"blue", 0.5}, {"green", 0.5}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = fake({.endpoints = {endpoint("ep")},
                     .variants = Json::array({variant("blue"), variant("green")}),
                     .invocations = c.invocations});
    auto findings = run(aws);
    ASSERT_EQ(findings.size(), c.reported ? 1u : 0u);
    // One request per variant, in the configuration's order, also when the endpoint turns out to
    // be in use. CloudWatch treats each set of dimensions as a metric of its own, so a request
    // with just EndpointName would not return the sums published per variant.
    const auto requests = aws->calls("cloudwatch", "GetMetricStatistics");
    ASSERT_EQ(requests.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      const Json& p = requests[i].params;
      EXPECT_EQ(p["Namespace"], "AWS/SageMaker");
      EXPECT_EQ(p["MetricName"], "Invocations");
      EXPECT_EQ(p["Dimensions"],
                Json::array({{{"Name", "EndpointName"}, {"Value", "ep"}},
                             {{"Name", "VariantName"}, {"Value", i == 0 ? "blue" : "green"}}}));
      EXPECT_EQ(p["Statistics"], Json({"Sum"}));
      // The period is the whole window, 7 * 86400 = 604800 seconds, so CloudWatch can return one
      // sum for the window instead of a series of daily ones.
      EXPECT_EQ(p["Period"], 7 * 86400);
      EXPECT_EQ(Timestamp::parse_iso(p["StartTime"]), scan_time().plus_days(-7));
      EXPECT_EQ(Timestamp::parse_iso(p["EndTime"]), scan_time());
    }
    // The evidence holds the truncated total, so the case with 0.5 invocations also shows 0.
    if (c.reported) {
      EXPECT_EQ(findings[0].evidence["total_invocations_lookback"], 0);
    }
  }
}

// An endpoint whose traffic cannot be established is left out rather than reported as idle, since
// a missing answer would otherwise look like zero invocations. Each cause gives one warning with
// its own wording and one recorded lookup.
TEST(IdleSageMakerEndpoint, UnknownVariantsOrInvocationsSkipTheEndpointWithOneWarning) {
  const std::string prefix = "AWS-SM-002: skipped SageMaker endpoint ep: ";
  const std::string unknown_variants =
      prefix + "its production variants are unknown, so its invocations cannot be read";
  struct Case {
    std::string name;
    Account account;
    std::string warning;
  };
  // One nameless variant is enough to make the whole list unknown: variant "a" could be read, but
  // a zero for it would say nothing about the traffic of the other one.
  const Case cases[] = {
      {"DescribeEndpoint fails",
       {.failing = "DescribeEndpoint"},
       prefix + "SageMaker DescribeEndpoint failed, so its variant list is unknown"},
      {"DescribeEndpointConfig fails",
       {.failing = "DescribeEndpointConfig"},
       prefix + "SageMaker DescribeEndpointConfig failed, so its variant list is unknown"},
      {"no configuration name", {.config_name = ""}, unknown_variants},
      {"configuration without variants", {.variants = nullptr}, unknown_variants},
      {"a variant without a name",
       {.variants = Json::array({variant("a"), {{"InstanceType", "ml.m5.large"}}})},
       unknown_variants},
      {"invocations unreadable",
       {.failing = "GetMetricStatistics"},
       prefix + "CloudWatch GetMetricStatistics for AWS/SageMaker/Invocations failed, so its invocation "
                "count is unknown"},
  };
  // Takes a copy of each case, because the array is const and the endpoint is added to the account
  // inside the loop.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture logs;
    c.account.endpoints = {endpoint("ep")};
    auto aws = fake(c.account);
    auto run_ =
        drossmark::testing::scan_recording_lookups(IdleSageMakerEndpoint(), *aws->session(), "us-east-1");
    EXPECT_TRUE(run_.findings.empty());
    // Compares the complete list, so a second warning for the same endpoint fails the test as much
    // as a wrong text does.
    EXPECT_EQ(rule_warnings(logs), std::vector<std::string>{c.warning});
    // The endpoint was left unjudged: the scan says so.
    ASSERT_EQ(run_.lookups.size(), 1u);
    EXPECT_EQ(run_.lookups[0].unjudged, 1);
    EXPECT_EQ(run_.lookups[0].rule_id, "AWS-SM-002");
    // Without every variant nothing can be read: no metric request at all.
    if (c.account.failing != "GetMetricStatistics") {
      EXPECT_TRUE(aws->calls("cloudwatch", "GetMetricStatistics").empty());
    }
  }
}

// Tags that cannot be read leave the exemption and parking unknown: the endpoint is not reported, and
// the failure is recorded.
TEST(IdleSageMakerEndpoint, UnreadableTagsAreRecordedAndNeverReported) {
  const ExemptionChecker checker;
  // The cast gives both list elements the same pointer type, without which the type of the list
  // could not be deduced. Running without a checker shows that the tag read is required even when
  // no exemption is going to be evaluated.
  for (const auto* checker_ : {&checker, static_cast<const ExemptionChecker*>(nullptr)}) {
    // The tags would exempt the endpoint until 2099, but the handler throws before it returns
    // them, so the empty result has to come from the failed read. The recorded lookup is what
    // tells this apart from an ordinary exemption.
    auto aws = fake({.endpoints = {endpoint("ep")},
                     .tags = Json::parse(R"([{"Key": "drossmark:exempt", "Value": "2099-01-01"}])"),
                     .failing = "ListTags"});
    auto run_ = drossmark::testing::scan_recording_lookups(IdleSageMakerEndpoint(), *aws->session(),
                                                           "us-east-1", {.exemption_checker = checker_});
    EXPECT_TRUE(run_.findings.empty());
    ASSERT_EQ(run_.lookups.size(), 1u);
    EXPECT_EQ(run_.lookups[0].operation, "sagemaker:ListTags");
    EXPECT_EQ(run_.lookups[0].error_code, "ThrottlingException");
    // The scan of this endpoint ends at the failed tag read, before any metric is requested.
    EXPECT_TRUE(aws->calls("cloudwatch", "GetMetricStatistics").empty());
  }
}

TEST(IdleSageMakerEndpoint, OnlyEndpointsInServiceAreExamined) {
  // A missing status is treated like a status other than InService, and the comparison is
  // case-sensitive: "inservice" does not pass.
  Json no_status = endpoint("none");
  no_status.erase("EndpointStatus");
  auto aws = fake({.endpoints = {endpoint("creating", "Creating"), endpoint("lower", "inservice"),
                                 endpoint("failed", "Failed"), no_status}});
  EXPECT_TRUE(run(aws).empty());
  EXPECT_EQ(aws->calls().size(), 2u);  // STS and the listing, nothing per endpoint
}

// The monthly waste is the sum over the variants of instance count times a monthly price. An
// ml.m5.large costs 93.44 here, so three running instances give 3 * 93.44 = 280.32. A type missing
// from the price table is charged like an ml.m5.large: two ml.inf2.xlarge come to 2 * 93.44 =
// 186.88.
TEST(IdleSageMakerEndpoint, PricePerVariant) {
  // A serverless variant has no InstanceType and no InitialInstanceCount. It must not receive the
  // defaults of ml.m5.large and one instance that an incomplete instance variant gets.
  Json serverless = {{"VariantName", "sls"},
                     {"ServerlessConfig", {{"MemorySizeInMB", 2048}, {"MaxConcurrency", 5}}}};
  struct Case {
    std::string name;
    Json variants;
    double waste;
    std::string quality;
    // Null means that the case does not check the production_variants evidence.
    Json summaries;
    Json running = nullptr;
  };
  // An explicit count of 0 is kept and costs 0.0, whereas an absent count becomes 1. Running
  // counts win over configured ones in both directions: 3 running against 1 configured gives
  // 280.32, and 1 running against 4 configured gives 93.44. A single serverless variant lowers the
  // quality of the whole estimate to "rough", even beside a priced instance.
  const Case cases[] = {
      {"one ml.m5.xlarge", Json::array({variant("v", "ml.m5.xlarge")}), 186.88, "approximate",
       Json::parse(R"([{"variant_name": "v", "instance_type": "ml.m5.xlarge", "instance_count": 1}])")},
      {"two c5.large and a t2.medium",
       Json::array({variant("a", "ml.c5.large", 2), variant("b", "ml.t2.medium")}), 221.19, "approximate",
       nullptr},
      {"a type outside the table", Json::array({variant("v", "ml.inf2.xlarge", 2)}), 186.88, "approximate",
       nullptr},
      {"type and count absent", Json::array({{{"VariantName", "v"}}}), 93.44, "approximate",
       Json::parse(R"([{"variant_name": "v", "instance_type": "ml.m5.large", "instance_count": 1}])")},
      {"every count 0", Json::array({variant("v", "ml.g5.xlarge", 0)}), 0.0, "approximate", nullptr},
      {"serverless costs nothing idle", Json::array({serverless}), 0.0, "rough",
       Json::parse(R"([{"variant_name": "sls", "instance_type": null, "instance_count": 0}])")},
      {"serverless beside an instance", Json::array({serverless, variant("v")}), 93.44, "rough", nullptr},
      // Deleting the endpoint ends what runs now: an autoscaled variant is counted at its current size,
      // not at its configuration's initial count.
      {"scaled out to 3 from 1", Json::array({variant("v")}), 280.32, "approximate",
       Json::parse(R"([{"variant_name": "v", "instance_type": "ml.m5.large", "instance_count": 3}])"),
       Json::parse(R"([{"VariantName": "v", "CurrentInstanceCount": 3, "DesiredInstanceCount": 3}])")},
      {"scaled in to 1 from 4", Json::array({variant("v", "ml.m5.large", 4)}), 93.44, "approximate", nullptr,
       Json::parse(R"([{"VariantName": "v", "CurrentInstanceCount": 1}])")},
  };
  const CostEstimator estimator(10.0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto findings =
        run(fake({.endpoints = {endpoint("ep")}, .variants = c.variants, .running = c.running}),
            {.cost_estimator = &estimator});
    // An endpoint with a waste of 0.0 is still reported; the price does not decide whether it is
    // idle.
    ASSERT_EQ(findings.size(), 1u);
    // This is an exact comparison of doubles, so the rule's total must be the same value as the
    // literal, without a leftover from adding the variants.
    EXPECT_EQ(findings[0].estimated_monthly_waste_usd, c.waste);
    EXPECT_EQ(findings[0].adjusted_monthly_waste_usd, estimator.apply_discount(c.waste));
    EXPECT_EQ(findings[0].evidence["cost_estimate_quality"], c.quality);
    if (!c.summaries.is_null()) {
      EXPECT_EQ(findings[0].evidence["production_variants"], c.summaries);
    }
    // No copy of AWS's SageMaker hosting prices is at hand: every priced variant says its price is the
    // rule's own table, not the region's list price.
    const bool priced = c.name != "serverless costs nothing idle";
    EXPECT_EQ(findings[0].evidence.value("price_source", ""), priced ? "fallback" : "");
    if (priced) {
      EXPECT_NE(
          findings[0].evidence["price_note"].get<std::string>().find("not AWS's list price for the region"),
          std::string::npos);
    }
  }
  // Without an estimator there is no discount to apply: the adjusted amount stays unset instead of
  // repeating the undiscounted one.
  auto without_estimator = run(fake({.endpoints = {endpoint("ep")}}));
  ASSERT_EQ(without_estimator.size(), 1u);
  EXPECT_FALSE(without_estimator[0].adjusted_monthly_waste_usd);
}

// A threshold counts only under this rule's own id and only when it is a usable whole number of
// days. Anything else falls back to 7 days with a warning; a missing setting falls back silently.
TEST(IdleSageMakerEndpoint, LookbackThreshold) {
  struct Case {
    std::string name;
    core::Thresholds thresholds;
    int days;
    bool warned;
  };
  // NaN compares false with every number, so a plain check for values of zero or less would let it
  // through; it needs its own case.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 2.5 is rejected and not shortened to 2. The value 100000 is whole and positive, yet it is
  // refused for its size: as a period it would be 100000 * 86400 = 8640000000 seconds, more than a
  // 32-bit integer holds.
  const Case cases[] = {
      {"none", {}, 7, false},
      {"another rule's", {{"AWS-SM-001", {{"lookback_days", 14}}}}, 7, false},
      {"14 days", {{"AWS-SM-002", {{"lookback_days", 14}}}}, 14, false},
      {"zero", {{"AWS-SM-002", {{"lookback_days", 0}}}}, 7, true},
      {"negative", {{"AWS-SM-002", {{"lookback_days", -3}}}}, 7, true},
      {"a fraction", {{"AWS-SM-002", {{"lookback_days", 2.5}}}}, 7, true},
      {"not a number", {{"AWS-SM-002", {{"lookback_days", nan}}}}, 7, true},
      {"beyond what CloudWatch keeps", {{"AWS-SM-002", {{"lookback_days", 100000}}}}, 7, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture logs;
    // Two endpoints are scanned so that a warning given per endpoint would be counted twice.
    auto aws = fake({.endpoints = {endpoint("a"), endpoint("b")}});
    auto findings = run(aws, {.thresholds = c.thresholds});
    ASSERT_EQ(findings.size(), 2u);
    EXPECT_EQ(findings[0].evidence["lookback_days"], c.days);
    const Json p = aws->calls("cloudwatch", "GetMetricStatistics").at(0).params;
    // The period follows the threshold together with the start time: 14 days give 14 * 86400 =
    // 1209600 seconds. If just one of them changed, the sum would no longer cover the window named
    // in the evidence.
    EXPECT_EQ(p["Period"], c.days * 86400);
    EXPECT_EQ(Timestamp::parse_iso(p["StartTime"]), scan_time().plus_days(-c.days));
    EXPECT_EQ(rule_warnings(logs).size(), c.warned ? 1u : 0u);  // once per scan, not per endpoint
    // The number of days travels from the evidence into the workflow's message, so a rejected
    // threshold must show up there as 7 and not as the configured value.
    const Remediation r = IdleSageMakerEndpoint().generate_remediation(findings[0]);
    EXPECT_NE(r.openops->find("Zero invocations over last " + std::to_string(c.days) + " days\n"),
              std::string::npos);
  }
}

// An ownership tag lowers the confidence from HIGH to MEDIUM. The presence of the key decides it:
// an owner tag with an empty value still counts as owned.
TEST(IdleSageMakerEndpoint, OwnershipAndConfidenceBands) {
  struct Case {
    std::string name;
    Json tags;
    OwnershipSignal ownership;
    Confidence confidence;
  };
  const Case cases[] = {
      {"untagged", Json::array(), OwnershipSignal::UNOWNED, Confidence::HIGH},
      {"owner with an empty value", Json::parse(R"([{"Key": "owner", "Value": ""}])"), OwnershipSignal::OWNED,
       Confidence::MEDIUM},
      {"TEAM is no owner key", Json::parse(R"([{"Key": "TEAM", "Value": "x"}])"), OwnershipSignal::UNOWNED,
       Confidence::HIGH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Account account{.endpoints = {endpoint("ep")}};
    account.tags = c.tags;
    auto findings = run(fake(account));
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].ownership_signal, c.ownership);
    EXPECT_EQ(findings[0].confidence, c.confidence);
    // The finding keeps the tags in the flattened form that the kit makes from AWS's list of Key
    // and Value pairs, including tags that do not count for ownership.
    EXPECT_EQ(findings[0].tags, kit::tags_from_list(c.tags));
  }
}

// With a checker, a valid exemption or a parking tag ends the work on an endpoint right after its
// tags are read, which saves the describe and metric requests.
TEST(IdleSageMakerEndpoint, ExemptAndParkedEndpointsStopAfterTheirTags) {
  const ExemptionChecker checker;
  // The scan runs on 2025-01-31, so an exemption up to 2025-02-01 is still in force.
  for (const std::string tags : {R"([{"Key": "drossmark:exempt", "Value": "2025-02-01"}])",
                                 R"([{"Key": "drossmark:parked", "Value": "true"}])"}) {
    auto aws = fake({.endpoints = {endpoint("ep")}, .tags = Json::parse(tags)});
    EXPECT_TRUE(run(aws, {.exemption_checker = &checker}).empty()) << tags;
    EXPECT_TRUE(aws->calls("sagemaker", "DescribeEndpoint").empty());
    EXPECT_TRUE(aws->calls("cloudwatch", "GetMetricStatistics").empty());
    // Without a checker neither tag has an effect, and the same endpoint is reported. The checker
    // is what gives both the exemption and the parking tag their meaning.
    EXPECT_EQ(run(fake({.endpoints = {endpoint("ep")}, .tags = Json::parse(tags)})).size(),
              1u);  // no checker
  }
  // The exemption ends at the very moment of the scan, 12:00 on 2025-01-31. That already counts as
  // expired, so the end time itself is not covered. The endpoint is reported, with exempt_expired
  // added to its evidence.
  auto expired =
      run(fake({.endpoints = {endpoint("ep")},
                .tags = Json::parse(R"([{"Key": "drossmark:exempt", "Value": "2025-01-31T12:00:00"}])")}),
          {.exemption_checker = &checker});
  ASSERT_EQ(expired.size(), 1u);
  // The keys are compared as a sequence, so their order is checked too: a new evidence key has to
  // be added here at the place where the rule writes it.
  EXPECT_EQ(drossmark::testing::keys_of(expired[0].evidence),
            (std::vector<std::string>{"endpoint_name", "endpoint_arn", "endpoint_config_name", "status",
                                      "production_variants", "total_invocations_lookback", "lookback_days",
                                      "impact_reach_reason", "cost_estimate_quality", "depended_on_by",
                                      "dependency_checks_unread", "price_source",
                                      "price_note", "exempt_expired"}));
}

TEST(IdleSageMakerEndpoint, FindingFields) {
  // The account id in the options differs from the fake account's on purpose: the finding must
  // carry the account of the session.
  auto findings = run(fake({.endpoints = {endpoint("ep")}}), {.account_id = "999999999999"});
  ASSERT_EQ(findings.size(), 1u);
  const Finding& f = findings[0];
  EXPECT_EQ(f.account_id, drossmark::testing::TEST_ACCOUNT);
  EXPECT_EQ(f.resource_id, "ep");  // the name, not the ARN
  EXPECT_EQ(f.resource_type, "sagemaker:endpoint");
  EXPECT_EQ(f.rule_id, "AWS-SM-002");
  EXPECT_EQ(f.impact_reach, BlastRadiusLevel::MEDIUM);
  EXPECT_EQ(f.scanned_at, "2025-01-31T12:00:00+00:00");
  // The scan leaves the remediation unset; it is made by a separate call to generate_remediation()
  // with the finding.
  EXPECT_FALSE(f.remediation);
  EXPECT_EQ(f.evidence["endpoint_config_name"], "cfg");
  EXPECT_EQ(f.evidence["status"], "InService");
  EXPECT_EQ(f.evidence["impact_reach_reason"],
            "Endpoints serve client inference traffic; deletion breaks any caller still invoking it even if "
            "CloudWatch shows zero invocations");
  // The level does not depend on the endpoint's data: an empty object gives MEDIUM as well.
  EXPECT_EQ(
      IdleSageMakerEndpoint().assess_impact_reach(*fake_account()->session(), Json::object(), "us-east-1"),
      BlastRadiusLevel::MEDIUM);
  // Its own reads, then the reference map's for endpoints.
  const auto map_calls = references::source_calls({references::ResourceType::ENDPOINT});
  const auto calls = IdleSageMakerEndpoint().api_calls();
  // Six calls of the rule come first, followed by the reference map's calls in the map's own
  // order. Adding a read to the rule changes both this number and the offset in the next check.
  ASSERT_EQ(calls.size(), 6u + map_calls.size());
  EXPECT_EQ(std::vector(calls.begin() + 6, calls.end()), map_calls);
  // ListMonitoringSchedules is not among the required permissions. Without it an endpoint can
  // still be reported, with the unread source named and no command, whereas a failure of the tag,
  // describe or metric reads leaves the endpoint out.
  EXPECT_EQ(IdleSageMakerEndpoint().required_permissions(),
            (std::vector<std::string>{"sagemaker:ListEndpoints", "sagemaker:DescribeEndpoint",
                                      "sagemaker:DescribeEndpointConfig", "sagemaker:ListTags",
                                      "cloudwatch:GetMetricStatistics"}));
}

// Makes a finding directly, without a scan, holding just the fields that these tests give to
// generate_remediation(). The evidence is used as passed, so a test can leave out keys that a real
// scan would write.
Finding finding_of(const std::string& name, const std::string& region, const Json& evidence,
                   const std::string& account = drossmark::testing::TEST_ACCOUNT) {
  return Finding{.account_id = account,
                 .region = region,
                 .resource_id = name,
                 .rule_id = "AWS-SM-002",
                 .evidence = evidence};
}

// Pins the proposal character by character, since it is text that people paste into a shell. A
// change of one check usually has to be made in both the script and the workflow below.
TEST(IdleSageMakerEndpointRemediation, ExactTexts) {
  const Remediation r = IdleSageMakerEndpoint().generate_remediation(
      finding_of("churn-model-v2", "eu-west-1", {{"lookback_days", 7}}));
  // The order matters: the account is checked before anything is read from SageMaker, then the
  // status, and the reads that can go stale come after the confirmation, close to the deletion.
  // Traffic is counted in days whose Sum is above zero, and any answer other than "0" stops the
  // script. The two date forms cover GNU and BSD date. With set -e, a failing read in a plain
  // assignment also ends the script before the deletion.
  EXPECT_EQ(r.cli_script, R"SH(#!/bin/bash
# DrossMark — AWS-SM-002: churn-model-v2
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

STATUS=$(aws sagemaker describe-endpoint --endpoint-name churn-model-v2 --region eu-west-1 --query 'EndpointStatus' --output text)
if [ "$STATUS" != "InService" ]; then
  echo "Endpoint churn-model-v2 is $STATUS, not InService. Aborting."
  exit 1
fi

read -p "Delete endpoint churn-model-v2? Type YES: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then echo "Aborted."; exit 0; fi

# The name may have been reused, or the endpoint put back to work, since the scan: stop unless
# none of its variants was invoked in the last 7 days
START=$(date -u -d '7 days ago' +%Y-%m-%dT%H:%M:%SZ 2>/dev/null || date -u -v-7d +%Y-%m-%dT%H:%M:%SZ)
END=$(date -u +%Y-%m-%dT%H:%M:%SZ)
VARIANTS=$(aws sagemaker describe-endpoint --endpoint-name churn-model-v2 --region eu-west-1 --query 'ProductionVariants[].VariantName' --output text)
for VARIANT in $VARIANTS; do
ACTIVE_DAYS=$(aws cloudwatch get-metric-statistics --region eu-west-1 \
  --namespace AWS/SageMaker --metric-name Invocations \
  --dimensions 'Name=EndpointName,Value=churn-model-v2' "Name=VariantName,Value=$VARIANT" \
  --start-time "$START" --end-time "$END" --period 86400 --statistics Sum \
  --query "length(Datapoints[?Sum > \`0\`])" --output text)
if [ "$ACTIVE_DAYS" != "0" ]; then
  echo "SageMaker endpoint churn-model-v2 (variant $VARIANT) was invoked on $ACTIVE_DAYS day(s) of the last 7 (AWS/SageMaker/Invocations), so it is not idle; nothing was changed." >&2
  exit 1
fi
done
# A model-monitoring schedule reads the endpoint's traffic: its runs would fail without it
MONITORS=$(aws sagemaker list-monitoring-schedules --endpoint-name churn-model-v2 --region eu-west-1 --query 'length(MonitoringScheduleSummaries)' --output text)
if [ "$MONITORS" != "0" ]; then
  echo "Endpoint churn-model-v2 is watched by $MONITORS monitoring schedule(s); nothing was changed." >&2
  exit 1
fi
ENDPOINT_ARN=$(aws sagemaker describe-endpoint --endpoint-name churn-model-v2 --region eu-west-1 --query 'EndpointArn' --output text)
# Owners keep a resource by its tags, and a tag may have been put on since the scan: stop while a
# parking tag, or an exemption tag the scan did not see, is there
OWN_TAGS=$(aws sagemaker list-tags --resource-arn "$ENDPOINT_ARN" --region eu-west-1 --query 'Tags[].[Key,Value]' --output text)
KEEP_TAG=$(printf '%s\n' "$OWN_TAGS" | awk -F'\t' -v exempt='drossmark:exempt' -v seen='' 'function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s } { k = tolower(trim($1)); v = tolower(trim($2)) } k ~ /^(backup|drossmark:parked|do-not-delete)$/ && v ~ /^(true|yes|1|aws|manual|preserve)$/ { print $1 "=" $2; exit } k == exempt && trim($2) != "" && $2 != seen { print $1 "=" $2; exit }')
if [ -n "$KEEP_TAG" ]; then
  echo "Endpoint churn-model-v2 is kept by its tag $KEEP_TAG; nothing was changed." >&2
  exit 1
fi

aws sagemaker delete-endpoint --endpoint-name churn-model-v2 --region eu-west-1
echo "Deleted endpoint churn-model-v2. EndpointConfig and Model objects persist and can redeploy."
)SH");
  // The resource label is made from the endpoint's name with the hyphens replaced by underscores:
  // churn-model-v2 becomes idle_churn_model_v2. In a removed block, destroy = true makes Terraform
  // delete the endpoint and not merely forget it.
  EXPECT_EQ(r.terraform, R"TF(# DrossMark — AWS-SM-002: churn-model-v2
removed {
  from = aws_sagemaker_endpoint.idle_churn_model_v2
  lifecycle { destroy = true }
}
)TF");
  // The action repeats the script's guards, indented by eight spaces so that they stay inside the
  // YAML block. The YES prompt is left out because the approve step takes its place. Tabs or a
  // smaller indentation would end the block early.
  EXPECT_EQ(r.openops, R"YML(name: remediate-churn-model-v2
trigger: manual
steps:
  - notify:
      channel: slack
      message: |
        Idle SageMaker endpoint churn-model-v2 in eu-west-1
        Zero invocations over last 7 days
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
        STATUS=$(aws sagemaker describe-endpoint --endpoint-name churn-model-v2 --region eu-west-1 --query 'EndpointStatus' --output text)
        if [ "$STATUS" != "InService" ]; then
          echo "Endpoint churn-model-v2 is $STATUS, not InService. Aborting."
          exit 1
        fi
        # The name may have been reused, or the endpoint put back to work, since the scan: stop unless
        # none of its variants was invoked in the last 7 days
        START=$(date -u -d '7 days ago' +%Y-%m-%dT%H:%M:%SZ 2>/dev/null || date -u -v-7d +%Y-%m-%dT%H:%M:%SZ)
        END=$(date -u +%Y-%m-%dT%H:%M:%SZ)
        VARIANTS=$(aws sagemaker describe-endpoint --endpoint-name churn-model-v2 --region eu-west-1 --query 'ProductionVariants[].VariantName' --output text)
        for VARIANT in $VARIANTS; do
        ACTIVE_DAYS=$(aws cloudwatch get-metric-statistics --region eu-west-1 \
          --namespace AWS/SageMaker --metric-name Invocations \
          --dimensions 'Name=EndpointName,Value=churn-model-v2' "Name=VariantName,Value=$VARIANT" \
          --start-time "$START" --end-time "$END" --period 86400 --statistics Sum \
          --query "length(Datapoints[?Sum > \`0\`])" --output text)
        if [ "$ACTIVE_DAYS" != "0" ]; then
          echo "SageMaker endpoint churn-model-v2 (variant $VARIANT) was invoked on $ACTIVE_DAYS day(s) of the last 7 (AWS/SageMaker/Invocations), so it is not idle; nothing was changed." >&2
          exit 1
        fi
        done
        # A model-monitoring schedule reads the endpoint's traffic: its runs would fail without it
        MONITORS=$(aws sagemaker list-monitoring-schedules --endpoint-name churn-model-v2 --region eu-west-1 --query 'length(MonitoringScheduleSummaries)' --output text)
        if [ "$MONITORS" != "0" ]; then
          echo "Endpoint churn-model-v2 is watched by $MONITORS monitoring schedule(s); nothing was changed." >&2
          exit 1
        fi
        ENDPOINT_ARN=$(aws sagemaker describe-endpoint --endpoint-name churn-model-v2 --region eu-west-1 --query 'EndpointArn' --output text)
        # Owners keep a resource by its tags, and a tag may have been put on since the scan: stop while a
        # parking tag, or an exemption tag the scan did not see, is there
        OWN_TAGS=$(aws sagemaker list-tags --resource-arn "$ENDPOINT_ARN" --region eu-west-1 --query 'Tags[].[Key,Value]' --output text)
        KEEP_TAG=$(printf '%s\n' "$OWN_TAGS" | awk -F'\t' -v exempt='drossmark:exempt' -v seen='' 'function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s } { k = tolower(trim($1)); v = tolower(trim($2)) } k ~ /^(backup|drossmark:parked|do-not-delete)$/ && v ~ /^(true|yes|1|aws|manual|preserve)$/ { print $1 "=" $2; exit } k == exempt && trim($2) != "" && $2 != seen { print $1 "=" $2; exit }')
        if [ -n "$KEEP_TAG" ]; then
          echo "Endpoint churn-model-v2 is kept by its tag $KEEP_TAG; nothing was changed." >&2
          exit 1
        fi
        aws sagemaker delete-endpoint --endpoint-name churn-model-v2 --region eu-west-1
)YML");
  EXPECT_EQ(r.preconditions, (std::vector<std::string>{
                                 "No clients are still calling this endpoint",
                                 "EndpointConfig and Model resources still exist (preserved for redeploy)"}));
  EXPECT_EQ(r.estimated_effort_minutes, 15);
  EXPECT_TRUE(r.reversible);
  EXPECT_TRUE(r.requires_approval);
  // The proposal is reversible because the configuration and the model are kept, but it is still
  // not offered for automation: clients fail between the deletion and a redeployment.
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_EQ(r.rollback_steps, (std::vector<std::string>{
                                  "Recreate endpoint from preserved EndpointConfig via create-endpoint",
                                  "Verify clients can reach the new endpoint URL before enabling traffic"}));
  EXPECT_EQ(r.risk_summary,
            "Clients still invoking this endpoint will fail until a replacement is deployed. EndpointConfig "
            "and Model "
            "are preserved, so redeploy is straightforward.");
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(*r.cli_script), "");
  // Runs shellcheck on the script with its proposal headers stamped in, while the syntax check
  // above takes the text as generated. An empty string means no findings from either tool.
  EXPECT_EQ(drossmark::testing::shellcheck_findings(
                *core::detector_core::BaseRule::stamp_proposal_headers(r).cli_script),
            "");

  // Evidence without lookback_days must not be given an invented number: the message shows a
  // question mark instead.
  const Remediation no_days =
      IdleSageMakerEndpoint().generate_remediation(finding_of("ep", "us-east-1", Json::object()));
  EXPECT_NE(no_days.openops->find("Zero invocations over last ? days\n"), std::string::npos);
}

// The script stops before deleting anything unless it runs in the finding's account, no variant was
// invoked over the scan's window and no monitoring schedule watches the endpoint. The workflow runs
// the same checks.
TEST(IdleSageMakerEndpointRemediation, ScriptAndWorkflowGuardsAgainstAStubCli) {
  // Uses 14 days, not the default 7, so that the checks below prove the window comes from the
  // finding.
  const Remediation r = IdleSageMakerEndpoint().generate_remediation(finding_of("ep", "eu-west-1", {{"lookback_days", 14}}));
  const std::string script = *r.cli_script;
  const std::string workflow = drossmark::testing::workflow_action(*r.openops);
  ASSERT_FALSE(workflow.empty()) << *r.openops;
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(workflow), "");
  EXPECT_NE(script.find("date -u -d '14 days ago'"), std::string::npos);
  EXPECT_NE(workflow.find("date -u -d '14 days ago'"), std::string::npos);
  // Chooses an answer from the first two arguments of the aws call. describe-endpoint serves
  // several queries: it lists the two variants when the arguments mention VariantName and prints
  // the status otherwise. list-tags and delete-endpoint match no branch, so they print nothing and
  // succeed, which means no tag keeps the endpoint. The environment variables change one answer at
  // a time, and BUSY names the variant that reports a day with invocations.
  const std::string stub =
      "case \"$1 $2\" in\n"
      "  \"sts get-caller-identity\") echo ${ACCOUNT:-111122223333} ;;\n"
      "  \"sagemaker describe-endpoint\") if [[ \"$*\" == *VariantName* ]]; then echo 'blue green'; else "
      "echo ${STATUS:-InService}; fi ;;\n"
      "  \"cloudwatch get-metric-statistics\") if [[ \"$*\" == *${BUSY:-none}* ]]; then echo 1; else echo 0; "
      "fi ;;\n"
      "  \"sagemaker list-monitoring-schedules\") echo ${MONITORS:-0} ;;\n"
      "esac";
  struct Case {
    std::string name;
    std::string env;
    int status;
    std::size_t metric_reads;
    bool deleted;
  };
  // The number of metric reads shows how far a run got. A wrong account or status stops before the
  // traffic check, with 0 reads; a monitoring schedule is looked up after it, so both variants
  // have been read by then. With BUSY=green, blue passes first and green stops the run, which also
  // makes 2.
  const Case cases[] = {
      {"idle", "", 0, 2, true},
      {"the second variant was invoked", "BUSY=green", 1, 2, false},
      {"another account", "ACCOUNT=444455556666", 1, 0, false},
      {"no longer in service", "STATUS=Updating", 1, 0, false},
      {"a monitoring schedule watches it", "MONITORS=1", 1, 2, false},
  };
  for (const auto& c : cases)
    for (const std::string* text : {&script, &workflow}) {
      SCOPED_TRACE(c.name + (text == &workflow ? " (workflow)" : " (script)"));
      // The setting is exported ahead of the text, so a stub that runs as a child process sees it
      // as well.
      const auto run_ = drossmark::testing::run_with_stub_aws(
          (c.env.empty() ? std::string() : "export " + c.env + "\n") + *text, stub);
      EXPECT_EQ(run_.status, c.status) << run_.output;
      const auto commands = run_.commands();
      EXPECT_EQ(std::count(commands.begin(), commands.end(), "cloudwatch get-metric-statistics"),
                static_cast<long>(c.metric_reads));
      // Deletion is the last aws call in both texts, so it is enough to look at the final command.
      // The check for an empty list comes first because back() on an empty container is undefined.
      EXPECT_EQ(!commands.empty() && commands.back() == "sagemaker delete-endpoint", c.deleted) << run_.output;
    }
  // With an unknown account there is nothing for the account guard to compare against, so the
  // command is withheld altogether.
  const Remediation unknown = IdleSageMakerEndpoint().generate_remediation(
      finding_of("ep", "eu-west-1", {{"lookback_days", 7}}, "unknown"));
  EXPECT_FALSE(unknown.cli_script);
  EXPECT_EQ(unknown.openops->find("delete-endpoint"), std::string::npos);
}

// A command that uses an altered name could address a different endpoint, so nothing is proposed
// when the name is not usable as it stands.
TEST(IdleSageMakerEndpointRemediation, NoCommandForANameTheSanitiserChanged) {
  // Bash runs what stands between backticks, even inside double quotes as used by the script's
  // messages. The empty name covers a finding that identifies no endpoint at all.
  for (const auto& f :
       {finding_of("ep`id`", "us-east-1", {{"lookback_days", 7}}), finding_of("", "us-east-1", {})}) {
    const Remediation r = IdleSageMakerEndpoint().generate_remediation(f);
    EXPECT_FALSE(r.cli_script);
    EXPECT_FALSE(r.terraform);
    // The workflow is still produced for such a name, but as advice without the delete step.
    EXPECT_EQ(r.openops->find("delete-endpoint"), std::string::npos) << *r.openops;
  }
}

}  // namespace
}  // namespace drossmark::rules::idle::idle_inference_endpoint
