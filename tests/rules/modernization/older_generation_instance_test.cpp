#include "drossmark/rules/modernization/older_generation_instance.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/rules/kit.hpp"
#include "rules/rule_test_support.hpp"
#include "support/bash_check.hpp"

namespace drossmark::rules::modernization::older_generation_instance {
namespace {
using core::schemas::Confidence;
using drossmark::testing::fake_account;
using drossmark::testing::FakeAws;
using drossmark::testing::scan_time;
using kit::OwnershipSignal;

Json instance(const std::string& id, const std::string& type, const Json& extra = Json::object()) {
  Json i = {{"InstanceId", id}, {"InstanceType", type}};
  i.update(extra);
  return i;
}

std::shared_ptr<FakeAws> account_with(const std::vector<Json>& instances) {
  auto aws = fake_account();
  aws->pages("ec2", "DescribeInstances",
             {{{"Reservations", {{{"Instances", instances}}}}}, {{"Reservations", {Json::object()}}}});
  return aws;
}

std::vector<Finding> run(const std::shared_ptr<FakeAws>& aws, ScanOptions options = {}) {
  options.scan_time = scan_time();
  return OlderGenEC2Instance().scan(*aws->session(), "us-east-1", "tenant-1", std::move(options));
}

TEST(OlderGenEC2Instance, FamiliesGapsAndSizes) {
  struct Case {
    std::string type;
    Json recommended;  // null: no finding
    int gap = 0;
  };
  const Case cases[] = {
      {"t2.micro", "t3.micro", 1},
      {"m4.large", "m6i.large", 2},
      {"m3.xlarge", "m6i.xlarge", 3},
      {"c3.xlarge", "c6i.xlarge", 3},
      {"c4.8xlarge", "c6i.8xlarge", 2},
      {"r3.large", "r6i.large", 3},
      {"r4.16xlarge", "r6i.16xlarge", 2},
      {"i3.2xlarge", "i3en.2xlarge", 1},
      {"d2.xlarge", "d3.xlarge", 1},
      // Sizes the successor family does not offer are never recommended.
      {"m3.medium", nullptr},
      {"m4.10xlarge", nullptr},
      {"i3.4xlarge", nullptr},
      // Current, unknown or malformed types.
      {"m5.large", nullptr},
      {"t3.micro", nullptr},
      {"M4.LARGE", nullptr},
      {"m4", nullptr},
      {"m4.large.x", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto findings = run(account_with({instance("i-1", c.type)}));
    ASSERT_EQ(findings.size(), c.recommended.is_null() ? 0u : 1u);
    if (c.recommended.is_null()) continue;
    EXPECT_EQ(findings[0].evidence["recommended_instance_type"], c.recommended);
    EXPECT_EQ(findings[0].evidence["generation_gap"], c.gap);
  }
  EXPECT_TRUE(run(account_with({Json{{"InstanceId", "i-2"}}})).empty());  // no type: "unknown"
  EXPECT_EQ(kit::generation_gap("i3", "i3en"), 1);
  EXPECT_EQ(kit::generation_gap("m6i", "m4"), 1);
  EXPECT_EQ(kit::generation_gap("a1", "graviton"), 1);
}

TEST(OlderGenEC2Instance, MinGenerationGap) {
  const std::vector<Json> fleet = {instance("i-t2", "t2.small"), instance("i-m4", "m4.large"),
                                   instance("i-m3", "m3.large"), instance("i-i3", "i3.large")};
  struct Case {
    double min_gap;
    std::vector<std::string> kept;
    int recorded;
  };
  const Case cases[] = {
      {1, {"i-t2", "i-m4", "i-m3", "i-i3"}, 1},
      {2, {"i-m4", "i-m3"}, 2},
      {2.7, {"i-m4", "i-m3"}, 2},
      {3, {"i-m3"}, 3},
      {4, {}, 4},
      {0, {"i-t2", "i-m4", "i-m3", "i-i3"}, 0},
      {-1, {"i-t2", "i-m4", "i-m3", "i-i3"}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.min_gap);
    auto findings = run(account_with(fleet),
                        ScanOptions{.thresholds = {{"AWS-EC2-004", {{"min_generation_gap", c.min_gap}}}}});
    std::vector<std::string> ids;
    for (const auto& f : findings) {
      ids.push_back(f.resource_id);
      EXPECT_EQ(f.evidence["min_generation_gap"], c.recorded);
    }
    EXPECT_EQ(ids, c.kept);
  }
}

// The documented bands: HIGH for a gap of at least 2 without an owner tag, MEDIUM for a gap of 1.
TEST(OlderGenEC2Instance, OwnershipAndConfidenceBands) {
  auto tag = [](const std::string& key) { return Json{{"Tags", {{{"Key", key}, {"Value", ""}}}}}; };
  struct Case {
    std::string type;
    Json extra;
    OwnershipSignal owner;
    Confidence confidence;
  };
  const Case cases[] = {
      {"m4.large", Json::object(), OwnershipSignal::UNOWNED, Confidence::HIGH},
      {"m3.large", Json::object(), OwnershipSignal::UNOWNED, Confidence::HIGH},
      {"t2.micro", Json::object(), OwnershipSignal::UNOWNED, Confidence::MEDIUM},
      {"t2.micro", tag("team"), OwnershipSignal::OWNED, Confidence::MEDIUM},
      {"m4.large", tag("Owner"), OwnershipSignal::OWNED, Confidence::MEDIUM},
      {"m4.large", tag("TEAM"), OwnershipSignal::UNOWNED, Confidence::HIGH},
      {"m4.large", tag("OwnerEmail"), OwnershipSignal::UNOWNED, Confidence::HIGH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.extra.dump());
    auto findings = run(account_with({instance("i-1", c.type, c.extra)}));
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].ownership_signal, c.owner);
    EXPECT_EQ(findings[0].confidence, c.confidence);
  }
}

TEST(OlderGenEC2Instance, FindingFieldsExemptionAndListing) {
  const exemptions::label_waiver::ExemptionChecker checker;
  const Json exempt = {{"Tags", {{{"Key", "drossmark:exempt"}, {"Value", "2099-01-01"}}}}};
  auto aws = account_with({instance("i-old", "m4.2xlarge", {{"Tags", {{{"Key", "Name"}, {"Value", "web"}}}}}),
                           instance("i-exempt", "m4.large", exempt)});
  auto findings = run(aws, ScanOptions{.exemption_checker = &checker, .account_id = "999"});
  ASSERT_EQ(findings.size(), 1u);
  const Finding& f = findings[0];
  EXPECT_EQ(f.account_id, drossmark::testing::TEST_ACCOUNT);
  EXPECT_EQ(f.resource_type, "ec2:instance");
  EXPECT_EQ(f.impact_reach, kit::BlastRadiusLevel::MEDIUM);
  EXPECT_EQ(f.scanned_at, scan_time().isoformat());
  EXPECT_FALSE(f.estimated_monthly_waste_usd);
  EXPECT_FALSE(f.remediation);
  EXPECT_EQ(f.tags.at("Name"), "web");
  EXPECT_EQ(f.evidence,
            Json({{"current_instance_type", "m4.2xlarge"},
                  {"instance_family", "m4"},
                  {"recommended_family", "m6i"},
                  {"recommended_instance_type", "m6i.2xlarge"},
                  {"generation_gap", 2},
                  {"min_generation_gap", 1},
                  {"lookback_days", 0},
                  {"impact_reach_reason",
                   "Instance type change from m4.2xlarge to m6i.2xlarge requires a stop/start cycle; "
                   "verify application compatibility"},
                  {"cost_estimate_quality", "rough"}}));
  // Without a checker nothing is exempt.
  EXPECT_EQ(run(account_with({instance("i-exempt", "m4.large", exempt)})).size(), 1u);

  auto failing = fake_account();
  failing->fail("ec2", "DescribeInstances", "UnauthorizedOperation");
  EXPECT_THROW(run(failing), aws::ServiceError);
}

TEST(OlderGenEC2InstanceRemediation, ScriptRestoresTheStateItFound) {
  Finding f{.region = "eu-west-1",
            .resource_id = "i-0abc",
            .rule_id = "AWS-EC2-004",
            .evidence = {{"current_instance_type", "m4.large"}, {"recommended_instance_type", "m6i.large"}}};
  const Remediation r = OlderGenEC2Instance().generate_remediation(f);
  ASSERT_TRUE(r.cli_script);
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(*r.cli_script), "");
  EXPECT_EQ(
      *r.cli_script,
      "#!/bin/bash\n"
      "# DrossMark — AWS-EC2-004: Upgrade i-0abc\n"
      "# Current: m4.large -> Recommended: m6i.large\n"
      "set -euo pipefail\n"
      "\n"
      "STATE=$(aws ec2 describe-instances --instance-ids i-0abc --region eu-west-1 --query "
      "'Reservations[0].Instances[0].State.Name' --output text)\n"
      "if [ \"$STATE\" != \"running\" ] && [ \"$STATE\" != \"stopped\" ]; then\n"
      "  echo \"Instance i-0abc is $STATE. Aborting.\"\n"
      "  exit 1\n"
      "fi\n"
      "\n"
      "read -p \"Change i-0abc from m4.large to m6i.large? This requires a stop/start. Type YES: \" CONFIRM\n"
      "if [ \"$CONFIRM\" != \"YES\" ]; then echo \"Aborted.\"; exit 0; fi\n"
      "\n"
      "if [ \"$STATE\" = \"running\" ]; then\n"
      "  # A failure from here on must not leave a running instance stopped: start it again.\n"
      "  trap 'echo \"Type change failed; starting i-0abc again as m4.large\"; aws ec2 start-instances "
      "--instance-ids i-0abc --region eu-west-1' ERR\n"
      "  aws ec2 stop-instances --instance-ids i-0abc --region eu-west-1\n"
      "  aws ec2 wait instance-stopped --instance-ids i-0abc --region eu-west-1\n"
      "fi\n"
      "\n"
      "aws ec2 modify-instance-attribute --instance-id i-0abc --instance-type '{\"Value\": \"m6i.large\"}' "
      "--region eu-west-1\n"
      "trap - ERR\n"
      "if [ \"$STATE\" = \"running\" ]; then\n"
      "  aws ec2 start-instances --instance-ids i-0abc --region eu-west-1\n"
      "  echo \"Instance i-0abc changed to m6i.large and started\"\n"
      "else\n"
      "  echo \"Instance i-0abc changed to m6i.large (left stopped, as it was)\"\n"
      "fi\n");
  EXPECT_EQ(*r.terraform,
            "# DrossMark — AWS-EC2-004: i-0abc\n# Upgrade from m4.large to m6i.large\n"
            "# Update instance_type in your Terraform config:\n# resource \"aws_instance\" \"...\" {\n"
            "#   instance_type = \"m6i.large\"\n# }\n");
  EXPECT_EQ(*r.openops,
            "name: upgrade-instance-i-0abc\nsteps:\n  - notify:\n"
            "      message: \"Older-gen instance i-0abc (m4.large) — recommend m6i.large\"\n"
            "  - approve:\n      timeout: 48h\n  - execute:\n      action: |\n"
            "        aws ec2 stop-instances --instance-ids i-0abc --region eu-west-1\n"
            "        aws ec2 wait instance-stopped --instance-ids i-0abc --region eu-west-1\n"
            "        aws ec2 modify-instance-attribute --instance-id i-0abc --instance-type '{\"Value\": "
            "\"m6i.large\"}' "
            "--region eu-west-1\n"
            "        aws ec2 start-instances --instance-ids i-0abc --region eu-west-1\n");
  EXPECT_EQ(r.rollback_steps,
            (std::vector<std::string>{"Change instance type back to m4.large", "Restart instance"}));

  Finding bare{.region = "us-east-1", .resource_id = "i-1", .rule_id = "AWS-EC2-004"};
  const Remediation unknown = OlderGenEC2Instance().generate_remediation(bare);
  EXPECT_NE(unknown.cli_script->find("# Current: unknown -> Recommended: unknown\n"), std::string::npos);
  EXPECT_EQ(unknown.rollback_steps[0], "Change instance type back to unknown");

  Finding odd = f;
  odd.resource_id = "i-0abc$(reboot)";
  const Remediation withheld = OlderGenEC2Instance().generate_remediation(odd);
  EXPECT_FALSE(withheld.cli_script);
  EXPECT_FALSE(withheld.terraform);
  EXPECT_EQ(withheld.openops->find("$("), std::string::npos);
}

// The script run against a stub `aws` command: a stopped instance stays stopped, a failed type change
// starts a running instance again.
TEST(OlderGenEC2InstanceRemediation, ScriptBehaviourAgainstAStubCli) {
  Finding f{.region = "eu-west-1",
            .resource_id = "i-0abc",
            .rule_id = "AWS-EC2-004",
            .evidence = {{"current_instance_type", "m4.large"}, {"recommended_instance_type", "m6i.large"}}};
  const std::string script = *OlderGenEC2Instance().generate_remediation(f).cli_script;
  struct Case {
    std::string state;
    bool modify_fails;
    std::string calls;
  };
  const Case cases[] = {
      {"running", false, "describe-instances stop-instances wait modify-instance-attribute start-instances "},
      {"stopped", false, "describe-instances modify-instance-attribute "},
      {"running", true, "describe-instances stop-instances wait modify-instance-attribute start-instances "},
      {"pending", false, "describe-instances "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state + (c.modify_fails ? " (modify fails)" : ""));
    const std::string dir = ::testing::TempDir() + "ec2_004_stub_" + c.state + (c.modify_fails ? "_f" : "");
    std::string setup =
        "mkdir -p '" + dir + "' && rm -f '" + dir + "/log' && printf '%s' '#!/bin/bash\n" +
        "echo -n \"$2 \" >> \"$STUB_LOG\"\n" +
        "if [ \"$2\" = describe-instances ]; then echo \"$STUB_STATE\"; fi\n" +
        "if [ \"$2\" = modify-instance-attribute ] && [ -n \"$STUB_FAIL\" ]; then exit 1; fi\n" +
        "exit 0\n' > '" + dir + "/aws' && chmod +x '" + dir + "/aws'";
    ASSERT_EQ(std::system(setup.c_str()), 0);
    const std::string script_path = dir + "/fix.sh";
    {
      FILE* out = std::fopen(script_path.c_str(), "w");
      ASSERT_TRUE(out);
      std::fputs(script.c_str(), out);
      std::fclose(out);
    }
    const std::string run = "cd '" + dir + "' && echo YES | PATH='" + dir + "':$PATH STUB_LOG='" + dir +
                            "/log' STUB_STATE=" + c.state + (c.modify_fails ? " STUB_FAIL=1" : "") +
                            " bash fix.sh > /dev/null 2>&1";
    std::system(run.c_str());
    std::string log;
    if (FILE* in = std::fopen((dir + "/log").c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, in)) log += buf;
      std::fclose(in);
    }
    EXPECT_EQ(log, c.calls);
  }
}

}  // namespace
}  // namespace drossmark::rules::modernization::older_generation_instance
