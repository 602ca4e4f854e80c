/*
 * Feeds scripted secret listings to the UnusedSecret rule and checks which secrets become
 * findings, with what evidence, confidence, price and advice. A test builds records with secret(),
 * wraps them in pages of a fake account with account_with(), and passes that account to run(),
 * which scans at one fixed time so that ages come out the same on every execution. Tests that also
 * care about failed look-ups call scan_recording_lookups instead of run(). Several then hand a
 * finding to generate_remediation, so the evidence keys checked here are also the input of the
 * advice.
 */
#include "drossmark/rules/orphaned/dormant_credentials.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/pricing/snapshot.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/references/source_table.hpp"
#include "drossmark/remediation/sanitize.hpp"
#include "rules/rule_test_support.hpp"
#include "support/references_support.hpp"

namespace drossmark::rules::orphaned::dormant_credentials {
namespace {
using core::schemas::Confidence;
using core::schemas::OwnershipSignal;
using drossmark::testing::fake_account;
using drossmark::testing::FakeAws;
using drossmark::testing::scan_time;

// The default creation date lies more than a year before the scan time (2025-01-31 12:00 UTC, as
// the expected ages below imply). A record without a last read is therefore old enough to be
// reported unless a test changes the date.
Json secret(const std::string& name, const Json& extra = Json::object()) {
  Json s = {{"ARN", "arn:aws:secretsmanager:us-east-1:111122223333:secret:" + name},
            {"Name", name},
            {"CreatedDate", "2024-01-01T00:00:00+00:00"}};
  // Keys in `extra` replace the defaults, so a test can also override CreatedDate, even with null.
  s.update(extra);
  return s;
}

// The last read `days` (fractional) before the scan time, as ISO text.
Json read_days_ago(double days) {
  // A negative argument gives a time after the scan: read_days_ago(-1) is one day in the future.
  return scan_time().plus_days(-days).isoformat();
}

// The outer vector holds pages and the inner one the records of a page, so {{s}} is one page with
// one secret and {{}, {}} is two empty pages.
std::shared_ptr<FakeAws> account_with(const std::vector<std::vector<Json>>& pages) {
  auto aws = fake_account();
  drossmark::testing::script_no_references(*aws);
  std::vector<Json> out;
  for (const auto& p : pages) out.push_back({{"SecretList", p}});
  aws->pages("secretsmanager", "ListSecrets", out);
  return aws;
}

// Overwrites whatever scan time the caller put in the options. Without options the scan has no
// cost estimator and no exemption checker, which some tests below rely on.
std::vector<Finding> run(const std::shared_ptr<FakeAws>& aws, ScanOptions options = {}) {
  options.scan_time = scan_time();
  return UnusedSecret().scan(*aws->session(), "us-east-1", "tenant-1", std::move(options));
}

// Pins both limits of the access age: 90 days is inclusive for reporting, while 180 days must be
// exceeded before the confidence rises to HIGH.
TEST(UnusedSecret, AccessAgeDecidesAndScores) {
  struct Case {
    std::string name;
    // A marker string is needed because null is itself one of the cases: a missing key and a key
    // holding null are tested separately.
    Json last_accessed;  // absent when the string "absent"
    bool reported;
    // Null is also the expected evidence for a secret with no usable read date, not just a filler
    // for rows that report nothing.
    Json days = nullptr;
    // Unowned, rotation off: HIGH only when the access signal scores in full (never read, or > 180 days).
    Confidence confidence = Confidence::LOW;
  };
  // Evidence ages are rounded to one decimal, but the limits are applied to the exact age. 123
  // days 11 hours is 123.458 and shows as 123.5. 89 days 23 hours is 89.958, which would round to
  // 90.0, yet it is not reported. 180 days and one second shows as 180.0 and still scores HIGH.
  const Case cases[] = {
      {"exactly 90 days", read_days_ago(90), true, 90.0, Confidence::MEDIUM},
      {"89 days 23 hours", read_days_ago(89 + 23.0 / 24), false},
      {"exactly 180 days", read_days_ago(180), true, 180.0, Confidence::MEDIUM},
      {"180 days and a second", read_days_ago(180 + 1.0 / 86400), true, 180.0, Confidence::HIGH},
      {"123 days 11 hours", read_days_ago(123 + 11.0 / 24), true, 123.5, Confidence::MEDIUM},
      {"never read", "absent", true, nullptr, Confidence::HIGH},
      {"null", nullptr, true, nullptr, Confidence::HIGH},
      {"unparsable", "last tuesday", true, nullptr, Confidence::HIGH},
      {"in the future", read_days_ago(-1), false},
      {"no time zone", "2024-10-01T12:00:00", true, 122.0, Confidence::MEDIUM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json s = secret("db-password");
    if (c.last_accessed != "absent") s["LastAccessedDate"] = c.last_accessed;
    // Must exist before the scan runs, since the unparsable case looks for a message logged during
    // it.
    log::Capture logs;
    auto findings = run(account_with({{s}}));
    // An ASSERT, because the lines below index findings[0]. A failure here ends the whole test, so
    // later rows are not tried.
    ASSERT_EQ(findings.size(), c.reported ? 1u : 0u);
    if (!c.reported) continue;
    EXPECT_EQ(findings[0].evidence["days_since_access"], c.days);
    EXPECT_EQ(findings[0].confidence, c.confidence);
    // An unreadable date counts as never read, but not silently: the message names the secret and
    // quotes the raw value.
    if (c.name == "unparsable") {
      EXPECT_TRUE(logs.contains("Could not parse LastAccessedDate for db-password: last tuesday"));
    }
    // A time without a zone is taken as UTC and written back with the offset. From 2024-10-01
    // 12:00 to the scan is 30 + 30 + 31 + 31 = 122 days.
    if (c.name == "no time zone") {
      EXPECT_EQ(findings[0].evidence["last_accessed_date"], "2024-10-01T12:00:00+00:00");
    }
  }
}

// A secret nobody has read yet is waste only once it has existed for the whole access window: one
// made last week has simply not been read yet. An age that cannot be known is not old.
TEST(UnusedSecret, NeverReadSecretsMustBeOldEnough) {
  struct Case {
    std::string name;
    Json created;  // absent when the string "absent"
    bool reported;
  };
  // These records have no LastAccessedDate, so the creation age alone decides. The limit is
  // inclusive, as it is for reads: exactly 90 days is reported. The date without a zone is read as
  // UTC and lies 120 days back. A missing or unreadable date suppresses the finding, the opposite
  // of an unreadable last read, which leaves the secret reportable.
  const Case cases[] = {
      {"created seconds before the scan", scan_time().plus_days(-1.0 / 86400).isoformat(), false},
      {"created 89 days ago", scan_time().plus_days(-89).isoformat(), false},
      {"created exactly 90 days ago", scan_time().plus_days(-90).isoformat(), true},
      {"created without a time zone, 120 days ago", "2024-10-03T12:00:00", true},
      {"no creation date", "absent", false},
      {"an unreadable creation date", "soon", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json s = secret("new-secret");
    // The key has to be erased, because secret() always fills in a creation date.
    if (c.created == "absent")
      s.erase("CreatedDate");
    else
      s["CreatedDate"] = c.created;
    EXPECT_EQ(run(account_with({{s}})).size(), c.reported ? 1u : 0u);
  }
  // A secret last read long ago is judged by that read, whatever its creation date says.
  EXPECT_EQ(run(account_with(
                    {{secret("read", {{"LastAccessedDate", read_days_ago(100)}, {"CreatedDate", nullptr}})}}))
                .size(),
            1u);
}

// The fee is the pricing snapshot's price for the region; without one, the built-in $0.40 stands in
// and the finding says so.
TEST(UnusedSecret, PricedFromTheSnapshotOfTheRegion) {
  const auto prices = drossmark::testing::snapshot_of(
      {{"secretsmanager", {{"secret_month", {{"sa-east-1", 0.48}, {"us-east-1", 0.4}}}}}});
  // One trail is passed through the three look-ups below and gathers a note only when a built-in
  // price is used, so the order of the checks matters: the evidence must be shown empty before the
  // ap-east-9 look-up adds its note.
  pricing::price_source::PriceTrail trail;
  EXPECT_EQ(secret_price_per_month("sa-east-1", *prices, &trail), 0.48);
  EXPECT_EQ(secret_price_per_month("us-east-1", *prices, &trail), 0.4);
  Json evidence = Json::object();
  trail.mark(evidence);
  EXPECT_EQ(evidence, Json::object());  // no stand-in was needed

  // The snapshot has prices for two regions and this is neither. The amount equals the us-east-1
  // price, so the number alone would not reveal the fallback; the evidence keys checked next do.
  EXPECT_EQ(secret_price_per_month("ap-east-9", *prices, &trail), 0.40);
  trail.mark(evidence);
  EXPECT_EQ(evidence["price_source"], "fallback");
  EXPECT_EQ(
      evidence["price_note"],
      "No pricing-snapshot price for secretsmanager secret_month in ap-east-9: priced at the built-in $0.40 "
      "per secret-month");

  const pricing::snapshot::SnapshotLoader unreadable("/nonexistent/pricing-snapshot.json");
  // A fresh trail keeps the ap-east-9 note out of the exact comparison below. The wording also
  // differs: an unreadable snapshot is told apart from one that merely lacks the region.
  pricing::price_source::PriceTrail unread;
  EXPECT_EQ(secret_price_per_month("us-east-1", unreadable, &unread), 0.40);
  EXPECT_EQ(unread.notes(),
            std::vector<std::string>{"The pricing snapshot could not be read for secretsmanager "
                                     "secret_month in us-east-1: priced at the built-in $0.40 per "
                                     "secret-month"});
}

// Rotation does not keep a dormant secret from being reported; it is only carried into the
// evidence. Ownership comes from the tag key: `created-by` counts even with an empty value,
// whereas `OWNER` does not match at all.
TEST(UnusedSecret, SignalsRotationAndOwnership) {
  struct Case {
    std::string name;
    Json extra;
    OwnershipSignal ownership;
  };
  const Case cases[] = {
      {"read 100 days ago, rotated, owned",
       {{"LastAccessedDate", read_days_ago(100)},
        {"RotationEnabled", true},
        {"Tags", {{{"Key", "created-by"}, {"Value", ""}}}}},
       OwnershipSignal::OWNED},
      {"never read, rotated, owned",
       {{"RotationEnabled", true}, {"Tags", {{{"Key", "Team"}, {"Value", "payments"}}}}},
       OwnershipSignal::OWNED},
      {"a key differing in case is no owner",
       {{"RotationEnabled", false}, {"Tags", {{{"Key", "OWNER"}, {"Value", "x"}}}}},
       OwnershipSignal::UNOWNED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto findings = run(account_with({{secret("s", c.extra)}}));
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].ownership_signal, c.ownership);
    EXPECT_EQ(findings[0].evidence["rotation_enabled"], c.extra.value("RotationEnabled", false));
  }
}

TEST(UnusedSecret, DeletedExemptAndParkedSecrets) {
  const exemptions::label_waiver::ExemptionChecker checker;
  log::Capture logs;
  // All four were created long ago and never read, so age alone would report each of them. What
  // differs is the deletion date and the tags: against a scan on 2025-01-31, an exemption until
  // 2026-01-01 still holds and one until 2025-01-01 has lapsed.
  auto aws =
      account_with({{secret("deleted", {{"DeletedDate", "2025-01-20T00:00:00+00:00"}}),
                     secret("exempt", {{"Tags", {{{"Key", "drossmark:exempt"}, {"Value", "2026-01-01"}}}}}),
                     secret("expired", {{"Tags", {{{"Key", "drossmark:exempt"}, {"Value", "2025-01-01"}}}}}),
                     secret("parked", {{"Tags", {{{"Key", "drossmark:parked"}, {"Value", "true"}}}}})}});
  auto findings = run(aws, {.exemption_checker = &checker});
  // The two survivors are expected in listing order, which the indexes below depend on.
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].evidence["secret_name"], "expired");
  // A lapsed exemption is treated as none: the secret is reported without an extra mark in its
  // evidence.
  EXPECT_FALSE(findings[0].evidence.contains("exempt_expired"));
  EXPECT_EQ(findings[1].evidence["secret_name"], "parked");  // parking does not apply to secrets
  EXPECT_TRUE(logs.contains("Skipping exempt secret exempt"));
  // A secret already scheduled for deletion is passed over without a log line, unlike an exempt
  // one.
  EXPECT_FALSE(logs.contains("deleted"));
  // The same exempt record is reported when no checker is supplied: the tag has no effect by
  // itself.
  EXPECT_EQ(run(account_with({{secret(
                    "exempt", {{"Tags", {{{"Key", "drossmark:exempt"}, {"Value", "2026-01-01"}}}}})}}))
                .size(),
            1u);
}

TEST(UnusedSecret, ListingFailuresAndEmptyPages) {
  {
    // The block ends this capture before the failure part starts its own, so the check for no
    // records covers just the two empty listings.
    log::Capture logs;
    EXPECT_TRUE(run(account_with({{}, {}})).empty());
    auto aws = fake_account();
    // This page lacks the SecretList key altogether, which must behave like an empty list and not
    // raise or log anything.
    aws->pages("secretsmanager", "ListSecrets", {Json::object()});
    EXPECT_TRUE(run(aws).empty());
    EXPECT_TRUE(logs.records().empty());
  }
  auto aws = fake_account();
  aws->fail("secretsmanager", "ListSecrets", "AccessDeniedException", "no");
  log::Capture logs;
  // run() returns findings alone, and an empty list would look the same as an account without
  // secrets. This helper also returns the look-ups that failed.
  auto result = drossmark::testing::scan_recording_lookups(UnusedSecret(), *aws->session(), "us-east-1");
  EXPECT_TRUE(result.findings.empty());
  EXPECT_EQ(logs.messages(spdlog::level::warn),
            std::vector<std::string>{"AWS-SECRETS-001: Could not list Secrets Manager secrets — skipping"});
  // Not a clean "no secrets": the failure is recorded with the run.
  ASSERT_EQ(result.lookups.size(), 1u);
  EXPECT_EQ(result.lookups[0].operation, "secretsmanager:ListSecrets");
  EXPECT_EQ(result.lookups[0].error_code, "AccessDeniedException");
  EXPECT_EQ(result.lookups[0].unjudged, std::nullopt);
}

// What depends on a dormant secret: a service that owns it (no finding: it cannot be deleted on its
// own), its replicas or its primary, its rotation function (named in the evidence and the advice).
TEST(UnusedSecret, OwnersReplicasAndRotationFunctions) {
  // Past 180 days, so every record here would be reported on age and any gap in the findings comes
  // from its dependencies.
  const Json old = read_days_ago(200);
  // PrimaryRegion is compared with the scanned region, us-east-1: equal makes the record the
  // primary, different makes it a replica of the region named.
  auto aws = account_with({{
      secret("rds!db-1", {{"LastAccessedDate", old}, {"OwningService", "rds"}}),
      secret("primary", {{"LastAccessedDate", old}, {"PrimaryRegion", "us-east-1"}}),
      secret("replica", {{"LastAccessedDate", old}, {"PrimaryRegion", "eu-west-1"}}),
      secret("rotated", {{"LastAccessedDate", old},
                         {"RotationLambdaARN", "arn:aws:lambda:us-east-1:111122223333:function:rotate"}}),
      secret("plain", {{"LastAccessedDate", old}}),
  }});
  aws->on("secretsmanager", "DescribeSecret",
          {{"PrimaryRegion", "us-east-1"},
           {"ReplicationStatus", Json::array({{{"Region", "eu-west-1"}, {"Status", "InSync"}}})}});
  auto result = drossmark::testing::scan_recording_lookups(UnusedSecret(), *aws->session(), "us-east-1");
  // Captures `result` by reference, so after the second scan assigns to it, the same lambda
  // searches the new findings. Pointers obtained earlier must not be kept across that assignment.
  // Returns null when the secret was not reported.
  auto of = [&](const std::string& name) -> const Finding* {
    for (const auto& f : result.findings)
      if (f.evidence["secret_name"] == name) return &f;
    return nullptr;
  };
  EXPECT_FALSE(of("rds!db-1"));
  ASSERT_TRUE(of("primary") && of("replica") && of("rotated") && of("plain"));
  EXPECT_EQ(of("primary")->evidence["replica_regions"], Json::array({"eu-west-1"}));
  // The replica's evidence needs no extra call, since the listing already names its primary
  // region.
  EXPECT_EQ(of("replica")->evidence["replica_of_region"], "eu-west-1");
  EXPECT_EQ(of("rotated")->evidence["rotation_function_arn"], "arn:aws:lambda:us-east-1:111122223333:function:rotate");
  // The keys are left out, not set to null, when a secret has no such dependency.
  for (const char* key : {"replica_regions", "replica_of_region", "rotation_function_arn"})
    EXPECT_FALSE(of("plain")->evidence.contains(key)) << key;
  EXPECT_EQ(of("plain")->evidence["dependency_checks_unread"], Json::array());
  // Only the primary of a replicated secret is described.
  ASSERT_EQ(aws->calls("secretsmanager", "DescribeSecret").size(), 1u);
  EXPECT_EQ(aws->calls("secretsmanager", "DescribeSecret")[0].params["SecretId"],
            "arn:aws:secretsmanager:us-east-1:111122223333:secret:primary");
  const UnusedSecret rule;
  // Replicas and a rotation function each add one precondition to the three that a plain secret
  // gets.
  EXPECT_EQ(rule.generate_remediation(*of("primary")).preconditions.size(), 4u);
  EXPECT_EQ(rule.generate_remediation(*of("rotated")).preconditions.size(), 4u);
  EXPECT_EQ(rule.generate_remediation(*of("plain")).preconditions.size(), 3u);
  for (const auto& f : result.findings) EXPECT_EQ(f.impact_reach, BlastRadiusLevel::HIGH);

  // Replicas that cannot be listed: the secret is reported, the point named and the failure recorded.
  aws->fail("secretsmanager", "DescribeSecret", "AccessDeniedException", "no");
  // Scans the same account again, now with DescribeSecret failing, and replaces the earlier result
  // that of() reads.
  result = drossmark::testing::scan_recording_lookups(UnusedSecret(), *aws->session(), "us-east-1");
  ASSERT_TRUE(of("primary"));
  EXPECT_EQ(of("primary")->evidence["dependency_checks_unread"],
            Json::array({"secretsmanager:DescribeSecret (AccessDeniedException): replica regions"}));
  EXPECT_EQ(of("primary")->impact_reach, BlastRadiusLevel::HIGH);
  EXPECT_TRUE(rule.generate_remediation(*of("primary")).openops);  // the advice names the place
  ASSERT_EQ(result.lookups.size(), 1u);
  EXPECT_EQ(result.lookups[0].operation, "secretsmanager:DescribeSecret");
}

// Where the account's services name a secret, as the reference map reads them (a function's
// environment, a database's master user secret), and one source of another type.
const char* const SECRET_SOURCES = R"({"sources": [
  {"service": "lambda", "operation": "ListFunctions", "referrer": "Functions[].FunctionName",
   "fields": [{"path": "Functions[].Environment.Variables{}", "types": ["secret"], "kind": "document"}]},
  {"service": "rds", "operation": "DescribeDBInstances", "referrer": "DBInstances[].DBInstanceIdentifier",
   "fields": [{"path": "DBInstances[].MasterUserSecret.SecretArn", "types": ["secret"], "kind": "arn"}]},
  {"service": "autoscaling", "operation": "DescribeAutoScalingGroups", "referrer": "AutoScalingGroups[].AutoScalingGroupName",
   "fields": [{"path": "AutoScalingGroups[].Instances[].InstanceId", "types": ["instance"], "kind": "id", "outcome": "owns"}]}
]})";

// A dormant secret that something names is used: the evidence and the advice name it. One whose places
// could not be read is unknown: the place is named and recorded. A failure of a place that cannot name a
// secret changes nothing. The proposal is text only and the level HIGH in every case.
TEST(UnusedSecret, WhatNamesTheSecret) {
  // Nothing below refers to this object, so it works by staying alive. It must remain a named
  // local: an unnamed temporary would be destroyed before the scans start.
  references::ScopedSourceTable table(references::SourceTable::parse_text(SECRET_SOURCES));
  const std::string arn = "arn:aws:secretsmanager:us-east-1:111122223333:secret:api-key";
  // `script` changes the fake account for one row. `used_by` and `unread` are the exact evidence
  // entries expected, and empty means an empty array.
  struct Case {
    std::string name;
    std::function<void(FakeAws&)> script;
    std::string used_by;
    std::string unread = "";
  };
  // A used_by entry reads as referrer, then service:operation and the field path from the source
  // table: the function `billing` gives "billing (lambda:ListFunctions
  // Functions[].Environment.Variables{})". An unread entry carries the operation and the error
  // code instead. The lambdas hold `arn` by reference, which is fine while they run inside this
  // test.
  const std::vector<Case> cases = {
      {"nothing names it", [](FakeAws&) {}, ""},
      {"a function's environment holds its ARN",
       [&](FakeAws& a) {
         a.on("lambda", "ListFunctions",
              {{"Functions", {{{"FunctionName", "billing"}, {"Environment", {{"Variables", {{"DB_SECRET", arn}}}}}}}}});
       },
       "billing (lambda:ListFunctions Functions[].Environment.Variables{})"},
      {"a database keeps its master password in it",
       [&](FakeAws& a) {
         a.on("rds", "DescribeDBInstances",
              {{"DBInstances", {{{"DBInstanceIdentifier", "orders"}, {"MasterUserSecret", {{"SecretArn", arn}}}}}}});
       },
       "orders (rds:DescribeDBInstances DBInstances[].MasterUserSecret.SecretArn)"},
      {"functions cannot be read", [](FakeAws& a) { a.fail("lambda", "ListFunctions", "AccessDeniedException", "no"); },
       "", "lambda:ListFunctions (AccessDeniedException)"},
      {"a place that names no secret cannot be read",
       [](FakeAws& a) { a.fail("autoscaling", "DescribeAutoScalingGroups", "AccessDenied", "no"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = account_with({{secret("api-key", {{"LastAccessedDate", read_days_ago(200)}})}});
    // Runs after account_with(), so the row's answers are set on top of the account's default
    // ones, and before the scan that reads them.
    c.script(*aws);
    auto result = drossmark::testing::scan_recording_lookups(UnusedSecret(), *aws->session(), "us-east-1");
    ASSERT_EQ(result.findings.size(), 1u);
    const Finding& f = result.findings[0];
    EXPECT_EQ(f.impact_reach, BlastRadiusLevel::HIGH);
    EXPECT_EQ(f.evidence["depended_on_by"], c.used_by.empty() ? Json::array() : Json::array({c.used_by}));
    EXPECT_EQ(f.evidence["dependency_checks_unread"], c.unread.empty() ? Json::array() : Json::array({c.unread}));
    // The autoscaling row expects no recorded failure: its source lists only the type `instance`,
    // so it has no bearing on a secret.
    EXPECT_EQ(result.lookups.size(), c.unread.empty() ? 0u : 1u);
    const Remediation r = UnusedSecret().generate_remediation(f);
    EXPECT_FALSE(r.cli_script);
    EXPECT_FALSE(r.terraform);
    // Advice text appears if something names the secret or if a place could not be read; with
    // neither there is none.
    EXPECT_EQ(r.openops.has_value(), !c.used_by.empty() || !c.unread.empty());
    if (r.openops) {
      // The expected text goes through the same sanitiser as the advice, because the raw entry
      // might not appear there character for character.
      EXPECT_NE(r.openops->find(drossmark::remediation::sanitize::comment_text(c.used_by.empty() ? c.unread : c.used_by)),
                std::string::npos)
          << *r.openops;
    }
  }
}

TEST(UnusedSecret, FindingFieldsAndEvidence) {
  // The argument acts as a percentage discount: 0.40 at 50 percent gives the adjusted 0.20 checked
  // below.
  const pricing::cost_estimator::CostEstimator estimator(50.0);
  auto findings = run(account_with({{secret("api-key", {{"LastAccessedDate", read_days_ago(200)}}),
                                     Json{{"CreatedDate", "2024-01-01T00:00:00Z"}}}}),
                      {.cost_estimator = &estimator});
  ASSERT_EQ(findings.size(), 2u);
  // A copy, so that keys can be erased without altering the scan's own finding.
  Finding f = findings[0];
  // Whether the built-in snapshot prices the region is the snapshot's business (tested above).
  f.evidence.erase("price_source");
  f.evidence.erase("price_note");
  EXPECT_EQ(f.resource_id, "arn:aws:secretsmanager:us-east-1:111122223333:secret:api-key");
  EXPECT_EQ(f.resource_type, "secretsmanager:secret");
  EXPECT_EQ(f.rule_id, "AWS-SECRETS-001");
  EXPECT_EQ(f.account_id, drossmark::testing::TEST_ACCOUNT);
  EXPECT_EQ(f.impact_reach, BlastRadiusLevel::HIGH);
  EXPECT_EQ(f.estimated_monthly_waste_usd, 0.40);
  EXPECT_EQ(f.adjusted_monthly_waste_usd, 0.20);
  // Compares the whole object, so adding, dropping or renaming an evidence key in the rule fails
  // here. The scan time minus 200 days is 2024-07-15 12:00 UTC.
  EXPECT_EQ(f.evidence, Json::parse(R"({"secret_name": "api-key",
      "secret_arn": "arn:aws:secretsmanager:us-east-1:111122223333:secret:api-key",
      "last_accessed_date": "2024-07-15T12:00:00+00:00", "days_since_access": 200.0,
      "created_date": "2024-01-01T00:00:00+00:00", "rotation_enabled": false, "lookback_days": 90,
      "impact_reach_reason": "Deleting a secret that is still referenced by applications will cause authentication failures. Secret names cannot be reused for 7 days after deletion.",
      "cost_estimate_quality": "exact", "depended_on_by": [], "dependency_checks_unread": []})"));
  // A record without name, ARN or dates.
  EXPECT_EQ(findings[1].resource_id, "unknown");
  EXPECT_EQ(findings[1].evidence["secret_name"], "unknown");
  // The creation date is passed on as received, with its `Z`, whereas a last read date is
  // rewritten with a numeric offset.
  EXPECT_EQ(findings[1].evidence["created_date"], "2024-01-01T00:00:00Z");
  // This scan has no estimator, so there is no adjusted amount at all, not one equal to the list
  // price.
  EXPECT_FALSE(run(account_with({{secret("x")}}))[0].adjusted_monthly_waste_usd);
}

TEST(UnusedSecret, TextOnlyProposalPlacesTheName) {
  const UnusedSecret rule;
  Finding f;
  // Slash, hyphen and underscore are accepted, so this name is placed in the restore command
  // unchanged.
  f.evidence = {{"secret_name", "prod/db-main_1"}};
  const Remediation r = rule.generate_remediation(f);
  EXPECT_FALSE(r.cli_script);
  EXPECT_FALSE(r.terraform);
  EXPECT_FALSE(r.openops);
  EXPECT_EQ(r.rollback_steps,
            std::vector<std::string>{"Restore the secret within the 7-30 day recovery window using: aws "
                                     "secretsmanager restore-secret --secret-id prod/db-main_1"});
  // A name the sanitiser would change is not pasted at all: the step would restore another secret.
  for (const std::string name : {"prod/db \"main\" it's", "app+key=1@x", "x\nrm -rf ~", "-dash"}) {
    SCOPED_TRACE(name);
    f.evidence = {{"secret_name", name}};
    // at(0) throws if no rollback step was produced, where plain indexing would be undefined
    // behaviour.
    const std::string step = rule.generate_remediation(f).rollback_steps.at(0);
    EXPECT_EQ(
        step,
        "Restore the secret within the 7-30 day recovery window with aws secretsmanager restore-secret, "
        "naming it by the ARN shown in the Secrets Manager console");
  }
  EXPECT_EQ(r.preconditions,
            (std::vector<std::string>{"Search codebase for references to this secret name/ARN",
                                      "Verify no Lambda functions or ECS tasks reference this secret",
                                      "Check CloudTrail for recent GetSecretValue API calls"}));
  EXPECT_EQ(r.estimated_effort_minutes, 20);
  EXPECT_EQ(r.risk_summary,
            "Secret deletion breaks any application referencing it. AWS has a 7-30 day recovery window.");
  // A finding with no evidence still gets a complete step, with `unknown` as the name.
  const std::string unknown = rule.generate_remediation(Finding{}).rollback_steps.at(0);
  // "--secret-id unknown" is 19 characters long, so this compares just the end of the step.
  // Changing the text means changing the count.
  EXPECT_EQ(unknown.substr(unknown.size() - 19), "--secret-id unknown");
  // With no command in the proposal, stamping must leave the field empty and not create a script
  // that holds only a header.
  EXPECT_EQ(core::detector_core::BaseRule::stamp_proposal_headers(r).cli_script, std::nullopt);
}

}  // namespace
}  // namespace drossmark::rules::orphaned::dormant_credentials
