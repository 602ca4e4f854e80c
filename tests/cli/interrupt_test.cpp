#include "drossmark/cli/interrupt.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace drossmark::cli::interrupt {
namespace {

void (*current_handler())(int) {
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  return now.sa_handler;
}

// Once storing has begun, Ctrl-C must not cut the store's transaction short: the interrupt is noted
// (this test process would otherwise end here) and the handler from before the scan comes back after.
TEST(Interrupt, WhileStoringAnInterruptIsOnlyNotedAndTheOldHandlerReturns) {
  const auto before = current_handler();
  {
    ScanGuard guard;
    EXPECT_NE(current_handler(), before);
    guard.begin_storing();
    EXPECT_FALSE(guard.interrupted());
    std::raise(SIGINT);
    EXPECT_TRUE(guard.interrupted());
  }
  EXPECT_EQ(current_handler(), before);
  ScanGuard next;
  EXPECT_FALSE(next.interrupted()) << "a new scan starts without the old interrupt";
}

}  // namespace
}  // namespace drossmark::cli::interrupt
