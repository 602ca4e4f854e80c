#pragma once
// Walking the pages of a listing safely: an endpoint that answers every page with a fresh next-page
// token, or repeats one, must not hold a scan forever nor pass for a complete listing.
#include <cstddef>
#include <set>
#include <string>

#include "aws/api.hpp"

namespace aws {

// A listing that does not end: more pages than any account holds, or a page token given before. The
// listing is incomplete, so it fails like a lost answer (never read as complete at the pages so far).
class PaginationError : public Error {
 public:
  using Error::Error;
};

// The pages of one listing, for every walk over next-page tokens (the client's paginate and any loop
// written by hand): a token seen before, or more than max_pages pages, throws PaginationError naming
// the operation. An endpoint that answers every page with a fresh token is otherwise followed forever.
// AWS pages hold 50 to 1000 items: the default allows half a million items at the smallest page size.
class PageWalk {
 public:
  static constexpr std::size_t MAX_PAGES = 10000;
  PageWalk(std::string service, std::string operation, std::size_t max_pages = MAX_PAGES);
  // Counts the page just read and its next token (a text, or a JSON value for tokens that are lists
  // or maps); throws before the next page would be asked for.
  void next(const std::string& token);
  void next(const Json& token);
  std::size_t pages() const { return pages_; }

 private:
  std::string service_, operation_;
  std::size_t max_pages_;
  std::size_t pages_ = 0;
  std::set<std::string> seen_;
};

}  // namespace aws
