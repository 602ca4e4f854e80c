#pragma once
// Ranks findings for triage: five sub-scores (money, confidence, impact reach, age, effort) weighted
// into one score in [0, 1] and a label "P1" (act first) to "P4".
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drossmark/core/schemas.hpp"

namespace drossmark::core::priority {
using schemas::BlastRadiusLevel;
using schemas::Confidence;
using schemas::Finding;

enum class PriorityLabel { P1, P2, P3, P4 };
std::string to_text(PriorityLabel label);  // "P1" ... "P4"

class PriorityEngine {
 public:
  static constexpr double WASTE_WEIGHT = 0.40;
  static constexpr double CONFIDENCE_WEIGHT = 0.25;
  static constexpr double BLAST_WEIGHT = 0.15;
  static constexpr double AGE_WEIGHT = 0.10;
  static constexpr double EFFORT_WEIGHT = 0.10;
  static constexpr double P1_THRESHOLD = 0.80;
  static constexpr double P2_THRESHOLD = 0.60;
  static constexpr double P3_THRESHOLD = 0.35;

  // Evidence keys read for the age, first usable one wins.
  static const std::vector<std::string>
      AGE_KEYS;  // days_unattached, days_stopped, days_since_last_event, age_days

  // The unrounded clamped score and its label. Writes nothing.
  std::pair<double, PriorityLabel> score(const Finding& finding) const;

  // Scores every finding in list order and writes priority_score (rounded to 4 decimals, ties to even)
  // and priority_label (the label of the unrounded score: a score just below 0.80 is "P2" even though
  // it is stored as 0.8). Returns the same list, changed in place.
  std::vector<Finding>& score_batch(std::vector<Finding>& findings) const;

  // Sub-scores.
  // Absent (or NaN, which is no amount either): 0.3, so an unpriced finding is not buried; <= 0: 0.0;
  // else monthly/500 capped at 1.0.
  static double waste_score(const std::optional<double>& monthly_waste);
  // "HIGH" 1.0, "MEDIUM" 0.6, anything else (also "LOW" and lower-case words) 0.2.
  static double confidence_score(std::string_view confidence);
  static double confidence_score(Confidence confidence);
  // Smaller reach scores higher: "LOW" 1.0, "MEDIUM" 0.6, "HIGH" 0.3, "CRITICAL" 0.1, anything else 0.5.
  static double blast_score(std::string_view impact_reach);
  static double blast_score(BlastRadiusLevel impact_reach);
  // First of AGE_KEYS holding a usable number D: D/90 capped at 1.0 (no lower bound); none: 0.5.
  // Usable: a JSON number, or text that reads wholly as a decimal number (surrounding white space
  // ignored, "45" and " 4.5e1 " alike). Booleans, null, NaN (as a number or as text like "nan"), other
  // text and other types are no number and the next key is tried. An infinite number counts (1.0).
  static double age_score(const Finding& finding);
  // No remediation: 0.5; effort <= 5 min: 1.0; >= 30 min: 0.2; a straight line in between.
  static double effort_score(const Finding& finding);
};

}  // namespace drossmark::core::priority
