#include "rules/idle/emulator_gaps.hpp"

#include <regex>

namespace drossmark::testing {

IdleEmulatorGaps::IdleEmulatorGaps(const std::string& upstream_url) : upstream_(upstream_url) {
  // GET /2019-09-30/functions/{FunctionName}/provisioned-concurrency?List=ALL
  static const std::regex PROVISIONED_CONCURRENCY(R"(^/2019-09-30/functions/[^/]+/provisioned-concurrency$)");
  auto forward = [this](const httplib::Request& req, httplib::Response& res) {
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
    up.path = req.target;
    up.body = req.body;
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
