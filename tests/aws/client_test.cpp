// The client against fake endpoints on 127.0.0.1: signing, retries through the injected clock,
// unreadable answers, pagination, S3 addressing and region redirects.
#include "aws/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <tuple>

#include "aws/env_guard.hpp"
#include "aws/retry_notices.hpp"
#include "aws/session.hpp"
#include "drossmark/util/log.hpp"
#include "support/http_server.hpp"

using drossmark::Json;
using drossmark::testing::EnvGuard;
using drossmark::testing::HttpServer;
using drossmark::testing::RawServer;

namespace {

const aws::Credentials kCreds{.access_key_id = "AKIDTEST", .secret_access_key = "SECRETKEY-do-not-show",
                              .session_token = "SECRETTOKEN-do-not-show"};

// Every wait goes through this clock, so backoff costs no time and can be inspected.
class ClockFixture : public ::testing::Test {
 protected:
  ClockFixture() : clock_(drossmark::Timestamp::utc(2025, 1, 15, 10, 30)) { drossmark::set_default_clock(&clock_); }
  ~ClockFixture() override { drossmark::set_default_clock(nullptr); }

  std::shared_ptr<aws::Client> client(const std::string& service, const std::string& url,
                                      std::optional<int> max_attempts = std::nullopt,
                                      const std::string& region = "us-east-1") {
    return aws::make_session(kCreds, region, url)->client(service, aws::ClientOptions{.max_attempts = max_attempts});
  }

  EnvGuard env_;
  drossmark::ManualClock clock_;
};

using ClientRetries = ClockFixture;
using ClientAnswers = ClockFixture;
using ClientPagination = ClockFixture;
using ClientS3 = ClockFixture;

void json_answer(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/x-amz-json-1.0");
}

}  // namespace

// (Throttled answers are asked again past the attempts, within the call's deadline: pacing_test.cpp.)
TEST_F(ClientRetries, ServerErrorsAreRetriedWithBackoffUpToTheAttemptLimit) {
  HttpServer server;
  server.http().Post("/", [](const httplib::Request&, httplib::Response& res) {
    json_answer(res, 500, R"({"__type":"com.amazonaws.dynamodb.v20120810#InternalServerError","message":"Internal error"})");
  });
  server.start();

  try {
    client("dynamodb", server.url())->call("ListTables");
    FAIL() << "a server error must surface once the attempts are spent";
  } catch (const aws::ServiceError& e) {
    EXPECT_EQ(e.code(), "InternalServerError");
    EXPECT_EQ(e.message(), "Internal error");
    EXPECT_EQ(e.http_status(), 500);
    EXPECT_EQ(e.operation(), "ListTables");
  }
  EXPECT_EQ(server.request_count(), 3u);
  auto sleeps = clock_.sleeps();
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_GE(sleeps[0], 0.0);
  EXPECT_LT(sleeps[0], 1.0);
  EXPECT_LT(sleeps[1], 2.0);

  // The limit comes from the client option, else AWS_MAX_ATTEMPTS.
  env_.set("AWS_MAX_ATTEMPTS", "5");
  EXPECT_THROW(client("dynamodb", server.url())->call("ListTables"), aws::ServiceError);
  EXPECT_EQ(server.request_count(), 3u + 5u);
  EXPECT_THROW(client("dynamodb", server.url(), 1)->call("ListTables"), aws::ServiceError);
  EXPECT_EQ(server.request_count(), 3u + 5u + 1u);
  EXPECT_EQ(clock_.sleeps().size(), 2u + 4u);
}

// Threads failed together must not come back together: each draws its own jitter.
TEST_F(ClientRetries, ThreadsRetriedTogetherDoNotRetryInStep) {
  HttpServer server;
  server.http().Post("/", [](const httplib::Request&, httplib::Response& res) {
    json_answer(
        res, 500,
        R"({"__type":"com.amazonaws.dynamodb.v20120810#InternalServerError","message":"Internal error"})");
  });
  server.start();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back(
        [&] { EXPECT_THROW(client("dynamodb", server.url(), 2)->call("ListTables"), aws::ServiceError); });
  for (auto& t : threads) t.join();
  const auto sleeps = clock_.sleeps();
  ASSERT_EQ(sleeps.size(), 8u);
  for (double s : sleeps) {
    EXPECT_GE(s, 0.0);
    EXPECT_LT(s, 1.0);
  }
  EXPECT_EQ(std::set<double>(sleeps.begin(), sleeps.end()).size(), 8u)
      << "two threads waited exactly as long";
}

TEST_F(ClientRetries, ServerErrorsAreRetriedAndOtherErrorsAreNot) {
  HttpServer server;
  std::atomic<int> n{0};
  server.http().Post("/", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("X-Amz-Target").find("DescribeTable") != std::string::npos) {
      json_answer(res, 400, R"({"__type":"AccessDeniedException","message":"not allowed"})");
      return;
    }
    if (++n <= 2) {
      res.status = 503;
      res.set_content("<html>Service Unavailable</html>", "text/html");  // a proxy's page, not AWS's
      return;
    }
    json_answer(res, 200, R"({"TableNames":["t1"]})");
  });
  server.start();

  Json out = client("dynamodb", server.url())->call("ListTables");
  EXPECT_EQ(out.at("TableNames"), Json::array({"t1"}));
  EXPECT_EQ(server.request_count(), 3u);

  EXPECT_THROW(client("dynamodb", server.url())->call("DescribeTable", {{"TableName", "t1"}}), aws::ServiceError);
  EXPECT_EQ(server.request_count(), 4u);
  EXPECT_EQ(clock_.sleeps().size(), 2u);
}

TEST_F(ClientRetries, ConnectionFailuresAreRetriedThenReported) {
  std::string url;
  {
    RawServer gone("");
    url = gone.url();
  }
  EXPECT_THROW(client("dynamodb", url)->call("ListTables"), aws::TransportError);
  EXPECT_EQ(clock_.sleeps().size(), 2u);
}

// A region whose endpoints do not answer fails every call there alike: its retries are told once per
// region, whatever the service or operation, and the others are counted for the scan's summary.
TEST_F(ClientRetries, RetriesAreToldOncePerCauseAndRegion) {
  std::string url;
  {
    RawServer gone("");
    url = gone.url();
  }
  aws::retry_notices::reset();
  drossmark::log::Capture capture;
  for (const auto& [service, operation, region] :
       std::vector<std::tuple<std::string, std::string, std::string>>{{"dynamodb", "ListTables", "eu-west-1"},
                                                                       {"ec2", "DescribeVolumes", "eu-west-1"},
                                                                       {"dynamodb", "ListTables", "ap-south-1"}})
    EXPECT_THROW(client(service, url, std::nullopt, region)->call(operation), aws::TransportError);
  std::vector<std::string> told;
  for (const auto& m : capture.messages(spdlog::level::warn))
    if (m.find("trying again") != std::string::npos) told.push_back(m);
  ASSERT_EQ(told.size(), 2u) << ::testing::PrintToString(told);
  EXPECT_NE(told[0].find("ListTables in eu-west-1"), std::string::npos) << told[0];
  EXPECT_NE(told[1].find("in ap-south-1"), std::string::npos) << told[1];
  auto untold = aws::retry_notices::untold();
  ASSERT_EQ(untold.size(), 2u);
  EXPECT_EQ(untold[0].region, "eu-west-1");
  EXPECT_EQ(untold[0].count, 3u);  // the first call's second retry, the second call's two
  EXPECT_EQ(untold[1].region, "ap-south-1");
  EXPECT_EQ(untold[1].count, 1u);

  // Throttled answers asked again are counted per region alike (the progress display tells the first):
  // two calls throttled twice each before AWS answers are one cause told and three counted.
  HttpServer server;
  std::atomic<int> n{0};
  server.http().Post("/", [&](const httplib::Request&, httplib::Response& res) {
    if (++n % 3 != 0) {
      json_answer(res, 400, R"({"__type":"ThrottlingException","message":"Rate exceeded"})");
      return;
    }
    json_answer(res, 200, R"({"TableNames":[]})");
  });
  server.start();
  for (int i = 0; i < 2; ++i) EXPECT_NO_THROW(client("dynamodb", server.url(), std::nullopt, "us-west-2")->call("ListTables"));
  untold = aws::retry_notices::untold();
  ASSERT_EQ(untold.size(), 3u);
  EXPECT_EQ(untold[2].cause, "throttled");
  EXPECT_EQ(untold[2].region, "us-west-2");
  EXPECT_EQ(untold[2].count, 3u);
  aws::retry_notices::reset();
  EXPECT_TRUE(aws::retry_notices::untold().empty());
}

// A call's attempts share one deadline: an endpoint that trickles its answer holds the call for the
// total time-out once, not once per attempt (three attempts of five minutes each were a quarter hour).
TEST_F(ClientRetries, OneDeadlineCoversEveryAttemptOfACall) {
  HttpServer server;
  server.http().Post("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/x-amz-json-1.0", [](size_t, httplib::DataSink& sink) {
      for (int i = 0; i < 100; ++i) {  // a byte each 100 ms; stops when the client hangs up
        if (!sink.write(" ", 1)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      sink.done();
      return true;
    });
  });
  server.start();
  aws::AwsClient ddb({.service_name = "dynamodb",
                      .region = "us-east-1",
                      .endpoint_url = server.url(),
                      .max_attempts = 3,
                      .http = {.read_timeout_seconds = 5, .total_timeout_seconds = 0.6}});
  try {
    ddb.call("ListTables");
    FAIL() << "a trickled answer must time out";
  } catch (const aws::TransportError& e) {
    EXPECT_NE(std::string(e.what()).find("no time is left for another attempt"), std::string::npos) << e.what();
  }
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(clock_.sleeps().empty());
}

// One byte that is not UTF-8 in one name of a JSON answer does not cost the whole answer: it reads as
// U+FFFD (which the readers of identifiers refuse for that item alone), and the other items stand.
TEST_F(ClientAnswers, AByteThatIsNotUtf8CostsOneNameNotTheAnswer) {
  HttpServer server;
  server.http().Post("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"logGroups\":[{\"logGroupName\":\"/a\"},{\"logGroupName\":\"/b\xff\"}]}",
                    "application/x-amz-json-1.1");
  });
  server.start();
  const Json out = client("logs", server.url())->call("DescribeLogGroups");
  ASSERT_EQ(out.at("logGroups").size(), 2u);
  EXPECT_EQ(out["logGroups"][0]["logGroupName"], "/a");
  EXPECT_EQ(out["logGroups"][1]["logGroupName"], "/b\xEF\xBF\xBD");
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(ClientAnswers, MalformedOrCutOffBodiesAreClearErrors) {
  HttpServer server;
  server.http().Post("/", [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Content-Type").find("x-amz-json") != std::string::npos) {
      json_answer(res, 200, R"({"TableNames": ["a", )");
    } else {
      res.set_content("<GetCallerIdentityResponse><GetCallerIdentityResult><Account>1234", "text/xml");
    }
  });
  server.start();
  for (const auto& [service, op] : std::vector<std::pair<std::string, std::string>>{
           {"dynamodb", "ListTables"}, {"sts", "GetCallerIdentity"}}) {
    try {
      client(service, server.url())->call(op);
      FAIL() << service << " must not accept a broken body";
    } catch (const aws::ServiceError& e) {
      FAIL() << "a broken 200 answer is not a service error: " << e.what();
    } catch (const aws::Error& e) {
      std::string what = e.what();
      EXPECT_NE(what.find(op), std::string::npos) << what;
    }
  }
  // Asked again like a lost answer (a body spoilt on the way), then reported.
  EXPECT_EQ(server.request_count(), 6u);

  // A body shorter than its Content-Length: a transport failure, retried, then reported.
  RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 500\r\nContent-Type: application/x-amz-json-1.0\r\n\r\n{\"TableNames\":[");
  EXPECT_THROW(client("dynamodb", raw.url())->call("ListTables"), aws::TransportError);
  EXPECT_EQ(raw.connections(), 3);
}

// Answers that parse into "nothing there" although they are not the operation's document: to a
// scanner an empty listing or no datapoints is evidence, so each must fail instead.
TEST_F(ClientAnswers, AnswersThatAreNotTheOperationsDocumentNeverReadAsEmpty) {
  struct Case {
    std::string service, operation, body;
    Json params = Json::object();
  };
  const std::vector<Case> cases = {
      {"ec2", "DescribeVolumes", ""},
      {"ec2", "DescribeVolumes", "<html><body><h1>Service Unavailable</h1></body></html>"},
      {"ec2", "DescribeVolumes", "<DescribeSnapshotsResponse><snapshotSet/></DescribeSnapshotsResponse>"},
      {"cloudwatch",
       "GetMetricStatistics",
       "<?xml version=\"1.0\"?>\n<GetMetricStatisticsResponse/>",
       {{"Namespace", "AWS/EC2"},
        {"MetricName", "CPUUtilization"},
        {"StartTime", "2025-01-01T00:00:00Z"},
        {"EndTime", "2025-01-02T00:00:00Z"},
        {"Period", 3600},
        {"Statistics", {"Average"}}}},
      {"dynamodb", "ListTables", "  "},
      {"lambda", "ListFunctions", ""},
      {"s3", "ListBuckets", "<HTML><body>Welcome to the hotel network</body></HTML>"},
  };
  for (const auto& c : cases) {
    HttpServer server;
    const std::string body = c.body;
    auto answer = [body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "text/xml");
    };
    server.http().Post(".*", answer);
    server.http().Get(".*", answer);
    server.start();
    try {
      const Json out = client(c.service, server.url())->call(c.operation, c.params);
      ADD_FAILURE() << c.service << " " << c.operation << " read \"" << c.body << "\" as " << out.dump();
    } catch (const aws::ServiceError& e) {
      ADD_FAILURE() << "a 200 answer is not a service error: " << e.what();
    } catch (const aws::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.operation), std::string::npos) << e.what();
    }
    EXPECT_EQ(server.request_count(), 3u)
        << c.service << " " << c.operation << ": asked again before failing";
  }

  // What these operations do answer when there is nothing is still read as nothing.
  HttpServer server;
  server.http().Post("/", [](const httplib::Request& req, httplib::Response& res) {
    if (req.body.find("Action=DescribeVolumes") != std::string::npos)
      res.set_content(
          "<DescribeVolumesResponse "
          "xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"><requestId>r</requestId>"
          "<volumeSet/></DescribeVolumesResponse>",
          "text/xml");
    else
      res.set_content("<GetCallerIdentityResponse><GetCallerIdentityResult/></GetCallerIdentityResponse>",
                      "text/xml");
  });
  server.start();
  EXPECT_EQ(client("ec2", server.url())->call("DescribeVolumes"), Json({{"Volumes", Json::array()}}));
  EXPECT_EQ(client("sts", server.url())->call("GetCallerIdentity"), Json::object());
  EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(ClientAnswers, RequestsAreSignedAndSecretsStayOutOfLogsAndErrors) {
  drossmark::log::Capture capture;
  HttpServer server;
  server.http().Post("/", [](const httplib::Request&, httplib::Response& res) {
    json_answer(res, 500, R"({"__type":"InternalServerError","message":"slow"})");
  });
  server.start();
  std::string what;
  try {
    client("dynamodb", server.url(), 2, "eu-west-1")->call("ListTables");
  } catch (const aws::Error& e) {
    what = e.what();
  }
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::string auth = reqs[0].header("Authorization");
  EXPECT_EQ(auth.rfind("AWS4-HMAC-SHA256 Credential=AKIDTEST/20250115/eu-west-1/dynamodb/aws4_request, SignedHeaders=", 0), 0u)
      << auth;
  EXPECT_NE(auth.find("x-amz-security-token"), std::string::npos);
  EXPECT_EQ(reqs[0].header("X-Amz-Date"), "20250115T103000Z");
  EXPECT_EQ(reqs[0].header("X-Amz-Security-Token"), "SECRETTOKEN-do-not-show");
  EXPECT_EQ(what.find("SECRET"), std::string::npos) << what;
  for (const auto& r : capture.records()) EXPECT_EQ(r.message.find("SECRET"), std::string::npos) << r.message;
}

TEST_F(ClientAnswers, ParametersAreValidatedBeforeAnyRequest) {
  HttpServer server;
  server.http().Post("/", [](const httplib::Request&, httplib::Response& res) { json_answer(res, 200, "{}"); });
  server.start();
  EXPECT_THROW(client("dynamodb", server.url())->call("DescribeTable", Json::object()), aws::ParamValidationError);
  EXPECT_THROW(client("dynamodb", server.url())->call("DescribeTable", {{"TableName", 5}}), aws::ParamValidationError);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(ClientTokens, TokenExpressions) {
  Json page = {{"NextMarker", ""}, {"Contents", {{{"Key", "a"}}, {{"Key", "z"}}}}, {"Nested", {{"Token", "t"}}}};
  EXPECT_EQ(aws::evaluate_token_expression(page, "NextMarker || Contents[-1].Key"), "z");
  EXPECT_EQ(aws::evaluate_token_expression(page, "Contents[0].Key"), "a");
  EXPECT_EQ(aws::evaluate_token_expression(page, "Nested.Token"), "t");
  EXPECT_TRUE(aws::evaluate_token_expression(page, "Missing").is_null());
  EXPECT_TRUE(aws::evaluate_token_expression(page, "Contents[5].Key").is_null());
  EXPECT_TRUE(aws::evaluate_token_expression(Json::object(), "NextMarker || Contents[-1].Key").is_null());
}

TEST_F(ClientPagination, FollowsTokensAndStopsOnEmptyOrRepeatedOnes) {
  HttpServer server;
  std::atomic<bool> loop{false};
  server.http().Post("/", [&](const httplib::Request& req, httplib::Response& res) {
    Json in = Json::parse(req.body);
    if (loop) {
      json_answer(res, 200, R"({"TableNames":["x"],"LastEvaluatedTableName":"x"})");
    } else if (!in.contains("ExclusiveStartTableName")) {
      json_answer(res, 200, R"({"TableNames":["a","b"],"LastEvaluatedTableName":"b"})");
    } else if (in["ExclusiveStartTableName"] == "b") {
      json_answer(res, 200, R"({"TableNames":["c"],"LastEvaluatedTableName":""})");
    } else {
      json_answer(res, 400, R"({"__type":"ValidationException","message":"bad token"})");
    }
  });
  server.start();
  auto ddb = client("dynamodb", server.url());
  std::vector<std::string> names;
  for (const auto& page : ddb->paginate_all("ListTables", {{"Limit", 2}}))
    for (const auto& n : page.at("TableNames")) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(Json::parse(reqs[1].body).at("Limit"), 2);

  // Stopping early.
  int pages = 0;
  ddb->paginate("ListTables", Json::object(), [&](const Json&) { return ++pages < 1; });
  EXPECT_EQ(pages, 1);

  // A server that hands back the same token forever does not trap the caller, nor pass for a complete
  // listing: the walk fails naming the operation.
  loop = true;
  try {
    ddb->paginate_all("ListTables");
    FAIL() << "a repeated token must fail the listing";
  } catch (const aws::PaginationError& e) {
    EXPECT_NE(std::string(e.what()).find("dynamodb ListTables returned a page token it had returned before"),
              std::string::npos)
        << e.what();
  }
}

TEST_F(ClientPagination, AFreshTokenOnEveryPageEndsAtThePageLimit) {
  HttpServer server;
  std::atomic<int> served{0};
  server.http().Post("/", [&](const httplib::Request&, httplib::Response& res) {
    json_answer(res, 200, R"({"TableNames":["t"],"LastEvaluatedTableName":"t)" + std::to_string(++served) + "\"}");
  });
  server.start();
  aws::AwsClient ddb({.service_name = "dynamodb", .region = "us-east-1", .endpoint_url = server.url(),
                      .max_pages = 5});
  int pages = 0;
  try {
    ddb.paginate("ListTables", Json::object(), [&](const Json&) { return ++pages > 0; });
    FAIL() << "an endless listing must fail";
  } catch (const aws::PaginationError& e) {
    EXPECT_NE(std::string(e.what()).find("dynamodb ListTables still had more pages after 5"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(pages, 5);
  EXPECT_EQ(served.load(), 5);
  // The default stops a hostile endpoint, and still covers the largest real listing.
  EXPECT_EQ(aws::ClientConfig{}.max_pages, aws::PageWalk::MAX_PAGES);

  // The guard of hand-written loops: the same checks, whatever the token's form.
  aws::PageWalk walk("bedrock", "ListProvisionedModelThroughputs", 3);
  walk.next(std::string("a"));
  EXPECT_THROW(walk.next(std::string("a")), aws::PaginationError);
  aws::PageWalk lists("s3", "ListObjectVersions", 3);
  lists.next(Json::array({"k", "v1"}));
  lists.next(Json::array({"k", "v2"}));
  EXPECT_THROW(lists.next(Json::array({"k", "v3"})), aws::PaginationError);
}

// A small rest-xml model in the manner of S3's listings: a marker taken from the last key while the
// answer says it is truncated, and a pair of tokens where the second may be absent.
std::shared_ptr<const aws::ServiceModel> listing_model() {
  Json service = Json::parse(R"({
    "metadata": {"protocol": "rest-xml", "endpointPrefix": "s3", "serviceId": "S3", "apiVersion": "2006-03-01"},
    "operations": {
      "ListObjects": {"name": "ListObjects", "http": {"method": "GET", "requestUri": "/{Bucket}"},
                      "input": {"shape": "ListReq"}, "output": {"shape": "ListOut"}},
      "ListVersions": {"name": "ListVersions", "http": {"method": "GET", "requestUri": "/{Bucket}?versions"},
                       "input": {"shape": "VerReq"}, "output": {"shape": "VerOut"}}},
    "shapes": {
      "ListReq": {"type": "structure", "required": ["Bucket"], "members": {
        "Bucket": {"shape": "S", "location": "uri", "locationName": "Bucket"},
        "Marker": {"shape": "S", "location": "querystring", "locationName": "marker"}}},
      "ListOut": {"type": "structure", "members": {
        "IsTruncated": {"shape": "B"}, "NextMarker": {"shape": "S"}, "Contents": {"shape": "Objs", "flattened": true}}},
      "VerReq": {"type": "structure", "required": ["Bucket"], "members": {
        "Bucket": {"shape": "S", "location": "uri", "locationName": "Bucket"},
        "KeyMarker": {"shape": "S", "location": "querystring", "locationName": "key-marker"},
        "VersionIdMarker": {"shape": "S", "location": "querystring", "locationName": "version-id-marker"}}},
      "VerOut": {"type": "structure", "members": {
        "IsTruncated": {"shape": "B"}, "NextKeyMarker": {"shape": "S"}, "NextVersionIdMarker": {"shape": "S"},
        "Versions": {"shape": "Objs", "locationName": "Version", "flattened": true}}},
      "Objs": {"type": "list", "member": {"shape": "Obj"}, "flattened": true},
      "Obj": {"type": "structure", "members": {"Key": {"shape": "S"}}},
      "S": {"type": "string"}, "B": {"type": "boolean"}}})");
  Json paginators = Json::parse(R"({
    "ListObjects": {"input_token": "Marker", "output_token": "NextMarker || Contents[-1].Key",
                    "more_results": "IsTruncated", "result_key": "Contents"},
    "ListVersions": {"input_token": ["KeyMarker", "VersionIdMarker"],
                     "output_token": ["NextKeyMarker", "NextVersionIdMarker"],
                     "more_results": "IsTruncated", "result_key": "Versions"}})");
  return std::make_shared<const aws::ServiceModel>(service, paginators);
}

TEST_F(ClientPagination, MarkersFromLastKeyAndTokenPairsWhileTruncated) {
  HttpServer server;
  server.http().Get("/bkt", [](const httplib::Request& req, httplib::Response& res) {
    std::string body;
    if (req.has_param("versions")) {
      if (!req.has_param("key-marker"))
        body = "<R><IsTruncated>true</IsTruncated><NextKeyMarker>k1</NextKeyMarker>"
               "<NextVersionIdMarker>v1</NextVersionIdMarker><Version><Key>k1</Key></Version></R>";
      else if (req.get_param_value("key-marker") == "k1")
        body = "<R><IsTruncated>true</IsTruncated><NextKeyMarker>k2</NextKeyMarker><Version><Key>k2</Key></Version></R>";
      else
        body = "<R><IsTruncated>false</IsTruncated><NextKeyMarker>k9</NextKeyMarker><Version><Key>k3</Key></Version></R>";
    } else if (!req.has_param("marker")) {
      body = "<R><IsTruncated>true</IsTruncated><Contents><Key>k1</Key></Contents><Contents><Key>k2</Key></Contents></R>";
    } else {
      body = "<R><IsTruncated>false</IsTruncated><Contents><Key>k3</Key></Contents></R>";
    }
    res.set_content(body, "application/xml");
  });
  server.start();
  aws::AwsClient s3({.service_name = "s3", .model = listing_model(), .region = "us-east-1",
                     .endpoint_url = server.url(), .credentials = aws::static_credentials(kCreds)});
  auto pages = s3.paginate_all("ListObjects", {{"Bucket", "bkt"}});
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[1].at("Contents")[0].at("Key"), "k3");

  // The third page says "not truncated": its leftover marker is not followed.
  auto versions = s3.paginate_all("ListVersions", {{"Bucket", "bkt"}});
  ASSERT_EQ(versions.size(), 3u);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_NE(reqs[1].target.find("marker=k2"), std::string::npos) << reqs[1].target;
  EXPECT_NE(reqs[3].target.find("key-marker=k1"), std::string::npos) << reqs[3].target;
  EXPECT_NE(reqs[3].target.find("version-id-marker=v1"), std::string::npos) << reqs[3].target;
  // A token the page no longer gives is dropped, not carried over from the page before.
  EXPECT_NE(reqs[4].target.find("key-marker=k2"), std::string::npos) << reqs[4].target;
  EXPECT_EQ(reqs[4].target.find("version-id-marker"), std::string::npos) << reqs[4].target;
}

TEST_F(ClientS3, RedirectToTheBucketRegionIsFollowedOnce) {
  HttpServer server;
  server.http().Get("/bkt", [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization").find("/eu-west-1/s3/") == std::string::npos) {
      res.status = 301;
      res.set_header("x-amz-bucket-region", "eu-west-1");
      res.set_content("<Error><Code>PermanentRedirect</Code><Message>elsewhere</Message></Error>", "application/xml");
      return;
    }
    res.set_content("<ListBucketResult><IsTruncated>false</IsTruncated><Name>bkt</Name></ListBucketResult>",
                    "application/xml");
  });
  server.start();
  auto s3 = client("s3", server.url());
  Json out = s3->call("ListObjectsV2", {{"Bucket", "bkt"}});
  EXPECT_EQ(out.at("Name"), "bkt");
  EXPECT_EQ(server.request_count(), 2u);
  // The bucket's region is remembered.
  s3->call("ListObjectsV2", {{"Bucket", "bkt"}});
  EXPECT_EQ(server.request_count(), 3u);
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(ClientS3, PresignedUrlsUseVirtualHostsAndPathStyleWhereNeeded) {
  struct Case {
    std::string region, bucket, prefix;
  };
  for (const auto& c : std::vector<Case>{
           {"eu-west-1", "my-bucket", "https://my-bucket.s3.eu-west-1.amazonaws.com/a%20b/c.txt?"},
           {"us-east-1", "my-bucket", "https://my-bucket.s3.amazonaws.com/a%20b/c.txt?"},
           {"eu-west-1", "my.dotted.bucket", "https://s3.eu-west-1.amazonaws.com/my.dotted.bucket/a%20b/c.txt?"},
       }) {
    auto s3 = aws::make_session(kCreds, c.region)->client("s3");
    std::string url = s3->presign("GetObject", {{"Bucket", c.bucket}, {"Key", "a b/c.txt"}}, 900);
    EXPECT_EQ(url.rfind(c.prefix, 0), 0u) << url;
    EXPECT_NE(url.find("X-Amz-Expires=900&"), std::string::npos) << url;
    EXPECT_NE(url.find("X-Amz-Credential=AKIDTEST%2F20250115%2F" + c.region + "%2Fs3%2Faws4_request"), std::string::npos)
        << url;
  }
  auto s3 = aws::make_session(kCreds, "eu-west-1")->client("s3");
  std::string week = s3->presign("GetObject", {{"Bucket", "b-1"}, {"Key", "k"}}, 30 * 86400);
  EXPECT_NE(week.find("X-Amz-Expires=604800&"), std::string::npos) << week;
  EXPECT_THROW(s3->presign("PutObject", {{"Bucket", "b-1"}, {"Key", "k"}}, 60), aws::Error);
}

// An endpoint URL with user-info ("http://user:pass@127.0.0.1:port") reaches the host and port alone:
// the user-info is never sent in the Host header, signed, written into a presigned link, nor printed.
TEST_F(ClientAnswers, EndpointUserInfoNeverReachesTheWireOrALink) {
  HttpServer server;
  server.http().Post("/", [](const httplib::Request&, httplib::Response& res) {
    json_answer(res, 200, R"({"TableNames": []})");
  });
  server.start();
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  const std::string with_user = "http://someone:hunter2-secret@" + host;
  for (const bool from_env : {false, true}) {
    SCOPED_TRACE(from_env ? "AWS_ENDPOINT_URL" : "the session's endpoint");
    std::shared_ptr<aws::Client> dynamodb;
    if (from_env) {
      env_.set("AWS_ENDPOINT_URL", with_user);
      dynamodb = aws::make_session(kCreds, "us-east-1")->client("dynamodb");
    } else {
      dynamodb = client("dynamodb", with_user);
    }
    drossmark::log::Capture logs;
    dynamodb->call("ListTables");
    const auto request = server.requests().back();
    EXPECT_EQ(request.header("Host"), host);
    EXPECT_EQ(request.header("Authorization").find("hunter2"), std::string::npos);
    for (const auto& [name, value] : request.headers) EXPECT_EQ(value.find("hunter2"), std::string::npos) << name;
    EXPECT_FALSE(logs.contains("hunter2"));
  }
  auto s3 = client("s3", with_user);
  const std::string link = s3->presign("GetObject", {{"Bucket", "b-1"}, {"Key", "k"}}, 60);
  EXPECT_EQ(link.rfind("http://" + host + "/b-1/k?", 0), 0u) << link;
  // A URL that names nothing but user-info is refused, its secret masked.
  try {
    client("dynamodb", "http://someone:hunter2-secret@/")->call("ListTables");
    FAIL() << "an endpoint without a host must be refused";
  } catch (const aws::Error& e) {
    EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("names no host"), std::string::npos) << e.what();
  }
}
