/*
 * Scans a constant table of path and content pairs linearly, handing out views of its texts, not
 * copies.
 */
#include "drossmark/util/embedded.hpp"

#include <cstddef>
#include <utility>

namespace drossmark::embedded {
extern const std::pair<std::string_view, std::string_view> kFiles[];
extern const std::size_t kFileCount;

// The path must match exactly; the first of duplicate paths wins.
std::optional<std::string_view> get(std::string_view path) {
  for (std::size_t i = 0; i < kFileCount; ++i)
    if (kFiles[i].first == path) return kFiles[i].second;
  return std::nullopt;
}

// An empty prefix matches every path; results keep the table's order.
std::vector<std::string_view> list(std::string_view prefix) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < kFileCount; ++i)
    if (kFiles[i].first.substr(0, prefix.size()) == prefix) out.push_back(kFiles[i].first);
  return out;
}
}  // namespace drossmark::embedded
