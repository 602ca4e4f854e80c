#include "drossmark/core/shared_reads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace drossmark::core {
namespace {

TEST(SharedReads, EachRegionAndNameIsReadOnceAndItsFailureIsKeptForEveryCaller) {
  SharedReads reads;
  int made = 0;
  auto make = [&] { return std::to_string(++made); };
  EXPECT_EQ(*reads.get<std::string>("us-east-1", "a", make), "1");
  EXPECT_EQ(*reads.get<std::string>("us-east-1", "a", make), "1");
  EXPECT_EQ(*reads.get<std::string>("eu-west-1", "a", make), "2");  // another region is another read
  EXPECT_EQ(*reads.get<std::string>("us-east-1", "b", make), "3");

  int failed = 0;
  auto failing = [&]() -> std::string {
    ++failed;
    throw std::runtime_error("denied");
  };
  for (int i = 0; i < 2; ++i) {
    try {
      reads.get<std::string>("us-east-1", "c", failing);
      FAIL() << "the failed read must be thrown to every caller";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "denied");
    }
  }
  EXPECT_EQ(failed, 1);
}

// A read of the whole account is made once whichever region asks, and never answers a region's read of
// the same name.
TEST(SharedReads, AnAccountWideReadIsOneForEveryRegion) {
  SharedReads reads;
  int made = 0;
  auto make = [&] { return std::to_string(++made); };
  EXPECT_EQ(*reads.get_account_wide<std::string>("s3:buckets", make), "1");
  EXPECT_EQ(*reads.get_account_wide<std::string>("s3:buckets", make), "1");
  EXPECT_EQ(*reads.get<std::string>("us-east-1", "s3:buckets", make), "2");
}

TEST(SharedReads, ConcurrentCallersOfOneKeyShareOneRead) {
  SharedReads reads;
  std::atomic<int> made{0};
  std::vector<std::thread> threads;
  std::vector<int> seen(8, 0);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      seen[i] = *reads.get<int>("us-east-1", "k", [&] {
        std::this_thread::yield();
        return ++made;
      });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 1);
  for (int v : seen) EXPECT_EQ(v, 1);
}

}  // namespace
}  // namespace drossmark::core
