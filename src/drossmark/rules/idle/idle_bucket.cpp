#include "drossmark/rules/idle/idle_bucket.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <stdexcept>

#include "aws/pagination.hpp"
#include "drossmark/core/confidence.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/providers/aws/cloudwatch.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/kit/bucket_lookups.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::idle::idle_bucket {
namespace {
using core::confidence::ConfidenceEngine;
using core::rehearsal::ApiCallDescriptor;
using kit::TagMap;
using providers::aws::cloudwatch::CloudWatchMetricsCollector;

const std::string LOGGER = "drossmark.rules.idle.idle_bucket";
constexpr const char* NAMESPACE = "AWS/S3";
constexpr double BYTES_PER_GB = 1073741824.0;
// How far back CloudWatch keeps daily datapoints.
constexpr int METRICS_RETENTION_DAYS = 455;
constexpr const char* REASON_NOTIFICATIONS = "Bucket has event notifications configured (SNS/SQS/Lambda)";
constexpr const char* REASON_NONE = "No downstream dependencies detected";
constexpr const char* REASON_USED = "Other resources use this bucket (drossmark findings names them under IN USE)";
constexpr const char* REASON_UNREAD =
    "Not every place that can use this bucket could be read (see dependency_checks_unread)";
constexpr const char* REASON_UNCHECKED =
    "Event notifications could not be checked (GetBucketNotificationConfiguration failed); treat as "
    "configured";

// The request-metrics configuration that covers the whole bucket (one without a filter), searched over
// every page. A filtered configuration counts only the requests it matches, so a bucket with filtered
// configurations alone has unknown traffic. Some(id) when found (the id may be null), none otherwise.
// Throws the listing's error.
std::optional<Json> whole_bucket_config(aws::Client& s3, const std::string& bucket) {
  Json params = {{"Bucket", bucket}};
  aws::PageWalk walk("s3", "ListBucketMetricsConfigurations");
  for (;;) {
    Json out = s3.call("ListBucketMetricsConfigurations", params);
    for (const Json& config : kit::members(out, "MetricsConfigurationList")) {
      auto filter = config.find("Filter");
      if (filter != config.end() && !filter->is_null()) continue;
      return config.contains("Id") && config["Id"].is_string() ? config["Id"] : Json(nullptr);
    }
    const auto next = json_string(out, "NextContinuationToken");
    if (!json_bool(out, "IsTruncated").value_or(false) || !next || next->empty()) return std::nullopt;
    walk.next(*next);
    params["ContinuationToken"] = *next;
  }
}

// A bucket's reads made ahead (read_ahead): its metrics configuration, as answered or as it failed, and
// its metrics on a collector of its own.
struct BucketAhead {
  bool config_read = false;
  std::optional<Json> config;
  std::exception_ptr config_error;
  kit::MetricsAhead metrics;
};

// whole_bucket_config, as read ahead or else read now. The configuration could not be listed: none,
// after the failure is recorded.
std::optional<Json> whole_bucket_metrics_id(const kit::Scan& s, aws::Client& s3, const std::string& bucket,
                                            const BucketAhead& ahead) {
  try {
    if (!ahead.config_read) return whole_bucket_config(s3, bucket);
    if (ahead.config_error) std::rethrow_exception(ahead.config_error);
    return ahead.config;
  } catch (const aws::Error& e) {
    log::get(LOGGER)->debug("Cannot check metrics config for {}", bucket);
    s.absorb_resource_failure("s3:ListBucketMetricsConfigurations", bucket, e, 1);
    return std::nullopt;
  }
}

// The bucket's metrics as the walk reads them, each one request: its object count and size (the last
// three days), and its requests in the window and before it.
constexpr const char* BUCKET = "BucketName";
Json storage_dimensions(const std::string& bucket, const char* storage_type) {
  return Json::array(
      {{{"Name", BUCKET}, {"Value", bucket}}, {{"Name", "StorageType"}, {"Value", storage_type}}});
}
std::optional<providers::aws::cloudwatch::AverageMax> object_count_read(const kit::Scan& s,
                                                                        CloudWatchMetricsCollector& cw,
                                                                        const std::string& bucket) {
  return cw.get_average_and_max_checked(NAMESPACE, "NumberOfObjects",
                                        storage_dimensions(bucket, "AllStorageTypes"),
                                        {.lookback_days = 3, .scan_time = s.scan_time()});
}
std::optional<providers::aws::cloudwatch::AverageMax> size_read(const kit::Scan& s,
                                                                CloudWatchMetricsCollector& cw,
                                                                const std::string& bucket) {
  return cw.get_average_and_max_checked(NAMESPACE, "BucketSizeBytes",
                                        storage_dimensions(bucket, "StandardStorage"),
                                        {.lookback_days = 3, .scan_time = s.scan_time()});
}
Json request_dimensions_of(const std::string& bucket, const Json& filter_id) {
  Json dimensions = Json::array({{{"Name", BUCKET}, {"Value", bucket}}});
  if (filter_id.is_string() && !filter_id.get<std::string>().empty())
    dimensions.push_back({{"Name", "FilterId"}, {"Value", filter_id}});
  return dimensions;
}
std::optional<Json> requests_read(const kit::Scan& s, CloudWatchMetricsCollector& cw,
                                  const Json& dimensions) {
  return cw.get_metric_statistics_checked(NAMESPACE, "AllRequests", dimensions,
                                          {.statistics = std::vector<std::string>{"Sum"},
                                           .period_seconds = 86400,
                                           .lookback_days = LOOKBACK_DAYS,
                                           .scan_time = s.scan_time()});
}
std::optional<Json> earlier_requests_read(const kit::Scan& s, CloudWatchMetricsCollector& cw,
                                          const Json& dimensions) {
  return cw.get_metric_statistics_checked(NAMESPACE, "AllRequests", dimensions,
                                          {.statistics = std::vector<std::string>{"Sum"},
                                           .period_seconds = 86400,
                                           .lookback_days = METRICS_RETENTION_DAYS - LOOKBACK_DAYS,
                                           .scan_time = s.scan_time().plus_days(-LOOKBACK_DAYS)});
}

// A bucket's reads ahead, the walk's own in its order and under its conditions, for a bucket of the
// scanned region whose tags keep it in: nothing recorded.
void read_ahead(const kit::Scan& s, aws::Client& s3, const Json& listed, BucketAhead& ahead) {
  const auto name = json_string(listed, "Name");
  if (!name || name->empty() || s.is_scan_store(*name) ||
      kit::listed_bucket_region(s, listed) != s.region() || kit::kept_out(s, kit::bucket_tags(s, *name)))
    return;
  ahead.config_read = true;
  try {
    ahead.config = whole_bucket_config(s3, *name);
  } catch (...) {
    ahead.config_error = std::current_exception();
    return;
  }
  if (!ahead.config) return;
  CloudWatchMetricsCollector& cw = kit::metrics_ahead(s, ahead.metrics);
  const auto objects = object_count_read(s, cw, *name);
  if (!objects || objects->second.value_or(0.0) == 0) return;
  const Json dimensions = request_dimensions_of(*name, *ahead.config);
  const auto requests = requests_read(s, cw, dimensions);
  if (!requests || kit::sum_of(*requests) > 0) return;
  earlier_requests_read(s, cw, dimensions);
  size_read(s, cw, *name);
  // An idle bucket's verdict reads its notifications and its own configuration (shared reads: the walk
  // meets each answer or failure); only what names it through the account's services waits for the map.
  try {
    kit::bucket_read(s, "GetBucketNotificationConfiguration", *name);
  } catch (const std::exception&) {
  }
  kit::read_bucket_usage_ahead(s, *name);
}

// Whether a notification configuration sends events to topics, queues or functions.
bool sends_notifications(const Json& configuration) {
  for (const char* kind : {"TopicConfigurations", "QueueConfigurations", "LambdaFunctionConfigurations"})
    if (!kit::members(configuration, kind).empty()) return true;
  return false;
}

// Whether the bucket sends event notifications (read once for the scan); none when the configuration
// could not be read.
std::optional<bool> has_event_notifications(const kit::Scan& s, const std::string& bucket) {
  try {
    return sends_notifications(kit::bucket_read(s, "GetBucketNotificationConfiguration", bucket));
  } catch (const aws::ServiceError& e) {
    // Reported at MEDIUM with the reason: nothing is left unjudged.
    s.absorb_resource_failure("s3:GetBucketNotificationConfiguration", bucket, e, 0);
    return std::nullopt;
  }
}

BlastRadiusLevel impact_reach(std::optional<bool> notifications) {
  return notifications.value_or(true) ? BlastRadiusLevel::MEDIUM : BlastRadiusLevel::LOW;
}

std::string impact_reach_reason(std::optional<bool> notifications) {
  if (!notifications) return REASON_UNCHECKED;
  return *notifications ? REASON_NOTIFICATIONS : REASON_NONE;
}
}  // namespace

IdleS3Bucket::IdleS3Bucket()
    : BaseRule({
          .rule_id = "AWS-S3-005",
          .resource_type = "s3:bucket",
          .category = kit::Category::IDLE,
          .cloud = kit::Cloud::AWS,
          .required_permissions = providers::aws::access_grants::rule_permissions("AWS-S3-005"),
          .api_calls = kit::with_calls({ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                        ApiCallDescriptor("s3", "list_buckets", "fixed", 1, "List all S3 buckets in account"),
                        kit::bucket_location_call(),
                        kit::tag_listing_call("buckets"),
                        ApiCallDescriptor("s3", "list_bucket_metrics_configurations", "per_resource", 1,
                                          "Check if request metrics are enabled"),
                        ApiCallDescriptor(
                            "cloudwatch", "get_metric_statistics", "per_resource", 1,
                            "NumberOfObjects, AllRequests, and BucketSizeBytes metrics per bucket"),
                        ApiCallDescriptor(
                            "s3", "get_bucket_notification_configuration", "per_resource_conditional", 1,
                            "Check downstream event notification dependencies (blast radius assessment)"),
                        ApiCallDescriptor(
                            "cloudwatch", "get_metric_statistics", "per_resource_conditional", 1,
                            "AllRequests before the 60-day window, for buckets without a request in "
                            "it (whether the metrics covered the window)")}, kit::bucket_usage_calls()),
      }) {}

std::vector<Finding> IdleS3Bucket::scan(aws::Session& session, const std::string& region,
                                        const std::string& tenant_id, ScanOptions options) const {
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  auto s3 = s.client("s3");
  s.account_id_from_sts();
  CloudWatchMetricsCollector rule_cw(session, region);

  std::vector<Json> buckets;
  try {
    buckets = kit::account_buckets(s);
  } catch (const aws::ServiceError& e) {
    log::get(LOGGER)->warn("Failed to list S3 buckets: {}", e.what());
    s.absorb_failure("s3:ListBuckets", e);
    return {};
  }

  // A failed read of a bucket's activity: the warning, and the failure recorded (one bucket unjudged).
  auto skipped = [&](const std::string& name, const char* metric, const char* unknown,
                     const std::string& failure) {
    kit::warn_skipped(LOGGER, rule_id(), "S3 bucket", name, kit::metric_call(NAMESPACE, metric), unknown);
    s.absorb_failure(kit::metric_operation(NAMESPACE, metric), failure, 1);
  };

  std::vector<kit::ItemRead> per_bucket = {{"s3", "ListBucketMetricsConfigurations"},
                                           {"cloudwatch", "GetMetricStatistics", 4},
                                           {"s3", "GetBucketNotificationConfiguration"}};
  for (const auto& read : kit::bucket_usage_reads()) per_bucket.push_back(read);
  kit::ItemReads item_reads(s, per_bucket, buckets.size());
  std::vector<Finding> findings;
  // Each bucket's region, configuration, metrics and, for an idle one, its own documents are read side
  // by side from the moment the listing is read; the walk judges each in listing order.
  kit::walk_with_reads_ahead<BucketAhead>(
      buckets.size(), [&per_bucket] { return kit::reads_at_once(per_bucket, kit::BUCKET_READS_AT_ONCE); },
      [&](std::size_t i, BucketAhead& ahead) {
        const auto turn = item_reads.item();  // counted off as the bucket's reads ahead end
        read_ahead(s, *s3, buckets[i], ahead);
      },
      [&](std::size_t i, BucketAhead& ahead) {
        const Json& bucket = buckets[i];
        try {
          CloudWatchMetricsCollector& cw = kit::item_metrics(ahead.metrics, rule_cw);
          const std::string name = kit::required_text(bucket, "Name", "ListBuckets");
          if (s.is_scan_store(name)) return;
          try {
            if (kit::listed_bucket_region(s, bucket) != region) return;
          } catch (const aws::ServiceError& e) {
            // Whether the bucket lies in this region is unknown, so how many buckets of this region the
            // failure left unjudged is unknown too.
            s.absorb_resource_failure("s3:GetBucketLocation", name, e);
            return;
          }
          const auto read_tags = kit::bucket_tags_recorded(s, name);
          if (!read_tags) return;  // exemption and parking unknown
          const TagMap& tags = *read_tags;
          if (s.skip(name, tags, kit::Parking::Honoured)) return;

          const auto filter_id = whole_bucket_metrics_id(s, *s3, name, ahead);
          if (!filter_id) return;

          const auto objects = object_count_read(s, cw, name);
          if (!objects) {
            skipped(name, "NumberOfObjects", "object count", cw.last_failure());
            return;
          }
          const double object_count = objects->second.value_or(0.0);
          if (object_count == 0) return;

          const Json request_dimensions = request_dimensions_of(name, *filter_id);
          const auto requests = requests_read(s, cw, request_dimensions);
          if (!requests) {
            skipped(name, "AllRequests", "request count", cw.last_failure());
            return;
          }
          if (kit::sum_of(*requests) > 0) return;

          // Request metrics exist only from the day their configuration was enabled, which AWS does not
          // expose: no request in 60 days proves idleness only when the configuration already counted
          // before the window began. A datapoint older than the window shows that it did.
          const auto earlier = earlier_requests_read(s, cw, request_dimensions);
          if (!earlier) {
            log::get(LOGGER)->debug("Cannot read the request metrics of {} before the window", name);
            s.absorb_failure(kit::metric_operation(NAMESPACE, "AllRequests") + " (before the window)",
                             cw.last_failure(), 0);
          }
          const bool window_verified = earlier && !earlier->empty();

          const auto size = size_read(s, cw, name);
          if (!size) {
            log::get(LOGGER)->debug("Cannot read the size of {}", name);
            s.absorb_failure(kit::metric_operation(NAMESPACE, "BucketSizeBytes"), cw.last_failure(), 0);
          }
          std::optional<double> size_gb;
          std::optional<double> monthly;
          kit::PriceTrail price_trail;
          if (size) {
            size_gb = size->second.value_or(0.0) / BYTES_PER_GB;
            monthly = round_half_even(*size_gb * S3_STANDARD_PRICE_PER_GB, 2);
            // The built-in price is us-east-1's own list price; anywhere else it only stands in for it.
            if (region != "us-east-1")
              price_trail.fallback(
                  "No pricing-snapshot price for S3 Standard storage in " + region +
                  ": priced at the built-in $" + float_text(S3_STANDARD_PRICE_PER_GB) +
                  "/GB-month (us-east-1's first-tier list price), not AWS's list price for the region");
          }

          auto confidence = ConfidenceEngine().evaluate({
              {.name = "days_idle",
               .value = LOOKBACK_DAYS,
               .weight = 0.4,
               .score = std::min(LOOKBACK_DAYS / 60.0, 1.0)},
              {.name = "has_objects", .value = object_count, .weight = 0.3, .score = 1.0},
              {.name = "no_recent_requests", .value = true, .weight = 0.3, .score = 1.0},
          });
          if (confidence == kit::Confidence::HIGH && !window_verified) confidence = kit::Confidence::MEDIUM;
          const auto notifications = has_event_notifications(s, name);
          // What names the bucket: the account's services (through the reference map) and its own policy,
          // ACL and website configuration.
          const kit::Usage usage = kit::bucket_usage(s, kit::bucket_candidate(s, name));
          std::string reach_reason = impact_reach_reason(notifications);
          if (usage.verdict() == references::Verdict::USED)
            reach_reason = notifications == false ? REASON_USED : reach_reason + "; " + REASON_USED;
          else if (usage.verdict() == references::Verdict::UNKNOWN)
            reach_reason = notifications == false ? REASON_UNREAD : reach_reason + "; " + REASON_UNREAD;

          Json evidence = {
              {"bucket_name", name},
              {"bucket_size_gb", size_gb ? Json(round_half_even(*size_gb, 1)) : Json(nullptr)},
              {"object_count", static_cast<long long>(std::trunc(object_count))},
              {"total_requests_60d", 0},
              {"has_request_metrics", true},
              {"metrics_filter_id", *filter_id},
              {"lookback_days", LOOKBACK_DAYS},
              {"impact_reach_reason", reach_reason},
              {"cost_estimate_quality", "approximate"},
              {"request_metrics_window_verified", window_verified},
          };
          if (!window_verified)
            evidence["confidence_cap_reason"] =
                earlier ? "No request-metrics datapoint older than the 60-day window: the metrics "
                          "configuration may "
                          "have been enabled within it, so the window is unverified and confidence is at "
                          "most MEDIUM"
                        : "The request metrics before the 60-day window could not be read, so the window is "
                          "unverified and confidence is at most MEDIUM";
          if (!size)
            evidence["waste_unknown_reason"] =
                "The bucket's size could not be read (CloudWatch BucketSizeBytes failed), so its storage "
                "cost is "
                "unknown";
          kit::mark_usage(evidence, usage);
          price_trail.mark(evidence);
          findings.push_back(s.finding({
              .resource_id = name,
              .confidence = confidence,
              .evidence = std::move(evidence),
              .tags = tags,
              .impact_reach = kit::reach(usage, impact_reach(notifications)),
              .ownership_signal =
                  kit::ownership(tags, kit::OWNER_TAG_KEYS_WITH_CREATOR, kit::OwnerValue::NonBlank),
              .estimated_monthly_waste_usd = monthly,
              .adjusted_monthly_waste_usd = s.adjusted_waste(monthly),
          }));
        } catch (...) {
          s.skip_item("s3:ListBuckets", bucket, "Name");
        }
      });
  return findings;
}

Remediation IdleS3Bucket::generate_remediation(const Finding& finding) const {
  const auto bucket = kit::place_shell_arg(finding.resource_id);
  const std::string placed_size =
      kit::sanitize_shell_arg(kit::evidence_text(finding.evidence, "bucket_size_gb", "0"));
  std::string size = (placed_size.empty() ? std::string("0") : placed_size) + " GB";
  // The scan could not read the size.
  if (finding.evidence.is_object() && finding.evidence.contains("bucket_size_gb") &&
      finding.evidence["bucket_size_gb"].is_null())
    size = "size unknown";
  Remediation remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::nullopt,
      .terraform = std::nullopt,
      .openops = kit::lines({
          "name: review-idle-" + bucket.sanitized,
          "trigger: manual",
          "steps:",
          "  - notify:",
          "      channel: slack",
          "      message: |",
          "        S3 bucket " + bucket.sanitized + " (" + size + ") has had zero requests",
          "        for 60+ days. Review for archival or deletion.",
          "  - approve:",
          "      timeout: 48h",
      }),
      .preconditions = {"Confirm no external systems access this bucket",
                        "Verify bucket is not used for disaster recovery or compliance archives"},
      .estimated_effort_minutes = 30,
      .rollback_steps = {"No action taken — advisory only"},
      .reversible = true,
      .risk_summary = "Advisory — review bucket contents before taking action",
  };
  // Something names the bucket, or a place that could was not read: the advice says which, no workflow.
  return kit::apply_usage(std::move(remediation), rule_id(), bucket.sanitized, finding.evidence);
}

BlastRadiusLevel IdleS3Bucket::assess_impact_reach(aws::Session& session, const Json& resource,
                                                   const std::string& region) const {
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  std::optional<bool> notifications;
  try {
    notifications = sends_notifications(session.client("s3", region)->call(
        "GetBucketNotificationConfiguration", {{"Bucket", json_string(resource, "Name").value_or("")}}));
  } catch (const aws::ServiceError&) {
    // Unread: rated as configured.
  }
  return impact_reach(notifications);
}

}  // namespace drossmark::rules::idle::idle_bucket
