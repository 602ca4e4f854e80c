#include "drossmark/rules/kit/references.hpp"

#include <algorithm>
#include <set>

#include "drossmark/core/failure_verdict.hpp"
#include "drossmark/core/shared_call.hpp"
#include "drossmark/references/matching.hpp"
#include "drossmark/core/overlap.hpp"
#include "drossmark/core/remediation_stamp.hpp"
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
// <resource>", references::REFUSED_BY_RESOURCE): the scanner's role is not what lacks a right. A read
// made in another region is told in the region it was made in.
void record_unread(const Scan& s, const Usage& usage) {
  // A read set aside for this candidate is still a read that failed: the scan is partial all the same.
  std::vector<references::UnreadSource> failed = usage.unread;
  failed.insert(failed.end(), usage.set_aside.begin(), usage.set_aside.end());
  for (const auto& source : failed) {
    const std::string& where = source.region.empty() ? s.region() : source.region;
    if (!source.refused_by.empty()) {
      const std::string operation = source.operation + " " + source.refused_by;
      if (s.note_once("references:" + where + ":" + operation))
        s.absorb_failure_in(where, operation, references::REFUSED_BY_RESOURCE, 1);
    } else if (s.note_once("references:" + where + ":" + source.operation)) {
      s.absorb_failure_in(where, source.operation, source.reason);
    }
  }
  // What the organization closed is recorded too, as closed (with AWS's reason), so that it is told once
  // as the organization's and never as a right to grant.
  for (const auto& source : usage.closed)
    if (s.note_once("references:" + source.region + ":" + source.operation)) {
      // Built by appending: g++ 12 warns falsely about a temporary's bounds in the chained form.
      std::string reason(core::failure_verdict::CLOSED_BY_ORGANIZATION);
      reason.append(": ").append(core::failure_verdict::split_name(source.reason).second);
      s.absorb_failure_in(source.region, source.operation, reason);
    }
}

Json texts_json(const std::vector<std::string>& texts) {
  Json out = Json::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

// One advice line per entry, the entry quoted so that it reads as a name, never as an instruction.
void quoted_lines(std::vector<std::string>& advice, const std::vector<std::string>& entries) {
  for (const auto& entry : entries) advice.push_back("#   - \"" + remediation::sanitize::comment_text(entry) + "\"");
}

// The unread sources once each, one advice line per service, each quoted ("#   - \"sagemaker:ListEndpoints
// (AccessDenied)\", \"sagemaker:ListModels (AccessDenied)\""), services in the order they first come: a
// refused service reads as one line however many of its reads could name the resource.
void grouped_unread_lines(std::vector<std::string>& advice, const std::vector<std::string>& entries) {
  std::vector<std::pair<std::string, std::vector<std::string>>> services;
  for (const auto& entry : entries) {
    const std::string service = entry.substr(0, std::min(entry.find(':'), entry.find(' ')));
    auto it = std::find_if(services.begin(), services.end(), [&](const auto& s) { return s.first == service; });
    if (it == services.end()) it = services.insert(services.end(), {service, {}});
    if (std::find(it->second.begin(), it->second.end(), entry) == it->second.end()) it->second.push_back(entry);
  }
  for (const auto& [service, reads] : services) {
    std::string line = "#   - ";
    for (std::size_t i = 0; i < reads.size(); ++i)
      line += (i ? ", " : "") + std::string("\"") + remediation::sanitize::comment_text(reads[i]) + "\"";
    advice.push_back(std::move(line));
  }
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

Json shared_item_read(const Scan& s, const std::string& service, const std::string& operation, const Json& input) {
  return core::shared_call(s.session(), s.shared_reads(), s.region(), service, operation, input)->answer_or_throw();
}

std::vector<references::Reference> grant_uses(const Scan& s, const std::string& operation, const std::string& field,
                                              const std::string& resource, const Json& policy_or_sharing) {
  std::vector<references::Reference> out;
  for (auto& grant : references::foreign_grants(policy_or_sharing, s.account_id()))
    out.push_back({.service = operation.substr(0, operation.find(':')),
                   .operation = operation,
                   .resource = resource,
                   .field = field,
                   .value = std::move(grant)});
  return out;
}

bool map_could_not_read(const Usage& usage, std::string_view operation) {
  const auto named = [&](const references::UnreadSource& u) { return u.operation == operation; };
  return std::any_of(usage.unread.begin(), usage.unread.end(), named) ||
         std::any_of(usage.set_aside.begin(), usage.set_aside.end(), named) ||
         std::any_of(usage.closed.begin(), usage.closed.end(), named);
}

BlastRadiusLevel reach(const Usage& usage, BlastRadiusLevel when_not_used) {
  const auto verdict = usage.verdict();
  if (verdict == references::Verdict::NOT_USED || verdict == references::Verdict::POSSIBLY_USED ||
      when_not_used != BlastRadiusLevel::LOW)
    return when_not_used;
  return BlastRadiusLevel::MEDIUM;
}

void mark_usage(Json& evidence, const Usage& usage) {
  evidence[core::overlap::DEPENDED_ON_BY_KEY] = texts_json(usage.blocking_texts());
  if (auto owners = usage.owner_texts(); !owners.empty()) evidence[core::overlap::OWNED_BY_KEY] = texts_json(owners);
  if (auto riders = usage.rider_texts(); !riders.empty()) evidence["rides_along"] = texts_json(riders);
  if (auto possible = usage.possible_texts(); !possible.empty()) evidence[POSSIBLY_USED_BY_KEY] = texts_json(possible);
  evidence["dependency_checks_unread"] = texts_json(usage.unread_texts());
  if (auto closed = usage.closed_text(); !closed.empty()) evidence[CLOSED_CHECKS_KEY] = std::move(closed);
  if (auto set_aside = usage.set_aside_texts(); !set_aside.empty())
    evidence["dependency_checks_set_aside"] = texts_json(set_aside);
}

UsageEvidence usage_from_evidence(const Json& evidence) {
  return {.blocking = evidence_texts(evidence, core::overlap::DEPENDED_ON_BY_KEY),
          .owners = evidence_texts(evidence, core::overlap::OWNED_BY_KEY),
          .riders = evidence_texts(evidence, "rides_along"),
          .unread = evidence_texts(evidence, "dependency_checks_unread"),
          .possible = evidence_texts(evidence, POSSIBLY_USED_BY_KEY)};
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
  if (!usage.possible.empty()) {
    advice.push_back("# No command is proposed: these hold the resource's name under a key that names a place it");
    advice.push_back("# could be (not its type), so they may use it. Check each of them; if none does, remove the");
    advice.push_back("# resource yourself:");
    quoted_lines(advice, usage.possible);
  }
  if (!usage.unread.empty()) {
    advice.push_back("# No command is proposed: these places could name the resource and could not be read, so");
    advice.push_back("# whether something still uses it is unknown. Grant the scan read access to them (or check");
    advice.push_back("# them yourself), then scan again:");
    grouped_unread_lines(advice, usage.unread);
  }
  return withhold_commands(std::move(remediation), lines(advice));
}

std::vector<core::rehearsal::ApiCallDescriptor> usage_calls(const std::vector<ResourceType>& types) {
  return references::source_calls(types);
}

}  // namespace drossmark::rules::kit
