/*
 * Compares instance families by the number in their names and picks the next smaller size, working
 * purely on text with no AWS calls.
 */
#include "drossmark/rules/kit/ec2.hpp"

#include <algorithm>

namespace drossmark::rules::kit {

namespace {
// Reads at most 18 digits, which always fit a long long; a longer run would make std::stoll throw.
std::optional<long long> first_number(std::string_view family) {
  auto dot = family.rfind('.');
  std::string_view tail = dot == std::string_view::npos ? family : family.substr(dot + 1);
  std::size_t b = 0;
  while (b < tail.size() && !(tail[b] >= '0' && tail[b] <= '9')) ++b;
  if (b == tail.size()) return std::nullopt;
  std::size_t e = b;
  while (e < tail.size() && tail[e] >= '0' && tail[e] <= '9' && e - b < 18) ++e;
  return std::stoll(std::string(tail.substr(b, e - b)));
}
}  // namespace

int generation_gap(std::string_view old_family, std::string_view new_family) {
  auto old_n = first_number(old_family);
  auto new_n = first_number(new_family);
  if (!old_n || !new_n) return 1;
  const long long gap = *new_n - *old_n;
  // Equal or backward steps also count as 1: "r6g" to "m5" is -1 and returns 1. The upper cap
  // keeps the narrowing to int within range.
  return gap > 1 ? static_cast<int>(std::min<long long>(gap, 1000000)) : 1;
}

bool size_offered(std::string_view size, std::initializer_list<std::string_view> sizes) {
  return std::find(sizes.begin(), sizes.end(), size) != sizes.end();
}

std::optional<std::string> next_size_down(std::string_view size, const std::vector<std::string>& ladder,
                                          const std::vector<std::string>* family_sizes) {
  auto on_ladder = std::find(ladder.begin(), ladder.end(), size);
  // The ladder is checked first, so an off-ladder size gets no step even when the family lists it.
  if (on_ladder == ladder.end() || on_ladder == ladder.begin()) return std::nullopt;
  if (!family_sizes) return *(on_ladder - 1);
  auto offered = std::find(family_sizes->begin(), family_sizes->end(), size);
  if (offered == family_sizes->end()) {
    // A size the family does not list: the nearest smaller ladder size that the family offers.
    for (auto it = on_ladder; it != ladder.begin();) {
      // Stepping back before the test skips the current size and still reaches the ladder's first
      // entry.
      --it;
      if (std::find(family_sizes->begin(), family_sizes->end(), *it) != family_sizes->end()) return *it;
    }
    return std::nullopt;
  }
  if (offered == family_sizes->begin()) return std::nullopt;
  return *(offered - 1);
}

}  // namespace drossmark::rules::kit
