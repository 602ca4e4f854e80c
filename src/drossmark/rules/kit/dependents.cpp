#include "drossmark/rules/kit/dependents.hpp"

#include "drossmark/rules/kit/proposal_text.hpp"

namespace drossmark::rules::kit {

std::vector<std::string> evidence_texts(const Json& evidence, const std::string& key) {
  std::vector<std::string> out;
  if (!evidence.is_object()) return out;
  auto it = evidence.find(key);
  if (it == evidence.end() || !it->is_array()) return out;
  for (const Json& item : *it)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

core::schemas::Remediation advice_for_dependents(core::schemas::Remediation remediation,
                                                 std::string_view rule_id, std::string_view resource,
                                                 const std::vector<std::string>& dependents) {
  if (dependents.empty()) return remediation;
  std::vector<std::string> advice = {
      header_line(rule_id, sanitize_shell_arg(std::string(resource))),
      "# No command is proposed: these still depend on the resource, and deleting or changing it would",
      "# break them. Move each of them off it (or retire it) first, then scan again.",
  };
  for (const auto& dependent : dependents) advice.push_back("#   - " + sanitize_shell_arg(dependent));
  const std::string text = lines(advice);
  remediation.cli_script = text;
  remediation.terraform = text;
  remediation.openops = text;
  remediation.safe_to_automate = false;
  return remediation;
}

}  // namespace drossmark::rules::kit
