#pragma once
// Text from outside that may not be UTF-8 (a byte spoilt on the way, a planted name), read the way
// the JSON text writer (json.hpp) reads it.
#include <cstddef>
#include <string>
#include <string_view>

namespace drossmark {

// Whether text is well-formed UTF-8 (json_text writes it without replacing a byte).
bool is_utf8(std::string_view text);
// The text with each byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD, as
// json_text writes it; its buffer is exactly utf8_replaced_size(text).
std::string utf8_replacing_invalid(std::string_view text);
// The size of utf8_replacing_invalid(text), read without making it (a reader counts the memory the
// copy will take before it is made).
std::size_t utf8_replaced_size(std::string_view text);

}  // namespace drossmark
