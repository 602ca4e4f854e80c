/*
 * Plays the AWS APIs on a loopback port, answering each request after a random delay with a body
 * made from the embedded service models. The constructor loads the models and starts the threads;
 * accept_loop queues connections, and server_loop hands each to serve, which parses requests,
 * calls answer, sleeps and sends. answer resolves the service and operation, then chooses between
 * organization, long-token, throttling, account, empty and sample answers. The threads share the
 * connection queue, body cache, token buckets and call records under mu_. Settings belong before
 * the scan they are meant for.
 */
#include "support/slow_aws.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/util/embedded.hpp"
#include "support/loopback.hpp"

namespace drossmark::bench {

// One API model as the constructor loads it. Several models can share a signing name, which is why
// services_ keeps a list under each name and resolve has to choose between them.
struct SlowAwsEndpoint::Service {
  std::string client;  // "ec2", "cloudwatch", ...
  std::string protocol;
  std::string xml_namespace;
  Json model;                         // the service-2 document
  std::set<std::string> token_names;  // members that carry a next-page token: never set
  std::map<std::string, std::string> output_token;  // operation -> its answer's next-page token member
};

namespace {

// Maker::enter refuses a container deeper than this. Members of an answer start at depth 1, so
// seven nested levels are written and an eighth is dropped. Scalars are not held to it.
constexpr int MAX_DEPTH = 7;
constexpr const char* ACCOUNT = "111122223333";
const Json NO_FOLLOW;  // the end of a chain of follows

// Values by member name where a made-up text would not do.
std::string sample_text(const std::string& member, const Json& shape) {
  // The enum comes before the rules on names: a member called StartDate that has an enum must get
  // one of its listed values, not a date.
  if (auto e = shape.find("enum"); e != shape.end() && e->is_array() && !e->empty())
    return (*e)[0].get<std::string>();
  if (member == "Account" || member == "OwnerId" || member == "AccountId") return ACCOUNT;
  const auto ends = [&](const char* tail) {
    const std::string t(tail);
    return member.size() >= t.size() && member.compare(member.size() - t.size(), t.size(), t) == 0;
  };
  if (ends("Arn") || ends("ARN") || ends("arn"))
    return "arn:aws:bench:us-east-1:" + std::string(ACCOUNT) + ":thing/" + member + "-1";
  if (ends("Date") || ends("Time") || ends("Modified") || ends("Timestamp"))
    return "2024-01-01T00:00:00.000+0000";
  // Whatever is left becomes its own name in lower case with a number: "BucketName" gives
  // "bucketname-1".
  std::string text;
  for (char c : member) text += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text + "-1";
}

// Text for an XML element. A shape without a type counts as a string, and only strings go on to
// sample_text, where the member's name decides the value.
std::string scalar_text(const std::string& member, const Json& shape) {
  const std::string type = shape.value("type", "string");
  if (type == "integer" || type == "long") return "100";
  if (type == "float" || type == "double") return "1.5";
  if (type == "boolean") return "false";
  if (type == "timestamp") return "2024-01-01T00:00:00Z";
  if (type == "blob") return "AA==";
  return sample_text(member, shape);
}

// The JSON twin of scalar_text: numbers and booleans keep their JSON type, and a timestamp is
// epoch seconds for the same moment that scalar_text writes as a date. Change both together if the
// two protocols are to go on agreeing.
Json scalar_json(const std::string& member, const Json& shape) {
  const std::string type = shape.value("type", "string");
  if (type == "integer" || type == "long") return 100;
  if (type == "float" || type == "double") return 1.5;
  if (type == "boolean") return false;
  if (type == "timestamp") return 1704067200;
  if (type == "blob") return "AA==";
  return sample_text(member, shape);
}

// Members that travel in a header or the status line, or as an XML attribute, have no element or
// key of their own in the body, so both member walks pass over them.
bool skipped(const Json& ref) {
  const std::string loc = ref.value("location", "");
  return loc == "header" || loc == "headers" || loc == "statusCode" || ref.value("xmlAttribute", false);
}

// Writes a sample value for a shape by walking the model's shape graph, with one entry in each
// list or map. open_ holds the containers on the current path, so a shape that contains itself
// ends there: with A holding B holding A, the inner A is left out. A shape used by two siblings is
// written twice, since leave removes it in between. The shapes and tokens are held by reference
// and must outlive the Maker.
class Maker {
 public:
  Maker(const Json& shapes, const std::set<std::string>& tokens) : shapes_(shapes), tokens_(tokens) {}

  // <element>value</element>; nothing for a structure met again or too deep.
  void xml(std::string& out, const std::string& shape_name, const std::string& element,
           const std::string& member, int depth) {
    const Json& shape = shapes_.at(shape_name);
    const std::string type = shape.value("type", "string");
    // Checked before the opening tag is written, so a refused container leaves no trace in the
    // output. Scalars never enter and so can repeat freely.
    if ((type == "structure" || type == "list" || type == "map") && !enter(shape_name, depth)) return;
    out += "<" + element + ">";
    if (type == "structure") {
      xml_members(out, shape, depth);
    } else if (type == "list") {
      // The item takes the list's element name or "member". If enter refuses the item's shape, the
      // list is still written, as an empty element.
      const Json& item = shape.at("member");
      xml(out, item.at("shape"), item.value("locationName", "member"), member, depth + 1);
    } else if (type == "map") {
      // A map gets one entry under a fixed key. The key's shape is not looked at beyond its
      // element name; the value is made like any other member.
      const Json& key = shape.at("key");
      const Json& value = shape.at("value");
      out +=
          "<entry><" + key.value("locationName", "key") + ">key-1</" + key.value("locationName", "key") + ">";
      xml(out, value.at("shape"), value.value("locationName", "value"), member, depth + 1);
      out += "</entry>";
    } else {
      out += scalar_text(member, shape);
    }
    out += "</" + element + ">";
    // Must mirror the condition at the top: only containers were entered, and they stay open until
    // all their content has been written.
    if (type == "structure" || type == "list" || type == "map") leave(shape_name);
  }

  // Writes the members without an element around them, so that body_for can put an answer's
  // members inside a wrapper of its own. A shape with no members adds nothing.
  void xml_members(std::string& out, const Json& shape, int depth) {
    const auto members = shape.find("members");
    if (members == shape.end()) return;
    for (auto it = members->begin(); it != members->end(); ++it) {
      const Json& ref = it.value();
      // Leaving out the page tokens makes a sample answer look like the last page, so a paginating
      // client stops after one call. The set covers the whole service: a name that pages one
      // operation is left out of the others as well.
      if (skipped(ref) || tokens_.count(it.key())) continue;
      const std::string name = ref.value("locationName", it.key());
      const Json& target = shapes_.at(ref.at("shape").get<std::string>());
      // Either the reference or the shape it points to can ask for flattening.
      const bool flat = ref.value("flattened", false) || target.value("flattened", false);
      if (flat && target.value("type", "") == "list") {
        // A flattened list is its items, each under the member's own name.
        xml(out, target.at("member").at("shape"), name, it.key(), depth + 1);
      } else if (flat && target.value("type", "") == "map") {
        // A flattened map has no outer element: its one entry stands directly under the member's
        // name, with key and value inside.
        out += "<" + name + "><key>key-1</key>";
        xml(out, target.at("value").at("shape"), "value", it.key(), depth + 1);
        out += "</" + name + ">";
      } else {
        xml(out, ref.at("shape"), name, it.key(), depth + 1);
      }
    }
  }

  // The JSON value of a shape; null for a structure met again or too deep.
  Json json(const std::string& shape_name, const std::string& member, int depth) {
    const Json& shape = shapes_.at(shape_name);
    // A document shape is free-form JSON with no members to walk, so an empty object stands for
    // it.
    if (shape.value("document", false)) return Json::object();
    const std::string type = shape.value("type", "string");
    if (type != "structure" && type != "list" && type != "map") return scalar_json(member, shape);
    // The callers drop a null, so a refused container shows up as a missing key or an empty list,
    // not as a null in the answer.
    if (!enter(shape_name, depth)) return nullptr;
    Json out;
    if (type == "structure") {
      out = json_members(shape, depth);
    } else if (type == "list") {
      out = Json::array();
      // Made before it is added, because a refused item must leave the list as [] and not as
      // [null].
      Json item = json(shape.at("member").at("shape"), member, depth + 1);
      if (!item.is_null()) out.push_back(std::move(item));
    } else {
      out = Json::object();
      Json value = json(shape.at("value").at("shape"), member, depth + 1);
      if (!value.is_null()) out["key-1"] = std::move(value);
    }
    leave(shape_name);
    return out;
  }

  // Also the entry point for a whole answer: body_for calls it on the output shape at depth 0.
  // Keys use the wire name from locationName when the reference has one, while the token check
  // uses the member's own name.
  Json json_members(const Json& shape, int depth) {
    Json out = Json::object();
    const auto members = shape.find("members");
    if (members == shape.end()) return out;
    for (auto it = members->begin(); it != members->end(); ++it) {
      const Json& ref = it.value();
      if (skipped(ref) || tokens_.count(it.key())) continue;
      Json value = json(ref.at("shape"), it.key(), depth + 1);
      if (!value.is_null()) out[ref.value("locationName", it.key())] = std::move(value);
    }
    return out;
  }

 private:
  // Marks a container as open. On false nothing has been recorded, so the caller must return
  // without calling leave; on true it must call leave exactly once, or later siblings of the same
  // shape would go missing.
  bool enter(const std::string& shape, int depth) {
    if (depth > MAX_DEPTH || open_.count(shape)) return false;
    open_.insert(shape);
    return true;
  }
  void leave(const std::string& shape) { open_.erase(shape); }

  const Json& shapes_;
  const std::set<std::string>& tokens_;
  std::set<std::string> open_;
};

// The last member name of a paginator token expression ("Contents[-1].Key" -> "Key" is a value, so
// only plain names and the first name of a dotted path count).
void add_token_names(std::set<std::string>& names, const Json& tokens) {
  // Takes one expression apart at "||" and keeps the plain names. "NextMarker || Contents[-1].Key"
  // adds NextMarker only, since an alternative with a dot or a bracket is left out whole.
  auto add = [&](const std::string& expr) {
    for (std::size_t start = 0; start <= expr.size();) {
      std::size_t bar = expr.find("||", start);
      std::string alt = expr.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
      // Trims spaces on both sides. For a blank alternative the first erase removes everything,
      // the second has nothing left to do, and the empty result is not added.
      alt.erase(0, alt.find_first_not_of(' '));
      alt.erase(alt.find_last_not_of(' ') + 1);
      if (alt.find_first_of(".[") == std::string::npos && !alt.empty()) names.insert(alt);
      if (bar == std::string::npos) break;
      start = bar + 2;
    }
  };
  // A paginator gives either one expression or an array of them; other JSON types add nothing.
  if (tokens.is_string()) add(tokens.get<std::string>());
  if (tokens.is_array())
    for (const auto& t : tokens)
      if (t.is_string()) add(t.get<std::string>());
}

// Returns the value as sent, still percent-encoded; a caller that needs the plain text decodes it.
// The "=" is part of the comparison, so asking for Version does not match VersionId. A missing and
// an empty field both give "".
std::string form_value(const std::string& body, const std::string& name) {
  std::istringstream in(body);
  for (std::string pair; std::getline(in, pair, '&');)
    if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
  return "";
}

// Empty pieces are dropped, so leading, doubled and trailing slashes make no difference, and "/"
// gives an empty list.
std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(path);
  for (std::string s; std::getline(in, s, '/');)
    if (!s.empty()) out.push_back(s);
  return out;
}

// How well a REST request fits an operation's "requestUri" ("/{Bucket}?lifecycle"); -1: not at all.
int uri_fit(const std::string& request_uri, const std::string& path,
            const std::multimap<std::string, std::string>& query) {
  // Scoring: a literal segment is worth 2, a query condition 1, a label 0. For path /b with the
  // query name lifecycle, "/{Bucket}?lifecycle" scores 1 and "/{Bucket}" scores 0, so the more
  // specific operation wins in operation_of.
  const auto q = request_uri.find('?');
  const auto pattern = segments(request_uri.substr(0, q));
  const auto got = segments(path);
  int score = 0;
  std::size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const std::string& p = pattern[i];
    // A label such as {Key+} takes all the remaining segments, and there must be at least one.
    // Nothing after it in the pattern is compared.
    if (p.size() > 2 && p.front() == '{' && p[p.size() - 2] == '+')
      return i < got.size() ? score : -1;  // greedy
    if (i >= got.size()) return -1;
    if (p.front() == '{') continue;
    if (p != got[i]) return -1;
    score += 2;
  }
  // Segments of the request that the pattern does not cover rule the operation out.
  if (i != got.size()) return -1;
  if (q != std::string::npos) {
    std::istringstream in(request_uri.substr(q + 1));
    for (std::string pair; std::getline(in, pair, '&');) {
      // A name in the pattern must be present in the request, and where the pattern gives a value,
      // one of the request's values must equal it. Extra query names in the request do no harm, as
      // they may be optional arguments.
      const auto eq = pair.find('=');
      const std::string name = pair.substr(0, eq);
      auto [b, e] = query.equal_range(name);
      if (b == e) return -1;
      if (eq != std::string::npos) {
        bool matched = false;
        for (auto it = b; it != e; ++it) matched = matched || it->second == pair.substr(eq + 1);
        if (!matched) return -1;
      }
      score += 1;
    }
  }
  return score;
}

}  // namespace

// Everything the server threads read is set up before they start: first the models, then the reads
// to answer empty, then the listening socket, and the threads last. Keep that order when adding to
// it, or a thread could meet a half-built table.
SlowAwsEndpoint::SlowAwsEndpoint(std::chrono::milliseconds delay, std::vector<std::string> regions)
    : delay_ms_(delay.count()), regions_(std::move(regions)) {
  for (auto name : embedded::list("lib/aws/models/")) {
    if (name.size() < 5 || name.substr(name.size() - 5) != ".json") continue;
    Json doc = Json::parse(*embedded::get(name));
    auto service = std::make_shared<Service>();
    const std::string file(name.substr(name.rfind('/') + 1));
    // The client name is the file's base name without its five-character ".json" ending.
    service->client = file.substr(0, file.size() - 5);
    service->model = std::move(doc["service"]);
    const Json& meta = service->model["metadata"];
    service->protocol = meta.value("protocol", "");
    service->xml_namespace = meta.value("xmlNamespace", "");
    if (doc.contains("paginators"))
      for (const auto& [op, p] : doc["paginators"].items())
        if (p.contains("output_token")) {
          // Two records of the same paginator: the plain names, which Maker leaves out of answers,
          // and the whole expression by operation, which answer uses to put a long token in. An
          // expression given as an array goes only into the first.
          add_token_names(service->token_names, p["output_token"]);
          if (p["output_token"].is_string()) service->output_token[op] = p["output_token"].get<std::string>();
        }
    // Keyed by the name that requests are signed with, since that is what answer can read from the
    // Authorization header. CloudWatch, for example, arrives as "monitoring". The endpoint prefix
    // and then the file name stand in where the model has no signing name.
    const std::string signing = meta.value("signingName", meta.value("endpointPrefix", service->client));
    services_[signing].push_back(service);
  }
  // The map's reads no rule makes: every action a rule or the scan itself is granted keeps its answer.
  std::set<std::string> own_actions;
  namespace grants = providers::aws::access_grants;
  for (const auto& [rule, actions] : grants::rule_permission_table()) own_actions.insert(actions.begin(), actions.end());
  for (const auto* list : {&grants::common_permissions(), &grants::org_permissions()})
    own_actions.insert(list->begin(), list->end());
  // Without this resource empty_reads_ stays empty and no operation is singled out for an empty
  // answer.
  if (auto text = embedded::get("data/reference_sources.json")) {
    const Json table = Json::parse(*text);
    for (const auto& source : table["sources"]) {
      const std::string client = source["service"];
      const std::string action = source["iam_action"];
      // (client, IAM action, operation) of the source and of every listing it follows.
      std::vector<std::array<std::string, 3>> reads{{client, action, source["operation"].get<std::string>()}};
      // Walks the nested chain by pointer, which is why its end needs an object with a lasting
      // address: a source that follows a listing that follows another gives three reads. Each
      // source needs a "follows" key, though its value may be null. A listing without its own
      // service or IAM action takes the source's service, and that service with the operation's
      // name as action.
      for (const Json* f = &source["follows"]; f->is_object(); f = f->contains("follows") ? &(*f)["follows"] : &NO_FOLLOW) {
        const std::string op = (*f)["operation"];
        reads.push_back({f->value("service", client), f->value("iam_action", client + ":" + op), op});
      }
      // Stored as "client|operation", the form in which answer looks it up.
      for (const auto& [read_client, read_action, op] : reads)
        if (!own_actions.count(read_action)) empty_reads_.insert(read_client + "|" + op);
    }
  }

  // A plain server: one thread per connection, a listen queue deep enough for every task of a scan
  // connecting at once (a short queue drops connection attempts, which then wait a second to retry).
  const testing::LoopbackListener listener = testing::listen_on_loopback(4096);
  // Set before the threads start, because accept_loop uses the descriptor at once.
  listen_fd_ = listener.fd;
  port_ = listener.port;
  // Started now, not while a scan is timed: starting a thread per connection would be timed too.
  for (int i = 0; i < SERVER_THREADS; ++i) servers_.emplace_back([this] { server_loop(); });
  accept_thread_ = std::thread([this] { accept_loop(); });
}

// The order matters. stopping_ is set first, so that the accept that fails after the shutdown ends
// accept_loop instead of being retried. That thread is joined before the connections are swept, so
// nothing new is queued meanwhile, and the workers are joined before the leftovers are closed.
SlowAwsEndpoint::~SlowAwsEndpoint() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  if (accept_thread_.joinable()) accept_thread_.join();
  {
    // Shutting a connection down wakes the worker blocked in recv on it. Taking mu_ after setting
    // stopping_ also means that a worker which had just found the queue empty is already waiting,
    // and so gets the notification below.
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  accepted_cv_.notify_all();
  for (auto& t : servers_) t.join();
  // These were accepted but never taken by a worker; the ones that were taken are closed in
  // server_loop.
  for (int fd : accepted_) ::close(fd);
}

// Only queues connections and never reads from them, so a slow request does not hold up the next
// connection.
void SlowAwsEndpoint::accept_loop() {
  while (!stopping_) {
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) {
      // Tells the shutdown by the destructor from a passing failure, which is simply tried again.
      if (stopping_) return;
      continue;
    }
    // TCP_NODELAY sends small answers at once. Otherwise the kernel could hold them back and add a
    // wait that the chosen delay does not account for.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
      std::lock_guard lock(mu_);
      accepted_.push_back(fd);
    }
    accepted_cv_.notify_one();
  }
}

// A worker stays with one connection until it ends, so at most SERVER_THREADS connections are
// served at a time and further ones wait in accepted_.
void SlowAwsEndpoint::server_loop() {
  while (true) {
    int fd;
    {
      std::unique_lock lock(mu_);
      accepted_cv_.wait(lock, [&] { return stopping_ || !accepted_.empty(); });
      // Woken with an empty queue means the endpoint is stopping, as the wait lets nothing else
      // through.
      if (accepted_.empty()) return;
      fd = accepted_.front();
      accepted_.pop_front();
      // Done under the same lock as the removal from the queue, so the destructor finds every
      // descriptor in one of the two collections.
      open_.insert(fd);
    }
    serve(fd);
    // Erasing and closing share one lock. If the close came first and unlocked, the system could
    // reuse the number, and the destructor might shut down another descriptor.
    std::lock_guard lock(mu_);
    open_.erase(fd);
    ::close(fd);
  }
}

namespace {
// Decodes form text: "%2F" becomes "/" and "+" a space. The two characters after a percent sign
// must be hex digits; a percent sign without two characters behind it is copied as it is.
std::string percent_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

// HTTP header names ignore case, so serve stores them in lower case and can look up
// "authorization" however the client wrote it.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

// HTTP/1.1 requests on one kept-alive connection until the client closes it.
void SlowAwsEndpoint::serve(int fd) {
  // Outlives a single request: bytes received past the end of one request are the start of the
  // next on the same connection.
  std::string buffer;
  char chunk[65536];
  // Appends what has arrived, and returns false when the client has closed the connection or recv
  // fails. Both end serve, after which server_loop closes the descriptor.
  auto fill = [&]() {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  while (true) {
    std::size_t head_end;
    // A read may bring part of a head or more than one request, so the end of the head is searched
    // for again after each one.
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return;
    std::istringstream head(buffer.substr(0, head_end));
    std::string method, target, version, line;
    head >> method >> target >> version;
    // Consumes the rest of the request line, so that the loop below starts at the first header.
    std::getline(head, line);
    std::map<std::string, std::string> headers;
    while (std::getline(head, line)) {
      // Lines end in CR LF and getline removes only the LF; a CR left on the value would spoil
      // later comparisons.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      headers[lower(line.substr(0, colon))] = value;
    }
    // The body is as long as Content-Length says, and without that header it is taken as empty.
    std::size_t length = headers.count("content-length") ? std::stoul(headers["content-length"]) : 0;
    while (buffer.size() < head_end + 4 + length)
      if (!fill()) return;
    // The 4 skips the blank line's CR LF CR LF that ends the head.
    const std::string body = buffer.substr(head_end + 4, length);
    buffer.erase(0, head_end + 4 + length);

    const auto q = target.find('?');
    std::multimap<std::string, std::string> query;
    if (q != std::string::npos) {
      std::istringstream in(target.substr(q + 1));
      for (std::string pair; std::getline(in, pair, '&');) {
        const auto eq = pair.find('=');
        // Decoded here, after splitting, so that an encoded "&" or "=" inside a value does not cut
        // it. A name without "=", as in "?lifecycle", gets an empty value, which uri_fit accepts
        // as present.
        query.emplace(percent_decode(pair.substr(0, eq)),
                      eq == std::string::npos ? "" : percent_decode(pair.substr(eq + 1)));
      }
    }
    // Placed by its segments as sent: a label's value may hold an encoded "/" (an ARN as a name).
    const std::string path = target.substr(0, q);
    // Counted until after the sleep, so the peak tells how many requests were waiting at once. A
    // failed exchange reloads peak, and the loop ends once another thread has stored a value at
    // least as high.
    const long long now_in_flight = ++in_flight_;
    for (long long peak = peak_.load(); now_in_flight > peak && !peak_.compare_exchange_weak(peak, now_in_flight);) {
    }
    // Worked out before the sleep, so throttling tokens are taken when the request arrives, not
    // when its answer leaves.
    Answer a = answer(method, path, query, headers["authorization"], headers["x-amz-target"], body);
    // log-normal with mean 1: exp(sigma z - sigma^2 / 2).
    thread_local std::mt19937_64 rng{std::random_device{}()};
    const double mean_ms = static_cast<double>(delay_ms_.load());
    const double most_ms = static_cast<double>(spread_max_ms_.load());
    double wait_ms = 0;
    // With a larger maximum set, the delay is the lower bound, not the mean: waits are spread
    // evenly on a log scale between the two. From 10 to 1000 ms, half of them fall below 100 ms.
    // Without one, the log-normal below varies around the delay, and a delay of 0 gives no wait.
    if (most_ms > mean_ms && mean_ms > 0) {
      wait_ms = std::exp(std::uniform_real_distribution<double>(std::log(mean_ms), std::log(most_ms))(rng));
    } else {
      wait_ms = mean_ms * std::exp(LATENCY_SPREAD * std::normal_distribution<double>(0.0, 1.0)(rng) -
                                   LATENCY_SPREAD * LATENCY_SPREAD / 2);
    }
    // Milliseconds to whole microseconds, so that parts of a millisecond survive: 1.5 becomes
    // 1500.
    const auto waited = std::chrono::microseconds(std::llround(wait_ms * 1000));
    std::this_thread::sleep_for(waited);
    // Adds up the waits asked for, not the time really slept, which the scheduler can stretch.
    delayed_us_ += waited.count();
    --in_flight_;
    ++calls_;
    // The extra headers of an answer are inserted as they are, so each of their lines must end in
    // CR LF; the final CR LF then closes the head.
    std::string response =
        "HTTP/1.1 " + std::to_string(a.status) + (a.status == 200 ? " OK" : " Bad Request") +
        "\r\nContent-Type: " + a.content_type +
        "\r\nContent-Length: " + std::to_string(method == "HEAD" ? 0 : a.body.size()) + "\r\n" + a.headers +
        "\r\n";
    // A HEAD answer must carry no body, or the client would read it as the start of the next
    // answer on this connection.
    if (method != "HEAD") response += a.body;
    // send may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
    // turns a client that has gone into an error return instead of a SIGPIPE that would end the
    // benchmark.
    for (std::size_t sent = 0; sent < response.size();) {
      const ssize_t n = ::send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
}

std::vector<std::string> SlowAwsEndpoint::unknown_samples() const {
  std::lock_guard lock(mu_);
  return unknown_samples_;
}

// Gives the first model loaded under the name, or null. Where several share the name, resolve
// tells them apart by the request.
const SlowAwsEndpoint::Service* SlowAwsEndpoint::service_for_signing_name(const std::string& signing_name) {
  auto it = services_.find(signing_name);
  return it == services_.end() || it->second.empty() ? nullptr : it->second.front().get();
}

// Finds the model and operation for a request among the services that share its signing name. A
// model that knows the operation and has the requested API version wins at once; otherwise the
// first that knows the operation is used. A null service means that nothing fits.
std::pair<const SlowAwsEndpoint::Service*, std::string> SlowAwsEndpoint::resolve(
    const std::string& signing_name, const std::string& method, const std::string& path,
    const std::multimap<std::string, std::string>& query, const std::string& target, const std::string& body) const {
  auto it = services_.find(signing_name);
  if (it == services_.end()) return {nullptr, ""};
  std::string version = form_value(body, "Version");
  // The body's Version takes precedence; the query string is used only when the body has none.
  if (auto v = query.find("Version"); version.empty() && v != query.end()) version = v->second;
  std::pair<const Service*, std::string> found{nullptr, ""};
  for (const auto& service : it->second) {
    const std::string operation = operation_of(*service, method, path, query, target, body);
    // For target headers and Action fields the name comes straight from the request, so the model
    // must confirm that it has such an operation.
    if (operation.empty() || !service->model["operations"].contains(operation)) continue;
    // Query services sharing a signing name and action names: the API version decides.
    if (!version.empty() && service->model["metadata"].value("apiVersion", "") == version)
      return {service.get(), operation};
    if (!found.first) found = {service.get(), operation};
  }
  return found;
}

std::string SlowAwsEndpoint::operation_of(const Service& service, const std::string& method,
                                          const std::string& path,
                                          const std::multimap<std::string, std::string>& query,
                                          const std::string& target, const std::string& body) const {
  // JSON services name the operation after the last dot of the target header:
  // "Logs_20140328.DescribeLogGroups" gives "DescribeLogGroups". Without a dot the whole text is
  // the name.
  if (!target.empty()) return target.substr(target.rfind('.') + 1);
  // These protocols send the operation as an Action field, in the form body or in the query
  // string.
  if (service.protocol == "ec2" || service.protocol == "query") {
    std::string action = form_value(body, "Action");
    if (action.empty())
      if (auto it = query.find("Action"); it != query.end()) action = it->second;
    return action;
  }
  // REST requests name no operation, so each one with the same method is scored by uri_fit. A
  // later one must score strictly higher, so a tie keeps the first, and an empty name comes back
  // if none fits.
  std::string best;
  int best_score = -1;
  for (const auto& [name, op] : service.model["operations"].items()) {
    const Json& http = op.value("http", Json::object());
    if (http.value("method", "") != method && !(method == "HEAD" && http.value("method", "") == "HEAD"))
      continue;
    const int score = uri_fit(http.value("requestUri", "/"), path, query);
    if (score > best_score) {
      best_score = score;
      best = name;
    }
  }
  return best;
}

// An answer with nothing in it: lists absent, as an account without such things answers.
std::string SlowAwsEndpoint::empty_body_for(const Service& s, const std::string& operation) const {
  const Json& op = s.model["operations"].at(operation);
  if (s.protocol == "ec2")
    return "<" + operation + "Response xmlns=\"" + s.xml_namespace + "\"><requestId>r-1</requestId></" + operation +
           "Response>";
  if (s.protocol == "query") {
    // Falls back to the operation's name plus "Result", the same wrapper name body_for uses, so
    // that full and empty answers parse alike.
    const std::string wrapper =
        op.contains("output") ? op["output"].value("resultWrapper", operation + "Result") : operation + "Result";
    return "<" + operation + "Response xmlns=\"" + s.xml_namespace + "\"><" + wrapper + "/>" +
           "<ResponseMetadata><RequestId>r-1</RequestId></ResponseMetadata></" + operation + "Response>";
  }
  if (s.protocol == "json" || s.protocol == "rest-json") return "{}";
  // rest-xml: the answer's root element, empty (nothing for a payload that is not a structure).
  if (!op.contains("output")) return "";
  const Json& shapes = s.model["shapes"];
  const std::string output = op["output"].value("shape", "");
  const Json& shape = shapes.at(output);
  // With a payload member the body is that member alone. Its element name comes from the
  // reference, then from the shape, then from the member itself.
  if (shape.contains("payload")) {
    const Json& ref = shape.at("members").at(shape["payload"].get<std::string>());
    const Json& target = shapes.at(ref.at("shape").get<std::string>());
    if (target.value("type", "") != "structure") return "";
    return "<" + ref.value("locationName", target.value("locationName", shape["payload"].get<std::string>())) + "/>";
  }
  return "<" + shape.value("locationName", operation + "Result") + "/>";
}

// Returns the sample answer for an operation, made once and then kept. It is built without holding
// mu_, so two threads may build the same body at the same time; both arrive at the same text, and
// storing it twice does no harm.
std::string SlowAwsEndpoint::body_for(const Service& s, const std::string& operation) {
  const std::string key = s.client + "|" + operation;
  {
    std::lock_guard lock(mu_);
    if (auto it = bodies_.find(key); it != bodies_.end()) return it->second;
  }
  const Json& op = s.model["operations"].at(operation);
  const Json& shapes = s.model["shapes"];
  const std::string output = op.contains("output") ? op["output"].value("shape", "") : "";
  Maker make(shapes, s.token_names);
  std::string body;
  // Lists the configured regions instead of one made-up name, because a scan goes on to call the
  // regions it finds here.
  if (s.client == "ec2" && operation == "DescribeRegions") {
    body =
        "<DescribeRegionsResponse xmlns=\"" + s.xml_namespace + "\"><requestId>r-1</requestId><regionInfo>";
    for (const auto& r : regions_)
      body += "<item><regionName>" + r + "</regionName><regionEndpoint>ec2." + r +
              ".amazonaws.com</regionEndpoint><optInStatus>opt-in-not-required</optInStatus></item>";
    body += "</regionInfo></DescribeRegionsResponse>";
  } else if (s.protocol == "ec2") {
    body = "<" + operation + "Response xmlns=\"" + s.xml_namespace + "\"><requestId>r-1</requestId>";
    // Only the members are generated, since the protocol's own response element and request id go
    // around them.
    if (!output.empty()) make.xml_members(body, shapes.at(output), 0);
    body += "</" + operation + "Response>";
  } else if (s.protocol == "query") {
    const std::string wrapper = op.contains("output")
                                    ? op["output"].value("resultWrapper", operation + "Result")
                                    : operation + "Result";
    body = "<" + operation + "Response xmlns=\"" + s.xml_namespace + "\"><" + wrapper + ">";
    if (!output.empty()) make.xml_members(body, shapes.at(output), 0);
    body += "</" + wrapper + "><ResponseMetadata><RequestId>r-1</RequestId></ResponseMetadata></" +
            operation + "Response>";
  } else if (s.protocol == "json") {
    body = output.empty() ? "{}" : make.json_members(shapes.at(output), 0).dump();
  } else if (!output.empty()) {
    const Json& shape = shapes.at(output);
    const std::string payload = shape.value("payload", "");
    const bool json = s.protocol == "rest-json";
    // A payload that is not a structure leaves the body empty; a structure is written alone,
    // without the output shape around it.
    if (!payload.empty()) {
      const Json& ref = shape.at("members").at(payload);
      const std::string type = shapes.at(ref.at("shape").get<std::string>()).value("type", "");
      if (type == "structure") {
        if (json) {
          body = make.json(ref.at("shape"), payload, 0).dump();
        } else {
          const std::string root = ref.value(
              "locationName", shapes.at(ref.at("shape").get<std::string>()).value("locationName", payload));
          make.xml(body, ref.at("shape"), root, payload, 0);
        }
      }
    } else if (json) {
      body = make.json_members(shape, 0).dump();
    } else {
      const std::string root = shape.value("locationName", operation + "Result");
      body = "<" + root + ">";
      make.xml_members(body, shape, 0);
      body += "</" + root + ">";
    }
  }
  // Locked again only to store the result, because Maker's work above needs no shared state.
  std::lock_guard lock(mu_);
  bodies_[key] = body;
  return body;
}

namespace {
// The throttling error each service answers when a caller passes its rate.
SlowAwsEndpoint::Answer throttling_answer(const std::string& client, const std::string& protocol) {
  // Tested by client before the protocols, as Lambda has its own error type and would otherwise
  // get the general rest-json answer further down.
  if (client == "lambda")
    return {429, "application/json",
            R"({"Type":"User","message":"Rate exceeded","Reason":"CallerRateLimitExceeded"})",
            "x-amzn-ErrorType: TooManyRequestsException\r\nRetry-After: 1\r\n"};
  if (protocol == "json")
    return {400, "application/x-amz-json-1.1", R"({"__type":"ThrottlingException","message":"Rate exceeded"})", ""};
  if (protocol == "ec2")
    return {503, "text/xml",
            "<Response><Errors><Error><Code>RequestLimitExceeded</Code><Message>Request limit exceeded."
            "</Message></Error></Errors><RequestID>r-1</RequestID></Response>",
            ""};
  if (protocol == "rest-json")
    return {429, "application/json", R"({"message":"Rate exceeded"})", "x-amzn-ErrorType: ThrottlingException\r\n"};
  if (protocol == "rest-xml")
    return {503, "application/xml", "<Error><Code>SlowDown</Code><Message>Please reduce your request rate.</Message></Error>", ""};
  return {400, "text/xml",
          "<ErrorResponse><Error><Type>Sender</Type><Code>Throttling</Code><Message>Rate exceeded</Message>"
          "</Error><RequestId>r-1</RequestId></ErrorResponse>",
          ""};
}

// Compared in lower case, since services spell the same idea as NextToken, nextToken or Marker.
bool is_page_token(std::string name) {
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name == "nexttoken" || name == "marker" || name == "continuation-token" || name == "continuationtoken" ||
         name == "startingtoken" || name == "paginationtoken";
}

// A request as one read of one thing: its path, query and body without a page token.
std::string request_identity(const std::string& path, const std::multimap<std::string, std::string>& query,
                             const std::string& body) {
  // Two pages of one listing get the same identity, so records() counts them as two calls but one
  // distinct read. The query is a multimap and is walked in key order, so the order of parameters
  // in the URL does not matter.
  std::string id = path + "?";
  for (const auto& [k, v] : query)
    if (!is_page_token(k)) id += k + "=" + v + "&";
  id += "|";
  if (!body.empty() && body.front() == '{') {
    // Parsed without exceptions: a body that only looks like JSON is treated as a form below. Page
    // tokens are removed at the top level only.
    Json doc = Json::parse(body, nullptr, false);
    if (doc.is_object()) {
      for (auto it = doc.begin(); it != doc.end();)
        it = is_page_token(it.key()) ? doc.erase(it) : std::next(it);
      return id + doc.dump();
    }
  }
  std::istringstream in(body);
  std::vector<std::string> pairs;
  for (std::string pair; std::getline(in, pair, '&');)
    if (!is_page_token(pair.substr(0, pair.find('=')))) pairs.push_back(pair);
  // Sorted so that the same fields sent in another order count as the same read.
  std::sort(pairs.begin(), pairs.end());
  for (const auto& p : pairs) id += p + "&";
  return id;
}

// Pads with zeros on the left: 7 at width 5 gives "00007". A number longer than the width is kept
// whole, not cut.
std::string padded(long long i, int width) {
  std::string n = std::to_string(i);
  return std::string(n.size() < static_cast<std::size_t>(width) ? width - n.size() : 0, '0') + n;
}
// account_answer reads the number back by skipping the 13 characters of this prefix, so change the
// two together.
std::string bucket_name(long long i) { return "bench-bucket-" + padded(i, 5); }
std::string function_name(long long i) { return "bench-function-" + padded(i, 5); }
std::string log_group_name(long long i) { return "/bench/group-" + padded(i, 5); }

// A missing parameter and an empty one look the same to the caller; with repeated names the first
// value counts.
std::string query_value(const std::multimap<std::string, std::string>& query, const std::string& name) {
  auto it = query.find(name);
  return it == query.end() ? "" : it->second;
}

SlowAwsEndpoint::Answer s3_error(int status, const std::string& code) {
  return {status, "application/xml", "<Error><Code>" + code + "</Code><Message>" + code + "</Message></Error>", ""};
}
}  // namespace

namespace {
// The limits the fake enforces, from AWS's own documentation, kept apart from the client's pacing table
// (lib/aws/pacing.cpp) so that a scan is measured against AWS's limits, not against the pace the client
// chose. Per account and region unless account-wide; an operation's own row first, then its service's
// row ("" operation) for the rest. A service without a row is not throttled here: AWS publishes no rate
// for it that this table could hold (the Resource Groups Tagging API, Organizations, IAM's reads).
struct LimitRow {
  const char* signing;    // the signing name ("monitoring" for CloudWatch)
  const char* operation;  // "" for every other operation of the service
  SlowAwsEndpoint::Limit limit;
};
// Built on the first call. Each Limit gives the bucket name, the rate a second, the burst, whether
// it spans all regions, whether it is held per prefix, and its source. Operations that fall to a
// service's "" row share one bucket: Lambda calls other than GetFunction and GetPolicy draw on the
// same 15 a second.
const std::vector<LimitRow>& limit_rows() {
  using L = SlowAwsEndpoint::Limit;
  static const std::vector<LimitRow> rows = {
      {"logs", "DescribeSubscriptionFilters",
       L{"logs:DescribeSubscriptionFilters", 5, 5, false, false,
         "CloudWatch Logs User Guide, \"CloudWatch Logs quotas\": DescribeSubscriptionFilters 5 TPS"}},
      {"logs", "DescribeMetricFilters",
       L{"logs:DescribeMetricFilters", 5, 5, false, false,
         "CloudWatch Logs User Guide, \"CloudWatch Logs quotas\": DescribeMetricFilters 5 TPS"}},
      {"logs", "DescribeLogGroups",
       L{"logs:DescribeLogGroups", 10, 10, false, false,
         "CloudWatch Logs User Guide, \"CloudWatch Logs quotas\": DescribeLogGroups 10 TPS"}},
      {"logs", "DescribeLogStreams",
       L{"logs:DescribeLogStreams", 25, 25, false, false,
         "CloudWatch Logs API Reference, DescribeLogStreams: \"a limit of 25 transactions per second\""}},
      {"logs", "",
       L{"logs:other", 5, 5, false, false,
         "CloudWatch Logs User Guide, \"CloudWatch Logs quotas\": 5 TPS, the page's lowest rate for a "
         "control-plane read, held for the reads it is not checked against one by one"}},
      {"lambda", "GetFunction",
       L{"lambda:GetFunction", 100, 100, false, false,
         "Lambda Developer Guide, \"Lambda quotas\", API requests: GetFunction 100 requests per second"}},
      {"lambda", "GetPolicy",
       L{"lambda:GetPolicy", 15, 15, false, false,
         "Lambda Developer Guide, \"Lambda quotas\", API requests: GetPolicy 15 requests per second"}},
      {"lambda", "",
       L{"lambda:control-plane", 15, 15, false, false,
         "Lambda Developer Guide, \"Lambda quotas\", API requests: the remainder of the control plane API "
         "requests 15 requests per second together"}},
      {"ec2", "",
       L{"ec2:non-mutating", 20, 100, false, false,
         "Amazon EC2 API Reference, \"Request throttling for the Amazon EC2 API\": non-mutating actions, a "
         "bucket of 100 tokens refilled at 20 a second"}},
      {"monitoring", "GetMetricData",
       L{"cloudwatch:GetMetricData", 50, 50, false, false,
         "CloudWatch User Guide, \"CloudWatch service quotas\": GetMetricData 50 TPS"}},
      {"monitoring", "GetMetricStatistics",
       L{"cloudwatch:GetMetricStatistics", 400, 400, false, false,
         "CloudWatch User Guide, \"CloudWatch service quotas\": GetMetricStatistics 400 TPS"}},
      {"monitoring", "ListMetrics",
       L{"cloudwatch:ListMetrics", 25, 25, false, false,
         "CloudWatch User Guide, \"CloudWatch service quotas\": ListMetrics 25 TPS"}},
      {"monitoring", "DescribeAlarms",
       L{"cloudwatch:DescribeAlarms", 9, 9, false, false,
         "CloudWatch User Guide, \"CloudWatch service quotas\": DescribeAlarms 9 TPS"}},
      {"route53", "",
       L{"route53:all", 5, 5, true, false,
         "Route 53 Developer Guide, \"Quotas\", API requests: five requests per second per AWS account"}},
      {"sts", "",
       L{"sts:all", 600, 600, false, false,
         "IAM User Guide, \"IAM and AWS STS quotas\": STS requests 600 per second per account and Region"}},
      // Every S3 operation a scan uses is a GET or a HEAD (Get*, List*, Head*); the write row stands for
      // any other method, which a read-only scan never sends.
      {"s3", "",
       L{"s3:GET/HEAD per prefix", 5500, 5500, false, true,
         "S3 User Guide, \"Best practices design patterns: optimizing Amazon S3 performance\": 5,500 GET/HEAD "
         "requests per second per partitioned prefix (a bucket is one at least)"}},
      {"s3", "(write)",
       L{"s3:PUT/COPY/POST/DELETE per prefix", 3500, 3500, false, true,
         "S3 User Guide, \"Best practices design patterns: optimizing Amazon S3 performance\": 3,500 "
         "PUT/COPY/POST/DELETE requests per second per partitioned prefix"}},
  };
  return rows;
}

std::optional<SlowAwsEndpoint::Limit> limit_of(const std::string& signing, const std::string& operation,
                                               const std::string& method = "GET") {
  // Only S3 distinguishes by method: a PUT looks for the "(write)" row, whatever its operation is.
  // Callers that pass no method get the limits for reads.
  const std::string op = signing == "s3" && method != "GET" && method != "HEAD" ? "(write)" : operation;
  const LimitRow* service_row = nullptr;
  for (const auto& row : limit_rows()) {
    if (signing != row.signing) continue;
    if (op == row.operation) return row.limit;
    // Remembered, not returned, because the operation's own row may come later in the table and
    // takes precedence.
    if (!*row.operation && !service_row) service_row = &row;
  }
  // A write must not fall back to the row for reads.
  if (service_row && op != "(write)") return service_row->limit;
  return std::nullopt;
}
}  // namespace

std::optional<SlowAwsEndpoint::Limit> SlowAwsEndpoint::limit(const std::string& signing, const std::string& operation) {
  return limit_of(signing, operation);
}

std::vector<SlowAwsEndpoint::Limit> SlowAwsEndpoint::limits() {
  std::vector<Limit> out;
  for (const auto& row : limit_rows()) out.push_back(row.limit);
  return out;
}

// Operations with the same group drain the same bucket. One without a limit gets a group to
// itself.
std::string SlowAwsEndpoint::rate_group(const std::string& signing, const std::string& operation) {
  const auto l = limit_of(signing, operation);
  return l ? l->bucket : signing + ":" + operation;
}

// 0 means that no limit is held for the operation, not that it may not be called.
double SlowAwsEndpoint::published_rate(const std::string& signing, const std::string& operation) {
  const auto l = limit_of(signing, operation);
  return l ? l->per_second : 0;
}

// A token bucket per key, refilled when it is asked and not by a timer. At rate 20 and burst 100,
// a hundred requests at one moment pass and the next is refused; 50 ms later there is one more
// token. A refusal takes nothing, and the part of a token refilled so far is kept.
bool SlowAwsEndpoint::take_token(const std::string& key, double rate, double burst) {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  auto [it, fresh] = rate_buckets_.try_emplace(key);
  Bucket& b = it->second;
  // AWS's bucket size (EC2's holds 100), refilled at the rate.
  const double capacity = std::max(1.0, burst);
  // A new key starts full, so a burst passes right at the start of a run.
  if (fresh) {
    b.tokens = capacity;
  } else {
    b.tokens = std::min(capacity, b.tokens + rate * std::chrono::duration<double>(now - b.at).count());
  }
  b.at = now;
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  return true;
}

// Makes answer return pages of this operation with a next-page token of the given length. It takes
// the client name, not the signing name, and has an effect only on JSON services.
void SlowAwsEndpoint::set_long_tokens(const std::string& client, const std::string& operation, std::size_t bytes) {
  std::lock_guard lock(mu_);
  long_token_key_ = client + "|" + operation;
  long_token_bytes_ = bytes;
}

// Works only together with set_long_tokens, and only on pages that have a logGroups list; at 0 the
// sample list is left as it is.
void SlowAwsEndpoint::set_page_bytes(std::size_t bytes) {
  std::lock_guard lock(mu_);
  page_bytes_ = bytes;
}

// Starts a new measurement: the buckets are full again, the records are empty and their times
// count from now. The totals by operation that calls_of reads are not reset.
void SlowAwsEndpoint::set_account(Account account) {
  std::lock_guard lock(mu_);
  account_ = account;
  rate_buckets_.clear();
  records_.clear();
  spans_.clear();
  account_set_ = std::chrono::steady_clock::now();
}

// Copies the records out under the lock. The lookups in spans_ cannot fail, as answer fills both
// maps together under that lock. Throttled calls are not in here, because answer returns before
// recording them.
std::map<std::string, std::map<std::string, SlowAwsEndpoint::Record>> SlowAwsEndpoint::records() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::map<std::string, Record>> out;
  for (const auto& [op, by_region] : records_)
    for (const auto& [region, r] : by_region)
      out[op][region] = {.calls = r.first,
                         .distinct = static_cast<long long>(r.second.size()),
                         .first_seconds = spans_.at(op).at(region).first,
                         .last_seconds = spans_.at(op).at(region).second};
  return out;
}

// How many regions, from the front of regions_, have anything in them. Without an account or with
// 0 it is all of them, and it is never more than there are.
std::size_t SlowAwsEndpoint::holding_regions() const {
  const std::size_t holding = account_ ? account_->holding_regions : 0;
  return holding == 0 ? regions_.size() : std::min(holding, regions_.size());
}

// An unknown region gets an index past the end, which items_in then treats as holding nothing.
std::size_t SlowAwsEndpoint::region_index(const std::string& region) const {
  const auto it = std::find(regions_.begin(), regions_.end(), region);
  return it == regions_.end() ? regions_.size() : static_cast<std::size_t>(it - regions_.begin());
}

// How many items a listing should yield in a region; -1 means that this endpoint keeps no count
// for the operation.
long long SlowAwsEndpoint::items_in(const std::string& operation, const std::string& region) const {
  if (!account_) return -1;
  long long total = 0;
  if (operation == "s3:ListBuckets") return account_->buckets;  // one listing answers every region
  if (operation == "lambda:ListFunctions") total = account_->functions;
  else if (operation == "logs:DescribeLogGroups") total = account_->log_groups;
  else return -1;
  const auto r = static_cast<long long>(region_index(region));
  const auto n = static_cast<long long>(holding_regions());
  if (r >= n) return 0;
  // The remainder goes to the first regions, one each: 10 functions over 3 regions give 4, 3 and
  // 3.
  return total / n + (r < total % n ? 1 : 0);
}

// Answers the operations that depend on the account's contents. No value means that nothing
// special applies, and answer then sends an empty body. Item k of region r has the overall number
// k * n + r: with 3 regions, region 1 holds 1, 4, 7 and so on, so names never repeat between
// regions. At least one region is needed, since n is used as a divisor.
std::optional<SlowAwsEndpoint::Answer> SlowAwsEndpoint::account_answer(
    const Service& service, const std::string& operation, const std::string& region, const std::string& path,
    const std::multimap<std::string, std::string>& query, const std::string& body) {
  const auto n = static_cast<long long>(holding_regions());
  const auto r = static_cast<long long>(region_index(region));
  const std::string json_type = "application/x-amz-json-1.1";
  // An account lists the regions enabled for it, however little else it holds.
  if (service.client == "ec2" && operation == "DescribeRegions")
    return Answer{200, "text/xml", body_for(service, operation), ""};
  if (service.client == "s3") {
    const auto parts = segments(path);
    if (operation == "ListBuckets") {
      // A missing max-buckets asks for a full page, and other values are brought into the range 1
      // to BUCKETS_PAGE.
      const long long max = std::clamp<long long>(
          query_value(query, "max-buckets").empty() ? BUCKETS_PAGE : std::stoll(query_value(query, "max-buckets")), 1,
          BUCKETS_PAGE);
      // The token is simply the number of the next item as text, so no state is kept between
      // pages. Asked for 10 at a time where the page size allows it, 25 buckets give the tokens 10
      // and 20, then none. Functions and log groups are paged in the same way.
      const std::string token = query_value(query, "continuation-token");
      const long long start = token.empty() ? 0 : std::stoll(token);
      const long long end = std::min(account_->buckets, start + max);
      std::string xml = R"(<ListAllMyBucketsResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)"
                        "<Owner><ID>bench</ID><DisplayName>bench</DisplayName></Owner><Buckets>";
      // Bucket i lies in region i % n, the same rule by which GetBucketLocation answers below; the
      // two must agree.
      for (long long i = start; i < end; ++i)
        xml += "<Bucket><Name>" + bucket_name(i) + "</Name><CreationDate>2024-01-01T00:00:00.000Z</CreationDate>"
               "<BucketRegion>" + regions_[static_cast<std::size_t>(i % n)] + "</BucketRegion></Bucket>";
      xml += "</Buckets>";
      // Left out on the last page, which is how the client knows that it has everything.
      if (end < account_->buckets) xml += "<ContinuationToken>" + std::to_string(end) + "</ContinuationToken>";
      xml += "</ListAllMyBucketsResult>";
      return Answer{200, "application/xml", xml, ""};
    }
    if (parts.empty()) return std::nullopt;
    // A bucket's own reads: where it is, and the documents it has none of.
    if (operation == "GetBucketLocation") {
      const std::string name = parts[0];
      // The bucket's number is read back from its name; a name of another form counts as bucket 0.
      const long long i = name.rfind("bench-bucket-", 0) == 0 ? std::stoll(name.substr(13)) : 0;
      const std::string where = regions_[static_cast<std::size_t>(i % n)];
      // S3 reports us-east-1 as an empty constraint, so that region's name is not written.
      return Answer{200, "application/xml",
                    R"(<LocationConstraint xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)" +
                        (where == "us-east-1" ? std::string() : where) + "</LocationConstraint>",
                    ""};
    }
    // S3 reports a configuration that was never set as a 404 with a code of its own, not as an
    // empty document, so each of these reads needs its matching code.
    static const std::map<std::string, std::string> NONE = {
        {"GetBucketPolicy", "NoSuchBucketPolicy"},
        {"GetBucketPolicyStatus", "NoSuchBucketPolicy"},
        {"GetBucketTagging", "NoSuchTagSet"},
        {"GetBucketLifecycleConfiguration", "NoSuchLifecycleConfiguration"},
        {"GetBucketLifecycle", "NoSuchLifecycleConfiguration"},
        {"GetBucketReplication", "ReplicationConfigurationNotFoundError"},
        {"GetBucketCors", "NoSuchCORSConfiguration"},
        {"GetBucketWebsite", "NoSuchWebsiteConfiguration"},
        {"GetBucketOwnershipControls", "OwnershipControlsNotFoundError"},
        {"GetPublicAccessBlock", "NoSuchPublicAccessBlockConfiguration"},
        {"GetBucketIntelligentTieringConfiguration", "NoSuchConfiguration"},
    };
    if (auto it = NONE.find(operation); it != NONE.end()) return s3_error(404, it->second);
    return std::nullopt;
  }
  if (service.client == "lambda") {
    if (operation == "ListFunctions") {
      const long long count = items_in("lambda:ListFunctions", region);
      const std::string max_text = query_value(query, "MaxItems");
      const long long max = std::clamp<long long>(max_text.empty() ? FUNCTIONS_PAGE : std::stoll(max_text), 1, FUNCTIONS_PAGE);
      const std::string marker = query_value(query, "Marker");
      const long long start = marker.empty() ? 0 : std::stoll(marker);
      const long long end = std::min(count, start + max);
      Json functions = Json::array();
      // Ends at the page or at the region's own count, whichever comes first; a start past the end
      // yields an empty list.
      for (long long k = start; k < end; ++k) {
        const std::string name = function_name(k * n + r);
        functions.push_back(
            {{"FunctionName", name},
             {"FunctionArn", "arn:aws:lambda:" + region + ":" + std::string(MANAGEMENT_ACCOUNT) + ":function:" + name},
             {"Runtime", "python3.12"},
             {"Role", "arn:aws:iam::" + std::string(MANAGEMENT_ACCOUNT) + ":role/bench"},
             {"Handler", "index.handler"},
             {"CodeSize", 1024},
             {"MemorySize", 128},
             {"Timeout", 3},
             {"LastModified", "2024-01-01T00:00:00.000+0000"},
             {"Version", "$LATEST"},
             {"PackageType", "Zip"},
             {"Architectures", Json::array({"x86_64"})}});
      }
      Json out = {{"Functions", std::move(functions)}};
      if (end < count) out["NextMarker"] = std::to_string(end);
      return Answer{200, "application/json", out.dump(), ""};
    }
    // Lambda answers 404 for a function without a policy or URL, so an empty 200 would say
    // something else.
    if (operation == "GetPolicy" || operation == "GetFunctionUrlConfig")
      return Answer{404, "application/json",
                      R"({"Type":"User","Message":"The resource you requested does not exist."})",
                      "x-amzn-ErrorType: ResourceNotFoundException\r\n"};
    return std::nullopt;
  }
  if (service.client == "logs") {
    if (operation == "DescribeLogGroups") {
      // An empty, broken or non-object body gives the defaults: the largest page, from the
      // beginning.
      const Json input = body.empty() ? Json::object() : Json::parse(body, nullptr, false);
      const long long count = items_in("logs:DescribeLogGroups", region);
      const long long max =
          std::clamp<long long>(input.is_object() ? input.value("limit", LOG_GROUPS_PAGE) : LOG_GROUPS_PAGE, 1, LOG_GROUPS_PAGE);
      const std::string token = input.is_object() ? input.value("nextToken", "") : "";
      const long long start = token.empty() ? 0 : std::stoll(token);
      const long long end = std::min(count, start + max);
      Json groups = Json::array();
      for (long long k = start; k < end; ++k) {
        const std::string name = log_group_name(k * n + r);
        const std::string arn = "arn:aws:logs:" + region + ":" + std::string(MANAGEMENT_ACCOUNT) + ":log-group:" + name;
        // Both forms of the ARN are given, as CloudWatch Logs does: "arn" ends in ":*" and
        // "logGroupArn" does not.
        groups.push_back({{"logGroupName", name},
                          {"creationTime", 1704067200000LL},
                          {"metricFilterCount", 0},
                          {"arn", arn + ":*"},
                          {"logGroupArn", arn},
                          {"storedBytes", 1024},
                          {"logGroupClass", "STANDARD"}});
      }
      Json out = {{"logGroups", std::move(groups)}};
      if (end < count) out["nextToken"] = std::to_string(end);
      return Answer{200, json_type, out.dump(), ""};
    }
    if (operation == "DescribeSubscriptionFilters")
      return Answer{200, json_type, R"({"subscriptionFilters":[]})", ""};
    return std::nullopt;
  }
  return std::nullopt;
}

// Decides what to send for one request, and the order of the checks is part of the behaviour.
// Unknown operations fail first, then come the organization's answers, long tokens and, if an
// account is set, throttling and its contents. The generated samples come last.
SlowAwsEndpoint::Answer SlowAwsEndpoint::answer(const std::string& method, const std::string& path,
                                                const std::multimap<std::string, std::string>& query,
                                                const std::string& authorization, const std::string& target,
                                                const std::string& body) {
  // "Credential=KEY/DATE/REGION/SERVICE/aws4_request": the signing name tells the service.
  std::string signing, region;
  if (auto at = authorization.find("Credential="); at != std::string::npos) {
    // The scope starts 11 characters on, after "Credential=", and ends at the next comma or space.
    // Split at "/", its third part is the region and its fourth the service. A request without it
    // keeps both empty.
    std::istringstream scope(authorization.substr(at + 11, authorization.find_first_of(", ", at) - at - 11));
    std::vector<std::string> parts;
    for (std::string p; std::getline(scope, p, '/');) parts.push_back(p);
    if (parts.size() >= 4) {
      region = parts[2];
      signing = parts[3];
    }
  }
  const auto [service, operation] = resolve(signing, method, path, query, target, body);
  if (!service) {
    ++unknown_;
    std::lock_guard lock(mu_);
    // Keeps the first 20 as examples, while unknown_ goes on counting them all.
    if (unknown_samples_.size() < 20)
      unknown_samples_.push_back(signing + " " + method + " " + path + " " + operation);
    return {400, "text/plain", "unknown operation"};
  }
  {
    std::lock_guard lock(mu_);
    // Counted before any throttling, so refused calls are included here.
    ++by_operation_[signing + ":" + operation];
  }
  // Answered ahead of the account's checks, so these calls take no token and do not appear in
  // records().
  if ((signing == "sts" || signing == "organizations") &&
      (operation == "AssumeRole" || operation == "GetCallerIdentity" || operation == "ListAccounts"))
    return organization_answer(operation, authorization, body);
  const bool json = service->protocol == "json" || service->protocol == "rest-json";
  if (!long_token_key_.empty() && long_token_key_ == service->client + "|" + operation && json) {
    Json page = Json::parse(body_for(*service, operation));
    // The expression is used as a key as it stands, so this suits operations whose token is a
    // plain top-level name.
    if (auto t = service->output_token.find(operation); t != service->output_token.end()) {
      // The serial makes each token different, and "x" fills it up to the length: serial 12 at 8
      // bytes gives "12xxxxxx". A serial that is already longer is not cut. As every page has a
      // token, the listing never ends by itself.
      const std::string serial = std::to_string(++long_token_pages_);
      page[t->second] = serial + std::string(long_token_bytes_ > serial.size() ? long_token_bytes_ - serial.size() : 0, 'x');
      // Groups of some 1 KiB of names each, up to the page's bytes.
      if (page_bytes_ > 0 && page.contains("logGroups")) {
        Json groups = Json::array();
        // The 64 allows for a group's other fields. The loop stops after the group that reaches
        // the limit: at 4096 bytes, four groups of about 1073 each make the first page.
        for (std::size_t i = 0, bytes = 0; bytes < page_bytes_; ++i) {
          std::string name = "/big/" + serial + "/" + std::to_string(i) + "/" + std::string(1000, 'g');
          bytes += name.size() + 64;
          groups.push_back({{"logGroupName", std::move(name)}, {"storedBytes", 0}, {"creationTime", 0}});
        }
        page["logGroups"] = std::move(groups);
      }
    }
    return {200, "application/x-amz-json-1.1", page.dump(), ""};
  }
  if (account_) {
    const std::string key = signing + ":" + operation;
    if (account_->throttle) {
      // The method is passed so that an S3 write is held to the limit for writes.
      const auto limit = limit_of(signing, operation, method);
      // S3's limit is per prefix: each bucket's own (path-style addressing names the bucket first).
      std::string scope = limit && limit->account_wide ? "" : region;
      if (limit && limit->per_prefix) {
        const auto parts = segments(path);
        scope += "|" + (parts.empty() ? std::string() : parts[0]);
      }
      // The key joins the bucket name and the scope, so each region has its own bucket unless the
      // limit is account-wide, where the region is left empty. A token is taken only if there is a
      // limit at all.
      if (limit && limit->per_second > 0 && !take_token(limit->bucket + "|" + scope, limit->per_second, limit->burst)) {
        ++throttled_;
        return throttling_answer(service->client, service->protocol);
      }
    }
    {
      std::lock_guard lock(mu_);
      // Count, identities and times are updated under one lock, so that records() never sees one
      // without the others.
      auto& [count, requests] = records_[key][region];
      ++count;
      requests.insert(request_identity(path, query, body));
      const double at =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - account_set_).count();
      auto& [first, last] = spans_[key][region];
      // The first time is written once, by the first recorded call; the last is overwritten by
      // each call.
      if (count == 1) first = at;
      last = at;
    }
    if (auto a = account_answer(*service, operation, region, path, query, body)) return *a;
    // With an account set, whatever account_answer does not cover comes back empty, so that the
    // generated samples add nothing to the account's contents.
    return {200, json ? "application/x-amz-json-1.1" : "text/xml", method == "HEAD" ? "" : empty_body_for(*service, operation)};
  }
  // No account is set here: reads that only the reference map makes are answered empty, and the
  // rest get a sample.
  if (empty_reads_.count(service->client + "|" + operation)) return {200, json ? "application/x-amz-json-1.1" : "text/xml",
          method == "HEAD" ? "" : empty_body_for(*service, operation)};
  return {200, json ? "application/x-amz-json-1.1" : "text/xml",
          method == "HEAD" ? "" : body_for(*service, operation)};
}

// Members only: organization_answer puts the management account in front of them itself.
void SlowAwsEndpoint::set_organization(std::vector<std::string> member_accounts) {
  std::lock_guard lock(mu_);
  members_ = std::move(member_accounts);
}

// Takes "signing:operation", such as "ec2:DescribeRegions", so CloudWatch calls are found under
// "monitoring". An operation never called gives 0.
long long SlowAwsEndpoint::calls_of(const std::string& operation) const {
  std::lock_guard lock(mu_);
  auto it = by_operation_.find(operation);
  return it == by_operation_.end() ? 0 : it->second;
}

namespace {
constexpr std::size_t ACCOUNTS_PAGE = 20;  // ListAccounts' largest page
// AssumeRole puts the account after this prefix in the access key it hands out, and
// GetCallerIdentity reads it back from there, so no session has to be stored.
constexpr const char* ASSUMED_KEY_PREFIX = "ASIABENCH";

// Both values are put into the JSON as they are, so they must not need escaping.
std::string account_json(const std::string& id, const std::string& name) {
  return R"({"Id":")" + id + R"(","Arn":"arn:aws:organizations::)" + SlowAwsEndpoint::MANAGEMENT_ACCOUNT +
         R"(:account/o-bench/)" + id + R"(","Email":")" + name + R"(@example.com","Name":")" + name +
         R"(","Status":"ACTIVE","JoinedMethod":"CREATED","JoinedTimestamp":1704067200})";
}
}  // namespace

// Covers ListAccounts and AssumeRole by name and treats anything else as GetCallerIdentity; answer
// lets only these three through.
SlowAwsEndpoint::Answer SlowAwsEndpoint::organization_answer(const std::string& operation,
                                                             const std::string& authorization,
                                                             const std::string& body) {
  if (operation == "ListAccounts") {
    std::size_t start = 0;
    // The text is searched, not parsed, so the field must be written without spaces. The number
    // starts 13 characters on, and stoul stops at the closing quote.
    if (auto at = body.find("\"NextToken\":\""); at != std::string::npos)
      start = std::stoul(body.substr(at + 13));
    std::vector<std::string> accounts;
    {
      std::lock_guard lock(mu_);
      // The management account always has index 0, which is how the loop below knows which name to
      // give it.
      accounts.push_back(MANAGEMENT_ACCOUNT);
      accounts.insert(accounts.end(), members_.begin(), members_.end());
    }
    std::string page = R"({"Accounts":[)";
    // With 45 members there are 46 accounts: pages of 20, 20 and 6, with the tokens 20 and 40 and
    // none on the last.
    const std::size_t end = std::min(accounts.size(), start + ACCOUNTS_PAGE);
    for (std::size_t i = start; i < end; ++i) {
      if (i > start) page += ",";
      page += account_json(accounts[i], i == 0 ? "management" : "member-" + std::to_string(i));
    }
    page += "]";
    if (end < accounts.size()) page += R"(,"NextToken":")" + std::to_string(end) + "\"";
    page += "}";
    return {200, "application/x-amz-json-1.1", page};
  }
  if (operation == "AssumeRole") {
    // RoleArn=arn%3Aaws%3Aiam%3A%3A<account>%3Arole%2F<name>
    const std::string arn = percent_decode(form_value(body, "RoleArn"));
    // The account is the 12 characters after ":iam::"; an ARN without that part gives an empty
    // account.
    const auto iam = arn.find(":iam::");
    const std::string account = iam == std::string::npos ? "" : arn.substr(iam + 6, 12);
    return {200, "text/xml",
            R"(<AssumeRoleResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/"><AssumeRoleResult>)"
            "<Credentials><AccessKeyId>" +
                std::string(ASSUMED_KEY_PREFIX) + account + "</AccessKeyId><SecretAccessKey>secret-" + account +
                "</SecretAccessKey><SessionToken>token-" + account +
                "</SessionToken><Expiration>2099-01-01T00:00:00Z</Expiration></Credentials>"
                "<AssumedRoleUser><AssumedRoleId>AROABENCH:drossmark</AssumedRoleId><Arn>arn:aws:sts::" +
                account +
                ":assumed-role/bench/drossmark</Arn></AssumedRoleUser></AssumeRoleResult>"
                "<ResponseMetadata><RequestId>r-1</RequestId></ResponseMetadata></AssumeRoleResponse>"};
  }
  // GetCallerIdentity: the account of the signing key.
  std::string account = MANAGEMENT_ACCOUNT;
  // A key from AssumeRole carries its account after the prefix; calls signed with any other key
  // count as the management account.
  if (auto at = authorization.find(std::string("Credential=") + ASSUMED_KEY_PREFIX); at != std::string::npos)
    account = authorization.substr(at + 11 + std::strlen(ASSUMED_KEY_PREFIX), 12);
  return {200, "text/xml",
          R"(<GetCallerIdentityResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/"><GetCallerIdentityResult>)"
          "<Arn>arn:aws:sts::" +
              account + ":assumed-role/bench/drossmark</Arn><UserId>AROABENCH:drossmark</UserId><Account>" +
              account +
              "</Account></GetCallerIdentityResult><ResponseMetadata><RequestId>r-1</RequestId>"
              "</ResponseMetadata></GetCallerIdentityResponse>"};
}

}  // namespace drossmark::bench
