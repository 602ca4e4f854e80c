#include "drossmark/rules/schedule_blindness/schedule_blind_instance.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include "drossmark/core/confidence.hpp"
#include "drossmark/pricing/snapshot.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/providers/aws/cloudwatch.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/overprovisioned/oversized_instance.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::schedule_blindness::schedule_blind_instance {
namespace {
using core::confidence::ConfidenceEngine;
using core::rehearsal::ApiCallDescriptor;
using providers::aws::cloudwatch::CloudWatchMetricsCollector;

Timestamp timestamp_of(const Json& ts) {
  if (!ts.is_string()) throw kit::MissingField("CloudWatch answered a \"Timestamp\" that is not a time");
  return Timestamp::parse_iso(ts.get<std::string>());
}
}  // namespace

bool is_business_hours(const Timestamp& t) {
  if (t.weekday() >= 5) return false;
  return t.hour() >= 8 && t.hour() < 20;
}

bool has_schedule_tags(const TagMap& tags) {
  static const std::set<std::string> keys = {"schedule", "auto:start", "auto:stop", "drossmark:schedule",
                                             "aws:autoscaling:groupname"};
  for (const auto& [key, value] : tags) {
    std::string lower = key;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (keys.count(lower)) return true;
  }
  return false;
}

ScheduleBlindEC2Instance::ScheduleBlindEC2Instance()
    : BaseRule({
          .rule_id = "AWS-EC2-003",
          .resource_type = "ec2:instance",
          .category = kit::Category::SCHEDULE_BLINDNESS,
          .cloud = kit::Cloud::AWS,
          .required_permissions = providers::aws::access_grants::rule_permissions("AWS-EC2-003"),
          .api_calls = {ApiCallDescriptor("ec2", "describe_instances", "fixed", 1,
                                          "Paginated list of running instances"),
                        ApiCallDescriptor(
                            "cloudwatch", "get_metric_statistics", "per_resource", 1,
                            "Hourly CPU datapoints per instance (14-day window, 1-hour period)")},
      }) {}

std::vector<Finding> ScheduleBlindEC2Instance::scan(aws::Session& session, const std::string& region,
                                                    const std::string& tenant_id, ScanOptions options) const {
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  auto ec2 = s.client("ec2");
  CloudWatchMetricsCollector cw(session, region);

  std::vector<Finding> findings;
  const Json running = {{"Filters", {{{"Name", "instance-state-name"}, {"Values", {"running"}}}}}};
  for (const Json& page : ec2->paginate_all("DescribeInstances", running)) {
    for (const Json& reservation : kit::members(page, "Reservations")) {
      for (const Json& instance : kit::members(reservation, "Instances")) {
        const std::string instance_id = kit::required_text(instance, "InstanceId", "DescribeInstances");
        const std::string instance_type = json_string(instance, "InstanceType").value_or("unknown");
        const TagMap tags = kit::tags_of(instance);
        if (has_schedule_tags(tags)) continue;
        if (s.is_exempt(tags)) continue;

        const Json dimensions = Json::array({{{"Name", "InstanceId"}, {"Value", instance_id}}});
        const auto datapoints =
            cw.get_metric_statistics_checked("AWS/EC2", "CPUUtilization", dimensions,
                                             {.statistics = std::vector<std::string>{"Average"},
                                              .period_seconds = 3600,
                                              .lookback_days = LOOKBACK_DAYS,
                                              .scan_time = s.scan_time()});
        if (!datapoints || datapoints->empty()) continue;

        std::vector<double> business, off_hours;
        for (const Json& dp : *datapoints) {
          if (!dp.is_object() || !dp.contains("Timestamp") || dp["Timestamp"].is_null()) continue;
          const Timestamp at = timestamp_of(dp["Timestamp"]);
          double average = 0.0;
          if (dp.contains("Average")) {
            if (!dp["Average"].is_number())
              throw kit::MissingField("CloudWatch answered an \"Average\" that is not a number");
            average = dp["Average"].get<double>();
          }
          (is_business_hours(at) ? business : off_hours).push_back(average);
        }
        if (business.empty() || off_hours.empty()) continue;
        double sum_business = 0.0, sum_off = 0.0;
        for (double v : business) sum_business += v;
        for (double v : off_hours) sum_off += v;
        const double avg_business = sum_business / static_cast<double>(business.size());
        const double avg_offhours = sum_off / static_cast<double>(off_hours.size());
        if (avg_offhours >= OFF_HOURS_CPU_THRESHOLD) continue;
        if (avg_business <= BUSINESS_CPU_THRESHOLD) continue;

        kit::PriceTrail price_trail;
        const std::optional<double> listed =
            overprovisioned::oversized_instance::get_hourly_price(instance_type, region, &price_trail);
        const double price = listed.value_or(FALLBACK_HOURLY_PRICE);
        if (!listed) {
          // The rule's own default stands in: a fallback, not a missing amount.
          price_trail = {};
          price_trail.fallback(pricing::price_source::missing_price("ec2_instance", instance_type, region) +
                               ", nor a built-in us-east-1 price: priced at the rule's default of $" +
                               fixed_text(FALLBACK_HOURLY_PRICE, 2) + "/hr");
        }
        const double saving = round_half_even(price * OFF_HOURS_PER_MONTH * 0.9, 2);
        const double ratio = avg_business / std::max(avg_offhours, 0.1);
        const auto confidence = ConfidenceEngine().evaluate({
            {.name = "off_hours_idle",
             .value = avg_offhours,
             .weight = 0.5,
             .score = std::max(0.0, 1.0 - avg_offhours / OFF_HOURS_CPU_THRESHOLD)},
            {.name = "business_vs_off_ratio", .value = ratio, .weight = 0.3, .score = std::min(ratio, 1.0)},
            {.name = "no_schedule_tags", .value = true, .weight = 0.2, .score = 1.0},
        });
        Json evidence = {
            {"instance_type", instance_type},
            {"avg_business_cpu_pct", round_half_even(avg_business, 1)},
            {"avg_offhours_cpu_pct", round_half_even(avg_offhours, 1)},
            {"business_hours_definition", "Mon-Fri 08:00-20:00 UTC"},
            {"off_hours_pct", round_half_even(OFF_HOURS_FRACTION * 100, 1)},
            {"lookback_days", LOOKBACK_DAYS},
            {"has_schedule_tags", false},
            {"current_hourly_price_usd", price},
            {"impact_reach_reason", "Scheduling change requires coordination with workload owners"},
            {"cost_estimate_quality", "approximate"},
        };
        price_trail.mark(evidence);
        findings.push_back(s.finding_with_remediation({
            .resource_id = instance_id,
            .confidence = confidence,
            .evidence = std::move(evidence),
            .tags = tags,
            .impact_reach = BlastRadiusLevel::MEDIUM,
            .ownership_signal = kit::OwnershipSignal::UNKNOWN,
            .estimated_monthly_waste_usd = saving,
            .scanned_at_from_scan_time = false,
        }));
      }
    }
  }
  return findings;
}

Remediation ScheduleBlindEC2Instance::generate_remediation(const Finding& finding) const {
  const auto id = kit::place_shell_arg(finding.resource_id);
  const std::string off = kit::evidence_text(finding.evidence, "avg_offhours_cpu_pct", "0");
  const std::string business = kit::evidence_text(finding.evidence, "avg_business_cpu_pct", "0");
  Remediation remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = "aws ec2 create-tags --resources " + id.text + " --tags Key=Schedule,Value=office-hours",
      .terraform = kit::lines({
          "# Add schedule tag to instance " + id.sanitized,
          "resource \"aws_ec2_tag\" \"schedule\" {",
          "  resource_id = \"" + id.sanitized + "\"",
          "  key         = \"Schedule\"",
          "  value       = \"office-hours\"",
          "}",
      }),
      .openops = kit::lines({
          "# Schedule-Blind Instance Alert",
          "# Instance: " + id.sanitized,
          "# Off-hours CPU: " + off + "%",
          "# Business CPU: " + business + "%",
          "# Action: Configure Instance Scheduler or add schedule tags",
      }),
      .preconditions = {"Verify application can tolerate nightly stops",
                        "Confirm business hours alignment with team timezone"},
      .estimated_effort_minutes = 20,
      .rollback_steps = {"Remove the Schedule tag from the instance"},
      .reversible = true,
      .risk_summary = "None — tagging is non-destructive",
  };
  return kit::withhold_commands_unless_executable(std::move(remediation), rule_id(), {&id});
}

BlastRadiusLevel ScheduleBlindEC2Instance::assess_impact_reach(aws::Session&, const Json& resource,
                                                               const std::string&) const {
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  return BlastRadiusLevel::MEDIUM;
}

}  // namespace drossmark::rules::schedule_blindness::schedule_blind_instance
