#include "drossmark/rules/modernization/older_generation_database.hpp"

#include <gtest/gtest.h>

#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/util/log.hpp"
#include "rules/rule_test_support.hpp"
#include "support/bash_check.hpp"

namespace drossmark::rules::modernization::older_generation_database {
namespace {
using core::schemas::Confidence;
using drossmark::testing::fake_account;
using drossmark::testing::FakeAws;
using drossmark::testing::scan_time;
using kit::OwnershipSignal;

Json db(const std::string& id, const Json& klass, const Json& extra = Json::object()) {
  Json d = {{"DBInstanceIdentifier", id}, {"DBInstanceArn", "arn:aws:rds:us-east-1:111122223333:db:" + id}};
  if (!klass.is_null()) d["DBInstanceClass"] = klass;
  d.update(extra);
  return d;
}

// Tags per DB ARN; an ARN missing from the map fails its look-up.
std::shared_ptr<FakeAws> account_with(const std::vector<Json>& pages,
                                      const Json& tags_by_arn = Json::object()) {
  auto aws = fake_account();
  aws->pages("rds", "DescribeDBInstances", pages);
  aws->handle("rds", "ListTagsForResource", [tags_by_arn](const Json& params, const std::string&) -> Json {
    const std::string arn = params.at("ResourceName");
    if (tags_by_arn.is_object() && tags_by_arn.contains(arn)) return {{"TagList", tags_by_arn[arn]}};
    if (arn.find("untagged") != std::string::npos) return {{"TagList", Json::array()}};
    throw aws::ServiceError("AccessDenied", "no", 403, "ListTagsForResource");
  });
  return aws;
}

std::vector<Finding> run(const std::shared_ptr<FakeAws>& aws, ScanOptions options = {}) {
  options.scan_time = scan_time();
  return OlderGenRDSInstance().scan(*aws->session(), "us-east-1", "tenant-1", std::move(options));
}

TEST(OlderGenRDSInstance, ClassesGapsAndSizes) {
  struct Case {
    Json klass;
    Json recommended;  // null: no finding
    int gap = 0;
    double score = 0;
  };
  const Case cases[] = {
      {"db.m4.xlarge", "db.m6i.xlarge", 2},
      {"db.t2.micro", "db.t3.micro", 1},
      {"db.r3.8xlarge", "db.r6i.8xlarge", 3},
      {"db.r4.large", "db.r6i.large", 2},
      {"db.m3.large", "db.m6i.large", 3},
      // Sizes the successor does not offer are never recommended.
      {"db.m3.medium", nullptr},
      {"db.m4.10xlarge", nullptr},
      {"db.r4.xlarge.x", nullptr},
      {"db.m5.large", nullptr},
      {"db.t3.small", nullptr},
      {"db.m4", nullptr},
      {"", nullptr},
      {nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.klass.dump());
    auto findings = run(account_with({{{"DBInstances", {db("untagged-1", c.klass)}}}}));
    ASSERT_EQ(findings.size(), c.recommended.is_null() ? 0u : 1u);
    if (c.recommended.is_null()) continue;
    EXPECT_EQ(findings[0].evidence["recommended_instance_class"], c.recommended);
    EXPECT_EQ(findings[0].evidence["generation_gap"], c.gap);
  }
  EXPECT_EQ(get_rds_family("db.r4.xlarge.x"), "db.r4");
  EXPECT_EQ(kit::generation_gap("db.m4", "db.m6i"), 2);
  EXPECT_EQ(kit::generation_gap("db.x", "db.m6i"), 1);
  EXPECT_THROW(run(account_with({{{"DBInstances", {db("untagged-1", 42)}}}})), std::invalid_argument);
}

TEST(OlderGenRDSInstance, TagsOwnershipAndExemption) {
  const exemptions::label_waiver::ExemptionChecker checker;
  const std::string arn = "arn:aws:rds:us-east-1:111122223333:db:orders";
  struct Case {
    std::string name;
    Json tags;  // null: the look-up fails
    bool with_checker;
    bool reported;
    OwnershipSignal owner = OwnershipSignal::UNOWNED;
    Confidence confidence = Confidence::LOW;
  };
  const Case cases[] = {
      {"no tags", Json::array(), true, true, OwnershipSignal::UNOWNED, Confidence::HIGH},
      {"owner with an empty value",
       {{{"Key", "owner"}, {"Value", ""}}},
       true,
       true,
       OwnershipSignal::OWNED,
       Confidence::MEDIUM},
      {"OWNER in capitals",
       {{{"Key", "OWNER"}, {"Value", "x"}}},
       true,
       true,
       OwnershipSignal::UNOWNED,
       Confidence::HIGH},
      {"exempt", {{{"Key", "drossmark:exempt"}, {"Value", "2099-01-01"}}}, true, false},
      {"exempt without a checker",
       {{{"Key", "drossmark:exempt"}, {"Value", "2099-01-01"}}},
       false,
       true,
       OwnershipSignal::UNOWNED,
       Confidence::HIGH},
      {"failed tag look-up: judged untagged", nullptr, true, true, OwnershipSignal::UNOWNED,
       Confidence::HIGH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json tags = Json::object();
    if (!c.tags.is_null()) tags[arn] = c.tags;
    log::Capture logs;
    auto aws = account_with({{{"DBInstances", {db("orders", "db.m4.large")}}}}, tags);
    auto findings = run(aws, ScanOptions{.exemption_checker = c.with_checker ? &checker : nullptr});
    ASSERT_EQ(findings.size(), c.reported ? 1u : 0u);
    if (!c.reported) continue;
    EXPECT_EQ(findings[0].ownership_signal, c.owner);
    EXPECT_EQ(findings[0].confidence, c.confidence);
    if (c.tags.is_null()) {
      EXPECT_TRUE(findings[0].tags.empty());
      EXPECT_EQ(logs.messages(spdlog::level::debug).size(), 1u);
      EXPECT_TRUE(logs.messages(spdlog::level::warn).empty());
    }
  }
}

TEST(OlderGenRDSInstance, ScanListsEveryPageAndTakesTheAccountFromSts) {
  auto aws =
      account_with({{{"DBInstances", {db("untagged-a", "db.t2.small"), db("untagged-b", "db.m5.large")}}},
                    Json::object(),
                    {{"DBInstances",
                      {db("untagged-c", "db.r4.2xlarge",
                          {{"Engine", "postgres"}, {"EngineVersion", "13.4"}, {"MultiAZ", true}})}}}});
  auto findings = run(aws, ScanOptions{.account_id = "999999999999", .lookback_days = 7});
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].resource_id, "untagged-a");
  EXPECT_EQ(findings[1].resource_id, "untagged-c");
  EXPECT_EQ(aws->calls("rds", "ListTagsForResource").size(), 3u);  // current classes cost a call too
  const Finding& f = findings[1];
  EXPECT_EQ(f.account_id, drossmark::testing::TEST_ACCOUNT);
  EXPECT_EQ(f.resource_type, "rds:instance");
  EXPECT_EQ(f.impact_reach, kit::BlastRadiusLevel::HIGH);
  EXPECT_EQ(f.scanned_at, scan_time().isoformat());
  EXPECT_FALSE(f.estimated_monthly_waste_usd);
  EXPECT_FALSE(f.remediation);
  EXPECT_EQ(f.evidence,
            Json({{"current_instance_class", "db.r4.2xlarge"},
                  {"instance_family", "db.r4"},
                  {"recommended_family", "db.r6i"},
                  {"recommended_instance_class", "db.r6i.2xlarge"},
                  {"generation_gap", 2},
                  {"engine", "postgres"},
                  {"engine_version", "13.4"},
                  {"multi_az", true},
                  {"lookback_days", 0},
                  {"impact_reach_reason",
                   "Instance class change from db.r4.2xlarge to db.r6i.2xlarge requires a reboot; active "
                   "connections will drop during the switch"},
                  {"cost_estimate_quality", "rough"}}));
  EXPECT_EQ(findings[0].evidence["engine"], "unknown");
  EXPECT_EQ(findings[0].evidence["multi_az"], false);

  EXPECT_TRUE(run(account_with({Json::object()})).empty());
  auto no_id = account_with({{{"DBInstances", {{{"DBInstanceClass", "db.m4.large"}}}}}});
  EXPECT_THROW(run(no_id), kit::MissingField);
  auto failing = fake_account();
  failing->fail("rds", "DescribeDBInstances", "AccessDenied");
  EXPECT_THROW(run(failing), aws::ServiceError);
}

TEST(OlderGenRDSInstanceRemediation, ExactTexts) {
  Finding f{.region = "eu-west-1",
            .resource_id = "orders-db",
            .rule_id = "AWS-RDS-002",
            .evidence = {{"current_instance_class", "db.m4.large"},
                         {"recommended_instance_class", "db.m6i.large"}}};
  const Remediation r = OlderGenRDSInstance().generate_remediation(f);
  EXPECT_EQ(
      *r.cli_script,
      "#!/bin/bash\n"
      "# DrossMark — AWS-RDS-002: Upgrade orders-db\n"
      "# Current: db.m4.large -> Recommended: db.m6i.large\n"
      "set -euo pipefail\n"
      "\n"
      "read -p \"Change orders-db from db.m4.large to db.m6i.large? This will require a reboot. Type YES: \" "
      "CONFIRM\n"
      "if [ \"$CONFIRM\" != \"YES\" ]; then echo \"Aborted.\"; exit 0; fi\n"
      "\n"
      "aws rds modify-db-instance --db-instance-identifier orders-db --db-instance-class db.m6i.large "
      "--no-apply-immediately --region eu-west-1\n"
      "echo \"Instance orders-db class change to db.m6i.large scheduled for next maintenance window\"\n");
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(*r.cli_script), "");
  EXPECT_EQ(*r.terraform,
            "# DrossMark — AWS-RDS-002: orders-db\n# Upgrade from db.m4.large to db.m6i.large\n"
            "# resource \"aws_db_instance\" \"...\" {\n#   instance_class = \"db.m6i.large\"\n# }\n");
  EXPECT_EQ(*r.openops,
            "name: upgrade-rds-orders-db\nsteps:\n  - notify:\n"
            "      message: \"Older-gen RDS orders-db (db.m4.large) — recommend db.m6i.large\"\n"
            "  - approve:\n      timeout: 48h\n  - execute:\n      action: |\n"
            "        aws rds modify-db-instance --db-instance-identifier orders-db --db-instance-class "
            "db.m6i.large "
            "--no-apply-immediately --region eu-west-1\n");
  EXPECT_EQ(r.rollback_steps,
            std::vector<std::string>{"aws rds modify-db-instance --db-instance-identifier orders-db "
                                     "--db-instance-class db.m4.large --no-apply-immediately "
                                     "--region eu-west-1"});
  EXPECT_EQ(r.estimated_effort_minutes, 30);
  EXPECT_EQ(r.preconditions.size(), 4u);

  Finding bare{.region = "us-east-1", .resource_id = "db1", .rule_id = "AWS-RDS-002"};
  const Remediation unknown = OlderGenRDSInstance().generate_remediation(bare);
  EXPECT_NE(unknown.cli_script->find("# Current: unknown -> Recommended: unknown\n"), std::string::npos);
  EXPECT_NE(unknown.rollback_steps[0].find("--db-instance-class unknown "), std::string::npos);

  // A rollback is a command too: an identifier the sanitiser changed never reaches one.
  Finding odd = f;
  odd.resource_id = "orders;drop";
  const Remediation withheld = OlderGenRDSInstance().generate_remediation(odd);
  EXPECT_FALSE(withheld.cli_script);
  EXPECT_FALSE(withheld.terraform);
  for (const auto& step : withheld.rollback_steps) EXPECT_EQ(step.find(';'), std::string::npos) << step;
  EXPECT_EQ(withheld.rollback_steps[0].find("aws rds"), std::string::npos);
}

}  // namespace
}  // namespace drossmark::rules::modernization::older_generation_database
