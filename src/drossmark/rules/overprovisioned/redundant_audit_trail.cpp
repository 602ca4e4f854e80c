#include "drossmark/rules/overprovisioned/redundant_audit_trail.hpp"

#include <algorithm>
#include <stdexcept>

#include "drossmark/core/confidence.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/util/log.hpp"

namespace drossmark::rules::overprovisioned::redundant_audit_trail {
namespace {
using core::confidence::ConfidenceEngine;
using core::rehearsal::ApiCallDescriptor;

const char* LOGGER = "drossmark.rules.overprovisioned.redundant_audit_trail";
constexpr const char* IMPACT_REACH_REASON =
    "Deleting a trail stops audit logging for its scope. Verify the retained trail provides equivalent "
    "coverage.";

bool is_multi_region(const Json& trail) {
  return json_bool(trail, "IsMultiRegionTrail").value_or(false);
}

std::optional<Finding> trail_finding(const kit::Scan& s, const Json& trail, std::size_t total_trails,
                                     const std::string& reason) {
  // Trails carry no tags here: the exemption test sees an empty map.
  if (s.is_exempt({})) return std::nullopt;
  const std::string name = json_string(trail, "Name").value_or("unknown");
  const std::string home_region = json_string(trail, "HomeRegion").value_or(s.region());
  const auto confidence = ConfidenceEngine().evaluate({
      {.name = "trail_count", .value = total_trails, .weight = 0.7, .score = total_trails >= 3 ? 1.0 : 0.6},
      {.name = "redundancy_type", .value = reason, .weight = 0.3, .score = 0.8},
  });
  Json evidence = {
      {"trail_name", name},
      {"trail_arn", json_string(trail, "TrailARN").value_or("")},
      {"is_multi_region", trail.contains("IsMultiRegionTrail") ? trail["IsMultiRegionTrail"] : Json(false)},
      {"home_region", home_region},
      {"s3_bucket", json_string(trail, "S3BucketName").value_or("unknown")},
      {"total_trails_in_account", total_trails},
      {"redundancy_reason", reason},
      {"lookback_days", 0},
      {"impact_reach_reason", IMPACT_REACH_REASON},
      {"cost_estimate_quality", "approximate"},
  };
  Finding f = s.finding({
      .resource_id = name,
      .confidence = confidence,
      .evidence = std::move(evidence),
      .impact_reach = BlastRadiusLevel::MEDIUM,
      .ownership_signal = kit::OwnershipSignal::UNKNOWN,
      .estimated_monthly_waste_usd = COST_PER_EXTRA_TRAIL_MONTHLY,
  });
  f.region = home_region;  // the trail's own region, whichever region the account scan ran in
  return f;
}
}  // namespace

RedundantCloudTrail::RedundantCloudTrail()
    : BaseRule({
          .rule_id = "AWS-CT-001",
          .resource_type = "cloudtrail:trail",
          .category = kit::Category::OVERPROVISIONED,
          .cloud = kit::Cloud::AWS,
          .required_permissions = providers::aws::access_grants::rule_permissions("AWS-CT-001"),
          .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                        ApiCallDescriptor("cloudtrail", "describe_trails", "fixed", 1,
                                          "List all trails in account")},
          .is_global = true,
      }) {}

std::vector<Finding> RedundantCloudTrail::scan(aws::Session& session, const std::string& region,
                                               const std::string& tenant_id, ScanOptions options) const {
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  auto cloudtrail = s.client("cloudtrail");
  s.account_id_from_sts();

  Json listing;
  try {
    listing = cloudtrail->call("DescribeTrails", {{"includeShadowTrails", false}});
  } catch (const std::exception& e) {
    log::get(LOGGER)->warn("CloudTrail describe_trails failed: {}", e.what());
    return {};
  }
  const Json& trails = kit::members(listing, "trailList");
  if (trails.size() <= 1) return {};

  std::vector<const Json*> multi, single;
  for (const Json& trail : trails) (is_multi_region(trail) ? multi : single).push_back(&trail);

  std::vector<Finding> findings;
  auto add = [&](const Json& trail, const char* reason) {
    if (auto f = trail_finding(s, trail, trails.size(), reason)) findings.push_back(std::move(*f));
  };
  if (multi.size() >= 2) {
    std::vector<const Json*> by_name = multi;
    // Byte order of UTF-8 is code-point order; equal names keep their listing order.
    std::stable_sort(by_name.begin(), by_name.end(), [](const Json* a, const Json* b) {
      return json_string(*a, "Name").value_or("") < json_string(*b, "Name").value_or("");
    });
    for (std::size_t i = 1; i < by_name.size(); ++i) add(*by_name[i], "duplicate_multi_region");
  }
  if (!multi.empty())
    for (const Json* trail : single) add(*trail, "covered_by_multi_region");
  return findings;
}

Remediation RedundantCloudTrail::generate_remediation(const Finding&) const {
  return Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::nullopt,
      .terraform = std::nullopt,
      .preconditions = {"Verify trail is not required by a separate compliance mandate",
                        "Check if trail feeds a distinct SIEM or log analysis pipeline",
                        "Confirm the retained trail covers all required regions and management events"},
      .estimated_effort_minutes = 15,
      .rollback_steps = {"Recreate trail with same configuration (historical events remain in S3)"},
      .reversible = true,
      .risk_summary =
          "Deleting a trail stops audit logging for its scope. Verify the retained trail provides "
          "equivalent coverage before removing duplicates.",
  };
}

BlastRadiusLevel RedundantCloudTrail::assess_impact_reach(aws::Session&, const Json& resource,
                                                          const std::string&) const {
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  return BlastRadiusLevel::MEDIUM;
}

}  // namespace drossmark::rules::overprovisioned::redundant_audit_trail
