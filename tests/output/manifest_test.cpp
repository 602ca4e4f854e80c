#include "drossmark/output/manifest.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "drossmark/util/log.hpp"
#include "drossmark/util/time.hpp"

namespace {
using drossmark::Json;
using drossmark::JsonStyle;
using namespace drossmark::core::schemas;
using namespace drossmark::output::manifest;

const std::string kEmptyChecksum = "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945";

Finding with_hash(const std::string& hash) {
  Finding f{.tenant_id = "acme"};
  f.finding_hash = hash;
  return f;
}

Finding money(std::optional<double> monthly, std::optional<double> adjusted = std::nullopt) {
  Finding f{.tenant_id = "acme",
            .account_id = "111122223333",
            .region = "us-east-1",
            .resource_id = "vol-1",
            .resource_type = "ebs:volume",
            .rule_id = "AWS-EBS-001"};
  f.estimated_monthly_waste_usd = monthly;
  f.adjusted_monthly_waste_usd = adjusted;
  return f;
}

ScanEnvelopeFields base(std::vector<Finding> findings) {
  return {.tenant_id = "acme",
          .provider = "aws",
          .regions = {"us-east-1"},
          .scan_profile = "default",
          .findings = std::move(findings)};
}

TEST(IntegrityChecksum, DigestOfSortedHashesAsCompactJson) {
  struct Case {
    std::vector<std::string> hashes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, kEmptyChecksum},
      // Sorted, duplicates kept: ["a","a","b"].
      {{"b", "a", "a"}, "2819ab78cc3edbe00e0df2eed49a4a1cc7a1003c42f96fa6e24d8c7a5a63d9b6"},
      {{"a", "b", "a"}, "2819ab78cc3edbe00e0df2eed49a4a1cc7a1003c42f96fa6e24d8c7a5a63d9b6"},
      // Non-ASCII written as a lower-case \u escape: ["\u00e9"].
      {{"é"}, "d8f81e7a2fa1455720e881bd1d164699bdc9bd7dd91641754a2ead7107c1ea0a"},
  };
  for (const auto& c : cases) {
    std::vector<Finding> findings;
    for (const auto& h : c.hashes) findings.push_back(with_hash(h));
    EXPECT_EQ(compute_integrity_checksum(findings), c.expected);
    EXPECT_EQ(compute_manifest_hash(findings), c.expected);
  }
}

TEST(ScanEnvelope, EmptyScanDerivesZeroTotalsAndTheEmptyChecksum) {
  auto f = base({});
  f.finding_count = 7;
  f.total_monthly_waste_usd = 99.0;
  f.total_annual_waste_usd = 1188.0;
  ScanEnvelope env(f);
  EXPECT_EQ(env.finding_count, 0);
  EXPECT_EQ(env.total_monthly_waste_usd, 0.0);
  EXPECT_EQ(env.total_annual_waste_usd, 0.0);
  EXPECT_FALSE(env.adjusted_total_monthly_waste_usd);
  EXPECT_FALSE(env.adjusted_total_annual_waste_usd);
  EXPECT_EQ(env.integrity_checksum, kEmptyChecksum);
  EXPECT_EQ(env.drossmark_version, package_version());
  EXPECT_FALSE(env.drossmark_version.empty());
  // Fresh lists for every envelope; a caller's version and checksum stay.
  auto g = base({});
  g.drossmark_version = "9.9.9";
  g.integrity_checksum = "given";
  ScanEnvelope kept(g);
  EXPECT_EQ(kept.drossmark_version, "9.9.9");
  EXPECT_EQ(kept.integrity_checksum, "given");
}

// Money is rounded once: the monthly total is the sum of the findings' cents, the annual twelve times
// the monthly shown, so every view of the scan gives the same figures.
TEST(ScanEnvelope, MonthlyIsTheSumOfCentsAndAnnualComesFromIt) {
  ScanEnvelope env(base({money(10.004), money(std::nullopt)}));
  EXPECT_EQ(env.finding_count, 2);
  EXPECT_EQ(env.total_monthly_waste_usd, 10.0);
  EXPECT_EQ(env.total_annual_waste_usd, 120.0);
  Json d = env.to_dict();
  EXPECT_EQ(drossmark::json_text(d["total_monthly_waste_usd"]), "10.0");
  EXPECT_EQ(drossmark::json_text(d["total_annual_waste_usd"]), "120.0");
}

// With a discount, the total after it counts every finding once: list-priced money discounted
// whether or not its rule stored an adjusted amount, money from the bill (imports, CUR, the Savings
// Plans rules' Cost Explorer figures) as it is, a finding counted under another not at all.
TEST(ScanEnvelope, AdjustedTotals) {
  const auto with = [](Finding f, const std::string& basis, const std::string& rule) {
    f.pricing_basis = basis;
    if (!rule.empty()) f.rule_id = rule;
    f.finding_hash = compute_finding_hash(f.tenant_id, f.account_id, f.region, f.resource_id, f.rule_id);
    return f;
  };
  Finding counted_elsewhere = money(8.0, 6.0);
  counted_elsewhere.evidence["counted_in"] = "other";
  auto f = base({money(10.0, 7.5), money(5.0), with(money(3.0), "actual", "HUB-Ec2Instance"),
                 with(money(2.0, 2.0), "cur-amortized", ""), with(money(4.0), "on-demand", "AWS-SP-001"),
                 counted_elsewhere, money(std::nullopt)});
  f.discount_factor = 0.75;
  ScanEnvelope env(f);
  ASSERT_TRUE(env.adjusted_total_monthly_waste_usd);
  EXPECT_EQ(*env.adjusted_total_monthly_waste_usd, 7.5 + 3.75 + 3.0 + 2.0 + 4.0);
  EXPECT_EQ(env.adjusted_total_annual_waste_usd, 243.0);
  EXPECT_EQ(env.total_monthly_waste_usd, 24.0);

  // Read back, the totals are derived again, also over a stored total that left findings out.
  Json d = env.to_dict();
  EXPECT_EQ(d["adjusted_total_monthly_waste_usd"], 20.25);
  d["adjusted_total_monthly_waste_usd"] = 7.5;
  d["adjusted_total_annual_waste_usd"] = 90.0;
  const ScanEnvelope back = ScanEnvelope::from_dict(d);
  EXPECT_EQ(back.adjusted_total_monthly_waste_usd, 20.25);
  EXPECT_EQ(back.adjusted_total_annual_waste_usd, 243.0);

  {  // A discount and no findings: nothing after discount either, written as 0.0.
    auto none = base({});
    none.discount_factor = 0.75;
    const Json empty = ScanEnvelope(none).to_dict();
    EXPECT_EQ(empty["adjusted_total_monthly_waste_usd"], 0.0);
    EXPECT_EQ(empty["discount_factor"], 0.75);
  }
  {  // No discount: no adjusted totals are computed; a given adjusted monthly total stays and its
     // annual one is derived.
    auto plain = base({money(10.0, 1.0)});
    EXPECT_FALSE(ScanEnvelope(plain).adjusted_total_monthly_waste_usd);
    plain.adjusted_total_monthly_waste_usd = 2.004;
    plain.adjusted_total_annual_waste_usd = 1.0;
    ScanEnvelope given(plain);
    EXPECT_EQ(given.adjusted_total_monthly_waste_usd, 2.004);
    EXPECT_EQ(given.adjusted_total_annual_waste_usd, 24.05);
  }
}

TEST(ScanEnvelope, MapHasTheKeysInOrderWithExplanations) {
  Finding with_fix = money(1.0);
  with_fix.resource_id = "vol-9";
  with_fix.remediation = Remediation{.cli_script = "#!/bin/bash\n", .preconditions = {"Snapshot first"}};
  Finding without_fix = money(2.0);
  auto f = base({with_fix, without_fix});
  f.spend_context_pct = 12.345;
  f.failed_rules = {Json{{"rule_id", "AWS-EC2-001"}, {"error", "AccessDenied"}}};
  f.org_management_account_id = "999";
  ScanEnvelope env(f);
  Json d = env.to_dict();

  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected = {"tenant_id",
                                             "provider",
                                             "regions",
                                             "scan_profile",
                                             "scanned_at",
                                             "integrity_checksum",
                                             "manifest_hash",
                                             "finding_count",
                                             "total_monthly_waste_usd",
                                             "pricing_basis",
                                             "discount_factor",
                                             "adjusted_total_monthly_waste_usd",
                                             "total_annual_waste_usd",
                                             "adjusted_total_annual_waste_usd",
                                             "spend_context_pct",
                                             "failed_rules",
                                             "narrative",
                                             "drossmark_version",
                                             "account_summaries",
                                             "org_management_account_id",
                                             "failed_lookups",
                                             "failed_accounts",
                                             "rules_run",
                                             "failed_imports",
                                             "unscanned_regions",
                                             "closed_by_organization",
                                             "integrity_checksum_version",
                                             "findings"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(d["manifest_hash"], d["integrity_checksum"]);
  EXPECT_EQ(d["spend_context_pct"], 12.35);
  EXPECT_EQ(d["failed_rules"][0]["error"], "AccessDenied");
  // Not recorded: null, which readers take as "every rule of the build", as before the key existed.
  EXPECT_TRUE(d["rules_run"].is_null());
  EXPECT_EQ(d["failed_lookups"], Json::array());
  EXPECT_EQ(
      d["findings"][0]["remediation"]["explanation"],
      "This script will delete orphaned EBS volume vol-9. Before proceeding: Snapshot first. Blast radius is "
      "LOW.");
  EXPECT_FALSE(d["findings"][1]["remediation"].is_object() &&
               d["findings"][1]["remediation"].contains("explanation"));
  // The explanation is never stored on the record.
  EXPECT_EQ(env.findings[0].remediation->preconditions, std::vector<std::string>{"Snapshot first"});
}

TEST(ScanEnvelope, FullEnvelopeRoundTripsThroughJsonText) {
  Finding a = money(10.004, 8.0);
  a.remediation =
      Remediation{.cli_script = "aws ec2 delete-volume --volume-id vol-1", .preconditions = {"x"}};
  a.tags = {{"Owner", "team-é"}};
  a.evidence = {{"attached", false}, {"size_gb", 100}};
  a.drift_status = "new";
  a.priority_score = 0.5;
  a.priority_label = "P2";
  Finding b = money(std::nullopt);
  b.resource_id = "vol-2";
  b.finding_hash = compute_finding_hash(b.tenant_id, b.account_id, b.region, b.resource_id, b.rule_id);
  auto f = base({a, b});
  f.regions = {"us-east-1", "eu-west-1"};
  f.discount_factor = 0.8;
  f.spend_context_pct = 3.5;
  f.narrative = Json{{"headline", "Waste found"}};
  f.account_summaries = {Json{{"account_id", "111122223333"}, {"monthly_waste_usd", 10.0}}};
  f.org_management_account_id = "999988887777";
  f.pricing_basis = "mixed";
  f.failed_lookups = {Json{{"rule_id", "AWS-RDS-003"},
                           {"account_id", "111122223333"},
                           {"region", "us-east-1"},
                           {"operation", "rds:ListTagsForResource"},
                           {"error_code", "AccessDenied"},
                           {"unjudged", 2}}};
  f.failed_accounts = {Json{{"account_id", "222233334444"}, {"account_name", "dev"}, {"error", "denied"}}};
  f.rules_run = std::vector<std::string>{"AWS-RDS-003", "AWS-EC2-001"};
  f.add_failed_import("compute-optimizer", "us-east-1", "AccessDeniedException");
  f.add_unscanned_region("eu-west-1", "111122223333", "no answer from its endpoints (Empty reply from server)");
  f.add_closed_by_organization("111122223333", "ap-south-1", "", "explicit deny in a service control policy");
  ScanEnvelope env(f);

  const std::string text = drossmark::json_text(env.to_dict(), JsonStyle::Indent2);
  ScanEnvelope back = ScanEnvelope::from_dict(Json::parse(text));
  EXPECT_EQ(drossmark::json_text(back.to_dict(), JsonStyle::Indent2), text);
  EXPECT_EQ(back.integrity_checksum, env.integrity_checksum);
  EXPECT_EQ(back.finding_count, 2);
  EXPECT_EQ(back.total_monthly_waste_usd, env.total_monthly_waste_usd);
  EXPECT_EQ(back.findings[0].finding_id, a.finding_id);
  EXPECT_EQ(back.findings[0].remediation, a.remediation);
  EXPECT_EQ(back.failed_lookups, f.failed_lookups);
  EXPECT_EQ(back.failed_accounts, f.failed_accounts);
  EXPECT_EQ(back.rules_run, f.rules_run);
  EXPECT_EQ(back.failed_imports, f.failed_imports);
  EXPECT_EQ(back.unscanned_regions, f.unscanned_regions);
  EXPECT_EQ(back.closed_by_organization, f.closed_by_organization);
  EXPECT_TRUE(back.is_partial());
}

// What the organization closed whole is recorded apart and makes no scan partial, nor do the look-ups it
// refused (recorded as ClosedByOrganization); any other failed look-up beside them does. An envelope
// without the key, or of version 1 written out again with none, reads and verifies as it did.
TEST(ScanEnvelope, ClosuresAreRecordedApartAndLeaveTheScanComplete) {
  auto f = base({money(1.0)});
  f.add_closed_by_organization("111122223333", "eu-west-1", "", "explicit deny in a service control policy");
  f.add_closed_by_organization("111122223333", "us-east-1", "kafka", "no service control policy allows it");
  f.add_failed_lookup({"AWS-S3-001", "111122223333", "us-east-1", "kafka:ListClustersV2", "ClosedByOrganization",
                       std::nullopt, "no service control policy allows it"});
  const ScanEnvelope env(f);
  EXPECT_FALSE(env.is_partial());
  const Json d = env.to_dict();
  EXPECT_EQ(d["closed_by_organization"],
            Json::parse(R"([{"account_id":"111122223333","region":"eu-west-1","service":"",
                             "denied_by":"explicit deny in a service control policy"},
                            {"account_id":"111122223333","region":"us-east-1","service":"kafka",
                             "denied_by":"no service control policy allows it"}])"));
  const ScanEnvelope back = ScanEnvelope::from_dict(d);
  EXPECT_EQ(back.closed_by_organization, env.closed_by_organization);
  EXPECT_FALSE(back.is_partial());
  // The checksum covers them: a closure taken away or changed does not verify; an envelope that closes
  // nothing keeps the checksum it always had.
  Json dropped = d;
  dropped["closed_by_organization"] = Json::array({d["closed_by_organization"][1]});
  EXPECT_THROW(ScanEnvelope::from_dict(dropped), IntegrityError);
  Json moved = d;
  moved["closed_by_organization"][0]["region"] = "us-east-1";
  EXPECT_THROW(ScanEnvelope::from_dict(moved), IntegrityError);
  EXPECT_NE(env.integrity_checksum, compute_integrity_checksum(env.findings, INTEGRITY_VERSION));
  EXPECT_EQ(ScanEnvelope(base({money(1.0)})).integrity_checksum,
            compute_integrity_checksum(env.findings, INTEGRITY_VERSION));

  auto refused = f;
  refused.add_failed_lookup({"AWS-S3-001", "111122223333", "us-east-1", "glue:GetDatabases", "AccessDeniedException"});
  EXPECT_TRUE(ScanEnvelope(refused).is_partial());

  // Written before the key existed: it reads with none, and its checksum of version 1 still verifies.
  auto first = base({money(1.0), money(2.0)});
  first.integrity_checksum_version = INTEGRITY_V1_HASHES;
  first.drossmark_version = "0.1.0";  // as the writers of version 1 named themselves
  const Json older = ScanEnvelope(first).to_dict();
  EXPECT_FALSE(older.contains("closed_by_organization"));
  const ScanEnvelope read = ScanEnvelope::from_dict(older);
  EXPECT_TRUE(read.closed_by_organization.empty());
  EXPECT_EQ(read.integrity_checksum_version, INTEGRITY_V1_HASHES);
  // Written out again by this build (as it came in, without the key), it is still read as version 1.
  EXPECT_EQ(ScanEnvelope::from_dict(read.to_dict()).integrity_checksum_version, INTEGRITY_V1_HASHES);
  Json wrong = d;
  wrong["closed_by_organization"] = Json::array({"eu-west-1"});
  EXPECT_THROW(ScanEnvelope::from_dict(wrong), std::invalid_argument);
}

// An envelope written before look-ups, failed accounts and the rules that ran were recorded reads as
// it did (its checksum, over the finding hashes only, still verifies); one that lists a look-up is
// partial; keys of the wrong type are refused.
TEST(ScanEnvelope, EnvelopesWithoutTheLaterKeysStillRead) {
  ScanEnvelope env(base({money(1.0), money(2.0)}));
  Json older = env.to_dict();
  for (const char* key : {"failed_lookups", "failed_accounts", "rules_run", "failed_imports", "unscanned_regions"})
    older.erase(key);
  const ScanEnvelope back = ScanEnvelope::from_dict(older);
  EXPECT_EQ(back.integrity_checksum, env.integrity_checksum);
  EXPECT_FALSE(back.rules_run.has_value());
  EXPECT_FALSE(back.is_partial());

  Json partial = older;
  partial["failed_lookups"] =
      Json::array({Json{{"rule_id", "AWS-SP-001"}, {"operation", "ce:GetSavingsPlansCoverage"}}});
  EXPECT_TRUE(ScanEnvelope::from_dict(partial).is_partial());
  EXPECT_EQ(ScanEnvelope::from_dict(partial).integrity_checksum, env.integrity_checksum);
  // A failed import alone, or a region where nothing could be read, makes the scan partial too.
  for (const auto& [key, entry] : std::vector<std::pair<std::string, Json>>{
           {"failed_imports", Json{{"source", "cur"}, {"region", "us-east-1"}, {"error", "x"}}},
           {"unscanned_regions", Json{{"region", "eu-west-1"}, {"account_id", ""}, {"reason", "x"}}}}) {
    Json one = older;
    one[key] = Json::array({entry});
    EXPECT_TRUE(ScanEnvelope::from_dict(one).is_partial()) << key;
  }

  for (const auto& [key, value] :
       std::vector<std::pair<std::string, Json>>{{"rules_run", "AWS-EC2-001"},
                                                 {"rules_run", Json::array({1})},
                                                 {"failed_lookups", Json::object()},
                                                 {"failed_imports", Json::array({1})}}) {
    Json wrong = older;
    wrong[key] = value;
    EXPECT_THROW(ScanEnvelope::from_dict(wrong), std::invalid_argument) << key;
  }
}

// The text written one finding at a time must be the indented text of the whole map, byte for byte:
// nesting, separators, escapes (line breaks inside scripts stay escaped, never re-indented).
TEST(ScanEnvelope, TextIsTheIndentedTextOfTheMap) {
  Finding scripted = money(10.004, 8.0);
  scripted.remediation = Remediation{.cli_script = "#!/bin/bash\n  echo \"vol-1\"\n", .preconditions = {"x"}};
  scripted.tags = {{"Owner", "team-é"}};
  scripted.evidence = {{"attached", false},
                       {"empty_map", Json::object()},
                       {"empty_list", Json::array()},
                       {"nested", {{"ids", {"a", "b"}}, {"sizes", {1, 2.5}}}}};
  Finding plain = money(std::nullopt);
  plain.resource_id = "vol-2";
  auto full = base({scripted, plain, scripted});
  full.narrative = Json{{"headline", "Waste found"}, {"recommendations", {"one", "two"}}};
  full.failed_rules = {Json{{"rule_id", "AWS-EC2-001"}, {"error", "AccessDenied"}}};
  full.account_summaries = {Json{{"account_id", "111122223333"}, {"monthly_waste_usd", 10.0}}};
  full.failed_lookups = {Json{{"rule_id", "AWS-S3-004"}, {"unjudged", nullptr}}};
  full.rules_run = std::vector<std::string>{"AWS-S3-004"};

  for (const auto& fields : {base({}), base({plain}), full}) {
    const ScanEnvelope env(fields);
    std::ostringstream text;
    env.write_json_text(text);
    EXPECT_EQ(text.str(), drossmark::json_text(env.to_dict(), JsonStyle::Indent2))
        << fields.findings.size() << " findings";
  }
}

TEST(ScanEnvelope, FromDictVerifiesTheStoredChecksum) {
  ScanEnvelope env(base({money(1.0), money(2.0)}));
  Json d = env.to_dict();

  Json corrupt = d;
  corrupt["findings"][0]["estimated_monthly_waste_usd"] = 9.0;
  std::string recomputed = compute_integrity_checksum(
      ScanEnvelope::from_dict(corrupt, {.verify = false}).findings, INTEGRITY_VERSION);
  try {
    ScanEnvelope::from_dict(corrupt);
    FAIL() << "mismatch not detected";
  } catch (const IntegrityError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Integrity checksum mismatch: stored=" + env.integrity_checksum.substr(0, 16) +
                  "... recomputed=" + recomputed.substr(0, 16) + "... — data may be corrupt");
  }
  // Unverified, the stored checksum is kept as it is.
  EXPECT_EQ(ScanEnvelope::from_dict(corrupt, {.verify = false}).integrity_checksum, env.integrity_checksum);

  Json short_sum = d;
  short_sum["integrity_checksum"] = "abc";
  try {
    ScanEnvelope::from_dict(short_sum);
    FAIL();
  } catch (const IntegrityError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Integrity checksum mismatch: stored=abc... recomputed=", 0), 0u);
  }

  // An empty integrity_checksum falls back to the legacy key.
  Json legacy = d;
  legacy["integrity_checksum"] = "";
  legacy["manifest_hash"] = "feedface";
  EXPECT_THROW(ScanEnvelope::from_dict(legacy), IntegrityError);
  legacy["manifest_hash"] = env.integrity_checksum;
  EXPECT_EQ(ScanEnvelope::from_dict(legacy).integrity_checksum, env.integrity_checksum);
}

TEST(ScanEnvelope, FromDictWithoutChecksumWarnsAndComputesOne) {
  drossmark::log::Capture capture;
  Json d = ScanEnvelope(base({money(1.0)})).to_dict();
  d.erase("integrity_checksum");
  d.erase("manifest_hash");
  d.erase("drossmark_version");
  d.erase("scanned_at");
  ScanEnvelope env = ScanEnvelope::from_dict(d);
  EXPECT_EQ(env.integrity_checksum, compute_integrity_checksum(env.findings, INTEGRITY_VERSION));
  EXPECT_EQ(env.drossmark_version, package_version());
  EXPECT_TRUE(drossmark::Timestamp::try_parse_iso(env.scanned_at));
  EXPECT_EQ(capture.messages(spdlog::level::warn).size(), 1u);
  capture.clear();
  ScanEnvelope::from_dict(d, {.verify = false});
  EXPECT_TRUE(capture.messages(spdlog::level::warn).empty());
}

TEST(ScanEnvelope, FromDictRefusesBadInput) {
  Json d = ScanEnvelope(base({money(1.0)})).to_dict();
  EXPECT_THROW(ScanEnvelope::from_dict(Json::array()), std::invalid_argument);

  Json missing = d;
  missing.erase("provider");
  missing.erase("scan_profile");
  try {
    ScanEnvelope::from_dict(missing);
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_NE(std::string(e.what()).find("'provider'"), std::string::npos);
  }
  // A corrupt checksum is reported before a missing key.
  missing["integrity_checksum"] = "0000";
  EXPECT_THROW(ScanEnvelope::from_dict(missing), IntegrityError);

  Json wrong = d;
  wrong["regions"] = "us-east-1";
  EXPECT_THROW(ScanEnvelope::from_dict(wrong), std::invalid_argument);
}
}  // namespace
