#include "drossmark/rules/overprovisioned/redundant_audit_trail.hpp"

#include <gtest/gtest.h>

#include "drossmark/core/detector_core.hpp"
#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/util/log.hpp"
#include "rules/rule_test_support.hpp"

namespace drossmark::rules::overprovisioned::redundant_audit_trail {
namespace {
using core::schemas::Confidence;
using core::schemas::OwnershipSignal;
using drossmark::testing::fake_account;
using drossmark::testing::scan_time;

Json trail(const Json& name, const Json& multi, const Json& home = "us-east-1") {
  Json t = {{"TrailARN", "arn:aws:cloudtrail:us-east-1:111122223333:trail/x"},
            {"S3BucketName", "audit-logs"}};
  if (!name.is_null()) t["Name"] = name;
  if (!multi.is_null()) t["IsMultiRegionTrail"] = multi;
  if (!home.is_null()) t["HomeRegion"] = home;
  return t;
}

std::vector<Finding> run(const std::vector<Json>& trails, ScanOptions options = {},
                         const std::string& region = "us-east-1") {
  auto aws = fake_account();
  aws->on("cloudtrail", "DescribeTrails", {{"trailList", trails}});
  options.scan_time = scan_time();
  auto findings = RedundantCloudTrail().scan(*aws->session(), region, "tenant-1", std::move(options));
  EXPECT_EQ(aws->calls("cloudtrail", "DescribeTrails").at(0).params,
            Json::parse(R"({"includeShadowTrails": false})"));
  return findings;
}

std::vector<std::pair<std::string, std::string>> reported(const std::vector<Finding>& findings) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : findings)
    out.emplace_back(f.resource_id, f.evidence["redundancy_reason"].get<std::string>());
  return out;
}

TEST(RedundantCloudTrail, WhichTrailsAreRedundant) {
  using R = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    std::vector<Json> trails;
    R expected;
    Confidence confidence = Confidence::LOW;
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"one multi-region trail", {trail("org", true)}, {}},
      {"two single-region trails", {trail("a", false), trail("b", nullptr)}, {}},
      {"one multi-region covers the single-region ones",
       {trail("s1", false), trail("org", true), trail("s2", false)},
       {{"s1", "covered_by_multi_region"}, {"s2", "covered_by_multi_region"}},
       Confidence::HIGH},
      {"two multi-region trails: the second in name order",
       {trail("zeta", true), trail("alpha", true)},
       {{"zeta", "duplicate_multi_region"}},
       Confidence::MEDIUM},
      {"duplicates first, then the covered",
       {trail("s", false), trail("c", true), trail("b", true), trail("a", true)},
       {{"b", "duplicate_multi_region"}, {"c", "duplicate_multi_region"}, {"s", "covered_by_multi_region"}},
       Confidence::HIGH},
      {"code-point order: capitals first",
       {trail("audit", true), trail("Zeta", true)},
       {{"audit", "duplicate_multi_region"}},
       Confidence::MEDIUM},
      {"an unnamed multi-region trail is kept",
       {trail("named", true), trail(nullptr, true)},
       {{"named", "duplicate_multi_region"}},
       Confidence::MEDIUM},
      {"equal names: the first listed is kept",
       {trail("same", true, "us-east-1"), trail("same", true, "eu-west-1")},
       {{"same", "duplicate_multi_region"}},
       Confidence::MEDIUM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto findings = run(c.trails);
    EXPECT_EQ(reported(findings), c.expected);
    for (const auto& f : findings) {
      EXPECT_EQ(f.confidence, c.confidence);
      EXPECT_EQ(f.evidence["total_trails_in_account"], c.trails.size());
    }
  }
  EXPECT_EQ(run({trail("same", true, "us-east-1"), trail("same", true, "eu-west-1")})[0].region, "eu-west-1");
}

TEST(RedundantCloudTrail, FindingFields) {
  auto findings = run({trail("org", true), trail(nullptr, false, nullptr)}, {}, "eu-central-1");
  ASSERT_EQ(findings.size(), 1u);
  const Finding& f = findings[0];
  EXPECT_EQ(f.resource_id, "unknown");
  EXPECT_EQ(f.region, "eu-central-1");  // no home region: the scanned one
  EXPECT_EQ(f.account_id, drossmark::testing::TEST_ACCOUNT);
  EXPECT_EQ(f.impact_reach, BlastRadiusLevel::MEDIUM);
  EXPECT_EQ(f.ownership_signal, OwnershipSignal::UNKNOWN);
  EXPECT_EQ(f.estimated_monthly_waste_usd, 2.0);
  EXPECT_FALSE(f.adjusted_monthly_waste_usd);
  EXPECT_TRUE(f.tags.empty());
  EXPECT_EQ(f.evidence, Json::parse(R"({"trail_name": "unknown",
      "trail_arn": "arn:aws:cloudtrail:us-east-1:111122223333:trail/x", "is_multi_region": false,
      "home_region": "eu-central-1", "s3_bucket": "audit-logs", "total_trails_in_account": 2,
      "redundancy_reason": "covered_by_multi_region", "lookback_days": 0,
      "impact_reach_reason": "Deleting a trail stops audit logging for its scope. Verify the retained trail provides equivalent coverage.",
      "cost_estimate_quality": "approximate"})"));

  // Trails carry no tags, so an exemption checker skips none.
  const exemptions::label_waiver::ExemptionChecker checker;
  EXPECT_EQ(run({trail("org", true), trail("s", false)}, {.exemption_checker = &checker}).size(), 1u);
  EXPECT_TRUE(RedundantCloudTrail().is_global());
}

TEST(RedundantCloudTrail, AFailedListingIsOneWarning) {
  log::Capture logs;
  auto aws = fake_account();
  aws->fail("cloudtrail", "DescribeTrails", "AccessDeniedException", "no");
  EXPECT_TRUE(RedundantCloudTrail().scan(*aws->session(), "us-east-1", "t", {}).empty());
  EXPECT_TRUE(logs.contains("CloudTrail describe_trails failed: "));

  auto no_identity = std::make_shared<drossmark::testing::FakeAws>();
  no_identity->fail("sts", "GetCallerIdentity", "ExpiredToken", "no");
  EXPECT_THROW(RedundantCloudTrail().scan(*no_identity->session(), "us-east-1", "t", {}), aws::ServiceError);
}

TEST(RedundantCloudTrailRemediation, AdviceOnlyAndNothingToStamp) {
  Remediation r = RedundantCloudTrail().generate_remediation(Finding{});
  EXPECT_FALSE(r.cli_script);
  EXPECT_FALSE(r.terraform);
  EXPECT_FALSE(r.openops);
  EXPECT_EQ(r.preconditions.size(), 3u);
  EXPECT_EQ(r.rollback_steps, std::vector<std::string>{
                                  "Recreate trail with same configuration (historical events remain in S3)"});
  EXPECT_EQ(r.estimated_effort_minutes, 15);
  EXPECT_EQ(core::detector_core::BaseRule::stamp_proposal_headers(r).to_dict(), r.to_dict());
}

}  // namespace
}  // namespace drossmark::rules::overprovisioned::redundant_audit_trail
