#pragma once
// Data files compiled into the binary (data/, lib/aws/models/), addressed by their path in the source tree.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drossmark::embedded {
// e.g. get("data/pricing-snapshot.json"); empty when no such file was embedded.
std::optional<std::string_view> get(std::string_view path);
std::vector<std::string_view> list(std::string_view prefix = "");
}  // namespace drossmark::embedded
