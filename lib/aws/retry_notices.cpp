/*
 * Keeps one process-wide list of cause and region pairs, guarded by a mutex. The first report of a
 * pair adds it with count 0, and each repeat only raises the count, so untold() returns copies of
 * just the pairs that were repeated.
 */
#include "aws/retry_notices.hpp"

#include <algorithm>
#include <mutex>

namespace aws::retry_notices {
namespace {
struct Ledger {
  std::mutex mu;
  std::vector<Untold> seen;  // count: the notices after the first
};
Ledger& ledger() {
  // A function-local static is constructed on first use, and C++ makes that construction
  // thread-safe.
  static Ledger l;
  return l;
}
}  // namespace

bool first(std::string_view cause, std::string_view region) {
  auto& l = ledger();
  std::lock_guard lock(l.mu);
  auto it = std::find_if(l.seen.begin(), l.seen.end(),
                         [&](const Untold& u) { return u.cause == cause && u.region == region; });
  if (it == l.seen.end()) {
    l.seen.push_back({std::string(cause), std::string(region), 0});
    return true;
  }
  ++it->count;
  return false;
}

std::vector<Untold> untold() {
  auto& l = ledger();
  std::lock_guard lock(l.mu);
  std::vector<Untold> out;
  for (const auto& u : l.seen)
    if (u.count > 0) out.push_back(u);
  return out;
}

void reset() {
  auto& l = ledger();
  std::lock_guard lock(l.mu);
  l.seen.clear();
}

}  // namespace aws::retry_notices
