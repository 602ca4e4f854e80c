#pragma once
// Walking the pages of a listing safely: an endpoint that answers every page with a fresh next-page
// token, repeats one, sends tokens of any length or answers slowly page after page must not hold a
// scan forever, grow it without bound, nor pass for a complete listing.
#include <array>
#include <cstddef>
#include <optional>
#include <set>
#include <string>

#include "aws/api.hpp"
#include "drossmark/util/time.hpp"

namespace aws {

// A listing that does not end, or cannot go on: more pages than any account holds, a page token given
// before, a page token longer than AWS writes, or pages that together took longer than one call may.
// The listing is incomplete, so it fails like a lost answer (never read as complete at the pages so
// far).
class PaginationError : public Error {
 public:
  using Error::Error;
};

// A read the scan's time limit cut short, or kept from being begun (a listing, a page, one call): what it
// could have told is unknown. Named "OutOfTime" in failure records, never taken for a listing that does
// not end or an answer that did not come.
class OutOfTime : public PaginationError {
 public:
  using PaginationError::PaginationError;
};

// The scan's time limit for the calls made on this thread while it lives: no call begins after it, a
// call going gets no more than what is left of it (its attempts, waits and pace included), and a listing
// begun under it keeps it for every page. Limits nest: the earliest one open holds. The layer above sets
// one around each call of an account's scan (whatever thread makes it), so one bound holds for the rules'
// own listings, their per-item reads and the reads of other regions alike.
class TimeLimit {
 public:
  explicit TimeLimit(std::optional<drossmark::Timestamp> deadline);
  ~TimeLimit();
  TimeLimit(const TimeLimit&) = delete;
  TimeLimit& operator=(const TimeLimit&) = delete;
  // The earliest limit open on this thread, if any.
  static std::optional<drossmark::Timestamp> current();

 private:
  std::optional<drossmark::Timestamp> previous_;
};

// The pages of one listing, for every walk over next-page tokens (the client's paginate and any loop
// written by hand). next() throws PaginationError naming the operation when the token was seen before
// (tokens are remembered by their SHA-256 digest, 32 bytes each, never whole), when it is longer than
// MAX_TOKEN_BYTES, after max_pages pages, or when the listing's page calls have together taken their
// time: max_seconds (what one slow call may take) and, for every page, the time AWS's published rate
// for the operation gives one request with a margin for throttling (pacing::seconds_at_rate), so a
// listing of many pages paced at AWS's rate is never cut, while pages that trickle still end it.
// A walk may also have a deadline (the scan's bound, a point in time): no page call is made after it.
// Without one it takes the thread's TimeLimit, if any. A listing its deadline ends throws OutOfTime.
//
// Time: while a walk is open, the AWS client (client.hpp) charges to it the time of every call of the
// walk's own service and operation made on the walk's thread (the page calls; not the calls the caller
// makes for each item between pages), measured through drossmark::default_clock(), and gives each such
// call no more than the time the walk has left as its deadline, so a trickling page ends the listing
// when its time is up, not one whole call-deadline later. A call cut short that way throws
// PaginationError. Walks nest (the innermost open walk of an operation is charged; it gets no more
// than the outer one has left when it begins, and keeps its deadline); a walk belongs to the thread
// that made it.
class PageWalk {
 public:
  // AWS pages hold 50 to 1000 items: the default allows half a million items at the smallest page size.
  static constexpr std::size_t MAX_PAGES = 10000;
  // Longer than any page token AWS writes: the longest the service models allow for a bounded token is
  // 100,000 characters (Organizations NextToken); real ones are a few hundred bytes to a few KiB (S3
  // continuation tokens and markers carry a key of up to 1 KiB). A longer one is a malformed answer.
  static constexpr std::size_t MAX_TOKEN_BYTES = std::size_t{128} << 10;
  // All the pages of a listing together get the deadline of one call (http::Options'
  // total_timeout_seconds), beside their time at AWS's rate: a hostile endpoint holds a listing no
  // longer than one slow call beyond what its pages take at AWS's pace.
  static constexpr double MAX_SECONDS = 300;

  PageWalk(std::string service, std::string operation, std::size_t max_pages = MAX_PAGES,
           double max_seconds = MAX_SECONDS, std::optional<drossmark::Timestamp> deadline = std::nullopt);
  ~PageWalk();
  PageWalk(const PageWalk&) = delete;
  PageWalk& operator=(const PageWalk&) = delete;

  // Counts the page just read and its next token (a text, or a JSON value for tokens that are lists
  // or maps); throws before the next page would be asked for.
  void next(const std::string& token);
  void next(const Json& token);
  std::size_t pages() const { return pages_; }
  // Seconds the walk's page calls have taken so far, and what is left of its time for the page to come
  // (max_seconds and the pages' time at AWS's rate, up to the deadline; never negative).
  double seconds() const { return seconds_; }
  double seconds_left() const;
  const std::optional<drossmark::Timestamp>& deadline() const { return deadline_; }

  // For the client: the innermost walk open on this thread for the operation, or nullptr.
  static PageWalk* open_for(const std::string& service, const std::string& operation);
  // For the client: charges the time of one page call.
  void spend(double seconds);
  // Throws the error of a listing whose time is up: OutOfTime when the deadline came first.
  [[noreturn]] void throw_out_of_time() const;
  // Whether the walk's deadline, rather than its own time, is what ends it now.
  bool deadline_binds() const;

 private:
  using Digest = std::array<unsigned char, 32>;
  std::string service_, operation_;
  std::size_t max_pages_;
  double max_seconds_;
  double per_page_ = 0;  // one request's time at AWS's rate, with the margin
  std::optional<drossmark::Timestamp> deadline_;
  std::size_t pages_ = 0;
  double seconds_ = 0;
  std::set<Digest> seen_;
  PageWalk* outer_ = nullptr;  // the walk open on this thread before this one
};

}  // namespace aws
