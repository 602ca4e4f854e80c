/*
 * Defines the command line and carries one invocation from argument strings to an exit code. run()
 * binds each subcommand's options to local argument structs, parses, and calls the one command
 * that was named. The structs' request(), filter(), scope() and target() methods turn raw option
 * values into typed requests and check how options combine, so they are to be called after
 * parsing. Usage mistakes found there are thrown as UsageError and end in the same handler as
 * failures of the commands, which prints the error and returns its code.
 */
#include "drossmark/cli/app.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <limits>
#include <ostream>
#include <regex>
#include <set>

#include "drossmark/scan/errors.hpp"
#include "drossmark/cli/options.hpp"
#include "drossmark/cli/report_command.hpp"
#include "drossmark/cli/scan_command.hpp"
#include "drossmark/cli/store_commands.hpp"
#include "drossmark/core/scan_options.hpp"
#include "drossmark/core/schemas.hpp"
#include "drossmark/rules/registry.hpp"
#include "drossmark/rules/threshold_limits.hpp"
#include "drossmark/scan/policy.hpp"
#include "drossmark/util/json.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"
#include "drossmark/util/screen_text.hpp"
#include "drossmark/util/text.hpp"
#include "drossmark/util/time.hpp"

namespace drossmark::cli::app {

// Shown as the footer of the main help text. Keep it in step with the ExitCode values that run()
// returns.
const char* const EXIT_CODES_HELP =
    "Exit codes:\n"
    "  0  success\n"
    "  1  error (AWS unreachable, database or file problems, ...)\n"
    "  2  usage: unknown option, missing argument or invalid option value\n"
    "  3  partial scan: stored and printed, but some rules or accounts failed\n"
    "  4  credentials or access: no credentials, unknown profile, rejected credentials, access denied\n"
    "  130  interrupted (Ctrl-C): a scan is stored whole or not at all";

namespace {
using scan::errors::ExitCode;
using scan::errors::UsageError;

// Numbers on the command line are decimal. CLI11 reads whole numbers in any base ("0x10" is 16,
// "010" is 8) and fractions as C does ("0x10", "0x1p4", "inf"): these transforms refuse anything but
// decimal digits before it converts, and drop leading zeros so "010" stays ten.
CLI::Validator decimal_integer() {
  // CLI11 hands a transform the raw text by reference: an empty return accepts it, with changes
  // made here kept, and any other return is the error message.
  return CLI::Validator(
      [](std::string& text) -> std::string {
        static const std::regex pattern("^[+-]?[0-9]+$");
        if (!std::regex_match(text, pattern)) return "'" + text + "' is not a whole decimal number";
        // The sign is set aside so the zeros behind it can be found: "-007" has sign 1 and first 3
        // and becomes "-7". "000" has no other digit, so it becomes "0" rather than an empty text.
        const std::size_t sign = (text[0] == '+' || text[0] == '-') ? 1 : 0;
        const std::size_t first = text.find_first_not_of('0', sign);
        text = text.substr(0, sign) + (first == std::string::npos ? "0" : text.substr(first));
        return {};
      },
      "");
}
CLI::Validator decimal_number() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        // Takes "5", "5.", ".5" and "1e3", but not a lone "." or "nan". The text is not rewritten,
        // since leading zeros do not change the base of a fraction.
        static const std::regex pattern(R"(^[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?$)");
        if (!std::regex_match(text, pattern)) return "'" + text + "' is not a decimal number";
        return {};
      },
      "");
}

// Ids in registry order. This is the list that --rules and --threshold values are matched against.
std::vector<std::string> rule_ids() {
  std::vector<std::string> ids;
  for (const auto& r : rules::registry::all_rules()) ids.push_back(r->rule_id());
  return ids;
}

// For help texts and messages, where an empty list has to read as a word.
std::string joined(const std::vector<std::string>& items) {
  return items.empty() ? "none" : joined_text(items, ", ");
}

// "AWS-EC2-001.idle_days, ..." for the rules of this build that have thresholds.
std::string threshold_names() {
  std::vector<std::string> names;
  const auto known = rule_ids();
  // The limits table may name rules that this build does not register. Those are left out, so the
  // help of --threshold offers only names that belong to a known rule.
  for (const auto& limit : rules::threshold_limits::all())
    if (std::find(known.begin(), known.end(), limit.rule_id) != known.end())
      names.push_back(limit.rule_id + "." + limit.name);
  return joined(names);
}

// Every (service, operation) a rule of this build declares, as the dry-run plan spells them.
std::set<std::pair<std::string, std::string>> planned_calls() {
  // The set folds calls that several rules share into one pair. request() passes it on when it
  // loads a cost model.
  std::set<std::pair<std::string, std::string>> calls;
  for (const auto& r : rules::registry::all_rules())
    for (const auto& d : r->api_calls()) calls.emplace(d.service(), d.operation());
  return calls;
}

// An option given once per value ("--region a --region b"); each value may also be a comma list.
CLI::Option* repeatable(CLI::Option* option) {
  // One value per occurrence keeps a vector option from swallowing the words after it, and
  // take_all keeps every occurrence instead of refusing the second one.
  return option->expected(1)->take_all();
}

std::vector<rules::registry::RulePtr> selected_rules(const std::vector<std::string>& raw) {
  const auto known = rule_ids();
  const auto ids = options::select_rules(raw, known);
  std::vector<rules::registry::RulePtr> out;
  // An empty id list means every rule. Walking the registry rather than the ids keeps registry
  // order and yields a rule once even when its id was given twice.
  for (const auto& r : rules::registry::all_rules())
    if (ids.empty() || std::find(ids.begin(), ids.end(), r->rule_id()) != ids.end()) out.push_back(r);
  return out;
}

// --db and --tenant, shared by every command that touches the findings store.
struct StoreArgs {
  std::string db;
  std::string tenant = "default";

  // The options write into this object's fields during parsing, so it must stay alive and in place
  // until then. The same holds for the other argument structs.
  void add_to(CLI::App* cmd) {
    cmd->add_option("--db", db,
                    "SQLite findings store (default: $XDG_DATA_HOME/drossmark/findings.db or "
                    "~/.local/share/drossmark/findings.db)")->type_name("PATH");
    cmd->add_option("--tenant", tenant, "Tenant the findings belong to")->type_name("ID")->capture_default_str();
  }
  // The database path and whether it is the default one.
  std::pair<std::filesystem::path, bool> path() const {
    // An empty --db counts as not given. The flag lets the receiver of the path tell a chosen file
    // from the default one.
    if (!db.empty()) return {db, false};
    return {options::default_db_path(), true};
  }
  // The tenant id is checked here, when the command's arguments are built, and not while parsing.
  store_commands::StoreTarget target() const {
    return {.db_path = path().first, .tenant_id = options::check_tenant_id(tenant)};
  }
};

// The values the enumerated filters take (the stored texts); matched without regard to case.
const std::vector<std::string>& category_choices() {
  using core::schemas::Category;
  // Built once, on first use, from the enum through to_text(), so the choices are spelled as that
  // function spells them. A new Category has to be added to this list by hand.
  static const std::vector<std::string> choices = [] {
    std::vector<std::string> out;
    for (Category c : {Category::ORPHANED, Category::IDLE, Category::OVERPROVISIONED,
                       Category::COMMITMENT_MISMATCH, Category::SCHEDULE_BLINDNESS, Category::MODERNIZATION})
      out.push_back(core::schemas::to_text(c));
    return out;
  }();
  return choices;
}
const std::vector<std::string> CONFIDENCE_CHOICES = {"HIGH", "MEDIUM", "LOW"};
const std::vector<std::string> PRIORITY_CHOICES = {"P1", "P2", "P3", "P4"};
const std::vector<std::string> IMPACT_REACH_CHOICES = {"LOW", "MEDIUM", "HIGH", "CRITICAL"};

// The FindingFilter fields as options.
struct FilterArgs {
  // An empty string stands for an option that was not given, and filter() then leaves the matching
  // field unset.
  std::string category, confidence, region, rule_id, drift_status, impact_reach, resource_type, scan_id;
  std::string priority, account;
  bool all_scans = false, all = false;
  long long limit = 100, offset = 0;
  // Set by add_to(). filter() needs it to ask whether --account was given, and tolerates null.
  CLI::App* cmd = nullptr;

  // With paging false the options for single findings are not registered. Their fields keep the
  // values above, so filter() and scope() work for both commands.
  void add_to(CLI::App* c, bool paging) {
    cmd = c;
    c->add_option("--category", category, "Category: " + joined(category_choices()))->type_name("NAME");
    c->add_option("--confidence", confidence, "HIGH, MEDIUM or LOW")->type_name("LEVEL");
    c->add_option("--region", region, "Region code")->type_name("REGION");
    c->add_option("--rule", rule_id, "Rule id, e.g. AWS-EC2-001")->type_name("ID");
    c->add_option("--account", account,
                  "Only this account's findings (an organization scan, or a store of several accounts; "
                  "default scan: the account's latest)")
        ->type_name("ID");
    if (paging) {
      c->add_option("--priority", priority, "P1, P2, P3 or P4")->type_name("LABEL");
      c->add_option("--drift-status", drift_status, "Drift status, e.g. RECURRING")->type_name("STATUS");
      c->add_option("--impact-reach", impact_reach, "LOW, MEDIUM, HIGH or CRITICAL")->type_name("LEVEL");
      c->add_option("--resource-type", resource_type, "e.g. ec2:instance")->type_name("TYPE");
    }
    // The option is kept in a variable so that --all-scans can exclude it: naming one scan and
    // asking for all of them is a parse error.
    auto* id = c->add_option("--scan-id", scan_id,
                             "Only this scan, by its id or the unique start of it (default: the latest scan)")
                   ->type_name("ID");
    // Over every scan, each account and region once: the findings of the latest scan that read it.
    c->add_flag("--all-scans", all_scans,
                paging ? "Every stored scan: each account and region from the latest scan that read it, "
                         "with the scan each finding comes from"
                       : "Every stored scan: each account and region from the latest scan that read it (a "
                         "region scanned twice is not added twice)")
        ->excludes(id);
    if (paging) {
      auto* lim = c->add_option("--limit", limit, "At most this many findings")
                      ->transform(decimal_integer())
                      ->type_name("N")
                      ->capture_default_str();
      c->add_option("--offset", offset, "Skip this many findings")
          ->transform(decimal_integer())
          ->type_name("N")
          ->capture_default_str();
      // Excluding --limit means that filter() never has to choose between an explicit limit and
      // --all.
      c->add_flag("--all", all, "Every finding, without a limit")->excludes(lim);
    }
  }

  // The enumerated values are checked here, before the store is opened; the rule id is checked by the
  // command against the rules it knows and those stored.
  store::database::FindingFilter filter() const {
    store::database::FindingFilter f;
    // Copies a free-text filter only when it has a value. These are passed on as typed, unlike the
    // enumerated ones, which go through choose().
    auto set = [](std::optional<std::string>& field, const std::string& v) {
      if (!v.empty()) field = v;
    };
    if (!category.empty()) f.category = options::choose("--category", category, category_choices());
    if (!confidence.empty()) f.confidence = options::choose("--confidence", confidence, CONFIDENCE_CHOICES);
    if (!priority.empty()) f.priority_label = options::choose("--priority", priority, PRIORITY_CHOICES);
    if (!impact_reach.empty())
      f.impact_reach = options::choose("--impact-reach", impact_reach, IMPACT_REACH_CHOICES);
    // Asks whether the option was given, not whether it has text, so an empty value such as
    // --account "" (an unset shell variable, say) reaches the check instead of silently widening
    // the result to all accounts.
    if (const auto* given = cmd ? cmd->get_option_no_throw("--account") : nullptr;
        given && given->count() > 0)
      f.account_id = options::check_account_id(account, "--account");
    set(f.region, region);
    set(f.rule_id, rule_id);
    set(f.drift_status, drift_status);
    set(f.resource_type, resource_type);
    // The transform only guarantees a whole decimal number, so "0" and "-5" arrive here and are
    // refused.
    if (limit < 1) throw UsageError("--limit: must be 1 or more");
    if (offset < 0) throw UsageError("--offset: must be 0 or more");
    // --all is expressed as the largest possible limit, so the receiver needs no separate flag for
    // it. The offset still applies.
    f.limit = all ? std::numeric_limits<long long>::max() : limit;
    f.offset = offset;
    return f;
  }
  // Takes the scan id as typed, which may be just the start of an id. Both members cannot be set
  // together, because the parser refuses --scan-id with --all-scans.
  store_commands::ScanScope scope() const {
    return {.scan_id = scan_id.empty() ? std::nullopt : std::optional<std::string>(scan_id), .all_scans = all_scans};
  }
};

// Raw values of the scan options. request() turns them into the checked form, and the defaults
// here are also what the help shows for options with capture_default_str().
struct ScanArgs {
  std::string profile;
  std::vector<std::string> regions;
  bool org = false;
  std::string role_name, external_id;
  std::vector<std::string> exclude_accounts;
  int max_workers = 5;
  int concurrency = 16;
  double time_limit = core::DEFAULT_TIME_LIMIT_HOURS;
  StoreArgs store;
  std::string output, s3_bucket, s3_bucket_owner;
  bool dry_run = false;
  std::string cost_model;
  std::vector<std::string> thresholds;
  std::string scan_time, exempt_tag;
  double discount = 0.0;
  std::string pricing_snapshot;
  std::vector<std::string> rules;
  std::string cur_database, cur_table, athena_output;
  std::vector<std::string> imports;
  bool ai_narrative = false;

  CLI::App* cmd = nullptr;
  // Tells an option that was typed from one left at its default, which the value alone cannot
  // show. Needs add_to() to have run, and a name that was registered there.
  bool given(const std::string& option) const { return cmd->count(option) > 0; }

  void add_to(CLI::App* c) {
    cmd = c;
    c->add_option("--profile", profile, "AWS profile (default: AWS_PROFILE, else \"default\")")->type_name("NAME");
    // Both spellings fill the same vector. Comma lists are still unsplit at this point and are
    // taken apart by parse_regions() in request().
    repeatable(
        c->add_option(
             "--region,--regions", regions,
             "Region(s) to scan: repeat or give a comma list; \"all\" scans every enabled region of the "
             "credentials' partition (China and GovCloud regions only when named). "
             "Default: the configured region (AWS_REGION, AWS_DEFAULT_REGION, the profile's), else every "
             "enabled region")
            ->type_name("REGION"));
    c->add_flag("--org", org, "Scan every account of the AWS Organization (run with the management account)");
    c->add_option("--role-name", role_name, "Role to assume in member accounts (with --org)")->type_name("NAME");
    c->add_option("--external-id", external_id, "External id for assuming the member role (with --org)")->type_name("ID");
    repeatable(c->add_option("--exclude-account", exclude_accounts,
                             "Account id not to scan (repeatable, with --org)")
                   ->type_name("ID"));
    c->add_option("--max-workers", max_workers, "Accounts scanned at once (with --org)")
        ->transform(decimal_integer())
        ->type_name("N")
        ->capture_default_str();
    c->add_option("--concurrency", concurrency,
                  "Rule runs (one rule in one region) at once; with --org shared by all accounts")
        ->transform(decimal_integer())
        ->type_name("N")
        ->capture_default_str();
    c->add_option("--time-limit", time_limit,
                  "Hours one account's scan may take: reads still going then are cut short and what they "
                  "could show is reported as not read")
        ->transform(decimal_number())
        ->type_name("HOURS")
        ->capture_default_str();
    store.add_to(c);
    c->add_option("--output", output, "Write the scan envelope JSON (with --dry-run: the plan) to FILE; \"-\" writes it to standard "
                  "output, and the summary to standard error")->type_name("FILE");
    c->add_option("--s3-bucket", s3_bucket, "Also save the scan envelope in this S3 bucket's scan store")->type_name("NAME");
    c->add_option("--s3-bucket-owner", s3_bucket_owner,
                  "Account that owns the --s3-bucket bucket (default: the scanning account)")
        ->type_name("ACCOUNT_ID");
    c->add_flag("--dry-run", dry_run, "Print the plan of AWS calls and their cost instead of scanning (no credentials)");
    c->add_option("--cost-model", cost_model,
                  "JSON cost model for --dry-run: {\"service\": {\"operation\": {\"cost_per_request\": N, "
                  "\"free_tier\": N}}}")->type_name("FILE");
    // The help text lists the thresholds of the registered rules, so it follows the build without
    // being edited.
    repeatable(c->add_option("--threshold", thresholds,
                             "Override a rule's threshold (repeatable): " + threshold_names())
                   ->type_name("RULE_ID.NAME=VALUE"));
    c->add_option("--scan-time", scan_time, "Evaluate ages and windows as of this ISO 8601 time (default: now)")->type_name("ISO8601");
    c->add_option("--exempt-tag", exempt_tag, "Tag key holding an exemption date (default: drossmark:exempt)")->type_name("KEY");
    c->add_option("--discount", discount, "Your discount off list prices, in percent (adjusted waste)")
        ->transform(decimal_number())
        ->type_name("PERCENT");
    c->add_option("--pricing-snapshot", pricing_snapshot, "Price from this pricing snapshot JSON file")->type_name("FILE");
    repeatable(
        c->add_option("--rules", rules,
                      "Rule ids to run, comma separated or repeated (default: all): " + joined(rule_ids()))
            ->type_name("ID,..."));
    c->add_option("--cur-database", cur_database, "Athena database of your CUR table (reprices findings)")->type_name("NAME");
    c->add_option("--cur-table", cur_table, "CUR table in Athena (with --cur-database)")->type_name("NAME");
    c->add_option("--athena-output", athena_output, "s3://bucket/prefix/ for Athena query results")->type_name("S3_URI");
    repeatable(c->add_option("--import", imports,
                             "Add recommendations: compute-optimizer, cost-optimization-hub (repeatable)")
                   ->type_name("SOURCE"));
    c->add_flag("--ai-narrative", ai_narrative,
                "Have a language model write the scan's narrative from anonymised totals (needs "
                "ANTHROPIC_API_KEY; falls back to the deterministic narrative)");
  }

  // Builds the request and throws UsageError at the first bad combination, before run_scan() is
  // entered. Some checks read fields of r that earlier lines filled, so the order of the blocks
  // matters.
  scan_command::ScanRequest request() const {
    scan_command::ScanRequest r;
    if (!profile.empty()) r.profile = profile;
    r.regions = options::parse_regions(regions);

    r.org = org;
    // Options that mean something only for an organization are refused rather than ignored. The
    // test is on being given: "--max-workers 5" equals the default and is still refused without
    // --org.
    if (!org) {
      for (const char* o : {"--role-name", "--external-id", "--exclude-account", "--max-workers"})
        if (given(o)) throw UsageError(std::string(o) + " needs --org");
    } else {
      if (role_name.empty())
        throw UsageError("--org needs --role-name NAME", "The role drossmark assumes in each member account.");
      r.role_name = role_name;
      if (!external_id.empty()) r.external_id = external_id;
      // Each occurrence may hold a comma list, so the ids are split first and then checked one by
      // one.
      for (const auto& id : options::split_list(exclude_accounts))
        r.exclude_accounts.push_back(options::check_account_id(id, "--exclude-account"));
      r.max_workers = options::check_max_workers(max_workers);
    }

    r.concurrency = options::check_concurrency(concurrency);
    // Written as a negation so that a NaN would fail too, since every comparison with it is false.
    // The upper bound is one year: 24 * 365 = 8760 hours.
    if (!(time_limit > 0) || time_limit > 24 * 365)
      throw UsageError("--time-limit: must be more than 0 and at most 8760 hours, got " + float_text(time_limit));
    r.time_limit_hours = time_limit;
    r.tenant_id = options::check_tenant_id(store.tenant);
    // Unpacks the pair from path() into two fields of the request, so the path and its default
    // flag come from the same decision.
    std::tie(r.db_path, r.db_path_is_default) = store.path();
    if (!output.empty()) r.output = output;
    if (!s3_bucket.empty()) r.s3_bucket = options::check_bucket_name(s3_bucket);
    // Needs r.s3_bucket from the line above. Testing for the option rather than its text sends an
    // empty owner through the account id check instead of treating it as left out.
    if (given("--s3-bucket-owner")) {
      if (!r.s3_bucket) throw UsageError("--s3-bucket-owner needs --s3-bucket");
      r.s3_bucket_owner = options::check_account_id(s3_bucket_owner, "--s3-bucket-owner");
    }

    r.dry_run = dry_run;
    r.ai_narrative = ai_narrative;
    // Done while the request is built, so a problem reported here costs no scan time.
    if (ai_narrative) report_command::check_model_address();
    if (!cost_model.empty()) {
      if (!dry_run) throw UsageError("--cost-model needs --dry-run");
      // The declared calls go along with the file, so its entries can be compared with what the
      // rules of this build use.
      r.cost_model = options::load_cost_model(cost_model, planned_calls());
    }
    // Tested on the request, after the bucket name was checked: a malformed name is therefore
    // dealt with before this conflict.
    if (dry_run && r.s3_bucket) throw UsageError("--s3-bucket cannot be used with --dry-run: a dry run saves nothing");

    r.rules = selected_rules(rules);
    // These are the ids of all rules in the build, not just those picked with --rules, and each
    // threshold is added to the same collection in the order given.
    const auto known = rule_ids();
    for (const auto& t : thresholds) options::add_threshold(r.thresholds, t, known);
    // Without the option r.scan_time stays unset. The clock is read only to give the parser the
    // current time to compare with.
    if (!scan_time.empty()) r.scan_time = options::parse_scan_time(scan_time, default_clock().now());
    // An option typed with an empty value is an error here, whereas leaving it out keeps the
    // request's own default.
    if (given("--exempt-tag")) {
      if (exempt_tag.empty()) throw UsageError("--exempt-tag: the tag key is empty");
      r.exempt_tag = exempt_tag;
    }
    r.discount_percent = options::check_discount(discount);
    if (!pricing_snapshot.empty()) r.pricing_snapshot = pricing_snapshot;

    // Any one of the three options asks for repricing, and then both names are required.
    // --athena-output alone is therefore refused too, while it may be left out when the other two
    // are there.
    if (!cur_database.empty() || !cur_table.empty() || !athena_output.empty()) {
      if (cur_database.empty() || cur_table.empty())
        throw UsageError("CUR repricing needs both --cur-database and --cur-table");
      r.cur_database = cur_database;
      r.cur_table = cur_table;
      if (!athena_output.empty()) r.athena_output = options::check_s3_location(athena_output, "--athena-output");
    }
    // Naming a source twice just sets its flag again. An unknown name stops the command instead of
    // being skipped, so a typo cannot pass as a scan without imports.
    for (const auto& source : options::split_list(imports)) {
      if (source == "compute-optimizer")
        r.import_compute_optimizer = true;
      else if (source == "cost-optimization-hub")
        r.import_cost_optimization_hub = true;
      else
        throw UsageError("--import: unknown source '" + source + "'",
                         "Sources: compute-optimizer, cost-optimization-hub");
    }
    return r;
  }
};

// Raw values of the permissions options. They are read twice: request() checks them for the policy
// builder, and again() writes them back as a command line.
struct PermissionsArgs {
  std::vector<std::string> rules;
  bool org = false, cur = false;
  std::string role_name, s3_bucket, cur_bucket, athena_output;
  std::vector<std::string> imports;
  long long part = 0;  // 0: not given

  void add_to(CLI::App* c) {
    repeatable(
        c->add_option("--rules", rules, "Rule ids the role runs, comma separated or repeated (default: all)")
            ->type_name("ID,..."));
    // The transform runs before the range check, so "010" is judged as 10. The range starts at 1,
    // which keeps 0 free to mean that no part was asked for.
    c->add_option("--part", part,
                  "Print this part of a policy too long for one managed policy (1 is printed by default)")
        ->transform(decimal_integer())
        ->check(CLI::Range(1LL, 1000LL))
        ->type_name("N");
    c->add_flag("--org", org, "Add listing the organization's accounts and assuming the member role");
    c->add_option("--role-name", role_name, "Limit role assumption to this role name (with --org)")->type_name("NAME");
    c->add_option("--s3-bucket", s3_bucket, "Add writing scans to this bucket's scan store")->type_name("NAME");
    c->add_flag("--cur", cur, "Add CUR queries through Athena");
    c->add_option("--cur-bucket", cur_bucket, "Limit reading the CUR report files to this bucket (with --cur)")
        ->type_name("NAME");
    c->add_option("--athena-output", athena_output,
                  "Limit Athena's query results to this s3://bucket/prefix/ (with --cur)")
        ->type_name("S3_URI");
    repeatable(c->add_option("--import", imports,
                             "Add recommendation imports: compute-optimizer, cost-optimization-hub")
                   ->type_name("SOURCE"));
  }
  scan::policy::PolicyRequest request() const {
    scan::policy::PolicyRequest r;
    r.rules = selected_rules(rules);
    r.org = org;
    // An empty role name counts as not given. With --org but no name the request carries no limit
    // on the role, unlike a scan, where the name is required.
    if (!role_name.empty()) {
      if (!org) throw UsageError("--role-name needs --org");
      r.role_name = role_name;
    }
    if (!s3_bucket.empty()) r.s3_bucket = options::check_bucket_name(s3_bucket);
    r.cur = cur;
    // Both CUR locations are refused without --cur, since nothing in the policy would use them.
    if (!cur_bucket.empty()) {
      if (!cur) throw UsageError("--cur-bucket needs --cur");
      r.cur_bucket = options::check_bucket_name(cur_bucket, "--cur-bucket");
    }
    if (!athena_output.empty()) {
      if (!cur) throw UsageError("--athena-output needs --cur");
      r.athena_output = options::check_s3_location(athena_output, "--athena-output");
    }
    for (const auto& source : options::split_list(imports)) {
      if (source != "compute-optimizer" && source != "cost-optimization-hub")
        throw UsageError("--import: unknown source '" + source + "'",
                         "Sources: compute-optimizer, cost-optimization-hub");
      // One flag covers both sources here, while a scan request keeps one for each: naming either
      // source, or both, gives the same policy request.
      r.import_recommendations = true;
    }
    // Athena reads the CUR files and writes its results with the scanning identity's rights: a
    // policy without the two places named would grant them on every bucket of the account.
    if (const auto missing = scan::policy::cur_names_missing(r); !missing.empty())
      throw UsageError("--cur needs " + joined_text(missing, " and ") + ": the policy grants Athena's S3 "
                       "reads and writes on the places named, never on every bucket",
                       "Give --cur-bucket NAME (the bucket of the CUR report files) and --athena-output "
                       "s3://BUCKET/PREFIX/ (where Athena writes query results).");
    return r;
  }

  // The options as given, for the command that prints the other parts: `drossmark permissions ...`.
  std::string again() const {
    // Quotes a value for a POSIX shell when it holds anything outside the plain set. A single
    // quote cannot appear inside single quotes, so it closes them, adds an escaped one and reopens
    // them: it's becomes 'it'\''s'.
    auto word = [](const std::string& text) {
      static const std::regex plain("^[A-Za-z0-9_./:=,@+-]+$");
      if (std::regex_match(text, plain)) return text;
      std::string out = "'";
      for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
      return out + "'";
    };
    // Leaves out --part, because print_policy() appends its own to the result. Lists are split and
    // written as one option per value, so the printed command means the same as the one typed.
    std::string out = "drossmark permissions";
    for (const auto& rule : options::split_list(rules)) out += " --rules " + word(rule);
    if (org) out += " --org";
    if (!role_name.empty()) out += " --role-name " + word(role_name);
    if (!s3_bucket.empty()) out += " --s3-bucket " + word(s3_bucket);
    if (cur) out += " --cur";
    if (!cur_bucket.empty()) out += " --cur-bucket " + word(cur_bucket);
    if (!athena_output.empty()) out += " --athena-output " + word(athena_output);
    for (const auto& source : options::split_list(imports)) out += " --import " + word(source);
    return out;
  }
};

// What `permissions` prints: one policy document, which `aws iam create-policy --policy-document` takes.
// When least privilege does not fit IAM's limit for one managed policy, the part asked for (the first by
// default), and on the error stream what the others are and how to attach them all.
int print_policy(const PermissionsArgs& args, Context& context) {
  // request() runs first, so a usage mistake is thrown before any output is written.
  const auto documents = scan::policy::build_policies(args.request());
  const auto count = static_cast<long long>(documents.size());
  // From here on part is 1 or more: 0 means the first part, and the parser refuses smaller
  // numbers.
  const long long part = args.part == 0 ? 1 : args.part;
  // With three documents "--part 4" stops here, and an empty list would stop here too, so the
  // index below stays in range.
  if (part > count)
    throw UsageError("--part " + std::to_string(part) + ": the policy has " + std::to_string(count) +
                     (count == 1 ? " part" : " parts"));
  // Only the JSON goes to standard output, so it can be redirected to a file. Parts count from 1
  // and the vector from 0.
  context.out << json_text(documents[static_cast<std::size_t>(part - 1)], JsonStyle::Indent2) << "\n";
  // An explicit --part, even 1, prints no guidance. The loop suggested below passes --part each
  // time and so runs without repeating this text.
  if (count == 1 || args.part != 0) return scan::errors::to_int(ExitCode::OK);
  const std::string n = std::to_string(count);
  // For three parts the text prints a loop over seq 1 3 that reruns this command with the same
  // options, saves each part to its own file, and creates and attaches one policy per file.
  context.err << "drossmark: the least-privilege policy takes " << n
              << " managed policies: IAM takes at most 6,144 characters (whitespace not counted) in one.\n"
              << "This is part 1 of " << n << ". Attach all " << n
              << " to the scanning role (they take " << n
              << " of the 10 managed policies a role may hold by default), for example:\n"
              << "  for k in $(seq 1 " << n << "); do\n"
              << "    " << args.again() << " --part \"$k\" > \"drossmark-scan-$k.json\"\n"
              << "    aws iam create-policy --policy-name \"DrossmarkScan$k\" --policy-document "
                 "\"file://drossmark-scan-$k.json\"\n"
              << "    aws iam attach-role-policy --role-name ROLE_NAME --policy-arn "
                 "\"arn:aws:iam::ACCOUNT_ID:policy/DrossmarkScan$k\"\n"
              << "  done\n";
  return scan::errors::to_int(ExitCode::OK);
}

// Shared by parse errors and command failures, so both have the same form: the message on a
// prefixed line, then the hint indented below it if there is one.
void report_error(std::ostream& err, const scan::errors::Report& report) {
  // Messages quote AWS error bodies and names from the account.
  err << "drossmark: error: " << screen_line(report.message) << "\n";
  if (!report.hint.empty()) err << "  " << screen_line(report.hint) << "\n";
}
}  // namespace

int run(const std::vector<std::string>& args, Context& context) {
  CLI::App app{"Drossmark finds cloud waste in AWS accounts. It only reads: every remediation it proposes is "
               "for you to review and run.",
               "drossmark"};
  app.footer(EXIT_CODES_HELP);
  app.set_version_flag("--version", std::string("drossmark ") + DROSSMARK_VERSION);
  // At most one command is accepted. Zero is allowed here so that a bare call is not a parse error
  // and can be answered with the full help further down.
  app.require_subcommand(0, 1);
  // -v is taken after the command too ("drossmark scan -v").
  app.fallthrough();
  // An int flag counts its occurrences, so -vv and "-v -v" both give 2.
  int verbosity = 0;
  app.add_flag("-v,--verbose", verbosity, "More log output on stderr (-vv for debug)");

  // The parser keeps references to these locals, so they are declared before parsing and live
  // until the command has returned.
  ScanArgs scan_args;
  auto* scan = app.add_subcommand("scan", "Scan one account (or, with --org, an organization) for waste");
  scan_args.add_to(scan);

  // Each command has its own store and filter values, and only those of the parsed command are
  // read later.
  StoreArgs findings_store;
  FilterArgs findings_filter;
  bool findings_json = false;
  auto* findings = app.add_subcommand("findings", "List stored findings (latest scan by default)");
  findings_store.add_to(findings);
  // Paging is on here because this command lists single findings. The summary passes false and
  // lacks --limit, --offset and the filters tied to them.
  findings_filter.add_to(findings, true);
  findings->add_flag("--json", findings_json, "Print JSON instead of a table");
  bool findings_failures = false;
  findings->add_flag("--failures", findings_failures,
                     "Every failure of the scan (what could not be read), instead of its findings");

  StoreArgs summary_store;
  FilterArgs summary_filter;
  bool summary_json = false;
  auto* summary = app.add_subcommand("summary", "Summarize stored waste (latest scan by default)");
  summary_store.add_to(summary);
  summary_filter.add_to(summary, false);
  summary->add_flag("--json", summary_json, "Print JSON");

  StoreArgs scans_store;
  bool scans_json = false;
  auto* scans = app.add_subcommand("scans", "List stored scans, newest first");
  scans_store.add_to(scans);
  scans->add_flag("--json", scans_json, "Print JSON instead of a table");

  StoreArgs delete_store;
  std::string delete_id;
  auto* del = app.add_subcommand("delete-scan", "Delete a stored scan and its findings");
  delete_store.add_to(del);
  // A positional argument, required by the parser, so the command is not reached without an id.
  del->add_option("SCAN_ID", delete_id,
                  "The scan to delete, by its id or the unique start of it (drossmark scans)")
      ->required();

  StoreArgs remediate_store;
  std::string finding_id;
  bool remediate_json = false;
  auto* remediate = app.add_subcommand("remediate", "Show the proposed remediation of a stored finding");
  remediate_store.add_to(remediate);
  remediate
      ->add_option("FINDING_ID", finding_id,
                   "The finding, by its id or the unique start of it (drossmark findings)")
      ->required();
  remediate->add_flag("--json", remediate_json, "Print JSON");

  report_command::ReportArgs report_args;
  auto* report = app.add_subcommand("report", "Write the executive report of a scan as a PDF or HTML file");
  report_args.add_to(report);

  PermissionsArgs permissions_args;
  auto* permissions = app.add_subcommand("permissions", "Print the IAM policy a scanning role needs");
  permissions_args.add_to(permissions);

  // The parser takes the first entry as the program name and skips it. The other pointers borrow
  // from args, which has to stay unchanged until parsing is over.
  std::vector<const char*> argv{"drossmark"};
  for (const auto& a : args) argv.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e, context.out, context.err);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e, context.out, context.err);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e, context.out, context.err);
  } catch (const CLI::ParseError& e) {
    // Names the command that was being parsed, so a bad option of scan points to "drossmark scan
    // --help" and not to the general help.
    std::string where = "drossmark";
    for (auto* sub : app.get_subcommands()) where += " " + sub->get_name();
    // The parser's own exit code is not used: every parse error returns the documented usage code.
    report_error(context.err, {ExitCode::USAGE, e.what(), "Run '" + where + " --help' for usage."});
    return scan::errors::to_int(ExitCode::USAGE);
  }

  // Three or more -v act like two. Without the flag the log level is left as it was.
  if (verbosity >= 2)
    log::set_level(spdlog::level::debug);
  else if (verbosity == 1)
    log::set_level(spdlog::level::info);

  // No command is a usage mistake: the usage goes where errors go, and scripts see exit code 2.
  if (app.get_subcommands().empty()) {
    context.err << app.help();
    return scan::errors::to_int(ExitCode::USAGE);
  }

  // The request() and filter() calls sit inside the try, so a UsageError from them is reported
  // like a failure of the command itself. At most one command is parsed, so the order of these
  // tests does not matter.
  try {
    if (scan->parsed()) return scan::errors::to_int(scan_command::run_scan(scan_args.request(), context));
    if (findings->parsed())
      return scan::errors::to_int(store_commands::list_findings({.target = findings_store.target(),
                                                                 .scope = findings_filter.scope(),
                                                                 .filter = findings_filter.filter(),
                                                                 .json = findings_json,
                                                                 .failures = findings_failures},
                                                                context));
    if (summary->parsed())
      return scan::errors::to_int(store_commands::summary({.target = summary_store.target(), .scope = summary_filter.scope(),
                                                     .filter = summary_filter.filter(), .json = summary_json},
                                                    context));
    if (scans->parsed()) return scan::errors::to_int(store_commands::list_scans(scans_store.target(), scans_json, context));
    if (del->parsed()) return scan::errors::to_int(store_commands::delete_scan(delete_store.target(), delete_id, context));
    if (remediate->parsed())
      return scan::errors::to_int(store_commands::remediate(remediate_store.target(), finding_id, remediate_json, context));
    if (report->parsed()) return scan::errors::to_int(report_command::run_report(report_args.request(), context));
    if (permissions->parsed()) return print_policy(permissions_args, context);
  } catch (...) {
    // std::current_exception() is valid only inside a handler. classify() gives the message, hint
    // and code together, so what is printed and what is returned come from one decision.
    const auto report = scan::errors::classify(std::current_exception());
    report_error(context.err, report);
    return scan::errors::to_int(report.code);
  }
  return scan::errors::to_int(ExitCode::OK);
}

}  // namespace drossmark::cli::app
