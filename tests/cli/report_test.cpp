#include "drossmark/cli/report.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace drossmark::cli::report {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// A name, tag value or account name holding a line feed or carriage return stays within its line in
// every single-line place: it cannot print a forged finding row, "Resource:" line or failure line.
TEST(Report, OutsideTextStaysWithinItsLine) {
  const std::string forged = "web\nP1  $999,999.00/mo  AWS-EC2-001\r";
  Finding f{.account_id = "111122223333",
            .region = "us-east-1",
            .resource_id = forged,
            .rule_id = "AWS-EC2-001",
            .estimated_monthly_waste_usd = 1.0};
  f.finding_id = "f-1";

  const auto rows = lines_of(findings_table({f}));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[1].find("web\\nP1  $999,999.00/mo  AWS-EC2-001\\r"), std::string::npos) << rows[1];

  const Remediation r{.cli_script = "#!/bin/bash\necho one\necho two\n",
                      .preconditions = {"stop\nWARNING forged"},
                      .risk_summary = "low\rrisk"};
  const std::string text = remediation_text(f, r, "");
  for (const auto& line : lines_of(text)) {
    EXPECT_NE(line.rfind("P1", 0), 0u) << line;
    EXPECT_NE(line.rfind("WARNING", 0), 0u) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  }
  EXPECT_NE(text.find("  Resource:   web\\nP1  $999,999.00/mo  AWS-EC2-001\\r in us-east-1, account "
                      "111122223333\n"),
            std::string::npos)
      << text;
  // The script is a block of its own: its lines stay lines.
  EXPECT_NE(text.find("#!/bin/bash\necho one\necho two\n"), std::string::npos) << text;

  const std::string failures = stored_failures_text({{.kind = "account",
                                                      .account_id = "222233334444",
                                                      .account_name = "ops\nWARNING forged",
                                                      .error = "denied"}},
                                                    {}, true);
  for (const auto& line : lines_of(failures)) EXPECT_NE(line.rfind("WARNING", 0), 0u) << line;
  EXPECT_NE(failures.find("222233334444 (ops\\nWARNING forged): denied"), std::string::npos) << failures;
}

// A finding in use proposes nothing: `remediate` says what uses its resource, whole (the key and value
// that name it included, wrapped, never cut), and that nothing is proposed, without the checklist, the
// rollback, "Reversible" or the cost of a change nobody is asked to make; the findings table's IN USE
// column shows the same names whole.
TEST(Report, AnInUseFindingSaysWhatUsesItWholeAndProposesNothing) {
  const std::string user =
      "arn:aws:ecs:us-east-1:111122223333:task-definition/web:12 (ecs:DescribeTaskDefinition "
      "taskDefinition.containerDefinitions[0].environment[2].value: DDB_TABLE=orders)";
  const std::string other = "arn:aws:lambda:us-east-1:111122223333:function:nightly-export (lambda:GetFunction "
                            "Configuration.Environment.Variables.TABLE: TABLE=orders)";
  Finding f{.account_id = "111122223333",
            .region = "us-east-1",
            .resource_id = "orders",
            .rule_id = "AWS-DDB-001",
            .estimated_monthly_waste_usd = 0.0};
  f.finding_id = "f-1";
  f.evidence = {{"depended_on_by", {user, other}}};
  const Remediation r{.openops = "# No command is proposed: these still depend on the resource",
                      .preconditions = {"Create on-demand backup before deletion (about $4.10/mo)"},
                      .rollback_steps = {"Restore the table from its backup"},
                      .reversible = false,
                      .risk_summary = "Data loss"};
  f.remediation = r;
  const std::string text = remediation_text(f, r, "");
  const auto joined = [](const std::string& t) {
    // The wrapped lines read back as one text: the line breaks and the indent under "In use:" dropped.
    std::string out;
    for (const auto& line : lines_of(t)) {
      const auto start = line.find_first_not_of(' ');
      if (start == std::string::npos) continue;
      std::string body = line.substr(start);
      if (body.rfind("In use:", 0) == 0) body = body.substr(body.find_first_not_of(' ', 7));
      out += (out.empty() || out.back() == '(' ? "" : " ") + body;
    }
    return out;
  };
  EXPECT_NE(text.find("  In use:     named by arn:aws:ecs:"), std::string::npos) << text;
  for (const std::string& name : {user, other}) {
    // Broken at spaces only where the name has them: its words, the key and value among them, stay whole.
    std::string words = joined(text);
    EXPECT_NE(words.find(name), std::string::npos) << text;
  }
  EXPECT_NE(text.find("Nothing is proposed"), std::string::npos) << text;
  for (const char* absent : {"Before you act", "backup", "Reversible", "To roll back", "$4.10", "..."})
    EXPECT_EQ(text.find(absent), std::string::npos) << absent << "\n" << text;

  const std::string table = findings_table({f});
  EXPECT_NE(table.find("1 finding is in use"), std::string::npos) << table;
  EXPECT_EQ(table.find("..."), std::string::npos) << table;
  EXPECT_NE(joined(table).find("DDB_TABLE=orders"), std::string::npos) << table;
  EXPECT_NE(joined(table).find("TABLE=orders"), std::string::npos) << table;
}

// A finding whose dollars another finding counts is marked in the table, and a line under it says
// why its column adds up to more than the total.
TEST(Report, TheFindingsTableMarksRowsCountedInAnother) {
  Finding volume{.region = "us-east-1",
                 .resource_id = "vol-1",
                 .rule_id = "AWS-EBS-002",
                 .estimated_monthly_waste_usd = 1.16};
  volume.finding_id = "f-vol";
  volume.evidence = {{"counted_in", "f-inst"}};
  Finding instance{.region = "us-east-1",
                   .resource_id = "i-1",
                   .rule_id = "AWS-EC2-001",
                   .estimated_monthly_waste_usd = 9.6};
  instance.finding_id = "f-inst";
  const auto rows = lines_of(findings_table({instance, volume}));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_NE(rows[1].find("$9.60 "), std::string::npos) << rows[1];
  EXPECT_NE(rows[2].find("$1.16*"), std::string::npos) << rows[2];
  EXPECT_EQ(rows[3].rfind("* the same dollars as another finding", 0), 0u) << rows[3];
  EXPECT_EQ(lines_of(findings_table({instance})).size(), 2u);  // nothing counted elsewhere: no line
}

// What a scan with unread sources tells: how many findings lost their command to them and which
// sources, a refused service's IAM actions on one line (what no identity-based policy allows apart from
// what AWS refused without saying why), and a resource whose own policy refused the read as that
// resource's refusal (not as an action the identity lacks).
TEST(Report, TheSummaryTellsWhatUnreadSourcesCost) {
  auto finding = [](const std::string& id, Json evidence) {
    return Finding{.account_id = "111122223333",
                   .region = "us-east-1",
                   .resource_id = id,
                   .rule_id = "AWS-EC2-001",
                   .evidence = std::move(evidence),
                   .estimated_monthly_waste_usd = 1.0};
  };
  const Json none = Json::array();
  const std::vector<Finding> findings = {
      finding("i-1", {{"depended_on_by", none},
                      {"dependency_checks_unread", {"kafka:ListClusters (AccessDenied)", "mq:ListBrokers (AccessDenied)"}}}),
      finding("i-2", {{"depended_on_by", none}, {"dependency_checks_unread", Json::array({"kafka:ListClusters (AccessDenied)"})}}),
      finding("i-3", {{"depended_on_by", none},
                      {"dependency_checks_unread",
                       Json::array({"ec2:DescribeLaunchTemplateVersions (Throttling): not read for 1 of 3 items"})}}),
      // Used: it carries no command because of what uses it, whatever else was not read.
      finding("i-4", {{"depended_on_by", Json::array({"asg"})}, {"dependency_checks_unread", Json::array({"kafka:ListClusters (AccessDenied)"})}}),
      finding("i-5", {{"depended_on_by", none}, {"dependency_checks_unread", none}}),
      // One service's sources refused for two causes: each told with what ends it.
      finding("i-6", {{"depended_on_by", none},
                      {"dependency_checks_unread",
                       {"sagemaker:ListEndpoints (AccessDenied: explicit deny in a service control policy)",
                        "sagemaker:ListModels in eu-west-1 (AccessDenied: no identity-based policy allows it)"}}}),
  };
  // A rule that only advises loses no command to what was not read: not counted.
  std::vector<Finding> with_advice_only = findings;
  with_advice_only.push_back(finding("fn-1", {{"depended_on_by", none},
                                              {"dependency_checks_unread", Json::array({"mq:ListBrokers (AccessDenied)"})}}));
  with_advice_only.back().rule_id = "AWS-LAMBDA-003";
  output::manifest::ScanEnvelopeFields failures{.tenant_id = "t", .provider = "aws", .regions = {"us-east-1"}};
  for (const char* op : {"kafka:ListClusters", "kafka:ListClustersV2"})
    failures.add_failed_lookup({"AWS-EC2-001", "111122223333", "us-east-1", op, "AccessDenied", std::nullopt,
                                "no identity-based policy allows it"});
  // AWS did not say why: the policy may lack it, or a deny no grant ends may refuse it.
  failures.add_failed_lookup({"AWS-EC2-001", "111122223333", "us-east-1", "mq:ListBrokers", "AccessDenied", std::nullopt});
  failures.add_failed_lookup(
      {"AWS-S3-001", "111122223333", "us-east-1", "s3:ListObjectVersions", "AccessDenied", 1});
  // Not a refusal: a token that expired mid-scan is no action the identity lacks.
  failures.add_failed_lookup({"AWS-EC2-001", "111122223333", "us-east-1", "ec2:DescribeVolumes", "ExpiredToken", 1});
  failures.add_failed_lookup(
      {"AWS-S3-001", "111122223333", "us-east-1", "s3:GetBucketPolicy locked-lake", "RefusedByResource", 1});
  // What a service control policy denies is no action the identity's policy lacks.
  failures.add_failed_lookup({"AWS-EC2-001", "111122223333", "us-east-1", "sagemaker:ListEndpoints", "AccessDenied",
                              std::nullopt, "explicit deny in a service control policy"});
  const std::string text =
      scan_summary({.findings = &with_advice_only, .regions = {"us-east-1"}, .failures = &failures});

  EXPECT_NE(text.find("4 findings without a command because sources that could name the resources were not read"),
            std::string::npos)
      << text;
  // Grouped by service, with what gives the commands back: a grant, or a read to try again.
  EXPECT_NE(text.find("  kafka: 2 findings; grant kafka:ListClusters (drossmark permissions)\n"
                      "  mq: 1 finding; grant mq:ListBrokers (drossmark permissions)\n"
                      "  ec2: 1 finding; scan again for ec2:DescribeLaunchTemplateVersions (Throttling)\n"
                      "  sagemaker: 1 finding; grant sagemaker:ListModels (drossmark permissions); lift the deny on "
                      "sagemaker:ListEndpoints\n"),
            std::string::npos)
      << text;
  // The summary tells one line per cause; every failure, the IAM actions refused among them, is in the
  // whole list (`findings --failures`).
  EXPECT_NE(text.find("  Not granted: 2 IAM actions (kafka) in us-east-1: 2 reads failed"), std::string::npos) << text;
  // One read a service control policy refused is a deny like another: closed is what the scan found of
  // a service or region whole.
  EXPECT_NE(text.find("  Refused: explicit deny in a service control policy: 1 IAM action (sagemaker) in us-east-1: "
                      "1 read failed"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Closed by a service control policy"), std::string::npos) << text;
  EXPECT_NE(text.find("  Refused by their own policies: locked-lake in us-east-1: 1 read failed"), std::string::npos)
      << text;
  const std::string every = failure_sections(failures, true);
  EXPECT_NE(every.find("2 IAM actions were refused (`drossmark permissions` prints the policy that grants them):[/warning]\n"
                      "  kafka:ListClusters, kafka:ListClustersV2\n\n"),
            std::string::npos)
      << every;
  EXPECT_NE(every.find("2 IAM actions were refused and AWS did not say why (the identity's policy may lack them, or a "
                      "service control policy or the resource's own policy may deny them; `drossmark permissions` "
                      "prints the policy the scan needs):[/warning]\n"
                      "  mq:ListBrokers\n"
                      "  s3:ListBucketVersions\n"),
            std::string::npos)
      << every;
  EXPECT_EQ(every.find("  ec2:DescribeVolumes\n"), std::string::npos) << every;
  EXPECT_NE(every.find("  AWS-EC2-001 in us-east-1: ec2:DescribeVolumes (ExpiredToken), 1 resource unjudged\n"),
            std::string::npos)
      << every;  // its own cause, not "ec2 refused"
  EXPECT_EQ(every.find("  s3:GetBucketPolicy\n"), std::string::npos) << every;  // not an action it lacks
  EXPECT_EQ(every.find("  sagemaker:ListEndpoints\n"), std::string::npos) << every;
  EXPECT_NE(every.find("sagemaker refused in us-east-1 (explicit deny in a service control policy): "
                      "sagemaker:ListEndpoints for AWS-EC2-001"),
            std::string::npos)
      << every;
  EXPECT_NE(every.find("1 resource's own policy refused the scan's read (no IAM action of the scan's identity is "
                      "missing; what they could name is unknown):[/warning]\n  locked-lake refused s3:GetBucketPolicy\n"),
            std::string::npos)
      << every;

  // Nothing unread: nothing said.
  const std::vector<Finding> clean = {findings[4]};
  EXPECT_EQ(scan_summary({.findings = &clean, .regions = {"us-east-1"}}).find("without a command"), std::string::npos);
}

}  // namespace
}  // namespace drossmark::cli::report
