// The AWS layer behind a proxy that answers as a hostile or broken endpoint can: a stream of maximal
// answers, fresh page tokens of a megabyte, a listing that never ends. Each bound holds: the error is
// the one a failed look-up gets, resident memory stays within the answer budget (read from the process,
// with a generous margin) and a listing's time within one call's deadline (read through the injected
// clock, so no test waits for it).
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aws/client.hpp"
#include "aws/env_guard.hpp"
#include "aws/http.hpp"
#include "aws/pagination.hpp"
#include "aws/session.hpp"
#include "drossmark/util/time.hpp"
#include "support/fault_proxy.hpp"

using drossmark::Json;
using drossmark::testing::EnvGuard;
using drossmark::testing::FaultProxy;
using drossmark::testing::MadeAnswer;
using drossmark::testing::ProxiedCall;

namespace {
// Under AddressSanitizer freed memory sits in quarantine and shadow memory grows with the heap, so
// resident size is no measure of what the layer holds; its own count still is.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentIsMeaningful = false;
#else
constexpr bool kResidentIsMeaningful = true;
#endif

constexpr std::size_t MiB = std::size_t{1} << 20;

const aws::Credentials kCreds{.access_key_id = "AKIDTEST", .secret_access_key = "SECRETKEY"};

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
std::size_t status_bytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  ADD_FAILURE() << field << " not in /proc/self/status";
  return 0;
}

// The resident set now, with the peak (VmHWM) reset to it: what a test adds is VmHWM afterwards less
// this.
std::size_t resident_with_peak_reset() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_bytes("VmRSS");
}

struct BudgetOf {
  explicit BudgetOf(std::size_t bytes) : before(aws::http::answer_budget_bytes()) {
    aws::http::set_answer_budget_bytes(bytes);
    aws::http::reset_answer_bytes_peak();
  }
  ~BudgetOf() { aws::http::set_answer_budget_bytes(before); }
  std::size_t before;
};

MadeAnswer json_answer(std::string head, std::string unit, std::size_t repeat, std::string tail) {
  return MadeAnswer{.headers = {{"Content-Type", "application/x-amz-json-1.0"}},
                    .head = std::move(head),
                    .unit = std::move(unit),
                    .repeat = repeat,
                    .tail = std::move(tail)};
}

// A DynamoDB ListTables page: one table and the given next-page token (none when empty).
MadeAnswer tables_page(const std::string& token) {
  return json_answer(R"({"TableNames":["t"])", "", 0,
                     token.empty() ? "}" : R"(,"LastEvaluatedTableName":")" + token + "\"}");
}

class HostileAnswers : public ::testing::Test {
 protected:
  HostileAnswers() { drossmark::set_default_clock(&clock_); }
  ~HostileAnswers() override { drossmark::set_default_clock(nullptr); }

  // One attempt per call: the bounds, not the retries, are under test.
  std::shared_ptr<aws::AwsSession> session(const std::string& url, std::size_t max_body = 256 * MiB) {
    return aws::make_session({.region = "us-east-1",
                              .credentials = aws::static_credentials(kCreds),
                              .endpoint_url = url,
                              .max_attempts = 1,
                              .http = {.max_body_bytes = max_body}});
  }

  EnvGuard env_;
  drossmark::ManualClock clock_{drossmark::Timestamp::utc(2025, 1, 15, 10, 30)};
};

// Answers of the largest size taken, made of the smallest values (a parsed document is many times its
// text), eight at a time: the receive buffers and the parsed documents are counted where they are
// allocated, every call fails as a lost answer once they would pass the budget, and the process
// holds no more than the budget besides its own. The same with a byte that is not UTF-8 in the first
// value: the first reading stops there, and the copy read again with the byte replaced is counted
// before it is made.
TEST_F(HostileAnswers, AStreamOfMaximalAnswersStaysWithinTheAnswerBudget) {
  constexpr std::size_t kBudget = 64 * MiB;
  constexpr std::size_t kMaxBody = 8 * MiB;
  const std::string heads[] = {R"({"TableNames":[)", "{\"TableNames\":[\"\xff\","};
  std::atomic<int> head{0};
  std::atomic<bool> small{false};
  std::atomic<int> made{0};
  FaultProxy proxy({.answer = [&](const ProxiedCall& call) -> std::optional<MadeAnswer> {
    if (call.operation != "ListTables") return std::nullopt;
    if (small) return tables_page("");
    // Every other answer announces no length: its buffer grows as it fills.
    MadeAnswer answer = json_answer(heads[head], R"("t",)", (kMaxBody - 64) / 4, R"("t"]})");
    answer.announce_length = made++ % 2 == 0;
    return answer;
  }});
  auto s = session(proxy.url(), kMaxBody);
  const BudgetOf budget(kBudget);
  const std::size_t held_before = aws::http::answer_bytes_in_flight();
  for (int h = 0; h < 2; ++h) {
    SCOPED_TRACE(h == 0 ? "tiny values" : "tiny values after a byte that is not UTF-8");
    head = h;
    aws::http::reset_answer_bytes_peak();
    const std::size_t resident_before = resident_with_peak_reset();
    std::mutex mu;
    std::vector<std::string> errors;
    int answered = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        auto ddb = s->client("dynamodb");
        for (int i = 0; i < 2; ++i) {
          try {
            ddb->call("ListTables");
            std::lock_guard lock(mu);
            ++answered;
          } catch (const aws::TransportError& e) {
            std::lock_guard lock(mu);
            errors.push_back(e.what());
          } catch (const std::exception& e) {
            std::lock_guard lock(mu);
            errors.push_back(std::string("not a lost answer: ") + e.what());
          }
        }
      });
    for (auto& t : threads) t.join();

    const std::size_t grown = status_bytes("VmHWM") - resident_before;
    EXPECT_EQ(answered, 0);
    ASSERT_EQ(errors.size(), 16u);
    for (const auto& e : errors)
      EXPECT_NE(e.find("would pass the 64 MiB this process keeps for answers at once"), std::string::npos) << e;
    // The layer's own count never passed the budget (beyond what an allocator rounded up) ...
    EXPECT_LE(aws::http::answer_bytes_peak(), kBudget + MiB);
    EXPECT_EQ(aws::http::answer_bytes_in_flight(), held_before);
    // ... and neither did the process: eight documents of these answers would take over a gigabyte.
    if (kResidentIsMeaningful) {
      EXPECT_LE(grown, kBudget + 64 * MiB) << "resident memory grew by " << grown / MiB << " MiB";
    }
  }
  if (!kResidentIsMeaningful) GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine: resident size says nothing";

  // An answer that fits is read whole under the same budget, and gives its share back.
  small = true;
  EXPECT_EQ(s->client("dynamodb")->call("ListTables").at("TableNames"), Json::array({"t"}));
  EXPECT_EQ(aws::http::answer_bytes_in_flight(), held_before);
}

// Page tokens are remembered by their digest and capped in length: a fresh token of a megabyte on
// every page is a malformed answer at the first page; fresh tokens under the cap are followed to the
// page bound without the walk keeping them.
TEST_F(HostileAnswers, FreshMegabyteTokensAreRefusedAndLongTokensAreNotKept) {
  std::atomic<int> pages{0};
  std::atomic<std::size_t> token_bytes{MiB};
  FaultProxy proxy({.answer = [&](const ProxiedCall& call) -> std::optional<MadeAnswer> {
    if (call.operation != "ListTables") return std::nullopt;
    const std::string fresh = std::to_string(++pages);
    return tables_page(fresh + std::string(token_bytes - fresh.size(), 'x'));
  }});
  const std::size_t resident_before = resident_with_peak_reset();
  auto ddb = session(proxy.url())->client("dynamodb");
  try {
    ddb->paginate_all("ListTables");
    FAIL() << "a megabyte token must end the listing";
  } catch (const aws::PaginationError& e) {
    EXPECT_NE(std::string(e.what()).find("dynamodb ListTables returned a page token of 1048576 bytes (page 1), "
                                         "longer than any AWS writes"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(pages.load(), 1);

  // Just under the cap: followed, each token forgotten but for its digest, until the page bound.
  token_bytes = aws::PageWalk::MAX_TOKEN_BYTES;
  pages = 0;
  aws::AwsClient bounded({.service_name = "dynamodb",
                          .region = "us-east-1",
                          .endpoint_url = proxy.url(),
                          .max_attempts = 1,
                          .credentials = aws::static_credentials(kCreds),
                          .max_pages = 400});
  int seen = 0;
  try {
    bounded.paginate("ListTables", Json::object(), [&](const Json&) { return ++seen > 0; });
    FAIL() << "an endless listing must fail";
  } catch (const aws::PaginationError& e) {
    EXPECT_NE(std::string(e.what()).find("still had more pages after 400"), std::string::npos) << e.what();
  }
  EXPECT_EQ(seen, 400);
  // Kept whole, the 400 tokens alone would take 50 MiB.
  const std::size_t grown = status_bytes("VmHWM") - resident_before;
  if (!kResidentIsMeaningful) GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine: resident size says nothing";
  EXPECT_LE(grown, 24 * MiB) << "resident memory grew by " << grown / MiB << " MiB";
}

// A listing that never ends, each page answering slowly: all its pages together get the deadline of
// one call (300 s, through the injected clock) beside their time at AWS's rate (ListTables has no
// published rate: 25 a second, three times over, 0.12 s a page), not 300 s a page, nor 10,000 pages.
TEST_F(HostileAnswers, AnEndlessSlowListingEndsWithinOneCallsDeadline) {
  std::atomic<int> pages{0};
  FaultProxy proxy({.answer = [&](const ProxiedCall& call) -> std::optional<MadeAnswer> {
    if (call.operation == "ListTables") {
      clock_.advance(25);  // a page that takes 25 s
      return tables_page("page-" + std::to_string(++pages));
    }
    if (call.operation == "DescribeTable") {
      clock_.advance(100);  // the caller's own look-up between pages: not the listing's time
      return json_answer(R"({"Table":{"TableName":"t"}})", "", 0, "");
    }
    return std::nullopt;
  }});
  auto ddb = session(proxy.url())->client("dynamodb");
  const drossmark::Timestamp started = clock_.now();
  try {
    ddb->paginate_all("ListTables");
    FAIL() << "an endless listing must fail";
  } catch (const aws::PaginationError& e) {
    EXPECT_NE(std::string(e.what()).find("dynamodb ListTables still had more pages after 325 s (13 pages read), "
                                         "the time one call may take beside its pages' time at AWS's rate"),
              std::string::npos)
        << e.what();
  }
  // The 13th page began with 1.56 s left (300 s + 13 x 0.12 s - 12 x 25 s).
  EXPECT_EQ(pages.load(), 13);
  EXPECT_EQ(clock_.now().micros_since(started), 325'000'000);

  // A loop written by hand over the same guard: its own page calls are charged to it, the look-ups it
  // makes for each page are not, and once its time is up no page is asked for at all.
  pages = 0;
  aws::PageWalk walk("dynamodb", "ListTables");
  Json params = Json::object();
  int described = 0;
  try {
    while (true) {
      const Json page = ddb->call("ListTables", params);
      ddb->call("DescribeTable", {{"TableName", "t"}});
      ++described;
      walk.next(page.at("LastEvaluatedTableName"));
      params["ExclusiveStartTableName"] = page.at("LastEvaluatedTableName");
    }
  } catch (const aws::PaginationError& e) {
    EXPECT_NE(std::string(e.what()).find("still had more pages after 325 s (13 pages read)"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(pages.load(), 13);
  EXPECT_EQ(described, 13);
  EXPECT_DOUBLE_EQ(walk.seconds(), 325.0);
  EXPECT_THROW(ddb->call("ListTables", params), aws::PaginationError);
  EXPECT_EQ(pages.load(), 13);
}

}  // namespace
