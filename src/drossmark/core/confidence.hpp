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

// Each rule documents what its levels mean ("HIGH: stopped > 14 days AND untagged owner",
// "HIGH: < 1MB outbound AND 0 active connections", ...). No single formula over weights and
// scores honours those meanings: the rules grade their scores in different ways (some reach
// 1.0 only at the HIGH mark, some measure the distance below the detection threshold, so any
// positive score already meets the HIGH condition), and a set of scores that means HIGH for
// one rule means MEDIUM for another. So the engine recognises each rule's signal set by its
// signal names and applies that rule's band (the table in confidence.cpp), and grades any
// other set by the general rule:
//   total weight not above 0 (no signals, only weightless ones) or not a number -> LOW
//   weighted mean >= 0.75 and every signal of weight above 0.2 scores in full -> HIGH
//   weighted mean >= 0.5                                                      -> MEDIUM
//   otherwise                                                                 -> LOW
// Signals of weight 0.2 or less corroborate (ownership, observation length) but never stand
// between a finding and HIGH on their own.
class ConfidenceEngine {
 public:
  static constexpr double HIGH_THRESHOLD = 0.75;
  static constexpr double MEDIUM_THRESHOLD = 0.5;
  static constexpr double CORROBORATING_WEIGHT = 0.2;

  schemas::Confidence evaluate(const std::vector<ConfidenceSignal>& signals) const;

  // The general rule alone, whatever the signal names.
  static schemas::Confidence general_rule(const std::vector<ConfidenceSignal>& signals);
};

}  // namespace drossmark::core::confidence
