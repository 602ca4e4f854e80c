#include "drossmark/rules/overprovisioned/log_group_without_retention.hpp"

#include <stdexcept>

#include "drossmark/core/confidence.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::overprovisioned::log_group_without_retention {
namespace {
using core::confidence::ConfidenceEngine;
using core::rehearsal::ApiCallDescriptor;
using kit::TagMap;

constexpr double BYTES_PER_GB = 1073741824.0;

// Tags are best-effort: any failure, or an answer of the wrong shape, reads as no tags.
TagMap log_group_tags(aws::Client& logs, const std::string& name) {
  try {
    Json out = logs.call("ListTagsLogGroup", {{"logGroupName", name}});
    const Json* tags = json_object(out, "tags");
    return tags ? kit::tags_from_map(*tags) : TagMap{};
  } catch (const std::exception&) {
    return {};
  }
}

// retentionInDays with a value (any number of days) means the group already expires its events.
bool has_retention(const Json& group) {
  auto it = group.find("retentionInDays");
  return it != group.end() && !it->is_null();
}
}  // namespace

NoRetentionLogGroup::NoRetentionLogGroup()
    : BaseRule({
          .rule_id = "AWS-CWL-002",
          .resource_type = "logs:log-group",
          .category = kit::Category::OVERPROVISIONED,
          .cloud = kit::Cloud::AWS,
          .required_permissions = providers::aws::access_grants::rule_permissions("AWS-CWL-002"),
          .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                        ApiCallDescriptor("logs", "describe_log_groups", "fixed", 1,
                                          "Paginated list of all log groups"),
                        ApiCallDescriptor("logs", "list_tags_log_group", "per_resource", 1,
                                          "Tag fetch per log group (best-effort)")},
      }) {}

std::vector<Finding> NoRetentionLogGroup::scan(aws::Session& session, const std::string& region,
                                               const std::string& tenant_id, ScanOptions options) const {
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  auto logs = s.client("logs");
  s.account_id_from_sts();

  std::vector<Finding> findings;
  for (const Json& page : logs->paginate_all("DescribeLogGroups")) {
    for (const Json& group : kit::members(page, "logGroups")) {
      if (!group.is_object())
        throw kit::MissingField("DescribeLogGroups answered with an entry that is not a map");
      const std::string name = json_string(group, "logGroupName").value_or("");
      if (has_retention(group)) continue;
      const long long stored_bytes = json_int(group, "storedBytes").value_or(0);
      if (stored_bytes == 0) continue;

      const TagMap tags = log_group_tags(*logs, name);
      if (s.skip(tags, kit::Parking::Ignored)) continue;

      const double stored_gb = static_cast<double>(stored_bytes) / BYTES_PER_GB;
      const double monthly_cost = stored_gb * CWL_STORAGE_PRICE_PER_GB;
      const auto confidence = ConfidenceEngine().evaluate({
          {.name = "no_retention", .value = true, .weight = 0.5, .score = 1.0},
          {.name = "stored_bytes", .value = stored_gb, .weight = 0.5, .score = stored_gb > 1.0 ? 1.0 : 0.6},
      });
      Json evidence = {
          {"log_group_name", name},
          {"retention_days", nullptr},
          {"stored_bytes", stored_bytes},
          {"stored_gb", round_half_even(stored_gb, 2)},
          {"lookback_days", 0},
          {"impact_reach_reason",
           "Setting retention deletes logs older than the period. Policy itself is removable, but deleted "
           "logs are "
           "unrecoverable."},
          {"cost_estimate_quality", "approximate"},
      };
      findings.push_back(s.finding({
          .resource_id = name,
          .confidence = confidence,
          .evidence = std::move(evidence),
          .tags = tags,
          .impact_reach = BlastRadiusLevel::LOW,
          .ownership_signal = kit::ownership(tags),
          .estimated_monthly_waste_usd = round_half_even(monthly_cost, 2),
      }));
    }
  }
  return findings;
}

Remediation NoRetentionLogGroup::generate_remediation(const Finding& finding) const {
  const auto name = kit::place_shell_arg(finding.resource_id);
  const auto region = kit::place_shell_arg(finding.region);
  const std::string& rule = rule_id();
  const std::string retention = std::to_string(RETENTION_DAYS);

  Remediation remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = kit::lines({
          "#!/bin/bash",
          kit::header_line(rule, "Set retention on " + name.sanitized),
          "set -euo pipefail",
          "",
          "# Check current retention",
          "CURRENT=$(aws logs describe-log-groups --log-group-name-prefix " + name.text + " --region " +
              region.text + " --query 'logGroups[0].retentionInDays' --output text)",
          "if [ \"$CURRENT\" != \"None\" ] && [ \"$CURRENT\" != \"null\" ]; then",
          "  echo \"Log group " + name.sanitized + " already has retention: $CURRENT days. Aborting.\"",
          "  exit 0",
          "fi",
          "",
          "aws logs put-retention-policy --log-group-name " + name.text + " --retention-in-days " +
              retention + " --region " + region.text,
          "echo \"Retention set to " + retention + " days on " + name.sanitized + "\"",
      }),
      .terraform = kit::lines({
          kit::header_line(rule, name.sanitized),
          "# Set retention policy on log group",
          "# resource \"aws_cloudwatch_log_group\" \"...\" {",
          "#   retention_in_days = " + retention,
          "# }",
      }),
      .openops = kit::lines({
          "name: set-retention-" + name.sanitized,
          "steps:",
          "  - notify:",
          "      message: \"Log group " + name.sanitized +
              " has no retention policy — storage growing indefinitely\"",
          "  - approve:",
          "      timeout: 48h",
          "  - execute:",
          "      action: |",
          "        aws logs put-retention-policy --log-group-name " + name.text + " --retention-in-days " +
              retention + " --region " + region.text,
      }),
      .preconditions = {"Verify retention period meets compliance/audit requirements",
                        "Check if logs are shipped to a separate archive (e.g., S3, SIEM)",
                        "Confirm with security team if log group is in compliance scope"},
      .estimated_effort_minutes = 5,
      .rollback_steps = {"aws logs delete-retention-policy --log-group-name " + finding.resource_id +
                             " --region " + finding.region,
                         "Note: Restores infinite retention but does NOT recover deleted logs"},
      .reversible = false,
      .risk_summary =
          "Setting retention deletes logs older than the period. This is irreversible. Verify compliance "
          "requirements before applying.",
  };
  return kit::withhold_commands_unless_executable(std::move(remediation), rule, {&name, &region});
}

BlastRadiusLevel NoRetentionLogGroup::assess_impact_reach(aws::Session&, const Json& resource,
                                                          const std::string&) const {
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  return BlastRadiusLevel::LOW;
}

}  // namespace drossmark::rules::overprovisioned::log_group_without_retention
