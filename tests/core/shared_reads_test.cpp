#include "drossmark/core/shared_reads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "aws/http.hpp"
#include "aws/kept_answers.hpp"
#include "aws/listing_budget.hpp"
#include "aws/wire.hpp"
#include "drossmark/core/shared_call.hpp"
#include "support/fake_aws.hpp"
#include "support/resident_at_count_fall.hpp"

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

// The map and every rule that read one document get one call: the same input in another member order
// is the same read, another region or input is another, and a failed read is the same error for all.
TEST(SharedCall, OneReadOfADocumentServesEveryCallerAndItsErrorToo) {
  auto aws = std::make_shared<testing::FakeAws>();
  aws->handle("lambda", "GetPolicy", [](const Json& params, const std::string&) {
    return Json{{"Policy", "{\"for\": \"" + params["FunctionName"].get<std::string>() + "\"}"}};
  });
  aws->fail("s3", "GetBucketPolicy", "AccessDenied", "no");
  auto session = aws->session();
  SharedReads reads;

  const Json one = {{"FunctionName", "f"}, {"Qualifier", "1"}};
  const Json same = {{"Qualifier", "1"}, {"FunctionName", "f"}};
  const auto a = shared_call(*session, reads, "eu-west-1", "lambda", "GetPolicy", one);
  const auto b = shared_call(*session, reads, "eu-west-1", "lambda", "GetPolicy", same);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->answer_or_throw()["Policy"], "{\"for\": \"f\"}");
  shared_call(*session, reads, "us-east-1", "lambda", "GetPolicy", one);
  shared_call(*session, reads, "eu-west-1", "lambda", "GetPolicy", {{"FunctionName", "g"}});
  EXPECT_EQ(aws->calls("lambda", "GetPolicy").size(), 3u);

  for (int i = 0; i < 2; ++i) {
    const auto denied = shared_call(*session, reads, "us-east-1", "s3", "GetBucketPolicy", {{"Bucket", "b"}});
    EXPECT_TRUE(denied->pages.empty());
    try {
      denied->pages_or_throw();
      FAIL() << "the read's error must reach every caller";
    } catch (const aws::ServiceError& e) {
      EXPECT_EQ(e.code(), "AccessDenied");
    }
  }
  EXPECT_EQ(aws->calls("s3", "GetBucketPolicy").size(), 1u);
}

// A read of the whole account (a bucket's location, the bucket listing) asked through a region whose
// endpoints do not answer goes through the partition's home region instead, and later ones go there at
// once: a dead region does not take the other regions' reads with it. A refusal is no cause to go
// elsewhere: AWS would refuse it anywhere.
TEST(SharedCall, AnAccountWideReadGoesThroughARegionThatAnswers) {
  struct Case {
    const char* asked_in;
    const char* home;
  };
  for (const Case& c : {Case{"eu-south-1", "us-east-1"}, Case{"cn-northwest-1", "cn-north-1"},
                        Case{"us-gov-east-1", "us-gov-west-1"}}) {
    SCOPED_TRACE(c.asked_in);
    auto aws = std::make_shared<testing::FakeAws>();
    const std::string dead = c.asked_in;
    aws->handle("s3", "GetBucketLocation", [dead](const Json& params, const std::string& region) -> Json {
      if (region == dead)
        throw aws::TransportError("The request to \"https://s3." + dead + "\" failed: timed out");
      return {
          {"LocationConstraint", params["Bucket"].get<std::string>() == "b1" ? "eu-west-1" : "ap-south-1"}};
    });
    aws->fail("s3", "GetBucketPolicy", "AccessDenied", "no");
    auto session = aws->session();
    SharedReads reads;
    const auto b1 = shared_call(*session, reads, c.asked_in, "s3", "GetBucketLocation", {{"Bucket", "b1"}});
    EXPECT_EQ(b1->answer_or_throw()["LocationConstraint"], "eu-west-1");
    const auto b2 = shared_call(*session, reads, c.asked_in, "s3", "GetBucketLocation", {{"Bucket", "b2"}});
    EXPECT_EQ(b2->answer_or_throw()["LocationConstraint"], "ap-south-1");
    std::vector<std::string> regions;
    for (const auto& call : aws->calls("s3", "GetBucketLocation")) regions.push_back(call.region);
    EXPECT_EQ(regions, (std::vector<std::string>{c.asked_in, c.home, c.home}));

    // A region's own reads are not sent elsewhere, and a refusal stays the read's answer.
    auto reads_of_region = std::make_shared<testing::FakeAws>();
    reads_of_region->handle("lambda", "GetPolicy", [](const Json&, const std::string&) -> Json {
      throw aws::TransportError("timed out");
    });
    auto other = reads_of_region->session();
    EXPECT_THROW(shared_call(*other, reads, c.asked_in, "lambda", "GetPolicy", {{"FunctionName", "f"}})
                     ->pages_or_throw(),
                 aws::TransportError);
    EXPECT_EQ(reads_of_region->calls("lambda", "GetPolicy").size(), 1u);
    SharedReads fresh;
    EXPECT_THROW(shared_call(*session, fresh, "eu-west-1", "s3", "GetBucketPolicy", {{"Bucket", "b1"}})
                     ->pages_or_throw(),
                 aws::ServiceError);
    EXPECT_EQ(aws->calls("s3", "GetBucketPolicy").size(), 1u);
  }
}

// Kept pages lose the members that carry page tokens (the next ones, and the ones the service echoes),
// never the data.
TEST(SharedCall, KeptPagesHoldNoPageTokens) {
  auto aws = std::make_shared<testing::FakeAws>();
  const std::string token(1000, 't');
  aws->pages("ec2", "DescribeNetworkInterfaces",
            {{{"NetworkInterfaces", Json::array({{{"NetworkInterfaceId", "eni-1"}}})}, {"NextToken", token}},
             {{"NetworkInterfaces", Json::array({{{"NetworkInterfaceId", "eni-2"}}})}}});
  aws->pages("s3", "ListMultipartUploads",
             {{{"Uploads", Json::array({{{"Key", "a"}, {"UploadId", "u"}}})},
               {"KeyMarker", token},
               {"UploadIdMarker", token},
               {"NextKeyMarker", token},
               {"NextUploadIdMarker", token},
               {"IsTruncated", false}}});
  aws->pages("s3", "ListBuckets",
             {{{"Buckets", Json::array({{{"Name", "b"}, {"BucketRegion", "eu-west-1"}}})}, {"ContinuationToken", token}}});
  auto session = aws->session();
  SharedReads reads;

  const auto enis = shared_call(*session, reads, "eu-west-1", "ec2", "DescribeNetworkInterfaces", Json::object());
  ASSERT_EQ(enis->pages_or_throw().size(), 2u);
  EXPECT_FALSE(enis->pages[0].contains("NextToken"));
  EXPECT_EQ(enis->pages[0]["NetworkInterfaces"][0]["NetworkInterfaceId"], "eni-1");

  const auto uploads = shared_call(*session, reads, "eu-west-1", "s3", "ListMultipartUploads", {{"Bucket", "b"}});
  EXPECT_EQ(uploads->pages_or_throw()[0],
            (Json{{"Uploads", Json::array({{{"Key", "a"}, {"UploadId", "u"}}})}, {"IsTruncated", false}}));

  const auto buckets = shared_call(*session, reads, "us-east-1", "s3", "ListBuckets", Json::object());
  EXPECT_EQ(buckets->pages_or_throw()[0],
            (Json{{"Buckets", Json::array({{{"Name", "b"}, {"BucketRegion", "eu-west-1"}}})}}));
}

// What the scan keeps is counted in the answer budget while it is kept; a listing whose pages together
// would pass the budget is a failed read (AnswerBudgetError), never a shorter listing taken as whole.
TEST(SharedCall, KeptPagesAreCountedByTheAnswerBudget) {
  struct BudgetOf {
    std::size_t before = aws::http::answer_budget_bytes();
    explicit BudgetOf(std::size_t bytes) { aws::http::set_answer_budget_bytes(bytes); }
    ~BudgetOf() { aws::http::set_answer_budget_bytes(before); }
  } budget(std::size_t{256} << 10);
  const std::size_t before = aws::http::answer_bytes_in_flight();

  auto aws = std::make_shared<testing::FakeAws>();
  auto page = [](int n) {
    Json groups = Json::array();
    for (int i = 0; i < 40; ++i) groups.push_back({{"logGroupName", "/aws/lambda/a-rather-long-group-name-" + std::to_string(n * 100 + i)}});
    return Json{{"logGroups", groups}, {"nextToken", "t" + std::to_string(n)}};
  };
  aws->pages("logs", "DescribeLogGroups", {page(0), page(1)});
  std::vector<Json> many;
  for (int n = 0; n < 40; ++n) many.push_back(page(n));
  aws->pages("logs", "DescribeLogGroups", many, "eu-west-1");
  auto session = aws->session();
  {
    SharedReads reads;
    const auto small = shared_call(*session, reads, "us-east-1", "logs", "DescribeLogGroups", Json::object());
    ASSERT_EQ(small->pages_or_throw().size(), 2u);
    const std::size_t held = aws::http::answer_bytes_in_flight() - before;
    EXPECT_GE(held, aws::json_footprint(small->pages[0]) + aws::json_footprint(small->pages[1]));

    const auto large = shared_call(*session, reads, "eu-west-1", "logs", "DescribeLogGroups", Json::object());
    EXPECT_TRUE(large->pages.empty());
    EXPECT_THROW(large->pages_or_throw(), aws::AnswerBudgetError);
    // The failed listing gave back what it had taken; the kept one still holds its share.
    EXPECT_EQ(aws::http::answer_bytes_in_flight() - before, held);
  }
  EXPECT_EQ(aws::http::answer_bytes_in_flight(), before);
}


// Kept pages leave the budget's count only once they are gone from the process: a read's result frees
// its pages, and hands them back to the system, before its share goes (the scan's largest holdings,
// a listing's pages, are many small values amid other memory still in use, which freeing alone never
// returns).
TEST(SharedCall, KeptPagesGoBackToTheSystemBeforeTheirCount) {
  if (!testing::kFreedMemoryShowsInResidentSize) GTEST_SKIP() << "resident size says nothing of freed memory here";
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  auto result = std::make_unique<CallResult>();
  result->kept = std::make_shared<aws::AnswerShare>();
  std::vector<std::unique_ptr<char[]>> staying;  // small blocks amid the pages, kept past them
  std::size_t footprint = 0;
  while (footprint < 64 * kMiB) {
    Json groups = Json::array();
    for (int i = 0; i < 20000; ++i) {
      groups.push_back({{"logGroupName", "/aws/lambda/" + std::string(100, 'g') + std::to_string(i)},
                        {"storedBytes", i}});
      if (i % 200 == 0) staying.push_back(std::make_unique<char[]>(48));
    }
    Json page = {{"logGroups", std::move(groups)}};
    footprint += aws::json_footprint(page);
    result->pages.push_back(std::move(page));
  }
  ASSERT_TRUE(result->kept->take(footprint));
  const std::size_t counted = aws::http::answer_bytes_in_flight();
  const std::size_t resident = testing::resident_bytes_exact();

  const auto seen = testing::resident_when_count_falls(counted, [&] { result.reset(); });
  ASSERT_TRUE(seen.fell) << "the pages' count never fell";
  EXPECT_EQ(aws::http::answer_bytes_in_flight(), counted - footprint);
  EXPECT_LE(seen.resident + footprint / 2, resident)
      << "when the count fell, " << seen.resident / kMiB << " MiB were resident of " << resident / kMiB
      << " MiB with the pages kept (" << footprint / kMiB << " MiB counted)";
}

// A listing whose own pages pass the share of the budget one listing may keep does not fit however the
// scan is run: it stops there, told apart from an answer that met others' answers, with the pages read
// and what to do (scanning again reads the same listing), and gives back what it took.
TEST(SharedCall, AListingPastItsShareOfTheBudgetIsToldAsTooLarge) {
  struct BudgetOf {
    std::size_t before = aws::http::answer_budget_bytes();
    explicit BudgetOf(std::size_t bytes) { aws::http::set_answer_budget_bytes(bytes); }
    ~BudgetOf() { aws::http::set_answer_budget_bytes(before); }
  } budget(std::size_t{4} << 20);  // a listing may keep 1 MiB
  const std::size_t before = aws::http::answer_bytes_in_flight();
  auto aws = std::make_shared<testing::FakeAws>();
  std::vector<Json> pages;  // pages of some 300 KiB each
  for (int n = 0; n < 10; ++n)
    pages.push_back({{"logGroups", {{{"logGroupName", std::string(300 << 10, 'a' + n)}}}},
                     {"nextToken", "t" + std::to_string(n)}});
  aws->pages("logs", "DescribeLogGroups", pages);
  {
    SharedReads reads;
    const auto listing = shared_call(*aws->session(), reads, "us-east-1", "logs", "DescribeLogGroups", Json::object());
    try {
      listing->pages_or_throw();
      FAIL() << "a listing past its share must not read as whole";
    } catch (const aws::ListingTooLarge& e) {
      EXPECT_EQ(aws::error_kind_name(e), "ListingTooLarge");
      const std::string text = e.what();
      EXPECT_EQ(text.rfind("listing too large for the memory budget: 4 pages read (logs DescribeLogGroups in "
                           "us-east-1", 0),
                0u)
          << text;
      EXPECT_NE(text.find("scanning again reads the same listing"), std::string::npos) << text;
      EXPECT_NE(text.find("--rules"), std::string::npos) << text;
    }
    EXPECT_EQ(listing->pages_before_error, 3u);
    EXPECT_EQ(aws::http::answer_bytes_in_flight(), before);
  }
}

// Helpers have one bound for the whole process, however many callers nest their shares (a type's
// sources, each source's items, every region side by side): slow answers once piled up hundreds of
// threads. Every share still runs; a caller refused a helper runs its shares itself.
TEST(SharedCall, HelperThreadsHaveOneBoundForTheProcess) {
  constexpr std::size_t CALLERS = 8, OUTER = 40, INNER = 4;
  std::mutex mu;
  std::set<std::thread::id> callers;
  std::size_t at_work = 0, peak = 0;
  std::atomic<std::size_t> ran{0};
  thread_local int depth = 0;
  auto share = [&](const std::function<void()>& inside) {
    const bool helper = [&] {
      std::lock_guard lock(mu);
      return !callers.count(std::this_thread::get_id());
    }();
    if (helper && depth++ == 0) {
      std::lock_guard lock(mu);
      peak = std::max(peak, ++at_work);
    }
    inside();
    if (helper && --depth == 0) {
      std::lock_guard lock(mu);
      --at_work;
    }
  };
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu);  // every caller is known before any share runs
    for (std::size_t c = 0; c < CALLERS; ++c)
      threads.emplace_back([&] {
        for_each_at_once(OUTER, OUTER, [&](std::size_t) {
          share([&] {
            for_each_at_once(INNER, INNER, [&](std::size_t) {
              share([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a slow answer
                ++ran;
              });
            });
          });
        });
      });
    for (const auto& t : threads) callers.insert(t.get_id());
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ran.load(), CALLERS * OUTER * INNER);
  EXPECT_LE(peak, MAX_HELPER_THREADS);
  EXPECT_GT(peak, 0u);
}

// A width asked again as the items go: one at a time while it says one, more threads joining as soon
// as it grows (slower answers need more in flight), and every item run once whatever it says later.
TEST(SharedCall, AWidthAskedAgainGrowsAsItGoes) {
  constexpr std::size_t N = 40;
  std::mutex mu;
  std::condition_variable changed;
  std::size_t in_flight = 0, phase = 0;
  std::size_t peak[3] = {0, 0, 0};
  std::vector<int> ran(N, 0);
  for_each_at_once(
      N,
      [&] {
        std::lock_guard lock(mu);
        return phase == 1 ? std::size_t{4} : std::size_t{1};
      },
      [&](std::size_t i) {
        std::unique_lock lock(mu);
        const std::size_t at = phase;
        peak[at] = std::max(peak[at], ++in_flight);
        changed.notify_all();
        // While wide, each item waits (a few seconds at most) for four in flight: one at a time never gets there.
        if (at == 1) changed.wait_for(lock, std::chrono::seconds(3), [&] { return in_flight >= 4 || phase != 1; });
        --in_flight;
        ++ran[i];
        if (i == 2) phase = 1;
        if (i == 30) phase = 2;
        changed.notify_all();
      });
  EXPECT_EQ(peak[0], 1u);
  EXPECT_EQ(peak[1], 4u);
  EXPECT_EQ(ran, std::vector<int>(N, 1));
}

}  // namespace
}  // namespace drossmark::core
