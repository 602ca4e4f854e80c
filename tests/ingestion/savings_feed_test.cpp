/*
 * Checks how cost-optimization-hub records become findings, first through map_recommendation alone
 * and then through CostOptimizationHubClient::ingest against a scripted FakeAws. A record is
 * mapped in one of three ways: it gives a finding, it gives an empty result when it names no
 * resource, or it throws when its data can't be used. The import tests then fix what ingest makes
 * of each outcome: which errors cost one record, which end the paging, and what is logged. rec
 * builds one complete record and page wraps several into a response, so each test states just the
 * values it varies.
 */
#include "drossmark/ingestion/savings_feed.hpp"
#include "drossmark/ingestion/feed_common.hpp"

#include <gtest/gtest.h>

#include "drossmark/util/log.hpp"
#include "support/fake_aws.hpp"

using drossmark::Json;
using drossmark::core::schemas::BlastRadiusLevel;
using drossmark::core::schemas::Category;
using drossmark::core::schemas::Confidence;
using drossmark::testing::FakeAws;
using namespace drossmark::ingestion::savings_feed;
using drossmark::ingestion::feed_common::BadArn;

namespace {
// Savings and percentage are Json, not double, so a caller can pass an object, a numeric string or
// plain text and test how each form is parsed. The default of 30 percent lies in the MEDIUM
// confidence band.
Json rec(const std::string& kind, const std::string& arn, Json savings = 10.0, Json pct = 30.0) {
  Json r = {{"recommendationId", "rec-1"},
            {"resourceArn", arn},
            {"currentResourceType", kind},
            {"actionType", "Rightsize"},
            {"currentResourceSummary", "m5.2xlarge"},
            {"recommendedResourceSummary", "m5.xlarge"},
            {"estimatedMonthlySavings", savings},
            {"estimatedSavingsPercentage", pct},
            {"currencyCode", "EUR"}};
  return r;
}
}  // namespace

// The kind is matched with its exact case. "Ec2Instance" gives "ec2:instance" with HIGH reach,
// while "ec2instance" is unknown and falls back to "hub:" plus the lowercased kind,
// OVERPROVISIONED and MEDIUM. A kind newly added to the mapping needs a row here, since without
// one it would take that fallback unnoticed.
TEST(HubMapping, KindsMapToCategoryTypeAndReach) {
  struct Case {
    const char* kind;
    Category category;
    const char* type;
    BlastRadiusLevel reach;
  };
  const Case cases[] = {
      {"Ec2Instance", Category::OVERPROVISIONED, "ec2:instance", BlastRadiusLevel::HIGH},
      {"RdsDbInstance", Category::OVERPROVISIONED, "rds:instance", BlastRadiusLevel::HIGH},
      {"ComputeSavingsPlans", Category::COMMITMENT_MISMATCH, "ce:savings-plan", BlastRadiusLevel::LOW},
      {"Ec2InstanceSavingsPlans", Category::COMMITMENT_MISMATCH, "ce:savings-plan", BlastRadiusLevel::LOW},
      {"SageMakerSavingsPlans", Category::COMMITMENT_MISMATCH, "ce:savings-plan", BlastRadiusLevel::LOW},
      {"Ec2ReservedInstances", Category::COMMITMENT_MISMATCH, "ce:reservation", BlastRadiusLevel::LOW},
      {"RdsReservedInstances", Category::COMMITMENT_MISMATCH, "ce:reservation", BlastRadiusLevel::LOW},
      {"ElastiCacheReservedNodes", Category::COMMITMENT_MISMATCH, "ce:reservation", BlastRadiusLevel::LOW},
      {"OpenSearchReservedInstances", Category::COMMITMENT_MISMATCH, "ce:reservation", BlastRadiusLevel::LOW},
      {"RedshiftReservedNodes", Category::COMMITMENT_MISMATCH, "ce:reservation", BlastRadiusLevel::LOW},
      {"RedshiftReservedInstances", Category::COMMITMENT_MISMATCH, "ce:reservation", BlastRadiusLevel::LOW},
      {"ElastiCacheReservedInstances", Category::COMMITMENT_MISMATCH, "ce:reservation", BlastRadiusLevel::LOW},
      {"EbsVolume", Category::OVERPROVISIONED, "ec2:volume", BlastRadiusLevel::MEDIUM},
      {"LambdaFunction", Category::OVERPROVISIONED, "lambda:function", BlastRadiusLevel::MEDIUM},
      {"EcsService", Category::OVERPROVISIONED, "ecs:service", BlastRadiusLevel::MEDIUM},
      {"Ec2AutoScalingGroup", Category::OVERPROVISIONED, "autoscaling:group", BlastRadiusLevel::MEDIUM},
      {"RdsDbInstanceStorage", Category::OVERPROVISIONED, "rds:storage", BlastRadiusLevel::MEDIUM},
      {"ec2instance", Category::OVERPROVISIONED, "hub:ec2instance", BlastRadiusLevel::MEDIUM},
      {"AuroraDbClusterStorage", Category::OVERPROVISIONED, "hub:auroradbclusterstorage", BlastRadiusLevel::MEDIUM},
  };
  // The ARN stays the same ec2 one for every row, which proves that category, type and reach come
  // from the kind and not from the ARN's service. The rule id keeps the kind's original case even
  // where the type is lowercased.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto f = map_recommendation(rec(c.kind, "arn:aws:ec2:us-east-1:111122223333:x/y"), "t");
    // ASSERT stops the test here, because the lines below dereference the optional.
    ASSERT_TRUE(f);
    EXPECT_EQ(f->rule_id, std::string("HUB-") + c.kind);
    EXPECT_EQ(f->category, c.category);
    EXPECT_EQ(f->resource_type, c.type);
    EXPECT_EQ(f->impact_reach, c.reach);
  }
  // A record with no kind at all is still mapped: the missing key acts as an empty string, leaving
  // the bare prefixes "HUB-" and "hub:" with the fallback category and reach.
  Json no_kind = rec("", "arn:aws:ec2:us-east-1:111122223333:x/y");
  no_kind.erase("currentResourceType");
  auto f = map_recommendation(no_kind, "t");
  EXPECT_EQ(f->rule_id, "HUB-");
  EXPECT_EQ(f->resource_type, "hub:");
  EXPECT_EQ(f->category, Category::OVERPROVISIONED);
  EXPECT_EQ(f->impact_reach, BlastRadiusLevel::MEDIUM);
}

TEST(HubMapping, FindingFieldsAndEvidence) {
  // The 50 is passed as an integer and sits exactly on the lower bound of HIGH confidence.
  auto f = map_recommendation(rec("Ec2Instance", "arn:aws:ec2:eu-west-3:111122223333:instance/i-7", 61.5, 50), "acme");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->tenant_id, "acme");
  EXPECT_EQ(f->account_id, "111122223333");
  EXPECT_EQ(f->region, "eu-west-3");
  EXPECT_EQ(f->resource_id, "i-7");
  EXPECT_EQ(f->confidence, Confidence::HIGH);
  EXPECT_EQ(f->estimated_monthly_waste_usd, 61.5);
  EXPECT_EQ(f->pricing_basis, "actual");
  EXPECT_TRUE(f->tags.empty());
  // Comparing dumped text is stricter than comparing values: the integer 50 must come out as 50,
  // whereas a conversion to double on the way would print 50.0 and fail.
  EXPECT_EQ(f->evidence.dump(), Json({{"source", "cost-optimization-hub"},
                                      {"recommendation_id", "rec-1"},
                                      {"action_type", "Rightsize"},
                                      {"current_resource_summary", "m5.2xlarge"},
                                      {"recommended_resource_summary", "m5.xlarge"},
                                      {"estimated_savings_percentage", 50}})
                                    .dump());
  // The ARN alone is enough for a finding. Absent savings and percentage count as 0.0, which puts
  // confidence at LOW, and absent texts become empty strings in the evidence, so its keys can
  // still be read. The id "fn" is what follows the last colon, as this ARN has no slash.
  Json sparse = {{"resourceArn", "arn:aws:lambda:us-east-1:111122223333:function:fn"}};
  auto s = map_recommendation(sparse, "t");
  EXPECT_EQ(s->resource_id, "fn");
  EXPECT_EQ(s->confidence, Confidence::LOW);
  EXPECT_EQ(s->estimated_monthly_waste_usd, 0.0);
  EXPECT_EQ(s->evidence["recommendation_id"], "");
  EXPECT_EQ(s->evidence["estimated_savings_percentage"], 0.0);
}

TEST(HubMapping, ConfidenceSavingsArnsAndIds) {
  struct Pct {
    Json pct;
    Confidence confidence;
  };
  // Both lower bounds are inclusive: 50 is HIGH and 49.9 is MEDIUM, 20 is MEDIUM and 19.9 is LOW.
  for (const auto& c : {Pct{50, Confidence::HIGH}, Pct{49.9, Confidence::MEDIUM}, Pct{20, Confidence::MEDIUM},
                        Pct{19.9, Confidence::LOW}, Pct{100, Confidence::HIGH}})
    EXPECT_EQ(map_recommendation(rec("Ec2Instance", "arn:aws:ec2:us-east-1:111122223333:volume/vol-1", 1, c.pct), "t")->confidence, c.confidence)
        << c.pct.dump();

  struct Savings {
    Json value;
    double waste;
  };
  // Savings may arrive as an object holding "value", as a bare number or as a numeric string. An
  // object without "value" counts as 0.0 and is no error.
  for (const auto& c : {Savings{Json{{"value", 12.5}, {"currency", "USD"}}, 12.5}, Savings{Json::object(), 0.0},
                        Savings{7, 7.0}, Savings{"3.25", 3.25}})
    EXPECT_EQ(map_recommendation(rec("EbsVolume", "arn:aws:ec2:us-east-1:111122223333:volume/vol-1", c.value), "t")->estimated_monthly_waste_usd, c.waste)
        << c.value.dump();

  struct Arn {
    const char* arn;
    const char* account;
    const char* region;
    const char* id;
  };
  // Account, region and id are all read from the ARN. The Savings Plans row has an empty region
  // field and must yield us-east-1, and the aws-cn row shows that partitions other than "aws" are
  // accepted.
  const Arn arns[] = {
      {"arn:aws:ec2:us-west-1:999988887777:volume/vol-1", "999988887777", "us-west-1", "vol-1"},
      // Savings Plans live outside any region.
      {"arn:aws:savingsplans::777788889999:savingsplan/sp-1", "777788889999", "us-east-1", "sp-1"},
      {"arn:aws-cn:lambda:cn-north-1:123456789012:function:fn", "123456789012", "cn-north-1", "fn"},
  };
  for (const auto& c : arns) {
    SCOPED_TRACE(c.arn);
    auto f = map_recommendation(rec("Ec2Instance", c.arn), "t");
    EXPECT_EQ(f->account_id, c.account);
    EXPECT_EQ(f->region, c.region);
    EXPECT_EQ(f->resource_id, c.id);
  }

  // What the store, the reports and the proposed commands would carry from an ARN that AWS does not
  // write: the record is refused.
  for (const char* arn : {"a:b:c", "plain-id", "a:b:c:eu-west-2", "arn:aws:ec2:us-east-1;touch x:111122223333:instance/i-1",
                          "arn:aws:ec2:us-east-1:111122223333:instance/../../etc",
                          "arn:aws:ec2:us-east-1:1111222\n33333:instance/i-1", "arn:aws:ec2:us-east-1:123:instance/i-1",
                          "arn:aws:ec2:us-east-1:111122223333:instance/i-1;rm -rf ~", "arn:aws:ec2:../..:111122223333:x/y",
                          "arn:aws:e c2:us-east-1:111122223333:instance/i-1", "arn:aws:ec2:us-east-1:111122223333:instance/$(id)"})
    EXPECT_THROW(map_recommendation(rec("Ec2Instance", arn), "t"), BadArn) << arn;

  // recommendationResourceArn is consulted only when the resourceArn key is absent, hence the
  // erase: an empty string left in place would not trigger the fallback.
  Json fallback = rec("Ec2Instance", "");
  fallback.erase("resourceArn");
  fallback["recommendationResourceArn"] = "arn:aws:ec2:us-east-1:111122223333:instance/i-fallback";
  EXPECT_EQ(map_recommendation(fallback, "t")->resource_id, "i-fallback");
  // Here resourceArn is present but empty, so it wins over the usable second ARN and the record
  // names no resource. That gives an empty result, not the BadArn thrown for malformed ARNs above.
  Json empty_wins = rec("Ec2Instance", "");
  empty_wins["recommendationResourceArn"] = "arn:aws:ec2:us-east-1:111122223333:instance/i-x";
  EXPECT_FALSE(map_recommendation(empty_wins, "t"));
  // An ARN whose last piece is empty names no resource either: no finding for resource "".
  for (const char* arn : {"arn:aws:ec2:us-east-1:111122223333:instance/", "arn:aws:eces:", "arn:"})
    EXPECT_FALSE(map_recommendation(rec("Ec2Instance", arn), "t")) << arn;

  // A record that is no object, or whose percentage or savings is not a number, throws instead of
  // being read as zero. The exception type is left open here.
  EXPECT_ANY_THROW(map_recommendation(Json::array(), "t"));
  EXPECT_ANY_THROW(map_recommendation(rec("Ec2Instance", "arn:aws:ec2:us-east-1:111122223333:instance/i-1", 1, "high"), "t"));
  EXPECT_ANY_THROW(map_recommendation(rec("Ec2Instance", "arn:aws:ec2:us-east-1:111122223333:instance/i-1", "lots"), "t"));
  EXPECT_ANY_THROW(map_recommendation(rec("Ec2Instance", "arn:aws:ec2:us-east-1:111122223333:instance/i-1", "1e400"), "t"));  // not an infinite saving
}

namespace {
// Builds one response with ids i-first up to i-(first + count - 1), followed by without_arn
// records that take up room on the page but yield no finding. For example, page(0, 30, "a", 20)
// holds 50 items and gives 30 findings.
Json page(int first, int count, std::optional<std::string> token, int without_arn = 0) {
  Json items = Json::array();
  for (int i = 0; i < count; ++i)
    items.push_back(rec("Ec2Instance", "arn:aws:ec2:us-east-1:111122223333:instance/i-" + std::to_string(first + i)));
  for (int i = 0; i < without_arn; ++i) items.push_back({{"currentResourceType", "Ec2Instance"}});
  Json out = {{"items", items}};
  // No token leaves the key out, while an empty string is sent as an empty nextToken. Both must
  // end the listing.
  if (token) out["nextToken"] = *token;
  return out;
}
}  // namespace

// The limit is tested between pages and counts findings, not items. With 150, the first page
// leaves 100, so a second is fetched and all 200 are returned uncut, while token "b" goes unused.
// With 50, the first page gives 30 findings out of 50 items, so a second brings the total to 80.
// The page size is the limit capped at 100.
TEST(HubImport, PagesUntilTheListingEndsOrEnoughFindingsWereGathered) {
  struct Case {
    long long max_results;
    std::vector<Json> pages;
    std::size_t requests, findings;
    int page_size;
  };
  const Case cases[] = {
      {1000, {page(0, 100, "a"), page(100, 40, std::nullopt)}, 2, 140, 100},
      {150, {page(0, 100, "a"), page(100, 100, "b"), page(200, 100, std::nullopt)}, 2, 200, 100},
      {50, {page(0, 30, "a", 20), page(30, 50, "b"), page(80, 50, std::nullopt)}, 2, 80, 50},
      {1000, {page(0, 3, "")}, 1, 3, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_results);
    auto aws = std::make_shared<FakeAws>();
    int n = 0;
    // Requests beyond the scripted pages get the last page again instead of an out-of-range read,
    // so an import that asks too often shows up in the request count.
    aws->handle("cost-optimization-hub", "ListRecommendations",
                [&](const Json&, const std::string&) { return c.pages[std::min<std::size_t>(n++, c.pages.size() - 1)]; });
    CostOptimizationHubClient client(aws->session("eu-west-1"));
    auto findings = client.ingest("acme", c.max_results);
    EXPECT_EQ(findings.size(), c.findings);
    auto calls = aws->calls("cost-optimization-hub", "ListRecommendations");
    ASSERT_EQ(calls.size(), c.requests);
    // The session is set to eu-west-1, yet the call has to go to us-east-1.
    EXPECT_EQ(calls[0].region, "us-east-1");
    // Whole-object equality also proves that the first request carries no nextToken key.
    EXPECT_EQ(calls[0].params, (Json{{"maxResults", c.page_size}}));
    if (calls.size() > 1) {
      EXPECT_EQ(calls[1].params, (Json{{"maxResults", c.page_size}, {"nextToken", "a"}}));
    }
  }
}

// A failed call and a malformed record both end the import without throwing to the caller, and
// whatever was gathered before is returned.
TEST(HubImport, FailuresKeepWhatWasGathered) {
  auto aws = std::make_shared<FakeAws>();
  aws->fail("cost-optimization-hub", "ListRecommendations", "AccessDeniedException", "no");
  CostOptimizationHubClient denied(aws->session());
  drossmark::log::Capture cap;
  EXPECT_TRUE(denied.ingest().empty());
  EXPECT_EQ(cap.messages(spdlog::level::warn),
            std::vector<std::string>{"Access denied for Cost Optimization Hub. Ensure the IAM policy includes "
                                     "cost-optimization-hub:ListRecommendations"});
  // A denied import still writes its closing summary, with a count of zero.
  EXPECT_EQ(cap.messages(spdlog::level::info), std::vector<std::string>{"Ingested 0 findings from Cost Optimization Hub"});

  // A malformed record on the third page: the first two pages and the records before it survive.
  auto aws2 = std::make_shared<FakeAws>();
  int n = 0;
  aws2->handle("cost-optimization-hub", "ListRecommendations", [&](const Json&, const std::string&) {
    ++n;
    // Calls one and two return two good records each. The third returns one good record, then the
    // unparsable savings, then a record that must not be reached, so 2 + 2 + 1 = 5 findings are
    // expected.
    if (n < 3) return page(n * 10, 2, "next-" + std::to_string(n));
    Json p = page(100, 1, "next-3");
    p["items"].push_back(rec("Ec2Instance", "arn:aws:ec2:us-east-1:111122223333:instance/i-1", "lots"));
    p["items"].push_back(rec("Ec2Instance", "a:b:c:d:e/i-never"));
    return p;
  });
  // Drops the messages of the denied import, so that the count of one warning below covers this
  // run alone.
  cap.clear();
  auto findings = CostOptimizationHubClient(aws2->session()).ingest("t");
  EXPECT_EQ(findings.size(), 5u);
  // The third page carries a further token, so a count of 3 shows that the error also stops the
  // paging.
  EXPECT_EQ(n, 3);
  ASSERT_EQ(cap.messages(spdlog::level::warn).size(), 1u);
  // rfind with position 0 tests for a prefix; the error text after it is left open.
  EXPECT_EQ(cap.messages(spdlog::level::warn)[0].rfind("Cost Optimization Hub ingestion failed: ", 0), 0u);
}

// A record whose ARN AWS would not write is skipped, named as an import failure, and its neighbours stand.
TEST(HubImport, AHostileArnSkipsOnlyItsRecordAndIsAFailure) {
  auto aws = std::make_shared<FakeAws>();
  aws->on("cost-optimization-hub", "ListRecommendations",
          {{"items",
            {rec("Ec2Instance", "arn:aws:ec2:us-east-1;touch x:111122223333:instance/i-1"),
             rec("Ec2Instance", "arn:aws:ec2:us-east-1:111122223333:instance/i-0abc"),
             rec("Ec2Instance", "arn:aws:ec2:us-east-1:1111\n22223333:instance/i-2")}}});
  std::optional<std::string> failure;
  drossmark::log::Capture cap;
  // The limit is spelled out only to reach the third argument, through which ingest reports
  // failures to its caller besides logging them.
  auto findings = CostOptimizationHubClient(aws->session()).ingest("t", 1000, &failure);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].resource_id, "i-0abc");
  ASSERT_TRUE(failure);
  // Failures are listed in record order and joined with "; ", so the text starts with the first
  // refused ARN, and the next check finds the second entry behind the separator.
  EXPECT_EQ(failure->find("recommendations: one skipped: ARN 'arn:aws:ec2:us-east-1;touch x:"), 0u) << *failure;
  EXPECT_NE(failure->find("; recommendations: one skipped: "), std::string::npos) << *failure;
  // The second refused ARN contains a raw line break, which must not reach the message.
  EXPECT_EQ(failure->find('\n'), std::string::npos);  // shown on one line
  // One warning for each skipped record.
  EXPECT_EQ(cap.messages(spdlog::level::warn).size(), 2u);
}

TEST(HubImport, RefusesANonPositiveLimitAndSurvivesAClientThatCannotBeMade) {
  auto aws = std::make_shared<FakeAws>();
  CostOptimizationHubClient client(aws->session());
  // A limit of zero or less is a caller's mistake, so it throws, unlike service failures. The
  // empty call list below shows that the check comes before any request.
  EXPECT_THROW(client.ingest("t", 0), std::invalid_argument);
  EXPECT_THROW(client.ingest("t", -5), std::invalid_argument);
  EXPECT_TRUE(aws->calls().empty());

  // The name aws:: still means the namespace although a local variable aws is in scope, because
  // lookup before :: ignores variables.
  struct NoClients : aws::Session {
    std::shared_ptr<aws::Client> client(const std::string&, const aws::ClientOptions&) override {
      throw aws::CredentialsError("no credentials");
    }
    std::optional<std::string> region_name() const override { return std::nullopt; }
  };
  auto broken = std::make_shared<NoClients>();
  drossmark::log::Capture cap;
  EXPECT_TRUE(CostOptimizationHubClient(broken).ingest().empty());
  EXPECT_EQ(cap.messages(spdlog::level::warn),
            std::vector<std::string>{"Could not create Cost Optimization Hub client: no credentials"});
  // Without a client the import ends before its summary line, unlike the denied call, which does
  // log one.
  EXPECT_TRUE(cap.messages(spdlog::level::info).empty());
}

// Savings below zero or past a double's range would flow into every total (-$729,996.00, $inf): only
// the record that holds them is skipped, with a line saying so.
TEST(HubImport, AmountsThatAreNoMoneySkipOnlyTheirRecord) {
  // Contrast with the text "lots" in FailuresKeepWhatWasGathered, which ends the import: a
  // negative or out-of-range amount costs just its own record, and the good record after the three
  // bad ones must still arrive. A saving of exactly 0.0 is valid and kept.
  auto aws = std::make_shared<FakeAws>();
  aws->on("cost-optimization-hub", "ListRecommendations",
          {{"items",
            {rec("Ec2Instance", "arn:aws:ec2:us-east-1:111122223333:instance/i-1"),
             rec("Ec2Instance", "arn:aws:ec2:us-east-1:111122223333:instance/i-neg", -729996.0),
             rec("Ec2Instance", "arn:aws:ec2:us-east-1:111122223333:instance/i-huge", "1e400"),
             rec("Ec2Instance", "arn:aws:ec2:us-east-1:111122223333:instance/i-text", Json{{"value", "-5"}}),
             rec("Ec2Instance", "arn:aws:ec2:us-east-1:111122223333:instance/i-2", 0.0)}}});
  drossmark::log::Capture cap;
  const auto findings = CostOptimizationHubClient(aws->session()).ingest("t");
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].resource_id, "i-1");
  EXPECT_EQ(findings[1].resource_id, "i-2");
  // The message names the field that was read, so the object form reports
  // estimatedMonthlySavings.value. The text "-5" is parsed first and shown as the number -5.0,
  // while "1e400" has no finite value and is quoted as received.
  EXPECT_EQ(cap.messages(spdlog::level::warn),
            (std::vector<std::string>{
                "Skipping a Cost Optimization Hub recommendation: estimatedMonthlySavings is negative (-729996.0)",
                "Skipping a Cost Optimization Hub recommendation: estimatedMonthlySavings is out of range: '1e400'",
                "Skipping a Cost Optimization Hub recommendation: estimatedMonthlySavings.value is negative (-5.0)"}));
}
