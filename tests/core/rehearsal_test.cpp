/*
 * Checks the plan that DryRunPlanner makes of the API calls a scan would issue, without running
 * any rule. Rules built by rule() carry only declarations; the planner pairs them with regions and
 * accounts into entries, then sums up counts, costs, billable services and permissions. The tests
 * fix the order of entries, the cost bounds, the once-per-account identity look-up and the exact
 * JSON text. One test plans the real rule catalogue, so a rule that declares the identity look-up
 * differently fails here.
 */
#include "drossmark/core/rehearsal.hpp"

#include <gtest/gtest.h>

#include <map>
#include <unordered_set>

#include "drossmark/core/detector_core.hpp"
#include "drossmark/rules/registry.hpp"

namespace drossmark::core::rehearsal {
namespace {
using detector_core::BaseRule;
using detector_core::RuleInfo;

// Supplies the overrides with empty results, since planning reads only what RuleInfo declares. A
// plan that depended on scan() would find nothing here.
class DeclaredRule : public BaseRule {
 public:
  explicit DeclaredRule(RuleInfo info) : BaseRule(std::move(info)) {}
  std::vector<schemas::Finding> scan(::aws::Session&, const std::string&, const std::string&,
                                     ScanOptions) const override {
    return {};
  }
  schemas::Remediation generate_remediation(const schemas::Finding&) const override { return {}; }
  schemas::BlastRadiusLevel assess_impact_reach(::aws::Session&, const Json&,
                                                const std::string&) const override {
    return schemas::BlastRadiusLevel::LOW;
  }
};

// The defaults make a regional rule without permissions, so each test spells out only the
// declarations it is about. The shared pointer lets one rule take part in several planners.
DryRunPlanner::RulePtr rule(std::string id, std::vector<ApiCallDescriptor> calls, bool global = false,
                            std::vector<std::string> perms = {}) {
  return std::make_shared<DeclaredRule>(RuleInfo{.rule_id = std::move(id),
                                                 .resource_type = "x:y",
                                                 .required_permissions = std::move(perms),
                                                 .api_calls = std::move(calls),
                                                 .is_global = global});
}

// Flattens each entry to "rule@region/account", so one vector comparison checks both which pairs
// exist and their order.
std::vector<std::string> where(const DryRunPlan& p) {
  std::vector<std::string> out;
  for (const auto& e : p.api_calls) out.push_back(e.rule_id + "@" + e.region + "/" + e.account_id);
  return out;
}

TEST(ApiCallDescriptor, DefaultsEqualityAndHash) {
  ApiCallDescriptor d("ec2", "describe_instances");
  EXPECT_EQ(d.call_pattern(), "fixed");
  EXPECT_EQ(d.fixed_count(), 1);
  EXPECT_EQ(d.note(), "");
  ApiCallDescriptor a("s3", "get_bucket_location", "per_resource", 1, "n");
  ApiCallDescriptor b("s3", "get_bucket_location", "per_resource", 1, "n");
  // Equal descriptors must hash alike, or the set below would keep both a and b. All five
  // constructor values are the same in a and b.
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<ApiCallDescriptor>{}(a), std::hash<ApiCallDescriptor>{}(b));
  std::unordered_set<ApiCallDescriptor> set{a, b, d};
  EXPECT_EQ(set.size(), 2u);
  // An absent count differs from a count of 1, even for a per-resource call whose number is not
  // fixed. The planner relies on that difference to refuse a fixed call without a count.
  EXPECT_NE(a, ApiCallDescriptor("s3", "get_bucket_location", "per_resource", std::nullopt, "n"));
}

TEST(DryRunPlanner, NoRulesGivesDefaultsAndEveryMember) {
  DryRunPlan p = DryRunPlanner({}, {"us-east-1"}).plan();
  EXPECT_EQ(p.rule_count, 0);
  EXPECT_TRUE(p.api_calls.empty());
  // With no rules the summary equals a default-built one, and absent accounts become the single
  // name "unknown". The JSON still writes each member, with empty lists as [] and zero costs as
  // 0.0, so a reader need not test for missing keys.
  EXPECT_EQ(p.summary, DryRunSummary{});
  EXPECT_EQ(p.accounts, std::vector<std::string>{"unknown"});
  EXPECT_EQ(p.to_json(),
            "{\n"
            "  \"rehearsal\": true,\n"
            "  \"profile\": \"quick\",\n"
            "  \"rule_count\": 0,\n"
            "  \"regions\": [\n"
            "    \"us-east-1\"\n"
            "  ],\n"
            "  \"accounts\": [\n"
            "    \"unknown\"\n"
            "  ],\n"
            "  \"api_calls\": [],\n"
            "  \"summary\": {\n"
            "    \"total_fixed_calls\": 0,\n"
            "    \"per_resource_calls\": [],\n"
            "    \"billable_services\": [],\n"
            "    \"required_permissions\": [],\n"
            "    \"estimated_min_cost_usd\": 0.0,\n"
            "    \"estimated_max_cost_usd\": 0.0\n"
            "  }\n"
            "}");
}

TEST(DryRunPlanner, PairsPerRegionAndAccountWithGlobalRulesOncePerAccount) {
  auto regional = rule("AWS-EC2-001", {{"ec2", "describe_instances"}});
  auto global = rule("AWS-SP-001", {{"ce", "get_savings_plans_utilization"}}, true);
  struct Case {
    const char* name;
    std::vector<std::string> regions;
    std::optional<std::vector<std::string>> accounts;
    std::vector<std::string> expected;
  };
  // Entries run by rule first, then region, then account. A global rule uses only the first region
  // given, or us-east-1 when there is none, and yields one entry per account. Two regions and two
  // accounts thus give 4 regional entries and 2 global ones.
  const Case cases[] = {
      {"two regions, two accounts",
       {"eu-west-1", "us-east-1"},
       std::vector<std::string>{"111", "222"},
       {"AWS-EC2-001@eu-west-1/111", "AWS-EC2-001@eu-west-1/222", "AWS-EC2-001@us-east-1/111",
        "AWS-EC2-001@us-east-1/222", "AWS-SP-001@eu-west-1/111", "AWS-SP-001@eu-west-1/222"}},
      {"no regions: only global rules, in us-east-1",
       {},
       std::vector<std::string>{"111"},
       {"AWS-SP-001@us-east-1/111"}},
      {"accounts absent",
       {"eu-west-1"},
       std::nullopt,
       {"AWS-EC2-001@eu-west-1/unknown", "AWS-SP-001@eu-west-1/unknown"}},
      {"accounts empty",
       {"eu-west-1"},
       std::vector<std::string>{},
       {"AWS-EC2-001@eu-west-1/unknown", "AWS-SP-001@eu-west-1/unknown"}},
  };
  for (const auto& c : cases) {
    DryRunPlan p = DryRunPlanner({regional, global}, c.regions, c.accounts).plan();
    EXPECT_EQ(where(p), c.expected) << c.name;
    // The plan repeats the regions as they were given: the us-east-1 that a global rule falls back
    // to does not appear in this list.
    EXPECT_EQ(p.regions, c.regions) << c.name;
    // Rules are counted, not entries, so the count stays 2 even where the regional rule has no
    // region to run in.
    EXPECT_EQ(p.rule_count, 2) << c.name;
  }
}

TEST(DryRunPlanner, PermissionsCountEvenWithoutEntriesAndRulesWithoutCallsStillYieldEntries) {
  auto a = rule("AWS-A-001", {}, false, {"s3:ListAllMyBuckets", "ec2:DescribeTags"});
  auto b = rule("AWS-B-001", {}, false, {"ec2:DescribeTags", "Zeta:Get", "cloudwatch:GetMetricStatistics"});
  // Without regions these regional rules make no entries, yet their permissions are still gathered
  // from the rules themselves.
  DryRunPlan none = DryRunPlanner({a, b}, {}).plan();
  EXPECT_TRUE(none.api_calls.empty());
  // Duplicates collapse and the order is by bytes, so the capital in "Zeta:Get" sorts before the
  // lower-case names.
  EXPECT_EQ(none.summary.required_permissions,
            (std::vector<std::string>{"Zeta:Get", "cloudwatch:GetMetricStatistics", "ec2:DescribeTags",
                                      "s3:ListAllMyBuckets"}));
  DryRunPlan one = DryRunPlanner({a}, {"us-west-2"}).plan();
  // A rule without declared calls still gets its entry, with an empty call list that adds nothing
  // to counts or costs.
  ASSERT_EQ(one.api_calls.size(), 1u);
  EXPECT_TRUE(one.api_calls[0].calls.empty());
  EXPECT_EQ(one.summary.total_fixed_calls, 0);
  EXPECT_EQ(one.summary.estimated_max_cost_usd, 0.0);
}

TEST(DryRunPlanner, BillableWithoutCostModel) {
  auto r = rule("AWS-X-001", {{"ec2", "describe_volumes", "fixed", 3},
                              {"cloudwatch", "get_metric_statistics", "per_resource"},
                              {"ce", "get_cost_and_usage"},
                              {"athena", "start_query_execution"},
                              {"athena", "get_query_results"},
                              {"cloudwatch", "list_metrics"}});
  DryRunPlan p = DryRunPlanner({r}, {"us-east-1"}).plan();
  ASSERT_EQ(p.api_calls.size(), 1u);
  const auto& calls = p.api_calls[0].calls;
  std::vector<bool> billable;
  for (const auto& c : calls) billable.push_back(c["billable"].get<bool>());
  // Without a cost model, billing is decided by service and operation together: athena
  // start_query_execution is billable while get_query_results is not, and the two cloudwatch calls
  // differ in the same way.
  EXPECT_EQ(billable, (std::vector<bool>{false, true, true, true, false, false}));
  EXPECT_EQ(p.summary.billable_services, (std::vector<std::string>{"athena", "ce", "cloudwatch"}));
  // The per-resource call is left out of the fixed total, which takes 3 from describe_volumes and
  // 1 from each of the four other fixed calls.
  EXPECT_EQ(p.summary.total_fixed_calls, 3 + 1 + 1 + 1 + 1);
  for (const auto& c : calls)
    if (c.contains("cost_usd")) {
      // With no price known, a cost that is written at all is the integer 0, not the float 0.0.
      // The two print differently in JSON, so the type is checked as well as the value.
      EXPECT_TRUE(c["cost_usd"].is_number_integer() && c["cost_usd"] == 0);
    }
  EXPECT_EQ(p.summary.estimated_min_cost_usd, 0.0);
  EXPECT_EQ(p.summary.estimated_max_cost_usd, 0.0);
}

TEST(DryRunPlanner, CostBoundsAndFreeTierPerEntry) {
  // Prices are keyed by service and operation. The four entries cover a price with a free tier, a
  // price of zero, an entry without a price, and a price too small to survive rounding.
  CostModel model{{{"ce", "get_cost_and_usage"}, Json{{"cost_per_request", 0.01}, {"free_tier", 2}}},
                  {{"ec2", "describe_instances"}, Json{{"cost_per_request", 0}}},
                  {{"s3", "list_buckets"}, Json::object()},
                  {{"cloudwatch", "get_metric_statistics"}, Json{{"cost_per_request", 4e-7}}}};
  auto fixed = rule("AWS-F-001", {{"ce", "get_cost_and_usage", "fixed", 5}});
  auto per = rule("AWS-P-001", {{"ce", "get_cost_and_usage", "per_resource", std::nullopt, "each"}});
  auto free =
      rule("AWS-Z-001",
           {{"ce", "get_cost_and_usage", "fixed", 2}, {"ec2", "describe_instances"}, {"s3", "list_buckets"}});
  auto tiny = rule("AWS-T-001", {{"cloudwatch", "get_metric_statistics"}});

  DryRunPlan p = DryRunPlanner({fixed}, {"us-east-1", "eu-west-1"}, std::nullopt, "quick", model).plan();
  // The free tier comes off each entry anew: 3 charged calls in each of the two regions.
  EXPECT_EQ(p.api_calls[0].calls[0]["cost_usd"], Json(0.03));
  // Each region costs (5 - 2) * 0.01 = 0.03, so two come to 0.06. A free tier shared by the whole
  // plan would give (10 - 2) * 0.01 = 0.08.
  EXPECT_EQ(p.summary.estimated_min_cost_usd, 0.06);
  EXPECT_EQ(p.summary.estimated_max_cost_usd, 0.06);

  p = DryRunPlanner({per}, {"us-east-1"}, std::nullopt, "quick", model).plan();
  // A per-resource call has no known number, so its entry shows no cost. It affects only the upper
  // bound, where 0.98 matches 100 assumed calls less the 2 free ones at 0.01 each; the lower bound
  // stays 0.
  EXPECT_FALSE(p.api_calls[0].calls[0].contains("cost_usd"));
  EXPECT_EQ(p.summary.estimated_min_cost_usd, 0.0);
  EXPECT_EQ(p.summary.estimated_max_cost_usd, 0.98);

  p = DryRunPlanner({free}, {"us-east-1"}, std::nullopt, "quick", model).plan();
  // The three calls cost nothing for different reasons: 2 calls are covered by a free tier of 2,
  // the price is 0, or no price is set. Each is written as the integer 0.
  for (const auto& c : p.api_calls[0].calls) {
    EXPECT_TRUE(c["cost_usd"].is_number_integer()) << c.dump();
    EXPECT_TRUE(c["billable"].get<bool>()) << c.dump();  // listed in the model, whatever it holds
  }
  EXPECT_EQ(p.summary.billable_services, (std::vector<std::string>{"ce", "ec2", "s3"}));

  p = DryRunPlanner({tiny}, {"us-east-1"}, std::nullopt, "quick", model).plan();
  const Json& cost = p.api_calls[0].calls[0]["cost_usd"];
  // One call at 4e-7 rounds to zero but stays a float, which tells a charge that was rounded away
  // from a call with no charge.
  EXPECT_TRUE(cost.is_number_float());
  EXPECT_EQ(cost.get<double>(), 0.0);
  // The newline in the searched text shows that cost_usd is the last member of the call, with no
  // note after it.
  EXPECT_NE(p.to_json().find("\"cost_usd\": 0.0\n"), std::string::npos);
}

TEST(DryRunPlanner, PerResourceNotesOncePerRuleServiceOperation) {
  auto a = rule("AWS-S3-001", {{"s3", "list_objects_v2", "per_resource_conditional", 1, "first"},
                               {"s3", "list_objects_v2", "per_resource", 1, "second, dropped"}});
  auto b = rule("AWS-S3-002", {{"s3", "list_objects_v2", "odd_pattern", std::nullopt, "other rule"}});
  DryRunPlan p = DryRunPlanner({a, b}, {"r1", "r2", "r3"}, std::vector<std::string>{"1", "2"}).plan();
  // Two rules, three regions and two accounts make 12 entries, but the summary lists a rule's
  // service and operation once, keeping the first declaration's pattern and note.
  EXPECT_EQ(p.api_calls.size(), 12u);
  ASSERT_EQ(p.summary.per_resource_calls.size(), 2u);
  EXPECT_EQ(p.summary.per_resource_calls[0], (Json{{"rule_id", "AWS-S3-001"},
                                                   {"service", "s3"},
                                                   {"operation", "list_objects_v2"},
                                                   {"pattern", "per_resource_conditional"},
                                                   {"note", "first"}}));
  // A pattern the planner does not know is handled like a per-resource one and is reported under
  // its own name.
  EXPECT_EQ(p.summary.per_resource_calls[1]["pattern"], "odd_pattern");
  // The second declaration is dropped from the summary only. It still stands in the entry's calls,
  // with "varies" in place of a number.
  EXPECT_EQ(p.api_calls[0].calls[1]["estimated_count"], "varies");
}

TEST(DryRunPlanner, FixedCallWithoutCountIsACallerError) {
  // The rule itself can be built without a count, so the error comes only when it is planned. A
  // price that is text, as in the model below, is refused with the same exception type.
  auto bad = rule("AWS-BAD-001", {{"ec2", "describe_instances", "fixed", std::nullopt}});
  EXPECT_THROW(DryRunPlanner({bad}, {"us-east-1"}).plan(), std::invalid_argument);
  CostModel model{{{"ec2", "describe_instances"}, Json{{"cost_per_request", "cheap"}}}};
  auto ok = rule("AWS-OK-001", {{"ec2", "describe_instances"}});
  EXPECT_THROW(DryRunPlanner({ok}, {"us-east-1"}, std::nullopt, "quick", model).plan(),
               std::invalid_argument);
}

// The account id is read once per account session and reused by every rule run: however many rules
// and regions declare the look-up, the plan counts it once per account (with its cost), and the
// account's later entries list it at 0.
TEST(DryRunPlanner, AccountIdentityOncePerAccount) {
  CostModel model{{{"sts", "get_caller_identity"}, Json{{"cost_per_request", 0.5}}}};
  auto regional = rule("AWS-A-001", {{"sts", "get_caller_identity", "fixed", 1, "Resolve account ID"},
                                     {"ec2", "describe_volumes"}});
  auto global = rule("AWS-B-001", {{"sts", "get_caller_identity"}}, true);
  // The two rules declare the look-up with and without a note, yet both give back the shared
  // descriptor. The rule base swaps it in, which changes the pattern from "fixed" to PER_ACCOUNT
  // and leaves the neighbouring call as it was.
  EXPECT_EQ(regional->api_calls().front(), account_identity_call());
  EXPECT_EQ(regional->api_calls().front().call_pattern(), PER_ACCOUNT);
  EXPECT_EQ(global->api_calls(), std::vector<ApiCallDescriptor>{account_identity_call()});
  EXPECT_EQ(regional->api_calls().back(), ApiCallDescriptor("ec2", "describe_volumes"));

  DryRunPlan p = DryRunPlanner({regional, global}, {"eu-west-1", "us-east-1"},
                               std::vector<std::string>{"111", "222"}, "quick", model)
                     .plan();
  // Summing by account catches a count placed in the wrong account, which the plan's total alone
  // would not show.
  std::map<std::string, long long> identity_calls;  // by account
  std::vector<long long> counts;
  for (const auto& e : p.api_calls) {
    const Json& sts = e.calls.front();
    ASSERT_EQ(sts["operation"], "get_caller_identity");
    // The later entries with a count of 0 carry a cost too, so the member is present in each of
    // these look-ups.
    EXPECT_TRUE(sts.contains("cost_usd"));
    counts.push_back(sts["estimated_count"].get<long long>());
    identity_calls[e.account_id] += counts.back();
  }
  // eu-west-1/111, eu-west-1/222, us-east-1/111, us-east-1/222, then the global rule's two.
  EXPECT_EQ(counts, (std::vector<long long>{1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(identity_calls, (std::map<std::string, long long>{{"111", 1}, {"222", 1}}));
  EXPECT_EQ(p.summary.total_fixed_calls, 2 + 4);  // two identities, four volume listings
  // Two accounts at 0.5 each. Charging the look-up in all six entries would give 3.0.
  EXPECT_EQ(p.summary.estimated_min_cost_usd, 1.0);
  EXPECT_TRUE(p.summary.per_resource_calls.empty());
}

// Every rule of the catalogue that reads the account id declares the shared look-up, so a plan of the
// whole catalogue counts one identity call per account.
TEST(DryRunPlanner, CatalogueReadsTheAccountIdOncePerAccount) {
  const auto rules = rules::registry::all_rules();
  std::size_t declaring = 0;
  for (const auto& r : rules)
    for (const auto& d : r->api_calls())
      if (is_account_identity_call(d)) {
        ++declaring;
        EXPECT_EQ(d, account_identity_call()) << r->rule_id();
      }
  // Guards against an empty check: if the catalogue stopped declaring the look-up, the comparison
  // in the loop above would never run.
  EXPECT_GT(declaring, 20u);
  const std::vector<DryRunPlanner::RulePtr> planned(rules.begin(), rules.end());
  DryRunPlan p = DryRunPlanner(planned, {"eu-west-1", "us-east-1", "sa-east-1"},
                               std::vector<std::string>{"111111111111", "222222222222"})
                     .plan();
  // The sum runs over all rules, three regions and two accounts, and must still be 2, one for each
  // account.
  long long identity = 0;
  for (const auto& e : p.api_calls)
    for (const auto& c : e.calls)
      if (c["service"] == "sts" && c["operation"] == "get_caller_identity")
        identity += c["estimated_count"].get<long long>();
  EXPECT_EQ(identity, 2);
}

TEST(DryRunPlanner, ExactJsonOfASmallPlanAndProfileOnlyChangesProfile) {
  CostModel model{{{"ce", "get_cost_and_usage"}, Json{{"cost_per_request", 0.01}}}};
  auto r = rule("AWS-SP-002",
                {{"ce", "get_cost_and_usage", "fixed", 2, "Spend"},
                 {"ec2", "describe_tags", "per_resource", 1, "Tags é"}},
                true, {"ce:GetCostAndUsage"});
  DryRunPlan quick = DryRunPlanner({r}, {}, std::vector<std::string>{"123456789012"}, "quick", model).plan();
  EXPECT_EQ(quick.to_json(),
            "{\n"
            "  \"rehearsal\": true,\n"
            "  \"profile\": \"quick\",\n"
            "  \"rule_count\": 1,\n"
            "  \"regions\": [],\n"
            "  \"accounts\": [\n"
            "    \"123456789012\"\n"
            "  ],\n"
            "  \"api_calls\": [\n"
            "    {\n"
            "      \"rule_id\": \"AWS-SP-002\",\n"
            "      \"region\": \"us-east-1\",\n"
            "      \"account_id\": \"123456789012\",\n"
            "      \"calls\": [\n"
            "        {\n"
            "          \"service\": \"ce\",\n"
            "          \"operation\": \"get_cost_and_usage\",\n"
            "          \"estimated_count\": 2,\n"
            "          \"billable\": true,\n"
            "          \"cost_usd\": 0.02\n"
            "        },\n"
            "        {\n"
            "          \"service\": \"ec2\",\n"
            "          \"operation\": \"describe_tags\",\n"
            "          \"estimated_count\": \"varies\",\n"
            "          \"billable\": false,\n"
            "          \"note\": \"Tags \\u00e9\"\n"
            "        }\n"
            "      ]\n"
            "    }\n"
            "  ],\n"
            "  \"summary\": {\n"
            "    \"total_fixed_calls\": 2,\n"
            "    \"per_resource_calls\": [\n"
            "      {\n"
            "        \"rule_id\": \"AWS-SP-002\",\n"
            "        \"service\": \"ec2\",\n"
            "        \"operation\": \"describe_tags\",\n"
            "        \"pattern\": \"per_resource\",\n"
            "        \"note\": \"Tags \\u00e9\"\n"
            "      }\n"
            "    ],\n"
            "    \"billable_services\": [\n"
            "      \"ce\"\n"
            "    ],\n"
            "    \"required_permissions\": [\n"
            "      \"ce:GetCostAndUsage\"\n"
            "    ],\n"
            "    \"estimated_min_cost_usd\": 0.02,\n"
            "    \"estimated_max_cost_usd\": 0.02\n"
            "  }\n"
            "}");
  DryRunPlanner deep_planner({r}, {}, std::vector<std::string>{"123456789012"}, "deep", model);
  DryRunPlan deep = deep_planner.plan();
  // Planning twice from one planner must give equal plans, so plan() may not carry counts over
  // from an earlier run.
  EXPECT_EQ(deep_planner.plan(), deep) << "plan() is pure";
  // Once the profile name is made equal, the rest must match too: "deep" changes neither the calls
  // nor the costs.
  deep.profile = "quick";
  EXPECT_EQ(deep, quick);
}

}  // namespace
}  // namespace drossmark::core::rehearsal
