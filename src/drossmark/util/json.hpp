#pragma once
// JSON values and the exact-bytes JSON text writer.
//
// Json keeps insertion order and tells ints, floats, bools and null apart. Documents whose bytes
// matter (checksums, stored JSON columns, the dry-run plan, S3 bodies) are written with json_text,
// never with Json::dump: floats go through float_text and non-ASCII is escaped as \uXXXX.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace drossmark {
using Json = nlohmann::ordered_json;

enum class JsonStyle {
  Compact,  // separators "," and ":"
  Spaced,   // one line, separators ", " and ": "
  Indent2,  // indented by two spaces, separators "," and ": "
};

// sort_keys orders object keys by code point at every level (used for cache keys). NaN and infinities,
// which JSON cannot hold, are written as null.
std::string json_text(const Json& value, JsonStyle style = JsonStyle::Spaced, bool sort_keys = false);
// json_text appended to out: a writer of many documents keeps one buffer instead of a new one each.
void append_json_text(std::string& out, const Json& value, JsonStyle style = JsonStyle::Spaced,
                      bool sort_keys = false);
// Appends text as json_text writes a string: quoted, escaped, everything outside printable ASCII as
// \uXXXX. For writers of exact-bytes documents that do not build a Json first.
void append_json_string(std::string& out, std::string_view text);

// Deepest nesting of arrays and objects accepted in JSON text from outside (AWS answers, envelopes,
// snapshots). Real documents stay within a few dozen levels; the readers, writers and copies of a
// parsed value follow its nesting by recursion, so a deeper one would exhaust the stack.
inline constexpr std::size_t MAX_JSON_DEPTH = 256;

// Whether no array or object in the JSON text lies more than max_depth levels deep (text inside
// strings is skipped). One pass, no allocation: run it before parsing. Invalid JSON is left to the
// parser to refuse.
bool json_depth_within(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH);

// Typed readers that tell "absent" from "null" from "wrong type": each returns nullopt unless the
// member exists and has the asked type. json_number accepts ints and floats.
std::optional<std::string> json_string(const Json& obj, const std::string& key);
std::optional<double> json_number(const Json& obj, const std::string& key);
std::optional<long long> json_int(const Json& obj, const std::string& key);
std::optional<bool> json_bool(const Json& obj, const std::string& key);
// The member when it exists and is an object / array, else nullptr.
const Json* json_object(const Json& obj, const std::string& key);
const Json* json_array(const Json& obj, const std::string& key);
}  // namespace drossmark
