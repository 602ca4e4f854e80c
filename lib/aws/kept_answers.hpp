#pragma once
// What is kept of answers after their call returns (the pages of a listing a scan keeps) is counted in
// the same process-wide answer budget as the answers in flight (http.hpp, wire.hpp's AnswerShare).
#include <cstddef>

#include "aws/api.hpp"

namespace aws {

// The memory a JSON value holds, its own slot and what it allocates, as the answer budget counts the
// documents it reads.
std::size_t json_footprint(const Json& value);

}  // namespace aws
