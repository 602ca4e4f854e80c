#include "drossmark/core/remediation_stamp.hpp"

#include <string_view>

namespace drossmark::core::remediation_stamp {

namespace {
constexpr std::string_view CLOSED_PREFIX = "ClosedByOrganization: ";
constexpr std::string_view CLOSED_SCRIPT_MARK = "# NOT READ: ";

// The script's comment lines: the note on one line (no line break the evidence could carry gets out of
// the comment), then what to do before running.
std::string closed_script_lines(const std::string& note) {
  std::string line(CLOSED_SCRIPT_MARK);
  for (const char c : note) line += (c == '\n' || c == '\r') ? ' ' : c;
  return line + "\n# Check those regions for resources that use this one before running it.\n";
}
}  // namespace

std::string closed_sources_note(const Json& evidence) {
  if (!evidence.is_object()) return "";
  const auto it = evidence.find(CLOSED_CHECKS_KEY);
  if (it == evidence.end() || !it->is_string()) return "";
  std::string what = it->get<std::string>();
  if (what.starts_with(CLOSED_PREFIX)) what.erase(0, CLOSED_PREFIX.size());
  if (what.empty()) return "";
  return "A service control policy closed " + what +
         " to the scan, so what there could use this resource was not read; a role the policy exempts may "
         "keep resources there.";
}

Remediation settled_remediation(Remediation remediation, const Json& evidence) {
  if (evidence.is_object() && evidence.contains(UNREADABLE_EXEMPTION_KEY)) remediation.safe_to_automate = false;
  const std::string note = closed_sources_note(evidence);
  if (!note.empty() && remediation.cli_script && !remediation.cli_script->empty() &&
      remediation.cli_script->find(CLOSED_SCRIPT_MARK) == std::string::npos) {
    std::string& script = *remediation.cli_script;
    std::size_t at = 0;
    if (script.starts_with("#!")) {
      const auto eol = script.find('\n');
      at = eol == std::string::npos ? script.size() : eol + 1;
    }
    if (script.compare(at, detector_core::PROPOSAL_HEADER_BASH.size(), detector_core::PROPOSAL_HEADER_BASH) == 0)
      at += detector_core::PROPOSAL_HEADER_BASH.size();
    if (at == script.size() && !script.ends_with('\n')) {
      script += '\n';
      at = script.size();
    }
    script.insert(at, closed_script_lines(note));
  }
  return remediation;
}

Remediation stamped_remediation(const BaseRule& rule, const Finding& finding) {
  return settled_remediation(BaseRule::stamp_proposal_headers(rule.generate_remediation(finding)),
                             finding.evidence);
}

}  // namespace drossmark::core::remediation_stamp
