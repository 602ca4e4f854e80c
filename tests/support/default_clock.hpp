#pragma once
// A manual clock that is the process's default clock for as long as it lives.
#include "drossmark/util/time.hpp"

namespace drossmark::testing {

class ScopedManualClock : public ManualClock {
 public:
  explicit ScopedManualClock(Timestamp start) : ManualClock(start) { set_default_clock(this); }
  ~ScopedManualClock() override { set_default_clock(nullptr); }
  ScopedManualClock(const ScopedManualClock&) = delete;
  ScopedManualClock& operator=(const ScopedManualClock&) = delete;
};

}  // namespace drossmark::testing
