/*
 * Tests the rule that reports Fargate task definitions not yet on ARM64, by scanning a fake ECS
 * built from a small description of an account. A test fills an Account, account_with turns it
 * into canned answers and failures, and the scan's findings, calls and recorded look-ups are then
 * compared. The handlers keep their own copy of the Account, so it must be complete before
 * account_with is called; a later change needs a new fake. Each fake also counts its own
 * DescribeServices batches, so a fake that has been scanned does not start again from batch 0.
 */
#include "drossmark/rules/modernization/tasks_without_graviton.hpp"

#include <gtest/gtest.h>

#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/rules/kit.hpp"
#include "rules/rule_test_support.hpp"

namespace drossmark::rules::modernization::tasks_without_graviton {
namespace {
using drossmark::testing::fake_account;
using drossmark::testing::FakeAws;
using drossmark::testing::scan_time;
using kit::OwnershipSignal;

// The last part, `prod`, is the cluster name expected in the evidence and in the rollback command.
const std::string CLUSTER = "arn:aws:ecs:us-east-1:111122223333:cluster/prod";

std::string service_arn(const std::string& name) {
  return "arn:aws:ecs:us-east-1:111122223333:service/prod/" + name;
}
std::string task_def_arn(const std::string& family, int revision) {
  return "arn:aws:ecs:us-east-1:111122223333:task-definition/" + family + ":" + std::to_string(revision);
}

// `extra` is laid over the defaults key by key, so {"launchType": "EC2"} replaces FARGATE. A null
// in it stays as a null value and does not remove the key.
Json fargate(const std::string& name, const std::string& task_def, const Json& extra = Json::object()) {
  Json s = {{"serviceName", name},
            {"serviceArn", service_arn(name)},
            {"launchType", "FARGATE"},
            {"taskDefinition", task_def}};
  s.update(extra);
  return s;
}

struct Account {
  std::vector<Json> services;       // of the one cluster
  Json task_defs = Json::object();  // ARN -> taskDefinition; missing ARNs fail
  Json tags = Json::object();       // service ARN -> tag list; missing: no tags; "denied": refused
  // Counted from 0. With ten services to a batch, 99 would take more than 990 services to reach,
  // so by default no batch fails in these tests.
  std::size_t failing_batch = 99;   // this DescribeServices batch fails
};

// Answers the five ECS calls the rule makes from one Account. Services are listed in the order of
// `services`, which decides who comes first when several share a task definition.
std::shared_ptr<FakeAws> account_with(const Account& a) {
  auto aws = fake_account();
  aws->pages("ecs", "ListClusters", {{{"clusterArns", {CLUSTER}}}});
  Json arns = Json::array();
  for (const auto& s : a.services) arns.push_back(s["serviceArn"]);
  aws->pages("ecs", "ListServices", {{{"serviceArns", arns}}});
  // The handler's captures are const and the handler may be copied, so the count lives behind a
  // shared pointer that copies have in common.
  auto batch = std::make_shared<std::size_t>(0);
  aws->handle("ecs", "DescribeServices", [a, batch](const Json& params, const std::string&) -> Json {
    // The count rises on the failing call too, so exactly one call fails: with failing_batch = 1,
    // calls 0, 2 and later ones answer. A repeat of the failed call would count as the next batch.
    if ((*batch)++ == a.failing_batch)
      throw aws::ServiceError("ServerException", "boom", 500, "DescribeServices");
    Json out = Json::array();
    // Answers just the ARNs asked for, in the order asked, so a wrongly cut batch shows up as
    // missing or repeated findings.
    for (const auto& arn : params.at("services"))
      for (const auto& s : a.services)
        if (s["serviceArn"] == arn) out.push_back(s);
    return {{"services", out}};
  });
  aws->handle("ecs", "DescribeTaskDefinition", [a](const Json& params, const std::string&) -> Json {
    const std::string arn = params.at("taskDefinition");
    // An ARN left out of task_defs is how a test makes the description fail.
    if (!a.task_defs.contains(arn))
      throw aws::ServiceError("ClientException", "gone", 400, "DescribeTaskDefinition");
    return {{"taskDefinition", a.task_defs[arn]}};
  });
  aws->handle("ecs", "ListTagsForResource", [a](const Json& params, const std::string&) -> Json {
    const std::string arn = params.at("resourceArn");
    // A tag list is an array and never equals this string, so the marker cannot be mistaken for
    // real tags.
    if (a.tags.contains(arn) && a.tags[arn] == "denied")
      throw aws::ServiceError("AccessDeniedException", "no", 400, "ListTagsForResource");
    return {{"tags", a.tags.contains(arn) ? a.tags[arn] : Json::array()}};
  });
  return aws;
}

// Has no runtimePlatform on purpose: the rule must then take the architecture to be X86_64.
Json x86(const std::string& family, int revision) {
  return {{"family", family}, {"revision", revision}, {"cpu", "256"}, {"memory", "512"}};
}

// Overwrites any scan_time the caller set, so findings do not depend on the clock.
std::vector<Finding> run(const std::shared_ptr<FakeAws>& aws, ScanOptions options = {}) {
  options.scan_time = scan_time();
  return ECSTasksNotUsingGraviton().scan(*aws->session(), "us-east-1", "tenant-1", std::move(options));
}

// Each case scans one service with one task definition, so it yields one finding or none. Matching
// on ARM64 is exact, while the capacity provider's name also counts in lower case.
TEST(ECSTasksNotUsingGraviton, FargateAndArchitectureClassification) {
  struct Case {
    std::string name;
    Json service_extra;
    Json task_def;
    bool reported;
    // What the evidence must show; it is compared for reported cases alone.
    std::string architecture = "X86_64";
  };
  const Case cases[] = {
      {"Fargate x86 without runtime platform", Json::object(), x86("web", 3), true},
      {"explicit X86_64", Json::object(), {{"runtimePlatform", {{"cpuArchitecture", "X86_64"}}}}, true},
      {"lower-case value is not ARM64",
       Json::object(),
       {{"runtimePlatform", {{"cpuArchitecture", "arm64"}}}},
       true,
       "arm64"},
      {"ARM64 already", Json::object(), {{"runtimePlatform", {{"cpuArchitecture", "ARM64"}}}}, false},
      {"Windows tasks are not Graviton candidates",
       Json::object(),
       {{"runtimePlatform",
         {{"cpuArchitecture", "X86_64"}, {"operatingSystemFamily", "WINDOWS_SERVER_2022_CORE"}}}},
       false},
      {"EC2 launch type", {{"launchType", "EC2"}}, x86("web", 3), false},
      {"lower-case launch type alone", {{"launchType", "fargate"}}, x86("web", 3), false},
      {"Fargate Spot capacity provider",
       {{"launchType", nullptr}, {"capacityProviderStrategy", {{{"capacityProvider", "fargate_spot"}}}}},
       x86("web", 3),
       true},
      {"no task definition", {{"taskDefinition", ""}}, x86("web", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json service = fargate("api", task_def_arn("web", 3), c.service_extra);
    // The overlay can set a value to null but not drop a key, so null in a case means that the
    // service has no launchType, as with the Fargate Spot case.
    if (service["launchType"].is_null()) service.erase("launchType");
    auto findings =
        run(account_with({.services = {service}, .task_defs = {{task_def_arn("web", 3), c.task_def}}}));
    // An assertion that stops the test here also keeps findings[0] below from reading an empty
    // list.
    ASSERT_EQ(findings.size(), c.reported ? 1u : 0u);
    if (c.reported) {
      EXPECT_EQ(findings[0].evidence["current_architecture"], c.architecture);
    }
  }
}

// 25 services make batches of 10, 10 and 5. Each has its own task definition, so the number of
// findings equals the number of services judged.
TEST(ECSTasksNotUsingGraviton, BatchesOfTenAndAFailedBatch) {
  Account a;
  for (int i = 0; i < 25; ++i) {
    const std::string td = task_def_arn("svc" + std::to_string(i), 1);
    a.services.push_back(fargate("svc" + std::to_string(i), td));
    a.task_defs[td] = x86("svc" + std::to_string(i), 1);
  }
  auto aws = account_with(a);
  EXPECT_EQ(run(aws).size(), 25u);
  const auto calls = aws->calls("ecs", "DescribeServices");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].params["services"].size(), 10u);
  EXPECT_EQ(calls[1].params["services"].size(), 10u);
  EXPECT_EQ(calls[2].params["services"].size(), 5u);
  EXPECT_EQ(calls[0].params["cluster"], CLUSTER);

  // Batch 1 is the second ten, svc10 to svc19, which leaves 25 - 10 = 15 findings.
  a.failing_batch = 1;
  EXPECT_EQ(run(account_with(a)).size(), 15u);  // the other batches are still judged

  // The cluster is still listed but holds no services, and the rule must then not send an empty
  // DescribeServices.
  auto empty = account_with({});
  EXPECT_TRUE(run(empty).empty());
  EXPECT_TRUE(empty->calls("ecs", "DescribeServices").empty());
}

// A task definition is reported once, for the first service that can vouch for it: an exempt service
// or a failed description does not hide it from the next service that uses it.
TEST(ECSTasksNotUsingGraviton, SharedTaskDefinitions) {
  const exemptions::label_waiver::ExemptionChecker checker;
  const std::string td = task_def_arn("web", 7);
  const Json exempt = {{{"key", "drossmark:exempt"}, {"value", "2099-01-01"}}};
  // The value is empty because the key alone must be enough to count as owned.
  const Json owned = {{{"key", "team"}, {"value", ""}}};
  struct Case {
    std::string name;
    Json first_tags;
    bool described;
    std::string reported_for;  // "" : none
    OwnershipSignal owner = OwnershipSignal::UNOWNED;
  };
  const Case cases[] = {
      {"both plain: the first service", Json::array(), true, "a"},
      {"first exempt: the second service", exempt, true, "b"},
      {"first owned by an empty team tag", owned, true, "a", OwnershipSignal::OWNED},
      {"description fails for every service", Json::array(), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both services point to the same definition, so two findings would mean that it was judged
    // twice.
    Account a{.services = {fargate("a", td), fargate("b", td)}};
    // Left out, the description fails for `a` and again for `b`, which is why two calls are
    // expected below.
    if (c.described) a.task_defs[td] = x86("web", 7);
    // An empty list here reads the same as no entry at all: the handler answers with no tags.
    a.tags[service_arn("a")] = c.first_tags;
    auto aws = account_with(a);
    auto findings = run(aws, ScanOptions{.exemption_checker = &checker});
    ASSERT_EQ(findings.size(), c.reported_for.empty() ? 0u : 1u);
    if (!c.reported_for.empty()) {
      EXPECT_EQ(findings[0].evidence["service_name"], c.reported_for);
      EXPECT_EQ(findings[0].ownership_signal, c.owner);
    }
    // Read once when it answers; tried again for the next service when it did not.
    EXPECT_EQ(aws->calls("ecs", "DescribeTaskDefinition").size(), c.described ? 1u : 2u);
  }
}

// Every look-up the rule absorbs is recorded with the scan, once per thing it left unjudged, and
// nothing it could not judge is reported.
TEST(ECSTasksNotUsingGraviton, AbsorbedFailuresAreRecorded) {
  const exemptions::label_waiver::ExemptionChecker checker;
  const std::string td = task_def_arn("web", 7);
  struct Case {
    std::string name;
    Account account;
    std::vector<std::string> reported;  // service names
    std::string operation = "";         // "": nothing recorded
    std::string code = "";
    // Counts what went unjudged, not calls: ten services for one failed batch, but one for a task
    // definition that two services failed to describe.
    long long unjudged = 0;
  };
  // Twelve services make batches of 10 and 2. The first fails, so svc0 to svc9 are lost and svc10
  // and svc11 are still reported.
  Account batch_fails;
  for (int i = 0; i < 12; ++i) {
    const std::string t = task_def_arn("svc" + std::to_string(i), 1);
    batch_fails.services.push_back(fargate("svc" + std::to_string(i), t));
    batch_fails.task_defs[t] = x86("svc" + std::to_string(i), 1);
  }
  batch_fails.failing_batch = 0;
  const Case cases[] = {
      {"a failed DescribeServices batch",
       batch_fails,
       {"svc10", "svc11"},
       "ecs:DescribeServices",
       "ServerException",
       10},
      {"a task definition no service can describe",
       {.services = {fargate("a", td), fargate("b", td)}},
       {},
       "ecs:DescribeTaskDefinition",
       "ClientException",
       1},
      {"tags denied for the only service",
       {.services = {fargate("a", td)},
        .task_defs = {{td, x86("web", 7)}},
        .tags = {{service_arn("a"), "denied"}}},
       {},
       "ecs:ListTagsForResource",
       "AccessDeniedException",
       1},
      {"tags denied for one of two services: the other vouches",
       {.services = {fargate("a", td), fargate("b", td)},
        .task_defs = {{td, x86("web", 7)}},
        .tags = {{service_arn("a"), "denied"}}},
       {"b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = account_with(c.account);
    // This local `run` hides the helper of that name. The scan goes through scan_recording_lookups
    // because the absorbed failures are needed beside the findings, and scan_time must therefore
    // be given here.
    const auto run = drossmark::testing::scan_recording_lookups(
        ECSTasksNotUsingGraviton(), *aws->session(), "us-east-1",
        ScanOptions{.scan_time = scan_time(), .exemption_checker = &checker});
    std::vector<std::string> reported;
    for (const auto& f : run.findings) reported.push_back(f.evidence["service_name"]);
    // Compares order as well as names, so findings must follow the order of the services.
    EXPECT_EQ(reported, c.reported);
    // In the last case the tags of `a` are denied, yet `b` gets the shared definition judged;
    // nothing is left unjudged, so nothing may be recorded.
    if (c.operation.empty()) {
      EXPECT_TRUE(run.lookups.empty());
      continue;
    }
    // One record even where two services failed on the same definition: failures are gathered per
    // thing unjudged.
    ASSERT_EQ(run.lookups.size(), 1u);
    EXPECT_EQ(run.lookups[0].operation, c.operation);
    EXPECT_EQ(run.lookups[0].error_code, c.code);
    EXPECT_EQ(run.lookups[0].unjudged, c.unjudged);
    EXPECT_EQ(run.lookups[0].rule_id, "AWS-ECS-002");
  }
}

TEST(ECSTasksNotUsingGraviton, FindingAndRemediation) {
  const std::string td = task_def_arn("web", 3);
  auto aws = account_with({.services = {fargate("api", td)},
                           .task_defs = {{td, x86("web", 3)}},
                           .tags = {{service_arn("api"), {{{"key", "env"}, {"value", "prod"}}}}}});
  // The account id given here differs from the fake's on purpose: the finding must carry the fake
  // account's id, not this option's.
  auto findings = run(aws, ScanOptions{.account_id = "999"});
  ASSERT_EQ(findings.size(), 1u);
  const Finding& f = findings[0];
  EXPECT_EQ(f.account_id, drossmark::testing::TEST_ACCOUNT);
  // The finding is about the task definition; the service appears in the evidence and lends its
  // tags.
  EXPECT_EQ(f.resource_id, td);
  EXPECT_EQ(f.resource_type, "ecs:task-definition");
  // The rule claims no amount of money; the saving appears just as a percentage in the evidence.
  EXPECT_EQ(f.estimated_monthly_waste_usd, 0.0);
  EXPECT_EQ(f.impact_reach, kit::BlastRadiusLevel::HIGH);
  EXPECT_EQ(f.scanned_at, scan_time().isoformat());
  EXPECT_EQ(f.tags.at("env"), "prod");
  // The scan leaves this empty; the advice comes from the separate generate_remediation call
  // below.
  EXPECT_FALSE(f.remediation);
  // Compares the whole object, so a key added to or dropped from the evidence fails here until the
  // list is updated.
  EXPECT_EQ(f.evidence,
            Json({{"cluster_name", "prod"},
                  {"service_name", "api"},
                  {"task_definition_arn", td},
                  {"task_definition", "web:3"},
                  {"current_architecture", "X86_64"},
                  {"recommended_architecture", "ARM64"},
                  {"cpu", "256"},
                  {"memory", "512"},
                  {"estimated_savings_pct", "~20%"},
                  {"compatibility_unknown", true},
                  {"impact_reach_reason",
                   "Architecture change from X86_64 to ARM64. Container images must be rebuilt for ARM."},
                  {"cost_estimate_quality", "approximate"},
                  {"lookback_days", 0}}));

  const Remediation r = ECSTasksNotUsingGraviton().generate_remediation(f);
  // Images must be rebuilt for ARM first, so the rule offers advice and no script or Terraform to
  // run.
  EXPECT_FALSE(r.cli_script);
  EXPECT_FALSE(r.terraform);
  EXPECT_EQ(r.rollback_steps,
            std::vector<std::string>{
                "Update the ECS service to use the previous X86_64 task definition revision: aws "
                "ecs update-service --cluster prod --service api --task-definition "
                "<previous-revision>"});
  EXPECT_EQ(r.risk_summary,
            "Architecture change on web:3. Container images must support ARM64. AWS reports ~20% cost "
            "reduction for "
            "equivalent Fargate Graviton tasks.");

  // In a shell the `;` would end the command and start `reboot`. For such a name the rollback step
  // must give neither an aws command nor the character itself.
  Finding odd{.rule_id = "AWS-ECS-002",
              .evidence = {{"cluster_name", "prod"}, {"service_name", "api;reboot"}}};
  const auto advice = ECSTasksNotUsingGraviton().generate_remediation(odd).rollback_steps[0];
  EXPECT_EQ(advice.find("aws ecs"), std::string::npos);
  EXPECT_EQ(advice.find(';'), std::string::npos);
  // A finding without evidence must still get a summary, with `unknown` in place of the task
  // definition's name.
  EXPECT_NE(ECSTasksNotUsingGraviton().generate_remediation(Finding{}).risk_summary.find("on unknown."),
            std::string::npos);
}

}  // namespace
}  // namespace drossmark::rules::modernization::tasks_without_graviton
