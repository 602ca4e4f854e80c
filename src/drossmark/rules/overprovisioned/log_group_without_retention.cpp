#include "drossmark/rules/overprovisioned/log_group_without_retention.hpp"

#include <stdexcept>

#include "drossmark/core/confidence.hpp"
#include "drossmark/pricing/snapshot.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/providers/aws/cloudwatch.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/kit/account_guard.hpp"
#include "drossmark/rules/kit/approval_workflow.hpp"
#include "drossmark/rules/kit/item_reads.hpp"
#include "drossmark/rules/kit/log_groups.hpp"
#include "drossmark/rules/kit/resize_support.hpp"
#include "drossmark/rules/kit/tag_recheck.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::overprovisioned::log_group_without_retention {
namespace {
using core::confidence::ConfidenceEngine;
using core::rehearsal::ApiCallDescriptor;
using kit::TagMap;
using providers::aws::cloudwatch::CloudWatchMetricsCollector;

constexpr double BYTES_PER_GB = 1073741824.0;
constexpr const char* NAMESPACE = "AWS/Logs";

// The group's tags; none after recording the failure when they cannot be read (an AWS error or an
// answer of the wrong shape): its exemption is then unknown and it is not reported.
std::optional<TagMap> checked_group_tags(const kit::Scan& s, const std::string& name) {
  constexpr const char* OPERATION = kit::TAG_LISTING_OPERATION;
  try {
    return s.checked_tags(OPERATION, [&] { return kit::log_group_tags(s, name); });
  } catch (const kit::MissingField& e) {
    s.absorb_failure(OPERATION, e, 1);
    return std::nullopt;
  }
}

// USD per GiB-month of stored log data in the region: the snapshot's price, else the built-in figure
// (marked on the trail as a fallback).
double storage_price(const std::string& region, kit::PriceTrail& trail) {
  bool unreadable = false;
  try {
    if (auto price =
            pricing::snapshot::shared_loader().get_price("cloudwatch_log_group", region, "storage_per_gb_month"))
      return *price;
  } catch (const std::exception&) {
    unreadable = true;
  }
  trail.fallback(pricing::price_source::missing_price("cloudwatch_log_group", "storage_per_gb_month", region,
                                                      unreadable) +
                 ": priced at the built-in price of $" + float_text(CWL_STORAGE_PRICE_PER_GB) + "/GB-month");
  return CWL_STORAGE_PRICE_PER_GB;
}

// retentionInDays with a value (any number of days) means the group already expires its events.
bool has_retention(const Json& group) {
  auto it = group.find("retentionInDays");
  return it != group.end() && !it->is_null();
}

// A group created less than the retention period before the scan: the retention would delete none of it.
bool younger_than_retention(const kit::Scan& s, const Json& group) {
  const auto ms = json_number(group, "creationTime");
  return ms && s.scan_time().days_since(Timestamp::from_unix_seconds(*ms / 1000.0)) < RETENTION_DAYS;
}

// What the group ingested over the retention period (daily IncomingBytes sums); none when it cannot be
// read (the failure on cw.last_failure()).
std::optional<Json> incoming_bytes(const kit::Scan& s, CloudWatchMetricsCollector& cw,
                                   const std::string& name) {
  return cw.get_metric_statistics_checked(NAMESPACE, "IncomingBytes",
                                          Json::array({{{"Name", "LogGroupName"}, {"Value", name}}}),
                                          {.statistics = std::vector<std::string>{"Sum"},
                                           .period_seconds = 86400,
                                           .lookback_days = RETENTION_DAYS,
                                           .scan_time = s.scan_time()});
}

// A group's ingestion read ahead, for a group the walk reads it for, under the walk's conditions in its
// order; nothing recorded (a tag listing that fails throws: the walk records it). The tags' exemption is
// asked without noting the group as skipped: the walk does that.
void read_ahead(const kit::Scan& s, const Json& group, kit::MetricsAhead& ahead) {
  if (!group.is_object()) return;
  const std::string name = kit::required_text(group, "logGroupName", "DescribeLogGroups");
  if (has_retention(group) || json_int(group, "storedBytes").value_or(0) == 0) return;
  if (kit::is_exempt(s.exemption_checker(), kit::log_group_tags(s, name), s.scan_time())) return;
  if (younger_than_retention(s, group)) return;
  incoming_bytes(s, kit::metrics_ahead(s, ahead), name);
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
                        kit::tag_listing_call("log groups"),
                        ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource_conditional", 1,
                                          "IncomingBytes (Sum, daily) over the retention period, per group "
                                          "older than it: at most what the retention keeps")},
      }) {}

std::vector<Finding> NoRetentionLogGroup::scan(aws::Session& session, const std::string& region,
                                               const std::string& tenant_id, ScanOptions options) const {
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  CloudWatchMetricsCollector rule_cw(session, region);
  s.account_id_from_sts();

  std::vector<Finding> findings;
  // Each group's ingestion metric, announced once the listing is read: a progress display tells its time
  // at AWS's rates.
  const auto& pages = kit::region_log_groups(s)->pages_or_throw();
  kit::ItemReads item_reads(s, {{"cloudwatch", "GetMetricStatistics"}}, pages, "logGroups");
  std::vector<const Json*> groups = kit::items_of(pages, "logGroups");
  // The groups' ingestion is read side by side; the walk judges each in listing order.
  kit::walk_with_reads_ahead<kit::MetricsAhead>(
      groups.size(), kit::metric_reads_at_once(),
      [&](std::size_t i, kit::MetricsAhead& ahead) { read_ahead(s, *groups[i], ahead); },
      [&](std::size_t i, kit::MetricsAhead& ahead) {
        const Json& group = *groups[i];
        try {
          const auto turn = item_reads.item();
          if (!group.is_object())
            throw kit::MissingField("DescribeLogGroups answered with an entry that is not a map");
          const std::string name = kit::required_text(group, "logGroupName", "DescribeLogGroups");
          if (has_retention(group)) return;
          const long long stored_bytes = json_int(group, "storedBytes").value_or(0);
          if (stored_bytes == 0) return;

          const auto read = checked_group_tags(s, name);
          if (!read) return;
          const TagMap& tags = *read;
          if (s.skip(name, tags, kit::Parking::Ignored)) return;

          kit::PriceTrail price_trail;
          const double stored_gb = static_cast<double>(stored_bytes) / BYTES_PER_GB;
          // The retention deletes only events older than it: what the last RETENTION_DAYS brought stays
          // and keeps billing. A group younger than that loses nothing; for an older one, the events
          // ingested over the period (IncomingBytes, uncompressed, so no less than what they occupy in
          // storage) bound what stays, and the rest of the stored bytes is what the retention removes at
          // least.
          std::optional<double> recent_bytes;
          bool recent_unread = false;
          if (younger_than_retention(s, group)) {
            recent_bytes = static_cast<double>(stored_bytes);
          } else {
            CloudWatchMetricsCollector& cw = kit::item_metrics(ahead, rule_cw);
            if (const auto incoming = incoming_bytes(s, cw, name)) {
              recent_bytes = kit::sum_of(*incoming);
            } else {
              recent_unread = true;
              s.absorb_failure(kit::metric_operation(NAMESPACE, "IncomingBytes"), cw.last_failure(), 0);
            }
          }
          std::optional<double> expiring_gb;
          if (recent_bytes)
            expiring_gb = std::max(0.0, static_cast<double>(stored_bytes) - *recent_bytes) / BYTES_PER_GB;
          std::optional<double> monthly_cost;
          if (expiring_gb)
            monthly_cost = round_half_even(*expiring_gb * storage_price(region, price_trail), 2);
          else if (recent_unread)
            price_trail.unpriced("The log group's ingestion over the last " + std::to_string(RETENTION_DAYS) +
                                 " days (" + kit::metric_call(NAMESPACE, "IncomingBytes") +
                                 ") could not be read, so what the retention would delete is unknown");
          const auto confidence = ConfidenceEngine().evaluate({
              {.name = "no_retention", .value = true, .weight = 0.5, .score = 1.0},
              {.name = "stored_bytes",
               .value = stored_gb,
               .weight = 0.5,
               .score = stored_gb > 1.0 ? 1.0 : 0.6},
          });
          Json evidence = {
              {"log_group_name", name},
              {"retention_days", nullptr},
              {"stored_bytes", stored_bytes},
              {"stored_gb", round_half_even(stored_gb, 2)},
              {"lookback_days", 0},
              {"impact_reach_reason",
               "Setting retention deletes logs older than the period. Policy itself is removable, but "
               "deleted logs are unrecoverable."},
              {"cost_estimate_quality", "approximate"},
          };
          evidence["expiring_gb"] = expiring_gb ? Json(round_half_even(*expiring_gb, 2)) : Json(nullptr);
          price_trail.mark(evidence);
          findings.push_back(s.finding({
              .resource_id = name,
              .confidence = confidence,
              .evidence = std::move(evidence),
              .tags = tags,
              .impact_reach = BlastRadiusLevel::LOW,
              .ownership_signal = kit::ownership(tags),
              .estimated_monthly_waste_usd = monthly_cost,
          }));
        } catch (...) {
          s.skip_item("logs:DescribeLogGroups", group, "logGroupName");
        }
      });
  return findings;
}

Remediation NoRetentionLogGroup::generate_remediation(const Finding& finding) const {
  const auto name = kit::place_shell_arg(finding.resource_id);
  const auto region = kit::place_shell_arg(finding.region);
  const std::string& rule = rule_id();
  const std::string retention = std::to_string(RETENTION_DAYS);
  const auto guard = kit::account_guard(finding.account_id, finding.region);
  const std::string put = "aws logs put-retention-policy --log-group-name " + name.text +
                          " --retention-in-days " + retention + " --region " + region.text;
  // The script's check that the group still has no retention, run by the workflow as well before it
  // sets one (an owner may have chosen a longer period since the scan).
  std::vector<std::string> recheck = {
      "# Check current retention (of this group exactly: a prefix also lists other groups)",
      "CURRENT=$(aws logs describe-log-groups --log-group-name-prefix " + name.text + " --region " +
          region.text + " --query 'logGroups[?logGroupName==`\"" + name.sanitized +
          "\"`].retentionInDays | [0]' --output text)",
      "if [ \"$CURRENT\" != \"None\" ] && [ \"$CURRENT\" != \"null\" ]; then",
      "  echo \"Log group " + name.sanitized + " already has retention: $CURRENT days. Aborting.\"",
      "  exit 0",
      "fi",
  };
  // A retention period deletes the older events: a group its owner parks (or exempts) since the scan
  // keeps them.
  const auto kept = kit::tag_recheck_lines(kit::OwnTags::LOG_GROUP, name.text, region.text,
                                           "Log group " + name.sanitized, finding, kit::Parking::Honoured);
  recheck.insert(recheck.end(), kept.begin(), kept.end());
  std::vector<std::string> action = recheck;
  action.push_back(put);
  const std::vector<std::string> workflow =
      kit::approved_action_workflow("set-retention-" + name.sanitized,
                                    {"      message: \"Log group " + name.sanitized +
                                     " has no retention policy — storage growing indefinitely\""},
                                    kit::checked_action(guard, action));
  std::vector<std::string> script = {"#!/bin/bash", kit::header_line(rule, "Set retention on " + name.sanitized),
                                     "set -euo pipefail", guard.value_or(""), ""};
  script.insert(script.end(), recheck.begin(), recheck.end());
  script.push_back("");
  script.push_back(put);
  script.push_back("echo \"Retention set to " + retention + " days on " + name.sanitized + "\"");

  Remediation remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = kit::lines(script),
      .terraform = kit::lines({
          kit::header_line(rule, name.sanitized),
          "# Set retention policy on log group",
          "# resource \"aws_cloudwatch_log_group\" \"...\" {",
          "#   retention_in_days = " + retention,
          "# }",
      }),
      .openops = kit::lines(workflow),
      .preconditions = {"Verify retention period meets compliance/audit requirements",
                        "Check if logs are shipped to a separate archive (e.g., S3, SIEM)",
                        "Confirm with security team if log group is in compliance scope"},
      .estimated_effort_minutes = 5,
      // Pasted by hand: the placed (cleaned and quoted) values, never the raw name.
      .rollback_steps = {"aws logs delete-retention-policy --log-group-name " + name.text + " --region " +
                             region.text,
                         "Note: Restores infinite retention but does NOT recover deleted logs"},
      .reversible = false,
      .risk_summary =
          "Setting retention deletes logs older than the period. This is irreversible. Verify compliance "
          "requirements before applying.",
  };
  if (!name.executable() || !region.executable()) {
    // A cleaned name is another group (or none): no step may name it, the rollback included.
    remediation.rollback_steps = {
        "Remove the retention policy in the CloudWatch Logs console: the group's name holds characters that no "
        "command here may carry",
        "Note: Restores infinite retention but does NOT recover deleted logs"};
    return kit::withhold_commands_unless_executable(std::move(remediation), rule, {&name, &region});
  }
  if (!guard) return kit::withhold_commands_for_unknown_account(std::move(remediation), rule, finding.account_id);
  return remediation;
}

BlastRadiusLevel NoRetentionLogGroup::assess_impact_reach(aws::Session&, const Json& resource,
                                                          const std::string&) const {
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  return BlastRadiusLevel::LOW;
}

}  // namespace drossmark::rules::overprovisioned::log_group_without_retention
