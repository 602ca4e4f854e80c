// Every proposed script that removes or changes a resource reads the resource's tags right before it
// acts: run under a stub AWS CLI that answers each check the script makes before, it stops, changing
// nothing and naming the tag, on an exemption the scan did not see, and on a parking tag where the
// change removes something (a deletion, a resize, expiring logs, images or upload parts); an in-place
// move to a newer type, which its rule reports on parked resources, goes on past a parking tag.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drossmark/core/schemas.hpp"
#include "drossmark/rules/registry.hpp"
#include "rules/rule_test_support.hpp"
#include "support/bash_check.hpp"
#include "support/script_runs.hpp"

namespace drossmark::rules {
namespace {
using core::schemas::Finding;
using drossmark::testing::TEST_ACCOUNT;

struct Script {
  std::string rule_id;
  std::string resource_id;
  Json evidence;
  // Stub lines (bash `case "$*"` arms) answering the checks before the tag read, as the CLI prints
  // them with --output text; "@TAGS@" is where the tag read's answer goes.
  std::string stub;
  std::string changes;  // the call that changes the resource (the start of its arguments)
  bool parking_stops;
  bool log_group_tags = false;  // the tags come as a line of keys and a line of values
};

const std::vector<Script>& scripts() {
  static const std::vector<Script> table = {
      {"AWS-CWL-001", "/aws/lambda/old-job", Json::object(),
       R"(*"describe-log-streams"*) printf '0\tNone\n' ;;
  *"describe-subscription-filters"*|*"describe-metric-filters"*) echo 0 ;;
  *"list-tags-log-group"*) @TAGS@ ;;)",
       "logs delete-log-group", true, true},
      {"AWS-CWL-002", "/app/no-retention", Json::object(),
       R"(*"describe-log-groups"*) echo None ;;
  *"list-tags-log-group"*) @TAGS@ ;;)",
       "logs put-retention-policy", true, true},
      {"AWS-ECR-001", "app-images", {{"repository_name", "app-images"}},
       R"(*"get-lifecycle-policy"*) echo 'An error occurred (LifecyclePolicyNotFoundException)'; exit 254 ;;
  *"describe-repositories"*) echo 'arn:aws:ecr:eu-west-1:111122223333:repository/app-images' ;;
  *"list-tags-for-resource"*) @TAGS@ ;;)",
       "ecr put-lifecycle-policy", true},
      {"AWS-S3-003", "upload-bucket", {{"stale_upload_count", 4}, {"existing_lifecycle_rules", 0}},
       R"(*"get-bucket-lifecycle-configuration"*) echo 'An error occurred (NoSuchLifecycleConfiguration)' >&2; exit 254 ;;
  *"get-bucket-tagging"*) @TAGS@ ;;)",
       "s3api put-bucket-lifecycle-configuration", true},
      {"AWS-RDS-001", "orders-db",
       {{"db_instance_class", "db.m5.xlarge"},
        {"recommended_instance_class", "db.m5.large"},
        {"db_engine", "mysql"},
        {"avg_cpu_pct", 3.0}},
       R"(*"DBInstanceStatus"*) echo available ;;
  *"TagList"*) @TAGS@ ;;)",
       "rds modify-db-instance", true},
      {"AWS-RDS-002", "legacy-db",
       {{"current_instance_class", "db.m4.large"}, {"recommended_instance_class", "db.m6i.large"}},
       R"(*"TagList"*) @TAGS@ ;;)", "rds modify-db-instance", false},
      {"AWS-EBS-002", "vol-0abc1234def567890", {{"volume_type", "gp2"}, {"recommended_type", "gp3"}},
       R"(*"describe-volumes"*) echo in-use ;;
  *"describe-tags"*) @TAGS@ ;;)",
       "ec2 modify-volume", false},
      {"AWS-ECS-001", "arn:aws:ecs:eu-west-1:111122223333:service/c1/web",
       {{"cluster_name", "c1"}, {"service_name", "web"}, {"desired_count", 2}},
       R"(*"describe-services"*) echo 'arn:aws:ecs:eu-west-1:111122223333:service/c1/web' ;;
  *"list-tags-for-resource"*) @TAGS@ ;;)",
       "application-autoscaling register-scalable-target", true},
  };
  return table;
}

// The stub: the account check, the script's own checks, and the tags given.
std::string stub_for(const Script& s, const std::string& key, const std::string& value) {
  std::string tags;
  if (key.empty())
    tags = s.log_group_tags ? "printf '\\n\\n'" : "true";
  else if (s.log_group_tags)
    tags = "printf '%s\\n%s\\n' '" + key + "' '" + value + "'";
  else
    tags = "printf '%s\\t%s\\n' '" + key + "' '" + value + "'";
  std::string arms = s.stub;
  arms.replace(arms.find("@TAGS@"), 6, tags);
  return "case \"$*\" in\n  \"sts get-caller-identity\"*) echo " + std::string(TEST_ACCOUNT) + " ;;\n  " + arms +
         "\nesac";
}

TEST(ActingScripts, EachReadsTheTagsBeforeItChangesAnything) {
  for (const Script& s : scripts()) {
    SCOPED_TRACE(s.rule_id);
    const Finding finding{.tenant_id = "t",
                          .account_id = TEST_ACCOUNT,
                          .region = "eu-west-1",
                          .resource_id = s.resource_id,
                          .rule_id = s.rule_id,
                          .evidence = s.evidence};
    const auto remediation = registry::find_rule(s.rule_id)->generate_remediation(finding);
    ASSERT_TRUE(remediation.cli_script);
    const std::string& script = *remediation.cli_script;
    EXPECT_EQ(drossmark::testing::shellcheck_findings(script), "");

    struct Run {
      std::string name, key, value;
      bool stops;
    };
    const Run runs[] = {
        {"no tags", "", "", false},
        {"an exemption put on since the scan", "drossmark:exempt", "2099-12-31", true},
        {"a parking tag", "do-not-delete", "true", s.parking_stops},
        {"another tag", "team", "data", false},
    };
    for (const Run& r : runs) {
      SCOPED_TRACE(r.name);
      const auto run = drossmark::testing::run_with_stub_aws(script, stub_for(s, r.key, r.value), "YES\nYES\nYES\n");
      if (r.stops) {
        EXPECT_EQ(run.status, 1) << run.output << run.call_log();
        EXPECT_NE(run.output.find("is kept by its tag " + r.key + "=" + r.value + "; nothing was changed."),
                  std::string::npos)
            << run.output;
        EXPECT_TRUE(run.calls_starting(s.changes).empty()) << run.call_log();
      } else {
        EXPECT_EQ(run.status, 0) << run.output << run.call_log();
        EXPECT_EQ(run.calls_starting(s.changes).size(), 1u) << run.call_log();
      }
    }
  }
}

}  // namespace
}  // namespace drossmark::rules
