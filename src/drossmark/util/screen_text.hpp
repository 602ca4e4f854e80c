#pragma once
// Text that came from outside (a language model, an AWS error body, a resource name or tag, an
// account name) made safe to show on a terminal. Such text can carry escape sequences that clear
// the screen, retitle the window or hide what follows, and bidirectional overrides that make a line
// read differently from what it holds.
#include <string>
#include <string_view>

namespace drossmark {

// `text` as a terminal shows it without obeying it. Every control or direction character is shown as
// an escape, never obeyed and never dropped (dropped, it would change what the text says without a
// trace): ESC as the four characters \x1b, the other C0 controls and DEL as \xHH (bell \x07), carriage
// return as \r, a C1 control (U+0080-U+009F, which can begin a sequence too) as \u0080-\u009f, and the
// bidirectional embedding, override, isolate and implicit marks (U+202A-U+202E, U+2066-U+2069, U+200E,
// U+200F, U+061C) and the line and paragraph separators (U+2028, U+2029) as \uXXXX. What follows an
// escape sequence is left as the ordinary text it then is, so a name holding one shows all it holds
// ("f\x1b[31mRED") and hides nothing after it. Tab and line feed are kept: they only lay text out.
// Bytes that are not valid UTF-8 become U+FFFD, so a terminal never sees half a sequence.
std::string screen_text(std::string_view text);

// screen_text for a field shown on one line (a table cell, a resource or account name in a message,
// a tag value in a warning, a log record): a line feed and a tab are written as \n and \t too, so a
// crafted name can neither start a line of its own (a forged finding row or WARNING line) nor hide
// what it holds. Multi-line blocks (scripts, explanations) keep screen_text.
std::string screen_line(std::string_view text);

}  // namespace drossmark
