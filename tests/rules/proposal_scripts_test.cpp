// Every rule's proposal, run for real: each generated script is shellcheck clean, and hostile resource
// names and text evidence (as a member account of an organization can plant them) never run anything
// of their own, and a name the sanitiser had to change is never acted on.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "drossmark/core/schemas.hpp"
#include "drossmark/remediation/sanitize.hpp"
#include "drossmark/rules/registry.hpp"
#include "rules/proposal_samples.hpp"
#include "rules/rule_test_support.hpp"
#include "support/bash_check.hpp"
#include "support/script_runs.hpp"

namespace drossmark::rules {
namespace {
using core::schemas::Finding;
using core::schemas::Remediation;
using drossmark::testing::TEST_ACCOUNT;
using proposal_samples::finding_of;
using proposal_samples::samples;

TEST(ProposalScripts, EveryRuleHasASampleFinding) {
  for (const auto& rule : registry::all_rules())
    EXPECT_TRUE(samples().count(rule->rule_id())) << rule->rule_id() << " has no sample finding here";
}

// Every generated script passes bash's parser and shellcheck (as bash), for a plain sample finding of
// every rule and for the same finding seen in another region and without evidence.
TEST(ProposalScripts, EveryGeneratedScriptIsShellcheckClean) {
  for (const auto& rule : registry::all_rules()) {
    const auto sample = samples().find(rule->rule_id());
    if (sample == samples().end()) continue;
    Finding bare = finding_of(rule->rule_id(), sample->second);
    bare.evidence = Json::object();
    bare.region = "us-east-1";
    for (const Finding& f : {finding_of(rule->rule_id(), sample->second), bare}) {
      SCOPED_TRACE(rule->rule_id() + (f.evidence.empty() ? " without evidence" : ""));
      const Remediation r = rule->generate_remediation(f);
      if (!r.cli_script) continue;
      EXPECT_EQ(drossmark::testing::bash_syntax_errors(*r.cli_script), "");
      EXPECT_EQ(drossmark::testing::shellcheck_findings(*r.cli_script), "") << *r.cli_script;
    }
  }
}

// A workflow runs its commands unattended once approved, so each command step checks the account
// first, as the script does: an approval given for one account's finding must not act in another.
// Returns the workflow's command steps that run an AWS command without that check.
std::vector<std::string> unchecked_workflow_actions(const std::string& workflow) {
  const std::string check = "test \"$(aws sts get-caller-identity --region eu-west-1 --query Account --output text)\" = \"" +
                            std::string(TEST_ACCOUNT) + "\"";
  std::vector<std::string> unchecked;
  std::istringstream in(workflow);
  std::string line;
  bool in_block = false, block_checked = false;
  while (std::getline(in, line)) {
    const std::size_t text = line.find_first_not_of(' ');
    if (text == std::string::npos) continue;
    const std::string body = line.substr(text);
    if (in_block && text >= 8) {
      // A script block opens with the script's own account guard.
      if (body.find("aws sts get-caller-identity") != std::string::npos) block_checked = true;
      if (body.rfind("aws ", 0) == 0 && !block_checked) unchecked.push_back(body);
      continue;
    }
    in_block = false;
    if (body == "action: |") {
      in_block = true;
      block_checked = false;
    } else if (body.rfind("action: ", 0) == 0) {
      const std::string action = body.substr(8);
      if (action.find("aws ") != std::string::npos && action.rfind(check + " && ", 0) != 0)
        unchecked.push_back(action);
    }
  }
  return unchecked;
}

TEST(ProposalScripts, EveryWorkflowCommandChecksTheAccountFirst) {
  for (const auto& rule : registry::all_rules()) {
    const auto sample = samples().find(rule->rule_id());
    if (sample == samples().end()) continue;
    SCOPED_TRACE(rule->rule_id());
    const Remediation r = rule->generate_remediation(finding_of(rule->rule_id(), sample->second));
    if (!r.openops) continue;
    EXPECT_EQ(unchecked_workflow_actions(*r.openops), std::vector<std::string>{}) << *r.openops;
  }
}

// The AWS CLI refuses a call without a region in a shell that has no default one, and a default one
// may be another region than the finding's: every `aws` command of a script or workflow (the account
// check included) names the finding's region. Returns the commands that do not.
std::vector<std::string> calls_without_region(const std::string& text, const std::string& region) {
  static const std::regex call(R"((^|[\s($|;&])aws [a-z0-9-]+ [a-z0-9-]+)");
  std::vector<std::string> missing;
  std::istringstream in(text);
  std::string line, command;
  while (std::getline(in, line)) {
    command += line;
    if (!command.empty() && command.back() == '\\') {  // continued on the next line
      command.pop_back();
      continue;
    }
    const std::size_t first = command.find_first_not_of(' ');
    const bool comment = first != std::string::npos && command[first] == '#';
    const bool message = first != std::string::npos && command.compare(first, 5, "echo ") == 0;
    if (!comment && !message && std::regex_search(command, call) && command.find("--region " + region) == std::string::npos &&
        command.find("--region $REGION") == std::string::npos &&
        command.find("--region \"$REGION\"") == std::string::npos)
      missing.push_back(command);
    command.clear();
  }
  return missing;
}

TEST(ProposalScripts, EveryAwsCallNamesTheFindingsRegion) {
  for (const auto& rule : registry::all_rules()) {
    const auto sample = samples().find(rule->rule_id());
    if (sample == samples().end()) continue;
    SCOPED_TRACE(rule->rule_id());
    const Remediation r = rule->generate_remediation(finding_of(rule->rule_id(), sample->second));
    for (const auto& text : {r.cli_script, r.openops}) {
      if (text) {
        EXPECT_EQ(calls_without_region(*text, "eu-west-1"), std::vector<std::string>{}) << *text;
      }
    }
  }
}

// What names a resource is told in the advice as the account holds it: a function's "$LATEST"
// qualifier and a field's path with its brackets and braces stay whole in the comment lines, which
// bash parses, shellcheck passes and running runs nothing; a name that would end its comment line is
// written out as an escape instead.
TEST(ProposalScripts, AdviceCommentsShowQualifiersAndFieldPathsWhole) {
  const std::string latest = "arn:aws:lambda:eu-west-1:111122223333:function:fn-one:$LATEST";
  struct Case {
    std::string rule_id, resource_id;
    Json evidence;
    std::vector<std::string> shown;  // comment lines the advice holds
  };
  const std::vector<Case> cases = {
      {"AWS-S3-001",
       "old-uploads-bucket",
       {{"depended_on_by", Json::array({latest + " (lambda:ListFunctions Functions[].Environment.Variables{})",
                                        "arn:aws:events:eu-west-1:111122223333:rule/nightly "
                                        "(events:ListTargetsByRule Targets[].Input)"})}},
       {"#   - \"" + latest + " (lambda:ListFunctions Functions[].Environment.Variables{})\"",
        "#   - \"arn:aws:events:eu-west-1:111122223333:rule/nightly (events:ListTargetsByRule Targets[].Input)\""}},
      {"AWS-LAMBDA-001",
       "arn:aws:lambda:eu-west-1:111122223333:function:fn-one",
       {{"function_name", "fn-one"},
        {"depended_on_by", Json::array({latest + " (lambda:ListEventSourceMappings EventSourceMappings[].FunctionArn)"})},
        {"dependency_checks_unread", Json::array({"lambda:GetPolicy fn-one:$LATEST (AccessDenied)"})}},
       {"#   - \"" + latest + " (lambda:ListEventSourceMappings EventSourceMappings[].FunctionArn)\"",
        "#   - \"lambda:GetPolicy fn-one:$LATEST (AccessDenied)\""}},
      {"AWS-S3-001",
       "old-uploads-bucket",
       {{"depended_on_by", Json::array({"fn$(touch pwned)\ntouch pwned-line (lambda:ListFunctions Functions[].Role)"})}},
       {"#   - \"fn$(touch pwned)\\ntouch pwned-line (lambda:ListFunctions Functions[].Role)\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule_id + " " + c.evidence.dump());
    const auto rule = registry::find_rule(c.rule_id);
    ASSERT_NE(rule, nullptr);
    Finding f = finding_of(c.rule_id, {c.resource_id, c.evidence});
    const Remediation r = rule->generate_remediation(f);
    // Something names the resource: no command anywhere, the advice in the workflow's place.
    EXPECT_FALSE(r.cli_script.has_value());
    ASSERT_TRUE(r.openops.has_value());
    const std::string& advice = *r.openops;
    for (const auto& line : c.shown) EXPECT_NE(advice.find(line + "\n"), std::string::npos) << line << "\n" << advice;
    std::istringstream in(advice);
    for (std::string line; std::getline(in, line);) EXPECT_TRUE(line.starts_with("#")) << line;
    EXPECT_EQ(drossmark::testing::bash_syntax_errors(advice), "") << advice;
    EXPECT_EQ(drossmark::testing::shellcheck_findings(advice), "") << advice;
    const auto run = drossmark::testing::run_with_stub_aws(advice, "echo 0", "YES\n");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(run.calls.empty()) << run.call_log();
    EXPECT_TRUE(run.files.empty()) << advice;
  }
}

// A hostile value planted as a resource's name and as every text of its evidence.
struct Hostile {
  std::string label;
  std::string value;
};

const Hostile kHostile[] = {
    {"command_substitution", "x$(touch pwned-subst)"},
    {"back_quotes", "x`touch pwned-tick`"},
    {"single_quote", "x'; touch pwned-quote; echo '"},
    {"double_quote", "x\"; touch pwned-dquote; echo \""},
    {"newline", "x\ntouch pwned-newline"},
    {"carriage_return_newline", "x\r\ntouch pwned-crlf #"},
    {"semicolon", "x; touch pwned-semi"},
    {"pipe_and_ampersand", "x | touch pwned-pipe && touch pwned-and"},
    {"leading_dash", "--endpoint-url=http://127.0.0.1:9"},
    {"file_uri", "file:///etc/passwd"},
    {"https_uri", "https://attacker.example/payload"},
    {"very_long", std::string(300, 'a') + "$(touch pwned-long)"},
    {"spaces", "name with spaces"},
    {"dots", "../../.hidden.name"},
};

void PrintTo(const Hostile& hostile, std::ostream* out) {
  *out << hostile.label;
}

// Every text of the evidence (inside lists too) replaced by the hostile value; numbers, flags and the
// kinds a scan itself names ("custom" or "imported" model) kept.
Json hostile_evidence(const Json& evidence, const std::string& value) {
  if (evidence.is_string()) return value;
  if (evidence.is_array()) {
    Json out = Json::array();
    for (const Json& item : evidence) out.push_back(hostile_evidence(item, value));
    return out;
  }
  if (evidence.is_object()) {
    Json out = Json::object();
    for (auto it = evidence.begin(); it != evidence.end(); ++it)
      out[it.key()] = it.key() == "model_kind" ? it.value() : hostile_evidence(it.value(), value);
    return out;
  }
  return evidence;
}

// The resource id with its name part (after the last "/" or ":" of an ARN) made hostile.
std::string hostile_id(const std::string& id, const std::string& value) {
  if (id.rfind("arn:", 0) != 0) return value;
  return id.substr(0, id.find_last_of("/:") + 1) + value;
}

// A call that changes something: anything but a read or the account check.
bool acts(const std::string& call) {
  const auto space = call.find(' ');
  const std::string command = space == std::string::npos ? "" : call.substr(space + 1);
  if (call.rfind("sts ", 0) == 0) return false;
  for (const char* read : {"describe-", "get-", "list-", "head-", "wait "})
    if (command.rfind(read, 0) == 0) return false;
  return true;
}

// Answers the account check with the finding's account, and "0" to every other call: the quiet answer
// a metric re-check looks for, so a script goes as far as it would on a resource still idle.
const char* const kPermissiveStub = R"(case "$1 $2" in
  "sts get-caller-identity") echo 111122223333 ;;
  *) echo 0 ;;
esac)";

class HostileValues : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileValues, RunNothingAndChangedNamesAreNeverActedOn) {
  const Hostile& hostile = GetParam();
  const auto placed = remediation::sanitize::place_shell_arg(hostile.value);
  for (const auto& rule : registry::all_rules()) {
    const auto sample = samples().find(rule->rule_id());
    if (sample == samples().end()) continue;
    // The name and its evidence made hostile, then the evidence alone (a clean name keeps the script,
    // so text evidence reaches every place a proposal puts it).
    for (const bool hostile_name : {true, false}) {
      SCOPED_TRACE(rule->rule_id() + (hostile_name ? "" : " (hostile evidence only)"));
      Finding f = finding_of(rule->rule_id(), sample->second);
      if (hostile_name) f.resource_id = hostile_id(f.resource_id, hostile.value);
      f.evidence = hostile_evidence(f.evidence, hostile.value);
      Remediation r;
      try {
        r = rule->generate_remediation(f);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "no proposal: " << e.what();
        continue;
      }
      // A step meant to be pasted holds no raw hostile text, and no command there takes a changed value
      // as a word of its own.
      for (const auto& step : r.rollback_steps) {
        if (placed.altered) {
          EXPECT_EQ(step.find(hostile.value), std::string::npos) << "rollback step: " << step;
        }
        if (placed.changed && step.rfind("aws ", 0) == 0) {
          EXPECT_EQ(step.find(" " + hostile.value), std::string::npos) << "rollback step: " << step;
        }
      }
      if (!r.cli_script) continue;
      EXPECT_EQ(drossmark::testing::bash_syntax_errors(*r.cli_script), "") << *r.cli_script;
      const auto run = drossmark::testing::run_with_stub_aws(*r.cli_script, kPermissiveStub, "YES\n");
      std::set<std::string> left;
      for (const auto& [name, text] : run.files) left.insert(name);
      EXPECT_EQ(left, std::set<std::string>{}) << "the script created files\n"
                                               << run.output << "\n"
                                               << *r.cli_script;
      // The resource id is what a script acts on: when the sanitiser changed it, nothing is acted on.
      if (!remediation::sanitize::place_shell_arg(f.resource_id).changed) continue;
      for (const auto& call : run.calls) EXPECT_FALSE(acts(call)) << call << "\n" << *r.cli_script;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllRules, HostileValues, ::testing::ValuesIn(kHostile),
                         [](const ::testing::TestParamInfo<Hostile>& info) { return info.param.label; });

}  // namespace
}  // namespace drossmark::rules
