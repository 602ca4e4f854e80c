#include "drossmark/rules/overprovisioned/mistyped_block_volume.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

#include "drossmark/core/confidence.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/providers/aws/cloudwatch.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/kit/account_guard.hpp"
#include "drossmark/rules/kit/approval_workflow.hpp"
#include "drossmark/rules/kit/resize_support.hpp"
#include "drossmark/rules/kit/tag_recheck.hpp"
#include "drossmark/rules/kit/volume_pricing.hpp"
#include "drossmark/rules/threshold_limits.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::overprovisioned::mistyped_block_volume {
namespace {
using core::confidence::ConfidenceEngine;
using core::rehearsal::ApiCallDescriptor;
using kit::TagMap;
using kit::VolumePricer;
using providers::aws::cloudwatch::CloudWatchMetricsCollector;

constexpr const char* RECOMMENDED_TYPE = "gp3";
constexpr const char* IMPACT_REACH_REASON = "Volume type change has no downstream dependencies";
constexpr double BYTES_PER_MIB = 1048576.0;
constexpr const char* PEAK_BASIS =
    "busiest minute in the window: EBS publishes VolumeReadOps, VolumeWriteOps, VolumeReadBytes and "
    "VolumeWriteBytes once a minute, and each hour's Maximum is its busiest minute's count, divided by 60 "
    "seconds; an hour's read and write maxima are added (an upper bound when they fell in different "
    "minutes); an hour whose datapoints are not one-minute counts (more than 60 samples, or no Maximum) "
    "counts its whole Sum as one minute";
constexpr const char* IOPS_BASIS =
    "operations per second: each hour's Sum of VolumeReadOps / VolumeWriteOps divided by 3600 seconds";

// Mean operations per second over the hourly Sums; none without datapoints.
std::optional<double> mean_ops_per_second(const Json& datapoints) {
  const std::vector<double> sums = kit::values_of(datapoints, "Sum");
  if (sums.empty()) return std::nullopt;
  double total = 0.0;
  for (double v : sums) total += v;
  return total / static_cast<double>(sums.size()) / PERIOD_SECONDS;
}

// The busiest minute's count within one hourly datapoint of an EBS metric. EBS publishes one datapoint a
// minute, so the hour's Maximum is its busiest minute; where the hour is not made of one-minute counts
// (volumes of Xen-based instances publish one sample per operation: SampleCount is the number of
// operations and Maximum is no minute's count), or the Maximum is missing or does not fit the Sum, the
// hour's whole Sum is the only bound on a minute. Sets from_sum when it had to fall back to that.
double busiest_minute(const Json& point, double sum, bool& from_sum) {
  const auto maximum = json_number(point, "Maximum");
  const auto samples = json_number(point, "SampleCount");
  const double minutes = PERIOD_SECONDS / 60.0;
  // The busiest of n one-minute counts is at least their mean and at most their total.
  constexpr double SLACK = 1e-9;
  if (maximum && samples && *samples >= 1.0 && *samples <= minutes && *maximum <= sum * (1.0 + SLACK) &&
      *maximum * *samples >= sum * (1.0 - SLACK))
    return *maximum;
  from_sum = true;
  return sum;
}

// The busiest minute of two metrics read together (read + write operations, or bytes), per second. An
// hour's read and write maxima are added: their minutes may differ, so the sum can overstate the
// combined minute but never understate it. Datapoints without a timestamp are not paired: the two
// largest minutes are added then, which again can only overstate the peak.
struct Peak {
  double per_second = 0.0;
  long long points_from_sum = 0;  // hourly datapoints whose busiest minute is bounded by their Sum
};
Peak peak_per_second(const Json& first, const Json& second) {
  std::map<std::string, double> by_time;
  std::vector<double> largest(2, 0.0);
  bool paired = true;
  Peak peak;
  std::size_t metric = 0;
  for (const Json* points : {&first, &second}) {
    for (const Json& point : *points) {
      const auto when = json_string(point, "Timestamp");
      const auto sum = json_number(point, "Sum");
      if (!sum) continue;
      bool from_sum = false;
      const double minute = busiest_minute(point, *sum, from_sum);
      if (from_sum) ++peak.points_from_sum;
      if (!when) paired = false;
      by_time[when.value_or("")] += minute;
      largest[metric] = std::max(largest[metric], minute);
    }
    ++metric;
  }
  double busiest = 0.0;
  if (paired) {
    for (const auto& [when, count] : by_time) busiest = std::max(busiest, count);
  } else {
    busiest = largest[0] + largest[1];
  }
  peak.per_second = busiest / 60.0;
  return peak;
}

// The gp3 configuration that carries a volume's observed peak and the throughput it has now: none when
// gp3 cannot (above 16,000 IOPS or 1,000 MiB/s, or more IOPS than 500 per GiB of the volume allows).
struct Gp3Config {
  long long iops;
  long long throughput_mibps;
};
std::optional<Gp3Config> gp3_covering(long long size_gb, double peak_iops, double peak_mibps,
                                      long long min_iops, long long min_throughput_mibps) {
  if (!std::isfinite(peak_iops) || !std::isfinite(peak_mibps)) return std::nullopt;
  long long throughput = std::max({GP3_BASELINE_THROUGHPUT_MIBPS, min_throughput_mibps,
                                   static_cast<long long>(std::ceil(peak_mibps))});
  long long iops = std::max({GP3_BASELINE_IOPS, min_iops, static_cast<long long>(std::ceil(peak_iops)),
                             throughput * GP3_IOPS_PER_MIBPS > GP3_BASELINE_IOPS ? throughput * GP3_IOPS_PER_MIBPS
                                                                                 : 0LL});
  if (throughput > GP3_MAX_THROUGHPUT_MIBPS || iops > GP3_MAX_IOPS) return std::nullopt;
  if (iops > GP3_BASELINE_IOPS && iops > GP3_MAX_IOPS_PER_GIB * size_gb) return std::nullopt;
  return Gp3Config{iops, throughput};
}

Json rounded_or_null(std::optional<double> x) {
  return x ? Json(round_half_even(*x, 1)) : Json(nullptr);
}

long long io_threshold_of(const kit::Scan& s) {
  const double value = s.threshold("io_threshold", DEFAULT_IO_THRESHOLD);
  if (const auto* limit = threshold_limits::find(s.rule().rule_id(), "io_threshold");
      limit && !threshold_limits::accepts(*limit, value))
    throw std::invalid_argument("AWS-EBS-002 threshold io_threshold must be " + limit->accepted + ", got " +
                                float_text(value));
  if (!std::isfinite(value)) throw std::invalid_argument("io_threshold must be a finite number");
  // A fractional threshold is cut to its whole part, as the evidence shows it.
  return static_cast<long long>(std::trunc(value));
}
}  // namespace

long long gp2_baseline_iops(long long size_gb) {
  return std::clamp(3 * std::max(size_gb, 0LL), 100LL, 16000LL);
}

long long gp3_iops_for_gp2(long long size_gb) {
  return std::min(std::max(GP3_BASELINE_IOPS, gp2_baseline_iops(size_gb)), GP3_MAX_IOPS);
}

long long gp3_throughput_for_gp2(long long size_gb) {
  return size_gb > 170 ? 250 : GP3_BASELINE_THROUGHPUT_MIBPS;
}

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
                            "cloudwatch", "get_metric_statistics", "per_resource_conditional", 4,
                            "Read and write operations and bytes per io1/io2 volume (14-day window, hourly "
                            "Sum, Maximum and SampleCount of the one-minute datapoints: mean IOPS, and peak "
                            "IOPS and throughput from the busiest minute); skipped for gp2")},
      }) {}

std::vector<Finding> WrongTypeEBSVolume::scan(aws::Session& session, const std::string& region,
                                              const std::string& tenant_id, ScanOptions options) const {
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  const long long io_threshold = io_threshold_of(s);
  auto ec2 = s.client("ec2");
  s.account_id_from_sts();
  CloudWatchMetricsCollector rule_cw(session, region);

  // One metric's hours in one request: the Sum for the mean rate, the Maximum (the busiest one-minute
  // datapoint) for the peak and the SampleCount that says whether the datapoints were one-minute counts.
  const auto hourly_read = [&](CloudWatchMetricsCollector& cw, const std::string& vol_id,
                               const char* metric) -> std::optional<Json> {
    return cw.get_metric_statistics_checked(
        "AWS/EBS", metric, Json::array({{{"Name", "VolumeId"}, {"Value", vol_id}}}),
        {.statistics = std::vector<std::string>{"Sum", "Maximum", "SampleCount"},
         .period_seconds = PERIOD_SECONDS,
         .lookback_days = LOOKBACK_DAYS,
         .scan_time = s.scan_time()});
  };
  // Its volume types and size: a volume whose load the walk reads (io1 or io2 gp3 can hold).
  const auto measured = [](const std::string& vol_type, long long size_gb) {
    return (vol_type == "io1" || vol_type == "io2") && size_gb <= GP3_MAX_SIZE_GIB;
  };
  const auto size_of = [](const Json& volume) {
    return static_cast<long long>(std::trunc(json_number(volume, "Size").value_or(0)));
  };
  // A measured volume's reads ahead, the walk's own in its order and under its conditions: its IOPS, and
  // only for a volume below the threshold its bytes. Nothing recorded.
  const auto read_ahead = [&](const Json& volume, kit::MetricsAhead& ahead) {
    const auto vol_id = json_string(volume, "VolumeId");
    if (!vol_id || vol_id->empty() ||
        !measured(json_string(volume, "VolumeType").value_or("unknown"), size_of(volume)) ||
        kit::is_exempt(s.exemption_checker(), kit::tags_of(volume), s.scan_time()))
      return;
    CloudWatchMetricsCollector& cw = kit::metrics_ahead(s, ahead);
    const auto reads = hourly_read(cw, *vol_id, "VolumeReadOps");
    if (!reads) return;
    const auto writes = hourly_read(cw, *vol_id, "VolumeWriteOps");
    if (!writes) return;
    const auto read_avg = mean_ops_per_second(*reads);
    const auto write_avg = mean_ops_per_second(*writes);
    if (!read_avg && !write_avg) return;
    if (read_avg.value_or(0.0) + write_avg.value_or(0.0) >= static_cast<double>(io_threshold)) return;
    if (!hourly_read(cw, *vol_id, "VolumeReadBytes")) return;
    hourly_read(cw, *vol_id, "VolumeWriteBytes");
  };

  std::vector<Finding> findings;
  const Json in_use = {{"Filters", {{{"Name", "status"}, {"Values", {"in-use"}}}}}};
  // Each item's own reads, announced once the listing is read: a progress display tells their time at
  // AWS's rates.
  const auto listed_pages = ec2->paginate_all("DescribeVolumes", in_use);
  kit::ItemReads item_reads(s, {{"cloudwatch", "GetMetricStatistics", 4}}, listed_pages, "Volumes");
  const std::vector<const Json*> volumes = kit::items_of(listed_pages, "Volumes");
  // The volumes' load is read side by side; the walk judges each in listing order.
  kit::walk_with_reads_ahead<kit::MetricsAhead>(
      volumes.size(), kit::metric_reads_at_once(),
      [&](std::size_t i, kit::MetricsAhead& ahead) { read_ahead(*volumes[i], ahead); },
      [&](std::size_t i, kit::MetricsAhead& ahead) {
        const Json& volume = *volumes[i];
        try {
          const auto turn = item_reads.item();
          CloudWatchMetricsCollector& cw = kit::item_metrics(ahead, rule_cw);
          // None after recording the failure when it cannot be read.
          const auto hourly_stats = [&](const std::string& vol_id,
                                        const char* metric) -> std::optional<Json> {
            auto points = hourly_read(cw, vol_id, metric);
            if (!points) s.absorb_failure(kit::metric_operation("AWS/EBS", metric), cw.last_failure(), 1);
            return points;
          };
          const std::string vol_id = kit::required_text(volume, "VolumeId", "DescribeVolumes");
          const std::string vol_type = json_string(volume, "VolumeType").value_or("unknown");
          const long long size_gb = size_of(volume);
          const TagMap tags = kit::tags_of(volume);
          if (s.skip(vol_id, tags, kit::Parking::Ignored)) return;
          if (vol_type != "gp2" && vol_type != "io1" && vol_type != "io2") return;
          // gp3 holds at most 16 TiB: a larger volume has no gp3 to move to.
          if (size_gb > GP3_MAX_SIZE_GIB) return;

          kit::FindingFields fields{.resource_id = vol_id,
                                    .tags = tags,
                                    .impact_reach = BlastRadiusLevel::LOW,
                                    .ownership_signal = kit::ownership(tags)};
          kit::PriceTrail price_trail;
          VolumePricer pricer(s, price_trail);
          std::optional<double> current_cost, gp3_cost;
          if (vol_type == "gp2") {
            const long long iops = gp3_iops_for_gp2(size_gb);
            const long long throughput = gp3_throughput_for_gp2(size_gb);
            fields.confidence = ConfidenceEngine().evaluate({
                {.name = "gp2_to_gp3_savings", .value = true, .weight = 1.0, .score = 1.0},
            });
            fields.evidence = {
                {"volume_type", "gp2"},
                {"size_gb", size_gb},
                {"recommended_type", RECOMMENDED_TYPE},
                {"reason",
                 "gp3 at the same size, with IOPS and throughput matching gp2's, costs less than gp2 and "
                 "provides "
                 "better baseline performance"},
                {"impact_reach_reason", IMPACT_REACH_REASON},
                {"cost_estimate_quality", "approximate"},
                {"baseline_iops", gp2_baseline_iops(size_gb)},
                {"recommended_iops", iops},
                {"recommended_throughput_mibps", throughput},
            };
            if (s.cost_estimator()) {
              current_cost = pricer.storage("gp2", size_gb);
              gp3_cost = pricer.gp3_volume(size_gb, iops, throughput);
              // Matching gp2's throughput can cost more than gp2 (171-250 GiB at list price): no proposal.
              if (current_cost && gp3_cost && *gp3_cost >= *current_cost) return;
            }
          } else {
            const auto reads = hourly_stats(vol_id, "VolumeReadOps");
            if (!reads) return;  // a failed read says nothing about the volume's load
            const auto writes = hourly_stats(vol_id, "VolumeWriteOps");
            if (!writes) return;
            const auto read_avg = mean_ops_per_second(*reads);
            const auto write_avg = mean_ops_per_second(*writes);
            if (!read_avg && !write_avg) return;
            const double total = read_avg.value_or(0.0) + write_avg.value_or(0.0);
            if (total >= static_cast<double>(io_threshold)) return;
            // A low mean can hide nightly bursts far above 3,000 IOPS, and an hour's mean can hide a
            // ten-minute one: gp3 is provisioned for the busiest minute.
            const auto read_bytes = hourly_stats(vol_id, "VolumeReadBytes");
            if (!read_bytes) return;
            const auto write_bytes = hourly_stats(vol_id, "VolumeWriteBytes");
            if (!write_bytes) return;
            const Peak ops_peak = peak_per_second(*reads, *writes);
            const Peak bytes_peak = peak_per_second(*read_bytes, *write_bytes);
            const double peak_iops = ops_peak.per_second;
            const double peak_mibps = bytes_peak.per_second / BYTES_PER_MIB;
            const auto config = gp3_covering(size_gb, peak_iops, peak_mibps, 0, 0);
            if (!config) return;  // gp3 cannot carry the observed peak
            const std::optional<long long> provisioned = json_int(volume, "Iops");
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
                {"reason", "Provisioned IOPS volume averaging " + fixed_text(total, 0) +
                               " IOPS (threshold: " + std::to_string(io_threshold) +
                               ") — gp3 provides 3000 baseline free"},
                {"lookback_days", LOOKBACK_DAYS},
                {"io_threshold", io_threshold},
                {"impact_reach_reason", IMPACT_REACH_REASON},
                {"cost_estimate_quality", "approximate"},
                {"iops_basis", IOPS_BASIS},
                {"provisioned_iops", provisioned ? Json(*provisioned) : Json(nullptr)},
                {"recommended_iops", config->iops},
                {"recommended_throughput_mibps", config->throughput_mibps},
                {"peak_iops", round_half_even(peak_iops, 1)},
                {"peak_throughput_mibps", round_half_even(peak_mibps, 1)},
                {"peak_basis", PEAK_BASIS},
                {"peak_datapoints_bounded_by_sum", ops_peak.points_from_sum + bytes_peak.points_from_sum},
            };
            if (s.cost_estimator()) {
              if (provisioned && *provisioned >= 0) {
                current_cost = pricer.provisioned_iops_volume(vol_type, size_gb, *provisioned);
              } else {
                price_trail.unpriced("DescribeVolumes gave no provisioned IOPS for " + vol_type + " volume " +
                                     kit::sanitize_shell_arg(vol_id) + ", so its IOPS charge is unknown");
              }
              gp3_cost = pricer.gp3_volume(size_gb, config->iops, config->throughput_mibps);
              // A gp3 that costs no less saves nothing: no finding, never an unknown amount in its place.
              if (current_cost && gp3_cost && *gp3_cost >= *current_cost) return;
            }
          }
          // A saving of 0 or less is no waste; an amount that could not be priced is unknown.
          if (current_cost && gp3_cost && *current_cost > *gp3_cost)
            fields.estimated_monthly_waste_usd = round_half_even(*current_cost - *gp3_cost, 2);
          price_trail.mark(fields.evidence);
          fields.adjusted_monthly_waste_usd = s.adjusted_waste(fields.estimated_monthly_waste_usd);
          findings.push_back(s.finding(std::move(fields)));
        } catch (...) {
          s.skip_item("ec2:DescribeVolumes", volume, "VolumeId");
        }
      });
  return findings;
}

namespace {
// A gp3 setting the proposal passes to modify-volume: evidence[key] when it is a whole number within
// [low, high], the default when the key is absent; anything else is refused (it would reach a command).
long long gp3_setting(const Json& evidence, const std::string& key, long long fallback, long long low,
                      long long high) {
  if (!evidence.is_object() || !evidence.contains(key)) return fallback;
  const Json& v = evidence.at(key);
  if (v.is_number_integer() && v.get<long long>() >= low && v.get<long long>() <= high) return v.get<long long>();
  throw std::invalid_argument("AWS-EBS-002 evidence " + key + " must be a whole number from " +
                              std::to_string(low) + " to " + std::to_string(high) + ", got " + v.dump());
}
}  // namespace

Remediation WrongTypeEBSVolume::generate_remediation(const Finding& finding) const {
  const auto vol = kit::place_shell_arg(finding.resource_id);
  const auto region = kit::place_shell_arg(finding.region);
  const auto current = kit::place_shell_arg(json_string(finding.evidence, "volume_type").value_or("unknown"));
  const auto recommended =
      kit::place_shell_arg(json_string(finding.evidence, "recommended_type").value_or("gp3"));
  const std::string& rule = rule_id();
  // gp3 starts at 3,000 IOPS and 125 MiB/s; without them a gp2 volume over 1,000 GiB would lose IOPS
  // and one over 170 GiB throughput.
  const long long iops =
      gp3_setting(finding.evidence, "recommended_iops", GP3_BASELINE_IOPS, GP3_BASELINE_IOPS, GP3_MAX_IOPS);
  const long long throughput = gp3_setting(finding.evidence, "recommended_throughput_mibps",
                                           GP3_BASELINE_THROUGHPUT_MIBPS, GP3_BASELINE_THROUGHPUT_MIBPS, 1000);
  const std::string performance =
      recommended.sanitized == "gp3"
          ? " --iops " + std::to_string(iops) + " --throughput " + std::to_string(throughput)
          : "";
  const std::string modify = "aws ec2 modify-volume --volume-id " + vol.text + " --volume-type " +
                             recommended.text + performance + " --region " + region.text;
  const auto guard = kit::account_guard(finding.account_id, finding.region);
  // The script and the unattended workflow change the volume only while it is still attached.
  std::vector<std::string> state_check = {
      "STATUS=$(aws ec2 describe-volumes --volume-ids " + vol.text + " --region " + region.text +
          " --query 'Volumes[0].State' --output text)",
      "if [ \"$STATUS\" != \"in-use\" ]; then",
      "  echo \"Volume " + vol.sanitized + " is $STATUS, not in-use. Aborting.\"",
      "  exit 1",
      "fi",
  };
  // An exemption put on since the scan keeps the volume as it is. A parking tag does not: the scan
  // reports parked volumes, and the change keeps every byte of them.
  for (auto& line : kit::tag_recheck_lines(kit::OwnTags::EC2, vol.text, region.text, "Volume " + vol.sanitized,
                                           finding, kit::Parking::Ignored))
    state_check.push_back(std::move(line));
  std::vector<std::string> workflow_action = state_check;
  workflow_action.push_back(modify);
  const std::vector<std::string> workflow =
      kit::approved_action_workflow("migrate-volume-" + vol.sanitized,
                                    {"      message: \"" + current.sanitized + " volume " + vol.sanitized +
                                     " — recommend " + recommended.sanitized + "\""},
                                    kit::checked_action(guard, workflow_action));
  std::vector<std::string> script = {
      "#!/bin/bash",
      kit::header_line(rule, "Migrate " + vol.sanitized),
      "# Current: " + current.sanitized + " -> Recommended: " + recommended.sanitized,
      "set -euo pipefail",
      guard.value_or(""),
      "",
  };
  script.insert(script.end(), state_check.begin(), state_check.end());
  for (std::string line : {std::string(""),
                           kit::confirm_or_stop("Migrate " + vol.sanitized + " from " + current.sanitized +
                                                " to " + recommended.sanitized + "?"),
                           std::string(""), modify,
                           "echo \"Migration initiated for " + vol.sanitized + " to " + recommended.sanitized + "\""})
    script.push_back(std::move(line));

  Remediation remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = kit::lines(script),
      .terraform = kit::lines({
          kit::header_line(rule, vol.sanitized),
          "# Migrate from " + current.sanitized + " to " + recommended.sanitized,
          "# Update the type attribute in your Terraform config:",
          "# resource \"aws_ebs_volume\" \"...\" {",
          "#   type = \"" + recommended.sanitized + "\"",
          "#   iops = " + std::to_string(iops),
          "#   throughput = " + std::to_string(throughput),
          "# }",
      }),
      .openops = kit::lines(workflow),
      .preconditions = {"Volume is in in-use state", "No pending volume modification for " + vol.sanitized,
                        "Volume type migration is non-disruptive (online operation)"},
      .estimated_effort_minutes = 20,
      .rollback_steps = {"Modify volume back to original type and IOPS settings"},
      .reversible = true,
      .risk_summary = "No downtime — online volume modification",
  };
  remediation =
      kit::withhold_commands_unless_executable(std::move(remediation), rule, {&vol, &region, &recommended});
  if (!guard && remediation.cli_script)
    return kit::withhold_commands_for_unknown_account(std::move(remediation), rule, finding.account_id);
  return remediation;
}

BlastRadiusLevel WrongTypeEBSVolume::assess_impact_reach(aws::Session&, const Json& resource,
                                                         const std::string&) const {
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  return BlastRadiusLevel::LOW;
}

}  // namespace drossmark::rules::overprovisioned::mistyped_block_volume
