#pragma once
// How many reads to keep in flight to hold AWS's rate: the round trips the pacer sees decide it, not a
// fixed figure. AWS answers in 20 ms to several hundred, and slower under load: with a fixed quarter of
// a second, reads of an operation limited to 5 a second ran at 3.3 when answers took 400 ms.
//
// pacing::useful_width(service, operation, most) (pacing.hpp) follows these round trips the same way.
#include <cstddef>
#include <string>
#include <vector>

namespace aws::pacing {

// The round trip of a request of the operation's rate bucket as its answers come (sent to answered,
// its turn at the rate not included): a moving mean over the process's answers, ROUND_TRIP_SECONDS
// (pacing.hpp) before the first.
double round_trip(const std::string& service, const std::string& operation);
// An answer of the bucket came `seconds` after its request was sent (Pacer::record tells every one).
void note_round_trip(const std::string& bucket, double seconds);
// Forgets every round trip seen (tests).
void forget_round_trips();

// Reads in flight beyond what the rate keeps busy at the mean round trip, for answers slower than it.
inline constexpr double WIDTH_HEADROOM = 1.5;
// Never fewer than two where the caller allows them: one answer far slower than the mean (AWS's spread
// is wide) then stalls only half the reads.
inline constexpr double MIN_WIDTH = 2;

// How many items to read side by side when each takes several reads one after another (`reads`: an
// operation and how many of it an item takes): the items a second the tightest of their rates allows,
// times an item's time in flight (the round trips of all its reads), with WIDTH_HEADROOM, at most
// `most`, never below MIN_WIDTH (nor above `most`). Asked again as reads go, it follows the round trips.
struct ReadsPerItem {
  std::string service;
  std::string operation;
  std::size_t per_item = 1;
};
std::size_t useful_width(const std::vector<ReadsPerItem>& reads, std::size_t most);

}  // namespace aws::pacing
