#include "drossmark/cli/report_command.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <sstream>
#include <system_error>

#include "drossmark/cli/options.hpp"
#include "drossmark/cli/report.hpp"
#include "drossmark/cli/store_commands.hpp"
#include "drossmark/output/coverage.hpp"
#include "drossmark/output/exec_folio.hpp"
#include "drossmark/scan/envelope.hpp"
#include "drossmark/scan/output_file.hpp"
#include "drossmark/store/database.hpp"
#include "drossmark/util/file_read.hpp"
#include "drossmark/util/json.hpp"
#include "drossmark/util/screen_text.hpp"
#include "llm/messages.hpp"

namespace drossmark::cli::report_command {
namespace {
using scan::errors::CliError;
using scan::errors::ExitCode;
using scan::errors::UsageError;
using output::manifest::ScanEnvelope;
using scan::output_file::write_file;

ScanEnvelope load_envelope_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // Within the limit, so a device (/dev/zero), a pipe or a huge file is refused before it is held whole.
  std::string text;
  try {
    text = read_capped_file(path, max_bytes);
  } catch (const FileTooLarge& e) {
    throw CliError(ExitCode::ERROR,
                   "The scan envelope " + path.string() + " " + e.what() + ", more than a scan writes",
                   "Report the scan from the findings database instead (--scan-id).");
  } catch (const FileReadError& e) {
    throw CliError(ExitCode::ERROR, "The scan envelope " + path.string() + " " + e.what());
  }
  if (!json_depth_within(text))
    throw CliError(ExitCode::ERROR, "The scan envelope " + path.string() + " is nested more than " +
                                        std::to_string(MAX_JSON_DEPTH) + " levels deep: not a scan envelope");
  const Json data = Json::parse(text, nullptr, false);
  text = std::string();
  if (data.is_discarded())
    throw CliError(ExitCode::ERROR, "The scan envelope " + path.string() + " is not valid JSON");
  try {
    return scan::envelope::read_envelope(data);
  } catch (const std::exception& e) {
    throw CliError(ExitCode::ERROR, "The scan envelope " + path.string() + " cannot be read: " + e.what());
  }
}

// A stored scan rebuilt as its envelope: the findings in the envelope's order, the rules that ran, the
// account summaries and the narrative it carried, so both report sources give one report.
ScanEnvelope load_stored_scan(const ReportRequest& req, std::ostream& err) {
  auto store = store_commands::open_existing(req.db_path);
  const auto scans = store->list_scans(req.tenant_id);
  const Json* scan = nullptr;
  // A scan id may be given by its unique start, as everywhere else.
  std::optional<std::string> typed_match;
  if (req.scan_id) {
    std::vector<std::string> matches;
    for (const auto& s : scans)
      if (const auto id = json_string(s, "scan_id").value_or("");
          !req.scan_id->empty() && id.rfind(*req.scan_id, 0) == 0)
        matches.push_back(id);
    std::sort(matches.begin(), matches.end());
    try {
      typed_match = store_commands::id_from_prefix(*req.scan_id, matches, "--scan-id");
    } catch (...) {
      store->close();
      throw;
    }
  }
  for (const auto& s : scans)
    if (!req.scan_id || (typed_match && json_string(s, "scan_id") == typed_match)) {
      scan = &s;
      break;
    }
  if (!scan) {
    store->close();
    if (req.scan_id)
      throw CliError(ExitCode::ERROR, "No scan " + *req.scan_id + " for tenant " + req.tenant_id,
                     "drossmark scans lists the stored scans.");
    throw CliError(ExitCode::ERROR,
                   "No scans stored for tenant " + req.tenant_id + " in " + req.db_path.string(),
                   "Run drossmark scan first.");
  }
  const std::string scan_id = json_string(*scan, "scan_id").value_or("");
  auto findings = store->scan_findings(req.tenant_id, scan_id);
  err << report::unreadable_rows_text(*store);
  // What failed and which rules ran, as the scan's envelope carries them: both report sources agree.
  const auto failures = store->list_failures(req.tenant_id, scan_id);
  auto rules_run = store->rules_run(req.tenant_id, scan_id);
  auto summaries = store->account_summaries(req.tenant_id, scan_id);
  if (!summaries) {
    // Stored before the summaries were kept: each account's findings and waste as `summary` counts them.
    store::database::FindingFilter filter;
    filter.scan_id = scan_id;
    summaries.emplace();
    for (const auto& a : store->waste_by_account(req.tenant_id, filter))
      summaries->push_back({{"account_id", a.account_id},
                            {"finding_count", a.finding_count},
                            {"monthly_waste_usd", a.monthly_waste_usd}});
  }
  auto narrative = store->narrative(req.tenant_id, scan_id);
  auto closed = store->closed_by_organization(req.tenant_id);
  store->close();
  output::manifest::ScanEnvelopeFields fields{
      .tenant_id = req.tenant_id,
      .provider = json_string(*scan, "provider").value_or("aws"),
      .scan_profile = json_string(*scan, "scan_profile").value_or(""),
      .findings = std::move(findings),
  };
  if (const Json* regions = json_array(*scan, "regions"))
    for (const auto& r : *regions)
      if (r.is_string()) fields.regions.push_back(r.get<std::string>());
  if (auto at = json_string(*scan, "scanned_at")) fields.scanned_at = *at;
  if (auto hash = json_string(*scan, "manifest_hash")) fields.integrity_checksum = *hash;
  if (auto basis = json_string(*scan, "pricing_basis")) fields.pricing_basis = *basis;
  fields.discount_factor = json_number(*scan, "discount_factor");
  fields.rules_run = std::move(rules_run);
  fields.account_summaries = std::move(*summaries);
  fields.narrative = std::move(narrative);
  report::add_stored_failures(fields, failures);
  if (auto it = closed.find(scan_id); it != closed.end()) fields.closed_by_organization = std::move(it->second);
  return ScanEnvelope(std::move(fields));
}

}  // namespace

void check_model_address() {
  const char* base = std::getenv("ANTHROPIC_BASE_URL");
  if (!base || !*base) return;
  if (const std::string why = llm::base_url_problem(base); !why.empty())
    throw UsageError(screen_text(why), "Unset ANTHROPIC_BASE_URL to use the Anthropic API itself.");
}

void ReportArgs::add_to(CLI::App* cmd) {
  cmd->add_option("--format", format, "pdf or html")->type_name("FORMAT")->required();
  auto* id =
      cmd->add_option("--scan-id", scan_id,
                      "A stored scan, by its id or the unique start of it (default: the tenant's latest)")
          ->type_name("ID");
  cmd->add_option("--envelope", envelope,
                  "Report a scan envelope JSON file (drossmark scan --output) instead")
      ->type_name("FILE")
      ->excludes(id);
  cmd->add_option("--out", out, "Write the report to FILE (- for standard output)")
      ->type_name("FILE")
      ->required();
  cmd->add_flag("--ai-narrative", ai_narrative,
                "Have a language model write the narrative from anonymised totals (needs ANTHROPIC_API_KEY; "
                "falls back to the deterministic narrative)");
  cmd->add_option("--db", db,
                  "SQLite findings store (default: $XDG_DATA_HOME/drossmark/findings.db or "
                  "~/.local/share/drossmark/findings.db)")
      ->type_name("PATH");
  cmd->add_option("--tenant", tenant, "Tenant the scan belongs to")->type_name("ID")->capture_default_str();
}

ReportRequest ReportArgs::request() const {
  ReportRequest r;
  if (format != "pdf" && format != "html") throw UsageError("--format: '" + format + "' is not pdf or html");
  r.format = format;
  if (!scan_id.empty()) r.scan_id = scan_id;
  if (!envelope.empty()) r.envelope = envelope;
  if (out.empty()) throw UsageError("--out: the file name is empty");
  // A name that ends in the other format's extension is a slip: an HTML page in "r.pdf" opens in no PDF
  // reader. Refused before any work, saying both ways out; other names are the user's to choose.
  {
    std::string ext = std::filesystem::path(out).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    const bool html_name = ext == ".html" || ext == ".htm";
    if ((format == "html" && ext == ".pdf") || (format == "pdf" && html_name))
      throw UsageError("--out: " + screen_line(out) + " names " + (html_name ? "an HTML" : "a PDF") +
                           " file, but --format is " + format,
                       "Use --format " + std::string(html_name ? "html" : "pdf") +
                           ", or give --out a name ending in ." + format + ".");
  }
  r.out = out;
  r.ai_narrative = ai_narrative;
  if (ai_narrative) check_model_address();
  r.tenant_id = options::check_tenant_id(tenant);
  r.db_path = db.empty() ? options::default_db_path() : std::filesystem::path(db);
  return r;
}

namespace {
const std::string NOT_ASSESSED = "Maturity Level: Not assessed";
}  // namespace

output::narrative::ExecutiveNarrative report_narrative(const ScanEnvelope& envelope, bool ai,
                                                       std::ostream& err) {
  // The narrative the scan carries (written by the model when the scan asked for it) is the scan's
  // own: the model is asked again only when --ai-narrative says so.
  if (!ai && envelope.narrative) {
    try {
      auto narrative = output::narrative::ExecutiveNarrative::from_dict(*envelope.narrative);
      // A narrative stored before every failure reached it may claim a maturity level for a partial
      // scan: no level is claimed from what the scan could not read, whenever it was written.
      if (narrative.maturity_assessment.rfind(NOT_ASSESSED, 0) != 0)
        output::narrative::mark_partial_scan(narrative, output::coverage::scan_gaps(envelope).partial_sentence());
      return narrative;
    } catch (const std::exception& e) {
      err << "warning: the scan's stored narrative cannot be read (" << screen_line(e.what())
          << "); using the deterministic narrative.\n";
    }
  }
  return scan::envelope::narrate(envelope, ai, [&err](const std::string& line) { err << line << "\n"; });
}

scan::errors::ExitCode run_report(const ReportRequest& req, app::Context& context) {
  // "-" is standard output, as for other tools; a file of that name is written as ./-
  const bool to_stdout = req.out == "-";
  // As --output and --db are checked: by the folder's and the file's mode bits too, so that root (whom
  // access(2) lets write anywhere) is refused a folder made read-only as everyone else is.
  if (!to_stdout)
    scan::output_file::check_target(req.out, "--out", scan::output_file::WriteCheck::folder_and_file);
  const ScanEnvelope envelope =
      req.envelope ? load_envelope_file(*req.envelope, req.max_envelope_bytes) : load_stored_scan(req, context.err);
  const auto narrative = report_narrative(envelope, req.ai_narrative, context.err);
  const std::string bytes = req.format == "pdf"
                                ? output::exec_folio::generate_executive_pdf(envelope, narrative)
                                : output::exec_folio::generate_executive_html(envelope, narrative);
  if (to_stdout) {
    context.out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    context.out.flush();
    if (!context.out) throw CliError(ExitCode::ERROR, "Cannot write the report to standard output");
  } else {
    write_file(req.out, bytes);
  }
  if (const auto note = output::exec_folio::integrity_note(envelope))
    context.err << "warning: " << *note << " The report says so under Methodology.\n";
  if (const auto gaps = output::coverage::scan_gaps(envelope); gaps.partial())
    context.err << "warning: the scan is partial: " << screen_line(gaps.counts_text())
                << ". The report says so on its cover and lists what did not run under Detection Coverage.\n";
  context.err << "Report written to " << (to_stdout ? std::string("standard output") : req.out.string())
              << "\n";
  return ExitCode::OK;
}

}  // namespace drossmark::cli::report_command
