#pragma once
// Turns weighted evidence signals into a finding's confidence.
#include <string>
#include <vector>

#include "drossmark/core/schemas.hpp"
#include "drossmark/util/json.hpp"

namespace drossmark::core::confidence {

// One weighted piece of evidence: the observed value (a bool or a number), its share of the
// confidence (weight, 0 to 1) and how strongly it supports the finding (score, 0 to 1).
struct ConfidenceSignal {
  std::string name;
  Json value;
  double weight = 0.0;
  double score = 0.0;
};

// Deterministic weighted rule. With W the sum of the weights and S the weighted mean score
// sum(weight * score) / W (summed in signal order):
//   W <= 0 (no signals, or only weightless ones)  -> LOW
//   S >= 0.75                                     -> HIGH
//   S >= 0.5                                      -> MEDIUM
//   otherwise (also when S is not a number)       -> LOW
class ConfidenceEngine {
 public:
  static constexpr double HIGH_THRESHOLD = 0.75;
  static constexpr double MEDIUM_THRESHOLD = 0.5;

  schemas::Confidence evaluate(const std::vector<ConfidenceSignal>& signals) const;
};

}  // namespace drossmark::core::confidence
