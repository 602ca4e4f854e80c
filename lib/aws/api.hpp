#pragma once
// The AWS layer's public face: sessions make clients; clients call operations by their AWS names
// with JSON parameters and return JSON results typed by the service model.
//
//   auto ec2 = session.client("ec2", "us-east-1");
//   Json out = ec2->call("DescribeVolumes", {{"VolumeIds", {"vol-1"}}});
//   ec2->paginate("DescribeInstances", {}, [&](const Json& page) { ...; return true; });
//
// Everything above lib/aws (rules, collectors, stores) depends only on this header, so tests can
// hand them a recording fake (tests/support/fake_aws.hpp) instead of a real session.
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "drossmark/util/json.hpp"

namespace aws {
using drossmark::Json;

// Any error the AWS layer raises.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A non-2xx answer from a service, parsed per protocol. what() reads
// "An error occurred (Code) when calling the Operation operation: Message".
class ServiceError : public Error {
 public:
  ServiceError(std::string code, std::string message, int http_status = 400, std::string operation = "",
               std::string request_id = "");
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  int http_status() const { return http_status_; }
  const std::string& operation() const { return operation_; }
  const std::string& request_id() const { return request_id_; }

 private:
  std::string code_, message_, operation_, request_id_;
  int http_status_;
};

// The request never got an answer (connection refused, timeout, TLS failure, truncated body).
class TransportError : public Error {
 public:
  using Error::Error;
};

// A successful (2xx) answer whose body cannot be read as the operation's output (invalid JSON or XML,
// a value of the wrong type): a fault of the answer, not of the request, its permissions or settings.
class MalformedAnswer : public Error {
 public:
  using Error::Error;
};

// Parameters that do not fit the operation's input shape; raised before any request is sent.
class ParamValidationError : public Error {
 public:
  using Error::Error;
};

// No credentials could be found, or a credential source failed.
class CredentialsError : public Error {
 public:
  using Error::Error;
};

// An operation refused by the read-only guard; raised before any request is sent.
class ReadOnlyViolation : public Error {
 public:
  using Error::Error;
};

// The name a log line or a failure record gives an error: the code of a service error ("AccessDenied"),
// else a fixed name per kind ("TransportError", "MalformedAnswer", "ParamValidationError",
// "CredentialsError", "ReadOnlyViolation", "PaginationError", "AwsError"; "Error" for anything else).
std::string error_kind_name(const std::exception& e);

struct ClientOptions {
  std::optional<std::string> region;        // none: the session's region (global endpoint for sts)
  std::optional<std::string> endpoint_url;  // overrides the resolved endpoint
  std::optional<int> max_attempts;          // standard retry mode; 1 means no retry
};

class Client {
 public:
  virtual ~Client() = default;
  virtual std::string service_name() const = 0;  // "ec2", "s3", ...
  virtual std::string region() const = 0;
  virtual Json call(const std::string& operation, const Json& params = Json::object()) = 0;
  // Walks every page of a paginated operation; on_page returns false to stop early.
  virtual void paginate(const std::string& operation, const Json& params,
                        const std::function<bool(const Json& page)>& on_page) = 0;
  // Presigned URL for a GET-style operation (S3 GetObject); expires_in seconds, clamped to 7 days.
  virtual std::string presign(const std::string& operation, const Json& params, int expires_in);

  // Every page of a paginated operation.
  std::vector<Json> paginate_all(const std::string& operation, const Json& params = Json::object());
};

class Session {
 public:
  virtual ~Session() = default;
  virtual std::shared_ptr<Client> client(const std::string& service, const ClientOptions& options) = 0;
  std::shared_ptr<Client> client(const std::string& service) { return client(service, ClientOptions{}); }
  std::shared_ptr<Client> client(const std::string& service, const std::string& region) {
    return client(service, ClientOptions{.region = region});
  }
  virtual std::optional<std::string> region_name() const = 0;
};
}  // namespace aws
