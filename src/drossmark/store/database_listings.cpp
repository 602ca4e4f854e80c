// The store's listings: findings, scans, failures and what a scan recorded (database.hpp).
#include "drossmark/store/database.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "drossmark/core/failure_verdict.hpp"

#include "drossmark/store/database_internal.hpp"

namespace drossmark::store::database {
using core::schemas::Finding;
using namespace detail;

namespace detail {
// An absent column and an SQL NULL both read as the fallback, which goes through the same parse
// and so must itself be valid JSON text. An empty string is not replaced by the fallback: it fails
// to parse and raises the DatabaseError, so a caller that accepts empty text must test for it
// first, as row_to_finding does for the remediation.
Json parse_column(const Json& row, const std::string& column, const char* fallback) {
  auto it = row.find(column);
  std::string text = (it == row.end() || it->is_null()) ? fallback : it->get<std::string>();
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& e) {
    throw DatabaseError("Stored " + column + " is not valid JSON: " + e.what());
  }
}

// Placeholders and bound values grow in step, so each "?" added here needs its value pushed in the
// same order. One scope with two rule_ids gives " AND ((scan_id = ? AND account_id = ? AND region
// = ? AND rule_id IN (?, ?)))" and appends five values.
std::string scan_scope_condition(const FindingFilter& f, std::vector<Json>& values) {
  if (!f.scan_scopes) return "";
  // An empty list is not the same as no list: without a list the rows are unrestricted, while an
  // empty one selects no row. The constant false term also avoids the invalid SQL "()".
  if (f.scan_scopes->empty()) return " AND 0";
  std::string sql = " AND (";
  for (std::size_t i = 0; i < f.scan_scopes->size(); ++i) {
    sql += i == 0 ? "" : " OR ";
    sql += "(scan_id = ? AND account_id = ? AND region = ?";
    const auto& scope = (*f.scan_scopes)[i];
    values.insert(values.end(), {scope.scan_id, scope.account_id, scope.region});
    // rule_ids wins when it is filled, and except_rule_ids is then ignored. With both empty no
    // rule term is added, so the scope covers each rule in that scan, account and region.
    const bool only = !scope.rule_ids.empty();
    const auto& rules = only ? scope.rule_ids : scope.except_rule_ids;
    if (!rules.empty()) {
      sql += only ? " AND rule_id IN (" : " AND rule_id NOT IN (";
      for (std::size_t r = 0; r < rules.size(); ++r) {
        sql += r == 0 ? "?" : ", ?";
        values.push_back(rules[r]);
      }
      sql += ")";
    }
    sql += ")";
  }
  return sql + ")";
}

// " AND NOT ((scan_id = ? AND finding_id = ?) OR ...)" for FindingFilter::left_out.
std::string left_out_condition(const FindingFilter& f, std::vector<Json>& values) {
  // Without this return the loop would add nothing and leave " AND NOT ()", which SQLite rejects.
  if (f.left_out.empty()) return "";
  std::string sql = " AND NOT (";
  for (std::size_t i = 0; i < f.left_out.size(); ++i) {
    sql += i == 0 ? "(scan_id = ? AND finding_id = ?)" : " OR (scan_id = ? AND finding_id = ?)";
    // Each pair holds the scan id first and the finding id second, matching the order of the two
    // placeholders.
    values.insert(values.end(), {f.left_out[i].first, f.left_out[i].second});
  }
  return sql + ")";
}

// The WHERE clause of the finding listings and its bound values, tenant first.
std::string finding_conditions(const std::string& tenant_id, const FindingFilter& f,
                               std::vector<Json>& values) {
  // The tenant term is unconditional, so a default filter still reads one tenant's rows only. It
  // also gives the later fragments a WHERE to follow, which is why each of them can start with "
  // AND".
  std::string sql = " WHERE tenant_id = ?";
  values.push_back(tenant_id);
  // The fragments are fixed text and the filter's own texts travel only as bound values, so a
  // quote inside a filter cannot alter the statement. A new text filter needs just one more pair
  // here.
  const std::pair<const char*, const std::optional<std::string>*> fields[] = {
      {" AND category = ?", &f.category},
      {" AND confidence = ?", &f.confidence},
      {" AND region = ?", &f.region},
      {" AND rule_id = ?", &f.rule_id},
      {" AND drift_status = ?", &f.drift_status},
      {" AND impact_reach = ?", &f.impact_reach},
      {" AND resource_type = ?", &f.resource_type},
      {" AND scan_id = ?", &f.scan_id},
      {" AND account_id = ?", &f.account_id},
      {" AND priority_label = ?", &f.priority_label},
  };
  for (const auto& [fragment, value] : fields) {
    // An empty text counts as no filter, so these fields cannot be used to select rows whose
    // column is the empty string.
    if (!applies(*value)) continue;
    sql += fragment;
    values.push_back(**value);
  }
  return sql + scan_scope_condition(f, values) + left_out_condition(f, values);
}
}  // namespace detail

// Rebuilds the map Finding::from_dict takes: the three JSON columns are decoded and stored under
// names without "_json", and the other columns pass through as read. Errors from decoding or from
// from_dict are left to the caller. The listings record the row and go on, while get_finding
// throws.
Finding FindingsStore::row_to_finding(const Json& row) {
  Json evidence = parse_column(row, "evidence_json", "{}");
  Json tags = parse_column(row, "tags_json", "{}");
  // Absent, NULL and empty remediation text all become a JSON null. The empty case has to be
  // tested here because parse_column would reject it as invalid JSON.
  Json remediation = nullptr;
  if (auto it = row.find("remediation_json");
      it != row.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    remediation = parse_column(row, "remediation_json", "null");
  Json m = Json::object();
  for (auto it = row.begin(); it != row.end(); ++it) {
    const std::string& k = it.key();
    // The raw JSON texts are skipped because their decoded forms are added below, and the two scan
    // columns are not handed to from_dict at all.
    if (k == "remediation_json" || k == "evidence_json" || k == "tags_json" || k == "scan_id" ||
        k == "scan_position")
      continue;
    m[k] = it.value();
  }
  m["evidence"] = std::move(evidence);
  m["tags"] = std::move(tags);
  m["remediation"] = std::move(remediation);
  return Finding::from_dict(m);
}

// Shared by both paged listings, which differ only in their order. order_by is pasted into the
// SQL, so it must be a constant from this code and never text from a caller outside. It should end
// in a tie-breaker, or equal rows could move between pages.
std::vector<Finding> FindingsStore::page_of_findings(const std::string& tenant_id,
                                                     const std::optional<FindingFilter>& filters,
                                                     const char* order_by) {
  const FindingFilter f = filters.value_or(FindingFilter{});
  // SQLite reads a negative LIMIT as no limit and a negative OFFSET as zero, so such values would
  // quietly return a different page. They are refused before the lock is taken.
  if (f.limit < 0 || f.offset < 0)
    throw std::invalid_argument(
        fmt::format("limit and offset must not be negative (limit {}, offset {})", f.limit, f.offset));
  std::vector<Json> values;
  std::string sql = "SELECT * FROM findings" + finding_conditions(tenant_id, f, values);
  sql += std::string(" ORDER BY ") + order_by + " LIMIT ? OFFSET ?";
  // LIMIT and OFFSET are the last two placeholders, so their values are pushed after those of
  // finding_conditions.
  values.push_back(f.limit);
  values.push_back(f.offset);

  // The lock covers the query and also unreadable_, which add_readable_locked may extend.
  std::lock_guard lock(mu_);
  std::vector<Finding> out;
  // SQL applies the limit before rows are decoded, so an unreadable row still uses up its place. A
  // limit of 50 with two unreadable rows gives 48 findings, which means a short page does not
  // prove that the listing has ended.
  for (const auto& row : Statement(db_locked(), sql, values).all()) add_readable_locked(row, out);
  return out;
}

// The caller must hold mu_. One bad row does not end a listing: it is noted in unreadable_ with
// the reason, and out is left without it.
void FindingsStore::add_readable_locked(const Json& row, std::vector<Finding>& out) {
  try {
    out.push_back(row_to_finding(row));
  } catch (const std::exception& e) {
    // Reads the ids defensively, since the row has already failed once: a missing or non-text
    // column gives an empty string instead of a second exception inside the handler.
    const auto text = [&row](const char* column) {
      const auto it = row.find(column);
      return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    UnreadableRow unreadable{.finding_id = text("finding_id"), .scan_id = text("scan_id"), .reason = e.what()};
    // The same row may be met by several listings before the notes are taken. Comparing both ids
    // keeps one note per row, with the reason from the first time it failed.
    const bool seen = std::any_of(unreadable_.begin(), unreadable_.end(), [&](const UnreadableRow& r) {
      return r.finding_id == unreadable.finding_id && r.scan_id == unreadable.scan_id;
    });
    if (!seen) unreadable_.push_back(std::move(unreadable));
  }
}

// Hands over the notes and leaves the list empty under one lock, so none is lost or given twice. A
// row that is still unreadable is noted again by the next listing that meets it.
std::vector<FindingsStore::UnreadableRow> FindingsStore::take_unreadable_rows() {
  std::lock_guard lock(mu_);
  return std::exchange(unreadable_, {});
}

std::vector<Finding> FindingsStore::list_findings(const std::string& tenant_id,
                                                  const std::optional<FindingFilter>& filters) {
  // The finding id breaks ties between equal scan times, so pages never overlap or skip rows.
  return page_of_findings(tenant_id, filters, "scanned_at DESC, finding_id ASC");
}

// The IS NULL and empty tests yield 0 or 1, so rows without a label, and within a label rows
// without an amount, sort last. A "P1" finding of 5 dollars comes before a "P2" one of 900, and
// both come before an unlabelled one.
std::vector<Finding> FindingsStore::list_findings_by_rank(const std::string& tenant_id,
                                                          const std::optional<FindingFilter>& filters) {
  // Labels compare as text ("P1" < "P2"), as the findings table ranks them.
  return page_of_findings(tenant_id, filters,
                          "(priority_label IS NULL OR priority_label = '') ASC, priority_label ASC,"
                          " (estimated_monthly_waste_usd IS NULL) ASC, estimated_monthly_waste_usd DESC,"
                          " scanned_at DESC, finding_id ASC");
}

// Uses the same conditions as the listings but ignores limit and offset, so it gives the total
// over all pages. Rows are not decoded, so unreadable ones are counted too.
long long FindingsStore::count_findings(const std::string& tenant_id,
                                        const std::optional<FindingFilter>& filters) {
  std::vector<Json> values;
  const std::string sql = "SELECT COUNT(*) AS n FROM findings" +
                          finding_conditions(tenant_id, filters.value_or(FindingFilter{}), values);
  std::lock_guard lock(mu_);
  // COUNT(*) without GROUP BY yields one row even when nothing matches, so at(0) finds a row and n
  // is then 0.
  return Statement(db_locked(), sql, values).all().at(0).at("n").get<long long>();
}

std::vector<std::string> FindingsStore::rule_ids(const std::string& tenant_id) {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& row :
       Statement(db_locked(), "SELECT DISTINCT rule_id FROM findings WHERE tenant_id = ? ORDER BY rule_id",
                 {tenant_id})
           .all())
    out.push_back(row.at("rule_id").get<std::string>());
  return out;
}

// The column name is pasted into the SQL because a name cannot be bound, so callers pass
// constants. DISTINCT keeps a NULL as one row of its own, and the is_string test drops it, while
// an empty text stays in the result.
std::vector<std::string> FindingsStore::distinct_finding_texts(const std::string& tenant_id,
                                                               const char* column) {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& row : Statement(db_locked(),
                                   std::string("SELECT DISTINCT ") + column +
                                       " AS v FROM findings WHERE tenant_id = ? ORDER BY v",
                                   {tenant_id})
                             .all())
    if (row.at("v").is_string()) out.push_back(row.at("v").get<std::string>());
  return out;
}

std::vector<std::string> FindingsStore::finding_regions(const std::string& tenant_id) {
  return distinct_finding_texts(tenant_id, "region");
}

std::vector<std::string> FindingsStore::resource_types(const std::string& tenant_id) {
  return distinct_finding_texts(tenant_id, "resource_type");
}

std::vector<std::string> FindingsStore::drift_statuses(const std::string& tenant_id) {
  return distinct_finding_texts(tenant_id, "drift_status");
}

// Takes each scan's accounts from its metadata, and falls back on the accounts seen in its
// findings for scans whose metadata holds no list. The fallback can only name accounts that have
// at least one finding.
std::map<std::string, std::vector<std::string>> FindingsStore::scan_accounts(const std::string& tenant_id) {
  std::lock_guard lock(mu_);
  std::map<std::string, std::vector<std::string>> out;
  std::set<std::string> unrecorded;
  for (const auto& row :
       Statement(db_locked(), "SELECT scan_id, metadata_json FROM scans WHERE tenant_id = ?", {tenant_id})
           .all()) {
    const std::string scan_id = row.at("scan_id").get<std::string>();
    const Json& text = row.at("metadata_json");
    // With exceptions turned off, broken text parses to a discarded value that is not an object,
    // so the scan is treated as having no record instead of failing the whole call.
    const Json metadata = text.is_string() ? Json::parse(text.get<std::string>(), nullptr, false) : Json();
    const Json* accounts = metadata.is_object() ? json_array(metadata, "accounts") : nullptr;
    // Creates the entry before the record is checked, so a scan with neither recorded accounts nor
    // findings still appears, with an empty list.
    auto& list = out[scan_id];
    if (!accounts) {
      // Only a missing list leads to the fallback. A recorded but empty array is taken at its word
      // and stays empty.
      unrecorded.insert(scan_id);
      continue;
    }
    for (const auto& a : *accounts)
      if (a.is_string()) list.push_back(a.get<std::string>());
  }
  if (unrecorded.empty()) return out;
  for (const auto& row : Statement(db_locked(),
                                   "SELECT DISTINCT scan_id, account_id FROM findings WHERE tenant_id = ? "
                                   "ORDER BY scan_id, account_id",
                                   {tenant_id})
                             .all()) {
    const std::string scan_id = row.at("scan_id").get<std::string>();
    // The query covers the whole tenant, so this test keeps recorded lists from gaining duplicates
    // and leaves out findings whose scan was not read above.
    if (unrecorded.count(scan_id)) out[scan_id].push_back(row.at("account_id").get<std::string>());
  }
  return out;
}

// Rules are not grouped: two rules with findings in the same scan, account and region give two
// scopes, each holding a single rule id.
std::vector<ScanScope> FindingsStore::finding_scopes(const std::string& tenant_id) {
  std::lock_guard lock(mu_);
  std::vector<ScanScope> out;
  for (const auto& row :
       Statement(db_locked(),
                 "SELECT DISTINCT scan_id, account_id, region, rule_id FROM findings WHERE tenant_id = ? "
                 "ORDER BY scan_id, account_id, region, rule_id",
                 {tenant_id})
           .all())
    out.push_back({row.at("scan_id").get<std::string>(), row.at("account_id").get<std::string>(),
                   row.at("region").get<std::string>(), {row.at("rule_id").get<std::string>()}});
  return out;
}

namespace {
// The ids of `column` in `table` that begin with the prefix, compared as bytes (no LIKE wildcards).
std::vector<std::string> ids_starting(sqlite3* db, const char* table, const char* column,
                                      const std::string& tenant_id, const std::string& prefix,
                                      std::size_t most) {
  // An empty prefix would match each id of the tenant, so it is answered with none.
  if (prefix.empty()) return {};
  std::vector<std::string> out;
  // Table and column are pasted in and must be constants, as in the two callers below. DISTINCT
  // and ORDER BY take effect before LIMIT, so a repeated id uses one place and the result is the
  // first ids in order.
  const std::string sql = std::string("SELECT DISTINCT ") + column + " AS id FROM " + table +
                          " WHERE tenant_id = ? AND substr(" + column + ", 1, ?) = ? ORDER BY id LIMIT ?";
  for (const auto& row :
       Statement(db, sql,
                 {tenant_id, static_cast<long long>(prefix.size()), prefix, static_cast<long long>(most)})
           .all())
    out.push_back(row.at("id").get<std::string>());
  return out;
}
}  // namespace

std::vector<std::string> FindingsStore::scan_ids_starting(const std::string& tenant_id,
                                                          const std::string& prefix, std::size_t most) {
  std::lock_guard lock(mu_);
  return ids_starting(db_locked(), "scans", "scan_id", tenant_id, prefix, most);
}

std::vector<std::string> FindingsStore::finding_ids_starting(const std::string& tenant_id,
                                                             const std::string& prefix, std::size_t most) {
  std::lock_guard lock(mu_);
  return ids_starting(db_locked(), "findings", "finding_id", tenant_id, prefix, most);
}

// A missing finding gives nullopt, while a stored one that cannot be decoded throws. Unlike the
// listings, this does not add the row to unreadable_.
std::optional<Finding> FindingsStore::get_finding(const std::string& tenant_id,
                                                  const std::string& finding_id) {
  std::lock_guard lock(mu_);
  Statement stmt(db_locked(), "SELECT * FROM findings WHERE tenant_id = ? AND finding_id = ?",
                 {tenant_id, finding_id});
  auto row = stmt.next();
  if (!row) return std::nullopt;
  try {
    return row_to_finding(*row);
  } catch (const std::exception& e) {
    // Named: the caller asked for this finding, and the reason alone does not say which row it was.
    throw std::invalid_argument("stored finding " + finding_id + " cannot be read: " + e.what());
  }
}

std::vector<Json> FindingsStore::list_scans(const std::string& tenant_id) {
  std::lock_guard lock(mu_);
  Statement stmt(db_locked(),
                 "SELECT scan_id, tenant_id, provider, regions, scan_profile, scanned_at, manifest_hash, "
                 "finding_count, total_monthly_waste_usd, pricing_basis, discount_factor FROM scans "
                 "WHERE tenant_id = ? ORDER BY scanned_at DESC",
                 {tenant_id});
  std::vector<Json> out;
  // Regions are decoded from their JSON text, with NULL read as an empty list. Text that is not
  // JSON throws out of the whole listing, since scans have no counterpart to the unreadable rows
  // of findings.
  for (auto& row : stmt.all()) {
    Json scan = Json::object();
    for (auto it = row.begin(); it != row.end(); ++it) {
      if (it.key() == "regions") {
        scan["regions"] = parse_column(row, "regions", "[]");
      } else if (it.key() == "discount_factor" && it.value().is_null()) {
        // A NULL discount factor leaves the key out, whereas other NULL columns stay as JSON
        // nulls. Readers must therefore test whether the key is present.
        continue;
      } else {
        scan[it.key()] = it.value();
      }
    }
    out.push_back(std::move(scan));
  }
  return out;
}

std::vector<ScanFailure> FindingsStore::list_failures(const std::string& tenant_id,
                                                      const std::string& scan_id) {
  std::lock_guard lock(mu_);
  std::vector<ScanFailure> out;
  for (const auto& row :
       Statement(db_locked(),
                 "SELECT kind, rule_id, region, account_id, account_name, error, operation, error_code, "
                 "unjudged FROM scan_failures WHERE tenant_id = ? AND scan_id = ? ORDER BY position",
                 {tenant_id, scan_id})
           .all()) {
    // NULL becomes nullopt, which keeps "no number recorded" apart from a recorded 0. The other
    // columns must hold text, as get throws on a NULL.
    const Json& unjudged = row.at("unjudged");
    out.push_back(
        {.kind = row.at("kind").get<std::string>(),
         .rule_id = row.at("rule_id").get<std::string>(),
         .region = row.at("region").get<std::string>(),
         .account_id = row.at("account_id").get<std::string>(),
         .account_name = row.at("account_name").get<std::string>(),
         .error = row.at("error").get<std::string>(),
         .operation = row.at("operation").get<std::string>(),
         .error_code = row.at("error_code").get<std::string>(),
         .unjudged = unjudged.is_number_integer() ? std::optional(unjudged.get<long long>()) : std::nullopt});
  }
  return out;
}

// The caller must hold mu_. No such scan, a column that is not text, broken JSON and JSON that is
// not an object all give a JSON null, so callers need a single is_object test and cannot tell
// these cases apart.
Json FindingsStore::scan_metadata_locked(const std::string& tenant_id, const std::string& scan_id) {
  const auto rows =
      Statement(db_locked(), "SELECT metadata_json FROM scans WHERE tenant_id = ? AND scan_id = ?",
                {tenant_id, scan_id})
          .all();
  if (rows.empty()) return nullptr;
  // Written only by store_scan; anything else there says nothing about the scan.
  const Json& text = rows.front().at("metadata_json");
  if (!text.is_string()) return nullptr;
  Json metadata = Json::parse(text.get<std::string>(), nullptr, false);
  return metadata.is_object() ? metadata : Json(nullptr);
}

// Returns nullopt when the scan recorded no such object, which is different from a record of zero
// skipped resources.
std::optional<core::SkippedResources> FindingsStore::skipped_resources(const std::string& tenant_id,
                                                                       const std::string& scan_id) {
  std::lock_guard lock(mu_);
  // Must stay alive as long as skipped is used, because that pointer leads into this value.
  const Json metadata = scan_metadata_locked(tenant_id, scan_id);
  const Json* skipped = metadata.is_object() ? json_object(metadata, "skipped") : nullptr;
  if (!skipped) return std::nullopt;
  // A missing or non-integer entry counts as 0: a record with only "exempt": 3 gives exempt 3 and
  // parked 0.
  auto count = [&](const char* key) {
    const Json* v = skipped->contains(key) ? &(*skipped)[key] : nullptr;
    return v && v->is_number_integer() ? v->get<long long>() : 0LL;
  };
  return core::SkippedResources{.exempt = count("exempt"), .parked = count("parked")};
}

// An empty list means the scan recorded that no rules ran, and nullopt means it recorded nothing
// on the matter. Entries that are not text are dropped.
std::optional<std::vector<std::string>> FindingsStore::rules_run(const std::string& tenant_id,
                                                                 const std::string& scan_id) {
  std::lock_guard lock(mu_);
  const Json metadata = scan_metadata_locked(tenant_id, scan_id);
  const Json* rules = metadata.is_object() ? json_array(metadata, "rules_run") : nullptr;
  if (!rules) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& r : *rules)
    if (r.is_string()) out.push_back(r.get<std::string>());
  return out;
}

// Reads the metadata of all the tenant's scans in one query, so a caller need not ask scan by
// scan.
std::map<std::string, std::vector<Json>> FindingsStore::closed_by_organization(const std::string& tenant_id) {
  std::lock_guard lock(mu_);
  std::map<std::string, std::vector<Json>> out;
  for (const auto& row :
       Statement(db_locked(), "SELECT scan_id, metadata_json FROM scans WHERE tenant_id = ?", {tenant_id})
           .all()) {
    const Json& text = row.at("metadata_json");
    const Json metadata = text.is_string() ? Json::parse(text.get<std::string>(), nullptr, false) : Json();
    const Json* closed = metadata.is_object() ? json_array(metadata, "closed_by_organization") : nullptr;
    // A scan without the list gets no entry, unlike in scan_accounts. A recorded empty list does
    // get one, so the presence of the key shows that the scan recorded it.
    if (!closed) continue;
    auto& list = out[row.at("scan_id").get<std::string>()];
    for (const auto& c : *closed)
      if (c.is_object()) list.push_back(c);
  }
  return out;
}

// As with rules_run, nullopt means nothing was recorded and an empty list is a real answer.
// Elements that are not objects are dropped.
std::optional<std::vector<Json>> FindingsStore::account_summaries(const std::string& tenant_id,
                                                                  const std::string& scan_id) {
  std::lock_guard lock(mu_);
  const Json metadata = scan_metadata_locked(tenant_id, scan_id);
  const Json* summaries = metadata.is_object() ? json_array(metadata, "account_summaries") : nullptr;
  if (!summaries) return std::nullopt;
  std::vector<Json> out;
  for (const auto& s : *summaries)
    if (s.is_object()) out.push_back(s);
  return out;
}

std::optional<Json> FindingsStore::narrative(const std::string& tenant_id, const std::string& scan_id) {
  std::lock_guard lock(mu_);
  const Json metadata = scan_metadata_locked(tenant_id, scan_id);
  const Json* narrative = metadata.is_object() ? json_object(metadata, "narrative") : nullptr;
  if (!narrative) return std::nullopt;
  // Returns a copy, since the pointer leads into metadata, which ends with this call.
  return *narrative;
}

// Gives a scan's findings in their stored positions. SQLite sorts NULL first by default, so the IS
// NULL term is what moves rows without a position to the end, newest first. There is no limit, and
// unreadable rows are noted as in the paged listings.
std::vector<Finding> FindingsStore::scan_findings(const std::string& tenant_id, const std::string& scan_id) {
  std::lock_guard lock(mu_);
  std::vector<Finding> out;
  for (const auto& row :
       Statement(db_locked(),
                 "SELECT * FROM findings WHERE tenant_id = ? AND scan_id = ? "
                 "ORDER BY scan_position IS NULL, scan_position, scanned_at DESC, finding_id",
                 {tenant_id, scan_id})
           .all())
    add_readable_locked(row, out);
  return out;
}

// Five rule runs that met the same failed look-up count as one. The char(31) separators keep the
// joined parts apart, as "a" with "bc" would otherwise equal "ab" with "c". A scan with no counted
// failure has no entry, so a caller must read absence as zero.
std::map<std::string, FailureCounts> FindingsStore::failure_counts(const std::string& tenant_id) {
  std::lock_guard lock(mu_);
  std::map<std::string, FailureCounts> out;
  for (const auto& row :
       Statement(db_locked(),
                 // A read that failed is one failure however many rule runs met it: look-ups are counted
                 // by account, region, operation and error code.
                 "SELECT scan_id, kind, CASE WHEN kind = 'lookup' THEN COUNT(DISTINCT account_id || char(31) || "
                 "region || char(31) || operation || char(31) || error_code) ELSE COUNT(*) END AS n "
                 // What the organization closed whole is kept and told, and is no failure of the scan.
                 "FROM scan_failures WHERE tenant_id = ? AND NOT (kind = 'lookup' AND error_code = ?) "
                 "GROUP BY scan_id, kind",
                 {tenant_id, std::string(core::failure_verdict::CLOSED_BY_ORGANIZATION)})
           .all()) {
    FailureCounts& c = out[row.at("scan_id").get<std::string>()];
    const std::string kind = row.at("kind").get<std::string>();
    const long long n = row.at("n").get<long long>();
    // The query gives one row per scan and kind, but a kind not named here falls through to
    // imports. Adding instead of assigning lets several such kinds sum up, and a new kind needs
    // its own branch to be counted apart.
    if (kind == "rule")
      c.rules += n;
    else if (kind == "account")
      c.accounts += n;
    else if (kind == "lookup")
      c.lookups += n;
    else if (kind == "region")
      c.regions += n;
    else
      c.imports += n;
  }
  return out;
}

}  // namespace drossmark::store::database
