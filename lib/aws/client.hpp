#pragma once
// The model-driven client: call() validates and serialises through the protocol layer (wire.hpp),
// resolves the endpoint, waits for its turn on the session's pacer (pacing.hpp), signs (SigV4), sends
// over HTTP, retries and parses the answer; paginate() walks the pages the model's paginator
// describes; presign() makes S3 GET URLs.
//
// Retries: errors other than throttling get the standard mode's attempts (3 unless set). A throttled
// answer lowers the pacer's rate for that request and is asked again, past the attempts, for as long
// as the call's deadline (http::Options::total_timeout_seconds, or what a listing has left) holds
// another attempt; then the throttling error is thrown. A client of one attempt (a caller that
// retries by itself) is never retried.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "aws/api.hpp"
#include "aws/credentials.hpp"
#include "aws/endpoints.hpp"
#include "aws/http.hpp"
#include "aws/pacing.hpp"
#include "aws/pagination.hpp"
#include "aws/wire.hpp"

namespace aws {

// Error codes retried with backoff in the standard retry mode.
bool is_throttling_error(const std::string& code);
bool is_transient_error(const std::string& code, int http_status);
// Whether an error answer of a service says "slow down": a throttling code, HTTP 429, or S3's 503
// (S3 answers "503 Slow Down", and a HEAD request's 503 has no body to carry the code).
bool is_throttled_answer(const std::string& service, const std::string& code, int http_status);

// The standard mode's wait before retry number `retry` (1 for the first retry):
// min(20, jitter * 2^(retry-1)) seconds, jitter drawn uniformly from [0, 1).
double retry_delay_seconds(int retry, double jitter);

// The attempts of a client: the option, else AWS_MAX_ATTEMPTS, else 3. Throws aws::Error below 1.
int resolve_max_attempts(std::optional<int> option);

struct ClientConfig {
  std::string service_name;                    // the client name ("ec2", "cost-optimization-hub")
  std::shared_ptr<const ServiceModel> model;   // none: ServiceModel::load(service_name)
  std::optional<std::string> region;           // none: the global endpoint where there is one
  std::optional<std::string> endpoint_url;     // overrides endpoint resolution (env overrides apply too)
  std::optional<int> max_attempts;             // none: AWS_MAX_ATTEMPTS, else 3
  std::shared_ptr<CredentialsProvider> credentials;  // none: requests go unsigned
  http::Options http;
  std::size_t max_pages = PageWalk::MAX_PAGES;  // the pages paginate() follows before it gives up
  // Paces every request (shared by the clients of one session); none: requests are not paced.
  std::shared_ptr<pacing::Pacer> pacer;
};

class AwsClient : public Client {
 public:
  explicit AwsClient(ClientConfig config);

  std::string service_name() const override { return config_.service_name; }
  std::string region() const override;
  Json call(const std::string& operation, const Json& params = Json::object()) override;
  void paginate(const std::string& operation, const Json& params,
                const std::function<bool(const Json& page)>& on_page) override;
  std::string presign(const std::string& operation, const Json& params, int expires_in) override;

  const Endpoint& endpoint() const { return endpoint_; }
  int max_attempts() const { return max_attempts_; }
  const ServiceModel& model() const { return *model_; }
  // S3: the region a bucket named in `params` ("Bucket") was found in when AWS answered that it lives in
  // another than the client's (the client sends its later requests there); nullopt when none was.
  std::optional<std::string> found_bucket_region(const Json& params) const { return bucket_region(params); }

 private:
  struct Target {
    std::string origin;  // scheme://host[:port]
    std::string host;    // the Host header
    std::string path;    // the path as sent (with the endpoint's base path)
  };
  Target target(const HttpRequest& request, const Json& params, const std::string& region) const;
  // The HTTP limits of an operation: those of the client, raised for operations that carry an object.
  http::Options http_options(const std::string& operation) const;
  HttpResponse send_once(const std::string& operation, const HttpRequest& request, const Json& params,
                         const std::string& region, const http::Options& options) const;
  std::optional<std::string> bucket_region(const Json& params) const;
  void remember_bucket_region(const Json& params, const std::string& region);
  bool unsigned_operation(const std::string& operation) const;

  ClientConfig config_;
  std::shared_ptr<const ServiceModel> model_;
  Endpoint endpoint_;
  int max_attempts_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> bucket_regions_;  // S3: buckets found in another region
};

// Evaluates a paginator token expression on a page: dotted member paths with optional [index]
// (negative from the end) and "a || b" alternatives. Null when nothing matches.
Json evaluate_token_expression(const Json& page, const std::string& expression);

}  // namespace aws
