/*
 * Runs the Redshift cluster schedule rule against a scripted fake AWS account and checks which
 * clusters are reported, for what amount, and with what evidence and advice. The tests describe
 * clusters as DescribeClusters entries and hand them to account_with(), which scripts the replies
 * the rule reads. The scan then goes through run() when findings are enough, or run_recording()
 * when failed look-ups matter too. Replies that differ from the defaults must be scripted after
 * account_with() and before the scan. Prices come from one shared snapshot, so expected amounts
 * follow on-demand nodes x hourly price x 365: two ra3.4xlarge nodes in us-east-1 give 2 x 3.26 x
 * 365 = 2379.8.
 */
#include "drossmark/rules/schedule_blindness/schedule_blind_warehouse.hpp"

#include <gtest/gtest.h>

#include "drossmark/references/source_table.hpp"
#include "drossmark/remediation/sanitize.hpp"

#include <functional>

#include <algorithm>

#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/util/log.hpp"
#include "rules/rule_test_support.hpp"
#include "rules/dependents_support.hpp"

namespace drossmark::rules::schedule_blindness::schedule_blind_warehouse {
namespace {
using drossmark::testing::fake_account;
using drossmark::testing::FakeAws;
using drossmark::testing::scan_time;
using kit::OwnershipSignal;

// The defaults describe a cluster that the rule reports: available, with two nodes that have a
// list price. Changing the node type or count here shifts the expected amounts in most tests
// below.
Json cluster(const std::string& id, const Json& extra = Json::object()) {
  Json c = {{"ClusterIdentifier", id},
            {"ClusterStatus", "available"},
            {"NodeType", "ra3.4xlarge"},
            {"NumberOfNodes", 2}};
  // Top-level keys in extra replace the defaults or are added to them. This cannot remove a key,
  // so a test that needs a field to be absent has to erase it itself.
  c.update(extra);
  return c;
}

// Scheduled actions per action type: "found", "none" or "fails".
struct Schedules {
  // With both left at "none" the cluster counts as unscheduled, which is why tests about other
  // matters can pass {}.
  std::string pause = "none";
  std::string resume = "none";
};

// The id is derived from the node type alone, so two reservations of one type share an id. The
// "reservations add up" case therefore also shows that counts are summed per entry, not merged by
// id.
Json reserved(const std::string& type, int count, const std::string& state = "active") {
  return {{"ReservedNodeId", "rn-" + type}, {"NodeType", type}, {"NodeCount", count}, {"State", state}};
}

// Both trailing parameters default to the plainest account: no scheduled actions and no reserved
// nodes, so the full node count is charged as on-demand.
std::shared_ptr<FakeAws> account_with(const std::vector<Json>& clusters, Schedules schedules = {},
                                      const std::vector<Json>& reserved_nodes = {}) {
  auto aws = fake_account();
  drossmark::testing::script_no_warehouse_users(*aws);
  aws->pages("redshift", "DescribeClusters", {{{"Clusters", clusters}}});
  aws->pages("redshift", "DescribeReservedNodes", {{{"ReservedNodes", reserved_nodes}}});
  // Captures schedules by copy because the handler is called during the scan, after this function
  // and its parameters are gone.
  aws->handle(
      "redshift", "DescribeScheduledActions", [schedules](const Json& params, const std::string&) -> Json {
        // The region-wide read of what targets each cluster (no action type): none here.
        if (!params.contains("TargetActionType")) return {{"ScheduledActions", Json::array()}};
        // Any action type other than PauseCluster gets the resume answer, so the two look-ups can
        // be made to succeed or fail independently.
        const std::string what =
            params.at("TargetActionType") == "PauseCluster" ? schedules.pause : schedules.resume;
        // A thrown ServiceError stands for a look-up that gave no answer, which the rule must keep
        // apart from the empty list below, an answer of "no such action".
        if (what == "fails")
          throw aws::ServiceError("UnsupportedOperation", "not here", 400, "DescribeScheduledActions");
        if (what == "found") return {{"ScheduledActions", {{{"ScheduledActionName", "nightly"}}}}};
        return {{"ScheduledActions", Json::array()}};
      });
  return aws;
}

// AWS's on-demand node prices (the snapshot's redshift_node family), ra3.large included.
std::shared_ptr<const pricing::snapshot::SnapshotLoader> prices() {
  // Built on the first call and shared by later scans. dc2.large has no sa-east-1 price, and no
  // type has one for eu-west-3, so the fallback case there depends on these gaps.
  static const auto loader =
      drossmark::testing::snapshot_of({{"redshift_node",
                                        {{"ra3.4xlarge", {{"us-east-1", 3.26}, {"sa-east-1", 5.195}}},
                                         {"ra3.large", {{"us-east-1", 0.543}, {"sa-east-1", 0.866}}},
                                         {"dc2.large", {{"us-east-1", 0.25}}}}}});
  return loader;
}

// Takes options by value so that it can set the scan time without touching the caller's copy. Use
// it where only the findings are checked.
std::vector<Finding> run(const std::shared_ptr<FakeAws>& aws, ScanOptions options = {},
                         const std::string& region = "us-east-1") {
  // Overrides any scan time the caller set, which keeps scanned_at and date-based exemptions
  // independent of the day the tests run.
  options.scan_time = scan_time();
  return ScheduleBlindRedshiftCluster(prices()).scan(*aws->session(), region, "tenant-1", std::move(options));
}

// Returns the recorded failed look-ups beside the findings. Region and options are fixed here, so
// tests that vary either one go through run().
drossmark::testing::RuleRun run_recording(const std::shared_ptr<FakeAws>& aws) {
  return drossmark::testing::scan_recording_lookups(ScheduleBlindRedshiftCluster(prices()), *aws->session(),
                                                    "us-east-1");
}

TEST(ScheduleBlindRedshiftCluster, SchedulesAndFailedLookUps) {
  // lookups counts the rule's DescribeScheduledActions calls, and warned means the schedule stayed
  // unknown: one warning, one recorded look-up and no finding.
  struct Case {
    std::string name;
    Schedules schedules;
    bool reported;
    std::size_t lookups;
    bool warned = false;
  };
  // Pause is asked first, and a match ends the search after one call. Otherwise resume is asked as
  // well, and a match there also settles the question, even when the pause look-up failed. With no
  // match, a single failure is enough to make the schedule unknown.
  const Case cases[] = {
      {"no schedule", {}, true, 2},
      {"a pause action", {"found", "none"}, false, 1},
      {"only a resume action", {"none", "found"}, false, 2},
      {"both look-ups fail: unknown, not unscheduled", {"fails", "fails"}, false, 2, true},
      {"pause fails, resume finds none: still unknown", {"fails", "none"}, false, 2, true},
      {"pause fails, resume found", {"fails", "found"}, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = account_with({cluster("dw-1")}, c.schedules);
    // Created anew for each case, before the scan, so that the count of warnings covers this case
    // alone.
    log::Capture logs;
    auto result = run_recording(aws);
    // Nothing is reported for an unknown schedule: a failed read must not turn into a claim that
    // the cluster is unscheduled.
    EXPECT_EQ(result.findings.size(), c.reported ? 1u : 0u);
    // The rule's own reads only: a cluster's scheduled actions act on it, they do not use it, so the
    // reference map does not read them.
    EXPECT_EQ(aws->calls("redshift", "DescribeScheduledActions").size(), c.lookups);
    // Two failed look-ups for one cluster still give one warning, as the "both look-ups fail" case
    // shows.
    EXPECT_EQ(logs.messages(spdlog::level::warn).size(), c.warned ? 1u : 0u);
    // An unknown schedule leaves the cluster unjudged, and the scan says so.
    ASSERT_EQ(result.lookups.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_EQ(result.lookups[0].operation, "redshift:DescribeScheduledActions");
      EXPECT_EQ(result.lookups[0].error_code, "UnsupportedOperation");
      // Counts clusters, not calls: two failed calls about dw-1 leave one cluster unjudged.
      EXPECT_EQ(result.lookups[0].unjudged, 1);
    }
  }
  // The first call has to ask for PauseCluster and filter on this cluster's identifier. Without
  // the filter, an action on another cluster could pass for a schedule on this one.
  auto aws = account_with({cluster("dw-1")});
  run(aws);
  EXPECT_EQ(
      aws->calls("redshift", "DescribeScheduledActions")[0].params,
      Json::parse(
          R"({"TargetActionType":"PauseCluster","Filters":[{"Name":"cluster-identifier","Values":["dw-1"]}]})"));
}

TEST(ScheduleBlindRedshiftCluster, PricesAndNodeCounts) {
  struct Case {
    Json extra;
    double waste;
    double node_score;
  };
  // Each amount is nodes x price x 365. One dc2.large gives 0.25 x 365 = 91.25; three nodes of an
  // unlisted type fall back to 1.0 an hour and give 1095. With type and count both absent the rule
  // assumes one node at 1.0, hence 365.
  const Case cases[] = {
      {{{"NodeType", "ra3.4xlarge"}, {"NumberOfNodes", 2}}, 2379.8, 0.6},
      {{{"NodeType", "dc2.large"}, {"NumberOfNodes", 1}}, 91.25, 0.6},
      {{{"NodeType", "ds9.mystery"}, {"NumberOfNodes", 3}}, 1095.0, 1.0},
      // Missing from the rule's own table (priced at the 1.0 default before): 1.84 times too high.
      {{{"NodeType", "ra3.large"}, {"NumberOfNodes", 1}}, 198.2, 0.6},
      {{{"NodeType", nullptr}, {"NumberOfNodes", nullptr}}, 365.0, 0.6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    Json entry = cluster("dw-1");
    // A null in the case means the field is missing from AWS's reply, so the key is erased;
    // update() would leave a null value in place instead.
    for (auto& [k, v] : c.extra.items())
      if (v.is_null())
        entry.erase(k);
      else
        entry[k] = v;
    auto findings = run(account_with({entry}));
    ASSERT_EQ(findings.size(), 1u);
    // The amount is rounded to cents before it is compared: one ra3.large is 0.543 x 365 =
    // 198.195, expected as 198.2.
    EXPECT_EQ(findings[0].estimated_monthly_waste_usd, c.waste);
  }
  EXPECT_EQ(hourly_price("RA3.4XLARGE"), 1.0);  // exact, case-sensitive
}

TEST(ScheduleBlindRedshiftCluster, StatusExemptionParkingAndOwnership) {
  const exemptions::label_waiver::ExemptionChecker checker;
  auto tags = [](const Json& list) { return Json{{"Tags", list}}; };
  struct Case {
    std::string name;
    Json extra;
    bool reported;
    OwnershipSignal owner = OwnershipSignal::UNOWNED;
  };
  // The first four are dropped for their status or tag. The rest are reported and differ in
  // ownership: a blank value names nobody, and "OWNER" does not count because the key's case
  // matters.
  const Case cases[] = {
      {"paused", {{"ClusterStatus", "paused"}}, false},
      {"resizing", {{"ClusterStatus", "resizing"}}, false},
      {"exempt", tags({{{"Key", "drossmark:exempt"}, {"Value", "2099-01-01"}}}), false},
      {"parked", tags({{{"Key", "drossmark:parked"}, {"Value", "true"}}}), false},
      {"blank Owner", tags({{{"Key", "Owner"}, {"Value", "  "}}}), true, OwnershipSignal::UNOWNED},
      {"created-by", tags({{{"Key", "created-by"}, {"Value", "ana"}}}), true, OwnershipSignal::OWNED},
      {"OWNER in capitals", tags({{{"Key", "OWNER"}, {"Value", "ana"}}}), true, OwnershipSignal::UNOWNED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = account_with({cluster("dw-1", c.extra)});
    // The options hold a pointer to the checker, so it is declared outside the loop and outlives
    // every scan made here.
    auto findings = run(aws, ScanOptions{.exemption_checker = &checker});
    ASSERT_EQ(findings.size(), c.reported ? 1u : 0u);
    if (!c.reported) {
      // Status, exemption and parking are settled before any schedule is read, so a skipped
      // cluster costs no DescribeScheduledActions call.
      EXPECT_TRUE(aws->calls("redshift", "DescribeScheduledActions").empty());
      // Leaves before findings[0], which would be out of range for an unreported cluster.
      continue;
    }
    EXPECT_EQ(findings[0].ownership_signal, c.owner);
  }
}

TEST(ScheduleBlindRedshiftCluster, FindingFields) {
  auto aws = account_with(
      {cluster("dw-1", {{"ClusterCreateTime", "2024-06-01T10:00:00+00:00"},
                        {"Tags", {{{"Key", "env"}, {"Value", "a"}}, {{"Key", "env"}, {"Value", "b"}}}}})});
  auto findings = run(aws, ScanOptions{.account_id = "999999999999"});
  ASSERT_EQ(findings.size(), 1u);
  const Finding& f = findings[0];
  EXPECT_EQ(f.estimated_monthly_waste_usd, 2379.8);
  EXPECT_EQ(f.account_id, drossmark::testing::TEST_ACCOUNT);  // from STS, not the option
  EXPECT_EQ(f.resource_type, "redshift:cluster");
  EXPECT_EQ(f.scanned_at, scan_time().isoformat());
  // The cluster carries the key "env" twice, with values a and b; the later one wins.
  EXPECT_EQ(f.tags.at("env"), "b");
  // Compares the whole object, so an evidence key that is added, renamed or dropped makes this
  // fail. The dependency entries are taken out first and have their own test below.
  EXPECT_EQ(drossmark::testing::without_dependency_checks(f.evidence),
            Json({{"cluster_identifier", "dw-1"},
                  {"node_type", "ra3.4xlarge"},
                  {"number_of_nodes", 2},
                  {"cluster_status", "available"},
                  {"has_scheduled_pause", false},
                  {"cluster_create_time", "2024-06-01T10:00:00+00:00"},
                  {"impact_reach_reason",
                   "Pausing a Redshift cluster stops all queries. Schedule during known idle windows only."},
                  {"cost_estimate_quality", "approximate"},
                  {"lookback_days", 0},
                  {"hourly_price_per_node_usd", 3.26},
                  {"reserved_nodes_covering", 0},
                  {"on_demand_nodes", 2}}));
  // Has to be an ASSERT, since the lines below dereference the optional.
  ASSERT_TRUE(f.remediation);
  EXPECT_FALSE(f.remediation->cli_script);
  EXPECT_FALSE(f.remediation->openops);
  EXPECT_EQ(f.remediation->rollback_steps,
            std::vector<std::string>{"Remove the scheduled action to revert to 24/7 availability"});
  EXPECT_EQ(f.remediation->estimated_effort_minutes, 30);

  auto no_time = run(account_with({cluster("dw-2")}));
  EXPECT_TRUE(no_time[0].evidence["cluster_create_time"].is_null());
}

}  // namespace
}  // namespace drossmark::rules::schedule_blindness::schedule_blind_warehouse

namespace drossmark::rules::schedule_blindness::schedule_blind_warehouse {
namespace {

// Reserved nodes are paid whether the cluster runs or not: pausing saves only on-demand nodes.
TEST(ScheduleBlindRedshiftCluster, ReservedNodesSaveNothingWhenPaused) {
  struct Case {
    std::string name;
    std::vector<Json> reserved;
    std::vector<std::optional<double>> wastes;  // dw-1 (2 nodes) then dw-2 (2 nodes); none: not reported
  };
  // Active reservations of the same node type are used up in cluster order. With three, dw-1 takes
  // two and is fully covered, so it is not reported; dw-2 gets the last one and pays for one node
  // on demand, 1 x 3.26 x 365 = 1189.9.
  const Case cases[] = {
      {"no reservation", {}, {2379.8, 2379.8}},
      {"four reserved nodes cover both", {reserved("ra3.4xlarge", 4)}, {}},
      {"three: the first covered, the second half", {reserved("ra3.4xlarge", 3)}, {1189.9}},
      {"retired reservations cover nothing", {reserved("ra3.4xlarge", 4, "retired")}, {2379.8, 2379.8}},
      {"another node type covers nothing", {reserved("dc2.large", 4)}, {2379.8, 2379.8}},
      {"reservations add up", {reserved("ra3.4xlarge", 1), reserved("ra3.4xlarge", 2)}, {1189.9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = account_with({cluster("dw-1"), cluster("dw-2")}, {}, c.reserved);
    auto findings = run(aws);
    // Stops on a size mismatch, because the loop below indexes both vectors together.
    ASSERT_EQ(findings.size(), c.wastes.size());
    for (std::size_t i = 0; i < findings.size(); ++i)
      EXPECT_EQ(findings[i].estimated_monthly_waste_usd, c.wastes[i]);
    EXPECT_EQ(aws->calls("redshift", "DescribeReservedNodes").size(), 1u);  // once per scan
  }
  // Repeats the three-node case to show which cluster is left: dw-2, with its two nodes split into
  // one reserved and one on-demand.
  auto half = run(account_with({cluster("dw-1"), cluster("dw-2")}, {}, {reserved("ra3.4xlarge", 3)}));
  EXPECT_EQ(half.at(0).resource_id, "dw-2");
  EXPECT_EQ(half[0].evidence["reserved_nodes_covering"], 1);
  EXPECT_EQ(half[0].evidence["on_demand_nodes"], 1);
}

// Without the reserved nodes the saving is unknown: the cluster is still unscheduled, its amount absent.
TEST(ScheduleBlindRedshiftCluster, FailedReservedNodeListingLeavesTheAmountUnknown) {
  auto aws = account_with({cluster("dw-1"), cluster("dw-2")});
  // Scripted after account_with(), which has already set an empty list for this operation. The
  // checks below rely on the failure being what the rule sees.
  aws->fail("redshift", "DescribeReservedNodes", "AccessDenied", "no", 403);
  log::Capture logs;
  auto result = run_recording(aws);
  ASSERT_EQ(result.findings.size(), 2u);
  for (const auto& f : result.findings) {
    // The amount is an optional, so this demands that no value is present; an amount of 0.0 would
    // fail, since it would claim that pausing saves nothing.
    EXPECT_FALSE(f.estimated_monthly_waste_usd);
    EXPECT_EQ(
        f.evidence["waste_unknown_reason"],
        "DescribeReservedNodes failed: reserved nodes, which pausing does not save, may cover this cluster, "
        "so the saving is unknown");
    // Coverage is left out instead of given as 0, which would read as a known absence of
    // reservations.
    EXPECT_FALSE(f.evidence.contains("reserved_nodes_covering"));
  }
  // Two clusters depend on the listing, yet its failure is recorded once and, as the call count
  // below shows, it is not requested again for the second.
  ASSERT_EQ(result.lookups.size(), 1u);
  EXPECT_EQ(result.lookups[0].operation, "redshift:DescribeReservedNodes");
  EXPECT_EQ(result.lookups[0].error_code, "AccessDenied");
  EXPECT_EQ(aws->calls("redshift", "DescribeReservedNodes").size(), 1u);
  EXPECT_TRUE(logs.contains("AWS-RS-001: Could not describe reserved nodes"));
  // No call at all when nothing needs pricing.
  auto scheduled = account_with({cluster("dw-1")}, {"found", "none"});
  run(scheduled);
  EXPECT_TRUE(scheduled->calls("redshift", "DescribeReservedNodes").empty());
}

// The region's list price from the snapshot; the rule's own figure only where it has none, said so.
TEST(ScheduleBlindRedshiftCluster, PricedFromTheRegionsListPrice) {
  struct Case {
    std::string region;
    std::string node_type;
    double waste;
    std::string fallback_note;
  };
  // The clusters keep the default two nodes: ra3.large in sa-east-1 is 2 x 0.866 x 365 = 632.18.
  // In eu-west-3 the built-in 3.26 equals the us-east-1 list price, so the amount matches the
  // first case and the note alone tells them apart.
  const Case cases[] = {
      {"us-east-1", "ra3.4xlarge", 2379.8, ""},
      {"sa-east-1", "ra3.4xlarge", 3792.35, ""},  // 2 x 5.195 x 365
      {"sa-east-1", "ra3.large", 632.18, ""},
      {"eu-west-3", "ra3.4xlarge", 2379.8,
       "No pricing-snapshot price for redshift_node ra3.4xlarge in eu-west-3: priced at the rule's built-in "
       "figure of $3.26/node-hour"},
      {"us-east-1", "ds9.mystery", 730.0,
       "No pricing-snapshot price for redshift_node ds9.mystery in us-east-1: priced at the rule's built-in "
       "figure of $1.0/node-hour"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region + " " + c.node_type);
    auto findings = run(account_with({cluster("dw-1", {{"NodeType", c.node_type}})}), {}, c.region);
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].estimated_monthly_waste_usd, c.waste);
    if (c.fallback_note.empty()) {
      // price_source appears only on a fallback, so its absence is what marks a list price.
      EXPECT_FALSE(findings[0].evidence.contains("price_source"));
    } else {
      EXPECT_EQ(findings[0].evidence["price_source"], "fallback");
      EXPECT_EQ(findings[0].evidence["price_note"], c.fallback_note);
    }
  }
}

}  // namespace

// Where the account's services name a Redshift cluster, as the reference map reads them (datashares by
// the producer's namespace, endpoint grantees, usage limits), and one source of another type.
const char* const CLUSTER_SOURCES = R"({"sources": [
  {"service": "redshift", "operation": "DescribeDataShares", "referrer": "DataShares[].DataShareArn",
   "fields": [{"path": "DataShares[].ProducerArn", "types": ["cluster"], "kind": "arn"}]},
  {"service": "redshift", "operation": "DescribeEndpointAuthorization", "referrer": "EndpointAuthorizationList[].Grantee",
   "fields": [{"path": "EndpointAuthorizationList[].ClusterIdentifier", "types": ["cluster"], "kind": "name"}]},
  {"service": "redshift", "operation": "DescribeUsageLimits", "referrer": "UsageLimits[].UsageLimitId",
   "fields": [{"path": "UsageLimits[].ClusterIdentifier", "types": ["cluster"], "kind": "name"}]},
  {"service": "autoscaling", "operation": "DescribeAutoScalingGroups", "referrer": "AutoScalingGroups[].AutoScalingGroupName",
   "fields": [{"path": "AutoScalingGroups[].Instances[].InstanceId", "types": ["instance"], "kind": "id", "outcome": "owns"}]}
]})";

// What uses an unscheduled cluster is named in the evidence, the preconditions and the advice; a place
// that could name it and cannot be read is named too, and recorded; a place that names no cluster does
// not matter. The finding stays MEDIUM, and the proposal has no command in any case.
TEST(ScheduleBlindRedshiftCluster, WhatUsesTheClusterIsNamed) {
  // The scans below are not passed this table; it applies by staying in scope, so it must be
  // declared before them and live until the loop ends.
  references::ScopedSourceTable table(references::SourceTable::parse_text(CLUSTER_SOURCES));
  // This local hides the cluster() helper for the rest of the test. Its namespace ARN and its
  // identifier "dw" are what the scripted replies must repeat to count as naming this cluster.
  const Json cluster = {{"ClusterIdentifier", "dw"}, {"ClusterStatus", "available"}, {"NodeType", "ra3.4xlarge"},
                        {"NumberOfNodes", 2}, {"ClusterNamespaceArn", "arn:aws:redshift:us-east-1:111122223333:namespace:n1"},
                        {"ClusterCreateTime", "2024-01-01T00:00:00+00:00"}};
  // used_by and unread are the full expected entries, and an empty string means an empty list.
  // extra comes last so that cases which do not alter the cluster can omit it.
  struct Case {
    std::string name;
    std::function<void(FakeAws&)> script;
    std::string used_by;
    std::string unread;
    Json extra = Json::object();
  };
  const std::vector<Case> cases = {
      {"nothing names it", [](FakeAws&) {}, "", ""},
      {"a datashare it produces",
       [](FakeAws& a) {
         // ProducerArn matches the cluster's namespace ARN, not its identifier. The entry then
         // names the referrer, here the datashare's ARN, followed by the operation and the path
         // where the match was found.
         a.handle("redshift", "DescribeDataShares", [](const Json&, const std::string&) {
           return Json{{"DataShares",
                        {{{"DataShareArn", "arn:aws:redshift:us-east-1:111122223333:datashare:n1/sales"},
                          {"ProducerArn", "arn:aws:redshift:us-east-1:111122223333:namespace:n1"},
                          {"DataShareAssociations", {{{"ConsumerIdentifier", "444455556666"}, {"Status", "ACTIVE"}}}}}}}};
         });
       },
       "arn:aws:redshift:us-east-1:111122223333:datashare:n1/sales (redshift:DescribeDataShares DataShares[].ProducerArn)",
       ""},
      {"an endpoint grantee",
       [](FakeAws& a) {
         // The match is on ClusterIdentifier, but what gets named is the Grantee, the account that
         // uses the cluster.
         a.handle("redshift", "DescribeEndpointAuthorization", [](const Json&, const std::string&) {
           return Json{{"EndpointAuthorizationList",
                        {{{"ClusterIdentifier", "dw"}, {"Grantee", "444455556666"}, {"Status", "Authorized"}}}}};
         });
       },
       "444455556666 (redshift:DescribeEndpointAuthorization EndpointAuthorizationList[].ClusterIdentifier)", ""},
      {"its snapshots are copied to another region", [](FakeAws&) {},
       "cross-region snapshot copy to us-west-2 (redshift:DescribeClusters Clusters[].ClusterSnapshotCopyStatus.DestinationRegion)",
       "", {{"ClusterSnapshotCopyStatus", {{"DestinationRegion", "us-west-2"}, {"RetentionPeriod", 7}}}}},
      {"usage limits cannot be read",
       [](FakeAws& a) { a.fail("redshift", "DescribeUsageLimits", "AccessDenied", "no"); }, "",
       "redshift:DescribeUsageLimits (AccessDenied)"},
      {"a place that names no cluster cannot be read",
       [](FakeAws& a) { a.fail("autoscaling", "DescribeAutoScalingGroups", "AccessDenied", "no"); }, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json with = cluster;
    with.update(c.extra);
    auto aws = account_with({with});
    // Runs after account_with() so that the case's replies are in place on top of the defaults
    // before the scan starts.
    c.script(*aws);
    const auto result = run_recording(aws);
    ASSERT_EQ(result.findings.size(), 1u);
    const Finding& f = result.findings[0];
    EXPECT_EQ(f.impact_reach, BlastRadiusLevel::MEDIUM);
    const Remediation& r = *f.remediation;
    EXPECT_FALSE(r.safe_to_automate);
    EXPECT_FALSE(r.cli_script);
    EXPECT_FALSE(r.terraform);
    EXPECT_EQ(f.evidence["depended_on_by"], c.used_by.empty() ? Json::array() : Json::array({c.used_by}));
    EXPECT_EQ(f.evidence["dependency_checks_unread"], c.unread.empty() ? Json::array() : Json::array({c.unread}));
    // The failing autoscaling case expects 0 here: that source lists only instance references, so
    // being unable to read it says nothing about a cluster and must not be recorded.
    EXPECT_EQ(result.lookups.size(), c.unread.empty() ? 0u : 1u);
    const auto& pre = r.preconditions;
    if (!c.used_by.empty()) {
      EXPECT_NE(std::find(pre.begin(), pre.end(), "Before you schedule pauses, settle what uses the cluster: " + c.used_by),
                pre.end());
    }
    // The advice names what uses it, or the place not read; nothing to say when nothing names it.
    EXPECT_EQ(r.openops.has_value(), !c.used_by.empty() || !c.unread.empty());
    if (r.openops) {
      // The advice is compared with the text as comment_text() renders it, since the raw entry
      // need not appear there unchanged.
      EXPECT_NE(r.openops->find(drossmark::remediation::sanitize::comment_text(c.used_by.empty() ? c.unread : c.used_by)),
                std::string::npos)
          << *r.openops;
    }
  }
}

}  // namespace drossmark::rules::schedule_blindness::schedule_blind_warehouse
