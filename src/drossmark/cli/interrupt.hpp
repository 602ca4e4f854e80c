#pragma once
// Ctrl-C during a scan. Until the scan starts to be stored, an interrupt ends the process at once:
// the progress line is cleared, "interrupted; nothing stored" goes to stderr and the exit code is
// 130. Once storing has begun the interrupt waits for the store's one transaction to end, so the
// database holds the whole scan or none of it, never a part.
namespace drossmark::cli::interrupt {

// Installs the SIGINT handler while alive; restores the previous one after. One guard at a time.
class ScanGuard {
 public:
  ScanGuard();
  ~ScanGuard();
  ScanGuard(const ScanGuard&) = delete;
  ScanGuard& operator=(const ScanGuard&) = delete;

  // From here on an interrupt is only noted; the caller ends with exit 130 once the scan is stored.
  void begin_storing();
  // Whether an interrupt was noted since begin_storing().
  bool interrupted() const;
};

// Whether a progress line stands on stderr (the handler clears it before its message).
void set_progress_shown(bool shown);

}  // namespace drossmark::cli::interrupt
