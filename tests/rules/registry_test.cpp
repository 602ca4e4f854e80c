/*
 * Checks a rule registry in two ways. A local one is filled with stub rules that report nothing,
 * to pin down insertion order, look-up by id and the refusal of bad additions. Then the shared
 * catalogue is read through all_rules by eight threads at once, which must all get the same list
 * with no id twice.
 */
#include "drossmark/rules/registry.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace drossmark::rules::registry {
namespace {
using core::detector_core::BaseRule;
using core::detector_core::RuleInfo;

class StubRule : public BaseRule {
 public:
  explicit StubRule(std::string id) : BaseRule(RuleInfo{.rule_id = std::move(id), .resource_type = "x:y"}) {}
  std::vector<core::schemas::Finding> scan(::aws::Session&, const std::string&, const std::string&,
                                           core::ScanOptions) const override {
    return {};
  }
  core::schemas::Remediation generate_remediation(const core::schemas::Finding&) const override { return {}; }
  core::schemas::BlastRadiusLevel assess_impact_reach(::aws::Session&, const Json&,
                                                      const std::string&) const override {
    return core::schemas::BlastRadiusLevel::LOW;
  }
};

TEST(RuleRegistry, KeepsOrderFindsByIdAndRefusesDuplicates) {
  RuleRegistry r;
  // B goes in before A, so a registry that sorted by id would fail the order checks.
  r.add(std::make_shared<StubRule>("AWS-B-001"));
  r.add(std::make_shared<StubRule>("AWS-A-001"));
  auto rules = r.rules();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0]->rule_id(), "AWS-B-001");
  EXPECT_EQ(rules[1]->rule_id(), "AWS-A-001");
  EXPECT_EQ(r.find("AWS-A-001"), rules[1]);
  EXPECT_EQ(r.find("AWS-C-001"), nullptr);
  EXPECT_THROW(r.add(std::make_shared<StubRule>("AWS-A-001")), std::logic_error);
  EXPECT_THROW(r.add(nullptr), std::logic_error);
  EXPECT_EQ(r.rules().size(), 2u);
}

TEST(ProductRegistry, CatalogueIsReadOnceWithUniqueIdsFromAnyThread) {
  std::vector<std::vector<RulePtr>> seen(8);
  std::vector<std::thread> threads;
  // Every thread writes its own element of the pre-sized vector, so the writes need no lock; the
  // joins must finish before any element is compared.
  for (auto& s : seen) threads.emplace_back([&s] { s = all_rules(); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, seen.front());
  std::set<std::string> ids;
  for (const auto& rule : seen.front()) EXPECT_TRUE(ids.insert(rule->rule_id()).second) << rule->rule_id();
  EXPECT_EQ(find_rule("NO-SUCH-RULE"), nullptr);
}

}  // namespace
}  // namespace drossmark::rules::registry
