/*
 * Checks the finding record: its enum texts, its identity hash, its JSON form and the way back
 * from it. The helpers build one fully filled finding and the flat row form in which a store keeps
 * it. The tests send the finding through to_dict, JSON text or that row and then from_dict, and
 * compare the result with the start. They also fix which gaps from_dict fills in, which values it
 * refuses and with what message. The last test sets the limits for a quick win.
 */
#include "drossmark/core/schemas.hpp"

#include <gtest/gtest.h>

#include "drossmark/util/hash.hpp"
#include "drossmark/util/json.hpp"
#include "drossmark/util/time.hpp"

namespace s = drossmark::core::schemas;
using drossmark::Json;

namespace {

// The values mix present, absent and non-ASCII texts with a non-empty list in each list field, so
// a writer that drops or reorders something shows up in the exact text compared later.
s::Remediation full_remediation() {
  return s::Remediation{
      .safe_to_automate = true,
      .requires_approval = false,
      .cli_script = "aws ec2 delete-volume --volume-id vol-1",
      .terraform = std::nullopt,
      .openops = "# alert only",
      .preconditions = {"snapshot taken"},
      .estimated_effort_minutes = 15,
      .rollback_steps = {"restore from snapshot", "attach"},
      .reversible = false,
      .risk_summary = "Low risk — volume unattached",
  };
}

// No finding_id or finding_hash is set, so the record makes both as it is built: two calls give
// different ids and the same hash. The evidence starts with "z_first" and holds nested and
// non-ASCII values, which would expose sorting or loss on the way through JSON.
s::Finding full_finding() {
  return s::Finding{
      .tenant_id = "acme",
      .cloud = s::Cloud::AWS,
      .account_id = "123456789012",
      .region = "eu-west-1",
      .resource_id = "vol-1",
      .resource_type = "ec2:volume",
      .rule_id = "AWS-EBS-001",
      .category = s::Category::COMMITMENT_MISMATCH,
      .confidence = s::Confidence::HIGH,
      .evidence = Json::parse(R"({"z_first":1,"days_unattached":40,"ratio":0.1,"note":"é","nested":{"b":[true,null]}})"),
      .tags = {{"Name", "data"}, {"team", "ops"}},
      .impact_reach = s::BlastRadiusLevel::MEDIUM,
      .ownership_signal = s::OwnershipSignal::OWNED,
      .estimated_monthly_waste_usd = 0.0,  // known to be zero: must not turn into "absent"
      .cumulative_waste_usd = std::nullopt,
      .adjusted_monthly_waste_usd = 12.345,
      .pricing_basis = "actual",
      .remediation = full_remediation(),
      .scanned_at = "2025-01-15T10:30:00+00:00",
      .drift_status = "RECURRING",
      .priority_score = 61.5,
      .priority_label = "P2",
  };
}

// What the findings store does with a finding: JSON columns as text, enums as texts, NULL for absent.
Json stored_row(const s::Finding& f) {
  Json d = f.to_dict();
  Json row = Json::object();
  row["finding_id"] = d["finding_id"];
  // The scan id belongs to the row and is not among the finding's own keys, so reading a row back
  // also shows that from_dict tolerates extra columns.
  row["scan_id"] = "scan-1";
  for (const char* key : {"tenant_id", "cloud", "account_id", "region", "resource_id", "resource_type", "rule_id",
                          "category", "confidence", "impact_reach", "drift_status", "ownership_signal",
                          "estimated_monthly_waste_usd", "cumulative_waste_usd", "adjusted_monthly_waste_usd",
                          "pricing_basis"})
    row[key] = d[key];
  row["evidence_json"] = drossmark::json_text(d["evidence"]);
  row["tags_json"] = drossmark::json_text(d["tags"]);
  // An absent remediation must be a real null. Running the null through json_text would store the
  // four letters "null" as a text instead.
  row["remediation_json"] = f.remediation ? Json(drossmark::json_text(d["remediation"])) : Json(nullptr);
  row["scanned_at"] = d["scanned_at"];
  row["finding_hash"] = d["finding_hash"];
  row["priority_score"] = d["priority_score"];
  row["priority_label"] = d["priority_label"];
  return row;
}

}  // namespace

TEST(Schemas, EnumTexts) {
  EXPECT_EQ(s::to_text(s::Category::COMMITMENT_MISMATCH), "commitment_mismatch");
  EXPECT_EQ(s::to_text(s::Category::SCHEDULE_BLINDNESS), "schedule_blindness");
  EXPECT_EQ(s::to_text(s::Cloud::AWS), "aws");
  EXPECT_EQ(s::to_text(s::Confidence::MEDIUM), "MEDIUM");
  EXPECT_EQ(s::to_text(s::BlastRadiusLevel::LOW), "LOW");
  EXPECT_EQ(s::to_text(s::OwnershipSignal::UNKNOWN), "UNKNOWN");
  // Reading ignores case, so value texts such as "orphaned" and member names such as
  // "COMMITMENT_MISMATCH" are both accepted, while writing uses one fixed form per enum.
  EXPECT_EQ(s::from_text<s::Category>("orphaned"), s::Category::ORPHANED);
  EXPECT_EQ(s::from_text<s::Category>("COMMITMENT_MISMATCH"), s::Category::COMMITMENT_MISMATCH);
  EXPECT_EQ(s::from_text<s::Cloud>("AWS"), s::Cloud::AWS);
  EXPECT_EQ(s::from_text<s::Confidence>("high"), s::Confidence::HIGH);
  EXPECT_EQ(s::from_text<s::OwnershipSignal>("Unowned"), s::OwnershipSignal::UNOWNED);
  try {
    s::from_text<s::BlastRadiusLevel>("CRITICAL");
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    // The message quotes the text as given and names the enum, and from_dict passes it on behind
    // the field's name.
    EXPECT_STREQ(e.what(), "'CRITICAL' is not a valid BlastRadiusLevel");
  }
  EXPECT_THROW(s::from_text<s::Category>(""), std::invalid_argument);
}

TEST(Schemas, RecordMakesIdAndHash) {
  s::Finding a = full_finding();
  s::Finding b = full_finding();
  EXPECT_NE(a.finding_id, b.finding_id);
  // 36 characters is the length of a UUID in its usual text form with hyphens.
  EXPECT_EQ(a.finding_id.size(), 36u);
  EXPECT_EQ(a.finding_hash, b.finding_hash);
  // The hash covers tenant, account, region, resource and rule, joined by "|" in that order.
  // Changing the order or the separator would give known findings a new identity, and stored
  // hashes would no longer match.
  EXPECT_EQ(a.finding_hash, drossmark::sha256_hex("acme|123456789012|eu-west-1|vol-1|AWS-EBS-001"));
  EXPECT_NE(a.finding_hash, s::compute_finding_hash("acme", "123456789012", "eu-west-1", "vol-2", "AWS-EBS-001"));

  drossmark::ManualClock clock(drossmark::Timestamp::utc(2025, 1, 15, 10, 30, 0, 5));
  // The scan time is taken from the default clock while the record is built, so the clock has to
  // be set before the finding and unset before the local clock object ends. The 5 becomes .000005,
  // which makes that argument microseconds.
  drossmark::set_default_clock(&clock);
  s::Finding c{.tenant_id = "t", .region = "us-east-1"};
  drossmark::set_default_clock(nullptr);
  EXPECT_EQ(c.scanned_at, "2025-01-15T10:30:00.000005+00:00");
  EXPECT_EQ(c.pricing_basis, "on-demand");
  EXPECT_EQ(c.ownership_signal, s::OwnershipSignal::UNKNOWN);
}

TEST(Schemas, ToDictKeysAndValues) {
  s::Finding f = full_finding();
  Json d = f.to_dict();
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  // The order is compared too: keys follow the record's fields rather than the alphabet, with the
  // id and the hash at the end.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "tenant_id", "cloud", "account_id", "region", "resource_id", "resource_type", "rule_id",
                      "category", "confidence", "evidence", "tags", "impact_reach", "ownership_signal",
                      "estimated_monthly_waste_usd", "cumulative_waste_usd", "adjusted_monthly_waste_usd",
                      "pricing_basis", "remediation", "scanned_at", "drift_status", "priority_score",
                      "priority_label", "finding_id", "finding_hash"}));
  EXPECT_EQ(d["cloud"], "aws");
  EXPECT_EQ(d["category"], "commitment_mismatch");
  // A known zero must stay a float and an absent amount a null, because readers treat the two
  // differently.
  EXPECT_TRUE(d["estimated_monthly_waste_usd"].is_number_float());
  EXPECT_TRUE(d["cumulative_waste_usd"].is_null());
  EXPECT_EQ(drossmark::json_text(d["remediation"], drossmark::JsonStyle::Compact),
            R"({"safe_to_automate":true,"requires_approval":false,"cli_script":"aws ec2 delete-volume --volume-id vol-1",)"
            R"("terraform":null,"openops":"# alert only","preconditions":["snapshot taken"],"estimated_effort_minutes":15,)"
            R"("rollback_steps":["restore from snapshot","attach"],"reversible":false,"risk_summary":"Low risk \u2014 volume unattached"})");

  s::Finding bare{.tenant_id = "t"};
  EXPECT_TRUE(bare.to_dict()["remediation"].is_null());
}

// The text written straight from the fields is the text of the document to_dict makes, byte for byte:
// escapes, code points past the basic plane, absent texts, empty and one-item lists, negative numbers.
TEST(Schemas, RemediationTextIsTheTextOfItsDocument) {
  s::Remediation odd = full_remediation();
  // The blank after \x01 is needed: a hex escape takes in every hex digit that follows, so
  // "\x01caf" would be read as one escape. The text also holds a byte, \xff, that is not valid
  // UTF-8, which both writers have to treat alike.
  odd.cli_script = "#!/bin/bash\necho \"a\\b\"\t\x01 caf\xc3\xa9 \xf0\x9f\x98\x80 \x7f \xff ~";
  odd.terraform = "";
  odd.openops = std::nullopt;
  odd.preconditions = {};
  odd.rollback_steps = {"one — \"two\""};
  odd.estimated_effort_minutes = -3;
  odd.risk_summary = "";
  for (const s::Remediation& r : {full_remediation(), odd, s::Remediation{}}) {
    // Starting from a non-empty text shows that the writer appends and does not overwrite what the
    // caller already has.
    std::string text = "kept ";
    r.append_json_text(text);
    EXPECT_EQ(text, "kept " + drossmark::json_text(r.to_dict(), drossmark::JsonStyle::Spaced));
  }
}

TEST(Schemas, RoundTripThroughMapAndStoredRow) {
  s::Finding f = full_finding();
  EXPECT_EQ(s::Finding::from_dict(f.to_dict()), f);

  // The envelope adds an explanation inside the remediation map.
  Json with_expl = f.to_dict();
  // An unknown key inside the remediation is ignored, so the result still equals the finding
  // without it.
  with_expl["remediation"]["explanation"] = "Why this is safe.";
  EXPECT_EQ(s::Finding::from_dict(with_expl), f);

  // Through JSON text and back, and through the stored-row form.
  EXPECT_EQ(s::Finding::from_dict(Json::parse(drossmark::json_text(f.to_dict()))), f);
  // The row carries evidence, tags and remediation as JSON text under keys ending in _json, and
  // from_dict accepts that form as well as the nested one.
  EXPECT_EQ(s::Finding::from_dict(stored_row(f)), f);

  // A sparse finding: absent money stays absent, no remediation stays none.
  s::Finding sparse{.tenant_id = "t", .account_id = "unknown", .region = "us-east-1", .resource_id = "i-1",
                    .resource_type = "ec2:instance", .rule_id = "AWS-EC2-001", .category = s::Category::IDLE};
  s::Finding back = s::Finding::from_dict(stored_row(sparse));
  EXPECT_EQ(back, sparse);
  EXPECT_FALSE(back.estimated_monthly_waste_usd.has_value());
  EXPECT_FALSE(back.remediation.has_value());
  EXPECT_FALSE(back.drift_status.has_value());

  // Stored ids are taken over; the identity digest is made again from what the record names, and a
  // stored one that is not it (a resource swapped under its hash, a hash edited) is refused.
  Json renamed = f.to_dict();
  renamed["finding_id"] = "id-1";
  EXPECT_EQ(s::Finding::from_dict(renamed).finding_id, "id-1");
  for (const auto& [member, value] : {std::pair{"finding_hash", "feedface"}, std::pair{"resource_id", "vol-other"},
                                      std::pair{"region", "eu-west-2"}, std::pair{"account_id", "999988887777"}}) {
    // Each round starts from a fresh copy with one member changed. Changing the hash alone or a
    // hashed field alone is enough for a refusal, because the two no longer agree.
    Json tampered = f.to_dict();
    tampered[member] = value;
    EXPECT_THROW(s::Finding::from_dict(tampered), std::invalid_argument) << member;
  }
  // Without a stored hash, it is made.
  Json unhashed = f.to_dict();
  unhashed.erase("finding_hash");
  EXPECT_EQ(s::Finding::from_dict(unhashed).finding_hash, f.finding_hash);
}

// Earlier builds hashed the audit-trail rule's findings, placed in the trail's home region, with the
// region the account's scan ran the rule in: such a record stays readable, and only that rule's.
TEST(FindingHash, AnEarlierTrailHashMadeInTheScansRegionIsKept) {
  s::Finding trail{.tenant_id = "t", .account_id = "123456789012", .region = "eu-west-1",
                   .resource_id = "org-trail", .resource_type = "cloudtrail:trail", .rule_id = "AWS-CT-001",
                   .category = s::Category::OVERPROVISIONED};
  Json d = trail.to_dict();
  // The record names eu-west-1 while the hash is made with us-east-1. It is kept as it stands, not
  // replaced by one for the record's own region, so the finding keeps the identity it was stored
  // under.
  const std::string earlier = s::compute_finding_hash("t", "123456789012", "us-east-1", "org-trail", "AWS-CT-001");
  d["finding_hash"] = earlier;
  EXPECT_EQ(s::Finding::from_dict(d).finding_hash, earlier);
  d["rule_id"] = "AWS-EBS-001";
  // The hash is made again for the new rule id, which leaves the region as the only mismatch. The
  // exception made for AWS-CT-001 does not cover it.
  d["finding_hash"] = s::compute_finding_hash("t", "123456789012", "us-east-1", "org-trail", "AWS-EBS-001");
  EXPECT_THROW(s::Finding::from_dict(d), std::invalid_argument);
}

TEST(Schemas, FromDictLenientWhereSafeStrictOtherwise) {
  Json d = full_finding().to_dict();
  // An integer is widened to 42.0, but a text such as "12.5" is refused below: money is read more
  // strictly than ages in evidence, where numeric text counts.
  d["estimated_monthly_waste_usd"] = 42;  // integer money
  d["category"] = "IDLE";                 // member name instead of value text
  // Missing ownership and pricing fall back to the record's defaults, UNKNOWN and "on-demand", and
  // a missing optional text stays absent.
  d.erase("ownership_signal");
  d.erase("pricing_basis");
  d["remediation"].erase("openops");
  s::Finding f = s::Finding::from_dict(d);
  EXPECT_EQ(f.estimated_monthly_waste_usd, 42.0);
  EXPECT_EQ(f.category, s::Category::IDLE);
  EXPECT_EQ(f.ownership_signal, s::OwnershipSignal::UNKNOWN);
  EXPECT_EQ(f.pricing_basis, "on-demand");
  EXPECT_FALSE(f.remediation->openops.has_value());

  struct Bad {
    const char* key;
    Json value;
    const char* message;
  };
  // Each message starts with "Finding." and the field's name, so a failed load points at the bad
  // field. A null tenant is reported as missing, not as a wrong type.
  const Bad bad[] = {
      {"tenant_id", nullptr, "Finding.tenant_id: missing"},
      {"confidence", "SURE", "Finding.confidence: 'SURE' is not a valid Confidence"},
      {"estimated_monthly_waste_usd", "12.5", "Finding.estimated_monthly_waste_usd: expected a number"},
      {"evidence", Json::array(), "Finding.evidence: expected a map"},
  };
  for (const auto& b : bad) {
    Json x = full_finding().to_dict();
    x[b.key] = b.value;
    try {
      s::Finding::from_dict(x);
      // Records the failure and goes on, so one accepted bad value does not hide the results of
      // the remaining rows.
      ADD_FAILURE() << b.key;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), b.message);
    }
  }
  // A stored JSON column that does not parse, including a number no double holds, is a bad field.
  for (const char* text : {"{not json", R"({"size_gb": 1e400})"}) {
    Json row = stored_row(full_finding());
    row["evidence_json"] = text;
    EXPECT_THROW(s::Finding::from_dict(row), std::invalid_argument) << text;
  }
}

TEST(Schemas, QuickWin) {
  s::Finding f = full_finding();
  // The helper's finding has MEDIUM reach, which would fail the test by itself. Confidence is
  // already HIGH and the effort 15 minutes, so from here only the waste decides.
  f.impact_reach = s::BlastRadiusLevel::LOW;
  // Only money counts: at least $5 a month, an unpriced finding never.
  for (const auto& [waste, win] : std::vector<std::pair<std::optional<double>, bool>>{
           {5.0, true}, {4.99, false}, {0.05, false}, {std::nullopt, false}, {40.0, true}}) {
    // The adjusted amount stays at 12.345 throughout, so the false result at 4.99 also shows that
    // the estimate is what is compared. The list ends with 40.0 on purpose, as the checks after
    // the loop start from that passing value.
    f.estimated_monthly_waste_usd = waste;
    EXPECT_EQ(s::is_quick_win(f), win) << waste.value_or(-1);
  }
  EXPECT_TRUE(s::is_quick_win(f));
  // The effort limit is inclusive: 30 minutes still passes and 31 does not.
  f.remediation->estimated_effort_minutes = 30;
  EXPECT_TRUE(s::is_quick_win(f));
  f.remediation->estimated_effort_minutes = 31;
  EXPECT_FALSE(s::is_quick_win(f));
  // From here each failing value is put back before the next one is tried, so every false result
  // has a single cause.
  f.remediation->estimated_effort_minutes = 5;
  f.confidence = s::Confidence::MEDIUM;
  EXPECT_FALSE(s::is_quick_win(f));
  f.confidence = s::Confidence::HIGH;
  f.impact_reach = s::BlastRadiusLevel::MEDIUM;
  EXPECT_FALSE(s::is_quick_win(f));
  f.impact_reach = s::BlastRadiusLevel::LOW;
  // This comes last because the steps above write through the remediation. Without one there is no
  // effort to judge, and the finding does not count as a quick win.
  f.remediation.reset();
  EXPECT_FALSE(s::is_quick_win(f));
}
