#pragma once
// Errors of the system's own modules, carrying their message texts.
#include <stdexcept>
#include <string>

namespace drossmark::core::exceptions {

// Raised by the pricing snapshot loader ("Pricing snapshot not found at <path>",
// "Failed to load pricing snapshot: <error>"). Throw it with std::throw_with_nested when an
// underlying error is its cause, so std::rethrow_if_nested can reach that cause.
class PricingError : public std::runtime_error {
 public:
  explicit PricingError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace drossmark::core::exceptions
