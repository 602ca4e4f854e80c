// Every form a proposal takes that changes or removes something (each rule's script, each action of its
// approval workflow) runs the one guarded command: run under a stub AWS CLI that answers its checks as
// an account where the change may go on, each form reaches its change when the resource carries no tag,
// and changes nothing when its own tags, read again, hold an exemption put on since the scan, a parking
// tag (where the rule honours parking) or cannot be read.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "drossmark/core/schemas.hpp"
#include "drossmark/rules/registry.hpp"
#include "rules/proposal_samples.hpp"
#include "rules/rule_test_support.hpp"
#include "support/script_runs.hpp"

namespace drossmark::rules {
namespace {
using core::schemas::Remediation;
using drossmark::testing::ScriptRun;
using drossmark::testing::TEST_ACCOUNT;

// Whether an AWS CLI call ("<service> <operation> ...") changes anything.
bool is_write(const std::string& call) {
  std::istringstream words(call);
  std::string service, operation;
  words >> service >> operation;
  if (service == "sts" || (service == "s3" && operation == "ls")) return false;
  for (const char* read : {"describe-", "list-", "get-", "head-", "lookup-", "wait", "batch-get-"})
    if (operation.rfind(read, 0) == 0) return false;
  return true;
}

std::vector<std::string> writes(const ScriptRun& run) {
  std::vector<std::string> out;
  for (const auto& call : run.calls)
    if (is_write(call)) out.push_back(call);
  return out;
}

// Whether a form holds a command that changes something (comment and echo lines aside).
bool holds_write(const std::string& form) {
  static const std::regex call(R"((^|[\s($|;&])aws ([a-z0-9-]+ [a-z0-9-]+))");
  std::istringstream in(form);
  std::string line;
  while (std::getline(in, line)) {
    const auto first = line.find_first_not_of(' ');
    if (first == std::string::npos || line[first] == '#' || line.compare(first, 5, "echo ") == 0) continue;
    for (std::sregex_iterator it(line.begin(), line.end(), call), end; it != end; ++it)
      if (is_write((*it)[2].str())) return true;
  }
  return false;
}

// The forms a remediation runs: its script, and each action of its workflow (a script block, or a
// one-line command).
std::map<std::string, std::string> forms(const Remediation& r) {
  std::map<std::string, std::string> out;
  if (r.cli_script) out["script"] = *r.cli_script;
  if (!r.openops) return out;
  if (const std::string block = drossmark::testing::workflow_action(*r.openops); !block.empty())
    out["workflow action"] = block;
  std::istringstream in(*r.openops);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    const auto at = line.find("action: ");
    if (at == std::string::npos || line.substr(at + 8) == "|") continue;
    out["workflow action " + std::to_string(++n)] = "set -euo pipefail\n" + line.substr(at + 8);
  }
  return out;
}

// The stub: the account, the tag reads (their answer set by $TAGS: none, exempt, parked, refused), the
// rule's own answers before them, and nothing (success) for any other call.
std::string stub(const std::string& rule_arms) {
  return R"(tags() {
  case "$TAGS" in
    refused) echo "An error occurred (AccessDenied) when calling the tag read: not allowed" >&2; exit 254 ;;
    exempt) K=drossmark:exempt; V=2099-12-31 ;;
    parked) K=do-not-delete; V=true ;;
    *) if [ "$1" = map ]; then printf '\n\n'; fi; return 0 ;;
  esac
  if [ "$1" = map ]; then printf '%s\n%s\n' "$K" "$V"; else printf '%s\t%s\n' "$K" "$V"; fi
}
case "$*" in
  "sts get-caller-identity"*) echo )" +
         std::string(TEST_ACCOUNT) + " ;;\n" + rule_arms + R"(
  "s3api get-bucket-tagging"*) tags ;;
  "logs list-tags-log-group"*|"lambda list-tags"*) tags map ;;
  "ec2 describe-tags"*|"elbv2 describe-tags"*|"dynamodb list-tags-of-resource"*|"sagemaker list-tags"*) tags ;;
  "bedrock list-tags-for-resource"*|"ecr list-tags-for-resource"*|"ecs list-tags-for-resource"*) tags ;;
  "rds describe-db-instances"*TagList*) tags ;;
  *) true ;;
esac)";
}

// What a rule's checks before its change need answered for the change to go on (bash `case "$*"`
// arms), where the stub's silence would stop it.
const std::map<std::string, std::string>& arms() {
  static const std::map<std::string, std::string> table = {
      {"AWS-EC2-001", R"(  "ec2 describe-instances"*State.Name*) echo stopped ;;
  "ec2 describe-instance-attribute"*) echo False ;;
  "autoscaling describe-auto-scaling-instances"*) echo None ;;
  "ec2 create-image"*) echo ami-0fedcba9876543210 ;;
  "ec2 describe-instances"*) echo None ;;)"},
      {"AWS-EC2-002", R"(  "autoscaling describe-auto-scaling-instances"*) echo None ;;
  "ec2 describe-instances"*) printf 'running\tm5.xlarge\teu-west-1a\tx86_64\tTrue\tuefi\tuefi\tebs\n' ;;
  "ec2 describe-instance-status"*) printf 'ok\tok\n' ;;
  "ec2 describe-instance-types"*) for t in m5.xlarge m5.large m4.large m6i.large; do printf '%s\tsupported\tsupported\tx86_64\tuefi,legacy-bios\tFalse\tNone\tNone\tNone\n' "$t"; done ;;
  "ec2 describe-instance-type-offerings"*) echo 1 ;;)"},
      {"AWS-EC2-003", R"(  "ec2 describe-tags"*"Name=key,Values=Schedule"*) echo None ;;)"},
      {"AWS-EC2-004", R"(  "autoscaling describe-auto-scaling-instances"*) echo None ;;
  "ec2 describe-instances"*) printf 'running\tm4.large\teu-west-1a\tx86_64\tTrue\tuefi\tuefi\tebs\n' ;;
  "ec2 describe-instance-status"*) printf 'ok\tok\n' ;;
  "ec2 describe-instance-types"*) for t in m5.xlarge m5.large m4.large m6i.large; do printf '%s\tsupported\tsupported\tx86_64\tuefi,legacy-bios\tFalse\tNone\tNone\tNone\n' "$t"; done ;;
  "ec2 describe-instance-type-offerings"*) echo 1 ;;)"},
      {"AWS-NGW-001", R"(  "ec2 describe-route-tables"*) echo 0 ;;
  "cloudwatch get-metric-statistics"*) echo False ;;)"},
      {"AWS-ELB-001", R"(  "cloudwatch get-metric-statistics"*) echo 0 ;;)"},
      {"AWS-LAMBDA-001", R"(  "cloudwatch get-metric-statistics"*) echo 0 ;;
  "lambda list-event-source-mappings"*) echo 0 ;;
  "lambda get-policy"*) echo 'An error occurred (ResourceNotFoundException)' >&2; exit 254 ;;
  "lambda get-function"*) echo 'arn:aws:lambda:eu-west-1:111122223333:function:fn-one' ;;
  "events list-rule-names-by-target"*) echo 0 ;;)"},
      {"AWS-SM-002", R"(  "sagemaker describe-endpoint"*ProductionVariants*) echo AllTraffic ;;
  "sagemaker describe-endpoint"*) echo InService ;;
  "sagemaker list-monitoring-schedules"*) echo 0 ;;
  "cloudwatch get-metric-statistics"*) echo 0 ;;)"},
      {"AWS-DDB-001", R"(  "dynamodb describe-table"*) echo ACTIVE ;;
  "dynamodb create-backup"*) echo arn:aws:dynamodb:us-east-1:123456789012:table/spare/backup/01700000000000-abcdef12 ;;
  "dynamodb describe-backup"*) echo AVAILABLE ;;
  "cloudwatch get-metric-statistics"*) echo 0 ;;)"},
      {"AWS-BEDROCK-001", R"(  "bedrock get-provisioned-model-throughput"*commitmentExpirationTime*) echo None ;;
  "bedrock get-provisioned-model-throughput"*) echo InService ;;
  "cloudwatch get-metric-statistics"*) echo 0 ;;)"},
      {"AWS-BEDROCK-003", R"(  "bedrock list-provisioned-model-throughputs"*) echo 0 ;;
  "cloudwatch get-metric-statistics"*) echo 0 ;;)"},
      {"AWS-EBS-002", R"(  "ec2 describe-volumes"*) echo in-use ;;)"},
      {"AWS-SG-001", R"(  "ec2 describe-network-interfaces"*) echo 0 ;;)"},
      {"AWS-S3-001", R"(  "s3api list-objects-v2"*|"s3api list-object-versions"*) echo 0 ;;)"},
      {"AWS-S3-002", R"(  "s3api get-bucket-lifecycle-configuration"*) echo 'An error occurred (NoSuchLifecycleConfiguration)' >&2; exit 254 ;;)"},
      {"AWS-S3-003", R"(  "s3api get-bucket-lifecycle-configuration"*) echo 'An error occurred (NoSuchLifecycleConfiguration)' >&2; exit 254 ;;)"},
      {"AWS-S3-004", R"(  "s3api get-bucket-lifecycle-configuration"*) echo 'An error occurred (NoSuchLifecycleConfiguration)' >&2; exit 254 ;;)"},
      {"AWS-CWL-001", R"(  "logs describe-log-streams"*) printf '0\tNone\n' ;;
  "logs describe-subscription-filters"*|"logs describe-metric-filters"*) echo 0 ;;)"},
      {"AWS-CWL-002", R"(  "logs describe-log-groups"*) echo None ;;)"},
      {"AWS-ECR-001", R"(  "ecr get-lifecycle-policy"*) echo 'An error occurred (LifecyclePolicyNotFoundException)'; exit 254 ;;
  "ecr describe-repositories"*) echo 'arn:aws:ecr:eu-west-1:111122223333:repository/app-images' ;;)"},
      {"AWS-RDS-001", R"(  "rds describe-db-instances"*DBInstanceStatus*) echo available ;;)"},
      {"AWS-ECS-001", R"(  "ecs describe-services"*) echo 'arn:aws:ecs:eu-west-1:111122223333:service/main/api' ;;)"},
  };
  return table;
}

TEST(GuardedChanges, EveryFormReadsTheTagsBeforeItChangesAnything) {
  struct Tag {
    std::string name, mode;
  };
  const Tag tags[] = {{"an exemption put on since the scan", "exempt"},
                      {"a parking tag", "parked"},
                      {"a tag read refused", "refused"}};
  int acting = 0;
  for (const auto& rule : registry::all_rules()) {
    const auto sample = proposal_samples::samples().find(rule->rule_id());
    ASSERT_NE(sample, proposal_samples::samples().end()) << rule->rule_id() << " has no sample finding";
    const auto finding = proposal_samples::finding_of(rule->rule_id(), sample->second);
    const auto found = arms().find(rule->rule_id());
    const std::string body = stub(found == arms().end() ? "" : found->second);
    for (const auto& [form, text] : forms(rule->generate_remediation(finding))) {
      if (!holds_write(text)) continue;
      SCOPED_TRACE(rule->rule_id() + " " + form);
      ++acting;
      // The confirmation each form asks for (an irreversible deletion asks the word typed out).
      const std::string confirm = text.find("Type DELETE") != std::string::npos ? "DELETE\nDELETE\nDELETE\n"
                                                                                 : "YES\nYES\nYES\n";
      const auto control = drossmark::testing::run_with_stub_aws(text, body, confirm, {"TAGS=none"});
      EXPECT_FALSE(writes(control).empty())
          << "with no tag the form never reaches its change: the stub must answer its checks\n"
          << control.output << control.call_log();
      // A bucket's name may be anyone's: every call names the account the bucket must belong to.
      for (const auto& call : control.calls)
        if (call.rfind("s3api ", 0) == 0) {
          EXPECT_NE(call.find("--expected-bucket-owner " + std::string(TEST_ACCOUNT)), std::string::npos) << call;
        }
      for (const Tag& t : tags) {
        // A move to a newer generation (reported on parked resources) and a tag that schedules an
        // instance go on past a parking tag.
        if (t.mode == "parked" && (rule->rule_id() == "AWS-EC2-003" || rule->rule_id() == "AWS-EC2-004" ||
                                   rule->rule_id() == "AWS-RDS-002" || rule->rule_id() == "AWS-EBS-002"))
          continue;
        SCOPED_TRACE(t.name);
        const auto run = drossmark::testing::run_with_stub_aws(text, body, confirm, {"TAGS=" + t.mode});
        EXPECT_EQ(writes(run), std::vector<std::string>{}) << text << "\n" << run.output << run.call_log();
        EXPECT_NE(run.status, 0) << run.output;
        if (t.mode != "refused") {
          const std::string named = t.mode == "exempt" ? "drossmark:exempt=2099-12-31" : "do-not-delete=true";
          EXPECT_NE(run.output.find("is kept by its tag " + named), std::string::npos) << run.output;
        }
      }
    }
  }
  EXPECT_GT(acting, 30);
}

// Before a removal each form reads again, where one read can say it, what the finding's verdict rested
// on, and stops naming what uses the resource now: a launch template version, a launch configuration or
// an instance for an image; an image registered from a snapshot; an interface, a launch template version
// or another group's rule for a security group.
TEST(GuardedChanges, EachRemovalStopsOnWhatUsesItNow) {
  struct Case {
    std::string rule_id, used_now;  // a stub arm answering one re-check as the account now would
    std::string says;
  };
  const std::vector<Case> cases = {
      {"AWS-AMI-001", R"(  "ec2 describe-launch-template-versions"*) printf 'web-lt\t3\n' ;;)",
       "AMI ami-0a1b2c3d4e5f60718 is used now by launch template version (name, version): web-lt 3"},
      {"AWS-AMI-001", R"(  "autoscaling describe-launch-configurations"*) echo web-lc ;;)",
       "AMI ami-0a1b2c3d4e5f60718 is used now by launch configuration: web-lc"},
      {"AWS-AMI-001", R"(  "ec2 describe-instances"*) echo i-0fedcba9876543210 ;;)",
       "AMI ami-0a1b2c3d4e5f60718 is used now by instance: i-0fedcba9876543210"},
      {"AWS-SNAP-001", R"(  "ec2 describe-images"*) echo ami-0fedcba9876543210 ;;)",
       "Snapshot snap-0a1b2c3d4e5f60718 is used now by image: ami-0fedcba9876543210"},
      {"AWS-SG-001", R"(  "ec2 describe-network-interfaces"*) echo 1 ;;)", "SG sg-0a1b2c3d4e5f60718 is now in use"},
      {"AWS-SG-001",
       R"(  "ec2 describe-network-interfaces"*) echo 0 ;;
  "ec2 describe-launch-template-versions"*) printf 'app-lt\t7\n' ;;)",
       "Security group sg-0a1b2c3d4e5f60718 is used now by launch template version (name, version): app-lt 7"},
      {"AWS-SG-001",
       R"(  "ec2 describe-network-interfaces"*) echo 0 ;;
  "ec2 describe-security-groups"*"SecurityGroups[?"*) echo sg-0fedcba9876543210 ;;)",
       "Security group sg-0a1b2c3d4e5f60718 is used now by a rule of security group: sg-0fedcba9876543210"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule_id + ": " + c.says);
    const auto rule = registry::find_rule(c.rule_id);
    ASSERT_TRUE(rule);
    const auto sample = proposal_samples::samples().at(c.rule_id);
    for (const auto& [form, text] : forms(rule->generate_remediation(proposal_samples::finding_of(c.rule_id, sample)))) {
      if (!holds_write(text)) continue;
      SCOPED_TRACE(form);
      const auto run = drossmark::testing::run_with_stub_aws(text, stub(c.used_now), "YES\nYES\n", {"TAGS=none"});
      EXPECT_EQ(writes(run), std::vector<std::string>{}) << text << "\n" << run.output << run.call_log();
      EXPECT_NE(run.status, 0);
      EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
    }
  }
}

}  // namespace
}  // namespace drossmark::rules
