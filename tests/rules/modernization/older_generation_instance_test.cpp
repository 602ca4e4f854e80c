/*
 * Checks the rule that reports EC2 instances on older-generation types, and the change it
 * proposes. Scan tests list scripted instances through account_with, price them with the table of
 * prices() and judge the findings that run returns. Remediation tests start from upgrade_finding
 * instead of a scan and look at the script, the workflow and the advice given when no command can
 * be written. The last test executes the script and the workflow's action against a stub aws that
 * remembers the instance's state and type, to show what is left behind after each kind of failure.
 */
#include "drossmark/rules/modernization/older_generation_instance.hpp"

#include <gtest/gtest.h>

#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/threshold_limits.hpp"
#include "support/script_runs.hpp"
#include "rules/rule_test_support.hpp"
#include "support/references_support.hpp"
#include "support/bash_check.hpp"

namespace drossmark::rules::modernization::older_generation_instance {
namespace {
using core::schemas::Confidence;
using drossmark::testing::fake_account;
using drossmark::testing::FakeAws;
using drossmark::testing::scan_time;
using drossmark::testing::TEST_ACCOUNT;
using kit::OwnershipSignal;

// An account where nothing depends on the instances (no group, route, address or target group names them).
std::shared_ptr<drossmark::testing::FakeAws> account() {
  auto aws = drossmark::testing::fake_account();
  drossmark::testing::script_no_references(*aws);
  drossmark::testing::script_no_dependents(*aws);
  return aws;
}

// Builds one instance as DescribeInstances lists it. extra adds what a case needs on top, such as
// Tags or InstanceLifecycle, and would replace the id or type if it named them.
Json instance(const std::string& id, const std::string& type, const Json& extra = Json::object()) {
  Json i = {{"InstanceId", id}, {"InstanceType", type}};
  i.update(extra);
  return i;
}

std::shared_ptr<FakeAws> account_with(const std::vector<Json>& instances) {
  auto aws = account();
  // Every scan through this helper also reads a second page, whose reservation has no Instances
  // key. The rule must accept such a reservation as empty, or all the scan tests fail.
  aws->pages("ec2", "DescribeInstances",
             {{{"Reservations", {{{"Instances", instances}}}}}, {{"Reservations", {Json::object()}}}});
  return aws;
}

// us-east-1 list prices of the reference (USD per hour), and two regions that show the traps: in
// eu-central-1 t3 costs more than t2, and ap-east-1 does not sell d3.
std::shared_ptr<const pricing::snapshot::SnapshotLoader> prices() {
  // Most older types here have a cheaper successor; i3.2xlarge at 0.624 against i3en.2xlarge at
  // 0.904 is the opposite case. m3.medium and m4.10xlarge have a price of their own, but m6i has
  // no entry of their size.
  const Json us = {
      {"t2.micro", 0.0116},   {"t3.micro", 0.0104},    {"m4.large", 0.1},   {"m6i.large", 0.096},
      {"m3.xlarge", 0.266},   {"m6i.xlarge", 0.192},   {"c3.xlarge", 0.21}, {"c6i.xlarge", 0.17},
      {"c4.8xlarge", 1.591},  {"c6i.8xlarge", 1.36},   {"r3.large", 0.166}, {"r6i.large", 0.126},
      {"r4.16xlarge", 4.256}, {"r6i.16xlarge", 4.032}, {"d2.xlarge", 0.69}, {"d3.xlarge", 0.499},
      {"m3.medium", 0.067},   {"m4.10xlarge", 2.0},    {"m4.2xlarge", 0.4}, {"m6i.2xlarge", 0.384},
      {"i3.2xlarge", 0.624},  {"i3en.2xlarge", 0.904}, {"t2.small", 0.023}, {"t3.small", 0.0208},
      {"m3.large", 0.133},    {"i3.large", 0.156}};
  Json table = Json::object();
  // Nested as type, then region, then price. A region that appears nowhere in the table, such as
  // eu-south-2, is one without any price data, which the rule treats differently from a region
  // that prices the old type but not its successor.
  for (const auto& [type, price] : us.items()) table[type]["us-east-1"] = price;
  table["t2.micro"]["eu-central-1"] = 0.0134;
  table["t3.micro"]["eu-central-1"] = 0.014;  // dearer than the t2 it would replace
  table["m4.large"]["eu-central-1"] = 0.12;
  table["m6i.large"]["eu-central-1"] = 0.12;  // the same price: still a move to propose
  table["d2.xlarge"]["ap-east-1"] = 0.87;     // ap-east-1 sells no d3
  return drossmark::testing::snapshot_of({{"ec2_instance", table}});
}

// Runs the rule on the scripted account with the prices above. scan_time is overwritten whatever
// the caller passed; the other options go through as given.
std::vector<Finding> run(const std::shared_ptr<FakeAws>& aws, ScanOptions options = {},
                         const std::string& region = "us-east-1") {
  options.scan_time = scan_time();
  return OlderGenEC2Instance(prices()).scan(*aws->session(), region, "tenant-1", std::move(options));
}

// Runs one scan per type and region and follows the price comparison to its possible ends: a
// proposal with a saving, a proposal without a comparison, advice without a type, or no finding.
TEST(OlderGenEC2Instance, SuccessorsSizesAndPrices) {
  struct Case {
    std::string type;
    std::string region = "us-east-1";
    bool reported = true;
    Json recommended = nullptr;  // null when reported: an advisory without a successor type
    int gap = 0;
    // A price stays null when the table has none. In the advice cases the current price is still
    // recorded, for example 0.067 for m3.medium, while the recommended one is null.
    Json current_price = nullptr;
    Json recommended_price = nullptr;
    std::string advisory = "";      // the start of "advisory_reason"
    std::string price_source = "";  // "" when the comparison used snapshot prices
    // Empty and 0.0 mean different things: empty is a saving that cannot be told, 0.0 is a
    // successor known to cost the same.
    std::optional<double> monthly = std::nullopt;  // the hourly difference over 730 hours, to cents
  };
  // For t2.micro the difference is 0.0116 - 0.0104 = 0.0012 an hour, and over 730 hours that is
  // 0.876, recorded as 0.88. For m3.xlarge it is 0.074 an hour, which gives 54.02. The gap is the
  // difference of the generation numbers: m3 to m6i is 3, d2 to d3 is 1.
  const Case cases[] = {
      {"t2.micro", "us-east-1", true, "t3.micro", 1, 0.0116, 0.0104, "", "", 0.88},
      {"m4.large", "us-east-1", true, "m6i.large", 2, 0.1, 0.096, "", "", 2.92},
      {"m3.xlarge", "us-east-1", true, "m6i.xlarge", 3, 0.266, 0.192, "", "", 54.02},
      {"c3.xlarge", "us-east-1", true, "c6i.xlarge", 3, 0.21, 0.17, "", "", 29.2},
      {"c4.8xlarge", "us-east-1", true, "c6i.8xlarge", 2, 1.591, 1.36, "", "", 168.63},
      {"r3.large", "us-east-1", true, "r6i.large", 3, 0.166, 0.126, "", "", 29.2},
      {"r4.16xlarge", "us-east-1", true, "r6i.16xlarge", 2, 4.256, 4.032, "", "", 163.52},
      {"d2.xlarge", "us-east-1", true, "d3.xlarge", 1, 0.69, 0.499, "", "", 139.43},
      // i3's successor costs more everywhere: i3 is not reported at all.
      {"i3.2xlarge", "us-east-1", false},
      {"i3.4xlarge", "us-east-1", false},
      // Sizes the successor family lacks: reported, as advice without a successor type.
      {"m3.medium", "us-east-1", true, nullptr, 3, 0.067, nullptr, "m6i offers no medium size"},
      {"m4.10xlarge", "us-east-1", true, nullptr, 2, 2.0, nullptr, "m6i offers no 10xlarge size"},
      // A successor that costs more in the scanned region is never proposed; the same price is.
      {"t2.micro", "eu-central-1", false},
      {"m4.large", "eu-central-1", true, "m6i.large", 2, 0.12, 0.12, "", "", 0.0},
      // A successor the region does not sell: advice only.
      {"d2.xlarge", "ap-east-1", true, nullptr, 1, 0.87, nullptr, "d3.xlarge is not sold in ap-east-1"},
      // A region the snapshot does not price: proposed, but the comparison is marked as not made.
      {"m4.large", "eu-south-2", true, "m6i.large", 2, nullptr, nullptr, "", "unpriced"},
      // Current, unknown or malformed types.
      {"m5.large", "us-east-1", false},
      {"t3.micro", "us-east-1", false},
      {"M4.LARGE", "us-east-1", false},
      {"m4", "us-east-1", false},
      {"m4.large.x", "us-east-1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " in " + c.region);
    auto findings = run(account_with({instance("i-1", c.type)}), {}, c.region);
    ASSERT_EQ(findings.size(), c.reported ? 1u : 0u);
    // For a type that is not reported there is no finding to look into, so the case ends with the
    // count above.
    if (!c.reported) continue;
    const Json& ev = findings[0].evidence;
    EXPECT_EQ(ev["recommended_instance_type"], c.recommended);
    EXPECT_EQ(ev["generation_gap"], c.gap);
    EXPECT_EQ(ev["current_hourly_price_usd"], c.current_price);
    EXPECT_EQ(ev["recommended_hourly_price_usd"], c.recommended_price);
    EXPECT_EQ(json_string(ev, "advisory_reason").value_or("").rfind(c.advisory, 0), 0u);
    // The prefix test above also passes when no advisory is expected, so this check is needed to
    // prove that the key is absent in those cases.
    EXPECT_EQ(ev.contains("advisory_reason"), !c.advisory.empty());
    EXPECT_EQ(json_string(ev, "price_source").value_or(""), c.price_source);
    // Advice, or a type without a price, saves nothing that can be told.
    EXPECT_EQ(findings[0].estimated_monthly_waste_usd, c.monthly);
  }
  // A Spot instance is billed at the Spot price: the list prices' difference is not its saving.
  auto spot = run(account_with({instance("i-spot", "m4.large", {{"InstanceLifecycle", "spot"}})}));
  // The instance is still reported, because the move itself makes sense for it; only the amount is
  // left open.
  ASSERT_EQ(spot.size(), 1u);
  EXPECT_FALSE(spot[0].estimated_monthly_waste_usd);
  EXPECT_NE(json_string(spot[0].evidence, "waste_unknown_reason").value_or("").find("Spot"), std::string::npos);
  // The table has prices for both m4.large and m6i.large in this region, yet the comparison counts
  // as not made, because list prices say nothing about what a Spot instance pays.
  EXPECT_EQ(json_string(spot[0].evidence, "price_source").value_or(""), "unpriced");
  EXPECT_TRUE(run(account_with({Json{{"InstanceId", "i-2"}}})).empty());  // no type: "unknown"
  // A pair without a positive difference comes out as 1: from m6i to m4 the numbers would give 4 -
  // 6 = -2, and "graviton" holds no number at all.
  EXPECT_EQ(kit::generation_gap("m6i", "m4"), 1);
  EXPECT_EQ(kit::generation_gap("a1", "graviton"), 1);
}

// Shows how the threshold filters a fixed fleet and what the evidence records of it.
TEST(OlderGenEC2Instance, MinGenerationGap) {
  // The gaps are 1 for t2, 2 for m4, 3 for m3 and 1 for d2. All four have a cheaper successor in
  // us-east-1, so the threshold alone decides which of them are kept.
  const std::vector<Json> fleet = {instance("i-t2", "t2.small"), instance("i-m4", "m4.large"),
                                   instance("i-m3", "m3.large"), instance("i-d2", "d2.xlarge")};
  struct Case {
    double min_gap;
    std::vector<std::string> kept;
    // The threshold as the evidence states it, a whole number. 2.7 is cut to 2, so i-m4 with its
    // gap of 2 is still reported; rounding up to 3 would have dropped it. With a threshold of 4
    // nothing is reported, so that value is not compared.
    int recorded;
  };
  const Case cases[] = {
      {1, {"i-t2", "i-m4", "i-m3", "i-d2"}, 1},
      {2, {"i-m4", "i-m3"}, 2},
      {2.7, {"i-m4", "i-m3"}, 2},
      {3, {"i-m3"}, 3},
      {4, {}, 4},
      {0, {"i-t2", "i-m4", "i-m3", "i-d2"}, 0},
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
    // The ids are compared as a list, so the findings also have to come in the order of the
    // listing.
    EXPECT_EQ(ids, c.kept);
  }
  // A negative gap means nothing: the command line refuses it, and so does the rule.
  const auto* limit = threshold_limits::find("AWS-EC2-004", "min_generation_gap");
  // Asserted and not merely expected, because the next lines dereference the pointer.
  ASSERT_TRUE(limit);
  EXPECT_FALSE(threshold_limits::accepts(*limit, -5));
  EXPECT_TRUE(threshold_limits::accepts(*limit, 0));
  auto aws = account_with(fleet);
  EXPECT_THROW(run(aws, ScanOptions{.thresholds = {{"AWS-EC2-004", {{"min_generation_gap", -5}}}}}),
               std::invalid_argument);
  // The bad threshold is refused before the listing starts, so a scan with wrong settings makes no
  // DescribeInstances call.
  EXPECT_TRUE(aws->calls("ec2", "DescribeInstances").empty());
}

// The documented bands: HIGH for a gap of at least 2 without an owner tag, MEDIUM for a gap of 1.
TEST(OlderGenEC2Instance, OwnershipAndConfidenceBands) {
  // Gives the instance a single tag with an empty value. The OWNED cases below therefore show that
  // the key alone makes an owner.
  auto tag = [](const std::string& key) { return Json{{"Tags", {{{"Key", key}, {"Value", ""}}}}}; };
  struct Case {
    std::string type;
    Json extra;
    OwnershipSignal owner;
    Confidence confidence;
  };
  // "team" and "Owner" count as owner tags, while "TEAM" and "OwnerEmail" do not: not every
  // spelling is accepted, and a key that only begins with an owner word is not enough. An owner
  // lowers a gap of 2 from HIGH to MEDIUM but leaves a gap of 1 at MEDIUM.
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

// Checks the complete finding for one instance beside an exempt neighbour, and then what happens
// without a checker and with a refused listing.
TEST(OlderGenEC2Instance, FindingFieldsExemptionAndListing) {
  const exemptions::label_waiver::ExemptionChecker checker;
  const Json exempt = {{"Tags", {{{"Key", "drossmark:exempt"}, {"Value", "2099-01-01"}}}}};
  auto aws = account_with({instance("i-old", "m4.2xlarge", {{"Tags", {{{"Key", "Name"}, {"Value", "web"}}}}}),
                           instance("i-exempt", "m4.large", exempt)});
  // "999" must not reach the finding: the account id below is the one the session answers with,
  // whatever the options say.
  auto findings = run(aws, ScanOptions{.exemption_checker = &checker, .account_id = "999"});
  ASSERT_EQ(findings.size(), 1u);
  const Finding& f = findings[0];
  EXPECT_EQ(f.account_id, TEST_ACCOUNT);
  EXPECT_EQ(f.resource_type, "ec2:instance");
  EXPECT_EQ(f.impact_reach, kit::BlastRadiusLevel::MEDIUM);
  EXPECT_EQ(f.scanned_at, scan_time().isoformat());
  EXPECT_EQ(f.estimated_monthly_waste_usd, 11.68);  // (0.4 - 0.384) × 730
  EXPECT_FALSE(f.remediation);
  EXPECT_EQ(f.tags.at("Name"), "web");
  // The comparison covers the whole evidence, so it also proves that "advisory_reason" and
  // "price_source" are absent when a normal price comparison was made. The manager and dependents
  // are empty because account() scripts an account in which nothing refers to the instance. The
  // threshold of 1 is the default, since no option sets it.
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
                  {"cost_estimate_quality", "rough"},
                  {"current_hourly_price_usd", 0.4},
                  {"recommended_hourly_price_usd", 0.384},
                  {"managed_by", nullptr},
                  {"managed_by_name", nullptr},
                  {"depended_on_by", Json::array()},
                  {"dependency_checks_unread", Json::array()}}));
  // Without a checker nothing is exempt.
  EXPECT_EQ(run(account_with({instance("i-exempt", "m4.large", exempt)})).size(), 1u);

  auto failing = account();
  failing->fail("ec2", "DescribeInstances", "UnauthorizedOperation");
  // The refusal has to reach the caller as an error; an empty result would read as an account
  // without older instances.
  EXPECT_THROW(run(failing), aws::ServiceError);
}

// A finding with what generate_remediation reads, so that no scan is needed. Passing nullptr as
// the recommendation gives the form the rule uses for advice without a type to move to.
Finding upgrade_finding(const Json& recommended = "m6i.large") {
  return Finding{
      .account_id = TEST_ACCOUNT,
      .region = "eu-west-1",
      .resource_id = "i-0abc",
      .rule_id = "AWS-EC2-004",
      .evidence = {{"current_instance_type", "m4.large"}, {"recommended_instance_type", recommended}}};
}

// The workflow's action as the shell would receive it: the block under "action: |", unindented.
std::string workflow_action(const std::string& workflow) {
  // The action has to be the last part of the workflow, because everything after the marker is
  // taken as shell text.
  const auto start = workflow.find("      action: |\n");
  if (start == std::string::npos) return "";
  std::string action;
  // 16 is the length of the marker found above, newline included, so the text starts at the first
  // line of the block. Eight spaces are then removed from each line; a line shorter than that,
  // such as an empty one, is kept as it is.
  for (const std::string& line : kit::split(workflow.substr(start + 16), '\n'))
    action += (line.size() >= 8 ? line.substr(8) : line) + "\n";
  return action;
}

// Checks the texts of a normal proposal: the script, the Terraform hint, the workflow and the
// rollback steps. What they do when executed is left to the stub test at the end.
TEST(OlderGenEC2InstanceRemediation, GuardedScriptAndWorkflow) {
  const Remediation r = OlderGenEC2Instance().generate_remediation(upgrade_finding());
  ASSERT_TRUE(r.cli_script);
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(*r.cli_script), "");
  EXPECT_EQ(drossmark::testing::shellcheck_findings(*r.cli_script), "");
  const std::string& script = *r.cli_script;
  // The Part's opening, the account check right after "set -euo pipefail", then the state check.
  EXPECT_EQ(script.rfind("#!/bin/bash\n"
                         "# DrossMark — AWS-EC2-004: Upgrade i-0abc\n"
                         "# Current: m4.large -> Recommended: m6i.large\n"
                         "set -euo pipefail\n"
                         "EXPECTED_ACCOUNT=\"111122223333\"\n",
                         0),
            0u);
  // The loop only proves that each line is present; the comparisons of positions after it prove
  // the order. The lines cover the state of the instance, whether its zone offers m6i.large, what
  // the old and new types need, the instance's present tags, the question, the change and the wait
  // for the status checks.
  for (const char* line : {
           "INSTANCE=$(aws ec2 describe-instances --instance-ids i-0abc --region eu-west-1 --query "
           "'Reservations[0].Instances[0].[State.Name, InstanceType, Placement.AvailabilityZone, Architecture, "
           "EnaSupport, CurrentInstanceBootMode, BootMode, RootDeviceType]' --output text)\n",
           "OFFERED=$(aws ec2 describe-instance-type-offerings --location-type availability-zone --filters "
           "\"Name=location,Values=$ZONE\" Name=instance-type,Values=m6i.large --region eu-west-1 --query "
           "'length(InstanceTypeOfferings)' --output text)\n",
           "TYPES=$(aws ec2 describe-instance-types --instance-types m4.large m6i.large --region eu-west-1 ",
           "OWN_TAGS=$(aws ec2 describe-tags --region eu-west-1 --filters Name=resource-id,Values=i-0abc "
           "--query 'Tags[].[Key,Value]' --output text)\n",
           "read -r -p \"Change i-0abc from m4.large to m6i.large? This requires a stop/start. Type YES: \" "
           "CONFIRM\n",
           "aws ec2 modify-instance-attribute --instance-id i-0abc --instance-type '{\"Value\": "
           "\"m6i.large\"}' "
           "--region eu-west-1\n",
           "aws ec2 wait instance-status-ok --instance-ids i-0abc --region eu-west-1\n"
           "aws ec2 wait system-status-ok --instance-ids i-0abc --region eu-west-1\ntrap - ERR\n",
       })
    EXPECT_NE(script.find(line), std::string::npos) << line;
  // What the new type needs is checked before the question; the trap is cleared only once the instance
  // runs again and passes its status checks.
  EXPECT_LT(script.find("TYPES=$(aws ec2 describe-instance-types"), script.find("read -r -p"));
  // The instance's own tags are read again before the question: an owner may have tagged it since the scan.
  EXPECT_LT(script.find("OWN_TAGS=$(aws ec2 describe-tags"), script.find("read -r -p"));
  EXPECT_LT(script.find("aws ec2 start-instances --instance-ids i-0abc --region eu-west-1\n"),
            script.find("trap - ERR\necho"));

  // Every line is a comment, so pasting the text into a configuration changes nothing until
  // someone carries the type over by hand.
  EXPECT_EQ(*r.terraform,
            "# DrossMark — AWS-EC2-004: i-0abc\n# Upgrade from m4.large to m6i.large\n"
            "# Update instance_type in your Terraform config:\n# resource \"aws_instance\" \"...\" {\n"
            "#   instance_type = \"m6i.large\"\n# }\n");
  ASSERT_TRUE(r.openops);
  // The workflow starts its action with the same account check as the script, directly after "set
  // -euo pipefail".
  EXPECT_EQ(r.openops->rfind("name: upgrade-instance-i-0abc\nsteps:\n  - notify:\n"
                             "      message: \"Older-gen instance i-0abc (m4.large) — recommend m6i.large\"\n"
                             "  - approve:\n      timeout: 48h\n  - execute:\n      action: |\n"
                             "        set -euo pipefail\n        EXPECTED_ACCOUNT=\"111122223333\"\n",
                             0),
            0u);
  const std::string action = workflow_action(*r.openops);
  // The block taken from the workflow has no first line naming the shell, so one is added before
  // it is checked as a bash script.
  EXPECT_EQ(drossmark::testing::shellcheck_findings("#!/bin/bash\n" + action), "");
  EXPECT_EQ(action.find("read -r -p"), std::string::npos);  // the approval step stands for the question
  EXPECT_EQ(r.rollback_steps,
            (std::vector<std::string>{"Change instance type back to m4.large", "Restart instance"}));
  // Even a proposal with all its checks is not offered for unattended use, since the change stops
  // and starts the instance.
  EXPECT_FALSE(r.safe_to_automate);

  // Without evidence the texts name both types as "unknown", and a script is still written, as the
  // dereference below relies on.
  Finding bare{
      .account_id = TEST_ACCOUNT, .region = "us-east-1", .resource_id = "i-1", .rule_id = "AWS-EC2-004"};
  const Remediation unknown = OlderGenEC2Instance().generate_remediation(bare);
  EXPECT_NE(unknown.cli_script->find("# Current: unknown -> Recommended: unknown\n"), std::string::npos);
  EXPECT_EQ(unknown.rollback_steps[0], "Change instance type back to unknown");
}

// Covers the findings for which no command may be written. The workflow text then holds the
// explanation, and the script and the Terraform text are absent.
TEST(OlderGenEC2InstanceRemediation, AdviceWithoutCommands) {
  struct Case {
    std::string name;
    Finding finding;
    std::string advisory;  // a line the advice holds
  };
  // The type is changed to m3.medium to fit the missing successor, and the family is added because
  // the advice names it.
  Finding no_successor = upgrade_finding(nullptr);
  no_successor.evidence["current_instance_type"] = "m3.medium";
  no_successor.evidence["recommended_family"] = "m6i";
  Finding odd_id = upgrade_finding();
  // In a shell this id would run a command of its own. Cleaning turns it into "i-0abcreboot",
  // which no longer names the instance, so the advice shows the cleaned form and gives no command.
  odd_id.resource_id = "i-0abc$(reboot)";
  Finding no_account = upgrade_finding();
  // The script's account check compares against a 12-digit id, so without one the check cannot be
  // written, and the commands are withheld with it.
  no_account.account_id = "unknown";
  const Case cases[] = {
      {"no successor of that size", no_successor,
       "# No m6i type of the size of m3.medium can be proposed here: the family lacks that size, or the "
       "region does not sell it.\n"},
      {"an id the sanitiser changed", odd_id, "# Cleaned, it reads: i-0abcreboot\n"},
      {"an account that is not an id", no_account, "is not a 12-digit AWS account id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Remediation r = OlderGenEC2Instance().generate_remediation(c.finding);
    EXPECT_FALSE(r.cli_script);
    EXPECT_FALSE(r.terraform);
    ASSERT_TRUE(r.openops);
    EXPECT_NE(r.openops->find(c.advisory), std::string::npos) << *r.openops;
    // The trailing space makes this look for the start of a command, so the advice may still
    // mention AWS or an "AWS-" rule id.
    EXPECT_EQ(r.openops->find("aws "), std::string::npos);
    // The raw id must not be quoted in the advice either, where copying the text into a shell
    // would carry the substitution along.
    EXPECT_EQ(r.openops->find("$("), std::string::npos);
    EXPECT_FALSE(r.safe_to_automate);
    EXPECT_EQ(r.preconditions.size(), 3u);  // the advice stays
  }
}

// The proposal run for real against a stub `aws` that keeps the instance's state and type in files:
// the script (answering YES) and the workflow's action must leave the instance as they found it
// whenever they stop or fail, and running whenever it was running.
TEST(OlderGenEC2InstanceRemediation, RunAgainstAStubCli) {
  // Each aws call is a new process, so the stub keeps state and type in files, written from the
  // environment on the first call and changed by stop, modify and start. In describe-instances the
  // State.Name pattern has to come first, because that query also contains InstanceType. The start
  // and status failures apply only while the type is m6i.large; that way the first attempt fails
  // and the start after going back to m4.large succeeds.
  const std::string stub = R"SH(d="$STUB_DIR"
[ -f "$d/state" ] || echo "$STUB_STATE" > "$d/state"
[ -f "$d/type" ] || echo "$STUB_TYPE" > "$d/type"
case "$1 $2" in
  "sts get-caller-identity") echo "${STUB_ACCOUNT:-111122223333}" ;;
  "ec2 describe-instances")
    case "$*" in
      *State.Name*)
        printf '%s\t%s\teu-west-1a\tx86_64\t%s\tlegacy-bios\tNone\n' "$(cat "$d/state")" "$(cat "$d/type")" \
          "${STUB_ENA:-True}" ;;
      *InstanceType*) cat "$d/type" ;;
    esac ;;
  "ec2 describe-tags") if [ -n "${STUB_TAGS:-}" ]; then printf '%s\n' "$STUB_TAGS"; fi ;;
  "ec2 describe-instance-status") printf 'ok\tok\n' ;;
  "ec2 describe-instance-type-offerings") echo "${STUB_OFFERED-1}" ;;
  "ec2 describe-instance-types")
    printf 'm4.large\tunsupported\tunsupported\tx86_64\tlegacy-bios\tFalse\tNone\tNone\tNone\n'
    printf 'm6i.large\trequired\trequired\tx86_64\tlegacy-bios,uefi\tFalse\tNone\tNone\tNone\n' ;;
  "ec2 stop-instances") echo stopped > "$d/state" ;;
  "ec2 modify-instance-attribute")
    if [ "${STUB_FAIL:-}" = modify ]; then exit 254; fi
    printf '%s\n' "$*" | sed -n 's/.*"Value": "\([^"]*\)".*/\1/p' > "$d/type" ;;
  "ec2 start-instances")
    if [ "${STUB_FAIL:-}" = start ] && [ "$(cat "$d/type")" = m6i.large ]; then exit 254; fi
    echo running > "$d/state" ;;
  "ec2 wait")
    if [ "${STUB_FAIL:-}" = status ] && [ "$3" = instance-status-ok ] && [ "$(cat "$d/type")" = m6i.large ]; then
      exit 255
    fi ;;
esac
exit 0
)SH";
  const Remediation r = OlderGenEC2Instance().generate_remediation(upgrade_finding());
  ASSERT_TRUE(r.cli_script && r.openops);
  // The action becomes a script of its own, so both forms can go through the same runner and the
  // same cases.
  const std::string action = "#!/bin/bash\n" + workflow_action(*r.openops);
  struct Case {
    std::string name;
    std::string state, type;  // before
    std::string env;
    // 0 when the move was completed, 1 when the script refused it or had to go back.
    int exit_code;
    std::string state_after, type_after;
    // Whether stop-instances was called. It tells a refusal before the instance was touched from a
    // failure that was repaired, since both end with status 1, the old type and the old state.
    bool stopped_on_the_way;
  };
  // In the failed start, the type goes from m4.large to m6i.large, the start exits with 254, the
  // type is set back and the second start works, so the files end at running and m4.large. In the
  // failed type change, the type file is not written, and the stopped instance only has to be
  // started again. An instance found stopped gets the new type and is not started.
  const Case cases[] = {
      {"running", "running", "m4.large", "", 0, "running", "m6i.large", true},
      {"stopped stays stopped", "stopped", "m4.large", "", 0, "stopped", "m6i.large", false},
      {"failed type change", "running", "m4.large", "STUB_FAIL=modify", 1, "running", "m4.large", true},
      {"failed start reverts the type and starts", "running", "m4.large", "STUB_FAIL=start", 1, "running",
       "m4.large", true},
      {"failed status checks revert the type and start it", "running", "m4.large", "STUB_FAIL=status", 1,
       "running", "m4.large", true},
      {"an instance without ENA is not moved to a type that requires it", "running", "m4.large", "STUB_ENA=None",
       1, "running", "m4.large", false},
      {"nor when stopped", "stopped", "m4.large", "STUB_ENA=None", 1, "stopped", "m4.large", false},
      {"wrong account", "running", "m4.large", "STUB_ACCOUNT=444455556666", 1, "running", "m4.large", false},
      {"type not offered in the zone", "running", "m4.large", "STUB_OFFERED=0", 1, "running", "m4.large",
       false},
      {"type changed since the scan", "running", "m5.large", "", 1, "running", "m5.large", false},
      {"pending", "pending", "m4.large", "", 1, "pending", "m4.large", false},
      {"an exemption tag put on since the scan", "running", "m4.large",
       "STUB_TAGS=drossmark:exempt\t2099-01-01", 1, "running", "m4.large", false},
      // The rule reports parked instances: a parking tag does not stop the move it proposes.
      {"parked", "running", "m4.large", "STUB_TAGS=drossmark:parked\ttrue", 0, "running", "m6i.large", true},
  };
  for (const auto& c : cases) {
    // Both forms have to end the same way in every case. The YES on standard input matters to the
    // script alone, as the workflow's action asks nothing.
    for (const bool workflow : {false, true}) {
      SCOPED_TRACE(c.name + (workflow ? " (workflow)" : " (script)"));
      std::vector<std::string> env = {"STUB_STATE=" + c.state, "STUB_TYPE=" + c.type};
      if (!c.env.empty()) env.push_back(c.env);
      const auto run = drossmark::testing::run_with_stub_aws(workflow ? action : *r.cli_script, stub, "YES\n", env);
      EXPECT_EQ(run.status, c.exit_code) << run.output;
      // The newline is the one the stub writes after each value.
      EXPECT_EQ(run.files.at("state"), c.state_after + "\n");
      EXPECT_EQ(run.files.at("type"), c.type_after + "\n");
      const std::string log = run.call_log();
      EXPECT_EQ(log.find("stop-instances") != std::string::npos, c.stopped_on_the_way) << log;
      EXPECT_EQ(log.rfind("sts get-caller-identity", 0), 0u) << log;  // the account is checked first
    }
  }
  // Any answer but YES changes nothing.
  const auto declined = drossmark::testing::run_with_stub_aws(*r.cli_script, stub, "no\n",
                                                              {"STUB_STATE=running", "STUB_TYPE=m4.large"});
  // Declining is a choice and not a failure, so the script ends with 0, unlike the refusals above,
  // which end with 1.
  EXPECT_EQ(declined.status, 0);
  EXPECT_EQ(declined.call_log().find("stop-instances"), std::string::npos);
}

}  // namespace
}  // namespace drossmark::rules::modernization::older_generation_instance
