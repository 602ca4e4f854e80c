/*
 * Tests the rule that finds Bedrock Provisioned Throughput with a low p95 utilisation, from the
 * listing to the deletion script it proposes. Fake listings, tags and hourly averages go through
 * the rule together with a small price table, and the findings are compared with worked amounts. A
 * fixture fixes the process clock, because the age of the prices decides whether an amount is
 * given at all. The generated script is compared as text and also run against a stub of the AWS
 * command line, where it must stop whenever the PT, its account or its tags no longer fit the
 * finding. Failures must be recorded, never read as idle capacity.
 */
#include "drossmark/rules/commitment_mismatch/underused_provisioned_throughput.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "drossmark/core/exceptions.hpp"
#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/kit/account_guard.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"
#include "support/script_runs.hpp"
#include "rules/rule_test_support.hpp"
#include "support/bash_check.hpp"

namespace drossmark::rules::commitment_mismatch::underused_provisioned_throughput {
namespace {

// The stub's table from answers keyed by the start of a call: each printed with a newline, an answer
// starting "FAIL" printing nothing and failing as the CLI does.
std::vector<drossmark::testing::StubReply> stub_replies(const std::map<std::string, std::string>& answers) {
  // The map hands out its entries in alphabetical order, which would put the short "bedrock
  // get-provisioned-model-throughput" before the longer calls that begin with it. Sorting by
  // length puts the expiry and ARN queries first, so the short prefix answers only what is left,
  // the status query.
  std::vector<drossmark::testing::StubReply> out;
  for (const auto& [prefix, answer] : answers)
    out.push_back(answer.rfind("FAIL", 0) == 0 ? drossmark::testing::StubReply{prefix, {{"", 255}}}
                                               : drossmark::testing::StubReply{prefix, {{answer + "\n", 0}}});
  // The stub takes the first entry whose prefix matches: the longest, most particular one goes first.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.prefix.size() > b.prefix.size(); });
  return out;
}
using core::schemas::Confidence;
using core::schemas::OwnershipSignal;
using drossmark::testing::FakeAws;
using drossmark::testing::scan_time;
using drossmark::testing::snapshot_of;

// This is separate from the scan time, which is half a day earlier and places the datapoints.
// Price ages count back from here.
const Timestamp NOW = Timestamp::utc(2025, 2, 1);  // the clock the snapshot's age is measured by

// Keeps the process clock at NOW for one test.
class BedrockPT : public ::testing::Test {
 protected:
  // The clock is process-wide state, so a test that relies on price age must use this fixture;
  // without it the age would grow with the real date.
  BedrockPT() : clock_(NOW) { set_default_clock(&clock_); }
  // The destructor body runs before clock_ is destroyed, so the process clock is reset while the
  // object it was given still exists.
  ~BedrockPT() override { set_default_clock(nullptr); }
  ManualClock clock_;
};

// The age is counted back from NOW in whole days. Passing no age gives a table whose age cannot be
// told, which the rule treats like an old one.
std::shared_ptr<const pricing::snapshot::SnapshotLoader> prices(std::optional<int> age_days,
                                                                Json extra = Json::object()) {
  // Prices are found by model and term joined with a bar, then by region, in dollars per model
  // unit and hour. Only the OneMonth term has a price, which lets a test leave a PT unpriced by
  // changing its term.
  Json table = {
      {"_meta", {{"last_refresh", age_days ? Json(NOW.plus_days(-*age_days).isoformat()) : Json("")}}},
      {"anthropic.claude-v2|OneMonth", {{"us-east-1", 20.0}}}};
  table.update(extra);
  return snapshot_of({{"bedrock_provisioned_throughput", table}});
}

Json pt(const std::string& id, const Json& extra = Json::object()) {
  // The defaults describe a PT that passes the status check and has a price: two units at $20 for
  // 730 hours, or $29,200 a month. Fields in `extra` replace them. The ARN ends in the id, which
  // is how the rule and the fakes below tell the PTs apart.
  Json p = {{"provisionedModelArn", "arn:aws:bedrock:us-east-1:111122223333:provisioned-model/" + id},
            {"modelArn", "arn:aws:bedrock:us-east-1::foundation-model/anthropic.claude-v2"},
            {"modelUnits", 2},
            {"commitmentDuration", "OneMonth"},
            {"status", "InService"}};
  p.update(extra);
  return p;
}

// Hourly utilisation averages: `count` values, all `value` but the top 5 %, which are `peak`.
std::vector<double> hours(std::size_t count, double value, double peak = -1) {
  // A negative peak means no peak. With 200 values, 200 / 20 = 10 of them, from index 190 on, get
  // the peak, and index 190 is just the one the p95 picks. Fewer than 20 values get no peak, since
  // the division yields 0.
  std::vector<double> v(count, value);
  if (peak >= 0)
    for (std::size_t i = count - count / 20; i < count; ++i) v[i] = peak;
  return v;
}

std::shared_ptr<FakeAws> account_with(const std::vector<Json>& pts,
                                      std::map<std::string, std::vector<double>> utilisation,
                                      Json tags = Json::array()) {
  // Every PT gets the same tags here; a test that needs different ones per PT sets its own
  // handler.
  auto aws = drossmark::testing::fake_account();
  aws->on("bedrock", "ListProvisionedModelThroughputs", {{"provisionedModelSummaries", pts}});
  aws->on("bedrock", "ListTagsForResource", {{"tags", tags}});
  // The series are captured by value because the handler runs after this function has returned.
  // The answer depends on the PT id only, not on the metric or window asked for, so the tests
  // check the request itself separately.
  aws->handle("cloudwatch", "GetMetricStatistics", [utilisation](const Json& p, const std::string&) {
    Json points = Json::array();
    // An id without a series gets an empty list of datapoints, which is an answer and not a
    // failure.
    auto it = utilisation.find(p.at("Dimensions").at(0).at("Value"));
    if (it != utilisation.end())
      for (std::size_t i = 0; i < it->second.size(); ++i)
        points.push_back({{"Timestamp", scan_time().plus_seconds(-3600.0 * (i + 1)).isoformat()},
                          {"Average", it->second[i]}});
    return Json{{"Datapoints", points}};
  });
  return aws;
}

std::vector<Finding> run(const std::shared_ptr<FakeAws>& aws,
                         std::shared_ptr<const pricing::snapshot::SnapshotLoader> snapshot,
                         ScanOptions options = {}) {
  options.scan_time = scan_time();
  // This account differs from the one in the ARNs, so a finding that took its account from the ARN
  // would be noticed. Both assignments override what the caller passed.
  options.account_id = "999988887777";
  return UnderUtilisedBedrockPT(std::move(snapshot))
      .scan(*aws->session(), "us-east-1", "tenant-1", std::move(options));
}

TEST(BedrockPercentile, NearestRankWithoutInterpolation) {
  // No values give no percentile; a zero here would make a PT without data look fully idle.
  EXPECT_FALSE(compute_p95({}));
  std::vector<double> twenty, twenty_one, full;
  for (int i = 1; i <= 20; ++i) twenty.push_back(i);
  // Filled in descending order, to show that the function sorts its input and does not rely on the
  // order of the answer.
  for (int i = 21; i >= 1; --i) twenty_one.push_back(i);
  for (int i = 0; i < 336; ++i) full.push_back(i);
  // The value taken is at index int(n x 0.95) of the sorted list, counted from 0: index 19 for 20
  // values, index 19 again for 21 (19.95 cut down), and 319 for 336 (319.2 cut down). The result
  // is always a value that was measured.
  EXPECT_EQ(compute_p95(twenty), 20.0);
  EXPECT_EQ(compute_p95(twenty_one), 20.0);
  EXPECT_EQ(compute_p95(full), 319.0);
  EXPECT_EQ(extract_pt_id_from_arn(""), "unknown");
  // Without a slash there is nothing to cut off, so the whole text is the id.
  EXPECT_EQ(extract_pt_id_from_arn("no-slash"), "no-slash");
}

TEST_F(BedrockPT, BandsSampleDensityAndPriceAge) {
  // The defaults describe a plain LOW finding, so each case spells out only what sets it apart;
  // waste is checked only where it is given.
  struct Case {
    std::string name;
    std::vector<double> averages;
    std::optional<int> age_days;
    bool reported;
    Confidence confidence = Confidence::LOW;
    bool downgrade_reason = false;
    std::optional<double> waste = std::nullopt;
  };
  // The upper bounds are exclusive at 80 and 50, but 20 itself is already MEDIUM. HIGH also needs
  // enough hours and fresh prices: 168 hours, half of the 336 in 14 days, are enough and 167 are
  // not. At 12.5 % used, 87.5 % of 2 x 730 unit-hours is 1,277.5, and at $20 that is 25,550. The
  // peak case has 190 hours at 10 and 10 at 90, and its p95 falls on the first 90.
  const Case cases[] = {
      {"p95 exactly 80", hours(200, 80.0), 1, false},
      {"p95 79.99", hours(200, 79.99), 1, true, Confidence::LOW},
      {"p95 50", hours(200, 50.0), 1, true, Confidence::LOW},
      {"p95 49.99", hours(200, 49.99), 1, true, Confidence::MEDIUM},
      {"p95 20", hours(200, 20.0), 1, true, Confidence::MEDIUM},
      {"p95 12.5, enough hours, fresh prices", hours(168, 12.5), 30, true, Confidence::HIGH, false, 25550.0},
      {"narrow daily peaks keep a busy p95", hours(200, 10.0, 90.0), 1, false},
      {"167 hours: thin sample", hours(167, 12.5), 1, true, Confidence::MEDIUM, true, 25550.0},
      {"thin sample in a lower band still says so", hours(100, 60.0), 1, true, Confidence::LOW, true},
      {"31-day-old prices", hours(168, 12.5), 31, true, Confidence::MEDIUM},
      {"no refresh date", hours(168, 12.5), std::nullopt, true, Confidence::MEDIUM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = account_with({pt("pt-1")}, {{"pt-1", c.averages}});
    auto findings = run(aws, prices(c.age_days));
    ASSERT_EQ(findings.size(), c.reported ? 1u : 0u);
    if (!c.reported) continue;
    const Finding& f = findings[0];
    EXPECT_EQ(f.confidence, c.confidence);
    // The reason is given only for a thin sample, and also where the band was LOW anyway. Old
    // prices lower HIGH to MEDIUM too, but are told through pricing_snapshot_stale instead.
    EXPECT_EQ(f.evidence.contains("confidence_downgrade_reason"), c.downgrade_reason);
    EXPECT_EQ(f.evidence["sample_density_sufficient"], !c.downgrade_reason);
    // Prices of exactly 30 days still count as fresh and those of 31 days do not; an unknown age
    // counts as stale.
    const bool stale = !c.age_days || *c.age_days > 30;
    EXPECT_EQ(f.evidence["pricing_snapshot_stale"], stale);
    EXPECT_EQ(f.evidence["hourly_mu_price_usd"], 20.0);            // shown even when stale
    EXPECT_EQ(f.estimated_monthly_waste_usd.has_value(), !stale);  // stale prices give no money figure
    if (c.waste) {
      EXPECT_EQ(f.estimated_monthly_waste_usd, c.waste);
    }
    EXPECT_EQ(f.evidence["cost_estimate_quality"], stale ? "rough" : "approximate");
    // Counted in the scan summary: no amount when stale, else the built-in table's price.
    EXPECT_EQ(f.evidence.value("price_source", ""), stale ? "unpriced" : "fallback");
  }
}

TEST_F(BedrockPT, WorkedExampleFindingAndRemediation) {
  // The estimator is passed in to fill the adjusted amount; the plain amount must stay as it was
  // before the discount.
  const pricing::cost_estimator::CostEstimator estimator(10.0);
  auto aws = account_with({pt("abc123xyz")}, {{"abc123xyz", hours(336, 12.5)}},
                          Json::parse(R"([{"key": "Team", "value": ""}])"));
  auto findings = run(aws, prices(2), {.cost_estimator = &estimator});
  ASSERT_EQ(findings.size(), 1u);
  const Finding& f = findings[0];
  EXPECT_EQ(f.account_id, "999988887777");  // the option: no STS call
  EXPECT_TRUE(aws->calls("sts", "GetCallerIdentity").empty());
  EXPECT_EQ(f.resource_id, "abc123xyz");
  EXPECT_EQ(f.confidence, Confidence::HIGH);
  EXPECT_EQ(f.impact_reach, BlastRadiusLevel::MEDIUM);
  EXPECT_EQ(f.ownership_signal, OwnershipSignal::OWNED);
  EXPECT_EQ(f.pricing_basis, "bedrock-pt-snapshot");
  // The idle 1277.5 unit-hours at $20; the whole charge (2 x 730 h x $20) is told beside it.
  EXPECT_EQ(f.estimated_monthly_waste_usd, 25550.0);
  EXPECT_EQ(f.adjusted_monthly_waste_usd, estimator.apply_discount(25550.0));
  // The evidence figures follow from one another: 2 x 730 = 1,460 unit-hours, of which 87.5 % or
  // 1,277.5 are unused; at $20 that is 25,550 out of a whole charge of 29,200. The ratio is 1.0
  // because 336 datapoints fill the 14 days hour by hour. The notes are compared word for word, so
  // changed wording in the rule has to be changed here too.
  EXPECT_EQ(f.evidence, Json::parse(R"JSON({
      "provisioned_model_arn": "arn:aws:bedrock:us-east-1:111122223333:provisioned-model/abc123xyz",
      "provisioned_model_id": "abc123xyz", "model_id": "anthropic.claude-v2", "model_units": 2,
      "commitment_duration": "OneMonth", "status": "InService", "p95_utilization_pct": 12.5,
      "mean_utilization_pct": 12.5, "utilization_datapoints": 336, "wasted_mu_hours_per_month": 1277.5,
      "monthly_waste_usd": 25550.0, "hourly_mu_price_usd": 20.0, "pricing_snapshot_stale": false,
      "pricing_snapshot_age_days": 2, "lookback_days": 14, "threshold_high_pct": 20.0,
      "threshold_medium_pct": 50.0, "threshold_low_pct": 80.0, "sample_coverage_ratio": 1.0,
      "sample_density_sufficient": true,
      "impact_reach_reason": "Deleting an active Provisioned Throughput reservation before its commitment term ends may incur AWS early-termination charges. Traffic currently routed to this PT will need on-demand failover or will receive HTTP 429 errors. No customer data is destroyed.",
      "cost_estimate_quality": "approximate",
      "whole_monthly_charge_usd": 29200.0,
      "on_demand_replacement_note": "The amount ($25,550.00 a month) is the unused share of the PT's whole charge ($29,200.00 a month), which deleting it ends. The traffic this PT still serves (p95 12.5% of 2 model units) moves to on-demand invocation, billed per token at the model's on-demand price, which the scan does not price (the pricing snapshot holds no on-demand token prices)",
      "price_source": "fallback",
      "price_note": "The Bedrock provisioned-throughput price of anthropic.claude-v2 (OneMonth) is the built-in table's (the pricing snapshot's bedrock_provisioned_throughput), not AWS's list price for us-east-1"})JSON"));

  // The fake ignores these fields, so this is where a wrong namespace, metric or dimension would
  // be noticed. The metric is asked for by PT id, the tags further down by the full ARN.
  const Json read = aws->calls("cloudwatch", "GetMetricStatistics").at(0).params;
  EXPECT_EQ(read["Namespace"], "AWS/Bedrock");
  EXPECT_EQ(read["MetricName"], "ProvisionedModelThroughputUtilization");
  EXPECT_EQ(read["Dimensions"], Json::parse(R"([{"Name": "ProvisionedModelId", "Value": "abc123xyz"}])"));
  EXPECT_EQ(read["Statistics"], Json({"Average"}));
  EXPECT_EQ(aws->calls("bedrock", "ListTagsForResource").at(0).params["resourceARN"],
            "arn:aws:bedrock:us-east-1:111122223333:provisioned-model/abc123xyz");

  // The attached remediation is stamped: the banner sits right after the interpreter line.
  ASSERT_TRUE(f.remediation);
  const std::string& script = *f.remediation->cli_script;
  EXPECT_EQ(script.rfind("#!/bin/bash\n" + std::string(core::detector_core::PROPOSAL_HEADER_BASH) +
                             "# DrossMark — AWS-BEDROCK-001: Delete Provisioned Throughput abc123xyz\n",
                         0),
            0u);
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(script), "");
  // Stamping a remediation that already has its banner must change nothing, or a second pass would
  // put the banner in twice.
  EXPECT_EQ(core::detector_core::BaseRule::stamp_proposal_headers(*f.remediation).to_dict(),
            f.remediation->to_dict());

  // The rule is built without a price snapshot here, since the remediation is made from the
  // finding alone. Called directly it also returns the script without the banner, which is why the
  // text below starts straight with the rule's own comment.
  const Remediation r = UnderUtilisedBedrockPT().generate_remediation(f);
  // The script repeats the scan's checks before it deletes: status, end of term and p95. The end
  // of term is compared as text, which works because the first 19 characters of both times run
  // from year to second. The awk index int(NR * 95 / 100) + 1 counts from 1 and so picks the same
  // value as compute_p95: the 320th of 336. Tags are read after the confirmation, right before the
  // deletion, so that a tag added while the prompt was waiting still stops it.
  EXPECT_EQ(*r.cli_script, R"(#!/bin/bash
# DrossMark — AWS-BEDROCK-001: Delete Provisioned Throughput abc123xyz
# Model: anthropic.claude-v2 | Units: 2 | Commitment: OneMonth
# p95 utilisation (14d): 12.5%
#
# WARNING: If this PT is still inside its OneMonth commitment term,
# AWS may charge early-termination fees. Verify commitment end-date
# before running this script. When in doubt, let the term expire and
# simply do not renew.
set -euo pipefail
)" + *kit::account_guard("999988887777", "us-east-1") +
                               R"SCRIPT(

PT_ID="abc123xyz"
REGION="us-east-1"

# Preflight: confirm PT is InService
STATUS=$(aws bedrock get-provisioned-model-throughput \
    --provisioned-model-id "$PT_ID" --region "$REGION" \
    --query 'status' --output text)
if [ "$STATUS" != "InService" ]; then
  echo "PT $PT_ID is in state '$STATUS', not InService. Aborting."
  exit 1
fi

# Preflight: AWS refuses to delete a PT before its commitment term ends
EXPIRES=$(aws bedrock get-provisioned-model-throughput --provisioned-model-id "$PT_ID" \
    --region "$REGION" --query 'commitmentExpirationTime' --output text)
if [ -n "$EXPIRES" ] && [ "$EXPIRES" != "None" ] && [[ "${EXPIRES:0:19}" > "$(date -u +%Y-%m-%dT%H:%M:%S)" ]]; then
  echo "PT $PT_ID is committed until $EXPIRES; it can be deleted only then. Nothing was deleted." >&2
  exit 1
fi

# Preflight: the PT must still be under-used (p95 of its hourly utilisation over 14 days below 80%)
END_TIME=$(date -u +%Y-%m-%dT%H:%M:%SZ)
START_TIME=$(date -u -d '14 days ago' +%Y-%m-%dT%H:%M:%SZ 2>/dev/null || date -u -v-14d +%Y-%m-%dT%H:%M:%SZ)
HOURLY=$(aws cloudwatch get-metric-statistics --namespace AWS/Bedrock \
    --metric-name ProvisionedModelThroughputUtilization \
    --dimensions Name=ProvisionedModelId,Value="$PT_ID" --region "$REGION" \
    --start-time "$START_TIME" --end-time "$END_TIME" --period 3600 --statistics Average \
    --query 'Datapoints[].Average' --output text) || {
  echo "Cannot read the utilisation of PT $PT_ID (aws cloudwatch get-metric-statistics); nothing was deleted." >&2
  exit 1
}
P95=$(printf '%s\n' "$HOURLY" | tr '\t' '\n' | awk 'NF && $1 != "None"' | sort -g |
    awk '{v[NR] = $1} END {if (NR == 0) exit 1; i = int(NR * 95 / 100) + 1; if (i > NR) i = NR; print v[i]}') || {
  echo "No utilisation data for PT $PT_ID over the last 14 days; nothing was deleted." >&2
  exit 1
}
if awk -v p="$P95" 'BEGIN {exit !(p >= 80)}'; then
  echo "PT $PT_ID now runs at a p95 utilisation of $P95% (80% or more); nothing was deleted." >&2
  exit 1
fi

read -r -p "Delete PT $PT_ID (irreversible; may incur term-end fees)? Type YES: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then echo "Aborted."; exit 0; fi

PT_ARN=$(aws bedrock get-provisioned-model-throughput --provisioned-model-id "$PT_ID" \
    --region "$REGION" --query 'provisionedModelArn' --output text)
# Owners keep a resource by its tags, and a tag may have been put on since the scan: stop while a
# parking tag, or an exemption tag the scan did not see, is there
OWN_TAGS=$(aws bedrock list-tags-for-resource --resource-arn "$PT_ARN" --region "$REGION" --query 'tags[].[key,value]' --output text)
KEEP_TAG=$(printf '%s\n' "$OWN_TAGS" | awk -F'\t' -v exempt='drossmark:exempt' -v seen='' 'function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s } { k = tolower(trim($1)); v = tolower(trim($2)) } k ~ /^(backup|drossmark:parked|do-not-delete)$/ && v ~ /^(true|yes|1|aws|manual|preserve)$/ { print $1 "=" $2; exit } k == exempt && trim($2) != "" && $2 != seen { print $1 "=" $2; exit }')
if [ -n "$KEEP_TAG" ]; then
  echo "PT $PT_ID is kept by its tag $KEEP_TAG; nothing was changed." >&2
  exit 1
fi
aws bedrock delete-provisioned-model-throughput \
    --provisioned-model-id "$PT_ID" --region "$REGION"
echo "Deleted PT $PT_ID."
)SCRIPT");
  // This advice recommends not renewing and deletes nothing, so it can be followed while the
  // commitment is still running.
  EXPECT_EQ(*r.openops, R"(# Bedrock PT Utilisation Alert
# PT: abc123xyz (anthropic.claude-v2, 2 MU, OneMonth)
# p95 utilisation: 12.5% over 14 days
# Action: do not renew at term end; route traffic to on-demand.
)");
  EXPECT_FALSE(r.terraform);
  // A deleted PT cannot be brought back by undoing the step, so the remediation must not present
  // itself as reversible.
  EXPECT_FALSE(r.reversible);
  EXPECT_EQ(r.estimated_effort_minutes, 45);
  EXPECT_EQ(r.preconditions.size(), 4u);
  EXPECT_EQ(r.rollback_steps.size(), 1u);
}

// The amount is the unused share of the charge, the saving that holds whatever the traffic still served
// costs on demand; the whole charge the deletion ends and that traffic's move are told beside it. The
// script's deletion is of the whole PT: there is no partial delete to match the smaller figure.
TEST_F(BedrockPT, AmountIsTheUnusedShareWithTheWholeChargeBesideIt) {
  // whole_told and replacement_told go together: a PT that serves nothing has no traffic to move,
  // and its unused share is already the whole charge.
  struct Case {
    double utilisation;
    double amount;                     // 3 units x 730 h x $20 x the unused share
    std::optional<double> whole_told;  // the whole charge, told only when some traffic is still served
    bool replacement_told;
  };
  // The whole charge is 3 x 730 x $20 = 43,800. At 10 % used, 90 % of it or 39,420 is unused; at
  // 60 % used, 40 % or 17,520.
  for (const Case c : {Case{0.0, 43800.0, std::nullopt, false}, Case{10.0, 39420.0, 43800.0, true},
                       Case{60.0, 17520.0, 43800.0, true}}) {
    SCOPED_TRACE(c.utilisation);
    auto aws = account_with({pt("pt-3", {{"modelUnits", 3}, {"commitmentExpirationTime", "2025-03-01T00:00:00+00:00"}})},
                            {{"pt-3", hours(336, c.utilisation)}});
    auto findings = run(aws, prices(2));
    ASSERT_EQ(findings.size(), 1u);
    const Finding& f = findings[0];
    EXPECT_EQ(f.estimated_monthly_waste_usd, c.amount);
    EXPECT_EQ(f.evidence["monthly_waste_usd"], c.amount);
    EXPECT_EQ(f.evidence.contains("whole_monthly_charge_usd"), c.whole_told.has_value());
    if (c.whole_told) {
      EXPECT_EQ(f.evidence["whole_monthly_charge_usd"], *c.whole_told);
      const std::string note = f.evidence.value("on_demand_replacement_note", "");
      // The note has to hold both figures, so that a reader who sees the smaller amount also
      // learns what the deletion ends in full.
      EXPECT_NE(note.find("($" + money_text(c.amount) +
                          " a month) is the unused share of the PT's whole charge "
                          "($43,800.00 a month)"),
                std::string::npos)
          << note;
      EXPECT_NE(note.find("moves to on-demand invocation"), std::string::npos) << note;
      ASSERT_TRUE(f.remediation);
      EXPECT_NE(f.remediation->risk_summary.find("whole charge ($43,800.00 a month)"), std::string::npos)
          << f.remediation->risk_summary;
    }
    EXPECT_EQ(f.evidence.contains("on_demand_replacement_note"), c.replacement_told);
    // AWS deletes a committed PT only once its term is over: when the saving can start.
    EXPECT_EQ(f.evidence["commitment_expiration_time"], "2025-03-01T00:00:00+00:00");
    ASSERT_TRUE(f.remediation);
    // The risk summary must mention the move to on-demand in just the cases where the evidence
    // does, so the two cannot tell different stories.
    EXPECT_EQ(f.remediation->risk_summary.find("on-demand invocation") != std::string::npos, c.replacement_told);

    // The stub reports 1.0 % for every case, so the script's own check of the p95 passes even for
    // the PT scanned at 60 %. It also reports no end of term, although the listing gave one, since
    // a running commitment would stop the script before the deletion.
    const auto ran = drossmark::testing::run_with_stub_aws(
        *f.remediation->cli_script, stub_replies({{"sts get-caller-identity", "999988887777"},
                                                  {"bedrock get-provisioned-model-throughput --provisioned-model-id "
                                                   "pt-3 --region us-east-1 --query commitmentExpirationTime",
                                                   "None"},
                                                  {"bedrock get-provisioned-model-throughput", "InService"},
                                                  {"cloudwatch get-metric-statistics", "1.0"}}));
    EXPECT_EQ(ran.status, 0) << ran.output;
    // Exactly one deletion is expected, naming the PT and no number of units, whatever share of it
    // was unused.
    EXPECT_EQ(ran.calls_starting("bedrock delete"),
              (std::vector<std::string>{
                  "bedrock delete-provisioned-model-throughput --provisioned-model-id pt-3 --region us-east-1"}));
  }
}

TEST_F(BedrockPT, SummariesStatusTagsAndModelIds) {
  auto aws = drossmark::testing::fake_account();
  // Three pages joined through nextToken; an empty token ends the loop like an absent one.
  aws->handle("bedrock", "ListProvisionedModelThroughputs", [](const Json& p, const std::string&) {
    // The first request has no token and gets page one; t1 and t2 lead to the second and third. A
    // rule that stopped early would miss "b" or "exempt", and the counts below would not match.
    const std::string token = p.contains("nextToken") ? p["nextToken"].get<std::string>() : "";
    if (token.empty())
      return Json{{"provisionedModelSummaries",
                   {pt("a", {{"modelArn", ""}, {"foundationModelArn", "fm/base-model"}})}},
                  {"nextToken", "t1"}};
    if (token == "t1")
      return Json{{"provisionedModelSummaries",
                   {pt("creating", {{"status", "Creating"}}), pt("b", {{"modelArn", "whole"}})}},
                  {"nextToken", "t2"}};
    Json no_arn =
        pt("x", {{"modelArn", ""}, {"modelId", "the-model"}, {"modelUnits", 0}, {"desiredModelUnits", 3}});
    // The entry still has a model and a unit count; the missing ARN alone is what keeps it from
    // being judged.
    no_arn.erase("provisionedModelArn");
    return Json{{"provisionedModelSummaries", {no_arn, pt("exempt")}}, {"nextToken", ""}};
  });
  // The answers differ by the end of the ARN: "a" is refused, "exempt" carries the exemption tag,
  // and the rest get a tag that is not an owner key. The slash in the comparison keeps "/a" from
  // matching longer ids that end in the same letter.
  aws->handle("bedrock", "ListTagsForResource", [](const Json& p, const std::string&) {
    const std::string arn = p.at("resourceARN");
    if (arn.ends_with("/a")) throw aws::ServiceError("AccessDeniedException", "no");
    if (arn.ends_with("/exempt"))
      return Json{{"tags", {{{"key", "drossmark:exempt"}, {"value", "2026-01-01"}}}}};
    return Json{{"tags", {{{"key", "OWNER"}, {"value", "x"}}}}};
  });
  // One datapoint at 5 % is enough for a finding, if a thin one, so every PT that gets as far as
  // the metric would be reported.
  aws->on("cloudwatch", "GetMetricStatistics",
          {{"Datapoints", {{{"Timestamp", "2025-01-30T00:00:00+00:00"}, {"Average", 5.0}}}}});
  const exemptions::label_waiver::ExemptionChecker checker;
  // The checker has to be passed in for the exemption tag to count; without it "exempt" would be
  // read as an ordinary PT.
  auto result = drossmark::testing::scan_recording_lookups(UnderUtilisedBedrockPT(prices(1)), *aws->session(),
                                                           "us-east-1", {.exemption_checker = &checker});
  const auto& findings = result.findings;
  // "a": its tags could not be read, so its exemption is unknown: not judged, and recorded. A PT
  // without an ARN can be neither tagged, measured nor named: skipped, and recorded.
  ASSERT_EQ(findings.size(), 1u);
  // "whole" is the model given to "b" alone, which identifies the one finding that is left. It
  // also shows that a model ARN without a slash is used as it stands.
  EXPECT_EQ(findings[0].evidence["model_id"], "whole");
  EXPECT_EQ(findings[0].ownership_signal, OwnershipSignal::UNOWNED);  // OWNER is not an owner key
  // The look-ups come in the order of the pages: the refused tags of "a" from the first, the entry
  // without an ARN from the third.
  ASSERT_EQ(result.lookups.size(), 2u);
  EXPECT_EQ(result.lookups[0].operation, "bedrock:ListTagsForResource");
  EXPECT_EQ(result.lookups[0].error_code, "AccessDeniedException");
  EXPECT_EQ(result.lookups[0].unjudged, 1);
  EXPECT_EQ(result.lookups[1].operation,
            "bedrock:ListProvisionedModelThroughputs (an entry without \"provisionedModelArn\")");
  EXPECT_EQ(result.lookups[1].unjudged, 1);
  // No status, tag or metric call for the PT that is not in service; no metric call without tags.
  EXPECT_EQ(aws->calls("bedrock", "ListTagsForResource").size(), 3u);
  // The three tag reads are for "a", "b" and "exempt". The single metric read is for "b": an
  // exempted PT drops out before its utilisation is asked for.
  EXPECT_EQ(aws->calls("cloudwatch", "GetMetricStatistics").size(), 1u);
  // The parameters are compared as a whole, which also shows that the first request carries no
  // nextToken.
  EXPECT_EQ(aws->calls("bedrock", "ListProvisionedModelThroughputs").at(0).params,
            Json::parse(R"({"maxResults": 100})"));
}

TEST_F(BedrockPT, ZeroUnitsNoPriceAndNoData) {
  // Three ways of having no amount: no units to waste, a term missing from the price table, and no
  // datapoints. The first two are still findings because their p95 is 10; the third cannot be
  // judged and gives none.
  auto aws = account_with(
      {pt("zero", {{"modelUnits", 0}}), pt("unpriced", {{"commitmentDuration", "SixMonths"}}), pt("silent")},
      {{"zero", hours(200, 10.0)}, {"unpriced", hours(200, 10.0)}});
  auto findings = run(aws, prices(1));
  ASSERT_EQ(findings.size(), 2u);
  // 90 % of zero units is zero hours, so the finding tells of the low use but claims no money.
  EXPECT_EQ(findings[0].evidence["wasted_mu_hours_per_month"], 0.0);
  EXPECT_FALSE(findings[0].estimated_monthly_waste_usd);
  // The key is there with a null value: an unknown price is shown as unknown and not as zero.
  EXPECT_EQ(findings[1].evidence["hourly_mu_price_usd"], nullptr);
  EXPECT_EQ(findings[1].evidence["monthly_waste_usd"], nullptr);
  EXPECT_FALSE(findings[1].estimated_monthly_waste_usd);
}

TEST_F(BedrockPT, FailuresOfTheListingAndTheSnapshot) {
  {
    log::Capture logs;
    auto aws = drossmark::testing::fake_account();
    // The refused listing has to end the work in this region at once, which is why no metric call
    // may follow.
    aws->fail("bedrock", "ListProvisionedModelThroughputs", "AccessDeniedException", "no");
    auto result = drossmark::testing::scan_recording_lookups(UnderUtilisedBedrockPT(prices(1)),
                                                             *aws->session(), "us-east-1");
    EXPECT_TRUE(result.findings.empty());
    EXPECT_TRUE(logs.contains(
        "AWS-BEDROCK-001: list_provisioned_model_throughputs failed in us-east-1. Required IAM: "
        "bedrock:ListProvisionedModelThroughputs. (AccessDeniedException)"));
    EXPECT_TRUE(aws->calls("cloudwatch", "GetMetricStatistics").empty());
    // The region's throughputs are unknown, not absent.
    ASSERT_EQ(result.lookups.size(), 1u);
    EXPECT_EQ(result.lookups[0].operation, "bedrock:ListProvisionedModelThroughputs");
    EXPECT_EQ(result.lookups[0].error_code, "AccessDeniedException");
  }
  {
    // An answer that came but could not be read is named as such, not as a question of permissions.
    log::Capture logs;
    auto aws = drossmark::testing::fake_account();
    // The return type is written out because a body that only throws would otherwise be deduced to
    // return nothing, which does not fit a handler that answers with Json.
    aws->handle("bedrock", "ListProvisionedModelThroughputs", [](const Json&, const std::string&) -> Json {
      throw aws::MalformedAnswer("malformed answer to bedrock ListProvisionedModelThroughputs: invalid JSON");
    });
    auto result = drossmark::testing::scan_recording_lookups(UnderUtilisedBedrockPT(prices(1)),
                                                             *aws->session(), "us-east-1");
    EXPECT_TRUE(result.findings.empty());
    EXPECT_TRUE(logs.contains("AWS-BEDROCK-001: list_provisioned_model_throughputs failed in us-east-1: its answer "
                              "could not be read (malformed answer to bedrock ListProvisionedModelThroughputs: "
                              "invalid JSON)"));
    // Naming a permission here would send the reader to the wrong cause, since the call was
    // allowed and answered.
    EXPECT_FALSE(logs.contains("Required IAM"));
    ASSERT_EQ(result.lookups.size(), 1u);
    EXPECT_EQ(result.lookups[0].error_code, "MalformedAnswer");
  }
  {
    // An unread utilisation series is no evidence of idle capacity.
    auto aws = account_with({pt("p-1"), pt("p-2")}, {});
    aws->fail("cloudwatch", "GetMetricStatistics", "Throttling", "slow down");
    auto result = drossmark::testing::scan_recording_lookups(UnderUtilisedBedrockPT(prices(1)),
                                                             *aws->session(), "us-east-1");
    EXPECT_TRUE(result.findings.empty());
    ASSERT_EQ(result.lookups.size(), 1u);
    EXPECT_EQ(result.lookups[0].operation,
              "cloudwatch:GetMetricStatistics AWS/Bedrock/ProvisionedModelThroughputUtilization");
    // Both PTs failed on the same operation, so they share one record that counts two unjudged,
    // not one record each.
    EXPECT_EQ(result.lookups[0].unjudged, 2);
  }
  {
    // A PT that reported no datapoints at all is no failure: nothing is recorded.
    auto aws = account_with({pt("silent")}, {});
    // Unlike the throttled call above, this one succeeds with an empty series, and the rule can
    // tell the two apart.
    auto result = drossmark::testing::scan_recording_lookups(UnderUtilisedBedrockPT(prices(1)),
                                                             *aws->session(), "us-east-1");
    EXPECT_TRUE(result.findings.empty());
    EXPECT_TRUE(result.lookups.empty());
  }
  {
    // A missing snapshot ends the scan once a PT reaches pricing, and not before.
    auto missing =
        std::make_shared<const pricing::snapshot::SnapshotLoader>("/nonexistent/pricing-snapshot.json");
    // A p95 of 1 is below 80, so this PT needs a price and the missing file throws. The one at 95
    // is dropped as busy before any price is looked up, so its scan ends normally.
    EXPECT_THROW(run(account_with({pt("idle")}, {{"idle", hours(200, 1.0)}}), missing),
                 core::exceptions::PricingError);
    EXPECT_TRUE(run(account_with({pt("busy")}, {{"busy", hours(200, 95.0)}}), missing).empty());
  }
}

TEST(BedrockPTRemediation, DefaultsNumbersAndUnsafeValues) {
  Finding f;
  // A valid account id is needed even in this bare finding; without one there would be no script
  // to look at.
  f.account_id = "111122223333";
  f.resource_id = "from-resource";
  f.region = "us-east-1";
  f.evidence = Json::object();
  // Everything but the account, region and resource id is missing, so this shows each fallback the
  // script text has.
  Remediation r = UnderUtilisedBedrockPT().generate_remediation(f);
  EXPECT_NE(
      r.cli_script->find("# Model: unknown | Units: 0 | Commitment: unknown\n# p95 utilisation (14d): 0%\n"),
      std::string::npos);
  // With no PT id in the evidence, the finding's resource id takes its place.
  EXPECT_NE(r.cli_script->find("PT_ID=\"from-resource\"\n"), std::string::npos);
  EXPECT_NE(r.cli_script->find("# WARNING: If this PT is still inside its unknown commitment term,"),
            std::string::npos);

  // The dollar sign and the brackets are taken out of the term, which leaves "OneidMonth", so the
  // shell sees no command to substitute.
  f.evidence = {{"p95_utilization_pct", 15.0}, {"model_units", 2}, {"commitment_duration", "One$(id)Month"}};
  r = UnderUtilisedBedrockPT().generate_remediation(f);
  EXPECT_NE(r.cli_script->find("# p95 utilisation (14d): 15.0%"), std::string::npos);
  EXPECT_NE(r.cli_script->find("Commitment: OneidMonth"), std::string::npos);
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(*r.cli_script), "");

  // Numbers are placed unsanitised, so anything but a JSON number is refused.
  for (const char* key : {"model_units", "p95_utilization_pct"}) {
    SCOPED_TRACE(key);
    // Each key is spoiled in a fresh copy; changing f itself would leave the first bad value in
    // place and hide whether the second is refused too.
    Finding bad = f;
    bad.evidence[key] = "1\nrm -rf /";
    EXPECT_THROW(UnderUtilisedBedrockPT().generate_remediation(bad), std::invalid_argument);
  }

  // A PT id or region the sanitiser changes, or an empty id, gets no deletion script.
  for (const Json& id : {Json("pt;reboot"), Json("")}) {
    Finding odd = f;
    odd.evidence["provisioned_model_id"] = id;
    // Cleaning "pt;reboot" would give "ptreboot", which could be the id of another PT. The script
    // is therefore withheld altogether, and the advice asks for a manual review.
    Remediation withheld = UnderUtilisedBedrockPT().generate_remediation(odd);
    EXPECT_FALSE(withheld.cli_script);
    EXPECT_NE(withheld.openops->find("manual review required"), std::string::npos);
  }
}

// The deletion script runs only in the finding's account, and only while the PT is still under-used.
TEST(BedrockPTRemediation, ScriptGuardsUnderAStubAws) {
  Finding f{.account_id = "111122223333",
            .region = "us-east-1",
            .resource_id = "abc123xyz",
            .rule_id = "AWS-BEDROCK-001",
            .evidence = {{"provisioned_model_id", "abc123xyz"}, {"p95_utilization_pct", 12.5}}};
  // One script serves all the cases below. Only the stub's answers change, so every difference in
  // outcome comes from the script's own checks.
  const std::string script = *UnderUtilisedBedrockPT().generate_remediation(f).cli_script;
  EXPECT_EQ(drossmark::testing::shellcheck_findings(script), "");
  // The status and the commitment's end are both asked of get-provisioned-model-throughput.
  const std::string expiry = "bedrock get-provisioned-model-throughput --provisioned-model-id abc123xyz "
                             "--region us-east-1 --query commitmentExpirationTime";
  // The answers under which the deletion goes ahead; each case below spoils one of them or adds
  // one. The averages are separated by tabs, as the command line prints lists in text form. Of
  // three values the script takes number int(3 x 95 / 100) + 1 = 3, which after sorting is 12.5
  // and below 80.
  const std::map<std::string, std::string> fine = {{"sts get-caller-identity", "111122223333"},
                                                   {expiry, "None"},
                                                   {"bedrock get-provisioned-model-throughput", "InService"},
                                                   {"cloudwatch get-metric-statistics", "10.0\t12.5\t3.0"}};
  struct Case {
    std::string name;
    std::map<std::string, std::string> answers;
    int status;
    bool deleted;
  };
  // The cases are changed by index further down, so a new one belongs at the end, or the numbers
  // there have to move with it.
  std::vector<Case> cases = {
      {"still idle in its own account", fine, 0, true},
      {"another account", fine, 1, false},
      {"busy again", fine, 1, false},
      {"no utilisation data", fine, 1, false},
      {"utilisation unreadable", fine, 1, false},
      {"still inside its commitment term", fine, 1, false},
      {"its commitment term is over", fine, 0, true},
      {"exempted since the scan", fine, 1, false},
      {"parked since the scan (a deletion keeps a parked PT)", fine, 1, false},
      {"its tags unreadable", fine, 255, false},
  };
  cases[1].answers["sts get-caller-identity"] = "444455556666";
  // Sorted, the third of three values is 91, at or above 80, so the PT counts as busy again.
  cases[2].answers["cloudwatch get-metric-statistics"] = "10.0\t85.0\t91.0";
  cases[3].answers["cloudwatch get-metric-statistics"] = "";
  // The failed read is caught by the script's own branch, which prints a message and exits with 1,
  // not with the 255 of the command line.
  cases[4].answers["cloudwatch get-metric-statistics"] = "FAIL AccessDenied";
  // The script compares with the date of the machine it runs on, not with a clock set by the
  // tests. The year 2999 therefore stands for a term that is still running, and 2020 for one that
  // is over.
  cases[5].answers[expiry] = "2999-01-01T00:00:00+00:00";
  cases[6].answers[expiry] = "2020-01-01T00:00:00+00:00";
  // Its own tags, read right before the delete by the PT's ARN.
  const std::string arn = "arn:aws:bedrock:us-east-1:111122223333:provisioned-model/abc123xyz";
  for (auto& c : cases)
    c.answers
        ["bedrock get-provisioned-model-throughput --provisioned-model-id abc123xyz --region us-east-1 "
         "--query provisionedModelArn"] = arn;
  // One tag per line, key and value parted by a tab, as the script's query prints them. The
  // harmless "team" line comes first to show that the script reads past it.
  cases[7].answers["bedrock list-tags-for-resource --resource-arn " + arn] =
      "team\tml\ndrossmark:exempt\t2099-01-01";
  cases[8].answers["bedrock list-tags-for-resource --resource-arn " + arn] = "backup\ttrue";
  // The tag read has no branch of its own: the script runs with set -e, so the failed assignment
  // ends it with the command line's status, 255. That is why this case expects 255 where the
  // others expect 1.
  cases[9].answers["bedrock list-tags-for-resource"] = "FAIL AccessDenied";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The prompt is always answered with YES, so a run that deletes nothing was stopped by one of
    // the checks and not by the confirmation.
    auto result = drossmark::testing::run_with_stub_aws(script, stub_replies(c.answers), "YES\n");
    EXPECT_EQ(result.status, c.status) << result.output;
    // The calls are searched as well as the status, because a script that deleted first and failed
    // afterwards would also end with an error status.
    bool deleted = false;
    for (const auto& call : result.calls)
      deleted = deleted || call.rfind("bedrock delete-provisioned", 0) == 0;
    EXPECT_EQ(deleted, c.deleted) << result.output;
  }

  // Without a 12-digit account there is nothing to check against: no script, the advice stays.
  f.account_id = "unknown";
  // The preconditions are kept even though the script is gone, since they still apply to someone
  // who deletes the PT by hand.
  const Remediation advisory = UnderUtilisedBedrockPT().generate_remediation(f);
  EXPECT_FALSE(advisory.cli_script);
  EXPECT_FALSE(advisory.safe_to_automate);
  EXPECT_EQ(*advisory.openops, kit::unknown_account_advisory("AWS-BEDROCK-001", "unknown"));
  EXPECT_EQ(advisory.preconditions.size(), 4u);
}

}  // namespace
}  // namespace drossmark::rules::commitment_mismatch::underused_provisioned_throughput
