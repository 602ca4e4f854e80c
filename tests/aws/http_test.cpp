#include "aws/http.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "aws/wire.hpp"
#include "support/http_server.hpp"
#include "support/resident_at_count_fall.hpp"

using drossmark::testing::HttpServer;
using drossmark::testing::RawServer;

TEST(Http, SendsPathAsIsAndReturnsLowerCaseHeaders) {
  HttpServer server;
  server.http().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_header("X-Amzn-RequestId", "req-1");
    res.set_content("<Error/>", "text/xml");
  });
  server.http().Put(".*", [](const httplib::Request& req, httplib::Response& res) { res.set_content(req.body, "text/plain"); });
  server.start();

  auto resp = aws::http::send("GET", server.url() + "/bucket/a/../b%2Fc?list-type=2", {{"X-Custom", "v"}}, "");
  EXPECT_EQ(resp.status, 404);
  EXPECT_EQ(resp.body, "<Error/>");
  EXPECT_EQ(resp.headers.at("x-amzn-requestid"), "req-1");
  EXPECT_EQ(resp.headers.at("content-type"), "text/xml");
  auto put = aws::http::send("PUT", server.url() + "/k", {{"Content-Type", "application/octet-stream"}}, "payload");
  EXPECT_EQ(put.body, "payload");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // S3 keys hold "..", "//" and encoded slashes: the path must reach the server untouched.
  EXPECT_EQ(reqs[0].target, "/bucket/a/../b%2Fc?list-type=2");
  EXPECT_EQ(reqs[0].header("X-Custom"), "v");
  EXPECT_EQ(reqs[0].header("Expect"), "");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].body, "payload");
}

TEST(Http, CutOffBodyRefusedConnectionAndInjectedHeadersAreErrors) {
  {
    RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nContent-Type: text/xml\r\n\r\n<Resp");
    try {
      aws::http::send("POST", raw.url() + "/", {}, "Action=X");
      FAIL() << "a cut-off body must not pass";
    } catch (const aws::TransportError& e) {
      EXPECT_NE(std::string(e.what()).find("cut off"), std::string::npos) << e.what();
    }
  }
  std::string closed_url;
  {
    RawServer gone("");
    closed_url = gone.url();
  }
  try {
    aws::http::send("GET", closed_url + "/file?X-Amz-Signature=SECRETSIG&X-Amz-Security-Token=SECRETTOKEN", {}, "",
                    {.connect_timeout_seconds = 2});
    FAIL() << "nothing listens there";
  } catch (const aws::TransportError& e) {
    std::string what = e.what();
    EXPECT_EQ(what.find("SECRET"), std::string::npos) << what;
    EXPECT_NE(what.find(closed_url), std::string::npos) << what;
  }

  HttpServer server;
  server.http().Get(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
  server.start();
  EXPECT_THROW(aws::http::send("GET", server.url() + "/", {{"X-Meta", "a\r\nInjected: yes"}}, ""), aws::Error);
  EXPECT_THROW(aws::http::send("GET", "file:///etc/passwd", {}, ""), aws::TransportError);
  EXPECT_EQ(server.request_count(), 0u);
}

// A silent or trickling endpoint and an endless answer are bounded: by the total time-out (a byte a
// second never trips the idle guard) and by the body limit (not retried: it would come again).
TEST(Http, TotalTimeOutAndBodyLimitBoundWhatAnEndpointCanCost) {
  HttpServer server;
  server.http().Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
      // At most 10 s of one byte each 100 ms; stops as soon as the client hangs up.
      for (int i = 0; i < 100; ++i) {
        if (!sink.write(" ", 1)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      sink.done();
      return true;
    });
  });
  server.http().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(3 << 20, 'x'), "application/json");
  });
  server.http().Get("/big-chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
      const std::string block(64 << 10, 'x');
      for (int i = 0; i < 48 && sink.write(block.data(), block.size()); ++i) {
      }
      sink.done();
      return true;
    });
  });
  server.start();

  try {
    aws::http::send("GET", server.url() + "/trickle", {}, "",
                    {.read_timeout_seconds = 5, .total_timeout_seconds = 0.5});
    FAIL() << "a trickled answer must time out";
  } catch (const aws::TransportError& e) {
    EXPECT_NE(std::string(e.what()).find("Timed out"), std::string::npos) << e.what();
  }

  for (const char* path : {"/big", "/big-chunked"}) {
    try {
      aws::http::send("GET", server.url() + path, {}, "", {.max_body_bytes = 1 << 20});
      FAIL() << path << " is over the limit";
    } catch (const aws::TransportError& e) {
      FAIL() << path << ": an answer too large is no lost answer: " << e.what();
    } catch (const aws::Error& e) {
      EXPECT_NE(std::string(e.what()).find("larger than 1 MiB"), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(aws::http::send("GET", server.url() + "/big", {}, "", {.max_body_bytes = 4 << 20}).body.size(),
            std::size_t{3} << 20);
  EXPECT_EQ(aws::http::describe_timeouts({}), "5 s to connect, 30 s without data, 300 s in all");
}

// An endpoint's user info (AWS_ENDPOINT_URL=http://user:password@host) never reaches a message.
TEST(Http, UserInfoOfAnEndpointIsMaskedInMessages) {
  EXPECT_EQ(aws::http::shown_url("http://user:secret@127.0.0.1:5000/base?X-Amz-Signature=s"),
            "http://***@127.0.0.1:5000/base");
  EXPECT_EQ(aws::http::shown_url("https://a@b@host"), "https://***@host");
  EXPECT_EQ(aws::http::shown_url("http://host:1/p@q"), "http://host:1/p@q");  // an @ of the path stays
  EXPECT_EQ(aws::http::shown_url("user:secret@host/x"), "***@host/x");
  std::string closed_url;
  {
    RawServer gone("");
    closed_url = gone.url();
  }
  const std::string with_user = "http://user:secret@" + closed_url.substr(std::string("http://").size());
  try {
    aws::http::send("GET", with_user + "/", {}, "", {.connect_timeout_seconds = 2});
    FAIL() << "nothing listens there";
  } catch (const aws::TransportError& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.find("secret"), std::string::npos) << what;
    EXPECT_NE(what.find("http://***@" + closed_url.substr(7)), std::string::npos) << what;
  }
}

// Many answers read at once share one budget: an answer that would take the bytes held past it fails
// as a lost answer (so the look-up is recorded as failed), the process never holding more; the bytes
// come back when an answer is gone.
TEST(Http, AnswersInFlightShareOneProcessWideBudget) {
  HttpServer server;
  server.http().Get("/600k", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(600 << 10, 'x'), "application/json");
  });
  server.start();
  const std::size_t before = aws::http::answer_budget_bytes();
  EXPECT_EQ(before, aws::http::DEFAULT_ANSWER_BUDGET_BYTES);
  aws::http::set_answer_budget_bytes(std::size_t{1} << 20);
  struct Restore {
    std::size_t bytes;
    ~Restore() { aws::http::set_answer_budget_bytes(bytes); }
  } restore{before};

  const std::size_t base = aws::http::answer_bytes_in_flight();
  {
    auto held = aws::http::send("GET", server.url() + "/600k", {}, "");
    EXPECT_EQ(held.body.size(), std::size_t{600} << 10);
    EXPECT_EQ(aws::http::answer_bytes_in_flight(), base + (std::size_t{600} << 10));
    try {
      aws::http::send("GET", server.url() + "/600k", {}, "");
      FAIL() << "two answers of 600 KiB do not fit a budget of 1 MiB";
    } catch (const aws::TransportError& e) {
      EXPECT_NE(std::string(e.what()).find("would pass the 1 MiB this process keeps for answers at once"),
                std::string::npos)
          << e.what();
    }
    // The refused answer gave back what it had taken.
    EXPECT_EQ(aws::http::answer_bytes_in_flight(), base + (std::size_t{600} << 10));
    // An answer moved on keeps its share until it is gone.
    aws::HttpResponse moved = std::move(held);
    EXPECT_EQ(aws::http::answer_bytes_in_flight(), base + (std::size_t{600} << 10));
  }
  EXPECT_EQ(aws::http::answer_bytes_in_flight(), base);
  EXPECT_EQ(aws::http::send("GET", server.url() + "/600k", {}, "").body.size(), std::size_t{600} << 10);
  EXPECT_EQ(aws::http::answer_bytes_in_flight(), base);
}

// A large share of the budget hands what it counted back to the system before its count falls: the
// blocks it counted are freed first (its holder declares it first), and those the allocator would keep
// (blocks between others still in use, which no freeing can return by itself) are gone from the
// process by the time the count says their room is free. The resident size is read the moment the count
// falls.
TEST(Http, MemoryAShareCountedGoesBackToTheSystemBeforeItsCount) {
  using drossmark::testing::kFreedMemoryShowsInResidentSize;
  if (!kFreedMemoryShowsInResidentSize) GTEST_SKIP() << "resident size says nothing of freed memory here";
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  constexpr std::size_t kHeld = 64 * kMiB;
  constexpr std::size_t kBlock = 64 << 10;  // under the size malloc maps for itself: from its heap
  struct Held {                             // as an answer holds its share: declared first
    std::shared_ptr<aws::AnswerShare> share = std::make_shared<aws::AnswerShare>();
    std::vector<std::string> blocks;
  };
  auto held = std::make_unique<Held>();
  // Each block is followed by a small one that stays: freed blocks cannot join the heap's free end
  // (which free() returns by itself), so only a trim of the heap hands them back.
  std::vector<std::unique_ptr<char[]>> staying;
  for (std::size_t i = 0; i < kHeld / kBlock; ++i) {
    held->blocks.emplace_back(kBlock - 64, 'x');
    staying.push_back(std::make_unique<char[]>(48));
  }
  held->share->take_anyway(kHeld);
  const std::size_t counted = aws::http::answer_bytes_in_flight();
  const std::size_t resident = drossmark::testing::resident_bytes_exact();
  ASSERT_GT(resident, kHeld);

  const auto seen = drossmark::testing::resident_when_count_falls(counted, [&] { held.reset(); });
  ASSERT_TRUE(seen.fell) << "the share's count never fell";
  EXPECT_EQ(aws::http::answer_bytes_in_flight(), counted - kHeld);
  EXPECT_LE(seen.resident + kHeld / 2, resident)
      << "when the count fell, " << seen.resident / kMiB << " MiB were resident of " << resident / kMiB
      << " MiB before the release";
}
