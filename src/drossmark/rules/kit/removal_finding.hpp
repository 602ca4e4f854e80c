#pragma once
// The finding of an idle resource a rule proposes to remove, once the rule has asked the reference map
// what uses it: the evidence takes what uses it and where its prices came from, and last (as the
// exemption mark always is) an expired exemption; the reach is the rule's own level only while nothing
// uses it, and the owner tags tell its ownership.
#include <optional>
#include <string>

#include "drossmark/pricing/price_source.hpp"
#include "drossmark/rules/kit/findings.hpp"
#include "drossmark/rules/kit/references.hpp"
#include "drossmark/rules/kit/scan_context.hpp"

namespace drossmark::rules::kit {

// What the rule decided about the resource.
struct RemovalFinding {
  std::string resource_id;
  Confidence confidence = Confidence::LOW;
  Json evidence = Json::object();  // the rule's own keys
  TagMap tags;
  BlastRadiusLevel reach_when_unused = BlastRadiusLevel::LOW;
  std::optional<double> estimated_monthly_waste_usd;
  std::optional<double> adjusted_monthly_waste_usd;
};

// Scan::finding of the fields, the evidence marked by mark_usage, the trail and mark_expired_exemption
// in that order, impact_reach = reach(usage, reach_when_unused), ownership_signal = ownership(tags).
Finding removal_finding(const Scan& s, const Usage& usage, const pricing::price_source::PriceTrail& trail,
                        RemovalFinding fields);

}  // namespace drossmark::rules::kit
