/*
 * Checks how Compute Optimizer recommendations for instances, volumes and functions become
 * findings, first record by record and then through the client that pages over regions. A mapping
 * function has three outcomes: a finding, no finding for a record that is no waste candidate, or
 * an exception for a record it cannot accept. The import tests show what these mean for a run: no
 * finding is passed over silently, a bad ARN or a negative saving costs one record and a warning,
 * and other errors end that kind of recommendation in that region. Findings read before an error
 * are kept. The fake AWS session supplies the pages and records the calls, so the tests can also
 * check what was requested.
 */
#include "drossmark/ingestion/rightsizing_feed.hpp"
#include "drossmark/ingestion/feed_common.hpp"

#include <gtest/gtest.h>

#include "drossmark/util/log.hpp"
#include "support/fake_aws.hpp"

using drossmark::Json;
using drossmark::core::schemas::BlastRadiusLevel;
using drossmark::core::schemas::Category;
using drossmark::core::schemas::Confidence;
using drossmark::core::schemas::OwnershipSignal;
using drossmark::testing::FakeAws;
using namespace drossmark::ingestion::rightsizing_feed;

namespace {
// The account, region and instance id expected in the first mapping test are all taken from this
// string, so changing it means changing those expectations too.
const char* const INSTANCE_ARN = "arn:aws:ec2:eu-west-1:123456789012:instance/i-0abc0abc";

// Builds a complete instance record around the given options. Tests that need several records must
// overwrite instanceArn, as they would otherwise all share one id.
Json ec2_rec(Json options, const char* finding = "OVER_PROVISIONED") {
  return Json{{"instanceArn", INSTANCE_ARN},
              {"finding", finding},
              {"currentInstanceType", "m5.2xlarge"},
              {"findingReasonCodes", {"CPUOverprovisioned", "MemoryOverprovisioned"}},
              {"recommendationOptions", std::move(options)}};
}
// Builds one recommendation option. A null risk or saving leaves its key out altogether, which is
// how the tests express an absent field as opposed to one with a bad value.
Json option(Json risk, Json savings, const char* type = "m5.xlarge") {
  Json o = {{"instanceType", type}};
  if (!risk.is_null()) o["performanceRisk"] = risk;
  if (!savings.is_null()) o["savingsOpportunity"] = {{"estimatedMonthlySavings", {{"currency", "EUR"}, {"value", savings}}}};
  return o;
}
}  // namespace

TEST(ComputeOptimizerMapping, Ec2RecommendationBecomesAnOverprovisionedFinding) {
  // The second option has the lower risk and the far larger saving on purpose: picking the best
  // option would give 500 and adding them up 570.08, so 70.08 can only come from the first.
  auto f = map_ec2_recommendation(ec2_rec({option(1.0, 70.08), option(0.0, 500.0, "m5.large")}), "acme");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->tenant_id, "acme");
  EXPECT_EQ(f->account_id, "123456789012");
  EXPECT_EQ(f->region, "eu-west-1");
  EXPECT_EQ(f->resource_id, "i-0abc0abc");
  EXPECT_EQ(f->resource_type, "ec2:instance");
  EXPECT_EQ(f->rule_id, "CO-EC2-RIGHTSIZE");
  EXPECT_EQ(f->category, Category::OVERPROVISIONED);
  EXPECT_EQ(f->confidence, Confidence::HIGH);
  EXPECT_EQ(f->impact_reach, BlastRadiusLevel::HIGH);
  EXPECT_EQ(f->estimated_monthly_waste_usd, 70.08);  // only the first option counts; currency not read
  EXPECT_EQ(f->pricing_basis, "actual");
  EXPECT_EQ(f->ownership_signal, OwnershipSignal::UNKNOWN);
  EXPECT_TRUE(f->tags.empty());
  EXPECT_FALSE(f->adjusted_monthly_waste_usd);
  // Comparing the dumped text checks the whole evidence object at once, so an additional or
  // missing key fails as well as a wrong value.
  EXPECT_EQ(f->evidence.dump(), Json({{"source", "compute-optimizer"},
                                      {"finding_type", "OVER_PROVISIONED"},
                                      {"current_instance_type", "m5.2xlarge"},
                                      {"recommended_instance_type", "m5.xlarge"},
                                      {"finding_reasons", {"CPUOverprovisioned", "MemoryOverprovisioned"}}})
                                    .dump());
}

TEST(ComputeOptimizerMapping, Ec2ConfidenceFollowsPerformanceRisk) {
  struct Case {
    Json risk;
    Confidence confidence;
  };
  // The limits belong to the better band: 2.0 is still HIGH and 4.0 still MEDIUM, while 2.5 and
  // 4.5 fall into the next one. The null row is an option without a risk, which is rated like a
  // risk of zero.
  const Case cases[] = {{0.0, Confidence::HIGH}, {2.0, Confidence::HIGH}, {2.5, Confidence::MEDIUM},
                        {4.0, Confidence::MEDIUM}, {4.5, Confidence::LOW}, {nullptr, Confidence::HIGH}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.risk.dump());
    EXPECT_EQ(map_ec2_recommendation(ec2_rec({option(c.risk, 1)}), "t")->confidence, c.confidence);
  }
  // With no options at all the confidence is MEDIUM, not the HIGH of an option that merely lacks
  // its risk. The record still becomes a finding, with "unknown" for the types and a waste of
  // zero.
  auto bare = map_ec2_recommendation(Json{{"instanceArn", INSTANCE_ARN}, {"finding", "OVER_PROVISIONED"}}, "t");
  EXPECT_EQ(bare->confidence, Confidence::MEDIUM);
  EXPECT_EQ(bare->evidence["current_instance_type"], "unknown");
  EXPECT_EQ(bare->evidence["recommended_instance_type"], "unknown");
  EXPECT_EQ(bare->estimated_monthly_waste_usd, 0.0);
  // A whole number and a number written as a string are both read as a double: 12 gives 12.0 and
  // "7.5" gives 7.5.
  EXPECT_EQ(map_ec2_recommendation(ec2_rec({option(1, 12)}), "t")->estimated_monthly_waste_usd, 12.0);
  EXPECT_EQ(map_ec2_recommendation(ec2_rec({option(1, "7.5")}), "t")->estimated_monthly_waste_usd, 7.5);
}

TEST(ComputeOptimizerMapping, RecordsThatAreNoWasteCandidateGiveNoFinding) {
  // The API's own spelling is kept like the upper-case one; under-provisioned is never waste.
  EXPECT_EQ(map_ec2_recommendation(ec2_rec({option(1, 5)}, "Overprovisioned"), "t")->evidence["finding_type"],
            "Overprovisioned");
  EXPECT_FALSE(map_ec2_recommendation(ec2_rec({option(1, 5)}, "Underprovisioned"), "t"));
  EXPECT_FALSE(map_ec2_recommendation(ec2_rec({option(1, 5)}, "UNDER_PROVISIONED"), "t"));
  EXPECT_FALSE(map_ec2_recommendation(ec2_rec({option(1, 5)}, "OPTIMIZED"), "t"));
  // The two accepted spellings are matched exactly; another case gives no finding and no error.
  EXPECT_FALSE(map_ec2_recommendation(ec2_rec({option(1, 5)}, "over_provisioned"), "t"));
  // A missing or empty ARN is passed over quietly, in contrast to an ARN that is present but
  // malformed, which throws further down.
  EXPECT_FALSE(map_ec2_recommendation(Json{{"finding", "OVER_PROVISIONED"}}, "t"));
  EXPECT_FALSE(map_ec2_recommendation(Json{{"instanceArn", ""}, {"finding", "OVER_PROVISIONED"}}, "t"));
  EXPECT_FALSE(map_ebs_recommendation(Json{{"volumeArn", "arn:aws:ec2:us-east-1:123456789012:volume/vol-11111111"}, {"finding", "notoptimized"}}, "t"));
  EXPECT_FALSE(map_lambda_recommendation(Json{{"functionArn", "arn:aws:lambda:us-east-1:123456789012:function:f"}, {"finding", "Optimized"}}, "t"));
  // An ARN whose resource part is empty names nothing to act on: the record is refused as such.
  using drossmark::ingestion::feed_common::BadArn;
  EXPECT_THROW(map_ec2_recommendation(Json{{"instanceArn", "arn:aws:ec2:us-east-1:123456789012:instance/"}, {"finding", "Overprovisioned"}}, "t"), BadArn);
  EXPECT_THROW(map_ebs_recommendation(Json{{"volumeArn", "arn:aws:ec2:us-east-1:123456789012:volume/"}, {"finding", "NotOptimized"}}, "t"), BadArn);
  // The second ARN ends before the function part altogether, so both an empty name and an absent
  // one are covered.
  for (const char* arn : {"arn:aws:lambda:us-east-2:123456789012:function:", "arn:aws:lambda:us-east-2:123456789012:"})
    EXPECT_THROW(map_lambda_recommendation(Json{{"functionArn", arn}, {"finding", "NotOptimized"}}, "t"), BadArn) << arn;
  // Malformed records raise.
  EXPECT_ANY_THROW(map_ec2_recommendation(Json{{"instanceArn", 5}, {"finding", "OVER_PROVISIONED"}}, "t"));
  // A string is accepted only if it reads as a number: "7.5" passed as a saving above, but "high"
  // and "lots" raise instead of counting as zero.
  EXPECT_ANY_THROW(map_ec2_recommendation(ec2_rec({option("high", 5)}), "t"));
  EXPECT_ANY_THROW(map_ec2_recommendation(ec2_rec({option(1, "lots")}), "t"));
  // A saving too large for a double is not an infinite saving.
  EXPECT_ANY_THROW(map_ec2_recommendation(ec2_rec({option(1, "8.5e888888")}), "t"));
  // The negative side and the volume mapper follow the same rule: -9e999 is beyond the range of a
  // double and must not turn into minus infinity.
  EXPECT_ANY_THROW(map_ebs_recommendation(
      Json{{"volumeArn", "arn:aws:ec2:us-east-1:123456789012:volume/vol-11111111"},
           {"finding", "NotOptimized"},
           {"volumeRecommendationOptions",
            {{{"savingsOpportunity", {{"estimatedMonthlySavings", {{"value", "-9e999"}}}}}}}}},
      "t"));
  // Here the options list holds a plain string where an object is expected.
  EXPECT_ANY_THROW(map_ec2_recommendation(ec2_rec({"m5.large"}), "t"));
}

// An imported ARN is held to what AWS writes, as the pieces go into the store, the reports and the
// proposed commands: partition, service, region code, 12-digit account and the resource id of its
// type. Anything else is refused (BadArn), never filed as whatever follows its last "/".
TEST(ComputeOptimizerMapping, ArnPiecesGiveAccountAndRegion) {
  auto f = map_ec2_recommendation(
      Json{{"instanceArn", "arn:aws:ec2:ap-south-1:111122223333:instance/i-0123456789abcdef0"},
           {"finding", "OVER_PROVISIONED"}},
      "t");
  EXPECT_EQ(f->account_id, "111122223333");
  EXPECT_EQ(f->region, "ap-south-1");
  EXPECT_EQ(f->resource_id, "i-0123456789abcdef0");
  // A partition other than plain aws is accepted, and a region code may have more than three
  // parts, as us-gov-west-1 has.
  EXPECT_EQ(map_ec2_recommendation(Json{{"instanceArn", "arn:aws-us-gov:ec2:us-gov-west-1:111122223333:instance/i-11111111"},
                                        {"finding", "OVER_PROVISIONED"}},
                                   "t")
                ->region,
            "us-gov-west-1");

  using drossmark::ingestion::feed_common::BadArn;
  // The rows break the ARN in different places, so that each check is exercised and not just the
  // first to fail. The last row is a valid ARN followed by a line feed: the whole string has to
  // match, not only its beginning.
  const char* const instances[] = {
      "arn:aws:ec2:eu-north-1",                                      // too few pieces
      "i-22222222",                                                  // no ARN at all
      "arn:aws:ec2::444455556666:instance/i-33333333",               // no region
      "arn:aws:ec2:us-east-1;touch x:111122223333:instance/i-33333333",  // no region code
      "arn:aws:ec2:../../etc:111122223333:instance/i-33333333",
      "arn:aws:ec2:us-east-1:1111\n22223333:instance/i-33333333",   // a line feed in the account
      "arn:aws:ec2:us-east-1:1:instance/i-33333333",                 // not a 12-digit account
      "arn:aws:s3:us-east-1:111122223333:instance/i-33333333",       // another service
      "arn:evil:ec2:us-east-1:111122223333:instance/i-33333333",     // no partition
      "arn:aws:ec2:us-east-1:111122223333:volume/vol-33333333",      // another resource type
      "arn:aws:ec2:us-east-1:111122223333:instance/../../i-33333333",
      "arn:aws:ec2:us-east-1:111122223333:instance/i-3;reboot",
      "arn:aws:ec2:us-east-1:111122223333:instance/i-33333333\n",
  };
  for (const char* arn : instances)
    EXPECT_THROW(map_ec2_recommendation(Json{{"instanceArn", arn}, {"finding", "OVER_PROVISIONED"}}, "t"), BadArn)
        << arn;
  // The second ARN is a good one for an instance but is refused here, because each mapper accepts
  // only its own resource type.
  for (const char* arn : {"arn:aws:ec2:us-east-1:111122223333:volume/vol-1$(id)",
                          "arn:aws:ec2:us-east-1:111122223333:instance/i-11111111"})
    EXPECT_THROW(map_ebs_recommendation(Json{{"volumeArn", arn}, {"finding", "NotOptimized"}}, "t"), BadArn) << arn;
  // One qualifier after a function name is allowed, as the next test shows; f:1:2 has two and is
  // refused. The last row has the right resource part under the wrong service.
  for (const char* arn : {"arn:aws:lambda:us-east-1:111122223333:function:a b",
                          "arn:aws:lambda:us-east-1:111122223333:function:f:1:2",
                          "arn:aws:lambda:us-east-1:111122223333:layer:f",
                          "arn:aws:ec2:us-east-1:111122223333:function:f"})
    EXPECT_THROW(map_lambda_recommendation(Json{{"functionArn", arn}, {"finding", "NotOptimized"}}, "t"), BadArn)
        << arn;
}

TEST(ComputeOptimizerMapping, VolumesAndFunctions) {
  // The saving is given as the whole number 41 and has no currency, which shows that neither a
  // fraction nor a currency is needed.
  auto volume = map_ebs_recommendation(
      Json{{"volumeArn", "arn:aws:ec2:us-west-2:123456789012:volume/vol-99999999"},
           {"finding", "NotOptimized"},
           {"currentConfiguration", {{"volumeType", "io1"}, {"volumeSize", 500}, {"volumeBaselineIOPS", 3000}}},
           {"volumeRecommendationOptions",
            {{{"savingsOpportunity", {{"estimatedMonthlySavings", {{"value", 41}}}}}}}}},
      "t");
  ASSERT_TRUE(volume);
  EXPECT_EQ(volume->resource_id, "vol-99999999");
  EXPECT_EQ(volume->resource_type, "ec2:volume");
  EXPECT_EQ(volume->rule_id, "CO-EBS-RIGHTSIZE");
  EXPECT_EQ(volume->confidence, Confidence::MEDIUM);
  EXPECT_EQ(volume->impact_reach, BlastRadiusLevel::MEDIUM);
  EXPECT_EQ(volume->estimated_monthly_waste_usd, 41.0);
  EXPECT_EQ(volume->evidence.dump(), Json({{"source", "compute-optimizer"},
                                           {"finding_type", "NotOptimized"},
                                           {"current_volume_type", "io1"},
                                           {"current_size_gb", 500},
                                           {"current_iops", 3000}})
                                         .dump());
  // A volume without its configuration still gives a finding, but its defaults differ from those
  // of an instance: an empty type instead of "unknown", and a size of 0.
  auto bare_volume = map_ebs_recommendation(
      Json{{"volumeArn", "arn:aws:ec2:us-west-2:123456789012:volume/vol-88888888"}, {"finding", "NotOptimized"}}, "t");
  EXPECT_EQ(bare_volume->evidence["current_volume_type"], "");
  EXPECT_EQ(bare_volume->evidence["current_size_gb"], 0);

  struct Case {
    const char* arn;
    const char* id;
  };
  // A version or alias after the name is dropped, so the plain ARN and those ending in 7, live or
  // $LATEST all give the same resource id.
  const Case functions[] = {
      {"arn:aws:lambda:us-east-1:123456789012:function:resize-images", "resize-images"},
      {"arn:aws:lambda:us-east-1:123456789012:function:resize-images:7", "resize-images"},
      {"arn:aws:lambda:us-east-1:123456789012:function:resize-images:live", "resize-images"},
      {"arn:aws:lambda:us-east-1:123456789012:function:resize-images:$LATEST", "resize-images"},
  };
  for (const auto& c : functions) {
    SCOPED_TRACE(c.arn);
    auto f = map_lambda_recommendation(Json{{"functionArn", c.arn},
                                            {"finding", "NotOptimized"},
                                            {"currentMemorySize", 3008},
                                            {"memorySizeRecommendationOptions",
                                             {{{"savingsOpportunity", {{"estimatedMonthlySavings", {{"value", 3.2}}}}}}}}},
                                       "t");
    // Stops the test before f is dereferenced, since a record that is no candidate gives an empty
    // result.
    ASSERT_TRUE(f);
    EXPECT_EQ(f->resource_id, c.id);
    EXPECT_EQ(f->resource_type, "lambda:function");
    EXPECT_EQ(f->rule_id, "CO-LAMBDA-RIGHTSIZE");
    EXPECT_EQ(f->impact_reach, BlastRadiusLevel::LOW);
    EXPECT_EQ(f->estimated_monthly_waste_usd, 3.2);
    EXPECT_EQ(f->evidence.dump(),
              Json({{"source", "compute-optimizer"}, {"finding_type", "NotOptimized"}, {"current_memory_mb", 3008}}).dump());
  }
}

namespace {
// Builds one page of minimal instance records. Without a token the nextToken key is absent, which
// is a different case from the empty token used for volumes below.
Json ec2_page(std::vector<std::string> ids, std::optional<std::string> token) {
  Json recs = Json::array();
  for (const auto& id : ids)
    recs.push_back({{"instanceArn", "arn:aws:ec2:us-east-1:123456789012:instance/" + id}, {"finding", "OVER_PROVISIONED"}});
  Json page = {{"instanceRecommendations", recs}};
  if (token) page["nextToken"] = *token;
  return page;
}
// Keeps the order of the findings, so comparing with a list of ids checks the order of the import
// as well as its content.
std::vector<std::string> ids_of(const std::vector<Finding>& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) out.push_back(f.resource_id);
  return out;
}
}  // namespace

TEST(ComputeOptimizerImport, ReadsEveryPageOfEveryKindPerRegion) {
  auto aws = std::make_shared<FakeAws>();
  // In us-east-1 the token leads from the first page to t2 and then to t3, where the request
  // fails. The other region has a single page, which shows that the failure does not carry over to
  // it.
  aws->handle("compute-optimizer", "GetEC2InstanceRecommendations", [](const Json& p, const std::string& region) {
    if (region == "eu-west-1") return ec2_page({"i-0e0e0e0e"}, std::nullopt);
    if (!p.contains("nextToken")) return ec2_page({"i-11111111", "i-22222222"}, "t2");
    if (p["nextToken"] == "t2") return ec2_page({"i-33333333"}, "t3");
    throw aws::ServiceError("ThrottlingException", "slow down", 400, "GetEC2InstanceRecommendations");
  });
  // The same answer is served for both regions, which is why vol-11111111 turns up twice in the
  // result. The second volume is Optimized and yields nothing.
  aws->on("compute-optimizer", "GetEBSVolumeRecommendations",
          {{"volumeRecommendations",
            {{{"volumeArn", "arn:aws:ec2:us-east-1:123456789012:volume/vol-11111111"}, {"finding", "NotOptimized"}},
             {{"volumeArn", "arn:aws:ec2:us-east-1:123456789012:volume/vol-22222222"}, {"finding", "Optimized"}}}},
           {"nextToken", ""}});
  // Fails in both regions, so one kind is unavailable throughout while the other two are still
  // imported.
  aws->fail("compute-optimizer", "GetLambdaFunctionRecommendations", "OptInRequiredException", "not enrolled");
  ComputeOptimizerClient client(aws->session());
  drossmark::log::Capture cap;
  auto findings = client.ingest("acme", std::vector<std::string>{"us-east-1", "eu-west-1"});
  // The order is by region as requested, and within a region instances come before volumes. The
  // three instances read before the throttled page are kept.
  EXPECT_EQ(ids_of(findings), (std::vector<std::string>{"i-11111111", "i-22222222", "i-33333333", "vol-11111111", "i-0e0e0e0e", "vol-11111111"}));
  for (const auto& f : findings) EXPECT_EQ(f.tenant_id, "acme");
  // The calls are listed in the order they were made, so the first two are the first and second
  // page of us-east-1.
  const auto first = aws->calls("compute-optimizer", "GetEC2InstanceRecommendations");
  EXPECT_EQ(first[0].params, Json::object());  // nothing but the token is ever sent
  EXPECT_EQ(first[1].params, (Json{{"nextToken", "t2"}}));
  // One call for each of the two regions; following the empty token would have made more.
  EXPECT_EQ(aws->calls("compute-optimizer", "GetEBSVolumeRecommendations").size(), 2u);  // "" ends paging
  // Three warnings in the order of the work: the throttled instances and the functions of
  // us-east-1, then the functions of eu-west-1. A failure names its kind and region, as the AWS
  // error text alone has no region.
  EXPECT_EQ(cap.messages(spdlog::level::warn),
            (std::vector<std::string>{
                "EC2 Compute Optimizer failed in us-east-1: An error occurred (ThrottlingException) when calling the "
                "GetEC2InstanceRecommendations operation: slow down",
                "Lambda Compute Optimizer failed in us-east-1: An error occurred (OptInRequiredException) when "
                "calling the GetLambdaFunctionRecommendations operation: not enrolled",
                "Lambda Compute Optimizer failed in eu-west-1: An error occurred (OptInRequiredException) when "
                "calling the GetLambdaFunctionRecommendations operation: not enrolled"}));
  // us-east-1 gives 3 instances and 1 volume, eu-west-1 gives 1 and 1, which makes 6. The total is
  // logged even though parts of the import failed.
  EXPECT_EQ(cap.messages(spdlog::level::info), std::vector<std::string>{"Ingested 6 findings from Compute Optimizer"});
}

TEST(ComputeOptimizerImport, RegionsDefaultToUsEast1AndAnEmptyListReadsNothing) {
  auto aws = std::make_shared<FakeAws>();
  aws->lenient();
  ComputeOptimizerClient client(aws->session());
  drossmark::log::Capture cap;
  EXPECT_TRUE(client.ingest().empty());
  // A single client serves all three kinds of recommendation in a region, so one entry is expected
  // and not three.
  EXPECT_EQ(aws->clients_made(), std::vector<std::string>{"compute-optimizer@us-east-1"});
  // An explicitly empty list is not the same as no list: it does not fall back to the default
  // region, and the number of clients stays at one.
  EXPECT_TRUE(client.ingest("t", std::vector<std::string>{}).empty());
  EXPECT_EQ(aws->clients_made().size(), 1u);
  // The summary line is written for both runs, including the one that contacted no region.
  EXPECT_EQ(cap.messages(spdlog::level::info),
            (std::vector<std::string>{"Ingested 0 findings from Compute Optimizer",
                                      "Ingested 0 findings from Compute Optimizer"}));
}

TEST(ComputeOptimizerImport, AMalformedRecordEndsOnlyThatKind) {
  auto aws = std::make_shared<FakeAws>();
  aws->lenient();
  // The first record becomes a finding, the second is passed over, and the third raises because
  // its ARN is a number. That ends the instances for this region: i-99999999 is not mapped
  // although it is valid, and the "more" token is not followed.
  aws->on("compute-optimizer", "GetEC2InstanceRecommendations",
          {{"instanceRecommendations",
            {{{"instanceArn", "arn:aws:ec2:us-east-1:123456789012:instance/i-11111111"}, {"finding", "OVER_PROVISIONED"}},
             {{"finding", "OVER_PROVISIONED"}},  // no ARN: skipped silently
             {{"instanceArn", 42}, {"finding", "OVER_PROVISIONED"}},
             {{"instanceArn", "arn:aws:ec2:us-east-1:123456789012:instance/i-99999999"}, {"finding", "OVER_PROVISIONED"}}}},
           {"nextToken", "more"}});
  // Functions are read after instances in the same region, so the finding for f shows that the
  // import went on past the error.
  aws->on("compute-optimizer", "GetLambdaFunctionRecommendations",
          {{"lambdaFunctionRecommendations",
            {{{"functionArn", "arn:aws:lambda:us-east-1:123456789012:function:f"}, {"finding", "NotOptimized"}}}}});
  ComputeOptimizerClient client(aws->session());
  auto findings = client.ingest();
  EXPECT_EQ(ids_of(findings), (std::vector<std::string>{"i-11111111", "f"}));
  // A second call would mean that paging had continued after the malformed record.
  EXPECT_EQ(aws->calls("compute-optimizer", "GetEC2InstanceRecommendations").size(), 1u);
}

// An item whose ARN is not what AWS writes is skipped with a warning and makes the import incomplete
// (an import failure, so the scan is partial); its neighbours are imported.
TEST(ComputeOptimizerImport, AnInvalidArnSkipsOnlyItsRecordAndIsAFailure) {
  auto aws = std::make_shared<FakeAws>();
  aws->lenient();
  // The bad record stands between two good ones, so that keeping both shows the import neither
  // dropped what came before nor stopped there.
  aws->on("compute-optimizer", "GetEC2InstanceRecommendations",
          {{"instanceRecommendations",
            {{{"instanceArn", "arn:aws:ec2:us-east-1:123456789012:instance/i-11111111"}, {"finding", "OVER_PROVISIONED"}},
             {{"instanceArn", "arn:aws:ec2:us-east-1;touch x:123456789012:instance/i-22222222"},
              {"finding", "OVER_PROVISIONED"}},
             {{"instanceArn", "arn:aws:ec2:us-east-1:123456789012:instance/i-33333333"}, {"finding", "OVER_PROVISIONED"}}}}});
  drossmark::log::Capture cap;
  std::vector<ImportFailure> failures;
  // The failure list is an optional output that the other tests leave out. Passing no region list
  // means us-east-1, which is the region expected in the failure below.
  const auto findings = ComputeOptimizerClient(aws->session()).ingest("t", std::nullopt, &failures);
  EXPECT_EQ(ids_of(findings), (std::vector<std::string>{"i-11111111", "i-33333333"}));
  // The same reason text has to appear both in the log and in the failure, each with its own
  // prefix, so it is kept in one place. It quotes the whole ARN so that the record can be found.
  const std::string why = "ARN 'arn:aws:ec2:us-east-1;touch x:123456789012:instance/i-22222222' does not name a region code";
  EXPECT_TRUE(cap.contains("Skipping a Compute Optimizer EC2 recommendation in us-east-1: " + why))
      << ::testing::PrintToString(cap.messages(spdlog::level::warn));
  // Guards the access to failures[0] and also shows that one bad record is reported once.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].region, "us-east-1");
  EXPECT_EQ(failures[0].error, "EC2 recommendations: one skipped: " + why);
}

TEST(ComputeOptimizerImport, SavingsThatAreNoMoneySkipOnlyTheirRecord) {
  auto aws = std::make_shared<FakeAws>();
  aws->lenient();
  // The negative record is placed first in the page, so the finding for the second one shows that
  // reading went on.
  Json negative = ec2_rec(Json::array({option(1, -5.0)}));
  negative["instanceArn"] = "arn:aws:ec2:us-east-1:123456789012:instance/i-0bad0bad";
  Json fine = ec2_rec(Json::array({option(1, 12.5)}));
  // Both records come from the same helper with the same ARN; without distinct ids the check could
  // not tell which of them survived.
  fine["instanceArn"] = "arn:aws:ec2:us-east-1:123456789012:instance/i-00c0ffee";
  aws->on("compute-optimizer", "GetEC2InstanceRecommendations", {{"instanceRecommendations", {negative, fine}}});
  drossmark::log::Capture cap;
  const auto findings = ComputeOptimizerClient(aws->session()).ingest();
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].resource_id, "i-00c0ffee");
  EXPECT_EQ(findings[0].estimated_monthly_waste_usd, 12.5);
  // The warning names the field and the refused amount. A negative saving is a skipped record, not
  // a finding with a waste of zero.
  EXPECT_TRUE(cap.contains("Skipping a Compute Optimizer EC2 recommendation in us-east-1: "
                           "estimatedMonthlySavings.value is negative (-5.0)"))
      << ::testing::PrintToString(cap.messages(spdlog::level::warn));
}
