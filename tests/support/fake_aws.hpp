#pragma once
// A recording fake of the AWS layer for tests: scripted JSON results and service errors per
// (service, operation), page sequences for paginators, and a log of every call made.
//
//   FakeAws aws;
//   aws.on("ec2", "DescribeVolumes", {{"Volumes", Json::array()}});
//   aws.pages("ec2", "DescribeInstances", {page1, page2});
//   aws.fail("cloudwatch", "GetMetricStatistics", "AccessDenied", "no");
//   Rule().scan(*aws.session(), "us-east-1", "t1", opts);
//   EXPECT_EQ(aws.calls("ec2", "DescribeVolumes").size(), 1u);
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "aws/api.hpp"

namespace drossmark::testing {

struct FakeCall {
  std::string service;
  std::string region;
  std::string operation;
  Json params;
};

class FakeAws : public std::enable_shared_from_this<FakeAws> {
 public:
  using Handler = std::function<Json(const Json& params, const std::string& region)>;

  // Results for call(): used in order, the last one repeats. region "" matches every region.
  FakeAws& on(const std::string& service, const std::string& operation, Json result, const std::string& region = "");
  // A service error for call() and paginate().
  FakeAws& fail(const std::string& service, const std::string& operation, const std::string& code,
                const std::string& message = "", int status = 400, const std::string& region = "");
  // Pages for paginate(); every paginate() replays all of them. call() returns the first page. A page
  // {"FakeError": {"code": ..., "message": ..., "status": N}} is a service error in its place (a listing
  // whose later page fails).
  FakeAws& pages(const std::string& service, const std::string& operation, std::vector<Json> pages,
                 const std::string& region = "");
  // Computes results from the parameters (takes precedence over on()).
  FakeAws& handle(const std::string& service, const std::string& operation, Handler handler,
                  const std::string& region = "");
  // The answer when nothing else is scripted for the operation (on, pages, handle or fail, in any
  // region, before or after): a default a test's own script replaces whatever the order.
  FakeAws& fallback(const std::string& service, const std::string& operation, Json result);
  // Unscripted operations return {} instead of raising "FakeNotScripted".
  FakeAws& lenient(bool on = true);

  std::vector<FakeCall> calls() const;
  std::vector<FakeCall> calls(const std::string& service, const std::string& operation) const;
  // Clients made so far, as "service@region".
  std::vector<std::string> clients_made() const;

  // A session whose clients read this script. region: the session's default region.
  std::shared_ptr<aws::Session> session(const std::string& region = "us-east-1");

  // Used by the fake clients.
  Json dispatch(const std::string& service, const std::string& region, const std::string& operation,
                const Json& params);
  void dispatch_pages(const std::string& service, const std::string& region, const std::string& operation,
                      const Json& params, const std::function<bool(const Json&)>& on_page);
  void record_client(const std::string& service, const std::string& region);

 private:
  struct Script {
    std::vector<Json> results;
    std::size_t next = 0;
    std::vector<Json> pages;
    bool has_pages = false;
    std::optional<aws::ServiceError> error;
    Handler handler;
  };
  Script* find(const std::string& service, const std::string& operation, const std::string& region);
  Script& slot(const std::string& service, const std::string& operation, const std::string& region);

  mutable std::mutex mu_;
  std::map<std::string, Script> scripts_;  // key "service|operation|region"
  std::map<std::string, Json> fallbacks_;  // key "service|operation"
  std::vector<FakeCall> calls_;
  std::vector<std::string> clients_;
  bool lenient_ = false;
};

}  // namespace drossmark::testing
