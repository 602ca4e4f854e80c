#pragma once
// Text that came from outside (a language model, an AWS error body, a resource name or tag, an
// account name) made safe to show on a terminal. Such text can carry escape sequences that clear
// the screen, retitle the window or hide what follows, and bidirectional overrides that make a line
// read differently from what it holds.
#include <string>
#include <string_view>

namespace drossmark {

// `text` as a terminal shows it without obeying it. An escape sequence is written out, not dropped:
// ESC becomes the four characters \x1b and a C1 control (U+0080-U+009F, which can begin a sequence
// too) \u0080-\u009f, and what follows them is left as the ordinary text it then is, so that a
// name holding a sequence shows all it holds ("f\x1b[31mRED") and hides nothing after it. Other C0
// controls (tab and line feed kept: they only lay text out) and DEL go, as do the bidirectional
// embedding, override and isolate marks (U+202A-U+202E, U+2066-U+2069, U+200E, U+200F, U+061C).
// Bytes that are not valid UTF-8 become U+FFFD, so a terminal never sees half a sequence.
std::string screen_text(std::string_view text);

// screen_text for a field shown on one line (a table cell, a resource or account name in a message,
// a tag value in a warning): a line feed, carriage return or tab is written as \n, \r or \t, and the
// other C0 controls and DEL as \xHH (ESC and C1 controls as in screen_text), so a crafted name can neither start a line of its own (a forged
// finding row or WARNING line) nor hide what it holds. Multi-line blocks (scripts, explanations) keep
// screen_text.
std::string screen_line(std::string_view text);

}  // namespace drossmark
