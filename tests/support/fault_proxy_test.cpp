// The fault proxy's own promises, where a scan test relies on them.
#include "support/fault_proxy.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/http_server.hpp"

namespace drossmark::testing {
namespace {

const char* const ERROR_DOCUMENT =
    "<ErrorResponse><Error><Code>TargetGroupNotFound</Code><Message>none</Message></Error></ErrorResponse>";
const char* const DOCUMENT = "<DescribeResponse><Result>whole</Result></DescribeResponse>";

// A spoiled body is a fault of a success answer. Spoiling an error answer would turn the code a client
// reads (and absorbs or retries) into a bare "400" no client retries: it loses the whole answer instead.
TEST(FaultProxy, MalformedSpoilsSuccessBodiesAndDropsErrorAnswers) {
  HttpServer upstream;
  upstream.http().Post("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(DOCUMENT, "text/xml");
  });
  upstream.http().Post("/error", [](const httplib::Request&, httplib::Response& res) {
    res.status = 400;
    res.set_content(ERROR_DOCUMENT, "text/xml");
  });
  upstream.start();

  FaultRates rates;
  rates.malformed = 1.0;
  FaultProxy proxy({.upstream = upstream.url(), .seed = 3, .rates = rates});
  httplib::Client client(proxy.url());

  for (const char* body : {"Action=One", "Action=Two", "Action=Three", "Action=Four"}) {
    const auto ok = client.Post("/ok", body, "application/x-www-form-urlencoded");
    ASSERT_TRUE(ok) << body;
    EXPECT_EQ(ok->status, 200);
    EXPECT_NE(ok->body, DOCUMENT) << body;

    const auto error = client.Post("/error", body, "application/x-www-form-urlencoded");
    EXPECT_FALSE(error) << body << " came back as " << error->status << " " << error->body;
  }
  EXPECT_EQ(proxy.stats().faults.at("malformed"), 8u);
}

}  // namespace
}  // namespace drossmark::testing
