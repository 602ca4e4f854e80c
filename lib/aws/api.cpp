#include "aws/api.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <limits>

#include "aws/pacing.hpp"
#include "aws/pagination.hpp"
#include "aws/listing_budget.hpp"
#include "aws/wire.hpp"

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

// Besides the names api.hpp lists: "AnswerBudgetError" for an answer the process's answer budget refused
// (a TransportError whose cause is not the network), "OutOfTime" for a read the scan's time limit cut or
// kept from being made (a PaginationError whose cause is not the listing).
std::string error_kind_name(const std::exception& e) {
  if (auto* se = dynamic_cast<const ServiceError*>(&e)) return se->code();
  // The process's answer budget refused it: the endpoint answered, the memory to hold it was not there.
  if (dynamic_cast<const ListingTooLarge*>(&e)) return "ListingTooLarge";
  if (dynamic_cast<const AnswerBudgetError*>(&e)) return "AnswerBudgetError";
  if (dynamic_cast<const TransportError*>(&e)) return "TransportError";
  if (dynamic_cast<const MalformedAnswer*>(&e)) return "MalformedAnswer";
  if (dynamic_cast<const ParamValidationError*>(&e)) return "ParamValidationError";
  if (dynamic_cast<const CredentialsError*>(&e)) return "CredentialsError";
  if (dynamic_cast<const ReadOnlyViolation*>(&e)) return "ReadOnlyViolation";
  if (dynamic_cast<const OutOfTime*>(&e)) return "OutOfTime";
  if (dynamic_cast<const PaginationError*>(&e)) return "PaginationError";
  if (dynamic_cast<const Error*>(&e)) return "AwsError";
  return "Error";
}

namespace {
// The walks open on this thread, innermost first (each links to the one opened before it).
thread_local PageWalk* open_walks = nullptr;
// The earliest time limit open on this thread.
thread_local std::optional<drossmark::Timestamp> thread_limit;

std::string seconds_text(double s) {
  std::string t = std::to_string(static_cast<long long>(s));
  return t + " s";
}
}  // namespace

TimeLimit::TimeLimit(std::optional<drossmark::Timestamp> deadline) : previous_(thread_limit) {
  if (deadline && (!thread_limit || *deadline < *thread_limit)) thread_limit = deadline;
}

TimeLimit::~TimeLimit() {
  thread_limit = previous_;
}

std::optional<drossmark::Timestamp> TimeLimit::current() {
  return thread_limit;
}

PageWalk::PageWalk(std::string service, std::string operation, std::size_t max_pages, double max_seconds,
                   std::optional<drossmark::Timestamp> deadline)
    : service_(std::move(service)),
      operation_(std::move(operation)),
      max_pages_(max_pages),
      max_seconds_(max_seconds),
      per_page_(pacing::seconds_at_rate(service_, operation_, 1)),
      deadline_(std::move(deadline)),
      outer_(open_walks) {
  if (thread_limit && (!deadline_ || *thread_limit < *deadline_)) deadline_ = thread_limit;
  // A walk inside another of the same operation (the pages of one read among reads that together have
  // a bound) gets no more time than the outer one has left, and no later deadline.
  for (PageWalk* w = outer_; w; w = w->outer_)
    if (w->operation_ == operation_ && w->service_ == service_) {
      max_seconds_ = std::min(max_seconds_, std::max(0.0, w->seconds_left() - per_page_));
      if (w->deadline_ && (!deadline_ || *w->deadline_ < *deadline_)) deadline_ = w->deadline_;
      break;
    }
  open_walks = this;
}

PageWalk::~PageWalk() {
  // Walks end in the reverse order they began (they live on one thread's stack); unlink this one
  // wherever it stands all the same.
  for (PageWalk** at = &open_walks; *at; at = &(*at)->outer_)
    if (*at == this) {
      *at = outer_;
      break;
    }
}

PageWalk* PageWalk::open_for(const std::string& service, const std::string& operation) {
  for (PageWalk* w = open_walks; w; w = w->outer_)
    if (w->operation_ == operation && w->service_ == service) return w;
  return nullptr;
}

namespace {
double until(const std::optional<drossmark::Timestamp>& deadline) {
  if (!deadline) return std::numeric_limits<double>::infinity();
  return static_cast<double>(deadline->micros_since(drossmark::default_clock().now())) / 1e6;
}
}  // namespace

double PageWalk::seconds_left() const {
  // The page to come gets its time at AWS's rate too.
  const double own = max_seconds_ + static_cast<double>(pages_ + 1) * per_page_ - seconds_;
  return std::max(0.0, std::min(own, until(deadline_)));
}

void PageWalk::spend(double seconds) {
  if (seconds > 0) seconds_ += seconds;
}

bool PageWalk::deadline_binds() const {
  // The deadline is what ends it when it comes before the walk's own time does.
  return until(deadline_) <= max_seconds_ + static_cast<double>(pages_ + 1) * per_page_ - seconds_;
}

void PageWalk::throw_out_of_time() const {
  if (deadline_binds())
    throw OutOfTime(service_ + " " + operation_ + " was cut short by the scan's time limit (" +
                    std::to_string(pages_) + " pages read): the listing is incomplete");
  throw PaginationError(service_ + " " + operation_ + " still had more pages after " +
                        seconds_text(seconds_) + " (" + std::to_string(pages_) +
                        " pages read), the time one call may take beside its pages' time at AWS's rate: the "
                        "listing is incomplete");
}

void PageWalk::next(const std::string& token) {
  ++pages_;
  if (token.size() > MAX_TOKEN_BYTES)
    throw PaginationError(service_ + " " + operation_ + " returned a page token of " +
                          std::to_string(token.size()) + " bytes (page " + std::to_string(pages_) +
                          "), longer than any AWS writes (at most " + std::to_string(MAX_TOKEN_BYTES) +
                          " bytes are taken): a malformed answer, so the listing is incomplete");
  Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(token.data(), token.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size())
    throw Error("SHA-256 failed");
  if (!seen_.insert(digest).second)
    throw PaginationError(service_ + " " + operation_ + " returned a page token it had returned before (page " +
                          std::to_string(pages_) + "): the listing does not end, so it is incomplete");
  if (pages_ >= max_pages_)
    throw PaginationError(service_ + " " + operation_ + " still had more pages after " +
                          std::to_string(max_pages_) +
                          ", more than any account holds: the listing does not end, so it is incomplete");
  if (seconds_left() <= 0) throw_out_of_time();
}

void PageWalk::next(const Json& token) {
  // A token's text may hold bytes that are not UTF-8: replaced, never thrown over.
  next(token.is_string() ? token.get_ref<const std::string&>()
                         : token.dump(-1, ' ', false, Json::error_handler_t::replace));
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
