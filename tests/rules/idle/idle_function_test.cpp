/*
 * These tests run the idle-function rule against a scripted AWS account and check which functions
 * it reports, at what level and cost, and with which remediation. A test fills an Account, fake()
 * turns it into request handlers, a scan runs over that session, and the test then inspects the
 * findings, the recorded look-ups, the logs or the calls the fake received. The remediation tests
 * skip the scan and feed hand-made findings to generate_remediation, comparing the texts and
 * running the produced bash against a stub CLI. fake() copies the Account into its handlers, so an
 * Account has to be complete before it is passed in.
 */
#include "drossmark/rules/idle/idle_function.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "aws/pacing.hpp"
#include "drossmark/cli/progress.hpp"
#include "drossmark/cli/theme.hpp"
#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/references/reference_map.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/util/log.hpp"
#include "rules/rule_test_support.hpp"
#include "rules/usage_rows.hpp"
#include "support/bash_check.hpp"
#include "support/default_clock.hpp"
#include "support/references_support.hpp"
#include "support/script_runs.hpp"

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

// The region and account in this prefix are fixed. A scan of another region, such as eu-west-1,
// still gets functions whose ARNs say us-east-1.
const std::string ARN_PREFIX = "arn:aws:lambda:us-east-1:111122223333:function:";

// Builds one ListFunctions item. Members of extra are merged last, so they replace a default of
// the same key, as {"MemorySize", 1024} does, or add a new one such as "MasterArn". A default
// cannot be removed this way, so tests that need a member absent build the Json by hand.
Json function(const std::string& name, const Json& extra = Json::object()) {
  Json f = {{"FunctionName", name},    {"FunctionArn", ARN_PREFIX + name},
            {"Runtime", "python3.12"}, {"MemorySize", 128},
            {"CodeSize", 2048},        {"LastModified", "2024-06-01T10:00:00.000+0000"}};
  f.update(extra);
  return f;
}

// The account: functions, their invocation "Sum"s (missing: no datapoints), tags and provisioned
// concurrency pages (missing: none), and the functions CloudFront associates (Lambda@Edge). Every other
// source of the reference map answers none.
struct Account {
  std::vector<Json> functions;
  // Keyed by bare function name. An entry with an empty list gives the same answer as no entry: no
  // datapoints. Several values become several datapoints of one answer.
  std::map<std::string, std::vector<Json>> sums;
  // Keyed by bare function name. An entry holding an empty object still puts the function in the
  // tag listing, with no tags.
  std::map<std::string, Json> tags;
  std::vector<Json> concurrency_pages;  // of every function
  // GetResources (the tag listing), GetMetricStatistics, ListProvisionedConcurrencyConfigs, ListEventSourceMappings,
  // ListRules, ListSchedules or ListDistributions
  std::set<std::string> failing;
  // Bare names; the fake adds the ARN prefix and a version number when it builds the distribution.
  std::vector<std::string> edge;  // names of the functions a CloudFront distribution associates
  // What names the functions: event source mappings, EventBridge rules (with "Targets", a list of ARNs)
  // and Scheduler schedules; and their own resource-based policies by function name (GetPolicy fails
  // when "GetPolicy" is in failing).
  std::vector<Json> mappings;
  // "Targets" exists in this test data only. The fake removes it from the ListRules answer and
  // serves it through ListTargetsByRule, so a scripted rule needs both "Name" and "Targets".
  std::vector<Json> rules;
  std::vector<Json> schedules;
  // The key is "fn" for the function's own policy and "fn:live" for that of a qualifier. No entry
  // means AWS answers that there is no policy, while a null entry means an answer that lacks the
  // policy member.
  std::map<std::string, Json> policies;
  // Each function's aliases and published versions (their policies are under "name:qualifier" in
  // policies) and its URLs.
  std::map<std::string, std::vector<std::string>> aliases;
  std::map<std::string, std::vector<std::string>> versions;
  std::map<std::string, std::vector<std::string>> urls;
};

// Handlers capture the Account by value, so changing it after this call has no effect on the
// returned fake. A test that needs another answer installs its own handler on the result, as the
// side-by-side and progress tests do for GetMetricStatistics. Besides operation names, failing
// accepts "ListFunctions ALL" and "GetPolicy name:qualifier", which refuse one form of a call and
// leave the other working.
std::shared_ptr<FakeAws> fake(const Account& a) {
  auto aws = fake_account();
  // The empty answers for the reference sources go in first, so the handlers below can put the
  // account's own data in their place.
  drossmark::testing::script_no_references(*aws);
  // Without a version filter each function's unpublished version; with FunctionVersion ALL its published
  // versions too (as AWS lists them: "$LATEST" first). "ListFunctions ALL" in failing refuses the latter.
  aws->handle("lambda", "ListFunctions", [a](const Json& p, const std::string&) {
    // The plain listing returns the items exactly as scripted, without a "Version" member.
    if (!p.contains("FunctionVersion")) return Json{{"Functions", a.functions}};
    if (a.failing.count("ListFunctions ALL"))
      throw aws::ServiceError("AccessDeniedException", "no", 403, "ListFunctions");
    Json all = Json::array();
    // Each item is copied because the loop rewrites its version and ARN. A function "fn" with
    // versions 1 and 2 gives three entries: "$LATEST" under its plain ARN, then "...:fn:1" and
    // "...:fn:2".
    for (Json fn : a.functions) {
      const std::string name = fn["FunctionName"];
      fn["Version"] = "$LATEST";
      all.push_back(fn);
      if (auto it = a.versions.find(name); it != a.versions.end())
        for (const auto& version : it->second) {
          fn["Version"] = version;
          fn["FunctionArn"] = ARN_PREFIX + name + ":" + version;
          all.push_back(fn);
        }
    }
    return Json{{"Functions", all}};
  });
  aws->handle("cloudfront", "ListDistributions", [a](const Json&, const std::string&) {
    if (a.failing.count("ListDistributions"))
      throw aws::ServiceError("AccessDenied", "denied by policy", 403, "ListDistributions");
    Json associations = Json::array();
    // CloudFront associates a published version, so the ARN ends in a qualifier, for example
    // "...function:edge-auth:3". The rule has to match it to the unqualified ARN of the listing.
    for (const auto& name : a.edge)
      associations.push_back({{"LambdaFunctionARN", ARN_PREFIX + name + ":3"}, {"EventType", "viewer-request"}});
    Json items = Json::array();
    // With nothing associated the account has no distribution at all, so Quantity is 0 and Items
    // is empty.
    if (!associations.empty())
      items.push_back({{"Id", "E1"},
                       {"DefaultCacheBehavior",
                        {{"LambdaFunctionAssociations", {{"Quantity", associations.size()}, {"Items", associations}}}}}});
    return Json{{"DistributionList", {{"Quantity", items.size()}, {"IsTruncated", false}, {"Items", items}}}};
  });
  // The region's function tags from one listing; a function without tags is not in it.
  aws->handle("resourcegroupstaggingapi", "GetResources", [a](const Json& p, const std::string& region) {
    // The ARNs below are built with the region of the request, while function() always writes
    // us-east-1. Scripted tags therefore match their functions only when us-east-1 is scanned.
    if (a.failing.count("GetResources"))
      throw aws::ServiceError("AccessDeniedException", "no", 400, "GetResources");
    // A check inside the handler: a tag listing without this exact type filter fails whichever
    // test made the request.
    EXPECT_EQ(p["ResourceTypeFilters"], Json::array({"lambda:function"}));
    Json list = Json::array();
    for (const auto& [name, tags] : a.tags)
      list.push_back(drossmark::testing::tag_mapping("arn:aws:lambda:" + region + ":111122223333:function:" + name, tags));
    return Json{{"ResourceTagMappingList", list}};
  });
  aws->handle("cloudwatch", "GetMetricStatistics", [a](const Json& p, const std::string&) {
    if (a.failing.count("GetMetricStatistics"))
      throw aws::ServiceError("Throttling", "Rate exceeded", 400, "GetMetricStatistics");
    Json points = Json::array();
    // The series is picked by the first dimension's value, so the request has to carry the
    // function name there. A name without an entry gets an empty list, which is how CloudWatch
    // answers for a metric that has no data in the window.
    if (auto it = a.sums.find(p["Dimensions"][0]["Value"]); it != a.sums.end())
      for (const Json& sum : it->second) {
        // The fixed time is the start of the 30-day window that ends at the scan time,
        // 2025-01-31T12:00.
        Json dp = {{"Timestamp", "2025-01-01T12:00:00+00:00"}};
        // A null sum leaves the member out, giving a datapoint that exists but carries no "Sum".
        if (!sum.is_null()) dp["Sum"] = sum;
        points.push_back(dp);
      }
    return Json{{"Datapoints", points}};
  });
  // Returns the error instead of throwing it, so the throw stays visible at each place that uses
  // it. Handlers that use it capture a copy, because they run after fake() has returned.
  auto denied = [](const std::string& op) { return aws::ServiceError("AccessDeniedException", "no", 403, op); };
  aws->handle("lambda", "ListEventSourceMappings", [a, denied](const Json&, const std::string&) {
    if (a.failing.count("ListEventSourceMappings")) throw denied("ListEventSourceMappings");
    return Json{{"EventSourceMappings", a.mappings}};
  });
  // Rules are listed bus by bus, so without a bus the scripted rules would not be reached. One bus
  // is enough: with two, the ListRules handler, which ignores its parameters, would give the same
  // rules twice.
  aws->on("events", "ListEventBuses", {{"EventBuses", Json::array({{{"Name", "default"}}})}});
  aws->handle("events", "ListRules", [a, denied](const Json&, const std::string&) {
    if (a.failing.count("ListRules")) throw denied("ListRules");
    Json rules = Json::array();
    for (Json rule : a.rules) {
      // The loop variable is a copy, so erasing the test-only member leaves the captured rule
      // intact for ListTargetsByRule.
      rule.erase("Targets");
      rules.push_back(rule);
    }
    return Json{{"Rules", rules}};
  });
  aws->handle("events", "ListTargetsByRule", [a](const Json& p, const std::string&) {
    Json targets = Json::array();
    // Targets are found by rule name alone, without looking at the bus, so two scripted rules of
    // the same name would each answer with the targets of both.
    for (const Json& rule : a.rules)
      if (rule["Name"] == p["Rule"])
        for (const Json& arn : rule["Targets"]) targets.push_back({{"Id", "1"}, {"Arn", arn}});
    return Json{{"Targets", targets}};
  });
  aws->handle("scheduler", "ListSchedules", [a, denied](const Json&, const std::string&) {
    if (a.failing.count("ListSchedules")) throw denied("ListSchedules");
    return Json{{"Schedules", a.schedules}};
  });
  // Accepts a name or an unqualified ARN. For "...:function:fn" the last colon precedes "fn"; for
  // plain "fn" rfind gives npos, npos + 1 wraps to 0, and the whole string is kept. A qualified
  // ARN would yield its qualifier, so qualifiers have to come in their own parameter.
  auto name_of = [](const Json& p) {
    const std::string fn = p["FunctionName"].get<std::string>();
    return fn.substr(fn.rfind(':') + 1);
  };
  aws->handle("lambda", "ListAliases", [a, denied, name_of](const Json& p, const std::string&) {
    if (a.failing.count("ListAliases")) throw denied("ListAliases");
    Json aliases = Json::array();
    if (auto it = a.aliases.find(name_of(p)); it != a.aliases.end())
      for (const auto& alias : it->second)
        aliases.push_back({{"Name", alias}, {"AliasArn", ARN_PREFIX + name_of(p) + ":" + alias}, {"FunctionVersion", "1"}});
    return Json{{"Aliases", aliases}};
  });
  aws->handle("lambda", "ListVersionsByFunction", [a, name_of](const Json& p, const std::string&) {
    // AWS lists the unpublished version along with the published ones, so even a function without
    // versions gives one entry. The rule must not take "$LATEST" for a published version.
    Json versions = Json::array({{{"FunctionName", name_of(p)}, {"Version", "$LATEST"}}});
    if (auto it = a.versions.find(name_of(p)); it != a.versions.end())
      for (const auto& version : it->second) versions.push_back({{"FunctionName", name_of(p)}, {"Version", version}});
    return Json{{"Versions", versions}};
  });
  aws->handle("lambda", "ListFunctionUrlConfigs", [a, denied, name_of](const Json& p, const std::string&) {
    if (a.failing.count("ListFunctionUrlConfigs")) throw denied("ListFunctionUrlConfigs");
    Json configs = Json::array();
    if (auto it = a.urls.find(name_of(p)); it != a.urls.end())
      for (const auto& url : it->second)
        configs.push_back({{"FunctionUrl", url}, {"FunctionArn", ARN_PREFIX + name_of(p)}, {"AuthType", "NONE"}});
    return Json{{"FunctionUrlConfigs", configs}};
  });
  // Three refusals are possible. "GetPolicy" in failing refuses all policy reads, "GetPolicy
  // fn:live" refuses that one qualifier, and a key missing from policies gives
  // ResourceNotFoundException, which is AWS's way of saying there is no policy and is not a failed
  // read.
  aws->handle("lambda", "GetPolicy", [a, denied](const Json& p, const std::string&) {
    if (a.failing.count("GetPolicy")) throw denied("GetPolicy");
    const std::string fn = p["FunctionName"].get<std::string>();
    std::string key = fn.substr(fn.rfind(':') + 1);
    if (p.contains("Qualifier")) {
      key += ":" + p["Qualifier"].get<std::string>();
      if (a.failing.count("GetPolicy " + key)) throw denied("GetPolicy");
    }
    auto it = a.policies.find(key);
    if (it == a.policies.end())
      throw aws::ServiceError("ResourceNotFoundException", "The resource you requested does not exist.", 404,
                              "GetPolicy");
    // A null policy: an answer without it.
    if (it->second.is_null()) return Json{{"RevisionId", "r1"}};
    // AWS returns the policy document as a JSON string inside the answer, hence the dump.
    return Json{{"Policy", it->second.dump()}, {"RevisionId", "r1"}};
  });
  // Unlike the handlers above, this choice is made once, while the fake is built. A failure wins
  // over scripted pages, so a test may set both, as the cost test does to show that a failed
  // listing hides a configuration that exists.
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
  // Built on first use and shared by the tests that follow. The snapshot holds one price of
  // another service, so it is a loaded snapshot that simply has no Lambda entry, and not an empty
  // one.
  static auto loader =
      drossmark::testing::snapshot_of({{"nat_gateway", {{"_default", {{"us-east-1", 0.045}}}}}});
  return loader;
}

// Scans one region with the fixed scan time, overwriting one set in options. The 30-day window and
// the ages in the evidence are counted from that time, so expected values do not drift with the
// real date. Tests that need their own snapshot, recorded look-ups or shared reads across scans
// call scan themselves or go through scan_recording_lookups.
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
  // The datapoints are added up before the total is cut to an integer. 0.5 alone becomes 0 and is
  // idle, while 0.5 + 0.5 makes 1 and is not. Truncating each datapoint first would report the
  // last row as idle. A datapoint without "Sum" adds nothing.
  const Case cases[] = {
      {"no datapoints", {}, true},      {"a datapoint without Sum", {nullptr}, true},
      {"a zero sum", {0.0}, true},      {"a fraction truncates to zero", {0.5}, true},
      {"one invocation", {1.0}, false}, {"fractions adding up to one", {0.5, 0.5}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row "no datapoints" puts an empty list under "fn", which the fake answers like a
    // function it has no entry for.
    auto aws = fake({.functions = {function("fn")}, .sums = {{"fn", c.sums}}});
    auto findings = run(aws);
    ASSERT_EQ(findings.size(), c.reported ? 1u : 0u);
    // Provisioned concurrency is looked up only for a function found idle.
    EXPECT_EQ(aws->calls("lambda", "ListProvisionedConcurrencyConfigs").size(), c.reported ? 1u : 0u);
    if (c.reported) {
      EXPECT_EQ(findings[0].evidence["total_invocations_30d"], 0);
    }
  }

  // The second half checks the request itself, since the fake looks only at the first dimension's
  // value and would answer a request for a wrong metric or window just the same.
  auto aws = fake({.functions = {function("fn")}});
  run(aws);
  const Json request = aws->calls("cloudwatch", "GetMetricStatistics").at(0).params;
  EXPECT_EQ(request["Namespace"], "AWS/Lambda");
  EXPECT_EQ(request["MetricName"], "Invocations");
  EXPECT_EQ(request["Dimensions"], Json::parse(R"([{"Name": "FunctionName", "Value": "fn"}])"));
  // 30 days x 86,400 seconds = 2,592,000.
  EXPECT_EQ(request["Period"], 2592000);  // one period over the whole window
  EXPECT_EQ(request["Statistics"], Json({"Sum"}));
  EXPECT_EQ(Timestamp::parse_iso(request["StartTime"]), scan_time().plus_days(-30));
  EXPECT_EQ(Timestamp::parse_iso(request["EndTime"]), scan_time());
}

// Each function's reads start as soon as the listing is read, side by side (not one function after
// another, which cost 2,000 functions minutes of round trips), and the findings still come in listing
// order. The metric reads wait for one another here: one at a time would never see two in flight.
TEST(IdleLambdaFunction, FunctionsAreReadSideBySideAndReportedInListingOrder) {
  // 24 functions give the scan enough reads to overlap and make a wrong order of findings likely
  // to show.
  Account account;
  for (int i = 0; i < 24; ++i) account.functions.push_back(function("fn" + std::to_string(i)));
  auto aws = fake(account);
  // The handler captures these pointers by value, so its copies and the test share one mutex, one
  // counter and one peak.
  auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto in_flight = std::make_shared<int>(0), peak = std::make_shared<int>(0);
  aws->handle("cloudwatch", "GetMetricStatistics", [=](const Json&, const std::string&) {
    // Guards both counters, since the handler is entered from several threads. wait_for releases
    // it while waiting, which is what lets a second reader come in and raise the count.
    std::unique_lock lock(state->first);
    *peak = std::max(*peak, ++*in_flight);
    state->second.notify_all();
    // A reader goes on once two are in flight. The five-second limit keeps a serial scan from
    // hanging: the lone reader times out, the peak stays at 1 and the assertion below fails. It
    // also frees a last reader that has no partner left.
    state->second.wait_for(lock, std::chrono::seconds(5), [&] { return *in_flight >= 2; });
    --*in_flight;
    return Json{{"Datapoints", Json::array()}};
  });
  const auto findings = run(aws);
  ASSERT_EQ(findings.size(), 24u);
  // Compared by position: completion order depends on the threads, so this holds only if results
  // are put back in listing order.
  for (std::size_t i = 0; i < findings.size(); ++i)
    EXPECT_EQ(findings[i].resource_id, ARN_PREFIX + "fn" + std::to_string(i));
  EXPECT_GE(*peak, 2);
  EXPECT_EQ(aws->calls("cloudwatch", "GetMetricStatistics").size(), 24u);
  EXPECT_EQ(aws->calls("lambda", "ListProvisionedConcurrencyConfigs").size(), 24u);
}

TEST(IdleLambdaFunction, UnreadableInvocationsSkipTheFunctionWithOneWarning) {
  // Created before the scan so that it catches the warnings the scan writes.
  log::Capture logs;
  auto aws = fake({.functions = {function("a"), function("b")}, .failing = {"GetMetricStatistics"}});
  EXPECT_TRUE(run(aws).empty());
  // An unknown count is not a count of zero: the function is not idle, so the follow-up read for
  // idle functions is not made.
  EXPECT_TRUE(aws->calls("lambda", "ListProvisionedConcurrencyConfigs").empty());
  std::vector<std::string> warnings;
  // Other loggers and levels are left out, so the comparison below covers the rule's own warnings:
  // one for each function, in listing order.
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
  // Wraps the entries as one page of the listing; a row with two such pages makes the scan follow
  // the pagination.
  auto configs = [](std::vector<Json> entries) { return Json{{"ProvisionedConcurrencyConfigs", entries}}; };
  const Json allocated_1 = {{"AllocatedProvisionedConcurrentExecutions", 1},
                            {"RequestedProvisionedConcurrentExecutions", 1}};
  struct Case {
    std::string name;
    int memory_mb;
    std::vector<Json> pages;  // empty: no configuration
    bool listing_fails;
    // Three states matter here: a positive amount, 0.0 for a known absence of cost, and no value
    // when the listing could not be read. Treating the last two alike would pass off an unread
    // cost as free.
    std::optional<double> waste;  // none: the cost is unknown
    bool has_concurrency;
  };
  // The amounts are units x GB x the monthly figure of one GB, about 12.0424 here. 128 MB is 0.125
  // GB, giving 1.5053; 50 units at 1 GB give 602.1216. In the two-page row the first page has 1
  // allocated unit and the second only a requested 3, so 4 units cost 48.1697. Where an allocated
  // count is present it wins, even at 0, so the requested 5 in the 3008 MB row cost nothing.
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
  // The options hold only its address, so it has to outlive the scans in the loop.
  const CostEstimator estimator(20.0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Account account{.functions = {function("fn", {{"MemorySize", c.memory_mb}})}};
    account.concurrency_pages = c.pages;
    if (c.listing_fails) account.failing.insert("ListProvisionedConcurrencyConfigs");
    auto aws = fake(account);
    // Also returns the look-ups the rule recorded as failed, which a plain scan() does not hand
    // back. The trailing underscore keeps the variable from hiding the helper run().
    auto run_ = drossmark::testing::scan_recording_lookups(
        IdleLambdaFunction(no_lambda_prices()), *aws->session(), "us-east-1", {.cost_estimator = &estimator});
    ASSERT_EQ(run_.findings.size(), 1u);  // idle whatever its concurrency
    const Finding& f = run_.findings[0];
    // Compares two optionals, so the row whose listing fails requires an absent amount and would
    // reject 0.0.
    EXPECT_EQ(f.estimated_monthly_waste_usd, c.waste);
    EXPECT_EQ(f.evidence.contains("has_provisioned_concurrency"), c.has_concurrency);
    EXPECT_EQ(f.evidence.contains("waste_unknown_reason"), !c.waste.has_value());
    // The discounted amount is present only for a positive cost. Both 0.0 and an unknown cost
    // leave it unset, although an estimator was supplied.
    if (c.waste && *c.waste > 0) {
      EXPECT_EQ(f.adjusted_monthly_waste_usd, estimator.apply_discount(*c.waste));
    } else {
      EXPECT_FALSE(f.adjusted_monthly_waste_usd);
    }
    // The built-in figure stood in for the region's list price: the finding says so.
    EXPECT_EQ(f.evidence.value("price_source", ""), c.has_concurrency ? "fallback" : "");
    // Price source and architecture are written when a configuration was found, even one that
    // costs 0.0. value() turns an absent member into "", which is what rows without concurrency
    // expect.
    EXPECT_EQ(f.evidence.value("architecture", ""), c.has_concurrency ? "x86_64" : "");
    EXPECT_EQ(aws->calls("lambda", "ListProvisionedConcurrencyConfigs").size(), 1u);
    // The failed listing still yields a finding, so this record is what shows the scan to be
    // incomplete.
    EXPECT_EQ(run_.lookups.size(), c.listing_fails ? 1u : 0u);
  }
}

// Provisioned concurrency at the scanned region's list price for the function's architecture (arm64
// lists 20% below x86), from the snapshot; the built-in figure only where the snapshot has none.
TEST(IdleLambdaFunction, ProvisionedConcurrencyAtTheRegionsPriceByArchitecture) {
  // Two regions with different prices, and for each an arm64 price 20% below x86. Picking the
  // wrong region or architecture therefore changes the expected amount.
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
  // One unit at 1 GB costs the price per GB-second x 2,592,000 seconds, that is 30 days. In
  // us-east-1 4.1667e-06 gives 10.8001 and the arm64 price 3.3334e-06 gives 8.6402. ap-south-2 has
  // no price in the snapshot: the built-in 12.0424 is used, and 12.0424 x 0.8 = 9.6339 for arm64.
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
    // A null row leaves the member out altogether, because a null "Architectures" would be a
    // different input from an absent one.
    if (!c.architectures.is_null()) fn["Architectures"] = c.architectures;
    Account account{.functions = {fn},
                    .concurrency_pages = {{{"ProvisionedConcurrencyConfigs",
                                            {{{"AllocatedProvisionedConcurrentExecutions", 1}}}}}}};
    auto aws = fake(account);
    auto findings =
        IdleLambdaFunction(snapshot).scan(*aws->session(), c.region, "t", {.scan_time = scan_time()});
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].estimated_monthly_waste_usd, c.waste);
    // The marker appears only when the built-in figure was used. A price from the snapshot leaves
    // it out, so its absence means a list price.
    EXPECT_EQ(findings[0].evidence.contains("price_source"), c.fallback);
    if (c.fallback) {
      EXPECT_NE(findings[0].evidence["price_note"].get<std::string>().find("lambda"), std::string::npos);
    }
  }
}

TEST(IdleLambdaFunction, OwnershipAgeGuardAndConfidenceBands) {
  // Ownership and age act on confidence independently. An owned function is MEDIUM whatever its
  // age, an unowned one is HIGH, and too short a history lowers HIGH to MEDIUM but does not lower
  // MEDIUM further.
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
  // Ages count from the scan time, 2025-01-31T12:00. From 2024-06-01T10:00 that is 244 days and 2
  // hours, rounded to 244.1, and divided by the 30-day window it gives 8.136. Ten days give 0.333,
  // below the 0.5 minimum; fifteen give exactly 0.5, which passes, so the limit is inclusive. A
  // missing or unreadable time counts as the full window, 30.0 and 1.0. Owner keys match by exact
  // case, and an empty value still counts as an owner.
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
    // Set for untagged rows too, so those functions appear in the tag listing with an empty tag
    // list.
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
    // The reason depends on coverage alone: the owned young row has it as well, although its
    // confidence was MEDIUM already. One fixed text serves all insufficient rows because each of
    // them is 10.0 days old: 10 / 30 is 33%, and half of 30 days is 15.0.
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
  // The exemption of "exempt" runs past the scan date, and that of "expired" is dated on the day
  // of the scan itself and no longer protects. The parking value " YES " has spaces and capitals,
  // so it counts only if values are trimmed and compared without regard to case.
  Account account{
      .functions = {function("exempt"), function("parked"), function("expired")},
      .tags = {tagged("exempt", "drossmark:exempt", "2026-01-01"), tagged("parked", "backup", " YES "),
               tagged("expired", "drossmark:exempt", "2025-01-31")}};
  auto aws = fake(account);
  auto findings = run(aws, {.exemption_checker = &checker});
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].evidence["function_name"], "expired");
  // The marker is appended after the usual evidence, so the order of the other keys is the same
  // with and without it.
  EXPECT_EQ(drossmark::testing::keys_of(findings[0].evidence).back(), "exempt_expired");
  EXPECT_EQ(findings[0].evidence["exempt_expired"], true);
  // Tags are judged before metrics, so the single read belongs to "expired". Reading metrics first
  // would spend a request on each function that is going to be dropped anyway.
  ASSERT_EQ(aws->calls("cloudwatch", "GetMetricStatistics").size(), 1u);

  // Without a checker nothing is exempt, parked or expired.
  auto without = run(fake(account));
  EXPECT_EQ(without.size(), 3u);
  for (const auto& f : without) EXPECT_FALSE(f.evidence.contains("exempt_expired"));
}

TEST(IdleLambdaFunction, FindingFieldsEvidenceAndDefaults) {
  // Only name and ARN are given, so the remaining evidence below comes from the rule's defaults:
  // 128 MB, code size 0, runtime "unknown", and the full window as age.
  auto aws = fake({.functions = {Json{{"FunctionName", "bare"}, {"FunctionArn", ARN_PREFIX + "bare"}}}});
  auto findings = run(aws, {.account_id = "999999999999"});
  ASSERT_EQ(findings.size(), 1u);
  const Finding& f = findings[0];
  // The account comes from the identity call made with the session, neither from the options'
  // 999999999999 nor from the "tenant-1" handed to scan.
  EXPECT_EQ(f.account_id, drossmark::testing::TEST_ACCOUNT);
  EXPECT_EQ(f.resource_id, ARN_PREFIX + "bare");
  EXPECT_EQ(f.resource_type, "lambda:function");
  EXPECT_EQ(f.rule_id, "AWS-LAMBDA-001");
  EXPECT_EQ(f.category, core::schemas::Category::IDLE);
  EXPECT_EQ(f.impact_reach, BlastRadiusLevel::LOW);
  EXPECT_EQ(f.scanned_at, "2025-01-31T12:00:00+00:00");
  // A scan leaves the proposal empty; it is produced by a separate generate_remediation call on
  // the finding.
  EXPECT_FALSE(f.remediation);
  // The whole object is compared, so a member added to or dropped from the evidence has to be
  // changed here as well.
  EXPECT_EQ(f.evidence, Json::parse(R"({
    "function_name": "bare", "function_arn": "arn:aws:lambda:us-east-1:111122223333:function:bare",
    "runtime": "unknown", "memory_mb": 128, "code_size_bytes": 0, "last_modified": "",
    "total_invocations_30d": 0, "age_days_since_last_modified": 30.0, "age_coverage_ratio": 1.0,
    "age_coverage_sufficient": true, "lookback_days": 30,
    "impact_reach_reason": "Function has not been invoked in 30+ days; likely safe to delete but verify no scheduled triggers",
    "cost_estimate_quality": "approximate", "depended_on_by": [], "dependency_checks_unread": []})"));

  auto empty = fake({});
  EXPECT_TRUE(run(empty).empty());
  // An empty listing ends the scan before tags, metrics or reference sources are read.
  EXPECT_EQ(empty->calls().size(), 2u);  // STS and the listing
  // A malformed item is skipped (a failed look-up names it) while its neighbours are judged.
  EXPECT_TRUE((run(fake({.functions = {Json{{"FunctionName", "no-arn"}}}}))).empty());
}

TEST(IdleLambdaFunction, FunctionSecretsNeverReachFindingsOrLogs) {
  // GetFunction answers with environment variables and a signed download address. If the rule made
  // that call and copied the answer into evidence or a log line, the search below would find one
  // of the marked strings.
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
    answer["Tags"] = Json{{"Owner", "a"}};
    // The plausible answer, tags included, is in place in both rounds, so a rule that used
    // GetFunction would get a usable reply and would have every chance to pass it on.
    aws->on("lambda", "GetFunction", answer);
    // A tag entry without its value is an answer of the wrong shape: the tags are unknown.
    aws->handle("resourcegroupstaggingapi", "GetResources", nullptr);
    Json tag = {{"Key", "Owner"}};
    if (!malformed_tags) tag["Value"] = "a";
    Json mapping = {{"ResourceARN", ARN_PREFIX + "fn"}, {"Tags", Json::array({tag})}};
    // Replaces the handler of fake(), which can only produce complete tags, with a fixed answer
    // whose tag may lack its "Value".
    aws->on("resourcegroupstaggingapi", "GetResources", {{"ResourceTagMappingList", Json::array({mapping})}});
    auto run_ = drossmark::testing::scan_recording_lookups(IdleLambdaFunction(no_lambda_prices()),
                                                           *aws->session(), "us-east-1");
    // Collects all the text that leaves the rule: the findings as stored and the proposals made
    // from them.
    std::string stored;
    for (const auto& f : run_.findings) {
      stored += json_text(f.to_dict());
      stored += json_text(IdleLambdaFunction().generate_remediation(f).to_dict());
    }
    // The variable's name is searched for as well as its value, since a name alone already tells
    // what the function keeps.
    for (const std::string secret : {"hunter2-secret", "sig-secret", "DB_PASSWORD"}) {
      EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
      EXPECT_FALSE(logs.contains(secret)) << secret;
    }
    // Tags that cannot be read leave the exemption unknown: no finding, and the failure recorded.
    EXPECT_EQ(run_.findings.size(), malformed_tags ? 0u : 1u);
    // Reporting the function with no tags instead would ignore an exemption that may be there.
    EXPECT_EQ(logs.contains("Failed to fetch tags for Lambda fn"), malformed_tags);
    ASSERT_EQ(run_.lookups.size(), malformed_tags ? 1u : 0u);
    if (malformed_tags) {
      EXPECT_EQ(run_.lookups[0].operation, "tag:GetResources");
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
    // How many functions went unjudged because of the failure. A failed tag listing leaves both
    // open, since "kept" cannot be recognised as exempt. Failed metrics leave 1, because "kept"
    // was dropped by its tag before the metric read. A failed concurrency listing leaves 0: "fn"
    // is judged idle and only its cost is missing.
    std::optional<long long> unjudged;
    bool reported;
    Confidence confidence;
  };
  const Case cases[] = {
      {"tags (of both functions)", {"GetResources"}, "tag:GetResources", 2, false, Confidence::HIGH},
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
    // Exactly one record is expected, so one failed listing that affects two functions is not
    // written once for each of them.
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

  // CloudFront's associations unread (its listing, and the reads that follow it, each recorded once):
  // whether the function is a Lambda@Edge one is unknown, so it is at most MEDIUM, names the sources
  // and carries no command.
  auto aws = fake({.functions = {function("fn"), function("fn2")}, .failing = {"ListDistributions"}});
  auto run_ = drossmark::testing::scan_recording_lookups(IdleLambdaFunction(no_lambda_prices()), *aws->session(),
                                                         "us-east-1");
  ASSERT_EQ(run_.findings.size(), 2u);
  ASSERT_FALSE(run_.lookups.empty());
  std::set<std::string> operations;
  for (const auto& l : run_.lookups) {
    // rfind with position 0 matches only at the start, so this is a prefix test: a failure of
    // another service would be caught here.
    EXPECT_EQ(l.operation.rfind("cloudfront:", 0), 0u) << l.operation;
    // insert reports whether the element is new, so a second record of the same operation fails,
    // although two functions are affected by it.
    EXPECT_TRUE(operations.insert(l.operation).second) << l.operation;
  }
  for (const Finding& f : run_.findings) {
    EXPECT_EQ(f.confidence, Confidence::MEDIUM);
    EXPECT_EQ(f.impact_reach, BlastRadiusLevel::MEDIUM);
    EXPECT_TRUE(f.evidence.contains("confidence_cap_reason"));
    EXPECT_NE(json_text(f.evidence["dependency_checks_unread"]).find("cloudfront:ListDistributions (AccessDenied)"),
              std::string::npos);
    // Advice is still given in the workflow text, so openops is present, but it must not contain
    // the deletion command.
    const Remediation r = IdleLambdaFunction().generate_remediation(f);
    EXPECT_FALSE(r.cli_script);
    EXPECT_FALSE(r.terraform);
    EXPECT_EQ(r.openops->find("delete-function"), std::string::npos);
  }
}

// Builds a stored finding for the remediation tests, which need no scan. Members not named here
// keep their defaults, so anything a proposal should read from the evidence has to be passed in.
Finding finding_of(const std::string& resource_id, const std::string& region, const Json& evidence,
                   const std::string& account = drossmark::testing::TEST_ACCOUNT) {
  return Finding{.account_id = account,
                 .region = region,
                 .resource_id = resource_id,
                 .rule_id = "AWS-LAMBDA-001",
                 .evidence = evidence};
}

// Lambda@Edge: replicas publish the function's invocations under "us-east-1.<name>" in the regions
// where they ran, so its own name reads 0 however busy it is. A function a CloudFront distribution
// associates (by a version's ARN) is never reported; CloudFront is read once per account, from its
// global service, never region by region.
TEST(IdleLambdaFunction, LambdaEdgeFunctionsAreNotJudgedByTheirOwnName) {
  // The two edge functions have no invocations scripted, so by their own metric they look as idle
  // as "plain". Only the CloudFront association keeps them out of the findings.
  Account account{.functions = {function("edge-auth"), function("plain"), function("edge-rewrite")},
                  .edge = {"edge-auth", "edge-rewrite"}};
  auto aws = fake(account);
  // Holds reads that several scans of one account use together. The options carry its address, so
  // it has to live through both scans below, and both have to use the same options.
  core::SharedReads shared;
  ScanOptions options{.scan_time = scan_time(), .shared_reads = &shared};
  auto findings = IdleLambdaFunction(no_lambda_prices()).scan(*aws->session(), "us-east-1", "t", options);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].evidence["function_name"], "plain");
  // CloudFront was read and does not name "plain", so the edge check costs it neither its HIGH
  // confidence nor its LOW reach.
  EXPECT_EQ(findings[0].confidence, Confidence::HIGH);
  EXPECT_EQ(findings[0].impact_reach, BlastRadiusLevel::LOW);
  // Another region of the same account scan reads no CloudFront again, and no other region is listed.
  const auto cloudfront_reads = aws->calls("cloudfront", "ListDistributions").size();
  EXPECT_GE(cloudfront_reads, 1u);
  // The findings are not of interest here; the scan is run only to see whether it adds calls.
  IdleLambdaFunction(no_lambda_prices()).scan(*aws->session(), "eu-west-1", "t", options);
  EXPECT_EQ(aws->calls("cloudfront", "ListDistributions").size(), cloudfront_reads);
  for (const auto& call : aws->calls("cloudfront", "ListDistributions")) EXPECT_EQ(call.region, "us-east-1");
  EXPECT_TRUE(aws->calls("ec2", "DescribeRegions").empty());
  for (const auto& call : aws->calls("lambda", "ListFunctions")) EXPECT_FALSE(call.params.contains("MasterRegion"));

  // Replicas themselves, when a listing names them, are CloudFront's: never reported anywhere.
  Json replica = function("us-east-1.edge-auth",
                          {{"MasterArn", "arn:aws:lambda:us-east-1:111122223333:function:edge-auth"}});
  auto elsewhere = fake({.functions = {replica, function("plain")}});
  auto other_region = run(elsewhere, {}, "eu-west-1");
  ASSERT_EQ(other_region.size(), 1u);
  EXPECT_EQ(other_region[0].evidence["function_name"], "plain");

  // Busy functions cost no read of what names them.
  auto busy = fake({.functions = {function("fn")}, .sums = {{"fn", {5.0}}}});
  EXPECT_TRUE(run(busy).empty());
  EXPECT_TRUE(busy->calls("cloudfront", "ListDistributions").empty());
  EXPECT_TRUE(busy->calls("lambda", "ListEventSourceMappings").empty());
}

// A region the scan was not asked to read decides nothing: an idle us-east-1 function keeps its LOW and
// its command while another region refuses every Lambda read, since what could name it there is asked
// of no region but its own and of CloudFront's global read.
TEST(IdleLambdaFunction, ARegionNotAskedForDecidesNothing) {
  auto aws = fake({.functions = {function("fn")}});
  // Both refusals are limited to ap-south-2. A scan that went looking for references in other
  // regions would meet them and record a failure, which the empty look-ups below rule out.
  aws->fail("lambda", "ListFunctions", "AccessDeniedException", "denied", 403, "ap-south-2");
  aws->fail("lambda", "ListEventSourceMappings", "AccessDeniedException", "denied", 403, "ap-south-2");
  auto run_ = drossmark::testing::scan_recording_lookups(IdleLambdaFunction(no_lambda_prices()), *aws->session(),
                                                         "us-east-1");
  ASSERT_EQ(run_.findings.size(), 1u);
  EXPECT_TRUE(run_.lookups.empty());
  EXPECT_EQ(run_.findings[0].impact_reach, BlastRadiusLevel::LOW);
  EXPECT_EQ(run_.findings[0].evidence["dependency_checks_unread"], Json::array());
  // Checked over all calls of the scan, of whatever service, so a read of the refused region
  // cannot slip through unnoticed.
  for (const auto& call : aws->calls()) EXPECT_NE(call.region, "ap-south-2") << call.service << " " << call.operation;
  EXPECT_TRUE(IdleLambdaFunction().generate_remediation(run_.findings[0]).cli_script.has_value());
}

// What names a function decides its reach and its proposal (the account's own sources, as the
// reference map reads them): nothing names it: LOW and the delete command; something names it (an
// enabled or a disabled trigger alike, a state machine that calls it with its own role, its stack):
// MEDIUM, advice naming it and no command; a source that could name it was not read: MEDIUM, the source
// named and no command. A source that names only other types failing changes nothing.
TEST(IdleLambdaFunction, WhatNamesAFunctionDecidesItsReachAndProposal) {
  const std::string fn = ARN_PREFIX + "fn";
  // Wraps one statement as a policy document in the usual IAM shape, with the statement inside an
  // array.
  auto policy = [](const Json& statement) {
    return Json{{"Version", "2012-10-17"}, {"Statement", Json::array({statement})}};
  };
  // Low: all sources were read and none names the function. Used: something names it. Possible:
  // its policy lets somebody outside the account act on it, which this scan cannot follow.
  // Unknown: a source that could name it was not read. The checks after the table turn these into
  // level, evidence and proposal.
  enum class Outcome { Low, Used, Possible, Unknown };
  struct Case {
    std::string name;
    Account account;
    Outcome outcome;
    std::string evidence;  // a text the evidence must hold
  };
  // Makes an account with the one function "fn" and lets the row change it. The change runs at
  // once while the table is being built, so the captures by reference of fn and policy are still
  // valid.
  auto with = [&](auto change) {
    Account a{.functions = {function("fn")}};
    change(a);
    return a;
  };
  const std::vector<Case> cases = {
      {"nothing names it", with([](Account&) {}), Outcome::Low, ""},
      {"an enabled SQS event source mapping (a quiet queue)", with([&](Account& a) {
         a.mappings = {{{"UUID", "u1"}, {"FunctionArn", fn}, {"EventSourceArn", "arn:aws:sqs:us-east-1:1:q"},
                        {"EventSourceMappingArn", "arn:aws:lambda:us-east-1:111122223333:event-source-mapping:u1"},
                        {"State", "Enabled"}}};
       }),
       Outcome::Used, "event-source-mapping:u1 (lambda:ListEventSourceMappings EventSourceMappings[].FunctionArn)"},
      {"a mapping on an alias of it", with([&](Account& a) {
         // The mapping names "fn:live". A qualifier after the name still means this function, so
         // the match cannot be a plain comparison of ARNs.
         a.mappings = {{{"UUID", "u1"}, {"FunctionArn", fn + ":live"},
                        {"EventSourceArn", "arn:aws:kinesis:us-east-1:1:stream/s"}, {"State", "Enabled"}}};
       }),
       Outcome::Used, "lambda:ListEventSourceMappings"},
      {"a mapping of another function whose name starts the same", with([&](Account& a) {
         // The counterpart of the row above: "fn-v2" begins with "fn" too, but what follows is no
         // qualifier. A prefix match would wrongly count another function's trigger.
         a.mappings = {{{"UUID", "u1"}, {"FunctionArn", fn + "-v2"}, {"EventSourceArn", "arn:aws:sqs:x"},
                        {"State", "Enabled"}}};
       }),
       Outcome::Low, ""},
      {"a disabled mapping", with([&](Account& a) {
         // A disabled mapping can be switched on again, so it counts the same as an enabled one.
         a.mappings = {{{"UUID", "u1"}, {"FunctionArn", fn}, {"EventSourceArn", "arn:aws:sqs:us-east-1:1:q"},
                        {"State", "Disabled"}}};
       }),
       Outcome::Used, "lambda:ListEventSourceMappings"},
      {"a monthly EventBridge rule", with([&](Account& a) {
         // Runs once a month, so its last run may lie outside a 30-day window. The rule is found
         // through its target, which is why ListTargetsByRule is named in the evidence.
         a.rules = {{{"Name", "monthly"}, {"Arn", "arn:aws:events:us-east-1:111122223333:rule/monthly"},
                     {"State", "ENABLED"}, {"ScheduleExpression", "cron(0 0 1 * ? *)"}, {"Targets", {fn}}}};
       }),
       Outcome::Used, "rule/monthly (events:ListTargetsByRule Targets[].Arn)"},
      {"an EventBridge Scheduler schedule", with([&](Account& a) {
         a.schedules = {{{"Name", "quarterly"}, {"GroupName", "default"}, {"State", "ENABLED"},
                         {"Arn", "arn:aws:scheduler:us-east-1:111122223333:schedule/default/quarterly"},
                         {"Target", {{"Arn", fn}}}}};
       }),
       Outcome::Used, "scheduler:ListSchedules"},
      {"its policy lets S3 invoke it (the function's own record of its callers)", with([&](Account& a) {
         // S3 leaves no mapping or rule behind, so the function's policy is where this caller
         // shows. The source ARN in the condition is carried into the evidence.
         a.policies = {{"fn", policy({{"Effect", "Allow"},
                                      {"Principal", {{"Service", "s3.amazonaws.com"}}},
                                      {"Action", "lambda:InvokeFunction"},
                                      {"Condition", {{"ArnLike", {{"AWS:SourceArn", "arn:aws:s3:::uploads"}}}}}})}};
       }),
       Outcome::Used, "resource-based policy lets s3.amazonaws.com (source arn:aws:s3:::uploads) invoke it"},
      // Whoever of another account may act on it (invoke it or read it) is a use the scan cannot see.
      {"its policy lets everyone read it", with([&](Account& a) {
         a.policies = {{"fn", policy({{"Effect", "Allow"}, {"Principal", "*"}, {"Action", "lambda:GetFunction"}})}};
       }),
       Outcome::Possible,
       "resource-based policy lets another account act on it (lambda:GetPolicy Policy.Statement[].Principal: *: "
       "lambda:GetFunction)"},
      {"its policy lets its own account invoke it", with([&](Account& a) {
         // A principal of the function's own account is an ordinary use, unlike the foreign
         // account in the next row, which gives Possible.
         a.policies = {{"fn", policy({{"Effect", "Allow"},
                                      {"Principal", {{"AWS", "arn:aws:iam::111122223333:root"}}},
                                      {"Action", "lambda:InvokeFunction"}})}};
       }),
       Outcome::Used, "resource-based policy lets arn:aws:iam::111122223333:root invoke it"},
      {"its policy lets another account invoke it by every action but one", with([&](Account& a) {
         // NotAction allows all actions except the one listed, so InvokeFunction is included here
         // without being written anywhere.
         a.policies = {{"fn", policy({{"Effect", "Allow"},
                                      {"Principal", {{"AWS", "arn:aws:iam::444455556666:root"}}},
                                      {"NotAction", "lambda:GetPolicy"}})}};
       }),
       Outcome::Possible, "arn:aws:iam::444455556666:root: every action but lambda:GetPolicy"},
      {"its policy lets S3 invoke it through a wildcard inside the action", with([&](Account& a) {
         // "lambda:*Function" matches "lambda:InvokeFunction" with the star in the middle, so
         // looking only at a trailing star would miss it. Principal and action are lists here,
         // where other rows use plain strings.
         a.policies = {{"fn", policy({{"Effect", "Allow"},
                                      {"Principal", {{"Service", {"s3.amazonaws.com"}}}},
                                      {"Action", {"lambda:*Function"}}})}};
       }),
       Outcome::Used, "resource-based policy lets s3.amazonaws.com invoke it"},
      {"its policy lets everyone do all but invoke it", with([&](Account& a) {
         // Invoking is excluded, yet everyone may still do the rest, such as reading the function,
         // so it stays a possible use.
         a.policies = {{"fn", policy({{"Effect", "Allow"}, {"Principal", "*"}, {"NotAction", "lambda:Invoke*"}})}};
       }),
       Outcome::Possible, "*: every action but lambda:Invoke*"},
      {"its policy unreadable", with([](Account& a) { a.failing = {"GetPolicy"}; }), Outcome::Unknown,
       "lambda:GetPolicy (AccessDeniedException)"},
      {"its policy answered without the policy", with([](Account& a) { a.policies = {{"fn", Json()}}; }),
       Outcome::Unknown, "lambda:GetPolicy (AnswerWithoutItem)"},
      {"two of its qualifiers' policies unreadable: told once", with([](Account& a) {
         // Two refused reads of the same operation become one entry that lists both aliases, and
         // one recorded look-up.
         a.aliases = {{"fn", {"live", "beta"}}};
         a.failing = {"GetPolicy fn:live", "GetPolicy fn:beta"};
       }),
       Outcome::Unknown, "lambda:GetPolicy (AccessDeniedException): the policy of alias live, alias beta"},
      // SAM writes the permission of an event source on the alias the source invokes.
      {"its alias's policy lets S3 invoke it", with([&](Account& a) {
         a.aliases = {{"fn", {"live"}}};
         a.policies = {{"fn:live", policy({{"Effect", "Allow"},
                                           {"Principal", {{"Service", "s3.amazonaws.com"}}},
                                           {"Action", "lambda:InvokeFunction"}})}};
       }),
       Outcome::Used, "resource-based policy of its alias live lets s3.amazonaws.com invoke it"},
      {"a published version's policy lets another account invoke it", with([&](Account& a) {
         // A foreign account may be written as a bare 12-digit id instead of a root ARN. The grant
         // sits on version 2, so reading only the function's own policy would miss it.
         a.versions = {{"fn", {"1", "2"}}};
         a.policies = {{"fn:2", policy({{"Effect", "Allow"},
                                        {"Principal", {{"AWS", "444455556666"}}},
                                        {"Action", "lambda:InvokeFunction"}})}};
       }),
       Outcome::Possible,
       "resource-based policy of its version 2 lets another account act on it (lambda:GetPolicy "
       "Policy.Statement[].Principal: 444455556666: lambda:InvokeFunction)"},
      {"its aliases cannot be listed", with([](Account& a) { a.failing = {"ListAliases"}; }), Outcome::Unknown,
       "lambda:ListAliases (AccessDeniedException): the policies of its aliases"},
      {"an alias's policy unreadable", with([](Account& a) {
         // The function's own policy and the alias listing are readable; only this one qualifier
         // is refused. That alone is enough to make the answer unknown.
         a.aliases = {{"fn", {"live"}}};
         a.failing = {"GetPolicy fn:live"};
       }),
       Outcome::Unknown, "lambda:GetPolicy (AccessDeniedException): the policy of alias live"},
      {"its URLs cannot be read", with([](Account& a) { a.failing = {"ListFunctionUrlConfigs"}; }), Outcome::Unknown,
       "lambda:ListFunctionUrlConfigs (AccessDeniedException)"},
      {"a CloudFormation stack made it", with([](Account& a) {
         // The stack is recognised by the tag CloudFormation puts on what it creates. Deleting the
         // function directly would leave the stack pointing at something that is gone.
         a.tags = {{"fn", {{"aws:cloudformation:stack-name", "orders-api"}}}};
       }),
       Outcome::Used, "CloudFormation stack orders-api"},
      {"event source mappings unreadable (a scheduled function with a read AccessDenied)",
       with([](Account& a) { a.failing = {"ListEventSourceMappings"}; }), Outcome::Unknown,
       "lambda:ListEventSourceMappings (AccessDeniedException)"},
      {"EventBridge rules unreadable", with([](Account& a) { a.failing = {"ListRules"}; }), Outcome::Unknown,
       "events:ListRules (AccessDeniedException)"},
      {"schedules unreadable", with([](Account& a) { a.failing = {"ListSchedules"}; }), Outcome::Unknown,
       "scheduler:ListSchedules (AccessDeniedException)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = fake(c.account);
    auto run_ = drossmark::testing::scan_recording_lookups(IdleLambdaFunction(no_lambda_prices()), *aws->session(),
                                                           "us-east-1");
    ASSERT_EQ(run_.findings.size(), 1u);
    const Finding& f = run_.findings[0];
    const std::string evidence = json_text(f.evidence);
    // A possible use keeps the rule's level (and money); only its commands go.
    const bool low = c.outcome == Outcome::Low || c.outcome == Outcome::Possible;
    // Used and Unknown both raise the reach to MEDIUM; Low and Possible leave it at LOW.
    EXPECT_EQ(f.impact_reach, low ? BlastRadiusLevel::LOW : BlastRadiusLevel::MEDIUM);
    EXPECT_EQ(f.evidence.contains("possibly_used_by"), c.outcome == Outcome::Possible) << evidence;
    if (!c.evidence.empty()) {
      EXPECT_NE(evidence.find(c.evidence), std::string::npos) << evidence;
    }
    // Filled only for Unknown. A use that was found, or a possible one, is an answer and does not
    // count as an unread source.
    EXPECT_EQ(f.evidence["dependency_checks_unread"].empty(), c.outcome != Outcome::Unknown) << evidence;
    if (c.outcome == Outcome::Used) {
      EXPECT_EQ(f.confidence, Confidence::MEDIUM);
    }
    // Only a refused source is recorded. A policy that does not exist is answered by an error as
    // well, but that error is an answer and leaves no record.
    EXPECT_EQ(run_.lookups.size(), c.outcome == Outcome::Unknown ? 1u : 0u);

    const Remediation r = IdleLambdaFunction().generate_remediation(f);
    EXPECT_FALSE(r.safe_to_automate);
    // Anything short of "read everywhere and found nothing" turns the proposal into advice: no
    // script, no Terraform, and a workflow text without the deletion command. openops itself is
    // present in each row.
    const bool advice = c.outcome != Outcome::Low;
    EXPECT_EQ(r.cli_script.has_value(), !advice);
    EXPECT_EQ(r.terraform.has_value(), !advice);
    ASSERT_TRUE(r.openops);
    EXPECT_EQ(r.openops->find("delete-function") == std::string::npos, advice) << *r.openops;
  }

  // A stored finding of an older scan that named its invokers under "invoked_by" keeps no command.
  const Remediation older = IdleLambdaFunction().generate_remediation(finding_of(
      fn, "us-east-1", {{"function_name", "fn"}, {"invoked_by", {"EventBridge rule default/nightly (ENABLED)"}}}));
  EXPECT_FALSE(older.cli_script);
  EXPECT_NE(older.openops->find("nightly"), std::string::npos);
}

// A function's published versions come from the region's listing of every version (one listing, which
// the reference map reads as well), not from a listing of each function's; where that listing is
// refused, or does not hold the function, its own versions are listed, and a version's grant is found
// either way.
TEST(IdleLambdaFunction, PublishedVersionsComeFromTheRegionsListingOfEveryVersion) {
  // Grants another account the right to invoke. Placed on version 2 only, it can be found only if
  // the published versions are known.
  const Json grant = {{"Version", "2012-10-17"},
                      {"Statement", Json::array({{{"Effect", "Allow"},
                                                  {"Principal", {{"AWS", "444455556666"}}},
                                                  {"Action", "lambda:InvokeFunction"}}})}};
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "listing refused" : "listing read");
    Account a{.functions = {function("fn"), function("other")}};
    a.versions = {{"fn", {"1", "2"}}};
    a.policies = {{"fn:2", grant}};
    if (refused) a.failing = {"ListFunctions ALL"};
    auto aws = fake(a);
    const auto findings = run(aws);
    ASSERT_EQ(findings.size(), 2u);
    EXPECT_NE(json_text(findings[0].evidence["possibly_used_by"]).find("444455556666: lambda:InvokeFunction"),
              std::string::npos);
    // The fallback makes one call for each function, so 2 here. It is not used at all when the
    // shared listing was read.
    EXPECT_EQ(aws->calls("lambda", "ListVersionsByFunction").size(), refused ? 2u : 0u);
    std::set<std::string> asked;  // each qualifier's policy read once
    // The parameters are compared as text, so the same function and qualifier asked twice fails on
    // the second insert. The count of 4 below also shows that "$LATEST" is not asked as a
    // qualifier of its own.
    for (const auto& call : aws->calls("lambda", "GetPolicy"))
      EXPECT_TRUE(asked.insert(call.params.dump()).second) << call.params.dump();
    EXPECT_EQ(asked.size(), 4u);  // fn, fn:1, fn:2, other
  }
}

// A bucket's notification invokes a function only when the function's policy, on the qualifier it
// invokes, lets S3 invoke it. Where that policy sits on an alias (as SAM writes it), a bucket whose
// notification read is refused may invoke the function: unknown, no command, the scan partial. Where no
// policy on any qualifier lets S3 invoke it, the refused read cannot name it: the finding keeps its
// command, and the read is still counted and told.
TEST(IdleLambdaFunction, ARefusedNotificationReadIsReadAgainstEveryQualifiersPolicy) {
  // The principal is the S3 service and the resource is the alias, so the grant holds for
  // "fn:live" and not for the bare function.
  const Json s3_invokes = {{"Version", "2012-10-17"},
                           {"Statement", Json::array({{{"Effect", "Allow"},
                                                       {"Principal", {{"Service", "s3.amazonaws.com"}}},
                                                       {"Action", "lambda:InvokeFunction"},
                                                       {"Resource", ARN_PREFIX + "fn:live"}}})}};
  for (const bool alias_lets_s3 : {true, false}) {
    SCOPED_TRACE(alias_lets_s3 ? "the alias's policy lets S3 invoke it" : "no policy lets S3 invoke it");
    Account a{.functions = {function("fn")}};
    a.aliases = {{"fn", {"live"}}};
    if (alias_lets_s3) a.policies = {{"fn:live", s3_invokes}};
    auto aws = fake(a);
    // One bucket in the scanned region, so that there is a notification read to refuse.
    aws->on("s3", "ListBuckets", {{"Buckets", {{{"Name", "uploads"}, {"BucketRegion", "us-east-1"}}}}});
    aws->fail("s3", "GetBucketNotificationConfiguration", "AccessDenied",
              "User: arn:aws:iam::111122223333:role/scan is not authorized to perform: s3:GetBucketNotification "
              "on resource: \"arn:aws:s3:::uploads\" with an explicit deny in a resource-based policy",
              403);
    auto run_ = drossmark::testing::scan_recording_lookups(IdleLambdaFunction(no_lambda_prices()), *aws->session(),
                                                           "us-east-1");
    // The refused read does not remove the finding in either round; it only changes its level and
    // what is proposed.
    ASSERT_EQ(run_.findings.size(), 1u);
    const Finding& f = run_.findings[0];
    const std::string evidence = json_text(f.evidence);
    // Counted either way: the scan is partial.
    ASSERT_EQ(run_.lookups.size(), 1u);
    EXPECT_NE(run_.lookups[0].operation.find("s3:GetBucketNotificationConfiguration"), std::string::npos);
    const Remediation r = IdleLambdaFunction().generate_remediation(f);
    // A refused read matters only where its answer could name the function. S3 needs the
    // function's permission to invoke it, so the grant on the alias is what turns this read from
    // irrelevant into unknown.
    if (alias_lets_s3) {
      EXPECT_EQ(f.impact_reach, BlastRadiusLevel::MEDIUM);
      EXPECT_NE(f.confidence, Confidence::HIGH);
      EXPECT_NE(evidence.find("s3:GetBucketNotificationConfiguration"), std::string::npos) << evidence;
      EXPECT_FALSE(f.evidence["dependency_checks_unread"].empty()) << evidence;
      EXPECT_FALSE(r.cli_script.has_value());
      EXPECT_EQ(r.openops->find("delete-function"), std::string::npos);
      // Its grant to S3 is a caller it keeps, told as the alias's.
      EXPECT_NE(evidence.find("resource-based policy of its alias live lets s3.amazonaws.com invoke it"),
                std::string::npos);
    } else {
      EXPECT_EQ(f.impact_reach, BlastRadiusLevel::LOW);
      EXPECT_TRUE(f.evidence["dependency_checks_unread"].empty()) << evidence;
      // The read that could not matter is moved to a member of its own, so it stays visible
      // without lowering the finding.
      ASSERT_TRUE(f.evidence.contains("dependency_checks_set_aside")) << evidence;
      EXPECT_NE(f.evidence["dependency_checks_set_aside"].dump().find("s3:GetBucketNotificationConfiguration"),
                std::string::npos);
      EXPECT_TRUE(r.cli_script.has_value());
    }
  }
}

// The four answers a source can give, on a table of two sources: LOW and the delete command only when
// the source that could name the function was read and names nothing (another type's failure aside).
TEST(IdleLambdaFunction, SourceAnswersDecideLevelAndCommand) {
  // Replaces the real sources by two made-up ones for the whole loop, so the result depends on the
  // scripted answer and not on how a certain AWS service is read.
  references::ScopedSourceTable table(drossmark::testing::usage_table("function"));
  for (const auto& row : drossmark::testing::usage_rows()) {
    SCOPED_TRACE(row.name);
    auto aws = fake({.functions = {function("fn")}});
    // Has to run after fake(), since it adds the answer of the made-up source to that same
    // account.
    drossmark::testing::script_usage_row(*aws, row.answer, ARN_PREFIX + "fn");
    auto run_ = drossmark::testing::scan_recording_lookups(IdleLambdaFunction(no_lambda_prices()), *aws->session(),
                                                           "us-east-1");
    ASSERT_EQ(run_.findings.size(), 1u);
    const Finding& f = run_.findings[0];
    // The expected result comes from the row itself. Reach, script, Terraform and workflow text
    // must all follow this one value, so a finding cannot be LOW and yet lose its command.
    const bool keeps = row.keeps_level_and_command();
    EXPECT_EQ(f.evidence["depended_on_by"].empty(), row.answer != drossmark::testing::SourceAnswer::USED);
    EXPECT_EQ(json_text(f.evidence["dependency_checks_unread"]),
              row.answer == drossmark::testing::SourceAnswer::FAILED_FOR_TYPE ? R"J(["refs:ListNames (AccessDenied)"])J"
                                                                              : "[]");
    EXPECT_EQ(run_.lookups.size(), row.answer == drossmark::testing::SourceAnswer::FAILED_FOR_TYPE ? 1u : 0u);
    // A source that cannot name the type is never read for it.
    EXPECT_TRUE(aws->calls("others", "ListOthers").empty());
    EXPECT_EQ(f.impact_reach, keeps ? BlastRadiusLevel::LOW : BlastRadiusLevel::MEDIUM);
    const Remediation r = IdleLambdaFunction().generate_remediation(f);
    EXPECT_EQ(r.cli_script.has_value(), keeps);
    EXPECT_EQ(r.terraform.has_value(), keeps);
    EXPECT_EQ(r.openops->find("delete-function") != std::string::npos, keeps);
  }
}

// The map's reads are made once per region for the account scan, whatever the number of idle
// functions, and shared with the other rules of the scan: one idle function costs the same reads as
// three, and a second rule run none.
TEST(IdleLambdaFunction, WhatNamesFunctionsIsReadOncePerRegion) {
  // Both rules target functions the account does not have. They cost reads, one target listing
  // each, but name none of the functions under test, so all of them are still reported.
  const std::vector<Json> rules = {{{"Name", "r1"}, {"State", "ENABLED"}, {"Targets", {ARN_PREFIX + "zzz"}}},
                                   {{"Name", "r2"}, {"State", "ENABLED"}, {"Targets", {ARN_PREFIX + "yyy"}}}};
  // The baseline: one scan of one idle function. Its call counts are compared below with two scans
  // of three functions.
  auto one = fake({.functions = {function("a")}, .rules = rules});
  EXPECT_EQ(run(one).size(), 1u);
  auto aws = fake({.functions = {function("a"), function("b"), function("c")}, .rules = rules});
  core::SharedReads shared;
  core::ScanOptions options;
  options.scan_time = scan_time();
  // Both scans get the same options and so share one set of reads. Without it the second scan
  // would read the sources again and the counts would double.
  options.shared_reads = &shared;
  EXPECT_EQ(IdleLambdaFunction(no_lambda_prices()).scan(*aws->session(), "us-east-1", "t", options).size(), 3u);
  // Marks the end of the first scan in the call list; entries from this index on belong to the
  // second.
  const std::size_t reads = aws->calls().size();
  EXPECT_EQ(IdleLambdaFunction(no_lambda_prices()).scan(*aws->session(), "us-east-1", "t", options).size(), 3u);
  // These sources answer for a whole region or account, so their counts must not grow with the
  // number of functions or scans.
  for (const auto& [service, op] : std::vector<std::pair<std::string, std::string>>{
           {"lambda", "ListEventSourceMappings"}, {"events", "ListRules"}, {"events", "ListTargetsByRule"},
           {"scheduler", "ListSchedules"}, {"cloudfront", "ListDistributions"}})
    EXPECT_EQ(aws->calls(service, op).size(), one->calls(service, op).size()) << op;
  EXPECT_EQ(aws->calls("events", "ListTargetsByRule").size(), 2u);  // one per rule
  // The second run read only its own: the listing, tags, metrics and concurrency of each function.
  const std::set<std::string> own = {"sts GetCallerIdentity", "lambda ListFunctions",
                                     "cloudwatch GetMetricStatistics", "lambda ListProvisionedConcurrencyConfigs",
                                     "lambda GetPolicy", "lambda ListAliases", "lambda ListVersionsByFunction",
                                     "lambda ListFunctionUrlConfigs", "lambda ListTags"};
  const auto calls = aws->calls();
  for (std::size_t i = reads; i < calls.size(); ++i)
    EXPECT_TRUE(own.count(calls[i].service + " " + calls[i].operation)) << calls[i].service << " " << calls[i].operation;
}

// Each function's own reads are announced as soon as the listing is read and counted off function by
// function, so the progress line tells their time at AWS's rates from the first function on: 150
// functions' aliases, versions, URLs and provisioned concurrency share the control plane's 15 a second
// (their policies have their own 15, their metrics 400): 40 s.
TEST(IdleLambdaFunction, ItsPerFunctionReadsAreCountedByTheProgressLine) {
  // The time stands still during the test, so the line at the end can be compared with "0s
  // elapsed" exactly.
  drossmark::testing::ScopedManualClock clock(Timestamp::utc(2025, 1, 15));
  std::vector<Json> functions;
  for (int i = 0; i < 150; ++i) functions.push_back(function("fn-" + std::to_string(i)));
  auto account = fake({.functions = functions});
  cli::progress::ScanProgress progress(true, false);
  // Written by handlers on several threads, so it is touched only under mu. The handler captures
  // it by reference, which works because the scan ends before this function does.
  std::vector<std::pair<long long, std::string>> seen;  // at each function's metric read: reads left, line
  std::mutex mu;                                        // the functions are read side by side
  account->handle("cloudwatch", "GetMetricStatistics", [&](const Json&, const std::string&) {
    // Taken inside a metric read, when the scan is under way and its announced reads are not all
    // done.
    const auto left = aws::pacing::reads_left().reads;
    // The line's time column (it also names the reads it waits on).
    const std::string line = term::render(progress.line(), cli::theme::DROSSMARK_THEME, false);
    // Taken only for the append, so the reads are not held up by one another while the line is
    // rendered.
    std::lock_guard lock(mu);
    // Columns are parted by at least two spaces. Cutting after the last such gap keeps the final
    // column.
    seen.emplace_back(left, line.substr(line.rfind("  ") + 2));
    return Json{{"Datapoints", Json::array()}};
  });
  EXPECT_EQ(run(account).size(), 150u);
  ASSERT_EQ(seen.size(), 150u);
  // Every read of every function announced once the listing is read, and each function's counted off
  // as its reads end.
  const long long announced = seen[0].first;
  EXPECT_GE(announced, 450);
  long long least = announced;
  for (const auto& [left, line] : seen) least = std::min(least, left);
  // The function whose metric is being read still has further reads ahead of it, so the lowest
  // value seen cannot be below 3. It has to be under the first value, though, or nothing was
  // counted off during the scan.
  EXPECT_GE(least, 3);
  EXPECT_LT(least, announced);
  // All announced reads are counted off at the end. A remainder would keep the progress line
  // waiting for work that is already done.
  EXPECT_EQ(aws::pacing::reads_left().reads, 0);
  EXPECT_EQ(term::render(progress.line(), cli::theme::DROSSMARK_THEME, false), "0s elapsed");
}

TEST(IdleLambdaFunction, DeclaresItsCallsAndPermissions) {
  IdleLambdaFunction rule;
  EXPECT_EQ(rule.required_permissions(),
            (std::vector<std::string>{"lambda:ListFunctions", "tag:GetResources",
                                      "lambda:ListProvisionedConcurrencyConfigs",
                                      "cloudwatch:GetMetricStatistics", "lambda:GetPolicy", "lambda:ListAliases",
                                      "lambda:ListVersionsByFunction", "lambda:ListFunctionUrlConfigs", "lambda:ListTags"}));
  // Its own reads, then the reference map's for functions (what the permissions output lists).
  const auto map_calls = references::source_calls({references::ResourceType::FUNCTION});
  ASSERT_FALSE(map_calls.empty());
  // The first ten descriptors are the rule's own and the rest are those of the reference map, so a
  // call added to the rule shifts the split used in the comparison below.
  ASSERT_EQ(rule.api_calls().size(), 10u + map_calls.size());
  // Position 4 is checked in full because this call is conditional: it is made only for idle
  // functions, and the description says so.
  EXPECT_EQ(rule.api_calls()[4],
            core::rehearsal::ApiCallDescriptor(
                "lambda", "list_provisioned_concurrency_configs", "per_resource_conditional", 1,
                "Check provisioned concurrency only for functions with zero invocations"));
  EXPECT_EQ(std::vector(rule.api_calls().begin() + 10, rule.api_calls().end()), map_calls);
  EXPECT_FALSE(rule.is_global());
  // With empty evidence there is nothing that names a user of the function, so the level is LOW.
  EXPECT_EQ(rule.assess_impact_reach(*fake_account()->session(), Json::object(), "us-east-1"),
            BlastRadiusLevel::LOW);
}

TEST(IdleLambdaFunctionRemediation, ExactTexts) {
  const Remediation r = IdleLambdaFunction().generate_remediation(
      finding_of(ARN_PREFIX + "order-sync", "eu-west-1", {{"function_name", "order-sync"}}));
  // The order of the steps matters: account check, typed YES, fresh invocation count, triggers,
  // tags, and the deletion last. Under set -e a failed aws call in a plain assignment ends the
  // script, so an unreadable answer does not pass for zero. get-policy is the reverse: success
  // means a policy exists and stops the script, and only a ResourceNotFoundException lets it go
  // on. The date line tries the GNU form first and then the BSD one.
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
# Owners keep a resource by its tags, and a tag may have been put on since the scan: stop while a
# parking tag, or an exemption tag the scan did not see, is there
OWN_TAGS=$(aws lambda list-tags --resource "$ARN" --region eu-west-1 --query '[keys(Tags || `{}`), values(Tags || `{}`)]' --output text | awk -F'\t' 'NR == 1 { n = split($0, k, "\t") } NR == 2 { split($0, v, "\t"); for (i = 1; i <= n; i++) print k[i] "\t" v[i] }')
KEEP_TAG=$(printf '%s\n' "$OWN_TAGS" | awk -F'\t' -v exempt='drossmark:exempt' -v seen='' 'function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s } { k = tolower(trim($1)); v = tolower(trim($2)) } k ~ /^(backup|drossmark:parked|do-not-delete)$/ && v ~ /^(true|yes|1|aws|manual|preserve)$/ { print $1 "=" $2; exit } k == exempt && trim($2) != "" && $2 != seen { print $1 "=" $2; exit }')
if [ -n "$KEEP_TAG" ]; then
  echo "Lambda function order-sync is kept by its tag $KEEP_TAG; nothing was changed." >&2
  exit 1
fi

aws lambda delete-function --function-name order-sync --region eu-west-1
echo "Deleted Lambda function order-sync"
)SH");
  // The label cannot contain "-", so order-sync becomes order_sync, while the import line keeps
  // the real name as the id. The import comes first because Terraform can only destroy what is in
  // its state.
  EXPECT_EQ(r.terraform, R"TF(# DrossMark — AWS-LAMBDA-001: order-sync
# Import the function into state before destroying:
# terraform import aws_lambda_function.idle_order_sync order-sync
removed {
  from = aws_lambda_function.idle_order_sync
  lifecycle { destroy = true }
}
)TF");
  // Carries the same guards as the script, indented to fit the YAML block. The typed YES is
  // missing, since nobody can answer a prompt in a workflow; the approve step takes its place.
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
        # Owners keep a resource by its tags, and a tag may have been put on since the scan: stop while a
        # parking tag, or an exemption tag the scan did not see, is there
        OWN_TAGS=$(aws lambda list-tags --resource "$ARN" --region eu-west-1 --query '[keys(Tags || `{}`), values(Tags || `{}`)]' --output text | awk -F'\t' 'NR == 1 { n = split($0, k, "\t") } NR == 2 { split($0, v, "\t"); for (i = 1; i <= n; i++) print k[i] "\t" v[i] }')
        KEEP_TAG=$(printf '%s\n' "$OWN_TAGS" | awk -F'\t' -v exempt='drossmark:exempt' -v seen='' 'function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s } { k = tolower(trim($1)); v = tolower(trim($2)) } k ~ /^(backup|drossmark:parked|do-not-delete)$/ && v ~ /^(true|yes|1|aws|manual|preserve)$/ { print $1 "=" $2; exit } k == exempt && trim($2) != "" && $2 != seen { print $1 "=" $2; exit }')
        if [ -n "$KEEP_TAG" ]; then
          echo "Lambda function order-sync is kept by its tag $KEEP_TAG; nothing was changed." >&2
          exit 1
        fi
        aws lambda delete-function --function-name order-sync --region eu-west-1
)YML");
  // Deletion cannot be undone, so the proposal is not for automation, needs approval and is marked
  // irreversible. These members have to agree with the warning in the rollback steps.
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
  // The exact comparison above would accept a script with a quoting mistake as long as both sides
  // had it, so bash is asked to parse it too.
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(*r.cli_script), "");

  const Remediation stamped = core::detector_core::BaseRule::stamp_proposal_headers(r);
  // The header goes after the first line, because "#!/bin/bash" works only at the very start of a
  // file. rfind with position 0 tests for a prefix.
  EXPECT_EQ(stamped.cli_script->rfind("#!/bin/bash\n" + core::detector_core::PROPOSAL_HEADER_BASH, 0), 0u);
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(*stamped.cli_script), "");
  EXPECT_EQ(drossmark::testing::shellcheck_findings(*stamped.cli_script), "");
}

TEST(IdleLambdaFunctionRemediation, NameFallsBackToTheArn) {
  // Without "function_name" in the evidence the resource ARN stands in. Lambda accepts an ARN as
  // --function-name, so the deletion command is still valid.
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
  // The stamped form is run, so the added header is covered by the test as well.
  const Remediation r = core::detector_core::BaseRule::stamp_proposal_headers(IdleLambdaFunction().generate_remediation(
      finding_of(ARN_PREFIX + "fn", "eu-west-1", {{"function_name", "fn"}})));
  const std::string script = *r.cli_script;
  const std::string workflow = drossmark::testing::workflow_action(*r.openops);
  ASSERT_FALSE(workflow.empty()) << *r.openops;
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(workflow), "") << workflow;
  // The defaults describe a run that passes all guards: right account, no active day, no mapping,
  // no policy, no rule, and YES typed. Each row changes one of them, so the guard that stops the
  // run is known.
  struct Case {
    std::string name;
    std::string account = "111122223333";
    std::string active_days = "0";
    std::string mappings = "0";
    // A shell command rather than a value, because this guard looks at the exit status and the
    // error text. The message goes to stderr and has to contain ResourceNotFoundException to count
    // as "no policy".
    std::string policy = "echo 'An error occurred (ResourceNotFoundException) when calling the GetPolicy "
                         "operation' >&2; exit 254";
    std::string rules = "0";
    std::string input = "YES\n";
    int status = 0;
    // Shows which guard stopped the run: status 1 alone could come from any of them. In the first
    // row it has to be the deletion itself.
    std::string last;  // the last command the script ran
  };
  // The order of the guards can be read from the last commands. A wrong account stops before the
  // prompt. A refusal ends with status 0 right after the identity call, so no metric is read
  // before YES is typed.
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
    // Answers by the first two words of the command. Commands without a branch, such as list-tags
    // and delete-function, print nothing and succeed, so the function appears untagged and the
    // deletion appears to work.
    const std::string stub = "case \"$1 $2\" in\n"
                             "  \"sts get-caller-identity\") echo " + c.account + " ;;\n"
                             "  \"cloudwatch get-metric-statistics\") echo " + c.active_days + " ;;\n"
                             "  \"lambda list-event-source-mappings\") echo " + c.mappings + " ;;\n"
                             "  \"lambda get-policy\") " + c.policy + " ;;\n"
                             "  \"lambda get-function\") echo " + ARN_PREFIX + "fn ;;\n"
                             "  \"events list-rule-names-by-target\") echo " + c.rules + " ;;\n"
                             "esac";
    for (const bool unattended : {false, true}) {
      // The row that types "no" has no counterpart in the workflow, which would ignore the input
      // and go on to delete.
      if (unattended && c.input != "YES\n") continue;  // the workflow asks nothing
      SCOPED_TRACE(c.name + (unattended ? " (workflow)" : " (script)"));
      const auto run_ = drossmark::testing::run_with_stub_aws(unattended ? workflow : script, stub, c.input);
      EXPECT_EQ(run_.status, c.status) << run_.output;
      // back() on an empty list is undefined, so this has to stop the test first.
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
  // The last value has the right length, 12 characters, but ends in a letter, so a check of the
  // length alone would let it pass.
  for (const std::string account : {"unknown", "", "12345678901x"}) {
    SCOPED_TRACE(account);
    const Remediation r = IdleLambdaFunction().generate_remediation(
        finding_of(ARN_PREFIX + "fn", "us-east-1", {{"function_name", "fn"}}, account));
    // The script compares the caller's account with the finding's. Without a valid id there is
    // nothing to compare with, so no command is offered.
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
  // One finding has shell syntax in its name, the other in its region. Stripping it would give a
  // command for a different function or region than the one found, so the proposal is reduced to
  // advice.
  for (const auto& f : {finding_of("x", "us-east-1", {{"function_name", "fn$(reboot)"}}),
                        finding_of("x", "us-east-1;id", {{"function_name", "fn"}})}) {
    const Remediation r = IdleLambdaFunction().generate_remediation(f);
    EXPECT_FALSE(r.cli_script);
    EXPECT_FALSE(r.terraform);
    ASSERT_TRUE(r.openops);
    EXPECT_EQ(r.openops->find("delete-function"), std::string::npos) << *r.openops;
    // The summary is the same as for a full proposal: losing the commands does not remove the
    // warning.
    EXPECT_EQ(r.risk_summary,
              "Function deletion is permanent. Verify no scheduled triggers or API integrations.");
  }
}

}  // namespace
}  // namespace drossmark::rules::idle::idle_function
