#pragma once
// A small HTTP server on 127.0.0.1 for tests of code that speaks HTTP (fake AWS endpoints, metadata
// services). Routes are cpp-httplib handlers; every request is recorded.
//
//   drossmark::testing::HttpServer server;
//   server.http().Post("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
//   server.start();
//   std::string url = server.url();  // "http://127.0.0.1:PORT"
#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace drossmark::testing {

struct RecordedRequest {
  std::string method;
  std::string path;    // as received, without the query
  std::string target;  // path and query as received
  std::multimap<std::string, std::string> headers;
  std::string body;

  std::string header(const std::string& name) const;  // "" when absent (case-insensitive)
};

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  httplib::Server& http() { return server_; }
  void start();  // binds a free loopback port and serves on a thread until destruction
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
};

// A raw TCP server for answers an HTTP library would refuse to send (a cut-off body). Each connection
// reads the request head and gets `answer` verbatim, then the socket is closed.
class RawServer {
 public:
  explicit RawServer(std::string answer);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const;

 private:
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  int connections_ = 0;
};

}  // namespace drossmark::testing
