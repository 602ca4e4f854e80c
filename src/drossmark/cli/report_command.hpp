#pragma once
// `drossmark report`: the executive report of a stored scan (or of a scan envelope file) as a PDF or
// an HTML file; and the narrative choice shared with `drossmark scan --ai-narrative`.
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

#include "drossmark/cli/app.hpp"
#include "drossmark/cli/errors.hpp"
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

// The command's options; request() checks them (errors::UsageError).
struct ReportArgs {
  std::string format;
  std::string scan_id, envelope, out, db, tenant = "default";
  bool ai_narrative = false;
  void add_to(CLI::App* cmd);
  ReportRequest request() const;
};

errors::ExitCode run_report(const ReportRequest& request, app::Context& context);

// The narrative of a scan: with `ai`, the language-model narrative (key from ANTHROPIC_API_KEY),
// falling back to the deterministic one with a warning on `err` that names the reason; without, the
// deterministic one.
output::narrative::ExecutiveNarrative narrate(const output::manifest::ScanEnvelope& envelope, bool ai,
                                              std::ostream& err);

}  // namespace drossmark::cli::report_command
