/*
 * Finds running EC2 instances that are busy in office hours and nearly idle outside them,
 * estimates what stopping them off hours would save, and proposes a schedule tag or advice. A scan
 * lists the instances, reads their hourly CPU ahead, then judges them in listing order by
 * comparing the means of the two kinds of hours. What the judging learns goes into the finding's
 * evidence, and the proposal is built from the finding alone. The evidence keys are thus a
 * contract between the two halves.
 */
#include "drossmark/rules/schedule_blindness/schedule_blind_instance.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include "drossmark/core/confidence.hpp"
#include "drossmark/pricing/snapshot.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/providers/aws/cloudwatch.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/kit/account_bound_proposal.hpp"
#include "drossmark/rules/kit/account_guard.hpp"
#include "drossmark/rules/kit/dependents.hpp"
#include "drossmark/rules/kit/guarded_change.hpp"
#include "drossmark/rules/kit/instance_usage.hpp"
#include "drossmark/rules/kit/references.hpp"
#include "drossmark/rules/overprovisioned/oversized_instance.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::schedule_blindness::schedule_blind_instance {
namespace {
using core::confidence::ConfidenceEngine;
using core::rehearsal::ApiCallDescriptor;
using providers::aws::cloudwatch::CloudWatchMetricsCollector;

// Throws on a value that is not a string; scan catches that for the one instance, so such a time
// is not counted as either kind of hour.
Timestamp timestamp_of(const Json& ts) {
  if (!ts.is_string()) throw kit::MissingField("CloudWatch answered a \"Timestamp\" that is not a time");
  return Timestamp::parse_iso(ts.get<std::string>());
}

std::string lower(const std::string& text) {
  std::string out = text;
  // std::tolower is undefined for negative values other than EOF, so each byte passes as unsigned
  // char; tag keys may hold non-ASCII text.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Kept in lower case because is_autoscaled compares it with a lower-cased key; AWS itself writes
// groupName, which would not match here.
constexpr const char* AUTOSCALING_TAG = "aws:autoscaling:groupname";

// The instance's hourly CPU over the lookback; none when the read failed.
std::optional<Json> hourly_cpu(const kit::Scan& s, CloudWatchMetricsCollector& cw,
                               const std::string& instance_id) {
  // Both the read ahead and the walk call this, so they ask for the same metric, period and
  // window. One average per hour over 14 days is about 336 datapoints at most.
  return cw.get_metric_statistics_checked("AWS/EC2", "CPUUtilization",
                                          Json::array({{{"Name", "InstanceId"}, {"Value", instance_id}}}),
                                          {.statistics = std::vector<std::string>{"Average"},
                                           .period_seconds = 3600,
                                           .lookback_days = LOOKBACK_DAYS,
                                           .scan_time = s.scan_time()});
}

}  // namespace

// Weekdays count from Monday as 0, so 5 and 6 are the weekend. The end hour is excluded: Friday
// 19:59 is business time, Friday 20:00 is not. A full week splits into 60 business and 108 off
// hours. scan repeats these hours as text in business_hours_definition.
bool is_business_hours(const Timestamp& t) {
  if (t.weekday() >= 5) return false;
  return t.hour() >= 8 && t.hour() < 20;
}

// Wider than the test scan uses: a group tag counts here, whereas scan takes only
// schedule_tag_keys, so a group member without a schedule key is judged there as untagged.
bool has_schedule_tags(const TagMap& tags) {
  return is_autoscaled(tags) || !schedule_tag_keys(tags).empty();
}

std::vector<std::string> schedule_tag_keys(const TagMap& tags) {
  static const std::set<std::string> keys = {"schedule", "auto:start", "auto:stop", "drossmark:schedule"};
  std::vector<std::string> found;
  for (const auto& [key, value] : tags)
    if (keys.count(lower(key))) found.push_back(key);
  return found;
}

bool is_autoscaled(const TagMap& tags) {
  for (const auto& [key, value] : tags)
    if (lower(key) == AUTOSCALING_TAG) return true;
  return false;
}

// Compares how full each kind of hour is, not the raw counts, because a week has more off hours
// than business hours. From Monday 00:00 to Sunday 23:00 there are 60 and 108 of them: 60 and 108
// datapoints give 1 / 1 = 1, while 60 and 12 give about 0.11.
std::optional<double> off_hours_running_ratio(const std::vector<Timestamp>& business,
                                              const std::vector<Timestamp>& off_hours) {
  if (business.empty() || off_hours.empty()) return std::nullopt;
  // CloudWatch does not promise datapoints in time order, so the ends of the span are searched for
  // across both lists instead of being taken from front and back.
  Timestamp first = business.front(), last = business.front();
  for (const auto* list : {&business, &off_hours})
    for (const Timestamp& t : *list) {
      if (t.micros_since(first) < 0) first = t;
      if (last.micros_since(t) < 0) last = t;
    }
  // The hours of each kind the span offers: what a datapoint every hour would fill.
  double business_hours = 0, off_hours_total = 0;
  // Microseconds become hours. The loop below includes both ends: datapoints at 09:00 and 12:00
  // are three hours apart but cover four hourly slots.
  const double span_hours = static_cast<double>(last.micros_since(first)) / 3.6e9;
  for (long long h = 0; h <= static_cast<long long>(span_hours); ++h)
    (is_business_hours(first.plus_seconds(static_cast<double>(h) * 3600.0)) ? business_hours
                                                                            : off_hours_total) += 1;
  // Guards the two divisions below; the business density cannot be zero either, as an empty list
  // returned at the top.
  if (business_hours == 0 || off_hours_total == 0) return std::nullopt;
  const double business_density = static_cast<double>(business.size()) / business_hours;
  const double off_density = static_cast<double>(off_hours.size()) / off_hours_total;
  return off_density / business_density;
}

// Declares the permissions, looked up by the same rule id, and the AWS calls with how often they
// occur. A new read in scan belongs here as well, and the 14-day window in the text has to follow
// LOOKBACK_DAYS.
ScheduleBlindEC2Instance::ScheduleBlindEC2Instance()
    : BaseRule({
          .rule_id = "AWS-EC2-003",
          .resource_type = "ec2:instance",
          .category = kit::Category::SCHEDULE_BLINDNESS,
          .cloud = kit::Cloud::AWS,
          .required_permissions = providers::aws::access_grants::rule_permissions("AWS-EC2-003"),
          .api_calls = kit::with_calls(
              {ApiCallDescriptor("ec2", "describe_instances", "fixed", 1, "Paginated list of running instances"),
               ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                 "Hourly CPU datapoints per instance (14-day window, 1-hour period)")},
              kit::usage_calls({kit::ResourceType::INSTANCE})),
      }) {}

// An instance yields at most one finding, after the exemption, data and threshold checks and, if
// tagged, the off-hours density check. Price and usage are looked up last, so only instances that
// pass cost those steps.
std::vector<Finding> ScheduleBlindEC2Instance::scan(aws::Session& session, const std::string& region,
                                                    const std::string& tenant_id, ScanOptions options) const {
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  auto ec2 = s.client("ec2");
  CloudWatchMetricsCollector rule_cw(session, region);

  std::vector<Finding> findings;
  const Json running = {{"Filters", {{{"Name", "instance-state-name"}, {"Values", {"running"}}}}}};
  // Each item's own reads, announced once the listing is read: a progress display tells their time at
  // AWS's rates.
  const auto listed_pages = ec2->paginate_all("DescribeInstances", running);
  kit::ItemReads item_reads(s, {{"cloudwatch", "GetMetricStatistics"}}, listed_pages, "Reservations", "Instances");
  // These point into listed_pages, so the pages have to outlive the walk and stay unmodified.
  const std::vector<const Json*> instances = kit::items_of(listed_pages, "Reservations", "Instances");
  // The instances' hourly CPU is read side by side (for those no exemption keeps out); the walk judges
  // each in listing order.
  kit::walk_with_reads_ahead<kit::MetricsAhead>(
      instances.size(), kit::metric_reads_at_once(),
      [&](std::size_t i, kit::MetricsAhead& ahead) {
        // A missing id is passed over quietly here, because the walk meets the same instance again
        // and raises the error there through required_text.
        const auto id = json_string(*instances[i], "InstanceId");
        if (!id || id->empty() ||
            kit::is_exempt(s.exemption_checker(), kit::tags_of(*instances[i]), s.scan_time()))
          return;
        // The answer is dropped on purpose: this call only has the metric read early, and the walk
        // asks again through the collector item_metrics returns.
        hourly_cpu(s, kit::metrics_ahead(s, ahead), *id);
      },
      [&](std::size_t i, kit::MetricsAhead& ahead) {
        const Json& instance = *instances[i];
        try {
          const auto turn = item_reads.item();
          CloudWatchMetricsCollector& cw = kit::item_metrics(ahead, rule_cw);
          const std::string instance_id = kit::required_text(instance, "InstanceId", "DescribeInstances");
          const std::string instance_type = json_string(instance, "InstanceType").value_or("unknown");
          const TagMap tags = kit::tags_of(instance);
          const std::vector<std::string> schedule_keys = schedule_tag_keys(tags);
          const bool tagged = !schedule_keys.empty();
          // The test in the read ahead only saves metric reads; this one, which also takes the id,
          // keeps the instance out of the findings.
          if (s.is_exempt(instance_id, tags)) return;

          const auto datapoints = hourly_cpu(s, cw, instance_id);
          if (!datapoints) {
            // Unread CPU is no evidence of a pattern: the instance stays unjudged.
            s.absorb_failure(kit::metric_operation("AWS/EC2", "CPUUtilization"), cw.last_failure(), 1);
            return;
          }
          // An empty answer is a successful read with nothing to judge, unlike the failed read
          // above, so no failure is recorded.
          if (datapoints->empty()) return;

          std::vector<double> business, off_hours;
          std::vector<Timestamp> business_times, off_hours_times;
          for (const Json& dp : *datapoints) {
            // A datapoint without a time belongs to neither kind of hour and is passed over. A
            // wrongly typed time or average throws instead, which ends the judging of this
            // instance.
            if (!dp.is_object() || !dp.contains("Timestamp") || dp["Timestamp"].is_null()) continue;
            const Timestamp at = timestamp_of(dp["Timestamp"]);
            double average = 0.0;
            if (dp.contains("Average")) {
              if (!dp["Average"].is_number())
                throw kit::MissingField("CloudWatch answered an \"Average\" that is not a number");
              average = dp["Average"].get<double>();
            }
            // Values and times go to matching lists: the values make the means, the times serve
            // only the density check for tagged instances.
            const bool in_business = is_business_hours(at);
            (in_business ? business : off_hours).push_back(average);
            (in_business ? business_times : off_hours_times).push_back(at);
          }
          // Each mean needs at least one datapoint, or its division would be 0 / 0. An instance
          // launched on a Saturday, for example, has no business hours until Monday 08:00 UTC.
          if (business.empty() || off_hours.empty()) return;
          double sum_business = 0.0, sum_off = 0.0;
          for (double v : business) sum_business += v;
          for (double v : off_hours) sum_off += v;
          const double avg_business = sum_business / static_cast<double>(business.size());
          const double avg_offhours = sum_off / static_cast<double>(off_hours.size());
          // Both limits are strict: means of 4.9 off hours and 15.1 in business hours qualify,
          // while exactly 5.0 or exactly 15.0 does not.
          if (avg_offhours >= OFF_HOURS_CPU_THRESHOLD) return;
          if (avg_business <= BUSINESS_CPU_THRESHOLD) return;
          // A schedule tag a scheduler acts on leaves the stopped hours without datapoints.
          std::optional<double> running_ratio;
          // Without a schedule tag the CPU pattern suffices. With one, a ratio of 0.11 means the
          // instance is mostly stopped off hours and is left alone, while 1.0 means it runs on and
          // is reported.
          if (tagged) {
            running_ratio = off_hours_running_ratio(business_times, off_hours_times);
            if (!running_ratio || *running_ratio < OFF_HOURS_RUNNING_MIN_RATIO) return;
          }

          kit::PriceTrail price_trail;
          const std::optional<double> listed =
              overprovisioned::oversized_instance::get_hourly_price(instance_type, region, &price_trail);
          const double price = listed.value_or(FALLBACK_HOURLY_PRICE);
          // The trail is cleared before the fallback is noted, so that it tells only of the
          // default used and not of the lookup that found nothing.
          if (!listed) {
            // The rule's own default stands in: a fallback, not a missing amount.
            price_trail = {};
            price_trail.fallback(pricing::price_source::missing_price("ec2_instance", instance_type, region) +
                                 ", nor a built-in us-east-1 price: priced at the rule's default of $" +
                                 fixed_text(FALLBACK_HOURLY_PRICE, 2) + "/hr");
          }
          // Counts 90 percent of the off-hours cost. At 0.10 USD an hour, 730 x 0.7619 = 556.19
          // hours cost 55.62, and 0.9 of that gives 50.06 a month.
          const double saving = round_half_even(price * OFF_HOURS_PER_MONTH * 0.9, 2);
          // The floor of 0.1 avoids dividing by zero for a fully idle instance: 20 against 0 gives
          // 200. Past the two limits above, the ratio exceeds 15 / 5 = 3, so its capped score
          // below comes out as 1.0.
          const double ratio = avg_business / std::max(avg_offhours, 0.1);
          // The weights add up to 1. Idleness scores higher the nearer the off-hours mean is to
          // zero: 2.0 gives 1 - 2 / 5 = 0.6, and 4.5 gives 0.1.
          const auto confidence = ConfidenceEngine().evaluate({
              {.name = "off_hours_idle",
               .value = avg_offhours,
               .weight = 0.5,
               .score = std::max(0.0, 1.0 - avg_offhours / OFF_HOURS_CPU_THRESHOLD)},
              {.name = "business_vs_off_ratio", .value = ratio, .weight = 0.3, .score = std::min(ratio, 1.0)},
              // A tag that nothing acts on is weaker evidence of no schedule than no tag at all.
              {.name = "no_schedule_tags", .value = !tagged, .weight = 0.2, .score = tagged ? 0.5 : 1.0},
          });
          // generate_remediation reads the two CPU means, has_schedule_tags and schedule_tag_keys
          // back by name, so renaming one here changes the proposal without a compile error.
          // Rounding comes after the limits were tested: an off-hours mean of 4.96 qualifies and
          // is shown as 5.0.
          Json evidence = {
              {"instance_type", instance_type},
              {"avg_business_cpu_pct", round_half_even(avg_business, 1)},
              {"avg_offhours_cpu_pct", round_half_even(avg_offhours, 1)},
              {"business_hours_definition", "Mon-Fri 08:00-20:00 UTC"},
              {"off_hours_pct", round_half_even(OFF_HOURS_FRACTION * 100, 1)},
              {"lookback_days", LOOKBACK_DAYS},
              {"has_schedule_tags", tagged},
              {"current_hourly_price_usd", price},
              {"impact_reach_reason", "Scheduling change requires coordination with workload owners"},
              {"cost_estimate_quality", "approximate"},
          };
          // running_ratio holds a value here, because the density check above returned when a
          // tagged instance had none.
          if (tagged) {
            evidence["schedule_tag_keys"] = schedule_keys;
            evidence["offhours_running_ratio"] = round_half_even(*running_ratio, 2);
            evidence["schedule_tag_note"] =
                "The instance carries a schedule tag, but its CPU shows it running off hours: no scheduler "
                "acts on the tag";
          }
          price_trail.mark(evidence);
          // A group, fleet or stack starts and stops its instances: the lever is a scheduled action on
          // it, never a tag on one instance (advice, no command). Read only for instances that qualify.
          const auto recorded = kit::recorded_manager(instance, tags);
          const kit::Usage usage = kit::instance_usage(s, instance, recorded);
          // Both marks must be in the evidence before it is moved into the finding: with_usage has
          // no session and learns about managers and dependents from finding.evidence only.
          kit::mark_instance_manager(evidence, kit::manager_of(recorded, usage));
          kit::mark_usage(evidence, usage);
          findings.push_back(s.finding_with_remediation({
              .resource_id = instance_id,
              .confidence = confidence,
              .evidence = std::move(evidence),
              .tags = tags,
              .impact_reach = kit::reach(usage, BlastRadiusLevel::MEDIUM),
              .ownership_signal = kit::OwnershipSignal::UNKNOWN,
              .estimated_monthly_waste_usd = saving,
              .scanned_at_from_scan_time = false,
          }));
        } catch (...) {
          // Takes whatever judging one instance throws, including the MissingField raised for
          // malformed answers. Catching inside the callback ties the failure to this instance.
          s.skip_item("ec2:DescribeInstances", instance, "InstanceId");
        }
      });
  return findings;
}

namespace {
// The proposal left by what manages or names the instance (kit::instance_proposal): a schedule on the
// group that owns it, or no command while something else needs it or may.
Remediation with_usage(const std::string& rule, const Finding& finding, const kit::PlacedArg& id,
                       Remediation remediation) {
  // Takes the finished proposal by value and gets back a possibly changed one, plus whether its
  // commands were withheld.
  auto [proposal, withheld] = kit::instance_proposal(std::move(remediation), rule, id.sanitized,
                                                     finding.evidence, kit::ManagedChange::Schedule);
  // A structured binding is not moved implicitly on return, hence the explicit std::move here and
  // at the end.
  if (!withheld) return std::move(proposal);
  // The caller's texts speak of changing this instance directly, which is no longer on offer, so
  // they are replaced; the rollback list is emptied as there is no change to undo.
  proposal.preconditions = {"Verify application can tolerate nightly stops",
                            "Confirm business hours alignment with team timezone",
                            "Schedule the instance where its launches are defined, once nothing else needs it "
                            "running off hours"};
  proposal.rollback_steps = {};
  proposal.risk_summary =
      "Advisory only: something manages or names this instance, or may, so no command is proposed";
  return std::move(proposal);
}
}  // namespace

// Builds one of two proposals: advice without commands for an instance that already has a schedule
// tag, otherwise a script and a Terraform snippet that add one. Both pass through with_usage,
// which may still replace them.
Remediation ScheduleBlindEC2Instance::generate_remediation(const Finding& finding) const {
  // id.text is the form for shell commands, id.sanitized the one for comments, messages and the
  // Terraform snippet.
  const auto id = kit::place_shell_arg(finding.resource_id);
  // Numbers only: text evidence in a comment line could start a live line with a newline.
  const std::string off = kit::evidence_number_text(finding.evidence, "avg_offhours_cpu_pct", 0);
  const std::string business = kit::evidence_number_text(finding.evidence, "avg_business_cpu_pct", 0);
  // A finding whose evidence lacks this flag counts as untagged and gets the tagging proposal.
  const bool tagged = json_bool(finding.evidence, "has_schedule_tags").value_or(false);
  const std::vector<std::string> alert = {
      "# Schedule-Blind Instance Alert",
      "# Instance: " + id.sanitized,
      "# Off-hours CPU: " + off + "%",
      "# Business CPU: " + business + "%",
  };

  if (tagged) {
    // Another tag changes nothing when no scheduler reads tags: the fix is the scheduler.
    std::string keys;
    // Tag keys are free text, so each passes through comment_text before it joins a comment line.
    // The keys schedule and auto:stop come out as "schedule, auto:stop"; an empty result is shown
    // as unknown.
    if (const auto it = finding.evidence.find("schedule_tag_keys");
        it != finding.evidence.end() && it->is_array())
      for (const Json& key : *it)
        if (key.is_string())
          keys += (keys.empty() ? "" : ", ") + kit::comment_text(key.get<std::string>());
    std::vector<std::string> text = alert;
    text.push_back("# Schedule tag(s) present: " + (keys.empty() ? std::string("unknown") : keys));
    text.push_back("# Action: Make a scheduler act on the schedule tag; the instance still runs off hours");
    return with_usage(rule_id(), finding, id, Remediation{
        .safe_to_automate = false,
        .requires_approval = true,
        .cli_script = std::nullopt,
        .terraform = std::nullopt,
        .openops = kit::lines(text),
        .preconditions = {"Verify application can tolerate nightly stops",
                          "Confirm business hours alignment with team timezone",
                          "Find why no scheduler acts on the instance's schedule tag (none deployed in this "
                          "account and region, or it expects another key or value)"},
        .estimated_effort_minutes = 20,
        .rollback_steps = {},
        .reversible = true,
        .risk_summary =
            "None — advisory only. The schedule tag alone stops nothing: a scheduler must act on "
            "it to stop the instance off hours.",
    });
  }

  // May hold nothing, in which case the script gets an empty line in its place; the account check
  // at the end of this method then decides whether the commands stay.
  const auto guard = kit::account_guard(finding.account_id, finding.region);
  const auto region = kit::place_shell_arg(finding.region);
  // One snippet per instance: a fixed label would make two snippets one resource.
  const std::string label = "schedule_" + kit::terraform_identifier(id.sanitized);
  std::vector<std::string> alert_lines = alert;
  alert_lines.push_back("# Action: Configure Instance Scheduler or add schedule tags");
  // The instance's tags are read again before the tag goes on: an exemption put on since the scan keeps
  // it as it is (its scan reports parked instances, so parking does not), and a Schedule tag set since
  // is someone's schedule, kept, not replaced.
  const kit::GuardedChange change{
      .tags = kit::OwnTags::EC2,
      .resource = id.text,
      .subject = "Instance " + id.sanitized,
      .parking = kit::Parking::Ignored,
      .rechecks = {
          "# A Schedule tag set since the scan is someone's schedule: it is kept, not replaced.",
          "CURRENT=$(aws ec2 describe-tags --region " + region.text + " --filters Name=resource-id,Values=" +
              id.text + " Name=key,Values=Schedule --query 'Tags[0].Value' --output text)",
          "if [ \"$CURRENT\" != \"None\" ]; then",
          "  echo \"Instance " + id.sanitized + " already carries a Schedule tag; nothing was changed.\" >&2",
          "  exit 1",
          "fi",
      }};
  // Order matters: set -e comes first so that a failing check ends the script, then the account
  // guard, then the rechecks, and the change itself last. In the recheck, the CLI's text output
  // prints None when the query finds no Schedule tag, which is the one answer that lets the script
  // go on.
  std::vector<std::string> script = {"#!/bin/bash", "set -euo pipefail", guard.value_or("")};
  for (auto& line : kit::change_checks(finding, change)) script.push_back(std::move(line));
  // schedule_tag_keys matches this key without regard to case, so a later scan sees the instance
  // as tagged and reports it only if it still runs off hours.
  script.push_back("aws ec2 create-tags --region " + region.text + " --resources " + id.text +
                   " --tags Key=Schedule,Value=office-hours");
  // The script and the Terraform snippet set the same key and value, and a precondition names them
  // too, so a change to one must be made in all three.
  Remediation remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = kit::lines(script),
      .terraform = kit::lines({
          "# Add schedule tag to instance " + id.sanitized,
          "resource \"aws_ec2_tag\" \"" + label + "\" {",
          "  resource_id = \"" + id.sanitized + "\"",
          "  key         = \"Schedule\"",
          "  value       = \"office-hours\"",
          "}",
      }),
      .openops = kit::lines(alert_lines),
      .preconditions = {"Verify application can tolerate nightly stops",
                        "Confirm business hours alignment with team timezone",
                        "A scheduler acts on the Schedule=office-hours tag in this account and region"},
      .estimated_effort_minutes = 20,
      .rollback_steps = {"Remove the Schedule tag from the instance"},
      .reversible = true,
      .risk_summary =
          "None — tagging is non-destructive. The tag alone stops nothing: a scheduler must act on "
          "the Schedule tag to stop the instance off hours.",
  };
  // Runs before the other two filters because it may remove both commands; with none left there is
  // nothing more to withhold, and its advisory text is returned as it is.
  remediation = with_usage(rule_id(), finding, id, std::move(remediation));
  if (!remediation.cli_script && !remediation.terraform) return remediation;
  // The id and the region are both passed because both are placed in the commands.
  remediation = kit::withhold_commands_unless_executable(std::move(remediation), rule_id(), {&id, &region});
  return kit::withhold_commands_unless_account_known(std::move(remediation), rule_id(), finding.account_id);
}


// The answer is fixed and matches the level scan hands to kit::reach; the resource's content is
// not looked at, only that it is an object.
BlastRadiusLevel ScheduleBlindEC2Instance::assess_impact_reach(aws::Session&, const Json& resource,
                                                               const std::string&) const {
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  return BlastRadiusLevel::MEDIUM;
}

}  // namespace drossmark::rules::schedule_blindness::schedule_blind_instance
