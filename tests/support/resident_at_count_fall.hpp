// The resident size of this process at the moment the answer budget's count falls: what the count
// stops showing must be back with the system by then. A thread watches the count while the release
// runs on the calling thread, and reads the resident size as soon as the count falls, so what it reads
// is what the process held when the count said the room was free again.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "aws/http.hpp"

namespace drossmark::testing {

// glibc hands a trimmed heap's pages back at once; under AddressSanitizer freed memory sits in
// quarantine, and another C library keeps its own heap, so resident size says nothing there.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
inline constexpr bool kFreedMemoryShowsInResidentSize = true;
#else
inline constexpr bool kFreedMemoryShowsInResidentSize = false;
#endif

// The process's resident bytes, exact (the kernel walks the page tables for smaps_rollup, where
// statm's counters may lag by a batch of pages a CPU), read without allocating: the watcher must not
// grow the heap it measures. 0 when it cannot be read.
inline std::size_t resident_bytes_exact() {
  const int fd = ::open("/proc/self/smaps_rollup", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[4096];
  std::size_t size = 0;
  for (ssize_t n; size + 1 < sizeof text && (n = ::read(fd, text + size, sizeof text - 1 - size)) > 0;)
    size += static_cast<std::size_t>(n);
  ::close(fd);
  text[size] = '\0';
  const char* rss = std::strstr(text, "\nRss:");
  return rss ? std::strtoull(rss + 5, nullptr, 10) * 1024 : 0;  // "Rss:   123456 kB"
}

struct ResidentAtCountFall {
  bool fell = false;           // the count fell below the mark (within a minute)
  std::size_t resident = 0;    // the resident bytes read the moment it did
};

// Runs `release` here while a thread watches the answer budget's count, and reads the resident size
// the moment the count falls below `mark`.
inline ResidentAtCountFall resident_when_count_falls(std::size_t mark, const std::function<void()>& release) {
  ResidentAtCountFall seen;
  std::atomic<bool> watching{false};
  std::thread watcher([&] {
    watching = true;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (aws::http::answer_bytes_in_flight() >= mark)
      if (std::chrono::steady_clock::now() > give_up) return;
    seen.resident = resident_bytes_exact();
    seen.fell = true;
  });
  while (!watching) std::this_thread::yield();
  release();
  watcher.join();
  return seen;
}

}  // namespace drossmark::testing
