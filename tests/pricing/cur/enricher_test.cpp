/*
 * Exercises enrich_findings_with_cur, which swaps the list-price waste estimate of a finding for
 * the amortized cost that a cost source reports for its resource. A test loads a FakeCosts with
 * canned answers, builds findings with the finding() helper, runs the enricher on them in place,
 * and then checks two sides: the fields and evidence of the findings, and the calls the fake
 * recorded. The tests separate findings that take the billed cost as waste, findings that only
 * gain it as evidence, and findings that stay as they were. Log lines are checked through a
 * Capture, which has to exist before the enricher runs.
 */
#include "drossmark/pricing/cur/enricher.hpp"

#include <gtest/gtest.h>

#include "drossmark/util/log.hpp"

using drossmark::Json;
using drossmark::core::schemas::Category;
using drossmark::core::schemas::Finding;
using namespace drossmark::pricing::cur;
using cur_querier::ResourceCost;
using cur_querier::ResourceCosts;

namespace {
// Returns the whole answer map whatever ids it was asked for, so a test can hand back rows nobody
// requested and check that the enricher ignores them. The recorded arguments show which ids and
// lookback were passed on.
struct FakeCosts : cur_querier::CurCostSource {
  ResourceCosts answer;
  double total = 1234.567;
  std::vector<std::pair<std::vector<std::string>, int>> cost_calls;
  std::vector<int> spend_calls;
  bool fail = false;
  ResourceCosts get_resource_costs(const std::vector<std::string>& ids, int lookback_days) override {
    // Recorded before the throw, so a failing call still counts in cost_calls.
    cost_calls.emplace_back(ids, lookback_days);
    if (fail) throw std::runtime_error("boom");
    return answer;
  }
  double get_total_spend(int lookback_days) override {
    spend_calls.push_back(lookback_days);
    return total;
  }
};

// The adjusted waste starts at 0.9 of the estimate, 45 for the default 50, so a repricing that
// sets only one of the two amounts is noticed. The evidence already has a cur_usage_type, to show
// that an old value is replaced. pricing_basis is not set here; the tests expect it to read
// "on-demand" until the enricher changes it.
Finding finding(const std::string& id, Category category = Category::IDLE, double waste = 50.0) {
  return Finding{.tenant_id = "t",
                 .account_id = "123456789012",
                 .region = "us-east-1",
                 .resource_id = id,
                 .rule_id = "AWS-TEST-001",
                 .category = category,
                 .evidence = Json{{"cost_estimate_quality", "approximate"}, {"cur_usage_type", "old"}},
                 .estimated_monthly_waste_usd = waste,
                 .adjusted_monthly_waste_usd = waste * 0.9};
}

// Blended and amortized cost are separate arguments so that tests can make them differ and see
// which one becomes the waste.
ResourceCost cost(const std::string& id, double blended, double amortized) {
  return {.resource_id = id,
          .blended_cost_monthly = blended,
          .amortized_cost_monthly = amortized,
          .usage_type = "BoxUsage:m5.large",
          .pricing_term = "OnDemand",
          .region = "us-east-1"};
}
}  // namespace

TEST(CurEnricher, RepricesIdleAndOrphanedFindingsFromAmortizedCost) {
  FakeCosts cur;
  // i-2 is left out of the answer on purpose, and vol-0 is present with a cost of zero: an absent
  // row and a zero row must be told apart.
  cur.answer = {{"i-1", cost("i-1", 80.0, 70.25)}, {"vol-0", cost("vol-0", 0.0, 0.0)}};
  std::vector<Finding> findings = {finding("i-1"), finding("i-2"), finding("vol-0", Category::ORPHANED)};
  drossmark::log::Capture cap;
  auto& out = enricher::enrich_findings_with_cur(findings, cur);
  // The enricher works in place and returns the caller's own vector, not a copy.
  EXPECT_EQ(&out, &findings);
  EXPECT_EQ(findings[0].estimated_monthly_waste_usd, 70.25);
  EXPECT_EQ(findings[0].adjusted_monthly_waste_usd, 70.25);
  EXPECT_EQ(findings[0].pricing_basis, "cur-amortized");
  // Comparing the dumped text catches an extra or missing key as well as a wrong value.
  EXPECT_EQ(findings[0].evidence.dump(),
            Json({{"cost_estimate_quality", "approximate"},
                  {"cur_usage_type", "BoxUsage:m5.large"},  // overwritten in place
                  {"cur_blended_monthly", 80.0},
                  {"cur_amortized_monthly", 70.25},
                  {"cur_pricing_term", "OnDemand"}})
                .dump());
  // Unknown to CUR: the estimate stays.
  EXPECT_EQ(findings[1].estimated_monthly_waste_usd, 50.0);
  // The basis tells a reader where the amount came from, so it may change only together with the
  // amount.
  EXPECT_EQ(findings[1].pricing_basis, "on-demand");
  EXPECT_FALSE(findings[1].evidence.contains("cur_blended_monthly"));
  // A zero cost is copied as it is.
  EXPECT_EQ(findings[2].estimated_monthly_waste_usd, 0.0);
  // The adjusted amount follows to zero too, rather than staying at 45.
  EXPECT_EQ(findings[2].adjusted_monthly_waste_usd, 0.0);

  ASSERT_EQ(cur.cost_calls.size(), 1u);
  // Ids are passed in the order of the findings.
  EXPECT_EQ(cur.cost_calls[0].first, (std::vector<std::string>{"i-1", "i-2", "vol-0"}));
  EXPECT_EQ(cur.cost_calls[0].second, 30);
  EXPECT_EQ(cur.spend_calls, std::vector<int>{30});
  // Two of three are counted because the zero-cost vol-0 is an update as well, while i-2 is not.
  // The total of 1234.567 is printed with two decimals.
  EXPECT_EQ(cap.messages(spdlog::level::info),
            std::vector<std::string>{"CUR enrichment: 2/3 findings updated, total monthly spend $1234.57"});
}

// In these four categories only part of the resource's cost is waste, so the full bill of 250 must
// not replace an estimate such as 40. The cost is still written to the evidence.
TEST(CurEnricher, PartialCostFindingsKeepTheirWasteAndActualOnesAreUntouched) {
  FakeCosts cur;
  cur.answer = {{"i-1", cost("i-1", 300.0, 250.0)}};
  std::vector<Finding> findings = {
      finding("i-1", Category::OVERPROVISIONED, 40.0), finding("i-1", Category::SCHEDULE_BLINDNESS, 60.0),
      finding("i-1", Category::MODERNIZATION, 10.0), finding("i-1", Category::COMMITMENT_MISMATCH, 5.0),
      finding("i-1", Category::OVERPROVISIONED, 33.0)};
  // A finding whose basis is "actual" already holds a billed amount. It is skipped altogether: no
  // look-up, no new evidence, no new basis.
  findings[4].pricing_basis = "actual";
  // An explicit lookback of 14 days has to reach both source calls, in place of the default 30
  // seen in the first test.
  enricher::enrich_findings_with_cur(findings, cur, 14);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(findings[i].pricing_basis, "on-demand");
    EXPECT_EQ(findings[i].evidence["cur_amortized_monthly"], 250.0);
  }
  EXPECT_EQ(findings[0].estimated_monthly_waste_usd, 40.0);
  // 54 is the starting value, 0.9 times 60, so the adjusted amount is as untouched as the
  // estimate.
  EXPECT_EQ(findings[1].adjusted_monthly_waste_usd, 54.0);
  EXPECT_EQ(findings[4].estimated_monthly_waste_usd, 33.0);
  EXPECT_EQ(findings[4].pricing_basis, "actual");
  EXPECT_FALSE(findings[4].evidence.contains("cur_amortized_monthly"));
  EXPECT_EQ(cur.cost_calls[0].first.size(), 4u);  // the imported finding is not asked about
  EXPECT_EQ(cur.cost_calls[0].second, 14);
  EXPECT_EQ(cur.spend_calls, std::vector<int>{14});
}

// The first finding in order takes the cost of 90 and the second keeps its estimate of 30. If both
// took it, a resource that costs 90 would add 180 to the totals.
TEST(CurEnricher, TwoFindingsOnOneResourceNeverBothClaimTheFullCost) {
  FakeCosts cur;
  cur.answer = {{"i-1", cost("i-1", 100.0, 90.0)}};
  std::vector<Finding> findings = {finding("i-1", Category::IDLE, 20.0),
                                   finding("i-1", Category::ORPHANED, 30.0)};
  enricher::enrich_findings_with_cur(findings, cur);
  // Repeated ids are passed through as they come, not merged.
  EXPECT_EQ(cur.cost_calls[0].first, (std::vector<std::string>{"i-1", "i-1"}));
  EXPECT_EQ(findings[0].estimated_monthly_waste_usd, 90.0);
  EXPECT_EQ(findings[0].pricing_basis, "cur-amortized");
  EXPECT_EQ(findings[1].estimated_monthly_waste_usd, 30.0);
  EXPECT_EQ(findings[1].pricing_basis, "on-demand");
  // The second finding still records the billed cost; only the claim on it is withheld.
  EXPECT_EQ(findings[1].evidence["cur_amortized_monthly"], 90.0);
}

// IDLE and ORPHANED findings normally take the full cost. Here the evidence names something that
// depends on or owns the resource, under depended_on_by or owned_by, and that alone keeps the
// waste at zero.
TEST(CurEnricher, ARemovalOfAResourceInUseIsNotRepricedAsWaste) {
  FakeCosts cur;
  cur.answer = {{"ami-1", cost("ami-1", 0.8, 0.79)}, {"i-1", cost("i-1", 100.0, 90.0)}};
  std::vector<Finding> findings = {finding("ami-1", Category::ORPHANED, 0.0), finding("i-1", Category::IDLE, 0.0)};
  findings[0].rule_id = "AWS-AMI-001";
  findings[0].evidence["depended_on_by"] = Json::array({"lt-1 (ec2:DescribeLaunchTemplateVersions ...)"});
  findings[1].rule_id = "AWS-NGW-001";
  findings[1].evidence["owned_by"] = Json::array({"stack-vpc (cloudformation:ListStackResources ...)"});
  enricher::enrich_findings_with_cur(findings, cur);
  for (const auto& f : findings) {
    SCOPED_TRACE(f.resource_id);
    EXPECT_EQ(f.estimated_monthly_waste_usd, 0.0);
    EXPECT_EQ(f.pricing_basis, "on-demand");
    EXPECT_TRUE(f.evidence.contains("cur_amortized_monthly"));  // what the bill says stays as evidence
  }
}

TEST(CurEnricher, NothingToAskOrNothingKnown) {
  FakeCosts cur;
  std::vector<Finding> none;
  drossmark::log::Capture cap;
  enricher::enrich_findings_with_cur(none, cur);
  // Findings without a resource id give nothing to ask for, so they behave like an empty list: no
  // call to the source and no log line.
  std::vector<Finding> no_ids = {finding(""), finding("")};
  enricher::enrich_findings_with_cur(no_ids, cur);
  EXPECT_TRUE(cur.cost_calls.empty());
  EXPECT_TRUE(cap.records().empty());

  // Letter case and white space matter; CUR knowing nothing changes nothing.
  std::vector<Finding> findings = {finding("i-1"), finding("i-1"), finding("I-1 ")};
  cur.answer = {};
  enricher::enrich_findings_with_cur(findings, cur);
  // The count of 3 is of ids asked for, repeats included: i-1 twice and "I-1 " once.
  EXPECT_EQ(cap.messages(spdlog::level::info), std::vector<std::string>{"No CUR data found for 3 resources"});
  // With no cost row at all the enricher stops before asking for the total spend.
  EXPECT_TRUE(cur.spend_calls.empty());
  cur.answer = {{"i-1", cost("i-1", 1, 1)}};
  // The fake answers with i-1 in any case, so it is the enricher's own matching of ids that has to
  // be exact here.
  std::vector<Finding> cased = {finding("I-1"), finding(" i-1")};
  enricher::enrich_findings_with_cur(cased, cur);
  EXPECT_EQ(cased[0].estimated_monthly_waste_usd, 50.0);
  EXPECT_EQ(cased[1].estimated_monthly_waste_usd, 50.0);
}

TEST(CurEnricher, FailuresLeaveEveryFindingAsItWasAndBadLookbackIsRefused) {
  FakeCosts cur;
  cur.fail = true;
  std::vector<Finding> findings = {finding("i-1")};
  // The source's exception reaches the caller, and since costs are fetched before any finding is
  // changed, no finding is left half updated.
  EXPECT_THROW(enricher::enrich_findings_with_cur(findings, cur), std::runtime_error);
  EXPECT_EQ(findings[0].estimated_monthly_waste_usd, 50.0);
  EXPECT_THROW(enricher::enrich_findings_with_cur(findings, cur, 0), std::invalid_argument);
  // Still one call, from the first attempt: a lookback of 0 is refused before the source is asked.
  // The fake is still set to fail, so a call would have thrown runtime_error instead.
  EXPECT_EQ(cur.cost_calls.size(), 1u);
}

// A stopped instance's own rows hold the hours it ran before it stopped (an m5.large stopped after
// most of a month read $187.02 against $8.00 of volumes): its waste comes from its volumes' rows,
// and only when CUR knows all of them.
TEST(CurEnricher, StoppedInstancesArePricedFromTheirVolumesNeverTheirComputeHours) {
  FakeCosts cur;
  // The instances' own rows are in the answer although they are not asked for, so using 187.02 or
  // 90 by mistake would show.
  cur.answer = {{"i-1", cost("i-1", 187.02, 187.02)},
                {"vol-a", cost("vol-a", 5.0, 5.0)},
                {"vol-b", cost("vol-b", 3.0, 3.0)},
                {"i-2", cost("i-2", 90.0, 90.0)}};
  cur.answer["vol-a"].usage_type = "EBS:VolumeUsage.gp3";
  cur.answer["vol-b"].usage_type = "EBS:VolumeUsage.gp2";
  // Builds what the enricher recognises as a stopped instance: the rule id together with a
  // volume_ids list in the evidence. The estimate of 8.8 differs from the volume sum of 8.0, so
  // the two outcomes can be told apart.
  auto stopped = [](const std::string& id, Json volumes) {
    Finding f = finding(id, Category::IDLE, 8.8);
    f.rule_id = "AWS-EC2-001";
    f.evidence["volume_ids"] = std::move(volumes);
    return f;
  };
  std::vector<Finding> findings = {stopped("i-1", {"vol-a", "vol-b"}), stopped("i-2", {"vol-a", "vol-gone"}),
                                   stopped("i-3", Json::array())};
  enricher::enrich_findings_with_cur(findings, cur);
  ASSERT_EQ(cur.cost_calls.size(), 1u);
  // The volumes replace the instance ids in the request. vol-a appears twice because two instances
  // name it, and i-3 adds nothing because its list is empty.
  EXPECT_EQ(cur.cost_calls[0].first, (std::vector<std::string>{"vol-a", "vol-b", "vol-a", "vol-gone"}));
  // 5.0 for vol-a plus 3.0 for vol-b.
  EXPECT_EQ(findings[0].estimated_monthly_waste_usd, 8.0);
  EXPECT_EQ(findings[0].pricing_basis, "cur-amortized");
  // Usage types are joined with a comma in the order of volume_ids.
  EXPECT_EQ(findings[0].evidence["cur_usage_type"], "EBS:VolumeUsage.gp3,EBS:VolumeUsage.gp2");
  EXPECT_EQ(findings[0].evidence["cur_amortized_monthly"], 8.0);
  for (std::size_t i : {1u, 2u}) {  // a volume CUR does not know, or none named: the estimate stays
    EXPECT_EQ(findings[i].estimated_monthly_waste_usd, 8.8) << i;
    EXPECT_EQ(findings[i].pricing_basis, "on-demand") << i;
    EXPECT_FALSE(findings[i].evidence.contains("cur_amortized_monthly")) << i;
  }
}

// Credits and refunds can leave a resource's CUR cost below zero: that is no waste, so the finding
// keeps its list-price estimate (a negative one would lower every total).
TEST(CurEnricher, ANegativeCurCostLeavesTheEstimate) {
  FakeCosts cur;
  // i-2 has an ordinary cost, to show that one negative row does not stop the rest from being
  // repriced.
  cur.answer = {{"i-1", cost("i-1", -12.0, -15.5)}, {"i-2", cost("i-2", 20.0, 18.0)}};
  std::vector<Finding> findings = {finding("i-1"), finding("i-2")};
  drossmark::log::Capture cap;
  enricher::enrich_findings_with_cur(findings, cur);
  EXPECT_EQ(findings[0].estimated_monthly_waste_usd, 50.0);
  EXPECT_EQ(findings[0].pricing_basis, "on-demand");
  EXPECT_FALSE(findings[0].evidence.contains("cur_amortized_monthly"));
  EXPECT_EQ(findings[1].estimated_monthly_waste_usd, 18.0);
  // The warning quotes the amortized cost, -15.50, not the blended -12.00.
  EXPECT_TRUE(cap.contains("CUR gives i-1 a negative monthly cost (-15.50); its estimate is kept"));
}
