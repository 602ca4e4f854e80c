#include "drossmark/rules/overprovisioned/log_group_without_retention.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "aws/pacing.hpp"
#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/kit/account_guard.hpp"
#include "drossmark/rules/kit/item_reads.hpp"
#include "rules/rule_test_support.hpp"
#include "support/bash_check.hpp"
#include "support/script_runs.hpp"

namespace drossmark::rules::overprovisioned::log_group_without_retention {
namespace {
using core::schemas::Confidence;
using core::schemas::OwnershipSignal;
using drossmark::testing::fake_account;
using drossmark::testing::FakeAws;
using drossmark::testing::finding_for;
using drossmark::testing::scan_time;

constexpr long long GIB = 1073741824LL;

Json group(const std::string& name, const Json& stored, const Json& retention = nullptr) {
  Json g = {{"logGroupName", name}, {"arn", "arn:aws:logs:us-east-1:111122223333:log-group:" + name}};
  if (!stored.is_null()) g["storedBytes"] = stored;
  if (!retention.is_null()) g["retentionInDays"] = retention;
  return g;
}

std::shared_ptr<FakeAws> account_with(const std::vector<Json>& page1, const std::vector<Json>& page2 = {},
                                      std::map<std::string, Json> tags = {}) {
  auto aws = fake_account();
  aws->pages("logs", "DescribeLogGroups", {{{"logGroups", page1}}, {{"logGroups", page2}}, Json::object()});
  // Nothing ingested over the retention period, unless a test says otherwise: the retention deletes
  // every stored byte.
  aws->fallback("cloudwatch", "GetMetricStatistics", {{"Datapoints", Json::array()}});
  // The region's tags from one listing (a group's tags null: the listing is refused).
  std::vector<Json> listed;
  for (const auto& [name, group_tags] : tags) {
    if (group_tags.is_null()) {
      aws->fail("resourcegroupstaggingapi", "GetResources", "AccessDeniedException", "no");
      return aws;
    }
    listed.push_back(drossmark::testing::tag_mapping("arn:aws:logs:us-east-1:111122223333:log-group:" + name, group_tags));
  }
  drossmark::testing::script_tag_listing(*aws, {{"logs:log-group", listed}});
  return aws;
}

std::vector<Finding> run(const std::shared_ptr<FakeAws>& aws, ScanOptions options = {}) {
  options.scan_time = scan_time();
  return NoRetentionLogGroup().scan(*aws->session(), "us-east-1", "tenant-1", std::move(options));
}

TEST(NoRetentionLogGroup, RetentionStoredBytesAndSize) {
  auto aws = account_with({group("/kept", 50 * GIB, 30), group("/empty", 0), group("/unsized", nullptr),
                           group("/fifty", 50 * GIB), group("/one-gib", GIB)},
                          {group("/one-more", GIB + 1), group("/one-byte", 1)});
  auto findings = run(aws);
  ASSERT_EQ(findings.size(), 4u);
  // One tag listing for the region, however many groups; findings keep the listing order.
  EXPECT_EQ(aws->calls("resourcegroupstaggingapi", "GetResources").size(), 1u);
  struct Expect {
    std::string name;
    double stored_gb, waste;
    Confidence confidence;
  };
  const Expect expected[] = {{"/fifty", 50.0, 1.5, Confidence::HIGH},
                             {"/one-gib", 1.0, 0.03, Confidence::MEDIUM},
                             {"/one-more", 1.0, 0.03, Confidence::HIGH},
                             {"/one-byte", 0.0, 0.0, Confidence::MEDIUM}};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(findings[i].resource_id, expected[i].name);
    EXPECT_EQ(findings[i].evidence["stored_gb"], expected[i].stored_gb);
    EXPECT_EQ(findings[i].estimated_monthly_waste_usd, expected[i].waste);
    EXPECT_EQ(findings[i].confidence, expected[i].confidence);
  }
  const Finding& f = findings[0];
  EXPECT_EQ(f.account_id, drossmark::testing::TEST_ACCOUNT);
  EXPECT_EQ(f.impact_reach, BlastRadiusLevel::LOW);
  EXPECT_FALSE(f.adjusted_monthly_waste_usd);
  EXPECT_FALSE(f.remediation);
  EXPECT_EQ(f.evidence, Json::parse(R"({"log_group_name": "/fifty", "retention_days": null,
      "stored_bytes": 53687091200, "stored_gb": 50.0, "lookback_days": 0,
      "impact_reach_reason": "Setting retention deletes logs older than the period. Policy itself is removable, but deleted logs are unrecoverable.",
      "cost_estimate_quality": "approximate", "expiring_gb": 50.0})"));
}

// A 90-day retention deletes only what is older than 90 days: the amount is the stored bytes beyond
// what the last 90 days brought (ingested bytes, uncompressed, bound what stays), nothing for a group
// younger than the retention, and no amount when the ingestion cannot be read.
TEST(NoRetentionLogGroup, AmountIsWhatTheRetentionDeletes) {
  const double created_30_days_ago = scan_time().plus_days(-30).unix_seconds() * 1000;
  const double created_400_days_ago = scan_time().plus_days(-400).unix_seconds() * 1000;
  struct Case {
    std::string name;
    std::optional<double> created_ms;
    Json datapoints;  // null: the read fails
    std::optional<double> waste;
    Json expiring_gb;
    bool metric_read;
  };
  const Json twenty_gib = {{{"Timestamp", "2025-01-20T00:00:00+00:00"}, {"Sum", 8.0 * GIB}},
                           {{"Timestamp", "2025-01-21T00:00:00+00:00"}, {"Sum", 12.0 * GIB}}};
  const Case cases[] = {
      {"old group, 20 GiB ingested in 90 days", created_400_days_ago, twenty_gib, 0.9, 30.0, true},
      {"no creation time, nothing ingested", std::nullopt, Json::array(), 1.5, 50.0, true},
      {"ingested more than is stored", created_400_days_ago, {{{"Timestamp", "2025-01-20T00:00:00+00:00"}, {"Sum", 60.0 * GIB}}},
       0.0, 0.0, true},
      {"younger than the retention", created_30_days_ago, twenty_gib, 0.0, 0.0, false},
      {"ingestion unreadable", created_400_days_ago, nullptr, std::nullopt, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json g = group("/app", 50 * GIB);
    if (c.created_ms) g["creationTime"] = *c.created_ms;
    auto aws = account_with({g});
    if (c.datapoints.is_null())
      aws->fail("cloudwatch", "GetMetricStatistics", "AccessDenied", "no");
    else
      aws->on("cloudwatch", "GetMetricStatistics", {{"Datapoints", c.datapoints}});
    auto result = drossmark::testing::scan_recording_lookups(NoRetentionLogGroup(), *aws->session(), "us-east-1");
    ASSERT_EQ(result.findings.size(), 1u);
    const Finding& f = result.findings[0];
    EXPECT_EQ(f.estimated_monthly_waste_usd, c.waste);
    EXPECT_EQ(f.evidence["expiring_gb"], c.expiring_gb);
    EXPECT_EQ(f.evidence.value("price_source", ""), c.datapoints.is_null() ? "unpriced" : "");
    EXPECT_EQ(result.lookups.size(), c.datapoints.is_null() ? 1u : 0u);
    const auto reads = aws->calls("cloudwatch", "GetMetricStatistics");
    ASSERT_EQ(reads.size(), c.metric_read ? 1u : 0u);
    if (c.metric_read) {
      // The window the amount is read over is the retention the script sets.
      const Json& p = reads[0].params;
      EXPECT_EQ(p["Namespace"], "AWS/Logs");
      EXPECT_EQ(p["MetricName"], "IncomingBytes");
      EXPECT_EQ(p["Dimensions"], Json::parse(R"([{"Name": "LogGroupName", "Value": "/app"}])"));
      EXPECT_EQ(Timestamp::parse_iso(p["EndTime"]).days_since(Timestamp::parse_iso(p["StartTime"])),
                static_cast<double>(RETENTION_DAYS));
    }
  }
  Finding f{.account_id = drossmark::testing::TEST_ACCOUNT, .region = "us-east-1", .resource_id = "/app",
            .rule_id = "AWS-CWL-002"};
  EXPECT_NE(NoRetentionLogGroup().generate_remediation(f).cli_script->find(
                "--retention-in-days " + std::to_string(RETENTION_DAYS) + " "),
            std::string::npos);
}

// Each group's ingestion read is announced once the listing is read (so a progress line counts it) and
// counted off group by group, whatever each group's turn ends in. The reads run a window of groups ahead
// of the walk: a window's reads see every turn before it counted off.
TEST(NoRetentionLogGroup, ItsPerGroupReadsAreCountedByTheProgressLine) {
  std::vector<Json> groups = {group("/kept", 50 * GIB, 30)};
  for (std::size_t i = 0; i < kit::READ_AHEAD_WINDOW + 1; ++i)
    groups.push_back(group("/g" + std::to_string(i), 5 * GIB));
  const long long listed = static_cast<long long>(groups.size());
  auto aws = account_with(groups);
  std::mutex mu;
  std::map<long long, std::size_t> left;  // reads left at each group's ingestion read: how many saw it
  aws->handle("cloudwatch", "GetMetricStatistics", [&](const Json&, const std::string&) {
    const long long now = aws::pacing::reads_left().reads;
    const std::lock_guard lock(mu);
    ++left[now];
    return Json{{"Datapoints", Json::array()}};
  });
  EXPECT_EQ(run(aws).size(), groups.size() - 1);
  // Every group's read was announced before it was made, and none is counted off before its turn: each
  // read sees itself still ahead, never more than the listing held. How many ran before a turn ended
  // depends on the reads' pace, which the walk follows.
  std::size_t reads = 0;
  for (const auto& [ahead, seen] : left) {
    EXPECT_GE(ahead, 1);
    EXPECT_LE(ahead, listed);
    reads += seen;
  }
  EXPECT_EQ(reads, groups.size() - 1);
  EXPECT_EQ(aws::pacing::reads_left().reads, 0);
}

// The groups' ingestion reads start as soon as the listing is read, side by side (one group after another
// cost thousands of groups minutes of round trips), only for the groups the walk reads, and the findings
// still come in listing order. The first read waits for a second here: one at a time would never see two
// in flight.
TEST(NoRetentionLogGroup, GroupsAreReadSideBySideAndReportedInListingOrder) {
  const exemptions::label_waiver::ExemptionChecker checker;
  Json young = group("/young", 5 * GIB);
  young["creationTime"] = scan_time().plus_days(-30).unix_seconds() * 1000;
  std::vector<Json> groups = {group("/kept", 5 * GIB, 30), group("/empty", 0), young,
                              group("/exempt", 5 * GIB)};
  std::vector<std::string> read;  // the groups the walk reads, in listing order
  for (int i = 0; i < 24; ++i) {
    read.push_back("/app/" + std::to_string(i));
    groups.push_back(group(read.back(), 5 * GIB));
  }
  auto aws = account_with(groups, {}, {{"/exempt", {{"drossmark:exempt", "2026-01-01"}}}});
  auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto in_flight = std::make_shared<int>(0), peak = std::make_shared<int>(0);
  aws->handle("cloudwatch", "GetMetricStatistics", [=](const Json&, const std::string&) {
    std::unique_lock lock(state->first);
    *peak = std::max(*peak, ++*in_flight);
    state->second.notify_all();
    state->second.wait_for(lock, std::chrono::seconds(5), [&] { return *peak >= 2; });
    --*in_flight;
    return Json{{"Datapoints", Json::array()}};
  });
  auto result = drossmark::testing::scan_recording_lookups(NoRetentionLogGroup(), *aws->session(),
                                                           "us-east-1", {.exemption_checker = &checker});
  EXPECT_TRUE(result.lookups.empty());
  std::vector<std::string> reported;
  for (const auto& f : result.findings) reported.push_back(f.resource_id);
  std::vector<std::string> expected = {"/young"};
  expected.insert(expected.end(), read.begin(), read.end());
  EXPECT_EQ(reported, expected);
  EXPECT_GE(*peak, 2);
  // One read per group the walk reads, none for a group it judges without one.
  std::multiset<std::string> read_groups;
  for (const auto& call : aws->calls("cloudwatch", "GetMetricStatistics"))
    read_groups.insert(call.params["Dimensions"][0]["Value"].get<std::string>());
  EXPECT_EQ(read_groups, std::multiset<std::string>(read.begin(), read.end()));
}

// A read ahead that fails is told where the walk reaches its group, as a read the walk made itself would
// be: one failed look-up, the group reported without an amount, its neighbours priced, the read made once.
// A tag listing that fails leaves no read ahead at all: every group's exemption is unknown.
TEST(NoRetentionLogGroup, AFailedReadAheadIsToldAsTheWalkTellsIt) {
  auto aws = account_with({group("/a", 50 * GIB), group("/b", 50 * GIB), group("/c", 50 * GIB)});
  std::optional<long long> left_at_failure;
  aws->handle("cloudwatch", "GetMetricStatistics", [&](const Json& p, const std::string&) {
    if (p["Dimensions"][0]["Value"] != "/b") return Json{{"Datapoints", Json::array()}};
    left_at_failure = aws::pacing::reads_left().reads;
    throw aws::ServiceError("AccessDenied", "no", 403, "GetMetricStatistics");
  });
  auto result =
      drossmark::testing::scan_recording_lookups(NoRetentionLogGroup(), *aws->session(), "us-east-1");
  EXPECT_EQ(left_at_failure, 3);  // made ahead: no group's turn had ended
  ASSERT_EQ(result.lookups.size(), 1u);
  EXPECT_EQ(result.lookups[0].operation, kit::metric_operation("AWS/Logs", "IncomingBytes"));
  EXPECT_EQ(result.lookups[0].error_code, "AccessDenied");
  EXPECT_EQ(result.lookups[0].unjudged, 0);
  ASSERT_EQ(result.findings.size(), 3u);
  const std::optional<double> amounts[] = {1.5, std::nullopt, 1.5};
  for (std::size_t i = 0; i < 3; ++i) {
    const Finding& f = result.findings[i];
    SCOPED_TRACE(f.resource_id);
    EXPECT_EQ(f.resource_id, std::string("/") + static_cast<char>('a' + i));
    EXPECT_EQ(f.estimated_monthly_waste_usd, amounts[i]);
    EXPECT_EQ(f.evidence.value("price_source", ""), amounts[i] ? "" : "unpriced");
  }
  EXPECT_EQ(aws->calls("cloudwatch", "GetMetricStatistics").size(), 3u);

  auto refused = account_with({group("/a", 50 * GIB), group("/b", 50 * GIB)}, {}, {{"/a", nullptr}});
  auto denied =
      drossmark::testing::scan_recording_lookups(NoRetentionLogGroup(), *refused->session(), "us-east-1");
  EXPECT_TRUE(denied.findings.empty());
  ASSERT_EQ(denied.lookups.size(), 1u);
  EXPECT_EQ(denied.lookups[0].operation, "tag:GetResources");
  EXPECT_EQ(denied.lookups[0].unjudged, 2);
  EXPECT_TRUE(refused->calls("cloudwatch", "GetMetricStatistics").empty());
}

TEST(NoRetentionLogGroup, TagsOwnershipAndExemptions) {
  const exemptions::label_waiver::ExemptionChecker checker;
  const std::vector<Json> groups = {group("/team", 5), group("/upper", 5), group("/untagged", 5),
                                    group("/exempt", 5), group("/parked", 5)};
  auto aws = account_with(groups, {},
                          {{"/team", {{"team", ""}}},
                           {"/upper", {{"OWNER", "a"}, {"TeamName", "b"}}},
                           {"/exempt", {{"drossmark:exempt", "2026-01-01"}}},
                           {"/parked", {{"drossmark:parked", "true"}}}});
  auto run = drossmark::testing::scan_recording_lookups(NoRetentionLogGroup(), *aws->session(), "us-east-1",
                                                         {.exemption_checker = &checker});
  const auto& findings = run.findings;
  EXPECT_TRUE(run.lookups.empty());
  EXPECT_EQ(finding_for(findings, "/team")->ownership_signal, OwnershipSignal::OWNED);
  EXPECT_EQ(finding_for(findings, "/upper")->ownership_signal, OwnershipSignal::UNOWNED);
  // A group the listing does not return has no tags.
  EXPECT_EQ(finding_for(findings, "/untagged")->ownership_signal, OwnershipSignal::UNOWNED);
  EXPECT_TRUE(finding_for(findings, "/untagged")->tags.empty());
  EXPECT_FALSE(finding_for(findings, "/exempt"));
  EXPECT_TRUE(finding_for(findings, "/parked"));  // parking is not consulted
  EXPECT_EQ(drossmark::testing::scan_recording_lookups(NoRetentionLogGroup(), *aws->session(), "us-east-1")
                .findings.size(),
            5u);

  // A listing that fails leaves every group's exemption unknown: none is reported, each is recorded.
  auto refused = account_with(groups, {}, {{"/exempt", nullptr}});
  auto denied = drossmark::testing::scan_recording_lookups(NoRetentionLogGroup(), *refused->session(), "us-east-1",
                                                            {.exemption_checker = &checker});
  EXPECT_TRUE(denied.findings.empty());
  ASSERT_EQ(denied.lookups.size(), 1u);
  EXPECT_EQ(denied.lookups[0].operation, "tag:GetResources");
  EXPECT_EQ(denied.lookups[0].error_code, "AccessDeniedException");
  EXPECT_EQ(denied.lookups[0].unjudged, 5);
  EXPECT_EQ(refused->calls("resourcegroupstaggingapi", "GetResources").size(), 1u);  // read once, failed once
}

TEST(NoRetentionLogGroup, StoragePricedForTheRegion) {
  auto aws = account_with({group("/fifty", 50 * GIB)});
  // The snapshot's price of the region; a region it lacks gets the built-in figure, marked.
  auto sao_paulo = NoRetentionLogGroup().scan(*aws->session(), "sa-east-1", "t", {.scan_time = scan_time()});
  ASSERT_EQ(sao_paulo.size(), 1u);
  EXPECT_EQ(sao_paulo[0].estimated_monthly_waste_usd, 2.04);
  EXPECT_FALSE(sao_paulo[0].evidence.contains("price_source"));
  auto nowhere = NoRetentionLogGroup().scan(*aws->session(), "xx-nowhere-1", "t", {.scan_time = scan_time()});
  ASSERT_EQ(nowhere.size(), 1u);
  EXPECT_EQ(nowhere[0].estimated_monthly_waste_usd, 1.5);
  EXPECT_EQ(nowhere[0].evidence["price_source"], "fallback");
  EXPECT_EQ(nowhere[0].evidence["price_note"],
            "No pricing-snapshot price for cloudwatch_log_group storage_per_gb_month in xx-nowhere-1: priced at "
            "the built-in price of $0.03/GB-month");
}

TEST(NoRetentionLogGroup, AListingFailureLeavesTheScan) {
  auto aws = fake_account();
  aws->fail("logs", "DescribeLogGroups", "AccessDeniedException", "no");
  EXPECT_THROW(run(aws), aws::ServiceError);
}

TEST(NoRetentionLogGroupRemediation, ExactTexts) {
  auto findings = run(account_with({group("/aws/lambda/orders", 5)}));
  Remediation r = NoRetentionLogGroup().generate_remediation(findings.at(0));
  const std::string guard = *kit::account_guard(drossmark::testing::TEST_ACCOUNT, "us-east-1");
  EXPECT_EQ(*r.cli_script, R"(#!/bin/bash
# DrossMark — AWS-CWL-002: Set retention on /aws/lambda/orders
set -euo pipefail
)" + guard + R"(

# Check current retention (of this group exactly: a prefix also lists other groups)
CURRENT=$(aws logs describe-log-groups --log-group-name-prefix /aws/lambda/orders --region us-east-1 --query 'logGroups[?logGroupName==`"/aws/lambda/orders"`].retentionInDays | [0]' --output text)
if [ "$CURRENT" != "None" ] && [ "$CURRENT" != "null" ]; then
  echo "Log group /aws/lambda/orders already has retention: $CURRENT days. Aborting."
  exit 0
fi
# Owners keep a resource by its tags, and a tag may have been put on since the scan: stop while a
# parking tag, or an exemption tag the scan did not see, is there
OWN_TAGS=$(aws logs list-tags-log-group --log-group-name /aws/lambda/orders --region us-east-1 --query '[keys(tags || `{}`), values(tags || `{}`)]' --output text | awk -F'\t' 'NR == 1 { n = split($0, k, "\t") } NR == 2 { split($0, v, "\t"); for (i = 1; i <= n; i++) print k[i] "\t" v[i] }')
KEEP_TAG=$(printf '%s\n' "$OWN_TAGS" | awk -F'\t' -v exempt='drossmark:exempt' -v seen='' 'function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s } { k = tolower(trim($1)); v = tolower(trim($2)) } k ~ /^(backup|drossmark:parked|do-not-delete)$/ && v ~ /^(true|yes|1|aws|manual|preserve)$/ { print $1 "=" $2; exit } k == exempt && trim($2) != "" && $2 != seen { print $1 "=" $2; exit }')
if [ -n "$KEEP_TAG" ]; then
  echo "Log group /aws/lambda/orders is kept by its tag $KEEP_TAG; nothing was changed." >&2
  exit 1
fi

aws logs put-retention-policy --log-group-name /aws/lambda/orders --retention-in-days 90 --region us-east-1
echo "Retention set to 90 days on /aws/lambda/orders"
)");
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(*r.cli_script), "");
  EXPECT_EQ(drossmark::testing::shellcheck_findings(*r.cli_script), "");
  // Other credentials change nothing; the right ones set the policy once.
  const auto elsewhere = drossmark::testing::run_with_stub_aws(
      *r.cli_script, {{"sts get-caller-identity", {{"999999999999\n", 0}}}, {"logs describe-log-groups", {{"None\n", 0}}}});
  EXPECT_EQ(elsewhere.status, 1);
  EXPECT_TRUE(elsewhere.calls_starting("logs put-retention-policy").empty());
  const auto here = drossmark::testing::run_with_stub_aws(
      *r.cli_script, {{"sts get-caller-identity", {{"111122223333\n", 0}}}, {"logs describe-log-groups", {{"None\n", 0}}}});
  EXPECT_EQ(here.status, 0) << here.output;
  EXPECT_EQ(here.calls_starting("logs put-retention-policy").size(), 1u);
  EXPECT_EQ(*r.terraform, R"(# DrossMark — AWS-CWL-002: /aws/lambda/orders
# Set retention policy on log group
# resource "aws_cloudwatch_log_group" "..." {
#   retention_in_days = 90
# }
)");
  EXPECT_EQ(*r.openops, R"EXP(name: set-retention-/aws/lambda/orders
steps:
  - notify:
      message: "Log group /aws/lambda/orders has no retention policy — storage growing indefinitely"
  - approve:
      timeout: 48h
  - execute:
      action: |
        set -euo pipefail
        EXPECTED_ACCOUNT="111122223333"
        CALLER_ACCOUNT=$(aws sts get-caller-identity --region us-east-1 --query Account --output text) || {
          echo "Cannot read the account of these credentials (aws sts get-caller-identity); nothing was changed." >&2
          exit 1
        }
        if [ "$CALLER_ACCOUNT" != "$EXPECTED_ACCOUNT" ]; then
          echo "These credentials are for account $CALLER_ACCOUNT, but this proposal is for account $EXPECTED_ACCOUNT; nothing was changed." >&2
          exit 1
        fi
        # Check current retention (of this group exactly: a prefix also lists other groups)
        CURRENT=$(aws logs describe-log-groups --log-group-name-prefix /aws/lambda/orders --region us-east-1 --query 'logGroups[?logGroupName==`"/aws/lambda/orders"`].retentionInDays | [0]' --output text)
        if [ "$CURRENT" != "None" ] && [ "$CURRENT" != "null" ]; then
          echo "Log group /aws/lambda/orders already has retention: $CURRENT days. Aborting."
          exit 0
        fi
        # Owners keep a resource by its tags, and a tag may have been put on since the scan: stop while a
        # parking tag, or an exemption tag the scan did not see, is there
        OWN_TAGS=$(aws logs list-tags-log-group --log-group-name /aws/lambda/orders --region us-east-1 --query '[keys(tags || `{}`), values(tags || `{}`)]' --output text | awk -F'\t' 'NR == 1 { n = split($0, k, "\t") } NR == 2 { split($0, v, "\t"); for (i = 1; i <= n; i++) print k[i] "\t" v[i] }')
        KEEP_TAG=$(printf '%s\n' "$OWN_TAGS" | awk -F'\t' -v exempt='drossmark:exempt' -v seen='' 'function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s } { k = tolower(trim($1)); v = tolower(trim($2)) } k ~ /^(backup|drossmark:parked|do-not-delete)$/ && v ~ /^(true|yes|1|aws|manual|preserve)$/ { print $1 "=" $2; exit } k == exempt && trim($2) != "" && $2 != seen { print $1 "=" $2; exit }')
        if [ -n "$KEEP_TAG" ]; then
          echo "Log group /aws/lambda/orders is kept by its tag $KEEP_TAG; nothing was changed." >&2
          exit 1
        fi
        aws logs put-retention-policy --log-group-name /aws/lambda/orders --retention-in-days 90 --region us-east-1
)EXP");
  EXPECT_EQ(r.rollback_steps,
            (std::vector<std::string>{
                "aws logs delete-retention-policy --log-group-name /aws/lambda/orders --region us-east-1",
                "Note: Restores infinite retention but does NOT recover deleted logs"}));
  EXPECT_FALSE(r.reversible);
  EXPECT_EQ(r.estimated_effort_minutes, 5);
}

TEST(NoRetentionLogGroupRemediation, ANameTheSanitiserChangesGetsAdviceOnly) {
  auto findings = run(account_with({group("/app/#blue", 5)}));
  Remediation r = NoRetentionLogGroup().generate_remediation(findings.at(0));
  EXPECT_FALSE(r.cli_script);  // "/app/blue" may be another group
  EXPECT_FALSE(r.terraform);
  EXPECT_NE(r.openops->find("Cleaned, it reads: /app/blue"), std::string::npos);
  EXPECT_EQ(r.preconditions.size(), 3u);  // the advice stays
  // No rollback step names the cleaned group either.
  for (const auto& step : r.rollback_steps) EXPECT_EQ(step.find("/app/blue"), std::string::npos) << step;
}

TEST(NoRetentionLogGroupRemediation, AHostileNameNeverReachesAPastedStep) {
  // Pasted into a shell, the raw name would run the command it carries.
  Finding f;
  f.resource_id = "/x$(touch /tmp/owned)";
  f.region = "us-east-1";
  f.account_id = drossmark::testing::TEST_ACCOUNT;
  f.rule_id = "AWS-CWL-002";
  const Remediation r = NoRetentionLogGroup().generate_remediation(f);
  for (const auto& step : r.rollback_steps) {
    EXPECT_EQ(step.find("$("), std::string::npos) << step;
    EXPECT_EQ(step.find("touch"), std::string::npos) << step;
  }
  EXPECT_EQ(r.openops->find("$("), std::string::npos);

  // A clean name is placed quoted where it must be, never raw.
  f.resource_id = "/app/my group";
  const Remediation spaced = NoRetentionLogGroup().generate_remediation(f);
  EXPECT_EQ(spaced.rollback_steps.at(0),
            "aws logs delete-retention-policy --log-group-name '/app/my group' --region us-east-1");

  // Without the finding's account, no command.
  f.resource_id = "/app/orders";
  f.account_id = "unknown";
  const Remediation advisory = NoRetentionLogGroup().generate_remediation(f);
  EXPECT_FALSE(advisory.cli_script);
  EXPECT_EQ(advisory.openops->find("put-retention-policy"), std::string::npos);
}

}  // namespace
}  // namespace drossmark::rules::overprovisioned::log_group_without_retention
