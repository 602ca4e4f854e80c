/*
 * Exercises the rule kit from both ends: through a small rule that scans, prices and proposes like
 * a product rule, and through direct calls of the helpers. The fixture scripts a fake account, the
 * rule reads it through a Scan, and the resulting findings are then given to the remediation
 * functions, which stamp, annotate or withhold the commands. Other tests build findings by hand to
 * reach the checks on amounts and on resources in use. The rest cover errors, listings, tags,
 * ownership, text and reads made ahead, and need no rule.
 */
#include "drossmark/rules/kit.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "aws/pagination.hpp"
#include "drossmark/core/confidence.hpp"
#include "drossmark/core/overlap.hpp"
#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/util/log.hpp"
#include "support/fake_aws.hpp"

namespace drossmark::rules::kit {
namespace {
using core::confidence::ConfidenceEngine;
using core::confidence::ConfidenceSignal;
using core::detector_core::RuleInfo;
using core::rehearsal::ApiCallDescriptor;
using testing::FakeAws;

// A tiny rule written against the kit, as a rule module would be (not in the product catalogue):
// unattached EBS volumes older than a threshold. Everything below is the rule's own logic.
class UnattachedVolumeRule : public BaseRule {
 public:
  UnattachedVolumeRule()
      : BaseRule(RuleInfo{.rule_id = "AWS-TEST-001",
                          .resource_type = "ec2:volume",
                          .category = Category::ORPHANED,
                          .required_permissions = {"ec2:DescribeVolumes"},
                          .api_calls = {{"sts", "get_caller_identity"}, {"ec2", "describe_volumes"}}}) {}

  // Goes through the volumes in listing order and drops the exempt or parked ones first, then the
  // young ones. Each remaining volume becomes a finding without a remediation, which is made
  // separately from the finding.
  std::vector<Finding> scan(::aws::Session& session, const std::string& region, const std::string& tenant_id,
                            ScanOptions options) const override {
    // The options are moved into the Scan, so everything later, such as the scan time and the
    // thresholds, must be asked of s and not of options.
    Scan s(*this, session, region, tenant_id, std::move(options));
    auto ec2 = s.client("ec2");
    // Comes before the first finding because the account id goes into each finding and its hash.
    // An error here leaves the scan by exception, so no finding is made with the account missing.
    s.account_id_from_sts();
    // The default of 7 holds unless the options carry a min_days under this rule's own id.
    const double min_days = s.threshold("min_days", 7);
    std::vector<Finding> findings;
    for (const Json& page : ec2->paginate_all(
             "DescribeVolumes", {{"Filters", {{{"Name", "status"}, {"Values", {"available"}}}}}})) {
      for (const Json& vol : members(page, "Volumes")) {
        TagMap tags = tags_of(vol);
        // Both the exemption and parking are decided here, before the age is worked out. Without
        // an exemption checker in the options neither holds a volume back.
        if (s.skip(vol["VolumeId"].get<std::string>(), tags, Parking::Honoured)) continue;
        // Measured against the scan time and not the clock, so a run can be repeated: a volume
        // made on 2025-01-01 and scanned on 2025-03-10 is 68 days old.
        const double age =
            s.scan_time().days_since(Timestamp::parse_iso(vol["CreateTime"].get<std::string>()));
        // A volume exactly min_days old is still reported, since only a lower age is dropped.
        if (age < min_days) continue;
        // With the size of 100 that the test volumes have, this gives 8.0 a month.
        const double waste = vol["Size"].get<double>() * 0.08;
        Json evidence = {{"age_days", age},
                         {"impact_reach_reason", "Unattached volume; nothing reads it"},
                         {"cost_estimate_quality", "approximate"}};
        // Must run before the evidence is moved into the finding below. It adds exempt_expired
        // when the volume carries an exemption whose date has passed.
        s.mark_expired_exemption(evidence, tags);
        // The adjusted amount is empty when the options hold no estimator. With a discount of 10
        // percent the 8.0 becomes 7.2.
        findings.push_back(
            s.finding({.resource_id = vol["VolumeId"].get<std::string>(),
                       .confidence = ConfidenceEngine().evaluate({{"age", age, 1.0, 1.0}}),
                       .evidence = std::move(evidence),
                       .tags = tags,
                       .impact_reach = BlastRadiusLevel::LOW,
                       .ownership_signal = ownership(tags, OWNER_TAG_KEYS_WITH_CREATOR, OwnerValue::NonBlank),
                       .estimated_monthly_waste_usd = waste,
                       .adjusted_monthly_waste_usd = s.adjusted_waste(waste)}));
      }
    }
    return findings;
  }

  // Builds every text as if the identifier were fit for a command and leaves the decision to the
  // last step, which replaces the commands when it is not.
  Remediation generate_remediation(const Finding& finding) const override {
    // A placed argument has two forms: text goes into the shell command, and sanitized goes into
    // names and messages, where shell quoting would be wrong.
    PlacedArg id = place_shell_arg(finding.resource_id);
    PlacedArg region = place_shell_arg(finding.region);
    Remediation r{
        .cli_script = lines({"#!/bin/bash", header_line(rule_id(), id.text), "set -euo pipefail",
                             "aws ec2 delete-volume --volume-id " + id.text + " --region " + region.text}),
        .terraform = lines({header_line(rule_id(), id.text), "removed {",
                            "  from = aws_ebs_volume.orphaned_" + terraform_label(id.sanitized),
                            "  lifecycle { destroy = true }", "}"}),
        .openops = lines({"name: remediate-" + id.sanitized, "steps:", "  - notify:",
                          "      message: \"Volume " + id.sanitized + " unattached " +
                              evidence_text(finding.evidence, "age_days") + " days\""}),
        .preconditions = {"Volume is still unattached"},
        .estimated_effort_minutes = 10,
        .rollback_steps = {"Restore from snapshot"},
        .risk_summary = "Data loss if the volume is still needed"};
    // The identifier is passed along so that one which was altered, or which the CLI would
    // misread, takes the script and the Terraform text out of the proposal.
    return withhold_commands_unless_executable(std::move(r), rule_id(), {&id});
  }

  BlastRadiusLevel assess_impact_reach(::aws::Session&, const Json&, const std::string&) const override {
    return BlastRadiusLevel::LOW;
  }
};

// Builds a volume as DescribeVolumes answers it. The tags are a list of Key and Value objects, and
// the default size makes each volume cost 8.0 in the rule above.
Json volume(const std::string& id, const std::string& created, Json tags = Json::array(), int size = 100) {
  return {{"VolumeId", id}, {"CreateTime", created}, {"Size", size}, {"Tags", std::move(tags)}};
}

class KitRule : public ::testing::Test {
 protected:
  // The volumes are spread over two pages, so a scan that stopped after the first would miss three
  // of the five. Each one tests a single reason to be kept or dropped, as the name after "vol-"
  // says.
  void SetUp() override {
    fake->on("sts", "GetCallerIdentity", {{"Account", "123456789012"}});
    fake->pages(
        "ec2", "DescribeVolumes",
        {{{"Volumes",
           {volume("vol-old", "2025-01-01T00:00:00+00:00", {{{"Key", "team"}, {"Value", " "}}}),
            volume("vol-new", "2025-03-09T00:00:00+00:00")}}},
         {{"Volumes",
           {volume("vol-exempt", "2025-01-01T00:00:00+00:00",
                   {{{"Key", "drossmark:exempt"}, {"Value", "2025-06-01"}}}),
            volume("vol-expired", "2025-01-01T00:00:00+00:00",
                   {{{"Key", "drossmark:exempt"}, {"Value", "2025-02-01"}},
                    {{"Key", "CreatedBy"}, {"Value", "ann"}}}),
            volume("vol-parked", "2025-01-01T00:00:00+00:00", {{{"Key", "Backup"}, {"Value", " Yes "}}})}}}});
  }
  // Keeps the order of the findings, so comparing the result also checks that they follow the
  // listing.
  std::vector<std::string> ids(const std::vector<Finding>& fs) {
    std::vector<std::string> out;
    for (const auto& f : fs) out.push_back(f.resource_id);
    return out;
  }

  std::shared_ptr<FakeAws> fake = std::make_shared<FakeAws>();
  UnattachedVolumeRule rule;
  // Fixed so that ages and exemption dates do not depend on the day the tests run: vol-new is one
  // day old and the exemption of 2025-02-01 has expired.
  Timestamp scan_time = Timestamp::utc(2025, 3, 10);
};

TEST_F(KitRule, FindingsCarryTheScanAndRuleFields) {
  exemptions::label_waiver::ExemptionChecker checker;
  pricing::cost_estimator::CostEstimator estimator(10.0);
  auto found =
      rule.scan(*fake->session(), "eu-west-1", "tenant-a",
                {.scan_time = scan_time, .exemption_checker = &checker, .cost_estimator = &estimator});
  // Of the five volumes vol-new is too young, vol-exempt is exempt until 2025-06-01 and vol-parked
  // is parked by its Backup tag. The expired exemption does not hold its volume back.
  ASSERT_EQ(ids(found), (std::vector<std::string>{"vol-old", "vol-expired"}));
  const Finding& f = found[0];
  EXPECT_EQ(f.tenant_id, "tenant-a");
  EXPECT_EQ(f.account_id, "123456789012");
  EXPECT_EQ(f.region, "eu-west-1");
  EXPECT_EQ(f.resource_type, "ec2:volume");
  EXPECT_EQ(f.rule_id, "AWS-TEST-001");
  EXPECT_EQ(f.category, Category::ORPHANED);
  EXPECT_EQ(f.scanned_at, "2025-03-10T00:00:00+00:00");
  EXPECT_EQ(f.ownership_signal, OwnershipSignal::UNOWNED) << "a blank team tag does not count";
  EXPECT_EQ(f.estimated_monthly_waste_usd, 8.0);
  EXPECT_EQ(f.adjusted_monthly_waste_usd, 8.0 * 0.9);
  EXPECT_EQ(f.pricing_basis, "on-demand");
  EXPECT_FALSE(f.remediation);
  EXPECT_FALSE(f.evidence.contains("exempt_expired"));
  // The hash depends on the tenant, account, region, resource and rule alone, so a change in price
  // or evidence leaves it the same.
  EXPECT_EQ(f.finding_hash, core::schemas::compute_finding_hash("tenant-a", "123456789012", "eu-west-1",
                                                                "vol-old", "AWS-TEST-001"));
  const Finding& expired = found[1];
  // Checks the position as well as the value: the mark is added after the rule's own evidence.
  // This needs a Json that keeps insertion order, as sorted keys would put impact_reach_reason
  // last.
  EXPECT_EQ(expired.evidence.back(), true);
  EXPECT_EQ(expired.evidence["exempt_expired"], true);
  // The owner comes from the CreatedBy tag, which counts because the rule asks with the keys that
  // include the creator.
  EXPECT_EQ(expired.ownership_signal, OwnershipSignal::OWNED);
  // One call serves all the findings of the scan, and it goes to the scanned region.
  ASSERT_EQ(fake->calls("sts", "GetCallerIdentity").size(), 1u);
  EXPECT_EQ(fake->calls("sts", "GetCallerIdentity")[0].region, "eu-west-1");
}

TEST_F(KitRule, WithoutCheckerNothingIsExemptAndThresholdsComeFromTheRuleId) {
  // With no checker the exempt and the parked volume are reported as well. Only vol-new is
  // missing, as its one day is under the default of 7.
  auto found = rule.scan(*fake->session(), "us-east-1", "t", {.scan_time = scan_time});
  EXPECT_EQ(ids(found), (std::vector<std::string>{"vol-old", "vol-exempt", "vol-expired", "vol-parked"}));
  for (const auto& f : found) {
    EXPECT_FALSE(f.evidence.contains("exempt_expired"));
    EXPECT_FALSE(f.adjusted_monthly_waste_usd);
  }
  // A threshold of 0 lets the one-day-old volume in, which makes five. The 999 stands under
  // another rule's id and must have no effect, or nothing would be found.
  found =
      rule.scan(*fake->session(), "us-east-1", "t",
                {.scan_time = scan_time,
                 .thresholds = {{"AWS-TEST-001", {{"min_days", 0}}}, {"AWS-OTHER", {{"min_days", 999}}}}});
  EXPECT_EQ(found.size(), 5u);
}

// An exemption the owner wrote but the checker cannot read is never dropped silently: the finding is
// made (the resource is not exempt), the warning names the resource, its region and account, the
// evidence carries the raw value, and the finding is no quick win (MEDIUM, not safe to automate)
// whichever way its remediation is attached.
TEST_F(KitRule, AnUnreadableExemptionIsReportedNotDropped) {
  fake->pages("ec2", "DescribeVolumes",
              {{{"Volumes",
                 {volume("vol-typo", "2025-01-01T00:00:00+00:00", {{{"Key", "drossmark:exempt"}, {"Value", "31/12/2027"}}}),
                  volume("vol-utc", "2025-01-01T00:00:00+00:00",
                         {{{"Key", "drossmark:exempt"}, {"Value", "2027-12-31T00:00:00Z"}}}),
                  volume("vol-plain", "2025-01-01T00:00:00+00:00")}}}});
  exemptions::label_waiver::ExemptionChecker checker;
  // Must exist before the scan, since it collects the messages logged while it is alive.
  drossmark::log::Capture capture;
  auto found = rule.scan(*fake->session(), "eu-west-1", "t", {.scan_time = scan_time, .exemption_checker = &checker});
  ASSERT_EQ(ids(found), (std::vector<std::string>{"vol-typo", "vol-plain"}));  // "...Z" exempts
  const Finding& typo = found[0];
  EXPECT_EQ(typo.evidence[UNREADABLE_EXEMPTION_KEY], "31/12/2027");
  // The rule asked for LOW. The finding was raised to MEDIUM because of the unreadable tag, while
  // vol-plain below keeps its LOW.
  EXPECT_EQ(typo.impact_reach, BlastRadiusLevel::MEDIUM);
  EXPECT_FALSE(found[1].evidence.contains(UNREADABLE_EXEMPTION_KEY));
  EXPECT_EQ(found[1].impact_reach, BlastRadiusLevel::LOW);
  const auto warnings = capture.messages(spdlog::level::warn);
  // The scan hands the same tags to the skip test, the expiry mark and the finding, yet the
  // owner's mistake must be reported once. The readable date of vol-utc adds no warning.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "Invalid exemption tag value '31/12/2027' on vol-typo in eu-west-1 (account 123456789012) — expected "
            "ISO date: YYYY-MM-DD, or YYYY-MM-DDTHH:MM[:SS], with an optional UTC offset such as +00:00 or Z; "
            "reported as not exempt");
  // The runner's remediation (attached after the scan) and a rule's own are both kept from automation.
  Remediation automated = rule.generate_remediation(typo);
  // This rule leaves the flag at its default of false, so the settled_remediation checks below
  // start from true: they show the flag cleared by the unreadable tag and kept without one.
  ASSERT_FALSE(automated.safe_to_automate);
  EXPECT_FALSE(stamped_remediation(rule, typo).safe_to_automate);
  EXPECT_FALSE(settled_remediation(Remediation{.safe_to_automate = true}, typo.evidence).safe_to_automate);
  EXPECT_TRUE(settled_remediation(Remediation{.safe_to_automate = true}, found[1].evidence).safe_to_automate);
  // The account id is given in the options, so this scan needs no STS call.
  Scan s(rule, *fake->session(), "eu-west-1", "t",
         {.scan_time = scan_time, .exemption_checker = &checker, .account_id = "123456789012"});
  // Covers a rule that attaches its remediation itself: the finding must clear the flag and record
  // the raw value even though no separate stamping follows.
  const Finding own = s.finding({.resource_id = "vol-typo",
                                 .tags = {{"drossmark:exempt", "soon"}},
                                 .impact_reach = BlastRadiusLevel::LOW,
                                 .remediation = Remediation{.safe_to_automate = true}});
  EXPECT_FALSE(own.remediation->safe_to_automate);
  EXPECT_EQ(own.evidence[UNREADABLE_EXEMPTION_KEY], "soon");
  EXPECT_FALSE(core::schemas::is_quick_win(own));
}

// A source the organization closed to the scan could name the volume: the command stays, and the script
// opens (after its banner) by saying what was not read, however often the proposal is stamped again; a
// line break in the evidence cannot end the comment and leave text to run.
TEST_F(KitRule, ClosedSourcesAreNamedAtTheTopOfTheScript) {
  Scan s(rule, *fake->session(), "eu-west-1", "t", {.scan_time = scan_time});
  Finding f = s.finding({.resource_id = "vol-0a1b",
                         .evidence = {{"dependency_checks_closed",
                                       "closed by a service control policy: not read: ap-south-1 (every "
                                       "service); lambda in eu-west-1"}}});
  const Remediation r = stamped_remediation(rule, f);
  // The order matters: the shebang must stay on the first line, then come the header and the note,
  // and the rule's own lines follow. The bracketed "(every service)" from the evidence is
  // rewritten with a comma to fit the sentence.
  EXPECT_EQ(r.cli_script,
            "#!/bin/bash\n" + core::detector_core::PROPOSAL_HEADER_BASH +
                "# NOT READ: A service control policy closed ap-south-1, every service; lambda in eu-west-1 to "
                "the scan, so what there could use this resource was not read; a role the policy exempts may "
                "keep resources there.\n"
                "# Check those regions for resources that use this one before running it.\n"
                "# DrossMark — AWS-TEST-001: vol-0a1b\nset -euo pipefail\n"
                "aws ec2 delete-volume --volume-id vol-0a1b --region eu-west-1\n");
  // Settling a proposal twice must change nothing, since a remediation attached by a rule can pass
  // through the same step again later.
  EXPECT_EQ(settled_remediation(r, f.evidence), r);
  EXPECT_EQ(core::detector_core::BaseRule::stamp_proposal_headers(r), r);
  EXPECT_EQ(s.finding({.resource_id = "vol-0a1b"}).remediation->cli_script->find("NOT READ"), std::string::npos);

  // The newline and the carriage return each become a blank, so the text turns into "x reboot "
  // and the sentence goes on with " to the scan". That is where the two blanks in the expected
  // line come from.
  f.evidence["dependency_checks_closed"] = "closed by a service control policy: not read: x\nreboot\r";
  const std::string script = *stamped_remediation(rule, f).cli_script;
  EXPECT_EQ(script.find("\nreboot"), std::string::npos) << script;
  EXPECT_NE(script.find("# NOT READ: A service control policy closed x reboot  to the scan"), std::string::npos)
      << script;
}

TEST_F(KitRule, AccountIdFailureFailsTheScan) {
  fake->fail("sts", "GetCallerIdentity", "ExpiredToken", "expired");
  EXPECT_THROW(rule.scan(*fake->session(), "us-east-1", "t", {.scan_time = scan_time}), ::aws::ServiceError);
  auto other = std::make_shared<FakeAws>();
  // A successful answer without an Account is refused as well, so a finding is not stored under an
  // empty account.
  other->on("sts", "GetCallerIdentity", Json::object());
  EXPECT_THROW(rule.scan(*other->session(), "us-east-1", "t", {.scan_time = scan_time}), MissingField);
}

TEST_F(KitRule, RemediationIsStampedAndWithheldForAlteredIds) {
  Scan s(rule, *fake->session(), "eu-west-1", "t", {.scan_time = scan_time});
  Finding ok = s.finding({.resource_id = "vol-0a1b", .evidence = {{"age_days", 15.0}}});
  Remediation r = stamped_remediation(rule, ok);
  // The region in the command comes from the finding, which took it from the Scan, and the
  // identifier stays unquoted because it needs no quoting.
  EXPECT_EQ(r.cli_script, "#!/bin/bash\n" + core::detector_core::PROPOSAL_HEADER_BASH +
                              "# DrossMark — AWS-TEST-001: vol-0a1b\nset -euo pipefail\n"
                              "aws ec2 delete-volume --volume-id vol-0a1b --region eu-west-1\n");
  // Terraform labels cannot be taken from the identifier as it stands here: the dash becomes an
  // underscore, so vol-0a1b gives orphaned_vol_0a1b.
  EXPECT_EQ(r.terraform,
            core::detector_core::PROPOSAL_HEADER_TF +
                "# DrossMark — AWS-TEST-001: vol-0a1b\nremoved {\n  from = aws_ebs_volume.orphaned_vol_0a1b\n"
                "  lifecycle { destroy = true }\n}\n");
  EXPECT_NE(r.openops->find("unattached 15.0 days"), std::string::npos);

  // Cleaning drops the dollar sign and the brackets and leaves vol-1reboot. That differs from the
  // real identifier and could be another volume's, so the commands are withheld and not run on the
  // cleaned name.
  Finding bad = s.finding({.resource_id = "vol-1$(reboot)"});
  Remediation w = stamped_remediation(rule, bad);
  EXPECT_FALSE(w.cli_script);
  EXPECT_FALSE(w.terraform);
  EXPECT_FALSE(w.safe_to_automate);
  EXPECT_EQ(w.openops,
            "# AWS-TEST-001 Advisory: manual review required\n"
            "# The resource identifier holds characters that are unsafe in a shell command.\n"
            "# Cleaned, it reads: vol-1reboot\n"
            "# No command is proposed: the cleaned identifier may name another resource.\n"
            "# Action: confirm the resource in the AWS console and act on it there.\n");
  // The texts that hold no command survive the withholding, so the reader still sees what to check
  // and what is at stake.
  EXPECT_EQ(w.preconditions, r.preconditions);
  EXPECT_EQ(w.risk_summary, r.risk_summary);

  // No character here is changed by cleaning, so comparing with the cleaned form would not catch
  // it. The leading dash is a separate reason to withhold.
  Finding dash = s.finding({.resource_id = "--debug"});
  Remediation d = stamped_remediation(rule, dash);
  EXPECT_FALSE(d.cli_script);
  EXPECT_FALSE(d.terraform);
  EXPECT_EQ(d.openops,
            "# AWS-TEST-001 Advisory: manual review required\n"
            "# The resource identifier begins with \"-\": the AWS CLI would read it as an option.\n"
            "# It reads: --debug\n"
            "# No command is proposed for it.\n"
            "# Action: confirm the resource in the AWS console and act on it there.\n");

  Finding uri = s.finding({.resource_id = "file:///etc/passwd"});
  Remediation u = stamped_remediation(rule, uri);
  EXPECT_FALSE(u.cli_script);
  EXPECT_FALSE(u.terraform);
  EXPECT_EQ(u.openops,
            "# AWS-TEST-001 Advisory: manual review required\n"
            "# The resource identifier begins with a URI scheme: the AWS CLI would read a local file or\n"
            "# a web address in its place.\n"
            "# It reads: file:///etc/passwd\n"
            "# No command is proposed for it.\n"
            "# Action: confirm the resource in the AWS console and act on it there.\n");

  // An empty identifier equals its cleaned form but names nothing, and must not give a command
  // either.
  Finding empty = s.finding({.resource_id = ""});
  EXPECT_FALSE(stamped_remediation(rule, empty).cli_script);
}

TEST_F(KitRule, AttachingRulesSeeThePreliminaryFinding) {
  Scan s(rule, *fake->session(), "eu-west-1", "t", {.scan_time = scan_time, .account_id = "999"});
  EXPECT_EQ(s.account_id(), "999");
  // The remediation is made from a preliminary finding and then attached, already stamped, to the
  // full one, so the fields the rule set are still there at the end.
  Finding f = s.finding_with_remediation({.resource_id = "vol-9",
                                          .ownership_signal = OwnershipSignal::OWNED,
                                          .estimated_monthly_waste_usd = 3.0,
                                          .pricing_basis = "ce-amortized",
                                          .scanned_at_from_scan_time = false});
  ASSERT_TRUE(f.remediation);
  EXPECT_NE(f.remediation->cli_script->find(core::detector_core::PROPOSAL_HEADER_BASH), std::string::npos);
  EXPECT_EQ(f.account_id, "999");
  EXPECT_EQ(f.ownership_signal, OwnershipSignal::OWNED);
  EXPECT_EQ(f.pricing_basis, "ce-amortized");
  // With scanned_at_from_scan_time off, the time does not come from the scan time in the options,
  // which would have given exactly this text.
  EXPECT_NE(f.scanned_at, "2025-03-10T00:00:00+00:00");
  // The preliminary finding leaves out the owner and the amounts even when they are given, so a
  // remediation built from it cannot depend on them.
  Finding p = s.preliminary_finding({.resource_id = "vol-9",
                                     .ownership_signal = OwnershipSignal::OWNED,
                                     .estimated_monthly_waste_usd = 3.0});
  EXPECT_EQ(p.ownership_signal, OwnershipSignal::UNKNOWN);
  EXPECT_FALSE(p.estimated_monthly_waste_usd);
}

// One NaN, infinity or negative amount from an answer would spoil every total it joins and the stored
// scan: the finding is refused, naming the resource, and the rule run fails instead.
TEST_F(KitRule, AmountsThatAreNoMoneyFailTheFindingNamingTheResource) {
  Scan s(rule, *fake->session(), "eu-west-1", "t", {.scan_time = scan_time, .account_id = "999"});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    // Only the amount under test is bad in each case. The last two have a valid estimate of 1.0,
    // so the error must come from the other field.
    FindingFields fields;
    const char* says;
  };
  const Case cases[] = {
      {{.resource_id = "vol-nan", .estimated_monthly_waste_usd = nan},
       "estimated monthly waste of vol-nan is nan"},
      {{.resource_id = "vol-inf", .estimated_monthly_waste_usd = inf},
       "estimated monthly waste of vol-inf is inf"},
      {{.resource_id = "vol-neg", .estimated_monthly_waste_usd = -729996.0},
       "estimated monthly waste of vol-neg is -729996.0"},
      {{.resource_id = "vol-c", .estimated_monthly_waste_usd = 1.0, .cumulative_waste_usd = -inf},
       "cumulative waste of vol-c is -inf"},
      {{.resource_id = "vol-a", .estimated_monthly_waste_usd = 1.0, .adjusted_monthly_waste_usd = nan},
       "adjusted monthly waste of vol-a is nan"},
  };
  // Caught by hand because the message matters: it must name the amount, the resource and the
  // value. A call that returns normally reaches ADD_FAILURE, and an exception of another type
  // escapes and fails the test.
  for (const auto& c : cases) {
    try {
      s.finding(c.fields);
      ADD_FAILURE() << c.says;
    } catch (const std::range_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
  // Zero, absent and ordinary amounts pass.
  EXPECT_EQ(
      s.finding({.resource_id = "vol-0", .estimated_monthly_waste_usd = 0.0}).estimated_monthly_waste_usd,
      0.0);
  // An absent amount stays absent and is not turned into 0.0, which would claim that the resource
  // costs nothing.
  EXPECT_FALSE(s.finding({.resource_id = "vol-x"}).estimated_monthly_waste_usd);
}

// A rule of a given id whose findings are made by hand (Scan::finding), for what the kit decides
// from the rule alone.
class RuleWithId : public BaseRule {
 public:
  // The id is the part that counts: whether a finding proposes a removal or a change of type is
  // decided from it, so these tests use ids of product rules.
  explicit RuleWithId(std::string id) : BaseRule(RuleInfo{.rule_id = std::move(id), .resource_type = "ec2:image"}) {}
  std::vector<Finding> scan(::aws::Session&, const std::string&, const std::string&, ScanOptions) const override {
    return {};
  }
  Remediation generate_remediation(const Finding&) const override { return {}; }
  BlastRadiusLevel assess_impact_reach(::aws::Session&, const Json&, const std::string&) const override {
    return BlastRadiusLevel::LOW;
  }
};

// A removal of a resource something still uses saves nothing until that moves off: whatever the rule
// priced, its finding counts no money in any total, and the evidence keeps what the resource costs.
// A type change of a resource in use still saves what it says.
TEST_F(KitRule, ARemovalOfAResourceInUseCountsNoMoney) {
  const pricing::cost_estimator::CostEstimator estimator(20.0);
  struct Case {
    const char* name;
    const char* rule_id;
    Json evidence;
    bool counts_nothing;
  };
  // Evidence in the form the dependency checks leave it: the user's name, then in brackets the
  // call and the field that named the resource.
  const Json blocked =
      Json::array({"lt-1 (ec2:DescribeLaunchTemplateVersions LaunchTemplateVersions[].LaunchTemplateData.ImageId)"});
  const Json owner =
      Json::array({"asg-web (autoscaling:DescribeAutoScalingGroups AutoScalingGroups[].Instances[].InstanceId)"});
  const Json unread = Json::array({"ec2:DescribeFleets (AccessDenied)"});
  // The same owner evidence appears under AWS-EC2-001 and AWS-EC2-002. The first removes the
  // instance and counts nothing, the second changes its type and keeps its money.
  const Case cases[] = {
      {"something depends on the image", "AWS-AMI-001",
       {{"depended_on_by", blocked}, {"dependency_checks_unread", Json::array()}}, true},
      {"a group manages the stopped instance", "AWS-EC2-001", {{"depended_on_by", Json::array()}, {"owned_by", owner}},
       true},
      {"used, and a source was not read too", "AWS-AMI-001",
       {{"depended_on_by", blocked}, {"dependency_checks_unread", unread}}, true},
      // Unknown is not used: the money stays (the finding carries no command, as the proposal says).
      {"a source that could name it was not read", "AWS-AMI-001",
       {{"depended_on_by", Json::array()}, {"dependency_checks_unread", unread}}, false},
      {"nothing names it", "AWS-AMI-001", {{"depended_on_by", Json::array()}, {"dependency_checks_unread", Json::array()}},
       false},
      {"a smaller type for an instance a group manages", "AWS-EC2-002",
       {{"depended_on_by", Json::array()}, {"owned_by", owner}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RuleWithId made_by(c.rule_id);
    // Each case runs with and without a discount, because zeroing must not invent an adjusted
    // amount where none was given.
    for (const bool discounted : {false, true}) {
      Scan s(made_by, *fake->session(), "eu-west-1", "t",
             {.scan_time = scan_time, .cost_estimator = discounted ? &estimator : nullptr, .account_id = "999"});
      // The cumulative amount is twelve months of the estimate, 0.79 times 12, so a wrong zeroing
      // of either field shows up separately.
      const Finding f = s.finding({.resource_id = "ami-1",
                                   .evidence = c.evidence,
                                   .impact_reach = BlastRadiusLevel::HIGH,
                                   .estimated_monthly_waste_usd = 0.79,
                                   .cumulative_waste_usd = 9.48,
                                   .adjusted_monthly_waste_usd = s.adjusted_waste(0.79)});
      // Asked of the finished finding, after its money was zeroed: the answer rests on the rule id
      // and the evidence and so stays the same.
      EXPECT_EQ(core::overlap::saves_nothing_while_used(f), c.counts_nothing);
      if (c.counts_nothing) {
        EXPECT_EQ(f.estimated_monthly_waste_usd, 0.0);
        EXPECT_EQ(f.cumulative_waste_usd, 0.0);
        // Without an estimator the adjusted amount was empty and must stay empty. With one it was
        // a figure and becomes 0.0.
        EXPECT_EQ(f.adjusted_monthly_waste_usd, discounted ? std::optional<double>(0.0) : std::nullopt);
        // The price moves to the evidence before the estimate is zeroed, so a reader can still see
        // what the resource costs.
        EXPECT_EQ(f.evidence["in_use_monthly_cost_usd"], 0.79);
        EXPECT_EQ(core::overlap::counted_total({f}), 0.0);
      } else {
        EXPECT_EQ(f.estimated_monthly_waste_usd, 0.79);
        EXPECT_EQ(f.cumulative_waste_usd, 9.48);
        EXPECT_FALSE(f.evidence.contains("in_use_monthly_cost_usd"));
      }
    }
  }
  // An unpriced removal of a resource in use saves nothing either; its evidence claims no cost.
  const RuleWithId images("AWS-AMI-001");
  Scan s(images, *fake->session(), "eu-west-1", "t", {.scan_time = scan_time, .account_id = "999"});
  const Finding unpriced = s.finding({.resource_id = "ami-2", .evidence = {{"depended_on_by", blocked}}});
  // The estimate goes from absent to 0.0 because nothing saved is a known answer here, while the
  // cumulative amount, never given, stays absent.
  EXPECT_EQ(unpriced.estimated_monthly_waste_usd, 0.0);
  EXPECT_FALSE(unpriced.cumulative_waste_usd);
  EXPECT_FALSE(unpriced.evidence.contains("in_use_monthly_cost_usd"));
}

TEST_F(KitRule, ThresholdEvidenceKeepsWholeNumbersWhole) {
  Scan plain(rule, *fake->session(), "r", "t", {.scan_time = scan_time});
  // The default is written as the integer 7 and must come out as one, so the evidence shows 7 and
  // not 7.0.
  EXPECT_TRUE(plain.threshold_json("min_days", 7).is_number_integer());
  Scan over(rule, *fake->session(), "r", "t",
            {.scan_time = scan_time, .thresholds = {{"AWS-TEST-001", {{"min_days", 30}, {"ratio", 0.25}}}}});
  // threshold_json gives 30 for the evidence while threshold gives the double 30.0 for the
  // arithmetic. A value with a fraction, such as 0.25, keeps it.
  EXPECT_EQ(json_text(over.threshold_json("min_days", 7)), "30");
  EXPECT_EQ(json_text(over.threshold_json("ratio", 0.5)), "0.25");
  EXPECT_EQ(over.threshold("min_days", 7), 30.0);
}

TEST(KitErrors, Names) {
  // A service error is named by the code AWS sent, the other known errors by their type, and
  // anything else by the plain word "Error".
  EXPECT_EQ(error_name(::aws::ServiceError("ThrottlingException", "slow")), "ThrottlingException");
  EXPECT_EQ(error_name(::aws::TransportError("refused")), "TransportError");
  EXPECT_EQ(error_name(MissingField("x")), "MissingField");
  EXPECT_EQ(error_name(::aws::PaginationError("endless")), "PaginationError");
  EXPECT_EQ(error_name(std::runtime_error("x")), "Error");
}

// What a rule's per-item loop skips (an item's own malformed data) and what it lets fail the rule run (a
// failed call, anything else), and the identifiers required_text refuses.
TEST(KitErrors, ItemDataErrorsAndRequiredText) {
  // Exception pointers keep the real type of each error, which lets unrelated exception classes
  // share one table. Rethrowing and catching by base reference is how a rule's loop sees them.
  for (const std::exception_ptr& item_error :
       {std::make_exception_ptr(MissingField("x")), std::make_exception_ptr(TimeParseError("x")),
        std::make_exception_ptr(std::range_error("x")), std::make_exception_ptr(std::out_of_range("x"))}) {
    try {
      std::rethrow_exception(item_error);
    } catch (const std::exception& e) {
      EXPECT_TRUE(is_item_data_error(e)) << e.what();
    }
  }
  // The text is cut off, so parse throws before get is reached. The JSON library's own exceptions
  // count as an item's bad data.
  try {
    (void)Json::parse("{").get<int>();
  } catch (const std::exception& e) {
    EXPECT_TRUE(is_item_data_error(e));
  }
  EXPECT_FALSE(is_item_data_error(::aws::ServiceError("AccessDenied", "no")));
  EXPECT_FALSE(is_item_data_error(::aws::TransportError("refused")));
  EXPECT_FALSE(is_item_data_error(::aws::PaginationError("endless")));
  // std::range_error is derived from std::runtime_error and counts as item data, but the base
  // class itself does not. Testing for the base would swallow failures that should end the run.
  EXPECT_FALSE(is_item_data_error(std::runtime_error("x")));

  EXPECT_EQ(required_text({{"Id", "i-1"}}, "Id", "Op"), "i-1");
  EXPECT_EQ(required_text({{"Id", "名前"}}, "Id", "Op"), "名前");
  // Refused are a missing field, a number, a byte that cannot occur in UTF-8, the replacement
  // character that marks text already damaged, and a sequence cut after its first byte. The
  // failure text is dumped with replacement because the default dump throws on such bytes.
  for (const Json& entry : {Json::object(), Json{{"Id", 5}}, Json{{"Id", "i-\xff"}}, Json{{"Id", "i-\xEF\xBF\xBD"}},
                            Json{{"Id", "i-\xC3"}}})
    EXPECT_THROW(required_text(entry, "Id", "Op"), MissingField) << entry.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A listing's items in listing order across pages, one level deep (volumes) or two (EC2's instances in
// their reservations); an absent or null list holds none, and one that is not a list fails as members does.
TEST(KitErrors, ItemsOfAListingsPages) {
  // The first page holds an empty, a null and an absent inner list, and the second has no outer
  // list. None of them may end the walk before i-3 on the last page.
  const std::vector<Json> pages = {
      Json::parse(R"({"Reservations": [{"Instances": [{"InstanceId": "i-1"}, {"InstanceId": "i-2"}]},
                                       {"Instances": []}, {"Instances": null}, {}]})"),
      Json::parse(R"({"NextToken": "t"})"),
      Json::parse(R"({"Reservations": [{"Instances": [{"InstanceId": "i-3"}]}]})"),
  };
  std::vector<std::string> ids;
  // The pointers lead into pages, so the vector must stay alive and unchanged while they are used.
  for (const Json* instance : items_of(pages, "Reservations", "Instances"))
    ids.push_back(instance->at("InstanceId").get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"i-1", "i-2", "i-3"}));
  // The pointers are the pages' own elements.
  EXPECT_EQ(items_of(pages, "Reservations", "Instances")[2], &pages[2]["Reservations"][0]["Instances"][0]);

  const std::vector<Json> volumes = {Json::parse(R"({"Volumes": [{"VolumeId": "vol-1"}]})"),
                                     Json::parse(R"({"Volumes": [{"VolumeId": "vol-2"}]})")};
  ASSERT_EQ(items_of(volumes, "Volumes").size(), 2u);
  EXPECT_EQ(items_of(volumes, "Volumes")[1]->at("VolumeId"), "vol-2");

  // An object where a list belongs is malformed, unlike null or an absent list, and must not pass
  // for an empty listing.
  const std::vector<Json> malformed = {Json::parse(R"({"Reservations": [{"Instances": {}}]})")};
  EXPECT_THROW(items_of(malformed, "Reservations", "Instances"), MissingField);
}

TEST(KitTags, ListVariants) {
  // The key a occurs twice and the later value 2 wins. The empty value of b is kept, so the key
  // still counts as present.
  Json list = {{{"Key", "a"}, {"Value", "1"}}, {{"Key", "b"}, {"Value", ""}}, {{"Key", "a"}, {"Value", "2"}}};
  EXPECT_EQ(tags_from_list(list), (TagMap{{"a", "2"}, {"b", ""}}));
  EXPECT_EQ(tags_from_list(Json::array()), TagMap{});
  EXPECT_EQ(tags_from_list(nullptr), TagMap{});
  // One entry lacks its value and the other its key. By default either is an error; with
  // MissingTagField::Empty the missing half becomes an empty string, which gives a tag with an
  // empty key as well.
  Json partial = {{{"Key", "a"}}, {{"Value", "v"}}};
  EXPECT_THROW(tags_from_list(partial), MissingField);
  EXPECT_EQ(tags_from_list(partial, MissingTagField::Empty), (TagMap{{"a", ""}, {"", "v"}}));
  EXPECT_THROW(tags_from_list(Json::object()), MissingField);
  // ECS writes its tag fields in lower case, so the field names are parameters.
  Json ecs = {{{"key", "team"}, {"value", "x"}}};
  EXPECT_EQ(tags_from_list(ecs, MissingTagField::Empty, "key", "value"), (TagMap{{"team", "x"}}));
  EXPECT_EQ(tags_of(Json{{"Name", "n"}}), TagMap{});
  EXPECT_EQ(tags_of(Json{{"TagList", {{{"Key", "k"}, {"Value", "v"}}}}}, "TagList"), (TagMap{{"k", "v"}}));
  EXPECT_EQ(tags_from_map(Json{{"Owner", "me"}}), (TagMap{{"Owner", "me"}}));
  // A number is refused and not turned into text, as a tag value is a string.
  EXPECT_THROW(tags_from_map(Json{{"Owner", 5}}), MissingField);
}

TEST(KitTags, S3BucketTagsNoSuchTagSetIsEmptyOtherErrorsPropagate) {
  auto fake = std::make_shared<FakeAws>();
  fake->on("s3", "GetBucketTagging", {{"TagSet", {{{"Key", "Owner"}, {"Value", "ops"}}}}});
  auto s3 = fake->session()->client("s3", "us-east-1");
  EXPECT_EQ(s3_bucket_tags(*s3, "b"), (TagMap{{"Owner", "ops"}}));
  EXPECT_EQ(fake->calls("s3", "GetBucketTagging")[0].params, (Json{{"Bucket", "b"}}));
  auto none = std::make_shared<FakeAws>();
  // This one error code means that the bucket has no tags. The denied read below, also an error
  // answer, must reach the caller.
  none->fail("s3", "GetBucketTagging", "NoSuchTagSet", "The TagSet does not exist", 404);
  EXPECT_EQ(s3_bucket_tags(*none->session()->client("s3", "us-east-1"), "b"), TagMap{});
  // A denied read is not "no tags": the exemption would be unknown.
  auto denied = std::make_shared<FakeAws>();
  denied->fail("s3", "GetBucketTagging", "AccessDenied", "denied", 403);
  EXPECT_THROW(s3_bucket_tags(*denied->session()->client("s3", "us-east-1"), "b"), ::aws::ServiceError);
}

// Two choices decide the result: which keys count as naming an owner, and how much of a value they
// need. Any accepts the key alone, NonEmpty wants at least one character, and NonBlank wants one
// that is not a blank.
TEST(KitOwnership, Variants) {
  struct Case {
    const char* name;
    TagMap tags;
    // A reference is enough because the key lists are named constants of the kit, which outlive
    // this table.
    const std::vector<std::string>& keys;
    OwnerValue value;
    OwnershipSignal expected;
  };
  const Case cases[] = {
      {"empty team value counts by key",
       {{"team", ""}},
       OWNER_TAG_KEYS,
       OwnerValue::Any,
       OwnershipSignal::OWNED},
      {"CreatedBy is not a default key",
       {{"CreatedBy", "ann"}},
       OWNER_TAG_KEYS,
       OwnerValue::Any,
       OwnershipSignal::UNOWNED},
      {"keys are case-sensitive",
       {{"OWNER", "x"}},
       OWNER_TAG_KEYS,
       OwnerValue::Any,
       OwnershipSignal::UNOWNED},
      {"blank owner is not an owner",
       {{"Owner", " \t"}},
       OWNER_TAG_KEYS_WITH_CREATOR,
       OwnerValue::NonBlank,
       OwnershipSignal::UNOWNED},
      {"blank owner but named creator",
       {{"Owner", " "}, {"created-by", "bob"}},
       OWNER_TAG_KEYS_WITH_CREATOR,
       OwnerValue::NonBlank,
       OwnershipSignal::OWNED},
      {"non-empty allows blanks",
       {{"owner", " "}},
       OWNER_TAG_KEYS,
       OwnerValue::NonEmpty,
       OwnershipSignal::OWNED},
      {"non-empty refuses empty",
       {{"owner", ""}},
       OWNER_TAG_KEYS,
       OwnerValue::NonEmpty,
       OwnershipSignal::UNOWNED},
      {"cost centre",
       {{"cost-centre", ""}},
       OWNER_TAG_KEYS_WITH_COST_CENTRE,
       OwnerValue::Any,
       OwnershipSignal::OWNED},
      {"no tags", {}, OWNER_TAG_KEYS_WITH_CREATOR, OwnerValue::Any, OwnershipSignal::UNOWNED},
  };
  for (const auto& c : cases) EXPECT_EQ(ownership(c.tags, c.keys, c.value), c.expected) << c.name;
}

TEST(KitText, Helpers) {
  // Every line gets its own newline, the last one included, so an empty entry gives an empty line
  // and an empty list gives no text at all.
  EXPECT_EQ(lines({"a", "", "b"}), "a\n\nb\n");
  EXPECT_EQ(lines(std::vector<std::string>{}), "");
  EXPECT_EQ(header_line("AWS-EC2-001", "i-1"), "# DrossMark — AWS-EC2-001: i-1");
  EXPECT_EQ(remediation_header_line("AWS-NGW-001"), "# DrossMark Remediation — AWS-NGW-001");
  EXPECT_EQ(terraform_label("nat-0a1b-2"), "nat_0a1b_2");
  Json ev = {{"f", 15.0}, {"i", 15}, {"s", "x y"}, {"b", true}};
  // Numbers keep the form they have in the evidence: the double shows as 15.0 and the integer as
  // 15. A missing key gives the placeholder and does not throw.
  EXPECT_EQ(evidence_text(ev, "f"), "15.0");
  EXPECT_EQ(evidence_text(ev, "i"), "15");
  EXPECT_EQ(evidence_text(ev, "s"), "x y");
  EXPECT_EQ(evidence_text(ev, "b"), "True");
  EXPECT_EQ(evidence_text(ev, "missing"), "?");
  EXPECT_EQ(evidence_text(ev, "missing", "unknown"), "unknown");
  EXPECT_EQ(amount_or_na(32.85), "32.85");
  EXPECT_EQ(amount_or_na(30.0), "30.00");
  // The double nearest to 0.825 lies slightly below it, so two decimals give 0.82 and not 0.83.
  EXPECT_EQ(amount_or_na(0.825), "0.82");  // as the finding is shown, never "0.825"
  EXPECT_EQ(amount_or_na(1234.5), "1,234.50");
  // Zero reads the same as an absent amount, so a text never offers a saving of 0.00.
  EXPECT_EQ(amount_or_na(0.0), "N/A");
  EXPECT_EQ(amount_or_na(std::nullopt), "N/A");
  EXPECT_EQ(trim(" \t x y \r\n"), "x y");
}

// The walk takes every item in listing order and finds its reads ahead already made; the reads go on
// while it walks, at most a window ahead of it, so what they keep is bounded; a read ahead that failed
// leaves the walk to read.
TEST(KitReadsAhead, TheWalkKeepsListingOrderAndFindsEachItemsReads) {
  // More than two windows, so the reads ahead cannot all be made at the start and must move on
  // with the walk. The extra 7 leaves a last window that is not full.
  const std::size_t n = 2 * READ_AHEAD_WINDOW + 7;
  // The reads run beside the walk, so furthest_ahead is touched under this lock. The list of
  // walked items needs none, because the walk takes one item at a time.
  std::mutex mu;
  std::size_t furthest_ahead = 0;
  std::vector<std::size_t> walked;
  bool window_respected = true;
  walk_with_reads_ahead<std::optional<std::size_t>>(
      n, 8,
      [&](std::size_t i, std::optional<std::size_t>& ahead) {
        {
          const std::lock_guard lock(mu);
          furthest_ahead = std::max(furthest_ahead, i);
        }
        // Every fifth read fails, item 0 included, after it was counted as started. The error must
        // not reach the caller or stop the later reads.
        if (i % 5 == 0) throw std::runtime_error("read failed");
        ahead = i * 10;
      },
      [&](std::size_t i, std::optional<std::size_t>& ahead) {
        walked.push_back(i);
        // A failed read leaves its slot empty, and any other slot holds ten times the index: item
        // 7 finds 70. That also shows the read had finished before the walk took the item.
        EXPECT_EQ(ahead, i % 5 == 0 ? std::nullopt : std::optional<std::size_t>(i * 10)) << i;
        const std::lock_guard lock(mu);
        // At item i the reads may have reached i + READ_AHEAD_WINDOW - 1 at most. The result goes
        // into a flag that is checked once after the walk.
        if (furthest_ahead >= i + READ_AHEAD_WINDOW) window_respected = false;
      });
  ASSERT_EQ(walked.size(), n);
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(walked[i], i);
  EXPECT_TRUE(window_respected);
  // The reads reached the last item too, so the tail after the last full window was not left to
  // the walk.
  EXPECT_EQ(furthest_ahead, n - 1);

  // A call made ahead gives its answer, or throws its error, where the walk takes it; one not made is
  // made then.
  CallAhead answered, failed, not_made;
  answered.make([] { return Json{{"a", 1}}; });
  // The error is kept inside the object and make itself does not throw. It comes out at take,
  // where the rule expects the call to fail.
  failed.make(
      []() -> Json { throw ::aws::ServiceError("Throttling", "slow down", 400, "DescribeImageAttribute"); });
  int calls = 0;
  const auto call = [&] {
    ++calls;
    return Json{{"now", true}};
  };
  EXPECT_EQ(answered.take(call), Json({{"a", 1}}));
  EXPECT_THROW(failed.take(call), ::aws::ServiceError);
  // Neither a kept answer nor a kept error makes the call again, so a failed call is not silently
  // retried by the walk.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(not_made.take(call), Json({{"now", true}}));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace drossmark::rules::kit
