/*
 * Covers the trail a finding carries when its price did not come from the pricing snapshot. A
 * PriceTrail collects notes during the look-ups and mark() writes the outcome into the evidence as
 * price_source and price_note. tally() later reads price_source back from finished findings, and
 * the scan summary turns those counts into one line for the user. The tests follow the same path,
 * from notes to evidence to printed text.
 */
#include "drossmark/pricing/price_source.hpp"

#include <gtest/gtest.h>

#include "drossmark/cli/report.hpp"

namespace drossmark::pricing::price_source {
namespace {
using core::schemas::Finding;

TEST(PriceTrail, MarksOnlyFindingsThatFellBack) {
  struct Case {
    const char* name;
    std::vector<std::pair<bool, std::string>> notes;  // (unpriced, note) in look-up order
    Json source, note;                                // null: the key is absent
  };
  const Case cases[] = {
      {"snapshot prices only", {}, nullptr, nullptr},
      {"one fallback", {{false, "a: priced at x"}}, "fallback", "a: priced at x"},
      // A missing price outweighs a stand-in one: the amount is not whole.
      {"fallback then unpriced", {{false, "a"}, {true, "b"}}, "unpriced", "a; b"},
      {"unpriced then fallback", {{true, "b"}, {false, "a"}}, "unpriced", "b; a"},
      // Two volumes of one unpriced type say it once.
      {"same note twice", {{true, "gp3"}, {true, "gp3"}}, "unpriced", "gp3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PriceTrail trail;
    // Notes are added in table order, because the joined price_note keeps the order of the
    // look-ups.
    for (const auto& [unpriced, note] : c.notes) unpriced ? trail.unpriced(note) : trail.fallback(note);
    Json evidence = {{"cost_estimate_quality", "approximate"}};
    trail.mark(evidence);
    // An absent key reads as null through the default, so one comparison covers both the marked
    // cases and the one where nothing may be written.
    EXPECT_EQ(evidence.value("price_source", Json(nullptr)), c.source);
    EXPECT_EQ(evidence.value("price_note", Json(nullptr)), c.note);
    EXPECT_EQ(evidence.begin().key(), "cost_estimate_quality");  // the rule's own keys come first
  }
  // Evidence that is no object has no place for keys, so mark() leaves it as it is even when there
  // is a note to write.
  Json not_a_map = Json::array();
  PriceTrail trail;
  trail.fallback("x");
  trail.mark(not_a_map);
  EXPECT_EQ(not_a_map, Json::array());
}

TEST(PriceTrail, MissingPriceNamesTheLookUp) {
  // The variant "_default" is left out of the message, since it names nothing a reader would know;
  // a real variant such as alb is kept.
  EXPECT_EQ(missing_price("nat_gateway", "_default", "xx-1"),
            "No pricing-snapshot price for nat_gateway in xx-1");
  // The last argument switches the wording from a price that is missing to a snapshot that could
  // not be read.
  EXPECT_EQ(missing_price("elb", "alb", "xx-1", true),
            "The pricing snapshot could not be read for elb alb in xx-1");
}

// An empty source leaves price_source out of the evidence, which is how a finding priced from the
// snapshot looks.
Finding priced(const std::string& region, std::optional<std::string> source, std::optional<double> waste) {
  Finding f{
      .region = region, .resource_id = "r-" + region, .rule_id = "AWS-NGW-001", .evidence = Json::object()};
  if (source) f.evidence["price_source"] = *source;
  f.estimated_monthly_waste_usd = waste;
  return f;
}

TEST(PriceTrail, ScanSummaryNamesFallbackAndUnpricedFindingsByRegion) {
  const std::vector<Finding> findings = {
      priced("us-east-1", std::nullopt, 32.85),       priced("xx-south-1", "fallback", 32.85),
      priced("xx-east-2", "fallback", 32.85),         priced("xx-south-1", "fallback", 4.0),
      priced("xx-south-1", "unpriced", std::nullopt),
  };
  // Three fallback findings lie in two regions: xx-south-1 occurs twice but is named once, and the
  // names come out sorted. The same region may also stand in the unpriced list, as the two lists
  // are kept apart.
  const Tally t = tally(findings);
  EXPECT_EQ(t.fallback, 3u);
  EXPECT_EQ(t.unpriced, 1u);
  EXPECT_EQ(t.fallback_regions, (std::vector<std::string>{"xx-east-2", "xx-south-1"}));
  EXPECT_EQ(t.unpriced_regions, std::vector<std::string>{"xx-south-1"});

  cli::report::ScanSummary summary{.findings = &findings, .regions = {"us-east-1"}};
  EXPECT_NE(
      cli::report::scan_summary(summary).find(
          "  [warning]Pricing gaps:[/warning] 3 findings priced at built-in fallback prices (xx-east-2, "
          "xx-south-1); 1 finding not priced, in whole or in part (xx-south-1): the totals leave out what "
          "has no price. The evidence key \"price_note\" of each names the missing price.\n"),
      std::string::npos)
      << cli::report::scan_summary(summary);

  // A scan priced from the snapshot alone says nothing about pricing.
  const std::vector<Finding> listed = {findings[0]};
  // The summary holds only a pointer to the findings, so pointing it at another list is enough;
  // that list must outlive the call.
  summary.findings = &listed;
  EXPECT_EQ(cli::report::scan_summary(summary).find("Pricing gaps"), std::string::npos);
}

}  // namespace
}  // namespace drossmark::pricing::price_source
