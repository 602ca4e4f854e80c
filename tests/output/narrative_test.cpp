/*
 * Pins the exact wording and the decision bounds of the narrative built from a scan's findings.
 * Small factories make a Finding or a ScanEnvelope with fixed identity fields, and a test then
 * changes only the fields under study. The first tests call the helpers, the maturity assessment
 * and the recommendation builder directly with hand-made counts and amounts; the later ones pass a
 * whole envelope to generate_narrative and read the sections of the resulting record. Because
 * whole sentences are compared byte for byte, a change of wording, rounding, ordering or threshold
 * in the generator has to be matched here. The tests share constants but no mutable state, so they
 * can run in any order.
 */
#include "drossmark/output/narrative.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {
using drossmark::Json;
using namespace drossmark::core::schemas;
using namespace drossmark::output::narrative;
using drossmark::output::manifest::ScanEnvelope;
using drossmark::output::manifest::ScanEnvelopeFields;
using ::testing::HasSubstr;
using ::testing::Not;

// The three openings end right where the list of indicators starts. A test can append the expected
// first indicator and use starts_with, which pins the level and the weakest signal in one
// comparison.
const std::string CRAWL_OPENING =
    "Maturity Level: Crawl (Reactive)\n\nYour cloud environment shows a reactive cost management posture. "
    "Key indicators: ";
const std::string WALK_OPENING =
    "Maturity Level: Walk (Informed)\n\nYour organisation has foundational cost awareness but inconsistent "
    "execution. Key indicators: ";
const std::string RUN_OPENING =
    "Maturity Level: Run (Optimised)\n\nYour cloud operations show mature cost practices. Key indicators: ";
// The advice tied to the Crawl level. It comes after the category recommendations, so tests find
// it with back(), and the limit of five can push it out.
const std::string GOVERNANCE_ADVICE =
    "Governance — Establish foundational FinOps practices: implement a tagging policy (minimum: team, "
    "environment, cost-centre), set up weekly cost review cadences, and configure anomaly alerts. These do "
    "not "
    "reduce cost directly but are prerequisites for sustainable optimization.";
// The advice expected for the level "Walk" once the last argument of build_recommendations is
// above 10000. At exactly 10000 it does not appear.
const std::string PROCESS_ADVICE =
    "Process — Move from ad-hoc to systematic: automate tagging compliance checks, implement showback "
    "dashboards "
    "per team, and schedule quarterly commitment reviews. Consider FinOps team formation or a designated "
    "FinOps "
    "practitioner.";
// Stands alone in the list when no category and no level advice produced an entry, so the
// recommendations are not left empty.
const std::string FALLBACK_ADVICE =
    "Continue monitoring cloud resources with regular DrossMark scans to maintain visibility and catch waste "
    "early.";
// Expected when no finding is priced from billed cost and no discount is given. That includes a
// scan without findings.
const std::string ON_DEMAND_CAVEAT =
    "Cost estimates use public on-demand pricing and do not reflect commitment discounts, negotiated rates, "
    "or "
    "Enterprise Discount Programs. Actual savings may be lower. We recommend validating the top findings "
    "against "
    "your billing data before acting.";

// Tenant, account, region and resource id are the same for every finding made here, so tests tell
// findings apart by category, waste, type or rule. Confidence, priority, ownership and drift keep
// the defaults of Finding; the confidence default shows up as LOW in the top-finding text.
Finding finding(Category category, std::optional<double> waste, std::string type = "ec2:volume",
                std::string rule = "AWS-X-001") {
  Finding f{.tenant_id = "acme",
            .account_id = "111122223333",
            .region = "us-east-1",
            .resource_id = "r-1",
            .resource_type = std::move(type),
            .rule_id = std::move(rule),
            .category = category};
  // An absent waste is kept as nullopt and not turned into 0.0, so tests can check that the
  // generator itself reads it as zero.
  f.estimated_monthly_waste_usd = waste;
  return f;
}

// An orphaned finding as is_quick_win counts it: HIGH confidence, LOW blast radius, a short remediation.
Finding quick_win(Finding f) {
  // The finding is taken and returned by value, so the function can wrap a fresh finding(...) or
  // refill an element that was moved from. It leaves the category alone: an idle finding can be
  // made a quick win as well.
  f.confidence = Confidence::HIGH;
  f.impact_reach = drossmark::core::schemas::BlastRadiusLevel::LOW;
  f.remediation = drossmark::core::schemas::Remediation{.estimated_effort_minutes = 10};
  return f;
}

// Two regions are fixed so that the opening has a list to join. Left at their defaults, the last
// two arguments give a scan with no account summaries and no known total spend, which removes the
// account section and the spend-share sentence.
ScanEnvelope envelope(std::vector<Finding> findings, std::vector<Json> summaries = {},
                      std::optional<double> spend_pct = std::nullopt) {
  return ScanEnvelope({.tenant_id = "acme",
                       .provider = "aws",
                       .regions = {"us-east-1", "eu-west-1"},
                       .scan_profile = "default",
                       .findings = std::move(findings),
                       .spend_context_pct = spend_pct,
                       .account_summaries = std::move(summaries)});
}

// One-letter texts make the separators and headings of full_text visible in the expected string.
// The account breakdown starts out absent because it is the section that can vanish together with
// its heading.
ExecutiveNarrative sample_record() {
  return ExecutiveNarrative{.headline = "H",
                            .opening = "O",
                            .account_breakdown = std::nullopt,
                            .category_breakdown = "C",
                            .top_finding = "T",
                            .maturity_assessment = "M",
                            .recommendations = {"a", "b", "c"},
                            .pricing_caveat = "N"};
}

// ---------------------------------------------------------------------------------------------------
// Record, tables and helpers

TEST(NarrativeFullText, SectionsUnderFixedHeadings) {
  ExecutiveNarrative n = sample_record();
  EXPECT_EQ(n.full_text(),
            "H\n\nO\n\nCategory Breakdown\nC\n\nTop Finding\nT\n\nMaturity Assessment\nM\n\n"
            "Recommendations\n  1. a\n  2. b\n  3. c\n\nNote\nN");

  n.account_breakdown = "A";
  // 35 is the length of the expected prefix: 6 characters for the headline, the opening and their
  // blank lines, 17 for the heading, 4 for the line break, the text and the next blank line, and 8
  // for "Category". A longer heading or text here needs a new length.
  EXPECT_EQ(n.full_text().substr(0, 35), "H\n\nO\n\nAccount Breakdown\nA\n\nCategory");
  // An empty section is left out like an absent one.
  n.account_breakdown = "";
  EXPECT_THAT(n.full_text(), HasSubstr("O\n\nCategory Breakdown\n"));
  EXPECT_THAT(n.full_text(), Not(HasSubstr("Account Breakdown")));

  // Empty texts keep their headings.
  n.recommendations.clear();
  n.pricing_caveat = "";
  // Three line breaks follow the heading: one ends the heading line, the empty list adds nothing,
  // and two separate the next section. The account section, by contrast, disappears completely
  // when it is empty.
  EXPECT_THAT(n.full_text(), HasSubstr("\n\nRecommendations\n\n\nNote\n"));
  EXPECT_TRUE(n.full_text().ends_with("Note\n"));
}

TEST(NarrativeFullText, MapFormKeepsFieldOrderAndNullForNoAccountSection) {
  const Json map = sample_record().to_dict();
  // The keys are compared as a vector, so their order counts. A JSON type that sorts its keys
  // would put "account_breakdown" first and fail here.
  std::vector<std::string> keys;
  for (const auto& [k, v] : map.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"headline", "opening", "account_breakdown", "category_breakdown",
                                            "top_finding", "maturity_assessment", "recommendations",
                                            "pricing_caveat"}));
  // The key stays in the map with a null value, so a reader finds the same eight keys whether or
  // not there is an account section.
  EXPECT_TRUE(map["account_breakdown"].is_null());
  EXPECT_EQ(map["recommendations"], Json::array({"a", "b", "c"}));
}

TEST(NarrativeHelpers, DollarTextRoundsTheExactDoubleHalfToEven) {
  // 0.125 and 0.375 are exact in binary and therefore true ties, which go to the even cent: 0.12
  // and 0.38. 2.675 is stored slightly below its decimal value and gives 2.67, while 12.345 is
  // stored slightly above and gives 12.35. 999.999 shows that the thousands separator is placed
  // after rounding, and the minus sign follows the dollar sign.
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "$0.00"},     {999.999, "$1,000.00"}, {1e6, "$1,000,000.00"},
      {-5, "$-5.00"},   {0.125, "$0.12"},       {0.375, "$0.38"},
      {2.675, "$2.67"}, {12.345, "$12.35"},     {-1234.5, "$-1,234.50"},
  };
  for (const auto& [amount, text] : cases) EXPECT_EQ(fmt_usd(amount), text) << amount;
}

TEST(NarrativeHelpers, CategoryTablesCoverTheSixCategoriesInOrder) {
  const std::vector<std::string> order = {
      "orphaned", "idle", "overprovisioned", "commitment_mismatch", "schedule_blindness", "modernization"};
  for (const CategoryTable* table : {&CATEGORY_LABELS, &CATEGORY_TO_FINOPS_CAPABILITY, &CATEGORY_CONTEXT}) {
    // ASSERT and not EXPECT, because the loop below indexes the table up to the sixth entry and
    // must not run on a shorter one.
    ASSERT_EQ(table->size(), 6u);
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ((*table)[i].first, order[i]);
  }
  EXPECT_EQ(*lookup(CATEGORY_TO_FINOPS_CAPABILITY, "orphaned"),
            "Workload Optimization \u2014 Resource Lifecycle Management");
  // An unknown key yields a null pointer, so the result may be dereferenced directly only for a
  // key known to be in the table, as the line above does.
  EXPECT_EQ(lookup(CATEGORY_LABELS, "other"), nullptr);
  EXPECT_EQ(category_val(finding(Category::ORPHANED, 1.0)), "orphaned");
  EXPECT_EQ(category_val(finding(Category::COMMITMENT_MISMATCH, 1.0)), "commitment_mismatch");
}

// ---------------------------------------------------------------------------------------------------
// Maturity

MaturityInputs inputs(Counts categories, long long total, Counts priorities = {}) {
  // The top-three share, the ownership counts and the drift counts stay unset. An unset share is
  // read as 0% and scores 2, while unset ownership or drift adds no signal, so the average is then
  // taken over four signals.
  return {.category_counts = std::move(categories),
          .total_findings = total,
          .priority_counts = std::move(priorities)};
}

TEST(NarrativeMaturity, WorkedExampleIsCrawlWithTheThreeWeakestIndicators) {
  // The scores are 0 for a concentration of 0.9, 0 for orphaned at 5/10, 0 for P1 at 4/10 and 1
  // for three categories: 1/4 = 0.25, well under the Walk bound of 0.8. The three zeros fill the
  // indicator list in measuring order, so the breadth signal is not mentioned.
  MaturityInputs in = inputs({{"orphaned", 5}, {"idle", 3}, {"overprovisioned", 2}}, 10, {{"P1", 4}});
  in.top_3_waste_pct = 0.9;
  const Maturity m = assess_maturity(in);
  EXPECT_EQ(m.level, "Crawl");
  EXPECT_EQ(m.text,
            CRAWL_OPENING +
                "top 3 findings account for 90% of total waste; orphaned resources are 50% of findings; "
                "P1-priority findings are 40% of total" +
                ".\n\nAt the Crawl stage, the priority is establishing visibility and accountability. The "
                "FinOps Foundation recommends focusing on cost allocation (target >50% of spend allocated to "
                "teams/projects), basic anomaly detection, and regular cost review cadences before pursuing "
                "optimization. Quick wins — orphaned resource cleanup and obvious right-sizing — can fund "
                "the governance investment.");
}

TEST(NarrativeMaturity, EmptyScanIsRunWhateverElseIsGiven) {
  // The counts contradict the total of 0. The result shows that the total alone selects the text
  // for a clean scan, before any share of it is taken, and that this text has no indicator list.
  MaturityInputs in = inputs({{"orphaned", 5}}, 0, {{"P1", 5}});
  in.top_3_waste_pct = 1.0;
  const Maturity m = assess_maturity(in);
  EXPECT_EQ(m.level, "Run");
  EXPECT_EQ(
      m.text,
      "Maturity Level: Run (Optimised)\n\nNo waste findings detected. Your cloud environment shows strong "
      "governance and cost management practices.");
}

// The first indicator is the weakest signal; fixing the other three at score 2 (no orphaned, no P1, one
// category) isolates the score of the one under test.
TEST(NarrativeMaturity, SignalBoundsBelongToTheMiddleBand) {
  struct Case {
    const char* what;
    MaturityInputs in;
    std::string first_indicator;  // the detail of the lowest-scoring signal
    std::string level;
  };
  // Ten idle findings out of ten keep the orphaned, P1 and breadth scores at 2, so only the
  // concentration can move. At 0.81 the sum is 0+2+2+2 = 6, and 6/4 = 1.5 still lies above the
  // Walk range, which ends at 1.4.
  auto with_top3 = [](std::optional<double> x) {
    MaturityInputs in = inputs({{"idle", 10}}, 10);
    in.top_3_waste_pct = x;
    return in;
  };
  // Each row expects Run, so the leading indicator and not the level tells which signal scored
  // below the rest. In the breadth row the orphaned count is 0 and yet six categories are
  // reported: the entries of the map are counted, not the nonzero ones. A caller that wants a
  // category ignored must leave it out of the map.
  const std::vector<Case> cases = {
      // Scores 1+2+2+2 = 7 of 4 signals: Run.
      {"top3 0.8", with_top3(0.8), "top 3 findings account for 80% of total waste", "Run"},
      {"top3 0.5", with_top3(0.5), "top 3 findings account for 50% of total waste", "Run"},
      // Score 0 for concentration: 6/4 = 1.5, still Run; it leads the indicators.
      {"top3 0.81", with_top3(0.81), "top 3 findings account for 81% of total waste", "Run"},
      // 0.49 and no value both score 2: measuring order decides the first indicator.
      {"top3 0.49", with_top3(0.49), "top 3 findings account for 49% of total waste", "Run"},
      {"top3 none", with_top3(std::nullopt), "top 3 findings account for 0% of total waste", "Run"},
      {"orphaned 0.4", inputs({{"orphaned", 4}}, 10), "orphaned resources are 40% of findings", "Run"},
      {"orphaned 0.5", inputs({{"orphaned", 5}}, 10), "orphaned resources are 50% of findings", "Run"},
      {"p1 0.1", inputs({{"idle", 10}}, 10, {{"P1", 1}}), "P1-priority findings are 10% of total", "Run"},
      {"p1 0.31", inputs({{"idle", 100}}, 100, {{"P1", 31}}), "P1-priority findings are 31% of total", "Run"},
      {"breadth 6",
       inputs({{"orphaned", 0},
               {"idle", 1},
               {"overprovisioned", 1},
               {"commitment_mismatch", 1},
               {"schedule_blindness", 1},
               {"modernization", 6}},
              10),
       "waste detected across 6 of 6 categories", "Run"},
  };
  for (const auto& c : cases) {
    const Maturity m = assess_maturity(c.in);
    EXPECT_EQ(m.level, c.level) << c.what;
    const std::string opening = c.level == "Run"    ? RUN_OPENING
                                : c.level == "Walk" ? WALK_OPENING
                                                    : CRAWL_OPENING;
    EXPECT_TRUE(m.text.starts_with(opening + c.first_indicator)) << c.what << "\n" << m.text;
  }
}

// The ownership signal is what makes the exact bounds reachable. With four signals the average
// moves in steps of 0.25 and cannot hit 0.8 or 1.4; with five it moves in steps of 0.2, so 4/5 and
// 7/5 land right on them. Both bounds count as Walk.
TEST(NarrativeMaturity, AverageBoundsAreWalk) {
  // Five signals 0,1,1,1,1 (average 0.8): concentration 0.9 -> 0, orphaned 0.2 -> 1, P1 0.2 -> 1,
  // three categories -> 1, ownership 0.5 -> 1.
  MaturityInputs at_low = inputs({{"orphaned", 2}, {"idle", 4}, {"overprovisioned", 4}}, 10, {{"P1", 2}});
  at_low.top_3_waste_pct = 0.9;
  at_low.ownership_counts = Counts{{"OWNED", 5}, {"UNOWNED", 5}};
  EXPECT_EQ(assess_maturity(at_low).level, "Walk");
  // One step lower (ownership 0.2 -> 0, sum 3): Crawl.
  at_low.ownership_counts = Counts{{"OWNED", 2}, {"UNOWNED", 8}};
  // 3/5 = 0.6 is the next average below 0.8 that five signals can give. Only the ownership split
  // has changed since the previous check, so the drop in level comes from that signal alone.
  EXPECT_EQ(assess_maturity(at_low).level, "Crawl");

  // Five signals summing to 7 (average 1.4) are Walk; 8 are Run. Concentration 0.1, no orphaned and one
  // category score 2 each; P1 0.4 scores 0; ownership 0.8 scores 2 (sum 8), 0.7 scores 1 (sum 7).
  MaturityInputs at_high = inputs({{"idle", 10}}, 10, {{"P1", 4}});
  at_high.top_3_waste_pct = 0.1;
  at_high.ownership_counts = Counts{{"OWNED", 8}, {"UNOWNED", 2}};
  EXPECT_EQ(assess_maturity(at_high).level, "Run");
  at_high.ownership_counts = Counts{{"OWNED", 7}, {"UNOWNED", 3}};
  EXPECT_EQ(assess_maturity(at_high).level, "Walk");
}

TEST(NarrativeMaturity, OwnershipAndDriftAreMeasuredOnlyWithData) {
  // Four base signals at 2 (sum 8): Run. A measured signal at 0 pulls the average to 1.6 (still Run)
  // and leads the indicators, so the indicators show whether it was measured.
  const MaturityInputs base = inputs({{"idle", 10}}, 10);
  // With the four base signals tied at 2, the one measured first leads the list. Seeing this text
  // therefore means that no ownership or drift signal scored lower.
  const std::string base_first = "top 3 findings account for 0% of total waste";
  struct Case {
    const char* what;
    std::optional<Counts> ownership;
    std::optional<Counts> drift;
    std::string first;
  };
  // An absent map and an empty one differ for ownership. Known resources are the total minus the
  // UNKNOWN count: an empty map gives 10 - 0 = 10 known and 0 owned, a measured 0%, while ten
  // UNKNOWN leave nothing to divide by and the signal is skipped. Drift is divided by the sum of
  // its own map, so an empty or all-zero map is skipped, and 3 of 4 gives 75%.
  const std::vector<Case> cases = {
      {"no data", std::nullopt, std::nullopt, base_first},
      {"all ownership unknown", Counts{{"UNKNOWN", 10}}, std::nullopt, base_first},
      {"empty ownership map", Counts{}, std::nullopt,
       "0% of resources with known ownership are tagged as OWNED"},
      // known = 10 - 4 = 6 of which 1 owned: 17%.
      {"known ownership", Counts{{"UNKNOWN", 4}, {"OWNED", 1}, {"UNOWNED", 5}}, std::nullopt,
       "17% of resources with known ownership are tagged as OWNED"},
      {"drift all zero", std::nullopt, Counts{{"RECURRING", 0}, {"NEW", 0}}, base_first},
      {"drift empty", std::nullopt, Counts{}, base_first},
      {"drift recurring", std::nullopt, Counts{{"NEW", 1}, {"RECURRING", 3}},
       "75% of drift findings are recurring"},
  };
  for (const auto& c : cases) {
    // Each row starts from a fresh copy of the base, so the maps of one row cannot carry over into
    // the next.
    MaturityInputs in = base;
    in.ownership_counts = c.ownership;
    in.drift_counts = c.drift;
    const Maturity m = assess_maturity(in);
    EXPECT_EQ(m.level, "Run") << c.what;
    EXPECT_TRUE(m.text.starts_with(RUN_OPENING + c.first)) << c.what << "\n" << m.text;
  }
}

TEST(NarrativeMaturity, IndicatorsAreTheLowestScoresInMeasuringOrder) {
  // Scores 2, 0, 0, 1: signals 2, 3 and 4.
  MaturityInputs in = inputs({{"orphaned", 5}, {"idle", 3}, {"overprovisioned", 2}}, 10, {{"P1", 4}});
  // A concentration of 0.2 scores 2 and so falls out of the three indicators, although it is
  // measured first. The sum is 3, and 3/4 = 0.75 stays just below the Walk bound.
  in.top_3_waste_pct = 0.2;
  const Maturity m = assess_maturity(in);
  EXPECT_EQ(m.level, "Crawl");
  EXPECT_TRUE(
      m.text.starts_with(CRAWL_OPENING +
                         "orphaned resources are 50% of findings; P1-priority findings are 40% of total; "
                         "waste detected across 3 of 6 categories."));
  // Percentages round half to even: 12.5% -> 12, 37.5% -> 38.
  EXPECT_THAT(assess_maturity(inputs({{"orphaned", 1}, {"idle", 7}}, 8)).text,
              HasSubstr("orphaned resources are 12% of findings"));
  // 3/8 is exactly 37.5% in binary, a true tie, so this row rounds up to the even 38 where the row
  // above rounds 12.5 down to 12.
  EXPECT_THAT(assess_maturity(inputs({{"orphaned", 3}, {"idle", 5}}, 8)).text,
              HasSubstr("orphaned resources are 38% of findings"));
}

// ---------------------------------------------------------------------------------------------------
// Recommendations

TEST(NarrativeRecommendations, WorkedExample) {
  // The amounts agree with the maps passed below: three volumes at 10 and one image at 20 make
  // 50.00 orphaned, which is 600.00 a year, and two instances at 60 make 120.00. The counts and
  // amounts arrive in maps of their own, while types, confidence and quick-win status are read
  // from the findings.
  std::vector<Finding> findings = {quick_win(finding(Category::ORPHANED, 10.0, "ec2:volume")),
                                   quick_win(finding(Category::ORPHANED, 10.0, "ec2:volume")),
                                   quick_win(finding(Category::ORPHANED, 10.0, "ec2:volume")),
                                   quick_win(finding(Category::ORPHANED, 20.0, "ec2:image")),
                                   finding(Category::OVERPROVISIONED, 60.0, "ec2:instance"),
                                   finding(Category::OVERPROVISIONED, 60.0, "ec2:instance")};
  // Only one of the two instances is raised to HIGH, which is why the text says "1 of these"
  // although it right-sizes two.
  findings[4].confidence = Confidence::HIGH;
  // The last argument, 9000, stays under the 10000 at which the Walk level adds its process
  // advice. The list is therefore exactly the two category entries.
  const auto recs =
      build_recommendations({{"orphaned", 4}, {"overprovisioned", 2}},
                            {{"orphaned", 50.0}, {"overprovisioned", 120.0}}, "Walk", findings, 9000);
  // The right-sizing holds more money, so it comes first.
  EXPECT_EQ(recs,
            (std::vector<std::string>{
                "Right-size 2 overprovisioned resources to save $120.00/mo. 1 of these are HIGH-confidence "
                "findings based on CloudWatch metrics analysis. Important: complete right-sizing before "
                "purchasing or modifying commitment discounts to avoid locking in oversized capacity.",
                "Quick Win — Clean up 4 orphaned resources (3 ec2:volume, 1 ec2:image) to recover $50.00/mo "
                "($600.00/yr). These carry zero performance risk and can be executed immediately."}));
}

// Most money first, whatever the category; a category that recovers nothing shown in cents gives no
// reason to act and is left out; modernization counts like the others.
TEST(NarrativeRecommendations, MostMoneyFirstNothingForNoMoneyAndTheLimitOfFive) {
  // The entries are written out of category order, so the order of the result cannot be a copy of
  // the order of the map.
  const Counts all = {{"schedule_blindness", 1}, {"commitment_mismatch", 1}, {"idle", 1},
                      {"overprovisioned", 1},    {"orphaned", 1},            {"modernization", 2}};
  const std::vector<Finding> findings = {quick_win(finding(Category::ORPHANED, 5.0)),
                                         finding(Category::MODERNIZATION, 400.0, "rds:db"),
                                         finding(Category::MODERNIZATION, 500.0, "ec2:instance")};
  // The amounts rank the categories 900, 60, 40, 30, 20 and 5. Six category entries and the Crawl
  // advice would make seven, and the limit keeps the first five, so even the advice of the level
  // gives way to categories with money.
  const Amounts money = {{"schedule_blindness", 30.0}, {"commitment_mismatch", 20.0}, {"idle", 40.0},
                         {"overprovisioned", 60.0},    {"orphaned", 5.0},             {"modernization", 900.0}};
  const auto crawl = build_recommendations(all, money, "Crawl", findings, 0);
  ASSERT_EQ(crawl.size(), 5u);  // the quick win ($5) and the governance advice are cut
  // The two types have one finding each, so they appear in the order of the findings list: the
  // database comes first although the instance wastes more.
  EXPECT_EQ(crawl[0],
            "Modernize 2 resources on an older generation or platform (1 rds:db, 1 ec2:instance) to save "
            "$900.00/mo. Each finding names its current-generation, Graviton, Spot or supported-version "
            "alternative: test the workload on it before switching, and right-size first so the upgrade does "
            "not carry oversized capacity forward.");
  EXPECT_TRUE(crawl[1].starts_with("Right-size 1 overprovisioned resource to save $60.00/mo.")) << crawl[1];
  // The brackets are empty because the list of types is read from the findings, and none of them
  // is idle. The count of 1 and the amount come from the maps.
  EXPECT_TRUE(crawl[2].starts_with("Terminate or repurpose 1 idle resource () wasting $40.00/mo.")) << crawl[2];
  EXPECT_TRUE(crawl[3].starts_with("Implement scheduling for 1 always-on resource to save $30.00/mo.")) << crawl[3];
  EXPECT_TRUE(crawl[4].starts_with("Address 1 commitment issue, representing $20.00/mo")) << crawl[4];

  // Nothing to recover in cents: no recommendation, only the advice (or the standing one).
  const Amounts none = {{"overprovisioned", 0.004}, {"idle", 0.0}};
  // 0.004 prints as $0.00 and counts as nothing to recover. Categories that have a count but no
  // entry in the amounts, such as modernization here, are left out in the same way, and the one
  // orphaned finding recovers 0.0. Only the Crawl advice remains.
  const auto empty = build_recommendations(all, none, "Crawl", {quick_win(finding(Category::ORPHANED, 0.0))}, 0);
  EXPECT_EQ(empty, std::vector<std::string>{GOVERNANCE_ADVICE});
  EXPECT_EQ(build_recommendations(all, none, "Run", {}, 0), std::vector<std::string>{FALLBACK_ADVICE});
  // Equal amounts keep the category order.
  const auto tie = build_recommendations({{"schedule_blindness", 1}, {"idle", 1}},
                                         {{"schedule_blindness", 7.0}, {"idle", 7.0}}, "Run", {}, 0);
  // Schedule blindness is listed first in both maps and yet idle comes out first. The tie is
  // settled by the fixed category order and not by the order of the input.
  ASSERT_EQ(tie.size(), 2u);
  EXPECT_TRUE(tie[0].starts_with("Terminate or repurpose")) << tie[0];

  const Counts idle = {{"idle", 1}};
  const Amounts idle_money = {{"idle", 3.0}};
  // In these checks the idle entry fills one place, so a size of 1 means that no advice was added.
  // Crawl adds its advice even when the last argument is 0, Walk needs more than 10000, and Run
  // adds none however large the amount.
  EXPECT_EQ(build_recommendations(idle, idle_money, "Crawl", {}, 0).back(), GOVERNANCE_ADVICE);
  EXPECT_EQ(build_recommendations(idle, idle_money, "Walk", {}, 10000).size(), 1u);
  EXPECT_EQ(build_recommendations(idle, idle_money, "Walk", {}, 10000.01).back(), PROCESS_ADVICE);
  EXPECT_EQ(build_recommendations(idle, idle_money, "Run", {}, 1e9).size(), 1u);
  EXPECT_EQ(build_recommendations(idle, idle_money, "walk", {}, 1e9).size(), 1u);  // exact, case-sensitive
}

TEST(NarrativeRecommendations, TheQuickWinCountsOnlyQuickWins) {
  // Orphaned findings that carry risk (HIGH blast radius: a shared or template-referenced image; MEDIUM:
  // a check that failed), are unsure or small are no quick win, and are not promised "zero risk".
  std::vector<Finding> orphans = {quick_win(finding(Category::ORPHANED, 30.0, "ec2:image")),
                                  quick_win(finding(Category::ORPHANED, 40.0, "ec2:image")),
                                  quick_win(finding(Category::ORPHANED, 50.0, "ec2:snapshot")),
                                  quick_win(finding(Category::ORPHANED, 60.0, "ec2:snapshot")),
                                  quick_win(finding(Category::ORPHANED, 2.0, "ec2:snapshot")),
                                  finding(Category::ORPHANED, 70.0, "ec2:volume")};
  // Each change breaks one condition of a quick win: a HIGH reach for [1], a MEDIUM reach for [2]
  // and a MEDIUM confidence for [3]. Element [4] wastes only 2.00, and [5] never went through
  // quick_win. Only [0] with its 30.00 is left.
  orphans[1].impact_reach = drossmark::core::schemas::BlastRadiusLevel::HIGH;
  orphans[2].impact_reach = drossmark::core::schemas::BlastRadiusLevel::MEDIUM;
  orphans[3].confidence = Confidence::MEDIUM;
  const Counts counts = {{"orphaned", 6}};
  // 252.00 is the sum of all six findings. The expected text still says one resource and $30.00,
  // because the orphaned entry takes its figures from the quick wins and not from these maps.
  const Amounts waste = {{"orphaned", 252.0}};
  EXPECT_EQ(build_recommendations(counts, waste, "Run", orphans, 0)[0],
            "Quick Win — Clean up 1 orphaned resource (1 ec2:image) to recover $30.00/mo ($360.00/yr). "
            "These carry zero performance risk and can be executed immediately.");
  // Without its single quick win the orphaned category yields no entry at all, whatever the maps
  // hold, so the standing advice takes its place.
  orphans.erase(orphans.begin());
  EXPECT_EQ(build_recommendations(counts, waste, "Run", orphans, 0), std::vector<std::string>{FALLBACK_ADVICE});
}

TEST(NarrativeRecommendations, CountsAmountsAndPlurals) {
  // Orphaned: amounts, and the top three types by count with ties in order of first occurrence. The
  // idle image is a quick win too: the orphaned ones are told as a share of every quick win, as the
  // reports count them.
  std::vector<Finding> orphans = {
      finding(Category::ORPHANED, 20.0, "ec2:snapshot"), finding(Category::ORPHANED, 20.0, "ec2:volume"),
      finding(Category::ORPHANED, 20.0, "ec2:image"),    finding(Category::ORPHANED, 20.0, "ec2:volume"),
      finding(Category::ORPHANED, 20.5, "s3:bucket"),    finding(Category::IDLE, 20.0, "ec2:image")};
  // quick_win consumes the element and the result is assigned straight back, so no moved-from
  // finding remains in the vector.
  for (auto& f : orphans) f = quick_win(std::move(f));
  // Volumes lead with two findings. Snapshot, image and bucket tie at one, and the first two of
  // them by occurrence fill the remaining places, so the bucket is not named although it has the
  // largest single waste. It still counts in the 5 resources and in the money: 4 * 20 + 20.5 =
  // 100.5, times 12 = 1206.
  const auto orphan_rec =
      build_recommendations({{"orphaned", 5}}, {{"orphaned", 100.5}}, "Run", orphans, 0)[0];
  EXPECT_EQ(
      orphan_rec,
      "Quick Win — Clean up 5 orphaned resources (2 ec2:volume, 1 ec2:snapshot, 1 ec2:image), 5 of the scan's 6 "
      "quick wins, to recover $100.50/mo ($1,206.00/yr). These carry zero performance risk and can be executed "
      "immediately.");

  // Commitments: underused and coverage gaps named, other rules only counted.
  const std::vector<Finding> commitments = {finding(Category::COMMITMENT_MISMATCH, 1.0, "sp", "AWS-SP-001"),
                                            finding(Category::COMMITMENT_MISMATCH, 1.0, "sp", "AWS-SP-002"),
                                            finding(Category::COMMITMENT_MISMATCH, 1.0, "sp", "AWS-SP-001"),
                                            finding(Category::IDLE, 1.0, "sp", "AWS-SP-002")};
  // The rule id decides the wording: the two AWS-SP-001 findings are the underutilised commitments
  // and one AWS-SP-002 is the coverage gap. The fourth finding carries AWS-SP-002 too but is idle,
  // so it is not counted. The amount is the 12.00 from the map, not the 3.00 of the findings.
  EXPECT_EQ(
      build_recommendations({{"commitment_mismatch", 3}}, {{"commitment_mismatch", 12.0}}, "Run", commitments,
                            0)[0],
      "Address 2 underutilised commitments (Savings Plans or Reserved Instances not fully consumed) and 1 "
      "coverage gap (on-demand spend that could be covered by commitments), representing $12.00/mo in "
      "commitment-related waste. Target >80% utilisation on existing commitments and 70-80% coverage of "
      "steady-state workloads. Review commitment portfolios quarterly.");
  // A commitment rule that is neither of the two named kinds falls back to the plain "commitment
  // issue" wording.
  const std::vector<Finding> other = {
      finding(Category::COMMITMENT_MISMATCH, 1.0, "ec", "AWS-ELASTICACHE-001")};
  EXPECT_TRUE(build_recommendations({{"commitment_mismatch", 1}}, {{"commitment_mismatch", 1.0}}, "Run", other,
                                    0)[0]
                  .starts_with("Address 1 commitment issue, representing $1.00/mo"));

  // No findings are passed: this entry needs only the count and the amount from the maps.
  EXPECT_TRUE(
      build_recommendations({{"schedule_blindness", 2}}, {{"schedule_blindness", 7.0}}, "Run", {}, 0)[0]
          .starts_with("Implement scheduling for 2 always-on resources to save $7.00/mo."));

  // H counts only overprovisioned findings of HIGH confidence.
  std::vector<Finding> sized = {finding(Category::OVERPROVISIONED, 1.0),
                                finding(Category::OVERPROVISIONED, 1.0), finding(Category::IDLE, 1.0)};
  // The second instance keeps its default confidence, and the idle finding is HIGH but in another
  // category, so exactly one is counted.
  sized[0].confidence = Confidence::HIGH;
  sized[2].confidence = Confidence::HIGH;
  EXPECT_THAT(build_recommendations({{"overprovisioned", 2}}, {{"overprovisioned", 2.0}}, "Run", sized, 0)[0],
              HasSubstr("/mo. 1 of these are HIGH-confidence"));
}

// ---------------------------------------------------------------------------------------------------
// Generation

TEST(NarrativeGeneration, EmptyEnvelope) {
  const ExecutiveNarrative n = generate_narrative(envelope({}));
  EXPECT_EQ(n.headline, "$0.00 Annual Savings Opportunity Identified Across 0 Findings");
  EXPECT_EQ(
      n.opening,
      "DrossMark identified 0 cloud waste findings across 0 categories in us-east-1, eu-west-1, representing "
      "$0.00/month ($0.00/year) in recoverable spend. The scan covered AWS resources using the 'default' "
      "profile.");
  // A scan without account summaries has no account section at all, whereas the other sections are
  // present even when their text is empty.
  EXPECT_FALSE(n.account_breakdown);
  EXPECT_EQ(n.category_breakdown, "");
  EXPECT_EQ(n.top_finding, "No findings detected in this scan.");
  EXPECT_TRUE(
      n.maturity_assessment.starts_with("Maturity Level: Run (Optimised)\n\nNo waste findings detected."));
  EXPECT_EQ(n.recommendations, std::vector<std::string>{FALLBACK_ADVICE});
  EXPECT_EQ(n.pricing_caveat, ON_DEMAND_CAVEAT);
}

TEST(NarrativeGeneration, WholeNarrativeOfASmallScan) {
  // The wastes add up to 150.00 a month and 1800.00 a year, the figures of the opening; the
  // headline gives only the yearly one. The first finding gets no priority label here and is
  // counted neither as P1 nor as P2.
  std::vector<Finding> findings = {finding(Category::IDLE, 40.0, "ec2:instance", "AWS-EC2-001"),
                                   quick_win(finding(Category::ORPHANED, 100.0, "ec2:volume", "AWS-EBS-001")),
                                   finding(Category::IDLE, 10.0, "ec2:instance", "AWS-EC2-001")};
  findings[1].priority_label = "P1";
  findings[1].confidence = Confidence::HIGH;
  findings[2].priority_label = "P2";
  // The spend share is handed over as a percentage already: 12.345 prints as 12.3%. The top-three
  // share of the maturity inputs is a fraction instead, where 0.9 means 90%.
  const ExecutiveNarrative n = generate_narrative(envelope(findings, {}, 12.345));

  EXPECT_EQ(n.headline, "$1,800.00 Annual Savings Opportunity Identified Across 3 Findings");
  EXPECT_EQ(
      n.opening,
      "DrossMark identified 3 cloud waste findings across 2 categories in us-east-1, eu-west-1, representing "
      "$150.00/month ($1,800.00/year) in recoverable spend. This represents approximately 12.3% of total "
      "cloud spend. Of these, 1 critical (P1) and 1 high-priority (P2) require near-term action. The scan "
      "covered AWS resources using the 'default' profile.");
  // Idle first (two findings), with context for the count; orphaned with context for its waste.
  EXPECT_EQ(
      n.category_breakdown,
      "  - Idle Resources [Workload Optimization — Utilization Management]: 2 findings ($50.00/mo)\n    " +
          *lookup(CATEGORY_CONTEXT, "idle") +
          "\n  - Orphaned Resources [Workload Optimization — Resource Lifecycle Management]: 1 finding "
          "($100.00/mo)\n    " +
          *lookup(CATEGORY_CONTEXT, "orphaned"));
  EXPECT_EQ(
      n.top_finding,
      "The highest-impact finding is a orphaned resources issue (AWS-EBS-001), contributing $100.00/month "
      "($1,200.00/year) in estimated waste. Confidence: HIGH, P1.");
  // Concentration 1.0 -> 0, orphaned 33% -> 1, P1 33% -> 0, two categories -> 2, ownership (all UNKNOWN)
  // not measured: 3 / 4 -> Crawl.
  EXPECT_TRUE(n.maturity_assessment.starts_with(
      CRAWL_OPENING +
      "top 3 findings account for 100% of total waste; P1-priority findings are 33% of total; "
      "orphaned resources are 33% of findings."));
  // The quick win comes before the idle entry because 100.00 exceeds 50.00, although the category
  // breakdown of the same scan puts idle first by count. The governance advice closes the list as
  // a result of the Crawl level. ASSERT protects the indexing that follows.
  ASSERT_EQ(n.recommendations.size(), 3u);
  EXPECT_TRUE(n.recommendations[0].starts_with("Quick Win — Clean up 1 orphaned resource (1 ec2:volume)"));
  EXPECT_TRUE(
      n.recommendations[1].starts_with("Terminate or repurpose 2 idle resources (2 ec2:instance) wasting "
                                       "$50.00/mo."));
  EXPECT_EQ(n.recommendations[2], GOVERNANCE_ADVICE);
  EXPECT_EQ(n.pricing_caveat, ON_DEMAND_CAVEAT);
}

TEST(NarrativeGeneration, OneFindingKeepsThePluralsTheTextsPrescribe) {
  const ExecutiveNarrative n = generate_narrative(envelope({finding(Category::IDLE, 50.0)}));
  // The headline and the opening keep their plural whatever the count, while the category lines
  // below switch to "1 finding". Text that reads these sentences must not expect the two to agree.
  EXPECT_TRUE(n.headline.ends_with(" Identified Across 1 Findings"));
  EXPECT_THAT(n.opening, HasSubstr("identified 1 cloud waste findings across 1 categories in "));
  // One finding at exactly 50.00: no context line.
  EXPECT_EQ(n.category_breakdown,
            "  - Idle Resources [Workload Optimization — Utilization Management]: 1 finding ($50.00/mo)");
}

TEST(NarrativeGeneration, CategoryContextAndOrder) {
  // 50.01 for one finding, or two findings at zero waste, earn the context line.
  EXPECT_THAT(generate_narrative(envelope({finding(Category::IDLE, 50.01)})).category_breakdown,
              HasSubstr("\n    Idle resources are provisioned"));
  // An absent waste and a waste of 0.0 add up to $0.00, so it is the count of two that earns the
  // context line here, not the money.
  const auto two = generate_narrative(
      envelope({finding(Category::MODERNIZATION, std::nullopt), finding(Category::MODERNIZATION, 0.0)}));
  EXPECT_THAT(two.category_breakdown,
              HasSubstr("2 findings ($0.00/mo)\n    Modernization opportunities arise"));

  // Equal counts: order of first appearance, whatever the waste.
  const auto tied =
      generate_narrative(envelope({finding(Category::ORPHANED, 1.0), finding(Category::IDLE, 900.0),
                                   finding(Category::IDLE, 900.0), finding(Category::ORPHANED, 1.0)}));
  // Both categories have two findings, worth 2.00 and 1800.00 in total. The cheaper one leads
  // because it appears first, so waste plays no part in this order, unlike in the recommendations.
  EXPECT_TRUE(tied.category_breakdown.starts_with("  - Orphaned Resources"));
  EXPECT_THAT(tied.category_breakdown, HasSubstr("\n  - Idle Resources"));
}

TEST(NarrativeGeneration, TopFindingTiesGoToTheEarliest) {
  // The first finding is smaller, and the other two tie at 30.00. The earlier of the tied pair
  // wins, so a later finding has to exceed the current maximum to replace it.
  std::vector<Finding> tie = {finding(Category::IDLE, 5.0, "a", "AWS-A-001"),
                              finding(Category::IDLE, 30.0, "a", "AWS-B-001"),
                              finding(Category::ORPHANED, 30.0, "a", "AWS-C-001")};
  EXPECT_THAT(generate_narrative(envelope(tie)).top_finding, HasSubstr("idle resources issue (AWS-B-001)"));

  std::vector<Finding> none = {finding(Category::SCHEDULE_BLINDNESS, std::nullopt, "a", "AWS-EC2-003"),
                               finding(Category::IDLE, std::nullopt, "a", "AWS-EC2-001")};
  // An empty label removes the priority from the end of the sentence, which then stops after the
  // confidence. With a label it reads "HIGH, P1." as in the small scan above.
  none[0].priority_label = "";
  // When no finding has a waste, the first one is still named, with both amounts at $0.00. Only a
  // scan without findings gets the "No findings detected" text.
  EXPECT_EQ(generate_narrative(envelope(none)).top_finding,
            "The highest-impact finding is a schedule-blind resources issue (AWS-EC2-003), contributing "
            "$0.00/month "
            "($0.00/year) in estimated waste. Confidence: LOW.");
}

TEST(NarrativeGeneration, PrioritySentence) {
  // Makes one idle finding per label and returns just the opening, so each check below depends on
  // nothing but the labels.
  auto with_labels = [](std::vector<std::string> labels) {
    std::vector<Finding> fs;
    for (const auto& l : labels) {
      fs.push_back(finding(Category::IDLE, 1.0));
      fs.back().priority_label = l;
    }
    return generate_narrative(envelope(fs)).opening;
  };
  EXPECT_THAT(
      with_labels({"P2", "P2", "P2", "P4"}),
      HasSubstr("in recoverable spend. Of these, 3 high-priority (P2) require near-term action. The scan"));
  // P1 is named before P2 even though the P2 finding comes first in the scan.
  EXPECT_THAT(with_labels({"P2", "P1"}),
              HasSubstr(" Of these, 1 critical (P1) and 1 high-priority (P2) require"));
  // With neither P1 nor P2 the whole sentence is dropped, rather than printed with zero counts.
  EXPECT_THAT(with_labels({"P3", "P4"}), HasSubstr("in recoverable spend. The scan covered"));
}

TEST(NarrativeGeneration, SpendShareOneDecimal) {
  // A share of 0.0 is a known value and is stated. Only an absent share leaves the sentence out,
  // so the two must not be merged into one.
  EXPECT_THAT(generate_narrative(envelope({}, {}, 0.0)).opening,
              HasSubstr("spend. This represents approximately 0.0% of total cloud spend. The scan"));
  // 0.25 is exact in binary, so this is a true tie and goes to the even digit, giving 0.2 and not
  // 0.3.
  EXPECT_THAT(generate_narrative(envelope({}, {}, 0.25)).opening, HasSubstr("approximately 0.2% of total"));
}

TEST(NarrativeGeneration, PricingCaveatByCurCount) {
  // The first cur findings receive the given basis and the rest keep the default one, so the
  // caveat can depend only on how many of the total are priced from billed cost.
  auto caveat = [](int cur, int total, const std::string& basis = "cur-amortized") {
    std::vector<Finding> fs;
    for (int i = 0; i < total; ++i) {
      fs.push_back(finding(Category::IDLE, 1.0));
      if (i < cur) fs.back().pricing_basis = basis;
    }
    return generate_narrative(envelope(fs)).pricing_caveat;
  };
  // When every finding has billed cost there is nothing to qualify, and the caveat is empty.
  EXPECT_EQ(caveat(4, 4), "");
  EXPECT_EQ(
      caveat(3, 10),
      "Cost estimates for 7 of 10 findings use public on-demand pricing. The remaining 3 findings reflect "
      "actual amortized costs from your Cost and Usage Report. On-demand estimates do not reflect commitment "
      "discounts, negotiated rates, or Enterprise Discount Programs — actual savings may differ.");
  // The basis is matched exactly, including its case. None of the four findings counts as billed,
  // so the full on-demand caveat returns.
  EXPECT_EQ(caveat(4, 4, "CUR-AMORTIZED"), ON_DEMAND_CAVEAT);
}

// With a discount, the opening gives the figures after it and the caveat says which discount was
// applied instead of saying no negotiated rate is reflected; billed money is counted as it is.
TEST(NarrativeGeneration, DiscountIsStatedWithItsFigures) {
  auto discounted = [](int cur) {
    // The second finding, worth 50.00, is the one that can turn into billed cost. The basis has to
    // be set before the vector is moved into the fields.
    std::vector<Finding> fs = {finding(Category::IDLE, 100.0), finding(Category::IDLE, 50.0)};
    if (cur > 0) fs[1].pricing_basis = "cur-amortized";
    auto fields = ScanEnvelopeFields{.tenant_id = "acme",
                                     .provider = "aws",
                                     .regions = {"us-east-1"},
                                     .scan_profile = "default",
                                     .findings = std::move(fs)};
    // The factor is the part of the list price that remains: 0.875 means 12.5% off, and 150 *
    // 0.875 = 131.25 a month, or 1575 a year.
    fields.discount_factor = 0.875;
    return generate_narrative(ScanEnvelope(std::move(fields)));
  };
  const auto listed = discounted(0);
  EXPECT_THAT(listed.opening, HasSubstr("representing $150.00/month ($1,800.00/year) in recoverable spend. After "
                                        "the 12.5% discount off list prices, that is $131.25/month "
                                        "($1,575.00/year)."));
  EXPECT_THAT(listed.pricing_caveat, HasSubstr("less the 12.5% discount given for this scan"));
  EXPECT_THAT(listed.pricing_caveat, Not(HasSubstr("negotiated rates")));
  const auto with_cur = discounted(1);
  // Only the list-priced finding is reduced: 100 * 0.875 = 87.50, while the billed 50.00 is added
  // in full. Discounting it as well would reduce money that was already billed at its actual rate.
  EXPECT_THAT(with_cur.opening, HasSubstr("that is $137.50/month ($1,650.00/year)."));  // 87.5 + 50
  EXPECT_EQ(with_cur.pricing_caveat,
            "Cost estimates for 1 of 2 findings use public on-demand pricing less the 12.5% discount given for "
            "this scan. The remaining 1 findings reflect actual amortized costs from your Cost and Usage Report, "
            "counted as they are. On-demand estimates do not reflect commitment discounts — actual savings may "
            "differ.");
  // Without a discount factor the opening does not mention a discount at all.
  EXPECT_THAT(generate_narrative(envelope({finding(Category::IDLE, 1.0)})).opening, Not(HasSubstr("discount")));
}

TEST(NarrativeGeneration, AccountBreakdownFromTheSummaries) {
  // One account cannot be compared with another, so the breakdown needs at least two.
  const std::vector<Json> one = {{{"account_id", "111"}, {"finding_count", 2}, {"monthly_waste_usd", 5.0}}};
  EXPECT_FALSE(generate_narrative(envelope({}, one)).account_breakdown);

  const std::vector<Json> many = {
      {{"account_id", "111"}, {"account_name", "dev"}, {"finding_count", 1}, {"monthly_waste_usd", 5.0}},
      {{"account_id", "222"}, {"account_name", "prod"}, {"finding_count", 3}, {"monthly_waste_usd", 1234.5}},
      {{"account_id", "333"}, {"finding_count", 0}},
      // A summary whose pricing failed: null waste reads as 0.0, and ties keep their order.
      {{"account_id", "444"},
       {"account_name", "sandbox"},
       {"finding_count", 0},
       {"monthly_waste_usd", nullptr}},
  };
  // The envelope has no findings, so the counts and amounts come from the summaries alone.
  // Accounts are listed by waste, largest first; the missing waste of 333 and the null waste of
  // 444 both read as zero and keep their input order. A missing name leaves empty brackets.
  EXPECT_EQ(generate_narrative(envelope({}, many)).account_breakdown,
            "Findings span 4 AWS accounts:\n"
            "  - Account 222 (prod): 3 findings ($1,234.50/mo)\n"
            "  - Account 111 (dev): 1 finding ($5.00/mo)\n"
            "  - Account 333 (): 0 findings ($0.00/mo)\n"
            "  - Account 444 (sandbox): 0 findings ($0.00/mo)");

  // A summary without an id or a finding count is passed over, as the report's account table passes it
  // over; the others still make the breakdown.
  std::vector<Json> partial = many;
  partial[2].erase("finding_count");
  partial[3].erase("account_id");
  EXPECT_EQ(generate_narrative(envelope({}, partial)).account_breakdown,
            "Findings span 2 AWS accounts:\n"
            "  - Account 222 (prod): 3 findings ($1,234.50/mo)\n"
            "  - Account 111 (dev): 1 finding ($5.00/mo)");
  partial.erase(partial.begin());
  // Three summaries are still in the list, but two of them are passed over. The rule of at least
  // two accounts is applied to the usable ones, so nothing is left to compare.
  EXPECT_FALSE(generate_narrative(envelope({}, partial)).account_breakdown);  // one account left

  std::vector<Json> broken = many;
  broken[0]["monthly_waste_usd"] = "lots";
  // A waste that is present but not a number stops the whole narrative with an exception. It is
  // neither read as zero like null nor passed over like a summary without an id.
  EXPECT_THROW(generate_narrative(envelope({}, broken)), std::invalid_argument);
}

TEST(NarrativeGeneration, OwnershipDriftAndConcentrationReachTheAssessment) {
  // Wastes 100, 50, 25, 25: the top three carry 0.875 of the waste (88%, half to even), which scores 0.
  std::vector<Finding> fs = {finding(Category::IDLE, 25.0), finding(Category::IDLE, 100.0),
                             finding(Category::IDLE, 50.0), finding(Category::IDLE, 25.0)};
  for (auto& f : fs) f.ownership_signal = OwnershipSignal::OWNED;  // owned 100% -> 2
  fs[0].drift_status = "RECURRING";
  fs[1].drift_status = "RECURRING";  // 2 of 2 recurring -> 0
  // Scores: 0 (88%), 2, 2, 2, 2 (owned), 0 (drift) = 8 of 6: Walk.
  const ExecutiveNarrative n = generate_narrative(envelope(fs));
  // The two zeros lead in measuring order, concentration before drift. The third place goes to the
  // earliest of the signals tied at 2, the orphaned share. The average of 8/6, about 1.33, is
  // within the Walk range. Findings without a drift status stay out of the drift share, hence 2 of
  // 2.
  EXPECT_TRUE(n.maturity_assessment.starts_with(
      WALK_OPENING +
      "top 3 findings account for 88% of total waste; 100% of drift findings are recurring; "
      "orphaned resources are 0% of findings."))
      << n.maturity_assessment;

  // Two findings: the share is 1.0. All wastes absent: 0.0 (scores 2).
  EXPECT_THAT(generate_narrative(envelope({finding(Category::IDLE, 10.0), finding(Category::IDLE, 30.0)}))
                  .maturity_assessment,
              HasSubstr("top 3 findings account for 100% of total waste"));
  // The total waste is zero here, so the share is given as 0% and is not computed by a division by
  // that total.
  EXPECT_THAT(generate_narrative(envelope({finding(Category::IDLE, std::nullopt)})).maturity_assessment,
              HasSubstr("top 3 findings account for 0% of total waste"));
}

// A partial scan says what failed in its opening and its caveat and claims no maturity level; every
// other section is the complete scan's, and the complete scan keeps the texts above.
TEST(NarrativePartialScan, SaysWhatFailedAndClaimsNoLevel) {
  const Json rds_rule = {{"rule_id", "AWS-RDS-003"}, {"region", "us-east-1"}, {"error", "boom"}};
  const Json ri_lookup = {{"rule_id", "AWS-RI-002"},      {"account_id", "111122223333"},
                          {"region", "us-east-1"},        {"operation", "ec2:DescribeReservedInstances"},
                          {"error_code", "AccessDenied"}, {"unjudged", nullptr}};
  // This look-up names neither a region nor an account and still counts as a failure, since only a
  // match with an unscanned region takes a record out of the count.
  const Json metric_lookup = {{"rule_id", "AWS-EC2-002"},
                              {"operation", "cloudwatch:GetMetricStatistics AWS/EC2/CPUUtilization"},
                              {"error_code", "Throttling"},
                              {"unjudged", 3}};
  const Json account = {{"account_id", "222233334444"}, {"account_name", "dev"}, {"error", "denied"}};
  // A region that answered nothing: the runs and look-ups that failed there are its failure, not more.
  const Json region = {{"region", "eu-west-1"}, {"account_id", ""}, {"reason", "no answer from its endpoints (x)"}};
  const Json eu_rule = {{"rule_id", "AWS-EC2-001"}, {"region", "eu-west-1"}, {"error", "cut"}};
  const Json eu_lookup = {{"rule_id", "AWS-RI-002"},      {"account_id", "111122223333"},
                          {"region", "eu-west-1"},        {"operation", "ec2:DescribeReservedInstances"},
                          {"error_code", "TransportError"}, {"unjudged", nullptr}};
  const Json import = {{"source", "compute-optimizer"}, {"region", "us-east-1"}, {"error", "denied"}};
  const std::string tail = ". Its findings and totals leave out what those checks would have found.";
  // Imports and regions come last and have defaults, so rows without such failures can leave them
  // out.
  struct Case {
    const char* name;
    std::vector<Finding> findings;
    std::vector<Json> rules, lookups, accounts;
    std::string sentence;
    std::vector<Json> imports = {}, regions = {};
  };
  // The sentence joins failed runs and look-ups into one clause and gives accounts, regions and
  // imports clauses of their own; a kind without failures is not mentioned. In the row with the
  // unscanned region, both runs and the look-up in eu-west-1 are absorbed by it, so only the
  // us-east-1 run is counted and no look-up appears.
  const std::vector<Case> cases = {
      {"rule run and look-ups",
       {finding(Category::ORPHANED, 100.0), finding(Category::ORPHANED, 1.0)},
       {rds_rule},
       {ri_lookup, metric_lookup},
       {},
       "This scan is partial: 1 rule run and 2 look-ups failed" + tail},
      {"look-up only, no findings",
       {},
       {},
       {ri_lookup},
       {},
       "This scan is partial: 1 look-up failed" + tail},
      {"accounts only",
       {finding(Category::IDLE, 5.0)},
       {},
       {},
       {account, account},
       "This scan is partial: 2 accounts could not be scanned" + tail},
      {"everything",
       {finding(Category::IDLE, 5.0)},
       {rds_rule, rds_rule},
       {metric_lookup},
       {account},
       "This scan is partial: 2 rule runs and 1 look-up failed, and 1 account could not be "
       "scanned" +
           tail},
      {"an unreadable region and an import",
       {finding(Category::IDLE, 5.0)},
       {eu_rule, eu_rule, rds_rule},
       {eu_lookup},
       {},
       "This scan is partial: 1 region was not scanned (eu-west-1), 1 rule run failed, and 1 import "
       "failed (compute-optimizer)" +
           tail,
       {import},
       {region}},
      {"import only",
       {finding(Category::IDLE, 5.0)},
       {},
       {},
       {},
       "This scan is partial: 1 import failed (compute-optimizer)" + tail,
       {import}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same findings without failures give the reference. Each section is checked against it,
    // so the expected texts need not be written out again for every row.
    const ExecutiveNarrative complete = generate_narrative(envelope(c.findings));
    // The fields are taken from a built envelope, filled with the failures and then built into a
    // new ScanEnvelope, so both narratives start from the same scan.
    ScanEnvelopeFields fields = envelope(c.findings);
    fields.failed_rules = c.rules;
    fields.failed_lookups = c.lookups;
    fields.failed_accounts = c.accounts;
    fields.failed_imports = c.imports;
    fields.unscanned_regions = c.regions;
    const ExecutiveNarrative partial = generate_narrative(ScanEnvelope(fields));

    // The sentence closes the opening but comes first in the caveat, each time separated by one
    // space. The same sentence is also passed on to the maturity text, so the three sections
    // cannot disagree about what failed.
    EXPECT_EQ(partial.opening, complete.opening + " " + c.sentence);
    EXPECT_EQ(partial.pricing_caveat, c.sentence + " " + complete.pricing_caveat);
    EXPECT_EQ(partial.maturity_assessment, partial_scan_assessment(c.sentence));
    EXPECT_TRUE(
        partial.maturity_assessment.starts_with("Maturity Level: Not assessed (the scan is partial)"));
    // "Run (" is searched with its bracket, the form in which the level is written in its opening.
    // The search is case-sensitive, so the words "rule run" in the sentence do not match.
    for (const char* claim : {"Crawl", "Walk", "Run (", "strong governance", "mature"})
      EXPECT_THAT(partial.maturity_assessment, Not(HasSubstr(claim)));
    // Both pieces of advice belong to a maturity level. As a partial scan has none, neither may
    // appear, while the category entries stay.
    for (const auto& r : partial.recommendations) {
      EXPECT_NE(r, GOVERNANCE_ADVICE);
      EXPECT_NE(r, PROCESS_ADVICE);
    }
    EXPECT_EQ(partial.headline, complete.headline);
    EXPECT_EQ(partial.category_breakdown, complete.category_breakdown);
    EXPECT_EQ(partial.top_finding, complete.top_finding);
    EXPECT_EQ(partial.account_breakdown, complete.account_breakdown);
  }
  // The complete scans keep their levels (Walk: concentration 0, orphaned share 0, P1 share 2, breadth
  // 2; Crawl with its governance advice below) and the caveat as it was.
  const ExecutiveNarrative walk =
      generate_narrative(envelope({finding(Category::ORPHANED, 100.0), finding(Category::ORPHANED, 1.0)}));
  EXPECT_TRUE(walk.maturity_assessment.starts_with(WALK_OPENING)) << walk.maturity_assessment;
  EXPECT_EQ(walk.pricing_caveat, ON_DEMAND_CAVEAT);
  std::vector<Finding> p1 = {finding(Category::ORPHANED, 100.0), finding(Category::IDLE, 1.0)};
  // With P1 on one of two findings the scores are 0 for concentration, 0 for orphaned at 50%, 0
  // for P1 at 50% and 2 for two categories: 2/4 = 0.5, which is Crawl.
  p1[0].priority_label = "P1";
  ScanEnvelopeFields crawl_fields = envelope(p1);
  const ExecutiveNarrative crawl = generate_narrative(ScanEnvelope(crawl_fields));
  EXPECT_TRUE(crawl.maturity_assessment.starts_with(CRAWL_OPENING)) << crawl.maturity_assessment;
  EXPECT_EQ(crawl.recommendations.back(), GOVERNANCE_ADVICE);
  // One failed look-up is the only difference from the Crawl scan above, so the missing governance
  // advice can be traced to it alone.
  crawl_fields.failed_lookups = {ri_lookup};
  const ExecutiveNarrative crawl_partial = generate_narrative(ScanEnvelope(crawl_fields));
  // The advice was just confirmed as the last element, so dropping the last one gives exactly the
  // category entries, in the same order.
  EXPECT_EQ(crawl_partial.recommendations,
            std::vector<std::string>(crawl.recommendations.begin(), crawl.recommendations.end() - 1));
}

TEST(NarrativeGeneration, ReadsOnlyAndIsDeterministic) {
  const ScanEnvelope env = envelope({finding(Category::IDLE, 10.0), finding(Category::ORPHANED, 3.0)});
  // A copy taken before the calls lets the last check compare the findings by value after two runs
  // over the same envelope.
  const std::vector<Finding> before = env.findings;
  EXPECT_EQ(generate_narrative(env), generate_narrative(env));
  EXPECT_EQ(env.findings, before);
}

}  // namespace
