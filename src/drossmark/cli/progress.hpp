#pragma once
// The progress of a scan on standard error, drawn from the runners' events.
//
// On a terminal: one line redrawn in place (the rule run last begun, the finished runs of the total,
// in an organization scan the finished accounts, the time left). Elsewhere (cron, CI logs, a pipe):
// plain lines, never a carriage return: one per finished region of a single-account scan, failed runs
// and all (with how many of them failed); an
// organization scan's per-account lines are the organization scanner's own.
//
// A scan that waits on AWS's rate for a request says so, before the wait: on a terminal the line names
// what it waits on while it waits (also before the first rule run: the scan's identity can be
// throttled); elsewhere one line the first time each request waits a second or more, or is throttled.
//
// The time left is that of the reads the scan knows it will make (aws::pacing::ExpectedReads: a
// listing's items, each to be read) at AWS's published rates, never a count of rule runs: a scan whose
// runs are nearly all done may still have thousands of reads at 5 a second ahead of it. Until a listing
// announces its reads, and once none are left, the time elapsed is shown instead of a guess.
// Times come from drossmark::default_clock().
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <set>
#include <utility>

#include "aws/pacing.hpp"
#include "drossmark/providers/aws/scanner.hpp"
#include "drossmark/util/time.hpp"
#include "term/term.hpp"

namespace drossmark::cli::progress {

using providers::aws::scanner::ProgressEvent;

// The time column of the redrawn line. Past a minute left it is the theme's cautious column (30-second
// steps, never below 30 seconds); under a minute it counts down in 5-second steps, so that a short scan's
// estimate follows its runs instead of standing at "~30s remaining" from a fifth of the way to the end.
// Before a fifth of the runs, or without an estimate, the elapsed time as the theme shows it.
term::Text time_column(const term::ProgressTask& task);

class ScanProgress {
 public:
  // terminal: whether standard error is a terminal (a redrawn line) or not (one line per region).
  ScanProgress(bool terminal, bool organization);
  ~ScanProgress();
  ScanProgress(const ScanProgress&) = delete;
  ScanProgress& operator=(const ScanProgress&) = delete;

  // Safe from several threads at once.
  void on_event(const ProgressEvent& event);
  // A request waits on AWS's rate (the pacer's listener; the constructor installs it). Safe from several
  // threads at once.
  void on_wait(const ::aws::pacing::Wait& wait);
  // Clears the redrawn line (terminal); nothing otherwise.
  void finish();

  // The redrawn line as it would be drawn now (markup).
  std::string line();

 private:
  void draw(const std::string& rule_id, const std::string& region, const std::string& account_id);
  std::string line_locked();
  double elapsed() const;

  const bool terminal_;
  const bool organization_;
  std::mutex mu_;
  std::size_t runs_total_ = 0, runs_done_ = 0;
  std::size_t regions_total_ = 0, regions_done_ = 0;
  std::size_t accounts_total_ = 0, accounts_done_ = 0;
  // (account, region) -> (planned runs, finished runs)
  std::map<std::pair<std::string, std::string>, std::pair<std::size_t, std::size_t>> regions_;
  // (account, region) -> failed runs
  std::map<std::pair<std::string, std::string>, std::size_t> failed_;
  bool shown_ = false;
  Timestamp start_ = default_clock().now();
  // The run the line last showed, redrawn when a wait begins.
  std::string last_rule_, last_region_, last_account_;
  // What a request waits on and until when (terminal); what was told already (elsewhere).
  std::string waiting_on_;
  std::optional<Timestamp> waiting_until_;
  std::set<std::string> told_waits_;
};

}  // namespace drossmark::cli::progress
