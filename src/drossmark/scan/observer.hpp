#pragma once
// How the scan road talks while it runs: notes, console lines, the runners' progress and the moment
// storing begins. The front end implements it (the terminal, the progress line, Ctrl-C); the road
// itself never writes to a stream.
#include <cstddef>
#include <string>

#include "drossmark/providers/aws/scanner.hpp"

namespace drossmark::scan {

using providers::aws::scanner::ProgressEvent;

// Who and what a scan covers, known once its identity and regions are.
struct ScanStart {
  bool organization = false;
  std::string account_id;  // the scanning identity's account (the management account of an organization)
  std::size_t rules = 0;
  std::size_t regions = 0;  // regions listed for the envelope
};

class Observer {
 public:
  virtual ~Observer() = default;

  // A plain line for standard error (no line break, no markup): what the scan decided on its own,
  // or what it could not do.
  virtual void note(const std::string& line) = 0;
  // A console line in markup (lib/term); any thread (the organization scanner's account lines).
  virtual void say(const std::string& markup) = 0;

  // The scan's first AWS call is about to be made (its identity): whatever waits on AWS from here is
  // told after what begins (a throttled first call can wait minutes).
  virtual void calls_begin(bool organization) { (void)organization; }
  // The identity, the stores and the regions are checked; the rules are about to run.
  virtual void scan_begins(const ScanStart& start) = 0;
  // The runners start and end; their events come in between, from any thread.
  virtual void run_begins(bool organization) = 0;
  virtual void progress(const ProgressEvent& event) = 0;
  virtual void run_ends() = 0;

  // The store's one transaction is about to begin: from here the scan is stored whole or not at all.
  virtual void storing_begins() = 0;
  // Whether the user asked to stop (checked once the scan is stored).
  virtual bool interrupted() const = 0;
};

}  // namespace drossmark::scan
