/*
 * Checks the rule that reports CloudWatch log groups with no stream, or none with an event in the
 * last 30 days, and the proposals it writes to delete them. Most tests describe groups as small
 * records, turn them into a scripted AWS account, scan that account at a fixed time and then read
 * the findings, the recorded calls and the failed look-ups. The remediation tests mostly skip the
 * scan and build a bare finding by hand, since the proposal is made from the finding alone. The
 * scripted account starts with nothing using the groups, so a test about users scripts its source
 * after building the account and before scanning. A finding's level and its command are checked
 * together: a used group, or one whose users could not all be read, gets advice without a command.
 */
#include "drossmark/rules/idle/idle_log_group.hpp"

#include <map>
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <algorithm>
#include <stdexcept>

#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/references/reference_map.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/util/log.hpp"
#include "support/script_runs.hpp"
#include "rules/rule_test_support.hpp"
#include "rules/dependents_support.hpp"
#include "rules/usage_rows.hpp"
#include "support/bash_check.hpp"

namespace drossmark::rules::idle::idle_log_group {
namespace {
using core::schemas::Confidence;
using core::schemas::OwnershipSignal;
using drossmark::testing::fake_account;
using drossmark::testing::FakeAws;
using drossmark::testing::scan_time;
using exemptions::label_waiver::ExemptionChecker;
using pricing::cost_estimator::CostEstimator;

// Milliseconds since the epoch of the scan time minus days.
long long event_ms(double days_before_scan) {
  // The clock is in microseconds, so it is divided down to the milliseconds that CloudWatch Logs
  // uses. Days may be fractional or negative: event_ms(30) lies 2,592,000,000 ms before the scan,
  // and event_ms(-1) lies one day after it.
  return scan_time().unix_micros() / 1000 - static_cast<long long>(days_before_scan * 86400000.0);
}

// The defaults describe a group the rule reports: no streams, no tags, nothing stored and no
// retention. A test therefore sets just the field it is about, and a change to a default shifts
// the expectations of nearly every test here.
struct Group {
  Json listing = {{"logGroupName", "/aws/lambda/old-job"}, {"storedBytes", 0}};
  Json streams = Json::array();  // DescribeLogStreams "logStreams"
  Json tags = Json::object();
  // Compared with the operation names in the handlers below; left empty, every look-up for the
  // group succeeds.
  std::string failing;  // the operation (or metric) that fails
};

// Builds the account the tests scan. The sources that could name a user of a log group are
// scripted first to answer none, so a test can afterwards script one of them on the returned
// account. The handlers hold their own copies of the groups, because they run during the scan,
// when the caller's temporary list is already gone.
std::shared_ptr<FakeAws> fake(const std::vector<Group>& groups) {
  auto aws = fake_account();
  drossmark::testing::script_no_log_group_users(*aws);
  Json listing = Json::array();
  for (const auto& g : groups) listing.push_back(g.listing);
  // All groups come back in one page, in the order given, which is also the order the tests expect
  // the findings in.
  aws->on("logs", "DescribeLogGroups", {{"logGroups", listing}});
  // Finds the group a request asks about by name. An unknown name throws instead of answering with
  // an empty group, because a group without streams would count as idle and hide a wrong request.
  auto group_of = [groups](const Json& p) {
    for (const auto& g : groups)
      if (g.listing["logGroupName"] == p["logGroupName"]) return g;
    throw std::logic_error("unknown group");
  };
  // Answers with the group's streams as they stand, without applying the requested order or limit.
  // A test that wants a certain newest stream must therefore put it there itself, and the
  // request's parameters are checked separately.
  aws->handle("logs", "DescribeLogStreams", [=](const Json& p, const std::string&) {
    const Group g = group_of(p);
    if (g.failing == "DescribeLogStreams")
      throw aws::ServiceError("ThrottlingException", "Rate exceeded", 400, "DescribeLogStreams");
    return Json{{"logStreams", g.streams}};
  });
  // The region's tags come from one listing: a group without tags is not in it.
  aws->handle("resourcegroupstaggingapi", "GetResources", [=](const Json& p, const std::string& region) {
    // Sits inside the handler, so each tag listing a test causes is checked for asking about log
    // groups alone.
    EXPECT_EQ(p["ResourceTypeFilters"], Json::array({"logs:log-group"}));
    Json list = Json::array();
    for (const auto& g : groups) {
      // One listing serves the whole region, so a single group marked as failing makes the tags of
      // all groups unreadable, not just its own.
      if (g.failing == "GetResources")
        throw aws::ServiceError("AccessDeniedException", "no", 400, "GetResources");
      // The ARN takes the region from the request and ends at the group name, without the ":*"
      // that the ARNs in the usage tests carry. The rule has to match it back to the listed name
      // for the tags to count.
      if (!g.tags.empty())
        list.push_back(drossmark::testing::tag_mapping(
            "arn:aws:logs:" + region + ":111122223333:log-group:" + g.listing["logGroupName"].get<std::string>(),
            g.tags));
    }
    return Json{{"ResourceTagMappingList", list}};
  });
  return aws;
}

// The options are taken by value so the scan time can be overwritten whatever the caller passed.
// Event ages are then measured from the same instant event_ms uses, and boundary cases do not
// depend on the real clock.
std::vector<Finding> run(const std::shared_ptr<FakeAws>& aws, ScanOptions options = {}) {
  options.scan_time = scan_time();
  return IdleCloudWatchLogGroup().scan(*aws->session(), "eu-west-1", "tenant-1", std::move(options));
}

// Pins the idle boundary and the age put in the evidence. An event exactly 30 days old still
// counts as recent, and one millisecond more makes the group idle. Anything that leaves the last
// event in doubt, such as a stream without a timestamp, a timestamp of 0 or one later than the
// scan, keeps the group out of the findings.
TEST(IdleCloudWatchLogGroup, NoStreamsOrOnlyOldEvents) {
  struct Case {
    std::string name;
    Json streams;
    bool reported;
    Json evidence_age = nullptr;
    std::string signal;
  };
  // Gives a single stream. A null argument leaves the timestamp out altogether, the way a stream
  // that has had no event is listed; the creation time stays, and the cases show that it does not
  // stand in for a last event.
  auto newest = [](const Json& last_event) {
    Json s = {{"logStreamName", "s"}, {"creationTime", 1}};
    if (!last_event.is_null()) s["lastEventTimestamp"] = last_event;
    return Json::array({s});
  };
  // Ages are rounded to one decimal after the comparison: 45.27 days is shown as 45.3, and 30 days
  // plus one millisecond is reported although it is shown as 30.0. Comparing the rounded age with
  // 30 would lose that second case.
  const Case cases[] = {
      {"no stream", Json::array(), true, nullptr, "no_streams"},
      {"exactly 30 days", newest(event_ms(30)), false},
      {"one millisecond more", newest(event_ms(30) - 1), true, 30.0, "last_event_age"},
      {"45 days", newest(event_ms(45)), true, 45.0, "last_event_age"},
      {"90 days", newest(event_ms(90)), true, 90.0, "last_event_age"},
      {"45.27 days", newest(event_ms(45.27)), true, 45.3, "last_event_age"},
      {"a stream without a last event", newest(nullptr), false},
      {"a last event of 0", newest(0), false},
      {"an event after the scan time", newest(event_ms(-1)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = fake({Group{.streams = c.streams}});
    auto findings = run(aws);
    ASSERT_EQ(findings.size(), c.reported ? 1u : 0u);
    // The tags are read once a group is idle.
    EXPECT_EQ(aws->calls("resourcegroupstaggingapi", "GetResources").size(), c.reported ? 1u : 0u);
    // The whole parameter object is compared. Descending order by last event with a limit of 1
    // means the first stream is the newest, so one small request decides the group however many
    // streams it has.
    EXPECT_EQ(
        aws->calls("logs", "DescribeLogStreams").at(0).params,
        Json::parse(R"({"logGroupName": "/aws/lambda/old-job", "orderBy": "LastEventTime", "descending": true,
                              "limit": 1})"));
    if (!c.reported) continue;
    // A group without streams has no age to give, so the evidence holds an explicit null there and
    // has_streams tells the two kinds of idleness apart.
    EXPECT_EQ(findings[0].evidence["has_streams"], c.signal != "no_streams");
    if (c.evidence_age.is_null()) {
      EXPECT_TRUE(findings[0].evidence["last_event_age_days"].is_null());
    } else {
      EXPECT_DOUBLE_EQ(findings[0].evidence["last_event_age_days"].get<double>(),
                       c.evidence_age.get<double>());
    }
  }
}

// One group whose name is not UTF-8 (a raw byte, or the U+FFFD the JSON reader reads it as) is skipped
// with a failed look-up naming it; the region's other groups are judged.
TEST(IdleCloudWatchLogGroup, AGroupWithAMalformedNameIsSkippedAndItsNeighboursJudged) {
  // Changes only the name, so all four groups would be reported if their names were readable.
  auto named = [](const std::string& name) {
    Group g;
    g.listing["logGroupName"] = name;
    return g;
  };
  // The bytes EF BF BD are the UTF-8 form of U+FFFD, while FF cannot occur in UTF-8 at all. The
  // two bad names stand between good ones, so the test also shows that the scan goes on after a
  // bad entry.
  auto aws = fake({named("/aws/lambda/a"), named("/aws/lambda/b\xEF\xBF\xBD"), named("/aws/lambda/c\xff"),
                   named("/aws/lambda/d")});
  auto run_ = drossmark::testing::scan_recording_lookups(IdleCloudWatchLogGroup(), *aws->session(), "eu-west-1");
  ASSERT_EQ(run_.findings.size(), 2u);
  EXPECT_EQ(run_.findings[0].resource_id, "/aws/lambda/a");
  EXPECT_EQ(run_.findings[1].resource_id, "/aws/lambda/d");
  ASSERT_EQ(run_.lookups.size(), 2u);
  EXPECT_EQ(run_.lookups[0].operation, "logs:DescribeLogGroups /aws/lambda/b\xEF\xBF\xBD");
  // The raw byte FF is written as U+FFFD in the recorded operation, which keeps the record itself
  // valid UTF-8.
  EXPECT_EQ(run_.lookups[1].operation, "logs:DescribeLogGroups /aws/lambda/c\xEF\xBF\xBD");
  EXPECT_EQ(run_.lookups[1].error_code, "MissingField");
}

TEST(IdleCloudWatchLogGroup, UnlistableStreamsSkipTheGroupWithOneWarning) {
  // The capture has to exist before the scan, since it collects the records the assertions read
  // later.
  log::Capture logs;
  // Keeps the default name, the one the expected warning quotes, and is listed first so that the
  // idle group after it proves the scan carried on.
  Group failing{.failing = "DescribeLogStreams"};
  Group idle;
  idle.listing["logGroupName"] = "/idle";
  auto aws = fake({failing, idle});
  auto findings = run(aws);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].resource_id, "/idle");
  // Only warnings from this rule's own logger are collected, so messages from other parts of the
  // scan do not matter. The list is compared as a whole, so a second warning for the same group
  // would fail the test.
  std::vector<std::string> warnings;
  for (const auto& r : logs.records())
    if (r.logger == "drossmark.rules.idle.idle_log_group" && r.level == spdlog::level::warn)
      warnings.push_back(r.message);
  EXPECT_EQ(warnings,
            std::vector<std::string>{"AWS-CWL-001: skipped log group /aws/lambda/old-job: CloudWatch Logs "
                                     "DescribeLogStreams failed, so its last event time is unknown"});
}

// Shows how ownership and confidence follow from the group. Confidence is HIGH when there is no
// stream, no retention and no owner tag, and changing any one of these brings it down to MEDIUM. A
// team tag counts as an owner even with an empty value, while OWNER in capitals does not.
TEST(IdleCloudWatchLogGroup, SignalsOwnershipAndConfidenceBands) {
  struct Case {
    std::string name;
    Group group;
    std::vector<std::string> signals;
    OwnershipSignal ownership;
    Confidence confidence;
  };
  // One stream 45 days old: past the 30-day limit, so still reported, but on an old event and not
  // on the absence of streams.
  Group old_events{.streams = Json::array({{{"logStreamName", "s"}, {"lastEventTimestamp", event_ms(45)}}})};
  Group with_retention;
  with_retention.listing["retentionInDays"] = 3653;
  const Case cases[] = {
      {"no streams, no retention, untagged",
       {},
       {"no_streams", "no_retention", "untagged"},
       OwnershipSignal::UNOWNED,
       Confidence::HIGH},
      {"old events, no retention, untagged",
       old_events,
       {"last_event_age", "no_retention", "untagged"},
       OwnershipSignal::UNOWNED,
       Confidence::MEDIUM},
      {"no streams with retention",
       with_retention,
       {"no_streams", "has_retention", "untagged"},
       OwnershipSignal::UNOWNED,
       Confidence::MEDIUM},
      {"no streams, tagged team",
       Group{.tags = {{"team", ""}}},
       {"no_streams", "no_retention", "tagged"},
       OwnershipSignal::OWNED,
       Confidence::MEDIUM},
      {"OWNER is no owner tag",
       Group{.tags = {{"OWNER", "x"}}},
       {"no_streams", "no_retention", "untagged"},
       OwnershipSignal::UNOWNED,
       Confidence::HIGH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto findings = run(fake({c.group}));
    ASSERT_EQ(findings.size(), 1u);
    const Finding& f = findings[0];
    EXPECT_EQ(f.ownership_signal, c.ownership);
    EXPECT_EQ(f.confidence, c.confidence);
    EXPECT_EQ(f.evidence["tag_fetch_failed"], false);
    // A group without a retention setting gives an explicit null in the evidence; the key is there
    // either way.
    EXPECT_EQ(f.evidence["retention_days"],
              c.group.listing.contains("retentionInDays") ? Json(3653) : Json(nullptr));
  }
}

// A failed look-up is recorded with the rule run and never yields a finding: tags that cannot be read
// leave the exemption unknown, streams that cannot be listed leave the last event unknown.
TEST(IdleCloudWatchLogGroup, AbsorbedFailuresAreRecordedAndNeverEvidenceOfIdleness) {
  const ExemptionChecker checker;
  // Both groups fail on the same operation, and each operation is tried with and without an
  // exemption checker, giving four scans in all.
  for (const std::string op : {"GetResources", "DescribeLogStreams"}) {
    SCOPED_TRACE(op);
    log::Capture logs;
    Group exempt{.tags = {{"drossmark:exempt", "2099-01-01"}}, .failing = op};
    exempt.listing["logGroupName"] = "/kept";
    Group plain{.failing = op};
    auto aws = fake({exempt, plain});
    // The cast gives both list entries the same pointer type, which the braced list needs. Running
    // without a checker shows that unreadable tags hold a finding back even when no exemption
    // would be looked at.
    for (const auto* checker_ : {&checker, static_cast<const ExemptionChecker*>(nullptr)}) {
      auto run_ = drossmark::testing::scan_recording_lookups(IdleCloudWatchLogGroup(), *aws->session(),
                                                             "eu-west-1", {.exemption_checker = checker_});
      EXPECT_TRUE(run_.findings.empty());
      // Failures of one operation are gathered into one record that counts the groups left
      // unjudged. Two groups give one look-up with a count of 2, both for the single tag listing
      // and for the stream listings asked group by group.
      ASSERT_EQ(run_.lookups.size(), 1u);
      EXPECT_EQ(run_.lookups[0].operation, op == "GetResources" ? "tag:GetResources" : "logs:" + op);
      EXPECT_EQ(run_.lookups[0].unjudged, 2);
      EXPECT_EQ(run_.lookups[0].region, "eu-west-1");
    }
    if (op == "GetResources") {
      EXPECT_TRUE(logs.contains("Failed to fetch tags for /kept"));
    }
  }
}

TEST(IdleCloudWatchLogGroup, StoredBytesArePricedByTheEstimator) {
  // The snapshot holds one storage price for one region, 0.03 per GB-month in eu-west-1, which is
  // the region the scans run in.
  const auto prices = drossmark::testing::snapshot_of(
      {{"cloudwatch_log_group", {{"storage_per_gb_month", {{"eu-west-1", 0.03}}}}}});
  const CostEstimator estimator(50.0, prices);
  const CostEstimator no_prices(0.0, drossmark::testing::snapshot_of(Json::object()));
  struct Case {
    std::string name;
    Json stored;  // null: absent
    const CostEstimator* estimator;
    // Empty means the cost is unknown, which differs from a known cost of 0.0. Without an
    // estimator or a price the result must stay empty, so that an unpriced group is not taken for
    // a free one.
    std::optional<double> waste;
    bool adjusted;
  };
  // Storage is priced per GiB of 1,073,741,824 bytes: that many bytes cost 0.03 a month and
  // 536,870,912 bytes cost 0.015. With nothing stored, or no storedBytes in the listing, the cost
  // is 0.0 and there is no adjusted figure.
  const Case cases[] = {
      {"1 GiB", 1073741824LL, &estimator, 0.03, true},
      {"half a GiB", 536870912LL, &estimator, 0.5 * 0.03, true},
      {"nothing stored: the estimator is not asked", 0, &estimator, 0.0, false},
      {"absent", nullptr, &estimator, 0.0, false},
      {"no estimator", 1073741824LL, nullptr, std::nullopt, false},
      {"no price", 1073741824LL, &no_prices, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Group g;
    if (c.stored.is_null())
      g.listing.erase("storedBytes");
    else
      g.listing["storedBytes"] = c.stored;
    auto findings = run(fake({g}), {.cost_estimator = c.estimator});
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].estimated_monthly_waste_usd, c.waste);
    // The expected cost is dereferenced only in cases marked as adjusted, so such a case must also
    // give a cost. The expected value goes through the estimator's own discount, which keeps the
    // test free of the discount arithmetic.
    EXPECT_EQ(findings[0].adjusted_monthly_waste_usd,
              c.adjusted ? std::optional(estimator.apply_discount(*c.waste)) : std::nullopt);
    EXPECT_EQ(findings[0].evidence["stored_bytes"], c.stored.is_null() ? Json(0) : c.stored);
    EXPECT_EQ(findings[0].evidence["cost_estimate_quality"], "approximate");
    // Only a price the snapshot lacked marks the finding unpriced.
    EXPECT_EQ(findings[0].evidence.value("price_source", ""), c.estimator == &no_prices ? "unpriced" : "");
  }
}

TEST(IdleCloudWatchLogGroup, ExemptionAndParking) {
  const ExemptionChecker checker;
  // This date has not passed at the scan time, whereas the 2025-01-01 used further down has; both
  // outcomes depend on the fixed scan time lying between them.
  auto aws = fake({Group{.tags = {{"drossmark:exempt", "2025-12-31"}}}});
  EXPECT_TRUE(run(aws, {.exemption_checker = &checker}).empty());
  EXPECT_EQ(aws->calls("resourcegroupstaggingapi", "GetResources").size(), 1u);
  // A removal: a parked group (do-not-delete=true among them) is not proposed for deletion.
  const std::vector<Json> parked = {Json::object({{"do-not-delete", "true"}}),
                                    Json::object({{"backup", "true"}, {"drossmark:exempt", "2025-01-01"}})};
  // The second entry carries an exemption that has run out next to a parking tag, which shows that
  // the parking tag holds the group back by itself.
  for (const Json& tags : parked)
    EXPECT_TRUE(run(fake({Group{.tags = tags}}), {.exemption_checker = &checker}).empty()) << tags.dump();
  // An expired exemption is recorded as the last key.
  auto expired = run(fake({Group{.tags = {{"team", "data"}, {"drossmark:exempt", "2025-01-01"}}}}),
                     {.exemption_checker = &checker});
  ASSERT_EQ(expired.size(), 1u);
  // Compares the keys in order, so adding or moving an evidence key needs a change here. The
  // listing key of the expired exemption is present only in this situation.
  EXPECT_EQ(drossmark::testing::keys_of(expired[0].evidence),
            (std::vector<std::string>{"has_streams", "tag_fetch_failed", "last_event_age_days",
                                      "retention_days", "stored_bytes", "lookback_days",
                                      "impact_reach_reason", "cost_estimate_quality", "depended_on_by",
                                      "dependency_checks_unread", "exempt_expired"}));
}

TEST(IdleCloudWatchLogGroup, FindingFields) {
  auto aws = fake({Group{}});
  // The account passed in the options differs on purpose from the one the scripted account answers
  // with; the finding must carry the latter.
  auto findings = run(aws, {.account_id = "999999999999"});
  ASSERT_EQ(findings.size(), 1u);
  const Finding& f = findings[0];
  EXPECT_EQ(f.account_id, drossmark::testing::TEST_ACCOUNT);
  EXPECT_EQ(f.resource_id, "/aws/lambda/old-job");
  EXPECT_EQ(f.resource_type, "logs:log-group");
  EXPECT_EQ(f.rule_id, "AWS-CWL-001");
  EXPECT_EQ(f.region, "eu-west-1");
  EXPECT_EQ(f.impact_reach, BlastRadiusLevel::LOW);
  EXPECT_EQ(f.evidence["lookback_days"], 30);
  EXPECT_EQ(f.evidence["impact_reach_reason"], "Log groups have no downstream resource dependencies");
  EXPECT_FALSE(f.remediation);
  // Its own reads, then the reference map's for log groups.
  const auto map_calls = references::source_calls({references::ResourceType::LOG_GROUP});
  const auto calls = IdleCloudWatchLogGroup().api_calls();
  // The first seven calls are the rule's own, and the reference map's follow in the map's order.
  // The size is asserted first because the next line steps seven entries into the list. A new read
  // in the rule changes the 7 in both places.
  ASSERT_EQ(calls.size(), 7u + map_calls.size());
  EXPECT_EQ(std::vector(calls.begin() + 7, calls.end()), map_calls);

  auto empty = fake({});
  EXPECT_TRUE(run(empty).empty());
  // A region without log groups costs two calls in total, so neither the tags nor the places that
  // could use a group are read when there is nothing to judge.
  EXPECT_EQ(empty->calls().size(), 2u);
}

// Fills in only what the proposal needs to name the group. With no evidence of a user or of an
// unread source, the rule proposes the full command. The default account has 12 digits, which the
// proposal requires before it gives any command.
Finding finding_of(const std::string& name, const std::string& region,
                   const std::string& account = drossmark::testing::TEST_ACCOUNT) {
  return Finding{.account_id = account, .region = region, .resource_id = name, .rule_id = "AWS-CWL-001"};
}

TEST(IdleCloudWatchLogGroupRemediation, ExactTexts) {
  const Remediation r =
      IdleCloudWatchLogGroup().generate_remediation(finding_of("/aws/lambda/my-func", "eu-west-1"));
  // The order in this text matters: the account check comes first, then the typed confirmation,
  // then fresh reads of streams, filters and tags, and the deletion last, so whatever changed
  // since the scan can still stop it. The age test uses "-le" against 30 * 86400000 =
  // 2,592,000,000 ms, so an event exactly 30 days old keeps the group, as in the scan. Setting a
  // retention is offered only as a commented-out line.
  EXPECT_EQ(r.cli_script, R"EXP(#!/bin/bash
# DrossMark — AWS-CWL-001: /aws/lambda/my-func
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

# Option 1: Set retention (less destructive)
# aws logs put-retention-policy --log-group-name '/aws/lambda/my-func' --retention-in-days 1 --region eu-west-1

# Option 2: Delete log group
read -p "Delete log group /aws/lambda/my-func? Type YES: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then echo "Aborted."; exit 0; fi

# The name may have been reused, or the group written to again, since the scan: stop unless it
# has no log stream, or none with an event in the last 30 days
NEWEST=$(aws logs describe-log-streams --log-group-name '/aws/lambda/my-func' --region eu-west-1 \
  --order-by LastEventTime --descending --limit 1 --no-paginate \
  --query '[length(logStreams), logStreams[0].lastEventTimestamp]' --output text)
read -r STREAMS LAST_EVENT <<<"$NEWEST"
if [ "$STREAMS" != "0" ]; then
  case "$LAST_EVENT" in
    ''|*[!0-9]*)
      echo "Log group /aws/lambda/my-func has a log stream without a last event time, so it may be in use; nothing was changed." >&2
      exit 1 ;;
  esac
  if [ $(( $(date +%s) * 1000 - LAST_EVENT )) -le $(( 30 * 86400000 )) ]; then
    echo "Log group /aws/lambda/my-func had an event in the last 30 days, so it is not idle; nothing was changed." >&2
    exit 1
  fi
fi
# Deleting the group also deletes its subscription and metric filters: stop when it has any
FILTERS=$(aws logs describe-subscription-filters --log-group-name '/aws/lambda/my-func' --region eu-west-1 --query 'length(subscriptionFilters)' --output text)
METRIC_FILTERS=$(aws logs describe-metric-filters --log-group-name '/aws/lambda/my-func' --region eu-west-1 --query 'length(metricFilters)' --output text)
if [ "$FILTERS" != "0" ] || [ "$METRIC_FILTERS" != "0" ]; then
  echo "Log group /aws/lambda/my-func has $FILTERS subscription and $METRIC_FILTERS metric filter(s), so it is in use; nothing was changed." >&2
  exit 1
fi
# Owners keep a resource by its tags, and a tag may have been put on since the scan: stop while a
# parking tag, or an exemption tag the scan did not see, is there
OWN_TAGS=$(aws logs list-tags-log-group --log-group-name '/aws/lambda/my-func' --region eu-west-1 --query '[keys(tags || `{}`), values(tags || `{}`)]' --output text | awk -F'\t' 'NR == 1 { n = split($0, k, "\t") } NR == 2 { split($0, v, "\t"); for (i = 1; i <= n; i++) print k[i] "\t" v[i] }')
KEEP_TAG=$(printf '%s\n' "$OWN_TAGS" | awk -F'\t' -v exempt='drossmark:exempt' -v seen='' 'function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s } { k = tolower(trim($1)); v = tolower(trim($2)) } k ~ /^(backup|drossmark:parked|do-not-delete)$/ && v ~ /^(true|yes|1|aws|manual|preserve)$/ { print $1 "=" $2; exit } k == exempt && trim($2) != "" && $2 != seen { print $1 "=" $2; exit }')
if [ -n "$KEEP_TAG" ]; then
  echo "Log group /aws/lambda/my-func is kept by its tag $KEEP_TAG; nothing was changed." >&2
  exit 1
fi

aws logs delete-log-group --log-group-name '/aws/lambda/my-func' --region eu-west-1
echo "Deleted log group /aws/lambda/my-func"
)EXP");
  // The address is derived from the group name: the leading slash goes and the other separators
  // become underscores. With destroy set to true, Terraform deletes the group as well as
  // forgetting it.
  EXPECT_EQ(r.terraform, R"TF(# DrossMark — AWS-CWL-001: /aws/lambda/my-func
removed {
  from = aws_cloudwatch_log_group.idle_aws_lambda_my_func
  lifecycle { destroy = true }
}
)TF");
  // Repeats the script's checks inside a YAML block, indented to stay within it. The typed
  // confirmation is left out because the approve step takes its place; a prompt would have nobody
  // to answer it here.
  EXPECT_EQ(r.openops, R"EXP(name: remediate-loggroup
steps:
  - notify:
      message: "Idle log group /aws/lambda/my-func"
  - approve:
      timeout: 48h
  - execute:
      action: |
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
        # The name may have been reused, or the group written to again, since the scan: stop unless it
        # has no log stream, or none with an event in the last 30 days
        NEWEST=$(aws logs describe-log-streams --log-group-name '/aws/lambda/my-func' --region eu-west-1 \
          --order-by LastEventTime --descending --limit 1 --no-paginate \
          --query '[length(logStreams), logStreams[0].lastEventTimestamp]' --output text)
        read -r STREAMS LAST_EVENT <<<"$NEWEST"
        if [ "$STREAMS" != "0" ]; then
          case "$LAST_EVENT" in
            ''|*[!0-9]*)
              echo "Log group /aws/lambda/my-func has a log stream without a last event time, so it may be in use; nothing was changed." >&2
              exit 1 ;;
          esac
          if [ $(( $(date +%s) * 1000 - LAST_EVENT )) -le $(( 30 * 86400000 )) ]; then
            echo "Log group /aws/lambda/my-func had an event in the last 30 days, so it is not idle; nothing was changed." >&2
            exit 1
          fi
        fi
        # Deleting the group also deletes its subscription and metric filters: stop when it has any
        FILTERS=$(aws logs describe-subscription-filters --log-group-name '/aws/lambda/my-func' --region eu-west-1 --query 'length(subscriptionFilters)' --output text)
        METRIC_FILTERS=$(aws logs describe-metric-filters --log-group-name '/aws/lambda/my-func' --region eu-west-1 --query 'length(metricFilters)' --output text)
        if [ "$FILTERS" != "0" ] || [ "$METRIC_FILTERS" != "0" ]; then
          echo "Log group /aws/lambda/my-func has $FILTERS subscription and $METRIC_FILTERS metric filter(s), so it is in use; nothing was changed." >&2
          exit 1
        fi
        # Owners keep a resource by its tags, and a tag may have been put on since the scan: stop while a
        # parking tag, or an exemption tag the scan did not see, is there
        OWN_TAGS=$(aws logs list-tags-log-group --log-group-name '/aws/lambda/my-func' --region eu-west-1 --query '[keys(tags || `{}`), values(tags || `{}`)]' --output text | awk -F'\t' 'NR == 1 { n = split($0, k, "\t") } NR == 2 { split($0, v, "\t"); for (i = 1; i <= n; i++) print k[i] "\t" v[i] }')
        KEEP_TAG=$(printf '%s\n' "$OWN_TAGS" | awk -F'\t' -v exempt='drossmark:exempt' -v seen='' 'function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s } { k = tolower(trim($1)); v = tolower(trim($2)) } k ~ /^(backup|drossmark:parked|do-not-delete)$/ && v ~ /^(true|yes|1|aws|manual|preserve)$/ { print $1 "=" $2; exit } k == exempt && trim($2) != "" && $2 != seen { print $1 "=" $2; exit }')
        if [ -n "$KEEP_TAG" ]; then
          echo "Log group /aws/lambda/my-func is kept by its tag $KEEP_TAG; nothing was changed." >&2
          exit 1
        fi
        aws logs delete-log-group --log-group-name '/aws/lambda/my-func' --region eu-west-1
)EXP");
  EXPECT_EQ(r.preconditions,
            (std::vector<std::string>{"Log group has no active log streams",
                                      "No application is configured to write to this log group"}));
  EXPECT_EQ(r.estimated_effort_minutes, 10);
  EXPECT_EQ(r.rollback_steps,
            (std::vector<std::string>{"Warning: log group deletion is irreversible",
                                      "Export logs to S3 before deletion if needed for compliance"}));
  EXPECT_FALSE(r.reversible);
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_EQ(r.risk_summary, "Permanent log data loss if not exported before deletion");
  // The syntax is checked on the script as generated, and ShellCheck runs on it once the proposal
  // headers are stamped in, so a header that upsets the script is caught too.
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(*r.cli_script), "");
  EXPECT_EQ(drossmark::testing::shellcheck_findings(
                *core::detector_core::BaseRule::stamp_proposal_headers(r).cli_script),
            "");
}

// A Terraform label holds letters, digits and "_" only; log group names also hold "." (and "#").
TEST(IdleCloudWatchLogGroupRemediation, TerraformAddressValidForEveryName) {
  struct Case {
    std::string name;
    std::string address;
  };
  // Slashes, dots and hyphens each become an underscore, while letter case and existing
  // underscores stay. A leading slash adds nothing: "/aws/lambda/x.y" gives "idle_aws_lambda_x_y"
  // with a single underscore after "idle".
  const Case cases[] = {
      {"API-Gateway-Execution-Logs_abc/prod",
       "aws_cloudwatch_log_group.idle_API_Gateway_Execution_Logs_abc_prod"},
      {"/aws/lambda/x.y", "aws_cloudwatch_log_group.idle_aws_lambda_x_y"},
      {"/aws/lambda/us-east-1.edge-auth", "aws_cloudwatch_log_group.idle_aws_lambda_us_east_1_edge_auth"},
      {"app.v2", "aws_cloudwatch_log_group.idle_app_v2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Remediation r = IdleCloudWatchLogGroup().generate_remediation(finding_of(c.name, "us-east-1"));
    ASSERT_TRUE(r.terraform);
    // The search text runs from the indentation to the line break, so an address with extra
    // characters at its end does not pass as a match.
    EXPECT_NE(r.terraform->find("  from = " + c.address + "\n"), std::string::npos) << *r.terraform;
  }
}

// The script stops before deleting anything unless it runs in the finding's account and the group
// still has no recent event.
TEST(IdleCloudWatchLogGroupRemediation, ScriptGuardsAgainstAStubCli) {
  const std::string script = *IdleCloudWatchLogGroup()
                                  .generate_remediation(finding_of("/aws/lambda/old-job", "eu-west-1"))
                                  .cli_script;
  // The script asks the system for the time, so these cases are built from the real clock and not
  // from the fixed scan time. They keep a full day's distance from the 30-day limit, so the
  // seconds that pass during the run cannot change a result.
  const long long now_ms = static_cast<long long>(std::time(nullptr)) * 1000;
  struct Case {
    std::string name;
    std::string account;
    // Holds the stream count and the newest event time with a tab between them, as the AWS CLI's
    // text output does; that output prints a null as None.
    std::string newest;  // what the stream listing prints
    int status;
    bool deleted;
    // The script compares the count with "0" as text, so an empty answer stops it just as a count
    // of 1 does.
    std::string subscription_filters = "0";  // what the filter count prints
  };
  // An event 31 days ago is 2,678,400,000 ms old, above the limit of 2,592,000,000, so the
  // deletion goes ahead; one from yesterday stops it. "1 None" stops it as well, because a stream
  // without an event time leaves the group's use open.
  const Case cases[] = {
      {"no stream", "111122223333", "0\tNone", 0, true},
      {"an event 31 days ago", "111122223333", "1\t" + std::to_string(now_ms - 31LL * 86400000), 0, true},
      {"an event yesterday", "111122223333", "1\t" + std::to_string(now_ms - 86400000), 1, false},
      {"a stream without events", "111122223333", "1\tNone", 1, false},
      {"another account", "444455556666", "0\tNone", 1, false},
      {"a subscription filter added since the scan", "111122223333", "0\tNone", 1, false, "1"},
      {"a filter count that cannot be read", "111122223333", "0\tNone", 1, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stub answers by the first two arguments. Commands it does not list, such as the tag
    // listing and the deletion, print nothing and succeed, so no tag holds the group back and the
    // deletion shows only in the recorded calls.
    const auto run_ = drossmark::testing::run_with_stub_aws(script,
                                                            "case \"$1 $2\" in\n"
                                                            "  \"sts get-caller-identity\") echo " +
                                                                c.account +
                                                                " ;;\n"
                                                                "  \"logs describe-log-streams\") printf '" +
                                                                c.newest +
                                                                "\\n' ;;\n"
                                                                "  \"logs describe-subscription-filters\") echo " +
                                                                c.subscription_filters +
                                                                " ;;\n"
                                                                "  \"logs describe-metric-filters\") echo 0 ;;\n"
                                                                "esac");
    EXPECT_EQ(run_.status, c.status) << run_.output;
    // The deletion must be the last command run. A script that stopped earlier ends on the check
    // that stopped it, and the test for an empty list comes first because there would be no last
    // command to read.
    const bool deleted = !run_.calls.empty() && run_.commands().back() == "logs delete-log-group";
    EXPECT_EQ(deleted, c.deleted) << run_.output;
  }
  // Without a 12-digit account there is no account to check against: no command at all.
  const Remediation unknown = IdleCloudWatchLogGroup().generate_remediation(
      finding_of("/aws/lambda/old-job", "eu-west-1", "unknown"));
  EXPECT_FALSE(unknown.cli_script);
  EXPECT_FALSE(unknown.terraform);
  // The workflow text is still produced in this case, but without the deletion.
  EXPECT_EQ(unknown.openops->find("delete-log-group"), std::string::npos);
}

TEST(IdleCloudWatchLogGroupRemediation, NoCommandForANameTheSanitiserChanged) {
  // With the prefix this makes 405 characters, which tests length alone, as every character in it
  // is an ordinary one.
  const std::string long_name = "/app/" + std::string(400, 'x');
  // The three names stand for a character outside the accepted set, too great a length, and a
  // quote that would end the shell argument and start another command. A command for an altered
  // name could hit a different group, so none is given, while the workflow text and the risk
  // summary remain.
  for (const auto& name : {std::string("/ecs/app#blue"), long_name, std::string("/x'; rm -rf / #")}) {
    const Remediation r = IdleCloudWatchLogGroup().generate_remediation(finding_of(name, "us-east-1"));
    EXPECT_FALSE(r.cli_script);
    EXPECT_FALSE(r.terraform);
    ASSERT_TRUE(r.openops);
    EXPECT_EQ(r.openops->find("delete-log-group"), std::string::npos) << *r.openops;
    EXPECT_EQ(r.risk_summary, "Permanent log data loss if not exported before deletion");
  }
}

}  // namespace

// What else uses an idle group: each shape, the blast radius and the proposal it must give. The writers
// and readers other services name it in come from the reference map (its embedded table, every other
// source answering none); the group's own record and filters from its own reads. Used or unknown: never
// LOW and no command anywhere; an account-wide subscription policy names no group: it rides along, and
// the group keeps its level and its command; a name alone ("/aws/<service>/...") is nothing.
TEST(IdleCloudWatchLogGroup, WhatUsesTheGroupKeepsItFromALowRiskDeletion) {
  // The scripted handlers refer to these two strings and run during the scan, after the function
  // that installed them has returned. Both must therefore stay declared before the cases and live
  // until the test ends.
  const std::string group = "/app/orders";
  const std::string arn = "arn:aws:logs:eu-west-1:111122223333:log-group:" + group + ":*";
  // Each expectation left empty is checked as an absence, so a case must name everything it
  // causes. The level defaults to MEDIUM, which means a case expecting a clean group has to state
  // LOW itself.
  struct Case {
    std::string name;
    std::function<void(FakeAws&)> script;
    std::string group_name = "/app/orders";
    Json listing_extra = Json::object();
    BlastRadiusLevel reach = BlastRadiusLevel::MEDIUM;
    std::string used_by;  // inside depended_on_by ("" for none)
    std::string unread;   // inside dependency_checks_unread ("" for none)
    std::string lookup;   // the failed look-up recorded ("" for none)
    std::string rider;    // inside rides_along ("" for none)
  };
  const std::vector<Case> cases = {
      {"nothing uses it", [](FakeAws&) {}, group, {}, BlastRadiusLevel::LOW},
      {"a subscription filter streams it",
       [&](FakeAws& a) {
         // The expected text names the filter, then the operation and the response field that gave
         // the group's name, which tells a reader of the finding where the use was seen.
         a.handle("logs", "DescribeSubscriptionFilters", [&](const Json&, const std::string&) {
           return Json{{"subscriptionFilters",
                        {{{"filterName", "to-siem"}, {"logGroupName", group},
                          {"destinationArn", "arn:aws:firehose:eu-west-1:1:deliverystream/s"}}}}};
         });
       },
       group, {}, BlastRadiusLevel::MEDIUM,
       "subscription filter to-siem (logs:DescribeSubscriptionFilters subscriptionFilters[].logGroupName)"},
      {"a metric filter counts its events",
       [&](FakeAws& a) {
         a.handle("logs", "DescribeMetricFilters", [&](const Json&, const std::string&) {
           return Json{{"metricFilters",
                        {{{"filterName", "errors"},
                          {"logGroupName", group},
                          {"metricTransformations", {{{"metricName", "Errors"}, {"metricNamespace", "App"}}}}}}}};
         });
       },
       group, {}, BlastRadiusLevel::MEDIUM, "errors (logs:DescribeMetricFilters metricFilters[].logGroupName)"},
      {"an account subscription policy selects every group (evidence, not a dependent)",
       [](FakeAws& a) {
         a.handle("logs", "DescribeAccountPolicies", [](const Json&, const std::string&) {
           // This policy has no selection criteria, so it covers every group and appears as a
           // rider. It does not raise the level, since it would exist without this group too.
           return Json{{"accountPolicies", {{{"policyName", "all-to-siem"}, {"policyType", "SUBSCRIPTION_FILTER_POLICY"}}}}};
         });
       },
       group, {}, BlastRadiusLevel::LOW, "", "", "", "account subscription filter policy all-to-siem"},
      {"an account subscription policy excludes the group",
       [&](FakeAws& a) {
         a.handle("logs", "DescribeAccountPolicies", [&](const Json&, const std::string&) {
           // The group is listed under NOT IN, so the policy does not reach it and nothing rides
           // along, unlike the case before.
           return Json{{"accountPolicies",
                        {{{"policyName", "most"}, {"selectionCriteria", "LogGroupName NOT IN [\"/x\", \"" + group + "\"]"}}}}};
         });
       },
       group, {}, BlastRadiusLevel::LOW},
      {"deletion protection", [](FakeAws&) {}, group, {{"deletionProtectionEnabled", true}}, BlastRadiusLevel::MEDIUM,
       "deletion protection of /app/orders"},
      {"a trail delivers to it",
       [&](FakeAws& a) {
         a.handle("cloudtrail", "DescribeTrails", [&](const Json&, const std::string&) {
           return Json{{"trailList", {{{"Name", "audit"}, {"CloudWatchLogsLogGroupArn", arn}}}}};
         });
       },
       group, {}, BlastRadiusLevel::MEDIUM, "(cloudtrail:DescribeTrails trailList[].CloudWatchLogsLogGroupArn)"},
      {"a trail delivers to a group of that name in another region",
       [&](FakeAws& a) {
         a.handle("cloudtrail", "DescribeTrails", [&](const Json&, const std::string&) {
           // Name and account are the same and only the region differs, which shows that the match
           // is made on the whole ARN and not on the group name.
           return Json{{"trailList",
                        {{{"Name", "audit"}, {"CloudWatchLogsLogGroupArn", "arn:aws:logs:us-east-1:111122223333:log-group:" + group + ":*"}}}}};
         });
       },
       group, {}, BlastRadiusLevel::LOW},
      {"a flow log writes to it",
       [&](FakeAws& a) {
         a.handle("ec2", "DescribeFlowLogs", [&](const Json&, const std::string&) {
           return Json{{"FlowLogs", {{{"FlowLogId", "fl-1"}, {"ResourceId", "vpc-1"}, {"LogDestinationType", "cloud-watch-logs"},
                                      {"LogDestination", arn}}}}};
         });
       },
       group, {}, BlastRadiusLevel::MEDIUM, "(ec2:DescribeFlowLogs FlowLogs[].LogDestination)"},
      {"its function logs to it (Lambda's logging configuration, as AWS answers it)",
       [](FakeAws& a) {
         a.handle("lambda", "ListFunctions", [](const Json&, const std::string&) {
           return Json{{"Functions", {{{"FunctionName", "old-job"},
                                       {"FunctionArn", "arn:aws:lambda:eu-west-1:111122223333:function:old-job"},
                                       {"LoggingConfig", {{"LogFormat", "Text"}, {"LogGroup", "/aws/lambda/old-job"}}}}}}};
         });
       },
       "/aws/lambda/old-job", {}, BlastRadiusLevel::MEDIUM, "(lambda:ListFunctions Functions[].LoggingConfig.LogGroup)"},
      {"a function of that name that logs elsewhere (the name alone is nothing)",
       [](FakeAws& a) {
         a.handle("lambda", "ListFunctions", [](const Json&, const std::string&) {
           // The function's name fits the group's name by convention, but its logging
           // configuration points elsewhere, and the configuration decides.
           return Json{{"Functions", {{{"FunctionName", "old-job"},
                                       {"LoggingConfig", {{"LogFormat", "JSON"}, {"LogGroup", "/shared/jobs"}}}}}}};
         });
       },
       "/aws/lambda/old-job", {}, BlastRadiusLevel::LOW},
      {"a function that was deleted", [](FakeAws&) {}, "/aws/lambda/old-job", {}, BlastRadiusLevel::LOW},
      {"a task definition's awslogs driver",
       [&](FakeAws& a) {
         // Task definitions are found in two steps: the families are listed, then each is
         // described. Both calls must be scripted for the log driver's group to come to light.
         a.on("ecs", "ListTaskDefinitionFamilies", {{"families", {"web"}}});
         a.handle("ecs", "DescribeTaskDefinition", [&](const Json&, const std::string&) {
           return Json{{"taskDefinition",
                        {{"family", "web"}, {"revision", 3},
                         {"containerDefinitions",
                          {{{"name", "app"},
                            {"logConfiguration",
                             {{"logDriver", "awslogs"},
                              {"options", {{"awslogs-group", group}, {"awslogs-region", "eu-west-1"}}}}}}}}}}};
         });
       },
       group, {}, BlastRadiusLevel::MEDIUM, "(ecs:DescribeTaskDefinition taskDefinition.containerDefinitions[].logConfiguration.options.awslogs-group)"},
      {"an API Gateway stage's access logs",
       [&](FakeAws& a) {
         // The stages are read per API, so the API listing has to give an id before the stage that
         // names the group can be found.
         a.on("apigateway", "GetRestApis", {{"items", {{{"id", "a1"}, {"name", "orders"}}}}});
         a.on("apigateway", "GetStages", {{"item", {{{"stageName", "prod"}, {"accessLogSettings", {{"destinationArn", arn}}}}}}});
       },
       group, {}, BlastRadiusLevel::MEDIUM, "(apigateway:GetStages item[].accessLogSettings.destinationArn)"},
      {"an AWS service's group that nothing names (no name pattern)", [](FakeAws&) {}, "/aws/codebuild/site", {},
       BlastRadiusLevel::LOW},
      {"subscription filters cannot be read",
       [](FakeAws& a) { a.fail("logs", "DescribeSubscriptionFilters", "AccessDeniedException", "no"); }, group, {},
       BlastRadiusLevel::MEDIUM, "", "logs:DescribeSubscriptionFilters (AccessDeniedException)",
       "logs:DescribeSubscriptionFilters"},
      {"metric filters cannot be read",
       [](FakeAws& a) { a.fail("logs", "DescribeMetricFilters", "ThrottlingException", "slow"); }, group, {},
       BlastRadiusLevel::MEDIUM, "", "logs:DescribeMetricFilters (ThrottlingException)", "logs:DescribeMetricFilters"},
      {"functions cannot be read", [](FakeAws& a) { a.fail("lambda", "ListFunctions", "AccessDeniedException", "no"); },
       group, {}, BlastRadiusLevel::MEDIUM, "", "lambda:ListFunctions (AccessDeniedException)", "lambda:ListFunctions"},
      // One task definition that cannot be described could name any group (its family name says
      // nothing of its log configuration): the groups are unknown, and the detail names that one item.
      {"one task definition cannot be read",
       [&](FakeAws& a) {
         a.on("ecs", "ListTaskDefinitionFamilies", {{"families", {"web", "batch"}}});
         a.handle("ecs", "DescribeTaskDefinition", [](const Json& p, const std::string&) -> Json {
           // The request carries the family name. Of the two families, web is read and names no
           // group while batch is refused, which gives the "not read for 1 of 2" in the expected
           // text.
           if (p["taskDefinition"] == "batch") throw aws::ServiceError("AccessDeniedException", "no", 403, "DescribeTaskDefinition");
           return Json{{"taskDefinition", {{"family", "web"}, {"containerDefinitions", Json::array()}}}};
         });
       },
       group, {}, BlastRadiusLevel::MEDIUM, "", "ecs:DescribeTaskDefinition (AccessDeniedException): not read for 1 of 2",
       "ecs:DescribeTaskDefinition"},
      // An account-wide data protection policy writes its audit findings to the group its document
      // names: unread, the group may be that destination.
      {"account policies cannot be read",
       [](FakeAws& a) { a.fail("logs", "DescribeAccountPolicies", "AccessDeniedException", "no"); }, group, {},
       BlastRadiusLevel::MEDIUM, "", "logs:DescribeAccountPolicies", "logs:DescribeAccountPolicies"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Group g;
    g.listing["logGroupName"] = c.group_name;
    for (auto it = c.listing_extra.begin(); it != c.listing_extra.end(); ++it) g.listing[it.key()] = it.value();
    auto aws = fake({g});
    // Runs after the account is built, because building it scripts these same sources to answer
    // that nothing uses the group.
    c.script(*aws);
    auto run_ = drossmark::testing::scan_recording_lookups(IdleCloudWatchLogGroup(), *aws->session(), "eu-west-1");
    ASSERT_EQ(run_.findings.size(), 1u);
    const Finding& f = run_.findings[0];
    EXPECT_EQ(f.impact_reach, c.reach);
    const std::string used = json_text(f.evidence["depended_on_by"]);
    const std::string unread = json_text(f.evidence["dependency_checks_unread"]);
    const std::string riders = json_text(f.evidence.value("rides_along", Json::array()));
    if (c.used_by.empty()) {
      EXPECT_EQ(used, "[]");
    } else {
      EXPECT_NE(used.find(c.used_by), std::string::npos) << used;
    }
    if (c.unread.empty()) {
      EXPECT_EQ(unread, "[]");
    } else {
      EXPECT_NE(unread.find(c.unread), std::string::npos) << unread;
    }
    if (c.rider.empty()) {
      // The rider key is left out when there is nothing to show, while the two dependency lists
      // are present and empty.
      EXPECT_FALSE(f.evidence.contains("rides_along"));
    } else {
      EXPECT_NE(riders.find(c.rider), std::string::npos) << riders;
    }
    if (c.lookup.empty()) {
      EXPECT_TRUE(run_.lookups.empty());
    } else {
      // One failed look-up, or one for each policy type of the same listing.
      ASSERT_FALSE(run_.lookups.empty());
      for (const auto& lookup : run_.lookups) EXPECT_EQ(lookup.operation, c.lookup);
    }
    // A known user takes precedence over an unread source in the reason given; only when there is
    // neither does the group count as having no dependents.
    EXPECT_EQ(f.evidence["impact_reach_reason"],
              !c.used_by.empty() ? "Other resources read from or write to this log group (drossmark findings names them under IN USE)"
              : !c.unread.empty()
                  ? "Not every place that can use this log group could be read (see dependency_checks_unread)"
                  : "Log groups have no downstream resource dependencies");

    // Used or unknown: advice, never a command (no deletion, no retention to paste); else the script.
    const Remediation r = IdleCloudWatchLogGroup().generate_remediation(f);
    EXPECT_FALSE(r.safe_to_automate);
    // A rider does not count here, in line with the LOW level such a case expects.
    const bool commands = c.used_by.empty() && c.unread.empty();
    // The leading line break matches only a command at the start of a line, so a deletion that is
    // merely mentioned or commented out is not counted.
    const bool deletes = r.cli_script && r.cli_script->find("\naws logs delete-log-group") != std::string::npos;
    EXPECT_EQ(deletes, commands);
    EXPECT_EQ(r.terraform.has_value(), commands);
    if (!commands) {
      EXPECT_FALSE(r.cli_script);
      ASSERT_TRUE(r.openops);
      EXPECT_EQ(r.openops->find("delete-log-group"), std::string::npos);
      EXPECT_EQ(r.openops->find("put-retention-policy"), std::string::npos) << *r.openops;
      // The trailing space picks out a CLI call and lets group names such as "/aws/lambda/old-job"
      // pass.
      EXPECT_EQ(r.openops->find("aws "), std::string::npos) << *r.openops;
      EXPECT_NE(r.openops->find("No command is proposed"), std::string::npos) << *r.openops;
    }
  }
}

// The four answers a source can give, on a table of two sources: LOW and the delete command only when
// the source that could name the group was read and names nothing (another type's failure aside).
TEST(IdleCloudWatchLogGroup, SourceAnswersDecideLevelAndCommand) {
  // Puts a small table in place of the built-in sources for as long as this object lives, so it
  // must be declared before the scans and stay alive through the loop.
  references::ScopedSourceTable table(drossmark::testing::usage_table("log_group"));
  for (const auto& row : drossmark::testing::usage_rows()) {
    SCOPED_TRACE(row.name);
    Group g;
    g.listing["logGroupName"] = "/app/orders";
    auto aws = fake({g});
    drossmark::testing::script_usage_row(*aws, row.answer,
                                         "arn:aws:logs:eu-west-1:111122223333:log-group:/app/orders:*");
    auto run_ = drossmark::testing::scan_recording_lookups(IdleCloudWatchLogGroup(), *aws->session(), "eu-west-1");
    ASSERT_EQ(run_.findings.size(), 1u);
    const Finding& f = run_.findings[0];
    const bool keeps = row.keeps_level_and_command();
    // Only an answer that really names the group fills the list of dependents; a failed read is
    // reported as unread and not as a use.
    EXPECT_EQ(f.evidence["depended_on_by"].empty(), row.answer != drossmark::testing::SourceAnswer::USED);
    // A failure appears as unread, and as a failed look-up below, only when it concerns a source
    // that can name log groups. In that one case the level rises to MEDIUM and the commands go,
    // even though no user was found.
    EXPECT_EQ(json_text(f.evidence["dependency_checks_unread"]),
              row.answer == drossmark::testing::SourceAnswer::FAILED_FOR_TYPE ? R"J(["refs:ListNames (AccessDenied)"])J"
                                                                              : "[]");
    EXPECT_EQ(run_.lookups.size(), row.answer == drossmark::testing::SourceAnswer::FAILED_FOR_TYPE ? 1u : 0u);
    // A source that cannot name the type is never read for it.
    EXPECT_TRUE(aws->calls("others", "ListOthers").empty());
    EXPECT_EQ(f.impact_reach, keeps ? BlastRadiusLevel::LOW : BlastRadiusLevel::MEDIUM);
    const Remediation r = IdleCloudWatchLogGroup().generate_remediation(f);
    EXPECT_EQ(r.cli_script.has_value(), keeps);
    EXPECT_EQ(r.terraform.has_value(), keeps);
    EXPECT_EQ(r.openops->find("delete-log-group") != std::string::npos, keeps);
    EXPECT_EQ(r.openops->find("put-retention-policy"), std::string::npos);
  }
}

// The region-wide reads are made once per scan, however many groups are idle; none when none is.
TEST(IdleCloudWatchLogGroup, RegionWideUseReadsAreMadeOncePerScan) {
  Group a, b;
  a.listing["logGroupName"] = "/a";
  b.listing["logGroupName"] = "/b";
  // The same group /a is scanned once with a neighbour and once alone, and the call counts are
  // compared with each other. This keeps the test valid if a source comes to need more than one
  // call.
  auto aws = fake({a, b});
  EXPECT_EQ(run(aws).size(), 2u);
  auto one = fake({a});
  EXPECT_EQ(run(one).size(), 1u);
  // Two idle groups cost the map's reads of one.
  for (const auto& [service, op] : std::vector<std::pair<std::string, std::string>>{
           {"cloudtrail", "DescribeTrails"}, {"ec2", "DescribeFlowLogs"}, {"lambda", "ListFunctions"},
           {"ecs", "ListTaskDefinitionFamilies"}, {"logs", "DescribeAccountPolicies"}}) {
    // Without this check the comparison below would also hold if neither scan had read the source
    // at all.
    EXPECT_GE(one->calls(service, op).size(), 1u) << op;
    EXPECT_EQ(aws->calls(service, op).size(), one->calls(service, op).size()) << op;
  }
  // Each policy type that can name a group's user (subscription filters, data protection) is listed
  // once by the map; the rule lists the subscription filter policies for its evidence once more.
  std::map<std::string, int> by_type;
  // Counts the listings by the policy type each one asked for, since one operation serves both
  // types. The expected total is three calls for the two idle groups together.
  for (const auto& call : aws->calls("logs", "DescribeAccountPolicies"))
    ++by_type[call.params.value("policyType", std::string())];
  EXPECT_EQ(by_type, (std::map<std::string, int>{{"DATA_PROTECTION_POLICY", 1}, {"SUBSCRIPTION_FILTER_POLICY", 2}}));
  // The group's own subscription filters are read for each idle group; the region's metric filters
  // (which name the group each counts) once, by the map.
  EXPECT_EQ(aws->calls("logs", "DescribeSubscriptionFilters").size(), 2u);
  EXPECT_EQ(aws->calls("logs", "DescribeMetricFilters").size(), 1u);

  // An event one day old makes this group active. The sources are read only once some group is
  // idle, so a region of busy groups is spared the cost.
  Group busy;
  busy.streams = Json::array({{{"logStreamName", "s"}, {"lastEventTimestamp", event_ms(1)}}});
  auto quiet = fake({busy});
  EXPECT_TRUE(run(quiet).empty());
  EXPECT_TRUE(quiet->calls("lambda", "ListFunctions").empty());
}

// The workflow runs the script's re-checks before it deletes, never the bare command.
TEST(IdleCloudWatchLogGroupRemediation, WorkflowRechecksBeforeDeleting) {
  const Remediation r = IdleCloudWatchLogGroup().generate_remediation(finding_of("/app/orders", "eu-west-1"));
  ASSERT_TRUE(r.openops);
  const std::string& w = *r.openops;
  // Positions in the text stand for the order of execution, because the workflow's action runs
  // from top to bottom. The searches for the group's own reads include the quoted name, so a check
  // made on another group would not count.
  const auto account = w.find("sts get-caller-identity");
  const auto streams = w.find("aws logs describe-log-streams --log-group-name '/app/orders'");
  const auto filters = w.find("aws logs describe-subscription-filters --log-group-name '/app/orders'");
  const auto metric = w.find("aws logs describe-metric-filters --log-group-name '/app/orders'");
  const auto del = w.find("aws logs delete-log-group --log-group-name '/app/orders' --region eu-west-1");
  ASSERT_NE(del, std::string::npos) << w;
  // Each check must be present as well as earlier. The presence test comes first so that an absent
  // check is reported as such and not as an ordering failure.
  for (auto pos : {account, streams, filters, metric}) {
    ASSERT_NE(pos, std::string::npos) << w;
    EXPECT_LT(pos, del);
  }
  EXPECT_NE(w.find("action: |"), std::string::npos);
}

}  // namespace drossmark::rules::idle::idle_log_group
