#pragma once
// Outside text (a model's narrative, an AWS error body, a resource name or tag) made safe to place in a
// document a person reads: no control character that a viewer would act on, no bidi override that
// would show the text in another order than it is stored.
#include <string>
#include <string_view>

namespace drossmark {
// The text without C0 controls (line feed and tab kept), DEL, C1 controls (U+0080-U+009F) and the bidi
// embedding, override and isolate characters (U+202A-U+202E, U+2066-U+2069). Every other byte, a
// malformed UTF-8 sequence included, is kept as it is.
std::string without_controls_and_bidi(std::string_view text);
}  // namespace drossmark
