#pragma once
// The rules' side of the reference map (drossmark/references): what uses a candidate, recorded with the
// rule run, written into the evidence, and turned into the finding's reach and proposal. Rules never
// read a dependent themselves: they ask here.
#include <string>
#include <string_view>
#include <vector>

#include "drossmark/core/rehearsal.hpp"
#include "drossmark/core/remediation_stamp.hpp"
#include "drossmark/core/schemas.hpp"
#include "drossmark/references/reference_map.hpp"
#include "drossmark/rules/kit/scan_context.hpp"

namespace drossmark::rules::kit {

using references::Candidate;
using references::ResourceType;
using references::Usage;

// The usage of a candidate of the scanned region, from the account scan's map (Scan's shared reads).
// Each unread source, and each set aside, is recorded with the rule run as a failed look-up of its
// operation, once per rule run and operation (the scan is partial).
Usage usage_of(const Scan& s, const Candidate& candidate);
std::vector<Usage> usage_of(const Scan& s, const std::vector<Candidate>& candidates);

// One read of a resource's own document (its policy, launch or volume permissions) for the account's
// scan, in the scan's region: core::shared_call, so the reference map and every rule that ask for it with
// the same input share one read and its one error (thrown).
Json shared_item_read(const Scan& s, const std::string& service, const std::string& operation, const Json& input);

// The possible uses a resource's own policy or sharing list makes of it (references::foreign_grants):
// another account, an organization or everyone may act on it, a use the scan cannot see. One reference
// per grant: `resource` says what grants it ("its launch permissions"), the value who and what
// ("444455556666: shared"). Grants to the scanned account's own principals and to AWS services are none.
std::vector<references::Reference> grant_uses(const Scan& s, const std::string& operation, const std::string& field,
                                              const std::string& resource, const Json& policy_or_sharing);

// Whether the map already tells the read (an operation, "<service>:<Operation>") as not read for the
// candidate: the map could not read it, so the rule that reads the same document tells it no second time.
bool map_could_not_read(const Usage& usage, std::string_view operation);

// The rule's own level when the candidate is not used or only possibly used; at least MEDIUM when used
// or unknown (never LOW).
BlastRadiusLevel reach(const Usage& usage, BlastRadiusLevel when_not_used);

// Evidence keys, written by this one step for every rule:
//   "depended_on_by"            texts of the references that block (always written; [] when none)
//   "owned_by"                  texts of the references that own it (only when there are some)
//   "rides_along"               texts of the references the proposal handles (only when some)
//   "possibly_used_by"          texts of the possible uses, each with the key and value that make it one
//                               ("... (lambda:ListFunctions Functions[].Environment.Variables{}:
//                               TARGET=data)"; only when some): the money and level stay, no command
//   "dependency_checks_unread"  texts of the sources not read (always written; [] when every one was)
//   "dependency_checks_closed"  Usage::closed_text(): the services and regions a service control policy
//                               closed to the scanner, told once (only when some); they withhold nothing
//   "dependency_checks_set_aside"  texts of the sources not read that cannot name it (Usage::set_aside:
//                               why a failed read leaves it known; only when there are some)
// A removal whose evidence names what blocks or owns its resource counts no money (Scan::finding keeps
// the rule's amount as "in_use_monthly_cost_usd" and sets the finding's own to 0.0).
void mark_usage(Json& evidence, const Usage& usage);
// The stamping step reads the same key, to head the script with what was closed.
inline constexpr const char* CLOSED_CHECKS_KEY = core::remediation_stamp::CLOSED_CHECKS_KEY;
inline constexpr const char* POSSIBLY_USED_BY_KEY = "possibly_used_by";

// What a finding's evidence says of its usage (the keys above; absent keys are empty), so a proposal
// made again from a stored finding withholds its commands alike.
struct UsageEvidence {
  std::vector<std::string> blocking;
  std::vector<std::string> owners;
  std::vector<std::string> riders;
  std::vector<std::string> unread;
  std::vector<std::string> possible;
  bool allows_commands() const { return blocking.empty() && owners.empty() && unread.empty() && possible.empty(); }
};
UsageEvidence usage_from_evidence(const Json& evidence);

// The proposal for a finding whose evidence does not allow commands: every command withheld
// (withhold_commands) and the advice naming, each quoted on its own line, what blocks (move it off
// first), what owns the resource (change the owner instead), what may use it (check each first) and
// which sources could not be read (grant them and scan again). Unchanged when the evidence allows commands.
core::schemas::Remediation apply_usage(core::schemas::Remediation remediation, std::string_view rule_id,
                                       std::string_view resource, const Json& evidence);

// The map's calls for the dry-run plan of a rule that asks about these types.
std::vector<core::rehearsal::ApiCallDescriptor> usage_calls(const std::vector<ResourceType>& types);

}  // namespace drossmark::rules::kit
