/*
 * Checks the findings store against real SQLite databases, both in memory and on disk. Small
 * builders make findings and envelopes, a test stores them through FindingsStore, and the results
 * are read back through the store's own queries or by raw SQL on its connection, so that stored
 * bytes and returned values are checked apart. Fixtures of older schemas are written with plain
 * SQLite before a store opens them, which exercises the migrations in init_db. A store must be
 * initialised before use, and the temporary path must outlive the store that has it open.
 */
#include "drossmark/store/database.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "drossmark/core/overlap.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"

namespace {
using drossmark::Json;
using namespace drossmark::core::schemas;
using drossmark::output::manifest::ScanEnvelope;
using namespace drossmark::store::database;
namespace fs = std::filesystem;

// Compared word for word with the text of NotInitialisedError, so a change of wording in the store
// must be made here too.
const char* const kNotInit = "FindingsStore not initialised. Call init_db() first.";

// A fresh database file per test, removed afterwards.
class TempDb {
 public:
  // Only chooses a path and clears it; nothing is created. A test can therefore use the object for
  // a missing file, a FIFO, a symbolic link or a folder as well as for a database.
  TempDb() {
    static std::atomic<int> counter{0};
    // The process id separates test programs running at the same time, and the atomic counter
    // separates objects within one program, including those made on different threads.
    path_ = fs::temp_directory_path() /
            ("drossmark-store-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".db");
    fs::remove(path_);
  }
  ~TempDb() {
    // The overload with an error code does not throw on a file-system failure, which matters in a
    // destructor: an exception leaving it would end the whole test program.
    std::error_code ec;
    fs::remove(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The account, region and rule are the same for each finding built here, so tests that need a
// different identity change the field afterwards and rehash. A monthly amount of nullopt means the
// price is unknown, which the store must keep apart from 0.0.
Finding finding(const std::string& tenant, const std::string& resource, std::optional<double> monthly,
                const std::string& scanned_at = "2025-01-15T10:30:00+00:00") {
  Finding f{.tenant_id = tenant,
            .account_id = "111122223333",
            .region = "us-east-1",
            .resource_id = resource,
            .resource_type = "ebs:volume",
            .rule_id = "AWS-EBS-001",
            .category = Category::ORPHANED,
            .confidence = Confidence::HIGH};
  f.estimated_monthly_waste_usd = monthly;
  f.scanned_at = scanned_at;
  return f;
}

// A finding whose identity changed after it was made: its digest follows (a stored one that differs from
// the finding's identity is refused).
Finding rehashed(Finding f) {
  // Five fields feed the digest: tenant, account, region, resource and rule. Changing the
  // category, the money, the labels or the evidence needs no new digest; changing one of the five
  // does.
  f.finding_hash = compute_finding_hash(f.tenant_id, f.account_id, f.region, f.resource_id, f.rule_id);
  return f;
}

// The account has to be set before the digest is computed, otherwise the finding would carry the
// digest of its former account.
Finding in_account(Finding f, const std::string& account) {
  f.account_id = account;
  return rehashed(std::move(f));
}

// The envelope derives its totals and checksum from the findings it is given here. Fields that a
// test sets on the returned object come after that step, so a test that needs totals after
// discount builds its envelope from the fields instead.
ScanEnvelope envelope(const std::string& tenant, std::vector<Finding> findings,
                      const std::string& scanned_at = "2025-01-15T10:30:00+00:00") {
  return ScanEnvelope({.tenant_id = tenant,
                       .provider = "aws",
                       .regions = {"us-east-1"},
                       .scan_profile = "default",
                       .findings = std::move(findings),
                       .scanned_at = scanned_at});
}

// Goes straight to SQLite instead of through the store, so it counts the rows of all tenants and
// also works on a second connection. The table name is pasted into the statement because SQLite
// cannot bind a name as a parameter.
long long count_rows(sqlite3* db, const std::string& table) {
  sqlite3_stmt* stmt = nullptr;
  // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
  // function that returns one.
  EXPECT_EQ(sqlite3_prepare_v2(db, ("SELECT COUNT(*) FROM " + table).c_str(), -1, &stmt, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  long long n = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  return n;
}

std::vector<std::string> columns(sqlite3* db, const std::string& table) {
  std::vector<std::string> out;
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, ("PRAGMA table_info(" + table + ")").c_str(), -1, &stmt, nullptr);
  // Column 0 of table_info is the column's position and column 1 its name.
  while (sqlite3_step(stmt) == SQLITE_ROW)
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
  sqlite3_finalize(stmt);
  return out;
}

// A single text value of a query on the store's connection.
std::optional<std::string> text_of(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::optional<std::string> out;
  // A NULL value and a query without rows both give nullopt, so a test that means one of them has
  // to rule out the other. The text is copied here because SQLite's pointer is no longer valid
  // once the statement is finalized.
  if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL)
    out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  sqlite3_finalize(stmt);
  return out;
}

// Every behaviour runs on an in-memory database and on a file.
class StoreTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The parameter is true for a file and false for memory. In the memory case file_ still picks
    // a path, but nothing is created there.
    store_ = std::make_unique<FindingsStore>(GetParam() ? file_.path() : fs::path(":memory:"));
    store_->init_db();
  }
  FindingsStore& store() { return *store_; }
  // Declared before store_ on purpose: members are destroyed in reverse order, so the store closes
  // its connection before the file beneath it is removed.
  TempDb file_;
  std::unique_ptr<FindingsStore> store_;
};

TEST_P(StoreTest, StoresOneScanWithItsFindingsAndReadsThemBack) {
  Finding a = finding("acme", "vol-1", 12.5);
  a.remediation =
      Remediation{.cli_script = "aws ec2 delete-volume --volume-id vol-1", .preconditions = {"Snapshot"}};
  a.evidence = {{"size_gb", 100}, {"note", "naïve"}};
  a.tags = {{"Owner", "ops"}, {"Env", "prod"}, {"note \"q\"", "caf\xc3\xa9"}};
  a.drift_status = "new";
  a.priority_score = 0.75;
  a.priority_label = "P2";
  a.cumulative_waste_usd = 40.0;
  a.adjusted_monthly_waste_usd = 10.0;
  Finding b = finding("acme", "vol-2", std::nullopt);  // nothing known about its money
  // A known price of zero, next to vol-2's unknown one. The two must stay different after a round
  // trip: 0.0 here, NULL for vol-2.
  Finding c = finding("acme", "vol-3", 0.0);
  // Shorter than vol-1's: nothing of an earlier row's text is left in a later row's.
  c.remediation =
      Remediation{.cli_script = "echo \"x\"", .estimated_effort_minutes = 5, .rollback_steps = {"a", "b"}};

  const std::string scan_id = store().store_scan(envelope("acme", {a, b, c}));
  // The id has the text form of a random (version 4) UUID: 36 characters with hyphens, the version
  // digit at index 14, and lower-case hex digits.
  EXPECT_EQ(scan_id.size(), 36u);
  EXPECT_EQ(scan_id[14], '4');
  EXPECT_EQ(scan_id.find_first_of("ABCDEF"), std::string::npos);
  EXPECT_EQ(count_rows(store().db(), "scans"), 1);
  EXPECT_EQ(count_rows(store().db(), "findings"), 3);

  // Exact-bytes JSON columns: one line, spaced separators, escapes.
  EXPECT_EQ(text_of(store().db(), "SELECT regions FROM scans"), "[\"us-east-1\"]");
  EXPECT_EQ(text_of(store().db(), "SELECT evidence_json FROM findings WHERE resource_id = 'vol-1'"),
            "{\"size_gb\": 100, \"note\": \"na\\u00efve\"}");
  EXPECT_EQ(text_of(store().db(), "SELECT tags_json FROM findings WHERE resource_id = 'vol-1'"),
            "{\"Env\": \"prod\", \"Owner\": \"ops\", \"note \\\"q\\\"\": \"caf\\u00e9\"}");
  EXPECT_EQ(text_of(store().db(), "SELECT tags_json FROM findings WHERE resource_id = 'vol-2'"), "{}");
  EXPECT_EQ(
      text_of(store().db(), "SELECT remediation_json FROM findings WHERE resource_id = 'vol-1'"),
      "{\"safe_to_automate\": false, \"requires_approval\": true, \"cli_script\": \"aws ec2 delete-volume "
      "--volume-id vol-1\", \"terraform\": null, \"openops\": null, \"preconditions\": [\"Snapshot\"], "
      "\"estimated_effort_minutes\": 0, \"rollback_steps\": [], \"reversible\": true, \"risk_summary\": "
      "\"\"}");
  EXPECT_EQ(text_of(store().db(), "SELECT remediation_json FROM findings WHERE resource_id = 'vol-2'"),
            std::nullopt);
  // The whole text is compared, not a part of it, so leftover characters from vol-1's longer
  // script would show up at the end.
  EXPECT_EQ(text_of(store().db(), "SELECT remediation_json FROM findings WHERE resource_id = 'vol-3'"),
            "{\"safe_to_automate\": false, \"requires_approval\": true, \"cli_script\": \"echo \\\"x\\\"\", "
            "\"terraform\": null, \"openops\": null, \"preconditions\": [], \"estimated_effort_minutes\": 5, "
            "\"rollback_steps\": [\"a\", \"b\"], \"reversible\": true, \"risk_summary\": \"\"}");
  EXPECT_EQ(
      text_of(store().db(), "SELECT estimated_monthly_waste_usd FROM findings WHERE resource_id = 'vol-2'"),
      std::nullopt);
  // In SQL, joining with NULL gives NULL, so this one comparison also proves that none of the five
  // columns is NULL. LOW and UNKNOWN are the defaults, as finding() sets neither the reach nor the
  // ownership signal.
  EXPECT_EQ(text_of(store().db(),
                    "SELECT category || '/' || confidence || '/' || impact_reach || '/' || "
                    "ownership_signal || '/' || cloud FROM findings WHERE resource_id = 'vol-1'"),
            "orphaned/HIGH/LOW/UNKNOWN/aws");

  auto back = store().get_finding("acme", a.finding_id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->finding_hash, a.finding_hash);
  EXPECT_EQ(back->remediation, a.remediation);
  EXPECT_EQ(back->evidence, a.evidence);
  EXPECT_EQ(back->tags, a.tags);
  EXPECT_EQ(back->category, Category::ORPHANED);
  EXPECT_EQ(back->drift_status, "new");
  EXPECT_EQ(back->priority_score, 0.75);
  EXPECT_EQ(back->priority_label, "P2");
  EXPECT_EQ(back->cumulative_waste_usd, 40.0);
  EXPECT_EQ(back->adjusted_monthly_waste_usd, 10.0);
  EXPECT_EQ(back->estimated_monthly_waste_usd, 12.5);
  EXPECT_EQ(back->scanned_at, a.scanned_at);

  auto unknown = store().get_finding("acme", b.finding_id);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->estimated_monthly_waste_usd);  // absent stays absent, never 0
  EXPECT_FALSE(unknown->cumulative_waste_usd);
  EXPECT_FALSE(unknown->remediation);
  EXPECT_FALSE(unknown->drift_status);
  EXPECT_FALSE(unknown->priority_label);
  // The counterpart of vol-2 above: a stored zero is returned as a value and not as an absent
  // amount.
  EXPECT_EQ(store().get_finding("acme", c.finding_id)->estimated_monthly_waste_usd, 0.0);
}

TEST_P(StoreTest, ScanRowCarriesTheEnvelopeFigures) {
  auto env = envelope("acme", {finding("acme", "vol-1", 123.456)});
  // Set after the envelope worked out its total, and the row's total below is still the
  // undiscounted 123.46. The factor is stored beside the total, not applied to it.
  env.discount_factor = 0.8;
  const std::string id = store().store_scan(env);
  auto scans = store().list_scans("acme");
  ASSERT_EQ(scans.size(), 1u);
  std::vector<std::string> keys;
  for (auto it = scans[0].begin(); it != scans[0].end(); ++it) keys.push_back(it.key());
  // Compares the keys as a sequence, so their order is part of what callers may rely on, and an
  // extra key fails the test as surely as a missing one.
  EXPECT_EQ(keys, (std::vector<std::string>{"scan_id", "tenant_id", "provider", "regions", "scan_profile",
                                            "scanned_at", "manifest_hash", "finding_count",
                                            "total_monthly_waste_usd", "pricing_basis", "discount_factor"}));
  EXPECT_EQ(scans[0]["scan_id"], id);
  EXPECT_EQ(scans[0]["regions"], Json::array({"us-east-1"}));
  EXPECT_EQ(scans[0]["manifest_hash"], env.integrity_checksum);
  EXPECT_EQ(scans[0]["total_monthly_waste_usd"], 123.46);
  EXPECT_EQ(scans[0]["discount_factor"], 0.8);

  store().store_scan(envelope("zeta", {finding("zeta", "v", 0.125)}));
  auto zeta = store().list_scans("zeta");
  // 0.125 is exact in binary and so a true tie between 0.12 and 0.13. Rounding half to even picks
  // 0.12, where rounding half up would give 0.13.
  EXPECT_EQ(zeta[0]["total_monthly_waste_usd"], 0.12);
  // A scan without a discount has no such key at all, rather than a null value.
  EXPECT_FALSE(zeta[0].contains("discount_factor"));
  EXPECT_TRUE(store().list_scans("nobody").empty());
}

TEST_P(StoreTest, FailedStoreLeavesNothingBehind) {
  auto env = envelope("acme", {finding("acme", "vol-1", 1.0), finding("acme", "vol-2", 2.0)});
  store().store_scan(env);
  // The same envelope again collides on finding_id part way; nothing of the second try remains.
  EXPECT_THROW(store().store_scan(env), DatabaseError);
  EXPECT_EQ(count_rows(store().db(), "scans"), 1);
  EXPECT_EQ(count_rows(store().db(), "findings"), 2);

  // A later finding that collides: the earlier new finding and the scan row roll back too.
  auto mixed = envelope("acme", {finding("acme", "vol-3", 3.0), env.findings[1]});
  EXPECT_THROW(store().store_scan(mixed), DatabaseError);
  EXPECT_EQ(count_rows(store().db(), "scans"), 1);
  EXPECT_EQ(count_rows(store().db(), "findings"), 2);
  // The connection is usable afterwards.
  store().store_scan(envelope("acme", {finding("acme", "vol-4", 4.0)}));
  EXPECT_EQ(count_rows(store().db(), "findings"), 3);
}

// A scan larger than the batches its JSON texts are written in ahead of SQLite: every row holds its
// own finding's texts and place (remediations present and absent in turn, texts of changing lengths),
// and a row that fails in the middle, while the next batch is being written, rolls the whole scan back.
TEST_P(StoreTest, ALargeScanStoresEveryRowWithItsOwnTexts) {
  std::vector<Finding> findings;
  // The note's length cycles through 0 to 39 characters and each third finding, starting with the
  // first, has no remediation. Neighbouring rows therefore differ in length and in presence, so a
  // text bound to the wrong row shows up in the comparison below.
  for (int i = 0; i < 700; ++i) {
    Finding f = finding("acme", "vol-" + std::to_string(i), 1.0 + i);
    f.evidence = {{"index", i}, {"note", std::string(static_cast<std::size_t>(i % 40), 'x') + "\"end\""}};
    f.tags = {{"n", std::to_string(i)}};
    if (i % 3)
      f.remediation = Remediation{.cli_script = "echo " + std::to_string(i), .estimated_effort_minutes = i};
    findings.push_back(std::move(f));
  }
  const std::string id = store().store_scan(envelope("acme", findings));
  const std::vector<Finding> back = store().scan_findings("acme", id);
  ASSERT_EQ(back.size(), findings.size());
  // Comparing by index works because scan_findings returns the findings in the envelope's order.
  // list_findings would not do here, as it pages and sorts.
  for (std::size_t i = 0; i < findings.size(); ++i) EXPECT_EQ(back[i], findings[i]) << i;

  std::vector<Finding> colliding;
  for (int i = 0; i < 700; ++i) colliding.push_back(finding("acme", "new-" + std::to_string(i), 1.0));
  // The repeated finding_id sits at index 300, so many rows of this scan have already been
  // inserted when the collision occurs. The counts below prove that those are gone again.
  colliding[300] = findings[5];
  EXPECT_THROW(store().store_scan(envelope("acme", colliding)), DatabaseError);
  EXPECT_EQ(count_rows(store().db(), "scans"), 1);
  EXPECT_EQ(count_rows(store().db(), "findings"), 700);
}

TEST_P(StoreTest, FindingOfAnotherTenantIsRefused) {
  // The envelope is built outside EXPECT_THROW, so the refusal is known to come from store_scan.
  // The first finding is valid, which shows that one foreign finding rejects the whole scan and
  // not just itself.
  auto env = envelope("acme", {finding("acme", "vol-1", 1.0), finding("intruder", "vol-2", 2.0)});
  EXPECT_THROW(store().store_scan(env), std::invalid_argument);
  EXPECT_EQ(count_rows(store().db(), "scans"), 0);
  EXPECT_EQ(count_rows(store().db(), "findings"), 0);
}

TEST_P(StoreTest, TenantsNeverSeeEachOther) {
  const std::string acme_scan = store().store_scan(envelope("acme", {finding("acme", "vol-1", 5.0)}));
  Finding other = finding("zeta", "vol-1", 7.0);
  const std::string zeta_scan = store().store_scan(envelope("zeta", {other}));

  EXPECT_EQ(store().list_findings("acme").size(), 1u);
  // A real scan id of another tenant behaves like an unknown one: the tenant and the scan id must
  // both match, and the caller learns nothing from the difference.
  EXPECT_TRUE(store().list_findings("acme", FindingFilter{.scan_id = zeta_scan}).empty());
  EXPECT_FALSE(store().get_finding("acme", other.finding_id));
  EXPECT_EQ(store().list_scans("acme").size(), 1u);
  EXPECT_EQ(store().summarize_waste("acme")["total_findings"], 1);
  EXPECT_EQ(store().summarize_waste("acme")["total_monthly_waste_usd"], 5.0);

  // Deleting through the wrong tenant touches nothing.
  EXPECT_FALSE(store().delete_scan("acme", zeta_scan));
  EXPECT_EQ(store().list_findings("zeta").size(), 1u);
  EXPECT_TRUE(store().delete_scan("zeta", zeta_scan));
  // The result says whether something was deleted, so a repeated delete returns false instead of
  // failing.
  EXPECT_FALSE(store().delete_scan("zeta", zeta_scan));
  EXPECT_TRUE(store().list_findings("zeta", FindingFilter{.scan_id = zeta_scan}).empty());
  EXPECT_TRUE(store().list_scans("zeta").empty());
  EXPECT_EQ(store().list_findings("acme", FindingFilter{.scan_id = acme_scan}).size(), 1u);
}

TEST_P(StoreTest, ListFindingsFiltersAndPagesStably) {
  std::vector<Finding> findings;
  // 130 findings, many sharing one scanned_at, so paging depends on the tie-break.
  for (int i = 0; i < 130; ++i) {
    // Multiples of 3 get the later time: 44 of the 130 findings, from 0 to 129. The other 86 share
    // the earlier one, so the boundary between the pages, after 100 rows, falls among rows with
    // equal times.
    Finding f = finding("acme", "vol-" + std::to_string(i), i,
                        i % 3 == 0 ? "2025-01-16T00:00:00+00:00" : "2025-01-15T00:00:00+00:00");
    f.category = i % 2 ? Category::IDLE : Category::ORPHANED;
    f.impact_reach = i % 5 == 0 ? BlastRadiusLevel::HIGH : BlastRadiusLevel::LOW;
    findings.push_back(f);
  }
  store().store_scan(envelope("acme", findings));

  auto first = store().list_findings("acme");
  // The first call relies on the default limit of 100, and this page starts exactly where that one
  // ends. If ties were ordered differently from call to call, a finding could appear on both pages
  // or on neither, and the set below would hold fewer than 130 ids.
  auto second = store().list_findings("acme", FindingFilter{.offset = 100});
  ASSERT_EQ(first.size(), 100u);
  ASSERT_EQ(second.size(), 30u);
  std::set<std::string> seen;
  for (const auto& f : first) seen.insert(f.finding_id);
  for (const auto& f : second) seen.insert(f.finding_id);
  EXPECT_EQ(seen.size(), 130u);
  for (std::size_t i = 1; i < first.size(); ++i) EXPECT_GE(first[i - 1].scanned_at, first[i].scanned_at);
  EXPECT_EQ(first.front().scanned_at, "2025-01-16T00:00:00+00:00");

  EXPECT_TRUE(store().list_findings("acme", FindingFilter{.limit = 0}).empty());
  // An empty string means no filter, the same as leaving the field out; it does not look for
  // findings with an empty category.
  EXPECT_EQ(store().list_findings("acme", FindingFilter{.category = "", .limit = 1000}).size(), 130u);
  auto both =
      store().list_findings("acme", FindingFilter{.category = "idle", .impact_reach = "HIGH", .limit = 1000});
  // IDLE needs an odd i and HIGH a multiple of 5, which leaves 5, 15, 25 and so on up to 125.
  EXPECT_EQ(both.size(), 13u);  // odd multiples of 5 below 130
  for (const auto& f : both) {
    EXPECT_EQ(f.category, Category::IDLE);
    EXPECT_EQ(f.impact_reach, BlastRadiusLevel::HIGH);
  }
  EXPECT_EQ(store().list_findings("acme", FindingFilter{.resource_type = "ebs:volume", .limit = 1000}).size(),
            130u);
  EXPECT_TRUE(store().list_findings("acme", FindingFilter{.region = "eu-west-1"}).empty());
  // SQLite reads a negative LIMIT as no limit at all, so passing -1 through would return the whole
  // table. The store rejects it first, as a mistake in the argument and not as a database error.
  EXPECT_THROW(store().list_findings("acme", FindingFilter{.limit = -1}), std::invalid_argument);
}

TEST_P(StoreTest, CountsAndAccountTotalsFollowTheListingFilters) {
  auto in = [](const std::string& account, const std::string& resource, std::optional<double> monthly,
               const std::string& label) {
    Finding f = in_account(finding("acme", resource, monthly), account);
    f.priority_label = label;
    return f;
  };
  // An unpriced finding counts but adds nothing; the pennies of the sum round to cents.
  store().store_scan(envelope(
      "acme", {in("111111111111", "vol-1", 10.004, "P1"), in("111111111111", "vol-2", 0.1, "P2"),
               in("222222222222", "vol-3", 40.0, "P2"), in("333333333333", "vol-4", std::nullopt, "P1")}));
  store().store_scan(envelope("other", {finding("other", "vol-9", 99.0)}));

  EXPECT_EQ(store().count_findings("acme"), 4);
  // The limit of 1 would cut a listing to one row, but the count covers all the matches, which is
  // what a caller needs to work out the number of pages.
  EXPECT_EQ(store().count_findings("acme", FindingFilter{.limit = 1}), 4);  // paging aside
  EXPECT_EQ(store().count_findings("acme", FindingFilter{.account_id = "111111111111"}), 2);
  const auto p1 = store().list_findings("acme", FindingFilter{.priority_label = "P1"});
  EXPECT_EQ(p1.size(), 2u);
  EXPECT_EQ(store().count_findings("acme", FindingFilter{.priority_label = "P1"}), 2);

  // Accounts come with the most waste first. For the account ending in 1, 10.004 rounds to 10.00
  // and 0.10 is added, giving 10.1. The account whose one finding has no price stays in the list
  // with a count of 1 and 0.0.
  EXPECT_EQ(store().waste_by_account("acme"),
            (std::vector<AccountWaste>{
                {"222222222222", 1, 40.0}, {"111111111111", 2, 10.1}, {"333333333333", 1, 0.0}}));
  // The filter applies before grouping: one account drops out because it has no P2 finding, and
  // another keeps only its 0.1.
  EXPECT_EQ(store().waste_by_account("acme", FindingFilter{.priority_label = "P2"}),
            (std::vector<AccountWaste>{{"222222222222", 1, 40.0}, {"111111111111", 1, 0.1}}));
  // Four findings share one rule and the rule is listed once; the other tenant's finding does not
  // matter.
  EXPECT_EQ(store().rule_ids("acme"), std::vector<std::string>{"AWS-EBS-001"});
  EXPECT_TRUE(store().rule_ids("nobody").empty());
}

// Ranked before paging: P1 before P2, unlabelled last (NULL or empty alike); within a label the most
// waste first, an unpriced finding last; equal ranks in the listing's own order.
TEST_P(StoreTest, RankedListingOrdersByPriorityThenWasteBeforeItPages) {
  auto in = [](const std::string& resource, std::optional<double> monthly, std::optional<std::string> label) {
    Finding f = finding("acme", resource, monthly);
    f.priority_label = std::move(label);
    return f;
  };
  store().store_scan(
      envelope("acme", {in("p2-small", 5.0, "P2"), in("p1-tiny", 1.0, "P1"),
                        in("none-big", 100.0, std::nullopt), in("p2-unpriced", std::nullopt, "P2"),
                        in("p2-big", 50.0, "P2"), in("empty-mid", 7.0, ""), in("p4", 60.0, "P4")}));
  auto ids = [](const std::vector<Finding>& page) {
    std::vector<std::string> out;
    for (const auto& f : page) out.push_back(f.resource_id);
    return out;
  };
  // none-big costs the most of all and still comes after p4, because the label outranks the money.
  // It comes before empty-mid because NULL and an empty label form one group, within which 100.0
  // beats 7.0.
  EXPECT_EQ(ids(store().list_findings_by_rank("acme")),
            (std::vector<std::string>{"p1-tiny", "p2-big", "p2-small", "p2-unpriced", "p4", "none-big",
                                      "empty-mid"}));
  // Skipping one row of the ranked order drops p1-tiny. Paging first and ranking afterwards would
  // return other rows.
  EXPECT_EQ(ids(store().list_findings_by_rank("acme", FindingFilter{.limit = 2, .offset = 1})),
            (std::vector<std::string>{"p2-big", "p2-small"}));
  EXPECT_EQ(ids(store().list_findings_by_rank("acme", FindingFilter{.limit = 1, .priority_label = "P2"})),
            std::vector<std::string>{"p2-big"});
}

TEST_P(StoreTest, SummaryOfATenantWithoutFindings) {
  // A tenant without findings still gets the full structure: each total is 0, the breakdowns are
  // empty objects and the basis falls back to on-demand. The comparison as text also fixes the
  // order of the keys.
  Json s = store().summarize_waste("nobody");
  EXPECT_EQ(
      drossmark::json_text(s),
      "{\"tenant_id\": \"nobody\", \"total_findings\": 0, \"total_monthly_waste_usd\": 0, "
      "\"total_annual_waste_usd\": 0, \"total_cumulative_waste_usd\": 0, "
      "\"total_adjusted_monthly_waste_usd\": 0, \"total_adjusted_annual_waste_usd\": 0, \"pricing_basis\": \"on-demand\", \"by_category\": {}, "
      "\"by_confidence\": {}, \"by_impact_reach\": {}, \"by_priority\": {}, \"by_drift_status\": {}, "
      "\"pricing_caveat\": \"Estimates use public on-demand pricing and do not reflect commitment discounts, "
      "negotiated rates, or EDP terms. Actual savings may be lower.\"}");
}

TEST_P(StoreTest, SummaryTotalsAndBreakdowns) {
  Finding a = finding("acme", "a", 0.0625);
  a.priority_label = "P1";
  a.drift_status = "new";
  Finding b = finding("acme", "b", 0.0625);
  b.category = Category::IDLE;
  b.priority_label = "";  // an empty label and a missing one are both unscored
  b.drift_status = "";
  b.cumulative_waste_usd = 1.005;
  Finding c = finding("acme", "c", std::nullopt);
  c.confidence = Confidence::LOW;
  c.adjusted_monthly_waste_usd = 2.5;
  const std::string scan = store().store_scan(envelope("acme", {a, b, c}));

  Json s = store().summarize_waste("acme");
  EXPECT_EQ(s["total_findings"], 3);
  EXPECT_EQ(s["total_monthly_waste_usd"], 0.12);  // 0.0625 is $0.06 twice
  EXPECT_EQ(s["total_annual_waste_usd"], 1.44);   // twelve times the monthly figure shown
  // The double nearest to 1.005 lies slightly below it, so it rounds to 1.00 and not to 1.01.
  EXPECT_EQ(s["total_cumulative_waste_usd"], 1.0);
  // No discount: the figure after discount is the total (a stray adjusted amount without an estimate
  // adds nothing, as it adds nothing to the total).
  EXPECT_EQ(s["total_adjusted_monthly_waste_usd"], 0.12);
  EXPECT_EQ(s["total_adjusted_annual_waste_usd"], 1.44);
  // Two orphaned findings are counted, a and c, but c has no price, so the money is a's 0.06
  // alone.
  EXPECT_EQ(s["by_category"]["orphaned"], (Json{{"count", 2}, {"monthly_waste_usd", 0.06}}));
  EXPECT_EQ(s["by_category"]["idle"], (Json{{"count", 1}, {"monthly_waste_usd", 0.06}}));
  EXPECT_EQ(s["by_confidence"]["LOW"]["count"], 1);
  EXPECT_EQ(s["by_impact_reach"]["LOW"]["count"], 3);
  EXPECT_EQ(s["by_priority"]["P1"]["count"], 1);
  // Holds b with its empty label and c with none at all; the 0.06 comes from b.
  EXPECT_EQ(s["by_priority"]["unscored"], (Json{{"count", 2}, {"monthly_waste_usd", 0.06}}));
  // Drift groups are plain counts, without the money that the other breakdowns carry. Here too an
  // empty status and a missing one fall together, under "none".
  EXPECT_EQ(s["by_drift_status"]["none"], 2);
  EXPECT_EQ(s["by_drift_status"]["new"], 1);

  // Filters: category narrows; drift_status, impact_reach and resource_type play no part.
  EXPECT_EQ(store().summarize_waste("acme", FindingFilter{.category = "idle"})["total_findings"], 1);
  // The baseline is taken before the second scan is stored. A resource type that matches nothing
  // must still give these same figures, which shows that the filter is ignored rather than
  // applied.
  Json unfiltered = store().summarize_waste("acme");
  for (const auto& f : {FindingFilter{.drift_status = "new"}, FindingFilter{.impact_reach = "HIGH"},
                        FindingFilter{.resource_type = "nothing"}})
    EXPECT_EQ(store().summarize_waste("acme", f), unfiltered);

  // A scan filter narrows the figures but not the tenant's pricing basis.
  Finding actual = finding("acme", "d", 5.0);
  actual.pricing_basis = "actual";
  const std::string other = store().store_scan(envelope("acme", {actual}));
  Json only_first = store().summarize_waste("acme", FindingFilter{.scan_id = scan});
  EXPECT_EQ(only_first["total_findings"], 3);
  // The first scan holds on-demand findings alone. The answer is "mixed" because the tenant's
  // other scan has one with the basis "actual".
  EXPECT_EQ(only_first["pricing_basis"], "mixed");
  EXPECT_EQ(store().summarize_waste("acme", FindingFilter{.scan_id = other})["total_monthly_waste_usd"], 5.0);
  EXPECT_EQ(store().derive_pricing_basis("acme"), "mixed");
  EXPECT_EQ(store().derive_pricing_basis("nobody"), "on-demand");
}

// One figure: each finding's money is rounded to cents once, and every total is the sum of those
// cents. The envelope, the store's summary, its breakdowns and its account rows then agree to the cent
// with each other and with the findings as listed, whatever order they were summed in.
TEST_P(StoreTest, EveryTotalIsTheSumOfTheCentsItsRowsShow) {
  struct Case {
    const char* name;
    std::vector<double> amounts;  // alternately of two accounts and two categories
    // The sum of the amounts after each one was rounded to cents, written out by hand so that it
    // does not depend on the code under test.
    double total;
  };
  // In the case with fractions of a cent, 538.915 counts as 538.91 and 0.004 as nothing, so the
  // total is 0.60 + 538.91 = 539.51.
  const std::vector<Case> cases = {
      // Summed before rounding these were $0.38 and $0.25, while the rows shown add to $0.36 and $0.24.
      {"ties to even", {0.125, 0.125, 0.125}, 0.36},
      {"two accounts of a tie each", {0.125, 0.125}, 0.24},
      // 1.005 and 2.005 lie just below their ties: $1.00 and $2.00, so $3.00 (not $3.01).
      {"just below a tie", {1.005, 2.005}, 3.0},
      {"amounts of fractions of a cent", {0.1, 0.2, 0.3, 538.915, 0.004}, 539.51},
      {"whole dollars", {10.0, 20.0}, 30.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one store, so each gets its own tenant; otherwise a summary would add up the
    // scans of the earlier cases.
    const std::string tenant = std::string("t-") + c.name;
    std::vector<Finding> findings;
    double shown_rows = 0.0;
    // Odd positions go to the second account and to IDLE. Each amount thus lands in a different
    // group from its neighbour, and a group that rounded its own sum would break the agreement.
    // The account needs a new digest, the category does not.
    for (std::size_t i = 0; i < c.amounts.size(); ++i) {
      Finding f = in_account(finding(tenant, "vol-" + std::to_string(i), c.amounts[i]),
                             i % 2 ? "444455556666" : "111122223333");
      if (i % 2) f.category = Category::IDLE;
      shown_rows += drossmark::round_half_even(c.amounts[i], 2);
      findings.push_back(std::move(f));
    }
    // Allows for the tiny error of adding doubles in this loop. The totals of the envelope and the
    // store are compared exactly, so they have to be rounded to the cent themselves.
    EXPECT_DOUBLE_EQ(shown_rows, c.total);
    const ScanEnvelope env = envelope(tenant, findings);
    EXPECT_EQ(env.total_monthly_waste_usd, c.total);
    EXPECT_EQ(env.to_dict()["total_monthly_waste_usd"], c.total);
    // The year is twelve times the rounded month: 0.36 gives 4.32, while the raw 0.375 would give
    // 4.50.
    EXPECT_EQ(env.total_annual_waste_usd, drossmark::round_half_even(c.total * 12, 2));
    store().store_scan(env);

    const Json s = store().summarize_waste(tenant);
    EXPECT_EQ(s["total_monthly_waste_usd"], c.total);
    EXPECT_EQ(s["total_annual_waste_usd"], env.total_annual_waste_usd);
    for (const char* group : {"by_category", "by_confidence", "by_priority"}) {
      // Groups are added up as whole cents, since a sum of doubles could differ from the total in
      // its last bits although the figures shown agree.
      long long cents = 0;
      for (const auto& [key, row] : s[group].items()) cents += std::llround(row["monthly_waste_usd"].get<double>() * 100);
      EXPECT_EQ(cents, std::llround(c.total * 100)) << group;
    }
    long long account_cents = 0;
    for (const auto& a : store().waste_by_account(tenant)) account_cents += std::llround(a.monthly_waste_usd * 100);
    EXPECT_EQ(account_cents, std::llround(c.total * 100));
  }
}

// The summary's figures after discount follow each finding's own scan: its discount on list-priced
// money, whether or not the finding stored an adjusted amount; billed money (imports, CUR, the
// Savings Plans rules) as it is; a scan without a discount at its totals. Annual figures are rounded
// once, as the scan's envelope rounds them.
TEST_P(StoreTest, SummaryAfterDiscountFollowsEachScansDiscount) {
  // At a factor of 0.8 this becomes 8.0, the same as the adjusted amount it stores.
  Finding listed = finding("acme", "vol-1", 10.0);
  listed.adjusted_monthly_waste_usd = 8.0;
  // Has to be discounted although it stores no adjusted amount: 5.004 times 0.8 is 4.0032, which
  // counts as 4.00.
  Finding unadjusted = finding("acme", "db-1", 5.004);  // a rule that stores no adjusted amount
  unadjusted.rule_id = "AWS-RDS-003";
  Finding imported = finding("acme", "i-1", 30.0);
  imported.rule_id = "HUB-Ec2Instance";
  imported.pricing_basis = "actual";
  // Keeps the default pricing basis, so it is the rule alone that exempts its 7.0 from the
  // discount.
  Finding commitment = finding("acme", "sp-1", 7.0);
  commitment.rule_id = "AWS-SP-001";
  Finding repriced = finding("acme", "vol-2", 2.0);
  repriced.pricing_basis = "cur-amortized";
  auto fields = drossmark::output::manifest::ScanEnvelopeFields{
      .tenant_id = "acme",
      .provider = "aws",
      .regions = {"us-east-1"},
      .scan_profile = "default",
      .findings = {listed, unadjusted, imported, commitment, repriced},
      .scanned_at = "2025-01-15T10:30:00+00:00"};
  // The factor must be in the fields before the envelope is constructed, because the totals after
  // discount that the test compares with are derived from it at that point.
  fields.discount_factor = 0.8;
  const ScanEnvelope discounted(fields);
  const std::string first = store().store_scan(discounted);
  const std::string second =
      store().store_scan(envelope("acme", {finding("acme", "vol-9", 4.0)}, "2025-01-16T10:30:00+00:00"));

  const Json one = store().summarize_waste("acme", FindingFilter{.scan_id = first});
  // 10.00 + 5.00 + 30.00 + 7.00 + 2.00: the 5.004 is rounded to cents before it is added.
  EXPECT_EQ(one["total_monthly_waste_usd"], 54.0);
  EXPECT_EQ(one["total_annual_waste_usd"], discounted.total_annual_waste_usd);
  // 8.0 + 4.0032 + 30.0 + 7.0 + 2.0
  EXPECT_EQ(one["total_adjusted_monthly_waste_usd"], drossmark::round_half_even(*discounted.adjusted_total_monthly_waste_usd, 2));
  EXPECT_EQ(one["total_adjusted_monthly_waste_usd"], 51.0);
  // Twelve times the rounded 51.00 is 612.00. Multiplying the unrounded 51.0032 instead would give
  // 612.04, which no longer matches the monthly figure.
  EXPECT_EQ(one["total_adjusted_annual_waste_usd"], discounted.adjusted_total_annual_waste_usd);
  EXPECT_EQ(one["total_adjusted_annual_waste_usd"], 612.0);  // twelve times the 51.00 a month shown

  EXPECT_EQ(store().summarize_waste("acme", FindingFilter{.scan_id = second})["total_adjusted_monthly_waste_usd"],
            4.0);
  // 51.00 from the discounted scan plus 4.00 from the other. One factor applied to the whole
  // tenant would wrongly reduce the second scan as well.
  EXPECT_EQ(store().summarize_waste("acme")["total_adjusted_monthly_waste_usd"], 55.0);
}

// A gp2 volume priced by its stopped instance and again by a type change: the store's totals, its
// breakdowns and its per-account figures count the dollars once; the finding keeps its own amount.
TEST_P(StoreTest, SharedDollarsAreCountedOnceInEveryTotal) {
  Finding instance = finding("acme", "i-1", 16.0);
  instance.rule_id = "AWS-EC2-001";
  instance.category = Category::IDLE;
  // Naming vol-1 here is what ties the instance to the volume's own finding, and so lets
  // mark_overlaps see that both price the same disk.
  instance.evidence = {{"volume_ids", Json::array({"vol-1"})}};
  instance.cumulative_waste_usd = 32.0;
  Finding volume = finding("acme", "vol-1", 2.0);
  volume.rule_id = "AWS-EBS-002";
  volume.category = Category::OVERPROVISIONED;
  volume.cumulative_waste_usd = 4.0;
  volume.adjusted_monthly_waste_usd = 1.0;
  Finding other = finding("acme", "vol-3", 4.0);
  // Both changed their rule after they were built, so their digests are renewed; other kept its
  // identity. From here on the copies in this vector count, as the marks are set on them and not
  // on the variables above.
  std::vector<Finding> findings = {rehashed(instance), rehashed(volume), other};
  // Must run before the envelope is built, so that the envelope's total already leaves the volume
  // out: 16 + 4 = 20 and not 22.
  drossmark::core::overlap::mark_overlaps(findings);
  store().store_scan(envelope("acme", findings));

  Json s = store().summarize_waste("acme");
  EXPECT_EQ(s["total_findings"], 3);
  EXPECT_EQ(s["total_monthly_waste_usd"], 20.0);
  EXPECT_EQ(s["total_cumulative_waste_usd"], 32.0);
  // Without a discount this equals the total. The volume's own adjusted 1.0 plays no part, because
  // its money is already counted in the instance.
  EXPECT_EQ(s["total_adjusted_monthly_waste_usd"], 20.0);
  // The overlapping finding is still counted as a finding; only its money is left out of the
  // group.
  EXPECT_EQ(s["by_category"]["overprovisioned"], (Json{{"count", 1}, {"monthly_waste_usd", 0}}));
  EXPECT_EQ(s["by_category"]["idle"], (Json{{"count", 1}, {"monthly_waste_usd", 16.0}}));
  EXPECT_EQ(s["by_confidence"]["HIGH"], (Json{{"count", 3}, {"monthly_waste_usd", 20.0}}));
  EXPECT_EQ(store().waste_by_account("acme"), (std::vector<AccountWaste>{{"111122223333", 3, 20.0}}));
  EXPECT_EQ(store().list_scans("acme").at(0)["total_monthly_waste_usd"], 20.0);

  const auto back = store().list_findings("acme", FindingFilter{.rule_id = "AWS-EBS-002"});
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].estimated_monthly_waste_usd, 2.0);
  // The mark holds the finding_id of the instance, whose amount covers the volume's.
  EXPECT_EQ(back[0].evidence.at("counted_in"), findings[0].finding_id);
  EXPECT_EQ(back[0], findings[1]);
}

TEST_P(StoreTest, SeveralThreadsShareTheStore) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // An exception that leaves a thread's function ends the program, so it is caught and counted
      // here and reported by the main thread after the joins.
      try {
        for (int i = 0; i < 10; ++i) {
          std::string tenant = "tenant-" + std::to_string(t);
          store().store_scan(envelope(tenant, {finding(tenant, "a", 1.0), finding(tenant, "b", 2.0)}));
          store().summarize_waste(tenant);
          store().list_findings(tenant);
        }
      } catch (...) {
        ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  // Four threads with ten scans of two findings each: 40 scans and 80 findings. Fewer would mean
  // that a write was lost between the threads, which all share one connection.
  EXPECT_EQ(count_rows(store().db(), "scans"), 40);
  EXPECT_EQ(count_rows(store().db(), "findings"), 80);
}

// GoogleTest adds the returned word to each test's name, so a failure tells at once whether the
// memory or the file variant broke.
INSTANTIATE_TEST_SUITE_P(MemoryAndFile, StoreTest, ::testing::Values(false, true), [](const auto& info) {
  return info.param ? std::string("File") : std::string("Memory");
});

TEST(FindingsStoreLifecycle, OperationsNeedAnOpenStore) {
  FindingsStore store;
  EXPECT_EQ(store.db_path(), ":memory:");
  store.close();  // nothing open: nothing happens
  // Expects this exact type and text. An exception of another type is not caught here and fails
  // the test by itself.
  auto expect_not_init = [](auto&& fn) {
    try {
      fn();
      ADD_FAILURE() << "no error";
    } catch (const NotInitialisedError& e) {
      EXPECT_STREQ(e.what(), kNotInit);
    }
  };
  expect_not_init([&] { store.db(); });
  expect_not_init([&] { store.store_scan(envelope("acme", {})); });
  expect_not_init([&] { store.list_findings("acme"); });
  expect_not_init([&] { store.get_finding("acme", "x"); });
  expect_not_init([&] { store.list_scans("acme"); });
  expect_not_init([&] { store.delete_scan("acme", "x"); });
  expect_not_init([&] { store.summarize_waste("acme"); });
  store.init_db();
  // An envelope without findings is valid: the scan row is stored although no finding row follows.
  store.store_scan(envelope("acme", {}));
  store.close();
  store.close();
  // Closing brings the store back to the state before init_db, with the same error as for one that
  // was never opened.
  expect_not_init([&] { store.list_scans("acme"); });

  // A new in-memory store starts empty.
  FindingsStore fresh;
  fresh.init_db();
  EXPECT_TRUE(fresh.list_scans("acme").empty());
}

TEST(FindingsStoreLifecycle, SchemaAndMigrationsAreIdempotentOnAFile) {
  TempDb file;
  {
    // A database from before the priority columns existed.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.path().c_str(), &db), SQLITE_OK);
    // The schema text alone lacks the columns that migrations add, so running it by hand leaves
    // the file in the state that init_db has to upgrade.
    std::string old_schema = SCHEMA_SQL;
    ASSERT_EQ(sqlite3_exec(db, old_schema.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  // The first run adds the columns and the second finds them in place. Both must end with the same
  // table: 27 columns, none added twice.
  for (int run = 0; run < 2; ++run) {
    FindingsStore store(file.path());
    store.init_db();
    auto cols = columns(store.db(), "findings");
    ASSERT_EQ(cols.size(), 27u);
    // SQLite appends an added column at the end of the table, so the migrated ones take the last
    // four places in the order in which they were added.
    EXPECT_EQ(cols[23], "priority_score");
    EXPECT_EQ(cols[24], "priority_label");
    EXPECT_EQ(cols[25], "counted_in");
    EXPECT_EQ(cols[26], "scan_position");
    EXPECT_EQ(columns(store.db(), "scans").size(), 12u);
    store.close();
  }
}

TEST(FindingsStoreLifecycle, MigrationErrorsOtherThanDuplicateColumnFail) {
  TempDb file;
  {
    // A findings "table" that cannot be altered: a view of the same name.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.path().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE VIEW findings AS SELECT 1 AS finding_id", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  FindingsStore store(file.path());
  // A column that already exists is the one migration error that is expected, on a second start.
  // Swallowing others as well would let a store run on a schema it cannot use.
  EXPECT_THROW(store.init_db(), DatabaseError);
}

// What another connection sees while a scan is being written, and how many commits it takes.
struct WriteWatch {
  // Opened and closed by the test itself. It is a separate connection because the store's own
  // would see its uncommitted rows.
  sqlite3* reader = nullptr;
  int inserts = 0;
  // The highest number of rows the reader saw while inserts were still running; a value above 0
  // means that part of a scan was visible.
  long long max_visible = 0;
  int commits = 0;
};

TEST(FindingsStoreLifecycle, ThreeFindingsAreFourRowsInOneCommit) {
  TempDb file;
  FindingsStore store(file.path());
  store.init_db();
  WriteWatch watch;
  ASSERT_EQ(sqlite3_open(file.path().c_str(), &watch.reader), SQLITE_OK);
  // The hooks are attached after init_db, so the work of creating the schema does not count.
  // SQLite calls them on the thread that runs store_scan, so plain counters are enough.
  sqlite3_update_hook(
      store.db(),
      [](void* arg, int, const char*, const char*, sqlite3_int64) {
        auto* w = static_cast<WriteWatch*>(arg);
        ++w->inserts;
        // An update hook must not use the connection that triggered it, so the rows are counted
        // through the reader.
        w->max_visible =
            std::max(w->max_visible, count_rows(w->reader, "scans") + count_rows(w->reader, "findings"));
      },
      &watch);
  sqlite3_commit_hook(
      store.db(),
      [](void* arg) {
        ++static_cast<WriteWatch*>(arg)->commits;
        // Zero lets the commit go ahead; any other value would make SQLite turn it into a
        // rollback.
        return 0;
      },
      &watch);

  std::vector<Finding> findings;
  for (int i = 0; i < 3; ++i) findings.push_back(finding("acme", "vol-" + std::to_string(i), 1.0));
  store.store_scan(envelope("acme", findings));
  // One scan row and three finding rows.
  EXPECT_EQ(watch.inserts, 4);
  EXPECT_EQ(watch.commits, 1);
  EXPECT_EQ(watch.max_visible, 0);  // nothing visible to others until the commit
  EXPECT_EQ(count_rows(watch.reader, "scans") + count_rows(watch.reader, "findings"), 4);
  // watch is declared after store and so destroyed before it. With the hooks still attached, the
  // store could call into a dead object while it closes.
  sqlite3_update_hook(store.db(), nullptr, nullptr);
  sqlite3_commit_hook(store.db(), nullptr, nullptr);
  sqlite3_close(watch.reader);
}
}  // namespace

namespace failures_and_files {

// The schema of the first stores written in the field: scans and findings with the priority
// columns, no record of failures.
const char* const kFirstSchema = R"SQL(
CREATE TABLE scans (scan_id TEXT PRIMARY KEY, tenant_id TEXT NOT NULL, provider TEXT NOT NULL,
  regions TEXT NOT NULL, scan_profile TEXT NOT NULL, scanned_at TEXT NOT NULL, manifest_hash TEXT NOT NULL,
  finding_count INTEGER NOT NULL DEFAULT 0, total_monthly_waste_usd REAL NOT NULL DEFAULT 0.0,
  pricing_basis TEXT NOT NULL DEFAULT 'on-demand', discount_factor REAL, metadata_json TEXT);
CREATE TABLE findings (finding_id TEXT PRIMARY KEY, scan_id TEXT NOT NULL, tenant_id TEXT NOT NULL,
  cloud TEXT NOT NULL, account_id TEXT NOT NULL, region TEXT NOT NULL, resource_id TEXT NOT NULL,
  resource_type TEXT NOT NULL, rule_id TEXT NOT NULL, category TEXT NOT NULL, confidence TEXT NOT NULL,
  impact_reach TEXT NOT NULL, drift_status TEXT, ownership_signal TEXT NOT NULL DEFAULT 'UNKNOWN',
  estimated_monthly_waste_usd REAL, cumulative_waste_usd REAL, adjusted_monthly_waste_usd REAL,
  pricing_basis TEXT NOT NULL DEFAULT 'on-demand', evidence_json TEXT NOT NULL DEFAULT '{}',
  tags_json TEXT NOT NULL DEFAULT '{}', remediation_json TEXT, scanned_at TEXT NOT NULL,
  finding_hash TEXT NOT NULL, priority_score REAL, priority_label TEXT);
INSERT INTO scans VALUES ('old-scan', 'acme', 'aws', '["us-east-1"]', 'quick', '2025-01-01T00:00:00+00:00',
  'abc', 1, 7.5, 'on-demand', NULL, NULL);
INSERT INTO findings VALUES ('f-1', 'old-scan', 'acme', 'aws', '111122223333', 'us-east-1', 'vol-1',
  'ebs:volume', 'AWS-EBS-001', 'orphaned', 'HIGH', 'LOW', NULL, 'UNKNOWN', 7.5, NULL, NULL, 'on-demand', '{}',
  '{}', NULL, '2025-01-01T00:00:00+00:00',
  '9dd3787257b4a7120c42ae3a7dfb5e557dc4e43ceca7ac9430fcab008fc28217', 0.5, 'P3');
)SQL";

// Opening creates the file if it is missing, and several calls on one path add to the same
// database, which is how the tests build up older stores. A failed ASSERT leaves this helper
// alone; the calling test goes on.
void write_sql(const fs::path& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// Two rules, one account and one import. The tests below rely on these numbers, on the order, and
// on single entries by index, so an addition here changes their expected counts.
const std::vector<ScanFailure> kFailures = {
    {.kind = "rule", .rule_id = "AWS-NGW-001", .region = "eu-west-1", .error = "Throttling"},
    {.kind = "rule",
     .rule_id = "AWS-ELB-001",
     .region = "us-east-1",
     .account_id = "222233334444",
     .error = "boom"},
    {.kind = "account", .account_id = "333344445555", .account_name = "dev", .error = "AccessDenied"},
    {.kind = "import", .rule_id = "compute-optimizer", .region = "us-east-1", .error = "OptInRequired"},
};

TEST(ScanFailures, AreStoredWithTheScanCountedAndDeletedWithIt) {
  FindingsStore store;
  store.init_db();
  const std::string partial = store.store_scan(envelope("acme", {finding("acme", "vol-1", 1.0)}), kFailures);
  const std::string complete = store.store_scan(envelope("acme", {}));
  // The same failure is stored for another tenant, to show that neither the listing nor the delete
  // below reaches across tenants.
  store.store_scan(envelope("zeta", {}), {kFailures[0]});

  EXPECT_EQ(store.list_failures("acme", partial), kFailures);
  EXPECT_TRUE(store.list_failures("acme", complete).empty());
  EXPECT_TRUE(store.list_failures("zeta", partial).empty());  // another tenant's scan id reads nothing

  const auto counts = store.failure_counts("acme");
  // The complete scan has no entry at all, so a caller must treat a missing scan id as no
  // failures.
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts.at(partial).rules, 2);
  EXPECT_EQ(counts.at(partial).accounts, 1);
  EXPECT_EQ(counts.at(partial).imports, 1);

  EXPECT_TRUE(store.delete_scan("acme", partial));
  EXPECT_TRUE(store.list_failures("acme", partial).empty());
  EXPECT_EQ(count_rows(store.db(), "scan_failures"), 1);  // zeta's
}

TEST(ScanFailures, AStoreOfTheFirstSchemaMigratesAndKeepsItsScans) {
  TempDb file;
  write_sql(file.path(), kFirstSchema);
  // Asked before init_db, when the table of failures and the later columns do not exist yet. An
  // older store must be recognised as it is, or it would never get as far as its migration.
  EXPECT_EQ(inspect_store_file(file.path()), StoreFileKind::Ours);
  FindingsStore store(file.path());
  store.init_db();
  auto scans = store.list_scans("acme");
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_EQ(scans[0]["scan_id"], "old-scan");
  // Reading this finding also checks its digest, so the finding_hash written in the old schema's
  // row has to match that row's tenant, account, region, resource and rule.
  EXPECT_EQ(store.list_findings("acme").at(0).priority_label, "P3");
  EXPECT_TRUE(store.list_failures("acme", "old-scan").empty());
  const std::string id = store.store_scan(envelope("acme", {}), {kFailures[3]});
  EXPECT_EQ(store.list_failures("acme", id).size(), 1u);
  EXPECT_EQ(store.list_scans("acme").size(), 2u);
}

// Look-ups a rule run absorbed are kept with their operation, error code and unjudged count (known or
// not), between the other kinds in the order given; the rules the scan ran come back as stored.
TEST(ScanFailures, LookupsAndTheRulesThatRanRoundTrip) {
  FindingsStore store;
  store.init_db();
  std::vector<ScanFailure> failures = kFailures;
  // Goes in at the second place, between the two rule failures, so a listing grouped by kind
  // instead of kept in the given order would not match.
  failures.insert(failures.begin() + 1, {.kind = "lookup",
                                         .rule_id = "AWS-RDS-003",
                                         .region = "us-east-1",
                                         .account_id = "111122223333",
                                         .account_name = "",
                                         .error = "",
                                         .operation = "rds:ListTagsForResource",
                                         .error_code = "AccessDenied",
                                         .unjudged = 2});
  // Here the unjudged count is unknown, against 2 above. It has to come back as absent, since 0
  // would claim that nothing was left unjudged.
  failures.push_back({.kind = "lookup",
                      .rule_id = "AWS-SP-001",
                      .region = "us-east-1",
                      .account_id = "111122223333",
                      .account_name = "",
                      .error = "",
                      .operation = "ce:GetSavingsPlansUtilizationDetails",
                      .error_code = "TransportError",
                      .unjudged = std::nullopt});
  auto with_rules = envelope("acme", {finding("acme", "vol-1", 1.0)});
  with_rules.rules_run = std::vector<std::string>{"AWS-RDS-003", "AWS-SP-001"};
  const std::string partial = store.store_scan(with_rules, failures);
  const std::string older = store.store_scan(envelope("acme", {}));

  EXPECT_EQ(store.list_failures("acme", partial), failures);
  const auto counts = store.failure_counts("acme").at(partial);
  EXPECT_EQ(counts.lookups, 2);
  EXPECT_EQ(counts.imports, 1);  // a look-up is not an import
  // Two rules, one account, one import and two look-ups.
  EXPECT_EQ(counts.total(), 6);
  EXPECT_EQ(store.rules_run("acme", partial), (std::vector<std::string>{"AWS-RDS-003", "AWS-SP-001"}));
  EXPECT_EQ(store.rules_run("acme", older), std::nullopt);  // not recorded: every rule, as before
  // Another tenant gets the same answer as for a scan without recorded rules, not an error.
  EXPECT_EQ(store.rules_run("zeta", partial), std::nullopt);
  // The scan listing keeps its keys: the rules are kept beside them.
  EXPECT_FALSE(store.list_scans("acme").at(0).contains("metadata_json"));
}

// The accounts and skipped resources a scan records come back by scan; a scan stored before accounts
// were recorded takes those of its findings. The summary can be limited to one account.
TEST(ScanRecords, AccountsAndSkippedResourcesRoundTrip) {
  // An in-memory store leaves no file named ":memory:" in the working folder: judged in an empty
  // folder of its own, whatever the test's working folder already holds.
  const fs::path before = fs::current_path();
  const fs::path folder = fs::temp_directory_path() / ("drossmark-cwd-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  // A store that took ":memory:" for a file name would create that file relative to the working
  // folder, so the folder has to change before the store is opened.
  fs::current_path(folder);
  FindingsStore store;
  store.init_db();
  EXPECT_TRUE(fs::is_empty(folder));
  // The working folder belongs to the whole process, so it is put back before the temporary one is
  // deleted and before other tests run.
  fs::current_path(before);
  fs::remove_all(folder);
  auto of = [](const std::string& account, const std::string& resource, double monthly) {
    return in_account(finding("acme", resource, monthly), account);
  };
  // Without findings or summaries, the account can come from the record passed in alone. This is
  // the case of an account that was scanned and had no waste.
  const std::string named = store.store_scan(
      envelope("acme", {}), {},
      {.accounts = {"111111111111"}, .skipped = drossmark::core::SkippedResources{.exempt = 3, .parked = 1}});
  auto org = envelope("acme", {of("222222222222", "vol-b", 5.0), of("333333333333", "vol-c", 7.0)});
  // One account without findings and one that has one. The result lists the accounts of the
  // summaries first, in their order, then those known from findings alone: 4s, 3s, 2s, with the 3s
  // not repeated.
  org.account_summaries = {{{"account_id", "444444444444"}}, {{"account_id", "333333333333"}}};
  const std::string derived = store.store_scan(org);
  const std::string older = store.store_scan(envelope("acme", {of("555555555555", "vol-e", 1.0)}));
  // Clearing the metadata imitates a scan stored before accounts were recorded, which makes the
  // store fall back to the accounts of its findings.
  sqlite3_exec(store.db(), ("UPDATE scans SET metadata_json = NULL WHERE scan_id = '" + older + "'").c_str(),
               nullptr, nullptr, nullptr);

  EXPECT_EQ(store.scan_accounts("acme"), (std::map<std::string, std::vector<std::string>>{
                                             {named, {"111111111111"}},
                                             {derived, {"444444444444", "333333333333", "222222222222"}},
                                             {older, {"555555555555"}}}));
  EXPECT_TRUE(store.scan_accounts("zeta").empty());
  EXPECT_EQ(store.skipped_resources("acme", named),
            (drossmark::core::SkippedResources{.exempt = 3, .parked = 1}));
  EXPECT_EQ(store.skipped_resources("acme", derived), std::nullopt);
  EXPECT_EQ(store.skipped_resources("zeta", named), std::nullopt);

  // Both filters apply together: of the scan's 5.0 and 7.0, the 7.0 of the chosen account remains.
  const Json one =
      store.summarize_waste("acme", FindingFilter{.scan_id = derived, .account_id = "333333333333"});
  EXPECT_EQ(one["total_findings"], 1);
  EXPECT_EQ(one["total_monthly_waste_usd"], 7.0);
  EXPECT_EQ(store.resource_types("acme"), std::vector<std::string>{"ebs:volume"});
  EXPECT_EQ(store.finding_regions("acme"), std::vector<std::string>{"us-east-1"});
}

// A store written before look-ups were recorded: its failures read back with the new fields empty,
// and it takes look-ups after init_db.
TEST(ScanFailures, AStoreWithoutLookupColumnsMigrates) {
  TempDb file;
  write_sql(file.path(), kFirstSchema);
  // This table lacks the operation, the error code and the unjudged count. A statement that only
  // creates the table when it is missing would leave it like this, so the columns have to be added
  // one by one.
  write_sql(file.path(), R"SQL(
CREATE TABLE scan_failures (scan_id TEXT NOT NULL, tenant_id TEXT NOT NULL, position INTEGER NOT NULL,
  kind TEXT NOT NULL, rule_id TEXT NOT NULL DEFAULT '', region TEXT NOT NULL DEFAULT '',
  account_id TEXT NOT NULL DEFAULT '', account_name TEXT NOT NULL DEFAULT '', error TEXT NOT NULL DEFAULT '');
INSERT INTO scan_failures VALUES ('old-scan', 'acme', 0, 'rule', 'AWS-NGW-001', 'eu-west-1', '', '', 'boom');
)SQL");
  FindingsStore store(file.path());
  store.init_db();
  // The expected value leaves the newer fields at their defaults, so the migrated row must not
  // read back with invented values.
  EXPECT_EQ(store.list_failures("acme", "old-scan"),
            (std::vector<ScanFailure>{
                {.kind = "rule", .rule_id = "AWS-NGW-001", .region = "eu-west-1", .error = "boom"}}));
  EXPECT_EQ(store.rules_run("acme", "old-scan"), std::nullopt);
  const std::string id = store.store_scan(
      envelope("acme", {}),
      {{.kind = "lookup", .rule_id = "AWS-S3-004", .operation = "s3:GetBucketTagging", .unjudged = 1}});
  EXPECT_EQ(store.list_failures("acme", id).at(0).operation, "s3:GetBucketTagging");
  EXPECT_EQ(store.failure_counts("acme").at(id).lookups, 1);
  store.close();
  store.init_db();  // the migrations ran once: a second start finds the columns and goes on
  EXPECT_EQ(store.list_failures("acme", id).at(0).unjudged, 1);
}

// A stored scan reads back as its envelope: the findings in the envelope's order whatever their ids,
// the account summaries and the narrative it carried. Scans of a store made before positions were kept
// read back in finding-id order, and without summaries or narrative.
TEST(ScanRecord, FindingsKeepTheirPlaceAndTheEnvelopeItsAccountsAndNarrative) {
  TempDb file;
  write_sql(file.path(), kFirstSchema);
  // f-0 is inserted after f-1, so the order of insertion and the order of ids differ, and the
  // check at the end can tell which of them is used.
  write_sql(file.path(), R"SQL(
INSERT INTO findings VALUES ('f-0', 'old-scan', 'acme', 'aws', '111122223333', 'us-east-1', 'vol-0',
  'ebs:volume', 'AWS-EBS-001', 'orphaned', 'HIGH', 'LOW', NULL, 'UNKNOWN', 2.5, NULL, NULL, 'on-demand', '{}',
  '{}', NULL, '2025-01-01T00:00:00+00:00',
  'd661d43002858206c182047c501a856a9bcd00f1dc668da85fd8f37013b77106', 0.5, 'P3');
)SQL");
  FindingsStore store(file.path());
  store.init_db();

  std::vector<Finding> findings;
  // Neither ascending nor descending, so the order can only be right below if the position of each
  // finding was stored.
  for (const char* id : {"ffff", "0000", "8888", "4444"}) {
    findings.push_back(finding("acme", std::string("vol-") + id, 1.0));
    findings.back().finding_id = id;
  }
  auto env = envelope("acme", findings);
  // The second summary has no name and a null amount. Both have to survive as they are: a missing
  // key must not become an empty one, nor null become 0.
  env.account_summaries = {
      Json{{"account_id", "222233334444"},
           {"account_name", "prod"},
           {"finding_count", 3},
           {"monthly_waste_usd", 3.0}},
      Json{{"account_id", "111122223333"}, {"finding_count", 1}, {"monthly_waste_usd", nullptr}}};
  env.narrative = Json{{"headline", "Stored headline"}, {"recommendations", Json::array({"Act"})}};
  const std::string id = store.store_scan(env);
  const std::string bare = store.store_scan(envelope("acme", {finding("acme", "vol-x", 1.0)}));

  std::vector<std::string> order;
  for (const auto& f : store.scan_findings("acme", id)) order.push_back(f.finding_id);
  EXPECT_EQ(order, (std::vector<std::string>{"ffff", "0000", "8888", "4444"}));
  EXPECT_EQ(store.account_summaries("acme", id), env.account_summaries);
  EXPECT_EQ(store.narrative("acme", id), env.narrative);
  EXPECT_EQ(store.account_summaries("acme", bare), std::nullopt);
  EXPECT_EQ(store.narrative("acme", bare), std::nullopt);
  EXPECT_TRUE(store.scan_findings("zeta", id).empty());  // another tenant reads nothing

  order.clear();
  // These rows have no position, so the id decides: f-0 comes first although it was written last.
  for (const auto& f : store.scan_findings("acme", "old-scan")) order.push_back(f.finding_id);
  EXPECT_EQ(order, (std::vector<std::string>{"f-0", "f-1"}));
  EXPECT_EQ(store.account_summaries("acme", "old-scan"), std::nullopt);
  EXPECT_EQ(store.narrative("acme", "old-scan"), std::nullopt);
}

// A summary over a large store must not read every findings row: each of its statements is answered
// from a covering index, on a new store and on one made before those indexes existed.
// The summary indexes of earlier versions, without counted_in: a store that has them gets the new ones.
const char* const kFirstSummaryIndexes = R"SQL(
CREATE INDEX idx_findings_waste_totals ON findings(tenant_id, estimated_monthly_waste_usd, cumulative_waste_usd, adjusted_monthly_waste_usd);
CREATE INDEX idx_findings_waste_category ON findings(tenant_id, category, estimated_monthly_waste_usd);
CREATE INDEX idx_findings_waste_confidence ON findings(tenant_id, confidence, estimated_monthly_waste_usd);
CREATE INDEX idx_findings_waste_reach ON findings(tenant_id, impact_reach, estimated_monthly_waste_usd);
CREATE INDEX idx_findings_waste_priority ON findings(tenant_id, priority_label, estimated_monthly_waste_usd);
)SQL";

TEST(SummaryPlans, EveryStatementReadsACoveringIndex) {
  // The third shape is the older store with the earlier indexes added, so both flags below hold
  // for it.
  for (const char* const shape : {"new store", "older store", "store with the first summary indexes"}) {
    SCOPED_TRACE(shape);
    const bool older_store = std::string(shape) != "new store";
    TempDb file;
    if (older_store) write_sql(file.path(), kFirstSchema);
    if (std::string(shape) == "store with the first summary indexes")
      write_sql(file.path(), kFirstSummaryIndexes);
    FindingsStore store(file.path());
    store.init_db();
    store.store_scan(
        envelope("acme", {finding("acme", "vol-1", 1.0), finding("acme", "vol-2", std::nullopt)}));
    store.store_scan(envelope("zeta", {finding("zeta", "vol-3", 2.0)}));
    // No row means that the indexes under the earlier names were dropped. Keeping them would cost
    // time on each insert, as the new ones take over their work.
    EXPECT_FALSE(
        text_of(store.db(), "SELECT name FROM sqlite_master WHERE name LIKE 'idx_findings_waste_%'"));
    // A row stored before findings named the one counting their money counts.
    EXPECT_EQ(store.summarize_waste("acme")["total_monthly_waste_usd"], older_store ? 8.5 : 1.0);

    std::vector<std::string> statements;
    // Records the text of each statement as it starts to run, so the plans checked below belong to
    // what the summary really executes. The text is copied because SQLite's pointer is valid no
    // longer than its statement.
    sqlite3_trace_v2(
        store.db(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void* stmt, void*) {
          static_cast<std::vector<std::string>*>(ctx)->push_back(
              sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
          return 0;
        },
        &statements);
    store.summarize_waste("acme");
    // Tracing has to stop before the loop: the EXPLAIN statements run on the same connection and
    // would otherwise be appended to the vector while it is being walked.
    sqlite3_trace_v2(store.db(), 0, nullptr, nullptr);
    // The tenant's scans with a discount (written into the totals' statement), then the summary's own.
    ASSERT_EQ(statements.size(), 8u);

    for (const auto& sql : statements) {
      sqlite3_stmt* plan = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(store.db(), ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &plan, nullptr),
                SQLITE_OK);
      // The recorded text still has its placeholders, so the tenant is bound again, as the first
      // parameter.
      sqlite3_bind_text(plan, 1, "acme", -1, SQLITE_STATIC);
      std::string details;
      // Column 3 of a query plan's row is its readable description.
      while (sqlite3_step(plan) == SQLITE_ROW)
        details += std::string(reinterpret_cast<const char*>(sqlite3_column_text(plan, 3))) + "; ";
      sqlite3_finalize(plan);
      EXPECT_NE(details.find("USING COVERING INDEX"), std::string::npos) << sql << "\n  " << details;
      // A temporary B-tree would mean that SQLite sorts or groups the rows itself. The index has
      // to deliver them already in group order.
      EXPECT_EQ(details.find("TEMP B-TREE"), std::string::npos) << sql << "\n  " << details;
    }
  }
}

TEST(StoreFiles, AreJudgedWithoutBeingChanged) {
  // Each object is just an unused path at this point. missing is never written to, which the check
  // after the loop depends on.
  TempDb missing, empty_file, empty_db, ours, foreign, text;
  { std::ofstream(empty_file.path()).flush(); }
  // A database without tables counts as Empty, the same as a file of zero bytes: there is nothing
  // in it that a new store could damage.
  write_sql(empty_db.path(), "PRAGMA user_version = 0;");
  {
    FindingsStore store(ours.path());
    store.init_db();
  }
  write_sql(foreign.path(),
            "CREATE TABLE notes (id INTEGER, body TEXT); INSERT INTO notes VALUES (1, 'keep');");
  { std::ofstream(text.path()) << "name,amount\nfoo,1\n"; }

  // Read in binary mode so that the comparison covers each byte, including the database header.
  auto bytes = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string foreign_before = bytes(foreign.path());
  const std::string text_before = bytes(text.path());

  // Pointers, because a copied TempDb would delete the file as soon as the copy is destroyed.
  const std::pair<const TempDb*, StoreFileKind> cases[] = {
      {&missing, StoreFileKind::Missing}, {&empty_file, StoreFileKind::Empty},
      {&empty_db, StoreFileKind::Empty},  {&ours, StoreFileKind::Ours},
      {&foreign, StoreFileKind::Foreign}, {&text, StoreFileKind::NotDatabase},
  };
  for (const auto& [file, kind] : cases) EXPECT_EQ(inspect_store_file(file->path()), kind) << file->path();
  // By default, opening a path with SQLite creates the file, so merely asking about one could
  // leave an empty database behind.
  EXPECT_FALSE(fs::exists(missing.path()));
  EXPECT_EQ(bytes(foreign.path()), foreign_before);
  EXPECT_EQ(bytes(text.path()), text_before);
}

TEST(StoreFiles, ASecondWriterWaitsForTheLockInsteadOfFailing) {
  TempDb file;
  {
    FindingsStore setup(file.path());
    // The schema is put in place first, so the lock below meets a finished store and the wait is
    // tested on ordinary use.
    setup.init_db();
  }
  // Another process holds the write lock for a moment; the store waits for it.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.path().c_str(), &other), SQLITE_OK);
  // IMMEDIATE takes the write lock at once; a plain BEGIN would take none until its first write,
  // and the store would have nothing to wait for.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  FindingsStore store(file.path());
  store.init_db();
  EXPECT_NO_THROW(store.store_scan(envelope("acme", {finding("acme", "vol-1", 2.0)})));
  // The thread still uses the other connection for its COMMIT, so it has to finish before that
  // connection is closed.
  release.join();
  sqlite3_close(other);

  // Several stores writing at once all land.
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i)
    writers.emplace_back([&, i] {
      // Each thread opens its own store, so the writers compete through the locks on the file and
      // not through a shared object.
      FindingsStore s(file.path());
      s.init_db();
      s.store_scan(envelope("acme", {finding("acme", "vol-w" + std::to_string(i), 1.0)}));
    });
  for (auto& w : writers) w.join();
  // The scan that waited for the lock plus the four from the threads.
  EXPECT_EQ(store.list_scans("acme").size(), 5u);
}

}  // namespace failures_and_files

namespace {
// The store names the account's resources and what they cost: made private whatever the umask, and
// only ever a regular file (SQLite would wait on a FIFO for ever and read a device as a database).
TEST(StoreFile, NewStoreIsPrivateAndOnlyARegularFileIsOpened) {
  TempDb db;
  // With a mask of 0 the system removes no permissions, so the result shows what the store itself
  // asks for. The mask belongs to the whole process and is restored right after the store is
  // closed.
  const mode_t old_umask = ::umask(0);
  {
    FindingsStore store(db.path());
    store.init_db();
    store.store_scan(envelope("acme", {finding("acme", "vol-1", 1.0)}));
    store.close();
  }
  ::umask(old_umask);
  // Exactly read and write for the owner; a bit more or less fails.
  EXPECT_EQ(fs::status(db.path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  TempDb fifo;
  ASSERT_EQ(::mkfifo(fifo.path().c_str(), 0600), 0);
  // Opening a FIFO normally blocks until the other end is opened, so the kind of file has to be
  // checked first; a store that opened it would hang here instead of failing.
  for (const fs::path& path : {fifo.path(), fs::path("/dev/null")}) {
    EXPECT_THROW(inspect_store_file(path), DatabaseError) << path;
    FindingsStore store(path);
    try {
      store.init_db();
      ADD_FAILURE() << path << " was opened";
    } catch (const DatabaseError& e) {
      EXPECT_NE(std::string(e.what()).find("not a regular file"), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(file_kind_text(fifo.path()), "a FIFO");
  EXPECT_EQ(file_kind_text("/dev/null"), "a character device");
}

// A symbolic link at the store's path is refused, never followed: a dangling one in a shared folder
// would have the store made where its planter chose (and readable by all), a link to an existing
// empty file would turn that file into the store.
TEST(StoreFile, ASymbolicLinkIsNeitherFollowedNorReplaced) {
  TempDb target, link, empty_target, link_to_empty;
  ASSERT_EQ(::symlink(target.path().c_str(), link.path().c_str()), 0);  // dangling
  { std::ofstream(empty_target.path()).flush(); }
  ASSERT_EQ(::symlink(empty_target.path().c_str(), link_to_empty.path().c_str()), 0);
  // Covers a link to nothing and a link to an existing empty file. Both are refused with the same
  // message, by the inspection and by init_db alike.
  for (const TempDb* l : {&link, &link_to_empty}) {
    EXPECT_THROW(inspect_store_file(l->path()), DatabaseError) << l->path();
    FindingsStore store(l->path());
    try {
      store.init_db();
      ADD_FAILURE() << l->path() << " was followed";
    } catch (const DatabaseError& e) {
      EXPECT_NE(std::string(e.what()).find("it is a symbolic link, not a regular file"), std::string::npos)
          << e.what();
    }
    // The refused link is still in place: it was neither deleted nor replaced by a database.
    EXPECT_TRUE(fs::is_symlink(l->path()));
  }
  // The file the dangling link points to was not created, and the empty one below still has no
  // bytes.
  EXPECT_FALSE(fs::exists(target.path()));
  EXPECT_EQ(fs::file_size(empty_target.path()), 0u);
  // Names the link itself and not what it points to, which here does not even exist.
  EXPECT_EQ(file_kind_text(link.path()), "a symbolic link");

  // A store reached through a linked folder is the user's own choice of place, and stays usable.
  TempDb real_dir, linked_dir;
  fs::create_directory(real_dir.path());
  ASSERT_EQ(::symlink(real_dir.path().c_str(), linked_dir.path().c_str()), 0);
  {
    // The link is in the folder part of the path; the last part is an ordinary new file. The rule
    // against links applies to that last part alone.
    FindingsStore store(linked_dir.path() / "findings.db");
    store.init_db();
    store.store_scan(envelope("acme", {finding("acme", "vol-1", 1.0)}));
  }
  EXPECT_EQ(inspect_store_file(linked_dir.path() / "findings.db"), StoreFileKind::Ours);
  // The folder still holds the database, and TempDb's own removal cannot delete a folder that is
  // not empty.
  fs::remove_all(real_dir.path());
}
}  // namespace
