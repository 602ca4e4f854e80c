#include "drossmark/rules/kit/references.hpp"

#include <set>

#include "drossmark/core/overlap.hpp"
#include "drossmark/references/source_table.hpp"
#include "drossmark/remediation/sanitize.hpp"
#include "drossmark/rules/kit/dependents.hpp"
#include "drossmark/rules/kit/proposal_text.hpp"

namespace drossmark::rules::kit {

namespace {

references::ReferenceMap map_of(const Scan& s) {
  return references::ReferenceMap(s.session(), s.account_id(), s.shared_reads());
}

// Each unread source once per rule run: the same source unread for ten candidates is one failed look-up.
// A read that one resource's own policy refused is that resource's failure, named with it ("<operation>
// <resource>", references::REFUSED_BY_RESOURCE): the scanner's role is not what lacks a right.
void record_unread(const Scan& s, const Usage& usage) {
  for (const auto& source : usage.unread) {
    if (!source.refused_by.empty()) {
      const std::string operation = source.operation + " " + source.refused_by;
      if (s.note_once("references:" + operation)) s.absorb_failure(operation, references::REFUSED_BY_RESOURCE, 1);
    } else if (const std::string far = references::unread_region(source); !far.empty()) {
      // Told as the region where it failed, not as the candidate's.
      if (s.note_once("references:" + far + ":" + source.operation) && s.options().lookup_failures)
        s.options().lookup_failures->add({.rule_id = s.rule().rule_id(),
                                          .account_id = s.account_id(),
                                          .region = far,
                                          .operation = source.operation,
                                          .error_code = source.reason});
    } else if (s.note_once("references:" + source.operation)) {
      s.absorb_failure(source.operation, source.reason);
    }
  }
}

Json texts_json(const std::vector<std::string>& texts) {
  Json out = Json::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

// One advice line per entry, the entry quoted so that it reads as a name, never as an instruction.
void quoted_lines(std::vector<std::string>& advice, const std::vector<std::string>& entries) {
  for (const auto& entry : entries) advice.push_back("#   - \"" + remediation::sanitize::sanitize_shell_arg(entry) + "\"");
}

}  // namespace

Usage usage_of(const Scan& s, const Candidate& candidate) {
  Usage usage = map_of(s).usage(s.region(), candidate);
  record_unread(s, usage);
  return usage;
}

std::vector<Usage> usage_of(const Scan& s, const std::vector<Candidate>& candidates) {
  std::vector<Usage> out = map_of(s).usage(s.region(), candidates);
  for (const auto& usage : out) record_unread(s, usage);
  return out;
}

BlastRadiusLevel reach(const Usage& usage, BlastRadiusLevel when_not_used) {
  if (usage.verdict() == references::Verdict::NOT_USED || when_not_used != BlastRadiusLevel::LOW)
    return when_not_used;
  return BlastRadiusLevel::MEDIUM;
}

void mark_usage(Json& evidence, const Usage& usage) {
  evidence[core::overlap::DEPENDED_ON_BY_KEY] = texts_json(usage.blocking_texts());
  if (auto owners = usage.owner_texts(); !owners.empty()) evidence[core::overlap::OWNED_BY_KEY] = texts_json(owners);
  if (auto riders = usage.rider_texts(); !riders.empty()) evidence["rides_along"] = texts_json(riders);
  evidence["dependency_checks_unread"] = texts_json(usage.unread_texts());
}

UsageEvidence usage_from_evidence(const Json& evidence) {
  return {.blocking = evidence_texts(evidence, core::overlap::DEPENDED_ON_BY_KEY),
          .owners = evidence_texts(evidence, core::overlap::OWNED_BY_KEY),
          .riders = evidence_texts(evidence, "rides_along"),
          .unread = evidence_texts(evidence, "dependency_checks_unread")};
}

core::schemas::Remediation apply_usage(core::schemas::Remediation remediation, std::string_view rule_id,
                                       std::string_view resource, const Json& evidence) {
  const UsageEvidence usage = usage_from_evidence(evidence);
  if (usage.allows_commands()) return remediation;
  std::vector<std::string> advice = {header_line(rule_id, resource)};
  if (!usage.blocking.empty()) {
    advice.push_back("# No command is proposed: these still depend on the resource, and deleting or changing it");
    advice.push_back("# would break them. Move each of them off it (or retire it) first, then scan again:");
    quoted_lines(advice, usage.blocking);
  }
  if (!usage.owners.empty()) {
    advice.push_back("# No command is proposed: the resource is managed by the following; change it there (the");
    advice.push_back("# owner would undo or fight a change made to the resource itself):");
    quoted_lines(advice, usage.owners);
  }
  if (!usage.unread.empty()) {
    advice.push_back("# No command is proposed: these places could name the resource and could not be read, so");
    advice.push_back("# whether something still uses it is unknown. Grant the scan read access to them (or check");
    advice.push_back("# them yourself), then scan again:");
    quoted_lines(advice, usage.unread);
  }
  return withhold_commands(std::move(remediation), lines(advice));
}

std::vector<core::rehearsal::ApiCallDescriptor> usage_calls(const std::vector<ResourceType>& types) {
  return references::source_calls(types);
}

}  // namespace drossmark::rules::kit
