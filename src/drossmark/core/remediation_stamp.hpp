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

// A remediation as the finding's evidence allows it: never safe_to_automate for a finding whose owner
// tried to exempt it (UNREADABLE_EXEMPTION_KEY).
Remediation settled_remediation(Remediation remediation, const Json& evidence);

// The rule's generate_remediation for the finding, passed through BaseRule::stamp_proposal_headers and
// settled_remediation.
Remediation stamped_remediation(const BaseRule& rule, const Finding& finding);

}  // namespace drossmark::core::remediation_stamp
