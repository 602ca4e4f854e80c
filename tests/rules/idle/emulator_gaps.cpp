/*
 * Answers a request itself or relays it to the upstream emulator. The constructor registers one
 * handler for five HTTP verbs, then starts the server; a request passes the denial checks first,
 * the canned Lambda answer next, and is forwarded only when neither applies. Handlers run on the
 * server's threads while a test calls filled(), so mu_ guards the counter, which only the canned
 * answer raises.
 */
#include "rules/idle/emulator_gaps.hpp"

#include <regex>

namespace drossmark::testing {

IdleEmulatorGaps::IdleEmulatorGaps(const std::string& upstream_url, bool deny_tag_reads)
    : upstream_(upstream_url), deny_tag_reads_(deny_tag_reads) {
  // GET /2019-09-30/functions/{FunctionName}/provisioned-concurrency?List=ALL
  static const std::regex PROVISIONED_CONCURRENCY(R"(^/2019-09-30/functions/[^/]+/provisioned-concurrency$)");
  // GET /2015-03-31/functions/{FunctionName}: GetFunction, which carries the function's tags.
  static const std::regex GET_FUNCTION(R"(^/2015-03-31/functions/[^/]+$)");
  // Captures this, so the object has to stay in place for as long as the server can call the
  // handler.
  auto forward = [this](const httplib::Request& req, httplib::Response& res) {
    if (deny_tag_reads_) {
      const std::string target = req.get_header_value("X-Amz-Target");
      // The pattern ends after the function name, so /2015-03-31/functions/fn/policy still goes
      // upstream.
      if (req.method == "GET" && std::regex_match(req.path, GET_FUNCTION)) {
        res.status = 403;
        res.set_header("x-amzn-ErrorType", "AccessDeniedException");
        res.set_content(R"({"Message": "denied by an explicit deny in a service control policy"})",
                        "application/json");
        return;
      }
      const bool tag_read = target == "DynamoDB_20120810.ListTagsOfResource" ||
                            target == "Logs_20140328.ListTagsLogGroup" || target == "SageMaker.ListTags";
      if (tag_read) {
        // These services speak the JSON protocol, which names the error in the body's __type,
        // where Lambda's REST protocol uses a header.
        res.status = 400;
        res.set_content(
            R"({"__type": "AccessDeniedException", "message": "denied by an explicit deny in a service control policy"})",
            "application/x-amz-json-1.1");
        return;
      }
    }
    if (req.method == "GET" && std::regex_match(req.path, PROVISIONED_CONCURRENCY)) {
      {
        std::lock_guard lock(mu_);
        ++filled_;
      }
      res.status = 200;
      res.set_content(R"({"ProvisionedConcurrencyConfigs": []})", "application/json");
      return;
    }
    httplib::Client upstream(upstream_);
    upstream.set_read_timeout(900, 0);  // the emulator loads a service on first use
    httplib::Request up;
    up.method = req.method;
    // target keeps the query string, which path lacks; forwarding path would lose parameters such
    // as List=ALL.
    up.path = req.target;
    up.body = req.body;
    // The client writes its own Host and Content-Length, and httplib's server adds the REMOTE_ and
    // LOCAL_ entries to the request itself.
    for (const auto& [name, value] : req.headers)
      if (name != "Host" && name != "Content-Length" && name.rfind("REMOTE_", 0) != 0 &&
          name.rfind("LOCAL_", 0) != 0)
        up.headers.emplace(name, value);
    auto result = upstream.send(up);
    if (!result) {
      res.status = 502;
      return;
    }
    res.status = result->status;
    res.body = result->body;
    // Framing headers belong to the upstream connection; this server sets its own for the copied
    // body.
    for (const auto& [name, value] : result->headers)
      if (name != "Content-Length" && name != "Transfer-Encoding" && name != "Connection")
        res.headers.emplace(name, value);
  };
  auto& http = server_.http();
  http.Get(".*", forward);
  http.Post(".*", forward);
  http.Put(".*", forward);
  http.Delete(".*", forward);
  http.Patch(".*", forward);
  server_.start();
}

int IdleEmulatorGaps::filled() const {
  std::lock_guard lock(mu_);
  return filled_;
}

}  // namespace drossmark::testing
