#include "drossmark/cli/store_commands.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <ostream>
#include <set>
#include <system_error>

#include "drossmark/cli/options.hpp"
#include "drossmark/cli/report.hpp"
#include "drossmark/core/detector_core.hpp"
#include "drossmark/core/overlap.hpp"
#include "drossmark/output/coverage.hpp"
#include "drossmark/output/explanation.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/rules/registry.hpp"
#include "drossmark/scan/checks.hpp"
#include "drossmark/util/json.hpp"
#include "drossmark/util/numbers.hpp"
#include "drossmark/util/screen_text.hpp"
#include "drossmark/util/text.hpp"

namespace drossmark::cli::store_commands {
namespace {
using scan::errors::CliError;
using scan::errors::ExitCode;
using scan::errors::UsageError;
using store::database::FindingsStore;

using scan::checks::DB_HINT;

// The tenant's scans, newest first, with the accounts each covered. A store may hold the scans of
// several accounts (one database for every account a team audits).
struct StoredScans {
  std::vector<Json> scans;
  std::map<std::string, std::vector<std::string>> accounts_of;  // by scan id
  std::vector<std::string> accounts;                            // every account, ascending

  bool several_accounts() const { return accounts.size() > 1; }
  const std::vector<std::string>& of(const Json& scan) const {
    static const std::vector<std::string> none;
    auto it = accounts_of.find(json_string(scan, "scan_id").value_or(""));
    return it == accounts_of.end() ? none : it->second;
  }
};

StoredScans stored_scans(FindingsStore& store, const StoreTarget& target) {
  StoredScans out{.scans = store.list_scans(target.tenant_id),
                  .accounts_of = store.scan_accounts(target.tenant_id)};
  std::set<std::string> all;
  for (const auto& [scan, accounts] : out.accounts_of) all.insert(accounts.begin(), accounts.end());
  out.accounts.assign(all.begin(), all.end());
  return out;
}

// "account 111111111111", or "3 accounts" for an organization scan.
std::string accounts_text(const std::vector<std::string>& accounts) {
  if (accounts.size() == 1) return "account " + accounts.front();
  return std::to_string(accounts.size()) + " accounts";
}

// The scan a query covers: the named one, none for every scan, else the tenant's latest (with
// --account, the latest scan of that account). nullopt with `empty` set when the tenant has no scan.
// A scan id the store does not hold is a usage error: a mistyped id must not read as a clean scan.
std::optional<std::string> scope_scan_id(const StoredScans& stored, const StoreTarget& target,
                                         const ScanScope& scope, const store::database::FindingFilter& filter,
                                         app::Context& context, bool& empty) {
  empty = stored.scans.empty();
  if (scope.scan_id) {
    std::vector<std::string> matches;
    for (const auto& scan : stored.scans)
      if (const auto id = json_string(scan, "scan_id").value_or(""); id.rfind(*scope.scan_id, 0) == 0)
        matches.push_back(id);
    std::sort(matches.begin(), matches.end());
    if (auto id =
            scope.scan_id->empty() ? std::nullopt : id_from_prefix(*scope.scan_id, matches, "--scan-id"))
      return id;
    std::vector<std::string> ids;
    for (const auto& scan : stored.scans) {
      if (ids.size() == 5) {
        ids.push_back("...");
        break;
      }
      ids.push_back(json_string(scan, "scan_id").value_or(""));
    }
    throw UsageError("--scan-id: no scan '" + *scope.scan_id + "' for tenant " + target.tenant_id,
                     ids.empty() ? std::string("The tenant has no stored scan. Run drossmark scan first.")
                                 : "Stored scans, newest first: " + joined_text(ids, ", ") +
                                       " (drossmark scans lists them).");
  }
  if (scope.all_scans || empty) return std::nullopt;
  if (filter.account_id) {
    for (const auto& scan : stored.scans) {
      const auto& accounts = stored.of(scan);
      if (std::find(accounts.begin(), accounts.end(), *filter.account_id) != accounts.end())
        return json_string(scan, "scan_id");
    }
    return json_string(stored.scans.front(), "scan_id");
  }
  // The latest scan may be of another account than the one before it: say so, or the figures of
  // one account would silently stand where those of another stood.
  if (stored.scans.size() > 1 && stored.several_accounts()) {
    const auto& latest = stored.of(stored.scans[0]);
    const auto& before = stored.of(stored.scans[1]);
    if (!latest.empty() && !before.empty() && latest != before)
      context.err << "note: the latest scan (" << screen_line(json_string(stored.scans[0], "scan_id").value_or(""))
                  << ") is of " << screen_line(accounts_text(latest)) << ", the one before it of "
                  << screen_line(accounts_text(before))
                  << "; --account ID or --scan-id ID shows another.\n";
  }
  return json_string(stored.scans.front(), "scan_id");
}

// The filters the store cannot check by itself: an account, region or resource type it has never
// seen is a usage error naming those it has, not an empty answer.
void check_filter_values(FindingsStore& store, const StoreTarget& target, const StoredScans& stored,
                         store::database::FindingFilter& filter) {
  if (stored.scans.empty()) return;
  if (filter.account_id && !filter.account_id->empty())
    filter.account_id = options::choose("--account", *filter.account_id, stored.accounts);
  if (filter.region && !filter.region->empty()) {
    std::set<std::string> regions;
    for (const auto& scan : stored.scans)
      if (const Json* list = json_array(scan, "regions"))
        for (const auto& r : *list)
          if (r.is_string()) regions.insert(r.get<std::string>());
    for (auto& r : store.finding_regions(target.tenant_id)) regions.insert(std::move(r));
    filter.region = options::choose("--region", *filter.region, {regions.begin(), regions.end()});
  }
  if (filter.resource_type && !filter.resource_type->empty()) {
    std::set<std::string> types;
    for (const auto& r : rules::registry::all_rules()) types.insert(r->resource_type());
    for (auto& t : store.resource_types(target.tenant_id)) types.insert(std::move(t));
    filter.resource_type =
        options::choose("--resource-type", *filter.resource_type, {types.begin(), types.end()});
  }
  // A drift status is matched against those the tenant's findings carry; a store whose findings carry
  // none is told so, rather than answered with an empty list that reads as "no such findings".
  if (filter.drift_status && !filter.drift_status->empty()) {
    const auto statuses = store.drift_statuses(target.tenant_id);
    if (statuses.empty())
      throw UsageError("--drift-status: no stored finding of tenant " + target.tenant_id +
                           " has a drift status, so the filter would match nothing",
                       "Scans of this version record no drift status; leave --drift-status out.");
    filter.drift_status = options::choose("--drift-status", *filter.drift_status, statuses);
  }
}

// A scan's failure counts under --json, as `scans` and `summary` write them.
Json failure_counts_json(const store::database::FailureCounts& c) {
  return {{"rule_runs", c.rules}, {"accounts", c.accounts}, {"imports", c.imports}, {"lookups", c.lookups},
          {"regions", c.regions}};
}

// What failed in the scan a query shows ("" for a complete scan, or when the query spans every scan:
// then `scans` tells which of them are partial): one line per cause, what each cost counted over the
// scan's findings; with every_failure, each failure.
std::string failures_of(FindingsStore& store, const StoreTarget& target,
                        const std::optional<std::string>& scan_id, bool every_failure = false) {
  if (!scan_id) return "";
  auto failures = store.list_failures(target.tenant_id, *scan_id);
  if (failures.empty()) return "";
  std::vector<core::schemas::Finding> findings;
  if (!every_failure) {
    store::database::FindingFilter whole;
    whole.scan_id = scan_id;
    whole.limit = std::numeric_limits<long long>::max();
    findings = store.list_findings(target.tenant_id, whole);
  }
  return report::stored_failures_text(failures, findings, every_failure,
                                      "drossmark findings --failures --scan-id " + scan_id->substr(0, 8));
}

// The rule id as the store spells it, matched without regard to case against the rules of this build
// and those of the tenant's stored findings (imports such as Cost Optimization Hub add their own).
void resolve_rule(FindingsStore& store, const StoreTarget& target, store::database::FindingFilter& filter) {
  if (!filter.rule_id || filter.rule_id->empty()) return;
  std::vector<std::string> choices;
  for (const auto& r : rules::registry::all_rules()) choices.push_back(r->rule_id());
  for (auto& id : store.rule_ids(target.tenant_id))
    if (std::find(choices.begin(), choices.end(), id) == choices.end()) choices.push_back(std::move(id));
  std::string wanted = lower_ascii(*filter.rule_id);
  wanted.erase(0, wanted.find_first_not_of(" \t"));
  wanted.erase(wanted.find_last_not_of(" \t") + 1);
  const bool known = std::any_of(choices.begin(), choices.end(),
                                 [&](const std::string& c) { return lower_ascii(c) == wanted; });
  // A check the permission tables name but no rule of this build makes: no finding can have it, and
  // listing every rule id would leave the user to guess that.
  const auto& table = providers::aws::access_grants::rule_permission_table();
  const auto unmade = std::find_if(table.begin(), table.end(),
                                   [&](const auto& entry) { return lower_ascii(entry.first) == wanted; });
  if (!known && unmade != table.end())
    throw UsageError("--rule: no rule of this build checks " + unmade->first +
                         ", so no finding has it (a scan that reports none has not looked)",
                     "The README's \"What it does not check\" names the checks this build does not make; "
                     "`drossmark scan --dry-run` lists the rules a scan runs.");
  filter.rule_id = options::choose("--rule", *filter.rule_id, choices);
}

// Whether the findings in scope come from more than one account (an organization scan), or the store
// holds scans of several accounts: then every listing names the account.
bool spans_accounts(FindingsStore& store, const StoreTarget& target, const StoredScans& stored,
                    const std::optional<std::string>& scan_id) {
  if (stored.several_accounts()) return true;
  store::database::FindingFilter scope;
  scope.scan_id = scan_id;
  return store.waste_by_account(target.tenant_id, scope).size() > 1;
}

void no_scans(const StoreTarget& target, app::Context& context) {
  context.err << "No scans stored for tenant " << screen_line(target.tenant_id) << " in "
              << screen_line(target.db_path.string())
              << ". Run drossmark scan first.\n";
}
}  // namespace

namespace {
// What a view over every scan holds: for each account, region and rule, the findings of the latest scan
// that read that region and ran that rule (scans come newest first). A region a later scan did not read,
// or a rule it did not run there, keeps the findings of the scan that did; one read twice counts once,
// and a resource the later scan no longer found is gone from it. `account`: only that account's.
struct LatestScans {
  std::vector<store::database::ScanScope> scopes;  // newest scan first, then by account and region
  std::set<std::string> scan_ids;
  std::size_t left_out = 0;  // scans whose every account, region and rule was read again later

  // (account, region) -> the indexes in `scopes` of that place's, newest first.
  std::map<std::pair<std::string, std::string>, std::vector<std::size_t>> by_place;

  // The scan the findings of this account, region and rule come from ("" when none).
  std::string scan_of(const std::string& account, const std::string& region, const std::string& rule) const {
    const auto it = by_place.find({account, region});
    if (it == by_place.end()) return "";
    for (const std::size_t i : it->second) {
      const auto* scope = &scopes[i];
      const auto has = [&rule](const std::vector<std::string>& rules) {
        return std::find(rules.begin(), rules.end(), rule) != rules.end();
      };
      if (scope->rule_ids.empty() ? !has(scope->except_rule_ids) : has(scope->rule_ids)) return scope->scan_id;
    }
    return "";
  }
};

LatestScans latest_of_each_region(FindingsStore& store, const StoreTarget& target, const StoredScans& stored,
                                  const std::optional<std::string>& account) {
  using Place = std::pair<std::string, std::string>;  // (account, region)
  // What each scan read: its accounts in the regions it was asked for, less those it could not read,
  // and wherever its findings lie (an account-wide rule's or an import's region included); and which
  // rules it ran (those it records, and those of its findings: an import's), or every rule when it
  // records none (a scan stored by an earlier version).
  std::map<std::string, std::set<Place>> found;
  std::map<std::string, std::set<std::string>> found_rules;
  for (auto& scope : store.finding_scopes(target.tenant_id)) {
    found[scope.scan_id].insert({scope.account_id, scope.region});
    for (auto& rule : scope.rule_ids) found_rules[scope.scan_id].insert(std::move(rule));
  }
  const auto counts = store.failure_counts(target.tenant_id);
  // What later scans took of each place: every rule, or these.
  struct Taken {
    bool every_rule = false;
    std::set<std::string> rules;
  };
  std::map<Place, Taken> taken;
  LatestScans out;
  std::vector<store::database::ScanScope> scopes;
  for (const auto& scan : stored.scans) {
    const std::string id = json_string(scan, "scan_id").value_or("");
    std::set<Place> read;
    if (const Json* regions = json_array(scan, "regions"))
      for (const auto& a : stored.of(scan))
        for (const auto& r : *regions)
          if (r.is_string()) read.insert({a, r.get<std::string>()});
    if (const auto c = counts.find(id);
        c != counts.end() && (c->second.regions > 0 || c->second.accounts > 0))
      for (const auto& f : store.list_failures(target.tenant_id, id))
        for (auto it = read.begin(); it != read.end();) {
          const bool unread = (f.kind == "account" && it->first == f.account_id) ||
                              (f.kind == "region" && it->second == f.region &&
                               (f.account_id.empty() || it->first == f.account_id));
          it = unread ? read.erase(it) : std::next(it);
        }
    if (const auto it = found.find(id); it != found.end()) read.insert(it->second.begin(), it->second.end());
    std::optional<std::set<std::string>> ran;
    if (auto recorded = store.rules_run(target.tenant_id, id)) {
      ran.emplace(recorded->begin(), recorded->end());
      if (const auto it = found_rules.find(id); it != found_rules.end()) ran->insert(it->second.begin(), it->second.end());
    }
    bool used = false, covers = false;
    for (const auto& [a, r] : read) {
      if (account && a != *account) continue;
      covers = true;
      Taken& before = taken[{a, r}];
      if (before.every_rule) continue;
      store::database::ScanScope scope{.scan_id = id, .account_id = a, .region = r};
      if (ran) {
        for (const auto& rule : *ran)
          if (!before.rules.count(rule)) scope.rule_ids.push_back(rule);
        if (scope.rule_ids.empty()) continue;
        before.rules.insert(scope.rule_ids.begin(), scope.rule_ids.end());
      } else {
        scope.except_rule_ids.assign(before.rules.begin(), before.rules.end());
        before.every_rule = true;
      }
      scopes.push_back(std::move(scope));
      used = true;
    }
    if (used)
      out.scan_ids.insert(id);
    else if (covers)
      ++out.left_out;
  }
  out.scopes = std::move(scopes);
  for (std::size_t i = 0; i < out.scopes.size(); ++i)
    out.by_place[{out.scopes[i].account_id, out.scopes[i].region}].push_back(i);
  return out;
}

// Each scan and account of a view over every scan with the regions it gives, in the scopes' order.
struct ScanAccountRegions {
  std::string scan_id, account_id;
  std::vector<std::string> regions;
};
std::vector<ScanAccountRegions> grouped(const LatestScans& latest) {
  std::vector<ScanAccountRegions> out;
  for (const auto& s : latest.scopes) {
    if (out.empty() || out.back().scan_id != s.scan_id || out.back().account_id != s.account_id)
      out.push_back({s.scan_id, s.account_id, {}});
    out.back().regions.push_back(s.region);
  }
  return out;
}

// The lines that say which scans a view over every scan holds.
std::string latest_scans_text(const LatestScans& latest, const char* verb) {
  constexpr std::size_t SHOWN = 10;
  std::set<std::string> accounts, regions;
  for (const auto& s : latest.scopes) {
    accounts.insert(s.account_id);
    regions.insert(s.region);
  }
  std::string out = std::string(verb) + ": the latest scan of each account and region (" +
                    counted_text(accounts.size(), "account", "accounts") + ", " +
                    counted_text(regions.size(), "region", "regions") + ", " +
                    counted_text(latest.scan_ids.size(), "scan", "scans") + ")";
  if (latest.left_out > 0)
    out += "; " + counted_text(latest.left_out, "older scan", "older scans") +
           " of the same accounts and regions not added again";
  out += "\n";
  const auto groups = grouped(latest);
  for (std::size_t i = 0; i < groups.size() && i < SHOWN; ++i)
    out += "  account " + screen_line(groups[i].account_id) + ": scan " + screen_line(groups[i].scan_id) +
           " (" + screen_line(joined_text(groups[i].regions, ", ")) + ")\n";
  if (groups.size() > SHOWN) out += "  ... and " + std::to_string(groups.size() - SHOWN) + " more\n";
  return out;
}
}  // namespace

std::optional<std::string> id_from_prefix(const std::string& typed, const std::vector<std::string>& matches,
                                          const std::string& option, std::size_t min_prefix) {
  if (std::find(matches.begin(), matches.end(), typed) != matches.end()) return typed;
  if (typed.size() < min_prefix)
    throw UsageError(option + ": '" + screen_line(typed) + "' is " + std::to_string(typed.size()) +
                         (typed.size() == 1 ? " character" : " characters") + "; type the whole id or at least " +
                         std::to_string(min_prefix) + " characters of it",
                     "drossmark scans and drossmark findings list the ids.");
  if (matches.size() == 1) return matches.front();
  if (matches.empty()) return std::nullopt;
  std::vector<std::string> shown;
  for (const auto& m : matches) shown.push_back(screen_line(m));
  if (shown.size() > 5) {
    shown.resize(5);
    shown.emplace_back("...");
  }
  throw UsageError(
      option + ": '" + screen_line(typed) + "' begins more than one id: " + joined_text(shown, ", "),
      "Type more of the id, enough to tell it from the others.");
}

std::string paging_note(std::size_t shown, long long total, long long offset) {
  const auto n = static_cast<long long>(shown);
  if (n >= total) return "";
  const std::string how = "; --offset N and --limit N show others, --all shows every one";
  if (n == 0)
    return "showing none of " + std::to_string(total) + " findings: --offset " + std::to_string(offset) +
           " is past the last" + how;
  // The rows by their place in the ranked list, so a page says where it stands.
  const std::string rows = n == 1 ? "finding " + std::to_string(offset + 1)
                                  : "findings " + std::to_string(offset + 1) + "-" + std::to_string(offset + n);
  return "showing " + rows + " of " + std::to_string(total) + how;
}

std::unique_ptr<FindingsStore> open_existing(const std::filesystem::path& db_path) {
  // Only a scan makes a store; reading commands never create tables in a file they were pointed at.
  scan::checks::refuse_unless_store(db_path, false);
  auto store = std::make_unique<FindingsStore>(db_path);
  try {
    store->init_db();
  } catch (const std::exception& e) {
    throw CliError(ExitCode::ERROR, "Cannot open the findings database " + db_path.string() + ": " + e.what(),
                   DB_HINT);
  }
  return store;
}

namespace {
// Every failure of one scan: the whole list the scan's output folds into causes. Under --json the
// envelope's failure lists.
ExitCode list_failures(FindingsStore& store, const FindingsQuery& query,
                       const std::optional<std::string>& scan_id, bool empty, app::Context& context) {
  if (query.scope.all_scans) {
    store.close();
    throw UsageError("--failures lists the failures of one scan",
                     "Leave out --all-scans, or name one with --scan-id ID.");
  }
  if (empty || !scan_id) {
    store.close();
    no_scans(query.target, context);
    return ExitCode::OK;
  }
  const auto failures = store.list_failures(query.target.tenant_id, *scan_id);
  const std::string text = failures_of(store, query.target, scan_id, true);
  std::vector<Json> closed;
  if (query.json)
    if (auto all = store.closed_by_organization(query.target.tenant_id); all.count(*scan_id))
      closed = std::move(all[*scan_id]);
  store.close();
  if (query.json) {
    output::manifest::ScanEnvelopeFields fields;
    report::add_stored_failures(fields, failures);
    fields.closed_by_organization = std::move(closed);
    const auto list = [](const std::vector<Json>& items) {
      Json out = Json::array();
      for (const auto& i : items) out.push_back(i);
      return out;
    };
    const Json doc = {{"scan_id", *scan_id},
                      // What the organization closed whole is recorded, and leaves the scan complete.
                      {"status", fields.is_partial() ? "partial" : "complete"},
                      {"unscanned_regions", list(fields.unscanned_regions)},
                      {"failed_accounts", list(fields.failed_accounts)},
                      {"failed_rules", list(fields.failed_rules)},
                      {"failed_lookups", list(fields.failed_lookups)},
                      {"failed_imports", list(fields.failed_imports)},
                      {"closed_by_organization", list(fields.closed_by_organization)},
                      {"cause_lines", output::coverage::cause_lines(fields)}};
    context.out << json_text(doc, JsonStyle::Indent2) << "\n";
    return ExitCode::OK;
  }
  if (text.empty())
    context.out << "Scan " << screen_line(*scan_id) << " is complete: nothing failed.\n";
  else
    context.out << "Scan " << screen_line(*scan_id) << "\n" << text;
  return ExitCode::OK;
}
}  // namespace

ExitCode list_findings(const FindingsQuery& query, app::Context& context) {
  auto store = open_existing(query.target.db_path);
  bool empty = false;
  auto filter = query.filter;
  resolve_rule(*store, query.target, filter);
  const StoredScans stored = stored_scans(*store, query.target);
  check_filter_values(*store, query.target, stored, filter);
  filter.scan_id = scope_scan_id(stored, query.target, query.scope, filter, context, empty);
  if (query.failures) return list_failures(*store, query, filter.scan_id, empty, context);
  // Over every scan, each account and region once: the findings of the latest scan that read it.
  std::optional<LatestScans> latest;
  if (query.scope.all_scans && !empty) {
    latest = latest_of_each_region(*store, query.target, stored, filter.account_id);
    filter.scan_scopes = latest->scopes;
  }
  std::vector<core::schemas::Finding> findings;
  long long total = 0;
  bool with_accounts = false;
  if (!empty) {
    // Ranked before paging: --limit N shows the N findings that matter most, not the first N stored.
    findings = store->list_findings_by_rank(query.target.tenant_id, filter);
    total = store->count_findings(query.target.tenant_id, filter);
    with_accounts = spans_accounts(*store, query.target, stored, filter.scan_id);
  }
  const std::string failures = failures_of(*store, query.target, filter.scan_id);
  // Named before the listing, which goes on without them.
  context.err << report::unreadable_rows_text(*store);
  store->close();
  // A page that leaves findings out says so, also under --json: a script must not take it for all.
  auto note_paging = [&] {
    const std::string note = paging_note(findings.size(), total, filter.offset);
    if (!note.empty()) context.err << note << "\n";
  };
  // Which scan each finding of a view over every scan comes from.
  std::vector<std::string> scans_of;
  if (latest)
    for (const auto& f : findings) scans_of.push_back(latest->scan_of(f.account_id, f.region, f.rule_id));
  if (query.json) {
    Json list = Json::array();
    // As in the envelope: each proposal with its plain-language explanation.
    for (std::size_t i = 0; i < findings.size(); ++i) {
      list.push_back(output::explanation::finding_with_explanation(findings[i]));
      if (latest) list.back()["scan_id"] = scans_of[i];
    }
    context.out << json_text(list, JsonStyle::Indent2) << "\n";
    context.err << failures;
    note_paging();
    return ExitCode::OK;
  }
  if (empty) {
    no_scans(query.target, context);
    return ExitCode::OK;
  }
  if (findings.empty() && total > 0) {
    // Findings there are, only none on this page: say how many, not "No findings.".
    context.out << "No findings at --offset " << filter.offset << ": there " << (total == 1 ? "is " : "are ")
                << counted_text(static_cast<std::size_t>(total), "finding", "findings")
                << " (--offset 0 shows the first).\n"
                << failures;
    return ExitCode::OK;
  }
  if (findings.empty()) {
    context.out << "No findings.\n" << failures;
    note_paging();
    return ExitCode::OK;
  }
  if (latest) context.out << latest_scans_text(*latest, "Listed");
  context.out << report::findings_table(findings, with_accounts, latest ? &scans_of : nullptr);
  if (!failures.empty()) context.out << "\n" << failures;
  note_paging();
  return ExitCode::OK;
}

// The discount behind a summary's figures after discount: that of the scans summarised (the one named,
// those given, else all of the tenant's); "mixed" when they differ, null when none had one.
Json discount_of(const StoredScans& stored, const std::optional<std::string>& scan_id,
                 const std::set<std::string>* scan_ids = nullptr) {
  std::set<std::optional<double>> factors;
  for (const auto& scan : stored.scans)
    if ((!scan_id || json_string(scan, "scan_id") == scan_id) &&
        (!scan_ids || scan_ids->count(json_string(scan, "scan_id").value_or(""))))
      factors.insert(json_number(scan, "discount_factor"));
  if (factors.size() > 1) return "mixed";
  if (factors.empty() || !*factors.begin()) return nullptr;
  return **factors.begin();
}

ExitCode summary(const SummaryQuery& query, app::Context& context) {
  auto store = open_existing(query.target.db_path);
  bool empty = false;
  auto filter = query.filter;
  resolve_rule(*store, query.target, filter);
  const StoredScans stored = stored_scans(*store, query.target);
  check_filter_values(*store, query.target, stored, filter);
  filter.scan_id = scope_scan_id(stored, query.target, query.scope, filter, context, empty);
  // Over every scan, each account and region counts once: the latest scan that read it.
  std::optional<LatestScans> latest;
  if (query.scope.all_scans && !empty) {
    latest = latest_of_each_region(*store, query.target, stored, filter.account_id);
    filter.scan_scopes = latest->scopes;
  }
  // A row `findings` cannot read back is left out of its listing, named: the summary leaves out and
  // names the same rows, so its figures are those of the findings it counts.
  Json left_out = Json::array();
  if (!empty) {
    store::database::FindingFilter every = filter;
    every.offset = 0;
    every.limit = std::numeric_limits<long long>::max();
    store->list_findings(query.target.tenant_id, every);
    for (const auto& row : store->take_unreadable_rows()) {
      filter.left_out.emplace_back(row.scan_id, row.finding_id);
      left_out.push_back({{"finding_id", row.finding_id}, {"scan_id", row.scan_id}, {"reason", row.reason}});
    }
  }
  const std::string left_out_text = report::unreadable_rows_text(left_out);
  Json result = store->summarize_waste(query.target.tenant_id, filter);
  if (!left_out.empty()) result["left_out"] = left_out;
  // Which discount the adjusted totals carry; with one, the caveat no longer says that no negotiated
  // rate is reflected.
  result["discount_factor"] = discount_of(stored, filter.scan_id, latest ? &latest->scan_ids : nullptr);
  if (const Json d = result["discount_factor"]; !d.is_null())
    result["pricing_caveat"] =
        "Estimates use public on-demand pricing; the figures after discount take " +
        (d.is_number() ? core::overlap::discount_percent_text(d.get<double>()) + "%" : std::string("each scan's discount")) +
        " off list-priced findings and count billed amounts (CUR, commitments, imported recommendations) as "
        "they are. They do not reflect commitment discounts. Actual savings may be lower.";
  // An organization scan, or a store of several accounts, adds where the waste sits, account by
  // account, largest first.
  if (!empty && spans_accounts(*store, query.target, stored, filter.scan_id)) {
    Json by_account = Json::object();
    for (const auto& a : store->waste_by_account(query.target.tenant_id, filter))
      by_account[a.account_id] = {{"count", a.finding_count}, {"monthly_waste_usd", a.monthly_waste_usd}};
    result["by_account"] = std::move(by_account);
  }
  // One scan's summary says how many resources their owners' tags kept out of it.
  if (filter.scan_id)
    if (auto skipped = store->skipped_resources(query.target.tenant_id, *filter.scan_id);
        skipped && skipped->total() > 0)
      result["skipped_resources"] = {{"exempt", skipped->exempt}, {"parked", skipped->parked}};
  const std::string failures = failures_of(*store, query.target, filter.scan_id);
  // Whether the figures are whole: the scan's own state, or over every scan whether any was partial.
  store::database::FailureCounts counts;
  for (const auto& [id, c] : store->failure_counts(query.target.tenant_id))
    if ((!filter.scan_id || id == *filter.scan_id) && (!latest || latest->scan_ids.count(id))) {
      counts.rules += c.rules;
      counts.accounts += c.accounts;
      counts.imports += c.imports;
      counts.lookups += c.lookups;
      counts.regions += c.regions;
    }
  if (latest) {
    Json summed = Json::array();
    for (const auto& g : grouped(*latest))
      summed.push_back({{"scan_id", g.scan_id}, {"account_id", g.account_id}, {"regions", g.regions}});
    result["scans_summed"] = std::move(summed);
    result["older_scans_not_added"] = latest->left_out;
  }
  if (!empty) {
    result["status"] = counts.total() == 0 ? "complete" : "partial";
    if (counts.total() > 0) result["failures"] = failure_counts_json(counts);
    if (filter.scan_id && counts.total() > 0) {
      output::manifest::ScanEnvelopeFields fields;
      report::add_stored_failures(fields, store->list_failures(query.target.tenant_id, *filter.scan_id));
      result["failure_lines"] = output::coverage::gap_lines(fields);
      store::database::FindingFilter whole;
      whole.scan_id = filter.scan_id;
      whole.limit = std::numeric_limits<long long>::max();
      fields.findings = store->list_findings(query.target.tenant_id, whole);
      result["failure_causes"] = output::coverage::cause_lines(fields);
    }
  }
  store->close();
  context.err << left_out_text;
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
  if (latest) context.out << latest_scans_text(*latest, "Summed");
  context.out << report::waste_summary(result);
  if (!filter.scan_id && counts.total() > 0)
    context.out << "\nStatus: " << report::scan_status_text(counts)
                << " over the scans summed; drossmark scans shows which are partial.\n";
  if (!failures.empty()) context.out << "\n" << failures;
  return ExitCode::OK;
}

ExitCode list_scans(const StoreTarget& target, bool json, app::Context& context) {
  auto store = open_existing(target.db_path);
  StoredScans stored = stored_scans(*store, target);
  auto& scans = stored.scans;
  const auto counts = store->failure_counts(target.tenant_id);
  const auto closed = store->closed_by_organization(target.tenant_id);
  // The regions each scan could not read, from its stored failures (only scans that have such).
  std::map<std::string, std::vector<store::database::ScanFailure>> unread;
  for (const auto& [scan_id, c] : counts)
    if (c.regions > 0)
      for (auto& f : store->list_failures(target.tenant_id, scan_id))
        if (f.kind == "region") unread[scan_id].push_back(std::move(f));
  store->close();
  for (auto& scan : scans) {
    const std::string scan_id = json_string(scan, "scan_id").value_or("");
    // A store of several accounts names each scan's accounts.
    if (stored.several_accounts()) scan["accounts"] = stored.of(scan);
    auto it = counts.find(scan_id);
    const store::database::FailureCounts c =
        it == counts.end() ? store::database::FailureCounts{} : it->second;
    // Scanned and not scanned apart, as the report's cover lists them: "regions" stays what the scan
    // was asked to cover.
    output::manifest::ScanEnvelopeFields fields;
    if (const Json* list = json_array(scan, "regions"))
      for (const auto& r : *list)
        if (r.is_string()) fields.regions.push_back(r.get<std::string>());
    const auto found = unread.find(scan_id);
    if (found != unread.end()) report::add_stored_failures(fields, found->second);
    // A region the organization closed whole was not read either.
    const auto closed_here = closed.find(scan_id);
    if (closed_here != closed.end()) fields.closed_by_organization = closed_here->second;
    Json scanned = Json::array(), unscanned = Json::array();
    std::vector<std::string> unscanned_names;
    for (auto& r : output::coverage::region_lists(fields).scanned) scanned.push_back(std::move(r));
    if (found != unread.end())
      for (const auto& f : found->second) {
        Json entry = {{"region", f.region}};
        if (!f.account_id.empty()) entry["account_id"] = f.account_id;
        entry["reason"] = f.error;
        unscanned.push_back(std::move(entry));
        unscanned_names.push_back(f.region + (f.account_id.empty() ? "" : " of account " + f.account_id));
      }
    scan["scanned_regions"] = std::move(scanned);
    scan["unscanned_regions"] = std::move(unscanned);
    scan["status"] = c.total() == 0 ? "complete" : "partial";
    if (c.total() > 0)
      scan["failures"] = failure_counts_json(c);
    if (!json) scan["status"] = report::scan_status_text(c, unscanned_names);
    // What the organization closed, apart from the failures: it leaves the scan complete.
    if (!fields.closed_by_organization.empty()) {
      if (json) {
        Json list = Json::array();
        for (const auto& m : fields.closed_by_organization) list.push_back(m);
        scan["closed_by_organization"] = std::move(list);
      } else {
        scan["status"] =
            scan["status"].get<std::string>() + "; " + report::closed_status_text(fields.closed_by_organization);
      }
    }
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

ExitCode delete_scan(const StoreTarget& target, const std::string& typed_id, app::Context& context) {
  auto store = open_existing(target.db_path);
  // The unique start of an id stands for it; an id that begins several is refused before anything goes.
  std::optional<std::string> scan_id;
  try {
    scan_id = id_from_prefix(typed_id, store->scan_ids_starting(target.tenant_id, typed_id), "scan id",
                             MIN_ACTING_PREFIX);
  } catch (...) {
    store->close();
    throw;
  }
  const bool deleted = scan_id && store->delete_scan(target.tenant_id, *scan_id);
  store->close();
  if (!deleted)
    throw CliError(ExitCode::ERROR, "No scan " + screen_line(typed_id) + " for tenant " + target.tenant_id,
                   "drossmark scans lists the stored scans.");
  context.out << "Deleted scan " << screen_line(*scan_id) << " and its findings.\n";
  return ExitCode::OK;
}

ExitCode remediate(const StoreTarget& target, const std::string& typed_id, bool json, app::Context& context) {
  auto store = open_existing(target.db_path);
  std::optional<std::string> found_id;
  std::optional<core::schemas::Finding> finding;
  try {
    found_id =
        id_from_prefix(typed_id, store->finding_ids_starting(target.tenant_id, typed_id), "finding id",
                       MIN_ACTING_PREFIX);
    if (found_id) finding = store->get_finding(target.tenant_id, *found_id);
  } catch (...) {
    store->close();
    throw;
  }
  store->close();
  if (!finding)
    throw CliError(ExitCode::ERROR, "No finding " + screen_line(typed_id) + " for tenant " + target.tenant_id,
                   "drossmark findings lists the stored findings and their ids.");
  const std::string& finding_id = finding->finding_id;

  // The proposal shown is always the one this build's rule makes from the stored finding, as a scan
  // makes it: a store (a shared file, a scan brought back from the S3 scan store) keeps whatever was
  // written into it, and a stored script that keeps the account check can still carry any other
  // command. What is stored is only compared, never printed.
  std::optional<core::schemas::Remediation> current;
  std::string failure;
  try {
    current = rules::registry::current_proposal(*finding);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!current) {
    const bool known = rules::registry::find_rule(finding->rule_id) != nullptr;
    const std::string why =
        !failure.empty() ? "this build's rule " + finding->rule_id + " could not make one for it (" + failure + ")"
        : known          ? "this build's rule " + finding->rule_id + " makes none for it"
                         : "this build has no rule " + finding->rule_id +
                      " to make one (an imported finding, or a rule of another build)";
    throw CliError(ExitCode::ERROR,
                   "No proposal to show for finding " + finding_id + ": " + why +
                       (finding->remediation ? "; the stored one is not shown, as nothing checks what it does"
                                             : ""),
                   known ? "Scan again with this build to store a finding it can make a proposal for."
                         : "Imported findings come with no proposal; a rule of another build proposes through "
                           "that build.");
  }
  core::schemas::Remediation remediation = std::move(*current);
  if (finding->remediation &&
      core::detector_core::BaseRule::stamp_proposal_headers(*finding->remediation) != remediation)
    context.err << "note: the stored proposal of finding " << screen_line(finding_id)
                << " differs from what this build makes for it; this build's proposal is shown\n";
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
