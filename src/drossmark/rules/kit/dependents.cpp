/*
 * Records which places could not be checked for dependents, and writes the advisory that stands in
 * for commands while something still uses a resource. advice_for_dependents gets its text from
 * dependents_advisory and passes it to withhold_commands.
 */
#include "drossmark/rules/kit/dependents.hpp"

#include "drossmark/rules/kit/proposal_text.hpp"

namespace drossmark::rules::kit {

void mark_unread_checks(Json& evidence, const std::vector<std::string>& places) {
  // Starts as an explicit array so that no places are written as [], not null; evidence_texts
  // accepts only arrays.
  Json unread_places = Json::array();
  for (const auto& place : places) unread_places.push_back(place);
  evidence["dependency_checks_unread"] = std::move(unread_places);
}

// Order is kept and duplicates are not removed: a call declared in both lists appears twice.
std::vector<core::rehearsal::ApiCallDescriptor> with_calls(std::vector<core::rehearsal::ApiCallDescriptor> own,
                                                            const std::vector<core::rehearsal::ApiCallDescriptor>& more) {
  own.insert(own.end(), more.begin(), more.end());
  return own;
}

std::vector<std::string> evidence_texts(const Json& evidence, const std::string& key) {
  std::vector<std::string> out;
  if (!evidence.is_object()) return out;
  auto it = evidence.find(key);
  if (it == evidence.end() || !it->is_array()) return out;
  // Items that are not text are skipped, so the result can be shorter than the list: ["a", 3, "b"]
  // gives two texts.
  for (const Json& item : *it)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

core::schemas::Remediation advice_for_dependents(core::schemas::Remediation remediation,
                                                 std::string_view rule_id, std::string_view resource,
                                                 const std::vector<std::string>& dependents,
                                                 const std::vector<std::string>& intro,
                                                 const std::vector<std::string>& closing) {
  if (dependents.empty()) return remediation;
  return withhold_commands(std::move(remediation), dependents_advisory(rule_id, resource, dependents, intro, closing));
}

std::string dependents_advisory(std::string_view rule_id, std::string_view resource,
                                const std::vector<std::string>& dependents, const std::vector<std::string>& intro,
                                const std::vector<std::string>& closing) {
  std::vector<std::string> advice = {header_line(rule_id, resource)};
  advice.insert(advice.end(), intro.begin(), intro.end());
  // Only the dependents pass through comment_text here. The rule id, intro and closing go in as
  // given, so each intro or closing entry must already be a comment line.
  for (const auto& dependent : dependents) advice.push_back("#   - " + comment_text(dependent));
  advice.insert(advice.end(), closing.begin(), closing.end());
  return lines(advice);
}

}  // namespace drossmark::rules::kit
