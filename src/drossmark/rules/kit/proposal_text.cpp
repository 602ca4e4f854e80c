/*
 * Produces the text pieces of remediation proposals and swaps a proposal's commands for a
 * commented advisory when they must not be offered. The withhold variants differ in when they act
 * and in their wording, but all end in withhold_commands(), so the same fields are cleared each
 * time. The advisories are built with lines(), and the remaining helpers shape names, headers and
 * amounts.
 */
#include "drossmark/rules/kit/proposal_text.hpp"

#include <algorithm>
#include <utility>

#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::kit {

namespace {

template <typename Lines>
std::string joined_lines(const Lines& text_lines) {
  std::string out;
  for (const auto& line : text_lines) {
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace

// The remediation is taken by value and changed in place; fields not set here pass through
// untouched. The advisory goes into openops, so it should hold comment lines only.
Remediation withhold_commands(Remediation remediation, std::string advisory) {
  remediation.cli_script = std::nullopt;
  remediation.terraform = std::nullopt;
  remediation.openops = std::move(advisory);
  remediation.safe_to_automate = false;
  return remediation;
}

std::string lines(std::initializer_list<std::string_view> text_lines) {
  return joined_lines(text_lines);
}

std::string lines(const std::vector<std::string>& text_lines) {
  return joined_lines(text_lines);
}

std::string header_line(std::string_view rule_id, std::string_view subject) {
  return "# DrossMark — " + std::string(rule_id) + ": " + std::string(subject);
}

std::string remediation_header_line(std::string_view rule_id) {
  return "# DrossMark Remediation — " + std::string(rule_id);
}

// Changes hyphens only: "i-0abc" becomes "i_0abc", but a dot would stay. Names that may hold other
// characters need terraform_identifier().
std::string terraform_label(std::string_view sanitized_id) {
  std::string out(sanitized_id);
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

// Works byte by byte, so "my.bucket-1" becomes "my_bucket_1" and a two-byte UTF-8 letter becomes
// two underscores. A leading digit is kept.
std::string terraform_identifier(std::string_view sanitized_name) {
  std::string out(sanitized_name);
  for (char& c : out) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!keep) c = '_';
  }
  return out;
}

std::vector<std::string> split(std::string_view text, char sep) {
  // Starting with one empty part means the result is never empty: "" gives one empty part, and
  // "a..b" split at '.' gives "a", "" and "b".
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == sep) {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

std::string amount_or_na(std::optional<double> amount) {
  // Only an exact zero counts as absent; a tiny or negative amount still goes to money_text.
  if (!amount || *amount == 0.0) return "N/A";
  // The finding's figure as every report prints it (cents, rounded the same way): $0.82, never $0.825.
  return money_text(*amount);
}

// Meant for identifiers that are not executable. The order of the checks matters: empty comes
// first, then the two cases where the text is unaltered but the CLI would misread it. The leading
// "-" wording is the fallback for any unaltered identifier without a URI scheme, so an executable
// one passed here would be described wrongly.
std::string altered_identifier_advisory(std::string_view rule_id, const PlacedArg& identifier) {
  if (identifier.sanitized.empty()) {
    return lines({"# " + std::string(rule_id) + " Advisory: manual review required",
                  "# The finding names no usable resource identifier, so no command is proposed.",
                  "# Action: identify the resource in the AWS console before acting on it."});
  }
  if (!identifier.altered && identifier.uri_scheme) {
    return lines(
        {"# " + std::string(rule_id) + " Advisory: manual review required",
         "# The resource identifier begins with a URI scheme: the AWS CLI would read a local file or",
         "# a web address in its place.", "# It reads: " + identifier.sanitized,
         "# No command is proposed for it.",
         "# Action: confirm the resource in the AWS console and act on it there."});
  }
  if (!identifier.altered) {
    return lines({"# " + std::string(rule_id) + " Advisory: manual review required",
                  "# The resource identifier begins with \"-\": the AWS CLI would read it as an option.",
                  "# It reads: " + identifier.sanitized, "# No command is proposed for it.",
                  "# Action: confirm the resource in the AWS console and act on it there."});
  }
  return lines({"# " + std::string(rule_id) + " Advisory: manual review required",
                "# The resource identifier holds characters that are unsafe in a shell command.",
                "# Cleaned, it reads: " + identifier.sanitized,
                "# No command is proposed: the cleaned identifier may name another resource.",
                "# Action: confirm the resource in the AWS console and act on it there."});
}

Remediation withhold_commands_unless_executable(Remediation remediation, std::string_view rule_id,
                                                std::initializer_list<const PlacedArg*> identifiers) {
  // Null entries are skipped. The first identifier that is not executable decides the advisory, so
  // the order of the list chooses which one is reported when several fail.
  for (const PlacedArg* id : identifiers) {
    if (!id || id->executable()) continue;
    return withhold_commands(std::move(remediation), altered_identifier_advisory(rule_id, *id));
  }
  return remediation;
}

// Withholds unconditionally: the caller must already have established that there is no target
// size.
Remediation withhold_commands_without_target(Remediation remediation, std::string_view rule_id,
                                             std::string_view resource, std::string_view current_size) {
  return withhold_commands(
      std::move(remediation),
      lines({"# " + std::string(rule_id) + " Advisory: no smaller size to move to",
             "# No smaller size of the same family is known for " + std::string(current_size) + " (" +
                 std::string(resource) + "), so no resize command is proposed.",
             "# Action: review the workload's sizing and pick a target size by hand."}));
}

}  // namespace drossmark::rules::kit
