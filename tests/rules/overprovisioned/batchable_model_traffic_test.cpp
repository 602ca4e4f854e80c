/*
 * Checks the rule that reports Bedrock on-demand traffic squeezed into a few hours of the day, by
 * scanning a fake AWS account. A Traffic value and a list of spend pages describe the account,
 * account_with turns them into CloudWatch and Cost Explorer answers, and run scans it at a fixed
 * time. The rule lists models, reads hourly invocation sums for each, and asks Cost Explorer for
 * the spend only once the profile proves narrow. Tests therefore check the requests made and the
 * failures recorded as well as the findings. A test that wants a failing or different answer sets
 * it after account_with, because that helper registers the working ones.
 */
#include "drossmark/rules/overprovisioned/batchable_model_traffic.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"
#include "drossmark/rules/kit.hpp"
#include "rules/rule_test_support.hpp"

namespace drossmark::rules::overprovisioned::batchable_model_traffic {
namespace {
using core::schemas::Confidence;
using drossmark::testing::FakeAws;
using drossmark::testing::scan_time;

// Hourly "Sum" datapoints per model: (hour of day, invocations) on each of `days` days.
struct Traffic {
  // The second number is the hour's total over the whole period: the metrics handler divides it by
  // `days`, so 2400 with two days gives two points of 1200. A model with an empty list is still
  // listed but has no datapoints.
  std::map<std::string, std::vector<std::pair<int, double>>> by_model;
  // Dates run from the 17th to the 30th and then wrap, so more than 14 days would put several
  // points on one date and hour.
  int days = 1;
  // These models are still listed; reading their datapoints is what throws.
  std::set<std::string> failing;
};

// Builds one Cost Explorer answer from (usage type, amount) pairs. The amount is Json so that a
// test can pass text that is no number.
Json ce_page(const std::vector<std::pair<std::string, Json>>& groups, const std::string& next = "") {
  // Starting from an array keeps a page without groups at [] instead of null.
  Json g = Json::array();
  for (const auto& [usage, amount] : groups)
    g.push_back({{"Keys", {usage}}, {"Metrics", {{"UnblendedCost", {{"Amount", amount}, {"Unit", "USD"}}}}}});
  Json page = {
      {"ResultsByTime", {{{"TimePeriod", {{"Start", "2025-01-01"}, {"End", "2025-01-31"}}}, {"Groups", g}}}}};
  // Leaving the token out is what marks the last page, so paging stops there.
  if (!next.empty()) page["NextPageToken"] = next;
  return page;
}

// Wires the three calls the rule makes: the metric listing, the hourly sums per model, and the
// spend. Without spend pages the account has a readable spend of nothing, which differs from a
// spend that cannot be read.
std::shared_ptr<FakeAws> account_with(const Traffic& t, const std::vector<Json>& spend_pages = {}) {
  auto aws = std::make_shared<FakeAws>();
  Json metrics = Json::array();
  for (const auto& [model, points] : t.by_model)
    metrics.push_back({{"Namespace", "AWS/Bedrock"},
                       {"MetricName", "Invocations"},
                       {"Dimensions", {{{"Name", "ModelId"}, {"Value", model}}}}});
  aws->pages("cloudwatch", "ListMetrics", {{{"Metrics", metrics}}});
  // The traffic is captured by value, so the handler does not depend on the caller's object
  // staying alive.
  aws->handle("cloudwatch", "GetMetricStatistics", [t](const Json& params, const std::string&) {
    const std::string model = params.at("Dimensions").at(0).at("Value");
    // Only the named model fails, which lets a test mix readable and unreadable models in one
    // region.
    if (t.failing.count(model)) throw aws::ServiceError("Throttling", "slow", 400, "GetMetricStatistics");
    Json points = Json::array();
    for (const auto& [hour, sum] : t.by_model.at(model))
      for (int day = 0; day < t.days; ++day)
        points.push_back({{"Timestamp", Timestamp::utc(2025, 1, 17 + day % 14, hour, 0, 0).isoformat()},
                          {"Sum", sum / t.days}});
    return Json{{"Label", "Invocations"}, {"Datapoints", points}};
  });
  auto next = std::make_shared<std::size_t>(0);  // the fake copies its handler on every call
  aws->handle("ce", "GetCostAndUsage", [spend_pages, next](const Json&, const std::string&) {
    // Besides giving an empty page, this return keeps size() - 1 below from wrapping around on an
    // empty list.
    if (spend_pages.empty()) return ce_page({});
    // The pages are served in call order, and the index stops at the last one: with two pages,
    // calls get 0, 1, 1 and so on.
    return spend_pages.at(std::min((*next)++, spend_pages.size() - 1));
  });
  return aws;
}

// Scans with the real rule and returns the findings alone; tests that also need the recorded
// failed look-ups call scan_recording_lookups instead.
std::vector<Finding> run(const std::shared_ptr<FakeAws>& aws, ScanOptions options = {},
                         const std::string& region = "eu-west-1") {
  // Replaces whatever time the caller set, since the spend dates asserted further down depend on
  // it.
  options.scan_time = scan_time();
  return BatchCompatibleBedrockTraffic().scan(*aws->session(), region, "tenant-1", std::move(options));
}

// The expected pairs are the shortest run of consecutive hours that holds at least 95 percent of
// the invocations, with the share that run holds.
TEST(BatchCompatibleBedrockTraffic, ConcentrationWindow) {
  struct Case {
    std::string name;
    // Hours without traffic are simply absent and count as zero.
    std::map<int, double> hours;
    // A fraction of 1, whereas the finding's evidence gives the same figure as a percentage.
    double share;
    int window;
  };
  // In the stray case hours 10 to 13 hold 96 of 100, so the window stays at four. In the 95
  // percent case 50 + 25 + 10 + 10 = 95 is just enough, while three hours reach only 85. Five even
  // hours need all five, as four hold 80 percent. The wrapping case needs hour 0 to follow hour
  // 23, and no traffic gives a share of 0 over the full 24 hours.
  const Case cases[] = {
      {"one hour", {{3, 140}}, 1.0, 1},
      {"wrapping past midnight", {{22, 25}, {23, 25}, {0, 25}, {1, 25}}, 1.0, 4},
      {"five even hours", {{8, 20}, {9, 20}, {10, 20}, {11, 20}, {12, 20}}, 1.0, 5},
      {"four busy hours and a stray one", {{10, 24}, {11, 24}, {12, 24}, {13, 24}, {20, 4}}, 0.96, 4},
      {"exactly 95 percent in four hours", {{1, 50}, {2, 25}, {3, 10}, {4, 10}, {12, 5}}, 0.95, 4},
      {"empty", {}, 0.0, 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [share, window] = compute_concentration(c.hours);
    EXPECT_DOUBLE_EQ(share, c.share);
    EXPECT_EQ(window, c.window);
  }
}

// The hour is taken as written: 07:00+05:00 is 02:00 in UTC, yet 7 is expected.
TEST(BatchCompatibleBedrockTraffic, TimestampHours) {
  EXPECT_EQ(timestamp_to_hour("2024-05-01T23:15:00Z"), 23);
  EXPECT_EQ(timestamp_to_hour("2024-05-01T07:00:00+05:00"), 7);  // no conversion
  // A point at a made-up hour would bend the profile: the region is left unjudged instead.
  EXPECT_THROW(timestamp_to_hour("yesterday"), kit::MissingField);
}

// Follows one reported region from datapoints to advisory text. The four busy hours hold 4 x 2400
// = 9600 of 10000 invocations, which is 96 percent in a window of four hours.
TEST(BatchCompatibleBedrockTraffic, ReportsANarrowDailyProfile) {
  auto aws =
      account_with({.by_model = {{"anthropic.claude-v2", {{10, 2400}, {11, 2400}, {12, 2400}, {13, 2400}}},
                                 {"amazon.titan", {{20, 400}}},
                                 {"cohere.idle", {}}}},
                   {ce_page({{"USE1-Claude-input-tokens", "123.456"}})});
  auto findings = run(aws, {.account_id = "999988887777"});
  // A fatal check, because findings[0] below must exist.
  ASSERT_EQ(findings.size(), 1u);
  const Finding& f = findings[0];
  EXPECT_EQ(f.resource_id, "bedrock-ondemand-eu-west-1");
  EXPECT_EQ(f.resource_type, "bedrock:on-demand-usage");
  EXPECT_EQ(f.account_id, "999988887777");
  // The spend of 123.46 is above the 100 dollars from which the confidence is MEDIUM.
  EXPECT_EQ(f.confidence, Confidence::MEDIUM);
  // The possible saving is given in the evidence only; neither waste amount is filled in.
  EXPECT_FALSE(f.estimated_monthly_waste_usd);
  EXPECT_FALSE(f.adjusted_monthly_waste_usd);
  EXPECT_EQ(f.pricing_basis, "ce-amortized");
  EXPECT_EQ(f.ownership_signal, core::schemas::OwnershipSignal::UNKNOWN);
  EXPECT_EQ(f.impact_reach, BlastRadiusLevel::MEDIUM);
  // The key list is compared as a whole and in order, so a new, missing or moved evidence key
  // breaks this check. Neither an unknown-spend reason nor a linked account belongs in it here.
  EXPECT_EQ(drossmark::testing::keys_of(f.evidence),
            (std::vector<std::string>{"models_observed", "total_invocations_14d", "concentration_pct",
                                      "window_hours", "concentration_threshold_pct", "window_threshold_hours",
                                      "on_demand_monthly_spend_usd", "potential_batch_savings_usd",
                                      "batch_savings_ratio", "lookback_days", "impact_reach_reason",
                                      "cost_estimate_quality", "cost_explorer_region"}));
  // The idle model counts as observed although it had no datapoints, and the names come sorted.
  EXPECT_EQ(f.evidence["models_observed"], Json({"amazon.titan", "anthropic.claude-v2", "cohere.idle"}));
  EXPECT_EQ(f.evidence["total_invocations_14d"], 10000);
  EXPECT_EQ(f.evidence["concentration_pct"], 96.0);
  EXPECT_EQ(f.evidence["window_hours"], 4);
  EXPECT_EQ(f.evidence["concentration_threshold_pct"], 95.0);
  EXPECT_EQ(f.evidence["on_demand_monthly_spend_usd"], 123.46);
  // Half of the spend, in cents: 123.456 / 2 = 61.728, rounded to 61.73.
  EXPECT_EQ(f.evidence["potential_batch_savings_usd"], 61.73);
  // The remediation is optional, so it must be present before the lines below dereference it.
  ASSERT_TRUE(f.remediation);
  EXPECT_EQ(*f.remediation->openops,
            "# Bedrock Batch Inference Opportunity\n"
            "# Observed concentration: 96.0% of invocations in 4h window\n"
            "# Estimated savings (up to 50% of on-demand): ~$61.73/mo\n"
            "# Actions to evaluate:\n"
            "#   1. Identify which workloads can tolerate batch latency\n"
            "#   2. Review Bedrock Batch Inference prerequisites and limits\n"
            "#   3. Pilot batch mode on one workload, compare results + cost\n"
            "#   4. Migrate approved workloads; keep on-demand for interactive\n"
            "# Docs: https://docs.aws.amazon.com/bedrock/latest/userguide/batch-inference.html\n");
  // The proposal is advice only, so there is no script and nothing to roll back.
  EXPECT_FALSE(f.remediation->cli_script);
  EXPECT_TRUE(f.remediation->rollback_steps.empty());
  EXPECT_EQ(f.remediation->estimated_effort_minutes, 60);

  // One read for each listed model, including the idle one: the rule learns that a model is idle
  // only by reading it.
  auto reads = aws->calls("cloudwatch", "GetMetricStatistics");
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0].params["Statistics"], Json({"Sum"}));
  // One hour in seconds, the resolution the hour-of-day profile is built from.
  EXPECT_EQ(reads[0].params["Period"], 3600);
  EXPECT_EQ(aws->calls("cloudwatch", "ListMetrics").at(0).params,
            Json::parse(R"({"Namespace": "AWS/Bedrock", "MetricName": "Invocations"})"));
}

// Each case must end without a finding, and the checks on look-ups separate "nothing to report"
// from "could not tell".
TEST(BatchCompatibleBedrockTraffic, NoFindingWithoutNarrowTraffic) {
  struct Case {
    std::string name;
    Traffic traffic;
  };
  const Case cases[] = {
      {"no Bedrock metrics", {}},
      {"models without traffic", {.by_model = {{"m", {}}}}},
      {"five even hours", {.by_model = {{"m", {{8, 10}, {9, 10}, {10, 10}, {11, 10}, {12, 10}}}}}},
      // The other model's traffic is unknown, so the profile of the first is not the region's.
      {"one model unreadable", {.by_model = {{"a", {{3, 100}}}, {"b", {{15, 100}}}}, .failing = {"b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = account_with(c.traffic);
    // Inside this loop the local name hides the run() helper. The result holds both the findings
    // and the look-ups that failed.
    auto run = drossmark::testing::scan_recording_lookups(BatchCompatibleBedrockTraffic(), *aws->session(),
                                                           "eu-west-1");
    EXPECT_TRUE(run.findings.empty());
    // Cost Explorer is asked only after a narrow profile is found, so none of these cases may cost
    // a spend request.
    EXPECT_TRUE(aws->calls("ce", "GetCostAndUsage").empty());
    // Only the unreadable model leaves a trace: the region's usage went unjudged.
    ASSERT_EQ(run.lookups.size(), c.traffic.failing.empty() ? 0u : 1u);
    if (!c.traffic.failing.empty()) {
      EXPECT_EQ(run.lookups[0].operation, "cloudwatch:GetMetricStatistics AWS/Bedrock/Invocations");
      // The region's usage is judged as one thing, so one unreadable model out of two counts as
      // one unjudged item.
      EXPECT_EQ(run.lookups[0].unjudged, 1);
    }
  }
  // A failed model listing is recorded, not a clean "no Bedrock traffic".
  auto denied = account_with({});
  // Set after account_with, which has already registered a working listing.
  denied->fail("cloudwatch", "ListMetrics", "AccessDenied", "no", 403);
  auto run = drossmark::testing::scan_recording_lookups(BatchCompatibleBedrockTraffic(), *denied->session(),
                                                         "eu-west-1");
  EXPECT_TRUE(run.findings.empty());
  ASSERT_EQ(run.lookups.size(), 1u);
  EXPECT_EQ(run.lookups[0].operation, "cloudwatch:ListMetrics");
  // Without a listing the number of models left unjudged is itself unknown, hence no count rather
  // than 0 or 1.
  EXPECT_EQ(run.lookups[0].unjudged, std::nullopt);
}

TEST(BatchCompatibleBedrockTraffic, SpendSetsConfidenceAndEveryPageCounts) {
  // All invocations fall into one hour, so each case below yields a finding and only the spend
  // varies.
  const Traffic narrow = {.by_model = {{"m", {{3, 1400}}}}};
  struct Case {
    std::string name;
    std::vector<Json> pages;
    bool fails = false;
    Confidence confidence;
    double spend;
  };
  // The limit of 100 is inclusive: 100.0 gives MEDIUM and 99.99 gives LOW. Of 500 + 300 + 40.5
  // only the 40.5 is on-demand spend, so that case stays LOW. The two pages add up to 110.75 and
  // reach MEDIUM, while either page alone would be LOW.
  const Case cases[] = {
      {"exactly 100", {ce_page({{"USE1-input", "100.0"}})}, false, Confidence::MEDIUM, 100.0},
      {"just under 100", {ce_page({{"USE1-input", "99.99"}})}, false, Confidence::LOW, 99.99},
      {"provisioned and commitments left out",
       {ce_page({{"USE1-ProvisionedThroughput-hours", "500"},
                 {"USE1-commit-1month", "300"},
                 {"USE1-input", "40.5"}})},
       false,
       Confidence::LOW,
       40.5},
      {"amounts that are not numbers are skipped",
       {ce_page({{"USE1-a", "abc"}, {"USE1-b", "70.25"}})},
       false,
       Confidence::LOW,
       70.25},
      {"two pages",
       {ce_page({{"USE1-input", "40.5"}}, "tok"), ce_page({{"USE1-output", "70.25"}})},
       false,
       Confidence::MEDIUM,
       110.75},
      // An unread spend is unknown, not $0: no amount, a reason, and the failure recorded.
      {"access denied", {}, true, Confidence::LOW, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so a message found below was logged by that case.
    log::Capture logs;
    auto aws = account_with(narrow, c.pages);
    if (c.fails) aws->fail("ce", "GetCostAndUsage", "AccessDeniedException", "no");
    auto run = drossmark::testing::scan_recording_lookups(BatchCompatibleBedrockTraffic(), *aws->session(),
                                                           "eu-west-1");
    // The finding stands even when the spend could not be read; only its amounts and confidence
    // suffer.
    ASSERT_EQ(run.findings.size(), 1u);
    const Finding& f = run.findings[0];
    EXPECT_EQ(f.confidence, c.confidence);
    if (!c.fails) {
      EXPECT_EQ(f.evidence["on_demand_monthly_spend_usd"], round_half_even(c.spend, 2));
      EXPECT_TRUE(run.lookups.empty());
      // The checks after this point concern the denied case only.
      continue;
    }
    EXPECT_TRUE(logs.contains("AWS-BEDROCK-004: CE get_cost_and_usage failed (AccessDeniedException)"));
    // Null, not 0: a zero would read as a measured spend of nothing.
    EXPECT_EQ(f.evidence["on_demand_monthly_spend_usd"], nullptr);
    EXPECT_EQ(f.evidence["potential_batch_savings_usd"], nullptr);
    EXPECT_EQ(f.evidence["spend_unknown_reason"],
              "Cost Explorer GetCostAndUsage could not be read (AccessDeniedException): the on-demand Bedrock "
              "spend and the savings are unknown");
    ASSERT_EQ(run.lookups.size(), 1u);
    EXPECT_EQ(run.lookups[0].operation, "ce:GetCostAndUsage");
    EXPECT_EQ(run.lookups[0].error_code, "AccessDeniedException");
    // Its advisory says the saving is unknown.
    EXPECT_NE(f.remediation->openops->find("~$unknown/mo"), std::string::npos);
  }

  // The second page is asked for with the first page's token.
  auto aws = account_with(narrow, {ce_page({{"a", "1"}}, "tok-2"), ce_page({{"b", "2"}})});
  // The findings are ignored here; the recorded requests are what is checked.
  run(aws);
  auto calls = aws->calls("ce", "GetCostAndUsage");
  // The second page carries no token, so a third request would be a paging error.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[0].params.contains("NextPageToken"));
  EXPECT_EQ(calls[1].params["NextPageToken"], "tok-2");
  EXPECT_EQ(calls[0].params["TimePeriod"], Json::parse(R"({"Start": "2025-01-01", "End": "2025-01-31"})"));
  // The scan is for eu-west-1, yet the Cost Explorer client is made in us-east-1, and it is the
  // last client because the spend is read last.
  EXPECT_EQ(aws->clients_made().back(), "ce@us-east-1");
}

// Thirty days back from 1 March 2025 crosses a February of 28 days and lands on 30 January. The
// half hour past midnight is dropped, as the request takes dates only.
TEST(BatchCompatibleBedrockTraffic, SpendWindowIsTheThirtyDaysBeforeTheScanDate) {
  auto aws = account_with({});
  // Called directly, so no traffic is needed. Without an account or region the filter holds the
  // service clause alone.
  BatchCompatibleBedrockTraffic::get_bedrock_on_demand_spend(*aws->session(),
                                                             Timestamp::utc(2025, 3, 1, 0, 30));
  EXPECT_EQ(
      aws->calls("ce", "GetCostAndUsage").at(0).params,
      Json::parse(R"({"TimePeriod": {"Start": "2025-01-30", "End": "2025-03-01"}, "Granularity": "MONTHLY",
                "Metrics": ["UnblendedCost"], "Filter": {"Dimensions": {"Key": "SERVICE", "Values": ["Amazon Bedrock"]}},
                "GroupBy": [{"Type": "DIMENSION", "Key": "USAGE_TYPE"}]})"));
}

// Cost Explorer in an organization's management account answers for every member, and the query is
// account-wide: each region's finding carries its own account's spend in its own region, so neither
// the management account's scan nor a second region counts a member's or another region's dollars.
TEST(BatchCompatibleBedrockTraffic, SpendIsTheScannedAccountsInTheScannedRegion) {
  const Traffic narrow = {.by_model = {{"m", {{3, 1400}}}}};
  // Spend by (account, region) as the management account's Cost Explorer holds it.
  const std::map<std::pair<std::string, std::string>, double> spend = {
      {{"111111111111", "eu-west-1"}, 40.0},
      {{"111111111111", "us-east-1"}, 300.0},
      {{"222222222222", "eu-west-1"}, 500.0},
  };
  // Answers with the total of just the accounts and regions the request's filter names, so a
  // clause the rule forgets shows up as too large a sum.
  auto answer = [spend](const Json& params, const std::string&) {
    std::set<std::string> accounts, regions;
    // The filter may nest clauses under "And", so the reader calls itself; a std::function gives
    // the lambda a name it can use for that.
    const std::function<void(const Json&)> read = [&](const Json& filter) {
      for (const Json& part : filter.value("And", Json::array())) read(part);
      if (!filter.contains("Dimensions")) return;
      const std::string key = filter["Dimensions"]["Key"];
      for (const Json& v : filter["Dimensions"]["Values"]) {
        if (key == "LINKED_ACCOUNT") accounts.insert(v.get<std::string>());
        if (key == "REGION") regions.insert(v.get<std::string>());
      }
    };
    read(params.at("Filter"));
    // An empty set means no limit on that dimension. Limited to eu-west-1 the total is 40 + 500 =
    // 540, with the first account added it is 40, and with no limits it is 840.
    double total = 0;
    for (const auto& [where, amount] : spend)
      if ((accounts.empty() || accounts.count(where.first)) && (regions.empty() || regions.count(where.second)))
        total += amount;
    // The amount is sent as text, the form in which Cost Explorer returns amounts.
    return ce_page({{"EU-input", float_text(total)}});
  };
  struct Case {
    std::string name;
    ScanOptions options;
    double spend;
    // Null means the evidence must not name a linked account, as for a scan outside an
    // organization.
    Json linked;
  };
  const Case cases[] = {
      {"one account alone", ScanOptions{.account_id = "111111111111"}, 540.0, nullptr},
      {"management account of an organization",
       ScanOptions{.account_id = "111111111111", .organization_scan = true}, 40.0, "111111111111"},
      {"member of an organization", ScanOptions{.account_id = "222222222222", .organization_scan = true}, 500.0,
       "222222222222"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = account_with(narrow);
    // Takes the place of the empty spend page account_with set up.
    aws->handle("ce", "GetCostAndUsage", answer);
    auto findings = run(aws, c.options);
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].evidence["on_demand_monthly_spend_usd"], c.spend);
    EXPECT_EQ(findings[0].evidence["cost_explorer_region"], "eu-west-1");
    // The null default makes an absent key compare equal to the case's null.
    EXPECT_EQ(findings[0].evidence.value("cost_explorer_linked_account", Json()), c.linked);
  }
  // An organization scan without the account to limit the figures to reads no spend: unknown, recorded.
  auto aws = account_with(narrow);
  aws->handle("ce", "GetCostAndUsage", answer);
  auto unscoped = drossmark::testing::scan_recording_lookups(
      BatchCompatibleBedrockTraffic(), *aws->session(), "eu-west-1", ScanOptions{.organization_scan = true});
  ASSERT_EQ(unscoped.findings.size(), 1u);
  EXPECT_EQ(unscoped.findings[0].evidence["on_demand_monthly_spend_usd"], nullptr);
  // No request goes out at all, since an unlimited one would return the other members' spend too;
  // the skipped read is still recorded as a failed look-up.
  EXPECT_TRUE(aws->calls("ce", "GetCostAndUsage").empty());
  ASSERT_EQ(unscoped.lookups.size(), 1u);
  EXPECT_EQ(unscoped.lookups[0].operation, "ce:GetCostAndUsage");
}

TEST(BatchCompatibleBedrockTraffic, AdvisoryDefaultsAndExemptionsHaveNoEffect) {
  // An empty finding has no evidence, and missing values print as 0. That differs from a savings
  // value that is present but null, which prints as "unknown".
  const Remediation r = BatchCompatibleBedrockTraffic().generate_remediation(Finding{});
  EXPECT_NE(r.openops->find("# Observed concentration: 0% of invocations in 0h window\n"), std::string::npos);
  EXPECT_NE(r.openops->find("~$0/mo"), std::string::npos);

  // Evidence text never reaches the comment lines: a newline there would start a live line.
  Finding hostile;
  hostile.evidence = {{"concentration_pct", "95\ntouch /tmp/pwned"}, {"window_hours", 2},
                      {"potential_batch_savings_usd", 10.5}};
  EXPECT_THROW(BatchCompatibleBedrockTraffic().generate_remediation(hostile), std::invalid_argument);
  // The same finding is accepted once the percentage is a number, which shows that the text value
  // was the reason for the exception.
  hostile.evidence["concentration_pct"] = 97.3;
  const Remediation numbers = BatchCompatibleBedrockTraffic().generate_remediation(hostile);
  EXPECT_NE(numbers.openops->find("# Observed concentration: 97.3% of invocations in 2h window\n"),
            std::string::npos);
  // The emptiness test comes first because the final newline leaves an empty last piece, which has
  // no first character to look at.
  for (const auto& line : kit::split(*numbers.openops, '\n')) EXPECT_TRUE(line.empty() || line[0] == '#') << line;

  // The options hold a pointer to the checker, so it has to outlive the scan.
  const exemptions::label_waiver::ExemptionChecker checker;
  EXPECT_EQ(run(account_with({.by_model = {{"m", {{3, 1400}}}}}), {.exemption_checker = &checker}).size(),
            1u);
}

}  // namespace
}  // namespace drossmark::rules::overprovisioned::batchable_model_traffic
