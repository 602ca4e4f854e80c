/*
 * Tests an idle load balancer rule against a scripted AWS fake, in two halves: the scan and the
 * remediation texts. Scan tests describe load balancers as Lb values, account_with turns them into
 * elbv2 and CloudWatch answers, and the scan's findings, logs and recorded calls are then compared
 * with a table of cases. Remediation tests skip the scan: finding_of builds a finding by hand, and
 * the generated script, Terraform and workflow are compared as text or, in one test, the script is
 * run against a stub aws command. The fake finds load balancers by ARN and target groups by name
 * and index, so load balancers sharing an account need distinct names.
 */
#include "drossmark/rules/idle/dormant_load_balancer.hpp"

#include <gtest/gtest.h>

#include <set>

#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/util/log.hpp"
#include "support/script_runs.hpp"
#include "drossmark/rules/kit/references.hpp"
#include "rules/rule_test_support.hpp"
#include "support/references_support.hpp"
#include "support/bash_check.hpp"

namespace drossmark::rules::idle::dormant_load_balancer {
namespace {
using core::schemas::Confidence;
using core::schemas::OwnershipSignal;
using drossmark::testing::fake_account;
using drossmark::testing::FakeAws;
using drossmark::testing::scan_time;
using exemptions::label_waiver::ExemptionChecker;

// The suffix is fixed, so the name and kind alone decide the ARN: "web" gives one that ends in
// loadbalancer/app/web/50dc6c495c0c9188. Two entries with the same name and no ARN of their own
// would be the same load balancer to the handlers.
std::string arn_of(const std::string& name, const std::string& kind = "app") {
  return "arn:aws:elasticloadbalancing:us-east-1:111122223333:loadbalancer/" + kind + "/" + name +
         "/50dc6c495c0c9188";
}

// One load balancer as the fake answers for it.
struct Lb {
  std::string name = "web";
  // Members given here win over the defaults of the listing entry, and a null value removes the
  // member altogether. {"Type", null} therefore lists a load balancer without a "Type".
  Json description = Json::object();                    // merged into the listing entry
  std::vector<std::vector<std::string>> target_groups;  // target states per target group
  // Applies only to the request for this load balancer's own groups; the region-wide listing still
  // succeeds.
  std::optional<std::string> groups_error;              // DescribeTargetGroups fails with this code
  // Holds indexes into target_groups, so {0} makes the first group unreadable while the others
  // still answer.
  std::set<std::size_t> failing_groups;                 // DescribeTargetHealth fails for these groups
  std::optional<double> max_traffic;                    // none: no datapoints
  bool metric_fails = false;
  Json tags = Json::array();
  // An ARN set in the description takes precedence. The listing and the handlers go through this
  // method, so a test that overrides the ARN still gets matching answers for it.
  std::string arn() const { return description.value("LoadBalancerArn", arn_of(name)); }
};

// The health handler rebuilds this ARN from name and index to find the group a request means. The
// listing answers must use the same function, or no group would match.
std::string group_arn(const std::string& lb, std::size_t i) {
  return "arn:aws:elasticloadbalancing:us-east-1:111122223333:targetgroup/" + lb + "-" + std::to_string(i) +
         "/1";
}

// Builds the fake account the scan runs against. The handlers capture copies of lbs, because
// callers pass temporaries that are gone by the time the scan makes its calls.
std::shared_ptr<FakeAws> account_with(const std::vector<Lb>& lbs) {
  auto aws = fake_account();
  drossmark::testing::script_no_references(*aws);
  Json listing = Json::array();
  for (const auto& lb : lbs) {
    Json d = {{"LoadBalancerArn", lb.arn()}, {"LoadBalancerName", lb.name}, {"Type", "application"}};
    d.update(lb.description);
    // Walks the test's description and erases from d, a different object, so the loop's iterators
    // stay valid. It must come after the update, which would otherwise put the nulls back.
    for (const auto& [key, value] : lb.description.items())
      if (value.is_null()) d.erase(key);  // null in the test: the member is absent
    listing.push_back(d);
  }
  aws->on("elbv2", "DescribeLoadBalancers", {{"LoadBalancers", listing}});
  // Returns a reference into the captured copy, which lives as long as the handler holding it. An
  // unknown ARN throws instead of giving an empty answer, since an empty answer could pass for a
  // load balancer with nothing attached.
  auto find = [lbs](auto&& match) -> const Lb& {
    for (const auto& lb : lbs)
      if (match(lb)) return lb;
    throw std::logic_error("no such load balancer in the test");
  };
  // Only the first ARN of the request is answered, so the scan has to ask for tags one load
  // balancer at a time.
  aws->handle("elbv2", "DescribeTags", [find](const Json& p, const std::string&) {
    const std::string arn = p.at("ResourceArns").at(0);
    return Json{
        {"TagDescriptions",
         {{{"ResourceArn", arn}, {"Tags", find([&](const Lb& lb) { return lb.arn() == arn; }).tags}}}}};
  });
  aws->handle("elbv2", "DescribeTargetGroups", [find, lbs](const Json& p, const std::string&) {
    // The same operation is asked in two ways, told apart by LoadBalancerArn: without it the
    // answer covers the whole region, with it one load balancer.
    if (!p.contains("LoadBalancerArn")) {
      // Every target group of the region (what names load balancers registered as targets).
      Json groups = Json::array();
      for (const auto& lb : lbs)
        for (std::size_t i = 0; i < lb.target_groups.size(); ++i)
          groups.push_back({{"TargetGroupArn", group_arn(lb.name, i)}, {"LoadBalancerArns", {lb.arn()}}});
      return Json{{"TargetGroups", groups}};
    }
    const Lb& lb = find([&](const Lb& l) { return l.arn() == p.at("LoadBalancerArn"); });
    // Thrown before any group is listed, so a scripted error hides target_groups even when the
    // test filled them.
    if (lb.groups_error) throw aws::ServiceError(*lb.groups_error, "no", 400, "DescribeTargetGroups");
    Json groups = Json::array();
    for (std::size_t i = 0; i < lb.target_groups.size(); ++i)
      groups.push_back({{"TargetGroupArn", group_arn(lb.name, i)}, {"LoadBalancerArns", {lb.arn()}}});
    return Json{{"TargetGroups", groups}};
  });
  aws->handle("elbv2", "DescribeTargetHealth", [lbs](const Json& p, const std::string&) {
    for (const auto& lb : lbs)
      for (std::size_t g = 0; g < lb.target_groups.size(); ++g) {
        // Group ARNs are compared across all load balancers because the request names only the
        // group, not its load balancer.
        if (group_arn(lb.name, g) != p.at("TargetGroupArn")) continue;
        if (lb.failing_groups.count(g))
          throw aws::ServiceError("AccessDenied", "no", 403, "DescribeTargetHealth");
        // Every target gets the same Id, so totals must come from the number of descriptions and
        // not from distinct targets: {"unhealthy", "initial"} plus {"draining"} has to count as 3.
        Json descriptions = Json::array();
        for (const auto& state : lb.target_groups[g])
          descriptions.push_back({{"Target", {{"Id", "i-1"}}}, {"TargetHealth", {{"State", state}}}});
        return Json{{"TargetHealthDescriptions", descriptions}};
      }
    throw std::logic_error("no such target group in the test");
  });
  aws->handle("cloudwatch", "GetMetricStatistics", [find](const Json& p, const std::string&) {
    const std::string dimension = p.at("Dimensions").at(0).at("Value");
    const Lb& lb = find([&](const Lb& l) {
      // Mirrors how the rule derives the CloudWatch dimension: the part after "loadbalancer/" (13
      // characters), for example app/web/50dc6c495c0c9188, or the whole ARN when that part is
      // missing. If the rule sent anything else, find would throw.
      auto at = l.arn().find("loadbalancer/");
      return (at == std::string::npos ? l.arn() : l.arn().substr(at + 13)) == dimension;
    });
    if (lb.metric_fails) throw aws::ServiceError("Throttling", "slow down", 400, "GetMetricStatistics");
    Json points = Json::array();
    // Without max_traffic the answer has no datapoints, which differs from a datapoint of 0.
    // Average stays at 0.5 whatever the maximum, so the case with a maximum of 0 is reported only
    // if the rule judges by Maximum.
    if (lb.max_traffic)
      points.push_back(
          {{"Timestamp", "2025-01-30T00:00:00+00:00"}, {"Average", 0.5}, {"Maximum", *lb.max_traffic}});
    return Json{{"Datapoints", points}};
  });
  return aws;
}

// Scans with the time pinned to scan_time(), replacing whatever the options carry. Ages, the
// 14-day window and the expiry of exemptions would otherwise change with the day the tests run.
std::vector<Finding> run(const std::shared_ptr<FakeAws>& aws, ScanOptions options = {},
                         const std::string& region = "us-east-1") {
  options.scan_time = scan_time();
  return IdleLoadBalancer().scan(*aws->session(), region, "tenant-1", std::move(options));
}

std::size_t rule_warnings(const log::Capture& logs) {
  std::size_t n = 0;
  // Adds one for each record of the rule's own logger at exactly the warn level; other loggers and
  // other levels do not count.
  for (const auto& r : logs.records())
    n += r.logger == "drossmark.rules.idle.dormant_load_balancer" && r.level == spdlog::level::warn;
  return n;
}

// Covers the decision table of the scan. A load balancer is reported only when its target groups
// and its metric could both be read, no target is healthy and no traffic was seen; what cannot be
// read gives a warning instead of a finding.
TEST(IdleLoadBalancer, IdleOnlyWithoutHealthyTargetsAndWithoutTraffic) {
  struct Case {
    std::string name;
    Lb lb;
    bool reported;
    // False where the target groups already settle the case: a healthy target, or health that
    // could not be read, ends the judgement before CloudWatch is asked.
    bool metric_read = true;
    bool warns = false;
    Json counts = nullptr;  // [target groups, healthy, total]
    // Like counts, this is compared only for reported cases, so rows that expect no finding leave
    // the default.
    Confidence confidence = Confidence::LOW;
  };
  // Confidence is HIGH when there are no target groups at all and MEDIUM when groups exist without
  // a healthy target. An unreadable group blocks the finding with a warning, unless another group
  // has a healthy target: that alone proves use, so nothing is warned about. TargetGroupNotFound
  // is taken as zero groups, not as a failure.
  const Case cases[] = {
      {"no target groups, no datapoints", {}, true, true, false, {0, 0, 0}, Confidence::HIGH},
      {"no target groups but requests (redirects, fixed responses)", {.max_traffic = 5}, false},
      {"a healthy target", {.target_groups = {{"unhealthy", "healthy"}}}, false, false},
      {"no healthy target, no datapoints",
       {.target_groups = {{"unhealthy", "initial"}, {"draining"}}},
       true,
       true,
       false,
       {2, 0, 3},
       Confidence::MEDIUM},
      {"no healthy target, a metric maximum of 0",
       {.target_groups = {{"unused"}}, .max_traffic = 0},
       true,
       true,
       false,
       {1, 0, 1},
       Confidence::MEDIUM},
      {"no healthy target but traffic", {.target_groups = {{"unhealthy"}}, .max_traffic = 3}, false},
      {"the state comparison is exact",
       {.target_groups = {{"Healthy"}}},
       true,
       true,
       false,
       {1, 0, 1},
       Confidence::MEDIUM},
      {"target health unreadable, the other group empty",
       {.target_groups = {{"unhealthy"}, {}}, .failing_groups = {0}},
       false,
       false,
       true},
      {"target health unreadable, the other group healthy",
       {.target_groups = {{"unhealthy"}, {"healthy"}}, .failing_groups = {0}},
       false,
       false},
      {"target groups unreadable", {.groups_error = "AccessDenied"}, false, false, true},
      {"target groups not found",
       {.groups_error = "TargetGroupNotFound"},
       true,
       true,
       false,
       {0, 0, 0},
       Confidence::HIGH},
      {"traffic metric unreadable", {.metric_fails = true}, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case and before the scan, so the warning count starts at zero and
    // covers this run only.
    log::Capture logs;
    auto aws = account_with({c.lb});
    auto findings = run(aws);
    // ASSERT rather than EXPECT, because findings[0] is read below and would be out of range on an
    // empty result.
    ASSERT_EQ(findings.size(), c.reported ? 1u : 0u);
    EXPECT_EQ(aws->calls("cloudwatch", "GetMetricStatistics").size(), c.metric_read ? 1u : 0u);
    EXPECT_EQ(rule_warnings(logs), c.warns ? 1u : 0u);
    if (!c.reported) continue;
    const Json& ev = findings[0].evidence;
    EXPECT_EQ(Json({ev["target_group_count"], ev["healthy_target_count"], ev["total_target_count"]}),
              c.counts);
    EXPECT_EQ(ev["no_requests_14d"], true);
    EXPECT_EQ(findings[0].confidence, c.confidence);
  }
}

// Ties each load balancer type to its metric, its hourly price and the type written as evidence. A
// missing "Type" counts as application, and letter case does not matter.
TEST(IdleLoadBalancer, MetricAndPricePerType) {
  struct Case {
    Json type;  // null: the description has no "Type"
    std::string lb_type;
    std::string metric_namespace;
    std::string metric;
    double monthly;  // fallback price x 730
    std::string warning;
  };
  // The monthly amounts are the hourly price times 730 hours: 0.0225 x 730 = 16.425 and 0.0125 x
  // 730 = 9.125. "classic" keeps its own name in the evidence but shares the metric and the price
  // of network.
  const Case cases[] = {
      {"application", "application", "AWS/ApplicationELB", "RequestCount", 16.425,
       "$0.0225/hr for application LB"},
      {"Application", "application", "AWS/ApplicationELB", "RequestCount", 16.425,
       "$0.0225/hr for application LB"},
      {nullptr, "application", "AWS/ApplicationELB", "RequestCount", 16.425, "$0.0225/hr for application LB"},
      {"network", "network", "AWS/NetworkELB", "ActiveFlowCount", 16.425, "$0.0225/hr for network LB"},
      {"gateway", "gateway", "AWS/GatewayELB", "ActiveFlowCount", 9.125, "$0.0125/hr for gateway LB"},
      {"classic", "classic", "AWS/NetworkELB", "ActiveFlowCount", 16.425, "$0.0225/hr for classic LB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type.dump());
    log::Capture logs;
    // A null type is dropped by account_with, so that row really lists an entry without "Type".
    auto aws = account_with({Lb{.description = {{"Type", c.type}}}});
    // This region has no snapshot price, which forces the hardcoded fallback and its log message.
    auto findings = run(aws, {}, "xx-nowhere-1");
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].evidence["lb_type"], c.lb_type);
    EXPECT_EQ(findings[0].estimated_monthly_waste_usd, c.monthly);
    EXPECT_TRUE(logs.contains("Using hardcoded fallback price " + c.warning + " in xx-nowhere-1"));
    EXPECT_EQ(findings[0].evidence["price_source"], "fallback");
    const Json params = aws->calls("cloudwatch", "GetMetricStatistics").at(0).params;
    EXPECT_EQ(params["Namespace"], c.metric_namespace);
    EXPECT_EQ(params["MetricName"], c.metric);
    // The value stays app/web/... even for network and gateway, because it is cut from the ARN,
    // which arn_of builds with "app", and not derived from "Type".
    EXPECT_EQ(params["Dimensions"],
              Json::parse(R"([{"Name": "LoadBalancer", "Value": "app/web/50dc6c495c0c9188"}])"));
    EXPECT_EQ(params["Period"], 3600);
    // The window starts 14 days before the pinned scan time, here 2025-01-17T12:00:00Z.
    EXPECT_EQ(Timestamp::parse_iso(params["StartTime"]), scan_time().plus_days(-14));
  }
}

// In a region the snapshot knows, its price is used and no fallback is logged. The expected amount
// is read from the same snapshot, so a change of its prices needs no edit here.
TEST(IdleLoadBalancer, SnapshotPricesPerVariant) {
  pricing::snapshot::SnapshotLoader snapshot;
  for (const auto& [type, variant] : std::vector<std::pair<std::string, std::string>>{
           {"application", "alb"}, {"network", "nlb"}, {"gateway", "gateway"}}) {
    log::Capture logs;
    auto findings = run(account_with({Lb{.description = {{"Type", type}}}}));
    ASSERT_EQ(findings.size(), 1u);
    // Compared exactly as doubles, so the rule has to compute price x 730 without rounding the
    // result.
    EXPECT_EQ(findings[0].estimated_monthly_waste_usd,
              snapshot.get_price("elb", "us-east-1", variant).value() * 730)
        << type;
    EXPECT_FALSE(logs.contains("Using hardcoded fallback price"));
  }
}

// An ARN that lacks "loadbalancer/" is sent whole as the metric dimension, and the load balancer
// is still judged and reported.
TEST(IdleLoadBalancer, ArnWithoutLoadBalancerPartIsTheDimension) {
  auto aws = account_with({Lb{.description = {{"LoadBalancerArn", "odd-arn"}}}});
  ASSERT_EQ(run(aws).size(), 1u);
  EXPECT_EQ(aws->calls("cloudwatch", "GetMetricStatistics").at(0).params["Dimensions"][0]["Value"],
            "odd-arn");
}

// Checks that a load balancer too young for the 14-day window is still reported, but not with HIGH
// confidence. Coverage is age divided by 14, and at least half is needed.
TEST(IdleLoadBalancer, AgeGuard) {
  // Three days of 14 are 3 / 14 = 0.214, shown as 21%; the 50% minimum is 7.0 days.
  const std::string three_days_reason =
      "Resource is only 3.0 day(s) old, but the rule relies on a 14-day observation window. Coverage 21% is "
      "below the "
      "50% minimum (7.0 days) required for HIGH confidence — there is not yet enough history to distinguish "
      "'genuinely idle' from 'newly deployed'.";
  struct Case {
    std::string name;
    Lb lb;
    double age_days;
    // Rounded to three decimals: 366 / 14 = 26.1428... becomes 26.143. The ratio is not capped at
    // 1.
    double ratio;
    bool sufficient;
    std::string reason;  // "" : no downgrade reason
    Confidence confidence;
  };
  // Without a creation time the age is taken as the full 14 days, so nothing is downgraded.
  // Exactly seven days is already enough. A finding that is MEDIUM for its empty target group
  // stays MEDIUM and does not drop further, yet still carries the reason. The year-old row spans
  // 29 February 2024, hence 366 days.
  const Case cases[] = {
      {"no creation time", {}, 14.0, 1.0, true, "", Confidence::HIGH},
      {"three days old",
       {.description = {{"CreatedTime", "2025-01-28T12:00:00+00:00"}}},
       3.0,
       0.214,
       false,
       three_days_reason,
       Confidence::MEDIUM},
      {"three days old, already MEDIUM",
       {.description = {{"CreatedTime", "2025-01-28T12:00:00+00:00"}}, .target_groups = {{}}},
       3.0,
       0.214,
       false,
       three_days_reason,
       Confidence::MEDIUM},
      {"exactly seven days old",
       {.description = {{"CreatedTime", "2025-01-24T12:00:00+00:00"}}},
       7.0,
       0.5,
       true,
       "",
       Confidence::HIGH},
      {"a year old",
       {.description = {{"CreatedTime", "2024-01-31T12:00:00+00:00"}}},
       366.0,
       26.143,
       true,
       "",
       Confidence::HIGH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto findings = run(account_with({c.lb}));
    ASSERT_EQ(findings.size(), 1u);
    const Json& ev = findings[0].evidence;
    EXPECT_EQ(ev["age_days"], c.age_days);
    EXPECT_EQ(ev["age_coverage_ratio"], c.ratio);
    EXPECT_EQ(ev["age_coverage_sufficient"], c.sufficient);
    // The default of "" lets a missing member match the rows that expect no reason.
    EXPECT_EQ(ev.value("confidence_downgrade_reason", ""), c.reason);
    EXPECT_EQ(findings[0].confidence, c.confidence);
  }
}

TEST(IdleLoadBalancer, TagsAndOwnership) {
  struct Case {
    Json tags;
    OwnershipSignal ownership;
  };
  // An owner tag with only spaces as its value does not count as ownership.
  const Case cases[] = {
      {{{{"Key", "Owner"}, {"Value", "   "}}}, OwnershipSignal::UNOWNED},
      {{{{"Key", "created-by"}, {"Value", "alice"}}}, OwnershipSignal::OWNED},
      {{{{"Key", "Team"}, {"Value", "web"}}}, OwnershipSignal::OWNED},
      {Json::array(), OwnershipSignal::UNOWNED},
  };
  for (const auto& c : cases) {
    auto findings = run(account_with({Lb{.tags = c.tags}}));
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].ownership_signal, c.ownership) << c.tags.dump();
  }

  // Tags described for another ARN, or not readable at all, leave the map empty.
  auto other = account_with({Lb{}});
  other->on(
      "elbv2", "DescribeTags",
      Json::parse(
          R"({"TagDescriptions": [{"ResourceArn": "arn:other", "Tags": [{"Key": "Owner", "Value": "x"}]}]})"));
  // Removes the handler account_with installed, so that the answer scripted just above is the one
  // given.
  other->handle("elbv2", "DescribeTags", nullptr);
  auto findings = run(other);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_TRUE(findings[0].tags.empty());
}

// Every look-up the rule absorbs is recorded with the rule run; none makes a finding of a load
// balancer it could not judge. Tags that cannot be read leave the exemption unknown.
TEST(IdleLoadBalancer, AbsorbedFailuresAreRecordedAndNeverEvidenceOfIdleness) {
  // The checker is passed to the scan by pointer, so it has to outlive the runs below.
  const ExemptionChecker checker;
  struct Case {
    std::string name;
    Lb lb;
    bool tags_fail;
    std::string operation;
    std::string code;
  };
  const Case cases[] = {
      {"tags", Lb{}, true, "elasticloadbalancing:DescribeTags", "AccessDenied"},
      {"target groups", Lb{.groups_error = "AccessDenied"}, false,
       "elasticloadbalancing:DescribeTargetGroups", "AccessDenied"},
      {"target health", Lb{.target_groups = {{"unhealthy"}}, .failing_groups = {0}}, false,
       "elasticloadbalancing:DescribeTargetHealth", "AccessDenied"},
      {"traffic", Lb{.metric_fails = true}, false,
       "cloudwatch:GetMetricStatistics AWS/ApplicationELB/RequestCount", "Throttling"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The exempt copy carries the same scripted failure as the plain one. If the rule read its
    // groups, health or metric before checking the exemption, the unjudged count below would be 2
    // instead of 1.
    Lb exempt = c.lb;
    // Needs a name of its own: with the same name both would share one ARN, and find would give
    // the first one's tags for both.
    exempt.name = "kept";
    exempt.tags = {{{"Key", "drossmark:exempt"}, {"Value", "2099-01-01"}}};
    auto aws = account_with({exempt, c.lb});
    if (c.tags_fail) {
      // The handler has to go first, so that the scripted failure and not the normal tags answers
      // the call.
      aws->handle("elbv2", "DescribeTags", nullptr);
      aws->fail("elbv2", "DescribeTags", "AccessDenied", "no");
    }
    auto run_ = drossmark::testing::scan_recording_lookups(IdleLoadBalancer(), *aws->session(), "us-east-1",
                                                           {.exemption_checker = &checker});
    EXPECT_TRUE(run_.findings.empty());
    // Failures of the same operation are merged into one record, and its unjudged member counts
    // the load balancers affected.
    ASSERT_EQ(run_.lookups.size(), 1u);
    EXPECT_EQ(run_.lookups[0].operation, c.operation);
    EXPECT_EQ(run_.lookups[0].error_code, c.code);
    // The exempt one costs only its tag read, unless that read failed too.
    EXPECT_EQ(run_.lookups[0].unjudged, c.tags_fail ? 2 : 1);
    EXPECT_EQ(run_.lookups[0].rule_id, "AWS-ELB-001");
  }
}

// Exempt and parked load balancers are dropped right after their tags are read, before any target
// group, health or metric call. The exemption dated 2026-01-01 still holds at the scan time of
// 2025-01-31.
TEST(IdleLoadBalancer, ExemptOrParkedCostsOneTagCall) {
  const ExemptionChecker checker;
  auto aws = account_with(
      {Lb{.name = "exempt", .tags = {{{"Key", "drossmark:exempt"}, {"Value", "2026-01-01T00:00:00"}}}},
       Lb{.name = "parked", .tags = {{{"Key", "drossmark:parked"}, {"Value", "yes"}}}}});
  EXPECT_TRUE(run(aws, {.exemption_checker = &checker}).empty());
  EXPECT_EQ(aws->calls().size(), 4u);  // identity, listing, one DescribeTags each
  EXPECT_EQ(aws->calls("elbv2", "DescribeTags").size(), 2u);
  // Without an exemption checker the parking tag has no effect, and the same load balancer is
  // reported.
  EXPECT_EQ(
      run(account_with({Lb{.name = "parked", .tags = {{{"Key", "drossmark:parked"}, {"Value", "yes"}}}}}))
          .size(),
      1u);
}

// Pins the remaining fields of a finding, the discounted amount and the calls made for an account
// without load balancers. The region without a snapshot price fixes the amount at 16.425.
TEST(IdleLoadBalancer, FindingFieldsAndMoney) {
  const pricing::cost_estimator::CostEstimator estimator(15.0);
  auto aws = account_with({Lb{.description = {{"Type", "network"}}}});
  auto findings = run(aws, {.cost_estimator = &estimator}, "xx-nowhere-1");
  ASSERT_EQ(findings.size(), 1u);
  const Finding& f = findings[0];
  EXPECT_EQ(f.resource_id, arn_of("web"));
  EXPECT_EQ(f.resource_type, "elbv2:loadbalancer");
  EXPECT_EQ(f.rule_id, "AWS-ELB-001");
  EXPECT_EQ(f.account_id, drossmark::testing::TEST_ACCOUNT);
  EXPECT_EQ(f.region, "xx-nowhere-1");
  EXPECT_EQ(f.impact_reach, BlastRadiusLevel::MEDIUM);
  EXPECT_EQ(f.scanned_at, "2025-01-31T12:00:00+00:00");
  EXPECT_EQ(f.adjusted_monthly_waste_usd, estimator.apply_discount(16.425));
  EXPECT_FALSE(f.cumulative_waste_usd);
  // Vectors are compared in order, so this pins the order of the evidence members as well as their
  // names. A new member has to be added here at its place.
  EXPECT_EQ(drossmark::testing::keys_of(f.evidence),
            (std::vector<std::string>{"lb_name", "lb_type", "target_group_count", "healthy_target_count",
                                      "total_target_count", "no_requests_14d", "age_days",
                                      "age_coverage_ratio", "age_coverage_sufficient", "lookback_days",
                                      "impact_reach_reason", "cost_estimate_quality", "price_source",
                                      "price_note", "depended_on_by", "dependency_checks_unread"}));  // no snapshot price
  EXPECT_EQ(f.evidence["lb_name"], "web");
  EXPECT_EQ(f.evidence["impact_reach_reason"], "Load balancer may have DNS records or client integrations");
  EXPECT_EQ(aws->clients_made().at(0), "elbv2@xx-nowhere-1");
  EXPECT_EQ(aws->clients_made().at(1), "sts@xx-nowhere-1");

  auto empty = account_with({});
  EXPECT_TRUE(run(empty).empty());
  // The identity and the listing: without load balancers nothing else is asked.
  EXPECT_EQ(empty->calls().size(), 2u);

  IdleLoadBalancer rule;
  EXPECT_EQ(rule.assess_impact_reach(*empty->session(), Json::object(), "us-east-1"),
            BlastRadiusLevel::MEDIUM);
  // Its own six reads, then the reference map's reads of what can name a load balancer.
  EXPECT_EQ(rule.api_calls().size(), 6u + kit::usage_calls({kit::ResourceType::LOAD_BALANCER}).size());
  EXPECT_EQ(rule.required_permissions().size(), 6u);
}

const std::string WEB_ALB =
    "arn:aws:elasticloadbalancing:eu-west-1:111122223333:loadbalancer/app/web-alb/50dc6c495c0c9188";

// Makes a finding without a scan, so a test can give evidence, amounts and ARNs that a scan of the
// fake would not produce. The region matches the one in WEB_ALB.
Finding finding_of(const std::string& arn, const Json& evidence, std::optional<double> waste = 16.425,
                   const std::string& account = drossmark::testing::TEST_ACCOUNT) {
  return Finding{.account_id = account,
                 .region = "eu-west-1",
                 .resource_id = arn,
                 .rule_id = "AWS-ELB-001",
                 .evidence = evidence,
                 .estimated_monthly_waste_usd = waste};
}

// Pins the generated texts character by character, so a change of wording in the rule has to be
// repeated here.
TEST(IdleLoadBalancerRemediation, ExactTexts) {
  const Remediation r = IdleLoadBalancer().generate_remediation(
      finding_of(WEB_ALB, {{"lb_name", "web-alb"}, {"lb_type", "application"}}));
  // The SH delimiter is needed because the script itself contains )" and would end a plain raw
  // string early. The order of its steps matters: account, target health and traffic are checked
  // first, then a person confirms, and the tags are read last, so that a tag added while the
  // prompt was waiting still stops the delete. The amount of 16.425 is printed as $16.43.
  EXPECT_EQ(r.cli_script, R"SH(#!/bin/bash
# DrossMark Remediation — AWS-ELB-001
# Resource: arn:aws:elasticloadbalancing:eu-west-1:111122223333:loadbalancer/app/web-alb/50dc6c495c0c9188
# Est. Monthly Waste: $16.43
#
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

LB_ARN="arn:aws:elasticloadbalancing:eu-west-1:111122223333:loadbalancer/app/web-alb/50dc6c495c0c9188"
REGION="eu-west-1"

# Abort if a target group of this load balancer has a healthy target (an endpoint may answer
# TargetGroupNotFound for a load balancer without target groups: none to check)
if ! TG_ARNS=$(aws elbv2 describe-target-groups --load-balancer-arn "$LB_ARN" --region "$REGION" \
  --query 'TargetGroups[].TargetGroupArn' --output text 2>&1); then
  case "$TG_ARNS" in
    *TargetGroupNotFound*) TG_ARNS="" ;;
    *) echo "ERROR: cannot list the target groups of $LB_ARN: $TG_ARNS. Aborting." >&2
       exit 1 ;;
  esac
fi
for TG_ARN in $TG_ARNS; do
  HEALTHY=$(aws elbv2 describe-target-health --target-group-arn "$TG_ARN" --region "$REGION" \
    --query "length(TargetHealthDescriptions[?TargetHealth.State=='healthy'])" --output text)
  if [ "$HEALTHY" != "0" ]; then
    echo "ERROR: target group $TG_ARN has $HEALTHY healthy target(s). Aborting."
    exit 1
  fi
done

# Abort if the load balancer carried requests or flows in the last 14 days
START=$(date -u -d '14 days ago' +%Y-%m-%dT%H:%M:%SZ 2>/dev/null \
  || date -u -v-14d +%Y-%m-%dT%H:%M:%SZ)
ACTIVE_HOURS=$(aws cloudwatch get-metric-statistics --region "$REGION" \
  --namespace AWS/ApplicationELB --metric-name RequestCount \
  --dimensions "Name=LoadBalancer,Value=app/web-alb/50dc6c495c0c9188" \
  --start-time "$START" --end-time "$(date -u +%Y-%m-%dT%H:%M:%SZ)" \
  --period 3600 --statistics Maximum \
  --query "length(Datapoints[?Maximum > \`0\`])" --output text)
if [ "$ACTIVE_HOURS" != "0" ]; then
  echo "ERROR: $LB_ARN carried traffic in $ACTIVE_HOURS hour(s) of the last 14 days. Aborting."
  exit 1
fi

# Approval gate
echo "About to DELETE load balancer $LB_ARN"
read -p "Type YES to confirm: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then
  echo "Aborted."
  exit 0
fi

# Owners keep a resource by its tags, and a tag may have been put on since the scan: stop while a
# parking tag, or an exemption tag the scan did not see, is there
OWN_TAGS=$(aws elbv2 describe-tags --resource-arns "$LB_ARN" --region "$REGION" --query 'TagDescriptions[].Tags[].[Key,Value]' --output text)
KEEP_TAG=$(printf '%s\n' "$OWN_TAGS" | awk -F'\t' -v exempt='drossmark:exempt' -v seen='' 'function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s } { k = tolower(trim($1)); v = tolower(trim($2)) } k ~ /^(backup|drossmark:parked|do-not-delete)$/ && v ~ /^(true|yes|1|aws|manual|preserve)$/ { print $1 "=" $2; exit } k == exempt && trim($2) != "" && $2 != seen { print $1 "=" $2; exit }')
if [ -n "$KEEP_TAG" ]; then
  echo "Load balancer $LB_ARN is kept by its tag $KEEP_TAG; nothing was changed." >&2
  exit 1
fi
aws elbv2 delete-load-balancer --load-balancer-arn $LB_ARN --region $REGION
echo "Deleted load balancer at $(date -u +%Y-%m-%dT%H:%M:%SZ)"
)SH");
  // The dash of web-alb becomes an underscore in the resource address, while the header comment
  // keeps the name as it is.
  EXPECT_EQ(r.terraform, R"TF(# DrossMark Remediation — AWS-ELB-001
# Resource: web-alb

removed {
  from = aws_lb.idle_web_alb

  lifecycle {
    destroy = true
  }
}
)TF");
  EXPECT_EQ(r.openops, R"YML(name: remediate-web-alb
trigger: manual
steps:
  - notify:
      channel: slack
      message: |
        Idle load balancer web-alb in eu-west-1
        Monthly waste: $16.43
  - approve:
      timeout: 48h
      approvers: [resource-owner]
  - execute:
      action: Run the proposed script for web-alb, which checks the account, its targets and its recent traffic before deleting it
)YML");
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_TRUE(r.requires_approval);
  EXPECT_EQ(r.preconditions, (std::vector<std::string>{"No DNS records point to this load balancer",
                                                       "No active connections remain"}));
  EXPECT_EQ(r.estimated_effort_minutes, 20);
  EXPECT_EQ(
      r.rollback_steps,
      (std::vector<std::string>{"Recreate load balancer with same listener and target group configuration"}));
  EXPECT_FALSE(r.reversible);  // its DNS name is gone for good
  EXPECT_EQ(r.risk_summary,
            "Irreversible: the load balancer's DNS name is released for good, so any client, DNS record or "
            "configuration that still names it breaks; it has no healthy targets now");
  // Both checks return their complaints as text, so an empty string means that bash can parse the
  // script and shellcheck reports nothing.
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(*r.cli_script), "");
  EXPECT_EQ(drossmark::testing::shellcheck_findings(*r.cli_script), "");
}

// The script stops before changing anything unless it runs in the finding's account; without a
// 12-digit account no command is proposed at all.
TEST(IdleLoadBalancerRemediation, ScriptRunsOnlyInTheFindingsAccount) {
  const std::string script =
      *IdleLoadBalancer().generate_remediation(finding_of(WEB_ALB, {{"lb_name", "web-alb"}})).cli_script;
  // Stands in for the aws command. The target group call has no branch and prints nothing, so the
  // script sees no groups and skips the health loop. ACCOUNT defaults to the finding's account,
  // and %b turns the \t and \n in TAGS into the tabs and line breaks that the script's awk splits
  // on.
  const std::string stub =
      "case \"$1 $2\" in\n"
      "  \"sts get-caller-identity\") echo ${ACCOUNT:-111122223333} ;;\n"
      "  \"cloudwatch get-metric-statistics\") echo 0 ;;\n"
      "  \"elbv2 describe-tags\") printf '%b\\n' \"${TAGS:-}\" ;;\n"
      "esac";
  const auto right = drossmark::testing::run_with_stub_aws(script, stub);
  EXPECT_EQ(right.status, 0) << right.output;
  // Status 0 alone would not prove the delete, since a declined confirmation also exits with 0;
  // the last command has to be the delete itself.
  EXPECT_EQ(right.commands().back(), "elbv2 delete-load-balancer");
  // Parked since the scan: its own tags, read right before the delete, keep it.
  const auto parked = drossmark::testing::run_with_stub_aws(
      "export TAGS='team\\tweb\\nDo-Not-Delete\\ttrue'\n" + script, stub);
  EXPECT_EQ(parked.status, 1) << parked.output;
  EXPECT_EQ(parked.commands().back(), "elbv2 describe-tags");
  EXPECT_NE(parked.output.find("is kept by its tag Do-Not-Delete=true"), std::string::npos) << parked.output;
  const auto wrong = drossmark::testing::run_with_stub_aws("export ACCOUNT=444455556666\n" + script, stub);
  EXPECT_EQ(wrong.status, 1);
  // The identity call is the only one made, so the script stopped before it even read the load
  // balancer.
  EXPECT_EQ(wrong.commands(), std::vector<std::string>{"sts get-caller-identity"});
  const Remediation unknown = IdleLoadBalancer().generate_remediation(
      finding_of(WEB_ALB, {{"lb_name", "web-alb"}}, 16.425, "unknown"));
  EXPECT_FALSE(unknown.cli_script);
  EXPECT_FALSE(unknown.terraform);
  EXPECT_EQ(unknown.openops->find("delete-load-balancer"), std::string::npos);
}

// Checks how a load balancer name is written into each text and how the amount is formatted. The
// script and workflow keep the name as it is, while the Terraform address replaces other
// characters.
TEST(IdleLoadBalancerRemediation, NamesLabelsAndAmounts) {
  struct Case {
    Json evidence;
    std::optional<double> waste;
    std::string tf_resource_line;
    std::string tf_address;
    std::string workflow_name;
    std::string message;
    std::string amount;
  };
  // A missing name and an empty one behave alike: the address falls back to idle_unknown and the
  // workflow to remediate-lb, while the message keeps an empty gap. A waste of 0.0 is shown as
  // $N/A, the same as no amount. The line breaks in the expected strings make sure nothing follows
  // the value.
  const Case cases[] = {
      {Json::object(), std::nullopt, "# Resource: \n", "aws_lb.idle_unknown\n", "name: remediate-lb\n",
       "Idle load balancer  in eu-west-1\n", "$N/A"},
      {{{"lb_name", ""}},
       0.0,
       "# Resource: \n",
       "aws_lb.idle_unknown\n",
       "name: remediate-lb\n",
       "Idle load balancer  in eu-west-1\n",
       "$N/A"},
      {{{"lb_name", "a.b c-d"}},
       30.0,
       "# Resource: a.b c-d\n",
       "aws_lb.idle_a_b_c_d\n",  // a Terraform address holds letters, digits and "_" only
       "name: remediate-a.b c-d\n",
       "Idle load balancer a.b c-d in eu-west-1\n",
       "$30.00"},
      {{{"lb_name", "app/web:1"}},
       30.0,
       "# Resource: app/web:1\n",
       "aws_lb.idle_app_web_1\n",
       "name: remediate-app/web:1\n",
       "Idle load balancer app/web:1 in eu-west-1\n",
       "$30.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.evidence.dump());
    Finding f = finding_of(WEB_ALB, c.evidence, c.waste);
    // A foreign rule id shows that the script header takes its id from the rule and not from the
    // finding.
    f.rule_id = "OTHER";
    const Remediation r = IdleLoadBalancer().generate_remediation(f);
    EXPECT_NE(r.terraform->find(c.tf_resource_line), std::string::npos);
    EXPECT_NE(r.terraform->find(c.tf_address), std::string::npos);
    // rfind with position 0 matches only at the start, so the name has to be the first line of the
    // workflow.
    EXPECT_EQ(r.openops->rfind(c.workflow_name, 0), 0u);
    EXPECT_NE(r.openops->find(c.message), std::string::npos);
    EXPECT_NE(r.openops->find("Monthly waste: " + c.amount + "\n"), std::string::npos);
    EXPECT_NE(r.cli_script->find("# Est. Monthly Waste: " + c.amount + "\n"), std::string::npos);
    EXPECT_NE(r.cli_script->find("# DrossMark Remediation — AWS-ELB-001\n"), std::string::npos);
    EXPECT_EQ(drossmark::testing::bash_syntax_errors(*r.cli_script), "");
  }
  // A name that is not a string is refused with an exception instead of being converted to text.
  EXPECT_THROW(IdleLoadBalancer().generate_remediation(finding_of(WEB_ALB, {{"lb_name", 5}})),
               std::invalid_argument);
}

// The traffic check in the script has to query the same namespace and metric as the scan did for
// that type. With the wrong metric it would find no datapoints and let a busy load balancer be
// deleted.
TEST(IdleLoadBalancerRemediation, ScriptRechecksTrafficOfTheRightMetric) {
  struct Case {
    std::string lb_type;
    std::string metric_line;
  };
  const Case cases[] = {
      {"network", "  --namespace AWS/NetworkELB --metric-name ActiveFlowCount \\\n"},
      {"gateway", "  --namespace AWS/GatewayELB --metric-name ActiveFlowCount \\\n"},
      {"application", "  --namespace AWS/ApplicationELB --metric-name RequestCount \\\n"},
  };
  for (const auto& c : cases) {
    const Remediation r =
        IdleLoadBalancer().generate_remediation(finding_of(WEB_ALB, {{"lb_type", c.lb_type}}));
    EXPECT_NE(r.cli_script->find(c.metric_line), std::string::npos) << c.lb_type;
  }
}

TEST(IdleLoadBalancerRemediation, NoCommandForAnIdentifierTheSanitiserChanged) {
  // Both ARNs hold characters the shell would act on: a command substitution in the first and a
  // semicolon in the second. Cleaning them gives an identifier that no longer names the resource
  // found, so no command may be built from it.
  for (const auto& arn : {WEB_ALB + "$(reboot)", std::string("arn:aws:x;y")}) {
    const Remediation r = IdleLoadBalancer().generate_remediation(finding_of(arn, {{"lb_name", "web-alb"}}));
    for (const auto& text : {r.cli_script, r.terraform, r.openops}) {
      // A text may be left out or be present without commands; both are accepted, as long as
      // neither the delete command nor a Terraform removal block appears.
      if (!text) continue;
      EXPECT_EQ(text->find("delete-load-balancer"), std::string::npos) << *text;
      EXPECT_EQ(text->find("removed {"), std::string::npos) << *text;
    }
    EXPECT_FALSE(r.reversible);
    if (r.cli_script) {
      EXPECT_EQ(drossmark::testing::bash_syntax_errors(*r.cli_script), "");
    }
  }
}

}  // namespace
}  // namespace drossmark::rules::idle::dormant_load_balancer
