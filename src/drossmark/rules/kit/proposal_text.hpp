#pragma once
// The text pieces of remediation proposals that recur across rules: lines joined and split, headers,
// Terraform names, amounts, placed (sanitised) values, and the advisories that withhold every command
// when an identifier is unusable or a resize has no target. Not here: shell passages such as approval
// gates (scripts.hpp), S3 script blocks (s3.hpp), evidence values as text (evidence.hpp).
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drossmark/core/schemas.hpp"
#include "drossmark/remediation/sanitize.hpp"

namespace drossmark::rules::kit {

using core::schemas::Remediation;
using remediation::sanitize::PlacedArg;

// Each line followed by "\n" (the last one too): scripts, snippets and workflows are built this way.
std::string lines(std::initializer_list<std::string_view> text_lines);
std::string lines(const std::vector<std::string>& text_lines);

// The text split at every sep, nothing trimmed (empty parts count): "m5.large" -> {"m5", "large"}.
std::vector<std::string> split(std::string_view text, char sep);

// Values placed into a script, snippet or workflow (sanitised; quoted for the shell when needed).
using remediation::sanitize::place_shell_arg;
using remediation::sanitize::sanitize_shell_arg;
// Values shown in a comment line (never in a command): as AWS wrote them, nothing that ends the line.
using remediation::sanitize::comment_text;

// "# DrossMark — AWS-EC2-001: i-0abc" (the compact header of scripts and snippets).
std::string header_line(std::string_view rule_id, std::string_view subject);
// "# DrossMark Remediation — AWS-NGW-001" (the long header form).
std::string remediation_header_line(std::string_view rule_id);
// The sanitised id with every "-" replaced by "_": the name part of a Terraform address.
std::string terraform_label(std::string_view sanitized_id);

// A Terraform name part from a sanitised bucket name: every character other than an ASCII letter,
// a digit or "_" becomes "_" (bucket names hold dots and hyphens, which labels cannot).
std::string terraform_identifier(std::string_view sanitized_name);

// money_text of the amount (what the reports print: "1,234.56") when present and not zero, else "N/A".
std::string amount_or_na(std::optional<double> amount);

// The advisory that replaces every executable artefact when sanitising changed an identifier that a
// command would act on: a changed id names another resource (or none), so no command may be proposed.
// Comment lines, each ending in "\n".
std::string altered_identifier_advisory(std::string_view rule_id, const PlacedArg& identifier);

// Withholds every command: no script and no snippet, the workflow replaced by the advisory (comment
// lines), safe_to_automate false. The advice (preconditions, rollback steps, risk) stays. Every step that
// withholds commands ends this way, so each view of a withheld proposal looks alike.
Remediation withhold_commands(Remediation remediation, std::string advisory);

// Withholds the script, the snippet and the workflow (replaced by the advisory) when any of the given
// placed identifiers is not executable (changed by sanitising, or empty); the advice (preconditions,
// rollback steps, risk) stays, safe_to_automate becomes false. Otherwise returns the remediation as is.
Remediation withhold_commands_unless_executable(Remediation remediation, std::string_view rule_id,
                                                std::initializer_list<const PlacedArg*> identifiers);

// Replaces the script, the snippet and the workflow by an advisory when a rightsizing finding names
// no smaller size: a resize command without a target would stop or modify the resource for nothing.
Remediation withhold_commands_without_target(Remediation remediation, std::string_view rule_id,
                                             std::string_view resource, std::string_view current_size);

}  // namespace drossmark::rules::kit
