// The dry run's plan of a scan: the rules' own calls once per rule run, the reference map's reads once
// for all of them, counted, and the time AWS's published rates set.
#include "drossmark/scan/plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "drossmark/references/reference_map.hpp"
#include "drossmark/references/source_table.hpp"
#include "drossmark/rules/registry.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::scan::plan {
namespace {
using core::rehearsal::ApiCallDescriptor;
using references::ResourceType;

class DeclaringRule : public core::detector_core::BaseRule {
 public:
  DeclaringRule(std::string id, std::vector<ApiCallDescriptor> calls, std::vector<std::string> permissions,
                bool global = false)
      : BaseRule({.rule_id = std::move(id),
                  .resource_type = "x",
                  .required_permissions = std::move(permissions),
                  .api_calls = std::move(calls),
                  .is_global = global}) {}
  std::vector<core::schemas::Finding> scan(::aws::Session&, const std::string&, const std::string&,
                                           core::ScanOptions) const override {
    return {};
  }
  core::schemas::Remediation generate_remediation(const core::schemas::Finding&) const override { return {}; }
  core::schemas::BlastRadiusLevel assess_impact_reach(::aws::Session&, const Json&, const std::string&) const override {
    return core::schemas::BlastRadiusLevel::LOW;
  }
};

// An account's map of three sources: addresses name instances (one listing a region), subscription
// filters name functions (one read per log group of a region's listing), bucket logging names buckets
// (one read per bucket of the account's one listing).
const char* const TABLE = R"({"sources": [
  {"service": "ec2", "operation": "DescribeAddresses", "iam_action": "ec2:DescribeAddresses",
   "fields": [{"path": "Addresses[].InstanceId", "types": ["instance"], "kind": "id", "outcome": "rides_along"}]},
  {"service": "logs", "operation": "DescribeSubscriptionFilters", "iam_action": "logs:DescribeSubscriptionFilters",
   "follows": {"operation": "DescribeLogGroups", "items": "logGroups[]", "bind": {"logGroupName": "logGroupName"}},
   "fields": [{"path": "subscriptionFilters[].destinationArn", "types": ["function"], "kind": "arn"}]},
  {"service": "s3", "operation": "GetBucketLogging", "iam_action": "s3:GetBucketLogging", "global": true,
   "follows": {"operation": "ListBuckets", "items": "Buckets[]", "bind": {"Bucket": "Name"}},
   "fields": [{"path": "LoggingEnabled.TargetBucket", "types": ["bucket"], "kind": "name"}]}
]})";

std::vector<ApiCallDescriptor> with(std::vector<ApiCallDescriptor> own, const std::vector<ApiCallDescriptor>& map) {
  own.insert(own.end(), map.begin(), map.end());
  return own;
}

Json plan_of(const std::vector<rules::registry::RulePtr>& rules, std::vector<std::string> regions) {
  ScanRequest req;
  req.regions.regions = std::move(regions);
  req.rules = rules;
  services::Services services{.make_session = nullptr, .configured_region = [](const auto&) {
                                return std::optional<std::string>();
                              }};
  return make_plan(req, services, [](const std::string&) {});
}

TEST(Plan, CountsTheRulesCallsAndTheMapsReadsOnceOnAnAccountOfKnownSize) {
  references::ScopedSourceTable table(references::SourceTable::parse_text(TABLE));
  // Two regional rules asking about instances and functions, one account-wide rule asking about buckets.
  const auto map_calls = references::source_calls({ResourceType::INSTANCE, ResourceType::FUNCTION});
  const std::vector<rules::registry::RulePtr> rules = {
      std::make_shared<DeclaringRule>(
          "AWS-A-001",
          with({{"logs", "describe_metric_filters", "fixed", 30},
                {"cloudwatch", "get_metric_statistics", "per_resource", std::nullopt, "Per log group"}},
               map_calls),
          std::vector<std::string>{"logs:DescribeMetricFilters"}),
      std::make_shared<DeclaringRule>("AWS-B-001", with({{"ec2", "describe_volumes", "fixed", 1}}, map_calls),
                                      std::vector<std::string>{"ec2:DescribeVolumes"}),
      std::make_shared<DeclaringRule>(
          "AWS-C-001", with({{"s3", "list_buckets", "fixed", 1}}, references::source_calls({ResourceType::BUCKET})),
          std::vector<std::string>{"s3:ListAllMyBuckets"}, true)};
  const Json doc = plan_of(rules, {"eu-west-1", "us-east-1"});

  // Each rule run lists only its own calls; the map's stand once, by the type that makes it read them.
  ASSERT_EQ(doc["api_calls"].size(), 5u);
  std::set<std::string> planned;
  for (const auto& entry : doc["api_calls"])
    for (const auto& call : entry["calls"]) planned.insert(call["operation"].get<std::string>());
  EXPECT_EQ(planned, (std::set<std::string>{"describe_metric_filters", "get_metric_statistics", "describe_volumes",
                                            "list_buckets"}));
  const Json& summary = doc["summary"];
  EXPECT_EQ(summary["total_fixed_calls"], 30 * 2 + 1 * 2 + 1);
  ASSERT_EQ(summary["per_resource_calls"].size(), 1u);
  EXPECT_EQ(summary["per_resource_calls"][0]["note"], "Per log group");

  const Json& map = doc["reference_map"];
  EXPECT_EQ(map["listings_per_region"], 3);   // addresses, log groups, the access points of buckets
  EXPECT_EQ(map["listings_per_account"], 2);  // buckets, the Multi-Region Access Points of buckets
  ASSERT_EQ(map["types"].size(), 3u);
  EXPECT_EQ(map["types"][0]["type"], references::to_text(ResourceType::INSTANCE));
  EXPECT_EQ(map["types"][0]["asked_by"], Json::array({"AWS-A-001", "AWS-B-001"}));
  EXPECT_EQ(map["types"][0]["listings_per_region"], 1);
  EXPECT_TRUE(map["types"][0]["per_item_reads"].empty());
  EXPECT_EQ(map["types"][1]["per_item_reads"], Json::array({"logs:describe_subscription_filters"}));
  EXPECT_EQ(map["types"][2]["asked_by"], Json::array({"AWS-C-001"}));
  EXPECT_EQ(map["types"][2]["listings_per_account"], 2);

  // The counted calls: the rules' fixed ones, and the map's listings in each region (buckets once).
  EXPECT_EQ(summary["planned_calls"]["fixed"], 63);
  EXPECT_EQ(summary["planned_calls"]["reference_map_listings"], 3 * 2 + 2);
  EXPECT_EQ(summary["planned_calls"]["total"], 71);
  // One row per read made per listed item, whoever makes it, at the rate AWS allows it.
  struct Row {
    const char* operation;
    Json read_by;
    double rate;
  } rows[] = {{"get_metric_statistics", Json::array({"AWS-A-001"}), 400},
              {"describe_subscription_filters", Json::array({"reference map"}), 5},
              {"get_bucket_logging", Json::array({"reference map"}), 5500}};
  ASSERT_EQ(summary["per_item_reads"].size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Json& got = summary["per_item_reads"][i];
    EXPECT_EQ(got["operation"], rows[i].operation) << i;
    EXPECT_EQ(got["read_by"], rows[i].read_by) << i;
    EXPECT_EQ(got["requests_per_second"].get<double>(), rows[i].rate) << i;
  }
  // 30 metric-filter reads in each region at 5 a second, the regions side by side.
  EXPECT_EQ(summary["estimated_seconds_at_aws_rates"].get<double>(), 6.0);
  // The per-item reads are told by their time per listed resource, never as a total the plan cannot know.
  const std::vector<std::string> times = {"+0.0025 s per log group at 400 a second",
                                          "+0.2 s per log group at 5 a second",
                                          "+0.00018 s per bucket at 5,500 a second"};
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Json& got = summary["per_item_reads"][i];
    EXPECT_EQ(got["time"], times[i]) << i;
    EXPECT_DOUBLE_EQ(got["seconds_per_item"].get<double>(), round_half_even(1.0 / rows[i].rate, 6)) << i;
  }
  EXPECT_EQ(summary["per_item_reads"][1]["rate_limit"], "logs:DescribeSubscriptionFilters");
  const Json& time = summary["time_at_aws_rates"];
  EXPECT_EQ(time["fixed_seconds"].get<double>(), 6.0);
  EXPECT_EQ(time["fixed"],
            "6.0 s for the calls made once per region or account (each listing's first page)");
  EXPECT_EQ(time["per_item"], Json::array({"+0.0025 s per log group at 400 a second (cloudwatch:get_metric_statistics)",
                                           "+0.2 s per log group at 5 a second (logs:describe_subscription_filters)",
                                           "+0.00018 s per bucket at 5,500 a second (s3:get_bucket_logging)"}));
  EXPECT_EQ(time["total"].get<std::string>().rfind("not known before the scan", 0), 0u);

  // The permissions list every read planned: the rules' own and the map's for the types asked about.
  const auto actions = summary["required_permissions"].get<std::vector<std::string>>();
  for (const char* action : {"logs:DescribeMetricFilters", "ec2:DescribeVolumes", "s3:ListAllMyBuckets",
                             "ec2:DescribeAddresses", "logs:DescribeLogGroups", "logs:DescribeSubscriptionFilters",
                             "s3:GetBucketLogging", "s3:ListAccessPoints",
                             "s3:ListMultiRegionAccessPoints"})
    EXPECT_NE(std::find(actions.begin(), actions.end(), action), actions.end()) << action;
}

// What one item of a per-item read is comes from the listing the read follows, else from the note's
// own "per ...", else it is a listed resource; the dry run's note gives the fixed part and the slowest
// reads, slowest first.
TEST(Plan, EachPerItemReadIsToldByItsTimePerListedResource) {
  references::ScopedSourceTable table(references::SourceTable::parse_text(TABLE));
  struct Case {
    const char* service;
    const char* operation;
    const char* note;
    const char* per;
  } cases[] = {
      {"logs", "describe_log_streams", "Check last event timestamp per log group", "log group"},
      {"lambda", "list_tags", "Fetch tags per function", "function"},
      {"rds", "list_tags_for_resource", "Tag fetch per DB instance on an older-generation class", "DB instance"},
      {"ec2", "describe_volumes", "CPU avg+max per instance (14-day window)", "instance"},
      {"dynamodb", "describe_table", "ConsumedReadCapacityUnits per global secondary index of a table",
       "global secondary index"},
      {"ec2", "describe_route_tables", "Check if any route tables reference the NAT gateway", "listed resource"},
      {"route53", "list_resource_record_sets",
       "One read per item of route53:ListHostedZones, once per account", "hosted zone"},
      {"iam", "get_policy_version", "One read per item of iam:ListPolicies, once per account",
       "policy"},
      {"ec2", "describe_address_transfers",
       "One read per item of ec2:DescribeAddresses, once per region", "address"},
  };
  std::vector<ApiCallDescriptor> calls;
  for (const auto& c : cases) calls.emplace_back(c.service, c.operation, "per_resource", std::nullopt, c.note);
  std::vector<std::string> lines;
  ScanRequest req;
  req.regions.regions = {"us-east-1"};
  req.rules = {std::make_shared<DeclaringRule>("AWS-A-001", calls, std::vector<std::string>{})};
  services::Services services{.make_session = nullptr, .configured_region = [](const auto&) {
                                return std::optional<std::string>();
                              }};
  const Json doc = make_plan(req, services, [&](const std::string& line) { lines.push_back(line); });
  const Json& rows = doc["summary"]["per_item_reads"];
  ASSERT_EQ(rows.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(rows[i]["per"], cases[i].per) << cases[i].note;
  EXPECT_EQ(rows[0]["time"], "+0.04 s per log group at 25 a second");
  EXPECT_EQ(rows[1]["time"], "+0.067 s per function at 15 a second");
  EXPECT_EQ(rows[1]["rate_limit"], "lambda:control-plane");

  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "At AWS's published rates: 0.0 s for the calls made once per region or account (each listing's first "
            "page); then per listed resource, the slowest reads: +0.2 s per hosted zone at "
            "5 a second (route53:list_resource_record_sets), +0.067 s per function at 15 a second (lambda:list_tags), "
            "+0.05 s per instance at 20 a second (ec2:describe_volumes) (every read in summary.time_at_aws_rates).");
}

// The whole catalogue in one region: the plan stays small, and each rule run's entry holds no read of
// the map's however many types the rule asks about.
TEST(Plan, TheCatalogueInOneRegionListsTheMapsReadsOnce) {
  const Json doc = plan_of(rules::registry::all_rules(), {"us-east-1"});
  const std::string text = json_text(doc, JsonStyle::Indent2);
  const auto lines = std::count(text.begin(), text.end(), '\n');
  EXPECT_LT(lines, 20000) << "the plan of one region is " << lines << " lines";
  std::map<std::string, long long> by_key;
  for (const auto& [key, value] : doc.items()) by_key[key] = static_cast<long long>(json_text(value, JsonStyle::Indent2).size());
  for (const auto& [key, value] : doc["summary"].items())
    by_key["summary." + key] = static_cast<long long>(json_text(value, JsonStyle::Indent2).size());
  if (lines >= 20000)
    for (const auto& [key, size] : by_key) ADD_FAILURE() << key << ": " << size << " bytes";
  for (const auto& entry : doc["api_calls"])
    for (const auto& call : entry["calls"])
      EXPECT_EQ(call.value("note", "").rfind("What uses what", 0), std::string::npos) << entry["rule_id"];
  EXPECT_GT(doc["reference_map"]["listings_per_region"].get<long long>(), 0);
  EXPECT_EQ(doc["summary"]["planned_calls"]["total"].get<long long>(),
            doc["summary"]["total_fixed_calls"].get<long long>() +
                doc["summary"]["planned_calls"]["reference_map_listings"].get<long long>());
}

}  // namespace
}  // namespace drossmark::scan::plan
