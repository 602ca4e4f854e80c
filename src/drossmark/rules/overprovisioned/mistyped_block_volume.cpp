#include "drossmark/rules/overprovisioned/mistyped_block_volume.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "drossmark/core/confidence.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/providers/aws/cloudwatch.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::overprovisioned::mistyped_block_volume {
namespace {
using core::confidence::ConfidenceEngine;
using core::rehearsal::ApiCallDescriptor;
using kit::TagMap;
using providers::aws::cloudwatch::CloudWatchMetricsCollector;

constexpr const char* RECOMMENDED_TYPE = "gp3";
constexpr const char* IMPACT_REACH_REASON = "Volume type change has no downstream dependencies";

// The monthly saving of moving size_gb from `type` to gp3, rounded to cents; none without an estimator,
// without both prices, or when gp3 would not be cheaper (a saving of 0 or less is no waste).
// A price the snapshot lacks leaves the saving unknown, and the trail says which.
std::optional<double> saving_against_gp3(const kit::Scan& s, const std::string& type, long long size_gb,
                                         kit::PriceTrail& trail) {
  const auto* estimator = s.cost_estimator();
  if (!estimator) return std::nullopt;
  const auto current =
      estimator->estimate_monthly_waste("ec2_volume", s.region(), type, static_cast<double>(size_gb));
  const auto gp3 = estimator->estimate_monthly_waste("ec2_volume", s.region(), RECOMMENDED_TYPE,
                                                     static_cast<double>(size_gb));
  if (size_gb >= 0) {
    if (!current) trail.unpriced(pricing::price_source::missing_price("ec2_volume", type, s.region()));
    if (!gp3)
      trail.unpriced(pricing::price_source::missing_price("ec2_volume", RECOMMENDED_TYPE, s.region()));
  }
  if (!current || !gp3 || !(*current > *gp3)) return std::nullopt;
  return round_half_even(*current - *gp3, 2);
}

Json rounded_or_null(std::optional<double> x) {
  return x ? Json(round_half_even(*x, 1)) : Json(nullptr);
}
}  // namespace

WrongTypeEBSVolume::WrongTypeEBSVolume()
    : BaseRule({
          .rule_id = "AWS-EBS-002",
          .resource_type = "ec2:volume",
          .category = kit::Category::OVERPROVISIONED,
          .cloud = kit::Cloud::AWS,
          .required_permissions = providers::aws::access_grants::rule_permissions("AWS-EBS-002"),
          .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                        ApiCallDescriptor("ec2", "describe_volumes", "fixed", 1,
                                          "Paginated list of in-use volumes"),
                        ApiCallDescriptor(
                            "cloudwatch", "get_metric_statistics", "per_resource_conditional", 1,
                            "IOPS read+write per io1/io2 volume (14-day window); skipped for gp2")},
      }) {}

std::vector<Finding> WrongTypeEBSVolume::scan(aws::Session& session, const std::string& region,
                                              const std::string& tenant_id, ScanOptions options) const {
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  // A fractional threshold is cut to its whole part, as the evidence shows it.
  const double threshold_option = s.threshold("io_threshold", DEFAULT_IO_THRESHOLD);
  if (!std::isfinite(threshold_option)) throw std::invalid_argument("io_threshold must be a finite number");
  const long long io_threshold = static_cast<long long>(std::trunc(threshold_option));
  auto ec2 = s.client("ec2");
  s.account_id_from_sts();
  CloudWatchMetricsCollector cw(session, region);

  std::vector<Finding> findings;
  const Json in_use = {{"Filters", {{{"Name", "status"}, {"Values", {"in-use"}}}}}};
  for (const Json& page : ec2->paginate_all("DescribeVolumes", in_use)) {
    for (const Json& volume : kit::members(page, "Volumes")) {
      const std::string vol_id = kit::required_text(volume, "VolumeId", "DescribeVolumes");
      const std::string vol_type = json_string(volume, "VolumeType").value_or("unknown");
      const long long size_gb = static_cast<long long>(std::trunc(json_number(volume, "Size").value_or(0)));
      const TagMap tags = kit::tags_of(volume);
      if (s.skip(tags, kit::Parking::Ignored)) continue;
      if (vol_type != "gp2" && vol_type != "io1" && vol_type != "io2") continue;

      kit::FindingFields fields{.resource_id = vol_id,
                                .tags = tags,
                                .impact_reach = BlastRadiusLevel::LOW,
                                .ownership_signal = kit::ownership(tags)};
      if (vol_type == "gp2") {
        fields.confidence = ConfidenceEngine().evaluate({
            {.name = "gp2_to_gp3_savings", .value = true, .weight = 1.0, .score = 1.0},
        });
        fields.evidence = {
            {"volume_type", "gp2"},
            {"size_gb", size_gb},
            {"recommended_type", RECOMMENDED_TYPE},
            {"reason",
             "gp3 is always cheaper than gp2 at same size and provides better baseline performance"},
            {"impact_reach_reason", IMPACT_REACH_REASON},
            {"cost_estimate_quality", "approximate"},
        };
      } else {
        const auto ops =
            cw.get_total_io_ops_checked(vol_id, {.lookback_days = LOOKBACK_DAYS, .scan_time = s.scan_time()});
        if (!ops) continue;  // a failed read says nothing about the volume's load
        const auto [read_avg, write_avg] = *ops;
        if (!read_avg && !write_avg) continue;
        const double total = read_avg.value_or(0.0) + write_avg.value_or(0.0);
        if (total >= static_cast<double>(io_threshold)) continue;
        fields.confidence = ConfidenceEngine().evaluate({
            {.name = "low_iops",
             .value = total,
             .weight = 0.7,
             .score = std::max(0.0, 1.0 - total / static_cast<double>(io_threshold))},
            {.name = "provisioned_type", .value = vol_type, .weight = 0.3, .score = 1.0},
        });
        fields.evidence = {
            {"volume_type", vol_type},
            {"size_gb", size_gb},
            {"avg_read_ops", rounded_or_null(read_avg)},
            {"avg_write_ops", rounded_or_null(write_avg)},
            {"total_avg_iops", round_half_even(total, 1)},
            {"recommended_type", RECOMMENDED_TYPE},
            {"reason", "Provisioned IOPS volume averaging " + fixed_text(total, 0) + " IOPS (threshold: " +
                           std::to_string(io_threshold) + ") — gp3 provides 3000 baseline free"},
            {"lookback_days", LOOKBACK_DAYS},
            {"io_threshold", io_threshold},
            {"impact_reach_reason", IMPACT_REACH_REASON},
            {"cost_estimate_quality", "approximate"},
        };
      }
      kit::PriceTrail price_trail;
      fields.estimated_monthly_waste_usd = saving_against_gp3(s, vol_type, size_gb, price_trail);
      price_trail.mark(fields.evidence);
      fields.adjusted_monthly_waste_usd = s.adjusted_waste(fields.estimated_monthly_waste_usd);
      findings.push_back(s.finding(std::move(fields)));
    }
  }
  return findings;
}

Remediation WrongTypeEBSVolume::generate_remediation(const Finding& finding) const {
  const auto vol = kit::place_shell_arg(finding.resource_id);
  const auto region = kit::place_shell_arg(finding.region);
  const auto current = kit::place_shell_arg(json_string(finding.evidence, "volume_type").value_or("unknown"));
  const auto recommended =
      kit::place_shell_arg(json_string(finding.evidence, "recommended_type").value_or("gp3"));
  const std::string& rule = rule_id();

  Remediation remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = kit::lines({
          "#!/bin/bash",
          kit::header_line(rule, "Migrate " + vol.sanitized),
          "# Current: " + current.sanitized + " -> Recommended: " + recommended.sanitized,
          "set -euo pipefail",
          "",
          "STATUS=$(aws ec2 describe-volumes --volume-ids " + vol.text + " --region " + region.text +
              " --query 'Volumes[0].State' --output text)",
          "if [ \"$STATUS\" != \"in-use\" ]; then",
          "  echo \"Volume " + vol.sanitized + " is $STATUS, not in-use. Aborting.\"",
          "  exit 1",
          "fi",
          "",
          kit::confirm_or_stop("Migrate " + vol.sanitized + " from " + current.sanitized + " to " +
                               recommended.sanitized + "?"),
          "",
          "aws ec2 modify-volume --volume-id " + vol.text + " --volume-type " + recommended.text +
              " --region " + region.text,
          "echo \"Migration initiated for " + vol.sanitized + " to " + recommended.sanitized + "\"",
      }),
      .terraform = kit::lines({
          kit::header_line(rule, vol.sanitized),
          "# Migrate from " + current.sanitized + " to " + recommended.sanitized,
          "# Update the type attribute in your Terraform config:",
          "# resource \"aws_ebs_volume\" \"...\" {",
          "#   type = \"" + recommended.sanitized + "\"",
          "# }",
      }),
      .openops = kit::lines({
          "name: migrate-volume-" + vol.sanitized,
          "steps:",
          "  - notify:",
          "      message: \"" + current.sanitized + " volume " + vol.sanitized + " — recommend " +
              recommended.sanitized + "\"",
          "  - approve:",
          "      timeout: 48h",
          "  - execute:",
          "      action: aws ec2 modify-volume --volume-id " + vol.text + " --volume-type " +
              recommended.text + " --region " + region.text,
      }),
      .preconditions = {"Volume is in in-use state", "No pending volume modification for " + vol.sanitized,
                        "Volume type migration is non-disruptive (online operation)"},
      .estimated_effort_minutes = 20,
      .rollback_steps = {"Modify volume back to original type and IOPS settings"},
      .reversible = true,
      .risk_summary = "No downtime — online volume modification",
  };
  return kit::withhold_commands_unless_executable(std::move(remediation), rule,
                                                  {&vol, &region, &recommended});
}

BlastRadiusLevel WrongTypeEBSVolume::assess_impact_reach(aws::Session&, const Json& resource,
                                                         const std::string&) const {
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  return BlastRadiusLevel::LOW;
}

}  // namespace drossmark::rules::overprovisioned::mistyped_block_volume
