#include "drossmark/rules/modernization/older_generation_instance.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string_view>

#include "drossmark/core/confidence.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/rules/kit.hpp"

namespace drossmark::rules::modernization::older_generation_instance {
namespace {
using core::confidence::ConfidenceEngine;
using core::confidence::ConfidenceSignal;
using core::rehearsal::ApiCallDescriptor;
using kit::TagMap;

// The sizes each recommended family offers.
const std::initializer_list<std::string_view> SIZES_T3 = {"nano",  "micro",  "small",  "medium",
                                                          "large", "xlarge", "2xlarge"};
const std::initializer_list<std::string_view> SIZES_6I = {"large",    "xlarge",   "2xlarge",  "4xlarge",
                                                          "8xlarge",  "12xlarge", "16xlarge", "24xlarge",
                                                          "32xlarge", "metal"};
const std::initializer_list<std::string_view> SIZES_I3EN = {"large",   "xlarge",   "2xlarge",  "3xlarge",
                                                            "6xlarge", "12xlarge", "24xlarge", "metal"};
const std::initializer_list<std::string_view> SIZES_D3 = {"xlarge", "2xlarge", "4xlarge", "8xlarge"};

bool offered(const std::string& family, const std::string& size) {
  if (family == "t3") return kit::size_offered(size, SIZES_T3);
  if (family == "m6i" || family == "c6i" || family == "r6i") return kit::size_offered(size, SIZES_6I);
  if (family == "i3en") return kit::size_offered(size, SIZES_I3EN);
  if (family == "d3") return kit::size_offered(size, SIZES_D3);
  return false;
}
}  // namespace

const std::map<std::string, std::string> GENERATION_MAP = {
    {"t2", "t3"},  {"m3", "m6i"}, {"m4", "m6i"},  {"c3", "c6i"}, {"c4", "c6i"},
    {"r3", "r6i"}, {"r4", "r6i"}, {"i3", "i3en"}, {"d2", "d3"},
};

std::optional<std::string> get_family(const std::string& instance_type) {
  const auto dot = instance_type.find('.');
  if (dot == std::string::npos || instance_type.find('.', dot + 1) != std::string::npos) return std::nullopt;
  return instance_type.substr(0, dot);
}

std::optional<std::string> recommended_type(const std::string& recommended_family, const std::string& size) {
  if (!offered(recommended_family, size)) return std::nullopt;
  return recommended_family + "." + size;
}

OlderGenEC2Instance::OlderGenEC2Instance()
    : BaseRule({
          .rule_id = "AWS-EC2-004",
          .resource_type = "ec2:instance",
          .category = kit::Category::MODERNIZATION,
          .cloud = kit::Cloud::AWS,
          .required_permissions = providers::aws::access_grants::rule_permissions("AWS-EC2-004"),
          .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                        ApiCallDescriptor("ec2", "describe_instances", "fixed", 1,
                                          "Paginated list of running instances")},
      }) {}

std::vector<Finding> OlderGenEC2Instance::scan(aws::Session& session, const std::string& region,
                                               const std::string& tenant_id, ScanOptions options) const {
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  // A fractional threshold is cut towards zero (2.7 acts as 2).
  const double raw_min_gap = std::trunc(s.threshold("min_generation_gap", 1));
  const long long min_gap = static_cast<long long>(std::clamp(raw_min_gap, -1e9, 1e9));
  auto ec2 = s.client("ec2");
  s.account_id_from_sts();

  std::vector<Finding> findings;
  const Json running = {{"Filters", {{{"Name", "instance-state-name"}, {"Values", {"running"}}}}}};
  for (const Json& page : ec2->paginate_all("DescribeInstances", running)) {
    for (const Json& reservation : kit::members(page, "Reservations")) {
      for (const Json& instance : kit::members(reservation, "Instances")) {
        const std::string instance_id = kit::required_text(instance, "InstanceId", "DescribeInstances");
        const std::string instance_type = json_string(instance, "InstanceType").value_or("unknown");
        const TagMap tags = kit::tags_of(instance);
        if (s.is_exempt(tags)) continue;

        const auto family = get_family(instance_type);
        if (!family) continue;
        const auto successor = GENERATION_MAP.find(*family);
        if (successor == GENERATION_MAP.end()) continue;
        const int gap = kit::generation_gap(*family, successor->second);
        if (gap < min_gap) continue;
        const auto target =
            recommended_type(successor->second, instance_type.substr(instance_type.find('.') + 1));
        if (!target) continue;

        const bool owned = kit::has_owner_tag(tags);
        const auto confidence = ConfidenceEngine().evaluate({
            ConfidenceSignal{
                .name = "generation_gap", .value = gap, .weight = 0.6, .score = std::min(gap / 3.0, 1.0)},
            owned ? ConfidenceSignal{.name = "has_owner", .value = false, .weight = 0.4, .score = 0.3}
                  : ConfidenceSignal{.name = "untagged_owner", .value = true, .weight = 0.4, .score = 1.0},
        });
        Json evidence = {
            {"current_instance_type", instance_type},
            {"instance_family", *family},
            {"recommended_family", successor->second},
            {"recommended_instance_type", *target},
            {"generation_gap", gap},
            {"min_generation_gap", min_gap},
            {"lookback_days", 0},
            {"impact_reach_reason", "Instance type change from " + instance_type + " to " + *target +
                                        " requires a stop/start cycle; verify application compatibility"},
            {"cost_estimate_quality", "rough"},
        };
        findings.push_back(s.finding({
            .resource_id = instance_id,
            .confidence = confidence,
            .evidence = std::move(evidence),
            .tags = tags,
            .impact_reach = BlastRadiusLevel::MEDIUM,
            .ownership_signal = owned ? kit::OwnershipSignal::OWNED : kit::OwnershipSignal::UNOWNED,
        }));
      }
    }
  }
  return findings;
}

Remediation OlderGenEC2Instance::generate_remediation(const Finding& finding) const {
  const auto id = kit::place_shell_arg(finding.resource_id);
  const auto region = kit::place_shell_arg(finding.region);
  const auto current =
      kit::place_shell_arg(json_string(finding.evidence, "current_instance_type").value_or("unknown"));
  const auto target =
      kit::place_shell_arg(json_string(finding.evidence, "recommended_instance_type").value_or("unknown"));
  const std::string& rule = rule_id();
  const std::string at = " --instance-ids " + id.text + " --region " + region.text;
  const std::string modify = "aws ec2 modify-instance-attribute --instance-id " + id.text +
                             " --instance-type '{\"Value\": \"" + target.sanitized + "\"}' --region " +
                             region.text;
  Remediation remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = kit::lines({
          "#!/bin/bash",
          kit::header_line(rule, "Upgrade " + id.sanitized),
          "# Current: " + current.sanitized + " -> Recommended: " + target.sanitized,
          "set -euo pipefail",
          "",
          "STATE=$(aws ec2 describe-instances" + at +
              " --query 'Reservations[0].Instances[0].State.Name' --output text)",
          "if [ \"$STATE\" != \"running\" ] && [ \"$STATE\" != \"stopped\" ]; then",
          "  echo \"Instance " + id.sanitized + " is $STATE. Aborting.\"",
          "  exit 1",
          "fi",
          "",
          kit::confirm_or_stop("Change " + id.sanitized + " from " + current.sanitized + " to " +
                               target.sanitized + "? This requires a stop/start."),
          "",
          "if [ \"$STATE\" = \"running\" ]; then",
          "  # A failure from here on must not leave a running instance stopped: start it again.",
          "  trap 'echo \"Type change failed; starting " + id.sanitized + " again as " + current.sanitized +
              "\"; aws ec2 start-instances" + at + "' ERR",
          "  aws ec2 stop-instances" + at,
          "  aws ec2 wait instance-stopped" + at,
          "fi",
          "",
          modify,
          "trap - ERR",
          "if [ \"$STATE\" = \"running\" ]; then",
          "  aws ec2 start-instances" + at,
          "  echo \"Instance " + id.sanitized + " changed to " + target.sanitized + " and started\"",
          "else",
          "  echo \"Instance " + id.sanitized + " changed to " + target.sanitized +
              " (left stopped, as it was)\"",
          "fi",
      }),
      .terraform = kit::lines({
          kit::header_line(rule, id.sanitized),
          "# Upgrade from " + current.sanitized + " to " + target.sanitized,
          "# Update instance_type in your Terraform config:",
          "# resource \"aws_instance\" \"...\" {",
          "#   instance_type = \"" + target.sanitized + "\"",
          "# }",
      }),
      .openops = kit::lines({
          "name: upgrade-instance-" + id.sanitized,
          "steps:",
          "  - notify:",
          "      message: \"Older-gen instance " + id.sanitized + " (" + current.sanitized +
              ") — recommend " + target.sanitized + "\"",
          "  - approve:",
          "      timeout: 48h",
          "  - execute:",
          "      action: |",
          "        aws ec2 stop-instances" + at,
          "        aws ec2 wait instance-stopped" + at,
          "        " + modify,
          "        aws ec2 start-instances" + at,
      }),
      .preconditions = {"Verify application compatibility with new instance type",
                        "Check for instance store volumes (data will be lost on stop)",
                        "Schedule maintenance window for the stop/start cycle"},
      .estimated_effort_minutes = 30,
      .rollback_steps = {"Change instance type back to " + current.sanitized, "Restart instance"},
      .reversible = true,
      .risk_summary = "Requires stop/start cycle; verify application compatibility",
  };
  return kit::withhold_commands_unless_executable(std::move(remediation), rule,
                                                  {&id, &region, &current, &target});
}

BlastRadiusLevel OlderGenEC2Instance::assess_impact_reach(aws::Session&, const Json& resource,
                                                          const std::string&) const {
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  return BlastRadiusLevel::MEDIUM;
}

}  // namespace drossmark::rules::modernization::older_generation_instance
