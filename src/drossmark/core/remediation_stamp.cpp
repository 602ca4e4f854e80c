#include "drossmark/core/remediation_stamp.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

namespace drossmark::core::remediation_stamp {

namespace {
// How the evidence writes it: "closed by a service control policy: not read: eu-west-1 (every service);
// sagemaker in us-east-1, us-west-2".
constexpr std::string_view CLOSED_PREFIX = "closed by a service control policy: not read: ";
constexpr std::string_view WHOLE_REGION = " (every service)";
constexpr std::string_view CLOSED_SCRIPT_MARK = "# NOT READ: ";
constexpr std::string_view NOTE_HEAD = "A service control policy closed ";
constexpr std::string_view NOTE_TAIL =
    " to the scan, so what there could use this resource was not read; a role the policy exempts may keep "
    "resources there.";
// The note is one line of at most this many characters wherever it is told.
constexpr std::size_t NOTE_MOST = 300;

// The script's comment lines: the note on one line (no line break the evidence could carry gets out of
// the comment), then what to do before running.
std::string closed_script_lines(const std::string& note) {
  std::string line(CLOSED_SCRIPT_MARK);
  for (const char c : note) line += (c == '\n' || c == '\r') ? ' ' : c;
  return line + "\n# Check those regions for resources that use this one before running it.\n";
}

std::vector<std::string> split(std::string_view text, std::string_view by) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at <= text.size();) {
    const auto end = std::min(text.find(by, at), text.size());
    if (end > at) out.emplace_back(text.substr(at, end - at));
    at = end + by.size();
  }
  return out;
}

// "eu-west-1", "eu-west-1 and us-east-2", "eu-west-1 and 13 more regions".
std::string regions_told(const std::vector<std::string>& regions) {
  if (regions.empty()) return "";
  if (regions.size() == 1) return regions[0];
  if (regions.size() == 2) return regions[0] + " and " + regions[1];
  return regions[0] + " and " + std::to_string(regions.size() - 1) + " more regions";
}

// "glue", "glue and iot", "glue, iot and sagemaker", "glue, iot, kafka and 4 more services".
std::string services_told(const std::vector<std::string>& services) {
  constexpr std::size_t NAMED = 3;
  if (services.size() <= NAMED) {
    std::string out;
    for (std::size_t i = 0; i < services.size(); ++i)
      out += (i == 0 ? "" : i + 1 == services.size() ? " and " : ", ") + services[i];
    return out;
  }
  std::string out;
  for (std::size_t i = 0; i < NAMED; ++i) out += (i ? ", " : "") + services[i];
  const std::size_t more = services.size() - NAMED;
  return out + " and " + std::to_string(more) + (more == 1 ? " more service" : " more services");
}

// Cut to at most `most` characters on a character's boundary, "..." in the place of what is cut.
std::string within(const std::string& text, std::size_t most) {
  const auto lead = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; };
  if (static_cast<std::size_t>(std::count_if(text.begin(), text.end(), lead)) <= most) return text;
  std::size_t chars = 0, at = 0;
  for (; at < text.size(); ++at)
    if (lead(text[at]) && ++chars > most - 3) break;
  return text.substr(0, at) + "...";
}
}  // namespace

std::string closed_sources_note(const Json& evidence) {
  if (!evidence.is_object()) return "";
  const auto it = evidence.find(CLOSED_CHECKS_KEY);
  if (it == evidence.end() || !it->is_string()) return "";
  std::string what = it->get<std::string>();
  if (what.starts_with(CLOSED_PREFIX)) what.erase(0, CLOSED_PREFIX.size());
  if (what.empty()) return "";
  // The regions closed whole, then the services closed elsewhere grouped by the regions they are closed in.
  std::vector<std::string> regions;
  std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> groups;  // regions, services
  for (auto& part : split(what, "; ")) {
    if (part.ends_with(WHOLE_REGION)) {
      regions.push_back(part.substr(0, part.size() - WHOLE_REGION.size()));
      continue;
    }
    const auto in = part.find(" in ");
    if (in == std::string::npos) {
      groups.push_back({{}, {part}});
      continue;
    }
    const std::string service = part.substr(0, in);
    const std::vector<std::string> where = split(std::string_view(part).substr(in + 4), ", ");
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& x) { return x.first == where; });
    if (g == groups.end()) g = groups.insert(groups.end(), {where, {}});
    g->second.push_back(service);
  }
  std::vector<std::string> parts;
  if (!regions.empty()) parts.push_back(regions_told(regions) + ", every service");
  for (const auto& [where, services] : groups)
    parts.push_back(services_told(services) + (where.empty() ? "" : " in " + regions_told(where)));
  const std::size_t room = NOTE_MOST - NOTE_HEAD.size() - NOTE_TAIL.size();
  std::string told;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string more = i + 1 < parts.size() ? "; and more" : "";
    const std::string next = (told.empty() ? "" : told + "; ") + parts[i];
    if (next.size() + more.size() > room && !told.empty()) {
      told += "; and more";
      break;
    }
    told = next;
  }
  return std::string(NOTE_HEAD) + within(told, room) + std::string(NOTE_TAIL);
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
