#include "drossmark/cli/progress.hpp"

#include <cmath>
#include <cstdio>

#include "drossmark/cli/interrupt.hpp"
#include "drossmark/cli/theme.hpp"
#include "drossmark/util/screen_text.hpp"
#include "term/term.hpp"

namespace drossmark::cli::progress {
namespace {
std::string counted(std::size_t done, std::size_t total, const char* one, const char* many) {
  return std::to_string(done) + "/" + std::to_string(total) + " " + (total == 1 ? one : many);
}

std::string text(const std::string& s) {
  return term::escape(screen_line(s));
}

// "; 3 rule runs failed in eu-west-1" (warning style), "" when none failed.
std::string failed_text(std::size_t failed, const std::string& region) {
  if (failed == 0) return "";
  return "; [warning]" + std::to_string(failed) + (failed == 1 ? " rule run" : " rule runs") + " failed in " +
         text(region) + "[/warning]";
}
}  // namespace

term::Text time_column(const term::ProgressTask& task) {
  const bool estimated = task.total && task.time_remaining && task.completed >= 0.2 * *task.total;
  if (!estimated || *task.time_remaining >= 60.0) return theme::SafeTimeRemainingColumn().render(task);
  long long seconds = static_cast<long long>(std::ceil(*task.time_remaining / 5.0)) * 5;
  if (seconds < 5) seconds = 5;
  return term::Text{"~" + std::to_string(seconds) + "s remaining", "muted"};
}

ScanProgress::ScanProgress(bool terminal, bool organization) : terminal_(terminal), organization_(organization) {}

ScanProgress::~ScanProgress() {
  finish();
}

void ScanProgress::on_event(const ProgressEvent& e) {
  using Kind = ProgressEvent::Kind;
  std::lock_guard lock(mu_);
  switch (e.kind) {
    case Kind::accounts:
      accounts_total_ = e.count;
      return;
    case Kind::planned:
      runs_total_ += e.count;
      for (const auto& [region, runs] : e.region_runs) {
        auto& slot = regions_[{e.account_id, region}];
        if (slot.first == 0) ++regions_total_;
        slot.first += runs;
      }
      return;
    case Kind::run_started:
      if (terminal_) draw(e.rule_id, e.region, e.account_id);
      return;
    case Kind::run_finished: {
      ++runs_done_;
      auto& slot = regions_[{e.account_id, e.region}];
      ++slot.second;
      if (e.failed) ++failed_[{e.account_id, e.region}];
      const bool region_done = slot.second == slot.first;
      if (region_done) ++regions_done_;
      if (terminal_) {
        draw(e.rule_id, e.region, e.account_id);
      } else if (region_done && !organization_) {
        theme::console().print("[muted]Finished[/muted] " + text(e.region) + ": " +
                               counted(regions_done_, regions_total_, "region", "regions") + ", " +
                               counted(runs_done_, runs_total_, "rule run", "rule runs") +
                               failed_text(failed_[{e.account_id, e.region}], e.region));
      }
      return;
    }
    case Kind::account_finished:
      ++accounts_done_;
      return;
  }
}

void ScanProgress::draw(const std::string& rule_id, const std::string& region, const std::string& account_id) {
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  term::ProgressTask task{.elapsed = elapsed, .completed = static_cast<double>(runs_done_)};
  // In an organization scan the total grows as each account's runs become known.
  if (runs_total_ > 0) {
    task.total = static_cast<double>(runs_total_);
    if (runs_done_ > 0 && (!organization_ || accounts_done_ > 0))
      task.time_remaining = elapsed / static_cast<double>(runs_done_) * static_cast<double>(runs_total_ - runs_done_);
  }
  std::string markup = "[muted]Scanning[/muted] " + text(rule_id) + " [muted]in[/muted] " + text(region);
  if (organization_) markup += " [muted]of[/muted] " + text(account_id);
  markup += "  " + std::to_string(runs_done_) + "/" + std::to_string(runs_total_) + " [muted]runs[/muted]";
  if (organization_)
    markup += "  " + std::to_string(accounts_done_) + "/" + std::to_string(accounts_total_) +
              " [muted]accounts[/muted]";
  const term::Text column = time_column(task);
  if (!column.text.empty())
    markup += "  " + (column.style ? "[" + *column.style + "]" + term::escape(column.text) + "[/" + *column.style + "]"
                                   : term::escape(column.text));
  const std::string line = term::render(markup, theme::DROSSMARK_THEME, term::color_enabled(stderr));
  // "\r" last: a console line printed meanwhile starts at the left edge, over this one.
  interrupt::set_progress_shown(true);
  std::fprintf(stderr, "\r\x1b[2K%s\r", line.c_str());
  std::fflush(stderr);
  shown_ = true;
}

void ScanProgress::finish() {
  std::lock_guard lock(mu_);
  if (!shown_) return;
  std::fprintf(stderr, "\r\x1b[2K");
  std::fflush(stderr);
  shown_ = false;
  interrupt::set_progress_shown(false);
}

}  // namespace drossmark::cli::progress
