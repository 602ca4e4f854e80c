#pragma once
// What a finding is made of before a rule's Scan fills it in: the fields a rule decides about one
// resource (FindingFields), and the stamped remediation a finding carries. The record types themselves
// live in core/schemas; the Scan that turns FindingFields into a Finding is in scan_context.hpp.
#include <optional>
#include <string>

#include "drossmark/core/detector_core.hpp"
#include "drossmark/core/schemas.hpp"
#include "drossmark/util/json.hpp"

namespace drossmark::rules::kit {

using core::detector_core::BaseRule;
using core::schemas::BlastRadiusLevel;
using core::schemas::Category;
using core::schemas::Cloud;
using core::schemas::Confidence;
using core::schemas::Finding;
using core::schemas::OwnershipSignal;
using core::schemas::Remediation;
using core::schemas::TagMap;

// What a rule decides about one resource. The scan fills in the rest (tenant, cloud, account, region,
// the rule's resource type, id and category, scanned_at).
struct FindingFields {
  std::string resource_id;
  Confidence confidence = Confidence::LOW;
  Json evidence = Json::object();
  TagMap tags;
  BlastRadiusLevel impact_reach = BlastRadiusLevel::LOW;
  OwnershipSignal ownership_signal = OwnershipSignal::UNKNOWN;
  std::optional<double> estimated_monthly_waste_usd;
  std::optional<double> cumulative_waste_usd;
  std::optional<double> adjusted_monthly_waste_usd;
  std::optional<std::string> pricing_basis;  // absent: the record's "on-demand"
  std::optional<Remediation> remediation;
  // false: the finding keeps the record's own scanned_at instead of the scan time (five rules do that).
  bool scanned_at_from_scan_time = true;
};

// The evidence key of an exemption tag value that could not be read as a date (the raw value).
inline constexpr const char* UNREADABLE_EXEMPTION_KEY = "exemption_tag_unreadable";

// A remediation as the finding's evidence allows it: never safe_to_automate for a finding whose owner
// tried to exempt it (UNREADABLE_EXEMPTION_KEY).
Remediation settled_remediation(Remediation remediation, const Json& evidence);

// The rule's generate_remediation for the finding, passed through stamp_proposal_headers and
// settled_remediation. What rules
// that attach their own remediation store, and what a consumer (the remediate command) shows for the rest.
Remediation stamped_remediation(const BaseRule& rule, const Finding& finding);
void attach_remediation(const BaseRule& rule, Finding& finding);

}  // namespace drossmark::rules::kit
