/*
 * Checks the S3 storage class rule from scan to remediation text, against a fake AWS account held
 * in memory. Each scan test describes its buckets as rows, account_with turns the rows into
 * handlers for the AWS calls, and run scans one region at a fixed time. The tests then compare the
 * findings with the calls that the fake recorded, which shows both what was reported and which
 * reads were spared. Failures are injected by overriding a handler after the account is built. The
 * remediation tests pass a finding, scanned or made by hand, to generate_remediation and compare
 * the script, Terraform and workflow texts.
 */
#include "drossmark/rules/overprovisioned/storage_class_fit.hpp"

#include <gtest/gtest.h>

#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/util/log.hpp"
#include "rules/rule_test_support.hpp"
#include "support/bash_check.hpp"
#include "support/script_runs.hpp"
#include "drossmark/rules/kit/account_guard.hpp"

#include <functional>
#include <mutex>

namespace drossmark::rules::overprovisioned::storage_class_fit {
namespace {
using core::schemas::Confidence;
using core::schemas::OwnershipSignal;
using drossmark::testing::fake_account;
using drossmark::testing::FakeAws;
using drossmark::testing::finding_for;
using drossmark::testing::scan_time;

// 2^30 bytes. As a double it still holds 100 * GIB - 1 exactly, which the boundary case relies on.
constexpr double GIB = 1073741824.0;

// One bucket of the fake account: where it is, how big, and what its configuration look-ups answer.
struct Bucket {
  // The tests fill this struct by position, as in {"b", 1000 * GIB, nullptr, "rules"}, so
  // reordering the fields would change what those rows mean.
  std::string name;
  double size_bytes = 0;           // largest BucketSizeBytes "Maximum"; 0: no datapoints
  // null and "" both stand for us-east-1, and the old value "EU" for eu-west-1;
  // BucketsOfOtherRegionsAreNotRead covers all three.
  Json location = nullptr;         // LocationConstraint
  std::string lifecycle = "none";  // "none" (NoSuchLifecycleConfiguration), "rules", "denied"
  std::string tiering = "none";    // "none", "configured", "denied"
  Json tags = Json::array();
};

// Builds an account whose answers all come from the given rows. A test may afterwards replace
// single handlers to make a call fail or to observe it.
std::shared_ptr<FakeAws> account_with(const std::vector<Bucket>& buckets) {
  auto aws = fake_account();
  Json list = Json::array();
  for (const auto& b : buckets)
    list.push_back({{"Name", b.name}, {"CreationDate", "2024-01-01T00:00:00+00:00"}});
  aws->on("s3", "ListBuckets", {{"Buckets", list}});
  // Captures a copy of the rows, because the handlers run after this function has returned and the
  // caller's vector may be gone. Each handler in turn holds its own copy of this lookup.
  auto find = [buckets](const Json& params) {
    for (const auto& b : buckets)
      if (b.name == params.at("Bucket")) return b;
    throw aws::ServiceError("NoSuchBucket", "no");
  };
  aws->handle("s3", "GetBucketLocation", [find](const Json& p, const std::string&) {
    return Json{{"LocationConstraint", find(p).location}};
  });
  // Each region's tagged buckets from one listing; an untagged bucket is in none.
  aws->handle("resourcegroupstaggingapi", "GetResources", [buckets](const Json&, const std::string& region) {
    Json list = Json::array();
    for (const auto& b : buckets)
      if (!b.tags.empty() && drossmark::testing::constraint_region(b.location) == region)
        list.push_back({{"ResourceARN", "arn:aws:s3:::" + b.name}, {"Tags", b.tags}});
    return Json{{"ResourceTagMappingList", list}};
  });
  aws->handle("s3", "GetBucketLifecycleConfiguration", [find](const Json& p, const std::string&) {
    Bucket b = find(p);
    // S3 reports a missing lifecycle configuration as an error, not as an empty list. The rule has
    // to take this 404 as "no lifecycle" while treating the 403 below as "unknown".
    if (b.lifecycle == "none") throw aws::ServiceError("NoSuchLifecycleConfiguration", "none", 404);
    if (b.lifecycle == "denied") throw aws::ServiceError("AccessDenied", "no", 403);
    // The rule in this answer is disabled on purpose: a configuration counts as present whatever
    // its status.
    return Json::parse(R"({"Rules": [{"ID": "old", "Status": "Disabled", "Expiration": {"Days": 9}}]})");
  });
  aws->handle("s3", "ListBucketIntelligentTieringConfigurations", [find](const Json& p, const std::string&) {
    Bucket b = find(p);
    if (b.tiering == "denied") throw aws::ServiceError("AccessDenied", "no", 403);
    // Unlike the lifecycle call, having no tiering configuration is a normal answer with an empty
    // list.
    Json list = Json::array();
    if (b.tiering == "configured") list.push_back({{"Id", "it"}, {"Status", "Disabled"}});
    return Json{{"IntelligentTieringConfigurationList", list}};
  });
  aws->handle("cloudwatch", "GetMetricStatistics", [find](const Json& p, const std::string&) {
    // A metric request carries no Bucket parameter, so the name is taken from the first dimension.
    // This relies on BucketName coming before StorageType, an order that FindingFieldsAndSizeRead
    // pins.
    Bucket b = find({{"Bucket", p.at("Dimensions").at(0).at("Value")}});
    Json points = Json::array();
    if (b.size_bytes > 0) {
      // A decoy: this older point and both Averages say 1 byte. Code that read Average, or just
      // the first point, would see a tiny bucket and report nothing, so the expected sizes hold
      // only if the larger Maximum is used.
      points.push_back({{"Timestamp", "2025-01-29T00:00:00+00:00"}, {"Average", 1.0}, {"Maximum", 1.0}});
      points.push_back(
          {{"Timestamp", "2025-01-30T00:00:00+00:00"}, {"Average", 1.0}, {"Maximum", b.size_bytes}});
    }
    return Json{{"Datapoints", points}};
  });
  return aws;
}

// Scans one region with the rule alone, without the runner around it. The scan time is overwritten
// whatever the caller passes, which keeps the metric window, and with it the StartTime check,
// independent of the clock.
std::vector<Finding> run(const std::shared_ptr<FakeAws>& aws, ScanOptions options = {},
                         const std::string& region = "us-east-1") {
  options.scan_time = scan_time();
  return S3StorageClassOptimization().scan(*aws->session(), region, "tenant-1", std::move(options));
}

TEST(S3StorageClassOptimization, SizeSignalsAndWaste) {
  // The fields after `reported` keep their defaults in rows that expect no finding, since the loop
  // skips those checks.
  struct Case {
    std::string name;
    Bucket bucket;
    bool reported;
    double size_gb = 0, large_score = 0, waste = 0;
    Confidence confidence = Confidence::LOW;
  };
  // Waste is size x 0.023 USD x 30%: 100 GiB gives 0.69, 250 GiB gives 1.725, reported as 1.72,
  // and 1000 GiB gives 6.90. Confidence depends on size and on the configuration: 1000 GiB is HIGH
  // with neither lifecycle nor tiering, but MEDIUM once lifecycle rules exist. With both in place
  // there is no finding at all.
  const Case cases[] = {
      {"one byte under 100 GiB", {"b", 100 * GIB - 1}, false},
      {"exactly 100 GiB (the band needs more)", {"b", 100 * GIB}, true, 100.0, 0.2, 0.69, Confidence::LOW},
      {"250 GiB", {"b", 250 * GIB}, true, 250.0, 0.5, 1.72, Confidence::MEDIUM},
      {"1000 GiB without either configuration", {"b", 1000 * GIB}, true, 1000.0, 1.0, 6.9, Confidence::HIGH},
      {"1000 GiB with lifecycle rules but no tiering",
       {"b", 1000 * GIB, nullptr, "rules"},
       true,
       1000.0,
       1.0,
       6.9,
       Confidence::MEDIUM},
      {"both configured (disabled ones count)", {"b", 1000 * GIB, nullptr, "rules", "configured"}, false},
      {"no size datapoints", {"b", 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = account_with({c.bucket});
    auto findings = run(aws);
    // Must stop the test on a mismatch, because findings[0] is read further down.
    ASSERT_EQ(findings.size(), c.reported ? 1u : 0u);
    // Configuration look-ups only for buckets of at least 100 GiB, both of them.
    const std::size_t lookups = c.bucket.size_bytes >= 100 * GIB ? 1 : 0;
    // The row with both configured expects one call of each kind although it reports nothing; the
    // row one byte short of the limit expects none, so the size check has to come before these
    // calls.
    EXPECT_EQ(aws->calls("s3", "GetBucketLifecycleConfiguration").size(), lookups);
    EXPECT_EQ(aws->calls("s3", "ListBucketIntelligentTieringConfigurations").size(), lookups);
    if (!c.reported) continue;
    const Finding& f = findings[0];
    EXPECT_EQ(f.evidence["bucket_size_gb"], c.size_gb);
    EXPECT_EQ(f.estimated_monthly_waste_usd, c.waste);
    EXPECT_EQ(f.confidence, c.confidence);
    EXPECT_EQ(f.evidence["has_lifecycle"], c.bucket.lifecycle == "rules");
    // Holds for each reported row: the single row with tiering configured is one that yields no
    // finding.
    EXPECT_EQ(f.evidence["has_intelligent_tiering"], false);
  }
}

// Pins the complete finding for one bucket and the metric request that led to it.
TEST(S3StorageClassOptimization, FindingFieldsAndSizeRead) {
  const pricing::cost_estimator::CostEstimator estimator(25.0);
  auto aws = account_with({{"logs-archive", 250 * GIB}});
  auto findings = run(aws, {.cost_estimator = &estimator});
  ASSERT_EQ(findings.size(), 1u);
  const Finding& f = findings[0];
  EXPECT_EQ(f.account_id, drossmark::testing::TEST_ACCOUNT);
  EXPECT_EQ(f.resource_type, "s3:bucket");
  EXPECT_EQ(f.impact_reach, BlastRadiusLevel::LOW);
  // The discount is applied to the rounded 1.72, so the expected value is built from that figure
  // and not from 1.725.
  EXPECT_EQ(f.adjusted_monthly_waste_usd, estimator.apply_discount(1.72));
  // A scan by the rule alone attaches no remediation; the tests further down ask for it through
  // generate_remediation.
  EXPECT_FALSE(f.remediation);
  // Compares the whole object, so an added, renamed or dropped evidence key fails here. The price
  // fields record that no snapshot price was found and that the built-in one was used.
  EXPECT_EQ(f.evidence,
            Json::parse(R"({"bucket_name": "logs-archive", "bucket_size_gb": 250.0, "has_lifecycle": false,
      "has_intelligent_tiering": false, "estimated_savings_pct": 30, "storage_class": "STANDARD",
      "impact_reach_reason": "Lifecycle policy change does not affect bucket consumers",
      "cost_estimate_quality": "rough", "lookback_days": 3, "price_source": "fallback",
      "price_note": "No pricing-snapshot price for s3_storage STANDARD in us-east-1: priced at the built-in us-east-1 price of $0.023/GB-month"})"));
  const Json read = aws->calls("cloudwatch", "GetMetricStatistics").at(0).params;
  EXPECT_EQ(read["Namespace"], "AWS/S3");
  EXPECT_EQ(read["MetricName"], "BucketSizeBytes");
  EXPECT_EQ(read["Dimensions"], Json::parse(R"([{"Name": "BucketName", "Value": "logs-archive"},
                                                 {"Name": "StorageType", "Value": "StandardStorage"}])"));
  // The window opens three days before the fixed scan time, in line with lookback_days in the
  // evidence.
  EXPECT_EQ(Timestamp::parse_iso(read["StartTime"]), scan_time().plus_days(-3));
}

TEST(S3StorageClassOptimization, BucketsOfOtherRegionsAreNotRead) {
  // All five are large enough to report, so location alone decides. us-east-1 gets the null and
  // empty constraints, eu-west-1 gets "EU" and its own name, and the us-west-2 bucket appears in
  // neither scan.
  auto aws = account_with({{"no-constraint", 200 * GIB},
                           {"empty-constraint", 200 * GIB, ""},
                           {"legacy-eu", 200 * GIB, "EU"},
                           {"in-eu-west-1", 200 * GIB, "eu-west-1"},
                           {"in-us-west-2", 200 * GIB, "us-west-2"}});
  // The findings are checked by index, so they must come in the order of the bucket listing.
  auto us = run(aws);
  ASSERT_EQ(us.size(), 2u);
  EXPECT_EQ(us[0].resource_id, "no-constraint");
  EXPECT_EQ(us[1].resource_id, "empty-constraint");
  auto eu = run(aws, {}, "eu-west-1");
  ASSERT_EQ(eu.size(), 2u);
  EXPECT_EQ(eu[0].resource_id, "legacy-eu");
  EXPECT_EQ(eu[1].resource_id, "in-eu-west-1");
  EXPECT_EQ(eu[1].region, "eu-west-1");

}

// The reads of each bucket are announced once the listing is read (so a progress line counts them) and
// counted off bucket by bucket as its reads ahead end, whatever each bucket's turn ends in.
TEST(S3StorageClassOptimization, ItsPerBucketReadsAreCountedByTheProgressLine) {
  // "a" and "d" are reported, "b" is read but has no datapoints, and "c" lies outside the scanned
  // region.
  auto aws = account_with({{"a", 200 * GIB}, {"b", 0}, {"c", 200 * GIB, "eu-west-1"}, {"d", 200 * GIB}});
  std::mutex mu;
  std::vector<long long> left;  // at each bucket's size read (several are made at once)
  // Takes the place of the size handler from account_with in order to sample the progress counter
  // during the scan. It refers to `mu` and `left` by reference, so both must outlive the scan.
  aws->handle("cloudwatch", "GetMetricStatistics", [&](const Json& p, const std::string&) {
    {
      // Size reads run side by side, so the shared vector needs the lock. The inner block releases
      // it before the answer is built.
      const std::lock_guard lock(mu);
      left.push_back(aws::pacing::reads_left().reads);
    }
    Json points = Json::array();
    if (p.at("Dimensions").at(0).at("Value") != "b")
      points.push_back({{"Timestamp", "2025-01-30T00:00:00+00:00"}, {"Average", 1.0}, {"Maximum", 200 * GIB}});
    return Json{{"Datapoints", points}};
  });
  EXPECT_EQ(run(aws).size(), 2u);
  // Four listed buckets, three reads each, all announced before the first is made; "c" lies in another
  // region, so its reads end unmade. Each size read sees its own bucket's reads still ahead; how many
  // other buckets' ended before it depends on the pace of the reads made side by side.
  ASSERT_EQ(left.size(), 3u);
  for (const long long ahead : left) {
    // The lower bound is the bucket's own three reads, not yet counted off while its size is being
    // read. The upper bound is 4 buckets x 3 reads = 12, when no bucket has finished.
    EXPECT_GE(ahead, 3);
    EXPECT_LE(ahead, 12);
  }
  // Ends at zero even though the reads for "c" were never made; a remainder would leave the
  // progress line short of its end.
  EXPECT_EQ(aws::pacing::reads_left().reads, 0);
}

// Every look-up the rule absorbs is recorded with the rule run, and what it left unjudged is not reported.
TEST(S3StorageClassOptimization, AbsorbedFailuresAreRecordedAndNothingUnjudgedIsReported) {
  // Passed to each scan below so that tags matter: without a checker, exempt buckets are reported
  // like others.
  const exemptions::label_waiver::ExemptionChecker checker;
  struct Case {
    std::string name;
    std::vector<Bucket> buckets;
    // Overrides a handler of the finished account. The last two rows leave it empty, because their
    // "denied" bucket settings already cause the failure.
    std::function<void(FakeAws&)> fail;
    std::string operation, code;
    // How many buckets were left undecided. It is empty when the listing itself failed, as the
    // number of buckets is then unknown, and 1 when the single bucket could not be judged.
    std::optional<long long> unjudged;
  };
  const auto exempt = Json::array({{{"Key", "drossmark:exempt"}, {"Value", "2026-01-01"}}});
  const Case cases[] = {
      {"bucket listing denied", {{"b", 200 * GIB}},
       [](FakeAws& a) { a.fail("s3", "ListBuckets", "AccessDenied", "no", 403); }, "s3:ListBuckets", "AccessDenied",
       std::nullopt},
      {"location denied", {{"b", 200 * GIB}},
       [](FakeAws& a) { a.fail("s3", "GetBucketLocation", "AccessDenied", "no", 403); }, "s3:GetBucketLocation",
       "AccessDenied", 1},
      // An exempt bucket whose tags cannot be read must not be reported.
      {"tags denied", {{"b", 200 * GIB, nullptr, "none", "none", exempt}},
       [](FakeAws& a) { a.fail("resourcegroupstaggingapi", "GetResources", "AccessDenied", "no", 403); }, "tag:GetResources",
       "AccessDenied", 1},
      {"size unreadable", {{"b", 200 * GIB}},
       [](FakeAws& a) { a.fail("cloudwatch", "GetMetricStatistics", "Throttling", "slow", 400); },
       "cloudwatch:GetMetricStatistics AWS/S3/BucketSizeBytes", "Throttling", 1},
      {"lifecycle unreadable", {{"b", 200 * GIB, nullptr, "denied"}}, [](FakeAws&) {},
       "s3:GetBucketLifecycleConfiguration", "AccessDenied", 1},
      {"tiering unreadable", {{"b", 200 * GIB, nullptr, "none", "denied"}}, [](FakeAws&) {},
       "s3:ListBucketIntelligentTieringConfigurations", "AccessDenied", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = account_with(c.buckets);
    // Has to follow account_with, which would otherwise register its working handler over the
    // failure.
    c.fail(*aws);
    // The local name hides the run helper inside this loop. This variant also returns the look-ups
    // recorded as failed, which the helper does not.
    auto run = drossmark::testing::scan_recording_lookups(S3StorageClassOptimization(), *aws->session(), "us-east-1",
                                                           {.exemption_checker = &checker});
    EXPECT_TRUE(run.findings.empty());
    // Exactly one entry: the failure is recorded once, and the look-ups that worked leave no
    // trace.
    ASSERT_EQ(run.lookups.size(), 1u);
    EXPECT_EQ(run.lookups[0].rule_id, "AWS-S3-002");
    EXPECT_EQ(run.lookups[0].operation, c.operation);
    EXPECT_EQ(run.lookups[0].error_code, c.code);
    EXPECT_EQ(run.lookups[0].unjudged, c.unjudged);
  }
}

// Shows how tags decide two things: whether a bucket is skipped, and which ownership signal its
// finding carries.
TEST(S3StorageClassOptimization, TagsExemptionsAndOwnership) {
  const exemptions::label_waiver::ExemptionChecker checker;
  auto tag = [](const std::string& k, const std::string& v) {
    return Json::array({{{"Key", k}, {"Value", v}}});
  };
  // One tag for each bucket, so each result has a single cause. "created-by" counts as an owner,
  // while a value of blanks does not. "OWNER" in capitals does not either, so the key's case
  // matters.
  auto aws =
      account_with({{"exempt", 200 * GIB, nullptr, "none", "none", tag("drossmark:exempt", "2026-01-01")},
                    {"parked", 200 * GIB, nullptr, "none", "none", tag("drossmark:parked", "true")},
                    {"blank-owner", 200 * GIB, nullptr, "none", "none", tag("Owner", "   ")},
                    {"creator", 200 * GIB, nullptr, "none", "none", tag("created-by", "ci")},
                    {"upper", 200 * GIB, nullptr, "none", "none", tag("OWNER", "ops")}});
  auto findings = run(aws, {.exemption_checker = &checker});
  EXPECT_FALSE(finding_for(findings, "exempt"));
  EXPECT_FALSE(finding_for(findings, "parked"));
  EXPECT_EQ(finding_for(findings, "blank-owner")->ownership_signal, OwnershipSignal::UNOWNED);
  EXPECT_EQ(finding_for(findings, "creator")->ownership_signal, OwnershipSignal::OWNED);
  EXPECT_EQ(finding_for(findings, "upper")->ownership_signal, OwnershipSignal::UNOWNED);
  // Exempt and parked buckets cost no metric read; without a checker they are reported.
  EXPECT_EQ(aws->calls("cloudwatch", "GetMetricStatistics").size(), 3u);
  // Runs after the call count above, because this second scan adds its own metric reads to the
  // same record.
  EXPECT_EQ(run(aws).size(), 5u);
}

TEST(S3StorageClassOptimization, AListingFailureIsOneWarning) {
  // Created before the scan so that it is in place when the warning is logged.
  log::Capture logs;
  auto aws = fake_account();
  aws->fail("s3", "ListBuckets", "AccessDenied", "no", 403);
  // A denied listing gives an empty result and does not throw, which leaves the log as the sign
  // that nothing was looked at.
  EXPECT_TRUE(run(aws).empty());
  EXPECT_TRUE(logs.contains("Failed to list S3 buckets"));
}

TEST(S3StorageClassOptimizationRemediation, ExactTexts) {
  // 1000 GiB gives the 6.90 USD seen in the texts below, and the name holds both a dot and a
  // hyphen to exercise the Terraform label.
  auto findings = run(account_with({{"my.data-lake", 1000 * GIB}}));
  Remediation r = S3StorageClassOptimization().generate_remediation(findings.at(0));
  const std::string& script = *r.cli_script;
  // Compares everything before the "# Check for existing" line exactly. The account guard is taken
  // from the kit, so this pins where the guard stands, ahead of the variables, while its wording
  // may change without breaking the test.
  EXPECT_EQ(script.substr(0, script.find("# Check for existing")), R"(#!/bin/bash
# DrossMark Remediation — AWS-S3-002
# Bucket: my.data-lake
# Est. Monthly Savings: $6.90
#
# Adds a lifecycle policy to transition objects to Intelligent-Tiering.
# Aborts if conflicting lifecycle rules already exist.
set -euo pipefail
)" + *kit::account_guard(drossmark::testing::TEST_ACCOUNT, "us-east-1") + R"(

BUCKET=my.data-lake
REGION=us-east-1
BUCKET_OWNER=111122223333

)");
  EXPECT_NE(script.find(R"(      "ID": "drossmark-intelligent-tiering",
      "Status": "Enabled",
      "Filter": {"Prefix": ""},
      "Transitions": [
        {
          "Days": 30,
          "StorageClass": "INTELLIGENT_TIERING"
        }
      ]
)"),
            std::string::npos);
  // The script must tell its own rule from the bucket's others by this ID, so the name has to
  // match the one in the JSON checked above.
  EXPECT_NE(script.find("if r.get(\"ID\") != \"drossmark-intelligent-tiering\""), std::string::npos);
  EXPECT_NE(
      script.find(
          R"(aws s3api put-bucket-lifecycle-configuration --bucket "$BUCKET" --region "$REGION" --expected-bucket-owner "$BUCKET_OWNER" --lifecycle-configuration "file://$LIFECYCLE_FILE"
echo "Lifecycle policy applied to $BUCKET"
)"),
      std::string::npos);
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(script), "");
  EXPECT_EQ(drossmark::testing::shellcheck_findings(script), "");
  // Under other credentials nothing is written.
  const auto elsewhere =
      drossmark::testing::run_with_stub_aws(script, {{"sts get-caller-identity", {{"999999999999\n", 0}}}});
  // The stub answers with account 999999999999 while the script expects 111122223333, so the guard
  // must stop it with status 1.
  EXPECT_EQ(elsewhere.status, 1);
  // Comparing the whole call list shows that the identity look-up was the last thing the script
  // did: no lifecycle call was even tried.
  EXPECT_EQ(elsewhere.calls, std::vector<std::string>{"sts get-caller-identity --region us-east-1 --query Account --output text"});
  // The resource label turns the dot and the hyphen into underscores, giving my_data_lake, while
  // the bucket argument keeps the real name.
  EXPECT_EQ(*r.terraform, R"(# DrossMark Remediation — AWS-S3-002
# Bucket: my.data-lake
# WARNING: this resource declares the bucket's whole lifecycle configuration. Applying it
# replaces every lifecycle rule the bucket has now: copy those rules into it first.

resource "aws_s3_bucket_lifecycle_configuration" "drossmark_my_data_lake" {
  bucket = "my.data-lake"

  rule {
    id     = "drossmark-intelligent-tiering"
    status = "Enabled"

    transition {
      days          = 30
      storage_class = "INTELLIGENT_TIERING"
    }
  }
}
)");
  EXPECT_EQ(*r.openops, R"(name: optimise-my.data-lake
trigger: manual
steps:
  - notify:
      channel: slack
      message: |
        S3 bucket my.data-lake (1000.0 GB)
        No lifecycle policy. Est. savings: $6.90/mo
  - approve:
      timeout: 48h
      approvers: [data-team]
  - execute:
      action: apply lifecycle configuration
)");
  EXPECT_EQ(r.preconditions,
            (std::vector<std::string>{"No existing lifecycle rules that would conflict",
                                      "Application tolerates objects moving to Intelligent-Tiering"}));
  EXPECT_EQ(r.risk_summary,
            "None — lifecycle rules can be removed at any time. The Terraform resource declares the bucket's "
            "whole lifecycle configuration: applying it replaces the bucket's other rules");

  // The guard needs a 12-digit account id to compare with. Without one, the script and the
  // Terraform are both withheld, and the workflow text gives the reason instead.
  Finding unknown = findings[0];
  unknown.account_id = "unknown";
  const Remediation advisory = S3StorageClassOptimization().generate_remediation(unknown);
  EXPECT_FALSE(advisory.cli_script);
  EXPECT_FALSE(advisory.terraform);
  EXPECT_NE(advisory.openops->find("not a 12-digit AWS account id"), std::string::npos);

  // A finding without a waste figure or evidence still gets a script, since its bucket name and
  // account id are usable. The amount is shown as $N/A and the size as 0, where the full finding
  // printed 1000.0.
  Finding bare = findings[0];
  bare.estimated_monthly_waste_usd = 0.0;
  bare.evidence = Json::object();
  Remediation na = S3StorageClassOptimization().generate_remediation(bare);
  EXPECT_NE(na.cli_script->find("# Est. Monthly Savings: $N/A\n"), std::string::npos);
  EXPECT_NE(na.openops->find("(0 GB)\n        No lifecycle policy. Est. savings: $N/A/mo"),
            std::string::npos);
}

TEST(S3StorageClassOptimizationRemediation, NoCommandForABucketNameTheSanitiserChanged) {
  // Built by hand, because the name contains shell syntax. No runnable text may be produced from
  // it, and the workflow text must not carry the "$(" through either.
  Finding f;
  f.resource_id = "bucket$(id)";
  f.rule_id = "AWS-S3-002";
  Remediation r = S3StorageClassOptimization().generate_remediation(f);
  EXPECT_FALSE(r.cli_script);
  EXPECT_FALSE(r.terraform);
  EXPECT_EQ(r.openops->find("$("), std::string::npos);

  // A text size could start a line of its own in the workflow's message: refused.
  f.resource_id = "bucket";
  f.evidence = {{"bucket_size_gb", "1\n  - execute:"}};
  // A missing size falls back to 0, as the test above shows, but a size of the wrong type has to
  // throw.
  EXPECT_THROW(S3StorageClassOptimization().generate_remediation(f), std::invalid_argument);
}

}  // namespace
}  // namespace drossmark::rules::overprovisioned::storage_class_fit
