/*
 * Tests the rule that reports empty S3 buckets nobody seems to look after, and the removal it
 * proposes for them. A test describes buckets as plain records, account_with turns them into a
 * scripted fake account, and the rule scans that account. The tests then compare the findings, the
 * failed look-ups and the calls the fake recorded, so both the verdict and its cost in requests
 * are pinned. The later tests feed a finding to generate_remediation and check that deletion
 * commands appear only while nothing is known to use the bucket, or might use it.
 */
#include "drossmark/rules/orphaned/orphan_bucket.hpp"

#include <gtest/gtest.h>

#include <set>

#include <algorithm>
#include <functional>

#include "drossmark/core/shared_reads.hpp"
#include "drossmark/references/source_table.hpp"
#include "drossmark/remediation/sanitize.hpp"
#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/util/log.hpp"
#include "support/script_runs.hpp"
#include "rules/rule_test_support.hpp"
#include "rules/dependents_support.hpp"
#include "support/bash_check.hpp"

namespace drossmark::rules::orphaned::orphan_bucket {
namespace {
using core::schemas::Confidence;
using core::schemas::OwnershipSignal;
using drossmark::testing::fake_account;
using drossmark::testing::FakeAws;
using drossmark::testing::scan_time;

// One bucket as the fake account holds it. An error code in a look-up field makes that call fail.
struct Bucket {
  // Tests fill this record with designated initialisers, which C++ requires in declaration order,
  // so moving a field breaks the tests that name it together with a neighbour. Fields left out
  // keep defaults that describe a reportable bucket: old, empty, untagged and without a lifecycle.
  std::string name;
  // Age in days before the scan time; fractions are allowed and a negative value puts the creation
  // after the scan. The default of 90 lies beyond the 61 days that the age test expects to be
  // rated HIGH.
  double age_days = 90;
  // Null and "absent" differ on purpose: null sends the LocationConstraint key with a null value,
  // while "absent" leaves the key out of the answer. The rule has to place both in us-east-1.
  Json location = nullptr;  // LocationConstraint; absent when the string "absent"
  // A negative count makes the object listing answer without a KeyCount; a positive one is cut to
  // 1 there, so 1 and 3 look the same to the rule.
  long long objects = 0;
  std::string location_error, objects_error;
  // The default is the error code S3 gives for a bucket without a lifecycle, so here an error is
  // the normal case. Another code, such as AccessDenied, means the lifecycle is unknown, and the
  // bucket is then not reported.
  std::string lifecycle = "NoSuchLifecycleConfiguration";  // "" : has one; else the error code
  Json tags = nullptr;  // Key/Value list; null: untagged; a string: the tag listing fails with that code
  Json notifications = Json::object();
  std::string notifications_error;
  // These act as switches: a value other than zero adds exactly one version or one delete marker
  // to the listing, however large it is.
  int noncurrent_versions = 0, delete_markers = 0;
  std::string versions_error;
  std::string versioning;  // GetBucketVersioning's Status ("" : never enabled)
};

// The status is 403 whatever the code. A missing lifecycle is thrown through here too and still
// has to be read as "none", so the rule must go by the code and not by the status.
aws::ServiceError error(const std::string& code) {
  return aws::ServiceError(code, "no", 403, "");
}

// Builds the fake account in two forms from the same records: a bucket listing that keeps the
// order given, and a map by name that answers the calls about a single bucket. Tests compare
// findings in the order they listed the buckets, so the listing must not be sorted. Names should
// be unique: a repeated name would be listed twice but answered with its last record.
std::shared_ptr<FakeAws> account_with(const std::vector<Bucket>& buckets) {
  auto aws = fake_account();
  // Gives the account its starting answers for places that could use a bucket. Tests that need a
  // different answer script it on the returned account afterwards.
  drossmark::testing::script_no_bucket_users(*aws);
  std::map<std::string, Bucket> by_name;
  Json listing = Json::array();
  for (const auto& b : buckets) {
    by_name[b.name] = b;
    // The creation date is counted back from the fixed scan time, never from the clock, so ages
    // come out the same on each run. An age of -2 becomes a date two days after the scan.
    listing.push_back({{"Name", b.name}, {"CreationDate", scan_time().plus_days(-b.age_days).isoformat()}});
  }
  aws->on("s3", "ListBuckets", {{"Buckets", listing}, {"Owner", {{"ID", "abc"}}}});
  // The map is captured by value, and each handler copies this lambda, because the handlers run
  // long after this function has returned. A request for a bucket that is not in the account makes
  // at() throw, so a call with a wrong name does not pass unnoticed.
  auto bucket = [by_name](const Json& params) { return by_name.at(params.at("Bucket").get<std::string>()); };
  aws->handle("s3", "GetBucketLocation", [bucket](const Json& p, const std::string&) {
    Bucket b = bucket(p);
    if (!b.location_error.empty()) throw error(b.location_error);
    if (b.location == "absent") return Json::object();
    // A null location is sent as an explicit null, the way S3 answers for us-east-1; an empty
    // string or the old "EU" value goes out unchanged, leaving the rule to interpret it.
    return Json{{"LocationConstraint", b.location}};
  });
  aws->handle("s3", "ListObjectsV2", [bucket](const Json& p, const std::string&) {
    Bucket b = bucket(p);
    if (!b.objects_error.empty()) throw error(b.objects_error);
    if (b.objects < 0) return Json{{"Name", b.name}};  // no KeyCount
    // The rule asks for one key, so the answer never counts above 1: a bucket with 3 objects
    // answers KeyCount 1 and an empty one answers 0.
    return Json{{"Name", b.name}, {"KeyCount", std::min(b.objects, 1LL)}};
  });
  aws->handle("s3", "GetBucketLifecycleConfiguration", [bucket](const Json& p, const std::string&) {
    Bucket b = bucket(p);
    if (!b.lifecycle.empty()) throw error(b.lifecycle);
    // The one rule is disabled, yet the bucket counts as having a lifecycle: "disabled-lifecycle"
    // is left out of the findings, since somebody did configure it.
    return Json{{"Rules", {{{"ID", "off"}, {"Status", "Disabled"}}}}};
  });
  // Each region's tagged buckets from one listing (a bucket's tags an error code: the listing fails).
  aws->handle("resourcegroupstaggingapi", "GetResources", [by_name](const Json&, const std::string& region) {
    Json list = Json::array();
    for (const auto& [name, b] : by_name) {
      // This check stands before the region filter, so one bucket with an error code for tags
      // makes the listing fail in whichever region is asked, and for all buckets of the account at
      // once.
      if (b.tags.is_string()) throw error(b.tags.get<std::string>());
      // "absent" is a marker of this test and no real constraint, so it is turned into null before
      // the region is worked out.
      const Json constraint = b.location == "absent" ? Json() : b.location;
      // Untagged buckets are left out of the answer altogether. The rule therefore has to take a
      // bucket that is not listed as having no tags, and only a failed listing as tags unknown.
      if (b.tags.is_null() || drossmark::testing::constraint_region(constraint) != region) continue;
      list.push_back({{"ResourceARN", "arn:aws:s3:::" + name}, {"Tags", b.tags}});
    }
    return Json{{"ResourceTagMappingList", list}};
  });
  aws->handle("s3", "GetBucketNotificationConfiguration", [bucket](const Json& p, const std::string&) {
    Bucket b = bucket(p);
    if (!b.notifications_error.empty()) throw error(b.notifications_error);
    return b.notifications;
  });
  aws->handle("s3", "ListObjectVersions", [bucket](const Json& p, const std::string&) {
    Bucket b = bucket(p);
    if (!b.versions_error.empty()) throw error(b.versions_error);
    Json out = {{"Name", b.name}};
    // A version that is not the latest, with no current object beside it, is what remains after an
    // object in a versioned bucket is overwritten or deleted and its marker removed. ListObjectsV2
    // shows nothing in that state, so only this call reveals it.
    if (b.noncurrent_versions) out["Versions"] = {{{"Key", "k"}, {"VersionId", "v1"}, {"IsLatest", false}}};
    // The marker is the latest version of its key, so the object seems gone to an ordinary listing
    // while the bucket still cannot be deleted.
    if (b.delete_markers) out["DeleteMarkers"] = {{{"Key", "k"}, {"VersionId", "v2"}, {"IsLatest", true}}};
    return out;
  });
  aws->handle("s3", "GetBucketVersioning", [bucket](const Json& p, const std::string&) {
    Bucket b = bucket(p);
    // S3 leaves Status out for a bucket whose versioning was never turned on, which is not the
    // same as "Suspended". The replication cases further down depend on that difference.
    return b.versioning.empty() ? Json::object() : Json{{"Status", b.versioning}};
  });
  return aws;
}

// Scans at the fixed time, replacing whatever scan_time the caller put in the options, and returns
// the findings alone. Tests that also need the failed look-ups call scan_recording_lookups
// instead.
std::vector<Finding> run(const std::shared_ptr<FakeAws>& aws, ScanOptions options = {},
                         const std::string& region = "us-east-1") {
  options.scan_time = scan_time();
  return OrphanedS3Bucket().scan(*aws->session(), region, "tenant-1", std::move(options));
}

// Keeps the order of the findings, so comparing the result with a list checks their order as well
// as their membership.
std::vector<std::string> names(const std::vector<Finding>& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) out.push_back(f.resource_id);
  return out;
}

// Walks fifteen buckets through the checks in one scan. Each bucket differs from the reportable
// default in one respect, so a wrong verdict points at a single check, and the call counts further
// down show where each bucket dropped out.
TEST(OrphanedS3Bucket, WhichBucketsAreReported) {
  // Has to exist before the scan starts, since the messages checked below are written during it.
  log::Capture logs;
  auto aws = account_with({
      {.name = "empty"},
      {.name = "null-location", .location = nullptr},
      {.name = "absent-location", .location = "absent"},
      {.name = "empty-location", .location = ""},
      {.name = "in-ireland", .location = "eu-west-1"},
      {.name = "legacy-eu", .location = "EU"},
      {.name = "one-object", .objects = 1},
      {.name = "no-key-count", .objects = -1},
      {.name = "unlocatable", .location_error = "AccessDenied"},
      {.name = "unlistable", .objects_error = "AccessDenied"},
      {.name = "disabled-lifecycle", .lifecycle = ""},
      // A lifecycle that cannot be read may exist: no evidence of neglect.
      {.name = "lifecycle-refused", .lifecycle = "AccessDenied"},
      // A versioned bucket whose current objects are gone still stores (and bills) its versions.
      {.name = "noncurrent-only", .noncurrent_versions = 1},
      {.name = "delete-marker-only", .delete_markers = 1},
      {.name = "versions-refused", .versions_error = "AccessDenied"},
  });
  auto result = drossmark::testing::scan_recording_lookups(OrphanedS3Bucket(), *aws->session(), "us-east-1");
  const auto& findings = result.findings;
  // Five remain. The first four are ways of saying us-east-1 (default, null, no key, empty
  // string), and the last shows that an answer without KeyCount is taken as empty.
  EXPECT_EQ(names(findings), (std::vector<std::string>{"empty", "null-location", "absent-location",
                                                       "empty-location", "no-key-count"}));
  EXPECT_TRUE(logs.contains("Cannot get location for unlocatable, skipping"));
  EXPECT_TRUE(logs.contains("Cannot list objects in unlistable, skipping"));
  EXPECT_TRUE(logs.contains("Lifecycle check error for lifecycle-refused"));
  // Each failed look-up left its bucket unjudged, and is recorded.
  std::vector<std::string> failed;
  // The expected order below follows the order of the buckets in the account and not that of the
  // checks: by the call counts, versions are listed before lifecycles are read, yet the lifecycle
  // failure stands first because its bucket does.
  for (const auto& l : result.lookups) {
    failed.push_back(l.operation);
    // One bucket per failure: a refused call about one bucket must not cast doubt on the others.
    EXPECT_EQ(l.unjudged, 1);
  }
  EXPECT_EQ(failed,
            (std::vector<std::string>{"s3:GetBucketLocation", "s3:ListObjectsV2",
                                      "s3:GetBucketLifecycleConfiguration", "s3:ListObjectVersions"}));

  // Each check narrows the next: one location per bucket, then listings, lifecycles, tags, notifications.
  EXPECT_EQ(aws->calls("s3", "GetBucketLocation").size(), 15u);
  // One key is enough to tell (the buckets are read side by side, in any order).
  const auto asked_one_key = [&](const std::string& operation) {
    // Parameters are compared as a whole object, so this counts only calls with exactly this
    // bucket and MaxKeys 1; one more parameter would bring the count to 0. It searches all calls
    // because their order is not fixed.
    const auto calls = aws->calls("s3", operation);
    return std::count_if(calls.begin(), calls.end(), [](const auto& call) {
      return call.params == Json::parse(R"({"Bucket": "empty", "MaxKeys": 1})");
    });
  };
  // Of 15 buckets, in-ireland and legacy-eu belong to another region and unlocatable has no known
  // one, which leaves 12 to list.
  EXPECT_EQ(aws->calls("s3", "ListObjectsV2").size(), 12u);
  EXPECT_EQ(asked_one_key("ListObjectsV2"), 1);
  // Of those 12, one-object is in use and unlistable is unknown, so 10 go on to the version
  // listing.
  EXPECT_EQ(aws->calls("s3", "ListObjectVersions").size(), 10u);
  EXPECT_EQ(asked_one_key("ListObjectVersions"), 1);
  // Of those 10, noncurrent-only, delete-marker-only and versions-refused stop here, leaving 7
  // lifecycle reads. Two of these, disabled-lifecycle and lifecycle-refused, then drop out, which
  // gives the 5 findings and the 5 reads of notifications, policy and versioning below.
  EXPECT_EQ(aws->calls("s3", "GetBucketLifecycleConfiguration").size(), 7u);
  EXPECT_EQ(aws->calls("resourcegroupstaggingapi", "GetResources").size(), 1u);  // one for the region
  EXPECT_EQ(aws->calls("s3", "GetBucketNotificationConfiguration").size(), 5u);
  // What names buckets is read once for the region (the reference map), the bucket's own configuration
  // once per candidate.
  EXPECT_EQ(aws->calls("cloudtrail", "DescribeTrails").size(), 1u);
  EXPECT_EQ(aws->calls("s3", "GetBucketPolicy").size(), 5u);
  EXPECT_EQ(aws->calls("s3", "GetBucketVersioning").size(), 5u);

  // The scan's own S3 scan store, new and empty, is its output: never reported, never looked into.
  auto with_store = account_with({{.name = "scan-history"}, {.name = "empty"}});
  EXPECT_EQ(names(run(with_store, {.scan_store_bucket = "scan-history"})), std::vector<std::string>{"empty"});
  // Only the account-wide reads of every bucket's configuration (the reference map's, and every bucket's
  // replication) see it.
  std::set<std::string> account_wide = {"GetBucketReplication"};
  // Collects the S3 operations from the source table in use instead of listing them here, so a new
  // S3 entry in the table is allowed for without touching this test.
  for (const auto& source : references::source_table()->sources)
    if (source.service == "s3") account_wide.insert(source.operation);
  for (const auto& call : with_store->calls()) {
    if (!account_wide.count(call.operation)) {
      // Calls without a Bucket parameter, such as ListBuckets, fall back to an empty name and
      // pass; only a call made for the store bucket itself fails the check.
      EXPECT_NE(call.params.value("Bucket", ""), "scan-history");
    }
  }

  // The Irish bucket belongs to the eu-west-1 scan alone.
  EXPECT_EQ(names(run(account_with({{.name = "in-ireland", .location = "eu-west-1"}, {.name = "empty"}}), {},
                      "eu-west-1")),
            std::vector<std::string>{"in-ireland"});
}

// Checks the rounding of the age and the confidence drawn from it: 61 days is HIGH, 45.125 and 31
// are MEDIUM, 10 and less are LOW. The exact limits between these values are not pinned here.
TEST(OrphanedS3Bucket, AgeSignalsAndDocumentedBands) {
  struct Case {
    double age_days;
    Json tags;
    // The age as the evidence shows it, with one decimal: 45.125 days becomes 45.1.
    double days_since_creation;
    Confidence confidence;
  };
  const Case cases[] = {
      {61, nullptr, 61.0, Confidence::HIGH},
      {45.125, nullptr, 45.1, Confidence::MEDIUM},  // 45 days and 3 hours
      {31, nullptr, 31.0, Confidence::MEDIUM},
      {10, nullptr, 10.0, Confidence::LOW},
      {-2, nullptr, -2.0, Confidence::LOW},  // created after the scan time: not clamped
  };
  for (const auto& c : cases) {
    // Names the age in a failure message, since all cases share the bucket name "b".
    SCOPED_TRACE(c.age_days);
    auto findings = run(account_with({{.name = "b", .age_days = c.age_days, .tags = c.tags}}));
    // Stops this test if the count is wrong, because the next lines index the first finding.
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].evidence["days_since_creation"], c.days_since_creation);
    EXPECT_EQ(findings[0].confidence, c.confidence);
  }
}

// Covers three separate uses of tags: a few keys show an owner, an exemption tag with a date holds
// a bucket back until that date, and a parking tag holds it back outright. The last two need the
// tags to have been read, so a refused tag listing stops the reporting.
TEST(OrphanedS3Bucket, OwnerTagsExemptionsAndParking) {
  // The options keep only a pointer to the checker, so it has to outlive each scan that is given
  // it.
  const exemptions::label_waiver::ExemptionChecker checker;
  // Builds a list of one tag in the Key/Value form in which AWS returns tags.
  auto tag = [](const std::string& k, const std::string& v) {
    return Json::array({{{"Key", k}, {"Value", v}}});
  };
  auto aws = account_with({
      {.name = "env", .tags = tag("environment", "")},
      {.name = "capital-owner", .tags = tag("OWNER", "x")},
      {.name = "project", .tags = tag("Project", "y")},
      {.name = "exempt", .tags = tag("drossmark:exempt", "2026-01-01")},
      {.name = "expired", .tags = tag("drossmark:exempt", "2025-01-01")},
      {.name = "parked", .tags = tag("do-not-delete", "TRUE")},
  });
  auto result = drossmark::testing::scan_recording_lookups(OrphanedS3Bucket(), *aws->session(), "us-east-1",
                                                           {.exemption_checker = &checker});
  const auto& findings = result.findings;
  // Two of six are held back: "exempt", dated 2026-01-01, after the scan time of 2025-01-31, and
  // "parked", whose value TRUE counts although it is in capitals. "expired" carries a date that
  // has passed, so it is reported again.
  ASSERT_EQ(names(findings), (std::vector<std::string>{"env", "capital-owner", "project", "expired"}));
  EXPECT_TRUE(result.lookups.empty());
  // The key "environment" is enough to count as owned; its value is empty here, so the value plays
  // no part.
  EXPECT_EQ(findings[0].ownership_signal, OwnershipSignal::OWNED);
  EXPECT_EQ(findings[0].evidence["is_untagged"], false);
  EXPECT_EQ(findings[1].ownership_signal, OwnershipSignal::UNOWNED);
  // is_untagged does not mean that the bucket has no tags: this one has OWNER, but in capitals the
  // key is not recognised as an owner tag. Hence UNOWNED and untagged together.
  EXPECT_EQ(findings[1].evidence["is_untagged"], true);
  EXPECT_EQ(findings[2].tags.at("Project"), "y");
  // The mark tells the reader that an exemption existed and ran out. On other findings the key is
  // absent and not false, as the next check shows.
  EXPECT_EQ(findings[3].evidence["exempt_expired"], true);
  EXPECT_FALSE(findings[0].evidence.contains("exempt_expired"));
  // Exempt and parked buckets cost no notification look-up.
  EXPECT_EQ(aws->calls("s3", "GetBucketNotificationConfiguration").size(), 4u);

  // Tags that could not be read leave the exemption unknown: no bucket is reported, and it is recorded.
  auto refused = drossmark::testing::scan_recording_lookups(
      OrphanedS3Bucket(), *account_with({{.name = "env", .tags = "AccessDenied"}})->session(), "us-east-1",
      {.exemption_checker = &checker});
  EXPECT_TRUE(refused.findings.empty());
  ASSERT_EQ(refused.lookups.size(), 1u);
  // The failure is recorded under the prefix "tag:", not under the service name
  // resourcegroupstaggingapi with which the fake account scripts the call.
  EXPECT_EQ(refused.lookups[0].operation, "tag:GetResources");
  EXPECT_EQ(refused.lookups[0].error_code, "AccessDenied");

  // Without a checker nothing is skipped and nothing is marked.
  auto unchecked = run(account_with({{.name = "exempt", .tags = tag("drossmark:exempt", "2026-01-01")},
                                     {.name = "expired", .tags = tag("drossmark:exempt", "2025-01-01")}}));
  ASSERT_EQ(unchecked.size(), 2u);
  // Index 1 is "expired", the bucket that did get the mark in the scan with a checker above.
  EXPECT_FALSE(unchecked[1].evidence.contains("exempt_expired"));
}

// Checks how the notification configuration alone moves the blast radius: a queue, topic or
// function target raises it to MEDIUM, and so does a configuration that cannot be read. An empty
// list does not, nor does a configuration that holds only EventBridge.
TEST(OrphanedS3Bucket, EventNotificationsSetTheBlastRadius) {
  struct Case {
    std::string name;
    Json notifications;
    // Error code for the notification call; when empty, the call succeeds and returns the
    // notifications of the case.
    std::string error;
    BlastRadiusLevel level;
  };
  const Case cases[] = {
      {"queue", {{"QueueConfigurations", {{{"QueueArn", "arn:q"}}}}}, "", BlastRadiusLevel::MEDIUM},
      {"lambda",
       {{"LambdaFunctionConfigurations", {{{"LambdaFunctionArn", "arn:f"}}}}},
       "",
       BlastRadiusLevel::MEDIUM},
      {"empty lists", {{"TopicConfigurations", Json::array()}}, "", BlastRadiusLevel::LOW},
      {"other targets only", {{"EventBridgeConfiguration", Json::object()}}, "", BlastRadiusLevel::LOW},
      // Unread notifications are no proof that nothing listens.
      {"refused", Json::object(), "AccessDenied", BlastRadiusLevel::MEDIUM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws =
        account_with({{.name = "b", .notifications = c.notifications, .notifications_error = c.error}});
    auto result =
        drossmark::testing::scan_recording_lookups(OrphanedS3Bucket(), *aws->session(), "us-east-1");
    const auto& findings = result.findings;
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].impact_reach, c.level);
    // The three reasons are told apart by error first and level second, because a refused read and
    // a real target share the level MEDIUM and only the text shows which one it was.
    EXPECT_EQ(
        findings[0].evidence["impact_reach_reason"],
        !c.error.empty() ? "Event notifications could not be checked (GetBucketNotificationConfiguration "
                           "failed); treat as configured"
        : c.level == BlastRadiusLevel::MEDIUM ? "Bucket has event notifications configured (SNS/SQS/Lambda)"
                                              : "No downstream dependencies detected");
    // A refused read still yields a finding, but the failure must also show among the look-ups, so
    // that the scan does not appear complete.
    EXPECT_EQ(result.lookups.size(), c.error.empty() ? 0u : 1u);
    // Asks for the level directly, with nothing but the bucket's name and outside a scan. It has
    // to agree with the level the scan put in the finding, including the case in which the call is
    // refused.
    EXPECT_EQ(OrphanedS3Bucket().assess_impact_reach(*aws->session(), {{"Name", "b"}}, "us-east-1"), c.level);
  }
}

// An empty bucket that the account writes logs into is in use: deleted, its name could be claimed by
// anyone, who would then receive the logs. A destination check that fails leaves the bucket reported at
// MEDIUM (never LOW), the check named and the failure recorded.
TEST(OrphanedS3Bucket, FindingFields) {
  // With an estimator the adjusted amount is filled in, and stays 0.0 because the bucket's own
  // cost is 0.0. The last check of this test shows that without one the amount is left unset, not
  // zero.
  const pricing::cost_estimator::CostEstimator estimator(15.0);
  auto findings = run(account_with({{.name = "b", .age_days = 30}}), {.cost_estimator = &estimator});
  ASSERT_EQ(findings.size(), 1u);
  const Finding& f = findings[0];
  EXPECT_EQ(f.account_id, drossmark::testing::TEST_ACCOUNT);
  EXPECT_EQ(f.resource_type, "s3:bucket");
  EXPECT_EQ(f.rule_id, "AWS-S3-001");
  EXPECT_EQ(f.category, core::schemas::Category::ORPHANED);
  EXPECT_EQ(f.estimated_monthly_waste_usd, 0.0);
  EXPECT_EQ(f.adjusted_monthly_waste_usd, 0.0);
  // A scan only finds; the proposal is made by a separate call to generate_remediation, which the
  // next test covers.
  EXPECT_FALSE(f.remediation);
  // Compares the whole evidence object once the dependency checks are taken out, so a key added to
  // or dropped from the evidence fails here. The create_time is 30 days before the scan time,
  // which places the scan at noon UTC on 2025-01-31.
  EXPECT_EQ(drossmark::testing::without_dependency_checks(f.evidence), Json::parse(R"({"is_empty": true, "has_lifecycle": false, "is_untagged": true,
      "days_since_creation": 30.0, "create_time": "2025-01-01T12:00:00+00:00", "lookback_days": 60,
      "impact_reach_reason": "No downstream dependencies detected", "cost_estimate_quality": "exact"})"));
  EXPECT_FALSE(run(account_with({{.name = "b"}}))[0].adjusted_monthly_waste_usd);
}

// Builds a finding by hand and compares the proposals word for word, so a change to the wording or
// to the order of the steps in the generated text has to be repeated here. It then changes one
// field at a time to show when the commands are withheld.
TEST(OrphanedS3Bucket, RemovalProposal) {
  Finding f;
  f.account_id = "111122223333";
  // The name has a dot and a dash, both valid in a bucket name but replaced in the Terraform
  // address, so the two spellings can be told apart below.
  f.resource_id = "logs.example-1";
  f.region = "eu-west-1";
  // The proposals below must still say AWS-S3-001: the rule writes its own identifier and does not
  // copy the one in the finding.
  f.rule_id = "SOMETHING-ELSE";
  const Remediation r = OrphanedS3Bucket().generate_remediation(f);
  // The script is checked for syntax and by shellcheck besides the text comparison, so an expected
  // text that was updated with a shell mistake in it still fails.
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(*r.cli_script), "");
  EXPECT_EQ(drossmark::testing::shellcheck_findings(*r.cli_script), "");
  // The order of the script matters. It confirms the account, looks for objects, then for versions
  // and delete markers, then reads the tags again, and only then asks for YES and deletes. Time
  // passes between scan and removal, so each check repeats something the scan may have seen
  // differently. A bucket without tags answers NoSuchTagSet, which counts as no tags, while
  // another error stops the script.
  EXPECT_EQ(
      *r.cli_script,
      R"SH(#!/bin/bash
# DrossMark Remediation — AWS-S3-001
# Bucket: logs.example-1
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

# Check for objects, object versions and delete markers: a versioned bucket keeps (and bills) its
# noncurrent versions after its current objects are gone, and its deletion fails on them
COUNT=$(aws s3api list-objects-v2 --bucket "logs.example-1" --region eu-west-1 --expected-bucket-owner 111122223333 --no-paginate --max-keys 1 --query 'KeyCount' --output text)
if [ "$COUNT" != "0" ]; then
  echo "Bucket logs.example-1 is no longer empty. Aborting."
  exit 1
fi
VERSIONS=$(aws s3api list-object-versions --bucket "logs.example-1" --region eu-west-1 --expected-bucket-owner 111122223333 --no-paginate --max-keys 1 --query 'length([Versions || `[]`, DeleteMarkers || `[]`][])' --output text)
if [ "$VERSIONS" != "0" ]; then
  echo "WARNING: Bucket logs.example-1 still holds object versions or delete markers."
  echo "Delete all object versions first, then re-run this script."
  exit 1
fi
# Owners keep a resource by its tags, and a tag may have been put on since the scan: stop while a
# parking tag, or an exemption tag the scan did not see, is there
if ! OWN_TAGS=$(aws s3api get-bucket-tagging --bucket logs.example-1 --region eu-west-1 --expected-bucket-owner 111122223333 --query 'TagSet[].[Key,Value]' --output text 2>&1); then
  case "$OWN_TAGS" in
    *NoSuchTagSet*) OWN_TAGS="" ;;
    *) echo "Cannot read the tags of Bucket logs.example-1: $OWN_TAGS; nothing was changed." >&2
       exit 1 ;;
  esac
fi
KEEP_TAG=$(printf '%s\n' "$OWN_TAGS" | awk -F'\t' -v exempt='drossmark:exempt' -v seen='' 'function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s } { k = tolower(trim($1)); v = tolower(trim($2)) } k ~ /^(backup|drossmark:parked|do-not-delete)$/ && v ~ /^(true|yes|1|aws|manual|preserve)$/ { print $1 "=" $2; exit } k == exempt && trim($2) != "" && $2 != seen { print $1 "=" $2; exit }')
if [ -n "$KEEP_TAG" ]; then
  echo "Bucket logs.example-1 is kept by its tag $KEEP_TAG; nothing was changed." >&2
  exit 1
fi

read -p "Delete bucket logs.example-1? Type YES: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then echo "Aborted."; exit 0; fi

aws s3api delete-bucket --bucket logs.example-1 --region eu-west-1 --expected-bucket-owner 111122223333
echo "Deleted bucket logs.example-1"
)SH");
  // The dot and the dash of logs.example-1 both become underscores, as the address may not contain
  // a dot within a name.
  EXPECT_EQ(*r.terraform,
            "# DrossMark — AWS-S3-001: logs.example-1\n"
            "removed {\n"
            "  from = aws_s3_bucket.orphaned_logs_example_1\n"
            "  lifecycle { destroy = true }\n"
            "}\n");
  // The workflow runs the same checks as the script, indented to sit inside the YAML block, but
  // without the prompt for YES: nobody is there to type it, and the approve step before it takes
  // its place.
  EXPECT_EQ(*r.openops, R"EXP(name: remediate-logs.example-1
steps:
  - notify:
      message: "Orphaned S3 bucket logs.example-1"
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
        # Check for objects, object versions and delete markers: a versioned bucket keeps (and bills) its
        # noncurrent versions after its current objects are gone, and its deletion fails on them
        COUNT=$(aws s3api list-objects-v2 --bucket "logs.example-1" --region eu-west-1 --expected-bucket-owner 111122223333 --no-paginate --max-keys 1 --query 'KeyCount' --output text)
        if [ "$COUNT" != "0" ]; then
          echo "Bucket logs.example-1 is no longer empty. Aborting."
          exit 1
        fi
        VERSIONS=$(aws s3api list-object-versions --bucket "logs.example-1" --region eu-west-1 --expected-bucket-owner 111122223333 --no-paginate --max-keys 1 --query 'length([Versions || `[]`, DeleteMarkers || `[]`][])' --output text)
        if [ "$VERSIONS" != "0" ]; then
          echo "WARNING: Bucket logs.example-1 still holds object versions or delete markers."
          echo "Delete all object versions first, then re-run this script."
          exit 1
        fi
        # Owners keep a resource by its tags, and a tag may have been put on since the scan: stop while a
        # parking tag, or an exemption tag the scan did not see, is there
        if ! OWN_TAGS=$(aws s3api get-bucket-tagging --bucket logs.example-1 --region eu-west-1 --expected-bucket-owner 111122223333 --query 'TagSet[].[Key,Value]' --output text 2>&1); then
          case "$OWN_TAGS" in
            *NoSuchTagSet*) OWN_TAGS="" ;;
            *) echo "Cannot read the tags of Bucket logs.example-1: $OWN_TAGS; nothing was changed." >&2
               exit 1 ;;
          esac
        fi
        KEEP_TAG=$(printf '%s\n' "$OWN_TAGS" | awk -F'\t' -v exempt='drossmark:exempt' -v seen='' 'function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s } { k = tolower(trim($1)); v = tolower(trim($2)) } k ~ /^(backup|drossmark:parked|do-not-delete)$/ && v ~ /^(true|yes|1|aws|manual|preserve)$/ { print $1 "=" $2; exit } k == exempt && trim($2) != "" && $2 != seen { print $1 "=" $2; exit }')
        if [ -n "$KEEP_TAG" ]; then
          echo "Bucket logs.example-1 is kept by its tag $KEEP_TAG; nothing was changed." >&2
          exit 1
        fi
        aws s3api delete-bucket --bucket logs.example-1 --region eu-west-1 --expected-bucket-owner 111122223333
)EXP");
  EXPECT_EQ(r.preconditions,
            (std::vector<std::string>{
                "Bucket is empty", "Bucket versioning is disabled, or all object versions have been deleted",
                "Bucket has no event notifications"}));
  // Anyone may take the name once it is gone: no rollback is claimed.
  EXPECT_FALSE(r.reversible);
  EXPECT_EQ(r.rollback_steps,
            std::vector<std::string>{"Not reversible by this account alone: once deleted, the bucket's name is free "
                                     "for any account to take; a new bucket under it, if still free, starts empty "
                                     "and unconfigured"});
  EXPECT_EQ(r.estimated_effort_minutes, 10);
  EXPECT_EQ(r.risk_summary, "Bucket name may be claimed by another account after deletion");

  // A name the sanitiser had to change names some other bucket: no removal command.
  f.resource_id = "logs;rm -rf ~";
  // The workflow text still exists for such a name, since it also carries the notice to people;
  // only the delete command is left out of it. The script and the Terraform block have no other
  // purpose and are dropped whole.
  const Remediation altered = OrphanedS3Bucket().generate_remediation(f);
  EXPECT_FALSE(altered.cli_script);
  EXPECT_FALSE(altered.terraform);
  EXPECT_EQ(altered.openops->find("aws s3api delete-bucket"), std::string::npos);

  // No account to check against: no command.
  f.resource_id = "logs.example-1";
  f.account_id = "";
  const Remediation unknown = OrphanedS3Bucket().generate_remediation(f);
  EXPECT_FALSE(unknown.cli_script);
  EXPECT_FALSE(unknown.terraform);
  EXPECT_EQ(unknown.openops->find("aws s3api delete-bucket"), std::string::npos);
  // A bucket name that starts with a digit still makes a valid Terraform address.
  f.account_id = "111122223333";
  f.resource_id = "1st.bucket";
  // A Terraform name may not begin with a digit; the "orphaned_" prefix supplies the leading
  // letter. The newline in the search text makes sure the address ends there.
  EXPECT_NE(OrphanedS3Bucket().generate_remediation(f).terraform->find("aws_s3_bucket.orphaned_1st_bucket\n"),
            std::string::npos);
}

// Where the account's services name buckets, as the reference map reads them: a small table of the
// destinations that matter here (a trail, load balancer access logs, a CloudFront origin, an Athena
// result location, AWS Config, flow logs) and one source of another type. Replication into a bucket is
// read beside the map (kit/bucket_lookups), every bucket's configuration once per account.
const char* const BUCKET_SOURCES = R"({"sources": [
  {"service": "cloudtrail", "operation": "DescribeTrails", "referrer": "trailList[].TrailARN",
   "fields": [{"path": "trailList[].S3BucketName", "types": ["bucket"], "kind": "name"}]},
  {"service": "elbv2", "operation": "DescribeLoadBalancerAttributes",
   "follows": {"operation": "DescribeLoadBalancers", "items": "LoadBalancers[]", "bind": {"LoadBalancerArn": "LoadBalancerArn"}},
   "referrer": "LoadBalancers[].LoadBalancerArn",
   "fields": [{"path": "Attributes[].Value", "types": ["bucket"], "kind": "name",
               "when": {"Key": ["access_logs.s3.bucket", "connection_logs.s3.bucket"]}}]},
  {"service": "cloudfront", "operation": "ListDistributions", "global": true, "referrer": "DistributionList.Items[].Id",
   "fields": [{"path": "DistributionList.Items[].Origins.Items[].DomainName", "types": ["bucket"], "kind": "document"}]},
  {"service": "athena", "operation": "GetWorkGroup",
   "follows": {"operation": "ListWorkGroups", "items": "WorkGroups[]", "bind": {"WorkGroup": "Name"}},
   "referrer": "WorkGroups[].Name",
   "fields": [{"path": "WorkGroup.Configuration.ResultConfiguration.OutputLocation", "types": ["bucket"], "kind": "s3_uri"}]},
  {"service": "config", "operation": "DescribeDeliveryChannels", "referrer": "DeliveryChannels[].name",
   "fields": [{"path": "DeliveryChannels[].s3BucketName", "types": ["bucket"], "kind": "name"}]},
  {"service": "ec2", "operation": "DescribeFlowLogs", "referrer": "FlowLogs[].FlowLogId",
   "fields": [{"path": "FlowLogs[].LogDestination", "types": ["bucket"], "kind": "arn"}]},
  {"service": "s3", "operation": "GetBucketReplication", "global": true,
   "follows": {"operation": "ListBuckets", "items": "Buckets[]", "bind": {"Bucket": "Name"}},
   "referrer": "Buckets[].Name", "absent_codes": ["ReplicationConfigurationNotFoundError"],
   "fields": [{"path": "ReplicationConfiguration.Rules[].Destination.Bucket", "types": ["bucket"], "kind": "arn"}]},
  {"service": "autoscaling", "operation": "DescribeAutoScalingGroups", "referrer": "AutoScalingGroups[].AutoScalingGroupName",
   "fields": [{"path": "AutoScalingGroups[].Instances[].InstanceId", "types": ["instance"], "kind": "id", "outcome": "owns"}]}
]})";

// Each answer of a place that can name the bucket, and of the bucket's own configuration: used (never
// LOW, no command anywhere), not used (the rule's LOW and its removal), unknown (MEDIUM, the place named,
// no command), and a failure of a place that cannot name a bucket (nothing changes).
TEST(OrphanedS3Bucket, WhatUsesTheBucketKeepsItFromALowRiskRemoval) {
  // Puts the small table in force for this test. In it, "follows" names a listing whose items
  // supply the parameters of the main call, "when" limits a field to entries with certain keys,
  // "kind" says how a bucket name is taken out of the value, and "absent_codes" lists errors that
  // mean nothing is configured. The tests below expect places marked "global" to be read once and
  // the others region by region.
  references::ScopedSourceTable table(references::SourceTable::parse_text(BUCKET_SOURCES));
  using Handler = FakeAws::Handler;
  // Returns the same answer for all parameters and regions. That suffices for calls about a single
  // bucket, because "b" is the only candidate in the scanned region.
  auto answer = [](Json out) -> Handler { return [out](const Json&, const std::string&) { return out; }; };
  // ListDistributions with one distribution of one origin.
  auto origin = [answer](const char* distribution, const char* id, const char* domain) {
    return answer({{"DistributionList",
                    {{"Items",
                      {{{"Id", distribution},
                        {"Origins", {{"Quantity", 1}, {"Items", {{{"Id", id}, {"DomainName", domain}}}}}}}}}}}});
  };
  // A refusal, after which the rule cannot know what the place would have said. The next helper is
  // the counterpart: an error whose code states that nothing is configured, and which is therefore
  // a proper answer.
  auto refuse = [](const char* code) -> Handler {
    return [code](const Json&, const std::string&) -> Json { throw aws::ServiceError(code, "no", 403, ""); };
  };
  auto none = [](const char* code) -> Handler {
    return [code](const Json&, const std::string&) -> Json { throw aws::ServiceError(code, "none", 404, ""); };
  };
  // The destination is given as an ARN, so the rule has to take the name "b" out of arn:aws:s3:::b
  // before it can match it.
  const Json replicates_to_b = {
      {"ReplicationConfiguration",
       {{"Role", "arn:aws:iam::111122223333:role/r"},
        {"Rules", {{{"ID", "to-b"}, {"Status", "Enabled"}, {"Destination", {{"Bucket", "arn:aws:s3:::b"}}}}}}}}};
  struct Case {
    std::string name;
    // Changes the account after it has been built, to set up the one circumstance under test.
    std::function<void(FakeAws&)> script;
    BlastRadiusLevel reach;
    // Full text of the one expected entry in depended_on_by: who uses the bucket, then the call
    // and the path in its answer. Empty means that no use is expected.
    std::string used_by = "";
    // Beginning of the one expected entry in dependency_checks_unread. Only the beginning is
    // compared, so the entry may go on after it.
    std::string unread = "";
    std::string b_versioning = "";
    std::string possible = "";  // a possible use: the level stays, the commands are withheld
  };
  const std::vector<Case> cases = {
      {"nothing names it", [](FakeAws&) {}, BlastRadiusLevel::LOW},
      {"a trail of the region writes to it",
       [&](FakeAws& a) {
         a.handle("cloudtrail", "DescribeTrails",
                  answer({{"trailList", {{{"Name", "org"}, {"S3BucketName", "b"},
                                          {"TrailARN", "arn:aws:cloudtrail:us-east-1:111122223333:trail/org"}}}}}));
       },
       BlastRadiusLevel::MEDIUM,
       "arn:aws:cloudtrail:us-east-1:111122223333:trail/org (cloudtrail:DescribeTrails trailList[].S3BucketName)"},
      {"a load balancer logs to it",
       [&](FakeAws& a) {
         // The balancer listing has to answer first, since its LoadBalancerArn is the parameter of
         // the attribute call and is also the referrer named in the expected text.
         a.pages("elbv2", "DescribeLoadBalancers", {{{"LoadBalancers", {{{"LoadBalancerArn", "arn:lb"}}}}}});
         a.handle("elbv2", "DescribeLoadBalancerAttributes",
                  answer({{"Attributes", {{{"Key", "access_logs.s3.enabled"}, {"Value", "true"}},
                                          {{"Key", "access_logs.s3.bucket"}, {"Value", "b"}}}}}));
       },
       BlastRadiusLevel::MEDIUM, "arn:lb (elbv2:DescribeLoadBalancerAttributes Attributes[].Value)"},
      {"load balancers log elsewhere",
       [&](FakeAws& a) {
         a.pages("elbv2", "DescribeLoadBalancers", {{{"LoadBalancers", {{{"LoadBalancerArn", "arn:lb"}}}}}});
         // The value "b" does occur here, but under the log prefix key, which the table's "when"
         // does not list. The level stays LOW, so a matching value under an unrelated key is not
         // taken for a use.
         a.handle("elbv2", "DescribeLoadBalancerAttributes",
                  answer({{"Attributes", {{{"Key", "access_logs.s3.bucket"}, {"Value", "other"}},
                                          {{"Key", "access_logs.s3.prefix"}, {"Value", "b"}}}}}));
       },
       BlastRadiusLevel::LOW},
      {"another bucket replicates into it",
       [&](FakeAws& a) {
         // Only "src" replicates; other buckets answer with the code for no configuration. The
         // stored handler refers to "none" by reference, which is sound because that helper lives
         // until the end of the test, longer than the accounts made in the loop.
         a.handle("s3", "GetBucketReplication", [&, replicates_to_b](const Json& p, const std::string& r) {
           return p.value("Bucket", "") == "src" ? replicates_to_b : none("ReplicationConfigurationNotFoundError")(p, r);
         });
       },
       BlastRadiusLevel::MEDIUM, "src (s3:GetBucketReplication ReplicationConfiguration.Rules[].Destination.Bucket)",
       "", "Enabled"},
      {"a CloudFront origin",
       [&](FakeAws& a) {
         // The origin names the bucket only as the first part of a host,
         // b.s3.us-east-1.amazonaws.com, so this passes only if the name is found inside the
         // domain.
         a.handle("cloudfront", "ListDistributions",
                  origin("E1", "site", "b.s3.us-east-1.amazonaws.com"));
       },
       BlastRadiusLevel::MEDIUM, "E1 (cloudfront:ListDistributions DistributionList.Items[].Origins.Items[].DomainName)"},
      {"a CloudFront origin on the host of the bucket's access point",
       [&](FakeAws& a) {
         // The access point that matters is on the second page, so a reader that ignored NextToken
         // would miss it. The first page holds an access point of "src", which must not be
         // credited to "b".
         a.pages("s3control", "ListAccessPoints",
                 {{{"AccessPointList", {{{"Name", "web"}, {"Bucket", "src"}, {"BucketAccountId", "111122223333"}}}},
                   {"NextToken", "2"}},
                  {{"AccessPointList",
                    {{{"Name", "edge"},
                      {"Bucket", "b"},
                      {"BucketAccountId", "111122223333"},
                      {"AccessPointArn", "arn:aws:s3:us-east-1:111122223333:accesspoint/edge"},
                      {"Alias", "edge-abcdefghijklmnopqrstuvwxyz0123-s3alias"},
                      {"NetworkOrigin", "Internet"}}}}}});
         a.handle("cloudfront", "ListDistributions",
                  origin("E2", "data", "edge-111122223333.s3-accesspoint.us-east-1.amazonaws.com"));
       },
       BlastRadiusLevel::MEDIUM, "E2 (cloudfront:ListDistributions DistributionList.Items[].Origins.Items[].DomainName)"},
      {"... an access point of that name on another account's bucket of the same name is not the bucket's",
       [&](FakeAws& a) {
         // Name and bucket match the case above, but the bucket belongs to account 444455556666.
         // Without comparing BucketAccountId the rule would take this origin for a use.
         a.on("s3control", "ListAccessPoints",
              {{"AccessPointList", {{{"Name", "edge"}, {"Bucket", "b"}, {"BucketAccountId", "444455556666"}}}}});
         a.handle("cloudfront", "ListDistributions",
                  origin("E2", "data", "edge-111122223333.s3-accesspoint.us-east-1.amazonaws.com"));
       },
       BlastRadiusLevel::LOW},
      {"a CloudFront origin on a Multi-Region Access Point in front of it (listed where AWS answers it)",
       [&](FakeAws& a) {
         a.handle("s3control", "ListMultiRegionAccessPoints", [](const Json&, const std::string& region) -> Json {
           // Regions other than us-west-2 get an error, and this case expects no unread place, so
           // the rule has to send the request to us-west-2 although it is scanning us-east-1.
           if (region != "us-west-2") throw aws::ServiceError("PermanentRedirect", "ask us-west-2", 301, "");
           return {{"AccessPoints",
                    {{{"Name", "global"},
                      {"Alias", "mfzwi23gnjvgw.mrap"},
                      {"Regions", {{{"Bucket", "src"}, {"Region", "eu-west-1"}, {"BucketAccountId", "111122223333"}},
                                   {{"Bucket", "b"}, {"Region", "us-east-1"}, {"BucketAccountId", "111122223333"}}}}}}}};
         });
         // The host begins with the alias from the listing, mfzwi23gnjvgw.mrap. "b" is the second
         // of the buckets behind that access point, so all of them have to be considered, not just
         // the first.
         a.handle("cloudfront", "ListDistributions",
                  origin("E3", "global", "mfzwi23gnjvgw.mrap.accesspoint.s3-global.amazonaws.com"));
       },
       BlastRadiusLevel::MEDIUM, "E3 (cloudfront:ListDistributions DistributionList.Items[].Origins.Items[].DomainName)"},
      {"the Multi-Region Access Points cannot be read",
       [&](FakeAws& a) { a.handle("s3control", "ListMultiRegionAccessPoints", refuse("AccessDenied")); },
       BlastRadiusLevel::MEDIUM, "", "s3control:ListMultiRegionAccessPoints in us-west-2 (AccessDenied)"},
      {"the access points cannot be read",
       [&](FakeAws& a) { a.handle("s3control", "ListAccessPoints", refuse("AccessDenied")); }, BlastRadiusLevel::MEDIUM,
       "", "s3control:ListAccessPoints (AccessDenied)"},
      {"an Athena workgroup's result location",
       [&](FakeAws& a) {
         a.handle("athena", "ListWorkGroups", answer({{"WorkGroups", {{{"Name", "analysts"}}}}}));
         a.handle("athena", "GetWorkGroup",
                  answer({{"WorkGroup", {{"Name", "analysts"},
                                         {"Configuration", {{"ResultConfiguration", {{"OutputLocation", "s3://b/results/"}}}}}}}}));
       },
       BlastRadiusLevel::MEDIUM,
       "analysts (athena:GetWorkGroup WorkGroup.Configuration.ResultConfiguration.OutputLocation)"},
      {"an AWS Config delivery channel",
       [&](FakeAws& a) {
         a.handle("config", "DescribeDeliveryChannels", answer({{"DeliveryChannels", {{{"name", "default"}, {"s3BucketName", "b"}}}}}));
       },
       BlastRadiusLevel::MEDIUM, "default (config:DescribeDeliveryChannels DeliveryChannels[].s3BucketName)"},
      {"a flow log delivers to it",
       [&](FakeAws& a) {
         // The destination carries a folder after the bucket, arn:aws:s3:::b/flows/, which has to
         // be cut off before the names are compared.
         a.handle("ec2", "DescribeFlowLogs",
                  answer({{"FlowLogs", {{{"FlowLogId", "fl-9"}, {"ResourceId", "vpc-9"}, {"LogDestinationType", "s3"},
                                         {"LogDestination", "arn:aws:s3:::b/flows/"}}}}}));
       },
       BlastRadiusLevel::MEDIUM, "fl-9 (ec2:DescribeFlowLogs FlowLogs[].LogDestination)"},
      // Another account may use it (a use the scan cannot see): its level stays, its commands go.
      {"its policy lets another account in",
       [&](FakeAws& a) {
         // An allowed foreign account shows that a use is possible, not that there is one. The
         // entry goes to possibly_used_by, naming principal, action and statement, and the level
         // stays LOW.
         a.handle("s3", "GetBucketPolicy",
                  answer({{"Policy", R"({"Statement":[{"Sid":"partner","Effect":"Allow","Principal":{"AWS":"arn:aws:iam::444455556666:root"},"Action":"s3:PutObject","Resource":"arn:aws:s3:::b/*"}]})"}}));
       },
       BlastRadiusLevel::LOW, "", "", "",
       "its bucket policy lets another account act on it (s3:GetBucketPolicy Policy: "
       "arn:aws:iam::444455556666:root: s3:PutObject (statement 'partner'))"},
      {"its policy lets everyone in",
       [&](FakeAws& a) {
         // Here Statement is a single object instead of a list and Action is a list instead of a
         // string; policies allow both forms. There is no Sid, so the expected text ends without a
         // statement name.
         a.handle("s3", "GetBucketPolicy",
                  answer({{"Policy", R"({"Statement":{"Effect":"Allow","Principal":"*","Action":["s3:GetObject"],"Resource":"arn:aws:s3:::b/*"}})"}}));
       },
       BlastRadiusLevel::LOW, "", "", "",
       "its bucket policy lets another account act on it (s3:GetBucketPolicy Policy: *: s3:GetObject)"},
      {"its policy lets everyone of its own account in",
       [&](FakeAws& a) {
         // The same open principal as above, but the condition limits it to the bucket's own
         // account. It then counts as a use and raises the level to MEDIUM, instead of being
         // listed as a possible use by others.
         a.handle("s3", "GetBucketPolicy",
                  answer({{"Policy", R"({"Statement":{"Effect":"Allow","Principal":"*","Action":"s3:GetObject","Condition":{"StringEquals":{"aws:PrincipalAccount":"111122223333"}}}})"}}));
       },
       BlastRadiusLevel::MEDIUM, "its bucket policy allows any principal (s3:GetBucketPolicy Policy)"},
      {"its policy lets a service deliver (a trail or server access logs of any region)",
       [&](FakeAws& a) {
         a.handle("s3", "GetBucketPolicy",
                  answer({{"Policy", R"({"Statement":{"Effect":"Allow","Principal":{"Service":"logging.s3.amazonaws.com"},"Action":"s3:PutObject"}})"}}));
       },
       BlastRadiusLevel::MEDIUM, "its bucket policy allows the service logging.s3.amazonaws.com (s3:GetBucketPolicy Policy)"},
      {"its policy names its own account and denies the rest",
       [&](FakeAws& a) {
         // The account's own number and its own role are no outside use, and the statement for
         // everyone is a Deny, which grants nothing. Neither may raise the level or withhold the
         // commands.
         a.handle("s3", "GetBucketPolicy",
                  answer({{"Policy", R"({"Statement":[{"Effect":"Allow","Principal":{"AWS":["111122223333","arn:aws:iam::111122223333:role/app"]},"Action":"s3:*"},{"Effect":"Deny","Principal":"*","Action":"s3:*","Condition":{"Bool":{"aws:SecureTransport":"false"}}}]})"}}));
       },
       BlastRadiusLevel::LOW},
      {"website hosting",
       [&](FakeAws& a) { a.handle("s3", "GetBucketWebsite", answer({{"IndexDocument", {{"Suffix", "index.html"}}}})); },
       BlastRadiusLevel::MEDIUM,
       "static website hosting is configured (a DNS record or CDN may point to it; a deleted name can be claimed by "
       "another account) (s3:GetBucketWebsite IndexDocument)"},
      {"its ACL lets log delivery write",
       [&](FakeAws& a) {
         // Older log delivery is granted through the ACL to this group and not through the policy,
         // so a bucket can be a log target with no policy at all.
         a.handle("s3", "GetBucketAcl",
                  answer({{"Owner", {{"ID", "owner-id"}}},
                          {"Grants", {{{"Grantee", {{"Type", "Group"}, {"URI", "http://acs.amazonaws.com/groups/s3/LogDelivery"}}},
                                       {"Permission", "WRITE"}}}}}));
       },
       BlastRadiusLevel::MEDIUM, "its ACL lets the S3 log delivery group write (WRITE): a log target (s3:GetBucketAcl Grants[])"},
      {"trails cannot be read", [&](FakeAws& a) { a.handle("cloudtrail", "DescribeTrails", refuse("AccessDenied")); },
       BlastRadiusLevel::MEDIUM, "", "cloudtrail:DescribeTrails (AccessDenied)"},
      {"the Athena workgroups cannot be read",
       [&](FakeAws& a) { a.handle("athena", "ListWorkGroups", refuse("AccessDenied")); }, BlastRadiusLevel::MEDIUM, "",
       "athena:ListWorkGroups (AccessDenied)"},
      {"its policy cannot be read", [&](FakeAws& a) { a.handle("s3", "GetBucketPolicy", refuse("AccessDenied")); },
       BlastRadiusLevel::MEDIUM, "", "s3:GetBucketPolicy (AccessDenied)"},
      {"its policy answered without the policy",
       [&](FakeAws& a) { a.handle("s3", "GetBucketPolicy", answer(Json::object())); }, BlastRadiusLevel::MEDIUM, "",
       "s3:GetBucketPolicy (AnswerWithoutItem)"},
      {"a place that names no bucket cannot be read",
       [&](FakeAws& a) { a.handle("autoscaling", "DescribeAutoScalingGroups", refuse("AccessDenied")); },
       BlastRadiusLevel::LOW},
      // Another region's locked bucket refuses its replication read: a bucket never versioned cannot be a
      // replication destination, so it keeps its level and its removal; one whose versioning was ever
      // turned on (even suspended) could be, so whether it is one is unknown.
      {"another bucket's replication cannot be read, the bucket was never versioned",
       [&](FakeAws& a) {
         // The pair of cases that starts here differs only in the versioning of "b": the same
         // refused read on "src" is set aside when "b" was never versioned and counts as unread
         // when it is "Suspended".
         a.handle("s3", "GetBucketReplication", [&](const Json& p, const std::string& r) {
           return p.value("Bucket", "") == "src" ? refuse("AccessDenied")(p, r)
                                                 : none("ReplicationConfigurationNotFoundError")(p, r);
         });
       },
       BlastRadiusLevel::LOW},
      {"another bucket's replication cannot be read, the bucket's versioning is suspended",
       [&](FakeAws& a) {
         a.handle("s3", "GetBucketReplication", [&](const Json& p, const std::string& r) {
           return p.value("Bucket", "") == "src" ? refuse("AccessDenied")(p, r)
                                                 : none("ReplicationConfigurationNotFoundError")(p, r);
         });
       },
       BlastRadiusLevel::MEDIUM, "", "s3:GetBucketReplication (AccessDenied)", "Suspended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "b" is the one candidate. "src" holds objects and lies in eu-west-1, so it is never
    // reported, but it is there to be a replication source or the owner of an access point.
    auto aws = account_with({{.name = "b", .versioning = c.b_versioning},
                             {.name = "src", .location = "eu-west-1", .objects = 3}});
    // Runs before the scan and after account_with, so that its answers take the place of the
    // starting ones.
    c.script(*aws);
    auto result = drossmark::testing::scan_recording_lookups(OrphanedS3Bucket(), *aws->session(), "us-east-1");
    ASSERT_EQ(result.findings.size(), 1u);
    const Finding& f = result.findings[0];
    EXPECT_EQ(f.impact_reach, c.reach);
    // possibly_used_by is written only when there is something to say, so it is read with a
    // default. The two lists below are read without one and are therefore expected on each
    // finding, empty or not.
    EXPECT_EQ(f.evidence.value("possibly_used_by", Json::array()),
              c.possible.empty() ? Json::array() : Json::array({c.possible}));
    const Json& used = f.evidence["depended_on_by"];
    const Json& unread = f.evidence["dependency_checks_unread"];
    if (c.used_by.empty())
      EXPECT_TRUE(used.empty()) << used.dump();
    else
      EXPECT_EQ(used, Json::array({c.used_by}));
    if (c.unread.empty()) {
      EXPECT_TRUE(unread.empty()) << unread.dump();
      // A read set aside (it cannot name this bucket) is still a failed look-up, told under its own key.
      const bool set_aside = f.evidence.contains("dependency_checks_set_aside");
      // The look-ups may hold a failure only if the evidence mentions a read set aside; otherwise
      // an entry here would be a failure that the finding does not explain.
      EXPECT_EQ(result.lookups.empty(), !set_aside);
      // This check picks its case by words in the case's name, so rewording that name means
      // changing the search text here too.
      if (std::string(c.name).find("never versioned") != std::string::npos) {
        EXPECT_NE(f.evidence.value("dependency_checks_set_aside", Json::array()).dump().find("s3:GetBucketReplication"),
                  std::string::npos)
            << f.evidence.dump();
      }
    } else {
      ASSERT_EQ(unread.size(), 1u) << unread.dump();
      // rfind with position 0 tests whether the entry begins with the expected text; the rest of
      // the entry is left open.
      EXPECT_EQ(unread[0].get<std::string>().rfind(c.unread, 0), 0u) << unread.dump();
      EXPECT_FALSE(result.lookups.empty());
    }
    const Remediation r = OrphanedS3Bucket().generate_remediation(f);
    EXPECT_FALSE(r.safe_to_automate);
    // Both conditions are needed. The partner policy case is LOW but has a possible use, and a
    // refused read has no known use but is MEDIUM; commands are withheld in either case.
    const bool commands = c.reach == BlastRadiusLevel::LOW && c.possible.empty();
    // The script may be absent or may hold only advice; both count as no command. The leading
    // newline in the search text finds the command at the start of a line, so a mention inside a
    // comment does not count.
    EXPECT_EQ(r.cli_script && r.cli_script->find("\naws s3api delete-bucket ") != std::string::npos, commands);
    EXPECT_EQ(r.terraform.has_value(), commands);
    // The workflow is expected for each case, even without commands, since it carries the
    // explanation to people; the check stops the test before the text is dereferenced.
    ASSERT_TRUE(r.openops);
    EXPECT_EQ(r.openops->find("s3api delete-bucket") != std::string::npos, commands) << *r.openops;
    if (!commands) {
      // The advice names what uses the bucket, or the place that was not read.
      EXPECT_NE(r.openops->find(drossmark::remediation::sanitize::comment_text(
                    !c.possible.empty() ? c.possible : c.used_by.empty() ? c.unread : c.used_by)),
                std::string::npos)
          << *r.openops;
    }
  }
}

// The map's reads are made once for the account's scan, whichever regions it covers, and only for a
// region with a candidate.
TEST(OrphanedS3Bucket, WhatNamesBucketsIsReadOncePerAccountAndOnlyForCandidates) {
  references::ScopedSourceTable table(references::SourceTable::parse_text(BUCKET_SOURCES));
  // Two regions have a candidate each ("b" and "eu"). "src" holds objects in the first region, and
  // ap-south-1 has only "full", which is not empty, so the third scan gives no cause to read the
  // map.
  auto aws = account_with({{.name = "b"}, {.name = "eu", .location = "eu-west-1"}, {.name = "src", .objects = 3},
                           {.name = "full", .location = "ap-south-1", .objects = 1}});
  // Holds what the three scans share. The options carry only its address, so it has to outlive
  // them, and the same options are passed to each scan.
  core::SharedReads reads;
  ScanOptions options;
  options.scan_time = scan_time();
  options.shared_reads = &reads;
  EXPECT_EQ(OrphanedS3Bucket().scan(*aws->session(), "us-east-1", "t", options).size(), 1u);
  EXPECT_EQ(OrphanedS3Bucket().scan(*aws->session(), "eu-west-1", "t", options).size(), 1u);
  EXPECT_TRUE(OrphanedS3Bucket().scan(*aws->session(), "ap-south-1", "t", options).empty());
  // Four buckets make four reads. If the two regions with a candidate each read for themselves,
  // there would be eight.
  EXPECT_EQ(aws->calls("s3", "GetBucketReplication").size(), 4u);  // each bucket of the account, once
  EXPECT_EQ(aws->calls("s3", "ListBuckets").size(), 1u);  // one for the account: every rule run's and the map's
  EXPECT_EQ(aws->calls("cloudfront", "ListDistributions").size(), 1u);
  // The set shows which regions were asked, not how often. Trails are read region by region, so
  // both regions with a candidate appear.
  std::set<std::string> trail_regions;
  for (const auto& call : aws->calls("cloudtrail", "DescribeTrails")) trail_regions.insert(call.region);
  EXPECT_EQ(trail_regions, (std::set<std::string>{"us-east-1", "eu-west-1"}));  // no candidate in ap-south-1
}

}  // namespace
}  // namespace drossmark::rules::orphaned::orphan_bucket
