/*
 * Tests the scan that reports idle NAT gateways and the remediation built from a finding, using a
 * scripted AWS account and a fixed scan time. The scan tests pass gateway JSON and metric values
 * to account_with, run the rule, then check findings, recorded look-ups, log records and the calls
 * the fake account received. A scan reads outbound bytes first, then connections, then route
 * tables, and stops early for a gateway in use, so call counts matter as much as results. The
 * remediation tests start from a hand-built finding, compare the generated texts and run the shell
 * script against a stubbed AWS CLI.
 */
#include "drossmark/rules/idle/dormant_nat_gateway.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/util/log.hpp"
#include "support/script_runs.hpp"
#include "rules/rule_test_support.hpp"
#include "support/references_support.hpp"
#include "support/bash_check.hpp"

namespace drossmark::rules::idle::dormant_nat_gateway {
namespace {
using core::schemas::Confidence;
using core::schemas::OwnershipSignal;
using drossmark::testing::fake_account;
using drossmark::testing::FakeAws;
using drossmark::testing::scan_time;
using exemptions::label_waiver::ExemptionChecker;

// Builds one DescribeNatGateways entry. The keys in extra are merged over the defaults, so a test
// can add Tags or CreateTime, or replace a default such as State, but cannot remove one; tests
// that need a missing field write the JSON out themselves.
Json gateway(const std::string& id, const Json& extra = Json::object()) {
  Json g = {{"NatGatewayId", id}, {"SubnetId", "subnet-1"}, {"VpcId", "vpc-1"}, {"State", "available"}};
  g.update(extra);
  return g;
}

// CloudWatch answers per metric: daily "Sum"s of outbound bytes, hourly maxima of connections.
struct Metrics {
  std::vector<double> bytes_out;
  std::vector<double> max_connections;
  std::string failing_metric;  // this metric's read fails
};

// Scripts an account in which the gateways have no references other than the route tables asked
// for here. Default metrics give empty datapoint lists, which the rule takes as no traffic, so a
// test that passes {} gets its gateways reported.
std::shared_ptr<FakeAws> account_with(const std::vector<Json>& gateways, const Metrics& metrics,
                                      long long route_tables = 0) {
  auto aws = fake_account();
  drossmark::testing::script_no_references(*aws);
  aws->on("ec2", "DescribeNatGateways", {{"NatGateways", gateways}});
  // The metrics are captured by value because callers pass temporaries: those are gone by the time
  // the scan runs the handler, and a captured reference would dangle.
  aws->handle("cloudwatch", "GetMetricStatistics", [metrics](const Json& params, const std::string&) {
    const std::string metric = params.at("MetricName");
    if (metric == metrics.failing_metric)
      throw aws::ServiceError("Throttling", "Rate exceeded", 400, "GetMetricStatistics");
    Json points = Json::array();
    if (metric == "BytesOutToDestination")
      for (double b : metrics.bytes_out)
        points.push_back({{"Timestamp", "2025-01-20T00:00:00+00:00"}, {"Sum", b}});
    // Average is set to half of Maximum so that the two cannot be mixed up. A peak of 2 comes with
    // an average of 1, and a rule that read the average would report the wrong
    // max_active_connections.
    if (metric == "ActiveConnectionCount")
      for (double m : metrics.max_connections)
        points.push_back({{"Timestamp", "2025-01-20T00:00:00+00:00"}, {"Average", m / 2}, {"Maximum", m}});
    return Json{{"Label", metric}, {"Datapoints", points}};
  });
  // The tables are named rtb-0, rtb-1 and so on, which is where the ids expected in the blast
  // radius test come from. With a count of 0 the answer is an empty list, not a failure.
  Json tables = Json::array();
  for (long long i = 0; i < route_tables; ++i)
    tables.push_back({{"RouteTableId", "rtb-" + std::to_string(i)}});
  aws->on("ec2", "DescribeRouteTables", {{"RouteTables", tables}});
  return aws;
}

std::vector<Finding> run(const std::shared_ptr<FakeAws>& aws, ScanOptions options = {},
                         const std::string& region = "us-east-1") {
  // Overwrites whatever scan time the caller put in the options, so that look-back windows,
  // exemption dates and gateway ages come out the same on each run.
  options.scan_time = scan_time();
  return IdleNATGateway().scan(*aws->session(), region, "tenant-1", std::move(options));
}

std::size_t metric_reads(const FakeAws& aws, const std::string& metric) {
  std::size_t n = 0;
  // The comparison yields a bool, which adds 1 for a matching call and 0 for another one.
  for (const auto& call : aws.calls("cloudwatch", "GetMetricStatistics"))
    n += call.params.at("MetricName") == metric;
  return n;
}

// Fixes the threshold and the confidence levels. Use starts at exactly 1048576 bytes, summed over
// the datapoints: 524288 + 524288 is in use, 1048575 is idle. An idle gateway is HIGH when its
// connection peak is 0 or has no datapoints, and MEDIUM once a connection was seen. Megabytes are
// rounded to two decimals: 716800 / 1048576 = 0.6836 gives 0.68, and 1048575 gives 1.0 although it
// is below the threshold.
TEST(IdleNATGateway, OutboundBytesAndConnections) {
  struct Case {
    std::string name;
    Metrics metrics;
    bool reported;
    Json total_bytes = nullptr;
    double total_mb = 0;
    // Null means that the connection metric had no datapoints, which the evidence keeps apart from
    // a measured peak of 0.
    Json max_connections = nullptr;
    Confidence confidence = Confidence::LOW;
  };
  const Case cases[] = {
      {"exactly 1 MiB is in use", {{1048576}}, false},
      {"the daily sums add up", {{524288, 524288}}, false},
      {"one byte under 1 MiB, no connection", {{1048575}, {0}}, true, 1048575.0, 1.0, 0.0, Confidence::HIGH},
      {"700 KiB and a connection", {{716800}, {0, 2}}, true, 716800.0, 0.68, 2.0, Confidence::MEDIUM},
      {"no datapoints: no traffic", {}, true, 0, 0.0, nullptr, Confidence::HIGH},
      {"no bytes, an idle connection peak of 0", {{}, {0, 0}}, true, 0, 0.0, 0.0, Confidence::HIGH},
      {"no bytes, but a connection", {{}, {0, 1}}, true, 0, 0.0, 1.0, Confidence::MEDIUM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = account_with({gateway("nat-1")}, c.metrics);
    auto findings = run(aws);
    // This has to be an ASSERT: the checks below index findings[0], which does not exist if the
    // scan reported nothing.
    ASSERT_EQ(findings.size(), c.reported ? 1u : 0u);
    // A busy gateway costs one metric read and nothing more; an idle one its own read of the routes
    // through it and the reference map's one read of the region's route tables.
    EXPECT_EQ(metric_reads(*aws, "ActiveConnectionCount"), c.reported ? 1u : 0u);
    EXPECT_EQ(aws->calls("ec2", "DescribeRouteTables").size(), c.reported ? 2u : 0u);
    if (!c.reported) continue;
    const Json& ev = findings[0].evidence;
    EXPECT_EQ(ev["total_bytes_out_14d"], c.total_bytes);
    // JSON equality treats 0 and 0.0 as the same number, so the type is checked separately: the
    // total is an integer 0 without datapoints and a floating-point value once sums were added.
    EXPECT_EQ(ev["total_bytes_out_14d"].is_number_integer(), c.total_bytes.is_number_integer());
    EXPECT_EQ(ev["total_mb_out_14d"], c.total_mb);
    EXPECT_EQ(ev["max_active_connections"], c.max_connections);
    EXPECT_EQ(findings[0].confidence, c.confidence);
  }
}

TEST(IdleNATGateway, ReadsDailyOutboundSumsOverFourteenDays) {
  // Without datapoints the gateway passes the byte check, so the scan goes on to the connection
  // read. With 1 MiB or more there would be one call and calls[1] would not exist.
  auto aws = account_with({gateway("nat-1")}, {});
  run(aws);
  auto calls = aws->calls("cloudwatch", "GetMetricStatistics");
  ASSERT_EQ(calls.size(), 2u);
  const Json& bytes = calls[0].params;
  EXPECT_EQ(bytes["Namespace"], "AWS/NATGateway");
  EXPECT_EQ(bytes["MetricName"], "BytesOutToDestination");
  EXPECT_EQ(bytes["Dimensions"], Json::parse(R"([{"Name": "NatGatewayId", "Value": "nat-1"}])"));
  EXPECT_EQ(bytes["Period"], 86400);
  EXPECT_EQ(bytes["Statistics"], Json({"Sum"}));
  EXPECT_EQ(calls[1].params["MetricName"], "ActiveConnectionCount");
  EXPECT_EQ(calls[1].params["Period"], 3600);
  // Both reads must cover the same window, ending at the scan time: 2025-01-17 12:00 to 2025-01-31
  // 12:00 UTC. The values are parsed before they are compared, so the way the timestamps are
  // written is left open.
  for (const auto& call : calls) {
    EXPECT_EQ(Timestamp::parse_iso(call.params["EndTime"]), scan_time());
    EXPECT_EQ(Timestamp::parse_iso(call.params["StartTime"]), scan_time().plus_days(-14));
  }
}

// Fails each of the two metrics in turn. When the connection read fails, the byte read has already
// answered with no traffic, and still nothing may be reported: missing connection data is not
// taken as zero connections.
TEST(IdleNATGateway, UnreadableMetricsSkipTheGatewayWithOneWarning) {
  for (const std::string metric : {"BytesOutToDestination", "ActiveConnectionCount"}) {
    SCOPED_TRACE(metric);
    // The capture has to exist before the scan starts, or the warnings would be logged before
    // anything collects them.
    log::Capture logs;
    auto aws = account_with({gateway("nat-1"), gateway("nat-2")}, {.failing_metric = metric});
    auto run_ = drossmark::testing::scan_recording_lookups(IdleNATGateway(), *aws->session(), "us-east-1");
    const auto& findings = run_.findings;
    EXPECT_TRUE(findings.empty());
    // Both gateways were left unjudged: the scan says so, in one record.
    ASSERT_EQ(run_.lookups.size(), 1u);
    EXPECT_EQ(run_.lookups[0].operation, "cloudwatch:GetMetricStatistics AWS/NATGateway/" + metric);
    // The count is per gateway while the record is per operation: nat-1 and nat-2 fail on the same
    // read, which gives one record with 2 unjudged, next to two separate log warnings.
    EXPECT_EQ(run_.lookups[0].unjudged, 2);
    // A gateway that could not be judged must not go on to the dependency checks.
    EXPECT_TRUE(aws->calls("ec2", "DescribeRouteTables").empty());
    std::size_t rule_warnings = 0;
    for (const auto& r : logs.records())
      if (r.logger == "drossmark.rules.idle.dormant_nat_gateway" && r.level == spdlog::level::warn) {
        ++rule_warnings;
        EXPECT_NE(r.message.find("GetMetricStatistics for AWS/NATGateway/" + metric + " failed"),
                  std::string::npos)
            << r.message;
      }
    EXPECT_EQ(rule_warnings, 2u);  // one per gateway
  }
}

// Covers the three outcomes of the route table look-up. A failure must stay distinct from an empty
// answer: its count and ids are null instead of 0 and an empty list, and the level is HIGH instead
// of MEDIUM, because treating an unread dependency as absent would understate the damage of a
// deletion.
TEST(IdleNATGateway, RouteTablesSetTheBlastRadius) {
  struct Case {
    std::string name;
    std::optional<long long> route_tables;  // none: the look-up fails
    BlastRadiusLevel level;
    Json count;
    std::string reason;
    Json ids;
  };
  const Case cases[] = {
      {"two route tables",
       2,
       BlastRadiusLevel::HIGH,
       2,
       "Referenced by 2 route table(s)",
       {"rtb-0", "rtb-1"}},
      {"none", 0, BlastRadiusLevel::MEDIUM, 0, "Not referenced in any route tables", Json::array()},
      {"look-up failed", std::nullopt, BlastRadiusLevel::HIGH, nullptr,
       "Route tables could not be checked (DescribeRouteTables failed); treat as referenced", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = account_with({gateway("nat-1")}, {}, c.route_tables.value_or(0));
    // Runs after account_with, which has already scripted an empty list for this operation. The
    // failure has to take its place, or this case would turn into the one with no route tables.
    if (!c.route_tables) aws->fail("ec2", "DescribeRouteTables", "UnauthorizedOperation", "no");
    auto run_ = drossmark::testing::scan_recording_lookups(IdleNATGateway(), *aws->session(), "us-east-1");
    const auto& findings = run_.findings;
    ASSERT_EQ(findings.size(), 1u);
    // A failed dependency check is recorded; the gateway stays reported, at HIGH blast radius.
    ASSERT_EQ(run_.lookups.size(), c.route_tables ? 0u : 1u);
    if (!c.route_tables) {
      EXPECT_EQ(run_.lookups[0].operation, "ec2:DescribeRouteTables");
      // Zero, because the traffic metrics had already settled that the gateway is idle. The failed
      // read costs knowledge of its dependencies, not the verdict.
      EXPECT_EQ(run_.lookups[0].unjudged, 0);
    }
    EXPECT_EQ(findings[0].impact_reach, c.level);
    EXPECT_EQ(findings[0].evidence["route_tables_referencing"], c.count);
    EXPECT_EQ(findings[0].evidence["impact_reach_reason"], c.reason);
    EXPECT_EQ(findings[0].evidence["route_table_ids"], c.ids);
    // The first DescribeRouteTables call is the rule's own, filtered to this gateway. The test
    // looks only at that one, since a reported gateway leads to a second read for the reference
    // map.
    EXPECT_EQ(aws->calls("ec2", "DescribeRouteTables").at(0).params,
              Json::parse(R"({"Filters": [{"Name": "route.nat-gateway-id", "Values": ["nat-1"]}]})"));

    // The public method, called directly with the raw gateway JSON, must reach the same level as
    // the scan did, including HIGH when the look-up fails.
    IdleNATGateway rule;
    EXPECT_EQ(rule.assess_impact_reach(*aws->session(), gateway("nat-1"), "us-east-1"), c.level);
  }
}

TEST(IdleNATGateway, SnapshotPriceAndFallback) {
  // Takes the expected price from the same snapshot that the rule uses, so a refreshed snapshot
  // does not break the test. If the snapshot had no price for us-east-1, value() would throw and
  // fail the test here.
  const double snapshot_price =
      pricing::snapshot::SnapshotLoader().get_price("nat_gateway", "us-east-1").value();
  {
    // Each block has its own capture, so the fallback message expected in the second block cannot
    // leak into the check for its absence in this one.
    log::Capture logs;
    auto findings = run(account_with({gateway("nat-1")}, {}));
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].estimated_monthly_waste_usd, snapshot_price * HOURS_PER_MONTH);
    EXPECT_FALSE(logs.contains("Using hardcoded fallback price"));
    EXPECT_FALSE(findings[0].adjusted_monthly_waste_usd);  // no cost estimator
    EXPECT_FALSE(findings[0].evidence.contains("price_source"));
  }
  {
    log::Capture logs;
    // The options hold only a pointer to the estimator, so it must outlive the scan; a local
    // declared ahead of the call does.
    const pricing::cost_estimator::CostEstimator estimator(20.0);
    auto findings = run(account_with({gateway("nat-1")}, {}), {.cost_estimator = &estimator}, "xx-nowhere-1");
    ASSERT_EQ(findings.size(), 1u);
    // The fallback of $0.0450 an hour over 730 hours is 32.85. The region name is made up so that
    // the snapshot has no price for it.
    EXPECT_EQ(findings[0].estimated_monthly_waste_usd, 32.85);
    EXPECT_EQ(findings[0].adjusted_monthly_waste_usd, estimator.apply_discount(32.85));
    EXPECT_TRUE(logs.contains("Using hardcoded fallback price $0.0450/hr for NAT Gateway in xx-nowhere-1"));
    // The stand-in price is no list price, and the finding says so.
    EXPECT_EQ(findings[0].evidence["price_source"], "fallback");
    EXPECT_EQ(findings[0].evidence["price_note"],
              "No pricing-snapshot price for nat_gateway in xx-nowhere-1: priced at the built-in fallback of "
              "$0.0450/hr");
  }
}

// The exemption tag carries an end date that is compared with the scan time of 2025-01-31:
// 2026-01-01 is still ahead, so nat-exempt is passed over, while 2025-01-01 has gone by and
// nat-expired is judged as usual. The tags are looked at before the metrics, so the two gateways
// passed over cause no CloudWatch read.
TEST(IdleNATGateway, ExemptAndParkedGatewaysCostNoCall) {
  const ExemptionChecker checker;
  auto aws = account_with(
      {gateway("nat-exempt", {{"Tags", {{{"Key", "drossmark:exempt"}, {"Value", "2026-01-01"}}}}}),
       gateway("nat-parked", {{"Tags", {{{"Key", "do-not-delete"}, {"Value", "true"}}}}}),
       gateway("nat-expired", {{"Tags", {{{"Key", "drossmark:exempt"}, {"Value", "2025-01-01"}}}}})},
      {});
  auto findings = run(aws, {.exemption_checker = &checker});
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].resource_id, "nat-expired");
  EXPECT_FALSE(findings[0].evidence.contains("exempt_expired"));  // this rule does not record it
  for (const auto& call : aws->calls("cloudwatch", "GetMetricStatistics"))
    EXPECT_EQ(call.params["Dimensions"][0]["Value"], "nat-expired");

  // The parking tag takes effect through the checker in the options. Without a checker the same
  // tag is ignored and the gateway is reported.
  auto without_checker =
      account_with({gateway("nat-parked", {{"Tags", {{{"Key", "do-not-delete"}, {"Value", "true"}}}}})}, {});
  EXPECT_EQ(run(without_checker).size(), 1u);
}

// An ownership tag counts only if its value holds more than whitespace, so a tab between blanks
// leaves the gateway unowned. Keys match whatever their case, as Owner and CreatedBy show, but
// they are not trimmed: "owner " with a trailing blank is not an ownership key.
TEST(IdleNATGateway, Ownership) {
  struct Case {
    Json tags;
    OwnershipSignal ownership;
  };
  const Case cases[] = {
      {{{{"Key", "team"}, {"Value", " \t "}}}, OwnershipSignal::UNOWNED},
      {{{{"Key", "Owner"}, {"Value", ""}}}, OwnershipSignal::UNOWNED},
      {{{{"Key", "created-by"}, {"Value", "alice"}}}, OwnershipSignal::OWNED},
      {{{{"Key", "CreatedBy"}, {"Value", "ci"}}}, OwnershipSignal::OWNED},
      {{{{"Key", "owner "}, {"Value", "bob"}}}, OwnershipSignal::UNOWNED},
  };
  for (const auto& c : cases) {
    auto findings = run(account_with({gateway("nat-1", {{"Tags", c.tags}})}, {}));
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].ownership_signal, c.ownership) << c.tags.dump();
    EXPECT_EQ(findings[0].tags, drossmark::rules::kit::tags_from_list(c.tags));
  }
}

TEST(IdleNATGateway, FindingFieldsEvidenceAndListing) {
  // The entry leaves out SubnetId and VpcId on purpose. Missing optional fields must not drop the
  // gateway, and their evidence keys must still be present.
  auto aws = account_with({Json{{"NatGatewayId", "nat-1"}, {"State", "available"}}}, {});
  auto findings = run(aws, {.account_id = "999999999999"}, "eu-west-1");
  ASSERT_EQ(findings.size(), 1u);
  const Finding& f = findings[0];
  EXPECT_EQ(f.account_id, drossmark::testing::TEST_ACCOUNT);  // always from STS
  EXPECT_EQ(f.resource_type, "ec2:nat-gateway");
  EXPECT_EQ(f.rule_id, "AWS-NGW-001");
  EXPECT_EQ(f.scanned_at, "2025-01-31T12:00:00+00:00");
  EXPECT_FALSE(f.cumulative_waste_usd);
  EXPECT_FALSE(f.remediation);
  // The keys are compared as an ordered list, so adding, dropping or moving an evidence key fails
  // here. Keys that depend on the situation, such as price_source and confidence_downgrade_reason,
  // are absent because this gateway has a snapshot price and no creation time.
  EXPECT_EQ(drossmark::testing::keys_of(f.evidence),
            (std::vector<std::string>{"ngw_id", "subnet_id", "vpc_id", "total_bytes_out_14d",
                                      "total_mb_out_14d", "max_active_connections",
                                      "route_tables_referencing", "lookback_days", "impact_reach_reason",
                                      "cost_estimate_quality", "route_table_ids", "allocation_ids",
                                      "depended_on_by", "dependency_checks_unread"}));
  EXPECT_EQ(f.evidence["allocation_ids"], Json::array());
  EXPECT_EQ(f.evidence["ngw_id"], "nat-1");
  EXPECT_EQ(f.evidence["subnet_id"], "");
  EXPECT_EQ(f.evidence["vpc_id"], "");
  EXPECT_EQ(f.evidence["lookback_days"], 14);
  EXPECT_EQ(f.evidence["cost_estimate_quality"], "approximate");
  EXPECT_EQ(aws->calls("ec2", "DescribeNatGateways").at(0).params,
            Json::parse(R"({"Filter": [{"Name": "state", "Values": ["available"]}]})"));

  auto empty = account_with({}, {});
  EXPECT_TRUE(run(empty).empty());
  // An empty listing ends the scan after two calls in total, so per-gateway or reference work
  // started before there is a candidate would show up here.
  EXPECT_EQ(empty->calls().size(), 2u);
}

// Leaves the evidence unset, so remediation built from this finding knows neither the route tables
// nor the Elastic IPs. Tests that need them fill in evidence afterwards.
Finding finding_of(const std::string& id, const std::string& region, std::optional<double> waste,
                   const std::string& account = drossmark::testing::TEST_ACCOUNT) {
  return Finding{.account_id = account,
                 .region = region,
                 .resource_id = id,
                 .rule_id = "AWS-NGW-001",
                 .estimated_monthly_waste_usd = waste};
}

// Pins the generated texts character for character, so a change of wording in the generator has to
// be repeated here. The finding has no evidence, which is why the first precondition says the
// route tables are not known and the script ends with a hint for finding the address instead of a
// release step.
TEST(IdleNATGatewayRemediation, ExactTexts) {
  const Remediation r = IdleNATGateway().generate_remediation(finding_of("nat-0a1b2c3d", "eu-west-1", 32.85));
  // The order of the script matters: account, routes, recent traffic, the typed YES, tags, then
  // deletion. The tags are read after the prompt, since it can wait for a long time. The traffic
  // check goes on only when the CLI prints exactly False, so an empty or unexpected answer stops
  // it. The SH delimiter is needed because the script itself contains a parenthesis followed by a
  // quote, which would end a plain raw string.
  EXPECT_EQ(r.cli_script, R"SH(#!/bin/bash
# DrossMark Remediation — AWS-NGW-001
# Resource: nat-0a1b2c3d
# Est. Monthly Waste: $32.85
#
set -euo pipefail
EXPECTED_ACCOUNT="111122223333"
CALLER_ACCOUNT=$(aws sts get-caller-identity --region eu-west-1 --query Account --output text) || {
  echo "Cannot read the account of these credentials (aws sts get-caller-identity); nothing was changed." >&2
  exit 1
}
if [ "$CALLER_ACCOUNT" != "$EXPECTED_ACCOUNT" ]; then
  echo "These credentials are for account $CALLER_ACCOUNT, but this proposal is for account $EXPECTED_ACCOUNT; nothing was changed." >&2
  exit 1
fi

NGW_ID="nat-0a1b2c3d"
REGION="eu-west-1"

# Abort if any route tables still reference this NAT Gateway
RT_COUNT=$(aws ec2 describe-route-tables \
  --filters "Name=route.nat-gateway-id,Values=$NGW_ID" \
  --region $REGION \
  --query 'length(RouteTables)' --output text)
if [ "$RT_COUNT" != "0" ] && [ -n "$RT_COUNT" ]; then
  echo "ERROR: $RT_COUNT route table(s) still reference $NGW_ID."
  echo "Remove those routes before deleting this NAT Gateway."
  aws ec2 describe-route-tables \
    --filters "Name=route.nat-gateway-id,Values=$NGW_ID" \
    --region $REGION \
    --query 'RouteTables[].RouteTableId' --output text
  exit 1
fi

# The gateway may have been put back to work since the scan: stop unless it still sent under
# 1048576 bytes in the last 14 days
START=$(date -u -d '14 days ago' +%Y-%m-%dT%H:%M:%SZ 2>/dev/null || date -u -v-14d +%Y-%m-%dT%H:%M:%SZ)
END=$(date -u +%Y-%m-%dT%H:%M:%SZ)
AT_OR_ABOVE=$(aws cloudwatch get-metric-statistics --region $REGION \
  --namespace AWS/NATGateway --metric-name BytesOutToDestination \
  --dimensions "Name=NatGatewayId,Value=$NGW_ID" \
  --start-time "$START" --end-time "$END" --period 86400 --statistics Sum \
  --query "sum(Datapoints[].Sum) >= \`1048576\`" --output text)
if [ "$AT_OR_ABOVE" != "False" ]; then
  echo "NAT Gateway $NGW_ID had a total of 1048576 or more in the last 14 days (AWS/NATGateway/BytesOutToDestination), so it is not idle; nothing was changed." >&2
  exit 1
fi

# Approval gate
echo "About to DELETE NAT Gateway $NGW_ID in $REGION"
echo "WARNING: This will break outbound internet for private subnets using this NGW"
read -p "Type YES to confirm: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then
  echo "Aborted."
  exit 0
fi

# Owners keep a resource by its tags, and a tag may have been put on since the scan: stop while a
# parking tag, or an exemption tag the scan did not see, is there
OWN_TAGS=$(aws ec2 describe-tags --region $REGION --filters Name=resource-id,Values="$NGW_ID" --query 'Tags[].[Key,Value]' --output text)
KEEP_TAG=$(printf '%s\n' "$OWN_TAGS" | awk -F'\t' -v exempt='drossmark:exempt' -v seen='' 'function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s } { k = tolower(trim($1)); v = tolower(trim($2)) } k ~ /^(backup|drossmark:parked|do-not-delete)$/ && v ~ /^(true|yes|1|aws|manual|preserve)$/ { print $1 "=" $2; exit } k == exempt && trim($2) != "" && $2 != seen { print $1 "=" $2; exit }')
if [ -n "$KEEP_TAG" ]; then
  echo "NAT Gateway $NGW_ID is kept by its tag $KEEP_TAG; nothing was changed." >&2
  exit 1
fi
aws ec2 delete-nat-gateway --nat-gateway-id $NGW_ID --region $REGION
echo "Deleted NAT Gateway $NGW_ID at $(date -u +%Y-%m-%dT%H:%M:%SZ)"

# Its Elastic IP stays allocated (and its public IPv4 address billed) until released.
# Find its allocation id with:
#   aws ec2 describe-nat-gateways --nat-gateway-ids $NGW_ID --region $REGION --query 'NatGateways[].NatGatewayAddresses[].AllocationId' --output text
)SH");
  // Hyphens in the gateway id become underscores in the resource name, and an idle_ prefix is
  // added: nat-0a1b2c3d gives idle_nat_0a1b2c3d.
  EXPECT_EQ(r.terraform, R"TF(# DrossMark Remediation — AWS-NGW-001
# Resource: nat-0a1b2c3d

removed {
  from = aws_nat_gateway.idle_nat_0a1b2c3d

  lifecycle {
    destroy = true
  }
}
)TF");
  // The workflow refers to the proposed script and holds no delete command of its own, so its
  // approval step cannot lead around the script's checks.
  EXPECT_EQ(r.openops, R"YML(name: remediate-nat-0a1b2c3d
trigger: manual
steps:
  - notify:
      channel: slack
      message: |
        Idle NAT Gateway nat-0a1b2c3d in eu-west-1
        Monthly waste: $32.85
        WARNING: Removing may break private subnet internet access
  - approve:
      timeout: 48h
      approvers: [network-team]
  - execute:
      action: Run the proposed script for nat-0a1b2c3d, which checks the account, the gateway's recent traffic and that no route still uses it before deleting it
)YML");
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_TRUE(r.requires_approval);
  EXPECT_EQ(r.preconditions,
            (std::vector<std::string>{
                "Confirm that no route tables reference this NAT Gateway (not known from the scan)",
                "Private subnets have alternative outbound path or no longer need internet"}));
  EXPECT_EQ(r.estimated_effort_minutes, 15);
  EXPECT_EQ(r.rollback_steps, (std::vector<std::string>{"Recreate NAT Gateway in the same subnet",
                                                        "Update route tables to point to new NAT Gateway"}));
  EXPECT_TRUE(r.reversible);
  EXPECT_EQ(r.risk_summary, "Outbound connectivity loss for private subnets until recreated");
  // Both helpers return the complaints as text, so an empty result means that the tool found
  // nothing.
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(*r.cli_script), "");
  EXPECT_EQ(drossmark::testing::shellcheck_findings(*r.cli_script), "");
}

// The script stops before changing anything unless it runs in the finding's account; without a
// 12-digit account no command is proposed at all.
TEST(IdleNATGatewayRemediation, ScriptRunsOnlyInTheFindingsAccount) {
  const std::string script =
      *IdleNATGateway().generate_remediation(finding_of("nat-1", "eu-west-1", 32.85)).cli_script;
  // The stub picks its answer by the first two CLI arguments. It has no branch for describe-tags,
  // which therefore prints nothing; the script reads that as no tag to keep the gateway by and
  // goes on to delete it.
  const std::string stub =
      "case \"$1 $2\" in\n"
      "  \"sts get-caller-identity\") echo ${ACCOUNT:-111122223333} ;;\n"
      "  \"ec2 describe-route-tables\") echo 0 ;;\n"
      "  \"cloudwatch get-metric-statistics\") echo False ;;\n"
      "esac";
  const auto right = drossmark::testing::run_with_stub_aws(script, stub);
  EXPECT_EQ(right.status, 0) << right.output;
  const auto commands = right.commands();
  EXPECT_NE(std::find(commands.begin(), commands.end(), "ec2 delete-nat-gateway"), commands.end());
  // The exported ACCOUNT replaces the stub's default of 111122223333, so the script sees
  // credentials of another account than the finding's.
  const auto wrong = drossmark::testing::run_with_stub_aws("export ACCOUNT=444455556666\n" + script, stub);
  EXPECT_EQ(wrong.status, 1);
  // The list is compared whole: the account read is the one command that ran, so the script
  // stopped before it even looked at the route tables.
  EXPECT_EQ(wrong.commands(), std::vector<std::string>{"sts get-caller-identity"});
  const Remediation unknown =
      IdleNATGateway().generate_remediation(finding_of("nat-1", "eu-west-1", 32.85, "unknown"));
  EXPECT_FALSE(unknown.cli_script);
  EXPECT_FALSE(unknown.terraform);
  EXPECT_EQ(unknown.openops->find("delete-nat-gateway"), std::string::npos);
}

// The gateway may have carried traffic again since the scan: the script reads its outbound bytes once
// more and stops, deleting nothing, unless they are still under the rule's threshold.
TEST(IdleNATGatewayRemediation, ScriptRechecksTrafficBeforeDeleting) {
  const std::string script =
      *IdleNATGateway().generate_remediation(finding_of("nat-1", "eu-west-1", 32.85)).cli_script;
  struct Case {
    const char* name;
    const char* answer;  // what the AWS CLI prints for the re-check
    bool deletes;
  };
  const Case cases[] = {
      {"still under the threshold", "echo False", true},
      {"busy again", "echo True", false},
      {"the read failed", "echo 'An error occurred (AccessDenied)' >&2; exit 254", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stub = std::string(
                                 "case \"$1 $2\" in\n"
                                 "  \"sts get-caller-identity\") echo 111122223333 ;;\n"
                                 "  \"ec2 describe-route-tables\") echo 0 ;;\n"
                                 "  \"cloudwatch get-metric-statistics\") ") +
                             c.answer + " ;;\nesac";
    const auto run = drossmark::testing::run_with_stub_aws(script, stub);
    const auto commands = run.commands();
    EXPECT_EQ(std::find(commands.begin(), commands.end(), "ec2 delete-nat-gateway") != commands.end(), c.deletes)
        << run.output;
    EXPECT_EQ(run.status == 0, c.deletes) << run.output;
    // Only the busy case reaches this message. When the read itself fails, set -e ends the script
    // at the assignment, before the comparison is made.
    if (!c.deletes && std::string(c.answer) == "echo True") {
      EXPECT_NE(run.output.find("NAT Gateway nat-1 had a total of 1048576 or more in the last 14 days"),
                std::string::npos)
          << run.output;
    }
  }
}

// One datapoint no traffic count can take (a negative sum among busy days, as a broken or lying answer
// gives) is not summed into "idle": the gateway is not judged and the failed read is recorded.
TEST(IdleNATGateway, AnImpossibleDatapointIsAFailedReadNotIdleness) {
  // The plain sum would be 5e9 + 4e9 - 1e12 = -9.91e11, far below 1048576, so adding the values up
  // without checking each one would report a busy gateway as idle.
  auto aws = account_with({gateway("nat-1"), gateway("nat-2")}, {.bytes_out = {5e9, 4e9, -1e12}});
  auto run_ = drossmark::testing::scan_recording_lookups(IdleNATGateway(), *aws->session(), "us-east-1");
  EXPECT_TRUE(run_.findings.empty());
  ASSERT_EQ(run_.lookups.size(), 1u);
  EXPECT_EQ(run_.lookups[0].operation, "cloudwatch:GetMetricStatistics AWS/NATGateway/BytesOutToDestination");
  EXPECT_EQ(run_.lookups[0].error_code, "ImpossibleMetricValue");
  EXPECT_EQ(run_.lookups[0].unjudged, 2);
}

// One malformed gateway (an id that is not UTF-8) is skipped with a failed look-up naming it; its
// neighbours are judged.
TEST(IdleNATGateway, AMalformedGatewayIsSkippedAndItsNeighboursJudged) {
  // The byte 0xFF cannot occur in valid UTF-8. The two bad entries sit between good ones, so nat-3
  // shows that the scan carries on after both kinds of malformed entry.
  auto aws = account_with({gateway("nat-1"), gateway("nat-\xff"), Json{{"SubnetId", "subnet-1"}}, gateway("nat-3")}, {});
  auto run_ = drossmark::testing::scan_recording_lookups(IdleNATGateway(), *aws->session(), "us-east-1");
  ASSERT_EQ(run_.findings.size(), 2u);
  EXPECT_EQ(run_.findings[0].resource_id, "nat-1");
  EXPECT_EQ(run_.findings[1].resource_id, "nat-3");
  ASSERT_EQ(run_.lookups.size(), 2u);
  // The bytes EF BF BD are the UTF-8 form of U+FFFD, the replacement character. The broken byte is
  // swapped for it so that the record stays valid text and still points to the gateway.
  EXPECT_EQ(run_.lookups[0].operation, "ec2:DescribeNatGateways nat-\xEF\xBF\xBD");
  EXPECT_EQ(run_.lookups[0].error_code, "MissingField");
  EXPECT_EQ(run_.lookups[0].unjudged, 1);
  // Without an id there is nothing to name, so the record describes the entry instead. The two
  // operation texts differ, which keeps this failure in a record of its own.
  EXPECT_EQ(run_.lookups[1].operation, "ec2:DescribeNatGateways (an entry without \"NatGatewayId\")");
}

// Amounts are written with two decimals, so 30.0 becomes $30.00. A waste of zero and an unknown
// one both read $N/A. The newline in the search text makes sure that nothing follows the amount.
TEST(IdleNATGatewayRemediation, AmountsAsPlaced) {
  struct Case {
    std::optional<double> waste;
    std::string text;
  };
  const Case cases[] = {{32.85, "$32.85"}, {30.0, "$30.00"}, {0.0, "$N/A"}, {std::nullopt, "$N/A"}};
  for (const auto& c : cases) {
    Finding f = finding_of("nat-1", "us-east-1", c.waste);
    // The header must show the rule's own id, whatever id the finding carries.
    f.rule_id = "OTHER";
    const Remediation r = IdleNATGateway().generate_remediation(f);
    EXPECT_NE(r.cli_script->find("# Est. Monthly Waste: " + c.text + "\n"), std::string::npos);
    EXPECT_NE(r.openops->find("        Monthly waste: " + c.text + "\n"), std::string::npos);
    EXPECT_NE(r.cli_script->find("# DrossMark Remediation — AWS-NGW-001\n"), std::string::npos);
  }
}

// One finding has shell syntax in its id, the other in its region. Cleaning such a value gives a
// different identifier, which could name another resource, so no command may be built from it. A
// text may be left out altogether or be there without the deletion, and both outcomes pass.
TEST(IdleNATGatewayRemediation, NoCommandForAnIdentifierTheSanitiserChanged) {
  for (const auto& f :
       {finding_of("nat-0a1b$(reboot)", "eu-west-1", 32.85), finding_of("nat-1", "eu-west-1;x", 1.0)}) {
    const Remediation r = IdleNATGateway().generate_remediation(f);
    for (const auto& text : {r.cli_script, r.terraform, r.openops}) {
      if (!text) continue;
      EXPECT_EQ(text->find("delete-nat-gateway"), std::string::npos) << *text;
      EXPECT_EQ(text->find("removed {"), std::string::npos) << *text;
    }
    if (r.cli_script) {
      EXPECT_EQ(drossmark::testing::bash_syntax_errors(*r.cli_script), "");
    }
  }
}

TEST(IdleNATGatewayRemediation, StampedBannerFollowsTheInterpreterLine) {
  const Remediation r = core::detector_core::BaseRule::stamp_proposal_headers(
      IdleNATGateway().generate_remediation(finding_of("nat-1", "us-east-1", 32.85)));
  // Calling rfind with position 0 can match only at the very start, which makes this a starts-with
  // check. The banner has to come second because a system recognises the interpreter line only in
  // the first bytes of a file.
  EXPECT_EQ(r.cli_script->rfind("#!/bin/bash\n" + core::detector_core::PROPOSAL_HEADER_BASH +
                                    "# DrossMark Remediation — AWS-NGW-001\n",
                                0),
            0u);
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(*r.cli_script), "");
}

// The proposal says what the scan saw: route tables that still use the gateway are named and their
// routes go first; the Elastic IPs left behind are shown with a separate, confirmed release.
TEST(IdleNATGatewayRemediation, FollowsTheEvidenceOnRoutesAndElasticIps) {
  struct Case {
    const char* name;
    Json evidence;
    std::string first_precondition;
    std::vector<std::string> in_script, not_in_script;
  };
  // Known allocation ids replace the lookup hint with a release step each, which waits for the
  // deletion because an address cannot be released while the gateway still holds it. The trailing
  // blank after eipalloc-1 keeps the search from matching a longer id. In the last case cleaning
  // turns eipalloc-1;reboot into eipalloc-1reboot, so the id appears in a comment and no release
  // is proposed.
  const Case cases[] = {
      {"routes through it, one address",
       {{"route_tables_referencing", 2},
        {"route_table_ids", {"rtb-1", "rtb-2"}},
        {"allocation_ids", {"eipalloc-9"}}},
       "Remove the routes through this NAT Gateway from the route table(s) that still use it (rtb-1, rtb-2) "
       "first",
       {"# At scan time route table(s) still routed through this NAT Gateway (rtb-1, rtb-2).\n",
        "read -p \"Type RELEASE to release Elastic IP eipalloc-9: \" CONFIRM_EIP\n",
        "  aws ec2 wait nat-gateway-deleted --nat-gateway-ids $NGW_ID --region $REGION\n"
        "  aws ec2 release-address --allocation-id eipalloc-9 --region $REGION\n"},
       {"describe-nat-gateways"}},
      {"no routes, two addresses",
       {{"route_tables_referencing", 0},
        {"route_table_ids", Json::array()},
        {"allocation_ids", {"eipalloc-1", "eipalloc-2"}}},
       "No route tables reference this NAT Gateway",
       {"--allocation-id eipalloc-1 ", "--allocation-id eipalloc-2 "},
       {"At scan time route table"}},
      {"an allocation id the sanitiser changed",
       {{"route_tables_referencing", 0}, {"allocation_ids", {"eipalloc-1;reboot"}}},
       "No route tables reference this NAT Gateway",
       {"# Elastic IP allocation eipalloc-1reboot (as cleaned; confirm it in the console before releasing "
        "it)\n"},
       {"release-address"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Finding f = finding_of("nat-1", "us-east-1", 32.85);
    f.evidence = c.evidence;
    const Remediation r = IdleNATGateway().generate_remediation(f);
    ASSERT_TRUE(r.cli_script);
    // The first precondition follows the route evidence: a positive count names the tables to
    // change first, and a count of 0 is stated as a fact.
    EXPECT_EQ(r.preconditions.at(0), c.first_precondition);
    for (const auto& text : c.in_script) EXPECT_NE(r.cli_script->find(text), std::string::npos) << text;
    for (const auto& text : c.not_in_script) EXPECT_EQ(r.cli_script->find(text), std::string::npos) << text;
    // The release comes only after the deletion.
    if (auto at = r.cli_script->find("release-address"); at != std::string::npos) {
      // Compares the first position of each command. If the deletion were absent, find would
      // return npos, the largest value, and the check would fail as it should.
      EXPECT_LT(r.cli_script->find("delete-nat-gateway --nat-gateway-id"), at);
    }
    EXPECT_EQ(drossmark::testing::bash_syntax_errors(*r.cli_script), "");
    EXPECT_EQ(drossmark::testing::shellcheck_findings(*r.cli_script), "");
  }
}

// A gateway younger than the look-back window has not had the time to show its traffic: HIGH
// becomes MEDIUM with the age guard's reason.
TEST(IdleNATGateway, YoungGatewaysAreNotHigh) {
  struct Case {
    const char* name;
    Json extra;
    Confidence confidence;
    bool reason;
  };
  const Case cases[] = {
      {"three days old", {{"CreateTime", "2025-01-28T12:00:00+00:00"}}, Confidence::MEDIUM, true},
      {"a month old", {{"CreateTime", "2024-12-31T12:00:00+00:00"}}, Confidence::HIGH, false},
      {"no creation time", Json::object(), Confidence::HIGH, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto findings = run(account_with({gateway("nat-1", c.extra)}, {}));
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].confidence, c.confidence);
    EXPECT_EQ(findings[0].evidence.contains("confidence_downgrade_reason"), c.reason);
    if (c.reason) {
      // Only the beginning of the reason is compared, so the rest of the sentence can change
      // without breaking the test; the age is written with one decimal.
      EXPECT_EQ(findings[0].evidence["confidence_downgrade_reason"].get<std::string>().rfind(
                    "Resource is only 3.0 day(s) old", 0),
                0u);
    }
  }
}

}  // namespace
}  // namespace drossmark::rules::idle::dormant_nat_gateway
