#include "drossmark/rules/orphaned/orphan_bucket.hpp"

#include <gtest/gtest.h>

#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/util/log.hpp"
#include "rules/rule_test_support.hpp"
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
  std::string name;
  double age_days = 90;
  Json location = nullptr;  // LocationConstraint; absent when the string "absent"
  long long objects = 0;
  std::string location_error, objects_error;
  std::string lifecycle = "NoSuchLifecycleConfiguration";  // "" : has one; else the error code
  Json tags = nullptr;  // TagSet; null: NoSuchTagSet; a string: that error code
  Json notifications = Json::object();
  std::string notifications_error;
};

aws::ServiceError error(const std::string& code) {
  return aws::ServiceError(code, "no", 403, "");
}

std::shared_ptr<FakeAws> account_with(const std::vector<Bucket>& buckets) {
  auto aws = fake_account();
  std::map<std::string, Bucket> by_name;
  Json listing = Json::array();
  for (const auto& b : buckets) {
    by_name[b.name] = b;
    listing.push_back({{"Name", b.name}, {"CreationDate", scan_time().plus_days(-b.age_days).isoformat()}});
  }
  aws->on("s3", "ListBuckets", {{"Buckets", listing}, {"Owner", {{"ID", "abc"}}}});
  auto bucket = [by_name](const Json& params) { return by_name.at(params.at("Bucket").get<std::string>()); };
  aws->handle("s3", "GetBucketLocation", [bucket](const Json& p, const std::string&) {
    Bucket b = bucket(p);
    if (!b.location_error.empty()) throw error(b.location_error);
    if (b.location == "absent") return Json::object();
    return Json{{"LocationConstraint", b.location}};
  });
  aws->handle("s3", "ListObjectsV2", [bucket](const Json& p, const std::string&) {
    Bucket b = bucket(p);
    if (!b.objects_error.empty()) throw error(b.objects_error);
    if (b.objects < 0) return Json{{"Name", b.name}};  // no KeyCount
    return Json{{"Name", b.name}, {"KeyCount", std::min(b.objects, 1LL)}};
  });
  aws->handle("s3", "GetBucketLifecycleConfiguration", [bucket](const Json& p, const std::string&) {
    Bucket b = bucket(p);
    if (!b.lifecycle.empty()) throw error(b.lifecycle);
    return Json{{"Rules", {{{"ID", "off"}, {"Status", "Disabled"}}}}};
  });
  aws->handle("s3", "GetBucketTagging", [bucket](const Json& p, const std::string&) {
    Bucket b = bucket(p);
    if (b.tags.is_null()) throw error("NoSuchTagSet");
    if (b.tags.is_string()) throw error(b.tags.get<std::string>());
    return Json{{"TagSet", b.tags}};
  });
  aws->handle("s3", "GetBucketNotificationConfiguration", [bucket](const Json& p, const std::string&) {
    Bucket b = bucket(p);
    if (!b.notifications_error.empty()) throw error(b.notifications_error);
    return b.notifications;
  });
  return aws;
}

std::vector<Finding> run(const std::shared_ptr<FakeAws>& aws, ScanOptions options = {},
                         const std::string& region = "us-east-1") {
  options.scan_time = scan_time();
  return OrphanedS3Bucket().scan(*aws->session(), region, "tenant-1", std::move(options));
}

std::vector<std::string> names(const std::vector<Finding>& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) out.push_back(f.resource_id);
  return out;
}

TEST(OrphanedS3Bucket, WhichBucketsAreReported) {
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
  });
  auto findings = run(aws);
  EXPECT_EQ(names(findings), (std::vector<std::string>{"empty", "null-location", "absent-location",
                                                       "empty-location", "no-key-count"}));
  EXPECT_TRUE(logs.contains("Cannot get location for unlocatable, skipping"));
  EXPECT_TRUE(logs.contains("Cannot list objects in unlistable, skipping"));
  EXPECT_TRUE(logs.contains("Lifecycle check error for lifecycle-refused"));

  // Each check narrows the next: one location per bucket, then listings, lifecycles, tags, notifications.
  EXPECT_EQ(aws->calls("s3", "GetBucketLocation").size(), 12u);
  EXPECT_EQ(aws->calls("s3", "ListObjectsV2").size(), 9u);
  EXPECT_EQ(aws->calls("s3", "ListObjectsV2").at(0).params,
            Json::parse(R"({"Bucket": "empty", "MaxKeys": 1})"));
  EXPECT_EQ(aws->calls("s3", "GetBucketLifecycleConfiguration").size(), 7u);
  EXPECT_EQ(aws->calls("s3", "GetBucketTagging").size(), 5u);
  EXPECT_EQ(aws->calls("s3", "GetBucketNotificationConfiguration").size(), 5u);

  // The Irish bucket belongs to the eu-west-1 scan alone.
  EXPECT_EQ(names(run(account_with({{.name = "in-ireland", .location = "eu-west-1"}, {.name = "empty"}}), {},
                      "eu-west-1")),
            std::vector<std::string>{"in-ireland"});
}

TEST(OrphanedS3Bucket, AgeSignalsAndDocumentedBands) {
  struct Case {
    double age_days;
    Json tags;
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
    SCOPED_TRACE(c.age_days);
    auto findings = run(account_with({{.name = "b", .age_days = c.age_days, .tags = c.tags}}));
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].evidence["days_since_creation"], c.days_since_creation);
    EXPECT_EQ(findings[0].confidence, c.confidence);
  }
}

TEST(OrphanedS3Bucket, OwnerTagsExemptionsAndParking) {
  const exemptions::label_waiver::ExemptionChecker checker;
  auto tag = [](const std::string& k, const std::string& v) {
    return Json::array({{{"Key", k}, {"Value", v}}});
  };
  auto aws = account_with({
      {.name = "env", .tags = tag("environment", "")},
      {.name = "capital-owner", .tags = tag("OWNER", "x")},
      {.name = "project", .tags = tag("Project", "y")},
      {.name = "tags-refused", .tags = "AccessDenied"},
      {.name = "exempt", .tags = tag("drossmark:exempt", "2026-01-01")},
      {.name = "expired", .tags = tag("drossmark:exempt", "2025-01-01")},
      {.name = "parked", .tags = tag("do-not-delete", "TRUE")},
  });
  auto findings = run(aws, {.exemption_checker = &checker});
  ASSERT_EQ(names(findings),
            (std::vector<std::string>{"env", "capital-owner", "project", "tags-refused", "expired"}));
  EXPECT_EQ(findings[0].ownership_signal, OwnershipSignal::OWNED);
  EXPECT_EQ(findings[0].evidence["is_untagged"], false);
  EXPECT_EQ(findings[1].ownership_signal, OwnershipSignal::UNOWNED);
  EXPECT_EQ(findings[1].evidence["is_untagged"], true);
  EXPECT_EQ(findings[2].tags.at("Project"), "y");
  EXPECT_TRUE(findings[3].tags.empty());
  EXPECT_EQ(findings[4].evidence["exempt_expired"], true);
  EXPECT_FALSE(findings[0].evidence.contains("exempt_expired"));
  // Exempt and parked buckets cost no notification look-up.
  EXPECT_EQ(aws->calls("s3", "GetBucketNotificationConfiguration").size(), 5u);

  // Without a checker nothing is skipped and nothing is marked.
  auto unchecked = run(account_with({{.name = "exempt", .tags = tag("drossmark:exempt", "2026-01-01")},
                                     {.name = "expired", .tags = tag("drossmark:exempt", "2025-01-01")}}));
  ASSERT_EQ(unchecked.size(), 2u);
  EXPECT_FALSE(unchecked[1].evidence.contains("exempt_expired"));
}

TEST(OrphanedS3Bucket, EventNotificationsSetTheBlastRadius) {
  struct Case {
    std::string name;
    Json notifications;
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
      {"refused", Json::object(), "AccessDenied", BlastRadiusLevel::LOW},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws =
        account_with({{.name = "b", .notifications = c.notifications, .notifications_error = c.error}});
    auto findings = run(aws);
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].impact_reach, c.level);
    EXPECT_EQ(findings[0].evidence["impact_reach_reason"],
              c.level == BlastRadiusLevel::MEDIUM
                  ? "Bucket has event notifications configured (SNS/SQS/Lambda)"
                  : "No downstream dependencies detected");
    EXPECT_EQ(OrphanedS3Bucket().assess_impact_reach(*aws->session(), {{"Name", "b"}}, "us-east-1"), c.level);
  }
}

TEST(OrphanedS3Bucket, FindingFields) {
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
  EXPECT_FALSE(f.remediation);
  EXPECT_EQ(f.evidence, Json::parse(R"({"is_empty": true, "has_lifecycle": false, "is_untagged": true,
      "days_since_creation": 30.0, "create_time": "2025-01-01T12:00:00+00:00", "lookback_days": 60,
      "impact_reach_reason": "No downstream dependencies detected", "cost_estimate_quality": "exact"})"));
  EXPECT_FALSE(run(account_with({{.name = "b"}}))[0].adjusted_monthly_waste_usd);
}

TEST(OrphanedS3Bucket, RemovalProposal) {
  Finding f;
  f.resource_id = "logs.example-1";
  f.region = "eu-west-1";
  f.rule_id = "SOMETHING-ELSE";
  const Remediation r = OrphanedS3Bucket().generate_remediation(f);
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(*r.cli_script), "");
  EXPECT_EQ(*r.cli_script,
            "#!/bin/bash\n"
            "# DrossMark Remediation — AWS-S3-001\n"
            "# Bucket: logs.example-1\n"
            "set -euo pipefail\n"
            "\n"
            "# Check versioning — aws s3 rb fails on versioned buckets\n"
            "VERSIONING=$(aws s3api get-bucket-versioning --bucket \"logs.example-1\" --query 'Status' "
            "--output text "
            "2>/dev/null)\n"
            "if [ \"$VERSIONING\" = \"Enabled\" ] || [ \"$VERSIONING\" = \"Suspended\" ]; then\n"
            "  echo \"WARNING: Bucket logs.example-1 has versioning ($VERSIONING).\"\n"
            "  echo \"Delete all object versions first, then re-run this script.\"\n"
            "  exit 1\n"
            "fi\n"
            "\n"
            "COUNT=$(aws s3api list-objects-v2 --bucket \"logs.example-1\" --max-items 1 --query 'KeyCount' "
            "--output "
            "text 2>/dev/null)\n"
            "if [ \"$COUNT\" != \"0\" ]; then\n"
            "  echo \"Bucket logs.example-1 is no longer empty. Aborting.\"\n"
            "  exit 1\n"
            "fi\n"
            "\n"
            "read -p \"Delete bucket logs.example-1? Type YES: \" CONFIRM\n"
            "if [ \"$CONFIRM\" != \"YES\" ]; then echo \"Aborted.\"; exit 0; fi\n"
            "\n"
            "aws s3 rb s3://logs.example-1 --region eu-west-1\n"
            "echo \"Deleted bucket logs.example-1\"\n");
  EXPECT_EQ(*r.terraform,
            "# DrossMark — AWS-S3-001: logs.example-1\n"
            "removed {\n"
            "  from = aws_s3_bucket.orphaned_logs_example_1\n"
            "  lifecycle { destroy = true }\n"
            "}\n");
  EXPECT_EQ(*r.openops,
            "name: remediate-logs.example-1\n"
            "steps:\n"
            "  - notify:\n"
            "      message: \"Orphaned S3 bucket logs.example-1\"\n"
            "  - approve:\n"
            "      timeout: 48h\n"
            "  - execute:\n"
            "      action: aws s3 rb s3://logs.example-1 --region eu-west-1\n");
  EXPECT_EQ(r.preconditions,
            (std::vector<std::string>{
                "Bucket is empty", "Bucket versioning is disabled, or all object versions have been deleted",
                "Bucket has no event notifications"}));
  EXPECT_EQ(r.rollback_steps,
            std::vector<std::string>{"Recreate bucket with the same name and configuration"});
  EXPECT_EQ(r.estimated_effort_minutes, 10);
  EXPECT_EQ(r.risk_summary, "Bucket name may be claimed by another account after deletion");

  // A name the sanitiser had to change names some other bucket: no removal command.
  f.resource_id = "logs;rm -rf ~";
  const Remediation altered = OrphanedS3Bucket().generate_remediation(f);
  EXPECT_FALSE(altered.cli_script);
  EXPECT_FALSE(altered.terraform);
  EXPECT_EQ(altered.openops->find("aws s3 rb"), std::string::npos);
}

}  // namespace
}  // namespace drossmark::rules::orphaned::orphan_bucket
