/*
 * Sends one create-message request over HTTP with libcurl and turns the answer into a reply or a
 * typed exception. The constructor settles the base address once and refuses an unusable key or
 * address, so create() builds its URL and headers without further checks. create() serialises the
 * request, runs a blocking transfer whose body on_body collects in a string, releases the curl
 * objects, and only then maps the transfer result and HTTP status to an exception or passes the
 * body to parse_reply. Calls share no curl handle, only the one-time library initialisation.
 */
#include "llm/messages.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string>

#include "drossmark/util/json.hpp"

namespace llm {
namespace {
using drossmark::Json;

constexpr std::size_t MAX_REPLY_BYTES = 8 * 1024 * 1024;

// Called by libcurl for each piece of the body, which is not null-terminated, hence the append by
// length. A body of exactly 8 MiB is still accepted. One byte more returns 0, and create() then
// reports an ApiConnectionError even if the status was 200.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  if (body->size() + size * n > MAX_REPLY_BYTES) return 0;  // ends the transfer with a write error
  body->append(data, size * n);
  return size * n;
}

// The once flag keeps two threads that make their first request together from both running curl's
// global set-up. The later one waits until it is done.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool has_control_characters(const std::string& text) {
  // The unsigned type matters: as signed chars, the bytes of UTF-8 text would be negative and
  // count as below 0x20.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// "Error code: 500 - overloaded": the API's own error message when the body carries one.
std::string status_message(long status, const std::string& body) {
  std::string detail;
  const Json parsed = Json::parse(body, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object()) {
    if (const Json* error = drossmark::json_object(parsed, "error"))
      if (auto message = drossmark::json_string(*error, "message")) detail = *message;
  }
  // Without a usable message the raw body stands in, so a proxy's HTML page still leaves a trace,
  // cut to 300 bytes plus dots. An empty body leaves just "Error code: 503".
  if (detail.empty()) detail = body.size() > 300 ? body.substr(0, 300) + "..." : body;
  return "Error code: " + std::to_string(status) + (detail.empty() ? "" : " - " + detail);
}
}  // namespace

std::string request_body(const MessageRequest& request) {
  Json messages = Json::array();
  for (const auto& m : request.messages) messages.push_back({{"role", m.role}, {"content", m.content}});
  const Json body = {{"model", request.model},
                     {"max_tokens", request.max_tokens},
                     {"temperature", request.temperature},
                     {"system", request.system},
                     {"messages", std::move(messages)}};
  return drossmark::json_text(body, drossmark::JsonStyle::Compact);
}

// Missing or null content gives a reply with no blocks, while content of another type than a list
// throws. An element that is not an object still adds a block, with an empty type and no text, so
// block positions match the list.
MessageReply parse_reply(const std::string& body) {
  const Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object())
    throw MalformedReplyError("the Messages API answered with something other than a JSON object");
  MessageReply reply;
  const auto it = parsed.find("content");
  if (it == parsed.end() || it->is_null()) return reply;
  if (!it->is_array()) throw MalformedReplyError("the Messages API answer's content is not a list");
  for (const Json& block : *it) {
    ContentBlock b;
    if (block.is_object()) {
      b.type = drossmark::json_string(block, "type").value_or("");
      b.text = drossmark::json_string(block, "text");
    }
    reply.content.push_back(std::move(b));
  }
  return reply;
}

HttpMessagesClient::HttpMessagesClient(ClientOptions options) : options_(std::move(options)) {
  if (has_control_characters(options_.api_key))
    throw std::invalid_argument("the API key holds control characters");
  // An address in the options wins even when it is empty, and base_url_problem then refuses it. An
  // empty environment variable counts as unset. Trailing slashes go because create() appends
  // "/v1/messages".
  if (options_.base_url) {
    base_url_ = *options_.base_url;
  } else if (const char* env = std::getenv("ANTHROPIC_BASE_URL"); env && *env) {
    base_url_ = env;
  } else {
    base_url_ = "https://api.anthropic.com";
  }
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  // Runs before base_url_problem, whose messages quote the address: control characters must not
  // reach an error text.
  if (has_control_characters(base_url_))
    throw std::invalid_argument("the Messages API base address is not valid");
  if (const std::string why = base_url_problem(base_url_); !why.empty()) throw std::invalid_argument(why);
}

namespace {
bool is_loopback_host(std::string host) {
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 written as four decimal parts.
  int parts = 0;
  std::size_t i = 0;
  std::string first;
  // The bound includes host.size() so that a trailing dot is seen: "127.0.0.1." leaves i at the
  // end, yields an empty part and is refused. Without the dot, i ends one past the size and the
  // loop stops.
  while (i <= host.size()) {
    const std::size_t dot = std::min(host.find('.', i), host.size());
    const std::string part = host.substr(i, dot - i);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(part) > 255)
      return false;
    if (parts == 0) first = part;
    ++parts;
    i = dot + 1;
  }
  return parts == 4 && std::stoi(first) == 127;
}
}  // namespace

std::string base_url_problem(const std::string& url) {
  std::string scheme = url.substr(0, url.find("://"));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (url.find("://") == std::string::npos || (scheme != "https" && scheme != "http"))
    return "ANTHROPIC_BASE_URL must start with https:// (" + url + ")";
  std::string authority = url.substr(url.find("://") + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string host;
  // An IPv6 host holds colons, so the brackets delimit it: "[::1]:8080" gives "::1". An unclosed
  // bracket leaves the host empty, which is refused below.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    host = close == std::string::npos ? "" : authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return "ANTHROPIC_BASE_URL names no host (" + url + ")";
  // The API key travels in a header: in clear text only to this machine.
  if (scheme == "http" && !is_loopback_host(host))
    return "ANTHROPIC_BASE_URL must use https:// for " + host +
           " (plain http:// is accepted only for this machine: localhost, 127.0.0.1, [::1])";
  return "";
}

MessageReply HttpMessagesClient::create(const MessageRequest& request) {
  global_init();
  CURL* curl = curl_easy_init();
  if (!curl) throw ApiConnectionError("Connection error: cannot start an HTTP request");
  const std::string url = base_url_ + "/v1/messages";
  const std::string payload = request_body(request);
  std::string body;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("x-api-key: " + options_.api_key).c_str());
  headers = curl_slist_append(headers, "anthropic-version: 2023-06-01");
  headers = curl_slist_append(headers, "content-type: application/json");
  headers = curl_slist_append(headers, "accept: application/json");
  // A header without a value tells curl to leave it out. Otherwise curl may send "Expect:
  // 100-continue" with a larger body and wait before sending it.
  headers = curl_slist_append(headers, "Expect:");
  const long timeout_ms = static_cast<long>(options_.timeout_seconds * 1000);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // curl keeps this pointer and does not copy the data, so payload must live until the transfer
  // ends.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  // To curl 0 means no limit, so a zero or negative time-out becomes 1 ms. Connecting gets at most
  // 10 s of the total: 30 s gives 10000 ms, 5 s gives 5000 ms.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms > 0 ? timeout_ms : 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   timeout_ms > 0 && timeout_ms < 10000 ? timeout_ms : 10000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed, so the key header goes to the configured host only. A 3xx answer
  // ends as an ApiStatusError.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  // The transfer result is judged before the status, because an answer cut off midway may already
  // have reported 200.
  if (rc == CURLE_OPERATION_TIMEDOUT) throw ApiTimeoutError("Request timed out.");
  if (rc != CURLE_OK) throw ApiConnectionError(std::string("Connection error: ") + curl_easy_strerror(rc));
  if (status == 401) throw AuthenticationError(status_message(status, body));
  if (status == 429) throw RateLimitError(status_message(status, body));
  if (status < 200 || status >= 300)
    throw ApiStatusError(static_cast<int>(status), status_message(status, body));
  return parse_reply(body);
}

}  // namespace llm
