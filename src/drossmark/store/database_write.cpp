// Writing a scan into the store, and deleting one (database.hpp).
#include "drossmark/store/database.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <future>
#include <utility>

#include "drossmark/core/overlap.hpp"
#include "drossmark/util/hash.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"

#include "drossmark/store/database_internal.hpp"

namespace drossmark::store::database {
using core::schemas::Finding;
using namespace detail;

namespace {
// One INSERT prepared once and run for many rows. Texts are bound without a copy, so each must
// outlive run(); the bindings are cleared after every row so none outlives its text.
class RowInsert {
 public:
  RowInsert(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) fail(db, "Preparing statement");
  }
  ~RowInsert() { sqlite3_finalize(stmt_); }
  RowInsert(const RowInsert&) = delete;
  RowInsert& operator=(const RowInsert&) = delete;

  RowInsert& text(const std::string& v) {
    return check(sqlite3_bind_text(stmt_, next_++, v.data(), static_cast<int>(v.size()), SQLITE_STATIC));
  }
  RowInsert& text(const std::optional<std::string>& v) { return v ? text(*v) : null(); }
  RowInsert& text(const std::string* v) { return v ? text(*v) : null(); }
  RowInsert& real(const std::optional<double>& v) {
    return v ? check(sqlite3_bind_double(stmt_, next_++, *v)) : null();
  }
  RowInsert& integer(long long v) { return check(sqlite3_bind_int64(stmt_, next_++, v)); }
  RowInsert& null() { return check(sqlite3_bind_null(stmt_, next_++)); }

  void run() {
    const int rc = sqlite3_step(stmt_);
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    next_ = 1;
    if (rc != SQLITE_DONE) fail(db_, "Running statement");
  }

 private:
  RowInsert& check(int rc) {
    if (rc != SQLITE_OK) fail(db_, "Binding value");
    return *this;
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int next_ = 1;
};

// Rows whose texts are written at a time, ahead of SQLite: a few megabytes of texts a batch.
constexpr std::size_t kRowBatch = 256;

const char* const kInsertFinding =
    "INSERT INTO findings ( finding_id, scan_id, tenant_id, cloud, account_id, region, resource_id, "
    "resource_type, rule_id, category, confidence, impact_reach, drift_status, ownership_signal, "
    "estimated_monthly_waste_usd, cumulative_waste_usd, adjusted_monthly_waste_usd, pricing_basis, "
    "evidence_json, tags_json, remediation_json, scanned_at, finding_hash, priority_score, "
    "priority_label, counted_in, scan_position ) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The finding that counts this one's money, when another does.
std::optional<std::string> counted_in_of(const Finding& f) {
  if (core::overlap::counts_toward_totals(f)) return std::nullopt;
  const Json& v = f.evidence.at(core::overlap::COUNTED_IN_KEY);
  return v.is_string() ? v.get<std::string>() : json_text(v, JsonStyle::Compact);
}

// The texts of a findings row made from its finding: the JSON columns, written into buffers kept from
// batch to batch (a remediation alone is kilobytes of scripts), the enumerations' texts and the finding
// that counts its money.
struct RowTexts {
  std::string evidence, tags, remediation;
  std::string cloud, category, confidence, impact_reach, ownership;
  std::optional<std::string> counted_in;
};

// The JSON columns are the texts json_text gives the evidence, the tags (in the map's key order) and
// the remediation's to_dict, in JsonStyle::Spaced.
void write_row_texts(RowTexts& texts, const Finding& f) {
  using core::schemas::to_text;
  texts.cloud = to_text(f.cloud);
  texts.category = to_text(f.category);
  texts.confidence = to_text(f.confidence);
  texts.impact_reach = to_text(f.impact_reach);
  texts.ownership = to_text(f.ownership_signal);
  texts.counted_in = counted_in_of(f);
  texts.evidence.clear();
  append_json_text(texts.evidence, f.evidence, JsonStyle::Spaced);
  texts.tags.assign(1, '{');
  for (const auto& [key, value] : f.tags) {
    if (texts.tags.size() > 1) texts.tags += ", ";
    append_json_string(texts.tags, key);
    texts.tags += ": ";
    append_json_string(texts.tags, value);
  }
  texts.tags += '}';
  if (f.remediation) {
    texts.remediation.clear();
    f.remediation->append_json_text(texts.remediation);
  }
}

// One findings row; no commit (store_scan's transaction holds it).
void insert_finding(RowInsert& insert, const RowTexts& texts, const std::string& scan_id, const Finding& f,
                    long long position) {
  insert.text(f.finding_id)
      .text(scan_id)
      .text(f.tenant_id)
      .text(texts.cloud)
      .text(f.account_id)
      .text(f.region)
      .text(f.resource_id)
      .text(f.resource_type)
      .text(f.rule_id)
      .text(texts.category)
      .text(texts.confidence)
      .text(texts.impact_reach)
      .text(f.drift_status)
      .text(texts.ownership)
      .real(f.estimated_monthly_waste_usd)
      .real(f.cumulative_waste_usd)
      .real(f.adjusted_monthly_waste_usd)
      .text(f.pricing_basis)
      .text(texts.evidence)
      .text(texts.tags)
      .text(f.remediation ? &texts.remediation : nullptr)
      .text(f.scanned_at)
      .text(f.finding_hash)
      .real(f.priority_score)
      .text(f.priority_label)
      .text(texts.counted_in)
      .integer(position)
      .run();
}
}  // namespace

std::string FindingsStore::store_scan(const output::manifest::ScanEnvelope& envelope,
                                      const std::vector<ScanFailure>& failures, const ScanRecord& record) {
  // One envelope writes into its own tenant only.
  for (const auto& f : envelope.findings) {
    if (f.tenant_id != envelope.tenant_id) {
      throw std::invalid_argument("Finding " + f.finding_id + " belongs to tenant '" + f.tenant_id +
                                  "', not to the scan's tenant '" + envelope.tenant_id + "'");
    }
  }
  std::lock_guard lock(mu_);
  sqlite3* db = db_locked();
  const std::string scan_id = uuid4();
  Json regions = Json::array();
  for (const auto& r : envelope.regions) regions.push_back(r);

  // What a report of the envelope reads beyond the findings (the rules that ran, the accounts with
  // their names and totals, the narrative), so a report of the stored scan is the envelope's report;
  // the accounts scanned, so listings can tell the scans of several accounts in one store apart.
  Json meta = Json::object();
  if (envelope.rules_run) {
    Json rules = Json::array();
    for (const auto& r : *envelope.rules_run) rules.push_back(r);
    meta["rules_run"] = std::move(rules);
  }
  if (!envelope.account_summaries.empty()) {
    Json summaries = Json::array();
    for (const auto& s : envelope.account_summaries) summaries.push_back(s);
    meta["account_summaries"] = std::move(summaries);
  }
  if (envelope.narrative) meta["narrative"] = *envelope.narrative;
  // What the organization closed to the scan, apart from its failures (kept only when there is some).
  if (!envelope.closed_by_organization.empty()) {
    Json closed = Json::array();
    for (const auto& c : envelope.closed_by_organization) closed.push_back(c);
    meta["closed_by_organization"] = std::move(closed);
  }
  std::vector<std::string> scanned = record.accounts;
  if (scanned.empty()) {
    auto add = [&scanned](const std::string& id) {
      if (!id.empty() && std::find(scanned.begin(), scanned.end(), id) == scanned.end())
        scanned.push_back(id);
    };
    for (const auto& a : envelope.account_summaries)
      if (auto id = json_string(a, "account_id")) add(*id);
    for (const auto& f : envelope.findings) add(f.account_id);
  }
  if (!scanned.empty()) meta["accounts"] = scanned;
  if (record.skipped)
    meta["skipped"] = {{"exempt", record.skipped->exempt}, {"parked", record.skipped->parked}};
  const Json metadata = meta.empty() ? Json(nullptr) : Json(json_text(meta, JsonStyle::Spaced));

  in_transaction(db, [&] {
    Statement(
        db,
        "INSERT INTO scans ( scan_id, tenant_id, provider, regions, scan_profile, scanned_at, manifest_hash, "
        "finding_count, total_monthly_waste_usd, pricing_basis, discount_factor, metadata_json ) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {scan_id, envelope.tenant_id, envelope.provider, json_text(regions, JsonStyle::Spaced),
         envelope.scan_profile, envelope.scanned_at, envelope.integrity_checksum, envelope.finding_count,
         round_half_even(envelope.total_monthly_waste_usd, 2), envelope.pricing_basis,
         opt_num(envelope.discount_factor), metadata})
        .run();
    // Large scans are most of the store's work: one statement serves every row, and the JSON texts of
    // a batch of rows are written on a helper thread while SQLite writes the batch before it. The
    // helper only reads the findings and fills its own buffers; the connection stays on this thread.
    // Where no thread can be started, the batch is written here when it is needed.
    RowInsert insert(db, kInsertFinding);
    const std::vector<Finding>& findings = envelope.findings;
    std::array<std::vector<RowTexts>, 2> batches;
    const auto write_batch = [&](std::size_t which, std::size_t from) {
      return std::async(std::launch::async | std::launch::deferred,
                        [&findings, &batch = batches[which], from] {
                          batch.resize(std::min(kRowBatch, findings.size() - from));
                          for (std::size_t i = 0; i < batch.size(); ++i)
                            write_row_texts(batch[i], findings[from + i]);
                        });
    };
    // Declared after the buffers: leaving early (a failed row), its destructor waits for the helper
    // before the buffers it fills go away.
    std::future<void> next = findings.empty() ? std::future<void>() : write_batch(0, 0);
    for (std::size_t from = 0, which = 0; from < findings.size(); from += kRowBatch, which ^= 1) {
      next.get();  // a failure there is the store's failure: the transaction rolls back
      if (from + kRowBatch < findings.size()) next = write_batch(which ^ 1, from + kRowBatch);
      const std::vector<RowTexts>& batch = batches[which];
      for (std::size_t i = 0; i < batch.size(); ++i)
        insert_finding(insert, batch[i], scan_id, findings[from + i], static_cast<long long>(from + i));
    }
    RowInsert insert_failure(
        db,
        "INSERT INTO scan_failures (scan_id, tenant_id, position, kind, rule_id, region, "
        "account_id, account_name, error, operation, error_code, unjudged) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    long long position = 0;
    for (const auto& failure : failures) {
      insert_failure.text(scan_id)
          .text(envelope.tenant_id)
          .integer(position++)
          .text(failure.kind)
          .text(failure.rule_id)
          .text(failure.region)
          .text(failure.account_id)
          .text(failure.account_name)
          .text(failure.error)
          .text(failure.operation)
          .text(failure.error_code);
      (failure.unjudged ? insert_failure.integer(*failure.unjudged) : insert_failure.null()).run();
    }
  });

  log::get(kLogger)->info(fmt::format("Stored scan {} for tenant {}: {} findings", scan_id,
                                      envelope.tenant_id, envelope.finding_count));
  return scan_id;
}

bool FindingsStore::delete_scan(const std::string& tenant_id, const std::string& scan_id) {
  std::lock_guard lock(mu_);
  sqlite3* db = db_locked();
  bool deleted = false;
  in_transaction(db, [&] {
    Statement(db, "DELETE FROM scan_failures WHERE tenant_id = ? AND scan_id = ?", {tenant_id, scan_id})
        .run();
    Statement(db, "DELETE FROM findings WHERE tenant_id = ? AND scan_id = ?", {tenant_id, scan_id}).run();
    Statement(db, "DELETE FROM scans WHERE tenant_id = ? AND scan_id = ?", {tenant_id, scan_id}).run();
    deleted = sqlite3_changes(db) > 0;
  });
  return deleted;
}

}  // namespace drossmark::store::database
