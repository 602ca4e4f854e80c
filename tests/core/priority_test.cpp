/*
 * Checks how waste, confidence, reach, age and effort combine into one score and a label from P1
 * to P4. The finding() helper builds records that differ only in those scored inputs. The worked
 * cases run them through score(), which returns the raw sum with its label, and through
 * score_batch(), which writes the rounded, clamped score and the label into the records. The
 * expected totals fit weights of 0.40 for waste, 0.25 for confidence, 0.15 for reach, 0.10 for age
 * and 0.10 for effort. The other tests take the sub-scores apart, so a wrong total can be traced
 * to one term.
 */
#include "drossmark/core/priority.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace drossmark::core::priority {
namespace {
using schemas::Remediation;

Finding finding(std::optional<double> waste, Confidence c, BlastRadiusLevel reach,
                Json evidence = Json::object(), std::optional<int> effort = std::nullopt) {
  Finding f{.tenant_id = "t",
            .account_id = "1",
            .region = "r",
            .resource_id = "x",
            .resource_type = "a:b",
            .rule_id = "AWS-X-001",
            .confidence = c,
            .evidence = std::move(evidence),
            .impact_reach = reach,
            .estimated_monthly_waste_usd = waste};
  // Without an effort the finding has no remediation at all, which scores differently from a quick
  // one: effort_score gives 0.5 for none and 1.0 for 3 minutes.
  if (effort) f.remediation = Remediation{.estimated_effort_minutes = *effort};
  return f;
}

TEST(PriorityEngine, WorkedCases) {
  struct Case {
    const char* name;
    Finding f;
    double stored;
    const char* label;
  };
  // The first row adds 0.4*0.3 + 0.25*0.2 + 0.15*0.3 + 0.1*0.5 + 0.1*0.5 = 0.315, and the second
  // 0.2 + 0.25 + 0.15 + 0.05 + 0.068 = 0.718. In the last row an age of -9000 days scores -100 and
  // so takes 10 off the sum, which the stored score clamps to 0.
  std::vector<Case> cases = {
      {"no estimate, LOW, HIGH, no age, no remediation",
       finding(std::nullopt, Confidence::LOW, BlastRadiusLevel::HIGH), 0.315, "P4"},
      {"$250, HIGH, LOW, 45 days stopped, 15 minutes",
       finding(250.0, Confidence::HIGH, BlastRadiusLevel::LOW, {{"days_stopped", 45}}, 15), 0.718, "P2"},
      {"$500, HIGH, LOW, 90 days, 5 minutes",
       finding(500.0, Confidence::HIGH, BlastRadiusLevel::LOW, {{"age_days", 90}}, 5), 1.0, "P1"},
      {"$1000, HIGH, LOW, 200 days, 1 minute",
       finding(1000.0, Confidence::HIGH, BlastRadiusLevel::LOW, {{"age_days", 200.5}}, 1), 1.0, "P1"},
      // The double sum lies just below 0.80: stored as 0.8, labelled P2.
      {"$250, HIGH, LOW, 90 days, 5 minutes",
       finding(250.0, Confidence::HIGH, BlastRadiusLevel::LOW, {{"days_unattached", 90}}, 5), 0.8, "P2"},
      {"$250, HIGH, LOW, 120 days as text, 3 minutes",
       finding(250.0, Confidence::HIGH, BlastRadiusLevel::LOW, {{"days_stopped", "120"}}, 3), 0.8, "P2"},
      {"negative age pulls the sum below zero",
       finding(0.0, Confidence::LOW, BlastRadiusLevel::HIGH, {{"age_days", -9000}}, 45), 0.0, "P4"},
  };
  PriorityEngine engine;
  for (auto& c : cases) {
    auto [score, label] = engine.score(c.f);
    EXPECT_EQ(to_text(label), c.label) << c.name << " score " << score;
    // The batch gets a copy, and its label must match the one from score() even where rounding
    // moves the stored number onto a threshold.
    std::vector<Finding> one{c.f};
    engine.score_batch(one);
    EXPECT_EQ(one[0].priority_score, c.stored) << c.name;
    EXPECT_EQ(one[0].priority_label, c.label) << c.name;
  }
  auto [s, l] =
      engine.score(finding(250.0, Confidence::HIGH, BlastRadiusLevel::LOW, {{"days_unattached", 90}}, 5));
  // The returned score is not rounded, so a label cannot be worked out again from the stored 0.8:
  // that would land on the P1 side of the limit.
  EXPECT_LT(s, 0.8);
  EXPECT_GT(s, 0.7999999);
}

TEST(PriorityEngine, ScoreExactlyAtAThresholdTakesTheHigherLabel) {
  PriorityEngine engine;
  // 0.12 + 0.05 + 0.15 + 0.01 + 0.02 sums to exactly 0.35 in doubles.
  auto [s3, l3] =
      engine.score(finding(std::nullopt, Confidence::LOW, BlastRadiusLevel::LOW, {{"age_days", 9}}, 30));
  // Exact equality is meant here. Adding the terms in another order could move the sum by one last
  // bit and drop the finding to the lower label.
  EXPECT_EQ(s3, 0.35);
  EXPECT_EQ(l3, PriorityLabel::P3);
  // 0 + 0.25 + 0.15 + 0.1 + 0.1 sums to exactly 0.6.
  auto [s2, l2] = engine.score(finding(0.0, Confidence::HIGH, BlastRadiusLevel::LOW, {{"age_days", 90}}, 5));
  EXPECT_EQ(s2, 0.6);
  EXPECT_EQ(l2, PriorityLabel::P2);
}

TEST(PriorityEngine, SubScores) {
  // An unknown waste scores 0.3, above a known zero. Known amounts are divided by 500 and held
  // between 0 and 1, so 50 gives 0.1 and 1000 still gives 1.0.
  EXPECT_EQ(PriorityEngine::waste_score(std::nullopt), 0.3);
  EXPECT_EQ(PriorityEngine::waste_score(0.0), 0.0);
  EXPECT_EQ(PriorityEngine::waste_score(-5.0), 0.0);
  EXPECT_EQ(PriorityEngine::waste_score(50.0), 0.1);
  EXPECT_EQ(PriorityEngine::waste_score(500.0), 1.0);
  EXPECT_EQ(PriorityEngine::waste_score(1000.0), 1.0);
  // NaN compares false with everything, so it has to be caught as "no estimate" before any cap is
  // applied.
  EXPECT_EQ(PriorityEngine::waste_score(std::numeric_limits<double>::quiet_NaN()), 0.3);

  EXPECT_EQ(PriorityEngine::confidence_score("HIGH"), 1.0);
  EXPECT_EQ(PriorityEngine::confidence_score("MEDIUM"), 0.6);
  EXPECT_EQ(PriorityEngine::confidence_score("LOW"), 0.2);
  // Texts are matched with their case. An unmatched confidence falls to the LOW value, 0.2, while
  // an unmatched reach gets the middle value 0.5.
  EXPECT_EQ(PriorityEngine::confidence_score("high"), 0.2);
  EXPECT_EQ(PriorityEngine::confidence_score(Confidence::HIGH), 1.0);
  // Reach counts in reverse: the wider it is, the lower the score. The text form also knows
  // CRITICAL.
  EXPECT_EQ(PriorityEngine::blast_score("CRITICAL"), 0.1);
  EXPECT_EQ(PriorityEngine::blast_score("HIGH"), 0.3);
  EXPECT_EQ(PriorityEngine::blast_score("MEDIUM"), 0.6);
  EXPECT_EQ(PriorityEngine::blast_score("LOW"), 1.0);
  EXPECT_EQ(PriorityEngine::blast_score("low"), 0.5);
  EXPECT_EQ(PriorityEngine::blast_score(BlastRadiusLevel::MEDIUM), 0.6);

  struct Effort {
    std::optional<int> minutes;
    double score;
  };
  // The score is 1.0 up to 5 minutes, then falls in a straight line to 0.2 at 30 and stays there:
  // 15 minutes gives 1 - 0.8 * 10/25 = 0.68.
  for (auto [m, expected] : {Effort{std::nullopt, 0.5}, Effort{3, 1.0}, Effort{5, 1.0}, Effort{15, 0.68},
                             Effort{20, 0.52}, Effort{30, 0.2}, Effort{45, 0.2}}) {
    EXPECT_DOUBLE_EQ(
        PriorityEngine::effort_score(finding(1.0, Confidence::LOW, BlastRadiusLevel::LOW, {}, m)), expected)
        << m.value_or(-1);
  }
}

TEST(PriorityEngine, AgeIsReadLeniently) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Json evidence;
    double score;
  };
  // The keys are tried in a fixed order and the first usable number is divided by 90 and capped at
  // 1. An unusable value passes the turn to the next key; with none left the score is 0.5.
  const Case cases[] = {
      {"none of the keys", {{"other", 5}}, 0.5},
      {"null first key skipped", {{"days_unattached", nullptr}, {"days_stopped", 30}}, 30.0 / 90},
      {"text that is no number skipped", {{"days_unattached", "soon"}, {"age_days", 180}}, 1.0},
      {"numeric text", {{"days_stopped", "45"}}, 0.5},
      {"numeric text with blanks and exponent", {{"days_stopped", " 4.5e1\n"}}, 0.5},
      {"boolean is no number", {{"days_unattached", true}, {"age_days", 9}}, 0.1},
      {"NaN number is no number", {{"days_unattached", nan}, {"age_days", 9}}, 0.1},
      {"nan text is no number", {{"days_unattached", "nan"}}, 0.5},
      {"hex text is no number", {{"days_unattached", "0x10"}}, 0.5},
      {"empty text is no number", {{"days_unattached", ""}}, 0.5},
      {"list is no number", {{"days_unattached", Json::array({1})}, {"days_since_last_event", 45.0}}, 0.5},
      {"key order, not map order", {{"age_days", 90}, {"days_since_last_event", 9}}, 0.1},
      {"negative age has no lower bound", {{"age_days", -45}}, -0.5},
      {"infinite age caps at 1", {{"age_days", "inf"}}, 1.0},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(
        PriorityEngine::age_score(finding(1.0, Confidence::LOW, BlastRadiusLevel::LOW, c.evidence)), c.score)
        << c.name;
}

TEST(PriorityEngine, ScoreBatchWritesInPlaceAndReturnsTheSameList) {
  PriorityEngine engine;
  std::vector<Finding> none;
  EXPECT_EQ(&engine.score_batch(none), &none);
  EXPECT_TRUE(none.empty());

  std::vector<Finding> list{
      finding(250.0, Confidence::HIGH, BlastRadiusLevel::LOW, {{"days_stopped", 45}}, 15),
      finding(std::nullopt, Confidence::LOW, BlastRadiusLevel::HIGH)};
  // The id is kept to show that scoring updates the record and does not build a new one.
  const std::string first_id = list[0].finding_id;
  auto& out = engine.score_batch(list);
  EXPECT_EQ(&out, &list);
  EXPECT_EQ(list[0].finding_id, first_id);
  EXPECT_EQ(list[0].priority_label, "P2");
  EXPECT_EQ(list[1].priority_label, "P4");
  EXPECT_EQ(list[1].priority_score, 0.315);
}

}  // namespace
}  // namespace drossmark::core::priority
