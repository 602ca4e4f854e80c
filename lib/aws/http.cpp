#include "aws/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace aws::http {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Idle easy handles: a handle keeps its connection cache, so reusing one spares a connection and a
// TLS handshake. A scan talks to many endpoints (services times regions) from many threads, so a
// request takes, where it can, the handle that last spoke to its own origin: that handle still holds
// the open connection.
class HandlePool {
 public:
  CURL* take(const std::string& origin) {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto it =
            std::find_if(idle_.rbegin(), idle_.rend(), [&](const Idle& i) { return i.origin == origin; });
        std::size_t index =
            it != idle_.rend() ? static_cast<std::size_t>(idle_.rend() - it - 1) : idle_.size() - 1;
        CURL* h = idle_[index].handle;
        idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(index));
        curl_easy_reset(h);  // options only: connections and caches stay
        return h;
      }
    }
    global_init();
    CURL* h = curl_easy_init();
    if (!h) throw TransportError("could not create an HTTP handle");
    return h;
  }
  void give_back(CURL* h, std::string origin) {
    std::lock_guard lock(mu_);
    if (idle_.size() < MAX_IDLE) {
      idle_.push_back({h, std::move(origin)});
      return;
    }
    curl_easy_cleanup(h);
  }

 private:
  // Enough for every request a scan runs at once (its --concurrency and the accounts' own calls): a
  // handle dropped here is a connection (and a TLS handshake) the next request makes again. Only as
  // many handles as ever ran at once are kept.
  static constexpr std::size_t MAX_IDLE = 1024;
  struct Idle {
    CURL* handle;
    std::string origin;
  };
  std::mutex mu_;
  std::vector<Idle> idle_;
};

HandlePool& pool() {
  static auto* p = new HandlePool();  // never destroyed: handles may be returned during exit
  return *p;
}

std::atomic<std::size_t> budget_limit{DEFAULT_ANSWER_BUDGET_BYTES};
std::atomic<std::size_t> in_flight{0};

// The bytes one answer holds of the budget; given back when the last owner (the exchange, then the
// HttpResponse it became) lets go.
struct BudgetShare {
  std::size_t bytes = 0;
  BudgetShare() = default;
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;
  ~BudgetShare() { in_flight.fetch_sub(bytes); }
  bool take(std::size_t more) {
    std::size_t now = in_flight.load();
    do {
      if (now + more > budget_limit.load() || now + more < now) return false;
    } while (!in_flight.compare_exchange_weak(now, now + more));
    bytes += more;
    return true;
  }
};

struct Exchange {
  HttpResponse response;
  std::size_t max_body = 0;
  bool too_large = false;
  bool over_budget = false;
  BudgetShare* share = nullptr;  // owned by response.budget_hold
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->response.body.size() + size * n > ex->max_body) {
    ex->too_large = true;
    return 0;  // curl stops the transfer (CURLE_WRITE_ERROR)
  }
  if (!ex->share->take(size * n)) {
    ex->over_budget = true;
    return 0;
  }
  ex->response.body.append(data, size * n);
  return size * n;
}

std::string size_text(std::size_t bytes) {
  if (bytes >= (std::size_t{1} << 20) && bytes % (std::size_t{1} << 20) == 0)
    return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

std::string seconds_text(double s) {
  std::string t = std::to_string(s);
  t.erase(t.find_last_not_of('0') + 1);
  if (!t.empty() && t.back() == '.') t.pop_back();
  return t + " s";
}

std::string trim(std::string s) {
  auto sp = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && sp(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && sp(s[i])) ++i;
  return s.substr(i);
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    ex->response.headers.clear();  // a new response (after "100 Continue")
    return size * n;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string::npos) return size * n;
  std::string name = trim(line.substr(0, colon));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string value = trim(line.substr(colon + 1));
  auto [it, inserted] = ex->response.headers.emplace(name, value);
  if (!inserted) it->second += "," + value;
  return size * n;
}

bool iequals(const std::string& a, const char* b) {
  std::string lb(b);
  return a.size() == lb.size() && std::equal(a.begin(), a.end(), lb.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string without_query(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

struct SlistGuard {
  curl_slist* list = nullptr;
  ~SlistGuard() { curl_slist_free_all(list); }
};

}  // namespace

std::size_t answer_budget_bytes() { return budget_limit.load(); }
void set_answer_budget_bytes(std::size_t bytes) { budget_limit.store(bytes); }
std::size_t answer_bytes_in_flight() { return in_flight.load(); }

std::string describe_timeouts(const Options& options) {
  return seconds_text(options.connect_timeout_seconds) + " to connect, " +
         seconds_text(options.read_timeout_seconds) + " without data, " +
         (options.total_timeout_seconds > 0 ? seconds_text(options.total_timeout_seconds) + " in all"
                                            : std::string("no limit in all"));
}

std::string url_origin(const std::string& url) {
  std::size_t scheme_end = url.find("://");
  std::size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (std::size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  return (scheme_end == std::string::npos ? "" : url.substr(0, scheme_end + 3)) + authority;
}

std::string shown_url(const std::string& url) {
  const std::string u = without_query(url);
  const std::size_t scheme_end = u.find("://");
  const std::size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const std::size_t end = std::min(u.find('/', start), u.size());
  const std::size_t at = u.substr(start, end - start).rfind('@');
  if (at == std::string::npos) return u;
  return u.substr(0, start) + "***" + u.substr(start + at);
}

HttpResponse send(const std::string& method, const std::string& url, const Headers& headers,
                  const std::string& body, const Options& options) {
  for (const auto& [name, value] : headers) {
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
      throw Error("the request header '" + name.substr(0, name.find_first_of("\r\n")) +
                  "' holds a line break or colon and cannot be sent");
  }
  const std::string origin = url_origin(url);
  CURL* h = pool().take(origin);
  struct Return {
    CURL* h;
    const std::string& origin;
    ~Return() { pool().give_back(h, origin); }
  } give_back{h, origin};

  Exchange ex;
  ex.max_body = options.max_body_bytes;
  auto share = std::make_shared<BudgetShare>();
  ex.share = share.get();
  ex.response.budget_hold = std::move(share);
  char errbuf[CURL_ERROR_SIZE] = {0};
  SlistGuard list;
  bool has_content_type = false;
  for (const auto& [name, value] : headers) {
    if (iequals(name, "content-type")) has_content_type = true;
    // "Name;" sends an empty value; "Name:" would remove the header.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list.list = curl_slist_append(list.list, line.c_str());
  }
  list.list = curl_slist_append(list.list, "Expect:");  // no "100-continue" round trip
  if (!has_content_type) list.list = curl_slist_append(list.list, "Content-Type:");

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* bundle = std::getenv("AWS_CA_BUNDLE"); bundle && *bundle) curl_easy_setopt(h, CURLOPT_CAINFO, bundle);
  if (options.bypass_proxy) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout_seconds * 1000));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(options.read_timeout_seconds)));
  if (options.total_timeout_seconds > 0)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max(1L, static_cast<long>(options.total_timeout_seconds * 1000)));
  // An announced length over the limit fails before the body is read.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body_bytes));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST" || method == "PUT" || method == "PATCH" || !body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    }
  }

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    std::string where = "\"" + shown_url(url) + "\"";
    // Not a lost answer (TransportError, which is retried): the same answer would come again.
    if (ex.too_large || rc == CURLE_FILESIZE_EXCEEDED)
      throw Error("The answer from " + where + " is larger than " + size_text(options.max_body_bytes) +
                  ", more than any AWS answer this program reads: refused");
    if (ex.over_budget)
      throw TransportError("The answer from " + where + " was not read: with the answers already held it " +
                           "would pass the " + size_text(answer_budget_bytes()) +
                           " this process keeps for answers at once");
    switch (rc) {
      case CURLE_OPERATION_TIMEDOUT:
        throw TransportError("Timed out waiting for " + where + ": " + detail);
      case CURLE_PARTIAL_FILE:
      case CURLE_RECV_ERROR:
        throw TransportError("The response from " + where + " was cut off: " + detail);
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        throw TransportError("Could not connect to the endpoint URL " + where + ": " + detail);
      default:
        throw TransportError("The request to " + where + " failed: " + detail);
    }
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  ex.response.status = static_cast<int>(status);
  return std::move(ex.response);
}

}  // namespace aws::http
