#pragma once
// Retries told once per cause and region: a region whose endpoints do not answer would otherwise print
// a warning for every call tried again there. The first of each cause and region is told as it happens;
// the others are counted, for the scan's closing summary.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace aws::retry_notices {

// True for the first notice of this cause in this region (tell it); false for the later ones (counted).
bool first(std::string_view cause, std::string_view region);

struct Untold {
  std::string cause, region;
  std::size_t count = 0;  // notices after the first one told
};
// The causes and regions with notices not told, in the order their first was told.
std::vector<Untold> untold();

// Forgets every notice (a new scan tells its first ones again).
void reset();

}  // namespace aws::retry_notices
