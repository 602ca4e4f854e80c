#include "drossmark/cli/store_commands.hpp"

#include <algorithm>
#include <ostream>
#include <system_error>

#include "drossmark/cli/options.hpp"
#include "drossmark/cli/report.hpp"
#include "drossmark/core/detector_core.hpp"
#include "drossmark/output/explanation.hpp"
#include "drossmark/rules/registry.hpp"
#include "drossmark/util/json.hpp"

namespace drossmark::cli::store_commands {
namespace {
using errors::CliError;
using errors::ExitCode;
using store::database::FindingsStore;

const char* DB_HINT = "Name the findings database with --db PATH (drossmark scan stores there).";

// The scan a query covers: the named one, none for every scan, else the tenant's latest.
// nullopt with `empty` set when the tenant has no scan at all.
std::optional<std::string> scope_scan_id(FindingsStore& store, const StoreTarget& target,
                                         const ScanScope& scope, bool& empty) {
  empty = false;
  if (scope.scan_id) return scope.scan_id;
  if (scope.all_scans) return std::nullopt;
  auto scans = store.list_scans(target.tenant_id);
  if (scans.empty()) {
    empty = true;
    return std::nullopt;
  }
  return json_string(scans.front(), "scan_id");
}

// What failed in the scan a query shows ("" for a complete scan, or when the query spans every scan:
// then `scans` tells which of them are partial).
std::string failures_of(FindingsStore& store, const StoreTarget& target,
                        const std::optional<std::string>& scan_id) {
  if (!scan_id) return "";
  return report::stored_failures_text(store.list_failures(target.tenant_id, *scan_id));
}

// The rule id as the store spells it, matched without regard to case against the rules of this build
// and those of the tenant's stored findings (imports such as Cost Optimization Hub add their own).
void resolve_rule(FindingsStore& store, const StoreTarget& target, store::database::FindingFilter& filter) {
  if (!filter.rule_id || filter.rule_id->empty()) return;
  std::vector<std::string> choices;
  for (const auto& r : rules::registry::all_rules()) choices.push_back(r->rule_id());
  for (auto& id : store.rule_ids(target.tenant_id))
    if (std::find(choices.begin(), choices.end(), id) == choices.end()) choices.push_back(std::move(id));
  filter.rule_id = options::choose("--rule", *filter.rule_id, choices);
}

// Whether the findings in scope come from more than one account (an organization scan).
bool spans_accounts(FindingsStore& store, const StoreTarget& target,
                    const std::optional<std::string>& scan_id) {
  store::database::FindingFilter scope;
  scope.scan_id = scan_id;
  return store.waste_by_account(target.tenant_id, scope).size() > 1;
}

void no_scans(const StoreTarget& target, app::Context& context) {
  context.err << "No scans stored for tenant " << target.tenant_id << " in " << target.db_path.string()
              << ". Run drossmark scan first.\n";
}
}  // namespace

void refuse_unless_store(const std::filesystem::path& db_path, bool new_store_allowed) {
  using store::database::StoreFileKind;
  std::error_code ec;
  if (std::filesystem::is_directory(db_path, ec))
    throw CliError(ExitCode::ERROR, "The findings database path " + db_path.string() + " is a directory",
                   DB_HINT);
  // SQLite would wait on a FIFO for ever and read a device as a database: only a file will do.
  if (std::filesystem::exists(db_path, ec) && !std::filesystem::is_regular_file(db_path, ec))
    throw CliError(ExitCode::ERROR,
                   "The findings database path " + db_path.string() + " is not a regular file (" +
                       store::database::file_kind_text(db_path) + ")",
                   DB_HINT);
  StoreFileKind kind;
  try {
    kind = store::database::inspect_store_file(db_path);
  } catch (const std::exception& e) {
    throw CliError(ExitCode::ERROR, "Cannot open the findings database " + db_path.string() + ": " + e.what(),
                   DB_HINT);
  }
  switch (kind) {
    case StoreFileKind::Ours:
      return;
    case StoreFileKind::Missing:
    case StoreFileKind::Empty:
      if (new_store_allowed) return;
      throw CliError(ExitCode::ERROR, "No findings database at " + db_path.string(),
                     "Run drossmark scan first, or name the database with --db PATH.");
    case StoreFileKind::Foreign:
      throw CliError(
          ExitCode::ERROR,
          db_path.string() + " is a SQLite database of something else, not a Drossmark findings database",
          "It was left as it is. " + std::string(DB_HINT));
    case StoreFileKind::NotDatabase:
      throw CliError(ExitCode::ERROR,
                     db_path.string() + " is not a Drossmark findings database (not a SQLite file)",
                     "It was left as it is. " + std::string(DB_HINT));
  }
}

std::unique_ptr<FindingsStore> open_existing(const std::filesystem::path& db_path) {
  // Only a scan makes a store; reading commands never create tables in a file they were pointed at.
  refuse_unless_store(db_path, false);
  auto store = std::make_unique<FindingsStore>(db_path);
  try {
    store->init_db();
  } catch (const std::exception& e) {
    throw CliError(ExitCode::ERROR, "Cannot open the findings database " + db_path.string() + ": " + e.what(),
                   DB_HINT);
  }
  return store;
}

ExitCode list_findings(const FindingsQuery& query, app::Context& context) {
  auto store = open_existing(query.target.db_path);
  bool empty = false;
  auto filter = query.filter;
  resolve_rule(*store, query.target, filter);
  filter.scan_id = scope_scan_id(*store, query.target, query.scope, empty);
  std::vector<core::schemas::Finding> findings;
  long long total = 0;
  bool with_accounts = false;
  if (!empty) {
    findings = store->list_findings(query.target.tenant_id, filter);
    total = store->count_findings(query.target.tenant_id, filter);
    with_accounts = spans_accounts(*store, query.target, filter.scan_id);
  }
  const std::string failures = failures_of(*store, query.target, filter.scan_id);
  store->close();
  // A page that leaves findings out says so, also under --json: a script must not take it for all.
  auto note_paging = [&] {
    if (static_cast<long long>(findings.size()) < total)
      context.err << "showing " << findings.size() << " of " << total << "; --limit N or --all\n";
  };
  if (query.json) {
    Json list = Json::array();
    // As in the envelope: each proposal with its plain-language explanation.
    for (const auto& f : findings) list.push_back(output::explanation::finding_with_explanation(f));
    context.out << json_text(list, JsonStyle::Indent2) << "\n";
    context.err << failures;
    note_paging();
    return ExitCode::OK;
  }
  if (empty) {
    no_scans(query.target, context);
    return ExitCode::OK;
  }
  if (findings.empty()) {
    context.out << "No findings.\n" << failures;
    note_paging();
    return ExitCode::OK;
  }
  // The page is the store's; within it the table puts the highest priority first, then the most waste.
  std::stable_sort(findings.begin(), findings.end(), report::ranks_before);
  context.out << report::findings_table(findings, with_accounts);
  if (!failures.empty()) context.out << "\n" << failures;
  note_paging();
  return ExitCode::OK;
}

ExitCode summary(const SummaryQuery& query, app::Context& context) {
  auto store = open_existing(query.target.db_path);
  bool empty = false;
  auto filter = query.filter;
  resolve_rule(*store, query.target, filter);
  filter.scan_id = scope_scan_id(*store, query.target, query.scope, empty);
  Json result = store->summarize_waste(query.target.tenant_id, filter);
  // An organization scan adds where the waste sits, account by account, largest first.
  if (!empty && spans_accounts(*store, query.target, filter.scan_id)) {
    Json by_account = Json::object();
    for (const auto& a : store->waste_by_account(query.target.tenant_id, filter))
      by_account[a.account_id] = {{"count", a.finding_count}, {"monthly_waste_usd", a.monthly_waste_usd}};
    result["by_account"] = std::move(by_account);
  }
  const std::string failures = failures_of(*store, query.target, filter.scan_id);
  store->close();
  if (query.json) {
    context.out << json_text(result, JsonStyle::Indent2) << "\n";
    context.err << failures;
    return ExitCode::OK;
  }
  if (empty) {
    no_scans(query.target, context);
    return ExitCode::OK;
  }
  if (filter.scan_id) context.out << "Scan " << *filter.scan_id << "\n";
  context.out << report::waste_summary(result);
  if (!failures.empty()) context.out << "\n" << failures;
  return ExitCode::OK;
}

ExitCode list_scans(const StoreTarget& target, bool json, app::Context& context) {
  auto store = open_existing(target.db_path);
  auto scans = store->list_scans(target.tenant_id);
  const auto counts = store->failure_counts(target.tenant_id);
  store->close();
  for (auto& scan : scans) {
    auto it = counts.find(json_string(scan, "scan_id").value_or(""));
    const store::database::FailureCounts c =
        it == counts.end() ? store::database::FailureCounts{} : it->second;
    scan["status"] = c.total() == 0 ? "complete" : "partial";
    if (c.total() > 0)
      scan["failures"] = {
          {"rule_runs", c.rules}, {"accounts", c.accounts}, {"imports", c.imports}, {"lookups", c.lookups}};
    if (!json) scan["status"] = report::scan_status_text(c);
  }
  if (json) {
    Json list = Json::array();
    for (auto& s : scans) list.push_back(std::move(s));
    context.out << json_text(list, JsonStyle::Indent2) << "\n";
    return ExitCode::OK;
  }
  if (scans.empty()) {
    no_scans(target, context);
    return ExitCode::OK;
  }
  context.out << report::scans_table(scans);
  return ExitCode::OK;
}

ExitCode delete_scan(const StoreTarget& target, const std::string& scan_id, app::Context& context) {
  auto store = open_existing(target.db_path);
  const bool deleted = store->delete_scan(target.tenant_id, scan_id);
  store->close();
  if (!deleted)
    throw CliError(ExitCode::ERROR, "No scan " + scan_id + " for tenant " + target.tenant_id,
                   "drossmark scans lists the stored scans.");
  context.out << "Deleted scan " << scan_id << " and its findings.\n";
  return ExitCode::OK;
}

ExitCode remediate(const StoreTarget& target, const std::string& finding_id, bool json,
                   app::Context& context) {
  auto store = open_existing(target.db_path);
  auto finding = store->get_finding(target.tenant_id, finding_id);
  store->close();
  if (!finding)
    throw CliError(ExitCode::ERROR, "No finding " + finding_id + " for tenant " + target.tenant_id,
                   "drossmark findings lists the stored findings and their ids.");

  core::schemas::Remediation remediation;
  if (finding->remediation) {
    remediation = *finding->remediation;
  } else {
    auto rule = rules::registry::find_rule(finding->rule_id);
    if (!rule)
      throw CliError(ExitCode::ERROR,
                     "No remediation for finding " + finding_id + ": " + finding->rule_id +
                         " findings come with none (imported, or from a rule this build lacks)");
    remediation = rule->generate_remediation(*finding);
  }
  // Stamping is idempotent, so a remediation the rule already stamped stays as it was.
  remediation = core::detector_core::BaseRule::stamp_proposal_headers(remediation);
  const std::string explanation = output::explanation::build_remediation_explanation(*finding, remediation);

  if (json) {
    Json doc = {{"finding_id", finding->finding_id},   {"rule_id", finding->rule_id},
                {"resource_id", finding->resource_id}, {"region", finding->region},
                {"account_id", finding->account_id},   {"remediation", remediation.to_dict()}};
    doc["remediation"]["explanation"] = explanation;
    context.out << json_text(doc, JsonStyle::Indent2) << "\n";
  } else {
    context.out << report::remediation_text(*finding, remediation, explanation);
  }
  return ExitCode::OK;
}

}  // namespace drossmark::cli::store_commands
