/*
 * Runs an HTTP/1.1 proxy on a loopback socket that passes calls to an upstream or spoils their
 * answers by a seeded draw. An acceptor thread gives each connection a detached thread, which runs
 * serve() for one request and then closes the socket. serve() parses the request, tries the
 * configured answer, drop and deny rules in that order, and only then draws a fault and forwards.
 * The counters and the per-content history are guarded by mu_, while options_ is only read once
 * the constructor is done. The destructor ends the acceptor first and then waits for active_ to
 * reach zero, because the detached threads still use the object.
 */
#include "support/fault_proxy.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

#include "support/loopback.hpp"

namespace drossmark::testing {
namespace {

// The cast to unsigned char matters: std::tolower is undefined for the negative values a plain
// char can hold.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// FNV-1a, then the splitmix64 finaliser so nearby inputs land far apart.
std::uint64_t mix(std::uint64_t seed, const std::string& text, std::uint64_t salt) {
  // The seed enters before the text and the salt after it, so one text under another seed or
  // another salt gives an unrelated value.
  std::uint64_t h = 1469598103934665603ULL ^ seed;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
  h ^= salt + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ULL;
  h = (h ^ (h >> 27)) * 0x94d049bb133111ebULL;
  return h ^ (h >> 31);
}

double unit(std::uint64_t h) {
  // The shift leaves 53 bits, as many as a double holds exactly, and the scaling puts them in [0,
  // 1). The result never reaches 1, so a rate of 1.0 in decide() catches every draw.
  return static_cast<double>(h >> 11) * 0x1.0p-53;
}

struct Request {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // `name` has to be given in lower case, since only the stored key is folded. The first match
  // wins, and an absent header reads the same as an empty one.
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (lower(k) == name) return v;
    return "";
  }
};

bool send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error return instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// One request off the socket; false when the client went away or sent something this proxy does not
// take (a chunked body).
bool read_request(int fd, Request& out) {
  std::string data;
  char buf[16384];
  std::size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t line_end = data.find("\r\n");
  const std::string request_line = data.substr(0, line_end);
  // The target is what lies between the first and the last space: "GET /a HTTP/1.1" has them at 3
  // and 6, which gives "/a". With fewer than two spaces the request is refused.
  const auto sp1 = request_line.find(' ');
  const auto sp2 = request_line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  out.method = request_line.substr(0, sp1);
  out.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t length = 0;
  // head_end points at the line break that ends the last header, so the search for an end succeeds
  // for each line here and the loop stops just past it. A request without headers starts beyond
  // head_end and skips the loop.
  for (std::size_t at = line_end + 2; at < head_end;) {
    const std::size_t end = data.find("\r\n", at);
    const std::string line = data.substr(at, end - at);
    at = end + 2;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon), value = trim(line.substr(colon + 1));
    if (lower(name) == "content-length") length = std::stoul(value);
    if (lower(name) == "transfer-encoding") return false;
    out.headers.emplace_back(std::move(name), std::move(value));
  }
  // The reads above may have taken in some of the body along with the head, so what follows the
  // blank line is kept and only the rest is awaited.
  out.body = data.substr(head_end + 4);
  while (out.body.size() < length) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    out.body.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// "Credential=AKID/20260101/us-east-1/ec2/aws4_request": its part `index` (2: the region, 3: the
// signing name); "" when unsigned.
std::string scope_part(const Request& r, int index) {
  std::string part;
  const std::string auth = r.header("authorization");
  if (auto at = auth.find("Credential="); at != std::string::npos) {
    // The scope ends at a comma or a space. When neither follows, the count becomes huge and
    // substr stops at the end of the header.
    std::string scope = auth.substr(at + 11, auth.find_first_of(", ", at) - at - 11);
    // Each round cuts one leading part. For index 2, "AKID/20260101/us-east-1/ec2/aws4_request"
    // becomes "us-east-1/ec2/aws4_request", and the text up to the next slash is the region. A
    // scope with too few parts yields its last one.
    for (int i = 0; i < index && scope.find('/') != std::string::npos; ++i)
      scope = scope.substr(scope.find('/') + 1);
    part = scope.substr(0, scope.find('/'));
  }
  return part;
}

std::string signing_service(const Request& r) {
  return scope_part(r, 3);
}

// The call's operation: X-Amz-Target's, or the Action of a query-protocol form body or query string.
std::string operation_of(const Request& r) {
  // "Prefix.ListTables" gives "ListTables". Without a dot, rfind returns npos, npos + 1 wraps to 0
  // and the whole value is the operation.
  if (const std::string target = r.header("x-amz-target"); !target.empty())
    return target.substr(target.rfind('.') + 1);
  const std::string query =
      r.target.find('?') == std::string::npos ? "" : r.target.substr(r.target.find('?') + 1);
  for (const std::string& text : {r.body, query}) {
    const auto at = text.find("Action=");
    // The match must open the text or follow an '&', so that a parameter whose name merely ends in
    // "Action" is not taken for it. The body is searched before the query string.
    if (at != std::string::npos && (at == 0 || text[at - 1] == '&')) {
      const auto start = at + 7;
      return text.substr(start, text.find('&', start) - start);
    }
  }
  return "";
}

// The protocol a request speaks, as far as its error answer goes.
std::string protocol_of(const Request& r) {
  // The order of the tests decides: X-Amz-Target settles it before the signing name is looked at,
  // and a form body separates the query protocols from the REST ones. An unsigned request has an
  // empty service and so ends up as "json", "query" or "rest-json".
  if (!r.header("x-amz-target").empty()) return "json";
  const std::string service = signing_service(r);
  const bool form = lower(r.header("content-type")).find("x-www-form-urlencoded") != std::string::npos;
  if (form || r.body.rfind("Action=", 0) == 0) return service == "ec2" ? "ec2" : "query";
  return service == "s3" ? "rest-xml" : "rest-json";
}

std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// The length is passed apart from the body because a HEAD answer announces bytes it does not
// carry. Content-Length and Connection are written here, so `headers` must not hold them as well.
std::string answer(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                   const std::string& body, std::size_t content_length) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(content_length) + "\r\nConnection: close\r\n\r\n";
  return out + body;
}

// Text placed in a JSON string or an XML element as it is written there.
std::string escaped(const std::string& text, bool json) {
  std::string out;
  for (const char c : text) {
    // In JSON the backslash goes in front and the character itself is still added by the last
    // branch below, while the XML branches replace the character.
    if (json && (c == '"' || c == '\\')) out += '\\';
    if (!json && c == '&')
      out += "&amp;";
    else if (!json && c == '<')
      out += "&lt;";
    else
      out += c;
  }
  return out;
}

// Builds an error in the shape the caller's protocol expects, so that a client finds the code
// where it looks for it: in "__type" for json, in the x-amzn-ErrorType header for rest-json, and
// in a Code element for the XML forms. Only the message is escaped; `code` is inserted as given.
std::string error_answer(const Request& r, int status, const std::string& code, const std::string& plain) {
  const std::string protocol = protocol_of(r);
  const std::string message = escaped(plain, protocol == "json" || protocol == "rest-json");
  std::vector<std::pair<std::string, std::string>> headers = {{"x-amzn-RequestId", "fault-proxy"}};
  std::string body;
  if (protocol == "json") {
    headers.emplace_back("Content-Type", "application/x-amz-json-1.1");
    body = R"({"__type":")" + code + R"(","message":")" + message + R"("})";
  } else if (protocol == "rest-json") {
    headers.emplace_back("Content-Type", "application/json");
    headers.emplace_back("x-amzn-ErrorType", code);
    body = R"({"message":")" + message + R"("})";
  } else if (protocol == "ec2") {
    headers.emplace_back("Content-Type", "text/xml");
    body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Response><Errors><Error><Code>" + code +
           "</Code><Message>" + message +
           "</Message></Error></Errors><RequestID>fault-proxy</RequestID></Response>";
  } else if (protocol == "query") {
    headers.emplace_back("Content-Type", "text/xml");
    body = "<ErrorResponse><Error><Type>" + std::string(status < 500 ? "Sender" : "Receiver") +
           "</Type><Code>" + code + "</Code><Message>" + message +
           "</Message></Error><RequestId>fault-proxy</RequestId></ErrorResponse>";
  } else {
    headers.emplace_back("Content-Type", "application/xml");
    body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" + message +
           "</Message><RequestId>fault-proxy</RequestId></Error>";
  }
  return answer(status, headers, body, body.size());
}

// Sends a made answer piece by piece: the repeated unit goes out in batches of about 256 KiB.
void send_made(int fd, const MadeAnswer& made) {
  // The length is worked out from the parts without building the body, so a huge answer costs no
  // more memory than its parts and one batch.
  const std::size_t length = made.head.size() + made.unit.size() * made.repeat + made.tail.size();
  std::string head = "HTTP/1.1 " + std::to_string(made.status) + " " + reason(made.status) + "\r\n";
  for (const auto& [k, v] : made.headers) head += k + ": " + v + "\r\n";
  if (made.announce_length) head += "Content-Length: " + std::to_string(length) + "\r\n";
  head += "Connection: close\r\n\r\n" + made.head;
  if (!send_all(fd, head)) return;
  if (!made.unit.empty()) {
    // A 4-byte unit gives 262144 / 4 = 65536 copies per batch, so 1 << 20 copies go out in 16
    // sends. A unit above 256 KiB would divide to 0, and the max keeps the loop below moving by at
    // least one copy.
    const std::size_t per_batch = std::max<std::size_t>(1, (std::size_t{256} << 10) / made.unit.size());
    std::string batch;
    for (std::size_t i = 0; i < std::min(per_batch, made.repeat); ++i) batch += made.unit;
    for (std::size_t sent = 0; sent < made.repeat;) {
      const std::size_t n = std::min(per_batch, made.repeat - sent);
      // The last batch may be short and is cut at a whole number of units. A failed send means
      // that the client has gone, and the rest is given up.
      if (!send_all(fd, n == per_batch ? batch : batch.substr(0, n * made.unit.size()))) return;
      sent += n;
    }
  }
  send_all(fd, made.tail);
}

// Stands in for a document in half of the MALFORMED answers: well-formed HTML that is not what an
// AWS client parses.
const char* const FOREIGN_PAGE =
    "<html><head><title>Service Unavailable</title></head><body><h1>Service Unavailable</h1></body></html>";

}  // namespace

// These names are the keys of Stats::faults, so a test that looks up a count depends on their
// spelling.
const char* fault_name(Fault fault) {
  switch (fault) {
    case Fault::NONE:
      return "none";
    case Fault::THROTTLING:
      return "throttling";
    case Fault::SLOW_DOWN:
      return "slow_down";
    case Fault::SERVER_ERROR:
      return "server_error";
    case Fault::DROP:
      return "drop";
    case Fault::TIMEOUT:
      return "timeout";
    case Fault::TRUNCATED:
      return "truncated";
    case Fault::MALFORMED:
      return "malformed";
  }
  return "?";
}

FaultRates FaultRates::evenly(double total) {
  // The divisor is the number of fault kinds and has to grow with FaultRates, as do total() and
  // the table in decide(). A total of 0.7 gives each kind about 0.1.
  const double each = total / 7;
  return {each, each, each, each, each, each, each};
}

double FaultRates::total() const {
  return throttling + slow_down + server_error + drop + timeout + truncated + malformed;
}

FaultProxy::FaultProxy(FaultProxyOptions options) : options_(std::move(options)) {
  // Checked before the socket and the thread exist, so a throw here leaves nothing to release.
  // With a sum above 1, the last kinds in decide() would get less than their rate.
  if (options_.rates.total() > 1.0) throw std::invalid_argument("fault rates add up to more than 1");
  const LoopbackListener listener = listen_on_loopback(64);
  listen_fd_ = listener.fd;
  port_ = listener.port;
  // The thread starts in the constructor's body, when all members are already initialised,
  // including those declared after acceptor_.
  acceptor_ = std::thread([this] {
    while (!stopping_) {
      const int client = ::accept(listen_fd_, nullptr, nullptr);
      if (client < 0) return;  // the listening socket was shut down
      // Each connection on a thread of its own, let go when it ends: a listing of thousands of pages
      // must not keep thousands of finished threads (and their stacks) until the proxy goes.
      {
        std::lock_guard lock(mu_);
        // Counted here and not in the new thread; otherwise the destructor could see zero while a
        // thread was started but had not yet run.
        ++active_;
      }
      std::thread([this, client] {
        serve(client);
        ::close(client);
        // The decrement and the notification happen under mu_, so the destructor cannot leave its
        // wait and destroy idle_ while notify_all is still running. Nothing after this block may
        // touch the object.
        std::lock_guard lock(mu_);
        if (--active_ == 0) idle_.notify_all();
      }).detach();
    }
  });
}

FaultProxy::~FaultProxy() {
  // Set before anything else, because a connection held by a TIMEOUT fault looks at it about every
  // 100 ms and then lets go without waiting out hold_seconds.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  // Once the acceptor has ended, active_ can only fall, which makes the wait for zero below final.
  if (acceptor_.joinable()) acceptor_.join();
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return active_ == 0; });
}

Fault FaultProxy::decide(const std::string& content, int occurrence) const {
  double u = unit(mix(options_.seed, content, static_cast<std::uint64_t>(occurrence)));
  const FaultRates& r = options_.rates;
  // The order of the rows is part of the outcome: swapping two of them changes which fault a given
  // seed produces.
  const std::pair<double, Fault> table[] = {
      {r.throttling, Fault::THROTTLING},     {r.slow_down, Fault::SLOW_DOWN},
      {r.server_error, Fault::SERVER_ERROR}, {r.drop, Fault::DROP},
      {r.timeout, Fault::TIMEOUT},           {r.truncated, Fault::TRUNCATED},
      {r.malformed, Fault::MALFORMED}};
  for (const auto& [rate, fault] : table) {
    if (u < rate) return fault;
    u -= rate;
  }
  return Fault::NONE;
}

Fault FaultProxy::next_fault(const std::string& content, const std::string& label) {
  std::lock_guard lock(mu_);
  ++requests_;
  Seen& seen = seen_[content];
  seen.label = label;
  // sent goes up on each sending, faulted or not, so a retry gets a fresh draw. Two equal requests
  // in flight at once may swap their numbers, but together they still get the same faults.
  Fault fault = decide(content, seen.sent++);
  if (fault != Fault::NONE && options_.max_faults_per_request > 0 &&
      seen.faulted >= options_.max_faults_per_request)
    fault = Fault::NONE;
  if (fault != Fault::NONE) {
    ++seen.faulted;
    // Counts the fault as drawn. serve() may still turn TRUNCATED or MALFORMED into a dropped
    // connection, and it stays listed under the drawn name.
    ++faults_[fault_name(fault)];
  }
  return fault;
}

FaultProxy::Stats FaultProxy::stats() const {
  std::lock_guard lock(mu_);
  Stats s{.requests = requests_, .faults = faults_, .denied = denied_};
  // Only requests that reached next_fault() have an entry, so calls taken by an answer, drop or
  // deny rule are never listed. One that is still being served counts as unanswered until its
  // answer is sent.
  for (const auto& [content, seen] : seen_)
    if (seen.answered == 0) s.never_answered.push_back(seen.label);
  return s;
}

void FaultProxy::serve(int client) {
  Request req;
  if (!read_request(client, req)) return;
  const std::string amz_target = req.header("x-amz-target");
  // The key for both the draw and the history. Other headers are left out because a retry may
  // carry a new date and signature, and would then look like a first sending.
  const std::string content = req.method + " " + req.target + "\n" + amz_target + "\n" + req.body;
  const std::string label = req.method + " " + req.target + (amz_target.empty() ? "" : " " + amz_target);
  const ProxiedCall call{.service = signing_service(req),
                         .operation = operation_of(req),
                         .method = req.method,
                         .target = req.target,
                         .region = scope_part(req, 2),
                         .body = req.body};
  // The rules run on the connection's own thread and without mu_, so a rule that keeps state has
  // to do its own locking.
  if (options_.answer) {
    if (const auto made = options_.answer(call)) {
      {
        std::lock_guard lock(mu_);
        ++requests_;
      }
      // Closing the sending side afterwards marks the end of the body, which a client needs when
      // no Content-Length was announced.
      send_made(client, *made);
      ::shutdown(client, SHUT_WR);
      return;
    }
  }
  // A dropped call changes no counter, and a denied one raises only denied_, not requests_.
  if (options_.drop && options_.drop(call)) {
    ::shutdown(client, SHUT_RDWR);
    return;
  }
  if (options_.deny && options_.deny(call)) {
    {
      std::lock_guard lock(mu_);
      ++denied_;
    }
    const std::string protocol = protocol_of(req);
    const std::string code = protocol == "ec2"                               ? "UnauthorizedOperation"
                             : protocol == "json" || protocol == "rest-json" ? "AccessDeniedException"
                                                                             : "AccessDenied";
    send_all(client,
             error_answer(req, 403, code,
                          options_.deny_message ? options_.deny_message(call)
                                                : "You are not authorized to perform this operation."));
    return;
  }
  Fault fault = next_fault(content, label);
  // A fixed salt in place of the occurrence: each time the same content is malformed, it is
  // spoiled in the same way.
  const std::uint64_t variant = mix(options_.seed, content, 0xfa017ULL);
  // A HEAD answer has no body to spoil: its faults lose the whole answer instead.
  if (req.method == "HEAD" && (fault == Fault::TRUNCATED || fault == Fault::MALFORMED)) fault = Fault::DROP;

  switch (fault) {
    case Fault::THROTTLING:
      send_all(client, error_answer(req, 400, "Throttling", "Rate exceeded"));
      return;
    case Fault::SLOW_DOWN:
      send_all(client, error_answer(req, 503, "SlowDown", "Please reduce your request rate."));
      return;
    case Fault::SERVER_ERROR:
      send_all(client, error_answer(req, 500, "InternalError",
                                    "We encountered an internal error. Please try again."));
      return;
    case Fault::DROP:
      ::shutdown(client, SHUT_RDWR);
      return;
    case Fault::TIMEOUT: {
      // Silent until the client gives up (its socket closes) or the hold ends.
      const auto until = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(static_cast<long long>(options_.hold_seconds * 1000));
      char buf[256];
      while (!stopping_ && std::chrono::steady_clock::now() < until) {
        pollfd p{.fd = client, .events = POLLIN, .revents = 0};
        // Readable input is read and thrown away; a result of 0 or less means that the client has
        // closed. The 100 ms limit is there so that stopping_ and the deadline are looked at
        // again.
        if (::poll(&p, 1, 100) > 0 && ::recv(client, buf, sizeof buf, 0) <= 0) break;
      }
      return;
    }
    // NONE, TRUNCATED and MALFORMED go on from here, since they need the upstream's real answer.
    default:
      break;
  }

  httplib::Client upstream(options_.upstream);
  // The target arrives already percent-encoded and has to go out as it came; encoding it again
  // could change the path or the query.
  upstream.set_url_encode(false);
  upstream.set_read_timeout(60, 0);
  httplib::Request forward;
  forward.method = req.method;
  forward.path = req.target;
  forward.body = req.body;
  for (const auto& [k, v] : req.headers) {
    const std::string name = lower(k);
    // httplib sets the length from the body and manages its own connection. Expect is left out
    // because the body has already been read in full.
    if (name != "content-length" && name != "connection" && name != "expect") forward.headers.emplace(k, v);
  }
  const auto result = upstream.send(forward);
  if (!result) return;  // the emulator itself did not answer: the client sees a dropped connection
  const httplib::Response& res = *result;

  std::vector<std::pair<std::string, std::string>> headers;
  // For HEAD the body is empty, but the upstream's length is the answer's content: an object of
  // 1234 bytes must still be announced as 1234.
  std::size_t head_length = res.body.size();
  for (const auto& [k, v] : res.headers) {
    const std::string name = lower(k);
    if (name == "content-length" && req.method == "HEAD") head_length = std::stoul(v);
    // answer() writes its own length and Connection header, and httplib has already joined a
    // chunked body, so passing these on would contradict what is sent.
    if (name == "content-length" || name == "transfer-encoding" || name == "connection") continue;
    headers.emplace_back(k, v);
  }
  // An empty body cannot be cut short, so the client would have received a complete answer.
  if (fault == Fault::TRUNCATED && res.body.empty()) fault = Fault::DROP;
  // An error answer's body is what carries its code: a spoiled one reads as a plain "400" that no
  // client retries, which is not the passing fault this stands for. It loses the whole answer instead.
  if (fault == Fault::MALFORMED && (res.status < 200 || res.status >= 300)) fault = Fault::DROP;

  if (fault == Fault::NONE) {
    if (send_all(client, answer(res.status, headers, req.method == "HEAD" ? "" : res.body, head_length))) {
      std::lock_guard lock(mu_);
      ++seen_[content].answered;
    }
  } else if (fault == Fault::DROP) {
    ::shutdown(client, SHUT_RDWR);
  } else if (fault == Fault::TRUNCATED) {
    // The full length announced, part of the body sent, the connection closed.
    std::string sent = answer(res.status, headers, res.body, res.body.size());
    // Takes off the whole body and adds back half: for 101 bytes, 50 are sent while the head still
    // announces 101.
    sent.resize(sent.size() - res.body.size() + res.body.size() / 2);
    send_all(client, sent);
    ::shutdown(client, SHUT_RDWR);
  } else {  // MALFORMED: a complete answer (the length matches) whose body is not the document
    std::string body;
    // The lowest bit picks the kind of damage and the top 53 bits set the cut, so one does not
    // steer the other. A fraction of 0.25 leaves 50 bytes of a 200-byte body.
    if (variant % 2 == 0) {
      body =
          res.body.substr(0, static_cast<std::size_t>(unit(variant) * static_cast<double>(res.body.size())));
    } else {
      body = FOREIGN_PAGE;
      // Relabelled to match the page; an upstream answer without a content type stays without one.
      for (auto& [k, v] : headers)
        if (lower(k) == "content-type") v = "text/html";
    }
    if (send_all(client, answer(res.status, headers, body, body.size())) && body == res.body) {
      std::lock_guard lock(mu_);  // nothing to spoil: the client got the answer after all
      ++seen_[content].answered;
    }
  }
}

}  // namespace drossmark::testing
