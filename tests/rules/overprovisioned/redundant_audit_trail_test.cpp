/*
 * Drives the redundant-trail rule over a fake AWS account and checks which CloudTrail trails it
 * reports, what each finding says and how failed reads are treated. A test describes its account
 * as a list of Trail values; account_with turns the list into canned answers, run scans them, and
 * reported reduces the findings to pairs of name and reason. Selectors, insights and tags are
 * looked up by the ARN built from the trail, while the trail's settings are served by home region.
 * Tests that need recorded calls or injected failures build the account themselves, add the
 * failures, and then scan its session.
 */
#include "drossmark/rules/overprovisioned/redundant_audit_trail.hpp"

#include <map>
#include <gtest/gtest.h>

#include <functional>

#include "drossmark/core/detector_core.hpp"
#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/util/log.hpp"
#include "rules/rule_test_support.hpp"
#include "rules/dependents_support.hpp"

namespace drossmark::rules::overprovisioned::redundant_audit_trail {
namespace {
using core::schemas::Confidence;
using core::schemas::OwnershipSignal;
using drossmark::testing::fake_account;
using drossmark::testing::FakeAws;
using drossmark::testing::scan_time;

// What GetEventSelectors answers for a trail created with the defaults: every management event.
const Json DEFAULT_SELECTORS = Json::parse(
    R"({"EventSelectors": [{"ReadWriteType": "All", "IncludeManagementEvents": true, "DataResources": [],
        "ExcludeManagementEventSources": []}]})");
// ReadWriteType still says "All" here; the false IncludeManagementEvents is what makes management
// coverage "None" in the coverage test below.
const Json DATA_ONLY_SELECTORS = Json::parse(
    R"({"EventSelectors": [{"ReadWriteType": "All", "IncludeManagementEvents": false,
        "DataResources": [{"Type": "AWS::S3::Object", "Values": ["arn:aws:s3:::payroll/"]}]}]})");

// One trail of the fake account. `home` null: ListTrails gives no home region (the scanned one).
struct Trail {
  // Json rather than a string so that null can stand for a trail listed without a Name.
  Json name;
  // Null leaves IsMultiRegionTrail out of the record; the tests expect such a trail to count as
  // single-region.
  Json multi;
  Json home = "us-east-1";
  Json extra = Json::object();       // more members of its DescribeTrails record
  Json selectors = DEFAULT_SELECTORS;  // null: GetEventSelectors fails
  // Goes into the ARN and nowhere else, so the ARN is the only sign of which account owns the
  // trail.
  std::string account = "111122223333";
  Json insights = Json::array();  // InsightSelectors; empty: not enabled; null: the read fails
  Json tags = Json::array();      // its TagsList
};

// Sets the three fields most cases vary. The defaults of the others make two trails alike (same
// bucket, all management events, no insights), so a test states just the difference it is about.
Trail trail(const Json& name, const Json& multi, const Json& home = "us-east-1") {
  return Trail{.name = name, .multi = multi, .home = home};
}

// The index matters only for unnamed trails: a null name at index 1 ends in "trail/unnamed-1". Two
// trails with equal name, home and account would get the same ARN, and the later one's selectors,
// insights and tags would replace the earlier one's in account_with.
std::string arn_of(const Trail& t, std::size_t index) {
  const std::string name = t.name.is_string() ? t.name.get<std::string>() : "unnamed-" + std::to_string(index);
  return "arn:aws:cloudtrail:" + (t.home.is_string() ? t.home.get<std::string>() : std::string("here")) + ":" +
         t.account + ":trail/" + name;
}

// `scanned` has to be the region later passed to the scan: a trail with a null home is filed under
// it, and DescribeTrails would not return that trail for another region.
std::shared_ptr<FakeAws> account_with(const std::vector<Trail>& trails, const std::string& scanned = "us-east-1") {
  auto aws = fake_account();
  Json listed = Json::array();
  std::vector<std::pair<std::string, Json>> records;  // home region, DescribeTrails record
  std::map<std::string, Json> selectors, insights, tags;
  for (std::size_t i = 0; i < trails.size(); ++i) {
    const Trail& t = trails[i];
    const std::string arn = arn_of(t, i);
    Json entry = {{"TrailARN", arn}};
    // Null fields are left out instead of being sent as null, so the rule meets a missing member.
    if (!t.name.is_null()) entry["Name"] = t.name;
    if (!t.home.is_null()) entry["HomeRegion"] = t.home;
    listed.push_back(entry);
    Json record = entry;
    record["S3BucketName"] = "audit-logs";
    if (!t.multi.is_null()) record["IsMultiRegionTrail"] = t.multi;
    // Merged last so that `extra` wins over the defaults: {"S3BucketName": "siem-intake"} replaces
    // "audit-logs".
    record.update(t.extra);
    records.emplace_back(t.home.is_string() ? t.home.get<std::string>() : scanned, record);
    selectors[arn] = t.selectors;
    insights[arn] = t.insights;
    tags[arn] = t.tags;
  }
  aws->pages("cloudtrail", "ListTrails", {{{"Trails", listed}}});
  // The handlers capture by value because they run during the scan, after this function's locals
  // are gone.
  aws->handle("cloudtrail", "DescribeTrails", [records](const Json&, const std::string& region) {
    Json list = Json::array();
    // A trail is described only when its own home region is asked, so a rule that queried just the
    // scanned region would miss the trails homed elsewhere.
    for (const auto& [home, record] : records)
      if (home == region) list.push_back(record);
    return Json{{"trailList", list}};
  });
  aws->handle("cloudtrail", "GetEventSelectors", [selectors](const Json& params, const std::string&) {
    // An ARN that account_with did not register makes at() throw, so a wrong TrailName fails the
    // test instead of getting a plausible answer.
    const Json& answer = selectors.at(params.at("TrailName").get<std::string>());
    if (answer.is_null()) throw aws::ServiceError("AccessDeniedException", "no", 400, "GetEventSelectors");
    return answer;
  });
  // The return type is spelled out because it cannot be deduced from the braced list returned at
  // the end.
  aws->handle("cloudtrail", "GetInsightSelectors", [insights](const Json& params, const std::string&) -> Json {
    const Json& answer = insights.at(params.at("TrailName").get<std::string>());
    // Null has to be tested before empty(), which is true for null as well; swapped, a denied read
    // would look like a trail without insights.
    if (answer.is_null()) throw aws::ServiceError("AccessDeniedException", "no", 400, "GetInsightSelectors");
    if (answer.empty()) throw aws::ServiceError("InsightNotEnabledException", "off", 400, "GetInsightSelectors");
    return {{"InsightSelectors", answer}};
  });
  aws->handle("cloudtrail", "ListTags", [tags](const Json& params, const std::string&) {
    Json list = Json::array();
    // One call may ask for several ARNs. Unlike the handlers above, an unknown ARN gets an empty
    // tag list and no exception.
    for (const Json& arn : params.at("ResourceIdList"))
      list.push_back({{"ResourceId", arn}, {"TagsList", tags.count(arn.get<std::string>()) ? tags.at(arn.get<std::string>()) : Json::array()}});
    return Json{{"ResourceTagList", list}};
  });
  return aws;
}

// Passes one region to both the fake account and the scan, which keeps trails without a home
// region consistent. Any scan_time set in `options` is overwritten.
std::vector<Finding> run(const std::vector<Trail>& trails, ScanOptions options = {},
                         const std::string& region = "us-east-1") {
  auto aws = account_with(trails, region);
  options.scan_time = scan_time();
  return RedundantCloudTrail().scan(*aws->session(), region, "tenant-1", std::move(options));
}

// Keeps the order of the findings, so comparing the result also checks the order in which the rule
// reports.
std::vector<std::pair<std::string, std::string>> reported(const std::vector<Finding>& findings) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : findings)
    out.emplace_back(f.resource_id, f.evidence["redundancy_reason"].get<std::string>());
  return out;
}

// Without a multi-region trail nothing is redundant. With one or more, the first in name order is
// kept, the other multi-region trails are duplicates of it, and the single-region trails are
// covered by it.
TEST(RedundantCloudTrail, WhichTrailsAreRedundant) {
  using R = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    std::vector<Trail> trails;
    R expected;
    // The default is never compared: the cases that leave it out expect no findings.
    Confidence confidence = Confidence::LOW;
  };
  // With s, c, b and a listed, where only s is single-region, a is kept, then b and c follow as
  // duplicates and s comes last as covered. "Zeta" is kept over "audit" because 'Z' is 0x5A and
  // 'a' is 0x61. The two-trail cases with a finding expect MEDIUM; those with three or four
  // trails, which yield two or three findings, expect HIGH.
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
      // Single-region trails of every region are listed, not only those of the scanned one.
      {"a single-region trail homed elsewhere",
       {trail("org", true), trail("frankfurt", false, "eu-central-1")},
       {{"frankfurt", "covered_by_multi_region"}},
       Confidence::MEDIUM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto findings = run(c.trails);
    EXPECT_EQ(reported(findings), c.expected);
    for (const auto& f : findings) {
      EXPECT_EQ(f.confidence, c.confidence);
      // The total includes the kept trail: four trails give three findings, each saying 4.
      EXPECT_EQ(f.evidence["total_trails_in_account"], c.trails.size());
    }
  }
  // Both trails are called "same", so the table cannot show which one was reported. The region
  // does: the first listed, in us-east-1, is kept.
  EXPECT_EQ(run({trail("same", true, "us-east-1"), trail("same", true, "eu-west-1")})[0].region, "eu-west-1");
  // A finding carries the home region of its trail, although the scan ran in us-east-1.
  EXPECT_EQ(run({trail("org", true), trail("frankfurt", false, "eu-central-1")})[0].region, "eu-central-1");
}

// Trails that record other events, serve other readers or belong to an organization are not copies.
TEST(RedundantCloudTrail, TrailsThatAreNotAlikeAreNeverRedundant) {
  // Works on its own copy of the trail and replaces both fields; an empty object as `extra` leaves
  // the record as account_with builds it.
  auto with = [](Trail t, const Json& extra, const Json& selectors = DEFAULT_SELECTORS) {
    t.extra = extra;
    t.selectors = selectors;
    return t;
  };
  // IncludeManagementEvents is absent, which CloudTrail takes as true, so this selects the reads
  // among the management events.
  const Json read_only = Json::parse(R"({"EventSelectors": [{"ReadWriteType": "ReadOnly"}]})");
  const Json advanced_data = Json::parse(R"({"AdvancedEventSelectors": [{"Name": "s3",
      "FieldSelectors": [{"Field": "eventCategory", "Equals": ["Data"]},
                         {"Field": "resources.type", "Equals": ["AWS::S3::Object"]}]}]})");
  struct Case {
    std::string name;
    std::vector<Trail> trails;
  };
  // In each case the first trail is multi-region and would make the second redundant if the two
  // were alike. The single difference named by the case is therefore what keeps the result empty.
  const Case cases[] = {
      {"a data-events-only trail beside the management trail",
       {trail("a-management", true), with(trail("b-data", true), Json::object(), DATA_ONLY_SELECTORS)}},
      {"advanced data-event selectors", {trail("a", true), with(trail("b", true), Json::object(), advanced_data)}},
      {"read-only management events", {trail("a", true), with(trail("b", true), Json::object(), read_only)}},
      {"an organization trail beside the account's own",
       {with(trail("a-org", true), {{"IsOrganizationTrail", true}}), trail("b-account", true)}},
      {"another bucket", {trail("a", true), with(trail("b", true), {{"S3BucketName", "siem-intake"}})}},
      {"another prefix", {trail("a", true), with(trail("b", true), {{"S3KeyPrefix", "siem"}})}},
      {"a CloudWatch Logs feed",
       {trail("a", true),
        with(trail("b", true), {{"CloudWatchLogsLogGroupArn", "arn:aws:logs:us-east-1:111122223333:log-group:ct:*"}})}},
      {"a single-region data trail under a management trail",
       {trail("org", true), with(trail("payroll", false), Json::object(), DATA_ONLY_SELECTORS)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(run(c.trails).empty());
  }

  // Selectors that say the same in another order are alike.
  const Json reordered = Json::parse(R"({"AdvancedEventSelectors": [{"Name": "other name",
      "FieldSelectors": [{"Field": "resources.type", "Equals": ["AWS::S3::Object"]},
                         {"Field": "eventCategory", "Equals": ["Data"]}]}]})");
  // The two selectors differ in their Name ("s3" and "other name") as well as in field order, and
  // b is still a duplicate, so neither takes part in the comparison.
  EXPECT_EQ(reported(run({with(trail("a", true), Json::object(), advanced_data),
                          with(trail("b", true), Json::object(), reordered)})),
            (std::vector<std::pair<std::string, std::string>>{{"b", "duplicate_multi_region"}}));
}

// Checks how both selector formats, basic and advanced, are reduced to one management value and
// one data flag.
TEST(RedundantCloudTrail, EventCoverageFromSelectors) {
  struct Case {
    std::string name;
    Json answer;
    std::string management;
    bool data;
  };
  // An empty DataResources list means no data events. A basic selector that omits
  // IncludeManagementEvents still counts as management, hence "WriteOnly" in the third case. An
  // advanced management selector means "All" until a readOnly field narrows it, and an answer with
  // no selectors at all gives "None".
  const Case cases[] = {
      {"defaults", DEFAULT_SELECTORS, "All", false},
      {"data only", DATA_ONLY_SELECTORS, "None", true},
      {"write-only with data", Json::parse(R"({"EventSelectors": [{"ReadWriteType": "WriteOnly",
          "DataResources": [{"Type": "AWS::Lambda::Function", "Values": ["arn:aws:lambda"]}]}]})"),
       "WriteOnly", true},
      {"advanced management reads", Json::parse(R"({"AdvancedEventSelectors": [{"FieldSelectors": [
          {"Field": "eventCategory", "Equals": ["Management"]}, {"Field": "readOnly", "Equals": ["true"]}]}]})"),
       "ReadOnly", false},
      {"advanced management", Json::parse(R"({"AdvancedEventSelectors": [{"FieldSelectors": [
          {"Field": "eventCategory", "Equals": ["Management"]}]}]})"),
       "All", false},
      {"nothing selected", Json::object(), "None", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EventCoverage coverage = event_coverage(c.answer);
    EXPECT_EQ(coverage.management_events, c.management);
    EXPECT_EQ(coverage.data_events, c.data);
  }
  EXPECT_NE(event_coverage(DEFAULT_SELECTORS).signature, event_coverage(DATA_ONLY_SELECTORS).signature);
}

TEST(RedundantCloudTrail, AnotherAccountsTrailIsNeitherReportedNorKept) {
  // An organization's trail seen from a member account cannot be removed there, nor does it stand in
  // for the member's own.
  Trail org = trail("a-org", true);
  // IsOrganizationTrail stays unset, so only the account number in the ARN tells this trail apart
  // from the member's own.
  org.account = "999999999999";
  EXPECT_TRUE(run({org, trail("b-own", true)}).empty());
  // The name "a-org" sorts first, so if it took part it would be kept and b-own reported too. Left
  // out, b-own is the one kept and c-own its only duplicate.
  EXPECT_EQ(reported(run({org, trail("b-own", true), trail("c-own", true)})),
            (std::vector<std::pair<std::string, std::string>>{{"c-own", "duplicate_multi_region"}}));
}

TEST(RedundantCloudTrail, FindingFields) {
  // The ARN of "local" has the text "here" in place of a region, so the region expected below can
  // only come from the scan. The trail that covers it is homed in us-east-1, outside the scanned
  // region.
  auto findings = run({trail("org", true), trail("local", false, nullptr)}, {}, "eu-central-1");
  ASSERT_EQ(findings.size(), 1u);
  const Finding& f = findings[0];
  EXPECT_EQ(f.resource_id, "local");
  EXPECT_EQ(f.region, "eu-central-1");  // no home region: the scanned one
  EXPECT_EQ(f.account_id, drossmark::testing::TEST_ACCOUNT);
  EXPECT_EQ(f.impact_reach, BlastRadiusLevel::MEDIUM);
  EXPECT_EQ(f.ownership_signal, OwnershipSignal::UNKNOWN);
  // One copy of 100,000 events at $2.0 per 100,000 gives 2.0; no event count of the trail enters
  // into it.
  EXPECT_EQ(f.estimated_monthly_waste_usd, 2.0);
  EXPECT_FALSE(f.adjusted_monthly_waste_usd);
  EXPECT_TRUE(f.tags.empty());
  Json evidence = f.evidence;
  // Where the $2 came from depends on the snapshot of the build: not part of these fields.
  evidence.erase("price_source");
  evidence.erase("price_note");
  // Checked and removed on its own. Had the rule left the member out, this access would give null,
  // which does not equal an empty array.
  EXPECT_EQ(evidence["insight_types"], Json::array());
  evidence.erase("insight_types");
  // The rest is compared as a whole, so a new evidence member in the rule fails here until it is
  // added to the list, erased above, or dropped by without_dependency_checks.
  EXPECT_EQ(drossmark::testing::without_dependency_checks(evidence), Json::parse(R"({"trail_name": "local",
      "trail_arn": "arn:aws:cloudtrail:here:111122223333:trail/local", "is_multi_region": false,
      "home_region": "eu-central-1", "s3_bucket": "audit-logs", "total_trails_in_account": 2,
      "redundancy_reason": "covered_by_multi_region", "lookback_days": 0,
      "impact_reach_reason": "Deleting a trail stops audit logging for its scope. Verify the retained trail provides equivalent coverage.",
      "cost_estimate_quality": "approximate", "retained_trail": "org", "is_organization_trail": false,
      "management_events": "All", "data_events": false,
      "cost_basis": "An estimate of one 100,000-event copy of management events at $2.0 per 100,000 events; the real cost depends on the events the trail delivers"})"));

  // Trails carry no tags, so an exemption checker skips none.
  const exemptions::label_waiver::ExemptionChecker checker;
  // The options hold a pointer to the checker, which therefore has to outlive the scan.
  EXPECT_EQ(run({trail("org", true), trail("s", false)}, {.exemption_checker = &checker}).size(), 1u);
  EXPECT_TRUE(RedundantCloudTrail().is_global());
}

// Three trails in two home regions need two DescribeTrails calls, because a and b share eu-west-1.
// The account is built here and not through run, since the recorded calls are read from it
// afterwards.
TEST(RedundantCloudTrail, ListsEveryRegionOnceAndReadsSelectorsInTheTrailsHome) {
  auto aws = account_with({trail("org", true), trail("a", false, "eu-west-1"), trail("b", false, "eu-west-1")});
  RedundantCloudTrail().scan(*aws->session(), "us-east-1", "t", {.scan_time = scan_time()});
  const auto describes = aws->calls("cloudtrail", "DescribeTrails");
  ASSERT_EQ(describes.size(), 2u);
  // The order is part of the check: us-east-1 comes first although eu-west-1 sorts before it.
  EXPECT_EQ(describes[0].region, "us-east-1");
  EXPECT_EQ(describes[1].region, "eu-west-1");
  // Without this flag CloudTrail also returns the shadow copies of multi-region trails, so "org"
  // would show up again in eu-west-1. The fake does not imitate that, so the parameter itself is
  // checked.
  EXPECT_EQ(describes[0].params, Json::parse(R"({"includeShadowTrails": false})"));
  const auto selectors = aws->calls("cloudtrail", "GetEventSelectors");
  // Each trail's selectors once, in its home region (read side by side, in any order).
  ASSERT_EQ(selectors.size(), 3u);
  std::map<std::string, std::string> home;
  for (const auto& call : selectors) home[call.params["TrailName"].get<std::string>()] = call.region;
  // Three calls and three distinct ARNs mean no trail was read twice. This comes before the
  // lookups below because operator[] would add an absent ARN to the map.
  EXPECT_EQ(home.size(), 3u);
  EXPECT_EQ(home["arn:aws:cloudtrail:eu-west-1:111122223333:trail/a"], "eu-west-1");
  EXPECT_EQ(home["arn:aws:cloudtrail:eu-west-1:111122223333:trail/b"], "eu-west-1");
}

TEST(RedundantCloudTrail, AbsorbedFailuresAreRecordedAndLeaveTrailsOut) {
  struct Case {
    std::string name;
    std::vector<Trail> trails;
    // Runs after account_with has installed its handlers, so the failure takes the place of an
    // answer that would otherwise succeed.
    std::function<void(FakeAws&)> fail;
    std::vector<std::pair<std::string, std::string>> reported;
    std::string operation;
    // How many trails the failure left without a verdict; nullopt when the listing itself failed
    // and their number is unknown.
    std::optional<long long> unjudged;
  };
  Trail unreadable = trail("a", true);
  unreadable.selectors = nullptr;
  // In the second case only eu-west-1 is denied: x and y go unjudged, which makes 2, and "org"
  // alone has nothing to cover. In the third, the failure comes from the null selectors of a, so
  // the callback does nothing. Were a kept, b would be reported along with c.
  const Case cases[] = {
      {"listing denied", {trail("a", true), trail("b", true)},
       [](FakeAws& a) { a.fail("cloudtrail", "ListTrails", "AccessDeniedException", "no"); }, {},
       "cloudtrail:ListTrails", std::nullopt},
      {"a home region's settings denied",
       {trail("org", true), trail("x", false, "eu-west-1"), trail("y", false, "eu-west-1")},
       [](FakeAws& a) { a.fail("cloudtrail", "DescribeTrails", "AccessDeniedException", "no", 400, "eu-west-1"); },
       {}, "cloudtrail:DescribeTrails", 2},
      // The trail whose selectors are unknown is neither reported nor the one kept.
      {"selectors unreadable", {unreadable, trail("b", true), trail("c", true)}, [](FakeAws&) {},
       {{"c", "duplicate_multi_region"}}, "cloudtrail:GetEventSelectors", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to exist before the scan, or the warning checked at the end of the loop would not be
    // captured.
    log::Capture logs;
    auto aws = account_with(c.trails);
    c.fail(*aws);
    // This local hides the helper function of the same name for the rest of the loop body.
    auto run = drossmark::testing::scan_recording_lookups(RedundantCloudTrail(), *aws->session(), "us-east-1");
    EXPECT_EQ(reported(run.findings), c.reported);
    // One failed call makes one entry however many trails it affects; x and y share theirs. The
    // assertion also guards the indexing that follows.
    ASSERT_EQ(run.lookups.size(), 1u);
    EXPECT_EQ(run.lookups[0].operation, c.operation);
    EXPECT_EQ(run.lookups[0].error_code, "AccessDeniedException");
    EXPECT_EQ(run.lookups[0].unjudged, c.unjudged);
    EXPECT_FALSE(logs.messages(spdlog::level::warn).empty());
  }

  // Not knowing the account is no absorbed failure: the scan throws, whereas the denied CloudTrail
  // reads above still let it return.
  auto no_identity = std::make_shared<drossmark::testing::FakeAws>();
  no_identity->fail("sts", "GetCallerIdentity", "ExpiredToken", "no");
  EXPECT_THROW(RedundantCloudTrail().scan(*no_identity->session(), "us-east-1", "t", {}), aws::ServiceError);
}

// An empty Finding has no evidence of a manager, so the advice holds no script, template or ticket
// text.
TEST(RedundantCloudTrailRemediation, AdviceOnlyAndNothingToStamp) {
  Remediation r = RedundantCloudTrail().generate_remediation(Finding{});
  EXPECT_FALSE(r.cli_script);
  EXPECT_FALSE(r.terraform);
  EXPECT_FALSE(r.openops);
  EXPECT_EQ(r.preconditions.size(), 3u);
  EXPECT_EQ(r.rollback_steps, std::vector<std::string>{
                                  "Recreate trail with same configuration (historical events remain in S3)"});
  EXPECT_EQ(r.estimated_effort_minutes, 15);
  // With no proposal text to put a header on, stamping has to leave the remediation unchanged.
  EXPECT_EQ(core::detector_core::BaseRule::stamp_proposal_headers(r).to_dict(), r.to_dict());
}

}  // namespace

// A trail with CloudTrail Insights is not alike one without; a trail a stack manages names it; an
// unreadable Insights setting leaves the trail out and is recorded.
TEST(RedundantCloudTrail, InsightsAndManagersOfTrails) {
  const Json insight = Json::array({{{"InsightType", "ApiCallRateInsight"}}});
  {
    // Both are multi-region and otherwise alike, so b-org would be a duplicate of a-org but for
    // its insights.
    Trail keeper = trail("a-org", true), with_insights = trail("b-org", true);
    with_insights.insights = insight;
    EXPECT_TRUE(run({keeper, with_insights}).empty());
  }
  {
    Trail keeper = trail("a-org", true), managed = trail("b-org", true);
    managed.tags = Json::array({{{"Key", "aws:cloudformation:stack-name"}, {"Value", "baseline"}}});
    const auto findings = run({keeper, managed});
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].resource_id, "b-org");
    EXPECT_EQ(findings[0].impact_reach, BlastRadiusLevel::MEDIUM);
    // The owner text names the stack and then, in parentheses, the call and tag it was read from.
    // The remediation repeats it word for word as its last precondition.
    const std::string owner =
        "CloudFormation stack 'baseline' (cloudtrail:ListTags ResourceTagList[].TagsList[aws:cloudformation:stack-name])";
    EXPECT_EQ(findings[0].evidence["owned_by"], Json::array({owner}));
    EXPECT_EQ(findings[0].evidence["depended_on_by"], Json::array());
    EXPECT_EQ(findings[0].evidence["insight_types"], Json::array());
    const Remediation r = RedundantCloudTrail().generate_remediation(findings[0]);
    EXPECT_EQ(r.preconditions.back(), "Remove the trail through what manages it: " + owner);
    EXPECT_FALSE(r.cli_script);
    // A managed trail does get ticket text, unlike the unmanaged one further down; the assertion
    // protects the dereference after it.
    ASSERT_TRUE(r.openops);
    EXPECT_NE(r.openops->find("change it there"), std::string::npos) << *r.openops;
  }
  {
    // A name is no record of what manages a trail: only the tags AWS sets are.
    const auto findings = run({trail("a-org", true), trail("aws-controltower-BaselineCloudTrail", true)});
    ASSERT_EQ(findings.size(), 1u);
    // Without a manager the member is absent altogether, while depended_on_by is present and
    // empty.
    EXPECT_FALSE(findings[0].evidence.contains("owned_by"));
    EXPECT_EQ(findings[0].evidence["depended_on_by"], Json::array());
    EXPECT_FALSE(RedundantCloudTrail().generate_remediation(findings[0]).openops);
  }
  {
    Trail keeper = trail("a-org", true), unreadable = trail("b-org", true);
    // Null makes the read fail with AccessDeniedException. An empty array would mean insights are
    // off, and the trail would be reported as a duplicate.
    unreadable.insights = nullptr;
    auto aws = account_with({keeper, unreadable});
    auto result = drossmark::testing::scan_recording_lookups(RedundantCloudTrail(), *aws->session(), "us-east-1");
    EXPECT_TRUE(result.findings.empty());
    ASSERT_EQ(result.lookups.size(), 1u);
    EXPECT_EQ(result.lookups[0].operation, "cloudtrail:GetInsightSelectors");
  }
  {
    auto aws = account_with({trail("a-org", true), trail("b-org", true)});
    // Replaces the ListTags answer set up by account_with. Tags only tell what manages a trail,
    // not whether it is alike, so the finding stays and notes the unread check, whereas unreadable
    // insights drop the trail.
    aws->fail("cloudtrail", "ListTags", "AccessDeniedException", "no");
    auto result = drossmark::testing::scan_recording_lookups(RedundantCloudTrail(), *aws->session(), "us-east-1");
    ASSERT_EQ(result.findings.size(), 1u);
    EXPECT_EQ(result.findings[0].evidence["dependency_checks_unread"],
              Json::array({"cloudtrail:ListTags (AccessDeniedException)"}));
    // Ticket text is given here although no manager was found, because the tags that would name
    // one could not be read.
    EXPECT_TRUE(RedundantCloudTrail().generate_remediation(result.findings[0]).openops);
    // Both trails answer InsightNotEnabledException in this account, and that is not recorded as a
    // failure; the denied ListTags is the single entry.
    ASSERT_EQ(result.lookups.size(), 1u);
    EXPECT_EQ(result.lookups[0].operation, "cloudtrail:ListTags");
  }
}

}  // namespace drossmark::rules::overprovisioned::redundant_audit_trail
