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
#include "rules/rule_test_support.hpp"
#include "support/bash_check.hpp"
#include "support/script_runs.hpp"

namespace drossmark::rules {
namespace {
using core::schemas::Finding;
using core::schemas::Remediation;
using drossmark::testing::TEST_ACCOUNT;

// A finding of each rule as its scan makes it: the resource id and the evidence its proposal reads.
struct Sample {
  std::string resource_id;
  Json evidence;
};

const std::map<std::string, Sample>& samples() {
  static const std::map<std::string, Sample> table = {
      {"AWS-EC2-001", {"i-0abc1234def567890", {{"days_stopped", 40}, {"total_volume_gb", 100}}}},
      {"AWS-EC2-002",
       {"i-0abc1234def567890",
        {{"avg_cpu_pct", 3.5}, {"instance_type", "m5.xlarge"}, {"recommended_instance_type", "m5.large"}}}},
      {"AWS-EC2-003",
       {"i-0abc1234def567890",
        {{"avg_business_cpu_pct", 60.0},
         {"avg_offhours_cpu_pct", 1.0},
         {"has_schedule_tags", false},
         {"offhours_running_ratio", 1.0}}}},
      {"AWS-EC2-004",
       {"i-0abc1234def567890",
        {{"current_instance_type", "m4.large"},
         {"recommended_family", "m6i"},
         {"recommended_instance_type", "m6i.large"}}}},
      {"AWS-EBS-002",
       {"vol-0abc1234def567890",
        {{"volume_type", "gp2"},
         {"recommended_type", "gp3"},
         {"recommended_iops", 3000},
         {"recommended_throughput_mibps", 125}}}},
      {"AWS-SNAP-001", {"snap-0a1b2c3d4e5f60718", Json::object()}},
      {"AWS-AMI-001",
       {"ami-0a1b2c3d4e5f60718",
        {{"snapshot_count", 1}, {"snapshot_ids", Json::array({"snap-0a1b2c3d4e5f60718"})}}}},
      {"AWS-SG-001", {"sg-0a1b2c3d4e5f60718", Json::object()}},
      {"AWS-NGW-001",
       {"nat-0a1b2c3d4e5f60718",
        {{"route_tables_referencing", 0},
         {"route_table_ids", Json::array()},
         {"allocation_ids", Json::array({"eipalloc-0a1b2c3d4e5f60718"})}}}},
      {"AWS-ELB-001",
       {"arn:aws:elasticloadbalancing:eu-west-1:111122223333:loadbalancer/app/web-front/50dc6c495c0c9188",
        {{"lb_name", "web-front"}, {"lb_type", "application"}}}},
      {"AWS-S3-001", {"old-uploads-bucket", Json::object()}},
      {"AWS-S3-002", {"cold-archive-bucket", {{"bucket_size_gb", 900.0}}}},
      {"AWS-S3-003", {"uploads-bucket", {{"stale_upload_count", 12}, {"existing_lifecycle_rules", 1}}}},
      {"AWS-S3-004", {"versioned-bucket", {{"bucket_size_gb", 400.0}}}},
      {"AWS-S3-005", {"quiet-bucket", {{"bucket_size_gb", 50.0}}}},
      {"AWS-LAMBDA-001",
       {"arn:aws:lambda:eu-west-1:111122223333:function:fn-one",
        {{"function_name", "fn-one"}, {"architecture", "x86_64"}, {"has_provisioned_concurrency", false}}}},
      {"AWS-LAMBDA-003",
       {"arn:aws:lambda:eu-west-1:111122223333:function:fn-one", {{"function_name", "fn-one"}}}},
      {"AWS-CWL-001", {"/aws/lambda/fn-one", Json::object()}},
      {"AWS-CWL-002", {"/aws/lambda/fn-one", Json::object()}},
      {"AWS-DDB-001",
       {"orders",
        {{"billing_mode", "PROVISIONED"},
         {"read_capacity_units", 5},
         {"write_capacity_units", 5},
         {"item_count", 0}}}},
      {"AWS-RS-001",
       {"warehouse-1",
        {{"hourly_price_per_node_usd", 0.25}, {"on_demand_nodes", 2}, {"reserved_nodes_covering", 0}}}},
      {"AWS-RS-002", {"warehouse-1", Json::object()}},
      {"AWS-RDS-001",
       {"orders-db",
        {{"avg_cpu_pct", 4.0},
         {"db_instance_class", "db.m5.xlarge"},
         {"engine", "postgres"},
         {"recommended_instance_class", "db.m5.large"}}}},
      {"AWS-RDS-002",
       {"orders-db",
        {{"current_instance_class", "db.m4.large"},
         {"recommended_family", "db.m6i"},
         {"recommended_instance_class", "db.m6i.large"}}}},
      {"AWS-RDS-003",
       {"orders-db", {{"engine", "postgres"}, {"major_version", "11"}, {"upgrade_target", "16"}}}},
      {"AWS-SM-002", {"ep-one", {{"lookback_days", 14}}}},
      {"AWS-SM-004", {"training-job-1", {{"lookback_days", 30}}}},
      {"AWS-ECS-001",
       {"arn:aws:ecs:eu-west-1:111122223333:service/main/api",
        {{"cluster_name", "main"}, {"service_name", "api"}, {"desired_count", 2}}}},
      {"AWS-ECS-002",
       {"arn:aws:ecs:eu-west-1:111122223333:service/main/api", {{"task_definition", "api-task:3"}}}},
      {"AWS-ECR-001", {"app-images", {{"repository_name", "app-images"}}}},
      {"AWS-SECRETS-001",
       {"arn:aws:secretsmanager:eu-west-1:111122223333:secret:old-key-AbCdEf", {{"secret_name", "old-key"}}}},
      {"AWS-BEDROCK-001",
       {"arn:aws:bedrock:eu-west-1:111122223333:provisioned-model/abc123",
        {{"model_units", 1}, {"p95_utilization_pct", 3.0}, {"provisioned_model_id", "abc123"}}}},
      {"AWS-BEDROCK-003",
       {"arn:aws:bedrock:eu-west-1:111122223333:custom-model/my-model",
        {{"model_name", "my-model"},
         {"model_kind", "custom"},
         {"model_arn", "arn:aws:bedrock:eu-west-1:111122223333:custom-model/my-model"},
         {"age_days", 200},
         {"invocations_last_30d", 0}}}},
      {"AWS-BEDROCK-004",
       {"anthropic.claude-v2",
        {{"concentration_pct", 80.0}, {"window_hours", 4}, {"potential_batch_savings_usd", 120.0}}}},
      {"AWS-CT-001", {"arn:aws:cloudtrail:eu-west-1:111122223333:trail/second-trail", Json::object()}},
      {"AWS-ELASTICACHE-001", {"cache-cluster-1", {{"cluster_age_days", 400}, {"num_cache_nodes", 2}}}},
      {"AWS-RI-002", {"ri-0a1b2c3d", {{"days_until_expiry", 20}}}},
      {"AWS-SP-001", {"sp-0a1b2c3d", {{"utilization_pct", 40.0}}}},
      {"AWS-SP-002", {"111122223333", {{"coverage_pct", 30.0}}}},
  };
  return table;
}

Finding finding_of(const std::string& rule_id, const Sample& sample) {
  return Finding{.tenant_id = "test-tenant",
                 .account_id = TEST_ACCOUNT,
                 .region = "eu-west-1",
                 .resource_id = sample.resource_id,
                 .rule_id = rule_id,
                 .evidence = sample.evidence};
}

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
