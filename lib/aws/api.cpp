#include "aws/api.hpp"

namespace aws {
ServiceError::ServiceError(std::string code, std::string message, int http_status, std::string operation,
                           std::string request_id)
    : Error("An error occurred (" + code + ") when calling the " + (operation.empty() ? "unknown" : operation) +
            " operation: " + message),
      code_(std::move(code)),
      message_(std::move(message)),
      operation_(std::move(operation)),
      request_id_(std::move(request_id)),
      http_status_(http_status) {}

std::string Client::presign(const std::string& operation, const Json&, int) {
  throw Error("presigning is not supported for " + service_name() + " " + operation);
}

std::vector<Json> Client::paginate_all(const std::string& operation, const Json& params) {
  std::vector<Json> pages;
  paginate(operation, params, [&](const Json& page) {
    pages.push_back(page);
    return true;
  });
  return pages;
}
}  // namespace aws
