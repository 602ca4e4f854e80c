/*
 * Pins the order in which dependencies set the blast radius: a reference from other groups or
 * resources gives HIGH, otherwise snapshots, notifications or streams give MEDIUM, otherwise LOW.
 */
#include "drossmark/core/impact_reach.hpp"

#include <gtest/gtest.h>

namespace drossmark::core::impact_reach {
namespace {

TEST(BlastRadiusAssessor, FirstHoldingTestDecides) {
  struct Case {
    const char* name;
    DependencyContext context;
    BlastRadiusLevel expected;
  };
  // Unnamed fields keep their defaults, so most rows isolate one signal. A snapshot_count of 5
  // stays LOW because the has_snapshots flag decides, not the count.
  const Case cases[] = {
      {"defaults", {}, BlastRadiusLevel::LOW},
      {"snapshot count alone", {.snapshot_count = 5}, BlastRadiusLevel::LOW},
      {"referenced by groups beats snapshots",
       {.has_snapshots = true, .is_referenced_by_other_sgs = true},
       BlastRadiusLevel::HIGH},
      {"referenced by a resource", {.referenced_by_resources = {"eni-1"}}, BlastRadiusLevel::HIGH},
      {"snapshots", {.has_snapshots = true}, BlastRadiusLevel::MEDIUM},
      {"notifications", {.has_event_notifications = true}, BlastRadiusLevel::MEDIUM},
      {"streams only", {.has_active_streams = true}, BlastRadiusLevel::MEDIUM},
  };
  BlastRadiusAssessor assessor;
  for (const auto& c : cases) EXPECT_EQ(assessor.assess(c.context), c.expected) << c.name;
}

TEST(DependencyContext, EachRecordHasItsOwnList) {
  DependencyContext a, b;
  // Written through one record only: a list shared between records would raise the other to HIGH.
  a.referenced_by_resources.push_back("sg-1");
  EXPECT_TRUE(b.referenced_by_resources.empty());
  EXPECT_EQ(BlastRadiusAssessor().assess(b), BlastRadiusLevel::LOW);
}

}  // namespace
}  // namespace drossmark::core::impact_reach
