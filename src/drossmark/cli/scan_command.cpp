#include "drossmark/cli/scan_command.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <system_error>

#include "drossmark/cli/interrupt.hpp"
#include "drossmark/cli/options.hpp"
#include "drossmark/cli/output_file.hpp"
#include "drossmark/cli/policy.hpp"
#include "drossmark/cli/progress.hpp"
#include "drossmark/cli/report.hpp"
#include "drossmark/cli/report_command.hpp"
#include "drossmark/cli/store_commands.hpp"
#include "drossmark/cli/theme.hpp"
#include "drossmark/core/overlap.hpp"
#include "drossmark/core/priority.hpp"
#include "drossmark/core/rehearsal.hpp"
#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/ingestion/rightsizing_feed.hpp"
#include "drossmark/ingestion/savings_feed.hpp"
#include "drossmark/output/manifest.hpp"
#include "drossmark/output/narrative.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/pricing/cur/cur_querier.hpp"
#include "drossmark/pricing/cur/enricher.hpp"
#include "drossmark/pricing/snapshot.hpp"
#include "drossmark/providers/aws/fleet_sweeper.hpp"
#include "drossmark/providers/aws/organizations.hpp"
#include "drossmark/providers/aws/scanner.hpp"
#include "drossmark/providers/aws/session.hpp"
#include "drossmark/store/bucket_vault.hpp"
#include "drossmark/store/database.hpp"
#include "drossmark/util/hash.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"
#include "drossmark/util/screen_text.hpp"
#include "term/term.hpp"

namespace drossmark::cli::scan_command {
namespace {
using core::schemas::Finding;
using errors::CliError;
using errors::ExitCode;
using errors::UsageError;
using output_file::write_file;
using providers::aws::scanner::RuleFailure;

// The scan profile recorded in plans and envelopes: the product has one depth of scan.
constexpr const char* SCAN_PROFILE = "quick";
constexpr const char* LOGGER = "drossmark.cli.scan_command";

// Whether we may write the file or folder. The mode bits count even for root, who could write
// anyway: a database or folder that nobody may write was made read-only on purpose.
bool writable(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return ::access(path.c_str(), W_OK) == 0 && (st.st_mode & 0222) != 0;
}

// Refuses an --output whose folder is missing or not writable before the scan, not after it.
void check_output_path(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec))
    throw UsageError("--output: " + path.string() + " is a directory");
  if (const std::string why = output_file::refusal(path); !why.empty())
    throw UsageError("--output: " + path.string() + " " + why);
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  if (!std::filesystem::is_directory(dir, ec))
    throw UsageError("--output: the folder " + dir.string() + " does not exist");
  if (!writable(dir)) throw UsageError("--output: the folder " + dir.string() + " is not writable");
  if (std::filesystem::exists(path, ec) && !writable(path))
    throw UsageError("--output: " + path.string() + " is not writable");
}

// The findings database must take the scan before any AWS call is made: a store of ours (or a new
// or empty file) that we may write, in a folder we may write (SQLite keeps its journal there).
void check_store_path(const ScanRequest& req) {
  const auto& db = req.db_path;
  store_commands::refuse_unless_store(db, true);
  std::error_code ec;
  std::filesystem::path dir = db.parent_path();
  if (dir.empty()) dir = ".";
  const char* hint = "Name another database with --db PATH.";
  if (std::filesystem::exists(db, ec)) {
    if (!writable(db))
      throw CliError(ExitCode::ERROR, "The findings database " + db.string() + " is read-only", hint);
  } else if (req.db_path_is_default && !std::filesystem::exists(dir, ec)) {
    return;  // the default folder is made on first use (open_store), under the user's data folder
  } else if (!std::filesystem::is_directory(dir, ec)) {
    throw CliError(ExitCode::ERROR,
                   "Cannot open the findings database " + db.string() + ": the folder " + dir.string() +
                       " does not exist",
                   hint);
  }
  if (std::filesystem::is_directory(dir, ec) && !writable(dir))
    throw CliError(ExitCode::ERROR,
                   "Cannot write the findings database " + db.string() + ": the folder " + dir.string() +
                       " is not writable",
                   hint);
}

// A finished scan is never lost: when it cannot be stored, the envelope goes to --output or, without
// one, to a file in the working folder (or the temporary folder) whose path the caller prints.
std::filesystem::path rescue_envelope(const ScanRequest& req, const std::function<void(std::ostream&)>& text,
                                      const Timestamp& scan_time) {
  if (req.output) {
    write_file(*req.output, text);
    return *req.output;
  }
  const std::string name = "drossmark-scan-" + scan_time.to_utc().strftime("%Y%m%dT%H%M%SZ") + "-" +
                           uuid4().substr(0, 8) + ".json";
  std::error_code ec;
  for (const std::filesystem::path& dir :
       {std::filesystem::current_path(ec), std::filesystem::temp_directory_path(ec)}) {
    if (dir.empty()) continue;
    try {
      write_file(dir / name, text);
      return dir / name;
    } catch (const std::exception&) {
    }
  }
  throw CliError(ExitCode::ERROR, "Cannot write the scan anywhere: neither the store, nor " + name +
                                      " in the working or temporary folder took it");
}

std::unique_ptr<store::database::FindingsStore> open_store(const ScanRequest& req) {
  std::error_code ec;
  const auto dir = req.db_path.parent_path();
  if (req.db_path_is_default) {
    // The default database lives under the user's data folder, made on first use.
    // Private: the findings name the account's resources and what they cost.
    try {
      output_file::create_private_directories(dir);
    } catch (const std::filesystem::filesystem_error& e) {
      throw CliError(ExitCode::ERROR,
                     "Cannot create " + dir.string() + " for the findings database: " + e.code().message(),
                     "Name another database with --db PATH.");
    }
  } else if (!dir.empty() && !std::filesystem::is_directory(dir, ec)) {
    throw CliError(ExitCode::ERROR, "Cannot open the findings database " + req.db_path.string() +
                                        ": the folder " + dir.string() + " does not exist");
  }
  if (std::filesystem::is_directory(req.db_path, ec))
    throw CliError(ExitCode::ERROR,
                   "Cannot open the findings database " + req.db_path.string() + ": it is a directory");
  auto store = std::make_unique<store::database::FindingsStore>(req.db_path);
  try {
    store->init_db();
  } catch (const std::exception& e) {
    throw CliError(ExitCode::ERROR,
                   "Cannot open the findings database " + req.db_path.string() + ": " + e.what(),
                   "Name another database with --db PATH.");
  }
  return store;
}

// The account id of the session's identity (STS GetCallerIdentity): checks the credentials with AWS
// before anything else. Errors propagate (errors::classify names rejected credentials).
std::string caller_account(aws::Session& session) {
  auto sts = session.client("sts", aws::ClientOptions{});
  const Json identity = sts->call("GetCallerIdentity");
  auto account = json_string(identity, "Account");
  if (!account || account->empty())
    throw CliError(ExitCode::ERROR, "STS GetCallerIdentity returned no account id");
  return *account;
}

// Where a configured region came from, for messages that name it.
std::string region_source(const std::string& region) {
  for (const char* var : {"AWS_REGION", "AWS_DEFAULT_REGION"})
    if (const char* v = std::getenv(var); v && region == v) return var;
  return "the profile's region";
}

// The configured region (AWS_REGION, AWS_DEFAULT_REGION, the profile's) is held to the form --region
// is held to.
void check_configured_region(const std::optional<std::string>& configured) {
  if (configured && !options::is_region_code(*configured))
    throw UsageError(region_source(*configured) + ": '" + *configured + "' is not an AWS region code",
                     "Region codes look like us-east-1 or eu-central-1; correct it, or name the regions with "
                     "--region.");
}

// The session's own region, where the identity, the region list and CUR queries go: the configured
// region, unless the named regions lie in another partition or AWS has no such region (a typo in
// AWS_REGION); else the partition's first region for
// the commercial one (a mistyped region named first must not decide where the checks go) or the
// first named region.
std::string home_region(const std::optional<std::string>& configured, const std::vector<std::string>& named) {
  using providers::aws::organizations::partition_for_region;
  if (named.empty()) {
    // A configured region AWS has no endpoint for (a typo in AWS_REGION) would fail the identity check
    // with a name look-up error; the partition's first region serves, and the region check names it.
    if (configured && !is_known_region(*configured)) {
      const std::string partition = partition_for_region(*configured);
      return partition == "aws-cn" ? "cn-north-1" : partition == "aws-us-gov" ? "us-gov-west-1" : "us-east-1";
    }
    return configured.value_or("us-east-1");
  }
  const std::string partition = partition_for_region(named.front());
  if (configured && is_known_region(*configured) && partition_for_region(*configured) == partition)
    return *configured;
  return partition == "aws" ? "us-east-1" : named.front();
}

struct Regions {
  std::optional<std::vector<std::string>> to_scan;  // none: each account's enabled regions (organizations)
  std::vector<std::string> listed;                  // what the envelope records
};

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

// The regions to scan: named ones checked against the account's region list, or every enabled one.
Regions resolve_regions(const ScanRequest& req, aws::Session& session,
                        const std::optional<std::string>& configured, const std::string& home,
                        app::Context& ctx) {
  const bool all = req.regions.all || (req.regions.regions.empty() && !configured);
  auto ec2 = session.client("ec2", home);

  if (all) {
    if (!req.regions.all) ctx.err << "No region named or configured: scanning every enabled region.\n";
    // Without AllRegions, DescribeRegions lists the regions enabled for the account.
    const Json out = ec2->call("DescribeRegions");
    std::set<std::string> names;
    if (const Json* list = json_array(out, "Regions"))
      for (const auto& r : *list) {
        // Listed without AllRegions the regions are the enabled ones; some endpoints list the
        // others too, marked as not opted in.
        if (json_string(r, "OptInStatus") == "not-opted-in") continue;
        if (auto name = json_string(r, "RegionName"); name && !name->empty()) names.insert(*name);
      }
    if (names.empty()) throw CliError(ExitCode::ERROR, "EC2 DescribeRegions listed no enabled region");
    std::vector<std::string> listed(names.begin(), names.end());
    // An organization's member accounts may enable other regions: each runner lists its own.
    if (req.org) return {std::nullopt, listed};
    return {listed, listed};
  }

  std::vector<std::string> named =
      req.regions.regions.empty() ? std::vector<std::string>{*configured} : req.regions.regions;
  Json out;
  try {
    out = ec2->call("DescribeRegions", {{"AllRegions", true}});
  } catch (const aws::ServiceError& e) {
    // The region list is a check, not a need: without it the named regions are scanned as given.
    log::get(LOGGER)->warn("Could not check the region names (EC2 DescribeRegions): {}", e.what());
    return {named, named};
  }
  std::map<std::string, std::string> known;  // region -> opt-in status
  if (const Json* list = json_array(out, "Regions"))
    for (const auto& r : *list)
      if (auto name = json_string(r, "RegionName")) known[*name] = json_string(r, "OptInStatus").value_or("");
  if (known.empty()) return {named, named};
  for (const auto& region : named) {
    auto it = known.find(region);
    if (it == known.end()) {
      std::vector<std::string> all_names;
      for (const auto& [name, status] : known) all_names.push_back(name);
      // A configured region is named with where it came from: nothing on the command line said it.
      throw UsageError("Unknown region '" + region + "'" +
                           (req.regions.regions.empty() ? " (" + region_source(region) + ")" : ""),
                       "Regions of this account's partition: " + join(all_names));
    }
    if (it->second == "not-opted-in")
      throw UsageError("Region " + region + " is not enabled for this account",
                       "Enable it in the account settings, or scan the enabled regions with --regions all.");
  }
  return {named, named};
}

// "(Code)" of an AWS error text "An error occurred (Code) when calling ...".
std::string error_code_of(const std::string& text) {
  const auto open = text.find('(');
  const auto close = text.find(')', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos) return "";
  return text.substr(open + 1, close - open - 1);
}

std::string count(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string pricing_basis_of(const std::vector<Finding>& findings) {
  std::set<std::string> bases;
  for (const auto& f : findings)
    if (!f.pricing_basis.empty()) bases.insert(f.pricing_basis);
  if (bases.empty()) return "on-demand";
  if (bases.size() == 1) return *bases.begin();
  return "mixed";
}

ExitCode run_dry_run(const ScanRequest& req, app::Context& ctx) {
  std::vector<std::string> regions = req.regions.regions;
  if (req.regions.all) {
    regions = default_enabled_regions();
    ctx.err << "Planning the " << regions.size()
            << " regions AWS enables by default; the account may have enabled others.\n";
  } else if (regions.empty()) {
    std::optional<std::string> configured;
    try {
      configured = ctx.services.configured_region({.profile = req.profile});
    } catch (const std::exception&) {
      // A dry run needs no configuration; an unreadable one only leaves the region unknown.
    }
    check_configured_region(configured);
    if (configured) {
      regions = {*configured};
    } else {
      regions = default_enabled_regions();
      ctx.err << "No region named or configured: planning the " << regions.size()
              << " regions AWS enables by default.\n";
    }
  }
  std::optional<core::rehearsal::CostModel> cost_model;
  if (req.cost_model) cost_model = core::rehearsal::CostModel(req.cost_model->begin(), req.cost_model->end());
  const core::rehearsal::DryRunPlanner planner(req.rules, regions, std::nullopt, SCAN_PROFILE, cost_model);
  core::rehearsal::DryRunPlan plan;
  try {
    plan = planner.plan();
  } catch (const std::invalid_argument& e) {
    if (req.cost_model) throw UsageError(std::string("--cost-model: ") + e.what());
    throw;
  }
  // The planner knows the rules' actions only; the scan also checks its identity, lists regions and,
  // as asked, reads the organization, CUR and recommendations: one list with `drossmark permissions`.
  plan.summary.required_permissions = policy::required_actions({
      .rules = req.rules,
      .org = req.org,
      .role_name = req.role_name,
      .s3_bucket = req.s3_bucket,
      .cur = req.cur_database.has_value(),
      .import_recommendations = req.import_compute_optimizer || req.import_cost_optimization_hub,
  });
  Json doc = plan.to_dict();
  if (!cost_model) {
    // Without a cost model nothing is priced: the billable calls' cost is unknown, not zero.
    long long billable = 0;
    for (auto& entry : doc["api_calls"])
      for (auto& call : entry["calls"])
        if (call.value("billable", false)) {
          ++billable;
          if (call.contains("cost_usd")) call["cost_usd"] = nullptr;
        }
    doc["summary"]["estimated_min_cost_usd"] = nullptr;
    doc["summary"]["estimated_max_cost_usd"] = nullptr;
    ctx.err << "Cost not estimated: "
            << count(static_cast<std::size_t>(billable), "billable call", "billable calls")
            << " planned; --cost-model FILE prices them.\n";
  }
  const std::string text = json_text(doc, JsonStyle::Indent2);
  if (req.output) {
    check_output_path(*req.output);
    write_file(*req.output, text + "\n");
    ctx.err << "Plan written to " << req.output->string() << "\n";
  } else {
    ctx.out << text << "\n";
  }
  return ExitCode::OK;
}

// A word a POSIX shell reads back unchanged: as it stands when it holds only safe characters, else in
// single quotes.
std::string shell_word(const std::string& word) {
  if (!word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./:@%+=,-") ==
                           std::string::npos)
    return word;
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Total rule runs of a single-account scan.
long long rule_runs(const std::vector<rules::registry::RulePtr>& rules, std::size_t regions) {
  long long n = 0;
  for (const auto& r : rules) n += r->is_global() ? 1 : static_cast<long long>(regions);
  return n;
}

struct Outcome {
  std::vector<Finding> findings;
  std::vector<report::FailedRule> failed_rules;
  std::vector<report::FailedAccount> failed_accounts;
  std::vector<core::LookupFailure> failed_lookups;
  core::SkippedResources skipped;
  std::vector<std::string> accounts;
  std::vector<Json> account_summaries;
  bool nothing_scanned = false;
};

// The narrative's headline and recommendations, printed after the summary (markup).
std::string narrative_digest(const output::narrative::ExecutiveNarrative& narrative) {
  // A model wrote these: it may have put escape sequences or bidi marks in them.
  std::string out = "\n[heading]" + term::escape(screen_text(narrative.headline)) + "[/heading]\n";
  for (std::size_t i = 0; i < narrative.recommendations.size(); ++i)
    out += "  " + std::to_string(i + 1) + ". " + term::escape(screen_text(narrative.recommendations[i])) + "\n";
  return out;
}

ExitCode run_real_scan(const ScanRequest& req, app::Context& ctx) {
  interrupt::ScanGuard interrupt_guard;
  // A warning that every region repeats is printed once, with a count, when the scan ends.
  log::FoldRepeats folded_warnings;
  // Every check comes before the scan: nothing about the credentials, the store, the output file
  // or the prices should surface only after a long scan. The local ones come before any AWS call.
  if (req.output) check_output_path(*req.output);
  check_store_path(req);
  std::shared_ptr<const pricing::snapshot::SnapshotLoader> prices;
  if (req.pricing_snapshot) {
    prices = std::make_shared<pricing::snapshot::SnapshotLoader>(*req.pricing_snapshot);
    try {
      prices->load();
    } catch (const std::exception& e) {
      throw UsageError(std::string("--pricing-snapshot: ") + e.what());
    }
    // Rules price through loaders of their own, made on first use from the process default.
    pricing::snapshot::set_default_snapshot_path(*req.pricing_snapshot);
  }
  const pricing::cost_estimator::CostEstimator estimator(req.discount_percent, prices);
  const exemptions::label_waiver::ExemptionChecker checker(
      req.exempt_tag.value_or(std::string(exemptions::label_waiver::DEFAULT_EXEMPT_TAG_KEY)));
  const Timestamp scan_time = req.scan_time.value_or(default_clock().now());

  // The session, its identity and its regions.
  const std::optional<std::string> configured = ctx.services.configured_region({.profile = req.profile});
  check_configured_region(configured);
  const std::string home = home_region(configured, req.regions.regions);
  std::shared_ptr<aws::Session> raw = ctx.services.make_session({.profile = req.profile, .region = home});
  auto session = providers::aws::session::read_only(raw);
  const std::string account_id = caller_account(*session);
  std::optional<store::bucket_vault::S3ScanStore> s3_store;
  if (req.s3_bucket) {
    try {
      // The scanning account must own the bucket: S3 refuses a same-named bucket of anyone else.
      s3_store.emplace(raw, *req.s3_bucket, account_id);
      s3_store->check_bucket();
    } catch (const std::exception& e) {
      const auto report = errors::classify(std::current_exception());
      throw CliError(report.code == ExitCode::ACCESS ? ExitCode::ACCESS : ExitCode::ERROR,
                     "The S3 scan store bucket " + *req.s3_bucket + " cannot be reached: " + report.message,
                     "Nothing was scanned. Check the bucket name and the identity's access to it.");
    }
  }
  // Opened once the credentials work, so a failed start leaves no database behind.
  auto findings_store = open_store(req);
  const Regions regions = resolve_regions(req, *session, configured, home, ctx);

  auto& console = theme::console();
  console.print(theme::branded_header(DROSSMARK_VERSION, req.org ? "organization scan" : "account scan"));
  if (!req.org)
    console.print("[heading]Scanning account[/heading] " + term::escape(account_id) + ": " +
                  count(req.rules.size(), "rule", "rules") + " in " +
                  count(regions.listed.size(), "region", "regions"));

  core::ScanOptions scan_options{.scan_time = scan_time, .thresholds = req.thresholds};
  Outcome outcome;
  if (!req.org) {
    scan_options.account_id = account_id;
    // Read from this very session: no rule run asks STS again.
    scan_options.account_id_from_session = account_id;
    const long long runs = rule_runs(req.rules, regions.to_scan->size());
    progress::ScanProgress progress(::isatty(::fileno(stderr)) == 1, false);
    providers::aws::scanner::AWSScanner runner(
        session, req.rules, &estimator, &checker, req.tenant_id,
        std::make_shared<providers::aws::scanner::TaskPool>(req.concurrency));
    auto result = runner.scan_with_status(
        regions.to_scan, [&](const progress::ProgressEvent& e) { progress.on_event(e); }, scan_options);
    progress.finish();
    outcome.findings = std::move(result.findings);
    for (auto& f : result.failed_rules) outcome.failed_rules.push_back({f.rule_id, f.region, f.error});
    outcome.failed_lookups = std::move(result.failed_lookups);
    outcome.skipped = result.skipped;
    outcome.accounts = {account_id};
    // The audited account is named in the envelope (and on the report's cover) also when the scan
    // found nothing there.
    double waste = 0.0;
    for (const auto& f : outcome.findings) waste += f.estimated_monthly_waste_usd.value_or(0.0);
    outcome.account_summaries.push_back({{"account_id", account_id},
                                         {"finding_count", outcome.findings.size()},
                                         {"monthly_waste_usd", round_half_even(waste, 2)}});
    outcome.nothing_scanned = runs > 0 && static_cast<long long>(outcome.failed_rules.size()) == runs;
  } else {
    progress::ScanProgress progress(::isatty(::fileno(stderr)) == 1, true);
    providers::aws::fleet_sweeper::MultiAccountScanner scanner(session, *req.role_name, req.rules,
                                                               {.cost_estimator = &estimator,
                                                                .exemption_checker = &checker,
                                                                .tenant_id = req.tenant_id,
                                                                .exclude_accounts = req.exclude_accounts,
                                                                .external_id = req.external_id,
                                                                .max_workers = req.max_workers,
                                                                .concurrency = req.concurrency});
    auto result = scanner.scan(
        regions.to_scan, [&](const progress::ProgressEvent& e) { progress.on_event(e); }, scan_options);
    progress.finish();
    outcome.findings = std::move(result.findings);
    for (auto& f : result.failed_rules)
      outcome.failed_rules.push_back({f.rule_id, f.region, f.error, f.account_id});
    for (auto& a : result.failed_accounts)
      outcome.failed_accounts.push_back({a.account_id, a.account_name, a.error});
    outcome.failed_lookups = std::move(result.failed_lookups);
    outcome.skipped = result.skipped;
    for (auto& a : result.account_results) {
      outcome.accounts.push_back(a.account_id);
      outcome.account_summaries.push_back({{"account_id", a.account_id},
                                           {"account_name", a.account_name},
                                           {"finding_count", a.finding_count},
                                           {"monthly_waste_usd", a.monthly_waste_usd}});
    }
    outcome.nothing_scanned = result.account_results.empty() && !result.failed_accounts.empty();
    if (result.account_results.empty() && result.failed_accounts.empty())
      throw CliError(ExitCode::ERROR,
                     "Nothing was scanned: the organization has no active account left to scan",
                     req.exclude_accounts.empty()
                         ? "The organization lists no active account. Nothing was stored."
                         : "Every active account was excluded with --exclude-account. Nothing was stored.");
  }

  if (outcome.nothing_scanned) {
    // Not a scan of the account: storing it would record an empty, waste-free account.
    bool all_denied = true;
    for (const auto& f : outcome.failed_rules) {
      ctx.err << "  " << f.rule_id << " in " << f.region << ": " << screen_text(f.error) << "\n";
      all_denied = all_denied && errors::is_access_denied_code(error_code_of(f.error));
    }
    for (const auto& a : outcome.failed_accounts) {
      ctx.err << "  account " << a.account_id << " (" << screen_text(a.account_name) << "): " << screen_text(a.error)
              << "\n";
      all_denied = all_denied && (a.error.find("AccessDenied") != std::string::npos ||
                                  a.error.find("not authorized") != std::string::npos);
    }
    throw CliError(all_denied ? ExitCode::ACCESS : ExitCode::ERROR,
                   req.org ? "Nothing was scanned: no account of the organization could be scanned"
                           : "Nothing was scanned: every rule failed in account " + account_id,
                   all_denied
                       ? "The identity lacks the rights to read the account: drossmark permissions prints "
                         "the IAM policy a scan needs."
                       : "Nothing was stored.");
  }

  // Additions and repricing come before scoring, so priorities see the final amounts.
  std::vector<std::string> warnings;
  std::vector<report::FailedImport> failed_imports;
  if (req.import_compute_optimizer) {
    std::vector<ingestion::rightsizing_feed::ImportFailure> failures;
    auto imported = ingestion::rightsizing_feed::ComputeOptimizerClient(session).ingest(
        req.tenant_id, regions.listed, &failures);
    outcome.findings.insert(outcome.findings.end(), imported.begin(), imported.end());
    for (auto& f : failures) failed_imports.push_back({"compute-optimizer", f.region, f.error});
  }
  if (req.import_cost_optimization_hub) {
    std::optional<std::string> failure;
    auto imported =
        ingestion::savings_feed::CostOptimizationHubClient(session).ingest(req.tenant_id, 1000, &failure);
    outcome.findings.insert(outcome.findings.end(), imported.begin(), imported.end());
    if (failure) failed_imports.push_back({"cost-optimization-hub", "", *failure});
  }
  if (req.cur_database) {
    try {
      pricing::cur::cur_querier::AthenaClient athena(*session, *req.cur_database, *req.cur_table,
                                                     req.athena_output, home);
      pricing::cur::enricher::enrich_findings_with_cur(outcome.findings, athena);
    } catch (const std::exception& e) {
      failed_imports.push_back(
          {"cur", home,
           std::string("CUR repricing failed; the findings keep their list-price estimates: ") + e.what()});
    }
  }

  // Once more over the whole scan: imported recommendations can price what a rule priced, and
  // repricing can change which of two proposals is the larger.
  core::overlap::mark_overlaps(outcome.findings);
  core::priority::PriorityEngine().score_batch(outcome.findings);

  const std::string pricing_basis = pricing_basis_of(outcome.findings);
  // The envelope takes the findings over: a large scan is held once, not twice.
  output::manifest::ScanEnvelopeFields fields{
      .tenant_id = req.tenant_id,
      .provider = "aws",
      .regions = regions.listed,
      .scan_profile = SCAN_PROFILE,
      .findings = std::move(outcome.findings),
  };
  fields.scanned_at = scan_time.isoformat();
  fields.pricing_basis = pricing_basis;
  if (req.discount_percent > 0) fields.discount_factor = (100.0 - req.discount_percent) / 100.0;
  for (const auto& f : outcome.failed_rules)
    fields.failed_rules.push_back({{"rule_id", f.rule_id}, {"region", f.region}, {"error", f.error}});
  for (const auto& l : outcome.failed_lookups)
    fields.failed_lookups.push_back({{"rule_id", l.rule_id},
                                     {"account_id", l.account_id},
                                     {"region", l.region},
                                     {"operation", l.operation},
                                     {"error_code", l.error_code},
                                     {"unjudged", l.unjudged ? Json(*l.unjudged) : Json(nullptr)}});
  for (const auto& a : outcome.failed_accounts)
    fields.failed_accounts.push_back(
        {{"account_id", a.account_id}, {"account_name", a.account_name}, {"error", a.error}});
  fields.rules_run.emplace();
  for (const auto& rule : req.rules) fields.rules_run->push_back(rule->rule_id());
  fields.account_summaries = outcome.account_summaries;
  if (req.org) fields.org_management_account_id = account_id;
  output::manifest::ScanEnvelope envelope(std::move(fields));
  // The narrative reads the envelope's totals, so it joins the envelope once those exist; every stored
  // and written copy carries it. With --ai-narrative the language model writes it (falling back to the
  // deterministic one with a warning).
  const auto narrative = report_command::narrate(envelope, req.ai_narrative, ctx.err);
  envelope.narrative = narrative.to_dict();

  folded_warnings.end();
  report::ScanSummary summary{
      .findings = &envelope.findings,
      .total_monthly_waste_usd = envelope.total_monthly_waste_usd,
      .total_annual_waste_usd = envelope.total_annual_waste_usd,
      .adjusted_total_monthly_waste_usd = envelope.adjusted_total_monthly_waste_usd,
      .accounts = outcome.accounts,
      .regions = regions.listed,
      .failed_rules = outcome.failed_rules,
      .failed_accounts = outcome.failed_accounts,
      .failed_imports = failed_imports,
      .failed_lookups = outcome.failed_lookups,
      .skipped = outcome.skipped,
      .tenant_id = req.tenant_id,
      .program = shell_word(ctx.program),
      .store_options = (req.db_path_is_default ? "" : " --db " + shell_word(req.db_path.string())) +
                       (req.tenant_id == "default" ? "" : " --tenant " + shell_word(req.tenant_id)),
      .warnings = folded_warnings.warnings(),
  };

  std::vector<store::database::ScanFailure> failures;
  for (const auto& f : outcome.failed_rules)
    failures.push_back({.kind = "rule",
                        .rule_id = f.rule_id,
                        .region = f.region,
                        .account_id = f.account_id,
                        .error = f.error});
  for (const auto& a : outcome.failed_accounts)
    failures.push_back(
        {.kind = "account", .account_id = a.account_id, .account_name = a.account_name, .error = a.error});
  for (const auto& i : failed_imports)
    failures.push_back({.kind = "import", .rule_id = i.source, .region = i.region, .error = i.error});
  for (const auto& l : outcome.failed_lookups)
    failures.push_back({.kind = "lookup",
                        .rule_id = l.rule_id,
                        .region = l.region,
                        .account_id = l.account_id,
                        .account_name = "",
                        .error = "",
                        .operation = l.operation,
                        .error_code = l.error_code,
                        .unjudged = l.unjudged});

  // The envelope's text goes straight into its files: for a large scan it is as big as the findings.
  const auto envelope_text = [&envelope](std::ostream& out) {
    envelope.write_json_text(out);
    out << '\n';
  };
  interrupt_guard.begin_storing();
  try {
    summary.scan_id = findings_store->store_scan(envelope, failures,
                                                 {.accounts = outcome.accounts, .skipped = outcome.skipped});
    summary.db_path = req.db_path.string();
    findings_store->close();
  } catch (const std::exception& e) {
    const std::filesystem::path saved = rescue_envelope(req, envelope_text, scan_time);
    ctx.out << term::render(report::scan_summary(summary), theme::DROSSMARK_THEME, ctx.out_is_terminal);
    throw CliError(ExitCode::ERROR, "Storing the scan in " + req.db_path.string() + " failed: " + e.what(),
                   "The scan's envelope was written to " + saved.string() + ".");
  }

  // An interrupt that came while storing ends the command once the scan is stored whole.
  auto stop_if_interrupted = [&]() {
    if (!interrupt_guard.interrupted()) return false;
    ctx.err << "interrupted; the scan was stored whole as " << summary.scan_id.value_or("?") << "\n";
    return true;
  };
  if (stop_if_interrupted()) return ExitCode::INTERRUPTED;

  // The scan is stored; the outputs asked for on top of it may still fail, and then say so.
  std::vector<std::string> output_errors;
  if (req.output) {
    try {
      write_file(*req.output, envelope_text);
      summary.output_path = req.output->string();
    } catch (const std::exception& e) {
      output_errors.push_back(e.what());
    }
  }
  if (s3_store) {
    try {
      summary.s3_key = s3_store->save(envelope.to_dict(), req.tenant_id, std::nullopt, summary.scan_id);
    } catch (const std::exception& e) {
      const auto report = errors::classify(std::current_exception());
      output_errors.push_back("Saving to s3://" + *req.s3_bucket + " failed: " + report.message);
    }
  }

  ctx.out << term::render(report::scan_summary(summary) + narrative_digest(narrative), theme::DROSSMARK_THEME,
                          ctx.out_is_terminal);
  for (const auto& w : warnings) ctx.err << "warning: " << screen_text(w) << "\n";
  for (const auto& e : output_errors) ctx.err << "drossmark: error: " << screen_text(e) << "\n";

  if (stop_if_interrupted()) return ExitCode::INTERRUPTED;
  if (!output_errors.empty()) return ExitCode::ERROR;
  if (!failures.empty() || !warnings.empty()) return ExitCode::PARTIAL;
  return ExitCode::OK;
}
}  // namespace

bool is_known_region(const std::string& region) {
  static const std::set<std::string> regions = {
      "af-south-1",     "ap-east-1",      "ap-east-2",      "ap-northeast-1", "ap-northeast-2",
      "ap-northeast-3", "ap-south-1",     "ap-south-2",     "ap-southeast-1", "ap-southeast-2",
      "ap-southeast-3", "ap-southeast-4", "ap-southeast-5", "ap-southeast-6", "ap-southeast-7",
      "ca-central-1",   "ca-west-1",      "eu-central-1",   "eu-central-2",   "eu-north-1",
      "eu-south-1",     "eu-south-2",     "eu-west-1",      "eu-west-2",      "eu-west-3",
      "il-central-1",   "me-central-1",   "me-south-1",     "mx-central-1",   "sa-east-1",
      "us-east-1",      "us-east-2",      "us-west-1",      "us-west-2",      "us-gov-east-1",
      "us-gov-west-1",  "cn-north-1",     "cn-northwest-1"};
  return regions.count(region) > 0;
}

const std::vector<std::string>& default_enabled_regions() {
  static const std::vector<std::string> regions = {
      "ap-northeast-1", "ap-northeast-2", "ap-northeast-3", "ap-south-1", "ap-southeast-1", "ap-southeast-2",
      "ca-central-1",   "eu-central-1",   "eu-north-1",     "eu-west-1",  "eu-west-2",      "eu-west-3",
      "sa-east-1",      "us-east-1",      "us-east-2",      "us-west-1",  "us-west-2"};
  return regions;
}

ExitCode run_scan(const ScanRequest& request, app::Context& context) {
  if (request.dry_run) return run_dry_run(request, context);
  return run_real_scan(request, context);
}

}  // namespace drossmark::cli::scan_command
