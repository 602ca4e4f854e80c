#pragma once
// The commands end as the scan road does: its exit codes and error reports (scan/errors.hpp) are the
// front end's too, from the deepest check up to main().
#include "drossmark/scan/errors.hpp"

namespace drossmark::cli {
namespace errors = scan::errors;
}  // namespace drossmark::cli
