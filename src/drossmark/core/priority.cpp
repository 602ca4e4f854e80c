/*
 * Turns a finding into a weighted number and a label. score() reads the finding, gets one
 * sub-score from each static function, adds them, clamps the sum and compares it with the
 * thresholds; score_batch() runs that over a list and writes the results into the findings.
 * Missing or unreadable inputs get a fallback value instead of an error, so a sparse finding still
 * ranks. Findings do not influence one another: no state is carried from one to the next.
 */
#include "drossmark/core/priority.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "drossmark/util/numbers.hpp"

namespace drossmark::core::priority {
namespace {
// A decimal number written as text, as the float() of the reference reads it: surrounding white space
// allowed, digits with optional point and exponent, or inf/infinity/nan. Hex forms are refused.
std::optional<double> number_from_text(const std::string& text) {
  std::size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  if (b == e) return std::nullopt;
  std::string body = text.substr(b, e - b);
  // strtod would read "0x1F" as 31. Plain decimals, inf and nan contain neither x nor p, so this
  // test costs no accepted spelling.
  for (char c : body)
    if (c == 'x' || c == 'X' || c == 'p' || c == 'P') return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(body.c_str(), &end);
  // strtod stops at the first character it cannot use, so "45 days" ends after 45 and is refused
  // here instead of counting as 45.
  if (end != body.c_str() + body.size()) return std::nullopt;
  return v;
}

std::optional<double> age_number(const Json& v) {
  std::optional<double> d;
  if (v.is_boolean()) return std::nullopt;  // checked first: a flag is not a day count
  if (v.is_number())
    d = v.get<double>();
  else if (v.is_string())
    d = number_from_text(v.get<std::string>());
  // A NaN would fail the q < 1.0 test in age_score and come out as the full 1.0.
  if (d && std::isnan(*d)) return std::nullopt;
  return d;
}
}  // namespace

std::string to_text(PriorityLabel label) {
  switch (label) {
    case PriorityLabel::P1:
      return "P1";
    case PriorityLabel::P2:
      return "P2";
    case PriorityLabel::P3:
      return "P3";
    case PriorityLabel::P4:
      return "P4";
  }
  return "P4";
}

const std::vector<std::string> PriorityEngine::AGE_KEYS = {"days_unattached", "days_stopped",
                                                           "days_since_last_event", "age_days"};

double PriorityEngine::waste_score(const std::optional<double>& monthly_waste) {
  // NaN fails both comparisons below and would otherwise score 1.0, as if the waste were huge.
  if (!monthly_waste || std::isnan(*monthly_waste)) return 0.3;
  if (*monthly_waste <= 0) return 0.0;
  const double q = *monthly_waste / 500.0;
  return q < 1.0 ? q : 1.0;
}

double PriorityEngine::confidence_score(std::string_view confidence) {
  if (confidence == "HIGH") return 1.0;
  if (confidence == "MEDIUM") return 0.6;
  if (confidence == "LOW") return 0.2;
  return 0.2;
}
// Goes through the text so that both overloads share one table; a word spelled differently from
// that table scores 0.2.
double PriorityEngine::confidence_score(Confidence confidence) {
  return confidence_score(schemas::to_text(confidence));
}

double PriorityEngine::blast_score(std::string_view impact_reach) {
  if (impact_reach == "LOW") return 1.0;
  if (impact_reach == "MEDIUM") return 0.6;
  if (impact_reach == "HIGH") return 0.3;
  if (impact_reach == "CRITICAL") return 0.1;
  return 0.5;
}
double PriorityEngine::blast_score(BlastRadiusLevel impact_reach) {
  return blast_score(schemas::to_text(impact_reach));
}

double PriorityEngine::age_score(const Finding& finding) {
  const Json& evidence = finding.evidence;
  if (!evidence.is_object()) return 0.5;
  for (const auto& key : AGE_KEYS) {
    auto it = evidence.find(key);
    if (it == evidence.end() || it->is_null()) continue;
    // An unusable value does not end the search: {"days_unattached": "n/a", "days_stopped": 45}
    // moves on to the second key and gives 45/90 = 0.5.
    if (auto d = age_number(*it)) {
      const double q = *d / 90.0;
      return q < 1.0 ? q : 1.0;
    }
  }
  return 0.5;
}

double PriorityEngine::effort_score(const Finding& finding) {
  if (!finding.remediation) return 0.5;
  const int m = finding.remediation->estimated_effort_minutes;
  if (m <= 5) return 1.0;
  if (m >= 30) return 0.2;
  // Falls from 1.0 at 5 minutes to 0.2 at 30 without a jump: 15 minutes give 1.0 - (10/25.0) * 0.8
  // = 0.68.
  return 1.0 - ((m - 5) / 25.0) * 0.8;
}

std::pair<double, PriorityLabel> PriorityEngine::score(const Finding& finding) const {
  const double waste = waste_score(finding.estimated_monthly_waste_usd);
  const double confidence = confidence_score(finding.confidence);
  const double blast = blast_score(finding.impact_reach);
  const double age = age_score(finding);
  const double effort = effort_score(finding);

  // Left to right, each product rounded before the sum (the build forbids fused multiply-add): the
  // worked $250 / HIGH / LOW / 90 days / 5 minutes case must land just below 0.80.
  double raw = WASTE_WEIGHT * waste;
  raw = raw + CONFIDENCE_WEIGHT * confidence;
  raw = raw + BLAST_WEIGHT * blast;
  raw = raw + AGE_WEIGHT * age;
  raw = raw + EFFORT_WEIGHT * effort;

  // Sub-scores are at most 1 and the weights add up to 1, so the upper cut trims only rounding.
  // The lower one matters for negative ages: -900 days give -10, which takes 1.0 off the sum.
  double s = raw < 1.0 ? raw : 1.0;
  s = s > 0.0 ? s : 0.0;

  PriorityLabel label = PriorityLabel::P4;
  if (s >= P1_THRESHOLD)
    label = PriorityLabel::P1;
  else if (s >= P2_THRESHOLD)
    label = PriorityLabel::P2;
  else if (s >= P3_THRESHOLD)
    label = PriorityLabel::P3;
  return {s, label};
}

std::vector<Finding>& PriorityEngine::score_batch(std::vector<Finding>& findings) const {
  for (auto& f : findings) {
    // score() reads none of the fields written below, so scoring the same list again gives the
    // same result.
    auto [s, label] = score(f);
    f.priority_score = round_half_even(s, 4);
    f.priority_label = to_text(label);
  }
  return findings;
}

}  // namespace drossmark::core::priority
