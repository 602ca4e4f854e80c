#include "drossmark/rules/idle/idle_log_group.hpp"

#include <algorithm>
#include <regex>
#include <stdexcept>

#include <fmt/format.h>

#include "drossmark/core/confidence.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "aws/pacing.hpp"
#include "aws/round_trips.hpp"
#include "drossmark/core/shared_call.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/kit/tag_recheck.hpp"
#include "drossmark/rules/kit/account_bound_proposal.hpp"
#include "drossmark/rules/kit/account_guard.hpp"
#include "drossmark/rules/kit/activity_recheck.hpp"
#include "drossmark/rules/kit/approval_workflow.hpp"
#include "drossmark/rules/kit/dependents.hpp"
#include "drossmark/rules/kit/log_groups.hpp"
#include "drossmark/rules/kit/references.hpp"
#include "drossmark/rules/kit/removal_finding.hpp"
#include "drossmark/rules/kit/removal_proposal.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::idle::idle_log_group {
namespace {
using core::confidence::ConfidenceEngine;
using core::confidence::ConfidenceSignal;
using core::rehearsal::ApiCallDescriptor;
using kit::TagMap;

const std::string LOGGER = "drossmark.rules.idle.idle_log_group";
constexpr double IDLE_AFTER_DAYS = 30.0;
constexpr double FULL_SCORE_DAYS = 60.0;
constexpr const char* IMPACT_REACH_REASON = "Log groups have no downstream resource dependencies";
constexpr const char* USED_REACH_REASON = "Other resources read from or write to this log group (drossmark findings names them under IN USE)";
constexpr const char* UNREAD_REACH_REASON =
    "Not every place that can use this log group could be read (see dependency_checks_unread)";

// What the newest stream says: whether any stream exists, and the age in days of the newest event
// (none without a usable timestamp). None when the streams could not be listed.
struct Streams {
  bool any = false;
  std::optional<double> last_event_age_days;
};

// The read of a group's newest stream, shared: the read-ahead below makes it, the walk meets its answer.
std::shared_ptr<const core::CallResult> newest_stream_read(const kit::Scan& s, const std::string& group) {
  return kit::log_group_read(s, "DescribeLogStreams", group,
                            {{"orderBy", "LastEventTime"}, {"descending", true}, {"limit", 1}});
}

Streams streams_of(const Json& answer, const Timestamp& scan_time) {
  const Json& streams = kit::members(answer, "logStreams");
  Streams st;
  st.any = !streams.empty();
  if (st.any) {
    const auto millis = json_number(streams[0], "lastEventTimestamp");
    if (millis && *millis != 0) {
      const Timestamp last_event = Timestamp::from_unix_micros(static_cast<std::int64_t>(*millis) * 1000);
      st.last_event_age_days = scan_time.days_since(last_event);
    }
  }
  return st;
}

// Whether the newest stream leaves the group idle: no stream, or none with an event in IDLE_AFTER_DAYS.
bool idle_by(const Streams& st) {
  return !st.any || (st.last_event_age_days && *st.last_event_age_days > IDLE_AFTER_DAYS);
}

std::optional<Streams> newest_stream(const kit::Scan& s, const std::string& group, const Timestamp& scan_time) {
  try {
    return streams_of(newest_stream_read(s, group)->answer_or_throw(), scan_time);
  } catch (const std::exception& e) {
    log::get(LOGGER)->debug("Failed to describe streams for {}: {}", group, kit::error_name(e));
    s.absorb_failure("logs:DescribeLogStreams", e, 1);
    return std::nullopt;
  }
}

// Reads ahead what the walk over a page of groups then asks: each group's newest stream, then at once
// for an idle one its subscription filters and its own tags (the exemption is first judged on the
// region's one tagging listing; the own tags confirm it before a finding is made), each
// group's reads one after the other and the groups side by side: a group's filters wait for its own
// stream read only, not for the page's. No more at once than the rates keep busy at the round trips seen
// (streams 25 a second, filters 5: threads waiting their turn on the filters' rate would hold helper
// threads other regions' reads need), at most GROUP_READS_AT_ONCE. Failures are kept with their reads:
// the walk records them.
constexpr std::size_t GROUP_READS_AT_ONCE = 8;
std::size_t group_reads_at_once() {
  return aws::pacing::useful_width({{"logs", "DescribeLogStreams", 1},
                                    {"logs", "DescribeSubscriptionFilters", 1},
                                    {"logs", "ListTagsLogGroup", 1}},
                                   GROUP_READS_AT_ONCE);
}
void read_ahead(const kit::Scan& s, const Json& group) {
  const auto name = json_string(group, "logGroupName");
  if (!name || name->empty()) return;
  const auto streams = newest_stream_read(s, *name);
  if (streams->error || !idle_by(streams_of(streams->answer_or_throw(), s.scan_time()))) return;
  kit::log_group_read(s, "DescribeSubscriptionFilters", *name);
  try {
    // Only for a group the listed tags leave in: the walk reads no own tags of an exempt one.
    if (kit::is_exempt(s.exemption_checker(), kit::log_group_tags(s, *name), s.scan_time())) return;
    kit::own_tags(s, kit::OwnTags::LOG_GROUP, *name);  // its failure is kept for the walk to meet
  } catch (const std::exception&) {
  }
}

// An account-level subscription filter policy of the region: it streams every group of the account but
// the ones its selection criteria (`LogGroupName NOT IN [...]`) leave out. It names no group, so it is
// evidence on the groups it selects, never a dependent: deleting a group does not break the policy.
struct AccountPolicy {
  std::string name;
  std::vector<std::string> excluded;
};

// The names a selection criteria text `LogGroupName NOT IN ["a", "b"]` leaves out (none for another form).
std::vector<std::string> excluded_groups(const std::string& criteria) {
  static const std::regex form(R"(^\s*LogGroupName\s+NOT\s+IN\s*\[(.*)\]\s*$)");
  static const std::regex quoted("\"([^\"]*)\"");
  std::smatch m;
  std::vector<std::string> names;
  if (!std::regex_match(criteria, m, form)) return names;
  const std::string list = m[1].str();
  for (auto it = std::sregex_iterator(list.begin(), list.end(), quoted); it != std::sregex_iterator(); ++it)
    names.push_back((*it)[1].str());
  return names;
}

// The region's account-level subscription filter policies, every page, read once per account scan and
// region by the input the reference map reads them with (one read for both: core::shared_call); none
// after recording a failed read (they decide nothing, so no group is made unknown by it).
std::shared_ptr<const std::vector<AccountPolicy>> account_policies(const kit::Scan& s) {
  try {
    return s.shared<std::vector<AccountPolicy>>("logs:account-subscription-policies", [&] {
      std::vector<AccountPolicy> out;
      const auto read = core::shared_call(s.session(), s.shared_reads(), s.region(), "logs",
                                          "DescribeAccountPolicies", {{"policyType", "SUBSCRIPTION_FILTER_POLICY"}});
      // No policy of the type answers ResourceNotFoundException on the first page: none, as the map
      // reads it.
      if (read->error && read->pages_before_error == 0) try {
          std::rethrow_exception(read->error);
        } catch (const aws::ServiceError& e) {
          if (e.code() == "ResourceNotFoundException") return out;
          throw;
        }
      for (const Json& page : read->pages_or_throw())
        for (const Json& p : kit::members(page, "accountPolicies"))
          out.push_back({.name = json_string(p, "policyName").value_or(""),
                         .excluded = excluded_groups(json_string(p, "selectionCriteria").value_or(""))});
      return out;
    });
  } catch (const aws::Error& e) {
    s.absorb_failure("logs:DescribeAccountPolicies", e);
    return nullptr;
  }
}

// What uses a group: what the account's services name it in (the writers: trails, flow logs, functions,
// task definitions, deliveries... and its readers), asked of the reference map; and the group's own
// record and configuration: its deletion protection, the subscription filters that stream its events
// out and the metric filters that count them. The account's subscription filter policies ride along.
kit::Usage usage_of_group(const kit::Scan& s, const Json& group, const std::string& name,
                          const std::vector<AccountPolicy>* policies) {
  kit::Candidate candidate{.type = kit::ResourceType::LOG_GROUP, .id = name};
  if (auto arn = json_string(group, "arn"); arn && !arn->empty()) candidate.arn = *arn;
  kit::Usage usage = kit::usage_of(s, candidate);
  auto own = [&](const std::string& operation, std::string resource, const std::string& field,
                 references::Outcome outcome = references::Outcome::BLOCKS) {
    usage.references.push_back(
        {.service = "logs", .operation = operation, .resource = std::move(resource), .field = field, .outcome = outcome});
  };
  if (group.contains("deletionProtectionEnabled") && group["deletionProtectionEnabled"] == true)
    own("logs:DescribeLogGroups", "deletion protection of " + name, "logGroups[].deletionProtectionEnabled");
  auto per_group = [&](const char* operation, const char* api, const char* list, const char* label,
                       const char* name_key, const char* field) {
    try {
      // The group's filters as the reference map reads them: one read for both.
      const auto read = kit::log_group_read(s, api, name);
      for (const Json& page : read->pages_or_throw())
        for (const Json& f : kit::members(page, list)) {
          // Only the group's own filters count (each answer names the group it belongs to).
          if (json_string(f, "logGroupName").value_or(name) != name) continue;
          // Built with fmt: g++ 12 with precompiled headers warns (-Warray-bounds) on a chain of
          // string + here, a false positive that -Werror turns into a failed build.
          own(operation, fmt::format("{} {}", label, json_string(f, name_key).value_or("?")), field);
        }
    } catch (const aws::Error& e) {
      s.absorb_failure(operation, e, 1);
      usage.unread.push_back({.operation = operation, .reason = kit::error_name(e)});
    }
  };
  per_group("logs:DescribeSubscriptionFilters", "DescribeSubscriptionFilters", "subscriptionFilters",
            "subscription filter", "filterName", "subscriptionFilters[].logGroupName");
  if (policies)
    for (const auto& p : *policies)
      if (std::find(p.excluded.begin(), p.excluded.end(), name) == p.excluded.end())
        own("logs:DescribeAccountPolicies", "account subscription filter policy " + p.name,
            "accountPolicies[].selectionCriteria", references::Outcome::RIDES_ALONG);
  return usage;
}

// The Terraform resource name: every character a label cannot hold ("/", "-", ".", "#") becomes "_",
// leading "_" dropped ("/aws/lambda/f" -> "aws_lambda_f", "/app/x.y" -> "app_x_y").
std::string terraform_name(const std::string& name) {
  const std::string label = kit::terraform_identifier(name);
  return label.substr(std::min(label.find_first_not_of('_'), label.size()));
}
}  // namespace

IdleCloudWatchLogGroup::IdleCloudWatchLogGroup()
    : BaseRule({
          .rule_id = "AWS-CWL-001",
          .resource_type = "logs:log-group",
          .category = kit::Category::IDLE,
          .cloud = kit::Cloud::AWS,
          .required_permissions = providers::aws::access_grants::rule_permissions("AWS-CWL-001"),
          .api_calls = kit::with_calls({ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                        ApiCallDescriptor("logs", "describe_log_groups", "fixed", 1,
                                          "Paginated list of all log groups"),
                        ApiCallDescriptor("logs", "describe_log_streams", "per_resource", 1,
                                          "Check last event timestamp per log group"),
                        kit::tag_listing_call("log groups"),
                        ApiCallDescriptor("logs", "describe_subscription_filters", "per_resource_conditional", 1,
                                          "Subscription filters streaming from each idle log group"),
                        ApiCallDescriptor("logs", "list_tags_log_group", "per_resource_conditional", 1,
                                          "The own tags of an idle log group proposed for removal (the tag "
                                          "listing can lag)"),
                        // The reference map's listing too: one read of the region's for both.
                        ApiCallDescriptor("logs", "describe_account_policies", core::rehearsal::PER_REGION_SHARED, 1,
                                          "Account-level subscription filter policies, once per region (shared "
                                          "with the reference map)")},
                       // What names an idle group: the reference map's reads, shared by every rule.
                       kit::usage_calls({kit::ResourceType::LOG_GROUP})),
      }) {}

std::vector<Finding> IdleCloudWatchLogGroup::scan(aws::Session& session, const std::string& region,
                                                  const std::string& tenant_id, ScanOptions options) const {
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  s.account_id_from_sts();

  std::optional<std::shared_ptr<const std::vector<AccountPolicy>>> policies;  // read on the first idle group
  std::vector<Finding> findings;
  // Each group's newest stream, and an idle one's subscription filters, are read once the listing is: a
  // progress display counts the time they take at their rates.
  const auto& pages = kit::region_log_groups(s)->pages_or_throw();
  kit::ItemReads reads(
      s, {{"logs", "DescribeLogStreams"}, {"logs", "DescribeSubscriptionFilters"}, {"logs", "ListTagsLogGroup"}},
      pages, "logGroups");
  // Each group's reads go on side by side, the next page's among them, while the walk judges the groups
  // already read, in listing order: a walk waiting for the reference map holds up none of them (what they
  // keep is in the scan's shared reads).
  const std::vector<const Json*> groups = kit::items_of(pages, "logGroups");
  kit::walk_with_reads_ahead<char>(
      groups.size(), group_reads_at_once,
      [&](std::size_t i, char&) {
        const auto turn = reads.item();  // counted off as the group's reads end
        read_ahead(s, *groups[i]);
      },
      [&](std::size_t i, char&) {
        const Json& group = *groups[i];
        try {
          const std::string name = kit::required_text(group, "logGroupName", "DescribeLogGroups");
          const Json stored_bytes =
              group.contains("storedBytes") && !group["storedBytes"].is_null() ? group["storedBytes"] : Json(0);
          const Json retention = group.contains("retentionInDays") ? group["retentionInDays"] : Json(nullptr);

          const auto streams = newest_stream(s, name, s.scan_time());
          if (!streams) {
            kit::warn_skipped(LOGGER, rule_id(), "log group", name, "CloudWatch Logs DescribeLogStreams",
                              "last event time");
            return;
          }
          if (!idle_by(*streams)) return;

          // A group whose tags cannot be read is not judged: its exemption is unknown.
          TagMap tags;
          try {
            tags = kit::log_group_tags(s, name);
          } catch (const std::exception& e) {
            log::get(LOGGER)->debug("Failed to fetch tags for {}: {}", name, kit::error_name(e));
            s.absorb_failure(kit::TAG_LISTING_OPERATION, e, 1);
            return;
          }
          // Kept in the evidence for its readers; a group whose tags failed is no longer reported.
          const bool tag_fetch_failed = false;
          // A removal: a parked group is kept, as every removal keeps one.
          if (s.skip(name, tags, kit::Parking::Honoured)) return;
          // The listing's tags can lag behind a tag change: the group's own decide before it is proposed.
          if (auto own_tags = kit::confirmed_tags(s, kit::OwnTags::LOG_GROUP, name, tags, kit::Parking::Honoured))
            tags = std::move(*own_tags);
          else
            return;

          // Something that streams from, counts or writes to the group, or a place that could not be read,
          // keeps it from being a low-risk deletion.
          if (!policies) policies = account_policies(s);
          const kit::Usage usage = usage_of_group(s, group, name, policies->get());

          const bool has_owner = kit::has_owner_tag(tags);
          std::vector<ConfidenceSignal> signals;
          if (!streams->any)
            signals.push_back({"no_streams", true, 0.4, 1.0});
          else
            signals.push_back({"last_event_age", *streams->last_event_age_days, 0.4,
                               std::min(*streams->last_event_age_days / FULL_SCORE_DAYS, 1.0)});
          if (retention.is_null())
            signals.push_back({"no_retention", true, 0.3, 1.0});
          else
            signals.push_back({"has_retention", false, 0.3, 0.2});
          if (!has_owner)
            signals.push_back({"untagged", true, 0.3, 1.0});
          else
            signals.push_back({"tagged", false, 0.3, 0.2});
          const auto confidence = ConfidenceEngine().evaluate(signals);

          std::optional<double> monthly, adjusted;
          kit::PriceTrail price_trail;
          const double bytes = stored_bytes.is_number() ? stored_bytes.get<double>() : 0.0;
          if (s.cost_estimator() && bytes > 0) {
            monthly = s.cost_estimator()->estimate_monthly_waste("cloudwatch_log_group", region,
                                                                 "storage_per_gb_month", bytes / 1073741824.0);
            adjusted = s.adjusted_waste(monthly);
            if (!monthly)
              price_trail.unpriced(
                  pricing::price_source::missing_price("cloudwatch_log_group", "storage_per_gb_month", region));
          } else if (bytes == 0) {
            monthly = 0.0;
          }

          Json evidence = {
              {"has_streams", streams->any},
              {"tag_fetch_failed", tag_fetch_failed},
              {"last_event_age_days", streams->last_event_age_days
                                          ? Json(round_half_even(*streams->last_event_age_days, 1))
                                          : Json(nullptr)},
              {"retention_days", retention},
              {"stored_bytes", stored_bytes},
              {"lookback_days", 30},
              {"impact_reach_reason", usage.verdict() == references::Verdict::USED      ? USED_REACH_REASON
                                      : usage.verdict() == references::Verdict::UNKNOWN ? UNREAD_REACH_REASON
                                                                                        : IMPACT_REACH_REASON},
              {"cost_estimate_quality", "approximate"},
          };
          findings.push_back(kit::removal_finding(
              s, usage, price_trail,
              {.resource_id = name, .confidence = confidence, .evidence = std::move(evidence), .tags = tags,
               .reach_when_unused = BlastRadiusLevel::LOW, .estimated_monthly_waste_usd = monthly,
               .adjusted_monthly_waste_usd = adjusted}));
        } catch (...) {
          s.skip_item("logs:DescribeLogGroups", group, "logGroupName");
        }
      },
      groups.size());
  return findings;
}

Remediation IdleCloudWatchLogGroup::generate_remediation(const Finding& finding) const {
  const auto name = kit::place_shell_arg(finding.resource_id);
  const auto region = kit::place_shell_arg(finding.region);
  const std::string& rule = rule_id();
  // Log group names hold no quote, so the sanitised name is safe between single quotes.
  const std::string quoted = "'" + name.sanitized + "'";
  const std::string days = std::to_string(static_cast<int>(IDLE_AFTER_DAYS));
  const std::string in_region = " --region " + region.text;
  const auto guard = kit::account_guard(finding.account_id, finding.region);

  // What the script and the workflow both check right before the deletion: the name may have been
  // reused, the group written to again, or a filter added since the scan.
  std::vector<std::string> rechecks = {
      "# The name may have been reused, or the group written to again, since the scan: stop unless it",
      "# has no log stream, or none with an event in the last " + days + " days",
      "NEWEST=$(aws logs describe-log-streams --log-group-name " + quoted + in_region + " \\",
      "  --order-by LastEventTime --descending --limit 1 --no-paginate \\",
      "  --query '[length(logStreams), logStreams[0].lastEventTimestamp]' --output text)",
      "read -r STREAMS LAST_EVENT <<<\"$NEWEST\"",
      "if [ \"$STREAMS\" != \"0\" ]; then",
      "  case \"$LAST_EVENT\" in",
      "    ''|*[!0-9]*)",
      "      echo \"Log group " + name.sanitized +
          " has a log stream without a last event time, so it may be in use; nothing was changed.\" >&2",
      "      exit 1 ;;",
      "  esac",
      "  if [ $(( $(date +%s) * 1000 - LAST_EVENT )) -le $(( " + days + " * 86400000 )) ]; then",
      "    echo \"Log group " + name.sanitized + " had an event in the last " + days +
          " days, so it is not idle; nothing was changed.\" >&2",
      "    exit 1",
      "  fi",
      "fi",
      "# Deleting the group also deletes its subscription and metric filters: stop when it has any",
      "FILTERS=$(aws logs describe-subscription-filters --log-group-name " + quoted + in_region +
          " --query 'length(subscriptionFilters)' --output text)",
      "METRIC_FILTERS=$(aws logs describe-metric-filters --log-group-name " + quoted + in_region +
          " --query 'length(metricFilters)' --output text)",
      "if [ \"$FILTERS\" != \"0\" ] || [ \"$METRIC_FILTERS\" != \"0\" ]; then",
      "  echo \"Log group " + name.sanitized +
          " has $FILTERS subscription and $METRIC_FILTERS metric filter(s), so it is in use; nothing was changed.\" >&2",
      "  exit 1",
      "fi",
  };
  const auto kept = kit::tag_recheck_lines(kit::OwnTags::LOG_GROUP, quoted, region.text, "Log group " + name.sanitized,
                                           finding, kit::Parking::Honoured);
  rechecks.insert(rechecks.end(), kept.begin(), kept.end());
  const std::string delete_command = "aws logs delete-log-group --log-group-name " + quoted + in_region;

  std::vector<std::string> script = {
      "#!/bin/bash",
      kit::header_line(rule, name.sanitized),
      "set -euo pipefail",
      guard.value_or(""),
      "",
      "# Option 1: Set retention (less destructive)",
      "# aws logs put-retention-policy --log-group-name " + quoted + " --retention-in-days 1" + in_region,
      "",
      "# Option 2: Delete log group",
      kit::confirm_or_stop("Delete log group " + name.sanitized + "?"),
      "",
  };
  script.insert(script.end(), rechecks.begin(), rechecks.end());
  script.push_back("");
  script.push_back(delete_command);
  script.push_back("echo \"Deleted log group " + name.sanitized + "\"");
  std::vector<std::string> action = rechecks;
  action.push_back(delete_command);

  Remediation remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = kit::lines(script),
      .terraform = kit::terraform_removal_compact(
          rule, name.sanitized, "aws_cloudwatch_log_group.idle_" + terraform_name(name.sanitized)),
      // The workflow runs the script's checks before the deletion, not the bare command.
      .openops = kit::lines(kit::approved_action_workflow(
          "remediate-loggroup", {"      message: \"Idle log group " + name.sanitized + "\""},
          kit::checked_action(guard, action))),
      .preconditions = {"Log group has no active log streams",
                        "No application is configured to write to this log group"},
      .estimated_effort_minutes = 10,
      .rollback_steps = {"Warning: log group deletion is irreversible",
                         "Export logs to S3 before deletion if needed for compliance"},
      .reversible = false,
      .risk_summary = "Permanent log data loss if not exported before deletion",
  };

  // Something uses the group, or a source that could name it was not read: no command anywhere, only
  // what to do first (no retention command either: advice carries no account or region check, and a
  // short retention deletes the group's older events).
  if (!kit::usage_from_evidence(finding.evidence).allows_commands()) {
    remediation = kit::apply_usage(std::move(remediation), rule, name.sanitized, finding.evidence);
    remediation.preconditions.push_back("Remove or repoint every resource that uses this log group");
    remediation.risk_summary =
        "Advisory only: deleting this log group could break what uses it; permanent log data loss";
    return remediation;
  }
  // Names may hold "#" or run to 512 characters: a name the sanitiser changed names another group.
  remediation = kit::withhold_commands_unless_account_known(std::move(remediation), rule, finding.account_id);
  return kit::withhold_commands_unless_executable(std::move(remediation), rule, {&name, &region});
}

BlastRadiusLevel IdleCloudWatchLogGroup::assess_impact_reach(aws::Session&, const Json& resource,
                                                             const std::string&) const {
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  return BlastRadiusLevel::LOW;
}

}  // namespace drossmark::rules::idle::idle_log_group
