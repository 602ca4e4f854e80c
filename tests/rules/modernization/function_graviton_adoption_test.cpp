#include "drossmark/rules/modernization/function_graviton_adoption.hpp"

#include <gtest/gtest.h>

#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/rules/kit.hpp"
#include "rules/rule_test_support.hpp"
#include "support/references_support.hpp"

namespace drossmark::rules::modernization::function_graviton_adoption {
namespace {
using core::schemas::Confidence;
using core::schemas::OwnershipSignal;
using drossmark::testing::fake_account;
using drossmark::testing::FakeAws;
using drossmark::testing::keys_of;
using drossmark::testing::scan_time;
using drossmark::testing::TEST_ACCOUNT;
using exemptions::label_waiver::ExemptionChecker;

const std::string ARN_PREFIX = "arn:aws:lambda:us-east-1:111122223333:function:";

Json fn(const std::string& name, const Json& fields = Json::object()) {
  Json f = {{"FunctionName", name}, {"FunctionArn", ARN_PREFIX + name}, {"Runtime", "nodejs20.x"}};
  f.update(fields);
  return f;
}

// An account listing `functions`, tagged by `tags` (function name -> tag map).
std::shared_ptr<FakeAws> account(const std::vector<Json>& functions,
                                 const std::map<std::string, Json>& tags = {}) {
  auto aws = fake_account();
  drossmark::testing::script_no_references(*aws);
  aws->pages("lambda", "ListFunctions", {{{"Functions", functions}}});
  // The region's function tags from one listing; a function without tags is not in it.
  std::vector<Json> listed;
  for (const auto& [name, tag_map] : tags) listed.push_back(drossmark::testing::tag_mapping(ARN_PREFIX + name, tag_map));
  drossmark::testing::script_tag_listing(*aws, {{"lambda:function", listed}});
  return aws;
}

std::vector<Finding> scan(const std::shared_ptr<FakeAws>& aws,
                          ScanOptions options = {.scan_time = scan_time()}) {
  return LambdaGravitonAdoption().scan(*aws->session(), "us-east-1", "tenant-1", std::move(options));
}

TEST(LambdaGravitonAdoption, RuntimesWithAnArm64Build) {
  for (const char* runtime :
       {"python3.12", "python3.9", "nodejs18.x", "nodejs20.x", "nodejs22.x", "java11", "java17", "java21",
        "dotnet6", "dotnet8", "ruby3.3", "provided.al2", "provided.al2023"})
    EXPECT_TRUE(is_graviton_compatible(runtime)) << runtime;
  // Lambda offers no arm64 build of python3.6 and python3.7, though "python3." starts them.
  for (const char* runtime : {"nodejs16.x", "ruby2.7", "go1.x", "provided", "python2.7", "java8.al2",
                              "Nodejs20.x", "dotnetcore3.1", "", "python3.6", "python3.7"})
    EXPECT_FALSE(is_graviton_compatible(runtime)) << runtime;
}

TEST(LambdaGravitonAdoption, OnlyZipFunctionsOnX86WithAReadyRuntime) {
  struct Case {
    std::string what;
    Json fields;
    bool reported;
  };
  const Case cases[] = {
      {"x86_64 listed", {{"Architectures", {"x86_64"}}, {"PackageType", "Zip"}}, true},
      {"no architectures: x86_64", Json::object(), true},
      {"arm64 already", {{"Architectures", {"arm64"}}}, false},
      {"both architectures", {{"Architectures", {"x86_64", "arm64"}}}, false},
      {"empty architectures", {{"Architectures", Json::array()}}, false},
      {"container image", {{"PackageType", "Image"}, {"Architectures", {"x86_64"}}}, false},
      {"runtime without arm64 build", {{"Runtime", "go1.x"}}, false},
      {"python3.7 has no arm64 build", {{"Runtime", "python3.7"}}, false},
      {"no runtime", {{"Runtime", nullptr}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json f = fn("f", c.fields);
    if (f["Runtime"].is_null()) f.erase("Runtime");
    auto aws = account({f});
    EXPECT_EQ(scan(aws).size(), c.reported ? 1u : 0u);
    // Tags are only read for a region with a function to report.
    EXPECT_EQ(aws->calls("resourcegroupstaggingapi", "GetResources").size(), c.reported ? 1u : 0u);
  }
}

TEST(LambdaGravitonAdoption, AdvisoryFinding) {
  auto aws = account({fn("api", {{"Runtime", "python3.12"}})});
  const auto findings = scan(aws, {.scan_time = scan_time(), .account_id = "999999999999"});
  ASSERT_EQ(findings.size(), 1u);
  const Finding& f = findings[0];
  EXPECT_EQ(f.account_id, TEST_ACCOUNT);
  EXPECT_EQ(f.resource_id, ARN_PREFIX + "api");
  EXPECT_EQ(f.resource_type, "lambda:function");
  EXPECT_EQ(f.rule_id, "AWS-LAMBDA-003");
  EXPECT_EQ(f.estimated_monthly_waste_usd, 0.0);
  EXPECT_EQ(f.impact_reach, BlastRadiusLevel::HIGH);
  EXPECT_EQ(f.ownership_signal, OwnershipSignal::UNOWNED);
  EXPECT_EQ(f.confidence, Confidence::HIGH);
  EXPECT_FALSE(f.remediation);
  EXPECT_EQ(keys_of(f.evidence),
            (std::vector<std::string>{"function_name", "function_arn", "runtime", "current_architecture",
                                      "recommended_architecture", "estimated_savings_pct", "package_type",
                                      "compatibility_unknown", "impact_reach_reason", "cost_estimate_quality",
                                      "lookback_days"}));
  EXPECT_EQ(f.evidence["runtime"], "python3.12");
  EXPECT_EQ(f.evidence["estimated_savings_pct"], "up to 20%");
  EXPECT_EQ(f.evidence["package_type"], "Zip");  // absent in the listing
  EXPECT_EQ(f.evidence["compatibility_unknown"], true);
  EXPECT_EQ(f.evidence["lookback_days"], 0);
  EXPECT_EQ(aws->calls("resourcegroupstaggingapi", "GetResources").at(0).params,
            Json::parse(R"({"ResourceTypeFilters": ["lambda:function"], "ResourcesPerPage": 100})"));
}

TEST(LambdaGravitonAdoption, OwnersAndExemptionsFromTheFunctionTags) {
  const ExemptionChecker checker;
  const ScanOptions with_checker{.scan_time = scan_time(), .exemption_checker = &checker};
  struct Case {
    std::string what;
    Json tags;
    OwnershipSignal ownership;
    Confidence confidence;
  };
  const Case cases[] = {
      {"Owner", {{"Owner", "ana"}}, OwnershipSignal::OWNED, Confidence::MEDIUM},
      {"team", {{"team", ""}}, OwnershipSignal::OWNED, Confidence::MEDIUM},
      {"case differs", {{"OWNER", "ana"}}, OwnershipSignal::UNOWNED, Confidence::HIGH},
      {"trailing blank", {{"Team ", "x"}}, OwnershipSignal::UNOWNED, Confidence::HIGH},
      {"no tags", Json::object(), OwnershipSignal::UNOWNED, Confidence::HIGH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto findings = scan(account({fn("f")}, {{"f", c.tags}}), with_checker);
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].ownership_signal, c.ownership);
    EXPECT_EQ(findings[0].confidence, c.confidence);
  }

  const std::map<std::string, Json> exempt = {{"f", {{"drossmark:exempt", "2025-12-31"}}}};
  EXPECT_TRUE(scan(account({fn("f")}, exempt), with_checker).empty());
  EXPECT_EQ(scan(account({fn("f")}, exempt)).size(), 1u);  // no checker

  // A failed tag read leaves the exemption and the owner unknown: not reported (never raised to HIGH
  // as unowned), with or without a checker, and recorded with the scan.
  for (const ExemptionChecker* given : {&checker, static_cast<const ExemptionChecker*>(nullptr)}) {
    auto denied = account({fn("f"), fn("g", {{"Runtime", "go1.x"}})});
    denied->handle("resourcegroupstaggingapi", "GetResources", nullptr);
    denied->fail("resourcegroupstaggingapi", "GetResources", "AccessDeniedException", "no");
    const auto run = drossmark::testing::scan_recording_lookups(
        LambdaGravitonAdoption(), *denied->session(), "us-east-1",
        ScanOptions{.scan_time = scan_time(), .exemption_checker = given});
    EXPECT_TRUE(run.findings.empty());
    ASSERT_EQ(run.lookups.size(), 1u);
    EXPECT_EQ(run.lookups[0].operation, "tag:GetResources");
    EXPECT_EQ(run.lookups[0].error_code, "AccessDeniedException");
    EXPECT_EQ(run.lookups[0].unjudged, 1);  // the go1.x function was never in question
  }
}

// Lambda@Edge runs x86_64 only: a us-east-1 function a CloudFront distribution associates is never
// proposed for arm64. CloudFront is read once per account (its global service); when it cannot be read
// the sources are named in the evidence and recorded once, and no other region is ever listed. Other
// sources of the map that fail decide nothing here and are not recorded by this rule. Layers are named.
TEST(LambdaGravitonAdoption, LambdaEdgeFunctionsAndLayers) {
  auto aws = account({fn("edge"), fn("plain", {{"Layers", {{{"Arn", "arn:aws:lambda:us-east-1:1:layer:np:3"}}}}})});
  aws->on("cloudfront", "ListDistributions",
          {{"DistributionList",
            {{"Quantity", 1},
             {"Items", {{{"Id", "E1"},
                         {"DefaultCacheBehavior",
                          {{"LambdaFunctionAssociations",
                            {{"Quantity", 1}, {"Items", {{{"LambdaFunctionARN", ARN_PREFIX + "edge:7"},
                                                           {"EventType", "origin-request"}}}}}}}}}}}}}});
  // A source that could name a function but says nothing of CloudFront failing: not this rule's concern.
  aws->fail("lambda", "ListEventSourceMappings", "AccessDeniedException", "no");
  auto run = drossmark::testing::scan_recording_lookups(LambdaGravitonAdoption(), *aws->session(), "us-east-1");
  ASSERT_EQ(run.findings.size(), 1u);
  EXPECT_EQ(run.findings[0].evidence["function_name"], "plain");
  EXPECT_EQ(run.findings[0].evidence["layer_arns"], Json::array({"arn:aws:lambda:us-east-1:1:layer:np:3"}));
  EXPECT_FALSE(run.findings[0].evidence.contains("dependency_checks_unread"));
  EXPECT_TRUE(run.lookups.empty());
  for (const auto& call : aws->calls("cloudfront", "ListDistributions")) EXPECT_EQ(call.region, "us-east-1");

  // CloudFront unreadable: both are reported, the source named, the failure recorded once.
  auto denied = account({fn("edge"), fn("plain")});
  denied->fail("cloudfront", "ListDistributions", "AccessDenied", "no");
  run = drossmark::testing::scan_recording_lookups(LambdaGravitonAdoption(), *denied->session(), "us-east-1");
  ASSERT_EQ(run.findings.size(), 2u);
  for (const auto& f : run.findings) {
    EXPECT_EQ(f.evidence["dependency_checks_unread"], Json::array({"cloudfront:ListDistributions (AccessDenied)"}));
  }
  ASSERT_EQ(run.lookups.size(), 1u);
  EXPECT_EQ(run.lookups[0].operation, "cloudfront:ListDistributions");
  // Lambda is read in the scanned region only: no other region's listing decides anything here.
  for (const auto& call : denied->calls()) {
    if (call.service == "lambda") {
      EXPECT_EQ(call.region, "us-east-1") << call.operation;
    }
  }

  // Outside us-east-1 no Lambda@Edge function can live: nothing of the map is read.
  auto elsewhere = account({fn("f")});
  LambdaGravitonAdoption().scan(*elsewhere->session(), "eu-west-1", "t", {.scan_time = scan_time()});
  EXPECT_TRUE(elsewhere->calls("cloudfront", "ListDistributions").empty());
  EXPECT_TRUE(elsewhere->calls("ec2", "DescribeRegions").empty());
}

TEST(LambdaGravitonAdoption, PagesAndFailures) {
  auto aws = fake_account();
  aws->lenient();
  aws->pages("lambda", "ListFunctions",
             {{{"Functions", {fn("a"), fn("b", {{"Architectures", {"arm64"}}})}}},
              Json::object(),
              {{"Functions", {fn("c")}}}});
  const auto findings = scan(aws);
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].resource_id, ARN_PREFIX + "a");
  EXPECT_EQ(findings[1].resource_id, ARN_PREFIX + "c");

  auto listing_fails = fake_account();
  listing_fails->fail("lambda", "ListFunctions", "AccessDeniedException", "no");
  EXPECT_THROW(scan(listing_fails), aws::ServiceError);
  Json nameless = fn("x");
  nameless.erase("FunctionArn");
  // A malformed item is skipped (a failed look-up names it) while its neighbours are judged.
  EXPECT_TRUE((scan(account({nameless}))).empty());
}

TEST(LambdaGravitonAdoption, RollbackRedeploysTheX86Package) {
  const LambdaGravitonAdoption rule;
  Finding f;
  f.region = "eu-west-1";
  f.evidence = {{"function_name", "orders-api"}};
  const Remediation r = rule.generate_remediation(f);
  EXPECT_FALSE(r.cli_script);
  EXPECT_FALSE(r.terraform);
  EXPECT_EQ(r.estimated_effort_minutes, 30);
  EXPECT_TRUE(r.reversible);
  // The architecture belongs to the code: update-function-code takes --architectures, the
  // configuration command does not.
  EXPECT_EQ(
      r.rollback_steps,
      (std::vector<std::string>{
          "Redeploy the previous x86_64 package with the architecture set back to x86_64: aws lambda "
          "update-function-code --function-name orders-api --region eu-west-1 --architectures x86_64 "
          "--zip-file fileb://PREVIOUS_X86_64_PACKAGE.zip",
          "For a package kept in S3, give its location instead of --zip-file: --s3-bucket BUCKET --s3-key "
          "KEY (and --s3-object-version VERSION when the bucket is versioned)"}));
  for (const auto& step : r.rollback_steps)
    EXPECT_EQ(step.find("update-function-configuration"), std::string::npos) << step;
  EXPECT_EQ(r.risk_summary,
            "Architecture change. Native dependencies must support ARM. AWS reports ~20% cost improvement.");

  Finding unnamed;
  unnamed.region = "eu-west-1";
  EXPECT_NE(rule.generate_remediation(unnamed).rollback_steps[0].find("--function-name unknown "),
            std::string::npos);
  // A name or region the shell would read as more than a name is never put into a command.
  for (const auto& [name, region] : std::vector<std::pair<std::string, std::string>>{
           {"x; rm -rf /", "eu-west-1"}, {"orders-api", "eu-west-1;id"}, {"-orders", "eu-west-1"}}) {
    SCOPED_TRACE(name + " in " + region);
    Finding odd;
    odd.region = region;
    odd.evidence = {{"function_name", name}};
    const auto steps = rule.generate_remediation(odd).rollback_steps;
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0],
              "Redeploy the previous x86_64 package of the function with its architecture set back to x86_64 "
              "(aws lambda update-function-code with --architectures x86_64), or point its alias back to the "
              "previous published version");
  }

  auto aws = fake_account();
  EXPECT_EQ(rule.assess_impact_reach(*aws->session(), Json::object(), "us-east-1"), BlastRadiusLevel::HIGH);
}

}  // namespace
}  // namespace drossmark::rules::modernization::function_graviton_adoption
