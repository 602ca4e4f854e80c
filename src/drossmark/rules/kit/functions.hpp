#pragma once
// A region's Lambda functions, listed once for the account's scan (core::shared_call) and shared by the
// function rules and the reference map, whose reads of each function follow the same listing.
#include <memory>

#include "drossmark/core/shared_call.hpp"
#include "drossmark/rules/kit/scan_context.hpp"

namespace drossmark::rules::kit {

// The region's functions (ListFunctions without a version filter: each function's unpublished version),
// every page; errors kept (pages_or_throw()).
std::shared_ptr<const core::CallResult> region_functions(const Scan& s);

}  // namespace drossmark::rules::kit
