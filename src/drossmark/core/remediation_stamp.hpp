#pragma once
// The remediation a finding carries: the rule's proposal with the proposal banners, as its evidence
// allows it. Below the rules and the per-account runner, which both attach it (the runner to the
// findings of rules that attach none themselves); the rule kit names these for the rules.
#include "drossmark/core/detector_core.hpp"
#include "drossmark/core/schemas.hpp"
#include "drossmark/util/json.hpp"

namespace drossmark::core::remediation_stamp {

using detector_core::BaseRule;
using schemas::Finding;
using schemas::Remediation;

// The evidence key of an exemption tag value that could not be read as a date (the raw value).
inline constexpr const char* UNREADABLE_EXEMPTION_KEY = "exemption_tag_unreadable";

// The evidence key naming the services and regions a service control policy closed to the scan
// ("ClosedByOrganization: lambda in eu-west-1; eu-central-1 (every service)"). What is there was not
// read, yet the finding keeps its command: the policy binds the scan's role, not what already runs there.
inline constexpr const char* CLOSED_CHECKS_KEY = "dependency_checks_closed";

// "" when the evidence names nothing closed; else one sentence naming what was closed and that a role
// the policy exempts may keep resources there: the explanation's and the script's words alike.
std::string closed_sources_note(const Json& evidence);

// A remediation as the finding's evidence allows it: never safe_to_automate for a finding whose owner
// tried to exempt it (UNREADABLE_EXEMPTION_KEY); a script whose finding's evidence names closed sources
// opens (after its interpreter line and banner) with comment lines saying so, once however often settled.
Remediation settled_remediation(Remediation remediation, const Json& evidence);

// The rule's generate_remediation for the finding, passed through BaseRule::stamp_proposal_headers and
// settled_remediation.
Remediation stamped_remediation(const BaseRule& rule, const Finding& finding);

}  // namespace drossmark::core::remediation_stamp
