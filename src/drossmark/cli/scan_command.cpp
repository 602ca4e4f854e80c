#include "drossmark/cli/scan_command.hpp"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <ostream>

#include "drossmark/cli/interrupt.hpp"
#include "drossmark/cli/progress.hpp"
#include "drossmark/cli/report.hpp"
#include "drossmark/cli/theme.hpp"
#include "drossmark/output/coverage.hpp"
#include "drossmark/output/narrative.hpp"
#include "drossmark/scan/output_file.hpp"
#include "drossmark/scan/plan.hpp"
#include "drossmark/scan/road.hpp"
#include "drossmark/scan/stores.hpp"
#include "drossmark/util/numbers.hpp"
#include "drossmark/util/screen_text.hpp"
#include "term/term.hpp"

namespace drossmark::cli::scan_command {
namespace {
using scan::errors::CliError;
using scan::errors::ExitCode;

// The road as the terminal shows it: notes on the command's error stream, console lines and the
// progress line on standard error, Ctrl-C held off while the scan is stored.
class ConsoleObserver : public scan::Observer {
 public:
  explicit ConsoleObserver(app::Context& context) : ctx_(context) {}

  void note(const std::string& line) override { ctx_.err << line << "\n"; }
  void say(const std::string& markup) override { theme::console().print(markup); }

  // The banner, and the progress display that tells waits on AWS's rates, come before the first call.
  void calls_begin(bool organization) override {
    say(theme::branded_header(DROSSMARK_VERSION, organization ? "organization scan" : "account scan"));
    progress_ = make_progress(organization);
  }
  void scan_begins(const scan::ScanStart& start) override {
    if (!start.organization)
      say("[heading]Scanning account[/heading] " + term::escape(start.account_id) + ": " +
          counted_text(start.rules, "rule", "rules") + " in " +
          counted_text(start.regions, "region", "regions"));
  }
  void run_begins(bool organization) override {
    if (!progress_) progress_ = make_progress(organization);
  }
  void progress(const scan::ProgressEvent& event) override { progress_->on_event(event); }
  void run_ends() override { progress_->finish(); }

  void storing_begins() override { interrupt_guard_.begin_storing(); }
  bool interrupted() const override { return interrupt_guard_.interrupted(); }

 private:
  // The progress keeps talking while the scan waits (a timer), on a terminal or in a log.
  static std::unique_ptr<progress::ScanProgress> make_progress(bool organization) {
    return std::make_unique<progress::ScanProgress>(progress::Display{.terminal = ::isatty(::fileno(stderr)) == 1,
                                                                      .organization = organization,
                                                                      .ticker = progress::system_ticker(),
                                                                      .write = nullptr});
  }

  app::Context& ctx_;
  interrupt::ScanGuard interrupt_guard_;
  std::unique_ptr<progress::ScanProgress> progress_;
};

ExitCode run_dry_run(const ScanRequest& req, app::Context& ctx) {
  const auto note = [&ctx](const std::string& line) { ctx.err << line << "\n"; };
  const std::string text = json_text(scan::plan::make_plan(req, ctx.services, note), JsonStyle::Indent2);
  if (!req.output || req.output_to_stdout()) {
    ctx.out << text << "\n";
    return ExitCode::OK;
  }
  scan::output_file::check_target(*req.output, "--output", scan::output_file::WriteCheck::folder_and_file);
  scan::output_file::write_file(*req.output, text + "\n");
  ctx.err << "Plan written to " << req.output->string() << "\n";
  return ExitCode::OK;
}

// A word a POSIX shell reads back unchanged: as it stands when it holds only safe characters, else in
// single quotes.
std::string shell_word(const std::string& word) {
  if (!word.empty() &&
      word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./:@%+=,-") ==
          std::string::npos)
    return word;
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The narrative's headline and recommendations, printed after the summary (markup); for a partial
// scan, what it left out under the headline.
std::string narrative_digest(const output::narrative::ExecutiveNarrative& narrative,
                             const output::manifest::ScanEnvelope& envelope) {
  // A model wrote these: it may have put escape sequences or bidi marks in them.
  std::string out = "\n";
  if (narrative.written_by_model)
    out += "[warning]" + term::escape(output::narrative::MODEL_WRITTEN_LABEL) + "[/warning]\n";
  out += "[heading]" + term::escape(screen_line(narrative.headline)) + "[/heading]\n";
  if (const std::string partial = output::coverage::scan_gaps(envelope).partial_sentence(); !partial.empty())
    out += "[warning]" + term::escape(screen_line(partial)) + "[/warning]\n";
  for (std::size_t i = 0; i < narrative.recommendations.size(); ++i)
    out +=
        "  " + std::to_string(i + 1) + ". " + term::escape(screen_line(narrative.recommendations[i])) + "\n";
  return out;
}

report::ScanSummary summary_of(const ScanRequest& req, const scan::ScanResult& result,
                               const app::Context& ctx) {
  const auto& envelope = *result.envelope;
  return {
      .findings = &envelope.findings,
      .total_monthly_waste_usd = envelope.total_monthly_waste_usd,
      .total_annual_waste_usd = envelope.total_annual_waste_usd,
      .adjusted_total_monthly_waste_usd = envelope.adjusted_total_monthly_waste_usd,
      .adjusted_total_annual_waste_usd = envelope.adjusted_total_annual_waste_usd,
      .discount_factor = envelope.discount_factor,
      .accounts = result.accounts,
      .regions = result.regions,
      .failures = &envelope,
      .skipped = result.skipped,
      .tenant_id = req.tenant_id,
      .scan_id = result.scan_id,
      .db_path = result.db_path,
      .output_path = result.output_path,
      .s3_key = result.s3_key,
      .program = shell_word(ctx.program),
      .store_options = (req.db_path_is_default ? "" : " --db " + shell_word(req.db_path.string())) +
                       (req.tenant_id == "default" ? "" : " --tenant " + shell_word(req.tenant_id)),
      .warnings = result.warnings,
  };
}

// The summary goes to standard output, unless the envelope goes there (--output -): then standard
// output holds the envelope's JSON alone, and the summary is written to standard error.
void print_summary(const std::string& markup, const ScanRequest& req, app::Context& ctx) {
  if (req.output_to_stdout())
    ctx.err << term::render(markup, theme::DROSSMARK_THEME, term::color_enabled(stderr));
  else
    ctx.out << term::render(markup, theme::DROSSMARK_THEME, ctx.out_is_terminal);
}

ExitCode run_real_scan(const ScanRequest& req, app::Context& ctx) {
  ConsoleObserver observer(ctx);
  scan::ScanResult result = scan::run_scan(req, ctx.services, observer);
  if (req.output_to_stdout() && !result.store_error && !result.interrupted) {
    try {
      scan::stores::write_envelope(*result.envelope, ctx.out);
      result.output_path = "standard output";
    } catch (const std::exception& e) {
      result.output_errors.push_back(e.what());
    }
  }
  const report::ScanSummary summary = summary_of(req, result, ctx);
  if (result.store_error) {
    print_summary(report::scan_summary(summary), req, ctx);
    throw CliError(ExitCode::ERROR,
                   "Storing the scan in " + req.db_path.string() + " failed: " + *result.store_error,
                   "The scan's envelope was written to " + result.rescued_to->string() + ".");
  }
  // An interrupt that came while storing ends the command once the scan is stored whole.
  auto stop_if_interrupted = [&]() {
    if (!observer.interrupted()) return false;
    ctx.err << "interrupted; the scan was stored whole as " << result.scan_id.value_or("?") << "\n";
    return true;
  };
  if (result.interrupted && stop_if_interrupted()) return ExitCode::INTERRUPTED;

  print_summary(report::scan_summary(summary) + narrative_digest(result.narrative, *result.envelope), req, ctx);
  for (const auto& e : result.output_errors) ctx.err << "drossmark: error: " << screen_line(e) << "\n";

  if (stop_if_interrupted()) return ExitCode::INTERRUPTED;
  if (!result.output_errors.empty()) return ExitCode::ERROR;
  if (result.partial()) return ExitCode::PARTIAL;
  return ExitCode::OK;
}
}  // namespace

ExitCode run_scan(const ScanRequest& request, app::Context& context) {
  if (request.dry_run) return run_dry_run(request, context);
  return run_real_scan(request, context);
}

}  // namespace drossmark::cli::scan_command
