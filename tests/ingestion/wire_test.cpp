// The CUR querier and the two recommendation importers through the real AWS client, against a fake
// JSON-protocol endpoint on 127.0.0.1 (Athena, Compute Optimizer and Cost Optimization Hub).
#include <gtest/gtest.h>

#include "aws/session.hpp"
#include "drossmark/ingestion/rightsizing_feed.hpp"
#include "drossmark/ingestion/savings_feed.hpp"
#include "drossmark/pricing/cur/cur_querier.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/time.hpp"
#include "support/http_server.hpp"

using drossmark::Json;
using drossmark::testing::HttpServer;

namespace {
// Answers by the X-Amz-Target operation name; unknown operations get a service error.
class FakeEndpoint {
 public:
  using Handler = std::function<std::pair<int, Json>(const Json& body)>;
  // Filled by each test before it makes calls. Handlers run while the client waits for its answer
  // and often capture test locals by reference, so those locals must outlive the last request.
  std::map<std::string, Handler> operations;

  // The route is registered before the server starts, so no request can arrive without a handler.
  // One POST route on "/" is enough, since the operation is named in a header and not in the path.
  FakeEndpoint() {
    server_.http().Post("/", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string target = req.get_header_value("X-Amz-Target");
      // "AmazonAthena.GetQueryResults" becomes "GetQueryResults". Without a dot, find returns
      // npos, npos + 1 wraps to 0 and the whole value is kept.
      const std::string op = target.substr(target.find('.') + 1);
      // Recorded before the lookup, so operations without a handler show up in targets() too.
      targets_.push_back(target);
      auto it = operations.find(op);
      // An empty body is read as "{}", because parsing an empty string would throw inside the
      // server.
      std::pair<int, Json> answer =
          it == operations.end() ? std::pair<int, Json>{400, {{"__type", "UnknownOperationException"}, {"message", op}}}
                                 : it->second(Json::parse(req.body.empty() ? "{}" : req.body));
      res.status = answer.first;
      res.set_content(answer.second.dump(), "application/x-amz-json-1.1");
    });
    server_.start();
  }
  // Passing the server's URL as the endpoint sends the real client's signed requests to this
  // process instead of AWS.
  std::shared_ptr<aws::Session> session() {
    return aws::make_session(aws::Credentials{.access_key_id = "AKIDEXAMPLE", .secret_access_key = "secret"},
                             "us-east-1", server_.url());
  }
  const std::vector<std::string>& targets() const { return targets_; }
  std::vector<drossmark::testing::RecordedRequest> requests() const { return server_.requests(); }

 private:
  HttpServer server_;
  std::vector<std::string> targets_;
};

// Builds one Athena result row, in which every value is text, numbers included.
Json cells(std::vector<std::string> values) {
  Json data = Json::array();
  for (auto& v : values) data.push_back({{"VarCharValue", v}});
  return {{"Data", data}};
}
}  // namespace

TEST(CostServicesWire, AthenaQueryRunsAgainstTheEndpoint) {
  // The manual clock records sleeps instead of waiting, so polling takes no real time. It is a
  // local installed globally, and therefore has to be removed before the test ends.
  drossmark::ManualClock clock(drossmark::Timestamp::utc(2025, 1, 1));
  drossmark::set_default_clock(&clock);
  FakeEndpoint endpoint;
  Json started;
  int polls = 0;
  endpoint.operations["StartQueryExecution"] = [&](const Json& body) {
    started = body;
    return std::pair<int, Json>{200, {{"QueryExecutionId", "qe-1"}}};
  };
  endpoint.operations["GetQueryExecution"] = [&](const Json& body) {
    // Checks inside handlers use EXPECT, since ASSERT returns without a value and would not
    // compile in a lambda that returns one.
    EXPECT_EQ(body["QueryExecutionId"], "qe-1");
    // The first poll answers RUNNING and the second SUCCEEDED, which forces exactly one wait
    // between them.
    const char* state = ++polls < 2 ? "RUNNING" : "SUCCEEDED";
    return std::pair<int, Json>{200, {{"QueryExecution", {{"QueryExecutionId", "qe-1"}, {"Status", {{"State", state}}}}}}};
  };
  endpoint.operations["GetQueryResults"] = [&](const Json& body) {
    // Only the first page starts with a header row. The second page's sole row is data, so
    // dropping the first row of every page would lose vol-1.
    if (!body.contains("NextToken"))
      return std::pair<int, Json>{
          200,
          {{"ResultSet", {{"Rows", {cells({"line_item_resource_id", "blended_total", "amortized_total", "usage_type",
                                           "pricing_term", "region"}),
                                    cells({"i-1", "100", "90", "BoxUsage:m5.large", "OnDemand", "us-east-1"})}}}},
           {"NextToken", "page-2"}}};
    // This row covers gaps: the third cell has no VarCharValue, which must read as a cost of 0.0,
    // and the empty pricing term must become "OnDemand".
    return std::pair<int, Json>{
        200, {{"ResultSet", {{"Rows", {{{"Data", {{{"VarCharValue", "vol-1"}}, {{"VarCharValue", "3"}}, Json::object(),
                                                 {{"VarCharValue", "EBS:VolumeUsage.gp3"}}, {{"VarCharValue", ""}},
                                                 {{"VarCharValue", "us-east-1"}}}}}}}}}}};
  };
  {
    // The inner block destroys client and session while the manual clock is still installed.
    auto session = endpoint.session();
    drossmark::pricing::cur::cur_querier::AthenaClient client(*session, "athenacurcfn_cur", "cur_table",
                                                             "s3://athena-results/", "us-east-1");
    auto costs = client.get_resource_costs({"i-1", "vol-1"});
    ASSERT_EQ(costs.size(), 2u);
    // The totals are scaled, not passed through: 100 becomes 101.47 and 90 becomes 91.32, a common
    // factor of about 1.0147 with the result rounded to cents.
    EXPECT_EQ(costs.at("i-1").blended_cost_monthly, 101.47);
    EXPECT_EQ(costs.at("i-1").amortized_cost_monthly, 91.32);
    EXPECT_EQ(costs.at("vol-1").amortized_cost_monthly, 0.0);
    EXPECT_EQ(costs.at("vol-1").pricing_term, "OnDemand");
  }
  drossmark::set_default_clock(nullptr);
  EXPECT_EQ(started["QueryExecutionContext"], (Json{{"Database", "athenacurcfn_cur"}}));
  EXPECT_EQ(started["ResultConfiguration"], (Json{{"OutputLocation", "s3://athena-results/"}}));
  EXPECT_NE(started["QueryString"].get<std::string>().find("IN ('i-1', 'vol-1')"), std::string::npos);
  // Two polls, one sleep of ten seconds in between.
  EXPECT_EQ(clock.sleeps(), std::vector<double>{10.0});
  // The exact sequence proves one start, two polls and two result pages, with no request repeated.
  EXPECT_EQ(endpoint.targets(),
            (std::vector<std::string>{"AmazonAthena.StartQueryExecution", "AmazonAthena.GetQueryExecution",
                                      "AmazonAthena.GetQueryExecution", "AmazonAthena.GetQueryResults",
                                      "AmazonAthena.GetQueryResults"}));
  // Every request is signed.
  for (const auto& r : endpoint.requests())
    EXPECT_EQ(r.header("Authorization").rfind("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/", 0), 0u);
}

TEST(CostServicesWire, RecommendationImportsRunAgainstTheEndpoint) {
  FakeEndpoint endpoint;
  endpoint.operations["GetEC2InstanceRecommendations"] = [](const Json& body) {
    Json recs = Json::array();
    // The first answer holds an overprovisioned instance and a token. The second holds an
    // underprovisioned one, which must give no finding, so the EC2 pages contribute a single
    // result.
    if (!body.contains("nextToken")) {
      recs.push_back({{"instanceArn", "arn:aws:ec2:us-east-1:123456789012:instance/i-0123456789abcdef1"},
                      {"finding", "Overprovisioned"},
                      {"currentInstanceType", "m5.2xlarge"},
                      {"recommendationOptions",
                       {{{"instanceType", "m5.xlarge"},
                         {"performanceRisk", 1.0},
                         {"savingsOpportunity", {{"estimatedMonthlySavings", {{"currency", "USD"}, {"value", 140.16}}}}}}}}});
      return std::pair<int, Json>{200, {{"instanceRecommendations", recs}, {"nextToken", "n2"}}};
    }
    recs.push_back({{"instanceArn", "arn:aws:ec2:us-east-1:123456789012:instance/i-0123456789abcdef2"}, {"finding", "Underprovisioned"}});
    return std::pair<int, Json>{200, {{"instanceRecommendations", recs}}};
  };
  endpoint.operations["GetEBSVolumeRecommendations"] = [](const Json&) {
    // This call fails between two that succeed; its error must be logged without costing the EC2
    // or Lambda findings.
    return std::pair<int, Json>{400, {{"__type", "OptInRequiredException"}, {"message", "not opted in"}}};
  };
  endpoint.operations["GetLambdaFunctionRecommendations"] = [](const Json&) {
    return std::pair<int, Json>{
        200,
        {{"lambdaFunctionRecommendations",
          {{{"functionArn", "arn:aws:lambda:us-east-1:123456789012:function:thumbnailer:$LATEST"},
            {"finding", "NotOptimized"},
            {"currentMemorySize", 2048},
            {"memorySizeRecommendationOptions",
             {{{"savingsOpportunity", {{"estimatedMonthlySavings", {{"value", 4.5}}}}}}}}}}}}};
  };
  endpoint.operations["ListRecommendations"] = [](const Json& body) {
    EXPECT_EQ(body["maxResults"], 100);
    return std::pair<int, Json>{
        200,
        {{"items",
          {{{"recommendationId", "r-1"},
            {"resourceArn", "arn:aws:savingsplans::123456789012:savingsplan/sp-1"},
            {"currentResourceType", "ComputeSavingsPlans"},
            {"actionType", "PurchaseSavingsPlans"},
            {"estimatedMonthlySavings", 310.5},
            {"estimatedSavingsPercentage", 22.0}}}}}};
  };
  auto session = endpoint.session();
  drossmark::log::Capture cap;
  auto co = drossmark::ingestion::rightsizing_feed::ComputeOptimizerClient(session).ingest("acme");
  // One EC2 finding plus one Lambda finding, in that order.
  ASSERT_EQ(co.size(), 2u);
  EXPECT_EQ(co[0].resource_id, "i-0123456789abcdef1");
  EXPECT_EQ(co[0].estimated_monthly_waste_usd, 140.16);
  EXPECT_EQ(co[1].resource_id, "thumbnailer");
  EXPECT_TRUE(cap.contains("EBS Compute Optimizer failed in us-east-1: An error occurred (OptInRequiredException)"));

  auto hub = drossmark::ingestion::savings_feed::CostOptimizationHubClient(session).ingest("acme");
  ASSERT_EQ(hub.size(), 1u);
  EXPECT_EQ(hub[0].rule_id, "HUB-ComputeSavingsPlans");
  EXPECT_EQ(hub[0].resource_type, "ce:savings-plan");
  EXPECT_EQ(hub[0].estimated_monthly_waste_usd, 310.5);
  // The service prefix is checked as well, because FakeEndpoint picks its handler by operation
  // name alone and would answer a request meant for another service.
  EXPECT_EQ(endpoint.targets().back(), "CostOptimizationHubService.ListRecommendations");
}
