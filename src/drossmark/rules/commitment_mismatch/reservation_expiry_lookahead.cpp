#include "drossmark/rules/commitment_mismatch/reservation_expiry_lookahead.hpp"

#include <algorithm>

#include "drossmark/core/confidence.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/threshold_limits.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::commitment_mismatch::reservation_expiry_lookahead {
namespace {
using core::confidence::ConfidenceEngine;
using core::rehearsal::ApiCallDescriptor;

const char* LOGGER = "drossmark.rules.commitment_mismatch.reservation_expiry_lookahead";

// End as the API gives it: ISO 8601 text, read as UTC when it carries no zone.
Timestamp end_of(const Json& end) {
  if (!end.is_string())
    throw kit::MissingField("DescribeReservedInstances answered an \"End\" that is not a time");
  Timestamp t = Timestamp::parse_iso(end.get<std::string>());
  return t.aware() ? t : t.with_offset(0);
}

// The hourly part of No and Partial Upfront reservations lives in RecurringCharges, not UsagePrice.
double hourly_recurring_charges(const Json& ri) {
  double hourly = 0.0;
  for (const Json& charge : kit::members(ri, "RecurringCharges"))
    if (json_string(charge, "Frequency").value_or("") == "Hourly")
      hourly += json_number(charge, "Amount").value_or(0.0);
  return hourly;
}

// The reservations of the region; none (with the rule's warning, recorded with the rule run) when
// the listing fails: the region's reservations are then unknown, not absent.
std::optional<Json> active_reservations(const kit::Scan& s) {
  try {
    auto ec2 = s.client("ec2");
    const Json active = {{"Filters", {{{"Name", "state"}, {"Values", {"active"}}}}}};
    return ec2->call("DescribeReservedInstances", active);
  } catch (const std::exception& e) {
    log::get(LOGGER)->warn("AWS-RI-002: Could not describe reserved instances — skipping");
    s.absorb_failure("ec2:DescribeReservedInstances", e);
    return std::nullopt;
  }
}
}  // namespace

RIExpirationLookahead::RIExpirationLookahead()
    : BaseRule({
          .rule_id = "AWS-RI-002",
          .resource_type = "ec2:reserved-instance",
          .category = kit::Category::COMMITMENT_MISMATCH,
          .cloud = kit::Cloud::AWS,
          .required_permissions = providers::aws::access_grants::rule_permissions("AWS-RI-002"),
          .api_calls = {ApiCallDescriptor("ec2", "describe_reserved_instances", "fixed", 1,
                                          "List active reserved instances")},
          // Reservations are regional: the rule runs in every scanned region, so each reservation of the
          // account is reported once, and the dry run plans the listing in each region.
          .is_global = false,
      }) {}

std::vector<Finding> RIExpirationLookahead::scan(aws::Session& session, const std::string& region,
                                                 const std::string& tenant_id, ScanOptions options) const {
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  const double warning_days = s.threshold("warning_days", DEFAULT_WARNING_DAYS);
  // A negative window keeps nothing and would read as "no reservation expires soon".
  if (const auto* limit = threshold_limits::find(rule_id(), "warning_days");
      limit && !threshold_limits::accepts(*limit, warning_days))
    throw std::invalid_argument("AWS-RI-002 threshold warning_days must be " + limit->accepted + ", got " +
                                float_text(warning_days));
  const Json warning_days_json = s.threshold_json("warning_days", static_cast<int>(DEFAULT_WARNING_DAYS));

  std::vector<Finding> findings;
  const auto listing = active_reservations(s);
  if (!listing) return findings;
  for (const Json& ri : kit::members(*listing, "ReservedInstances")) try {
    if (!ri.is_object()) throw kit::MissingField("DescribeReservedInstances answered an entry that is not a reservation");
    if (!ri.contains("End") || ri["End"].is_null()) continue;
    const Timestamp end = end_of(ri["End"]);
    const double days_until_expiry = static_cast<double>(end.micros_since(s.scan_time())) / 1e6 / 86400.0;
    if (days_until_expiry < 0 || days_until_expiry > warning_days) continue;

    const std::string ri_id = kit::required_text(ri, "ReservedInstancesId", "DescribeReservedInstances");
    const Json instance_count = ri.contains("InstanceCount") ? ri["InstanceCount"] : Json(1);
    const double count = json_number(ri, "InstanceCount").value_or(1.0);
    const double fixed_price = json_number(ri, "FixedPrice").value_or(0.0);
    const double usage_price = json_number(ri, "UsagePrice").value_or(0.0);
    const double duration = json_number(ri, "Duration").value_or(DEFAULT_DURATION_SECONDS);
    const double term_months = std::max(duration / SECONDS_PER_TERM_MONTH, 1.0);
    const double hourly = usage_price + hourly_recurring_charges(ri);
    const double monthly_commitment = fixed_price / term_months + hourly * HOURS_PER_MONTH * count;

    // A zero window keeps only a reservation ending right now: as close as an expiry gets.
    const double closeness = warning_days > 0 ? std::max(0.0, 1.0 - days_until_expiry / warning_days) : 1.0;
    const auto confidence = ConfidenceEngine().evaluate({
        {.name = "days_until_expiry", .value = days_until_expiry, .weight = 0.7, .score = closeness},
        {.name = "instance_count", .value = instance_count, .weight = 0.3, .score = std::min(count / 5.0, 1.0)},
    });

    Json evidence = {
        {"ri_id", ri_id},
        {"instance_type", json_string(ri, "InstanceType").value_or("unknown")},
        {"instance_count", instance_count},
        {"offering_type", json_string(ri, "OfferingType").value_or("unknown")},
        {"expiration_date", end.isoformat()},
        {"days_until_expiry", round_half_even(days_until_expiry, 1)},
        {"monthly_commitment_usd", round_half_even(monthly_commitment, 2)},
        {"warning_days", warning_days_json},
        {"lookback_days", 0},
        {"impact_reach_reason",
         "RI expiration affects account-wide pricing; on-demand rates apply after expiry"},
        {"cost_estimate_quality", "approximate"},
        // The reservation is in use until it ends: the finding is an alert, and its commitment is
        // what is at stake, not waste that counts in any total.
        {"waste_note",
         "Alert only: the reservation is in use until it expires, so no waste is counted; "
         "monthly_commitment_usd is the commitment at stake"},
    };
    findings.push_back(s.finding_with_remediation({
        .resource_id = ri_id,
        .confidence = confidence,
        .evidence = std::move(evidence),
        .impact_reach = BlastRadiusLevel::MEDIUM,
        .ownership_signal = kit::OwnershipSignal::UNKNOWN,
        .estimated_monthly_waste_usd = std::nullopt,
        .scanned_at_from_scan_time = false,
    }));
  } catch (...) {
    s.skip_item("ec2:DescribeReservedInstances", ri, "ReservedInstancesId");
  }
  return findings;
}

Remediation RIExpirationLookahead::generate_remediation(const Finding& finding) const {
  const Json& ev = finding.evidence;
  const std::string ri_id = kit::sanitize_shell_arg(json_string(ev, "ri_id").value_or("unknown"));
  const std::string instance_type =
      kit::sanitize_shell_arg(json_string(ev, "instance_type").value_or("unknown"));
  // A number only: text evidence in a comment line could start a live line with a newline.
  const std::string days = ev.is_object() && ev.contains("days_until_expiry")
                               ? kit::evidence_number_text(ev, "days_until_expiry", 0)
                               : std::string("?");
  return Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::nullopt,
      .terraform = std::nullopt,
      .openops = kit::lines({
          "# Reserved Instance Expiration Alert",
          "# Reservation: " + ri_id,
          "# Instance type: " + instance_type,
          "# Expires in: " + days + " days",
          "# Actions to evaluate:",
          "#   1. Renew the RI if workload is steady",
          "#   2. Convert to Savings Plan for flexibility",
          "#   3. Let expire if workload is being decommissioned",
      }),
      .preconditions = {"Review workload forecast for the next 1-3 years",
                        "Compare RI renewal vs Savings Plan pricing",
                        "Check if the instance type is still appropriate (right-size first)"},
      .estimated_effort_minutes = 60,
      .rollback_steps = {},
      .reversible = true,
      .risk_summary = "No execution risk — advisory only",
  };
}

BlastRadiusLevel RIExpirationLookahead::assess_impact_reach(aws::Session&, const Json& resource,
                                                            const std::string&) const {
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  return BlastRadiusLevel::MEDIUM;
}

}  // namespace drossmark::rules::commitment_mismatch::reservation_expiry_lookahead
