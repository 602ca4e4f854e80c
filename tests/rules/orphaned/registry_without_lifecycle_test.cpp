#include "drossmark/rules/orphaned/registry_without_lifecycle.hpp"

#include <gtest/gtest.h>

#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/util/log.hpp"
#include "rules/rule_test_support.hpp"
#include "support/bash_check.hpp"

namespace drossmark::rules::orphaned::registry_without_lifecycle {
namespace {
using core::schemas::Confidence;
using core::schemas::OwnershipSignal;
using drossmark::testing::fake_account;
using drossmark::testing::FakeAws;
using drossmark::testing::finding_for;
using drossmark::testing::scan_time;

constexpr double GIB = 1073741824.0;

Json repo(const std::string& name) {
  return {{"repositoryName", name},
          {"repositoryArn", "arn:aws:ecr:us-east-1:1:repository/" + name},
          {"repositoryUri", "1.dkr.ecr.us-east-1.amazonaws.com/" + name},
          {"createdAt", "2024-03-01T10:00:00+00:00"}};
}

// image sizes per repository, in pages of DescribeImages
std::shared_ptr<FakeAws> account_with(const std::vector<Json>& repos,
                                      std::map<std::string, std::vector<double>> sizes,
                                      std::set<std::string> with_policy = {}) {
  auto aws = fake_account();
  aws->pages("ecr", "DescribeRepositories", {{{"repositories", repos}}});
  aws->on("ecr", "ListTagsForResource", {{"tags", Json::array()}});
  aws->handle("ecr", "GetLifecyclePolicy", [with_policy](const Json& p, const std::string&) {
    if (with_policy.count(p.at("repositoryName"))) return Json{{"lifecyclePolicyText", "{}"}};
    throw aws::ServiceError("LifecyclePolicyNotFoundException", "none", 400, "GetLifecyclePolicy");
  });
  aws->handle("ecr", "DescribeImages", [sizes](const Json& p, const std::string&) {
    Json details = Json::array();
    auto it = sizes.find(p.at("repositoryName"));
    if (it != sizes.end())
      for (double s : it->second) details.push_back({{"imageSizeInBytes", static_cast<long long>(s)}});
    return Json{{"imageDetails", details}};
  });
  return aws;
}

std::vector<Finding> run(const std::shared_ptr<FakeAws>& aws, ScanOptions options = {}) {
  options.scan_time = scan_time();
  return ECRNoLifecyclePolicy().scan(*aws->session(), "us-east-1", "tenant-1", std::move(options));
}

TEST(ECRNoLifecyclePolicy, SizesRoundingAndSignals) {
  struct Case {
    std::string name;
    std::vector<double> sizes;
    Json total_size_gb;
    std::optional<double> waste;
    Confidence band;  // the rule's documented bands: HIGH above 1 GB
  };
  const std::vector<double> fifty(50, 0.0);
  const Case cases[] = {
      {"no images", {}, 0.0, std::nullopt, Confidence::MEDIUM},
      {"three images, 1.5 GiB", {0.5 * GIB, 0.5 * GIB, 0.5 * GIB}, 1.5, 0.15, Confidence::HIGH},
      {"1.25 GiB: the waste tie goes to even", {1.25 * GIB}, 1.25, 0.12, Confidence::HIGH},
      {"an eighth of a GiB", {GIB / 8}, 0.12, 0.01, Confidence::MEDIUM},
      {"6 GiB", {6 * GIB}, 6.0, 0.6, Confidence::HIGH},
      {"fifty empty images", fifty, 0.0, std::nullopt, Confidence::MEDIUM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto findings = run(account_with({repo("r")}, {{"r", c.sizes}}));
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].evidence["total_size_gb"], c.total_size_gb);
    EXPECT_EQ(findings[0].evidence["image_count"], static_cast<long long>(c.sizes.size()));
    EXPECT_EQ(findings[0].estimated_monthly_waste_usd, c.waste);
    EXPECT_FALSE(findings[0].adjusted_monthly_waste_usd);
    EXPECT_EQ(findings[0].confidence, c.band);
  }
}

TEST(ECRNoLifecyclePolicy, PolicyExemptionAndFailedLookUps) {
  const exemptions::label_waiver::ExemptionChecker checker;
  const pricing::cost_estimator::CostEstimator estimator(20.0);
  auto aws = account_with({repo("with-policy"), repo("exempt"), repo("denied"), repo("tag-denied"),
                           repo("paged"), Json{{"repositoryArn", "arn:x"}}},
                          {{"paged", {GIB}}}, {"with-policy"});
  aws->handle("ecr", "ListTagsForResource", [](const Json& p, const std::string&) {
    const std::string arn = p.at("resourceArn");
    if (arn.ends_with("/exempt"))
      return Json{{"tags", {{{"Key", "drossmark:exempt"}, {"Value", "2026-01-01"}}}}};
    if (arn.ends_with("/tag-denied"))
      throw aws::ServiceError("AccessDeniedException", "no", 400, "ListTagsForResource");
    return Json{{"tags", {{{"Key", "team"}, {"Value", ""}}}}};
  });
  auto lifecycle = [](const Json& p, const std::string&) -> Json {
    const std::string name = p.at("repositoryName");
    if (name == "with-policy") return Json{{"lifecyclePolicyText", "{}"}};
    if (name == "denied") throw aws::ServiceError("AccessDeniedException", "no", 400, "GetLifecyclePolicy");
    throw aws::ServiceError("LifecyclePolicyNotFoundException", "none", 400, "GetLifecyclePolicy");
  };
  aws->handle("ecr", "GetLifecyclePolicy", lifecycle);
  log::Capture logs;
  auto findings = run(aws, {.exemption_checker = &checker, .cost_estimator = &estimator});
  std::vector<std::string> ids;
  for (const auto& f : findings) ids.push_back(f.resource_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"tag-denied", "paged", "unknown"}));
  EXPECT_TRUE(logs.contains("Could not check lifecycle policy for denied"));
  EXPECT_TRUE(logs.contains("Could not fetch tags for tag-denied"));
  // No policy request for the exempt repository; image pages only for those without a policy.
  for (const auto& call : aws->calls("ecr", "GetLifecyclePolicy"))
    EXPECT_NE(call.params["repositoryName"], "exempt");
  for (const auto& call : aws->calls("ecr", "DescribeImages"))
    EXPECT_NE(call.params["repositoryName"], "with-policy");

  const Finding& tagless = *finding_for(findings, "tag-denied");
  EXPECT_TRUE(tagless.tags.empty());
  EXPECT_EQ(tagless.ownership_signal, OwnershipSignal::UNOWNED);
  const Finding& paged = *finding_for(findings, "paged");
  EXPECT_EQ(paged.ownership_signal, OwnershipSignal::OWNED);  // "team", even empty
  EXPECT_EQ(paged.estimated_monthly_waste_usd, 0.1);
  EXPECT_EQ(paged.adjusted_monthly_waste_usd, estimator.apply_discount(0.1));
  EXPECT_EQ(paged.impact_reach, BlastRadiusLevel::LOW);
  EXPECT_EQ(paged.evidence, Json::parse(R"({"repository_name": "paged",
      "repository_uri": "1.dkr.ecr.us-east-1.amazonaws.com/paged", "image_count": 1, "total_size_gb": 1.0,
      "created_at": "2024-03-01T10:00:00+00:00", "has_lifecycle_policy": false, "lookback_days": 0,
      "impact_reach_reason": "Adding a lifecycle policy prunes old images; active images referenced by running containers are not affected",
      "cost_estimate_quality": "approximate"})"));
  EXPECT_EQ(finding_for(findings, "unknown")->evidence["created_at"], nullptr);
  EXPECT_EQ(finding_for(findings, "unknown")->evidence["repository_uri"], "");
}

TEST(ECRNoLifecyclePolicy, ImagePagesAndListingErrors) {
  auto aws = fake_account();
  aws->pages("ecr", "DescribeRepositories", {{{"repositories", {repo("r")}}}});
  aws->on("ecr", "ListTagsForResource", {{"tags", Json::array()}});
  aws->fail("ecr", "GetLifecyclePolicy", "LifecyclePolicyNotFoundException", "none");
  aws->pages("ecr", "DescribeImages",
             {{{"imageDetails", {{{"imageSizeInBytes", GIB}}}}}, {{"imageDetails", {Json::object()}}}});
  auto findings = run(aws);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].evidence["image_count"], 2);
  EXPECT_EQ(findings[0].evidence["total_size_gb"], 1.0);

  auto failing = account_with({repo("r")}, {});
  failing->fail("ecr", "DescribeImages", "ThrottlingException", "slow");
  auto partial = run(failing);
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(partial[0].evidence["image_count"], 0);

  auto denied = fake_account();
  denied->fail("ecr", "DescribeRepositories", "AccessDeniedException", "no");
  EXPECT_THROW(run(denied), aws::ServiceError);
}

Finding finding_of(const Json& evidence, const std::string& region = "eu-west-1") {
  return Finding{.region = region, .resource_id = "x", .rule_id = "AWS-ECR-001", .evidence = evidence};
}

TEST(ECRNoLifecyclePolicyRemediation, ExactTexts) {
  const Remediation r =
      ECRNoLifecyclePolicy().generate_remediation(finding_of({{"repository_name", "my-repo"}}));
  EXPECT_EQ(r.cli_script, R"SH(#!/bin/bash
# DrossMark — AWS-ECR-001: Add lifecycle policy to my-repo
set -euo pipefail

POLICY='{"rules":[{"rulePriority":1,"description":"Expire untagged images after 14 days","selection":{"tagStatus":"untagged","countType":"sinceImagePushed","countUnit":"days","countNumber":14},"action":{"type":"expire"}}]}'

read -p "Add lifecycle policy to my-repo? Type YES: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then echo "Aborted."; exit 0; fi

aws ecr put-lifecycle-policy --repository-name my-repo --lifecycle-policy-text "$POLICY" --region eu-west-1
echo "Lifecycle policy added to my-repo"
)SH");
  EXPECT_EQ(r.terraform, R"TF(# DrossMark — AWS-ECR-001: my-repo
# Add lifecycle policy to ECR repository:
# resource "aws_ecr_lifecycle_policy" "my_repo" {
#   repository = "my-repo"
#   policy     = jsonencode({
#     rules = [{
#       rulePriority = 1
#       description  = "Expire untagged images after 14 days"
#       selection = {
#         tagStatus   = "untagged"
#         countType   = "sinceImagePushed"
#         countUnit   = "days"
#         countNumber = 14
#       }
#       action = { type = "expire" }
#     }]
#   })
# }
)TF");
  EXPECT_EQ(r.openops, R"YML(name: add-lifecycle-my-repo
steps:
  - notify:
      message: "ECR repository my-repo has no lifecycle policy"
  - approve:
      timeout: 48h
  - execute:
      action: aws ecr put-lifecycle-policy --repository-name my-repo --region eu-west-1 --lifecycle-policy-text '...'
)YML");
  EXPECT_TRUE(r.safe_to_automate);
  EXPECT_FALSE(r.requires_approval);
  EXPECT_EQ(r.risk_summary, "Low risk — only prunes untagged images older than 14 days");
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(*r.cli_script), "");

  const Remediation nested =
      ECRNoLifecyclePolicy().generate_remediation(finding_of({{"repository_name", "team/app-1"}}));
  EXPECT_NE(nested.cli_script->find("--repository-name team/app-1 "), std::string::npos);
  EXPECT_NE(nested.terraform->find("\"team_app_1\""), std::string::npos);

  EXPECT_EQ(ECRNoLifecyclePolicy()
                .generate_remediation(finding_of(Json::object()))
                .openops->rfind("name: add-lifecycle-unknown\n", 0),
            0u);
  // A changed name would act on another repository.
  const Remediation altered =
      ECRNoLifecyclePolicy().generate_remediation(finding_of({{"repository_name", "web$(x)"}}));
  EXPECT_FALSE(altered.cli_script);
  EXPECT_NE(altered.openops->find("webx"), std::string::npos);
  EXPECT_THROW(ECRNoLifecyclePolicy().generate_remediation(finding_of({{"repository_name", 5}})),
               std::invalid_argument);
}

}  // namespace
}  // namespace drossmark::rules::orphaned::registry_without_lifecycle
