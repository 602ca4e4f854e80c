#pragma once
// The progress of a scan on standard error, drawn from the runners' events, the reads the scan knows are
// ahead (aws::pacing::ExpectedReads), the calls underway (aws::pacing::CallUnderway) and the regions
// read for another region's resources (aws::pacing::FarReads).
//
// On a terminal: one line redrawn in place, on every event and on a timer at least every
// REDRAW_SECONDS (a scan waiting minutes on one read never freezes it): the rule run the scan has waited
// on longest, the finished runs of the total, in an organization scan the finished accounts, what the
// scan is reading (the operation with the most reads left, else the call underway longest) or the rate
// it waits on, the other regions it reads and for how long, and the time left.
//
// Elsewhere (cron, CI logs, a pipe): plain lines, never a carriage return: one per finished region of a
// single-account scan, failed runs and all (with how many of them failed); a line when the scan begins
// to read other regions; and, whenever LOG_LINE_SECONDS passed without a line of this display, one
// saying what is being read, how many reads are left and where, which other regions are read and for
// how long, and the time left. An organization scan's per-account lines are the organization
// scanner's own.
//
// A scan that waits on AWS's rate for a request says so, before the wait: on a terminal the line names
// what it waits on while it waits (also before the first rule run: the scan's identity can be
// throttled); elsewhere one line the first time each request waits a second or more, or is throttled.
//
// The time left is that of the reads the scan knows it will make at AWS's published rates (the least
// they take), or of every read left at the pace the reads went together once that is known and slower
// (each request's own time counts: a loop of one read after another is slower than the rate; one
// operation's pace alone, a stream just begun or waiting for threads, says little of the whole); and,
// once a tenth of the runs are done, that of the runs left at the pace runs finish. The pace is measured over the last
// PACE_WINDOW_SECONDS: work that moved none in that long has no pace, and then no figure is shown (the
// time elapsed instead), so an estimate never stands while minutes pass. Until reads are announced and
// no pace is known, the time elapsed is shown instead of a guess.
// Times come from drossmark::default_clock(); the timer's waits from a Ticker.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "aws/pacing.hpp"
#include "aws/underway.hpp"
#include "drossmark/providers/aws/scanner.hpp"
#include "drossmark/util/time.hpp"
#include "term/term.hpp"

namespace drossmark::cli::progress {

using providers::aws::scanner::ProgressEvent;

// The terminal's line is redrawn at least this often; elsewhere a line comes at least this often.
inline constexpr double REDRAW_SECONDS = 1;
inline constexpr double LOG_LINE_SECONDS = 30;
// The pace of the reads and runs is measured over this much of the recent past, once this much of it
// was watched.
inline constexpr double PACE_WINDOW_SECONDS = 60;
inline constexpr double PACE_KNOWN_SECONDS = 5;

// The time column of the redrawn line. Past a minute left it is the theme's cautious column (30-second
// steps, never below 30 seconds); under a minute it counts down in 5-second steps, so that a short scan's
// estimate follows its runs instead of standing at "~30s remaining" from a fifth of the way to the end.
// Before a fifth of the runs, or without an estimate, the elapsed time as the theme shows it.
term::Text time_column(const term::ProgressTask& task);

// "45s", "1m 10s", "2h 5m": a time people read.
std::string duration_text(double seconds);

// What times the display's timer: a wait of some seconds that stop() ends at once.
class Ticker {
 public:
  virtual ~Ticker() = default;
  // Returns after `seconds`, or at once when stopped: false once stop() was called.
  virtual bool wait(double seconds) = 0;
  virtual void stop() = 0;
};
// Waits on the system's steady clock: the timer paces what the eye sees, while what it shows is read
// from drossmark::default_clock().
std::shared_ptr<Ticker> system_ticker();

struct Display {
  bool terminal = false;  // standard error is a terminal: a redrawn line; else plain lines
  bool organization = false;
  // The timer (none: the display speaks only on events, as in tests that drive it by hand).
  std::shared_ptr<Ticker> ticker;
  // Where a redraw of the terminal's line goes (none: standard error).
  std::function<void(const std::string& text)> write;
};

class ScanProgress {
 public:
  explicit ScanProgress(Display display);
  ScanProgress(bool terminal, bool organization)
      : ScanProgress(Display{.terminal = terminal, .organization = organization}) {}
  // Stops the timer and waits for it; clears the line.
  ~ScanProgress();
  ScanProgress(const ScanProgress&) = delete;
  ScanProgress& operator=(const ScanProgress&) = delete;

  // Safe from several threads at once.
  void on_event(const ProgressEvent& event);
  // A request waits on AWS's rate (the pacer's listener; the constructor installs it). Safe from several
  // threads at once.
  void on_wait(const ::aws::pacing::Wait& wait);
  // What the timer does: a redraw (terminal), or a line when one is due (elsewhere).
  void tick();
  // Clears the redrawn line (terminal) and stops the timer: nothing is shown after it.
  void finish();

  // The redrawn line as it would be drawn now (markup).
  std::string line();
  // The plain line a log gets when nothing was said for a while (markup).
  std::string status_line();

 private:
  using ReadKey = std::tuple<std::string, std::string, std::string>;  // service, operation, region
  // What the pace is measured against: the counts at a moment.
  struct Sample {
    Timestamp at;
    std::size_t runs_done = 0;
    std::map<ReadKey, std::pair<long long, long long>> reads;  // reads left, reads done
  };
  struct Now {
    Timestamp at;
    ::aws::pacing::ReadsLeft reads;
    std::vector<::aws::pacing::OperationReads> operations;
    ::aws::pacing::Underway underway;
    std::vector<::aws::pacing::Underway::Region> other_regions;  // read for another's, not scanned
  };

  void redraw_locked();
  std::string line_locked(const Now& now);
  std::string status_locked(const Now& now);
  Now now_locked();
  std::optional<double> estimate_locked(const Now& now);
  std::string time_text_locked(const Now& now);
  void print_locked(const std::string& markup);
  double elapsed(const Timestamp& now) const;
  void timer();

  const bool terminal_;
  const bool organization_;
  std::function<void(const std::string&)> write_;
  std::shared_ptr<Ticker> ticker_;
  std::mutex mu_;
  std::size_t runs_total_ = 0, runs_done_ = 0;
  std::size_t regions_total_ = 0, regions_done_ = 0;
  std::size_t accounts_total_ = 0, accounts_done_ = 0;
  // (account, region) -> (planned runs, finished runs)
  std::map<std::pair<std::string, std::string>, std::pair<std::size_t, std::size_t>> regions_;
  // (account, region) -> failed runs
  std::map<std::pair<std::string, std::string>, std::size_t> failed_;
  // The regions the scan covers (any account's): reads elsewhere are other regions'.
  std::set<std::string> scanned_;
  // The runs underway: (account, rule, region) -> when it began.
  std::map<std::tuple<std::string, std::string, std::string>, Timestamp> running_;
  bool shown_ = false;
  bool finished_ = false;
  Timestamp start_ = default_clock().now();
  // When this display last printed a line (elsewhere), and whether other regions were being read at
  // the last look.
  Timestamp last_line_ = start_;
  bool told_other_regions_ = false;
  std::deque<Sample> samples_;
  // What a request waits on and until when (terminal); what was told already (elsewhere).
  std::string waiting_on_;
  std::optional<Timestamp> waiting_until_;
  std::set<std::string> told_waits_;
  std::thread timer_;
};

}  // namespace drossmark::cli::progress
