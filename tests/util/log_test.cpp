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
