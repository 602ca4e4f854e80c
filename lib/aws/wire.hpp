#pragma once
// The boundary between the protocol layer (serialise a call, parse an answer) and the transport
// layer (endpoints, signing, HTTP, retries).
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "aws/api.hpp"

namespace aws {

struct HttpRequest {
  std::string method = "POST";
  std::string path = "/";  // already percent-encoded, without the query string
  std::vector<std::pair<std::string, std::string>> query;  // decoded names and values, in order
  std::map<std::string, std::string> headers;              // names as the protocol sets them
  std::string body;
  std::string host_prefix;  // prepended to the endpoint host ("" almost always)
};

// One answer's share of the process-wide answer budget (http.hpp): the memory the answer of a call in
// flight holds, counted where it is allocated: the receive buffer's capacity as it grows, and the
// documents parsed from it (the parser's own and the typed output) as they are built. Given back when
// the share goes, with the HttpResponse (or the kept pages) that holds it; a share of at least
// http::RETURN_TO_SYSTEM_BYTES first hands the freed blocks back to the system (http.hpp), so its
// holder declares it first, to go after what it counts.
class AnswerShare {
 public:
  AnswerShare() = default;
  AnswerShare(const AnswerShare&) = delete;
  AnswerShare& operator=(const AnswerShare&) = delete;
  ~AnswerShare();
  // Takes `bytes` more when they fit the budget beside what every answer holds; false, taking nothing,
  // otherwise.
  bool take(std::size_t bytes);
  // Takes `bytes` whether they fit or not: memory already allocated (an allocator that rounded a
  // request up), which must be counted all the same.
  void take_anyway(std::size_t bytes);
  // Gives back `bytes` (at most what the share holds).
  void give(std::size_t bytes);
  std::size_t bytes() const { return bytes_; }

 private:
  std::size_t bytes_ = 0;  // one call uses its answer on one thread at a time
};

// A call whose answer would take the memory answers hold past the budget: the answer is not read (or
// its reading stops), and the call fails as a lost answer, so the look-up is recorded as failed.
class AnswerBudgetError : public TransportError {
 public:
  using TransportError::TransportError;
};

struct HttpResponse {
  // The answer's share of the process-wide answer budget: the body's buffer and, while it is parsed,
  // the parsed documents. None for answers made by hand (tests), which are not counted. Declared
  // first, so it goes last: the body's buffer is freed before its count is given back.
  std::shared_ptr<AnswerShare> budget_hold;
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

namespace protocol {
class CompiledModel;
}

// A botocore-format service model (service-2.json, optionally with paginators-1.json).
class ServiceModel {
 public:
  // The embedded model of a service by its client name ("ec2", "cost-optimization-hub", ...);
  // throws aws::Error for an unknown service. Loaded once and shared.
  static std::shared_ptr<const ServiceModel> load(const std::string& service_name);
  // A model from JSON documents (tests build small ones); paginators may be a whole paginators-1.json
  // document or its "pagination" entries.
  ServiceModel(Json service, Json paginators = Json::object());
  ~ServiceModel();
  // Movable, not copyable: the look-up indexes point into the model's own JSON.
  ServiceModel(ServiceModel&&) noexcept;
  ServiceModel& operator=(ServiceModel&&) noexcept;
  ServiceModel(const ServiceModel&) = delete;
  ServiceModel& operator=(const ServiceModel&) = delete;

  const Json& metadata() const;
  std::string protocol() const;  // "ec2", "query", "json", "rest-json", "rest-xml"
  std::string endpoint_prefix() const;
  std::string signing_name() const;  // metadata signingName, else endpointPrefix
  std::string api_version() const;
  std::string service_id() const;  // metadata serviceId ("EC2", "Cost Explorer", ...)
  bool has_operation(const std::string& name) const;
  std::vector<std::string> operation_names() const;      // in model order
  const Json& operation(const std::string& name) const;  // throws aws::Error when unknown
  const Json& shape(const std::string& name) const;      // throws aws::Error when unknown
  const Json& shapes() const;

  struct Paginator {
    std::vector<std::string> input_token;
    std::vector<std::string> output_token;  // may be paths such as "NextMarker || Contents[-1].Key"
    std::optional<std::string> more_results;
    std::optional<std::string> limit_key;
    std::vector<std::string> result_key;
  };
  std::optional<Paginator> paginator(const std::string& operation) const;

  // The shapes compiled for reading answers (aws/protocol.hpp): built on first use, once, whichever
  // thread gets there first; read-only afterwards.
  const protocol::CompiledModel& compiled() const;

 private:
  Json service_;
  Json paginators_;
  // Name -> entry of "operations" / "shapes": the ordered JSON finds keys by walking its entries.
  std::unordered_map<std::string, const Json*> operations_;
  std::unordered_map<std::string, const Json*> shapes_;
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
};

// Validates params against the operation's input shape (required members, types) and serialises the
// request. Throws ParamValidationError before anything is sent.
HttpRequest serialize_request(const ServiceModel& model, const std::string& operation, const Json& params);

struct SerializeOptions {
  // Makes the value of an idempotency-token member the caller left out (default: a random UUID v4).
  std::function<std::string()> idempotency_token;
};
HttpRequest serialize_request(const ServiceModel& model, const std::string& operation, const Json& params,
                              const SerializeOptions& options);

// A 2xx answer becomes the typed output (timestamps as ISO 8601 text, lists always lists, absent
// members absent); any other status throws ServiceError with code, message, status and request id.
// A malformed body throws aws::Error with a clear message. With a budget_hold, the parser's document and
// the output are counted in the answer's share as they are built: past the budget the reading stops
// with AnswerBudgetError.
Json parse_response(const ServiceModel& model, const std::string& operation, const HttpResponse& response);

}  // namespace aws
