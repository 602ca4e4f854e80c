#pragma once
// `drossmark report`: the executive report of a stored scan (or of a scan envelope file) as a PDF or
// an HTML file.
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

#include "drossmark/cli/app.hpp"
#include "drossmark/scan/errors.hpp"
#include "drossmark/output/manifest.hpp"
#include "drossmark/output/narrative.hpp"

namespace CLI {
class App;
}

namespace drossmark::cli::report_command {

struct ReportRequest {
  std::string format = "pdf";                     // "pdf" or "html"
  std::optional<std::string> scan_id;             // a stored scan; none and no envelope: the latest
  std::optional<std::filesystem::path> envelope;  // a scan envelope JSON file instead of the store
  std::filesystem::path out;
  bool ai_narrative = false;
  std::filesystem::path db_path;
  std::string tenant_id = "default";
  // Larger envelope files are refused before they are parsed (tests set a small one).
  std::size_t max_envelope_bytes = output::manifest::MAX_ENVELOPE_BYTES;
};

// The command's options; request() checks them (scan::errors::UsageError).
struct ReportArgs {
  std::string format;
  std::string scan_id, envelope, out, db, tenant = "default";
  bool ai_narrative = false;
  void add_to(CLI::App* cmd);
  ReportRequest request() const;
};

scan::errors::ExitCode run_report(const ReportRequest& request, app::Context& context);

// For --ai-narrative, before any work: a set ANTHROPIC_BASE_URL must be https:// (http:// only to a
// loopback host), else UsageError naming the rule. The key must never travel in clear text.
void check_model_address();

// The narrative of a report: the one the scan carries (its envelope, or the store's copy of it) unless
// `ai` asks the model again; else as scan::envelope::narrate. A stored narrative that cannot be read gives way to the
// deterministic one with a warning.
output::narrative::ExecutiveNarrative report_narrative(const output::manifest::ScanEnvelope& envelope,
                                                       bool ai, std::ostream& err);

}  // namespace drossmark::cli::report_command
