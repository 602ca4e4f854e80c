#pragma once
// Evidence values as the texts a proposal places them in: plain text of any value, a text value, and a
// number that must be a number before it may reach a script. Not here: building the evidence itself
// (each rule), the expired-exemption mark (Scan::mark_expired_exemption in scan_context.hpp).
#include <string>
#include <string_view>

#include "drossmark/util/json.hpp"

namespace drossmark::rules::kit {

// Plain text of a value as rules place it: text as is, integers as digits, reals in shortest form with
// ".0" kept (15.0), true/false as "True"/"False".
std::string plain_text(const Json& value);
// plain_text of evidence[key], or fallback when the key is absent ("?" in most rules).
std::string evidence_text(const Json& evidence, const std::string& key, std::string_view fallback = "?");

// A text evidence value as a proposal places it: the fallback when the key is absent, "" when the
// value is null or not text.
std::string evidence_string(const Json& evidence, const std::string& key, std::string_view fallback);

// A count or an age that a remediation places into its texts: evidence[key] as plain text when it is
// a JSON number, fallback when the key is absent. Any other value (text, list, ...) is refused with
// std::invalid_argument: evidence is data, and text there must never reach a script.
std::string evidence_number_text(const Json& evidence, const std::string& key, const Json& fallback);

}  // namespace drossmark::rules::kit
