/*
 * Finds running EC2 instances whose CPU stays low, names the next smaller type and drafts the
 * commands to resize them. The scan lists the instances, reads their CPU metrics ahead in
 * parallel, then judges each one in listing order and turns the low ones into findings. The
 * step-down functions pick the target type from the family tables or the pricing snapshot, and the
 * price functions put a monthly saving on the step. Remediation works later from the finding
 * alone: the types, the average CPU and the manager and usage marks it relies on must already be
 * in the evidence. It first builds the full script and workflow, then withholds the commands if
 * the target, the account or the instance's manager does not allow them.
 */
#include "drossmark/rules/overprovisioned/oversized_instance.hpp"

#include <algorithm>
#include <stdexcept>

#include "drossmark/core/confidence.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/providers/aws/cloudwatch.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/kit/account_guard.hpp"
#include "drossmark/rules/kit/dependents.hpp"
#include "drossmark/rules/kit/approval_workflow.hpp"
#include "drossmark/rules/kit/instance_usage.hpp"
#include "drossmark/rules/kit/references.hpp"
#include "drossmark/rules/kit/resize_support.hpp"
#include "drossmark/rules/kit/rightsizing.hpp"
#include "drossmark/rules/kit/type_change.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::overprovisioned::oversized_instance {
namespace {
using core::confidence::ConfidenceEngine;
using core::rehearsal::ApiCallDescriptor;
using kit::TagMap;
using providers::aws::cloudwatch::CloudWatchMetricsCollector;

const char* LOGGER = "drossmark.rules.overprovisioned.oversized_instance";
constexpr const char* IMPACT_REACH_REASON = "Instance resize requires a stop/start cycle";
using kit::SPOT_PRICE_REASON;

// Writes an unknown price as JSON null, so the evidence key is still present and a missing price
// cannot be mistaken for a price of 0.
Json optional_json(const std::optional<double>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Judges one instance and returns none as soon as a test rules it out: exempt or parked, no CPU
// data, too short a history, or CPU not low enough. Instances that pass are priced, looked up for
// managers and users, and reported. A missing smaller size or price does not stop the finding; it
// only leaves the waste unknown.
std::optional<Finding> evaluate_instance(const kit::Scan& s, const Json& instance,
                                         CloudWatchMetricsCollector& cw) {
  const std::string instance_id = kit::required_text(instance, "InstanceId", "DescribeInstances");
  // The fallback "unknown" has no dot, so get_next_size_down finds no smaller type for it and the
  // finding carries no recommendation.
  const std::string instance_type = json_string(instance, "InstanceType").value_or("unknown");
  const TagMap tags = kit::tags_of(instance);
  // Both tests come before any metric is read: an exempt or parked instance costs no request.
  if (s.skip(instance_id, tags, kit::Parking::Honoured)) return std::nullopt;

  const Json dimensions = Json::array({{{"Name", "InstanceId"}, {"Value", instance_id}}});
  // The namespace, dimensions and lookback must stay the same as in the read-ahead step of scan,
  // which fetches this window before the instance is judged.
  const auto cpu = kit::cpu_window(s, cw, "AWS/EC2", dimensions, LOOKBACK_DAYS);
  if (!cpu) return std::nullopt;
  // No datapoints say nothing about the load.
  if (!cpu->average || !cpu->maximum) return std::nullopt;
  // A few low datapoints (an instance launched hours ago) are no evidence of a steady low load.
  const kit::ObservedHistory& history = cpu->history;
  if (!history.sufficient) return std::nullopt;
  const double avg = *cpu->average;
  const double max = *cpu->maximum;
  // Two ways to qualify: the maximum is below 10%, or the average is below 5% with a maximum below
  // 30%. An average of 4 with a peak of 25 is reported, while an average of 6 with the same peak
  // is not. The negated form also drops a NaN, since a NaN fails every comparison.
  if (!(max < 10.0) && !(avg < 5.0 && max < 30.0)) return std::nullopt;

  // Rounded once and used for both the confidence signal and the evidence, so the two show the
  // same number of days.
  const double observed_days = round_half_even(history.observed_days, 1);
  // The weights add up to 1.0. A maximum of 15 scores 1 - 15/30 = 0.5 and an average of 4 scores 1
  // - 4/10 = 0.6, with 0 as the floor for both. Completeness scores a fixed 1.0 because
  // insufficient histories have already returned above.
  const auto confidence = ConfidenceEngine().evaluate({
      {.name = "cpu_max_utilization", .value = max, .weight = 0.5, .score = std::max(0.0, 1.0 - max / 30.0)},
      {.name = "cpu_avg_utilization", .value = avg, .weight = 0.3, .score = std::max(0.0, 1.0 - avg / 10.0)},
      {.name = "observation_completeness", .value = observed_days, .weight = 0.2, .score = 1.0},
  });

  // EC2 leaves InstanceLifecycle out for on-demand instances, so a missing value is read as
  // on-demand rather than as an error.
  const std::string lifecycle = json_string(instance, "InstanceLifecycle").value_or("on-demand");
  const auto recorded = kit::recorded_manager(instance, tags);
  const bool spot = lifecycle == "spot";

  const auto& snapshot = pricing::snapshot::shared_loader();
  const std::optional<std::string> recommended = get_next_size_down(instance_type, s.region(), snapshot);
  // One trail follows both price lookups, so a fallback or missing price in either of them reaches
  // the evidence when the trail is marked further down.
  kit::PriceTrail price_trail;
  std::optional<double> current_price, recommended_price;
  if (spot) {
    // The on-demand prices do not apply to a spot instance. Both prices stay empty, so the
    // instance is still reported but with unknown waste and this reason.
    price_trail.unpriced(SPOT_PRICE_REASON);
  } else {
    // The region goes into both lookups as it did into the choice of the smaller type, so target
    // and prices refer to the same place.
    current_price = get_hourly_price(instance_type, s.region(), snapshot, &price_trail);
    if (recommended && !recommended->empty())
      recommended_price = get_hourly_price(*recommended, s.region(), snapshot, &price_trail);
  }

  // Only a real smaller size with both prices known saves money; without one the waste is unknown,
  // not the whole price of the instance. A smaller size priced higher saves nothing.
  const std::optional<double> monthly =
      kit::step_down_saving(current_price, recommended_price, HOURS_PER_MONTH);

  // Rounding happens only here, after the thresholds were tested on the raw values. An average of
  // 4.996 passes the test for below 5 and is then shown as 5.0, so evidence at a limit can look as
  // if it had missed it.
  Json evidence = {
      {"instance_type", instance_type},
      {"avg_cpu_pct", round_half_even(avg, 2)},
      {"max_cpu_pct", round_half_even(max, 2)},
      {"lookback_days", LOOKBACK_DAYS},
      {"recommended_instance_type", recommended ? Json(*recommended) : Json(nullptr)},
      {"current_hourly_price_usd", optional_json(current_price)},
      {"recommended_hourly_price_usd", optional_json(recommended_price)},
      {"impact_reach_reason", IMPACT_REACH_REASON},
      {"cost_estimate_quality", "approximate"},
      {"cpu_datapoints", history.datapoints},
      {"observed_days", observed_days},
      {"sample_coverage_ratio", round_half_even(history.coverage_ratio, 3)},
      {"instance_lifecycle", lifecycle},
  };
  // A group or fleet would replace the stopped instance from its template, on the old type; what
  // else names it is read from the map.
  const kit::Usage usage = kit::instance_usage(s, instance, recorded);
  // The manager is worked out from both the instance's own record and the usage lookup.
  // generate_remediation gets only the evidence, so what is marked here decides later whether
  // commands may be proposed.
  kit::mark_instance_manager(evidence, kit::manager_of(recorded, usage));
  kit::mark_usage(evidence, usage);
  if (spot) evidence["waste_unknown_reason"] = SPOT_PRICE_REASON;
  // All marks must be made before the finding is built, because the evidence is moved into it.
  price_trail.mark(evidence);
  return s.finding({
      .resource_id = instance_id,
      .confidence = confidence,
      .evidence = std::move(evidence),
      .tags = tags,
      .impact_reach = kit::reach(usage, BlastRadiusLevel::MEDIUM),
      .ownership_signal = kit::ownership(tags),
      .estimated_monthly_waste_usd = monthly,
      .adjusted_monthly_waste_usd = s.adjusted_waste(monthly),
  });
}
}  // namespace

// The general ladder, smallest first; the order is what defines a step down. It lacks sizes that
// only some families have, such as 9xlarge and 32xlarge, which appear in the family lists instead.
const std::vector<std::string> INSTANCE_SIZES = {"nano",     "micro",    "small",   "medium",  "large",
                                                 "xlarge",   "2xlarge",  "4xlarge", "8xlarge", "12xlarge",
                                                 "16xlarge", "24xlarge", "metal"};

namespace {
// These lists must stay defined above FAMILY_SIZES, which copies them during static
// initialisation. Objects in one source file are initialised in order of definition, so a list
// placed below the map would be copied before it was built.
const std::vector<std::string> BURSTABLE = {"nano", "micro", "small", "medium", "large", "xlarge", "2xlarge"};
// Starts at large, so a large instance of these families is already the smallest, although the
// general ladder goes on to medium.
const std::vector<std::string> INTEL_5 = {"large",    "xlarge",   "2xlarge",  "4xlarge", "8xlarge",
                                          "12xlarge", "16xlarge", "24xlarge", "metal"};
// Differs from INTEL_5 by the added 32xlarge, a size the general ladder does not hold.
const std::vector<std::string> INTEL_6 = {"large",    "xlarge",   "2xlarge",  "4xlarge",  "8xlarge",
                                          "12xlarge", "16xlarge", "24xlarge", "32xlarge", "metal"};
// The bare-metal sizes are spelled metal-24xl and metal-48xl here, so a plain comparison with
// "metal" would miss them.
const std::vector<std::string> INTEL_7 = {"large",    "xlarge",     "2xlarge",   "4xlarge",
                                          "8xlarge",  "12xlarge",   "16xlarge",  "24xlarge",
                                          "48xlarge", "metal-24xl", "metal-48xl"};
// Unlike the Intel lists this one starts at medium, so an m6g.large has a smaller size where an
// m5.large has none.
const std::vector<std::string> GRAVITON = {"medium",  "large",    "xlarge",   "2xlarge", "4xlarge",
                                           "8xlarge", "12xlarge", "16xlarge", "metal"};
}  // namespace

// Being listed here also chooses the method: the region-aware get_next_size_down uses these sizes
// for a listed family and asks the pricing snapshot only for the others. c5 has its own list
// because it offers 9xlarge and 18xlarge where INTEL_5 has 8xlarge and 16xlarge.
const std::map<std::string, std::vector<std::string>> FAMILY_SIZES = {
    {"t2", BURSTABLE},
    {"t3", BURSTABLE},
    {"t3a", BURSTABLE},
    {"t4g", BURSTABLE},
    {"m5", INTEL_5},
    {"r5", INTEL_5},
    {"c5", {"large", "xlarge", "2xlarge", "4xlarge", "9xlarge", "12xlarge", "18xlarge", "24xlarge", "metal"}},
    {"m6i", INTEL_6},
    {"c6i", INTEL_6},
    {"r6i", INTEL_6},
    {"m7i", INTEL_7},
    {"c7i", INTEL_7},
    {"r7i", INTEL_7},
    {"m6g", GRAVITON},
    {"c6g", GRAVITON},
    {"r6g", GRAVITON},
    {"m7g", GRAVITON},
    {"c7g", GRAVITON},
    {"r7g", GRAVITON},
};

// USD per hour, keyed by the full type name. The table does not cover every size in FAMILY_SIZES:
// c5.12xlarge, for example, is offered there but has no price here. A size added to a family list
// therefore needs its own entry to have a fallback price.
const std::map<std::string, double> HOURLY_PRICES_US_EAST_1 = {
    {"t2.nano", 0.0058},     {"t2.micro", 0.0116},    {"t2.small", 0.0232},    {"t2.medium", 0.0464},
    {"t2.large", 0.0928},    {"t2.xlarge", 0.1856},   {"t2.2xlarge", 0.3712},  {"t3.nano", 0.0052},
    {"t3.micro", 0.0104},    {"t3.small", 0.0208},    {"t3.medium", 0.0416},   {"t3.large", 0.0832},
    {"t3.xlarge", 0.1664},   {"t3.2xlarge", 0.3328},  {"t3a.nano", 0.0047},    {"t3a.micro", 0.0094},
    {"t3a.small", 0.0188},   {"t3a.medium", 0.0376},  {"t3a.large", 0.0752},   {"t3a.xlarge", 0.1504},
    {"t3a.2xlarge", 0.3008}, {"m5.large", 0.096},     {"m5.xlarge", 0.192},    {"m5.2xlarge", 0.384},
    {"m5.4xlarge", 0.768},   {"m5.8xlarge", 1.536},   {"m5.12xlarge", 2.304},  {"m5.16xlarge", 3.072},
    {"m5.24xlarge", 4.608},  {"m6i.large", 0.096},    {"m6i.xlarge", 0.192},   {"m6i.2xlarge", 0.384},
    {"m6i.4xlarge", 0.768},  {"m6i.8xlarge", 1.536},  {"m6i.12xlarge", 2.304}, {"m6i.16xlarge", 3.072},
    {"m6i.24xlarge", 4.608}, {"c5.large", 0.085},     {"c5.xlarge", 0.17},     {"c5.2xlarge", 0.34},
    {"c5.4xlarge", 0.68},    {"c5.9xlarge", 1.53},    {"c6i.large", 0.085},    {"c6i.xlarge", 0.17},
    {"c6i.2xlarge", 0.34},   {"c6i.4xlarge", 0.68},   {"r5.large", 0.126},     {"r5.xlarge", 0.252},
    {"r5.2xlarge", 0.504},   {"r5.4xlarge", 1.008},   {"r6i.large", 0.126},    {"r6i.xlarge", 0.252},
    {"r6i.2xlarge", 0.504},  {"r6i.4xlarge", 1.008},  {"t4g.nano", 0.0042},    {"t4g.micro", 0.0084},
    {"t4g.small", 0.0168},   {"t4g.medium", 0.0336},  {"t4g.large", 0.0672},   {"t4g.xlarge", 0.1344},
    {"t4g.2xlarge", 0.2688}, {"m6g.medium", 0.0385},  {"m6g.large", 0.077},    {"m6g.xlarge", 0.154},
    {"m6g.2xlarge", 0.308},  {"m6g.4xlarge", 0.616},  {"m6g.8xlarge", 1.232},  {"m7g.medium", 0.0408},
    {"m7g.large", 0.0816},   {"m7g.xlarge", 0.1632},  {"m7g.2xlarge", 0.3264}, {"m7g.4xlarge", 0.6528},
    {"c6g.medium", 0.034},   {"c6g.large", 0.068},    {"c6g.xlarge", 0.136},   {"c6g.2xlarge", 0.272},
    {"c6g.4xlarge", 0.544},  {"c7g.medium", 0.0361},  {"c7g.large", 0.0723},   {"c7g.xlarge", 0.1445},
    {"c7g.2xlarge", 0.289},  {"r6g.medium", 0.0504},  {"r6g.large", 0.1008},   {"r6g.xlarge", 0.2016},
    {"r6g.2xlarge", 0.4032}, {"r6g.4xlarge", 0.8064}, {"r7g.medium", 0.0534},  {"r7g.large", 0.1067},
    {"r7g.xlarge", 0.2134},  {"r7g.2xlarge", 0.4268}, {"m7i.large", 0.1008},   {"m7i.xlarge", 0.2016},
    {"m7i.2xlarge", 0.4032}, {"m7i.4xlarge", 0.8064}, {"c7i.large", 0.0893},   {"c7i.xlarge", 0.1785},
    {"c7i.2xlarge", 0.357},  {"c7i.4xlarge", 0.714},  {"r7i.large", 0.1323},   {"r7i.xlarge", 0.2646},
    {"r7i.2xlarge", 0.5292}, {"r7i.4xlarge", 1.0584},
};

// Splits the type into family and size, steps the size down and joins the two again: "m5.xlarge"
// becomes "m5" and "xlarge", and a smaller size of "large" gives "m5.large". A family that is not
// listed passes a null list, leaving only the general ladder to go by, so the result may be a size
// that family does not have.
std::optional<std::string> get_next_size_down(const std::string& instance_type) {
  const auto parts = kit::split(instance_type, '.');
  // Only "family.size" is accepted. "unknown" gives one part and "db.m5.large" gives three, and
  // both end with no recommendation.
  if (parts.size() != 2) return std::nullopt;
  // Bare metal runs on the whole host: no virtualised size is a step down from it, and the largest one
  // has as many vCPUs (m5.metal and m5.24xlarge both have 96).
  if (kit::is_metal_size(parts[1])) return std::nullopt;
  auto family = FAMILY_SIZES.find(parts[0]);
  auto smaller =
      kit::next_size_down(parts[1], INSTANCE_SIZES, family == FAMILY_SIZES.end() ? nullptr : &family->second);
  if (!smaller) return std::nullopt;
  return parts[0] + "." + *smaller;
}

// The variant the scan uses. It avoids the guess the ladder makes for unlisted families by taking
// their target from the sizes priced in the region.
std::optional<std::string> get_next_size_down(const std::string& instance_type, const std::string& region,
                                              const pricing::snapshot::SnapshotLoader& snapshot) {
  const auto parts = kit::split(instance_type, '.');
  if (parts.size() != 2 || parts[0].empty()) return std::nullopt;
  // Listed families are settled by the tables alone, so for them neither the region nor the
  // snapshot affects the recommendation.
  if (FAMILY_SIZES.count(parts[0])) return get_next_size_down(instance_type);
  // Repeated here because an unlisted family does not pass through the other overload, where the
  // same refusal of bare metal stands.
  if (kit::is_metal_size(parts[1])) return std::nullopt;
  // A family the module does not list: only a size the pricing snapshot sells in the region, the
  // largest one below the current size (m4.10xlarge -> m4.4xlarge; never m4.medium, which m4 lacks).
  const auto below =
      kit::largest_priced_size_below(snapshot, "ec2_instance", parts[0] + ".", parts[1], region);
  if (!below) return std::nullopt;
  return parts[0] + "." + *below;
}

// Passes the snapshot and the built-in table to the shared lookup. The region must go along
// because the table holds us-east-1 prices only, and the trail lets the caller record where the
// price came from.
std::optional<double> get_hourly_price(const std::string& instance_type, const std::string& region,
                                       const pricing::snapshot::SnapshotLoader& snapshot,
                                       pricing::price_source::PriceTrail* trail) {
  return kit::snapshot_or_table_price(snapshot, "ec2_instance", instance_type, region,
                                      HOURLY_PRICES_US_EAST_1, LOGGER,
                                      "Failed to load pricing snapshot for EC2 instance lookup", trail);
}

// Uses the same shared snapshot loader as evaluate_instance, so a price asked for here comes from
// the same source as the one in a finding.
std::optional<double> get_hourly_price(const std::string& instance_type, const std::string& region,
                                       pricing::price_source::PriceTrail* trail) {
  return get_hourly_price(instance_type, region, pricing::snapshot::shared_loader(), trail);
}

// Declares what a scan will call before it runs. The account lookup and listing are counted once,
// the CPU read once per instance, and the calls of the usage lookup are added from the kit. A new
// AWS call in scan or evaluate_instance needs an entry here. The rule ID is written twice and must
// match, since the permissions are looked up by it.
OversizedEC2Instance::OversizedEC2Instance()
    : BaseRule({
          .rule_id = "AWS-EC2-002",
          .resource_type = "ec2:instance",
          .category = kit::Category::OVERPROVISIONED,
          .cloud = kit::Cloud::AWS,
          .required_permissions = providers::aws::access_grants::rule_permissions("AWS-EC2-002"),
          .api_calls = kit::with_calls(
              {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
               ApiCallDescriptor("ec2", "describe_instances", "fixed", 1, "Paginated list of running instances"),
               ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                 "CPU avg+max per instance (14-day window)")},
              kit::usage_calls({kit::ResourceType::INSTANCE})),
      }) {}

// Reads the whole listing first, then runs two callbacks over it by index: one fetches CPU metrics
// ahead, the other evaluates and collects findings. Only the second one touches the findings.
std::vector<Finding> OversizedEC2Instance::scan(aws::Session& session, const std::string& region,
                                                const std::string& tenant_id, ScanOptions options) const {
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  auto ec2 = s.client("ec2");
  s.account_id_from_sts();
  CloudWatchMetricsCollector cw(session, region);

  std::vector<Finding> findings;
  // AWS applies this filter, so stopped instances never enter the listing; the remediation's
  // precondition of a running instance relies on the same state.
  const Json running = {{"Filters", {{{"Name", "instance-state-name"}, {"Values", {"running"}}}}}};
  // Each item's own reads, announced once the listing is read: a progress display tells their time at
  // AWS's rates.
  const auto listed_pages = ec2->paginate_all("DescribeInstances", running);
  kit::ItemReads item_reads(s, {{"cloudwatch", "GetMetricStatistics"}}, listed_pages, "Reservations", "Instances");
  // Holds pointers rather than copies, so listed_pages must stay alive and unchanged until the
  // walk has finished.
  const std::vector<const Json*> instances = kit::items_of(listed_pages, "Reservations", "Instances");
  // The instances' CPU is read side by side (for those no exemption or parking keeps out); the walk
  // judges each in listing order.
  kit::walk_with_reads_ahead<kit::MetricsAhead>(
      instances.size(), kit::metric_reads_at_once(),
      [&](std::size_t i, kit::MetricsAhead& ahead) {
        const Json& instance = *instances[i];
        // Read leniently, unlike in evaluate_instance: an instance without an ID is just not read
        // ahead, and the problem is left to the evaluation step, where exceptions are handled per
        // instance.
        const auto id = json_string(instance, "InstanceId");
        const TagMap tags = kit::tags_of(instance);
        // Mirrors the exemption and parking test at the start of evaluate_instance. If the two
        // drift apart, metrics are requested for instances that are then skipped, or are missing
        // from the read-ahead for instances that are judged.
        if (!id || id->empty() || kit::is_exempt(s.exemption_checker(), tags, s.scan_time()) ||
            kit::is_parked(s.exemption_checker(), tags))
          return;
        kit::read_cpu_window_ahead(s, kit::metrics_ahead(s, ahead), "AWS/EC2",
                                   Json::array({{{"Name", "InstanceId"}, {"Value", *id}}}), LOOKBACK_DAYS);
      },
      [&](std::size_t i, kit::MetricsAhead& ahead) {
        const Json& instance = *instances[i];
        try {
          // Bound to a name so that it lasts to the end of the try block and spans the evaluation;
          // an unnamed temporary would be destroyed at once.
          const auto turn = item_reads.item();
          if (auto finding = evaluate_instance(s, instance, kit::item_metrics(ahead, cw)))
            findings.push_back(std::move(*finding));
        } catch (...) {
          // Whatever one instance throws is handed over here together with its listing entry. When
          // the call returns, the walk goes on to the next instance and keeps the findings
          // gathered so far.
          s.skip_item("ec2:DescribeInstances", instance, "InstanceId");
        }
      });
  return findings;
}

// Builds the complete proposal first and then narrows it in a fixed order: managed or used
// elsewhere, no target type, values not fit to execute, account unknown. Text placed in commands
// uses the sanitized form of each value, because the ID, region and types come from the finding.
Remediation OversizedEC2Instance::generate_remediation(const Finding& finding) const {
  const auto id = kit::place_shell_arg(finding.resource_id);
  const auto region = kit::place_shell_arg(finding.region);
  const auto recommended =
      kit::place_shell_arg(kit::evidence_string(finding.evidence, "recommended_instance_type", "unknown"));
  const auto current =
      kit::place_shell_arg(kit::evidence_string(finding.evidence, "instance_type", "unknown"));
  const std::string& rule = rule_id();
  // Placed in the workflow's quoted message: only a number may go there ("?" when absent), since text
  // could close the quotes and add steps.
  const std::string avg_cpu = finding.evidence.is_object() && finding.evidence.contains("avg_cpu_pct")
                                  ? kit::evidence_number_text(finding.evidence, "avg_cpu_pct", 0)
                                  : "?";
  // Empty when no guard can be made for the finding's account; the last step of this method then
  // withholds the commands.
  const auto guard = kit::account_guard(finding.account_id, finding.region);

  // The checks and the change, shared by the script and the workflow: the workflow runs the same guarded
  // steps (its approval step stands in for the script's typed confirmation). The scan keeps parked
  // instances out, and so does the check of the instance's own tags.
  const kit::InstanceTypeChange move{.instance_id = id,
                                     .region = region,
                                     .current = current,
                                     .target = recommended,
                                     .finding = finding,
                                     .parking = kit::Parking::Honoured};
  // Built once and copied into both the script and the workflow, so a change to the checks or the
  // resize steps reaches both.
  const std::vector<std::string> checks = kit::type_change_checks(move);
  const std::vector<std::string> change = kit::type_change_steps(
      move, "echo \"Resized " + id.sanitized + " from " + current.sanitized + " to " + recommended.sanitized + "\"");

  std::vector<std::string> script = {"#!/bin/bash", kit::header_line(rule, "Resize " + id.sanitized),
                                     "# Current: " + current.sanitized + " -> Recommended: " + recommended.sanitized,
                                     "set -euo pipefail"};
  // The account guard goes before every check and change, right after the line that makes the
  // shell stop at the first failing command.
  if (guard) script.push_back(*guard);
  script.emplace_back("");
  script.insert(script.end(), checks.begin(), checks.end());
  // The flag is the difference between the two outputs: true for the script, where a person is
  // present to answer, and false for the workflow below.
  for (auto& line : kit::instance_store_loss(move, true)) script.push_back(std::move(line));
  script.emplace_back("");
  // The confirmation comes after the checks and before the first change, so the user is asked only
  // once the checks have passed, and nothing is stopped without an answer.
  script.push_back(kit::confirm_or_stop("Stop " + id.sanitized + ", resize to " + recommended.sanitized +
                                        ", and restart?"));
  script.emplace_back("");
  script.insert(script.end(), change.begin(), change.end());

  std::vector<std::string> commands = checks;
  // Nobody can answer in a workflow: an instance whose stop erases its instance store is refused there.
  for (auto& line : kit::instance_store_loss(move, false)) commands.push_back(std::move(line));
  commands.insert(commands.end(), change.begin(), change.end());
  const std::vector<std::string> workflow = kit::approved_action_workflow(
      "resize-" + id.sanitized,
      {"      message: \"Oversized EC2 " + id.sanitized + " (" + current.sanitized + ") — recommend " +
       recommended.sanitized + ", avg CPU " + avg_cpu + "%\""},
      kit::checked_action(guard, commands));

  Remediation remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = kit::lines(script),
      .terraform = kit::lines({
          kit::header_line(rule, id.sanitized),
          "# Resize from " + current.sanitized + " to " + recommended.sanitized,
          "# Update the instance_type attribute in your Terraform config:",
          "# resource \"aws_instance\" \"...\" {",
          "#   instance_type = \"" + recommended.sanitized + "\"",
          "# }",
      }),
      .openops = kit::lines(workflow),
      .preconditions = {"Instance is in running state", "Application supports brief downtime for resize",
                        "Target instance type " + recommended.sanitized + " is available in " +
                            region.sanitized},
      .estimated_effort_minutes = 30,
      .rollback_steps = {"Stop instance and resize back to original instance type", "Start instance"},
      .reversible = true,
      .risk_summary = "Brief downtime during stop/start cycle",
  };

  // The proposal is moved in and handed back, so it must be assigned to remediation again before
  // anything reads it. The evidence supplies the manager and usage marks made during the scan.
  auto [proposal, withheld] = kit::instance_proposal(std::move(remediation), rule, id.sanitized, finding.evidence,
                                                     kit::ManagedChange::InstanceType, recommended.sanitized);
  remediation = std::move(proposal);
  // The steps written above describe a direct stop and resize, which no longer fits, so the texts
  // are replaced to match the advice. Returning here skips the remaining checks, which concern
  // only commands.
  if (withheld) {
    remediation.preconditions = {"Change the instance type where the instance's launches are defined, once "
                                 "nothing else needs the instance on its type",
                                 "Target instance type " + recommended.sanitized + " is available in " +
                                     region.sanitized};
    remediation.rollback_steps = {"Restore the previous launch template version or node group setting"};
    remediation.risk_summary =
        "Advisory only: something manages or names this instance, or may, so no command is proposed";
    return remediation;
  }
  // Tested before the check for executable values, so a finding without a target is explained as
  // such and not as one with an unusable type name.
  if (recommended.sanitized.empty())
    return kit::withhold_commands_without_target(std::move(remediation), rule, id.sanitized,
                                                 current.sanitized);
  // The restore step puts the current type back, so it must be the exact type too.
  remediation =
      kit::withhold_commands_unless_executable(std::move(remediation), rule, {&id, &region, &recommended, &current});
  // Only asked while a script is still there, so a proposal whose script an earlier step removed
  // keeps the explanation it was given.
  if (!guard && remediation.cli_script)
    return kit::withhold_commands_for_unknown_account(std::move(remediation), rule, finding.account_id);
  return remediation;
}

// Gives the same level for every instance, without looking at its users. evaluate_instance starts
// from this level too but passes it through kit::reach with the usage it found, so a finding's own
// level can differ.
BlastRadiusLevel OversizedEC2Instance::assess_impact_reach(aws::Session&, const Json& resource,
                                                           const std::string&) const {
  // Anything but a JSON object, null included, is rejected, although no field of the resource is
  // read.
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  return BlastRadiusLevel::MEDIUM;
}

}  // namespace drossmark::rules::overprovisioned::oversized_instance
