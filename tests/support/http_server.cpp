/*
 * Provides two loopback servers for tests: one built on httplib that records the requests it
 * routes, and a raw socket server that sends fixed bytes. HttpServer takes its routes first, then
 * start() binds a port and serves on a thread. RawServer listens from its constructor on and
 * handles one connection after another on a single thread. In both, mu_ guards what the serving
 * side writes and the test reads, and the destructor ends the serving thread before the members
 * go.
 */
#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

#include "support/loopback.hpp"

namespace drossmark::testing {

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    // The sizes are compared first because std::equal would otherwise read past the end of a
    // shorter `name`.
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return v;
  }
  return "";
}

HttpServer::HttpServer() {
  // One request per connection: stopping the server then never waits for an idle keep-alive.
  server_.set_keep_alive_max_count(1);
  // Recorded before the answer is written, so a request is on the list once its answer has arrived.
  server_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    // The record is built before the lock is taken, so mu_ is held just for the push.
    RecordedRequest r{.method = req.method, .path = req.path, .target = req.target, .body = req.body};
    for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(r));
  });
}

HttpServer::~HttpServer() {
  server_.stop();
  // The thread is not joinable when start() was never called.
  if (thread_.joinable()) thread_.join();
}

void HttpServer::start() {
  // Binding happens on the caller's thread, so the port is known and a failure can be thrown
  // before the serving thread exists.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // Waits up to 500 times 2 ms, about one second, for the loop to run, and then returns either
  // way.
  for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(mu_);
  // The copy is made under the lock, so the caller's list does not change as more requests arrive.
  return requests_;
}

std::size_t HttpServer::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

RawServer::RawServer(std::string answer) : answer_(std::move(answer)) {
  const LoopbackListener listener = listen_on_loopback(8);
  fd_ = listener.fd;
  port_ = listener.port;
  thread_ = std::thread([this] {
    while (true) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;  // the listening socket was shut down
      {
        std::lock_guard lock(mu_);
        // Counted on accept, so a client that connects and sends nothing is included.
        ++connections_;
      }
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      // Read the body too, so closing the socket does not reset the connection under the answer.
      std::size_t head_end = head.find("\r\n\r\n");
      std::size_t want = 0;
      std::string lower_head = head;
      for (char& ch : lower_head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // The position must lie before head_end, so that the same words inside a body are not taken
      // for the header. The name with its colon is 15 characters long, and stoul skips the space
      // after it.
      if (std::size_t cl = lower_head.find("content-length:"); cl != std::string::npos && cl < head_end)
        want = std::stoul(head.substr(cl + 15));
      // With 120 bytes read and head_end at 96, 120 - 96 - 4 = 20 bytes of the body are already
      // here.
      std::size_t have = head_end == std::string::npos ? 0 : head.size() - head_end - 4;
      while (have < want) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
      }
      ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_RDWR);
      ::close(c);
    }
  });
}

RawServer::~RawServer() {
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  // A connection in progress is served to its end before the join returns.
  if (thread_.joinable()) thread_.join();
}

int RawServer::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

}  // namespace drossmark::testing
