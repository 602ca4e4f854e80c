#include "aws/http.hpp"

#include <gtest/gtest.h>

#include "support/http_server.hpp"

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
