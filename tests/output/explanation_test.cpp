/*
 * Pins the exact wording that build_remediation_explanation gives for a finding and its optional
 * remediation, and the agreement of the two rule tables in the same namespace. The wording depends
 * on the rule, on whether a script is present, on the preconditions, and on optional evidence keys
 * such as impact_reach_reason, depended_on_by and dependency_checks_closed. A table-driven test
 * feeds such combinations through two small builders and compares whole strings, so a changed
 * space or period fails. The remaining tests guard the order of the tables and the refusal of
 * evidence that is not a JSON object.
 */
#include "drossmark/output/explanation.hpp"

#include <gtest/gtest.h>

namespace {
using drossmark::Json;
using namespace drossmark::core::schemas;
using drossmark::output::explanation::build_remediation_explanation;

// Sets just the fields given here and leaves the rest of Finding at its defaults. The evidence is
// passed by value and moved in, so a Json shared between cases, such as reason, stays intact.
Finding make(const std::string& rule, const std::string& resource, BlastRadiusLevel level, Json evidence) {
  return Finding{.tenant_id = "t",
                 .resource_id = resource,
                 .rule_id = rule,
                 .evidence = std::move(evidence),
                 .impact_reach = level};
}

// A proposal with its script, as a rule that proposes a command makes it.
Remediation with_preconditions(std::vector<std::string> pre) {
  Remediation r;
  // The text of the script never shows up in an expected sentence. Its presence is what selects
  // "This script will ..."; the cases that leave cli_script unset expect "No command is proposed
  // to ..." instead.
  r.cli_script = "#!/bin/bash\n";
  r.preconditions = std::move(pre);
  return r;
}

// Each row gives one finding, one remediation and the complete expected text. Without a
// remediation the result is the empty string, not a sentence saying that there is none.
TEST(RemediationExplanation, SentencesByRuleAndInputs) {
  struct Case {
    const char* name;
    Finding finding;
    std::optional<Remediation> remediation;
    std::string expected;
  };
  // Shared by the first three rows: it must leave no trace without a remediation or for the
  // advisory rule, and is quoted after the blast radius in the third, where the builder supplies
  // the closing period.
  const Json reason = {{"impact_reach_reason", "Instance stopped for 120 days"}};
  // A governed account's closures as the reference map writes them: 14 regions closed whole, four
  // services closed in two more, one in another.
  const std::string governed = [] {
    // The prefix and the "; " separators are the input format the explanation has to take apart.
    // In the result the prefix is gone and the entries are regrouped: of the 14 whole regions the
    // first is named and 13 are counted, and of the four services three are named and one is
    // counted.
    std::string what = "closed by a service control policy: not read: ";
    for (const char* r : {"eu-west-1", "eu-west-2", "eu-west-3", "eu-central-1", "eu-north-1", "ap-south-1",
                          "ap-northeast-1", "ap-northeast-2", "ap-northeast-3", "ap-southeast-1", "ap-southeast-2",
                          "ca-central-1", "sa-east-1", "us-west-1"})
      what += std::string(r) + " (every service); ";
    for (const char* service : {"glue", "iot", "sagemaker", "kafka"})
      what += std::string(service) + " in us-east-1, us-east-2; ";
    // The last entry carries no separator, so the list ends without an empty item.
    return what + "lambda in us-west-2";
  }();
  std::vector<Case> cases = {
      {"no remediation", make("AWS-EC2-001", "i-0abc", BlastRadiusLevel::LOW, reason), std::nullopt, ""},
      {"advisory ignores preconditions and reason",
       make("AWS-SP-002", "sp-1", BlastRadiusLevel::HIGH, reason), with_preconditions({"Check usage"}),
       "This is an advisory finding for sp-1. No automated remediation is available — review the "
       "recommendation "
       "and take action through your AWS console or FinOps workflow."},
      {"preconditions and reason", make("AWS-EC2-001", "i-0abc", BlastRadiusLevel::LOW, reason),
       with_preconditions({"Confirm with the owner", "Snapshot the volumes"}),
       "This script will terminate idle EC2 instance i-0abc. Before proceeding: Confirm with the owner; "
       "Snapshot "
       "the volumes. Blast radius is LOW — Instance stopped for 120 days."},
      {"neither preconditions nor reason",
       make("AWS-EC2-001", "i-0abc", BlastRadiusLevel::LOW, Json::object()), with_preconditions({}),
       "This script will terminate idle EC2 instance i-0abc. Blast radius is LOW."},
      {"rule in neither table", make("AWS-LAMBDA-001", "fn-1", BlastRadiusLevel::MEDIUM, Json::object()),
       with_preconditions({}), "This script will remediate fn-1. Blast radius is MEDIUM."},
      {"empty reason counts as absent",
       make("AWS-EBS-001", "vol-1", BlastRadiusLevel::HIGH, {{"impact_reach_reason", ""}}), with_preconditions({}),
       "This script will delete orphaned EBS volume vol-1. Blast radius is HIGH."},
      {"a reason or precondition ending its own sentence gets no second period",
       make("AWS-DDB-001", "orders", BlastRadiusLevel::HIGH,
            {{"impact_reach_reason", "Deletion is permanent and irreversible."}}),
       with_preconditions({"Export the table first."}),
       "This script will remediate orders. Before proceeding: Export the table first. Blast radius is HIGH — "
       "Deletion is permanent and irreversible."},
      {"the resource stands before where it goes",
       make("AWS-EBS-002", "vol-0abc", BlastRadiusLevel::LOW, Json::object()), with_preconditions({}),
       "This script will migrate EBS volume vol-0abc to the recommended type. Blast radius is LOW."},
      // Commands withheld (something names the instance): nothing promises a script that is not there.
      {"no script proposed", make("AWS-EC2-001", "i-0abc", BlastRadiusLevel::MEDIUM, Json::object()),
       [] {
         // cli_script stays unset while openops is filled, so advice text alone does not count as
         // a command. The preconditions are still told here, unlike in the next case.
         Remediation advice;
         advice.openops = "advice only";
         advice.preconditions = {"Nothing manages, names or may name the instance (see the advice)"};
         return advice;
       }(),
       "No command is proposed to terminate idle EC2 instance i-0abc. Before proceeding: Nothing manages, names "
       "or may name the instance (see the advice). Blast radius is MEDIUM."},
      // In use (what uses it is named): no checklist for a change nobody is asked to make.
      {"in use", make("AWS-DDB-001", "orders", BlastRadiusLevel::HIGH,
                      {{"depended_on_by", Json::array({"web (ecs:DescribeTaskDefinition env: DDB_TABLE=orders)"})}}),
       [] {
         // Same shape as the advice above, with a precondition too. The difference is
         // depended_on_by in the evidence, which makes the "Before proceeding" part disappear.
         Remediation advice;
         advice.openops = "advice only";
         advice.preconditions = {"Create on-demand backup before deletion"};
         return advice;
       }(),
       "No command is proposed to remediate orders. Blast radius is HIGH."},
      // What the organization closed to the scan could use the volume: the command stays, and the user
      // deciding to run it is told what was not read and why it may matter.
      {"closed sources named", make("AWS-EBS-001", "vol-1", BlastRadiusLevel::LOW,
                                    {{"dependency_checks_closed",
                                      "closed by a service control policy: not read: ap-south-1 (every service); "
                                      "lambda in eu-west-1"}}),
       with_preconditions({}),
       "This script will delete orphaned EBS volume vol-1. Blast radius is LOW. A service control policy closed "
       "ap-south-1, every service; lambda in eu-west-1 to the scan, so what there could use this resource was "
       "not read; a role the policy exempts may keep resources there."},
      // Many regions and services closed: told as regions and grouped services, in one sentence of at most
      // 300 characters.
      {"closed sources of a governed account",
       make("AWS-EBS-001", "vol-1", BlastRadiusLevel::LOW, {{"dependency_checks_closed", governed}}),
       with_preconditions({}),
       "This script will delete orphaned EBS volume vol-1. Blast radius is LOW. A service control policy closed "
       "eu-west-1 and 13 more regions, every service; glue, iot, sagemaker and 1 more service in us-east-1 and "
       "us-east-2; lambda in us-west-2 to the scan, so what there could use this resource was not read; a role "
       "the policy exempts may keep resources there."},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed name
  // tells which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(build_remediation_explanation(c.finding, c.remediation), c.expected) << c.name;
  }
}

// The tables are paired by index, so a rule added to one must be added to the other at the same
// position, and the count of 18 raised in both checks.
TEST(RemediationExplanation, TablesShareTheirKeysInOrder) {
  using drossmark::output::explanation::RULE_ACTION;
  using drossmark::output::explanation::RULE_REMEDIATION_TYPE;
  // These are ASSERTs because the loop below indexes both tables with one counter and would run
  // past the end of a shorter one.
  ASSERT_EQ(RULE_REMEDIATION_TYPE.size(), 18u);
  ASSERT_EQ(RULE_ACTION.size(), 18u);
  for (std::size_t i = 0; i < RULE_ACTION.size(); ++i)
    EXPECT_EQ(RULE_ACTION[i].first, RULE_REMEDIATION_TYPE[i].first);
}

TEST(RemediationExplanation, EvidenceThatIsNotAMapFails) {
  // The array is empty, yet it must be refused rather than read as evidence with no reason. A
  // Remediation is passed because a missing one leads to the empty string in the table above.
  Finding f = make("AWS-EC2-001", "i-1", BlastRadiusLevel::LOW, Json::array());
  EXPECT_THROW(build_remediation_explanation(f, Remediation{}), std::invalid_argument);
}
}  // namespace
