#pragma once
// What a progress display reads of the AWS calls a scan makes beside the pacing (pacing.hpp): the reads
// announced ahead, by operation, with how many were done; the calls underway; the regions read for
// another region's resources. Kept apart from pacing.hpp, which every client includes.
#include <cstddef>
#include <string>
#include <vector>

#include "drossmark/util/time.hpp"

namespace aws::pacing {

// Each operation with announced reads left (ExpectedReads) in one region: how many, their time at the
// published rate, and how many of its reads were done since the process began (counted once however
// many announced them), so that a display can measure the pace they are really done at (each
// request's own time included). The longest at the published rate first.
struct OperationReads {
  std::string service, operation, region;
  long long reads = 0;
  double seconds = 0;
  long long done = 0;
};
std::vector<OperationReads> reads_left_by_operation();

// A call being made (its turn on a rate, its attempts and the waits between them), for as long as this
// lives: what a progress display names as what the scan is waiting on.
class CallUnderway {
 public:
  CallUnderway(std::string service, std::string operation, std::string region);
  ~CallUnderway();
  CallUnderway(const CallUnderway&) = delete;
  CallUnderway& operator=(const CallUnderway&) = delete;

 private:
  std::size_t id_;
};

// Reads made in a region for what its services can name of another region's resources (a bucket, what
// is named by its ARN), for as long as this lives: a display tells which other regions a scan waits on,
// and for how long.
class FarReads {
 public:
  explicit FarReads(std::string region);
  ~FarReads();
  FarReads(const FarReads&) = delete;
  FarReads& operator=(const FarReads&) = delete;

 private:
  std::string region_;
};

// Pauses shorter than this between a region's far reads are one stretch of reading it.
inline constexpr double FAR_PAUSE_SECONDS = 10;

struct Underway {
  // The calls being made, by operation and region: how many, and when the oldest of them began.
  struct Operation {
    std::string service, operation, region;
    std::size_t calls = 0;
    drossmark::Timestamp since;
  };
  std::vector<Operation> calls;  // the oldest first
  // The regions being read for another region's resources, and since when (pauses shorter than
  // FAR_PAUSE_SECONDS not counted as an end).
  struct Region {
    std::string region;
    drossmark::Timestamp since;
  };
  std::vector<Region> far;  // the longest read first
};
Underway underway();

}  // namespace aws::pacing
