#pragma once
// Errors of the system's own modules.
#include <stdexcept>
#include <string>

namespace drossmark::core::exceptions {

// The pricing snapshot is missing or unreadable. Raised with std::throw_with_nested when an
// underlying error caused it, so std::rethrow_if_nested reaches the cause.
class PricingError : public std::runtime_error {
 public:
  explicit PricingError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace drossmark::core::exceptions
