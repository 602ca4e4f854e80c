#pragma once
// Makes values read from AWS harmless before they are pasted into remediation scripts, Terraform
// snippets and OpenOps workflows.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace drossmark::remediation::sanitize {

// The allowed set: ASCII letters and digits, "-", "_", ".", ":", "/" and space (68 characters).
// Everything else (quotes, "$", back quote, ";", "|", "&", "\", control characters, non-ASCII) is
// removed. The dashboard applies the same set and limit, so both must change together.
inline constexpr std::string_view SAFE_PATTERN = "[^a-zA-Z0-9\\-_.:/ ]";  // one character outside the set
inline constexpr std::size_t MAX_LEN = 256;  // most characters a sanitised value keeps

bool is_safe_char(char c);

// Whether the AWS CLI would read the value as a local file or a web address rather than as itself.
bool starts_with_uri_scheme(std::string_view value);

// Removes every character outside the allowed set, then keeps the first MAX_LEN characters. Nothing
// is trimmed or replaced. Absent or empty gives "".
std::string sanitize_shell_arg(std::string_view value);
std::string sanitize_shell_arg(const std::string& value);
std::string sanitize_shell_arg(const char* value);  // nullptr counts as absent
std::string sanitize_shell_arg(const std::optional<std::string>& value);
std::string sanitize_shell_arg(std::nullopt_t);

// A value as a comment line of a script, snippet or workflow shows it as AWS wrote it
// ("function:fn:$LATEST (lambda:ListFunctions Functions[].Environment.Variables{})"). A comment runs nothing, whatever it holds, as long as nothing in it
// ends the line: a line feed, a carriage return, any other control character, and the bidirectional marks
// and line separators that make a line read otherwise, are written out as escapes (screen_line), never
// kept. "$", quotes, brackets and braces stay as AWS wrote them. Never for a command: a command takes
// sanitize_shell_arg or place_shell_arg.
std::string comment_text(std::string_view value);

// A value as a rule places it into a script, snippet or workflow.
struct PlacedArg {
  std::string text;       // sanitised; single-quoted when it holds a space or begins with "-"
  std::string sanitized;  // sanitised, never quoted (Terraform labels, names inside quoted strings)
  bool altered = false;   // sanitising removed or cut characters: the value is not the one AWS gave
  // The value begins with "-". Quoting does not help: the AWS CLI still reads such a word as an
  // option, so it is safe only when glued to its option (as_option).
  bool leading_dash = false;
  // The value begins with a scheme the AWS CLI follows ("file://", "fileb://", "http://", "https://"):
  // as a parameter, as a word of its own or glued to its option, the CLI sends the contents of that
  // local file or web address in its place.
  bool uri_scheme = false;
  // altered, leading_dash or uri_scheme: as a word of its own it is not the value AWS gave
  bool changed = false;

  // Whether a command may act on this value as a word of its own. A changed value names some other
  // resource (or none, or an option), and an empty one names nothing: rules give advice instead of
  // a command for either.
  bool executable() const { return !changed && !sanitized.empty(); }
  // Whether a command may act on this value placed as "--option=value" (as_option).
  bool executable_as_option() const { return !altered && !uri_scheme && !sanitized.empty(); }
  // "--option=value", single-quoted as one shell word when the value holds a space.
  std::string as_option(std::string_view option) const;
};

// Sanitises the value (exactly as sanitize_shell_arg), quotes it for the shell when needed and says
// whether sanitising changed it or it would read as an option. Absent counts as empty, not as changed.
PlacedArg place_shell_arg(std::string_view value);
PlacedArg place_shell_arg(const std::string& value);
PlacedArg place_shell_arg(const char* value);
PlacedArg place_shell_arg(const std::optional<std::string>& value);

}  // namespace drossmark::remediation::sanitize
