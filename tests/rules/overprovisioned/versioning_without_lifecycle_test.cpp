/*
 * Runs the rule for versioned S3 buckets that lack noncurrent-version expiration against a
 * scripted fake AWS account, and checks findings, call counts, recorded failures and remediation
 * texts. A test describes its buckets as plain data, account_with turns them into API answers, and
 * run scans the account at a fixed time. Call counts matter as much as findings, because they show
 * where the rule stops looking at a bucket. Failures come either from null fields in the bucket
 * data or from overriding an answer on the fake before the scan.
 */
#include "drossmark/rules/overprovisioned/versioning_without_lifecycle.hpp"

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

namespace drossmark::rules::overprovisioned::versioning_without_lifecycle {
namespace {
using core::schemas::Confidence;
using core::schemas::OwnershipSignal;
using drossmark::testing::fake_account;
using drossmark::testing::FakeAws;
using drossmark::testing::finding_for;
using drossmark::testing::scan_time;

// Sizes in evidence are bytes divided by this power of two, so 150 * GIB is reported as exactly
// 150.0. A decimal gigabyte here would shift the threshold and waste expectations.
constexpr double GIB = 1073741824.0;

struct Bucket {
  std::string name;
  // Served as the Maximum of a single datapoint. Zero yields no datapoint at all, which is how a
  // bucket without a size metric is modelled.
  double size_bytes = 0;
  Json versioning = {{"Status", "Enabled"}};  // GetBucketVersioning answer; null: the call fails
  Json lifecycle = nullptr;  // GetBucketLifecycleConfiguration answer; null: no configuration
  // Error code thrown while lifecycle is null. The default means that no configuration exists;
  // another code, such as AccessDenied, turns the same null into a failed read.
  std::string lifecycle_error = "NoSuchLifecycleConfiguration";
  // Left empty, the bucket does not appear in the tag listing at all, rather than appearing with
  // an empty tag list.
  Json tags = Json::array();
};

// The handlers capture their own copies of the bucket list, so the returned fake stays valid after
// the caller's vector is gone. Changing a Bucket after this call therefore has no effect on the
// answers.
std::shared_ptr<FakeAws> account_with(const std::vector<Bucket>& buckets) {
  auto aws = fake_account();
  Json list = Json::array();
  for (const auto& b : buckets) list.push_back({{"Name", b.name}});
  aws->on("s3", "ListBuckets", {{"Buckets", list}});
  // Returns a copy of the bucket, or throws NoSuchBucket, so a request that names the wrong bucket
  // surfaces as a service error instead of a silent empty answer.
  auto find = [buckets](const std::string& name) {
    for (const auto& b : buckets)
      if (b.name == name) return b;
    throw aws::ServiceError("NoSuchBucket", "no");
  };
  // An answer without a LocationConstraint is how S3 denotes us-east-1, the region that run scans.
  aws->on("s3", "GetBucketLocation", Json::object());
  // Every bucket is in us-east-1: its listing holds the tagged ones.
  aws->handle("resourcegroupstaggingapi", "GetResources", [buckets](const Json&, const std::string& region) {
    Json list = Json::array();
    for (const auto& b : buckets)
      if (!b.tags.empty() && region == "us-east-1")
        list.push_back({{"ResourceARN", "arn:aws:s3:::" + b.name}, {"Tags", b.tags}});
    return Json{{"ResourceTagMappingList", list}};
  });
  aws->handle("s3", "GetBucketVersioning", [find](const Json& p, const std::string&) {
    Bucket b = find(p.at("Bucket"));
    if (b.versioning.is_null()) throw aws::ServiceError("AccessDenied", "no", 403);
    return b.versioning;
  });
  aws->handle("s3", "GetBucketLifecycleConfiguration", [find](const Json& p, const std::string&) {
    Bucket b = find(p.at("Bucket"));
    // Both kinds of failure carry status 404, so the error code is the only thing that lets the
    // rule tell an absent configuration from an unreadable one.
    if (b.lifecycle.is_null()) throw aws::ServiceError(b.lifecycle_error, "no", 404);
    return b.lifecycle;
  });
  aws->handle("cloudwatch", "GetMetricStatistics", [find](const Json& p, const std::string&) {
    // The bucket is looked up by the first dimension's value, so the request must put the bucket
    // name dimension first; any other order ends in NoSuchBucket.
    Bucket b = find(p.at("Dimensions").at(0).at("Value"));
    Json points = Json::array();
    // Average is deliberately far from Maximum: a rule that read Average would see one byte and
    // fall below the size threshold.
    if (b.size_bytes > 0)
      points.push_back(
          {{"Timestamp", "2025-01-30T00:00:00+00:00"}, {"Average", 1.0}, {"Maximum", b.size_bytes}});
    return Json{{"Datapoints", points}};
  });
  return aws;
}

// Scans one region as one tenant. Options are taken by value and their scan time is overwritten,
// so a scan time set by a caller is ignored; checkers and estimators passed by pointer must
// outlive the call.
std::vector<Finding> run(const std::shared_ptr<FakeAws>& aws, ScanOptions options = {}) {
  options.scan_time = scan_time();
  return VersioningWithoutLifecycle().scan(*aws->session(), "us-east-1", "tenant-1", std::move(options));
}

// Wraps an array of lifecycle rules in the shape of the API answer. Malformed text makes the parse
// throw, so a typo in a case fails loudly.
Json rules(const std::string& rules_json) {
  return Json::parse("{\"Rules\": " + rules_json + "}");
}

TEST(VersioningWithoutLifecycle, VersioningAndNoncurrentLifecycle) {
  struct Case {
    std::string name;
    Bucket bucket;
    bool reported;
    // Expected GetBucketLifecycleConfiguration calls. The suspended and never-versioned cases
    // expect 0, since the versioning answer already rules those buckets out.
    std::size_t lifecycle_reads = 1;
  };
  const double big = 150 * GIB;
  // Every case is well above the size threshold, so only versioning and lifecycle decide the
  // result. A disabled rule, an empty expiration object, or rules covering only current versions
  // and multipart uploads count as no protection, whereas a noncurrent transition alone is enough
  // to keep the bucket unreported.
  const Case cases[] = {
      {"no lifecycle configuration", {"b", big}, true},
      {"suspended", {"b", big, {{"Status", "Suspended"}}}, false, 0},
      {"never versioned", {"b", big, Json::object()}, false, 0},

      {"enabled noncurrent expiration",
       {"b",
        big,
        {{"Status", "Enabled"}},
        rules(R"([{"Status": "Enabled", "NoncurrentVersionExpiration": {"NoncurrentDays": 30}}])")},
       false},
      {"disabled noncurrent expiration",
       {"b",
        big,
        {{"Status", "Enabled"}},
        rules(R"([{"Status": "Disabled", "NoncurrentVersionExpiration": {"NoncurrentDays": 30}}])")},
       true},
      {"enabled noncurrent transitions",
       {"b",
        big,
        {{"Status", "Enabled"}},
        rules(
            R"([{"Status": "Enabled", "NoncurrentVersionTransitions": [{"NoncurrentDays": 30, "StorageClass": "GLACIER"}]}])")},
       false},
      {"an empty noncurrent expiration",
       {"b",
        big,
        {{"Status", "Enabled"}},
        rules(R"([{"Status": "Enabled", "NoncurrentVersionExpiration": {}}])")},
       true},
      {"current-version expiry and multipart aborts only",
       {"b",
        big,
        {{"Status", "Enabled"}},
        rules(
            R"([{"Status": "Enabled", "Expiration": {"Days": 30}, "AbortIncompleteMultipartUpload": {"DaysAfterInitiation": 7}}])")},
       true},
  };
  // Each case gets a fresh account, so the call counts start at zero and belong to that bucket
  // alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = account_with({c.bucket});
    EXPECT_EQ(run(aws).size(), c.reported ? 1u : 0u);
    EXPECT_EQ(aws->calls("s3", "GetBucketLifecycleConfiguration").size(), c.lifecycle_reads);
    // The size is read only for versioned buckets without noncurrent expiration.
    EXPECT_EQ(aws->calls("cloudwatch", "GetMetricStatistics").size(), c.reported ? 1u : 0u);
  }
}

TEST(VersioningWithoutLifecycle, SizeThresholdSignalAndWaste) {
  struct Case {
    double bytes;
    bool reported;
    double size_gb = 0, waste = 0;
    Confidence confidence = Confidence::LOW;
  };
  // The waste follows from size, the $0.023 price and the 20 percent overhead: 150 * 0.023 * 0.20
  // = 0.69. At 10 GB the product 0.046 and at 11 GB the product 0.0506 both round to 0.05, so
  // those two rows differ only in size and confidence. One byte under 10 GB is enough to go
  // unreported.
  const Case cases[] = {
      {10 * GIB - 1, false},
      {10 * GIB, true, 10.0, 0.05, Confidence::LOW},  // reported, but the band needs more than 10 GB
      {11 * GIB, true, 11.0, 0.05, Confidence::MEDIUM},
      {150 * GIB, true, 150.0, 0.69, Confidence::HIGH},
      {0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto findings = run(account_with({{"b", c.bytes}}));
    // The assertion stops the test on a wrong count, which keeps the findings[0] accesses below
    // from reading an empty vector.
    ASSERT_EQ(findings.size(), c.reported ? 1u : 0u);
    if (!c.reported) continue;
    EXPECT_EQ(findings[0].evidence["bucket_size_gb"], c.size_gb);
    EXPECT_EQ(findings[0].estimated_monthly_waste_usd, c.waste);
    EXPECT_EQ(findings[0].confidence, c.confidence);
  }
}

TEST(VersioningWithoutLifecycle, FindingFields) {
  // Must stay alive through the scan, because the options hold only its address.
  const pricing::cost_estimator::CostEstimator estimator(10.0);
  auto findings = run(account_with({{"versioned", 150 * GIB}}), {.cost_estimator = &estimator});
  ASSERT_EQ(findings.size(), 1u);
  const Finding& f = findings[0];
  EXPECT_EQ(f.account_id, drossmark::testing::TEST_ACCOUNT);
  // The proposal deletes noncurrent versions for good: never a LOW-reach quick win.
  EXPECT_EQ(f.impact_reach, BlastRadiusLevel::MEDIUM);
  // The reach is the same with empty evidence, so it does not depend on what the scan collected.
  EXPECT_EQ(VersioningWithoutLifecycle().assess_impact_reach(*fake_account()->session(), Json::object(), "us-east-1"),
            BlastRadiusLevel::MEDIUM);
  EXPECT_EQ(f.adjusted_monthly_waste_usd, estimator.apply_discount(0.69));
  // The evidence is compared as a whole object, so adding, dropping or renaming a key in the rule
  // fails here and has to be mirrored.
  EXPECT_EQ(f.evidence, Json::parse(R"({"bucket_name": "versioned", "bucket_size_gb": 150.0,
      "versioning_status": "Enabled", "has_noncurrent_expiration": false, "estimated_noncurrent_overhead_pct": 20,
      "impact_reach_reason": "Adding noncurrent version expiration does not affect current objects, but noncurrent versions older than 30 days are permanently deleted and cannot be recovered",
      "cost_estimate_quality": "rough", "lookback_days": 3, "price_source": "fallback",
      "price_note": "No pricing-snapshot price for s3_storage STANDARD in us-east-1: priced at the built-in us-east-1 price of $0.023/GB-month"})"));
  // Without an estimator in the options the discounted figure stays unset instead of repeating the
  // undiscounted one.
  EXPECT_FALSE(run(account_with({{"versioned", 150 * GIB}}))[0].adjusted_monthly_waste_usd);
}

TEST(VersioningWithoutLifecycle, ExemptAndParkedBucketsCostNoFurtherCall) {
  const exemptions::label_waiver::ExemptionChecker checker;
  auto tag = [](const std::string& k, const std::string& v) {
    return Json::array({{{"Key", k}, {"Value", v}}});
  };
  Bucket exempt{"exempt", 150 * GIB};
  exempt.tags = tag("drossmark:exempt", "2026-01-01");
  Bucket parked{"parked", 150 * GIB};
  // Padding and mixed case are intentional: the bucket must still be recognised as parked, so the
  // tag value has to be matched regardless of both.
  parked.tags = tag("backup", " Yes ");
  Bucket owned{"owned", 150 * GIB};
  owned.tags = tag("CreatedBy", "ci");
  auto aws = account_with({exempt, parked, owned});
  auto findings = run(aws, {.exemption_checker = &checker});
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].ownership_signal, OwnershipSignal::OWNED);
  // Only the owned bucket gets this far. A count of 3 would mean that tags were consulted after
  // the per-bucket reads had begun.
  EXPECT_EQ(aws->calls("s3", "GetBucketVersioning").size(), 1u);
}

// Every look-up the rule absorbs is recorded with the rule run, and what it left unjudged is not reported.
TEST(VersioningWithoutLifecycle, AbsorbedFailuresAreRecordedAndNothingUnjudgedIsReported) {
  const exemptions::label_waiver::ExemptionChecker checker;
  const double big = 150 * GIB;
  // Used by the tags-denied case: the bucket carries an exemption that the rule cannot see, so
  // reporting it would be wrong.
  Bucket exempt{"b", big};
  exempt.tags = Json::array({{{"Key", "drossmark:exempt"}, {"Value", "2026-01-01"}}});
  struct Case {
    std::string name;
    Bucket bucket;
    // Applied to the fake after account_with has registered its answers. It is a no-op where the
    // bucket's own null field already causes the failure.
    std::function<void(FakeAws&)> fail;
    std::string operation, code;
    // Number of buckets left undecided. It is empty when the listing itself is denied, as the rule
    // then cannot know how many there are; otherwise it is 1, the account's single bucket.
    std::optional<long long> unjudged;
  };
  const Case cases[] = {
      {"bucket listing denied", {"b", big}, [](FakeAws& a) { a.fail("s3", "ListBuckets", "AccessDenied", "no", 403); },
       "s3:ListBuckets", "AccessDenied", std::nullopt},
      {"location denied", {"b", big}, [](FakeAws& a) { a.fail("s3", "GetBucketLocation", "AccessDenied", "no", 403); },
       "s3:GetBucketLocation", "AccessDenied", 1},
      // An exempt bucket whose tags cannot be read must not be reported.
      {"tags denied", exempt,
       [](FakeAws& a) { a.fail("resourcegroupstaggingapi", "GetResources", "AccessDenied", "no", 403); },
       "tag:GetResources", "AccessDenied", 1},
      {"versioning unreadable", {"b", big, nullptr}, [](FakeAws&) {}, "s3:GetBucketVersioning", "AccessDenied", 1},
      {"lifecycle unreadable", {"b", big, {{"Status", "Enabled"}}, nullptr, "AccessDenied"}, [](FakeAws&) {},
       "s3:GetBucketLifecycleConfiguration", "AccessDenied", 1},
      {"size unreadable", {"b", big},
       [](FakeAws& a) { a.fail("cloudwatch", "GetMetricStatistics", "Throttling", "slow", 400); },
       "cloudwatch:GetMetricStatistics AWS/S3/BucketSizeBytes", "Throttling", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = account_with({c.bucket});
    c.fail(*aws);
    auto run = drossmark::testing::scan_recording_lookups(VersioningWithoutLifecycle(), *aws->session(), "us-east-1",
                                                           {.exemption_checker = &checker});
    EXPECT_TRUE(run.findings.empty());
    // Exactly one record also proves that a missing lifecycle configuration is not counted as a
    // failure: the size-unreadable case meets NoSuchLifecycleConfiguration first, yet only the
    // CloudWatch error is recorded.
    ASSERT_EQ(run.lookups.size(), 1u);
    EXPECT_EQ(run.lookups[0].rule_id, "AWS-S3-004");
    EXPECT_EQ(run.lookups[0].operation, c.operation);
    EXPECT_EQ(run.lookups[0].error_code, c.code);
    EXPECT_EQ(run.lookups[0].unjudged, c.unjudged);
  }
}

TEST(VersioningWithoutLifecycle, AListingFailureIsOneWarning) {
  // Has to exist before the scan so that the warning is captured.
  log::Capture logs;
  auto aws = fake_account();
  aws->fail("s3", "ListBuckets", "AccessDenied", "no", 403);
  EXPECT_TRUE(run(aws).empty());
  EXPECT_TRUE(logs.contains("Failed to list S3 buckets"));
  EXPECT_TRUE(aws->calls("s3", "GetBucketLocation").empty());
}

TEST(VersioningWithoutLifecycleRemediation, ExactTexts) {
  // The dot and hyphen in the name are there for the Terraform label, which must become my_logs_1
  // while the bucket attribute and shell variable keep my.logs-1.
  auto findings = run(account_with({{"my.logs-1", 150 * GIB}}));
  Remediation r = VersioningWithoutLifecycle().generate_remediation(findings.at(0));
  const std::string& script = *r.cli_script;
  // Compares the script's head up to the marker comment. If the marker disappears, find returns
  // npos, substr yields the whole script and the comparison fails.
  EXPECT_EQ(script.substr(0, script.find("# Check for existing")), R"(#!/bin/bash
# DrossMark Remediation — AWS-S3-004
# Bucket: my.logs-1
# Est. Monthly Savings: $0.69
#
# Adds a NoncurrentVersionExpiration lifecycle rule (30 days).
set -euo pipefail
)" + *kit::account_guard(drossmark::testing::TEST_ACCOUNT, "us-east-1") + R"(

BUCKET=my.logs-1
REGION=us-east-1
BUCKET_OWNER=111122223333

)");
  EXPECT_NE(script.find(R"(      "ID": "drossmark-noncurrent-expiration",
      "Status": "Enabled",
      "Filter": {"Prefix": ""},
      "NoncurrentVersionExpiration": {
        "NoncurrentDays": 30
      }
)"),
            std::string::npos);
  EXPECT_NE(script.find("if r.get(\"ID\") != \"drossmark-noncurrent-expiration\""), std::string::npos);
  EXPECT_NE(script.find("echo \"Lifecycle rule applied to $BUCKET\"\n"), std::string::npos);
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(script), "");
  EXPECT_EQ(drossmark::testing::shellcheck_findings(script), "");
  // The stub reports another account than the finding's, so the guard must end the script with
  // status 1 before any s3api call is made.
  const auto elsewhere =
      drossmark::testing::run_with_stub_aws(script, {{"sts get-caller-identity", {{"999999999999\n", 0}}}});
  EXPECT_EQ(elsewhere.status, 1);
  EXPECT_TRUE(elsewhere.calls_starting("s3api").empty());
  EXPECT_EQ(*r.terraform, R"(# DrossMark Remediation — AWS-S3-004
# Bucket: my.logs-1
# WARNING: this resource declares the bucket's whole lifecycle configuration. Applying it
# replaces every lifecycle rule the bucket has now: copy those rules into it first.

resource "aws_s3_bucket_lifecycle_configuration" "drossmark_noncurrent_my_logs_1" {
  bucket = "my.logs-1"

  rule {
    id     = "drossmark-noncurrent-expiration"
    status = "Enabled"

    noncurrent_version_expiration {
      noncurrent_days = 30
    }
  }
}
)");
  EXPECT_EQ(*r.openops, R"(name: noncurrent-expiry-my.logs-1
trigger: manual
steps:
  - notify:
      channel: slack
      message: |
        S3 bucket my.logs-1 (150.0 GB) has versioning
        enabled without noncurrent version expiration.
        Est. savings: $0.69/mo
  - approve:
      timeout: 48h
      approvers: [data-team]
  - execute:
      action: apply noncurrent-version-expiration lifecycle rule
)");
  EXPECT_EQ(r.risk_summary, "Noncurrent object versions older than 30 days will be permanently deleted");
  // Deleted versions do not come back: the proposal is not reversible.
  EXPECT_FALSE(r.reversible);
  EXPECT_EQ(r.rollback_steps,
            (std::vector<std::string>{"Remove the noncurrent-version-expiration lifecycle rule",
                                      "Note: removing the rule stops further expiry but does NOT recover deleted "
                                      "versions"}));

  // With neither a waste figure nor evidence, the text must still be produced: the size falls back
  // to 0 and the savings to N/A, with the dollar sign kept in front.
  Finding bare = findings[0];
  bare.estimated_monthly_waste_usd = std::nullopt;
  bare.evidence = Json::object();
  Remediation na = VersioningWithoutLifecycle().generate_remediation(bare);
  EXPECT_NE(na.openops->find("(0 GB) has versioning"), std::string::npos);
  EXPECT_NE(na.openops->find("Est. savings: $N/A/mo"), std::string::npos);
}

}  // namespace
}  // namespace drossmark::rules::overprovisioned::versioning_without_lifecycle
