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

// "5", "3.5": a rate as people read it.
std::string rate_text(double rate) {
  const long tenths = std::lround(rate * 10);
  return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "");
}

// The time column: the reads the scan knows are left at AWS's rates, else the time elapsed.
term::Text time_left_column(double elapsed) {
  const auto left = ::aws::pacing::reads_left();
  if (left.reads <= 0) return time_column({.elapsed = elapsed});
  // Known reads: the estimate is shown from the first of them, whatever share of the runs is done.
  return time_column({.time_remaining = left.seconds, .elapsed = elapsed, .total = 1.0, .completed = 1.0});
}

std::string styled(const term::Text& t) {
  if (t.text.empty()) return "";
  return t.style ? "[" + *t.style + "]" + term::escape(t.text) + "[/" + *t.style + "]" : term::escape(t.text);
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

ScanProgress::ScanProgress(bool terminal, bool organization) : terminal_(terminal), organization_(organization) {
  ::aws::pacing::set_wait_listener([this](const ::aws::pacing::Wait& wait) { on_wait(wait); });
}

ScanProgress::~ScanProgress() {
  // Returns once no wait is being told to this object any more.
  ::aws::pacing::set_wait_listener(nullptr);
  finish();
}

double ScanProgress::elapsed() const {
  return static_cast<double>(default_clock().now().unix_micros() - start_.unix_micros()) / 1e6;
}

void ScanProgress::on_wait(const ::aws::pacing::Wait& wait) {
  const std::string subject = ::aws::pacing::wait_subject(wait);
  std::lock_guard lock(mu_);
  if (terminal_) {
    // A short turn (a twentieth of a second at EC2's rate) is not worth a flicker of the line; a
    // throttled answer is.
    if (wait.seconds < 0.5 && !wait.throttled) return;
    const Timestamp until = default_clock().now().plus_seconds(wait.seconds);
    if (waiting_until_ && until <= *waiting_until_ && !waiting_on_.empty()) return;
    waiting_on_ = subject;
    waiting_until_ = until;
    draw(last_rule_, last_region_, last_account_);
    return;
  }
  if ((wait.seconds < 1 && !wait.throttled) || !told_waits_.insert(subject).second) return;
  const std::string rate = rate_text(wait.rate) + (wait.rate == 1 ? " request" : " requests") + " a second";
  theme::console().print("[muted]Waiting[/muted] on AWS's rate for " + text(subject) + " (" +
                         (!wait.throttled ? rate : wait.rate > 0 ? "throttled: asked again at " + rate
                                                                 : std::string("throttled: asked again")) +
                         ")");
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
        // The time left, when reads the scan knows of remain (the other regions' may be at AWS's rate).
        const term::Text left =
            ::aws::pacing::reads_left().reads > 0 ? time_left_column(elapsed()) : term::Text{};
        theme::console().print("[muted]Finished[/muted] " + text(e.region) + ": " +
                               counted(regions_done_, regions_total_, "region", "regions") + ", " +
                               counted(runs_done_, runs_total_, "rule run", "rule runs") +
                               failed_text(failed_[{e.account_id, e.region}], e.region) +
                               (left.text.empty() ? "" : "; " + styled(left)));
      }
      return;
    }
    case Kind::account_finished:
      ++accounts_done_;
      return;
  }
}

std::string ScanProgress::line() {
  std::lock_guard lock(mu_);
  return line_locked();
}

std::string ScanProgress::line_locked() {
  std::string markup;
  if (!last_rule_.empty()) {
    markup = "[muted]Scanning[/muted] " + text(last_rule_) + " [muted]in[/muted] " + text(last_region_);
    if (organization_) markup += " [muted]of[/muted] " + text(last_account_);
    markup += "  " + std::to_string(runs_done_) + "/" + std::to_string(runs_total_) + " [muted]runs[/muted]";
    if (organization_)
      markup += "  " + std::to_string(accounts_done_) + "/" + std::to_string(accounts_total_) +
                " [muted]accounts[/muted]";
  }
  if (!waiting_on_.empty() && waiting_until_ && default_clock().now() < *waiting_until_)
    markup += (markup.empty() ? "[muted]Waiting on AWS's rate for[/muted] " : "  [muted]waiting on AWS's rate for[/muted] ") +
              text(waiting_on_);
  if (const std::string column = styled(time_left_column(elapsed())); !column.empty())
    markup += (markup.empty() ? "" : "  ") + column;
  return markup;
}

void ScanProgress::draw(const std::string& rule_id, const std::string& region, const std::string& account_id) {
  last_rule_ = rule_id;
  last_region_ = region;
  last_account_ = account_id;
  const std::string line = term::render(line_locked(), theme::DROSSMARK_THEME, term::color_enabled(stderr));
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
