#pragma once
// Shell passages the proposed scripts share, whatever the service: the approval gates and appending
// passages to a script. Not here: placing values a command acts on (place_shell_arg, in
// proposal_text.hpp), S3 script blocks (s3.hpp).
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace drossmark::rules::kit {

// ---------------------------------------------------------------------------------------------------
// Script passages the proposals share. A passage of several lines comes back joined by "\n", so it
// stands as one element of a `lines` list and prints exactly as the separate lines would.

// The approval gate of the longer scripts: anything but YES stops the script (exit 0).
std::string approval_gate();
// The one-line question form: read -p "QUESTION Type YES: " CONFIRM; anything but YES stops the script.
std::string confirm_or_stop(std::string_view question);
// Appends each text to the script (a passage adds its several lines).
void append(std::vector<std::string>& script, std::initializer_list<std::string_view> texts);

}  // namespace drossmark::rules::kit
