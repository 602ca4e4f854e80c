/*
 * Builds small sets of findings, marks those whose savings are the same dollars, and checks which
 * finding counts, which ids are named and what the total becomes. The tables describe findings as
 * shapes, which are turned into records with ids by position; the marks are then read back out of
 * the evidence for comparison. Marks reflect the amounts at the time of marking, so a changed
 * amount or a removed finding needs another run. The last test follows marked findings through the
 * envelope, narrative and digest.
 */
#include "drossmark/core/overlap.hpp"

#include <gtest/gtest.h>

#include "drossmark/output/llm_digest.hpp"
#include "drossmark/output/manifest.hpp"
#include "drossmark/output/narrative.hpp"

namespace drossmark::core::overlap {
namespace {
using schemas::Category;
using schemas::Finding;

// The tables fill this by position, so a new field belongs at the end. The default region and
// account put findings side by side, where they can overlap unless a row says otherwise.
struct Shape {
  std::string rule_id;
  std::string resource_id;
  // Empty means the amount is unknown, which is distinct from a known saving of 0.0.
  std::optional<double> waste;
  Json extra = Json::object();  // evidence keys naming related resources
  std::string region = "us-east-1";
  std::string account_id = "111122223333";
  Category category = Category::OVERPROVISIONED;
};

std::vector<Finding> build(const std::vector<Shape>& shapes) {
  std::vector<Finding> out;
  int n = 0;
  for (const auto& s : shapes) {
    // Each finding starts with one unrelated key, which lets a later test prove that clearing
    // marks leaves other evidence alone.
    Json evidence = {{"impact_reach_reason", "test"}};
    for (auto it = s.extra.begin(); it != s.extra.end(); ++it) evidence[it.key()] = it.value();
    Finding f{.tenant_id = "acme",
              .account_id = s.account_id,
              .region = s.region,
              .resource_id = s.resource_id,
              .resource_type = "test",
              .rule_id = s.rule_id,
              .category = s.category,
              .evidence = std::move(evidence),
              .estimated_monthly_waste_usd = s.waste};
    // Expected marks refer to these ids, f0 for the first shape and so on, so reordering the rows
    // of a case means rewriting its expectations.
    f.finding_id = "f" + std::to_string(n++);
    out.push_back(std::move(f));
  }
  return out;
}

// What the marks say, per finding: the id of the finding counting its money ("" when it counts) and
// the ids it names as sharing its dollars.
struct Marks {
  std::string counted_in;
  std::vector<std::string> overlaps_with;
  bool operator==(const Marks&) const = default;
};

std::vector<Marks> marks_of(const std::vector<Finding>& findings) {
  std::vector<Marks> out;
  for (const auto& f : findings) {
    // A missing key reads as an empty value, so an unmarked finding equals {}. This cannot tell an
    // absent key from one left behind empty.
    Marks m;
    if (auto it = f.evidence.find(COUNTED_IN_KEY); it != f.evidence.end())
      m.counted_in = it->get<std::string>();
    if (auto it = f.evidence.find(OVERLAPS_WITH_KEY); it != f.evidence.end())
      m.overlaps_with = it->get<std::vector<std::string>>();
    out.push_back(m);
  }
  return out;
}

// GoogleTest finds this through the namespace of Marks and uses it to print mismatches readably.
std::ostream& operator<<(std::ostream& os, const Marks& m) {
  os << "{counted_in=" << m.counted_in << ", overlaps_with=[";
  for (const auto& id : m.overlaps_with) os << id << " ";
  return os << "]}";
}

TEST(Overlaps, EachShapeCountsTheSharedDollarsOnce) {
  struct Case {
    const char* name;
    std::vector<Shape> findings;
    std::vector<Marks> expected;
    double total;
  };
  // Two braced strings make a JSON array. One-element lists below spell out Json::array, since a
  // lone braced string can be taken as the string itself.
  const Json volumes = {{"volume_ids", {"vol-1", "vol-2"}}};
  // The kind of action decides before the amount: a removal saving 8 beats a type change saving
  // 80. Within a kind the larger amount counts, and on a tie the earlier finding. Each overlapping
  // finding names the others in list order, including the one that counts. In the first case vol-1
  // is in the instance's list and vol-9 is not, so the total is 16 + 3 = 19. In the last, i-8
  // names vol-x, but from another region, so both amounts count.
  const std::vector<Case> cases = {
      {"a stopped instance priced with its volumes takes in a type change of one of them",
       {{"AWS-EC2-001", "i-1", 16.0, volumes}, {"AWS-EBS-002", "vol-1", 2.0}, {"AWS-EBS-002", "vol-9", 3.0}},
       {{"", {"f1"}}, {"f0", {"f0"}}, {}},
       19.0},
      {"an image takes in its own snapshot, whichever comes first",
       {{"AWS-SNAP-001", "snap-1", 5.0},
        {"AWS-AMI-001", "ami-1", 5.0, {{"snapshot_ids", {"snap-1", "snap-2"}}}}},
       {{"f1", {"f1"}}, {"", {"f0"}}},
       5.0},
      {"two class changes of one database: the larger counts; the support fee counts beside it",
       {{"AWS-RDS-002", "db-1", 40.0}, {"AWS-RDS-001", "db-1", 100.0}, {"AWS-RDS-003", "db-1", 60.0}},
       {{"f1", {"f1"}}, {"", {"f0"}}, {}},
       160.0},
      {"three type proposals for one instance name each other; an unknown amount never wins",
       {{"AWS-EC2-002", "i-2", std::nullopt},
        {"AWS-EC2-004", "i-2", 45.0},
        {"CO-EC2-RIGHTSIZE", "i-2", 30.0}},
       {{"f1", {"f1", "f2"}}, {"", {"f0", "f2"}}, {"f1", {"f0", "f1"}}},
       45.0},
      {"equal amounts: the first counts",
       {{"AWS-EC2-002", "i-3", 20.0}, {"AWS-EC2-004", "i-3", 20.0}},
       {{"", {"f1"}}, {"f0", {"f0"}}},
       20.0},
      {"a removal beats a larger type change and a schedule on the same resource",
       {{"AWS-EC2-004", "i-4", 80.0}, {"AWS-EC2-003", "i-4", 30.0}, {"AWS-EC2-001", "i-4", 8.0}},
       {{"f2", {"f1", "f2"}}, {"f2", {"f0", "f2"}}, {"", {"f0", "f1"}}},
       8.0},
      {"two removals of one resource: the larger counts",
       {{"AWS-CWL-001", "/app/logs", 4.0},
        {"HUB-CloudWatchLogGroup", "/app/logs", 6.0, {{"action_type", "Delete"}}},
        {"AWS-CWL-002", "/app/logs", 3.0}},
       {{"f1", {"f1", "f2"}}, {"", {"f0", "f2"}}, {"f1", {"f0", "f1"}}},
       6.0},
      // Nothing is removed while something uses the resource: its finding saves nothing (0.0) and
      // takes in no other finding's dollars; the gp2 change of its volume still saves its own.
      {"a stopped instance a group manages takes in nothing",
       {{"AWS-EC2-001", "i-9", 0.0, {{"volume_ids", Json::array({"vol-9"})}, {"owned_by", Json::array({"asg-web"})}}},
        {"AWS-EBS-002", "vol-9", 2.0}},
       {{}, {}},
       2.0},
      {"an image a template launches leaves its snapshot's money where it is",
       {{"AWS-AMI-001", "ami-9", 0.0, {{"snapshot_ids", Json::array({"snap-9"})}, {"depended_on_by", Json::array({"lt-1"})}}},
        {"AWS-EBS-002", "snap-9", 1.0}},
       {{}, {}},
       1.0},
      {"unrelated findings, other resources, other regions and accounts stay apart",
       {{"AWS-EC2-002", "i-5", 10.0},
        {"AWS-EC2-004", "i-6", 11.0},
        {"AWS-EC2-004", "i-5", 12.0, {}, "eu-west-1"},
        {"AWS-EC2-004", "i-5", 13.0, {}, "us-east-1", "444455556666"},
        {"AWS-EC2-003", "i-7", 1.0},
        {"AWS-RDS-003", "i-7", 2.0},
        {"AWS-EC2-001", "i-8", 3.0, {{"volume_ids", Json::array({"vol-x"})}}, "eu-west-1"},
        {"AWS-EBS-002", "vol-x", 4.0}},
       {{}, {}, {}, {}, {}, {}, {}, {}},
       56.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto findings = build(c.findings);
    // Copied first because mark_overlaps changes the findings in place.
    std::vector<std::optional<double>> before;
    for (const auto& f : findings) before.push_back(f.estimated_monthly_waste_usd);
    mark_overlaps(findings);
    EXPECT_EQ(marks_of(findings), c.expected);
    EXPECT_DOUBLE_EQ(counted_total(findings), c.total);
    for (std::size_t i = 0; i < findings.size(); ++i)  // each finding keeps its own amount
      EXPECT_EQ(findings[i].estimated_monthly_waste_usd, before[i]);
  }
}

TEST(Overlaps, ARunAgainReplacesEarlierMarks) {
  auto findings = build({{"AWS-EC2-002", "i-1", 10.0}, {"AWS-EC2-004", "i-1", 25.0}});
  mark_overlaps(findings);
  // Run on findings that already carry marks: the result must match a single run, with no id
  // listed twice.
  mark_overlaps(findings);
  EXPECT_EQ(marks_of(findings), (std::vector<Marks>{{"f1", {"f1"}}, {"", {"f0"}}}));

  // Repriced (as CUR repricing does after the rules ran): the other proposal is now the larger.
  findings[0].estimated_monthly_waste_usd = 40.0;
  // 40 now beats 25, so the roles swap. The first finding must lose its old counted-in mark, or
  // neither amount would be counted.
  mark_overlaps(findings);
  EXPECT_EQ(marks_of(findings), (std::vector<Marks>{{"", {"f1"}}, {"f0", {"f0"}}}));

  // The overlapping finding gone: no mark is left behind.
  findings.pop_back();
  mark_overlaps(findings);
  // The expected value is one finding without marks, not an empty list.
  EXPECT_EQ(marks_of(findings), std::vector<Marks>{{}});
  // Compares the whole evidence, since marks_of would not notice a key left behind with an empty
  // value.
  EXPECT_EQ(findings[0].evidence, (Json{{"impact_reach_reason", "test"}}));
}

// The envelope, the narrative and the language-model digest count shared dollars once; an envelope
// written before the marks existed reads back with its own sum.
TEST(Overlaps, EveryTotalCountsSharedDollarsOnce) {
  // Two overlaps are set up: the volume's 2 falls within the instance's 16, and the 40 of
  // AWS-RDS-002 within the 100 of AWS-RDS-001. The second pair spans two categories, which tests
  // the sums per category.
  auto findings =
      build({{"AWS-EC2-001",
              "i-1",
              16.0,
              {{"volume_ids", Json::array({"vol-1"})}},
              "us-east-1",
              "111122223333",
              Category::IDLE},
             {"AWS-EBS-002", "vol-1", 2.0},
             {"AWS-RDS-001", "db-1", 100.0},
             {"AWS-RDS-002", "db-1", 40.0, {}, "us-east-1", "111122223333", Category::MODERNIZATION},
             {"AWS-RDS-003", "db-1", 60.0, {}, "us-east-1", "111122223333", Category::MODERNIZATION}});
  // Set before either envelope is built, so both carry adjusted amounts at half the estimate.
  for (auto& f : findings) f.adjusted_monthly_waste_usd = *f.estimated_monthly_waste_usd * 0.5;
  // Serialised before marking, so no finding in it points to another and its sum stays 16 + 2 +
  // 100 + 40 + 60 = 218.
  const auto old_envelope = output::manifest::ScanEnvelope({.tenant_id = "acme",
                                                            .provider = "aws",
                                                            .regions = {"us-east-1"},
                                                            .scan_profile = "default",
                                                            .findings = findings,
                                                            .discount_factor = 0.5})
                                .to_dict();
  mark_overlaps(findings);
  const output::manifest::ScanEnvelope envelope({.tenant_id = "acme",
                                                 .provider = "aws",
                                                 .regions = {"us-east-1"},
                                                 .scan_profile = "default",
                                                 .findings = findings,
                                                 .discount_factor = 0.5});
  EXPECT_DOUBLE_EQ(envelope.total_monthly_waste_usd, 176.0);  // 16 + 100 + 60
  // Twelve times the deduplicated month: 176 × 12.
  EXPECT_DOUBLE_EQ(envelope.total_annual_waste_usd, 2112.0);
  // The adjusted total must leave out the same two findings: 8 + 50 + 30 = 88.
  EXPECT_DOUBLE_EQ(*envelope.adjusted_total_monthly_waste_usd, 88.0);

  // Marks live in the evidence, which the checksum does not cover: the envelope reads back verified.
  const auto back = output::manifest::ScanEnvelope::from_dict(envelope.to_dict());
  // The volume's finding keeps both its place in the list and its mark through the round trip.
  EXPECT_EQ(back.findings[1].evidence.at(COUNTED_IN_KEY), "f0");
  EXPECT_DOUBLE_EQ(back.total_monthly_waste_usd, 176.0);
  EXPECT_DOUBLE_EQ(output::manifest::ScanEnvelope::from_dict(old_envelope).total_monthly_waste_usd, 218.0);

  const auto narrative = output::narrative::generate_narrative(envelope);
  // All five findings are still announced; only the dollars are deduplicated.
  EXPECT_EQ(narrative.headline, "$2,112.00 Annual Savings Opportunity Identified Across 5 Findings");
  EXPECT_NE(narrative.opening.find("$176.00/month"), std::string::npos) << narrative.opening;
  // By category: overprovisioned holds RDS-001's $100 but not EBS-002's $2 (counted as idle).
  EXPECT_NE(narrative.category_breakdown.find("2 findings ($100.00/mo)"), std::string::npos)
      << narrative.category_breakdown;
  EXPECT_NE(narrative.category_breakdown.find("1 finding ($16.00/mo)"), std::string::npos)
      << narrative.category_breakdown;
  // Both modernization findings are listed, but the 40 is counted under overprovisioned, leaving
  // 60.
  EXPECT_NE(narrative.category_breakdown.find("2 findings ($60.00/mo)"), std::string::npos)
      << narrative.category_breakdown;

  // The digest must agree with the narrative, and the categories must add up to the total: 16 +
  // 100 + 60 = 176.
  const Json payload = output::llm_digest::build_payload(envelope);
  EXPECT_EQ(payload["total_monthly_waste_usd"], 176.0);
  EXPECT_EQ(payload["categories"]["overprovisioned"]["monthly_waste_usd"], 100.0);
  EXPECT_EQ(payload["categories"]["modernization"]["monthly_waste_usd"], 60.0);
}

}  // namespace
}  // namespace drossmark::core::overlap
