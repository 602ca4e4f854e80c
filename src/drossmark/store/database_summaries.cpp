// The store's summaries: totals and breakdowns of the waste (database.hpp).
#include "drossmark/store/database.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "drossmark/core/overlap.hpp"
#include "drossmark/util/numbers.hpp"

#include "drossmark/store/database_internal.hpp"

namespace drossmark::store::database {
using core::schemas::Finding;
using namespace detail;

namespace {
// A finding's money after the discount of its scan (none: the estimate), counted once: the scan's
// factor looked up for each finding.
const std::string kCountedAfterDiscount = core::overlap::counted_after_discount_sql(
    "(SELECT s.discount_factor FROM scans s WHERE s.scan_id = findings.scan_id)");

// Scans with a discount written into the totals' statement as a CASE on the scan id, at most.
constexpr std::size_t kDiscountsInline = 64;

// Whether a scan id may stand in the statement's text as it is (store_scan writes them as UUIDs).
bool plain_id(const std::string& id) {
  return !id.empty() && id.size() <= 64 &&
         std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) != 0 || c == '-'; });
}

// kCountedAfterDiscount for the tenant's scans: the factors of the few scans that have one (other than
// 1) written into the statement, so the totals read only the findings' covering index instead of looking
// up each finding's scan (a million look-ups for a million findings); the look-up itself where there are
// many such scans, or an id that cannot stand in the text.
std::string counted_after_discount(sqlite3* db, const std::string& tenant_id) {
  std::string cases;
  std::size_t n = 0;
  for (const auto& row : Statement(db,
                                   "SELECT scan_id, discount_factor FROM scans WHERE tenant_id = ? AND "
                                   "discount_factor IS NOT NULL AND discount_factor != 1.0",
                                   {tenant_id})
                             .all()) {
    const Json& id = row.at("scan_id");
    const Json& factor = row.at("discount_factor");
    if (!id.is_string() || !plain_id(id.get<std::string>()) || !factor.is_number() || ++n > kDiscountsInline)
      return kCountedAfterDiscount;
    cases += fmt::format(" WHEN '{}' THEN {:.17g}", id.get<std::string>(), factor.get<double>());
  }
  return core::overlap::counted_after_discount_sql(cases.empty() ? "NULL" : "CASE scan_id" + cases + " END");
}

// Rounds a summed amount to cents, keeping an integer total (no amounts at all) as an integer.
Json cents(const Json& v) {
  if (v.is_number_float()) return round_half_even(v.get<double>(), 2);
  if (v.is_number()) return v;
  return 0;
}

Json add_amounts(const Json& a, const Json& b) {
  if (a.is_number_integer() && b.is_number_integer()) return a.get<long long>() + b.get<long long>();
  return a.get<double>() + b.get<double>();
}

std::string group_key(const Json& v, const char* empty_key) {
  if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()))
    return empty_key ? empty_key : "";
  return v.is_string() ? v.get<std::string>() : value_text(v);
}

// Breakdown of one grouped statement. Groups that land on the same key (NULL and "" both become
// "unscored") add up instead of replacing each other.
Json breakdown(const std::vector<Json>& rows, const std::string& column, const char* empty_key,
               bool count_only) {
  Json counts = Json::object();
  Json amounts = Json::object();
  for (const auto& row : rows) {
    std::string key = group_key(row.at(column), empty_key);
    long long count = row.at("count").get<long long>();
    if (counts.contains(key)) {
      counts[key] = counts[key].get<long long>() + count;
      if (!count_only) amounts[key] = add_amounts(amounts[key], row.at("monthly_waste_usd"));
    } else {
      counts[key] = count;
      if (!count_only) amounts[key] = row.at("monthly_waste_usd");
    }
  }
  if (count_only) return counts;
  Json out = Json::object();
  for (auto it = counts.begin(); it != counts.end(); ++it)
    out[it.key()] = Json{{"count", it.value()}, {"monthly_waste_usd", cents(amounts[it.key()])}};
  return out;
}
}  // namespace

std::vector<AccountWaste> FindingsStore::waste_by_account(const std::string& tenant_id,
                                                          const std::optional<FindingFilter>& filters) {
  std::vector<Json> values;
  const std::string sql = "SELECT account_id, COUNT(*) AS n, COALESCE(SUM(" + kCountedWaste +
                          "), 0) AS waste FROM findings" +
                          finding_conditions(tenant_id, filters.value_or(FindingFilter{}), values) +
                          " GROUP BY account_id ORDER BY waste DESC, account_id ASC";
  std::lock_guard lock(mu_);
  std::vector<AccountWaste> out;
  for (const auto& row : Statement(db_locked(), sql, values).all())
    out.push_back({.account_id = row.at("account_id").get<std::string>(),
                   .finding_count = row.at("n").get<long long>(),
                   .monthly_waste_usd = round_half_even(row.at("waste").get<double>(), 2)});
  return out;
}

std::string FindingsStore::derive_pricing_basis(const std::string& tenant_id) {
  std::lock_guard lock(mu_);
  return derive_pricing_basis_locked(tenant_id);
}

std::string FindingsStore::derive_pricing_basis_locked(const std::string& tenant_id) {
  std::vector<std::string> bases;
  for (const auto& row :
       Statement(db_locked(), "SELECT DISTINCT pricing_basis FROM findings WHERE tenant_id = ?", {tenant_id})
           .all()) {
    const Json& v = row.at("pricing_basis");
    if (!v.is_string() || v.get_ref<const std::string&>().empty()) continue;
    bases.push_back(v.get<std::string>());
  }
  if (bases.empty()) return "on-demand";
  if (bases.size() == 1) return bases.front();
  return "mixed";
}

Json FindingsStore::summarize_waste(const std::string& tenant_id,
                                    const std::optional<FindingFilter>& filters) {
  const FindingFilter f = filters.value_or(FindingFilter{});
  std::string where = "WHERE tenant_id = ?";
  std::vector<Json> values{tenant_id};
  const std::pair<const char*, const std::optional<std::string>*> fields[] = {
      {" AND category = ?", &f.category}, {" AND confidence = ?", &f.confidence},
      {" AND region = ?", &f.region},     {" AND rule_id = ?", &f.rule_id},
      {" AND scan_id = ?", &f.scan_id},   {" AND account_id = ?", &f.account_id},
  };
  for (const auto& [fragment, value] : fields) {
    if (!applies(*value)) continue;
    where += fragment;
    values.push_back(**value);
  }
  where += scan_scope_condition(f, values) + left_out_condition(f, values);

  std::lock_guard lock(mu_);
  sqlite3* db = db_locked();
  auto rows = [&](const std::string& head, const std::string& group) {
    return Statement(db, head + " " + where + (group.empty() ? "" : " " + group), values).all();
  };
  const std::string sum_head =
      ", COUNT(*) as count, COALESCE(SUM(" + kCountedWaste + "), 0) as monthly_waste_usd FROM findings";
  auto totals =
      rows("SELECT COUNT(*) as total_findings, COALESCE(SUM(" + kCountedWaste +
               "), 0) as total_monthly_waste_usd, "
               "COALESCE(SUM(CASE WHEN counted_in IS NULL THEN cents(cumulative_waste_usd) END), 0) as "
               "total_cumulative_waste_usd, "
               // After the discount of each finding's own scan, by the one rule of core::overlap.
               "COALESCE(SUM(" + counted_after_discount(db, tenant_id) + "), 0) as total_adjusted_monthly_waste_usd FROM findings",
           "");
  auto by_category = rows("SELECT category" + sum_head, "GROUP BY category");
  auto by_confidence = rows("SELECT confidence" + sum_head, "GROUP BY confidence");
  auto by_impact = rows("SELECT impact_reach" + sum_head, "GROUP BY impact_reach");
  auto by_drift = rows("SELECT drift_status, COUNT(*) as count FROM findings", "GROUP BY drift_status");
  auto by_priority = rows("SELECT priority_label" + sum_head, "GROUP BY priority_label");

  const Json& t = totals.at(0);
  Json monthly = cents(t.at("total_monthly_waste_usd"));
  // Yearly figures are twelve times the monthly sums of cents, as the scan's envelope has them.
  const auto annual_of = [](const Json& sum) {
    return sum.is_number_float() ? Json(core::overlap::annual_total(round_half_even(sum.get<double>(), 2)))
                                 : Json(sum.get<long long>() * 12);
  };
  Json annual = annual_of(t.at("total_monthly_waste_usd"));

  Json summary = Json::object();
  summary["tenant_id"] = tenant_id;
  summary["total_findings"] = t.at("total_findings");
  summary["total_monthly_waste_usd"] = monthly;
  summary["total_annual_waste_usd"] = annual;
  summary["total_cumulative_waste_usd"] = cents(t.at("total_cumulative_waste_usd"));
  summary["total_adjusted_monthly_waste_usd"] = cents(t.at("total_adjusted_monthly_waste_usd"));
  summary["total_adjusted_annual_waste_usd"] = annual_of(t.at("total_adjusted_monthly_waste_usd"));
  summary["pricing_basis"] = derive_pricing_basis_locked(tenant_id);
  summary["by_category"] = breakdown(by_category, "category", nullptr, false);
  summary["by_confidence"] = breakdown(by_confidence, "confidence", nullptr, false);
  summary["by_impact_reach"] = breakdown(by_impact, "impact_reach", nullptr, false);
  summary["by_priority"] = breakdown(by_priority, "priority_label", "unscored", false);
  summary["by_drift_status"] = breakdown(by_drift, "drift_status", "none", true);
  summary["pricing_caveat"] = PRICING_CAVEAT;
  return summary;
}

}  // namespace drossmark::store::database
