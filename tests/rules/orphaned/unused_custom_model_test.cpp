/*
 * Exercises the rule that proposes deleting Bedrock custom and imported models nobody invokes,
 * using a scripted AWS account in place of the real one. account_with registers default answers
 * for the listings, tags and CloudWatch sums; a test may then replace single answers, and must do
 * so before it scans. Scans go through run, which gives findings only, or through
 * scan_recording_lookups, which also gives the failed look-ups. The last test skips the scan: it
 * builds a finding by hand, compares the generated shell script as a whole, then runs it with a
 * stubbed aws command to see when the delete goes ahead.
 */
#include "drossmark/rules/orphaned/unused_custom_model.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "drossmark/core/detector_core.hpp"
#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/util/log.hpp"
#include "support/script_runs.hpp"
#include "rules/rule_test_support.hpp"
#include "support/bash_check.hpp"

namespace drossmark::rules::orphaned::unused_custom_model {
namespace {
using core::schemas::Confidence;
using core::schemas::OwnershipSignal;
using drossmark::testing::fake_account;
using drossmark::testing::FakeAws;
using drossmark::testing::finding_for;
using drossmark::testing::scan_time;

// The rule reports the part after the last slash as the resource id, so a model made with the name
// "m" is expected back as "m". The region is the one the tests scan.
std::string arn_of(const std::string& name) {
  return "arn:aws:bedrock:us-east-1:1:custom-model/base/" + name;
}

// The age is turned into a creationTime counted back from scan_time(), the same instant the scan
// uses, so an age of 30.0 falls exactly on the boundary however long the test takes.
Json custom(const std::string& name, double age_days, const Json& extra = Json::object()) {
  Json m = {{"modelArn", arn_of(name)},
            {"modelName", name},
            {"baseModelArn", "arn:aws:bedrock:us-east-1::foundation-model/base"},
            {"creationTime", scan_time().plus_days(-age_days).isoformat()}};
  // Merged last, so a field in extra replaces the one built above; that is how tests put in a
  // creationTime of their own.
  m.update(extra);
  return m;
}

// invocations: daily sums per ModelId dimension value (an ARN); one in failing has unreadable metrics.
std::shared_ptr<FakeAws> account_with(const std::vector<Json>& customs, const std::vector<Json>& imported,
                                      std::map<std::string, std::vector<double>> invocations = {},
                                      std::set<std::string> failing = {}) {
  // These defaults describe models that nothing serves, tags or invokes. What a test registers
  // afterwards for the same operation takes their place, which the table of cases further down
  // depends on.
  auto aws = fake_account();
  aws->on("bedrock", "ListCustomModels", {{"modelSummaries", customs}});
  aws->on("bedrock", "ListImportedModels", {{"modelSummaries", imported}});
  aws->on("bedrock", "ListTagsForResource", {{"tags", Json::array()}});
  aws->pages("bedrock", "ListProvisionedModelThroughputs", {{{"provisionedModelSummaries", Json::array()}}});
  aws->pages("bedrock", "ListCustomModelDeployments", {{{"modelDeploymentSummaries", Json::array()}}});
  // Both containers are captured by value because the handler runs during the scan, after this
  // function and its parameters are gone.
  aws->handle("cloudwatch", "GetMetricStatistics", [invocations, failing](const Json& p, const std::string&) {
    const std::string id = p.at("Dimensions").at(0).at("Value");
    // Thrown for the chosen ARNs only, so one scan can mix readable and unreadable models.
    if (failing.count(id)) throw aws::ServiceError("Throttling", "slow", 400, "GetMetricStatistics");
    Json points = Json::array();
    // An ARN without an entry gets an empty Datapoints list, a successful read that counts as zero
    // invocations, unlike the exception above. The points of one ARN share a timestamp; only their
    // sums matter to these tests.
    auto it = invocations.find(id);
    if (it != invocations.end())
      for (double s : it->second) points.push_back({{"Timestamp", "2025-01-20T00:00:00+00:00"}, {"Sum", s}});
    return Json{{"Datapoints", points}};
  });
  return aws;
}

// Overwrites the scan_time of whatever options the caller passes, so ages always match those given
// to custom(). Failed look-ups are not visible through this helper.
std::vector<Finding> run(const std::shared_ptr<FakeAws>& aws, ScanOptions options = {}) {
  options.scan_time = scan_time();
  return UnusedCustomBedrockModel().scan(*aws->session(), "us-east-1", "tenant-1", std::move(options));
}

// Each case scans one model, so the number of findings is the verdict on it. Unused models give
// nothing below 30 days, MEDIUM from 30 to 60 with both ends included, and HIGH beyond 60; a few
// invocations, up to 10, lower a 90-day-old model to LOW.
TEST(UnusedCustomBedrockModel, AgesAndInvocationCeilings) {
  struct Case {
    std::string name;
    double age;
    std::vector<double> sums;
    std::optional<Confidence> confidence;
  };
  // The sums are added first and the total is then cut to a whole number: 4.3 + 6.3 = 10.6 becomes
  // 10 and still passes the ceiling. Rounding to the nearest would give 11, which is one too many
  // and yields no finding.
  const Case cases[] = {
      {"29.9 days", 29.9, {}, std::nullopt},
      {"exactly 30 days, unused", 30.0, {}, Confidence::MEDIUM},
      {"exactly 60 days, unused", 60.0, {}, Confidence::MEDIUM},
      {"60.1 days, unused", 60.1, {}, Confidence::HIGH},
      {"10 invocations", 90, {4, 6}, Confidence::LOW},
      {"10.6 counts as 10", 90, {4.3, 6.3}, Confidence::LOW},
      {"11 invocations", 90, {11}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = account_with({custom("m", c.age)}, {}, {{arn_of("m"), c.sums}});
    auto findings = run(aws);
    // An assertion that ends the test, because findings[0] is read below.
    ASSERT_EQ(findings.size(), c.confidence ? 1u : 0u);
    // Age is judged before anything is read about the single model, so a young one costs neither a
    // tag read nor a metric read.
    if (c.age < 30) {
      EXPECT_TRUE(aws->calls("bedrock", "ListTagsForResource").empty());
      EXPECT_TRUE(aws->calls("cloudwatch", "GetMetricStatistics").empty());
    }
    // Both cases without a finding stop here: the young model, whose metrics were never requested,
    // and the one with 11 invocations, whose metrics were.
    if (!c.confidence) continue;
    EXPECT_EQ(findings[0].confidence, *c.confidence);
    const Json params = aws->calls("cloudwatch", "GetMetricStatistics").at(0).params;
    EXPECT_EQ(params["Namespace"], "AWS/Bedrock");
    EXPECT_EQ(params["MetricName"], "Invocations");
    // CloudWatch carries a model's invocations under the ARN it was invoked by, never its trailing id.
    EXPECT_EQ(params["Dimensions"], Json::array({{{"Name", "ModelId"}, {"Value", arn_of("m")}}}));
    // A period of one day, in seconds, gives one sum per day for the rule to add up over its
    // 30-day window.
    EXPECT_EQ(params["Period"], 86400);
    EXPECT_EQ(params["Statistics"], Json({"Sum"}));
    // Compared as instants rather than as text, so the way the rule writes its ISO time does not
    // matter.
    EXPECT_EQ(Timestamp::parse_iso(params["StartTime"]), scan_time().plus_days(-30));
  }
}

// The two models differ only in whether their metrics can be read. If a failed read were taken as
// zero invocations, "unread" would be 90 days old and unused, and would be proposed for deletion
// just like "quiet".
TEST(UnusedCustomBedrockModel, UnreadMetricsNeverProposeADeletion) {
  // Created before the scan so that the skip message logged during it can be checked afterwards.
  log::Capture logs;
  auto aws = account_with({custom("unread", 90), custom("quiet", 90)}, {}, {}, {arn_of("unread")});
  auto result =
      drossmark::testing::scan_recording_lookups(UnusedCustomBedrockModel(), *aws->session(), "us-east-1");
  ASSERT_EQ(result.findings.size(), 1u);
  EXPECT_EQ(result.findings[0].resource_id, "quiet");
  EXPECT_TRUE(logs.contains("AWS-BEDROCK-003: skipped model unread"));
  ASSERT_EQ(result.lookups.size(), 1u);
  EXPECT_EQ(result.lookups[0].operation, "cloudwatch:GetMetricStatistics AWS/Bedrock/Invocations");
  EXPECT_EQ(result.lookups[0].error_code, "Throttling");
  // Counts the models left without a verdict by this failure: "unread" alone, since "quiet" was
  // read and reported.
  EXPECT_EQ(result.lookups[0].unjudged, 1);
}

// A custom model with provisioned throughput is in use by definition; one served by an on-demand
// deployment is invoked through the deployment's ARN, which counts. Any listing that decides use and
// fails leaves the models it concerns unjudged (recorded), never reported.
TEST(UnusedCustomBedrockModel, InUseShapesAndFailedLookUps) {
  // Used by the table and by the check after it. The lambdas hold it by reference, which works
  // because it lives until the end of the test.
  const std::string deployment = "arn:aws:bedrock:us-east-1:1:custom-model-deployment/dep1";
  // Present in every case as a control: nothing serves or invokes it, so it should be reported
  // unless the failure touches imported models too. Its id comes from the ARN, hence "imp1" in the
  // expected lists and not its name "imp".
  const Json imported = {{"modelArn", "arn:aws:bedrock:us-east-1:1:imported-model/imp1"},
                         {"modelName", "imp"},
                         {"creationTime", scan_time().plus_days(-90).isoformat()}};
  // account changes the default answers for one case, and reported lists the expected ids in the
  // order of the findings. An empty failed_operation means that no look-up may fail. An unjudged
  // of nullopt is itself an expected value: when the model listing fails, the number of models
  // missed is unknown.
  struct Case {
    std::string name;
    std::function<void(FakeAws&)> account;
    std::vector<std::string> reported;
    std::string failed_operation = "";
    std::optional<long long> unjudged = std::nullopt;
  };
  const Case cases[] = {
      {"nothing serves it", [](FakeAws&) {}, {"m", "imp1"}},
      {"provisioned throughput",
       [](FakeAws& aws) {
         aws.pages("bedrock", "ListProvisionedModelThroughputs",
                   {{{"provisionedModelSummaries",
                      {{{"provisionedModelArn", "arn:aws:bedrock:us-east-1:1:provisioned-model/pt1"},
                        {"modelArn", arn_of("m")}}}}}});
       },
       {"imp1"}},
      {"a throughput being moved to it",
       [](FakeAws& aws) {
         // Only desiredModelArn names "m" here, while modelArn still names the old model. The rule
         // has to look at both fields, or it would report a model that is about to take over the
         // throughput.
         aws.pages("bedrock", "ListProvisionedModelThroughputs",
                   {{{"provisionedModelSummaries",
                      {{{"provisionedModelArn", "arn:pt2"},
                        {"modelArn", arn_of("old")},
                        {"desiredModelArn", arn_of("m")}}}}}});
       },
       {"imp1"}},
      {"invoked through a deployment",
       [&](FakeAws& aws) {
         // Links the deployment to "m". Without this link the rule could not know that calls under
         // the deployment's ARN are use of the model.
         aws.pages("bedrock", "ListCustomModelDeployments",
                   {{{"modelDeploymentSummaries",
                      {{{"customModelDeploymentArn", deployment}, {"modelArn", arn_of("m")}}}}}});
         // Only the deployment's ARN has traffic, 500 calls; the ARNs of "m" and of the imported
         // model return no datapoints. So "m" escapes the report only if the deployment's sum is
         // counted towards it.
         aws.handle("cloudwatch", "GetMetricStatistics", [&](const Json& p, const std::string&) {
           const bool dep = p.at("Dimensions").at(0).at("Value") == deployment;
           return Json{{"Datapoints",
                        dep ? Json::array({{{"Timestamp", "2025-01-20T00:00:00+00:00"}, {"Sum", 500.0}}})
                            : Json::array()}};
         });
       },
       {"imp1"}},
      {"throughputs cannot be listed",
       [](FakeAws& aws) {
         // The failure leaves one model unjudged, the custom one. The imported model is still
         // reported, so its verdict does not depend on this listing.
         aws.fail("bedrock", "ListProvisionedModelThroughputs", "AccessDeniedException", "no");
       },
       {"imp1"},
       "bedrock:ListProvisionedModelThroughputs",
       1},
      {"deployments cannot be listed",
       [](FakeAws& aws) { aws.fail("bedrock", "ListCustomModelDeployments", "ValidationException", "no"); },
       {"imp1"},
       "bedrock:ListCustomModelDeployments",
       1},
      {"tags cannot be read",
       [](FakeAws& aws) { aws.fail("bedrock", "ListTagsForResource", "AccessDeniedException", "no"); },
       {},
       "bedrock:ListTagsForResource",
       2},
      {"custom models cannot be listed",
       [](FakeAws& aws) { aws.fail("bedrock", "ListCustomModels", "AccessDeniedException", "no"); },
       {"imp1"},
       "bedrock:ListCustomModels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = account_with({custom("m", 90)}, {imported});
    // Has to come after account_with, whose defaults it replaces, and before the scan that reads
    // them.
    c.account(*aws);
    auto result =
        drossmark::testing::scan_recording_lookups(UnusedCustomBedrockModel(), *aws->session(), "us-east-1");
    std::vector<std::string> ids;
    for (const auto& f : result.findings) ids.push_back(f.resource_id);
    // Compares order as well as content: findings for custom models come before those for imported
    // ones.
    EXPECT_EQ(ids, c.reported);
    // In a case without a planned failure, a single recorded look-up would mean that the rule took
    // an ordinary answer for an error.
    if (c.failed_operation.empty()) {
      EXPECT_TRUE(result.lookups.empty());
      continue;
    }
    ASSERT_EQ(result.lookups.size(), 1u);
    EXPECT_EQ(result.lookups[0].operation, c.failed_operation);
    // Tags are read for both kinds of model, so losing them leaves 2 unjudged, while a failed
    // throughput or deployment listing leaves 1. For the failed model listing both sides are
    // nullopt.
    EXPECT_EQ(result.lookups[0].unjudged, c.unjudged);
  }

  // The deployment's invocations are read beside the model's own, and named in the evidence.
  auto quiet = account_with({custom("m", 90)}, {});
  // The default CloudWatch answer stays in place here, so neither the model nor its deployment
  // shows any invocations. A deployment that exists but gets no calls does not keep its model from
  // being reported.
  quiet->pages("bedrock", "ListCustomModelDeployments",
               {{{"modelDeploymentSummaries",
                  {{{"customModelDeploymentArn", deployment}, {"modelArn", arn_of("m")}}}}}});
  const auto findings = run(quiet);
  ASSERT_EQ(findings.size(), 1u);
  // The model's own ARN comes first, then its deployments.
  EXPECT_EQ(findings[0].evidence["invocation_identifiers"], Json({arn_of("m"), deployment}));
  // One metric read for each of the two identifiers.
  EXPECT_EQ(quiet->calls("cloudwatch", "GetMetricStatistics").size(), 2u);
  // Listed once for the region, every page.
  EXPECT_EQ(quiet->calls("bedrock", "ListProvisionedModelThroughputs").size(), 1u);
  EXPECT_EQ(quiet->calls("bedrock", "ListCustomModelDeployments").size(), 1u);
}

TEST(UnusedCustomBedrockModel, FindingEvidenceKindsAndRemediation) {
  // Carries its name under importedModelName and has no base model, so it checks the fallback for
  // the name and the empty base_model_arn below.
  const Json imported = {{"modelArn", "arn:aws:bedrock:us-east-1:1:imported-model/imp1"},
                         {"importedModelName", "my-import"},
                         {"creationTime", "2024-10-01T00:00:00Z"}};
  // The creationTime in the extra fields replaces the one worked out from 45.26 days. It has no
  // UTC offset, and the evidence below shows that it is read as UTC.
  auto aws = account_with({custom("ft", 45.26, {{"creationTime", "2024-12-17T05:45:36"}})}, {imported});
  // The two answers separate key from value: "Owner" with an empty value makes a model owned,
  // while "OWNER" with a value does not. The spelling of the key decides, including its case.
  aws->handle("bedrock", "ListTagsForResource", [](const Json& p, const std::string&) {
    if (p.at("resourceARN").get<std::string>().ends_with("/ft"))
      return Json{{"tags", {{{"key", "Owner"}, {"value", ""}}}}};
    return Json{{"tags", {{{"key", "OWNER"}, {"value", "x"}}}}};
  });
  // Since the account id is given here, the rule has no reason to ask STS who the caller is, which
  // the check on GetCallerIdentity confirms.
  auto findings = run(aws, {.account_id = "222233334444"});
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_TRUE(aws->calls("sts", "GetCallerIdentity").empty());
  const Finding& ft = findings[0];
  // The expected names are not in alphabetical order, so this fixes the order of the evidence
  // fields as well as their presence.
  EXPECT_EQ(
      drossmark::testing::keys_of(ft.evidence),
      (std::vector<std::string>{"model_arn", "model_id", "model_name", "model_kind", "base_model_arn",
                                "creation_time", "age_days", "invocations_last_30d", "lookback_days",
                                "impact_reach_reason", "cost_estimate_quality", "invocation_identifiers"}));
  EXPECT_EQ(ft.resource_id, "ft");
  EXPECT_EQ(ft.account_id, "222233334444");
  EXPECT_EQ(ft.evidence["creation_time"], "2024-12-17T05:45:36+00:00");
  // The age is kept to one decimal: 45.26 days becomes 45.3.
  EXPECT_EQ(ft.evidence["age_days"], 45.3);
  EXPECT_EQ(ft.evidence["invocations_last_30d"], 0);
  EXPECT_EQ(ft.evidence["model_kind"], "custom");
  EXPECT_EQ(ft.confidence, Confidence::MEDIUM);
  EXPECT_EQ(ft.impact_reach, BlastRadiusLevel::HIGH);
  EXPECT_EQ(ft.ownership_signal, OwnershipSignal::OWNED);  // "Owner", even empty
  // The estimate must be absent, which is not the same as an estimate of 0.0.
  EXPECT_FALSE(ft.estimated_monthly_waste_usd);
  EXPECT_EQ(ft.pricing_basis, "bedrock-custom-model-storage");
  EXPECT_EQ(ft.resource_type, "bedrock:custom-model");
  ASSERT_TRUE(ft.remediation);
  // Position 0 means the text opens the script, with the header directly below the shebang. A scan
  // adds this header; the direct call to generate_remediation in the last test returns a script
  // without it.
  EXPECT_EQ(ft.remediation->cli_script->find("#!/bin/bash\n# ====="), 0u);  // stamped

  const Finding& imp = findings[1];
  EXPECT_EQ(imp.resource_id, "imp1");
  EXPECT_EQ(imp.evidence["model_kind"], "imported");
  EXPECT_EQ(imp.evidence["model_name"], "my-import");
  // The field is present but empty for an imported model, so both kinds have a value to read under
  // this key.
  EXPECT_EQ(imp.evidence["base_model_arn"], "");
  EXPECT_EQ(imp.ownership_signal, OwnershipSignal::UNOWNED);
  EXPECT_EQ(imp.confidence, Confidence::HIGH);
  // The kind selects the CLI command; an imported model cannot go through the one for custom
  // models.
  EXPECT_NE(imp.remediation->cli_script->find("aws bedrock delete-imported-model \\\n"), std::string::npos);
}

TEST(UnusedCustomBedrockModel, ListingsTimesAndIds) {
  log::Capture logs;
  // Each entry has one defect. The first has an ARN but an unreadable time; the second is 40 days
  // old, enough to be reported, but has no ARN.
  auto aws = account_with({custom("nodate", 90, {{"creationTime", "yesterday"}}),
                           Json{{"creationTime", scan_time().plus_days(-40).isoformat()}}},
                          {});
  aws->fail("bedrock", "ListImportedModels", "UnknownOperationException", "no");
  auto result =
      drossmark::testing::scan_recording_lookups(UnusedCustomBedrockModel(), *aws->session(), "us-east-1");
  // A model whose creation time is no time, and one without an ARN (nothing could name it for
  // removal), are skipped with a failed look-up each.
  EXPECT_TRUE(result.findings.empty());
  // The failed listing is recorded first, then the two faulty entries in the order they were
  // listed.
  ASSERT_EQ(result.lookups.size(), 3u);  // a listing that failed is not a clean "no models"
  EXPECT_EQ(result.lookups[0].operation, "bedrock:ListImportedModels");
  EXPECT_EQ(result.lookups[1].operation.rfind("bedrock:ListCustomModels arn:", 0), 0u);
  EXPECT_EQ(result.lookups[2].operation, "bedrock:ListCustomModels (an entry without \"modelArn\")");
  EXPECT_TRUE(logs.contains("AWS-BEDROCK-003: list_imported_models unavailable (UnknownOperationException)"));

  // When no model is left to judge, the rule should not even create a CloudWatch client, which the
  // loop below checks by client name.
  auto none = account_with({}, {});
  none->fail("bedrock", "ListCustomModels", "AccessDeniedException", "no");
  EXPECT_TRUE(run(none).empty());
  for (const auto& client : none->clients_made()) EXPECT_EQ(client.find("cloudwatch"), std::string::npos);

  // The id is the text after the last slash, so "a/b/c" gives "c". Text without a slash is
  // returned whole, and empty text becomes "unknown".
  EXPECT_EQ(extract_model_id("arn:aws:bedrock:us-east-1:1:custom-model/a/b/c"), "c");
  EXPECT_EQ(extract_model_id("plain-id"), "plain-id");
  EXPECT_EQ(extract_model_id(""), "unknown");

  // Passed to the scan as a pointer, so it has to outlive the call to run.
  const exemptions::label_waiver::ExemptionChecker checker;
  // At 90 days with no use this model would be a HIGH finding; only the exemption tag, whose date
  // lies after the scan time, holds it back. It is dropped before its metrics are read.
  auto exempt = account_with({custom("ex", 90)}, {});
  exempt->handle("bedrock", "ListTagsForResource", [](const Json&, const std::string&) {
    return Json{{"tags", {{{"key", "drossmark:exempt"}, {"value", "2026-01-01"}}}}};
  });
  EXPECT_TRUE(run(exempt, {.exemption_checker = &checker}).empty());
  EXPECT_TRUE(exempt->calls("cloudwatch", "GetMetricStatistics").empty());
}

// The ARN is filled in only when the key is missing, so a test can still pass an empty one on
// purpose. It names an imported model whatever model_kind says.
Finding finding_of(Json evidence) {
  if (!evidence.contains("model_arn"))
    evidence["model_arn"] = "arn:aws:bedrock:us-west-2:111122223333:imported-model/abc123";
  return Finding{.account_id = "111122223333",
                 .region = "us-west-2",
                 .resource_id = "abc123",
                 .rule_id = "AWS-BEDROCK-003",
                 .evidence = evidence};
}

TEST(UnusedCustomBedrockModelRemediation, ExactTexts) {
  const Remediation r =
      UnusedCustomBedrockModel().generate_remediation(finding_of({{"model_name", "support-bot"},
                                                                  {"model_kind", "imported"},
                                                                  {"age_days", 31.0},
                                                                  {"invocations_last_30d", 3}}));
  // The script checks account, throughput and invocations, asks for confirmation, and reads the
  // tags last, just before deleting. The scan's count of 3 becomes its limit: 3 invocations now
  // still pass, 4 stop it. A failed read ends it through set -e.
  EXPECT_EQ(r.cli_script, R"SH(#!/bin/bash
# DrossMark — AWS-BEDROCK-003: Delete imported Bedrock model
# Model: support-bot (abc123)
# Age: 31.0 days | Invocations (30d): 3
#
# WARNING: Deletion is effectively irreversible. The fine-tuning job
# that produced this model cannot be replayed without the original
# training data. Re-creating the model requires re-training and
# re-validating from scratch. Confirm evaluation artefacts,
# training JSONL, and downstream application references before
# proceeding.
set -euo pipefail
EXPECTED_ACCOUNT="111122223333"
CALLER_ACCOUNT=$(aws sts get-caller-identity --region us-west-2 --query Account --output text) || {
  echo "Cannot read the account of these credentials (aws sts get-caller-identity); nothing was changed." >&2
  exit 1
}
if [ "$CALLER_ACCOUNT" != "$EXPECTED_ACCOUNT" ]; then
  echo "These credentials are for account $CALLER_ACCOUNT, but this proposal is for account $EXPECTED_ACCOUNT; nothing was changed." >&2
  exit 1
fi

MODEL_ID="abc123"
MODEL_ARN="arn:aws:bedrock:us-west-2:111122223333:imported-model/abc123"
REGION="us-west-2"

# Still unused? No provisioned throughput, and no more invocations over the last 30 days than the
# scan saw (a failed read stops the script).
PT_COUNT=$(aws bedrock list-provisioned-model-throughputs --model-arn-equals "$MODEL_ARN" --region "$REGION" --query 'length(provisionedModelSummaries)' --output text)
if [ "$PT_COUNT" != "0" ]; then
  echo "Model $MODEL_ID has provisioned throughput now; nothing was deleted."
  exit 1
fi
START=$(date -u -d '30 days ago' +%Y-%m-%dT%H:%M:%SZ 2>/dev/null || date -u -v-30d +%Y-%m-%dT%H:%M:%SZ)
END=$(date -u +%Y-%m-%dT%H:%M:%SZ)
INVOCATIONS=0
IDENTIFIERS=(arn:aws:bedrock:us-west-2:111122223333:imported-model/abc123)
for IDENTIFIER in "${IDENTIFIERS[@]}"; do
  N=$(aws cloudwatch get-metric-statistics --namespace AWS/Bedrock --metric-name Invocations --dimensions "Name=ModelId,Value=$IDENTIFIER" --start-time "$START" --end-time "$END" --period 86400 --statistics Sum --region "$REGION" --query 'sum(Datapoints[].Sum)' --output text)
  INVOCATIONS=$(awk -v a="$INVOCATIONS" -v b="$N" 'BEGIN { printf "%d", a + b }')
done
if awk -v n="$INVOCATIONS" -v seen=3 'BEGIN { exit !(n > seen) }'; then
  echo "Model $MODEL_ID was invoked $INVOCATIONS times in the last 30 days (3 at the scan); nothing was deleted."
  exit 1
fi

read -p "Delete imported model $MODEL_ID (IRREVERSIBLE)? Type DELETE: " CONFIRM
if [ "$CONFIRM" != "DELETE" ]; then echo "Aborted."; exit 0; fi

# Owners keep a resource by its tags, and a tag may have been put on since the scan: stop while a
# parking tag, or an exemption tag the scan did not see, is there
OWN_TAGS=$(aws bedrock list-tags-for-resource --resource-arn "$MODEL_ARN" --region "$REGION" --query 'tags[].[key,value]' --output text)
KEEP_TAG=$(printf '%s\n' "$OWN_TAGS" | awk -F'\t' -v exempt='drossmark:exempt' -v seen='' 'function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s } { k = tolower(trim($1)); v = tolower(trim($2)) } k ~ /^(backup|drossmark:parked|do-not-delete)$/ && v ~ /^(true|yes|1|aws|manual|preserve)$/ { print $1 "=" $2; exit } k == exempt && trim($2) != "" && $2 != seen { print $1 "=" $2; exit }')
if [ -n "$KEEP_TAG" ]; then
  echo "Model $MODEL_ID is kept by its tag $KEEP_TAG; nothing was changed." >&2
  exit 1
fi
aws bedrock delete-imported-model \
    --model-identifier "$MODEL_ARN" --region "$REGION"
echo "Deleted imported model $MODEL_ID."
)SH");
  EXPECT_EQ(r.openops, R"TXT(# Unused Bedrock imported model
# Model: support-bot (abc123)
# Age: 31.0 days, Invocations (30d): 3
# Action: Archive training artefacts, then delete.
)TXT");
  EXPECT_FALSE(r.terraform);
  EXPECT_FALSE(r.reversible);
  EXPECT_EQ(r.estimated_effort_minutes, 30);
  EXPECT_EQ(r.preconditions.size(), 5u);
  // Both helpers return the complaints they found as text, so an empty string is a pass.
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(*r.cli_script), "");
  EXPECT_EQ(drossmark::testing::shellcheck_findings(*r.cli_script), "");

  // The delete goes ahead only in the right account, while nothing serves the model and its use has not
  // grown since the scan; it names the model by its full ARN.
  struct Run {
    // throughputs and invocations are what the stubbed aws prints for those reads, with "FAIL"
    // making the metric read fail. status is the expected exit code, and deleted says whether the
    // delete command must appear in the call log.
    std::string name, account, throughputs, invocations;
    int status;
    bool deleted;
    std::string tags = "";  // what its own tag read prints
  };
  // An answer of "3.0" is added to 0 and printed as 3, which is not above the 3 seen at the scan,
  // so the script goes on; "12.0" is above it and stops. In the tag cases a tab separates key from
  // value, as in the CLI's text output, and the script's awk splits on it.
  const Run runs[] = {
      {"still unused", "111122223333", "0", "3.0", 0, true},
      {"exempted since the scan", "111122223333", "0", "3.0", 1, false, "drossmark:exempt\t2099-01-01"},
      {"parked since the scan (a deletion keeps a parked model)", "111122223333", "0", "3.0", 1, false, "do-not-delete\ttrue"},
      {"another account", "999999999999", "0", "0.0", 1, false},
      {"provisioned throughput since", "111122223333", "1", "0.0", 1, false},
      {"invoked since", "111122223333", "0", "12.0", 1, false},
      {"metrics cannot be read", "111122223333", "0", "FAIL", 254, false},  // the failed call's status
  };
  for (const auto& c : runs) {
    SCOPED_TRACE(c.name);
    const std::string metrics = c.invocations == "FAIL"
                                    ? "echo 'An error occurred (AccessDenied)' >&2; exit 254"
                                    : "echo " + c.invocations;
    // The stub answers by the first two aws arguments. The delete has no branch, so it succeeds
    // silently and shows only in the call log. The final argument is the typed answer to the
    // prompt; without it no run could reach the tag check or the delete.
    const auto ran =
        drossmark::testing::run_with_stub_aws(*r.cli_script,
                                              "case \"$1 $2\" in\n"
                                              "  'sts get-caller-identity') echo " +
                                                  c.account +
                                                  ";;\n"
                                                  "  'bedrock list-provisioned-model-throughputs') echo " +
                                                  c.throughputs +
                                                  ";;\n"
                                                  "  'cloudwatch get-metric-statistics') " +
                                                  metrics +
                                                  ";;\n"
                                                  "  'bedrock list-tags-for-resource') printf '" +
                                                  c.tags +
                                                  "\\n';;\n"
                                                  "esac",
                                              "DELETE\n");
    EXPECT_EQ(ran.status, c.status) << ran.output;
    // Looks for the delete with its full ARN and region, so a call that named the model by its
    // short id would not count as deleted.
    EXPECT_EQ(
        ran.call_log().find("bedrock delete-imported-model --model-identifier "
                         "arn:aws:bedrock:us-west-2:111122223333:imported-model/abc123 --region us-west-2") !=
            std::string::npos,
        c.deleted)
        << ran.call_log();
  }
  // Without the ARN (or the account) no delete is proposed.
  EXPECT_FALSE(UnusedCustomBedrockModel().generate_remediation(finding_of({{"model_arn", ""}})).cli_script);
  // finding_of supplies the ARN, so the account is the only thing lacking; the text "unknown"
  // counts as having none.
  Finding no_account = finding_of(Json::object());
  no_account.account_id = "unknown";
  EXPECT_FALSE(UnusedCustomBedrockModel().generate_remediation(no_account).cli_script);

  // Stamping a script that already has its header must leave it unchanged, or each further pass
  // would add another one.
  const Remediation stamped = core::detector_core::BaseRule::stamp_proposal_headers(r);
  EXPECT_EQ(core::detector_core::BaseRule::stamp_proposal_headers(stamped).cli_script, stamped.cli_script);

  // With only an ARN in the evidence, the name falls back to "unknown", both numbers to 0 and the
  // kind to custom. The ARN here says imported-model, so the kind is evidently not taken from it.
  const Remediation defaults = UnusedCustomBedrockModel().generate_remediation(finding_of(Json::object()));
  EXPECT_NE(defaults.cli_script->find("# Model: unknown (abc123)\n# Age: 0 days | Invocations (30d): 0\n"),
            std::string::npos);
  EXPECT_NE(defaults.cli_script->find("aws bedrock delete-custom-model \\\n"), std::string::npos);

  // What reaches the script from the evidence must be one of the two kinds, and numbers.
  for (const Json& bad : {Json{{"model_kind", "Custom"}}, Json{{"model_kind", "custom\"; reboot; \""}},
                          Json{{"age_days", "31; reboot"}}, Json{{"invocations_last_30d", Json::array()}}}) {
    // A bad value is refused with an exception rather than quoted into the script. The kind has to
    // match exactly, so "Custom" with a capital fails as well, and the two counts have to be
    // numbers rather than text or a list.
    EXPECT_THROW(UnusedCustomBedrockModel().generate_remediation(finding_of(bad)), std::invalid_argument)
        << bad.dump();
  }
}

}  // namespace
}  // namespace drossmark::rules::orphaned::unused_custom_model
