#include "aws/api.hpp"
#include "aws/pagination.hpp"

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

std::string error_kind_name(const std::exception& e) {
  if (auto* se = dynamic_cast<const ServiceError*>(&e)) return se->code();
  if (dynamic_cast<const TransportError*>(&e)) return "TransportError";
  if (dynamic_cast<const MalformedAnswer*>(&e)) return "MalformedAnswer";
  if (dynamic_cast<const ParamValidationError*>(&e)) return "ParamValidationError";
  if (dynamic_cast<const CredentialsError*>(&e)) return "CredentialsError";
  if (dynamic_cast<const ReadOnlyViolation*>(&e)) return "ReadOnlyViolation";
  if (dynamic_cast<const PaginationError*>(&e)) return "PaginationError";
  if (dynamic_cast<const Error*>(&e)) return "AwsError";
  return "Error";
}

PageWalk::PageWalk(std::string service, std::string operation, std::size_t max_pages)
    : service_(std::move(service)), operation_(std::move(operation)), max_pages_(max_pages) {}

void PageWalk::next(const std::string& token) {
  ++pages_;
  if (!seen_.insert(token).second)
    throw PaginationError(service_ + " " + operation_ + " returned a page token it had returned before (page " +
                          std::to_string(pages_) + "): the listing does not end, so it is incomplete");
  if (pages_ >= max_pages_)
    throw PaginationError(service_ + " " + operation_ + " still had more pages after " +
                          std::to_string(max_pages_) +
                          ", more than any account holds: the listing does not end, so it is incomplete");
}

void PageWalk::next(const Json& token) {
  next(token.is_string() ? token.get<std::string>() : token.dump());
}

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
