#include "drossmark/rules/kit/functions.hpp"

namespace drossmark::rules::kit {

std::shared_ptr<const core::CallResult> region_functions(const Scan& s) {
  return core::shared_call(s.session(), s.shared_reads(), s.region(), "lambda", "ListFunctions", Json::object());
}

}  // namespace drossmark::rules::kit
