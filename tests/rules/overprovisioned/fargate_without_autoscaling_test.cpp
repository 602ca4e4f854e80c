/*
 * Checks the rule that reports ECS Fargate services running a fixed number of tasks, and the
 * scaling proposal written for them. An Account lists services, tags and scalable targets;
 * account_with turns it into fake ECS and autoscaling answers, and run scans it at a fixed time.
 * The rule filters services by status, task count and launch type, then reads tags, then asks for
 * scalable targets, so the request counts show where a service dropped out. The proposal tests
 * skip the scan and build findings by hand with scaling_finding, then compare the generated text
 * and run the script against a stubbed aws command.
 */
#include "drossmark/rules/overprovisioned/fargate_without_autoscaling.hpp"

#include <algorithm>
#include <gtest/gtest.h>

#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/util/log.hpp"
#include "rules/rule_test_support.hpp"
#include "support/bash_check.hpp"
#include "support/script_runs.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/kit/tag_recheck.hpp"
#include "drossmark/rules/kit/account_guard.hpp"

namespace drossmark::rules::overprovisioned::fargate_without_autoscaling {
namespace {
using core::schemas::Confidence;
using core::schemas::OwnershipSignal;
using drossmark::testing::fake_account;
using drossmark::testing::FakeAws;
using drossmark::testing::scan_time;

// The last part, "prod", is the cluster name that reappears in the evidence and in ids such as
// "service/prod/api".
const std::string CLUSTER_ARN = "arn:aws:ecs:us-east-1:111122223333:cluster/prod";

// service() and the tag tables both build their ARNs here, which is what makes a tag entry match
// its service.
std::string service_arn(const std::string& name) {
  return "arn:aws:ecs:us-east-1:111122223333:service/prod/" + name;
}

// Describes an active Fargate service with all its tasks running, so by default the rule reports
// it. `extra` changes single fields.
Json service(const std::string& name, long long desired, const Json& extra = Json::object()) {
  Json s = {{"serviceName", name},     {"serviceArn", service_arn(name)},
            {"desiredCount", desired}, {"runningCount", desired},
            {"status", "ACTIVE"},      {"launchType", "FARGATE"}};
  // Fields in `extra` overwrite the defaults. A null there leaves the key present with a null
  // value instead of removing it.
  s.update(extra);
  return s;
}

// Services described by name; scalable targets registered for `scaled` resource ids; autoscaling
// look-ups of `unreadable` ids fail.
struct Account {
  std::vector<Json> services;
  // Keyed by autoscaling resource id, as in "service/prod/scaled", not by ARN.
  std::set<std::string> scaled;
  std::set<std::string> unreadable;
  // An array holds the service's tags, while a plain string is the error code with which reading
  // them fails. An ARN without an entry has no tags.
  std::map<std::string, Json> tags;  // by service ARN
};

// Lists one cluster with all the given services and answers the description, tag and autoscaling
// reads for them. The handlers keep copies of the data, so the Account may be a temporary.
std::shared_ptr<FakeAws> account_with(const Account& a) {
  auto aws = fake_account();
  aws->pages("ecs", "ListClusters", {{{"clusterArns", {CLUSTER_ARN}}}});
  Json arns = Json::array();
  // Descriptions are looked up by the ARN the listing handed out, which is also how the rule has
  // to ask for them.
  std::map<std::string, Json> by_arn;
  for (const auto& s : a.services) {
    // A service without an ARN is listed under a made-up one; it is described without it.
    const std::string arn = s["serviceArn"].is_string() ? s["serviceArn"].get<std::string>()
                                                        : "arn:none/" + s["serviceName"].get<std::string>();
    arns.push_back(arn);
    by_arn[arn] = s;
  }
  aws->pages("ecs", "ListServices", {{{"serviceArns", arns}}});
  // Answers in the order of the request, and at() throws for an ARN that was not listed, so a
  // wrong request fails loudly.
  aws->handle("ecs", "DescribeServices", [by_arn](const Json& params, const std::string&) {
    Json out = Json::array();
    for (const auto& arn : params.at("services")) out.push_back(by_arn.at(arn.get<std::string>()));
    return Json{{"services", out}};
  });
  aws->handle("ecs", "ListTagsForResource", [a](const Json& params, const std::string&) {
    auto it = a.tags.find(params.at("resourceArn").get<std::string>());
    // A string entry turns into a service error carrying that text as its code.
    if (it != a.tags.end() && it->second.is_string())
      throw aws::ServiceError(it->second.get<std::string>(), "no", 400, "ListTagsForResource");
    return Json{{"tags", it == a.tags.end() ? Json::array() : it->second}};
  });
  aws->handle("application-autoscaling", "DescribeScalableTargets",
              [a](const Json& params, const std::string&) {
                // Only the first id is looked at, so this answer fits requests that ask about one
                // service at a time.
                const std::string id = params.at("ResourceIds").at(0);
                // The error must stay distinct from an empty target list: empty means no
                // autoscaling, an error means nothing is known.
                if (a.unreadable.count(id))
                  throw aws::ServiceError("AccessDeniedException", "no", 400, "DescribeScalableTargets");
                Json targets = Json::array();
                if (a.scaled.count(id)) targets.push_back({{"ResourceId", id}, {"ServiceNamespace", "ecs"}});
                return Json{{"ScalableTargets", targets}};
              });
  return aws;
}

// Returns the findings only, with the scan time fixed. The region matches the one in the ARNs
// above.
std::vector<Finding> run(const std::shared_ptr<FakeAws>& aws, ScanOptions options = {}) {
  options.scan_time = scan_time();
  return ECSFargateServiceWithoutAutoscaling().scan(*aws->session(), "us-east-1", "tenant-1",
                                                    std::move(options));
}

// Each case changes one trait of a service that would otherwise be reported, and also checks how
// far the rule read before dropping it.
TEST(ECSFargateServiceWithoutAutoscaling, WhichServicesAreReported) {
  struct Case {
    std::string name;
    Json service;
    bool reported;
    bool looked_up;  // tags and scalable targets were read
  };
  // The launch type is compared exactly, so "fargate" is dropped, whereas a capacity provider
  // counts in any letter case. The last case sets the launch type to null so that the capacity
  // provider strategy alone decides. A service at zero tasks has nothing to save and is dropped
  // too.
  const Case cases[] = {
      {"fixed Fargate service", service("api", 3), true, true},
      {"draining", service("api", 3, {{"status", "DRAINING"}}), false, false},
      {"no status", service("api", 3, {{"status", nullptr}}), false, false},
      {"scaled to zero", service("api", 0), false, false},
      {"EC2 launch type", service("api", 3, {{"launchType", "EC2"}}), false, false},
      {"launch type in lower case", service("api", 3, {{"launchType", "fargate"}}), false, false},
      {"spot capacity provider in lower case",
       service(
           "api", 3,
           {{"launchType", nullptr}, {"capacityProviderStrategy", {{{"capacityProvider", "fargate_spot"}}}}}),
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = account_with({.services = {c.service}});
    auto findings = run(aws);
    ASSERT_EQ(findings.size(), c.reported ? 1u : 0u);
    // A service filtered out by its description must not cost a tag or autoscaling request, which
    // matters in accounts with many services.
    EXPECT_EQ(aws->calls("ecs", "ListTagsForResource").size(), c.looked_up ? 1u : 0u);
    EXPECT_EQ(aws->calls("application-autoscaling", "DescribeScalableTargets").size(), c.looked_up ? 1u : 0u);
    if (c.reported) {
      // The spot service is also recorded as FARGATE, although its own launch type is null.
      EXPECT_EQ(findings[0].evidence["launch_type"], "FARGATE");
    }
  }
}

// Three equal services differ only in the answer to the autoscaling look-up: a target, no target,
// and an error. Only the one with no target is reported.
TEST(ECSFargateServiceWithoutAutoscaling, AutoscalingTargetsAndFailedLookups) {
  log::Capture logs;
  auto aws =
      account_with({.services = {service("scaled", 2), service("fixed", 2), service("unknown-scaling", 2)},
                    .scaled = {"service/prod/scaled"},
                    .unreadable = {"service/prod/unknown-scaling"}});
  auto run = drossmark::testing::scan_recording_lookups(ECSFargateServiceWithoutAutoscaling(), *aws->session(),
                                                         "us-east-1");
  const auto& findings = run.findings;
  // A target without a policy counts as autoscaling; an unanswered look-up is not a missing target.
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].evidence["service_name"], "fixed");
  EXPECT_TRUE(logs.contains("AWS-ECS-001: skipped ECS service service/prod/unknown-scaling"));
  ASSERT_EQ(run.lookups.size(), 1u);
  EXPECT_EQ(run.lookups[0].operation, "application-autoscaling:DescribeScalableTargets");
  EXPECT_EQ(run.lookups[0].error_code, "AccessDeniedException");
  // One service could not be judged, and it is counted here so that its absence from the findings
  // is not read as a pass.
  EXPECT_EQ(run.lookups[0].unjudged, 1);
  // Each service's targets are asked for by its own id (the services are read side by side, in any order).
  const Json asked = Json::parse(R"({"ServiceNamespace": "ecs", "ResourceIds": ["service/prod/fixed"]})");
  const auto calls = aws->calls("application-autoscaling", "DescribeScalableTargets");
  // Counts matching requests instead of indexing into them, because their order is not fixed;
  // exactly one must ask about this service.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [&](const auto& call) { return call.params == asked; }), 1);
}

// Ties the desired count to the amount, the confidence and the proposed minimum, so that a saving
// is not claimed for tasks the proposal keeps.
TEST(ECSFargateServiceWithoutAutoscaling, TaskCountSetsWasteAndConfidence) {
  struct Case {
    long long desired;
    double waste;
    Confidence confidence;
  };
  // Unowned services: the documented bands are HIGH above 2 tasks, MEDIUM at 2 or fewer. The proposal
  // keeps one or two tasks as they are, so it saves nothing there; above, never more than the tasks it
  // can scale in.
  const Case cases[] = {{1, 0.0, Confidence::MEDIUM},
                        {2, 0.0, Confidence::MEDIUM},
                        {3, 32.4, Confidence::HIGH},
                        {4, 43.2, Confidence::HIGH},
                        {7, 75.6, Confidence::HIGH}};
  // Created once outside the loop, because the options hold a pointer to it during each scan.
  const pricing::cost_estimator::CostEstimator estimator(25.0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desired);
    auto findings =
        run(account_with({.services = {service("api", c.desired)}}), {.cost_estimator = &estimator});
    ASSERT_EQ(findings.size(), 1u);
    // From three tasks on, the expected amounts grow by 10.8 per desired task: 3 x 10.8 = 32.4 and
    // 7 x 10.8 = 75.6.
    EXPECT_EQ(findings[0].estimated_monthly_waste_usd, c.waste);
    // The adjusted amount is the plain one put through the estimator's discount, while the plain
    // amount stays undiscounted.
    EXPECT_EQ(findings[0].adjusted_monthly_waste_usd, estimator.apply_discount(c.waste));
    EXPECT_EQ(findings[0].confidence, c.confidence);
    // A zero amount has to come with a reason, and a real amount must not carry one.
    EXPECT_EQ(findings[0].evidence.contains("waste_reason"), c.waste == 0.0);
    EXPECT_EQ(findings[0].evidence["proposed_min_capacity"], proposed_min_capacity(c.desired));
  }
  // The saving never exceeds what scaling in from the desired count to the minimum frees.
  for (long long desired = 1; desired <= 40; ++desired)
    EXPECT_LE(proposal_saving(desired),
              static_cast<double>(desired - proposed_min_capacity(desired)) * FARGATE_MONTHLY_COST_PER_TASK)
        << desired;
}

// The 25 services are described in requests of 10, 10 and 5. The second request fails, which must
// lose its ten services and no others.
TEST(ECSFargateServiceWithoutAutoscaling, BatchesOfTenAndSkippedBatches) {
  Account a;
  for (int i = 0; i < 25; ++i) a.services.push_back(service("svc-" + std::to_string(i), 1));
  auto aws = account_with(a);
  // Captured by reference, so the count survives even if the handler is copied, and it has to
  // outlive the scan.
  std::size_t described = 0;
  aws->handle("ecs", "DescribeServices", [&described, a](const Json& params, const std::string&) {
    // The count starts at 0, so 1 is the second request: svc-10 to svc-19.
    if (described++ == 1)
      throw aws::ServiceError("ThrottlingException", "slow down", 400, "DescribeServices");
    Json out = Json::array();
    for (const auto& arn : params.at("services"))
      for (const auto& s : a.services)
        if (s["serviceArn"] == arn) out.push_back(s);
    return Json{{"services", out}};
  });
  auto run = drossmark::testing::scan_recording_lookups(ECSFargateServiceWithoutAutoscaling(), *aws->session(),
                                                         "us-east-1");
  const auto& findings = run.findings;
  auto calls = aws->calls("ecs", "DescribeServices");
  ASSERT_EQ(calls.size(), 3u);
  ASSERT_EQ(run.lookups.size(), 1u);
  EXPECT_EQ(run.lookups[0].operation, "ecs:DescribeServices");
  // The whole failed batch is counted, one for each service whose description never arrived.
  EXPECT_EQ(run.lookups[0].unjudged, 10);
  EXPECT_EQ(calls[0].params["services"].size(), 10u);
  EXPECT_EQ(calls[1].params["services"].size(), 10u);
  EXPECT_EQ(calls[2].params["services"].size(), 5u);
  // The cluster is passed by its full ARN, not by its short name.
  EXPECT_EQ(calls[0].params["cluster"], CLUSTER_ARN);
  // Batches follow the listing order, so the third one begins at index 20 even though the second
  // failed.
  EXPECT_EQ(calls[2].params["services"][0], service_arn("svc-20"));
  ASSERT_EQ(findings.size(), 15u);  // the second batch failed
  // The first batch fills positions 0 to 9, so svc-20 comes next. Findings keep the listing order.
  EXPECT_EQ(findings[10].evidence["service_name"], "svc-20");
}

// Five services take different ways through the tag step. The exempt, parked and unreadable ones
// stop there, the owned one is reported as OWNED, and the one without an ARN skips the tag read.
TEST(ECSFargateServiceWithoutAutoscaling, TagsExemptionsAndOwnership) {
  const exemptions::label_waiver::ExemptionChecker checker;
  auto aws = account_with(
      {.services = {service("exempt", 2), service("parked", 2), service("owned", 2), service("untaggable", 2),
                    service("no-arn", 2, {{"serviceArn", nullptr}})},
       .tags = {{service_arn("exempt"), {{{"key", "drossmark:exempt"}, {"value", "2026-06-01"}}}},
                {service_arn("parked"), {{{"key", "drossmark:parked"}, {"value", "yes"}}}},
                {service_arn("owned"), {{{"key", "owner"}, {"value", ""}}}},
                // Its exemption and parking cannot be read: not reported, recorded as unjudged.
                {service_arn("untaggable"), "AccessDeniedException"}}});
  auto run = drossmark::testing::scan_recording_lookups(ECSFargateServiceWithoutAutoscaling(), *aws->session(),
                                                         "us-east-1", {.exemption_checker = &checker});
  const auto& findings = run.findings;
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].evidence["service_name"], "owned");
  EXPECT_EQ(findings[0].ownership_signal, OwnershipSignal::OWNED);
  const Finding& bare = findings[1];
  // With no ARN to use, the resource id falls back to cluster name and service name.
  EXPECT_EQ(bare.resource_id, "prod/no-arn");
  EXPECT_EQ(bare.evidence["service_arn"], "");
  // No tags can be read without an ARN, so no owner is known.
  EXPECT_EQ(bare.ownership_signal, OwnershipSignal::UNOWNED);
  ASSERT_EQ(run.lookups.size(), 1u);
  EXPECT_EQ(run.lookups[0].operation, "ecs:ListTagsForResource");
  EXPECT_EQ(run.lookups[0].error_code, "AccessDeniedException");
  // Only the service with unreadable tags counts as unjudged; the exempt and parked ones were
  // judged and left out on purpose.
  EXPECT_EQ(run.lookups[0].unjudged, 1);
  // The exempt, parked and untaggable services cost no autoscaling look-up; the one without an ARN no
  // tag read.
  EXPECT_EQ(aws->calls("application-autoscaling", "DescribeScalableTargets").size(), 2u);
  EXPECT_EQ(aws->calls("ecs", "ListTagsForResource").size(), 4u);
}

TEST(ECSFargateServiceWithoutAutoscaling, FindingFields) {
  // The running count differs from the desired one, so evidence that mixed up the two would be
  // noticed.
  auto findings = run(account_with({.services = {service("api", 4, {{"runningCount", 3}})}}), {});
  ASSERT_EQ(findings.size(), 1u);
  const Finding& f = findings[0];
  EXPECT_EQ(f.resource_id, service_arn("api"));
  EXPECT_EQ(f.resource_type, "ecs:service");
  EXPECT_EQ(f.rule_id, "AWS-ECS-001");
  EXPECT_EQ(f.impact_reach, BlastRadiusLevel::MEDIUM);
  // Without a cost estimator in the options there is no discount to apply, so the adjusted amount
  // stays empty.
  EXPECT_FALSE(f.adjusted_monthly_waste_usd);
  // The evidence is compared as a whole, so an added or dropped key breaks this check. The
  // capacities come from the four desired tasks: half of them, 2, as the minimum and three times
  // as many, 12, as the maximum.
  EXPECT_EQ(f.evidence, Json::parse(R"({"cluster_name": "prod", "service_name": "api",
      "service_arn": "arn:aws:ecs:us-east-1:111122223333:service/prod/api", "launch_type": "FARGATE",
      "desired_count": 4, "running_count": 3, "has_autoscaling": false,
      "impact_reach_reason": "Enabling autoscaling is non-disruptive and allows task count to scale with demand",
      "cost_estimate_quality": "rough", "lookback_days": 0, "proposed_min_capacity": 2,
      "proposed_max_capacity": 12})"));
}

// Builds the finding a proposal is generated from, without a scan. Cluster, service and count in
// the proposal come from `evidence`; the resource id names checkout whatever the evidence says.
Finding scaling_finding(const Json& evidence) {
  Finding f;
  f.resource_id = "arn:aws:ecs:eu-west-1:1:service/prod/checkout";
  f.region = "eu-west-1";
  // The account guard in the script compares the caller's credentials with this account, not with
  // the one in the ARN.
  f.account_id = drossmark::testing::TEST_ACCOUNT;
  f.rule_id = "AWS-ECS-001";
  f.evidence = evidence;
  return f;
}

// Compares the script and the runbook word for word and also runs the script, so both the text and
// its effect are fixed.
TEST(ECSFargateServiceWithoutAutoscaling, AutoscalingProposal) {
  const ECSFargateServiceWithoutAutoscaling rule;
  // The runbook carries the same guard inside an indented block, where each line needs eight more
  // spaces.
  std::string guard_indented;
  for (const auto& line : kit::split(*kit::account_guard(drossmark::testing::TEST_ACCOUNT, "eu-west-1"), '\n'))
    guard_indented += "        " + line + "\n";
  const Finding finding =
      scaling_finding({{"cluster_name", "prod"}, {"service_name", "checkout"}, {"desired_count", 4}});
  const Remediation r = rule.generate_remediation(finding);
  // The service's own tags read right before scaling is registered: a parking or exemption tag stops it.
  const std::string kept = "SERVICE_ARN=$(aws ecs describe-services --cluster prod --services checkout --region "
                           "eu-west-1 --query 'services[0].serviceArn' --output text)\n" +
                           kit::tag_recheck_text(kit::OwnTags::ECS_SERVICE, "\"$SERVICE_ARN\"", "eu-west-1",
                                                 "ECS service checkout", finding, kit::Parking::Honoured);
  // The tag check is indented in the same way, so both forms of the proposal are tested against
  // one source text.
  std::string kept_indented;
  for (const auto& line : kit::split(kept, '\n')) kept_indented += "        " + line + "\n";
  // The helpers return the problems found as text, so an empty result means there were none.
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(*r.cli_script), "");
  EXPECT_EQ(drossmark::testing::shellcheck_findings(*r.cli_script), "");
  // Under other credentials nothing is registered.
  const auto elsewhere =
      drossmark::testing::run_with_stub_aws(*r.cli_script, {{"sts get-caller-identity", {{"999999999999\n", 0}}}});
  // The account guard ends the script with status 1 before it reaches the first autoscaling
  // command.
  EXPECT_EQ(elsewhere.status, 1);
  EXPECT_TRUE(elsewhere.calls_starting("application-autoscaling").empty());
  const auto here =
      drossmark::testing::run_with_stub_aws(*r.cli_script, {{"sts get-caller-identity", {{"111122223333\n", 0}}}});
  EXPECT_EQ(here.status, 0) << here.output;
  // With matching credentials the script goes through the guard and the tag check and registers
  // the target exactly once.
  EXPECT_EQ(here.calls_starting("application-autoscaling register-scalable-target").size(), 1u);
  // The order matters: the guard comes first, the tags are read next, and only then is anything
  // registered. The scaling policy follows the registration because it attaches to the registered
  // target.
  EXPECT_EQ(*r.cli_script,
            "#!/bin/bash\n"
            "# DrossMark — AWS-ECS-001: Enable autoscaling for checkout\n"
            "# Cluster: prod  Region: eu-west-1\n"
            "set -euo pipefail\n" +
                *kit::account_guard(drossmark::testing::TEST_ACCOUNT, "eu-west-1") +
                "\n"
                "\n"
                "CLUSTER=\"prod\"\n"
                "SERVICE=\"checkout\"\n"
                "REGION=\"eu-west-1\"\n"
                "\n" + kept + "\n\n"
            "# Register the ECS service task count as a scalable target\n"
            "aws application-autoscaling register-scalable-target \\\n"
            "  --service-namespace ecs \\\n"
            "  --resource-id \"service/$CLUSTER/$SERVICE\" \\\n"
            "  --scalable-dimension ecs:service:DesiredCount \\\n"
            "  --min-capacity 2 \\\n"
            "  --max-capacity 12 \\\n"
            "  --region \"$REGION\"\n"
            "\n"
            "# Attach a target-tracking policy (target 70% CPU utilization)\n"
            "aws application-autoscaling put-scaling-policy \\\n"
            "  --service-namespace ecs \\\n"
            "  --resource-id \"service/$CLUSTER/$SERVICE\" \\\n"
            "  --scalable-dimension ecs:service:DesiredCount \\\n"
            "  --policy-name \"$SERVICE-cpu-autoscaling\" \\\n"
            "  --policy-type TargetTrackingScaling \\\n"
            "  --target-tracking-scaling-policy-configuration "
            "'{\"TargetValue\":70.0,\"PredefinedMetricSpecification\":{\"PredefinedMetricType\":"
            "\"ECSServiceAverageCPUUtilization\"}}' \\\n"
            "  --region \"$REGION\"\n"
            "\n"
            "echo \"Autoscaling enabled for $SERVICE in $CLUSTER\"\n");
  // The Terraform proposal is written as comment lines, so pasting it changes nothing until
  // someone uncomments it.
  EXPECT_NE(r.terraform->find("#   max_capacity       = 12\n#   min_capacity       = 2\n"),
            std::string::npos);
  EXPECT_NE(r.terraform->find("# resource \"aws_appautoscaling_policy\" \"ecs_checkout_cpu\" {\n"),
            std::string::npos);
  // The runbook step stands on its own: it sets its own shell options, repeats the guard and the
  // tag check, and uses the literal names because the script's variables do not exist there.
  EXPECT_EQ(*r.openops,
            "name: enable-ecs-autoscaling-checkout\n"
            "steps:\n"
            "  - notify:\n"
            "      message: |\n"
            "        ECS Fargate service checkout (cluster: prod)\n"
            "        has no autoscaling. Desired tasks: 4.\n"
            "  - approve:\n"
            "      timeout: 48h\n"
            "  - execute:\n"
            "      action: |\n"
            "        set -euo pipefail\n" +
                guard_indented + kept_indented +
                "        aws application-autoscaling register-scalable-target \\\n"
            "          --service-namespace ecs \\\n"
            "          --resource-id service/prod/checkout \\\n"
            "          --scalable-dimension ecs:service:DesiredCount \\\n"
            "          --min-capacity 2 \\\n"
            "          --max-capacity 12 \\\n"
            "          --region eu-west-1\n");
  // Four is the desired count the finding recorded, which autoscaling may have changed since.
  EXPECT_EQ(r.rollback_steps.at(1),
            "Reset desired count if needed: aws ecs update-service --cluster prod --service checkout "
            "--desired-count 4");
  // Deregistering comes before the count is reset, since a target that is still registered could
  // change the count again.
  EXPECT_EQ(r.rollback_steps.at(0),
            "Deregister scalable target: aws application-autoscaling deregister-scalable-target "
            "--service-namespace ecs "
            "--resource-id service/prod/checkout --scalable-dimension ecs:service:DesiredCount");
  EXPECT_EQ(r.estimated_effort_minutes, 20);
}

// The maximum is three times the desired count. The minimum is half of it rounded down but at
// least 2, so 5 gives 2 and 10 gives 5, while one or two tasks keep their own number.
TEST(ECSFargateServiceWithoutAutoscaling, CapacitiesFromTheDesiredCount) {
  const ECSFargateServiceWithoutAutoscaling rule;
  struct Case {
    Json desired;  // absent when null
    // Held as text because they are searched for inside the generated commands.
    std::string min, max, tasks;
  };
  // One or two tasks keep their count as the minimum (scaling in would remove their redundancy); a
  // larger service keeps at least two.
  const Case cases[] = {{1, "1", "3", "1"},  {2, "2", "6", "2"},    {3, "2", "9", "3"},
                        {5, "2", "15", "5"}, {10, "5", "30", "10"}, {nullptr, "1", "3", "1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desired.dump());
    Json evidence = {{"cluster_name", "prod"}, {"service_name", "api"}};
    // A missing count is treated as one task, giving 1 and 3. A count that is present but null is
    // different and is rejected further down.
    if (!c.desired.is_null()) evidence["desired_count"] = c.desired;
    const Remediation r = rule.generate_remediation(scaling_finding(evidence));
    // The blank and backslash after each number make the match exact, so an expected 3 is not
    // satisfied by 30.
    EXPECT_NE(r.cli_script->find("--min-capacity " + c.min + " \\\n  --max-capacity " + c.max + " \\"),
              std::string::npos);
    // The full stop does the same here: "1." does not match "10.".
    EXPECT_NE(r.openops->find("Desired tasks: " + c.tasks + "."), std::string::npos);
  }
  // A count that is not a whole number never reaches a command.
  for (const Json& bad : {Json("4; rm -rf /"), Json(2.5), Json(0), Json(nullptr)})
    EXPECT_THROW(rule.generate_remediation(scaling_finding(
                     {{"cluster_name", "prod"}, {"service_name", "api"}, {"desired_count", bad}})),
                 std::invalid_argument)
        << bad.dump();
}

TEST(ECSFargateServiceWithoutAutoscaling, NamesInTheProposal) {
  const ECSFargateServiceWithoutAutoscaling rule;
  // Without names in the evidence the placeholder "unknown" is used throughout, and the commands
  // are still written.
  const Remediation unknown = rule.generate_remediation(scaling_finding({{"desired_count", 2}}));
  EXPECT_NE(unknown.cli_script->find("CLUSTER=\"unknown\"\nSERVICE=\"unknown\"\n"), std::string::npos);
  EXPECT_NE(unknown.terraform->find("\"ecs_unknown\""), std::string::npos);

  // A name the sanitiser changes would make the commands act on another service: advice only.
  const Remediation altered = rule.generate_remediation(
      scaling_finding({{"cluster_name", "prod"}, {"service_name", "web api;beta"}, {"desired_count", 2}}));
  // Cleaning turns "web api;beta" into "web apibeta", which is a different service, so both
  // command forms are withheld.
  EXPECT_FALSE(altered.cli_script);
  EXPECT_FALSE(altered.terraform);
  // The advice may still show the cleaned name, because it is only read by a person and starts
  // nothing.
  EXPECT_NE(altered.openops->find("web apibeta"), std::string::npos);
  EXPECT_EQ(altered.openops->find(";"), std::string::npos);
  // Nor does a rollback step name the cleaned service.
  ASSERT_EQ(altered.rollback_steps.size(), 2u);
  for (const auto& step : altered.rollback_steps) {
    EXPECT_EQ(step.find("apibeta"), std::string::npos) << step;
    EXPECT_EQ(step.find("aws "), std::string::npos) << step;
  }

  // Terraform labels take letters, digits and "_" only, whatever the service is called.
  const Remediation dotted = rule.generate_remediation(
      scaling_finding({{"cluster_name", "prod"}, {"service_name", "api.v2"}, {"desired_count", 2}}));
  EXPECT_NE(dotted.terraform->find("\"aws_appautoscaling_target\" \"ecs_api_v2\""), std::string::npos);
  // The reference inside the policy has to use the same rewritten label as the target, or
  // Terraform would not find the resource.
  EXPECT_NE(dotted.terraform->find("aws_appautoscaling_target.ecs_api_v2.resource_id"), std::string::npos);

  // Without the finding's account the commands are withheld; the advice stays.
  Finding no_account = scaling_finding({{"cluster_name", "prod"}, {"service_name", "api"}, {"desired_count", 2}});
  // Without an account number there is nothing for the guard to compare, so no command can be tied
  // to the right account.
  no_account.account_id = "unknown";
  const Remediation advisory = rule.generate_remediation(no_account);
  EXPECT_FALSE(advisory.cli_script);
  EXPECT_FALSE(advisory.terraform);
  // The runbook is still produced, but without the step that registers the target.
  EXPECT_EQ(advisory.openops->find("register-scalable-target"), std::string::npos);
  EXPECT_EQ(advisory.preconditions.size(), 3u);
}

}  // namespace
}  // namespace drossmark::rules::overprovisioned::fargate_without_autoscaling
