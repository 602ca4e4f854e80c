// What a partial scan could not see, for people: failures of one cause folded into one line with their
// count, a region where nothing could be read named once with its reason (its runs' failures folded
// into it), imports named, and the cover's regions split into scanned and not scanned.
#include "drossmark/output/coverage.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "drossmark/util/text.hpp"

namespace drossmark::output::coverage {
namespace {
using manifest::ScanEnvelopeFields;

Json rule(const std::string& id, const std::string& region, const std::string& error,
          const std::string& account = "") {
  Json m = {{"rule_id", id}, {"region", region}, {"error", error}};
  if (!account.empty()) m["account_id"] = account;
  return m;
}

Json lookup(const std::string& id, const std::string& region, const std::string& operation, const Json& unjudged,
            const std::string& account = "111122223333") {
  return {{"rule_id", id},          {"account_id", account}, {"region", region}, {"operation", operation},
          {"error_code", "AccessDenied"}, {"unjudged", unjudged}};
}

ScanEnvelopeFields fields(std::vector<std::string> regions) {
  return {.tenant_id = "t", .provider = "aws", .regions = std::move(regions), .scan_profile = "default"};
}

TEST(ScanGapsText, FoldsFailuresOfOneCauseAndNamesTheRegionThatAnsweredNothing) {
  ScanEnvelopeFields f = fields({"us-east-1", "eu-west-1", "ap-south-1"});
  const std::string cut = "The response from \"http://x/\" was cut off: Empty reply from server";
  // Eight runs failed alike in eu-west-1, where nothing answered, with a look-up there.
  for (const char* id : {"AWS-EC2-001", "AWS-EC2-002", "AWS-EC2-003", "AWS-EC2-004", "AWS-RDS-001", "AWS-RDS-002",
                         "AWS-RDS-003", "AWS-NGW-001"})
    f.failed_rules.push_back(rule(id, "eu-west-1", cut));
  f.failed_lookups.push_back(lookup("AWS-RI-002", "eu-west-1", "ec2:DescribeReservedInstances", nullptr));
  f.add_unscanned_region("eu-west-1", "", "no answer from its endpoints (Empty reply from server)");
  // In us-east-1: seven runs with one error, one with another; two tag reads denied alike.
  for (const char* id : {"AWS-S3-001", "AWS-S3-002", "AWS-S3-003", "AWS-S3-004", "AWS-S3-005", "AWS-CWL-001",
                         "AWS-CWL-002"})
    f.failed_rules.push_back(rule(id, "us-east-1", "throttled"));
  f.failed_rules.push_back(rule("AWS-ELB-001", "us-east-1", "boom"));
  f.failed_lookups.push_back(lookup("AWS-RDS-002", "us-east-1", "rds:ListTagsForResource", 2));
  f.failed_lookups.push_back(lookup("AWS-RDS-003", "us-east-1", "rds:ListTagsForResource", 3));
  f.add_failed_import("compute-optimizer", "us-east-1", "AccessDeniedException");

  const ScanGaps gaps = scan_gaps(f);
  EXPECT_EQ(gaps.failed_rule_runs, 8u);  // eu-west-1's eight are the region's failure
  EXPECT_EQ(gaps.failed_lookups, 1u);    // one tag read two rules asked for is one read
  EXPECT_EQ(gaps.counts_text(),
            "1 region was not scanned (eu-west-1), 8 rule runs and 1 look-up failed, and 1 import failed "
            "(compute-optimizer)");

  EXPECT_EQ(
      gap_lines(f),
      (std::vector<std::string>{
          "Region not scanned: eu-west-1: no answer from its endpoints (Empty reply from server) (8 rule "
          "runs and 1 look-up failed there)",
          "Rule runs failed: AWS-S3-001, AWS-S3-002, AWS-S3-003, AWS-S3-004, AWS-S3-005 and 2 more in "
          "us-east-1: throttled (7 rule runs)",
          "Rule run failed: AWS-ELB-001 in us-east-1: boom",
          "Look-ups failed: rds refused in us-east-1 (an SCP or a policy denies it): rds:ListTagsForResource "
          "for AWS-RDS-002, AWS-RDS-003, 5 resources unjudged (2 look-ups)",
          "Import failed: compute-optimizer in us-east-1: AccessDeniedException",
      }));

  const RegionLists lists = region_lists(f);
  EXPECT_EQ(lists.scanned, (std::vector<std::string>{"us-east-1", "ap-south-1"}));
  EXPECT_EQ(lists.not_scanned,
            std::vector<std::string>{"eu-west-1 (no answer from its endpoints (Empty reply from server))"});
}

// A service the identity is refused (an organization policy that denies it) fails every read of it in
// every region and for every rule that asks: one line for the service, its operations on it. Other
// causes keep their own lines, and a read a resource's own policy refused names the resource.
TEST(ScanGapsText, ARefusedServiceIsToldOnce) {
  ScanEnvelopeFields f = fields({"us-east-1", "eu-west-1"});
  for (const char* region : {"us-east-1", "eu-west-1"})
    for (const char* id : {"AWS-EC2-001", "AWS-SG-001", "AWS-ELB-001"})
      for (const char* op : {"kafka:ListClusters", "kafka:ListClustersV2", "kafka:ListReplicators"})
        f.failed_lookups.push_back(lookup(id, region, op, nullptr));
  // One operation of another service refused in one region.
  f.failed_lookups.push_back(lookup("AWS-EC2-001", "us-east-1", "mq:ListBrokers", nullptr));
  // A service a service control policy denies, as AWS said it, in three regions.
  for (const char* region : {"us-east-1", "eu-west-1", "eu-west-3"}) {
    Json denied = lookup("AWS-SM-002", region, "sagemaker:ListEndpoints", nullptr);
    denied["denied_by"] = "explicit deny in a service control policy";
    f.failed_lookups.push_back(denied);
  }
  // The same service throttled is another cause.
  Json throttled = lookup("AWS-SG-001", "eu-west-1", "kafka:ListClusters", nullptr);
  throttled["error_code"] = "ThrottlingException";
  f.failed_lookups.push_back(throttled);
  // A metric read names its metric: it stays apart.
  f.failed_lookups.push_back(lookup("AWS-EC2-001", "us-east-1", "cloudwatch:GetMetricStatistics AWS/EC2/CPUUtilization", 2));
  // One bucket's own policy keeps the scanner out.
  Json locked = lookup("AWS-S3-001", "us-east-1", "s3:GetBucketPolicy locked-lake", 1);
  locked["error_code"] = "RefusedByResource";
  f.failed_lookups.push_back(locked);

  EXPECT_EQ(gap_lines(f),
            (std::vector<std::string>{
                "Look-ups failed: kafka refused in 2 regions (an SCP or a policy denies it): kafka:ListClusters, "
                "kafka:ListClustersV2, kafka:ListReplicators for AWS-EC2-001, AWS-SG-001, AWS-ELB-001; us-east-1, "
                "eu-west-1 (18 look-ups)",
                "Look-up failed: mq refused in us-east-1 (an SCP or a policy denies it): mq:ListBrokers for "
                "AWS-EC2-001",
                "Look-ups failed: sagemaker refused in 3 regions (explicit deny in a service control policy): "
                "sagemaker:ListEndpoints for AWS-SM-002; us-east-1, eu-west-1, eu-west-3 (3 look-ups)",
                "Look-up failed: AWS-SG-001 in eu-west-1: kafka:ListClusters (ThrottlingException)",
                "Look-up failed: AWS-EC2-001 in us-east-1: cloudwatch:GetMetricStatistics AWS/EC2/CPUUtilization "
                "(AccessDenied), 2 resources unjudged",
                "Look-up failed: AWS-S3-001 in us-east-1: s3:GetBucketPolicy locked-lake (refused by that resource's "
                "own policy), 1 resource unjudged",
            }));
  EXPECT_EQ(scan_gaps(f).failed_lookups, 13u);  // each read once, however many rule runs asked it
}

// Failures in a region told as that region's: the reads other regions' rules made in a region that did
// not answer are that region's failure, folded into its line and counted once per read however many
// rule runs met them; a healthy region's rules are not said to have failed.
TEST(ScanGapsText, FailuresInOneRegionAreToldAsThatRegions) {
  ScanEnvelopeFields f = fields({"eu-west-3", "us-east-1", "ap-southeast-1"});
  f.add_unscanned_region("ap-southeast-1", "", "no answer from its endpoints (Connection timed out)");
  // The rule runs of each region (eu-west-3, us-east-1, ap-southeast-1) met the same reads, made in
  // ap-southeast-1 for what is used across regions.
  for (int region_runs = 0; region_runs < 3; ++region_runs)
    for (const char* id : {"AWS-ELB-001", "AWS-EC2-001", "AWS-LAMBDA-001"})
      for (const char* op : {"apigateway:GetRestApis", "lambda:ListFunctions", "events:ListRules"}) {
        Json l = lookup(id, "ap-southeast-1", op, nullptr);
        l["error_code"] = "TransportError";
        f.failed_lookups.push_back(l);
      }
  // Reads made elsewhere failed for another cause, in two operations: one line.
  for (const char* op : {"ecs:ListClusters", "ecs:ListServices"}) {
    Json l = lookup("AWS-SG-001", "us-east-1", op, nullptr);
    l["error_code"] = "ThrottlingException";
    f.failed_lookups.push_back(l);
  }
  EXPECT_EQ(gap_lines(f),
            (std::vector<std::string>{
                "Region not scanned: ap-southeast-1: no answer from its endpoints (Connection timed out) (3 look-ups "
                "failed there)",
                "Look-ups failed: AWS-SG-001 in us-east-1: ecs:ListClusters, ecs:ListServices (ThrottlingException) "
                "(2 look-ups)",
            }));
  for (const auto& line : gap_lines(f)) EXPECT_EQ(line.find("eu-west-3"), std::string::npos) << line;
  EXPECT_EQ(scan_gaps(f).failed_lookups, 2u);
}

TEST(ScanGapsText, SaysOnlyWhatFailed) {
  struct Case {
    const char* name;
    std::function<void(ScanEnvelopeFields&)> fill;
    std::string counts;
  };
  const std::vector<Case> cases = {
      {"complete", [](ScanEnvelopeFields&) {}, ""},
      {"look-ups only",
       [](ScanEnvelopeFields& f) {
         f.failed_lookups.push_back(lookup("AWS-RI-002", "us-east-1", "ec2:X", 1));
       },
       "1 look-up failed"},
      {"rule runs only",
       [](ScanEnvelopeFields& f) { f.failed_rules.push_back(rule("AWS-NGW-001", "us-east-1", "e")); },
       "1 rule run failed"},
      {"imports only",
       [](ScanEnvelopeFields& f) {
         f.add_failed_import("cur", "us-east-1", "e");
         f.add_failed_import("cost-optimization-hub", "", "e");
       },
       "2 imports failed (cur, cost-optimization-hub)"},
      {"two regions and an account",
       [](ScanEnvelopeFields& f) {
         f.add_unscanned_region("us-east-1", "", "r");
         f.add_unscanned_region("eu-west-1", "", "r");
         f.add_failed_account("222233334444", "Dev", "denied");
       },
       "2 regions were not scanned (us-east-1, eu-west-1), and 1 account could not be scanned"},
      {"what the organization closed alone",
       [](ScanEnvelopeFields& f) {
         f.add_closed_by_organization("111122223333", "ap-south-1", "", "explicit deny in a service control policy");
         f.add_failed_lookup({"AWS-S3-001", "111122223333", "ap-south-1", "lambda:ListFunctions",
                              "ClosedByOrganization", std::nullopt, "explicit deny in a service control policy"});
       },
       ""},
      {"regions of many accounts, named as far as the partial line holds them",
       [](ScanEnvelopeFields& f) {
         f.org_management_account_id = "111122223333";
         for (int a = 0; a < 14; ++a)
           f.add_unscanned_region("ap-south-1", std::to_string(222233334440LL + a), "r");
       },
       "14 regions were not scanned (ap-south-1 of account 222233334440, ap-south-1 of account 222233334441 "
       "and 12 more)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScanEnvelopeFields f = fields({"us-east-1", "eu-west-1"});
    c.fill(f);
    EXPECT_EQ(scan_gaps(f).counts_text(), c.counts);
    EXPECT_EQ(scan_gaps(f).partial(), !c.counts.empty());
    EXPECT_EQ(f.is_partial(), !c.counts.empty());
  }
}

// A hundred and twenty services the identity was not granted, each asked by five rules in three regions,
// are one line: each read counted once, what it cost, the services named as far as the line holds.
// Reads that failed otherwise, a whole region that did not answer and a refused account are a line each.
TEST(CauseLines, OneShortLinePerCause) {
  ScanEnvelopeFields f = fields({"us-east-1", "eu-west-1", "ap-south-1", "sa-east-1"});
  for (int s = 0; s < 120; ++s)
    for (const char* region : {"us-east-1", "eu-west-1", "ap-south-1"})
      for (int r = 0; r < 5; ++r)
        f.add_failed_lookup({"AWS-TEST-00" + std::to_string(r), "111122223333", region,
                             "service" + std::to_string(s) + ":ListThings", "AccessDeniedException", 3,
                             "no identity-based policy allows it"});
  f.add_failed_lookup(
      {"AWS-TEST-001", "111122223333", "us-east-1", "ec2:DescribeTags", "ThrottlingException", 2});
  f.add_failed_lookup(
      {"AWS-TEST-002", "111122223333", "us-east-1", "ec2:DescribeTags", "ThrottlingException", 2});
  f.add_unscanned_region("sa-east-1", "", "no answer from its endpoints (Empty reply from server)");
  f.failed_rules.push_back(rule("AWS-TEST-001", "sa-east-1", "timed out"));
  f.add_failed_account("222233334444", "Dev", "AccessDenied when assuming the role");
  // A finding left without a command because one of those services was not read.
  core::schemas::Finding withheld{.region = "eu-west-1", .resource_id = "vol-1", .rule_id = "AWS-TEST-999"};
  withheld.account_id = "111122223333";
  withheld.finding_id = "f-1";
  withheld.evidence = {
      {"dependency_checks_unread",
       Json::array({"service7:ListThings (AccessDeniedException: no identity-based policy allows it)"})}};
  f.findings.push_back(withheld);

  const auto lines = cause_lines(f);
  ASSERT_EQ(lines.size(), 4u) << joined_text(lines, "\n");
  for (const auto& l : lines) EXPECT_LE(l.size(), 160u) << l;
  // No service names fit beside what the line must say: the count stands for them.
  EXPECT_EQ(lines[0],
            "Not granted: 120 IAM actions in 3 regions: 360 reads failed, 1 finding without a command, 5400 "
            "resources unjudged. Grant them: drossmark permissions");
  EXPECT_EQ(
      lines[1],
      "Region not read: sa-east-1 (no answer from its endpoints (Empty reply from server)): 1 rule run "
      "lost. Check the network, then scan again");
  EXPECT_EQ(
      lines[2],
      "Reads failed (ThrottlingException): ec2 in us-east-1 of account 111122223333: 1 read failed, 4 "
      "resources unjudged. AWS slowed the reads: scan again later");
  EXPECT_EQ(lines[3],
            "Accounts not scanned: 222233334444 (AccessDenied when assuming the role). Check the scan's role "
            "in them");
  EXPECT_EQ(scan_gaps(f).failed_lookups, 361u);
}

// What the organization closed whole is told as closed; one read a service control policy refused among
// answered ones is a deny like another (its reason told, no grant offered); a region where every call was
// refused so is the region's closure, and a text merely mentioning those words is neither. Rule runs the
// time limit or the memory budget stopped say what ends that, never "Scan again".
TEST(CauseLines, TheOrganizationsClosuresApartFromItsDeniesAndBoundsApartFromFaults) {
  ScanEnvelopeFields f = fields({"us-east-1", "eu-west-1", "ap-south-1", "sa-east-1"});
  const std::string scp = "explicit deny in a service control policy";
  f.add_failed_lookup({"AWS-TEST-001", "111122223333", "eu-west-1", "lambda:ListFunctions", "AccessDeniedException",
                       2, scp});
  f.add_failed_lookup({"AWS-TEST-001", "111122223333", "us-east-1", "kafka:ListClustersV2", "ClosedByOrganization",
                       std::nullopt, "no service control policy allows it"});
  f.add_unscanned_region("ap-south-1", "", "every call was refused (AccessDenied: " + scp + ")");
  f.add_unscanned_region("sa-east-1", "", "no answer from its endpoints (a service control policy?)");
  f.failed_rules.push_back(rule("AWS-TEST-002", "us-east-1",
                                "The ec2 DescribeVolumes request in us-east-1 was not made: the scan's time limit "
                                "was reached"));
  f.failed_rules.push_back(rule("AWS-TEST-003", "us-east-1",
                                "listing too large for the memory budget: 9 pages read (logs DescribeLogGroups in "
                                "us-east-1 would keep more than the 256 MiB one listing may hold)"));
  f.failed_rules.push_back(rule("AWS-TEST-004", "us-east-1", "bad data"));
  // A run a service control policy refused where its service answered other reads: the organization's
  // refusal, never a failure to scan again.
  f.failed_rules.push_back(rule("AWS-TEST-005", "eu-west-1",
                                "An error occurred (AccessDeniedException) when calling the ListEndpoints operation: "
                                "User: arn:aws:sts::111122223333:assumed-role/Scan/s is not authorized to perform: "
                                "sagemaker:ListEndpoints with an " + scp));
  // Findings that keep their command though a closed source could name their resource: counted on the
  // closure that left each unchecked (one on both), never as findings without a command.
  auto unchecked = [&](const std::string& id, const std::string& closed) {
    core::schemas::Finding u{.region = "us-east-1", .resource_id = id, .rule_id = "AWS-TEST-998"};
    u.account_id = "111122223333";
    u.finding_id = id;
    u.evidence = {{"dependency_checks_unread", Json::array()}, {"dependency_checks_closed", closed}};
    f.findings.push_back(u);
  };
  unchecked("f-1", "closed by a service control policy: not read: kafka in us-east-1");
  unchecked("f-2", "closed by a service control policy: not read: ap-south-1 (every service); kafka in us-east-1");
  unchecked("f-3", "closed by a service control policy: not read: ap-south-1 (every service)");

  const auto lines = cause_lines(f);
  const std::vector<std::string> expected = {
      "Region closed by a service control policy: ap-south-1: 2 findings not checked there. Ask the "
      "organization's administrators, or leave it out (--regions)",
      "Closed by a service control policy: kafka in us-east-1: 1 read failed, 2 findings not checked there. Ask "
      "the organization's administrators (no grant opens it)",
      "Refused: explicit deny in a service control policy: 1 IAM action (lambda) in eu-west-1: 1 read failed, "
      "2 resources unjudged. Lift the deny: no grant ends it",
      "Region not read: sa-east-1 (no answer from its endpoints (a service control policy?)). Check the "
      "network, then scan again",
      "Rule runs failed: AWS-TEST-004 (bad data) in us-east-1: 1 rule run lost. Scan again",
      "Rule runs failed: AWS-TEST-002 (The ec2 DescribeVolumes request in us-east-...) in us-east-1: 1 rule "
      "run lost. The time limit stopped them: raise --time-limit",
      "Rule runs failed: AWS-TEST-003 (listing too large for the memory budget: 9 pa...) in us-east-1: 1 "
      "rule run lost. Leave out the rules that read it (--rules)",
      "Rule runs refused by a service control policy: AWS-TEST-005 (sagemaker:ListEndpoints) in eu-west-1: 1 "
      "rule run lost. Lift the deny: no grant ends it",
  };
  EXPECT_EQ(lines, expected) << joined_text(lines, "\n");
}

// What the organization closed whole is told once, apart from the failures: a region the user did not
// name (every read there refused, the findings its sources could name counted on its line), and a
// service closed in a region whether or not a look-up met it (a rule run refused with it is no failure).
// The cover lists such a region as closed, never as scanned.
TEST(CauseLines, ClosuresTheUserDidNotAskForAreToldOnceApart) {
  ScanEnvelopeFields f = fields({"us-east-1", "eu-west-1"});
  const std::string scp = "explicit deny in a service control policy";
  f.add_closed_by_organization("111122223333", "ap-south-1", "", scp);
  f.add_closed_by_organization("111122223333", "eu-west-1", "", scp);
  f.add_closed_by_organization("111122223333", "us-east-1", "sagemaker", scp);
  for (const char* operation : {"lambda:ListFunctions", "logs:DescribeLogGroups", "athena:ListWorkGroups"})
    for (const char* region : {"ap-south-1", "eu-west-1"})
      f.add_failed_lookup({"AWS-TEST-001", "111122223333", region, operation, "ClosedByOrganization", 1, scp});
  core::schemas::Finding u{.region = "us-east-1", .resource_id = "bucket-1", .rule_id = "AWS-TEST-998"};
  u.account_id = "111122223333";
  u.finding_id = "f-1";
  u.evidence = {{"dependency_checks_unread", Json::array()},
                {"dependency_checks_closed", "closed by a service control policy: not read: eu-west-1 (every service)"}};
  f.findings.push_back(u);

  EXPECT_FALSE(scan_gaps(f).partial());
  EXPECT_EQ(cause_lines(f), (std::vector<std::string>{
                                "Region closed by a service control policy: 2 regions: 6 reads failed, 1 finding not "
                                "checked there. No grant opens it; the scan is complete without it",
                                "Closed by a service control policy: sagemaker in us-east-1. Ask the organization's "
                                "administrators (no grant opens it)",
                            }));
  const RegionLists lists = region_lists(f);
  EXPECT_EQ(lists.scanned, std::vector<std::string>{"us-east-1"});
  EXPECT_TRUE(lists.not_scanned.empty());
  EXPECT_EQ(lists.closed, (std::vector<std::string>{"ap-south-1", "eu-west-1"}));
}

// A region the user asked for that the organization closed whole is named on its line whatever it cost:
// the counts of failed reads and then of lost runs give way before its lone name becomes "1 region".
TEST(CauseLines, AnAskedClosedRegionsLineNamesItWhateverItCost) {
  ScanEnvelopeFields f = fields({"us-east-1", "eu-west-1"});
  const std::string scp = "explicit deny in a service control policy";
  f.add_unscanned_region("eu-west-1", "", "every call was refused (AccessDenied: " + scp + ")");
  for (int r = 0; r < 37; ++r)
    f.failed_rules.push_back(rule("AWS-TEST-" + std::to_string(100 + r), "eu-west-1", "AccessDenied: " + scp));
  for (int s = 0; s < 412; ++s)
    f.add_failed_lookup({"AWS-TEST-001", "111122223333", "eu-west-1", "service" + std::to_string(s) + ":ListThings",
                         "ClosedByOrganization", 3, scp});
  for (int i = 0; i < 12; ++i) {
    core::schemas::Finding u{.region = "us-east-1", .resource_id = "bucket-" + std::to_string(i),
                             .rule_id = "AWS-TEST-998"};
    u.account_id = "111122223333";
    u.finding_id = "f-" + std::to_string(i);
    u.evidence = {{"dependency_checks_unread", Json::array()},
                  {"dependency_checks_closed", "closed by a service control policy: not read: eu-west-1 (every service)"}};
    f.findings.push_back(u);
  }

  EXPECT_TRUE(scan_gaps(f).partial());
  const auto lines = cause_lines(f);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(),
            "Region closed by a service control policy: eu-west-1: 12 findings not checked there. Ask the "
            "organization's administrators, or leave it out (--regions)");
  for (const auto& l : lines) EXPECT_LE(l.size(), 158u) << l;
}

// In an organization scan a region unread in one account is still scanned in the others: it stays on
// the scanned list, and the failures name their account; only that account's failures fold into it.
TEST(ScanGapsText, OrganizationScansNameTheAccountOfEachRegion) {
  ScanEnvelopeFields f = fields({"us-east-1"});
  f.org_management_account_id = "111122223333";
  f.add_unscanned_region("us-east-1", "444455556666", "every call was refused (AccessDenied)");
  f.failed_rules.push_back(rule("AWS-EC2-001", "us-east-1", "denied", "444455556666"));
  f.failed_rules.push_back(rule("AWS-EC2-001", "us-east-1", "denied", "777788889999"));
  EXPECT_EQ(gap_lines(f), (std::vector<std::string>{
                              "Region not scanned: us-east-1 of account 444455556666: every call was refused "
                              "(AccessDenied) (1 rule run failed there)",
                              "Rule run failed: AWS-EC2-001 in us-east-1 of account 777788889999: denied",
                          }));
  const RegionLists lists = region_lists(f);
  EXPECT_EQ(lists.scanned, std::vector<std::string>{"us-east-1"});
  EXPECT_EQ(lists.not_scanned,
            std::vector<std::string>{"us-east-1 of account 444455556666 (every call was refused (AccessDenied))"});
}

}  // namespace
}  // namespace drossmark::output::coverage

namespace drossmark::output::coverage {
namespace {
// A listing stopped for never ending meets the same listing when scanned again: its line says to report
// it, never to scan again. A look-up the organization closed makes no rule's run partial: a complete
// scan's rule table says "Partial" of none.
TEST(CauseLines, AListingThatNeverEndsIsReportedAndClosuresMakeNoRulePartial) {
  ScanEnvelopeFields f = fields({"us-east-1"});
  f.add_failed_lookup({"AWS-TEST-001", "111122223333", "us-east-1", "ec2:DescribeSnapshots", "PaginationError", 3});
  const auto lines = cause_lines(f);
  ASSERT_EQ(lines.size(), 1u) << joined_text(lines, "\n");
  EXPECT_NE(lines[0].find("Report it"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("scan again"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("Scan again"), std::string::npos) << lines[0];

  ScanEnvelopeFields closed = fields({"us-east-1"});
  closed.rules_run = std::vector<std::string>{"AWS-S3-001"};
  const std::string scp = "no service control policy allows it";
  closed.add_closed_by_organization("111122223333", "us-east-1", "kafka", scp);
  closed.add_failed_lookup(
      {"AWS-S3-001", "111122223333", "us-east-1", "kafka:ListClustersV2", "ClosedByOrganization", std::nullopt, scp});
  auto status_of = [](const ScanEnvelopeFields& fields) {
    const manifest::ScanEnvelope env(fields);
    for (const auto& row : get_rule_coverage_data(env))
      if (row.at("rule_id") == "AWS-S3-001") return row.at("status").get<std::string>() + " " + row.at("note").get<std::string>();
    return std::string("no row");
  };
  ASSERT_FALSE(manifest::ScanEnvelope(closed).is_partial());
  EXPECT_EQ(status_of(closed), "ran ");
  closed.add_failed_lookup({"AWS-S3-001", "111122223333", "us-east-1", "s3:GetBucketPolicy", "AccessDenied", 1});
  EXPECT_EQ(status_of(closed), "partial 1 look-up failed.");
}
}  // namespace
}  // namespace drossmark::output::coverage
