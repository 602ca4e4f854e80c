#include "drossmark/cli/progress.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>

#include "drossmark/cli/interrupt.hpp"
#include "drossmark/cli/theme.hpp"
#include "drossmark/util/numbers.hpp"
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

// "1,234": a count as people read it.
std::string count_text(long long n) {
  const std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out = n < 0 ? "-" : "";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// "5", "3.5": a rate (or a short wait in seconds) as people read it.
std::string rate_text(double rate) {
  const long tenths = std::lround(rate * 10);
  return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "");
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

double seconds_between(const Timestamp& later, const Timestamp& earlier) {
  return std::max(0.0, static_cast<double>(later.unix_micros() - earlier.unix_micros()) / 1e6);
}

// "logs:DescribeSubscriptionFilters in us-east-1".
std::string operation_text(const std::string& service, const std::string& operation,
                           const std::string& region) {
  return text(service + ":" + operation) + (region.empty() ? "" : " [muted]in[/muted] " + text(region));
}

// Names, the first `most` of them, then "and N more".
std::string listed(const std::vector<std::string>& items, std::size_t most) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < most; ++i) out += (i ? ", " : "") + items[i];
  if (items.size() > most) out += " and " + std::to_string(items.size() - most) + " more";
  return out;
}

class SystemTicker : public Ticker {
 public:
  bool wait(double seconds) override {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, seconds)), [this] { return stopped_; });
    return !stopped_;
  }
  void stop() override {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};
}  // namespace

std::shared_ptr<Ticker> system_ticker() {
  return std::make_shared<SystemTicker>();
}

std::string duration_text(double seconds) {
  const long long whole = static_cast<long long>(std::max(0.0, seconds));
  if (whole < 60) return std::to_string(whole) + "s";
  if (whole < 3600) return std::to_string(whole / 60) + "m " + std::to_string(whole % 60) + "s";
  return std::to_string(whole / 3600) + "h " + std::to_string(whole % 3600 / 60) + "m";
}

term::Text time_column(const term::ProgressTask& task) {
  const bool estimated = task.total && task.time_remaining && task.completed >= 0.2 * *task.total;
  if (!estimated || *task.time_remaining >= 60.0) return theme::SafeTimeRemainingColumn().render(task);
  long long seconds = static_cast<long long>(std::ceil(*task.time_remaining / 5.0)) * 5;
  if (seconds < 5) seconds = 5;
  return term::Text{"~" + std::to_string(seconds) + "s remaining", "muted"};
}

ScanProgress::ScanProgress(Display display)
    : terminal_(display.terminal),
      organization_(display.organization),
      write_(std::move(display.write)),
      ticker_(std::move(display.ticker)) {
  ::aws::pacing::set_wait_listener([this](const ::aws::pacing::Wait& wait) { on_wait(wait); });
  if (ticker_) timer_ = std::thread([this] { timer(); });
}

ScanProgress::~ScanProgress() {
  // Returns once no wait is being told to this object any more.
  ::aws::pacing::set_wait_listener(nullptr);
  finish();
  if (timer_.joinable()) timer_.join();
}

void ScanProgress::timer() {
  double next = REDRAW_SECONDS;
  while (ticker_->wait(next)) {
    tick();
    // Elsewhere the next line is due LOG_LINE_SECONDS after the last one: woken for it on time (and
    // every REDRAW_SECONDS meanwhile, which keeps the pace measured).
    std::lock_guard lock(mu_);
    next = REDRAW_SECONDS;
    if (!terminal_) {
      const double due = LOG_LINE_SECONDS - seconds_between(default_clock().now(), last_line_);
      next = std::clamp(due, 0.05, REDRAW_SECONDS);
    }
  }
}

double ScanProgress::elapsed(const Timestamp& now) const {
  return seconds_between(now, start_);
}

void ScanProgress::print_locked(const std::string& markup) {
  theme::console().print(markup);
  last_line_ = default_clock().now();
}

void ScanProgress::on_wait(const ::aws::pacing::Wait& wait) {
  const std::string subject = ::aws::pacing::wait_subject(wait);
  std::lock_guard lock(mu_);
  if (finished_) return;
  if (terminal_) {
    // A short turn (a twentieth of a second at EC2's rate) is not worth a flicker of the line; a
    // throttled answer is.
    if (wait.seconds < 0.5 && !wait.throttled) return;
    const Timestamp until = default_clock().now().plus_seconds(wait.seconds);
    if (waiting_until_ && until <= *waiting_until_ && !waiting_on_.empty()) return;
    waiting_on_ = subject;
    waiting_until_ = until;
    redraw_locked();
    return;
  }
  // A throttled answer is told once per region, as it first happens (the client counts the others for
  // the scan's closing summary); a long wait at a rate once per request.
  const std::string told = wait.throttled ? "throttled in " + wait.region : subject;
  if ((wait.seconds < 1 && !wait.throttled) || !told_waits_.insert(told).second) return;
  const std::string rate = rate_text(wait.rate) + (wait.rate == 1 ? " request" : " requests") + " a second";
  // A throttled request is asked again once its wait is over: that wait is the pace it keeps (the
  // bucket's lowered rate is what the others of its kind are held to).
  print_locked("[muted]Waiting[/muted] on AWS's rate for " + text(subject) + " (" +
               (!wait.throttled ? rate : "throttled: asked again in " + rate_text(wait.seconds) + " s") + ")");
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
        scanned_.insert(region);
      }
      return;
    case Kind::run_started:
      running_[{e.account_id, e.rule_id, e.region}] = default_clock().now();
      if (terminal_ && !finished_) redraw_locked();
      return;
    case Kind::run_finished: {
      running_.erase({e.account_id, e.rule_id, e.region});
      ++runs_done_;
      auto& slot = regions_[{e.account_id, e.region}];
      ++slot.second;
      if (e.failed) ++failed_[{e.account_id, e.region}];
      const bool region_done = slot.second == slot.first;
      if (region_done) ++regions_done_;
      if (finished_) return;
      if (terminal_) {
        redraw_locked();
      } else if (region_done && !organization_) {
        // The time left, when reads the scan knows of remain (the other regions' may be at AWS's rate).
        const Now now = now_locked();
        const std::string left = now.reads.reads > 0 ? time_text_locked(now) : "";
        print_locked("[muted]Finished[/muted] " + text(e.region) + ": " +
                     counted(regions_done_, regions_total_, "region", "regions") + ", " +
                     counted(runs_done_, runs_total_, "rule run", "rule runs") +
                     failed_text(failed_[{e.account_id, e.region}], e.region) +
                     (left.empty() ? "" : "; " + left));
      }
      return;
    }
    case Kind::account_finished:
      ++accounts_done_;
      return;
  }
}

ScanProgress::Now ScanProgress::now_locked() {
  Now now{.at = default_clock().now(),
          .reads = ::aws::pacing::reads_left(),
          .operations = ::aws::pacing::reads_left_by_operation(),
          .underway = ::aws::pacing::underway(),
          .other_regions = {}};
  for (const auto& r : now.underway.far)
    if (!scanned_.count(r.region)) now.other_regions.push_back(r);
  return now;
}

// The estimate, and the sample it keeps for the next ones.
std::optional<double> ScanProgress::estimate_locked(const Now& now) {
  // The oldest sample inside the window is what the pace is measured against (an older one when no
  // other is left: nothing moved since).
  while (samples_.size() >= 2 && seconds_between(now.at, samples_.front().at) > PACE_WINDOW_SECONDS)
    samples_.pop_front();
  const Sample* base = samples_.empty() ? nullptr : &samples_.front();
  const double span = base ? seconds_between(now.at, base->at) : 0.0;
  const bool watched = base && span >= PACE_KNOWN_SECONDS;

  std::optional<double> estimate;
  bool stalled = false;
  if (now.reads.reads > 0) {
    // At the published rates: the least the reads take.
    double seconds = now.reads.seconds;
    if (watched) {
      // Every read left at the pace the reads went in the window, all of them together: reads of many
      // operations and regions go side by side, and one operation's pace (a stream just begun, or
      // waiting for a thread) says little of what is left of the whole. Operations announced since the
      // sample are work left, without a pace of their own yet.
      long long moved = 0, left = 0;
      bool paced = false;
      for (const auto& op : now.operations) {
        left += op.reads;
        const auto it = base->reads.find({op.service, op.operation, op.region});
        if (it == base->reads.end() || it->second.first <= 0) continue;
        paced = true;
        moved += std::max(0LL, op.done - it->second.second);
      }
      if (paced && moved <= 0) stalled = true;  // none done in the whole window
      if (moved > 0) seconds = std::max(seconds, static_cast<double>(left) * span / static_cast<double>(moved));
    }
    estimate = seconds;
  }
  // The runs left at the pace runs finish, once a tenth of them are done.
  if (watched && runs_total_ > runs_done_ && runs_done_ > 0 &&
      static_cast<double>(runs_done_) >= 0.1 * static_cast<double>(runs_total_) &&
      runs_done_ > base->runs_done) {
    const double runs_seconds = static_cast<double>(runs_total_ - runs_done_) * span /
                                static_cast<double>(runs_done_ - base->runs_done);
    estimate = std::max(estimate.value_or(0.0), runs_seconds);
  }

  if (samples_.empty() || seconds_between(now.at, samples_.back().at) >= 1.0) {
    Sample sample{.at = now.at, .runs_done = runs_done_, .reads = {}};
    for (const auto& op : now.operations)
      sample.reads[{op.service, op.operation, op.region}] = {op.reads, op.done};
    samples_.push_back(std::move(sample));
  }
  if (stalled) return std::nullopt;
  return estimate;
}

// The time column as markup: the estimate, else the time elapsed.
std::string ScanProgress::time_text_locked(const Now& now) {
  const double spent = elapsed(now.at);
  const auto estimate = estimate_locked(now);
  if (!estimate) return styled(time_column({.elapsed = spent}));
  return styled(time_column({.time_remaining = *estimate, .elapsed = spent, .total = 1.0, .completed = 1.0}));
}

std::string ScanProgress::line() {
  std::lock_guard lock(mu_);
  return line_locked(now_locked());
}

std::string ScanProgress::status_line() {
  std::lock_guard lock(mu_);
  return status_locked(now_locked());
}

std::string ScanProgress::line_locked(const Now& now) {
  std::vector<std::string> parts;
  // Each part's first word is capitalized when it leads the line.
  auto add = [&](const std::string& lead, const std::string& rest) {
    std::string word = lead;
    if (parts.empty() && !word.empty())
      word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    parts.push_back((word.empty() ? "" : "[muted]" + word + "[/muted]" + (rest.empty() ? "" : " ")) + rest);
  };
  // The run waited on longest: what holds the scan now.
  if (!running_.empty()) {
    const auto oldest = std::min_element(running_.begin(), running_.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; });
    const auto& [account, rule, region] = oldest->first;
    std::string run = text(rule) + " [muted]in[/muted] " + text(region);
    if (organization_) run += " [muted]of[/muted] " + text(account);
    add("scanning", run);
  }
  if (runs_total_ > 0) {
    parts.push_back(std::to_string(runs_done_) + "/" + std::to_string(runs_total_) + " [muted]runs[/muted]");
    if (organization_)
      parts.back() += "  " + std::to_string(accounts_done_) + "/" + std::to_string(accounts_total_) +
                      " [muted]accounts[/muted]";
  }
  // What the scan waits on: a rate, else the reads it has most of ahead, else the call underway longest.
  if (!waiting_on_.empty() && waiting_until_ && now.at < *waiting_until_) {
    add("waiting on AWS's rate for", text(waiting_on_));
  } else if (!now.operations.empty()) {
    const auto& op = now.operations.front();
    add("reading",
        operation_text(op.service, op.operation, op.region) + " (" + count_text(op.reads) + " left)");
  } else if (!now.underway.calls.empty()) {
    const auto& call = now.underway.calls.front();
    std::string what = operation_text(call.service, call.operation, call.region);
    if (const double age = seconds_between(now.at, call.since); age >= 5)
      what += " (" + duration_text(age) + ")";
    add("reading", what);
  }
  if (!now.other_regions.empty()) {
    std::vector<std::string> names;
    for (const auto& r : now.other_regions) names.push_back(text(r.region));
    const double longest = seconds_between(now.at, now.other_regions.front().since);
    add("other regions " + duration_text(longest) + ":", listed(names, 2));
  }
  if (const std::string column = time_text_locked(now); !column.empty()) parts.push_back(column);
  std::string markup;
  for (const auto& p : parts) markup += (markup.empty() ? "" : "  ") + p;
  return markup;
}

std::string ScanProgress::status_locked(const Now& now) {
  std::string markup = "[muted]Scanning[/muted] (" + duration_text(elapsed(now.at)) + ")";
  std::vector<std::string> parts;
  if (runs_total_ > 0) {
    parts.push_back(counted(runs_done_, runs_total_, "rule run", "rule runs") + " done");
    if (organization_) parts.back() += ", " + counted(accounts_done_, accounts_total_, "account", "accounts");
  }
  // What is being read: the reads known to be ahead (how many, where), then the other calls underway.
  std::vector<std::string> reading;
  std::set<std::tuple<std::string, std::string, std::string>> named;
  for (const auto& op : now.operations) {
    reading.push_back(operation_text(op.service, op.operation, op.region) + " (" + count_text(op.reads) +
                      (op.reads == 1 ? " read" : " reads") + " left)");
    named.insert({op.service, op.operation, op.region});
  }
  for (const auto& call : now.underway.calls) {
    if (!named.insert({call.service, call.operation, call.region}).second) continue;
    std::string what = operation_text(call.service, call.operation, call.region);
    if (const double age = seconds_between(now.at, call.since); age >= 5)
      what += " (for " + duration_text(age) + ")";
    reading.push_back(what);
  }
  if (!reading.empty()) parts.push_back("reading " + listed(reading, 3));
  if (now.reads.reads > 0 && now.operations.size() > 1) {
    std::set<std::string> regions;
    for (const auto& op : now.operations) regions.insert(op.region.empty() ? "account-wide" : op.region);
    parts.push_back(count_text(now.reads.reads) + " known reads left in " +
                    counted_text(regions.size(), "region", "regions"));
  }
  if (!now.other_regions.empty()) {
    std::vector<std::string> names;
    for (const auto& r : now.other_regions)
      names.push_back(text(r.region) + " for " + duration_text(seconds_between(now.at, r.since)));
    parts.push_back("other regions read for what they can name of the scanned ones: " + listed(names, 3));
  }
  const std::string column = time_text_locked(now);
  for (const auto& p : parts) markup += (&p == &parts.front() ? ": " : "; ") + p;
  // The time elapsed leads the line already: only an estimate is added.
  if (column.find("remaining") != std::string::npos) markup += "; " + column;
  return markup;
}

void ScanProgress::tick() {
  std::lock_guard lock(mu_);
  if (finished_) return;
  if (terminal_) {
    redraw_locked();
    return;
  }
  const Now now = now_locked();
  // Other regions' reads are told as they begin (a scan of one region may wait on them for minutes).
  if (!now.other_regions.empty() && !told_other_regions_) {
    std::vector<std::string> names;
    for (const auto& r : now.other_regions) names.push_back(text(r.region));
    print_locked(
        "[muted]Reading[/muted] other regions too, for what their services can name of the scanned "
        "regions' resources: " +
        listed(names, 5));
  }
  told_other_regions_ = !now.other_regions.empty();
  if (seconds_between(now.at, last_line_) >= LOG_LINE_SECONDS) {
    print_locked(status_locked(now));
  } else {
    (void)estimate_locked(now);  // keeps measuring the pace
  }
}

void ScanProgress::redraw_locked() {
  const std::string markup = line_locked(now_locked());
  const std::string line = term::render(markup, theme::DROSSMARK_THEME, term::color_enabled(stderr));
  // "\r" last: a console line printed meanwhile starts at the left edge, over this one.
  const std::string drawn = "\r\x1b[2K" + line + "\r";
  interrupt::set_progress_shown(true);
  if (write_) {
    write_(drawn);
  } else {
    std::fputs(drawn.c_str(), stderr);
    std::fflush(stderr);
  }
  shown_ = true;
}

void ScanProgress::finish() {
  {
    std::lock_guard lock(mu_);
    finished_ = true;
    if (shown_) {
      if (write_) {
        write_("\r\x1b[2K");
      } else {
        std::fputs("\r\x1b[2K", stderr);
        std::fflush(stderr);
      }
      shown_ = false;
      interrupt::set_progress_shown(false);
    }
  }
  if (ticker_) ticker_->stop();
}

}  // namespace drossmark::cli::progress
