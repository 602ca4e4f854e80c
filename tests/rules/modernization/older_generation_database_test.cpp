/*
 * Checks the rule that reports RDS instances on older-generation classes, from the listing through
 * tags and prices to the proposed change. Scan tests build an account with account_with, which
 * scripts the listing and the tag look-ups, and pass it with the small table of prices() to the
 * rule, usually through run, which pins the scan time. Remediation tests skip the scan: they fill
 * in a Finding by hand, compare the generated texts word for word and execute the script against a
 * stub aws. The instance id matters in the scan tests, because an id containing "untagged" gets an
 * empty tag list, while another id without scripted tags makes the look-up fail.
 */
#include "drossmark/rules/modernization/older_generation_database.hpp"

#include <gtest/gtest.h>

#include "drossmark/references/reference_map.hpp"

#include "drossmark/core/rehearsal.hpp"
#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/kit/tag_recheck.hpp"
#include "drossmark/util/log.hpp"
#include "support/script_runs.hpp"
#include "rules/rule_test_support.hpp"
#include "rules/dependents_support.hpp"
#include "support/bash_check.hpp"

namespace drossmark::rules::modernization::older_generation_database {
namespace {
using core::schemas::Confidence;
using drossmark::testing::fake_account;
using drossmark::testing::FakeAws;
using drossmark::testing::scan_time;
using kit::OwnershipSignal;

// Builds one item of a DescribeDBInstances answer. A null klass leaves DBInstanceClass out
// altogether, while a value of the wrong kind, such as 42, is put in as it is, so an absent and a
// malformed class can both be tested. extra is merged last and would win over a key set here.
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
  drossmark::testing::script_no_database_users(*aws);
  aws->pages("rds", "DescribeDBInstances", pages);
  // The map is captured by value because the handler runs during the scan, after this function has
  // returned and its parameters may be gone.
  aws->handle("rds", "ListTagsForResource", [tags_by_arn](const Json& params, const std::string&) -> Json {
    const std::string arn = params.at("ResourceName");
    if (tags_by_arn.is_object() && tags_by_arn.contains(arn)) return {{"TagList", tags_by_arn[arn]}};
    // Reached only when the map holds nothing for the ARN. An id such as "untagged-1" becomes part
    // of the ARN and is matched here, which gives a readable but empty tag list; that is a
    // different case from the refusal below.
    if (arn.find("untagged") != std::string::npos) return {{"TagList", Json::array()}};
    throw aws::ServiceError("AccessDenied", "no", 403, "ListTagsForResource");
  });
  return aws;
}

// RDS for MySQL Single-AZ list prices of the reference (USD per hour) in us-east-1, and the traps of
// two regions: in eu-central-1 db.t3 costs more than db.t2, and af-south-1 sells no db.m6i.
std::shared_ptr<const pricing::snapshot::SnapshotLoader> prices() {
  // Each pair is chosen for one outcome: db.m4.xlarge at 0.35 has a cheaper successor at 0.342,
  // db.t2.micro and db.t3.micro cost the same, and db.m4.10xlarge has a price but no db.m6i class
  // of its size. The db.r3 and db.m3 classes are left out on purpose of the table, while
  // db.r6i.8xlarge and db.m6i.large are in it, so that the cases for them meet a successor with a
  // price and a current class without one.
  const Json us = {{"db.m4.xlarge", 0.35},  {"db.m6i.xlarge", 0.342}, {"db.t2.micro", 0.017},
                   {"db.t3.micro", 0.017},  {"db.r4.large", 0.24},    {"db.r6i.large", 0.24},
                   {"db.m4.10xlarge", 3.5}, {"db.m4.large", 0.175},   {"db.m6i.large", 0.171},
                   {"db.r4.2xlarge", 0.96}, {"db.r6i.2xlarge", 0.96}, {"db.t2.small", 0.034},
                   {"db.t3.small", 0.034},  {"db.r6i.8xlarge", 3.84}};
  Json table = Json::object();
  // The table is nested as class, then region, then price; indexing a key that does not exist yet
  // creates it, so the regional entries below can be added the same way.
  for (const auto& [cls, price] : us.items()) table[cls]["us-east-1"] = price;
  table["db.t2.large"]["eu-central-1"] = 0.157;
  table["db.t3.large"]["eu-central-1"] = 0.16;
  // With the current class priced in the region and db.m6i.large not, the rule has to conclude
  // that the region does not sell the successor. Adding a db.m6i.large price for af-south-1 would
  // turn that advice case into a proposal or into no finding.
  table["db.m4.large"]["af-south-1"] = 0.228;
  return drossmark::testing::snapshot_of({{"rds_instance", table}});
}

// Runs the rule on the scripted account with the prices above. options is taken by value and its
// scan_time is always overwritten, so a caller can set the other options but not the time.
std::vector<Finding> run(const std::shared_ptr<FakeAws>& aws, ScanOptions options = {},
                         const std::string& region = "us-east-1") {
  options.scan_time = scan_time();
  return OlderGenRDSInstance(prices()).scan(*aws->session(), region, "tenant-1", std::move(options));
}

// Runs one complete scan per class, each on an account holding a single instance, and checks
// whether it is reported and, if so, which class is recommended and how the price comparison is
// described.
TEST(OlderGenRDSInstance, ClassesGapsSizesAndPrices) {
  struct Case {
    // Json rather than a string, so that a case can pass null and have db() omit the class.
    Json klass;
    // When false, the fields after it are not compared, because the loop moves on once it has
    // checked that there is no finding and no tag call.
    bool reported;
    Json recommended = nullptr;  // null when reported: an advisory without a recommended class
    int gap = 0;
    std::string region = "us-east-1";
    std::string advisory = "";  // the start of "advisory_reason"
    std::string price_source = "";
  };
  const Case cases[] = {
      {"db.m4.xlarge", true, "db.m6i.xlarge", 2},
      {"db.t2.micro", true, "db.t3.micro", 1},  // the same price: still proposed
      {"db.r4.large", true, "db.r6i.large", 2},
      // Retired classes AWS no longer prices: proposed, the comparison marked as not made.
      {"db.r3.8xlarge", true, "db.r6i.8xlarge", 3, "us-east-1", "", "unpriced"},
      {"db.m3.large", true, "db.m6i.large", 3, "us-east-1", "", "unpriced"},
      // Sizes the successor lacks: reported, as advice without a class to move to.
      {"db.m3.medium", true, nullptr, 3, "us-east-1", "db.m6i offers no medium size"},
      {"db.m4.10xlarge", true, nullptr, 2, "us-east-1", "db.m6i offers no 10xlarge size"},
      {"db.r4.xlarge.x", true, nullptr, 2, "us-east-1", "db.r6i offers no xlarge.x size"},
      // A successor that costs more in the region is never proposed; one the region lacks is advice.
      {"db.t2.large", false, nullptr, 0, "eu-central-1"},
      {"db.m4.large", true, nullptr, 2, "af-south-1", "db.m6i.large is not sold in af-south-1"},
      // Current or malformed classes.
      {"db.m5.large", false},
      {"db.t3.small", false},
      {"db.m4", false},
      {"", false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.klass.dump() + " in " + c.region);
    // The id has to contain "untagged": with a refused tag look-up the rule reports nothing, and
    // the reported cases would fail for a reason that has nothing to do with the class.
    auto aws = account_with({{{"DBInstances", {db("untagged-1", c.klass)}}}});
    auto findings = run(aws, {}, c.region);
    ASSERT_EQ(findings.size(), c.reported ? 1u : 0u);
    // Tags are read only for the instances the rule would report.
    EXPECT_EQ(aws->calls("rds", "ListTagsForResource").size(), c.reported ? 1u : 0u);
    if (!c.reported) continue;
    const Json& ev = findings[0].evidence;
    EXPECT_EQ(ev["recommended_instance_class"], c.recommended);
    EXPECT_EQ(ev["generation_gap"], c.gap);
    // rfind with position 0 is a prefix test. It also holds for an empty prefix, so the next check
    // is the one that proves a case without an expected advisory has no "advisory_reason" at all.
    EXPECT_EQ(json_string(ev, "advisory_reason").value_or("").rfind(c.advisory, 0), 0u);
    EXPECT_EQ(ev.contains("advisory_reason"), !c.advisory.empty());
    EXPECT_EQ(json_string(ev, "price_source").value_or(""), c.price_source);
    // No amount is stated even when both classes have a price, as for db.m4.xlarge at 0.35 against
    // 0.342: the prices decide whether a move is proposed, but the finding claims no saving from
    // them.
    EXPECT_FALSE(findings[0].estimated_monthly_waste_usd);
  }
  // The family is the first two parts of the class, so what remains as the size is "xlarge.x", the
  // text the advisory of that case quotes.
  EXPECT_EQ(get_rds_family("db.r4.xlarge.x"), "db.r4");
  // The gap is the difference of the generation numbers, 6 - 4 = 2 here. A family without a
  // number, such as db.x, cannot be subtracted and counts as 1.
  EXPECT_EQ(kit::generation_gap("db.m4", "db.m6i"), 2);
  EXPECT_EQ(kit::generation_gap("db.x", "db.m6i"), 1);
  // A malformed item is skipped (a failed look-up names it) while its neighbours are judged.
  EXPECT_TRUE((run(account_with({{{"DBInstances", {db("untagged-1", 42)}}}}))).empty());
}

// Follows one db.m4.large through different tag answers. Its generation gap is 2 throughout, so
// differences in confidence between the reported cases come from the owner tag alone: HIGH without
// one, MEDIUM with one.
TEST(OlderGenRDSInstance, TagsOwnershipAndExemption) {
  const exemptions::label_waiver::ExemptionChecker checker;
  // Must be the same ARN that db("orders", ...) builds, since the fake account finds the tags by
  // it. If the two drift apart, the look-up of each case is refused.
  const std::string arn = "arn:aws:rds:us-east-1:111122223333:db:orders";
  struct Case {
    std::string name;
    // An empty array and null are different cases: the first is an instance known to have no tags,
    // the second one whose tags could not be read.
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
      // Unreadable tags leave the exemption unknown: not reported, with or without a checker.
      {"failed tag look-up", nullptr, true, false},
      {"failed tag look-up without a checker", nullptr, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json tags = Json::object();
    // Leaving the ARN out of the map is what makes the look-up fail, because "orders" does not
    // contain "untagged" either.
    if (!c.tags.is_null()) tags[arn] = c.tags;
    auto aws = account_with({{{"DBInstances", {db("orders", "db.m4.large")}}}}, tags);
    // The options hold only a pointer to the checker, which therefore has to outlive the scan.
    // With a null pointer the exemption tag is not acted on, and the instance is reported.
    ScanOptions options{.scan_time = scan_time(), .exemption_checker = c.with_checker ? &checker : nullptr};
    // This local run hides the helper function of the same name. It carries the failed look-ups
    // beside the findings, which is needed here because an exempt instance and an unreadable one
    // both give no finding.
    const auto run = drossmark::testing::scan_recording_lookups(OlderGenRDSInstance(prices()),
                                                                *aws->session(), "us-east-1", options);
    ASSERT_EQ(run.findings.size(), c.reported ? 1u : 0u);
    if (c.tags.is_null()) {
      ASSERT_EQ(run.lookups.size(), 1u);
      EXPECT_EQ(run.lookups[0].operation, "rds:ListTagsForResource");
      EXPECT_EQ(run.lookups[0].error_code, "AccessDenied");
      // The one instance that was listed but could not be judged is counted, so the scan does not
      // pass it over in silence.
      EXPECT_EQ(run.lookups[0].unjudged, 1);
      EXPECT_EQ(run.lookups[0].account_id, drossmark::testing::TEST_ACCOUNT);
    } else {
      // An exempt instance is left out without a recorded failure; only an unreadable one leaves a
      // trace.
      EXPECT_TRUE(run.lookups.empty());
    }
    if (!c.reported) continue;
    EXPECT_EQ(run.findings[0].ownership_signal, c.owner);
    EXPECT_EQ(run.findings[0].confidence, c.confidence);
  }
}

// Scans a listing of three pages whose middle page has no DBInstances key. The scan has to carry
// on past it to reach untagged-c on the last page, and the findings keep the order of the listing.
TEST(OlderGenRDSInstance, ScanListsEveryPageAndTakesTheAccountFromSts) {
  auto aws =
      account_with({{{"DBInstances", {db("untagged-a", "db.t2.small"), db("untagged-b", "db.m5.large")}}},
                    Json::object(),
                    {{"DBInstances",
                      {db("untagged-c", "db.r4.2xlarge",
                          {{"Engine", "postgres"}, {"EngineVersion", "13.4"}, {"MultiAZ", true}})}}}});
  // Both options are set to values that must not show up in the result: the finding carries the
  // account id the fake session answers with, and its evidence has a lookback of 0 instead of 7.
  auto findings = run(aws, ScanOptions{.account_id = "999999999999", .lookback_days = 7});
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].resource_id, "untagged-a");
  EXPECT_EQ(findings[1].resource_id, "untagged-c");
  EXPECT_EQ(aws->calls("rds", "ListTagsForResource").size(), 2u);  // current classes cost no tag call
  const Finding& f = findings[1];
  EXPECT_EQ(f.account_id, drossmark::testing::TEST_ACCOUNT);
  EXPECT_EQ(f.resource_type, "rds:instance");
  EXPECT_EQ(f.impact_reach, kit::BlastRadiusLevel::HIGH);
  EXPECT_EQ(f.scanned_at, scan_time().isoformat());
  EXPECT_FALSE(f.estimated_monthly_waste_usd);
  // The scan leaves the remediation empty; the tests further down call generate_remediation on a
  // finding as a separate step.
  EXPECT_FALSE(f.remediation);
  // The whole object is compared, so a key that is added, renamed or dropped fails the test. The
  // database is a Multi-AZ PostgreSQL one, yet the prices are those of MySQL Single-AZ; that is
  // why the basis is spelled out in the evidence and the estimate is marked as rough.
  EXPECT_EQ(drossmark::testing::without_dependency_checks(f.evidence),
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
                  {"cost_estimate_quality", "rough"},
                  {"current_hourly_price_usd", 0.96},
                  {"recommended_hourly_price_usd", 0.96},
                  {"hourly_price_basis", "RDS for MySQL Single-AZ list price in the region"}}));
  // The first instance was listed without an engine or a Multi-AZ setting, so these are the values
  // the rule falls back to.
  EXPECT_EQ(findings[0].evidence["engine"], "unknown");
  EXPECT_EQ(findings[0].evidence["multi_az"], false);

  // An answer without the DBInstances key counts as an empty listing and is not an error.
  EXPECT_TRUE(run(account_with({Json::object()})).empty());
  auto no_id = account_with({{{"DBInstances", {{{"DBInstanceClass", "db.m4.large"}}}}}});
  // A malformed item is skipped (a failed look-up names it) while its neighbours are judged.
  EXPECT_TRUE((run(no_id)).empty());
  auto failing = fake_account();
  drossmark::testing::script_no_database_users(*failing);
  failing->fail("rds", "DescribeDBInstances", "AccessDenied");
  // A refused listing has to surface as an error. If it came back as an empty result, an account
  // that cannot be read would look like one without old databases.
  EXPECT_THROW(run(failing), aws::ServiceError);
}

// The declaration and the dry-run plan say what the scan does: tags are read only for the instances
// the rule would report, not one call per listed instance.
TEST(OlderGenRDSInstance, PlanSaysTagsAreReadForReportedInstancesOnly) {
  const auto rule = std::make_shared<OlderGenRDSInstance>();
  const auto plan = core::rehearsal::DryRunPlanner({rule}, {"eu-west-1"}).plan();
  // Points into plan, which therefore has to stay alive and unchanged until the checks below are
  // done.
  const Json* tags_note = nullptr;
  for (const Json& n : plan.summary.per_resource_calls)
    if (n["operation"] == "list_tags_for_resource") tags_note = &n;
  ASSERT_NE(tags_note, nullptr);
  const Json& note = *tags_note;
  EXPECT_EQ(note["operation"], "list_tags_for_resource");
  EXPECT_EQ(note["pattern"], "per_resource_conditional");
  EXPECT_EQ(note["note"],
            "Tag fetch per DB instance on an older-generation class with a successor that costs no more");
  // The account id, the listing, and the reference map's reads of the places that can name a database,
  // each once for the region (or the account).
  long long shared = 0;
  // rfind gives 0 when the pattern starts with "per_resource", so the comparison adds 1 for each
  // call made a fixed number of times and 0 for the others. Taking the number from the reference
  // map keeps the total right when that map gains or loses a source.
  for (const auto& call : references::source_calls({references::ResourceType::DATABASE}))
    shared += call.call_pattern().rfind("per_resource", 0) != 0;  // per_resource and per_resource_conditional
  // Without this check the total below could still match if the reference map yielded no fixed
  // call at all.
  EXPECT_GT(shared, 0);
  EXPECT_EQ(plan.summary.total_fixed_calls, 2 + shared);
}

// Compares the generated texts as a whole, because the order of the parts is what protects the
// database: the account check comes first, then the fresh look at the tags, then the question, and
// only then the change.
TEST(OlderGenRDSInstanceRemediation, ExactTexts) {
  Finding f{.account_id = drossmark::testing::TEST_ACCOUNT,
            .region = "eu-west-1",
            .resource_id = "orders-db",
            .rule_id = "AWS-RDS-002",
            .evidence = {{"current_instance_class", "db.m4.large"},
                         {"recommended_instance_class", "db.m6i.large"}}};
  const Remediation r = OlderGenRDSInstance().generate_remediation(f);
  const std::string guard =
      "EXPECTED_ACCOUNT=\"111122223333\"\n"
      "CALLER_ACCOUNT=$(aws sts get-caller-identity --region eu-west-1 --query Account --output text) || {\n"
      "  echo \"Cannot read the account of these credentials (aws sts get-caller-identity); nothing was "
      "changed.\" >&2\n"
      "  exit 1\n"
      "}\n"
      "if [ \"$CALLER_ACCOUNT\" != \"$EXPECTED_ACCOUNT\" ]; then\n"
      "  echo \"These credentials are for account $CALLER_ACCOUNT, but this proposal is for account "
      "$EXPECTED_ACCOUNT; nothing was changed.\" >&2\n"
      "  exit 1\n"
      "fi\n";
  // The instance's own tags read right before the change: an exemption put on since the scan stops it
  // (a parking tag does not: the scan reports parked instances).
  const std::string kept = rules::kit::tag_recheck_text(rules::kit::OwnTags::DB_INSTANCE, "orders-db", "eu-west-1",
                                                        "RDS orders-db", f, rules::kit::Parking::Ignored);
  // The tag check is produced by the same helper the rule is expected to use, so comparing the
  // script with it cannot show what the check says. These two lines look into the text itself: it
  // reads the instance's tags, and it does not mention the parking tag.
  EXPECT_NE(kept.find("--query 'DBInstances[0].TagList[].[Key,Value]'"), std::string::npos);
  EXPECT_EQ(kept.find("do-not-delete"), std::string::npos);
  // The change is made with --no-apply-immediately, so RDS holds it until the next maintenance
  // window; the closing message says "scheduled" for that reason.
  EXPECT_EQ(
      *r.cli_script,
      "#!/bin/bash\n"
      "# DrossMark — AWS-RDS-002: Upgrade orders-db\n"
      "# Current: db.m4.large -> Recommended: db.m6i.large\n"
      "set -euo pipefail\n" +
          guard + "\n" + kept +
          "\n\n"
          "read -r -p \"Change orders-db from db.m4.large to db.m6i.large? This will require a reboot. Type "
          "YES: "
          "\" CONFIRM\n"
          "if [ \"$CONFIRM\" != \"YES\" ]; then echo \"Aborted.\"; exit 0; fi\n"
          "\n"
          "aws rds modify-db-instance --db-instance-identifier orders-db --db-instance-class db.m6i.large "
          "--no-apply-immediately --region eu-west-1\n"
          "echo \"Instance orders-db class change to db.m6i.large scheduled for next maintenance window\"\n");
  // Both helpers return the complaints as text, so an empty string means that there were none.
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(*r.cli_script), "");
  EXPECT_EQ(drossmark::testing::shellcheck_findings(*r.cli_script), "");
  EXPECT_EQ(*r.terraform,
            "# DrossMark — AWS-RDS-002: orders-db\n# Upgrade from db.m4.large to db.m6i.large\n"
            "# resource \"aws_db_instance\" \"...\" {\n#   instance_class = \"db.m6i.large\"\n# }\n");
  // Rebuilds the two checks as they stand in the workflow, each line moved in by eight spaces to
  // lie inside the YAML block under "action: |".
  std::string indented_guard;
  // The final newline of guard is cut off before splitting; otherwise the split would end in an
  // empty piece and add a line of eight spaces that the workflow does not have.
  for (const auto& line : kit::split(guard.substr(0, guard.size() - 1), '\n'))
    indented_guard += "        " + line + "\n";
  for (const auto& line : kit::split(kept, '\n')) indented_guard += "        " + line + "\n";
  // The workflow carries the same checks and the same change as the script but no question, since
  // its approve step takes that place.
  EXPECT_EQ(*r.openops,
            "name: upgrade-rds-orders-db\nsteps:\n  - notify:\n"
            "      message: \"Older-gen RDS orders-db (db.m4.large) — recommend db.m6i.large\"\n"
            "  - approve:\n      timeout: 48h\n  - execute:\n      action: |\n"
            "        set -euo pipefail\n" +
                indented_guard +
                "        aws rds modify-db-instance --db-instance-identifier orders-db --db-instance-class "
                "db.m6i.large --no-apply-immediately --region eu-west-1\n");
  EXPECT_EQ(r.rollback_steps,
            std::vector<std::string>{"aws rds modify-db-instance --db-instance-identifier orders-db "
                                     "--db-instance-class db.m4.large --no-apply-immediately "
                                     "--region eu-west-1"});
  EXPECT_EQ(r.estimated_effort_minutes, 30);
  EXPECT_EQ(r.preconditions.size(), 4u);

  // Run under other credentials, the script stops before the modification.
  const std::string stub =
      "if [ \"$1\" = sts ]; then echo \"$STUB_ACCOUNT\"; fi\n";
  // The stub answers only the sts call and prints nothing for the others, so the tag check finds
  // no exemption. With 444455556666 the script stops with status 1 before the change; with
  // 111122223333 it reaches modify-db-instance and ends with 0.
  for (const auto& [account, modified] :
       std::vector<std::pair<std::string, bool>>{{"444455556666", false}, {"111122223333", true}}) {
    // YES is fed to both runs, so in the first one it is the account check that stops the script
    // and not a missing answer. A declined question would also end with status 0 instead of 1.
    const auto run =
        drossmark::testing::run_with_stub_aws(*r.cli_script, stub, "YES\n", {"STUB_ACCOUNT=" + account});
    EXPECT_EQ(run.status, modified ? 0 : 1) << run.output;
    EXPECT_EQ(run.call_log().find("modify-db-instance") != std::string::npos, modified) << account;
  }

  // A finding without any evidence still gives texts, with the word "unknown" wherever a class
  // would be named.
  Finding bare{.account_id = drossmark::testing::TEST_ACCOUNT,
               .region = "us-east-1",
               .resource_id = "db1",
               .rule_id = "AWS-RDS-002"};
  const Remediation unknown = OlderGenRDSInstance().generate_remediation(bare);
  EXPECT_NE(unknown.cli_script->find("# Current: unknown -> Recommended: unknown\n"), std::string::npos);
  EXPECT_NE(unknown.rollback_steps[0].find("--db-instance-class unknown "), std::string::npos);
}

// Covers the findings for which no command may be written: there is no class to move to, the id is
// changed by cleaning, or the account id cannot serve in the account check. In each case the
// script and the Terraform text are absent and the workflow text holds the explanation.
TEST(OlderGenRDSInstanceRemediation, AdviceWithoutCommands) {
  Finding f{.account_id = drossmark::testing::TEST_ACCOUNT,
            .region = "eu-west-1",
            .resource_id = "orders-db",
            .rule_id = "AWS-RDS-002",
            .evidence = {{"current_instance_class", "db.m4.large"},
                         {"recommended_instance_class", "db.m6i.large"}}};
  Finding no_successor = f;
  // The null recommendation is what turns the finding into advice; recommended_family is still
  // needed, because the advice names the family that has no class of this size.
  no_successor.evidence = {{"current_instance_class", "db.m3.medium"},
                           {"recommended_family", "db.m6i"},
                           {"recommended_instance_class", nullptr}};
  Finding odd_id = f;
  // Cleaning drops the semicolon and gives "ordersdrop", which could be the name of a different
  // database. The commands are therefore withheld instead of being written with the cleaned name.
  odd_id.resource_id = "orders;drop";
  Finding no_account = f;
  no_account.account_id = "unknown";
  const std::pair<Finding, std::string> cases[] = {
      {no_successor, "# No db.m6i class of the size of db.m3.medium can be proposed here"},
      {odd_id, "# Cleaned, it reads: ordersdrop\n"},
      {no_account, "is not a 12-digit AWS account id"},
  };
  for (const auto& [finding, advisory] : cases) {
    SCOPED_TRACE(advisory);
    const Remediation r = OlderGenRDSInstance().generate_remediation(finding);
    EXPECT_FALSE(r.cli_script);
    EXPECT_FALSE(r.terraform);
    ASSERT_TRUE(r.openops);
    EXPECT_NE(r.openops->find(advisory), std::string::npos) << *r.openops;
    EXPECT_EQ(r.openops->find("aws rds"), std::string::npos);
    EXPECT_FALSE(r.safe_to_automate);
    // A rollback is a command too: an identifier the sanitiser changed never reaches one.
    for (const auto& step : r.rollback_steps) EXPECT_EQ(step.find(';'), std::string::npos) << step;
  }
  const Remediation withheld = OlderGenRDSInstance().generate_remediation(odd_id);
  // The loop above only proves that no raw semicolon gets through. This check adds that the
  // rollback is not a command on the cleaned name either.
  EXPECT_EQ(withheld.rollback_steps[0].find("aws rds"), std::string::npos);
}

}  // namespace
}  // namespace drossmark::rules::modernization::older_generation_database
