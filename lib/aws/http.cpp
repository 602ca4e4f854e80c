#include "aws/http.hpp"
#include "aws/host_not_found.hpp"

#include <curl/curl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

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
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Answer buffers of a megabyte or more are mapped for themselves and handed back to the system when
    // they go. Left to itself, malloc raises this bound to the largest block freed so far (up to
    // 32 MiB), and then keeps such buffers in its free lists, where other answers' documents cannot use
    // them: resident memory would outgrow the answer budget (http.hpp).
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
  });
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
std::atomic<std::size_t> peak{0};

void note_peak(std::size_t now) {
  std::size_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
}

struct Exchange {
  CURL* handle = nullptr;
  HttpResponse response;
  std::size_t max_body = 0;
  bool too_large = false;
  bool over_budget = false;
  AnswerShare* share = nullptr;  // owned by response.budget_hold
  std::size_t buffer_counted = 0;  // the body buffer's capacity, as counted in the share
};

// The body grows in a buffer whose capacity is what the answer holds of the budget: reserved at once
// for an announced length, else doubled as it fills (so it is never more than twice the body), and
// counted before it is allocated.
bool grow_body(Exchange& ex, std::size_t needed) {
  std::string& body = ex.response.body;
  std::size_t want = needed;
  curl_off_t announced = -1;
  if (curl_easy_getinfo(ex.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0 &&
      static_cast<std::size_t>(announced) >= needed && static_cast<std::size_t>(announced) <= ex.max_body) {
    want = static_cast<std::size_t>(announced);
  } else {
    want = std::max(needed, std::min(ex.max_body, 2 * body.capacity()));
  }
  // The buffer the body needs next is what would pass the budget, not only its bytes (growing it a
  // chunk at a time instead would copy the body over and over). While the body moves over, the old
  // buffer and the new one are both held, and counted.
  if (!ex.share->take(want)) return false;
  // A new string reserves exactly what it is asked for (growing one in place may double it instead).
  std::string grown;
  grown.reserve(want);
  if (grown.capacity() > want) ex.share->take_anyway(grown.capacity() - want);
  grown.append(body);
  body.swap(grown);
  std::string().swap(grown);
  ex.share->give(ex.buffer_counted);
  ex.buffer_counted = std::max(want, body.capacity());
  return true;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t bytes = size * n;
  if (ex->response.body.size() + bytes > ex->max_body) {
    ex->too_large = true;
    return 0;  // curl stops the transfer (CURLE_WRITE_ERROR)
  }
  if (ex->response.body.size() + bytes > ex->response.body.capacity() &&
      !grow_body(*ex, ex->response.body.size() + bytes)) {
    ex->over_budget = true;
    return 0;
  }
  ex->response.body.append(data, bytes);
  return bytes;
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

void return_freed_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

std::size_t answer_budget_bytes() { return budget_limit.load(); }
void set_answer_budget_bytes(std::size_t bytes) { budget_limit.store(bytes); }
std::size_t answer_bytes_in_flight() { return in_flight.load(); }
std::size_t answer_bytes_peak() { return peak.load(); }
void reset_answer_bytes_peak() { peak.store(in_flight.load()); }

std::string over_budget_text(const std::string& what) {
  return what + " was not read: with the answers already held it would pass the " +
         size_text(answer_budget_bytes()) + " this process keeps for answers at once";
}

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
  ex.handle = h;
  ex.max_body = options.max_body_bytes;
  auto share = std::make_shared<AnswerShare>();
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
    if (ex.over_budget) throw AnswerBudgetError(over_budget_text("The answer from " + where));
    switch (rc) {
      case CURLE_OPERATION_TIMEDOUT:
        throw TransportError("Timed out waiting for " + where + ": " + detail);
      case CURLE_PARTIAL_FILE:
      case CURLE_RECV_ERROR:
        throw TransportError("The response from " + where + " was cut off: " + detail);
      case CURLE_COULDNT_RESOLVE_HOST:
        throw HostNotFound("Could not connect to the endpoint URL " + where + ": " + detail);
      case CURLE_COULDNT_CONNECT:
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

namespace aws {

AnswerShare::~AnswerShare() {
  // What the share counted is freed by now (its holder's other members go first): a large count leaves
  // the budget only once the blocks it counted are back with the system.
  if (bytes_ >= http::RETURN_TO_SYSTEM_BYTES) http::return_freed_memory();
  http::in_flight.fetch_sub(bytes_);
}

bool AnswerShare::take(std::size_t more) {
  std::size_t now = http::in_flight.load();
  do {
    if (now + more > http::budget_limit.load() || now + more < now) return false;
  } while (!http::in_flight.compare_exchange_weak(now, now + more));
  bytes_ += more;
  http::note_peak(now + more);
  return true;
}

void AnswerShare::take_anyway(std::size_t more) {
  http::note_peak(http::in_flight.fetch_add(more) + more);
  bytes_ += more;
}

void AnswerShare::give(std::size_t less) {
  less = std::min(less, bytes_);
  http::in_flight.fetch_sub(less);
  bytes_ -= less;
}

}  // namespace aws
