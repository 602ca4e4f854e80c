#include "drossmark/util/log.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace dlog = drossmark::log;

TEST(Log, OneLoggerPerModuleName) {
  EXPECT_EQ(dlog::get("drossmark.test.same"), dlog::get("drossmark.test.same"));
  EXPECT_NE(dlog::get("drossmark.test.same"), dlog::get("drossmark.test.other"));
  EXPECT_EQ(dlog::get("drossmark.test.same")->name(), "drossmark.test.same");
}

TEST(Log, CaptureSeesEveryLevelFromOldAndNewLoggers) {
  auto before = dlog::get("drossmark.test.before");
  EXPECT_EQ(dlog::level(), spdlog::level::warn);
  {
    dlog::Capture cap;
    auto after = dlog::get("drossmark.test.after");
    before->debug("debug {}", 1);
    after->info("info text");
    after->warn("careful");
    auto records = cap.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].logger, "drossmark.test.before");
    EXPECT_EQ(records[0].level, spdlog::level::debug);
    EXPECT_EQ(records[0].message, "debug 1");
    EXPECT_EQ(cap.messages(spdlog::level::info), std::vector<std::string>{"info text"});
    EXPECT_TRUE(cap.contains("caref"));
    EXPECT_FALSE(cap.contains("nothing"));
    cap.clear();
    EXPECT_TRUE(cap.records().empty());
  }
  // Without a capture the global level filters again.
  EXPECT_FALSE(before->should_log(spdlog::level::info));
  EXPECT_TRUE(before->should_log(spdlog::level::warn));
}

TEST(Log, ConcurrentLoggingIsRecordedWhole) {
  dlog::Capture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      auto lg = drossmark::log::get("drossmark.test.thread" + std::to_string(t % 2));
      for (int i = 0; i < 100; ++i) lg->info("t{} i{}", t, i);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(cap.records().size(), 400u);
}

// A warning every region repeats is printed once as it comes, then once more with the count of the
// rest; other kinds and errors are printed as they come; outside text loses its control characters.
TEST(Log, RepeatedWarningsOfOneKindAreFoldedWithACount) {
  auto lg = dlog::get("drossmark.test.fold");
  ::testing::internal::CaptureStderr();
  std::size_t warnings = 0;
  {
    dlog::FoldRepeats fold;
    for (const char* region : {"us-east-1", "eu-west-1", "ap-south-2"})
      lg->warn("Rule AWS-EC2-001 failed in {}: Timed out after 30001 ms", region);
    lg->warn("Failed to list S3 buckets: \x1b]0;owned\x07 AccessDenied");
    lg->error("Unexpected error scanning 111111111111: boom");
    lg->error("Unexpected error scanning 222222222222: boom");
    lg->warn("Rule AWS-EC2-001 failed in sa-east-1: Timed out after 30002 ms");
    warnings = fold.warnings();
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "WARNING drossmark.test.fold: Rule AWS-EC2-001 failed in us-east-1: Timed out after 30001 ms\n"
            "WARNING drossmark.test.fold: Failed to list S3 buckets: \\x1b]0;owned\\x07 AccessDenied\n"
            "ERROR drossmark.test.fold: Unexpected error scanning 111111111111: boom\n"
            "ERROR drossmark.test.fold: Unexpected error scanning 222222222222: boom\n"
            "WARNING drossmark.test.fold: 3 more like this one: Rule AWS-EC2-001 failed in us-east-1: Timed out "
            "after 30001 ms\n");
  EXPECT_EQ(warnings, 5u);

  // Without a fold every warning is printed.
  ::testing::internal::CaptureStderr();
  lg->warn("Rule AWS-EC2-001 failed in {}: x", "us-east-1");
  lg->warn("Rule AWS-EC2-001 failed in {}: x", "eu-west-1");
  EXPECT_EQ(::testing::internal::GetCapturedStderr().size(),
            2 * std::string("WARNING drossmark.test.fold: Rule AWS-EC2-001 failed in us-east-1: x\n").size());
}

// A line break inside a message (a name or tag value quoted in it) never begins a line that reads as
// a log line or a table row of its own: a record is one line, its breaks written out.
TEST(Log, AMessageCannotBeginALineOfItsOwn) {
  auto lg = dlog::get("drossmark.test.lines");
  ::testing::internal::CaptureStderr();
  lg->warn("Invalid value '{}'", "x\nWARNING drossmark.rules: forged\r");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "WARNING drossmark.test.lines: Invalid value 'x\\nWARNING drossmark.rules: forged\\r'\n");
}
