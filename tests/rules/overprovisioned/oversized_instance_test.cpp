/*
 * Runs the oversized EC2 rule against a fake AWS account and checks both halves of its work: the
 * findings it reports and the resize it proposes for them. The scan tests script an instance
 * listing and hourly CPU figures, run the rule at a fixed scan time, and compare size, price,
 * confidence and waste. The remediation tests mostly start from a hand-made finding, then read the
 * generated script and workflow as text or run them in bash against a stub `aws` that records the
 * calls. Size and price lookups are also tested on their own, as the waste figures rest on them.
 */
#include "drossmark/rules/overprovisioned/oversized_instance.hpp"

#include <gtest/gtest.h>

#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"
#include "rules/rule_test_support.hpp"
#include "support/references_support.hpp"
#include "support/bash_check.hpp"
#include "support/script_runs.hpp"
#include "drossmark/rules/kit/account_guard.hpp"

#include <sstream>

namespace drossmark::rules::overprovisioned::oversized_instance {
namespace {
using core::schemas::Confidence;
using core::schemas::OwnershipSignal;
using drossmark::testing::fake_account;
using drossmark::testing::FakeAws;
using drossmark::testing::scan_time;
using drossmark::testing::snapshot_of;

// An account where nothing depends on the instances (no group, route, address or target group names them).
std::shared_ptr<drossmark::testing::FakeAws> account() {
  auto aws = drossmark::testing::fake_account();
  drossmark::testing::script_no_references(*aws);
  drossmark::testing::script_no_dependents(*aws);
  return aws;
}

// A region the built-in snapshot does not price: prices come from the built-in us-east-1 table.
constexpr const char* UNPRICED_REGION = "xx-nowhere-1";

// A running instance as the listing would describe it. Pass anything else in `extra`, such as tags
// or a lifecycle.
Json instance(const std::string& id, const std::string& type, const Json& extra = Json::object()) {
  Json i = {{"InstanceId", id}, {"InstanceType", type}, {"State", {{"Name", "running"}}}};
  // The merge works on top-level keys, so a key in `extra` replaces the whole earlier value: a
  // second Tags list takes the place of the first instead of being joined to it.
  i.update(extra);
  return i;
}

// CloudWatch answers hourly datapoints per instance, all with the same (average, maximum): 336 (the whole
// 14-day window) unless `points` says fewer; an instance without an entry has no datapoints, one named in
// `failing` gets an error.
struct Cpu {
  std::map<std::string, std::pair<double, double>> by_instance;
  std::set<std::string> failing;
  // Read only for an instance that also has an entry in `by_instance`; a count on its own yields
  // no datapoints.
  std::map<std::string, int> points;
};

// Puts the instances into one reservation on a single page and answers metric requests from `cpu`.
// Findings come back in the order given here, which several tests rely on when they index the
// result.
std::shared_ptr<FakeAws> account_with(const std::vector<Json>& instances, const Cpu& cpu) {
  auto aws = account();
  aws->pages("ec2", "DescribeInstances", {{{"Reservations", {{{"Instances", instances}}}}}});
  // The handler runs later, during the scan, when a `Cpu` written inline in the caller's argument
  // list may be gone. It therefore captures a copy, not a reference.
  aws->handle("cloudwatch", "GetMetricStatistics", [cpu](const Json& params, const std::string&) {
    // The first dimension must name the instance. A request without dimensions makes at() throw,
    // so a changed request shape fails loudly instead of yielding an empty metric.
    const std::string id = params.at("Dimensions").at(0).at("Value");
    if (cpu.failing.count(id))
      throw aws::ServiceError("Throttling", "Rate exceeded", 400, "GetMetricStatistics");
    // An empty list is a successful answer with no data, a different case from the error above: an
    // instance without datapoints is passed over, while a failed read must also be recorded as a
    // lookup that could not be judged.
    Json points = Json::array();
    if (auto it = cpu.by_instance.find(id); it != cpu.by_instance.end()) {
      // 14 days of 24 hours make 336. The loop emits the oldest point first, and dividing by 24.0
      // keeps fractions of a day: h = 6 gives -0.25 days, where integer division would put the
      // last 23 points all at the scan time.
      const int count = cpu.points.count(id) ? cpu.points.at(id) : 336;
      // The newest datapoints, one an hour back from the scan time.
      for (int h = count; h >= 1; --h)
        points.push_back({{"Timestamp", scan_time().plus_days(-h / 24.0).isoformat()},
                          {"Average", it->second.first},
                          {"Maximum", it->second.second}});
    }
    // The reply does not depend on the requested window or period. FindingFieldsAndListing checks
    // those parameters separately.
    return Json{{"Label", "CPUUtilization"}, {"Datapoints", points}};
  });
  return aws;
}

// Scans with the unpriced region by default, so expected prices come from the built-in table and
// do not move when the bundled snapshot is updated. Pass a region only when snapshot prices are
// wanted.
std::vector<Finding> run(const std::shared_ptr<FakeAws>& aws, ScanOptions options = {},
                         const std::string& region = UNPRICED_REGION) {
  // Overrides whatever the caller set. The scripted datapoints are dated back from this same
  // instant, so a different clock would push them out of the window.
  options.scan_time = scan_time();
  return OversizedEC2Instance().scan(*aws->session(), region, "tenant-1", std::move(options));
}

// The form of the lookup that takes only a type: it knows a table of families and otherwise walks
// the size ladder. The expected column is Json so that one table can hold both a type name and
// null for "nothing smaller".
TEST(OversizedEC2Instance, StepsDownOnlyToSizesTheFamilyOffers) {
  const std::pair<std::string, Json> cases[] = {
      {"m5.xlarge", "m5.large"},
      {"t3.micro", "t3.nano"},
      {"m5.12xlarge", "m5.8xlarge"},
      {"m5.24xlarge", "m5.16xlarge"},
      // Bare metal: the next size down has as many vCPUs (and runs virtualised).
      {"m5.metal", nullptr},
      {"m6g.metal", nullptr},
      {"c5.metal", nullptr},
      {"c5.12xlarge", "c5.9xlarge"},
      {"c5.4xlarge", "c5.2xlarge"},
      {"m6g.large", "m6g.medium"},
      // No real smaller size: these families start at large (or medium).
      {"m5.large", nullptr},
      {"c6i.large", nullptr},
      {"r7i.large", nullptr},
      {"m6g.medium", nullptr},
      {"t3.nano", nullptr},
      // Off the ladder or malformed.
      {"c5.9xlarge", nullptr},
      {"m7i.metal-24xl", nullptr},
      {"m5.LARGE", nullptr},
      {"m5.", nullptr},
      {"m5", nullptr},
      {"db.m5.large", nullptr},
      // A family the module does not know follows the ladder alone.
      {"x9z.large", "x9z.medium"},
      {".large", ".medium"},
  };
  for (const auto& [type, expected] : cases) {
    auto next = get_next_size_down(type);
    // An empty optional becomes a Json null, which lets both outcomes be compared in one line and
    // prints the type on failure.
    EXPECT_EQ(next ? Json(*next) : Json(nullptr), expected) << type;
  }
}

// Given a region and a snapshot, the lookup treats a price entry as proof that a size is sold
// there. x9z.large shows the difference: the ladder alone gives x9z.medium, but here there is no
// entry for the family and the answer is none.
TEST(OversizedEC2Instance, FamiliesOutsideTheTableStepOnlyToSizesSoldInTheRegion) {
  // m4 offers no medium and jumps from 4xlarge to 10xlarge; x9z is sold nowhere.
  const auto snapshot = snapshot_of({{"ec2_instance",
                                      {{"m4.large", {{"eu-west-1", 0.111}}},
                                       {"m4.xlarge", {{"eu-west-1", 0.222}}},
                                       {"m4.4xlarge", {{"eu-west-1", 0.888}}},
                                       {"m4.10xlarge", {{"eu-west-1", 2.22}, {"us-east-1", 2.0}}},
                                       {"m4.16xlarge", {{"eu-west-1", 3.552}}},
                                       {"m4.metal", {{"eu-west-1", 3.552}}}}}});
  // The amounts in the snapshot do not matter, only which types have one in the region. m4.2xlarge
  // is itself absent and still steps to m4.xlarge, the nearest smaller size with an entry; m5 has
  // no entries at all and is answered from its listed sizes.
  const std::pair<std::string, Json> cases[] = {
      {"m4.xlarge", "m4.large"},
      {"m4.large", nullptr},  // never m4.medium
      {"m4.10xlarge", "m4.4xlarge"},
      {"m4.16xlarge", "m4.10xlarge"},
      {"m4.2xlarge", "m4.xlarge"},  // a size the region does not sell steps to one it does
      {"m4.metal", nullptr},
      {"x9z.large", nullptr},
      {"m5.xlarge", "m5.large"},  // a listed family keeps its own sizes
      {"m5.metal", nullptr},
  };
  for (const auto& [type, expected] : cases) {
    auto next = get_next_size_down(type, "eu-west-1", *snapshot);
    EXPECT_EQ(next ? Json(*next) : Json(nullptr), expected) << type;
  }
  // Another region sells other sizes: there m4.10xlarge has nothing smaller.
  EXPECT_EQ(get_next_size_down("m4.10xlarge", "us-east-1", *snapshot), std::nullopt);
}

// The lookup asks the snapshot for the type, then for the region's `_default`, then the built-in
// us-east-1 table. Each step down is visible to the reader of a finding through the price trail.
TEST(OversizedEC2Instance, PriceFromSnapshotThenDefaultThenTable) {
  // Three situations in one snapshot: a normal price, a price of zero, and a region that has only
  // a default. eu-west-1 has no `_default`, so a type missing there goes on to the table.
  const auto snapshot = snapshot_of({{"ec2_instance",
                                      {{"m5.large", {{"eu-west-1", 0.107}}},
                                       {"t3.small", {{"eu-west-1", 0}}},
                                       {"_default", {{"eu-central-1", 0.5}}}}}});
  struct Case {
    std::string type, region;
    std::optional<double> price;
    // Compared as an ordered list: the failed snapshot lookup warns first, and the table's warning
    // follows only if the table has a price. r5.4xlarge in eu-west-1 gives both, m5.medium just
    // the first.
    std::vector<std::string> warnings;
    std::string price_note = "";  // what the finding's evidence says about a price that fell back
  };
  const Case cases[] = {
      {"m5.large", "eu-west-1", 0.107, {}},
      {"t3.small", "eu-west-1", 0.0, {}},       // a price of 0 is a price: the table is not asked
      {"r5.4xlarge", "eu-central-1", 0.5, {}},  // the region's default wins over the table
      {"r5.4xlarge",
       "eu-west-1",
       1.008,
       {"No price found for ec2_instance/r5.4xlarge in eu-west-1",
        "Using hardcoded us-east-1 price for r5.4xlarge (region eu-west-1 not in snapshot)"},
       "No pricing-snapshot price for ec2_instance r5.4xlarge in eu-west-1: priced at the built-in us-east-1 "
       "price of $1.008/hr"},
      {"m5.medium",
       "eu-west-1",
       std::nullopt,
       {"No price found for ec2_instance/m5.medium in eu-west-1"},
       "No pricing-snapshot price for ec2_instance m5.medium in eu-west-1, nor a built-in price"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " in " + c.region);
    // A fresh capture and a fresh trail per case, so a warning or note left by one lookup cannot
    // satisfy the next.
    log::Capture logs;
    kit::PriceTrail trail;
    EXPECT_EQ(get_hourly_price(c.type, c.region, *snapshot, &trail), c.price);
    EXPECT_EQ(logs.messages(spdlog::level::warn), c.warnings);
    Json evidence = Json::object();
    // The trail writes its keys only when the snapshot had no price of its own or a default. For
    // the first three cases nothing is added, and value() then returns the empty default that the
    // table expects.
    trail.mark(evidence);
    EXPECT_EQ(evidence.value("price_note", ""), c.price_note);
    // "fallback" means the built-in price stood in, "unpriced" that there was no price at all. The
    // distinction lets a reader tell an approximate waste from an unknown one.
    EXPECT_EQ(evidence.value("price_source", ""), c.price_note.empty() ? ""
                                                  : c.price            ? "fallback"
                                                                       : "unpriced");
  }

  // An unreadable snapshot falls back to the table, with a debug line each time.
  const pricing::snapshot::SnapshotLoader missing("/nonexistent/drossmark/pricing-snapshot.json");
  // Starts after the loader is built, so the two debug lines counted below come from the two
  // lookups and not from the constructor.
  log::Capture logs;
  EXPECT_EQ(get_hourly_price("t3.medium", "eu-west-1", missing), 0.0416);
  EXPECT_EQ(get_hourly_price("m5.medium", "eu-west-1", missing), std::nullopt);
  EXPECT_EQ(logs.messages(spdlog::level::debug).size(), 2u);
  EXPECT_TRUE(logs.contains("Failed to load pricing snapshot for EC2 instance lookup"));
  // With no readable snapshot the "No price found" warning does not appear. m5.medium, which the
  // table lacks as well, therefore leaves no warning, and the single line here belongs to
  // t3.medium.
  EXPECT_EQ(logs.messages(spdlog::level::warn),
            std::vector<std::string>{
                "Using hardcoded us-east-1 price for t3.medium (region eu-west-1 not in snapshot)"});
}

// Two strict tests decide. A maximum under 10 reports with HIGH confidence whatever the average;
// failing that, an average under 5 together with a maximum under 30 reports with MEDIUM. The idle
// machine at (0.5, 2.0) passes both and gets HIGH, so the stronger test must be asked first.
TEST(OversizedEC2Instance, CpuGatesAndConfidenceBands) {
  struct Case {
    std::string name;
    std::optional<std::pair<double, double>> cpu;  // (average, maximum); none: no datapoints
    bool reported;
    // Not compared for cases that expect no finding.
    Confidence confidence = Confidence::LOW;
  };
  // The values sit right on or just under each limit, so turning a < into a <= breaks a case:
  // (5.0, 10.0) would pass the first test and (4.99, 30.0) the second. An average of 50 with a
  // maximum of 9.99 cannot occur on a real machine; it shows that the first test ignores the
  // average.
  const Case cases[] = {
      {"max just under 10, whatever the average", std::pair{50.0, 9.99}, true, Confidence::HIGH},
      {"max 10 and average 5: neither test", std::pair{5.0, 10.0}, false},
      {"average and max just under 5 and 30", std::pair{4.99, 29.99}, true, Confidence::MEDIUM},
      {"max exactly 30", std::pair{4.99, 30.0}, false},
      {"an idle machine", std::pair{0.5, 2.0}, true, Confidence::HIGH},
      {"no datapoints", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cpu cpu;
    if (c.cpu) cpu.by_instance["i-1"] = *c.cpu;
    auto findings = run(account_with({instance("i-1", "m5.xlarge")}, cpu));
    // Must be ASSERT: the lines below index findings[0], which would be out of range if the test
    // went on with an empty result.
    ASSERT_EQ(findings.size(), c.reported ? 1u : 0u);
    if (!c.reported) continue;
    EXPECT_EQ(findings[0].confidence, c.confidence);
    EXPECT_EQ(findings[0].evidence["avg_cpu_pct"], round_half_even(c.cpu->first, 2));
    EXPECT_EQ(findings[0].evidence["max_cpu_pct"], round_half_even(c.cpu->second, 2));
  }
}

TEST(OversizedEC2Instance, FailedMetricReadIsRecordedAndNoFinding) {
  // i-1 is throttled and i-2 is idle. The failing instance comes first, so the finding for i-2
  // also shows that one error does not end the scan.
  auto aws = account_with({instance("i-1", "m5.xlarge"), instance("i-2", "m5.xlarge")},
                          {.by_instance = {{"i-2", {1.0, 2.0}}}, .failing = {"i-1"}});
  // This local hides the helper `run` for the rest of the test. The recording variant is needed
  // because a lookup failure is reported beside the findings, not among them.
  auto run = drossmark::testing::scan_recording_lookups(OversizedEC2Instance(), *aws->session(), UNPRICED_REGION);
  ASSERT_EQ(run.findings.size(), 1u);
  EXPECT_EQ(run.findings[0].resource_id, "i-2");
  ASSERT_EQ(run.lookups.size(), 1u);
  EXPECT_EQ(run.lookups[0].rule_id, "AWS-EC2-002");
  EXPECT_EQ(run.lookups[0].operation, "cloudwatch:GetMetricStatistics AWS/EC2/CPUUtilization");
  EXPECT_EQ(run.lookups[0].error_code, "Throttling");
  // One instance was left without a verdict. The count keeps "could not be read" distinct from
  // "was read and is fine".
  EXPECT_EQ(run.lookups[0].unjudged, 1);
}

TEST(OversizedEC2Instance, TooLittleHistoryIsNoEvidence) {
  // Half the window's 336 hourly datapoints is the least that may show a steady low load.
  struct Case {
    int points;
    bool reported;
    double observed_days = 0;
  };
  // The limit is inclusive: 168 of 336 points is half and is reported, 167 is not. Observed days
  // are the points divided by 24, so 168 gives 7.0 and 336 gives 14.0.
  const Case cases[] = {{1, false}, {24, false}, {167, false}, {168, true, 7.0}, {336, true, 14.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.points);
    // The load passes the CPU tests by a wide margin, so the number of datapoints is the one thing
    // that can hold a finding back.
    auto findings = run(account_with({instance("i-1", "m5.xlarge")},
                                     {.by_instance = {{"i-1", {0.5, 1.0}}}, .points = {{"i-1", c.points}}}));
    ASSERT_EQ(findings.size(), c.reported ? 1u : 0u);
    if (!c.reported) continue;
    EXPECT_EQ(findings[0].evidence["cpu_datapoints"], c.points);
    EXPECT_EQ(findings[0].evidence["observed_days"], c.observed_days);
    // The window asked for stays 14 even when just 7 days were seen; observed_days carries the
    // real coverage.
    EXPECT_EQ(findings[0].evidence["lookback_days"], 14);
  }
}

// Resizing a managed instance in place does not last, as its manager launches replacements from
// its own template. The finding is still reported, but the remediation must name the manager's
// lever and contain no command.
TEST(OversizedEC2Instance, InstancesSomethingElseLaunchesGetAdviceNotACommand) {
  auto tagged = [](const std::string& id, const std::string& key, const std::string& value, const Json& extra = {}) {
    Json i = instance(id, "m5.xlarge", {{"Tags", {{{"Key", key}, {"Value", value}}}}});
    // The default `{}` is a Json null, not an empty object, and update() throws on a null
    // argument.
    if (!extra.is_null()) i.update(extra);
    return i;
  };
  struct Case {
    Json instance;
    std::string managed_by;
    Json managed_by_name;
    std::string advice;  // a phrase of the advisory
    bool priced;
  };
  // Manager and price are decided separately. i-asg-spot is attributed to its Auto Scaling group
  // because of the tag, and yet is unpriced because of its Spot lifecycle. For i-eks the name is
  // the node group ng-1, not the underlying group eks-ng-1.
  const Case cases[] = {
      {tagged("i-asg", "aws:autoscaling:groupName", "web-asg"), "auto_scaling_group", "web-asg",
       "roll the group with an instance refresh", true},
      // An EKS node: its Auto Scaling group's reserved tag is the evidence, the node group the lever.
      {tagged("i-eks", "eks:nodegroup-name", "ng-1",
              {{"Tags", {{{"Key", "eks:nodegroup-name"}, {"Value", "ng-1"}},
                         {{"Key", "aws:autoscaling:groupName"}, {"Value", "eks-ng-1"}}}}}),
       "eks_node_group", "ng-1", "let EKS roll the nodes", true},
      // A Karpenter node is launched by an EC2 fleet, whose reserved tag it carries.
      {tagged("i-karp", "karpenter.sh/nodepool", "default",
              {{"Tags", {{{"Key", "karpenter.sh/nodepool"}, {"Value", "default"}},
                         {{"Key", "aws:ec2:fleet-id"}, {"Value", "fleet-k"}}}}}),
       "ec2_fleet", "fleet-k", "fleet's launch template", true},
      {tagged("i-fleet", "aws:ec2:fleet-id", "fleet-1"), "ec2_fleet", "fleet-1", "fleet's launch template", true},
      // A Spot instance: billed at the Spot price, which the scan does not read.
      {instance("i-spot", "m5.xlarge", {{"InstanceLifecycle", "spot"}}), "spot_request", nullptr,
       "cannot be stopped and resized in place", false},
      {tagged("i-asg-spot", "aws:autoscaling:groupName", "batch", {{"InstanceLifecycle", "spot"}}),
       "auto_scaling_group", "batch", "launch template", false},
  };
  const OversizedEC2Instance rule;
  for (const auto& c : cases) {
    const std::string id = c.instance["InstanceId"];
    SCOPED_TRACE(id);
    auto findings = run(account_with({c.instance}, {.by_instance = {{id, {1.0, 2.0}}}}), {.account_id = "x"});
    ASSERT_EQ(findings.size(), 1u);
    Finding f = findings[0];
    EXPECT_EQ(f.evidence["managed_by"], c.managed_by);
    EXPECT_EQ(f.evidence["managed_by_name"], c.managed_by_name);
    EXPECT_EQ(f.evidence["recommended_instance_type"], "m5.large");
    if (c.priced) {
      // m5.xlarge costs 0.192 an hour and m5.large 0.096, so the saving is 0.096 times 730 hours a
      // month, or 70.08.
      EXPECT_EQ(f.estimated_monthly_waste_usd, 70.08);
    } else {
      EXPECT_FALSE(f.estimated_monthly_waste_usd);
      // The table does have an on-demand price for m5.xlarge. Showing it would suggest a saving
      // that a Spot bill does not contain, so the price is left null and the reason is given in
      // words.
      EXPECT_EQ(f.evidence["current_hourly_price_usd"], nullptr);
      EXPECT_EQ(f.evidence["price_source"], "unpriced");
      EXPECT_NE(f.evidence["waste_unknown_reason"].get<std::string>().find("Spot price"), std::string::npos);
    }
    const Remediation r = rule.generate_remediation(f);
    EXPECT_FALSE(r.cli_script);
    EXPECT_FALSE(r.terraform);
    ASSERT_TRUE(r.openops);
    EXPECT_NE(r.openops->find(c.advice), std::string::npos) << *r.openops;
    // The advice may describe what to do but must not hold a line that someone could paste and
    // run.
    EXPECT_EQ(r.openops->find("aws ec2"), std::string::npos);
    EXPECT_FALSE(r.safe_to_automate);
  }
  // An on-demand instance of no group keeps the resize proposal.
  auto plain = run(account_with({instance("i-1", "m5.xlarge")}, {.by_instance = {{"i-1", {1.0, 2.0}}}}));
  // The key is present with a null value, so a reader can tell "no manager found" from evidence
  // that lacks the check.
  EXPECT_EQ(plain.at(0).evidence["managed_by"], nullptr);
  EXPECT_EQ(plain.at(0).evidence["instance_lifecycle"], "on-demand");
}

TEST(OversizedEC2Instance, WasteIsTheSavingOfARealSmallerSize) {
  struct Case {
    std::string type;
    Json recommended;
    Json current_price, recommended_price;
    // Empty as soon as either of the two prices is missing. It must not become 0, which would
    // claim that there is nothing to save.
    std::optional<double> waste;
  };
  const Case cases[] = {
      {"m5.xlarge", "m5.large", 0.192, 0.096, 70.08},
      {"m5.24xlarge", "m5.16xlarge", 4.608, 3.072, 1121.28},
      {"t3.micro", "t3.nano", 0.0104, 0.0052, 3.8},
      // The smallest size has nothing to move to: no saving is claimed, not the whole price.
      {"t3.nano", nullptr, 0.0052, nullptr, std::nullopt},
      {"m5.large", nullptr, 0.096, nullptr, std::nullopt},
      // A known current price with an unpriced smaller type: the saving is unknown.
      {"c6i.8xlarge", "c6i.4xlarge", nullptr, 0.68, std::nullopt},
      {"m6g.8xlarge", "m6g.4xlarge", 1.232, 0.616, 449.68},
  };
  // The expected adjusted waste below is computed with this same estimator. The test therefore
  // proves that the rule passes its waste through apply_discount, not that the discount itself is
  // right.
  const pricing::cost_estimator::CostEstimator estimator(20.0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto findings = run(account_with({instance("i-1", c.type)}, {.by_instance = {{"i-1", {1.0, 2.0}}}}),
                        {.cost_estimator = &estimator});
    ASSERT_EQ(findings.size(), 1u);
    const Finding& f = findings[0];
    EXPECT_EQ(f.evidence["recommended_instance_type"], c.recommended);
    EXPECT_EQ(f.evidence["current_hourly_price_usd"], c.current_price);
    EXPECT_EQ(f.evidence["recommended_hourly_price_usd"], c.recommended_price);
    EXPECT_EQ(f.estimated_monthly_waste_usd, c.waste);
    EXPECT_EQ(f.adjusted_monthly_waste_usd,
              c.waste ? std::optional<double>(estimator.apply_discount(*c.waste)) : std::nullopt);
    EXPECT_EQ(f.evidence["cost_estimate_quality"], "approximate");
    // The region has no snapshot prices: table prices stood in, or nothing did.
    EXPECT_EQ(f.evidence["price_source"], c.current_price.is_null() ? "unpriced" : "fallback");
  }
  // Without a cost estimator there is no adjusted waste.
  auto findings = run(account_with({instance("i-1", "m5.xlarge")}, {.by_instance = {{"i-1", {1.0, 2.0}}}}));
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].estimated_monthly_waste_usd, 70.08);
  EXPECT_FALSE(findings[0].adjusted_monthly_waste_usd);
}

TEST(OversizedEC2Instance, FindingFieldsAndListing) {
  // The second instance has nothing but an id, the least a listing entry can hold here. It must
  // still be evaluated without an exception.
  auto aws = account_with({instance("i-1", "m5.xlarge", {{"Tags", {{{"Key", "Name"}, {"Value", "web"}}}}}),
                           Json{{"InstanceId", "i-2"}}},
                          {.by_instance = {{"i-1", {3.254, 7.125}}, {"i-2", {1.0, 2.0}}}});
  // us-east-1 is priced by the snapshot, unlike the default region. That is why the key list below
  // has neither price_source nor price_note.
  auto findings = run(aws, {.account_id = "999999999999"}, "us-east-1");
  ASSERT_EQ(findings.size(), 2u);
  const Finding& f = findings[0];
  // The finding carries the test account's own id, not the 999999999999 passed in the options.
  // This matters later: the resize script refuses to run under any account but the finding's.
  EXPECT_EQ(f.account_id, drossmark::testing::TEST_ACCOUNT);
  EXPECT_EQ(f.resource_id, "i-1");
  EXPECT_EQ(f.resource_type, "ec2:instance");
  EXPECT_EQ(f.rule_id, "AWS-EC2-002");
  EXPECT_EQ(f.category, core::schemas::Category::OVERPROVISIONED);
  EXPECT_EQ(f.impact_reach, BlastRadiusLevel::MEDIUM);
  EXPECT_EQ(f.scanned_at, "2025-01-31T12:00:00+00:00");
  EXPECT_EQ(f.pricing_basis, "on-demand");
  EXPECT_FALSE(f.remediation);
  // An exact comparison that includes the order of the keys. Adding, removing or moving an
  // evidence field breaks it, so extend this list together with the rule.
  EXPECT_EQ(drossmark::testing::keys_of(f.evidence),
            (std::vector<std::string>{"instance_type", "avg_cpu_pct", "max_cpu_pct", "lookback_days",
                                      "recommended_instance_type", "current_hourly_price_usd",
                                      "recommended_hourly_price_usd", "impact_reach_reason",
                                      "cost_estimate_quality", "cpu_datapoints", "observed_days",
                                      "sample_coverage_ratio", "instance_lifecycle", "managed_by",
                                      "managed_by_name", "depended_on_by", "dependency_checks_unread"}));
  // 3.254 rounds down plainly. 7.125 on the next line can be stored exactly in binary, which makes
  // it a real tie and a fair test of half-even rounding.
  EXPECT_EQ(f.evidence["avg_cpu_pct"], 3.25);
  EXPECT_EQ(f.evidence["max_cpu_pct"], 7.12);  // an exact tie goes to the even digit
  EXPECT_EQ(f.evidence["lookback_days"], 14);
  EXPECT_EQ(f.evidence["impact_reach_reason"], "Instance resize requires a stop/start cycle");
  EXPECT_EQ(f.tags.at("Name"), "web");

  // An instance without a type is evaluated as "unknown": no recommendation, no waste.
  EXPECT_EQ(findings[1].evidence["instance_type"], "unknown");
  EXPECT_EQ(findings[1].evidence["recommended_instance_type"], nullptr);
  EXPECT_FALSE(findings[1].estimated_monthly_waste_usd);

  auto listing = aws->calls("ec2", "DescribeInstances");
  ASSERT_EQ(listing.size(), 1u);
  // Stopped instances are kept out by the request's filter. The fake does not apply it, and i-2,
  // which has no State, is evaluated all the same, so the request itself has to be checked.
  EXPECT_EQ(listing[0].params,
            Json::parse(R"({"Filters": [{"Name": "instance-state-name", "Values": ["running"]}]})"));
  auto metric = aws->calls("cloudwatch", "GetMetricStatistics").at(0).params;
  EXPECT_EQ(metric["Namespace"], "AWS/EC2");
  EXPECT_EQ(metric["MetricName"], "CPUUtilization");
  EXPECT_EQ(metric["Period"], 3600);
  // Fourteen days at a period of 3600 seconds are the 336 datapoints that the history limit is
  // measured against. Changing the window or the period here changes what half the window means.
  EXPECT_EQ(Timestamp::parse_iso(metric["StartTime"]), scan_time().plus_days(-14));
}

TEST(OversizedEC2Instance, ExemptAndParkedCostNoMetricReadAndOwnership) {
  const exemptions::label_waiver::ExemptionChecker checker;
  auto tagged = [](const std::string& id, const std::string& key, const std::string& value) {
    return instance(id, "m5.xlarge", {{"Tags", {{{"Key", key}, {"Value", value}}}}});
  };
  Cpu cpu;
  // All five instances are equally idle, so a missing finding can only come from its tags.
  for (const char* id : {"i-exempt", "i-parked", "i-owner", "i-OWNER", "i-expired"})
    cpu.by_instance[id] = {1, 2};
  // The scan runs on 2025-01-31. The exemption dated 2026-01-01 is therefore still in force, and
  // the one dated 2025-01-01 has lapsed.
  auto aws = account_with(
      {tagged("i-exempt", "drossmark:exempt", "2026-01-01"), tagged("i-parked", "drossmark:parked", "true"),
       tagged("i-owner", "Owner", ""), tagged("i-OWNER", "OWNER", "alice"),
       tagged("i-expired", "drossmark:exempt", "2025-01-01")},
      cpu);
  auto findings = run(aws, {.exemption_checker = &checker});
  ASSERT_EQ(findings.size(), 3u);
  EXPECT_EQ(findings[0].resource_id, "i-owner");
  EXPECT_EQ(findings[0].ownership_signal, OwnershipSignal::OWNED);    // an empty value counts
  EXPECT_EQ(findings[1].ownership_signal, OwnershipSignal::UNOWNED);  // keys are case-sensitive
  // A lapsed exemption has no effect: the instance is reported like any other, with no extra key
  // about the old tag.
  EXPECT_FALSE(findings[2].evidence.contains("exempt_expired"));
  // Five instances but three metric reads. Exempt and parked instances must be dropped before
  // CloudWatch is asked, not filtered out of the findings afterwards.
  EXPECT_EQ(aws->calls("cloudwatch", "GetMetricStatistics").size(), 3u);
}

// Builds the finding by hand, so the remediation tests control each input and can pass ids,
// accounts or evidence that a scan would not produce.
Finding resize_finding(const Json& evidence, const std::string& id = "i-0abc1234",
                       const std::string& region = "eu-west-1") {
  Finding f;
  f.resource_id = id;
  f.region = region;
  f.account_id = drossmark::testing::TEST_ACCOUNT;
  f.rule_id = "AWS-EC2-002";
  f.evidence = evidence;
  return f;
}

const Json RESIZE_EVIDENCE = {
    {"instance_type", "m5.xlarge"}, {"avg_cpu_pct", 3.25}, {"recommended_instance_type", "m5.large"}};

// The workflow's action block as a script of its own (its lines, eight spaces of YAML indent removed).
std::string workflow_action(const std::string& workflow) {
  const std::string marker = "      action: |\n";
  auto at = workflow.find(marker);
  if (at == std::string::npos) return "";
  // The YAML block has no interpreter line. Adding one tells shellcheck which shell dialect to
  // check.
  std::string script = "#!/bin/bash\n";
  std::istringstream in(workflow.substr(at + marker.size()));
  // Lines shorter than the indent are taken as they are: substr(8) on an empty line would throw
  // std::out_of_range.
  for (std::string line; std::getline(in, line);) script += (line.size() >= 8 ? line.substr(8) : line) + "\n";
  return script;
}

TEST(OversizedEC2Instance, ResizeProposal) {
  const OversizedEC2Instance rule;
  const Remediation r = rule.generate_remediation(resize_finding(RESIZE_EVIDENCE));
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(*r.cli_script), "");
  EXPECT_EQ(drossmark::testing::shellcheck_findings(*r.cli_script), "");
  const std::string& script = *r.cli_script;
  // rfind with position 0 returns 0 only when the script begins with this text. The account guard
  // must sit directly after the shell options, ahead of the first command of the resize. Its text
  // is taken from the kit, so rewording the guard does not break this test.
  EXPECT_EQ(script.rfind("#!/bin/bash\n"
                         "# DrossMark — AWS-EC2-002: Resize i-0abc1234\n"
                         "# Current: m5.xlarge -> Recommended: m5.large\n"
                         "set -euo pipefail\n" +
                             *kit::account_guard(drossmark::testing::TEST_ACCOUNT, "eu-west-1") +
                             "\n"
                             "\n"
                             "# An Auto Scaling group replaces the instances it manages: leave a member to its group\n",
                         0),
            0u);
  // The shared steps of a type change (kit::type_change_checks / type_change_steps): every check before
  // the question, the status checks before the trap that puts the old type back is cleared.
  std::size_t at = 0;
  // The order is the point of this list. The trap is set after the stop, because a refused stop
  // leaves nothing to undo, and is cleared after the status checks, so a machine that starts but
  // does not come up healthy is still put back.
  for (const char* step : {
           "INSTANCE=$(aws ec2 describe-instances --instance-ids i-0abc1234 --region eu-west-1 --query ",
           "if [ \"$STATE\" != \"running\" ]; then\n  refuse \"it is $STATE, not running\"\nfi\n",
           "if [ \"$TYPE\" != \"m5.xlarge\" ]; then\n",
           "Name=instance-type,Values=m5.large --region eu-west-1 --query 'length(InstanceTypeOfferings)'",
           "TYPES=$(aws ec2 describe-instance-types --instance-types m5.xlarge m5.large --region eu-west-1 ",
           // The instance's own tags, read again: an owner may have tagged it to keep it since the scan.
           "OWN_TAGS=$(aws ec2 describe-tags --region eu-west-1 --filters Name=resource-id,Values=i-0abc1234 "
           "--query 'Tags[].[Key,Value]' --output text)\n",
           "  echo \"Instance i-0abc1234 is kept by its tag $KEEP_TAG; nothing was changed.\" >&2\n",
           "read -p \"Stop i-0abc1234, resize to m5.large, and restart? Type YES: \" CONFIRM\n",
           "aws ec2 stop-instances --instance-ids i-0abc1234 --region eu-west-1\ntrap put_back ERR\n",
           "aws ec2 modify-instance-attribute --instance-id i-0abc1234 --instance-type '{\"Value\": \"m5.large\"}' "
           "--region eu-west-1\n",
           "aws ec2 wait instance-status-ok --instance-ids i-0abc1234 --region eu-west-1\n",
           "trap - ERR\necho \"Resized i-0abc1234 from m5.xlarge to m5.large\"\n",
       }) {
    // Each search starts where the previous step was found, so a step that occurs only earlier in
    // the script fails the test even though its text is there.
    const auto found = script.find(step, at);
    ASSERT_NE(found, std::string::npos) << step << "\n" << script;
    at = found;
  }
  // The Terraform text is comments throughout. The resource's name in the user's configuration is
  // not known, so there is no block to apply.
  EXPECT_EQ(*r.terraform,
            "# DrossMark — AWS-EC2-002: i-0abc1234\n"
            "# Resize from m5.xlarge to m5.large\n"
            "# Update the instance_type attribute in your Terraform config:\n"
            "# resource \"aws_instance\" \"...\" {\n"
            "#   instance_type = \"m5.large\"\n"
            "# }\n");
  // The workflow runs the script's own guarded steps (its approval step stands in for the prompt).
  EXPECT_EQ(r.openops->substr(0, r.openops->find("      action: |\n")),
            "name: resize-i-0abc1234\n"
            "steps:\n"
            "  - notify:\n"
            "      message: \"Oversized EC2 i-0abc1234 (m5.xlarge) — recommend m5.large, avg CPU 3.25%\"\n"
            "  - approve:\n"
            "      timeout: 48h\n"
            "  - execute:\n");
  const std::string action = workflow_action(*r.openops);
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(action), "");
  EXPECT_EQ(drossmark::testing::shellcheck_findings(action), "");
  for (const char* step : {"set -euo pipefail", "EXPECTED_ACCOUNT=\"111122223333\"",
                           "describe-instance-type-offerings", "describe-instance-types",
                           "aws ec2 describe-tags", "trap put_back ERR", "aws ec2 wait instance-status-ok"})
    EXPECT_NE(action.find(step), std::string::npos) << step;
  // A prompt inside the workflow would have nobody to answer it.
  EXPECT_EQ(action.find("read -p"), std::string::npos);

  EXPECT_EQ(r.preconditions,
            (std::vector<std::string>{"Instance is in running state",
                                      "Application supports brief downtime for resize",
                                      "Target instance type m5.large is available in eu-west-1"}));
  EXPECT_EQ(r.rollback_steps,
            (std::vector<std::string>{"Stop instance and resize back to original instance type",
                                      "Start instance"}));
  EXPECT_EQ(r.estimated_effort_minutes, 30);
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_TRUE(r.requires_approval);
  EXPECT_TRUE(r.reversible);
  EXPECT_EQ(r.risk_summary, "Brief downtime during stop/start cycle");

  // Defaults for absent evidence; a whole average keeps its ".0".
  const Remediation defaults = rule.generate_remediation(resize_finding({{"avg_cpu_pct", 4.0}}));
  // An absent recommendation reads "unknown" in the message. A recommendation that is present but
  // null means that no smaller size exists, a case handled in
  // NoCommandWithoutATargetOrWithAnAlteredId.
  EXPECT_NE(defaults.openops->find("(unknown) — recommend unknown, avg CPU 4.0%"), std::string::npos);
  const Remediation no_cpu =
      rule.generate_remediation(resize_finding({{"recommended_instance_type", "m5.large"}, {"instance_type", "m5.xlarge"}}));
  EXPECT_NE(no_cpu.openops->find("avg CPU ?%"), std::string::npos);
}

// Runs the resize script (or the workflow's action) against a stub `aws` and gives the ec2 calls that
// change something, in order.
struct ResizeRun {
  int status;
  std::vector<std::string> changes;
  std::string output;
};

// The defaults describe a resize in which nothing goes wrong; a case overrides just the replies it
// wants to differ. `answer` is what the script reads at its prompt.
ResizeRun resize_with(const std::string& script, std::vector<drossmark::testing::StubReply> overrides,
                      const std::string& answer = "YES\n") {
  std::vector<drossmark::testing::StubReply> stubs = std::move(overrides);
  // Each entry is the start of a command line with its replies, given as output and exit status.
  // The two describe-instances entries differ only in their query, so the query must be part of
  // the text: the first feeds the checks before the stop, the second tells put_back which type is
  // set now.
  const std::vector<drossmark::testing::StubReply> defaults = {
      {"sts get-caller-identity", {{"111122223333\n", 0}}},
      {"ec2 describe-instances --instance-ids i-0abc1234 --region eu-west-1 --query "
       "Reservations[0].Instances[0].[State.Name",
       {{"running\tm5.xlarge\teu-west-1a\tx86_64\tTrue\tuefi\tuefi-preferred\n", 0}}},
      // What put_back finds once the change was made
      {"ec2 describe-instances --instance-ids i-0abc1234 --region eu-west-1 --query "
       "Reservations[0].Instances[0].InstanceType",
       {{"m5.large\n", 0}}},
      {"ec2 describe-instance-status", {{"ok\tok\n", 0}}},
      {"ec2 describe-instance-type-offerings", {{"1\n", 0}}},
      {"ec2 describe-instance-types",
       {{"m5.xlarge\trequired\trequired\tx86_64\tlegacy-bios,uefi\tFalse\tNone\tNone\tNone\n"
         "m5.large\trequired\trequired\tx86_64\tlegacy-bios,uefi\tFalse\tNone\tNone\tNone\n",
         0}}},
  };
  // The overrides stay in front of the defaults. A case such as a foreign account id has the same
  // command text as a default, and its reply has to be the one that is found.
  stubs.insert(stubs.end(), defaults.begin(), defaults.end());
  const auto run = drossmark::testing::run_with_stub_aws(script, stubs, answer);
  ResizeRun out{.status = run.status, .changes = {}, .output = run.output};
  for (const auto& call : run.calls) {
    // Only commands that act on the instance or wait for it are kept. Reads are dropped, so a
    // check can be added to the script without changing the expected lists.
    for (const char* verb : {"ec2 stop-instances", "ec2 start-instances", "ec2 modify-instance-attribute",
                             "ec2 wait instance-stopped", "ec2 wait instance-running",
                             "ec2 wait instance-status-ok", "ec2 wait system-status-ok"}) {
      if (call.rfind(verb, 0) != 0) continue;
      std::string change = verb;
      // The type is appended to tell the resize from its undoing. The test is sound because
      // "m5.xlarge" does not contain "m5.large".
      if (change == "ec2 modify-instance-attribute")
        change += call.find("m5.large") != std::string::npos ? " m5.large" : " m5.xlarge";
      out.changes.push_back(change);
    }
  }
  return out;
}

TEST(OversizedEC2Instance, ResizeRunsOnlyInItsAccountAndNeverLeavesTheInstanceStopped) {
  const Remediation r = OversizedEC2Instance().generate_remediation(resize_finding(RESIZE_EVIDENCE));
  using Changes = std::vector<std::string>;
  // The full list for a good run. Both waits for status checks come after the start, so success is
  // not reported for a machine that is merely running.
  const Changes resized = {"ec2 stop-instances",          "ec2 wait instance-stopped",
                           "ec2 modify-instance-attribute m5.large", "ec2 start-instances",
                           "ec2 wait instance-running",   "ec2 wait instance-status-ok",
                           "ec2 wait system-status-ok"};
  // Putting the old type back: stopped again when the new type was set, then started and checked.
  const Changes restored = {"ec2 stop-instances",          "ec2 wait instance-stopped",
                            "ec2 modify-instance-attribute m5.xlarge", "ec2 start-instances",
                            "ec2 wait instance-running",   "ec2 wait instance-status-ok"};
  // When the type change itself was refused, put_back finds m5.xlarge still set and the instance
  // stopped. It then only has to start it, with no second stop and no type change.
  const Changes started_as_it_was = {"ec2 start-instances", "ec2 wait instance-running",
                                     "ec2 wait instance-status-ok"};
  // Takes the first list by value and appends to that copy, so the shared lists above stay
  // unchanged for the next case.
  auto then = [](Changes a, const Changes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    std::string name;
    std::vector<drossmark::testing::StubReply> stubs;
    // A refusal by the script's own checks and a run undone by put_back both end with 1. A failing
    // `aws` call outside the trap ends the script with that call's own status: 254 for the tags,
    // 255 for the stop. A declined prompt is not an error and gives 0.
    int status;
    Changes changes;
    std::string answer = "YES\n";
    std::string said = "";
  };
  // Where two replies are listed, the first call fails and the next succeeds. In the failed start
  // case the first start returns 255, put_back stops the machine, sets m5.xlarge and starts it
  // again: four changes followed by the six of `restored`, ten in all.
  const Case cases[] = {
      {"resized and running again", {}, 0, resized},
      {"other credentials change nothing", {{"sts get-caller-identity", {{"999999999999\n", 0}}}}, 1, {}},
      {"unreadable identity changes nothing", {{"sts get-caller-identity", {{"", 255}}}}, 1, {}},
      {"a type the zone does not offer changes nothing", {{"ec2 describe-instance-type-offerings", {{"0\n", 0}}}}, 1, {}},
      {"another architecture changes nothing",
       {{"ec2 describe-instances --instance-ids i-0abc1234 --region eu-west-1 --query "
         "Reservations[0].Instances[0].[State.Name",
         {{"running\tm5.xlarge\teu-west-1a\tarm64\tTrue\tuefi\tuefi\n", 0}}}},
       1,
       {}},
      // The scan keeps exempt and parked instances out; one tagged so since then is kept as well.
      {"an exemption tag put on since the scan changes nothing",
       {{"ec2 describe-tags", {{"drossmark:exempt\t2099-01-01\n", 0}}}},
       1,
       {},
       "YES\n",
       "Instance i-0abc1234 is kept by its tag drossmark:exempt=2099-01-01; nothing was changed."},
      {"a parking tag put on since the scan changes nothing",
       {{"ec2 describe-tags", {{"Backup\tyes\n", 0}}}},
       1,
       {},
       "YES\n",
       "Instance i-0abc1234 is kept by its tag Backup=yes; nothing was changed."},
      {"tags that cannot be read change nothing", {{"ec2 describe-tags", {{"", 254}}}}, 254, {}},
      {"no YES changes nothing", {}, 0, {}, "no\n"},
      {"a refused stop changes nothing", {{"ec2 stop-instances", {{"", 255}}}}, 255, {"ec2 stop-instances"}},
      {"a refused type change starts it again as it was",
       {{"ec2 modify-instance-attribute --instance-id i-0abc1234 --instance-type {\"Value\": \"m5.large\"}", {{"", 255}}},
        {"ec2 describe-instances --instance-ids i-0abc1234 --region eu-west-1 --query "
         "Reservations[0].Instances[0].InstanceType",
         {{"m5.xlarge\n", 0}}}},
       1,
       then({"ec2 stop-instances", "ec2 wait instance-stopped", "ec2 modify-instance-attribute m5.large"},
            started_as_it_was)},
      {"a failed start reverts the type and starts it",
       {{"ec2 start-instances", {{"", 255}, {"", 0}}}},
       1,
       then({"ec2 stop-instances", "ec2 wait instance-stopped", "ec2 modify-instance-attribute m5.large",
             "ec2 start-instances"},
            restored)},
      {"an instance that does not reach running is reverted and started",
       {{"ec2 wait instance-running", {{"", 255}, {"", 0}}}},
       1,
       then({"ec2 stop-instances", "ec2 wait instance-stopped", "ec2 modify-instance-attribute m5.large",
             "ec2 start-instances", "ec2 wait instance-running"},
            restored)},
      {"an instance that never passes its status checks is reverted and started",
       {{"ec2 wait instance-status-ok", {{"", 255}, {"", 0}}}},
       1,
       then({"ec2 stop-instances", "ec2 wait instance-stopped", "ec2 modify-instance-attribute m5.large",
             "ec2 start-instances", "ec2 wait instance-running", "ec2 wait instance-status-ok"},
            restored),
       "YES\n",
       "i-0abc1234 is back on m5.xlarge, running and passing its status checks."},
  };
  const std::string action = workflow_action(*r.openops);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto script = resize_with(*r.cli_script, c.stubs, c.answer);
    EXPECT_EQ(script.status, c.status) << script.output;
    EXPECT_EQ(script.changes, c.changes) << script.output;
    EXPECT_NE(script.output.find(c.said), std::string::npos) << script.output;
    // The workflow carries the same guards (it has no prompt: its approval step comes first).
    if (c.answer != "YES\n") continue;
    const auto workflow = resize_with(action, c.stubs);
    EXPECT_EQ(workflow.status, c.status) << workflow.output;
    EXPECT_EQ(workflow.changes, c.changes) << workflow.output;
  }
}

TEST(OversizedEC2Instance, TextEvidenceNeverReachesTheWorkflow) {
  // A tampered finding's text could close the message's quotes and add workflow steps.
  Json evidence = RESIZE_EVIDENCE;
  // The text closes the quoted message and continues with a step at the same indent as the
  // workflow's own. The average must be a number, so the call throws instead of trying to escape
  // the text.
  evidence["avg_cpu_pct"] = "3\"\n  - execute:\n      action: rm -rf /";
  EXPECT_THROW(OversizedEC2Instance().generate_remediation(resize_finding(evidence)), std::invalid_argument);
}

TEST(OversizedEC2Instance, NoCommandForAnUnknownAccount) {
  Finding f = resize_finding(RESIZE_EVIDENCE);
  // The account guard compares against a 12-digit id and cannot be written for this value. No
  // script is given at all, since one without the guard could run in the wrong account.
  f.account_id = "unknown";
  const Remediation r = OversizedEC2Instance().generate_remediation(f);
  EXPECT_FALSE(r.cli_script);
  EXPECT_FALSE(r.terraform);
  EXPECT_NE(r.openops->find("not a 12-digit AWS account id"), std::string::npos);
  EXPECT_EQ(r.openops->find("aws ec2"), std::string::npos);
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_EQ(r.preconditions.size(), 3u);  // the advice stays
}

TEST(OversizedEC2Instance, NoCommandWithoutATargetOrWithAnAlteredId) {
  const OversizedEC2Instance rule;
  // The smallest size: nothing to resize to, so nothing that would stop the instance.
  const Remediation none = rule.generate_remediation(resize_finding(
      {{"instance_type", "t3.nano"}, {"recommended_instance_type", nullptr}, {"avg_cpu_pct", 1.0}}));
  EXPECT_FALSE(none.cli_script);
  EXPECT_FALSE(none.terraform);
  EXPECT_NE(none.openops->find("No smaller size of the same family is known for t3.nano"), std::string::npos);
  EXPECT_EQ(none.openops->find("aws ec2"), std::string::npos);

  // The types are valid here, so the id alone is what withholds the command. The advice shows the
  // id with `$`, `(` and `)` removed: "i-0abc$(x)" becomes "i-0abcx", which a shell would not
  // expand.
  const Remediation altered = rule.generate_remediation(resize_finding(
      {{"instance_type", "m5.xlarge"}, {"recommended_instance_type", "m5.large"}}, "i-0abc$(x)"));
  EXPECT_FALSE(altered.cli_script);
  EXPECT_FALSE(altered.terraform);
  EXPECT_NE(altered.openops->find("i-0abcx"), std::string::npos);
  EXPECT_EQ(altered.openops->find("$(x)"), std::string::npos);
}

}  // namespace
}  // namespace drossmark::rules::overprovisioned::oversized_instance
