#include "drossmark/core/confidence.hpp"

namespace drossmark::core::confidence {

schemas::Confidence ConfidenceEngine::evaluate(const std::vector<ConfidenceSignal>& signals) const {
  double total_weight = 0.0;
  double weighted = 0.0;
  for (const auto& s : signals) {
    total_weight += s.weight;
    weighted += s.weight * s.score;
  }
  if (!(total_weight > 0.0)) return schemas::Confidence::LOW;
  double mean = weighted / total_weight;
  if (mean >= HIGH_THRESHOLD) return schemas::Confidence::HIGH;
  if (mean >= MEDIUM_THRESHOLD) return schemas::Confidence::MEDIUM;
  return schemas::Confidence::LOW;
}

}  // namespace drossmark::core::confidence
