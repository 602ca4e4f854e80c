// The dry run's plan of a scan: the rules' own calls once per rule run, the reference map's reads once
// for all of them, counted, and the time AWS's published rates set.
#include "drossmark/scan/plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "drossmark/core/region_codes.hpp"
#include "drossmark/references/far_calls.hpp"
#include "drossmark/references/reference_map.hpp"
#include "drossmark/references/source_table.hpp"
#include "drossmark/rules/registry.hpp"
#include "drossmark/scan/road.hpp"
#include "drossmark/util/numbers.hpp"
#include "drossmark/util/text.hpp"
#include "support/fake_aws.hpp"
#include "support/references_support.hpp"

#include <unistd.h>

#include <filesystem>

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
  core::schemas::BlastRadiusLevel assess_impact_reach(::aws::Session&, const Json&,
                                                      const std::string&) const override {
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

std::vector<ApiCallDescriptor> with(std::vector<ApiCallDescriptor> own,
                                    const std::vector<ApiCallDescriptor>& map) {
  own.insert(own.end(), map.begin(), map.end());
  return own;
}

Json plan_of(const std::vector<rules::registry::RulePtr>& rules, std::vector<std::string> regions) {
  ScanRequest req;
  req.regions.regions = std::move(regions);
  req.rules = rules;
  services::Services services{.make_session = nullptr,
                              .configured_region = [](const auto&) { return std::optional<std::string>(); }};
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
          "AWS-C-001",
          with({{"s3", "list_buckets", "fixed", 1}}, references::source_calls({ResourceType::BUCKET})),
          std::vector<std::string>{"s3:ListAllMyBuckets"}, true)};
  const Json doc = plan_of(rules, {"eu-west-1", "us-east-1"});

  // Each rule run lists only its own calls; the map's stand once, by the type that makes it read them.
  ASSERT_EQ(doc["api_calls"].size(), 5u);
  std::set<std::string> planned;
  for (const auto& entry : doc["api_calls"])
    for (const auto& call : entry["calls"]) planned.insert(call["operation"].get<std::string>());
  EXPECT_EQ(planned, (std::set<std::string>{"describe_metric_filters", "get_metric_statistics",
                                            "describe_volumes", "list_buckets"}));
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

  // The counted calls: the rules' fixed ones, the map's listings in each region (buckets once), and the
  // other regions' listings: a function's ARN can be named from any of the 15 other regions AWS enables
  // by default (their log groups' filters), an instance's id and a bucket's logging only from its own
  // region or globally.
  EXPECT_EQ(summary["planned_calls"]["fixed"], 63);
  EXPECT_EQ(summary["planned_calls"]["reference_map_listings"], 3 * 2 + 2);
  EXPECT_EQ(summary["planned_calls"]["other_regions_listings"], 15);
  EXPECT_EQ(summary["planned_calls"]["total"], 71 + 15);
  // The other regions' listings are made from the scan's start, whatever the account holds.
  EXPECT_EQ(summary["planned_calls"]["without_candidates"], 63 + 15);
  EXPECT_EQ(summary["planned_calls"]["conditional"], 3 * 2 + 2);
  const Json& others = doc["other_regions"];
  ASSERT_EQ(others["regions"].size(), 15u);
  EXPECT_EQ(std::count(others["regions"].begin(), others["regions"].end(), Json("us-east-1")), 0);
  EXPECT_EQ(others["listings_by_service"], (Json{{"logs", 15}}));
  for (const auto& region : others["per_region"]) {
    EXPECT_EQ(region["listings"], 1) << region["region"];
    EXPECT_EQ(region["services"], 1) << region["region"];
    EXPECT_EQ(summary["planned_calls"]["by_region"][region["region"].get<std::string>()], (Json{{"logs", 1}}))
        << region["region"];
    EXPECT_EQ(region["per_item_reads"], Json::array({"logs:describe_subscription_filters"}))
        << region["region"];
  }
  // Per region and service, every counted call: the scanned regions' own and the others'.
  const Json& by_region = summary["planned_calls"]["by_region"];
  EXPECT_EQ(by_region["ap-south-1"], (Json{{"logs", 1}}));
  // The account-wide rule and the global listings in the first region named.
  EXPECT_EQ(by_region["eu-west-1"], (Json{{"ec2", 2}, {"logs", 31}, {"s3", 2}, {"s3control", 2}}));
  EXPECT_EQ(by_region["us-east-1"], (Json{{"ec2", 2}, {"logs", 31}, {"s3control", 1}}));
  // One row per read made per listed item, whoever makes it, at the rate AWS allows it.
  struct Row {
    const char* operation;
    Json read_by;
    double rate;
  } rows[] = {{"get_metric_statistics", Json::array({"AWS-A-001"}), 400},
              {"describe_subscription_filters", Json::array({"reference map"}), 5},
              {"get_bucket_logging", Json::array({"reference map"}), 5500},
              // Every bucket's, of whatever region (the bucket listing is the account's), and the
              // other regions' log groups' filters (read there from the scan's start).
              {"get_bucket_logging", Json::array({"reference map"}), 5500},
              {"describe_subscription_filters", Json::array({"reference map"}), 5}};
  ASSERT_EQ(summary["per_item_reads"].size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Json& got = summary["per_item_reads"][i];
    EXPECT_EQ(got["operation"], rows[i].operation) << i;
    EXPECT_EQ(got["read_by"], rows[i].read_by) << i;
    EXPECT_EQ(got["requests_per_second"].get<double>(), rows[i].rate) << i;
  }
  // 30 metric-filter reads in each region at 5 a second, the regions side by side: the fixed part at
  // the rates only, under the name earlier plans gave it, and said so.
  EXPECT_EQ(summary["estimated_seconds_at_aws_rates"].get<double>(), 6.0);
  EXPECT_EQ(summary["time_at_aws_rates"]["estimated_seconds_at_aws_rates"].get<std::string>().rfind(
                "the fixed part at the rates only", 0),
            0u);
  // The per-item reads are told by their time per listed resource, never as a total the plan cannot know.
  const std::vector<std::string> times = {"+0.0025 s per log group at 400 a second",
                                          "+0.2 s per log group at 5 a second",
                                          "+0.00018 s per bucket at 5,500 a second",
                                          "+0.00018 s per bucket in another region at 5,500 a second",
                                          "+0.2 s per log group in another region at 5 a second"};
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Json& got = summary["per_item_reads"][i];
    EXPECT_EQ(got["time"], times[i]) << i;
    EXPECT_DOUBLE_EQ(got["seconds_per_item"].get<double>(), round_half_even(1.0 / rows[i].rate, 6)) << i;
  }
  EXPECT_EQ(summary["per_item_reads"][1]["rate_limit"], "logs:DescribeSubscriptionFilters");
  // Beside the rates, the round trips: 86 calls of 0.1 s, 16 in flight.
  const Json& time = summary["time_at_aws_rates"];
  EXPECT_EQ(time["rate_seconds"].get<double>(), 6.0);
  EXPECT_EQ(time["latency_seconds"].get<double>(), 0.5);
  EXPECT_EQ(time["fixed_seconds"].get<double>(), 6.5);
  EXPECT_EQ(time["fixed"],
            "6.5 s for the calls made once per region or account (each listing's first page), other regions' "
            "included: 6.0 s at AWS's published rates and 0.5 s of round trips");
  EXPECT_EQ(time["per_item"],
            Json::array({"+0.0025 s per log group at 400 a second (cloudwatch:get_metric_statistics)",
                         "+0.2 s per log group at 5 a second (logs:describe_subscription_filters)",
                         "+0.00018 s per bucket at 5,500 a second (s3:get_bucket_logging)",
                         "+0.00018 s per bucket in another region at 5,500 a second (s3:get_bucket_logging)",
                         "+0.2 s per log group in another region at 5 a second (logs:describe_subscription_filters)"}));
  EXPECT_EQ(time["total"].get<std::string>().rfind("not known before the scan", 0), 0u);

  // The permissions list every read planned: the rules' own and the map's for the types asked about.
  const auto actions = summary["required_permissions"].get<std::vector<std::string>>();
  for (const char* action :
       {"logs:DescribeMetricFilters", "ec2:DescribeVolumes", "s3:ListAllMyBuckets", "ec2:DescribeAddresses",
        "logs:DescribeLogGroups", "logs:DescribeSubscriptionFilters", "s3:GetBucketLogging",
        "s3:ListAccessPoints", "s3:ListMultiRegionAccessPoints"})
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
      {"rds", "list_tags_for_resource", "Tag fetch per DB instance on an older-generation class",
       "DB instance"},
      {"ec2", "describe_volumes", "CPU avg+max per instance (14-day window)", "instance"},
      {"dynamodb", "describe_table", "ConsumedReadCapacityUnits per global secondary index of a table",
       "global secondary index"},
      {"ec2", "describe_route_tables", "Check if any route tables reference the NAT gateway",
       "listed resource"},
      {"route53", "list_resource_record_sets",
       "One read per item of route53:ListHostedZones, once per account", "hosted zone"},
      {"iam", "get_policy_version", "One read per item of iam:ListPolicies, once per account", "policy"},
      {"ec2", "describe_address_transfers", "One read per item of ec2:DescribeAddresses, once per region",
       "address"},
  };
  std::vector<ApiCallDescriptor> calls;
  for (const auto& c : cases)
    calls.emplace_back(c.service, c.operation, "per_resource", std::nullopt, c.note);
  std::vector<std::string> lines;
  ScanRequest req;
  req.regions.regions = {"us-east-1"};
  req.rules = {std::make_shared<DeclaringRule>("AWS-A-001", calls, std::vector<std::string>{})};
  services::Services services{.make_session = nullptr,
                              .configured_region = [](const auto&) { return std::optional<std::string>(); }};
  const Json doc = make_plan(req, services, [&](const std::string& line) { lines.push_back(line); });
  const Json& rows = doc["summary"]["per_item_reads"];
  ASSERT_EQ(rows.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(rows[i]["per"], cases[i].per) << cases[i].note;
  EXPECT_EQ(rows[0]["time"], "+0.04 s per log group at 25 a second");
  EXPECT_EQ(rows[1]["time"], "+0.067 s per function at 15 a second");
  EXPECT_EQ(rows[1]["rate_limit"], "lambda:control-plane");

  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(
      lines.back(),
      "Time: 0.0 s for the calls made once per region or account (each listing's first page), other regions' "
      "included: 0.0 s at AWS's published rates and 0.0 s of round trips; then per listed resource, the "
      "slowest reads: +0.2 s per hosted zone "
      "at "
      "5 a second (route53:list_resource_record_sets), +0.067 s per function at 15 a second "
      "(lambda:list_tags), "
      "+0.05 s per instance at 20 a second (ec2:describe_volumes) (every read in "
      "summary.time_at_aws_rates).");
}

// An item's reads that share one of AWS's limits are added up per kind of item: a function's two
// control-plane reads take two turns of its 15 a second, its policy one of its own limit's; the dry
// run's note tells the sum.
TEST(Plan, AnItemsReadsThatShareALimitAreAddedUp) {
  references::ScopedSourceTable table(references::SourceTable::parse_text(TABLE));
  std::vector<ApiCallDescriptor> calls;
  calls.emplace_back("lambda", "list_aliases", "per_resource", std::nullopt, "Aliases per function");
  calls.emplace_back("lambda", "list_tags", "per_resource", std::nullopt, "Fetch tags per function");
  calls.emplace_back("lambda", "get_policy", "per_resource", std::nullopt, "Resource-based policy per function");
  ScanRequest req;
  req.regions.regions = {"us-east-1"};
  req.rules = {std::make_shared<DeclaringRule>("AWS-A-001", calls, std::vector<std::string>{})};
  services::Services services{.make_session = nullptr,
                              .configured_region = [](const auto&) { return std::optional<std::string>(); }};
  std::vector<std::string> lines;
  const Json doc = make_plan(req, services, [&](const std::string& line) { lines.push_back(line); });
  // Only the limits an item takes several reads of: one read is told in per_item_reads already.
  const Json& groups = doc["summary"]["per_item_by_rate_limit"];
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]["rate_limit"], "lambda:control-plane");
  EXPECT_EQ(groups[0]["reads"], Json::array({"lambda:list_aliases", "lambda:list_tags"}));
  EXPECT_EQ(groups[0]["requests_per_item"], 2);
  EXPECT_DOUBLE_EQ(groups[0]["seconds_per_item"].get<double>(), round_half_even(2.0 / 15, 6));
  EXPECT_EQ(groups[0]["time"], "+0.13 s per function at 15 a second (2 reads sharing lambda:control-plane)");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("the slowest reads: +0.13 s per function at 15 a second (2 reads sharing "
                              "lambda:control-plane), +0.067 s per function"),
            std::string::npos)
      << lines.back();
}

// One operation read for items of several kinds (a metric per function and per bucket) is a read of each
// kind: an account pays it once per function and once per bucket. The map's reads of every item are
// counted apart, as made only where a candidate is present.
TEST(Plan, AReadMadeForItemsOfSeveralKindsCountsForEach) {
  references::ScopedSourceTable table(references::SourceTable::parse_text(TABLE));
  ScanRequest req;
  req.regions.regions = {"us-east-1"};
  req.rules = {
      std::make_shared<DeclaringRule>(
          "AWS-A-001",
          with({{"cloudwatch", "get_metric_statistics", "per_resource", 1, "Invocations per function"},
                {"lambda", "list_tags", "per_resource_conditional", 1, "Own tags per function"}},
               references::source_calls({ResourceType::FUNCTION})),
          std::vector<std::string>{}),
      std::make_shared<DeclaringRule>(
          "AWS-B-001",
          std::vector<ApiCallDescriptor>{
              {"cloudwatch", "get_metric_statistics", "per_resource", 1, "BucketSizeBytes per bucket"}},
          std::vector<std::string>{})};
  services::Services services{.make_session = nullptr,
                              .configured_region = [](const auto&) { return std::optional<std::string>(); }};
  const Json doc = make_plan(req, services, [](const std::string&) {});
  std::vector<std::string> rows;
  for (const auto& row : doc["summary"]["per_item_reads"])
    rows.push_back(row["operation"].get<std::string>() + " per " + row["per"].get<std::string>());
  EXPECT_EQ(rows, (std::vector<std::string>{"get_metric_statistics per function", "list_tags per function",
                                            "get_metric_statistics per bucket",
                                            "describe_subscription_filters per log group",
                                            "describe_subscription_filters per log group in another region"}));
  std::map<std::string, std::vector<long long>> kinds;  // every_item, without candidates, judged_items
  for (const auto& kind : doc["summary"]["planned_calls"]["per_listed_item"])
    kinds[kind["per"].get<std::string>()] = {kind["every_item"].get<long long>(),
                                             kind["every_item_without_candidates"].get<long long>(),
                                             kind["judged_items"].get<long long>()};
  // The other regions' log groups' filters are read from the scan's start, candidates or not.
  EXPECT_EQ(kinds, (std::map<std::string, std::vector<long long>>{{"function", {1, 1, 1}},
                                                                  {"log group", {1, 0, 0}},
                                                                  {"bucket", {1, 1, 0}},
                                                                  {"log group in another region", {1, 1, 0}}}));
}

// The whole catalogue in one region: the plan stays small, and each rule run's entry holds no read of
// the map's however many types the rule asks about.
TEST(Plan, TheCatalogueInOneRegionListsTheMapsReadsOnce) {
  const Json doc = plan_of(rules::registry::all_rules(), {"us-east-1"});
  const std::string text = json_text(doc, JsonStyle::Indent2);
  const auto lines = std::count(text.begin(), text.end(), '\n');
  // (the other regions' per-item reads are rows of their own, counted per item of another region)
  EXPECT_LT(lines, 36000) << "the plan of one region is " << lines << " lines";
  std::map<std::string, long long> by_key;
  for (const auto& [key, value] : doc.items())
    by_key[key] = static_cast<long long>(json_text(value, JsonStyle::Indent2).size());
  for (const auto& [key, value] : doc["summary"].items())
    by_key["summary." + key] = static_cast<long long>(json_text(value, JsonStyle::Indent2).size());
  if (lines >= 36000)
    for (const auto& [key, size] : by_key) ADD_FAILURE() << key << ": " << size << " bytes";
  for (const auto& entry : doc["api_calls"])
    for (const auto& call : entry["calls"])
      EXPECT_EQ(call.value("note", "").rfind("What uses what", 0), std::string::npos) << entry["rule_id"];
  EXPECT_GT(doc["reference_map"]["listings_per_region"].get<long long>(), 0);
  EXPECT_EQ(doc["summary"]["planned_calls"]["total"].get<long long>(),
            doc["summary"]["total_fixed_calls"].get<long long>() +
                doc["summary"]["planned_calls"]["reference_map_listings"].get<long long>() +
                doc["summary"]["planned_calls"]["other_regions_listings"].get<long long>());
  // The total is what an account with nothing idle makes (the rules' fixed calls and the other regions'
  // listings, made from the scan's start) and what only candidates make; of an item's reads made for
  // every item, the map's are only made for candidates.
  const Json& planned = doc["summary"]["planned_calls"];
  EXPECT_EQ(planned["without_candidates"].get<long long>(),
            doc["summary"]["total_fixed_calls"].get<long long>() + planned["other_regions_listings"].get<long long>());
  EXPECT_EQ(planned["total"].get<long long>(),
            planned["without_candidates"].get<long long>() + planned["conditional"].get<long long>());
  bool map_reads_left_out = false;
  for (const auto& kind : planned["per_listed_item"]) {
    EXPECT_LE(kind["every_item_without_candidates"].get<long long>(), kind["every_item"].get<long long>())
        << kind["per"];
    map_reads_left_out = map_reads_left_out || kind["every_item_without_candidates"] != kind["every_item"];
  }
  EXPECT_TRUE(map_reads_left_out);
  // A one-region scan reads every other region for what can be named from there: far more calls than
  // the region's own listings, all counted.
  EXPECT_EQ(doc["other_regions"]["regions"].size(), 16u);
  EXPECT_GT(doc["summary"]["planned_calls"]["other_regions_listings"].get<long long>(),
            doc["summary"]["planned_calls"]["reference_map_listings"].get<long long>());
  long long by_region = 0;
  for (const auto& [region, services] : doc["summary"]["planned_calls"]["by_region"].items())
    for (const auto& [service, n] : services.items()) by_region += n.get<long long>();
  EXPECT_EQ(by_region, doc["summary"]["planned_calls"]["total"].get<long long>());
}

}  // namespace
}  // namespace drossmark::scan::plan

namespace drossmark::scan::plan {
namespace {
// Sources as the map reads them across regions: a workgroup's output location names a bucket from any
// region (then one read per workgroup), a mapping names a function by ARN from any region, a metric
// filter names a log group by its bare name (its own region's only), a schedule is offered in two
// regions only.
const char* const FAR_TABLE = R"({"sources": [
  {"service": "athena", "operation": "GetWorkGroup", "iam_action": "athena:GetWorkGroup", "input": {},
   "follows": {"operation": "ListWorkGroups", "items": "WorkGroups[]", "bind": {"WorkGroup": "Name"}},
   "fields": [{"path": "WorkGroup.Configuration.ResultConfiguration.OutputLocation", "types": ["bucket"], "kind": "s3_uri"}]},
  {"service": "lambda", "operation": "ListEventSourceMappings", "iam_action": "lambda:ListEventSourceMappings", "input": {},
   "fields": [{"path": "EventSourceMappings[].FunctionArn", "types": ["function"], "kind": "arn"}]},
  {"service": "logs", "operation": "DescribeMetricFilters", "iam_action": "logs:DescribeMetricFilters", "input": {},
   "fields": [{"path": "metricFilters[].logGroupName", "types": ["log_group"], "kind": "name"}]},
  {"service": "scheduler", "operation": "ListSchedules", "iam_action": "scheduler:ListSchedules", "input": {},
   "regions": ["us-east-1", "eu-west-1"],
   "fields": [{"path": "Schedules[].Target.Arn", "types": ["function"], "kind": "arn"}]}
]})";

// What the plan counts in each other region is what the map reads there: a one-region scan of
// us-east-1 judging a bucket, a function and a log group on a recording fake of an account that enabled
// three regions.
TEST(Plan, OtherRegionsCountsAreTheReadsTheMapMakesThere) {
  references::ScopedSourceTable table(references::SourceTable::parse_text(FAR_TABLE));
  using testing::FakeAws;
  auto aws = std::make_shared<FakeAws>();
  aws->handle("athena", "ListWorkGroups", [](const Json&, const std::string& region) {
    return region == "eu-west-1" ? Json{{"WorkGroups", {{{"Name", "reports"}}}}}
                                 : Json{{"WorkGroups", Json::array()}};
  });
  aws->fallback("athena", "GetWorkGroup", Json::object());
  aws->fallback("lambda", "ListEventSourceMappings", {{"EventSourceMappings", Json::array()}});
  aws->fallback("logs", "DescribeMetricFilters", {{"metricFilters", Json::array()}});
  aws->fallback("scheduler", "ListSchedules", {{"Schedules", Json::array()}});
  aws->fallback("s3control", "ListAccessPoints", {{"AccessPointList", Json::array()}});
  aws->fallback("s3control", "ListMultiRegionAccessPoints", {{"AccessPoints", Json::array()}});
  auto session = aws->session();
  core::SharedReads reads;
  const std::vector<std::string> enabled = {"ap-south-1", "eu-west-1", "us-east-1"};
  references::set_enabled_regions(reads, enabled);
  references::ReferenceMap map(*session, "111122223333", reads);
  map.usage("us-east-1", {{.type = ResourceType::BUCKET, .id = "results"},
                          {.type = ResourceType::FUNCTION,
                           .id = "worker",
                           .arn = "arn:aws:lambda:us-east-1:111122223333:function:worker"},
                          {.type = ResourceType::LOG_GROUP, .id = "/app"}});

  const std::vector<ResourceType> types = {ResourceType::BUCKET, ResourceType::FUNCTION,
                                           ResourceType::LOG_GROUP};
  const std::vector<rules::registry::RulePtr> rules = {std::make_shared<DeclaringRule>(
      "AWS-A-001", references::source_calls(types), std::vector<std::string>{})};
  const Json doc = plan_of(rules, {"us-east-1"});
  for (const char* region : {"ap-south-1", "eu-west-1"}) {
    // What the fake was asked in the region, listings and per-item reads apart.
    std::map<std::string, long long> listings;
    std::set<std::string> per_item;
    for (const auto& call : aws->calls()) {
      if (call.region != region) continue;
      if (call.operation == "GetWorkGroup")
        per_item.insert(call.service + ":" + references::snake_case(call.operation));
      else
        ++listings[call.service];
    }
    const Json* planned = nullptr;
    for (const auto& r : doc["other_regions"]["per_region"])
      if (r["region"] == region) planned = &r;
    ASSERT_NE(planned, nullptr) << region;
    std::map<std::string, long long> planned_listings;
    for (const auto& [service, n] : doc["summary"]["planned_calls"]["by_region"][region].items())
      planned_listings[service] = n.get<long long>();
    EXPECT_EQ(planned_listings, listings) << region;
    long long total = 0;
    for (const auto& [service, n] : listings) total += n;
    EXPECT_EQ((*planned)["listings"], total)
        << region;
    std::set<std::string> planned_per_item;
    for (const auto& r : (*planned)["per_item_reads"]) planned_per_item.insert(r.get<std::string>());
    // The plan names the per-item read wherever it can be made; the fake's account made it where a
    // workgroup was listed.
    EXPECT_TRUE(
        std::includes(planned_per_item.begin(), planned_per_item.end(), per_item.begin(), per_item.end()))
        << region;
    EXPECT_EQ(planned_per_item, std::set<std::string>{"athena:get_work_group"}) << region;
  }
  EXPECT_FALSE(aws->calls("athena", "GetWorkGroup").empty()) << "eu-west-1's workgroup was read";
}
}  // namespace
}  // namespace drossmark::scan::plan

namespace drossmark::scan::plan {
namespace {
// Hears nothing: the scan below is counted by its calls.
class QuietObserver : public Observer {
 public:
  void note(const std::string&) override {}
  void say(const std::string&) override {}
  void scan_begins(const ScanStart&) override {}
  void run_begins(bool) override {}
  void progress(const ProgressEvent&) override {}
  void run_ends() override {}
  void storing_begins() override {}
  bool interrupted() const override { return false; }
};

// An ordinary account: log groups, functions and buckets in the scanned region, every region AWS enables
// by default enabled, nothing else. Every one is in use (recent events, invocations, requests) but, with
// `idle_ones`, the first of each kind: no event for 90 days, never invoked, never requested (so what
// could name one is read, in every region).
constexpr int GROUPS = 60, FUNCTIONS = 30, BUCKETS = 10;
const Timestamp ORDINARY_NOW = Timestamp::utc(2030, 1, 15);

// Other regions' resources (`others`): their log groups, functions and buckets, none of them of a region
// the scan covers.
struct OtherRegions {
  std::vector<std::string> regions;
  int groups = 0, functions = 0, buckets = 0;  // in each of them
};

std::shared_ptr<testing::FakeAws> ordinary_account(bool idle_ones, const OtherRegions& others = {}) {
  const Timestamp now = ORDINARY_NOW;
  auto aws = std::make_shared<testing::FakeAws>();
  aws->lenient();
  testing::script_no_references(*aws);
  aws->on("sts", "GetCallerIdentity", {{"Account", "111122223333"}, {"Arn", "arn:aws:iam::111122223333:user/t"}});
  Json regions = Json::array();
  for (const auto& r : core::region_codes::default_enabled_regions())
    regions.push_back({{"RegionName", r}, {"OptInStatus", "opt-in-not-required"}});
  aws->on("ec2", "DescribeRegions", {{"Regions", regions}});
  aws->fallback("resourcegroupstaggingapi", "GetResources", {{"ResourceTagMappingList", Json::array()}});

  Json groups = Json::array();
  for (int i = 0; i < GROUPS; ++i)
    groups.push_back({{"logGroupName", "/app/g" + std::to_string(i)},
                      {"arn", "arn:aws:logs:us-east-1:111122223333:log-group:/app/g" + std::to_string(i) + ":*"},
                      {"retentionInDays", 30},
                      {"storedBytes", 1048576}});
  aws->on("logs", "DescribeLogGroups", {{"logGroups", groups}}, "us-east-1");
  aws->handle("logs", "DescribeLogStreams", [now, idle_ones](const Json& p, const std::string&) {
    const long long days = idle_ones && p.at("logGroupName") == "/app/g0" ? 90 : 0;
    return Json{{"logStreams",
                 {{{"logStreamName", "s"}, {"lastEventTimestamp", now.plus_days(-days - 0.1).unix_micros() / 1000}}}}};
  });
  Json functions = Json::array();
  for (int i = 0; i < FUNCTIONS; ++i)
    functions.push_back({{"FunctionName", "f" + std::to_string(i)},
                         {"FunctionArn", "arn:aws:lambda:us-east-1:111122223333:function:f" + std::to_string(i)},
                         {"Version", "$LATEST"},
                         {"Runtime", "python3.12"},
                         {"Architectures", {"arm64"}},
                         {"PackageType", "Zip"},
                         {"LastModified", "2029-06-01T10:00:00.000+0000"}});
  aws->on("lambda", "ListFunctions", {{"Functions", functions}}, "us-east-1");
  Json buckets = Json::array();
  for (int i = 0; i < BUCKETS; ++i)
    buckets.push_back({{"Name", "bucket-" + std::to_string(i)},
                       {"BucketRegion", "us-east-1"},
                       {"CreationDate", "2029-01-01T00:00:00+00:00"}});
  for (const auto& region : others.regions) {
    Json far_groups = Json::array(), far_functions = Json::array();
    for (int i = 0; i < others.groups; ++i)
      far_groups.push_back({{"logGroupName", "/far/g" + std::to_string(i)},
                            {"arn", "arn:aws:logs:" + region + ":111122223333:log-group:/far/g" + std::to_string(i) + ":*"},
                            {"retentionInDays", 30},
                            {"storedBytes", 1048576}});
    for (int i = 0; i < others.functions; ++i)
      far_functions.push_back({{"FunctionName", "far" + std::to_string(i)},
                               {"FunctionArn", "arn:aws:lambda:" + region + ":111122223333:function:far" + std::to_string(i)},
                               {"Version", "$LATEST"},
                               {"Runtime", "python3.12"},
                               {"PackageType", "Zip"}});
    aws->on("logs", "DescribeLogGroups", {{"logGroups", far_groups}}, region);
    aws->on("lambda", "ListFunctions", {{"Functions", far_functions}}, region);
    for (int i = 0; i < others.buckets; ++i)
      buckets.push_back({{"Name", region + "-bucket-" + std::to_string(i)},
                         {"BucketRegion", region},
                         {"CreationDate", "2029-01-01T00:00:00+00:00"}});
  }
  aws->on("s3", "ListBuckets", {{"Buckets", buckets}});
  aws->on("s3", "ListBucketMetricsConfigurations", {{"MetricsConfigurationList", {{{"Id", "EntireBucket"}}}}});
  aws->on("s3", "ListObjectsV2", {{"KeyCount", 1}});
  aws->on("s3", "GetBucketLifecycleConfiguration", {{"Rules", {{{"ID", "r"}, {"Status", "Enabled"}}}}});
  // Every other metric busy: invoked, requested, written to.
  aws->handle("cloudwatch", "GetMetricStatistics", [now, idle_ones](const Json& p, const std::string&) {
    const std::string metric = p.at("MetricName");
    const Json& dimensions = p.at("Dimensions");
    const std::string named = dimensions.empty() ? "" : dimensions[0].at("Value").get<std::string>();
    const bool idle =
        (named == "f0" && metric == "Invocations") || (named == "bucket-0" && metric == "AllRequests");
    if (idle_ones && idle) return Json{{"Datapoints", Json::array()}};
    return Json{{"Datapoints", {{{"Timestamp", now.plus_days(-1).isoformat()},
                                 {"Sum", 100.0},
                                 {"Average", 50.0},
                                 {"Maximum", 100.0}}}}};
  });
  return aws;
}

// What a scan of the account's us-east-1 by every rule finds ("rule resource"), the account's calls
// counted on the fake.
std::vector<std::string> scan_every_rule(const std::shared_ptr<testing::FakeAws>& aws) {
  const auto dir = std::filesystem::temp_directory_path() / ("drossmark-plan-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ScanRequest req;
  req.regions.regions = {"us-east-1"};
  req.rules = rules::registry::all_rules();
  req.db_path = dir / "findings.db";
  req.scan_time = ORDINARY_NOW;
  services::Services services{
      .make_session = [aws](const services::SessionRequest& r) { return aws->session(r.region.value_or("us-east-1")); },
      .configured_region = [](const services::SessionRequest&) { return std::optional<std::string>(); }};
  QuietObserver observer;
  const ScanResult result = run_scan(req, services, observer);
  std::filesystem::remove_all(dir);
  std::vector<std::string> found;
  if (result.envelope)
    for (const auto& f : result.envelope->findings) found.push_back(f.rule_id + " " + f.resource_id);
  return found;
}

// The plan's count of that scan's calls: planned_calls[`fixed`], plus for each kind of item the account
// holds, its items times per_listed_item[][`per_item`].
double planned_for_ordinary_account(const Json& planned, const char* fixed, const char* per_item) {
  const std::map<std::string, int> items = {{"log group", GROUPS}, {"function", FUNCTIONS}, {"bucket", BUCKETS}};
  double counted = planned[fixed].get<double>();
  for (const auto& kind : planned["per_listed_item"])
    if (const auto it = items.find(kind["per"].get<std::string>()); it != items.end())
      counted += it->second * kind[per_item].get<double>();
  return counted;
}

// The same for an account whose other regions hold items too: each kind's reads made for every item of
// another region ("<kind> in another region") times the items there.
double planned_for_many_regions(const Json& planned, const OtherRegions& others) {
  const int n = static_cast<int>(others.regions.size());
  const std::map<std::string, int> items = {
      {"log group", GROUPS},       {"function", FUNCTIONS},
      {"bucket", BUCKETS},         {"log group in another region", others.groups * n},
      {"function in another region", others.functions * n}, {"bucket in another region", others.buckets * n}};
  double counted = planned["total"].get<double>();
  for (const auto& kind : planned["per_listed_item"])
    if (const auto it = items.find(kind["per"].get<std::string>()); it != items.end())
      counted += it->second * kind["every_item"].get<double>();
  return counted;
}

// The account's calls by operation, for a failure message.
std::string calls_by_operation(const testing::FakeAws& aws) {
  std::map<std::string, long long> by_operation;
  for (const auto& call : aws.calls()) ++by_operation[call.service + ":" + call.operation];
  std::string calls;
  for (const auto& [operation, n] : by_operation) calls += operation + " " + std::to_string(n) + "\n";
  return calls;
}

// With a few idle: the plan's count (its counted calls, and each kind of item's reads made for every item
// listed, times the items) is within a quarter of the calls the scan of every rule makes.
TEST(Plan, AnOrdinaryAccountsCallsAreWithinAQuarterOfThePlan) {
  auto aws = ordinary_account(true);
  scan_every_rule(aws);
  const auto made = static_cast<double>(aws->calls().size());
  const Json doc = plan_of(rules::registry::all_rules(), {"us-east-1"});
  const Json& planned = doc["summary"]["planned_calls"];
  const double counted = planned_for_ordinary_account(planned, "total", "every_item");
  EXPECT_LE(counted, made * 1.25) << calls_by_operation(*aws) << json_text(planned, JsonStyle::Indent2);
  EXPECT_GE(counted, made * 0.75) << calls_by_operation(*aws) << json_text(planned, JsonStyle::Indent2);
}

// Nothing idle: no candidate, so the map reads nothing and no rule judges an item further. The plan's
// count without candidates (the rules' fixed calls, and each kind of item's reads a rule makes for every
// item listed, times the items) is within a quarter of the calls made; the plan's total, which counts
// the map's reads of every item as if each were a candidate, is more than such an account costs (the
// other regions' listings are made from the scan's start whatever it holds: both count them).
TEST(Plan, AnAccountWithNothingIdleIsWithinAQuarterOfThePlanWithoutCandidates) {
  auto aws = ordinary_account(false);
  EXPECT_EQ(scan_every_rule(aws), std::vector<std::string>{});
  const auto made = static_cast<double>(aws->calls().size());
  const Json doc = plan_of(rules::registry::all_rules(), {"us-east-1"});
  const Json& planned = doc["summary"]["planned_calls"];
  const double counted =
      planned_for_ordinary_account(planned, "without_candidates", "every_item_without_candidates");
  EXPECT_LE(counted, made * 1.25) << calls_by_operation(*aws) << json_text(planned, JsonStyle::Indent2);
  EXPECT_GE(counted, made * 0.75) << calls_by_operation(*aws) << json_text(planned, JsonStyle::Indent2);
  EXPECT_GT(planned_for_ordinary_account(planned, "total", "every_item"), counted);
}

// A one-region scan of an account whose other regions hold more than the scanned one: the plan counts
// what those regions' items cost (the reads made for each item of another region, by kind), and its
// count is within a quarter of the calls the scan makes. The reads AWS keeps in their item's own region
// (a log group's subscription filters, a bucket's logging) are not made for the other regions' items.
TEST(Plan, AOneRegionScanOfAManyRegionAccountIsWithinAQuarterOfThePlan) {
  const OtherRegions others{.regions = {"eu-west-1", "ap-south-1", "us-west-2"}, .groups = 80, .functions = 40, .buckets = 20};
  auto aws = ordinary_account(true, others);
  scan_every_rule(aws);
  const auto made = static_cast<double>(aws->calls().size());
  const Json doc = plan_of(rules::registry::all_rules(), {"us-east-1"});
  const Json& planned = doc["summary"]["planned_calls"];
  const double counted = planned_for_many_regions(planned, others);
  EXPECT_LE(counted, made * 1.25) << calls_by_operation(*aws) << json_text(planned, JsonStyle::Indent2);
  EXPECT_GE(counted, made * 0.75) << calls_by_operation(*aws) << json_text(planned, JsonStyle::Indent2);
  for (const auto& call : aws->calls()) {
    if (call.region == "us-east-1") continue;
    EXPECT_NE(call.operation, "DescribeSubscriptionFilters") << call.region;
    EXPECT_NE(call.operation, "ListFunctionUrlConfigs") << call.region;
  }
  std::set<std::string> logging_read;
  for (const auto& call : aws->calls("s3", "GetBucketLogging")) logging_read.insert(call.params.value("Bucket", ""));
  for (const auto& bucket : logging_read) EXPECT_EQ(bucket.rfind("bucket-", 0), 0u) << bucket << ": another region's";
}
}  // namespace
}  // namespace drossmark::scan::plan
