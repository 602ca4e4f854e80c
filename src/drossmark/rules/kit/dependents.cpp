#include "drossmark/rules/kit/dependents.hpp"

#include "drossmark/rules/kit/proposal_text.hpp"

namespace drossmark::rules::kit {

void Dependents::merge(const Dependents& other) {
  found.insert(found.end(), other.found.begin(), other.found.end());
  unread.insert(unread.end(), other.unread.begin(), other.unread.end());
}

BlastRadiusLevel Dependents::reach(BlastRadiusLevel when_clear) const {
  if (clear() || when_clear != BlastRadiusLevel::LOW) return when_clear;
  return BlastRadiusLevel::MEDIUM;
}

void Dependents::mark(Json& evidence) const {
  Json used = Json::array();
  for (const auto& f : found) used.push_back(f);
  evidence["depended_on_by"] = std::move(used);
  mark_unread_checks(evidence, unread);
}

void mark_unread_checks(Json& evidence, const std::vector<std::string>& places) {
  Json unread_places = Json::array();
  for (const auto& place : places) unread_places.push_back(place);
  evidence["dependency_checks_unread"] = std::move(unread_places);
}

std::vector<core::rehearsal::ApiCallDescriptor> with_calls(std::vector<core::rehearsal::ApiCallDescriptor> own,
                                                            const std::vector<core::rehearsal::ApiCallDescriptor>& more) {
  own.insert(own.end(), more.begin(), more.end());
  return own;
}

std::vector<std::string> evidence_dependents(const Json& evidence) {
  std::vector<std::string> out;
  if (!evidence.is_object()) return out;
  auto it = evidence.find("depended_on_by");
  if (it == evidence.end() || !it->is_array()) return out;
  for (const Json& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

std::shared_ptr<const std::vector<Json>> region_flow_logs(const Scan& s) {
  auto ec2 = s.client("ec2");
  return shared_recorded<std::vector<Json>>(s, "ec2:flow-logs", "ec2:DescribeFlowLogs", [&] {
    std::vector<Json> out;
    for (const Json& page : ec2->paginate_all("DescribeFlowLogs"))
      for (const Json& flow : members(page, "FlowLogs")) out.push_back(flow);
    return out;
  });
}

bool evidence_names_dependents(const Json& evidence) { return !evidence_dependents(evidence).empty(); }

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
  for (const auto& dependent : dependents) advice.push_back("#   - " + sanitize_shell_arg(dependent));
  advice.insert(advice.end(), closing.begin(), closing.end());
  return lines(advice);
}

}  // namespace drossmark::rules::kit
