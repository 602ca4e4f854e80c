#include "drossmark/cli/interrupt.hpp"

#include <unistd.h>

#include <csignal>
#include <cstring>

namespace drossmark::cli::interrupt {
namespace {

enum Phase : int { IDLE = 0, SCANNING = 1, STORING = 2 };

// Read by the handler: plain flags of the one type a handler may touch.
volatile std::sig_atomic_t phase = IDLE;
volatile std::sig_atomic_t progress_shown = 0;
volatile std::sig_atomic_t noted = 0;

struct sigaction previous_int {};

void write_all(const char* text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Only async-signal-safe calls here: write(2) and _exit(2). Worker threads may be in the middle of
// AWS calls; nothing of theirs is stored, so ending the process leaves nothing half done.
void on_interrupt(int) {
  if (phase == STORING) {
    noted = 1;
    return;
  }
  if (progress_shown) write_all("\r\x1b[2K");
  write_all("interrupted; nothing stored\n");
  ::_exit(130);
}

}  // namespace

ScanGuard::ScanGuard() {
  noted = 0;
  phase = SCANNING;
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &previous_int);
}

ScanGuard::~ScanGuard() {
  ::sigaction(SIGINT, &previous_int, nullptr);
  phase = IDLE;
}

void ScanGuard::begin_storing() {
  phase = STORING;
}

bool ScanGuard::interrupted() const {
  return noted != 0;
}

void set_progress_shown(bool shown) {
  progress_shown = shown ? 1 : 0;
}

}  // namespace drossmark::cli::interrupt
