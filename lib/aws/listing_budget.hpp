#pragma once
// The share of the answer budget (http.hpp) one listing's kept pages may hold, and the error of a
// listing past it.
#include <cstddef>

#include "aws/wire.hpp"

namespace aws {

// The part of the answer budget the kept pages of one listing may hold (a quarter: 256 MiB of the
// default 1 GiB), whatever else is held.
inline constexpr std::size_t LISTING_BUDGET_SHARE_DIVISOR = 4;

// A listing whose own kept pages pass its share: however the scan is run, the listing does not fit, so
// it is told apart from an answer that met others' answers ("ListingTooLarge", error_kind_name). Its
// text begins "listing too large for the memory budget: N pages read" and says what to do. An
// AnswerBudgetError all the same, for those that catch one.
class ListingTooLarge : public AnswerBudgetError {
 public:
  using AnswerBudgetError::AnswerBudgetError;
};

}  // namespace aws
