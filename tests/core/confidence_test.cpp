#include "drossmark/core/confidence.hpp"

#include <gtest/gtest.h>

namespace c = drossmark::core::confidence;
using drossmark::core::schemas::Confidence;

TEST(ConfidenceEngine, WeightedMeanCutOffs) {
  struct Case {
    std::vector<c::ConfidenceSignal> signals;
    Confidence want;
  };
  const Case cases[] = {
      {{}, Confidence::LOW},
      {{{"idle", true, 0.0, 1.0}}, Confidence::LOW},  // weightless evidence says nothing
      {{{"cpu", 0.5, 1.0, 1.0}}, Confidence::HIGH},
      {{{"a", true, 0.5, 1.0}, {"b", false, 0.5, 0.5}}, Confidence::HIGH},    // exactly 0.75
      {{{"a", true, 0.5, 1.0}, {"b", false, 0.5, 0.0}}, Confidence::MEDIUM},  // exactly 0.5
      {{{"a", true, 0.3, 1.0}, {"b", 3, 0.7, 0.2}}, Confidence::LOW},         // 0.44
      {{{"a", true, 0.6, 0.7}, {"b", 14, 0.4, 0.6}}, Confidence::MEDIUM},     // 0.66
      {{{.name = "a", .value = 1, .weight = 2.0, .score = 0.8}}, Confidence::HIGH},  // weights need not sum to 1
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(c::ConfidenceEngine{}.evaluate(cases[i].signals), cases[i].want) << "case " << i;
}
