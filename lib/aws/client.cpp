#include "aws/client.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <pugixml.hpp>
#include <random>
#include <set>

#include "aws/protocol.hpp"
#include "aws/retry_notices.hpp"
#include "aws/sigv4.hpp"
#include "aws/underway.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/time.hpp"

#ifndef DROSSMARK_VERSION
#define DROSSMARK_VERSION "0"
#endif

namespace aws {
namespace {

auto logger() {
  return drossmark::log::get("aws.client");
}

const std::set<std::string>& throttling_codes() {
  static const std::set<std::string> codes = {"Throttling",
                                              "ThrottlingException",
                                              "ThrottledException",
                                              "RequestThrottledException",
                                              "TooManyRequestsException",
                                              "ProvisionedThroughputExceededException",
                                              "TransactionInProgressException",
                                              "RequestLimitExceeded",
                                              "BandwidthLimitExceeded",
                                              "LimitExceededException",
                                              "RequestThrottled",
                                              "SlowDown",
                                              "EC2ThrottledException"};
  return codes;
}

const std::set<std::string>& transient_codes() {
  static const std::set<std::string> codes = {"RequestTimeout", "RequestTimeoutException",
                                              "PriorRequestNotComplete"};
  return codes;
}

double jitter() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

std::string trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  std::size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// One alternative of a token expression: "A.B[-1].C".
Json evaluate_path(const Json& page, const std::string& path) {
  const Json* cur = &page;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find_first_of(".[", i);
    std::string name = path.substr(i, end == std::string::npos ? std::string::npos : end - i);
    if (!name.empty()) {
      if (!cur->is_object()) return nullptr;
      auto it = cur->find(name);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    }
    if (end == std::string::npos) break;
    if (path[end] == '.') {
      i = end + 1;
      continue;
    }
    std::size_t close = path.find(']', end);
    if (close == std::string::npos) return nullptr;
    long long index = 0;
    try {
      index = std::stoll(path.substr(end + 1, close - end - 1));
    } catch (const std::exception&) {
      return nullptr;
    }
    if (!cur->is_array()) return nullptr;
    long long n = static_cast<long long>(cur->size());
    if (index < 0) index += n;
    if (index < 0 || index >= n) return nullptr;
    cur = &(*cur)[static_cast<std::size_t>(index)];
    i = close + 1;
    if (i < path.size() && path[i] == '.') ++i;
  }
  return *cur;
}

struct UrlParts {
  std::string scheme;     // "https"
  std::string authority;  // "host[:port]"
  std::string base_path;  // "" or "/base"
};

UrlParts split_url(const std::string& url) {
  UrlParts p;
  std::size_t s = url.find("://");
  p.scheme = url.substr(0, s);
  std::size_t start = s + 3;
  std::size_t slash = url.find('/', start);
  p.authority = url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
  if (slash != std::string::npos) p.base_path = url.substr(slash);
  while (!p.base_path.empty() && p.base_path.back() == '/') p.base_path.pop_back();
  return p;
}

// S3 tells where a bucket lives in a header, or in the error body of a wrongly signed request.
std::optional<std::string> redirect_region(const HttpResponse& resp) {
  if (resp.status != 301 && resp.status != 302 && resp.status != 307 && resp.status != 400)
    return std::nullopt;
  if (auto it = resp.headers.find("x-amz-bucket-region"); it != resp.headers.end() && !it->second.empty())
    return it->second;
  // An S3 error document is a few hundred bytes: a larger body is no redirect, and is not parsed here
  // outside the answer budget.
  if (resp.body.size() > (std::size_t{64} << 10)) return std::nullopt;
  pugi::xml_document doc;
  if (!doc.load_buffer(resp.body.data(), resp.body.size())) return std::nullopt;
  pugi::xml_node error = doc.child("Error");
  std::string code = error.child_value("Code");
  if (code != "AuthorizationHeaderMalformed" && code != "PermanentRedirect" &&
      code != "IllegalLocationConstraintException")
    return std::nullopt;
  std::string region = error.child_value("Region");
  if (region.empty()) return std::nullopt;
  return region;
}

std::string user_agent() {
  return std::string("drossmark/") + DROSSMARK_VERSION;
}

// --- answers that arrived whole but are not the operation's document ----------------------------
// An empty body, or some other document (a proxy's or portal's page), parses into an output with
// every member absent: to a scanner that reads as "no resources", "no datapoints", "no rules". Such an
// answer is refused like a body that cannot be read at all, so it can never stand in for "nothing".

bool blank_body(const std::string& body) {
  return body.find_first_not_of(" \t\r\n") == std::string::npos;
}

// Whether the operation's output has members the body carries (rest protocols bind some to headers).
bool output_in_body(const ServiceModel& model, const std::string& operation) {
  const auto out = protocol::output_ref(model, model.operation(operation));
  if (!out) return false;
  const std::string payload = out->shape().value("payload", std::string());
  if (!payload.empty()) {
    const std::string type = out->member(payload).type();
    return type != "blob" && type != "string";  // a stored object may be empty
  }
  const Json& members = out->members();
  for (auto it = members.begin(); it != members.end(); ++it)
    if (!it->contains("location")) return true;
  return false;
}

// Whether the request's or the answer's body is an object itself (S3 PutObject's, GetObject's).
bool carries_object(const ServiceModel& model, const std::string& operation, bool answer) {
  const Json& op = model.operation(operation);
  const auto ref = answer ? protocol::output_ref(model, op) : protocol::input_ref(model, op);
  if (!ref) return false;
  const std::string payload = ref->shape().value("payload", std::string());
  if (payload.empty()) return false;
  const std::string type = ref->member(payload).type();
  return type == "blob" || type == "string";
}

std::string_view local_xml_name(std::string_view name) {
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The name of the element whose start tag begins at body[at] ('<' already seen), or "" for an end
// tag, a comment, a declaration or a processing instruction.
std::string_view tag_name_at(std::string_view body, std::size_t at) {
  std::size_t end = at + 1;
  if (end >= body.size() || body[end] == '/' || body[end] == '!' || body[end] == '?') return {};
  while (end < body.size() && !std::isspace(static_cast<unsigned char>(body[end])) && body[end] != '>' &&
         body[end] != '/')
    ++end;
  return body.substr(at + 1, end - at - 1);
}

// The local name of the first element of an XML text, read from its start tag alone: the readers
// parse the answer once, this look only decides whether it is the operation's answer at all.
std::string root_element_name(std::string_view body) {
  for (std::size_t at = body.find('<'); at != std::string_view::npos; at = body.find('<', at + 1))
    if (const auto name = tag_name_at(body, at); !name.empty()) return std::string(local_xml_name(name));
  return {};
}

bool has_element(std::string_view body, std::string_view local_name) {
  for (std::size_t at = body.find('<'); at != std::string_view::npos; at = body.find('<', at + 1))
    if (local_xml_name(tag_name_at(body, at)) == local_name) return true;
  return false;
}

// Throws aws::Error when a 2xx answer is not the operation's document. A body that is not XML at all
// is left to the reader, which names what is wrong with it.
void check_answer_document(const ServiceModel& model, const std::string& operation,
                           const HttpResponse& resp) {
  if (!output_in_body(model, operation)) return;
  const std::string protocol = model.protocol();
  if (blank_body(resp.body)) throw Error("the answer has an empty body");
  if (protocol != "ec2" && protocol != "query" && protocol != "rest-xml") return;
  const std::string root = root_element_name(resp.body);
  if (root.empty()) return;
  std::string lowered = root;
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lowered == "html") throw Error("the answer is an HTML page, not an AWS answer");
  // The query protocols wrap every answer in <OperationResponse>, and query answers their output in
  // the result wrapper the model names.
  if (protocol == "rest-xml") return;
  if (root != operation + "Response")
    throw Error("the answer's root element is <" + root + ">, not <" + operation + "Response>");
  if (protocol == "query") {
    const auto out = protocol::output_ref(model, model.operation(operation));
    const std::string wrapper = out->ref_text("resultWrapper");
    if (!wrapper.empty() && !has_element(resp.body, wrapper))
      throw Error("the answer has no <" + wrapper + "> element");
  }
}

}  // namespace

bool is_throttling_error(const std::string& code) {
  return throttling_codes().count(code) > 0;
}

bool is_transient_error(const std::string& code, int http_status) {
  return transient_codes().count(code) > 0 || http_status == 500 || http_status == 502 ||
         http_status == 503 || http_status == 504;
}

bool is_throttled_answer(const std::string& service, const std::string& code, int http_status) {
  return is_throttling_error(code) || http_status == 429 || (service == "s3" && http_status == 503);
}

double retry_delay_seconds(int retry, double jitter_value) {
  return std::min(20.0, jitter_value * std::pow(2.0, std::max(0, retry - 1)));
}

int resolve_max_attempts(std::optional<int> option) {
  if (option) {
    if (*option < 1) throw Error("max_attempts must be at least 1, not " + std::to_string(*option));
    return *option;
  }
  if (const char* env = std::getenv("AWS_MAX_ATTEMPTS"); env && *env) {
    char* end = nullptr;
    long v = std::strtol(env, &end, 10);
    if (*end != '\0' || v < 1 || v > 100)
      throw Error(std::string("AWS_MAX_ATTEMPTS must be a whole number from 1 to 100, not \"") + env + "\"");
    return static_cast<int>(v);
  }
  return 3;
}

Json evaluate_token_expression(const Json& page, const std::string& expression) {
  std::size_t i = 0;
  while (i <= expression.size()) {
    std::size_t bar = expression.find("||", i);
    std::string alt = trim(expression.substr(i, bar == std::string::npos ? std::string::npos : bar - i));
    Json v = evaluate_path(page, alt);
    if (truthy(v)) return v;
    if (bar == std::string::npos) break;
    i = bar + 2;
  }
  return nullptr;
}

AwsClient::AwsClient(ClientConfig config) : config_(std::move(config)) {
  model_ = config_.model ? config_.model : ServiceModel::load(config_.service_name);
  endpoint_ = resolve_endpoint({.service_name = config_.service_name,
                                .endpoint_prefix = model_->endpoint_prefix(),
                                .service_id = model_->service_id(),
                                .region = config_.region,
                                .endpoint_url = config_.endpoint_url});
  max_attempts_ = resolve_max_attempts(config_.max_attempts);
  // Once a process, for -v: how long a silent or trickling endpoint can hold a scan.
  static std::once_flag told;
  std::call_once(told, [&] {
    logger()->info("AWS calls time out after {} (all of up to {} attempts together)",
                   http::describe_timeouts(config_.http),
                   max_attempts_);
  });
}

std::string AwsClient::region() const {
  return config_.region.value_or(endpoint_.signing_region);
}

bool AwsClient::unsigned_operation(const std::string& operation) const {
  const Json& op = model_->operation(operation);
  if (auto it = op.find("authtype"); it != op.end() && it->is_string() && *it == "none") return true;
  if (auto it = op.find("auth"); it != op.end() && it->is_array() && !it->empty()) {
    return std::all_of(it->begin(), it->end(), [](const Json& a) { return a == "smithy.api#noAuth"; });
  }
  return false;
}

std::optional<std::string> AwsClient::bucket_region(const Json& params) const {
  if (config_.service_name != "s3" || !params.is_object()) return std::nullopt;
  auto b = params.find("Bucket");
  if (b == params.end() || !b->is_string()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = bucket_regions_.find(b->get<std::string>());
  if (it == bucket_regions_.end()) return std::nullopt;
  return it->second;
}

void AwsClient::remember_bucket_region(const Json& params, const std::string& region) {
  if (!params.is_object()) return;
  auto b = params.find("Bucket");
  if (b == params.end() || !b->is_string()) return;
  std::lock_guard lock(mu_);
  bucket_regions_[b->get<std::string>()] = region;
}

AwsClient::Target AwsClient::target(const HttpRequest& request, const Json& params,
                                    const std::string& region) const {
  Endpoint ep = endpoint_;
  if (!ep.custom && region != ep.signing_region) {
    ep = resolve_endpoint({.service_name = config_.service_name,
                           .endpoint_prefix = model_->endpoint_prefix(),
                           .service_id = model_->service_id(),
                           .region = region});
  }
  UrlParts url = split_url(ep.url);
  Target t;
  t.host = url.authority;
  if (!ep.custom && !request.host_prefix.empty()) t.host = request.host_prefix + t.host;
  t.path = request.path.empty() ? "/" : request.path;
  // S3 virtual-hosted addressing: "/bucket/key" becomes "bucket.s3....amazonaws.com/key". An override
  // (a local emulator, a private endpoint) keeps the path-style form the protocol layer made.
  if (config_.service_name == "s3" && !ep.custom && params.is_object()) {
    auto b = params.find("Bucket");
    if (b != params.end() && b->is_string() && virtual_host_bucket(b->get<std::string>())) {
      std::string prefix = "/" + b->get<std::string>();
      if (t.path.rfind(prefix, 0) == 0 && (t.path.size() == prefix.size() || t.path[prefix.size()] == '/')) {
        t.path = t.path.substr(prefix.size());
        if (t.path.empty()) t.path = "/";
        t.host = b->get<std::string>() + "." + t.host;
      }
    }
  }
  t.path = url.base_path + t.path;
  t.origin = url.scheme + "://" + t.host;
  return t;
}

http::Options AwsClient::http_options(const std::string& operation) const {
  http::Options options = config_.http;
  const bool object_answer = carries_object(*model_, operation, true);
  if (object_answer || carries_object(*model_, operation, false)) {
    if (object_answer) options.max_body_bytes = std::max(options.max_body_bytes, options.max_payload_bytes);
    if (options.total_timeout_seconds > 0)
      options.total_timeout_seconds = std::max(options.total_timeout_seconds, options.payload_total_timeout_seconds);
  }
  return options;
}

HttpResponse AwsClient::send_once(const std::string& operation, const HttpRequest& request,
                                  const Json& params, const std::string& region,
                                  const http::Options& options) const {
  Target t = target(request, params, region);
  sigv4::Request sreq{.method = request.method, .path = t.path, .query = request.query, .body = request.body};
  sreq.headers.emplace_back("Host", t.host);
  for (const auto& [k, v] : request.headers) sreq.headers.emplace_back(k, v);
  if (config_.credentials && !unsigned_operation(operation)) {
    Credentials creds = config_.credentials->get();
    sigv4::sign(sreq, creds,
                {.region = region,
                 .service = model_->signing_name(),
                 .time = drossmark::default_clock().now(),
                 .s3 = model_->signing_name() == "s3"});
  }
  sreq.headers.emplace_back("User-Agent", user_agent());
  std::string url = t.origin + t.path;
  if (!sreq.query.empty()) url += "?" + sigv4::query_string(sreq.query);
  return http::send(request.method, url, sreq.headers, request.body, options);
}

Json AwsClient::call(const std::string& operation, const Json& params) {
  const Json& p = params.is_null() ? Json::object() : params;
  HttpRequest request = serialize_request(*model_, operation, p);
  std::string region = bucket_region(p).value_or(endpoint_.signing_region);
  // A progress display names what the scan waits on.
  const pacing::CallUnderway underway(config_.service_name, operation, region);
  bool redirected = false;
  auto log = logger();
  // One deadline for the whole call: the attempts and the waits between them share the total time-out,
  // so an endpoint that trickles every answer holds a call for that long, not that long per attempt.
  const http::Options options = http_options(operation);
  double limit = options.total_timeout_seconds;  // 0: none
  // A page of a listing gets no more than what is left of the listing's own time (pagination.hpp), and
  // its time, waits included, is charged to the listing whatever the call's outcome.
  PageWalk* const walk = PageWalk::open_for(config_.service_name, operation);
  const drossmark::Timestamp call_started = drossmark::default_clock().now();
  const auto clock_seconds = [&] {
    return static_cast<double>(drossmark::default_clock().now().micros_since(call_started)) / 1e6;
  };
  struct Charge {
    PageWalk* walk;
    const std::function<double()> elapsed;
    ~Charge() {
      if (walk) walk->spend(elapsed());
    }
  } charge{walk, clock_seconds};
  bool listing_bound = false;
  // Whether the scan's time limit is what holds this call (aws::TimeLimit, or the listing's deadline).
  bool scan_bound = false;
  if (walk) {
    const double left = walk->seconds_left();
    if (left <= 0) walk->throw_out_of_time();
    if (limit <= 0 || left < limit) {
      limit = left;
      listing_bound = true;
      // The listing's deadline (the scan's time limit) is what holds it now: cut as such.
      scan_bound = walk->deadline_binds();
    }
  }
  // The scan's time limit holds every call, a listing's page or not: none begins after it, and one going
  // gets no more than what is left of it.
  const auto cut_by_time_limit = [&](const std::string& how = "was cut short by the scan's time limit") {
    return OutOfTime("The " + config_.service_name + " " + operation + " request in " + region + " " + how);
  };
  if (const std::optional<drossmark::Timestamp> scan_deadline = TimeLimit::current()) {
    const double left = static_cast<double>(scan_deadline->micros_since(call_started)) / 1e6;
    if (left <= 0) throw cut_by_time_limit("was not made: the scan's time limit was reached");
    if (limit <= 0 || left <= limit) {
      limit = left;
      scan_bound = true;
      listing_bound = false;
    }
  }
  // The listing's time ran out during this call: the listing fails as one that does not end.
  const auto listing_out_of_time = [&] { return listing_bound && walk->seconds_left() - clock_seconds() <= 0; };
  double spent = 0.0;  // seconds of attempts and waits so far
  bool out_of_time = false;
  const std::shared_ptr<pacing::Pacer>& pacer = config_.pacer;
  std::optional<ServiceError> throttled_before;  // the last throttled answer, while it is asked again
  // "attempt 2/3"; throttled answers asked again past the attempts are counted without a bound.
  const auto attempt_text = [&](int n) {
    return n <= max_attempts_ ? std::to_string(n) + "/" + std::to_string(max_attempts_) : std::to_string(n);
  };

  for (int attempt = 1;; ++attempt) {
    // A throttled answer is asked again while the call's deadline holds another attempt (with no
    // deadline, the attempts bound it); a client of one attempt belongs to a caller that retries itself.
    auto retry_or_throw = [&](const std::string& reason, const std::function<void()>& before_wait = {},
                              bool throttled = false) {
      const bool past_attempts = !(throttled && max_attempts_ > 1 && limit > 0);
      if (attempt >= max_attempts_ && past_attempts) return false;
      double delay = retry_delay_seconds(attempt, jitter());
      // Another attempt needs time left after the wait.
      if (limit > 0 && spent + delay >= limit) {
        out_of_time = true;
        return false;
      }
      if (before_wait) before_wait();
      // A progress display says why the scan waits before the wait, not after it.
      if (throttled)
        pacing::tell_wait({.service = config_.service_name,
                           .operation = operation,
                           .region = pacing::published_rate(config_.service_name, operation).account_wide ? "" : region,
                           .seconds = delay,
                           .rate = pacer ? pacer->rate(config_.service_name, operation, region) : 0,
                           .throttled = true});
      log->debug("{} {}: {}; retrying in {:.2f}s (attempt {})", config_.service_name, operation, reason, delay,
                 attempt_text(attempt + 1));
      drossmark::default_clock().sleep(delay);
      spent += delay;
      return true;
    };
    // The request waits for its turn at AWS's rate; the wait is part of the call's time.
    std::optional<pacing::Pacer::Ticket> ticket;
    if (pacer) {
      ticket = pacer->acquire(config_.service_name, operation, region, limit > 0 ? std::max(limit - spent, 1e-6) : 0);
      if (!ticket || (limit > 0 && spent + ticket->waited >= limit)) {
        if (scan_bound && walk && walk->deadline_binds()) walk->throw_out_of_time();
        if (scan_bound)
          throw cut_by_time_limit(throttled_before
                                      ? "was cut short by the scan's time limit"
                                      : "was not made: at AWS's rate for it, its turn would come after "
                                        "the scan's time limit");
        if (throttled_before) throw *throttled_before;
        if (listing_bound || listing_out_of_time()) walk->throw_out_of_time();
        throw Error("The " + config_.service_name + " " + operation + " request in " + region +
                    " was not sent: at AWS's rate for it, its turn would come after the call's time is up (" +
                    http::describe_timeouts(options) + ")");
      }
      spent += ticket->waited;
    }
    const auto answered = [&](bool throttled) {
      if (ticket) pacer->record(*ticket, throttled);
      ticket.reset();
    };
    http::Options attempt_options = options;
    if (limit > 0) attempt_options.total_timeout_seconds = limit - spent;

    // One debug line per attempt, made of names and numbers only: never a header, query or body,
    // which carry signatures, tokens and presigned addresses.
    const auto started = std::chrono::steady_clock::now();
    auto log_attempt = [&](const std::string& outcome) {
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      log->debug("{} {} {}: {}, attempt {}, {} ms", config_.service_name, operation, region, outcome,
                 attempt_text(attempt), ms.count());
    };
    auto spend_attempt = [&] {
      spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    HttpResponse resp;
    try {
      resp = send_once(operation, request, p, region, attempt_options);
      spend_attempt();
      log_attempt("HTTP " + std::to_string(resp.status));
    } catch (const TransportError& e) {
      spend_attempt();
      log_attempt("no answer");
      // Said at once, not after the last attempt: a silent endpoint must not look like a hung scan.
      // Once per region: a dead region's endpoints fail every call there alike.
      if (retry_or_throw("no answer", [&] {
            const auto level = retry_notices::first("no answer", region) ? spdlog::level::warn : spdlog::level::debug;
            log->log(level, "{} {} in {}: {}; trying again (attempt {} of {})", config_.service_name, operation,
                     region, e.what(), attempt + 1, max_attempts_);
          }))
        continue;
      if (out_of_time && scan_bound) throw cut_by_time_limit();
      if ((out_of_time && listing_bound) || listing_out_of_time()) walk->throw_out_of_time();
      if (out_of_time)
        throw TransportError(std::string(e.what()) + "; no time is left for another attempt (one call, its " +
                             "retries included, is limited to " + http::describe_timeouts(options) + ")");
      throw;
    }

    if (config_.service_name == "s3" && !redirected) {
      if (auto r = redirect_region(resp); r && *r != region) {
        log->debug("s3 {}: the bucket is in {}; sending there", operation, *r);
        region = *r;
        remember_bucket_region(p, region);
        redirected = true;
        --attempt;  // a redirect is not a failed attempt
        continue;
      }
    }

    try {
      if (resp.status >= 200 && resp.status < 300) {
        answered(false);
        check_answer_document(*model_, operation, resp);
        return parse_response(*model_, operation, resp);
      }
      parse_response(*model_, operation, resp);
      throw ServiceError(std::to_string(resp.status), "HTTP status " + std::to_string(resp.status),
                         resp.status, operation);
    } catch (const ServiceError& e) {
      const bool throttled = is_throttled_answer(config_.service_name, e.code(), e.http_status());
      answered(throttled);
      if (throttled) throttled_before = e;
      if ((throttled || is_transient_error(e.code(), e.http_status())) && retry_or_throw(e.code(), {}, throttled)) {
        // Told once per region as it first happens (the progress display's line); the others are counted
        // for the scan's closing summary.
        if (throttled) retry_notices::first("throttled", region);
        continue;
      }
      if ((throttled || is_transient_error(e.code(), e.http_status())) && out_of_time && scan_bound)
        throw cut_by_time_limit();
      if (throttled && out_of_time)
        log->log(retry_notices::first("still throttled", region) ? spdlog::level::warn : spdlog::level::debug,
                 "{} {} in {}: still throttled after {} attempts; no time is left for another (one call, its "
                 "retries included, is limited to {})",
                 config_.service_name, operation, region, attempt, http::describe_timeouts(options));
      throw;
    } catch (const AnswerBudgetError&) {
      // Its documents would pass the answer budget: a lost answer, as one whose body would.
      if (retry_or_throw("over the answer budget")) continue;
      if (out_of_time && scan_bound) throw cut_by_time_limit();
      if ((out_of_time && listing_bound) || listing_out_of_time()) walk->throw_out_of_time();
      throw;
    } catch (const std::exception& e) {
      if (resp.status >= 200 && resp.status < 300) {
        // A body spoilt on the way (cut short, replaced) is no more final than a lost one: ask again.
        if (retry_or_throw("unreadable answer")) continue;
        if (out_of_time && scan_bound) throw cut_by_time_limit();
        throw Error("The " + config_.service_name + " " + operation +
                    " response could not be read: " + e.what());
      }
      // An error answer whose body is not the protocol's error document (a proxy's page, a cut-off
      // body): the status is all there is to go by.
      ServiceError err(std::to_string(resp.status),
                       "HTTP status " + std::to_string(resp.status) + " with an unreadable body", resp.status,
                       operation);
      const bool throttled = is_throttled_answer(config_.service_name, err.code(), err.http_status());
      answered(throttled);
      if (throttled) throttled_before = err;
      if ((throttled || is_transient_error(err.code(), err.http_status())) &&
          retry_or_throw(err.code(), {}, throttled)) {
        if (throttled) retry_notices::first("throttled", region);
        continue;
      }
      if (out_of_time && scan_bound) throw cut_by_time_limit();
      throw err;
    }
  }
}

namespace {
// The largest page size the operation's model allows for its limit member, when it states one.
std::optional<long long> largest_page(const ServiceModel& model, const std::string& operation,
                                      const std::string& limit_key) {
  const Json& op = model.operation(operation);
  const auto input = op.find("input");
  if (input == op.end() || !input->contains("shape")) return std::nullopt;
  const Json& shape = model.shape((*input)["shape"].get<std::string>());
  const auto members = shape.find("members");
  if (members == shape.end() || !members->contains(limit_key)) return std::nullopt;
  const Json& member = (*members)[limit_key];
  if (!member.contains("shape")) return std::nullopt;
  const Json& limit = model.shape(member["shape"].get<std::string>());
  const auto max = limit.find("max");
  if (max == limit.end() || !max->is_number_integer()) return std::nullopt;
  return max->get<long long>();
}

// Whether the input names the items it asks for (a list of ids or names): EC2 and others refuse a page
// size beside such a list.
bool names_its_items(const Json& params) {
  for (const auto& [name, value] : params.items())
    if (value.is_array() && name != "Filters" && name != "Filter") return true;
  return false;
}
}  // namespace

void AwsClient::paginate(const std::string& operation, const Json& params,
                         const std::function<bool(const Json& page)>& on_page) {
  auto pag = model_->paginator(operation);
  Json p = params.is_object() ? params : Json::object();
  if (!pag || pag->output_token.empty()) {
    on_page(call(operation, p));
    return;
  }
  // Every page as large as the service allows (SSM's 10 parameters a page by default are 50 at most;
  // IAM's 100 roles 1,000): a listing costs as few calls as it can, which is what a rate limit counts.
  if (pag->limit_key && !p.contains(*pag->limit_key) && !names_its_items(p))
    if (const auto largest = largest_page(*model_, operation, *pag->limit_key)) p[*pag->limit_key] = *largest;
  PageWalk walk(config_.service_name, operation, config_.max_pages);
  while (true) {
    Json page = call(operation, p);
    if (!on_page(page)) return;
    if (pag->more_results && !truthy(evaluate_token_expression(page, *pag->more_results))) return;
    Json tokens = Json::array();
    bool any = false;
    for (const auto& expr : pag->output_token) {
      tokens.push_back(evaluate_token_expression(page, expr));
      any = any || truthy(tokens.back());
    }
    if (!any) return;
    walk.next(tokens.size() == 1 ? tokens[0] : tokens);
    for (std::size_t i = 0; i < pag->input_token.size(); ++i) {
      const std::string& name = pag->input_token[i];
      if (i < tokens.size() && truthy(tokens[i]))
        p[name] = tokens[i];
      else
        p.erase(name);
    }
  }
}

std::string AwsClient::presign(const std::string& operation, const Json& params, int expires_in) {
  const Json& p = params.is_null() ? Json::object() : params;
  HttpRequest request = serialize_request(*model_, operation, p);
  if (request.method != "GET")
    throw Error("Only GET operations can be presigned; " + config_.service_name + " " + operation + " is " +
                request.method);
  for (const auto& [name, value] : request.headers) {
    (void)value;
    throw ParamValidationError("The " + operation + " parameter sent as header \"" + name +
                               "\" cannot be carried by a presigned URL");
  }
  if (!config_.credentials)
    throw CredentialsError("Presigning a URL needs credentials; this client has none");
  std::string region = bucket_region(p).value_or(endpoint_.signing_region);
  Target t = target(request, p, region);
  sigv4::Request sreq{.method = "GET", .path = t.path, .query = request.query, .headers = {{"Host", t.host}}};
  sigv4::presign(sreq, config_.credentials->get(),
                 {.region = region,
                  .service = model_->signing_name(),
                  .time = drossmark::default_clock().now(),
                  .s3 = model_->signing_name() == "s3"},
                 expires_in);
  return t.origin + t.path + "?" + sigv4::query_string(sreq.query);
}

}  // namespace aws
